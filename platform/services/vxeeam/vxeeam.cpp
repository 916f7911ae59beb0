// The vxeeam service module: an instance with the module header only.
#include "vx/vxeeam.h"

#include "vxsupport.h"

extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "1.0.0", "platform/services/vxeeam", 1734583200, "vx", "svc", "vxext",
    "vxeeam-1.0.0-linux", "", "linux-x64", "Thu Dec 19 04:40:00 UTC 2024"};

extern "C" VX_EXPORT void *vxeeam(vxmkKernel *kernel, vxmkStatus *sink) {
    return vxModuleInstanceNew(kernel, sink, "vxeeam pool", sizeof(vxeeamInstance),
                               vxInterfaceVersion100, vxModuleInstanceDestroy);
}
