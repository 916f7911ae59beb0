// A small module for the kernel's tests.  Built under several names; the
// entry symbol is the module's name (VX_TESTMOD_NAME).
//
// Named values steer it: "<name>.loadInEntry" (text) makes the entry load
// that module (the entry deletes the value first); "<name>.failEntry" (integer 1) makes the entry raise
// VX_E_NOTAVAIL and return none.  Each destroy adds one to the integer
// "<name>.destroys", or, when the handle "<name>.destroyCounter" is set, to
// the 64-bit counter it points at (atomically).
#include <cstring>
#include <string>

#include "testmod.h"
#include "vxsupport.h"

#define VX_STR2(x) #x
#define VX_STR(x) VX_STR2(x)

extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "test", "tests/vxmk", 0, "vx", "t1", "vxext", "t2", "", "linux-x64",
    "Thu Jan  1 00:00:00 UTC 1970"};

namespace {

const char kName[] = VX_STR(VX_TESTMOD_NAME);

std::u16string wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

std::u16string valueName(const char *suffix) { return wide(std::string(kName) + suffix); }

vxStatus destroyInstance(void *object) {
    auto *t = static_cast<TestModInstance *>(object);
    vxmkKernel *k = t->header.kernel;
    if (t->peer) k->release(t->peer);
    if (t->entryPeer) k->release(t->entryPeer);
    vxmkPool *pool = t->header.pool;
    k->poolFree(pool, t);
    k->poolDestroy(pool);
    // A counter handed in as a handle is bumped atomically (parallel tests).
    std::u16string counterName = valueName(".destroyCounter");
    void *counter = nullptr;
    uint64_t handleSize = 8;
    if (k->getNamedValue(k, counterName.data(), counterName.size(), VX_NV_HANDLE, &counter,
                         &handleSize) == VX_OK &&
        counter) {
        __atomic_add_fetch(static_cast<int64_t *>(counter), 1, __ATOMIC_SEQ_CST);
        return VX_OK;
    }
    std::u16string n = valueName(".destroys");
    int64_t count = 0;
    uint64_t size = 8;
    if (k->getNamedValue(k, n.data(), n.size(), VX_NV_INTEGER, &count, &size) != VX_OK) count = 0;
    ++count;
    k->setNamedValue(k, n.data(), n.size(), VX_NV_INTEGER, &count, 8);
    return VX_OK;
}

const char *nameOp(TestModInstance *) { return kName; }

void *loadPeerOp(TestModInstance *t, const char16_t *name, uint64_t length) {
    vxmkKernel *k = t->header.kernel;
    void *peer = k->loadExtension(k, name, length, nullptr);
    if (peer) {
        if (t->peer) k->release(t->peer);
        t->peer = peer;
    }
    return peer;
}

vxStatus interfaceVersion(void *, uint64_t *major, uint64_t *minor, uint64_t *patch) {
    if (major) *major = 1;
    if (minor) *minor = 0;
    if (patch) *patch = 0;
    return VX_OK;
}

vxStatus raiseOn(vxmkStatus *sink, vxStatus code, ...) {
    va_list ap;
    va_start(ap, code);
    vxStatus st = sink->raiseStatus(sink, VX_SEV_ERROR, code, ap);
    va_end(ap);
    return st;
}

}  // namespace

extern "C" VX_EXPORT void *VX_TESTMOD_NAME(vxmkKernel *kernel, vxmkStatus *sink) {
    vxmkKernel *k = kernel ? kernel : moduleKernel;
    std::u16string failName = valueName(".failEntry");
    int64_t fail = 0;
    uint64_t size = 8;
    if (k->getNamedValue(k, failName.data(), failName.size(), VX_NV_INTEGER, &fail, &size) ==
            VX_OK &&
        fail == 1) {
        if (sink) raiseOn(sink, VX_E_NOTAVAIL);
        return nullptr;
    }
    const uint64_t attributes[3] = {0, 0, 0};
    vxmkPool *pool = k->createPool(k, attributes, sink, "testmod pool");
    if (!pool) return nullptr;
    auto *t = static_cast<TestModInstance *>(k->poolAlloc(pool, sizeof(TestModInstance),
                                                          VX_ALLOC_ZERO));
    if (!t) {
        k->poolDestroy(pool);
        return nullptr;
    }
    t->header.magic = VX_MAGIC;
    t->header.frameworkVersion = vxFrameworkVersion711;
    t->header.interfaceVersion = interfaceVersion;
    t->header.kernel = k;
    t->header.destroy = destroyInstance;
    t->header.pool = pool;
    t->name = nameOp;
    t->loadPeer = loadPeerOp;

    std::u16string loadName = valueName(".loadInEntry");
    char16_t peer[65];
    uint64_t bytes = sizeof peer - 2;
    if (k->getNamedValue(k, loadName.data(), loadName.size(), VX_NV_TEXT, peer, &bytes) ==
        VX_OK) {
        // Consumed: a cycle of entries loading each other ends after one round.
        k->deleteNamedValue(k, loadName.data(), loadName.size());
        t->entryPeer = k->loadExtension(k, peer, bytes / 2, sink);
    }
    return t;
}
