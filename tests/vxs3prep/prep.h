// Shared by the preparer tests: the vxs3 module loaded by name (its
// connections made through its own slot), the preparer and signer compiled
// into the test, a pool per test that must be empty at its end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <vector>
#include <string>

#include "s3servers.h"
#include "vxs3.h"
#include "vxs3prep.h"
#include "vxtest.h"
#include "wbclient.h"

namespace preptest {

// The static is filled on the first call only, so the environment is isolated before the module
// loads and one instance serves all tests in the process. A failed load is remembered too: later
// calls return the same null, which SetUp() checks.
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

// Each entry in objects stands for one reference the test owns. A test that gets an object from
// the library must push it there or release it itself, or the pool check in TearDown() fails.
class Test : public ::testing::Test {
protected:
    void SetUp() override {
        inst = instance();
        ASSERT_NE(inst, nullptr) << "vxs3 did not load";
        ASSERT_NE(inst->wbclient, nullptr);
        pool = vxtest::newPool("vxs3 preparer test");
        ASSERT_NE(pool, nullptr);
    }
    // The order matters: the references go first, then the pool is counted, then destroyed. This
    // also runs when SetUp() stopped early, hence the test for a null pool. The variables are
    // unset so that no later test connects with them.
    void TearDown() override {
        for (void *o : objects)
            if (o) vxObjectRelease(o);
        objects.clear();
        unsetenv("HTTP_PROXY");
        unsetenv("HTTPS_PROXY");
        unsetenv("VXS3_TEST_ENDPOINT");
        if (pool) {
            EXPECT_EQ(vxtest::kernel()->poolOutstanding(pool), 0u) << "objects left in the pool";
            vxtest::kernel()->poolDestroy(pool);
        }
    }
    // A connection released at the end of the test.
    vxs3Connection *connect(int32_t region, uint8_t ssl, const char *keyId = "AKID",
                            const char *secret = "SECRET", const char *token = nullptr) {
        // Starts as a failure value, so a create call that never writes its status fails the check
        // below.
        vxStatus st = 1;
        vxs3Connection *c =
            inst->vxs3ConnectionCreate(inst, pool, ssl, nullptr, region, keyId, secret, token, &st);
        EXPECT_EQ(st, VX_OK);
        // Pushed even when null; TearDown() skips null entries.
        objects.push_back(c);
        return c;
    }
    VXU8String *str(const std::string &t) {
        VXU8String *s = nullptr;
        EXPECT_EQ(inst->vxstring->vxU8StringNew(inst->vxstring, &s, pool, t.data(),
                                                static_cast<int64_t>(t.size())),
                  VX_OK);
        objects.push_back(s);
        return s;
    }
    vxDictionaryObject *dictionary() {
        vxDictionaryObject *d = nullptr;
        EXPECT_EQ(inst->vxdictionary->vxDictionaryCreate(inst->vxdictionary, pool,
                                                         VXDICTIONARY_EXACT, &d),
                  VX_OK);
        objects.push_back(d);
        return d;
    }
    void set(vxDictionaryObject *d, const char *name, const std::string &value) {
        ASSERT_EQ(inst->vxdictionary->vxDictionarySetText(inst->vxdictionary, d, name, -1,
                                                          value.data(),
                                                          static_cast<int64_t>(value.size())),
                  VX_OK);
    }
    // "<absent>" when the header is not there.
    std::string header(vxDictionaryObject *d, const char *name) {
        // The value is borrowed from the dictionary and must not be released here. It is read as a
        // VXU8String, so this helper must not be used on a header that holds another type.
        void *v = nullptr;
        if (!inst->vxdictionary->vxDictionaryGet(inst->vxdictionary, d, name, -1, &v))
            return "<absent>";
        return text(static_cast<VXU8String *>(v));
    }
    // The map compares names exactly, so two spellings that differ in case stay separate entries.
    // The key list is a new object, released here once its names are copied.
    std::map<std::string, std::string> headers(vxDictionaryObject *d) {
        std::map<std::string, std::string> out;
        vxArrayObject *keys = nullptr;
        EXPECT_EQ(inst->vxdictionary->vxDictionaryKeyList(inst->vxdictionary, d, &keys), VX_OK);
        for (uint64_t i = 0; keys && i < keys->count; ++i) {
            std::string k = text(static_cast<VXU8String *>(keys->items[i]));
            out[k] = header(d, k.c_str());
        }
        if (keys) vxObjectRelease(keys);
        return out;
    }
    // The SHA-256 hex of a body, as a string object.
    VXU8String *payloadHash(const std::string &body) {
        // Uses the digests the library itself signs with; the 32 bytes become 64 lower-case hex
        // digits.
        vxs3signreq::WbclientDigests digests(inst->wbclient, inst->vxstring, inst->instanceInterface,
                                          pool);
        uint8_t d[32];
        EXPECT_EQ(digests.sha256(body.data(), body.size(), d), VX_OK);
        return str(vxs3sign::hexLower(d, 32));
    }

    vxs3Instance *inst = nullptr;
    vxmkPool *pool = nullptr;
    std::vector<void *> objects;
};

}  // namespace preptest
