// The update run of a launcher with a pinned key, against the loopback server: signed queues are
// applied, and every answer or file the publisher did not vouch for is refused before a client
// file changes.

#include "CrcForgery.h"
#include "EventRecorder.h"
#include "ReceivedReports.h"
#include "TestHttpServer.h"
#include "TestSigningKey.h"
#include "TestTree.h"
#include "update/IncrementalUpdate.h"
#include "update/Sha256.h"
#include "update/StateFiles.h"
#include "update/UpdateState.h"
#include "update/UpdateTrust.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using testsupport::TestSigningKey;

// QCoreApplication is built from these three statics instead of the process arguments, so a test
// can put one extra option such as --repair into the application's argument list; the trailing
// nullptr keeps the array null-terminated even when slot 1 is in use, and the arrays must stay
// alive as long as the application does.
static int appArgc = 1;
static char appName[] = "tst_signedupdate";
static char *appArgv[] = { appName, nullptr, nullptr };

namespace {

// Writes slot 1 and the count together: a non-null argument gives a two-element list, nullptr
// restores the bare program name; the pointer is stored, not copied, so callers pass static char
// arrays.
void setExtraArgument(char *argument)
{
    appArgv[1] = argument;
    appArgc = argument ? 2 : 1;
}

// Function-local static, built on first use and shared by every test in the run, so bodies signed
// while a _data table is built still verify when the test function runs.
const TestSigningKey &publisherKey()
{
    static const TestSigningKey key;
    return key;
}

// A second, separate key object, used where a body must carry a well-formed signature that is not
// the pinned publisher's.
const TestSigningKey &strangerKey()
{
    static const TestSigningKey key;
    return key;
}

// Repeats "path:" and cuts to size, e.g. path "a", size 5 gives "a:a:a:" truncated to "a:a:a";
// each file gets distinct, reproducible bytes, and size 0 gives an empty array.
QByteArray contentFor(const QString &path, int size)
{
    QByteArray bytes;
    const QByteArray seed = path.toUtf8() + ':';
    while (bytes.size() < size)
        bytes += seed;
    bytes.truncate(size);
    return bytes;
}

// Builds one queue entry whose CRC-32, size and SHA-256 text describe the given content, i.e. what
// the publisher vouches for; tests pass other bytes to the server to break that claim.
QJsonObject fileItem(const QString &path, const QByteArray &content)
{
    return QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("crc32"), referenceCrc(content) },
        { QStringLiteral("size"), content.size() }, { QStringLiteral("sha256"), sha256Text(sha256Of(content)) } };
}

// from is a QJsonValue so it can hold a numeric starting revision or a string such as "repair" or
// "*"; atualizar lists files to fetch and apagar paths to delete, as appliesSignedQueue shows.
QJsonObject queueDocument(const QJsonValue &from, qint64 revision, const QJsonArray &atualizar,
    const QJsonArray &apagar = {}, bool requiresRepair = false)
{
    return QJsonObject { { QStringLiteral("success"), true }, { QStringLiteral("revision"), revision },
        { QStringLiteral("requiresRepair"), requiresRepair }, { QStringLiteral("atualizar"), atualizar },
        { QStringLiteral("apagar"), apagar }, { QStringLiteral("from"), from } };
}

} // namespace

// Every test gets a fresh temporary tree and server from init, and cleanup undoes the process-wide
// settings init made, so tests do not leak state into one another.
class SignedUpdateTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void appliesSignedQueue();
    void refusesQueueAnswerBeforeAnyChange_data();
    void refusesQueueAnswerBeforeAnyChange();
    void refusesFileWithForgedCrc();
    void integrityModeReplacesFileWithForgedCrc();
    void fileInPlaceWithForgedCrcIsFetchedAgain();
    void unpublishedRevisionLeadsToSignedRepair();
    void continuedPartIsHashedWhole();
    void unpinnedLauncherIgnoresSignatures();

private:
    bool run();
    void routeQueue(const QByteArray &incremental, const QByteArray &repair = QByteArray());
    void serveFile(const QString &path, const QByteArray &content);
    QStringList fileRequests() const;
    QString dataPath(const QString &relative) const { return m_data + QLatin1Char('/') + relative; }

    // Owns the temporary directory holding both the data folder and the working directory; reset
    // last in cleanup.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestHttpServer> m_server;
    QString m_data;
    // Made the current directory during each test so anything resolved against it stays inside the
    // temporary tree.
    QString m_work;
    // Restored in cleanup before the temporary directory is removed.
    QString m_previousCurrent;
    // Supplies the callbacks handed to the update run; cleared in init so counts start at zero per
    // test.
    EventRecorder m_events;
};

void SignedUpdateTest::init()
{
    // The argument list is static, so a previous test's --repair must be dropped before this one
    // starts.
    setExtraArgument(nullptr);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_data = m_dir->filePath(QStringLiteral("data"));
    m_work = m_dir->filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(m_work));
    m_previousCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_work));
    setDataFolderPathForTesting(m_data);
    // Every test runs against the publisher's key unless it clears the pin itself, as
    // unpinnedLauncherIgnoresSignatures does.
    setPinnedUpdatePublicKeyForTesting(publisherKey().publicKey());

    m_server = std::make_unique<TestHttpServer>();
    // Report posts get a 200 answer so a refused run can deliver its single report, which the
    // tests read back with receivedReports.
    m_server->route(QStringLiteral("/report_error.php"), answer(200, QByteArray("ok")));
    m_events.clear();
}

void SignedUpdateTest::cleanup()
{
    setExtraArgument(nullptr);
    setPinnedUpdatePublicKeyForTesting(QByteArray());
    // The current directory moves back out before m_dir is destroyed; removing a directory still
    // in use as the current one can fail on some platforms.
    QDir::setCurrent(m_previousCurrent);
    setDataFolderPathForTesting(QString());
    m_server.reset();
    m_dir.reset();
}

bool SignedUpdateTest::run()
{
    // Passes the recorder's four callbacks and returns the run's own success flag, which tests
    // assert true or false.
    return runIncrementalUpdate(
        m_server->baseUrl(), m_events.progress(), m_events.files(), m_events.megabytes(), m_events.status());
}

void SignedUpdateTest::routeQueue(const QByteArray &incremental, const QByteArray &repair)
{
    // Both bodies are captured by value because the route outlives this call; a query starting
    // with repair=1 gets the repair body, anything else the incremental one.
    m_server->route(QStringLiteral("/updater.php"), [incremental, repair](const RecordedRequest &request) {
        ScriptedResponse response;
        response.body = request.query.startsWith("repair=1") ? repair : incremental;
        // An empty body becomes a 500, so a test that gives only one answer makes the other kind
        // of request fail instead of returning nothing.
        if (response.body.isEmpty())
            response.status = 500;
        return response;
    });
}

void SignedUpdateTest::serveFile(const QString &path, const QByteArray &content)
{
    m_server->route(QStringLiteral("/files/") + path, answer(200, content));
}

// Lists the files the run fetched, in request order, as paths relative to /files/ (the 7
// characters cut by mid).
QStringList SignedUpdateTest::fileRequests() const
{
    QStringList result;
    for (const RecordedRequest &request : m_server->requests()) {
        if (request.path.startsWith("/files/"))
            result.append(QString::fromUtf8(request.path.mid(7)));
    }
    return result;
}

// Local revision 5 and a signed 5→6 queue: a.txt is replaced, b.bin is created under a new
// subdirectory, gone.txt is deleted, the revision file ends at "6" and no error report is sent.
void SignedUpdateTest::appliesSignedQueue()
{
    QVERIFY(saveLocalRevision(5));
    writeFile(dataPath(QStringLiteral("client/a.txt")), QByteArray("old a"));
    writeFile(dataPath(QStringLiteral("client/gone.txt")), QByteArray("gone"));
    const QByteArray a = contentFor(QStringLiteral("client/a.txt"), 5000);
    const QByteArray b = contentFor(QStringLiteral("client/sub/b.bin"), 70000);
    serveFile(QStringLiteral("client/a.txt"), a);
    serveFile(QStringLiteral("client/sub/b.bin"), b);
    routeQueue(publisherKey().signedBody(queueDocument(5, 6,
        { fileItem(QStringLiteral("client/a.txt"), a), fileItem(QStringLiteral("client/sub/b.bin"), b) },
        { QStringLiteral("client/gone.txt") })));

    QVERIFY(run());
    QCOMPARE(readFile(dataPath(QStringLiteral("client/a.txt"))), a);
    QCOMPARE(readFile(dataPath(QStringLiteral("client/sub/b.bin"))), b);
    QVERIFY(!QFileInfo::exists(dataPath(QStringLiteral("client/gone.txt"))));
    QCOMPARE(readFile(revisionFilePath()), QByteArray("6"));
    QVERIFY(receivedReports(*m_server).isEmpty());
    // The run reads the keys; it writes none.
    QVERIFY(!QFileInfo::exists(updateKeysFilePath()));
}

// Each row is an answer the run must refuse, plus the stage and detail its one error report must
// carry.
void SignedUpdateTest::refusesQueueAnswerBeforeAnyChange_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("repair");
    QTest::addColumn<QString>("stage");
    QTest::addColumn<QString>("detail");

    const QByteArray content = contentFor(QStringLiteral("client/a.txt"), 3000);
    const QJsonArray items { fileItem(QStringLiteral("client/a.txt"), content) };
    const QJsonObject document = queueDocument(5, 6, items);
    const QByteArray good = publisherKey().signedBody(document);

    QTest::newRow("unsigned") << QJsonDocument(document).toJson(QJsonDocument::Compact) << false
                              << QStringLiteral("assinatura") << QStringLiteral("sem assinatura");
    // The text is edited after signing, so the signature no longer matches the bytes it covers.
    QTest::newRow("changed after signing") << QByteArray(good).replace("\"revision\":6", "\"revision\":7") << false
                                           << QStringLiteral("assinatura") << QStringLiteral("assinatura inválida");
    QTest::newRow("signed by another key")
        << strangerKey().signedBody(document) << false << QStringLiteral("assinatura")
        << QStringLiteral("assinada por outra chave");
    QJsonObject expired = document;
    // An expires stamp two days in the past, signed by the right key, must still be refused.
    expired.insert(QStringLiteral("expires"), QDateTime::currentDateTimeUtc().addDays(-2).toString(Qt::ISODate));
    QTest::newRow("expired") << publisherKey().signedBody(expired) << false << QStringLiteral("assinatura")
                             << QStringLiteral("assinatura expirada");
    QTest::newRow("queue of another starting revision")
        << publisherKey().signedBody(queueDocument(4, 6, items)) << false << QStringLiteral("revisao_inicial")
        << QStringLiteral("fila de outra revisão de partida");
    QTest::newRow("older queue replayed")
        << publisherKey().signedBody(queueDocument(5, 4, items)) << false << QStringLiteral("revisao_anterior")
        << QStringLiteral("revisão abaixo da local");
    QTest::newRow("older repair manifest replayed")
        << publisherKey().signedBody(queueDocument(QStringLiteral("repair"), 4, items)) << true
        << QStringLiteral("revisao_anterior") << QStringLiteral("revisão abaixo da local");
    // A well-signed incremental queue from 5 is refused when the run is in repair mode, because
    // its from is not the repair manifest's.
    QTest::newRow("incremental queue for a repair")
        << good << true << QStringLiteral("revisao_inicial") << QStringLiteral("fila de outra revisão de partida");
    QJsonObject httpsBase = document;
    httpsBase.insert(QStringLiteral("baseUrl"), QStringLiteral("https://updates.example.com"));
    QTest::newRow("http server under an https base")
        << publisherKey().signedBody(httpsBase) << false << QStringLiteral("endereco_inseguro")
        << QStringLiteral("endereço http sob base https");
    // The atualizar set here is replaced at 237 with an entry carrying an http downloadUrl; the
    // upper-case HTTPS base still counts as https.
    QJsonObject mirrored = queueDocument(5, 6, { QJsonObject(fileItem(QStringLiteral("client/a.txt"), content)) });
    QJsonObject entry = fileItem(QStringLiteral("client/a.txt"), content);
    entry.insert(QStringLiteral("downloadUrl"), QStringLiteral("http://mirror.example.com/a"));
    mirrored.insert(QStringLiteral("atualizar"), QJsonArray { entry });
    mirrored.insert(QStringLiteral("baseUrl"), QStringLiteral("HTTPS://updates.example.com"));
    QTest::newRow("http download address under an https base")
        << publisherKey().signedBody(mirrored) << false << QStringLiteral("endereco_inseguro")
        << QStringLiteral("endereço http sob base https");
    // The entry lacks sha256, and the refusal is reported under the signature stage with the
    // entry's index and path.
    QJsonObject noDigest = queueDocument(5, 6,
        { QJsonObject { { QStringLiteral("path"), QStringLiteral("client/a.txt") },
            { QStringLiteral("crc32"), referenceCrc(content) }, { QStringLiteral("size"), content.size() } } });
    QTest::newRow("entry without its digest")
        << publisherKey().signedBody(noDigest) << false << QStringLiteral("assinatura")
        << QStringLiteral("assinatura inválida: SHA-256 inválido em atualizar[0]: client/a.txt");
}

void SignedUpdateTest::refusesQueueAnswerBeforeAnyChange()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, repair);
    QFETCH(QString, stage);
    QFETCH(QString, detail);

    // Static and writable because appArgv keeps the pointer for the rest of the run and argv
    // entries are char*.
    static char repairOption[] = "--repair";
    setExtraArgument(repair ? repairOption : nullptr);
    QVERIFY(saveLocalRevision(5));
    writeFile(dataPath(QStringLiteral("client/a.txt")), QByteArray("old a"));
    serveFile(QStringLiteral("client/a.txt"), contentFor(QStringLiteral("client/a.txt"), 3000));
    // The same answer serves both request kinds, so rows with and without --repair see it
    // whichever request the run makes.
    routeQueue(answer, answer);

    QVERIFY(!run());
    QCOMPARE(readFile(dataPath(QStringLiteral("client/a.txt"))), QByteArray("old a"));
    QCOMPARE(readFile(revisionFilePath()), QByteArray("5"));
    // No file is fetched, nothing is marked unfinished and the revision stays at 5: the refusal
    // comes before any client change.
    QVERIFY(fileRequests().isEmpty());
    QVERIFY(!isUnfinishedUpdateMarked());
    QVERIFY(!isUpdateIncomplete());
    const QList<QJsonObject> sent = receivedReports(*m_server);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("stage").toString(), stage);
    QCOMPARE(sent[0].value("detail").toString(), detail);
}

void SignedUpdateTest::refusesFileWithForgedCrc()
{
    QVERIFY(saveLocalRevision(5));
    writeFile(dataPath(QStringLiteral("client/dx.exe")), QByteArray("old dx"));
    const QByteArray published = contentFor(QStringLiteral("client/dx.exe"), 4000);
    QByteArray wanted = published;
    wanted.replace(100, 8, "EVILCODE");
    // The served bytes differ from the published ones yet share their CRC-32, as checked next, so
    // only the SHA-256 can tell them apart.
    const QByteArray forged = testsupport::forgeCrc32(published, wanted, 200);
    QCOMPARE(referenceCrc(forged), referenceCrc(published));
    serveFile(QStringLiteral("client/dx.exe"), forged);
    routeQueue(
        publisherKey().signedBody(queueDocument(5, 6, { fileItem(QStringLiteral("client/dx.exe"), published) })));

    QVERIFY(!run());
    QCOMPARE(readFile(dataPath(QStringLiteral("client/dx.exe"))), QByteArray("old dx"));
    // The downloaded .update.part must not be left behind after the hash check fails.
    QVERIFY(!QFileInfo::exists(dataPath(QStringLiteral("client/dx.exe.update.part"))));
    QCOMPARE(readFile(revisionFilePath()), QByteArray("5"));
    const QList<QJsonObject> sent = receivedReports(*m_server);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("stage").toString(), QStringLiteral("validacao_hash"));
    QCOMPARE(sent[0].value("file").toString(), QStringLiteral("client/dx.exe"));
    // The detail names the expected digest first, then the one computed from the served bytes.
    QCOMPARE(sent[0].value("detail").toString(),
        QStringLiteral("esperado=%1 recebido=%2").arg(sha256Text(sha256Of(published)), sha256Text(sha256Of(forged))));
}

// Local revision 6 with a file on disk whose CRC-32 matches the published one; in repair mode the
// file is still fetched again, so the check of a file in place does not stop at CRC-32.
void SignedUpdateTest::integrityModeReplacesFileWithForgedCrc()
{
    static char repair[] = "--repair";
    setExtraArgument(repair);
    QVERIFY(saveLocalRevision(6));
    const QByteArray published = contentFor(QStringLiteral("client/gl.exe"), 4000);
    QByteArray wanted = published;
    wanted.replace(10, 4, "EVIL");
    writeFile(dataPath(QStringLiteral("client/gl.exe")), testsupport::forgeCrc32(published, wanted, 40));
    serveFile(QStringLiteral("client/gl.exe"), published);
    // No incremental answer: a plain queue request would get a 500, so success means the repair
    // manifest was used.
    routeQueue(QByteArray(),
        publisherKey().signedBody(
            queueDocument(QStringLiteral("repair"), 6, { fileItem(QStringLiteral("client/gl.exe"), published) })));

    QVERIFY(run());
    QCOMPARE(readFile(dataPath(QStringLiteral("client/gl.exe"))), published);
    QCOMPARE(fileRequests(), QStringList { QStringLiteral("client/gl.exe") });
}

// Same forged file in place, but reached through a normal 5→6 queue rather than --repair.
void SignedUpdateTest::fileInPlaceWithForgedCrcIsFetchedAgain()
{
    QVERIFY(saveLocalRevision(5));
    const QByteArray published = contentFor(QStringLiteral("client/gl.exe"), 4000);
    QByteArray wanted = published;
    wanted.replace(10, 4, "EVIL");
    writeFile(dataPath(QStringLiteral("client/gl.exe")), testsupport::forgeCrc32(published, wanted, 40));
    serveFile(QStringLiteral("client/gl.exe"), published);
    routeQueue(
        publisherKey().signedBody(queueDocument(5, 6, { fileItem(QStringLiteral("client/gl.exe"), published) })));

    QVERIFY(run());
    QCOMPARE(readFile(dataPath(QStringLiteral("client/gl.exe"))), published);
    QCOMPARE(fileRequests(), QStringList { QStringLiteral("client/gl.exe") });
}

// Local revision 3 has no queue: the incremental answer is from "*" with requiresRepair set and no
// items, and the run must then fetch the signed repair manifest and end at revision 9.
void SignedUpdateTest::unpublishedRevisionLeadsToSignedRepair()
{
    QVERIFY(saveLocalRevision(3));
    const QByteArray content = contentFor(QStringLiteral("client/a.txt"), 2000);
    serveFile(QStringLiteral("client/a.txt"), content);
    routeQueue(publisherKey().signedBody(queueDocument(QStringLiteral("*"), 9, {}, {}, true)),
        publisherKey().signedBody(
            queueDocument(QStringLiteral("repair"), 9, { fileItem(QStringLiteral("client/a.txt"), content) })));

    QVERIFY(run());
    QCOMPARE(readFile(dataPath(QStringLiteral("client/a.txt"))), content);
    QCOMPARE(readFile(revisionFilePath()), QByteArray("9"));
}

// A part an earlier run left is continued; its SHA-256 covers the bytes kept as well as the new ones.
void SignedUpdateTest::continuedPartIsHashedWhole()
{
    QVERIFY(saveLocalRevision(5));
    const QString path = QStringLiteral("client/big.pak");
    const QByteArray published = contentFor(path, 3 * 1048576);
    // kept is 1048593 bytes, just over 1 MiB and not aligned, out of 3145728 in the published
    // file.
    const int kept = 1048576 + 17;
    writeFile(dataPath(path + QStringLiteral(".update.part")), published.left(kept));
    const QString address
        = m_server->baseUrl() + QStringLiteral("/files/") + path + QStringLiteral("?v=") + referenceCrc(published);
    // The resume record names the part's absolute path, the address with ?v= set to the CRC, the
    // full size and the CRC, so the run treats the part as a download to continue.
    const QJsonObject record { { QStringLiteral("file"),
                                   QFileInfo(dataPath(path + ".update.part")).absoluteFilePath() },
        { QStringLiteral("address"), address }, { QStringLiteral("size"), published.size() },
        { QStringLiteral("crc32"), referenceCrc(published) } };
    QVERIFY(writeTextFileAtomically(
        resumeRecordPath(), QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact))));
    m_server->route(QStringLiteral("/files/") + path, [published](const RecordedRequest &request) {
        ScriptedResponse response;
        const QByteArray range = request.headers.value("range");
        if (!range.startsWith("bytes=")) {
            response.body = published;
            return response;
        }
        // Takes the number between "bytes=" and '-', e.g. "bytes=1048593-" gives 1048593; the
        // answer is 206 with the remaining 2097135 bytes and Content-Range "bytes
        // 1048593-3145727/3145728".
        const qint64 from = range.mid(6, range.indexOf('-') - 6).toLongLong();
        response.status = 206;
        response.body = published.mid(int(from));
        response.headers.append({ QByteArray("Content-Range"),
            QByteArray("bytes ") + QByteArray::number(from) + '-' + QByteArray::number(published.size() - 1) + '/'
                + QByteArray::number(published.size()) });
        return response;
    });
    routeQueue(publisherKey().signedBody(queueDocument(5, 6, { fileItem(path, published) })));

    QVERIFY(run());
    QCOMPARE(readFile(dataPath(path)), published);
    // One request, the continuation: a hash that missed the kept bytes would fetch the file again.
    QCOMPARE(fileRequests(), QStringList { path });
    // The single request asked for the bytes after the kept ones.
    QCOMPARE(m_server->requests().last().headers.value("range"), QByteArray("bytes=") + QByteArray::number(kept) + '-');
}

// Without a pinned key the signature member is one more member nobody reads, and a file is judged by
// size and CRC-32 alone.
void SignedUpdateTest::unpinnedLauncherIgnoresSignatures()
{
    // Clears the pin set in init; the queue here is signed by the stranger and starts at 4 against
    // local 5, and is still applied.
    setPinnedUpdatePublicKeyForTesting(QByteArray());
    QVERIFY(saveLocalRevision(5));
    const QByteArray content = contentFor(QStringLiteral("client/a.txt"), 2000);
    serveFile(QStringLiteral("client/a.txt"), content);
    routeQueue(strangerKey().signedBody(queueDocument(4, 6, { fileItem(QStringLiteral("client/a.txt"), content) })));

    QVERIFY(run());
    QCOMPARE(readFile(dataPath(QStringLiteral("client/a.txt"))), content);
    // An unpinned run writes no keys file either.
    QVERIFY(!QFileInfo::exists(updateKeysFilePath()));
}

int main(int argc, char **argv)
{
    // The application gets the static argument list, while qExec receives the real command line so
    // test-runner options reach QTest only.
    QCoreApplication app(appArgc, appArgv);
    SignedUpdateTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_signedupdate.moc"
