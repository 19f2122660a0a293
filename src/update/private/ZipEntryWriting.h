#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <zip.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct libdeflate_decompressor;

// What the extraction from a finished archive (ZipExtraction.cpp) and the one that follows an archive
// while it downloads (ZipStreaming.cpp) share: the name rules an entry must pass and the pool of
// threads that inflates, checks and writes entries under their final names.

// All buffers of the entries inflated whole (compressed and unpacked bytes of the entries in flight,
// plus the idle ones kept for reuse) stay within this many bytes. An entry whose compressed and
// unpacked sizes together need more streams on the reading thread instead, so memory stays bounded
// whatever the archive holds.
constexpr size_t entryBufferBudget = size_t { 32 } * 1024 * 1024;

// Opens the archive file read-only (by its wide path on Windows); null when it cannot be opened or is
// no zip archive.
zip_t *openArchiveFile(const QString &archivePath);

// An entry must land strictly inside the target: no absolute name, no drive or device prefix, and
// nothing that climbs out once cleaned. The trailing "/" keeps a sibling such as "target2" out.
bool staysInside(const QString &cleanTarget, const QString &relative, bool isFolder);

// Every segment a name creates must be one Windows can hold; "." and ".." are the containment
// check's business.
bool holdsOnlyWindowsNames(const QString &relative);

// Makes folder with its missing parents (result ignored, as a failure shows when the file is written)
// and returns the folders it made, outermost first, so that an entry undone can take them away again.
QStringList makeFolders(const QString &cleanTarget, const QString &folder);

// True when out, or a folder on its way, is a file an earlier entry writes. Such an entry waits for
// all earlier ones, so that it meets the very files a run one entry after the other meets. Compared
// without regard to case, as the volumes that ignore it would.
bool clashes(const QSet<QString> &filesSeen, const QString &foldedOut, int targetLength);

// Room for an entry inflated whole: its compressed bytes plus one (which shows data beyond the
// recorded size), then, for a deflated entry, its unpacked bytes.
size_t wholeEntryNeed(const zip_stat_t &stat);

// True when an unencrypted entry of these sizes and method can be inflated whole within the budget.
bool fitsWholeEntryBudget(const zip_stat_t &stat);

struct Buffer
{
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
};

enum class EntryState { Queued, Running, Done, Failed, Skipped };

// One entry on its way to disk, in archive order.
struct EntryJob
{
    QString outPath; // empty for a folder entry
    QStringList createdFolders; // made for this entry, outermost first
    zip_stat_t stat {}; // size, comp_size, crc and comp_method are what the inflaters use
    Buffer buffer; // the raw data first, room for the unpacked bytes after comp_size + 1
    EntryState state = EntryState::Queued;
};

// A few threads that inflate, check and write the entries the calling thread has read. The calling
// thread owns the archive and the order; the inflaters only ever see one job's buffer and its file.
class InflaterPool
{
public:
    // stopRequested is asked on the calling thread while it waits; by default, its interruption.
    explicit InflaterPool(std::function<bool()> stopRequested = {});
    ~InflaterPool();

    InflaterPool(const InflaterPool &) = delete;
    InflaterPool &operator=(const InflaterPool &) = delete;

    // Calling thread. Hands job a buffer of at least need bytes once the budget and the number of jobs in
    // flight allow it. False when a stop was requested while it waited.
    bool acquireBuffer(EntryJob &job, size_t need);
    // Calling thread, after acquireBuffer and the read of the raw data.
    void submit(EntryJob *job);
    // Calling thread: a job that got a buffer but is not submitted gives it back.
    void returnBuffer(EntryJob &job);
    // Calling thread. Waits until job is no longer queued or running; false when a stop was requested
    // meanwhile.
    bool waitFor(const EntryJob &job);
    // Calling thread. Jobs not started yet are dropped (marked Skipped); waits for the running ones.
    void cancelAndWait();
    // Calling thread. Waits for every job in flight.
    void waitAll();

    EntryState stateOf(const EntryJob &job);
    bool anyFailed();

private:
    bool waitAWhile(std::unique_lock<std::mutex> &lock);
    void release(EntryJob &job);
    void run();

    std::function<bool()> m_stopRequested;
    std::mutex m_mutex;
    std::condition_variable m_workAvailable;
    std::condition_variable m_jobFinished;
    std::deque<EntryJob *> m_queue;
    std::vector<Buffer> m_idle;
    size_t m_idleBytes = 0;
    size_t m_inUse = 0;
    size_t m_inFlight = 0;
    size_t m_maxInFlight = 2;
    bool m_anyFailed = false;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
