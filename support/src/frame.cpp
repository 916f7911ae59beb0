// Module frame: the kernel variable, the standard release and type test of
// object headers, and the version queries every module shares.
#include <atomic>
#include <cstring>

#include "vxsupport.h"

extern "C" {

vxmkKernel *moduleKernel = nullptr;

// Only the call that sees the old count 1 runs destroy: with two holders, the first fetch_sub
// returns 2 and just leaves, the second returns 1 and destroys. The acquire-release order makes
// writes by earlier holders visible to destroy. Null, or a header without the magic, is ignored.
void vxStandardRelease(void *object) {
    auto *h = static_cast<vxObjectHeader *>(object);
    if (!h || h->magic != VX_MAGIC) return;
    std::atomic_ref<uint64_t> count(h->refCount);
    if (count.fetch_sub(1, std::memory_order_acq_rel) == 1 && h->destroy) h->destroy(object);
}

uint8_t vxStandardIsA(void *object, const char *typeName) {
    auto *h = static_cast<const vxObjectHeader *>(object);
    if (!h || !typeName || h->magic != VX_MAGIC || !h->typeName) return 0;
    return std::strcmp(h->typeName, typeName) == 0 ? 1 : 0;
}

// Writes plain, non-atomic fields, so it must finish before another thread can see the object. The
// caller starts with the one reference counted here. The name is kept as a pointer, not copied, so
// its text must outlive the object.
void vxObjectInit(vxObjectHeader *header, const char *typeName,
                  vxStatus (*destroy)(void *object), vxmkPool *pool) {
    header->magic = VX_MAGIC;
    header->reserved0 = 0;
    header->typeName = typeName;
    header->release = vxStandardRelease;
    header->refCount = 1;
    header->objectTag = VX_OBJECT_TAG;
    header->isA = vxStandardIsA;
    header->destroy = destroy;
    header->pool = pool;
}

// The magic is not tested here, unlike in vxStandardRelease. The caller must already hold a
// reference, or the object could be destroyed before the count goes up.
void *vxObjectRetain(void *object) {
    if (object) atomicAdd(&static_cast<vxObjectHeader *>(object)->refCount, 1);
    return object;
}

void vxObjectRelease(void *object) {
    auto *h = static_cast<vxObjectHeader *>(object);
    if (h && h->release) h->release(object);
}

// Asks through the object's own isA slot, so an object with a different type test answers for
// itself.
uint8_t vxObjectIsA(const void *object, const char *typeName) {
    auto *h = static_cast<const vxObjectHeader *>(object);
    if (!h || h->magic != VX_MAGIC || !h->isA) return 0;
    return h->isA(const_cast<void *>(object), typeName);
}

vxStatus vxFrameworkVersion711(void *, uint64_t *major, uint64_t *minor, uint64_t *patch) {
    if (major) *major = 7;
    if (minor) *minor = 1;
    if (patch) *patch = 1;
    return VX_OK;
}

vxStatus vxInterfaceVersion100(void *, uint64_t *major, uint64_t *minor, uint64_t *patch) {
    if (major) *major = 1;
    if (minor) *minor = 0;
    if (patch) *patch = 0;
    return VX_OK;
}

void *vxModuleInstanceNew(vxmkKernel *kernel, vxmkStatus *sink, const char *poolName,
                          uint64_t size, vxmkVersionQuery interfaceVersion,
                          vxStatus (*destroy)(void *instance)) {
    if (!kernel) kernel = moduleKernel;
    // A smaller size would let the header writes below run past the allocation. This exit raises
    // nothing on sink.
    if (!kernel || size < sizeof(vxmkModuleHeader)) return nullptr;
    const uint64_t attributes[3] = {0, 0, 0};
    vxmkPool *pool = vxmkCreatePool(kernel, attributes, nullptr, poolName);
    // The entry's kernel serves the pool: moduleKernel is the same object
    // once the framework exports ran, but need not be set yet.
    auto *header = pool ? static_cast<vxmkModuleHeader *>(
                              kernel->poolAlloc(pool, size, VX_ALLOC_ZERO))
                        : nullptr;
    // Covers both failures: no pool at all, or a pool that could not supply the memory and must be
    // destroyed here.
    if (!header) {
        if (pool) kernel->poolDestroy(pool);
        if (sink) raiseStatus(sink, VX_SEV_ERROR, VX_E_NOMEM);
        return nullptr;
    }
    header->magic = VX_MAGIC;
    header->frameworkVersion = vxFrameworkVersion711;
    header->interfaceVersion = interfaceVersion;
    header->kernel = kernel;
    header->destroy = destroy;
    header->pool = pool;
    return header;
}

vxStatus vxModuleInstanceDestroy(void *instance) {
    auto *header = static_cast<vxmkModuleHeader *>(instance);
    if (!header) return VX_OK;
    // Pool and kernel are read out first because they live in the memory that poolFree gives back.
    vxmkPool *pool = header->pool;
    vxmkKernel *kernel = header->kernel ? header->kernel : moduleKernel;
    header->magic = 0;
    kernel->poolFree(pool, header);
    kernel->poolDestroy(pool);
    return VX_OK;
}

}  // extern "C"

namespace {
const char kEmpty[] = "";
// A missing text becomes the address of an empty one, so a text word is never zero.
inline uint64_t textWord(const char *text) {
    return reinterpret_cast<uint64_t>(text ? text : kEmpty);
}
}  // namespace

// The header counts words from 1, so its word 4 is w[3], the only word holding a number rather
// than a text address. Words from w[17] on stay zero. The record points at the texts without
// copying them, and needs room for VX_VERSION_WORDS entries.
extern "C" void vxBuildVersionRecord(const vxModuleVersionTexts *t, uint64_t *record) {
    static const char kVersion[] = "version";
    static const char kColons[] = "::";
    static const char kHotfix[] = VX_HOTFIX_SLOT;
    static const char kImage[] = VX_IMAGE_SLOT;
    // 65 characters plus the terminating zero make 66.
    static_assert(sizeof(kHotfix) == 66 && sizeof(kImage) == 66, "fixed-width slots of 65");
    uint64_t w[VX_VERSION_WORDS] = {};
    w[0] = textWord(t->release);
    w[1] = textWord(t->buildTree);
    w[2] = textWord(kEmpty);
    w[3] = static_cast<uint64_t>(t->buildTime);
    w[4] = textWord(t->group);
    w[5] = textWord(t->token1);
    w[6] = textWord(t->kind);
    w[7] = textWord(t->token2);
    w[8] = textWord(kEmpty);
    w[9] = textWord(kVersion);
    w[10] = textWord(kColons);
    w[11] = textWord(kEmpty);
    w[12] = textWord(kHotfix);
    w[13] = textWord(t->token3);
    w[14] = textWord(kImage);
    w[15] = textWord(t->platform);
    w[16] = textWord(t->buildDate);
    for (int i = 0; i < VX_VERSION_WORDS; ++i) record[i] = w[i];
}
