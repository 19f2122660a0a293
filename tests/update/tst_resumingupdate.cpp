// Updates that pick up where they stopped: files already in place are not fetched again, a part
// left by a stopped run is continued with a Range request, a network hiccup is tried again, a held
// file is waited for, and a disk too small is found before anything changes.

#include "EventRecorder.h"
#include "FileSystemImage.h"
#include "ImmutableFlag.h"
#include "ReceivedReports.h"
#include "TestHttpServer.h"
#include "TestTree.h"
#include "ZipBuilder.h"
#include "service/DataFolder.h"
#include "service/HttpTransport.h"
#include "update/IncrementalUpdate.h"
#include "update/RetryPolicy.h"
#include "update/StateFiles.h"
#include "update/UpdateState.h"
#include "update/UpdaterWorker.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Fills size bytes from a linear congruential sequence seeded with seed, so each seed gives
// content that is the same on every run. Byte i holds bits 16 to 23 of the state after i+1 steps.
// Different seeds keep the files in one test apart.
QByteArray patternBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = char(seed >> 16);
    }
    return bytes;
}

// Compact JSON text used as the body of scripted answers.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A download element whose crc32 and size are taken from content, so the updater accepts only
// these exact bytes.
QJsonObject fileItem(const QString &path, const QByteArray &content)
{
    return QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("crc32"), referenceCrc(content) },
        { QStringLiteral("size"), content.size() } };
}

// How the scripted file server answers a request that asks for a Range.
enum class RangeAnswer {
    Correct, // 206 with the asked bytes and a matching Content-Range
    Whole, // 200 with the whole file, as a server that ignores Range
    WrongRange, // 206 whose Content-Range starts one byte later than asked
};

// One file served as a real server would, counting what it sends; its first answers can be
// scripted to fail.
struct ServedFile
{
    QByteArray content;
    RangeAnswer rangeAnswer = RangeAnswer::Correct;
    QList<ScriptedResponse> firstAnswers; // used up one per request before the file is served
    // Atomic, because the handler adds to it while the test reads it afterwards. It counts the
    // body bytes of every answer, scripted ones included.
    std::atomic<qint64> bytesSent { 0 };
    // Guards firstAnswers and ranges against requests handled at the same time.
    QMutex mutex;
    QList<QByteArray> ranges; // the Range header of each request, empty when none

    // Records the Range header first, so scripted answers are counted too. It then hands out the
    // next scripted answer if any remain. Otherwise it serves content from the byte the Range asks
    // for, in the form rangeAnswer chooses.
    ScriptedResponse answerTo(const RecordedRequest &request)
    {
        QMutexLocker lock(&mutex);
        const QByteArray range = request.headers.value("range");
        ranges.append(range);
        if (!firstAnswers.isEmpty()) {
            ScriptedResponse scripted = firstAnswers.takeFirst();
            bytesSent += scripted.body.size();
            return scripted;
        }
        ScriptedResponse response;
        response.chunkSize = 65536;
        // Takes the digits between 'bytes=' and the first '-', so 'bytes=1500-' gives 1500. A
        // request with no Range header gives -1 and the whole file.
        const qint64 first = range.startsWith("bytes=") ? range.mid(6, range.indexOf('-') - 6).toLongLong() : -1;
        if (first < 0 || rangeAnswer == RangeAnswer::Whole) {
            response.body = content;
        } else {
            // WrongRange sends the bytes from first+1, and its Content-Range says so. The header
            // then names a start other than the one the request asked for.
            const qint64 from = rangeAnswer == RangeAnswer::WrongRange ? first + 1 : first;
            response.status = 206;
            // content.mid(from) sends everything from that byte to the end. For a 3000-byte file
            // asked from 1500, the header reads 'bytes 1500-2999/3000'.
            response.body = content.mid(int(from));
            response.headers.append({ "Content-Range",
                QByteArray("bytes ") + QByteArray::number(from) + '-' + QByteArray::number(content.size() - 1) + '/'
                    + QByteArray::number(content.size()) });
        }
        bytesSent += response.body.size();
        return response;
    }
};

// An answer that announces the whole file and breaks off after half of it, as a reset connection.
ScriptedResponse cutShort(const QByteArray &content)
{
    // The answer promises the full length but sends only half before closing. For 300000 bytes the
    // client receives 150000 of them and can continue from there.
    ScriptedResponse response;
    response.body = content.left(content.size() / 2);
    response.announcedLength = content.size();
    response.closeAfterBody = true;
    return response;
}

} // namespace

// Lets RangeAnswer serve as a column type in QTest data tables.
Q_DECLARE_METATYPE(RangeAnswer)

class ResumingUpdateTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void skipsFilesAlreadyInPlace();
    void continuesPartLeftByStoppedRun_data();
    void continuesPartLeftByStoppedRun();
    void refetchesPartWhoseBytesAreWrong();
    void retriesNetworkHiccups_data();
    void retriesNetworkHiccups();
    void doesNotRetryVerdicts_data();
    void doesNotRetryVerdicts();
    void givesUpAfterThreeRetries();
    void waitsForHeldFile();
    void failsWithItsStageWhenFileStaysHeld();
    void refusesQueueLargerThanFreeSpace();
    void refusesFullClientLargerThanFreeSpace_data();
    void refusesFullClientLargerThanFreeSpace();
    void continuesArchiveLeftByStoppedRun();

private:
    // Runs one incremental update against the scripted server, with the recorder's callbacks.
    // playerMessage receives the text meant for the player.
    bool run(QString *playerMessage = nullptr);
    // A run that stops on request once some of the big file is in its part file.
    void stopRunMidFile(const QString &path, const QByteArray &content);
    void routeQueue(const QJsonArray &items, qint64 revision = 2);
    void routeFile(const QString &path, const std::shared_ptr<ServedFile> &served);
    QString dataPath(const QString &relative) const { return m_data + QLatin1Char('/') + relative; }

    // Recreated in init for each test and released in cleanup, the server before the folder.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestHttpServer> m_server;
    // The data folder inside the temporary directory, which init sets as the updater's data
    // folder.
    QString m_data;
    // The current directory to restore in cleanup. Tests run inside 'work', where the full-client
    // archive client.zip is looked for.
    QString m_previousCurrent;
    EventRecorder m_events;
};

// Each test starts with fresh 'data' and 'work' folders, 'work' as the current directory, no
// incomplete-update mark, shortened retry waits, a server that accepts error reports, no event
// hook and local revision 1.
void ResumingUpdateTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_data = m_dir->filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(m_data));
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("work"))));
    m_previousCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->filePath(QStringLiteral("work"))));
    setDataFolderPathForTesting(m_data);
    setUpdateIncomplete(false);
    // Retry waits are cut to 2% so the retry tests end quickly. waitsForHeldFile sets the scale
    // back to 1 for its real wait.
    setRetryTimingScaleForTesting(0.02);
    m_server = std::make_unique<TestHttpServer>();
    // Failing runs post their reports to this route. Tests read what arrived through
    // receivedReports.
    m_server->route(QStringLiteral("/report_error.php"), answer(200, QByteArray("ok")));
    m_events.clear();
    m_events.onEvent({});
    // Revision 1 is the local starting point; routeQueue answers with revision 2 unless told
    // otherwise.
    QVERIFY(saveLocalRevision(1));
}

// Undoes every global setting that init or a test changes, including the transport time-out scale,
// so one test's settings cannot leak into the next.
void ResumingUpdateTest::cleanup()
{
    setRetryTimingScaleForTesting(1);
    setTransportTimeoutScaleForTesting(1);
    QDir::setCurrent(m_previousCurrent);
    setDataFolderPathForTesting(QString());
    m_events.onEvent({});
    m_server.reset();
    m_dir.reset();
}

bool ResumingUpdateTest::run(QString *playerMessage)
{
    return runIncrementalUpdate(m_server->baseUrl(), m_events.progress(), m_events.files(), m_events.megabytes(),
        m_events.status(), playerMessage);
}

void ResumingUpdateTest::routeQueue(const QJsonArray &items, qint64 revision)
{
    // The queue answer always carries success true, the given revision, the download items under
    // 'atualizar' and an empty 'apagar' list.
    m_server->route(QStringLiteral("/updater.php"),
        answer(200,
            json({ { "success", true }, { "revision", revision }, { "atualizar", items },
                { "apagar", QJsonArray() } })));
}

void ResumingUpdateTest::routeFile(const QString &path, const std::shared_ptr<ServedFile> &served)
{
    // Routes /files/<path> to the shared ServedFile. The lambda holds its own copy of the
    // shared_ptr, so the object lives as long as the route, and the test reads the counters
    // through its own copy after the run.
    m_server->route(QStringLiteral("/files/") + path,
        [served](const RecordedRequest &request) { return served->answerTo(request); });
}

void ResumingUpdateTest::stopRunMidFile(const QString &path, const QByteArray &content)
{
    // 16 KiB pieces sent 50 ms apart. A 3 MiB file is then 192 pieces, about 9.6 s.
    ScriptedResponse slow;
    slow.body = content;
    slow.chunkSize = 16384;
    slow.chunkDelayMs = 50; // far longer in total than the test waits: only the stop ends it
    m_server->route(QStringLiteral("/files/") + path, slow);
    routeQueue({ fileItem(path, content) });

    QAtomicInt result(-1);
    // The run goes on its own thread so the test can stop it. result stays -1 until the run
    // returns, then becomes 1 or 0.
    std::unique_ptr<QThread> thread(QThread::create([this, &result] { result.storeRelease(run() ? 1 : 0); }));
    thread->start();
    // Waits for at least four megabyte events, so some bytes have reached the part file before the
    // stop.
    QTRY_VERIFY_WITH_TIMEOUT(m_events.events().filter(QStringLiteral("mb ")).size() >= 4, 20000);
    thread->requestInterruption();
    QVERIFY(thread->wait(15000));
    // A stopped run must return false. The callers then check that its part file and resume record
    // are still there.
    QCOMPARE(result.loadAcquire(), 0);
    // Clears the events and the request log, so the next run is counted alone.
    m_events.clear();
    m_server->clearRequests();
}

// Whatever already holds the published bytes is left alone, and the run counts it as done.
void ResumingUpdateTest::skipsFilesAlreadyInPlace()
{
    const QByteArray a = patternBytes(30000, 1);
    const QByteArray b = patternBytes(40000, 2);
    const QByteArray c = patternBytes(50000, 3);
    // a.dat holds other bytes, so it must be fetched.
    writeFile(dataPath(QStringLiteral("client/a.dat")), QByteArray("old a"));
    writeFile(dataPath(QStringLiteral("client/b.dat")), b); // activated by a run that was killed afterwards
    writeFile(dataPath(QStringLiteral("client/b.dat.update.bak")), QByteArray("old b"));
    // c.dat keeps its size but has one flipped bit. Size alone cannot pass it, so it is fetched
    // again.
    QByteArray sameSizeOtherBytes = c;
    sameSizeOtherBytes[100] = char(sameSizeOtherBytes[100] ^ 1);
    writeFile(dataPath(QStringLiteral("client/c.dat")), sameSizeOtherBytes);
    for (const auto &file : { qMakePair(QStringLiteral("client/a.dat"), a),
             qMakePair(QStringLiteral("client/b.dat"), b), qMakePair(QStringLiteral("client/c.dat"), c) })
        m_server->route(QStringLiteral("/files/") + file.first, answer(200, file.second));
    routeQueue({ fileItem(QStringLiteral("client/a.dat"), a), fileItem(QStringLiteral("client/b.dat"), b),
        fileItem(QStringLiteral("client/c.dat"), c) });

    QVERIFY(run());
    QCOMPARE(m_server->requestCount(QStringLiteral("/files/client/a.dat")), 1);
    // b.dat already matches and is not requested, even with a backup lying beside it.
    QCOMPARE(m_server->requestCount(QStringLiteral("/files/client/b.dat")), 0);
    QCOMPARE(m_server->requestCount(QStringLiteral("/files/client/c.dat")), 1);
    QCOMPARE(readFile(dataPath(QStringLiteral("client/b.dat"))), b);
    QCOMPARE(readFile(dataPath(QStringLiteral("client/c.dat"))), c);
    // Only the three data files remain; the leftover backup of b.dat is gone.
    QCOMPARE(
        QDir(dataPath(QStringLiteral("client"))).entryList(QDir::Files), QStringList({ "a.dat", "b.dat", "c.dat" }));
    // Skipped files still get their status and file-count events, in the same order as fetched
    // ones. The megabyte check below counts in MiB: a and b make 70000 bytes, 0.067, out of 120000
    // bytes, 0.114.
    QCOMPARE(m_events.milestones(),
        QStringList({ QStringLiteral("status Consultando Atualizações..."), QStringLiteral("progress 10"),
            QStringLiteral("status Baixando atualização 1/3\nclient/a.dat"), QStringLiteral("files 1/3"),
            QStringLiteral("status Baixando atualização 2/3\nclient/b.dat"), QStringLiteral("files 2/3"),
            QStringLiteral("status Baixando atualização 3/3\nclient/c.dat"), QStringLiteral("files 3/3"),
            QStringLiteral("progress 100"), QStringLiteral("status Atualização Concluída") }));
    // The megabyte text moves past the skipped file as if it had arrived.
    QVERIFY(m_events.events().contains(QStringLiteral("mb 0.067/0.114 MBs")));
}

// The server answers the continuation in one of three ways. A matching 206 finishes with only the
// rest sent. A 200 with the whole file is accepted as a fresh start. A 206 whose Content-Range
// starts one byte off fails the file.
void ResumingUpdateTest::continuesPartLeftByStoppedRun_data()
{
    QTest::addColumn<RangeAnswer>("rangeAnswer");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<bool>("onlyTheRestSent");

    QTest::newRow("206_matching") << RangeAnswer::Correct << true << true;
    QTest::newRow("200_starts_over") << RangeAnswer::Whole << true << false;
    QTest::newRow("206_wrong_content_range") << RangeAnswer::WrongRange << false << false;
}

void ResumingUpdateTest::continuesPartLeftByStoppedRun()
{
    QFETCH(RangeAnswer, rangeAnswer);
    QFETCH(bool, succeeds);
    QFETCH(bool, onlyTheRestSent);

    const QString path = QStringLiteral("client/big.pak");
    const QByteArray content = patternBytes(3 * 1048576, 4);
    // An old file is in place, so a failed run can be seen to leave it as it was.
    writeFile(dataPath(path), QByteArray("old big"));
    stopRunMidFile(path, content);
    // The part file sits beside the target with '.update.part' appended. Its size is the offset
    // the next run must ask for.
    const qint64 kept = QFileInfo(dataPath(path + QStringLiteral(".update.part"))).size();
    QVERIFY2(kept > 0 && kept < content.size(), qPrintable(QString::number(kept)));
    // A resume record is present while a part file waits.
    QVERIFY(QFileInfo::exists(resumeRecordPath()));

    auto served = std::make_shared<ServedFile>();
    served->content = content;
    served->rangeAnswer = rangeAnswer;
    routeFile(path, served);
    QString playerMessage;
    QCOMPARE(run(&playerMessage), succeeds);

    QCOMPARE(served->ranges.size(), 1); // a verdict is not tried again, a continuation needs one request
    // The Range is open-ended from the kept size: with 1048576 bytes kept, it reads
    // 'bytes=1048576-'.
    QCOMPARE(served->ranges.first(), QByteArray("bytes=") + QByteArray::number(kept) + '-');
    // Only a matching 206 sends exactly content.size() - kept bytes. A 200 sends the whole file,
    // and WrongRange sends one byte fewer.
    QCOMPARE(served->bytesSent.load() == content.size() - kept, onlyTheRestSent);
    QCOMPARE(readFile(dataPath(path)), succeeds ? content : QByteArray("old big"));
    // Whether the run succeeds or fails, neither the part file nor the resume record survives it.
    QVERIFY(!QFileInfo::exists(dataPath(path + QStringLiteral(".update.part"))));
    QVERIFY(!QFileInfo::exists(resumeRecordPath()));
    // A failed download gives no player message here.
    QVERIFY(playerMessage.isEmpty());
    // Only the failing row posts a report, with stage 'download'.
    if (!succeeds) {
        const QList<QJsonObject> sent = receivedReports(*m_server);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(reportText(sent.first(), QStringLiteral("stage")), QStringLiteral("download"));
    }
}

// A continuation is judged by the whole file: a part that does not verify costs one more fetch of
// the file from byte 0, never a wrong file.
void ResumingUpdateTest::refetchesPartWhoseBytesAreWrong()
{
    const QString path = QStringLiteral("client/big.pak");
    const QByteArray content = patternBytes(3 * 1048576, 5);
    stopRunMidFile(path, content);
    const QString part = dataPath(path + QStringLiteral(".update.part"));
    // Overwrites the first four bytes of the part file, so the kept prefix no longer matches the
    // published file.
    QFile file(part);
    QVERIFY2(file.open(QIODevice::ReadWrite), qPrintable(file.errorString()));
    QVERIFY(file.write("XXXX", 4) == 4);
    file.close();

    auto served = std::make_shared<ServedFile>();
    served->content = content;
    routeFile(path, served);
    QVERIFY(run());
    // The first request is the continuation with a Range. After the whole file fails its check,
    // the second request has no Range and starts from byte 0.
    QCOMPARE(served->ranges.size(), 2);
    QVERIFY(served->ranges.at(0).startsWith("bytes="));
    QCOMPARE(served->ranges.at(1), QByteArray());
    QCOMPARE(readFile(dataPath(path)), content);
    // Recovering this way posts no error report.
    QVERIFY(receivedReports(*m_server).isEmpty());
}

// Each row is one failure before a good answer, plus the Range the second request should carry.
// After a reset mid-body, the retry continues from the half that arrived. After a 503 or a
// time-out nothing was kept, so the retry asks for the whole file.
void ResumingUpdateTest::retriesNetworkHiccups_data()
{
    const QByteArray content = patternBytes(300000, 6);
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<ScriptedResponse>("firstAnswer");
    QTest::addColumn<QByteArray>("secondRange");

    QTest::newRow("reset_mid_body") << content << cutShort(content)
                                    << QByteArray("bytes=") + QByteArray::number(content.size() / 2) + '-';
    QTest::newRow("server_error") << content << answer(503, "busy") << QByteArray();
    ScriptedResponse silent;
    // The shortened receive time-out applies because retriesNetworkHiccups scales the transport
    // time-out first.
    silent.stallBeforeHeadersMs = 5000; // past the shortened receive time-out
    QTest::newRow("time_out") << content << silent << QByteArray();
}

void ResumingUpdateTest::retriesNetworkHiccups()
{
    QFETCH(QByteArray, content);
    QFETCH(ScriptedResponse, firstAnswer);
    QFETCH(QByteArray, secondRange);
    setTransportTimeoutScaleForTesting(0.02); // 30 s of silence become 0.6 s

    auto served = std::make_shared<ServedFile>();
    served->content = content;
    // One scripted failure, then the real file.
    served->firstAnswers = { firstAnswer };
    routeFile(QStringLiteral("client/file.bin"), served);
    routeQueue({ fileItem(QStringLiteral("client/file.bin"), content) });

    QVERIFY(run());
    // Two requests: the first with no Range, the second as the row expects.
    QCOMPARE(served->ranges, QList<QByteArray>({ QByteArray(), secondRange }));
    QCOMPARE(readFile(dataPath(QStringLiteral("client/file.bin"))), content);
    QVERIFY(receivedReports(*m_server).isEmpty());
}

// These answers settle the outcome. A 404 or 403 fails in stage download, one extra byte fails the
// size check, and one changed byte fails the CRC check. None of them is tried again.
void ResumingUpdateTest::doesNotRetryVerdicts_data()
{
    const QByteArray content = patternBytes(20000, 7);
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<ScriptedResponse>("firstAnswer");
    QTest::addColumn<QString>("stage");

    QTest::newRow("not_found") << content << answer(404, "missing") << QStringLiteral("download");
    QTest::newRow("forbidden") << content << answer(403, "no") << QStringLiteral("download");
    QTest::newRow("size_mismatch") << content << answer(200, content + "x") << QStringLiteral("validacao_tamanho");
    QByteArray corrupted = content;
    // XOR with 0x55 changes the byte but keeps the size, so only the CRC check can catch it.
    corrupted[10] = char(corrupted[10] ^ 0x55);
    QTest::newRow("crc_mismatch") << content << answer(200, corrupted) << QStringLiteral("validacao_crc");
}

void ResumingUpdateTest::doesNotRetryVerdicts()
{
    QFETCH(QByteArray, content);
    QFETCH(ScriptedResponse, firstAnswer);
    QFETCH(QString, stage);

    auto served = std::make_shared<ServedFile>();
    served->content = content;
    served->firstAnswers = { firstAnswer };
    routeFile(QStringLiteral("client/file.bin"), served);
    writeFile(dataPath(QStringLiteral("client/file.bin")), QByteArray("old"));
    routeQueue({ fileItem(QStringLiteral("client/file.bin"), content) });

    QVERIFY(!run());
    // One request only; the failure is not retried.
    QCOMPARE(served->ranges.size(), 1);
    const QList<QJsonObject> sent = receivedReports(*m_server);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(reportText(sent.first(), QStringLiteral("stage")), stage);
    // The old file stays and no part file is left behind.
    QCOMPARE(readFile(dataPath(QStringLiteral("client/file.bin"))), QByteArray("old"));
    QVERIFY(!QFileInfo::exists(dataPath(QStringLiteral("client/file.bin.update.part"))));
}

// Every request gets a 502. One attempt plus three retries make four requests. Then one report is
// posted with stage download, and no part file is left.
void ResumingUpdateTest::givesUpAfterThreeRetries()
{
    const QByteArray content = patternBytes(20000, 8);
    m_server->route(QStringLiteral("/files/client/file.bin"), answer(502, "bad gateway"));
    routeQueue({ fileItem(QStringLiteral("client/file.bin"), content) });

    QVERIFY(!run());
    QCOMPARE(m_server->requestCount(QStringLiteral("/files/client/file.bin")), 4);
    const QList<QJsonObject> sent = receivedReports(*m_server);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(reportText(sent.first(), QStringLiteral("stage")), QStringLiteral("download"));
    QVERIFY(!QFileInfo::exists(dataPath(QStringLiteral("client/file.bin.update.part"))));
}

// An immutable old file stands for one that another program holds: it cannot be moved aside until
// let go, here a moment after the download ended.
void ResumingUpdateTest::waitsForHeldFile()
{
    setRetryTimingScaleForTesting(1); // the real second of waiting
    const QByteArray content = patternBytes(20000, 9);
    const QString target = dataPath(QStringLiteral("client/held.dll"));
    writeFile(target, QByteArray("in use"));
    m_server->route(QStringLiteral("/files/client/held.dll"), answer(200, content));
    routeQueue({ fileItem(QStringLiteral("client/held.dll"), content) });
    // ImmutableFile sets the immutable attribute while it lives. Resetting the pointer ends its
    // life and clears the attribute.
    auto holder = std::make_unique<ImmutableFile>(target);
    if (!holder->isSet())
        QSKIP("this file system or these rights do not allow the immutable attribute");

    std::thread release;
    // On the first megabyte event, a thread releases the file 200 ms later. The run must still be
    // waiting for the file when it can finally move the old one aside.
    m_events.onEvent([&](const QString &event) {
        if (event.startsWith(QLatin1String("mb ")) && !release.joinable())
            release = std::thread([&holder] {
                QThread::msleep(200);
                holder.reset();
            });
    });
    const bool ok = run();
    // The hook captures locals by reference, so it is removed before they go out of scope and
    // before the release thread is joined.
    m_events.onEvent({});
    if (release.joinable())
        release.join();
    QVERIFY(ok);
    QCOMPARE(readFile(target), content);
}

// The file stays held for the whole run, so moving it aside keeps failing. The run fails in stage
// backup, the old file keeps its bytes, and the download was made once only.
void ResumingUpdateTest::failsWithItsStageWhenFileStaysHeld()
{
    const QByteArray content = patternBytes(20000, 10);
    const QString target = dataPath(QStringLiteral("client/held.dll"));
    writeFile(target, QByteArray("in use"));
    m_server->route(QStringLiteral("/files/client/held.dll"), answer(200, content));
    routeQueue({ fileItem(QStringLiteral("client/held.dll"), content) });
    const ImmutableFile holder(target);
    if (!holder.isSet())
        QSKIP("this file system or these rights do not allow the immutable attribute");

    QVERIFY(!run());
    const QList<QJsonObject> sent = receivedReports(*m_server);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(reportText(sent.first(), QStringLiteral("stage")), QStringLiteral("backup"));
    QCOMPARE(readFile(target), QByteArray("in use"));
    QCOMPARE(m_server->requestCount(QStringLiteral("/files/client/held.dll")), 1);
}

// 3 MiB to fetch on a 1 MiB volume: refused before any file is asked for or changed, with the
// numbers in the report and the space needed in the player's text.
void ResumingUpdateTest::refusesQueueLargerThanFreeSpace()
{
    // A 1 MiB tmpfs volume stands in for a nearly full disk. The test is skipped where no such
    // volume can be mounted.
    FileSystemImage volume;
    QString why;
    if (!volume.mount(FileSystemImage::Kind::Tmpfs, qint64(1024) * 1024, &why))
        QSKIP(qPrintable(QStringLiteral("no small volume for the data folder: ") + why));
    const QString data = volume.path() + QStringLiteral("/data");
    // The data folder moves onto the small volume for this test and is put back at the end.
    setDataFolderPathForTesting(data);
    QVERIFY(saveLocalRevision(1));
    writeFile(data + QStringLiteral("/client/big.pak"), QByteArray("old"));
    const QByteArray content = patternBytes(3 * 1048576, 11);
    m_server->route(QStringLiteral("/files/client/big.pak"), answer(200, content));
    routeQueue({ fileItem(QStringLiteral("client/big.pak"), content) });

    QString playerMessage;
    QVERIFY(!run(&playerMessage));
    // The check comes before any download, so the file is never requested.
    QCOMPARE(m_server->requestCount(QStringLiteral("/files/client/big.pak")), 0);
    QCOMPARE(readFile(data + QStringLiteral("/client/big.pak")), QByteArray("old"));
    QVERIFY(!isUpdateIncomplete()); // nothing changed: the client stays playable
    const QList<QJsonObject> sent = receivedReports(*m_server);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(reportText(sent.first(), QStringLiteral("stage")), QStringLiteral("espaco_insuficiente"));
    const QRegularExpressionMatch numbers = QRegularExpression(QStringLiteral("^necessario=(\\d+) livre=(\\d+)$"))
                                                .match(reportText(sent.first(), QStringLiteral("detail")));
    QVERIFY(numbers.hasMatch());
    // The new file beside the old one, plus room for it as a part file.
    QCOMPARE(numbers.captured(1).toLongLong(), 2 * content.size() - 3);
    QVERIFY(numbers.captured(2).toLongLong() < 1048576);
    // 6291453 bytes shown in MiB with three decimals is 6.000.
    QVERIFY2(playerMessage.startsWith(QStringLiteral("Espaço insuficiente em disco: são necessários 6.000 MB livres")),
        qPrintable(playerMessage));
    QCOMPARE(reportText(sent.first(), QStringLiteral("message")), playerMessage);
    // The refusal comes before the progress reaches 10.
    QVERIFY(!m_events.events().contains(QStringLiteral("progress 10")));
    setDataFolderPathForTesting(m_data);
}

void ResumingUpdateTest::refusesFullClientLargerThanFreeSpace_data()
{
    QTest::addColumn<bool>("archiveOnSmallVolume");
    QTest::addColumn<QString>("stage");

    QTest::newRow("archive_does_not_fit") << true << QStringLiteral("fullclient_download");
    QTest::newRow("unpacked_client_does_not_fit") << false << QStringLiteral("fullclient_extract");
}

void ResumingUpdateTest::refusesFullClientLargerThanFreeSpace()
{
    QFETCH(bool, archiveOnSmallVolume);
    QFETCH(QString, stage);

    FileSystemImage volume;
    QString why;
    if (!volume.mount(FileSystemImage::Kind::Tmpfs, qint64(1024) * 1024, &why))
        QSKIP(qPrintable(QStringLiteral("no small volume: ") + why));
    // Either the working folder (where "client.zip" goes) or the data folder lies on the small volume.
    const QString small = volume.path() + QStringLiteral("/place");
    QVERIFY(QDir().mkpath(small));
    if (archiveOnSmallVolume)
        QVERIFY(QDir::setCurrent(small));
    else
        setDataFolderPathForTesting(small);
    writeFile(dataFolderPath() + QStringLiteral("/client/dx.exe"), QByteArray("old dx"));
    writeFile(dataFolderPath() + QStringLiteral("/client/version"), QByteArray("1.0"));

    ZipBuilder builder;
    builder.addFile(QStringLiteral("dx.exe"), "new dx");
    // Random bytes do not pack: the archive itself is as large as its content.
    builder.addFile(QStringLiteral("data/big.pak"),
        archiveOnSmallVolume ? patternBytes(2 * 1048576, 12) : QByteArray(4 * 1048576, '\0'));
    m_server->route(QStringLiteral("/version.quillmere"), answer(200, "2.0"));
    m_server->route(QStringLiteral("/fullclient/2.0.zip"), answer(200, builder.toBytes()));

    // The worker has no parent, so it can move to the thread. deleteLater frees it once the thread
    // has finished.
    auto *worker = new UpdaterWorker(m_server->baseUrl());
    EventRecorder recorder;
    recorder.record(worker);
    QThread thread;
    worker->moveToThread(&thread);
    // process starts when the thread does. finished ends the thread's event loop, and the thread's
    // end schedules the worker's deletion.
    QObject::connect(&thread, &QThread::started, worker, &UpdaterWorker::process);
    QObject::connect(worker, &UpdaterWorker::finished, &thread, &QThread::quit);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    QSignalSpy done(&thread, &QThread::finished);
    thread.start();
    // Waits up to 30 s for the thread to end.
    QVERIFY(done.wait(30000));

    // There is exactly one finished event, and it carries the disk-space text.
    const QStringList finished = recorder.only({ QStringLiteral("finished") });
    QCOMPARE(finished.size(), 1);
    QVERIFY2(finished.first().contains(QStringLiteral("Espaço insuficiente em disco: são necessários ")),
        qPrintable(finished.first()));
    const QList<QJsonObject> sent = receivedReports(*m_server);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(reportText(sent.first(), QStringLiteral("stage")), stage);
    QVERIFY(QRegularExpression(QStringLiteral("^necessario=\\d+ livre=\\d+$"))
                .match(reportText(sent.first(), QStringLiteral("detail")))
                .hasMatch());
    // The old client stays. When the archive was the problem, no client.zip is left in the working
    // folder.
    QCOMPARE(readFile(dataFolderPath() + QStringLiteral("/client/dx.exe")), QByteArray("old dx"));
    if (archiveOnSmallVolume)
        QVERIFY(!QFileInfo::exists(small + QStringLiteral("/client.zip")));
    // Restores the current directory and the data folder changed above.
    QVERIFY(QDir::setCurrent(m_dir->filePath(QStringLiteral("work"))));
    setDataFolderPathForTesting(m_data);
}

// The full archive a stopped run left is continued by the next installation.
void ResumingUpdateTest::continuesArchiveLeftByStoppedRun()
{
    writeFile(dataPath(QStringLiteral("client/dx.exe")), QByteArray("old dx"));
    writeFile(dataPath(QStringLiteral("client/version")), QByteArray("1.0"));
    ZipBuilder builder;
    // Archive entries sit under 'Client/'. After installation the new dx.exe is found at
    // client/dx.exe in the data folder.
    builder.addFile(QStringLiteral("Client/dx.exe"), "new dx");
    builder.addFile(QStringLiteral("Client/data/big.pak"), patternBytes(3 * 1048576, 13));
    const QByteArray archive = builder.toBytes();
    m_server->route(QStringLiteral("/version.quillmere"), answer(200, "2.0"));
    // The answer names baselineVersion 2.0 and lists no files. With local version 1.0, the test
    // expects the worker to fetch /fullclient/2.0.zip.
    m_server->route(QStringLiteral("/updater.php"),
        answer(200,
            json({ { "success", true }, { "revision", 2 }, { "baselineVersion", "2.0" }, { "atualizar", QJsonArray() },
                { "apagar", QJsonArray() } })));
    // Slow pieces, as in stopRunMidFile, so the first run can be stopped partway through the
    // archive.
    ScriptedResponse slow;
    slow.body = archive;
    slow.chunkSize = 16384;
    slow.chunkDelayMs = 50;
    m_server->route(QStringLiteral("/fullclient/2.0.zip"), slow);

    // Runs one worker on its own thread. It returns the worker's finished events, or an empty list
    // if the thread has not ended after 30 s.
    const auto runWorker = [this](bool stopMidArchive) {
        auto *worker = new UpdaterWorker(m_server->baseUrl());
        EventRecorder recorder;
        recorder.record(worker);
        if (stopMidArchive) {
            // Skips megabyte events whose text starts 'mb 0.0'. The stop comes at the first event
            // showing a tenth of a megabyte or more, and interrupts the thread that delivered that
            // event.
            recorder.onEvent([](const QString &event) {
                if (event.startsWith(QLatin1String("mb ")) && !event.startsWith(QLatin1String("mb 0.0")))
                    QThread::currentThread()->requestInterruption();
            });
        }
        QThread thread;
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker, &UpdaterWorker::process);
        QObject::connect(worker, &UpdaterWorker::finished, &thread, &QThread::quit);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        QSignalSpy done(&thread, &QThread::finished);
        thread.start();
        return done.wait(30000) ? recorder.only({ QStringLiteral("finished") }) : QStringList();
    };

    // The stopped run still gives one finished event, and leaves a partial client.zip in the
    // working folder.
    QCOMPARE(runWorker(true).size(), 1);
    const qint64 kept = QFileInfo(QStringLiteral("client.zip")).size();
    QVERIFY2(kept > 0 && kept < archive.size(), qPrintable(QString::number(kept)));

    auto served = std::make_shared<ServedFile>();
    served->content = archive;
    m_server->route(QStringLiteral("/fullclient/2.0.zip"),
        [served](const RecordedRequest &request) { return served->answerTo(request); });
    // The second run ends in success with no message. It asks once from the kept size and receives
    // only the rest.
    QCOMPARE(runWorker(false), QStringList { EventRecorder::finishedEvent(true, QString()) });
    QCOMPARE(served->ranges, QList<QByteArray> { QByteArray("bytes=") + QByteArray::number(kept) + '-' });
    QCOMPARE(served->bytesSent.load(), archive.size() - kept);
    QCOMPARE(readFile(dataPath(QStringLiteral("client/dx.exe"))), QByteArray("new dx"));
    // The archive and the resume record are gone after installation.
    QVERIFY(!QFileInfo::exists(QStringLiteral("client.zip")));
    QVERIFY(!QFileInfo::exists(resumeRecordPath()));
}

QTEST_GUILESS_MAIN(ResumingUpdateTest)
#include "tst_resumingupdate.moc"
