#include "launcher/VexelQuillmere.h"

#include "service/DataFolder.h"
#include "update/UpdateState.h"
#include "update/UpdaterWorker.h"
#include "update/VersionCheck.h"

#include <QThread>

namespace {

std::function<bool(QThread *, UpdaterWorker *)> &workerHook()
{
    static std::function<bool(QThread *, UpdaterWorker *)> hook;
    return hook;
}

} // namespace

void VexelQuillmere::setWorkerHookForTesting(std::function<bool(QThread *, UpdaterWorker *)> hook)
{
    workerHook() = std::move(hook);
}

void VexelQuillmere::startUpdater()
{
    const QString address = serviceAddress();
    if (address.isEmpty()) {
        setStatusAnimation(sadAnimation);
        ui.lblStatusCli->setText(QStringLiteral("Não foi possível conectar ao servidor de atualização."));
        ui.lblQuantArqu->setVisible(false);
        ui.lblMbsClient->setVisible(false);
        // An update a killed launcher left unfinished may have left the client half replaced.
        ui.btPlayGame->setEnabled(isClientPresent() && !isUnfinishedUpdateMarked());
        return;
    }

    workerThread = new QThread(this);
    worker = new UpdaterWorker(address);
    worker->moveToThread(workerThread);

    // The window handles finished before the thread is asked to quit, and the worker goes only
    // once its thread has finished.
    connect(workerThread, &QThread::started, worker, &UpdaterWorker::process);
    connect(worker, &UpdaterWorker::statusChanged, ui.lblStatusCli, &QLabel::setText);
    connect(worker, &UpdaterWorker::progressChanged, ui.progressBar, &ImageProgressBar::setValue);
    connect(worker, &UpdaterWorker::filesChanged, this, &VexelQuillmere::showFilesText);
    connect(worker, &UpdaterWorker::mbChanged, this, &VexelQuillmere::showMegabytesText);
    connect(worker, &UpdaterWorker::imageChanged, this, &VexelQuillmere::setStatusAnimation);
    connect(worker, &UpdaterWorker::finished, this, &VexelQuillmere::handleFinished);
    connect(worker, &UpdaterWorker::finished, workerThread, &QThread::quit);
    connect(workerThread, &QThread::finished, worker, &QObject::deleteLater);
    connect(workerThread, &QThread::finished, workerThread, &QObject::deleteLater);

    if (workerHook() && !workerHook()(workerThread, worker))
        return;
    workerThread->start(QThread::InheritPriority);
}

void VexelQuillmere::showFilesText(const QString &text)
{
    ui.lblQuantArqu->setVisible(!text.isEmpty());
    ui.lblQuantArqu->setText(text);
}

void VexelQuillmere::showMegabytesText(const QString &text)
{
    ui.lblMbsClient->setVisible(!text.isEmpty());
    ui.lblMbsClient->setText(text);
}

void VexelQuillmere::handleFinished(bool success, const QString &error)
{
    if (success) {
        setStatusAnimation(waitingAnimation);
        ui.lblStatusCli->setText(QStringLiteral("Cliente Atualizado"));
        ui.lblQuantArqu->setVisible(false);
        ui.lblMbsClient->setVisible(false);
        ui.progressBar->setValue(100);
        ui.btPlayGame->setEnabled(true);
        return;
    }
    setStatusAnimation(sadAnimation);
    ui.lblStatusCli->setText(error.isEmpty()
            ? QStringLiteral("Não foi possível verificar atualização. Você pode tentar jogar mesmo assim.")
            : error);
    ui.lblQuantArqu->setVisible(false);
    ui.lblMbsClient->setVisible(false);
    // A client left half-updated is not offered, even though its executables are there.
    ui.btPlayGame->setEnabled(isClientPresent() && !isUpdateIncomplete());
}

// A run still going when the window goes is asked to stop and waited for: the thread object is our
// child, and destroying a running thread aborts the process.
void VexelQuillmere::stopWorkerThread()
{
    if (!workerThread || !workerThread->isRunning())
        return;
    workerThread->requestInterruption();
    workerThread->quit();
    workerThread->wait();
}
