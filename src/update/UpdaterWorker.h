#pragma once

#include "update/UpdateCallbacks.h"
#include "update/UpdateSignature.h"

#include <QObject>
#include <QString>

// Runs one update on its own thread. Created without a parent, moved to its thread, process()
// connected to the thread's started(). Emits finished exactly once, right after one imageChanged.
class UpdaterWorker : public QObject
{
    Q_OBJECT

public:
    explicit UpdaterWorker(const QString &baseUrl);
    ~UpdaterWorker() override;

signals:
    void progressChanged(int value);
    void statusChanged(QString text);
    void filesChanged(QString text);
    void mbChanged(QString text);
    void imageChanged(QString path);
    void finished(bool success, QString error);

public slots:
    void process();

private:
    void runIncrementalBranch(bool integrityMode);
    // manifest: the signed version manifest the archive must match; null for an unsigned launcher.
    void runFullInstallation(bool newFull, const QString &remote, const SignedVersion *manifest);
    bool applyIncrementalUpdate(QString *playerMessage);
    ProgressCallback progressEmitter();
    TextCallback textEmitter(void (UpdaterWorker::*signal)(QString));
    void fail(const QString &error);
    void failReported(const QString &stage, const QString &message, const QString &file, const QString &error,
        const QString &detail = QString());

    QString baseUrl;
};

// First step of every run: ends the client's dx.exe and gl.exe. Sets updateIncomplete when either fails.
bool closeRunningClients(const QString &baseUrl);
