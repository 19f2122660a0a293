#pragma once

// The real launcher, built against a quillmere-server on a fixed loopback port, run in a launcher
// root of our own: <root>/bin/VexelQuillmere beside <root>/data, working directory <root> (so the
// launcher log and the downloaded archive land there too).

#include "E2eSupport.h"

#include <QProcessEnvironment>
#include <QRegularExpression>

#include <unistd.h>

namespace e2e {

using ClientFiles = QMap<QString, QByteArray>; // path relative to the client folder → content

inline quint16 servicePort()
{
    return quint16(QUILLMERE_E2E_PORT);
}

// Publishes files as the next revision of repo; returns the tool's output.
inline QByteArray publish(
    const QString &repo, const QString &scratch, const ClientFiles &files, const QString &fullVersion = QString())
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
    QByteArray output;
    const int code = runTool(arguments, &output);
    if (code != 0)
        qWarning("publish failed (%d): %s", code, output.constData());
    return output;
}

// Starts the server for the launcher: service endpoint and update server on the fixed port.
inline bool startServiceServer(ServerProcess &server, const QString &repo, const QString &scratch,
    const QByteArray &key = QByteArrayLiteral(QUILLMERE_E2E_SERVICE_KEY))
{
    const QString keyFile = scratch + QStringLiteral("/service.key");
    QFile file(keyFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(key) != key.size())
        return false;
    file.close();
    return server.start(repo,
        { QStringLiteral("--service-path"), QStringLiteral(QUILLMERE_E2E_SERVICE_PATH),
            QStringLiteral("--service-key-file"), keyFile },
        QStringLiteral("127.0.0.1:%1").arg(servicePort()));
}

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
    bool layOut() const
    {
        QDir().mkpath(m_root + QStringLiteral("/bin"));
        QDir().mkpath(data() + QStringLiteral("/news"));
        const QString target = m_root + QStringLiteral("/bin/VexelQuillmere");
        if (!QFileInfo::exists(target) && ::link(QUILLMERE_E2E_LAUNCHER, QFile::encodeName(target).constData()) != 0
            && !QFile::copy(QStringLiteral(QUILLMERE_E2E_LAUNCHER), target))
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
        m_process.reset(new ChildProcess);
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

} // namespace e2e
