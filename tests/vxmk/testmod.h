// The instance of the kernel's test modules (built from testmod.cpp under
// several names).
#pragma once

#include "vx/vxmk.h"

extern "C" {

struct TestModInstance {
    vxmkModuleHeader header;
    // Answers the module's own name.
    const char *(*name)(TestModInstance *instance);
    // Loads another module through the kernel and keeps it (released in destroy).
    void *(*loadPeer)(TestModInstance *instance, const char16_t *name, uint64_t length);
    void *peer;
    void *entryPeer;  // loaded by the entry when "<name>.loadInEntry" names a module
};

}  // extern "C"
