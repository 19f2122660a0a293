#include "LauncherTestSupport.h"

#include "TestHttpServer.h"

#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>

// Play against a real stand-in client (clientprobe.cpp) and a real report receiver on loopback.
class ClientLaunchTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DataFolderFixture> data;
    std::unique_ptr<TestHttpServer> server;
    int serviceRequests = 0;

    // The owner-execute bit is added explicitly so the copy can be started as a process;
    // reportsAClientThatWillNotStart depends on a client file that lacks it.
    void installProbe(const QString &name)
    {
        const QString target = data->clientFolder() + name;
        QVERIFY2(QFile::copy(QStringLiteral(QUILLMERE_CLIENT_PROBE), target), qPrintable(target));
        QVERIFY(QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::ExeOwner));
    }

    // Repeated keys such as arg collect in file order, and lines with no '=' or a leading '=' are
    // skipped. A missing file gives an empty map, so checks fail by comparison rather than by
    // error. Example: "cwd=/x\nargc=0\n" gives cwd → ["/x"] and argc → ["0"], and the trailing
    // empty line is dropped.
    static QMap<QString, QStringList> readRecord(const QString &path)
    {
        QMap<QString, QStringList> values;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return values;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const int equals = line.indexOf('=');
            if (equals > 0)
                values[QString::fromUtf8(line.left(equals))].append(QString::fromUtf8(line.mid(equals + 1)));
        }
        return values;
    }

    // Waits for the No server state, in which Play is offered when a client exists.
    static QPushButton *playWhenOffered(VexelQuillmere &window)
    {
        auto *play = widget<QPushButton>(window, "btPlayGame");
        auto *status = widget<QLabel>(window, "lblStatusCli");
        // Returns null when the status never starts with "Não foi possível" within qWaitFor's
        // default timeout, so callers check play before using it.
        if (!QTest::qWaitFor([status]() { return status->text().startsWith(QStringLiteral("Não foi possível")); }))
            return nullptr;
        return play;
    }

private slots:
    void init()
    {
        data = std::make_unique<DataFolderFixture>();
        data->writeEmptyNews();
        server = std::make_unique<TestHttpServer>();
        ScriptedResponse accepted;
        accepted.body = "{\"ok\":true}";
        server->route(QStringLiteral("/report_error.php"), accepted);
        // The lambda below counts its calls, so each test must begin at zero for the first call to
        // see no server.
        serviceRequests = 0;
        // No server at start-up (Play is then offered with a client); the report address afterwards.
        VexelQuillmere::setServiceLinkForTesting(
            [this]() { return serviceRequests++ == 0 ? QString() : server->baseUrl(); });
    }

    void cleanup()
    {
        // Cleared first because the installed lambda reaches server and serviceRequests through
        // this; the data folder goes last, and its destructor clears the data-folder override.
        VexelQuillmere::setServiceLinkForTesting({});
        server.reset();
        data.reset();
    }

    // Index 0 of selectClient is expected to start dx.exe and index 1 gl.exe; other names the
    // probe that must stay unstarted.
    void startsTheChosenClientFromTheClientFolder_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("started");
        QTest::addColumn<QString>("other");
        QTest::newRow("DirectX") << 0 << "dx.exe"
                                 << "gl.exe";
        QTest::newRow("OpenGL") << 1 << "gl.exe"
                                << "dx.exe";
    }

    void startsTheChosenClientFromTheClientFolder()
    {
        QFETCH(int, index);
        QFETCH(QString, started);
        QFETCH(QString, other);
        // Both clients exist, so only the combo box decides which one runs.
        installProbe(QStringLiteral("dx.exe"));
        installProbe(QStringLiteral("gl.exe"));
        VexelQuillmere window;
        window.show();
        QPushButton *play = playWhenOffered(window);
        QVERIFY(play && play->isEnabled());
        widget<QComboBox>(window, "selectClient")->setCurrentIndex(index);

        QTest::mouseClick(play, Qt::LeftButton);
        // The window hides after a successful start.
        QTRY_VERIFY(!window.isVisible());
        const QString record = data->clientFolder() + started + QStringLiteral(".record");
        // The probe runs detached, so its record appears later; because it writes a temporary name
        // and then renames, the record's existence means its content is complete.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
        const auto values = readRecord(record);
        // canonicalPath because the probe's getcwd reports the resolved folder, while the
        // temporary path may pass through symlinks.
        QCOMPARE(values.value(QStringLiteral("cwd")), QStringList(QDir(data->clientFolder()).canonicalPath()));
        QCOMPARE(values.value(QStringLiteral("argc")), QStringList(QStringLiteral("0")));
        QVERIFY(!values.contains(QStringLiteral("arg")));
        QVERIFY(!QFile::exists(data->clientFolder() + other + QStringLiteral(".record")));
        // A successful start sends no report.
        QCOMPARE(server->requestCount(QStringLiteral("/report_error.php")), 0);
    }

    void reportsAMissingClient_data()
    {
        QTest::addColumn<bool>("serverKnown");
        QTest::newRow("server known") << true;
        QTest::newRow("no server") << false;
    }

    void reportsAMissingClient()
    {
        QFETCH(bool, serverKnown);
        // Replaces init's link with one that never yields an address, so no report can be sent.
        if (!serverKnown)
            VexelQuillmere::setServiceLinkForTesting([]() { return QString(); });
        installProbe(QStringLiteral("gl.exe")); // the client counts as present; dx.exe is missing
        VexelQuillmere window;
        window.show();
        QPushButton *play = playWhenOffered(window);
        QVERIFY(play && play->isEnabled());

        // The box is modal, so the click returns only after the closer's 5 ms timer has pressed
        // Ok; shown is already filled on the next line.
        MessageBoxCloser closer;
        QTest::mouseClick(play, Qt::LeftButton);
        QCOMPARE(closer.shown.size(), 1);
        const QString executable = data->clientFolder() + QStringLiteral("dx.exe");
        QCOMPARE(closer.shown.first().title, QStringLiteral("Erro"));
        QCOMPARE(closer.shown.first().text, QStringLiteral("Client não encontrado:\n") + executable);
        QCOMPARE(closer.shown.first().icon, QMessageBox::Critical);
        QCOMPARE(closer.shown.first().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(closer.shown.first().parent, &window);
        QVERIFY(window.isVisible());
        QVERIFY(play->isEnabled());
        // The failure must not fall back to starting the other client.
        QVERIFY(!QFile::exists(data->clientFolder() + QStringLiteral("gl.exe.record")));

        const auto reports = server->requests();
        if (!serverKnown) {
            QVERIFY(reports.isEmpty());
            return;
        }
        QCOMPARE(reports.size(), 1);
        const QJsonObject report = QJsonDocument::fromJson(reports.first().body).object();
        QCOMPARE(report.value(QStringLiteral("stage")).toString(), QStringLiteral("client_start"));
        QCOMPARE(report.value(QStringLiteral("message")).toString(),
            QStringLiteral("Executável do cliente não encontrado."));
        QCOMPARE(report.value(QStringLiteral("file")).toString(), executable);
        QCOMPARE(report.value(QStringLiteral("errorCode")).toInt(), 0);
        QCOMPARE(report.value(QStringLiteral("remoteRevision")).toInt(), -1);
        QCOMPARE(report.value(QStringLiteral("detail")).toString(), QString());
    }

    // addClient writes a plain file with no execute bit.
    void reportsAClientThatWillNotStart()
    {
        // Present but not executable: the detached start fails.
        data->addClient(QStringLiteral("dx.exe"));
        VexelQuillmere window;
        window.show();
        QPushButton *play = playWhenOffered(window);
        QVERIFY(play && play->isEnabled());

        MessageBoxCloser closer;
        QTest::mouseClick(play, Qt::LeftButton);
        QCOMPARE(closer.shown.size(), 1);
        QCOMPARE(closer.shown.first().title, QStringLiteral("Erro"));
        QCOMPARE(closer.shown.first().text, QStringLiteral("Não foi possível iniciar o cliente."));
        QCOMPARE(closer.shown.first().icon, QMessageBox::Critical);
        QCOMPARE(closer.shown.first().parent, &window);
        QVERIFY(window.isVisible());
        QVERIFY(play->isEnabled());

        const auto reports = server->requests();
        QCOMPARE(reports.size(), 1);
        // The one request is the report, not some other route.
        QCOMPARE(reports.first().path, QByteArray("/report_error.php"));
        const QJsonObject report = QJsonDocument::fromJson(reports.first().body).object();
        QCOMPARE(report.value(QStringLiteral("stage")).toString(), QStringLiteral("client_start"));
        QCOMPARE(report.value(QStringLiteral("message")).toString(),
            QStringLiteral("QProcess::startDetached falhou ao iniciar o cliente."));
        QCOMPARE(report.value(QStringLiteral("file")).toString(), data->clientFolder() + QStringLiteral("dx.exe"));
    }
};

QTEST_MAIN(ClientLaunchTest)
#include "tst_clientlaunch.moc"
