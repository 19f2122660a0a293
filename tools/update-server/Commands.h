#pragma once

#include <QMap>
#include <QString>

#include <memory>

class Repository;

// "--name value" pairs of one command line; a flag without a value maps to an empty text.
using Options = QMap<QString, QString>;

int runPublish(const Options &options);
int runSign(const Options &options);
int runServe(const Options &options);
int runReports(const Options &options);
int runHistory(const Options &options);

// Print to stderr and give the exit code: 2 for a wrong command line, 1 for a failure.
int usageError(const QString &message);
int failure(const QString &message);

// Why a command's step stopped it. Steps record it through usage() or fail(), which return false so
// a step can end with `return error->fail(...)`; the command prints it once, through exitWith().
struct CommandError
{
    bool wrongCommandLine = false;
    QString message;

    bool usage(const QString &why)
    {
        wrongCommandLine = true;
        message = why;
        return false;
    }
    bool fail(const QString &why)
    {
        wrongCommandLine = false;
        message = why;
        return false;
    }
};

// Prints the error as usageError() or failure() does and gives their exit code.
int exitWith(const CommandError &error);

// Opens the repository at folder into *repo (creating it when create is set).
bool openRepository(const QString &folder, bool create, std::unique_ptr<Repository> *repo, CommandError *error);
