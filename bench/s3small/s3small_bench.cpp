// Small-object latency through one vxs3Connection: N sequential PUTs of a
// 1 KiB buffer, then N sequential HEADs of those objects, on the test
// endpoint (VXS3_TEST_ENDPOINT).  Prints one line per phase with the wall
// time, and the TCP connections the phase opened (opens counted by the HTTP
// connection's request counter restarting).
//
//   s3small_bench ENDPOINT KEY SECRET BUCKET [COUNT]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../benchboot.h"
#include "vx/vxmk.h"
#include "vxs3.h"
#include "vxsupport.h"
#include "wbclient.h"

namespace {

int fail(const char *what, vxStatus st) {
    std::fprintf(stderr, "s3small_bench: %s failed: 0x%x\n", what, st);
    return 1;
}

// Counts opens: the request counter restarts at 1 after every open.
struct Opens {
    uint64_t last = 0;
    int count = 0;
    void after(const wbclientConnection *http) {
        if (http->requestCount <= last || (last == 0 && http->requestCount > 0)) ++count;
        last = http->requestCount;
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s ENDPOINT KEY SECRET BUCKET [COUNT]\n", argv[0]);
        return 2;
    }
    const std::string endpoint = argv[1], key = argv[2], secret = argv[3], bucket = argv[4];
    const int count = argc > 5 ? std::atoi(argv[5]) : 1000;
    setenv("VXS3_TEST_ENDPOINT", endpoint.c_str(), 1);

    vxmkKernel *kernel = bootBench(S3SMALL_MODULE_DIR, "s3small_bench");
    if (!kernel) return fail("boot", VX_E_FAIL);
    auto *inst = static_cast<vxs3Instance *>(
        kernel->loadExtension(kernel, u"vxs3", 4, kernel->kernelStatus));
    if (!inst) return fail("loading vxs3", VX_E_NOMODULE);
    const uint64_t attributes[3] = {0, 0, 0};
    vxmkPool *pool = kernel->createPool(kernel, attributes, nullptr, "s3small bench");
    vxStatus st = 0;
    vxs3Connection *conn = inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, VXS3_REGION_TEST,
                                                      key.c_str(), secret.c_str(), nullptr, &st);
    if (!conn) return fail("connection", st);

    std::vector<uint8_t> body(1024);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + 1);
    char path[64];

    Opens opens;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::snprintf(path, sizeof path, "/small/%06d", i);
        st = conn->vxs3PutObject(conn, bucket.c_str(), path, VXS3_ACL_NONE, nullptr, nullptr,
                                 nullptr, 0, body.data(), body.size());
        if (st) return fail("put", st);
        opens.after(conn->httpConnection);
    }
    auto t1 = std::chrono::steady_clock::now();
    const int putOpens = opens.count;
    for (int i = 0; i < count; ++i) {
        std::snprintf(path, sizeof path, "/small/%06d", i);
        vxs3ObjectInformation *info = nullptr;
        st = conn->vxs3GetObjectInformation(conn, bucket.c_str(), path, &info);
        if (st) return fail("head", st);
        if (!info->hasLength || info->length != body.size()) return fail("head length", VX_E_FAIL);
        vxObjectRelease(info);
        opens.after(conn->httpConnection);
    }
    auto t2 = std::chrono::steady_clock::now();
    const double put = std::chrono::duration<double>(t1 - t0).count();
    const double head = std::chrono::duration<double>(t2 - t1).count();
    std::printf("vxs3 put %d %.3f s opens %d\n", count, put, putOpens);
    std::printf("vxs3 head %d %.3f s opens %d\n", count, head, opens.count - putOpens);
    vxObjectRelease(conn);
    kernel->poolDestroy(pool);
    return 0;
}
