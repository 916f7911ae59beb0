// The vxels module: entry, instance and the slots over the process objects.
#include <cstddef>

#include "process.hpp"
#include "vxsupport.h"

// Builds the module instance and fills its function table with slots that stand between callers
// and the process code in namespace els. A slot that takes a process clears its out-parameters if
// it has them, checks the handle with ours, and only then passes the call on. Where a slot has a
// catch-all, a thrown exception comes back as VX_E_FAIL. On destruction the waiter threads' work
// is joined before the instance is released.
extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "1.0.0",                                // release
    "vxs3client/platform/services/vxels",   // build tree
    0,                                      // build time
    "vxcore",                               // group
    "els",                                  // token 1
    "vxext",                                // kind
    "vxels-linux-x64-posix",                // token 2
    "",                                     // token 3
    "LAX",                                  // platform
    "Thu Jan  1 00:00:00 UTC 1970",         // build date
};

namespace {

// The layout callers build by hand.
static_assert(sizeof(vxElsArgument) == 32);
// Callers fill this struct by offset, so moving or resizing a member has to break the build here
// instead of misreading memory at run time. Streams start at 88 and the struct ends at 128, which
// leaves 40 bytes from there on.
static_assert(offsetof(vxElsLaunchRequest, shell) == 8);
static_assert(offsetof(vxElsLaunchRequest, argumentCount) == 32);
static_assert(offsetof(vxElsLaunchRequest, arguments) == 40);
static_assert(offsetof(vxElsLaunchRequest, completionEvent) == 64);
static_assert(offsetof(vxElsLaunchRequest, completionContext) == 72);
static_assert(offsetof(vxElsLaunchRequest, completion) == 80);
static_assert(offsetof(vxElsLaunchRequest, streams) == 88);
static_assert(sizeof(vxElsLaunchRequest) == 128);
static_assert(offsetof(vxElsProcess, els) == sizeof(vxObjectHeader));
static_assert(offsetof(vxelsInstance, launch) == sizeof(vxmkModuleHeader));

// A process handed to a slot must belong to this module.
bool ours(vxelsInstance *els, vxElsProcess *process) {
    // The null tests come first, so vxObjectIsA is not reached with a null process.
    return els && process && vxObjectIsA(process, VXELS_PROCESS_TYPE);
}

vxStatus slotLaunch(vxelsInstance *els, const vxElsLaunchRequest *request, const char *name,
                    vxmkPool *pool, void *owner) {
    // There is no process handle to check yet; the request goes to els::launch exactly as it came.
    try {
        return els::launch(els, request, name, pool, owner);
    } catch (...) {
        return VX_E_FAIL;
    }
}

vxStatus slotRead(vxelsInstance *els, vxElsProcess *process, int32_t stream, void *buffer,
                  uint64_t n, uint64_t *got, vxmkStatus *sink) {
    // Cleared before the checks, so a rejected call reports 0 bytes and not whatever the caller's
    // variable held.
    if (got) *got = 0;
    if (!ours(els, process)) return VX_E_INVALID;
    try {
        return els::read(process, stream, buffer, n, got, sink);
    } catch (...) {
        return VX_E_FAIL;
    }
}

vxStatus slotWrite(vxelsInstance *els, vxElsProcess *process, const void *data, uint64_t n,
                   uint64_t *written, vxmkStatus *sink) {
    if (written) *written = 0;
    if (!ours(els, process)) return VX_E_INVALID;
    try {
        return els::write(process, data, n, written, sink);
    } catch (...) {
        return VX_E_FAIL;
    }
}

vxStatus slotEndInput(vxelsInstance *els, vxElsProcess *process) {
    if (!ours(els, process)) return VX_E_INVALID;
    return els::endInput(process);
}

vxStatus slotEndOutput(vxelsInstance *els, vxElsProcess *process, int32_t stream) {
    if (!ours(els, process)) return VX_E_INVALID;
    return els::endOutput(process, stream);
}

vxStatus slotCompletion(vxelsInstance *els, vxElsProcess *process, int32_t milliseconds,
                        vxmkEvent **event) {
    // A rejected call must not leave a stale event pointer that the caller could go on to use.
    if (event) *event = nullptr;
    if (!ours(els, process)) return VX_E_INVALID;
    try {
        return els::completion(process, milliseconds, event);
    } catch (...) {
        return VX_E_FAIL;
    }
}

vxStatus slotExitStatus(vxelsInstance *els, vxElsProcess *process, int32_t *exitCode) {
    // Stays -1 on a rejected handle, so the caller does not mistake an old value for an exit code.
    if (exitCode) *exitCode = -1;
    if (!ours(els, process)) return VX_E_INVALID;
    try {
        return els::exitStatus(process, exitCode);
    } catch (...) {
        return VX_E_FAIL;
    }
}

// Passed to vxModuleInstanceNew as the destroy callback. The join blocks until the remaining
// waiters end, so destruction can take that long; a null instance counts as success and skips it.
vxStatus destroyInstance(void *instance) {
    if (!instance) return VX_OK;
    // No waiter may still run this module's code once the kernel unmaps it.
    els::joinFinishedWaiters(true);
    return vxModuleInstanceDestroy(instance);
}

}  // namespace

extern "C" VX_EXPORT void *vxels(vxmkKernel *kernel, vxmkStatus *sink) {
    // Set only while it is still null: a later instance made with another kernel leaves the first
    // one in place.
    if (!moduleKernel) moduleKernel = kernel;  // the process code reaches the kernel through it
    auto *els = static_cast<vxelsInstance *>(
        vxModuleInstanceNew(kernel, sink, "vxels pool", sizeof(vxelsInstance),
                            vxInterfaceVersion100, destroyInstance));
    if (!els) return nullptr;
    els->launch = slotLaunch;
    els->processRead = slotRead;
    els->processWrite = slotWrite;
    els->processEndInput = slotEndInput;
    els->processEndOutput = slotEndOutput;
    els->processCompletion = slotCompletion;
    els->processExitStatus = slotExitStatus;
    return els;
}
