// Shared pieces of the file I/O engine's tests: the loaded engine, a sink
// that records every report with its insert, temporary folders on /tmp and
// /dev/shm (two devices), snapshots that prove a tree was left alone, and a
// guard that runs the calling thread's file access as an unprivileged user.
#pragma once

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vxioe.h"
#include "vxtest.h"

namespace vxioetest {

namespace fs = std::filesystem;

// ---- the engine ---------------------------------------------------------------
inline vxioeInstance *engine() {
    static vxioeInstance *inst = static_cast<vxioeInstance *>(vxtest::loadModule("vxioe"));
    return inst;
}

// ---- a sink that keeps each report ----------------------------------------------
struct Report {
    int32_t severity;
    vxStatus code;
    std::u16string insert;
};

struct RecordingSink {
    vxmkStatus sink{};
    std::vector<Report> reports;

    RecordingSink() {
        vxObjectInit(&sink.header, "vxmkStatus", [](void *) -> vxStatus { return VX_OK; }, nullptr);
        sink.raiseStatus = [](vxmkStatus *s, int32_t severity, vxStatus code, va_list inserts) -> vxStatus {
            auto *self = static_cast<RecordingSink *>(s->impl);
            va_list copy;
            va_copy(copy, inserts);
            const char16_t *text = va_arg(copy, const char16_t *);
            va_end(copy);
            self->reports.push_back({severity, code, text ? std::u16string(text) : std::u16string()});
            return VX_OK;
        };
        sink.reportText = [](vxmkStatus *s, int32_t severity, const char16_t *text, uint64_t length,
                             va_list) -> vxStatus {
            auto *self = static_cast<RecordingSink *>(s->impl);
            self->reports.push_back({severity, 0, std::u16string(text, length)});
            return VX_OK;
        };
        sink.count = [](vxmkStatus *s) -> uint64_t {
            return static_cast<RecordingSink *>(s->impl)->reports.size();
        };
        sink.entry = [](vxmkStatus *, uint64_t, int32_t *, vxStatus *, const char **) -> vxStatus {
            return VX_E_NOTAVAIL;
        };
        sink.clear = [](vxmkStatus *s) { static_cast<RecordingSink *>(s->impl)->reports.clear(); };
        sink.impl = this;
    }
    RecordingSink(const RecordingSink &) = delete;
    vxmkStatus *get() { return &sink; }
    void clear() { reports.clear(); }
};

// The single report an operation made: its code at severity 4 and its insert.
inline ::testing::AssertionResult reported(const RecordingSink &s, vxStatus code,
                                           const std::u16string &insert) {
    if (s.reports.size() != 1)
        return ::testing::AssertionFailure() << s.reports.size() << " reports instead of one";
    const Report &r = s.reports[0];
    if (r.severity != VX_SEV_ERROR || r.code != code || r.insert != insert)
        return ::testing::AssertionFailure()
               << "report severity " << r.severity << " code 0x" << std::hex << r.code
               << " insert \"" << vxtest::u8(r.insert) << "\", expected 0x" << code << " \""
               << vxtest::u8(insert) << "\"";
    return ::testing::AssertionSuccess();
}
inline ::testing::AssertionResult reportedCode(const RecordingSink &s, vxStatus code) {
    if (s.reports.size() != 1)
        return ::testing::AssertionFailure() << s.reports.size() << " reports instead of one";
    if (s.reports[0].code != code || s.reports[0].severity != VX_SEV_ERROR)
        return ::testing::AssertionFailure() << "code 0x" << std::hex << s.reports[0].code;
    return ::testing::AssertionSuccess();
}

// ---- text -----------------------------------------------------------------------------
inline std::u16string U(const std::string &utf8) { return vxtest::u16(utf8); }
// A path's bytes as the engine names them (invalid UTF-8 bytes -> U+DC80..U+DCFF).
inline std::u16string nameOf(const std::string &bytes) {
    std::u16string out;
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        // Only the shapes the tests use: valid two-byte sequences or lone bytes.
        if (c >= 0xc2 && c <= 0xdf && i + 1 < bytes.size() && (bytes[i + 1] & 0xc0) == 0x80) {
            out.push_back(char16_t(((c & 0x1f) << 6) | (bytes[i + 1] & 0x3f)));
            i += 2;
            continue;
        }
        out.push_back(char16_t(0xdc00 + c));
        ++i;
    }
    return out;
}

// ---- folders ---------------------------------------------------------------------------
struct TempDir {
    std::string path;
    explicit TempDir(const char *base = "/tmp") {
        std::string t = std::string(base) + "/vxioe-XXXXXX";
        std::vector<char> b(t.begin(), t.end());
        b.push_back(0);
        if (mkdtemp(b.data())) path = b.data();
        chmod(path.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline void writeFile(const std::string &path, const std::string &content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
}
inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline bool exists(const std::string &path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

// Every entry of a tree (without following links): kind, size, mode, mtime, content.
inline std::map<std::string, std::string> snapshot(const std::string &root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat sb;
        std::string p = it->path().string();
        if (lstat(p.c_str(), &sb) != 0) continue;
        std::string v = std::to_string(sb.st_mode) + ":" + std::to_string(sb.st_size) + ":" +
                        std::to_string(sb.st_mtim.tv_sec) + "." + std::to_string(sb.st_mtim.tv_nsec);
        if (S_ISREG(sb.st_mode)) v += ":" + readFile(p);
        if (S_ISLNK(sb.st_mode)) v += ":" + fs::read_symlink(p, ec).string();
        out[p] = v;
    }
    struct stat rb;
    if (lstat(root.c_str(), &rb) == 0) out[root] = std::to_string(rb.st_mode) + ":" +
                                                   std::to_string(rb.st_mtim.tv_sec) + "." +
                                                   std::to_string(rb.st_mtim.tv_nsec);
    return out;
}

// ---- an unprivileged caller -------------------------------------------------------------
// The tests run as root, which no permission bit stops.  setfsuid/setfsgid act
// on the calling thread only and drop the file-access capabilities while the
// file-system ids are not 0, so the engine's calls made on this thread see
// "permission denied" exactly as user 65534 would.
struct AsNobody {
    AsNobody() {
        setfsgid(65534);
        setfsuid(65534);
    }
    ~AsNobody() {
        setfsuid(0);
        setfsgid(0);
    }
    static bool works() { return int(setfsuid(uid_t(-1))) == 0 || int(setfsuid(uid_t(-1))) == 65534; }
};

// ---- open options ---------------------------------------------------------------------------
inline vxioeOpenOptions options(uint32_t mode, uint32_t sequential = 0, uint64_t lrecl = 4096,
                                uint32_t recfm = VXIOE_RECFM_BINARY, const char *type = "DISK    ") {
    vxioeOpenOptions o{};
    for (int i = 0; i < 8; ++i) o.typeName[i] = char16_t(type[i]);
    o.mode = mode;
    o.sequential = sequential;
    o.recordLength = lrecl;
    o.recordFormat = recfm;
    return o;
}

struct Ctx {
    RecordingSink sink;
    vxioeCallContext ctx{};
    explicit Ctx(uint32_t flags = 0) {
        ctx.sink = sink.get();
        ctx.flags = flags;
    }
    vxioeCallContext *operator&() { return &ctx; }
};

inline vxioeFile *openFile(const std::u16string &name, const vxioeOpenOptions &o, vxStatus *st,
                           vxioeCallContext *ctx) {
    vxioeInstance *e = engine();
    return e->open(e, name.data(), int64_t(name.size()), &o, nullptr, nullptr, "test file", st, ctx);
}
inline vxioeFile *openFile(const std::string &name, const vxioeOpenOptions &o, vxStatus *st,
                           vxioeCallContext *ctx) {
    return openFile(nameOf(name), o, st, ctx);
}

}  // namespace vxioetest
