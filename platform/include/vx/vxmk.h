/*
 * vxmk.h - the kernel object and the records every module shares.
 *
 * Everything here is a plain C record of data fields and function slots; it is
 * the only contract between the kernel library (libvxmk.so), the service
 * modules and the system's modules.  No C++ type and no exception crosses it.
 *
 * Text conventions: 16-bit text is UTF-16 in char16_t units, counted (never
 * rely on a terminator unless a slot says so); 8-bit text is UTF-8.
 */
#ifndef VX_VXMK_H
#define VX_VXMK_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t vxStatus;

/* ---- framework status codes ------------------------------------------- */
#define VX_OK                   0x00000000u
#define VX_E_NOMEM              0x803fc002u /* out of memory */
#define VX_E_INVALID            0x803fc003u /* invalid argument */
#define VX_E_NOTAVAIL           0x803fc004u /* not available */
#define VX_E_FAIL               0x803fc009u /* failure */
#define VX_E_ENDOFDATA          0x803fc064u /* end of data */
#define VX_E_TIMEOUT            0x803fc065u /* a wait ran out of time */
#define VX_E_TEXTCUT            0x803fc0c9u /* text cut at a buffer's capacity */
#define VX_E_NOMESSAGE          0x803fc0ddu /* no such message */
#define VX_E_NOTFOUND           0x803fc0deu /* no such named value / item */
#define VX_E_NOMODULE           0x803fc0dfu /* module file not found */
#define VX_E_BADMODULE          0x803fc0e0u /* module lacks its exports */
#define VX_E_BADVERSION         0x803fc0e1u /* module answered a wrong framework version */
#define VX_E_MODULEFAILED       0x803fc0e2u /* module entry returned nothing */
#define VX_E_BUFSMALL           0x803fc268u /* buffer too small */
#define VX_E_NONLS              0x803fc32bu /* no language-support service */
#define VX_E_UTF8_NOROOM        0x803fe807u /* no room for the output / partial input */
#define VX_E_UTF8_BAD           0x803fe808u /* bad sequence (substituted) */
#define VX_E_CONV_SUBST         0x803fe813u /* conversion substituted a character */
#define VX_E_UTF8_CUT           0x803fe814u /* sequence cut short */

#define VX_SEV_NOTE  2
#define VX_SEV_ERROR 4

#define VX_MAGIC      0x6f76656eu /* bytes "nevo" */
#define VX_OBJECT_TAG 3157u

#define VX_ALLOC_ZERO 0x80000000u /* vxmkPoolAlloc flag: zero-fill */

/* ---- opaque kernel objects -------------------------------------------- */
typedef struct vxmkKernel vxmkKernel;
typedef struct vxmkPool vxmkPool;
typedef struct vxmkStatus vxmkStatus;
typedef struct vxmkEvent vxmkEvent;
typedef struct vxmkThread vxmkThread;
typedef struct vxmkTask vxmkTask;
typedef struct vxmkLock vxmkLock;
typedef struct vxmkCollection vxmkCollection;
typedef struct vxmkLogger vxmkLogger;
typedef struct vxmkLogService vxmkLogService;
typedef struct vxmkLogText vxmkLogText; /* a built log line; vxmkLogEmit consumes it */
typedef struct vxmkNls vxmkNls;
typedef struct vxmkLocale vxmkLocale;
typedef struct vxmkMessages vxmkMessages;
typedef struct vxmkConverter vxmkConverter;
typedef struct vxmkFileTracker vxmkFileTracker;
typedef struct vxmkTrackedFile vxmkTrackedFile;
typedef struct vxmkLockdown vxmkLockdown;

/* ---- the object header ------------------------------------------------- */
/* Start of every record a module hands out.  release drops one reference; the
 * last release calls destroy.  refCount is only raised with an atomic add. */
typedef struct vxObjectHeader vxObjectHeader;
struct vxObjectHeader {
    uint32_t magic;                 /* VX_MAGIC */
    uint32_t reserved0;
    const char *typeName;           /* static 8-bit text */
    void (*release)(void *object);
    uint64_t refCount;              /* 1 when made */
    uint64_t objectTag;             /* VX_OBJECT_TAG */
    uint8_t (*isA)(void *object, const char *typeName);
    vxStatus (*destroy)(void *object);
    vxmkPool *pool;
};

/* Start of every module instance.  Same shape as vxObjectHeader: the two
 * version queries stand where an object keeps its count and tag, kernel where
 * it keeps isA.  The kernel fills release after the entry returns. */
typedef struct vxmkModuleHeader vxmkModuleHeader;
typedef vxStatus (*vxmkVersionQuery)(void *instance, uint64_t *major, uint64_t *minor,
                                     uint64_t *patch);
struct vxmkModuleHeader {
    uint32_t magic;
    uint32_t reserved0;
    const char *typeName;           /* unset in module instances */
    void (*release)(void *instance);
    vxmkVersionQuery frameworkVersion;
    vxmkVersionQuery interfaceVersion;
    vxmkKernel *kernel;
    vxStatus (*destroy)(void *instance);
    vxmkPool *pool;
};

/* vxvercn1 copies 26 words. */
#define VX_VERSION_WORDS 26
typedef struct vxmkVersionRecord {
    uint64_t word[VX_VERSION_WORDS];
} vxmkVersionRecord;

/* Module exports. */
typedef vxStatus (*vxextverFn)(vxmkKernel *kernel, uint64_t *major, uint64_t *minor);
typedef vxStatus (*vxextentFn)(vxmkKernel *kernel);
typedef void (*vxvercn1Fn)(uint64_t *record);
typedef void *(*vxmkModuleEntryFn)(vxmkKernel *kernel, vxmkStatus *sink);

/* ---- status sinks ------------------------------------------------------ */
/* A sink is an object: release it through its header.  Sinks made by
 * vxmkCreateStatusSink keep every raised entry for inspection; the kernel's
 * own sink (kernelStatus) also writes each entry to standard error.  A sink
 * that echoes (echo 1, as kernelStatus does) keeps only its latest 1024
 * entries, so it never grows for the life of the process. */
struct vxmkStatus {
    vxObjectHeader header;
    vxStatus (*raiseStatus)(vxmkStatus *sink, int32_t severity, vxStatus code, va_list inserts);
    vxStatus (*reportText)(vxmkStatus *sink, int32_t severity, const char16_t *text,
                           uint64_t length, va_list args);
    /* Inspection: number of entries, and entry i (text is UTF-8, owned by the sink). */
    uint64_t (*count)(vxmkStatus *sink);
    vxStatus (*entry)(vxmkStatus *sink, uint64_t index, int32_t *severity, vxStatus *code,
                      const char **text);
    void (*clear)(vxmkStatus *sink);
    void *impl;
};

/* ---- logging ------------------------------------------------------------ */
typedef struct vxmkLoggerOps {
    uint8_t (*enabled)(vxmkLogger *logger, int32_t level);
    vxmkLogText *(*format)(vxmkLogger *logger, uint64_t flags, const char16_t *format,
                           uint64_t length, va_list values);
    vxmkLogText *(*statusMessage)(vxmkLogger *logger, vxStatus code, va_list inserts);
    vxmkLogText *(*statusText)(vxmkLogger *logger, vxStatus code);
    /* Writes one line and consumes text and message (either may be none). */
    void (*emit)(vxmkLogger *logger, int32_t level, uint64_t r0, uint64_t r1, uint64_t r2,
                 const char *lineText, const char *sourcePath, int32_t kind,
                 vxmkLogText *text, vxmkLogText *message);
} vxmkLoggerOps;

/* Sites read the thresholds directly (0 = ask vxmkLogEnabled). */
struct vxmkLogger {
    const vxmkLoggerOps *ops;
    int32_t threshold;
    int32_t inheritedThreshold;
};

/* ---- threads ----------------------------------------------------------- */
typedef uint32_t (*vxmkThreadFn)(void *argument);
typedef struct vxmkThreadDescriptor {
    vxmkThreadFn function;
    void *argument;
    vxmkEvent *startEvent;   /* none: runs at once */
    vxmkEvent *exitEvent;    /* posted with the function's result when it ends */
} vxmkThreadDescriptor;

/* ---- named values ------------------------------------------------------ */
#define VX_NV_INTEGER 3   /* 64-bit signed integer, 8 bytes */
#define VX_NV_TEXT    4   /* UTF-16 text, size in bytes without a terminator */
#define VX_NV_HANDLE  5   /* a pointer, 8 bytes */

/* ---- collections ------------------------------------------------------- */
/* An item is any record whose first word the caller owns; the collection keeps
 * pointers.  Keys are 16-bit text copied at insert (none: unkeyed, kept in
 * insertion order).  Release the collection through its header; remaining
 * items are handed to the free function. */
typedef void (*vxmkItemFreeFn)(void *item, void *context);
typedef struct vxmkCollectionAttributes {
    uint32_t kind;       /* 0 keyed, 2 list */
    uint32_t reserved;
    uint64_t w1;
    uint64_t w2;
    uint64_t w3;
} vxmkCollectionAttributes;

/* ---- file tracking ----------------------------------------------------- */
typedef struct vxmkTrackRecord {
    const char16_t *name;
    uint64_t nameLength;
    uint64_t zero0, zero1;
    uint32_t zero2;
    uint32_t flagsAndAttributes;
    uint32_t shareMode;
    uint32_t desiredAccess;
    uint32_t creationDisposition;
} vxmkTrackRecord;

/* Called with each full path before the file I/O engine touches it. */
typedef vxStatus (*vxmkFileHookFn)(vxmkKernel *kernel, const char16_t *path, uint64_t length);

/* ---- language support --------------------------------------------------- */
#define VX_ENC_UTF8     20
#define VX_ENC_UTF16BE  24
#define VX_ENC_UTF16LE  25
#define VX_ENC_UTF32BE  26
#define VX_ENC_UTF32LE  27
#define VX_ENC_LATIN1   28
#define VX_ENC_ASCII    62
#define VX_ENC_UTF16    VX_ENC_UTF16LE

#define VX_CLASS_DIGIT 0x40u
#define VX_CLASS_LOWER 0x2u
#define VX_CLASS_WORD  0x60047u

typedef struct vxmkCaseInfo {
    uint32_t codePoint;
    uint32_t lower;      /* 0: no lower-case mapping */
    uint32_t upper;      /* 0: no upper-case mapping */
    uint32_t title;
} vxmkCaseInfo;

typedef struct vxmkEncodingInfo {
    const char *name;
    uint32_t maxBytesPerChar;
    uint32_t minBytesPerChar;
} vxmkEncodingInfo;

/* Language support.  Every slot takes the service first. */
struct vxmkNls {
    vxmkKernel *kernel;
    void *moduleCache;   /* "vxnlsudb" instance once a class test loaded it */
    uint8_t (*charClass)(vxmkNls *nls, uint32_t unit, uint32_t mask);
    vxStatus (*caseInfo)(vxmkNls *nls, uint32_t codePoint, vxmkCaseInfo *info);
    uint32_t (*caseMap)(vxmkNls *nls, uint32_t unit, int32_t mode); /* 1 lower, 0 fold key */

    /* Converters: release with releaseConverter.  Input and output in bytes. */
    vxmkConverter *(*converter)(vxmkNls *nls, int32_t fromEncoding, int32_t toEncoding);
    vxmkConverter *(*decoder)(vxmkNls *nls, int32_t encoding);   /* encoding -> UTF-16 */
    vxmkConverter *(*encoder)(vxmkNls *nls, int32_t encoding);   /* UTF-16 -> encoding */
    void (*releaseConverter)(vxmkConverter *converter);
    /* Converts in one go; 0x803fe807 when the output is too small (used says what fit). */
    vxStatus (*convert)(vxmkConverter *converter, const void *in, uint64_t inBytes,
                        void *out, uint64_t outBytes, uint64_t *inUsed, uint64_t *outUsed);
    /* Converts with a state carried across calls (*state 0 at the start); a cut
     * sequence at the end of the input is kept in the state.  0x803fe807: output
     * full, call again with the rest; 0x803fe808/0x803fe813: substitutions made. */
    vxStatus (*convertWithState)(vxmkConverter *converter, uint64_t *state, const void *in,
                                 uint64_t inBytes, void *out, uint64_t outBytes,
                                 uint64_t *inUsed, uint64_t *outUsed, uint8_t flush);
    vxStatus (*transcodedLength)(vxmkNls *nls, int32_t fromEncoding, int32_t toEncoding,
                                 const void *in, uint64_t inBytes, uint64_t *outBytes);
    uint8_t (*needsConversion)(vxmkNls *nls, int32_t fromEncoding, int32_t toEncoding);
    vxStatus (*encodingInfo)(vxmkNls *nls, int32_t encoding, vxmkEncodingInfo *info);
    int32_t (*sessionEncoding)(vxmkNls *nls);
    int32_t (*defaultEncoding)(vxmkNls *nls);

    /* Locale-free numbers (C locale). */
    vxmkLocale *(*locale)(vxmkNls *nls);
    vxStatus (*parseNumber)(vxmkLocale *locale, const char *text, uint64_t length,
                            uint32_t options, double *value, uint64_t *used);
    vxStatus (*parseWideNumber)(vxmkLocale *locale, const char16_t *text, uint64_t length,
                                uint32_t options, double *value, uint64_t *used);
    vxStatus (*parseWideFlagged)(vxmkLocale *locale, const char16_t *text, uint64_t length,
                                 uint32_t flags, int64_t *value, uint64_t *used);
    vxStatus (*parseWidePlain)(vxmkLocale *locale, const char16_t *text, uint64_t length,
                               uint32_t flags, int64_t *value, uint64_t *used);
    vxStatus (*parseTextFlagged)(vxmkLocale *locale, const char *text, uint64_t length,
                                 uint32_t flags, int64_t *value, uint64_t *used);
    vxStatus (*parseTextPlain)(vxmkLocale *locale, const char *text, uint64_t length,
                               uint32_t flags, int64_t *value, uint64_t *used);
    vxStatus (*formatInteger)(vxmkLocale *locale, int64_t value, uint32_t o1, uint32_t o2,
                              uint32_t o3, char16_t *buffer, uint64_t capacity, uint64_t *used);
    vxStatus (*formatNumber)(vxmkLocale *locale, double value, uint32_t o1, uint32_t o2,
                             uint32_t o3, char16_t *buffer, uint64_t capacity, uint64_t *used);

    /* Message texts of status codes (through the message table module). */
    vxmkMessages *(*messages)(vxmkNls *nls, vxmkLocale *locale);
    /* *text points at kernel-held text valid until shutdown; *length in units. */
    vxStatus (*messageText)(vxmkMessages *messages, vxmkLocale *locale, vxStatus code,
                            const char16_t **text, uint64_t *length, uint64_t reserved);
};

/* Host lockdown object (named value "VXLOCKDOWN.HANDLE"). */
struct vxmkLockdown {
    uint8_t (*isActive)(vxmkLockdown *lockdown);
    int32_t (*isPathRefused)(vxmkLockdown *lockdown, void *request, const char16_t *path,
                             uint64_t length);
};

/* File tracker: always answers on this platform. */
struct vxmkFileTracker {
    vxmkTrackedFile *(*trackOpen)(vxmkFileTracker *tracker, const vxmkTrackRecord *record,
                                  int32_t kind, vxmkStatus *sink, vxStatus *status);
    vxStatus (*counts)(vxmkTrackedFile *file, uint64_t bytesRead, uint64_t bytesWritten);
    vxStatus (*close)(vxmkTrackedFile *file);
};

/* ---- boot -------------------------------------------------------------- */
/* Filled by the console's boot loader and handed to vxBoot6. */
typedef struct vxmkBootRecord {
    uint32_t size;               /* sizeof(vxmkBootRecord) */
    uint32_t flags;
    int argc;
    char **argv;
    const char *modulePath;      /* ':'-separated folders searched for lib<name>.so */
    const char *programPath;
    void *libraryHandle;         /* the loader's dlopen handle of the kernel library */
} vxmkBootRecord;

typedef vxmkKernel *(*vxBoot6Fn)(vxmkBootRecord *record);
typedef vxStatus (*vxmkShutdownFn)(vxmkKernel *kernel, void *bootCallback, void **libraryHandle);

/* ---- the kernel object ------------------------------------------------- */
struct vxmkKernel {
    uint32_t magic;               /* VX_MAGIC */
    uint32_t version;             /* 0x00070101 */

    vxmkStatus *kernelStatus;     /* the kernel's own sink (echoes to stderr) */
    vxmkLogService *kernelLogService;
    vxmkNls *kernelNls;           /* none: no language services */
    vxmkTask *kernelMainTask;
    vxmkFileHookFn kernelFileHook;        /* none on this platform by default */
    vxmkFileTracker *kernelFileTracker;
    int32_t kernelByteCountMode;
    int32_t reserved0;

    /* pools (thread-safe) */
    vxmkPool *(*createPool)(vxmkKernel *kernel, const uint64_t attributes[3],
                            vxmkStatus *sink, const char *name);
    void *(*poolAlloc)(vxmkPool *pool, uint64_t size, uint32_t flags);
    void (*poolFree)(vxmkPool *pool, void *memory);
    void (*poolDestroy)(vxmkPool *pool);
    uint64_t (*poolOutstanding)(vxmkPool *pool);   /* bytes held: leak checks */

    /* extensions */
    void *(*loadExtension)(vxmkKernel *kernel, const char16_t *name, uint64_t length,
                           vxmkStatus *sink);
    void (*release)(void *object);

    /* events: manual reset; a post sticks */
    vxmkEvent *(*createEvent)(vxmkKernel *kernel, const uint64_t *attributes,
                              vxmkStatus *sink, const char *name);
    vxStatus (*eventPost)(vxmkEvent *event, uint32_t value);
    uint8_t (*eventTest)(vxmkEvent *event, uint32_t *value);
    vxStatus (*eventReset)(vxmkEvent *event);

    /* threads: release joins */
    vxmkThread *(*createThread)(vxmkKernel *kernel, const vxmkThreadDescriptor *descriptor,
                                vxmkStatus *sink, const char *name);
    void (*threadFinish)(vxmkThread *thread, uint32_t result);
    vxmkTask *(*currentTask)(vxmkKernel *kernel);
    /* 0 when done (index set for wait-any); VX_E_TIMEOUT when the time ran out. */
    vxStatus (*waitEvents)(vxmkTask *task, uint64_t count, vxmkEvent **events, uint64_t *index,
                           uint8_t waitAll, int32_t milliseconds);

    /* locks (recursive) */
    vxmkLock *(*createLock)(vxmkKernel *kernel, vxmkStatus *sink, const char *name);
    vxStatus (*lockAcquire)(vxmkLock *lock, int32_t a, int32_t b);
    vxStatus (*lockRelease)(vxmkLock *lock);

    /* collections */
    vxmkCollection *(*createCollection)(vxmkKernel *kernel, vxmkPool *pool,
                                        const vxmkCollectionAttributes *attributes,
                                        vxmkStatus *sink, const char *name);
    vxStatus (*collectionInsert)(vxmkCollection *collection, void *item, const char16_t *key,
                                 uint64_t keyLength);
    void *(*collectionFind)(vxmkCollection *collection, uint32_t a, uint32_t b,
                            const char16_t *key, uint64_t keyLength);
    void *(*collectionFirst)(vxmkCollection *collection, uint32_t selector, uint32_t a,
                             uint32_t b);
    vxStatus (*collectionRemove)(vxmkCollection *collection, uint32_t a, void *item);
    void (*collectionSetItemFree)(vxmkCollection *collection, vxmkItemFreeFn fn, void *context);
    uint64_t (*collectionCount)(vxmkCollection *collection);
    void *(*collectionAt)(vxmkCollection *collection, uint64_t index);

    /* named values; names beginning "OSENV." read the environment */
    vxStatus (*getNamedValue)(vxmkKernel *kernel, const char16_t *name, uint64_t length,
                              int32_t type, void *buffer, uint64_t *size);
    uint8_t (*namedValueExists)(vxmkKernel *kernel, const char16_t *name, uint64_t length);
    vxStatus (*setNamedValue)(vxmkKernel *kernel, const char16_t *name, uint64_t length,
                              int32_t type, const void *value, uint64_t size);
    vxStatus (*deleteNamedValue)(vxmkKernel *kernel, const char16_t *name, uint64_t length);

    /* clock: result {first = now on the GMT 1960 scale, second = -(GMT offset)} */
    vxStatus (*getTime)(uint64_t size, double *result, uint32_t flags, vxmkKernel *kernel);

    /* formatting into a caller buffer; 0x803fc0c9 when cut at the capacity */
    vxStatus (*format)(vxmkKernel *kernel, void *statusRecord[2], const char16_t *format,
                       uint64_t formatLength, char16_t *buffer, uint64_t capacity,
                       uint64_t *used, uint64_t flags, va_list values);

    /* status sinks */
    vxmkStatus *(*createStatusSink)(vxmkKernel *kernel, vxmkPool *pool, uint32_t echo);

    /* logging */
    vxmkLogger *(*getLogger)(vxmkLogService *service, const char16_t *name, uint64_t length);
    vxStatus (*logConfigure)(vxmkLogService *service, const char *path, uint64_t length);

    vxStatus (*shutdown)(vxmkKernel *kernel, void *bootCallback, void **libraryHandle);

    void *impl;
};

/* Boot exports of libvxmk.so. */
vxmkKernel *vxBoot6(vxmkBootRecord *record);
vxStatus vxmkShutdown(vxmkKernel *kernel, void *bootCallback, void **libraryHandle);

#ifdef __cplusplus
}
#endif

#endif /* VX_VXMK_H */
