// Test kit: one booted kernel per test process, and text helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "vx/vxmk.h"
#include "vxsupport.h"

namespace vxtest {

// Boots the kernel once (module path: $VX_MODULE_DIR or the build's module
// folder), sets moduleKernel for code linked into the test, and returns it.
vxmkKernel *kernel();

// The module folder the kernel was booted with.
const std::string &moduleDir();

// UTF-8 <-> UTF-16 for test texts.
std::u16string u16(std::string_view utf8);
std::string u8(std::u16string_view utf16);

// Loads a module by name through the kernel; nullptr on failure.
void *loadModule(const char *name, vxmkStatus *sink = nullptr);

// A fresh pool of the booted kernel (destroy with poolDestroy).
vxmkPool *newPool(const char *name = "test pool");

// A recording status sink of the booted kernel (release with
// kernel()->release), and its entries' texts (UTF-8) and codes.
vxmkStatus *newSink();
std::string sinkText(vxmkStatus *sink, uint64_t index);
vxStatus sinkCode(vxmkStatus *sink, uint64_t index);

// Formats through the kernel's formatter (up to 4096 units).
std::u16string format(const char16_t *fmt, ...);

// A framework object (type "Probe") that counts its destruction in
// *destroyed: made zero-filled from pool, freed into it by its destroy.
struct Probe {
    vxObjectHeader header;
    std::atomic<int> *destroyed;
    int tag;
};
Probe *newProbe(vxmkPool *pool, std::atomic<int> *destroyed, int tag);

// A fixture with a fresh pool for each test.  At the end of the test every
// byte taken from the pool must have been given back; then the pool goes.
// Fixtures built on it call PoolTest::SetUp and PoolTest::TearDown from
// their own.
class PoolTest : public ::testing::Test {
protected:
    explicit PoolTest(const char *poolName) : poolName_(poolName) {}
    void SetUp() override;
    void TearDown() override;
    // Bytes the test holds in the pool now.
    uint64_t outstanding() const;

    vxmkPool *pool = nullptr;
    uint64_t baseline = 0;

private:
    const char *poolName_;
};

// A host lockdown object, installed under the kernel named value
// "VXLOCKDOWN.HANDLE" as a host installs it, for the life of this object
// (one at a time).  Active or not as asked; it refuses the folder and every
// path inside it, and keeps the paths it was asked about.
class Lockdown {
public:
    explicit Lockdown(const std::string &refusedFolder, bool active = true);
    ~Lockdown();
    Lockdown(const Lockdown &) = delete;
    Lockdown &operator=(const Lockdown &) = delete;
    static std::vector<std::u16string> asked();
};

}  // namespace vxtest
