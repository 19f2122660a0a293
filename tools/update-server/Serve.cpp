#include "Commands.h"
#include "Connections.h"
#include "Queue.h"
#include "Repository.h"
#include "RequestParsing.h"

#include <httplib.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace {

// A launcher's largest report is below 12 KiB; the service endpoint's request is a few bytes.
constexpr int maxRequestBody = 16 * 1024;

struct ServeSettings
{
    QString publicUrl; // the base address handed out as "linkSiteLauncher"
    QString servicePath; // empty: no service endpoint
    QByteArray serviceKey;
    int reportsPerMinute = 30; // per client address; 0: no limit
    ReportRetention retention;
    QStringList trustedProxies; // peers whose X-Forwarded-For names the client
};

// The address a report is counted and stored under. Behind a proxy every report would come from
// the proxy; only a proxy named by the operator is believed, and only for the entry it appended
// itself (the last), since the client writes whatever it likes before it.
std::string clientAddress(const ServeSettings &settings, const httplib::Request &req)
{
    if (!settings.trustedProxies.contains(QString::fromStdString(req.remote_addr))
        || !req.has_header("X-Forwarded-For"))
        return req.remote_addr;
    const QString forwarded = QString::fromStdString(req.get_header_value("X-Forwarded-For"));
    const QString last = forwarded.mid(forwarded.lastIndexOf(QLatin1Char(',')) + 1).trimmed();
    return last.isEmpty() ? req.remote_addr : last.toStdString();
}

// Reports taken per client address: a bucket of perMinute that refills over a minute, so a burst
// after a failed update passes and a flood does not.
class ReportLimiter
{
public:
    explicit ReportLimiter(int perMinute)
        : m_perMinute(perMinute)
    { }

    // False when the address has used its reports up; *retryAfter: seconds until it has one again.
    bool admit(const std::string &address, int *retryAfter)
    {
        if (m_perMinute <= 0)
            return true;
        std::lock_guard<std::mutex> lock(m_mutex);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        forgetFullBuckets(now);
        auto found = m_buckets.find(address);
        if (found == m_buckets.end())
            found = m_buckets.emplace(address, Bucket { double(m_perMinute), now }).first;
        Bucket &bucket = found->second;
        bucket.tokens
            = qMin(double(m_perMinute), bucket.tokens + double(now - bucket.updatedMs) * m_perMinute / 60000.0);
        bucket.updatedMs = now;
        if (bucket.tokens >= 1.0) {
            bucket.tokens -= 1.0;
            return true;
        }
        *retryAfter = qMax(1, int(std::ceil((1.0 - bucket.tokens) * 60.0 / m_perMinute)));
        return false;
    }

private:
    struct Bucket
    {
        double tokens;
        qint64 updatedMs;
    };

    // A bucket full again says nothing a new one would not: drop those, so the table stays as small
    // as the set of addresses that reported within the last minute.
    void forgetFullBuckets(qint64 now)
    {
        if (m_buckets.size() < 1024 || now - m_lastSweepMs < 10000)
            return;
        m_lastSweepMs = now;
        for (auto it = m_buckets.begin(); it != m_buckets.end();) {
            if (it->second.tokens + double(now - it->second.updatedMs) * m_perMinute / 60000.0 >= m_perMinute)
                it = m_buckets.erase(it);
            else
                ++it;
        }
    }

    const int m_perMinute;
    std::mutex m_mutex;
    std::unordered_map<std::string, Bucket> m_buckets;
    qint64 m_lastSweepMs = 0;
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

// The answer publish or sign recorded for the newest revision under name (else under fallback),
// exactly as signed. False when the repository holds no signed answer for it.
bool sendSigned(Repository &repo, qint64 newest, const QString &name, const QString &fallback, httplib::Response &res)
{
    QByteArray body;
    if (!repo.signedAnswer(newest, name, fallback, &body))
        return false;
    res.status = 200;
    res.set_content(body.toStdString(), "application/json");
    return true;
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
        if (sendSigned(repo, answers.newest(), QStringLiteral("repair"), QStringLiteral("repair"), res))
            return;
        return sendJson(res, 200, answers.repair());
    }
    if (!req.has_param("from"))
        return sendJsonError(res, 400, QStringLiteral("from=REVISION or repair=1 is required"));
    qint64 from = 0;
    if (!parseRevision(param(req, "from"), &from))
        return sendJsonError(res, 400, QStringLiteral("from must be a revision number, or -1 for none"));
    // Any revision never published is answered by "other", as QueueAnswers::from() does.
    if (sendSigned(repo, answers.newest(), QStringLiteral("from/%1").arg(from), QStringLiteral("other"), res))
        return;
    sendJson(res, 200, answers.from(from));
}

// What a Range header asks of a body of size bytes. Only one range of bytes is served; other units,
// range lists and anything unreadable are ignored (the whole body, as any server may answer), and so
// is a Range under If-Range, whose validator nothing here could match.
enum class RangeAnswer { Whole, Part, Unsatisfiable };

// Decimal digits as a byte offset; a number too large for one saturates, which is past any body.
bool parseOffset(const std::string &text, qint64 *value)
{
    if (text.empty())
        return false;
    *value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        *value = *value > (std::numeric_limits<qint64>::max() - 9) / 10 ? std::numeric_limits<qint64>::max()
                                                                        : *value * 10 + (c - '0');
    }
    return true;
}

RangeAnswer pickRange(const httplib::Request &req, qint64 size, qint64 *first, qint64 *last)
{
    if (!req.has_header("Range") || req.has_header("If-Range"))
        return RangeAnswer::Whole;
    const QString header = QString::fromStdString(req.get_header_value("Range")).trimmed();
    if (!header.startsWith(QLatin1String("bytes="), Qt::CaseInsensitive))
        return RangeAnswer::Whole;
    const QString rangeText = header.mid(6).trimmed();
    const int dash = rangeText.indexOf(QLatin1Char('-'));
    if (rangeText.contains(QLatin1Char(',')) || dash < 0)
        return RangeAnswer::Whole;
    const std::string from = rangeText.left(dash).trimmed().toStdString();
    const std::string to = rangeText.mid(dash + 1).trimmed().toStdString();
    qint64 start = 0;
    qint64 end = 0;
    const bool hasStart = parseOffset(from, &start);
    const bool hasEnd = parseOffset(to, &end);
    if ((!hasStart && !from.empty()) || (!hasEnd && !to.empty()) || (!hasStart && !hasEnd))
        return RangeAnswer::Whole;
    if (!hasStart) { // the last `end` bytes
        if (end == 0 || size == 0)
            return RangeAnswer::Unsatisfiable;
        *first = qMax<qint64>(0, size - end);
        *last = size - 1;
        return RangeAnswer::Part;
    }
    if (hasEnd && end < start)
        return RangeAnswer::Whole;
    if (start >= size)
        return RangeAnswer::Unsatisfiable;
    *first = start;
    *last = hasEnd ? qMin(end, size - 1) : size - 1;
    return RangeAnswer::Part;
}

// An open file that closes when the last of the answer's copies of it goes.
struct OpenFile
{
    int fd = -1;
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Sends the file, or the part of it a Range asks for, in chunks as the client takes them. Plain
// descriptor calls: a small file's answer is mostly system calls, and QFile makes twice as many.
void streamFile(const httplib::Request &req, httplib::Response &res, const QString &path, const char *contentType)
{
    auto file = std::make_shared<OpenFile>();
    file->fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat status
    {
    };
    if (file->fd < 0 || ::fstat(file->fd, &status) != 0)
        return sendText(res, 500, QStringLiteral("stored content is missing"));
    const qint64 size = status.st_size;
    qint64 first = 0;
    qint64 last = size - 1;
    switch (pickRange(req, size, &first, &last)) {
    case RangeAnswer::Unsatisfiable:
        sendText(res, 416, QStringLiteral("the range lies outside the %1 bytes of the content").arg(size));
        res.set_header("Content-Range", QStringLiteral("bytes */%1").arg(size).toStdString());
        return;
    case RangeAnswer::Part:
        res.status = 206;
        res.set_header("Content-Range", QStringLiteral("bytes %1-%2/%3").arg(first).arg(last).arg(size).toStdString());
        break;
    case RangeAnswer::Whole:
        res.status = 200;
        if (size == 0) // a provider of no bytes would leave the answer without a length
            return res.set_content(std::string(), contentType);
        break;
    }
    res.set_content_provider(
        size_t(last - first + 1), contentType, [file, first](size_t offset, size_t length, httplib::DataSink &sink) {
            std::string chunk(qMin<size_t>(length, size_t { 256 } * 1024), '\0');
            const ssize_t got = ::pread(file->fd, &chunk[0], chunk.size(), off_t(first + qint64(offset)));
            if (got <= 0)
                return false;
            return sink.write(chunk.data(), size_t(got));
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
    streamFile(req, res, repo.objectPath(entry.object), "application/octet-stream");
}

void answerReport(Repository &repo, const ServeSettings &settings, ReportLimiter &limiter, const httplib::Request &req,
    httplib::Response &res)
{
    const std::string client = clientAddress(settings, req);
    int retryAfter = 0;
    if (!limiter.admit(client, &retryAfter)) {
        sendJsonError(res, 429, QStringLiteral("too many reports from this address; try again later"));
        res.set_header("Retry-After", std::to_string(retryAfter));
        return;
    }
    const QByteArray body = QByteArray::fromStdString(req.body);
    if (!isReportBody(body))
        return sendJsonError(res, 400, QStringLiteral("the report must be a JSON object"));
    QString error;
    const qint64 id = repo.storeReport(QString::fromStdString(client), body, settings.retention, &error);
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
    // Only a signed repository has one; otherwise the path is as unknown as it always was.
    if (path == QLatin1String("/version.json")
        && sendSigned(repo, repo.newestRevision(), QStringLiteral("version"), QStringLiteral("version"), res))
        return;
    if (path == QLatin1String("/updater.php"))
        return answerQueue(repo, req, res);
    if (path.startsWith(QLatin1String("/files/")))
        return answerFile(repo, path.mid(7), req, res);
    if (path.startsWith(QLatin1String("/fullclient/")) && path.endsWith(QLatin1String(".zip"))) {
        const QString version = path.mid(12, path.size() - 12 - 4);
        FullVersion full;
        if (!repo.findFullVersion(version, &full))
            return sendText(res, 404, QStringLiteral("full version %1 is not published").arg(version));
        return streamFile(req, res, full.archivePath, "application/zip");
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
    // The socket the library last made for binding; once bound, the listening one.
    std::shared_ptr<int> boundSocket = std::make_shared<int>(-1);
    int boundPort = -1;
    QString scheme;
    ConnectionLimits limits;
    std::unique_ptr<ReportLimiter> reportLimiter;
};

// A whole number of at least minimum from option name, or its default when the option is absent.
bool readCount(const Options &options, const char *name, int minimum, int *value, CommandError *error)
{
    const QString key = QLatin1String(name);
    if (!options.contains(key))
        return true;
    bool ok = false;
    const int given = options.value(key).toInt(&ok, 10);
    if (!ok || given < minimum)
        return error->usage(QStringLiteral("--%1 must be a whole number of at least %2").arg(key).arg(minimum));
    *value = given;
    return true;
}

bool readLimits(const Options &options, Serving *serving, CommandError *error)
{
    ConnectionLimits &limits = serving->limits;
    int requestSeconds = limits.requestTimeoutMs / 1000;
    int keepAliveSeconds = limits.keepAliveTimeoutMs / 1000;
    ServeSettings &settings = serving->settings;
    if (!readCount(options, "threads", 1, &limits.threads, error)
        || !readCount(options, "request-timeout", 1, &requestSeconds, error)
        || !readCount(options, "keep-alive-timeout", 1, &keepAliveSeconds, error)
        || !readCount(options, "report-rate", 0, &settings.reportsPerMinute, error)
        || !readCount(options, "report-keep", 0, &settings.retention.newest, error)
        || !readCount(options, "report-days", 0, &settings.retention.days, error))
        return false;
    settings.trustedProxies
        = options.value(QStringLiteral("trusted-proxy")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (QString &proxy : settings.trustedProxies)
        proxy = proxy.trimmed();
    limits.requestTimeoutMs = requestSeconds * 1000;
    limits.keepAliveTimeoutMs = keepAliveSeconds * 1000;
    serving->reportLimiter = std::make_unique<ReportLimiter>(settings.reportsPerMinute);
    return true;
}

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
    if (!readLimits(options, serving, error))
        return false;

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
    serving->server = makeGuardedServer(serving->limits, serving->certificate, serving->privateKey);
    serving->scheme = serving->certificate.isEmpty() ? QStringLiteral("http") : QStringLiteral("https");
    return serving->server->is_valid()
        || error->fail(QStringLiteral("cannot load the TLS certificate %1 and key %2")
                           .arg(serving->certificate, serving->privateKey));
}

// Thousands of open connections need more descriptors than the usual soft limit of 1024.
void raiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void configureServer(httplib::Server &server, const std::shared_ptr<int> &boundSocket)
{
    // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a second
    // server bind the same port and silently share its connections with the first.
    server.set_socket_options([boundSocket](socket_t sock) {
        int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        *boundSocket = sock;
    });
    server.set_payload_max_length(maxRequestBody);
    // Headers and a small body go out as two writes; with Nagle on, the body waits for the client's
    // delayed ACK (about 40 ms per request on a kept-alive connection).
    server.set_tcp_nodelay(true);
    server.set_logger([](const httplib::Request &req, const httplib::Response &res) {
        // Bodies are never logged: the service endpoint's carries the key.
        std::fprintf(stderr, "%s %s %s %s -> %d\n",
            QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8().constData(), req.remote_addr.c_str(),
            req.method.c_str(), req.target.c_str(), res.status);
    });
}

// The handlers hold the repository and the settings by address: both live in serving until the
// server has stopped.
void addRoutes(Serving &serving)
{
    Repository *records = serving.repo.get();
    const ServeSettings *settings = &serving.settings;
    ReportLimiter *limiter = serving.reportLimiter.get();
    serving.server->Get(
        ".*", [records](const httplib::Request &req, httplib::Response &res) { routeGet(*records, req, res); });
    serving.server->Post(".*", [records, settings, limiter](const httplib::Request &req, httplib::Response &res) {
        const QString path = QString::fromStdString(req.path);
        if (path == QLatin1String("/report_error.php"))
            return answerReport(*records, *settings, *limiter, req, res);
        if (!settings->servicePath.isEmpty() && path == settings->servicePath)
            return answerServiceLink(*settings, req, res);
        sendText(res, 404, QStringLiteral("no such resource: %1").arg(path));
    });
    serving.server->set_error_handler(httplib::Server::HandlerWithResponse([records](const httplib::Request &req,
                                                                               httplib::Response &res) {
        if (res.status == 416 && !res.has_header("Content-Range") && (req.method == "GET" || req.method == "HEAD")) {
            // The library refuses a Range it cannot read before any handler runs. Such a header
            // is ignored instead, like every other Range the handlers do not serve. The request
            // is the library's own non-const object, lent as const.
            auto &request = const_cast<httplib::Request &>(req);
            request.ranges.clear();
            request.headers.erase("Range");
            res.headers.clear();
            res.body.clear();
            routeGet(*records, request, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!res.body.empty() || res.content_length_ > 0)
            return httplib::Server::HandlerResponse::Unhandled;
        sendText(res, res.status, QStringLiteral("request refused (HTTP %1)").arg(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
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
    // The packaged library listens with a backlog of 5: the eight connections a launcher opens at
    // once to fetch several files overflow it, and each dropped SYN costs its client a second's
    // retransmission. Listening again only widens the queue.
    if (*serving->boundSocket >= 0)
        ::listen(*serving->boundSocket, SOMAXCONN);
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
    raiseDescriptorLimit();
    if (!createServer(&serving, &error))
        return exitWith(error);
    configureServer(*serving.server, serving.boundSocket);
    addRoutes(serving);
    if (!bindServer(&serving, &error))
        return exitWith(error);
    announce(serving);
    if (!serveUntilStopped(serving, &error))
        return exitWith(error);
    QTextStream(stdout) << "quillmere-server: stopped\n";
    return 0;
}
