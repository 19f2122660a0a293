// Small files fetched several at once: whatever order the answers arrive in, the run checks,
// activates, counts and reports them in queue order, the first entry in queue order that fails
// decides, and nothing fetched ahead of it stays behind.

#include "EventRecorder.h"
#include "FileSystemImage.h"
#include "ReceivedReports.h"
#include "TestHttpServer.h"
#include "TestTree.h"
#include "service/HttpTransport.h"
#include "update/DiskSpace.h"
#include "update/IncrementalUpdate.h"
#include "update/RetryPolicy.h"
#include "update/StateFiles.h"
#include "update/UpdateState.h"

#include <QAtomicInt>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <optional>

namespace {

QByteArray patternBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = char(seed >> 16);
    }
    return bytes;
}

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString pathOf(int index)
{
    return QStringLiteral("client/pack/f%1.bin").arg(index, 2, 10, QLatin1Char('0'));
}

// The first number of a megabyte text "done/total MBs".
double megabytesDone(const QString &event)
{
    return event.mid(3, event.indexOf(QLatin1Char('/')) - 3).toDouble();
}

// What the server does with each file: when it arrived, and how it answers.
struct Served
{
    QMutex mutex;
    QElapsedTimer clock;
    QHash<QString, qint64> arrivedMs; // first request of each file
    QHash<QString, int> requests;
};

} // namespace

class ParallelUpdateTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void keepsQueueOrderWhileLaterFilesArriveFirst();
    void firstFailingEntryInQueueOrderDecides_data();
    void firstFailingEntryInQueueOrderDecides();
    void interruptionRemovesWhatWasFetchedAhead();
    void tightDiskFetchesOneFileAtATime();
    void sameNameTwiceWaitsForItsTurn();

private:
    bool run();
    QStringList sequentialMilestones(int count) const;
    // Files 1..count with content; file i's answer is held back (count - i) × holdStepMs, so the
    // first files arrive last. answerFor may replace an answer.
    void serveQueue(int count, int holdStepMs,
        const std::function<std::optional<ScriptedResponse>(int index, int request)> &answerFor = {});
    QStringList partFiles() const;
    QString dataPath(const QString &relative) const { return m_data + QLatin1Char('/') + relative; }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestHttpServer> m_server;
    std::shared_ptr<Served> m_served;
    QList<QByteArray> m_contents;
    QString m_data;
    QString m_previousCurrent;
    EventRecorder m_events;
};

void ParallelUpdateTest::init()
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
    setRetryTimingScaleForTesting(0.02);
    m_server = std::make_unique<TestHttpServer>();
    m_server->route(QStringLiteral("/report_error.php"), answer(200, QByteArray("ok")));
    m_served = std::make_shared<Served>();
    m_served->clock.start();
    m_contents.clear();
    m_events.clear();
    QVERIFY(saveLocalRevision(1));
}

void ParallelUpdateTest::cleanup()
{
    setRetryTimingScaleForTesting(1);
    QDir::setCurrent(m_previousCurrent);
    setDataFolderPathForTesting(QString());
    m_server.reset();
    m_dir.reset();
}

bool ParallelUpdateTest::run()
{
    return runIncrementalUpdate(
        m_server->baseUrl(), m_events.progress(), m_events.files(), m_events.megabytes(), m_events.status());
}

QStringList ParallelUpdateTest::sequentialMilestones(int count) const
{
    QStringList expected { QStringLiteral("status Consultando Atualizações..."), QStringLiteral("progress 10") };
    for (int i = 1; i <= count; ++i) {
        expected << QStringLiteral("status Baixando atualização %1/%2\n%3").arg(i).arg(count).arg(pathOf(i))
                 << QStringLiteral("files %1/%2").arg(i).arg(count);
    }
    expected << QStringLiteral("progress 100") << QStringLiteral("status Atualização Concluída");
    return expected;
}

void ParallelUpdateTest::serveQueue(
    int count, int holdStepMs, const std::function<std::optional<ScriptedResponse>(int index, int request)> &answerFor)
{
    QJsonArray items;
    for (int i = 1; i <= count; ++i) {
        const QByteArray content = patternBytes(20000 + 997 * i, quint32(i));
        m_contents.append(content);
        writeFile(dataPath(pathOf(i)), QByteArray("old ") + QByteArray::number(i));
        items.append(QJsonObject { { QStringLiteral("path"), pathOf(i) },
            { QStringLiteral("crc32"), referenceCrc(content) }, { QStringLiteral("size"), content.size() } });
        const std::shared_ptr<Served> served = m_served;
        m_server->route(QStringLiteral("/files/") + pathOf(i),
            [served, i, count, holdStepMs, content, answerFor](const RecordedRequest &) {
                int request = 0;
                {
                    QMutexLocker lock(&served->mutex);
                    const QString path = pathOf(i);
                    if (!served->arrivedMs.contains(path))
                        served->arrivedMs.insert(path, served->clock.elapsed());
                    request = ++served->requests[path];
                }
                ScriptedResponse response;
                response.body = content;
                response.stallBeforeHeadersMs = (count - i) * holdStepMs;
                if (answerFor) {
                    if (const std::optional<ScriptedResponse> other = answerFor(i, request))
                        response = *other;
                }
                return response;
            });
    }
    m_server->route(QStringLiteral("/updater.php"),
        answer(
            200, json({ { "success", true }, { "revision", 2 }, { "atualizar", items }, { "apagar", QJsonArray() } })));
}

QStringList ParallelUpdateTest::partFiles() const
{
    QStringList found;
    QDirIterator it(m_data, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".update.part")) || path.endsWith(QLatin1String(".update.bak")))
            found << path;
    }
    return found;
}

// The first files are answered last; one later file needs a retry. Everything the player sees comes
// as from one file after another, and the later files were asked for while the first still waited.
void ParallelUpdateTest::keepsQueueOrderWhileLaterFilesArriveFirst()
{
    constexpr int count = 12;
    constexpr int holdStepMs = 60;
    serveQueue(count, holdStepMs, [](int index, int request) -> std::optional<ScriptedResponse> {
        if (index == 6 && request == 1)
            return answer(503, "busy");
        return std::nullopt;
    });

    QVERIFY(run());
    for (int i = 1; i <= count; ++i)
        QCOMPARE(readFile(dataPath(pathOf(i))), m_contents.at(i - 1));
    QCOMPARE(readFile(revisionFilePath()), QByteArray("2"));
    QVERIFY(receivedReports(*m_server).isEmpty());
    QCOMPARE(m_served->requests.value(pathOf(6)), 2);
    QCOMPARE(partFiles(), QStringList());

    QCOMPARE(m_events.milestones(), sequentialMilestones(count));
    const QList<int> values = m_events.progressValues();
    for (int i = 1; i < values.size(); ++i)
        QVERIFY2(values[i] >= values[i - 1],
            qPrintable(QStringLiteral("progress %1 after %2").arg(values[i]).arg(values[i - 1])));
    QVERIFY(values.contains(90));
    const QStringList megabytes = m_events.only({ QStringLiteral("mb") });
    QVERIFY(!megabytes.isEmpty());
    for (int i = 1; i < megabytes.size(); ++i)
        QVERIFY2(megabytesDone(megabytes[i]) >= megabytesDone(megabytes[i - 1]), qPrintable(megabytes[i]));
    qint64 total = 0;
    for (const QByteArray &content : qAsConst(m_contents))
        total += content.size();
    const QString totalText = QString::number(double(total) / 1048576.0, 'f', 3);
    QCOMPARE(megabytes.last(), QStringLiteral("mb %1/%1 MBs").arg(totalText));

    // The eighth file was asked for while the first one's answer was still held back.
    const qint64 firstAnswered = m_served->arrivedMs.value(pathOf(1)) + qint64(count - 1) * holdStepMs;
    QVERIFY2(m_served->arrivedMs.value(pathOf(8)) < firstAnswered,
        qPrintable(QStringLiteral("f08 at %1 ms, f01 answered at %2 ms")
                       .arg(m_served->arrivedMs.value(pathOf(8)))
                       .arg(firstAnswered)));
}

void ParallelUpdateTest::firstFailingEntryInQueueOrderDecides_data()
{
    QTest::addColumn<int>("slowFailing"); // 0: none
    QTest::addColumn<int>("fastFailing");
    QTest::addColumn<QString>("kind"); // how both fail
    QTest::addColumn<int>("deciding");
    QTest::addColumn<QString>("stage");

    // File 5 fails at once while files 1 to 4 are still held back: it decides only at its turn.
    QTest::newRow("later_not_found_waits_its_turn")
        << 0 << 5 << QStringLiteral("404") << 5 << QStringLiteral("download");
    QTest::newRow("later_crc_waits_its_turn")
        << 0 << 5 << QStringLiteral("crc") << 5 << QStringLiteral("validacao_crc");
    // File 2 fails after files 3 to 8 arrived: it decides, and none of them is activated.
    QTest::newRow("earlier_slow_failure_decides")
        << 2 << 5 << QStringLiteral("crc") << 2 << QStringLiteral("validacao_crc");
    QTest::newRow("earlier_size_failure_decides")
        << 2 << 0 << QStringLiteral("size") << 2 << QStringLiteral("validacao_tamanho");
}

void ParallelUpdateTest::firstFailingEntryInQueueOrderDecides()
{
    QFETCH(int, slowFailing);
    QFETCH(int, fastFailing);
    QFETCH(QString, kind);
    QFETCH(int, deciding);
    QFETCH(QString, stage);

    constexpr int count = 10;
    constexpr int holdStepMs = 40;
    serveQueue(count, holdStepMs, [&](int index, int) -> std::optional<ScriptedResponse> {
        if (index != slowFailing && index != fastFailing)
            return std::nullopt;
        const QByteArray content = patternBytes(20000 + 997 * index, quint32(index));
        ScriptedResponse response;
        if (kind == QLatin1String("404")) {
            response = answer(404, "missing");
        } else if (kind == QLatin1String("size")) {
            response.body = content + "x";
        } else {
            response.body = content;
            response.body[7] = char(response.body[7] ^ 0x21);
        }
        // The slow one fails last of all, after every later file is in.
        response.stallBeforeHeadersMs = index == slowFailing ? 1500 : 0;
        return response;
    });

    QVERIFY(!run());
    QVERIFY(isUpdateIncomplete());
    for (int i = 1; i <= count; ++i) {
        const QByteArray expected = i < deciding ? m_contents.at(i - 1) : QByteArray("old ") + QByteArray::number(i);
        QVERIFY2(readFile(dataPath(pathOf(i))) == expected, qPrintable(pathOf(i)));
    }
    QCOMPARE(partFiles(), QStringList());
    QCOMPARE(QDir(dataPath(QStringLiteral("client/pack"))).entryList(QDir::Files | QDir::Hidden).size(), count);
    QCOMPARE(readFile(revisionFilePath()), QByteArray("1"));

    const QList<QJsonObject> sent = receivedReports(*m_server);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(reportText(sent.first(), QStringLiteral("stage")), stage);
    QCOMPARE(reportText(sent.first(), QStringLiteral("file")), pathOf(deciding));
    const QStringList log
        = QString::fromUtf8(readFile(QStringLiteral("launcher.log"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(log.size(), 2);
    QVERIFY2(log.last().contains(
                 QStringLiteral("FALHA DOWNLOAD/VALIDAÇÃO: ") + pathOf(deciding) + QStringLiteral(" | ") + stage),
        qPrintable(log.last()));

    // Counters and texts went exactly as far as a sequential run would have gone.
    QStringList expected = sequentialMilestones(count).mid(0, 2 + 2 * (deciding - 1) + 1);
    QCOMPARE(m_events.milestones(), expected);
}

// A stop while the first file is still arriving: the run ends at that file, whose part stays for the
// next run, and the files fetched ahead of it go.
void ParallelUpdateTest::interruptionRemovesWhatWasFetchedAhead()
{
    constexpr int count = 6;
    serveQueue(count, 0, [](int index, int) -> std::optional<ScriptedResponse> {
        if (index != 1)
            return std::nullopt;
        ScriptedResponse slow;
        slow.body = patternBytes(20000 + 997, 1);
        slow.chunkSize = 1000;
        slow.chunkDelayMs = 200; // seconds in all: only the stop ends it
        return slow;
    });

    QAtomicInt result(-1);
    std::unique_ptr<QThread> thread(QThread::create([this, &result] { result.storeRelease(run() ? 1 : 0); }));
    thread->start();
    // Every later file is in before the stop.
    QTRY_VERIFY_WITH_TIMEOUT(m_events.events().filter(QStringLiteral("mb ")).size() >= 2
            && QFileInfo(dataPath(pathOf(count) + QStringLiteral(".update.part"))).size()
                == m_contents.at(count - 1).size(),
        20000);
    thread->requestInterruption();
    QVERIFY(thread->wait(15000));

    QCOMPARE(result.loadAcquire(), 0);
    QVERIFY(isUpdateIncomplete());
    for (int i = 1; i <= count; ++i)
        QCOMPARE(readFile(dataPath(pathOf(i))), QByteArray("old ") + QByteArray::number(i));
    QCOMPARE(partFiles(), QStringList { dataPath(pathOf(1) + QStringLiteral(".update.part")) });
    // The report cannot go out from a stopped thread; the log line names the entry whose turn it was.
    QVERIFY2(readFile(QStringLiteral("launcher.log"))
                 .contains(QByteArray("FALHA DOWNLOAD/VALIDAÇÃO: ") + pathOf(1).toUtf8() + " | download |"),
        readFile(QStringLiteral("launcher.log")).constData());
    QCOMPARE(m_events.only({ QStringLiteral("files") }), QStringList());
}

// Room for one part beside the old files and no more: the run that fits one file at a time still
// succeeds, since nothing is fetched ahead that would not fit.
void ParallelUpdateTest::tightDiskFetchesOneFileAtATime()
{
    FileSystemImage volume;
    QString why;
    if (!volume.mount(FileSystemImage::Kind::Tmpfs, qint64(2) * 1024 * 1024, &why))
        QSKIP(qPrintable(QStringLiteral("no small volume for the data folder: ") + why));
    m_data = volume.path() + QStringLiteral("/data");
    setDataFolderPathForTesting(m_data);
    QVERIFY(saveLocalRevision(1));

    constexpr int count = 8;
    constexpr int size = 120 * 1024;
    QJsonArray items;
    for (int i = 1; i <= count; ++i) {
        const QByteArray content = patternBytes(size, quint32(40 + i));
        writeFile(dataPath(pathOf(i)), patternBytes(size, quint32(80 + i)));
        items.append(QJsonObject { { QStringLiteral("path"), pathOf(i) },
            { QStringLiteral("crc32"), referenceCrc(content) }, { QStringLiteral("size"), content.size() } });
        m_server->route(QStringLiteral("/files/") + pathOf(i), answer(200, content));
        m_contents.append(content);
    }
    m_server->route(QStringLiteral("/updater.php"),
        answer(
            200, json({ { "success", true }, { "revision", 2 }, { "atualizar", items }, { "apagar", QJsonArray() } })));
    // Leave room for one part and a half.
    const qint64 free = freeBytesAt(m_data);
    QVERIFY(free > 2 * qint64(size));
    writeFile(volume.path() + QStringLiteral("/filler"), QByteArray(int(free - size * 3 / 2), 'f'));
    QVERIFY(freeBytesAt(m_data) < 2 * qint64(size));

    QVERIFY(run());
    for (int i = 1; i <= count; ++i)
        QCOMPARE(readFile(dataPath(pathOf(i))), m_contents.at(i - 1));
    QVERIFY(receivedReports(*m_server).isEmpty());
    QCOMPARE(partFiles(), QStringList());
    QVERIFY(QDir::setCurrent(m_dir->filePath(QStringLiteral("work"))));
    setDataFolderPathForTesting(QString());
}

// The same file twice in one queue (and once more in another case): the later entry is fetched only
// at its turn, so its part never meets the earlier one's, and the last one listed wins as before.
void ParallelUpdateTest::sameNameTwiceWaitsForItsTurn()
{
    const QByteArray first = patternBytes(5000, 1);
    const QByteArray second = patternBytes(6000, 2);
    const QByteArray other = patternBytes(7000, 3);
    ScriptedResponse slowFirst = answer(200, first);
    slowFirst.stallBeforeHeadersMs = 300;
    m_server->route(QStringLiteral("/one"), slowFirst);
    m_server->route(QStringLiteral("/two"), answer(200, second));
    m_server->route(QStringLiteral("/files/client/other.bin"), answer(200, other));
    const auto item = [this](const QString &path, const QByteArray &content, const QString &address) {
        QJsonObject object { { QStringLiteral("path"), path }, { QStringLiteral("crc32"), referenceCrc(content) },
            { QStringLiteral("size"), content.size() } };
        if (!address.isEmpty())
            object.insert(QStringLiteral("downloadUrl"), m_server->baseUrl() + address);
        return object;
    };
    m_server->route(QStringLiteral("/updater.php"),
        answer(200,
            json({ { "success", true }, { "revision", 2 },
                { "atualizar",
                    QJsonArray { item(QStringLiteral("client/same.bin"), first, QStringLiteral("/one")),
                        item(QStringLiteral("client/other.bin"), other, QString()),
                        item(QStringLiteral("client/same.bin"), second, QStringLiteral("/two")) } },
                { "apagar", QJsonArray() } })));

    QVERIFY(run());
    QCOMPARE(readFile(dataPath(QStringLiteral("client/same.bin"))), second);
    QCOMPARE(readFile(dataPath(QStringLiteral("client/other.bin"))), other);
    QCOMPARE(partFiles(), QStringList());
    QVERIFY(receivedReports(*m_server).isEmpty());
}

QTEST_GUILESS_MAIN(ParallelUpdateTest)
#include "tst_parallelupdate.moc"
