// vxdictionary: named values.
//
// A dictionary is a record (public part first) with a lock and a sorted
// block of entries {key string, value}, all from the caller's pool.  Lookups
// are binary searches with memcmp (exact keys) or an ASCII-folding compare
// (names); inserts shift the tail of the block, which at header-dictionary
// sizes is cheaper than any node structure.  Keys are VXU8String objects made
// through this module's vxstring instance; key lists are arrays made through
// its vxarray instance, so string and array records always carry their own
// module's destroy.
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "vx/vxdictionary.h"
#include "vxsupport.h"

// Implements a sorted key/value dictionary and the module entry point that hands it out as a table
// of function slots. A slot checks its arguments, reduces whichever key form it was given to a
// borrowed byte range, and passes that to the shared set, get or remove helper. The helpers take
// the dictionary's lock, binary-search the entry block and work at the index found. Sets and
// removes drop displaced references only after unlocking. The string and array modules must load
// before the instance is usable, and they are released again with it.
extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "1.0.0",                                      // release
    "vxs3client/platform/services/vxdictionary",  // build tree
    0,                                            // build time
    "vxcore",                                     // group
    "dic",                                        // token 1
    "vxext",                                      // kind
    "vxdictionary-linux-x64",                     // token 2
    "",                                           // token 3
    "LAX",                                        // platform
    "Thu Jan  1 00:00:00 UTC 1970",               // build date
};

namespace {

constexpr uint64_t kMinRoom = 8;
// Upper bound on entries, about 2^58. growTo starts from a capacity below the bound, so doubling
// stays under 2^59, and multiplying by the 16-byte entry size stays under 2^63 without wrapping.
constexpr uint64_t kMaxRoom = (UINT64_MAX / 4) / 16;

// The dictionary owns one reference to the key and one to the value, and the value may be null.
// Growing, inserting and removing move entries as raw bytes, which carries the references along
// without touching their counts.
struct Entry {
    VXU8String *key;
    void *value;
};

// Standard layout, public part first, so a vxDictionaryObject pointer is a
// pointer to the whole record; the lock lives in raw storage of its own.
struct Dict {
    vxDictionaryObject pub;
    // Constructed by placement new in makeDict and destroyed by hand in destroyDict; no C++
    // constructor or destructor runs for the record itself.
    alignas(std::mutex) unsigned char lockStorage[sizeof(std::mutex)];
    // Null while capacity is 0. Only the first pub.count slots hold live entries; the rest, up to
    // capacity, are uninitialised.
    Entry *entries;
    uint64_t capacity;

    std::mutex &lock() { return *std::launder(reinterpret_cast<std::mutex *>(lockStorage)); }
};
// The cast in D from the public part to the whole record is valid only while this holds.
static_assert(std::is_standard_layout_v<Dict>);

Dict *D(vxDictionaryObject *d) { return reinterpret_cast<Dict *>(d); }

// A key as bytes.
struct Key {
    const char *bytes;
    uint64_t length;
};

// Touches only A to Z, independent of locale: 'A' (65) becomes 97, while bytes of 0x80 and above
// pass through, so non-ASCII letters still differ by case.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Folding gives a different order from memcmp as well as a different equality: 'Z' folds to 122
// and sorts after '_' (95), though unfolded it is 90 and sorts before it. A block sorted one way
// therefore cannot be searched the other way.
int compareFolded(const char *a, uint64_t an, const char *b, uint64_t bn) {
    uint64_t n = an < bn ? an : bn;
    for (uint64_t i = 0; i < n; ++i) {
        unsigned char x = fold(static_cast<unsigned char>(a[i]));
        unsigned char y = fold(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return an == bn ? 0 : (an < bn ? -1 : 1);
}

int compareExact(const char *a, uint64_t an, const char *b, uint64_t bn) {
    uint64_t n = an < bn ? an : bn;
    // With a zero length the memcmp is skipped, so a null pointer for an empty string is never
    // passed to it. When the shared prefix is equal the shorter key sorts first: "ab" comes before
    // "abc".
    int c = n ? std::memcmp(a, b, n) : 0;
    if (c) return c < 0 ? -1 : 1;
    return an == bn ? 0 : (an < bn ? -1 : 1);
}

// Index of the key, or of where it would go; found tells which.
uint64_t search(const Dict *d, Key k, bool &found) {
    uint64_t lo = 0, hi = d->pub.count;
    // The same flag decides the order for inserts and lookups, so it must not change once entries
    // exist.
    bool exact = d->pub.exactKeys != 0;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        const VXU8String *e = d->entries[mid].key;
        int c = exact ? compareExact(e->chars, e->length, k.bytes, k.length)
                      : compareFolded(e->chars, e->length, k.bytes, k.length);
        if (c == 0) {
            found = true;
            return mid;
        }
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    found = false;
    return lo;
}

// A length of -1 means NUL-terminated text, and other negative lengths are refused. Null text is
// accepted only with length 0 or -1 and stands for the empty key, which is a valid key.
bool textKey(const char *text, int64_t length, Key &k) {
    if (length < -1) return false;
    if (!text) {
        if (length != 0 && length != -1) return false;
        k = {"", 0};
        return true;
    }
    k = {text, length == -1 ? std::strlen(text) : uint64_t(length)};
    return true;
}

bool stringKey(const VXU8String *key, Key &k) {
    if (!key || !vxObjectIsA(key, VXU8STRING_TYPE)) return false;
    k = {key->chars ? key->chars : "", key->length};
    return true;
}

// The key points into buffer, so the caller must keep buffer alive and unchanged until the key has
// been used. Null and -1 are treated as in textKey.
bool wideKey(const char16_t *name, int64_t length, std::string &buffer, Key &k) {
    if (length < -1) return false;
    if (!name) {
        if (length != 0 && length != -1) return false;
        k = {"", 0};
        return true;
    }
    uint64_t n = 0;
    if (length == -1) {
        while (name[n]) ++n;
    } else {
        n = uint64_t(length);
    }
    // The name's UTF-8 form (lone surrogates as U+FFFD).
    buffer.resize(utf16ToUtf8Bytes(name, n, nullptr));
    utf16ToUtf8Bytes(name, n, buffer.data());
    k = {buffer.data(), buffer.size()};
    return true;
}

// Called with the lock held, or on a record nobody else has seen yet. Capacity goes 0, 8, 16, 32;
// a larger request wins over doubling, so asking for 20 entries on an empty record gives exactly
// 20. On failure the old block and capacity are unchanged.
vxStatus growTo(Dict *d, uint64_t needed) {
    if (needed <= d->capacity) return VX_OK;
    if (needed > kMaxRoom) return VX_E_NOMEM;
    uint64_t room = d->capacity * 2;
    if (room < kMinRoom) room = kMinRoom;
    if (room < needed) room = needed;
    auto *fresh = static_cast<Entry *>(vxmkPoolAlloc(d->pub.header.pool, room * sizeof(Entry), 0));
    if (!fresh) return VX_E_NOMEM;
    // An empty dictionary may still have a null block, which must not reach memcpy.
    if (d->pub.count) std::memcpy(fresh, d->entries, d->pub.count * sizeof(Entry));
    if (d->entries) vxmkPoolFree(d->pub.header.pool, d->entries);
    d->entries = fresh;
    d->capacity = room;
    return VX_OK;
}

// Installed as the record's destroy function. The pool pointer is copied out first because it
// lives in the record that is freed last. The fields are emptied before any release, so code run
// by a release sees an empty dictionary and not a half-released block.
vxStatus destroyDict(void *object) {
    Dict *d = static_cast<Dict *>(object);
    vxmkPool *pool = d->pub.header.pool;
    Entry *entries = d->entries;
    uint64_t count = d->pub.count;
    d->entries = nullptr;
    d->pub.count = 0;
    d->capacity = 0;
    for (uint64_t i = 0; i < count; ++i) {
        vxObjectRelease(entries[i].value);
        vxObjectRelease(entries[i].key);
    }
    if (entries) vxmkPoolFree(pool, entries);
    d->lock().~mutex();
    d->pub.header.magic = 0;
    vxmkPoolFree(pool, d);
    return VX_OK;
}

// Builds an empty dictionary, with space for room entries when room is nonzero, so slotClone can
// fill the block directly. Any nonzero flag is stored as 1.
vxStatus makeDict(vxmkPool *pool, int32_t flag, uint64_t room, Dict **out) {
    *out = nullptr;
    void *block = vxmkPoolAlloc(pool, sizeof(Dict), 0);
    if (!block) return VX_E_NOMEM;
    Dict *d = static_cast<Dict *>(block);
    new (d->lockStorage) std::mutex;
    vxObjectInit(&d->pub.header, VXDICTIONARY_TYPE, destroyDict, pool);
    d->pub.exactKeys = flag != 0 ? 1 : 0;
    d->pub.reserved = 0;
    d->pub.count = 0;
    d->entries = nullptr;
    d->capacity = 0;
    if (room && growTo(d, room) != VX_OK) {
        // Nobody holds the record yet, so it is taken apart here in place of going through its
        // destroy function.
        d->lock().~mutex();
        vxmkPoolFree(pool, d);
        return VX_E_NOMEM;
    }
    *out = d;
    return VX_OK;
}

bool validDict(vxDictionaryObject *d) { return d && vxObjectIsA(d, VXDICTIONARY_TYPE); }

// The reference the dictionary keeps for value (a copy for a string view).
vxStatus keepValue(vxdictionaryInstance *inst, vxmkPool *pool, void *value, void **kept) {
    *kept = nullptr;
    if (!value) return VX_OK;
    if (vxStringObjectIsView(value)) {
        vxstringInstance *s = inst->strings;
        if (vxObjectIsA(value, VXU8STRING_TYPE)) {
            const auto *v = static_cast<const VXU8String *>(value);
            VXU8String *copy = nullptr;
            vxStatus st = s->vxU8StringNew(s, &copy, pool, v->chars, int64_t(v->length));
            if (st != VX_OK) return st;
            *kept = copy;
        } else {
            // A view that is not of the UTF-8 type is taken to be a VXString. Its constructor
            // returns no status, so a null result is reported as out of memory.
            const auto *v = static_cast<const VXString *>(value);
            VXString *copy = s->vxStringNew(s, pool, v->chars, int64_t(v->length));
            if (!copy) return VX_E_NOMEM;
            *kept = copy;
        }
        return VX_OK;
    }
    *kept = vxObjectRetain(value);
    return VX_OK;
}

// Insert or replace; takes over the reference in `kept` in every case.
vxStatus store(vxdictionaryInstance *inst, Dict *d, Key k, void *kept) {
    void *old = nullptr;
    vxStatus st = VX_OK;
    {
        std::lock_guard<std::mutex> g(d->lock());
        bool found;
        uint64_t at = search(d, k, found);
        if (found) {
            // Only the value is swapped and the stored key stays. With folded names, setting
            // "Content-Type" and later "content-type" keeps the first spelling.
            old = d->entries[at].value;
            d->entries[at].value = kept;
        } else {
            // Growing may replace the block, but `at` is an index and stays valid. Space and key
            // are both secured before anything shifts, so a failure leaves the entries as they
            // were.
            st = growTo(d, d->pub.count + 1);
            VXU8String *key = nullptr;
            if (st == VX_OK)
                st = inst->strings->vxU8StringNew(inst->strings, &key, d->pub.header.pool,
                                                  k.bytes, int64_t(k.length));
            if (st == VX_OK) {
                // The ranges overlap, hence memmove. With count 3 and at 1, entries 1 and 2 move
                // to 2 and 3, and slot 1 is free for the new pair.
                std::memmove(d->entries + at + 1, d->entries + at,
                             (d->pub.count - at) * sizeof(Entry));
                d->entries[at] = {key, kept};
                ++d->pub.count;
            } else {
                old = kept;  // not stored: drop it again
            }
        }
    }
    // Released outside the lock because this may destroy the object; if that code came back to
    // this dictionary, the non-recursive mutex would deadlock.
    vxObjectRelease(old);
    return st;
}

vxStatus setValue(vxdictionaryInstance *inst, vxDictionaryObject *dict, Key k, void *value) {
    Dict *d = D(dict);
    void *kept = nullptr;
    vxStatus st = keepValue(inst, d->pub.header.pool, value, &kept);
    if (st != VX_OK) return st;
    return store(inst, d, k, kept);
}

// Hands out the stored pointer without adding a reference, so a caller that needs it beyond the
// entry's life must retain it. On a miss *value is left alone, which is why the slots clear it
// first.
uint8_t getValue(vxDictionaryObject *dict, Key k, void **value) {
    Dict *d = D(dict);
    std::lock_guard<std::mutex> g(d->lock());
    bool found;
    uint64_t at = search(d, k, found);
    if (found && value) *value = d->entries[at].value;
    return found ? 1 : 0;
}

vxStatus removeKey(vxDictionaryObject *dict, Key k) {
    Dict *d = D(dict);
    Entry gone{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> g(d->lock());
        bool found;
        uint64_t at = search(d, k, found);
        // Removing an absent key counts as success.
        if (!found) return VX_OK;
        gone = d->entries[at];
        // Closes the gap: with count 3 and at 1, one entry moves down; for the last entry nothing
        // moves. Capacity is kept for later inserts.
        std::memmove(d->entries + at, d->entries + at + 1,
                     (d->pub.count - at - 1) * sizeof(Entry));
        --d->pub.count;
    }
    vxObjectRelease(gone.value);
    vxObjectRelease(gone.key);
    return VX_OK;
}

// ---- slots ----------------------------------------------------------------

vxStatus slotCreate(vxdictionaryInstance *, vxmkPool *pool, int32_t flag,
                    vxDictionaryObject **dictionary) {
    if (!dictionary) return VX_E_INVALID;
    *dictionary = nullptr;
    if (!pool) return VX_E_INVALID;
    Dict *d = nullptr;
    vxStatus st = makeDict(pool, flag, 0, &d);
    if (st == VX_OK) *dictionary = &d->pub;
    return st;
}

vxStatus slotSet(vxdictionaryInstance *inst, vxDictionaryObject *d, const char *key,
                 int64_t keyLength, void *value) {
    Key k;
    if (!validDict(d) || !textKey(key, keyLength, k)) return VX_E_INVALID;
    // Locking and the C++ library can throw, and exceptions must not escape through the slot's
    // function pointer, so they become a status.
    try {
        return setValue(inst, d, k, value);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus slotSetText(vxdictionaryInstance *inst, vxDictionaryObject *d, const char *key,
                     int64_t keyLength, const char *text, int64_t textLength) {
    Key k;
    if (!validDict(d) || !textKey(key, keyLength, k)) return VX_E_INVALID;
    if (textLength < -1 || (!text && textLength != 0 && textLength != -1)) return VX_E_INVALID;
    try {
        VXU8String *value = nullptr;
        // Null text stores an empty string, not a null value. The new string already carries the
        // one reference the dictionary needs, so it bypasses keepValue, whose extra retain would
        // leak it.
        vxStatus st = inst->strings->vxU8StringNew(inst->strings, &value, d->header.pool,
                                                   text ? text : "", text ? textLength : 0);
        if (st != VX_OK) return st;
        return store(inst, D(d), k, value);  // the new string's reference goes in
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus slotSetByKey(vxdictionaryInstance *inst, vxDictionaryObject *d, const VXU8String *key,
                      void *value) {
    Key k;
    if (!validDict(d) || !stringKey(key, k)) return VX_E_INVALID;
    try {
        return setValue(inst, d, k, value);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

uint8_t slotGet(vxdictionaryInstance *, vxDictionaryObject *d, const char *key,
                int64_t keyLength, void **value) {
    if (value) *value = nullptr;
    Key k;
    if (!validDict(d) || !textKey(key, keyLength, k)) return 0;
    return getValue(d, k, value);
}

uint8_t slotGetByKey(vxdictionaryInstance *, vxDictionaryObject *d, const VXU8String *key,
                     void **value) {
    if (value) *value = nullptr;
    Key k;
    if (!validDict(d) || !stringKey(key, k)) return 0;
    return getValue(d, k, value);
}

uint8_t slotHasKey(vxdictionaryInstance *, vxDictionaryObject *d, const VXU8String *key) {
    Key k;
    if (!validDict(d) || !stringKey(key, k)) return 0;
    // Tests for the key alone, so a key stored with a null value still counts as present.
    return getValue(d, k, nullptr);
}

vxStatus slotRemove(vxdictionaryInstance *, vxDictionaryObject *d, const char *key,
                    int64_t keyLength) {
    Key k;
    if (!validDict(d) || !textKey(key, keyLength, k)) return VX_E_INVALID;
    return removeKey(d, k);
}

vxStatus slotRemoveByKey(vxdictionaryInstance *, vxDictionaryObject *d, const VXU8String *key) {
    Key k;
    if (!validDict(d) || !stringKey(key, k)) return VX_E_INVALID;
    return removeKey(d, k);
}

// The copy shares the key and value objects by reference and duplicates none of them. Taking over
// the source's compare mode lets the entries be copied in order, with no new sort.
vxStatus slotClone(vxdictionaryInstance *, vxDictionaryObject *dict, vxmkPool *pool,
                   vxDictionaryObject **copy) {
    if (!copy) return VX_E_INVALID;
    *copy = nullptr;
    if (!validDict(dict) || !pool) return VX_E_INVALID;
    try {
        Dict *src = D(dict);
        std::lock_guard<std::mutex> g(src->lock());
        Dict *d = nullptr;
        vxStatus st = makeDict(pool, int32_t(src->pub.exactKeys), src->pub.count, &d);
        if (st != VX_OK) return st;
        for (uint64_t i = 0; i < src->pub.count; ++i) {
            d->entries[i].key = static_cast<VXU8String *>(vxObjectRetain(src->entries[i].key));
            d->entries[i].value = vxObjectRetain(src->entries[i].value);
        }
        // Set last, once every slot up to it is filled.
        d->pub.count = src->pub.count;
        *copy = &d->pub;
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

uint8_t slotGetW(vxdictionaryInstance *, vxDictionaryObject *d, const char16_t *name,
                 int64_t length, void **value) {
    if (value) *value = nullptr;
    try {
        std::string buffer;
        Key k;
        if (!validDict(d) || !wideKey(name, length, buffer, k)) return 0;
        // The lookup has to happen inside this scope, since the key refers to the local buffer. A
        // conversion that runs out of memory returns 0, the same as a missing key.
        return getValue(d, k, value);
    } catch (...) {
        return 0;
    }
}

vxStatus slotSetW(vxdictionaryInstance *inst, vxDictionaryObject *d, const char16_t *name,
                  int64_t length, void *value) {
    try {
        std::string buffer;
        Key k;
        if (!validDict(d) || !wideKey(name, length, buffer, k)) return VX_E_INVALID;
        return setValue(inst, d, k, value);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus slotRemoveW(vxdictionaryInstance *, vxDictionaryObject *d, const char16_t *name,
                     int64_t length) {
    try {
        std::string buffer;
        Key k;
        if (!validDict(d) || !wideKey(name, length, buffer, k)) return VX_E_INVALID;
        return removeKey(d, k);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// The list comes from the dictionary's own pool and has the keys in sorted order, as they stood
// while the lock was held. If an append fails, the partial list is released and *keys stays null.
vxStatus slotKeys(vxdictionaryInstance *inst, vxDictionaryObject *dict, vxArrayObject **keys) {
    if (!keys) return VX_E_INVALID;
    *keys = nullptr;
    if (!validDict(dict)) return VX_E_INVALID;
    try {
        Dict *d = D(dict);
        vxarrayInstance *arrays = inst->arrays;
        std::lock_guard<std::mutex> g(d->lock());
        vxArrayObject *list = nullptr;
        vxStatus st = arrays->vxArrayCreateWithRoom(arrays, d->pub.header.pool, d->pub.count, &list);
        if (st != VX_OK) return st;
        for (uint64_t i = 0; i < d->pub.count; ++i) {
            st = arrays->vxArrayAppend(arrays, list, d->entries[i].key);
            if (st != VX_OK) {
                vxObjectRelease(list);
                return st;
            }
        }
        *keys = list;
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// ---- module ---------------------------------------------------------------

void releaseLoaded(vxdictionaryInstance *inst) {
    if (inst->arrays) inst->arrays->header.release(inst->arrays);
    if (inst->strings) inst->strings->header.release(inst->strings);
    inst->arrays = nullptr;
    inst->strings = nullptr;
}

vxStatus destroyInstance(void *object) {
    auto *inst = static_cast<vxdictionaryInstance *>(object);
    // The loaded modules go first, while the instance's pointers to them can still be read.
    releaseLoaded(inst);
    return vxModuleInstanceDestroy(inst);
}

}  // namespace

extern "C" VX_EXPORT void *vxdictionary(vxmkKernel *kernel, vxmkStatus *sink) {
    try {
        auto *inst = static_cast<vxdictionaryInstance *>(
            vxModuleInstanceNew(kernel, sink, "vxdictionary pool", sizeof(vxdictionaryInstance),
                                vxInterfaceVersion100, destroyInstance));
        if (!inst) return nullptr;
        kernel = inst->header.kernel;

        static const char16_t kStrings[] = u"vxstring";
        static const char16_t kArrays[] = u"vxarray";
        inst->strings = static_cast<vxstringInstance *>(
            vxmkLoadExtension(kernel, kStrings, sizeof kStrings / 2 - 1, sink));
        // The array module is tried only after the string module has loaded, so the check below
        // covers both failures.
        if (inst->strings)
            inst->arrays = static_cast<vxarrayInstance *>(
                vxmkLoadExtension(kernel, kArrays, sizeof kArrays / 2 - 1, sink));
        if (!inst->strings || !inst->arrays) {
            destroyInstance(inst);
            return nullptr;
        }
        inst->instanceInterface = inst->strings->instanceInterface;

        inst->vxDictionaryCreate = slotCreate;
        inst->vxDictionarySet = slotSet;
        inst->vxDictionarySetText = slotSetText;
        inst->vxDictionarySetByKey = slotSetByKey;
        inst->vxDictionaryGet = slotGet;
        inst->vxDictionaryGetByKey = slotGetByKey;
        inst->vxDictionaryHasKey = slotHasKey;
        inst->vxDictionaryRemove = slotRemove;
        inst->vxDictionaryRemoveByKey = slotRemoveByKey;
        inst->vxDictionaryClone = slotClone;
        inst->vxDictionaryGetW = slotGetW;
        inst->vxDictionarySetW = slotSetW;
        inst->vxDictionaryRemoveW = slotRemoveW;
        inst->vxDictionaryKeys = slotKeys;
        // Both slots share one function, so a change to slotKeys affects both.
        inst->vxDictionaryKeyList = slotKeys;
        return inst;
    } catch (...) {
        return nullptr;
    }
}
