// Test kit: boots the kernel once per test process.
#include "vxtest.h"

#include <cstdlib>
#include <mutex>

namespace vxtest {

namespace {
std::once_flag gBootOnce;
vxmkKernel *gKernel = nullptr;
std::string gModuleDir;
}  // namespace

// Boots first, because gModuleDir is filled only inside the boot step.
const std::string &moduleDir() {
    kernel();
    return gModuleDir;
}

vxmkKernel *kernel() {
    // The boot is tried once: if it gives nullptr, later calls return nullptr too without another
    // try. Concurrent first callers wait here until it is done.
    std::call_once(gBootOnce, [] {
        const char *dir = std::getenv("VX_MODULE_DIR");
        gModuleDir = dir && *dir ? dir : VX_TEST_MODULE_DIR;
        // Static, so the record stays valid after this lambda returns; its modulePath points into
        // gModuleDir, which must therefore not change after the boot.
        static vxmkBootRecord record{};
        record.size = sizeof record;
        record.modulePath = gModuleDir.c_str();
        record.programPath = "vxtest";
        gKernel = vxBoot6(&record);
        if (gKernel) moduleKernel = gKernel;
    });
    return gKernel;
}

std::u16string u16(std::string_view utf8) {
    std::u16string out;
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(utf8[k]); };
    while (i < utf8.size()) {
        unsigned char c = byte(i);
        // Used when the lead byte is invalid or the sequence is cut off by the end of the text:
        // one U+FFFD comes out and decoding resumes at the next byte. Continuation bytes are
        // masked, not checked.
        uint32_t cp = 0xfffd;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xe0) == 0xc0 && i + 1 < utf8.size()) {
            cp = ((c & 0x1fu) << 6) | (byte(i + 1) & 0x3fu);
            len = 2;
        } else if ((c & 0xf0) == 0xe0 && i + 2 < utf8.size()) {
            // For example e2 82 ac gives 0x2000 | 0x80 | 0x2c = U+20AC.
            cp = ((c & 0x0fu) << 12) | ((byte(i + 1) & 0x3fu) << 6) | (byte(i + 2) & 0x3fu);
            len = 3;
        } else if ((c & 0xf8) == 0xf0 && i + 3 < utf8.size()) {
            cp = ((c & 0x07u) << 18) | ((byte(i + 1) & 0x3fu) << 12) |
                 ((byte(i + 2) & 0x3fu) << 6) | (byte(i + 3) & 0x3fu);
            len = 4;
        }
        i += len;
        if (cp >= 0x10000) {
            // Surrogate pair: U+1F600 leaves 0xf600, whose upper bits 0x3d give d83d and whose
            // lower ten bits 0x200 give de00.
            cp -= 0x10000;
            out.push_back(char16_t(0xd800 + (cp >> 10)));
            out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

std::string u8(std::u16string_view s) {
    // The first pass, without a buffer, yields the byte count; the second fills the string.
    std::string out(utf16ToUtf8Bytes(s.data(), s.size(), nullptr), '\0');
    utf16ToUtf8Bytes(s.data(), s.size(), out.data());
    return out;
}

void *loadModule(const char *name, vxmkStatus *sink) {
    vxmkKernel *k = kernel();
    if (!k || !name) return nullptr;
    std::u16string n = u16(name);
    return k->loadExtension(k, n.data(), n.size(), sink);
}

vxmkPool *newPool(const char *name) {
    vxmkKernel *k = kernel();
    if (!k) return nullptr;
    const uint64_t attributes[3] = {0, 0, 0};
    return k->createPool(k, attributes, nullptr, name);
}

vxmkStatus *newSink() {
    vxmkKernel *k = kernel();
    return k ? k->createStatusSink(k, nullptr, 0) : nullptr;
}

// An empty result can mean no sink, no such entry or an entry without text, so check sinkCode to
// tell them apart.
std::string sinkText(vxmkStatus *sink, uint64_t index) {
    if (!sink) return std::string();
    const char *text = nullptr;
    if (sink->entry(sink, index, nullptr, nullptr, &text) != VX_OK || !text) return std::string();
    return text;
}

vxStatus sinkCode(vxmkStatus *sink, uint64_t index) {
    if (!sink) return VX_E_INVALID;
    vxStatus code = VX_E_NOTFOUND;
    if (sink->entry(sink, index, nullptr, &code, nullptr) != VX_OK) return VX_E_NOTFOUND;
    return code;
}

std::u16string format(const char16_t *fmt, ...) {
    vxmkKernel *k = kernel();
    char16_t buffer[4096];
    uint64_t used = 0;
    void *record[2] = {nullptr, nullptr};
    va_list ap;
    va_start(ap, fmt);
    vxStatus st = k->format(k, record, fmt, 0, buffer, 4096, &used, 0, ap);
    va_end(ap);
    // Text cut at the buffer's size still counts as a result, and the units that fitted are
    // returned. Other failures give an empty string.
    if (st != VX_OK && st != VX_E_TEXTCUT) return std::u16string();
    return std::u16string(buffer, used);
}

namespace {
vxStatus destroyProbe(void *object) {
    auto *p = static_cast<Probe *>(object);
    // Counter and pool are both read through p, so this has to come before the free.
    ++*p->destroyed;
    kernel()->poolFree(p->header.pool, p);
    return VX_OK;
}
}  // namespace

// The counter must outlive the probe, since destroyProbe writes through the pointer. Returns
// nullptr when the pool gives no memory.
Probe *newProbe(vxmkPool *pool, std::atomic<int> *destroyed, int tag) {
    auto *p = static_cast<Probe *>(kernel()->poolAlloc(pool, sizeof(Probe), VX_ALLOC_ZERO));
    if (!p) return nullptr;
    vxObjectInit(&p->header, "Probe", destroyProbe, pool);
    p->destroyed = destroyed;
    p->tag = tag;
    return p;
}

void PoolTest::SetUp() {
    ASSERT_NE(kernel(), nullptr);
    pool = newPool(poolName_);
    ASSERT_NE(pool, nullptr);
    // Taken right after creation, so whatever the fresh pool already reports is not blamed on the
    // test.
    baseline = kernel()->poolOutstanding(pool);
}

void PoolTest::TearDown() {
    if (!pool) return;
    // EXPECT, not ASSERT: a leak is reported and the pool is still destroyed.
    EXPECT_EQ(outstanding(), 0u) << "bytes left in the pool";
    kernel()->poolDestroy(pool);
    pool = nullptr;
}

// Unsigned difference: a baseline of 64 and 96 now give 32.
uint64_t PoolTest::outstanding() const { return kernel()->poolOutstanding(pool) - baseline; }

namespace {
// Kept at file level because the callbacks are lambdas without captures and can reach no Lockdown
// object. The mutex guards refused, active and asked when the callbacks run on other threads.
struct LockdownObject {
    vxmkLockdown ops{};
    std::mutex lock;
    std::u16string refused;
    bool active = true;
    std::vector<std::u16string> asked;
};
LockdownObject gLockdown;
constexpr char16_t kLockdownName[] = u"VXLOCKDOWN.HANDLE";
// Minus one drops the terminator: 18 units in the array, 17 in the name.
constexpr uint64_t kLockdownNameLength = sizeof kLockdownName / sizeof kLockdownName[0] - 1;
}  // namespace

// State and callbacks are set before the name is published, so a lookup cannot find a half-filled
// object.
Lockdown::Lockdown(const std::string &refusedFolder, bool active) {
    {
        std::lock_guard<std::mutex> hold(gLockdown.lock);
        gLockdown.refused = u16(refusedFolder);
        gLockdown.active = active;
        gLockdown.asked.clear();
    }
    gLockdown.ops.isActive = [](vxmkLockdown *) -> uint8_t {
        std::lock_guard<std::mutex> hold(gLockdown.lock);
        return gLockdown.active ? 1 : 0;
    };
    gLockdown.ops.isPathRefused = [](vxmkLockdown *, void *request, const char16_t *path,
                                     uint64_t length) -> int32_t {
        EXPECT_EQ(static_cast<uint64_t *>(request)[0], 0u);
        std::u16string p(path, length);
        std::lock_guard<std::mutex> hold(gLockdown.lock);
        gLockdown.asked.push_back(p);
        // The added slash keeps siblings out: with "/a/b" refused, "/a/b" and "/a/b/c" match but
        // "/a/bc" does not.
        return p == gLockdown.refused || p.rfind(gLockdown.refused + u"/", 0) == 0;
    };
    void *handle = &gLockdown.ops;
    vxmkSetNamedValue(kernel(), kLockdownName, kLockdownNameLength, VX_NV_HANDLE, &handle, 8);
}

// Only the name goes; asked() keeps its answers until the next Lockdown clears them.
Lockdown::~Lockdown() { vxmkDeleteNamedValue(kernel(), kLockdownName, kLockdownNameLength); }

std::vector<std::u16string> Lockdown::asked() {
    std::lock_guard<std::mutex> hold(gLockdown.lock);
    return gLockdown.asked;
}

}  // namespace vxtest
