#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// SHA-256 through OpenSSL, which picks the CPU's SHA extensions where it has them: hashing beside
// the CRC-32 while a file is written must not slow the download. Any thread; one object per stream.
// Past its first MiB a stream is hashed on a thread of its own, in copies of at most 4 MiB, so the
// caller's pass over the bytes does not wait for it.

// Running hash over bytes that arrive in pieces.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(const char *data, qint64 size);
    // The 32 bytes of everything added so far; the object then starts over. Empty when OpenSSL
    // failed, which no comparison can take for a match.
    QByteArray result();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
    bool m_failed = false;
};

QByteArray sha256Of(const QByteArray &data);

// 64 lower-case hex digits, the form the update server signs; empty for an empty digest.
QString sha256Text(const QByteArray &digest);

// True when published holds 64 hex digits, in either case, naming this digest.
bool sha256Matches(const QByteArray &digest, const QString &published);

// The file's SHA-256 in 1 MiB blocks; empty when it cannot be read or the calling thread's
// interruption is requested.
QByteArray fileSha256(const QString &filePath);
