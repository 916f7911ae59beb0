// The console program's kernel boot loader: search list, dlopen of the kernel
// library, boot and shutdown, the current kernel, and the boot options.
//
// There is no image service on this platform: the loader has only the normal
// search (no "WUSEIS" or "-set imgsrv" mode, no "-kivhost" announcements, no
// PRE_VXPATH / CMDLINE_VXPATH / POST_VXPATH list, and the "-set" table of
// option names is empty, so "-set NAME VALUE" only takes its two values off
// the command line).
#include "vxs3boot.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bootinternal.h"

namespace vxs3boot {
namespace {

constexpr const char kMallocFailure[] = "vxBoot Failure: Malloc Failure boot options";
constexpr const char kBootRefused[] = "vxBoot Failure: the kernel did not boot:  ";

constexpr size_t kVxmkLimit = 2048;    // characters of VXMK
constexpr size_t kListLimit = 32766;   // characters of the VXPATH list

// Emptied at the start of every search.
constexpr const char *kBootEnvironment[] = {"VX_CMDLINE_OPTIONS", "VX_PATHLIST",
                                            "CMDLINE_VXPATH", "VX_Default_Options"};

// An installer may write a folder into the blank area after the marker; a
// kernel library that exports setinstallpath is given its address.
struct InstallPathSlot {
    char marker[17];
    char path[1008];
};
__attribute__((used)) InstallPathSlot gInstallPath = {"Install_VXPATH=0", {}};

// The kernel this loader booted, and how to take it down again.
struct Booted {
    vxmkKernel *kernel = nullptr;
    KernelLibrary library;
    std::string modulePath;
    std::string programPath;
};
Booted gBooted;

// setCurrentKernel's state.
vxmkKernel *gCurrent = nullptr;
vxmkKernel *gSaved = nullptr;
int32_t gNesting = 0;

// A variable "has a value" when it is set and not empty.
bool envValue(const char *name, std::string *value) {
    const char *v = std::getenv(name);
    if (!v || !*v) return false;
    if (value) *value = v;
    return true;
}

void clearEnvironmentVariable(const char *name) { setenv(name, "", 1); }

void clearBootEnvironment() {
    for (const char *name : kBootEnvironment)
        if (envValue(name, nullptr)) clearEnvironmentVariable(name);
}

bool is(const char *arg, const char *word) { return arg && std::strcmp(arg, word) == 0; }

// Only "-rtrace" acts here; "-set" takes its name and value off the line.
void applyBootSetOptions(int argc, char *const *argv) {
    for (int i = 1; i < argc;) {
        if (is(argv[i], "-rtrace") && i + 1 < argc) setenv("VX_RTRACE_ON", argv[i + 1], 1);
        int words = bootOptionWords(argc, argv, i);
        i += words > 0 ? words : 1;
    }
}

// The value of the first "-setvxpath" that has one (boot option values are
// not options themselves).
bool setVxPathArgument(int argc, char *const *argv, std::string *value) {
    for (int i = 1; i < argc;) {
        if (is(argv[i], "-setvxpath") && i + 1 < argc && argv[i + 1]) {
            *value = argv[i + 1];
            return true;
        }
        int words = bootOptionWords(argc, argv, i);
        i += words > 0 ? words : 1;
    }
    return false;
}

// Appends a piece when it fits with its terminator.
bool appendPiece(std::string &text, uint64_t capacity, const std::string &piece) {
    if (uint64_t(text.size()) + piece.size() + 1 > capacity) return false;
    text += piece;
    return true;
}

// The text of a failed folder: the platform's reason, ":  ", the path.
void noteFailure(Search &search, const std::string &path, const char *reason) {
    std::string why = reason ? reason : "unknown error";
    // dlerror() starts with the file's name: the path follows at the end.
    if (why.compare(0, path.size() + 2, path + ": ") == 0) why.erase(0, path.size() + 2);
    // Without line breaks or a closing full stop.
    for (char &c : why)
        if (c == '\r' || c == '\n') c = ' ';
    while (!why.empty() && (why.back() == ' ' || why.back() == '.')) why.pop_back();
    search.errorText.clear();
    appendPiece(search.errorText, search.capacity, why);
    appendPiece(search.errorText, search.capacity, ":  ");
    if (!appendPiece(search.errorText, search.capacity, path) &&
        uint64_t(search.errorText.size()) + 256 <= search.capacity)
        search.errorText += search.fileName.substr(0, 255);
}

// Copies text into the caller's buffer (cut to capacity - 1, zero-ended).
void copyOut(const std::string &text, char *buffer, uint64_t *length) {
    if (!buffer || !length) return;
    if (*length == 0) return;
    uint64_t n = text.size();
    if (n > *length - 1) n = *length - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    *length = n;
}

bool isDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> splitPathList(const std::string &list) {
    std::vector<std::string> folders;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) folders.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    if (folders.empty()) folders.emplace_back();
    return folders;
}

std::string kernelFileName() { return envValue("VXDEBUG", nullptr) ? "libvxmkd.so" : "libvxmk.so"; }

std::string folderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string programFallbackList(const std::string &programFolder) {
    std::string list = programFolder;
    std::string parent = folderOf(programFolder);
    std::string modules = (parent == "/" ? std::string() : parent) + "/modules";
    if (modules != programFolder && isDirectory(modules)) list += ":" + modules;
    return list;
}

std::string programFile() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::string();
        if (size_t(n) < buffer.size()) return std::string(buffer.data(), size_t(n));
        buffer.resize(buffer.size() * 2);
    }
}

bool loadKernelFromPathList(const std::string &list, Search &search) {
    for (const std::string &folder : splitPathList(list)) {
        std::string path = folder + "/" + search.fileName;
        dlerror();
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            noteFailure(search, path, dlerror());
            continue;
        }
        using SetInstallPathFn = void (*)(void *);
        if (auto set = reinterpret_cast<SetInstallPathFn>(dlsym(handle, "setinstallpath")))
            set(gInstallPath.path);
        dlerror();
        auto boot = reinterpret_cast<vxBoot6Fn>(dlsym(handle, "vxBoot6"));
        if (!boot) {
            const char *why = dlerror();
            std::string reason = why ? why : "";
            dlclose(handle);
            if (!reason.empty()) noteFailure(search, path, reason.c_str());
            continue;
        }
        search.library.handle = handle;
        search.library.boot = boot;
        search.library.shutdown = reinterpret_cast<vxmkShutdownFn>(dlsym(handle, "vxmkShutdown"));
        search.library.usageTable = dlsym(handle, "__usage_data_table");
        search.library.path = path;
        return true;
    }
    return false;
}

bool findKernel(int argc, char *const *argv, const std::string &programFolder, Search &search,
                const TryList &tryList) {
    clearBootEnvironment();
    applyBootSetOptions(argc, argv);
    search.fileName = kernelFileName();

    std::string list;
    if (setVxPathArgument(argc, argv, &list) && tryList(list, search)) {
        search.list = list;
        return true;
    }
    if (envValue("VXMK", &list)) {
        if (list.size() > kVxmkLimit) list.resize(kVxmkLimit);
        if (tryList(list, search)) {
            search.list = list;
            return true;
        }
    }

    list.clear();
    for (const char *name : {"VXPATH", "DEF_VXPATH", "VXPATHX8664"}) {
        std::string value;
        if (!envValue(name, &value)) continue;
        value += ':';
        if (list.size() + value.size() > kListLimit) value.resize(kListLimit - list.size());
        list += value;
    }
    clearEnvironmentVariable("DEF_VXPATH");
    // Nothing set: no list to try (an empty one would mean the root folder).
    if (!list.empty() && tryList(list, search)) {
        setenv("VX_PATHLIST", list.c_str(), 1);
        search.list = list;
        return true;
    }

    list = programFallbackList(programFolder);
    if (tryList(list, search)) {
        setenv("VX_PATHLIST", list.c_str(), 1);
        search.list = list;
        return true;
    }
    return false;
}

vxmkKernel *bootKernelFrom(int argc, char **argv, char *errorText, uint64_t *length,
                           const std::string &programPath) {
    try {
        Search search;
        search.capacity = VXS3BOOT_ERROR_CAPACITY;
        std::string program = programPath.empty() ? programFile() : programPath;
        if (program.empty() && argc > 0 && argv && argv[0]) program = argv[0];

        if (!findKernel(argc, argv, folderOf(program), search, loadKernelFromPathList)) {
            copyOut(search.errorText, errorText, length);
            return nullptr;
        }

        Booted booted;
        booted.library = search.library;
        booted.modulePath = search.list;
        booted.programPath = program;
        vxmkBootRecord record{};
        record.size = sizeof record;
        record.flags = 0;
        record.argc = argc;
        record.argv = argv;
        record.modulePath = booted.modulePath.c_str();
        record.programPath = booted.programPath.c_str();
        record.libraryHandle = booted.library.handle;
        vxmkKernel *kernel = booted.library.boot(&record);
        if (!kernel) {
            copyOut(kBootRefused + booted.library.path, errorText, length);
            dlclose(booted.library.handle);
            return nullptr;
        }
        booted.kernel = kernel;
        gBooted = std::move(booted);
        setCurrentKernel(kernel);
        return kernel;
    } catch (...) {
        // Only allocations throw here.
        copyOut(kMallocFailure, errorText, length);
        return nullptr;
    }
}

}  // namespace vxs3boot

using namespace vxs3boot;

extern "C" vxmkKernel *bootKernel(int argc, char **argv, char *errorText, uint64_t *length) {
    return bootKernelFrom(argc, argv, errorText, length, std::string());
}

extern "C" vxStatus shutdownKernel(vxmkKernel *kernel) {
    if (!kernel) return VX_OK;
    void *handle = nullptr;
    vxmkShutdownFn shutdown = gBooted.kernel == kernel ? gBooted.library.shutdown : nullptr;
    void *callback = reinterpret_cast<void *>(&setCurrentKernel);
    if (shutdown) shutdown(kernel, callback, &handle);
    else if (kernel->shutdown) kernel->shutdown(kernel, callback, &handle);
    // The kernel hands back the library's handle; it does not call back.  A
    // kernel that is gone never stays current, however often it was booted.
    while (gCurrent == kernel && gNesting > 0) setCurrentKernel(nullptr);
    if (gBooted.kernel == kernel) {
        try {
            gBooted = Booted();
        } catch (...) {
        }
    }
    if (handle) dlclose(handle);
    return VX_OK;
}

extern "C" vxStatus setCurrentKernel(vxmkKernel *kernel) {
    if (kernel) {
        if (gNesting == 0) gSaved = gCurrent;
        gCurrent = kernel;
        ++gNesting;
    } else if (gNesting > 0) {
        if (--gNesting == 0) gCurrent = gSaved;
    }
    return VX_OK;
}

extern "C" vxmkKernel *currentKernel(void) { return gCurrent; }

extern "C" int bootOptionWords(int argc, char *const *argv, int index) {
    if (!argv || index < 0 || index >= argc || !argv[index]) return 0;
    const char *arg = argv[index];
    int words = 0;
    if (is(arg, "-setvxpath") || is(arg, "-rtrace")) words = 2;
    else if (is(arg, "-set")) words = 3;
    else return 0;
    return words < argc - index ? words : argc - index;
}

extern "C" int firstNonBootArgument(int argc, char *const *argv, int index) {
    if (index < 0) index = 0;
    while (index < argc) {
        int words = bootOptionWords(argc, argv, index);
        if (words == 0) break;
        index += words;
    }
    return index < argc ? index : argc;
}
