// Runs killed in the middle come back cheaply: the real launcher is killed (SIGKILL) at random points
// of a large file's download and of a 2000-file queue, then left alone. It must reach the newest
// revision byte for byte, and nginx (serving an export, its access log counting the body bytes it
// sent) must have sent no more than the content once plus one file's bytes per kill.

#include "LauncherHarness.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace e2e;

namespace {

constexpr quint32 seed = 20261217;
constexpr int kills = 4;

QByteArray randomBytes(QRandomGenerator &random, int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i + 4 <= size; i += 4) {
        const quint32 value = random.generate();
        memcpy(bytes.data() + i, &value, 4);
    }
    for (int i = size - size % 4; i < size; ++i)
        bytes[i] = char(random.bounded(256));
    return bytes;
}

// Body bytes nginx sent for single files ("GET /objects/..."), from its access log.
qint64 objectBytesSent(const QByteArray &log)
{
    qint64 sent = 0;
    for (const QByteArray &line : log.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() >= 7 && fields.at(2) == "GET" && fields.at(3).startsWith("/objects/"))
            sent += fields.last().toLongLong();
    }
    return sent;
}

} // namespace

class ResumeAfterKillTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void killedLargeDownloadFetchesLittleAgain();
    void killedQueueFetchesLittleAgain();

private:
    // Publishes one as full version 1.0 and two as the next revision, lays out a launcher at
    // revision one and starts nginx over the export.
    void prepare(const QString &name, const ClientFiles &one, const ClientFiles &two);
    // Kills the launcher kills times, each once killPoint() holds, then lets it finish; checks the
    // client and the bytes sent against the content of revision two.
    void killThenFinish(const ClientFiles &two, const std::function<bool()> &killPoint);

    QTemporaryDir m_dir;
    QRandomGenerator m_random { seed };
    UpdateOrigin m_origin;
    std::unique_ptr<LauncherRoot> m_root;
};

void ResumeAfterKillTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    if (nginxBinary().isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps installs nginx-light)");
}

void ResumeAfterKillTest::cleanup()
{
    if (QTest::currentTestFailed() && m_root)
        qWarning("launcher log:\n%s\n%s", m_root->log().constData(), m_origin.diagnostics().constData());
    m_origin.stop();
}

void ResumeAfterKillTest::prepare(const QString &name, const ClientFiles &one, const ClientFiles &two)
{
    const QString scratch = m_dir.filePath(name);
    const QString repo = scratch + QStringLiteral("/repo");
    QVERIFY(QDir().mkpath(scratch));
    QVERIFY(publish(repo, scratch, one, QStringLiteral("1.0")).contains("published revision 1"));
    QVERIFY(publish(repo, scratch, two).contains("published revision 2"));
    m_root = std::make_unique<LauncherRoot>(scratch + QStringLiteral("/root"));
    QVERIFY(m_root->layOut());
    m_root->installClient(one, "1.0", "1");
    QVERIFY2(m_origin.start(true, repo, scratch), m_origin.diagnostics().constData());
}

void ResumeAfterKillTest::killThenFinish(const ClientFiles &two, const std::function<bool()> &killPoint)
{
    int killed = 0;
    for (int attempt = 0; killed < kills && attempt < 3 * kills; ++attempt) {
        LauncherProcess launcher;
        QVERIFY(launcher.start(*m_root));
        QVERIFY(
            pollUntil([&] { return m_root->revision() == "2" || !launcher.running() || killPoint(); }, 120000, 1000));
        QVERIFY2(launcher.running(), launcher.output().constData());
        launcher.kill();
        if (m_root->revision() == "2")
            break; // it got to the end first: fewer kills, and a bound that is tighter still
        ++killed;
    }
    if (m_root->revision() != "2") {
        LauncherProcess launcher;
        QVERIFY(launcher.start(*m_root));
        QTRY_VERIFY_WITH_TIMEOUT(m_root->revision() == "2" || !launcher.running(), 180000);
        QVERIFY2(launcher.running(), launcher.output().constData());
    }
    QCOMPARE(m_root->revision(), QByteArray("2"));
    const ClientFiles files = m_root->clientFiles();
    QCOMPARE(files.keys(), two.keys());
    for (auto it = two.cbegin(); it != two.cend(); ++it)
        QVERIFY2(files.value(it.key()) == it.value(), qPrintable(it.key()));
    QCOMPARE(m_root->leftovers(), QStringList());

    qint64 content = 0;
    qint64 largest = 0;
    for (const QByteArray &bytes : two) {
        content += bytes.size();
        largest = qMax<qint64>(largest, bytes.size());
    }
    // Revision one's dx.exe and gl.exe stay as they are; everything else is fetched once.
    content -= two.value(QStringLiteral("dx.exe")).size() + two.value(QStringLiteral("gl.exe")).size();
    QTRY_VERIFY_WITH_TIMEOUT(objectBytesSent(m_origin.log()) >= content, 10000);
    const qint64 sent = objectBytesSent(m_origin.log());
    qInfo("%d kills; %lld bytes of content, %lld sent (%.1f %% more)", killed, content, sent,
        100.0 * double(sent - content) / double(content));
    QVERIFY2(sent <= content + killed * largest,
        qPrintable(
            QStringLiteral("sent %1 for %2 bytes of content after %3 kills").arg(sent).arg(content).arg(killed)));
}

// One 48 MiB file among a few small ones, killed at random points of its download: each new run
// continues the part file.
void ResumeAfterKillTest::killedLargeDownloadFetchesLittleAgain()
{
    ClientFiles one;
    one.insert(QStringLiteral("dx.exe"), randomBytes(m_random, 100000));
    one.insert(QStringLiteral("gl.exe"), randomBytes(m_random, 100000));
    ClientFiles two = one;
    for (int i = 0; i < 5; ++i)
        two.insert(QStringLiteral("small/f%1.bin").arg(i), randomBytes(m_random, 20000));
    const QByteArray big = randomBytes(m_random, 48 * 1024 * 1024);
    two.insert(QStringLiteral("media/big.pak"), big);
    prepare(QStringLiteral("large"), one, two);
    if (QTest::currentTestFailed())
        return;

    const QString part = m_root->client() + QStringLiteral("/media/big.pak.update.part");
    qint64 next = 0;
    killThenFinish(two, [&] {
        const qint64 size = QFileInfo(part).size();
        if (next == 0)
            next = size + 1 + qint64(m_random.bounded(big.size() / (kills + 1)));
        if (size < next)
            return false;
        next = 0;
        return true;
    });
    // The runs after the kills asked for the rest of the part and got it (nginx: 206). What a kill
    // still costs is what was on its way: on loopback the socket buffers hold megabytes.
    QVERIFY2(m_origin.log().count(" -> 206 ") >= 1, m_origin.log().right(2000).constData());
}

// 2000 small files, killed after a random number of them: each new run skips what is in place.
void ResumeAfterKillTest::killedQueueFetchesLittleAgain()
{
    ClientFiles one;
    one.insert(QStringLiteral("dx.exe"), randomBytes(m_random, 100000));
    one.insert(QStringLiteral("gl.exe"), randomBytes(m_random, 100000));
    ClientFiles two = one;
    for (int i = 0; i < 2000; ++i)
        two.insert(QStringLiteral("packs/p%1/f%2.bin").arg(i / 100, 2, 10, QLatin1Char('0')).arg(i),
            randomBytes(m_random, 1 + int(m_random.bounded(16000))));
    prepare(QStringLiteral("queue"), one, two);
    if (QTest::currentTestFailed())
        return;

    int target = 0;
    killThenFinish(two, [&] {
        const int served = requestCount(m_origin, "GET /objects/");
        if (target == 0)
            target = served + 1 + int(m_random.bounded(2000 / (kills + 1)));
        if (served < target)
            return false;
        target = 0;
        return true;
    });
}

QTEST_GUILESS_MAIN(ResumeAfterKillTest)
#include "tst_resumeAfterKill.moc"
