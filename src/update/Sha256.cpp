/*
 * Computes SHA-256 through OpenSSL's EVP interface, inline or, for a longer stream, on a helper
 * thread fed with 1 MiB copies. Sha256::add counts bytes and hashes inline until the total passes
 * inlineLimit. From then on a HashingThread owns the context, and add only copies data into its
 * buffers. result joins any thread, finalizes, and reinitializes the context so the object can
 * hash again, with an empty array meaning failure. Helpers hash an array or a file and compare a
 * digest with published hex.
 */
#include "update/Sha256.h"

#include "service/Interruption.h"

#include <QFile>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/evp.h>

namespace {

constexpr qint64 fileBlockSize = 1048576;
constexpr int digestSize = 32;

// SHA-256 runs at a third of the CRC-32's speed even with the SHA extensions, so a large file
// hashed inline makes its download or check about half again as long. Past inlineLimit bytes a
// hash moves to a thread of its own and overlaps the receive, the write and the CRC-32; below it a
// thread would cost more than the hash. Copies wait while blocksInFlight blocks are queued.
constexpr qint64 inlineLimit = 1048576;
constexpr size_t pipeBlockSize = 1048576;
constexpr int blocksInFlight = 4;

} // namespace

namespace {

// The thread that takes over a long stream's hash, with the copies queued for it. While it runs it
// alone touches ctx.
class HashingThread
{
public:
    // The worker starts here and sleeps until a block is queued or finish or the destructor
    // signals it.
    explicit HashingThread(EVP_MD_CTX *ctx)
        : m_ctx(ctx)
        , m_worker([this] { hashQueued(); })
    { }

    // Reached without finish, it sets m_abandoned so the worker returns at once and queued blocks
    // go unhashed; after finish the thread is no longer joinable and nothing happens.
    ~HashingThread()
    {
        if (!m_worker.joinable())
            return;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_abandoned = true;
        }
        m_changed.notify_all();
        m_worker.join();
    }

    HashingThread(const HashingThread &) = delete;
    HashingThread &operator=(const HashingThread &) = delete;

    // Adding 2.5 MiB to an empty filler queues two full blocks and leaves 0.5 MiB in m_filling
    // until more data or finish. A moved-out filler has zero capacity, which fetches a buffer.
    void add(const char *data, qint64 size)
    {
        while (size > 0) {
            if (m_filling.capacity() == 0)
                m_filling = takeBuffer();
            const qint64 take = qMin(qint64(pipeBlockSize - m_filling.size()), size);
            m_filling.insert(m_filling.end(), data, data + take);
            data += take;
            size -= take;
            if (m_filling.size() == pipeBlockSize)
                queueFilling();
        }
    }

    // Hands ctx back with every byte added hashed into it; false when hashing failed.
    bool finish()
    {
        if (!m_filling.empty())
            queueFilling();
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_finishing = true;
        }
        m_changed.notify_all();
        m_worker.join();
        return !m_failed;
    }

private:
    void hashQueued()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_abandoned || m_finishing || !m_queued.empty(); });
            // When finishing, the worker drains the queue before returning; only an abandon stops
            // it with blocks left.
            if (m_abandoned || m_queued.empty())
                return;
            std::vector<char> block = std::move(m_queued.front());
            m_queued.pop_front();
            lock.unlock();
            // Hashing outside the lock lets add keep copying meanwhile. After a failure, blocks
            // skip the EVP call but still return to m_spare, so a waiting add is not left blocked.
            const bool ok = m_failed || EVP_DigestUpdate(m_ctx, block.data(), block.size()) == 1;
            block.clear();
            lock.lock();
            m_failed = !ok;
            m_spare.push_back(std::move(block));
            m_changed.notify_all();
        }
    }

    // At most blocksInFlight buffers are ever allocated; beyond that the caller waits until the
    // worker returns one, which bounds memory at about 4 MiB. Cleared blocks keep their capacity,
    // so reuse needs no allocation.
    std::vector<char> takeBuffer()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_spare.empty() && m_buffers < blocksInFlight) {
            ++m_buffers;
            std::vector<char> fresh;
            fresh.reserve(pipeBlockSize);
            return fresh;
        }
        m_changed.wait(lock, [this] { return !m_spare.empty(); });
        std::vector<char> reused = std::move(m_spare.back());
        m_spare.pop_back();
        return reused;
    }

    void queueFilling()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_queued.push_back(std::move(m_filling));
        }
        // A fresh vector has zero capacity, which makes the next add take a buffer.
        m_filling = std::vector<char>();
        m_changed.notify_all();
    }

    EVP_MD_CTX *const m_ctx;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<char>> m_queued;
    std::vector<std::vector<char>> m_spare;
    std::vector<char> m_filling;
    int m_buffers = 0;
    bool m_finishing = false;
    bool m_abandoned = false;
    bool m_failed = false;
    std::thread m_worker; // last: starts once everything above exists
};

} // namespace

struct Sha256::Context
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    qint64 added = 0;
    bool inlineOnly = false; // no thread could be had
    std::unique_ptr<HashingThread> thread;

    // The thread goes first because its worker may still be using ctx.
    ~Context()
    {
        thread.reset();
        EVP_MD_CTX_free(ctx);
    }

    bool finishThread()
    {
        if (!thread)
            return true;
        const bool ok = thread->finish();
        thread.reset();
        return ok;
    }
};

Sha256::Sha256()
    : m_context(new Context)
{
    // A null ctx from a failed allocation marks the hash failed, and every add then returns at
    // once.
    m_failed = !m_context->ctx || EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::add(const char *data, qint64 size)
{
    if (m_failed || size <= 0)
        return;
    Context &context = *m_context;
    context.added += size;
    // With adds of 600 KiB then 600 KiB, the first totals 600 KiB and is hashed inline; the second
    // totals 1200 KiB and starts the thread. Earlier bytes are already in ctx, so the order holds.
    if (!context.thread && (context.inlineOnly || context.added <= inlineLimit)) {
        m_failed = EVP_DigestUpdate(context.ctx, data, size_t(size)) != 1;
        return;
    }
    if (!context.thread) {
        try {
            context.thread = std::make_unique<HashingThread>(context.ctx);
        } catch (const std::system_error &) {
            context.inlineOnly = true;
            m_failed = EVP_DigestUpdate(context.ctx, data, size_t(size)) != 1;
            return;
        }
    }
    context.thread->add(data, size);
}

QByteArray Sha256::result()
{
    QByteArray digest(digestSize, Qt::Uninitialized);
    unsigned int length = 0;
    // The thread must finish before finalizing because ctx is the worker's while it runs.
    const bool hashed = m_context->finishThread();
    const bool done = !m_failed && hashed
        && EVP_DigestFinal_ex(m_context->ctx, reinterpret_cast<unsigned char *>(digest.data()), &length) == 1
        && length == digestSize;
    m_context->added = 0;
    m_context->inlineOnly = false;
    // The context is reset even after a failure, so calling result also discards everything added.
    m_failed = !m_context->ctx || EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr) != 1;
    return done ? digest : QByteArray();
}

QByteArray sha256Of(const QByteArray &data)
{
    Sha256 hash;
    hash.add(data.constData(), data.size());
    return hash.result();
}

QString sha256Text(const QByteArray &digest)
{
    // Lower-case hex: 64 characters for a full digest, empty for an empty one.
    return QString::fromLatin1(digest.toHex());
}

bool sha256Matches(const QByteArray &digest, const QString &published)
{
    // A failed, empty digest never matches; the published text must be exactly 64 hex characters
    // in either case.
    if (digest.size() != digestSize || published.size() != 2 * digestSize)
        return false;
    for (const QChar c : published) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return QByteArray::fromHex(published.toLatin1()) == digest;
}

// Reads 1 MiB blocks, so a file longer than that moves to the thread from its second block. An
// interruption or read error gives an empty array, as a hash failure does.
QByteArray fileSha256(const QString &filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    const std::unique_ptr<char[]> block(new char[fileBlockSize]);
    Sha256 hash;
    for (;;) {
        if (interruptionRequested())
            return QByteArray();
        const qint64 read = file.read(block.get(), fileBlockSize);
        if (read < 0)
            return QByteArray();
        if (read == 0)
            break;
        hash.add(block.get(), read);
    }
    return hash.result();
}
