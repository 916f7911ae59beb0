// The vxeeam service module: an instance with the module header only.
#include "vx/vxeeam.h"

#include "vxsupport.h"

extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "1.0.0", "platform/services/vxeeam", 1734583200, "vx", "svc", "vxext",
    "vxeeam-1.0.0-linux", "", "linux-x64", "Thu Dec 19 04:40:00 UTC 2024"};

namespace {

vxStatus interfaceVersion100(void *, uint64_t *major, uint64_t *minor, uint64_t *patch) {
    if (major) *major = 1;
    if (minor) *minor = 0;
    if (patch) *patch = 0;
    return VX_OK;
}

vxStatus instanceDestroy(void *object) {
    auto *inst = static_cast<vxeeamInstance *>(object);
    vxmkPool *pool = inst->header.pool;
    moduleKernel->poolFree(pool, inst);
    moduleKernel->poolDestroy(pool);
    return VX_OK;
}

}  // namespace

extern "C" VX_EXPORT void *vxeeam(vxmkKernel *kernel, vxmkStatus *sink) {
    vxmkKernel *k = kernel ? kernel : moduleKernel;
    if (!k) return nullptr;
    const uint64_t attributes[3] = {0, 0, 0};
    vxmkPool *pool = k->createPool(k, attributes, sink, "vxeeam pool");
    if (!pool) return nullptr;
    auto *inst = static_cast<vxeeamInstance *>(k->poolAlloc(pool, sizeof(vxeeamInstance), VX_ALLOC_ZERO));
    if (!inst) {
        if (sink) raiseStatus(sink, VX_SEV_ERROR, VX_E_NOMEM);
        k->poolDestroy(pool);
        return nullptr;
    }
    inst->header.magic = VX_MAGIC;
    inst->header.frameworkVersion = vxFrameworkVersion711;
    inst->header.interfaceVersion = interfaceVersion100;
    inst->header.destroy = instanceDestroy;
    inst->header.pool = pool;
    return inst;
}
