// quillmere-bench: the engine's real operations, timed, for scripts/bench.
//
//   quillmere-bench update --data DIR --server URL [--verify] [--public-key BASE64]
//   quillmere-bench full --data DIR --server URL          (client.zip lands in the working directory)
//   quillmere-bench install --data DIR --archive ZIP      (the unpacking and swap alone, for profiling)
//   quillmere-bench read DIR...                           (plain read() of every file: the disk limit)
//   quillmere-bench generate --root DIR --prefix REL --count N --size BYTES [--spread S] [--text SHARE]
//                            [--per-folder N] [--seed N] [--revision N] [--queue FILE] [--list FILE]
//
// Prints one line "result=ok|failed elapsed=SECONDS peak_rss_kib=KIB ..." and exits 0 only on success.
// "--verify" stays in the arguments on purpose: the engine reads it from the application's arguments.
// "--public-key" pins an update key as a build with QUILLMERE_UPDATE_PUBLIC_KEY does, so one driver
// measures the signed and the unsigned run alike.

#include "WorkloadGenerator.h"
#include "service/DataFolder.h"
#include "service/HttpTransport.h"
#include "update/FullClient.h"
#include "update/IncrementalUpdate.h"
#include "update/UpdateTrust.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

QString option(const QStringList &args, const QString &name, const QString &fallback = QString())
{
    const int at = args.indexOf(name);
    return (at >= 0 && at + 1 < args.size()) ? args.at(at + 1) : fallback;
}

long peakRssKib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int usage()
{
    std::fprintf(stderr,
        "usage: quillmere-bench update --data DIR --server URL [--verify] [--public-key BASE64]\n"
        "       quillmere-bench full --data DIR --server URL\n"
        "       quillmere-bench install --data DIR --archive ZIP\n"
        "       quillmere-bench read DIR...\n"
        "       quillmere-bench generate --root DIR --prefix REL --count N --size BYTES [options]\n");
    return 2;
}

// What the worker's callbacks would carry to the window; kept so the engine does the same work as in
// the launcher, and so a failed run can say where it stopped.
struct Observed
{
    int progressCalls = 0;
    int lastProgress = -1;
    int textCalls = 0;
    QString lastStatus;
    QString lastFiles;
    QString lastMegabytes;

    ProgressCallback progress()
    {
        return [this](int value) {
            ++progressCalls;
            lastProgress = value;
        };
    }
    TextCallback text(QString *last)
    {
        return [this, last](const QString &value) {
            ++textCalls;
            *last = value;
        };
    }
};

// Points the engine at "--data"; false when "--data" or "--server" is missing.
bool dataAndServer(const QStringList &args, QString *server)
{
    const QString data = option(args, QStringLiteral("--data"));
    *server = option(args, QStringLiteral("--server"));
    if (data.isEmpty() || server->isEmpty())
        return false;
    setDataFolderPathForTesting(data);
    return true;
}

int finish(bool ok, qint64 elapsedNs, const QString &extra = QString())
{
    std::printf("result=%s elapsed=%.6f peak_rss_kib=%ld%s%s\n", ok ? "ok" : "failed", double(elapsedNs) / 1e9,
        peakRssKib(), extra.isEmpty() ? "" : " ", qPrintable(extra));
    return ok ? 0 : 1;
}

int runUpdate(const QStringList &args)
{
    QString server;
    if (!dataAndServer(args, &server))
        return usage();
    const QString publicKey = option(args, QStringLiteral("--public-key"));
    if (!publicKey.isEmpty()) {
        const QByteArray key = decodeUpdatePublicKey(publicKey);
        if (key.isEmpty())
            return usage();
        setPinnedUpdatePublicKeyForTesting(key);
    }

    Observed seen;
    QElapsedTimer timer;
    timer.start();
    const bool ok = runIncrementalUpdate(server, seen.progress(), seen.text(&seen.lastFiles),
        seen.text(&seen.lastMegabytes), seen.text(&seen.lastStatus));
    const qint64 elapsed = timer.nsecsElapsed();
    if (!ok)
        std::fprintf(stderr, "update failed; last status: %s\n", qPrintable(seen.lastStatus));
    return finish(ok, elapsed,
        QStringLiteral("integrity=%1 signed=%2 files=%3 progress_calls=%4")
            .arg(integrityModeRequested() ? 1 : 0)
            .arg(activeUpdatePublicKey().isEmpty() ? 0 : 1)
            .arg(seen.lastFiles.isEmpty() ? QStringLiteral("-") : seen.lastFiles)
            .arg(seen.progressCalls));
}

int runFull(const QStringList &args)
{
    QString server;
    if (!dataAndServer(args, &server))
        return usage();

    Observed seen;
    QElapsedTimer timer;
    timer.start();
    bool ok = downloadFullClient(server, seen.progress(), seen.text(&seen.lastMegabytes));
    const qint64 downloaded = timer.nsecsElapsed();
    if (!ok) {
        std::fprintf(stderr, "download failed\n");
        return finish(false, downloaded);
    }
    ok = installFullClient(clientArchiveName());
    const qint64 installed = timer.nsecsElapsed();
    if (!ok)
        std::fprintf(stderr, "installation failed\n");
    else
        QFile::remove(clientArchiveName()); // as the worker does after a successful installation
    return finish(ok, timer.nsecsElapsed(),
        QStringLiteral("download=%1 install=%2 megabytes=%3")
            .arg(double(downloaded) / 1e9, 0, 'f', 6)
            .arg(double(installed - downloaded) / 1e9, 0, 'f', 6)
            .arg(seen.lastMegabytes));
}

int runInstall(const QStringList &args)
{
    const QString data = option(args, QStringLiteral("--data"));
    const QString archive = option(args, QStringLiteral("--archive"));
    if (data.isEmpty() || archive.isEmpty())
        return usage();
    setDataFolderPathForTesting(data);
    QElapsedTimer timer;
    timer.start();
    const bool ok = installFullClient(archive);
    return finish(ok, timer.nsecsElapsed());
}

int runRead(const QStringList &args)
{
    const QStringList roots = args.mid(2);
    if (roots.isEmpty())
        return usage();
    std::vector<char> buffer(1 << 20);
    qint64 bytes = 0;
    int files = 0;
    QElapsedTimer timer;
    timer.start();
    for (const QString &root : roots) {
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QByteArray path = QFile::encodeName(it.next());
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return finish(false, timer.nsecsElapsed());
            ssize_t n;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
                bytes += n;
            ::close(fd);
            if (n < 0)
                return finish(false, timer.nsecsElapsed());
            ++files;
        }
    }
    return finish(true, timer.nsecsElapsed(), QStringLiteral("files=%1 bytes=%2").arg(files).arg(bytes));
}

int runGenerate(const QStringList &args)
{
    WorkloadOptions options;
    options.root = option(args, QStringLiteral("--root"));
    options.prefix = option(args, QStringLiteral("--prefix"));
    options.count = option(args, QStringLiteral("--count"), QStringLiteral("0")).toInt();
    options.averageSize = option(args, QStringLiteral("--size"), QStringLiteral("0")).toLongLong();
    options.sizeSpread = option(args, QStringLiteral("--spread"), QStringLiteral("0")).toDouble();
    options.compressible = option(args, QStringLiteral("--text"), QStringLiteral("0")).toDouble();
    options.filesPerFolder = option(args, QStringLiteral("--per-folder"), QStringLiteral("100")).toInt();
    options.seed = option(args, QStringLiteral("--seed"), QStringLiteral("1")).toULongLong();
    options.revision = option(args, QStringLiteral("--revision"), QStringLiteral("2")).toLongLong();
    options.queuePath = option(args, QStringLiteral("--queue"));
    options.listPath = option(args, QStringLiteral("--list"));
    if (options.root.isEmpty() || options.prefix.isEmpty() || options.count <= 0 || options.averageSize < 0
        || options.filesPerFolder <= 0 || options.sizeSpread < 0 || options.sizeSpread > 1)
        return usage();
    QElapsedTimer timer;
    timer.start();
    const bool ok = generateWorkload(options);
    return finish(ok, timer.nsecsElapsed());
}

} // namespace

int main(int argc, char *argv[])
{
    initializeHttp(); // as the launcher's main() does, before anything else
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString command = args.value(1);
    int status;
    if (command == QLatin1String("update"))
        status = runUpdate(args);
    else if (command == QLatin1String("full"))
        status = runFull(args);
    else if (command == QLatin1String("install"))
        status = runInstall(args);
    else if (command == QLatin1String("read"))
        status = runRead(args);
    else if (command == QLatin1String("generate"))
        status = runGenerate(args);
    else
        status = usage();
    std::fflush(stdout);
    return status;
}
