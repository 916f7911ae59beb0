/*
 * Makes the other side of the TCP and TLS tests: short-lived certificates in a temporary folder
 * and an `openssl s_server` child process. The certificates are made by the openssl command on the
 * first call of pki(), shared by later callers, and their folder is removed at process exit. A
 * server's start() picks a port, spawns the child and returns true once the port accepts a
 * connection; stop() ends and reaps the child. The member pid links the two: it is above zero just
 * while a child is waiting to be reaped.
 */
#include "itcp_peers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace itcptest {

std::string rawReadSome(int fd, size_t n, int ms) { return vxtest::readSome(fd, n, ms); }

void rawWriteAll(int fd, const std::string &data) { vxtest::writeAll(fd, data); }

namespace {

Pki makePki() {
    Pki p;
    char pattern[] = "/tmp/vxitcp-pki-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern must be a writable array. On
    // failure dir is still empty, and PkiHolder then removes nothing.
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
    auto leaf = [&](const std::string &name, const std::string &cn, const std::string &san) {
        // The name or address that clients check comes from subjectAltName, which reaches the
        // certificate through this file and -extfile.
        std::string ext = d + name + ".ext";
        FILE *f = std::fopen(ext.c_str(), "w");
        if (!f) return false;
        std::fprintf(f,
                     "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                     "extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=%s\n",
                     san.c_str());
        std::fclose(f);
        return run("openssl req -new " + ec + " -keyout " + d + name + ".key -out " + d + name +
                   ".csr -subj '/CN=" + cn + "'" + quiet) &&
               run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
                   "ca.key -CAcreateserial -days 2 -out " + d + name + ".pem -extfile " + ext +
                   quiet);
    };
    // The order matters: each leaf is signed with ca.pem and ca.key, so that CA comes first. The
    // chain stops at the first failed command.
    p.ok = ca("ca", "vxitcp test CA") && ca("other", "vxitcp other CA") &&
           leaf("dns", "localhost", "DNS:localhost") && leaf("ip", "127.0.0.1", "IP:127.0.0.1");
    p.caFile = d + "ca.pem";
    p.otherCaFile = d + "other.pem";
    p.dnsCert = d + "dns.pem";
    p.dnsKey = d + "dns.key";
    p.ipCert = d + "ip.pem";
    p.ipKey = d + "ip.key";
    return p;
}

struct PkiHolder {
    Pki pki = makePki();
    ~PkiHolder() {
        if (!pki.dir.empty()) run("rm -rf '" + pki.dir + "'");
    }
};

bool portAnswers(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

const Pki &pki() {
    // Built once, on the first call, even when several threads arrive together.
    static PkiHolder holder;
    return holder.pki;
}

bool SServer::start(const std::string &cert, const std::string &key,
                    const std::vector<std::string> &extra) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Another process can take the port between this call and the child's bind, hence the
        // three attempts.
        port = freePort();
        std::vector<std::string> args = {"openssl", "s_server", "-accept",
                                         "127.0.0.1:" + std::to_string(port),
                                         "-cert", cert, "-key", key, "-rev", "-quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        // argv points into the strings of args, so args must not change from here until the spawn.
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
        // Bounded wait for the port: up to 10 s.
        for (int i = 0; i < 200; ++i) {
            if (portAnswers(port)) return true;
            int status;
            // WNOHANG reaps a child that has ended. Clearing pid keeps stop() from signalling a
            // number the system may reuse.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;  // it ended (port taken meanwhile?): try another port
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Does nothing after the break above, where pid is -1; after a time-out it ends the silent
        // child before the next attempt.
        stop();
    }
    return false;
}

void SServer::stop() {
    // kill() with 0 or -1 would signal a whole group of processes.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // 100 polls of 20 ms give the child about 2 s to end before SIGKILL.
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

}  // namespace itcptest
