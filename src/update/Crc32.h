#pragma once

#include <QString>

#include <optional>

class Sha256;

// The CRC-32 of zlib and zip archives (reflected polynomial 0xEDB88320, pre- and post-inverted),
// the checksum the update server publishes for every file. Plain functions without shared state;
// any thread.

// Running checksum over bytes that arrive in pieces; value() is the CRC of everything added so far.
class Crc32
{
public:
    Crc32() = default;
    // Continues the checksum of bytes whose CRC is crc (a partial file being completed).
    explicit Crc32(quint32 crc)
        : m_value(crc)
    { }

    void add(const char *data, qint64 size);
    quint32 value() const { return m_value; }

private:
    quint32 m_value = 0; // libdeflate applies the initial and final inversion itself
};

quint32 crc32Of(const char *data, qint64 size);

// Exactly 8 upper-case hex digits, zero-padded: the form the server publishes and the reports carry.
QString crc32Text(quint32 crc);

// True when published is a CRC text of 8 hex digits, in either case, naming the same number.
bool crc32Matches(quint32 crc, const QString &published);

// The file's CRC-32, read in 1 MiB blocks; none when it cannot be read, or when the calling
// thread's interruption is requested (checked before every block).
std::optional<quint32> computeFileCrc32(const QString &filePath);

// The same, feeding every block also into sha (when given), so that one read gives both checksums.
std::optional<quint32> computeFileCrc32(const QString &filePath, Sha256 *sha);

// The same as text; empty when there is none.
QString fileCrc32(const QString &filePath);
