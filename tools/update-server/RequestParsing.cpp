/*
 * Checks the raw parts of a request (query parameters, the from revision, a CRC text and a report
 * body) with free functions that keep no state.
 */
#include "RequestParsing.h"

#include <httplib.h>

#include <QJsonDocument>
#include <QJsonParseError>

QString param(const httplib::Request &req, const char *name)
{
    return QString::fromStdString(req.get_param_value(name));
}

bool parseRevision(const QString &text, qint64 *revision)
{
    bool ok = false;
    *revision = text.toLongLong(&ok, 10);
    return ok && *revision >= -1;
}

bool isCrcText(const QString &text)
{
    if (text.size() != 8)
        return false;
    for (const QChar c : text) {
        // Lower case is accepted here; answerFile upper-cases the text before this check.
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
                || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

bool isReportBody(const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Valid JSON that is an array or a scalar is refused.
    return parseError.error == QJsonParseError::NoError && document.isObject();
}
