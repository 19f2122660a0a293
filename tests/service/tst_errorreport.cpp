/*
 * Tests sendErrorReport by sending each report to a local TestHttpServer and inspecting the
 * request it recorded. The requests are read right after sendErrorReport returns, so the tests
 * rely on the call finishing its request before it returns. init points the data folder at a
 * temporary directory and deletes the revision and version files; a report's localRevision and
 * clientVersion therefore come either from files the test wrote or show up as unknown. The tests
 * cover the JSON layout and member types, the length limits, escaping, blank base addresses,
 * server errors that are ignored, and how the base address is joined with the report path.
 */
#include "TestHttpServer.h"
#include "TestTree.h"
#include "service/DataFolder.h"
#include "service/ErrorReport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

class ErrorReportTest : public QObject
{
    Q_OBJECT

private:
    // A temporary data folder shared by all tests; init deletes the state files in it before each
    // one.
    QTemporaryDir m_data;

    // Sends one report to a fresh server and returns what it received.
    static RecordedRequest sendAndReceive(const QString &stage, const QString &message, const QString &file,
        qint64 remoteRevision, int errorCode, const QString &detail)
    {
        // A new server for every report, so no request from an earlier call can be returned.
        TestHttpServer server;
        ScriptedResponse ok;
        ok.body = "ok";
        server.route(QStringLiteral("/report_error.php"), ok);
        sendErrorReport(server.baseUrl(), stage, message, file, remoteRevision, errorCode, detail);
        const QList<RecordedRequest> requests = server.requests();
        // Zero requests, or more than one, give a default-built request; its empty method and body
        // then make the caller's comparisons fail instead of checking the wrong request.
        return requests.size() == 1 ? requests.first() : RecordedRequest();
    }

private slots:
    void init()
    {
        QVERIFY(m_data.isValid());
        setDataFolderPathForTesting(m_data.path());
        QFile::remove(m_data.filePath(QStringLiteral(".quillmere_revision")));
        QFile::remove(m_data.filePath(QStringLiteral("client/version")));
    }

    // Runs once after all tests and clears the data folder override, so the default location is in
    // effect again.
    void cleanupTestCase() { setDataFolderPathForTesting(QString()); }

    void postsCompactReportWithAllMembers()
    {
        // The state files are written before sending because the report carries their contents: 42
        // becomes localRevision, and the padded version is trimmed to 2.0.1.
        QVERIFY(tryWriteFile(m_data.filePath(QStringLiteral(".quillmere_revision")), "42\n"));
        QVERIFY(tryWriteFile(m_data.filePath(QStringLiteral("client/version")), " 2.0.1 \n"));
        // The remote revision, 4294967301, is larger than 2^32, so it would be damaged if it were
        // stored in 32 bits anywhere along the way.
        const RecordedRequest request = sendAndReceive(QStringLiteral("validacao_crc"),
            QStringLiteral("CRC32 do arquivo baixado não confere com o publicado."), QStringLiteral("data/x.dll"),
            4294967301LL, 5, QStringLiteral("esperado 0A1B2C3D"));
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/report_error.php"));
        QCOMPARE(request.headers.value("user-agent"), QByteArray("VexelQuillmere"));
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json; charset=utf-8"));

        QJsonParseError error;
        const QJsonObject report = QJsonDocument::fromJson(request.body, &error).object();
        // The body must parse as one JSON object before its members are checked.
        QCOMPARE(error.error, QJsonParseError::NoError);
        // Compact: exactly what the writer makes of the members, no spaces or line breaks added.
        QCOMPARE(request.body, QJsonDocument(report).toJson(QJsonDocument::Compact));
        QVERIFY(!request.body.contains('\n'));
        // QJsonObject::keys returns the names sorted, so this comparison checks that exactly these
        // eleven members are present, not the order they appear in the body.
        QStringList keys = report.keys();
        QCOMPARE(keys,
            QStringList({ QStringLiteral("build"), QStringLiteral("clientVersion"), QStringLiteral("detail"),
                QStringLiteral("errorCode"), QStringLiteral("file"), QStringLiteral("localRevision"),
                QStringLiteral("message"), QStringLiteral("remoteRevision"), QStringLiteral("source"),
                QStringLiteral("stage"), QStringLiteral("timeUtc") }));
        // source and build are fixed values that do not depend on the arguments.
        QCOMPARE(report.value(QLatin1String("source")).toString(), QStringLiteral("VexelQuillmereLauncher"));
        QCOMPARE(report.value(QLatin1String("build")).toString(), QStringLiteral("QueueV7"));
        // timeUtc must be a UTC timestamp with whole seconds, a T between date and time, and a
        // trailing Z, with nothing after it.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                    .match(report.value(QLatin1String("timeUtc")).toString())
                    .hasMatch());
        QCOMPARE(report.value(QLatin1String("stage")).toString(), QStringLiteral("validacao_crc"));
        QCOMPARE(report.value(QLatin1String("message")).toString(),
            QStringLiteral("CRC32 do arquivo baixado não confere com o publicado."));
        QCOMPARE(report.value(QLatin1String("file")).toString(), QStringLiteral("data/x.dll"));
        QCOMPARE(report.value(QLatin1String("detail")).toString(), QStringLiteral("esperado 0A1B2C3D"));
        // The numbers are checked in the raw body with the comma after them, so they must be
        // written as bare JSON integers, not as quoted strings or with a fraction.
        QVERIFY(request.body.contains("\"errorCode\":5,"));
        QVERIFY(request.body.contains("\"localRevision\":42,"));
        // A revision beyond 32 bits must not be cut on the way.
        QVERIFY2(request.body.contains("\"remoteRevision\":4294967301,"), request.body.constData());
        QCOMPARE(report.value(QLatin1String("clientVersion")).toString(), QStringLiteral("2.0.1"));
    }

    // The limits, counted in UTF-16 units, are stage 80, message 1200, file 700, detail 1800 and
    // clientVersion 120. The rows sit below, exactly at, one over and well over each limit.
    void cutsTextsInUtf16Units_data()
    {
        QTest::addColumn<int>("stageLength");
        QTest::addColumn<int>("messageLength");
        QTest::addColumn<int>("fileLength");
        QTest::addColumn<int>("detailLength");
        QTest::addColumn<int>("versionLength");
        QTest::newRow("over every limit") << 100 << 1500 << 900 << 2500 << 200;
        QTest::newRow("exactly at every limit") << 80 << 1200 << 700 << 1800 << 120;
        QTest::newRow("one over every limit") << 81 << 1201 << 701 << 1801 << 121;
        QTest::newRow("short") << 3 << 4 << 0 << 0 << 1;
    }

    void cutsTextsInUtf16Units()
    {
        QFETCH(int, stageLength);
        QFETCH(int, messageLength);
        QFETCH(int, fileLength);
        QFETCH(int, detailLength);
        QFETCH(int, versionLength);
        // "ã" is one UTF-16 unit but two UTF-8 bytes: a cut counting bytes would differ.
        const auto text = [](int length) { return QString(length, QChar(0x00E3)); };
        // clientVersion is read from the client/version file, so its length is set by writing that
        // file rather than by passing an argument.
        QVERIFY(tryWriteFile(m_data.filePath(QStringLiteral("client/version")), text(versionLength).toUtf8()));
        const RecordedRequest request
            = sendAndReceive(text(stageLength), text(messageLength), text(fileLength), -1, 0, text(detailLength));
        const QJsonObject report = QJsonDocument::fromJson(request.body).object();
        // A stage of 81 units must come back as its first 80 units, and one of 3 units must come
        // back whole; the other members follow the same rule with their own limits.
        QCOMPARE(report.value(QLatin1String("stage")).toString(), text(qMin(stageLength, 80)));
        QCOMPARE(report.value(QLatin1String("message")).toString(), text(qMin(messageLength, 1200)));
        QCOMPARE(report.value(QLatin1String("file")).toString(), text(qMin(fileLength, 700)));
        QCOMPARE(report.value(QLatin1String("detail")).toString(), text(qMin(detailLength, 1800)));
        QCOMPARE(report.value(QLatin1String("clientVersion")).toString(), text(qMin(versionLength, 120)));
    }

    void reportsMissingLocalStateAsUnknown()
    {
        // No state files exist after init and the remote revision passed is -1. Both revisions
        // must therefore appear as -1, and the missing version and the null file as empty strings.
        const RecordedRequest request = sendAndReceive(QStringLiteral("s"), QStringLiteral("m"), QString(), -1, 0, {});
        QVERIFY2(request.body.contains("\"localRevision\":-1,"), request.body.constData());
        QVERIFY(request.body.contains("\"remoteRevision\":-1,"));
        QVERIFY(request.body.contains("\"clientVersion\":\"\","));
        QVERIFY(request.body.contains("\"file\":\"\","));
    }

    void keepsQuotesBackslashesAndLineFeeds()
    {
        // Quotes, a backslash, a line feed and a tab all need escaping in JSON. Decoding must give
        // the text back exactly, and the raw body must still contain no line feed.
        const QString awkward = QStringLiteral("say \"hi\"\\path\nnext\tline");
        const RecordedRequest request = sendAndReceive(awkward, awkward, awkward, 1, -3, awkward);
        const QJsonObject report = QJsonDocument::fromJson(request.body).object();
        for (const char *member : { "stage", "message", "file", "detail" })
            QCOMPARE(report.value(QLatin1String(member)).toString(), awkward);
        // A negative error code must travel as a signed number.
        QCOMPARE(report.value(QLatin1String("errorCode")).toInt(), -3);
        QVERIFY(!request.body.contains('\n'));
    }

    // Base addresses that are empty or contain only whitespace.
    void blankBaseAddressSendsNothing_data()
    {
        QTest::addColumn<QString>("base");
        QTest::newRow("empty") << QString();
        QTest::newRow("spaces") << QStringLiteral("   ");
        QTest::newRow("tab and line feed") << QStringLiteral("\t\n");
    }

    void blankBaseAddressSendsNothing()
    {
        QFETCH(QString, base);
        // The server has no routes but would still record any request that reached it; the check
        // is that none does.
        TestHttpServer server;
        sendErrorReport(base, QStringLiteral("s"), QStringLiteral("m"), QString(), -1, 0, QString());
        QCOMPARE(server.requests().size(), 0);
    }

    void serverFailureIsSilent_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
    }

    // A 404 or a 500 must end the report after one attempt: exactly one request arrives.
    // sendErrorReport returns nothing, so there is no result to check.
    void serverFailureIsSilent()
    {
        QFETCH(int, status);
        TestHttpServer server;
        ScriptedResponse response;
        response.status = status;
        response.body = "error";
        server.route(QStringLiteral("/report_error.php"), response);
        sendErrorReport(server.baseUrl(), QStringLiteral("s"), QStringLiteral("m"), QString(), -1, 0, QString());
        QCOMPARE(server.requestCount(QStringLiteral("/report_error.php")), 1);
    }

    // The report path is appended to the base exactly as given, so a path prefix in the base is
    // kept.
    void baseAddressIsUsedAsGiven()
    {
        TestHttpServer server;
        server.route(QStringLiteral("/prefix/report_error.php"), ScriptedResponse());
        sendErrorReport(server.baseUrl() + QStringLiteral("/prefix"), QStringLiteral("s"), QStringLiteral("m"),
            QString(), -1, 0, QString());
        QCOMPARE(server.requestCount(QStringLiteral("/prefix/report_error.php")), 1);
    }

    // Only blank bases are refused. A trailing space is not trimmed: it stays in the address and
    // is sent percent-encoded as %20 in the request target.
    void baseAddressWithTrailingSpaceKeepsTheSpace()
    {
        TestHttpServer server;
        server.route(QStringLiteral("/prefix%20/report_error.php"), ScriptedResponse());
        sendErrorReport(server.baseUrl() + QStringLiteral("/prefix "), QStringLiteral("s"), QStringLiteral("m"),
            QString(), -1, 0, QString());
        QCOMPARE(server.requests().value(0).target, QByteArray("/prefix%20/report_error.php"));
    }
};

QTEST_GUILESS_MAIN(ErrorReportTest)
#include "tst_errorreport.moc"
