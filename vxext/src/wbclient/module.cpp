// The wbclient module: entry, instance record, the digest and date slots,
// and the module's small helpers.
#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <vector>

#include "internal.h"

// Builds and tears down the instance record of the module and puts an exception barrier in front
// of its slots. The exported entry makes a pool, allocates the zeroed record in it, fills the
// slots, gets a logger, loads six other modules and registers the record as live last. The destroy
// slot undoes this, starting with the registration. The slot adapters forward to the functions
// that do the work and turn an exception into a status. The list of live records is shared under a
// lock; the HTTP date slot, which takes no instance, gets its string service from it.
extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "7.1.1",                          // release
    "vxext/src/wbclient/linux-x64",   // build tree
    1721223244,                       // build time
    "vxcore",                         // group
    "wbcl",                           // token 1
    "vxext",                          // kind
    "wbclient-tlspipe-posix",         // token 2
    "",                               // token 3
    "LX64",                           // platform
    "Wed Jul 17 09:34:04 EDT 2019",   // build date
};

namespace wbc {

namespace {

// The date formatter slot takes no instance, yet needs a string service:
// every live instance registers its own, and the slot uses the oldest one.
std::mutex gLiveLock;
// In order of registration, so the front is the oldest. The pointers do not own their records:
// each must leave the list before its memory is freed, which destroyInstance does first.
std::vector<wbclientInstance *> gLive;

// A push_back that fails leaves the vector as it was, so swallowing the exception keeps the list
// intact and lets this function be noexcept.
void registerInstance(wbclientInstance *inst) noexcept {
    std::lock_guard<std::mutex> lock(gLiveLock);
    try {
        gLive.push_back(inst);
    } catch (...) {
        // Without memory the instance works on; only the date slot that
        // takes no instance may then find no string service.
    }
}

// Removes by value and keeps the order of the rest. An instance that never got into the list,
// because its registration ran out of memory, is simply not found.
void unregisterInstance(wbclientInstance *inst) {
    std::lock_guard<std::mutex> lock(gLiveLock);
    gLive.erase(std::remove(gLive.begin(), gLive.end(), inst), gLive.end());
}

// Null when nothing is registered. With A and then B registered this gives A's service, and once A
// is destroyed, B's.
vxstringInstance *liveStrings() {
    std::lock_guard<std::mutex> lock(gLiveLock);
    return gLive.empty() ? nullptr : gLive.front()->vxstring;
}

// Reports interface 1.0.0; a caller interested in only some of the parts passes null for the
// others.
vxStatus interfaceVersion(void *, uint64_t *major, uint64_t *minor, uint64_t *patch) {
    if (major) *major = 1;
    if (minor) *minor = 0;
    if (patch) *patch = 0;
    return VX_OK;
}

// Reads the module through vxmkModuleHeader, so what is passed here must begin with that header. A
// null module or a null release slot is skipped.
void releaseModule(void *instance) {
    if (instance) {
        auto *h = static_cast<vxmkModuleHeader *>(instance);
        if (h->release) h->release(instance);
    }
}

// Releases the loaded modules in the fixed order.
void releaseLoaded(wbclientInstance *inst) {
    // Also serves a half-loaded record: fields not reached yet are still null from the zeroed
    // allocation and are skipped. The fields are cleared afterwards, so a second call would
    // release nothing twice.
    releaseModule(inst->vxinstance);
    releaseModule(inst->vxeavl);
    releaseModule(inst->vxstring);
    releaseModule(inst->tlspipe);
    releaseModule(inst->vxeeam);
    releaseModule(inst->vxdictionary);
    inst->vxinstance = nullptr;
    inst->vxeavl = nullptr;
    inst->vxstring = nullptr;
    inst->tlspipe = nullptr;
    inst->vxeeam = nullptr;
    inst->vxdictionary = nullptr;
}

// The order matters. The record leaves the live list first, so that the date slot can no longer
// pick it while its string service goes away. The pool pointer is copied out before the record is
// freed, because the record lives in that pool and the pool must be destroyed last. A null object
// counts as already destroyed.
vxStatus destroyInstance(void *object) {
    auto *inst = static_cast<wbclientInstance *>(object);
    if (!inst) return VX_OK;
    unregisterInstance(inst);
    WBLOG(inst->logger, 3, u"wbclient extension destroy");
    vxmkPool *pool = inst->header.pool;
    releaseLoaded(inst);
    inst->header.magic = 0;
    vxmkPoolFree(pool, inst);
    vxmkPoolDestroy(pool);
    return VX_OK;
}

// ---- slot adapters: nothing throws past them ---------------------------------------

vxStatus slotCreate(wbclientInstance *inst, vxmkPool *pool, const VXU8String *host,
                    uint16_t port, uint8_t ssl, const tlsPipeOptions *options,
                    wbclientConnection **out) {
    // The functions behind the slots use std::string and other code that can throw; guarded keeps
    // such an exception from reaching a caller across the slot and gives a status instead.
    return guarded([&] { return create(inst, pool, host, port, ssl, options, out); });
}
vxStatus slotCreateU8(wbclientInstance *inst, vxmkPool *pool, const char *host, uint64_t length,
                      uint16_t port, uint8_t ssl, const tlsPipeOptions *options,
                      wbclientConnection **out) {
    return guarded([&] { return createU8(inst, pool, host, length, port, ssl, options, out); });
}
vxStatus slotCreateWithEndpoint(wbclientInstance *inst, vxmkPool *pool,
                                const wbclientEndpoint *endpoint, uint8_t ssl,
                                const tlsPipeOptions *options, wbclientConnection **out) {
    return guarded(
        [&] { return createWithEndpoint(inst, pool, endpoint, ssl, options, out); });
}
vxStatus slotCreateFromURL(wbclientInstance *inst, vxmkPool *pool, const VXU8String *url,
                           const tlsPipeOptions *options, wbclientConnection **out) {
    return guarded([&] { return createFromURL(inst, pool, url, options, out); });
}
vxStatus slotCreateFromURLU8(wbclientInstance *inst, vxmkPool *pool, const char *url,
                             uint64_t length, const tlsPipeOptions *options,
                             wbclientConnection **out) {
    return guarded([&] { return createFromURLU8(inst, pool, url, length, options, out); });
}

// This slot returns the digest pointer and not a status, so it has its own handler: an exception
// of whatever kind becomes a null digest with VX_E_NOMEM in *status, if the caller gave one.
uint8_t *slotSha256(void *eeam, vxmkPool *pool, uint64_t reserved, const void *bytes,
                    uint64_t length, uint64_t *digestLength, uint32_t *status) {
    try {
        return wbClientSHA256(eeam, pool, reserved, bytes, length, digestLength, status);
    } catch (...) {
        if (status) *status = VX_E_NOMEM;
        return nullptr;
    }
}
vxStatus slotHmac(vxstringInstance *strings, void *eeam, vxmkPool *pool, uint64_t reserved,
                  void *key, void *message, VXData **out) {
    return guarded(
        [&] { return wbClientHMACSHA256(strings, eeam, pool, reserved, key, message, out); });
}
// Fails with VX_E_NOTAVAIL when no instance is live, since the formatter needs a string service
// and the slot's arguments offer none.
vxStatus slotFormatHttpDate(double datetime, VXU8String *string) {
    return guarded([&] {
        vxstringInstance *strings = liveStrings();
        if (!strings) return VX_E_NOTAVAIL;
        return wbClientFormatHTTPDate(strings, datetime, string);
    });
}
vxStatus slotFormatIso(vxstringInstance *strings, double datetime, char *buffer) {
    return guarded([&] { return wbClientFormatISO8601Basic(strings, datetime, buffer); });
}
vxStatus slotFormatStamp(vxstringInstance *strings, double datetime, char *buffer) {
    return guarded([&] { return wbClientFormatDateStamp(strings, datetime, buffer); });
}
vxStatus slotHttpDateString(vxstringInstance *strings, double datetime, vxmkPool *pool,
                            VXU8String **out) {
    return guarded([&] { return wbClientHTTPDateString(strings, datetime, pool, out); });
}
vxStatus slotNewSha256(VXInstance *instance, void *eeam, vxmkPool *pool, sha256Cipher **out) {
    return guarded([&] { return wbClientNewSHA256(instance, eeam, pool, out); });
}
vxStatus slotParseHttpDate(void *arrays, vxstringInstance *strings, vxmkPool *pool,
                           const char *text, double *datetime) {
    return guarded([&] { return wbClientParseHTTPDate(arrays, strings, pool, text, datetime); });
}
vxStatus slotParseIso(void *arrays, vxstringInstance *strings, vxmkPool *pool, const char *text,
                      double *datetime) {
    return guarded([&] { return wbClientParseISO8601(arrays, strings, pool, text, datetime); });
}
uint8_t *slotMd5(vxmkPool *pool, const void *bytes, uint64_t length, uint64_t *digestLength,
                 uint32_t *status) {
    try {
        return wbClientMD5(pool, bytes, length, digestLength, status);
    } catch (...) {
        if (status) *status = VX_E_NOMEM;
        return nullptr;
    }
}

// One module to load: its name, the length of that name in characters without the terminator, and
// the text reported when loading fails.
struct LoadStep {
    const char16_t *name;
    uint64_t length;
    const char16_t *failure;
};

}  // namespace

// ---- helpers ------------------------------------------------------------------------------

}  // namespace wbc

using namespace wbc;

// Returns the finished instance or null, never a partly built one. A null kernel falls back to
// moduleKernel. Load errors go to the caller's sink through the loader and, as a short text, to
// the kernel's own status sink.
extern "C" VX_EXPORT void *wbclient(vxmkKernel *kernel, vxmkStatus *sink) {
    try {
        if (!kernel) kernel = moduleKernel;
        if (!kernel) return nullptr;
        const uint64_t attributes[3] = {0, 0, 0};
        vxmkPool *pool = vxmkCreatePool(kernel, attributes, nullptr, "wbclient pool");
        if (!pool) return nullptr;
        // The zeroed memory is relied on later: releaseLoaded tells loaded modules from missing
        // ones by null fields.
        auto *inst = static_cast<wbclientInstance *>(
            vxmkPoolAlloc(pool, sizeof(wbclientInstance), VX_ALLOC_ZERO));
        if (!inst) {
            vxmkPoolDestroy(pool);
            return nullptr;
        }
        inst->header.magic = VX_MAGIC;
        inst->header.frameworkVersion = vxFrameworkVersion711;
        inst->header.interfaceVersion = interfaceVersion;
        inst->header.destroy = destroyInstance;
        inst->header.pool = pool;
        inst->wbClientCreate = slotCreate;
        inst->wbClientCreateU8 = slotCreateU8;
        inst->wbClientCreateWithEndpoint = slotCreateWithEndpoint;
        inst->wbClientCreateFromURL = slotCreateFromURL;
        inst->wbclientCreateFromURLU8 = slotCreateFromURLU8;
        inst->wbClientSHA256 = slotSha256;
        inst->wbClientHMACSHA256 = slotHmac;
        inst->wbClientFormatHTTPDate = slotFormatHttpDate;
        inst->wbClientFormatISO8601Basic = slotFormatIso;
        inst->wbClientFormatDateStamp = slotFormatStamp;
        inst->wbClientHTTPDateString = slotHttpDateString;
        inst->wbClientNewSHA256 = slotNewSha256;
        inst->wbClientParseHTTPDate = slotParseHttpDate;
        inst->wbClientParseISO8601 = slotParseIso;
        inst->wbClientMD5 = slotMd5;

        // The array includes its terminator, so 16 characters less one give the length 15.
        static constexpr char16_t kLoggerName[] = u"App.vx.wbclient";
        inst->logger = kernel->kernelLogService
                           ? vxmkGetLogger(kernel->kernelLogService, kLoggerName,
                                           sizeof kLoggerName / sizeof(char16_t) - 1)
                           : nullptr;
        // Nothing is loaded or registered at this point, so freeing the record and its pool undoes
        // everything. Without a logger the failure can only go to the status sink.
        if (!inst->logger) {
            vxmkPoolFree(pool, inst);
            vxmkPoolDestroy(pool);
            reportMessage(kernel->kernelStatus, VX_SEV_ERROR, u"Could not get WBClient logger.",
                          30);
            return nullptr;
        }
        WBLOG(inst->logger, 3, u"wbclient loaded");
        WBLOG(inst->logger, 2, u"wbclient: Sending data in chunks. Chunk size=%d",
              int(WBCLIENT_SEND_PIECE));

        // Runs in parallel with fields below: entry i names the module whose pointer goes into
        // fields[i]. A new module needs a row in both, a higher loop bound and a line in
        // releaseLoaded.
        static const LoadStep kSteps[] = {
            {u"vxinstance", 10, u"Could not load VXInstance."},
            {u"vxeavl", 6, u"Could not load VXEAVL."},
            {u"vxstring", 8, u"Could not load VXString."},
            {u"tlspipe", 7, u"Could not load TLSPipes."},
            {u"vxeeam", 6, u"Could not load VXEAM."},
            {u"vxdictionary", 12, u"Could not load VXDictionary."},
        };
        void **fields[] = {
            reinterpret_cast<void **>(&inst->vxinstance), &inst->vxeavl,
            reinterpret_cast<void **>(&inst->vxstring), reinterpret_cast<void **>(&inst->tlspipe),
            &inst->vxeeam, reinterpret_cast<void **>(&inst->vxdictionary),
        };
        for (size_t i = 0; i < 6; ++i) {
            *fields[i] = vxmkLoadExtension(kernel, kSteps[i].name, kSteps[i].length, sink);
            // If tlspipe fails, for example, i is 3: vxinstance, vxeavl and vxstring are released,
            // and the later fields are still null and skipped.
            if (!*fields[i]) {
                reportMessage(kernel->kernelStatus, VX_SEV_ERROR, kSteps[i].failure, 0);
                WBLOG(inst->logger, 3, u"wbclient extension destroy");
                releaseLoaded(inst);
                vxmkPoolFree(pool, inst);
                vxmkPoolDestroy(pool);
                return nullptr;
            }
        }
        // Comes last, so that the date slot never sees a record without its string service and the
        // failure paths above have nothing to unregister.
        registerInstance(inst);
        return inst;
    } catch (...) {
        return nullptr;
    }
}
