/*
 * Gives tests TCP peers on the loopback address, reads with a time limit, complete writes, shell
 * commands and a list of the running processes. Listeners and freePort bind to port 0, so the
 * system picks an unused port, and then ask the socket for its number. The transfer functions work
 * on plain descriptors, such as those from acceptOne, and leave closing them to the caller.
 */
#include "vxpeers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <sstream>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vxtest {

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

LoopbackListener::LoopbackListener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        ::listen(fd, backlog) < 0)
        return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd >= 0) ::close(fd);
}

// Gives -1 when no connection comes within ms; otherwise the caller owns the new descriptor.
int LoopbackListener::acceptOne(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

unsigned short freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The result is shorter than n when time runs out, the peer closes or the read fails; what came
// before that is kept.
std::string readSome(int fd, size_t n, int ms) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) != 1) break;
        char buffer[4096];
        // Asking for no more than is still missing leaves later bytes in the socket for the next
        // call.
        ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buffer, size_t(got));
    }
    return out;
}

bool writeAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a vanished peer into a false result instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> out;
    DIR *proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent *e = ::readdir(proc)) {
        // Entries of /proc that begin with a digit are processes.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        // Read with plain calls: a process that ends meanwhile fails the read
        // (ESRCH), which a stream would turn into an exception.
        std::string stat(1024, '\0');
        int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n = ::read(fd, stat.data(), stat.size());
        ::close(fd);
        if (n <= 0) continue;
        stat.resize(size_t(n));
        // The command name in parentheses may hold anything; the fields follow its last ")".
        auto close = stat.rfind(')');
        // For "12 (a) b) S 1 12" the last parenthesis is the one after b, so the rest reads as
        // state S, parent 1 and group 12.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        ProcessEntry p{std::atol(e->d_name), 0, 0, 0};
        rest >> p.state >> p.parent >> p.group;
        out.push_back(p);
    }
    ::closedir(proc);
    return out;
}

}  // namespace vxtest
