/*
 * vxmkcalls.h - one thin wrapper per slot of the kernel's records.
 *
 * These are the only call sites of the kernel's slots inside a module, so
 * tracing or fault injection has one place to go.  A wrapper is named vxmk
 * plus the slot's name with a capital (vxmkPoolAlloc, vxmkCollectionFind);
 * slots of the language-support, status-sink, logger, lockdown and file
 * tracker records carry their record's name (vxmkNlsCharClass,
 * vxmkLocaleParseTextPlain, vxmkRaiseStatus, vxmkLogEmit, ...).
 *
 * Wrappers whose slot takes the kernel take it as their first (or, for
 * vxmkGetTime, last) argument; the others call through moduleKernel, which
 * the module's framework exports set before its entry runs.  Nothing here
 * checks for none: callers test what may be missing (kernelNls, a logger).
 *
 * Included at the end of vxsupport.h.
 */
#ifndef VX_VXMKCALLS_H
#define VX_VXMKCALLS_H

#include "vx/vxmk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forwards calls through function pointers held in the kernel, sink, logger, language, lockdown
   and tracker records, and hands results back unchanged. Creation calls reach the kernel through
   the pointer they are given, but later work on the pools, events, threads, locks and collections
   they return goes through moduleKernel, so that pointer must be set before the first such call.
   Sinks, loggers, lockdown and the tracker's open call carry their own slots and do not need it.
   Converter and locale calls need moduleKernel and its kernelNls both to be present. Beyond that
   one pointer no state is kept here, so locking and validation are left to the code behind the
   slots. */
extern vxmkKernel *moduleKernel;

/* ---- pools -------------------------------------------------------------- */
static inline vxmkPool *vxmkCreatePool(vxmkKernel *kernel, const uint64_t attributes[3],
                                       vxmkStatus *sink, const char *name) {
    /* createPool in pool.cpp ignores the kernel and the attributes. When memory runs out it raises
       VX_E_NOMEM on the sink, if one is given, and returns null; a null name leaves the pool
       unnamed. */
    return kernel->createPool(kernel, attributes, sink, name);
}
/* In pool.cpp a request for 100 bytes mallocs 132 and returns the address 32 bytes in, just past
   the block header. Size 0 still yields a usable non-null pointer, because one byte is asked for.
   Null comes back for an invalid pool, a size above 2^48 or a failed malloc, and nothing is raised
   on a sink, so the caller must test and report it. Without VX_ALLOC_ZERO the bytes are
   uninitialised. */
static inline void *vxmkPoolAlloc(vxmkPool *pool, uint64_t size, uint32_t flags) {
    return moduleKernel->poolAlloc(pool, size, flags);
}
/* Null memory is ignored. Anything else must be the exact pointer poolAlloc returned, since the
   header is read from the 32 bytes before it; an address inside the block would unlink garbage. */
static inline void vxmkPoolFree(vxmkPool *pool, void *memory) {
    moduleKernel->poolFree(pool, memory);
}
/* Frees the pool's remaining blocks along with the pool, so there is no need to free them one by
   one first. Workers must have stopped using the pool, and no pointer obtained from it may be used
   or freed afterwards. */
static inline void vxmkPoolDestroy(vxmkPool *pool) { moduleKernel->poolDestroy(pool); }
/* Sums the sizes callers asked for, without headers: blocks of 100 and 28 bytes give 128, and
   freeing the first leaves 28. With other threads allocating, the figure may be out of date as
   soon as it is returned. */
static inline uint64_t vxmkPoolOutstanding(vxmkPool *pool) {
    return moduleKernel->poolOutstanding(pool);
}

/* ---- extensions --------------------------------------------------------- */
static inline void *vxmkLoadExtension(vxmkKernel *kernel, const char16_t *name, uint64_t length,
                                      vxmkStatus *sink) {
    /* The result is untyped, so the caller must know which record the named extension provides and
       convert the pointer to it. */
    return kernel->loadExtension(kernel, name, length, sink);
}
/* Takes void * because events, threads, locks and sinks all begin with a vxObjectHeader, set up at
   creation with the destroy function for their type. A pool has no such header and must go to
   vxmkPoolDestroy instead. Destroying a thread object from another thread joins it, so do not hold
   a lock here that its function still needs. */
static inline void vxmkRelease(void *object) { moduleKernel->release(object); }

/* ---- events ------------------------------------------------------------- */
static inline vxmkEvent *vxmkCreateEvent(vxmkKernel *kernel, const uint64_t *attributes,
                                         vxmkStatus *sink, const char *name) {
    /* The event starts unposted with value 0. */
    return kernel->createEvent(kernel, attributes, sink, name);
}
/* An event holds one value and does not count posts: posting 1 and then 7 before a waiter looks
   leaves only the 7. */
static inline vxStatus vxmkEventPost(vxmkEvent *event, uint32_t value) {
    return moduleKernel->eventPost(event, value);
}
/* Testing does not consume the post. The value is written only when the event is posted, so
   initialise it or check the result first; 0 also comes back for an invalid event. */
static inline uint8_t vxmkEventTest(vxmkEvent *event, uint32_t *value) {
    return moduleKernel->eventTest(event, value);
}
/* Clears the value as well as the posted flag. Waiters re-test the flag after waking, so a reset
   that follows a post too closely can make them miss it; reset only once they are known to have
   seen it. */
static inline vxStatus vxmkEventReset(vxmkEvent *event) {
    return moduleKernel->eventReset(event);
}

/* ---- threads and waits -------------------------------------------------- */
static inline vxmkThread *vxmkCreateThread(vxmkKernel *kernel,
                                           const vxmkThreadDescriptor *descriptor,
                                           vxmkStatus *sink, const char *name) {
    /* The descriptor's fields are copied, so it may live on the caller's stack, but the argument
       is kept as a bare pointer and must outlive its use by the thread. The thread takes its own
       references to the start and exit events. Without a start event the function may already be
       running before this returns. The system-visible name is cut to 15 bytes, so
       "compression-worker" shows as "compression-wor". */
    return kernel->createThread(kernel, descriptor, sink, name);
}
/* Does not return when a kernel-created thread ends itself, for which a null thread also serves.
   Called from a thread the kernel did not create, or naming a different thread, it does nothing
   and returns, so the code after the call can still run. */
static inline void vxmkThreadFinish(vxmkThread *thread, uint32_t result) {
    moduleKernel->threadFinish(thread, result);
}
/* The task is a thread-local object, so each thread gets a different address. Do not keep the
   pointer past the end of the thread that asked for it. */
static inline vxmkTask *vxmkCurrentTask(vxmkKernel *kernel) {
    return kernel->currentTask(kernel);
}
/* A negative timeout waits without limit, and 0 tests the events once. With a count of 0 the call
   is a plain sleep, for which a negative time is refused with VX_E_INVALID. The wait leaves events
   posted, so waiting again on the same set returns at once unless they are reset. */
static inline vxStatus vxmkWaitEvents(vxmkTask *task, uint64_t count, vxmkEvent **events,
                                      uint64_t *index, uint8_t waitAll, int32_t milliseconds) {
    /* The index is written only when waiting for any one event and only on success; after a
       timeout it keeps its old value. The scan runs from the front, so with events 1 and 2 of
       three posted it reports 1, and the order of the array sets the priority. */
    return moduleKernel->waitEvents(task, count, events, index, waitAll, milliseconds);
}

/* ---- locks -------------------------------------------------------------- */
static inline vxmkLock *vxmkCreateLock(vxmkKernel *kernel, vxmkStatus *sink, const char *name) {
    return kernel->createLock(kernel, sink, name);
}
/* The lock is recursive, so its owner may acquire it again without blocking. The implementation in
   sync.cpp ignores a and b, so neither works as a timeout: the call blocks until the lock is free. */
static inline vxStatus vxmkLockAcquire(vxmkLock *lock, int32_t a, int32_t b) {
    return moduleKernel->lockAcquire(lock, a, b);
}
/* Needs one call per acquire, from the owning thread. After two acquires the first release takes
   the depth from 2 to 1 and keeps ownership; the second reaches 0 and lets others in. Any other
   thread gets VX_E_INVALID and the lock stays held. */
static inline vxStatus vxmkLockRelease(vxmkLock *lock) { return moduleKernel->lockRelease(lock); }

/* ---- collections -------------------------------------------------------- */
static inline vxmkCollection *vxmkCreateCollection(vxmkKernel *kernel, vxmkPool *pool,
                                                   const vxmkCollectionAttributes *attributes,
                                                   vxmkStatus *sink, const char *name) {
    return kernel->createCollection(kernel, pool, attributes, sink, name);
}
/* Items are stored as void *, so the type is lost here: whoever finds, walks or indexes the
   collection must convert back to the type that was inserted. */
static inline vxStatus vxmkCollectionInsert(vxmkCollection *collection, void *item,
                                            const char16_t *key, uint64_t keyLength) {
    return moduleKernel->collectionInsert(collection, item, key, keyLength);
}
static inline void *vxmkCollectionFind(vxmkCollection *collection, uint32_t a, uint32_t b,
                                       const char16_t *key, uint64_t keyLength) {
    return moduleKernel->collectionFind(collection, a, b, key, keyLength);
}
static inline void *vxmkCollectionFirst(vxmkCollection *collection, uint32_t selector,
                                        uint32_t a, uint32_t b) {
    return moduleKernel->collectionFirst(collection, selector, a, b);
}
static inline vxStatus vxmkCollectionRemove(vxmkCollection *collection, uint32_t a, void *item) {
    return moduleKernel->collectionRemove(collection, a, item);
}
/* Both pointers are passed on as they are, so the function and whatever its context refers to must
   stay valid for as long as the kernel may call it. */
static inline void vxmkCollectionSetItemFree(vxmkCollection *collection, vxmkItemFreeFn fn,
                                             void *context) {
    moduleKernel->collectionSetItemFree(collection, fn, context);
}
static inline uint64_t vxmkCollectionCount(vxmkCollection *collection) {
    return moduleKernel->collectionCount(collection);
}
/* The count and this lookup are separate calls with no lock held between them here. If other
   threads change the collection, an index taken from an earlier count may no longer fit. */
static inline void *vxmkCollectionAt(vxmkCollection *collection, uint64_t index) {
    return moduleKernel->collectionAt(collection, index);
}

/* ---- named values ------------------------------------------------------- */
static inline vxStatus vxmkGetNamedValue(vxmkKernel *kernel, const char16_t *name,
                                         uint64_t length, int32_t type, void *buffer,
                                         uint64_t *size) {
    /* The buffer is untyped, so its real type must agree with the type argument; the compiler
       cannot catch a mismatch. The size goes by pointer here but by value in vxmkSetNamedValue. */
    return kernel->getNamedValue(kernel, name, length, type, buffer, size);
}
static inline uint8_t vxmkNamedValueExists(vxmkKernel *kernel, const char16_t *name,
                                           uint64_t length) {
    /* Holds only for the moment of the call. A get that follows is a separate call and must still
       check its own status. */
    return kernel->namedValueExists(kernel, name, length);
}
static inline vxStatus vxmkSetNamedValue(vxmkKernel *kernel, const char16_t *name,
                                         uint64_t length, int32_t type, const void *value,
                                         uint64_t size) {
    return kernel->setNamedValue(kernel, name, length, type, value, size);
}
static inline vxStatus vxmkDeleteNamedValue(vxmkKernel *kernel, const char16_t *name,
                                            uint64_t length) {
    return kernel->deleteNamedValue(kernel, name, length);
}

/* ---- clock and formatting ------------------------------------------------ */
static inline vxStatus vxmkGetTime(uint64_t size, double *result, uint32_t flags,
                                   vxmkKernel *kernel) {
    return kernel->getTime(size, result, flags, kernel);
}
static inline vxStatus vxmkFormat(vxmkKernel *kernel, void *statusRecord[2],
                                  const char16_t *format, uint64_t formatLength,
                                  char16_t *buffer, uint64_t capacity, uint64_t *used,
                                  uint64_t flags, va_list values) {
    /* The slot may consume the va_list, so the caller must not reuse it afterwards except to end
       it. To format the same values twice, for instance after enlarging the buffer, take a va_copy
       before the first call. */
    return kernel->format(kernel, statusRecord, format, formatLength, buffer, capacity, used,
                          flags, values);
}

/* ---- status sinks ------------------------------------------------------- */
static inline vxmkStatus *vxmkCreateStatusSink(vxmkKernel *kernel, vxmkPool *pool,
                                               uint32_t echo) {
    /* createStatusSink can fall back to the process's kernel when given null, but this wrapper
       reads the slot from the kernel, so null is not allowed here. A failed allocation is shown
       only by a null result, there being no sink yet to raise it on. */
    return kernel->createStatusSink(kernel, pool, echo);
}
static inline vxStatus vxmkRaiseStatus(vxmkStatus *sink, int32_t severity, vxStatus code,
                                       va_list inserts) {
    /* The result says whether the entry was recorded; it is not the code being raised, so callers
       must return their own code separately. The sink must not be null, since its slot is read
       directly. The inserts must match the placeholders in the code's message. */
    return sink->raiseStatus(sink, severity, code, inserts);
}
static inline vxStatus vxmkReportText(vxmkStatus *sink, int32_t severity, const char16_t *text,
                                      uint64_t length, va_list args) {
    /* A length of 0 means the text is measured to its terminator, so it cannot be used to pass an
       empty slice. The text is a format: arbitrary text containing percent signs belongs in the
       arguments. The entry is stored with code 0, and null text gives an empty entry. */
    return sink->reportText(sink, severity, text, length, args);
}
/* This is the number of entries kept, not the number raised. After 1030 entries an echoing sink
   reports 1024, and its index 0 is the seventh one raised. */
static inline uint64_t vxmkStatusCount(vxmkStatus *sink) { return sink->count(sink); }
static inline vxStatus vxmkStatusEntry(vxmkStatus *sink, uint64_t index, int32_t *severity,
                                       vxStatus *code, const char **text) {
    /* The text still belongs to the sink. It must be copied if it is needed after the sink is
       cleared or released, or after an echoing sink drops the entry to make room. Any output
       pointer may be null, and an index at or past the count gives VX_E_NOTFOUND. */
    return sink->entry(sink, index, severity, code, text);
}
/* Ends the life of every text pointer taken from the entries, but the sink itself can go on being
   used. */
static inline void vxmkStatusClear(vxmkStatus *sink) { sink->clear(sink); }

/* ---- logging ------------------------------------------------------------ */
static inline vxmkLogger *vxmkGetLogger(vxmkLogService *service, const char16_t *name,
                                        uint64_t length) {
    return moduleKernel->getLogger(service, name, length);
}
static inline vxStatus vxmkLogConfigure(vxmkLogService *service, const char *path,
                                        uint64_t length) {
    return moduleKernel->logConfigure(service, path, length);
}
/* Asking first lets the caller skip the formatting calls below, whose work is wasted when the
   level is off. */
static inline uint8_t vxmkLogEnabled(vxmkLogger *logger, int32_t level) {
    return logger->ops->enabled(logger, level);
}
static inline vxmkLogText *vxmkLogFormat(vxmkLogger *logger, uint64_t flags,
                                         const char16_t *format, uint64_t length,
                                         va_list values) {
    /* As with vxmkFormat, the va_list may be spent after this call; copy it first if the same
       values also go to a status sink. */
    return logger->ops->format(logger, flags, format, length, values);
}
static inline vxmkLogText *vxmkLogStatusMessage(vxmkLogger *logger, vxStatus code,
                                                va_list inserts) {
    return logger->ops->statusMessage(logger, code, inserts);
}
/* Takes no inserts, so it suits a caller that holds only the code and no argument list. */
static inline vxmkLogText *vxmkLogStatusText(vxmkLogger *logger, vxStatus code) {
    return logger->ops->statusText(logger, code);
}
static inline void vxmkLogEmit(vxmkLogger *logger, int32_t level, uint64_t r0, uint64_t r1,
                               uint64_t r2, const char *lineText, const char *sourcePath,
                               int32_t kind, vxmkLogText *text, vxmkLogText *message) {
    /* The text and message arguments have the same type, as do level and kind, so the compiler
       will not notice if either pair is swapped. */
    logger->ops->emit(logger, level, r0, r1, r2, lineText, sourcePath, kind, text, message);
}

/* ---- kernel lifetime ---------------------------------------------------- */
/* (vxmkShutdown is the kernel library's boot export of the same name.) */
static inline vxStatus vxmkKernelShutdown(vxmkKernel *kernel, void *bootCallback,
                                          void **libraryHandle) {
    /* The moduleKernel pointer is left as it was, so testing it later does not show that shutdown
       was requested. */
    return kernel->shutdown(kernel, bootCallback, libraryHandle);
}
/* The file hook, when the kernel has one; 0 otherwise. */
static inline vxStatus vxmkKernelFileHook(vxmkKernel *kernel, const char16_t *path,
                                          uint64_t length) {
    /* Because a kernel without the hook also yields VX_OK, success does not prove that a hook saw
       the path. */
    return kernel->kernelFileHook ? kernel->kernelFileHook(kernel, path, length) : VX_OK;
}

/* ---- language support (kernelNls; test it for none first) ---------------- */
static inline uint8_t vxmkNlsCharClass(vxmkNls *nls, uint32_t unit, uint32_t mask) {
    return nls->charClass(nls, unit, mask);
}
static inline vxStatus vxmkNlsCaseInfo(vxmkNls *nls, uint32_t codePoint, vxmkCaseInfo *info) {
    return nls->caseInfo(nls, codePoint, info);
}
/* Returns a single value, so a case mapping that grows, such as the German sharp s to SS, cannot
   be expressed through this call. */
static inline uint32_t vxmkNlsCaseMap(vxmkNls *nls, uint32_t unit, int32_t mode) {
    return nls->caseMap(nls, unit, mode);
}
static inline vxmkConverter *vxmkNlsConverter(vxmkNls *nls, int32_t fromEncoding,
                                              int32_t toEncoding) {
    return nls->converter(nls, fromEncoding, toEncoding);
}
static inline vxmkConverter *vxmkNlsDecoder(vxmkNls *nls, int32_t encoding) {
    return nls->decoder(nls, encoding);
}
static inline vxmkConverter *vxmkNlsEncoder(vxmkNls *nls, int32_t encoding) {
    return nls->encoder(nls, encoding);
}
/* Slots that take a converter, a locale or a message table reach the service
 * through moduleKernel. */
static inline void vxmkNlsReleaseConverter(vxmkConverter *converter) {
    /* Converters have their own release slot in the language service, so kernelNls must still be
       present when the last one is given back. */
    moduleKernel->kernelNls->releaseConverter(converter);
}
static inline vxStatus vxmkNlsConvert(vxmkConverter *converter, const void *in,
                                      uint64_t inBytes, void *out, uint64_t outBytes,
                                      uint64_t *inUsed, uint64_t *outUsed) {
    /* Sizes are in bytes even when a buffer holds wider units: an output array of 20 char16_t is
       passed as 40. */
    return moduleKernel->kernelNls->convert(converter, in, inBytes, out, outBytes, inUsed,
                                            outUsed);
}
static inline vxStatus vxmkNlsConvertWithState(vxmkConverter *converter, uint64_t *state,
                                               const void *in, uint64_t inBytes, void *out,
                                               uint64_t outBytes, uint64_t *inUsed,
                                               uint64_t *outUsed, uint8_t flush) {
    /* The state word lives with the caller, so each stream needs its own and must keep it between
       calls. */
    return moduleKernel->kernelNls->convertWithState(converter, state, in, inBytes, out,
                                                     outBytes, inUsed, outUsed, flush);
}
static inline vxStatus vxmkNlsTranscodedLength(vxmkNls *nls, int32_t fromEncoding,
                                               int32_t toEncoding, const void *in,
                                               uint64_t inBytes, uint64_t *outBytes) {
    /* Works from the two encodings directly, so a buffer can be sized without first obtaining a
       converter. */
    return nls->transcodedLength(nls, fromEncoding, toEncoding, in, inBytes, outBytes);
}
static inline uint8_t vxmkNlsNeedsConversion(vxmkNls *nls, int32_t fromEncoding,
                                             int32_t toEncoding) {
    return nls->needsConversion(nls, fromEncoding, toEncoding);
}
static inline vxStatus vxmkNlsEncodingInfo(vxmkNls *nls, int32_t encoding,
                                           vxmkEncodingInfo *info) {
    return nls->encodingInfo(nls, encoding, info);
}
static inline int32_t vxmkNlsSessionEncoding(vxmkNls *nls) { return nls->sessionEncoding(nls); }
static inline int32_t vxmkNlsDefaultEncoding(vxmkNls *nls) { return nls->defaultEncoding(nls); }
static inline vxmkLocale *vxmkNlsLocale(vxmkNls *nls) { return nls->locale(nls); }
static inline vxStatus vxmkLocaleParseNumber(vxmkLocale *locale, const char *text,
                                             uint64_t length, uint32_t options, double *value,
                                             uint64_t *used) {
    return moduleKernel->kernelNls->parseNumber(locale, text, length, options, value, used);
}
static inline vxStatus vxmkLocaleParseWideNumber(vxmkLocale *locale, const char16_t *text,
                                                 uint64_t length, uint32_t options,
                                                 double *value, uint64_t *used) {
    return moduleKernel->kernelNls->parseWideNumber(locale, text, length, options, value, used);
}
static inline vxStatus vxmkLocaleParseWideFlagged(vxmkLocale *locale, const char16_t *text,
                                                  uint64_t length, uint32_t flags,
                                                  int64_t *value, uint64_t *used) {
    return moduleKernel->kernelNls->parseWideFlagged(locale, text, length, flags, value, used);
}
static inline vxStatus vxmkLocaleParseWidePlain(vxmkLocale *locale, const char16_t *text,
                                                uint64_t length, uint32_t flags, int64_t *value,
                                                uint64_t *used) {
    return moduleKernel->kernelNls->parseWidePlain(locale, text, length, flags, value, used);
}
static inline vxStatus vxmkLocaleParseTextFlagged(vxmkLocale *locale, const char *text,
                                                  uint64_t length, uint32_t flags,
                                                  int64_t *value, uint64_t *used) {
    return moduleKernel->kernelNls->parseTextFlagged(locale, text, length, flags, value, used);
}
static inline vxStatus vxmkLocaleParseTextPlain(vxmkLocale *locale, const char *text,
                                                uint64_t length, uint32_t flags, int64_t *value,
                                                uint64_t *used) {
    return moduleKernel->kernelNls->parseTextPlain(locale, text, length, flags, value, used);
}
static inline vxStatus vxmkLocaleFormatInteger(vxmkLocale *locale, int64_t value, uint32_t o1,
                                               uint32_t o2, uint32_t o3, char16_t *buffer,
                                               uint64_t capacity, uint64_t *used) {
    return moduleKernel->kernelNls->formatInteger(locale, value, o1, o2, o3, buffer, capacity,
                                                  used);
}
static inline vxStatus vxmkLocaleFormatNumber(vxmkLocale *locale, double value, uint32_t o1,
                                              uint32_t o2, uint32_t o3, char16_t *buffer,
                                              uint64_t capacity, uint64_t *used) {
    return moduleKernel->kernelNls->formatNumber(locale, value, o1, o2, o3, buffer, capacity,
                                                 used);
}
static inline vxmkMessages *vxmkNlsMessages(vxmkNls *nls, vxmkLocale *locale) {
    return nls->messages(nls, locale);
}
static inline vxStatus vxmkNlsMessageText(vxmkMessages *messages, vxmkLocale *locale,
                                          vxStatus code, const char16_t **text,
                                          uint64_t *length, uint64_t reserved) {
    /* The caller receives a pointer to the text, not a copy in its own buffer, and must not write
       through it. The table and the locale are passed separately, so keep the locale that was used
       to obtain the table. */
    return moduleKernel->kernelNls->messageText(messages, locale, code, text, length, reserved);
}

/* ---- host lockdown and file tracking ------------------------------------ */
static inline uint8_t vxmkLockdownIsActive(vxmkLockdown *lockdown) {
    return lockdown->isActive(lockdown);
}
static inline int32_t vxmkLockdownIsPathRefused(vxmkLockdown *lockdown, void *request,
                                                const char16_t *path, uint64_t length) {
    return lockdown->isPathRefused(lockdown, request, path, length);
}
static inline vxmkTrackedFile *vxmkFileTrackerTrackOpen(vxmkFileTracker *tracker,
                                                        const vxmkTrackRecord *record,
                                                        int32_t kind, vxmkStatus *sink,
                                                        vxStatus *status) {
    /* The outcome arrives in two places, the returned handle and the status written through the
       last pointer. */
    return tracker->trackOpen(tracker, record, kind, sink, status);
}
static inline vxStatus vxmkFileTrackerCounts(vxmkTrackedFile *file, uint64_t bytesRead,
                                             uint64_t bytesWritten) {
    /* The file is sent to the kernel's own tracker, whichever tracker opened it, so only files
       opened through kernelFileTracker belong here. */
    return moduleKernel->kernelFileTracker->counts(file, bytesRead, bytesWritten);
}
static inline vxStatus vxmkFileTrackerClose(vxmkTrackedFile *file) {
    /* Goes to the kernel's tracker as the counts do. Report the final byte counts before closing,
       and do not use the handle afterwards. */
    return moduleKernel->kernelFileTracker->close(file);
}

#ifdef __cplusplus
}
#endif

#endif /* VX_VXMKCALLS_H */
