// quillmere-server as a process: publishing, and every answer the launcher relies on, over loopback.

#include "E2eSupport.h"
#include "TestHttpServer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sqlite3.h>
#include <vector>

#include <zip.h>

using namespace e2e;

namespace {

// Revision 1 (full version 1.0) and revision 2 of a small client. Between them: dx.exe changes,
// data/a.txt and the folders sub/ and old/ go, "turn" turns from a file into a folder, and a file
// with a space and a non-ASCII letter arrives.
const QMap<QString, QByteArray> revisionOne = {
    { QStringLiteral("dx.exe"), "dx-one" },
    { QStringLiteral("gl.exe"), "gl-one" },
    { QStringLiteral("data/a.txt"), "alpha" },
    { QStringLiteral("data/b.txt"), "beta" },
    { QStringLiteral("data/sub/s.txt"), "sub" },
    { QStringLiteral("old/o.txt"), "old" },
    { QStringLiteral("turn"), "a file that becomes a folder" },
};
// Compared with revisionOne, gl.exe and data/b.txt keep their content, so those two objects are
// shared by both revisions and publishing stores each only once.
const QMap<QString, QByteArray> revisionTwo = {
    { QStringLiteral("dx.exe"), "dx-two, longer" },
    { QStringLiteral("gl.exe"), "gl-one" },
    { QStringLiteral("data/b.txt"), "beta" },
    { QStringLiteral("turn/inside.txt"), "inside" },
    { QString::fromUtf8("new/\xC3\xA7 a.txt"), "new" },
};

// Builds the update entry the server is expected to send for one file: the path under "client/",
// the CRC-32 text of the content and its byte size.
QJsonObject fileEntry(const QString &path, const QByteArray &content)
{
    return QJsonObject { { QStringLiteral("path"), QStringLiteral("client/") + path },
        { QStringLiteral("crc32"), crcText(content) }, { QStringLiteral("size"), content.size() } };
}

// A removal entry for a whole folder is marked by type "dir" and has no checksum or size, unlike
// the file entries made by fileEntry.
QJsonObject folderEntry(const QString &path)
{
    return QJsonObject { { QStringLiteral("path"), QStringLiteral("client/") + path },
        { QStringLiteral("type"), QStringLiteral("dir") } };
}

// The whole updater answer expected for one query; requiresRepair is always present, even when
// false, so the exact comparison requires the server to always send that field.
QJsonObject queue(qint64 revision, const QJsonArray &atualizar, const QJsonArray &apagar, bool requiresRepair = false)
{
    return QJsonObject { { QStringLiteral("success"), true }, { QStringLiteral("revision"), revision },
        { QStringLiteral("atualizar"), atualizar }, { QStringLiteral("apagar"), apagar },
        { QStringLiteral("requiresRepair"), requiresRepair } };
}

// The folder is cleared first so that the tree holds exactly the given files; without this,
// switching from revisionOne to revisionTwo would leave data/a.txt and old/ behind, and the file
// "turn" would block creating the folder "turn".
void makeClient(const QString &folder, const QMap<QString, QByteArray> &files)
{
    QDir(folder).removeRecursively();
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        writeFile(folder + QLatin1Char('/') + it.key(), it.value());
}

QJsonObject jsonOf(const QByteArray &body)
{
    // Invalid JSON, or JSON whose top level is not an object, gives an empty object, so
    // comparisons against an expected object fail rather than crash.
    return QJsonDocument::fromJson(body).object();
}

// Splits one raw answer (status line, headers, body) as httpRequest does.
HttpReply parseReply(const QByteArray &raw)
{
    HttpReply reply;
    // Without the blank line that ends the headers the answer is incomplete, and an empty reply is
    // returned.
    const int headerEnd = raw.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return reply;
    const QList<QByteArray> lines = raw.left(headerEnd).split('\n');
    // The status code is the second space-separated token, so "HTTP/1.1 206 Partial Content" gives
    // 206; a status line with a single token gives 0.
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    reply.status = statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
    // Header lines are split on '\n' only, and trimming removes the '\r'; names are lower-cased,
    // so lookups such as "content-range" must be written in lower case.
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            reply.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    // The body starts after the four bytes of the "\r\n\r\n" separator.
    reply.body = raw.mid(headerEnd + 4);
    return reply;
}

// A request with extra header lines, on its own connection.
HttpReply requestWith(quint16 port, const QByteArray &method, const QByteArray &target, const QByteArray &headerLines,
    const QByteArray &body = QByteArray())
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    // A connection that cannot be made within ten seconds yields an empty reply, which fails the
    // caller's status check.
    if (!socket.waitForConnected(10000))
        return HttpReply();
    // "Connection: close" makes the server end the connection after its answer, which is what ends
    // the reading loop below; each line in headerLines must already end in "\r\n".
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headerLines;
    // Only POST gets a content type and a Content-Length, so GET requests here carry no body
    // headers even when range or forwarding headers are added.
    if (method == "POST")
        request += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    // The extra "\r\n" closes the header block before the body.
    socket.write(request + "\r\n" + body);
    QByteArray raw;
    // Reading stops when the server closes the connection or when nothing arrives for 30 seconds;
    // the final readAll picks up bytes that came with the close.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
        raw += socket.readAll();
    raw += socket.readAll();
    return parseReply(raw);
}

// A report of exactly size bytes of compact JSON.
QByteArray reportOfSize(const QString &stage, int size)
{
    QJsonObject report { { QStringLiteral("source"), QStringLiteral("VexelQuillmereLauncher") },
        { QStringLiteral("stage"), stage }, { QStringLiteral("detail"), QString() } };
    // The padding is measured against the compact form with an empty detail; each 'x' adds exactly
    // one byte because it needs no escaping. For example, a 70-byte base and a size of 300 give
    // 230 x's and a 300-byte report.
    const int padding = size - QJsonDocument(report).toJson(QJsonDocument::Compact).size();
    // When the requested size is below the base size, qMax keeps the padding at zero and the
    // report comes out larger than asked.
    report.insert(QStringLiteral("detail"), QString(qMax(0, padding), QLatin1Char('x')));
    return QJsonDocument(report).toJson(QJsonDocument::Compact);
}

QStringList storedStages(const QString &repo)
{
    QByteArray output;
    // A failing tool run gives a one-item list holding its output, so the caller's comparison
    // fails and shows why.
    if (runTool({ QStringLiteral("reports"), QStringLiteral("--repo"), repo, QStringLiteral("--json") }, &output) != 0)
        return { QStringLiteral("reports failed: ") + QString::fromUtf8(output) };
    QStringList stages;
    // The --json listing has one JSON object per line, and each holds the posted report under
    // "report"; the stage of each line is collected in listing order.
    for (const QByteArray &line : output.trimmed().split('\n')) {
        if (!line.isEmpty())
            stages << jsonOf(line).value(QStringLiteral("report")).toObject().value(QStringLiteral("stage")).toString();
    }
    return stages;
}

QStringList publishArguments(const QString &repo, const QString &client, const QString &fullVersion = QString())
{
    QStringList arguments { QStringLiteral("publish"), QStringLiteral("--repo"), repo, QStringLiteral("--client"),
        client };
    // With an empty fullVersion the publish records only a revision and builds no full archive.
    if (!fullVersion.isEmpty())
        arguments << QStringLiteral("--full-version") << fullVersion;
    return arguments;
}

} // namespace

class UpdateServerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void publishBuildsAHistoryAndStoresContentOnce();
    void publishRefusesWhatTheLauncherCannotTake_data();
    void publishRefusesWhatTheLauncherCannotTake();
    void queueBringsAnyPublishedRevisionToTheNewest_data();
    void queueBringsAnyPublishedRevisionToTheNewest();
    void filesAreServedByPathAndChecksum_data();
    void filesAreServedByPathAndChecksum();
    void fullArchiveIsStreamedWithItsLengthUnderOneRoot();
    void badRequestsGetAClearRefusal_data();
    void badRequestsGetAClearRefusal();
    void serviceEndpointHandsOutTheAddressForTheRightKeyOnly_data();
    void serviceEndpointHandsOutTheAddressForTheRightKeyOnly();
    void reportsAreStoredAndListed();
    void newFullVersionPublishedWhileServingIsSeenAtOnce();
    void servesOverTls();
    void rangesAreAnsweredForArchivesAndObjects_data();
    void rangesAreAnsweredForArchivesAndObjects();
    void tricklingClientIsCutOffWhileOthersAreServed_data();
    void tricklingClientIsCutOffWhileOthersAreServed();
    void slowConnectionsHoldNoWorker();
    void listeningQueueHoldsABurstOfConnections();
    void idleKeptAliveConnectionIsReleased();
    void reportsAreCappedRateLimitedAndRetained();
    void reportsOlderThanTheRetentionAreDropped();
    void reportsListingEscapesControlCharacters();
    void reportsThroughATrustedProxyCountForTheForwardedClient();
    void concurrentPublishesRunOneAfterTheOther();
    void publishHoldsToWindowsNames_data();
    void publishHoldsToWindowsNames();

private:
    // Holds the shared repository, the client tree used to publish it and the key files, and is
    // removed when the test object is destroyed.
    QTemporaryDir m_dir;
    // After initTestCase this repository holds revision 1 (full version 1.0) and revision 2; tests
    // that need another state build their own repository in a QTemporaryDir instead.
    QString m_repo;
    // The one server shared by most tests, serving m_repo on loopback; tests that need other
    // options start their own ServerProcess.
    ServerProcess m_server;
};

void UpdateServerTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_repo = m_dir.filePath(QStringLiteral("repo"));
    const QString client = m_dir.filePath(QStringLiteral("client"));
    // Revision 1 is published with full version 1.0, so it becomes the baseline that from=-1
    // queries and /fullclient/1.0.zip refer to.
    makeClient(client, revisionOne);
    QByteArray output;
    QCOMPARE(runTool({ QStringLiteral("publish"), QStringLiteral("--repo"), m_repo, QStringLiteral("--client"), client,
                         QStringLiteral("--full-version"), QStringLiteral("1.0") },
                 &output),
        0);
    // The same folder is reused, so the second publish sees the differences listed above
    // revisionOne and records revision 2 with no full version.
    makeClient(client, revisionTwo);
    QCOMPARE(
        runTool({ QStringLiteral("publish"), QStringLiteral("--repo"), m_repo, QStringLiteral("--client"), client },
            &output),
        0);
    QVERIFY2(output.contains("published revision 2"), output.constData());
    // The trailing newline must be ignored when the key is read: servesOverTls posts this key
    // without it and expects the address back.
    writeFile(m_dir.filePath(QStringLiteral("key")), "the-service-key-for-tests\n");
    // The service endpoint is placed at /link.php and reads its key from the file just written;
    // other tests reuse this same key file.
    QVERIFY2(m_server.start(m_repo,
                 { QStringLiteral("--service-path"), QStringLiteral("/link.php"), QStringLiteral("--service-key-file"),
                     m_dir.filePath(QStringLiteral("key")) }),
        m_server.log().constData());
}

void UpdateServerTest::publishBuildsAHistoryAndStoresContentOnce()
{
    // Publishing the same tree again records nothing new.
    QByteArray output;
    QCOMPARE(runTool({ QStringLiteral("publish"), QStringLiteral("--repo"), m_repo, QStringLiteral("--client"),
                         m_dir.filePath(QStringLiteral("client")) },
                 &output),
        0);
    // The tree in "client" still holds revisionTwo from initTestCase, so no third revision may be
    // recorded.
    QVERIFY2(output.contains("nothing changed since revision 2"), output.constData());
    QCOMPARE(runTool({ QStringLiteral("history"), QStringLiteral("--repo"), m_repo }, &output), 0);
    QCOMPARE(output.count("revision "), 2);
    // Two revisions, and the full version 1.0 marked as the current one.
    QVERIFY2(output.contains("full version 1.0 (current)"), output.constData());

    // Each distinct content lies once in the object store, however many revisions hold it.
    QSet<QByteArray> contents;
    // revisionOne and revisionTwo together hold ten distinct contents: seven in the first, five in
    // the second, two of them shared.
    for (const QByteArray &content : revisionOne)
        contents.insert(content);
    for (const QByteArray &content : revisionTwo)
        contents.insert(content);
    int objects = 0;
    const QDir store(m_repo + QStringLiteral("/objects"));
    // The object store is split into bucket subfolders; "incoming" is skipped because it is not a
    // bucket of stored objects.
    for (const QString &bucket : store.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (bucket != QLatin1String("incoming"))
            objects += QDir(store.filePath(bucket)).entryList(QDir::Files).size();
    }
    QCOMPARE(objects, contents.size());
}

void UpdateServerTest::publishRefusesWhatTheLauncherCannotTake_data()
{
    // Each row describes a client that publish must refuse: name lists files separated by '|', a
    // leading '@' makes a symbolic link to dx.exe instead of a file, and complaint is text the
    // tool's output must contain.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("fullVersion");
    QTest::addColumn<QByteArray>("complaint");
    QTest::newRow("backslash") << QStringLiteral("dx.exe|a\\b.txt") << QString() << QByteArray("backslash");
    QTest::newRow("colon") << QStringLiteral("dx.exe|a:b.txt") << QString() << QByteArray("colon");
    QTest::newRow("launcher temporary") << QStringLiteral("dx.exe|x.dat.update.part") << QString()
                                        << QByteArray("temporary");
    QTest::newRow("symbolic link") << QStringLiteral("dx.exe|@link") << QString() << QByteArray("symbolic link");
    QTest::newRow("no executable for a full version")
        << QStringLiteral("data/x.txt") << QStringLiteral("1.0") << QByteArray("dx.exe or client/gl.exe");
    QTest::newRow("version climbing out")
        << QStringLiteral("dx.exe") << QStringLiteral("../1.0") << QByteArray("--full-version must be");
    // SkipEmptyParts turns the empty name into no files at all, so the client folder exists but is
    // empty.
    QTest::newRow("empty client") << QString() << QString() << QByteArray("no file to publish");
}

void UpdateServerTest::publishRefusesWhatTheLauncherCannotTake()
{
    QFETCH(QString, name);
    QFETCH(QString, fullVersion);
    QFETCH(QByteArray, complaint);
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("client"));
    QDir().mkpath(client);
    for (const QString &file : name.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        // The link points at client/dx.exe, which the row lists first so that the target exists
        // when the link is made.
        if (file.startsWith(QLatin1Char('@')))
            QVERIFY(QFile::link(client + QStringLiteral("/dx.exe"), client + QLatin1Char('/') + file.mid(1)));
        else
            writeFile(client + QLatin1Char('/') + file, "x");
    }
    QStringList arguments { QStringLiteral("publish"), QStringLiteral("--repo"), dir.filePath(QStringLiteral("repo")),
        QStringLiteral("--client"), client };
    if (!fullVersion.isEmpty())
        arguments << QStringLiteral("--full-version") << fullVersion;
    QByteArray output;
    // Every row must fail, and the output must name the reason.
    QVERIFY(runTool(arguments, &output) != 0);
    QVERIFY2(output.contains(complaint), output.constData());
    // That path resolves to dir/1.0.zip, where an archive would land if "../1.0" were used under
    // fullclient; the refused version must not have written anything there.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("fullclient/../1.0.zip"))));
    // A refused publish may still have created the database; if so, its history must not list any
    // revision.
    if (QFileInfo::exists(dir.filePath(QStringLiteral("repo/quillmere.db")))) {
        QCOMPARE(runTool({ QStringLiteral("history"), QStringLiteral("--repo"), dir.filePath(QStringLiteral("repo")) },
                     &output),
            0);
        QVERIFY2(!output.contains("revision"), output.constData());
    }
}

void UpdateServerTest::queueBringsAnyPublishedRevisionToTheNewest_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QJsonObject>("expected");

    // Only dx.exe changed content and two files are new; gl.exe and data/b.txt are the same in
    // both revisions and so are absent. QJsonObject equality compares arrays element by element,
    // so this order, by path, is the order the server must send.
    const QJsonArray changes { fileEntry(QStringLiteral("dx.exe"), revisionTwo.value(QStringLiteral("dx.exe"))),
        fileEntry(QString::fromUtf8("new/\xC3\xA7 a.txt"), "new"),
        fileEntry(QStringLiteral("turn/inside.txt"), "inside") };
    // Topmost folders only; "turn" goes as a folder entry because it must be gone before downloads.
    const QJsonArray removals { folderEntry(QStringLiteral("data/sub")), folderEntry(QStringLiteral("old")),
        folderEntry(QStringLiteral("turn")), QStringLiteral("client/data/a.txt") };
    QTest::newRow("from an older revision")
        << QByteArray("/updater.php?from=1&schema=5") << queue(2, changes, removals);

    // Full version 1.0 is revision 1, so coming from the baseline needs the same changes as coming
    // from revision 1, plus the baseline version named in the answer.
    QJsonObject fromBaseline = queue(2, changes, removals);
    fromBaseline.insert(QStringLiteral("baselineVersion"), QStringLiteral("1.0"));
    QTest::newRow("without a revision, from the baseline")
        << QByteArray("/updater.php?from=-1&schema=5") << fromBaseline;
    QTest::newRow("already newest") << QByteArray("/updater.php?from=2&schema=5") << queue(2, {}, {});
    // A revision newer than any published one, or zero, gets no changes and a request for a
    // repair.
    QTest::newRow("never published, newer") << QByteArray("/updater.php?from=9&schema=5") << queue(2, {}, {}, true);
    QTest::newRow("never published, zero") << QByteArray("/updater.php?from=0&schema=5") << queue(2, {}, {}, true);

    QJsonArray everything;
    // A repair lists every file of the newest revision, in the QMap's key order, and removes
    // nothing.
    for (auto it = revisionTwo.cbegin(); it != revisionTwo.cend(); ++it)
        everything.append(fileEntry(it.key(), it.value()));
    QTest::newRow("repair") << QByteArray("/updater.php?repair=1&schema=5") << queue(2, everything, {});
}

void UpdateServerTest::queueBringsAnyPublishedRevisionToTheNewest()
{
    QFETCH(QByteArray, target);
    QFETCH(QJsonObject, expected);
    const HttpReply reply = httpRequest(m_server.port(), "GET", target);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.headers.value("content-type"), QByteArray("application/json"));
    const QJsonObject answer = jsonOf(reply.body);
    // The body is printed on a mismatch because the failing comparison does not show the objects'
    // contents.
    if (answer != expected)
        qWarning("got %s", reply.body.constData());
    QCOMPARE(answer, expected);
}

void UpdateServerTest::filesAreServedByPathAndChecksum_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("content");
    const QByteArray dxOne = revisionOne.value(QStringLiteral("dx.exe"));
    const QByteArray dxTwo = revisionTwo.value(QStringLiteral("dx.exe"));
    // The checksum in v picks the revision whose content is served, so the older dx.exe can still
    // be fetched after revision 2 replaced it.
    QTest::newRow("newest by checksum") << "/files/client/dx.exe?v=" + crcText(dxTwo).toLatin1() << dxTwo;
    QTest::newRow("older revision by checksum") << "/files/client/dx.exe?v=" + crcText(dxOne).toLatin1() << dxOne;
    // The checksum is matched whatever its letter case.
    QTest::newRow("lower-case checksum") << "/files/client/dx.exe?v=" + crcText(dxOne).toLower().toLatin1() << dxOne;
    QTest::newRow("without checksum, newest") << QByteArray("/files/client/dx.exe") << dxTwo;
    // The path is percent-decoded before lookup, so the encoded space and non-ASCII letter reach
    // the file published under that name.
    QTest::newRow("percent-encoded name")
        << "/files/client/new/%C3%A7%20a.txt?v=" + crcText("new").toLatin1() << QByteArray("new");
}

void UpdateServerTest::filesAreServedByPathAndChecksum()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, content);
    const HttpReply reply = httpRequest(m_server.port(), "GET", target);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, content);
    // The announced Content-Length must match the content's size exactly.
    QCOMPARE(reply.headers.value("content-length"), QByteArray::number(content.size()));
}

void UpdateServerTest::fullArchiveIsStreamedWithItsLengthUnderOneRoot()
{
    const HttpReply reply = httpRequest(m_server.port(), "GET", "/fullclient/1.0.zip");
    QCOMPARE(reply.status, 200);
    // The archive is sent with its length announced, and byte for byte as it lies in the
    // repository.
    QCOMPARE(reply.headers.value("content-length"), QByteArray::number(reply.body.size()));
    QCOMPARE(reply.body, readFile(m_repo + QStringLiteral("/fullclient/1.0.zip")));

    const QString copy = m_dir.filePath(QStringLiteral("downloaded.zip"));
    writeFile(copy, reply.body);
    int code = 0;
    // ZIP_CHECKCONS makes libzip check the archive's consistency while opening, so a damaged or
    // truncated download fails here.
    zip_t *archive = zip_open(QFile::encodeName(copy).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    QVERIFY(archive);
    QMap<QString, QByteArray> files;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        const QString name = QString::fromUtf8(zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_GUESS));
        // Every entry, folders included, must lie under one "client/" root.
        QVERIFY2(name.startsWith(QLatin1String("client/")), qPrintable(name));
        // Folder entries end in '/' and carry no content, so they are skipped.
        if (name.endsWith(QLatin1Char('/')))
            continue;
        zip_stat_t stat;
        QCOMPARE(zip_stat_index(archive, zip_uint64_t(i), 0, &stat), 0);
        QByteArray content(int(stat.size), Qt::Uninitialized);
        zip_file_t *file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        QVERIFY(file);
        QCOMPARE(zip_fread(file, content.data(), stat.size), zip_int64_t(stat.size));
        QCOMPARE(zip_fclose(file), 0);
        // mid(7) drops the seven characters of "client/", leaving the same relative paths as the
        // keys of revisionOne.
        files.insert(name.mid(7), content);
    }
    zip_close(archive);
    // Archive 1.0 belongs to revision 1, so it must hold exactly revisionOne's files.
    QCOMPARE(files, revisionOne);

    QCOMPARE(httpRequest(m_server.port(), "GET", "/fullclient/9.9.zip").status, 404);
}

void UpdateServerTest::badRequestsGetAClearRefusal_data()
{
    // Each row gives a request, the status expected and a piece of text the refusal's body must
    // contain.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("no schema") << QByteArray("GET") << QByteArray("/updater.php?from=1") << QByteArray() << 400
                               << QByteArray("schema=5");
    QTest::newRow("other schema") << QByteArray("GET") << QByteArray("/updater.php?from=1&schema=4") << QByteArray()
                                  << 400 << QByteArray("schema=5");
    QTest::newRow("no revision") << QByteArray("GET") << QByteArray("/updater.php?schema=5") << QByteArray() << 400
                                 << QByteArray("from=REVISION or repair=1");
    QTest::newRow("revision not a number") << QByteArray("GET") << QByteArray("/updater.php?from=1x&schema=5")
                                           << QByteArray() << 400 << QByteArray("revision number");
    QTest::newRow("revision below -1") << QByteArray("GET") << QByteArray("/updater.php?from=-2&schema=5")
                                       << QByteArray() << 400 << QByteArray("revision number");
    QTest::newRow("repair not 1") << QByteArray("GET") << QByteArray("/updater.php?repair=yes&schema=5") << QByteArray()
                                  << 400 << QByteArray("repair must be 1");
    QTest::newRow("bad checksum") << QByteArray("GET") << QByteArray("/files/client/dx.exe?v=XYZ") << QByteArray()
                                  << 400 << QByteArray("CRC-32");
    QTest::newRow("unknown checksum") << QByteArray("GET") << QByteArray("/files/client/dx.exe?v=00000000")
                                      << QByteArray() << 404 << QByteArray("not published");
    // Paths leading out of the published files, plain or percent-encoded, get the same 404 as an
    // unpublished file, not the file they name.
    QTest::newRow("dot-dot to the database") << QByteArray("GET") << QByteArray("/files/../quillmere.db")
                                             << QByteArray() << 404 << QByteArray("not published");
    QTest::newRow("encoded dot-dot") << QByteArray("GET") << QByteArray("/files/%2e%2e/%2e%2e/etc/passwd")
                                     << QByteArray() << 404 << QByteArray("not published");
    QTest::newRow("archive name climbing out") << QByteArray("GET") << QByteArray("/fullclient/..%2F..%2Fquillmere.zip")
                                               << QByteArray() << 404 << QByteArray("not published");
    QTest::newRow("object store") << QByteArray("GET") << QByteArray("/objects/") << QByteArray() << 404
                                  << QByteArray("no such resource");
    QTest::newRow("report read") << QByteArray("GET") << QByteArray("/report_error.php") << QByteArray() << 405
                                 << QByteArray("POSTed");
    QTest::newRow("report not JSON") << QByteArray("POST") << QByteArray("/report_error.php") << QByteArray("stage=x")
                                     << 400 << QByteArray("JSON object");
    // A two-megabyte body is far above the report limit that
    // reportsAreCappedRateLimitedAndRetained pins at 16384 bytes.
    QTest::newRow("report too large") << QByteArray("POST") << QByteArray("/report_error.php")
                                      << QByteArray(2 * 1024 * 1024, 'x') << 413 << QByteArray("413");
    QTest::newRow("service link not JSON")
        << QByteArray("POST") << QByteArray("/link.php") << QByteArray("apikey") << 400 << QByteArray("apikey");
}

void UpdateServerTest::badRequestsGetAClearRefusal()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, message);
    const HttpReply reply = httpRequest(m_server.port(), method, target, body);
    QCOMPARE(reply.status, status);
    QVERIFY2(reply.body.contains(message), reply.body.constData());
}

void UpdateServerTest::serviceEndpointHandsOutTheAddressForTheRightKeyOnly_data()
{
    // Rows start a server that takes its key either from an environment variable or from a file
    // with a trailing newline; success tells whether the posted body must be accepted.
    QTest::addColumn<bool>("fromEnvironment");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::newRow("key file, right key") << false << QByteArray("{\"apikey\":\"k-0123456789\"}") << true;
    QTest::newRow("key file, wrong key") << false << QByteArray("{\"apikey\":\"k-0123456780\"}") << false;
    // A prefix of the right key must be refused, so the key is compared whole.
    QTest::newRow("key file, prefix of the key") << false << QByteArray("{\"apikey\":\"k-01234\"}") << false;
    QTest::newRow("key file, no key") << false << QByteArray("{}") << false;
    QTest::newRow("key file, key not text") << false << QByteArray("{\"apikey\":12}") << false;
    QTest::newRow("environment, right key") << true << QByteArray("{\"apikey\":\"k-0123456789\"}") << true;
    QTest::newRow("environment, wrong key") << true << QByteArray("{\"apikey\":\"nope\"}") << false;
}

void UpdateServerTest::serviceEndpointHandsOutTheAddressForTheRightKeyOnly()
{
    QFETCH(bool, fromEnvironment);
    QFETCH(QByteArray, body);
    QFETCH(bool, success);
    // The variable is set only in the child server's environment, not in the test process's own.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QStringList keyOptions;
    if (fromEnvironment) {
        environment.insert(QStringLiteral("QUILLMERE_TEST_SERVICE_KEY"), QStringLiteral("k-0123456789"));
        keyOptions << QStringLiteral("--service-key-env") << QStringLiteral("QUILLMERE_TEST_SERVICE_KEY");
    } else {
        writeFile(m_dir.filePath(QStringLiteral("service-key")), "k-0123456789\n");
        keyOptions << QStringLiteral("--service-key-file") << m_dir.filePath(QStringLiteral("service-key"));
    }
    ServerProcess server;
    // Its own server is started with a service path under a subfolder and a public URL, so the
    // address handed out must be that URL.
    QVERIFY2(server.start(m_repo,
                 QStringList { QStringLiteral("--service-path"), QStringLiteral("/svc/link.php"),
                     QStringLiteral("--public-url"), QStringLiteral("http://updates.example.test:8080") }
                     + keyOptions,
                 QStringLiteral("127.0.0.1:0"), environment),
        server.log().constData());

    const HttpReply reply = httpRequest(server.port(), "POST", "/svc/link.php", body);
    const QJsonObject answer = jsonOf(reply.body);
    QCOMPARE(answer.value(QStringLiteral("success")).toBool(), success);
    // Acceptance gives 200 and the public URL; every refusal gives 403 and no address.
    QCOMPARE(reply.status, success ? 200 : 403);
    QCOMPARE(answer.value(QStringLiteral("linkSiteLauncher")).toString(),
        success ? QStringLiteral("http://updates.example.test:8080") : QString());
    // The server is stopped first so that its whole log is read.
    server.stop();
    // Neither the key nor the prefix tried may appear in the log.
    QVERIFY2(!server.log().contains("k-0123456789") && !server.log().contains("k-01234"), server.log().constData());
}

void UpdateServerTest::reportsAreStoredAndListed()
{
    // The report mixes non-ASCII text, quotes and a newline so that the round trip through storage
    // is checked for each.
    const QJsonObject report { { QStringLiteral("source"), QStringLiteral("VexelQuillmereLauncher") },
        { QStringLiteral("build"), QStringLiteral("QueueV7") },
        { QStringLiteral("stage"), QStringLiteral("validacao_crc") },
        { QStringLiteral("message"),
            QString::fromUtf8("CRC32 do arquivo baixado n\xC3\xA3o confere com o publicado.") },
        { QStringLiteral("file"), QStringLiteral("client/dx.exe") },
        { QStringLiteral("detail"), QStringLiteral("esperado=0A1B2C3D recebido=\"quoted\"\nline") },
        { QStringLiteral("errorCode"), 0 }, { QStringLiteral("localRevision"), 1 },
        { QStringLiteral("remoteRevision"), 2 }, { QStringLiteral("clientVersion"), QStringLiteral("1.0") },
        { QStringLiteral("timeUtc"), QStringLiteral("2024-03-05T17:07:09Z") } };
    const HttpReply reply = httpRequest(
        m_server.port(), "POST", "/report_error.php", QJsonDocument(report).toJson(QJsonDocument::Compact));
    QCOMPARE(reply.status, 200);

    QByteArray output;
    QCOMPARE(
        runTool({ QStringLiteral("reports"), QStringLiteral("--repo"), m_repo, QStringLiteral("--json") }, &output), 0);
    const QList<QByteArray> lines = output.trimmed().split('\n');
    QVERIFY(!lines.isEmpty());
    // Other tests post reports to the same repository, so the one just posted is taken as the last
    // line of the listing.
    const QJsonObject stored = jsonOf(lines.last());
    // The stored report must equal the posted one, field by field.
    QCOMPARE(stored.value(QStringLiteral("report")).toObject(), report);
    // The peer recorded is the loopback address the test connected from.
    QCOMPARE(stored.value(QStringLiteral("peer")).toString(), QStringLiteral("127.0.0.1"));

    QCOMPARE(runTool({ QStringLiteral("reports"), QStringLiteral("--repo"), m_repo }, &output), 0);
    // The plain listing shows fields as "name: value" and keeps the non-ASCII text as UTF-8.
    QVERIFY2(output.contains("stage: validacao_crc"), output.constData());
    QVERIFY2(output.contains(QString::fromUtf8("n\xC3\xA3o confere").toUtf8()), output.constData());
}

void UpdateServerTest::newFullVersionPublishedWhileServingIsSeenAtOnce()
{
    QTemporaryDir dir;
    const QString repo = dir.filePath(QStringLiteral("repo"));
    const QString client = dir.filePath(QStringLiteral("client"));
    makeClient(client, revisionOne);
    QCOMPARE(runTool({ QStringLiteral("publish"), QStringLiteral("--repo"), repo, QStringLiteral("--client"), client,
                 QStringLiteral("--full-version"), QStringLiteral("1.0") }),
        0);
    ServerProcess server;
    // A server started on its own repository, which so far holds only revision 1 as full version
    // 1.0.
    QVERIFY2(server.start(repo), server.log().constData());
    QCOMPARE(httpRequest(server.port(), "GET", "/version.quillmere").body, QByteArray("1.0"));

    makeClient(client, revisionTwo);
    // Publishing 2.0 while the server runs must be visible on the next request, without a restart.
    QCOMPARE(runTool({ QStringLiteral("publish"), QStringLiteral("--repo"), repo, QStringLiteral("--client"), client,
                 QStringLiteral("--full-version"), QStringLiteral("2.0") }),
        0);
    QCOMPARE(httpRequest(server.port(), "GET", "/version.quillmere").body, QByteArray("2.0"));
    QCOMPARE(httpRequest(server.port(), "GET", "/version.element").body, QByteArray("2.0"));
    // Full version 2.0 is revision 2, so a client coming from the baseline is already at the
    // newest revision and gets nothing to update.
    const QJsonObject fromNothing = jsonOf(httpRequest(server.port(), "GET", "/updater.php?from=-1&schema=5").body);
    QCOMPARE(fromNothing.value(QStringLiteral("baselineVersion")).toString(), QStringLiteral("2.0"));
    QCOMPARE(fromNothing.value(QStringLiteral("revision")).toInt(), 2);
    QCOMPARE(fromNothing.value(QStringLiteral("atualizar")).toArray().size(), 0);

    // A version published twice is refused, and the first archive stays.
    QByteArray output;
    // Publishing version 1.0 again is refused even from a different tree.
    QVERIFY(runTool({ QStringLiteral("publish"), QStringLiteral("--repo"), repo, QStringLiteral("--client"), client,
                        QStringLiteral("--full-version"), QStringLiteral("1.0") },
                &output)
        != 0);
    QVERIFY2(output.contains("already published"), output.constData());
    // The refused publish leaves the first 1.0 archive in place and served.
    QCOMPARE(httpRequest(server.port(), "GET", "/fullclient/1.0.zip").status, 200);
}

void UpdateServerTest::servesOverTls()
{
    QString caPath;
    const TestHttpServer::TlsFiles tls
        = TestHttpServer::makeCertificates(m_dir.filePath(QStringLiteral("tls")), &caPath);
    ServerProcess server;
    // The same shared repository and key file are served, this time with a certificate and key for
    // TLS.
    QVERIFY2(server.start(m_repo,
                 { QStringLiteral("--tls-cert"), tls.certificatePath, QStringLiteral("--tls-key"), tls.keyPath,
                     QStringLiteral("--service-path"), QStringLiteral("/link.php"),
                     QStringLiteral("--service-key-file"), m_dir.filePath(QStringLiteral("key")) }),
        server.log().constData());
    // The CA path is passed to httpRequest so the server's certificate can be checked against the
    // CA that makeCertificates produced.
    const HttpReply version = httpRequest(server.port(), "GET", "/version.quillmere", QByteArray(), caPath);
    QCOMPARE(version.status, 200);
    QCOMPARE(version.body, QByteArray("1.0"));
    const HttpReply link
        = httpRequest(server.port(), "POST", "/link.php", "{\"apikey\":\"the-service-key-for-tests\"}", caPath);
    // Without --public-url, the address handed out is built from the scheme https, loopback and
    // the port the server listens on.
    QCOMPARE(jsonOf(link.body).value(QStringLiteral("linkSiteLauncher")).toString(),
        QStringLiteral("https://127.0.0.1:%1").arg(server.port()));
}

void UpdateServerTest::rangesAreAnsweredForArchivesAndObjects_data()
{
    // first and last: the bytes expected, counted from the end when negative (-1 is the last byte);
    // status 416 expects no body but "bytes */size".
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    // Every range row is run once for the full archive and once for a stored object fetched by its
    // checksum.
    const QList<QPair<QByteArray, QByteArray>> targets { { "archive", "/fullclient/1.0.zip" },
        { "object", "/files/client/dx.exe?v=" + crcText(revisionTwo.value(QStringLiteral("dx.exe"))).toLatin1() } };
    for (const auto &target : targets) {
        // QTest::newRow returns a reference, so the lambda hands back its address and each row is
        // written as *row(name); names come out as "archive, single" or "object, single".
        auto row = [&target](const char *name) { return &QTest::newRow((target.first + ", " + name).constData()); };
        *row("single") << target.second << QByteArray("Range: bytes=2-5\r\n") << 206 << 2 << 5;
        *row("end past the size") << target.second << QByteArray("Range: bytes=3-99999999\r\n") << 206 << 3 << -1;
        *row("suffix") << target.second << QByteArray("Range: bytes=-4\r\n") << 206 << -4 << -1;
        *row("suffix longer than the content")
            << target.second << QByteArray("Range: bytes=-99999999\r\n") << 206 << 0 << -1;
        *row("open-ended") << target.second << QByteArray("Range: bytes=5-\r\n") << 206 << 5 << -1;
        *row("starting past the end") << target.second << QByteArray("Range: bytes=99999999-\r\n") << 416 << 0 << 0;
        *row("empty suffix") << target.second << QByteArray("Range: bytes=-0\r\n") << 416 << 0 << 0;
        *row("two ranges") << target.second << QByteArray("Range: bytes=0-1,4-5\r\n") << 200 << 0 << -1;
        *row("reversed") << target.second << QByteArray("Range: bytes=5-2\r\n") << 200 << 0 << -1;
        *row("other unit") << target.second << QByteArray("Range: items=0-1\r\n") << 200 << 0 << -1;
        *row("under If-Range") << target.second << QByteArray("Range: bytes=2-5\r\nIf-Range: \"v1\"\r\n") << 200 << 0
                               << -1;
        *row("no range") << target.second << QByteArray() << 200 << 0 << -1;
    }
}

void UpdateServerTest::rangesAreAnsweredForArchivesAndObjects()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    QFETCH(int, first);
    QFETCH(int, last);
    // The whole content is fetched first to know its size; more than eight bytes are needed so
    // that ranges such as 2-5 and 5- lie inside it.
    const QByteArray whole = httpRequest(m_server.port(), "GET", target).body;
    QVERIFY(whole.size() > 8);
    const int size = whole.size();
    const HttpReply reply = requestWith(m_server.port(), "GET", target, headers);
    QCOMPARE(reply.status, status);
    if (status == 416) {
        QCOMPARE(reply.headers.value("content-range"), "bytes */" + QByteArray::number(size));
        return;
    }
    // Negative bounds count from the end: for a 30-byte content, first -4 and last -1 give bytes
    // 26 to 29, four bytes.
    const int from = first < 0 ? size + first : first;
    const int to = last < 0 ? size + last : last;
    QCOMPARE(reply.body, whole.mid(from, to - from + 1));
    QCOMPARE(reply.headers.value("content-length"), QByteArray::number(to - from + 1));
    // Only a partial answer names its range; a 200 answer must not carry Content-Range.
    if (status == 206)
        QCOMPARE(reply.headers.value("content-range"),
            QStringLiteral("bytes %1-%2/%3").arg(from).arg(to).arg(size).toLatin1());
    else
        QVERIFY(!reply.headers.contains("content-range"));
}

void UpdateServerTest::tricklingClientIsCutOffWhileOthersAreServed_data()
{
    // Each row opens a connection, sends the start of a request and then the trickle bytes one at
    // a time; tls makes the server speak TLS so the trickle falls in the handshake.
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QByteArray>("trickle");
    QTest::newRow("headers") << false << QByteArray("GET /version.quillmere HTTP/1.1\r\n") << QByteArray("X");
    // The body row announces 400 bytes of body but sends one byte per round, so the request is
    // never complete before the deadline.
    QTest::newRow("body") << false
                          << QByteArray("POST /report_error.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Content-Type: application/json\r\nContent-Length: 400\r\n\r\n{")
                          << QByteArray(" ");
    // A TLS record header announcing 512 bytes of handshake, which then come one at a time.
    QTest::newRow("TLS handshake") << true << QByteArray("\x16\x03\x01\x02\x00", 5) << QByteArray("\x01");
}

void UpdateServerTest::tricklingClientIsCutOffWhileOthersAreServed()
{
    QFETCH(bool, tls);
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, trickle);
    // A two-second deadline for the whole request and two worker threads.
    QStringList options { QStringLiteral("--request-timeout"), QStringLiteral("2"), QStringLiteral("--threads"),
        QStringLiteral("2") };
    QString caPath;
    if (tls) {
        const TestHttpServer::TlsFiles files
            = TestHttpServer::makeCertificates(m_dir.filePath(QStringLiteral("tls-trickle")), &caPath);
        options << QStringLiteral("--tls-cert") << files.certificatePath << QStringLiteral("--tls-key")
                << files.keyPath;
    }
    ServerProcess server;
    QVERIFY2(server.start(m_repo, options), server.log().constData());
    QTcpSocket trickler;
    trickler.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(trickler.waitForConnected(10000));
    QElapsedTimer clock;
    clock.start();
    trickler.write(start);
    // A byte every 300 ms: each read is quick, so only a deadline for the whole request ends it.
    bool othersServed = false;
    // The loop ends when the server drops the trickling connection or after 20 seconds.
    while (trickler.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 20000) {
        trickler.write(trickle);
        trickler.flush();
        // While the trickling client is still connected, a normal request on another connection
        // must be answered once.
        if (!othersServed) {
            QCOMPARE(
                httpRequest(server.port(), "GET", "/version.quillmere", QByteArray(), caPath).body, QByteArray("1.0"));
            othersServed = true;
        }
        trickler.waitForReadyRead(300);
    }
    const qint64 elapsed = clock.elapsed();
    QVERIFY(othersServed);
    QVERIFY2(trickler.state() != QAbstractSocket::ConnectedState, "the trickling client was never cut off");
    // The cut-off must come no sooner than close to the two-second deadline and well before the
    // 20-second loop limit.
    QVERIFY2(elapsed >= 1500 && elapsed < 8000, qPrintable(QStringLiteral("cut off after %1 ms").arg(elapsed)));
    // The trickling client must be dropped without an answer.
    QVERIFY2(!trickler.readAll().contains("200 OK"), "the trickling client was answered");
}

void UpdateServerTest::slowConnectionsHoldNoWorker()
{
    ServerProcess server;
    // Only two workers, to be outnumbered by the connections below.
    QVERIFY2(server.start(m_repo, { QStringLiteral("--threads"), QStringLiteral("2") }), server.log().constData());
    // Far more half-sent requests and silent connections than workers.
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    // Even-numbered connections send a request without the blank line that ends its headers;
    // odd-numbered ones send nothing.
    for (int i = 0; i < 24; ++i) {
        slow.push_back(std::make_unique<QTcpSocket>());
        slow.back()->connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(slow.back()->waitForConnected(10000));
        if (i % 2 == 0) {
            slow.back()->write("GET /version.quillmere HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            QVERIFY(slow.back()->waitForBytesWritten(10000));
        }
    }
    QElapsedTimer clock;
    clock.start();
    // A fresh request must still be answered quickly while all 24 connections stay open.
    const HttpReply fresh = httpRequest(server.port(), "GET", "/updater.php?from=1&schema=5");
    QCOMPARE(fresh.status, 200);
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QStringLiteral("answered after %1 ms").arg(clock.elapsed())));
    // Each of them is still answered once its request is whole.
    for (size_t i = 0; i < slow.size(); i += 2) {
        slow[i]->write("Connection: close\r\n\r\n");
        QByteArray raw;
        while (slow[i]->state() == QAbstractSocket::ConnectedState && slow[i]->waitForReadyRead(10000))
            raw += slow[i]->readAll();
        raw += slow[i]->readAll();
        // Each held request is answered with the shared repository's current full version.
        QCOMPARE(parseReply(raw).body, QByteArray("1.0"));
    }
}

// A launcher opens eight connections at once; the packaged library's backlog of 5 would drop some
// SYNs under a burst and cost those clients a second's retransmission each.
void UpdateServerTest::listeningQueueHoldsABurstOfConnections()
{
    QProcess ss;
    // -H drops the header line, -l lists listening sockets, -t limits to TCP and -n keeps numbers;
    // the filter keeps only the shared server's port.
    ss.start(QStringLiteral("ss"), { QStringLiteral("-Hltn"), QStringLiteral("sport = :%1").arg(m_server.port()) });
    // Without the ss tool the backlog cannot be read, so the test is skipped rather than failed.
    if (!ss.waitForStarted())
        QSKIP("ss (iproute2) is not installed: the listening queue cannot be read");
    QVERIFY(ss.waitForFinished());
    // LISTEN <queued> <backlog> <local address> <peer address>
    const QList<QByteArray> fields = ss.readAllStandardOutput().simplified().split(' ');
    QVERIFY2(fields.size() >= 4 && fields.at(0) == "LISTEN", fields.join(' ').constData());
    // For a listening socket the third field is the backlog the server asked for; at least 128 is
    // required.
    QVERIFY2(fields.at(2).toInt() >= 128, fields.join(' ').constData());
}

void UpdateServerTest::idleKeptAliveConnectionIsReleased()
{
    ServerProcess server;
    // A one-second limit for how long an idle kept-alive connection is held.
    QVERIFY2(server.start(m_repo, { QStringLiteral("--keep-alive-timeout"), QStringLiteral("1") }),
        server.log().constData());
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(client.waitForConnected(10000));
    // Two requests at once on one kept-alive connection are both answered.
    client.write("GET /version.quillmere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                 "GET /version.element HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray raw;
    // Both answers have the body "1.0", so reading continues until two header blocks followed by
    // that body have arrived.
    while (raw.count("\r\n\r\n1.0") < 2 && client.waitForReadyRead(10000))
        raw += client.readAll();
    QCOMPARE(raw.count("HTTP/1.1 200 OK"), 2);
    QElapsedTimer clock;
    clock.start();
    // After both answers nothing more is sent; the loop waits, for up to 15 seconds, for the
    // server to close the connection.
    while (client.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 15000)
        client.waitForReadyRead(200);
    QVERIFY2(client.state() != QAbstractSocket::ConnectedState, "the idle connection stayed open");
    // The release must come near the one-second limit: not within half a second, and before six
    // seconds.
    QVERIFY2(clock.elapsed() >= 500 && clock.elapsed() < 6000,
        qPrintable(QStringLiteral("released after %1 ms").arg(clock.elapsed())));
}

void UpdateServerTest::reportsAreCappedRateLimitedAndRetained()
{
    QTemporaryDir dir;
    const QString repo = dir.filePath(QStringLiteral("repo"));
    makeClient(dir.filePath(QStringLiteral("client")), revisionOne);
    QCOMPARE(runTool(publishArguments(repo, dir.filePath(QStringLiteral("client")))), 0);
    ServerProcess server;
    // A fresh repository, so that the counts and the stored stages start from nothing; at most
    // three reports accepted per client and only the newest two kept.
    QVERIFY2(server.start(repo,
                 { QStringLiteral("--report-rate"), QStringLiteral("3"), QStringLiteral("--report-keep"),
                     QStringLiteral("2") }),
        server.log().constData());

    // One byte over 16384 is refused with 413, while exactly 16384 bytes is accepted in the next
    // request.
    QCOMPARE(httpRequest(server.port(), "POST", "/report_error.php", reportOfSize(QStringLiteral("too large"), 16385))
                 .status,
        413);
    // With a rate of three, r1, r2 and r3 are all accepted, so the oversized report refused before
    // them did not take one of the three.
    QCOMPARE(
        httpRequest(server.port(), "POST", "/report_error.php", reportOfSize(QStringLiteral("r1"), 16384)).status, 200);
    QCOMPARE(
        httpRequest(server.port(), "POST", "/report_error.php", reportOfSize(QStringLiteral("r2"), 300)).status, 200);
    QCOMPARE(
        httpRequest(server.port(), "POST", "/report_error.php", reportOfSize(QStringLiteral("r3"), 300)).status, 200);
    const HttpReply refused
        = httpRequest(server.port(), "POST", "/report_error.php", reportOfSize(QStringLiteral("r4"), 300));
    // The fourth report from the same client is refused with 429.
    QCOMPARE(refused.status, 429);
    // The refusal tells the client how many seconds to wait, at least one, and says success false
    // in JSON.
    QVERIFY(refused.headers.value("retry-after").toInt() >= 1);
    QCOMPARE(jsonOf(refused.body).value(QStringLiteral("success")), QJsonValue(false));

    // The newest two of the three stored.
    QCOMPARE(storedStages(repo), QStringList({ QStringLiteral("r2"), QStringLiteral("r3") }));
}

void UpdateServerTest::reportsOlderThanTheRetentionAreDropped()
{
    QTemporaryDir dir;
    const QString repo = dir.filePath(QStringLiteral("repo"));
    makeClient(dir.filePath(QStringLiteral("client")), revisionOne);
    QCOMPARE(runTool(publishArguments(repo, dir.filePath(QStringLiteral("client")))), 0);
    ServerProcess server;
    // Reports older than two days are to be dropped.
    QVERIFY2(server.start(repo, { QStringLiteral("--report-days"), QStringLiteral("2") }), server.log().constData());
    // On this fresh database the two reports get ids 1 and 2, which the aging statements below
    // rely on.
    for (const char *stage : { "old", "recent" })
        QCOMPARE(
            httpRequest(server.port(), "POST", "/report_error.php", reportOfSize(QLatin1String(stage), 100)).status,
            200);

    // Age them as if received long ago and yesterday; the server keeps the database open meanwhile.
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(repo + QStringLiteral("/quillmere.db")).constData(), &db,
                 SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    // The server may be holding a lock on the database, so the update waits up to ten seconds for
    // it instead of failing at once.
    sqlite3_busy_timeout(db, 10000);
    // Report 1 becomes three days old, beyond the two-day retention; report 2 becomes one day old,
    // within it.
    const QByteArray aging = "UPDATE reports SET received_utc = '"
        + QDateTime::currentDateTimeUtc().addDays(-3).toString(Qt::ISODate).toLatin1() + "' WHERE id = 1;"
        + "UPDATE reports SET received_utc = '"
        + QDateTime::currentDateTimeUtc().addDays(-1).toString(Qt::ISODate).toLatin1() + "' WHERE id = 2;";
    const int aged = sqlite3_exec(db, aging.constData(), nullptr, nullptr, nullptr);
    // The handle is closed before the result is checked, so it is released even when the update
    // failed.
    sqlite3_close(db);
    QCOMPARE(aged, SQLITE_OK);

    // A new report makes the server apply the retention: "old" goes, "recent" stays, and "new" is
    // added after it.
    QCOMPARE(
        httpRequest(server.port(), "POST", "/report_error.php", reportOfSize(QStringLiteral("new"), 100)).status, 200);
    QCOMPARE(storedStages(repo), QStringList({ QStringLiteral("recent"), QStringLiteral("new") }));
}

void UpdateServerTest::reportsListingEscapesControlCharacters()
{
    // The message holds an escape sequence, a carriage return, a tab and the C1 control character
    // 0x9B, each of which could act on a terminal showing the listing.
    const QString message = QStringLiteral("\x1b[2Jlimpo\rfalso\tcol") + QChar(0x9B) + QStringLiteral("31m");
    const QJsonObject report { { QStringLiteral("stage"), QStringLiteral("escape") },
        { QStringLiteral("message"), message }, { QStringLiteral("file"), QStringLiteral("a\\b\nc") } };
    QCOMPARE(
        httpRequest(m_server.port(), "POST", "/report_error.php", QJsonDocument(report).toJson(QJsonDocument::Compact))
            .status,
        200);

    QByteArray output;
    QCOMPARE(runTool({ QStringLiteral("reports"), QStringLiteral("--repo"), m_repo }, &output), 0);
    QVERIFY2(output.contains("  message: \\u001b[2Jlimpo\\rfalso\\tcol\\u009b31m\n"), output.constData());
    // A backslash is doubled and a newline written as \n, so one field stays on one line.
    QVERIFY2(output.contains("  file: a\\\\b\\nc\n"), output.constData());
    // Apart from the newlines that end the listing's lines, no byte below 0x20 may appear.
    for (const char c : output)
        QVERIFY2(uchar(c) >= 0x20 || c == '\n', qPrintable(QStringLiteral("raw control byte %1").arg(int(c))));
    // Complements the loop, which only looks at bytes below 0x20.
    QVERIFY(!output.contains("\xC2\x9B"));

    // The JSON listing keeps the texts as they were posted.
    QCOMPARE(
        runTool({ QStringLiteral("reports"), QStringLiteral("--repo"), m_repo, QStringLiteral("--json") }, &output), 0);
    // The newest report is the last line, and its text must equal what was posted.
    const QJsonObject stored = jsonOf(output.trimmed().split('\n').last()).value(QStringLiteral("report")).toObject();
    QCOMPARE(stored, report);
}

void UpdateServerTest::reportsThroughATrustedProxyCountForTheForwardedClient()
{
    QTemporaryDir dir;
    const QString repo = dir.filePath(QStringLiteral("repo"));
    makeClient(dir.filePath(QStringLiteral("client")), revisionOne);
    QCOMPARE(runTool(publishArguments(repo, dir.filePath(QStringLiteral("client")))), 0);
    // Posts a 200-byte report with the given X-Forwarded-For header and returns only the status.
    auto post = [](quint16 port, const QString &stage, const QByteArray &forwarded) {
        return requestWith(
            port, "POST", "/report_error.php", "X-Forwarded-For: " + forwarded + "\r\n", reportOfSize(stage, 200))
            .status;
    };
    // Collects the peer recorded for each stored report, in listing order.
    auto peers = [&repo]() {
        QByteArray output;
        runTool({ QStringLiteral("reports"), QStringLiteral("--repo"), repo, QStringLiteral("--json") }, &output);
        QStringList result;
        for (const QByteArray &line : output.trimmed().split('\n'))
            result << jsonOf(line).value(QStringLiteral("peer")).toString();
        return result;
    };

    ServerProcess proxied;
    // One report per client, and the loopback address the test connects from is listed as a
    // trusted proxy, so its forwarded header is used.
    QVERIFY2(proxied.start(repo,
                 { QStringLiteral("--report-rate"), QStringLiteral("1"), QStringLiteral("--trusted-proxy"),
                     QStringLiteral("192.0.2.9,127.0.0.1") }),
        proxied.log().constData());
    // Only the entry the proxy appended counts; what the client wrote before it does not.
    QCOMPARE(post(proxied.port(), QStringLiteral("a"), "203.0.113.7, 10.0.0.1"), 200);
    QCOMPARE(post(proxied.port(), QStringLiteral("b"), "10.0.0.1, 10.0.0.2"), 200);
    QCOMPARE(post(proxied.port(), QStringLiteral("c"), "10.0.0.9, 10.0.0.1"), 429);
    // Two reports are stored, with the last forwarded entries as peers; "c" was refused.
    QCOMPARE(peers(), QStringList({ QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2") }));
    proxied.stop();

    // Without a trusted proxy the header is the client's own word and changes nothing.
    ServerProcess direct;
    // The same repository, now without a trusted proxy and again with one report per client.
    QVERIFY2(direct.start(repo, { QStringLiteral("--report-rate"), QStringLiteral("1") }), direct.log().constData());
    QCOMPARE(post(direct.port(), QStringLiteral("d"), "10.0.0.3"), 200);
    // Both posts come from loopback whatever the header says, so the second is that client's
    // second report and gets 429.
    QCOMPARE(post(direct.port(), QStringLiteral("e"), "10.0.0.4"), 429);
    // The stored peer is the connection's own address, not the forwarded one.
    QCOMPARE(peers().last(), QStringLiteral("127.0.0.1"));
}

void UpdateServerTest::concurrentPublishesRunOneAfterTheOther()
{
    QTemporaryDir dir;
    const QString repo = dir.filePath(QStringLiteral("repo"));
    // Large enough that building the archive takes a while, so the two overlap.
    QByteArray bulk(8 << 20, Qt::Uninitialized);
    for (int i = 0; i < bulk.size(); ++i)
        bulk[i] = char((quint32(i) * 7919u) >> 5);
    QMap<QString, QByteArray> first = revisionOne;
    first.insert(QStringLiteral("bulk.bin"), bulk);
    QMap<QString, QByteArray> second = revisionTwo;
    second.insert(QStringLiteral("bulk.bin"), bulk + "2");
    makeClient(dir.filePath(QStringLiteral("one")), first);
    makeClient(dir.filePath(QStringLiteral("two")), second);

    // Starts two publish processes on the same repository at once, one for each tree, with stdout
    // and stderr merged; waits up to two minutes for each, and counts those that exited normally
    // with code 0.
    auto publishBoth = [&](const QString &fullVersion, int *succeeded, QByteArray *outputs) {
        ChildProcess a;
        ChildProcess b;
        for (ChildProcess *tool : { &a, &b })
            tool->setProcessChannelMode(QProcess::MergedChannels);
        a.start(serverBinary(), publishArguments(repo, dir.filePath(QStringLiteral("one")), fullVersion));
        b.start(serverBinary(), publishArguments(repo, dir.filePath(QStringLiteral("two")), fullVersion));
        *succeeded = 0;
        for (ChildProcess *tool : { &a, &b }) {
            QVERIFY(tool->waitForFinished(120000));
            *outputs += tool->readAll();
            if (tool->exitStatus() == QProcess::NormalExit && tool->exitCode() == 0)
                ++*succeeded;
        }
    };

    // The same full version twice at once: one publishes it, the other is refused, and the archive
    // left is the one the revision records.
    int succeeded = 0;
    QByteArray outputs;
    publishBoth(QStringLiteral("3.0"), &succeeded, &outputs);
    // With the same full version, exactly one may succeed; the other must report the version as
    // already published.
    QCOMPARE(succeeded, 1);
    QVERIFY2(outputs.contains("full version 3.0 is already published"), outputs.constData());
    QByteArray history;
    QCOMPARE(runTool({ QStringLiteral("history"), QStringLiteral("--repo"), repo }, &history), 0);
    QCOMPARE(history.count("revision "), 1);
    // Only one revision and only the 3.0 archive in fullclient, with no other file left behind by
    // the refused publish.
    QCOMPARE(QDir(repo + QStringLiteral("/fullclient")).entryList(QDir::Files), QStringList(QStringLiteral("3.0.zip")));
    ServerProcess server;
    QVERIFY2(server.start(repo), server.log().constData());
    // The served archive must be the one on disk, which is the one the recorded revision belongs
    // to.
    const QByteArray archive = httpRequest(server.port(), "GET", "/fullclient/3.0.zip").body;
    QCOMPARE(archive, readFile(repo + QStringLiteral("/fullclient/3.0.zip")));
    const QByteArray baseline = httpRequest(server.port(), "GET", "/files/client/bulk.bin").body;
    // Either tree may have won, so the newest bulk.bin is one of the two contents.
    QVERIFY(baseline == bulk || baseline == bulk + "2");

    // Two different trees at once: both become revisions, one after the other.
    outputs.clear();
    // The first tree becomes revisionOne without bulk.bin, while the second tree keeps its
    // content, so both differ from each other.
    makeClient(dir.filePath(QStringLiteral("one")), revisionOne);
    publishBoth(QString(), &succeeded, &outputs);
    // Without a full version neither publish is refused, so both must succeed.
    QCOMPARE(succeeded, 2);
    QCOMPARE(runTool({ QStringLiteral("history"), QStringLiteral("--repo"), repo }, &history), 0);
    // Both should add a revision, making three; but if the second tree won the first round and
    // runs first, it finds nothing changed and adds none, which the output shows.
    QVERIFY2(history.count("revision ") == 3 || outputs.contains("nothing changed"), history.constData());
}

void UpdateServerTest::publishHoldsToWindowsNames_data()
{
    // Each row lists files to publish next to dx.exe and the text the refusal must contain.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QByteArray>("complaint"); // empty: publishable
    const QByteArray forbidden("< > \" | ? *");
    QTest::newRow("less than") << QStringList { QStringLiteral("a<b.txt") } << forbidden;
    QTest::newRow("greater than") << QStringList { QStringLiteral("a>b.txt") } << forbidden;
    QTest::newRow("double quote") << QStringList { QStringLiteral("a\"b.txt") } << forbidden;
    QTest::newRow("pipe") << QStringList { QStringLiteral("a|b.txt") } << forbidden;
    QTest::newRow("question mark") << QStringList { QStringLiteral("what?.txt") } << forbidden;
    QTest::newRow("asterisk") << QStringList { QStringLiteral("data/*.txt") } << forbidden;
    QTest::newRow("control character") << QStringList { QStringLiteral("a\x01z.txt") }
                                       << QByteArray("control character");
    QTest::newRow("delete character") << QStringList { QStringLiteral("a\x7Fz.txt") }
                                      << QByteArray("control character");
    const QByteArray device("Windows device name");
    // Device names are matched without regard to case and even with an extension after them.
    QTest::newRow("CON") << QStringList { QStringLiteral("CON") } << device;
    QTest::newRow("con with an extension") << QStringList { QStringLiteral("con.txt") } << device;
    QTest::newRow("Nul with two extensions") << QStringList { QStringLiteral("Nul.tar.gz") } << device;
    QTest::newRow("aux before a space") << QStringList { QStringLiteral("AUX .txt") } << device;
    QTest::newRow("prn as a folder") << QStringList { QStringLiteral("prn/readme.txt") } << device;
    QTest::newRow("COM0") << QStringList { QStringLiteral("com0.log") } << device;
    QTest::newRow("COM9") << QStringList { QStringLiteral("COM9") } << device;
    QTest::newRow("LPT5") << QStringList { QStringLiteral("data/Lpt5.dat") } << device;
    // COM and LPT followed by a superscript digit count as device names as well.
    QTest::newRow("COM superscript one") << QStringList { QString::fromUtf8("COM\xC2\xB9") } << device;
    QTest::newRow("LPT superscript three") << QStringList { QString::fromUtf8("lpt\xC2\xB3.txt") } << device;
    const QByteArray trailing("ends in a dot or a space");
    QTest::newRow("trailing dot") << QStringList { QStringLiteral("name.") } << trailing;
    QTest::newRow("trailing space") << QStringList { QStringLiteral("name ") } << trailing;
    // The trailing dot or space rule applies to folder names too.
    QTest::newRow("folder ending in a dot") << QStringList { QStringLiteral("dir./x.txt") } << trailing;
    const QByteArray twins("differ only in case");
    // Two paths that differ only in the case of a letter, in a folder or a file name, are refused,
    // non-ASCII letters included.
    QTest::newRow("folders differing in case")
        << QStringList { QStringLiteral("Data/a.txt"), QStringLiteral("data/b.txt") } << twins;
    QTest::newRow("files differing in case")
        << QStringList { QStringLiteral("Readme.txt"), QStringLiteral("README.TXT") } << twins;
    QTest::newRow("non-ASCII letters differing in case") << QStringList { QString::fromUtf8("\xC3\x87\xC3\xA3o.txt"),
        QString::fromUtf8("\xC3\xA7\xC3\xA3o.txt") } << twins;

    // Names that only resemble the refused ones must still publish.
    QTest::newRow("dots inside") << QStringList { QStringLiteral("a.b.c") } << QByteArray();
    QTest::newRow("device name as a prefix") << QStringList { QStringLiteral("con-fig.txt") } << QByteArray();
    // COM10 has two digits and LPT none, so neither is a device name.
    QTest::newRow("longer than a device name") << QStringList { QStringLiteral("CONSOLE"), QStringLiteral("COM10.txt"),
        QStringLiteral("LPT.txt") } << QByteArray();
    QTest::newRow("spaces inside") << QStringList { QStringLiteral("with space inside.txt") } << QByteArray();
    QTest::newRow("non-ASCII letters") << QStringList { QString::fromUtf8("\xC3\xA7\xC3\xA3o/\xC3\xBF.txt") }
                                       << QByteArray();
    QTest::newRow("leading dot") << QStringList { QStringLiteral(".hidden") } << QByteArray();
}

void UpdateServerTest::publishHoldsToWindowsNames()
{
    QFETCH(QStringList, files);
    QFETCH(QByteArray, complaint);
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("client"));
    // dx.exe is always added, so the client is never empty and a publish can succeed.
    writeFile(client + QStringLiteral("/dx.exe"), "dx");
    for (const QString &file : files)
        writeFile(client + QLatin1Char('/') + file, file.toUtf8());
    QByteArray output;
    const int code = runTool(publishArguments(dir.filePath(QStringLiteral("repo")), client), &output);
    // Publishable rows go to a fresh repository, so the first revision recorded is 1.
    if (complaint.isEmpty()) {
        QCOMPARE(code, 0);
        QVERIFY2(output.contains("published revision 1"), output.constData());
        return;
    }
    QVERIFY(code != 0);
    QVERIFY2(output.contains(complaint), output.constData());
    // A refused tree records no revision at all.
    QVERIFY2(!output.contains("published revision"), output.constData());
}

// Runs the test with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(UpdateServerTest)
#include "tst_updateServer.moc"
