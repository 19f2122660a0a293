/*
 * Tests the service-link request. unscrambleSetting and serviceKey read build-time settings, and
 * requestServiceLink posts a JSON body holding the key to an endpoint that each test points at a
 * local TestHttpServer. The tests pin the exact request bytes and keep the key from following a
 * redirect to another origin. They also cap the size of the answer and accept a link only from a
 * JSON object whose success is the boolean true and whose linkSiteLauncher is a string. Every kind
 * of failure comes back as an empty string, and cleanup drops the endpoint and CA overrides so
 * none leaks into the next test.
 */
#include "TestHttpServer.h"
#include "service/HttpTransport.h"
#include "service/ServiceLink.h"

#include <QTemporaryDir>
#include <QtTest>

#include <QuillmereBuildSettings.h>

class ServiceLinkTest : public QObject
{
    Q_OBJECT

private:
    // HTTPS goes to localhost, the name the TLS server's base URL uses, so the certificate name
    // can match; plain HTTP uses the loopback address.
    static void pointAt(const TestHttpServer &server, const QString &scheme = QStringLiteral("http"))
    {
        setServiceEndpointForTesting(scheme,
            scheme == QLatin1String("https") ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1"), server.port(),
            QStringLiteral("/link.php"));
    }

private slots:
    void cleanup()
    {
        // Clears both test overrides after every test so none leaks into the next.
        setServiceEndpointForTesting(QString(), QString(), 0, QString());
        setTransportCaFileForTesting(QString());
    }

    void unscramblesByteWiseUpToFirstZero()
    {
        const unsigned char key = BuildSettings::scrambleByte;
        // Each byte is stored XORed with the key. The fifth entry is the key itself, which XORs to
        // zero and ends the text, so the trailing x is never read.
        const unsigned char stored[] = { static_cast<unsigned char>('h' ^ key), static_cast<unsigned char>('i' ^ key),
            static_cast<unsigned char>(0xC3 ^ key), static_cast<unsigned char>(0xA7 ^ key), key,
            static_cast<unsigned char>('x' ^ key) };
        // The length also limits the read: six bytes stop at the zero and give two ASCII letters
        // plus one two-byte UTF-8 character, two bytes give only the letters, and zero bytes give
        // an empty string.
        QCOMPARE(unscrambleSetting(stored, 6), QString::fromUtf8("hi\xC3\xA7"));
        QCOMPARE(unscrambleSetting(stored, 2), QStringLiteral("hi"));
        QCOMPARE(unscrambleSetting(stored, 0), QString());
    }

    void serviceKeyComesFromBuildSettings()
    {
        const QString key = serviceKey();
        // Length is counted in UTF-8 bytes. A quote or backslash in the key would need escaping
        // inside the JSON body.
        QCOMPARE(key.toUtf8().size(), BuildSettings::serviceKeyBytesLength);
        QVERIFY(!key.contains(QLatin1Char('"')));
        QVERIFY(!key.contains(QLatin1Char('\\')));
    }

    void sendsExactRequest()
    {
        TestHttpServer server;
        server.route(QStringLiteral("/link.php"), answer(200, "{\"success\":true,\"linkSiteLauncher\":\"http://u\"}"));
        pointAt(server);
        const QString key = QStringLiteral("abcdefghijklmnopqrstuvwxyz0"); // 27 characters, like the real key
        QCOMPARE(requestServiceLink(key), QStringLiteral("http://u"));
        const QList<RecordedRequest> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QCOMPARE(requests[0].target, QByteArray("/link.php"));
        QCOMPARE(requests[0].headers.value("user-agent"), QByteArray("VexelQuillmere/1.0"));
        QCOMPARE(requests[0].headers.value("content-type"), QByteArray("application/json"));
        // No Accept header is sent at all.
        QVERIFY(!requests[0].headers.contains("accept"));
        QCOMPARE(requests[0].body, QByteArray("{\"apikey\":\"abcdefghijklmnopqrstuvwxyz0\"}"));
        // 11 bytes before the key, its 27 and 2 after make 40, so neither spaces nor a trailing
        // newline are added.
        QCOMPARE(requests[0].body.size(), 40);
    }

    // The key travels in the body, which a 307 or 308 sends again to wherever it points.
    void neverSendsKeyToAnotherHost_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("temporary_307") << 307;
        QTest::newRow("permanent_308") << 308;
        // A 302 is included as well, so the key must stay put whichever of these codes is
        // answered.
        QTest::newRow("found_302") << 302;
    }

    void neverSendsKeyToAnotherHost()
    {
        QFETCH(int, status);
        TestHttpServer elsewhere;
        elsewhere.route(QStringLiteral("/"), answer(200, "{\"success\":true,\"linkSiteLauncher\":\"http://evil\"}"));
        TestHttpServer server;
        ScriptedResponse redirect;
        redirect.status = status;
        // The Location points at a second server on another port, a different origin from the
        // endpoint.
        redirect.headers.append({ QByteArray("Location"), elsewhere.baseUrl().toUtf8() + "/steal.php" });
        server.route(QStringLiteral("/link.php"), redirect);
        pointAt(server);

        // The call yields an empty string, the endpoint was asked once and the other server
        // recorded nothing.
        QCOMPARE(requestServiceLink(QStringLiteral("secret-key")), QString());
        QCOMPARE(server.requestCount(QStringLiteral("/link.php")), 1);
        QCOMPARE(elsewhere.requests().size(), 0);
    }

    void followsRedirectOnTheSameHost()
    {
        TestHttpServer server;
        ScriptedResponse redirect;
        redirect.status = 307;
        redirect.headers.append({ QByteArray("Location"), QByteArray("/moved.php") });
        server.route(QStringLiteral("/link.php"), redirect);
        server.route(QStringLiteral("/moved.php"), answer(200, "{\"success\":true,\"linkSiteLauncher\":\"http://u\"}"));
        pointAt(server);

        QCOMPARE(requestServiceLink(QStringLiteral("k")), QStringLiteral("http://u"));
        // The second recorded request is the redirected one; a 307 on the same host resends the
        // body, key included.
        QCOMPARE(server.requests().value(1).body, QByteArray("{\"apikey\":\"k\"}"));
    }

    // An answer that never ends is given up after 64 KiB instead of filling memory.
    void refusesAnswerLongerThanItsCap()
    {
        TestHttpServer server;
        ScriptedResponse endless = answer(200, "{\"success\":true,\"linkSiteLauncher\":\"http://u\"}");
        endless.sendContentLength = false;
        // 3 GiB with no Content-Length, so only a size cap can end the read.
        endless.generatedBytes = qint64(3) << 30;
        server.route(QStringLiteral("/link.php"), endless);
        pointAt(server);
        QCOMPARE(requestServiceLink(QStringLiteral("k")), QString());

        ScriptedResponse padded = answer(200, "{\"success\":true,\"linkSiteLauncher\":\"http://u\"}");
        // Padded to exactly 65536 bytes, which is still accepted; the byte added below is refused,
        // so the cap includes its limit.
        padded.body += QByteArray(64 * 1024 - padded.body.size(), ' ');
        server.route(QStringLiteral("/link.php"), padded);
        QCOMPARE(requestServiceLink(QStringLiteral("k")), QStringLiteral("http://u"));
        padded.body += ' ';
        server.route(QStringLiteral("/link.php"), padded);
        QCOMPARE(requestServiceLink(QStringLiteral("k")), QString());
    }

    void keyNeedingEscapesStillMakesValidJson()
    {
        TestHttpServer server;
        server.route(QStringLiteral("/link.php"), answer(200, "{\"success\":true,\"linkSiteLauncher\":\"x\"}"));
        pointAt(server);
        // Quote, backslash and newline each need a JSON escape; parsing the sent body back must
        // give the original key.
        const QString key = QStringLiteral("a\"b\\c\nd");
        QCOMPARE(requestServiceLink(key), QStringLiteral("x"));
        const QJsonDocument sent = QJsonDocument::fromJson(server.requests().value(0).body);
        QCOMPARE(sent.object().value(QLatin1String("apikey")).toString(), key);
    }

    void readsAnswer_data()
    {
        QTest::addColumn<ScriptedResponse>("response");
        QTest::addColumn<QString>("expected");
        QTest::newRow("success") << answer(200, "{\"success\": true, \"linkSiteLauncher\": \"https://up.example\"}")
                                 << QStringLiteral("https://up.example");
        // A 500 with a valid body still gives the link, so only the body decides.
        QTest::newRow("status is not examined")
            << answer(500, "{\"success\":true,\"linkSiteLauncher\":\"https://up.example\"}")
            << QStringLiteral("https://up.example");
        QTest::newRow("spaces kept") << answer(200, "{\"success\":true,\"linkSiteLauncher\":\" http://a/ \"}")
                                     << QStringLiteral(" http://a/ ");
        QTest::newRow("other members ignored")
            << answer(200, "{\"note\":1,\"success\":true,\"linkSiteLauncher\":\"l\",\"x\":[]}") << QStringLiteral("l");
        QTest::newRow("success false") << answer(200, "{\"success\":false,\"linkSiteLauncher\":\"l\"}") << QString();
        QTest::newRow("success as text") << answer(200, "{\"success\":\"true\",\"linkSiteLauncher\":\"l\"}")
                                         << QString();
        QTest::newRow("success as number") << answer(200, "{\"success\":1,\"linkSiteLauncher\":\"l\"}") << QString();
        QTest::newRow("success missing") << answer(200, "{\"linkSiteLauncher\":\"l\"}") << QString();
        QTest::newRow("link missing") << answer(200, "{\"success\":true}") << QString();
        QTest::newRow("link null") << answer(200, "{\"success\":true,\"linkSiteLauncher\":null}") << QString();
        QTest::newRow("link number") << answer(200, "{\"success\":true,\"linkSiteLauncher\":5}") << QString();
        QTest::newRow("not JSON") << answer(200, "<html>busy</html>") << QString();
        QTest::newRow("array") << answer(200, "[{\"success\":true,\"linkSiteLauncher\":\"l\"}]") << QString();
        QTest::newRow("empty body") << answer(200, QByteArray()) << QString();
        // Announces 200 bytes but sends the body cut inside the string and closes, so the partial
        // JSON must not yield a link.
        ScriptedResponse cut = answer(200, "{\"success\":true,\"linkSiteLauncher\":\"l");
        cut.announcedLength = 200;
        cut.closeAfterBody = true;
        QTest::newRow("cut off by dropped connection") << cut << QString();
    }

    void readsAnswer()
    {
        QFETCH(ScriptedResponse, response);
        QFETCH(QString, expected);
        TestHttpServer server;
        server.route(QStringLiteral("/link.php"), response);
        pointAt(server);
        const QString link = requestServiceLink(QStringLiteral("k"));
        QCOMPARE(link, expected);
    }

    void unreachableEndpointGivesEmptyText()
    {
        // The server is destroyed at the end of the block, so its port is closed and the
        // connection is refused.
        quint16 closedPort;
        {
            TestHttpServer gone;
            closedPort = gone.port();
        }
        setServiceEndpointForTesting(
            QStringLiteral("http"), QStringLiteral("127.0.0.1"), closedPort, QStringLiteral("/link.php"));
        QCOMPARE(requestServiceLink(QStringLiteral("k")), QString());
    }

    void silentEndpointGivesUpAfterShortenedTimeout()
    {
        // A scale of 0.01 shortens the receive wait far below the 120 s stall.
        setTransportTimeoutScaleForTesting(0.01);
        TestHttpServer server;
        ScriptedResponse silent = answer(200, "{\"success\":true,\"linkSiteLauncher\":\"l\"}");
        silent.stallBeforeHeadersMs = 120000;
        server.route(QStringLiteral("/link.php"), silent);
        pointAt(server);
        QCOMPARE(requestServiceLink(QStringLiteral("k")), QString());
        // cleanup in this file does not reset the scale, so the test puts it back itself.
        setTransportTimeoutScaleForTesting(1.0);
    }

    void httpsEndpointNeedsTrustedCertificate()
    {
        QTemporaryDir folder;
        QString caPath;
        TestHttpServer server(TestHttpServer::makeCertificates(folder.path(), &caPath));
        server.route(QStringLiteral("/link.php"), answer(200, "{\"success\":true,\"linkSiteLauncher\":\"l\"}"));
        pointAt(server, QStringLiteral("https"));
        // While the generated CA is not trusted, the handshake fails before any request is
        // recorded. After setTransportCaFileForTesting, the same call succeeds.
        QCOMPARE(requestServiceLink(QStringLiteral("k")), QString());
        QCOMPARE(server.requests().size(), 0);
        setTransportCaFileForTesting(caPath);
        QCOMPARE(requestServiceLink(QStringLiteral("k")), QStringLiteral("l"));
    }
};

QTEST_GUILESS_MAIN(ServiceLinkTest)
#include "tst_servicelink.moc"
