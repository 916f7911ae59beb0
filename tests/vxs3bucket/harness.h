// Shared by the bucket and directory tests: the vxs3 instance, a pool per
// test that must be empty at its end, connections to the test endpoint,
// child processes with bounded waits, the scripted HTTP server and the boto3
// peer.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "s3servers.h"
#include "tlspipe.h"
#include "vxs3.h"
#include "vxtest.h"
#include "wbclient.h"

extern char **environ;

namespace bkt {

inline vxs3Instance *instance() {
    static vxs3Instance *inst = [] {
        vxs3test::isolateEnvironment();
        return static_cast<vxs3Instance *>(vxtest::loadModule("vxs3"));
    }();
    return inst;
}

inline std::string text(const VXU8String *s) {
    return s ? std::string(s->chars, s->length) : std::string("<none>");
}

inline double nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// ---- child processes ---------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int stdinFd = -1;   // write end of the child's standard input
    int stdoutFd = -1;  // read end of the child's standard output
};

inline bool spawnChild(const std::vector<std::string> &args, Child &child) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    child.pid = pid;
    child.stdinFd = in[1];
    child.stdoutFd = out[0];
    return true;
}

// Reads the child's output until it closes or the deadline passes.
inline std::string readUntil(int fd, double deadline, bool oneLine) {
    std::string got;
    char buffer[4096];
    while (true) {
        double left = deadline - nowSeconds();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, int(left * 1000) + 1);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            break;
        }
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
        if (oneLine && got.find('\n') != std::string::npos) break;
    }
    return got;
}

// Ends the child: closes its input, waits up to 5 s, then kills it.
inline int finishChild(Child &child) {
    if (child.stdinFd >= 0) close(child.stdinFd);
    if (child.stdoutFd >= 0) close(child.stdoutFd);
    child.stdinFd = child.stdoutFd = -1;
    int status = -1;
    if (child.pid > 0) {
        double deadline = nowSeconds() + 5;
        while (waitpid(child.pid, &status, WNOHANG) == 0) {
            if (nowSeconds() > deadline) {
                kill(child.pid, SIGKILL);
                waitpid(child.pid, &status, 0);
                break;
            }
            usleep(20000);
        }
    }
    child.pid = -1;
    return status;
}

// Runs a command to its end (at most timeoutSeconds); its standard output.
inline std::string run(const std::vector<std::string> &args, int *exitCode = nullptr,
                       double timeoutSeconds = 120) {
    Child c;
    if (!spawnChild(args, c)) {
        if (exitCode) *exitCode = -1;
        return std::string();
    }
    close(c.stdinFd);
    c.stdinFd = -1;
    std::string out = readUntil(c.stdoutFd, nowSeconds() + timeoutSeconds, false);
    int status = finishChild(c);
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

inline std::string sourceFile(const char *name) {
    return std::string(VX_TEST_SOURCE_DIR) + "/tests/vxs3bucket/" + name;
}

inline std::string tempDir() {
    char dir[] = "/tmp/vxs3bucket.XXXXXX";
    return mkdtemp(dir) ? std::string(dir) : std::string();
}

// ---- the scripted server ----------------------------------------------------------

struct Request {
    int port = 0;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string path() const { return target.substr(0, target.find('?')); }
    std::string query() const {
        size_t q = target.find('?');
        return q == std::string::npos ? std::string() : target.substr(q + 1);
    }
    // The first header of that name (case ignored), "<none>" without.
    std::string header(const std::string &name) const {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        return "<none>";
    }
};

class ScriptServer {
public:
    ~ScriptServer() { stop(); }

    // Starts the server with the scenario (JSON) on `count` ports.
    bool start(const std::string &scenario, int count = 1) {
        dir_ = tempDir();
        if (dir_.empty()) return false;
        const std::string scenarioPath = dir_ + "/scenario.json";
        logPath_ = dir_ + "/requests.log";
        {
            std::ofstream f(scenarioPath);
            f << scenario;
        }
        if (!spawnChild({"python3", sourceFile("script_server.py"), scenarioPath, logPath_,
                         std::to_string(count)},
                        child_))
            return false;
        std::string line = readUntil(child_.stdoutFd, nowSeconds() + 20, true);
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word != "READY") return false;
        int port = 0;
        while (in >> port) ports.push_back(port);
        return int(ports.size()) == count;
    }

    void stop() {
        if (child_.pid > 0) finishChild(child_);
        if (!dir_.empty()) {
            run({"rm", "-rf", dir_});
            dir_.clear();
        }
    }

    std::string endpoint(int index = 0) const {
        return "127.0.0.1:" + std::to_string(ports.at(size_t(index)));
    }

    // The requests served so far, in order.
    std::vector<Request> requests() const {
        std::vector<Request> out;
        std::ifstream f(logPath_);
        std::string line;
        Request r;
        while (std::getline(f, line)) {
            if (line.rfind("REQ ", 0) == 0) {
                r = Request();
                std::istringstream in(line.substr(4));
                in >> r.port >> r.method >> r.target;
            } else if (line.rfind("H ", 0) == 0) {
                size_t colon = line.find(':');
                std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
                r.headers.emplace_back(line.substr(2, colon - 2), value);
            } else if (line.rfind("B ", 0) == 0) {
                const std::string hex = line.substr(2);
                for (size_t i = 0; i + 1 < hex.size(); i += 2)
                    r.body.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
            } else if (line == "END") {
                out.push_back(r);
            }
        }
        return out;
    }

    std::vector<int> ports;

private:
    Child child_;
    std::string dir_;
    std::string logPath_;
};

// A JSON string literal.
inline std::string js(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out.push_back(char(c));
        }
    }
    return out + "\"";
}

// ---- the boto3 peer on RGW ----------------------------------------------------------

// One boto3 process per test process, serving commands (peer.py serve).
class Peer {
public:
    ~Peer() {
        if (child_.pid > 0) finishChild(child_);
    }

    // The command's output lines; *exitCode its status (-1 when the peer
    // did not answer within the time).
    std::vector<std::string> call(const std::vector<std::string> &args, int *exitCode) {
        if (exitCode) *exitCode = -1;
        if (child_.pid <= 0 && !start()) return {};
        std::string line = "[";
        for (size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + js(args[i]);
        line += "]\n";
        if (write(child_.stdinFd, line.data(), line.size()) != ssize_t(line.size())) return {};
        std::vector<std::string> out;
        const double deadline = nowSeconds() + 180;
        while (true) {
            size_t nl;
            while ((nl = pending_.find('\n')) == std::string::npos) {
                std::string more = readUntil(child_.stdoutFd, deadline, true);
                if (more.empty()) {
                    finishChild(child_);  // no answer in time: start afresh next call
                    pending_.clear();
                    return out;
                }
                pending_ += more;
            }
            std::string got = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (got.rfind("__END__ ", 0) == 0) {
                if (exitCode) *exitCode = std::atoi(got.c_str() + 8);
                return out;
            }
            out.push_back(got);
        }
    }

private:
    bool start() {
        const vxs3test::Server &rgw = vxs3test::servers().rgw;
        pending_.clear();
        signal(SIGPIPE, SIG_IGN);  // a peer that died must not end the test process
        return spawnChild({"python3", sourceFile("peer.py"), rgw.endpoint, rgw.accessKey,
                           rgw.secretKey, "serve"},
                          child_);
    }
    Child child_;
    std::string pending_;
};

inline std::vector<std::string> peer(const std::vector<std::string> &args, int *exitCode = nullptr) {
    static Peer p;
    return p.call(args, exitCode);
}

// A bucket name of its own for each test (lower case, unique per process).
inline std::string uniqueBucket(const std::string &stem) {
    static int counter = 0;
    std::string name = "vxb-" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    for (char &c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return name.substr(0, 63);
}

// ---- the test frame ------------------------------------------------------------------

class Test : public ::testing::Test {
protected:
    void SetUp() override {
        inst = instance();
        ASSERT_NE(inst, nullptr) << "vxs3 did not load";
        pool = vxtest::newPool("vxs3 bucket test");
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override {
        for (vxs3Connection *c : connections_) vxObjectRelease(c);
        connections_.clear();
        for (tlsPipeOptions *o : options_) o->tlsPipeOptionsDestroy(o);
        options_.clear();
        if (pool) {
            EXPECT_EQ(vxtest::kernel()->poolOutstanding(pool), 0u) << "objects left in the pool";
            vxtest::kernel()->poolDestroy(pool);
        }
    }

    // A connection for the test endpoint at host:port (released at the end).
    vxs3Connection *connect(const std::string &endpoint, const std::string &key = "S3RVER",
                            const std::string &secret = "S3RVER", uint8_t ssl = 0,
                            tlsPipeOptions *options = nullptr) {
        vxs3test::useTestEndpoint(endpoint);
        vxStatus st = 1;
        vxs3Connection *c = inst->vxs3ConnectionCreate(inst, pool, ssl, options, VXS3_REGION_TEST,
                                                       key.c_str(), secret.c_str(), nullptr, &st);
        EXPECT_EQ(st, VX_OK);
        EXPECT_NE(c, nullptr);
        if (c) connections_.push_back(c);
        return c;
    }

    vxs3Connection *connectRgw() {
        const vxs3test::Server &rgw = vxs3test::servers().rgw;
        if (!vxs3test::servers().ok) return nullptr;
        return connect(rgw.endpoint, rgw.accessKey, rgw.secretKey);
    }

    // TLS options trusting only caFile (destroyed at the end).
    tlsPipeOptions *trust(const std::string &caFile) {
        tlsPipeOptions *o = inst->tlspipe->tlsPipeNewOptions(inst->vxstring, pool);
        EXPECT_NE(o, nullptr);
        if (!o) return nullptr;
        EXPECT_EQ(o->tlsPipeOptionsSetStrings(o, "CAFILE", caFile.c_str()), VX_OK);
        options_.push_back(o);
        return o;
    }

    static std::string lastError(const vxs3Connection *c) {
        return c && c->lastErrorText ? text(c->lastErrorText) : std::string("<none>");
    }

    // The keys of a listing array, in order.
    static std::vector<std::string> keys(const vxArrayObject *entries) {
        std::vector<std::string> out;
        if (!entries) return out;
        for (uint64_t i = 0; i < entries->count; ++i)
            out.push_back(text(static_cast<const vxs3BucketEntry *>(entries->items[i])->key));
        return out;
    }

    vxs3Instance *inst = nullptr;
    vxmkPool *pool = nullptr;

private:
    std::vector<vxs3Connection *> connections_;
    std::vector<tlsPipeOptions *> options_;
};

}  // namespace bkt
