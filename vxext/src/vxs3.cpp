// The S3 library's module entry and instance: the pool, the logger, the eight
// modules the library works through, the instance's slots and its destroy.
#include <cstring>
#include <new>

#include "vxs3internal.h"

#ifndef VXS3_BUILD_TIME
// The guard tests only the time, so a build that passes VXS3_BUILD_TIME must pass VXS3_BUILD_DATE
// as well. The defaults, 0 and the date text, name the same moment.
#define VXS3_BUILD_TIME 0
#define VXS3_BUILD_DATE "Thu Jan  1 00:00:00 UTC 1970"
#endif

extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "7.1.1",                   // release
    "vxs3client/vxext/src",    // build tree
    VXS3_BUILD_TIME,           // seconds since 1970, the moment of the build date
    "vx",                      // group
    "S3",                      // first build token
    "vxext",                   // kind
    "vxs3-0200-0000-000001",   // second build token
    "",                        // third build token
    "LNXX64",                  // platform
    VXS3_BUILD_DATE,
};

namespace {

constexpr char16_t kLoggerName[] = u"App.vx.s3";

// Each out pointer is optional: a caller that wants just the major number passes null for the
// other two.
vxStatus interfaceVersion(void *, uint64_t *major, uint64_t *minor, uint64_t *patch) {
    if (major) *major = VXS3_INTERFACE_MAJOR;
    if (minor) *minor = VXS3_INTERFACE_MINOR;
    if (patch) *patch = VXS3_INTERFACE_PATCH;
    return VX_OK;
}

// Reads the instance through vxmkModuleHeader, so a module's instance must begin with that header.
// The pointer is taken by reference and nulled, and a null one is skipped, which lets a partly
// loaded set be released.
void releaseModule(void *&instance) {
    if (!instance) return;
    auto *h = static_cast<vxmkModuleHeader *>(instance);
    if (h->release) h->release(instance);
    instance = nullptr;
}

// Releases the loaded modules in the order vxioe, vxarray, wbclient,
// vxdictionary, vxexml, vxeavl, vxstring, tlspipe (missing ones skipped).
void releaseModules(vxs3Instance *inst) {
    // The fields have different pointer types and a void *& cannot bind to them, so each one
    // passes through p and is then nulled by hand.
    void *p;
    p = inst->vxioe, releaseModule(p), inst->vxioe = nullptr;
    p = inst->vxarray, releaseModule(p), inst->vxarray = nullptr;
    p = inst->wbclient, releaseModule(p), inst->wbclient = nullptr;
    p = inst->vxdictionary, releaseModule(p), inst->vxdictionary = nullptr;
    p = inst->vxexml, releaseModule(p), inst->vxexml = nullptr;
    p = inst->vxeavl, releaseModule(p), inst->vxeavl = nullptr;
    p = inst->vxstring, releaseModule(p), inst->vxstring = nullptr;
    p = inst->tlspipe, releaseModule(p), inst->tlspipe = nullptr;
    // This pointer was taken from vxstring, not loaded on its own, so it is cleared along with the
    // modules and never released.
    inst->instanceInterface = nullptr;
}

vxStatus destroyInstance(void *instance) {
    auto *inst = static_cast<vxs3Instance *>(instance);
    if (!inst) return VX_OK;
    releaseModules(inst);
    // The pool pointer lives in the instance's header, so it is copied out before that memory is
    // freed. Modules go first, because their pointers are in the same memory.
    vxmkPool *pool = inst->header.pool;
    vxmkPoolFree(pool, inst);
    vxmkPoolDestroy(pool);
    return VX_OK;
}

void *load(vxmkKernel *kernel, const char16_t *name, vxmkStatus *sink) {
    return vxmkLoadExtension(kernel, name, wideStrLength(name), sink);
}

void noMemory(vxmkStatus *sink) {
    if (sink) raiseStatus(sink, VX_SEV_ERROR, VX_E_NOMEM);
}

vxStatus validBucketNameSlot(vxs3Instance *inst, const char *name, uint8_t *valid) {
    return vxs3ValidBucketName(inst, name, valid);
}

void *entry(vxmkKernel *kernel, vxmkStatus *sink) {
    // A null kernel falls back to moduleKernel. With neither there is nothing to allocate from,
    // and null is returned without touching sink.
    vxmkKernel *k = kernel ? kernel : moduleKernel;
    if (!k) return nullptr;

    // The logger and the module's pool.
    vxmkLogger *logger = k->kernelLogService
                             ? vxmkGetLogger(k->kernelLogService, kLoggerName,
                                             wideStrLength(kLoggerName))
                             : nullptr;
    // Held for the whole module, not per instance: each call of the entry replaces it, even one
    // that fails further down.
    vxs3ModuleLogger = logger;
    const uint64_t attributes[3] = {0, 0, 0};
    vxmkPool *pool = vxmkCreatePool(k, attributes, nullptr, "vxs3 pool");
    // Both results are tested together, so on failure just the pool may need undoing.
    if (!logger || !pool) {
        if (pool) vxmkPoolDestroy(pool);
        noMemory(sink);
        return nullptr;
    }

    // The instance, zero-filled, with its header.
    auto *inst =
        static_cast<vxs3Instance *>(vxmkPoolAlloc(pool, sizeof(vxs3Instance), VX_ALLOC_ZERO));
    if (!inst) {
        noMemory(sink);
        vxmkPoolDestroy(pool);
        return nullptr;
    }
    // Fields not set from here on stay zero from VX_ALLOC_ZERO. The undo of a failed load depends
    // on that, since it tells loaded modules from missing ones by null.
    inst->header.magic = VX_MAGIC;
    inst->header.frameworkVersion = vxFrameworkVersion711;
    inst->header.interfaceVersion = interfaceVersion;
    inst->header.destroy = destroyInstance;
    inst->header.pool = pool;
    inst->logger = logger;
    inst->showAuth = 0;
    inst->showParallel = 0;

    // The modules, in this order; the first that fails undoes the rest.
    bool loaded = (inst->tlspipe = static_cast<tlspipeInstance *>(load(k, u"tlspipe", sink))) &&
                  (inst->vxstring = static_cast<vxstringInstance *>(load(k, u"vxstring", sink))) &&
                  (inst->vxeavl = static_cast<vxeavlInstance *>(load(k, u"vxeavl", sink))) &&
                  (inst->vxexml = static_cast<vxexmlInstance *>(load(k, u"vxexml", sink))) &&
                  (inst->wbclient = static_cast<wbclientInstance *>(load(k, u"wbclient", sink))) &&
                  (inst->vxdictionary =
                       static_cast<vxdictionaryInstance *>(load(k, u"vxdictionary", sink))) &&
                  (inst->vxarray = static_cast<vxarrayInstance *>(load(k, u"vxarray", sink))) &&
                  (inst->vxioe = static_cast<vxioeInstance *>(load(k, u"vxioe", sink)));
    // The && chain stops at the first null. If vxeavl fails, for example, tlspipe and vxstring are
    // set and the other six fields are null, so releaseModules releases just those two. The sink
    // was already handed to load, so nothing more is reported here.
    if (!loaded) {
        releaseModules(inst);
        vxmkPoolFree(pool, inst);
        vxmkPoolDestroy(pool);
        return nullptr;
    }

    // The slots.
    inst->instanceInterface = inst->vxstring->instanceInterface;
    // Slots are filled after the last step that can return null, so a caller never receives an
    // instance with some of them missing.
    inst->vxs3ConnectionCreate = vxs3ConnectionCreate;
    vxs3ACLInstall(inst);
    inst->vxs3ValidBucketName = validBucketNameSlot;
    vxs3LocationInstall(inst);
    inst->vxs3ReadConfig = vxs3ReadConfig;
    vxs3FileInstall(inst);
    return inst;
}

}  // namespace

// C++ exceptions must not cross this C entry point. Whatever is thrown inside becomes an
// out-of-memory status and a null instance.
extern "C" VX_EXPORT void *vxs3(vxmkKernel *kernel, vxmkStatus *sink) {
    try {
        return entry(kernel, sink);
    } catch (...) {
        noMemory(sink);
        return nullptr;
    }
}
