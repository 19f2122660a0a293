// downloadContinuing: which answers continue a partial file, which replace it, which fail without
// touching it, and which failures count as network failures worth another try.

#include "TestHttpServer.h"
#include "TestTree.h"
#include "service/HttpTransport.h"

#include <QTemporaryDir>
#include <QtTest>

// Qt Test runs each private slot as a test case, and runs answersToARange once for each row that
// answersToARange_data adds.
class ContinuedDownloadTest : public QObject
{
    Q_OBJECT

private slots:
    void answersToARange_data();
    void answersToARange();
    void sendsNoRangeForAFreshFile();
};

void ContinuedDownloadTest::answersToARange_data()
{
    QTest::addColumn<ScriptedResponse>("response");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("fileAfter");
    QTest::addColumn<bool>("networkFailure");

    // The Content-Range header is added only when the text is non-empty, so the
    // 206_without_content_range row sends a 206 with no such header at all.
    const auto partial = [](int status, const QByteArray &contentRange, const QByteArray &body) {
        ScriptedResponse response = answer(status, body);
        if (!contentRange.isEmpty())
            response.headers.append({ "Content-Range", contentRange });
        return response;
    };
    // The file holds "hello " (6 of 11 bytes); the whole is "hello world".
    QTest::newRow("206_matching") << partial(206, "bytes 6-10/11", "world") << true << QByteArray("hello world")
                                  << false;
    // A 200 sends the whole body, so the partial file is replaced rather than appended to. That is
    // why keptBytes is expected to be 0 in this case.
    QTest::newRow("200_starts_over") << answer(200, "hello world") << true << QByteArray("hello world") << false;
    // A 206 is only accepted when its range starts at 6, runs to byte 10 and names a total of 11.
    // Any other start, end or total, or an unknown total, fails and leaves "hello " as it was.
    QTest::newRow("206_other_start") << partial(206, "bytes 5-10/11", " world") << false << QByteArray("hello ")
                                     << false;
    QTest::newRow("206_other_total") << partial(206, "bytes 6-11/12", "world!") << false << QByteArray("hello ")
                                     << false;
    QTest::newRow("206_not_to_the_end") << partial(206, "bytes 6-8/11", "wor") << false << QByteArray("hello ")
                                        << false;
    QTest::newRow("206_unknown_total") << partial(206, "bytes 6-10/*", "world") << false << QByteArray("hello ")
                                       << false;
    QTest::newRow("206_without_content_range")
        << partial(206, QByteArray(), "world") << false << QByteArray("hello ") << false;
    QTest::newRow("416") << partial(416, "bytes */11", "no") << false << QByteArray("hello ") << false;
    QTest::newRow("404") << answer(404, "missing") << false << QByteArray("hello ") << false;
    // Only this 503 counts as a network failure. The 404 and 416 rows fail with networkFailure
    // false.
    QTest::newRow("503") << answer(503, "busy") << false << QByteArray("hello ") << true;
    // The response announces 5 bytes but closes after sending 2. The 2 bytes that arrived stay
    // appended, giving "hello wo", and the broken connection is reported as a network failure.
    ScriptedResponse cut = partial(206, "bytes 6-10/11", "wo");
    cut.announcedLength = 5;
    cut.closeAfterBody = true;
    QTest::newRow("206_cut_short") << cut << false << QByteArray("hello wo") << true;
}

void ContinuedDownloadTest::answersToARange()
{
    QFETCH(ScriptedResponse, response);
    QFETCH(bool, ok);
    QFETCH(QByteArray, fileAfter);
    QFETCH(bool, networkFailure);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("file.part"));
    // These 6 bytes on disk match the offset 6 passed below, against an expected total of 11.
    writeFile(path, QByteArray("hello "));
    TestHttpServer server;
    server.route(QStringLiteral("/file"), response);

    QList<qint64> received;
    // The progress callback keeps each done value, so the last one can be checked against the
    // whole-file size.
    const ContinuedDownload result = downloadContinuing(server.baseUrl() + QStringLiteral("/file"), path, 6, 11,
        [&received](qint64 done, qint64) { received.append(done); }, {}, {});
    QCOMPARE(result.ok, ok);
    QCOMPARE(readFile(path), fileAfter);
    QCOMPARE(result.networkFailure, networkFailure);
    // Exactly one request is expected in every row, including the network-failure rows.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().headers.value("range"), QByteArray("bytes=6-"));
    if (ok) {
        QCOMPARE(received.last(), qint64(11)); // whole-file figures, continued or not
        // keptBytes counts the bytes from the old file that were kept: 6 when a 206 continued it,
        // 0 when a 200 restarted it.
        QCOMPARE(result.keptBytes, response.status == 206 ? qint64(6) : qint64(0));
    }
}

void ContinuedDownloadTest::sendsNoRangeForAFreshFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("file.part"));
    TestHttpServer server;
    server.route(QStringLiteral("/file"), answer(200, "hello world"));

    // With offset 0 no Range header may be sent, and the 200 body becomes the whole file.
    QVERIFY(downloadContinuing(server.baseUrl() + QStringLiteral("/file"), path, 0, 11, {}, {}, {}).ok);
    QCOMPARE(readFile(path), QByteArray("hello world"));
    QVERIFY(!server.requests().first().headers.contains("range"));
}

QTEST_GUILESS_MAIN(ContinuedDownloadTest)
#include "tst_continueddownload.moc"
