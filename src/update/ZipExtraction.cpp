#include "update/ZipExtraction.h"

#include "service/Interruption.h"
#include "update/private/ZipEntryWriting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>

#include <zip.h>

#include <deque>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr zip_uint64_t readBlockSize = zip_uint64_t { 256 } * 1024;

// Closes the archive on every way out.
struct ArchiveCloser
{
    zip_t *archive;
    ~ArchiveCloser()
    {
        if (archive)
            zip_discard(archive);
    }
};

// Stored name with backslashes as slashes, or false when the entry cannot be described.
bool entryName(zip_t *archive, zip_uint64_t index, QString &name)
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) || !stat.name)
        return false;
    name = QString::fromUtf8(stat.name);
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return true;
}

// True when the entry is unencrypted, stored or deflated, its sizes and CRC are known and its buffers
// fit into the budget, so that it can be inflated whole.
bool fitsWholeEntry(zip_t *archive, zip_uint64_t index, zip_stat_t &stat)
{
    constexpr zip_uint64_t needed
        = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & needed) != needed)
        return false;
    return stat.encryption_method == ZIP_EM_NONE && fitsWholeEntryBudget(stat);
}

// Reads the entry's raw data into packed (room for comp_size + 1 bytes); false when it cannot be read
// or is not exactly as long as recorded. Only the calling thread touches the archive: libzip is not
// safe across threads on one zip_t.
bool readRawEntry(zip_t *archive, zip_uint64_t index, const zip_stat_t &stat, char *packed)
{
    zip_file_t *entry = zip_fopen_index(archive, index, ZIP_FL_COMPRESSED);
    if (!entry)
        return false;
    const zip_uint64_t room = stat.comp_size + 1;
    zip_uint64_t packedSize = 0;
    bool ok = true;
    while (packedSize < room) {
        const zip_int64_t read = zip_fread(entry, packed + packedSize, room - packedSize);
        if (read < 0) {
            ok = false;
            break;
        }
        if (read == 0)
            break;
        packedSize += zip_uint64_t(read);
    }
    if (zip_fclose(entry) != 0)
        ok = false;
    return ok && packedSize == stat.comp_size;
}

// Entries too big to inflate whole stream to outPath in fixed-size blocks on the calling thread.
// zip_fclose is where libzip reports a CRC that does not match, so its result counts as much as every
// read's.
bool streamEntry(zip_t *archive, zip_uint64_t index, const QString &outPath)
{
    // An entry inflating past its recorded size is a lie that could fill the disk: it stops there.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        return false;
    const qint64 declared = qint64(stat.size);
    zip_file_t *entry = zip_fopen_index(archive, index, 0);
    if (!entry)
        return false;
    QFile out(outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        zip_fclose(entry);
        return false;
    }
    std::vector<char> buffer(readBlockSize);
    bool ok = true;
    qint64 written = 0;
    for (;;) {
        if (interruptionRequested()) {
            ok = false;
            break;
        }
        const zip_int64_t read = zip_fread(entry, buffer.data(), buffer.size());
        if (read < 0) {
            ok = false;
            break;
        }
        if (read == 0)
            break;
        written += read;
        if (written > declared || out.write(buffer.data(), read) != read) {
            ok = false;
            break;
        }
    }
    if (zip_fclose(entry) != 0)
        ok = false;
    if (!out.flush())
        ok = false;
    out.close();
    if (out.error() != QFileDevice::NoError)
        ok = false;
    if (!ok)
        out.remove();
    return ok;
}

// The top folder that every file entry lies under, or empty when there is none: a file at the top
// or two different first folders mean none. Entries that cannot be described are passed over here;
// the unpacking fails on them.
QString commonRoot(zip_t *archive, zip_int64_t count)
{
    QString root;
    for (zip_int64_t i = 0; i < count; ++i) {
        QString name;
        if (!entryName(archive, static_cast<zip_uint64_t>(i), name))
            continue;
        if (name.endsWith(QLatin1Char('/')))
            continue;
        const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.size() < 2)
            return QString();
        if (root.isEmpty())
            root = parts.first();
        else if (parts.first() != root)
            return QString();
    }
    return root;
}

// Before anything is written: every name must stay inside the target and be one Windows can hold,
// and the declared sizes together must fit into the free space of the target's volume. A hostile
// archive then leaves nothing behind, and a lying one cannot fill the disk (each entry is also cut
// off at its declared size while it unpacks).
bool surveyArchive(zip_t *archive, zip_int64_t count, const QString &root, const QString &cleanTarget, QString *detail)
{
    const QString rootPrefix = root + QLatin1Char('/');
    qint64 needed = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        QString name;
        if (!entryName(archive, static_cast<zip_uint64_t>(i), name))
            return false;
        QString relative = name;
        if (!root.isEmpty() && name.startsWith(rootPrefix))
            relative = name.mid(rootPrefix.size());
        if (relative.isEmpty())
            continue;
        const bool isFolder = name.endsWith(QLatin1Char('/'));
        if (!staysInside(cleanTarget, relative, isFolder) || !staysInside(cleanTarget, name, isFolder)
            || !holdsOnlyWindowsNames(relative))
            return false;
        if (isFolder)
            continue;
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
            return false;
        const qint64 size = stat.size > zip_uint64_t(std::numeric_limits<qint64>::max())
            ? std::numeric_limits<qint64>::max()
            : qint64(stat.size);
        needed
            = size > std::numeric_limits<qint64>::max() - needed ? std::numeric_limits<qint64>::max() : needed + size;
    }
    const QStorageInfo volume(cleanTarget);
    const qint64 available = volume.isValid() ? volume.bytesAvailable() : -1;
    if (available >= 0 && needed > available) {
        if (detail)
            *detail = QStringLiteral("necessario=%1 livre=%2").arg(QString::number(needed), QString::number(available));
        return false;
    }
    return true;
}

// Both entry points end here, so that what a fuzzer feeds through memory runs the very code the
// installation runs on its downloaded file. Takes the archive over and closes it.
//
// The calling thread walks the entries in archive order: it makes the folders, reads each entry's raw
// data and hands it to the inflater pool, which inflates, checks and writes it under its final name.
// What a failure or an interruption leaves is what a run one entry after the other leaves: entries
// before the first that failed, in archive order, complete; the entries after it that were already
// written, and the folders made for them, are taken away again.
bool extractOpenedArchive(zip_t *archive, const QString &targetFolder, QString *detail)
{
    ArchiveCloser closer { archive };

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0)
        return false;

    const QString root = commonRoot(archive, count);
    const QString cleanTarget = QDir::cleanPath(targetFolder);
    if (!surveyArchive(archive, count, root, cleanTarget, detail))
        return false;
    const QString rootPrefix = root + QLatin1Char('/');

    InflaterPool pool;
    std::deque<std::unique_ptr<EntryJob>> pending; // in archive order, not yet known to have succeeded
    QSet<QString> filesSeen;
    // Drops the finished entries at the front; false once the first unfinished one in order failed.
    const auto settleFront = [&pool, &pending] {
        while (!pending.empty()) {
            const EntryState state = pool.stateOf(*pending.front());
            if (state == EntryState::Queued || state == EntryState::Running)
                return true;
            if (state != EntryState::Done)
                return false;
            pending.pop_front();
        }
        return true;
    };
    bool interrupted = false;
    const auto drain = [&] {
        while (!pending.empty()) {
            if (!pool.waitFor(*pending.front())) {
                interrupted = true;
                return false;
            }
            if (!settleFront())
                return false;
        }
        return true;
    };

    bool ok = true;
    bool failedHere = false; // on the calling thread, where earlier entries may still be in the pool
    for (zip_int64_t i = 0; i < count; ++i) {
        if (interruptionRequested()) {
            interrupted = true;
            ok = false;
            break;
        }
        if (pool.anyFailed() || !settleFront()) {
            ok = false;
            break;
        }
        const zip_uint64_t index = static_cast<zip_uint64_t>(i);
        QString name;
        if (!entryName(archive, index, name)) {
            ok = false;
            failedHere = true;
            break;
        }
        QString relative = name;
        if (!root.isEmpty() && name.startsWith(rootPrefix))
            relative = name.mid(rootPrefix.size());
        if (relative.isEmpty())
            continue;

        // The stored name is checked as well, so a common top folder ".." cannot hide a climb.
        const bool isFolder = name.endsWith(QLatin1Char('/'));
        if (!staysInside(cleanTarget, relative, isFolder) || !staysInside(cleanTarget, name, isFolder)) {
            ok = false;
            failedHere = true;
            break;
        }
        const QString out = QDir::cleanPath(cleanTarget + QLatin1Char('/') + relative);
        const QString foldedOut = out.toCaseFolded();
        if (clashes(filesSeen, foldedOut, cleanTarget.size()) && !drain()) {
            ok = false;
            break;
        }

        auto owned = std::make_unique<EntryJob>();
        EntryJob *job = owned.get();
        pending.push_back(std::move(owned));
        if (isFolder) {
            job->createdFolders = makeFolders(cleanTarget, out);
            job->state = EntryState::Done;
            continue;
        }
        filesSeen.insert(foldedOut);
        job->outPath = out;
        job->createdFolders = makeFolders(cleanTarget, QFileInfo(out).absolutePath());

        if (!fitsWholeEntry(archive, index, job->stat)) {
            job->state = streamEntry(archive, index, out) ? EntryState::Done : EntryState::Failed;
            if (job->state == EntryState::Failed) {
                ok = false;
                failedHere = true;
                break;
            }
            continue;
        }
        if (!pool.acquireBuffer(*job, wholeEntryNeed(job->stat))) {
            job->state = EntryState::Skipped;
            interrupted = true;
            ok = false;
            break;
        }
        if (!readRawEntry(archive, index, job->stat, job->buffer.data.get())) {
            pool.returnBuffer(*job);
            job->state = EntryState::Failed;
            ok = false;
            failedHere = true;
            break;
        }
        pool.submit(job);
    }
    if (ok)
        ok = drain();
    if (ok)
        return true;

    // The pool's queue holds entries in archive order: after an inflater's failure or an interruption
    // only later entries wait there, but a failure found here still has earlier ones to decide.
    if (interrupted || !failedHere || interruptionRequested())
        pool.cancelAndWait();
    else
        pool.waitAll();
    settleFront();
    if (!pending.empty() && pending.front()->state == EntryState::Failed)
        pending.pop_front(); // gone already; its folders stay, as they would one entry after the other
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        const EntryJob &job = **it;
        if (job.state == EntryState::Done && !job.outPath.isEmpty())
            QFile::remove(job.outPath);
        for (auto folder = job.createdFolders.crbegin(); folder != job.createdFolders.crend(); ++folder)
            QDir().rmdir(*folder);
    }
    return false;
}

} // namespace

// zip_open takes a narrow name, which Windows reads in the ANSI code page: an archive under
// "C:/Users/João/" would not open there on a system without the UTF-8 code page. The wide-path source
// takes the name as it is.
zip_t *openArchiveFile(const QString &archivePath)
{
#if defined(Q_OS_WIN)
    zip_error_t error;
    zip_error_init(&error);
    const QString nativePath = QDir::toNativeSeparators(archivePath);
    zip_source_t *source
        = zip_source_win32w_create(reinterpret_cast<const wchar_t *>(nativePath.utf16()), 0, -1, &error);
    zip_t *archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (source && !archive)
        zip_source_free(source); // still ours when the open failed
    zip_error_fini(&error);
    return archive;
#else
    int openError = 0;
    return zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, &openError);
#endif
}

bool extractArchive(const QString &archivePath, const QString &targetFolder, QString *detail)
{
    zip_t *archive = openArchiveFile(archivePath);
    if (!archive)
        return false;
    return extractOpenedArchive(archive, targetFolder, detail);
}

bool extractArchiveFromMemory(const QByteArray &archiveBytes, const QString &targetFolder)
{
    // libzip opens an empty buffer as an archive without entries, where it refuses an empty file;
    // an empty download must fail the same way from both ends.
    if (archiveBytes.isEmpty())
        return false;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source
        = zip_source_buffer_create(archiveBytes.constData(), zip_uint64_t(archiveBytes.size()), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return false;
    }
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source); // still ours when the open failed
        return false;
    }
    return extractOpenedArchive(archive, targetFolder, nullptr);
}
