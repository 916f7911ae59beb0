// Text through the file I/O engine: the lines of a UTF-8 file read one by
// one as UTF-16 through the text interface, and the file converted to
// UTF-16LE as a converted stream.  run-text.sh compares them with wc -l and
// iconv on the same file.
//
//   vxioe_text_bench lines FILE         prints the line count and seconds
//   vxioe_text_bench convert FILE OUT   writes OUT (UTF-16LE, no mark)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "vx/vxmk.h"
#include "vxioe.h"

namespace {

// Measures two ways of getting UTF-16 out of a UTF-8 file. The first asks the text interface for
// one line at a time and counts lines and units; the second opens the input as a stream with
// differing file and session encodings, so records arrive already converted, and writes them
// unchanged to a binary file. main boots the kernel, loads the engine, runs one of the two and
// shuts down. Both timings include opening and closing the files.
std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int lines(vxioeInstance *e, vxmkKernel *k, const std::string &file) {
    std::u16string name = u16(file);
    vxioeTextOpenRequest r{};
    r.name = name.data();
    r.nameLength = name.size();
    r.recordLength = 65536;
    r.encoding = VX_ENC_UTF8;
    double t0 = now();
    vxioeFile *f = e->openTextFile(e, &r, k->kernelStatus);
    if (!f) return std::fprintf(stderr, "open failed\n"), 1;
    uint64_t count = 0, units = 0;
    for (;;) {
        // The line pointer starts out null and the call sets it; the text is not freed here.
        char16_t *line = nullptr;
        uint64_t got = 0;
        vxStatus st = f->streamReadLine(f, &line, 0, &got);
        // The end of the file has a status of its own and is the normal way out; other failures
        // give up without printing a count.
        if (st == VX_E_ENDOFDATA) break;
        if (st != VX_OK) return std::fprintf(stderr, "read: 0x%x\n", st), 1;
        ++count;
        // Adds up the lengths reported for the lines, so the printed total is in UTF-16 units and
        // not in bytes of the file.
        units += got;
    }
    f->close(f);
    std::printf("lines %llu units %llu seconds %.3f\n", (unsigned long long)count,
                (unsigned long long)units, now() - t0);
    return 0;
}

// The encodings are those of the bytes on disk and of the data the caller handles. The input
// passes UTF-8 and UTF-16LE; the output passes 0 for both.
vxioeOpenOptions opts(uint32_t mode, uint32_t recfm, int32_t file, int32_t session) {
    vxioeOpenOptions o{};
    std::memcpy(o.typeName, u"DISK    ", 16);
    o.mode = mode;
    o.sequential = 1;
    o.recordLength = 1 << 16;
    o.recordFormat = recfm;
    o.shareMode = 4;
    o.fileEncoding = file;
    o.sessionEncoding = session;
    return o;
}

// Conversion happens inside read; this loop only moves records from one file to the other.
int convert(vxioeInstance *e, vxmkKernel *k, const std::string &from, const std::string &to) {
    std::u16string in = u16(from), out = u16(to);
    vxioeCallContext ctx{};
    ctx.sink = k->kernelStatus;
    vxStatus st;
    double t0 = now();
    vxioeOpenOptions ri = opts(VXIOE_MODE_INPUT, VXIOE_RECFM_STREAM, VX_ENC_UTF8, VX_ENC_UTF16LE);
    vxioeFile *f = e->open(e, in.data(), int64_t(in.size()), &ri, nullptr, nullptr, "bench", &st, &ctx);
    if (!f) return std::fprintf(stderr, "open input: 0x%x\n", st), 1;
    // Binary format with no encodings named, because the records are UTF-16LE by now and are to be
    // written as they stand.
    vxioeOpenOptions wo = opts(VXIOE_MODE_OUTPUT, VXIOE_RECFM_BINARY, 0, 0);
    vxioeFile *g = e->open(e, out.data(), int64_t(out.size()), &wo, nullptr, nullptr, "bench", &st, &ctx);
    if (!g) return std::fprintf(stderr, "open output: 0x%x\n", st), 1;
    for (;;) {
        void *rec = nullptr;
        uint64_t len = 1 << 16;
        st = f->read(f, &rec, &len, nullptr, nullptr, &ctx);
        if (st == VXIOE_E_EOF) break;
        if (st != VX_OK) return std::fprintf(stderr, "read: 0x%x\n", st), 1;
        // Writes the length that read returned, not the 64 KiB asked for, and uses the record
        // before the next read replaces it.
        st = g->write(g, rec, len, nullptr, nullptr, &ctx);
        if (st != VX_OK) return std::fprintf(stderr, "write: 0x%x\n", st), 1;
    }
    f->close(f);
    // The output's close is checked, since held-back data may fail only here, and it falls within
    // the measured time.
    st = g->close(g);
    if (st != VX_OK) return std::fprintf(stderr, "close: 0x%x\n", st), 1;
    std::printf("converted seconds %.3f\n", now() - t0);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // convert reads a fourth argument, so it needs one more than lines does.
    if (argc < 3 || (std::strcmp(argv[1], "convert") == 0 && argc < 4)) {
        std::fprintf(stderr, "usage: %s lines FILE | convert FILE OUT\n", argv[0]);
        return 2;
    }
    std::string modules = MODULE_DIR;
    vxmkBootRecord boot{};
    boot.size = sizeof boot;
    boot.modulePath = modules.c_str();
    boot.programPath = argv[0];
    vxmkKernel *k = vxBoot6(&boot);
    if (!k) return std::fprintf(stderr, "no kernel\n"), 1;
    auto *e = static_cast<vxioeInstance *>(k->loadExtension(k, u"vxioe", 5, k->kernelStatus));
    if (!e) return std::fprintf(stderr, "no vxioe\n"), 1;
    int rc = std::strcmp(argv[1], "lines") == 0 ? lines(e, k, argv[2]) : convert(e, k, argv[2], argv[3]);
    // The result is kept in rc, so the engine and kernel are also shut down after a run that
    // failed.
    k->release(e);
    vxmkShutdown(k, nullptr, nullptr);
    return rc;
}
