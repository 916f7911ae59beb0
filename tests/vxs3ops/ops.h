// Shared by the object-operation tests: the vxs3 instance, a pool per test
// that must be empty when the test ends, connections to a test endpoint and
// the scripted fault server (fault_server.py); boto3 is the test kit's
// S3Peer.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "s3servers.h"
#include "vxs3.h"
#include "vxs3acl.h"
#include "vxs3peer.h"
#include "vxtest.h"
#include "wbclient.h"

namespace opstest {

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

inline std::string sourceDir() { return VX_TEST_SOURCE_DIR "/tests/vxs3ops"; }

// A bucket name of this test: lower case, unique per process and test.
inline std::string bucketName(const char *tag) {
    std::string name = "ops-" + std::string(tag) + "-" + std::to_string(getpid());
    for (char &c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return name.substr(0, 63);
}

// The scripted fault server: started with a script of replies, stopped by
// its pid; its log has one JSON line per request received.
struct FaultServer {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string logPath;
    std::string scriptPath;

    bool start(const std::string &scriptJson) {
        char name[] = "/tmp/vxs3fault.XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) return false;
        if (write(fd, scriptJson.data(), scriptJson.size()) != ssize_t(scriptJson.size())) {
        }
        close(fd);
        scriptPath = name;
        logPath = scriptPath + ".log";
        std::string portPath = scriptPath + ".port";
        pid = fork();
        if (pid == 0) {
            execlp("python3", "python3", (sourceDir() + "/fault_server.py").c_str(),
                   scriptPath.c_str(), logPath.c_str(), portPath.c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {  // at most 10 s
            std::ifstream in(portPath);
            int p = 0;
            if (in >> p && p > 0) {
                port = uint16_t(p);
                unlink(portPath.c_str());
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
    // The requests the server saw, one JSON text per request.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::ifstream in(logPath);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100; ++i) {
                if (waitpid(pid, &status, WNOHANG) == pid) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (i == 99) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                }
            }
            pid = -1;
        }
        if (!scriptPath.empty()) unlink(scriptPath.c_str());
        if (!logPath.empty()) unlink(logPath.c_str());
    }
    ~FaultServer() { stop(); }
};

// A test with its own pool and connections; the pool must hold nothing when
// the test ends (connections are released first).
class Test : public ::testing::Test {
protected:
    void SetUp() override {
        inst = instance();
        ASSERT_NE(inst, nullptr) << "vxs3 did not load";
        pool = vxtest::newPool("vxs3 ops test");
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override {
        for (void *o : objects) vxObjectRelease(o);
        objects.clear();
        for (vxs3Connection *c : connections) vxObjectRelease(c);
        connections.clear();
        if (pool) {
            EXPECT_EQ(vxtest::kernel()->poolOutstanding(pool), 0u) << "objects left in the pool";
            vxtest::kernel()->poolDestroy(pool);
        }
    }

    // A connection of region "test" to endpoint (host:port).
    vxs3Connection *connect(const std::string &endpoint, const std::string &key,
                            const std::string &secret, int32_t region = VXS3_REGION_TEST) {
        vxs3test::useTestEndpoint(endpoint);
        vxStatus st = 0;
        vxs3Connection *c = inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, region,
                                                       key.c_str(), secret.c_str(), nullptr, &st);
        EXPECT_EQ(st, 0u);
        EXPECT_NE(c, nullptr);
        return bounded(c);
    }
    vxs3Connection *clone(vxs3Connection *source) {
        vxs3Connection *c = nullptr;
        EXPECT_EQ(source->vxs3ConnectionClone(pool, source, &c), 0u);
        return bounded(c);
    }
    // Released when the test ends (every socket wait is bounded by S3_TIMEOUT).
    vxs3Connection *bounded(vxs3Connection *c) {
        if (c) connections.push_back(c);
        return c;
    }

    // Objects released at the end of the test (before the pool check).
    template <typename T>
    T *keep(T *object) {
        if (object) objects.push_back(object);
        return object;
    }

    VXData *data(const std::string &bytes) {
        vxStatus st = 0;
        return keep(inst->instanceInterface->vxInstanceNewData(
            inst->instanceInterface, pool, bytes.data(), bytes.size(), 0, 1, &st));
    }
    VXU8String *u8(const std::string &t) {
        VXU8String *s = nullptr;
        inst->vxstring->vxU8StringNew(inst->vxstring, &s, pool, t.data(), int64_t(t.size()));
        return keep(s);
    }
    vxDictionaryObject *metadata(const std::vector<std::pair<std::string, std::string>> &items) {
        vxDictionaryObject *d = nullptr;
        inst->vxdictionary->vxDictionaryCreate(inst->vxdictionary, pool, 1, &d);
        for (auto &[k, v] : items)
            inst->vxdictionary->vxDictionarySetText(inst->vxdictionary, d, k.data(),
                                                    int64_t(k.size()), v.data(),
                                                    int64_t(v.size()));
        return keep(d);
    }
    std::string lastError(vxs3Connection *c) {
        return c->lastErrorText ? text(c->lastErrorText) : std::string();
    }
    void freeData(void *d) {
        if (d) vxtest::kernel()->poolFree(pool, d);
    }

    vxs3Instance *inst = nullptr;
    vxmkPool *pool = nullptr;
    std::vector<vxs3Connection *> connections;
    std::vector<void *> objects;
};

// A test with a bucket of its own on one of the fixture's servers, made with
// boto3 (peer) and reached through conn.
class BucketTest : public Test {
protected:
    // Call as the whole SetUp of the test class.
    void setUpOn(vxs3test::Server vxs3test::Servers::*which) {
        Test::SetUp();
        const vxs3test::Servers &s = vxs3test::servers();
        ASSERT_TRUE(s.ok) << "the s3servers fixture wrote no " VX_S3SERVERS_ENV;
        const vxs3test::Server &server = s.*which;
        peer.use(server.endpoint, server.accessKey, server.secretKey);
        conn = connect(server.endpoint, server.accessKey, server.secretKey);
        ASSERT_NE(conn, nullptr);
        const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
        bucket = bucketName(t->name());
        ASSERT_EQ(peer.call({"mkbucket", bucket}).status, 0);
    }

    vxtest::S3Peer peer;
    vxs3Connection *conn = nullptr;
    std::string bucket;
};

}  // namespace opstest
