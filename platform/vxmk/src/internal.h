// Internal declarations shared by the kernel's source files.  Nothing here
// crosses the library border: the border is the record of slots in vxmk.h.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "vx/vxmk.h"

#define VXMK_API extern "C" __attribute__((visibility("default")))

namespace vxmk {

struct Kernel;

// ---- object headers ------------------------------------------------------
// Writes a framework object header whose release drops one reference and
// whose last release calls destroy.
void initHeader(vxObjectHeader *h, const char *typeName, vxStatus (*destroy)(void *),
                vxmkPool *pool);
void releaseObject(void *object);  // through the header's release; none ignored

// ---- pools ---------------------------------------------------------------
vxmkPool *createPool(vxmkKernel *kernel, const uint64_t attributes[3], vxmkStatus *sink,
                     const char *name);
void *poolAlloc(vxmkPool *pool, uint64_t size, uint32_t flags);
void poolFree(vxmkPool *pool, void *memory);
void poolDestroy(vxmkPool *pool);
uint64_t poolOutstanding(vxmkPool *pool);
void destroyAllPools();  // at shutdown: every pool still alive

// ---- text ----------------------------------------------------------------
std::u16string utf8ToUtf16(std::string_view utf8);  // invalid bytes -> U+FFFD
std::string utf16ToUtf8(std::u16string_view utf16);  // lone surrogates -> U+FFFD
uint64_t u16len(const char16_t *text);

// ---- formatter -------------------------------------------------------------
// Appends the formatted text to out.  fmtLen 0: the format is NUL-terminated.
void formatTo(std::u16string &out, const char16_t *fmt, uint64_t fmtLen, va_list values);
std::u16string formatU16(const char16_t *fmt, ...);
vxStatus formatSlot(vxmkKernel *kernel, void *statusRecord[2], const char16_t *format,
                    uint64_t formatLength, char16_t *buffer, uint64_t capacity, uint64_t *used,
                    uint64_t flags, va_list values);

// ---- status sinks and messages ---------------------------------------------
vxmkStatus *createStatusSink(vxmkKernel *kernel, vxmkPool *pool, uint32_t echo);
vxStatus raise(vxmkStatus *sink, int32_t severity, vxStatus code, ...);
// The message text of a code (16-bit format text, NUL-terminated), or none.
const char16_t *messageFormat(Kernel *k, vxStatus code);
// The text of a status with its inserts formatted ("Error code 0x%08x" when unknown).
std::u16string statusMessageText(Kernel *k, vxStatus code, va_list inserts);
std::u16string statusPlainText(Kernel *k, vxStatus code);

// ---- modules ---------------------------------------------------------------
void *loadExtension(vxmkKernel *kernel, const char16_t *name, uint64_t length,
                    vxmkStatus *sink);
void releaseSlot(void *object);
void releaseAllModules(Kernel *k);

// A service module the kernel loads by itself on first use (once); none when
// it is absent.  Safe against a module that asks for itself while loading.
void *lazyModule(Kernel *k, int which);
enum { LAZY_VXINSTANCE = 0, LAZY_MESSAGES = 1, LAZY_COUNT = 2 };

// ---- named values ----------------------------------------------------------
void initNamedValues(Kernel *k);
vxStatus getNamedValue(vxmkKernel *kernel, const char16_t *name, uint64_t length, int32_t type,
                       void *buffer, uint64_t *size);
uint8_t namedValueExists(vxmkKernel *kernel, const char16_t *name, uint64_t length);
vxStatus setNamedValue(vxmkKernel *kernel, const char16_t *name, uint64_t length, int32_t type,
                       const void *value, uint64_t size);
vxStatus deleteNamedValue(vxmkKernel *kernel, const char16_t *name, uint64_t length);

// ---- events, threads, tasks, locks -------------------------------------------
void initSync(Kernel *k);
vxmkEvent *createEvent(vxmkKernel *kernel, const uint64_t *attributes, vxmkStatus *sink,
                       const char *name);
vxStatus eventPost(vxmkEvent *event, uint32_t value);
uint8_t eventTest(vxmkEvent *event, uint32_t *value);
vxStatus eventReset(vxmkEvent *event);
vxmkThread *createThread(vxmkKernel *kernel, const vxmkThreadDescriptor *descriptor,
                         vxmkStatus *sink, const char *name);
void threadFinish(vxmkThread *thread, uint32_t result);
vxmkTask *currentTask(vxmkKernel *kernel);
vxStatus waitEvents(vxmkTask *task, uint64_t count, vxmkEvent **events, uint64_t *index,
                    uint8_t waitAll, int32_t milliseconds);
vxmkLock *createLock(vxmkKernel *kernel, vxmkStatus *sink, const char *name);
vxStatus lockAcquire(vxmkLock *lock, int32_t a, int32_t b);
vxStatus lockRelease(vxmkLock *lock);

// ---- collections -------------------------------------------------------------
vxmkCollection *createCollection(vxmkKernel *kernel, vxmkPool *pool,
                                 const vxmkCollectionAttributes *attributes, vxmkStatus *sink,
                                 const char *name);
vxStatus collectionInsert(vxmkCollection *c, void *item, const char16_t *key, uint64_t keyLength);
void *collectionFind(vxmkCollection *c, uint32_t a, uint32_t b, const char16_t *key,
                     uint64_t keyLength);
void *collectionFirst(vxmkCollection *c, uint32_t selector, uint32_t a, uint32_t b);
vxStatus collectionRemove(vxmkCollection *c, uint32_t a, void *item);
void collectionSetItemFree(vxmkCollection *c, vxmkItemFreeFn fn, void *context);
uint64_t collectionCount(vxmkCollection *c);
void *collectionAt(vxmkCollection *c, uint64_t index);

// ---- clock -------------------------------------------------------------------
vxStatus getTime(uint64_t size, double *result, uint32_t flags, vxmkKernel *kernel);

// ---- logging -----------------------------------------------------------------
vxmkLogService *createLogService(Kernel *k);
void destroyLogService(vxmkLogService *service);
vxmkLogger *getLogger(vxmkLogService *service, const char16_t *name, uint64_t length);
vxStatus logConfigure(vxmkLogService *service, const char *path, uint64_t length);
// A line of the kernel's own (written when the logger's level allows it).
void kernelLog(Kernel *k, const char16_t *loggerName, int32_t level, const char *source, int line,
               const std::string &text);

// ---- language support ----------------------------------------------------------
vxmkNls *createNls(Kernel *k);
void destroyNls(vxmkNls *nls);

// ---- file tracker ----------------------------------------------------------------
vxmkFileTracker *fileTracker();

// ---- the kernel ------------------------------------------------------------------
struct KernelState;  // defined in kernel.cpp
struct Kernel {
    vxmkKernel pub;  // first: the record modules see
    KernelState *state;
    vxmkBootRecord boot;
    std::string modulePath;   // the boot record's list, copied
    std::string programPath;
};

inline Kernel *K(vxmkKernel *kernel) { return reinterpret_cast<Kernel *>(kernel); }
Kernel *theKernel();  // the booted kernel or none

// Module search path: the boot list, then $VX_MODULE_PATH, then the folder
// holding libvxmk.so.
std::string kernelLibraryFolder();

}  // namespace vxmk
