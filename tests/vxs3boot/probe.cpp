// vxs3bootprobe: starts the way the console program does.  It boots the
// kernel with its command line, prints what the tests look at and shuts the
// kernel down again.
//
//   vxs3bootprobe [boot options] [word...]
//
// Output: "VX_PATHLIST=...", "command=<first argument after the boot
// options>", "message=<text of status 0x8abfc83d>".  A failed boot prints
// "Could not initialize.", the loader's text and ends with 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vxs3boot.h"

namespace {

std::string narrow(const char16_t *text, uint64_t length) {
    std::string out;
    for (uint64_t i = 0; i < length; ++i) out.push_back(text[i] < 0x80 ? char(text[i]) : '?');
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    char text[VXS3BOOT_ERROR_CAPACITY];
    uint64_t length = sizeof text;
    vxmkKernel *kernel = bootKernel(argc, argv, text, &length);
    if (!kernel) {
        std::fputs("Could not initialize.\n", stderr);
        std::fwrite(text, 1, length, stderr);
        std::fputs("\n", stderr);
        return 1;
    }
    const char *list = std::getenv("VX_PATHLIST");
    std::printf("VX_PATHLIST=%s\n", list ? list : "");
    int first = firstNonBootArgument(argc, argv, 1);
    std::printf("command=%s\n", first < argc ? argv[first] : "");
    std::string message = "(none)";
    vxmkKernel *k = currentKernel();
    if (k && k->kernelNls) {
        vxmkNls *nls = k->kernelNls;
        vxmkMessages *messages = nls->messages(nls, nls->locale(nls));
        const char16_t *t = nullptr;
        uint64_t n = 0;
        if (nls->messageText(messages, nls->locale(nls), 0x8abfc83du, &t, &n, 0) == VX_OK)
            message = narrow(t, n);
    }
    std::printf("message=%s\n", message.c_str());
    shutdownKernel(kernel);
    std::printf("current=%s\n", currentKernel() ? "set" : "none");
    return 0;
}
