// The tlspipe module: entry, instance record and the Winsock status table.
#include "internal.h"

// Builds and tears down the module instance and translates Winsock codes into statuses. The entry
// tlspipe creates a pool, places the instance record in it, loads the TCP, string and instance
// modules in that order and fills the slots last. destroyInstance releases the same three modules
// before it gives up the pool that holds the record. mapError depends on nothing but its table, so
// it can be called without an instance.
extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "7.1.1",                          // release
    "tlspipe/linux-x64",              // build tree
    1721223244,                       // build time
    "vx",                             // group
    "tlsp",                           // token 1
    "vxext",                          // kind
    "tlspipe-vxitcp-posix",           // token 2
    "",                               // token 3
    "LX64",                           // platform
    "Wed Jul 17 09:34:04 EDT 2019",   // build date
};

namespace tpipe {

// Winsock codes of the TCP service and the statuses they stand for.
struct WinsockRow {
    uint32_t code;
    vxStatus status;
};
// The statuses cannot be computed from the codes by a fixed offset: 10060 maps to 0x8bbff84b but
// 10061 to 0x8bbff84a, and 10059 has no row.
constexpr WinsockRow kWinsockTable[] = {
    {10039, TLSPIPE_DESTADDRREQ},    {10040, TLSPIPE_MSGSIZE},
    {10041, TLSPIPE_PROTOTYPE},      {10042, TLSPIPE_NOPROTOOPT},
    {10043, TLSPIPE_PROTONOSUPPORT}, {10044, TLSPIPE_SOCKTNOSUPPORT},
    {10045, TLSPIPE_OPNOTSUPP},      {10046, TLSPIPE_PFNOSUPPORT},
    {10047, TLSPIPE_AFNOSUPPORT},    {10048, TLSPIPE_ADDRINUSE},
    {10049, TLSPIPE_ADDRNOTAVAIL},   {10050, TLSPIPE_NETDOWN},
    {10051, TLSPIPE_NETUNREACH},     {10052, TLSPIPE_NETRESET},
    {10053, TLSPIPE_CONNABORTED},    {10054, TLSPIPE_CONNRESET},
    {10055, TLSPIPE_NOBUFS},         {10056, TLSPIPE_ISCONN},
    {10057, TLSPIPE_NOTCONN},        {10058, TLSPIPE_SHUTDOWN},
    {10060, TLSPIPE_TIMEDOUT},       {10061, TLSPIPE_CONNREFUSED},
    {10064, TLSPIPE_HOSTDOWN},       {10065, TLSPIPE_HOSTUNREACH},
};

// Only VX_ITCP_E_SOCKET makes code meaningful. With that status, 10048 gives TLSPIPE_ADDRINUSE,
// while 0 or 10059 gives fallback; any other status, VX_OK included, passes through and code is
// not looked at.
vxStatus mapError(vxStatus status, uint32_t code, vxStatus fallback) {
    if (status != VX_ITCP_E_SOCKET) return status;
    for (const WinsockRow &row : kWinsockTable)
        if (row.code == code) return row.status;
    return fallback;
}

namespace {

// Each output is optional, so a caller may ask for just one part of the version.
vxStatus interfaceVersion(void *, uint64_t *major, uint64_t *minor, uint64_t *patch) {
    if (major) *major = 2;
    if (minor) *minor = 0;
    if (patch) *patch = 0;
    return VX_OK;
}

// Accepts null, which lets the entry's failure path call it for modules that did not load. The
// cast relies on every module instance beginning with vxmkModuleHeader.
void releaseModule(void *instance) {
    if (instance) static_cast<vxmkModuleHeader *>(instance)->release(instance);
}

vxStatus destroyInstance(void *object) {
    auto *inst = static_cast<tlspipeInstance *>(object);
    if (!inst) return VX_OK;
    // The pool pointer lives inside the record, so it is copied out before the record is freed.
    vxmkPool *pool = inst->header.pool;
    releaseModule(inst->itcp);
    releaseModule(inst->strings);
    releaseModule(inst->instance);
    inst->itcp = nullptr;
    inst->strings = nullptr;
    inst->instance = nullptr;
    inst->header.magic = 0;
    vxmkPoolFree(pool, inst);
    // Comes last, because the record was allocated from this pool.
    vxmkPoolDestroy(pool);
    return VX_OK;
}

// Turns an exception into a null list, so none leaves through the slot.
tlsPipeOptions *newOptionsSlot(vxstringInstance *strings, vxmkPool *pool) {
    try {
        return newOptions(strings, pool);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace
}  // namespace tpipe

using namespace tpipe;

extern "C" VX_EXPORT void *tlspipe(vxmkKernel *kernel, vxmkStatus *sink) {
    try {
        // A null kernel selects the module's own moduleKernel; without either there is nothing to
        // load from.
        if (!kernel) kernel = moduleKernel;
        if (!kernel) return nullptr;
        const uint64_t attributes[3] = {0, 0, 0};
        vxmkPool *pool = vxmkCreatePool(kernel, attributes, nullptr, "tlspipeext pool");
        if (!pool) return nullptr;
        // Not cleared: every field is written below.
        auto *inst =
            static_cast<tlspipeInstance *>(vxmkPoolAlloc(pool, sizeof(tlspipeInstance), 0));
        if (!inst) {
            vxmkPoolDestroy(pool);
            return nullptr;
        }
        inst->header.magic = VX_MAGIC;
        inst->header.reserved0 = 0;
        inst->header.typeName = nullptr;
        inst->header.release = nullptr;  // the kernel fills it after the entry returns
        inst->header.frameworkVersion = vxFrameworkVersion711;
        inst->header.interfaceVersion = interfaceVersion;
        inst->header.kernel = nullptr;
        inst->header.destroy = destroyInstance;
        inst->header.pool = pool;
        // The memory is uninitialised, and the load chain below tests strings and instance even
        // when their loads were skipped, so these must be null first.
        inst->itcp = nullptr;
        inst->strings = nullptr;
        inst->instance = nullptr;
        inst->tlsPipeNewOptions = nullptr;
        inst->tlsPipeNewClient = nullptr;
        inst->tlsPipeMapError = nullptr;
        inst->tlsPipeNewClientWithAbort = nullptr;
        inst->tlsPipeListen = nullptr;

        inst->itcp = static_cast<vxItcpInstance *>(vxmkLoadExtension(kernel, u"vxitcp", 6, sink));
        if (inst->itcp)
            inst->strings =
                static_cast<vxstringInstance *>(vxmkLoadExtension(kernel, u"vxstring", 8, sink));
        // Each load runs only if the one before it succeeded: without vxitcp, strings stays null
        // and this load is skipped as well.
        if (inst->strings)
            inst->instance =
                static_cast<VXInstance *>(vxmkLoadExtension(kernel, u"vxinstance", 10, sink));
        // Testing the last module is enough, since a non-null instance means all three loaded. The
        // releases cover whichever of the first two did.
        if (!inst->instance) {
            releaseModule(inst->itcp);
            releaseModule(inst->strings);
            vxmkPoolFree(pool, inst);
            vxmkPoolDestroy(pool);
            return nullptr;
        }

        // The slots are filled only after the loads, as the functions behind them use the loaded
        // modules.
        inst->tlsPipeNewOptions = newOptionsSlot;
        inst->tlsPipeNewClient = newClient;
        inst->tlsPipeMapError = mapError;
        inst->tlsPipeNewClientWithAbort = newClientWithAbort;
        inst->tlsPipeListen = listen;
        return inst;
    } catch (...) {
        return nullptr;
    }
}
