// vxarray: arrays of framework objects.
//
// The record and a separate item block, both from the caller's pool; the
// block at least doubles when it fills.  Split parts are made through the
// vxstring instance this module loads, so every string object is made and
// destroyed by the string module's own code.
#include <cstddef>
#include <cstring>

#include "vx/vxarray.h"
#include "vxsupport.h"

// Growable arrays of reference-counted objects, offered to other modules through a table of slots
// that vxarray fills after loading the string module. Items handed in pass through keepItem, so a
// non-null entry stands for one reference owned by the array, given back on removal, replacement
// or destruction. Edits do what can fail first, obtaining room and the new reference, and change
// the visible contents afterwards; slotAppendAll, which adds step by step, rolls back instead. A
// failed edit may therefore leave a larger capacity but the same items. Nothing here locks, so
// threads sharing one array must take turns.
extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "1.0.0",                                 // release
    "vxs3client/platform/services/vxarray",  // build tree
    0,                                       // build time
    "vxcore",                                // group
    "arr",                                   // token 1
    "vxext",                                 // kind
    "vxarray-linux-x64",                     // token 2
    "",                                      // token 3
    "LAX",                                   // platform
    "Thu Jan  1 00:00:00 UTC 1970",          // build date
};

// The plain layout callers read directly.
static_assert(offsetof(vxArrayObject, items) == sizeof(vxObjectHeader));
static_assert(offsetof(vxArrayObject, count) == offsetof(vxArrayObject, items) + 8);

namespace {

constexpr uint64_t kMinRoom = 4;
// Keeps a block's byte size within a quarter of the 64-bit range, so neither doubling a capacity
// nor multiplying it by the pointer size can wrap.
constexpr uint64_t kMaxRoom = (UINT64_MAX / 4) / sizeof(void *);

// Runs as the object's destroy and is also called directly by slotSplit for an array nobody else
// has seen yet. The pool is read up front because the record holding it is freed last.
vxStatus destroyArray(void *object) {
    auto *a = static_cast<vxArrayObject *>(object);
    vxmkPool *pool = a->header.pool;
    // Detach first: an item's destroy may look at nothing of ours again.
    void **items = a->items;
    uint64_t count = a->count;
    // The array already reads as empty while items are released, so an item's destroy that reaches
    // back to it finds no half-released entries.
    a->items = nullptr;
    a->count = 0;
    a->capacity = 0;
    for (uint64_t i = 0; i < count; ++i) vxObjectRelease(items[i]);
    if (items) vxmkPoolFree(pool, items);
    a->header.magic = 0;
    vxmkPoolFree(pool, a);
    return VX_OK;
}

// Ensures room for needed items in total, not needed more. Capacity runs 0, 4, 8, 16 when items
// come one at a time; a larger request is met exactly, so 5 on a new array gives 5, not 8. The old
// block stays in place until the new one is filled, so failure changes nothing. Success may move
// the block: pointers into items taken earlier are then stale.
vxStatus growTo(vxArrayObject *a, uint64_t needed) {
    if (needed <= a->capacity) return VX_OK;
    if (needed > kMaxRoom) return VX_E_NOMEM;
    uint64_t room = a->capacity * 2;
    if (room < kMinRoom) room = kMinRoom;
    // When doubling would pass the limit, the exact size is used, which the check above has
    // already accepted.
    if (room < needed || room > kMaxRoom) room = needed;
    auto **fresh = static_cast<void **>(vxmkPoolAlloc(a->header.pool, room * sizeof(void *), 0));
    if (!fresh) return VX_E_NOMEM;
    // A new array has no block yet, and memcpy must not be given a null source even for zero
    // bytes.
    if (a->count) std::memcpy(fresh, a->items, a->count * sizeof(void *));
    if (a->items) vxmkPoolFree(a->header.pool, a->items);
    a->items = fresh;
    a->capacity = room;
    return VX_OK;
}

// With room 0 no item block is allocated; the first insertion makes it through growTo.
vxStatus makeArray(vxmkPool *pool, uint64_t room, vxArrayObject **out) {
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    if (!pool) return VX_E_INVALID;
    if (room > kMaxRoom) return VX_E_NOMEM;
    auto *a = static_cast<vxArrayObject *>(vxmkPoolAlloc(pool, sizeof(vxArrayObject), 0));
    if (!a) return VX_E_NOMEM;
    vxObjectInit(&a->header, VXARRAY_TYPE, destroyArray, pool);
    a->items = nullptr;
    a->count = 0;
    a->capacity = 0;
    if (room && growTo(a, room) != VX_OK) {
        // The record can be freed directly here, since it holds no items and no block yet.
        vxmkPoolFree(pool, a);
        return VX_E_NOMEM;
    }
    *out = a;
    return VX_OK;
}

// The reference the array keeps for item: the item itself with one more
// reference, or a copy of a string view.
vxStatus keepItem(vxarrayInstance *inst, vxArrayObject *a, void *item, void **kept) {
    *kept = nullptr;
    // A null item is legal and is stored as a null entry that counts like the others.
    if (!item) return VX_OK;
    if (vxStringObjectIsView(item)) {
        vxstringInstance *s = inst->strings;
        const auto *h = static_cast<const vxObjectHeader *>(item);
        if (std::strcmp(h->typeName, VXU8STRING_TYPE) == 0) {
            const auto *v = static_cast<const VXU8String *>(item);
            VXU8String *copy = nullptr;
            // The length is passed explicitly, so zero bytes inside the text survive and a view
            // that ends before its terminator is copied correctly. The copy comes from the array's
            // pool, since a view has none.
            vxStatus st = s->vxU8StringNew(s, &copy, a->header.pool, v->chars, int64_t(v->length));
            if (st != VX_OK) return st;
            *kept = copy;
        } else {
            const auto *v = static_cast<const VXString *>(item);
            VXString *copy = s->vxStringNew(s, a->header.pool, v->chars, int64_t(v->length));
            if (!copy) return VX_E_NOMEM;
            *kept = copy;
        }
        return VX_OK;
    }
    *kept = vxObjectRetain(item);
    return VX_OK;
}

vxStatus slotCreate(vxarrayInstance *, vxmkPool *pool, vxArrayObject **array) {
    return makeArray(pool, 0, array);
}

vxStatus slotCreateWithRoom(vxarrayInstance *, vxmkPool *pool, uint64_t room,
                            vxArrayObject **array) {
    return makeArray(pool, room, array);
}

vxStatus slotInsertAt(vxarrayInstance *inst, vxArrayObject *a, uint64_t index, void *item) {
    if (!a || index > a->count) return VX_E_INVALID;
    // Room comes before the reference: if growing fails, there is no kept item to give back.
    vxStatus st = growTo(a, a->count + 1);
    if (st != VX_OK) return st;
    void *kept = nullptr;
    st = keepItem(inst, a, item, &kept);
    if (st != VX_OK) return st;
    if (index < a->count)
        std::memmove(a->items + index + 1, a->items + index, (a->count - index) * sizeof(void *));
    a->items[index] = kept;
    ++a->count;
    return VX_OK;
}

vxStatus slotAppend(vxarrayInstance *inst, vxArrayObject *a, void *item) {
    if (!a) return VX_E_INVALID;
    return slotInsertAt(inst, a, a->count, item);
}

// Appending an array to itself works: [x, y] becomes [x, y, x, y]. The count is fixed beforehand,
// and source->items is read afresh on each pass because growTo may have replaced that very block.
vxStatus slotAppendAll(vxarrayInstance *inst, vxArrayObject *a, const vxArrayObject *source) {
    if (!a) return VX_E_INVALID;
    if (!source || source->count == 0) return VX_OK;
    uint64_t n = source->count;  // fixed first: source may be a itself
    // Written as a subtraction so that the sum cannot wrap; n itself cannot exceed kMaxRoom,
    // because growTo caps every capacity.
    if (a->count > kMaxRoom - n) return VX_E_NOMEM;
    vxStatus st = growTo(a, a->count + n);
    if (st != VX_OK) return st;
    uint64_t start = a->count;
    for (uint64_t i = 0; i < n; ++i) {
        void *kept = nullptr;
        st = keepItem(inst, a, source->items[i], &kept);
        if (st != VX_OK) {
            // Undo: the array is left as it was.
            for (uint64_t j = start; j < a->count; ++j) vxObjectRelease(a->items[j]);
            a->count = start;
            return st;
        }
        a->items[a->count++] = kept;
    }
    return VX_OK;
}

vxStatus slotSetAt(vxarrayInstance *inst, vxArrayObject *a, void *item, uint64_t index) {
    if (!a || index >= a->count) return VX_E_INVALID;
    void *kept = nullptr;
    vxStatus st = keepItem(inst, a, item, &kept);
    if (st != VX_OK) return st;
    // The new reference is taken before the old one is dropped; otherwise setting an entry to the
    // object it already holds could destroy that object in between.
    void *old = a->items[index];
    a->items[index] = kept;
    vxObjectRelease(old);
    return VX_OK;
}

vxStatus slotRemoveAt(vxarrayInstance *, vxArrayObject *a, uint64_t index) {
    if (!a || index >= a->count) return VX_E_INVALID;
    void *old = a->items[index];
    std::memmove(a->items + index, a->items + index + 1, (a->count - index - 1) * sizeof(void *));
    // The gap is closed and the count lowered before the release, so code run by the item's
    // destroy sees a consistent array.
    --a->count;
    vxObjectRelease(old);
    return VX_OK;
}

// Adjacent, leading and trailing separators yield empty parts: "a,,b" split at "," gives "a", ""
// and "b", and "a," gives "a" and "". Matches do not overlap, so "aaa" split at "aa" gives "" and
// "a". Empty text gives an array without parts, not one empty part.
vxStatus slotSplit(vxarrayInstance *inst, vxmkPool *pool, const VXU8String *string,
                   const char *separator, uint64_t separatorLength, vxArrayObject **array) {
    if (!array) return VX_E_INVALID;
    *array = nullptr;
    if (!pool || !string || !separator || separatorLength == 0) return VX_E_INVALID;
    if (!vxObjectIsA(string, VXU8STRING_TYPE)) return VX_E_INVALID;
    const char *text = string->chars;
    const uint64_t n = string->length;
    if (n == 0) return makeArray(pool, 0, array);

    // Offset of the next separator at or after `at`, or n when there is none.
    auto next = [&](uint64_t at) -> uint64_t {
        // Also covers at == n after a trailing separator. A real match starts before n, so
        // returning n is unambiguous.
        if (n - at < separatorLength) return n;
        const void *hit = memmem(text + at, n - at, separator, separatorLength);
        return hit ? uint64_t(static_cast<const char *>(hit) - text) : n;
    };
    // Count the parts first so the item block is made once.
    uint64_t parts = 1;
    // For "a,,b" the hits are 1 and 2, then n = 4 ends the loop with parts = 3.
    for (uint64_t at = next(0); at < n; at = next(at + separatorLength)) ++parts;

    vxArrayObject *a = nullptr;
    vxStatus st = makeArray(pool, parts, &a);
    if (st != VX_OK) return st;
    vxstringInstance *s = inst->strings;
    for (uint64_t begin = 0;;) {
        uint64_t end = next(begin);
        VXU8String *part = nullptr;
        st = s->vxU8StringNew(s, &part, pool, text + begin, int64_t(end - begin));
        if (st != VX_OK) {
            destroyArray(a);
            return st;
        }
        // Stored without growTo or keepItem: this loop finds the same separators as the count
        // above, so the room fits, and a retain would leave one reference too many.
        a->items[a->count++] = part;  // the part's one reference goes to the array
        if (end >= n) break;
        begin = end + separatorLength;
    }
    *array = a;
    return VX_OK;
}

vxStatus destroyInstance(void *object) {
    auto *inst = static_cast<vxarrayInstance *>(object);
    // The string module is released first, while the instance that holds its pointer still exists.
    if (inst->strings) inst->strings->header.release(inst->strings);
    return vxModuleInstanceDestroy(inst);
}

}  // namespace

extern "C" VX_EXPORT void *vxarray(vxmkKernel *kernel, vxmkStatus *sink) {
    try {
        auto *inst = static_cast<vxarrayInstance *>(
            vxModuleInstanceNew(kernel, sink, "vxarray pool", sizeof(vxarrayInstance),
                                vxInterfaceVersion100, destroyInstance));
        if (!inst) return nullptr;

        static const char16_t kStrings[] = u"vxstring";
        // The length is in 16-bit units without the terminator: 18 bytes / 2 - 1 = 8.
        inst->strings = static_cast<vxstringInstance *>(
            vxmkLoadExtension(inst->header.kernel, kStrings, sizeof kStrings / 2 - 1, sink));
        if (!inst->strings) {
            // Not destroyInstance, as there is no string module to release yet.
            vxModuleInstanceDestroy(inst);
            return nullptr;
        }
        // Borrowed from the string instance, so destroyInstance does not release it; it stays none
        // if that module has none.
        inst->instanceInterface = inst->strings->instanceInterface;

        inst->vxArrayCreate = slotCreate;
        inst->vxArraySplit = slotSplit;
        inst->vxArrayAppend = slotAppend;
        inst->vxArrayAppendAll = slotAppendAll;
        inst->vxArraySetAt = slotSetAt;
        inst->vxArrayRemoveAt = slotRemoveAt;
        inst->vxArrayInsertAt = slotInsertAt;
        inst->vxArrayCreateWithRoom = slotCreateWithRoom;
        return inst;
    } catch (...) {
        // Exceptions must not cross the C interface, so the caller sees only a null result.
        return nullptr;
    }
}
