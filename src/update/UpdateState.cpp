/*
 * Holds one process-wide flag that starts false; both accessors take the same mutex, so any thread
 * may call them.
 */
#include "UpdateState.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex updateIncompleteMutex;
bool updateIncomplete = false;
} // namespace

void setUpdateIncomplete(bool incomplete)
{
    QMutexLocker locker(&updateIncompleteMutex);
    updateIncomplete = incomplete;
}

bool isUpdateIncomplete()
{
    QMutexLocker locker(&updateIncompleteMutex);
    return updateIncomplete;
}
