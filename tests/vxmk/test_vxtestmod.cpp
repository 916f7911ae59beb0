// The kernel with the support library's test module, when the build has it.
#include <gtest/gtest.h>

#include <string>

#include "../vxtestmod/vxtestmod.h"
#include "vxtest.h"

namespace {

TEST(VxmkWithTestModule, ObjectsInstancesAndKeptModules) {
    vxmkKernel *k = vxtest::kernel();
    vxmkStatus *sink = vxtest::newSink();
    auto *a = static_cast<vxtestmodInstance *>(vxtest::loadModule("vxtestmod", sink));
    if (!a) {
        EXPECT_EQ(vxtest::sinkCode(sink, 0), VX_E_NOMODULE);
        k->release(sink);
        GTEST_SKIP() << "no vxtestmod in this build";
    }
    EXPECT_EQ(a->moduleKernelOf(a), k);
    auto *b = static_cast<vxtestmodInstance *>(vxtest::loadModule("vxtestmod", sink));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);  // one instance per load, one copy of the code
    EXPECT_EQ(a->liveInstances(a), 2u);

    vxmkPool *pool = vxtest::newPool();
    vxTestObject *o = a->makeObject(a, pool, 42);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->header.objectTag, VX_OBJECT_TAG);
    EXPECT_TRUE(o->header.isA(o, "vxTestObject"));
    k->release(o);  // the kernel's release slot drops the object's last reference
    EXPECT_EQ(a->objectsDestroyed, 1u);
    EXPECT_EQ(k->poolOutstanding(pool), 0u);
    k->poolDestroy(pool);

    std::u16string peer = u"vxkerneltestmod";
    EXPECT_NE(b->keepModule(b, peer.data(), peer.size(), sink), nullptr);
    k->release(b);  // releases the kept module too
    EXPECT_EQ(a->liveInstances(a), 1u);
    k->release(a);
    EXPECT_EQ(sink->count(sink), 0u) << vxtest::sinkText(sink, 0);
    k->release(sink);
}

}  // namespace
