#include "update/Sha256.h"

#include "service/Interruption.h"

#include <QFile>

#include <condition_variable>
#include <deque>
#include <limits>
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

struct Sha256::Context
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    qint64 added = 0;

    // While worker runs it alone touches ctx; the caller only queues copies.
    std::thread worker;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<char>> queued;
    std::vector<std::vector<char>> spare;
    std::vector<char> filling;
    int buffers = 0;
    bool finishing = false;
    bool abandoned = false;
    bool workerFailed = false;

    ~Context()
    {
        if (worker.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                abandoned = true;
            }
            changed.notify_all();
            worker.join();
        }
        EVP_MD_CTX_free(ctx);
    }

    void hashQueued()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return abandoned || finishing || !queued.empty(); });
            if (abandoned || queued.empty())
                return;
            std::vector<char> block = std::move(queued.front());
            queued.pop_front();
            lock.unlock();
            const bool ok = workerFailed || EVP_DigestUpdate(ctx, block.data(), block.size()) == 1;
            block.clear();
            lock.lock();
            workerFailed = !ok;
            spare.push_back(std::move(block));
            changed.notify_all();
        }
    }

    std::vector<char> takeBuffer()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (spare.empty() && buffers < blocksInFlight) {
            ++buffers;
            std::vector<char> fresh;
            fresh.reserve(pipeBlockSize);
            return fresh;
        }
        changed.wait(lock, [this] { return !spare.empty(); });
        std::vector<char> reused = std::move(spare.back());
        spare.pop_back();
        return reused;
    }

    void queueFilling()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            queued.push_back(std::move(filling));
        }
        filling = std::vector<char>();
        changed.notify_all();
    }

    void pipe(const char *data, qint64 size)
    {
        while (size > 0) {
            if (filling.capacity() == 0)
                filling = takeBuffer();
            const qint64 room = qint64(pipeBlockSize - filling.size());
            const qint64 take = qMin(room, size);
            filling.insert(filling.end(), data, data + take);
            data += take;
            size -= take;
            if (filling.size() == pipeBlockSize)
                queueFilling();
        }
    }

    // Hands ctx back to the calling thread with every queued byte in it; false when hashing failed.
    bool drain()
    {
        if (!worker.joinable())
            return true;
        if (!filling.empty())
            queueFilling();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            finishing = true;
        }
        changed.notify_all();
        worker.join();
        finishing = false;
        queued.clear();
        spare.clear();
        filling = std::vector<char>();
        buffers = 0;
        const bool ok = !workerFailed;
        workerFailed = false;
        return ok;
    }
};

Sha256::Sha256()
    : m_context(new Context)
{
    m_failed = !m_context->ctx || EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::add(const char *data, qint64 size)
{
    if (m_failed || size <= 0)
        return;
    Context &context = *m_context;
    context.added += size;
    if (!context.worker.joinable() && context.added <= inlineLimit) {
        m_failed = EVP_DigestUpdate(context.ctx, data, size_t(size)) != 1;
        return;
    }
    if (!context.worker.joinable()) {
        try {
            context.worker = std::thread([&context] { context.hashQueued(); });
        } catch (const std::system_error &) {
            // No thread to be had: hash inline, as for small inputs.
            context.added = std::numeric_limits<qint64>::min() / 2;
            m_failed = EVP_DigestUpdate(context.ctx, data, size_t(size)) != 1;
            return;
        }
    }
    context.pipe(data, size);
}

QByteArray Sha256::result()
{
    QByteArray digest(digestSize, Qt::Uninitialized);
    unsigned int length = 0;
    const bool drained = m_context->drain();
    const bool done = !m_failed && drained
        && EVP_DigestFinal_ex(m_context->ctx, reinterpret_cast<unsigned char *>(digest.data()), &length) == 1
        && length == digestSize;
    m_context->added = 0;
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
    return QString::fromLatin1(digest.toHex());
}

bool sha256Matches(const QByteArray &digest, const QString &published)
{
    if (digest.size() != digestSize || published.size() != 2 * digestSize)
        return false;
    for (const QChar c : published) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return QByteArray::fromHex(published.toLatin1()) == digest;
}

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
