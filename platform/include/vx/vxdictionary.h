/*
 * vxdictionary.h - dictionaries of named values, and the module that makes
 * them.
 *
 * Keys are 8-bit texts (bytes, normally UTF-8), given as text and length or
 * as a VXU8String; the UTF-16 variants (...W) take 16-bit names and use their
 * UTF-8 form as the key.  The dictionary copies every key it stores.  Values
 * are framework objects or none; the dictionary keeps one reference to each
 * value (raised with an atomic add) and releases it when the value is
 * replaced or removed and when the dictionary is destroyed.  A string view
 * handed in as a value is stored as a fresh copy (views show caller storage).
 *
 * Matching, fixed at creation by the flag:
 *   1 (VXDICTIONARY_EXACT): keys match byte for byte; keys are ordered by
 *     their bytes (memcmp, then length: "X-Amz-Date" < "content-type" <
 *     "host").
 *   0 (VXDICTIONARY_NAMES): names match ignoring ASCII case ("ETag" finds
 *     "Etag"), as HTTP header names do; keys are ordered by their bytes with
 *     A-Z folded to a-z.  A key keeps the spelling it was first stored with.
 * vxDictionaryKeys and vxDictionaryKeyList hand out the keys in that order.
 *
 * Borrowed values: Get hands out the stored pointer without a reference;
 * it stays valid while the entry stays.  A caller that keeps it retains it.
 *
 * Key lists: a new array (vxarray layout, made by the vxarray module this
 * module loads) from the dictionary's pool, holding a reference to each key
 * string.  The key strings are the dictionary's own: read them, never edit
 * them.  The caller releases the array.
 *
 * Lifetimes: key strings and SetText values are made by the vxstring
 * instance this module loads, key lists by its vxarray instance; like every
 * object they carry their maker's destroy, so release them (and the
 * dictionaries) before the last vxdictionary instance that made them.
 *
 * Threads: every slot takes the dictionary's own lock, so one dictionary may
 * be used from several threads; values are released outside the lock.
 * Statuses: VX_E_INVALID (an argument missing), VX_E_NOMEM.  Removing a key
 * that is not there is not an error (status 0).
 */
#ifndef VX_VXDICTIONARY_H
#define VX_VXDICTIONARY_H

#include "vx/vxarray.h"
#include "vx/vxmk.h"
#include "vx/vxstring.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VXDICTIONARY_TYPE "VXDictionary"

#define VXDICTIONARY_NAMES 0   /* ASCII case-insensitive names */
#define VXDICTIONARY_EXACT 1   /* exact byte keys */

typedef struct vxDictionaryObject {
    vxObjectHeader header;   /* type name "VXDictionary" */
    uint32_t exactKeys;      /* the creation flag: 1 exact, 0 names */
    uint32_t reserved;
    uint64_t count;          /* entries; read-only (take the list for a stable view) */
} vxDictionaryObject;

typedef struct vxdictionaryInstance vxdictionaryInstance;

/*
 * The vxdictionary module instance.  The interface version is 1.0.0.
 * Key texts: length in bytes, -1 for a NUL-terminated text; none only with
 * length 0 (the empty key).
 */
struct vxdictionaryInstance {
    vxmkModuleHeader header;

    /* The VXInstance interface (taken from this module's vxstring instance);
     * not owned.  None when the kernel could not provide it. */
    struct VXInstance *instanceInterface;

    /* *dictionary = a new empty dictionary from pool; flag as above (any
     * value other than 0 means exact keys). */
    vxStatus (*vxDictionaryCreate)(vxdictionaryInstance *inst, vxmkPool *pool, int32_t flag,
                                   vxDictionaryObject **dictionary);

    /* Insert or replace: key as text. */
    vxStatus (*vxDictionarySet)(vxdictionaryInstance *inst, vxDictionaryObject *dictionary,
                                const char *key, int64_t keyLength, void *value);

    /* Insert or replace: the value is a new VXU8String (dictionary's pool)
     * holding textLength bytes of text (-1: up to a NUL). */
    vxStatus (*vxDictionarySetText)(vxdictionaryInstance *inst, vxDictionaryObject *dictionary,
                                    const char *key, int64_t keyLength, const char *text,
                                    int64_t textLength);

    /* Insert or replace: key as an 8-bit string (its bytes are copied). */
    vxStatus (*vxDictionarySetByKey)(vxdictionaryInstance *inst,
                                     vxDictionaryObject *dictionary, const VXU8String *key,
                                     void *value);

    /* 1 when the key is there, with *value (if asked) the stored value
     * (borrowed; may be none); 0 otherwise (*value none). */
    uint8_t (*vxDictionaryGet)(vxdictionaryInstance *inst, vxDictionaryObject *dictionary,
                               const char *key, int64_t keyLength, void **value);
    uint8_t (*vxDictionaryGetByKey)(vxdictionaryInstance *inst,
                                    vxDictionaryObject *dictionary, const VXU8String *key,
                                    void **value);

    /* 1 when the key is there. */
    uint8_t (*vxDictionaryHasKey)(vxdictionaryInstance *inst, vxDictionaryObject *dictionary,
                                  const VXU8String *key);

    /* Removes the key and releases its value; 0 also when it was not there. */
    vxStatus (*vxDictionaryRemove)(vxdictionaryInstance *inst, vxDictionaryObject *dictionary,
                                   const char *key, int64_t keyLength);
    vxStatus (*vxDictionaryRemoveByKey)(vxdictionaryInstance *inst,
                                        vxDictionaryObject *dictionary, const VXU8String *key);

    /* *copy = a new dictionary from pool with the same flag and entries; it
     * takes its own reference to every value (the values themselves are
     * shared, not copied).  Later edits of either do not show in the other. */
    vxStatus (*vxDictionaryClone)(vxdictionaryInstance *inst, vxDictionaryObject *dictionary,
                                  vxmkPool *pool, vxDictionaryObject **copy);

    /* 16-bit names (length in units, -1: up to a zero unit); the key is the
     * name's UTF-8 form (a lone surrogate becomes U+FFFD). */
    uint8_t (*vxDictionaryGetW)(vxdictionaryInstance *inst, vxDictionaryObject *dictionary,
                                const char16_t *name, int64_t length, void **value);
    vxStatus (*vxDictionarySetW)(vxdictionaryInstance *inst, vxDictionaryObject *dictionary,
                                 const char16_t *name, int64_t length, void *value);
    vxStatus (*vxDictionaryRemoveW)(vxdictionaryInstance *inst, vxDictionaryObject *dictionary,
                                    const char16_t *name, int64_t length);

    /* *keys = a new array of the key strings in key order (see above). */
    vxStatus (*vxDictionaryKeys)(vxdictionaryInstance *inst, vxDictionaryObject *dictionary,
                                 vxArrayObject **keys);
    vxStatus (*vxDictionaryKeyList)(vxdictionaryInstance *inst, vxDictionaryObject *dictionary,
                                    vxArrayObject **keys);

    /* Private: the modules this one loaded (owned). */
    vxstringInstance *strings;
    vxarrayInstance *arrays;
};

#ifdef __cplusplus
}
#endif

#endif /* VX_VXDICTIONARY_H */
