// Shared by the core tests: the vxs3 instance (loaded once by name through
// the kernel), a pool per test that must be empty when the test ends, and
// small string helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "s3servers.h"
#include "vxs3.h"
#include "vxtest.h"

namespace s3core {

inline vxs3Instance *instance() {
    static vxs3Instance *inst = [] {
        vxs3test::isolateEnvironment();
        return static_cast<vxs3Instance *>(vxtest::loadModule("vxs3"));
    }();
    return inst;
}

inline std::string text(const VXU8String *s) {
    return s ? std::string(s->chars, s->length) : std::string("<none>");
}

inline void release(void *object) {
    if (object) vxObjectRelease(object);
}

// A test with its own pool; the pool must hold nothing when the test ends.
class Test : public ::testing::Test {
protected:
    void SetUp() override {
        inst = instance();
        ASSERT_NE(inst, nullptr) << "vxs3 did not load";
        pool = vxtest::newPool("vxs3 core test");
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override {
        if (pool) {
            EXPECT_EQ(vxtest::kernel()->poolOutstanding(pool), 0u) << "objects left in the pool";
            vxtest::kernel()->poolDestroy(pool);
        }
    }
    vxs3Instance *inst = nullptr;
    vxmkPool *pool = nullptr;
};

}  // namespace s3core
