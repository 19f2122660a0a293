/*
 * Checks installFullClient, restoreStrandedClient and downloadFullClient against a temporary tree.
 * init makes launcher/data the data folder through setDataFolderPathForTesting and makes cwd the
 * current directory, where client.zip is written. installFullClient takes the archive name
 * relative to that directory and replaces data/client as a whole, leaving only client in the data
 * folder. The .client_full_new and .client_full_backup folders from a stopped run are cleared or
 * put back on the next run. Rejected archives, a client that cannot be moved and too little space
 * all keep the old client. The download tests read a version file from a TestHttpServer and fetch
 * fullclient/<version>.zip into client.zip.
 */
#include "ArchiveFixtures.h"
#include "FileSystemImage.h"
#include "ImmutableFlag.h"
#include "TestHttpServer.h"
#include "TestTree.h"
#include "service/DataFolder.h"
#include "update/FullClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Includes a nested file and a file that no later archive contains, so any leftover of the old
// client would show after a replacement.
const FileMap oldClient { { QStringLiteral("dx.exe"), "old dx" }, { QStringLiteral("version"), "1.0" },
    { QStringLiteral("data/old.txt"), "old only" } };

} // namespace

class FullClientTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void installsClientWhereNoneWas();
    void replacesExistingClientAsAWhole();
    void keepsOldClientWhenArchiveIsRejected_data();
    void keepsOldClientWhenArchiveIsRejected();
    void clearsLeftoverFolders();
    void putsBackupBackWhenClientFolderIsMissing_data();
    void putsBackupBackWhenClientFolderIsMissing();
    void keepsOldClientWhenItCannotBeMovedAside();
    void removesLinkedFoldersAsLinksOnly_data();
    void removesLinkedFoldersAsLinksOnly();
    void refusesArchiveLargerThanFreeSpace();
    void restoresStrandedClient();

    void downloadReportsProgressAndMegabytes_data();
    void downloadReportsProgressAndMegabytes();
    void downloadWithoutServerVersionFetchesNothing();
    void downloadFailureLeavesNoArchive();

private:
    void writeClient(const QString &folder, const FileMap &files);
    void writeArchive(const Entries &entries);

    std::unique_ptr<QTemporaryDir> m_root;
    QString m_data;
    QString m_archive;
    // Path made immutable by the running test. cleanup clears the attribute so the tree can still
    // be deleted when a check returned early.
    QString m_immutable;
};

void FullClientTest::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_data = m_root->filePath(QStringLiteral("launcher/data"));
    QVERIFY(QDir().mkpath(m_data));
    QVERIFY(QDir().mkpath(m_root->filePath(QStringLiteral("cwd"))));
    // Making cwd the current directory lets the relative name client.zip resolve to m_archive.
    QVERIFY(QDir::setCurrent(m_root->filePath(QStringLiteral("cwd"))));
    setDataFolderPathForTesting(m_data);
    m_archive = m_root->filePath(QStringLiteral("cwd/client.zip"));
}

void FullClientTest::cleanup()
{
    if (!m_immutable.isEmpty())
        setImmutable(m_immutable, false);
    m_immutable.clear();
    setDataFolderPathForTesting(QString());
    // Leaves cwd before the tree is deleted, so the process is not left in a removed directory.
    QDir::setCurrent(QDir::tempPath());
    m_root.reset();
}

void FullClientTest::writeClient(const QString &folder, const FileMap &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY2(tryWriteFile(folder + QLatin1Char('/') + it.key(), it.value()), qPrintable(it.key()));
}

void FullClientTest::writeArchive(const Entries &entries)
{
    QString error;
    QVERIFY2(builderFor(entries).write(m_archive, &error), qPrintable(error));
}

void FullClientTest::installsClientWhereNoneWas()
{
    QVERIFY(QDir(m_data).removeRecursively()); // the data folder itself is made on the way
    // All entries sit under a single top folder, Client/, which is dropped: its contents land
    // directly in data/client.
    writeArchive({ { "Client/gl.exe", "gl" }, { "Client/data/a.txt", "a" } });

    QVERIFY(installFullClient(QStringLiteral("client.zip")));
    QCOMPARE(filesUnder(m_data + QStringLiteral("/client")), (FileMap { { "gl.exe", "gl" }, { "data/a.txt", "a" } }));
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
    QVERIFY(QFile::exists(m_archive)); // removing the archive is the caller's business
}

void FullClientTest::replacesExistingClientAsAWhole()
{
    writeClient(m_data + QStringLiteral("/client"), oldClient);
    // Entries at the archive root are taken as the client itself.
    writeArchive({ { "dx.exe", "new dx" }, { "gl.exe", "new gl" } });

    QVERIFY(installFullClient(QStringLiteral("client.zip")));
    QCOMPARE(
        filesUnder(m_data + QStringLiteral("/client")), (FileMap { { "dx.exe", "new dx" }, { "gl.exe", "new gl" } }));
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
}

void FullClientTest::keepsOldClientWhenArchiveIsRejected_data()
{
    QTest::addColumn<Entries>("entries");

    // Holds neither dx.exe nor gl.exe, which every accepted archive in these tests contains.
    QTest::newRow("not_a_client") << Entries { { "readme.txt", "hello" }, { "data/a.txt", "a" } };
    // Two top folders leave no single folder to take as the client.
    QTest::newRow("two_top_folders") << Entries { { "A/dx.exe", "dx" }, { "B/gl.exe", "gl" } };
    // One entry climbing out with .. rejects the whole archive, and outside.txt must not appear in
    // the data folder.
    QTest::newRow("zip_entry_dotdot") << Entries { { "dx.exe", "dx" }, { "../outside.txt", "out" } };
}

void FullClientTest::keepsOldClientWhenArchiveIsRejected()
{
    QFETCH(Entries, entries);
    writeClient(m_data + QStringLiteral("/client"), oldClient);
    writeArchive(entries);

    QVERIFY(!installFullClient(QStringLiteral("client.zip")));
    QCOMPARE(filesUnder(m_data + QStringLiteral("/client")), oldClient);
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
    QVERIFY(!QFile::exists(m_data + QStringLiteral("/outside.txt")));
}

void FullClientTest::clearsLeftoverFolders()
{
    writeClient(m_data + QStringLiteral("/client"), oldClient);
    // Leftovers from an earlier run, a stale new folder and an older backup, must both be gone
    // afterwards.
    writeClient(m_data + QStringLiteral("/.client_full_new"), { { "stale.txt", "stale" } });
    writeClient(m_data + QStringLiteral("/.client_full_backup"), { { "dx.exe", "older dx" } });
    writeArchive({ { "dx.exe", "new dx" } });

    QVERIFY(installFullClient(QStringLiteral("client.zip")));
    QCOMPARE(filesUnder(m_data + QStringLiteral("/client")), (FileMap { { "dx.exe", "new dx" } }));
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
}

void FullClientTest::putsBackupBackWhenClientFolderIsMissing_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<bool>("installs");
    QTest::addColumn<FileMap>("expected");

    // With the client missing, the backup is put back first; a good archive then replaces it, and
    // a rejected one leaves it in place as the client.
    QTest::newRow("next_archive_good") << Entries { { "dx.exe", "new dx" } } << true
                                       << FileMap { { "dx.exe", "new dx" } };
    QTest::newRow("next_archive_not_a_client") << Entries { { "readme.txt", "hello" } } << false << oldClient;
}

void FullClientTest::putsBackupBackWhenClientFolderIsMissing()
{
    QFETCH(Entries, entries);
    QFETCH(bool, installs);
    QFETCH(FileMap, expected);
    // An installation stopped right after moving the old client aside.
    writeClient(m_data + QStringLiteral("/.client_full_backup"), oldClient);
    // A half-filled new folder from the same stopped run.
    writeClient(m_data + QStringLiteral("/.client_full_new"), { { "dx.exe", "half" } });
    writeArchive(entries);

    QCOMPARE(installFullClient(QStringLiteral("client.zip")), installs);
    QCOMPARE(filesUnder(m_data + QStringLiteral("/client")), expected);
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
}

void FullClientTest::removesLinkedFoldersAsLinksOnly_data()
{
    QTest::addColumn<QString>("linkName");
    QTest::newRow("linked_client") << QStringLiteral("client");
    QTest::newRow("linked_leftover_backup") << QStringLiteral(".client_full_backup");
    QTest::newRow("linked_leftover_new") << QStringLiteral(".client_full_new");
}

// A player's folder kept elsewhere and linked into the data folder: the installation moves and
// removes the link, never what it points at.
void FullClientTest::removesLinkedFoldersAsLinksOnly()
{
    QFETCH(QString, linkName);
    // Skipped where the volume holds no symbolic links.
    if (!holdsSymlinks(m_data))
        QSKIP("this volume holds no symbolic links (exFAT), so none can lead out of the data folder");
    const QString outside = m_root->filePath(QStringLiteral("elsewhere"));
    writeClient(outside, { { "canary.txt", "alive" }, { "dx.exe", "linked dx" } });
    // For the leftover names, a real client is present too, so the install takes its usual replace
    // path.
    if (linkName != QLatin1String("client"))
        writeClient(m_data + QStringLiteral("/client"), oldClient);
    QVERIFY(QFile::link(outside, m_data + QLatin1Char('/') + linkName));
    writeArchive({ { "dx.exe", "new dx" } });

    QVERIFY(installFullClient(QStringLiteral("client.zip")));
    // The link's target keeps both of its files unchanged.
    QCOMPARE(filesUnder(outside), (FileMap { { "canary.txt", "alive" }, { "dx.exe", "linked dx" } }));
    // client ends up as a real folder, not the old link.
    QVERIFY(!QFileInfo(m_data + QStringLiteral("/client")).isSymLink());
    QCOMPARE(filesUnder(m_data + QStringLiteral("/client")), (FileMap { { "dx.exe", "new dx" } }));
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
}

// The declared sizes are summed before anything is unpacked: 8 MiB of zeros (a few KiB packed) on a
// 1 MiB volume fails at once with both numbers, the old client untouched.
void FullClientTest::refusesArchiveLargerThanFreeSpace()
{
    FileSystemImage volume;
    QString why;
    // A 1 MiB tmpfs holds the data folder; if it cannot be mounted, the test is skipped with the
    // reason.
    if (!volume.mount(FileSystemImage::Kind::Tmpfs, qint64(1024) * 1024, &why))
        QSKIP(qPrintable(QStringLiteral("no small volume for the data folder: ") + why));
    const QString data = volume.path() + QStringLiteral("/data");
    setDataFolderPathForTesting(data);
    writeClient(data + QStringLiteral("/client"), oldClient);
    writeArchive({ { "dx.exe", "new dx" }, { "data/big.pak", QByteArray(8 * 1024 * 1024, '\0') } });

    QString detail;
    QVERIFY(!installFullClient(QStringLiteral("client.zip"), &detail));
    const QRegularExpressionMatch numbers
        = QRegularExpression(QStringLiteral("^necessario=(\\d+) livre=(\\d+)$")).match(detail);
    QVERIFY2(numbers.hasMatch(), qPrintable(detail));
    // The amount needed is the sum of the declared sizes: 8388608 zero bytes plus the 6 bytes of
    // "new dx" gives 8388614.
    QCOMPARE(numbers.captured(1).toLongLong(), qint64(8) * 1024 * 1024 + 6);
    // The free space reported is below the 1 MiB size of the whole volume.
    QVERIFY(numbers.captured(2).toLongLong() < qint64(1024) * 1024);
    QCOMPARE(filesUnder(data + QStringLiteral("/client")), oldClient);
    QCOMPARE(entriesOf(data), QStringList { QStringLiteral("client") });
    // Reached only when every check passes; cleanup resets the path in any case.
    setDataFolderPathForTesting(m_data);
}

// Stopped between the two renames: no client, the old one as the backup. Moved back as it is.
void FullClientTest::restoresStrandedClient()
{
    writeClient(m_data + QStringLiteral("/.client_full_backup"), oldClient);
    // Returns true because it moved the backup back into place.
    QVERIFY(restoreStrandedClient());
    QCOMPARE(filesUnder(m_data + QStringLiteral("/client")), oldClient);
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });

    // With a client in place, a backup beside it is not touched.
    writeClient(m_data + QStringLiteral("/.client_full_backup"), { { "dx.exe", "older" } });
    // Returns false when a client is already present.
    QVERIFY(!restoreStrandedClient());
    QCOMPARE(filesUnder(m_data + QStringLiteral("/client")), oldClient);
}

void FullClientTest::keepsOldClientWhenItCannotBeMovedAside()
{
    const QString client = m_data + QStringLiteral("/client");
    writeClient(client, oldClient);
    writeArchive({ { "dx.exe", "new dx" } });
    // An immutable folder cannot be renamed, not even by root: the stand-in for a client file in use.
    if (!setImmutable(client, true))
        QSKIP("this file system or these rights do not allow the immutable attribute");
    // Recorded before any check so that cleanup can clear the attribute if a check fails.
    m_immutable = client;

    QVERIFY(!installFullClient(QStringLiteral("client.zip")));
    // Cleared here and m_immutable emptied, so cleanup does not clear it a second time.
    QVERIFY(setImmutable(client, false));
    m_immutable.clear();
    QCOMPARE(filesUnder(client), oldClient);
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
}

void FullClientTest::downloadReportsProgressAndMegabytes_data()
{
    QTest::addColumn<bool>("sendLength");

    QTest::newRow("with_content_length") << true;
    QTest::newRow("without_content_length") << false;
}

void FullClientTest::downloadReportsProgressAndMegabytes()
{
    QFETCH(bool, sendLength);
    TestHttpServer server;
    // The version text has blanks and a CRLF around it; the archive route shows that it is trimmed
    // to 2.1.
    server.route(QStringLiteral("/version.quillmere"), answer(200, " 2.1 \r\n"));
    ScriptedResponse archive;
    archive.body = QByteArray(3 * 1048576 / 2, 'z'); // 1.5 MiB
    archive.sendContentLength = sendLength;
    // Without a length, closing the connection marks the end of the body.
    archive.closeAfterBody = !sendLength;
    // 256 KiB chunks cut the 1.5 MiB body into six parts, so several progress steps are sent.
    archive.chunkSize = 256 * 1024;
    server.route(QStringLiteral("/fullclient/2.1.zip"), archive);

    QList<int> progress;
    QStringList texts;
    QVERIFY(downloadFullClient(
        server.baseUrl(), [&progress](int value) { progress.append(value); },
        [&texts](const QString &text) { texts.append(text); }));

    QFile file(m_archive);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), archive.body);
    QCOMPARE(server.requestCount(QStringLiteral("/fullclient/2.1.zip")), 1);

    QVERIFY(!texts.isEmpty());
    // The first text is sent before any byte arrives, with both counts at zero and no space before
    // MBs.
    QCOMPARE(texts.first(), QStringLiteral("0.000/0.000MBs"));
    QVERIFY(texts.size() >= 2);
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last(), 100);
    const QList<int> during = progress.mid(0, progress.size() - 1);
    if (sendLength) {
        // With a length, every later text shows the total: 1572864 / 1048576 = 1.500.
        const QRegularExpression format(QStringLiteral("^\\d+\\.\\d{3}/1\\.500MBs$"));
        for (const QString &text : texts.mid(1))
            QVERIFY2(format.match(text).hasMatch(), qPrintable(text));
        QCOMPARE(texts.last(), QStringLiteral("1.500/1.500MBs"));
        QVERIFY(!during.isEmpty());
        for (int value : during)
            QVERIFY2(value >= 0 && value <= 99, qPrintable(QString::number(value)));
        // Values during the transfer stop at 99; 100 comes only as the final value.
        QCOMPARE(during.last(), 99);
    } else {
        // Without a length the total stays 0.000 and no percentage is sent before the final one.
        const QRegularExpression format(QStringLiteral("^\\d+\\.\\d{3}/0\\.000MBs$"));
        for (const QString &text : texts.mid(1))
            QVERIFY2(format.match(text).hasMatch(), qPrintable(text));
        QCOMPARE(texts.last(), QStringLiteral("1.500/0.000MBs"));
        QVERIFY(during.isEmpty()); // the value jumps to 100 at the end
    }
}

void FullClientTest::downloadWithoutServerVersionFetchesNothing()
{
    TestHttpServer server;
    // A blank version from the first file causes the second version file to be requested once;
    // both give no version.
    server.route(QStringLiteral("/version.quillmere"), answer(200, "  \n"));
    server.route(QStringLiteral("/version.element"), answer(404, ""));

    int calls = 0;
    QVERIFY(!downloadFullClient(
        server.baseUrl(), [&calls](int) { ++calls; }, [&calls](const QString &) { ++calls; }));
    // Neither callback is called when no version is found.
    QCOMPARE(calls, 0);
    QCOMPARE(server.requestCount(QStringLiteral("/version.element")), 1);
    for (const RecordedRequest &request : server.requests())
        QVERIFY(!request.path.startsWith("/fullclient/"));
    QVERIFY(!QFile::exists(m_archive));
}

void FullClientTest::downloadFailureLeavesNoArchive()
{
    TestHttpServer server;
    // The archive is named after the version 3.0 read here.
    server.route(QStringLiteral("/version.element"), answer(200, "3.0"));
    ScriptedResponse cut;
    cut.body = QByteArray(64 * 1024, 'c');
    cut.announcedLength = qint64(1024) * 1024; // the connection closes long before that
    cut.closeAfterBody = true;
    server.route(QStringLiteral("/fullclient/3.0.zip"), cut);

    QStringList texts;
    // ProgressCallback() passes an empty progress callback.
    QVERIFY(!downloadFullClient(
        server.baseUrl(), ProgressCallback(), [&texts](const QString &text) { texts.append(text); }));
    // A body cut short is a network failure: tried three more times, then given up.
    QCOMPARE(server.requestCount(QStringLiteral("/fullclient/3.0.zip")), 4);
    // A failed download removes the partial client.zip.
    QVERIFY(!QFile::exists(m_archive));
    // value(0) yields an empty string when no text was sent, so this also checks that at least one
    // text arrived.
    QCOMPARE(texts.value(0), QStringLiteral("0.000/0.000MBs"));
}

QTEST_GUILESS_MAIN(FullClientTest)
#include "tst_fullclient.moc"
