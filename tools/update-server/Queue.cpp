#include "Queue.h"

#include <QSet>

namespace {

QJsonObject downloadEntry(const QString &path, const PublishedEntry &entry)
{
    QJsonObject object;
    object.insert(QStringLiteral("path"), path);
    object.insert(QStringLiteral("crc32"), entry.crc32);
    object.insert(QStringLiteral("size"), QJsonValue(entry.size));
    return object;
}

bool hasAncestorIn(const QString &path, const QSet<QString> &folders)
{
    for (int slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = path.lastIndexOf(QLatin1Char('/'), slash - 1)) {
        if (folders.contains(path.left(slash)))
            return true;
    }
    return false;
}

} // namespace

void diffSnapshots(const Snapshot &from, const Snapshot &to, QJsonArray *atualizar, QJsonArray *apagar)
{
    for (auto it = to.cbegin(); it != to.cend(); ++it) {
        if (it->isDir)
            continue;
        const auto old = from.constFind(it.key());
        if (old == from.cend() || old->isDir || old->size != it->size || old->crc32 != it->crc32)
            atualizar->append(downloadEntry(it.key(), *it));
    }

    // Folders that go, and files that become folders: both must be gone before the downloads.
    QSet<QString> goneFolders;
    for (auto it = from.cbegin(); it != from.cend(); ++it) {
        const auto now = to.constFind(it.key());
        const bool folderGoes = it->isDir && (now == to.cend() || !now->isDir);
        const bool fileBecomesFolder = !it->isDir && now != to.cend() && now->isDir;
        if (folderGoes || fileBecomesFolder)
            goneFolders.insert(it.key());
    }
    for (auto it = from.cbegin(); it != from.cend(); ++it) {
        if (!goneFolders.contains(it.key()) || hasAncestorIn(it.key(), goneFolders))
            continue;
        QJsonObject folder;
        folder.insert(QStringLiteral("path"), it.key());
        folder.insert(QStringLiteral("type"), QStringLiteral("dir"));
        apagar->append(folder);
    }
    for (auto it = from.cbegin(); it != from.cend(); ++it) {
        if (it->isDir || to.contains(it.key()) || hasAncestorIn(it.key(), goneFolders))
            continue;
        apagar->append(it.key());
    }
}

QJsonArray manifestOf(const Snapshot &snapshot)
{
    QJsonArray files;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (!it->isDir)
            files.append(downloadEntry(it.key(), *it));
    }
    return files;
}
