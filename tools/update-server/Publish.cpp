#include "Commands.h"
#include "Repository.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <zip.h>

#include <cstdio>

namespace {

// The launcher rejects a whole queue over one path it cannot take, and names the files it makes
// itself next to a client file; such names are refused here, before anything is published.
bool isPublishableName(const QString &name, QString *why)
{
    if (name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char(':'))) {
        *why = QStringLiteral("contains a backslash or a colon, which the launcher refuses in paths");
        return false;
    }
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            *why = QStringLiteral("contains a control character");
            return false;
        }
    }
    if (name.endsWith(QLatin1String(".update.part")) || name.endsWith(QLatin1String(".update.bak"))) {
        *why = QStringLiteral("ends like the launcher's own temporary files");
        return false;
    }
    return true;
}

bool isValidFullVersion(const QString &version)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,63}$"));
    return pattern.match(version).hasMatch();
}

// Zips the snapshot under its recorded names, so every entry shares the root "client/", which the
// launcher strips on unpacking.
bool buildArchive(Repository &repo, const Snapshot &snapshot, const QString &target, QString *error)
{
    const QString part = target + QStringLiteral(".part");
    QFile::remove(part);
    int code = 0;
    zip_t *archive = zip_open(QFile::encodeName(part).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) {
        zip_error_t zipError;
        zip_error_init_with_code(&zipError, code);
        *error = QStringLiteral("cannot create %1: %2").arg(part, QString::fromUtf8(zip_error_strerror(&zipError)));
        zip_error_fini(&zipError);
        return false;
    }
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (it->isDir) {
            const QByteArray name = (it.key() + QLatin1Char('/')).toUtf8();
            if (zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8) < 0)
                break;
            continue;
        }
        const QByteArray object = QFile::encodeName(repo.objectPath(it->object));
        zip_source_t *source = zip_source_file(archive, object.constData(), 0, -1);
        if (!source)
            break;
        const QByteArray name = it.key().toUtf8();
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
    if (zip_close(archive) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(target, QString::fromUtf8(zip_strerror(archive)));
        zip_discard(archive);
        QFile::remove(part);
        return false;
    }
    if (!QFile::rename(part, target)) {
        *error = QStringLiteral("cannot move %1 into place").arg(target);
        QFile::remove(part);
        return false;
    }
    return true;
}

} // namespace

int runPublish(const Options &options)
{
    QTextStream out(stdout);
    const QString repoFolder = options.value(QStringLiteral("repo"));
    const QString clientFolder = options.value(QStringLiteral("client"));
    const QString fullVersion = options.value(QStringLiteral("full-version"));
    if (repoFolder.isEmpty() || clientFolder.isEmpty())
        return usageError(QStringLiteral("publish needs --repo DIR and --client DIR"));
    if (options.contains(QStringLiteral("full-version")) && !isValidFullVersion(fullVersion))
        return usageError(
            QStringLiteral("--full-version must be 1 to 64 of A-Z a-z 0-9 . _ - and not start with a dot"));

    const QFileInfo clientInfo(clientFolder);
    if (!clientInfo.isDir())
        return failure(QStringLiteral("%1 is not a folder").arg(clientFolder));

    QString error;
    auto repo = Repository::open(repoFolder, true, &error);
    if (!repo)
        return failure(error);
    if (!fullVersion.isEmpty()) {
        FullVersion existing;
        if (repo->findFullVersion(fullVersion, &existing))
            return failure(QStringLiteral("full version %1 is already published (revision %2)")
                               .arg(fullVersion)
                               .arg(existing.revision));
    }

    // Record the tree as the launcher will see it, relative to its data folder.
    const QDir root(clientInfo.absoluteFilePath());
    Snapshot snapshot;
    QDirIterator walk(root.absolutePath(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString absolute = walk.next();
        const QFileInfo info = walk.fileInfo();
        const QString relative = root.relativeFilePath(absolute);
        const QString path = QStringLiteral("client/") + relative;
        QString why;
        if (!isPublishableName(info.fileName(), &why))
            return failure(QStringLiteral("%1: the name %2").arg(path, why));
        if (info.isSymLink())
            return failure(QStringLiteral("%1 is a symbolic link; publish real files only").arg(path));
        if (info.isDir()) {
            PublishedEntry entry;
            entry.isDir = true;
            snapshot.insert(path, entry);
        } else if (info.isFile()) {
            // The launcher keeps its installed full version in client/version; a published file
            // there would overwrite that record and make it install the full client again.
            if (relative == QLatin1String("version")) {
                out << "skipping client/version: the launcher writes that file itself\n";
                continue;
            }
            PublishedEntry entry;
            if (!repo->storeObject(absolute, &entry, &error))
                return failure(error);
            snapshot.insert(path, entry);
        } else {
            return failure(QStringLiteral("%1 is neither a file nor a folder").arg(path));
        }
    }
    int fileCount = 0;
    qint64 byteCount = 0;
    for (const PublishedEntry &entry : snapshot) {
        if (!entry.isDir) {
            ++fileCount;
            byteCount += entry.size;
        }
    }
    if (fileCount == 0)
        return failure(QStringLiteral("%1 holds no file to publish").arg(clientFolder));

    const qint64 previous = repo->newestRevision();
    const Snapshot before = previous >= 0 ? repo->snapshot(previous) : Snapshot();
    int added = 0, changed = 0, removed = 0;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (it->isDir)
            continue;
        const auto old = before.constFind(it.key());
        if (old == before.cend() || old->isDir)
            ++added;
        else if (old->crc32 != it->crc32 || old->size != it->size || old->object != it->object)
            ++changed;
    }
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const auto now = snapshot.constFind(it.key());
        if (!it->isDir && (now == snapshot.cend() || now->isDir))
            ++removed;
    }
    const bool sameTree = before.keys() == snapshot.keys() && added == 0 && changed == 0 && removed == 0;
    if (sameTree && fullVersion.isEmpty()) {
        out << "nothing changed since revision " << previous << "; no new revision\n";
        return 0;
    }

    if (!fullVersion.isEmpty()) {
        if (!snapshot.contains(QStringLiteral("client/dx.exe")) && !snapshot.contains(QStringLiteral("client/gl.exe")))
            return failure(
                QStringLiteral("a full version needs client/dx.exe or client/gl.exe at the top of the client"));
        if (!buildArchive(*repo, snapshot, repo->archivePath(fullVersion), &error))
            return failure(error);
    }
    const qint64 revision = repo->addRevision(snapshot, fullVersion, &error);
    if (revision < 0) {
        if (!fullVersion.isEmpty())
            QFile::remove(repo->archivePath(fullVersion));
        return failure(error);
    }
    out << "published revision " << revision << ": " << fileCount << " files, " << byteCount << " bytes (" << added
        << " added, " << changed << " changed, " << removed << " removed)\n";
    if (!fullVersion.isEmpty())
        out << "full version " << fullVersion << ": fullclient/" << fullVersion << ".zip, baseline revision "
            << revision << "\n";
    return 0;
}
