/*
 * Relays TCP connections between accepted clients and a fixed target on one thread, holding each
 * piece read from either side for half the round trip before writing it to the other side. Relay
 * owns an epoll set, a CLOCK_MONOTONIC timer descriptor and the listening socket, and keeps
 * connections in a map by id, found from epoll keys built from id and side. Bytes go from recv
 * into a per-direction queue of timed chunks. A min-heap of wakes triggers flush when chunks fall
 * due, and settle then recomputes each socket's epoll mask or drops the connection.
 */
#include "LatencyProxy.h"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Nanoseconds = std::chrono::nanoseconds;

// The timer file descriptor counts in CLOCK_MONOTONIC, so every due time does too.
Nanoseconds monotonicNow()
{
    // CLOCK_MONOTONIC does not jump with wall-clock changes; seconds and nanoseconds are folded
    // into one duration.
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + Nanoseconds(now.tv_nsec);
}

// Each recv takes at most 64 KiB, so one chunk holds at most that much.
constexpr std::size_t readSize = std::size_t(64) << 10;
constexpr int maxEvents = 256;
// epoll user data: a connection's id shifted left by one, or'ed with the side; ids start at 1, so 0
// and 1 are free for the listening socket and the timer.
constexpr std::uint64_t listenKey = 0;
constexpr std::uint64_t timerKey = 1;

// A side is both the index into the per-connection arrays and the low bit of its epoll key.
enum Side { clientSide = 0, targetSide = 1 };

Side other(Side side)
{
    return side == clientSide ? targetSide : clientSide;
}

// One recv's worth of bytes, held until due. written counts what a partial send already passed on,
// so the next send resumes there.
struct Chunk
{
    Nanoseconds due;
    std::vector<char> bytes; // empty: the source's end of stream
    std::size_t written = 0;
};

// Bytes read from one side on their way to the other.
struct Flow
{
    std::deque<Chunk> chunks;
    // queued counts bytes read but not yet sent and gates reading against the window; bytes is the
    // running total for the closing log line.
    std::size_t queued = 0;
    long long bytes = 0;
    // Set when recv returned 0 on this side.
    bool endRead = false;
    bool endWritten = false; // passed on with shutdown(SHUT_WR)
    bool blocked = false; // the other side's socket buffer was full: wait for EPOLLOUT
};

struct Connection
{
    std::uint64_t id = 0;
    int fd[2] = { -1, -1 };
    std::uint32_t mask[2] = { 0, 0 };
    bool registered[2] = { false, false };
    // Only the target socket connects. Until it does, nothing is written to it and it is watched
    // for EPOLLOUT.
    bool connecting = true;
    // Any non-null failure makes the next settle drop the connection and print this text.
    const char *failure = nullptr;
    Nanoseconds opened {};
    // The client socket is not read before this time, one full round trip after accept.
    Nanoseconds readableAfter {};
    Flow flow[2]; // flow[side]: what was read from that side
    // Starting at targetSide makes the client's first bytes count as a turn: request, answer,
    // request gives two turns.
    Side lastSender = targetSide;
    long turns = 0;

    bool finished() const { return flow[clientSide].endWritten && flow[targetSide].endWritten; }
};

// operator> with std::greater makes the heap pop the earliest time first. One connection can have
// many wakes, and wakes of a closed one are skipped.
struct Wake
{
    Nanoseconds at;
    std::uint64_t id;
    bool operator>(const Wake &other) const { return at > other.at; }
};

void noDelay(int fd)
{
    // The delay line must be the only delay: Nagle would hold a small answer back for an ACK.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

class Relay
{
public:
    // Example: a 40 ms round trip gives 20 ms each way.
    explicit Relay(const LatencyProxyOptions &options)
        : m_options(options)
        , m_half(std::chrono::duration_cast<Nanoseconds>(options.roundTrip) / 2)
    { }

    ~Relay()
    {
        for (auto &entry : m_connections)
            closeSockets(*entry.second);
        for (int fd : { m_listen, m_timer, m_epoll })
            if (fd >= 0)
                ::close(fd);
    }

    // Waits without a timeout: the timer descriptor, armed for the earliest wake, ends the wait
    // when a chunk falls due. One now value serves the whole batch.
    int run()
    {
        if (!setUp())
            return 1;
        std::vector<epoll_event> events(maxEvents);
        for (;;) {
            const int count = epoll_wait(m_epoll, events.data(), maxEvents, -1);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                std::perror("epoll_wait");
                return 1;
            }
            const Nanoseconds now = monotonicNow();
            for (int i = 0; i < count; ++i)
                dispatch(events[std::size_t(i)], now);
            // Socket events come first, then due wakes, then the timer, so wakes pushed while
            // handling events are counted in the new deadline.
            wakeDue(now);
            armTimer();
        }
    }

private:
    bool setUp()
    {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        m_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_epoll < 0 || m_timer < 0 || m_listen < 0) {
            std::perror("latency proxy set-up");
            return false;
        }
        const int on = 1;
        // Lets the port be bound again at once after an earlier run.
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // bound receives the real address from getsockname, which gives the chosen port when port
        // 0 was asked for.
        sockaddr_in bound = m_options.listen;
        socklen_t length = sizeof bound;
        if (bind(m_listen, reinterpret_cast<const sockaddr *>(&m_options.listen), sizeof m_options.listen) != 0
            || listen(m_listen, SOMAXCONN) != 0
            || getsockname(m_listen, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
            std::perror("listen");
            return false;
        }
        if (!watch(m_listen, EPOLL_CTL_ADD, EPOLLIN, listenKey) || !watch(m_timer, EPOLL_CTL_ADD, EPOLLIN, timerKey))
            return false;
        std::printf("listening=%u\n", unsigned(ntohs(bound.sin_port)));
        std::fflush(stdout);
        return true;
    }

    bool watch(int fd, int operation, std::uint32_t mask, std::uint64_t key)
    {
        epoll_event event {};
        event.events = mask;
        event.data.u64 = key;
        if (epoll_ctl(m_epoll, operation, fd, &event) == 0)
            return true;
        std::perror("epoll_ctl");
        return false;
    }

    void dispatch(const epoll_event &event, Nanoseconds now)
    {
        const std::uint64_t key = event.data.u64;
        if (key == listenKey) {
            acceptAll(now);
            return;
        }
        if (key == timerKey) {
            std::uint64_t expirations = 0;
            // Draining the count clears the level-triggered readiness; the due work itself runs in
            // wakeDue after the batch.
            [[maybe_unused]] const ssize_t n = ::read(m_timer, &expirations, sizeof expirations);
            return;
        }
        // The id sits above the low side bit.
        const auto found = m_connections.find(key >> 1);
        if (found == m_connections.end())
            return; // closed earlier in this batch
        Connection &connection = *found->second;
        const Side side = Side(key & 1);
        if (event.events & EPOLLERR) {
            int error = 0;
            socklen_t length = sizeof error;
            // Reading SO_ERROR also clears the pending error; only the message depends on the side
            // and the connect state.
            getsockopt(connection.fd[side], SOL_SOCKET, SO_ERROR, &error, &length);
            connection.failure = side == targetSide && connection.connecting ? "target unreachable" : "reset";
        } else {
            if (event.events & EPOLLOUT)
                writable(connection, side, now);
            // A hang-up is read like data: the read finds the end (or the bytes before it), so a
            // level-triggered hang-up cannot spin while the window holds reading back.
            if ((event.events & (EPOLLIN | EPOLLHUP)) && !connection.failure && !connection.flow[side].endRead)
                readFrom(connection, side, now);
        }
        // Runs after every socket event, so the epoll interest follows the new queue state, or the
        // connection is dropped.
        settle(connection, now);
    }

    void acceptAll(Nanoseconds now)
    {
        // Accepts until the backlog is empty; an aborted or interrupted accept just moves on to
        // the next one.
        for (;;) {
            const int client = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    std::perror("accept");
                return;
            }
            const int target = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // Without a target socket, the client is closed unanswered.
            if (target < 0) {
                std::perror("socket");
                ::close(client);
                continue;
            }
            noDelay(client);
            noDelay(target);
            auto connection = std::make_unique<Connection>();
            connection->id = m_nextId++;
            connection->fd[clientSide] = client;
            connection->fd[targetSide] = target;
            connection->opened = now;
            // Holds the client's first bytes back one round trip, as a handshake would.
            connection->readableAfter = now + 2 * m_half;
            // Non-blocking connect may finish at once on loopback (rc 0); EINPROGRESS means
            // completion arrives later as EPOLLOUT on the target.
            const int rc
                = connect(target, reinterpret_cast<const sockaddr *>(&m_options.target), sizeof m_options.target);
            if (rc == 0)
                connection->connecting = false;
            else if (errno != EINPROGRESS)
                connection->failure = "target unreachable";
            // This wake makes settle add EPOLLIN on the client once readableAfter has passed.
            m_wakes.push({ connection->readableAfter, connection->id });
            // The reference is taken before the unique_ptr moves into the map; the object stays
            // where it is on the heap.
            Connection &added = *connection;
            m_connections.emplace(added.id, std::move(connection));
            settle(added, now);
        }
    }

    void writable(Connection &connection, Side side, Nanoseconds now)
    {
        // EPOLLOUT on a connecting target means the connect ended; SO_ERROR tells success from
        // failure.
        if (side == targetSide && connection.connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(connection.fd[targetSide], SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                connection.failure = "target unreachable";
                return;
            }
            connection.connecting = false;
        }
        // A writable side takes the bytes read from the other side.
        flush(connection, other(side), now);
    }

    void readFrom(Connection &connection, Side side, Nanoseconds now)
    {
        Flow &flow = connection.flow[side];
        // One recv per event; with level-triggered epoll, any remaining data raises EPOLLIN again.
        const ssize_t n = ::recv(connection.fd[side], m_scratch, sizeof m_scratch, 0);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                connection.failure = "reset";
            return;
        }
        Chunk chunk;
        chunk.due = now + m_half;
        // The end is queued as an empty chunk, so the shutdown reaches the other side half a round
        // trip later and after all earlier bytes.
        if (n == 0) {
            flow.endRead = true;
        } else {
            chunk.bytes.assign(m_scratch, m_scratch + n);
            flow.queued += std::size_t(n);
            flow.bytes += n;
            if (side == clientSide && connection.lastSender != clientSide)
                ++connection.turns;
            connection.lastSender = side;
        }
        // Each chunk, the end included, gets its own wake at its due time.
        m_wakes.push({ chunk.due, connection.id });
        flow.chunks.push_back(std::move(chunk));
    }

    // Writes what is due of the bytes read from one side to the other side.
    void flush(Connection &connection, Side from, Nanoseconds now)
    {
        Flow &flow = connection.flow[from];
        const Side to = other(from);
        // Bytes wait in the queue while the target is still connecting, or stay there after a
        // failure.
        if (connection.failure || (to == targetSide && connection.connecting))
            return;
        // Cleared first, and set again below only if this pass could not send everything that is
        // due.
        flow.blocked = false;
        while (!flow.chunks.empty() && flow.chunks.front().due <= now) {
            Chunk &chunk = flow.chunks.front();
            if (chunk.bytes.empty()) {
                // ENOTCONN is tolerated, so a peer that has already gone does not count as a
                // reset.
                if (::shutdown(connection.fd[to], SHUT_WR) != 0 && errno != ENOTCONN) {
                    connection.failure = "reset";
                    return;
                }
                flow.endWritten = true;
                flow.chunks.pop_front();
                continue;
            }
            const ssize_t n = ::send(connection.fd[to], chunk.bytes.data() + chunk.written,
                chunk.bytes.size() - chunk.written, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    flow.blocked = true;
                else
                    connection.failure = "reset";
                return;
            }
            chunk.written += std::size_t(n);
            // Lowering queued can reopen reading of the source side in wanted.
            flow.queued -= std::size_t(n);
            // A partial send means the socket buffer filled up; the rest waits for EPOLLOUT.
            if (chunk.written < chunk.bytes.size()) {
                flow.blocked = true;
                return;
            }
            flow.chunks.pop_front();
        }
    }

    // in is what this socket sent, and out is what waits to be written to it. Reading stops at the
    // window: with the default 4 MiB, a 4 MiB backlog keeps this socket unread until sends bring
    // queued below that.
    std::uint32_t wanted(const Connection &connection, Side side, Nanoseconds now) const
    {
        const Flow &in = connection.flow[side];
        const Flow &out = connection.flow[other(side)];
        // The client becomes readable only after readableAfter, and the target only once
        // connected.
        const bool ready = side == clientSide ? now >= connection.readableAfter : !connection.connecting;
        std::uint32_t mask = 0;
        if (ready && !in.endRead && in.queued < m_options.window)
            mask |= EPOLLIN;
        if ((side == targetSide && connection.connecting) || out.blocked)
            mask |= EPOLLOUT;
        return mask;
    }

    // Brings the epoll interest of both sockets up to date, and closes a connection that is done.
    void settle(Connection &connection, Nanoseconds now)
    {
        // drop destroys the Connection, so nothing may touch it after settle returns from here.
        if (connection.failure || connection.finished()) {
            drop(connection, now);
            return;
        }
        for (const Side side : { clientSide, targetSide }) {
            const int fd = connection.fd[side];
            const std::uint64_t key = connection.id << 1 | std::uint64_t(side);
            // A socket whose both directions ended would report a hang-up for ever.
            if (connection.flow[side].endRead && connection.flow[other(side)].endWritten) {
                if (connection.registered[side])
                    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
                connection.registered[side] = false;
                continue;
            }
            const std::uint32_t mask = wanted(connection, side, now);
            // The first registration adds the socket even with an empty mask; errors and hang-ups
            // are still reported for it.
            if (!connection.registered[side]) {
                if (!watch(fd, EPOLL_CTL_ADD, mask, key)) {
                    connection.failure = "epoll";
                    drop(connection, now);
                    return;
                }
                connection.registered[side] = true;
                connection.mask[side] = mask;
            } else if (mask != connection.mask[side] && watch(fd, EPOLL_CTL_MOD, mask, key)) {
                connection.mask[side] = mask;
            }
        }
    }

    void wakeDue(Nanoseconds now)
    {
        // Pops every due wake, flushes both directions and settles. A connection dropped by an
        // earlier wake in this loop is not found and is skipped.
        while (!m_wakes.empty() && m_wakes.top().at <= now) {
            const std::uint64_t id = m_wakes.top().id;
            m_wakes.pop();
            const auto found = m_connections.find(id);
            if (found == m_connections.end())
                continue;
            Connection &connection = *found->second;
            flush(connection, clientSide, now);
            flush(connection, targetSide, now);
            settle(connection, now);
        }
    }

    void armTimer()
    {
        // Zero means there are no wakes; setting a zeroed itimerspec disarms the timer.
        const Nanoseconds next = m_wakes.empty() ? Nanoseconds::zero() : m_wakes.top().at;
        // m_armed remembers the last deadline set, which saves a system call when the earliest
        // wake is unchanged.
        if (next == m_armed)
            return;
        itimerspec deadline {};
        if (next != Nanoseconds::zero()) {
            // A zero value would disarm the timer, so a time already past is moved to 1 ns.
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(next);
            deadline.it_value.tv_sec = seconds.count();
            // Example: a deadline of exactly 12 s becomes 12 s and 1 ns.
            deadline.it_value.tv_nsec = std::max<long>(1, long((next - seconds).count()));
        }
        if (timerfd_settime(m_timer, TFD_TIMER_ABSTIME, &deadline, nullptr) == 0)
            m_armed = next;
        else
            std::perror("timerfd_settime");
    }

    void drop(Connection &connection, Nanoseconds now)
    {
        // Lifetime since accept, in seconds, for the log line.
        const double seconds = std::chrono::duration<double>(now - connection.opened).count();
        std::fprintf(stderr, "connection %llu: %ld turns, %lld bytes up, %lld bytes down, %.3f s%s%s\n",
            static_cast<unsigned long long>(connection.id), connection.turns, connection.flow[clientSide].bytes,
            connection.flow[targetSide].bytes, seconds, connection.failure ? ", " : "",
            connection.failure ? connection.failure : "");
        closeSockets(connection);
        // Erasing frees the Connection; the caller's reference dangles from here on.
        m_connections.erase(connection.id);
    }

    static void closeSockets(Connection &connection)
    {
        // Resetting to -1 keeps a second call, as from the destructor, from closing a descriptor
        // number twice.
        for (int &fd : connection.fd) {
            if (fd >= 0)
                ::close(fd); // also leaves the epoll set
            fd = -1;
        }
    }

    LatencyProxyOptions m_options;
    Nanoseconds m_half;
    int m_epoll = -1;
    int m_timer = -1;
    int m_listen = -1;
    // Zero while disarmed; otherwise the absolute deadline last handed to timerfd_settime.
    Nanoseconds m_armed {};
    std::uint64_t m_nextId = 1;
    // Owns every open connection by id. Epoll events and wakes look connections up here and find
    // nothing once they are dropped.
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> m_connections;
    std::priority_queue<Wake, std::vector<Wake>, std::greater<Wake>> m_wakes;
    // One shared read buffer is enough on a single thread; readFrom copies each read into its
    // chunk.
    char m_scratch[readSize];
};

} // namespace

int runLatencyProxy(const LatencyProxyOptions &options)
{
    auto relay = std::make_unique<Relay>(options); // the read buffer is too big for the stack
    // run returns only on failure; destroying the relay then closes all sockets.
    return relay->run();
}
