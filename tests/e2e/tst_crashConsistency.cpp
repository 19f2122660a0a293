// Crash consistency of the real launcher: SIGKILL at random moments of an incremental update of
// many files and of a full installation, again and again, then one run left alone. Whatever the
// kills left behind, that run must bring every client file to the newest revision byte for byte,
// name it in the revision file, and leave none of the launcher's temporary names. Both against
// quillmere-server and against nginx serving an export.

#include "LauncherHarness.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace e2e;

namespace {

constexpr quint32 seed = 20261216;
constexpr int interruptedRuns = 24;
constexpr int attemptLimit = 150;

QByteArray randomBytes(QRandomGenerator &random, int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(random.bounded(256));
    return bytes;
}

struct History
{
    ClientFiles one; // full version 1.0
    ClientFiles two; // newest
    int downloads = 0; // files the queue from one to two downloads
};

// Many files in many folders; revision two changes, adds and removes files and whole folders.
History makeHistory(QRandomGenerator &random)
{
    History history;
    history.one.insert(QStringLiteral("dx.exe"), randomBytes(random, 300000));
    history.one.insert(QStringLiteral("gl.exe"), randomBytes(random, 300000));
    for (int pack = 0; pack < 12; ++pack) {
        for (int file = 0; file < 10; ++file) {
            history.one.insert(QStringLiteral("packs/pack%1/file%2.bin").arg(pack, 2, 10, QLatin1Char('0')).arg(file),
                randomBytes(random, 1 + int(random.bounded(40000))));
        }
    }
    history.one.insert(QStringLiteral("media/intro.pak"), randomBytes(random, 2000000));

    history.two = history.one;
    int index = 0;
    for (auto it = history.two.begin(); it != history.two.end(); ++index) {
        const QString path = it.key();
        if (path.startsWith(QLatin1String("packs/pack10/")) || path.startsWith(QLatin1String("packs/pack11/"))) {
            it = history.two.erase(it); // whole folders go
            continue;
        }
        if (index % 7 == 3) {
            it = history.two.erase(it);
            continue;
        }
        if (index % 2 == 0) {
            it.value() = randomBytes(random, 1 + int(random.bounded(40000)));
            ++history.downloads;
        }
        ++it;
    }
    for (int file = 0; file < 40; ++file) {
        history.two.insert(QStringLiteral("novos/grupo%1/arquivo %2.dat").arg(file % 4).arg(file),
            randomBytes(random, 1 + int(random.bounded(40000))));
        ++history.downloads;
    }
    return history;
}

} // namespace

class CrashConsistencyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void killsDuringAnIncrementalUpdateLeaveAConvergentClient_data();
    void killsDuringAnIncrementalUpdateLeaveAConvergentClient();
    void killsDuringAFullInstallationLeaveAConvergentClient_data();
    void killsDuringAFullInstallationLeaveAConvergentClient();

private:
    // A launcher root named after the test row, and the update server of the row's shape.
    void prepare(const QString &name);
    void finishUninterrupted();

    QTemporaryDir m_dir;
    QString m_repo;
    History m_history;
    QRandomGenerator m_random { seed };
    UpdateOrigin m_origin;
    std::unique_ptr<LauncherRoot> m_root;
};

void CrashConsistencyTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_history = makeHistory(m_random);
    m_repo = m_dir.filePath(QStringLiteral("repo"));
    QVERIFY(publish(m_repo, m_dir.path(), m_history.one, QStringLiteral("1.0")).contains("published revision 1"));
    QVERIFY(publish(m_repo, m_dir.path(), m_history.two).contains("published revision 2"));
}

void CrashConsistencyTest::init()
{
    if (UpdateOrigin::missingForThisRow())
        QSKIP("nginx is not installed (scripts/install-deps installs nginx-light)");
}

void CrashConsistencyTest::cleanup()
{
    if (QTest::currentTestFailed() && m_root)
        qWarning("launcher log:\n%s\n%s", m_root->log().constData(), m_origin.diagnostics().constData());
    m_origin.stop();
}

void CrashConsistencyTest::prepare(const QString &name)
{
    QFETCH(bool, throughNginx);
    m_root
        = std::make_unique<LauncherRoot>(m_dir.filePath(name + (throughNginx ? QStringLiteral("-nginx") : QString())));
    QVERIFY(m_root->layOut());
    QVERIFY2(m_origin.start(throughNginx, m_repo, m_dir.path()), m_origin.diagnostics().constData());
}

void CrashConsistencyTest::finishUninterrupted()
{
    if (m_root->revision() != "2") {
        LauncherProcess launcher;
        QVERIFY(launcher.start(*m_root));
        QTRY_VERIFY_WITH_TIMEOUT(m_root->revision() == "2" || !launcher.running(), 180000);
        QVERIFY2(launcher.running(), launcher.output().constData());
    }
    QCOMPARE(m_root->revision(), QByteArray("2"));
    const ClientFiles files = m_root->clientFiles();
    QCOMPARE(files.keys(), m_history.two.keys());
    for (auto it = m_history.two.cbegin(); it != m_history.two.cend(); ++it)
        QVERIFY2(files.value(it.key()) == it.value(), qPrintable(it.key()));
    QCOMPARE(readFile(m_root->client() + QStringLiteral("/version")), QByteArray("1.0"));
    QCOMPARE(m_root->leftovers(), QStringList());
}

void CrashConsistencyTest::killsDuringAnIncrementalUpdateLeaveAConvergentClient_data()
{
    UpdateOrigin::addColumn();
}

void CrashConsistencyTest::killsDuringAnIncrementalUpdateLeaveAConvergentClient()
{
    prepare(QStringLiteral("incremental"));
    if (QTest::currentTestFailed())
        return;
    m_root->installClient(m_history.one, "1.0", "1");

    int interrupted = 0, completed = 0, halfway = 0, withLeftovers = 0;
    for (int attempt = 0; interrupted < interruptedRuns && attempt < attemptLimit; ++attempt) {
        // Kill once the k-th file was served (k = 0: once the queue was), a little later still.
        const int k = int(m_random.bounded(m_history.downloads + 1));
        const int queriesBefore = requestCount(m_origin, "GET /updater.php");
        const int filesBefore = requestCount(m_origin, m_origin.fileRequest());
        LauncherProcess launcher;
        QVERIFY(launcher.start(*m_root));
        QVERIFY(pollUntil(
            [&] {
                return m_root->revision() == "2" || !launcher.running()
                    || (k == 0 ? requestCount(m_origin, "GET /updater.php") > queriesBefore
                               : requestCount(m_origin, m_origin.fileRequest()) >= filesBefore + k);
            },
            120000));
        ::usleep(useconds_t(m_random.bounded(20000)));
        QVERIFY2(launcher.running(), launcher.output().constData());
        launcher.kill();
        if (m_root->revision() == "2") {
            // That run got to the end first: start over from revision one.
            m_root->installClient(m_history.one, "1.0", "1");
            ++completed;
            continue;
        }
        ++interrupted;
        const ClientFiles files = m_root->clientFiles();
        halfway += files != m_history.one && files != m_history.two;
        withLeftovers += !m_root->leftovers().isEmpty();
    }
    // Says whether the kills landed inside the work, not only before or after it.
    qInfo("%d interrupted runs: %d left a half-updated client, %d left temporary files; %d runs finished first",
        interrupted, halfway, withLeftovers, completed);
    QCOMPARE(interrupted, interruptedRuns);
    QVERIFY(halfway > 0);
    finishUninterrupted();
}

void CrashConsistencyTest::killsDuringAFullInstallationLeaveAConvergentClient_data()
{
    UpdateOrigin::addColumn();
}

void CrashConsistencyTest::killsDuringAFullInstallationLeaveAConvergentClient()
{
    prepare(QStringLiteral("full"));
    if (QTest::currentTestFailed())
        return;
    const QString archive = m_root->root() + QStringLiteral("/client.zip");
    const QString unpacking = m_root->data() + QStringLiteral("/.client_full_new");

    int interrupted = 0, completed = 0, installed = 0, withLeftovers = 0;
    for (int attempt = 0; interrupted < interruptedRuns && attempt < attemptLimit; ++attempt) {
        // Three kinds of moment: while the archive downloads, while it unpacks and swaps, and in
        // the recent updates that follow the installation.
        const int phase = int(m_random.bounded(3));
        const int k = 1 + int(m_random.bounded(m_history.downloads));
        const int filesBefore = requestCount(m_origin, m_origin.fileRequest());
        if (phase < 2 && QFileInfo::exists(m_root->client() + QStringLiteral("/version"))) {
            // An earlier run got the archive in; aim this kill at a new installation.
            QDir(m_root->client()).removeRecursively();
            QFile::remove(m_root->revisionFile());
        }
        QFile::remove(archive);
        LauncherProcess launcher;
        QVERIFY(launcher.start(*m_root));
        QVERIFY(pollUntil(
            [&] {
                return m_root->revision() == "2" || !launcher.running() || (phase == 0 && QFileInfo::exists(archive))
                    || (phase == 1 && QFileInfo::exists(unpacking))
                    || (phase == 2 && requestCount(m_origin, m_origin.fileRequest()) >= filesBefore + k);
            },
            120000));
        ::usleep(useconds_t(m_random.bounded(30000)));
        QVERIFY2(launcher.running(), launcher.output().constData());
        launcher.kill();
        if (m_root->revision() == "2") {
            QDir(m_root->client()).removeRecursively();
            QFile::remove(m_root->revisionFile());
            ++completed;
            continue;
        }
        ++interrupted;
        installed += QFileInfo::exists(m_root->client());
        withLeftovers += !m_root->leftovers().isEmpty();
    }
    qInfo("%d interrupted runs: %d left an installed client, %d left temporary files; %d runs finished first",
        interrupted, installed, withLeftovers, completed);
    QCOMPARE(interrupted, interruptedRuns);
    QVERIFY(withLeftovers > 0);
    finishUninterrupted();
}

QTEST_GUILESS_MAIN(CrashConsistencyTest)
#include "tst_crashConsistency.moc"
