#include "Connections.h"

#include <httplib.h>

#include <QFile>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

void closeSocket(int fd)
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// What a worker needs to answer requests on a connection: the library's request processing, which is
// protected, reached through the server subclass below.
class RequestServer
{
public:
    virtual ~RequestServer() = default;
    virtual bool serveRequest(httplib::Stream &stream, bool lastRequest, bool *connectionClosed) = 0;
    virtual bool stopping() const = 0;
};

enum class Wait { None, Read, Write };

// Non-blocking byte transport under a stream: a plain socket or TLS on one.
class Transport
{
public:
    virtual ~Transport() = default;
    // > 0: bytes moved; 0 with wait None: the peer closed; < 0: failed; 0 with a wait: try again once
    // the socket is ready for it.
    virtual ssize_t receive(char *data, size_t size, Wait *wait) = 0;
    virtual ssize_t send(const char *data, size_t size, Wait *wait) = 0;
    virtual bool hasPending() const { return false; }
};

class PlainTransport : public Transport
{
public:
    explicit PlainTransport(int fd)
        : m_fd(fd)
    { }
    ssize_t receive(char *data, size_t size, Wait *wait) override
    {
        *wait = Wait::None;
        for (;;) {
            const ssize_t n = ::recv(m_fd, data, size, 0);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                *wait = Wait::Read;
                return 0;
            }
            return -1;
        }
    }
    ssize_t send(const char *data, size_t size, Wait *wait) override
    {
        *wait = Wait::None;
        for (;;) {
            const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                *wait = Wait::Write;
                return 0;
            }
            return -1;
        }
    }

private:
    int m_fd;
};

class TlsTransport : public Transport
{
public:
    explicit TlsTransport(SSL *ssl)
        : m_ssl(ssl)
    { }
    ssize_t receive(char *data, size_t size, Wait *wait) override
    {
        ERR_clear_error();
        const int n = SSL_read(m_ssl, data, int(qMin<size_t>(size, 1 << 30)));
        return settle(n, wait);
    }
    ssize_t send(const char *data, size_t size, Wait *wait) override
    {
        ERR_clear_error();
        const int n = SSL_write(m_ssl, data, int(qMin<size_t>(size, 1 << 30)));
        return settle(n, wait);
    }
    bool hasPending() const override { return SSL_pending(m_ssl) > 0; }

    // The handshake, with the same waits as reads.
    ssize_t accept(Wait *wait)
    {
        ERR_clear_error();
        const int n = SSL_accept(m_ssl);
        return n == 1 ? 1 : settle(n, wait);
    }

private:
    ssize_t settle(int n, Wait *wait)
    {
        *wait = Wait::None;
        if (n > 0)
            return n;
        switch (SSL_get_error(m_ssl, n)) {
        case SSL_ERROR_WANT_READ:
            *wait = Wait::Read;
            return 0;
        case SSL_ERROR_WANT_WRITE:
            *wait = Wait::Write;
            return 0;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        default:
            return -1;
        }
    }

    SSL *m_ssl;
};

// Waits until fd is ready for the wait, at most timeoutMs (never when <= 0). False on time-out or error.
bool waitFor(int fd, Wait wait, qint64 timeoutMs)
{
    if (timeoutMs <= 0)
        return false;
    pollfd entry {};
    entry.fd = fd;
    entry.events = wait == Wait::Write ? POLLOUT : POLLIN;
    const qint64 until = nowMs() + timeoutMs;
    for (;;) {
        const int ready = ::poll(&entry, 1, int(qMax<qint64>(0, until - nowMs())));
        if (ready > 0)
            return (entry.revents & (POLLIN | POLLOUT)) != 0 || (entry.revents & POLLHUP) != 0;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

QString addressText(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

int portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return -1;
}

// The library's Stream over a transport. Every read of one request must end by its deadline, however
// the bytes trickle in: the library's own time-out counts per read, so a client sending a byte now
// and then would hold the connection for ever. Writes wait at most the write time-out each.
class DeadlineStream : public httplib::Stream
{
public:
    DeadlineStream(int fd, Transport &transport, int writeTimeoutMs, const std::atomic<bool> &stopping)
        : m_fd(fd)
        , m_transport(transport)
        , m_writeTimeoutMs(writeTimeoutMs)
        , m_stopping(stopping)
    { }

    void setDeadline(qint64 deadlineMs) { m_deadlineMs = deadlineMs; }
    bool hasBuffered() const { return m_begin < m_end || m_transport.hasPending(); }

    bool is_readable() const override { return m_begin < m_end || m_transport.hasPending(); }
    bool is_writable() const override
    {
        pollfd entry {};
        entry.fd = m_fd;
        entry.events = POLLOUT;
        return ::poll(&entry, 1, 0) >= 0 && (entry.revents & (POLLERR | POLLHUP)) == 0;
    }

    ssize_t read(char *ptr, size_t size) override
    {
        if (m_begin == m_end) {
            // The library reads header lines a byte at a time: fill a buffer instead of a recv each.
            const ssize_t got = receive(m_buffer, sizeof m_buffer);
            if (got <= 0)
                return got;
            m_begin = 0;
            m_end = size_t(got);
        }
        const size_t n = qMin(size, m_end - m_begin);
        std::memcpy(ptr, m_buffer + m_begin, n);
        m_begin += n;
        return ssize_t(n);
    }

    // The library writes an answer's headers and its body separately; small ones are gathered and go
    // out in one send (flush), as one packet instead of two.
    ssize_t write(const char *ptr, size_t size) override
    {
        if (m_pending.size() + size <= gatherLimit) {
            m_pending.append(ptr, size);
            return ssize_t(size);
        }
        if (!flush())
            return -1;
        return sendSome(ptr, size);
    }

    bool flush()
    {
        size_t done = 0;
        while (done < m_pending.size()) {
            const ssize_t sent = sendSome(m_pending.data() + done, m_pending.size() - done);
            if (sent <= 0) {
                m_pending.clear();
                return false;
            }
            done += size_t(sent);
        }
        m_pending.clear();
        return true;
    }

    ssize_t sendSome(const char *ptr, size_t size)
    {
        for (;;) {
            if (m_stopping.load())
                return -1; // a stopping server does not finish long transfers
            Wait wait = Wait::None;
            const ssize_t sent = m_transport.send(ptr, size, &wait);
            if (sent != 0 || wait == Wait::None)
                return sent == 0 ? -1 : sent;
            if (!waitToSend(wait))
                return -1;
        }
    }

    // Waits in short steps, so that a stop does not wait for a slow client's write time-out.
    bool waitToSend(Wait wait) const
    {
        const qint64 until = nowMs() + m_writeTimeoutMs;
        for (;;) {
            const qint64 left = until - nowMs();
            if (left <= 0 || m_stopping.load())
                return false;
            if (waitFor(m_fd, wait, qMin<qint64>(left, 250)))
                return true;
        }
    }

    // Asked for every request; a connection's two ends do not change.
    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        if (m_remotePort < 0)
            lookUp(::getpeername, &m_remoteIp, &m_remotePort);
        ip = m_remoteIp;
        port = m_remotePort;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        if (m_localPort < 0)
            lookUp(::getsockname, &m_localIp, &m_localPort);
        ip = m_localIp;
        port = m_localPort;
    }
    socket_t socket() const override { return m_fd; }

private:
    void lookUp(int (*query)(int, sockaddr *, socklen_t *), std::string *ip, int *port) const
    {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        query(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        *ip = addressText(address).toStdString();
        *port = portOf(address);
    }

    ssize_t receive(char *data, size_t size)
    {
        for (;;) {
            Wait wait = Wait::None;
            const ssize_t got = m_transport.receive(data, size, &wait);
            if (got != 0 || wait == Wait::None)
                return got;
            if (!waitFor(m_fd, wait, m_deadlineMs - nowMs()))
                return -1;
        }
    }

    int m_fd;
    Transport &m_transport;
    int m_writeTimeoutMs;
    const std::atomic<bool> &m_stopping;
    static constexpr size_t gatherLimit = size_t { 16 } * 1024;
    qint64 m_deadlineMs = 0;
    std::string m_pending;
    mutable std::string m_remoteIp;
    mutable int m_remotePort = -1;
    mutable std::string m_localIp;
    mutable int m_localPort = -1;
    char m_buffer[8192];
    size_t m_begin = 0;
    size_t m_end = 0;
};

// A connection between requests, owned by the poller.
struct Waiting
{
    int fd = -1;
    qint64 deadlineMs = 0;
    int requestsLeft = 0;
    bool idle = false; // kept alive, no byte of the next request yet
};

// How long a worker stays with a connection after an answer before the poller takes it back.
constexpr qint64 lingerMs = 2;

// The largest header block that a connection waits for on the poller; a longer one goes to a worker,
// where the library refuses it.
constexpr int peekLimit = 8192;

bool headerBlockComplete(const char *data, ssize_t size)
{
    for (ssize_t i = 0; i + 1 < size; ++i) {
        if (data[i] == '\n' && (data[i + 1] == '\n' || (data[i + 1] == '\r' && i + 2 < size && data[i + 2] == '\n')))
            return true;
    }
    return false;
}

enum class Arrived { Nothing, Part, Request, Closed };

// What waits on the socket, looked at without taking it.
Arrived peekRequest(int fd)
{
    char peek[peekLimit];
    const ssize_t got = ::recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return Arrived::Nothing;
    if (got <= 0)
        return Arrived::Closed;
    return got == ssize_t(sizeof peek) || headerBlockComplete(peek, got) ? Arrived::Request : Arrived::Part;
}

class Connections
{
public:
    explicit Connections(const ConnectionLimits &limits)
        : m_limits(limits)
    { }

    void attach(RequestServer *server, SSL_CTX *tls)
    {
        m_server = server;
        m_tls = tls;
    }

    // On the accept thread, before the first connection.
    void start()
    {
        std::lock_guard<std::mutex> lock(m_startMutex);
        if (m_started)
            return;
        m_started = true;
        m_stopping = false;
        m_workers = std::make_unique<httplib::ThreadPool>(size_t(qMax(1, m_limits.threads)));
        if (m_tls)
            return; // TLS connections stay with their worker
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.fd = m_wake;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
        m_poller = std::thread([this]() { poll(); });
    }

    // On the accept thread, for each accepted socket.
    void adopt(int fd)
    {
        start();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        Waiting connection;
        connection.fd = fd;
        connection.deadlineMs = nowMs() + m_limits.requestTimeoutMs;
        connection.requestsLeft = m_limits.requestsPerConnection;
        if (m_tls)
            m_workers->enqueue([this, connection]() { serveTls(connection); });
        else
            handBack(connection);
    }

    void stop()
    {
        std::lock_guard<std::mutex> lock(m_startMutex);
        if (!m_started)
            return;
        m_stopping = true;
        if (m_poller.joinable()) {
            const quint64 one = 1;
            if (::write(m_wake, &one, sizeof one) < 0) {
                // the poller also wakes on its own every tick
            }
            m_poller.join();
        }
        m_workers->shutdown();
        m_workers.reset();
        if (m_epoll >= 0)
            ::close(m_epoll);
        if (m_wake >= 0)
            ::close(m_wake);
        m_epoll = m_wake = -1;
        m_started = false;
    }

private:
    void handBack(const Waiting &connection)
    {
        {
            std::lock_guard<std::mutex> lock(m_handMutex);
            // Set before the poller's last look at this list: nobody would take it after that.
            if (m_stopping.load()) {
                closeSocket(connection.fd);
                return;
            }
            m_handed.push_back(connection);
        }
        const quint64 one = 1;
        if (::write(m_wake, &one, sizeof one) < 0) {
            // the counter is full, so the poller is awake already
        }
    }

    void poll()
    {
        std::unordered_map<int, Waiting> waiting;
        std::vector<epoll_event> events(256);
        std::vector<Waiting> handed;
        qint64 lastSweep = nowMs();
        while (!m_stopping.load()) {
            const int count = ::epoll_wait(m_epoll, events.data(), int(events.size()), 100);
            for (int i = 0; i < count; ++i) {
                const int fd = events[size_t(i)].data.fd;
                if (fd == m_wake) {
                    quint64 value = 0;
                    if (::read(m_wake, &value, sizeof value) < 0) {
                        // nothing to drain
                    }
                    continue;
                }
                const auto found = waiting.find(fd);
                if (found != waiting.end() && examine(&found->second)) {
                    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
                    waiting.erase(found);
                }
            }
            {
                std::lock_guard<std::mutex> lock(m_handMutex);
                handed.swap(m_handed);
            }
            for (const Waiting &connection : handed) {
                epoll_event event {};
                // Edge-triggered: the poller only peeks, so a level-triggered socket holding half a
                // header would wake it without end.
                event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
                event.data.fd = connection.fd;
                waiting[connection.fd] = connection;
                if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
                    waiting.erase(connection.fd);
                    closeSocket(connection.fd);
                }
            }
            handed.clear();
            const qint64 now = nowMs();
            if (now - lastSweep >= 100) {
                lastSweep = now;
                for (auto it = waiting.begin(); it != waiting.end();) {
                    if (it->second.deadlineMs <= now) {
                        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->first, nullptr);
                        closeSocket(it->first);
                        it = waiting.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
        for (const auto &entry : waiting)
            closeSocket(entry.first);
        std::lock_guard<std::mutex> lock(m_handMutex);
        for (const Waiting &connection : m_handed)
            closeSocket(connection.fd);
        m_handed.clear();
    }

    // Looks at what arrived without taking it. True when the connection left the poller: handed to a
    // worker, or closed.
    bool examine(Waiting *connection)
    {
        switch (peekRequest(connection->fd)) {
        case Arrived::Nothing:
            return false;
        case Arrived::Closed:
            closeSocket(connection->fd);
            return true;
        case Arrived::Part:
            if (connection->idle) {
                connection->idle = false;
                connection->deadlineMs = nowMs() + m_limits.requestTimeoutMs;
            }
            return false;
        case Arrived::Request:
            break;
        }
        Waiting handed = *connection;
        if (handed.idle) // the idle deadline was for the wait; the request gets its own
            handed.deadlineMs = nowMs() + m_limits.requestTimeoutMs;
        m_workers->enqueue([this, handed]() { servePlain(handed); });
        return true;
    }

    // On a worker: the request whose header block is waiting, any that followed it at once, then
    // back to the poller.
    void servePlain(Waiting connection)
    {
        if (m_stopping.load()) {
            closeSocket(connection.fd);
            return;
        }
        PlainTransport transport(connection.fd);
        DeadlineStream stream(connection.fd, transport, m_limits.writeTimeoutMs, m_stopping);
        stream.setDeadline(connection.deadlineMs);
        for (;;) {
            bool closed = false;
            const bool last = connection.requestsLeft <= 1;
            const bool answered = m_server->serveRequest(stream, last, &closed) && stream.flush();
            --connection.requestsLeft;
            if (!answered || closed || last || m_stopping.load() || m_server->stopping()) {
                closeSocket(connection.fd);
                return;
            }
            if (stream.hasBuffered()) { // pipelined: read already
                stream.setDeadline(nowMs() + m_limits.requestTimeoutMs);
                continue;
            }
            // A client on the same machine or network asks again within a fraction of a millisecond;
            // waiting that long here saves two thread hand-overs per request and holds the worker
            // for next to nothing when nobody asks. Only a whole header block is taken here.
            if (!waitFor(connection.fd, Wait::Read, lingerMs))
                break;
            const Arrived arrived = peekRequest(connection.fd);
            if (arrived == Arrived::Closed) {
                closeSocket(connection.fd);
                return;
            }
            if (arrived != Arrived::Request) {
                connection.idle = arrived == Arrived::Nothing;
                connection.deadlineMs
                    = nowMs() + (connection.idle ? m_limits.keepAliveTimeoutMs : m_limits.requestTimeoutMs);
                handBack(connection);
                return;
            }
            stream.setDeadline(nowMs() + m_limits.requestTimeoutMs);
        }
        connection.idle = true;
        connection.deadlineMs = nowMs() + m_limits.keepAliveTimeoutMs;
        handBack(connection);
    }

    // On a worker, for the connection's whole life: TLS state cannot be peeked at by the poller.
    void serveTls(Waiting connection)
    {
        SSL *ssl = SSL_new(m_tls);
        if (!ssl) {
            closeSocket(connection.fd);
            return;
        }
        SSL_set_fd(ssl, connection.fd);
        TlsTransport transport(ssl);
        bool open = true;
        for (;;) {
            Wait wait = Wait::None;
            const ssize_t done = transport.accept(&wait);
            if (done > 0)
                break;
            if (wait == Wait::None || !waitFor(connection.fd, wait, connection.deadlineMs - nowMs())) {
                open = false;
                break;
            }
        }
        DeadlineStream stream(connection.fd, transport, m_limits.writeTimeoutMs, m_stopping);
        bool first = true;
        while (open && !m_stopping.load() && !m_server->stopping()) {
            if (!first && !stream.hasBuffered()) {
                if (!waitFor(connection.fd, Wait::Read, m_limits.keepAliveTimeoutMs))
                    break;
            }
            stream.setDeadline(first ? connection.deadlineMs : nowMs() + m_limits.requestTimeoutMs);
            first = false;
            bool closed = false;
            const bool last = connection.requestsLeft <= 1;
            if (!m_server->serveRequest(stream, last, &closed) || !stream.flush() || closed || last)
                break;
            --connection.requestsLeft;
        }
        if (open) {
            ERR_clear_error();
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        closeSocket(connection.fd);
    }

    const ConnectionLimits m_limits;
    RequestServer *m_server = nullptr;
    SSL_CTX *m_tls = nullptr;

    std::mutex m_startMutex;
    bool m_started = false;
    std::atomic<bool> m_stopping { false };
    std::unique_ptr<httplib::ThreadPool> m_workers;
    int m_epoll = -1;
    int m_wake = -1;
    std::thread m_poller;
    std::mutex m_handMutex;
    std::vector<Waiting> m_handed;
};

// The library runs each accepted socket's task here, on its accept thread: handing the socket over
// takes no time, and the connections' own workers do the rest.
class AdoptingQueue : public httplib::TaskQueue
{
public:
    explicit AdoptingQueue(Connections &connections)
        : m_connections(connections)
    { }
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { m_connections.stop(); }

private:
    Connections &m_connections;
};

template<typename Base> class GuardedServer : public Base, public RequestServer
{
public:
    template<typename... Arguments>
    GuardedServer(const ConnectionLimits &limits, Arguments &&...arguments)
        : Base(std::forward<Arguments>(arguments)...)
        , m_connections(limits)
    {
        this->new_task_queue = [this]() { return new AdoptingQueue(m_connections); };
        this->set_keep_alive_max_count(size_t(qMax(1, limits.requestsPerConnection)));
        // Only announced in the Keep-Alive header: the poller applies the milliseconds.
        this->set_keep_alive_timeout(time_t(qMax(1, (limits.keepAliveTimeoutMs + 999) / 1000)));
    }
    ~GuardedServer() override { m_connections.stop(); }

    void attach(SSL_CTX *tls) { m_connections.attach(this, tls); }

    bool serveRequest(httplib::Stream &stream, bool lastRequest, bool *connectionClosed) override
    {
        bool closed = false;
        // The handlers answer Range themselves: the library's own answer keeps status 200 for a
        // part of the body and miscounts a range that starts past the end.
        const bool answered = this->process_request(
            stream, lastRequest, closed, [](httplib::Request &request) { request.ranges.clear(); });
        *connectionClosed = closed;
        return answered;
    }
    bool stopping() const override { return this->svr_sock_ == INVALID_SOCKET; }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        m_connections.adopt(sock);
        return true;
    }

    Connections m_connections;
};

} // namespace

std::unique_ptr<httplib::Server> makeGuardedServer(
    const ConnectionLimits &limits, const QString &certificate, const QString &privateKey)
{
    if (certificate.isEmpty()) {
        auto server = std::make_unique<GuardedServer<httplib::Server>>(limits);
        server->attach(nullptr);
        return server;
    }
    // The caller checks is_valid() before it listens.
    auto server = std::make_unique<GuardedServer<httplib::SSLServer>>(
        limits, QFile::encodeName(certificate).constData(), QFile::encodeName(privateKey).constData());
    server->attach(server->ssl_context());
    return server;
}
