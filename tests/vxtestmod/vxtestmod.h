// The instance and object records of vxtestmod, a module built only for the
// support library's tests.
#pragma once

#include "vx/vxmk.h"

extern "C" {

typedef struct vxtestmodInstance vxtestmodInstance;

// A small framework object made from a caller's pool.
typedef struct vxTestObject {
    vxObjectHeader header;
    vxtestmodInstance *instance;  // the instance that made it
    int64_t value;
} vxTestObject;

#define VXTESTMOD_KEEP_MAX 4

struct vxtestmodInstance {
    vxmkModuleHeader header;
    // Makes a "vxTestObject" holding value from pool; none when out of memory.
    vxTestObject *(*makeObject)(vxtestmodInstance *instance, vxmkPool *pool, int64_t value);
    // Loads a module by name and keeps its instance until destroy; none on
    // failure or when VXTESTMOD_KEEP_MAX are kept already.
    void *(*keepModule)(vxtestmodInstance *instance, const char16_t *name, uint64_t length,
                        vxmkStatus *sink);
    // The module's moduleKernel, and the number of its instances alive.
    vxmkKernel *(*moduleKernelOf)(vxtestmodInstance *instance);
    uint64_t (*liveInstances)(vxtestmodInstance *instance);
    uint64_t objectsDestroyed;  // raised by each object's destroy
    uint64_t keptCount;
    void *kept[VXTESTMOD_KEEP_MAX];
};

}  // extern "C"
