// The loaded tlspipe module and a pool per test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tlspipe.h"
#include "vxtest.h"

namespace tptest {

// These hints go to the clients made here and to the listening sockets the tests open, so that
// names resolve to IPv4 stream addresses.
inline const vxItcpHints kIpv4Hints = {VX_ITCP_AF_INET, VX_ITCP_STREAM, VX_ITCP_TCP, 0, 0, 0};

class TlsPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion leaves SetUp at once, so the members below it stay null. TearDown
        // therefore tests each pointer before using it.
        ASSERT_NE(nullptr, vxtest::kernel());
        tp = static_cast<tlspipeInstance *>(vxtest::loadModule("tlspipe"));
        ASSERT_NE(nullptr, tp) << "tlspipe did not load";
        pool = vxtest::newPool("tlspipe test");
        ASSERT_NE(nullptr, pool);
    }
    void TearDown() override {
        if (pool) {
            // The count is read while the pool still exists. A test must have released its
            // sockets, strings, handles and options lists by now, or this fails.
            EXPECT_EQ(0u, moduleKernel->poolOutstanding(pool)) << "the test pool leaks";
            moduleKernel->poolDestroy(pool);
        }
        if (tp) tp->header.release(tp);
    }

    tlsPipeOptions *newOptions() { return tp->tlsPipeNewOptions(tp->strings, pool); }

    // Options trusting only the test CA.
    tlsPipeOptions *trustOptions(const std::string &caFile) {
        // The caller destroys the list with tlsPipeOptionsDestroy. It may do so as soon as a
        // socket exists, since the socket keeps a clone.
        tlsPipeOptions *o = newOptions();
        EXPECT_EQ(VX_OK, o->tlsPipeOptionsSetStrings(o, "CAFILE", caFile.c_str()));
        return o;
    }

    tlsPipe *client(bool useSSL, const tlsPipeOptions *options = nullptr,
                    VXHandleInstance *handle = nullptr) {
        // Starting at 1 makes a creator that leaves the status unwritten fail the check below. The
        // checks are not fatal, so the result can still be null for the caller.
        uint32_t status = 1;
        tlsPipe *s = handle ? tp->tlsPipeNewClientWithAbort(tp, pool, useSSL ? 1 : 0, options,
                                                            &kIpv4Hints, handle, &status,
                                                            nullptr, "tlspipetest")
                            : tp->tlsPipeNewClient(tp, pool, useSSL ? 1 : 0, options,
                                                   &kIpv4Hints, &status, nullptr, "tlspipetest");
        EXPECT_NE(nullptr, s);
        EXPECT_EQ(VX_OK, status);
        return s;
    }

    // A 16-bit string from the string service (release it).
    VXString *text16(const char *utf8) {
        VXString *s = nullptr;
        EXPECT_EQ(VX_OK, tp->strings->vxStringNewFromText(tp->strings, &s, pool, utf8, -1,
                                                          VX_ENC_UTF8));
        return s;
    }

    // A new abort handle of the test's own (release it).
    VXHandleInstance *newHandle() {
        const uint64_t attributes[4] = {0, 0, 0, 0};
        vxmkEvent *event = moduleKernel->createEvent(moduleKernel, attributes, nullptr, "test abort");
        vxStatus st = 0;
        VXHandleInstance *h = tp->instance->vxInstanceWrapEvent(tp->instance, pool, event, &st);
        EXPECT_NE(nullptr, h);
        return h;
    }

    static void release(void *object) {
        // The cast relies on the object beginning with its vxObjectHeader, as sockets, strings,
        // data objects and handles do.
        if (object) static_cast<vxObjectHeader *>(object)->release(object);
    }

    tlspipeInstance *tp = nullptr;
    vxmkPool *pool = nullptr;
};

}  // namespace tptest
