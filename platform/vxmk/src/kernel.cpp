// The kernel object: boot, shutdown, object headers, the clock and the file
// tracker.  One kernel exists per process; booting again before shutdown
// hands back the same one.
#include <time.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "internal.h"

namespace vxmk {

namespace {

// Held for the whole of boot and shutdown, so the two cannot overlap and two threads booting at
// once get the same kernel.
std::mutex gBootLock;
Kernel *gKernel = nullptr;

// The release function that initHeader puts in each header. Null objects and objects without the
// magic number are ignored.
void standardRelease(void *object) {
    auto *h = static_cast<vxObjectHeader *>(object);
    if (!h || h->magic != VX_MAGIC) return;
    auto *count = reinterpret_cast<std::atomic<uint64_t> *>(&h->refCount);
    // fetch_sub returns the count before the drop, so 1 marks the last reference. The
    // acquire-release order makes other threads' earlier writes to the object visible before
    // destroy runs.
    if (count->fetch_sub(1, std::memory_order_acq_rel) == 1 && h->destroy) h->destroy(object);
}

uint8_t standardIsA(void *object, const char *typeName) {
    auto *h = static_cast<const vxObjectHeader *>(object);
    if (!h || !typeName || h->magic != VX_MAGIC || !h->typeName) return 0;
    // Compares the full name only; there is no notion of a base type.
    return std::strcmp(h->typeName, typeName) == 0 ? 1 : 0;
}

// ---- file tracker: always answers --------------------------------------
struct vxTracked {
    // Marks a live handle; trackClose checks it before deleting.
    uint32_t magic;
};

vxmkTrackedFile *trackOpen(vxmkFileTracker *, const vxmkTrackRecord *, int32_t, vxmkStatus *,
                           vxStatus *status) {
    // The handle holds nothing but the mark; the record and the mode are not used. The nothrow
    // form turns a failed allocation into a null handle with VX_E_NOMEM.
    auto *t = new (std::nothrow) vxTracked{VX_MAGIC};
    if (status) *status = t ? VX_OK : VX_E_NOMEM;
    return reinterpret_cast<vxmkTrackedFile *>(t);
}

vxStatus trackCounts(vxmkTrackedFile *, uint64_t, uint64_t) { return VX_OK; }

// Frees the handle from trackOpen. A null or unmarked handle is left alone and still gets VX_OK.
vxStatus trackClose(vxmkTrackedFile *file) {
    auto *t = reinterpret_cast<vxTracked *>(file);
    if (t && t->magic == VX_MAGIC) {
        t->magic = 0;
        delete t;
    }
    return VX_OK;
}

// A single static table serves the whole process, so it is neither created at boot nor freed at
// shutdown.
vxmkFileTracker gTracker = {trackOpen, trackCounts, trackClose};

vxStatus shutdownKernel(vxmkKernel *kernel, void *, void **libraryHandle) {
    try {
        std::lock_guard<std::mutex> g(gBootLock);
        if (!kernel || kernel != &gKernel->pub || kernel->magic != VX_MAGIC) {
            if (libraryHandle) *libraryHandle = nullptr;
            return VX_E_INVALID;
        }
        Kernel *k = gKernel;
        // Modules go first, while the status sink, log service, language support and pools still
        // exist. Pools go last, so that everything released before them can still return its
        // memory.
        releaseAllModules(k);
        releaseObject(k->pub.kernelStatus);
        k->pub.kernelStatus = nullptr;
        destroyLogService(k->pub.kernelLogService);
        k->pub.kernelLogService = nullptr;
        destroyNls(k->pub.kernelNls);
        k->pub.kernelNls = nullptr;
        destroyAllPools();
        // Must be read before k is deleted. The caller gets back the handle it supplied in the
        // boot record.
        if (libraryHandle) *libraryHandle = k->boot.libraryHandle;
        k->pub.magic = 0;
        delete k;
        // Clearing the pointer lets the next vxBoot6 build a new kernel instead of returning the
        // deleted one.
        gKernel = nullptr;
        return VX_OK;
    } catch (...) {
        return VX_E_FAIL;
    }
}

// The border of a slot: no exception leaves the library.  Failures read as
// none, 0 or VX_E_FAIL.  (threadFinish is installed bare: its pthread_exit
// unwinds the thread and must not be caught.)
template <auto Fn>
struct Border;
// Takes the function's type apart so that call has the same return and parameter types and fits
// the slot directly. The function is a template argument, so the wrapper needs no state.
template <class R, class... A, R (*Fn)(A...)>
struct Border<Fn> {
    static R call(A... args) {
        try {
            return Fn(args...);
        } catch (...) {
            // The return type picks the failure value at compile time; if constexpr is needed
            // because the branches would not all compile for one R.
            if constexpr (std::is_void_v<R>) return;
            else if constexpr (std::is_pointer_v<R>) return nullptr;
            else if constexpr (std::is_same_v<R, vxStatus>) return VX_E_FAIL;
            else return R{};
        }
    }
};

}  // namespace

// Null before the first boot and after shutdown. During boot it already answers, because vxBoot6
// sets the pointer before it starts the services.
Kernel *theKernel() { return gKernel; }

void initHeader(vxObjectHeader *h, const char *typeName, vxStatus (*destroy)(void *),
                vxmkPool *pool) {
    h->magic = VX_MAGIC;
    h->reserved0 = 0;
    // Only the pointer is kept, so the name must outlive the object; a string literal does.
    h->typeName = typeName;
    h->release = standardRelease;
    // The creator holds the first reference, so a single release destroys the object unless
    // someone has added another.
    h->refCount = 1;
    h->objectTag = VX_OBJECT_TAG;
    h->isA = standardIsA;
    h->destroy = destroy;
    h->pool = pool;
}

void releaseObject(void *object) { releaseSlot(object); }

vxStatus getTime(uint64_t size, double *result, uint32_t, vxmkKernel *) {
    // The size must match the two doubles written: the time in seconds since 1960 in UTC, then the
    // zone offset.
    if (size != 16 || !result) return VX_E_INVALID;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return VX_E_FAIL;
    // 1960-01-01 to 1970-01-01: 3653 days.
    result[0] = double(ts.tv_sec) + 315619200.0 + double(ts.tv_nsec) / 1e9;
    struct tm local;
    time_t now = ts.tv_sec;
    double offset = 0;
    if (localtime_r(&now, &local)) offset = double(local.tm_gmtoff);
    // tm_gmtoff counts seconds east of UTC and the result counts west, so a zone two hours ahead
    // gives -7200. If the local time cannot be found, the offset stays 0.
    result[1] = -offset;
    return VX_OK;
}

vxmkFileTracker *fileTracker() { return &gTracker; }

}  // namespace vxmk

using namespace vxmk;

VXMK_API vxmkKernel *vxBoot6(vxmkBootRecord *record) {
    try {
        std::lock_guard<std::mutex> g(gBootLock);
        // A repeated boot ignores its record entirely; paths given then have no effect.
        if (gKernel) return &gKernel->pub;
        auto *k = new Kernel();
        std::memset(&k->pub, 0, sizeof k->pub);
        std::memset(&k->boot, 0, sizeof k->boot);
        if (record) {
            // Copies no more than the caller's record holds or this struct can take. A size of 0
            // is taken as the full struct. Fields beyond a shorter record stay zero from the
            // memset.
            size_t n = record->size && record->size < sizeof k->boot ? record->size
                                                                      : sizeof k->boot;
            std::memcpy(&k->boot, record, n);
            if (record->modulePath) k->modulePath = record->modulePath;
            // The field is read only if the caller's record reaches past it, because a shorter
            // record ends before it.
            if (n >= offsetof(vxmkBootRecord, programPath) + sizeof(char *) &&
                record->programPath)
                k->programPath = record->programPath;
        }
        // The strings were copied into k, so the borrowed pointers are dropped and the caller may
        // free its own after boot.
        k->boot.modulePath = nullptr;
        k->boot.programPath = nullptr;
        k->state = nullptr;
        vxmkKernel &p = k->pub;
        p.magic = VX_MAGIC;
        p.version = 0x00070101;
        p.kernelFileHook = nullptr;
        p.kernelFileTracker = fileTracker();
        p.kernelByteCountMode = 0;

        // Slots go through Border so that no exception reaches a module. The two installed bare
        // are threadFinish and shutdown, which does its own catching.
        p.createPool = Border<createPool>::call;
        p.poolAlloc = Border<poolAlloc>::call;
        p.poolFree = Border<poolFree>::call;
        p.poolDestroy = Border<poolDestroy>::call;
        p.poolOutstanding = Border<poolOutstanding>::call;
        p.loadExtension = Border<loadExtension>::call;
        p.release = Border<releaseSlot>::call;
        p.createEvent = Border<createEvent>::call;
        p.eventPost = Border<eventPost>::call;
        p.eventTest = Border<eventTest>::call;
        p.eventReset = Border<eventReset>::call;
        p.createThread = Border<createThread>::call;
        p.threadFinish = threadFinish;
        p.currentTask = Border<currentTask>::call;
        p.waitEvents = Border<waitEvents>::call;
        p.createLock = Border<createLock>::call;
        p.lockAcquire = Border<lockAcquire>::call;
        p.lockRelease = Border<lockRelease>::call;
        p.createCollection = Border<createCollection>::call;
        p.collectionInsert = Border<collectionInsert>::call;
        p.collectionFind = Border<collectionFind>::call;
        p.collectionFirst = Border<collectionFirst>::call;
        p.collectionRemove = Border<collectionRemove>::call;
        p.collectionSetItemFree = Border<collectionSetItemFree>::call;
        p.collectionCount = Border<collectionCount>::call;
        p.collectionAt = Border<collectionAt>::call;
        p.getNamedValue = Border<getNamedValue>::call;
        p.namedValueExists = Border<namedValueExists>::call;
        p.setNamedValue = Border<setNamedValue>::call;
        p.deleteNamedValue = Border<deleteNamedValue>::call;
        p.getTime = Border<getTime>::call;
        p.format = Border<formatSlot>::call;
        p.createStatusSink = Border<createStatusSink>::call;
        p.getLogger = Border<getLogger>::call;
        p.logConfigure = Border<logConfigure>::call;
        p.shutdown = shutdownKernel;
        p.impl = k;

        // The kernel is published with its slots already filled, and before the services below are
        // created, so code they run can reach it through theKernel().
        gKernel = k;
        initNamedValues(k);
        initSync(k);
        // The sink, log service and language support created here belong to the kernel;
        // shutdownKernel releases them in this same order.
        p.kernelStatus = createStatusSink(&p, nullptr, 1);
        p.kernelLogService = createLogService(k);
        p.kernelNls = createNls(k);
        return &p;
    } catch (...) {
        return nullptr;
    }
}

// The exported way to the same routine as the shutdown slot. The callback argument is accepted but
// not used.
VXMK_API vxStatus vxmkShutdown(vxmkKernel *kernel, void *bootCallback, void **libraryHandle) {
    return shutdownKernel(kernel, bootCallback, libraryHandle);
}
