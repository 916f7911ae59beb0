// Reads one URL's body through the HTTP client and reports the wall time,
// the throughput and the peak resident memory of the process.
//
//   wbclient_bench URL [--ca FILE] [--buffer BYTES] [--repeat N] [--whole]
//
// The kernel is booted with the module folder of the build (or
// $VX_MODULE_DIR).  Each repetition makes a fresh connection and sends one
// GET; the body goes through wbClientReadInto into one buffer of the given
// size (default 1 MiB), or through wbClientReadData with --whole.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../benchboot.h"
#include "vx/vxmk.h"
#include "vxsupport.h"
#include "wbclient.h"

namespace {

int fail(const char *what, vxStatus st) {
    std::fprintf(stderr, "wbclient_bench: %s failed: 0x%x\n", what, st);
    return 1;
}

long peakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [--ca FILE] [--buffer BYTES] [--repeat N] [--whole]\n",
                     argv[0]);
        return 2;
    }
    std::string url = argv[1], ca;
    uint64_t bufferSize = 1u << 20;
    int repeat = 1;
    bool whole = false;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--ca") && i + 1 < argc) ca = argv[++i];
        else if (!std::strcmp(argv[i], "--buffer") && i + 1 < argc)
            bufferSize = std::strtoull(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--whole")) whole = true;
    }

    vxmkKernel *kernel = bootBench(WB_BENCH_MODULE_DIR, "wbclient_bench");
    if (!kernel) return fail("boot", VX_E_FAIL);
    auto *wb = static_cast<wbclientInstance *>(
        kernel->loadExtension(kernel, u"wbclient", 8, kernel->kernelStatus));
    if (!wb) return fail("loading wbclient", VX_E_NOMODULE);
    const uint64_t attributes[3] = {0, 0, 0};
    vxmkPool *pool = kernel->createPool(kernel, attributes, nullptr, "wbclient bench");
    tlsPipeOptions *options = nullptr;
    if (!ca.empty()) {
        options = wb->tlspipe->tlsPipeNewOptions(wb->tlspipe->strings, pool);
        options->tlsPipeOptionsSetStrings(options, "CAFILE", ca.c_str());
    }
    std::vector<uint8_t> buffer(whole ? 1 : bufferSize);

    for (int r = 0; r < repeat; ++r) {
        auto start = std::chrono::steady_clock::now();
        wbclientConnection *c = nullptr;
        vxStatus st = wb->wbclientCreateFromURLU8(wb, pool, url.data(), url.size(), options, &c);
        if (st) return fail("connection", st);
        st = c->wbClientSendRequest(c, "GET", nullptr, nullptr, nullptr, 0);
        if (st) return fail("request", st);
        vxDictionaryObject *headers = nullptr;
        const httpStatusRow *row = nullptr;
        st = c->wbClientReadResponse(c, &headers, &row);
        if (st) return fail("reply head", st);
        headers->header.release(headers);
        if (row->httpCode != 200) return fail("reply code", row->httpCode);
        uint64_t total = 0;
        if (whole) {
            uint8_t *data = nullptr;
            st = c->wbClientReadData(c, pool, &data, &total);
            if (st) return fail("body", st);
            kernel->poolFree(pool, data);
        } else {
            while (true) {
                uint64_t n = 0;
                st = c->wbClientReadInto(c, buffer.data(), buffer.size(), &n);
                total += n;
                if (st == VX_E_ENDOFDATA) break;
                if (st) return fail("body", st);
            }
        }
        c->header.release(c);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("wbclient %llu bytes %.3f s %.0f MB/s peak-rss %ld KiB\n",
                    static_cast<unsigned long long>(total), seconds, total / seconds / 1e6,
                    peakRssKiB());
        std::fflush(stdout);
    }
    if (options) options->tlsPipeOptionsDestroy(options);
    kernel->poolDestroy(pool);
    wb->header.release(wb);
    return 0;
}
