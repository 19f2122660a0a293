#pragma once

// Shared by the end-to-end tests: a real quillmere-server process, raw HTTP to it, client trees.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>
#include <QStringList>
#include <QTest>

#include <csignal>
#include <libdeflate.h>
#include <memory>
#include <sys/prctl.h>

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

inline void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
    QCOMPARE(file.write(content), qint64(content.size()));
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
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
        m_process.reset(new ChildProcess);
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
        if (m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(20000)) {
                m_process->kill();
                m_process->waitForFinished(5000);
            }
        }
        m_log += m_process->readAllStandardError();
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

} // namespace e2e
