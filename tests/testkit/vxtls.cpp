/*
 * Builds throwaway certificates with openssl commands and runs openssl and nginx as child
 * processes that serve them. Tests take certificate paths from pki() and hand them to a start
 * method, which passes a command line to startListener; that picks a port, spawns the process and
 * polls until this very process is listening. Stopping signals the child and reaps it. Each pid
 * field is -1 while no child is held, which makes repeated stops harmless.
 */
#include "vxtls.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vxpeers.h"

extern char **environ;

namespace vxtest {
namespace {

// Opens a real connection and closes it at once, so the listener sees a client that sends nothing.
bool portAnswers(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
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
        // Keeps the local address, remote address, state and, six fields after the state, the
        // inode. The heading line yields no number there and is skipped. State 0A means listening.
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
        // readlink adds no terminator, hence the spare byte. Entries that are not links, such as
        // "." and "..", fail here and are passed over.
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

Pki makePki() {
    Pki p;
    // A writable array, because mkdtemp puts the final name in place of the X's.
    char pattern[] = "/tmp/vxtest-pki-XXXXXX";
    if (!::mkdtemp(pattern)) return p;
    p.dir = pattern;
    const std::string d = p.dir + "/";
    // -nodes leaves the keys without a passphrase, so the servers can load them with no prompt.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string quiet = " >/dev/null 2>&1";
    auto ca = [&](const std::string &name, const std::string &cn) {
        return run("openssl req -x509 " + ec + " -keyout " + d + name + ".key -out " + d + name +
                   ".pem -days 2 -subj '/CN=" + cn + "'" +
                   " -addext basicConstraints=critical,CA:TRUE" +
                   " -addext keyUsage=critical,keyCertSign,cRLSign" + quiet);
    };
    // Makes a key and a signing request, then has the issuer sign it. The extensions go through a
    // file that the signing step reads, and the issuer's .pem and .key must already exist.
    auto leaf = [&](const std::string &name, const std::string &cn, const std::string &san,
                    const std::string &issuer) {
        const std::string ext = d + name + ".ext";
        FILE *f = std::fopen(ext.c_str(), "w");
        if (!f) return false;
        std::fprintf(f,
                     "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                     "extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=%s\n",
                     san.c_str());
        std::fclose(f);
        return run("openssl req -new " + ec + " -keyout " + d + name + ".key -out " + d + name +
                   ".csr -subj '/CN=" + cn + "'" + quiet) &&
               run("openssl x509 -req -in " + d + name + ".csr -CA " + d + issuer + ".pem -CAkey " +
                   d + issuer + ".key -CAcreateserial -days 2 -out " + d + name + ".pem -extfile " +
                   ext + quiet);
    };
    // Order matters: both CAs come before the leaves they sign. The chain stops at the first
    // failure, yet the paths below are filled in regardless, so ok is what tells whether the files
    // can be used.
    p.ok = ca("ca", "vxtest CA") && ca("other", "vxtest stranger CA") &&
           leaf("dns", "localhost", "DNS:localhost", "ca") &&
           leaf("ip", "127.0.0.1", "IP:127.0.0.1", "ca") &&
           leaf("both", "127.0.0.1", "IP:127.0.0.1,DNS:localhost", "ca") &&
           leaf("stranger", "localhost", "DNS:localhost", "other") &&
           run("openssl req -x509 " + ec + " -keyout " + d + "self.key -out " + d +
               "self.pem -days 2 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1" +
               quiet);
    p.caFile = d + "ca.pem";
    p.otherCaFile = d + "other.pem";
    p.dnsCert = d + "dns.pem";
    p.dnsKey = d + "dns.key";
    p.ipCert = d + "ip.pem";
    p.ipKey = d + "ip.key";
    p.bothCert = d + "both.pem";
    p.bothKey = d + "both.key";
    p.strangerCert = d + "stranger.pem";
    p.strangerKey = d + "stranger.key";
    p.selfCert = d + "self.pem";
    p.selfKey = d + "self.key";
    return p;
}

// A forked child inherits this object, and its normal exit would run the destructor too. Comparing
// the pid with owner keeps the child from deleting files the parent still uses.
struct PkiHolder {
    pid_t owner = ::getpid();
    Pki pki = makePki();
    ~PkiHolder() {
        if (pki.dir.empty() || ::getpid() != owner) return;
        std::error_code ignored;
        std::filesystem::remove_all(pki.dir, ignored);
    }
};

}  // namespace

const Pki &pki() {
    // Built at the first call and shared by later ones; the folder goes when static objects are
    // destroyed at exit.
    static PkiHolder holder;
    return holder.pki;
}

namespace {

// Ends a process of ours: TERM, then KILL after 2 s.
void stopProcess(pid_t &pid) {
    // Also protects others: kill with 0 signals the whole process group, and with -1 every process
    // it may reach.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status;
        // Success here also reaps the child, so no zombie stays and the pid can be forgotten.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    // KILL cannot be ignored, so a blocking wait is enough to reap it.
    int status;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// Starts the listener that args(port) describes, with its standard streams
// on /dev/null, on a free port of 127.0.0.1; a port taken by someone else
// meanwhile makes it try another one.  True once that very process listens.
template <typename Args>
bool startListener(pid_t &pid, unsigned short &port, Args args) {
    // freePort releases the port before the child binds it, so another process can slip in
    // between; hence up to three tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = freePort();
        std::vector<std::string> words = args(port);
        std::vector<char *> argv;
        // argv points into words, which must stay alive and unchanged until the spawn.
        for (std::string &a : words) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The program could not be launched at all, and another port would not help.
        if (rc != 0) {
            pid = -1;
            return false;
        }
        for (int i = 0; i < 200; ++i) {  // at most 10 s
            // An answer alone could come from a stranger on the same port; the second check ties
            // the listening socket to our pid.
            if (portAnswers(port) && listensOn(pid, port)) return true;
            int status;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;  // it ended (the port was taken meanwhile): try another one
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Reached with a live child after the time is up, or with pid -1 after the break, when it
        // does nothing. A live one must end before the next try overwrites pid.
        stopProcess(pid);
    }
    return false;
}

}  // namespace

bool SServer::start(const std::string &cert, const std::string &key,
                    const std::vector<std::string> &extra) {
    // pid is overwritten here, so a server still running has to be stopped before another start.
    return startListener(pid, port, [&](unsigned short p) {
        std::vector<std::string> args = {"openssl", "s_server", "-accept",
                                         "127.0.0.1:" + std::to_string(p),
                                         "-cert", cert, "-key", key, "-rev", "-quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    });
}

void SServer::stop() { stopProcess(pid); }

// When the listener does not come up, dir remains set and its files stay until stop or the
// destructor removes them.
bool TlsFront::start(const std::string &cert, const std::string &key,
                     const std::string &backend) {
    char pattern[] = "/tmp/vxtest-front-XXXXXX";
    if (!::mkdtemp(pattern)) return false;
    dir = pattern;
    // Ordinary users often lack /usr/sbin in PATH, so that place is tried before the search by
    // name.
    const std::string nginx = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    return startListener(pid, port, [&](unsigned short p) {
        const std::string conf = dir + "/nginx.conf";
        // Written anew for each try, since the port differs; "w" discards the previous text.
        FILE *f = std::fopen(conf.c_str(), "w");
        if (f) {
            // With daemon and master process off, nginx stays the process that was spawned, which
            // listensOn and stopProcess rely on. Temporary paths lie in dir, so no system folder
            // has to be writable.
            std::fprintf(f,
                         "daemon off;\nmaster_process off;\npid %s/nginx.pid;\n"
                         "error_log %s/error.log warn;\nevents { worker_connections 64; }\n"
                         "http {\n  access_log off;\n"
                         "  client_body_temp_path %s/body;\n  proxy_temp_path %s/proxy;\n"
                         "  fastcgi_temp_path %s/fastcgi;\n  uwsgi_temp_path %s/uwsgi;\n"
                         "  scgi_temp_path %s/scgi;\n"
                         "  server {\n    listen 127.0.0.1:%u ssl;\n"
                         "    ssl_certificate %s;\n    ssl_certificate_key %s;\n"
                         "    client_max_body_size 0;\n"
                         "    location / {\n      proxy_pass http://%s;\n"
                         "      proxy_http_version 1.1;\n"
                         "      proxy_set_header Host $http_host;\n"
                         "      proxy_request_buffering off;\n      proxy_buffering off;\n"
                         "    }\n  }\n}\n",
                         dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(),
                         dir.c_str(), dir.c_str(), unsigned(p), cert.c_str(), key.c_str(),
                         backend.c_str());
            std::fclose(f);
        }
        // -e moves even the earliest error messages into dir, before the configuration has been
        // read.
        return std::vector<std::string>{nginx, "-p", dir, "-c", conf, "-e", dir + "/error.log"};
    });
}

void TlsFront::stop() {
    // The process goes first, as it may still be writing into dir.
    stopProcess(pid);
    if (dir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    dir.clear();
}

}  // namespace vxtest
