/*
 * Finds ports, measures incoming bytes and runs a relay on its own thread for the secure socket
 * tests. A port run is found by binding wildcard sockets to three neighbouring ports and closing
 * them again, so it reserves nothing. The relay listens before its thread starts, takes one
 * client, connects to the target and copies both ways until an end closes, a cut is made, time
 * runs out or the destructor stops it. The test thread and the relay thread talk through atomic
 * flags.
 */
#include "peers.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tptest {
namespace {

// True when a wildcard dual-stack listener could take the port now.
bool wildcardFree(unsigned short port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without IPv6 sockets the probe falls back to IPv4. The zeroed address is the wildcard there.
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

unsigned short freePortRun() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        unsigned short p = freePort();
        // The upper bound keeps p + 2 within 16 bits. Were p 65535, p + 1 would wrap to 0, which
        // bind takes as any free port and would report as free.
        if (p < 1024 || p > 65000) continue;
        if (wildcardFree(p) && wildcardFree(uint16_t(p + 1)) && wildcardFree(uint16_t(p + 2)))
            return p;
    }
    return 0;
}

size_t bytesWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // Silence, a hang-up and a receive error all give 0, and one call counts at most 4096 bytes.
    if (::poll(&p, 1, ms) != 1) return 0;
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? size_t(got) : 0;
}

CuttingRelay::CuttingRelay(unsigned short targetPort) : target(targetPort) {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    // On failure port stays 0 and no thread is started, so a test checks port before it connects.
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        ::listen(listenFd, 4) < 0)
        return;
    socklen_t len = sizeof a;
    ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    worker = std::thread([this] {
        pollfd lp{listenFd, POLLIN, 0};
        int client = -1;
        // One hundred waits of 100 ms give the client up to 10 s to come, while a stop request is
        // noticed within one wait.
        for (int i = 0; i < 100 && client < 0 && !stopRequested; ++i)
            if (::poll(&lp, 1, 100) == 1) client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in t = loopback(target);
        if (::connect(server, reinterpret_cast<sockaddr *>(&t), sizeof t) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        // Bounded: the relay gives up after 20 s in any case.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char buffer[16384];
        while (!stopRequested && std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) continue;
            if (fds[0].revents) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                if (!writeAll(server, std::string(buffer, size_t(n)))) break;
            }
            if (fds[1].revents) {
                ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                size_t pass = size_t(n);
                // The flag is read once per chunk, so trimming and hanging up always agree. With
                // cutAfter at 10, a chunk of 1000 bytes passes on its first 10 and the loop ends.
                const bool cutting = cutRequested.load();
                if (cutting) pass = std::min(pass, cutAfter);
                if (!writeAll(client, std::string(buffer, pass))) break;
                if (cutting) {
                    // Set before the sockets close, so a client that has seen the hang-up can
                    // already rely on it.
                    cutDone = true;
                    break;
                }
            }
        }
        ::close(client);
        ::close(server);
    });
}

CuttingRelay::~CuttingRelay() {
    stopRequested = true;
    // The thread polls listenFd, so it must have ended before that descriptor is closed.
    if (worker.joinable()) worker.join();
    if (listenFd >= 0) ::close(listenFd);
}

}  // namespace tptest
