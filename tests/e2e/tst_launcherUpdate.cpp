// The real VexelQuillmere against a real quillmere-server on loopback, and against nginx serving an
// export of the same repository: what each kind of run leaves on disk, in the launcher log and in
// the server's stored reports.
//
// The window stays open after an update, so a run counts as ended when its last step is visible
// from outside: the revision file naming the newest revision (written last by a successful run),
// or the error report stored by the server (sent last by a failed one). Then the test closes it.

#include "LauncherHarness.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace e2e;

namespace {

// Revision 1 is full version 1.0. Revision 2 changes dx.exe, adds data/c.txt and a name with a
// space and an accent, removes data/a.txt and the folders data/sub and old (with a subfolder),
// and turns the file "turn" into a folder.
const ClientFiles revisionOne = {
    { QStringLiteral("dx.exe"), "dx, revision one" },
    { QStringLiteral("gl.exe"), "gl, all revisions" },
    { QStringLiteral("data/a.txt"), "alpha" },
    { QStringLiteral("data/b.txt"), "beta" },
    { QStringLiteral("data/sub/s.txt"), "sub" },
    { QStringLiteral("old/o.txt"), "old" },
    { QStringLiteral("old/deep/d.txt"), "deep" },
    { QStringLiteral("turn"), "a file that becomes a folder" },
};
const ClientFiles revisionTwo = {
    { QStringLiteral("dx.exe"), "dx, revision two -- changed" },
    { QStringLiteral("gl.exe"), "gl, all revisions" },
    { QStringLiteral("data/b.txt"), "beta" },
    { QStringLiteral("data/c.txt"), "gamma" },
    { QStringLiteral("turn/inside.txt"), "inside" },
    { QString::fromUtf8("novo/\xC3\xA7 a.txt"), "novo" },
};

} // namespace

class LauncherUpdateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void firstInstallationFromTheArchiveThenTheRecentUpdates_data();
    void firstInstallationFromTheArchiveThenTheRecentUpdates();
    void incrementalUpdateAddsChangesAndRemovesFilesAndFolders_data();
    void incrementalUpdateAddsChangesAndRemovesFilesAndFolders();
    void verifyRepairsACorruptedAndAMissingFile_data();
    void verifyRepairsACorruptedAndAMissingFile();
    void corruptedFileOnTheServerFailsValidationAndTheNextGoodRunConverges_data();
    void corruptedFileOnTheServerFailsValidationAndTheNextGoodRunConverges();
    void withoutAServiceEndpointNoUpdateRuns_data();
    void withoutAServiceEndpointNoUpdateRuns();

private:
    bool publishBoth();
    // Publishes both revisions and starts the update server of the row's shape.
    void publishAndServe();
    // Runs the launcher until the revision file names revision; the launcher is then closed.
    void runUntilRevision(const QStringList &arguments, const QByteArray &revision);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_repo;
    std::unique_ptr<LauncherRoot> m_root;
    UpdateOrigin m_origin;
};

void LauncherUpdateTest::init()
{
    if (UpdateOrigin::missingForThisRow())
        QSKIP("nginx is not installed (scripts/install-deps installs nginx-light)");
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_repo = m_dir->filePath(QStringLiteral("repo"));
    m_root = std::make_unique<LauncherRoot>(m_dir->filePath(QStringLiteral("root")));
    QVERIFY(m_root->layOut());
}

void LauncherUpdateTest::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning("launcher log:\n%s\n%s", m_root->log().constData(), m_origin.diagnostics().constData());
    m_origin.stop();
}

bool LauncherUpdateTest::publishBoth()
{
    return publish(m_repo, m_dir->path(), revisionOne, QStringLiteral("1.0")).contains("published revision 1")
        && publish(m_repo, m_dir->path(), revisionTwo).contains("published revision 2");
}

void LauncherUpdateTest::publishAndServe()
{
    QFETCH(bool, throughNginx);
    QVERIFY(publishBoth());
    QVERIFY2(m_origin.start(throughNginx, m_repo, m_dir->path()), m_origin.diagnostics().constData());
}

void LauncherUpdateTest::runUntilRevision(const QStringList &arguments, const QByteArray &revision)
{
    LauncherProcess launcher;
    QVERIFY(launcher.start(*m_root, arguments));
    QTRY_VERIFY_WITH_TIMEOUT(m_root->revision() == revision || !launcher.running(), 120000);
    QVERIFY2(launcher.running(), launcher.output().constData());
    QCOMPARE(m_root->revision(), revision);
    launcher.kill();
}

void LauncherUpdateTest::firstInstallationFromTheArchiveThenTheRecentUpdates_data()
{
    UpdateOrigin::addColumn();
}

void LauncherUpdateTest::firstInstallationFromTheArchiveThenTheRecentUpdates()
{
    publishAndServe();
    if (QTest::currentTestFailed())
        return;

    runUntilRevision({}, "2");
    QCOMPARE(m_root->clientFiles(), revisionTwo);
    QCOMPARE(readFile(m_root->client() + QStringLiteral("/version")), QByteArray("1.0"));
    QCOMPARE(m_root->leftovers(), QStringList());
    QVERIFY(!QFileInfo::exists(m_root->root() + QStringLiteral("/client.zip")));
    QVERIFY2(m_root->log().contains("QUEUE rev -1 -> 2: 4 download(s), 4 delete(s)\n"), m_root->log().constData());
    QTRY_COMPARE_WITH_TIMEOUT(requestCount(m_origin, "GET /fullclient/1.0.zip"), 1, 10000);
    QCOMPARE(storedReports(m_repo).size(), 0);
}

void LauncherUpdateTest::incrementalUpdateAddsChangesAndRemovesFilesAndFolders_data()
{
    UpdateOrigin::addColumn();
}

void LauncherUpdateTest::incrementalUpdateAddsChangesAndRemovesFilesAndFolders()
{
    publishAndServe();
    if (QTest::currentTestFailed())
        return;
    m_root->installClient(revisionOne, "1.0", "1");

    runUntilRevision({}, "2");
    QCOMPARE(m_root->clientFiles(), revisionTwo);
    for (const char *gone : { "data/sub", "old", "turn/inside.txt.update.part" })
        QVERIFY2(!QFileInfo::exists(m_root->client() + QLatin1Char('/') + QLatin1String(gone)), gone);
    QVERIFY(QFileInfo(m_root->client() + QStringLiteral("/turn")).isDir());
    QCOMPARE(m_root->leftovers(), QStringList());
    QVERIFY2(m_root->log().contains("QUEUE rev 1 -> 2: 4 download(s), 4 delete(s)\n"), m_root->log().constData());
    QTRY_COMPARE_WITH_TIMEOUT(requestCount(m_origin, m_origin.fileRequest()), 4, 10000);
    QCOMPARE(requestCount(m_origin, "GET /fullclient/"), 0);
}

void LauncherUpdateTest::verifyRepairsACorruptedAndAMissingFile_data()
{
    UpdateOrigin::addColumn();
}

void LauncherUpdateTest::verifyRepairsACorruptedAndAMissingFile()
{
    publishAndServe();
    if (QTest::currentTestFailed())
        return;
    ClientFiles damaged = revisionTwo;
    damaged[QStringLiteral("dx.exe")][0] = 'X'; // same size, other content
    damaged.remove(QStringLiteral("data/c.txt"));
    // Without a revision file the verifying run's last step, saving the revision, shows its end.
    m_root->installClient(damaged, "1.0", QByteArray());

    runUntilRevision({ QStringLiteral("--verify") }, "2");
    QCOMPARE(m_root->clientFiles(), revisionTwo);
    QCOMPARE(m_root->leftovers(), QStringList());
    QVERIFY2(
        m_root->log().contains("QUEUE rev -1 -> 2: 2 download(s), 0 delete(s) [repair]\n"), m_root->log().constData());
    QTRY_COMPARE_WITH_TIMEOUT(requestCount(m_origin, m_origin.fileRequest()), 2, 10000);
    QCOMPARE(requestCount(m_origin, "GET /updater.php?repair=1&schema=5"), 1);
}

void LauncherUpdateTest::corruptedFileOnTheServerFailsValidationAndTheNextGoodRunConverges_data()
{
    UpdateOrigin::addColumn();
}

void LauncherUpdateTest::corruptedFileOnTheServerFailsValidationAndTheNextGoodRunConverges()
{
    publishAndServe();
    if (QTest::currentTestFailed())
        return;
    m_root->installClient(revisionOne, "1.0", "1");
    const QByteArray good = revisionTwo.value(QStringLiteral("dx.exe"));
    const QString object = m_origin.servedObject(m_repo, good);
    QByteArray bad = good;
    bad[3] = '!';
    QFile::setPermissions(object, QFile::ReadOwner | QFile::WriteOwner);
    writeFile(object, bad);

    {
        LauncherProcess launcher;
        QVERIFY(launcher.start(*m_root));
        QTRY_VERIFY_WITH_TIMEOUT(!storedReports(m_repo).isEmpty() || !launcher.running(), 120000);
        QVERIFY2(launcher.running(), launcher.output().constData());
    }
    const QList<QJsonObject> reports = storedReports(m_repo);
    QCOMPARE(reports.size(), 1);
    const QJsonObject &report = reports.first();
    QCOMPARE(report.value(QStringLiteral("stage")).toString(), QStringLiteral("validacao_crc"));
    QCOMPARE(report.value(QStringLiteral("file")).toString(), QStringLiteral("client/dx.exe"));
    QCOMPARE(report.value(QStringLiteral("detail")).toString(),
        QStringLiteral("esperado=%1 recebido=%2").arg(crcText(good), crcText(bad)));
    QCOMPARE(report.value(QStringLiteral("remoteRevision")).toInt(), 2);
    QCOMPARE(report.value(QStringLiteral("localRevision")).toInt(), 1);
    QCOMPARE(report.value(QStringLiteral("clientVersion")).toString(), QStringLiteral("1.0"));
    QVERIFY2(m_root->log().contains(QString::fromUtf8("FALHA DOWNLOAD/VALIDAÇÃO: client/dx.exe | validacao_crc | "
                                                      "CRC32 do arquivo baixado não confere com o publicado.\n")
                                        .toLocal8Bit()),
        m_root->log().constData());
    QCOMPARE(readFile(m_root->client() + QStringLiteral("/dx.exe")), revisionOne.value(QStringLiteral("dx.exe")));
    QCOMPARE(m_root->revision(), QByteArray("1"));
    QCOMPARE(m_root->leftovers(), QStringList());

    writeFile(object, good);
    runUntilRevision({}, "2");
    QCOMPARE(m_root->clientFiles(), revisionTwo);
    QCOMPARE(m_root->leftovers(), QStringList());
    QCOMPARE(storedReports(m_repo).size(), 1);
}

void LauncherUpdateTest::withoutAServiceEndpointNoUpdateRuns_data()
{
    QTest::addColumn<bool>("endpointAnswers");
    QTest::newRow("endpoint hangs up without an answer") << false;
    QTest::newRow("endpoint refuses the key") << true;
}

void LauncherUpdateTest::withoutAServiceEndpointNoUpdateRuns()
{
    QFETCH(bool, endpointAnswers);
    ServerProcess &server = m_origin.server();
    QVERIFY(publishBoth());
    m_root->installClient(revisionOne, "1.0", "1");

    // Either the real server with another key, or a bare listener that closes every connection.
    QTcpServer bare;
    int connections = 0;
    if (endpointAnswers) {
        QVERIFY2(startServiceServer(server, m_repo, m_dir->path(), "a-key-the-launcher-does-not-have"),
            server.log().constData());
    } else {
        // The previous test's server leaves the port in TIME_WAIT; bind it the way the server does.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(servicePort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY2(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0,
            strerror(errno));
        QVERIFY(bare.setSocketDescriptor(fd));
        connect(&bare, &QTcpServer::newConnection, &bare, [&]() {
            while (QTcpSocket *socket = bare.nextPendingConnection()) {
                ++connections;
                socket->close();
                socket->deleteLater();
            }
        });
    }

    LauncherProcess launcher;
    QVERIFY(launcher.start(*m_root));
    if (endpointAnswers)
        QTRY_VERIFY_WITH_TIMEOUT(requestCount(server, "POST " QUILLMERE_E2E_SERVICE_PATH) == 1, 60000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(connections == 1, 60000);

    // A worker would ask for the version at once and log its failing queue request; give it the
    // time that takes on a busy machine, then look for any trace of it.
    QTest::qWait(3000);
    QVERIFY2(launcher.running(), launcher.output().constData());
    QVERIFY2(!QFileInfo::exists(m_root->logFile()), m_root->log().constData());
    if (endpointAnswers) {
        QCOMPARE(requestCount(server, "GET "), 0);
        QVERIFY(server.log().contains("POST " QUILLMERE_E2E_SERVICE_PATH " -> 403"));
    } else {
        QCOMPARE(connections, 1);
    }
    QCOMPARE(m_root->clientFiles(), revisionOne);
    QCOMPARE(m_root->revision(), QByteArray("1"));
    launcher.kill();
}

QTEST_GUILESS_MAIN(LauncherUpdateTest)
#include "tst_launcherUpdate.moc"
