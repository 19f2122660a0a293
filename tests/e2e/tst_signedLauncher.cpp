// The real launcher built with a pinned update key, against a repository published with that key:
// served by quillmere-server, and exported with the key and served by nginx. It installs, updates
// and repairs from signed answers; it refuses an unsigned repository and a file whose bytes were
// swapped on the export's disk with size and CRC-32 kept, before any client file changes. A
// launcher built without a key still updates from the signed repository.
//
// The key pair is the build folder's own, made at configuration (tests/e2e/launcher.cmake).

#include "LauncherHarness.h"

#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <libdeflate.h>

using namespace e2e;

namespace {

// The revisions of tst_launcherUpdate: revision 2 changes, adds and removes files and folders.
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

QString pinnedLauncher()
{
    return QStringLiteral(QUILLMERE_E2E_PINNED_LAUNCHER);
}

// What the launcher asks under: the address the service endpoint hands out.
QString launcherBase()
{
    return QStringLiteral("http://127.0.0.1:%1").arg(servicePort());
}

QStringList publishSigned()
{
    return { QStringLiteral("--signing-key"), QStringLiteral(QUILLMERE_E2E_SIGNING_KEY), QStringLiteral("--public-url"),
        launcherBase() };
}

QStringList exportSigned()
{
    return { QStringLiteral("--signing-key"), QStringLiteral(QUILLMERE_E2E_SIGNING_KEY) };
}

quint32 crcOf(const QByteArray &bytes)
{
    return quint32(libdeflate_crc32(0, bytes.constData(), size_t(bytes.size())));
}

// Other bytes of the same size and CRC-32, as a mirror would make them: a changed head, then four
// bytes that bring the CRC back. For data of one length the CRC's change is linear in the bits
// flipped, so the four bytes follow from the 32 one-bit flips by elimination. Empty if it fails.
QByteArray forgeKeepingSizeAndCrc(const QByteArray &good)
{
    const QByteArray head("forged by a mirror");
    const int at = int(head.size());
    if (good.size() < at + 4)
        return QByteArray();
    QByteArray bad = good;
    bad.replace(0, at, head);
    for (int i = 0; i < 4; ++i)
        bad[at + i] = 0;
    const quint32 base = crcOf(bad);

    quint32 basis[32] = {};
    quint32 flips[32] = {}; // which of the 32 bits, flipped together, give basis[top]
    for (int bit = 0; bit < 32; ++bit) {
        QByteArray flipped = bad;
        flipped[at + bit / 8] = char(flipped.at(at + bit / 8) ^ (1 << (bit % 8)));
        quint32 change = crcOf(flipped) ^ base;
        quint32 by = 1u << bit;
        for (int top = 31; top >= 0 && change; --top) {
            if (!((change >> top) & 1))
                continue;
            if (!basis[top]) {
                basis[top] = change;
                flips[top] = by;
                break;
            }
            change ^= basis[top];
            by ^= flips[top];
        }
    }
    quint32 wanted = base ^ crcOf(good);
    quint32 chosen = 0;
    for (int top = 31; top >= 0; --top) {
        if (((wanted >> top) & 1) && basis[top]) {
            wanted ^= basis[top];
            chosen ^= flips[top];
        }
    }
    if (wanted)
        return QByteArray();
    for (int bit = 0; bit < 32; ++bit) {
        if ((chosen >> bit) & 1)
            bad[at + bit / 8] = char(bad.at(at + bit / 8) ^ (1 << (bit % 8)));
    }
    return bad;
}

QByteArray localText(const char *utf8)
{
    return QString::fromUtf8(utf8).toLocal8Bit();
}

} // namespace

class SignedLauncherTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void pinnedLauncherInstallsUpdatesAndRepairsFromSignedAnswers_data();
    void pinnedLauncherInstallsUpdatesAndRepairsFromSignedAnswers();
    void launcherWithoutAKeyUpdatesFromTheSignedRepository_data();
    void launcherWithoutAKeyUpdatesFromTheSignedRepository();
    void pinnedLauncherRefusesAnUnsignedRepository_data();
    void pinnedLauncherRefusesAnUnsignedRepository();
    void pinnedLauncherRefusesAFileForgedToKeepSizeAndCrc();

private:
    // A launcher root for executable; the update server of the row's shape is started by the test.
    void layOut(const QString &executable);
    // Runs the launcher until the revision file names revision; the launcher is then closed.
    void runUntilRevision(const QStringList &arguments, const QByteArray &revision);
    // Runs the launcher until the server stored an error report, its only one; the launcher is then
    // closed.
    void runUntilReport(QJsonObject *report);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_repo;
    std::unique_ptr<LauncherRoot> m_root;
    UpdateOrigin m_origin;
};

void SignedLauncherTest::init()
{
    if (UpdateOrigin::missingForThisRow())
        QSKIP("nginx is not installed (scripts/install-deps installs nginx-light)");
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_repo = m_dir->filePath(QStringLiteral("repo"));
}

void SignedLauncherTest::cleanup()
{
    if (QTest::currentTestFailed() && m_root)
        qWarning("launcher log:\n%s\n%s", m_root->log().constData(), m_origin.diagnostics().constData());
    m_origin.stop();
    m_root.reset();
}

void SignedLauncherTest::layOut(const QString &executable)
{
    m_root = std::make_unique<LauncherRoot>(m_dir->filePath(QStringLiteral("root")));
    QVERIFY(m_root->layOut(executable));
}

void SignedLauncherTest::runUntilRevision(const QStringList &arguments, const QByteArray &revision)
{
    LauncherProcess launcher;
    QVERIFY(launcher.start(*m_root, arguments));
    QTRY_VERIFY_WITH_TIMEOUT(m_root->revision() == revision || !launcher.running(), 120000);
    QVERIFY2(launcher.running(), launcher.output().constData());
    QCOMPARE(m_root->revision(), revision);
    launcher.kill();
}

void SignedLauncherTest::runUntilReport(QJsonObject *report)
{
    LauncherProcess launcher;
    QVERIFY(launcher.start(*m_root));
    QTRY_VERIFY_WITH_TIMEOUT(!storedReports(m_repo).isEmpty() || !launcher.running(), 120000);
    QVERIFY2(launcher.running(), launcher.output().constData());
    launcher.kill();
    const QList<QJsonObject> reports = storedReports(m_repo);
    QCOMPARE(reports.size(), 1);
    *report = reports.first();
}

void SignedLauncherTest::pinnedLauncherInstallsUpdatesAndRepairsFromSignedAnswers_data()
{
    UpdateOrigin::addColumn();
}

void SignedLauncherTest::pinnedLauncherInstallsUpdatesAndRepairsFromSignedAnswers()
{
    QFETCH(bool, throughNginx);
    layOut(pinnedLauncher());
    QVERIFY(publish(m_repo, m_dir->path(), revisionOne, QStringLiteral("1.0"), publishSigned())
                .contains("published revision 1"));
    QVERIFY2(m_origin.start(throughNginx, m_repo, m_dir->path(), exportSigned()), m_origin.diagnostics().constData());

    // First installation: the archive the signed manifest names, then the queue from the baseline.
    runUntilRevision({}, "1");
    QCOMPARE(m_root->clientFiles(), revisionOne);
    QCOMPARE(readFile(m_root->client() + QStringLiteral("/version")), QByteArray("1.0"));
    QCOMPARE(m_root->leftovers(), QStringList());
    QVERIFY(!QFileInfo::exists(m_root->root() + QStringLiteral("/client.zip")));
    QTRY_COMPARE_WITH_TIMEOUT(requestCount(m_origin, "GET /fullclient/1.0.zip"), 1, 10000);
    // The signed manifest in place of the two plain version texts.
    QVERIFY(requestCount(m_origin, "GET /version.json") >= 1);
    QCOMPARE(requestCount(m_origin, "GET /version.quillmere"), 0);
    QCOMPARE(requestCount(m_origin, "GET /version.element"), 0);

    // Incremental update to a newly signed revision (re-exported for nginx).
    QVERIFY(publish(m_repo, m_dir->path(), revisionTwo, QString(), publishSigned()).contains("published revision 2"));
    QVERIFY2(m_origin.start(throughNginx, m_repo, m_dir->path(), exportSigned()), m_origin.diagnostics().constData());
    runUntilRevision({}, "2");
    QCOMPARE(m_root->clientFiles(), revisionTwo);
    QCOMPARE(m_root->leftovers(), QStringList());
    QVERIFY2(m_root->log().contains("QUEUE rev 1 -> 2: 4 download(s), 4 delete(s)\n"), m_root->log().constData());
    QTRY_COMPARE_WITH_TIMEOUT(requestCount(m_origin, m_origin.fileRequest()), 4, 10000);
    QCOMPARE(requestCount(m_origin, "GET /fullclient/"), 0);

    // Repair: a file changed in place and one missing, found by the verifying run.
    ClientFiles damaged = revisionTwo;
    damaged[QStringLiteral("dx.exe")][0] = 'X';
    damaged.remove(QStringLiteral("data/c.txt"));
    m_root->installClient(damaged, "1.0", QByteArray());
    runUntilRevision({ QStringLiteral("--verify") }, "2");
    QCOMPARE(m_root->clientFiles(), revisionTwo);
    QCOMPARE(m_root->leftovers(), QStringList());
    QVERIFY2(
        m_root->log().contains("QUEUE rev -1 -> 2: 2 download(s), 0 delete(s) [repair]\n"), m_root->log().constData());
    QVERIFY(!m_root->log().contains("ERRO"));
    QCOMPARE(storedReports(m_repo).size(), 0);
}

void SignedLauncherTest::launcherWithoutAKeyUpdatesFromTheSignedRepository_data()
{
    UpdateOrigin::addColumn();
}

void SignedLauncherTest::launcherWithoutAKeyUpdatesFromTheSignedRepository()
{
    QFETCH(bool, throughNginx);
    layOut(QStringLiteral(QUILLMERE_E2E_LAUNCHER));
    QVERIFY(publish(m_repo, m_dir->path(), revisionOne, QStringLiteral("1.0"), publishSigned())
                .contains("published revision 1"));
    QVERIFY(publish(m_repo, m_dir->path(), revisionTwo, QString(), publishSigned()).contains("published revision 2"));
    QVERIFY2(m_origin.start(throughNginx, m_repo, m_dir->path(), exportSigned()), m_origin.diagnostics().constData());

    runUntilRevision({}, "2");
    QCOMPARE(m_root->clientFiles(), revisionTwo);
    QCOMPARE(readFile(m_root->client() + QStringLiteral("/version")), QByteArray("1.0"));
    QCOMPARE(m_root->leftovers(), QStringList());
    QVERIFY2(m_root->log().contains("QUEUE rev -1 -> 2: 4 download(s), 4 delete(s)\n"), m_root->log().constData());
    // It asks what it always asked, and keeps no keys.
    QTRY_COMPARE_WITH_TIMEOUT(requestCount(m_origin, "GET /fullclient/1.0.zip"), 1, 10000);
    QVERIFY(requestCount(m_origin, "GET /version.quillmere") >= 1);
    QCOMPARE(requestCount(m_origin, "GET /version.json"), 0);
    QVERIFY(!QFileInfo::exists(m_root->data() + QStringLiteral("/.quillmere_update_keys")));
    QCOMPARE(storedReports(m_repo).size(), 0);
}

void SignedLauncherTest::pinnedLauncherRefusesAnUnsignedRepository_data()
{
    UpdateOrigin::addColumn();
}

void SignedLauncherTest::pinnedLauncherRefusesAnUnsignedRepository()
{
    QFETCH(bool, throughNginx);
    layOut(pinnedLauncher());
    QVERIFY(publish(m_repo, m_dir->path(), revisionOne, QStringLiteral("1.0")).contains("published revision 1"));
    QVERIFY(publish(m_repo, m_dir->path(), revisionTwo).contains("published revision 2"));
    QVERIFY2(m_origin.start(throughNginx, m_repo, m_dir->path()), m_origin.diagnostics().constData());
    m_root->installClient(revisionOne, "1.0", "1");

    // No manifest is no server version: the queue decides, and it carries no signature.
    QJsonObject report;
    runUntilReport(&report);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(report.value(QStringLiteral("stage")).toString(), QStringLiteral("assinatura"));
    QCOMPARE(report.value(QStringLiteral("detail")).toString(), QStringLiteral("sem assinatura"));
    QCOMPARE(report.value(QStringLiteral("message")).toString(),
        QString::fromUtf8("A resposta do servidor de atualização não tem uma assinatura válida."));
    QCOMPARE(report.value(QStringLiteral("file")).toString(), QString());
    QCOMPARE(report.value(QStringLiteral("localRevision")).toInt(), 1);
    QVERIFY2(m_root->log().contains(localText("ERRO: fila de atualização recusada: sem assinatura\n")),
        m_root->log().constData());
    QVERIFY2(!m_root->log().contains("QUEUE rev"), m_root->log().constData());

    QCOMPARE(m_root->clientFiles(), revisionOne);
    QCOMPARE(m_root->revision(), QByteArray("1"));
    QCOMPARE(m_root->leftovers(), QStringList());
    // The server logs a request once answered: the queue request, logged last, shows the log whole.
    QTRY_VERIFY_WITH_TIMEOUT(requestCount(m_origin, "GET /updater.php?from=1&schema=5") >= 1, 10000);
    QVERIFY(requestCount(m_origin, "GET /version.json") >= 1);
    QCOMPARE(requestCount(m_origin, m_origin.fileRequest()), 0);
    QCOMPARE(requestCount(m_origin, "GET /fullclient/"), 0);
}

void SignedLauncherTest::pinnedLauncherRefusesAFileForgedToKeepSizeAndCrc()
{
    if (nginxBinary().isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps installs nginx-light)");
    layOut(pinnedLauncher());
    // Revision 2 changes dx.exe alone, so a refused file is the only change the run would make.
    ClientFiles one = revisionOne;
    ClientFiles two = revisionOne;
    QByteArray good(70000, Qt::Uninitialized);
    for (int i = 0; i < good.size(); ++i)
        good[i] = char((i * 131 + i / 251) & 0xFF);
    two[QStringLiteral("dx.exe")] = good;
    QVERIFY(
        publish(m_repo, m_dir->path(), one, QStringLiteral("1.0"), publishSigned()).contains("published revision 1"));
    QVERIFY(publish(m_repo, m_dir->path(), two, QString(), publishSigned()).contains("published revision 2"));
    QVERIFY2(m_origin.start(true, m_repo, m_dir->path(), exportSigned()), m_origin.diagnostics().constData());

    const QByteArray bad = forgeKeepingSizeAndCrc(good);
    QCOMPARE(bad.size(), good.size());
    QCOMPARE(crcText(bad), crcText(good));
    QVERIFY(bad != good);
    // Replaced, not rewritten in place: the export's object may be a hard link into the repository.
    const QString object = m_origin.servedObject(m_repo, good);
    QVERIFY2(QFile::remove(object), qPrintable(object));
    QVERIFY(tryWriteFile(object, bad));
    m_root->installClient(one, "1.0", "1");

    QJsonObject report;
    runUntilReport(&report);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(report.value(QStringLiteral("stage")).toString(), QStringLiteral("validacao_hash"));
    QCOMPARE(report.value(QStringLiteral("file")).toString(), QStringLiteral("client/dx.exe"));
    const auto sha256 = [](const QByteArray &bytes) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    };
    QCOMPARE(report.value(QStringLiteral("detail")).toString(),
        QStringLiteral("esperado=%1 recebido=%2").arg(sha256(good), sha256(bad)));
    QCOMPARE(report.value(QStringLiteral("remoteRevision")).toInt(), 2);
    QVERIFY2(m_root->log().contains(localText("FALHA DOWNLOAD/VALIDAÇÃO: client/dx.exe | validacao_hash | "
                                              "SHA-256 do arquivo baixado não confere com o publicado.\n")),
        m_root->log().constData());
    QTRY_VERIFY_WITH_TIMEOUT(requestCount(m_origin, "GET /objects/") >= 1, 10000);

    QCOMPARE(m_root->clientFiles(), one);
    QCOMPARE(m_root->revision(), QByteArray("1"));
    QCOMPARE(m_root->leftovers(), QStringList());
}

QTEST_GUILESS_MAIN(SignedLauncherTest)
#include "tst_signedLauncher.moc"
