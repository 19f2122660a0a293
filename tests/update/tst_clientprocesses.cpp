/*
 * Tests terminateClientProcesses and normalizeProcessPath against real processes: copies of the
 * sleep program stand in for the client, started from the client folder or from elsewhere under a
 * fresh temporary root. Each test gets a new root, a current folder inside it where the launcher
 * log is expected, and a TestHttpServer answering error reports. A test can then check which
 * processes ended, the log lines written and whether any report was sent. cleanup kills every
 * QProcess a test started; the zombie test reaps its own children with waitpid, and the privilege
 * test drives the call through a helper run under another account.
 */
#include "TestHttpServer.h"
#include "update/ClientProcesses.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

// Passed to posix_spawn so spawned children get the test's environment.
extern char **environ;

namespace {

QString sleepBinary()
{
    // Empty when no sleep program is found; initTestCase fails the run early in that case.
    return QStandardPaths::findExecutable(QStringLiteral("sleep"));
}

// A client stand-in: a real program copied under the client's name.
bool installFakeClient(const QString &path)
{
    // QFile::copy does not overwrite, so any leftover file is removed first. The permissions let
    // owner, group and others read and run the copy.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::remove(path);
    return QFile::copy(sleepBinary(), path)
        && QFile::setPermissions(path,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                | QFileDevice::ExeOther | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
}

QStringList logLines(const QString &logPath)
{
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    // A missing or unreadable log gives an empty list; empty lines are skipped, so a trailing
    // newline adds no entry.
    return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool logHasEnded(const QStringList &lines, const QString &name, qint64 pid)
{
    const QString tail = QStringLiteral("] PROCESSO ENCERRADO: %1 PID=%2").arg(name).arg(pid);
    for (const QString &line : lines)
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(tail) && line.size() == 20 + tail.size())
            return true;
    return false;
}

// Starts path without a parent that reaps it, so its end leaves a zombie until the test reaps it.
pid_t spawnUnreaped(const QString &path)
{
    const QByteArray program = QFile::encodeName(path);
    // The argument of the sleep copy, so it runs for 600 seconds unless something ends it.
    char arg1[] = "600";
    char *argv[] = { const_cast<char *>(program.constData()), arg1, nullptr };
    pid_t pid = -1;
    // The process is a child of the test process, but nothing here waits for it. A nonzero result
    // means it did not start, and -1 is returned.
    if (posix_spawn(&pid, program.constData(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    return pid;
}

} // namespace

class ClientProcessesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void normalizesPaths_data();
    void normalizesPaths();
    void noClientRunningIsNothingToDo();
    void endsClientRunningFromClientFolder_data();
    void endsClientRunningFromClientFolder();
    void leavesSameNamedProgramElsewhere();
    void leavesTheOtherExecutable();
    void endsEveryCopyWithOneLogLineEach();
    void countsEndedButUnreapedClientAsEnded();
    void reportsClientItMayNotEnd();

private:
    QProcess *startClient(const QString &path);

    // Made anew in init and removed in cleanup, after the current folder has left it.
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<TestHttpServer> m_server;
    QString m_client;
    QString m_log;
    // Every process startClient made, owned here and killed and deleted in cleanup.
    QList<QProcess *> m_processes;
};

void ClientProcessesTest::initTestCase()
{
    QVERIFY2(!sleepBinary().isEmpty(), "no sleep program to stand in for the client");
}

void ClientProcessesTest::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_client = m_root->filePath(QStringLiteral("launcher/data/client"));
    QVERIFY(QDir().mkpath(m_client));
    QVERIFY(QDir().mkpath(m_root->filePath(QStringLiteral("cwd"))));
    // The current folder moves inside the root, so the launcher log lands at m_log, the path the
    // tests check.
    QVERIFY(QDir::setCurrent(m_root->filePath(QStringLiteral("cwd"))));
    m_log = m_root->filePath(QStringLiteral("cwd/launcher.log"));
    m_server = std::make_unique<TestHttpServer>();
    // Error reports get an empty JSON answer. Tests that expect no report check that the request
    // list stays empty.
    m_server->route(QStringLiteral("/report_error.php"), answer(200, "{}"));
}

void ClientProcessesTest::cleanup()
{
    for (QProcess *process : m_processes) {
        process->kill();
        // Waiting after the kill keeps a process from outliving the test that started it.
        process->waitForFinished(5000);
        delete process;
    }
    m_processes.clear();
    // Sets the wait limit back to 0, so a value one test sets does not carry into the next.
    setClientWaitLimitForTesting(0);
    m_server.reset();
    // The current folder lies inside the root, so it is left before the root is removed.
    QDir::setCurrent(QDir::tempPath());
    m_root.reset();
}

QProcess *ClientProcessesTest::startClient(const QString &path)
{
    auto *process = new QProcess;
    // Recorded before starting, so cleanup also deletes a process that failed to start.
    m_processes.append(process);
    process->start(path, { QStringLiteral("600") });
    if (!process->waitForStarted(5000))
        return nullptr;
    return process;
}

void ClientProcessesTest::normalizesPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("normalized");

    // The rows require that a "\\?\" prefix is dropped, backslashes become slashes, repeated
    // separators collapse, "." and ".." are resolved, a trailing separator goes and case is kept.
    QTest::newRow("long_path_prefix") << "\\\\?\\C:\\Games\\data\\client\\dx.exe"
                                      << "C:/Games/data/client/dx.exe";
    QTest::newRow("backslashes") << "C:\\Games\\data\\client\\gl.exe"
                                 << "C:/Games/data/client/gl.exe";
    QTest::newRow("doubled_separators") << "/games//data///client/dx.exe"
                                        << "/games/data/client/dx.exe";
    QTest::newRow("dot_segments") << "/games/./data/news/../client/dx.exe"
                                  << "/games/data/client/dx.exe";
    QTest::newRow("trailing_separator") << "/games/data/client/"
                                        << "/games/data/client";
    QTest::newRow("case_kept") << "/Games/DATA/client/DX.EXE"
                               << "/Games/DATA/client/DX.EXE";
}

void ClientProcessesTest::normalizesPaths()
{
    QFETCH(QString, path);
    QFETCH(QString, normalized);
    QCOMPARE(normalizeProcessPath(path), normalized);
}

void ClientProcessesTest::noClientRunningIsNothingToDo()
{
    // The executable exists but is not running: the call must succeed, write no log and send no
    // report.
    QVERIFY(installFakeClient(m_client + QStringLiteral("/dx.exe")));

    QVERIFY(
        terminateClientProcesses(m_server->baseUrl(), QStringLiteral("dx.exe"), m_client + QStringLiteral("/dx.exe")));
    QVERIFY(!QFile::exists(m_log));
    QCOMPARE(m_server->requests().size(), 0);
}

void ClientProcessesTest::endsClientRunningFromClientFolder_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expectedTail"); // appended to the launcher folder

    // Each row writes the expected path or the name differently from the file on disk: case on
    // either side, repeated separators, backslashes, dot segments. The match must still hold, and
    // the log line must carry name as it was asked.
    QTest::newRow("plain") << "dx.exe"
                           << "dx.exe"
                           << "/data/client/dx.exe";
    QTest::newRow("capitals_on_disk") << "DX.EXE"
                                      << "dx.exe"
                                      << "/data/client/dx.exe";
    QTest::newRow("capitals_asked") << "gl.exe"
                                    << "GL.EXE"
                                    << "/data/client/GL.exe";
    QTest::newRow("doubled_slashes") << "dx.exe"
                                     << "dx.exe"
                                     << "//data//client//dx.exe";
    QTest::newRow("backslashes") << "dx.exe"
                                 << "dx.exe"
                                 << "\\data\\client\\dx.exe";
    QTest::newRow("dot_segments") << "gl.exe"
                                  << "gl.exe"
                                  << "/data/./news/../client/gl.exe";
}

void ClientProcessesTest::endsClientRunningFromClientFolder()
{
    QFETCH(QString, fileName);
    QFETCH(QString, name);
    QFETCH(QString, expectedTail);
    QVERIFY(installFakeClient(m_client + QLatin1Char('/') + fileName));
    QProcess *client = startClient(m_client + QLatin1Char('/') + fileName);
    QVERIFY(client);
    // Taken before the call, because once the process has ended processId no longer gives it.
    const qint64 pid = client->processId();

    QVERIFY(terminateClientProcesses(
        m_server->baseUrl(), name, m_root->filePath(QStringLiteral("launcher")) + expectedTail));
    QVERIFY(client->waitForFinished(5000));
    QCOMPARE(client->exitStatus(), QProcess::CrashExit); // killed, not asked
    const QStringList lines = logLines(m_log);
    // Exactly one line, for the one process ended.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(logHasEnded(lines, name, pid), qPrintable(lines.join(QLatin1Char('|'))));
    // A successful shutdown sends no error report.
    QCOMPARE(m_server->requests().size(), 0);
}

void ClientProcessesTest::leavesSameNamedProgramElsewhere()
{
    const QString elsewhere = m_root->filePath(QStringLiteral("other/dx.exe"));
    QVERIFY(installFakeClient(elsewhere));
    QVERIFY(installFakeClient(m_client + QStringLiteral("/dx.exe")));
    // Same file name outside the client folder: this process must be left running.
    QProcess *stranger = startClient(elsewhere);
    QVERIFY(stranger);

    QVERIFY(
        terminateClientProcesses(m_server->baseUrl(), QStringLiteral("dx.exe"), m_client + QStringLiteral("/dx.exe")));
    QCOMPARE(stranger->state(), QProcess::Running);
    // With a zero timeout, false means it has not ended.
    QVERIFY(!stranger->waitForFinished(0));
    QVERIFY(!QFile::exists(m_log));
    QCOMPARE(m_server->requests().size(), 0);
}

void ClientProcessesTest::leavesTheOtherExecutable()
{
    QVERIFY(installFakeClient(m_client + QStringLiteral("/gl.exe")));
    // gl.exe in the client folder differs from the target only in name, so it must survive the
    // call for dx.exe.
    QProcess *gl = startClient(m_client + QStringLiteral("/gl.exe"));
    QVERIFY(gl);

    QVERIFY(
        terminateClientProcesses(m_server->baseUrl(), QStringLiteral("dx.exe"), m_client + QStringLiteral("/dx.exe")));
    QCOMPARE(gl->state(), QProcess::Running);
    QVERIFY(!QFile::exists(m_log));
}

void ClientProcessesTest::endsEveryCopyWithOneLogLineEach()
{
    QVERIFY(installFakeClient(m_client + QStringLiteral("/dx.exe")));
    QProcess *first = startClient(m_client + QStringLiteral("/dx.exe"));
    // Two processes of one executable: both must end, each with its own log line naming its PID.
    QProcess *second = startClient(m_client + QStringLiteral("/dx.exe"));
    QVERIFY(first && second);
    const qint64 firstPid = first->processId();
    const qint64 secondPid = second->processId();

    QVERIFY(
        terminateClientProcesses(m_server->baseUrl(), QStringLiteral("dx.exe"), m_client + QStringLiteral("/dx.exe")));
    QVERIFY(first->waitForFinished(5000));
    QVERIFY(second->waitForFinished(5000));
    const QStringList lines = logLines(m_log);
    QCOMPARE(lines.size(), 2);
    QVERIFY(logHasEnded(lines, QStringLiteral("dx.exe"), firstPid));
    QVERIFY(logHasEnded(lines, QStringLiteral("dx.exe"), secondPid));
}

void ClientProcessesTest::countsEndedButUnreapedClientAsEnded()
{
    QVERIFY(installFakeClient(m_client + QStringLiteral("/dx.exe")));
    const pid_t running = spawnUnreaped(m_client + QStringLiteral("/dx.exe"));
    // Both are started outside QProcess, so their end leaves a zombie that the test must reap.
    const pid_t zombie = spawnUnreaped(m_client + QStringLiteral("/dx.exe"));
    QVERIFY(running > 0 && zombie > 0);
    // Make one a zombie before the call: ended, never reaped.
    const int zombieHandle = static_cast<int>(::syscall(SYS_pidfd_open, zombie, 0u));
    QVERIFY(zombieHandle >= 0);
    QCOMPARE(::kill(zombie, SIGKILL), 0);
    // The pidfd reads as ready once the process has ended, so a result of 1 within 10 s confirms
    // the zombie before the call.
    pollfd entry { zombieHandle, POLLIN, 0 };
    QCOMPARE(::poll(&entry, 1, 10000), 1);
    ::close(zombieHandle);

    // The result is kept and checked only after both waitpid calls, so a failing check does not
    // return before the children are reaped.
    const bool ok
        = terminateClientProcesses(m_server->baseUrl(), QStringLiteral("dx.exe"), m_client + QStringLiteral("/dx.exe"));
    // The launcher does not reap what it did not start; the test does.
    int status = 0;
    QCOMPARE(::waitpid(running, &status, 0), running);
    // The running copy must have ended by a signal, that is, killed by the call.
    QVERIFY(WIFSIGNALED(status));
    // This only succeeds because nothing else reaped the zombie.
    QCOMPARE(::waitpid(zombie, &status, 0), zombie);

    QVERIFY(ok);
    const QStringList lines = logLines(m_log);
    // Only the running copy gets a log line; the zombie counts as ended and is neither logged nor
    // reported.
    QCOMPARE(lines.size(), 1);
    QVERIFY(logHasEnded(lines, QStringLiteral("dx.exe"), running));
    QCOMPARE(m_server->requests().size(), 0);
}

void ClientProcessesTest::reportsClientItMayNotEnd()
{
    // Only root can start the helper under another account through setpriv.
    if (::geteuid() != 0)
        QSKIP("needs root to start the shutdown under a less privileged account");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        QSKIP("setpriv is not installed");
    // The helper's terminate mode calls terminateClientProcesses with the three given arguments.
    const QString helper = QCoreApplication::applicationDirPath() + QStringLiteral("/update_engine_helper");
    QVERIFY2(QFile::exists(helper), qPrintable(helper));
    // A same-named program of another account, even outside the client folder, cannot be checked:
    // it is reported and the call fails rather than guessing.
    const QString elsewhere = m_root->filePath(QStringLiteral("other/dx.exe"));
    QVERIFY(installFakeClient(elsewhere));
    QProcess *foreign = startClient(elsewhere);
    QVERIFY(foreign);

    QProcess shutdown;
    shutdown.setWorkingDirectory(QStringLiteral("/"));
    // The helper drops to user and group 65534 with no extra groups and is given the same address,
    // name and path as the other tests. The foreign process belongs to the test's account, not the
    // helper's.
    shutdown.start(setpriv,
        { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"), helper,
            QStringLiteral("terminate"), m_server->baseUrl(), QStringLiteral("dx.exe"),
            m_client + QStringLiteral("/dx.exe") });
    QVERIFY(shutdown.waitForFinished(30000));
    QCOMPARE(shutdown.exitStatus(), QProcess::NormalExit);
    // In the helper, exit code 1 means terminateClientProcesses returned false; 2 would mean wrong
    // arguments.
    QCOMPARE(shutdown.exitCode(), 1);
    QCOMPARE(foreign->state(), QProcess::Running);

    QJsonObject ours;
    // Every request must be a report. The loop allows several and keeps only the one whose detail
    // names the foreign PID.
    for (const RecordedRequest &request : m_server->requests()) {
        QCOMPARE(request.path, QByteArray("/report_error.php"));
        const QJsonObject report = QJsonDocument::fromJson(request.body).object();
        if (report.value(QStringLiteral("detail")).toString() == QStringLiteral("PID=%1").arg(foreign->processId()))
            ours = report;
    }
    QVERIFY2(!ours.isEmpty(), "no report for the foreign process");
    QCOMPARE(ours.value(QStringLiteral("stage")).toString(), QStringLiteral("process_open"));
    QCOMPARE(ours.value(QStringLiteral("message")).toString(),
        QStringLiteral("Não foi possível abrir o cliente em execução para encerrá-lo."));
    QCOMPARE(ours.value(QStringLiteral("file")).toString(), QStringLiteral("dx.exe"));
    QCOMPARE(ours.value(QStringLiteral("remoteRevision")).toInt(), -1);
    // EPERM from opening a process of another account, matching the process_open stage checked
    // above.
    QCOMPARE(ours.value(QStringLiteral("errorCode")).toInt(), EPERM);
}

QTEST_GUILESS_MAIN(ClientProcessesTest)
#include "tst_clientprocesses.moc"
