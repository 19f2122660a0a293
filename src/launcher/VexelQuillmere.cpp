/*
 * Builds the launcher window and sets its start-up order: frameless chrome, a waiting status with
 * Play off and progress at zero, scroll area and application styling, button wiring, the news, and
 * then a deferred start of the updater. serviceAddress picks between a test callable kept in a
 * function-local static and the real service link request. setStatusAnimation replaces the status
 * movie whenever the worker or the finish handlers change the picture. The destructor stops the
 * worker thread before it drops any slide transition.
 */
#include "launcher/VexelQuillmere.h"

#include "launcher/LauncherResources.h"
#include "service/ServiceLink.h"

#include <QApplication>
#include <QMovie>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>

namespace {

// Set on qApp rather than on the window, so it styles every vertical scroll bar and scroll area in
// the process; the zero-height add-line and sub-line rules hide the arrow buttons.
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

// Starts as an empty callable, so serviceAddress makes the real request until a test sets one.
std::function<QString()> &serviceLinkOverride()
{
    static std::function<QString()> link;
    return link;
}

} // namespace

// Paths into the Qt resource system, marked by the ":/" prefix.
const QString VexelQuillmere::waitingAnimation = QStringLiteral(":/Animated/Assets_FLINTOR_WAITING.gif");
const QString VexelQuillmere::sadAnimation = QStringLiteral(":/Animated/Assets_FLINTOR_SAD.gif");

// The update server's address, or empty. Asked at start-up and by Play's failure reports.
QString VexelQuillmere::serviceAddress()
{
    // An empty std::function tests false, so handing setServiceLinkForTesting an empty callable
    // brings back the real request.
    if (serviceLinkOverride())
        return serviceLinkOverride()();
    return requestServiceLink(serviceKey());
}

void VexelQuillmere::setServiceLinkForTesting(std::function<QString()> link)
{
    serviceLinkOverride() = std::move(link);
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
    // Every ui member is unusable before this call.
    ui.setupUi(this);

    // Must follow setupUi: setStatusAnimation sizes the movie from ui.statusImg.
    setStatusAnimation(waitingAnimation);
    // Play stays off until handleFinished or startUpdater's no-server branch turns it on.
    ui.btPlayGame->setEnabled(false);
    ui.progressBar->setValue(0);
    ui.lblStatusCli->setText(QStringLiteral("Conectando ao Servidor..."));
    ui.lblQuantArqu->setVisible(false);
    ui.lblMbsClient->setVisible(false);

    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Resizable content follows the viewport's width, and horizontal scrolling is off, so news
    // rows wrap instead of scrolling sideways.
    for (QScrollArea *area : { ui.renderNews, ui.renderAllXML }) {
        area->setFrameShape(QFrame::NoFrame);
        area->setWidgetResizable(true);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    }
    qApp->setStyleSheet(QString::fromUtf8(applicationStyleSheet));

    connect(ui.btClose, &QPushButton::clicked, this, &QWidget::close);
    connect(ui.btMin, &QPushButton::clicked, this, &QWidget::showMinimized);
    // on_btnPlay_clicked has the form's by-name shape, but the form holds no btnPlay, so the
    // connectSlotsByName at the end of setupUi connects nothing and warns "No matching signal";
    // that warning is expected. This is the slot's only connection: a button named btnPlay would
    // add a second one, and one click would start the client twice.
    connect(ui.btPlayGame, &QPushButton::clicked, this, &VexelQuillmere::on_btnPlay_clicked);
    connect(ui.criarConta, &QPushButton::clicked, this, &VexelQuillmere::openAccountPage);
    connect(ui.instagram, &QPushButton::clicked, this, &VexelQuillmere::openSocialPage);
    connect(ui.discord, &QPushButton::clicked, this, &VexelQuillmere::openChatInvite);

    loadNews();

    // The string-based SLOT is resolved at run time, so startUpdater must stay declared as a slot.
    // The call comes from the event loop, after main has shown the window and entered exec.
    QTimer::singleShot(200, this, SLOT(startUpdater()));
}

VexelQuillmere::~VexelQuillmere()
{
    // The destructor body runs before the QObject children are deleted, so the thread is waited
    // for and the animations are removed while the scene they move still exists.
    stopWorkerThread();
    dropSlideTransition();
}

void VexelQuillmere::setStatusAnimation(const QString &path)
{
    if (statusMovie) {
        statusMovie->stop();
        // The old movie is deleted later, not here, because the label still shows it until the
        // setMovie below.
        statusMovie->deleteLater();
    }
    statusMovie = new QMovie(path, QByteArray(), this);
    // All frames stay decoded, so a looping GIF is not decoded again on each pass.
    statusMovie->setCacheMode(QMovie::CacheAll);
    // The movie is scaled to the label's size at this moment; a later resize of the label does not
    // rescale it.
    statusMovie->setScaledSize(ui.statusImg->size());
    ui.statusImg->setAlignment(Qt::AlignCenter);
    ui.statusImg->setMovie(statusMovie);
    statusMovie->start();
}
