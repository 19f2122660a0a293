// ParallelDownloads: several transfers on the calling thread, each judged and timed on its own, all
// stopped by the thread's interruption.

#include "TestHttpServer.h"
#include "TestTree.h"
#include "service/HttpTransport.h"
#include "service/ParallelDownloads.h"

#include <QElapsedTimer>
#include <QHash>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

class ParallelDownloadsTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void endsEachDownloadOnItsOwn();
    void continuesWithARangeLikeTheBlockingCall();
    void interruptionEndsEveryDownload();
};

void ParallelDownloadsTest::cleanup()
{
    // Puts the normal transport time-outs back after every test, including one that shortened them
    // and then failed.
    setTransportTimeoutScaleForTesting(1);
}

// A silent server, a 404 and four good answers at once: the good ones end first and whole, the 404
// as a verdict, the silent one after its own (shortened) receive time-out as a network failure.
void ParallelDownloadsTest::endsEachDownloadOnItsOwn()
{
    setTransportTimeoutScaleForTesting(0.02); // 30 s of silence become 0.6 s
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TestHttpServer server;
    ScriptedResponse silent;
    // A 5 s stall far exceeds the scaled 0.6 s receive time-out, so this download ends by time-out
    // long before the server would answer.
    silent.stallBeforeHeadersMs = 5000;
    server.route(QStringLiteral("/silent"), silent);
    server.route(QStringLiteral("/missing"), answer(404, "no"));
    QHash<QString, QByteArray> contents;
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("/good%1").arg(i);
        // Bodies of 30000 to 30003 bytes, each filled with its own letter, so a swapped or short
        // file shows in the comparison.
        contents.insert(name, QByteArray(30000 + i, char('a' + i)));
        ScriptedResponse good = answer(200, contents.value(name));
        good.chunkSize = 4096;
        server.route(name, good);
    }

    ParallelDownloads downloads;
    QHash<int, QString> names;
    QHash<QString, qint64> chunkBytes;
    for (const QString &name : { QStringLiteral("/silent"), QStringLiteral("/missing"), QStringLiteral("/good0"),
             QStringLiteral("/good1"), QStringLiteral("/good2"), QStringLiteral("/good3") }) {
        // Offset 0 and -1, where the Range test passes the kept bytes and the full size; the chunk
        // callback sums bytes per name for the size check below.
        const int id = downloads.start(server.baseUrl() + name, dir.filePath(name.mid(1)), 0, -1, {},
            [&chunkBytes, name](const char *, qint64 size) { chunkBytes[name] += size; }, {});
        names.insert(id, name);
    }
    // All six count as running right after their start calls return.
    QCOMPARE(downloads.running(), 6);

    QStringList order;
    QHash<QString, ContinuedDownload> outcomes;
    QElapsedTimer timer;
    timer.start();
    // wait(-1) hands back whichever downloads ended since the last call. The 20 s cap keeps a
    // download that never ends from hanging the loop.
    while (downloads.running() > 0 && timer.elapsed() < 20000) {
        for (const ParallelDownloads::Ended &ended : downloads.wait(-1)) {
            order << names.value(ended.id);
            outcomes.insert(names.value(ended.id), ended.outcome);
        }
    }
    QCOMPARE(outcomes.size(), 6);
    // The good answers take a fraction of the 0.6 s time-out, so the silent download must be the
    // last to end.
    QCOMPARE(order.last(), QStringLiteral("/silent"));
    QVERIFY(!outcomes.value(QStringLiteral("/silent")).ok);
    QVERIFY(outcomes.value(QStringLiteral("/silent")).networkFailure);
    QVERIFY(!outcomes.value(QStringLiteral("/missing")).ok);
    QVERIFY(!outcomes.value(QStringLiteral("/missing")).networkFailure);
    // A 404 leaves no file at its target path.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));
    for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
        QVERIFY2(outcomes.value(it.key()).ok, qPrintable(it.key()));
        QCOMPARE(readFile(dir.filePath(it.key().mid(1))), it.value());
        // The chunk callback saw exactly the body's bytes, for example 30002 for /good2.
        QCOMPARE(chunkBytes.value(it.key()), qint64(it.value().size()));
    }
}

// A part already holding the first bytes is continued with a Range request, as downloadContinuing
// does, and the progress counts the whole file.
void ParallelDownloadsTest::continuesWithARangeLikeTheBlockingCall()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TestHttpServer server;
    ScriptedResponse rest = answer(206, "world");
    // Bytes 6 to 10 of 11 are the 5 bytes of "world" that follow the 6 already on disk.
    rest.headers.append(qMakePair(QByteArray("Content-Range"), QByteArray("bytes 6-10/11")));
    server.route(QStringLiteral("/file"), rest);
    const QString path = dir.filePath(QStringLiteral("file"));
    writeFile(path, "hello ");

    ParallelDownloads downloads;
    qint64 lastProgress = 0;
    // Offset 6 is the length of "hello " already in the file and 11 is the whole size. Progress
    // counts against the whole file, so the last value received is 11, not 5.
    downloads.start(server.baseUrl() + QStringLiteral("/file"), path, 6, 11,
        [&lastProgress](qint64 received, qint64) { lastProgress = received; }, {}, {});
    QList<ParallelDownloads::Ended> ended;
    // Up to 100 waits of 200 ms, about 20 s, before giving up.
    for (int i = 0; i < 100 && ended.isEmpty(); ++i)
        ended = downloads.wait(200);
    QCOMPARE(ended.size(), 1);
    QVERIFY(ended.first().outcome.ok);
    QCOMPARE(ended.first().outcome.keptBytes, qint64(6));
    QCOMPARE(readFile(path), QByteArray("hello world"));
    QCOMPARE(lastProgress, qint64(11));
    // An open-ended range starting at the kept length. The server records header names in lower
    // case, hence "range".
    QCOMPARE(server.requests().first().headers.value("range"), QByteArray("bytes=6-"));
}

void ParallelDownloadsTest::interruptionEndsEveryDownload()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TestHttpServer server;
    ScriptedResponse slow = answer(200, QByteArray(200000, 's'));
    slow.chunkSize = 1000;
    slow.chunkDelayMs = 100; // twenty seconds each: only the stop ends them
    server.route(QStringLiteral("/slow"), slow);

    QList<ParallelDownloads::Ended> ended;
    QAtomicInt started;
    // The downloads run on their own thread because interruption is read per thread, so
    // requestInterruption reaches only these transfers.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        ParallelDownloads downloads;
        for (int i = 0; i < 3; ++i)
            downloads.start(server.baseUrl() + QStringLiteral("/slow"), dir.filePath(QStringLiteral("slow%1").arg(i)),
                0, -1, {}, {}, {});
        // This release store pairs with the acquire load below, so the main thread sees the flag
        // only after all three start calls returned.
        started.storeRelease(1);
        while (downloads.running() > 0)
            ended += downloads.wait(-1);
    }));
    thread->start();
    // Three recorded requests mean every transfer reached the server before the stop, and the 300
    // ms sleep then lets a few chunks arrive.
    QTRY_VERIFY_WITH_TIMEOUT(started.loadAcquire() == 1 && server.requestCount(QStringLiteral("/slow")) == 3, 10000);
    QThread::msleep(300);
    thread->requestInterruption();
    QVERIFY(thread->wait(10000));
    // Each of the three ends once, marked as interrupted rather than as a network failure.
    QCOMPARE(ended.size(), 3);
    for (const ParallelDownloads::Ended &one : qAsConst(ended)) {
        QVERIFY(!one.outcome.ok);
        QVERIFY(one.outcome.interrupted);
        QVERIFY(!one.outcome.networkFailure);
    }
    // What arrived stays for the caller to continue or remove.
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("slow0"))).size() > 0);
}

QTEST_GUILESS_MAIN(ParallelDownloadsTest)
#include "tst_paralleldownloads.moc"
