// Sequential read of one object through the file engine's S3 file type:
// binary records of 64 KiB on a connection of the test endpoint
// (VXS3_TEST_ENDPOINT).  Prints the wall time, the bytes read and the
// requests the S3 library prepared (counted in its request log).
//
//   s3file_bench ENDPOINT KEY SECRET BUCKET KEYPATH LOGDIR
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "../benchboot.h"
#include "vx/vxmk.h"
#include "vxioe.h"
#include "vxs3.h"
#include "vxsupport.h"

// Boots a kernel, loads the S3 library and the file engine, and reads one object to its end
// through an engine file that is bound to an S3 connection. The S3 library's logging is switched
// on first and off again after the read, and the log text is then searched to count requests.
// Setup and log handling stay outside the timed span. Failures print a message and return 1 at
// once, while a wrong argument count returns 2.
int main(int argc, char **argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s ENDPOINT KEY SECRET BUCKET KEYPATH LOGDIR\n", argv[0]);
        return 2;
    }
    const std::string endpoint = argv[1], key = argv[2], secret = argv[3], bucket = argv[4];
    const std::string object = argv[5], logDir = argv[6];
    // Set before the boot, so the variable is already in the environment when vxs3 is loaded.
    setenv("VXS3_TEST_ENDPOINT", endpoint.c_str(), 1);
    vxmkKernel *kernel = bootBench(S3FILE_MODULE_DIR, "s3file_bench");
    if (!kernel) return std::fprintf(stderr, "no kernel\n"), 1;
    auto *s3 = static_cast<vxs3Instance *>(kernel->loadExtension(kernel, u"vxs3", 4, nullptr));
    auto *ioe = static_cast<vxioeInstance *>(kernel->loadExtension(kernel, u"vxioe", 5, nullptr));
    if (!s3 || !ioe) return std::fprintf(stderr, "no vxs3 or vxioe\n"), 1;
    const std::string logFile = logDir + "/s3.log", conf = logDir + "/log.conf";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before logConfigure is given its path.
    std::ofstream(conf) << "App.vx.s3 = 2\noutput = " << logFile << "\n";
    if (kernel->logConfigure(kernel->kernelLogService, conf.c_str(), 0) != 0)
        return std::fprintf(stderr, "log configuration refused\n"), 1;

    const uint64_t attributes[3] = {0, 0, 0};
    vxmkPool *pool = kernel->createPool(kernel, attributes, nullptr, "s3file bench");
    vxStatus st = 0;
    vxs3Connection *conn = s3->vxs3ConnectionCreate(s3, pool, 0, nullptr, VXS3_REGION_TEST,
                                                    key.c_str(), secret.c_str(), nullptr, &st);
    if (!conn) return std::fprintf(stderr, "connection: 0x%x\n", st), 1;

    // The clock starts ahead of the open and stops after the close, so both count towards the wall
    // time.
    const auto t0 = std::chrono::steady_clock::now();
    vxioeOpenOptions o{};
    // The type name is blank-padded to 8 UTF-16 units, here two letters and six blanks, and is
    // copied without the terminator.
    std::memcpy(o.typeName, u"S3      ", sizeof o.typeName);
    o.mode = VXIOE_MODE_INPUT;
    o.sequential = 1;
    o.recordLength = 65536;
    o.recordFormat = VXIOE_RECFM_BINARY;
    o.s3.connection = conn;
    o.s3.bucket = bucket.c_str();
    // Each byte of the key becomes one UTF-16 unit, which is right for ASCII keys only.
    std::u16string name(object.begin(), object.end());
    vxioeFile *f = ioe->open(ioe, name.data(), int64_t(name.size()), &o, nullptr, nullptr,
                             "s3file bench", &st, nullptr);
    if (!f) return std::fprintf(stderr, "open: 0x%x\n", st), 1;
    uint64_t total = 0, sum = 0;
    for (;;) {
        // Both are set anew for each call because read takes their addresses: length goes in as
        // the record size and is used afterwards as the bytes delivered.
        void *rec = nullptr;
        uint64_t length = 65536;
        st = f->read(f, &rec, &length, nullptr, nullptr, nullptr);
        if (st == VXIOE_E_EOF) break;
        if (st != 0) return std::fprintf(stderr, "read: 0x%x\n", st), 1;
        total += length;
        // Touches each record; the low bit of the sum is printed at the end, so the access cannot
        // be optimised away.
        sum += static_cast<const uint8_t *>(rec)[0];
    }
    f->close(f);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::ofstream(conf) << "App = off\n";
    kernel->logConfigure(kernel->kernelLogService, conf.c_str(), 0);
    std::ifstream in(logFile);
    std::stringstream all;
    all << in.rdbuf();
    const std::string log = all.str();
    uint64_t requests = 0;
    // Each search resumes one character past the last hit, so hits at offsets 10 and 500 count as
    // 2 requests.
    for (size_t at = log.find("canonicalRequest: "); at != std::string::npos;
         at = log.find("canonicalRequest: ", at + 1))
        ++requests;
    std::printf("%.3f %llu %llu %llu\n", wall, (unsigned long long)total,
                (unsigned long long)requests, (unsigned long long)(sum & 1));
    // The connection was created with this pool, so it is released before the pool is destroyed.
    vxObjectRelease(conn);
    kernel->poolDestroy(pool);
    return 0;
}
