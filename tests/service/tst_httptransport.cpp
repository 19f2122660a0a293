/*
 * Exercises the transport's three calls, fetchBytes, downloadToFile and postJson, against a
 * scripted local TestHttpServer that runs plain or with TLS. The fields of ScriptedResponse set
 * each route's behaviour: status, headers, announced length, chunk size, delays, closing early and
 * generated bodies. Each test then compares what the call returned or wrote with what the server
 * recorded. initTestCase calls initializeHttp once and creates certificates whose CA is trusted
 * only when a test passes it through setTransportCaFileForTesting. cleanup resets that seam and
 * the timeout scale after every test, and worker threads are used to test interruption and
 * concurrent use.
 */
#include "TestHttpServer.h"
#include "TestTree.h"
#include "service/HttpTransport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {

// Builds a redirect answer whose Location header holds the target as UTF-8. The status defaults to
// 302 and can be set to 301, 307 or 308.
ScriptedResponse redirectTo(const QString &location, int status = 302)
{
    ScriptedResponse response;
    response.status = status;
    response.headers.append({ QByteArray("Location"), location.toUtf8() });
    return response;
}

// Repeatable filler that steps through the lower-case letters by 7, so a dropped, repeated or
// reordered chunk changes the bytes. Index 0 gives 'a', 1 gives 'h', and 4 gives 'c' because 28 %
// 26 is 2.
QByteArray patternBody(int size)
{
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = char('a' + (i * 7) % 26);
    return body;
}

} // namespace

class HttpTransportTest : public QObject
{
    Q_OBJECT

private:
    // Holds the generated certificate files for the whole run; m_tls and m_caPath refer to files
    // inside it.
    QTemporaryDir m_certificates;
    // The certificate and key files that TestHttpServer needs to serve over TLS.
    TestHttpServer::TlsFiles m_tls;
    // Filled in by makeCertificates with the CA file; it is trusted only after a test passes it to
    // the CA seam.
    QString m_caPath;

private slots:
    void initTestCase()
    {
        // Runs once before any request is made.
        initializeHttp();
        QVERIFY(m_certificates.isValid());
        m_tls = TestHttpServer::makeCertificates(m_certificates.path(), &m_caPath);
    }

    void cleanup()
    {
        // cleanup runs after every test, including failed ones, so a scale of 0.01 or an extra
        // trusted CA never carries into the next test.
        setTransportTimeoutScaleForTesting(1.0);
        setTransportCaFileForTesting(QString());
    }

    // fetchBytes returns a body only for 2xx statuses. Error statuses, a 3xx without Location and
    // empty answers give an empty array. Bodies without Content-Length or sent in chunks are read
    // to the end, and a body shorter than its announced length comes back as far as it got.
    void fetchBytesKeepsOnlyAcceptedBodies_data()
    {
        QTest::addColumn<ScriptedResponse>("response");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("200 with body") << answer(200, "1.2.3") << QByteArray("1.2.3");
        QTest::newRow("299 with body") << answer(299, "edge") << QByteArray("edge");
        QTest::newRow("404 with body") << answer(404, "not here") << QByteArray();
        QTest::newRow("500 with body") << answer(500, "broken") << QByteArray();
        QTest::newRow("204 without body") << answer(204, QByteArray()) << QByteArray();
        QTest::newRow("300 without Location") << answer(300, "choices") << QByteArray();
        ScriptedResponse noLength = answer(200, "until close");
        noLength.sendContentLength = false;
        QTest::newRow("no Content-Length") << noLength << QByteArray("until close");
        ScriptedResponse chunked = answer(200, patternBody(5000));
        chunked.headers.append({ QByteArray("Transfer-Encoding"), QByteArray("chunked") });
        chunked.chunkSize = 700;
        QTest::newRow("chunked encoding") << chunked << patternBody(5000);
        ScriptedResponse cut = answer(200, "abc");
        // Announces 10 bytes, sends 3 and closes; fetchBytes still returns those 3 bytes, whereas
        // downloadToFile and postJson treat the same cut as a failure.
        cut.announcedLength = 10;
        cut.closeAfterBody = true;
        QTest::newRow("short body then close comes back truncated") << cut << QByteArray("abc");
    }

    // Answers held in memory stop at their cap and fail whole, however the body comes.
    void capsBodiesHeldInMemory()
    {
        TestHttpServer server;
        // With a cap of 1000, a body of exactly 1000 bytes succeeds, while 1001 bytes fails
        // completely and returns nothing rather than the first 1000.
        server.route(QStringLiteral("/exact"), answer(200, QByteArray(1000, 'a')));
        server.route(QStringLiteral("/over"), answer(200, QByteArray(1001, 'a')));
        ScriptedResponse endless;
        endless.headers.append({ QByteArray("Transfer-Encoding"), QByteArray("chunked") });
        // A generated chunked body of 3 GiB with no length known in advance, so only the running
        // byte count can stop it at the cap.
        endless.generatedBytes = qint64(3) << 30;
        server.route(QStringLiteral("/endless"), endless);

        QCOMPARE(fetchBytes(server.baseUrl() + QStringLiteral("/exact"), 1000), QByteArray(1000, 'a'));
        QCOMPARE(fetchBytes(server.baseUrl() + QStringLiteral("/over"), 1000), QByteArray());
        // The cap is 64 KiB, so the read stops long before the 3 GiB generated body ends.
        QCOMPARE(fetchBytes(server.baseUrl() + QStringLiteral("/endless"), qint64{64} * 1024), QByteArray());

        // A report's answer: 64 KiB at most.
        server.route(QStringLiteral("/report"), answer(200, QByteArray(64 * 1024, 'r')));
        QByteArray response;
        QVERIFY(postJson(server.baseUrl() + QStringLiteral("/report"), "{}", &response));
        QCOMPARE(response.size(), 64 * 1024);
        server.route(QStringLiteral("/report"), endless);
        // The same endless body fails the post once it passes 64 KiB, while exactly 64 KiB was
        // accepted above.
        QVERIFY(!postJson(server.baseUrl() + QStringLiteral("/report"), "{}", &response));
    }

    void fetchBytesKeepsOnlyAcceptedBodies()
    {
        QFETCH(ScriptedResponse, response);
        QFETCH(QByteArray, expected);
        TestHttpServer server;
        // A new server for every row, so requests from earlier rows cannot mix in.
        server.route(QStringLiteral("/v"), response);
        QCOMPARE(fetchBytes(server.baseUrl() + QStringLiteral("/v")), expected);
    }

    void sendsUserAgentAndExactTargetWithQuery()
    {
        TestHttpServer server;
        server.route(QStringLiteral("/files/"), answer(200, "x"));
        // A path that is already percent-encoded plus a query; both calls must send these bytes
        // unchanged.
        const QString target = QStringLiteral("/files/data%20dir/a%2Bb.txt?v=0A1B2C3D&schema=5");
        QCOMPARE(fetchBytes(server.baseUrl() + target), QByteArray("x"));
        QTemporaryDir folder;
        // The empty callback braces mean no progress callback is passed.
        QVERIFY(downloadToFile(server.baseUrl() + target, folder.filePath(QStringLiteral("f")), {}));
        const QList<RecordedRequest> requests = server.requests();
        QCOMPARE(requests.size(), 2);
        for (const RecordedRequest &request : requests) {
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(request.target, target.toUtf8());
            QCOMPARE(request.headers.value("user-agent"), QByteArray("VexelQuillmere"));
            // No Accept header may be sent; QVERIFY2 prints any value that appears.
            QVERIFY2(!request.headers.contains("accept"), request.headers.value("accept").constData());
        }
    }

    // Only characters a request line cannot hold are percent-encoded: space, tab and non-ASCII,
    // the last as UTF-8 bytes. Existing %XX sequences are kept as they are, not encoded again as
    // %25XX.
    void encodesOnlyCharactersNoRequestLineMayHold_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("space in a version name")
            << QStringLiteral("/fullclient/1.0 beta.zip") << QByteArray("/fullclient/1.0%20beta.zip");
        QTest::newRow("space in the query") << QStringLiteral("/files/a?v=1 2") << QByteArray("/files/a?v=1%202");
        QTest::newRow("tab") << QStringLiteral("/files/a\tb") << QByteArray("/files/a%09b");
        QTest::newRow("percent-encoding kept")
            << QStringLiteral("/files/a%20b%2Fc?v=0A") << QByteArray("/files/a%20b%2Fc?v=0A");
        QTest::newRow("non-ASCII as UTF-8") << QStringLiteral("/files/a\u00E7") << QByteArray("/files/a%C3%A7");
    }

    void encodesOnlyCharactersNoRequestLineMayHold()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, sent);
        TestHttpServer server;
        server.route(QStringLiteral("/"), answer(200, "x"));
        QCOMPARE(fetchBytes(server.baseUrl() + target), QByteArray("x"));
        // Compared in lower case, so %c3 and %C3 count as the same encoding.
        QCOMPARE(server.requests().value(0).target.toLower(), sent.toLower());
    }

    // postJson returns true for 2xx. For other statuses it returns false and empties the response.
    // A body cut short also returns false but keeps the bytes that arrived.
    void postJsonSendsJsonAndJudgesStatus_data()
    {
        QTest::addColumn<ScriptedResponse>("response");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<QByteArray>("expectedResponse");
        QTest::newRow("200") << answer(200, "{\"ok\":1}") << true << QByteArray("{\"ok\":1}");
        QTest::newRow("204") << answer(204, QByteArray()) << true << QByteArray();
        QTest::newRow("404 empties the response") << answer(404, "missing") << false << QByteArray();
        QTest::newRow("500 empties the response") << answer(500, "error") << false << QByteArray();
        ScriptedResponse cut = answer(200, "{\"ok\"");
        cut.announcedLength = 50;
        cut.closeAfterBody = true;
        QTest::newRow("cut answer keeps what came") << cut << false << QByteArray("{\"ok\"");
    }

    void postJsonSendsJsonAndJudgesStatus()
    {
        QFETCH(ScriptedResponse, response);
        QFETCH(bool, expected);
        QFETCH(QByteArray, expectedResponse);
        TestHttpServer server;
        server.route(QStringLiteral("/report_error.php"), response);
        // Non-ASCII text checks that the body is sent byte for byte.
        const QByteArray body = "{\"stage\":\"ação\"}";
        // Filled in beforehand to show whether postJson replaced, emptied or kept the buffer.
        QByteArray received = "stale";
        QCOMPARE(postJson(server.baseUrl() + QStringLiteral("/report_error.php"), body, &received), expected);
        QCOMPARE(received, expectedResponse);
        const QList<RecordedRequest> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QCOMPARE(requests[0].headers.value("content-type"), QByteArray("application/json; charset=utf-8"));
        QCOMPARE(requests[0].headers.value("user-agent"), QByteArray("VexelQuillmere"));
        QVERIFY(!requests[0].headers.contains("accept"));
        QCOMPARE(requests[0].body, body);
    }

    void postJsonLeavesResponseUntouchedWhenNothingWasSent()
    {
        QByteArray received = "stale";
        // An ftp address is refused before anything is sent, and then the buffer is left as it
        // was, unlike a failed exchange, which empties it.
        QVERIFY(!postJson(QStringLiteral("ftp://127.0.0.1/report_error.php"), "{}", &received));
        QCOMPARE(received, QByteArray("stale"));
    }

    void rejectsAddressesBeforeAnyTraffic_data()
    {
        // Covers addresses with no scheme, with ftp or file, and with a query or path of 2048
        // characters counting the question mark or the leading slash.
        QTest::addColumn<QString>("suffix"); // after "127.0.0.1:PORT", or a whole address when it has a scheme
        QTest::newRow("no scheme") << QStringLiteral("127.0.0.1:%1/v");
        QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1:%1/v");
        QTest::newRow("file") << QStringLiteral("file:///etc/hostname");
        QTest::newRow("query too long") << QStringLiteral("http://127.0.0.1:%1/v?") + QString(2047, QLatin1Char('q'));
        QTest::newRow("path too long") << QStringLiteral("http://127.0.0.1:%1/") + QString(2047, QLatin1Char('p'));
    }

    void rejectsAddressesBeforeAnyTraffic()
    {
        QFETCH(QString, suffix);
        TestHttpServer server;
        server.route(QStringLiteral("/"), answer(200, "x"));
        // %1 is replaced by the server's port; the file address has no %1 and is used as it is.
        const QString url = suffix.contains(QLatin1String("%1")) ? suffix.arg(server.port()) : suffix;
        QCOMPARE(fetchBytes(url), QByteArray());
        QTemporaryDir folder;
        // A refused download must not create the file either.
        QVERIFY(!downloadToFile(url, folder.filePath(QStringLiteral("f")), {}));
        QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("f"))));
        QVERIFY(!postJson(url, "{}"));
        QCOMPARE(server.requests().size(), 0);
    }

    void acceptsLongestAllowedQuery()
    {
        TestHttpServer server;
        server.route(QStringLiteral("/v"), answer(200, "x"));
        // 2047 characters counting the question mark, one fewer than the rejected row, must still
        // be sent.
        const QString query = QLatin1Char('?') + QString(2046, QLatin1Char('q'));
        QCOMPARE(fetchBytes(server.baseUrl() + QStringLiteral("/v") + query), QByteArray("x"));
    }

    void downloadWritesWholeBodyAndReportsEachChunk()
    {
        TestHttpServer server;
        // 3 MiB plus 17 bytes, sent in 256 KiB pieces, so there are several progress calls and the
        // last piece is short.
        const QByteArray body = patternBody(3 * 1024 * 1024 + 17);
        ScriptedResponse response = answer(200, body);
        response.chunkSize = 256 * 1024;
        server.route(QStringLiteral("/fullclient/1.0.zip"), response);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("client.zip"));
        QList<QPair<qint64, qint64>> calls;
        QByteArray seen;
        // Starts true and becomes false if any progress call comes before its bytes are in the
        // file.
        bool progressSawFileOnDisk = true;
        QVERIFY(downloadToFile(
            server.baseUrl() + QStringLiteral("/fullclient/1.0.zip"), path,
            [&](qint64 received, qint64 announced) {
                calls.append({ received, announced });
                // The file's size on disk must equal the received count at each call, so data is
                // written before progress is reported.
                progressSawFileOnDisk = progressSawFileOnDisk && QFileInfo(path).size() == received;
            },
            [&](const char *data, qint64 size) { seen.append(data, int(size)); }));
        QCOMPARE(readFile(path), body);
        QCOMPARE(seen, body);
        QVERIFY(calls.size() > 1);
        QVERIFY(progressSawFileOnDisk);
        qint64 previous = 0;
        for (const auto &call : calls) {
            // Received counts must rise strictly, the announced length must stay the body size,
            // and the last call must report the full size.
            QVERIFY(call.first > previous);
            QCOMPARE(call.second, qint64(body.size()));
            previous = call.first;
        }
        QCOMPARE(calls.last().first, qint64(body.size()));
    }

    void downloadWithoutLengthAnnouncesZero()
    {
        TestHttpServer server;
        ScriptedResponse response = answer(200, patternBody(100000));
        response.sendContentLength = false;
        response.chunkSize = 10000;
        server.route(QStringLiteral("/f"), response);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("f"));
        QList<qint64> announced;
        QVERIFY(downloadToFile(
            server.baseUrl() + QStringLiteral("/f"), path, [&](qint64, qint64 length) { announced.append(length); }));
        QCOMPARE(readFile(path), patternBody(100000));
        QVERIFY(!announced.isEmpty());
        QCOMPARE(announced.count(0), announced.size());
    }

    void downloadOfEmptyAnswerLeavesEmptyFile()
    {
        TestHttpServer server;
        server.route(QStringLiteral("/empty"), answer(204, QByteArray()));
        QTemporaryDir folder;
        // The sub folder does not exist yet, so a 204 must still create it and an empty file
        // inside.
        const QString path = folder.filePath(QStringLiteral("sub/empty"));
        int calls = 0;
        QVERIFY(downloadToFile(server.baseUrl() + QStringLiteral("/empty"), path, [&](qint64, qint64) { ++calls; }));
        QVERIFY(QFile::exists(path));
        QCOMPARE(QFileInfo(path).size(), qint64(0));
        // With no body bytes, progress is never called.
        QCOMPARE(calls, 0);
    }

    // Error statuses and a redirect loop fail before the file is opened. A body shorter than its
    // announced length fails after opening and deletes the target, whether some bytes came or
    // none.
    void failedDownloadLeavesNoFile_data()
    {
        QTest::addColumn<ScriptedResponse>("response");
        QTest::addColumn<bool>("existingFileSurvives"); // an error answer never opens the file
        QTest::newRow("404") << answer(404, "missing") << true;
        QTest::newRow("500") << answer(500, "broken") << true;
        // /f redirects to itself, so the chain of redirects never ends.
        QTest::newRow("redirect loop") << redirectTo(QStringLiteral("/f")) << true;
        ScriptedResponse cut = answer(200, patternBody(1000));
        cut.announcedLength = 5000;
        cut.closeAfterBody = true;
        QTest::newRow("short body then close") << cut << false;
        ScriptedResponse nothing = answer(200, QByteArray());
        nothing.announcedLength = 5000;
        nothing.closeAfterBody = true;
        QTest::newRow("accepted, then closed before the first byte") << nothing << false;
    }

    void failedDownloadLeavesNoFile()
    {
        QFETCH(ScriptedResponse, response);
        QFETCH(bool, existingFileSurvives);
        TestHttpServer server;
        server.route(QStringLiteral("/f"), response);
        QTemporaryDir folder;
        const QString fresh = folder.filePath(QStringLiteral("fresh.part"));
        QVERIFY(!downloadToFile(server.baseUrl() + QStringLiteral("/f"), fresh, {}));
        // A failed download leaves no file behind at a path that was empty before.
        QVERIFY(!QFile::exists(fresh));

        const QString existing = folder.filePath(QStringLiteral("existing"));
        QVERIFY(tryWriteFile(existing, "previous content"));
        // The same failure onto a file that already exists.
        QVERIFY(!downloadToFile(server.baseUrl() + QStringLiteral("/f"), existing, {}));
        if (existingFileSurvives)
            QCOMPARE(readFile(existing), QByteArray("previous content"));
        else
            QVERIFY(!QFile::exists(existing));
    }

    void downloadCreatesMissingFolders()
    {
        TestHttpServer server;
        server.route(QStringLiteral("/f"), answer(200, "content"));
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("a/b/c/file.update.part"));
        QVERIFY(downloadToFile(server.baseUrl() + QStringLiteral("/f"), path, {}));
        QCOMPARE(readFile(path), QByteArray("content"));
    }

    void downloadOntoFolderFailsWithoutDeletingIt()
    {
        TestHttpServer server;
        server.route(QStringLiteral("/f"), answer(200, "content"));
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("taken"));
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inner")));
        // A folder standing at the target path makes the download fail; the folder and what is
        // inside it must remain.
        QVERIFY(!downloadToFile(server.baseUrl() + QStringLiteral("/f"), path, {}));
        QVERIFY(QFileInfo(path + QStringLiteral("/inner")).isDir());
    }

    void followsRedirects_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("301") << 301;
        QTest::newRow("302") << 302;
        QTest::newRow("307") << 307;
        QTest::newRow("308") << 308;
    }

    void followsRedirects()
    {
        QFETCH(int, status);
        TestHttpServer server;
        server.route(QStringLiteral("/old"), redirectTo(QStringLiteral("/new?x=1"), status));
        server.route(QStringLiteral("/new"), answer(200, "moved"));
        // Redirects to /missing, which has no route; it is used for the final-status check below.
        server.route(QStringLiteral("/gone"), redirectTo(QStringLiteral("/missing"), status));
        QCOMPARE(fetchBytes(server.baseUrl() + QStringLiteral("/old")), QByteArray("moved"));
        // The redirect target, including its query, is sent exactly as given.
        QCOMPARE(server.requests().last().target, QByteArray("/new?x=1"));
        QTemporaryDir folder;
        QVERIFY(downloadToFile(server.baseUrl() + QStringLiteral("/old"), folder.filePath(QStringLiteral("f")), {}));
        QCOMPARE(readFile(folder.filePath(QStringLiteral("f"))), QByteArray("moved"));
        // The final status decides.
        QCOMPARE(fetchBytes(server.baseUrl() + QStringLiteral("/gone")), QByteArray());
    }

    void refusesRedirectToOtherSchemes()
    {
        TestHttpServer server;
        // Redirects to ftp or file addresses must fail, and no file may be written.
        server.route(QStringLiteral("/ftp"), redirectTo(QStringLiteral("ftp://127.0.0.1:%1/x").arg(server.port())));
        server.route(QStringLiteral("/file"), redirectTo(QStringLiteral("file:///etc/hostname")));
        QCOMPARE(fetchBytes(server.baseUrl() + QStringLiteral("/ftp")), QByteArray());
        QCOMPARE(fetchBytes(server.baseUrl() + QStringLiteral("/file")), QByteArray());
        QTemporaryDir folder;
        QVERIFY(!downloadToFile(server.baseUrl() + QStringLiteral("/file"), folder.filePath(QStringLiteral("f")), {}));
        QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("f"))));
    }

    void refusesUntrustedCertificate()
    {
        TestHttpServer server(m_tls);
        server.route(QStringLiteral("/v"), answer(200, "secret"));
        // Without the CA seam the generated certificate is rejected, so no request reaches the
        // server and nothing is written.
        QCOMPARE(fetchBytes(server.baseUrl() + QStringLiteral("/v")), QByteArray());
        QTemporaryDir folder;
        QVERIFY(!downloadToFile(server.baseUrl() + QStringLiteral("/v"), folder.filePath(QStringLiteral("f")), {}));
        QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("f"))));
        QVERIFY(!postJson(server.baseUrl() + QStringLiteral("/v"), "{}"));
        QCOMPARE(server.requests().size(), 0);
    }

    void trustsCertificateThroughCaSeam()
    {
        setTransportCaFileForTesting(m_caPath);
        TestHttpServer server(m_tls);
        server.route(QStringLiteral("/v"), answer(200, "secret"));
        // Once the CA file is set through the seam, both fetch and post succeed over TLS.
        QCOMPARE(fetchBytes(server.baseUrl() + QStringLiteral("/v")), QByteArray("secret"));
        QVERIFY(postJson(server.baseUrl() + QStringLiteral("/v"), "{}"));
    }

    void followsHttpsRedirectButNeverBackToHttp()
    {
        setTransportCaFileForTesting(m_caPath);
        TestHttpServer secure(m_tls);
        TestHttpServer plain;
        plain.route(QStringLiteral("/"), answer(200, "in the clear"));
        plain.route(QStringLiteral("/up"), redirectTo(secure.baseUrl() + QStringLiteral("/down")));
        secure.route(QStringLiteral("/hop"), redirectTo(QStringLiteral("/final")));
        secure.route(QStringLiteral("/final"), answer(200, "safe"));
        secure.route(QStringLiteral("/down"), redirectTo(plain.baseUrl() + QStringLiteral("/leak")));

        // A redirect within https is followed; a redirect from https to http fails, and the http
        // server never receives /leak.
        QCOMPARE(fetchBytes(secure.baseUrl() + QStringLiteral("/hop")), QByteArray("safe"));
        QCOMPARE(fetchBytes(secure.baseUrl() + QStringLiteral("/down")), QByteArray());
        // Also when the chain started on http and went through https first.
        QCOMPARE(fetchBytes(plain.baseUrl() + QStringLiteral("/up")), QByteArray());
        QTemporaryDir folder;
        QVERIFY(!downloadToFile(secure.baseUrl() + QStringLiteral("/down"), folder.filePath(QStringLiteral("f")), {}));
        QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("f"))));
        QCOMPARE(plain.requestCount(QStringLiteral("/leak")), 0);
    }

    void stalledServerFailsAfterShortenedTimeout_data()
    {
        QTest::addColumn<ScriptedResponse>("response");
        // Waits 120 s before sending headers.
        ScriptedResponse silent = answer(200, "late");
        silent.stallBeforeHeadersMs = 120000;
        QTest::newRow("never answers") << silent;
        // Two chunks of 10000 bytes with a 120 s pause after the first.
        ScriptedResponse stallMidBody = answer(200, patternBody(20000));
        stallMidBody.chunkSize = 10000;
        stallMidBody.chunkDelayMs = 120000;
        QTest::newRow("stops mid-body") << stallMidBody;
    }

    void stalledServerFailsAfterShortenedTimeout()
    {
        QFETCH(ScriptedResponse, response);
        // Scales every transport time limit by 0.01, so each stall fails quickly.
        setTransportTimeoutScaleForTesting(0.01);
        TestHttpServer server;
        server.route(QStringLiteral("/s"), response);
        const QByteArray fetched = fetchBytes(server.baseUrl() + QStringLiteral("/s"));
        // A stall in the middle of the body may return part of it, but never all of it.
        QVERIFY(fetched.size() < response.body.size());
        QTemporaryDir folder;
        QVERIFY(!downloadToFile(server.baseUrl() + QStringLiteral("/s"), folder.filePath(QStringLiteral("f")), {}));
        QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("f"))));
        QVERIFY(!postJson(server.baseUrl() + QStringLiteral("/s"), "{}"));
    }

    void slowButSteadyBodyIsNotCutOff()
    {
        // Each pause stays far below the receive limit while the whole body takes longer than it.
        setTransportTimeoutScaleForTesting(0.02); // 600 ms
        TestHttpServer server;
        ScriptedResponse response = answer(200, patternBody(2000));
        response.chunkSize = 100;
        // 20 chunks of 100 bytes, 40 ms apart, take about 800 ms, which is more than the 600 ms
        // limit. Each gap stays far under that limit, so the limit must measure silence, not the
        // total time.
        response.chunkDelayMs = 40;
        server.route(QStringLiteral("/slow"), response);
        QTemporaryDir folder;
        QVERIFY(downloadToFile(server.baseUrl() + QStringLiteral("/slow"), folder.filePath(QStringLiteral("f")), {}));
        QCOMPARE(readFile(folder.filePath(QStringLiteral("f"))), patternBody(2000));
    }

    // A download on a worker thread is stopped by requestInterruption; downloadToFile must return
    // false and delete the partial file.
    void interruptionEndsRunningDownloadAndRemovesFile()
    {
        TestHttpServer server;
        ScriptedResponse response = answer(200, patternBody(200000));
        response.chunkSize = 1000;
        response.chunkDelayMs = 20000; // would take days without the interruption
        server.route(QStringLiteral("/big"), response);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("big.part"));
        // Atomic, because the worker thread writes these values while the test thread polls them;
        // a result of -1 means the download has not finished.
        std::atomic<bool> started { false };
        std::atomic<int> result { -1 };
        QThread *thread = QThread::create([&] {
            result = downloadToFile(
                         server.baseUrl() + QStringLiteral("/big"), path, [&](qint64, qint64) { started = true; })
                ? 1
                : 0;
        });
        thread->start();
        // Waits for the first progress call, which shows that the file exists and the transfer is
        // under way.
        QTRY_VERIFY_WITH_TIMEOUT(started, 10000);
        QVERIFY(QFile::exists(path));
        thread->requestInterruption();
        // Three seconds is far below the 20 s chunk delay, so finishing within it shows the
        // interruption ended the wait.
        QTRY_VERIFY_WITH_TIMEOUT(thread->isFinished(), 3000);
        thread->wait();
        delete thread;
        QCOMPARE(result.load(), 0);
        QVERIFY(!QFile::exists(path));
    }

    // With interruption already requested on the calling thread, all three calls must fail without
    // contacting the server or creating the file.
    void interruptionRequestedBeforehandSendsNothing()
    {
        TestHttpServer server;
        server.route(QStringLiteral("/v"), answer(200, "x"));
        QTemporaryDir folder;
        QByteArray fetched = "unset";
        bool downloaded = true;
        bool posted = true;
        QThread *thread = QThread::create([&] {
            QThread::currentThread()->requestInterruption();
            fetched = fetchBytes(server.baseUrl() + QStringLiteral("/v"));
            downloaded
                = downloadToFile(server.baseUrl() + QStringLiteral("/v"), folder.filePath(QStringLiteral("f")), {});
            posted = postJson(server.baseUrl() + QStringLiteral("/v"), "{}");
        });
        thread->start();
        QVERIFY(thread->wait(10000));
        delete thread;
        QCOMPARE(fetched, QByteArray());
        QVERIFY(!downloaded);
        QVERIFY(!posted);
        QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("f"))));
        QCOMPARE(server.requests().size(), 0);
    }

    // 200 downloads in a row; each answer echoes its own target, so a response given to the wrong
    // request would be noticed.
    void manySmallRequestsInARow()
    {
        TestHttpServer server;
        server.route(
            QStringLiteral("/files/"), [](const RecordedRequest &request) { return answer(200, request.target); });
        QTemporaryDir folder;
        for (int i = 0; i < 200; ++i) {
            const QString target = QStringLiteral("/files/%1.dat?v=%2").arg(i).arg(i * 3);
            QVERIFY(downloadToFile(server.baseUrl() + target, folder.filePath(QString::number(i)), {}));
            QCOMPARE(readFile(folder.filePath(QString::number(i))), target.toUtf8());
        }
    }

    // Four threads each run 25 downloads and fetches of different targets at the same time, each
    // answer being the target repeated 2000 times. Mismatches are counted in an atomic and checked
    // after all threads have been joined.
    void threadsDownloadSideBySide()
    {
        TestHttpServer server;
        server.route(QStringLiteral("/files/"), [](const RecordedRequest &request) {
            ScriptedResponse response = answer(200, request.target.repeated(2000));
            response.chunkSize = 4096;
            return response;
        });
        QTemporaryDir folder;
        std::atomic<int> failures { 0 };
        QList<QThread *> threads;
        for (int t = 0; t < 4; ++t) {
            threads.append(QThread::create([&, t] {
                for (int i = 0; i < 25; ++i) {
                    const QString target = QStringLiteral("/files/t%1/%2").arg(t).arg(i);
                    const QString path = folder.filePath(QStringLiteral("t%1_%2").arg(t).arg(i));
                    if (!downloadToFile(server.baseUrl() + target, path, {})
                        || readFile(path) != target.toUtf8().repeated(2000)
                        || fetchBytes(server.baseUrl() + target) != target.toUtf8().repeated(2000))
                        ++failures;
                }
            }));
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        QCOMPARE(failures.load(), 0);
    }

    void unreachableServerFails()
    {
        // A server is created and then destroyed, which leaves a port with nothing listening on
        // it.
        quint16 closedPort;
        {
            TestHttpServer gone;
            closedPort = gone.port();
        }
        const QString url = QStringLiteral("http://127.0.0.1:%1/v").arg(closedPort);
        QCOMPARE(fetchBytes(url), QByteArray());
        QByteArray received = "stale";
        // Sending is attempted and the connection fails, so the buffer is emptied, unlike an
        // address refused before sending.
        QVERIFY(!postJson(url, "{}", &received));
        QCOMPARE(received, QByteArray());
    }
};

QTEST_GUILESS_MAIN(HttpTransportTest)
#include "tst_httptransport.moc"
