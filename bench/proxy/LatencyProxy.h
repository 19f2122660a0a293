#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>

// A TCP relay that puts a player's distance between a client and a server on loopback.
//
// Model: a delay line of half the round trip in each direction of every connection. Bytes read from
// one side are written to the other side rtt / 2 after they were read, so a request and its answer
// cost one round trip more than on bare loopback, while bytes that follow each other in one
// direction (a body streaming, a pipelined request) are not delayed again. A new connection costs
// one more round trip before its first bytes go on (the TCP handshake, which the kernel completes at
// once on loopback): the client's bytes are left unread that long. Bandwidth is loopback's; the
// bytes in flight per direction are capped like a TCP window, so one connection carries at most
// window / (rtt / 2). Keep-alive, half-close and many connections at once pass through as they
// come; a reset or a failed write on either side drops the connection at once.
struct LatencyProxyOptions
{
    sockaddr_in listen {}; // a loopback address; port 0 takes any free port
    sockaddr_in target {};
    std::chrono::microseconds roundTrip { 0 };
    std::size_t window = std::size_t(4) << 20;
};

// Listens and relays until the process is ended; prints "listening=PORT" on standard output once
// the socket listens and one line per closed connection on standard error. Returns only when the
// listening socket cannot be set up or the event loop fails, with a message on standard error.
int runLatencyProxy(const LatencyProxyOptions &options);
