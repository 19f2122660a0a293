/*
 * Registers the compiled-in resources on the first call only, through a function-local static's
 * one-time initialiser.
 */
#include "launcher/LauncherResources.h"

#include <QtGlobal>

static void registerResources()
{
    Q_INIT_RESOURCE(resources);
}

void ensureLauncherResources()
{
    static const bool registered = (registerResources(), true);
    Q_UNUSED(registered);
}
