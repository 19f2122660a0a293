#pragma once

// The real launcher, built against a quillmere-server on a fixed loopback port, run in a launcher
// root of our own: <root>/bin/VexelQuillmere beside <root>/data, working directory <root> (so the
// launcher log and the downloaded archive land there too).

#include "E2eSupport.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <unistd.h>

namespace e2e {

using ClientFiles = QMap<QString, QByteArray>; // path relative to the client folder → content

inline quint16 servicePort()
{
    return quint16(QUILLMERE_E2E_PORT);
}

// Publishes files as the next revision of repo (extra: more options, such as a signing key);
// returns the tool's output.
inline QByteArray publish(const QString &repo, const QString &scratch, const ClientFiles &files,
    const QString &fullVersion = QString(), const QStringList &extra = {})
{
    const QString client = scratch + QStringLiteral("/publish-client");
    QDir(client).removeRecursively();
    QDir().mkpath(client);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        writeFile(client + QLatin1Char('/') + it.key(), it.value());
    QStringList arguments { QStringLiteral("publish"), QStringLiteral("--repo"), repo, QStringLiteral("--client"),
        client };
    if (!fullVersion.isEmpty())
        arguments << QStringLiteral("--full-version") << fullVersion;
    arguments += extra;
    QByteArray output;
    const int code = runTool(arguments, &output);
    if (code != 0)
        qWarning("publish failed (%d): %s", code, output.constData());
    return output;
}

// Starts the server for the launcher: service endpoint and update server on listen (by default
// the fixed port the launcher asks).
inline bool startServiceServer(ServerProcess &server, const QString &repo, const QString &scratch,
    const QByteArray &key = QByteArrayLiteral(QUILLMERE_E2E_SERVICE_KEY),
    const QString &listen = QStringLiteral("127.0.0.1:%1").arg(servicePort()), const QStringList &extra = {})
{
    const QString keyFile = scratch + QStringLiteral("/service.key");
    if (!tryWriteFile(keyFile, key))
        return false;
    return server.start(repo,
        QStringList { QStringLiteral("--service-path"), QStringLiteral(QUILLMERE_E2E_SERVICE_PATH),
            QStringLiteral("--service-key-file"), keyFile }
            + extra,
        listen);
}

// The update server a launcher talks to, in one of two shapes: quillmere-server alone on the fixed
// port; or nginx there, serving an export of the repository and passing the service endpoint and the
// reports to a quillmere-server on a free port. The same scenarios run against both.
class UpdateOrigin
{
public:
    // A `_data()` column "throughNginx" with one row per shape.
    static void addColumn()
    {
        QTest::addColumn<bool>("throughNginx");
        QTest::newRow("quillmere-server") << false;
        QTest::newRow(nginxRow) << true;
    }

    // For init(): the running row needs nginx and there is none (QSKIP there skips the row).
    static bool missingForThisRow()
    {
        const char *tag = QTest::currentDataTag();
        return tag && qstrcmp(tag, nginxRow) == 0 && nginxBinary().isEmpty();
    }
    static constexpr const char *nginxRow = "nginx serving an export";

    // exportOptions: added to the export's command line (a signing key).
    bool start(bool throughNginx, const QString &repo, const QString &scratch, const QStringList &exportOptions = {})
    {
        stop();
        m_throughNginx = throughNginx;
        if (!throughNginx)
            return startServiceServer(m_server, repo, scratch);
        const QString address = QStringLiteral("http://127.0.0.1:%1").arg(servicePort());
        m_exportRoot = scratch + QStringLiteral("/export");
        if (!startServiceServer(m_server, repo, scratch, QByteArrayLiteral(QUILLMERE_E2E_SERVICE_KEY),
                QStringLiteral("127.0.0.1:0"), { QStringLiteral("--public-url"), address }))
            return false;
        if (exportRepository(repo, m_exportRoot, address, &m_exportOutput, exportOptions) != 0)
            return false;
        return m_nginx.start(scratch + QStringLiteral("/nginx"), m_exportRoot, servicePort(),
            QStringLiteral("127.0.0.1:%1").arg(m_server.port()), QStringLiteral(QUILLMERE_E2E_SERVICE_PATH));
    }

    void stop()
    {
        m_nginx.stop();
        m_server.stop();
    }

    bool throughNginx() const { return m_throughNginx; }
    ServerProcess &server() { return m_server; }

    // The access log of whatever answers the launcher.
    QByteArray log() { return m_throughNginx ? m_nginx.log() : m_server.log(); }

    // How the log shows a single file being fetched: by path from quillmere-server, by content
    // from the export.
    QByteArray fileRequest() const { return m_throughNginx ? "GET /objects/" : "GET /files/"; }

    QString exportRoot() const { return m_exportRoot; }

    // The file whose bytes are served for content.
    QString servedObject(const QString &repo, const QByteArray &content) const
    {
        const QByteArray sha = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
        return (m_throughNginx ? m_exportRoot : repo) + QStringLiteral("/objects/") + QString::fromLatin1(sha.left(2))
            + QLatin1Char('/') + QString::fromLatin1(sha);
    }

    // Everything that helps when a start or a test failed.
    QByteArray diagnostics()
    {
        QByteArray text = "server log:\n" + m_server.log();
        if (m_throughNginx)
            text += "\nexport:\n" + m_exportOutput + "\nnginx access log:\n" + m_nginx.log() + "\nnginx errors:\n"
                + m_nginx.errors();
        return text;
    }

private:
    bool m_throughNginx = false;
    ServerProcess m_server;
    NginxProcess m_nginx;
    QString m_exportRoot;
    QByteArray m_exportOutput;
};

class LauncherRoot
{
public:
    explicit LauncherRoot(const QString &root)
        : m_root(root)
    { }

    QString root() const { return m_root; }
    QString data() const { return m_root + QStringLiteral("/data"); }
    QString client() const { return m_root + QStringLiteral("/data/client"); }
    QString revisionFile() const { return data() + QStringLiteral("/.quillmere_revision"); }
    QString logFile() const { return m_root + QStringLiteral("/launcher.log"); }
    QByteArray log() const { return readFile(logFile()); }
    QByteArray revision() const { return readFile(revisionFile()).trimmed(); }

    // The executable (a hard link where possible, else a copy) and a small news file; without the
    // news file the window would stop at a message box before it ever asks for updates.
    bool layOut(const QString &executable = QStringLiteral(QUILLMERE_E2E_LAUNCHER)) const
    {
        QDir().mkpath(m_root + QStringLiteral("/bin"));
        QDir().mkpath(data() + QStringLiteral("/news"));
        const QString target = m_root + QStringLiteral("/bin/VexelQuillmere");
        if (!QFileInfo::exists(target)
            && ::link(QFile::encodeName(executable).constData(), QFile::encodeName(target).constData()) != 0
            && !QFile::copy(executable, target))
            return false;
        QFile news(data() + QStringLiteral("/news/news-content.xml"));
        if (!news.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        news.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<launcher><news>"
                   "<topic title=\"Teste\" date=\"01/12/2026\"><![CDATA[<p>Notícia de teste.</p>]]></topic>"
                   "</news></launcher>\n");
        return true;
    }

    // A client as an earlier run would have left it: files, version file and revision file.
    void installClient(const ClientFiles &files, const QByteArray &version, const QByteArray &revision) const
    {
        QDir(client()).removeRecursively();
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            writeFile(client() + QLatin1Char('/') + it.key(), it.value());
        if (!version.isNull())
            writeFile(client() + QStringLiteral("/version"), version);
        QFile::remove(revisionFile());
        if (!revision.isNull())
            writeFile(revisionFile(), revision);
    }

    // The client's files, without the launcher's own version file.
    ClientFiles clientFiles() const
    {
        ClientFiles files = treeOf(client());
        files.remove(QStringLiteral("version"));
        return files;
    }

    // Transient names an interrupted update may leave; a finished run must leave none.
    QStringList leftovers() const
    {
        QStringList found;
        for (const QString &folder : { QStringLiteral(".client_full_new"), QStringLiteral(".client_full_backup") }) {
            if (QFileInfo::exists(data() + QLatin1Char('/') + folder))
                found << folder;
        }
        const QStringList names = treeOf(data()).keys();
        for (const QString &name : names) {
            if (name.endsWith(QLatin1String(".update.part")) || name.endsWith(QLatin1String(".update.bak")))
                found << name;
        }
        return found;
    }

private:
    QString m_root;
};

// One launcher process; killed when the object goes.
class LauncherProcess
{
public:
    ~LauncherProcess() { kill(); }

    bool start(const LauncherRoot &root, const QStringList &arguments = {})
    {
        m_process = std::make_unique<ChildProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_process->setProcessEnvironment(environment);
        m_process->setWorkingDirectory(root.root());
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(root.root() + QStringLiteral("/bin/VexelQuillmere"), arguments);
        return m_process->waitForStarted(10000);
    }

    bool running() const { return m_process && m_process->state() == QProcess::Running; }

    // SIGKILL: no chance to clean up, as when the machine loses power.
    void kill()
    {
        if (!m_process)
            return;
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(10000);
        }
        m_output += m_process->readAll();
    }

    QByteArray output()
    {
        if (m_process)
            m_output += m_process->readAll();
        return m_output;
    }

private:
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
};

// Counts the server's access-log lines that begin a request for target (e.g. "GET /files/"). The
// server logs a request after answering it, so a caller waits for a count (QTRY_*), never assumes it.
inline int requestCount(ServerProcess &server, const QByteArray &request)
{
    return server.log().count(" " + request);
}

inline int requestCount(UpdateOrigin &origin, const QByteArray &request)
{
    return origin.log().count(" " + request);
}

// The error reports the server stored, oldest first.
inline QList<QJsonObject> storedReports(const QString &repo)
{
    QByteArray output;
    runTool({ QStringLiteral("reports"), QStringLiteral("--repo"), repo, QStringLiteral("--json") }, &output);
    QList<QJsonObject> reports;
    for (const QByteArray &line : output.split('\n')) {
        if (!line.trimmed().isEmpty())
            reports << QJsonDocument::fromJson(line).object().value(QStringLiteral("report")).toObject();
    }
    return reports;
}

} // namespace e2e
