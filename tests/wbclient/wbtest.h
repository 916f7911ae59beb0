// The loaded wbclient module, a pool per test, the peers started by
// servers.sh, and small request helpers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vxtest.h"
#include "wbclient.h"

namespace wbtest {

// The peers of servers.sh (started once per test run by the CTest fixture,
// or by the first test that needs them when a binary runs on its own).
struct Servers {
    bool ok = false;
    std::string error;
    unsigned short http = 0, https = 0, idle = 0, proxy = 0, authProxy = 0, framing = 0;
    std::string proxyUser, proxyPassword, caFile, www;
};
const Servers &servers();

// Reads a file whole.
std::string readFile(const std::string &path);

// A reply as the helpers read it.
struct Reply {
    vxStatus status = 0;     // the first failing step's status, or 0
    uint32_t code = 0;       // HTTP code of the row
    vxStatus rowStatus = 0;  // status of the row
    std::string body;
    std::map<std::string, std::string> headers;  // as the dictionary gave them
};

class WbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Connection factories; nullptr on failure (with a test failure).
    wbclientConnection *connect(const char *host, uint16_t port, bool ssl = false,
                                const tlsPipeOptions *options = nullptr);
    wbclientConnection *fromUrl(const std::string &url, const tlsPipeOptions *options = nullptr,
                                vxStatus *status = nullptr);
    void release(wbclientConnection *&conn);
    // Options that trust only the test CA.
    tlsPipeOptions *caOptions(const std::string &caFile = servers().caFile);

    // A header dictionary (names exact) with 8-bit values.
    vxDictionaryObject *headers(const std::map<std::string, std::string> &values);
    // Request head and reply head; the reply's headers go to reply.headers.
    Reply send(wbclientConnection *conn, const char *method, const char *path,
               const char *query = nullptr, vxDictionaryObject *dict = nullptr);
    // send() and then the whole body with wbClientReadData.
    Reply request(wbclientConnection *conn, const char *method, const char *path,
                  const char *query = nullptr, vxDictionaryObject *dict = nullptr);
    // The rest of the body through wbClientReadInto in pieces of capacity.
    vxStatus readAllInto(wbclientConnection *conn, uint64_t capacity, std::string &out);

    wbclientInstance *wb = nullptr;
    vxmkPool *pool = nullptr;
    std::vector<tlsPipeOptions *> optionLists;
    std::vector<wbclientConnection *> made;  // released in TearDown when a test stops early
};

// The byte pattern of framing_server.py.
std::string pattern(size_t n, size_t seed = 0);

}  // namespace wbtest
