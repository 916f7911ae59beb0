// The three framework exports.  Compiled into each module (not into tests),
// since nothing inside a module calls them: the kernel finds them by name.
#include <atomic>

#include "vxsupport.h"

namespace {
// Loads of a module on several threads may each set the (same) kernel.  A
// later load of the same kernel writes nothing, so threads of an earlier load
// that read moduleKernel without an atomic see no concurrent store.
inline void keepKernel(vxmkKernel *kernel) {
    std::atomic_ref<vxmkKernel *> kept(moduleKernel);
    if (kept.load(std::memory_order_acquire) != kernel)
        kept.store(kernel, std::memory_order_release);
}
}  // namespace

extern "C" {

VX_EXPORT vxStatus vxextver(vxmkKernel *kernel, uint64_t *major, uint64_t *minor) {
    if (major) *major = 7;
    if (minor) *minor = 1;
    keepKernel(kernel);
    return VX_OK;
}

VX_EXPORT vxStatus vxextent(vxmkKernel *kernel) {
    keepKernel(kernel);
    return VX_OK;
}

VX_EXPORT void vxvercn1(uint64_t *record) {
    if (!record) return;
    vxBuildVersionRecord(&moduleVersionTexts, record);
}

}  // extern "C"
