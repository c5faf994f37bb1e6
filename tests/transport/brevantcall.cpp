// One transport call in a process of its own, for tests that run it inside a
// network namespace: `brevant_call [--swallow-dns] ua|ga4|bigdata`. The
// settings come from the environment as usual. With --swallow-dns a UDP
// socket on 127.0.0.1:53 takes the resolver's queries and never answers.
// Prints "result R call MS destroy MS queries N" (N: the queries it took).
#include "exportobj.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

long long elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                 - since)
        .count();
}

int swallowDns()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return -1;
    return fd; // never read: every query stays unanswered
}

} // namespace

int main(int argc, char **argv)
{
    int arg = 1;
    int dns = -1;
    if (arg < argc && std::strcmp(argv[arg], "--swallow-dns") == 0) {
        dns = swallowDns();
        if (dns < 0) {
            std::perror("bind 127.0.0.1:53");
            return 3;
        }
        ++arg;
    }
    if (arg >= argc)
        return 2;
    const char *kind = argv[arg];

    ExportObj *obj = CreateExportObj();
    if (!obj)
        return 4;
    const auto start = std::chrono::steady_clock::now();
    int result = 0;
    if (std::strcmp(kind, "ua") == 0)
        result = obj->sendUaHit("UA-1", "App", "1.0", "cat", "act", "lab", "");
    else if (std::strcmp(kind, "ga4") == 0)
        result = obj->sendGa4Hit("&tid=G-1&en=cat");
    else
        result = obj->sendBigData("{\"product\":\"App\"}");
    const long long callMs = elapsedMs(start);
    const auto destroyStart = std::chrono::steady_clock::now();
    DestroyExportObj(obj);
    const long long destroyMs = elapsedMs(destroyStart);
    int queries = 0;
    if (dns >= 0) {
        char datagram[512];
        while (::recv(dns, datagram, sizeof datagram, MSG_DONTWAIT) >= 0)
            ++queries;
        ::close(dns);
    }
    std::printf("result %d call %lld destroy %lld queries %d\n", result, callMs, destroyMs,
                queries);
    std::fflush(stdout);
    return 0;
}
