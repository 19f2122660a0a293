#include "Commands.h"
#include "Queue.h"
#include "Repository.h"

#include <httplib.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <memory>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>

namespace {

struct ServeSettings
{
    QString publicUrl; // the base address handed out as "linkSiteLauncher"
    QString servicePath; // empty: no service endpoint
    QByteArray serviceKey;
};

void sendText(httplib::Response &res, int status, const QString &message)
{
    res.status = status;
    res.set_content((message + QLatin1Char('\n')).toStdString(), "text/plain; charset=utf-8");
}

void sendJson(httplib::Response &res, int status, const QJsonObject &object)
{
    res.status = status;
    res.set_content(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

void sendJsonError(httplib::Response &res, int status, const QString &message)
{
    QJsonObject object;
    object.insert(QStringLiteral("success"), false);
    object.insert(QStringLiteral("error"), message);
    sendJson(res, status, object);
}

QString param(const httplib::Request &req, const char *name)
{
    return QString::fromStdString(req.get_param_value(name));
}

bool parseRevision(const QString &text, qint64 *revision)
{
    bool ok = false;
    *revision = text.toLongLong(&ok, 10);
    return ok && *revision >= -1;
}

bool isCrcText(const QString &text)
{
    if (text.size() != 8)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
                || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

// Compares without an early exit, so the answer time says nothing about how much of a guess was right.
bool sameKey(const QByteArray &given, const QByteArray &expected)
{
    if (expected.isEmpty() || given.size() != expected.size())
        return false;
    unsigned char difference = 0;
    for (int i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

void answerQueue(Repository &repo, const httplib::Request &req, httplib::Response &res)
{
    if (param(req, "schema") != QLatin1String("5"))
        return sendJsonError(res, 400, QStringLiteral("only schema=5 is served"));
    QueueAnswers answers(repo);
    if (answers.newest() < 0)
        return sendJsonError(res, 503, QStringLiteral("nothing is published yet"));

    if (req.has_param("repair")) {
        if (param(req, "repair") != QLatin1String("1"))
            return sendJsonError(res, 400, QStringLiteral("repair must be 1"));
        return sendJson(res, 200, answers.repair());
    }
    if (!req.has_param("from"))
        return sendJsonError(res, 400, QStringLiteral("from=REVISION or repair=1 is required"));
    qint64 from = 0;
    if (!parseRevision(param(req, "from"), &from))
        return sendJsonError(res, 400, QStringLiteral("from must be a revision number, or -1 for none"));
    sendJson(res, 200, answers.from(from));
}

void streamFile(httplib::Response &res, const QString &path, const char *contentType)
{
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return sendText(res, 500, QStringLiteral("stored content is missing"));
    const qint64 size = file->size();
    res.status = 200;
    res.set_content_provider(size_t(size), contentType, [file](size_t offset, size_t length, httplib::DataSink &sink) {
        if (!file->seek(qint64(offset)))
            return false;
        QByteArray chunk(int(qMin<size_t>(length, 256 * 1024)), Qt::Uninitialized);
        const qint64 got = file->read(chunk.data(), chunk.size());
        if (got <= 0)
            return false;
        return sink.write(chunk.constData(), size_t(got));
    });
}

void answerFile(Repository &repo, const QString &path, const httplib::Request &req, httplib::Response &res)
{
    QString crc;
    if (req.has_param("v")) {
        crc = param(req, "v").toUpper();
        if (!isCrcText(crc))
            return sendText(res, 400, QStringLiteral("v must be a CRC-32 of 8 hexadecimal digits"));
    }
    PublishedEntry entry;
    // The path only ever selects a database row; no part of it reaches the file system.
    if (!repo.findFile(path, crc, &entry)) {
        return sendText(res, 404,
            crc.isEmpty() ? QStringLiteral("%1 is not published").arg(path)
                          : QStringLiteral("%1 with CRC-32 %2 is not published").arg(path, crc));
    }
    streamFile(res, repo.objectPath(entry.object), "application/octet-stream");
}

void answerReport(Repository &repo, const httplib::Request &req, httplib::Response &res)
{
    const QByteArray body = QByteArray::fromStdString(req.body);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return sendJsonError(res, 400, QStringLiteral("the report must be a JSON object"));
    QString error;
    const qint64 id = repo.storeReport(QString::fromStdString(req.remote_addr), body, &error);
    if (id < 0)
        return sendJsonError(res, 500, error);
    QJsonObject answer;
    answer.insert(QStringLiteral("success"), true);
    answer.insert(QStringLiteral("id"), QJsonValue(id));
    sendJson(res, 200, answer);
}

void answerServiceLink(const ServeSettings &settings, const httplib::Request &req, httplib::Response &res)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return sendJsonError(res, 400, QStringLiteral("expected a JSON object with apikey"));
    const QJsonValue key = document.object().value(QStringLiteral("apikey"));
    if (!key.isString() || !sameKey(key.toString().toUtf8(), settings.serviceKey))
        return sendJsonError(res, 403, QStringLiteral("unknown key"));
    QJsonObject answer;
    answer.insert(QStringLiteral("success"), true);
    answer.insert(QStringLiteral("linkSiteLauncher"), settings.publicUrl);
    sendJson(res, 200, answer);
}

void routeGet(Repository &repo, const httplib::Request &req, httplib::Response &res)
{
    const QString path = QString::fromStdString(req.path); // already percent-decoded
    if (path == QLatin1String("/version.quillmere") || path == QLatin1String("/version.element")) {
        FullVersion full;
        if (!repo.currentFullVersion(&full))
            return sendText(res, 404, QStringLiteral("no full version is published"));
        res.status = 200;
        res.set_content(full.version.toStdString(), "text/plain; charset=utf-8");
        return;
    }
    if (path == QLatin1String("/updater.php"))
        return answerQueue(repo, req, res);
    if (path.startsWith(QLatin1String("/files/")))
        return answerFile(repo, path.mid(7), req, res);
    if (path.startsWith(QLatin1String("/fullclient/")) && path.endsWith(QLatin1String(".zip"))) {
        const QString version = path.mid(12, path.size() - 12 - 4);
        FullVersion full;
        if (!repo.findFullVersion(version, &full))
            return sendText(res, 404, QStringLiteral("full version %1 is not published").arg(version));
        return streamFile(res, full.archivePath, "application/zip");
    }
    if (path == QLatin1String("/report_error.php"))
        return sendText(res, 405, QStringLiteral("reports are POSTed as JSON"));
    sendText(res, 404, QStringLiteral("no such resource: %1").arg(path));
}

bool parseListen(const QString &text, std::string *host, int *port)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    bool ok = false;
    *port = text.mid(colon + 1).toInt(&ok);
    *host = text.left(colon).toStdString();
    return ok && *port >= 0 && *port <= 65535;
}

// The host as it stands in an address: an IPv6 one in brackets.
QString hostInAddress(const std::string &host)
{
    const QString text = QString::fromStdString(host);
    return text.contains(QLatin1Char(':')) ? QLatin1Char('[') + text + QLatin1Char(']') : text;
}

bool loadServiceKey(const Options &options, QByteArray *key, QString *error)
{
    if (options.contains(QStringLiteral("service-key-file"))) {
        QFile file(options.value(QStringLiteral("service-key-file")));
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the service key file: %1").arg(file.errorString());
            return false;
        }
        *key = file.readAll().trimmed();
    } else if (options.contains(QStringLiteral("service-key-env"))) {
        *key = qgetenv(options.value(QStringLiteral("service-key-env")).toLocal8Bit().constData()).trimmed();
    }
    if (key->isEmpty()) {
        *error = QStringLiteral(
            "the service endpoint needs a non-empty key (--service-key-file FILE or --service-key-env NAME)");
        return false;
    }
    return true;
}

// One run of the server, filled step by step.
struct Serving
{
    QString repoFolder;
    QString listen; // as given, for the refusal to bind
    std::string host;
    int port = 0; // 0: any free port
    QString certificate; // empty: plain HTTP
    QString privateKey;
    bool publicUrlGiven = false;
    ServeSettings settings;

    std::unique_ptr<Repository> repo;
    sigset_t stopSignals {};
    std::unique_ptr<httplib::Server> server;
    int boundPort = -1;
    QString scheme;
};

bool readServeOptions(const Options &options, Serving *serving, CommandError *error)
{
    serving->repoFolder = options.value(QStringLiteral("repo"));
    serving->listen = options.value(QStringLiteral("listen"));
    if (serving->repoFolder.isEmpty() || !parseListen(serving->listen, &serving->host, &serving->port))
        return error->usage(QStringLiteral("serve needs --repo DIR and --listen HOST:PORT"));
    serving->certificate = options.value(QStringLiteral("tls-cert"));
    serving->privateKey = options.value(QStringLiteral("tls-key"));
    if (serving->certificate.isEmpty() != serving->privateKey.isEmpty())
        return error->usage(QStringLiteral("TLS needs both --tls-cert FILE and --tls-key FILE"));
    serving->publicUrlGiven = options.contains(QStringLiteral("public-url"));
    serving->settings.publicUrl = options.value(QStringLiteral("public-url"));

    ServeSettings &settings = serving->settings;
    settings.servicePath = options.value(QStringLiteral("service-path"));
    if (settings.servicePath.isEmpty())
        return true;
    if (!settings.servicePath.startsWith(QLatin1Char('/')))
        return error->usage(QStringLiteral("--service-path must begin with /"));
    QString why;
    return loadServiceKey(options, &settings.serviceKey, &why) || error->usage(why);
}

// Signals go to one thread that stops the server (serveUntilStopped): they are blocked here, before
// the server's threads exist, so every one of them inherits the mask. A client that hangs up
// mid-download must not end the process.
void blockStopSignals(Serving *serving)
{
    std::signal(SIGPIPE, SIG_IGN);
    sigemptyset(&serving->stopSignals);
    sigaddset(&serving->stopSignals, SIGINT);
    sigaddset(&serving->stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &serving->stopSignals, nullptr);
}

bool createServer(Serving *serving, CommandError *error)
{
    if (serving->certificate.isEmpty()) {
        serving->server = std::make_unique<httplib::Server>();
        serving->scheme = QStringLiteral("http");
        return true;
    }
    auto tls = std::make_unique<httplib::SSLServer>(
        QFile::encodeName(serving->certificate).constData(), QFile::encodeName(serving->privateKey).constData());
    if (!tls->is_valid())
        return error->fail(QStringLiteral("cannot load the TLS certificate %1 and key %2")
                               .arg(serving->certificate, serving->privateKey));
    serving->server = std::move(tls);
    serving->scheme = QStringLiteral("https");
    return true;
}

void configureServer(httplib::Server &server)
{
    // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a second
    // server bind the same port and silently share its connections with the first.
    server.set_socket_options([](socket_t sock) {
        int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    server.set_payload_max_length(1 << 20);
    // Headers and a small body go out as two writes; with Nagle on, the body waits for the client's
    // delayed ACK (about 40 ms per request on a kept-alive connection).
    server.set_tcp_nodelay(true);
    // httplib closes a kept-alive connection after 5 requests by default; a launcher fetching
    // thousands of files one after another would reconnect every fifth file.
    server.set_keep_alive_max_count(100);
    server.set_logger([](const httplib::Request &req, const httplib::Response &res) {
        // Bodies are never logged: the service endpoint's carries the key.
        std::fprintf(stderr, "%s %s %s %s -> %d\n",
            QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8().constData(), req.remote_addr.c_str(),
            req.method.c_str(), req.target.c_str(), res.status);
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty() || res.content_length_ > 0)
            return httplib::Server::HandlerResponse::Unhandled;
        sendText(res, res.status, QStringLiteral("request refused (HTTP %1)").arg(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
}

// The handlers hold the repository and the settings by address: both live in serving until the
// server has stopped.
void addRoutes(Serving &serving)
{
    Repository *records = serving.repo.get();
    const ServeSettings *settings = &serving.settings;
    serving.server->Get(
        ".*", [records](const httplib::Request &req, httplib::Response &res) { routeGet(*records, req, res); });
    serving.server->Post(".*", [records, settings](const httplib::Request &req, httplib::Response &res) {
        const QString path = QString::fromStdString(req.path);
        if (path == QLatin1String("/report_error.php"))
            return answerReport(*records, req, res);
        if (!settings->servicePath.isEmpty() && path == settings->servicePath)
            return answerServiceLink(*settings, req, res);
        sendText(res, 404, QStringLiteral("no such resource: %1").arg(path));
    });
}

// Binds, then fixes the address handed out by the service endpoint: by default the one bound, which
// with port 0 is known only now.
bool bindServer(Serving *serving, CommandError *error)
{
    httplib::Server &server = *serving->server;
    const int port = serving->port;
    serving->boundPort
        = port == 0 ? server.bind_to_any_port(serving->host) : (server.bind_to_port(serving->host, port) ? port : -1);
    if (serving->boundPort <= 0)
        return error->fail(QStringLiteral("cannot listen on %1").arg(serving->listen));
    if (!serving->publicUrlGiven)
        serving->settings.publicUrl
            = QStringLiteral("%1://%2:%3").arg(serving->scheme, hostInAddress(serving->host)).arg(serving->boundPort);
    return true;
}

void announce(const Serving &serving)
{
    QTextStream out(stdout);
    out << "quillmere-server: listening on " << serving.scheme << "://" << QString::fromStdString(serving.host) << ":"
        << serving.boundPort << "\n";
    out << "quillmere-server: update server address " << serving.settings.publicUrl << "\n";
    if (!serving.settings.servicePath.isEmpty())
        out << "quillmere-server: service endpoint at " << serving.settings.servicePath << "\n";
}

// Answers until SIGINT or SIGTERM.
bool serveUntilStopped(Serving &serving, CommandError *error)
{
    httplib::Server *server = serving.server.get();
    const sigset_t stopSignals = serving.stopSignals;
    std::thread stopper([server, stopSignals]() {
        int received = 0;
        sigwait(&stopSignals, &received);
        server->stop();
    });
    if (!server->listen_after_bind()) {
        stopper.detach();
        return error->fail(QStringLiteral("the server stopped unexpectedly"));
    }
    stopper.join();
    return true;
}

} // namespace

int runServe(const Options &options)
{
    Serving serving;
    CommandError error;
    if (!readServeOptions(options, &serving, &error))
        return exitWith(error);
    if (!openRepository(serving.repoFolder, false, &serving.repo, &error))
        return exitWith(error);
    blockStopSignals(&serving);
    if (!createServer(&serving, &error))
        return exitWith(error);
    configureServer(*serving.server);
    addRoutes(serving);
    if (!bindServer(&serving, &error))
        return exitWith(error);
    announce(serving);
    if (!serveUntilStopped(serving, &error))
        return exitWith(error);
    QTextStream(stdout) << "quillmere-server: stopped\n";
    return 0;
}
