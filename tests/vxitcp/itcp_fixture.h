// The fixture every TCP service test uses: the module loaded through the
// kernel, a status sink, and small drivers over the module's slots.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>

#include "itcp_peers.h"
#include "vx/vxitcp.h"
#include "vxtest.h"

namespace itcptest {

// Counts SIGPIPE while installed, so a SIGPIPE shows up as a failed
// expectation instead of killing the test run.
inline std::atomic<int> sigpipes{0};
inline void onSigpipe(int) { sigpipes.fetch_add(1); }
struct SigpipeCounter {
    struct sigaction old {};
    SigpipeCounter() {
        struct sigaction sa {};
        sa.sa_handler = onSigpipe;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGPIPE, &sa, &old);
        sigpipes = 0;
    }
    ~SigpipeCounter() { sigaction(SIGPIPE, &old, nullptr); }
};

class ItcpTest : public ::testing::Test {
protected:
    vxItcpInstance *itcp = nullptr;
    vxmkPool *pool = nullptr;
    vxmkStatus *sink = nullptr;
    vxItcpWaitSet *waitSet = nullptr;

    void SetUp() override {
        itcp = static_cast<vxItcpInstance *>(vxtest::loadModule("vxitcp"));
        ASSERT_NE(itcp, nullptr);
        pool = vxtest::newPool("vxitcp test");
        sink = vxmkCreateStatusSink(vxtest::kernel(), pool, 0);
        ASSERT_NE(sink, nullptr);
        const uint64_t attributes[3] = {0, 0, 0};
        waitSet = itcp->vxItcpNewWaitSet(itcp, attributes, sink);
        ASSERT_NE(waitSet, nullptr);
    }

    void TearDown() override {
        if (waitSet) vxObjectRelease(waitSet);
        if (sink) vxObjectRelease(sink);
        if (pool) vxmkPoolDestroy(pool);
        if (itcp) vxObjectRelease(itcp);
    }

    vxItcpSocket *newSocket(uint32_t family = VX_ITCP_AF_INET) {
        vxItcpHints hints{family, VX_ITCP_STREAM, VX_ITCP_TCP, 0, 0, 0};
        uint32_t status = 1;
        vxItcpSocket *s = itcp->vxItcpNewSocket(itcp, &hints, &status, sink, "test socket");
        EXPECT_EQ(status, VX_OK);
        return s;
    }

    vxStatus connect(vxItcpSocket *s, const std::string &host, unsigned short port,
                     uint32_t *code) {
        std::u16string h = vxtest::u16(host);
        return itcp->vxItcpConnect(itcp, s, h.data(), h.size(), 0, 0, 0, port, code);
    }

    // Waits once for the mask; the ready bits (0 on time-out).
    uint32_t waitFor(vxItcpSocket *s, uint32_t mask, int32_t ms, vxStatus *status = nullptr) {
        itcp->vxItcpWaitClear(itcp, waitSet);
        itcp->vxItcpWaitAdd(itcp, waitSet, s, mask);
        uint32_t count = 1;
        vxStatus st = itcp->vxItcpWait(itcp, waitSet, ms, &count);
        if (status) *status = st;
        uint32_t ready = itcp->vxItcpWaitReady(itcp, waitSet, s);
        EXPECT_EQ(count != 0, ready != 0);
        itcp->vxItcpWaitClear(itcp, waitSet);
        return ready;
    }

    // Sends all bytes, waiting (bounded) whenever the socket or engine asks.
    vxStatus sendAll(vxItcpSocket *s, const std::string &data, uint32_t *code) {
        size_t done = 0;
        for (int rounds = 0; done < data.size() && rounds < 10000; ++rounds) {
            uint64_t n = data.size() - done;
            vxStatus st = itcp->vxItcpSend(itcp, s, data.data() + done, &n, 0, code, sink);
            done += n;
            if (st == VX_OK) continue;
            if (st == VX_ITCP_WANT_WRITE || (st == VX_ITCP_E_SOCKET && *code == 10035)) {
                if (!waitFor(s, VX_ITCP_WAIT_WRITABLE, 5000)) return VX_E_TIMEOUT;
            } else if (st == VX_ITCP_WANT_READ) {
                if (!waitFor(s, VX_ITCP_WAIT_READABLE, 5000)) return VX_E_TIMEOUT;
            } else {
                return st;
            }
        }
        return done == data.size() ? VX_OK : VX_E_TIMEOUT;
    }

    // Receives until n bytes, the end of the stream, a failure or 5 s of
    // silence.  *ended says a status-0 receive of 0 bytes was seen.
    vxStatus recvUpTo(vxItcpSocket *s, size_t n, std::string *out, uint32_t *code,
                      bool *ended = nullptr) {
        if (ended) *ended = false;
        for (int rounds = 0; out->size() < n && rounds < 10000; ++rounds) {
            char buffer[4096];
            uint64_t want = std::min(sizeof buffer, n - out->size());
            vxStatus st = itcp->vxItcpRecv(itcp, s, buffer, &want, 0, code, sink);
            out->append(buffer, want);
            if (st == VX_OK && want == 0) {
                if (ended) *ended = true;
                return VX_OK;
            }
            if (st == VX_OK) continue;
            if (st == VX_ITCP_WANT_READ || (st == VX_ITCP_E_SOCKET && *code == 10035)) {
                if (!waitFor(s, VX_ITCP_WAIT_READABLE, 5000)) return VX_E_TIMEOUT;
            } else if (st == VX_ITCP_WANT_WRITE) {
                if (!waitFor(s, VX_ITCP_WAIT_WRITABLE, 5000)) return VX_E_TIMEOUT;
            } else {
                return st;
            }
        }
        return VX_OK;
    }

    // The texts raised on the sink so far, joined.
    std::string sinkText() {
        std::string all;
        uint64_t n = vxmkStatusCount(sink);
        for (uint64_t i = 0; i < n; ++i) {
            const char *text = nullptr;
            vxmkStatusEntry(sink, i, nullptr, nullptr, &text);
            if (text) all += std::string(text) + "\n";
        }
        return all;
    }
};

}  // namespace itcptest
