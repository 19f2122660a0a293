/*
 * A loopback HTTP/1.1 server for tests, either plain or over OpenSSL TLS, that records every
 * request and answers each one from a table of route handlers. Construction binds a free loopback
 * port and starts an accept thread. Each accepted connection gets a detached thread that runs
 * serveOne in a keep-alive loop: it parses a request, records it under the shared mutex, and
 * writes the scripted response with optional stalls, chunking, filler bytes and a forced close.
 * The destructor's stop() shuts down open sockets, wakes the accept loop through a pipe, and waits
 * until no connection thread is running before it frees descriptors and the TLS context. Routes
 * and recorded requests go through the one mutex, so a test may change or read them while
 * connections are being served.
 */
#include "TestHttpServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

// Only status and body are set; every other field keeps the default declared with
// ScriptedResponse.
ScriptedResponse answer(int status, const QByteArray &body)
{
    ScriptedResponse response;
    response.status = status;
    response.body = body;
    return response;
}

namespace {

QByteArray reasonPhrase(int status)
{
    // The phrase only decorates the status line; a status not listed here gets the generic
    // "Status".
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Statuses that never carry a body, whatever the script says.
bool statusHasNoBody(int status)
{
    // Used both to drop the body and to leave out Content-Length and filler bytes.
    return status == 204 || status == 304 || (status >= 100 && status < 200);
}

// One accepted connection: a socket, and a TLS session over it when the server speaks https.
class Connection
{
public:
    // The Connection owns both: its destructor frees the TLS session and closes the descriptor.
    Connection(int fd, SSL *ssl)
        : m_fd(fd)
        , m_ssl(ssl)
    { }
    ~Connection()
    {
        if (m_ssl)
            SSL_free(m_ssl);
        ::close(m_fd);
    }

    // Returns bytes read, 0 at end of stream, < 0 on error.
    qint64 read(char *buffer, int size)
    {
        if (m_ssl) {
            const int n = SSL_read(m_ssl, buffer, size);
            if (n > 0)
                return n;
            // Only a clean TLS close_notify counts as end of stream (0). Any other failure,
            // including a peer that just drops the socket, reads as an error.
            return SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, size_t(size), 0);
            // A read interrupted by a signal is restarted, so it is not taken for a failed read.
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

    bool writeAll(const QByteArray &data)
    {
        qint64 done = 0;
        while (done < data.size()) {
            // Writes go out in pieces of at most 1 MiB (1 << 20), which also keeps the length
            // within the int that SSL_write takes. done advances only by what was actually
            // written, since a write may take less than asked.
            const int chunk = int(qMin<qint64>(data.size() - done, 1 << 20));
            if (m_ssl) {
                const int n = SSL_write(m_ssl, data.constData() + done, chunk);
                if (n <= 0)
                    return false;
                done += n;
            } else {
                // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE on plain sockets; SIGPIPE
                // is also ignored process-wide in start().
                const ssize_t n = ::send(m_fd, data.constData() + done, size_t(chunk), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                done += n;
            }
        }
        return true;
    }

    void closeGracefully()
    {
        // Sends the TLS close_notify, then half-closes the write side. The client sees end of
        // stream after the last byte, and the descriptor itself is closed only when the Connection
        // is destroyed.
        if (m_ssl)
            SSL_shutdown(m_ssl);
        ::shutdown(m_fd, SHUT_WR);
    }

private:
    int m_fd;
    SSL *m_ssl;
};

} // namespace

struct TestHttpServer::Private
{
    int listenFd = -1;
    // stop() writes one byte into the write end. The accept loop polls the read end next to the
    // listener and returns when it becomes readable.
    int wakePipe[2] = { -1, -1 };
    quint16 port = 0;
    SSL_CTX *sslContext = nullptr;
    std::thread acceptThread;

    // Guards stopping, routes, recorded, openFds and runningConnections. Both condition variables
    // wait on it.
    mutable std::mutex mutex;
    std::condition_variable stopped; // woken when stopping, so stalls end at once
    bool stopping = false;
    QMap<QString, RequestHandler> routes;
    QList<RecordedRequest> recorded;
    // Descriptors of connections still being served, so stop() can shut each of them down.
    std::set<int> openFds;
    int runningConnections = 0; // detached connection threads still running
    std::condition_variable connectionEnded;

    void start();
    void stop();
    void acceptLoop();
    void serve(int fd);
    bool serveOne(Connection &connection, QByteArray &pending);
    RequestHandler handlerFor(const QByteArray &path) const;
    // Waits up to ms; false when the server is being stopped.
    bool pause(int ms);
};

// A proxy configured in the environment must not carry test traffic off the machine: loopback
// addresses are exempted once, before the first server starts.
static void keepLoopbackOffProxies()
{
    // call_once runs the exemption once per process, even when several servers start on several
    // threads.
    static std::once_flag done;
    std::call_once(done, [] {
        QByteArray exempt = qgetenv("no_proxy");
        if (exempt.isEmpty())
            exempt = qgetenv("NO_PROXY");
        if (exempt.contains("127.0.0.1") && exempt.contains("localhost"))
            return;
        exempt += exempt.isEmpty() ? "127.0.0.1,localhost" : ",127.0.0.1,localhost";
        qputenv("no_proxy", exempt);
        qputenv("NO_PROXY", exempt);
    });
}

void TestHttpServer::Private::start()
{
    keepLoopbackOffProxies();
    // A client hanging up mid-body must not kill the test process through SIGPIPE (TLS writes
    // cannot pass MSG_NOSIGNAL).
    ::signal(SIGPIPE, SIG_IGN);

    // A failure in any setup step ends the process through qFatal instead of returning an error.
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        qFatal("TestHttpServer: socket() failed: %s", strerror(errno));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one, for port()
    // and baseUrl().
    address.sin_port = 0;
    if (::bind(listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        qFatal("TestHttpServer: bind() failed: %s", strerror(errno));
    if (::listen(listenFd, 64) != 0)
        qFatal("TestHttpServer: listen() failed: %s", strerror(errno));
    socklen_t length = sizeof address;
    ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    if (::pipe2(wakePipe, O_CLOEXEC) != 0)
        qFatal("TestHttpServer: pipe2() failed: %s", strerror(errno));
    // The thread starts last, once listenFd, port and wakePipe are in place, because acceptLoop
    // uses all three.
    acceptThread = std::thread([this] { acceptLoop(); });
}

void TestHttpServer::Private::stop()
{
    {
        // stopping is set and the sockets are shut down under the same lock that acceptLoop takes
        // before registering a descriptor. So every connection is either already in openFds here
        // or gets closed by acceptLoop itself.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        // Unblocks every connection thread sitting in a read or a write.
        for (int fd : openFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes every pause() in progress, so stalled responses give up at once.
    stopped.notify_all();
    const char wake = 0;
    if (::write(wakePipe[1], &wake, 1) < 0) {
        // The accept loop also ends on the closed listener below.
    }
    // The accept thread is joined before the count is awaited, so no new connection thread can
    // raise runningConnections after the wait has seen zero.
    if (acceptThread.joinable())
        acceptThread.join();
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Only once every detached serve() has finished are the listener, the pipe and the TLS
        // context released, because those threads use sslContext and the mutex until their last
        // step.
        connectionEnded.wait(lock, [this] { return runningConnections == 0; });
    }
    ::close(listenFd);
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    if (sslContext)
        SSL_CTX_free(sslContext);
}

void TestHttpServer::Private::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = { { listenFd, POLLIN, 0 }, { wakePipe[0], POLLIN, 0 } };
        // poll has no timeout. EINTR retries; any other error ends the loop.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake pipe is checked before accept, so a stop wins even when a connection is waiting
        // at the same moment.
        if (fds[1].revents)
            return;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, such as one for a client that already left, just goes back to polling.
        if (fd < 0)
            continue;
        // TCP_NODELAY sends small writes such as the header at once instead of holding them back,
        // which keeps stall and chunk-delay timing as scripted.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mutex);
        // If the server began stopping after this connection was accepted, it is closed without
        // being served.
        if (stopping) {
            ::close(fd);
            return;
        }
        openFds.insert(fd);
        ++runningConnections;
        // Detached so that thousands of short connections leave nothing to reap; stop() waits for
        // the count instead.
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

bool TestHttpServer::Private::pause(int ms)
{
    // Zero or a negative value means no stall, and returns true without taking the lock.
    if (ms <= 0)
        return true;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate makes wait_for return true once stopping is set, so the negation gives false
    // on stop and true after the full wait.
    return !stopped.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

void TestHttpServer::Private::serve(int fd)
{
    // Without TLS, ready stays true. With TLS, the handshake must succeed before any request is
    // read.
    SSL *ssl = nullptr;
    bool ready = true;
    if (sslContext) {
        ssl = SSL_new(sslContext);
        SSL_set_fd(ssl, fd);
        // A client that rejects the certificate ends here; that is the point of those tests.
        ready = SSL_accept(ssl) == 1;
    }
    {
        Connection connection(fd, ssl);
        QByteArray pending;
        // pending keeps bytes read past one request for the next one, so pipelined requests are
        // served in order on the same connection.
        while (ready && serveOne(connection, pending)) { }
        std::lock_guard<std::mutex> lock(mutex);
        openFds.erase(fd);
        // The descriptor closes with the connection, after it left the set, so stop() never shuts
        // down a number the system already handed to someone else.
    }
    // Notified under the lock: once it is released, this thread touches nothing of the server.
    std::lock_guard<std::mutex> lock(mutex);
    --runningConnections;
    connectionEnded.notify_all();
}

RequestHandler TestHttpServer::Private::handlerFor(const QByteArray &path) const
{
    // Lookup order: an exact path first, otherwise the longest route ending in "/" that is a
    // prefix of the path. With routes "/files/" and "/files/big/", the path "/files/big/a.zip"
    // picks "/files/big/". When nothing matches, an empty function is returned and serveOne
    // answers 404.
    const QString key = QString::fromUtf8(path);
    std::lock_guard<std::mutex> lock(mutex);
    auto exact = routes.constFind(key);
    if (exact != routes.constEnd())
        return exact.value();
    RequestHandler best;
    int bestLength = -1;
    for (auto it = routes.constBegin(); it != routes.constEnd(); ++it) {
        if (it.key().endsWith(QLatin1Char('/')) && key.startsWith(it.key()) && it.key().size() > bestLength) {
            best = it.value();
            bestLength = it.key().size();
        }
    }
    // The handler is returned as a copy and called after the lock is released, so a handler may
    // itself call route() or requests().
    return best;
}

// Reads one request from the connection, answers it; false when the connection is to be closed.
bool TestHttpServer::Private::serveOne(Connection &connection, QByteArray &pending)
{
    char buffer[65536];
    int headerEnd;
    // Reads until the blank line that ends the header. Bytes after it stay in pending as the start
    // of the body or of the next request. End of stream or an error before that point closes the
    // connection without an answer.
    while ((headerEnd = pending.indexOf("\r\n\r\n")) < 0) {
        const qint64 n = connection.read(buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending.append(buffer, int(n));
    }

    RecordedRequest request;
    // Lines are split on '\n' and then trimmed, so CRLF endings lose their '\r'.
    const QList<QByteArray> lines = pending.left(headerEnd).split('\n');
    pending.remove(0, headerEnd + 4);
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // The request line needs a method, a target and a version; anything shorter drops the
    // connection without an answer.
    if (requestLine.size() < 3)
        return false;
    request.method = requestLine.at(0);
    request.target = requestLine.at(1);
    // A target of "/a/b?x=1" gives path "/a/b" and query "x=1".
    const int question = request.target.indexOf('?');
    request.path = question < 0 ? request.target : request.target.left(question);
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        // Header names are lowercased for lookup. Lines with no colon, or with the colon first,
        // are ignored.
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }

    // Clients that wait for the interim 100 Continue before sending a body get it before the body
    // is read.
    if (request.headers.value("expect").toLower() == "100-continue"
        && !connection.writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
        return false;

    if (request.headers.value("transfer-encoding").toLower().contains("chunked")) {
        for (;;) {
            int lineEnd;
            while ((lineEnd = pending.indexOf("\r\n")) < 0) {
                const qint64 n = connection.read(buffer, sizeof buffer);
                if (n <= 0)
                    return false;
                pending.append(buffer, int(n));
            }
            bool ok = false;
            // The chunk size is hex, with any extension after ';' ignored, so "1a;x=y" gives 26. A
            // size that does not parse closes the connection.
            const qint64 size = pending.left(lineEnd).split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok)
                return false;
            pending.remove(0, lineEnd + 2);
            // Waits for the chunk's data and its trailing CRLF. The zero-size last chunk consumes
            // just the CRLF after it and ends the body.
            while (pending.size() < size + 2) {
                const qint64 n = connection.read(buffer, sizeof buffer);
                if (n <= 0)
                    return false;
                pending.append(buffer, int(n));
            }
            request.body.append(pending.left(int(size)));
            pending.remove(0, int(size) + 2);
            if (size == 0)
                break;
        }
    } else {
        // A missing or unreadable Content-Length reads as 0, so such a request has an empty body.
        const qint64 contentLength = request.headers.value("content-length").toLongLong();
        while (pending.size() < contentLength) {
            const qint64 n = connection.read(buffer, sizeof buffer);
            if (n <= 0)
                return false;
            pending.append(buffer, int(n));
        }
        request.body = pending.left(int(contentLength));
        pending.remove(0, int(contentLength));
    }

    {
        // The request is recorded before its handler runs, so a test sees it even when the
        // response stalls or the client hangs up.
        std::lock_guard<std::mutex> lock(mutex);
        recorded.append(request);
    }

    const RequestHandler handler = handlerFor(request.path);
    ScriptedResponse response;
    if (handler) {
        response = handler(request);
    } else {
        response.status = 404;
        response.body = "Not Found";
    }

    // A stop during the stall closes the connection before any byte of the response is sent.
    if (!pause(response.stallBeforeHeadersMs))
        return false;

    const bool head = request.method == "HEAD";
    // For HEAD the headers, including Content-Length, go out as for GET, but the body is skipped
    // further down.
    const QByteArray body = statusHasNoBody(response.status) ? QByteArray() : response.body;
    bool chunkedEncoding = false;
    // Without Content-Length, only closing the connection marks where the body ends, so the
    // connection is closed afterwards; the same happens when the script or the client asks for it.
    bool closeAfter = response.closeAfterBody || !response.sendContentLength
        || request.headers.value("connection").toLower() == "close";
    QByteArray responseHead
        = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    for (const auto &header : response.headers) {
        if (header.first.toLower() == "transfer-encoding" && header.second.toLower().contains("chunked"))
            chunkedEncoding = true;
        responseHead += header.first + ": " + header.second + "\r\n";
    }
    // When the script itself sets chunked Transfer-Encoding, the server frames the body and sends
    // no Content-Length, and it closes only if closeAfterBody asks for it.
    if (chunkedEncoding) {
        closeAfter = response.closeAfterBody;
    } else if (response.sendContentLength && !statusHasNoBody(response.status)) {
        // An announcedLength of 0 or more overrides the real size, so a test can announce more or
        // fewer bytes than are sent. Otherwise the value is body plus filler: a 10-byte body with
        // 1000 generatedBytes announces 1010.
        const qint64 announced
            = response.announcedLength >= 0 ? response.announcedLength : body.size() + response.generatedBytes;
        responseHead += "Content-Length: " + QByteArray::number(announced) + "\r\n";
    }
    if (closeAfter)
        responseHead += "Connection: close\r\n";
    responseHead += "\r\n";
    if (!connection.writeAll(responseHead))
        return false;

    if (!pause(response.stallAfterHeadersMs))
        return false;

    if (!head) {
        // A chunkSize of 0 or less sends the body in one write. A 10-byte body with chunkSize 4
        // goes out as 4, 4 and 2 bytes, with chunkDelayMs before each piece except the first.
        const int piece = response.chunkSize > 0 ? response.chunkSize : qMax(1, body.size());
        for (int offset = 0; offset < body.size(); offset += piece) {
            if (offset > 0 && !pause(response.chunkDelayMs))
                return false;
            QByteArray part = body.mid(offset, piece);
            if (chunkedEncoding)
                part = QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
            if (!connection.writeAll(part))
                return false;
        }
        // Filler of 'x' follows the body in pieces of up to 64 KiB, so a test can serve large
        // downloads without holding them in memory. No-body statuses get no filler.
        static const QByteArray filler(64 * 1024, 'x');
        for (qint64 left = statusHasNoBody(response.status) ? 0 : response.generatedBytes; left > 0;) {
            QByteArray part = filler.left(int(qMin<qint64>(left, filler.size())));
            left -= part.size();
            if (chunkedEncoding)
                part = QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
            if (!connection.writeAll(part))
                return false;
        }
        // The zero-length chunk ends a chunked body after the real bytes and the filler.
        if (chunkedEncoding && !connection.writeAll("0\r\n\r\n"))
            return false;
    }

    // Returning false after the graceful close ends serve's keep-alive loop.
    if (closeAfter) {
        connection.closeGracefully();
        return false;
    }
    return true;
}

TestHttpServer::TestHttpServer()
    : d(new Private)
{
    d->start();
}

TestHttpServer::TestHttpServer(const TlsFiles &tls)
    : d(new Private)
{
    // The certificate chain and the PEM key must both load, or the process ends. start() runs only
    // after the context exists, so every connection thread sees sslContext.
    d->sslContext = SSL_CTX_new(TLS_server_method());
    if (!d->sslContext
        || SSL_CTX_use_certificate_chain_file(d->sslContext, QFile::encodeName(tls.certificatePath).constData()) != 1
        || SSL_CTX_use_PrivateKey_file(d->sslContext, QFile::encodeName(tls.keyPath).constData(), SSL_FILETYPE_PEM)
            != 1)
        qFatal("TestHttpServer: cannot load certificate %s", qPrintable(tls.certificatePath));
    d->start();
}

TestHttpServer::~TestHttpServer()
{
    d->stop();
}

quint16 TestHttpServer::port() const
{
    return d->port;
}

QString TestHttpServer::baseUrl() const
{
    // Over https the host is localhost, a name that makeCertificates puts into the server
    // certificate's subjectAltName.
    return d->sslContext ? QStringLiteral("https://localhost:%1").arg(d->port)
                         : QStringLiteral("http://127.0.0.1:%1").arg(d->port);
}

void TestHttpServer::route(const QString &path, const RequestHandler &handler)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // insert replaces an earlier handler for the same path. The change applies to the next
    // request, even on connections that are already open.
    d->routes.insert(path, handler);
}

void TestHttpServer::route(const QString &path, const ScriptedResponse &response)
{
    // The response is captured by value, so every request to the path gets the same copy.
    route(path, [response](const RecordedRequest &) { return response; });
}

QList<RecordedRequest> TestHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Returns a copy taken under the lock, so it stays stable while connections keep recording.
    return d->recorded;
}

int TestHttpServer::requestCount(const QString &path) const
{
    // Counts only exact path matches with the query removed. Requests served by a prefix route are
    // counted under their own path.
    const QByteArray wanted = path.toUtf8();
    std::lock_guard<std::mutex> lock(d->mutex);
    int count = 0;
    for (const RecordedRequest &request : d->recorded)
        count += request.path == wanted ? 1 : 0;
    return count;
}

void TestHttpServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->recorded.clear();
}

namespace {

void runOpenssl(const QString &folder, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // A 60-second timeout, a crash or a nonzero exit is fatal and prints openssl's merged output.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        qFatal("TestHttpServer: openssl %s failed: %s", qPrintable(arguments.join(QLatin1Char(' '))),
            process.readAll().constData());
}

} // namespace

TestHttpServer::TlsFiles TestHttpServer::makeCertificates(const QString &folder, QString *caPath)
{
    // Three openssl runs in the folder. The first makes a self-signed P-256 CA with CA:TRUE, valid
    // for two days. The second makes a server key and a signing request for CN=localhost. The
    // third signs that request with the CA and the extensions file. -nodes leaves the keys
    // unencrypted, so the server loads them without a passphrase.
    QDir().mkpath(folder);
    const QString ec = QStringLiteral("ec");
    const QStringList curve = { QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1") };
    runOpenssl(folder,
        QStringList { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), ec } + curve
            + QStringList { QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                QStringLiteral("-out"), QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                QStringLiteral("-subj"), QStringLiteral("/CN=Loopback Test CA"), QStringLiteral("-addext"),
                QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                QStringLiteral("keyUsage=critical,keyCertSign,cRLSign") });
    runOpenssl(folder,
        QStringList { QStringLiteral("req"), QStringLiteral("-newkey"), ec } + curve
            + QStringList { QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("server.key"),
                QStringLiteral("-out"), QStringLiteral("server.csr"), QStringLiteral("-subj"),
                QStringLiteral("/CN=localhost") });
    QFile extensions(folder + QStringLiteral("/server.ext"));
    if (!extensions.open(QIODevice::WriteOnly)
        || extensions.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                            "basicConstraints=CA:FALSE\n"
                            "keyUsage=critical,digitalSignature,keyEncipherment\n"
                            "extendedKeyUsage=serverAuth\n")
            < 0)
        qFatal("TestHttpServer: cannot write %s", qPrintable(extensions.fileName()));
    extensions.close();
    runOpenssl(folder,
        { QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
            QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
            QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
            QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext") });
    // caPath is optional. When given, it receives the CA certificate that clients must trust to
    // accept the server.
    if (caPath)
        *caPath = folder + QStringLiteral("/ca.pem");
    return { folder + QStringLiteral("/server.pem"), folder + QStringLiteral("/server.key") };
}
