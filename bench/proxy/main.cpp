// quillmere-latency-proxy: relays TCP on loopback with a player's round trip added, for
// scripts/bench (see LatencyProxy.h for what it models).
//
//   quillmere-latency-proxy --target HOST:PORT --rtt-ms MS [--listen 127.0.0.1:PORT]
//
// The listening address must be a loopback one: the relay checks nobody, so it must not face a
// network. "--listen" defaults to 127.0.0.1:0, any free port; the port taken is printed first.

#include "LatencyProxy.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: quillmere-latency-proxy --target HOST:PORT --rtt-ms MS [--listen 127.0.0.1:PORT]\n");
    return 2;
}

// "a.b.c.d:port", IPv4 only.
bool parseAddress(const std::string &text, sockaddr_in *address)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    const std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    char *end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || number < 0 || number > 65535)
        return false;
    *address = sockaddr_in {};
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<unsigned short>(number));
    return inet_pton(AF_INET, host.c_str(), &address->sin_addr) == 1;
}

} // namespace

int main(int argc, char *argv[])
{
    LatencyProxyOptions options;
    std::string listen = "127.0.0.1:0";
    std::string target;
    double rttMs = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char *value = argv[++i];
        if (name == "--listen") {
            listen = value;
        } else if (name == "--target") {
            target = value;
        } else if (name == "--rtt-ms") {
            char *end = nullptr;
            rttMs = std::strtod(value, &end);
            if (*end != '\0')
                return usage();
        } else {
            return usage();
        }
    }
    if (rttMs < 0 || rttMs > 60000 || !parseAddress(listen, &options.listen) || !parseAddress(target, &options.target))
        return usage();
    if ((ntohl(options.listen.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "quillmere-latency-proxy: %s is not a loopback address\n", listen.c_str());
        return 2;
    }
    options.roundTrip = std::chrono::microseconds(static_cast<long long>(rttMs * 1000.0));
    return runLatencyProxy(options);
}
