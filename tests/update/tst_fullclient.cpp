#include "ImmutableFlag.h"
#include "TestHttpServer.h"
#include "TestTree.h"
#include "ZipBuilder.h"
#include "service/DataFolder.h"
#include "update/FullClient.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Entries = QList<QPair<QString, QByteArray>>; // a name ending in "/" is a folder entry
using FileMap = QMap<QString, QByteArray>;

Q_DECLARE_METATYPE(Entries)
Q_DECLARE_METATYPE(FileMap)

namespace {

ZipBuilder builderFor(const Entries &entries)
{
    ZipBuilder builder;
    for (const auto &entry : entries) {
        if (entry.first.endsWith(QLatin1Char('/')) || entry.first.endsWith(QLatin1Char('\\')))
            builder.addFolder(entry.first);
        else
            builder.addFile(entry.first, entry.second);
    }
    return builder;
}

// Every file under folder, by path relative to it, with its content.
FileMap filesUnder(const QString &folder)
{
    FileMap files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            files.insert(QDir(folder).relativeFilePath(path), file.readAll());
    }
    return files;
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

const FileMap oldClient { { QStringLiteral("dx.exe"), "old dx" }, { QStringLiteral("version"), "1.0" },
    { QStringLiteral("data/old.txt"), "old only" } };

} // namespace

class FullClientTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void extractsEntries_data();
    void extractsEntries();
    void rejectsEntryLeavingTarget_data();
    void rejectsEntryLeavingTarget();
    void failsOnDamagedEntry_data();
    void failsOnDamagedEntry();
    void failsOnFileThatIsNotAnArchive();

    void installsClientWhereNoneWas();
    void replacesExistingClientAsAWhole();
    void keepsOldClientWhenArchiveIsRejected_data();
    void keepsOldClientWhenArchiveIsRejected();
    void clearsLeftoverFolders();
    void putsBackupBackWhenClientFolderIsMissing_data();
    void putsBackupBackWhenClientFolderIsMissing();
    void keepsOldClientWhenItCannotBeMovedAside();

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
    QString m_immutable;
};

void FullClientTest::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_data = m_root->filePath(QStringLiteral("launcher/data"));
    QVERIFY(QDir().mkpath(m_data));
    QVERIFY(QDir().mkpath(m_root->filePath(QStringLiteral("cwd"))));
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

void FullClientTest::extractsEntries_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<FileMap>("expected");

    QTest::newRow("common_root_dropped") << Entries { { "Client/", {} }, { "Client/dx.exe", "dx" },
        { "Client/data/", {} }, { "Client/data/a.txt", "a" } }
                                         << FileMap { { "dx.exe", "dx" }, { "data/a.txt", "a" } };
    QTest::newRow("top_level_as_is") << Entries { { "dx.exe", "dx" }, { "data/a.txt", "a" } }
                                     << FileMap { { "dx.exe", "dx" }, { "data/a.txt", "a" } };
    QTest::newRow("backslash_names") << Entries { { "Client\\dx.exe", "dx" }, { "Client\\data\\a.txt", "a" },
        { "Client\\data\\b\\c.txt", "c" } }
                                     << FileMap { { "dx.exe", "dx" }, { "data/a.txt", "a" }, { "data/b/c.txt", "c" } };
    QTest::newRow("two_top_folders_kept")
        << Entries { { "A/x.txt", "x" }, { "B/y.txt", "y" } } << FileMap { { "A/x.txt", "x" }, { "B/y.txt", "y" } };
    QTest::newRow("root_differs_in_case_only") << Entries { { "Client/dx.exe", "dx" }, { "client/gl.exe", "gl" } }
                                               << FileMap { { "Client/dx.exe", "dx" }, { "client/gl.exe", "gl" } };
    QTest::newRow("harmless_dotdot_inside") << Entries { { "dx.exe", "dx" }, { "data/../data2/a.txt", "a" } }
                                            << FileMap { { "dx.exe", "dx" }, { "data2/a.txt", "a" } };
    QTest::newRow("empty_file_and_bigger_file") << Entries { { "dx.exe", QByteArray(3 * 1024 * 1024 + 17, 'q') },
        { "empty.txt", {} } } << FileMap { { "dx.exe", QByteArray(3 * 1024 * 1024 + 17, 'q') }, { "empty.txt", {} } };
    // Big entries are not inflated whole in memory but streamed.
    QTest::newRow("file_above_whole_entry_limit") << Entries { { "dx.exe", QByteArray(9 * 1024 * 1024 + 5, 'q') },
        { "gl.exe", "gl" } } << FileMap { { "dx.exe", QByteArray(9 * 1024 * 1024 + 5, 'q') }, { "gl.exe", "gl" } };
}

void FullClientTest::extractsEntries()
{
    QFETCH(Entries, entries);
    QFETCH(FileMap, expected);
    writeArchive(entries);
    const QString target = m_root->filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));

    QVERIFY(extractArchive(m_archive, target));
    QCOMPARE(filesUnder(target), expected);
}

void FullClientTest::rejectsEntryLeavingTarget_data()
{
    QTest::addColumn<Entries>("entries");

    QTest::newRow("zip_entry_dotdot") << Entries { { "dx.exe", "dx" }, { "../outside.txt", "out" } };
    QTest::newRow("zip_entry_dotdot_alone") << Entries { { "../outside.txt", "out" } };
    QTest::newRow("zip_entry_dotdot_backslash") << Entries { { "dx.exe", "dx" }, { "..\\outside.txt", "out" } };
    QTest::newRow("zip_entry_dotdot_under_root")
        << Entries { { "Client/dx.exe", "dx" }, { "Client/../../outside.txt", "out" } };
    QTest::newRow("zip_entry_sibling_folder") << Entries { { "dx.exe", "dx" }, { "../target2/outside.txt", "out" } };
    QTest::newRow("zip_entry_absolute") << Entries { { "dx.exe", "dx" }, { "/outside.txt", "out" } };
    QTest::newRow("zip_entry_drive_letter") << Entries { { "dx.exe", "dx" }, { "C:/outside.txt", "out" } };
    QTest::newRow("zip_entry_drive_letter_backslash") << Entries { { "dx.exe", "dx" }, { "C:\\outside.txt", "out" } };
    QTest::newRow("zip_entry_device_prefix") << Entries { { "dx.exe", "dx" }, { "\\\\?\\C:\\outside.txt", "out" } };
}

void FullClientTest::rejectsEntryLeavingTarget()
{
    QFETCH(Entries, entries);
    writeArchive(entries);
    const QString outer = m_root->filePath(QStringLiteral("outer"));
    const QString target = outer + QStringLiteral("/target");
    QVERIFY(QDir().mkpath(target));

    QVERIFY(!extractArchive(m_archive, target));
    QCOMPARE(entriesOf(outer), QStringList { QStringLiteral("target") });
    QVERIFY(!QFile::exists(QStringLiteral("/outside.txt")));
    for (const QString &file : filesUnder(target).keys())
        QVERIFY2(!file.contains(QLatin1String("outside")), qPrintable(file));
}

namespace {

// Text over a four-letter alphabet: deflate shrinks it, but not so far that its compressed bytes are
// few, so the middle of a one-entry archive lies inside them.
QByteArray fourLetterText(int size)
{
    QByteArray text(size, Qt::Uninitialized);
    QRandomGenerator random(7);
    for (char &c : text)
        c = "acgt"[random.bounded(4)];
    return text;
}

} // namespace

void FullClientTest::failsOnDamagedEntry_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("stored");

    QTest::newRow("stored") << QByteArray("client executable bytes ").repeated(200) << true;
    QTest::newRow("deflated") << fourLetterText(64 * 1024) << false;
    QTest::newRow("deflated_above_whole_entry_limit") << fourLetterText(9 * 1024 * 1024) << false;
}

void FullClientTest::failsOnDamagedEntry()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, stored);
    ZipBuilder builder;
    builder.addFile(QStringLiteral("dx.exe"), content, stored);
    QVERIFY(builder.write(m_archive));
    if (stored) {
        QVERIFY(ZipBuilder::corruptContent(m_archive, content));
    } else {
        QFile file(m_archive);
        QVERIFY2(file.open(QIODevice::ReadWrite), qPrintable(file.errorString()));
        const qint64 middle = file.size() / 2;
        QVERIFY(file.seek(middle));
        char byte = 0;
        QVERIFY(file.getChar(&byte));
        QVERIFY(file.seek(middle));
        QVERIFY(file.putChar(char(byte ^ 0x5A)));
    }
    const QString target = m_root->filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));

    QVERIFY(!extractArchive(m_archive, target));
}

void FullClientTest::failsOnFileThatIsNotAnArchive()
{
    QVERIFY(tryWriteFile(m_archive, "this is not a zip archive"));
    const QString target = m_root->filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));

    QVERIFY(!extractArchive(m_archive, target));
    QVERIFY(!extractArchive(m_root->filePath(QStringLiteral("missing.zip")), target));
    // An empty download is no archive either, not an archive without entries.
    QVERIFY(tryWriteFile(m_archive, QByteArray()));
    QVERIFY(!extractArchive(m_archive, target));
    QVERIFY(entriesOf(target).isEmpty());
}

void FullClientTest::installsClientWhereNoneWas()
{
    QVERIFY(QDir(m_data).removeRecursively()); // the data folder itself is made on the way
    writeArchive({ { "Client/gl.exe", "gl" }, { "Client/data/a.txt", "a" } });

    QVERIFY(installFullClient(QStringLiteral("client.zip")));
    QCOMPARE(filesUnder(m_data + QStringLiteral("/client")), (FileMap { { "gl.exe", "gl" }, { "data/a.txt", "a" } }));
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
    QVERIFY(QFile::exists(m_archive)); // removing the archive is the caller's business
}

void FullClientTest::replacesExistingClientAsAWhole()
{
    writeClient(m_data + QStringLiteral("/client"), oldClient);
    writeArchive({ { "dx.exe", "new dx" }, { "gl.exe", "new gl" } });

    QVERIFY(installFullClient(QStringLiteral("client.zip")));
    QCOMPARE(
        filesUnder(m_data + QStringLiteral("/client")), (FileMap { { "dx.exe", "new dx" }, { "gl.exe", "new gl" } }));
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
}

void FullClientTest::keepsOldClientWhenArchiveIsRejected_data()
{
    QTest::addColumn<Entries>("entries");

    QTest::newRow("not_a_client") << Entries { { "readme.txt", "hello" }, { "data/a.txt", "a" } };
    QTest::newRow("two_top_folders") << Entries { { "A/dx.exe", "dx" }, { "B/gl.exe", "gl" } };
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
    writeClient(m_data + QStringLiteral("/.client_full_new"), { { "dx.exe", "half" } });
    writeArchive(entries);

    QCOMPARE(installFullClient(QStringLiteral("client.zip")), installs);
    QCOMPARE(filesUnder(m_data + QStringLiteral("/client")), expected);
    QCOMPARE(entriesOf(m_data), QStringList { QStringLiteral("client") });
}

void FullClientTest::keepsOldClientWhenItCannotBeMovedAside()
{
    const QString client = m_data + QStringLiteral("/client");
    writeClient(client, oldClient);
    writeArchive({ { "dx.exe", "new dx" } });
    // An immutable folder cannot be renamed, not even by root: the stand-in for a client file in use.
    if (!setImmutable(client, true))
        QSKIP("this file system or these rights do not allow the immutable attribute");
    m_immutable = client;

    QVERIFY(!installFullClient(QStringLiteral("client.zip")));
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
    server.route(QStringLiteral("/version.quillmere"), answer(200, " 2.1 \r\n"));
    ScriptedResponse archive;
    archive.body = QByteArray(3 * 1048576 / 2, 'z'); // 1.5 MiB
    archive.sendContentLength = sendLength;
    archive.closeAfterBody = !sendLength;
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
    QCOMPARE(texts.first(), QStringLiteral("0.000/0.000MBs"));
    QVERIFY(texts.size() >= 2);
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last(), 100);
    const QList<int> during = progress.mid(0, progress.size() - 1);
    if (sendLength) {
        const QRegularExpression format(QStringLiteral("^\\d+\\.\\d{3}/1\\.500MBs$"));
        for (const QString &text : texts.mid(1))
            QVERIFY2(format.match(text).hasMatch(), qPrintable(text));
        QCOMPARE(texts.last(), QStringLiteral("1.500/1.500MBs"));
        QVERIFY(!during.isEmpty());
        for (int value : during)
            QVERIFY2(value >= 0 && value <= 99, qPrintable(QString::number(value)));
        QCOMPARE(during.last(), 99);
    } else {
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
    server.route(QStringLiteral("/version.quillmere"), answer(200, "  \n"));
    server.route(QStringLiteral("/version.element"), answer(404, ""));

    int calls = 0;
    QVERIFY(!downloadFullClient(
        server.baseUrl(), [&calls](int) { ++calls; }, [&calls](const QString &) { ++calls; }));
    QCOMPARE(calls, 0);
    QCOMPARE(server.requestCount(QStringLiteral("/version.element")), 1);
    for (const RecordedRequest &request : server.requests())
        QVERIFY(!request.path.startsWith("/fullclient/"));
    QVERIFY(!QFile::exists(m_archive));
}

void FullClientTest::downloadFailureLeavesNoArchive()
{
    TestHttpServer server;
    server.route(QStringLiteral("/version.element"), answer(200, "3.0"));
    ScriptedResponse cut;
    cut.body = QByteArray(64 * 1024, 'c');
    cut.announcedLength = 1024 * 1024; // the connection closes long before that
    cut.closeAfterBody = true;
    server.route(QStringLiteral("/fullclient/3.0.zip"), cut);

    QStringList texts;
    QVERIFY(!downloadFullClient(
        server.baseUrl(), ProgressCallback(), [&texts](const QString &text) { texts.append(text); }));
    QCOMPARE(server.requestCount(QStringLiteral("/fullclient/3.0.zip")), 1);
    QVERIFY(!QFile::exists(m_archive));
    QCOMPARE(texts.value(0), QStringLiteral("0.000/0.000MBs"));
}

QTEST_GUILESS_MAIN(FullClientTest)
#include "tst_fullclient.moc"
