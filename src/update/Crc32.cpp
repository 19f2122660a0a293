#include "update/Crc32.h"

#include "service/Interruption.h"
#include "update/Sha256.h"

#include <QFile>

#include <libdeflate.h>

#include <memory>

namespace {

constexpr qint64 fileBlockSize = 1048576;

int hexDigitValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    return -1;
}

} // namespace

void Crc32::add(const char *data, qint64 size)
{
    m_value = libdeflate_crc32(m_value, data, size_t(size));
}

quint32 crc32Of(const char *data, qint64 size)
{
    Crc32 crc;
    crc.add(data, size);
    return crc.value();
}

QString crc32Text(quint32 crc)
{
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
}

bool crc32Matches(quint32 crc, const QString &published)
{
    // Compared as numbers, digit by digit: QString::toUInt would also take blanks, a sign or "0x",
    // and a text of other than 8 digits must not match (it would not as text either).
    if (published.size() != 8)
        return false;
    quint32 number = 0;
    for (const QChar c : published) {
        const int digit = hexDigitValue(c);
        if (digit < 0)
            return false;
        number = number << 4 | quint32(digit);
    }
    return number == crc;
}

std::optional<quint32> computeFileCrc32(const QString &filePath)
{
    return computeFileCrc32(filePath, nullptr);
}

std::optional<quint32> computeFileCrc32(const QString &filePath, Sha256 *sha)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;

    const std::unique_ptr<char[]> block(new char[fileBlockSize]);
    Crc32 crc;
    while (!file.atEnd()) {
        // A stopping worker must not sit through a multi-gigabyte file.
        if (interruptionRequested())
            return std::nullopt;
        const qint64 read = file.read(block.get(), fileBlockSize);
        if (read < 0)
            return std::nullopt;
        if (read == 0)
            break;
        crc.add(block.get(), read);
        if (sha)
            sha->add(block.get(), read);
    }
    return crc.value();
}

QString fileCrc32(const QString &filePath)
{
    const std::optional<quint32> crc = computeFileCrc32(filePath);
    return crc ? crc32Text(*crc) : QString();
}
