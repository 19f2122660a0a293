/*
 * Measures the free space on the volume a path would land on, and turns a shortfall into text and
 * back. freeBytesAt climbs to the nearest existing folder and asks the OS for the bytes the caller
 * may write there. checkDiskSpace compares those bytes with the amount needed. The detail text of
 * a DiskShortfall is parsed back by shortfallFromDetail, while playerMessage formats both sizes
 * for display.
 */
#include "update/DiskSpace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#if defined(Q_OS_WIN)
#include <windows.h>
#else
#include <sys/statvfs.h>
#endif

namespace {

constexpr qint64 bytesPerMegabyte = 1048576;
constexpr qint64 bytesPerGigabyte = 1073741824;

// The path itself, or the nearest folder above it that exists: the volume a new file would land on.
QString existingAncestor(const QString &path)
{
    QString current = QFileInfo(path).absoluteFilePath();
    while (!QFileInfo::exists(current)) {
        const QString parent = QFileInfo(current).absolutePath();
        // A root's absolutePath is itself, so a missing root ends the climb instead of looping
        // forever.
        if (parent == current)
            break;
        current = parent;
    }
    return current;
}

} // namespace

qint64 freeBytesAt(const QString &path)
{
    const QString existing = existingAncestor(path);
#if defined(Q_OS_WIN)
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(existing).utf16()), &available,
            nullptr, nullptr))
        return -1;
    return qint64(available.QuadPart);
#else
    struct statvfs volume;
    if (::statvfs(QFile::encodeName(existing).constData(), &volume) != 0)
        return -1;
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize; for example, 1000
    // blocks of 4096 bytes give 4096000.
    return qint64(volume.f_bavail) * qint64(volume.f_frsize);
#endif
}

QString DiskShortfall::detail() const
{
    return QStringLiteral("necessario=%1 livre=%2").arg(QString::number(needed), QString::number(available));
}

QString DiskShortfall::playerMessage() const
{
    const auto sizeText = [](qint64 bytes) {
        // For example, 1610612736 bytes shows as "1.500 GB", and 524288 bytes shows as "0.500 MB".
        if (bytes >= bytesPerGigabyte)
            return QString::number(double(bytes) / bytesPerGigabyte, 'f', 3) + QStringLiteral(" GB");
        return QString::number(double(bytes) / bytesPerMegabyte, 'f', 3) + QStringLiteral(" MB");
    };
    return QStringLiteral("Espaço insuficiente em disco: são necessários %1 livres, mas há apenas %2. "
                          "Libere espaço e tente novamente.")
        .arg(sizeText(needed), sizeText(qMax<qint64>(available, 0)));
}

std::optional<DiskShortfall> checkDiskSpace(const QString &path, qint64 needed)
{
    const qint64 available = freeBytesAt(path);
    // Free space that cannot be told (-1) never blocks the run; needed equal to available still
    // fits.
    if (available < 0 || needed <= available)
        return std::nullopt;
    return DiskShortfall { needed, available };
}

std::optional<DiskShortfall> shortfallFromDetail(const QString &detail)
{
    static const QRegularExpression pattern(QStringLiteral("^necessario=(\\d+) livre=(\\d+)$"));
    const QRegularExpressionMatch match = pattern.match(detail);
    if (!match.hasMatch())
        return std::nullopt;
    // toLongLong yields 0 for a digit run too long for qint64.
    return DiskShortfall { match.captured(1).toLongLong(), match.captured(2).toLongLong() };
}
