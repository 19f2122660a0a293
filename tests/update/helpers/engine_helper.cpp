// Runs one piece of the engine on its own, so a test can start it under a less privileged account.
//   terminate <base address> <executable name> <expected path>   exit 0 when the shutdown succeeded
//   worker <base address> <data folder> [options...]             prints every signal, one per line;
//                                                                the options are left for the engine to read
#include "service/DataFolder.h"
#include "update/ClientProcesses.h"
#include "update/UpdateState.h"
#include "update/UpdaterWorker.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args.at(1) == QLatin1String("terminate"))
        return terminateClientProcesses(args.at(2), args.at(3), args.at(4)) ? 0 : 1;
    if (args.size() < 4 || args.at(1) != QLatin1String("worker"))
        return 2;

    setDataFolderPathForTesting(args.at(3));
    QTextStream out(stdout);
    out.setCodec("UTF-8");
    const auto print = [&out](const QString &line) {
        out << QString(line).replace(QLatin1Char('\n'), QLatin1String("\\n")) << '\n';
        out.flush();
    };
    UpdaterWorker worker(args.at(2));
    QObject::connect(
        &worker, &UpdaterWorker::progressChanged, [&](int value) { print(QStringLiteral("progress %1").arg(value)); });
    QObject::connect(
        &worker, &UpdaterWorker::statusChanged, [&](const QString &text) { print(QStringLiteral("status ") + text); });
    QObject::connect(
        &worker, &UpdaterWorker::filesChanged, [&](const QString &text) { print(QStringLiteral("files ") + text); });
    QObject::connect(
        &worker, &UpdaterWorker::mbChanged, [&](const QString &text) { print(QStringLiteral("mb ") + text); });
    QObject::connect(
        &worker, &UpdaterWorker::imageChanged, [&](const QString &path) { print(QStringLiteral("image ") + path); });
    QObject::connect(&worker, &UpdaterWorker::finished, [&](bool success, const QString &error) {
        print(QStringLiteral("finished %1 %2").arg(success ? QStringLiteral("true") : QStringLiteral("false"), error));
    });
    worker.process();
    print(QStringLiteral("incomplete %1").arg(isUpdateIncomplete() ? 1 : 0));
    return 0;
}
