// Test helpers for the S3 servers of the test run (fixture "s3servers") and
// an isolated environment for tests of the S3 library.
//
//   vxs3test::servers()            ports and keys of RGW and moto, read from
//                                  the file start.sh wrote (ok false without)
//   vxs3test::isolateEnvironment() HOME becomes a fresh temporary folder
//                                  (removed when the process ends); the
//                                  AWS_* and proxy variables are cleared
//   vxs3test::useTestEndpoint(ep)  points VXS3_TEST_ENDPOINT at "host:port"
//   VXS3TEST_ISOLATED_ENVIRONMENT  at namespace scope in one file of a test:
//                                  isolates the environment before any test
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vxs3test {

struct Server {
    std::string host;
    uint16_t port = 0;
    std::string endpoint;  // host:port
    std::string accessKey;
    std::string secretKey;
};

struct Servers {
    bool ok = false;
    Server rgw;
    Server moto;
    std::map<std::string, std::string> values;
};

inline const Servers &servers() {
    static const Servers s = [] {
        Servers r;
        std::ifstream in(VX_S3SERVERS_ENV);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos) r.values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        auto get = [&](const char *k) {
            auto it = r.values.find(k);
            return it == r.values.end() ? std::string() : it->second;
        };
        auto fill = [&](Server &sv, const std::string &p) {
            sv.host = get((p + "_HOST").c_str());
            sv.port = uint16_t(std::atoi(get((p + "_PORT").c_str()).c_str()));
            sv.endpoint = get((p + "_ENDPOINT").c_str());
            sv.accessKey = get((p + "_ACCESS_KEY").c_str());
            sv.secretKey = get((p + "_SECRET_KEY").c_str());
        };
        fill(r.rgw, "RGW");
        fill(r.moto, "MOTO");
        r.ok = r.rgw.port != 0 && r.moto.port != 0;
        return r;
    }();
    return s;
}

inline const char *const kClearedVariables[] = {
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION",
    "AWS_DEFAULT_PROFILE", "AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
    "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy",
    "NO_PROXY", "no_proxy", "VXS3_TEST_ENDPOINT"};

// The temporary homes this process made; removed when it ends (children
// forked from it leave them to the process that made them).
struct MadeHomes {
    std::mutex lock;
    std::vector<std::string> paths;
    pid_t owner = getpid();
    ~MadeHomes() {
        if (getpid() != owner) return;
        std::error_code ignored;
        for (const std::string &p : paths) std::filesystem::remove_all(p, ignored);
    }
};
inline MadeHomes &madeHomes() {
    static MadeHomes homes;
    return homes;
}

// Returns the new HOME.
inline std::string isolateEnvironment() {
    for (const char *v : kClearedVariables) unsetenv(v);
    MadeHomes &homes = madeHomes();
    char dir[] = "/tmp/vxs3home.XXXXXX";
    if (!mkdtemp(dir)) return std::string();
    std::lock_guard<std::mutex> hold(homes.lock);
    homes.paths.push_back(dir);
    setenv("HOME", dir, 1);
    return dir;
}

inline void useTestEndpoint(const std::string &endpoint) {
    setenv("VXS3_TEST_ENDPOINT", endpoint.c_str(), 1);
}

class IsolatedEnvironment : public ::testing::Environment {
public:
    void SetUp() override { isolateEnvironment(); }
};

}  // namespace vxs3test

#define VXS3TEST_ISOLATED_ENVIRONMENT                                                    \
    static ::testing::Environment *const vxs3testIsolated_ =                             \
        ::testing::AddGlobalTestEnvironment(new ::vxs3test::IsolatedEnvironment)
