/*
 * Drives downloadAndActivate against a local TestHttpServer to check how one published file is
 * fetched, checked and put in place. Each test routes a response and builds a DownloadEntry with
 * entryFor (path, reference CRC, size and a local path under the temporary folder). Most tests
 * write an old file at that path, then call activate, which gathers the ok flag, the stage,
 * message and detail texts, and every progress value and megabyte text into an Outcome. A failure
 * must leave the old file as it was, with no .update.part or .update.bak beside it. Progress
 * values stay within 10 to 90, scaled by the bytes already done in the run and the run's total.
 */
#include "ImmutableFlag.h"
#include "TestHttpServer.h"
#include "TestTree.h"
#include "update/FileActivation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A fixed-seed linear congruential sequence gives repeatable bytes; each byte is bits 16 to 23 of
// the next state.
QByteArray patternBytes(int size, quint32 seed = 7)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = char(seed >> 16);
    }
    return bytes;
}

// Collects everything downloadAndActivate reports through its out-parameters and callbacks; stage
// stays empty on success.
struct Outcome
{
    bool ok = false;
    QString stage;
    QString message;
    QString detail;
    QList<int> progress;
    // Each text passed to the megabyte callback, such as "2.000/4.000 MBs".
    QStringList megabytes;
};

} // namespace

class FileActivationTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fetchesPercentEncodedPathWithVersion();
    void fetchesExplicitDownloadUrlAsGiven();
    void acceptsEmptyFileOfSizeZero();
    void replacesOldFileAndLeavesNothingBehind();
    void matchesLowerCasePublishedCrc();
    void rejectsWrongSizeKeepingOldFile();
    void rejectsCorruptedDownloadKeepingOldFile();
    void reportsFailedTransferWithItsAddress();
    void restoresLeftoverBackupBeforeDownloading();
    void removesLeftoverPartFile();
    void keepsOldFileWhenBackupCannotBeMade();
    void clearsObstaclesInsideClientFolder_data();
    void clearsObstaclesInsideClientFolder();
    void stopsBodyPassingPublishedSize_data();
    void stopsBodyPassingPublishedSize();
    void refusesPlainHttpFileUnderHttpsServer();

    void reportsProgressWithinTenToNinety();
    void capsProgressAtNinety();
    void sendsNoProgressWithoutTotal();

private:
    // Uses the server's base URL as the download root. The lambdas capture outcome by reference,
    // so they are valid only while downloadAndActivate runs.
    Outcome activate(const DownloadEntry &entry, qint64 bytesDone, qint64 totalBytes);
    // Size and CRC are taken from the content given here, so a test that serves different bytes
    // produces a mismatch on purpose.
    DownloadEntry entryFor(const QString &path, const QByteArray &content) const;
    // chunkSize is passed through to the scripted response unchanged; the progress test uses 65536
    // so the body arrives in several parts.
    void serveFiles(const QByteArray &body, int chunkSize = 0);

    std::unique_ptr<TestHttpServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void FileActivationTest::init()
{
    // A new server and a new folder for each test, so recorded requests and files never carry over
    // from one test to the next.
    m_server = std::make_unique<TestHttpServer>();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void FileActivationTest::cleanup()
{
    m_server.reset();
    m_dir.reset();
}

Outcome FileActivationTest::activate(const DownloadEntry &entry, qint64 bytesDone, qint64 totalBytes)
{
    Outcome outcome;
    outcome.ok = downloadAndActivate(
        entry, m_server->baseUrl(), bytesDone, totalBytes, [&outcome](int value) { outcome.progress.append(value); },
        [&outcome](const QString &text) { outcome.megabytes.append(text); }, outcome.stage, outcome.message,
        outcome.detail);
    return outcome;
}

DownloadEntry FileActivationTest::entryFor(const QString &path, const QByteArray &content) const
{
    DownloadEntry entry;
    entry.path = path;
    entry.crc32 = referenceCrc(content);
    entry.size = content.size();
    // Published paths keep their forward slashes under the temporary folder. Missing parent
    // folders, such as client/new in acceptsEmptyFileOfSizeZero, are not made here;
    // downloadAndActivate has to create them.
    entry.localPath = m_dir->path() + QLatin1Char('/') + path;
    return entry;
}

void FileActivationTest::serveFiles(const QByteArray &body, int chunkSize)
{
    ScriptedResponse response;
    response.body = body;
    response.chunkSize = chunkSize;
    // The route acts as a prefix, so every file path under /files/ receives the same body.
    m_server->route(QStringLiteral("/files/"), response);
}

void FileActivationTest::fetchesPercentEncodedPathWithVersion()
{
    const QByteArray content("texture bytes");
    serveFiles(content);
    // A non-ASCII letter and a space test percent-encoding: ç is UTF-8 C3 A7, so it becomes
    // %C3%A7, and the space becomes %20.
    const DownloadEntry entry = entryFor(QStringLiteral("textures/ç a.png"), content);

    const Outcome outcome = activate(entry, 0, entry.size);
    QVERIFY(outcome.ok);
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(
        m_server->requests().first().target, QByteArray("/files/textures/%C3%A7%20a.png?v=") + entry.crc32.toLatin1());
    QCOMPARE(readFile(entry.localPath), content);
}

void FileActivationTest::fetchesExplicitDownloadUrlAsGiven()
{
    const QByteArray content("from the mirror");
    m_server->route(QStringLiteral("/mirror/blob.bin"), answer(200, content));
    DownloadEntry entry = entryFor(QStringLiteral("client/blob.bin"), content);
    // The query already holds an encoded space; the request target must show it unchanged, not
    // encoded a second time, and nothing under /files/ is requested.
    entry.downloadUrl = m_server->baseUrl() + QStringLiteral("/mirror/blob.bin?token=a%20b&x=1");

    const Outcome outcome = activate(entry, 0, entry.size);
    QVERIFY(outcome.ok);
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(m_server->requests().first().target, QByteArray("/mirror/blob.bin?token=a%20b&x=1"));
    QCOMPARE(readFile(entry.localPath), content);
}

void FileActivationTest::acceptsEmptyFileOfSizeZero()
{
    serveFiles(QByteArray());
    const DownloadEntry entry = entryFor(QStringLiteral("client/new/empty.txt"), QByteArray());
    // An empty file's CRC is zero, still printed with all eight digits.
    QCOMPARE(entry.crc32, QStringLiteral("00000000"));

    // Both the size and the totals are zero: the file must still be created, and without a total
    // no progress value is sent.
    const Outcome outcome = activate(entry, 0, 0);
    QVERIFY2(outcome.ok, qPrintable(outcome.stage + QLatin1Char(' ') + outcome.detail));
    QVERIFY(QFileInfo(entry.localPath).isFile());
    QCOMPARE(QFileInfo(entry.localPath).size(), qint64(0));
    QVERIFY(outcome.progress.isEmpty());
}

void FileActivationTest::replacesOldFileAndLeavesNothingBehind()
{
    const QByteArray content = patternBytes(200000);
    serveFiles(content);
    const DownloadEntry entry = entryFor(QStringLiteral("client/dx.exe"), content);
    // Existing content at the target forces the backup-and-replace path rather than a plain write.
    writeFile(entry.localPath, QByteArray("old version"));

    const Outcome outcome = activate(entry, 0, entry.size);
    QVERIFY(outcome.ok);
    QCOMPARE(outcome.stage, QString());
    QCOMPARE(readFile(entry.localPath), content);
    // Neither the .update.part download file nor the .update.bak backup may remain after a
    // success.
    QVERIFY(!QFile::exists(entry.localPath + QStringLiteral(".update.part")));
    QVERIFY(!QFile::exists(entry.localPath + QStringLiteral(".update.bak")));
}

void FileActivationTest::matchesLowerCasePublishedCrc()
{
    const QByteArray content("123456789");
    serveFiles(content);
    DownloadEntry entry = entryFor(QStringLiteral("client/lower.txt"), content);
    entry.crc32 = QStringLiteral("cbf43926");

    QVERIFY(activate(entry, 0, entry.size).ok);
    QCOMPARE(m_server->requests().first().target, QByteArray("/files/client/lower.txt?v=cbf43926"));
}

void FileActivationTest::rejectsWrongSizeKeepingOldFile()
{
    const QByteArray published("12345");
    // One extra byte: the size check expects 5 and receives 6.
    serveFiles(published + 'X');
    const DownloadEntry entry = entryFor(QStringLiteral("client/data.pak"), published);
    writeFile(entry.localPath, QByteArray("old"));

    const Outcome outcome = activate(entry, 0, entry.size);
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.stage, QStringLiteral("validacao_tamanho"));
    QCOMPARE(outcome.message, QStringLiteral("Arquivo baixado possui tamanho diferente do publicado."));
    // The detail gives the published size first, then the received size.
    QCOMPARE(outcome.detail, QStringLiteral("esperado=5 recebido=6"));
    QCOMPARE(readFile(entry.localPath), QByteArray("old"));
    QVERIFY(!QFile::exists(entry.localPath + QStringLiteral(".update.part")));
    QVERIFY(!QFile::exists(entry.localPath + QStringLiteral(".update.bak")));
}

void FileActivationTest::rejectsCorruptedDownloadKeepingOldFile()
{
    const QByteArray published("123456789");
    // Same length as the published bytes, so the size check passes and only the CRC check fails.
    // The detail shows the published CRC, then the CRC of the bytes received.
    const QByteArray corrupted("123456780");
    serveFiles(corrupted);
    const DownloadEntry entry = entryFor(QStringLiteral("client/data.pak"), published);
    writeFile(entry.localPath, QByteArray("old"));

    const Outcome outcome = activate(entry, 0, entry.size);
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.stage, QStringLiteral("validacao_crc"));
    QCOMPARE(outcome.message, QStringLiteral("CRC32 do arquivo baixado não confere com o publicado."));
    QCOMPARE(outcome.detail, QStringLiteral("esperado=CBF43926 recebido=") + referenceCrc(corrupted));
    QCOMPARE(readFile(entry.localPath), QByteArray("old"));
    QVERIFY(!QFile::exists(entry.localPath + QStringLiteral(".update.part")));
}

void FileActivationTest::reportsFailedTransferWithItsAddress()
{
    // A 404 ends in the download stage, and the detail holds the full address requested, including
    // its ?v= suffix.
    m_server->route(QStringLiteral("/files/"), answer(404, QByteArray("nope")));
    const DownloadEntry entry = entryFor(QStringLiteral("client/gone.dat"), QByteArray("x"));
    writeFile(entry.localPath, QByteArray("old"));

    const Outcome outcome = activate(entry, 0, entry.size);
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.stage, QStringLiteral("download"));
    QCOMPARE(outcome.message, QStringLiteral("Falha ao baixar o arquivo da atualização."));
    QCOMPARE(outcome.detail, m_server->baseUrl() + QStringLiteral("/files/client/gone.dat?v=") + entry.crc32);
    QCOMPARE(readFile(entry.localPath), QByteArray("old"));
    QVERIFY(!QFile::exists(entry.localPath + QStringLiteral(".update.part")));
}

void FileActivationTest::restoresLeftoverBackupBeforeDownloading()
{
    // The earlier run stopped after moving the old file aside; this one fails its download, so
    // the only thing that can have put the old file back is the recovery step.
    m_server->route(QStringLiteral("/files/"), answer(500, QByteArray()));
    const DownloadEntry entry = entryFor(QStringLiteral("client/dx.exe"), QByteArray("new"));
    // Only the backup exists; there is no current file at the target.
    writeFile(entry.localPath + QStringLiteral(".update.bak"), QByteArray("old client"));

    const Outcome outcome = activate(entry, 0, entry.size);
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.stage, QStringLiteral("download"));
    QCOMPARE(readFile(entry.localPath), QByteArray("old client"));
    // The backup has gone and its content sits at the target path.
    QVERIFY(!QFile::exists(entry.localPath + QStringLiteral(".update.bak")));
}

void FileActivationTest::removesLeftoverPartFile()
{
    m_server->route(QStringLiteral("/files/"), answer(404, QByteArray()));
    const DownloadEntry entry = entryFor(QStringLiteral("client/dx.exe"), QByteArray("new"));
    writeFile(entry.localPath, QByteArray("current"));
    // Both leftovers sit beside a current file. After the failed download the part file and the
    // stale backup must both be gone, and the backup must not be restored over the current file.
    writeFile(entry.localPath + QStringLiteral(".update.part"), QByteArray("half a download"));
    writeFile(entry.localPath + QStringLiteral(".update.bak"), QByteArray("stale backup"));

    QVERIFY(!activate(entry, 0, entry.size).ok);
    QVERIFY(!QFile::exists(entry.localPath + QStringLiteral(".update.part")));
    QVERIFY(!QFile::exists(entry.localPath + QStringLiteral(".update.bak")));
    QCOMPARE(readFile(entry.localPath), QByteArray("current"));
}

void FileActivationTest::keepsOldFileWhenBackupCannotBeMade()
{
    // An immutable folder under the backup name cannot be removed nor renamed over, even by root,
    // so moving the old file aside fails.
    const QByteArray content("fresh");
    serveFiles(content);
    const DownloadEntry entry = entryFor(QStringLiteral("client/locked.dll"), content);
    writeFile(entry.localPath, QByteArray("in use"));
    // A file written inside makes .update.bak a non-empty folder before the immutable attribute is
    // set on it.
    writeFile(entry.localPath + QStringLiteral(".update.bak/blocker"), QByteArray("x"));
    const ImmutableFile blocker(entry.localPath + QStringLiteral(".update.bak"));
    // isSet reports whether the attribute could be applied; where it could not, the test is
    // skipped instead of failing.
    if (!blocker.isSet())
        QSKIP("this file system or these rights do not allow the immutable attribute");

    const Outcome outcome = activate(entry, 0, entry.size);
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.stage, QStringLiteral("backup"));
    QCOMPARE(
        outcome.message, QStringLiteral("Não foi possível mover o arquivo antigo para backup. Ele pode estar em uso."));
    // The detail names the file that could not be moved aside.
    QCOMPARE(outcome.detail, entry.localPath);
    QCOMPARE(readFile(entry.localPath), QByteArray("in use"));
    QVERIFY(!QFile::exists(entry.localPath + QStringLiteral(".update.part")));
}

void FileActivationTest::clearsObstaclesInsideClientFolder_data()
{
    QTest::addColumn<QString>("obstacle"); // relative to the data folder; a name ending in "/" is a folder
    // A folder, with content, sits at the exact path the file must take.
    QTest::newRow("folder_where_file_goes") << QStringLiteral("client/sub/a.dll/inner/x.txt");
    QTest::newRow("leftover_backup_folder") << QStringLiteral("client/sub/a.dll.update.bak/x.txt");
    QTest::newRow("leftover_part_folder") << QStringLiteral("client/sub/a.dll.update.part/x.txt");
    // client/sub is a file, so the folder that the download needs cannot exist until that file is
    // cleared.
    QTest::newRow("file_where_folder_goes") << QStringLiteral("client/sub");
}

// Each of these used to fail the same file at every later run.
void FileActivationTest::clearsObstaclesInsideClientFolder()
{
    QFETCH(QString, obstacle);
    const QByteArray content("fresh");
    serveFiles(content);
    const DownloadEntry entry = entryFor(QStringLiteral("client/sub/a.dll"), content);
    writeFile(m_dir->path() + QLatin1Char('/') + obstacle, QByteArray("in the way"));
    // A canary outside, linked into the client folder next to the obstacle, must survive (where the
    // volume holds links at all; exFAT does not).
    writeFile(m_dir->path() + QStringLiteral("/outside/canary.txt"), QByteArray("alive"));
    // The link is made only where holdsSymlinks allows it; without the link, the canary must still
    // survive.
    if (holdsSymlinks(m_dir->path()))
        QVERIFY(
            QFile::link(m_dir->path() + QStringLiteral("/outside"), m_dir->path() + QStringLiteral("/client/linked")));

    const Outcome outcome = activate(entry, 0, entry.size);
    QVERIFY2(outcome.ok, qPrintable(outcome.stage + QLatin1Char(' ') + outcome.detail));
    QCOMPARE(readFile(entry.localPath), content);
    // Only a.dll may remain in client/sub, so every obstacle and leftover has been removed.
    QCOMPARE(QDir(m_dir->path() + QStringLiteral("/client/sub")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("a.dll") });
    QCOMPARE(readFile(m_dir->path() + QStringLiteral("/outside/canary.txt")), QByteArray("alive"));
}

void FileActivationTest::stopsBodyPassingPublishedSize_data()
{
    QTest::addColumn<ScriptedResponse>("response");
    QTest::addColumn<qint64>("received"); // -1: whatever the first chunk past the size held

    // An endless body without a length: cut off at the first chunk that passes the 10 bytes.
    ScriptedResponse endless;
    endless.sendContentLength = false;
    // 1 TiB of generated body, so the test can finish only if the download stops reading once it
    // passes the 10 published bytes.
    endless.generatedBytes = qint64(1) << 40;
    QTest::newRow("endless_body") << endless << qint64(-1);

    ScriptedResponse endlessChunked;
    // The same endless body, framed with chunked transfer encoding.
    endlessChunked.headers.append({ QByteArray("Transfer-Encoding"), QByteArray("chunked") });
    endlessChunked.generatedBytes = qint64(1) << 40;
    QTest::newRow("endless_chunked_body") << endlessChunked << qint64(-1);

    // A huge announced length: refused on the length alone, before a byte is written.
    ScriptedResponse oversized;
    oversized.generatedBytes = qint64(3) << 30;
    // 3 GiB announced; the received count reported must be that announced length, 3221225472.
    QTest::newRow("oversized_announced_body") << oversized << qint64(3) * 1024 * 1024 * 1024;
}

void FileActivationTest::stopsBodyPassingPublishedSize()
{
    QFETCH(ScriptedResponse, response);
    QFETCH(qint64, received);
    m_server->route(QStringLiteral("/files/"), response);
    const QByteArray content("0123456789");
    DownloadEntry entry = entryFor(QStringLiteral("client/ten.dat"), content);
    writeFile(entry.localPath, "old file");

    const Outcome outcome = activate(entry, 0, entry.size);
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.stage, QStringLiteral("validacao_tamanho"));
    QCOMPARE(outcome.message, QStringLiteral("Arquivo baixado possui tamanho diferente do publicado."));
    QVERIFY2(outcome.detail.startsWith(QLatin1String("esperado=10 recebido=")), qPrintable(outcome.detail));
    // section(..., 2) takes the text after the second '=', the received count: "esperado=10
    // recebido=17" gives 17.
    const qint64 seen = outcome.detail.section(QLatin1Char('='), 2).toLongLong();
    // For the endless rows the count is only bounded, above 10 and at most 1 MiB, so reading
    // stopped soon after the limit was passed.
    if (received >= 0)
        QCOMPARE(seen, received);
    else
        QVERIFY2(seen > 10 && seen <= qint64{1024} * 1024, qPrintable(outcome.detail));
    QCOMPARE(readFile(entry.localPath), QByteArray("old file"));
    QVERIFY(!QFileInfo::exists(entry.localPath + QStringLiteral(".update.part")));
    QVERIFY(!QFileInfo::exists(entry.localPath + QStringLiteral(".update.bak")));
}

void FileActivationTest::refusesPlainHttpFileUnderHttpsServer()
{
    // The server would answer, but this file address must never be requested.
    serveFiles("content");
    DownloadEntry entry = entryFor(QStringLiteral("client/a.txt"), "content");
    entry.downloadUrl = m_server->baseUrl() + QStringLiteral("/files/client/a.txt");
    writeFile(entry.localPath, "old file");

    Outcome outcome;
    // The base address is https while the file address is plain http on the test server, and empty
    // callbacks are passed. The failure is reported as the download stage with the file address as
    // detail, and no request is made.
    outcome.ok = downloadAndActivate(entry, QStringLiteral("https://127.0.0.1:1"), 0, entry.size, {}, {}, outcome.stage,
        outcome.message, outcome.detail);
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.stage, QStringLiteral("download"));
    QCOMPARE(outcome.message, QStringLiteral("Falha ao baixar o arquivo da atualização."));
    QCOMPARE(outcome.detail, entry.downloadUrl);
    QCOMPARE(m_server->requests().size(), 0);
    QCOMPARE(readFile(entry.localPath), QByteArray("old file"));
}

void FileActivationTest::reportsProgressWithinTenToNinety()
{
    const int size = 1048576;
    const QByteArray content = patternBytes(size);
    serveFiles(content, 65536);
    const DownloadEntry entry = entryFor(QStringLiteral("client/big.pak"), content);

    // Second file of a run of four equal files.
    const Outcome outcome = activate(entry, size, 4 * qint64(size));
    QVERIFY(outcome.ok);
    QVERIFY(!outcome.progress.isEmpty());
    // Starting at 10, each value must be at least the one before it and at most 90.
    int previous = 10;
    for (const int value : outcome.progress) {
        QVERIFY2(value >= previous && value <= 90, qPrintable(QString::number(value)));
        previous = value;
    }
    // Progress is 10 plus 80 times done over total: 1 MiB of 4 MiB already done puts the start at
    // 10 + 80 × 1/4 = 30, and finishing at 2 MiB gives 10 + 80 × 1/2 = 50.
    QCOMPARE(outcome.progress.first() >= 30, true);
    QCOMPARE(outcome.progress.last(), 50);
    QCOMPARE(outcome.megabytes.size(), outcome.progress.size());
    // Megabytes are 1048576-byte units with three decimals: 2097152 of 4194304 bytes prints as
    // 2.000/4.000.
    QCOMPARE(outcome.megabytes.last(), QStringLiteral("2.000/4.000 MBs"));
}

void FileActivationTest::capsProgressAtNinety()
{
    const QByteArray content("0123456789");
    serveFiles(content);
    const DownloadEntry entry = entryFor(QStringLiteral("client/extra.txt"), content);

    // The run's total already counted up; a larger file than announced must not push past 90.
    const Outcome outcome = activate(entry, 1000, 1000);
    QVERIFY(outcome.ok);
    QVERIFY(!outcome.progress.isEmpty());
    // bytesDone already equals the total, so every value is the cap of 90. The 10 extra bytes
    // still count: 1010 bytes and the 1000-byte total both round to 0.001 MB.
    for (const int value : outcome.progress)
        QCOMPARE(value, 90);
    QCOMPARE(outcome.megabytes.last(), QStringLiteral("0.001/0.001 MBs"));
}

void FileActivationTest::sendsNoProgressWithoutTotal()
{
    const QByteArray content("0123456789");
    serveFiles(content);
    const DownloadEntry entry = entryFor(QStringLiteral("client/extra.txt"), content);

    // With a total of 0, no progress value is sent, yet the megabyte text still arrives, with the
    // 10 bytes rounding to 0.000.
    const Outcome outcome = activate(entry, 0, 0);
    QVERIFY(outcome.ok);
    QVERIFY(outcome.progress.isEmpty());
    QCOMPARE(outcome.megabytes.last(), QStringLiteral("0.000/0.000 MBs"));
}

QTEST_GUILESS_MAIN(FileActivationTest)
#include "tst_fileactivation.moc"
