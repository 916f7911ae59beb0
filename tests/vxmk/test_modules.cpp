// Loading modules by name: found, missing, malformed; release and destroy;
// one instance per load; circular loads.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testmod.h"
#include "vxtest.h"

namespace {

// Loads small test modules through the kernel and checks which instance comes back, what a failed
// load reports and when instances are destroyed. Tests and modules talk through named values: a
// test plants an instruction such as loadInEntry or failEntry before a load, and destroyed
// instances are counted in values that the test reads around a release. These values live in the
// shared kernel, so counts are compared as differences, and instructions are deleted or used up.
// Tests that shut a kernel down or change the search path run in a child process.
int64_t destroys(const char *module) {
    vxmkKernel *k = vxtest::kernel();
    std::u16string n = vxtest::u16(std::string(module) + ".destroys");
    int64_t count = 0;
    uint64_t size = 8;
    // A failed read counts as 0, so a module that has no count yet still gives a usable starting
    // point for the differences.
    if (k->getNamedValue(k, n.data(), n.size(), VX_NV_INTEGER, &count, &size) != VX_OK) return 0;
    return count;
}

// The name's length goes over in UTF-16 units but the value's size in bytes, hence the doubling. A
// failed ASSERT leaves only this helper; the calling test records the failure and runs on.
void setText(const std::string &name, const std::string &value) {
    vxmkKernel *k = vxtest::kernel();
    std::u16string n = vxtest::u16(name), v = vxtest::u16(value);
    ASSERT_EQ(k->setNamedValue(k, n.data(), n.size(), VX_NV_TEXT, v.data(), v.size() * 2), VX_OK);
}

TEST(VxmkModules, LoadByNameAndRelease) {
    vxmkKernel *k = vxtest::kernel();
    vxmkStatus *sink = vxtest::newSink();
    auto *t = static_cast<TestModInstance *>(vxtest::loadModule("vxkerneltestmod", sink));
    ASSERT_NE(t, nullptr) << vxtest::sinkText(sink, 0);
    EXPECT_EQ(t->header.magic, VX_MAGIC);
    EXPECT_NE(t->header.release, nullptr);
    EXPECT_STREQ(t->name(t), "vxkerneltestmod");
    EXPECT_EQ(moduleKernel, k);
    uint64_t major = 0, minor = 0, patch = 0;
    EXPECT_EQ(t->header.frameworkVersion(t, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(major, 7u);
    int64_t before = destroys("vxkerneltestmod");
    k->release(t);
    // The count is read right after the release, so the instance has to be destroyed within that
    // call and not at some later point.
    EXPECT_EQ(destroys("vxkerneltestmod"), before + 1);
    EXPECT_EQ(sink->count(sink), 0u);
    k->release(sink);
}

TEST(VxmkModules, OneInstancePerLoad) {
    vxmkKernel *k = vxtest::kernel();
    void *a = vxtest::loadModule("vxkerneltestmod");
    void *b = vxtest::loadModule("vxkerneltestmod");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // Read while both instances are alive, so the difference of 2 at the end stands for one
    // destruction per release.
    int64_t before = destroys("vxkerneltestmod");
    k->release(a);
    // The second instance still works: its code stays loaded.
    auto *tb = static_cast<TestModInstance *>(b);
    EXPECT_STREQ(tb->name(tb), "vxkerneltestmod");
    k->release(b);
    EXPECT_EQ(destroys("vxkerneltestmod"), before + 2);
}

// A module name and the status code that the last entry on the sink must carry after loading it.
struct Failure {
    const char *name;
    vxStatus code;
};

// Empty because the cases need no shared setup; it only ties the Failure parameter to the test
// below.
class VxmkModuleFailures : public ::testing::TestWithParam<Failure> {};

TEST_P(VxmkModuleFailures, ReportedOnTheSink) {
    const Failure &f = GetParam();
    vxmkKernel *k = vxtest::kernel();
    vxmkStatus *sink = vxtest::newSink();
    std::u16string name = vxtest::u16(f.name);
    void *m = k->loadExtension(k, name.data(), name.size(), sink);
    EXPECT_EQ(m, nullptr);
    // A load may report a cause before its final verdict, so the test asks for at least one entry
    // and judges the last one, at count - 1.
    ASSERT_GE(sink->count(sink), 1u);
    EXPECT_EQ(vxtest::sinkCode(sink, sink->count(sink) - 1), f.code) << f.name;
    int32_t severity = 0;
    sink->entry(sink, sink->count(sink) - 1, &severity, nullptr, nullptr);
    EXPECT_EQ(severity, VX_SEV_ERROR);
    k->release(sink);
}

// The cases form three groups: a name without a file, modules that are refused as bad or of the
// wrong version, and names refused for their form, which are those with a slash or a space, the
// empty one and one of more than 60 characters. A malformed name gives VX_E_INVALID and not
// VX_E_NOMODULE, so a caller can tell it from a module that is merely absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, VxmkModuleFailures,
    ::testing::Values(Failure{"vxnosuchmodule", VX_E_NOMODULE},
                      Failure{"vxkernelnoexports", VX_E_BADMODULE},
                      Failure{"vxkernelnoentry", VX_E_BADMODULE},
                      Failure{"vxkerneloldver", VX_E_BADVERSION},
                      Failure{"../vxkerneltestmod", VX_E_INVALID},
                      Failure{"vx kernel", VX_E_INVALID}, Failure{"", VX_E_INVALID},
                      Failure{"a/b", VX_E_INVALID},
                      Failure{"x12345678901234567890123456789012345678901234567890123456789012345",
                              VX_E_INVALID}));

TEST(VxmkModules, MissingFileNamesTheModule) {
    vxmkKernel *k = vxtest::kernel();
    vxmkStatus *sink = vxtest::newSink();
    std::u16string name = u"vxnosuchmodule";
    EXPECT_EQ(k->loadExtension(k, name.data(), name.size(), sink), nullptr);
    EXPECT_NE(vxtest::sinkText(sink, 0).find("vxnosuchmodule"), std::string::npos)
        << vxtest::sinkText(sink, 0);
    // Without a sink nothing is reported and nothing breaks.
    EXPECT_EQ(k->loadExtension(k, name.data(), name.size(), nullptr), nullptr);
    k->release(sink);
}

TEST(VxmkModules, EntryFailure) {
    vxmkKernel *k = vxtest::kernel();
    vxmkStatus *sink = vxtest::newSink();
    std::u16string n = u"vxkerneltestpeer.failEntry";
    int64_t one = 1;
    ASSERT_EQ(k->setNamedValue(k, n.data(), n.size(), VX_NV_INTEGER, &one, 8), VX_OK);
    EXPECT_EQ(vxtest::loadModule("vxkerneltestpeer", sink), nullptr);
    // The module's entry reports its reason first and the loader adds its own entry after it. A
    // caller that looks only at the last entry sees VX_E_MODULEFAILED; the reason stands at index
    // 0.
    ASSERT_EQ(sink->count(sink), 2u);
    EXPECT_EQ(vxtest::sinkCode(sink, 0), VX_E_NOTAVAIL);  // the entry's own
    EXPECT_EQ(vxtest::sinkCode(sink, 1), VX_E_MODULEFAILED);
    // The instruction sits in the shared kernel; left in place, it could make later loads of this
    // module fail in other tests.
    k->deleteNamedValue(k, n.data(), n.size());
    k->release(sink);
}

TEST(VxmkModules, CircularLoadFromAnOperation) {
    // mod's operation loads peer, whose entry loads mod again.
    vxmkKernel *k = vxtest::kernel();
    setText("vxkerneltestpeer.loadInEntry", "vxkerneltestmod");
    auto *mod = static_cast<TestModInstance *>(vxtest::loadModule("vxkerneltestmod"));
    ASSERT_NE(mod, nullptr);
    std::u16string peerName = u"vxkerneltestpeer";
    // The peer belongs to mod, and the instance loaded by the peer's entry belongs to the peer.
    // Only mod is released below; releasing peer or inner here as well would release them twice.
    auto *peer = static_cast<TestModInstance *>(mod->loadPeer(mod, peerName.data(), peerName.size()));
    ASSERT_NE(peer, nullptr);
    auto *inner = static_cast<TestModInstance *>(peer->entryPeer);
    ASSERT_NE(inner, nullptr);
    EXPECT_NE(inner, mod);
    EXPECT_STREQ(inner->name(inner), "vxkerneltestmod");
    int64_t modBefore = destroys("vxkerneltestmod"), peerBefore = destroys("vxkerneltestpeer");
    k->release(mod);  // releases peer, which releases the inner mod
    // Two, because mod and inner are separate instances of the same module and both go in the one
    // release; the peer between them counts once under its own name.
    EXPECT_EQ(destroys("vxkerneltestmod"), modBefore + 2);
    EXPECT_EQ(destroys("vxkerneltestpeer"), peerBefore + 1);
}

TEST(VxmkModules, CircularLoadFromEntries) {
    // mod's entry loads peer, whose entry loads mod again (each entry
    // consumes its instruction, so the cycle ends there).
    vxmkKernel *k = vxtest::kernel();
    // Both instructions must be in place before the first load, since the three loads nest: the
    // outer entry is still running while the peer is loaded, and the peer's entry while the inner
    // instance is.
    setText("vxkerneltestmod.loadInEntry", "vxkerneltestpeer");
    setText("vxkerneltestpeer.loadInEntry", "vxkerneltestmod");
    auto *outer = static_cast<TestModInstance *>(vxtest::loadModule("vxkerneltestmod"));
    ASSERT_NE(outer, nullptr);
    auto *peer = static_cast<TestModInstance *>(outer->entryPeer);
    ASSERT_NE(peer, nullptr);
    EXPECT_STREQ(peer->name(peer), "vxkerneltestpeer");
    auto *inner = static_cast<TestModInstance *>(peer->entryPeer);
    ASSERT_NE(inner, nullptr);
    EXPECT_NE(inner, outer);
    // The outer entry has used up the instruction, so the inner one loads nothing. A peer here
    // would mean that the cycle had gone round once more.
    EXPECT_EQ(inner->entryPeer, nullptr);
    int64_t modBefore = destroys("vxkerneltestmod"), peerBefore = destroys("vxkerneltestpeer");
    k->release(outer);
    EXPECT_EQ(destroys("vxkerneltestmod"), modBefore + 2);
    EXPECT_EQ(destroys("vxkerneltestpeer"), peerBefore + 1);
}

TEST(VxmkModules, ReleaseSlotOnFrameworkObjects) {
    vxmkKernel *k = vxtest::kernel();
    // An event is made by the kernel itself and not by a module, yet it goes back through the same
    // release slot.
    vxmkEvent *e = k->createEvent(k, nullptr, nullptr, "e");
    ASSERT_NE(e, nullptr);
    k->release(e);
    k->release(nullptr);  // ignored
}

TEST(VxmkModules, ShutdownReleasesHeldModulesAndHandsBackTheHandle) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child boots afresh
    // The block runs in a child process, so the shutdown does not touch the parent's kernel. Each
    // failing step exits with a number of its own, which shows up in the test output. The destroy
    // count goes to a variable of the test through a stored address, as the kernel's named values
    // cannot be asked after the shutdown. The handle starts as 1, so a null afterwards proves that
    // shutdown wrote it; the second boot passes 0x1234 in its record and must get the same value
    // back.
    EXPECT_EXIT(
        {
            vxmkKernel *k = vxtest::kernel();
            void *again = vxBoot6(nullptr);
            if (again != k) std::_Exit(2);
            void *m = vxtest::loadModule("vxkerneltestmod");
            if (!m) std::_Exit(3);
            static int64_t destroyed = 0;
            void *counter = &destroyed;
            std::u16string cn = u"vxkerneltestmod.destroyCounter";
            k->setNamedValue(k, cn.data(), cn.size(), VX_NV_HANDLE, &counter, 8);
            void *handle = reinterpret_cast<void *>(1);
            if (k->shutdown(k, nullptr, &handle) != VX_OK) std::_Exit(4);
            if (destroyed != 1) std::_Exit(10);  // the held instance was released
            if (handle != nullptr) std::_Exit(5);  // the test kit's record has none
            // A new boot gives a working kernel again.
            vxmkBootRecord rec{};
            rec.size = sizeof rec;
            rec.libraryHandle = reinterpret_cast<void *>(0x1234);
            std::string dir = vxtest::moduleDir();
            rec.modulePath = dir.c_str();
            vxmkKernel *k2 = vxBoot6(&rec);
            if (!k2) std::_Exit(6);
            std::u16string n = u"vxkerneltestmod";
            void *m2 = k2->loadExtension(k2, n.data(), n.size(), nullptr);
            if (!m2) std::_Exit(7);
            if (vxmkShutdown(k2, nullptr, &handle) != VX_OK) std::_Exit(8);
            if (handle != reinterpret_cast<void *>(0x1234)) std::_Exit(9);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The file an instance's code came from.
std::string originOf(TestModInstance *t) {
    Dl_info info{};
    // The name slot points into the module's code, and dladdr finds the shared object that holds
    // an address. If nothing is found the result is empty, which matches no expected path.
    if (!dladdr(reinterpret_cast<void *>(t->name), &info) || !info.dli_fname) return "";
    return info.dli_fname;
}

// The build's module folder, without booting the test kit's kernel.
std::string buildModuleDir() {
    const char *dir = std::getenv("VX_MODULE_DIR");
    // An unset and an empty variable both fall back to the folder compiled into the test.
    return dir && *dir ? dir : VX_TEST_MODULE_DIR;
}

// Gives the path of the copy, or an empty string when the shell command failed. The paths stand in
// single quotes, so they may hold spaces but must not hold a single quote.
std::string copyModule(const std::string &dir, const char *name) {
    std::string from = buildModuleDir() + "/lib" + name + ".so";
    std::string to = dir + "/lib" + name + ".so";
    std::string cmd = "mkdir -p '" + dir + "' && cp '" + from + "' '" + to + "'";
    return std::system(cmd.c_str()) == 0 ? to : std::string();
}

// Runs in a child process: boots a kernel of its own.
int searchOrderChild() {
    // Each module is copied into just one of the two folders, while the build's own folder has
    // both. The file that an instance came from therefore tells which list found it, and a search
    // that began with the own folder would be noticed. The return values 2 to 9 tell which step
    // failed.
    std::string base = "/tmp/vxmk-search-" + std::to_string(getpid());
    std::string bootDir = base + "/boot";
    std::string envDir = base + "/env";
    std::string inBoot = copyModule(bootDir, "vxkerneltestmod");
    std::string inEnv = copyModule(envDir, "vxkerneltestpeer");
    if (inBoot.empty() || inEnv.empty()) return 2;
    setenv("VX_MODULE_PATH", envDir.c_str(), 1);
    // The first folder does not exist; the search has to pass over it and go on to the second.
    std::string list = "/nonexistent:" + bootDir;
    vxmkBootRecord rec{};
    rec.size = sizeof rec;
    rec.modulePath = list.c_str();
    vxmkKernel *k = vxBoot6(&rec);
    if (!k) return 3;
    auto load = [k](const char16_t *n) {
        return static_cast<TestModInstance *>(
            k->loadExtension(k, n, std::char_traits<char16_t>::length(n), nullptr));
    };
    TestModInstance *a = load(u"vxkerneltestmod");   // from the boot list
    TestModInstance *b = load(u"vxkerneltestpeer");  // from $VX_MODULE_PATH
    if (!a || !b) return 4;
    if (originOf(a) != inBoot) return 5;
    if (originOf(b) != inEnv) return 6;
    k->release(b);
    // Without either list the folder of libvxmk.so serves.
    unsetenv("VX_MODULE_PATH");
    TestModInstance *c = load(u"vxkerneltestpeer");
    if (!c) return 7;
    char own[4096];
    // The build folder may be given through links or as a relative path, so it is resolved before
    // it is compared with the path of the loaded file.
    if (!realpath((buildModuleDir() + "/libvxkerneltestpeer.so").c_str(), own)) return 9;
    if (originOf(c) != own) return 8;
    k->release(a);
    k->release(c);
    std::system(("rm -rf '" + base + "'").c_str());
    return 0;
}

TEST(VxmkModules, SearchOrderBootListThenEnvironmentThenOwnFolder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The changed environment and the extra kernel end with the child, so later tests see neither.
    EXPECT_EXIT(std::_Exit(searchOrderChild()), ::testing::ExitedWithCode(0), "");
}

TEST(VxmkModules, ParallelLoadsAndReleases) {
    vxmkKernel *k = vxtest::kernel();
    constexpr int kThreads = 8, kRounds = 25;
    std::atomic<int> failures{0};
    int64_t counter = 0;
    void *handle = &counter;
    std::u16string name = u"vxkerneltestpeer.destroyCounter";
    // The stored value is the pointer itself, which is why the address of handle and a size of 8
    // are passed. Destroyed instances are then counted directly in this test's variable.
    ASSERT_EQ(k->setNamedValue(k, name.data(), name.size(), VX_NV_HANDLE, &handle, 8), VX_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                void *m = vxtest::loadModule("vxkerneltestpeer");
                if (!m) {
                    // Threads only count failures, and the main thread judges them after the join.
                    // A failed load has nothing to release, so the destroy count would fall short
                    // as well.
                    ++failures;
                    continue;
                }
                k->release(m);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 8 threads with 25 rounds each make 200 loads, and each instance must be destroyed exactly
    // once. The atomic read matches a counter that was changed from several threads.
    EXPECT_EQ(__atomic_load_n(&counter, __ATOMIC_SEQ_CST), kThreads * kRounds);
    // The stored address points into this function's stack frame, so it must be gone before the
    // function returns; a peer destroyed later could otherwise write there.
    k->deleteNamedValue(k, name.data(), name.size());
}

}  // namespace
