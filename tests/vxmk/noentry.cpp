// A module with the framework exports but no entry named after it.
#include "vxsupport.h"

extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "test", "tests/vxmk", 0, "vx", "t1", "vxext", "t2", "", "linux-x64",
    "Thu Jan  1 00:00:00 UTC 1970"};
