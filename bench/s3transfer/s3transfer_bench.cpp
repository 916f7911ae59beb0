// One large transfer through the vxs3 library: a local file uploaded with
// vxs3PutFile or an object downloaded with vxs3GetFile, on the test endpoint
// (VXS3_TEST_ENDPOINT).  Prints the wall time, the CPU time of the process
// and its peak resident size.
//
//   s3transfer_bench ENDPOINT KEY SECRET BUCKET put|get LOCALFILE KEY
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "../benchboot.h"
#include "vx/vxmk.h"
#include "vxs3.h"
#include "vxsupport.h"

int main(int argc, char **argv) {
    if (argc < 8) {
        std::fprintf(stderr, "usage: %s ENDPOINT KEY SECRET BUCKET put|get LOCALFILE KEY\n",
                     argv[0]);
        return 2;
    }
    const std::string endpoint = argv[1], key = argv[2], secret = argv[3], bucket = argv[4];
    const bool put = std::strcmp(argv[5], "put") == 0;
    const std::string local = argv[6], object = std::string("/") + argv[7];
    setenv("VXS3_TEST_ENDPOINT", endpoint.c_str(), 1);
    vxmkKernel *kernel = bootBench(S3TRANSFER_MODULE_DIR, "s3transfer_bench");
    if (!kernel) return std::fprintf(stderr, "no kernel\n"), 1;
    auto *inst = static_cast<vxs3Instance *>(
        kernel->loadExtension(kernel, u"vxs3", 4, kernel->kernelStatus));
    if (!inst) return std::fprintf(stderr, "no vxs3\n"), 1;
    const uint64_t attributes[3] = {0, 0, 0};
    vxmkPool *pool = kernel->createPool(kernel, attributes, nullptr, "s3transfer bench");
    vxStatus st = 0;
    vxs3Connection *conn = inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, VXS3_REGION_TEST,
                                                      key.c_str(), secret.c_str(), nullptr, &st);
    if (!conn) return std::fprintf(stderr, "connection: 0x%x\n", st), 1;
    const auto t0 = std::chrono::steady_clock::now();
    st = put ? conn->vxs3PutFile(conn, local.c_str(), -1, nullptr, nullptr, nullptr, 0,
                                 bucket.c_str(), object.c_str())
             : conn->vxs3GetFile(conn, bucket.c_str(), object.c_str(), local.c_str());
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (st) return std::fprintf(stderr, "%s: 0x%x\n", put ? "put" : "get", st), 1;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf("%.3f %.3f %ld\n", wall, cpu, long(ru.ru_maxrss));
    vxObjectRelease(conn);
    kernel->poolDestroy(pool);
    return 0;
}
