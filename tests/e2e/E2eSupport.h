#pragma once

// Shared by the end-to-end tests: a real quillmere-server process, nginx serving an export, raw
// HTTP to them, client trees.

#include "TestTree.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <libdeflate.h>
#include <memory>
#include <sys/prctl.h>
#include <unistd.h>

namespace e2e {

// A child that dies with the test: a test that aborts must not leave a server holding the fixed
// port, or a launcher, behind.
class ChildProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
};

inline QString serverBinary()
{
    return QStringLiteral(QUILLMERE_SERVER_BINARY);
}

inline QString crcText(const QByteArray &content)
{
    const quint32 crc = quint32(libdeflate_crc32(0, content.constData(), size_t(content.size())));
    return QStringLiteral("%1").arg(quint32(crc), 8, 16, QLatin1Char('0')).toUpper();
}

// Every file under folder, by path relative to it, with its content.
inline QMap<QString, QByteArray> treeOf(const QString &folder)
{
    QMap<QString, QByteArray> tree;
    const QDir root(folder);
    QStringList pending { folder };
    while (!pending.isEmpty()) {
        const QDir dir(pending.takeFirst());
        const QFileInfoList entries
            = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        for (const QFileInfo &info : entries) {
            if (info.isDir())
                pending.append(info.absoluteFilePath());
            else
                tree.insert(root.relativeFilePath(info.absoluteFilePath()), readFile(info.absoluteFilePath()));
        }
    }
    return tree;
}

// Runs the tool to completion; returns its exit code and puts stdout + stderr into output.
inline int runTool(const QStringList &arguments, QByteArray *output = nullptr)
{
    ChildProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(serverBinary(), arguments);
    if (!tool.waitForFinished(120000))
        return -1;
    if (output)
        *output = tool.readAll();
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

struct HttpReply
{
    int status = 0; // 0: no answer
    QMap<QByteArray, QByteArray> headers; // names lower-cased
    QByteArray body;
};

// One request on its own connection, sent byte for byte as given (no path clean-up on our side).
inline HttpReply httpRequest(quint16 port, const QByteArray &method, const QByteArray &target,
    const QByteArray &body = QByteArray(), const QString &caCertificate = QString())
{
    HttpReply reply;
    QSslSocket socket;
    if (caCertificate.isEmpty()) {
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!socket.waitForConnected(10000))
            return reply;
    } else {
        QSslConfiguration tls = socket.sslConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(caCertificate));
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(QStringLiteral("localhost"), port);
        if (!socket.waitForEncrypted(10000))
            return reply;
    }
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.isNull() || method == "POST")
        request += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    socket.write(request);
    QByteArray raw;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
        raw += socket.readAll();
    raw += socket.readAll();

    const int headerEnd = raw.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return reply;
    const QList<QByteArray> lines = raw.left(headerEnd).split('\n');
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    reply.status = statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            reply.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    reply.body = raw.mid(headerEnd + 4);
    return reply;
}

// A `quillmere-server serve` process; stopped (SIGTERM) and awaited when the object goes.
// Asks a child to end, kills it if it does not within 20 s, and returns what it left unread on
// channel (stderr, or both when merged).
inline QByteArray stopChild(QProcess &child, QProcess::ProcessChannel channel)
{
    if (child.state() != QProcess::NotRunning) {
        child.terminate();
        if (!child.waitForFinished(20000)) {
            child.kill();
            child.waitForFinished(5000);
        }
    }
    child.setReadChannel(channel);
    return child.readAll();
}

class ServerProcess
{
public:
    ~ServerProcess() { stop(); }

    // listen is "127.0.0.1:0" for any free port, or a fixed one. Returns false when it did not come up.
    bool start(const QString &repo, const QStringList &extra = {},
        const QString &listen = QStringLiteral("127.0.0.1:0"),
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        stop();
        m_log.clear();
        m_process = std::make_unique<ChildProcess>();
        m_process->setProcessEnvironment(environment);
        m_process->setReadChannel(QProcess::StandardOutput);
        m_process->start(serverBinary(),
            QStringList { QStringLiteral("serve"), QStringLiteral("--repo"), repo, QStringLiteral("--listen"), listen }
                + extra);
        if (!m_process->waitForStarted(10000))
            return false;
        // The first line names the bound address; nothing else is needed to know it is listening.
        while (!m_process->canReadLine()) {
            if (!m_process->waitForReadyRead(30000))
                return false;
        }
        const QByteArray line = m_process->readLine().trimmed();
        const int colon = line.lastIndexOf(':');
        m_port = quint16(line.mid(colon + 1).toUInt());
        return line.contains("listening on") && m_port != 0;
    }

    void stop()
    {
        if (!m_process)
            return;
        m_log += stopChild(*m_process, QProcess::StandardError);
        m_process.reset();
    }

    quint16 port() const { return m_port; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QByteArray log()
    {
        if (m_process)
            m_log += m_process->readAllStandardError();
        return m_log;
    }
    int exitCode() const { return m_process ? m_process->exitCode() : -1; }
    QProcess *process() { return m_process.get(); }

private:
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QByteArray m_log;
};

// Runs `quillmere-server export` (extra: more options, such as a signing key); returns its exit
// code and puts its output into output.
inline int exportRepository(const QString &repo, const QString &out, const QString &baseUrl,
    QByteArray *output = nullptr, const QStringList &extra = {})
{
    return runTool(QStringList { QStringLiteral("export"), QStringLiteral("--repo"), repo, QStringLiteral("--out"), out,
                       QStringLiteral("--base-url"), baseUrl }
            + extra,
        output);
}

// Polls much more often than QTRY's 50 ms steps: on an idle machine a whole small update takes
// less than one such step, and a kill meant for its middle would land after the end.
template<typename Condition> bool pollUntil(Condition condition, int timeoutMs, int sleepUs = 500)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        ::usleep(useconds_t(sleepUs));
    }
    return true;
}

// A loopback port nobody listens on at the moment of asking.
inline quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

inline QString nginxBinary()
{
    QString onPath = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (!onPath.isEmpty())
        return onPath;
    return QStandardPaths::findExecutable(
        QStringLiteral("nginx"), { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin") });
}

// nginx serving an export with the shipped docs/nginx.conf, in a folder of its own (prefix, main
// configuration, logs, temporary files) and in the foreground; stopped when the object goes. Its
// access log has the shape of quillmere-server's ("TIME PEER METHOD TARGET -> STATUS"), so the same
// counting works on both, followed by the body bytes sent (a broken transfer's too).
class NginxProcess
{
public:
    ~NginxProcess() { stop(); }

    // folder: nginx's own, created; serveAddress: HOST:PORT of the quillmere-server behind it.
    bool start(const QString &folder, const QString &exportRoot, quint16 port, const QString &serveAddress,
        const QString &servicePath)
    {
        stop();
        m_port = port;
        m_folder = folder;
        m_accessLogRead = 0;
        m_log.clear();
        m_errors.clear();
        QFile shipped(QStringLiteral(QUILLMERE_NGINX_CONF));
        if (!shipped.open(QIODevice::ReadOnly)) {
            m_errors = "cannot read " QUILLMERE_NGINX_CONF;
            return false;
        }
        const QByteArray site = shipped.readAll()
                                    .replace("@LISTEN@", "127.0.0.1:" + QByteArray::number(port))
                                    .replace("@EXPORT_ROOT@", QFile::encodeName(exportRoot))
                                    .replace("@SERVE_ADDRESS@", serveAddress.toUtf8())
                                    .replace("@SERVICE_PATH@", servicePath.toUtf8());
        // One process without workers: a test that dies takes it along (no orphaned worker keeps
        // the port), and it needs no user to drop privileges to.
        const QByteArray main = QByteArray(R"(master_process off;
pid @FOLDER@/nginx.pid;
error_log @FOLDER@/error.log warn;
events { worker_connections 512; }
http {
    client_body_temp_path @FOLDER@/body;
    proxy_temp_path @FOLDER@/proxy;
    fastcgi_temp_path @FOLDER@/fastcgi;
    uwsgi_temp_path @FOLDER@/uwsgi;
    scgi_temp_path @FOLDER@/scgi;
    log_format quillmere '$time_iso8601 $remote_addr $request_method $request_uri -> $status $body_bytes_sent';
    access_log @FOLDER@/access.log quillmere;
    include @FOLDER@/quillmere.conf;
}
)")
                                    .replace("@FOLDER@", QFile::encodeName(folder));
        QFile::remove(folder + QStringLiteral("/access.log"));
        if (!QDir().mkpath(folder) || !tryWriteFile(folder + QStringLiteral("/quillmere.conf"), site)
            || !tryWriteFile(folder + QStringLiteral("/nginx.conf"), main)) {
            m_errors = "cannot write the nginx configuration";
            return false;
        }
        m_process = std::make_unique<ChildProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(nginxBinary(),
            { QStringLiteral("-p"), folder, QStringLiteral("-c"), folder + QStringLiteral("/nginx.conf"),
                QStringLiteral("-e"), folder + QStringLiteral("/error.log"), QStringLiteral("-g"),
                QStringLiteral("daemon off;") });
        if (!m_process->waitForStarted(10000))
            return false;
        // Up once it accepts a connection; nginx prints nothing when it is.
        for (int attempt = 0; attempt < 400; ++attempt) {
            if (m_process->state() == QProcess::NotRunning)
                return false;
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            if (probe.waitForConnected(50))
                return true;
            m_process->waitForFinished(25);
        }
        return false;
    }

    void stop()
    {
        if (!m_process)
            return;
        m_errors += stopChild(*m_process, QProcess::StandardOutput);
        m_process.reset();
    }

    bool running() const { return m_process && m_process->state() == QProcess::Running; }
    quint16 port() const { return m_port; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    // Read on from where the last call stopped: polled often while a launcher runs.
    QByteArray log()
    {
        QFile file(m_folder + QStringLiteral("/access.log"));
        if (file.open(QIODevice::ReadOnly) && file.seek(m_accessLogRead)) {
            const QByteArray more = file.readAll();
            m_accessLogRead += more.size();
            m_log += more;
        }
        return m_log;
    }

    // Its output and error log, for a failure message.
    QByteArray errors()
    {
        if (m_process)
            m_errors += m_process->readAll();
        QFile file(m_folder + QStringLiteral("/error.log"));
        return m_errors + (file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }

private:
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_folder;
    qint64 m_accessLogRead = 0;
    QByteArray m_log;
    QByteArray m_errors;
};

} // namespace e2e
