/*
 * Checks that the full-client download, which unpacks entries into the .client_full_new staging
 * folder while the archive is still arriving, installs exactly what extracting the finished file
 * would install. It also checks that the finished file decides the result whenever the streamed
 * work cannot stand. The zip helpers forge archives by editing central directory records or local
 * headers in place. Each test writes an old client, serves the archive slowly over HTTP, and
 * computes the expected files with an in-memory extraction. It then runs downloadFullClient and
 * installFullClient and compares the client folder. init and cleanup set and undo the data folder,
 * working directory, server and retry timing scale that every test shares.
 */
#include "ArchiveFixtures.h"
#include "TestHttpServer.h"
#include "TestTree.h"
#include "service/DataFolder.h"
#include "update/FullClient.h"
#include "update/RetryPolicy.h"
#include "update/ZipExtraction.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

// The full archive unpacked while it downloads: what the follower makes must be what the extraction
// of the finished file makes, and anything it cannot vouch for must leave the finished file the judge.

using Forgery = std::function<QByteArray(const QByteArray &)>;
// Registered so a Forgery can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(Forgery)

namespace {

// Written into the client folder before most tests; it is also the expected content whenever an
// install is refused.
const FileMap oldClient { { QStringLiteral("dx.exe"), "old dx" }, { QStringLiteral("version"), "1.0" } };

// Bytes are read low first, so 0x01 0x02 0x00 0x00 gives 513; the caller must keep at+3 inside
// bytes.
quint32 le32At(const QByteArray &bytes, int at)
{
    // Going through unsigned char keeps bytes of 0x80 and above from sign-extending before the
    // shifts.
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

int le16At(const QByteArray &bytes, int at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return p[0] | (p[1] << 8);
}

// Stores the low byte first, matching the zip format's little-endian fields.
void putLe16(QByteArray &bytes, int at, int value)
{
    bytes[at] = char(value & 0xff);
    bytes[at + 1] = char((value >> 8) & 0xff);
}

void putLe32(QByteArray &bytes, int at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char((value >> (8 * i)) & 0xff);
}

// A small archive's central directory, record by record (no zip64, no comment).
struct CentralDirectory
{
    // Offset of the first central record, read from the end record; nothing before it is ever
    // rewritten.
    int start = 0;
    // Position of the end-of-central-directory signature; with no archive comment, the last match
    // is the real end record.
    int endAt = 0;
    QList<QByteArray> records;

    explicit CentralDirectory(const QByteArray &zip)
    {
        endAt = int(zip.lastIndexOf(QByteArray("PK\x05\x06", 4)));
        // Offset 16 of the end record holds where the central directory starts.
        start = int(le32At(zip, endAt + 16));
        int at = start;
        // Offset 10 of the end record holds the total record count.
        for (int i = 0; i < le16At(zip, endAt + 10); ++i) {
            // Each record is 46 fixed bytes plus the name, extra and comment lengths at 28, 30 and
            // 32; "Client/dx.exe" with no extra or comment gives 46 + 13 = 59.
            const int length = 46 + le16At(zip, at + 28) + le16At(zip, at + 30) + le16At(zip, at + 32);
            records.append(zip.mid(at, length));
            at += length;
        }
    }

    int indexOf(const QByteArray &name) const
    {
        for (int i = 0; i < records.size(); ++i) {
            // The name starts right after the 46 fixed bytes; a name that is absent gives -1, and
            // the forgeries use that index unchecked, so the name must exist.
            if (records[i].mid(46, le16At(records[i], 28)) == name)
                return i;
        }
        return -1;
    }

    // Keeps every byte before the directory, so the local headers, the data and the offsets in the
    // records stay valid; only the counts and the size change.
    QByteArray rebuilt(const QByteArray &zip) const
    {
        QByteArray end = zip.mid(endAt);
        const QByteArray central = records.join();
        // Offsets 8 and 10 hold the counts on this disk and in total, so a dropped record lowers
        // both.
        putLe16(end, 8, int(records.size()));
        putLe16(end, 10, int(records.size()));
        // Offset 12 holds the directory's byte size; the start offset at 16 stays as it is because
        // start never moves.
        putLe32(end, 12, quint32(central.size()));
        return zip.left(start) + central + end;
    }
};

// Replaces name (same length) in the central directory only; the local header keeps the old one.
Forgery renamedInDirectory(const QByteArray &from, const QByteArray &to)
{
    // The name length field at 28 is left alone, so to must have the same length as from.
    return [from, to](const QByteArray &zip) {
        CentralDirectory directory(zip);
        QByteArray &record = directory.records[directory.indexOf(from)];
        record.replace(46, to.size(), to);
        return directory.rebuilt(zip);
    };
}

// Replaces name (same length) in the local header only.
Forgery renamedInLocalHeader(const QByteArray &from, const QByteArray &to)
{
    return [from, to](const QByteArray &zip) {
        const CentralDirectory directory(zip);
        // Offset 42 of the record points at the local header, whose name begins 30 bytes in.
        const int local = int(le32At(directory.records[directory.indexOf(from)], 42));
        QByteArray forged = zip;
        forged.replace(local + 30, to.size(), to);
        return forged;
    };
}

Forgery droppedFromDirectory(const QByteArray &name)
{
    return [name](const QByteArray &zip) {
        CentralDirectory directory(zip);
        // The entry's bytes stay in the file, but no record points at them any longer.
        directory.records.removeAt(directory.indexOf(name));
        return directory.rebuilt(zip);
    };
}

Forgery swappedInDirectory(const QByteArray &first, const QByteArray &second)
{
    return [first, second](const QByteArray &zip) {
        CentralDirectory directory(zip);
        // The offsets are untouched, so directory order no longer matches the order of the data in
        // the file.
        directory.records.swapItemsAt(directory.indexOf(first), directory.indexOf(second));
        return directory.rebuilt(zip);
    };
}

Forgery crcChangedInDirectory(const QByteArray &name)
{
    return [name](const QByteArray &zip) {
        CentralDirectory directory(zip);
        QByteArray &record = directory.records[directory.indexOf(name)];
        // Flips the lowest bit of the CRC-32 at offset 16 in the directory only; the local header
        // keeps the real value.
        putLe32(record, 16, le32At(record, 16) ^ 1u);
        return directory.rebuilt(zip);
    };
}

// Bytes that do not pack, so that stored entries are worth storing.
QByteArray randomBytes(int size, quint32 seed)
{
    // A fixed seed gives the same bytes on every run, so the archives and their expected files
    // repeat.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &byte : bytes)
        byte = char(generator.generate() & 0xff);
    return bytes;
}

// Sets the "sizes in a data descriptor" flag on name in both of its headers; the sizes stay in
// the headers too, so the directory still reads the same.
Forgery markedWithDataDescriptor(const QByteArray &name)
{
    return [name](const QByteArray &zip) {
        CentralDirectory directory(zip);
        QByteArray &record = directory.records[directory.indexOf(name)];
        // Bit 3 of the general-purpose flags sits at offset 8 in the central record and at offset
        // 6 in the local header.
        putLe16(record, 8, le16At(record, 8) | 0x0008);
        QByteArray forged = directory.rebuilt(zip);
        // The record still holds the local header offset, and rebuilt keeps every byte before the
        // directory, so that offset is still right in forged.
        const int local = int(le32At(record, 42));
        putLe16(forged, local + 6, le16At(forged, local + 6) | 0x0008);
        return forged;
    };
}

QByteArray textBytes(int size, int seed)
{
    QByteArray bytes;
    bytes.reserve(size);
    // Appends numbered lines until size is reached and cuts the last one: size 20 with seed 3
    // gives "linha 0 do cliente\n" (19 bytes) and then the first byte of the next line.
    for (int i = 0; bytes.size() < size; ++i)
        bytes += "linha " + QByteArray::number(i * seed) + " do cliente\n";
    bytes.truncate(size);
    return bytes;
}

// An archive with a common top folder, a few packed and stored files and folder entries.
ZipBuilder clientArchive()
{
    ZipBuilder builder;
    builder.addFolder(QStringLiteral("Client/"));
    // Added before its "Client/data/" folder entry, so a file can arrive before its folder does.
    builder.addFile(QStringLiteral("Client/data/hidden.txt"), textBytes(40000, 5));
    builder.addFile(QStringLiteral("Client/dx.exe"), textBytes(90000, 3));
    builder.addFolder(QStringLiteral("Client/data/"));
    builder.addFile(QStringLiteral("Client/data/a.txt"), textBytes(120000, 7));
    // The random bytes are added with the extra true argument, the case the comment on randomBytes
    // pairs with stored entries.
    builder.addFile(QStringLiteral("Client/data/b.bin"), randomBytes(150000, 11), true);
    builder.addFile(QStringLiteral("Client/gl.exe"), textBytes(60000, 13));
    return builder;
}

// Every byte of body, slowly enough that the follower gets ahead of the end.
ScriptedResponse slowly(const QByteArray &body)
{
    ScriptedResponse response;
    response.body = body;
    // 16384-byte chunks 15 ms apart; a 160000-byte archive takes ten chunks and about 150 ms of
    // delays.
    response.chunkSize = 16384;
    response.chunkDelayMs = 15;
    return response;
}

bool holdsAnyFile(const QString &folder)
{
    // Counts hidden files and files in any subfolder; a folder that does not exist gives false.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    return it.hasNext();
}

} // namespace

class FullClientStreamingTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void unpacksWhileArchiveDownloads_data();
    void unpacksWhileArchiveDownloads();
    void disagreeingDirectoryLeavesTheDirectoryJudge_data();
    void disagreeingDirectoryLeavesTheDirectoryJudge();
    void refusesHostileLocalName_data();
    void refusesHostileLocalName();
    void interruptedDownloadLeavesNothingUnpacked();
    void transferStartingOverFallsBack();
    void failedSignedCheckLeavesNothingUnpacked_data();
    void failedSignedCheckLeavesNothingUnpacked();

private:
    // Downloads from the server's "/fullclient/2.0.zip"; true when it succeeded. unpackedEarly tells
    // whether .client_full_new held a file before the last chunk arrived.
    bool download(bool *unpackedEarly = nullptr);
    // What the extraction of the finished file makes of bytes (false when it fails).
    bool referenceExtraction(const QByteArray &bytes, FileMap *files);
    void writeClient(const FileMap &files);
    // Staging folder for entries unpacked during the download; tests expect it to be gone once a
    // download or install has finished.
    QString newFolder() const { return m_data + QStringLiteral("/.client_full_new"); }
    QString clientFolder() const { return m_data + QStringLiteral("/client"); }

    // Held by unique_ptr so init makes a fresh one for each test and cleanup destroys it in a set
    // order.
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<TestHttpServer> m_server;
    QString m_data;
    QString m_archive;
};

void FullClientStreamingTest::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_data = m_root->filePath(QStringLiteral("launcher/data"));
    QVERIFY(QDir().mkpath(m_data));
    QVERIFY(QDir().mkpath(m_root->filePath(QStringLiteral("cwd"))));
    // The working directory is the "cwd" folder, where the downloaded archive is expected at
    // m_archive and found by installFullClient as "client.zip".
    QVERIFY(QDir::setCurrent(m_root->filePath(QStringLiteral("cwd"))));
    setDataFolderPathForTesting(m_data);
    m_archive = m_root->filePath(QStringLiteral("cwd/client.zip"));
    m_server = std::make_unique<TestHttpServer>();
    // The version answer "2.0" is why every test routes "/fullclient/2.0.zip".
    m_server->route(QStringLiteral("/version.quillmere"), answer(200, "2.0"));
    // Shrinks retry waits to a hundredth; cleanup puts the scale back to 1.
    setRetryTimingScaleForTesting(0.01);
}

void FullClientStreamingTest::cleanup()
{
    // The server goes before the root, and the working directory leaves the root before the root
    // is deleted.
    setRetryTimingScaleForTesting(1);
    m_server.reset();
    setDataFolderPathForTesting(QString());
    QDir::setCurrent(QDir::tempPath());
    m_root.reset();
}

bool FullClientStreamingTest::download(bool *unpackedEarly)
{
    bool early = false;
    const bool ok = downloadFullClient(
        m_server->baseUrl(),
        [&](int value) {
            // Any file in staging at a progress value below 99 counts as unpacked before the end.
            if (value < 99 && holdsAnyFile(newFolder()))
                early = true;
        },
        TextCallback());
    if (unpackedEarly)
        *unpackedEarly = early;
    return ok;
}

bool FullClientStreamingTest::referenceExtraction(const QByteArray &bytes, FileMap *files)
{
    const QString folder = m_root->filePath(QStringLiteral("reference"));
    // Clears what an earlier call left, and clears again afterwards, so only launcher and cwd stay
    // under the root.
    QDir(folder).removeRecursively();
    if (!QDir().mkpath(folder))
        return false;
    const bool ok = extractArchiveFromMemory(bytes, folder);
    *files = filesUnder(folder);
    QDir(folder).removeRecursively();
    return ok;
}

void FullClientStreamingTest::writeClient(const FileMap &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY2(tryWriteFile(clientFolder() + QLatin1Char('/') + it.key(), it.value()), qPrintable(it.key()));
}

void FullClientStreamingTest::unpacksWhileArchiveDownloads_data()
{
    QTest::addColumn<QByteArray>("archive");

    QTest::newRow("common_top_folder") << clientArchive().toBytes();
    ZipBuilder flat;
    flat.addFile(QStringLiteral("dx.exe"), textBytes(70000, 2));
    // Backslash separators and a later duplicate of a.txt; the expected files come from the
    // reference extraction, so the streamed result must resolve both the same way.
    flat.addFile(QStringLiteral("data\\pack\\a.txt"), textBytes(90000, 4)); // stored with backslashes
    flat.addFile(QStringLiteral("data/pack/c.bin"), randomBytes(100000, 6), true);
    flat.addFile(QStringLiteral("data/pack/a.txt"), textBytes(30000, 8)); // the later one wins
    QTest::newRow("files_at_the_top") << flat.toBytes();
    // Bigger than the pool's budget: inflated in blocks while it arrives.
    ZipBuilder large;
    large.addFile(QStringLiteral("Client/gl.exe"), textBytes(20000, 9));
    // A 40 MiB entry, large enough to be inflated in blocks while it arrives.
    large.addFile(QStringLiteral("Client/data/big.pak"), textBytes(40 * 1048576, 17));
    large.addFile(QStringLiteral("Client/data/after.txt"), textBytes(20000, 19));
    QTest::newRow("entry_above_the_budget") << large.toBytes();
}

void FullClientStreamingTest::unpacksWhileArchiveDownloads()
{
    QFETCH(QByteArray, archive);
    writeClient(oldClient);
    m_server->route(QStringLiteral("/fullclient/2.0.zip"), slowly(archive));
    FileMap expected;
    QVERIFY(referenceExtraction(archive, &expected));

    bool unpackedEarly = false;
    QVERIFY(download(&unpackedEarly));
    // Both early unpacking and a flag saying the install used it are required, so the reference
    // comparison covers the streamed result itself.
    QVERIFY2(unpackedEarly, "nothing was unpacked before the archive was complete");
    QVERIFY(installFullClient(QStringLiteral("client.zip")));
    QVERIFY(installationUnpackedWhileDownloadingForTesting());
    QCOMPARE(filesUnder(clientFolder()), expected);
    // The staging folder and any other leftovers must be gone, leaving only the installed client.
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
    // One request proves the archive was not fetched a second time.
    QCOMPARE(m_server->requestCount(QStringLiteral("/fullclient/2.0.zip")), 1);
}

void FullClientStreamingTest::disagreeingDirectoryLeavesTheDirectoryJudge_data()
{
    QTest::addColumn<Forgery>("forgery");
    QTest::addColumn<bool>("installs");

    QTest::newRow("name_differs") << renamedInDirectory("Client/data/a.txt", "Client/data/z.txt") << true;
    QTest::newRow("entry_missing_from_directory") << droppedFromDirectory("Client/data/hidden.txt") << true;
    QTest::newRow("order_differs") << swappedInDirectory("Client/data/a.txt", "Client/data/b.bin") << true;
    // The only forgery the reference extraction refuses, so the install must fail and the old
    // client must stay.
    QTest::newRow("crc_differs") << crcChangedInDirectory("Client/gl.exe") << false;
    // Not a disagreement, but a layout the follower does not take on.
    QTest::newRow("data_descriptor") << markedWithDataDescriptor("Client/gl.exe") << true;
}

// The follower unpacks by the local headers; once the central directory arrives and disagrees, the
// finished file is unpacked afresh, so the client is what the directory says.
void FullClientStreamingTest::disagreeingDirectoryLeavesTheDirectoryJudge()
{
    QFETCH(Forgery, forgery);
    QFETCH(bool, installs);
    writeClient(oldClient);
    const QByteArray archive = forgery(clientArchive().toBytes());
    m_server->route(QStringLiteral("/fullclient/2.0.zip"), slowly(archive));
    FileMap expected;
    // Pins each forgery's effect: the reference must accept or refuse it as the installs column
    // says.
    QCOMPARE(referenceExtraction(archive, &expected), installs);

    bool unpackedEarly = false;
    QVERIFY(download(&unpackedEarly));
    QVERIFY2(unpackedEarly, "nothing was unpacked before the archive was complete");
    QCOMPARE(installFullClient(QStringLiteral("client.zip")), installs);
    // The follower had started, yet the install must have come from the finished file.
    QVERIFY(!installationUnpackedWhileDownloadingForTesting());
    QCOMPARE(filesUnder(clientFolder()), installs ? expected : oldClient);
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
}

void FullClientStreamingTest::refusesHostileLocalName_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("installs");

    ZipBuilder everywhere;
    everywhere.addFile(QStringLiteral("dx.exe"), textBytes(60000, 2));
    everywhere.addFile(QStringLiteral("../outside.txt"), textBytes(60000, 3));
    // A parent-folder entry and a device name are refused by the reference, so the install must
    // fail too.
    QTest::newRow("zip_entry_dotdot") << everywhere.toBytes() << false;
    ZipBuilder device;
    device.addFile(QStringLiteral("dx.exe"), textBytes(60000, 2));
    device.addFile(QStringLiteral("data/CON"), textBytes(60000, 3));
    QTest::newRow("zip_entry_device_name") << device.toBytes() << false;
    // Only the local header climbs out; the extraction goes by the directory's harmless name.
    ZipBuilder local;
    local.addFile(QStringLiteral("dx.exe"), textBytes(60000, 2));
    local.addFile(QStringLiteral("aa/outside.txt"), textBytes(60000, 3));
    QTest::newRow("zip_local_header_dotdot")
        << renamedInLocalHeader("aa/outside.txt", "../outside.txt")(local.toBytes()) << true;
}

void FullClientStreamingTest::refusesHostileLocalName()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, installs);
    writeClient(oldClient);
    m_server->route(QStringLiteral("/fullclient/2.0.zip"), slowly(archive));
    FileMap expected;
    QCOMPARE(referenceExtraction(archive, &expected), installs);

    QVERIFY(download());
    // Checked both after the download and after the install: neither the follower nor the
    // extraction may write outside the client.
    QVERIFY(!QFileInfo::exists(m_data + QStringLiteral("/outside.txt")));
    QCOMPARE(installFullClient(QStringLiteral("client.zip")), installs);
    QVERIFY(!installationUnpackedWhileDownloadingForTesting());
    QVERIFY(!QFileInfo::exists(m_data + QStringLiteral("/outside.txt")));
    QCOMPARE(filesUnder(clientFolder()), installs ? expected : oldClient);
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
}

// Stopped halfway: no unpacked entry stays, the partial archive does; the next run continues the
// archive and unpacks from its first byte again, the kept ones included.
void FullClientStreamingTest::interruptedDownloadLeavesNothingUnpacked()
{
    writeClient(oldClient);
    // Above the size from which a partial archive is kept for the next run.
    const QByteArray archive
        = clientArchive().addFile(QStringLiteral("Client/data/c.bin"), randomBytes(1200000, 23), true).toBytes();
    QMutex mutex;
    QList<QByteArray> ranges;
    m_server->route(QStringLiteral("/fullclient/2.0.zip"), [&](const RecordedRequest &request) {
        const QByteArray range = request.headers.value("range");
        {
            QMutexLocker lock(&mutex);
            // Each Range header is recorded; an empty one marks a request for the whole archive.
            ranges.append(range);
        }
        if (!range.startsWith("bytes="))
            return slowly(archive);
        // "bytes=1234-" has its dash at 10, so mid(6, 4) yields 1234.
        const int from = range.mid(6, range.indexOf('-') - 6).toInt();
        ScriptedResponse rest = slowly(archive.mid(from));
        rest.status = 206;
        // For 1234 of a 5000-byte archive this gives "bytes 1234-4999/5000".
        rest.headers.append({ "Content-Range",
            "bytes " + QByteArray::number(from) + '-' + QByteArray::number(archive.size() - 1) + '/'
                + QByteArray::number(archive.size()) });
        return rest;
    });

    // Starts true so the later check proves the call returned false.
    std::atomic<bool> downloaded { true };
    std::atomic<bool> unpackedBeforeStop { false };
    QThread *thread = QThread::create([&] {
        downloaded = downloadFullClient(
            m_server->baseUrl(),
            [&](int value) {
                // At the first progress value of 50 or more, notes whether staging held a file and
                // asks its own thread to stop; the interruption check keeps this from running
                // twice.
                if (value >= 50 && !QThread::currentThread()->isInterruptionRequested()) {
                    unpackedBeforeStop = holdsAnyFile(newFolder());
                    QThread::currentThread()->requestInterruption();
                }
            },
            TextCallback());
    });
    thread->start();
    // Allows 30 seconds before failing; the thread is deleted only once it has finished.
    QVERIFY(thread->wait(30000));
    delete thread;
    QVERIFY(!downloaded);
    QVERIFY2(unpackedBeforeStop, "nothing was unpacked before the stop");
    QVERIFY(!QFileInfo::exists(newFolder()));
    const qint64 kept = QFileInfo(m_archive).size();
    // The partial archive is kept, shorter than the whole, while staging is gone and the old
    // client is untouched.
    QVERIFY2(kept > 0 && kept < archive.size(), qPrintable(QString::number(kept)));
    QCOMPARE(filesUnder(clientFolder()), oldClient);

    QVERIFY(download());
    // The second run asks for the rest, starting at the kept size.
    QCOMPARE(ranges.last(), QByteArray("bytes=") + QByteArray::number(kept) + '-');
    QVERIFY(installFullClient(QStringLiteral("client.zip")));
    // The resumed run unpacks from byte 0 again, so the streamed result still counts.
    QVERIFY(installationUnpackedWhileDownloadingForTesting());
    FileMap expected;
    QVERIFY(referenceExtraction(archive, &expected));
    QCOMPARE(filesUnder(clientFolder()), expected);
}

// A body broken off, then a server that answers the Range request with the whole archive: the file
// is written anew from byte 0, so nothing read before counts.
void FullClientStreamingTest::transferStartingOverFallsBack()
{
    const QByteArray archive = clientArchive().toBytes();
    std::atomic<int> requests { 0 };
    m_server->route(QStringLiteral("/fullclient/2.0.zip"), [&](const RecordedRequest &) {
        // The first request gets half the body under the full announced length before the
        // connection closes; every later one, including the Range retry, gets the whole archive
        // with the default status.
        if (requests++ > 0)
            return slowly(archive);
        ScriptedResponse cut = slowly(archive.left(archive.size() / 2));
        cut.announcedLength = archive.size();
        cut.closeAfterBody = true;
        return cut;
    });

    QVERIFY(download());
    // Exactly one retry after the cut.
    QCOMPARE(requests.load(), 2);
    QVERIFY(installFullClient(QStringLiteral("client.zip")));
    // Because the transfer started over, the install must come from the finished file.
    QVERIFY(!installationUnpackedWhileDownloadingForTesting());
    FileMap expected;
    QVERIFY(referenceExtraction(archive, &expected));
    QCOMPARE(filesUnder(clientFolder()), expected);
}

void FullClientStreamingTest::failedSignedCheckLeavesNothingUnpacked_data()
{
    QTest::addColumn<bool>("wrongSize");
    QTest::addColumn<bool>("wrongHash");

    QTest::newRow("hash_differs") << false << true;
    QTest::newRow("size_differs") << true << false;
    QTest::newRow("as_signed") << false << false;
}

// Everything unpacked ahead goes with an archive that fails its signed size or SHA-256.
void FullClientStreamingTest::failedSignedCheckLeavesNothingUnpacked()
{
    QFETCH(bool, wrongSize);
    QFETCH(bool, wrongHash);
    writeClient(oldClient);
    const QByteArray archive = clientArchive().toBytes();
    m_server->route(QStringLiteral("/fullclient/2.0.zip"), slowly(archive));
    SignedVersion manifest;
    manifest.version = QStringLiteral("2.0");
    // One byte more than the archive, or a digest whose first byte has its low bit flipped.
    manifest.archiveSize = wrongSize ? archive.size() + 1 : archive.size();
    QByteArray digest = QCryptographicHash::hash(archive, QCryptographicHash::Sha256);
    if (wrongHash)
        digest[0] = char(digest[0] ^ 1);
    manifest.archiveSha256 = QString::fromLatin1(digest.toHex());

    QString mismatch;
    bool unpackedEarly = false;
    const bool ok = downloadFullClient(
        m_server->baseUrl(), manifest,
        [&](int value) {
            if (value < 99 && holdsAnyFile(newFolder()))
                unpackedEarly = true;
        },
        TextCallback(), nullptr, &mismatch);
    // A size other than the signed one may already be refused by the answer's length.
    if (!wrongSize)
        QVERIFY2(unpackedEarly, "nothing was unpacked before the archive was complete");
    if (wrongSize || wrongHash) {
        QVERIFY(!ok);
        QVERIFY(!mismatch.isEmpty());
        // A failed check removes both the staging folder and the archive and leaves the old client
        // as the data folder's only entry.
        QVERIFY(!QFileInfo::exists(newFolder()));
        QVERIFY(!QFileInfo::exists(m_archive));
        QCOMPARE(filesUnder(clientFolder()), oldClient);
        QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
        return;
    }
    QVERIFY2(ok, qPrintable(mismatch));
    // The row signed as served must install from the streamed result and match the reference.
    QVERIFY(installFullClient(QStringLiteral("client.zip")));
    QVERIFY(installationUnpackedWhileDownloadingForTesting());
    FileMap expected;
    QVERIFY(referenceExtraction(archive, &expected));
    QCOMPARE(filesUnder(clientFolder()), expected);
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(FullClientStreamingTest)
#include "tst_fullclientstreaming.moc"
