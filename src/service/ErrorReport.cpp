/*
 * Builds one JSON error report from the caller's fields plus local state read at send time, namely
 * the stored revision and the installed version, and posts it through postJson.
 */
#include "service/ErrorReport.h"

#include "service/DataFolder.h"
#include "service/HttpTransport.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

void sendErrorReport(const QString &baseUrl, const QString &stage, const QString &message, const QString &file,
    qint64 remoteRevision, int errorCode, const QString &detail)
{
    // A blank base address returns before any file is read or any JSON is built.
    if (baseUrl.trimmed().isEmpty())
        return;

    QJsonObject report;
    report.insert(QStringLiteral("source"), QStringLiteral("VexelQuillmereLauncher"));
    report.insert(QStringLiteral("build"), QStringLiteral("QueueV7"));
    report.insert(QStringLiteral("timeUtc"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    // Each text field is cut to a fixed length with left(), which bounds the report's size; a
    // shorter string goes in whole.
    report.insert(QStringLiteral("stage"), stage.left(80));
    report.insert(QStringLiteral("message"), message.left(1200));
    report.insert(QStringLiteral("file"), file.left(700));
    report.insert(QStringLiteral("detail"), detail.left(1800));
    report.insert(QStringLiteral("errorCode"), errorCode);
    // Is -1 when the revision file is missing or malformed, so the server can tell that apart from
    // revision 0.
    report.insert(QStringLiteral("localRevision"), QJsonValue(readLocalRevision()));
    report.insert(QStringLiteral("remoteRevision"), QJsonValue(remoteRevision));
    report.insert(QStringLiteral("clientVersion"), readLocalVersion().left(120));

    // The base address is used as given: only the emptiness test looks at it trimmed.
    QByteArray ignored;
    // The answer body goes into a local that is then dropped, and a failed post is not retried.
    postJson(
        baseUrl + QStringLiteral("/report_error.php"), QJsonDocument(report).toJson(QJsonDocument::Compact), &ignored);
}
