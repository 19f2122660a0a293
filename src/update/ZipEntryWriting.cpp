/*
 * Provides the pieces the zip extraction uses to write entries. They size whole-entry buffers
 * against a budget, check that names stay inside the target and are valid Windows names, record
 * the folders made for each entry and detect case-folded path clashes. InflaterPool runs a few
 * threads that take queued jobs, inflate each job's buffer, check its CRC and write it. One mutex
 * guards the queue, the job states and the buffer accounting (in use, idle, in flight). A caller
 * acquires a buffer, fills it, then submits the job, and uses cancelAndWait or waitAll before the
 * pool is destroyed.
 */
#include "update/private/ZipEntryWriting.h"

#include "service/Interruption.h"
#include "update/Crc32.h"
#include "update/QueueProtocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <libdeflate.h>

#include <algorithm>
#include <chrono>

namespace {

// Small entries share buffers of this size, so that thousands of them reuse a few allocations.
constexpr size_t smallBufferSize = size_t { 1 } * 1024 * 1024;
// The thread count is the core count clamped to 1..8; for example 12 cores give 8 threads and at
// most 16 jobs holding buffers.
constexpr int maxInflaters = 8;

struct DecompressorDeleter
{
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// Inflates the raw data to exactly its recorded size and checks its CRC before anything is written,
// so a damaged entry fails here as it does in libzip's own decompression. Runs on an inflater thread.
bool inflateAndWrite(
    libdeflate_decompressor *decompressor, const zip_stat_t &stat, char *buffer, const QString &outPath)
{
    const char *content = buffer;
    if (stat.comp_method == ZIP_CM_DEFLATE) {
        // The inflated bytes go after the comp_size + 1 bytes of packed data, matching
        // wholeEntryNeed. For example, comp_size 100 and size 400 give a 501-byte need, with the
        // output starting at offset 101.
        char *unpacked = buffer + stat.comp_size + 1;
        // With no room for the actual size, anything but exactly stat.size bytes fails.
        if (libdeflate_deflate_decompress(decompressor, buffer, stat.comp_size, unpacked, stat.size, nullptr)
            != LIBDEFLATE_SUCCESS)
            return false;
        content = unpacked;
    }
    // For a stored entry the CRC is taken over the raw bytes, which fitsWholeEntryBudget required
    // to be exactly stat.size long.
    if (crc32Of(content, qint64(stat.size)) != stat.crc)
        return false;

    QFile out(outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    bool ok = out.write(content, qint64(stat.size)) == qint64(stat.size) && out.flush();
    out.close();
    if (!ok || out.error() != QFileDevice::NoError) {
        // A partly written file is deleted, so a failed job leaves no output behind.
        out.remove();
        return false;
    }
    return true;
}

} // namespace

size_t wholeEntryNeed(const zip_stat_t &stat)
{
    // The extra byte lets readRawEntry detect raw data longer than recorded.
    const size_t packed = size_t(stat.comp_size) + 1;
    return stat.comp_method == ZIP_CM_DEFLATE ? packed + size_t(stat.size) : packed;
}

bool fitsWholeEntryBudget(const zip_stat_t &stat)
{
    // Rejecting either size at or above the budget first keeps the sum in wholeEntryNeed from
    // overflowing.
    if (stat.size >= entryBufferBudget || stat.comp_size >= entryBufferBudget)
        return false;
    if (stat.comp_method != ZIP_CM_DEFLATE && !(stat.comp_method == ZIP_CM_STORE && stat.comp_size == stat.size))
        return false;
    return wholeEntryNeed(stat) <= entryBufferBudget;
}

bool staysInside(const QString &cleanTarget, const QString &relative, bool isFolder)
{
    static const QRegularExpression drivePrefix(QStringLiteral("^[A-Za-z]:"));
    if (relative.startsWith(QLatin1Char('/')) || drivePrefix.match(relative).hasMatch())
        return false;
    const QString out = QDir::cleanPath(cleanTarget + QLatin1Char('/') + relative);
    // Example: target "C:/game" with "a/../../x" cleans to "C:/x" and fails. The trailing slash
    // also rejects "C:/gamex". Only a folder may clean to the target itself.
    return out.startsWith(cleanTarget + QLatin1Char('/')) || (isFolder && out == cleanTarget);
}

bool holdsOnlyWindowsNames(const QString &relative)
{
    const QStringList segments = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        // "." and ".." are left to staysInside, which resolves them.
        if (segment != QLatin1String(".") && segment != QLatin1String("..") && !isWindowsSafeName(segment))
            return false;
    }
    return true;
}

QStringList makeFolders(const QString &cleanTarget, const QString &folder)
{
    QStringList missing;
    QString path = folder;
    // This collects the missing ancestors inside the target, outermost first. For target T and
    // folder T/a/b with neither existing, the list is [T/a, T/a/b], which rollback removes in
    // reverse.
    while (path.size() > cleanTarget.size() && !QFileInfo::exists(path)) {
        missing.prepend(path);
        path = QFileInfo(path).path();
    }
    QDir().mkpath(folder);
    return missing;
}

bool clashes(const QSet<QString> &filesSeen, const QString &foldedOut, int targetLength)
{
    if (filesSeen.contains(foldedOut))
        return true;
    // The loop checks every parent path below the target. For example, if file "t/a" was seen,
    // "t/a/b" clashes at the slash after "t/a".
    for (int slash = foldedOut.indexOf(QLatin1Char('/'), targetLength + 1); slash >= 0;
         slash = foldedOut.indexOf(QLatin1Char('/'), slash + 1)) {
        if (filesSeen.contains(foldedOut.left(slash)))
            return true;
    }
    return false;
}

InflaterPool::InflaterPool(std::function<bool()> stopRequested)
    : m_stopRequested(stopRequested ? std::move(stopRequested) : std::function<bool()>(interruptionRequested))
{
    const unsigned cores = std::thread::hardware_concurrency();
    const int count = qBound(1, int(cores), maxInflaters);
    m_maxInFlight = size_t(count) * 2;
    for (int i = 0; i < count; ++i)
        m_threads.emplace_back([this] { run(); });
}

// Threads exit only once the queue is empty, so jobs still queued are processed before the joins
// return.
InflaterPool::~InflaterPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_workAvailable.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

bool InflaterPool::acquireBuffer(EntryJob &job, size_t need)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A lone entry may take the whole budget; otherwise the entries in flight share it.
    while (m_inFlight >= m_maxInFlight || (m_inUse > 0 && m_inUse + need > entryBufferBudget)) {
        if (!waitAWhile(lock))
            return false;
    }
    auto best = m_idle.end();
    for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
        // This picks the smallest idle buffer that is large enough.
        if (it->capacity >= need && (best == m_idle.end() || it->capacity < best->capacity))
            best = it;
    }
    if (best != m_idle.end()) {
        job.buffer = std::move(*best);
        m_idle.erase(best);
        m_idleBytes -= job.buffer.capacity;
    } else {
        // Small entries get a shared size for reuse, but never past the budget.
        const size_t capacity
            = need > smallBufferSize ? need : std::max(need, std::min(smallBufferSize, entryBufferBudget - m_inUse));
        // Idle buffers are freed from the back until in-use, idle and the new capacity together
        // fit the budget.
        while (!m_idle.empty() && m_inUse + m_idleBytes + capacity > entryBufferBudget) {
            m_idleBytes -= m_idle.back().capacity;
            m_idle.pop_back();
        }
        job.buffer.data.reset(new char[capacity]);
        job.buffer.capacity = capacity;
    }
    m_inUse += job.buffer.capacity;
    ++m_inFlight;
    return true;
}

void InflaterPool::submit(EntryJob *job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        job->state = EntryState::Queued;
        m_queue.push_back(job);
    }
    m_workAvailable.notify_one();
}

void InflaterPool::returnBuffer(EntryJob &job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    release(job);
}

bool InflaterPool::waitFor(const EntryJob &job)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns false on a stop request while the job may still be running.
    while (job.state == EntryState::Queued || job.state == EntryState::Running) {
        if (!waitAWhile(lock))
            return false;
    }
    return true;
}

void InflaterPool::cancelAndWait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Only queued jobs are skipped. Running ones finish and are awaited through m_inFlight
    // reaching zero.
    for (EntryJob *job : m_queue) {
        job->state = EntryState::Skipped;
        release(*job);
    }
    m_queue.clear();
    m_jobFinished.wait(lock, [this] { return m_inFlight == 0; });
}

void InflaterPool::waitAll()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_jobFinished.wait(lock, [this] { return m_inFlight == 0; });
}

EntryState InflaterPool::stateOf(const EntryJob &job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return job.state;
}

bool InflaterPool::anyFailed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_anyFailed;
}

// Waits for a job to finish, looking for a stop in between.
bool InflaterPool::waitAWhile(std::unique_lock<std::mutex> &lock)
{
    if (m_stopRequested())
        return false;
    // The timeout makes a stop request seen within about 10 ms even when no job finishes.
    m_jobFinished.wait_for(lock, std::chrono::milliseconds(10));
    return !m_stopRequested();
}

// The caller must hold m_mutex. The buffer moves to the idle list for reuse, and the job keeps
// none.
void InflaterPool::release(EntryJob &job)
{
    m_inUse -= job.buffer.capacity;
    m_idleBytes += job.buffer.capacity;
    m_idle.push_back(std::move(job.buffer));
    job.buffer = Buffer();
    --m_inFlight;
}

void InflaterPool::run()
{
    // If allocation failed, every job this thread takes ends Failed.
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor { libdeflate_alloc_decompressor() };
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_workAvailable.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        // Reached only when stopping with an empty queue.
        if (m_queue.empty())
            return;
        EntryJob *job = m_queue.front();
        m_queue.pop_front();
        job->state = EntryState::Running;
        // The mutex is released during inflation and writing so other inflaters and the caller can
        // proceed.
        lock.unlock();
        const bool ok
            = decompressor && inflateAndWrite(decompressor.get(), job->stat, job->buffer.data.get(), job->outPath);
        lock.lock();
        job->state = ok ? EntryState::Done : EntryState::Failed;
        if (!ok)
            m_anyFailed = true;
        release(*job);
        // This wakes every waiter: waitFor, waitAll, cancelAndWait and acquireBuffer all wait on
        // this condition.
        m_jobFinished.notify_all();
    }
}
