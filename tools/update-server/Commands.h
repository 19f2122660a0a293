#pragma once

#include <QMap>
#include <QString>

// "--name value" pairs of one command line; a flag without a value maps to an empty text.
using Options = QMap<QString, QString>;

int runPublish(const Options &options);
int runServe(const Options &options);
int runReports(const Options &options);
int runHistory(const Options &options);

// Print to stderr and give the exit code: 2 for a wrong command line, 1 for a failure.
int usageError(const QString &message);
int failure(const QString &message);
