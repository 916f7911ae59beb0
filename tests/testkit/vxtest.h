// Test kit: one booted kernel per test process, and text helpers.
#pragma once

#include <string>
#include <string_view>

#include "vx/vxmk.h"
#include "vxsupport.h"

namespace vxtest {

// Boots the kernel once (module path: $VX_MODULE_DIR or the build's module
// folder), sets moduleKernel for code linked into the test, and returns it.
vxmkKernel *kernel();

// UTF-8 <-> UTF-16 for test texts.
std::u16string u16(std::string_view utf8);
std::string u8(std::u16string_view utf16);

// Loads a module by name through the kernel; nullptr on failure.
void *loadModule(const char *name, vxmkStatus *sink = nullptr);

// A fresh pool of the booted kernel (destroy with poolDestroy).
vxmkPool *newPool(const char *name = "test pool");

}  // namespace vxtest
