#include "update/DurableWrites.h"

#include <QFile>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <windows.h>
#endif

#if defined(Q_OS_WIN)
namespace {

QDateTime processStart()
{
    FILETIME creation, exit, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user))
        return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC); // then every file counts
    // FILETIME counts 100 ns steps from 1601; 11644473600 s lie between that and 1970.
    const qint64 ticks = (qint64(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    return QDateTime::fromMSecsSinceEpoch(ticks / 10000 - qint64(11644473600) * 1000, Qt::UTC);
}

bool flushFile(const QString &path)
{
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
        GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return flushed;
}

} // namespace
#endif

bool flushVolumeOf(const QString &path)
{
#if defined(Q_OS_LINUX)
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool flushed = ::syncfs(descriptor) == 0;
    ::close(descriptor);
    return flushed;
#elif defined(Q_OS_UNIX)
    Q_UNUSED(path)
    ::sync();
    return true;
#elif defined(Q_OS_WIN)
    // Flushing a whole volume needs administrator rights, which the launcher does not ask for. So each
    // file under path written since this process started is flushed, found by its last-write time: a
    // list of written names would go stale when the client folder is swapped by renames. The margin
    // covers file systems with coarse times (FAT keeps 2 s).
    if (!QFileInfo(path).isDir())
        return false;
    const QDateTime since = processStart().addSecs(-2);
    bool flushed = true;
    QDirIterator files(
        path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        if (files.fileInfo().lastModified().toUTC() >= since && !flushFile(files.filePath()))
            flushed = false;
    }
    return flushed;
#else
    Q_UNUSED(path)
    return false;
#endif
}
