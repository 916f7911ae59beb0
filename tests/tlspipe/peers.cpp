#include "peers.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tptest {
namespace {

bool portAnswers(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// True when a wildcard dual-stack listener could take the port now.
bool wildcardFree(unsigned short port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// True when process pid holds the IPv4 socket listening on 127.0.0.1:port
// (matched by socket inode between /proc/net/tcp and the process's fds).
bool listensOn(pid_t pid, unsigned short port) {
    FILE *f = std::fopen("/proc/net/tcp", "r");
    if (!f) return false;
    char line[512];
    std::vector<std::string> inodes;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", unsigned(port));
    while (std::fgets(line, sizeof line, f)) {
        char local[64], remote[64], state[8];
        unsigned long inode = 0;
        if (std::sscanf(line, " %*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state,
                        &inode) == 4 &&
            std::string(local) == want && std::string(state) == "0A")
            inodes.push_back("socket:[" + std::to_string(inode) + "]");
    }
    std::fclose(f);
    if (inodes.empty()) return false;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = ::opendir(fdDir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent *e = ::readdir(d)) {
        char target[128];
        const std::string link = fdDir + "/" + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (std::find(inodes.begin(), inodes.end(), std::string(target)) != inodes.end()) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

unsigned short freePortRun() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        unsigned short p = freePort();
        if (p < 1024 || p > 65000) continue;
        if (wildcardFree(p) && wildcardFree(uint16_t(p + 1)) && wildcardFree(uint16_t(p + 2)))
            return p;
    }
    return 0;
}

size_t bytesWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return 0;
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? size_t(got) : 0;
}

namespace {

Pki makePki() {
    Pki p;
    char pattern[] = "/tmp/tlspipe-pki-XXXXXX";
    if (!::mkdtemp(pattern)) return p;
    p.dir = pattern;
    const std::string d = p.dir + "/";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string quiet = " >/dev/null 2>&1";
    auto ca = [&](const std::string &name, const std::string &cn) {
        return run("openssl req -x509 " + ec + " -keyout " + d + name + ".key -out " + d + name +
                   ".pem -days 2 -subj '/CN=" + cn + "'" +
                   " -addext basicConstraints=critical,CA:TRUE" +
                   " -addext keyUsage=critical,keyCertSign,cRLSign" + quiet);
    };
    auto leaf = [&](const std::string &name, const std::string &issuer) {
        const std::string ext = d + name + ".ext";
        FILE *f = std::fopen(ext.c_str(), "w");
        if (!f) return false;
        std::fprintf(f,
                     "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                     "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n");
        std::fclose(f);
        return run("openssl req -new " + ec + " -keyout " + d + name + ".key -out " + d + name +
                   ".csr -subj '/CN=localhost'" + quiet) &&
               run("openssl x509 -req -in " + d + name + ".csr -CA " + d + issuer + ".pem -CAkey " +
                   d + issuer + ".key -CAcreateserial -days 2 -out " + d + name + ".pem -extfile " +
                   ext + quiet);
    };
    p.ok = ca("ca", "tlspipe test CA") && ca("other", "tlspipe stranger CA") &&
           leaf("server", "ca") && leaf("stranger", "other");
    p.caFile = d + "ca.pem";
    p.serverCert = d + "server.pem";
    p.serverKey = d + "server.key";
    p.strangerCert = d + "stranger.pem";
    p.strangerKey = d + "stranger.key";
    return p;
}

struct PkiHolder {
    Pki pki = makePki();
    ~PkiHolder() {
        if (!pki.dir.empty()) run("rm -rf '" + pki.dir + "'");
    }
};

}  // namespace

const Pki &pki() {
    static PkiHolder holder;
    return holder.pki;
}

bool SServer::start(const std::string &cert, const std::string &key) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = freePort();
        std::vector<std::string> args = {"openssl", "s_server", "-accept",
                                         "127.0.0.1:" + std::to_string(port),
                                         "-cert", cert, "-key", key, "-rev", "-quiet"};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid = -1;
            return false;
        }
        for (int i = 0; i < 200; ++i) {  // at most 10 s
            // The port was free when it was chosen, but another process
            // may have taken it since (this server then fails to bind and
            // exits): only a listener of this very process counts.
            if (portAnswers(port) && listensOn(pid, port)) return true;
            int status;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
    }
    return false;
}

void SServer::stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

CuttingRelay::CuttingRelay(unsigned short targetPort) : target(targetPort) {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        ::listen(listenFd, 4) < 0)
        return;
    socklen_t len = sizeof a;
    ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    worker = std::thread([this] {
        pollfd lp{listenFd, POLLIN, 0};
        int client = -1;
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
                const bool cutting = cutRequested.load();
                if (cutting) pass = std::min(pass, cutAfter);
                if (!writeAll(client, std::string(buffer, pass))) break;
                if (cutting) {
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
    if (worker.joinable()) worker.join();
    if (listenFd >= 0) ::close(listenFd);
}

}  // namespace tptest
