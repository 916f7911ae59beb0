// Connections: create, clone, close and destroy through the real HTTP client,
// the proxies of HTTP_PROXY and HTTPS_PROXY, and secrets kept out of the log.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "s3core.h"
#include "wbclient.h"

namespace {

using s3core::text;

constexpr const char *N = "<none>";

class Vxs3Connection : public s3core::Test {
protected:
    void TearDown() override {
        unsetenv("HTTP_PROXY");
        unsetenv("HTTPS_PROXY");
        unsetenv("S3_TIMEOUT");
        s3core::Test::TearDown();
    }
    vxs3Connection *create(int32_t code = 12, uint8_t ssl = 0, tlsPipeOptions *options = nullptr,
                           const char *token = nullptr, vxStatus want = VX_OK) {
        vxStatus st = 1;
        vxs3Connection *conn =
            inst->vxs3ConnectionCreate(inst, pool, ssl, options, code, "AKIDEXAMPLE",
                                       "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", token, &st);
        EXPECT_EQ(st, want);
        if (want == VX_OK) {
            EXPECT_NE(conn, nullptr);
        } else {
            EXPECT_EQ(conn, nullptr);
        }
        return conn;
    }
    tlsPipeOptions *options() {
        tlsPipeOptions *o = inst->tlspipe->tlsPipeNewOptions(inst->tlspipe->strings, pool);
        EXPECT_NE(o, nullptr);
        if (o) {
            EXPECT_EQ(o->tlsPipeOptionsSetStrings(o, "SSLCALOC", "/nowhere"), VX_OK);
        }
        return o;
    }
};

TEST_F(Vxs3Connection, CreateFillsTheRecord) {
    vxs3Connection *conn = create(12, 0, nullptr, "TOKEN");
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->header.magic, VX_MAGIC);
    EXPECT_STREQ(conn->header.typeName, "vxs3Connection");
    EXPECT_EQ(conn->header.refCount, 1u);
    EXPECT_EQ(conn->header.objectTag, VX_OBJECT_TAG);
    EXPECT_TRUE(conn->header.isA(conn, "vxs3Connection"));
    EXPECT_FALSE(conn->header.isA(conn, "vxs3Location"));
    EXPECT_EQ(conn->header.release, inst->instanceInterface->vxInstanceRelease);
    EXPECT_EQ(conn->header.pool, pool);
    EXPECT_EQ(conn->instance, inst);
    EXPECT_EQ(text(conn->keyId), "AKIDEXAMPLE");
    EXPECT_EQ(text(conn->secret), "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    EXPECT_EQ(text(conn->sessionToken), "TOKEN");
    EXPECT_EQ(conn->endpoint->regionCode, 12);
    ASSERT_NE(conn->httpConnection, nullptr);
    EXPECT_TRUE(conn->httpConnection->header.isA(conn->httpConnection, "wbclientConnection"));
    EXPECT_EQ(text(conn->httpConnection->host), "127.0.0.1");
    EXPECT_EQ(conn->httpConnection->port, VXS3_TEST_PORT_DEFAULT);
    EXPECT_EQ(conn->httpConnection->state, 0);
    EXPECT_EQ(conn->parallelGet, 1);
    EXPECT_EQ(conn->parallelPut, 1);
    EXPECT_EQ(conn->getThreads, 10);
    EXPECT_EQ(conn->putThreads, 10);
    EXPECT_EQ(conn->minPartSize, 0x500000u);
    EXPECT_EQ(conn->lastErrorText, nullptr);
    EXPECT_EQ(conn->requestPath, nullptr);
    EXPECT_EQ(conn->openStatus, 0u);
    // All 29 slots are filled.
    const void *const *first = reinterpret_cast<const void *const *>(&conn->vxs3ConnectionClose);
    for (int i = 0; i < 19; ++i) EXPECT_NE(first[i], nullptr) << "slot " << i + 1;
    EXPECT_NE(conn->vxs3GetBucketAccelerate, nullptr);
    EXPECT_NE(conn->vxs3SetBucketAccelerate, nullptr);
    const void *const *last = reinterpret_cast<const void *const *>(&conn->vxs3GetEncryptedObject);
    for (int i = 0; i < 8; ++i) EXPECT_NE(last[i], nullptr) << "slot " << i + 22;
    vxObjectRelease(conn);

    // No token given: none kept.
    conn = create(0);
    EXPECT_EQ(conn->sessionToken, nullptr);
    EXPECT_EQ(text(conn->httpConnection->host), conn->endpoint->host);
    vxObjectRelease(conn);
}

TEST_F(Vxs3Connection, CreateRefusals) {
    create(21, 0, nullptr, nullptr, VXS3_E_UNKNOWN_ENDPOINT);
    vxStatus st = 0;
    EXPECT_EQ(inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, 12, nullptr, "s", nullptr, &st),
              nullptr);
    EXPECT_EQ(st, VXS3_E_NO_KEY_ID);
    EXPECT_EQ(inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, 12, "k", "", nullptr, &st),
              nullptr);
    EXPECT_EQ(st, VXS3_E_NO_KEY);
    EXPECT_EQ(inst->vxs3ConnectionCreate(inst, nullptr, 0, nullptr, 12, "k", "s", nullptr, &st),
              nullptr);
    EXPECT_EQ(st, VX_E_INVALID);
}

// The FIPS endpoint takes TLS only: without SSL its first open fails before
// any name is looked up or any socket is made.
TEST_F(Vxs3Connection, FipsEndpointWithoutSslFailsAtOpen) {
    vxs3Connection *conn = create(11);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->endpoint->sslRequired, 1);
    wbclientConnection *http = conn->httpConnection;
    EXPECT_EQ(http->sslRequired, 1);
    EXPECT_EQ(http->wbClientOpen(http, &conn->openStatus), WBCLIENT_E_SSL_REQUIRED);
    EXPECT_EQ(http->socket, nullptr);
    vxObjectRelease(conn);
}

TEST_F(Vxs3Connection, TlsOptionsStayWithTheHttpConnection) {
    tlsPipeOptions *o = options();
    vxs3Connection *tls = create(12, 1, o);
    EXPECT_EQ(tls->httpConnection->useSSL, 1);
    EXPECT_NE(tls->httpConnection->tlsOptions, nullptr);
    EXPECT_NE(tls->httpConnection->tlsOptions, o);  // its own clone
    vxs3Connection *plain = create(12, 0, o);
    EXPECT_EQ(plain->httpConnection->useSSL, 0);
    EXPECT_NE(plain->httpConnection->tlsOptions, nullptr);
    o->tlsPipeOptionsDestroy(o);
    vxObjectRelease(tls);
    vxObjectRelease(plain);
}

TEST_F(Vxs3Connection, CloneCopiesCredentialsAndLimitsButNeverRunsParallel) {
    tlsPipeOptions *o = options();
    vxs3Connection *plain = create(12, 0, o, "TOKEN");
    plain->getThreads = 4;
    plain->putThreads = 6;
    plain->minPartSize = 8u << 20;
    vxmkPool *other = vxtest::newPool("clone pool");
    vxs3Connection *clone = nullptr;
    ASSERT_EQ(plain->vxs3ConnectionClone(other, plain, &clone), VX_OK);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->header.pool, other);
    EXPECT_EQ(clone->instance, inst);
    EXPECT_EQ(clone->endpoint, plain->endpoint);
    EXPECT_NE(clone->httpConnection, plain->httpConnection);
    EXPECT_EQ(clone->httpConnection->useSSL, 0);
    EXPECT_EQ(clone->httpConnection->tlsOptions, nullptr);  // a plain clone gets none
    EXPECT_EQ(clone->parallelGet, 0);
    EXPECT_EQ(clone->parallelPut, 0);
    EXPECT_EQ(clone->putThreads, 0);
    EXPECT_EQ(clone->getThreads, 4);
    EXPECT_EQ(clone->minPartSize, 8u << 20);
    EXPECT_NE(clone->keyId, plain->keyId);
    EXPECT_EQ(text(clone->keyId), text(plain->keyId));
    EXPECT_EQ(text(clone->secret), text(plain->secret));
    EXPECT_EQ(text(clone->sessionToken), "TOKEN");
    EXPECT_EQ(clone->lastErrorText, nullptr);
    EXPECT_EQ(clone->vxs3GetObject, plain->vxs3GetObject);
    vxObjectRelease(clone);
    EXPECT_EQ(vxtest::kernel()->poolOutstanding(other), 0u);

    vxs3Connection *tls = create(12, 1, o);
    ASSERT_EQ(tls->vxs3ConnectionClone(other, tls, &clone), VX_OK);
    EXPECT_EQ(clone->httpConnection->useSSL, 1);
    EXPECT_NE(clone->httpConnection->tlsOptions, nullptr);
    EXPECT_EQ(clone->sessionToken, nullptr);
    vxObjectRelease(clone);
    EXPECT_EQ(vxtest::kernel()->poolOutstanding(other), 0u);
    vxtest::kernel()->poolDestroy(other);

    clone = reinterpret_cast<vxs3Connection *>(1);
    EXPECT_EQ(tls->vxs3ConnectionClone(nullptr, tls, &clone), VX_E_INVALID);
    EXPECT_EQ(clone, nullptr);
    o->tlsPipeOptionsDestroy(o);
    vxObjectRelease(tls);
    vxObjectRelease(plain);
}

TEST_F(Vxs3Connection, CloseDropsTheErrorTextAndStaysUsable) {
    vxs3Connection *conn = create();
    ASSERT_EQ(inst->vxstring->vxU8StringNew(inst->vxstring, &conn->lastErrorText, pool,
                                            "Access Denied", -1),
              VX_OK);
    EXPECT_EQ(conn->vxs3ConnectionClose(conn), VX_OK);
    EXPECT_EQ(conn->lastErrorText, nullptr);
    EXPECT_TRUE(conn->httpConnection->state == 0 || conn->httpConnection->state == 7);
    EXPECT_EQ(conn->vxs3ConnectionClose(conn), VX_OK);
    vxs3Connection *clone = nullptr;
    EXPECT_EQ(conn->vxs3ConnectionClone(pool, conn, &clone), VX_OK);
    vxObjectRelease(clone);
    vxObjectRelease(conn);
}

struct ProxyCase {
    const char *name;
    const char *httpProxy = nullptr;
    const char *httpsProxy = nullptr;
    vxStatus status = VX_OK;
    const char *host = N;  // the proxy set (HTTPS_PROXY's when only it is given)
    uint16_t port = 0;
    const char *user = N;
    const char *password = N;
};

void PrintTo(const ProxyCase &c, std::ostream *os) { *os << c.name; }

// A value of more than 1024 characters (no fixed buffer holds it).
const std::string kLongPassword(1500, 'p');
const std::string kLongProxy = "http://user:" + kLongPassword + "@proxy.local:8080";

class Vxs3Proxy : public Vxs3Connection, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(Vxs3Proxy, FromTheEnvironment) {
    const ProxyCase &c = GetParam();
    if (c.httpProxy) setenv("HTTP_PROXY", c.httpProxy, 1);
    if (c.httpsProxy) setenv("HTTPS_PROXY", c.httpsProxy, 1);
    vxs3Connection *conn = create(12, 0, nullptr, nullptr, c.status);
    if (!conn) return;
    const wbclientConnection *http = conn->httpConnection;
    const wbclientProxy &set = c.httpProxy ? http->httpProxy : http->httpsProxy;
    const wbclientProxy &other = c.httpProxy ? http->httpsProxy : http->httpProxy;
    EXPECT_EQ(text(set.host), c.host);
    EXPECT_EQ(set.port, c.port);
    EXPECT_EQ(text(set.user), c.user);
    EXPECT_EQ(text(set.password), c.password);
    if (!(c.httpProxy && c.httpsProxy)) {
        EXPECT_EQ(other.host, nullptr);
    }
    vxObjectRelease(conn);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Vxs3Proxy,
    ::testing::Values(
        ProxyCase{.name = "host and port", .httpProxy = "http://proxy.local:3128",
                  .host = "proxy.local", .port = 3128},
        ProxyCase{.name = "double quotes", .httpProxy = "\"http://proxy.local:3128\"",
                  .host = "proxy.local", .port = 3128},
        ProxyCase{.name = "single quotes", .httpProxy = "'http://proxy.local:3128'",
                  .host = "proxy.local", .port = 3128},
        ProxyCase{.name = "user and password, no port",
                  .httpProxy = "http://user:pass@proxy.local", .host = "proxy.local",
                  .user = "user", .password = "pass"},
        ProxyCase{.name = "user alone", .httpProxy = "http://user@proxy.local:8080",
                  .host = "proxy.local", .port = 8080, .user = "user"},
        ProxyCase{.name = "percent-encoded credentials",
                  .httpProxy = "http://us%40er:p%40ss%3Aw%25@proxy.local:8080",
                  .host = "proxy.local", .port = 8080, .user = "us@er", .password = "p@ss:w%"},
        ProxyCase{.name = "a stray percent stays", .httpProxy = "http://u:50%x@proxy.local:1",
                  .host = "proxy.local", .port = 1, .user = "u", .password = "50%x"},
        ProxyCase{.name = "an @ in the password: the last @ ends the user information",
                  .httpProxy = "http://user:p@ss@proxy.local:8080", .host = "proxy.local",
                  .port = 8080, .user = "user", .password = "p@ss"},
        ProxyCase{.name = "trailing slash", .httpProxy = "http://proxy.local:3128/",
                  .host = "proxy.local", .port = 3128},
        ProxyCase{.name = "trailing path and query",
                  .httpProxy = "http://proxy.local:3128/some/path?x=1", .host = "proxy.local",
                  .port = 3128},
        ProxyCase{.name = "an @ in a trailing path is no user information",
                  .httpProxy = "http://proxy.local:3128/a@b", .host = "proxy.local",
                  .port = 3128},
        ProxyCase{.name = "empty port text", .httpProxy = "http://proxy.local:",
                  .host = "proxy.local"},
        ProxyCase{.name = "IPv6 literal", .httpProxy = "http://[::1]:3128", .host = "::1",
                  .port = 3128},
        ProxyCase{.name = "HTTPS_PROXY is the https proxy whatever its scheme",
                  .httpsProxy = "http://secure.local:443", .host = "secure.local",
                  .port = 443},
        ProxyCase{.name = "both", .httpProxy = "http://a.local:1", .httpsProxy = "https://b.local:2",
                  .host = "a.local", .port = 1},
        ProxyCase{.name = "empty variable: no proxy", .httpProxy = ""},
        ProxyCase{.name = "longer than 1024 characters", .httpProxy = kLongProxy.c_str(),
                  .host = "proxy.local", .port = 8080, .user = "user",
                  .password = kLongPassword.c_str()},
        ProxyCase{.name = "no scheme", .httpProxy = "proxy.local:3128", .status = VX_E_INVALID},
        ProxyCase{.name = "empty scheme", .httpProxy = "://proxy.local", .status = VX_E_INVALID},
        ProxyCase{.name = "nothing after the scheme", .httpProxy = "http://",
                  .status = VX_E_INVALID},
        ProxyCase{.name = "empty host", .httpProxy = "http://:3128", .status = VX_E_INVALID},
        ProxyCase{.name = "@ right after the scheme", .httpProxy = "http://@proxy.local",
                  .status = VX_E_INVALID},
        ProxyCase{.name = "empty user", .httpProxy = "http://:pw@proxy.local",
                  .status = VX_E_INVALID},
        ProxyCase{.name = "nothing after the user information", .httpProxy = "http://user@",
                  .status = VX_E_INVALID},
        ProxyCase{.name = "port over 65535", .httpProxy = "http://proxy.local:65536",
                  .status = VX_E_INVALID},
        ProxyCase{.name = "port zero", .httpProxy = "http://proxy.local:0",
                  .status = VX_E_INVALID},
        ProxyCase{.name = "port not a number", .httpProxy = "http://proxy.local:80a",
                  .status = VX_E_INVALID},
        ProxyCase{.name = "bad HTTPS_PROXY stops the connection",
                  .httpsProxy = "secure.local", .status = VX_E_INVALID}));

// S3_TIMEOUT in whole seconds; a clone keeps the source's time-out.
TEST_F(Vxs3Connection, TimeOutFromS3Timeout) {
    const struct {
        const char *value;  // none: unset
        int32_t ms;
    } cases[] = {{nullptr, 60000}, {"", 60000},   {"abc", 60000}, {"-5", 60000},
                 {"2.5", 60000},   {"0", 0},      {" 7 ", 7000},  {"99999999999", 2147483000}};
    for (const auto &k : cases) {
        if (k.value)
            setenv("S3_TIMEOUT", k.value, 1);
        else
            unsetenv("S3_TIMEOUT");
        vxs3Connection *conn = create();
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(conn->httpConnection->socketTimeout, k.ms) << (k.value ? k.value : "unset");
        conn->httpConnection->socketTimeout = 1234;
        vxs3Connection *clone = nullptr;
        ASSERT_EQ(conn->vxs3ConnectionClone(pool, conn, &clone), 0u);
        EXPECT_EQ(clone->httpConnection->socketTimeout, 1234);
        vxObjectRelease(clone);
        vxObjectRelease(conn);
    }
}

TEST_F(Vxs3Connection, CloneTakesTheProxiesOfNow) {
    vxs3Connection *conn = create();
    EXPECT_EQ(conn->httpConnection->httpProxy.host, nullptr);
    setenv("HTTP_PROXY", "http://later.local:9", 1);
    vxs3Connection *clone = nullptr;
    ASSERT_EQ(conn->vxs3ConnectionClone(pool, conn, &clone), VX_OK);
    EXPECT_EQ(text(clone->httpConnection->httpProxy.host), "later.local");
    EXPECT_EQ(clone->httpConnection->httpProxy.port, 9);
    vxObjectRelease(clone);
    setenv("HTTP_PROXY", "bad", 1);
    clone = reinterpret_cast<vxs3Connection *>(1);
    EXPECT_EQ(conn->vxs3ConnectionClone(pool, conn, &clone), VX_E_INVALID);
    EXPECT_EQ(clone, nullptr);
    vxObjectRelease(conn);
}

// With every logger on, nothing the library writes holds a secret, a token
// or a proxy password.
TEST_F(Vxs3Connection, SecretsNeverReachTheLog) {
    char dir[] = "/tmp/vxs3log.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string logFile = std::string(dir) + "/s3.log";
    const std::string conf = std::string(dir) + "/log.conf";
    std::ofstream(conf) << "App = 1\noutput = " << logFile << "\n";
    vxmkKernel *k = vxtest::kernel();
    ASSERT_EQ(k->logConfigure(k->kernelLogService, conf.c_str(), 0), VX_OK);

    setenv("HTTP_PROXY", "http://user:ProxyPassword1@proxy.local:3128", 1);
    vxs3Location *loc = nullptr;
    ASSERT_EQ(inst->vxs3LocationCreate(inst, pool, "AKID:LocationSecret1@test:/b/k", &loc), VX_OK);
    ASSERT_EQ(loc->vxs3LocationSetDefaults(loc, nullptr, nullptr, "SessionToken1", nullptr), VX_OK);
    vxs3Connection *conn = nullptr;
    ASSERT_EQ(loc->vxs3LocationConnect(loc, 0, nullptr, &conn), VX_OK);
    vxs3Connection *clone = nullptr;
    ASSERT_EQ(conn->vxs3ConnectionClone(pool, conn, &clone), VX_OK);
    EXPECT_EQ(clone->vxs3ConnectionClose(clone), VX_OK);
    vxObjectRelease(clone);
    vxObjectRelease(conn);
    vxObjectRelease(loc);

    std::ofstream(conf) << "App = off\n";
    ASSERT_EQ(k->logConfigure(k->kernelLogService, conf.c_str(), 0), VX_OK);
    std::ifstream in(logFile);
    std::stringstream all;
    all << in.rdbuf();
    const std::string log = all.str();
    EXPECT_NE(log.find("vxs3ConnectionCreate"), std::string::npos) << log;
    EXPECT_NE(log.find("vxs3ConnectionClone"), std::string::npos);
    EXPECT_NE(log.find("vxs3ConnectionClose"), std::string::npos);
    for (const char *secret : {"LocationSecret1", "SessionToken1", "ProxyPassword1"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    std::string cmd = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
