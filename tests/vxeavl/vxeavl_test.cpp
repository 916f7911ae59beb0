// The two header-only service modules load, answer their versions and go.
#include <gtest/gtest.h>

#include "vx/vxeavl.h"
#include "vx/vxeeam.h"
#include "vxtest.h"

namespace {

// Loads both modules twice by name, keeps the two handles open together, checks each one's header
// and only then releases them. Every call takes its own handle, since the functions hang off the
// header.
TEST(HeaderOnlyModules, LoadAnswerAndRelease) {
    for (const char *name : {"vxeavl", "vxeeam"}) {
        SCOPED_TRACE(name);
        auto *first = static_cast<vxmkModuleHeader *>(vxtest::loadModule(name));
        auto *second = static_cast<vxmkModuleHeader *>(vxtest::loadModule(name));
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        for (vxmkModuleHeader *h : {first, second}) {
            EXPECT_EQ(h->magic, VX_MAGIC);
            uint64_t major = 0, minor = 0, patch = 0;
            EXPECT_EQ(h->frameworkVersion(h, &major, &minor, &patch), VX_OK);
            // The three parts are folded into one number for a single comparison: 7, 1 and 1 give
            // 70000 + 100 + 1.
            EXPECT_EQ(major * 10000 + minor * 100 + patch, 70101u);
            EXPECT_EQ(h->interfaceVersion(h, &major, &minor, &patch), VX_OK);
            EXPECT_EQ(major * 10000 + minor * 100 + patch, 10000u);
            ASSERT_NE(h->release, nullptr);
            ASSERT_NE(h->pool, nullptr);
        }
        first->release(first);
        second->release(second);
    }
}

}  // namespace
