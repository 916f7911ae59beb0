// The vxeavl service module: an instance with the module header only.
#include "vx/vxeavl.h"

#include "vxsupport.h"

extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "1.0.0", "platform/services/vxeavl", 1734583200, "vx", "svc", "vxext",
    "vxeavl-1.0.0-linux", "", "linux-x64", "Thu Dec 19 04:40:00 UTC 2024"};

extern "C" VX_EXPORT void *vxeavl(vxmkKernel *kernel, vxmkStatus *sink) {
    return vxModuleInstanceNew(kernel, sink, "vxeavl pool", sizeof(vxeavlInstance),
                               vxInterfaceVersion100, vxModuleInstanceDestroy);
}
