// A module that answers an older framework version.
#include <cstdint>

#include "vx/vxmk.h"

extern "C" __attribute__((visibility("default"))) vxStatus vxextver(vxmkKernel *, uint64_t *major,
                                                                    uint64_t *minor) {
    *major = 6;
    *minor = 0;
    return 0;
}

extern "C" __attribute__((visibility("default"))) void *vxkerneloldver(vxmkKernel *, vxmkStatus *) {
    return nullptr;
}
