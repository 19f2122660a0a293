#include "update/Sha256.h"

#include "service/Interruption.h"

#include <QFile>

#include <openssl/evp.h>

namespace {

constexpr qint64 fileBlockSize = 1048576;
constexpr int digestSize = 32;

} // namespace

struct Sha256::Context
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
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
    m_failed = EVP_DigestUpdate(m_context->ctx, data, size_t(size)) != 1;
}

QByteArray Sha256::result()
{
    QByteArray digest(digestSize, Qt::Uninitialized);
    unsigned int length = 0;
    const bool done = !m_failed
        && EVP_DigestFinal_ex(m_context->ctx, reinterpret_cast<unsigned char *>(digest.data()), &length) == 1
        && length == digestSize;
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
