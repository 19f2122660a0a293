/*
 * Drives UpdaterWorker through its branches against a local HTTP server, using unsigned version
 * texts and queues. The branches covered are the incremental run, the full-client download and
 * install, failure at each stage, command-line options, closing running clients, and interrupted
 * or killed runs. Most tests call process() directly and read the signals back through an
 * EventRecorder. The interruption and restore tests move a heap worker onto its own thread. The
 * option, privilege and kill tests start the update_engine_helper program and read the events it
 * prints. Each test gets its own data folder and working directory under one temporary tree.
 */
#include "EventRecorder.h"
#include "ReceivedReports.h"
#include "TestHttpServer.h"
#include "TestTree.h"
#include "ZipBuilder.h"
#include "service/DataFolder.h"
#include "update/Crc32.h"
#include "update/UpdateState.h"
#include "update/UpdaterWorker.h"
#include "update/VersionCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// Image events as the recorder writes them. working appears during a full-client run, sad just
// before a failed finish, and waiting in the incremental run and at a successful end.
const QString waiting = QStringLiteral("image :/Animated/Assets_FLINTOR_WAITING.gif");
const QString working = QStringLiteral("image :/Animated/Assets_FLINTOR.gif");
const QString sad = QStringLiteral("image :/Animated/Assets_FLINTOR_SAD.gif");

// Runs the worker on a thread of its own, which deletes it on the way out, and waits for that thread to end.
bool runOnOwnThread(UpdaterWorker *worker)
{
    QThread thread;
    worker->moveToThread(&thread);
    // process starts only once the thread's event loop runs, so it runs on that thread. Its
    // finished signal quits the loop.
    QObject::connect(&thread, &QThread::started, worker, &UpdaterWorker::process);
    QObject::connect(worker, &UpdaterWorker::finished, &thread, &QThread::quit);
    // The thread's end deletes the worker, so callers pass a heap worker and must not touch it
    // after this returns.
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    QSignalSpy threadDone(&thread, &QThread::finished);
    thread.start();
    // Returns false if the thread has not ended within 30 seconds.
    return threadDone.wait(30000);
}

QString finishedEvent(bool success, const QString &error)
{
    return EventRecorder::finishedEvent(success, error);
}

// Wraps an object as a compact JSON body with a JSON content type, for the queue endpoint.
ScriptedResponse json(const QJsonObject &object)
{
    ScriptedResponse response;
    response.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return response;
}

// An unsigned queue with nothing to fetch or delete. The baseline defaults to a null string when a
// test does not name one.
QJsonObject emptyQueue(qint64 revision, const QString &baseline = QString())
{
    return QJsonObject { { QStringLiteral("success"), true }, { QStringLiteral("revision"), revision },
        { QStringLiteral("baselineVersion"), baseline }, { QStringLiteral("atualizar"), QJsonArray() },
        { QStringLiteral("apagar"), QJsonArray() } };
}

} // namespace

class UpdaterWorkerTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void declaresSixSignalsThenProcess();
    void choosesBranch_data();
    void choosesBranch();
    void installsFullClientAndAppliesRecentUpdates();
    void reportsFailedInstallationAndKeepsOldClient();
    void failedRecentUpdatesAfterInstallationEndTheRun();
    void commandLineOptionsChooseIntegrityTexts_data();
    void commandLineOptionsChooseIntegrityTexts();
    void closesRunningClientsFirst();
    void stopsWhenClientCannotBeClosed();
    void restoresStrandedClientBeforeAnyRequest();
    void killedUpdateKeepsPlayBlockedAtNextStart();
    void interruptedDownloadEndsWithOneFailure();
    void interruptedExtractionLeavesOldClient();

private:
    // Error reports the server received at /report_error.php, in order.
    QList<QJsonObject> reports() const;
    // Installs an old client whose dx.exe holds "old dx". A null version writes no version file,
    // which the branch rows use for a client without one.
    void givenClient(const QString &version);

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<TestHttpServer> m_server;
    QString m_data;
    QString m_cwd;
    // Client processes a test starts. cleanup kills any still running, waits up to five seconds
    // each, and deletes them.
    QList<QProcess *> m_processes;
};

void UpdaterWorkerTest::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_data = m_root->filePath(QStringLiteral("launcher/data"));
    m_cwd = m_root->filePath(QStringLiteral("cwd"));
    QVERIFY(QDir().mkpath(m_data));
    QVERIFY(QDir().mkpath(m_cwd));
    QVERIFY(QDir::setCurrent(m_cwd));
    setDataFolderPathForTesting(m_data);
    setUpdateIncomplete(false);
    m_server = std::make_unique<TestHttpServer>();
    m_server->route(QStringLiteral("/report_error.php"), answer(200, "{\"ok\":true}"));
}

void UpdaterWorkerTest::cleanup()
{
    for (QProcess *process : m_processes) {
        process->kill();
        process->waitForFinished(5000);
        delete process;
    }
    m_processes.clear();
    m_server.reset();
    setDataFolderPathForTesting(QString());
    QDir::setCurrent(QDir::tempPath());
    m_root.reset();
}

QList<QJsonObject> UpdaterWorkerTest::reports() const
{
    return receivedReports(*m_server);
}

void UpdaterWorkerTest::givenClient(const QString &version)
{
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/client/dx.exe"), "old dx"));
    if (!version.isNull())
        QVERIFY(tryWriteFile(m_data + QStringLiteral("/client/version"), version.toUtf8()));
}

// Pins the worker's meta-object interface. After QObject's own methods come exactly six signals in
// this order and then the process slot, so adding, removing or reordering one fails here.
void UpdaterWorkerTest::declaresSixSignalsThenProcess()
{
    const QMetaObject &meta = UpdaterWorker::staticMetaObject;
    const int first = meta.methodOffset();
    const QList<QByteArray> expected { "progressChanged(int)", "statusChanged(QString)", "filesChanged(QString)",
        "mbChanged(QString)", "imageChanged(QString)", "finished(bool,QString)", "process()" };
    QCOMPARE(meta.methodCount() - first, expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const QMetaMethod method = meta.method(first + i);
        QCOMPARE(method.methodSignature(), expected.at(i));
        QCOMPARE(method.methodType(), i < 6 ? QMetaMethod::Signal : QMetaMethod::Slot);
    }
    // The worker is created without a parent, which moveToThread in the threaded tests requires.
    UpdaterWorker worker(QStringLiteral("http://127.0.0.1:9"));
    QVERIFY(!worker.parent());
}

void UpdaterWorkerTest::choosesBranch_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("local"); // null: no version file
    QTest::addColumn<int>("quillmereStatus");
    QTest::addColumn<QByteArray>("quillmereBody");
    QTest::addColumn<int>("elementStatus");
    QTest::addColumn<QByteArray>("elementBody");
    QTest::addColumn<QStringList>("expected"); // status, image, finished events of this run

    // The incremental success: its status, the waiting image twice, then finished true.
    const QStringList incremental { QStringLiteral("status Consultando Atualizações..."), waiting, waiting,
        finishedEvent(true, QString()) };
    // Full-path texts depend on whether a client was present: "Nova Versão Completa" when one will
    // be replaced, "Verificando Versão" when none is installed. The download status names
    // fullclient/<version>.zip.
    const auto full = [](bool newFull, const QString &version) {
        return QStringList { newFull ? QStringLiteral("status Nova Versão Completa...")
                                     : QStringLiteral("status Verificando Versão..."),
            working,
            (newFull ? QStringLiteral("status Baixando cliente completo\nfullclient/%1.zip")
                     : QStringLiteral("status Baixando cliente\nfullclient/%1.zip"))
                .arg(version),
            sad, finishedEvent(false, QStringLiteral("Não foi possível baixar o cliente completo. Tente novamente.")) };
    };

    QTest::newRow("present_same_version")
        << true << "2.1" << 200 << QByteArray("2.1") << 404 << QByteArray() << incremental;
    QTest::newRow("present_same_ignoring_case_and_blanks")
        << true << " Beta-7 \n"
        << 200 << QByteArray("\tbeta-7\r\n") << 404 << QByteArray() << incremental;
    QTest::newRow("present_remote_from_fallback")
        << true << "2.1" << 404 << QByteArray() << 200 << QByteArray("2.1") << incremental;
    QTest::newRow("present_remote_missing")
        << true << "1.0" << 404 << QByteArray() << 500 << QByteArray() << incremental;
    QTest::newRow("present_remote_blank")
        << true << "1.0" << 200 << QByteArray(" \n") << 200 << QByteArray("") << incremental;
    QTest::newRow("present_new_version") << true << "1.0" << 200 << QByteArray("2.0") << 404 << QByteArray()
                                         << full(true, QStringLiteral("2.0"));
    QTest::newRow("present_older_version")
        << true << "3.0" << 200 << QByteArray("2.0") << 404 << QByteArray() << full(true, QStringLiteral("2.0"));
    QTest::newRow("present_without_version_file")
        << true << QString() << 200 << QByteArray("2.0") << 404 << QByteArray() << full(true, QStringLiteral("2.0"));
    QTest::newRow("absent") << false << QString() << 200 << QByteArray(" 2.0\n") << 404 << QByteArray()
                            << full(false, QStringLiteral("2.0"));
    QTest::newRow("absent_remote_missing")
        << false << QString() << 404 << QByteArray() << 404 << QByteArray()
        << QStringList { QStringLiteral("status Verificando Versão..."), sad,
               finishedEvent(false, QStringLiteral("Não foi possível consultar a versão do cliente.")) };
}

void UpdaterWorkerTest::choosesBranch()
{
    QFETCH(bool, present);
    QFETCH(QString, local);
    QFETCH(int, quillmereStatus);
    QFETCH(QByteArray, quillmereBody);
    QFETCH(int, elementStatus);
    QFETCH(QByteArray, elementBody);
    QFETCH(QStringList, expected);

    if (present)
        givenClient(local);
    // Local revision 4 equals the queue's revision, so the incremental run has nothing to apply.
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/.quillmere_revision"), "4"));
    m_server->route(QStringLiteral("/version.quillmere"), answer(quillmereStatus, quillmereBody));
    m_server->route(QStringLiteral("/version.element"), answer(elementStatus, elementBody));
    m_server->route(QStringLiteral("/updater.php"), json(emptyQueue(4)));
    // Every full-client archive answers 404, so every full-path row fails at download.
    m_server->route(QStringLiteral("/fullclient/"), answer(404, "missing"));

    UpdaterWorker worker(m_server->baseUrl());
    EventRecorder recorder;
    recorder.record(&worker);
    worker.process();

    const QStringList events = recorder.events();
    QCOMPARE(events.last(), expected.last());
    QVERIFY(events.size() >= 2);
    // Every run ends with an image event just before finished, and finished is sent exactly once.
    QVERIFY(events.at(events.size() - 2).startsWith(QLatin1String("image ")));
    QCOMPARE(recorder.only({ QStringLiteral("finished") }).size(), 1);

    // This run's own texts, in order, with the incremental run's texts left out.
    QStringList seen;
    // Keeps image and finished events, plus any event the row lists. Duplicates are dropped on
    // both sides, so the repeated waiting image is compared once here and counted exactly by the
    // image check that follows.
    for (const QString &event : events) {
        if (event.startsWith(QLatin1String("image ")) || event.startsWith(QLatin1String("finished "))
            || expected.contains(event))
            seen.append(event);
    }
    seen.removeDuplicates();
    QStringList wanted = expected;
    wanted.removeDuplicates();
    QCOMPARE(seen, wanted);
    QCOMPARE(
        recorder.only({ QStringLiteral("image") }), expected.filter(QRegularExpression(QStringLiteral("^image "))));

    // A successful run must also start and end with the fixed incremental sequence.
    const bool success = expected.last().startsWith(QLatin1String("finished true"));
    if (success) {
        QCOMPARE(events.mid(events.size() - 3),
            (QStringList { QStringLiteral("progress 100"), waiting, finishedEvent(true, QString()) }));
        QCOMPARE(events.first(), QStringLiteral("status Consultando Atualizações..."));
        QCOMPARE(events.at(1), waiting);
    }

    const QList<QJsonObject> sent = reports();
    // Version-check failure: only absent_remote_missing shows Verificando Versão without the
    // working image. Its one report has no file, error code 0, remote revision -1 and no detail.
    if (expected.contains(QStringLiteral("status Verificando Versão...")) && !expected.contains(working)) {
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().value(QStringLiteral("stage")).toString(), QStringLiteral("fullclient_version"));
        QCOMPARE(sent.first().value(QStringLiteral("message")).toString(),
            QStringLiteral("Não foi possível consultar version.quillmere/version.element."));
        QCOMPARE(sent.first().value(QStringLiteral("file")).toString(), QString());
        QCOMPARE(sent.first().value(QStringLiteral("errorCode")).toInt(), 0);
        QCOMPARE(sent.first().value(QStringLiteral("remoteRevision")).toInt(), -1);
        QCOMPARE(sent.first().value(QStringLiteral("detail")).toString(), QString());
    } else if (expected.contains(working)) {
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().value(QStringLiteral("stage")).toString(), QStringLiteral("fullclient_download"));
        QCOMPARE(sent.first().value(QStringLiteral("message")).toString(),
            QStringLiteral("Falha ao baixar o pacote completo do cliente."));
        QCOMPARE(sent.first().value(QStringLiteral("file")).toString(), QStringLiteral("2.0.zip"));
        QCOMPARE(recorder.only({ QStringLiteral("mb") }).value(0), QStringLiteral("mb 0.000/0.000MBs"));
        // A failed download changes nothing on disk.
        if (present)
            QCOMPARE(readFile(m_data + QStringLiteral("/client/dx.exe")), QByteArray("old dx"));
        QCOMPARE(readFile(m_data + QStringLiteral("/.quillmere_revision")), QByteArray("4"));
        QVERIFY(!QFile::exists(m_cwd + QStringLiteral("/client.zip")));
    } else {
        QVERIFY(sent.isEmpty());
        QCOMPARE(m_server->requestCount(QStringLiteral("/updater.php")), 1);
    }
}

void UpdaterWorkerTest::installsFullClientAndAppliesRecentUpdates()
{
    // An old revision that must not survive the installation.
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/.quillmere_revision"), "12"));
    // The trailing newline of the remote text is dropped before the archive is named 2.1.zip.
    m_server->route(QStringLiteral("/version.quillmere"), answer(200, "2.1\n"));
    ScriptedResponse archive;
    archive.body = ZipBuilder()
                       .addFolder(QStringLiteral("Client/"))
                       .addFile(QStringLiteral("Client/dx.exe"), "new dx")
                       .addFile(QStringLiteral("Client/gl.exe"), "new gl")
                       .addFile(QStringLiteral("Client/data/a.txt"), QByteArray(300000, 'a'))
                       .toBytes();
    QVERIFY(!archive.body.isEmpty());
    // Sent in 64 KiB pieces so the download emits several mb and progress events before it
    // completes.
    archive.chunkSize = 64 * 1024;
    m_server->route(QStringLiteral("/fullclient/2.1.zip"), archive);

    const QByteArray extra = "published after the full archive";
    QVERIFY(tryWriteFile(m_root->filePath(QStringLiteral("extra.txt")), extra));
    // The queue entry carries this file's CRC-32 text, eight characters long, and its size. Its
    // content is served from the /files/ route.
    const QString extraCrc = fileCrc32(m_root->filePath(QStringLiteral("extra.txt")));
    QCOMPARE(extraCrc.size(), 8);
    // The queue names the just-installed 2.1 as its baseline and moves the revision to 7.
    QJsonObject queue = emptyQueue(7, QStringLiteral("2.1"));
    queue.insert(QStringLiteral("atualizar"),
        QJsonArray { QJsonObject { { QStringLiteral("path"), QStringLiteral("client/extra.txt") },
            { QStringLiteral("crc32"), extraCrc }, { QStringLiteral("size"), extra.size() } } });
    m_server->route(QStringLiteral("/updater.php"), json(queue));
    m_server->route(QStringLiteral("/files/"), answer(200, extra));

    UpdaterWorker worker(m_server->baseUrl());
    EventRecorder recorder;
    recorder.record(&worker);
    worker.process();

    const QStringList events = recorder.events();
    QCOMPARE(events.last(), finishedEvent(true, QString()));
    QCOMPARE(events.mid(events.size() - 4),
        (QStringList { QStringLiteral("progress 100"), waiting, QStringLiteral("status Cliente Atualizado"),
            finishedEvent(true, QString()) }));
    QCOMPARE(events.mid(0, 4),
        (QStringList { QStringLiteral("status Verificando Versão..."), working,
            QStringLiteral("status Baixando cliente\nfullclient/2.1.zip"), QStringLiteral("mb 0.000/0.000MBs") }));
    const int installing = events.indexOf(QStringLiteral("status Instalando Cliente Completo..."));
    const int applying = events.indexOf(QStringLiteral("status Aplicando Atualizações Recentes..."));
    // Applying the recent updates follows installing with no event in between, and progress 100
    // comes just before installing.
    QVERIFY(installing > 0 && applying == installing + 1);
    QCOMPARE(events.at(installing - 1), QStringLiteral("progress 100"));
    // Between the first four events and that progress 100 there are only mb and progress events.
    // Progress stays at 99 or below while the download is still running.
    for (int i = 4; i < installing - 1; ++i) {
        const QString &event = events.at(i);
        QVERIFY2(
            event.startsWith(QLatin1String("mb ")) || event.startsWith(QLatin1String("progress ")), qPrintable(event));
        if (event.startsWith(QLatin1String("progress ")))
            QVERIFY(event.section(QLatin1Char(' '), 1).toInt() <= 99);
    }
    // A successful full run shows two images: working at the start, waiting at the end.
    QCOMPARE(recorder.only({ QStringLiteral("image") }), (QStringList { working, waiting }));

    QCOMPARE(readFile(m_data + QStringLiteral("/client/dx.exe")), QByteArray("new dx"));
    QCOMPARE(readFile(m_data + QStringLiteral("/client/gl.exe")), QByteArray("new gl"));
    QCOMPARE(readFile(m_data + QStringLiteral("/client/extra.txt")), extra);
    QCOMPARE(readFile(m_data + QStringLiteral("/client/version")), QByteArray("2.1"));
    QCOMPARE(readFile(m_data + QStringLiteral("/.quillmere_revision")), QByteArray("7"));
    // After a successful install the archive, the .client_full_new folder and the
    // .client_full_backup folder are all gone.
    QVERIFY(!QFile::exists(m_cwd + QStringLiteral("/client.zip")));
    QVERIFY(!QFile::exists(m_data + QStringLiteral("/.client_full_new")));
    QVERIFY(!QFile::exists(m_data + QStringLiteral("/.client_full_backup")));
    QVERIFY(reports().isEmpty());
    QVERIFY(!isUpdateIncomplete());

    // The queue was asked from no revision: the old one went with the old client.
    bool askedFromNothing = false;
    for (const RecordedRequest &request : m_server->requests())
        if (request.path == "/updater.php" && request.query == "from=-1&schema=5")
            askedFromNothing = true;
    QVERIFY(askedFromNothing);
}

void UpdaterWorkerTest::reportsFailedInstallationAndKeepsOldClient()
{
    // An old 1.0 client against remote 2.0 takes the full path with a client to replace.
    givenClient(QStringLiteral("1.0"));
    m_server->route(QStringLiteral("/version.quillmere"), answer(200, "2.0"));
    // A valid zip holding only readme.txt: the download succeeds and the install step fails.
    m_server->route(QStringLiteral("/fullclient/2.0.zip"),
        answer(200, ZipBuilder().addFile(QStringLiteral("readme.txt"), "no client").toBytes()));

    UpdaterWorker worker(m_server->baseUrl());
    EventRecorder recorder;
    recorder.record(&worker);
    worker.process();

    QCOMPARE(recorder.only({ QStringLiteral("status"), QStringLiteral("image"), QStringLiteral("finished") }),
        (QStringList { QStringLiteral("status Nova Versão Completa..."), working,
            QStringLiteral("status Baixando cliente completo\nfullclient/2.0.zip"),
            QStringLiteral("status Instalando Cliente Completo..."), sad,
            finishedEvent(false,
                QStringLiteral("Não foi possível instalar o cliente completo. O "
                               "cliente anterior foi preservado quando possível.")) }));
    const QList<QJsonObject> sent = reports();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().value(QStringLiteral("stage")).toString(), QStringLiteral("fullclient_extract"));
    QCOMPARE(sent.first().value(QStringLiteral("message")).toString(),
        QStringLiteral("Falha ao extrair/substituir o cliente completo."));
    QCOMPARE(sent.first().value(QStringLiteral("file")).toString(), QStringLiteral("client.zip"));
    QCOMPARE(readFile(m_data + QStringLiteral("/client/dx.exe")), QByteArray("old dx"));
    QCOMPARE(readFile(m_data + QStringLiteral("/client/version")), QByteArray("1.0"));
    QVERIFY(QFile::exists(m_cwd + QStringLiteral("/client.zip"))); // left where it was
    QVERIFY(!QFile::exists(m_data + QStringLiteral("/.client_full_new")));
}

void UpdaterWorkerTest::failedRecentUpdatesAfterInstallationEndTheRun()
{
    // No client is installed, so the full branch runs. The archive holds gl.exe at its root.
    m_server->route(QStringLiteral("/version.quillmere"), answer(200, "2.0"));
    m_server->route(QStringLiteral("/fullclient/2.0.zip"),
        answer(200, ZipBuilder().addFile(QStringLiteral("gl.exe"), "gl").toBytes()));
    // The queue request after the install fails with 500.
    m_server->route(QStringLiteral("/updater.php"), answer(500, "down"));

    UpdaterWorker worker(m_server->baseUrl());
    EventRecorder recorder;
    recorder.record(&worker);
    worker.process();

    const QStringList events = recorder.events();
    QCOMPARE(events.mid(events.size() - 2),
        (QStringList { sad,
            finishedEvent(false,
                QStringLiteral("Cliente completo instalado, mas não foi possível "
                               "aplicar as atualizações recentes.")) }));
    QVERIFY(events.contains(QStringLiteral("status Aplicando Atualizações Recentes...")));
    // The installed client and its version stay even though the run ends in failure, and the
    // archive is removed.
    QCOMPARE(readFile(m_data + QStringLiteral("/client/gl.exe")), QByteArray("gl"));
    QCOMPARE(readFile(m_data + QStringLiteral("/client/version")), QByteArray("2.0"));
    QVERIFY(!QFile::exists(m_cwd + QStringLiteral("/client.zip")));
}

// Options passed on the helper's command line. --repair and --verify, in any case, alone or
// together, switch the incremental run to the integrity status and the working image. An option
// with a value appended is not recognized as either.
void UpdaterWorkerTest::commandLineOptionsChooseIntegrityTexts_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QStringList>("expected"); // status, image and finished events of this run

    const QStringList integrity { QStringLiteral("status Verificando Integridade..."), working, waiting,
        finishedEvent(true, QString()) };
    const QStringList normal { QStringLiteral("status Consultando Atualizações..."), waiting, waiting,
        finishedEvent(true, QString()) };
    QTest::newRow("repair") << QStringList { QStringLiteral("--repair") } << true << integrity;
    QTest::newRow("verify_capitals") << QStringList { QStringLiteral("--VERIFY") } << true << integrity;
    QTest::newRow("both") << QStringList { QStringLiteral("--verify"), QStringLiteral("--Repair") } << true
                          << integrity;
    QTest::newRow("value_appended") << QStringList { QStringLiteral("--repair=1") } << true << normal;
    QTest::newRow("none") << QStringList() << true << normal;
    // The full branch keeps its own texts and pictures; the option only reaches the run after it.
    QTest::newRow("repair_with_full_installation")
        << QStringList { QStringLiteral("--repair") } << false
        << QStringList { QStringLiteral("status Verificando Versão..."), working,
               QStringLiteral("status Baixando cliente\\nfullclient/2.1.zip"), sad,
               finishedEvent(false, QStringLiteral("Não foi possível baixar o cliente completo. Tente novamente.")) };
}

void UpdaterWorkerTest::commandLineOptionsChooseIntegrityTexts()
{
    QFETCH(QStringList, options);
    QFETCH(bool, present);
    QFETCH(QStringList, expected);
    // The helper is expected next to this test executable. It is started with the worker mode, the
    // server's base URL, the data folder and the options.
    const QString helper = QCoreApplication::applicationDirPath() + QStringLiteral("/update_engine_helper");
    QVERIFY2(QFile::exists(helper), qPrintable(helper));
    if (present)
        givenClient(QStringLiteral("2.1"));
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/.quillmere_revision"), "4"));
    m_server->route(QStringLiteral("/version.quillmere"), answer(200, "2.1"));
    m_server->route(QStringLiteral("/updater.php"), json(emptyQueue(4)));

    QProcess run;
    run.setWorkingDirectory(m_cwd);
    run.start(helper, QStringList { QStringLiteral("worker"), m_server->baseUrl(), m_data } + options);
    QVERIFY(run.waitForFinished(30000));
    QCOMPARE(run.exitCode(), 0);
    // Each output line is one event. The last line is the incomplete flag, which is dropped below.
    QStringList events = QString::fromUtf8(run.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!events.isEmpty());
    events.removeLast(); // the flag
    QStringList seen;
    // Keeps images and finished events, and only the first occurrence of each expected status.
    for (const QString &event : events)
        if (event.startsWith(QLatin1String("image ")) || event.startsWith(QLatin1String("finished "))
            || (event.startsWith(QLatin1String("status ")) && expected.contains(event) && !seen.contains(event)))
            seen.append(event);
    QCOMPARE(seen, expected);
    // The last request is the queue. Integrity runs ask with repair=1 instead of the saved
    // revision 4.
    if (present) {
        const QByteArray query = options.contains(QStringLiteral("--repair=1")) || options.isEmpty()
            ? QByteArray("from=4&schema=5")
            : QByteArray("repair=1&schema=5");
        QCOMPARE(m_server->requests().last().query, query);
    }
}

void UpdaterWorkerTest::closesRunningClientsFirst()
{
    // Copies of sleep named dx.exe and gl.exe run from the client folder for 600 seconds, so the
    // worker's closing is what ends them within the test.
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    QVERIFY(!sleep.isEmpty());
    QList<qint64> pids;
    for (const QString &name : { QStringLiteral("dx.exe"), QStringLiteral("gl.exe") }) {
        const QString path = m_data + QStringLiteral("/client/") + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QVERIFY(QFile::copy(sleep, path));
        auto *process = new QProcess;
        m_processes.append(process);
        process->start(path, { QStringLiteral("600") });
        QVERIFY(process->waitForStarted(5000));
        pids.append(process->processId());
    }
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/client/version"), "2.1"));
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/.quillmere_revision"), "4"));
    m_server->route(QStringLiteral("/version.quillmere"), answer(200, "2.1"));
    m_server->route(QStringLiteral("/updater.php"), json(emptyQueue(4)));

    UpdaterWorker worker(m_server->baseUrl());
    EventRecorder recorder;
    recorder.record(&worker);
    worker.process();

    QCOMPARE(recorder.events().last(), finishedEvent(true, QString()));
    // Both were ended. The launcher log in the working directory names each with its PID, dx.exe
    // before gl.exe.
    for (QProcess *process : m_processes)
        QVERIFY(process->waitForFinished(5000));
    QFile log(m_cwd + QStringLiteral("/launcher.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromLocal8Bit(log.readAll());
    QVERIFY(text.contains(QStringLiteral("PROCESSO ENCERRADO: dx.exe PID=%1\n").arg(pids.at(0))));
    QVERIFY(text.contains(QStringLiteral("PROCESSO ENCERRADO: gl.exe PID=%1\n").arg(pids.at(1))));
    QVERIFY(text.indexOf(QLatin1String("dx.exe")) < text.indexOf(QLatin1String("gl.exe")));
}

void UpdaterWorkerTest::stopsWhenClientCannotBeClosed()
{
    // Runs only as root: the client is started by root and the helper under another user id
    // through setpriv, so the worker lacks the right to end it.
    if (::geteuid() != 0)
        QSKIP("needs root to run the worker under a less privileged account");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        QSKIP("setpriv is not installed");
    const QString helper = QCoreApplication::applicationDirPath() + QStringLiteral("/update_engine_helper");
    QVERIFY2(QFile::exists(helper), qPrintable(helper));
    // A client started by root cannot be ended by the unprivileged worker.
    const QString client = m_data + QStringLiteral("/client/dx.exe");
    QDir().mkpath(QFileInfo(client).absolutePath());
    QVERIFY(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), client));
    auto *process = new QProcess;
    m_processes.append(process);
    process->start(client, { QStringLiteral("600") });
    QVERIFY(process->waitForStarted(5000));
    m_server->route(QStringLiteral("/version.quillmere"), answer(200, "2.1"));

    QProcess run;
    run.setWorkingDirectory(QStringLiteral("/"));
    run.start(setpriv,
        { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"), helper,
            QStringLiteral("worker"), m_server->baseUrl(), m_data });
    QVERIFY(run.waitForFinished(30000));
    QCOMPARE(run.exitCode(), 0);
    const QStringList lines
        = QString::fromUtf8(run.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The whole output is the sad image, the finished failure and the incomplete flag set to 1. No
    // status or progress event comes before them.
    QCOMPARE(lines,
        (QStringList { sad,
            finishedEvent(false,
                QStringLiteral("Não foi possível encerrar dx.exe/gl.exe. Feche o jogo e "
                               "tente novamente.")),
            QStringLiteral("incomplete 1") }));
    QCOMPARE(process->state(), QProcess::Running);
    bool reported = false;
    // Every request was an error report, so no version was checked. One of them carries the
    // client's PID with the process_open stage.
    for (const RecordedRequest &request : m_server->requests()) {
        QCOMPARE(request.path, QByteArray("/report_error.php")); // no version check, nothing else
        const QJsonObject report = QJsonDocument::fromJson(request.body).object();
        if (report.value(QStringLiteral("detail")).toString() == QStringLiteral("PID=%1").arg(process->processId()))
            reported = report.value(QStringLiteral("stage")).toString() == QStringLiteral("process_open");
    }
    QVERIFY(reported);
}

void UpdaterWorkerTest::interruptedDownloadEndsWithOneFailure()
{
    givenClient(QStringLiteral("1.0"));
    m_server->route(QStringLiteral("/version.quillmere"), answer(200, "2.0"));
    ScriptedResponse archive;
    // 8 MiB sent in 16 KiB chunks every 20 ms is 512 chunks, about ten seconds, so the stop
    // request arrives long before the end.
    archive.body = QByteArray(8 * 1024 * 1024, 'x');
    archive.chunkSize = 16 * 1024;
    archive.chunkDelayMs = 20; // long enough that the run is still downloading when asked to stop
    m_server->route(QStringLiteral("/fullclient/2.0.zip"), archive);

    auto *worker = new UpdaterWorker(m_server->baseUrl());
    EventRecorder recorder;
    recorder.record(worker);
    // Asked to stop from the worker's own thread as soon as the first bytes are in.
    recorder.onEvent([](const QString &event) {
        // Skips the zero-of-zero mb event that is sent before any byte arrives.
        if (event.startsWith(QLatin1String("mb ")) && event != QLatin1String("mb 0.000/0.000MBs"))
            QThread::currentThread()->requestInterruption();
    });
    QVERIFY(runOnOwnThread(worker));

    const QStringList events = recorder.events();
    QCOMPARE(recorder.only({ QStringLiteral("finished") }).size(), 1);
    QCOMPARE(events.mid(events.size() - 2),
        (QStringList { sad,
            finishedEvent(false,
                QStringLiteral("Não foi possível baixar o cliente completo. "
                               "Tente novamente.")) }));
    // The run stops before installation begins.
    QVERIFY(!events.contains(QStringLiteral("status Instalando Cliente Completo...")));
    // The partial archive stays, for the next run to continue.
    const qint64 kept = QFileInfo(m_cwd + QStringLiteral("/client.zip")).size();
    QVERIFY2(kept > 0 && kept < archive.body.size(), qPrintable(QString::number(kept)));
    QCOMPARE(readFile(m_data + QStringLiteral("/client/dx.exe")), QByteArray("old dx"));
    // An interrupted run sends no error report.
    QVERIFY(reports().isEmpty());
}

void UpdaterWorkerTest::interruptedExtractionLeavesOldClient()
{
    givenClient(QStringLiteral("1.0"));
    m_server->route(QStringLiteral("/version.quillmere"), answer(200, "2.0"));
    ZipBuilder builder;
    // Twenty files of 100000 bytes each are added before dx.exe in the archive.
    for (int i = 0; i < 20; ++i)
        builder.addFile(QStringLiteral("Client/data/file%1.bin").arg(i), QByteArray(100000, char('a' + i)));
    builder.addFile(QStringLiteral("Client/dx.exe"), "new dx");
    m_server->route(QStringLiteral("/fullclient/2.0.zip"), answer(200, builder.toBytes()));

    auto *worker = new UpdaterWorker(m_server->baseUrl());
    EventRecorder recorder;
    recorder.record(worker);
    recorder.onEvent([](const QString &event) {
        // Asks to stop as soon as the installing status is emitted.
        if (event == QLatin1String("status Instalando Cliente Completo..."))
            QThread::currentThread()->requestInterruption();
    });
    QVERIFY(runOnOwnThread(worker));

    const QStringList events = recorder.events();
    QCOMPARE(recorder.only({ QStringLiteral("finished") }).size(), 1);
    QCOMPARE(events.last(),
        finishedEvent(false,
            QStringLiteral("Não foi possível instalar o cliente completo. O cliente anterior "
                           "foi preservado quando possível.")));
    QCOMPARE(events.at(events.size() - 2), sad);
    // The old client and its version stay in place, and both temporary folders are removed.
    QCOMPARE(readFile(m_data + QStringLiteral("/client/dx.exe")), QByteArray("old dx"));
    QCOMPARE(readFile(m_data + QStringLiteral("/client/version")), QByteArray("1.0"));
    QVERIFY(!QFile::exists(m_data + QStringLiteral("/.client_full_new")));
    QVERIFY(!QFile::exists(m_data + QStringLiteral("/.client_full_backup")));
    QVERIFY(reports().isEmpty());
}

QTEST_GUILESS_MAIN(UpdaterWorkerTest)
// An installation killed between its two renames left the client as the backup. Even with no server
// at all the next run puts it back, so the window finds a client to offer.
void UpdaterWorkerTest::restoresStrandedClientBeforeAnyRequest()
{
    // Only the backup folder exists, as a kill between the two renames leaves it; there is no
    // client folder.
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/.client_full_backup/dx.exe"), "old dx"));
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/.client_full_backup/version"), "2.1"));
    // The base URL is not the test server's, so no route answers this run.
    auto *worker = new UpdaterWorker(QStringLiteral("http://127.0.0.1:9"));
    QVERIFY(runOnOwnThread(worker));

    QCOMPARE(readFile(m_data + QStringLiteral("/client/dx.exe")), QByteArray("old dx"));
    QVERIFY(!QFileInfo::exists(m_data + QStringLiteral("/.client_full_backup")));
    QVERIFY(isClientPresent());
}

// A real launcher process killed with SIGKILL while it replaces files: the marker it wrote before the
// first change is on disk, and a later run that cannot even fetch the queue keeps Play blocked.
void UpdaterWorkerTest::killedUpdateKeepsPlayBlockedAtNextStart()
{
    const QString helper = QCoreApplication::applicationDirPath() + QStringLiteral("/update_engine_helper");
    QVERIFY2(QFile::exists(helper), qPrintable(helper));
    givenClient(QStringLiteral("2.1"));
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/.quillmere_revision"), "4"));
    m_server->route(QStringLiteral("/version.quillmere"), answer(200, "2.1"));
    // 256 KiB sent in 1 KiB chunks every 50 ms takes about 12.8 seconds, which leaves time to kill
    // the helper mid-download.
    const QByteArray slowContent(256 * 1024, 'n');
    // The queue replaces dx.exe with content whose CRC and size match, moving the revision from 4
    // to 5.
    m_server->route(QStringLiteral("/updater.php"),
        json(QJsonObject { { QStringLiteral("success"), true }, { QStringLiteral("revision"), 5 },
            { QStringLiteral("atualizar"),
                QJsonArray { QJsonObject { { QStringLiteral("path"), QStringLiteral("client/dx.exe") },
                    { QStringLiteral("crc32"), referenceCrc(slowContent) },
                    { QStringLiteral("size"), slowContent.size() } } } },
            { QStringLiteral("apagar"), QJsonArray() } }));
    ScriptedResponse slow;
    slow.body = slowContent;
    slow.chunkSize = 1024;
    slow.chunkDelayMs = 50;
    m_server->route(QStringLiteral("/files/"), slow);

    auto *process = new QProcess;
    m_processes.append(process);
    process->setWorkingDirectory(m_cwd);
    process->start(helper, { QStringLiteral("worker"), m_server->baseUrl(), m_data });
    QVERIFY(process->waitForStarted(5000));
    const QString marker = m_data + QStringLiteral("/.quillmere_updating");
    // Waits up to 20 seconds until the marker exists and the dx.exe download has begun, then kills
    // the helper.
    QTRY_VERIFY_WITH_TIMEOUT(
        QFileInfo::exists(marker) && m_server->requestCount(QStringLiteral("/files/client/dx.exe")) > 0, 20000);
    process->kill();
    QVERIFY(process->waitForFinished(5000));
    // A killed process ends as a crash, and the marker it wrote stays on disk.
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    QVERIFY(QFileInfo::exists(marker));

    // The next start: this process has never seen the flag set.
    QVERIFY(!isUpdateIncomplete());
    // The next run cannot fetch the queue. The marker on disk still makes it set the incomplete
    // flag, and the marker is kept.
    m_server->route(QStringLiteral("/updater.php"), answer(500, QByteArray()));
    auto *worker = new UpdaterWorker(m_server->baseUrl());
    QVERIFY(runOnOwnThread(worker));
    QVERIFY(isUpdateIncomplete());
    QVERIFY(QFileInfo::exists(marker));
}

#include "tst_updaterworker.moc"
