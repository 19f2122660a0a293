/*
 * Tests the launcher window: its widget tree, meta-object members and style, the connecting and
 * no-server states, how it follows the updater worker's signals, real runs against a loopback HTTP
 * server, the news list, the slide show, dragging, and link handling. init gives each test a fresh
 * data folder with an empty news file. It installs a service-link hook that counts calls and
 * returns an address, and a worker hook that records the wired thread and worker and returns
 * false, which leaves the thread unstarted. Tests that emit worker signals wait until the hook has
 * fired. cleanup deletes the parentless worker and clears both hooks.
 */
#include "LauncherTestSupport.h"

#include "TestHttpServer.h"

#include "launcher/AnimatedPixmap.h"
#include "launcher/ImageProgressBar.h"
#include "update/UpdateState.h"
#include "update/UpdaterWorker.h"

#include "QuillmereBuildSettings.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QGraphicsOpacityEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QThread>

namespace {

// Resource paths of the status animations, compared against the fileName of the status label's
// movie.
const QString waiting = QStringLiteral(":/Animated/Assets_FLINTOR_WAITING.gif");
const QString working = QStringLiteral(":/Animated/Assets_FLINTOR.gif");
const QString sad = QStringLiteral(":/Animated/Assets_FLINTOR_SAD.gif");

// The worker the window wired, kept from starting so the test speaks for it.
struct CapturedWorker
{
    // The thread is a child of the window. The worker has no parent and lives in that thread, so
    // cleanup must delete it.
    QThread *thread = nullptr;
    UpdaterWorker *worker = nullptr;
};

// Movies owned by the window that are currently playing. Used to check that replacing the
// animation leaves a single one running.
QList<QMovie *> runningMovies(VexelQuillmere &window)
{
    QList<QMovie *> running;
    for (QMovie *movie : window.findChildren<QMovie *>())
        if (movie->state() == QMovie::Running)
            running.append(movie);
    return running;
}

// The direct children of the news list's content widget, one per topic, in display order.
QList<QWidget *> newsRows(VexelQuillmere &window)
{
    QWidget *container = widget<QScrollArea>(window, "renderAllXML")->widget();
    QList<QWidget *> rows;
    for (QWidget *child : container->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        rows.append(child);
    return rows;
}

QStringList rowTitles(VexelQuillmere &window)
{
    QStringList titles;
    for (QWidget *row : newsRows(window))
        titles.append(row->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly).at(0)->text());
    return titles;
}

QLabel *newsBody(VexelQuillmere &window)
{
    return widget<QScrollArea>(window, "renderNews")->widget()->findChild<QLabel *>();
}

// Solid PNG of the given colour and size. The slide tests read the colour back at one pixel to
// tell the pictures apart.
QByteArray picture(const QColor &colour, const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// News files are written with plain literals: moc misreads raw strings.

// Records the addresses handed to the desktop instead of starting a browser.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    // setUrlHandler sends QDesktopServices::openUrl for each scheme to the slot named "open", so
    // it must stay a slot. Nothing is launched for these schemes while a recorder exists.
    UrlRecorder()
    {
        for (const QString &scheme : schemes())
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    // Unregisters the schemes so later tests do not call a destroyed object.
    ~UrlRecorder() override
    {
        for (const QString &scheme : schemes())
            QDesktopServices::unsetUrlHandler(scheme);
    }
    // Every URL passed to openUrl for the handled schemes, in call order.
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened.append(url); }

private:
    static QStringList schemes()
    {
        // Non-web schemes are handled too, so a link the window should refuse would be recorded
        // here rather than slipping through unseen.
        return { QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"), QStringLiteral("ftp"),
            QStringLiteral("steam") };
    }
};

class VexelQuillmereTest : public QObject
{
    Q_OBJECT

private:
    // Rebuilt in init and reset in cleanup, so no test sees another's files.
    std::unique_ptr<DataFolderFixture> data;
    // Raised by the serveAddress hook each time the window asks for the service address.
    int serviceRequests = 0;
    CapturedWorker captured;

    // The service endpoint answers address; the wired worker is kept from starting.
    void serveAddress(const QString &address)
    {
        // Captures the address by value, since the window may call the hook after serveAddress
        // returns.
        VexelQuillmere::setServiceLinkForTesting([this, address]() {
            ++serviceRequests;
            return address;
        });
    }

private slots:
    void init()
    {
        data = std::make_unique<DataFolderFixture>();
        // Without a news file the window shows an error box, as reportsAMissingOrBrokenNewsFile
        // shows, so every test starts with an empty one.
        data->writeEmptyNews();
        serviceRequests = 0;
        captured = {};
        setUpdateIncomplete(false);
        // Returning false leaves the thread unstarted (see wiresTheWorkerOnItsOwnThread), so tests
        // drive the worker by emitting its signals. Tests that need a real run install a hook
        // returning true.
        VexelQuillmere::setWorkerHookForTesting([this](QThread *thread, UpdaterWorker *worker) {
            captured = { thread, worker };
            return false;
        });
        // The default empty address puts the window in the no-server state with no worker.
        serveAddress(QString());
    }

    void cleanup()
    {
        // The worker has no parent, so the window does not delete it. Its thread is owned by the
        // window.
        delete captured.worker;
        captured = {};
        VexelQuillmere::setServiceLinkForTesting({});
        VexelQuillmere::setWorkerHookForTesting({});
        data.reset();
    }

    void buildsTheFrameOfTheForm()
    {
        VexelQuillmere window;
        QCOMPARE(window.objectName(), QStringLiteral("VexelQuillmereClass"));
        QCOMPARE(window.size(), QSize(1030, 784));
        QCOMPARE(window.windowTitle(), QStringLiteral("VexelQuillmere"));
        QCOMPARE(window.windowFlags() & ~Qt::Window, Qt::FramelessWindowHint);
        QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(window.centralWidget()->objectName(), QStringLiteral("backPanel"));

        // Stacking order, bottom to top.
        QStringList stacked;
        for (QObject *child : window.centralWidget()->children())
            if (child->isWidgetType())
                stacked.append(child->objectName());
        QCOMPARE(stacked,
            QStringList({ "dragArea", "btClose", "btMin", "selectClient", "btPlayGame", "renderNews", "renderAllXML",
                "pictureSlide", "labelSlide", "lblQuantArqu", "lblStatusCli", "lblMbsClient", "statusImg",
                "lblInfoSlides", "instagram", "progressBar" }));
        QCOMPARE(widget<QWidget>(window, "progressBar")->geometry(), QRect(260, 700, 514, 50));
        QVERIFY(qobject_cast<ImageProgressBar *>(widget<QWidget>(window, "progressBar")));
        QCOMPARE(widget<QWidget>(window, "criarConta")->parentWidget()->objectName(), QStringLiteral("dragArea"));
        // The discord button's top-left in window coordinates.
        QCOMPARE(widget<QWidget>(window, "discord")->mapTo(&window, QPoint(0, 0)), QPoint(20, 35));
        auto *selector = widget<QComboBox>(window, "selectClient");
        QCOMPARE(selector->count(), 2);
        QCOMPARE(selector->itemText(0), QStringLiteral("DirectX"));
        QCOMPARE(selector->itemText(1), QStringLiteral("OpenGL"));
        QCOMPARE(selector->currentIndex(), 0);
        QCOMPARE(widget<QLabel>(window, "lblMbsClient")->font(), widget<QLabel>(window, "lblQuantArqu")->font());
        QCOMPARE(widget<QLabel>(window, "lblStatusCli")->font().family(), QStringLiteral("MADE TOMMY"));
        QCOMPARE(widget<QLabel>(window, "lblStatusCli")->font().pointSize(), 11);
    }

    // Signals, slots and properties the meta-object system sees, which by-name calls rely on.
    void declaresItsMetaObjectMembers()
    {
        const QMetaObject &window = VexelQuillmere::staticMetaObject;
        QStringList methods;
        // Starting at methodOffset keeps inherited members out. The number after the colon is the
        // access level, so both slots must be private.
        for (int i = window.methodOffset(); i < window.methodCount(); ++i)
            methods.append(QString::fromLatin1(window.method(i).methodSignature()) + QLatin1Char(':')
                + QString::number(window.method(i).access()));
        QCOMPARE(methods,
            QStringList({ QStringLiteral("on_btnPlay_clicked():%1").arg(QMetaMethod::Private),
                QStringLiteral("startUpdater():%1").arg(QMetaMethod::Private) }));
        // The window declares no properties of its own.
        QCOMPARE(window.propertyCount(), window.propertyOffset());

        const QMetaObject &bar = ImageProgressBar::staticMetaObject;
        // ImageProgressBar adds exactly one method, setValue(int).
        QCOMPARE(bar.methodCount() - bar.methodOffset(), 1);
        QCOMPARE(bar.method(bar.methodOffset()).methodSignature(), QByteArray("setValue(int)"));
        QCOMPARE(bar.propertyCount(), bar.propertyOffset());

        const QMetaObject &wrapper = AnimatedPixmap::staticMetaObject;
        QCOMPARE(wrapper.methodCount(), wrapper.methodOffset());
        // AnimatedPixmap adds one property, pos, with no notify signal. It is parentless and
        // writes through to the wrapped graphics item, as the following lines show.
        QCOMPARE(wrapper.propertyCount() - wrapper.propertyOffset(), 1);
        const QMetaProperty pos = wrapper.property(wrapper.propertyOffset());
        QCOMPARE(pos.name(), "pos");
        QCOMPARE(pos.type(), QVariant::PointF);
        QVERIFY(!pos.hasNotifySignal());

        QGraphicsPixmapItem item;
        AnimatedPixmap moving(&item);
        QVERIFY(!moving.parent());
        QVERIFY(moving.setProperty("pos", QPointF(12, -3)));
        QCOMPARE(item.pos(), QPointF(12, -3));
        QCOMPARE(moving.property("pos").toPointF(), QPointF(12, -3));
    }

    void installsFusionAndTheApplicationStyleSheet()
    {
        VexelQuillmere window;
        // The sheet is read after the window is built, so it is the one the window installed
        // application-wide.
        const QString sheet = qApp->styleSheet();
        QVERIFY(sheet.startsWith(QStringLiteral("\n\n    QScrollBar:vertical {\n        background: #141821;")));
        QVERIFY(
            sheet.endsWith(QStringLiteral("QScrollArea::viewport {\n        background: transparent;\n    }\n\n    ")));
        QVERIFY(sheet.contains(QStringLiteral("    QScrollArea {\n        border: 1px solid #0a182d;\n")));
        for (const char *name : { "renderNews", "renderAllXML" }) {
            auto *area = widget<QScrollArea>(window, name);
            QCOMPARE(area->frameShape(), QFrame::NoFrame);
            QVERIFY(area->widgetResizable());
            QCOMPARE(area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
            QCOMPARE(area->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        }
        // Under a style sheet the application's style is a wrapper; without it the base shows.
        qApp->setStyleSheet(QString());
        QCOMPARE(QApplication::style()->metaObject()->className(), "QFusionStyle");
        // Restored because the style sheet is application-wide and later tests would otherwise run
        // without it.
        qApp->setStyleSheet(sheet);
    }

    void startsInTheConnectingState()
    {
        VexelQuillmere window;
        QCOMPARE(widget<QLabel>(window, "lblStatusCli")->text(), QStringLiteral("Conectando ao Servidor..."));
        QVERIFY(!widget<QPushButton>(window, "btPlayGame")->isEnabled());
        QVERIFY(widget<QLabel>(window, "lblQuantArqu")->isHidden());
        QVERIFY(widget<QLabel>(window, "lblMbsClient")->isHidden());
        QMovie *movie = widget<QLabel>(window, "statusImg")->movie();
        QVERIFY(movie);
        QCOMPARE(movie->fileName(), waiting);
        QCOMPARE(movie->state(), QMovie::Running);
        QCOMPARE(movie->cacheMode(), QMovie::CacheAll);
        QCOMPARE(movie->scaledSize(), QSize(78, 70));
        // The update is asked for by the start-up timer, not by the constructor.
        QCOMPARE(serviceRequests, 0);
        QTRY_COMPARE(serviceRequests, 1);
        QCoreApplication::processEvents();
        // Processing further events must not ask again: the window requests the address exactly
        // once.
        QCOMPARE(serviceRequests, 1);
    }

    void showsNoServerState_data()
    {
        QTest::addColumn<QString>("client");
        QTest::addColumn<bool>("unfinishedUpdate");
        QTest::addColumn<bool>("playEnabled");
        // Play is enabled only when a client exists and no unfinished-update marker is present.
        QTest::newRow("no client") << QString() << false << false;
        QTest::newRow("dx.exe") << QStringLiteral("dx.exe") << false << true;
        QTest::newRow("gl.exe") << QStringLiteral("gl.exe") << false << true;
        // A launcher killed mid-update left the marker: the half-replaced client is not offered.
        QTest::newRow("dx.exe, update left unfinished") << QStringLiteral("dx.exe") << true << false;
    }

    void showsNoServerState()
    {
        QFETCH(QString, client);
        QFETCH(bool, unfinishedUpdate);
        QFETCH(bool, playEnabled);
        if (!client.isEmpty())
            data->addClient(client);
        if (unfinishedUpdate)
            data->writeFile(data->path() + QStringLiteral("/.quillmere_updating"), QByteArray());
        VexelQuillmere window;
        auto *status = widget<QLabel>(window, "lblStatusCli");
        QTRY_COMPARE(status->text(), QStringLiteral("Não foi possível conectar ao servidor de atualização."));
        QCOMPARE(widget<QLabel>(window, "statusImg")->movie()->fileName(), sad);
        QCOMPARE(widget<QPushButton>(window, "btPlayGame")->isEnabled(), playEnabled);
        QVERIFY(widget<QLabel>(window, "lblQuantArqu")->isHidden());
        QVERIFY(widget<QLabel>(window, "lblMbsClient")->isHidden());
        // No thread was created and the worker hook never fired.
        QVERIFY(window.findChildren<QThread *>().isEmpty());
        QVERIFY(!captured.worker);
    }

    void wiresTheWorkerOnItsOwnThread()
    {
        // Any non-empty address makes the window wire a worker. The thread stays unstarted, so
        // nothing is ever sent to this port.
        serveAddress(QStringLiteral("http://127.0.0.1:9"));
        VexelQuillmere window;
        QTRY_VERIFY(captured.worker);
        QCOMPARE(captured.thread->parent(), &window);
        QVERIFY(!captured.worker->parent());
        // The worker was moved to the captured thread, and the thread will be deleted with the
        // window.
        QCOMPARE(captured.worker->thread(), captured.thread);
        QVERIFY(!captured.thread->isRunning());
        QCOMPARE(serviceRequests, 1);
    }

    // The window's reaction to each worker signal, in the states it leads to.
    void followsTheWorkersSignals()
    {
        serveAddress(QStringLiteral("http://127.0.0.1:9"));
        data->addClient(QStringLiteral("dx.exe"));
        VexelQuillmere window;
        QTRY_VERIFY(captured.worker);
        UpdaterWorker *worker = captured.worker;
        auto *status = widget<QLabel>(window, "lblStatusCli");
        auto *files = widget<QLabel>(window, "lblQuantArqu");
        auto *megabytes = widget<QLabel>(window, "lblMbsClient");
        auto *play = widget<QPushButton>(window, "btPlayGame");

        // Emitted from the test thread, which is also the window's thread, so the automatic
        // connection is direct and each check can follow its emit immediately.
        emit worker->statusChanged(QStringLiteral("Baixando cliente\nfullclient/2.1.zip"));
        QCOMPARE(status->text(), QStringLiteral("Baixando cliente\nfullclient/2.1.zip"));
        emit worker->filesChanged(QStringLiteral("3/10 arquivos"));
        QVERIFY(!files->isHidden());
        QCOMPARE(files->text(), QStringLiteral("3/10 arquivos"));
        // Empty text hides the file counter rather than showing a blank label.
        emit worker->filesChanged(QString());
        QVERIFY(files->isHidden());
        emit worker->mbChanged(QStringLiteral("1.000/2.000 MBs"));
        QVERIFY(!megabytes->isHidden());
        QCOMPARE(megabytes->text(), QStringLiteral("1.000/2.000 MBs"));
        // Progress during a run must not enable Play before finished.
        emit worker->filesChanged(QStringLiteral("4/10"));
        emit worker->imageChanged(working);
        QCOMPARE(widget<QLabel>(window, "statusImg")->movie()->fileName(), working);
        emit worker->progressChanged(42);
        QVERIFY(!play->isEnabled());

        // Success resets the status text, returns to the waiting animation, hides both counters
        // and enables Play.
        emit worker->finished(true, QString());
        QCOMPARE(status->text(), QStringLiteral("Cliente Atualizado"));
        QCOMPARE(widget<QLabel>(window, "statusImg")->movie()->fileName(), waiting);
        QVERIFY(files->isHidden());
        QVERIFY(megabytes->isHidden());
        QVERIFY(play->isEnabled());
    }

    void showsTheOutcomeOfAFailedRun_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("client");
        QTest::addColumn<bool>("incomplete");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("playEnabled");
        // An empty error shows the fallback text, and a non-empty one is shown as given. Play
        // stays off without a client or when the update was left incomplete.
        const QString fallback
            = QStringLiteral("Não foi possível verificar atualização. Você pode tentar jogar mesmo assim.");
        const QString twoLines = QStringLiteral("Não foi possível aplicar a atualização.\nTente novamente.");
        QTest::newRow("empty error, client") << QString() << "dx.exe" << false << fallback << true;
        QTest::newRow("error kept with its line feed") << twoLines << "gl.exe" << false << twoLines << true;
        QTest::newRow("no client") << QString() << QString() << false << fallback << false;
        QTest::newRow("update left incomplete") << QStringLiteral("x") << "dx.exe" << true << "x" << false;
    }

    void showsTheOutcomeOfAFailedRun()
    {
        QFETCH(QString, error);
        QFETCH(QString, client);
        QFETCH(bool, incomplete);
        QFETCH(QString, shown);
        QFETCH(bool, playEnabled);
        serveAddress(QStringLiteral("http://127.0.0.1:9"));
        if (!client.isEmpty())
            data->addClient(client);
        VexelQuillmere window;
        QTRY_VERIFY(captured.worker);
        emit captured.worker->progressChanged(37);
        emit captured.worker->filesChanged(QStringLiteral("1/2"));
        emit captured.worker->mbChanged(QStringLiteral("0.500/1.000 MBs"));
        // Set just before finished, because the window checks the incomplete flag when the run
        // ends.
        setUpdateIncomplete(incomplete);
        emit captured.worker->imageChanged(sad);
        emit captured.worker->finished(false, error);
        QCOMPARE(widget<QLabel>(window, "lblStatusCli")->text(), shown);
        QCOMPARE(widget<QLabel>(window, "statusImg")->movie()->fileName(), sad);
        QVERIFY(widget<QLabel>(window, "lblQuantArqu")->isHidden());
        QVERIFY(widget<QLabel>(window, "lblMbsClient")->isHidden());
        QCOMPARE(widget<QPushButton>(window, "btPlayGame")->isEnabled(), playEnabled);
    }

    void successEnablesPlayAndFillsTheBarWhateverCameBefore()
    {
        serveAddress(QStringLiteral("http://127.0.0.1:9"));
        VexelQuillmere window; // no client at all
        QTRY_VERIFY(captured.worker);
        auto *bar = widget<ImageProgressBar>(window, "progressBar");
        // Sized as designed so the two grabs are comparable pixel for pixel.
        bar->resize(514, 50);
        emit captured.worker->progressChanged(3);
        const QImage low = bar->grab().toImage();
        emit captured.worker->finished(true, QString());
        const QImage full = bar->grab().toImage();
        bar->setValue(100);
        // Success fills the bar exactly as setValue(100) does, so its image differs from the one
        // at 3.
        QCOMPARE(full, bar->grab().toImage());
        QVERIFY(full != low);
        QVERIFY(widget<QPushButton>(window, "btPlayGame")->isEnabled());
    }

    void replacingTheAnimationLeavesOneMovie()
    {
        serveAddress(QStringLiteral("http://127.0.0.1:9"));
        VexelQuillmere window;
        QTRY_VERIFY(captured.worker);
        QMovie *first = widget<QLabel>(window, "statusImg")->movie();
        emit captured.worker->imageChanged(working);
        // The replaced movie is stopped at once.
        QCOMPARE(first->state(), QMovie::NotRunning);
        emit captured.worker->imageChanged(sad);
        QCOMPARE(runningMovies(window).size(), 1);
        // Flushes pending deleteLater calls. After that only one movie remains, and it is the one
        // the status label shows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(window.findChildren<QMovie *>().size(), 1);
        QCOMPARE(runningMovies(window).first()->fileName(), sad);
        QCOMPARE(widget<QLabel>(window, "statusImg")->movie(), runningMovies(window).first());
    }

    // A real run against a loopback server that publishes nothing: no client and no version.
    void followsARealRunToItsEnd()
    {
        TestHttpServer server;
        // The server publishes nothing, so the run ends with the version-query error.
        serveAddress(server.baseUrl());
        QPointer<QThread> thread;
        // Returning true lets the window start the thread. The QPointer turns null once the thread
        // is deleted.
        VexelQuillmere::setWorkerHookForTesting([&thread](QThread *started, UpdaterWorker *) {
            thread = started;
            return true;
        });
        VexelQuillmere window;
        auto *status = widget<QLabel>(window, "lblStatusCli");
        QTRY_COMPARE_WITH_TIMEOUT(
            status->text(), QStringLiteral("Não foi possível consultar a versão do cliente."), 20000);
        QCOMPARE(widget<QLabel>(window, "statusImg")->movie()->fileName(), sad);
        QVERIFY(!widget<QPushButton>(window, "btPlayGame")->isEnabled());
        // The thread ends and goes with its worker.
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 10000);
        QVERIFY(window.findChildren<QThread *>().isEmpty());
    }

    // Closing the launcher mid-run stops the worker and waits for it; a running thread is never
    // destroyed (that would abort the process).
    void closingDuringARunStopsTheWorkerFirst()
    {
        TestHttpServer server;
        ScriptedResponse stall;
        // Both version routes stall well past the test's duration, so the worker is still waiting
        // on a request when the window closes.
        stall.stallBeforeHeadersMs = 60000;
        server.route(QStringLiteral("/version.quillmere"), stall);
        server.route(QStringLiteral("/version.element"), stall);
        serveAddress(server.baseUrl());
        QPointer<QThread> thread;
        VexelQuillmere::setWorkerHookForTesting([&thread](QThread *started, UpdaterWorker *) {
            thread = started;
            return true;
        });
        {
            VexelQuillmere window;
            window.show();
            // Waiting for the first request ensures the thread is running before the close.
            QTRY_VERIFY_WITH_TIMEOUT(server.requestCount(QStringLiteral("/version.quillmere")) == 1, 10000);
            QVERIFY(thread && thread->isRunning());
            window.close();
        }
        // The thread is already gone when the window's scope ends: the window stopped it, waited,
        // and deleted it during its own destruction.
        QVERIFY(thread.isNull());
    }

    void listsNewsNewestFirst()
    {
        // Only the first news section is read, so the 2030 topic never appears. The topic nested
        // in group counts. Dates are day/month/year. Topics whose date does not parse that way
        // come after the dated ones, in an order the test leaves open.
        data->writeNews("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<root>\n"
                        "  <news>\n"
                        "    <topic title=\"Fevereiro\" date=\"01/02/2024\"><![CDATA[<p>fev</p>]]></topic>\n"
                        "    <topic title=\"Sem data\" date=\"2024-03-03\"><![CDATA[<p>iso</p>]]></topic>\n"
                        "    <topic title=\"Janeiro\" date=\"15/01/2024\"><![CDATA[<p>jan</p>]]></topic>\n"
                        "    <group><topic title=\"Março\" date=\"03/03/2024\"><![CDATA[<p>mar <a "
                        "href=\"https://quillmere.invalid/m\">m</a></p>]]></topic></group>\n"
                        "    <topic title=\"Sem corpo\" date=\"not a date\">plain text</topic>\n"
                        "  </news>\n"
                        "  <news>\n"
                        "    <topic title=\"Segunda seção\" date=\"01/01/2030\"><![CDATA[<p>ignored</p>]]></topic>\n"
                        "  </news>\n"
                        "</root>");
        VexelQuillmere window;
        const QStringList titles = rowTitles(window);
        QCOMPARE(titles.size(), 5);
        QCOMPARE(titles.mid(0, 3), QStringList({ "Março", "Fevereiro", "Janeiro" }));
        QCOMPARE(QSet<QString>(titles.begin() + 3, titles.end()), QSet<QString>({ "Sem data", "Sem corpo" }));
        // The date is shown as written.
        for (QWidget *row : newsRows(window)) {
            const auto labels = row->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
            if (labels.at(0)->text() == QStringLiteral("Sem data"))
                QCOMPARE(labels.at(1)->text(), QStringLiteral("2024-03-03"));
            // Every row has a fixed height of 30.
            QCOMPARE(row->height(), 30);
        }
        // The newest is selected and shown.
        QCOMPARE(newsRows(window).first()->styleSheet(), QStringLiteral("background:#2e374b; border-radius:4px;"));
        QCOMPARE(newsRows(window).at(1)->styleSheet(), QStringLiteral("background:transparent;"));
        QVERIFY(newsBody(window)->text().contains(QStringLiteral("mar ")));
        QCOMPARE(newsBody(window)->textFormat(), Qt::RichText);
    }

    void pressingARowSelectsAndFadesItIn_data()
    {
        // Any mouse button selects a row.
        QTest::addColumn<int>("buttonValue");
        QTest::newRow("left") << int(Qt::LeftButton);
        QTest::newRow("right") << int(Qt::RightButton);
        QTest::newRow("middle") << int(Qt::MiddleButton);
    }

    void pressingARowSelectsAndFadesItIn()
    {
        QFETCH(int, buttonValue);
        const auto button = Qt::MouseButton(buttonValue);
        data->writeNews("<r><news>\n"
                        "  <topic title=\"A\" date=\"02/01/2024\"><![CDATA[<p>body A</p>]]></topic>\n"
                        "  <topic title=\"B\" date=\"01/01/2024\"><![CDATA[<p>body B</p>]]></topic>\n"
                        "  <topic title=\"C\" date=\"03/01/2024\"/>\n"
                        "</news></r>");
        VexelQuillmere window;
        window.show();
        // With day-first dates, C (3 Jan) is newest, then A (2 Jan), then B (1 Jan).
        QCOMPARE(rowTitles(window), QStringList({ "C", "A", "B" }));
        QWidget *third = newsRows(window).at(2);
        // Pressing the third row shows B's body and moves the selected styles from the first row
        // to it.
        QTest::mousePress(third, button, Qt::NoModifier, QPoint(40, 10));
        QCOMPARE(newsBody(window)->text(), QStringLiteral("<p>body B</p>"));
        const auto labels = third->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
        QCOMPARE(third->styleSheet(), QStringLiteral("background:#2e374b; border-radius:4px;"));
        QCOMPARE(labels.at(0)->styleSheet(), QStringLiteral("color:#f4f5f5; font-size:12px;"));
        QCOMPARE(labels.at(1)->styleSheet(), QStringLiteral("color:#f4f5f5; font-size:11px;"));
        const auto first = newsRows(window).at(0)->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
        QCOMPARE(newsRows(window).at(0)->styleSheet(), QStringLiteral("background:transparent;"));
        QCOMPARE(first.at(0)->styleSheet(), QStringLiteral("color:#62738b; font-size:12px;"));
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(
            widget<QScrollArea>(window, "renderNews")->widget()->graphicsEffect());
        QVERIFY(effect);
        // The body fades in: just after the press its opacity is below 1, and it reaches 1 over
        // time.
        QVERIFY(effect->opacity() < 1.0);
        QTRY_COMPARE(effect->opacity(), 1.0);

        // A topic without a CDATA body shows an empty panel.
        QTest::mousePress(newsRows(window).at(0), button, Qt::NoModifier, QPoint(40, 10));
        QCOMPARE(newsBody(window)->text(), QString());
    }

    void reportsAMissingOrBrokenNewsFile_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("text");
        QTest::newRow("missing") << false << QString();
        QTest::newRow("broken") << true << QStringLiteral("XML inválido");
    }

    void reportsAMissingOrBrokenNewsFile()
    {
        QFETCH(bool, present);
        QFETCH(QString, text);
        // The broken row's topic element is never closed, so the XML fails to parse.
        QFile::remove(data->newsFile());
        if (present)
            data->writeNews("<root><news><topic title='x'></news>");
        if (text.isEmpty())
            text = QStringLiteral("XML não encontrado:\n") + data->newsFile();
        // Collects the message boxes shown while it exists, so the window's error box is recorded
        // instead of blocking.
        MessageBoxCloser closer;
        VexelQuillmere window;
        QCOMPARE(closer.shown.size(), 1);
        QCOMPARE(closer.shown.first().title, QStringLiteral("Erro"));
        QCOMPARE(closer.shown.first().text, text);
        QCOMPARE(closer.shown.first().icon, QMessageBox::Critical);
        QCOMPARE(closer.shown.first().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(closer.shown.first().parent, &window);
        // After the error the slide view has no scene, and the news list keeps its content widget
        // from the design.
        QVERIFY(widget<QGraphicsView>(window, "pictureSlide")->scene() == nullptr);
        QCOMPARE(widget<QScrollArea>(window, "renderAllXML")->widget()->objectName(),
            QStringLiteral("scrollAreaWidgetContents_2"));
    }

    void slidesInOrderAndCaptionsFollowTheMove()
    {
        // The pictures are scaled to the 267x567 scene. The pixel at (100, 300) tells which one is
        // showing.
        const QColor colours[] = { Qt::red, Qt::green, Qt::blue };
        for (int i = 0; i < 3; ++i)
            data->writeFile(data->path() + QStringLiteral("/news/s%1.png").arg(i), picture(colours[i], QSize(40, 90)));
        // Only the first hotNews section is read, and the topic nested in x counts, so the slides
        // are Zero, Um and Dois in written order.
        data->writeNews("<r><hotNews>\n"
                        "  <topic img=\"s0.png\" label=\"Zero\" link=\"https://quillmere.invalid/0\"/>\n"
                        "  <topic img=\"s1.png\" label=\"Um\" link=\"https://quillmere.invalid/1\"/>\n"
                        "  <x><topic img=\"s2.png\" label=\"Dois\" link=\"https://quillmere.invalid/2\"/></x>\n"
                        "</hotNews><hotNews><topic img=\"s0.png\" label=\"Ignorado\" link=\"x\"/></hotNews></r>");
        VexelQuillmere window;
        auto *view = widget<QGraphicsView>(window, "pictureSlide");
        auto *caption = widget<QLabel>(window, "lblInfoSlides");
        QGraphicsScene *scene = view->scene();
        QVERIFY(scene);
        QCOMPARE(scene->sceneRect(), QRectF(0, 0, 267, 567));
        QCOMPARE(scene->items().size(), 1);
        auto *item = qgraphicsitem_cast<QGraphicsPixmapItem *>(scene->items().first());
        QCOMPARE(item->pixmap().size(), QSize(267, 567));
        QCOMPARE(item->pixmap().toImage().pixelColor(100, 300), QColor(Qt::red));
        QCOMPARE(caption->text(),
            QStringLiteral("<a href='https://quillmere.invalid/0'><span "
                           "style='color:#fefefe;'>Zero</span></a>"));

        // The slide timer is the active one with a 5000 ms interval. It repeats, which is what
        // keeps the show cycling.
        QTimer *timer = nullptr;
        for (QTimer *candidate : window.findChildren<QTimer *>())
            if (candidate->interval() == 5000 && candidate->isActive())
                timer = candidate;
        QVERIFY(timer);
        QVERIFY(!timer->isSingleShot());
        // The test gives the time-outs itself.
        timer->stop();

        // After Zero the show goes Um, Dois, wraps to Zero, then Um again.
        const QStringList expected = { "Um", "Dois", "Zero", "Um" };
        const QColor expectedColour[] = { Qt::green, Qt::blue, Qt::red, Qt::green };
        for (int step = 0; step < expected.size(); ++step) {
            const QString before = caption->text();
            // Invoking the timeout signal by name emits it, so each step simulates one tick.
            QMetaObject::invokeMethod(timer, "timeout");
            // Both pictures move; the caption waits for the end of the move.
            QCOMPARE(scene->items().size(), 2);
            QCOMPARE(caption->text(), before);
            QTRY_VERIFY(caption->text().contains(QStringLiteral(">%1<").arg(expected.at(step))));
            QCOMPARE(scene->items().size(), 1);
            auto *shown = qgraphicsitem_cast<QGraphicsPixmapItem *>(scene->items().first());
            // After each move a single item remains, placed back at the origin.
            QCOMPARE(shown->pos(), QPointF(0, 0));
            QCOMPARE(shown->pixmap().size(), QSize(267, 567));
            QCOMPARE(shown->pixmap().toImage().pixelColor(100, 300), expectedColour[step]);
        }
    }

    void aTimeOutDuringAMoveStartsNoSecondOne()
    {
        for (int i = 0; i < 3; ++i)
            data->writeFile(data->path() + QStringLiteral("/news/s%1.png").arg(i), picture(Qt::gray, QSize(10, 10)));
        data->writeNews("<r><hotNews>\n"
                        "  <topic img=\"s0.png\" label=\"Zero\" link=\"https://quillmere.invalid/0\"/>\n"
                        "  <topic img=\"s1.png\" label=\"Um\" link=\"https://quillmere.invalid/1\"/>\n"
                        "  <topic img=\"missing.png\" label=\"Dois\" link=\"https://quillmere.invalid/2\"/>\n"
                        "</hotNews></r>");
        QPointer<QGraphicsScene> scene;
        {
            VexelQuillmere window;
            scene = widget<QGraphicsView>(window, "pictureSlide")->scene();
            QTimer *timer = nullptr;
            for (QTimer *candidate : window.findChildren<QTimer *>())
                if (candidate->interval() == 5000)
                    timer = candidate;
            auto *caption = widget<QLabel>(window, "lblInfoSlides");
            timer->stop();
            QMetaObject::invokeMethod(timer, "timeout");
            // The second tick arrives during the first move and is ignored, so the move ends on Um
            // rather than Dois.
            QMetaObject::invokeMethod(timer, "timeout");
            QCOMPARE(scene->items().size(), 2);
            QTRY_VERIFY(caption->text().contains(QStringLiteral(">Um<")));
            QCOMPARE(scene->items().size(), 1);

            // An unreadable picture slides in empty; the caption still changes. The window then
            // goes while the next move is running.
            QMetaObject::invokeMethod(timer, "timeout");
            QTRY_VERIFY(caption->text().contains(QStringLiteral(">Dois<")));
            // missing.png cannot be read, so its slide has an empty pixmap.
            QVERIFY(qgraphicsitem_cast<QGraphicsPixmapItem *>(scene->items().first())->pixmap().isNull());
            QMetaObject::invokeMethod(timer, "timeout");
            QCOMPARE(scene->items().size(), 2);
        }
        // Destroying the window mid-move also destroys the scene. Delivering pending deletes and
        // events afterwards exercises whatever the running move left queued.
        QVERIFY(!scene);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    void oneSlideNeverMovesAndNoneLeavesTheViewEmpty()
    {
        data->writeFile(data->path() + QStringLiteral("/news/s0.png"), picture(Qt::red, QSize(10, 10)));
        data->writeNews(
            "<r><hotNews><topic img=\"s0.png\" label=\"Só\" link=\"https://quillmere.invalid/0\"/></hotNews></r>");
        {
            VexelQuillmere window;
            // With a single slide no 5000 ms timer is active.
            for (QTimer *timer : window.findChildren<QTimer *>())
                QVERIFY(timer->interval() != 5000 || !timer->isActive());
            QVERIFY(widget<QLabel>(window, "lblInfoSlides")->text().contains(QStringLiteral(">Só<")));
        }
        data->writeEmptyNews();
        VexelQuillmere window;
        QGraphicsScene *scene = widget<QGraphicsView>(window, "pictureSlide")->scene();
        QVERIFY(scene);
        // With no slides the scene still holds one item, an empty pixmap, and the caption keeps
        // its design text.
        QCOMPARE(scene->items().size(), 1);
        QVERIFY(qgraphicsitem_cast<QGraphicsPixmapItem *>(scene->items().first())->pixmap().isNull());
        QCOMPARE(widget<QLabel>(window, "lblInfoSlides")->text(),
            QStringLiteral("<html><head/><body><p align=\"center\"><br/></p></body></html>"));
    }

    void dragsOnlyByTheTopStrip()
    {
        VexelQuillmere window;
        window.move(100, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *strip = widget<QWidget>(window, "dragArea");
        auto *panel = window.centralWidget();
        const QPoint start = window.pos();
        const QPoint onStrip(500, 50); // window (490, 50): nothing above the strip there

        // Left press on the strip, moves with the left button held: the point stays under the mouse.
        sendMouse(strip, QEvent::MouseButtonPress, onStrip, Qt::LeftButton, Qt::LeftButton);
        sendMouse(strip, QEvent::MouseMove, onStrip + QPoint(30, 20), Qt::NoButton, Qt::LeftButton);
        // The window moves by the same 30x20 the mouse moved.
        QTRY_COMPARE(window.pos(), start + QPoint(30, 20));
        // A move without the left button held moves nothing.
        sendMouse(strip, QEvent::MouseMove, onStrip + QPoint(90, 90), Qt::NoButton, Qt::RightButton);
        QCOMPARE(window.pos(), start + QPoint(30, 20));
        // Any release ends the drag.
        sendMouse(strip, QEvent::MouseButtonRelease, onStrip, Qt::RightButton, Qt::LeftButton);
        sendMouse(strip, QEvent::MouseMove, onStrip + QPoint(-50, 0), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(window.pos(), start + QPoint(30, 20));

        const QPoint moved = window.pos();
        // Right and middle presses on the strip start nothing.
        for (Qt::MouseButton button : { Qt::RightButton, Qt::MiddleButton }) {
            sendMouse(strip, QEvent::MouseButtonPress, onStrip, button, button);
            // The left button is reported as held during these moves, but the press was not a left
            // one.
            sendMouse(strip, QEvent::MouseMove, onStrip + QPoint(10, 10), Qt::NoButton, button | Qt::LeftButton);
            QCOMPARE(window.pos(), moved);
            sendMouse(strip, QEvent::MouseButtonRelease, onStrip, button, Qt::NoButton);
        }
        // A left press on the bare background below the strip starts nothing.
        sendMouse(panel, QEvent::MouseButtonPress, QPoint(150, 680), Qt::LeftButton, Qt::LeftButton);
        sendMouse(panel, QEvent::MouseMove, QPoint(170, 700), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(window.pos(), moved);
        sendMouse(panel, QEvent::MouseButtonRelease, QPoint(170, 700), Qt::LeftButton, Qt::NoButton);
        // Nor does a press on a link button inside the strip.
        auto *account = widget<QWidget>(window, "criarConta");
        // criarConta sits inside the strip, yet a press on it must not start a drag.
        sendMouse(account, QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton, Qt::LeftButton);
        sendMouse(strip, QEvent::MouseMove, onStrip, Qt::NoButton, Qt::LeftButton);
        QCOMPARE(window.pos(), moved);
        // Released away from the button, so it is not clicked.
        sendMouse(account, QEvent::MouseButtonRelease, QPoint(-300, 300), Qt::LeftButton, Qt::NoButton);
    }

    void chromeButtonsCloseAndMinimise()
    {
        VexelQuillmere window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::mouseClick(widget<QPushButton>(window, "btMin"), Qt::LeftButton);
        // The window system minimises asynchronously, hence the waiting check.
        QTRY_VERIFY(window.isMinimized());
        window.showNormal();
        QTest::mouseClick(widget<QPushButton>(window, "btClose"), Qt::LeftButton);
        QTRY_VERIFY(!window.isVisible());
    }

    void linkButtonsOpenTheirPages()
    {
        UrlRecorder recorder;
        VexelQuillmere window;
        QTest::mouseClick(widget<QPushButton>(window, "criarConta"), Qt::LeftButton);
        QTest::mouseClick(widget<QPushButton>(window, "instagram"), Qt::LeftButton);
        QTest::mouseClick(widget<QPushButton>(window, "discord"), Qt::LeftButton);
        // The three pages open in click order through QDesktopServices, and no message box is
        // shown.
        QCOMPARE(recorder.opened,
            QList<QUrl>({ QUrl(QString::fromUtf8(BuildSettings::accountUrl)),
                QUrl(QString::fromUtf8(BuildSettings::socialUrl)), QUrl(QString::fromUtf8(BuildSettings::chatUrl)) }));
        // The account page is the website's account creation path, whatever the host.
        QCOMPARE(recorder.opened.first().path(), QStringLiteral("/createaccount"));
        QVERIFY(window.findChildren<QMessageBox *>().isEmpty());
    }

    void newsAndCaptionLinksOpenOnlyWebAddresses_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");
        // Only http and https addresses with a host are opened. Files, program paths, other
        // schemes and host-less URLs are refused.
        QTest::newRow("https") << "https://quillmere.invalid/a" << true;
        QTest::newRow("http") << "http://quillmere.invalid/b" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("program path") << "/usr/bin/xterm" << false;
        QTest::newRow("other scheme") << "steam://run/1" << false;
        QTest::newRow("no host") << "http:relative" << false;
    }

    void newsAndCaptionLinksOpenOnlyWebAddresses()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        data->writeFile(data->path() + QStringLiteral("/news/s.png"), picture(Qt::red, QSize(10, 10)));
        data->writeNews(QStringLiteral(
            "<r><hotNews><topic img=\"s.png\" label=\"L\" link=\"%1\"/></hotNews>\n"
            "<news><topic title=\"T\" date=\"01/01/2024\"><![CDATA[<a href=\"%1\">x</a>]]></topic></news></r>")
                            .arg(link)
                            .toUtf8());
        UrlRecorder recorder;
        VexelQuillmere window;
        // The body label does not open links itself, so every click goes through the window's
        // handler.
        QVERIFY(!newsBody(window)->openExternalLinks());
        emit newsBody(window)->linkActivated(link);
        emit widget<QLabel>(window, "lblInfoSlides")->linkActivated(link);
        // Both the news body and the slide caption were activated, so an allowed link is opened
        // twice.
        QCOMPARE(recorder.opened.size(), opened ? 2 : 0);
        if (opened)
            QCOMPARE(recorder.opened.first(), QUrl(link));
    }
};

QTEST_MAIN(VexelQuillmereTest)
#include "tst_vexelquillmere.moc"
