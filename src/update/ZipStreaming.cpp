/*
 * Unpacks a zip archive while another thread is still writing it. The transfer's callbacks record
 * under a mutex how many bytes of the file are final, and the follower's own thread waits on that
 * count to read each local header in turn. That thread places folders at once, hands file entries
 * to an InflaterPool, and inflates oversized ones itself. Once the transfer reports the complete
 * size, it waits for every pooled entry, then checks the end records and central directory against
 * the headers it read, and finally against libzip's reading. Any setback sets abandoned, after
 * which the thread cancels the pool and removes the target folder; finish() waits for the thread
 * to end and returns whether it settled.
 */
#include "update/ZipStreaming.h"

#include "service/Interruption.h"
#include "update/Crc32.h"
#include "update/DiskSpace.h"
#include "update/LinkSafeRemoval.h"
#include "update/private/ZipEntryWriting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr quint32 localHeaderSignature = 0x04034b50;
constexpr quint32 centralHeaderSignature = 0x02014b50;
constexpr quint32 endOfCentralSignature = 0x06054b50;
constexpr quint32 zip64EndSignature = 0x06064b50;
constexpr quint32 zip64LocatorSignature = 0x07064b50;
constexpr qint64 localHeaderSize = 30;
constexpr qint64 centralHeaderSize = 46;
constexpr qint64 endOfCentralSize = 22;
constexpr qint64 zip64LocatorSize = 20;
constexpr qint64 zip64EndSize = 56;
constexpr quint16 flagEncrypted = 0x0001;
constexpr quint16 flagDataDescriptor = 0x0008;
constexpr quint16 flagStrongEncryption = 0x0040;
// Size of both the input block and the output block that streamLarge allocates, one vector each.
constexpr size_t streamBlockSize = size_t { 256 } * 1024;

quint16 le16(const unsigned char *p)
{
    // Every zip field is little-endian, and p must point at two readable bytes.
    return quint16(p[0] | (p[1] << 8));
}

quint32 le32(const unsigned char *p)
{
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

quint64 le64(const unsigned char *p)
{
    // The low word comes first: bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001.
    return quint64(le32(p)) | (quint64(le32(p + 4)) << 32);
}

// One local header as the follower read it.
struct LocalEntry
{
    qint64 offset = 0; // of the local header
    QByteArray rawName;
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc = 0;
    qint64 compSize = 0;
    qint64 size = 0;
};

// The zip64 extended information of an extra field: the values present are those whose 32-bit
// field (or 16-bit, for the disk) is all ones, in this order. False when a needed one is missing.
bool readZip64Extra(const QByteArray &extra, bool wantSize, bool wantComp, bool wantOffset, quint64 *size,
    quint64 *comp, quint64 *offset)
{
    const auto *p = reinterpret_cast<const unsigned char *>(extra.constData());
    int at = 0;
    // Walks blocks of a 2-byte id and a 2-byte length; a tail shorter than four bytes is ignored.
    while (at + 4 <= extra.size()) {
        const quint16 id = le16(p + at);
        const quint16 length = le16(p + at + 2);
        // A block whose declared length runs past the field makes the whole extra field unusable.
        if (at + 4 + length > extra.size())
            return false;
        // Only the first block with this id is read. Its values are packed without gaps, so with
        // wantSize false and wantComp true, the compressed size comes from the block's first eight
        // bytes.
        if (id == 0x0001) {
            int field = at + 4;
            const int end = at + 4 + length;
            const auto take = [&](quint64 *value) {
                if (field + 8 > end)
                    return false;
                *value = le64(p + field);
                field += 8;
                return true;
            };
            // The disk number that may follow the offset is never asked for.
            return (!wantSize || take(size)) && (!wantComp || take(comp)) && (!wantOffset || take(offset));
        }
        at += 4 + length;
    }
    // With no zip64 block, this succeeds only when no value was wanted.
    return !wantSize && !wantComp && !wantOffset;
}

QString entryNameOf(const QByteArray &rawName)
{
    QString name = QString::fromUtf8(rawName);
    // Backslashes count as folder separators, so the root split and the name checks see a single
    // separator.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return name;
}

} // namespace

struct ArchiveFollower::Private
{
    QString archivePath;
    QString cleanTarget;

    // Shared with the worker thread, under mutex.
    std::mutex mutex;
    std::condition_variable changed;
    qint64 available = 0; // the file holds this many bytes that will not change any more
    qint64 whole = 0; // the announced length
    qint64 completeSize = -1; // the whole file, once the transfer is done
    qint64 awaited = -1; // the follower sleeps until the file holds this many bytes; -1: it does not
    bool ended = false; // the follower's thread is done, settled says how
    bool settled = false;
    // Atomic so that gaveUp can be read without the mutex, both by the follower's loops and by the
    // pool's stop callback. Writes happen under the mutex so that waiters on changed see them.
    std::atomic<bool> abandoned { false };

    // The follower's thread alone.
    QFile file;
    // Kept in archive order; both final checks compare against it index by index.
    std::vector<LocalEntry> entries;
    // Where the first central or end signature was met; the end record must give the same central
    // start.
    qint64 centralOffset = -1;
    bool rootKnown = false;
    QString root;
    QStringList waitingFolders; // folder entries met before the first file entry told the root
    QSet<QString> filesSeen;
    // Owns the jobs handed to the pool, which holds only raw pointers to them, so each must stay
    // alive until the pool is done with it.
    std::deque<std::unique_ptr<EntryJob>> pending;
    std::unique_ptr<InflaterPool> pool;

    std::thread thread;

    bool gaveUp() const { return abandoned.load(std::memory_order_relaxed); }

    // Waits until the file holds end bytes; false once the follower gave up or the file never will.
    bool waitFor(qint64 end)
    {
        std::unique_lock<std::mutex> lock(mutex);
        awaited = end;
        // Also wakes once the transfer is complete, so a file that ended short returns false
        // instead of waiting forever.
        changed.wait(lock, [&] { return gaveUp() || available >= end || completeSize >= 0; });
        awaited = -1;
        return !gaveUp() && available >= end;
    }

    bool readAt(qint64 offset, char *into, qint64 size)
    {
        if (!waitFor(offset + size))
            return false;
        // Opened on the first read, unbuffered, so each read goes to the file itself.
        if (!file.isOpen() && !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return false;
        if (!file.seek(offset))
            return false;
        qint64 got = 0;
        while (got < size) {
            const qint64 read = file.read(into + got, size - got);
            // A read of zero bytes or an error ends with false even though the count said the
            // bytes were there.
            if (read <= 0)
                return false;
            got += read;
        }
        return true;
    }

    // Room for this entry and for the rest of the archive, which may come to the same volume: the
    // unpacking ahead must never take the space the download needs.
    bool roomFor(qint64 size)
    {
        qint64 rest = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // With whole at 100 MB and 40 MB available, rest is 60 MB, so a 10 MB entry needs 70
            // MB free. Once the transfer is complete, rest is 0.
            rest = completeSize >= 0 ? 0 : std::max<qint64>(0, whole - available);
        }
        const qint64 free = freeBytesAt(cleanTarget);
        // A negative answer from freeBytesAt is not held against the entry.
        return free < 0 || free >= size + rest;
    }

    void run();
    bool followLocalEntries();
    bool unpack(const LocalEntry &entry, qint64 dataStart);
    bool placeFolder(const QString &name);
    bool relativeFor(const QString &name, bool isFolder, QString *relative) const;
    bool streamLarge(const LocalEntry &entry, qint64 dataStart, const QString &outPath);
    bool drain();
    bool agreesWithCentralDirectory();
    bool agreesWithLibzip();
};

ArchiveFollower::ArchiveFollower(const QString &archivePath, const QString &targetFolder)
    : d(std::make_unique<Private>())
{
    d->archivePath = archivePath;
    d->cleanTarget = QDir::cleanPath(targetFolder);
    d->file.setFileName(archivePath);
    // Started last, after every field it reads has been set.
    d->thread = std::thread([this] { d->run(); });
}

ArchiveFollower::~ArchiveFollower()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // A settled follower is never given up; the join keeps the destructor from returning while
        // the thread still writes.
        if (!d->settled)
            d->abandoned = true;
    }
    d->changed.notify_all();
    if (d->thread.joinable())
        d->thread.join();
}

void ArchiveFollower::answerAccepted(qint64 kept)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // What lies past kept is written anew: bytes the follower may have read there need not be
        // the archive's.
        if (kept < d->available)
            d->abandoned = true;
        else
            d->available = kept;
    }
    d->changed.notify_all();
}

void ArchiveFollower::bytesWritten(qint64 inFile, qint64 whole)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Without an announced length the room the download still needs cannot be told.
        if (whole <= 0) {
            d->abandoned = true;
            wake = true;
        }
        d->whole = whole;
        // The max keeps a smaller report from taking back bytes already counted.
        d->available = std::max(d->available, inFile);
        // Woken once what it waits for is there, not for every chunk on the way: tens of thousands
        // of wake-ups per gigabyte cost both threads more than the unpacking itself.
        wake = wake || (d->awaited >= 0 && d->available >= d->awaited);
    }
    if (wake)
        d->changed.notify_all();
}

void ArchiveFollower::transferComplete(qint64 size)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // A complete size below what was already counted means the file shrank beneath bytes the
        // follower may have read.
        if (size < d->available)
            d->abandoned = true;
        d->available = size;
        d->completeSize = size;
    }
    d->changed.notify_all();
}

void ArchiveFollower::abandon()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->settled)
            d->abandoned = true;
    }
    d->changed.notify_all();
}

bool ArchiveFollower::finish()
{
    std::unique_lock<std::mutex> lock(d->mutex);
    // Without a complete transfer, the follower would wait forever for the central directory, so
    // it gives up.
    if (d->completeSize < 0 && !d->settled)
        d->abandoned = true;
    d->changed.notify_all();
    while (!d->ended) {
        if (interruptionRequested() && !d->settled) {
            d->abandoned = true;
            d->changed.notify_all();
        }
        // Polls every 20 ms so that an interruption request is noticed while waiting for ended.
        d->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    const bool ok = d->settled;
    lock.unlock();
    // Joined outside the lock, since run takes the mutex on its way out.
    d->thread.join();
    return ok;
}

void ArchiveFollower::Private::run()
{
    // The pool's stop callback is gaveUp, so its acquireBuffer and waitFor return once the
    // follower gives up.
    pool = std::make_unique<InflaterPool>([this] { return gaveUp(); });
    // drain makes sure every pooled entry is written before the checks.
    bool ok = followLocalEntries() && drain();
    if (ok) {
        // The central directory can be read only once the whole file is there.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return gaveUp() || completeSize >= 0; });
        ok = !gaveUp();
    }
    ok = ok && agreesWithCentralDirectory() && agreesWithLibzip();
    {
        // Once settled, nothing gives it up any more: the folder is whole.
        std::lock_guard<std::mutex> lock(mutex);
        // abandoned is checked again under the lock, so an abandon or answerAccepted that arrives
        // late still wins over checks that passed.
        if (ok && !abandoned)
            settled = true;
        else
            abandoned = true;
        ok = settled;
    }
    // The pool is cancelled and destroyed before pending is cleared, so no inflater is left
    // holding a freed job.
    if (!ok)
        pool->cancelAndWait();
    pool.reset();
    pending.clear();
    file.close();
    if (!ok)
        removeNotFollowingLinks(cleanTarget);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set only after the cleanup, so finish returns after the folder is removed.
        ended = true;
    }
    changed.notify_all();
}

// Reads local header after local header until the central directory begins.
bool ArchiveFollower::Private::followLocalEntries()
{
    qint64 at = 0;
    for (;;) {
        if (gaveUp() || pool->anyFailed())
            return false;
        unsigned char header[localHeaderSize];
        // Reads the signature alone first: an end record is shorter than a local header, and
        // asking for 30 bytes past the end of a complete file would fail.
        if (!readAt(at, reinterpret_cast<char *>(header), 4))
            return false;
        const quint32 signature = le32(header);
        if (signature == centralHeaderSignature || signature == endOfCentralSignature) {
            centralOffset = at;
            break;
        }
        // Any other signature, for example bytes between entries, gives up.
        if (signature != localHeaderSignature || !readAt(at, reinterpret_cast<char *>(header), localHeaderSize))
            return false;
        LocalEntry entry;
        entry.offset = at;
        entry.flags = le16(header + 6);
        entry.method = le16(header + 8);
        entry.crc = le32(header + 14);
        quint64 compSize = le32(header + 18);
        quint64 size = le32(header + 22);
        const qint64 nameLength = le16(header + 26);
        const qint64 extraLength = le16(header + 28);
        // With a data descriptor, the local header need not hold the sizes, so the end of the data
        // could not be told.
        if (entry.flags & (flagEncrypted | flagDataDescriptor | flagStrongEncryption))
            return false;
        if (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE)
            return false;
        QByteArray nameAndExtra(int(nameLength + extraLength), Qt::Uninitialized);
        if (!readAt(at + localHeaderSize, nameAndExtra.data(), nameLength + extraLength))
            return false;
        entry.rawName = nameAndExtra.left(int(nameLength));
        // An all-ones 32-bit field means the real value sits in the zip64 extra field.
        const bool wantSize = size == 0xffffffffu;
        const bool wantComp = compSize == 0xffffffffu;
        if ((wantSize || wantComp)
            && !readZip64Extra(nameAndExtra.mid(int(nameLength)), wantSize, wantComp, false, &size, &compSize, nullptr))
            return false;
        // The cap keeps sums such as dataStart plus compSize, or an entry's size plus the rest of
        // the download, within qint64.
        if (size > quint64(std::numeric_limits<qint64>::max() / 2)
            || compSize > quint64(std::numeric_limits<qint64>::max() / 2))
            return false;
        entry.size = qint64(size);
        entry.compSize = qint64(compSize);
        // A stored entry's data is its content, so the two sizes must match.
        if (entry.method == ZIP_CM_STORE && entry.compSize != entry.size)
            return false;
        const qint64 dataStart = at + localHeaderSize + nameLength + extraLength;
        entries.push_back(entry);
        // Recorded before unpacking, so the central-directory check covers every header read.
        if (!unpack(entries.back(), dataStart))
            return false;
        // The next header must start right after this entry's data.
        at = dataStart + entry.compSize;
    }
    // An archive of folder entries alone has no common root.
    if (!rootKnown) {
        rootKnown = true;
        for (const QString &name : std::as_const(waitingFolders)) {
            if (!placeFolder(name))
                return false;
        }
        waitingFolders.clear();
    }
    return true;
}

// The name as extractArchive would place it under the root the first file entry told.
bool ArchiveFollower::Private::relativeFor(const QString &name, bool isFolder, QString *relative) const
{
    // With root "app", the name "app/bin/x" gives "bin/x", and "app/" gives an empty name, which
    // stands for the root itself and is skipped.
    const QString rootPrefix = root + QLatin1Char('/');
    *relative = name;
    if (!root.isEmpty() && name.startsWith(rootPrefix))
        *relative = name.mid(rootPrefix.size());
    if (relative->isEmpty())
        return true;
    // The stored name is checked as well, so a common top folder ".." cannot hide a climb.
    return staysInside(cleanTarget, *relative, isFolder) && staysInside(cleanTarget, name, isFolder)
        && holdsOnlyWindowsNames(*relative);
}

bool ArchiveFollower::Private::placeFolder(const QString &name)
{
    QString relative;
    if (!relativeFor(name, true, &relative))
        return false;
    if (relative.isEmpty())
        return true;
    const QString out = QDir::cleanPath(cleanTarget + QLatin1Char('/') + relative);
    // A folder where an earlier file entry writes waits for all earlier entries first, so it meets
    // what a one-by-one extraction would.
    if (clashes(filesSeen, out.toCaseFolded(), cleanTarget.size()) && !drain())
        return false;
    makeFolders(cleanTarget, out);
    return true;
}

bool ArchiveFollower::Private::unpack(const LocalEntry &entry, qint64 dataStart)
{
    const QString name = entryNameOf(entry.rawName);
    if (name.endsWith(QLatin1Char('/'))) {
        // Folder entries met before the root is known are held back until a file entry decides it.
        if (!rootKnown) {
            waitingFolders.append(name);
            return true;
        }
        return placeFolder(name);
    }

    // The first file entry suggests the common root; a later one that breaks it makes the
    // extraction of the finished file the judge.
    const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!rootKnown) {
        rootKnown = true;
        // "app/bin/x" makes "app" the root; a top-level "readme.txt" leaves the root empty, and
        // then nothing is stripped.
        root = parts.size() < 2 ? QString() : parts.first();
        for (const QString &folder : std::as_const(waitingFolders)) {
            if (!placeFolder(folder))
                return false;
        }
        waitingFolders.clear();
    } else if (!root.isEmpty() && (parts.size() < 2 || parts.first() != root)) {
        return false;
    }

    QString relative;
    if (!relativeFor(name, false, &relative))
        return false;
    if (relative.isEmpty())
        return true;
    // Checks the unpacked size against the free space, counting the download still to come.
    if (!roomFor(entry.size))
        return false;
    const QString out = QDir::cleanPath(cleanTarget + QLatin1Char('/') + relative);
    const QString foldedOut = out.toCaseFolded();
    if (clashes(filesSeen, foldedOut, cleanTarget.size()) && !drain())
        return false;
    // Inserted after the clash test so that an entry never clashes with itself.
    filesSeen.insert(foldedOut);

    // Settled entries at the front need no more keeping.
    while (!pending.empty() && pool->stateOf(*pending.front()) == EntryState::Done)
        pending.pop_front();

    auto owned = std::make_unique<EntryJob>();
    EntryJob *job = owned.get();
    // Pushed before anything can fail, so pending owns the job in every case.
    pending.push_back(std::move(owned));
    job->outPath = out;
    job->createdFolders = makeFolders(cleanTarget, QFileInfo(out).absolutePath());
    zip_stat_init(&job->stat);
    job->stat.size = zip_uint64_t(entry.size);
    job->stat.comp_size = zip_uint64_t(entry.compSize);
    job->stat.crc = entry.crc;
    job->stat.comp_method = zip_int32_t(entry.method);

    // An entry over the budget is inflated here, and the next header is read only after it is
    // written.
    if (!fitsWholeEntryBudget(job->stat)) {
        job->state = streamLarge(entry, dataStart, out) ? EntryState::Done : EntryState::Failed;
        return job->state == EntryState::Done;
    }
    if (!pool->acquireBuffer(*job, wholeEntryNeed(job->stat))) {
        // acquireBuffer fails only when a stop was requested while it waited.
        job->state = EntryState::Skipped;
        return false;
    }
    // The raw data fills the start of the buffer; the unpacked bytes go after comp_size + 1.
    if (!readAt(dataStart, job->buffer.data.get(), entry.compSize)) {
        pool->returnBuffer(*job);
        job->state = EntryState::Skipped;
        return false;
    }
    // Returns at once; the pool inflates, checks and writes the entry while this thread reads the
    // next header.
    pool->submit(job);
    return true;
}

// An entry too big to inflate whole goes through zlib in blocks on this thread, cut off at its
// declared size and checked against its CRC at the end.
bool ArchiveFollower::Private::streamLarge(const LocalEntry &entry, qint64 dataStart, const QString &outPath)
{
    QFile out(outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::vector<char> in(streamBlockSize);
    std::vector<char> unpacked(streamBlockSize);
    z_stream inflater;
    std::memset(&inflater, 0, sizeof inflater);
    const bool deflated = entry.method == ZIP_CM_DEFLATE;
    // Negative window bits select raw deflate, with no zlib header, as zip stores it.
    if (deflated && inflateInit2(&inflater, -MAX_WBITS) != Z_OK)
        return false;
    Crc32 crc;
    qint64 written = 0;
    qint64 offset = dataStart;
    qint64 left = entry.compSize;
    // Stored data has no stream end to wait for, so it counts as ended from the start.
    bool streamEnded = !deflated;
    bool ok = true;
    // Counts before writing, so with a declared size of 1000 and blocks of 600 and 600, the second
    // block fails before any byte of it is written.
    const auto put = [&](const char *data, qint64 size) {
        written += size;
        if (written > entry.size)
            return false;
        crc.add(data, size);
        return out.write(data, size) == size;
    };
    while (ok && left > 0) {
        const qint64 chunk = std::min<qint64>(left, qint64(in.size()));
        if (gaveUp() || !readAt(offset, in.data(), chunk)) {
            ok = false;
            break;
        }
        offset += chunk;
        left -= chunk;
        if (!deflated) {
            ok = put(in.data(), chunk);
            continue;
        }
        if (streamEnded) {
            ok = false; // data after the end of the deflate stream
            break;
        }
        inflater.next_in = reinterpret_cast<Bytef *>(in.data());
        inflater.avail_in = uInt(chunk);
        // Feeds the block through the output buffer until the input is consumed or the deflate
        // stream ends.
        while (ok && inflater.avail_in > 0 && !streamEnded) {
            inflater.next_out = reinterpret_cast<Bytef *>(unpacked.data());
            inflater.avail_out = uInt(unpacked.size());
            const int result = inflate(&inflater, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END) {
                ok = false;
                break;
            }
            ok = put(unpacked.data(), qint64(unpacked.size() - inflater.avail_out));
            streamEnded = result == Z_STREAM_END;
        }
        // Input left over after the stream's end within the same block is extra data.
        if (streamEnded && inflater.avail_in > 0)
            ok = false;
    }
    if (deflated)
        inflateEnd(&inflater);
    // The entry passes only with its stream ended, exactly its declared size written, a matching
    // CRC-32, and a successful flush.
    ok = ok && streamEnded && written == entry.size && crc.value() == entry.crc && out.flush();
    out.close();
    ok = ok && out.error() == QFileDevice::NoError;
    if (!ok)
        out.remove();
    return ok;
}

// Waits for every entry handed to the pool; false when one failed.
bool ArchiveFollower::Private::drain()
{
    while (!pending.empty()) {
        // waitFor returns false when a stop was requested.
        if (!pool->waitFor(*pending.front()))
            return false;
        if (pool->stateOf(*pending.front()) != EntryState::Done)
            return false;
        pending.pop_front();
    }
    // Even with nothing pending, a failure the pool recorded earlier still counts.
    return !pool->anyFailed();
}

// The end records and the central directory, entry by entry against the local headers read.
bool ArchiveFollower::Private::agreesWithCentralDirectory()
{
    const qint64 size = completeSize;
    QFile archive(archivePath);
    // The file must still be the size the transfer reported.
    if (!archive.open(QIODevice::ReadOnly) || archive.size() != size || size < endOfCentralSize)
        return false;

    // The end record with the comment that ends exactly at the end of the file.
    const qint64 tailSize = std::min<qint64>(size, endOfCentralSize + 0xffff);
    if (!archive.seek(size - tailSize))
        return false;
    const QByteArray tail = archive.read(tailSize);
    if (tail.size() != tailSize)
        return false;
    const auto *t = reinterpret_cast<const unsigned char *>(tail.constData());
    qint64 endAt = -1;
    // Searches backwards and accepts only a record whose comment ends exactly at the file's end,
    // so a signature inside a comment is passed over unless it fits.
    for (qint64 i = tailSize - endOfCentralSize; i >= 0; --i) {
        if (le32(t + i) == endOfCentralSignature && i + endOfCentralSize + le16(t + i + 20) == tailSize) {
            endAt = i;
            break;
        }
    }
    if (endAt < 0)
        return false;
    const unsigned char *end = t + endAt;
    const qint64 endOffset = size - tailSize + endAt;
    quint64 disk = le16(end + 4), centralDisk = le16(end + 6);
    quint64 onDisk = le16(end + 8), count = le16(end + 10);
    quint64 centralSize = le32(end + 12), centralStart = le32(end + 16);
    qint64 centralEnd = endOffset;
    // Any all-ones field means the zip64 records hold the real values.
    if (count == 0xffff || onDisk == 0xffff || centralSize == 0xffffffffu || centralStart == 0xffffffffu) {
        unsigned char locator[zip64LocatorSize];
        unsigned char record[zip64EndSize];
        if (endOffset < zip64LocatorSize || !archive.seek(endOffset - zip64LocatorSize)
            || archive.read(reinterpret_cast<char *>(locator), zip64LocatorSize) != zip64LocatorSize
            || le32(locator) != zip64LocatorSignature)
            return false;
        const quint64 recordAt = le64(locator + 8);
        // The zip64 end record must fit entirely before the locator.
        if (recordAt > quint64(endOffset - zip64LocatorSize - zip64EndSize) || !archive.seek(qint64(recordAt))
            || archive.read(reinterpret_cast<char *>(record), zip64EndSize) != zip64EndSize
            || le32(record) != zip64EndSignature)
            return false;
        disk = le32(record + 16);
        centralDisk = le32(record + 20);
        onDisk = le64(record + 24);
        count = le64(record + 32);
        centralSize = le64(record + 40);
        centralStart = le64(record + 48);
        // With zip64, the central directory ends where the zip64 end record begins.
        centralEnd = qint64(recordAt);
    }
    // Only single-disk archives pass. The count must equal the entries read, the directory must
    // start where the follower stopped, and it must end exactly at the end records.
    if (disk != 0 || centralDisk != 0 || onDisk != count || count != entries.size()
        || centralStart != quint64(centralOffset) || centralSize > quint64(size)
        || centralStart + centralSize != quint64(centralEnd))
        return false;

    if (!archive.seek(centralOffset))
        return false;
    // Reads central headers in sequence, so entries in a different order fail the comparison.
    for (const LocalEntry &local : entries) {
        unsigned char header[centralHeaderSize];
        if (archive.read(reinterpret_cast<char *>(header), centralHeaderSize) != centralHeaderSize
            || le32(header) != centralHeaderSignature)
            return false;
        const quint16 flags = le16(header + 8);
        const quint16 method = le16(header + 10);
        const quint32 crc = le32(header + 16);
        quint64 compSize = le32(header + 20);
        quint64 entrySize = le32(header + 24);
        const int nameLength = le16(header + 28);
        const int extraLength = le16(header + 30);
        const int commentLength = le16(header + 32);
        const quint16 startDisk = le16(header + 34);
        quint64 offset = le32(header + 42);
        const QByteArray name = archive.read(nameLength);
        const QByteArray extra = archive.read(extraLength);
        if (name.size() != nameLength || extra.size() != extraLength || archive.skip(commentLength) != commentLength)
            return false;
        const bool wantSize = entrySize == 0xffffffffu;
        const bool wantComp = compSize == 0xffffffffu;
        const bool wantOffset = offset == 0xffffffffu;
        if ((wantSize || wantComp || wantOffset)
            && !readZip64Extra(extra, wantSize, wantComp, wantOffset, &entrySize, &compSize, &offset))
            return false;
        // Every field the follower relied on must agree, including the local header offset and the
        // raw name bytes.
        if (startDisk != 0 || (flags & (flagEncrypted | flagDataDescriptor | flagStrongEncryption))
            || method != local.method || crc != local.crc || compSize != quint64(local.compSize)
            || entrySize != quint64(local.size) || offset != quint64(local.offset) || name != local.rawName)
            return false;
    }
    // No bytes may lie between the last central header and the end of the directory.
    return archive.pos() == qint64(centralStart + centralSize);
}

// What the extraction of the finished file would go by: libzip's own reading of the archive.
bool ArchiveFollower::Private::agreesWithLibzip()
{
    zip_t *archive = openArchiveFile(archivePath);
    if (!archive)
        return false;
    // libzip must count exactly the entries that were unpacked.
    bool ok = zip_get_num_entries(archive, 0) == zip_int64_t(entries.size());
    for (size_t i = 0; ok && i < entries.size(); ++i) {
        const LocalEntry &local = entries[i];
        zip_stat_t stat;
        zip_stat_init(&stat);
        constexpr zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD
            | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
        // ZIP_FL_ENC_RAW returns names as stored bytes, so they are compared with rawName byte for
        // byte.
        ok = zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &stat) == 0 && (stat.valid & needed) == needed && stat.name
            && QByteArray(stat.name) == local.rawName && stat.size == zip_uint64_t(local.size)
            && stat.comp_size == zip_uint64_t(local.compSize) && stat.crc == local.crc
            && stat.comp_method == zip_int32_t(local.method) && stat.encryption_method == ZIP_EM_NONE;
    }
    // zip_discard closes the archive without writing anything to it.
    zip_discard(archive);
    return ok;
}
