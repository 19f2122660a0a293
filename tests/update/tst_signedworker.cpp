// A whole update run of a launcher with a pinned key: the signed version manifest in place of the
// version texts, the full archive held to its signed size and SHA-256, and key rotation.

#include "EventRecorder.h"
#include "ReceivedReports.h"
#include "TestHttpServer.h"
#include "TestSigningKey.h"
#include "TestTree.h"
#include "ZipBuilder.h"
#include "service/DataFolder.h"
#include "update/Sha256.h"
#include "update/UpdateState.h"
#include "update/UpdateTrust.h"
#include "update/UpdaterWorker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using testsupport::TestSigningKey;

namespace {

// Each of the three key functions keeps its own function-local static, so each returns one fixed
// key for the whole test run. The keys differ only by which function is called. publisherKey is
// the one init pins as this build's key.
const TestSigningKey &publisherKey()
{
    static const TestSigningKey key;
    return key;
}

// The key that a publisher-signed manifest announces as next in rotatesToTheAnnouncedKey. That key
// then signs the queue, and later the manifest itself.
const TestSigningKey &nextKey()
{
    static const TestSigningKey key;
    return key;
}

// Neither pinned nor announced by the publisher key. Manifests it signs must be refused, with or
// without a nextKey of its own, and a keys file that starts with it is ignored.
const TestSigningKey &strangerKey()
{
    static const TestSigningKey key;
    return key;
}

// Builds a small full-client zip: a Client/ folder holding dx.exe and gl.exe. Only dx.exe's
// content varies, so contents of equal length give archives of equal size, which
// refusesSwappedArchive_data relies on.
QByteArray archiveBytes(const QByteArray &dx)
{
    return ZipBuilder()
        .addFolder(QStringLiteral("Client/"))
        .addFile(QStringLiteral("Client/dx.exe"), dx)
        .addFile(QStringLiteral("Client/gl.exe"), "gl")
        .toBytes();
}

// Names the version and binds the archive by its byte count and its SHA-256 text.
// refusesVersionManifest_data removes archiveSha256 from this object to show that a manifest
// without a digest is refused.
QJsonObject manifestFor(const QString &version, const QByteArray &archive)
{
    return QJsonObject { { QStringLiteral("version"), version }, { QStringLiteral("archiveSize"), archive.size() },
        { QStringLiteral("archiveSha256"), sha256Text(sha256Of(archive)) } };
}

// A signed queue answer with nothing to fetch or delete. revision is the value to save,
// baselineVersion is the client version it applies to, and from echoes the revision asked from. A
// from of -1 matches a run that has just installed the full client, which asks from=-1.
QByteArray emptyQueue(const TestSigningKey &key, const QJsonValue &from, qint64 revision, const QString &baseline)
{
    return key.signedBody(QJsonObject { { QStringLiteral("success"), true }, { QStringLiteral("revision"), revision },
        { QStringLiteral("baselineVersion"), baseline }, { QStringLiteral("atualizar"), QJsonArray() },
        { QStringLiteral("apagar"), QJsonArray() }, { QStringLiteral("requiresRepair"), false },
        { QStringLiteral("from"), from } });
}

} // namespace

// Each test runs a real UpdaterWorker against a local HTTP server with the publisher key pinned.
// It then checks the events, the files under the data folder and the error reports the server
// received.
class SignedWorkerTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void installsSignedFullClient();
    void continuedArchiveIsHashedWhole();
    void refusesSwappedArchive_data();
    void refusesSwappedArchive();
    void refusesVersionManifest_data();
    void refusesVersionManifest();
    void rotatesToTheAnnouncedKey();
    void keysOfAnotherBuildCountForNothing();

private:
    // Runs one update on this thread with a fresh worker and recorder. Consecutive calls in one
    // test therefore behave like separate launcher starts that share the same data folder and keys
    // file.
    QStringList runWorker();
    // Paths of the requests that began with /version, in request order. Shows which version
    // sources a run asked for, signed or plain.
    QStringList versionRequests() const;
    // Text of the file that holds the trusted keys, one per line. rotatesToTheAnnouncedKey
    // compares it against publicText lines joined by newlines.
    QString keysFileText() const { return QString::fromLatin1(readFile(updateKeysFilePath())); }

    // Owns the whole tree of one test. Resetting it in cleanup deletes the data folder and the
    // working directory together.
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<TestHttpServer> m_server;
    // Data folder handed to setDataFolderPathForTesting. The installed client lives in its client/
    // subfolder, next to the revision file.
    QString m_data;
    // Working directory of the run. clientArchiveName() is resolved against it, so the downloaded
    // archive lands here.
    QString m_cwd;
};

void SignedWorkerTest::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_data = m_root->filePath(QStringLiteral("launcher/data"));
    m_cwd = m_root->filePath(QStringLiteral("cwd"));
    QVERIFY(QDir().mkpath(m_data));
    QVERIFY(QDir().mkpath(m_cwd));
    // The archive name is relative, so each test needs its own current directory to keep archives
    // from different tests apart.
    QVERIFY(QDir::setCurrent(m_cwd));
    setDataFolderPathForTesting(m_data);
    // Clears the incomplete-update flag so that state from an earlier test cannot change this
    // one's branch.
    setUpdateIncomplete(false);
    setPinnedUpdatePublicKeyForTesting(publisherKey().publicKey());
    m_server = std::make_unique<TestHttpServer>();
    // Routes the report endpoint so a refused run can post its report, and the test can read it
    // back with receivedReports.
    m_server->route(QStringLiteral("/report_error.php"), answer(200, "{\"ok\":true}"));
}

void SignedWorkerTest::cleanup()
{
    // Unpins the key so the pin does not outlive this test.
    setPinnedUpdatePublicKeyForTesting(QByteArray());
    m_server.reset();
    setDataFolderPathForTesting(QString());
    // Moves out of the temporary tree before deleting it, so the process is not left in a removed
    // folder.
    QDir::setCurrent(QDir::tempPath());
    m_root.reset();
}

QStringList SignedWorkerTest::runWorker()
{
    UpdaterWorker worker(m_server->baseUrl());
    EventRecorder recorder;
    recorder.record(&worker);
    worker.process();
    return recorder.events();
}

QStringList SignedWorkerTest::versionRequests() const
{
    QStringList paths;
    for (const RecordedRequest &request : m_server->requests()) {
        if (request.path.startsWith("/version"))
            paths.append(QString::fromUtf8(request.path));
    }
    return paths;
}

void SignedWorkerTest::installsSignedFullClient()
{
    const QByteArray archive = archiveBytes("new dx");
    m_server->route(
        QStringLiteral("/version.json"), answer(200, publisherKey().signedBody(manifestFor("2.1", archive))));
    m_server->route(QStringLiteral("/fullclient/2.1.zip"), answer(200, archive));
    // The queue is signed by the same key and echoes from -1, the revision a run asks from right
    // after a full install.
    m_server->route(QStringLiteral("/updater.php"), answer(200, emptyQueue(publisherKey(), -1, 7, "2.1")));

    const QStringList events = runWorker();
    QCOMPARE(events.last(), EventRecorder::finishedEvent(true, QString()));
    QCOMPARE(readFile(m_data + QStringLiteral("/client/dx.exe")), QByteArray("new dx"));
    QCOMPARE(readFile(m_data + QStringLiteral("/client/version")), QByteArray("2.1"));
    // Revision 7 comes from the signed queue, which proves the queue was fetched and accepted
    // after the install.
    QCOMPARE(readFile(m_data + QStringLiteral("/.quillmere_revision")), QByteArray("7"));
    // The signed manifest alone names the version: the unsigned texts are never asked for.
    QCOMPARE(versionRequests(), QStringList { QStringLiteral("/version.json") });
    QVERIFY(receivedReports(*m_server).isEmpty());
    // No nextKey was announced, so the run writes no keys file.
    QVERIFY(!QFileInfo::exists(updateKeysFilePath()));
}

// A partial archive a stopped run left is continued, and its SHA-256 covers the kept bytes too.
void SignedWorkerTest::continuedArchiveIsHashedWhole()
{
    // 3 MiB of bytes computed from their index, so the data is not uniform. This pushes the
    // archive past 2 MiB, which leaves room for a resume point past the first MiB.
    QByteArray big(3 * 1048576, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char((quint32(i) * 7919u) >> 5);
    const QByteArray archive = ZipBuilder()
                                   .addFolder(QStringLiteral("Client/"))
                                   .addFile(QStringLiteral("Client/dx.exe"), "new dx")
                                   .addFile(QStringLiteral("Client/big.pak"), big, true)
                                   .toBytes();
    QVERIFY(archive.size() > 2 * 1048576);
    // 1048576 + 33 = 1048609 bytes are kept, an offset off any MiB boundary, so the Range header
    // must carry exactly this number.
    const int kept = 1048576 + 33;
    QVERIFY(tryWriteFile(m_cwd + QStringLiteral("/") + clientArchiveName(), archive.left(kept)));
    // The resume record names the partial file, the address it came from and the full size. Its
    // crc32 is left empty.
    const QJsonObject record { { QStringLiteral("file"), QFileInfo(clientArchiveName()).absoluteFilePath() },
        { QStringLiteral("address"), m_server->baseUrl() + QStringLiteral("/fullclient/2.1.zip") },
        { QStringLiteral("size"), archive.size() }, { QStringLiteral("crc32"), QString() } };
    QVERIFY(tryWriteFile(resumeRecordPath(), QJsonDocument(record).toJson(QJsonDocument::Compact)));
    m_server->route(
        QStringLiteral("/version.json"), answer(200, publisherKey().signedBody(manifestFor("2.1", archive))));
    // Answers a Range request with 206 and the tail from the requested offset. For bytes=1048609-
    // the offset text runs from index 6 up to the '-' at index 13, giving 1048609, and
    // Content-Range reads bytes 1048609-(size-1)/size. A request without Range gets the whole
    // archive with the default status.
    m_server->route(QStringLiteral("/fullclient/2.1.zip"), [archive](const RecordedRequest &request) {
        ScriptedResponse response;
        const QByteArray range = request.headers.value("range");
        if (!range.startsWith("bytes=")) {
            response.body = archive;
            return response;
        }
        const qint64 from = range.mid(6, range.indexOf('-') - 6).toLongLong();
        response.status = 206;
        response.body = archive.mid(int(from));
        response.headers.append({ QByteArray("Content-Range"),
            QByteArray("bytes ") + QByteArray::number(from) + '-' + QByteArray::number(archive.size() - 1) + '/'
                + QByteArray::number(archive.size()) });
        return response;
    });
    m_server->route(QStringLiteral("/updater.php"), answer(200, emptyQueue(publisherKey(), -1, 7, "2.1")));

    QCOMPARE(runWorker().last(), EventRecorder::finishedEvent(true, QString()));
    // big.pak comes out whole only if the kept first MiB and the fetched tail were joined in
    // order.
    QCOMPARE(readFile(m_data + QStringLiteral("/client/big.pak")), big);
    // There is one archive request in all, and its Range starts at the kept length, so no kept
    // byte was fetched again. The success above means the SHA-256 over kept and fetched bytes
    // together matched the manifest.
    QCOMPARE(m_server->requestCount(QStringLiteral("/fullclient/2.1.zip")), 1);
    for (const RecordedRequest &request : m_server->requests()) {
        if (request.path == "/fullclient/2.1.zip")
            QCOMPARE(request.headers.value("range"), QByteArray("bytes=") + QByteArray::number(kept) + '-');
    }
}

// Two archives the manifest did not sign. One has the signed size but other bytes, so only the
// digest can catch it; the other has another size. The start of the report detail shows which
// check refused each.
void SignedWorkerTest::refusesSwappedArchive_data()
{
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<QString>("detailStart");
    const QByteArray signedArchive = archiveBytes("new dx");
    QByteArray sameSize = archiveBytes("bad dx");
    // "bad dx" and "new dx" are both six bytes. This comparison confirms the sizes match before
    // the row relies on it.
    QCOMPARE(sameSize.size(), signedArchive.size());
    QTest::newRow("other bytes, same size") << sameSize << QStringLiteral("esperado=");
    QTest::newRow("another size") << archiveBytes("a much longer dx") << QStringLiteral("tamanho esperado=");
}

void SignedWorkerTest::refusesSwappedArchive()
{
    QFETCH(QByteArray, served);
    QFETCH(QString, detailStart);
    // An installed 2.0 client that must survive the refused download untouched.
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/client/dx.exe"), "old dx"));
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/client/version"), "2.0"));
    const QByteArray archive = archiveBytes("new dx");
    m_server->route(
        QStringLiteral("/version.json"), answer(200, publisherKey().signedBody(manifestFor("2.1", archive))));
    m_server->route(QStringLiteral("/fullclient/2.1.zip"), answer(200, served));

    const QStringList events = runWorker();
    QCOMPARE(events.last(),
        EventRecorder::finishedEvent(
            false, QStringLiteral("Não foi possível baixar o cliente completo. Tente novamente.")));
    QCOMPARE(readFile(m_data + QStringLiteral("/client/dx.exe")), QByteArray("old dx"));
    QCOMPARE(readFile(m_data + QStringLiteral("/client/version")), QByteArray("2.0"));
    // The refused archive is deleted rather than kept for a later resume.
    QVERIFY(!QFileInfo::exists(m_cwd + QStringLiteral("/client.zip")));
    const QList<QJsonObject> sent = receivedReports(*m_server);
    QCOMPARE(sent.size(), 1);
    // Both rows report the validacao_hash stage; only the start of the detail differs.
    QCOMPARE(sent[0].value("stage").toString(), QStringLiteral("validacao_hash"));
    QVERIFY2(
        sent[0].value("detail").toString().startsWith(detailStart), qPrintable(sent[0].value("detail").toString()));
    // A refused archive ends the run before any queue request.
    QCOMPARE(m_server->requestCount(QStringLiteral("/updater.php")), 0);
}

// Each row is a version manifest that must stop the run before any download: unsigned, signed by a
// stranger, a stranger announcing itself as next, expired, https base over an http server, and no
// digest. Each row gives the exact stage and detail expected in the one report.
void SignedWorkerTest::refusesVersionManifest_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QString>("stage");
    QTest::addColumn<QString>("detail");
    const QJsonObject document = manifestFor("2.1", archiveBytes("new dx"));
    QTest::newRow("unsigned") << QJsonDocument(document).toJson(QJsonDocument::Compact) << QStringLiteral("assinatura")
                              << QStringLiteral("sem assinatura");
    QTest::newRow("signed by another key") << strangerKey().signedBody(document) << QStringLiteral("assinatura")
                                           << QStringLiteral("assinada por outra chave");
    QJsonObject announcing = document;
    announcing.insert(QStringLiteral("nextKey"), strangerKey().publicText());
    // Announcing a next key does not rescue a body the pinned key did not sign; the detail is the
    // same as a plain stranger signature.
    QTest::newRow("rotation announced by another key") << strangerKey().signedBody(
        announcing) << QStringLiteral("assinatura") << QStringLiteral("assinada por outra chave");
    QJsonObject expired = document;
    // Three days in the past, as an ISO date, so the signature has expired by any clock during the
    // run.
    expired.insert(QStringLiteral("expires"), QDateTime::currentDateTimeUtc().addDays(-3).toString(Qt::ISODate));
    QTest::newRow("expired") << publisherKey().signedBody(expired) << QStringLiteral("assinatura")
                             << QStringLiteral("assinatura expirada");
    QJsonObject httpsBase = document;
    // The signed base is https while the test server is plain http. The worker reports this under
    // endereco_inseguro rather than assinatura.
    httpsBase.insert(QStringLiteral("baseUrl"), QStringLiteral("https://updates.example.com"));
    QTest::newRow("http server under an https base")
        << publisherKey().signedBody(httpsBase) << QStringLiteral("endereco_inseguro")
        << QStringLiteral("endereço http sob base https");
    QJsonObject noDigest = document;
    noDigest.remove(QStringLiteral("archiveSha256"));
    QTest::newRow("no archive digest") << publisherKey().signedBody(noDigest) << QStringLiteral("assinatura")
                                       << QStringLiteral("assinatura inválida: SHA-256 inválido para o pacote 2.1");
}

void SignedWorkerTest::refusesVersionManifest()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QString, stage);
    QFETCH(QString, detail);
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/client/dx.exe"), "old dx"));
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/client/version"), "2.0"));
    m_server->route(QStringLiteral("/version.json"), answer(200, manifest));
    // An unsigned version text is offered as well. The test shows it is never asked for once the
    // signed manifest is refused.
    m_server->route(QStringLiteral("/version.quillmere"), answer(200, "2.1"));
    m_server->route(QStringLiteral("/fullclient/2.1.zip"), answer(200, archiveBytes("new dx")));

    const QStringList events = runWorker();
    // The whole run is three events: no download status, no progress and no mb event.
    QCOMPARE(events,
        (QStringList { QStringLiteral("status Verificando Versão..."),
            QStringLiteral("image :/Animated/Assets_FLINTOR_SAD.gif"),
            EventRecorder::finishedEvent(false, QStringLiteral("Não foi possível consultar a versão do cliente.")) }));
    QCOMPARE(readFile(m_data + QStringLiteral("/client/dx.exe")), QByteArray("old dx"));
    QCOMPARE(versionRequests(), QStringList { QStringLiteral("/version.json") });
    QCOMPARE(m_server->requestCount(QStringLiteral("/fullclient/2.1.zip")), 0);
    // A refused manifest writes no keys file, even one that carries a nextKey.
    QVERIFY(!QFileInfo::exists(updateKeysFilePath()));
    const QList<QJsonObject> sent = receivedReports(*m_server);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("stage").toString(), stage);
    QCOMPARE(sent[0].value("detail").toString(), detail);
    // The report names version.json as the file at fault.
    QCOMPARE(sent[0].value("file").toString(), QStringLiteral("version.json"));
}

// The manifest signed by the current key announces the next one; the first one signed by the next
// key makes it the only key trusted, and answers of the old one are refused from then on.
void SignedWorkerTest::rotatesToTheAnnouncedKey()
{
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/client/dx.exe"), "dx"));
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/client/version"), "2.0"));
    // Revision 5 is the local state, and the queue answers from 5 with revision 5, so the runs
    // change no revision.
    QVERIFY(tryWriteFile(m_data + QStringLiteral("/.quillmere_revision"), "5"));
    // The manifest names 2.0, the installed version, so no run in this test downloads the archive.
    const QJsonObject document = manifestFor("2.0", archiveBytes("dx"));
    QJsonObject announcing = document;
    announcing.insert(QStringLiteral("nextKey"), nextKey().publicText());
    m_server->route(QStringLiteral("/version.json"), answer(200, publisherKey().signedBody(announcing)));
    // Once announced, the next key is trusted beside the current one.
    m_server->route(QStringLiteral("/updater.php"), answer(200, emptyQueue(nextKey(), 5, 5, "2.0")));

    QCOMPARE(runWorker().last(), EventRecorder::finishedEvent(true, QString()));
    // Three lines after the announcement: the build's pinned key, the current key (still the
    // publisher's), and the announced next key.
    QCOMPARE(keysFileText(),
        publisherKey().publicText() + '\n' + publisherKey().publicText() + '\n' + nextKey().publicText() + '\n');

    // The second run sees a manifest signed by the next key alone.
    m_server->route(QStringLiteral("/version.json"), answer(200, nextKey().signedBody(document)));
    QCOMPARE(runWorker().last(), EventRecorder::finishedEvent(true, QString()));
    // Now the current line holds the next key and the third line is empty. The publisher key stays
    // only on the build's line.
    QCOMPARE(keysFileText(), publisherKey().publicText() + '\n' + nextKey().publicText() + "\n\n");

    // The third run gets a queue signed by the old publisher key, which is refused. The single
    // report comes from this run, and the saved revision stays 5 instead of 6.
    m_server->route(QStringLiteral("/updater.php"), answer(200, emptyQueue(publisherKey(), 5, 6, "2.0")));
    QVERIFY(runWorker().last().startsWith(EventRecorder::finishedEvent(false, QString())));
    const QList<QJsonObject> sent = receivedReports(*m_server);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("detail").toString(), QStringLiteral("assinada por outra chave"));
    QCOMPARE(readFile(m_data + QStringLiteral("/.quillmere_revision")), QByteArray("5"));
}

// A keys file whose first line is not this build's key was left by another build: ignored.
void SignedWorkerTest::keysOfAnotherBuildCountForNothing()
{
    // The first line is the stranger's key, not this build's pinned key. The whole file is
    // ignored: current falls back to the pinned publisher key and no next key is loaded.
    QVERIFY(tryWriteFile(
        updateKeysFilePath(), (strangerKey().publicText() + '\n' + strangerKey().publicText() + "\n\n").toLatin1()));
    QCOMPARE(loadUpdateKeys().current, publisherKey().publicKey());
    QVERIFY(loadUpdateKeys().next.isEmpty());
    // With this build's key on the first line, the second line is read as the current key.
    QVERIFY(tryWriteFile(
        updateKeysFilePath(), (publisherKey().publicText() + '\n' + nextKey().publicText() + '\n').toLatin1()));
    QCOMPARE(loadUpdateKeys().current, nextKey().publicKey());
}

QTEST_GUILESS_MAIN(SignedWorkerTest)

#include "tst_signedworker.moc"
