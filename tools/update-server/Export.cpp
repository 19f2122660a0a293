#include "Export.h"

#include "Queue.h"
#include "Repository.h"
#include "Signing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The export's layout, relative to --out:
//   version.quillmere, version.element   the current full version's text
//   fullclient/V.zip                     every published full version's archive
//   objects/ab/<sha256>                  every published content once, by its SHA-256
//   queue/from/N.json                    the answer to from=N, for -1 and every published revision
//   queue/repair.json                    the answer to repair=1
//   queue/other.json                     the answer to any revision never published
//   version.json                         the signed version manifest (only with a signing key)
// Objects and archives never change once written; queues and version texts are replaced whole.

namespace {

// A file being placed or written lies under this name beside its target until it is complete.
QString temporaryName(const QString &target)
{
    const QFileInfo info(target);
    return info.absolutePath() + QStringLiteral("/.") + info.fileName()
        + QStringLiteral(".tmp-%1").arg(QCoreApplication::applicationPid());
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool syncPath(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

enum class Placement { AlreadyThere, Linked, Cloned, Copied };

// Copies source into the open, empty target: a copy-on-write clone where the file system shares
// blocks, else byte by byte.
bool copyContent(QFile &source, QFile &target, Placement *how, QString *error)
{
    if (::ioctl(target.handle(), FICLONE, source.handle()) == 0) {
        *how = Placement::Cloned;
        return true;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = source.read(buffer.data(), buffer.size());
        if (got < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(source.fileName(), source.errorString());
            return false;
        }
        if (got == 0)
            break;
        if (target.write(buffer.constData(), got) != got) {
            *error = QStringLiteral("cannot write %1: %2").arg(target.fileName(), target.errorString());
            return false;
        }
    }
    if (!target.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(target.fileName(), target.errorString());
        return false;
    }
    *how = Placement::Copied;
    return true;
}

// Puts an immutable file (object or archive) at target. One already there with the right length is
// left alone: its name says what it holds, and a partial one never gets that name. Otherwise a hard
// link, a clone or a copy is made under a temporary name and renamed into place.
bool placeImmutable(const QString &source, const QString &target, Placement *how, QString *error)
{
    const QFileInfo original(source);
    if (!original.isFile()) {
        *error = QStringLiteral("%1 is missing from the repository").arg(source);
        return false;
    }
    const QFileInfo existing(target);
    if (existing.isFile() && existing.size() == original.size()) {
        *how = Placement::AlreadyThere;
        return true;
    }
    if (!QDir().mkpath(existing.absolutePath())) {
        *error = QStringLiteral("cannot create %1").arg(existing.absolutePath());
        return false;
    }
    const QString part = temporaryName(target);
    QFile::remove(part);
    if (::link(QFile::encodeName(source).constData(), QFile::encodeName(part).constData()) == 0) {
        *how = Placement::Linked;
    } else {
        QFile in(source);
        QFile out(part);
        if (!in.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(source, in.errorString());
            return false;
        }
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = QStringLiteral("cannot write %1: %2").arg(part, out.errorString());
            return false;
        }
        if (!copyContent(in, out, how, error) || ::fsync(out.handle()) != 0) {
            if (error->isEmpty())
                *error = QStringLiteral("cannot write %1: %2").arg(part, systemError());
            out.close();
            QFile::remove(part);
            return false;
        }
        out.close();
    }
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0) {
        *error = QStringLiteral("cannot move %1 into place: %2").arg(target, systemError());
        QFile::remove(part);
        return false;
    }
    return true;
}

// Replaces a small mutable file whole: written beside it, synced, renamed over it, so a reader sees
// the old bytes or the new ones. Identical bytes leave the file (and its validators) untouched.
bool replaceMutable(const QString &target, const QByteArray &bytes, bool *rewritten, QString *error)
{
    QFile current(target);
    if (current.open(QIODevice::ReadOnly) && current.size() == bytes.size() && current.readAll() == bytes) {
        *rewritten = false;
        return true;
    }
    current.close();
    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot create %1").arg(folder);
        return false;
    }
    const QString part = temporaryName(target);
    QFile out(part);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size() || !out.flush()
        || ::fsync(out.handle()) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(part, out.errorString());
        out.close();
        QFile::remove(part);
        return false;
    }
    out.close();
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0) {
        *error = QStringLiteral("cannot move %1 into place: %2").arg(target, systemError());
        QFile::remove(part);
        return false;
    }
    *rewritten = true;
    return true;
}

bool isObjectName(const QString &object)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(object).hasMatch();
}

// The archive's name comes from the database; it must stay one file name under fullclient/.
bool isArchiveName(const QString &version)
{
    return !version.isEmpty() && !version.startsWith(QLatin1Char('.')) && !version.contains(QLatin1Char('/'))
        && !version.contains(QLatin1Char('\\'));
}

QString objectPathIn(const QString &object)
{
    return QStringLiteral("objects/") + object.left(2) + QLatin1Char('/') + object;
}

struct QueueFile
{
    QString path; // relative to the out folder
    QByteArray bytes;
};

// Exports into one folder run one after another: two interleaved would leave queues of one view
// beside version texts of the other. The lock is on the folder itself, so the export root holds
// nothing but what it serves; a folder made only to be locked goes again if the export fails.
struct OutFolderLock
{
    int fd = -1;
    QString createdFolder;
    bool completed = false;
    ~OutFolderLock()
    {
        if (fd >= 0)
            ::close(fd);
        if (!completed && !createdFolder.isEmpty())
            QDir().rmdir(createdFolder); // only while still empty
    }
};

// One export, filled step by step.
struct Exporting
{
    QString repoFolder;
    QString outFolder; // absolute
    QString baseUrl; // without a trailing slash
    Signing signing; // no key: unsigned answers, no version.json

    OutFolderLock lock;
    std::unique_ptr<Repository> repo;
    std::unique_ptr<QueueAnswers> answers;
    qint64 newest = -1;
    bool hasFull = false;
    FullVersion full;
    QList<QueueFile> queues;
    QByteArray versionManifest; // signed; empty without a key or a full version
    QMap<QString, QString> objects; // object → its file in the repository
    QStringList archives; // full versions up to newest

    QSet<QString> touchedFolders; // synced at the end of each phase
    int newObjects = 0;
    int newArchives = 0;
    int linked = 0;
    int cloned = 0;
    int copied = 0;
    int rewrittenQueues = 0;
    bool rewrittenVersion = false;
};

bool readExportOptions(const Options &options, Exporting *exporting, CommandError *error)
{
    exporting->repoFolder = options.value(QStringLiteral("repo"));
    const QString out = options.value(QStringLiteral("out"));
    QString base = options.value(QStringLiteral("base-url"));
    if (exporting->repoFolder.isEmpty() || out.isEmpty() || base.isEmpty())
        return error->usage(QStringLiteral("export needs --repo DIR, --out DIR and --base-url URL"));
    // The launcher fetches "downloadUrl" exactly as written, over HTTP(S) only.
    const QUrl url(base, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()
        || url.hasQuery() || url.hasFragment())
        return error->usage(QStringLiteral("--base-url must be an absolute http:// or https:// address without query, "
                                           "such as https://cdn.example.com/game"));
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    exporting->baseUrl = base;
    exporting->outFolder = QDir(out).absolutePath();
    if (exporting->outFolder == QDir(exporting->repoFolder).absolutePath())
        return error->usage(QStringLiteral("--out must be another folder than the repository"));
    // The export's answers name its own addresses, so it signs them itself, with --base-url as
    // the signed base.
    return readSigningOptions(options, base, &exporting->signing, error);
}

bool lockOutFolder(Exporting *exporting, QTextStream &out, CommandError *error)
{
    const QString folder = exporting->outFolder;
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            return error->fail(QStringLiteral("cannot create %1").arg(folder));
        exporting->lock.createdFolder = folder;
    }
    const auto failure = [&](const char *what) {
        return error->fail(QStringLiteral("cannot %1 %2: %3")
                               .arg(QLatin1String(what), folder, QString::fromLocal8Bit(std::strerror(errno))));
    };
    exporting->lock.fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (exporting->lock.fd < 0)
        return failure("open");
    if (::flock(exporting->lock.fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK)
        return failure("lock");
    out << "waiting for another export to " << folder << " to finish\n";
    out.flush();
    while (::flock(exporting->lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return failure("lock");
    }
    return true;
}

// Every answer is rendered before anything is written, from one view of the repository; a publish
// that lands meanwhile would mix two views, so the export stops and leaves the old one standing.
bool renderQueues(Exporting *exporting, CommandError *error)
{
    const QString base = exporting->baseUrl;
    const bool signing = exporting->signing.key != nullptr;
    exporting->answers = std::make_unique<QueueAnswers>(
        *exporting->repo,
        [base](const PublishedEntry &entry) { return base + QLatin1Char('/') + objectPathIn(entry.object); }, signing);
    QueueAnswers &answers = *exporting->answers;
    exporting->newest = answers.newest();
    if (exporting->newest < 0)
        return error->fail(QStringLiteral("nothing is published yet; publish first"));

    auto add = [exporting, signing](const QString &path, const QJsonObject &answer) {
        exporting->queues.append({ path,
            signing ? signedBody(answer, exporting->signing) : QJsonDocument(answer).toJson(QJsonDocument::Compact) });
    };
    add(QStringLiteral("queue/from/-1.json"), answers.from(-1));
    const QList<RevisionInfo> revisions = exporting->repo->revisions();
    for (const RevisionInfo &info : revisions) {
        if (info.number > exporting->newest)
            continue;
        add(QStringLiteral("queue/from/%1.json").arg(info.number), answers.from(info.number));
        if (!info.fullVersion.isEmpty())
            exporting->archives.append(info.fullVersion);
        const Snapshot snapshot = exporting->repo->snapshot(info.number);
        for (const PublishedEntry &entry : snapshot) {
            if (!entry.isDir)
                exporting->objects.insert(entry.object, exporting->repo->objectPath(entry.object));
        }
    }
    add(QStringLiteral("queue/repair.json"), answers.repair());
    add(QStringLiteral("queue/other.json"), answers.unpublished());
    exporting->hasFull = answers.currentFull(&exporting->full);
    if (signing && exporting->hasFull) {
        QString sha;
        QString why;
        if (!exporting->repo->archiveSha256(exporting->full, &sha, &why))
            return error->fail(why);
        exporting->versionManifest
            = signedBody(versionManifest(exporting->full, sha, exporting->signing), exporting->signing);
    }
    for (const QueueFile &queue : qAsConst(exporting->queues)) {
        if (queue.bytes.isEmpty())
            return error->fail(QStringLiteral("cannot sign %1").arg(queue.path));
    }

    if (exporting->repo->newestRevision() != exporting->newest)
        return error->fail(QStringLiteral("a publish ran during the export; nothing was written, run it again"));
    return true;
}

bool checkNames(const Exporting &exporting, CommandError *error)
{
    for (auto it = exporting.objects.cbegin(); it != exporting.objects.cend(); ++it) {
        if (!isObjectName(it.key()))
            return error->fail(
                QStringLiteral("the repository names an object \"%1\", which is no SHA-256").arg(it.key()));
    }
    for (const QString &version : exporting.archives) {
        if (!isArchiveName(version))
            return error->fail(
                QStringLiteral("the repository names a full version \"%1\", which is no file name").arg(version));
    }
    return true;
}

bool place(Exporting *exporting, const QString &source, const QString &relative, int *newCount, CommandError *error)
{
    const QString target = exporting->outFolder + QLatin1Char('/') + relative;
    Placement how = Placement::AlreadyThere;
    QString why;
    if (!placeImmutable(source, target, &how, &why))
        return error->fail(why);
    if (how == Placement::AlreadyThere)
        return true;
    ++*newCount;
    exporting->linked += how == Placement::Linked;
    exporting->cloned += how == Placement::Cloned;
    exporting->copied += how == Placement::Copied;
    // The folder may be new too: its entry lies in its parent.
    const QString folder = QFileInfo(target).absolutePath();
    exporting->touchedFolders << folder << QFileInfo(folder).absolutePath() << exporting->outFolder;
    return true;
}

bool placeObjectsAndArchives(Exporting *exporting, CommandError *error)
{
    for (auto it = exporting->objects.cbegin(); it != exporting->objects.cend(); ++it) {
        if (!place(exporting, it.value(), objectPathIn(it.key()), &exporting->newObjects, error))
            return false;
    }
    for (const QString &version : qAsConst(exporting->archives)) {
        if (!place(exporting, exporting->repo->archivePath(version),
                QStringLiteral("fullclient/") + version + QStringLiteral(".zip"), &exporting->newArchives, error))
            return false;
    }
    return true;
}

// What a phase renamed into place is on disk before the next phase names it.
bool syncTouchedFolders(Exporting *exporting, CommandError *error)
{
    for (const QString &folder : qAsConst(exporting->touchedFolders)) {
        if (!syncPath(folder))
            return error->fail(QStringLiteral("cannot sync %1: %2").arg(folder, systemError()));
    }
    exporting->touchedFolders.clear();
    return true;
}

bool writeQueues(Exporting *exporting, CommandError *error)
{
    for (const QueueFile &queue : qAsConst(exporting->queues)) {
        const QString target = exporting->outFolder + QLatin1Char('/') + queue.path;
        bool rewritten = false;
        QString why;
        if (!replaceMutable(target, queue.bytes, &rewritten, &why))
            return error->fail(why);
        if (rewritten) {
            ++exporting->rewrittenQueues;
            exporting->touchedFolders.insert(QFileInfo(target).absolutePath());
        }
    }
    return true;
}

// Last: a launcher that reads a new version goes straight for its archive and its baseline queue.
bool writeVersionTexts(Exporting *exporting, CommandError *error)
{
    if (!exporting->hasFull)
        return true;
    const QByteArray version = exporting->full.version.toUtf8();
    QList<QPair<const char *, QByteArray>> files { { "version.quillmere", version }, { "version.element", version } };
    if (!exporting->versionManifest.isEmpty())
        files.prepend({ "version.json", exporting->versionManifest });
    for (const auto &file : qAsConst(files)) {
        const QString target = exporting->outFolder + QLatin1Char('/') + QLatin1String(file.first);
        bool rewritten = false;
        QString why;
        if (!replaceMutable(target, file.second, &rewritten, &why))
            return error->fail(why);
        if (rewritten) {
            exporting->rewrittenVersion = true;
            exporting->touchedFolders.insert(exporting->outFolder);
        }
    }
    return true;
}

void printExported(const Exporting &exporting)
{
    QTextStream out(stdout);
    out << "exported revision " << exporting.newest << " to " << exporting.outFolder << "\n";
    out << "  objects: " << exporting.objects.size() << " (" << exporting.newObjects << " new)\n";
    out << "  archives: " << exporting.archives.size() << " (" << exporting.newArchives << " new)\n";
    out << "  placed by " << exporting.linked << " hard link(s), " << exporting.cloned << " clone(s), "
        << exporting.copied << " copy(ies)\n";
    out << "  queue answers: " << exporting.queues.size() << " (" << exporting.rewrittenQueues << " rewritten)\n";
    if (exporting.hasFull)
        out << "  full version: " << exporting.full.version
            << (exporting.rewrittenVersion ? " (rewritten)\n" : " (unchanged)\n");
    else
        out << "  full version: none published, no version texts\n";
    if (exporting.signing.key)
        out << "  signed with key " << exporting.signing.key->publicKeyText() << ", valid until "
            << exporting.signing.expires << "\n";
}

} // namespace

int runExport(const Options &options)
{
    Exporting exporting;
    CommandError error;
    if (!readExportOptions(options, &exporting, &error))
        return exitWith(error);
    if (!openRepository(exporting.repoFolder, false, &exporting.repo, &error))
        return exitWith(error);
    // Before rendering: the export that waited renders the repository as it is once it may write.
    QTextStream out(stdout);
    if (!lockOutFolder(&exporting, out, &error))
        return exitWith(error);
    if (!renderQueues(&exporting, &error))
        return exitWith(error);
    if (!checkNames(exporting, &error))
        return exitWith(error);
    // Immutable files first, then the queues that name them, then the versions that lead to both.
    if (!placeObjectsAndArchives(&exporting, &error) || !syncTouchedFolders(&exporting, &error))
        return exitWith(error);
    if (!writeQueues(&exporting, &error) || !syncTouchedFolders(&exporting, &error))
        return exitWith(error);
    if (!writeVersionTexts(&exporting, &error) || !syncTouchedFolders(&exporting, &error))
        return exitWith(error);
    exporting.lock.completed = true;
    printExported(exporting);
    return 0;
}
