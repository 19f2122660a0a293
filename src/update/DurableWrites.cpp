#include "update/DurableWrites.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

bool flushVolumeOf(const QString &path)
{
#if defined(Q_OS_LINUX)
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool flushed = ::syncfs(descriptor) == 0;
    ::close(descriptor);
    return flushed;
#else
    Q_UNUSED(path)
    ::sync();
    return true;
#endif
}
