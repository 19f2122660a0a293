/*
 * Builds the JSON answers a launcher receives for its update queue. diffSnapshots turns two
 * snapshots into the "atualizar" list of files to download and the "apagar" list of files and
 * folders to delete, and manifestOf lists every file for a repair. QueueAnswers fixes the newest
 * revision when it is constructed and loads that revision's snapshot and the current full version
 * once, on first need. It wraps every list in the same answer object. With forSigning, each entry
 * carries its sha256 and the answer records in "from" which request it answers.
 */
#include "Queue.h"

#include <QSet>

namespace {

QJsonObject downloadEntry(
    const QString &path, const PublishedEntry &entry, const DownloadUrlOf &downloadUrl, bool withSha256)
{
    QJsonObject object;
    object.insert(QStringLiteral("path"), path);
    object.insert(QStringLiteral("crc32"), entry.crc32);
    object.insert(QStringLiteral("size"), QJsonValue(entry.size));
    // A download address is added only when downloadUrl is set, and sha256 only when withSha256 is
    // true, which QueueAnswers passes as forSigning.
    if (downloadUrl)
        object.insert(QStringLiteral("downloadUrl"), downloadUrl(entry));
    // The object store names every content by its SHA-256.
    if (withSha256)
        object.insert(QStringLiteral("sha256"), entry.object);
    return object;
}

bool hasAncestorIn(const QString &path, const QSet<QString> &folders)
{
    // Only strict ancestors are tested, nearest first: for "client/a/b.txt" the loop checks
    // "client/a" and then "client". The condition slash > 0 keeps both the path itself and an
    // empty prefix out.
    for (int slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = path.lastIndexOf(QLatin1Char('/'), slash - 1)) {
        if (folders.contains(path.left(slash)))
            return true;
    }
    return false;
}

} // namespace

void diffSnapshots(const Snapshot &from, const Snapshot &to, QJsonArray *atualizar, QJsonArray *apagar,
    const DownloadUrlOf &downloadUrl, bool withSha256)
{
    for (auto it = to.cbegin(); it != to.cend(); ++it) {
        if (it->isDir)
            continue;
        const auto old = from.constFind(it.key());
        // Change is judged by size and crc32 only. A file whose object differs but whose size and
        // crc32 match is not downloaded again.
        if (old == from.cend() || old->isDir || old->size != it->size || old->crc32 != it->crc32)
            atualizar->append(downloadEntry(it.key(), *it, downloadUrl, withSha256));
    }

    // Folders that go, and files that become folders: both must be gone before the downloads.
    QSet<QString> goneFolders;
    for (auto it = from.cbegin(); it != from.cend(); ++it) {
        const auto now = to.constFind(it.key());
        const bool folderGoes = it->isDir && (now == to.cend() || !now->isDir);
        const bool fileBecomesFolder = !it->isDir && now != to.cend() && now->isDir;
        // A file that becomes a folder is listed below as a folder entry, so it is deleted before
        // the new folder's files are downloaded.
        if (folderGoes || fileBecomesFolder)
            goneFolders.insert(it.key());
    }
    for (auto it = from.cbegin(); it != from.cend(); ++it) {
        // Only the topmost gone folder is listed: if client/a and client/a/b both go, apagar holds
        // only client/a.
        if (!goneFolders.contains(it.key()) || hasAncestorIn(it.key(), goneFolders))
            continue;
        QJsonObject folder;
        folder.insert(QStringLiteral("path"), it.key());
        folder.insert(QStringLiteral("type"), QStringLiteral("dir"));
        apagar->append(folder);
    }
    for (auto it = from.cbegin(); it != from.cend(); ++it) {
        // Files still present, even as folders, are skipped, and so are files under a gone folder,
        // which vanish with that folder.
        if (it->isDir || to.contains(it.key()) || hasAncestorIn(it.key(), goneFolders))
            continue;
        apagar->append(it.key());
    }
}

QJsonArray manifestOf(const Snapshot &snapshot, const DownloadUrlOf &downloadUrl, bool withSha256)
{
    QJsonArray files;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (!it->isDir)
            files.append(downloadEntry(it.key(), *it, downloadUrl, withSha256));
    }
    return files;
}

QueueAnswers::QueueAnswers(Repository &repo, DownloadUrlOf downloadUrl, bool forSigning)
    : m_repo(repo)
    , m_downloadUrl(std::move(downloadUrl))
    , m_forSigning(forSigning)
    , m_newest(repo.newestRevision())
{ }

const Snapshot &QueueAnswers::newestSnapshot()
{
    if (!m_newestLoaded) {
        m_newestSnapshot = m_repo.snapshot(m_newest);
        m_newestLoaded = true;
    }
    return m_newestSnapshot;
}

bool QueueAnswers::currentFull(FullVersion *out)
{
    // m_fullLoaded stays 0 until first asked, then becomes 2 if a current full version exists and
    // 1 if not, so the repository is queried only once.
    if (m_fullLoaded == 0)
        m_fullLoaded = m_repo.currentFullVersion(&m_full) ? 2 : 1;
    *out = m_full;
    return m_fullLoaded == 2;
}

QJsonObject QueueAnswers::answer(
    const QJsonArray &atualizar, const QJsonArray &apagar, bool requiresRepair, const QJsonValue &from) const
{
    QJsonObject answer;
    answer.insert(QStringLiteral("success"), true);
    // Every answer names m_newest, which is fixed at construction, so all answers from one
    // QueueAnswers agree on the revision.
    answer.insert(QStringLiteral("revision"), QJsonValue(m_newest));
    answer.insert(QStringLiteral("requiresRepair"), requiresRepair);
    answer.insert(QStringLiteral("atualizar"), atualizar);
    answer.insert(QStringLiteral("apagar"), apagar);
    if (m_forSigning)
        answer.insert(QStringLiteral("from"), from);
    return answer;
}

QJsonObject QueueAnswers::from(qint64 revision)
{
    QJsonArray atualizar;
    QJsonArray apagar;
    if (revision == -1) {
        // A client without a revision was installed from the current full archive; its queue
        // starts at that archive's baseline, which the launcher checks against its version.
        FullVersion full;
        // Without a current full version there is no baseline to start from, so the client is told
        // to repair.
        if (!currentFull(&full))
            return unpublished();
        diffSnapshots(
            m_repo.snapshot(full.revision), newestSnapshot(), &atualizar, &apagar, m_downloadUrl, m_forSigning);
        QJsonObject fromBaseline = answer(atualizar, apagar, false, QJsonValue(revision));
        fromBaseline.insert(QStringLiteral("baselineVersion"), full.version);
        return fromBaseline;
    }
    // A client already at the newest revision gets empty lists.
    if (revision == m_newest)
        return answer(atualizar, apagar, false, QJsonValue(revision));
    // Any other negative revision, a future one, or one the repository lacks gets the unpublished
    // answer.
    if (revision < 0 || revision > m_newest || !m_repo.hasRevision(revision))
        return unpublished();
    diffSnapshots(m_repo.snapshot(revision), newestSnapshot(), &atualizar, &apagar, m_downloadUrl, m_forSigning);
    return answer(atualizar, apagar, false, QJsonValue(revision));
}

QJsonObject QueueAnswers::repair()
{
    // A repair lists every file of the newest revision and deletes nothing. Its "from" value is
    // the string "repair".
    return answer(
        manifestOf(newestSnapshot(), m_downloadUrl, m_forSigning), QJsonArray(), false, QStringLiteral("repair"));
}

QJsonObject QueueAnswers::unpublished() const
{
    // The answer has empty lists and requiresRepair set, and "from" holds "*".
    return answer(QJsonArray(), QJsonArray(), true, QStringLiteral("*"));
}
