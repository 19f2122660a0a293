/*
 * Implements the publish and sign commands. runPublish reads the options and checks the client
 * folder, then opens and locks the repository. It walks the client folder into a Snapshot whose
 * keys start with "client/", storing each file as an object, and compares that snapshot with the
 * newest revision. It then builds a full archive when a full version is named, records the
 * revision and signs the answers. A Publication carries the options and every intermediate result
 * from step to step, and its RepositoryLock holds the publish lock until the Publication is
 * destroyed at the end of the command. runSign reuses only the option reading, locking and signing
 * steps.
 */
#include "Commands.h"
#include "Repository.h"
#include "Signing.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTextStream>

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Windows opens a device for these names whatever follows the first dot ("con.txt", "NUL.tar.gz"),
// and ignores spaces before that dot. Superscript digits count as digits there.
bool isDeviceName(const QString &name)
{
    // Only the part before the first dot counts: for "con .txt", end is 4, the trailing space
    // trims it to 3, and base becomes "CON".
    int end = name.indexOf(QLatin1Char('.'));
    if (end < 0)
        end = name.size();
    while (end > 0 && name.at(end - 1) == QLatin1Char(' '))
        --end;
    const QString base = name.left(end).toUpper();
    if (base == QLatin1String("CON") || base == QLatin1String("PRN") || base == QLatin1String("AUX")
        || base == QLatin1String("NUL"))
        return true;
    // Exactly four characters: "COM1.log" gives base "COM1" and is refused, while "COM10" has five
    // characters and passes.
    return base.size() == 4 && (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT")))
        && QString::fromUtf8("0123456789\xC2\xB9\xC2\xB2\xC2\xB3").contains(base.at(3));
}

// The launcher rejects a whole queue over one path it cannot take, and names the files it makes
// itself next to a client file; such names are refused here, before anything is published.
bool isPublishableName(const QString &name, QString *why)
{
    // Each check fills *why and returns at the first failure, so the caller reports only the first
    // reason found.
    if (name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char(':'))) {
        *why = QStringLiteral("contains a backslash or a colon, which the launcher refuses in paths");
        return false;
    }
    // The whole name is scanned, so a single tab or newline anywhere in it refuses the name.
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            *why = QStringLiteral("contains a control character");
            return false;
        }
    }
    for (const QChar c : name) {
        if (QStringLiteral("<>\"|?*").contains(c)) {
            *why = QStringLiteral("contains one of < > \" | ? *, which Windows does not allow in names");
            return false;
        }
    }
    // Windows drops a trailing dot or space, so such a file would land under another name.
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) {
        *why = QStringLiteral("ends in a dot or a space, which Windows drops");
        return false;
    }
    if (isDeviceName(name)) {
        *why = QStringLiteral("is a Windows device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9), which no file can have");
        return false;
    }
    // Only the end of the name is tested: "a.update.part" is refused, while "a.update.part.txt"
    // passes.
    if (name.endsWith(QLatin1String(".update.part")) || name.endsWith(QLatin1String(".update.bak"))) {
        *why = QStringLiteral("ends like the launcher's own temporary files");
        return false;
    }
    return true;
}

bool isValidFullVersion(const QString &version)
{
    // The first character may be anything allowed except a dot, followed by up to 63 more that may
    // include dots. So "1.2.0" passes, while ".1", an empty value and a 65-character value all
    // fail.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,63}$"));
    return pattern.match(version).hasMatch();
}

// Zips the snapshot under its recorded names, so every entry shares the root "client/", which the
// launcher strips on unpacking.
bool buildArchive(Repository &repo, const Snapshot &snapshot, const QString &target, QString *error)
{
    // A name of this process's own: a publish that dies half-way leaves its part, never another's.
    const QString part = QStringLiteral("%1.%2.part").arg(target).arg(QCoreApplication::applicationPid());
    // For a target "v1.zip" and pid 4321 the part is "v1.zip.4321.part". A leftover of that name
    // is removed before zip_open creates and truncates it.
    QFile::remove(part);
    int code = 0;
    // With no archive to hold the error, zip_open reports failure only through code, which is
    // turned into text below.
    zip_t *archive = zip_open(QFile::encodeName(part).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) {
        zip_error_t zipError;
        zip_error_init_with_code(&zipError, code);
        *error = QStringLiteral("cannot create %1: %2").arg(part, QString::fromUtf8(zip_error_strerror(&zipError)));
        zip_error_fini(&zipError);
        return false;
    }
    // The loop stops at the first failing add. libzip has already recorded that error in the
    // archive, and the single check after the loop reports it.
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (it->isDir) {
            // A folder entry carries a trailing slash, which marks it as a folder in a zip. The
            // keys already begin with "client/".
            const QByteArray name = (it.key() + QLatin1Char('/')).toUtf8();
            if (zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8) < 0)
                break;
            continue;
        }
        // Contents come from the object store rather than from the client folder, so the archive
        // holds what the snapshot recorded.
        const QByteArray object = QFile::encodeName(repo.objectPath(it->object));
        zip_source_t *source = zip_source_file(archive, object.constData(), 0, -1);
        if (!source)
            break;
        const QByteArray name = it.key().toUtf8();
        // After a failed add the source still belongs to this code and is freed here. After a
        // successful add the archive owns it.
        if (zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            break;
        }
    }
    if (zip_error_code_zip(zip_get_error(archive)) != ZIP_ER_OK) {
        *error = QStringLiteral("cannot build %1: %2").arg(target, QString::fromUtf8(zip_strerror(archive)));
        zip_discard(archive);
        QFile::remove(part);
        return false;
    }
    // zip_close writes the entries. When it fails the archive stays open, so it is discarded and
    // the part removed.
    if (zip_close(archive) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(target, QString::fromUtf8(zip_strerror(archive)));
        zip_discard(archive);
        QFile::remove(part);
        return false;
    }
    // The target name appears only once the archive is complete.
    if (!QFile::rename(part, target)) {
        *error = QStringLiteral("cannot move %1 into place").arg(target);
        QFile::remove(part);
        return false;
    }
    return true;
}

// The descriptor holding the repository's publish lock; closing it releases the lock.
struct RepositoryLock
{
    // Holds -1 while no lock is held. The destructor closes the descriptor, and with it the flock
    // lock, when the Publication goes out of scope at the end of the command.
    int fd = -1;
    ~RepositoryLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// One publication, filled step by step.
struct Publication
{
    QString repoFolder;
    QString clientFolder;
    QString fullVersion; // empty: an incremental revision only
    Signing signing; // no key: the answers stay unsigned

    // Set by openRepository. Every later step dereferences it, so those steps run only after
    // opening succeeded.
    std::unique_ptr<Repository> repo;
    RepositoryLock lock;
    Snapshot snapshot;
    // Filled by countFiles. Folders are not counted.
    int fileCount = 0;
    qint64 byteCount = 0;
    // Stays -1 until recordRevision succeeds.
    qint64 revision = -1;
};

// What the snapshot changes against the newest revision.
struct Changes
{
    qint64 previous = -1; // the newest revision, -1 for none
    int added = 0;
    int changed = 0;
    int removed = 0;
    // True only when both snapshots have the same keys, folders included, and no file differs.
    // Adding an empty folder makes it false even though all three counts stay 0.
    bool sameTree = false;
};

// publish and sign: the signing options, with --public-url as the signed base address.
bool readSignedBase(const Options &options, Signing *signing, CommandError *error)
{
    // Without --public-url the value is empty and is passed on as such.
    const QString publicUrl = options.value(QStringLiteral("public-url"));
    if (options.contains(QStringLiteral("public-url")) && !options.contains(QStringLiteral("signing-key")))
        return error->usage(QStringLiteral("--public-url is signed into the answers and needs --signing-key FILE"));
    if (options.contains(QStringLiteral("public-url")) && !publicUrl.startsWith(QLatin1String("https://"))
        && !publicUrl.startsWith(QLatin1String("http://")))
        return error->usage(QStringLiteral("--public-url must be an http:// or https:// address"));
    return readSigningOptions(options, publicUrl, signing, error);
}

bool readPublishOptions(const Options &options, Publication *publication, CommandError *error)
{
    publication->repoFolder = options.value(QStringLiteral("repo"));
    publication->clientFolder = options.value(QStringLiteral("client"));
    publication->fullVersion = options.value(QStringLiteral("full-version"));
    if (publication->repoFolder.isEmpty() || publication->clientFolder.isEmpty())
        return error->usage(QStringLiteral("publish needs --repo DIR and --client DIR"));
    // The test is on presence, not emptiness: an explicit but empty --full-version fails the
    // pattern, while an absent one means an incremental publish.
    if (options.contains(QStringLiteral("full-version")) && !isValidFullVersion(publication->fullVersion))
        return error->usage(
            QStringLiteral("--full-version must be 1 to 64 of A-Z a-z 0-9 . _ - and not start with a dot"));
    return readSignedBase(options, &publication->signing, error);
}

bool checkClientFolder(const Publication &publication, CommandError *error)
{
    // isDir follows symbolic links, so a link to a folder is accepted here. Only the entries
    // inside the folder are checked for links.
    return QFileInfo(publication.clientFolder).isDir()
        || error->fail(QStringLiteral("%1 is not a folder").arg(publication.clientFolder));
}

// Publishes of one repository run one after another: the second waits for the first, then sees
// what it published (the same full version is then refused, an unchanged tree records nothing).
bool lockRepository(Publication *publication, QTextStream &out, CommandError *error)
{
    const QString path = publication->repo->folder() + QStringLiteral("/publish.lock");
    // The lock file is created on first use. O_CLOEXEC keeps child processes from inheriting the
    // descriptor and with it the lock.
    publication->lock.fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (publication->lock.fd < 0)
        return error->fail(
            QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    // A non-blocking attempt comes first, so the waiting message appears only when another publish
    // actually holds the lock.
    if (::flock(publication->lock.fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK)
        return error->fail(
            QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    out << "waiting for another publish to " << publication->repo->folder() << " to finish\n";
    out.flush();
    // The blocking wait is retried whenever a signal interrupts it. Any other failure ends the
    // command.
    while (::flock(publication->lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return error->fail(
                QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    return true;
}

bool refuseRepublishedVersion(const Publication &publication, CommandError *error)
{
    FullVersion existing;
    // This runs under the lock, so a publish of the same version that finished while this one
    // waited is found here. An incremental publish has nothing to refuse.
    if (publication.fullVersion.isEmpty() || !publication.repo->findFullVersion(publication.fullVersion, &existing))
        return true;
    return error->fail(QStringLiteral("full version %1 is already published (revision %2)")
                           .arg(publication.fullVersion)
                           .arg(existing.revision));
}

// Stores every file of the client folder and records the tree as the launcher will see it,
// relative to its data folder.
bool recordClientTree(Publication *publication, QTextStream &out, CommandError *error)
{
    // Paths are taken relative to the absolute client folder, so "client/" plus relative gives
    // keys like "client/bin/a.dll" whatever form --client had.
    const QDir root(QFileInfo(publication->clientFolder).absoluteFilePath());
    QHash<QString, QString> byFoldedPath; // Windows holds one of two names that differ only in case
    // Hidden and system entries are included too. Folders are visited as entries of their own, so
    // every component of every path passes the name checks.
    QDirIterator walk(root.absolutePath(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString absolute = walk.next();
        const QFileInfo info = walk.fileInfo();
        const QString relative = root.relativeFilePath(absolute);
        const QString path = QStringLiteral("client/") + relative;
        QString why;
        if (!isPublishableName(info.fileName(), &why))
            return error->fail(QStringLiteral("%1: the name %2").arg(path, why));
        // Checked before isDir and isFile, because QFileInfo answers those for a link's target.
        if (info.isSymLink())
            return error->fail(QStringLiteral("%1 is a symbolic link; publish real files only").arg(path));
        // The whole path is folded, so "client/Data/a" and "client/data/A" clash, as do two names
        // in one folder.
        const QString folded = path.toCaseFolded();
        if (byFoldedPath.contains(folded))
            return error->fail(QStringLiteral("%1 and %2 differ only in case; Windows can hold only one of them")
                                   .arg(byFoldedPath.value(folded), path));
        byFoldedPath.insert(folded, path);
        // A folder is recorded as its own entry, even when it is empty.
        if (info.isDir()) {
            PublishedEntry entry;
            entry.isDir = true;
            publication->snapshot.insert(path, entry);
        } else if (info.isFile()) {
            // The launcher keeps its installed full version in client/version; a published file
            // there would overwrite that record and make it install the full client again.
            if (relative == QLatin1String("version")) {
                // Only a relative path of exactly "version" matches, so client/sub/version is
                // still published. The skipped file is never stored.
                out << "skipping client/version: the launcher writes that file itself\n";
                continue;
            }
            PublishedEntry entry;
            // The object is stored now, before any revision exists. storeObject fills the entry
            // that the snapshot records.
            if (!publication->repo->storeObject(absolute, &entry, &why))
                return error->fail(why);
            publication->snapshot.insert(path, entry);
        } else {
            // This ends the publish for anything that is neither a regular file nor a folder, such
            // as a fifo or a socket.
            return error->fail(QStringLiteral("%1 is neither a file nor a folder").arg(path));
        }
    }
    return true;
}

bool countFiles(Publication *publication, CommandError *error)
{
    // A client holding only empty folders gives fileCount 0 and is refused. Three files of 10, 20
    // and 0 bytes give a count of 3 and 30 bytes.
    for (const PublishedEntry &entry : qAsConst(publication->snapshot)) {
        if (!entry.isDir) {
            ++publication->fileCount;
            publication->byteCount += entry.size;
        }
    }
    return publication->fileCount > 0
        || error->fail(QStringLiteral("%1 holds no file to publish").arg(publication->clientFolder));
}

Changes compareWithNewest(Publication &publication)
{
    Changes changes;
    const Snapshot &snapshot = publication.snapshot;
    // With no revision yet, previous is -1, before stays empty and every file counts as added.
    changes.previous = publication.repo->newestRevision();
    const Snapshot before = changes.previous >= 0 ? publication.repo->snapshot(changes.previous) : Snapshot();
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (it->isDir)
            continue;
        const auto old = before.constFind(it.key());
        // A path that was a folder and is now a file counts as added. A file counts as changed
        // when its crc32, size or object name differs.
        if (old == before.cend() || old->isDir)
            ++changes.added;
        else if (old->crc32 != it->crc32 || old->size != it->size || old->object != it->object)
            ++changes.changed;
    }
    // A file that became a folder counts as removed here. For example, before holds a and b, now
    // holds a with new content and c: that gives 1 added, 1 changed and 1 removed.
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const auto now = snapshot.constFind(it.key());
        if (!it->isDir && (now == snapshot.cend() || now->isDir))
            ++changes.removed;
    }
    changes.sameTree
        = before.keys() == snapshot.keys() && changes.added == 0 && changes.changed == 0 && changes.removed == 0;
    return changes;
}

bool buildFullArchive(Publication &publication, CommandError *error)
{
    // Only a full version gets an archive.
    if (publication.fullVersion.isEmpty())
        return true;
    // One of the two executables must sit directly under client/. A copy deeper in the tree does
    // not count.
    if (!publication.snapshot.contains(QStringLiteral("client/dx.exe"))
        && !publication.snapshot.contains(QStringLiteral("client/gl.exe")))
        return error->fail(
            QStringLiteral("a full version needs client/dx.exe or client/gl.exe at the top of the client"));
    QString why;
    // The archive is built before the revision is recorded, and recordRevision removes it again if
    // recording fails.
    return buildArchive(
               *publication.repo, publication.snapshot, publication.repo->archivePath(publication.fullVersion), &why)
        || error->fail(why);
}

bool recordRevision(Publication *publication, CommandError *error)
{
    QString why;
    // A negative result means no revision was recorded, and why holds the reason.
    publication->revision = publication->repo->addRevision(publication->snapshot, publication->fullVersion, &why);
    if (publication->revision >= 0)
        return true;
    // The archive would name a revision that does not exist.
    if (!publication->fullVersion.isEmpty())
        QFile::remove(publication->repo->archivePath(publication->fullVersion));
    return error->fail(why);
}

// Signs every answer for the newest revision. Without a key, a repository signed before gets a
// warning: its stored signatures belong to an older revision and are no longer sent.
bool recordSignatures(Publication &publication, QTextStream &out, CommandError *error)
{
    Repository &repo = *publication.repo;
    // Without a key nothing is signed. The warning appears only for a repository that already
    // holds signed answers.
    if (!publication.signing.key) {
        if (repo.hasSignedAnswers())
            out << "warning: revision " << repo.newestRevision()
                << " is not signed; launchers that pin a key refuse it until sign runs\n";
        return true;
    }
    QMap<QString, QByteArray> bodies;
    QString why;
    // Both signing and storing use newestRevision. After recordRevision that is the revision just
    // recorded, and the held lock keeps it fixed.
    if (!signAnswers(repo, publication.signing, &bodies, &why)
        || !repo.storeSignedAnswers(repo.newestRevision(), bodies, &why))
        return error->fail(why);
    out << "signed " << bodies.size() << " answers for revision " << repo.newestRevision() << " with key "
        << publication.signing.key->publicKeyText() << ", valid until " << publication.signing.expires << "\n";
    if (!publication.signing.nextKey.isEmpty())
        out << "announced the next key " << publication.signing.nextKey << "\n";
    return true;
}

void printPublished(QTextStream &out, const Publication &publication, const Changes &changes)
{
    // The counts come from compareWithNewest, taken before the revision was recorded, so they
    // describe the change from Changes.previous.
    out << "published revision " << publication.revision << ": " << publication.fileCount << " files, "
        << publication.byteCount << " bytes (" << changes.added << " added, " << changes.changed << " changed, "
        << changes.removed << " removed)\n";
    if (!publication.fullVersion.isEmpty())
        out << "full version " << publication.fullVersion << ": fullclient/" << publication.fullVersion
            << ".zip, baseline revision " << publication.revision << "\n";
}

} // namespace

// Each step fills error and returns false on failure, and the command then exits through exitWith.
// The lock comes before refuseRepublishedVersion and before the tree is read, so a publish that
// ran meanwhile is fully visible.
int runPublish(const Options &options)
{
    QTextStream out(stdout);
    Publication publication;
    CommandError error;
    if (!readPublishOptions(options, &publication, &error))
        return exitWith(error);
    if (!checkClientFolder(publication, &error))
        return exitWith(error);
    if (!openRepository(publication.repoFolder, true, &publication.repo, &error))
        return exitWith(error);
    if (!lockRepository(&publication, out, &error))
        return exitWith(error);
    if (!refuseRepublishedVersion(publication, &error))
        return exitWith(error);
    if (!recordClientTree(&publication, out, &error))
        return exitWith(error);
    if (!countFiles(&publication, &error))
        return exitWith(error);
    const Changes changes = compareWithNewest(publication);
    // With a full version, an unchanged tree still goes on to an archive and a new revision, which
    // printPublished names as the archive's baseline.
    if (changes.sameTree && publication.fullVersion.isEmpty()) {
        out << "nothing changed since revision " << changes.previous << "; no new revision\n";
        // A signing key renews the signatures all the same.
        if (publication.signing.key && !recordSignatures(publication, out, &error))
            return exitWith(error);
        // An unchanged tree is a success and exits with 0.
        return 0;
    }
    if (!buildFullArchive(publication, &error))
        return exitWith(error);
    if (!recordRevision(&publication, &error))
        return exitWith(error);
    printPublished(out, publication, changes);
    // Signing runs only after the revision exists. If signing fails, the revision stays recorded
    // even though the command exits with an error.
    if (!recordSignatures(publication, out, &error))
        return exitWith(error);
    return 0;
}

int runSign(const Options &options)
{
    QTextStream out(stdout);
    Publication publication;
    CommandError error;
    publication.repoFolder = options.value(QStringLiteral("repo"));
    // sign refuses to run without a key, whereas in publish a missing key only leaves the answers
    // unsigned.
    if (publication.repoFolder.isEmpty() || !options.contains(QStringLiteral("signing-key")))
        return usageError(QStringLiteral("sign needs --repo DIR and --signing-key FILE"));
    if (!readSignedBase(options, &publication.signing, &error))
        return exitWith(error);
    if (!openRepository(publication.repoFolder, false, &publication.repo, &error))
        return exitWith(error);
    // Under the publish lock: the answers must all belong to one newest revision.
    if (!lockRepository(&publication, out, &error))
        return exitWith(error);
    if (!recordSignatures(publication, out, &error))
        return exitWith(error);
    return 0;
}
