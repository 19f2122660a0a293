/*
 * Keeps the server's records in one SQLite database, opened by open(), which reapplies the schema
 * on every start, beside a file tree of content-addressed objects and full archives. Each query
 * after open() runs under m_mutex through Statement. Statement either finalizes a one-off
 * statement or resets and unbinds one of three cached handles, which the destructor finalizes.
 * storeObject writes content to a part file, names it by the hash of exactly those bytes and
 * renames it into objects/ before addRevision records the paths that refer to it in one immediate
 * transaction. Signed answers are replaced as a whole set, and reports are pruned right after each
 * insert.
 */
#include "Repository.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <libdeflate.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {

// Run on every open: each CREATE uses IF NOT EXISTS, so an existing repository keeps its data. WAL
// lets readers go on while a publish writes. entries is keyed by (revision, path), so a path
// appears once per revision, and entries_by_path serves findFile's path-and-CRC lookup.
// archive_digests caches one hash per version together with the size it was taken at.
const char *const schemaSql = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS revisions (
    number INTEGER PRIMARY KEY,
    published_utc TEXT NOT NULL,
    full_version TEXT
);
CREATE TABLE IF NOT EXISTS entries (
    revision INTEGER NOT NULL REFERENCES revisions(number),
    path TEXT NOT NULL,
    is_dir INTEGER NOT NULL,
    size INTEGER NOT NULL,
    crc32 TEXT NOT NULL,
    object TEXT NOT NULL,
    PRIMARY KEY (revision, path)
);
CREATE INDEX IF NOT EXISTS entries_by_path ON entries (path, crc32);
CREATE TABLE IF NOT EXISTS full_versions (
    version TEXT PRIMARY KEY,
    revision INTEGER NOT NULL REFERENCES revisions(number)
);
CREATE TABLE IF NOT EXISTS reports (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    received_utc TEXT NOT NULL,
    peer TEXT NOT NULL,
    body BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS reports_by_time ON reports (received_utc);
CREATE TABLE IF NOT EXISTS archive_digests (
    version TEXT PRIMARY KEY,
    size INTEGER NOT NULL,
    sha256 TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS signed_answers (
    newest INTEGER NOT NULL,
    name TEXT NOT NULL,
    body BLOB NOT NULL,
    PRIMARY KEY (newest, name)
);
)sql";

// A prepared statement that finalizes itself; bind and step through the raw handle.
class Statement
{
public:
    // A failed prepare leaves m_stmt null; ok() reveals it and step() turns it into SQLITE_ERROR,
    // so callers see an ordinary failure.
    Statement(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    // One the repository keeps for its life (*cache, prepared on first use): the file lookup runs for
    // every request, and compiling its SQL each time cost more than running it.
    Statement(sqlite3 *db, sqlite3_stmt **cache, const char *sql)
        : m_kept(true)
    {
        // Prepared only on first use. If preparing fails the cache stays null, and the next call
        // tries again.
        if (!*cache)
            sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, cache, nullptr);
        m_stmt = *cache;
    }
    // A kept statement is only reset and unbound here so its next user starts clean; the
    // repository's destructor finalizes it. A one-off statement is finalized here.
    ~Statement()
    {
        if (!m_kept) {
            sqlite3_finalize(m_stmt);
        } else if (m_stmt) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return m_stmt != nullptr; }
    void bind(int index, qint64 value) { sqlite3_bind_int64(m_stmt, index, value); }
    void bind(int index, const QString &value)
    {
        const QByteArray utf8 = value.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is destroyed
        // when this method returns.
        sqlite3_bind_text(m_stmt, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
    }
    void bindNull(int index) { sqlite3_bind_null(m_stmt, index); }
    // Reset keeps the bindings; the row loops in addRevision and storeSignedAnswers rebind every
    // parameter anyway, so nothing carries over from the previous row.
    void reset() { sqlite3_reset(m_stmt); }
    void bindBlob(int index, const QByteArray &value)
    {
        sqlite3_bind_blob(m_stmt, index, value.constData(), value.size(), SQLITE_TRANSIENT);
    }
    int step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    qint64 integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    QString text(int column) const
    {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
        // A NULL column gives a null QString. The byte count is read after the text pointer, so it
        // measures the UTF-8 form just produced.
        return data ? QString::fromUtf8(data, sqlite3_column_bytes(m_stmt, column)) : QString();
    }
    QByteArray blob(int column) const
    {
        const auto *data = static_cast<const char *>(sqlite3_column_blob(m_stmt, column));
        return data ? QByteArray(data, sqlite3_column_bytes(m_stmt, column)) : QByteArray();
    }

private:
    sqlite3_stmt *m_stmt = nullptr;
    bool m_kept = false;
};

QString nowUtc()
{
    // ISO 8601 at second precision with a trailing Z. storeReport's retention relies on this fixed
    // shape to compare times as text.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

// Both full-version lookups select (version, revision); the archive lies where publish put it.
bool readFullVersion(const Repository &repository, Statement &query, FullVersion *out)
{
    // Only the first row is read. archiveSize comes from the file system, so a missing archive
    // reads as size 0 rather than as an error.
    if (query.step() != SQLITE_ROW)
        return false;
    out->version = query.text(0);
    out->revision = query.integer(1);
    out->archivePath = repository.archivePath(out->version);
    out->archiveSize = QFileInfo(out->archivePath).size();
    return true;
}

} // namespace

// Finalizing a null handle does nothing, so statements that were never used need no check. They
// must go before the close, which fails while statements remain.
Repository::~Repository()
{
    sqlite3_finalize(m_findFileByCrc);
    sqlite3_finalize(m_findNewestFile);
    sqlite3_finalize(m_findSignedAnswer);
    if (m_db)
        sqlite3_close(m_db);
}

std::unique_ptr<Repository> Repository::open(const QString &folder, bool create, QString *error)
{
    // Made absolute so objectPath and archivePath always return absolute paths.
    const QString absolute = QDir(folder).absolutePath();
    const QString dbPath = absolute + QStringLiteral("/quillmere.db");
    // mkpath also succeeds when the folders already exist, so publishing into an existing
    // repository passes this step.
    if (create) {
        if (!QDir().mkpath(absolute + QStringLiteral("/objects"))
            || !QDir().mkpath(absolute + QStringLiteral("/fullclient"))) {
            *error = QStringLiteral("cannot create the repository folders under %1").arg(absolute);
            return nullptr;
        }
    } else if (!QFileInfo(dbPath).isFile()) {
        *error = QStringLiteral("%1 is not a repository (no quillmere.db); run publish first").arg(absolute);
        return nullptr;
    }

    std::unique_ptr<Repository> repo(new Repository);
    repo->m_folder = absolute;
    // FULLMUTEX also serializes the connection inside SQLite. CREATE is added only when
    // publishing, so serve refuses a missing database instead of making an empty one.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    // On failure the unique_ptr still destroys the Repository. Its destructor closes any handle
    // sqlite3_open_v2 returned.
    if (sqlite3_open_v2(QFile::encodeName(dbPath).constData(), &repo->m_db, flags, nullptr) != SQLITE_OK) {
        *error = QStringLiteral("cannot open %1: %2").arg(dbPath, QString::fromUtf8(sqlite3_errmsg(repo->m_db)));
        return nullptr;
    }
    // A publish may run while a server reads; let each wait for the other's short transactions.
    sqlite3_busy_timeout(repo->m_db, 10000);
    // Foreign keys are a per-connection setting, so every open turns them on. Rows in entries and
    // full_versions must then name an existing revision.
    if (!repo->exec("PRAGMA foreign_keys = ON;", error) || !repo->exec(schemaSql, error))
        return nullptr;
    return repo;
}

bool Repository::exec(const char *sql, QString *error)
{
    // sqlite3_exec runs every statement of a multi-statement text such as schemaSql. error may be
    // null, as in the rollbacks, and the message is freed either way.
    char *message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    if (error)
        *error = QStringLiteral("database error: %1").arg(QString::fromUtf8(message ? message : "unknown"));
    sqlite3_free(message);
    return false;
}

QString Repository::objectPath(const QString &object) const
{
    // The first two characters of the hash name the subfolder, for example object ab12… lies at
    // objects/ab/ab12….
    return m_folder + QStringLiteral("/objects/") + object.left(2) + QLatin1Char('/') + object;
}

QString Repository::archivePath(const QString &version) const
{
    return m_folder + QStringLiteral("/fullclient/") + version + QStringLiteral(".zip");
}

qint64 Repository::newestRevision()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The MAX of an empty table is NULL, and COALESCE turns it into -1.
    Statement query(m_db, "SELECT COALESCE(MAX(number), -1) FROM revisions");
    return query.step() == SQLITE_ROW ? query.integer(0) : -1;
}

bool Repository::hasRevision(qint64 revision)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement query(m_db, "SELECT 1 FROM revisions WHERE number = ?");
    query.bind(1, revision);
    return query.step() == SQLITE_ROW;
}

Snapshot Repository::snapshot(qint64 revision)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Snapshot result;
    Statement query(m_db, "SELECT path, is_dir, size, crc32, object FROM entries WHERE revision = ?");
    query.bind(1, revision);
    // Rows go into a QMap, so the result is sorted by path whatever order SQLite returns them in.
    while (query.step() == SQLITE_ROW) {
        PublishedEntry entry;
        entry.isDir = query.integer(1) != 0;
        entry.size = query.integer(2);
        entry.crc32 = query.text(3);
        entry.object = query.text(4);
        result.insert(query.text(0), entry);
    }
    return result;
}

QList<RevisionInfo> Repository::revisions()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<RevisionInfo> result;
    // Counts and bytes cover only files (is_dir = 0), so folders add nothing. A revision without a
    // full version reads back as an empty string.
    Statement query(m_db,
        "SELECT r.number, r.published_utc, COALESCE(r.full_version, ''),"
        " (SELECT COUNT(*) FROM entries e WHERE e.revision = r.number AND e.is_dir = 0),"
        " (SELECT COALESCE(SUM(size), 0) FROM entries e WHERE e.revision = r.number AND e.is_dir = 0)"
        " FROM revisions r ORDER BY r.number");
    while (query.step() == SQLITE_ROW) {
        RevisionInfo info;
        info.number = query.integer(0);
        info.publishedUtc = query.text(1);
        info.fullVersion = query.text(2);
        info.files = int(query.integer(3));
        info.bytes = query.integer(4);
        result.append(info);
    }
    return result;
}

bool Repository::currentFullVersion(FullVersion *out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The newest is picked by baseline revision, not by version text, so version strings need not
    // sort.
    Statement query(m_db, "SELECT version, revision FROM full_versions ORDER BY revision DESC LIMIT 1");
    return readFullVersion(*this, query, out);
}

bool Repository::findFullVersion(const QString &version, FullVersion *out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement query(m_db, "SELECT version, revision FROM full_versions WHERE version = ?");
    query.bind(1, version);
    return readFullVersion(*this, query, out);
}

bool Repository::findFile(const QString &path, const QString &crc32, PublishedEntry *out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The cache slot and the SQL are chosen by the same test, so each cached handle always holds
    // one query shape. Without a CRC only the newest revision counts, so a path dropped there is
    // not found. With a CRC, the newest revision holding that exact content wins, so a file
    // replaced later can still be fetched. The CRC text is compared as stored, which is upper
    // case.
    Statement query(m_db, crc32.isEmpty() ? &m_findNewestFile : &m_findFileByCrc,
        crc32.isEmpty() ? "SELECT size, crc32, object FROM entries WHERE path = ? AND is_dir = 0"
                          " AND revision = (SELECT MAX(number) FROM revisions)"
                        : "SELECT size, crc32, object FROM entries WHERE path = ? AND is_dir = 0 AND crc32 = ?"
                          " ORDER BY revision DESC LIMIT 1");
    query.bind(1, path);
    if (!crc32.isEmpty())
        query.bind(2, crc32);
    if (query.step() != SQLITE_ROW)
        return false;
    out->isDir = false;
    out->size = query.integer(0);
    out->crc32 = query.text(1);
    out->object = query.text(2);
    return true;
}

bool Repository::storeObject(const QString &sourcePath, PublishedEntry *entry, QString *error)
{
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(sourcePath, source.errorString());
        return false;
    }
    // Each process writes its own part file, named by its pid, inside the object store. The
    // finished file then only needs a rename into place.
    const QString incoming = m_folder + QStringLiteral("/objects/incoming");
    QDir().mkpath(incoming);
    QFile part(incoming + QStringLiteral("/%1.part").arg(QCoreApplication::applicationPid()));
    if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write %1: %2").arg(part.fileName(), part.errorString());
        return false;
    }

    // The CRC and the hash cover exactly the bytes written, so a file that changes while it is
    // read can never be stored under a name that does not match its content.
    QCryptographicHash sha(QCryptographicHash::Sha256);
    quint32 crc = 0;
    qint64 size = 0;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = source.read(buffer.data(), buffer.size());
        if (got < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(sourcePath, source.errorString());
            part.remove();
            return false;
        }
        if (got == 0)
            break;
        if (part.write(buffer.constData(), got) != got) {
            *error = QStringLiteral("cannot write %1: %2").arg(part.fileName(), part.errorString());
            part.remove();
            return false;
        }
        sha.addData(buffer.constData(), int(got));
        // libdeflate_crc32 continues from the running value, starting at 0, so the chunked result
        // equals the CRC of the whole content.
        crc = quint32(libdeflate_crc32(crc, buffer.constData(), size_t(got)));
        size += got;
    }
    // On disk before the database can name it.
    if (!part.flush() || ::fsync(part.handle()) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(part.fileName(), part.errorString());
        part.remove();
        return false;
    }
    part.close();

    entry->isDir = false;
    entry->size = size;
    // Zero-padded to eight upper-case digits, for example a CRC of 0x1F2E becomes 00001F2E, the
    // form findFile compares against.
    entry->crc32 = QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
    entry->object = QString::fromLatin1(sha.result().toHex());

    const QString target = objectPath(entry->object);
    // The name is the content's hash, so an object already at target holds the same bytes.
    if (QFileInfo::exists(target)) {
        part.remove(); // content stored once
        return true;
    }
    QDir().mkpath(QFileInfo(target).absolutePath());
    if (!part.rename(target)) {
        if (QFileInfo::exists(target)) { // another publish stored the same content meanwhile
            part.remove();
            return true;
        }
        *error = QStringLiteral("cannot store %1: %2").arg(target, part.errorString());
        part.remove();
        return false;
    }
    return true;
}

qint64 Repository::addRevision(const Snapshot &snapshot, const QString &fullVersion, QString *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // BEGIN IMMEDIATE takes the write lock before numbering, so MAX+1 and the inserts cannot
    // interleave with another publisher. A busy lock waits up to the busy timeout set in open().
    // fail rolls back, so a failed call leaves no partial revision.
    if (!exec("BEGIN IMMEDIATE", error))
        return -1;
    auto fail = [&](const QString &why) {
        *error = why;
        exec("ROLLBACK", nullptr);
        return qint64(-1);
    };

    // An empty repository starts at revision 1: MAX is NULL, coalesced to 0, plus 1.
    Statement next(m_db, "SELECT COALESCE(MAX(number), 0) + 1 FROM revisions");
    if (next.step() != SQLITE_ROW)
        return fail(QStringLiteral("cannot number the new revision"));
    const qint64 revision = next.integer(0);

    Statement addRevision(m_db, "INSERT INTO revisions (number, published_utc, full_version) VALUES (?, ?, ?)");
    addRevision.bind(1, revision);
    addRevision.bind(2, nowUtc());
    // NULL rather than empty text; revisions() turns it back into an empty string through
    // COALESCE.
    if (fullVersion.isEmpty())
        addRevision.bindNull(3);
    else
        addRevision.bind(3, fullVersion);
    if (addRevision.step() != SQLITE_DONE)
        return fail(QStringLiteral("database error: %1").arg(QString::fromUtf8(sqlite3_errmsg(m_db))));

    Statement insert(
        m_db, "INSERT INTO entries (revision, path, is_dir, size, crc32, object) VALUES (?, ?, ?, ?, ?, ?)");
    // Prepared once and reused for every row with reset, so a prepare failure is caught before the
    // loop.
    if (!insert.ok())
        return fail(QStringLiteral("database error: %1").arg(QString::fromUtf8(sqlite3_errmsg(m_db))));
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        insert.reset();
        insert.bind(1, revision);
        insert.bind(2, it.key());
        insert.bind(3, qint64(it->isDir ? 1 : 0));
        insert.bind(4, it->size);
        insert.bind(5, it->crc32);
        insert.bind(6, it->object);
        if (insert.step() != SQLITE_DONE)
            return fail(QStringLiteral("database error: %1").arg(QString::fromUtf8(sqlite3_errmsg(m_db))));
    }

    // version is the primary key of full_versions, so reusing an existing version fails this step
    // and rolls back the whole revision.
    if (!fullVersion.isEmpty()) {
        Statement addFull(m_db, "INSERT INTO full_versions (version, revision) VALUES (?, ?)");
        addFull.bind(1, fullVersion);
        addFull.bind(2, revision);
        if (addFull.step() != SQLITE_DONE)
            return fail(QStringLiteral("database error: %1").arg(QString::fromUtf8(sqlite3_errmsg(m_db))));
    }
    // A failed COMMIT can leave the transaction open; the rollback ends it.
    if (!exec("COMMIT", error)) {
        exec("ROLLBACK", nullptr);
        return -1;
    }
    return revision;
}

bool Repository::archiveSha256(const FullVersion &full, QString *sha256, QString *error)
{
    {
        // A cached digest counts only if its size matches the archive's size now. For example, an
        // archive rebuilt to another size misses the cache and is hashed again. The lock is
        // released while hashing, so other requests are not held up, and taken again to store the
        // result.
        std::lock_guard<std::mutex> lock(m_mutex);
        Statement query(m_db, "SELECT sha256 FROM archive_digests WHERE version = ? AND size = ?");
        query.bind(1, full.version);
        query.bind(2, full.archiveSize);
        if (query.step() == SQLITE_ROW) {
            *sha256 = query.text(0);
            return true;
        }
    }
    QFile archive(full.archivePath);
    if (!archive.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(full.archivePath, archive.errorString());
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The size is checked after hashing, so a digest is never stored under a size other than the
    // one the hashed file had.
    if (!hash.addData(&archive) || archive.size() != full.archiveSize) {
        *error = QStringLiteral("cannot read %1: %2").arg(full.archivePath, archive.errorString());
        return false;
    }
    *sha256 = QString::fromLatin1(hash.result().toHex());
    std::lock_guard<std::mutex> lock(m_mutex);
    // OR REPLACE overwrites the row of the same version, keeping one digest per version.
    Statement store(m_db, "INSERT OR REPLACE INTO archive_digests (version, size, sha256) VALUES (?, ?, ?)");
    store.bind(1, full.version);
    store.bind(2, full.archiveSize);
    store.bind(3, *sha256);
    if (store.step() != SQLITE_DONE) {
        *error = QStringLiteral("database error: %1").arg(QString::fromUtf8(sqlite3_errmsg(m_db)));
        return false;
    }
    return true;
}

bool Repository::storeSignedAnswers(qint64 newest, const QMap<QString, QByteArray> &bodies, QString *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The delete and the inserts share one transaction, so a reader sees either the whole old set
    // or the whole new one.
    if (!exec("BEGIN IMMEDIATE", error))
        return false;
    auto fail = [&]() {
        *error = QStringLiteral("database error: %1").arg(QString::fromUtf8(sqlite3_errmsg(m_db)));
        exec("ROLLBACK", nullptr);
        return false;
    };
    Statement clear(m_db, "DELETE FROM signed_answers");
    if (clear.step() != SQLITE_DONE)
        return fail();
    Statement insert(m_db, "INSERT INTO signed_answers (newest, name, body) VALUES (?, ?, ?)");
    if (!insert.ok())
        return fail();
    for (auto it = bodies.cbegin(); it != bodies.cend(); ++it) {
        insert.reset();
        insert.bind(1, newest);
        insert.bind(2, it.key());
        insert.bindBlob(3, it.value());
        if (insert.step() != SQLITE_DONE)
            return fail();
    }
    if (!exec("COMMIT", error)) {
        exec("ROLLBACK", nullptr);
        return false;
    }
    return true;
}

bool Repository::signedAnswer(qint64 newest, const QString &name, const QString &fallback, QByteArray *body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Runs for every queue request, signed or not: prepared once.
    Statement query(m_db, &m_findSignedAnswer,
        "SELECT body FROM signed_answers WHERE newest = ? AND (name = ? OR name = ?) ORDER BY name = ? LIMIT 1");
    query.bind(1, newest);
    query.bind(2, name);
    query.bind(3, fallback);
    query.bind(4, fallback);
    if (query.step() != SQLITE_ROW)
        return false;
    *body = query.blob(0);
    return true;
}

bool Repository::hasSignedAnswers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement query(m_db, "SELECT 1 FROM signed_answers LIMIT 1");
    return query.step() == SQLITE_ROW;
}

qint64 Repository::storeReport(
    const QString &peer, const QByteArray &body, const ReportRetention &retention, QString *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement insert(m_db, "INSERT INTO reports (received_utc, peer, body) VALUES (?, ?, ?)");
    insert.bind(1, nowUtc());
    insert.bind(2, peer);
    insert.bindBlob(3, body);
    if (insert.step() != SQLITE_DONE) {
        *error = QStringLiteral("database error: %1").arg(QString::fromUtf8(sqlite3_errmsg(m_db)));
        return -1;
    }
    const qint64 id = sqlite3_last_insert_rowid(m_db);
    // Ids grow with arrival, so the newest N are the N highest ids; the time texts are all
    // "yyyy-MM-ddTHH:mm:ssZ" and compare as they sort. A failed clean-up costs room, not the report.
    if (retention.newest > 0) {
        // For example, with newest 10000 and a new id of 10500, ids up to 500 go, leaving 501 to
        // 10500.
        Statement drop(m_db, "DELETE FROM reports WHERE id <= ?");
        drop.bind(1, id - retention.newest);
        drop.step();
    }
    if (retention.days > 0) {
        // For example, days 90 removes every report received more than 90 days before this call.
        Statement drop(m_db, "DELETE FROM reports WHERE received_utc < ?");
        drop.bind(1, QDateTime::currentDateTimeUtc().addDays(-retention.days).toString(Qt::ISODate));
        drop.step();
    }
    return id;
}

QList<StoredReport> Repository::reports()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<StoredReport> result;
    // Oldest first, by id, with bodies exactly as stored.
    Statement query(m_db, "SELECT id, received_utc, peer, body FROM reports ORDER BY id");
    while (query.step() == SQLITE_ROW) {
        StoredReport report;
        report.id = query.integer(0);
        report.receivedUtc = query.text(1);
        report.peer = query.text(2);
        report.body = query.blob(3);
        result.append(report);
    }
    return result;
}
