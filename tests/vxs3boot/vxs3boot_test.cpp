// The console's kernel boot loader: the search order over boot options and
// environment settings, ':' lists, a real boot through the build's
// libvxmk.so (through VXPATH, and found beside a program placed in the module
// folder), the texts of a missing or wrong kernel library, VXDEBUG choosing
// libvxmkd.so, the current kernel, and boot options skipped with their values.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bootinternal.h"
#include "vxs3boot.h"

namespace fs = std::filesystem;

namespace {

// SetUp, TearDown and the search test all walk this table. A variable that the loader starts to
// read or write has to be added here, or its value leaks from the shell into the tests and from
// one search case into the next.
const char *const kVariables[] = {
    "VXMK",        "VXPATH",     "DEF_VXPATH",         "VXPATHX8664",    "VXDEBUG",
    "VX_PATHLIST", "VX_RTRACE_ON", "VX_CMDLINE_OPTIONS", "CMDLINE_VXPATH", "VX_Default_Options",
    "PRE_VXPATH",  "POST_VXPATH"};

// VX_MODULE_DIR overrides the folder set at build time, unless it is empty. It is not in
// kVariables, so SetUp leaves it alone and it can be read in the middle of a test.
std::string moduleDir() {
    const char *dir = std::getenv("VX_MODULE_DIR");
    return dir && *dir ? dir : VX_TEST_MODULE_DIR;
}

// Keeps unset (nullopt) apart from set but empty (""), a difference the search cases check. The
// value is copied because a later setenv may invalidate what getenv returned.
std::optional<std::string> env(const char *name) {
    const char *v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// argv storage for a command line.
struct Args {
    // ptrs_ points into the strings of words_, so words_ must be complete before the loop and must
    // not change afterwards. Copying an Args would leave the copy pointing into the source's
    // strings.
    explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string &w : words_) ptrs_.push_back(w.data());
        // argv[argc] is null, as for a real main. argc() counts words_ and so leaves this entry
        // out.
        ptrs_.push_back(nullptr);
    }
    int argc() const { return int(words_.size()); }
    char **argv() { return ptrs_.data(); }
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

// Every variable the loader reads or writes starts unset and is put back
// afterwards; temporary folders go away with the fixture.
class VxS3Boot : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name : kVariables) {
            saved_[name] = env(name);
            unsetenv(name);
        }
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/vxs3boot.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp_ = pattern;
    }
    void TearDown() override {
        // A variable that was set but empty comes back as empty, and one that was unset is unset
        // again.
        for (auto &[name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        // With an error_code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }
    // Makes the folder under the test's temporary folder if it is not there yet, and returns its
    // full path.
    std::string folder(const std::string &name) {
        fs::create_directories(tmp_ / name);
        return (tmp_ / name).string();
    }
    std::map<std::string, std::optional<std::string>> saved_;
    fs::path tmp_;
};

// ---- the search order ------------------------------------------------------

struct SearchCase {
    const char *name;
    std::vector<std::pair<const char *, std::string>> env;  // set before the search
    std::vector<std::string> args;                           // after the program name
    // Empty means that no list holds a kernel and the search has to fail.
    std::string loads;                                       // the list that holds a kernel
    std::vector<std::string> tried;                          // lists tried, in order
    // The environment after the search. nullopt accepts unset or empty, while "" asks for a
    // variable that is present and empty.
    std::vector<std::pair<const char *, std::optional<std::string>>> after;
    // Last and with a default, so that only the VXDEBUG row has to give it.
    const char *fileName = "libvxmk.so";
};

// "@prog" stands for the program's folder.
std::string expand(const std::string &text, const std::string &prog) {
    std::string out = text;
    // Each round searches from the start again, so this ends only because the program's folder
    // does not itself contain "@prog".
    for (size_t at; (at = out.find("@prog")) != std::string::npos;) out.replace(at, 5, prog);
    return out;
}

TEST_F(VxS3Boot, SearchOrderOverOptionsAndEnvironment) {
    // 3001 characters. The cut to 2048 leaves the slash and 2047 letters.
    const std::string longVxmk = "/" + std::string(3000, 'a');
    // The rows fix the order: the first -setvxpath, then VXMK, then the list joined from VXPATH,
    // DEF_VXPATH and VXPATHX8664, then the program's folder. Each joined value is followed by ':',
    // so "/p", "/d" and "/x" give "/p:/d:/x:". VX_PATHLIST is set only when one of the last two
    // finds the kernel, and DEF_VXPATH is emptied along the way. With VXMK or -setvxpath the
    // search ends before that, and DEF_VXPATH keeps its value.
    const std::vector<SearchCase> cases = {
        {"nothing set: the program's folder", {}, {"list"}, "@prog", {"@prog"},
         {{"VX_PATHLIST", "@prog"}, {"DEF_VXPATH", ""}}},
        {"nothing found", {}, {}, "", {"@prog"}, {{"VX_PATHLIST", std::nullopt}}},
        {"VXMK first, VXPATH not read, no VX_PATHLIST",
         {{"VXMK", "/k"}, {"VXPATH", "/p"}, {"DEF_VXPATH", "/d"}}, {}, "/k", {"/k"},
         {{"VX_PATHLIST", std::nullopt}, {"DEF_VXPATH", "/d"}}},
        {"VXMK is a list", {{"VXMK", "/k1::/k2"}}, {}, "/k1::/k2", {"/k1::/k2"}, {}},
        {"VXPATH, DEF_VXPATH and VXPATHX8664 in order",
         {{"VXPATHX8664", "/x"}, {"DEF_VXPATH", "/d"}, {"VXPATH", "/p"}}, {}, "/p:/d:/x:",
         {"/p:/d:/x:"}, {{"VX_PATHLIST", "/p:/d:/x:"}, {"DEF_VXPATH", ""}}},
        {"only the variables that have values",
         {{"VXPATH", ""}, {"VXPATHX8664", "/x"}}, {}, "/x:", {"/x:"},
         {{"VX_PATHLIST", "/x:"}}},
        {"failures fall through to the program's folder",
         {{"VXMK", "/k"}, {"VXPATH", "/p"}}, {"-setvxpath", "/s"}, "@prog",
         {"/s", "/k", "/p:", "@prog"}, {{"VX_PATHLIST", "@prog"}, {"DEF_VXPATH", ""}}},
        {"-setvxpath before VXMK", {{"VXMK", "/k"}}, {"-setvxpath", "/s", "list"}, "/s",
         {"/s"}, {{"VX_PATHLIST", std::nullopt}}},
        {"-setvxpath twice: only the first is tried", {{"VXMK", "/k"}},
         {"-setvxpath", "/s1", "-setvxpath", "/s2"}, "/k", {"/s1", "/k"}, {}},
        {"-setvxpath without a value", {}, {"list", "-setvxpath"}, "@prog", {"@prog"}, {}},
        {"-setvxpath as the value of -rtrace is no option", {},
         {"-rtrace", "-setvxpath", "/s"}, "@prog", {"@prog"}, {{"VX_RTRACE_ON", "-setvxpath"}}},
        {"-setvxpath as a value of -set is no option", {}, {"-set", "-setvxpath", "/s"}, "@prog",
         {"@prog"}, {}},
        {"boot variables emptied before the search",
         {{"VX_PATHLIST", "/old"}, {"VX_CMDLINE_OPTIONS", "o"}, {"CMDLINE_VXPATH", "/c"},
          {"VX_Default_Options", "d"}, {"VXMK", "/k"}},
         {}, "/k", {"/k"},
         {{"VX_PATHLIST", ""}, {"VX_CMDLINE_OPTIONS", ""}, {"CMDLINE_VXPATH", ""},
          {"VX_Default_Options", ""}}},
        {"-rtrace sets VX_RTRACE_ON", {}, {"-rtrace", "7", "list"}, "@prog", {"@prog"},
         {{"VX_RTRACE_ON", "7"}}},
        {"-set has no table here", {}, {"-set", "vxopt", "v", "-set", "VXDEBUG", "1"}, "@prog",
         {"@prog"}, {{"VX_CMDLINE_OPTIONS", std::nullopt}, {"VXDEBUG", std::nullopt}}},
        {"PRE_VXPATH and POST_VXPATH belong to no list here",
         {{"PRE_VXPATH", "/pre"}, {"POST_VXPATH", "/post"}}, {}, "", {"@prog"}, {}},
        {"VXMK cut at 2048 characters", {{"VXMK", longVxmk}}, {}, longVxmk.substr(0, 2048),
         {longVxmk.substr(0, 2048)}, {}},
        {"an empty VXMK has no value", {{"VXMK", ""}}, {}, "@prog", {"@prog"}, {}},
        {"VXDEBUG names the debug kernel", {{"VXDEBUG", "1"}}, {}, "@prog", {"@prog"}, {},
         "libvxmkd.so"},
    };
    // No folder named "modules" is made beside it, so the last resort is this one folder and
    // "@prog" stands for the whole list.
    const std::string prog = folder("bin");
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The search writes to the environment, so what the previous case left has to go before
        // this case sets its own variables.
        for (const char *name : kVariables) unsetenv(name);
        for (auto &[name, value] : c.env) setenv(name, value.c_str(), 1);
        std::vector<std::string> words = {"vxs3client"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        Args args(words);
        std::vector<std::string> tried;
        std::string fileName;
        vxs3boot::Search search;
        // The callback takes the place of loading a library: it notes each list offered and
        // accepts only the one the case names. No file is opened, so folders such as "/k" need not
        // exist.
        bool found = vxs3boot::findKernel(args.argc(), args.argv(), prog, search,
                                          [&](const std::string &list, vxs3boot::Search &s) {
                                              tried.push_back(list);
                                              fileName = s.fileName;
                                              // A case without a winning list must refuse every
                                              // offer, whatever the list is.
                                              return !c.loads.empty() &&
                                                     list == expand(c.loads, prog);
                                          });
        EXPECT_EQ(found, !c.loads.empty());
        if (found) {
            EXPECT_EQ(search.list, expand(c.loads, prog));
        }
        std::vector<std::string> want;
        for (const std::string &t : c.tried) want.push_back(expand(t, prog));
        EXPECT_EQ(tried, want);
        // Holds the name seen at the last offer. Every case expects at least one list, so it has
        // been set by now.
        EXPECT_EQ(fileName, c.fileName);
        for (auto &[name, value] : c.after) {
            std::optional<std::string> got = env(name);
            if (!value) {
                EXPECT_TRUE(!got || got->empty()) << name << "=" << got.value_or("");
            } else {
                EXPECT_EQ(got, expand(*value, prog)) << name;
            }
        }
    }
}

TEST_F(VxS3Boot, TheModuleFolderBesideTheProgramsFolderIsTheLastResort) {
    // The sibling folder counts only once it exists: the first call gives the program's folder
    // alone, the second, after "modules" is made, gives both with the program's folder in front.
    std::string bin = folder("bin");
    EXPECT_EQ(vxs3boot::programFallbackList(bin), bin);
    std::string modules = folder("modules");
    EXPECT_EQ(vxs3boot::programFallbackList(bin), bin + ":" + modules);
    // A program in the module folder itself: one folder.
    EXPECT_EQ(vxs3boot::programFallbackList(modules), modules);
    // The root keeps its slash, and a name without a slash means the current folder.
    EXPECT_EQ(vxs3boot::folderOf("/a/b/prog"), "/a/b");
    EXPECT_EQ(vxs3boot::folderOf("/prog"), "/");
    EXPECT_EQ(vxs3boot::folderOf("prog"), ".");
}

// A run of colons is one separator, and colons at either end add no folder. A list with nothing
// else in it still gives one empty entry, so a caller always has something to try in these cases.
TEST_F(VxS3Boot, ListsSplitAtRunsOfColons) {
    struct Row {
        const char *list;
        std::vector<std::string> folders;
    } rows[] = {
        {"/a", {"/a"}},
        {"/a:/b", {"/a", "/b"}},
        {"/a::/b", {"/a", "/b"}},
        {"/a:", {"/a"}},
        {":::/a", {"/a"}},
        {":", {""}},
        {"", {""}},
    };
    for (const Row &r : rows) EXPECT_EQ(vxs3boot::splitPathList(r.list), r.folders) << r.list;
}

// ---- loading the kernel library -------------------------------------------------

// A list of two folders separated by two ':' tries both; the texts of failed
// folders name the platform's reason and the path.
TEST_F(VxS3Boot, EachFolderOfAListIsTriedAndFailuresSayWhy) {
    // Three ways to fail: the folder has no such file, the file is not a library, and the library
    // loads but does not export vxBoot6.
    std::string empty = folder("empty");
    std::string notElf = folder("notelf");
    std::string noEntry = folder("noentry");
    std::ofstream(notElf + "/libvxmk.so") << std::string(4096, '#');  // no ELF header
    // A real module of the build, copied under the kernel's name, gets past dlopen and fails only
    // at the symbol lookup.
    fs::copy_file(moduleDir() + "/libk5r8en.so", noEntry + "/libvxmk.so");

    // The expected text is the reason, a colon, two blanks and the path. The dynamic loader puts
    // the path in front of the reason, so the order is changed on the way.
    struct Row {
        std::string list;
        std::string text;
    } rows[] = {
        {empty, "cannot open shared object file: No such file or directory:  " + empty +
                    "/libvxmk.so"},
        {notElf, "invalid ELF header:  " + notElf + "/libvxmk.so"},
        {noEntry, "undefined symbol: vxBoot6:  " + noEntry + "/libvxmk.so"},
        // The last failed folder's text stays.
        {empty + "::" + notElf, "invalid ELF header:  " + notElf + "/libvxmk.so"},
    };
    for (const Row &r : rows) {
        vxs3boot::Search search;
        search.fileName = "libvxmk.so";
        EXPECT_FALSE(vxs3boot::loadKernelFromPathList(r.list, search)) << r.list;
        EXPECT_EQ(search.errorText, r.text);
        // Holds for the third row too, where the library had been opened before the entry turned
        // out to be absent. After a failure the caller has nothing to close.
        EXPECT_EQ(search.library.handle, nullptr);
    }
    // A bad folder first, the kernel's folder second.
    vxs3boot::Search search;
    search.fileName = "libvxmk.so";
    // The failure in the first folder does not end the walk, and the path recorded is that of the
    // library that loaded.
    ASSERT_TRUE(vxs3boot::loadKernelFromPathList(notElf + "::" + moduleDir(), search));
    EXPECT_EQ(search.library.path, moduleDir() + "/libvxmk.so");
    EXPECT_NE(search.library.boot, nullptr);
    EXPECT_NE(search.library.shutdown, nullptr);
    // The library was loaded but never booted, so there is no kernel to shut down and the handle
    // is closed directly.
    dlclose(search.library.handle);
}

TEST_F(VxS3Boot, TextsAreCutToTheCapacity) {
    std::string empty = folder("empty");
    vxs3boot::Search search;
    search.fileName = "libvxmk.so";
    // The reason alone is 57 characters. With the colon and two blanks it comes to 60, which
    // already leaves no room for a path.
    search.capacity = 60;  // the reason fits, the path does not
    EXPECT_FALSE(vxs3boot::loadKernelFromPathList(empty, search));
    EXPECT_LT(search.errorText.size(), 60u);
    // rfind from position 0 tests for a prefix: the text still starts with the reason, and below
    // no part of it is the folder.
    EXPECT_EQ(search.errorText.rfind("cannot open shared object file", 0), 0u) << search.errorText;
    EXPECT_EQ(search.errorText.find(empty), std::string::npos);
}

// ---- booting -----------------------------------------------------------------------

TEST_F(VxS3Boot, BootsThroughVxpathAndShutsDown) {
    // Both variables go into one joined list. The module folder comes first and holds the kernel,
    // so "/nowhere" is never needed but still shows up in VX_PATHLIST.
    setenv("VXPATH", moduleDir().c_str(), 1);
    setenv("DEF_VXPATH", "/nowhere", 1);
    Args args({"vxs3client", "-rtrace", "3", "list", "/b"});
    char text[VXS3BOOT_ERROR_CAPACITY] = "untouched";
    // Goes in as the size of the buffer and comes back as the length of the text, so it has to be
    // set again before each boot call.
    uint64_t length = sizeof text;
    vxmkKernel *kernel = bootKernel(args.argc(), args.argv(), text, &length);
    ASSERT_NE(kernel, nullptr) << std::string(text, length);
    EXPECT_EQ(kernel->magic, VX_MAGIC);
    EXPECT_EQ(currentKernel(), kernel);
    EXPECT_EQ(env("VX_PATHLIST"), moduleDir() + ":/nowhere:");
    EXPECT_EQ(env("DEF_VXPATH"), "");
    EXPECT_EQ(env("VX_RTRACE_ON"), "3");
    // The kernel is usable: a module by name, and the message table behind a status.
    const std::u16string name = u"k5r8en";
    // The loaded module is released before the shutdown, while the kernel that loaded it is still
    // there.
    void *instance = kernel->loadExtension(kernel, name.data(), name.size(), nullptr);
    ASSERT_NE(instance, nullptr);
    kernel->release(instance);
    vxmkNls *nls = kernel->kernelNls;
    ASSERT_NE(nls, nullptr);
    const char16_t *message = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(nls->messageText(nls->messages(nls, nls->locale(nls)), nls->locale(nls),
                               0x8abfc83du, &message, &n, 0),
              VX_OK);
    EXPECT_EQ(std::u16string(message, n), u"The specified key does not exist.");
    // Shutting down also clears the current kernel. Shutting down null is accepted and does
    // nothing here.
    EXPECT_EQ(shutdownKernel(kernel), VX_OK);
    EXPECT_EQ(currentKernel(), nullptr);
    EXPECT_EQ(shutdownKernel(nullptr), VX_OK);
}

TEST_F(VxS3Boot, AMissingKernelLibraryGivesItsText) {
    std::string bin = folder("bin");
    std::string empty = folder("empty");
    setenv("VXPATH", empty.c_str(), 1);
    Args args({"vxs3client", "list"});
    // Names the program's folder and not the one in VXPATH: both are tried, and the text of the
    // later failure replaces the earlier one.
    const std::string want =
        "cannot open shared object file: No such file or directory:  " + bin + "/libvxmk.so";

    char text[VXS3BOOT_ERROR_CAPACITY];
    uint64_t length = sizeof text;
    // Takes the program's path as an argument, so the last resort is a folder of this test and not
    // the one that holds the test binary, where a kernel might be found.
    EXPECT_EQ(vxs3boot::bootKernelFrom(args.argc(), args.argv(), text, &length, bin + "/prog"),
              nullptr);
    EXPECT_EQ(std::string(text, length), want);
    EXPECT_EQ(text[length], '\0');
    EXPECT_EQ(currentKernel(), nullptr);

    // A small buffer: capacity - 1 bytes and the zero byte.
    char small[12];
    // Filled with 'x' so that the zero byte expected at index 11 can only come from the call.
    std::memset(small, 'x', sizeof small);
    // The call above left the length of its text here. Without the reset, the loader would take
    // that for the size of a buffer of 12 bytes. Now 11 bytes fit, "cannot open", and then the
    // zero byte.
    length = sizeof small;
    EXPECT_EQ(vxs3boot::bootKernelFrom(args.argc(), args.argv(), small, &length, bin + "/prog"),
              nullptr);
    EXPECT_EQ(length, 11u);
    EXPECT_EQ(std::string(small, 11), want.substr(0, 11));
    EXPECT_EQ(small[11], '\0');

    // No buffer, no length: nothing written, none returned.
    EXPECT_EQ(vxs3boot::bootKernelFrom(args.argc(), args.argv(), nullptr, nullptr, bin + "/prog"),
              nullptr);
}

TEST_F(VxS3Boot, VxdebugLoadsTheDebugKernel) {
    std::string debug = folder("debug");
    // The same kernel under the debug name only, so whether a boot succeeds depends on the file
    // name the loader asks for.
    fs::copy_file(moduleDir() + "/libvxmk.so", debug + "/libvxmkd.so");
    Args args({"vxs3client"});
    char text[VXS3BOOT_ERROR_CAPACITY];
    uint64_t length = sizeof text;

    // Without VXDEBUG the folder holds no kernel.
    EXPECT_EQ(vxs3boot::bootKernelFrom(args.argc(), args.argv(), text, &length, debug + "/prog"),
              nullptr);
    EXPECT_EQ(std::string(text, length),
              "cannot open shared object file: No such file or directory:  " + debug +
                  "/libvxmk.so");

    setenv("VXDEBUG", "1", 1);
    // Reset, because the failed boot stored the length of its text here.
    length = sizeof text;
    vxmkKernel *kernel =
        vxs3boot::bootKernelFrom(args.argc(), args.argv(), text, &length, debug + "/prog");
    ASSERT_NE(kernel, nullptr) << std::string(text, length);
    // No ':' at the end, unlike the joined list: this is the program's folder, taken as the last
    // resort.
    EXPECT_EQ(env("VX_PATHLIST"), debug);
    Dl_info info{};
    // Asks the dynamic loader which file one of the kernel's functions was mapped from. This
    // proves that the debug library is running, which a successful boot alone would not.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(kernel->createPool), &info), 0);
    EXPECT_EQ(fs::path(info.dli_fname).filename(), "libvxmkd.so");
    // Both sides are resolved first, so links or a different spelling of the path do not matter.
    EXPECT_EQ(fs::canonical(info.dli_fname), fs::canonical(debug + "/libvxmkd.so"));
    EXPECT_EQ(shutdownKernel(kernel), VX_OK);
    EXPECT_EQ(currentKernel(), nullptr);
}

// A kernel library whose vxBoot6 refuses: no kernel, the loader's text, and
// the library saw the boot record and the install-path slot.
TEST_F(VxS3Boot, AKernelThatRefusesToBoot) {
    const std::string file = VXS3BOOT_REFUSING;
    const std::string dir = fs::path(file).parent_path().string();
    // Kept open so that what it saw outlives the loader's dlclose.
    void *keep = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(keep, nullptr) << dlerror();
    auto *boots = static_cast<int *>(dlsym(keep, "refusingBoots"));
    auto *record = static_cast<vxmkBootRecord *>(dlsym(keep, "refusingRecord"));
    // The library copies both paths into arrays of its own during the boot call. The test reads
    // those and not the pointers kept in the record, whose text may be gone once the loader has
    // returned.
    auto *modulePath = static_cast<const char *>(dlsym(keep, "refusingModulePath"));
    auto *programPath = static_cast<const char *>(dlsym(keep, "refusingProgramPath"));
    auto **slot = static_cast<void **>(dlsym(keep, "refusingInstallSlot"));
    ASSERT_TRUE(boots && record && modulePath && programPath && slot);

    setenv("VXMK", moduleDir().c_str(), 1);  // not reached: the first list held a kernel
    std::string bin = folder("bin");
    Args args({"vxs3client", "-setvxpath", dir, "list"});
    char text[VXS3BOOT_ERROR_CAPACITY];
    uint64_t length = sizeof text;
    EXPECT_EQ(vxs3boot::bootKernelFrom(args.argc(), args.argv(), text, &length, bin + "/prog"),
              nullptr);
    // A refused boot ends the attempt. The search does not go on to VXMK, although that folder
    // holds a kernel that would boot.
    EXPECT_EQ(std::string(text, length), "vxBoot Failure: the kernel did not boot:  " + file);
    EXPECT_EQ(*boots, 1);
    EXPECT_EQ(record->size, sizeof(vxmkBootRecord));
    EXPECT_EQ(record->flags, 0u);
    // The kernel gets the whole command line, boot options included: the program name, -setvxpath,
    // its folder and "list". argv is passed on as the same pointer and not as a copy.
    EXPECT_EQ(record->argc, 4);
    EXPECT_EQ(record->argv, args.argv());
    EXPECT_NE(record->libraryHandle, nullptr);
    EXPECT_EQ(std::string(modulePath), dir);
    EXPECT_EQ(std::string(programPath), bin + "/prog");
    ASSERT_NE(*slot, nullptr);
    const char *area = static_cast<const char *>(*slot);
    // "Install_VXPATH=0" has 16 characters and a zero byte, 17 in all. The slot handed to
    // setinstallpath points just behind that marker, at an area that starts out as an empty
    // string.
    EXPECT_STREQ(area - 17, "Install_VXPATH=0");
    EXPECT_EQ(area[0], '\0');
    EXPECT_EQ(currentKernel(), nullptr);
    // The kernel was found through -setvxpath, which does not set VX_PATHLIST.
    EXPECT_TRUE(!env("VX_PATHLIST") || env("VX_PATHLIST")->empty());
    dlclose(keep);
}

// ---- a program started like the console -------------------------------------------

struct RunResult {
    // The exit code, or -1 when the command could not be started or did not end by a normal exit.
    int status;
    std::string output;
};

// Runs a command line with a clean environment; bounded by timeout(1).
RunResult run(const std::string &command) {
    RunResult r{-1, {}};
    // env -i keeps the test's variables, VXPATH among them, away from the program. timeout ends a
    // hung program with status 124, so the caller sees a failure and no endless wait. 2>&1 joins
    // both streams, as the expected texts include what goes to stderr. A shell reads the line, so
    // blanks in the command split words.
    std::string line = "env -i PATH=/usr/bin:/bin timeout 60 " + command + " 2>&1";
    FILE *p = popen(line.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST_F(VxS3Boot, AProgramInTheModuleFolderFindsTheKernelBesideIt) {
    const std::string probe = VXS3BOOT_PROBE;
    // Resolved, because the expected VX_PATHLIST is the real folder of the program, whatever path
    // it was started by.
    const std::string dir = fs::canonical(fs::path(probe).parent_path()).string();
    // "/nowhere" fails first and the search falls back to the program's own folder. The boot
    // options take 2, 2 and 3 words, so the command is argv[8], "list".
    RunResult r = run(probe + " -setvxpath /nowhere -rtrace 1 -set A B list /bucket");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "VX_PATHLIST=" + dir + "\n"
              "command=list\n"
              "message=The specified key does not exist.\n"
              "current=none\n");
}

TEST_F(VxS3Boot, AProgramWithoutAKernelSaysWhy) {
    std::string bin = folder("bin");
    // Only the program is copied. With no kernel beside it and no variables set, every place in
    // the search order fails.
    fs::copy_file(VXS3BOOT_PROBE, bin + "/vxs3bootprobe", fs::copy_options::overwrite_existing);
    // Makes sure that the copy can be run, whatever mode the copying left.
    fs::permissions(bin + "/vxs3bootprobe", fs::perms::owner_all);
    RunResult r = run(bin + "/vxs3bootprobe list");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Could not initialize.\n"
                        "cannot open shared object file: No such file or directory:  " +
                            bin + "/libvxmk.so\n");
}

// ---- the current kernel --------------------------------------------------------------

TEST_F(VxS3Boot, CurrentKernelNestsAndTheLastReleaseRestores) {
    // Made-up addresses. They are only stored and compared, so setCurrentKernel and currentKernel
    // must never look inside a kernel.
    auto *a = reinterpret_cast<vxmkKernel *>(uintptr_t(0x1000));
    auto *b = reinterpret_cast<vxmkKernel *>(uintptr_t(0x2000));
    ASSERT_EQ(currentKernel(), nullptr);
    EXPECT_EQ(setCurrentKernel(nullptr), VX_OK);  // nothing to release
    EXPECT_EQ(currentKernel(), nullptr);
    EXPECT_EQ(setCurrentKernel(a), VX_OK);
    EXPECT_EQ(currentKernel(), a);
    EXPECT_EQ(setCurrentKernel(b), VX_OK);
    EXPECT_EQ(currentKernel(), b);
    // Two kernels were set, so two releases are needed. The first leaves b in place, and a does
    // not come back: only the value from before the first set is saved, here null, and the last
    // release restores it. Any further release changes nothing.
    EXPECT_EQ(setCurrentKernel(nullptr), VX_OK);
    EXPECT_EQ(currentKernel(), b);  // still nested
    EXPECT_EQ(setCurrentKernel(nullptr), VX_OK);
    EXPECT_EQ(currentKernel(), nullptr);  // the saved one
    EXPECT_EQ(setCurrentKernel(nullptr), VX_OK);
    EXPECT_EQ(currentKernel(), nullptr);
}

// ---- boot options on the command line --------------------------------------------------

TEST_F(VxS3Boot, BootOptionsAreSkippedWithTheirValues) {
    // -setvxpath and -rtrace take 2 words each and -set takes 3. The fifth row starts at 1 and
    // adds 3, 2 and 2, which gives 8, the index of "-nossl".
    struct Row {
        std::vector<std::string> args;  // after the program name
        // Index in argv where the scan begins. It stops at the first word that is no boot option,
        // so a caller that has passed its own options has to scan again from there.
        int start;
        int first;                      // first non-boot argument
    } rows[] = {
        {{"list", "/b"}, 1, 1},
        {{"-setvxpath", "/opt/vx", "list"}, 1, 3},
        {{"-rtrace", "5", "get", "a", "b"}, 1, 3},
        {{"-set", "vxopt", "x", "info", "/b"}, 1, 4},
        {{"-set", "A", "B", "-setvxpath", "/p", "-rtrace", "1", "-nossl"}, 1, 8},
        {{"-nossl", "-setvxpath", "/p", "list"}, 1, 1},   // a program option stops it
        {{"-nossl", "-setvxpath", "/p", "list"}, 2, 4},   // from where the caller stands
        {{"-setvxpath"}, 1, 2},                           // a missing value
        {{"-set", "A"}, 1, 3},
        {{"-rtrace", "-setvxpath", "list"}, 1, 3},        // a value is never an option
        {{}, 1, 1},
    };
    // When values are absent, the result stops at argc: "-set A" would end at 1 + 3 = 4, but there
    // are only 3 words, so 3 comes back and never an index past the end.
    for (const Row &r : rows) {
        std::vector<std::string> words = {"vxs3client"};
        words.insert(words.end(), r.args.begin(), r.args.end());
        Args args(words);
        std::string shown;
        for (const std::string &w : r.args) shown += w + " ";
        EXPECT_EQ(firstNonBootArgument(args.argc(), args.argv(), r.start), r.first) << shown;
    }
    // Ten words, so the valid indexes are 0 to 9. The options stand at 1, 4, 6 and 8.
    Args args({"vxs3client", "-set", "A", "B", "-rtrace", "1", "-setvxpath", "/p", "-setvxpath",
               "x"});
    EXPECT_EQ(bootOptionWords(args.argc(), args.argv(), 0), 0);
    EXPECT_EQ(bootOptionWords(args.argc(), args.argv(), 1), 3);
    // Index 2 is "A", a value of -set. The function looks at one word only, so a caller has to
    // step over whole options to keep values from being taken for options.
    EXPECT_EQ(bootOptionWords(args.argc(), args.argv(), 2), 0);
    EXPECT_EQ(bootOptionWords(args.argc(), args.argv(), 4), 2);
    EXPECT_EQ(bootOptionWords(args.argc(), args.argv(), 6), 2);
    // A second -setvxpath still counts with its value, although the search tries only the first
    // one.
    EXPECT_EQ(bootOptionWords(args.argc(), args.argv(), 8), 2);
    EXPECT_EQ(bootOptionWords(args.argc(), args.argv(), 9), 0);
    EXPECT_EQ(bootOptionWords(args.argc(), args.argv(), 10), 0);  // past the end
    EXPECT_EQ(bootOptionWords(args.argc(), args.argv(), -1), 0);
    // With no words at all, argv is not read, so it may be null.
    EXPECT_EQ(bootOptionWords(0, nullptr, 0), 0);
}

}  // namespace
