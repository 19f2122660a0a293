#pragma once

#include <QString>

#include <memory>

namespace httplib {
class Server;
}

struct ConnectionLimits
{
    int threads = 256; // workers; a connection holds one only while a request of it is answered
    int requestTimeoutMs = 10000; // a request's headers and body, in all, from its first byte
    int keepAliveTimeoutMs = 5000; // an idle kept-alive connection is closed after this
    int writeTimeoutMs = 10000; // a client that takes nothing for this long is dropped
    // httplib closes a kept-alive connection after 5 requests by default; a launcher fetching
    // thousands of files one after another would reconnect every fifth file.
    int requestsPerConnection = 100;
};

// An httplib server whose connections wait for their next request on one poller thread, so slow or
// idle clients hold no worker: a plain connection reaches a worker only once a whole header block
// has arrived, and loses it after its answer. A TLS connection keeps its worker while it is open,
// under the same deadlines. The server clears the library's Range parsing (handlers answer Range
// themselves) before routing. certificate empty: plain HTTP.
std::unique_ptr<httplib::Server> makeGuardedServer(
    const ConnectionLimits &limits, const QString &certificate, const QString &privateKey);
