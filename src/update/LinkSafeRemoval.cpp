#include "update/LinkSafeRemoval.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

bool removeNotFollowingLinks(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows links, so a dangling link needs isSymLink() to be seen.
    if (!info.exists() && !info.isSymLink())
        return true;
    // Windows removes a link to a folder, and a junction, as a folder: rmdir takes the link only.
    if (info.isSymLink() || info.isJunction())
        return QFile::remove(path) || QDir().rmdir(path);
    if (info.isDir())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}
