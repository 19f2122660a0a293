/*
 * Picks the error reports out of a test server's recorded requests and parses each body as a JSON
 * object.
 */
#include "ReceivedReports.h"

#include <QJsonDocument>

QList<QJsonObject> receivedReports(const TestHttpServer &server)
{
    QList<QJsonObject> found;
    for (const RecordedRequest &request : server.requests()) {
        // The path is compared exactly, without the query. A body that is not a JSON object yields
        // an empty object, which is still counted.
        if (request.path == "/report_error.php")
            found.append(QJsonDocument::fromJson(request.body).object());
    }
    return found;
}

QList<QJsonObject> receivedReports(const TestHttpServer &server, const QString &stage)
{
    QList<QJsonObject> found;
    for (const QJsonObject &report : receivedReports(server)) {
        // A report with no stage member reads as an empty string.
        if (reportText(report, QStringLiteral("stage")) == stage)
            found.append(report);
    }
    return found;
}

QString reportText(const QJsonObject &report, const QString &member)
{
    return report.value(member).toString();
}
