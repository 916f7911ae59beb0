// vxhost: runs procedure steps of PROC BKT from a script.  Boots the kernel
// through the console's boot loader, loads libbkt.so, hands it the
// procedure interface through mcn_main, checks the image information and
// the descriptor, then calls the handler once per step.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "script.h"
#include "vxs3boot.h"

namespace {

// The usage text spells these values out for the user, so a change here needs one there too.
constexpr int kExitOk = 0;
constexpr int kExitStepFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitBoot = 3;
constexpr int kExitModule = 4;
constexpr size_t kMaxScript = 16u << 20;

const char kUsage[] =
    "Usage: vxhost [-set NAME VALUE | -set NAME=VALUE]... [-module PATH] [SCRIPT | -]\n"
    "Runs the PROC BKT steps of SCRIPT (standard input without one or with \"-\").\n"
    "Exit statuses: 0 every step returned 0; 1 a step returned another code;\n"
    "2 bad arguments or script; 3 the kernel could not be started;\n"
    "4 the procedure module could not be loaded or is not one.\n";

// An empty module means the library beside the kernel; an empty script or "-" means standard
// input.
struct Arguments {
    std::map<std::string, std::string> settings;
    std::string module;
    std::string script;
};

// False on a bad command line.
bool readArguments(int argc, char **argv, Arguments &a) {
    bool haveScript = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-set") {
            if (i + 1 >= argc) return false;
            const std::string name = argv[++i];
            // The first '=' splits the word, so "-set a=b=c" sets a to "b=c". Without one the next
            // word is the value. A name given twice keeps the later value.
            const size_t eq = name.find('=');
            if (eq != std::string::npos) {
                a.settings[name.substr(0, eq)] = name.substr(eq + 1);
            } else {
                if (i + 1 >= argc) return false;
                a.settings[name] = argv[++i];
            }
        } else if (const int words = bootOptionWords(argc, argv, i)) {
            // Skips the boot loader's own options, which bootKernel gets again from the same argv.
            // The loop adds the last step itself: two words at position 3 move i to 4, and the
            // loop goes on at 5.
            i += words - 1;
        } else if (word == "-module") {
            if (i + 1 >= argc) return false;
            a.module = argv[++i];
        } else if (!haveScript && (word == "-" || word[0] != '-')) {
            // Only one script is accepted; a second such word ends in the branch below and fails
            // the command line.
            a.script = word;
            haveScript = true;
        } else {
            return false;
        }
    }
    return true;
}

// libbkt.so beside the kernel library that booted.
std::string moduleBesideKernel(vxmkKernel *kernel) {
    // dladdr finds the shared library that holds a given address; any function of the kernel would
    // do, and createPool is one.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(kernel->createPool), &info) || !info.dli_fname)
        return "libbkt.so";
    std::string path = info.dli_fname;
    // "/a/kernel.so" gives "/a/libbkt.so". A path without a slash gives the bare name, which
    // dlopen looks up in its usual search path.
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "libbkt.so";
}

bool readScript(const std::string &name, std::string &text) {
    std::istream *in = &std::cin;
    std::ifstream file;
    if (!name.empty() && name != "-") {
        file.open(name, std::ios::binary);
        if (!file) return false;
        in = &file;
    }
    text.clear();
    char buffer[65536];
    while (*in) {
        in->read(buffer, sizeof buffer);
        // The last read is normally short and sets the fail state, yet its bytes count. They are
        // appended before the loop tests the stream again.
        text.append(buffer, size_t(in->gcount()));
        // Tested after each block, so an endless input stops at no more than one block over the
        // limit.
        if (text.size() > kMaxScript) return false;
    }
    // End of input also sets the fail state, so only bad() tells a real read error. An empty
    // script is a success here.
    return !in->bad();
}

// The descriptor of the procedure BKT in a checked image, or none.
const bktProcedureDescriptor *findDescriptor(const bktImageInformation *image) {
    if (!image || std::memcmp(image->marker, BKT_IMAGE_MARKER, sizeof BKT_IMAGE_MARKER) != 0 ||
        image->magic != BKT_IMAGE_MAGIC || image->eight != 8 ||
        std::strncmp(image->level, "001", sizeof image->level) != 0 || !image->descriptors)
        return nullptr;
    // The list ends at a null pointer, and the search gives up after 64 entries if there is none.
    for (int i = 0; i < 64 && image->descriptors[i]; ++i) {
        const bktProcedureDescriptor *d = image->descriptors[i];
        if (d->zero != 0 || d->ones != 0xffff || !d->handler) continue;
        bool bkt = true;
        // Names are eight characters padded with blanks and compared without regard to case: "bkt"
        // with five blanks matches, "BKT2" does not.
        const char name[8] = {'B', 'K', 'T', ' ', ' ', ' ', ' ', ' '};
        for (int k = 0; k < 8; ++k) {
            char c = d->name[k];
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            bkt = bkt && c == name[k];
        }
        if (bkt) return d;
    }
    return nullptr;
}

// Arguments and script are checked before the kernel is booted, so those errors need no teardown.
// From there on each way out undoes what was started, in reverse order: Host, library, kernel.
int hostMain(int argc, char **argv) {
    Arguments args;
    if (!readArguments(argc, argv, args)) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::string text;
    if (!readScript(args.script, text)) {
        std::fprintf(stderr, "ERROR: Could not read the script %s (at most %zu bytes).\n",
                     args.script.empty() ? "from standard input" : args.script.c_str(),
                     kMaxScript);
        return kExitUsage;
    }
    std::vector<vxhost::ScriptStep> steps;
    std::string problem;
    if (!vxhost::splitScript(text, steps, problem)) {
        std::fprintf(stderr, "ERROR: %s\n", problem.c_str());
        return kExitUsage;
    }

    char bootError[VXS3BOOT_ERROR_CAPACITY];
    // Goes in as the capacity and is used afterwards as the length for "%.*s", so the print does
    // not depend on a terminator.
    uint64_t bootErrorLength = sizeof bootError;
    vxmkKernel *kernel = bootKernel(argc, argv, bootError, &bootErrorLength);
    if (!kernel) {
        std::fprintf(stderr, "ERROR: Could not start the kernel: %.*s\n", int(bootErrorLength),
                     bootError);
        return kExitBoot;
    }
    const std::string modulePath = args.module.empty() ? moduleBesideKernel(kernel) : args.module;
    // RTLD_NOW resolves the symbols at once, so a missing one fails here and not in the middle of
    // a step.
    void *library = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto mcnMain = library ? reinterpret_cast<mcnMainFn>(dlsym(library, "mcn_main")) : nullptr;
    auto version = library ? reinterpret_cast<vxvercn1Fn>(dlsym(library, "vxvercn1")) : nullptr;
    if (!mcnMain || !version) {
        std::fprintf(stderr, "ERROR: %s is not a procedure module (%s).\n", modulePath.c_str(),
                     library ? "it lacks mcn_main or vxvercn1" : dlerror());
        if (library) dlclose(library);
        shutdownKernel(kernel);
        return kExitModule;
    }
    // The module's version record names the group "base".
    uint64_t record[VX_VERSION_WORDS] = {};
    version(record);
    // Word 4 is read as a pointer to the name. The record starts zeroed, so a word the module left
    // alone shows up as null. The comparison must come before dlclose, which may unmap the string.
    const char *group = reinterpret_cast<const char *>(record[4]);
    if (!group || std::strcmp(group, "base") != 0) {
        std::fprintf(stderr, "ERROR: %s is not a procedure module (its version record).\n",
                     modulePath.c_str());
        dlclose(library);
        shutdownKernel(kernel);
        return kExitModule;
    }
    int status = kExitOk;
    {
        // The block ends the Host's life before the library is closed: the module holds pointers
        // into the Host, and the release functions of its items must still be loaded when they are
        // called.
        vxhost::Host host(kernel, args.settings);
        static int hostValue;
        const bktProcedureDescriptor *descriptor =
            findDescriptor(mcnMain(host.interface(), &hostValue));
        if (!descriptor) {
            std::fprintf(stderr, "ERROR: %s offers no procedure BKT.\n", modulePath.c_str());
            status = kExitModule;
        }
        // A failed step does not stop the ones after it, and a later 0 does not reset the exit
        // status: codes 0, 8, 0 end in kExitStepFailed. Without a descriptor no step runs.
        for (size_t i = 0; descriptor && i < steps.size(); ++i) {
            const int32_t rc = host.runStep(descriptor->handler, steps[i].text, steps[i].line);
            std::fprintf(stdout, "Step %zu (line %d): return code %d\n", i + 1, steps[i].line,
                         int(rc));
            // Results go to standard output and the log to standard error. The flush keeps the two
            // in step when both end up in the same place.
            std::fflush(stdout);
            if (rc != 0) status = kExitStepFailed;
        }
        host.endSession();
    }
    dlclose(library);
    shutdownKernel(kernel);
    std::fflush(stderr);
    return status;
}

}  // namespace

int main(int argc, char **argv) { return hostMain(argc, argv); }
