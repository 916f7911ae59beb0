// Sequential write then read of one large DISK file through the file I/O
// engine, in records of 1 MiB.  Prints the seconds and MB/s of each pass;
// run.sh compares them with dd bs=1M on the same file system.
//
//   vxioe_bench FILE [MiB] [buffered|direct]
//     buffered: sequential handles (the engine's record buffer, as the S3
//               library's upload reads its source)
//     direct:   non-sequential handles, records straight to the system
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vx/vxmk.h"
#include "vxioe.h"

namespace {

// Writes a file of the given number of 1 MiB records through the engine, then reads it back and
// checks the byte count. Both passes use the same name, record length and buffering choice, and
// each is timed from before its open until after its close. The write pass has to finish first,
// because it produces the file that the read pass expects. Errors end the program with 1 before
// any figures are printed.
std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

vxioeOpenOptions opts(uint32_t mode, uint32_t sequential, uint64_t lrecl) {
    vxioeOpenOptions o{};
    const char16_t disk[] = u"DISK    ";
    // Copies 8 UTF-16 units, which are 16 bytes, and leaves out the literal's terminator.
    std::memcpy(o.typeName, disk, 16);
    o.mode = mode;
    o.sequential = sequential;
    o.recordLength = lrecl;
    o.recordFormat = VXIOE_RECFM_BINARY;
    o.shareMode = mode == VXIOE_MODE_INPUT ? 4 : 0;
    return o;
}

// Seconds from an arbitrary start; only the difference between two calls has a meaning.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [MiB] [buffered|direct]\n", argv[0]);
        return 2;
    }
    std::string file = argv[1];
    uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    // Only the exact word direct turns buffering off; a missing or different third argument leaves
    // it on.
    bool buffered = argc <= 3 || std::strcmp(argv[3], "direct") != 0;
    const uint64_t record = 1 << 20;

    std::string modules = MODULE_DIR;
    vxmkBootRecord boot{};
    boot.size = sizeof boot;
    boot.modulePath = modules.c_str();
    boot.programPath = argv[0];
    vxmkKernel *k = vxBoot6(&boot);
    if (!k) return std::fprintf(stderr, "no kernel\n"), 1;
    auto *e = static_cast<vxioeInstance *>(k->loadExtension(k, u"vxioe", 5, k->kernelStatus));
    if (!e) return std::fprintf(stderr, "no vxioe\n"), 1;

    std::vector<char> data(record);
    // A repeating byte pattern: index 0 gives 7, index 1 gives 138 and index 2 gives 269, which
    // wraps to 13.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + 7);
    std::u16string name = u16(file);
    vxioeCallContext ctx{};
    ctx.sink = k->kernelStatus;
    vxStatus st;

    // Makes the write pass create the file instead of overwriting an old one. The result is
    // ignored because the file need not exist.
    unlink(file.c_str());
    vxioeOpenOptions w = opts(VXIOE_MODE_OUTPUT, buffered ? 1 : 0, record);
    double t0 = now();
    vxioeFile *f = e->open(e, name.data(), int64_t(name.size()), &w, nullptr, nullptr, "bench", &st, &ctx);
    if (!f) return std::fprintf(stderr, "open for output: 0x%x\n", st), 1;
    for (uint64_t i = 0; i < mib; ++i) {
        st = f->write(f, data.data(), record, nullptr, nullptr, &ctx);
        if (st) return std::fprintf(stderr, "write: 0x%x\n", st), 1;
    }
    // Data held back by buffering can fail as late as the close, so its status is checked, and its
    // time belongs to the write pass.
    st = f->close(f);
    if (st) return std::fprintf(stderr, "close: 0x%x\n", st), 1;
    double t1 = now();

    vxioeOpenOptions r = opts(VXIOE_MODE_INPUT, buffered ? 1 : 0, record);
    if (!buffered) r.flags = VXIOE_OPEN_CALLER_BUFFER;
    f = e->open(e, name.data(), int64_t(name.size()), &r, nullptr, nullptr, "bench", &st, &ctx);
    if (!f) return std::fprintf(stderr, "open for input: 0x%x\n", st), 1;
    std::vector<char> in(record);
    uint64_t total = 0;
    for (;;) {
        // The pointer and length are reset for each call, since read receives their addresses and
        // can change them.
        void *rec = in.data();
        uint64_t len = record;
        st = f->read(f, &rec, &len, nullptr, nullptr, &ctx);
        // Added before the end test, so the length left by the final call counts too; it has to be
        // 0 there when no data came, or the total check below fails.
        total += len;
        if (st == VXIOE_E_EOF) break;
        if (st) return std::fprintf(stderr, "read: 0x%x\n", st), 1;
    }
    f->close(f);
    double t2 = now();
    if (total != mib * record) return std::fprintf(stderr, "read %llu bytes\n", (unsigned long long)total), 1;

    // Rates use decimal megabytes: 1024 MiB is 1073.7 MB, so a pass of 2 s shows 537 MB/s.
    double mb = double(mib * record) / 1e6;
    std::printf("vxioe-%s write %.3f s %.0f MB/s read %.3f s %.0f MB/s\n", buffered ? "buffered" : "direct",
                t1 - t0, mb / (t1 - t0), t2 - t1, mb / (t2 - t1));
    // The engine came from this kernel, so it is released before the kernel shuts down.
    k->release(e);
    vxmkShutdown(k, nullptr, nullptr);
    return 0;
}
