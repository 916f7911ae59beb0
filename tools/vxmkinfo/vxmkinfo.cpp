// vxmkinfo: boots the kernel, loads each named module through it and prints
// what the module answers (framework and interface versions), then releases
// it.  Exit status 0 when every module loaded, 1 otherwise.
//
//   vxmkinfo [-path DIR[:DIR...]] [module...]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vx/vxmk.h"

namespace {

const char *const kDefaultModules[] = {"vxstring", "vxdictionary", "vxarray", "vxinstance",
                                       "vxexml",   "vxitcp",       "vxels",   "vxeavl",
                                       "vxeeam"};

std::u16string widen(const char *text) {
    std::u16string out;
    // Each byte becomes one 16-bit unit, with no UTF-8 decoding. The cast keeps bytes above 127
    // positive: 0xE9 gives 0x00E9, where a signed char would give 0xFFE9.
    for (const char *p = text; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    // Holds pointers only; the texts belong to argv or to the constant table, and both last until
    // main ends.
    std::vector<const char *> names;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        // A -path with nothing after it is taken as a module name. If the option is repeated, the
        // last directory list counts.
        if (std::strcmp(argv[i], "-path") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else {
            names.push_back(argv[i]);
        }
    }
    if (names.empty()) names.assign(std::begin(kDefaultModules), std::end(kDefaultModules));

    vxmkBootRecord record{};
    record.size = sizeof record;
    record.argc = argc;
    record.argv = argv;
    record.modulePath = path;
    record.programPath = argv[0];
    vxmkKernel *kernel = vxBoot6(&record);
    if (!kernel) {
        std::fprintf(stderr, "vxmkinfo: the kernel did not boot\n");
        return 1;
    }
    // One sink serves all the loads and may be null, hence the test before its release.
    vxmkStatus *sink = kernel->createStatusSink(kernel, nullptr, 1);

    int failures = 0;
    for (const char *name : names) {
        std::u16string wide = widen(name);
        void *instance = kernel->loadExtension(kernel, wide.data(), wide.size(), sink);
        if (!instance) {
            // A failed load is counted and the loop goes on, so one run reports on every name.
            std::printf("%-14s not loaded\n", name);
            ++failures;
            continue;
        }
        auto *header = static_cast<vxmkModuleHeader *>(instance);
        // Zeroed first, so a number that a module does not fill in prints as 0.
        uint64_t fw[3] = {}, iface[3] = {};
        header->frameworkVersion(instance, &fw[0], &fw[1], &fw[2]);
        header->interfaceVersion(instance, &iface[0], &iface[1], &iface[2]);
        std::printf("%-14s framework %llu.%llu.%llu  interface %llu.%llu.%llu\n", name,
                    (unsigned long long)fw[0], (unsigned long long)fw[1],
                    (unsigned long long)fw[2], (unsigned long long)iface[0],
                    (unsigned long long)iface[1], (unsigned long long)iface[2]);
        // Released only after printing, since the version calls go through the instance.
        kernel->release(instance);
    }
    // The sink goes back through the kernel's own release function, so this must come before the
    // shutdown.
    if (sink) kernel->release(sink);
    void *handle = nullptr;
    vxmkShutdown(kernel, nullptr, &handle);
    std::printf("%s: %zu module(s) checked, %d failed\n", failures ? "FAILED" : "OK",
                names.size(), failures);
    return failures ? 1 : 0;
}
