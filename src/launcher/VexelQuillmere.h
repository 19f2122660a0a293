#pragma once

#include "launcher/NewsFile.h"
#include "ui_VexelQuillmere.h"

#include <QList>
#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <functional>

class AnimatedPixmap;
class QGraphicsPixmapItem;
class QGraphicsScene;
class QMovie;
class QPropertyAnimation;
class QThread;
class QTimer;
class UpdaterWorker;

// The launcher's only window: frameless, fixed layout, news, slideshow, the update's progress and
// Play. Everything here runs on the application's main thread; the update runs on workerThread.
class VexelQuillmere : public QMainWindow
{
    Q_OBJECT

public:
    explicit VexelQuillmere(QWidget *parent = nullptr);
    ~VexelQuillmere() override;

    // Test seams. The first replaces the service link request (key and endpoint) by a callable
    // giving the update server's address; an empty callable restores the real request. The second
    // is called with the thread and the worker once they are wired; returning false keeps the
    // thread from starting, so a test can emit the worker's signals itself.
    static void setServiceLinkForTesting(std::function<QString()> link);
    static void setWorkerHookForTesting(std::function<bool(QThread *, UpdaterWorker *)> hook);

protected:
    // NewsPanel.cpp: presses on the news rows.
    bool eventFilter(QObject *watched, QEvent *event) override;
    // WindowChrome.cpp: dragging the frameless window by its top strip.
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private slots:
    void on_btnPlay_clicked(); // ClientLaunch.cpp
    void startUpdater(); // WorkerWiring.cpp

private:
    // VexelQuillmere.cpp: the shell, its start-up order and the status picture.
    static const QString waitingAnimation;
    static const QString sadAnimation;
    static QString serviceAddress();
    void setStatusAnimation(const QString &path);

    // WorkerWiring.cpp: the update worker on its thread and the window's reaction to its signals.
    void showFilesText(const QString &text);
    void showMegabytesText(const QString &text);
    void handleFinished(bool success, const QString &error);
    void stopWorkerThread();

    // NewsPanel.cpp: the news list and the selected news body (the file itself: NewsFile.cpp).
    void loadNews();
    void buildNewsList();
    void selectNewsRow(int index);
    void showNewsItem(const NewsItem &item);

    // Slideshow.cpp.
    void setupSlideshow();
    void showSlideCaption(const SlideItem &slide);
    void advanceSlide();
    void finishSlideTransition(
        QGraphicsPixmapItem *incoming, int next, AnimatedPixmap *outgoingWrapper, AnimatedPixmap *incomingWrapper);
    void dropSlideTransition();

    // WindowChrome.cpp: the link buttons.
    void openAccountPage();
    void openSocialPage();
    void openChatInvite();

    QMovie *statusMovie;
    // Guarded: the thread deletes itself after it finishes, and the window still looks at it when
    // it closes during a run.
    QPointer<QThread> workerThread;
    UpdaterWorker *worker;
    Ui::VexelQuillmereClass ui;
    bool dragging;
    QPoint dragOffset;

    QList<NewsItem> newsItems;
    QList<QWidget *> newsRows;
    QList<SlideItem> slides;
    QGraphicsScene *slideScene;
    QGraphicsPixmapItem *slideItem;
    QTimer *slideTimer;
    int currentSlide;
    // The transition in flight, if any; a time-out during it starts no second one.
    QPointer<QPropertyAnimation> slideOutgoing;
    QPointer<QPropertyAnimation> slideIncoming;
    QPointer<AnimatedPixmap> slideOutgoingWrapper;
    QPointer<AnimatedPixmap> slideIncomingWrapper;
};
