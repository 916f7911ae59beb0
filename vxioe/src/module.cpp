// The module entry `vxioe`, the instance and its destroy operation.
#include <cstring>

#include "internal.h"
#include "memfile.h"

// Builds the module's instance and takes it down again. The entry creates a pool, allocates a
// zeroed instance in it, obtains the text converters, then fills the header and the operation
// table that callers work through. The header's destroy operation, destroyInstance, also cleans up
// when the converters cannot be had. The first kernel seen is kept in moduleKernel and serves
// later calls that pass none.
extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "vxioe 7.2.1",              // release
    "vxs3client/vxioe",         // build tree
    1704067200,                 // build time: 2024-01-01 00:00:00 UTC
    "vxcore",                   // group
    "V1",                       // first build token
    "vxext",                    // kind
    "vxioe-linux-x64-r721",     // second build token
    "ioe",                      // third build token
    "LAX",                      // platform
    "Mon Jan  1 00:00:00 UTC 2024",
};

namespace ioe {
namespace {

constexpr uint64_t kModulePoolAttribute = 0x800000;

// Each output is optional. The numbers repeat the release text 7.2.1 above, so both must change
// together.
vxStatus interfaceVersion(void *, uint64_t *major, uint64_t *minor, uint64_t *patch) {
    if (major) *major = 7;
    if (minor) *minor = 2;
    if (patch) *patch = 1;
    return VX_OK;
}

// Also runs on an instance whose setup stopped early, so each resource is tested before it is
// released.
vxStatus destroyInstance(void *object) {
    auto *inst = static_cast<vxioeInstance *>(object);
    if (!inst) return VX_OK;
    if (inst->decoder) vxmkNlsReleaseConverter(inst->decoder);
    if (inst->encoder) vxmkNlsReleaseConverter(inst->encoder);
    inst->decoder = inst->encoder = nullptr;
    inst->tempCounter = 0;
    inst->objectTag = 0;
    // Needs inst->kernel, so it runs while the instance still exists. When setup failed at the
    // converters that field is still null, and the call leaves the process's published context
    // alone.
    memFileContextDrop(inst);
    // Copied to locals because the instance lies in the pool being destroyed. The entry sets both
    // to the same pool, and the comparison keeps it from being destroyed twice.
    vxmkPool *owner = inst->poolOwner, *pool = inst->pool;
    if (pool && pool != owner) vxmkPoolDestroy(pool);
    if (owner) vxmkPoolDestroy(owner);
    return VX_OK;
}

vxStatus unsupported(vxioeInstance *) { return VXIOE_E_NOTAVAIL; }

}  // namespace
}  // namespace ioe

using namespace ioe;

// Any failure, exceptions included, is answered with null.
extern "C" VX_EXPORT void *vxioe(vxmkKernel *kernel, vxmkStatus *sink) {
    try {
        if (!kernel) kernel = moduleKernel;
        if (!kernel) return nullptr;
        if (!moduleKernel) moduleKernel = kernel;
        const uint64_t attributes[3] = {kModulePoolAttribute, 0, 0};
        vxmkPool *pool = vxmkCreatePool(kernel, attributes, sink, "vxioe pool");
        if (!pool) return nullptr;
        auto *inst = static_cast<vxioeInstance *>(
            vxmkPoolAlloc(pool, sizeof(vxioeInstance), VX_ALLOC_ZERO));
        if (!inst) {
            vxmkPoolDestroy(pool);
            return nullptr;
        }
        // Set before the first step that can fail into destroyInstance, which frees the instance
        // through these two fields.
        inst->poolOwner = pool;
        inst->pool = pool;
        vxmkNls *nls = kernel->kernelNls;
        if (nls) {
            int32_t enc = vxmkNlsDefaultEncoding(nls);
            inst->decoder = vxmkNlsDecoder(nls, enc);
            inst->encoder = vxmkNlsEncoder(nls, enc);
        }
        // Both converters are required. If only one was made, destroyInstance releases that one
        // and skips the null.
        if (!nls || !inst->decoder || !inst->encoder) {
            destroyInstance(inst);
            return nullptr;
        }
        inst->nls = nls;

        inst->header.magic = VX_MAGIC;
        inst->header.frameworkVersion = vxFrameworkVersion711;
        inst->header.interfaceVersion = interfaceVersion;
        inst->header.kernel = kernel;
        inst->header.destroy = destroyInstance;

        inst->openDirectory = vxioeOpenDirectory;
        inst->open = vxioeOpen;
        inst->fullPath = vxioeFullPath;
        inst->freePath = vxioeFreePath;
        inst->splitPath = vxioeSplitPath;
        inst->free = vxioeFree;
        inst->copy = vxioeCopy;
        inst->exists = vxioeExists;
        inst->makeDirectory = vxioeMakeDirectory;
        inst->remove = vxioeDelete;
        inst->rename = vxioeRename;
        inst->info = vxioeInfo;
        inst->fsInfo = vxioeFSInfo;
        inst->tempName = vxioeTempName;
        // The same function as freePath, offered in a second slot.
        inst->freePath2 = vxioeFreePath;
        inst->directoryList = vxioeDirectoryList;
        inst->openTextFile = vxioeOpenTextFile;
        inst->unsupported = unsupported;
        // These three operations work on the context shared by the process, not on state of this
        // instance.
        inst->memFileRegister = memFileRegister;
        inst->memFileRemove = memFileRemove;
        inst->memFileContextPool = memFileContextPool;

        // From here on, destroying the instance also drops the in-memory file context.
        inst->kernel = kernel;
        inst->tempCounter = 0;
        inst->objectTag = VX_OBJECT_TAG;
        inst->system = systemCalls();

        // Holds the buffer's capacity in bytes going in and the text's bytes coming out; a result
        // of 12 gives a length of 6 characters.
        uint64_t size = sizeof inst->hostName;
        if (vxmkGetNamedValue(kernel, u"host.hostname", 13, VX_NV_TEXT, inst->hostName, &size) ==
                VX_OK &&
            size <= sizeof inst->hostName) {
            inst->hostNameLength = size / 2;
        } else {
            // A missing host name does not fail the load. The buffer is cleared so that no partial
            // text remains.
            inst->hostNameLength = 0;
            std::memset(inst->hostName, 0, sizeof inst->hostName);
        }
        return inst;
    } catch (...) {
        return nullptr;
    }
}
