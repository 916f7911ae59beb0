// vxtestmod: a module for the support library's tests.  Its entry follows
// the module-entry order: pool, instance, header and slots, return; a failure
// after the pool gives back what was taken.  The instance can make framework
// objects and keep other modules' instances, which destroy releases.
#include <cstring>

#include "vxsupport.h"
#include "vxtestmod.h"

#ifndef VXTESTMOD_BUILD_TIME
#define VXTESTMOD_BUILD_TIME 0
#define VXTESTMOD_BUILD_DATE "Thu Jan  1 00:00:00 UTC 1970"
#endif

extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "7.1.1-test",              // release
    "vxs3client/tests",        // build tree
    VXTESTMOD_BUILD_TIME,      // seconds since 1970, the moment of the build date
    "vx",                      // group
    "T7",                      // first build token
    "vxext",                   // kind
    "vxtestmod-0000-0000-01",  // second build token
    "",                        // third build token
    "LNXX64",                  // platform
    VXTESTMOD_BUILD_DATE,
};

namespace {

// Goes up by one at the end of a successful entry call and down by one in destroyInstance, through
// atomicAdd in both places.
alignas(8) volatile uint64_t liveCount = 0;

// Reports 1.0.0; a caller may pass null for a part it does not want.
vxStatus interfaceVersion100(void *, uint64_t *major, uint64_t *minor, uint64_t *patch) {
    if (major) *major = 1;
    if (minor) *minor = 0;
    if (patch) *patch = 0;
    return VX_OK;
}

// Releases in reverse order of loading. The count is lowered and the slot cleared before release
// is called, so the record no longer lists an instance that is being released.
void releaseKept(vxtestmodInstance *t) {
    while (t->keptCount > 0) {
        void *kept = t->kept[--t->keptCount];
        t->kept[t->keptCount] = nullptr;
        // The cast relies on a kept instance starting with its module header, as vxtestmodInstance
        // does.
        auto *h = static_cast<vxmkModuleHeader *>(kept);
        if (h && h->release) h->release(kept);
    }
}

vxStatus destroyInstance(void *instance) {
    auto *t = static_cast<vxtestmodInstance *>(instance);
    if (!t) return VX_E_INVALID;
    releaseKept(t);
    // The instance lives in this pool, so the pointer is copied out before the free; reading
    // t->header afterwards would touch freed memory.
    vxmkPool *pool = t->header.pool;
    vxmkPoolFree(pool, t);
    vxmkPoolDestroy(pool);
    // Adding the all-ones value wraps around and so subtracts one: 3 becomes 2.
    atomicAdd(&liveCount, ~uint64_t{0});
    return VX_OK;
}

// Writes to the instance that made the object, so that instance must outlive the object even when
// the object came from another pool.
vxStatus destroyObject(void *object) {
    auto *o = static_cast<vxTestObject *>(object);
    if (o->instance) atomicAdd(&o->instance->objectsDestroyed, 1);
    vxmkPoolFree(o->header.pool, o);
    return VX_OK;
}

vxTestObject *makeObject(vxtestmodInstance *t, vxmkPool *pool, int64_t value) {
    if (!t || !pool) return nullptr;
    auto *o = static_cast<vxTestObject *>(vxmkPoolAlloc(pool, sizeof(vxTestObject), VX_ALLOC_ZERO));
    if (!o) return nullptr;
    vxObjectInit(&o->header, "vxTestObject", destroyObject, pool);
    o->instance = t;
    o->value = value;
    return o;
}

void *keepModule(vxtestmodInstance *t, const char16_t *name, uint64_t length, vxmkStatus *sink) {
    // A full table is refused before loading, so no instance is loaded without a slot to release
    // it from. With four kept, a fifth call returns null and leaves sink untouched.
    if (!t || t->keptCount >= VXTESTMOD_KEEP_MAX) return nullptr;
    void *instance = vxmkLoadExtension(moduleKernel, name, length, sink);
    if (instance) t->kept[t->keptCount++] = instance;
    return instance;
}

vxmkKernel *moduleKernelOf(vxtestmodInstance *) { return moduleKernel; }

// Adding zero reads the count atomically without changing it.
uint64_t liveInstances(vxtestmodInstance *) { return atomicAdd(&liveCount, 0); }

}  // namespace

extern "C" VX_EXPORT void *vxtestmod(vxmkKernel *kernel, vxmkStatus *sink) {
    vxmkKernel *k = kernel ? kernel : moduleKernel;
    if (!k) return nullptr;
    const uint64_t attributes[3] = {0, 0, 0};
    vxmkPool *pool = vxmkCreatePool(k, attributes, sink, "vxtestmod pool");
    if (!pool) {
        if (sink) raiseStatus(sink, VX_SEV_ERROR, VX_E_NOMEM);
        return nullptr;
    }
    auto *t = static_cast<vxtestmodInstance *>(
        vxmkPoolAlloc(pool, sizeof(vxtestmodInstance), VX_ALLOC_ZERO));
    if (!t) {
        vxmkPoolDestroy(pool);
        if (sink) raiseStatus(sink, VX_SEV_ERROR, VX_E_NOMEM);
        return nullptr;
    }
    t->header.magic = VX_MAGIC;
    t->header.frameworkVersion = vxFrameworkVersion711;
    t->header.interfaceVersion = interfaceVersion100;
    t->header.kernel = k;
    t->header.destroy = destroyInstance;
    t->header.pool = pool;
    t->makeObject = makeObject;
    t->keepModule = keepModule;
    t->moduleKernelOf = moduleKernelOf;
    t->liveInstances = liveInstances;
    // Counted only once the instance is complete, so the failure returns above have no count to
    // undo.
    atomicAdd(&liveCount, 1);
    return t;
}
