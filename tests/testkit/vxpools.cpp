/*
 * Replaces three function pointers in a kernel with wrappers that log their arguments in the
 * static lists of PoolSlots, then forward to the saved originals unless a fail flag is set. The
 * constructor saves the originals and empties the lists; the destructor puts the pointers back but
 * leaves the lists readable.
 */
#include "vxpools.h"

#include <cstring>

namespace vxtest {
namespace {

// A second PoolSlots on the same kernel would save the wrappers here as originals, and they would
// then call themselves without end.
vxmkPool *(*realCreate)(vxmkKernel *, const uint64_t *, vxmkStatus *, const char *) = nullptr;
void *(*realAlloc)(vxmkPool *, uint64_t, uint32_t) = nullptr;
void (*realDestroy)(vxmkPool *) = nullptr;

vxmkPool *create(vxmkKernel *k, const uint64_t a[3], vxmkStatus *sink, const char *name) {
    PoolSlots::names.push_back(name ? name : "");
    // Flattened: the values for names[i] start at index 3 * i, refused creations included.
    PoolSlots::attributes.insert(PoolSlots::attributes.end(), a, a + 3);
    if (PoolSlots::failCreate) return nullptr;
    vxmkPool *p = realCreate(k, a, sink, name);
    PoolSlots::created.push_back(p);
    return p;
}

void *alloc(vxmkPool *p, uint64_t size, uint32_t f) {
    PoolSlots::flags.push_back(f);
    if (PoolSlots::failAlloc) return nullptr;
    void *m = realAlloc(p, size, f);
    if (m && !(f & VX_ALLOC_ZERO)) std::memset(m, 0xa5, size);
    return m;
}

void destroy(vxmkPool *p) {
    PoolSlots::destroyed.push_back(p);
    realDestroy(p);
}

}  // namespace

PoolSlots::PoolSlots(vxmkKernel *k) : kernel_(k) {
    realCreate = k->createPool;
    realAlloc = k->poolAlloc;
    realDestroy = k->poolDestroy;
    names.clear();
    attributes.clear();
    flags.clear();
    created.clear();
    destroyed.clear();
    failCreate = failAlloc = false;
    k->createPool = create;
    k->poolAlloc = alloc;
    k->poolDestroy = destroy;
}

PoolSlots::~PoolSlots() {
    kernel_->createPool = realCreate;
    kernel_->poolAlloc = realAlloc;
    kernel_->poolDestroy = realDestroy;
}

}  // namespace vxtest
