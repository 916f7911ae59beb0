/*
 * Gives the wbclient tests their peers and their per-test state. servers() finds the peers' ports
 * and files once per process, either in an environment file that already exists or by starting a
 * private set, and keeps the result in one shared value. SetUp loads the module and makes a pool;
 * the connection and option helpers note what they create, so that TearDown can give it back
 * before it checks the pool for leaks. A request sends its head, reads the reply head and then the
 * body.
 */
#include "wbtest.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wbtest {

namespace {

std::once_flag gServersOnce;
Servers gServers;
std::string gOwnDir;  // servers started by this process (stopped at exit)

void stopOwnServers() {
    if (gOwnDir.empty()) return;
    // The folder goes only if the stop command succeeded, because && joins the two steps; after a
    // failed stop it stays.
    std::string cmd = "sh '" WB_TEST_SOURCE "/servers.sh' stop '" + gOwnDir +
                      "' >/dev/null 2>&1 && rm -rf '" + gOwnDir + "'";
    if (std::system(cmd.c_str()) != 0) {
        // nothing more to do at exit
    }
}

// Splits each line at its first '=', so a value may itself contain that sign: A=b=c gives key A
// and value b=c. A missing key reads as an empty string and its port as 0, which makes the result
// false although the other fields of s are already filled.
bool parseEnv(const std::string &path, Servers &s) {
    std::ifstream in(path);
    if (!in) return false;
    std::map<std::string, std::string> kv;
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto port = [&](const char *k) { return (unsigned short)std::atoi(kv[k].c_str()); };
    s.http = port("HTTP_PORT");
    s.https = port("HTTPS_PORT");
    s.idle = port("IDLE_PORT");
    s.proxy = port("PROXY_PORT");
    s.authProxy = port("AUTH_PROXY_PORT");
    s.framing = port("FRAMING_PORT");
    s.proxyUser = kv["PROXY_USER"];
    s.proxyPassword = kv["PROXY_PASSWORD"];
    s.caFile = kv["CA_FILE"];
    s.www = kv["WWW"];
    s.ok = s.http && s.https && s.idle && s.proxy && s.authProxy && s.framing;
    return s.ok;
}

}  // namespace

const Servers &servers() {
    std::call_once(gServersOnce, [] {
        if (parseEnv(WB_SERVER_DIR "/servers.env", gServers)) return;
        // Not started by the fixture: start a private set for this process.
        char tmpl[] = "/tmp/wbclient-servers-XXXXXX";
        if (!mkdtemp(tmpl)) {
            gServers.error = "no temporary folder";
            return;
        }
        gOwnDir = tmpl;
        std::string cmd = "sh '" WB_TEST_SOURCE "/servers.sh' start '" + gOwnDir + "'";
        if (std::system(cmd.c_str()) != 0 || !parseEnv(gOwnDir + "/servers.env", gServers)) {
            gServers.error = "servers.sh start failed (see " + gOwnDir + ")";
        }
        // Registered after a failed start as well, so the stop command also runs for a set that
        // came up only in part.
        std::atexit(stopOwnServers);
    });
    return gServers;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The values repeat after 251 bytes, because 7 and 251 share no factor. With seed 0 the first
// bytes are 0, 7, 14, and byte 36 is 252 % 251 = 1.
std::string pattern(size_t n, size_t seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = char((i * 7 + seed) % 251);
    return out;
}

void WbTest::SetUp() {
    ASSERT_NE(nullptr, vxtest::kernel());
    wb = static_cast<wbclientInstance *>(vxtest::loadModule("wbclient"));
    ASSERT_NE(nullptr, wb) << "wbclient did not load";
    pool = vxtest::newPool("wbclient test");
    ASSERT_NE(nullptr, pool);
}

// Connections and option lists go before the count, since anything they still held from the pool
// would show as a leak. The null checks matter because TearDown also runs after a failed assertion
// in SetUp.
void WbTest::TearDown() {
    for (wbclientConnection *c : made) c->header.release(c);
    made.clear();
    for (tlsPipeOptions *o : optionLists) o->tlsPipeOptionsDestroy(o);
    if (pool) {
        EXPECT_EQ(0u, moduleKernel->poolOutstanding(pool)) << "the test pool leaks";
        moduleKernel->poolDestroy(pool);
    }
    if (wb) wb->header.release(wb);
}

wbclientConnection *WbTest::connect(const char *host, uint16_t port, bool ssl,
                                    const tlsPipeOptions *options) {
    wbclientConnection *c = nullptr;
    vxStatus st = wb->wbClientCreateU8(wb, pool, host, std::strlen(host), port, ssl ? 1 : 0,
                                       options, &c);
    EXPECT_EQ(VX_OK, st);
    if (c) made.push_back(c);
    return c;
}

wbclientConnection *WbTest::fromUrl(const std::string &url, const tlsPipeOptions *options,
                                    vxStatus *status) {
    wbclientConnection *c = nullptr;
    vxStatus st = wb->wbclientCreateFromURLU8(wb, pool, url.data(), url.size(), options, &c);
    if (status)
        *status = st;
    else
        EXPECT_EQ(VX_OK, st) << url;
    if (c) made.push_back(c);
    return c;
}

// Takes the connection off the list first, so TearDown does not release it a second time, and
// clears the caller's pointer.
void WbTest::release(wbclientConnection *&conn) {
    made.erase(std::remove(made.begin(), made.end(), conn), made.end());
    if (conn) conn->header.release(conn);
    conn = nullptr;
}

tlsPipeOptions *WbTest::caOptions(const std::string &caFile) {
    tlsPipeOptions *o = wb->tlspipe->tlsPipeNewOptions(wb->tlspipe->strings, pool);
    EXPECT_NE(nullptr, o);
    EXPECT_EQ(VX_OK, o->tlsPipeOptionsSetStrings(o, "CAFILE", caFile.c_str()));
    optionLists.push_back(o);
    return o;
}

vxDictionaryObject *WbTest::headers(const std::map<std::string, std::string> &values) {
    vxDictionaryObject *d = nullptr;
    EXPECT_EQ(VX_OK, wb->vxdictionary->vxDictionaryCreate(wb->vxdictionary, pool, 1, &d));
    for (const auto &[k, v] : values)
        EXPECT_EQ(VX_OK, wb->vxdictionary->vxDictionarySetText(wb->vxdictionary, d, k.data(),
                                                               int64_t(k.size()), v.data(),
                                                               int64_t(v.size())));
    return d;
}

Reply WbTest::send(wbclientConnection *conn, const char *method, const char *path,
                   const char *query, vxDictionaryObject *dict) {
    Reply r;
    r.status = conn->wbClientSendRequest(conn, method, path, query, dict, 0);
    if (r.status) return r;
    vxDictionaryObject *h = nullptr;
    const httpStatusRow *row = nullptr;
    r.status = conn->wbClientReadResponse(conn, &h, &row);
    // Row and headers are read even if the response call failed, so a test can see both the error
    // and what came with it, and h is released either way.
    if (row) {
        r.code = row->httpCode;
        r.rowStatus = row->status;
    }
    if (h) {
        vxArrayObject *keys = nullptr;
        if (wb->vxdictionary->vxDictionaryKeys(wb->vxdictionary, h, &keys) == VX_OK) {
            for (uint64_t i = 0; i < keys->count; ++i) {
                auto *k = static_cast<VXU8String *>(keys->items[i]);
                void *v = nullptr;
                wb->vxdictionary->vxDictionaryGet(wb->vxdictionary, h, k->chars,
                                                  int64_t(k->length), &v);
                auto *s = static_cast<VXU8String *>(v);
                r.headers[std::string(k->chars, k->length)] =
                    s ? std::string(s->chars, s->length) : std::string();
            }
            keys->header.release(keys);
        }
        h->header.release(h);
    }
    return r;
}

Reply WbTest::request(wbclientConnection *conn, const char *method, const char *path,
                      const char *query, vxDictionaryObject *dict) {
    Reply r = send(conn, method, path, query, dict);
    if (r.status) return r;
    uint8_t *data = nullptr;
    uint64_t length = 0;
    vxStatus st = conn->wbClientReadData(conn, pool, &data, &length);
    // End of data is a normal finish for a body, so r.status stays as send() left it.
    if (st != VX_OK && st != VX_E_ENDOFDATA) r.status = st;
    if (data) {
        r.body.assign(reinterpret_cast<char *>(data), size_t(length));
        moduleKernel->poolFree(pool, data);
    }
    return r;
}

vxStatus WbTest::readAllInto(wbclientConnection *conn, uint64_t capacity, std::string &out) {
    std::string buffer(capacity, '\0');
    // The bound ends the loop with VX_E_FAIL if reads keep succeeding without reaching the end,
    // for example with a count of 0.
    for (int guard = 0; guard < 1000000; ++guard) {
        uint64_t count = 0;
        vxStatus st = conn->wbClientReadInto(conn, buffer.data(), capacity, &count);
        // Appended before the status is looked at, so bytes that arrive together with the end or
        // an error are kept.
        out.append(buffer.data(), size_t(count));
        if (st == VX_E_ENDOFDATA) return VX_OK;
        if (st != VX_OK) return st;
    }
    return VX_E_FAIL;
}

}  // namespace wbtest
