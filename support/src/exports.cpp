// The three framework exports.  Compiled into each module (not into tests),
// since nothing inside a module calls them: the kernel finds them by name.
#include <atomic>

#include "vxsupport.h"

namespace {
// Loads of a module on several threads may each set the (same) kernel.
inline void keepKernel(vxmkKernel *kernel) {
    std::atomic_ref<vxmkKernel *>(moduleKernel).store(kernel, std::memory_order_release);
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
