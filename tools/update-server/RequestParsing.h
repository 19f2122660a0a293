#pragma once

#include <QByteArray>
#include <QString>

namespace httplib {
struct Request;
}

// What the server reads from a request before it answers: query parameters and the report body.
// Kept apart from the answers so the fuzz tests call them on arbitrary input.

// The first value of a query parameter, decoded from UTF-8; empty when it is missing.
QString param(const httplib::Request &req, const char *name);

// A revision of the "from" parameter: decimal, -1 for a client without one.
bool parseRevision(const QString &text, qint64 *revision);

// Eight hexadecimal digits, either case.
bool isCrcText(const QString &text);

// Whether a posted body is a report the server stores: a JSON object.
bool isReportBody(const QByteArray &body);
