/*
 * Runs runIncrementalUpdate against a scripted local HTTP server and checks what it leaves behind.
 * init gives each test a fresh temporary folder with a "data" tree and a "work" folder, makes
 * "work" the current directory, points the updater's data folder at "data", and accepts error
 * reports at /report_error.php. Each test scripts the /updater.php answers and the /files/ routes,
 * calls run(), and then checks several things: files on disk, the saved revision, the lines in
 * launcher.log, the error reports the server received, and the progress, file, megabyte and status
 * events collected by m_events. The argument array given to QCoreApplication is shared static
 * state, and setExtraArgument changes it so one test can request an integrity check; init and
 * cleanup both clear it.
 */
#include "EventRecorder.h"
#include "FileSystemImage.h"
#include "ImmutableFlag.h"
#include "ReceivedReports.h"
#include "TestHttpServer.h"
#include "TestTree.h"
#include "update/IncrementalUpdate.h"
#include "update/StateFiles.h"
#include "update/UpdateState.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

// The arguments QCoreApplication sees. It keeps a reference to the count and a pointer to the
// array, so a test can switch an option on for the code that reads QCoreApplication::arguments().
static int appArgc = 1;
// Slot 0 holds the program name and slot 1 an optional extra option. The third slot stays null, so
// argv[argc] is null whether the count is 1 or 2.
static char appName[] = "tst_incrementalupdate";
static char *appArgv[] = { appName, nullptr, nullptr };

namespace {

// Only the pointer is stored, so the bytes it points to must stay alive while arguments are read.
// Callers pass static char arrays or QFETCH data that lives until the test function returns, and
// cleanup clears the slot again.
void setExtraArgument(char *argument)
{
    appArgv[1] = argument;
    // A null argument drops the count back to 1, so the stale pointer left in slot 1 is never
    // counted.
    appArgc = argument ? 2 : 1;
}

// Builds content that is predictable yet different for each path, so a file written to the wrong
// place fails the comparison. For example, path "a" with size 5 repeats "a:" to "a:a:a:" and cuts
// it to "a:a:a".
QByteArray contentFor(const QString &path, int size)
{
    QByteArray bytes;
    // The seed always holds at least the colon, so the loop ends even for an empty path. A size of
    // 0 or less gives an empty array.
    const QByteArray seed = path.toUtf8() + ':';
    while (bytes.size() < size)
        bytes += seed;
    bytes.truncate(size);
    return bytes;
}

// Compact JSON text, used as the body of the scripted /updater.php answers.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// QTest calls each private slot as a test, and calls init before and cleanup after every test. A
// slot ending in _data supplies the rows for the test with the same name.
class IncrementalUpdateTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void recognisesIntegrityOptions_data();
    void recognisesIntegrityOptions();

    void appliesThreeFileQueue();
    void savesRevisionForEmptyQueue();
    void acceptsAnswerWithoutRevisionAsZero();
    void removesFoldersThenFilesPruningEmptiedFolders();
    void keepsFolderHoldingOnlyHiddenEntries();
    void neverRemovesDataFolderWhilePruning();
    void failsWhenFileEntryNamesFolder();
    void failsWhenFolderCannotBeRemoved();
    void removesLinkedFolderAsLinkOnly();
    void verifiesAndDownloadsOnlyMismatchingFiles();
    void finishesAfterVerificationWhenEverythingMatches();
    void switchesToRepairOnBaselineOrServerRequest_data();
    void switchesToRepairOnBaselineOrServerRequest();
    void stopsAtFailingFileKeepingEarlierOnes();
    void reportsQueryFailures_data();
    void reportsQueryFailures();
    void retriesQueueUntilThirdAttempt();
    void failsSilentlyWhenNothingToDoAndRevisionCannotBeSaved();
    void reportsUnsavedRevisionAfterChanges();
    void endsPromptlyWhenInterruptedMidDownload();
    void givesUpOnQueueOfGigabytes();
    void markerOfUnfinishedUpdateOutlivesFailures();
    void successfulRunRemovesMarker();
    void caseOnlyRenameKeepsInstalledFile_data();
    void caseOnlyRenameKeepsInstalledFile();

private:
    // Starts one update against the scripted server and returns its success. Each callback feeds
    // m_events, which the tests later read in order.
    bool run();
    // Scripts /updater.php with two answers, chosen by the query. An empty answer turns into
    // status 500, so leaving out the repair body makes any repair query fail.
    void routeQueue(const QByteArray &incremental, const QByteArray &repair = QByteArray());
    // Builds a queue entry with the published CRC (lower case) and size of the content, which is
    // what the updater checks a downloaded file against.
    QJsonObject fileItem(const QString &path, const QByteArray &content);
    // Serves the content under /files/<path> in 4096-byte chunks, so larger files arrive over
    // several reads.
    void serveFile(const QString &path, const QByteArray &content);
    // Returns the log lines with their timestamps removed. The result is empty when no log was
    // written.
    QStringList logMessages() const;
    // Error reports that reached /report_error.php, parsed as JSON objects.
    QList<QJsonObject> reports() const;
    // Paths of every /files/ request in the order they arrived. A path requested twice appears
    // twice.
    QStringList fileRequests() const;
    // Resolves against m_data, which caseOnlyRenameKeepsInstalledFile may point at a mounted
    // volume.
    QString dataPath(const QString &relative) const { return m_data + QLatin1Char('/') + relative; }

    // Owns the temporary tree. Resetting it in cleanup deletes "data" and "work" together.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Created fresh in init, so the routes and recorded requests of one test never leak into the
    // next.
    std::unique_ptr<TestHttpServer> m_server;
    // Absolute path of the updater's data folder, and the value handed to
    // setDataFolderPathForTesting.
    QString m_data;
    // Current directory during a test. launcher.log is read from here.
    QString m_work;
    // Current directory from before init, restored by cleanup.
    QString m_previousCurrent;
    // Collects every callback made by run(). init clears it.
    EventRecorder m_events;
};

void IncrementalUpdateTest::init()
{
    // Clears any option left behind by an earlier test, so only tests that set one run in
    // integrity mode.
    setExtraArgument(nullptr);
    // A new temporary directory for each test, so no revision file, marker or log is carried over.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_data = m_dir->filePath(QStringLiteral("data"));
    m_work = m_dir->filePath(QStringLiteral("work"));
    // Only "work" is created here. The tests write into "data" themselves, and
    // removesLinkedFolderAsLinkOnly creates its client folder explicitly.
    QVERIFY(QDir().mkpath(m_work));
    m_previousCurrent = QDir::currentPath();
    // logMessages looks for launcher.log in this folder, so the updater's log is expected in the
    // current directory.
    QVERIFY(QDir::setCurrent(m_work));
    // Redirects the state-file helpers (revision, marker, legacy files) and the update itself into
    // the temporary data folder.
    setDataFolderPathForTesting(m_data);

    m_server = std::make_unique<TestHttpServer>();
    // Accepts every error report with 200 "ok". The request is still recorded, which is how
    // reports() and receivedReports find it.
    m_server->route(QStringLiteral("/report_error.php"), answer(200, QByteArray("ok")));
    m_events.clear();
}

void IncrementalUpdateTest::cleanup()
{
    setExtraArgument(nullptr);
    // Restored before the temporary folder is deleted, so the process no longer sits inside the
    // tree being removed.
    QDir::setCurrent(m_previousCurrent);
    // An empty path ends the redirection for the next test.
    setDataFolderPathForTesting(QString());
    // The server goes first, so nothing is still being served when the folders go away.
    m_server.reset();
    m_dir.reset();
}

// The same five inputs every time. Only the scripted routes and the extra argument change what the
// update does.
bool IncrementalUpdateTest::run()
{
    return runIncrementalUpdate(
        m_server->baseUrl(), m_events.progress(), m_events.files(), m_events.megabytes(), m_events.status());
}

// Each call replaces the earlier /updater.php route, as markerOfUnfinishedUpdateOutlivesFailures
// does between its two runs.
void IncrementalUpdateTest::routeQueue(const QByteArray &incremental, const QByteArray &repair)
{
    m_server->route(QStringLiteral("/updater.php"), [incremental, repair](const RecordedRequest &request) {
        ScriptedResponse response;
        // A repair query starts with "repair=1" and an incremental one with "from=", as the
        // expected targets "/updater.php?repair=1&schema=5" and "from=5&schema=5" show.
        response.body = request.query.startsWith("repair=1") ? repair : incremental;
        if (response.body.isEmpty())
            response.status = 500;
        return response;
    });
}

// Only the three fields the updater reads for a download are filled in.
QJsonObject IncrementalUpdateTest::fileItem(const QString &path, const QByteArray &content)
{
    // referenceCrc gives the text form of the CRC32. Lower case is used here, so the updater must
    // accept that case.
    return QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("crc32"), referenceCrc(content).toLower() },
        { QStringLiteral("size"), content.size() } };
}

void IncrementalUpdateTest::serveFile(const QString &path, const QByteArray &content)
{
    ScriptedResponse response;
    response.body = content;
    // The chunk size makes a download report progress several times. For example, 30000 bytes
    // arrive in 8 chunks.
    response.chunkSize = 4096;
    m_server->route(QStringLiteral("/files/") + path, response);
}

// Every line must start with a "[NN/NN/NNNN NN:NN:NN] " stamp, and only the text after it is
// compared.
QStringList IncrementalUpdateTest::logMessages() const
{
    QStringList messages;
    const QString text = QString::fromLocal8Bit(readFile(m_work + QStringLiteral("/launcher.log")));
    // readFile returns the text "<missing>" for an absent file, and a run that logged nothing
    // yields an empty list.
    if (text == QLatin1String("<missing>"))
        return messages;
    const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\] "));
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = stamp.match(line);
        // A line without a stamp is kept with a visible prefix, so a wrong log format fails the
        // comparison instead of being skipped.
        messages.append(match.hasMatch() ? line.mid(match.capturedLength()) : QStringLiteral("<no stamp>") + line);
    }
    return messages;
}

// Every report the server received, whatever its stage. The size checks in the tests rely on that.
QList<QJsonObject> IncrementalUpdateTest::reports() const
{
    return receivedReports(*m_server);
}

QStringList IncrementalUpdateTest::fileRequests() const
{
    QStringList result;
    // Seven characters is the length of "/files/", so "/files/client/a.txt" becomes
    // "client/a.txt".
    for (const RecordedRequest &request : m_server->requests()) {
        if (request.path.startsWith("/files/"))
            result.append(QString::fromUtf8(request.path.mid(7)));
    }
    return result;
}

// The rows show the rules for the option: two dashes, either name, any letter case, and no
// "=value". A single dash, a bare word or an attached value does not count.
void IncrementalUpdateTest::recognisesIntegrityOptions_data()
{
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<bool>("integrity");

    QTest::newRow("none") << QByteArray() << false;
    QTest::newRow("repair") << QByteArray("--repair") << true;
    QTest::newRow("verify") << QByteArray("--verify") << true;
    QTest::newRow("upper_verify") << QByteArray("--VERIFY") << true;
    QTest::newRow("mixed_repair") << QByteArray("--Repair") << true;
    QTest::newRow("with_value") << QByteArray("--repair=1") << false;
    QTest::newRow("single_dash") << QByteArray("-verify") << false;
    QTest::newRow("bare_word") << QByteArray("repair") << false;
}

void IncrementalUpdateTest::recognisesIntegrityOptions()
{
    QFETCH(QByteArray, argument);
    QFETCH(bool, integrity);

    // An empty row leaves QCoreApplication with only the program name. Otherwise the row's own
    // bytes are lent to the argument array until cleanup clears it.
    setExtraArgument(argument.isEmpty() ? nullptr : argument.data());
    QCOMPARE(integrityModeRequested(), integrity);
}

// A normal incremental run from revision 5 to 8 with three downloads in two folders and no
// deletions.
void IncrementalUpdateTest::appliesThreeFileQueue()
{
    // Revision 5 becomes the "from=5" of the first query.
    QVERIFY(saveLocalRevision(5));
    // Legacy state files are planted so the test can check that a successful run removes them.
    for (const QString &legacy : legacyStateFilePaths())
        writeFile(legacy, QByteArray("{}"));
    // b.dat already exists with other content, so it must be replaced, not skipped.
    writeFile(dataPath(QStringLiteral("client/b.dat")), QByteArray("old b"));

    const QStringList paths { QStringLiteral("client/a.txt"), QStringLiteral("client/b.dat"),
        QStringLiteral("client/sub/c.bin") };
    QJsonArray items;
    for (int i = 0; i < paths.size(); ++i) {
        // Sizes 30000, 60000 and 90000 bytes, 180000 in all. 180000 / 1048576 is about 0.1717,
        // shown as "0.172" in the final megabyte event.
        const QByteArray content = contentFor(paths[i], 30000 * (i + 1));
        items.append(fileItem(paths[i], content));
        serveFile(paths[i], content);
    }
    // "atualizar" holds the files to download and "apagar" the entries to remove. Both arrays must
    // be present.
    routeQueue(json({ { "success", true }, { "revision", 8 }, { "atualizar", items }, { "apagar", QJsonArray() } }));

    QVERIFY(run());
    QVERIFY(!isUpdateIncomplete());
    for (int i = 0; i < paths.size(); ++i)
        QCOMPARE(readFile(dataPath(paths[i])), contentFor(paths[i], 30000 * (i + 1)));
    // The revision file holds the bare number as text, with no line ending.
    QCOMPARE(readFile(revisionFilePath()), QByteArray("8"));
    for (const QString &legacy : legacyStateFilePaths())
        QVERIFY2(!QFileInfo::exists(legacy), qPrintable(legacy));
    // Only the two top-level files remain in client, so no partial-download or backup file is left
    // beside them. c.bin sits in client/sub.
    QCOMPARE(QDir(dataPath(QStringLiteral("client"))).entryList(QDir::Files), QStringList({ "a.txt", "b.dat" }));

    // The first request is the queue query, sent before any file.
    QCOMPARE(m_server->requests().first().target, QByteArray("/updater.php?from=5&schema=5"));
    // Fetched at once, so they may reach the server in any order.
    QStringList requested = fileRequests();
    requested.sort();
    QCOMPARE(requested, paths);
    // One summary line is logged for each run, counting downloads and deletions before any of them
    // starts.
    QCOMPARE(logMessages(), QStringList { QStringLiteral("QUEUE rev 5 -> 8: 3 download(s), 0 delete(s)") });
    QVERIFY(reports().isEmpty());

    // Milestones keep the order: query, progress 10, one status and one count for each file, then
    // 100 and the final status.
    QCOMPARE(m_events.milestones(),
        QStringList({ QStringLiteral("status Consultando Atualizações..."), QStringLiteral("progress 10"),
            QStringLiteral("status Baixando atualização 1/3\nclient/a.txt"), QStringLiteral("files 1/3"),
            QStringLiteral("status Baixando atualização 2/3\nclient/b.dat"), QStringLiteral("files 2/3"),
            QStringLiteral("status Baixando atualização 3/3\nclient/sub/c.bin"), QStringLiteral("files 3/3"),
            QStringLiteral("progress 100"), QStringLiteral("status Atualização Concluída") }));
    // The first and last values are left out. Every value in between must be non-decreasing and
    // stay within 10 to 90 while files download.
    const QList<int> values = m_events.progressValues();
    for (int i = 1; i + 1 < values.size(); ++i) {
        QVERIFY(values[i] >= values[i - 1]);
        QVERIFY(values[i] >= 10 && values[i] <= 90);
    }
    // Reaching 90 shows the download share of the bar is used up before the jump to 100.
    QVERIFY(values.contains(90));
    // Only the last "mb " event is checked, because its byte totals must match both the downloaded
    // and the expected size.
    const QStringList all = m_events.events();
    const auto lastMegabytes
        = std::find_if(all.rbegin(), all.rend(), [](const QString &e) { return e.startsWith(QLatin1String("mb ")); });
    QVERIFY(lastMegabytes != all.rend());
    QCOMPARE(*lastMegabytes, QStringLiteral("mb 0.172/0.172 MBs"));
}

// An empty queue still saves the new revision and removes the legacy files.
void IncrementalUpdateTest::savesRevisionForEmptyQueue()
{
    for (const QString &legacy : legacyStateFilePaths())
        writeFile(legacy, QByteArray("{}"));
    QVERIFY(saveLocalRevision(11));
    // The revision arrives as the string "12" and is still accepted as a number.
    routeQueue(
        json({ { "success", true }, { "revision", "12" }, { "atualizar", QJsonArray() }, { "apagar", QJsonArray() } }));

    QVERIFY(run());
    QCOMPARE(readFile(revisionFilePath()), QByteArray("12"));
    for (const QString &legacy : legacyStateFilePaths())
        QVERIFY(!QFileInfo::exists(legacy));
    // With nothing to do there is no "progress 10" and no count events. The run ends with the
    // up-to-date status instead of the completed-update one.
    QCOMPARE(m_events.events(),
        QStringList({ QStringLiteral("status Consultando Atualizações..."), QStringLiteral("progress 100"),
            QStringLiteral("status Cliente Atualizado") }));
    QCOMPARE(logMessages(), QStringList { QStringLiteral("QUEUE rev 11 -> 12: 0 download(s), 0 delete(s)") });
    QVERIFY(!isUpdateIncomplete());
}

// An answer without "revision" counts as revision 0, and that value is saved even though it is
// lower than the local 4.
void IncrementalUpdateTest::acceptsAnswerWithoutRevisionAsZero()
{
    QVERIFY(saveLocalRevision(4));
    routeQueue(json({ { "success", true }, { "atualizar", QJsonArray() }, { "apagar", QJsonArray() } }));

    QVERIFY(run());
    QCOMPARE(readFile(revisionFilePath()), QByteArray("0"));
    QCOMPARE(logMessages(), QStringList { QStringLiteral("QUEUE rev 4 -> 0: 0 download(s), 0 delete(s)") });
}

// A mixed deletion list. Plain strings are files, and objects with type "dir" are folders, some
// missing or actually files.
void IncrementalUpdateTest::removesFoldersThenFilesPruningEmptiedFolders()
{
    QVERIFY(saveLocalRevision(1));
    writeFile(dataPath(QStringLiteral("client/a/b/f.txt")), QByteArray("f"));
    writeFile(dataPath(QStringLiteral("client/keep.txt")), QByteArray("keep"));
    writeFile(dataPath(QStringLiteral("client/old/sub/x.txt")), QByteArray("x"));
    writeFile(dataPath(QStringLiteral("client/plain")), QByteArray("a file listed as a folder"));
    // Queue order deliberately mixes files and folders. The expected events show all three folder
    // entries handled first, in queue order, then the file entries in queue order.
    const QJsonArray deletions {
        QStringLiteral("client/a/b/f.txt"),
        QJsonObject { { "path", "client/old" }, { "type", "dir" } },
        QStringLiteral("client/missing.txt"),
        QStringLiteral("client/old/sub/x.txt"),
        QJsonObject { { "path", "client/plain" }, { "type", "dir" } },
        QJsonObject { { "path", "client/never-there" }, { "type", "dir" } },
    };
    routeQueue(
        json({ { "success", true }, { "revision", 2 }, { "atualizar", QJsonArray() }, { "apagar", deletions } }));

    // Missing targets do not fail the run. client/missing.txt and client/never-there still count
    // towards the six entries.
    QVERIFY(run());
    // Removing f.txt empties client/a/b and then client/a, and both are pruned.
    QVERIFY(!QFileInfo::exists(dataPath(QStringLiteral("client/a"))));
    QVERIFY(!QFileInfo::exists(dataPath(QStringLiteral("client/old"))));
    QVERIFY(!QFileInfo::exists(dataPath(QStringLiteral("client/plain"))));
    QCOMPARE(readFile(dataPath(QStringLiteral("client/keep.txt"))), QByteArray("keep"));
    QCOMPARE(readFile(revisionFilePath()), QByteArray("2"));
    // The log counts all six listed entries, including those with nothing on disk.
    QCOMPARE(logMessages(), QStringList { QStringLiteral("QUEUE rev 1 -> 2: 0 download(s), 6 delete(s)") });

    // client/old/sub/x.txt is already gone with its folder by the time its own entry comes, and it
    // still gets a status and a count.
    QCOMPARE(m_events.events(),
        QStringList({ QStringLiteral("status Consultando Atualizações..."), QStringLiteral("progress 10"),
            QStringLiteral("status Removendo pasta\nclient/old"), QStringLiteral("files 1/6"),
            QStringLiteral("status Removendo pasta\nclient/plain"), QStringLiteral("files 2/6"),
            QStringLiteral("status Removendo pasta\nclient/never-there"), QStringLiteral("files 3/6"),
            QStringLiteral("status Removendo arquivo\nclient/a/b/f.txt"), QStringLiteral("files 4/6"),
            QStringLiteral("status Removendo arquivo\nclient/missing.txt"), QStringLiteral("files 5/6"),
            QStringLiteral("status Removendo arquivo\nclient/old/sub/x.txt"), QStringLiteral("files 6/6"),
            QStringLiteral("progress 100"), QStringLiteral("status Atualização Concluída") }));
    QVERIFY(!isUpdateIncomplete());
}

void IncrementalUpdateTest::keepsFolderHoldingOnlyHiddenEntries()
{
    QVERIFY(saveLocalRevision(1));
    writeFile(dataPath(QStringLiteral("client/h/.hidden")), QByteArray("h"));
    writeFile(dataPath(QStringLiteral("client/h/g.txt")), QByteArray("g"));
    // other.txt keeps client non-empty, so this test covers only the folder whose one remaining
    // entry is hidden.
    writeFile(dataPath(QStringLiteral("client/other.txt")), QByteArray("o"));
    routeQueue(json({ { "success", true }, { "revision", 2 }, { "atualizar", QJsonArray() },
        { "apagar", QJsonArray { "client/h/g.txt" } } }));

    // The run still succeeds although the pruning step could not remove client/h.
    QVERIFY(run());
    QVERIFY(!QFileInfo::exists(dataPath(QStringLiteral("client/h/g.txt"))));
    // Counted as empty, its rmdir fails quietly and pruning stops at the non-empty parent.
    QCOMPARE(readFile(dataPath(QStringLiteral("client/h/.hidden"))), QByteArray("h"));
    QVERIFY(QFileInfo::exists(dataPath(QStringLiteral("client/other.txt"))));
}

// Deleting the only file empties client/deep and then client, and both are pruned, but the pruning
// stops at the data folder itself.
void IncrementalUpdateTest::neverRemovesDataFolderWhilePruning()
{
    QVERIFY(saveLocalRevision(1));
    writeFile(dataPath(QStringLiteral("client/deep/only.txt")), QByteArray("o"));
    routeQueue(json({ { "success", true }, { "revision", 2 }, { "atualizar", QJsonArray() },
        { "apagar", QJsonArray { "client/deep/only.txt" } } }));

    QVERIFY(run());
    QVERIFY(!QFileInfo::exists(dataPath(QStringLiteral("client"))));
    // The data folder remains as an empty directory.
    QVERIFY(QFileInfo(m_data).isDir());
    QCOMPARE(readFile(revisionFilePath()), QByteArray("2"));
}

// A plain string entry is treated as a file, so naming a directory with it is a failure, not a
// folder removal.
void IncrementalUpdateTest::failsWhenFileEntryNamesFolder()
{
    QVERIFY(saveLocalRevision(3));
    // The folder is not empty, and after the run it must still be there, whole.
    QVERIFY(QDir().mkpath(dataPath(QStringLiteral("client/folder/inner"))));
    routeQueue(json({ { "success", true }, { "revision", 4 }, { "atualizar", QJsonArray() },
        { "apagar", QJsonArray { "client/folder" } } }));

    // A failed deletion fails the run, keeps revision 3 and sets the incomplete flag.
    QVERIFY(!run());
    QVERIFY(isUpdateIncomplete());
    QVERIFY(QFileInfo(dataPath(QStringLiteral("client/folder/inner"))).isDir());
    QCOMPARE(readFile(revisionFilePath()), QByteArray("3"));
    QCOMPARE(logMessages(),
        QStringList({ QStringLiteral("QUEUE rev 3 -> 4: 0 download(s), 1 delete(s)"),
            QStringLiteral("FALHA AO REMOVER: client/folder") }));
    // Exactly one report is sent, with stage "apagar".
    const QList<QJsonObject> sent = reports();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("stage").toString(), QStringLiteral("apagar"));
    QCOMPARE(sent[0].value("message").toString(),
        QStringLiteral("Não foi possível apagar arquivo removido pelo servidor. Ele pode estar em uso."));
    QCOMPARE(sent[0].value("file").toString(), QStringLiteral("client/folder"));
    // "file" carries the queue path and "detail" the absolute path on disk.
    QCOMPARE(sent[0].value("detail").toString(), dataPath(QStringLiteral("client/folder")));
    QCOMPARE(sent[0].value("remoteRevision").toInt(), 4);
    // errorCode 0 is expected here, and in the other report checks as well.
    QCOMPARE(sent[0].value("errorCode").toInt(), 0);
}

// A folder that cannot be removed stops the run before any download.
void IncrementalUpdateTest::failsWhenFolderCannotBeRemoved()
{
    QVERIFY(saveLocalRevision(3));
    writeFile(dataPath(QStringLiteral("client/locked/in-use.dll")), QByteArray("busy"));
    // ImmutableFile marks the file so that deleting it and its folder fails. The test is skipped
    // where the mark cannot be set.
    const ImmutableFile lock(dataPath(QStringLiteral("client/locked/in-use.dll")));
    if (!lock.isSet())
        QSKIP("this file system or user cannot mark a file immutable");
    const QByteArray content("never fetched");
    // The download is scripted but must never be requested, because folder removals come before
    // downloads.
    serveFile(QStringLiteral("client/new.txt"), content);
    routeQueue(json({ { "success", true }, { "revision", 4 },
        { "atualizar", QJsonArray { fileItem(QStringLiteral("client/new.txt"), content) } },
        { "apagar", QJsonArray { QJsonObject { { "path", "client/locked" }, { "type", "dir" } } } } }));

    QVERIFY(!run());
    QVERIFY(isUpdateIncomplete());
    // No /files/ request shows that the run ended at the folder step.
    QVERIFY(fileRequests().isEmpty());
    QCOMPARE(readFile(revisionFilePath()), QByteArray("3"));
    QCOMPARE(logMessages(),
        QStringList({ QStringLiteral("QUEUE rev 3 -> 4: 1 download(s), 1 delete(s)"),
            QStringLiteral("FALHA AO REMOVER PASTA: client/locked") }));
    const QList<QJsonObject> sent = reports();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("stage").toString(), QStringLiteral("apagar_pasta"));
    QCOMPARE(sent[0].value("message").toString(),
        QStringLiteral("Não foi possível apagar pasta publicada para remoção. Algum arquivo pode estar em uso."));
    QCOMPARE(sent[0].value("file").toString(), QStringLiteral("client/locked"));
    QCOMPARE(sent[0].value("detail").toString(), dataPath(QStringLiteral("client/locked")));
    QCOMPARE(sent[0].value("remoteRevision").toInt(), 4);
    // Events stop at the folder's status: no count, no progress 100, no final status.
    QCOMPARE(m_events.events(),
        QStringList({ QStringLiteral("status Consultando Atualizações..."), QStringLiteral("progress 10"),
            QStringLiteral("status Removendo pasta\nclient/locked") }));
}

// A folder entry that is a symbolic link leading out of the data folder.
void IncrementalUpdateTest::removesLinkedFolderAsLinkOnly()
{
    // Without symbolic links on the volume there is nothing to test, so the test is skipped.
    if (!holdsSymlinks(m_dir->path()))
        QSKIP("this volume holds no symbolic links (exFAT), so none can lead out of the data folder");
    QVERIFY(saveLocalRevision(1));
    const QString outside = m_dir->filePath(QStringLiteral("outside"));
    writeFile(outside + QStringLiteral("/precious.txt"), QByteArray("keep me"));
    QVERIFY(QDir().mkpath(dataPath(QStringLiteral("client"))));
    // The link points at a folder outside the data tree that holds a file.
    QVERIFY(QFile::link(outside, dataPath(QStringLiteral("client/linked"))));
    routeQueue(json({ { "success", true }, { "revision", 2 }, { "atualizar", QJsonArray() },
        { "apagar", QJsonArray { QJsonObject { { "path", "client/linked" }, { "type", "dir" } } } } }));

    QVERIFY(run());
    // The link itself is gone.
    QVERIFY(!QFileInfo(dataPath(QStringLiteral("client/linked"))).isSymLink());
    // The file behind the link is untouched, so the removal did not follow the link into its
    // target.
    QCOMPARE(readFile(outside + QStringLiteral("/precious.txt")), QByteArray("keep me"));
}

// Integrity mode sends only the repair query, checks every listed file locally and downloads only
// the ones that differ.
void IncrementalUpdateTest::verifiesAndDownloadsOnlyMismatchingFiles()
{
    // A static array, so the pointer stays valid for as long as QCoreApplication can read it.
    static char verify[] = "--VERIFY";
    // Upper case, to show the option is matched regardless of letter case.
    setExtraArgument(verify);
    QVERIFY(saveLocalRevision(5));

    const QByteArray a = contentFor(QStringLiteral("a"), 5000);
    const QByteArray b = contentFor(QStringLiteral("b"), 6000);
    const QByteArray c = contentFor(QStringLiteral("c"), 7000);
    writeFile(dataPath(QStringLiteral("client/a.txt")), a);
    QByteArray damaged = b;
    // One changed byte at offset 100 is enough to change b's CRC. a matches and c does not exist.
    damaged[100] = '#';
    writeFile(dataPath(QStringLiteral("client/b.txt")), damaged);
    serveFile(QStringLiteral("client/a.txt"), a);
    serveFile(QStringLiteral("client/b.txt"), b);
    serveFile(QStringLiteral("client/c.txt"), c);
    const QJsonArray items { fileItem(QStringLiteral("client/a.txt"), a), fileItem(QStringLiteral("client/b.txt"), b),
        fileItem(QStringLiteral("client/c.txt"), c) };
    // The incremental body is empty. Any incremental query would get status 500, and the
    // one-request check below rules one out.
    routeQueue(QByteArray(),
        json({ { "success", true }, { "revision", 12 }, { "atualizar", items }, { "apagar", QJsonArray() } }));

    QVERIFY(run());
    // The repair query is the only query: no "from=" query comes first in integrity mode.
    QCOMPARE(m_server->requests().first().target, QByteArray("/updater.php?repair=1&schema=5"));
    // One /updater.php request in all.
    QCOMPARE(m_server->requestCount(QStringLiteral("/updater.php")), 1);
    QStringList requested = fileRequests(); // fetched at once: any order
    requested.sort();
    QCOMPARE(requested, QStringList({ QStringLiteral("client/b.txt"), QStringLiteral("client/c.txt") }));
    QCOMPARE(readFile(dataPath(QStringLiteral("client/b.txt"))), b);
    QCOMPARE(readFile(dataPath(QStringLiteral("client/c.txt"))), c);
    QCOMPARE(readFile(revisionFilePath()), QByteArray("12"));
    // The logged counts cover only the mismatches, two downloads out of three listed files, and
    // "[repair]" marks the mode.
    QCOMPARE(logMessages(), QStringList { QStringLiteral("QUEUE rev 5 -> 12: 2 download(s), 0 delete(s) [repair]") });
    // The verifying status appears twice, then one count for each checked file. Progress 10 and
    // the numbering of the downloads start only after the check.
    QCOMPARE(m_events.milestones(),
        QStringList({ QStringLiteral("status Verificando Integridade..."),
            QStringLiteral("status Verificando Integridade..."), QStringLiteral("files 1/3"),
            QStringLiteral("files 2/3"), QStringLiteral("files 3/3"), QStringLiteral("progress 10"),
            QStringLiteral("status Baixando atualização 1/2\nclient/b.txt"), QStringLiteral("files 1/2"),
            QStringLiteral("status Baixando atualização 2/2\nclient/c.txt"), QStringLiteral("files 2/2"),
            QStringLiteral("progress 100"), QStringLiteral("status Atualização Concluída") }));
}

// No local revision exists here, so the log shows "rev -1".
void IncrementalUpdateTest::finishesAfterVerificationWhenEverythingMatches()
{
    static char repair[] = "--repair";
    setExtraArgument(repair);
    // 100 bytes written locally, exactly as published, so the check finds nothing to fetch.
    const QByteArray a = contentFor(QStringLiteral("a"), 100);
    writeFile(dataPath(QStringLiteral("client/a.txt")), a);
    routeQueue(QByteArray(),
        json({ { "success", true }, { "revision", 3 },
            { "atualizar", QJsonArray { fileItem(QStringLiteral("client/a.txt"), a) } }, { "apagar", QJsonArray() } }));

    QVERIFY(run());
    QVERIFY(fileRequests().isEmpty());
    // One checked file and no downloads, so there is no "progress 10" and the final status is the
    // up-to-date one.
    QCOMPARE(m_events.events(),
        QStringList({ QStringLiteral("status Verificando Integridade..."),
            QStringLiteral("status Verificando Integridade..."), QStringLiteral("files 1/1"),
            QStringLiteral("progress 100"), QStringLiteral("status Cliente Atualizado") }));
    // Even in repair mode the run reports zero downloads when every file matches.
    QCOMPARE(logMessages(), QStringList { QStringLiteral("QUEUE rev -1 -> 3: 0 download(s), 0 delete(s) [repair]") });
    QCOMPARE(readFile(revisionFilePath()), QByteArray("3"));
}

// Each row sets the local revision (-1 means no revision file), the installed version text, the
// answer's baselineVersion and requiresRepair flags, and then gives the expected query sequence
// and log line.
void IncrementalUpdateTest::switchesToRepairOnBaselineOrServerRequest_data()
{
    QTest::addColumn<qint64>("localRevision");
    QTest::addColumn<QString>("installedVersion");
    QTest::addColumn<QJsonValue>("baseline");
    QTest::addColumn<bool>("requiresRepair");
    QTest::addColumn<QStringList>("queries");
    QTest::addColumn<QString>("logLine");

    // Only the first query is sent when the incremental answer is accepted.
    const QStringList incrementalOnly { QStringLiteral("from=-1&schema=5") };
    const QStringList thenRepair { QStringLiteral("from=-1&schema=5"), QStringLiteral("repair=1&schema=5") };
    // The installed "V1.0" is written with "\r\n" and the baseline is " v1.0 ". They are equal
    // once line ending, spaces and letter case are ignored, so no repair is needed.
    QTest::newRow("baseline_equal_ignoring_case")
        << qint64(-1) << QStringLiteral("V1.0") << QJsonValue(QStringLiteral(" v1.0 ")) << false << incrementalOnly
        << QStringLiteral("QUEUE rev -1 -> 20: 1 download(s), 0 delete(s)");
    // A different baseline with no local revision switches to the repair answer. Its revision 30
    // and file are then used.
    QTest::newRow("baseline_differs") << qint64(-1) << QStringLiteral("1.0") << QJsonValue(QStringLiteral("2.0"))
                                      << false << thenRepair
                                      << QStringLiteral("QUEUE rev -1 -> 30: 1 download(s), 0 delete(s) [repair]");
    // A missing baseline also switches to repair when no local revision exists.
    QTest::newRow("baseline_missing") << qint64(-1) << QStringLiteral("1.0") << QJsonValue(QJsonValue::Undefined)
                                      << false << thenRepair
                                      << QStringLiteral("QUEUE rev -1 -> 30: 1 download(s), 0 delete(s) [repair]");
    // No version file means the installed version cannot be compared, so the repair answer is
    // used.
    QTest::newRow("no_version_file") << qint64(-1) << QString() << QJsonValue(QStringLiteral("1.0")) << false
                                     << thenRepair
                                     << QStringLiteral("QUEUE rev -1 -> 30: 1 download(s), 0 delete(s) [repair]");
    // The server's requiresRepair flag switches to repair even with local revision 7.
    QTest::newRow("server_requires_repair")
        << qint64(7) << QStringLiteral("1.0") << QJsonValue(QJsonValue::Undefined) << true
        << QStringList({ QStringLiteral("from=7&schema=5"), QStringLiteral("repair=1&schema=5") })
        << QStringLiteral("QUEUE rev 7 -> 30: 1 download(s), 0 delete(s) [repair]");
    // With a local revision the differing baseline "9.9" is not looked at, and the incremental
    // answer of revision 20 is applied.
    QTest::newRow("baseline_ignored_with_revision")
        << qint64(7) << QStringLiteral("1.0") << QJsonValue(QStringLiteral("9.9")) << false
        << QStringList { QStringLiteral("from=7&schema=5") }
        << QStringLiteral("QUEUE rev 7 -> 20: 1 download(s), 0 delete(s)");
}

// Checks the query sequence and the logged summary. The downloaded file tells which answer was
// applied.
void IncrementalUpdateTest::switchesToRepairOnBaselineOrServerRequest()
{
    QFETCH(qint64, localRevision);
    QFETCH(QString, installedVersion);
    QFETCH(QJsonValue, baseline);
    QFETCH(bool, requiresRepair);
    QFETCH(QStringList, queries);
    QFETCH(QString, logLine);

    // A negative row value leaves no revision file, which the updater reports as "rev -1".
    if (localRevision >= 0)
        QVERIFY(saveLocalRevision(localRevision));
    // An empty version leaves no version file at all.
    if (!installedVersion.isEmpty())
        writeFile(dataPath(QStringLiteral("client/version")), installedVersion.toUtf8() + "\r\n");

    const QByteArray incrementalContent("incremental");
    const QByteArray repairContent("repair");
    serveFile(QStringLiteral("client/inc.txt"), incrementalContent);
    serveFile(QStringLiteral("client/rep.txt"), repairContent);
    QJsonObject incremental { { "success", true }, { "revision", 20 }, { "requiresRepair", requiresRepair },
        { "atualizar", QJsonArray { fileItem(QStringLiteral("client/inc.txt"), incrementalContent) } },
        { "apagar", QJsonArray() } };
    // baselineVersion is left out of the answer entirely when the row has none.
    if (!baseline.isUndefined())
        incremental.insert(QStringLiteral("baselineVersion"), baseline);
    // The repair answer's own switches are not read.
    const QJsonObject repair { { "success", true }, { "revision", 30 }, { "requiresRepair", true },
        { "atualizar", QJsonArray { fileItem(QStringLiteral("client/rep.txt"), repairContent) } },
        { "apagar", QJsonArray() } };
    // Both answers have one file each, so each expected log line shows one download.
    routeQueue(json(incremental), json(repair));

    QVERIFY(run());
    QStringList seen;
    // Only the queue queries are collected, in the order they arrived.
    for (const RecordedRequest &request : m_server->requests()) {
        if (request.path == "/updater.php")
            seen.append(QString::fromUtf8(request.query));
    }
    QCOMPARE(seen, queries);
    QCOMPARE(logMessages(), QStringList { logLine });
}

// Five downloads, where the third is served with one corrupted byte. The run stops there, and the
// first two stay installed.
void IncrementalUpdateTest::stopsAtFailingFileKeepingEarlierOnes()
{
    QVERIFY(saveLocalRevision(40));
    QJsonArray items;
    QList<QByteArray> contents;
    for (int i = 1; i <= 5; ++i) {
        const QString path = QStringLiteral("client/f%1.bin").arg(i);
        // Sizes 1000 to 5000 bytes. Each existing file starts as "old N" so any replacement is
        // visible.
        const QByteArray content = contentFor(path, 1000 * i);
        contents.append(content);
        writeFile(dataPath(path), QByteArray("old ") + QByteArray::number(i));
        items.append(fileItem(path, content));
        QByteArray served = content;
        // The published CRC comes from the intact content, so f3's download fails its check.
        if (i == 3)
            served[10] = '!';
        serveFile(path, served);
    }
    routeQueue(json({ { "success", true }, { "revision", 41 }, { "atualizar", items }, { "apagar", QJsonArray() } }));

    // A download that fails its check fails the run and sets the incomplete flag.
    QVERIFY(!run());
    QVERIFY(isUpdateIncomplete());
    QCOMPARE(readFile(dataPath(QStringLiteral("client/f1.bin"))), contents[0]);
    QCOMPARE(readFile(dataPath(QStringLiteral("client/f2.bin"))), contents[1]);
    // f3 and every later file keep their old content, so nothing after the failing file is
    // installed.
    for (int i = 3; i <= 5; ++i)
        QCOMPARE(
            readFile(dataPath(QStringLiteral("client/f%1.bin").arg(i))), QByteArray("old ") + QByteArray::number(i));
    // The revision stays 40, so the next run asks for the same queue again.
    QCOMPARE(readFile(revisionFilePath()), QByteArray("40"));
    // Files 4 and 5 may have been fetched ahead; nothing of them stays.
    for (int i = 1; i <= 5; ++i) {
        const QString path = QStringLiteral("client/f%1.bin").arg(i);
        QVERIFY(!QFileInfo::exists(dataPath(path + QStringLiteral(".update.part"))));
        // Files 1 to 3 are requested exactly once. 4 and 5 may or may not have been requested
        // before the failure ended the run.
        QVERIFY(i <= 3 ? fileRequests().count(path) == 1 : fileRequests().count(path) <= 1);
    }

    // Rebuilds the corrupted bytes so the expected detail holds the CRC of what was actually
    // received.
    QByteArray corrupted = contents[2];
    corrupted[10] = '!';
    // The detail pairs the expected CRC with the received one, in the form referenceCrc gives.
    const QString detail
        = QStringLiteral("esperado=%1 recebido=%2").arg(referenceCrc(contents[2]), referenceCrc(corrupted));
    QCOMPARE(logMessages(),
        QStringList({ QStringLiteral("QUEUE rev 40 -> 41: 5 download(s), 0 delete(s)"),
            QStringLiteral("FALHA DOWNLOAD/VALIDAÇÃO: client/f3.bin | validacao_crc | CRC32 do arquivo "
                           "baixado não confere com o publicado.") }));
    // One report, with stage "validacao_crc".
    const QList<QJsonObject> sent = reports();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("stage").toString(), QStringLiteral("validacao_crc"));
    QCOMPARE(
        sent[0].value("message").toString(), QStringLiteral("CRC32 do arquivo baixado não confere com o publicado."));
    QCOMPARE(sent[0].value("file").toString(), QStringLiteral("client/f3.bin"));
    QCOMPARE(sent[0].value("detail").toString(), detail);
    QCOMPARE(sent[0].value("remoteRevision").toInt(), 41);
    // Download reports carry both revisions, 40 local and 41 remote.
    QCOMPARE(sent[0].value("localRevision").toInt(), 40);
    QCOMPARE(sent[0].value("errorCode").toInt(), 0);
}

// Rows for answers the updater rejects. They give the logged line (empty for none), the report's
// stage, message and detail, the remote revision it carries, and whether the incomplete flag is
// set after the run.
void IncrementalUpdateTest::reportsQueryFailures_data()
{
    QTest::addColumn<QByteArray>("incremental");
    QTest::addColumn<QByteArray>("repair");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("stage");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<int>("remoteRevision");
    QTest::addColumn<bool>("incomplete");

    // A shared fragment for the valid rows. Its baseline "1.0" matches the version file that
    // reportsQueryFailures writes, so these rows never switch to repair by baseline.
    const QByteArray ok(R"("success":true,"baselineVersion":"1.0")");
    // An empty body becomes status 500 on every attempt. No revision is known, so -1 is reported.
    QTest::newRow("no_answer") << QByteArray() << QByteArray()
                               << QStringLiteral("ERRO: não foi possível consultar a fila incremental")
                               << QStringLiteral("consulta_fila")
                               << QStringLiteral("Não foi possível consultar ou interpretar updater.php.") << QString()
                               << -1 << false;
    // "success" as the string "true" is not accepted. Only the JSON value true counts.
    QTest::newRow("not_success") << QByteArray(R"({"success":"true"})") << QByteArray()
                                 << QStringLiteral("ERRO: não foi possível consultar a fila incremental")
                                 << QStringLiteral("consulta_fila")
                                 << QStringLiteral("Não foi possível consultar ou interpretar updater.php.")
                                 << QString() << -1 << false;
    // The differing baseline asks for repair, and the empty repair body fails it. No log line is
    // written for this case.
    QTest::newRow("baseline_repair_fails")
        << QByteArray(R"({"success":true,"baselineVersion":"2.0","atualizar":[],"apagar":[]})") << QByteArray()
        << QString() << QStringLiteral("consulta_repair") << QStringLiteral("Falha ao solicitar manifest de reparo.")
        << QString() << -1 << false;
    // The same failure when the server asked for repair. Only the report's message differs from
    // the baseline case.
    QTest::newRow("requested_repair_fails")
        << QByteArray("{" + ok + R"(,"requiresRepair":true,"atualizar":[],"apagar":[]})") << QByteArray() << QString()
        << QStringLiteral("consulta_repair")
        << QStringLiteral("Servidor solicitou reparo, mas o manifest de reparo falhou.") << QString() << -1 << false;
    // A negative revision is rejected, and -1 is reported instead of -3.
    QTest::newRow("negative_revision") << QByteArray("{" + ok + R"(,"revision":-3,"atualizar":[],"apagar":[]})")
                                       << QByteArray() << QStringLiteral("ERRO: revisão remota inválida")
                                       << QStringLiteral("resposta_servidor")
                                       << QStringLiteral("Servidor retornou revisão remota inválida.") << QString()
                                       << -1 << false;
    // A missing "apagar" is reported with remote revision 6, so the revision is read before the
    // arrays are checked.
    QTest::newRow("missing_apagar") << QByteArray("{" + ok + R"(,"revision":6,"atualizar":[]})") << QByteArray()
                                    << QStringLiteral("ERRO: resposta sem atualizar/apagar")
                                    << QStringLiteral("resposta_servidor")
                                    << QStringLiteral("Resposta do updater não contém atualizar/apagar.") << QString()
                                    << 6 << false;
    QTest::newRow("atualizar_not_array") << QByteArray("{" + ok + R"(,"revision":6,"atualizar":{},"apagar":[]})")
                                         << QByteArray() << QStringLiteral("ERRO: resposta sem atualizar/apagar")
                                         << QStringLiteral("resposta_servidor")
                                         << QStringLiteral("Resposta do updater não contém atualizar/apagar.")
                                         << QString() << 6 << false;
    // A path that climbs out with ".." fails the schema check. The detail names the array and the
    // index.
    QTest::newRow("schema_download") << QByteArray(
        "{" + ok + R"(,"revision":7,"atualizar":[{"path":"../evil","crc32":"00000000"}],"apagar":[]})")
                                     << QByteArray()
                                     << QStringLiteral("ERRO DE SCHEMA: Caminho inválido em atualizar[0]: ../evil")
                                     << QStringLiteral("schema_fila") << QStringLiteral("Fila de atualização inválida.")
                                     << QStringLiteral("Caminho inválido em atualizar[0]: ../evil") << 7 << true;
    // A path whose name is a Windows device name is rejected the same way.
    QTest::newRow("schema_windows_device_name")
        << QByteArray(
               "{" + ok + R"(,"revision":7,"atualizar":[{"path":"client/nul.txt","crc32":"00000000"}],"apagar":[]})")
        << QByteArray() << QStringLiteral("ERRO DE SCHEMA: Caminho inválido em atualizar[0]: client/nul.txt")
        << QStringLiteral("schema_fila") << QStringLiteral("Fila de atualização inválida.")
        << QStringLiteral("Caminho inválido em atualizar[0]: client/nul.txt") << 7 << true;
    // A deletion entry that is a number, neither text nor object, fails at index 1, after the
    // valid "a" at index 0.
    QTest::newRow("schema_delete") << QByteArray("{" + ok + R"(,"revision":7,"atualizar":[],"apagar":["a",5]})")
                                   << QByteArray()
                                   << QStringLiteral("ERRO DE SCHEMA: Entrada apagar[1] não é texto nem objeto.")
                                   << QStringLiteral("schema_fila") << QStringLiteral("Fila de atualização inválida.")
                                   << QStringLiteral("Entrada apagar[1] não é texto nem objeto.") << 7 << true;
}

// Whatever the rejection, nothing on disk changes, no revision is saved and only the querying
// status is emitted.
void IncrementalUpdateTest::reportsQueryFailures()
{
    QFETCH(QByteArray, incremental);
    QFETCH(QByteArray, repair);
    QFETCH(QString, logLine);
    QFETCH(QString, stage);
    QFETCH(QString, message);
    QFETCH(QString, detail);
    QFETCH(int, remoteRevision);
    QFETCH(bool, incomplete);

    // Version "1.0" matches the shared baseline, so only the row's own content decides whether
    // repair is asked for.
    writeFile(dataPath(QStringLiteral("client/version")), QByteArray("1.0"));
    // A bystander file that must stay byte-for-byte the same.
    writeFile(dataPath(QStringLiteral("client/dx.exe")), QByteArray("untouched"));
    // The flag is set before the run. The rows then expect it cleared after query and answer
    // failures, and still set only after a schema error.
    setUpdateIncomplete(true);
    routeQueue(incremental, repair);

    QVERIFY(!run());
    // True only for the schema rows.
    QCOMPARE(isUpdateIncomplete(), incomplete);
    // Rows with an empty log line expect no log at all.
    QCOMPARE(logMessages(), logLine.isEmpty() ? QStringList() : QStringList { logLine });
    const QList<QJsonObject> sent = reports();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("stage").toString(), stage);
    QCOMPARE(sent[0].value("message").toString(), message);
    QCOMPARE(sent[0].value("file").toString(), QString());
    QCOMPARE(sent[0].value("detail").toString(), detail);
    QCOMPARE(sent[0].value("remoteRevision").toInt(), remoteRevision);
    QCOMPARE(sent[0].value("errorCode").toInt(), 0);
    // The bystander file is unchanged.
    QCOMPARE(readFile(dataPath(QStringLiteral("client/dx.exe"))), QByteArray("untouched"));
    // No revision file is written in any failing case.
    QVERIFY(!QFileInfo::exists(revisionFilePath()));
    // Only the first status event: no progress, count or final status is emitted.
    QCOMPARE(m_events.events(), QStringList { QStringLiteral("status Consultando Atualizações...") });
}

// The queue query is tried up to three times. Here the third attempt succeeds.
void IncrementalUpdateTest::retriesQueueUntilThirdAttempt()
{
    QVERIFY(saveLocalRevision(2));
    // Atomic because the route handler may run on a different thread from run().
    QAtomicInt calls;
    const QByteArray answer
        = json({ { "success", true }, { "revision", 3 }, { "atualizar", QJsonArray() }, { "apagar", QJsonArray() } });
    // calls is captured by reference and outlives every request, because run() returns before the
    // function ends.
    m_server->route(QStringLiteral("/updater.php"), [&calls, answer](const RecordedRequest &) {
        ScriptedResponse response;
        // fetchAndAddOrdered returns the count before adding, so calls 0 and 1 get 502 and call 2
        // gets the answer.
        if (calls.fetchAndAddOrdered(1) < 2)
            response.status = 502;
        else
            response.body = answer;
        return response;
    });

    QVERIFY(run());
    // Exactly three queries. The run stops retrying once it has an answer.
    QCOMPARE(m_server->requestCount(QStringLiteral("/updater.php")), 3);
    QCOMPARE(readFile(revisionFilePath()), QByteArray("3"));
    // Failed attempts that are retried send no reports.
    QVERIFY(reports().isEmpty());
}

void IncrementalUpdateTest::failsSilentlyWhenNothingToDoAndRevisionCannotBeSaved()
{
    // The revision path is taken by a non-empty folder, so the save cannot commit.
    QVERIFY(QDir().mkpath(revisionFilePath() + QStringLiteral("/blocker")));
    // The version matches the baseline, so no repair query is sent.
    writeFile(dataPath(QStringLiteral("client/version")), QByteArray("1.0"));
    routeQueue(json({ { "success", true }, { "revision", 3 }, { "baselineVersion", "1.0" },
        { "atualizar", QJsonArray() }, { "apagar", QJsonArray() } }));

    // With nothing applied, the failed save only fails the run: no report, no incomplete flag, no
    // log line beyond the summary.
    QVERIFY(!run());
    QVERIFY(!isUpdateIncomplete());
    QCOMPARE(logMessages(), QStringList { QStringLiteral("QUEUE rev -1 -> 3: 0 download(s), 0 delete(s)") });
    QVERIFY(reports().isEmpty());
    // Not even "progress 100" or a final status is emitted.
    QCOMPARE(m_events.events(), QStringList { QStringLiteral("status Consultando Atualizações...") });
}

// Same blocked revision path, but a deletion has already been applied, so the failure is reported
// and the run is marked incomplete.
void IncrementalUpdateTest::reportsUnsavedRevisionAfterChanges()
{
    QVERIFY(QDir().mkpath(revisionFilePath() + QStringLiteral("/blocker")));
    writeFile(dataPath(QStringLiteral("client/version")), QByteArray("1.0"));
    writeFile(dataPath(QStringLiteral("client/gone.txt")), QByteArray("x"));
    // One deletion is enough to count as a change.
    routeQueue(json({ { "success", true }, { "revision", 3 }, { "baselineVersion", "1.0" },
        { "atualizar", QJsonArray() }, { "apagar", QJsonArray { "client/gone.txt" } } }));

    QVERIFY(!run());
    // The file is removed, but the revision is not saved, so the run counts as incomplete.
    QVERIFY(isUpdateIncomplete());
    QVERIFY(!QFileInfo::exists(dataPath(QStringLiteral("client/gone.txt"))));
    QCOMPARE(logMessages().last(), QStringLiteral("ERRO: não foi possível salvar revisão local"));
    const QList<QJsonObject> sent = reports();
    QCOMPARE(sent.size(), 1);
    // Stage "salvar_revisao".
    QCOMPARE(sent[0].value("stage").toString(), QStringLiteral("salvar_revisao"));
    QCOMPARE(sent[0].value("message").toString(),
        QStringLiteral("Atualização foi aplicada, mas não foi possível salvar a revisão local."));
    // "file" carries the absolute revision path and "detail" is empty.
    QCOMPARE(sent[0].value("file").toString(), revisionFilePath());
    QCOMPARE(sent[0].value("detail").toString(), QString());
    QCOMPARE(sent[0].value("remoteRevision").toInt(), 3);
}

// A slow download is interrupted through QThread's interruption request. The run must stop soon,
// keep what arrived and leave the installed file alone.
void IncrementalUpdateTest::endsPromptlyWhenInterruptedMidDownload()
{
    QVERIFY(saveLocalRevision(1));
    // 4 MiB is 4194304 bytes, served as 256 chunks of 16384 bytes.
    const QByteArray big = contentFor(QStringLiteral("big"), 4 * 1048576);
    writeFile(dataPath(QStringLiteral("client/big.pak")), QByteArray("old big"));
    ScriptedResponse slow;
    slow.body = big;
    slow.chunkSize = 16384;
    slow.chunkDelayMs = 100; // minutes in total: only an interruption ends this quickly
    m_server->route(QStringLiteral("/files/client/big.pak"), slow);
    routeQueue(json({ { "success", true }, { "revision", 2 },
        { "atualizar", QJsonArray { fileItem(QStringLiteral("client/big.pak"), big) } }, { "apagar", QJsonArray() } }));

    // -1 means the run has not returned yet. 1 and 0 mean it returned true and false.
    QAtomicInt result(-1);
    // run() happens on its own thread, so this thread can request the interruption while the
    // download is in progress.
    std::unique_ptr<QThread> thread(QThread::create([this, &result] { result.storeRelease(run() ? 1 : 0); }));
    thread->start();
    // Two megabyte events show that data has started arriving. The test gives up after 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(m_events.events().filter(QStringLiteral("mb ")).size() >= 2, 20000);
    // Asks the worker thread to stop. The download is expected to notice this.
    thread->requestInterruption();
    // Fifteen seconds is far less than the scripted transfer takes, so only a prompt stop passes.
    QVERIFY(thread->wait(15000));

    // The release store in the thread pairs with this acquire load.
    QCOMPARE(result.loadAcquire(), 0);
    QVERIFY(isUpdateIncomplete());
    // What arrived stays in the part file, for the next run to continue.
    const qint64 kept = QFileInfo(dataPath(QStringLiteral("client/big.pak.update.part"))).size();
    // The part file holds some bytes but not all of them.
    QVERIFY2(kept > 0 && kept < big.size(), qPrintable(QString::number(kept)));
    // The installed file keeps its old content, and the revision below stays 1.
    QCOMPARE(readFile(dataPath(QStringLiteral("client/big.pak"))), QByteArray("old big"));
    QCOMPARE(readFile(revisionFilePath()), QByteArray("1"));
}

// QCoreApplication is built from the shared static array, while QTest gets the real command line
// for its own options.
int main(int argc, char **argv)
{
    // Later edits to appArgv and appArgc through setExtraArgument are what the updater sees.
    QCoreApplication app(appArgc, appArgv);
    IncrementalUpdateTest test;
    return QTest::qExec(&test, argc, argv);
}

// A 3 GiB chunked answer, made lazily by the server: each attempt stops at 64 MiB and fails like a
// broken transfer, so the run ends at "consulta_fila" after its three attempts.
void IncrementalUpdateTest::givesUpOnQueueOfGigabytes()
{
    // A bystander file that must survive the failed query.
    writeFile(dataPath(QStringLiteral("client/dx.exe")), QByteArray("untouched"));
    ScriptedResponse flood;
    // The body opens a string that the generated bytes pad out, so no attempt yields a complete
    // answer.
    flood.body = "{\"success\":true,\"pad\":\"";
    flood.headers.append({ QByteArray("Transfer-Encoding"), QByteArray("chunked") });
    // 3 << 30 is 3221225472 bytes.
    flood.generatedBytes = qint64(3) << 30;
    // The same oversized answer is given for every query.
    m_server->route(QStringLiteral("/updater.php"), flood);

    QVERIFY(!run());
    // All three attempts are made before giving up.
    QCOMPARE(m_server->requestCount(QStringLiteral("/updater.php")), 3);
    // Only reports with stage "consulta_fila" are counted. Exactly one is sent after the last
    // attempt.
    const QList<QJsonObject> sent = receivedReports(*m_server, QStringLiteral("consulta_fila"));
    QCOMPARE(sent.size(), 1);
    QCOMPARE(readFile(dataPath(QStringLiteral("client/dx.exe"))), QByteArray("untouched"));
}

// A marker written to the data folder records an unfinished update. It stays in place through
// later failures, and the incomplete flag reads true again after a run that finds it.
void IncrementalUpdateTest::markerOfUnfinishedUpdateOutlivesFailures()
{
    writeFile(dataPath(QStringLiteral("client/version")), QByteArray("1.0"));
    // The revision file is written directly with the value 4.
    writeFile(dataPath(QStringLiteral(".quillmere_revision")), QByteArray("4"));

    // A file that fails its check stops the run after changes began: the marker is on disk.
    const QJsonObject queue { { QStringLiteral("success"), true }, { QStringLiteral("revision"), 5 },
        { QStringLiteral("atualizar"), QJsonArray { fileItem(QStringLiteral("client/a.txt"), "new") } },
        { QStringLiteral("apagar"), QJsonArray() } };
    // The published CRC is that of "new", but the server sends "other", so the check fails after
    // changes began.
    routeQueue(json(queue));
    serveFile(QStringLiteral("client/a.txt"), "other");
    QVERIFY(!run());
    // The marker file is left in the data folder.
    QVERIFY(QFileInfo::exists(dataPath(QStringLiteral(".quillmere_updating"))));
    QVERIFY(isUpdateIncomplete());

    // The next start, in a fresh process, finds only the marker; a queue that cannot be fetched
    // leaves it, and the flag, in place.
    setUpdateIncomplete(false);
    // An empty answer makes every query fail with status 500.
    routeQueue(QByteArray());
    QVERIFY(!run());
    QVERIFY(QFileInfo::exists(dataPath(QStringLiteral(".quillmere_updating"))));
    QVERIFY(isUpdateIncomplete());
}

// A successful run removes the marker and clears the incomplete flag.
void IncrementalUpdateTest::successfulRunRemovesMarker()
{
    writeFile(dataPath(QStringLiteral("client/version")), QByteArray("1.0"));
    writeFile(dataPath(QStringLiteral(".quillmere_revision")), QByteArray("4"));
    // An empty marker file is enough for it to count.
    writeFile(dataPath(QStringLiteral(".quillmere_updating")), QByteArray());
    const QJsonObject queue { { QStringLiteral("success"), true }, { QStringLiteral("revision"), 5 },
        { QStringLiteral("atualizar"), QJsonArray { fileItem(QStringLiteral("client/a.txt"), "new") } },
        { QStringLiteral("apagar"), QJsonArray() } };
    routeQueue(json(queue));
    serveFile(QStringLiteral("client/a.txt"), "new");

    // The served content matches its published CRC, so the run succeeds.
    QVERIFY(run());
    QVERIFY(!QFileInfo::exists(dataPath(QStringLiteral(".quillmere_updating"))));
    QVERIFY(!isUpdateIncomplete());
    QCOMPARE(readFile(dataPath(QStringLiteral("client/a.txt"))), QByteArray("new"));
}

void IncrementalUpdateTest::caseOnlyRenameKeepsInstalledFile_data()
{
    // The first row uses the temporary folder. The second mounts an exFAT image, where names
    // differing only in case are the same file.
    QTest::addColumn<bool>("caseInsensitive");
    QTest::newRow("case_sensitive_volume") << false;
    QTest::newRow("exfat_volume") << true;
}

// Revision 1 has "client/Data.pak", revision 2 "client/data.pak": the queue downloads the new
// spelling and removes the old one. On exFAT both are one file, which must survive the removal; on a
// case-sensitive volume they are two, and the old one goes as before.
void IncrementalUpdateTest::caseOnlyRenameKeepsInstalledFile()
{
    QFETCH(bool, caseInsensitive);
    FileSystemImage volume;
    // Only the exFAT row moves the data folder, to a freshly mounted volume.
    if (caseInsensitive) {
        QString why;
        // A 64 MiB image. The test is skipped with the reason when no exFAT volume can be mounted.
        if (!volume.mount(FileSystemImage::Kind::ExFat, qint64 { 64 } * 1024 * 1024, &why))
            QSKIP(qPrintable(QStringLiteral("no exFAT volume: ") + why));
        // m_data is reassigned, so dataPath and the updater both use the volume.
        m_data = volume.path() + QStringLiteral("/data");
        setDataFolderPathForTesting(m_data);
    }
    // The version and revision files make this an ordinary incremental run from revision 1 to 2.
    writeFile(dataPath(QStringLiteral("client/version")), QByteArray("1.0"));
    writeFile(dataPath(QStringLiteral(".quillmere_revision")), QByteArray("1"));
    writeFile(dataPath(QStringLiteral("client/Data.pak")), QByteArray("revision 1"));
    const QJsonObject queue { { QStringLiteral("success"), true }, { QStringLiteral("revision"), 2 },
        { QStringLiteral("atualizar"), QJsonArray { fileItem(QStringLiteral("client/data.pak"), "revision 2") } },
        { QStringLiteral("apagar"), QJsonArray { QStringLiteral("client/Data.pak") } } };
    routeQueue(json(queue));
    serveFile(QStringLiteral("client/data.pak"), "revision 2");

    // On exFAT the listed deletion names the file that was just downloaded, and the run must not
    // remove it.
    QVERIFY(run());
    QCOMPARE(readFile(dataPath(QStringLiteral("client/data.pak"))), QByteArray("revision 2"));
    // Sorted by name, exactly the new spelling and the version file remain on both kinds of
    // volume.
    QCOMPARE(QDir(dataPath(QStringLiteral("client"))).entryList(QDir::Files, QDir::Name),
        (QStringList { QStringLiteral("data.pak"), QStringLiteral("version") }));
    QCOMPARE(readFile(dataPath(QStringLiteral(".quillmere_revision"))), QByteArray("2"));
    QVERIFY(receivedReports(*m_server).isEmpty());
    // These resets happen before volume goes out of scope at the end of the function.
    if (caseInsensitive) {
        QVERIFY(QDir::setCurrent(m_work)); // nothing of ours may hold the volume
        setDataFolderPathForTesting(QString());
    }
}

#include "tst_incrementalupdate.moc"
