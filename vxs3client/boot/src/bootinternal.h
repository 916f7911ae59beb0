// The boot loader's inner steps, open to its tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vx/vxmk.h"

namespace vxs3boot {

// The kernel library once a folder of a list held it.
struct KernelLibrary {
    void *handle = nullptr;
    vxBoot6Fn boot = nullptr;
    vxmkShutdownFn shutdown = nullptr;   // none: the kernel's own shutdown slot
    const void *usageTable = nullptr;    // the export __usage_data_table, if any
    std::string path;                    // the file that was loaded
};

// What one search works on: the kernel's file name, the text of the last
// failed folder (bounded by capacity with its terminator), the library found
// and the list that held it.
struct Search {
    std::string fileName;
    std::string errorText;
    uint64_t capacity = 8192;
    KernelLibrary library;
    std::string list;
};

// Stands for loadKernelFromPathList in findKernel (tests give their own).
using TryList = std::function<bool(const std::string &list, Search &search)>;

// The folders of a ':' list; a run of ':' is one separator, and a list without
// any folder gives one empty folder.
std::vector<std::string> splitPathList(const std::string &list);

// "libvxmkd.so" when VXDEBUG has a value, else "libvxmk.so".
std::string kernelFileName();

// The folder part of a path ("/a/b/prog" -> "/a/b"; "prog" -> ".").
std::string folderOf(const std::string &path);

// The last resort: the program's folder, and the module folder beside it
// when there is one.
std::string programFallbackList(const std::string &programFolder);

// The search: empties the boot variables, applies the boot options, names
// the kernel file, then tries -setvxpath, VXMK, the VXPATH list and the
// program's folders in this order.  Found: search.list names the list.
bool findKernel(int argc, char *const *argv, const std::string &programFolder, Search &search,
                const TryList &tryList);

// Tries each folder of the list with dlopen; the first one whose library
// exports vxBoot6 fills search.library.  Every failed folder leaves its text.
bool loadKernelFromPathList(const std::string &list, Search &search);

// bootKernel with the program's path given (tests: a program "placed" in any
// folder).  programPath empty: the running program's own file.
vxmkKernel *bootKernelFrom(int argc, char **argv, char *errorText, uint64_t *length,
                           const std::string &programPath);

// The running program's file (/proc/self/exe), or "" when it cannot be read.
std::string programFile();

}  // namespace vxs3boot
