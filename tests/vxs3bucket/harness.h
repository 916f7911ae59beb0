// Shared by the bucket and directory tests: the vxs3 instance, a pool per
// test that must be empty at its end, connections to the test endpoint, the
// scripted HTTP server and the boto3 peer.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>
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
#include "vxchild.h"
#include "vxs3.h"
#include "vxs3peer.h"
#include "vxtest.h"
#include "wbclient.h"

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
        if (!child_.start({"python3", sourceFile("script_server.py"), scenarioPath, logPath_,
                           std::to_string(count)}))
            return false;
        std::string line = child_.read(20000, true);
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word != "READY") return false;
        int port = 0;
        while (in >> port) ports.push_back(port);
        return int(ports.size()) == count;
    }

    void stop() {
        child_.finish();
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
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
    vxtest::Child child_;
    std::string dir_;
    std::string logPath_;
};

// A JSON string literal.
constexpr auto js = &vxtest::jsonString;

// boto3 on RGW, one process per test process: the command's result lines;
// *exitCode its status (see s3peer.py; -1 when the peer did not answer).
inline std::vector<std::string> peer(const std::vector<std::string> &args, int *exitCode = nullptr) {
    static vxtest::S3Peer p(vxs3test::servers().rgw.endpoint, vxs3test::servers().rgw.accessKey,
                            vxs3test::servers().rgw.secretKey);
    vxtest::S3Peer::Reply r = p.call(args);
    if (exitCode) *exitCode = r.status;
    return r.lines;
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
