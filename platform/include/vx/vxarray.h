/*
 * vxarray.h - arrays of framework objects, and the module that makes them.
 *
 * An array keeps one reference to each item it holds (raised with an atomic
 * add) and drops it when the item is replaced or removed, or when the array
 * is destroyed.  Items are framework objects or none (an empty slot).
 * Callers read `items` and `count` directly: items[0 .. count-1] are valid
 * until the next edit of the array.  A string view handed to an array is
 * stored as a fresh copy made in the array's pool (views show caller storage
 * that may not outlive the call).
 *
 * The record layout below is shared: the dictionary module builds arrays of
 * its keys by loading this module through the kernel, so every array record
 * in the system is made (and destroyed) by this module's code.
 *
 * Split parts are made by the vxstring instance this module loads; release
 * arrays and parts before the last vxarray instance that made them.
 *
 * Memory: the record and its item block come from the pool named at
 * creation; the item block grows geometrically.  Statuses: VX_E_INVALID (an
 * argument missing or an index out of range), VX_E_NOMEM.  A failed edit
 * leaves the array unchanged and takes no reference.
 *
 * Threads: an array belongs to one thread at a time (no internal lock); the
 * module's slots may be called from any thread.
 */
#ifndef VX_VXARRAY_H
#define VX_VXARRAY_H

#include "vx/vxmk.h"
#include "vx/vxstring.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VXARRAY_TYPE "VXArray"

typedef struct vxArrayObject {
    vxObjectHeader header;   /* type name "VXArray" */
    void **items;            /* count item pointers (none allowed); none when capacity is 0 */
    uint64_t count;
    uint64_t capacity;       /* item slots allocated */
} vxArrayObject;

typedef struct vxarrayInstance vxarrayInstance;

/*
 * The vxarray module instance.  The interface version is 1.0.0.
 */
struct vxarrayInstance {
    vxmkModuleHeader header;

    /* The VXInstance interface (taken from this module's vxstring instance);
     * not owned.  None when the kernel could not provide it. */
    struct VXInstance *instanceInterface;

    /* *array = a new empty array from pool. */
    vxStatus (*vxArrayCreate)(vxarrayInstance *inst, vxmkPool *pool, vxArrayObject **array);

    /* *array = the parts of string (a VXU8String) between occurrences of the
     * separator (separatorLength bytes, at least 1), each a new VXU8String
     * from pool.  Empty parts are kept: "a//b" at "/" gives "a", "", "b";
     * "a/" gives "a", ""; "/a" gives "", "a".  An empty string gives an
     * empty array (no parts).  Occurrences are found left to right without
     * overlapping. */
    vxStatus (*vxArraySplit)(vxarrayInstance *inst, vxmkPool *pool, const VXU8String *string,
                             const char *separator, uint64_t separatorLength,
                             vxArrayObject **array);

    /* Appends item (or none) at the end; the array keeps a reference. */
    vxStatus (*vxArrayAppend)(vxarrayInstance *inst, vxArrayObject *array, void *item);

    /* Appends every item of source, in order, each with a reference of its
     * own (source may be array itself).  Source none appends nothing. */
    vxStatus (*vxArrayAppendAll)(vxarrayInstance *inst, vxArrayObject *array,
                                 const vxArrayObject *source);

    /* Replaces item index (below count) by item (or none): the new one is
     * referenced, the old one released. */
    vxStatus (*vxArraySetAt)(vxarrayInstance *inst, vxArrayObject *array, void *item,
                             uint64_t index);

    /* Removes item index (below count), releasing it; later items move down. */
    vxStatus (*vxArrayRemoveAt)(vxarrayInstance *inst, vxArrayObject *array, uint64_t index);

    /* Inserts item (or none) before index (0 to count; count appends). */
    vxStatus (*vxArrayInsertAt)(vxarrayInstance *inst, vxArrayObject *array, uint64_t index,
                                void *item);

    /* *array = a new empty array from pool with room for `room` items. */
    vxStatus (*vxArrayCreateWithRoom)(vxarrayInstance *inst, vxmkPool *pool, uint64_t room,
                                      vxArrayObject **array);

    /* Private: the vxstring instance this module loaded (owned). */
    vxstringInstance *strings;
};

#ifdef __cplusplus
}
#endif

#endif /* VX_VXARRAY_H */
