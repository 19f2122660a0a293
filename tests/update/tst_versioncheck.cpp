/*
 * Tests the version-check helpers against a throwaway data folder and a local HTTP server. Each
 * test gets a fresh temporary directory whose "data" subpath is installed as the data folder
 * before the test and cleared afterward. Client detection and local version writes and reads all
 * land there. The fetch cases route two paths on the test server and check both the returned
 * version and how often each path was requested, showing the second path is asked only when the
 * first gives nothing usable.
 */
#include "TestHttpServer.h"
#include "TestTree.h"
#include "update/VersionCheck.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class VersionCheckTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void seesClientByEitherExecutable_data();
    void seesClientByEitherExecutable();
    void writesBareVersionCreatingFolder();
    void fetchesServerVersionWithFallback_data();
    void fetchesServerVersionWithFallback();

private:
    // Held by pointer so each test gets a new directory, destroyed in cleanup along with its
    // contents.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_data;
};

void VersionCheckTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The "data" folder is only named here, never created, so the helpers under test must cope
    // with it being absent.
    m_data = m_dir->filePath(QStringLiteral("data"));
    setDataFolderPathForTesting(m_data);
}

void VersionCheckTest::cleanup()
{
    // Clears the override before the directory it points at is removed.
    setDataFolderPathForTesting(QString());
    m_dir.reset();
}

void VersionCheckTest::seesClientByEitherExecutable_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<bool>("present");

    QTest::newRow("nothing") << QStringList() << QStringList() << false;
    // A stray file and a name that merely starts with the executable name do not count as a
    // client.
    QTest::newRow("other_files_only") << QStringList { QStringLiteral("client/version"),
        QStringLiteral("client/DX.EXE.bak") }
                                      << QStringList() << false;
    QTest::newRow("dx_only") << QStringList { QStringLiteral("client/dx.exe") } << QStringList() << true;
    QTest::newRow("gl_only") << QStringList { QStringLiteral("client/gl.exe") } << QStringList() << true;
    // A directory named like the executable counts, so detection goes by path existence rather
    // than file type.
    QTest::newRow("folder_named_dx") << QStringList() << QStringList { QStringLiteral("client/dx.exe") } << true;
    // The executable must sit under "client"; one at the data root is ignored.
    QTest::newRow("outside_client") << QStringList { QStringLiteral("dx.exe") } << QStringList() << false;
}

void VersionCheckTest::seesClientByEitherExecutable()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, folders);
    QFETCH(bool, present);

    for (const QString &file : files)
        writeFile(m_data + QLatin1Char('/') + file, QByteArray("x"));
    for (const QString &folder : folders)
        QVERIFY(QDir().mkpath(m_data + QLatin1Char('/') + folder));
    QCOMPARE(isClientPresent(), present);
}

void VersionCheckTest::writesBareVersionCreatingFolder()
{
    const QString path = m_data + QStringLiteral("/client/version");
    writeLocalVersion(QStringLiteral("2.1-ção"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Raw bytes equal the UTF-8 text exactly, so the file holds the bare version with no newline
    // or other framing.
    QCOMPARE(file.readAll(), QStringLiteral("2.1-ção").toUtf8());
    file.close();
    QCOMPARE(readLocalVersion(), QStringLiteral("2.1-ção"));

    // A shorter version replaces the whole content.
    writeLocalVersion(QStringLiteral("3"));
    // Reading back only "3" shows the earlier, longer content was truncated, not overwritten in
    // place.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("3"));
}

void VersionCheckTest::fetchesServerVersionWithFallback_data()
{
    QTest::addColumn<int>("primaryStatus");
    QTest::addColumn<QByteArray>("primaryBody");
    QTest::addColumn<int>("fallbackStatus");
    QTest::addColumn<QByteArray>("fallbackBody");
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("fallbackRequests");

    // Surrounding whitespace and line endings are trimmed: " 2.5\r\n" yields "2.5".
    QTest::newRow("primary") << 200 << QByteArray(" 2.5\r\n") << 200 << QByteArray("other") << QStringLiteral("2.5")
                             << 0;
    // The body is 8 bytes with an embedded NUL; only the text before it is kept.
    QTest::newRow("primary_up_to_nul") << 200 << QByteArray("2.6\0junk", 8) << 200 << QByteArray("x")
                                       << QStringLiteral("2.6") << 0;
    QTest::newRow("primary_missing") << 404 << QByteArray("no") << 200 << QByteArray("1.9\n") << QStringLiteral("1.9")
                                     << 1;
    // A whitespace-only body counts as no version and triggers the fallback.
    QTest::newRow("primary_blank") << 200 << QByteArray(" \r\n ") << 200 << QByteArray("1.8") << QStringLiteral("1.8")
                                   << 1;
    // A 500 status discards the body even though "2.0" looks valid.
    QTest::newRow("primary_error") << 500 << QByteArray("2.0") << 200 << QByteArray("1.7") << QStringLiteral("1.7")
                                   << 1;
    // Failure on both paths yields an empty string.
    QTest::newRow("both_missing") << 404 << QByteArray() << 404 << QByteArray() << QString() << 1;
    QTest::newRow("fallback_blank") << 404 << QByteArray() << 200 << QByteArray("  ") << QString() << 1;
}

void VersionCheckTest::fetchesServerVersionWithFallback()
{
    QFETCH(int, primaryStatus);
    QFETCH(QByteArray, primaryBody);
    QFETCH(int, fallbackStatus);
    QFETCH(QByteArray, fallbackBody);
    QFETCH(QString, version);
    QFETCH(int, fallbackRequests);

    TestHttpServer server;
    server.route(QStringLiteral("/version.quillmere"), answer(primaryStatus, primaryBody));
    server.route(QStringLiteral("/version.element"), answer(fallbackStatus, fallbackBody));

    QCOMPARE(fetchRemoteVersion(server.baseUrl()), version);
    // The primary path is requested exactly once, so a bad answer is never retried.
    QCOMPARE(server.requestCount(QStringLiteral("/version.quillmere")), 1);
    QCOMPARE(server.requestCount(QStringLiteral("/version.element")), fallbackRequests);
}

QTEST_GUILESS_MAIN(VersionCheckTest)
#include "tst_versioncheck.moc"
