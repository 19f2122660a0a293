#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <mutex>

struct sqlite3;
struct sqlite3_stmt;

// One published path, relative to the launcher's data folder ("client/…").
struct PublishedEntry
{
    bool isDir = false;
    qint64 size = 0;
    QString crc32; // 8 upper-case hexadecimal digits; empty for folders
    QString object; // SHA-256 of the content in hex, the name in the object store; empty for folders
};

// Every path of one revision, sorted, so a folder always comes before what it holds.
using Snapshot = QMap<QString, PublishedEntry>;

struct FullVersion
{
    QString version;
    qint64 revision = -1; // the baseline: the revision the archive holds
    QString archivePath; // absolute
    qint64 archiveSize = 0;
};

struct RevisionInfo
{
    qint64 number = -1;
    QString publishedUtc;
    QString fullVersion; // empty unless this publish built a full archive
    int files = 0;
    qint64 bytes = 0;
};

// How many reports the repository keeps: the newest `newest`, none older than `days` (0: no limit).
struct ReportRetention
{
    int newest = 10000;
    int days = 90;
};

struct StoredReport
{
    qint64 id = 0;
    QString receivedUtc;
    QString peer;
    QByteArray body; // the JSON exactly as posted
};

// The server's records: an SQLite database for revisions, full versions and reports, beside a
// content-addressed object store (objects/ab/<sha256>) and the full archives (fullclient/V.zip).
// Every method is safe to call from the server's worker threads.
class Repository
{
public:
    ~Repository();

    // create: make the folder and the database when missing (publish); otherwise both must exist.
    static std::unique_ptr<Repository> open(const QString &folder, bool create, QString *error);

    QString folder() const { return m_folder; }
    QString objectPath(const QString &object) const;
    QString archivePath(const QString &version) const;

    qint64 newestRevision(); // -1 when nothing is published
    bool hasRevision(qint64 revision);
    Snapshot snapshot(qint64 revision);
    QList<RevisionInfo> revisions();

    bool currentFullVersion(FullVersion *out); // the most recently published full version
    bool findFullVersion(const QString &version, FullVersion *out);

    // The newest published file at path whose CRC-32 is crc32 (any when crc32 is empty).
    bool findFile(const QString &path, const QString &crc32, PublishedEntry *out);

    // Copies the file into the object store, hashing exactly the bytes written; fills size, crc32
    // and object.
    bool storeObject(const QString &sourcePath, PublishedEntry *entry, QString *error);

    // Records the snapshot as the next revision; with a full version also its archive, which must
    // already lie at archivePath(fullVersion). Returns the new revision or -1.
    qint64 addRevision(const Snapshot &snapshot, const QString &fullVersion, QString *error);

    // The archive's SHA-256 in hex, hashed once and then kept beside its size (a rebuilt archive of
    // another size is hashed again).
    bool archiveSha256(const FullVersion &full, QString *sha256, QString *error);

    // Signed answers for the revision newest, by name ("version", "from/N", "repair", "other"),
    // replacing every earlier set: signatures of an older newest revision would answer wrongly.
    bool storeSignedAnswers(qint64 newest, const QMap<QString, QByteArray> &bodies, QString *error);
    // The body stored for newest under name, else the one under fallback (empty: none).
    bool signedAnswer(qint64 newest, const QString &name, const QString &fallback, QByteArray *body);
    bool hasSignedAnswers();

    // Stores the report, then drops those the retention no longer covers.
    qint64 storeReport(const QString &peer, const QByteArray &body, const ReportRetention &retention, QString *error);
    QList<StoredReport> reports();

private:
    Repository() = default;
    bool exec(const char *sql, QString *error);

    std::mutex m_mutex;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_findFileByCrc = nullptr;
    sqlite3_stmt *m_findNewestFile = nullptr;
    sqlite3_stmt *m_findSignedAnswer = nullptr;
    QString m_folder;
};
