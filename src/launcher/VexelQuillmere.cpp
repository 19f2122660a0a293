#include "launcher/VexelQuillmere.h"

#include "service/ServiceLink.h"
#include "update/UpdateState.h"
#include "update/UpdaterWorker.h"
#include "update/VersionCheck.h"

#include <QApplication>
#include <QMovie>
#include <QPropertyAnimation>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>

#include "launcher/AnimatedPixmap.h"
#include "launcher/LauncherResources.h"

namespace {

const QString waitingAnimation = QStringLiteral(":/Animated/Assets_FLINTOR_WAITING.gif");
const QString sadAnimation = QStringLiteral(":/Animated/Assets_FLINTOR_SAD.gif");

const char applicationStyleSheet[]
    = "\n\n    QScrollBar:vertical {\n        background: #141821;\n        width: 8px;\n"
      "        margin: 0px;\n        border-radius: 4px;\n    }\n\n"
      "    QScrollBar::handle:vertical {\n        background: #2f8ed8;\n"
      "        border-radius: 4px;\n        min-height: 30px;\n    }\n\n"
      "    QScrollBar::handle:vertical:hover {\n        background: #6BF4FC;\n    }\n\n"
      "    QScrollBar::add-line:vertical,\n    QScrollBar::sub-line:vertical {\n"
      "        height: 0px;\n        border: none;\n        background: transparent;\n"
      "    }\n\n"
      "    QScrollBar::add-page:vertical,\n    QScrollBar::sub-page:vertical {\n"
      "        background: transparent;\n    }\n\n"
      "    QScrollArea {\n        border: 1px solid #0a182d;\n        border-radius: 8px;\n"
      "        background: #131823;\n    }\n\n"
      "    QScrollArea::viewport {\n        background: transparent;\n    }\n\n    ";

std::function<QString()> &serviceLinkOverride()
{
    static std::function<QString()> link;
    return link;
}

std::function<bool(QThread *, UpdaterWorker *)> &workerHook()
{
    static std::function<bool(QThread *, UpdaterWorker *)> hook;
    return hook;
}

} // namespace

// The update server's address, or empty. Also asked by Play's failure reports.
QString VexelQuillmere::serviceAddress()
{
    if (serviceLinkOverride())
        return serviceLinkOverride()();
    return requestServiceLink(serviceKey());
}

void VexelQuillmere::setServiceLinkForTesting(std::function<QString()> link)
{
    serviceLinkOverride() = std::move(link);
}

void VexelQuillmere::setWorkerHookForTesting(std::function<bool(QThread *, UpdaterWorker *)> hook)
{
    workerHook() = std::move(hook);
}

VexelQuillmere::VexelQuillmere(QWidget *parent)
    : QMainWindow(parent)
    , statusMovie(nullptr)
    , workerThread(nullptr)
    , worker(nullptr)
    , dragging(false)
    , slideScene(nullptr)
    , slideItem(nullptr)
    , slideTimer(nullptr)
    , currentSlide(0)
{
    ensureLauncherResources();
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    ui.setupUi(this);

    setStatusAnimation(waitingAnimation);
    ui.btPlayGame->setEnabled(false);
    ui.progressBar->setValue(0);
    ui.lblStatusCli->setText(QStringLiteral("Conectando ao Servidor..."));
    ui.lblQuantArqu->setVisible(false);
    ui.lblMbsClient->setVisible(false);

    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    for (QScrollArea *area : { ui.renderNews, ui.renderAllXML }) {
        area->setFrameShape(QFrame::NoFrame);
        area->setWidgetResizable(true);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    }
    qApp->setStyleSheet(QString::fromUtf8(applicationStyleSheet));

    connect(ui.btClose, &QPushButton::clicked, this, &QWidget::close);
    connect(ui.btMin, &QPushButton::clicked, this, &QWidget::showMinimized);
    connect(ui.btPlayGame, &QPushButton::clicked, this, &VexelQuillmere::on_btnPlay_clicked);
    connect(ui.criarConta, &QPushButton::clicked, this, &VexelQuillmere::openAccountPage);
    connect(ui.instagram, &QPushButton::clicked, this, &VexelQuillmere::openSocialPage);
    connect(ui.discord, &QPushButton::clicked, this, &VexelQuillmere::openChatInvite);

    loadNews();

    QTimer::singleShot(200, this, SLOT(startUpdater()));
}

VexelQuillmere::~VexelQuillmere()
{
    // A run still going when the window goes is asked to stop and waited for: the thread object is
    // our child, and destroying a running thread aborts the process.
    stopWorkerThread();

    // A transition in flight must not move items of a scene that is going away.
    delete slideOutgoing.data();
    delete slideIncoming.data();
    delete slideOutgoingWrapper.data();
    delete slideIncomingWrapper.data();
}

void VexelQuillmere::stopWorkerThread()
{
    if (!workerThread || !workerThread->isRunning())
        return;
    workerThread->requestInterruption();
    workerThread->quit();
    workerThread->wait();
}

void VexelQuillmere::startUpdater()
{
    const QString address = serviceAddress();
    if (address.isEmpty()) {
        setStatusAnimation(sadAnimation);
        ui.lblStatusCli->setText(QStringLiteral("Não foi possível conectar ao servidor de atualização."));
        ui.lblQuantArqu->setVisible(false);
        ui.lblMbsClient->setVisible(false);
        ui.btPlayGame->setEnabled(isClientPresent());
        return;
    }

    workerThread = new QThread(this);
    worker = new UpdaterWorker(address);
    worker->moveToThread(workerThread);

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
    ui.btPlayGame->setEnabled(isClientPresent() && !isUpdateIncomplete());
}

void VexelQuillmere::setStatusAnimation(const QString &path)
{
    if (statusMovie) {
        statusMovie->stop();
        statusMovie->deleteLater();
    }
    statusMovie = new QMovie(path, QByteArray(), this);
    statusMovie->setCacheMode(QMovie::CacheAll);
    statusMovie->setScaledSize(ui.statusImg->size());
    ui.statusImg->setAlignment(Qt::AlignCenter);
    ui.statusImg->setMovie(statusMovie);
    statusMovie->start();
}
