// Loads vxtestmod by name through the kernel: the framework exports, the
// version record, the entry's order and failure path, framework objects, and
// the release of the instance with everything it holds.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "vxpools.h"
#include "vxtest.h"
#include "vxtestmod.h"

namespace {

// The cast holds only because the name loaded here is that of the module whose entry builds a
// vxtestmodInstance. With the default null sink, a null result is the one sign of a failed load,
// so callers test the pointer before they use it.
vxtestmodInstance *load(vxmkStatus *sink = nullptr) {
    return static_cast<vxtestmodInstance *>(vxtest::loadModule("vxtestmod", sink));
}

// The function must return void because ASSERT_NE leaves through a plain return. A failed check
// therefore ends this helper and not the calling test. After the call t must not be read again.
void releaseInstance(vxtestmodInstance *t) {
    ASSERT_NE(t->header.release, nullptr);
    t->header.release(t);
}

// The module file as the kernel opened it (the handle is the kernel's load,
// counted once more; closed at the end of the test).
struct ModuleFile {
    ModuleFile() {
        std::string path = vxtest::moduleDir() + "/libvxtestmod.so";
        // When the module is already mapped, dlopen hands back the same image with its count
        // raised, so symbols found here share their static data with the loaded instance.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~ModuleFile() {
        if (handle) dlclose(handle);
    }
    // A name that is not exported comes back as null, which the tests use to prove that internal
    // functions stay hidden.
    template <typename F>
    F symbol(const char *name) {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    void *handle = nullptr;
};

class VxTestMod : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use the
    // kernel without checking it again.
    void SetUp() override { ASSERT_NE(vxtest::kernel(), nullptr); }
};

TEST_F(VxTestMod, EntryBuildsTheInstance) {
    vxtestmodInstance *t = load();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->header.magic, VX_MAGIC);
    // Compares the bytes as they lie in memory, which fixes the byte order of the magic as well as
    // its value.
    EXPECT_EQ(std::memcmp(&t->header.magic, "nevo", 4), 0);
    EXPECT_NE(t->header.release, nullptr);  // filled by the kernel
    EXPECT_NE(t->header.pool, nullptr);
    EXPECT_EQ(t->header.kernel, vxtest::kernel());
    EXPECT_EQ(t->moduleKernelOf(t), vxtest::kernel());
    // Asking three times shows that the version calls give the same answer whenever they are made.
    for (int i = 0; i < 3; ++i) {
        uint64_t major = 0, minor = 0, patch = 0;
        EXPECT_EQ(t->header.frameworkVersion(t, &major, &minor, &patch), VX_OK);
        // Packs the three parts into one number: 7 * 10000 + 1 * 100 + 1 = 70101, which is version
        // 7.1.1.
        EXPECT_EQ(major * 10000 + minor * 100 + patch, 70101u);
        // The outputs start at 9 so that a part left unwritten shows. Three untouched values would
        // give 90909 instead of the 10000 that stands for 1.0.0.
        major = minor = patch = 9;
        EXPECT_EQ(t->header.interfaceVersion(t, &major, &minor, &patch), VX_OK);
        EXPECT_EQ(major * 10000 + minor * 100 + patch, 10000u);
    }
    // The instance lives in the module's own pool.
    EXPECT_GE(vxtest::kernel()->poolOutstanding(t->header.pool), sizeof(vxtestmodInstance));
    releaseInstance(t);
}

TEST_F(VxTestMod, EachLoadIsItsOwnInstance) {
    vxtestmodInstance *a = load();
    vxtestmodInstance *b = load();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a->header.pool, b->header.pool);
    // The count belongs to the module and not to one instance, so a also sees b. It is exact only
    // while no other test leaves an instance behind.
    EXPECT_EQ(a->liveInstances(a), 2u);
    releaseInstance(a);
    EXPECT_EQ(b->liveInstances(b), 1u);
    releaseInstance(b);
}

TEST_F(VxTestMod, VersionRecordHasTwentySixWords) {
    vxtestmodInstance *t = load();  // keeps the module mapped while its texts are read
    ASSERT_NE(t, nullptr);
    ModuleFile file;
    ASSERT_NE(file.handle, nullptr) << dlerror();
    auto vercn = file.symbol<vxvercn1Fn>("vxvercn1");
    ASSERT_NE(vercn, nullptr);
    // Six extra words follow the record as a guard area. The fill pattern is not zero, so the zero
    // words checked below must have been written by the call.
    uint64_t record[VX_VERSION_WORDS + 6];
    for (auto &w : record) w = 0x5A5A5A5A5A5A5A5A;
    vercn(record);
    for (int w = VX_VERSION_WORDS; w < VX_VERSION_WORDS + 6; ++w)
        EXPECT_EQ(record[w], 0x5A5A5A5A5A5A5A5Au) << "word past the record touched";
    // Words are numbered from 1 in these checks, so word w lies at record[w - 1].
    for (int w = 18; w <= 26; ++w) EXPECT_EQ(record[w - 1], 0u) << w;
    // Reads a word as the address of a C string. Word 4 must not be passed here, because it holds
    // a time and not an address.
    auto text = [&](int word) { return std::string(reinterpret_cast<const char *>(record[word - 1])); };
    // Even an empty text needs a valid address, so each word but the fourth must be non-zero
    // although some texts below are "".
    for (int w = 1; w <= 17; ++w) {
        if (w != 4) {
            EXPECT_NE(record[w - 1], 0u) << w;
        }
    }
    EXPECT_EQ(text(3), "");
    EXPECT_EQ(text(5), "vx");
    EXPECT_EQ(text(7), "vxext");
    EXPECT_EQ(text(9), "");
    EXPECT_EQ(text(10), "version");
    EXPECT_EQ(text(11), "::");
    EXPECT_EQ(text(12), "");
    EXPECT_EQ(text(13).size(), 65u);
    // The label has 26 characters and 39 blanks pad it to 65. The label in word 15 has 25 and
    // takes 40 blanks.
    EXPECT_EQ(text(13), "KIV_VERSION_HOTFIX_NUMBER=" + std::string(39, ' '));
    EXPECT_EQ(text(15).size(), 65u);
    EXPECT_EQ(text(15), "VERCON_IMAGE_DESCRIPTION=" + std::string(40, ' '));
    EXPECT_FALSE(text(1).empty());
    EXPECT_FALSE(text(16).empty());

    // Word 4 is the build time, the same moment as the date of word 17.
    EXPECT_EQ(record[3], static_cast<uint64_t>(VXTESTMOD_BUILD_TIME));
    struct tm parts{};
    const std::string date = text(17);
    ASSERT_NE(strptime(date.c_str(), "%a %b %d %H:%M:%S UTC %Y", &parts), nullptr) << date;
    // timegm reads the parts as UTC, as the text says. mktime would shift the result by the local
    // time zone.
    EXPECT_EQ(static_cast<uint64_t>(timegm(&parts)), record[3]) << date;

    // The record can be had before anything else of the module ran, and twice.
    uint64_t again[VX_VERSION_WORDS];
    // This buffer has no guard words, as the first call showed that nothing past the record is
    // written. The comparison covers the addresses of the texts too, so both calls must point to
    // the same strings.
    vercn(again);
    EXPECT_EQ(std::memcmp(again, record, sizeof again), 0);
    releaseInstance(t);
}

TEST_F(VxTestMod, FrameworkExportsSetModuleKernel) {
    vxtestmodInstance *t = load();
    ASSERT_NE(t, nullptr);
    ModuleFile file;
    auto extver = file.symbol<vxextverFn>("vxextver");
    auto extent = file.symbol<vxextentFn>("vxextent");
    ASSERT_NE(extver, nullptr);
    ASSERT_NE(extent, nullptr);
    // Only the exports and the entry are visible.
    EXPECT_NE(file.symbol<void *>("vxtestmod"), nullptr);
    EXPECT_EQ(file.symbol<void *>("moduleKernel"), nullptr);
    EXPECT_EQ(file.symbol<void *>("strLength"), nullptr);

    vxmkKernel *real = vxtest::kernel();
    // Only the address of this empty kernel matters. It lives on the stack, so the module has to
    // be pointed back at the real one before the test ends.
    vxmkKernel other{};
    uint64_t major = 0, minor = 0;
    // The call does two jobs: it reports the framework version 7.1 and stores the kernel it was
    // given.
    EXPECT_EQ(extver(real, &major, &minor), VX_OK);
    EXPECT_EQ(major, 7u);
    EXPECT_EQ(minor, 1u);
    EXPECT_EQ(t->moduleKernelOf(t), real);
    EXPECT_EQ(extent(&other), VX_OK);
    EXPECT_EQ(t->moduleKernelOf(t), &other);  // the later call wins
    EXPECT_EQ(extver(real, &major, &minor), VX_OK);
    EXPECT_EQ(t->moduleKernelOf(t), real);
    releaseInstance(t);
}

TEST_F(VxTestMod, ObjectsCarryTheFrameworkHeader) {
    vxtestmodInstance *t = load();
    ASSERT_NE(t, nullptr);
    vxmkKernel *k = vxtest::kernel();
    vxmkPool *pool = vxtest::newPool("caller pool");
    ASSERT_NE(pool, nullptr);
    vxTestObject *o = t->makeObject(t, pool, 42);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->header.magic, VX_MAGIC);
    EXPECT_STREQ(o->header.typeName, "vxTestObject");
    EXPECT_EQ(o->header.refCount, 1u);
    EXPECT_EQ(o->header.objectTag, 3157u);
    EXPECT_EQ(o->header.pool, pool);
    EXPECT_EQ(o->instance, t);
    EXPECT_EQ(o->value, 42);
    EXPECT_EQ(o->header.isA(o, "vxTestObject"), 1);
    EXPECT_EQ(o->header.isA(o, "VXHandleInstance"), 0);
    // A name one letter short must not match, so the type test has to compare whole names and not
    // a prefix.
    EXPECT_EQ(o->header.isA(o, "vxTestObjec"), 0);
    EXPECT_GE(k->poolOutstanding(pool), sizeof(vxTestObject));

    // An extra holder raises the count; the last release destroys.
    vxObjectRetain(o);
    EXPECT_EQ(o->header.refCount, 2u);
    o->header.release(o);
    // The counter sits in the instance and not in the object, so it can still be read once the
    // object is gone.
    EXPECT_EQ(t->objectsDestroyed, 0u);
    o->header.release(o);
    EXPECT_EQ(t->objectsDestroyed, 1u);
    // The object came from the caller's pool, so its memory must be back there before that pool is
    // destroyed.
    EXPECT_EQ(k->poolOutstanding(pool), 0u);
    k->poolDestroy(pool);
    releaseInstance(t);
}

TEST_F(VxTestMod, DestroyReleasesKeptInstances) {
    // This instance stays alive throughout, so that there is still one to ask for the count after
    // t is released.
    vxtestmodInstance *outer = load();
    vxtestmodInstance *t = load();
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(t, nullptr);
    const std::u16string name = u"vxtestmod";
    auto *kept = static_cast<vxtestmodInstance *>(t->keepModule(t, name.data(), name.size(), nullptr));
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(kept, t);
    // The three are outer, t and the one that t keeps.
    EXPECT_EQ(outer->liveInstances(outer), 3u);
    // The length is given in UTF-16 units, 16 for this name. A load that fails must add nothing to
    // the kept list, so keptCount stays at 1.
    EXPECT_EQ(t->keepModule(t, u"nosuchmodulehere", 16, nullptr), nullptr);
    EXPECT_EQ(t->keptCount, 1u);
    releaseInstance(t);  // releases kept as well
    EXPECT_EQ(outer->liveInstances(outer), 1u);
    releaseInstance(outer);
}

using vxtest::PoolSlots;

TEST_F(VxTestMod, EntryMakesItsNamedPoolAndDestroyGivesItBack) {
    // Must exist before the load, or the pool made by the entry would not be recorded.
    PoolSlots slots(vxtest::kernel());
    vxtestmodInstance *t = load();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(PoolSlots::names.size(), 1u);
    EXPECT_EQ(PoolSlots::names[0], "vxtestmod pool");
    EXPECT_EQ(PoolSlots::attributes, (std::vector<uint64_t>{0, 0, 0}));
    ASSERT_EQ(PoolSlots::created.size(), 1u);
    EXPECT_EQ(t->header.pool, PoolSlots::created[0]);
    releaseInstance(t);
    // Equal lists mean that the same single pool was destroyed, and just once.
    EXPECT_EQ(PoolSlots::destroyed, PoolSlots::created);
}

TEST_F(VxTestMod, OutOfMemoryWithoutSinkReturnsNoneAndRaisesNothing) {
    vxmkStatus *sink = vxtest::newSink();
    ASSERT_NE(sink, nullptr);
    {
        // The inner scope ends the life of slots before the last load of the test, which needs
        // working pools again.
        PoolSlots slots(vxtest::kernel());
        PoolSlots::failAlloc = true;
        EXPECT_EQ(load(), nullptr);
        // The pool the entry made is gone again.
        ASSERT_EQ(PoolSlots::created.size(), 1u);
        EXPECT_EQ(PoolSlots::destroyed, PoolSlots::created);

        // With a sink the entry says why, at severity 4.
        PoolSlots::created.clear();
        PoolSlots::destroyed.clear();
        EXPECT_EQ(load(sink), nullptr);
        EXPECT_EQ(PoolSlots::destroyed, PoolSlots::created);
        // Allocation works again, so the next failure can come only from creating the pool. That
        // load gets no sink either.
        PoolSlots::failAlloc = false;
        PoolSlots::failCreate = true;
        EXPECT_EQ(load(), nullptr);
    }
    ASSERT_GE(sink->count(sink), 1u);
    int32_t severity = 0;
    vxStatus code = 0;
    // Only the second load was given this sink, so its first entry must be the error of that load.
    ASSERT_EQ(sink->entry(sink, 0, &severity, &code, nullptr), VX_OK);
    EXPECT_EQ(code, VX_E_NOMEM);
    EXPECT_EQ(severity, VX_SEV_ERROR);
    sink->header.release(sink);

    // Everything works again afterwards.
    vxtestmodInstance *t = load();
    ASSERT_NE(t, nullptr);
    releaseInstance(t);
}

}  // namespace
