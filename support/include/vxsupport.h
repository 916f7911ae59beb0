/*
 * vxsupport.h - the module support library compiled into every module.
 *
 * The three framework exports, object and module headers, text helpers,
 * atomics and the lock-free list, status raising, log sites, formatted print,
 * the clock, event waits and the stepped wait.  Thin wrappers over the kernel's slots live here
 * too, so each kernel call has one call site per module.
 */
#ifndef VX_SUPPORT_H
#define VX_SUPPORT_H

#include "vx/vxmk.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VX_EXPORT __attribute__((visibility("default")))

/* ---- module frame ------------------------------------------------------ */
/* Set by vxextver / vxextent before a module's entry runs; never cleared. */
extern vxmkKernel *moduleKernel;

/* Texts of the module's version record; each module defines this one symbol.
 * vxvercn1 lays them out as the 26-word record (the empty, "version", "::" and
 * fixed-width hot-fix and image-description words are supplied by it). */
typedef struct vxModuleVersionTexts {
    const char *release;      /* word 1 */
    const char *buildTree;    /* word 2 */
    int64_t buildTime;        /* word 4: seconds since 1970 UTC */
    const char *group;        /* word 5: "vx", "vxcore", "base" */
    const char *token1;       /* word 6 */
    const char *kind;         /* word 7: "vxext" */
    const char *token2;       /* word 8 */
    const char *token3;       /* word 14 (empty in most modules) */
    const char *platform;     /* word 16 */
    const char *buildDate;    /* word 17: "Wed Jul 17 09:34:04 EDT 2019" */
} vxModuleVersionTexts;
extern const vxModuleVersionTexts moduleVersionTexts;

/* The 26-word record of a module's texts (used by vxvercn1). */
void vxBuildVersionRecord(const vxModuleVersionTexts *texts, uint64_t *record);

VX_EXPORT vxStatus vxextver(vxmkKernel *kernel, uint64_t *major, uint64_t *minor);
VX_EXPORT vxStatus vxextent(vxmkKernel *kernel);
VX_EXPORT void vxvercn1(uint64_t *record);

/* The framework's standard release and type test (same as vxinstance's). */
void vxStandardRelease(void *object);
uint8_t vxStandardIsA(void *object, const char *typeName);

/* Writes a fresh header: magic, type name, standard release and isA, count 1,
 * tag 3157, destroy, pool. */
void vxObjectInit(vxObjectHeader *header, const char *typeName,
                  vxStatus (*destroy)(void *object), vxmkPool *pool);
/* Keeps one more reference (atomic) and returns the object; none stays none. */
void *vxObjectRetain(void *object);
/* Drops one reference through the object's own release; none is ignored. */
void vxObjectRelease(void *object);
/* 1 when object is a framework object of the named type. */
uint8_t vxObjectIsA(const void *object, const char *typeName);

/* Version queries every module answers 7.1.1 to. */
vxStatus vxFrameworkVersion711(void *instance, uint64_t *major, uint64_t *minor,
                               uint64_t *patch);

/* ---- module instances --------------------------------------------------- */
/* The first steps of a module entry: makes the module pool (three zero
 * attribute words, the given name), allocates size zero-filled bytes from it
 * for the instance (size at least sizeof(vxmkModuleHeader)) and writes the
 * header: magic, framework version 7.1.1, the given interface version,
 * kernel, destroy and pool (release stays for the kernel to fill).  None
 * when the pool or the memory cannot be had: then VX_E_NOMEM is raised on
 * sink (when given) and nothing is left behind. */
void *vxModuleInstanceNew(vxmkKernel *kernel, vxmkStatus *sink, const char *poolName,
                          uint64_t size, vxmkVersionQuery interfaceVersion,
                          vxStatus (*destroy)(void *instance));
/* Returns an instance made by vxModuleInstanceNew to its pool and destroys
 * the pool; 0.  Usable as the destroy of a module that holds nothing else
 * (others call it last in their own destroy). */
vxStatus vxModuleInstanceDestroy(void *instance);
/* Interface version query answering 1.0.0 (the service modules' version). */
vxStatus vxInterfaceVersion100(void *instance, uint64_t *major, uint64_t *minor,
                               uint64_t *patch);

/* ---- text helpers ------------------------------------------------------- */
uint64_t strLength(const char *text);
uint64_t wideStrLength(const char16_t *text);
int allBytesEqual(uint8_t c, const void *data, uint64_t n);
int64_t findByte(const void *data, uint64_t n, uint8_t c);
int64_t findSubstring(const void *data, uint64_t n, const void *needle, uint64_t m);
int64_t findWideSubstring(const char16_t *text, uint64_t n, const char16_t *needle,
                          uint64_t m);
uint32_t utf8SequenceLength(const uint8_t *byte);
uint64_t utf8CompleteLength(const char *text);
uint64_t utf8CharCount(const void *data, uint64_t n);
vxStatus utf8Decode(const void *data, uint64_t n, uint32_t *codePoint, uint64_t *used);
vxStatus utf8Encode(uint32_t codePoint, void *buffer, uint64_t room, uint64_t *used);
vxStatus utf8ToUtf16Char(const void *data, uint64_t n, char16_t units[2], uint64_t *used);
/* The UTF-8 form of n units of UTF-16 text written to out (3 bytes per unit
 * always suffice); a lone surrogate becomes U+FFFD.  Returns the bytes
 * written; out none only counts them. */
uint64_t utf16ToUtf8Bytes(const char16_t *text, uint64_t n, char *out);
typedef int (*vxCharClassTest)(uint32_t unit);
int utf8CharIs(const void *character, vxCharClassTest test);
int isDigitChar(uint32_t unit);
int isLowerChar(uint32_t unit);
int isWordChar(uint32_t unit);
void utf8FoldCase(void *data, uint64_t n);
void utf16FoldCase(char16_t *text, uint64_t n);
int compareBytes(const void *a, uint64_t aLength, const void *b, uint64_t bLength);
int compareNoCase(const void *a, uint64_t aLength, const void *b, uint64_t bLength);
int equalNoCase(const void *a, uint64_t aLength, const void *b, uint64_t bLength);
vxStatus parseNumber(const char *text, uint64_t length, uint32_t flag, uint64_t *count,
                     int64_t *value);
vxStatus nlsFormatInteger(vxmkLocale *locale, int64_t value, uint32_t o1, uint32_t o2,
                          uint32_t o3, char16_t *buffer, uint64_t capacity, uint64_t *used);
vxStatus nlsParseNumber(vxmkLocale *locale, const char *text, uint64_t length,
                        uint32_t options, double *value, uint64_t *used);

/* ---- atomics and the lock-free list ------------------------------------ */
int atomicCompareSwap(volatile uint64_t *word, uint64_t expected, uint64_t desired);
uint64_t atomicAdd(volatile uint64_t *counter, uint64_t n);
void atomicAnd(volatile uint64_t *word, uint64_t mask);
void atomicOr(volatile uint64_t *word, uint64_t mask);
void lockFreePush(volatile uint64_t *head, void *node, uint64_t nextOffset);
void *lockFreePop(volatile uint64_t *head, uint64_t nextOffset);

/* ---- status, log messages, formatted print, clock, waits -------------- */
vxStatus raiseStatus(vxmkStatus *sink, int32_t severity, vxStatus code, ...);
vxmkLogText *statusText(vxmkLogger *logger, vxStatus code, ...);
vxmkLogText *formatLogMessage(vxmkLogger *logger, const char16_t *format, uint64_t length,
                              ...);
vxStatus formatToBuffer(void *context, const char16_t *format, uint64_t formatLength,
                        char16_t *buffer, uint64_t capacity, uint64_t *used, ...);
double currentTime(void);
double currentTimeWithOffset(double *offset);
vxStatus waitForEvents(vxmkTask *task, uint64_t count, vxmkEvent **events, uint64_t *index,
                       uint8_t waitAll, int32_t milliseconds);

/* The stepped wait.  A wait for readiness with a time-out in milliseconds
 * (0: none) goes in steps, and the abort event (none: never) is tested after
 * every step that ended empty, so another thread's post ends the wait within
 * one step.  A step is 250 ms with no time-out or one of 1 s and more, a
 * tenth of a time-out between 10 ms and 1 s, and the whole of a shorter one.
 * waitOnce waits at most stepMs and answers nonzero when the wait is over
 * (ready, or the wait itself failed: the caller's next operation finds out).
 * *elapsed counts the steps waited out, in ms; it may carry over between
 * calls.  Answers 0 when the wait is over, timedOut once *elapsed reaches the
 * time-out, aborted when the event was found posted. */
uint32_t steppedWaitStep(uint32_t timeoutMs);
vxStatus steppedWait(uint32_t timeoutMs, uint32_t *elapsed, vxmkEvent *abortEvent,
                     int (*waitOnce)(void *context, uint32_t stepMs), void *context,
                     vxStatus timedOut, vxStatus aborted);

/* The logging rule: 1 when a line of this level would be written. */
int logSiteEnabled(vxmkLogger *logger, int32_t level);
/* Writes a built text or status message (either none) for a site. */
void logSiteEmit(vxmkLogger *logger, int32_t level, int line, const char *sourcePath,
                 vxmkLogText *text, vxmkLogText *message);

#ifdef __cplusplus
}

#include <new>
#include <string>
#include <string_view>

/* Runs the body of a slot: no exception leaves it (out of memory answers
 * VX_E_NOMEM, anything else VX_E_FAIL). */
template <typename F>
vxStatus guarded(F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return VX_E_NOMEM;
    } catch (...) {
        return VX_E_FAIL;
    }
}

/* The UTF-8 form of UTF-16 text (utf16ToUtf8Bytes: a lone surrogate becomes
 * U+FFFD).  May throw std::bad_alloc. */
inline std::string utf16ToUtf8String(std::u16string_view text) {
    std::string out(text.size() * 3, '\0');
    out.resize(utf16ToUtf8Bytes(text.data(), text.size(), out.data()));
    return out;
}
#endif

/* Logging site: VX_LOG(logger, level, "vxext/src/vxs3comm", u"fmt %d", value).
 * Nothing is formatted unless the level is enabled; logger and level are
 * evaluated once. */
#define VX_LOG(logger, level, path, fmt, ...)                                          \
    do {                                                                               \
        vxmkLogger *vxLogL_ = (logger);                                                \
        int32_t vxLogN_ = (level);                                                     \
        if (vxLogL_ && logSiteEnabled(vxLogL_, vxLogN_)) {                             \
            vxmkLogText *vxLogT_ = formatLogMessage(vxLogL_, (fmt), 0, ##__VA_ARGS__); \
            if (vxLogT_) logSiteEmit(vxLogL_, vxLogN_, __LINE__, (path), vxLogT_, 0);  \
        }                                                                              \
    } while (0)

#define VX_LOG_STATUS(logger, level, path, code, ...)                                  \
    do {                                                                               \
        vxmkLogger *vxLogL_ = (logger);                                                \
        int32_t vxLogN_ = (level);                                                     \
        if (vxLogL_ && logSiteEnabled(vxLogL_, vxLogN_)) {                             \
            vxmkLogText *vxLogM_ = statusText(vxLogL_, (code), ##__VA_ARGS__);         \
            if (vxLogM_) logSiteEmit(vxLogL_, vxLogN_, __LINE__, (path), 0, vxLogM_);  \
        }                                                                              \
    } while (0)

/* A module's version record: group word ("vx", "vxcore", ...) and kind word. */
#define VX_HOTFIX_SLOT "KIV_VERSION_HOTFIX_NUMBER=                                       "
#define VX_IMAGE_SLOT  "VERCON_IMAGE_DESCRIPTION=                                        "

/* One wrapper per kernel slot: the only call sites of the slots. */
#include "vxmkcalls.h"

#endif /* VX_SUPPORT_H */
