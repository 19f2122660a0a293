#pragma once

#include "TestHttpServer.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// The error reports a loopback server received at "/report_error.php", as JSON objects in arrival order.
QList<QJsonObject> receivedReports(const TestHttpServer &server);

// Only those of one stage.
QList<QJsonObject> receivedReports(const TestHttpServer &server, const QString &stage);

// One member of a report as text ("stage", "message", "file", "detail", ...).
QString reportText(const QJsonObject &report, const QString &member);
