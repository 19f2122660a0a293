/*
 * Checks TestHttpServer, the loopback server that the other tests script, by speaking raw HTTP to
 * it over plain and TLS sockets. Each test registers ScriptedResponse values with route and
 * connects a socket. It sends hand-written request bytes through exchange, then compares the
 * answer byte for byte or by its start and end, and requests() shows what the server parsed. The
 * cases cover route precedence, keep-alive, body shaping, prompt shutdown during a stall, and TLS
 * with certificates from makeCertificates.
 */
#include "TestHttpServer.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

// The loopback server other tests lean on: it must say exactly what it was scripted to say.
class TestHttpServerTest : public QObject
{
    Q_OBJECT

private:
    // Sends raw request bytes and reads until the answer ends with the expected tail, or else until
    // the server closes (or nothing more comes for five seconds).
    static QByteArray exchange(QTcpSocket &socket, const QByteArray &request, const QByteArray &tail = QByteArray())
    {
        // With an empty tail the loop stops only when the peer closes or five seconds pass without
        // data, which is how a Connection: close answer is read whole. The final readAll collects
        // bytes that came after the last wait.
        socket.write(request);
        socket.waitForBytesWritten(5000);
        QByteArray answer;
        while (tail.isEmpty() || !answer.endsWith(tail)) {
            if (!socket.waitForReadyRead(5000))
                break;
            answer += socket.readAll();
        }
        answer += socket.readAll();
        return answer;
    }

private slots:
    void answersRoutedPathAndRecordsRequest()
    {
        TestHttpServer server;
        ScriptedResponse response;
        response.body = "hello";
        response.headers.append({ QByteArray("X-Extra"), QByteArray("yes") });
        server.route(QStringLiteral("/files/a.txt"), response);
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(socket.waitForConnected(5000));
        // Content-Length 4 covers exactly "body", and the query keeps its percent escape as sent.
        const QByteArray answer = exchange(socket,
            "POST /files/a.txt?x=1&y=%20 HTTP/1.1\r\nHost: h\r\nUser-Agent: Tester\r\n"
            "Content-Length: 4\r\nConnection: close\r\n\r\nbody");
        QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
        QVERIFY(answer.contains("\r\nContent-Length: 5\r\n"));
        QVERIFY(answer.contains("\r\nX-Extra: yes\r\n"));
        QVERIFY(answer.endsWith("\r\n\r\nhello"));

        const QList<RecordedRequest> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        // target keeps the query, path drops it and query holds what follows the question mark;
        // header names are stored in lower case.
        QCOMPARE(requests[0].target, QByteArray("/files/a.txt?x=1&y=%20"));
        QCOMPARE(requests[0].path, QByteArray("/files/a.txt"));
        QCOMPARE(requests[0].query, QByteArray("x=1&y=%20"));
        QCOMPARE(requests[0].headers.value("user-agent"), QByteArray("Tester"));
        QCOMPARE(requests[0].body, QByteArray("body"));
        // requestCount matches on the path without the query.
        QCOMPARE(server.requestCount(QStringLiteral("/files/a.txt")), 1);
        server.clearRequests();
        QCOMPARE(server.requests().size(), 0);
    }

    // /d/e/f?q matches the exact route by its path, /d/e/g the longer of two prefixes, /d/x the
    // shorter one, and an unmatched path gets 404.
    void routesExactBeforeLongestPrefixAndUnroutedTo404()
    {
        TestHttpServer server;
        ScriptedResponse a, b, c;
        a.body = "short-prefix";
        b.body = "long-prefix";
        c.body = "exact";
        server.route(QStringLiteral("/d/"), a);
        server.route(QStringLiteral("/d/e/"), b);
        server.route(QStringLiteral("/d/e/f"), c);
        // Each call opens its own connection and asks for it to be closed, so exchange reads the
        // whole answer without a tail.
        const auto get = [&](const QByteArray &target) {
            QTcpSocket socket;
            socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
            socket.waitForConnected(5000);
            return exchange(socket, "GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        };
        QVERIFY(get("/d/e/f?q").endsWith("exact"));
        QVERIFY(get("/d/e/g").endsWith("long-prefix"));
        QVERIFY(get("/d/x").endsWith("short-prefix"));
        QVERIFY(get("/other").startsWith("HTTP/1.1 404 "));
    }

    void keepsConnectionAliveBetweenRequests()
    {
        TestHttpServer server;
        ScriptedResponse response;
        response.body = "one";
        server.route(QStringLiteral("/k"), response);
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(socket.waitForConnected(5000));
        // Without Connection: close the socket stays open, so the tail "one" is the only way
        // exchange can tell that the answer ended.
        const QByteArray request = "GET /k HTTP/1.1\r\nHost: h\r\n\r\n";
        const QByteArray first = exchange(socket, request, "one");
        QVERIFY(first.endsWith("one"));
        QVERIFY(!first.contains("Connection: close"));
        const QByteArray second = exchange(socket, request, "one");
        QVERIFY(second.endsWith("one"));
        // Both requests were served over the same socket.
        QCOMPARE(server.requestCount(QStringLiteral("/k")), 2);
    }

    void shapesBody_data()
    {
        QTest::addColumn<ScriptedResponse>("response");
        QTest::addColumn<QByteArray>("expected");

        ScriptedResponse noLength;
        noLength.body = "until-close";
        noLength.sendContentLength = false;
        // With no Content-Length the server marks the answer Connection: close and ends it by
        // closing.
        QTest::newRow("no Content-Length, ends at close")
            << noLength << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil-close");

        ScriptedResponse shortBody;
        shortBody.body = "abc";
        shortBody.announcedLength = 10;
        shortBody.closeAfterBody = true;
        // Announces 10 bytes, sends 3 and closes; the service-link test uses this to act as a
        // dropped connection.
        QTest::newRow("shorter than announced")
            << shortBody << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc");

        ScriptedResponse noContent;
        noContent.status = 204;
        noContent.body = "ignored";
        noContent.closeAfterBody = true;
        // A 204 drops the scripted body and gets no Content-Length header.
        QTest::newRow("204 has no body") << noContent
                                         << QByteArray("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");

        ScriptedResponse chunked;
        chunked.body = "abcdefg";
        chunked.chunkSize = 3;
        chunked.headers.append({ QByteArray("Transfer-Encoding"), QByteArray("chunked") });
        chunked.closeAfterBody = true;
        // 7 bytes in chunks of 3 become chunks of 3, 3 and 1 with hex sizes, then the zero chunk
        // and an empty trailer.
        QTest::newRow("chunked encoding")
            << chunked
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                          "3\r\nabc\r\n3\r\ndef\r\n1\r\ng\r\n0\r\n\r\n");

        ScriptedResponse redirect;
        redirect.status = 302;
        redirect.headers.append({ QByteArray("Location"), QByteArray("/elsewhere") });
        redirect.closeAfterBody = true;
        // An empty body still gets Content-Length: 0 after the scripted Location.
        QTest::newRow("redirect")
            << redirect
            << QByteArray(
                   "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }

    void shapesBody()
    {
        QFETCH(ScriptedResponse, response);
        QFETCH(QByteArray, expected);
        TestHttpServer server;
        server.route(QStringLiteral("/x"), response);
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(socket.waitForConnected(5000));
        // Every expected answer ends with a close, so exchange needs no tail.
        QCOMPARE(exchange(socket, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"), expected);
    }

    void destructorEndsStalledConnectionsPromptly()
    {
        QTcpSocket socket;
        {
            TestHttpServer server;
            ScriptedResponse stall;
            stall.stallBeforeHeadersMs = 600000;
            server.route(QStringLiteral("/stall"), stall);
            socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
            QVERIFY(socket.waitForConnected(5000));
            socket.write("GET /stall HTTP/1.1\r\nHost: h\r\n\r\n");
            QVERIFY(socket.waitForBytesWritten(5000));
            // Waiting until the request is recorded makes sure the server is inside the stall when
            // it is destroyed.
            QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(QStringLiteral("/stall")), 1, 5000);
        } // would hang for ten minutes if the stall ignored the shutdown
        // Once the destructor has returned, the client must see the connection closed.
        socket.waitForDisconnected(5000);
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    }

    void servesTlsWithGeneratedCertificate()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QString caPath;
        const TestHttpServer::TlsFiles files = TestHttpServer::makeCertificates(folder.path(), &caPath);
        TestHttpServer server(files);
        // With TLS files the base URL switches to https and the name localhost.
        QCOMPARE(server.baseUrl(), QStringLiteral("https://localhost:%1").arg(server.port()));
        ScriptedResponse response;
        response.body = "secure";
        response.closeAfterBody = true;
        server.route(QStringLiteral("/s"), response);

        QSslSocket socket;
        QSslConfiguration configuration = socket.sslConfiguration();
        // Only the generated CA is trusted, so the handshake succeeds only if the server
        // certificate chains to it and matches localhost.
        configuration.setCaCertificates(QSslCertificate::fromPath(caPath));
        socket.setSslConfiguration(configuration);
        socket.connectToHostEncrypted(QStringLiteral("localhost"), server.port());
        QVERIFY2(socket.waitForEncrypted(10000), qPrintable(socket.errorString()));
        QVERIFY(exchange(socket, "GET /s HTTP/1.1\r\nHost: localhost\r\n\r\n").endsWith("\r\n\r\nsecure"));
    }
};

QTEST_GUILESS_MAIN(TestHttpServerTest)
#include "tst_testhttpserver.moc"
