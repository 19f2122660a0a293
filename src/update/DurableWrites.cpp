#include "update/DurableWrites.h"

#include <QFile>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <unistd.h>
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
#else
    // Windows has no volume-wide flush without administrator rights; FlushFileBuffers per activated
    // file is still to be done there.
    Q_UNUSED(path)
    return false;
#endif
}
