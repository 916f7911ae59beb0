// The kernel of a bench program: booted once with the modules of
// $VX_MODULE_DIR (else of fallbackDir), and set as moduleKernel for the code
// linked into the program.  nullptr when the boot fails.
#pragma once

#include <cstdlib>

#include "vx/vxmk.h"
#include "vxsupport.h"

inline vxmkKernel *bootBench(const char *fallbackDir, const char *programPath) {
    const char *dir = std::getenv("VX_MODULE_DIR");
    static vxmkBootRecord record{};
    record.size = sizeof record;
    record.modulePath = dir && *dir ? dir : fallbackDir;
    record.programPath = programPath;
    vxmkKernel *kernel = vxBoot6(&record);
    if (kernel) moduleKernel = kernel;
    return kernel;
}
