#pragma once

#include "Repository.h"

#include <QJsonArray>
#include <QJsonObject>

#include <functional>

// Where a queue entry's content can be fetched. Empty (serve): the entry carries no "downloadUrl"
// and the launcher asks for /files/PATH?v=CRC; an export names the immutable object.
using DownloadUrlOf = std::function<QString(const PublishedEntry &)>;

// What brings a client holding `from` to `to`: the files to download ("atualizar", objects with
// path, crc32 and size) and what to delete ("apagar": file paths as strings, folders as objects
// with "type" "dir"). Folder removals name only the topmost folder that goes; a file that turns
// into a folder is removed by a folder entry, because the launcher deletes folders before it
// downloads and files after.
// withSha256: each entry also carries "sha256", as signed answers do.
void diffSnapshots(const Snapshot &from, const Snapshot &to, QJsonArray *atualizar, QJsonArray *apagar,
    const DownloadUrlOf &downloadUrl = {}, bool withSha256 = false);

// Every file of the snapshot, for the repair manifest.
QJsonArray manifestOf(const Snapshot &snapshot, const DownloadUrlOf &downloadUrl = {}, bool withSha256 = false);

// The schema-5 answers of updater.php for the repository as it is when constructed (the newest
// revision and the current full version are read once). Serve builds one per request; an export
// builds one and renders every answer from it, so both give the same bytes (apart from
// "downloadUrl"). Not thread-safe: one instance per thread.
// forSigning adds what a signed answer covers beyond the unsigned schema: "sha256" in every entry
// and "from", the request answered (the revision, "repair", or "*" for any revision never
// published). Without it the answers stay byte for byte those of an unsigned repository.
class QueueAnswers
{
public:
    explicit QueueAnswers(Repository &repo, DownloadUrlOf downloadUrl = {}, bool forSigning = false);

    qint64 newest() const { return m_newest; } // -1: nothing published, and no answer to give

    // from = -1: a client without a revision, answered from the current full version's baseline.
    QJsonObject from(qint64 revision);
    QJsonObject repair();
    // The answer to any revision this server never published: only a full check helps.
    QJsonObject unpublished() const;
    // The full version whose baseline answers from = -1, as the answers see it.
    bool currentFull(FullVersion *out);

private:
    QJsonObject answer(
        const QJsonArray &atualizar, const QJsonArray &apagar, bool requiresRepair, const QJsonValue &from) const;
    const Snapshot &newestSnapshot();

    Repository &m_repo;
    DownloadUrlOf m_downloadUrl;
    bool m_forSigning = false;
    qint64 m_newest = -1;
    bool m_newestLoaded = false;
    Snapshot m_newestSnapshot;
    int m_fullLoaded = 0; // 0: not asked yet, 1: none published, 2: m_full
    FullVersion m_full;
};
