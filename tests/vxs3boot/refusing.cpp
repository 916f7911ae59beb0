// A kernel library that refuses to boot: it keeps what the loader handed it
// (the boot record, the install-path slot) for the test to read, and returns
// no kernel.
#include <cstring>

#include "vx/vxmk.h"

#define REFUSING_EXPORT __attribute__((visibility("default")))

extern "C" {

REFUSING_EXPORT vxmkBootRecord refusingRecord = {};
REFUSING_EXPORT char refusingModulePath[4096] = {};
REFUSING_EXPORT char refusingProgramPath[4096] = {};
REFUSING_EXPORT void *refusingInstallSlot = nullptr;
REFUSING_EXPORT int refusingBoots = 0;

REFUSING_EXPORT void setinstallpath(void *slot) { refusingInstallSlot = slot; }

REFUSING_EXPORT vxmkKernel *vxBoot6(vxmkBootRecord *record) {
    ++refusingBoots;
    if (record) {
        refusingRecord = *record;
        if (record->modulePath)
            std::strncpy(refusingModulePath, record->modulePath, sizeof refusingModulePath - 1);
        if (record->programPath)
            std::strncpy(refusingProgramPath, record->programPath, sizeof refusingProgramPath - 1);
    }
    return nullptr;
}

}  // extern "C"
