// Runs one client shutdown with the rights of whoever starts it, so a test can watch it from a
// less privileged account. Arguments: base address, executable name, expected path.
#include "ClientProcesses.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    return terminateClientProcesses(args.at(1), args.at(2), args.at(3)) ? 0 : 1;
}
