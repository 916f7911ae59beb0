// The three framework exports.  Compiled into each module (not into tests),
// since nothing inside a module calls them: the kernel finds them by name.
#include "vxsupport.h"

extern "C" {

VX_EXPORT vxStatus vxextver(vxmkKernel *kernel, uint64_t *major, uint64_t *minor) {
    if (major) *major = 7;
    if (minor) *minor = 1;
    moduleKernel = kernel;
    return VX_OK;
}

VX_EXPORT vxStatus vxextent(vxmkKernel *kernel) {
    moduleKernel = kernel;
    return VX_OK;
}

VX_EXPORT void vxvercn1(uint64_t *record) {
    if (!record) return;
    vxBuildVersionRecord(&moduleVersionTexts, record);
}

}  // extern "C"
