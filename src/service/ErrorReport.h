#pragma once

#include <QString>

// Posts one compact JSON report to baseUrl + "/report_error.php", synchronously on the caller's
// thread; fire-and-forget. Nothing is sent when baseUrl is blank.
void sendErrorReport(const QString &baseUrl, const QString &stage, const QString &message, const QString &file,
    qint64 remoteRevision, int errorCode, const QString &detail);
