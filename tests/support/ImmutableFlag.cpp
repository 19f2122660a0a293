/*
 * Toggles the immutable inode flag with a read-modify-write through FS_IOC_GETFLAGS and
 * FS_IOC_SETFLAGS, so other flags are kept. ImmutableFile clears the flag on destruction only if
 * setting it succeeded.
 */
#include "ImmutableFlag.h"

#include <QFile>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

bool setImmutable(const QString &path, bool on)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

ImmutableFile::ImmutableFile(const QString &path)
    : m_path(path)
    , m_set(setImmutable(path, true))
{ }

ImmutableFile::~ImmutableFile()
{
    if (m_set)
        setImmutable(m_path, false);
}
