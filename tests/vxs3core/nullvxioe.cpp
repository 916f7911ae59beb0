// A stand-in for vxioe whose entry gives nothing: a load of vxs3 that finds
// it first must fail after loading its other seven modules, and undo them.
#include "vxsupport.h"

extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "test", "tests/vxs3core", 0, "vx", "t1", "vxext", "t2", "", "LNXX64",
    "Thu Jan  1 00:00:00 UTC 1970"};

extern "C" VX_EXPORT void *vxioe(vxmkKernel *, vxmkStatus *) { return nullptr; }
