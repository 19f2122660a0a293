#pragma once

#include <QByteArray>
#include <QString>

#include <QList>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

// One blocking HTTP request over libcurl, shared by the transport and the service link request,
// which differ only in the settings below. Internal to the service layer.

struct HttpExchangeSettings
{
    QByteArray userAgent;
    QByteArray contentType; // POST only: the Content-Type header's value
    bool post = false;
    QByteArray body; // POST only
    int connectMs = 0; // name resolution, connect and TLS handshake together
    int sendMs = 0; // longest pause while the request body goes out
    int receiveMs = 0; // longest pause while waiting for or reading the answer
    bool anyStatus = false; // deliver the body whatever the status
    bool largeBuffer = false; // 512 KiB receive buffer, for downloads
    bool sameHostRedirectsOnly = false; // a redirect to another host or port is refused before it is sent
    QByteArray range; // when set, the Range header's value ("bytes=N-")
    // Called once per exchange with the accepted answer's status, Content-Range header and announced
    // length, before the first body byte reaches the sink; false aborts the request.
    std::function<bool(long status, const QByteArray &contentRange, qint64 announced)> onAnswer;
};

struct HttpExchangeResult
{
    bool addressAccepted = false; // false: nothing was attempted
    bool started = false; // the request was handed to curl (false: not attempted, or interrupted beforehand)
    bool interrupted = false; // the calling thread's interruption ended (or prevented) the request
    bool complete = false; // the whole answer arrived without error
    long status = 0; // of the final answer; 0 when none was read
    // The connection could not be made, broke off or went quiet, or the server answered 5xx: the kind
    // of failure another try may not meet. False for an interruption or an abort by the sink.
    bool networkFailure = false;
    QByteArray contentRange; // the final answer's Content-Range header, when it had one
    bool statusAccepted() const { return status >= 200 && status <= 299; }
};

// Receives the body chunk by chunk, with the announced length (0 when none was sent). Only called
// for answers whose status is accepted, unless anyStatus is set. Returning false aborts the request.
using HttpBodySink = std::function<bool(const char *data, qint64 size, qint64 announced)>;

// Checks the address first: an absolute http or https URL whose host, path and query fit WinHTTP's
// limits on Windows (255, 2047, 2047 characters), so an address fails alike on every platform.
HttpExchangeResult runHttpExchange(const QString &url, const HttpExchangeSettings &settings, const HttpBodySink &sink);

// Several exchanges at once on the calling thread, over connections of their own that each reuses
// from one exchange to the next (the caller bounds how many run at once). Each keeps the time-outs,
// redirect rules and sink calls of runHttpExchange; the thread's interruption ends them all. Not
// shared between threads.
class HttpExchangeGroup
{
public:
    struct Ended
    {
        int id = 0;
        HttpExchangeResult result;
    };

    HttpExchangeGroup();
    ~HttpExchangeGroup(); // aborts what still runs
    HttpExchangeGroup(const HttpExchangeGroup &) = delete;
    HttpExchangeGroup &operator=(const HttpExchangeGroup &) = delete;

    // Starts an exchange and returns its id. An address that does not fit, or a thread already asked
    // to stop, ends it unattempted: its result comes from the next wait().
    int start(const QString &url, HttpExchangeSettings settings, HttpBodySink sink);
    // Drives every exchange until at least one ended, until timeoutMs passed (-1: no limit) or until
    // the thread's interruption (which ends all of them, interrupted). Returns those that ended.
    QList<Ended> wait(int timeoutMs);
    // Ends an exchange at once, without a result; its sink is not called again.
    void abort(int id);
    int running() const; // started and not yet handed back by wait() or aborted

private:
    struct Member;
    void *m_multi = nullptr;
    std::vector<std::unique_ptr<Member>> m_members;
    std::vector<void *> m_idleHandles;
    int m_lastId = 0;
    std::chrono::steady_clock::time_point m_lastDriven;
};

// A send or receive time-out in milliseconds after the test scale was applied (at least 1).
int scaledTimeout(int ms);
