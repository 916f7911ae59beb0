// The TLS options list: ordered, unique names with values, all 16-bit texts
// held in the list's pool.
#include <cstring>

#include "internal.h"

namespace tpipe {
namespace {

constexpr int32_t kGrowth = 5;

// Counts 16-bit units, not characters or bytes, and gives 0 for null, so null and the empty text
// look the same to the callers.
uint64_t unitCount(const char16_t *text) { return text ? wideStrLength(text) : 0; }

// A zero-terminated copy of text (an empty text for none) in pool.
char16_t *copyText(vxmkPool *pool, const char16_t *text) {
    // One unit more than the text is allocated for the closing zero: a text of 3 units takes 4 * 2
    // = 8 bytes, and null or empty text still takes 2. A null result therefore means that the pool
    // gave no memory, not that there was no text.
    const uint64_t n = unitCount(text);
    auto *copy = static_cast<char16_t *>(vxmkPoolAlloc(pool, (n + 1) * sizeof(char16_t), 0));
    if (!copy) return nullptr;
    if (n) std::memcpy(copy, text, n * sizeof(char16_t));
    copy[n] = 0;
    return copy;
}

// Compares the units exactly, so names that differ in case are different options. Null matches
// nothing, not even another null, while two empty names are equal.
bool sameName(const char16_t *a, const char16_t *b) {
    if (!a || !b) return false;
    const uint64_t n = unitCount(a);
    if (unitCount(b) != n) return false;
    return std::memcmp(a, b, n * sizeof(char16_t)) == 0;
}

// A linear search in insertion order. It returns the index shared by names and values, or -1; the
// caller must pass a non-null list and name.
int32_t find(const tlsPipeOptions *list, const char16_t *name) {
    for (int32_t i = 0; i < list->count; ++i)
        if (sameName(list->names[i], name)) return i;
    return -1;
}

// Replaces the value of a known name in place, or appends a new pair at the end. A null value is
// stored as an empty text. When memory runs out the stored options stay as they were, although the
// arrays may already have been enlarged.
vxStatus optionsSet(tlsPipeOptions *list, const char16_t *name, const char16_t *value) {
    if (!list || !name) return VX_E_INVALID;
    const int32_t at = find(list, name);
    if (at >= 0) {
        // The new copy is made before the old value is freed, so a failed allocation keeps the old
        // value, and a caller may pass the stored value itself.
        char16_t *copy = copyText(list->pool, value);
        if (!copy) return VX_E_NOMEM;
        if (list->values[at]) vxmkPoolFree(list->pool, list->values[at]);
        list->values[at] = copy;
        return VX_OK;
    }
    // The last free entry is never used: enlarge first, by five.
    if (list->capacity <= list->count + 1) {
        // With count 0 and capacity 0 the arrays grow to 5 entries. Counts 1 to 3 then fit, and at
        // count 4 the test 5 <= 4 + 1 holds, so they grow to 10 before the fifth option is stored.
        const int32_t capacity = list->capacity + kGrowth;
        const uint64_t bytes = uint64_t(capacity) * sizeof(char16_t *);
        auto **names = static_cast<char16_t **>(vxmkPoolAlloc(list->pool, bytes, VX_ALLOC_ZERO));
        if (!names) return VX_E_NOMEM;
        auto **values = static_cast<char16_t **>(vxmkPoolAlloc(list->pool, bytes, VX_ALLOC_ZERO));
        if (!values) {
            vxmkPoolFree(list->pool, names);
            return VX_E_NOMEM;
        }
        if (list->count) {
            std::memcpy(names, list->names, uint64_t(list->count) * sizeof(char16_t *));
            std::memcpy(values, list->values, uint64_t(list->count) * sizeof(char16_t *));
        }
        // The old arrays go only once both new ones exist and are filled. The texts are not freed,
        // since the new arrays now point to them.
        if (list->names) vxmkPoolFree(list->pool, list->names);
        if (list->values) vxmkPoolFree(list->pool, list->values);
        list->names = names;
        list->values = values;
        list->capacity = capacity;
    }
    char16_t *nameCopy = copyText(list->pool, name);
    if (!nameCopy) return VX_E_NOMEM;
    char16_t *valueCopy = copyText(list->pool, value);
    if (!valueCopy) {
        vxmkPoolFree(list->pool, nameCopy);
        return VX_E_NOMEM;
    }
    // The count rises only after both copies exist, so an entry below count never holds half a
    // pair.
    list->names[list->count] = nameCopy;
    list->values[list->count] = valueCopy;
    ++list->count;
    return VX_OK;
}

void releaseString(VXString *s) {
    if (s) vxObjectRelease(s);
}

// Widens both texts into temporary strings from the list's pool and hands them to optionsSet,
// which makes its own copies. That is why both temporaries are released whatever the result.
vxStatus optionsSetStrings(tlsPipeOptions *list, const char *name, const char *value) {
    if (!list || !name) return VX_E_INVALID;
    if (!list->strings || !list->strings->vxStringNewFromText) return VX_E_NOTAVAIL;
    VXString *name16 = nullptr;
    vxStatus st = stringFromText(list->strings, &name16, list->pool, name);
    if (st) return st;
    if (!name16) return VX_E_NOMEM;
    VXString *value16 = nullptr;
    if (value) {
        st = stringFromText(list->strings, &value16, list->pool, value);
        if (st || !value16) {
            releaseString(name16);
            return st ? st : VX_E_NOMEM;
        }
    }
    // A name with a NUL inside cannot stand as a zero-terminated text.
    if (unitCount(name16->chars) != name16->length) {
        releaseString(value16);
        releaseString(name16);
        return VX_E_INVALID;
    }
    // A null value stays null here, and optionsSet turns it into an empty text.
    st = optionsSet(list, name16->chars, value16 ? value16->chars : nullptr);
    releaseString(value16);
    releaseString(name16);
    return st;
}

uint8_t optionsHas(const tlsPipeOptions *list, const char16_t *name) {
    if (!list || !name) return 0;
    return find(list, name) >= 0 ? 1 : 0;
}

// Answers 0 also when the name cannot be converted, so 0 does not prove that the option is absent.
uint8_t optionsHasString(const tlsPipeOptions *list, const char *name) {
    if (!list || !name || !list->strings || !list->strings->vxStringNewFromText) return 0;
    VXString *name16 = nullptr;
    if (stringFromText(list->strings, &name16, list->pool, name) != VX_OK || !name16) return 0;
    const uint8_t found = optionsHas(list, name16->chars);
    releaseString(name16);
    return found;
}

tlsPipeOptions *optionsClone(vxmkPool *pool, const tlsPipeOptions *source) {
    return cloneOptions(pool, source);
}

void optionsDestroy(tlsPipeOptions *list) { destroyOptions(list); }

void fillSlots(tlsPipeOptions *list) {
    list->tlsPipeOptionsSet = optionsSet;
    list->tlsPipeOptionsSetStrings = optionsSetStrings;
    list->tlsPipeOptionsClone = optionsClone;
    list->tlsPipeOptionsDestroy = optionsDestroy;
    list->tlsPipeOptionsHas = optionsHas;
    list->tlsPipeOptionsHasString = optionsHasString;
}

}  // namespace

// Starts with no arrays, count 0 and capacity 0 from the zeroed block; the first optionsSet
// allocates the arrays. The list keeps the pool, because every later text and array comes from it.
tlsPipeOptions *newOptions(vxstringInstance *strings, vxmkPool *pool) {
    if (!pool) return nullptr;
    auto *list = static_cast<tlsPipeOptions *>(
        vxmkPoolAlloc(pool, sizeof(tlsPipeOptions), VX_ALLOC_ZERO));
    if (!list) return nullptr;
    list->pool = pool;
    list->strings = strings;
    fillSlots(list);
    return list;
}

// Makes a deep copy in the given pool, which may differ from the source's pool. Null means bad
// arguments or no memory; an empty source gives a valid empty list.
tlsPipeOptions *cloneOptions(vxmkPool *pool, const tlsPipeOptions *source) {
    if (!pool || !source) return nullptr;
    tlsPipeOptions *list = newOptions(source->strings, pool);
    if (!list || source->count <= 0) return list;
    const uint64_t bytes = uint64_t(source->count) * sizeof(char16_t *);
    list->names = static_cast<char16_t **>(vxmkPoolAlloc(pool, bytes, 0));
    list->values = list->names ? static_cast<char16_t **>(vxmkPoolAlloc(pool, bytes, 0)) : nullptr;
    // Covers a failure of either array. Count is still 0 here, so destroyOptions reads no entry of
    // the unfilled arrays.
    if (!list->values) {
        destroyOptions(list);
        return nullptr;
    }
    // The copy has no free entry, so the next new name enlarges it: with 3 options the test 3 <= 4
    // holds and the capacity becomes 8.
    list->capacity = source->count;
    for (int32_t i = 0; i < source->count; ++i) {
        char16_t *name = copyText(pool, source->names[i]);
        char16_t *value = nullptr;
        // Unlike optionsSet, the clone keeps a null value as null. If the value cannot be copied,
        // the name is freed and set to null so that one test below handles both failures.
        if (name && source->values[i]) {
            value = copyText(pool, source->values[i]);
            if (!value) {
                vxmkPoolFree(pool, name);
                name = nullptr;
            }
        }
        if (!name) {
            destroyOptions(list);  // frees the entries copied so far
            return nullptr;
        }
        list->names[i] = name;
        list->values[i] = value;
        ++list->count;
    }
    return list;
}

// Frees the texts, then the arrays, then the list itself, and copes with a list that is only
// partly built. The pool pointer is read first because the list that holds it is freed last.
void destroyOptions(tlsPipeOptions *list) {
    if (!list || !list->pool) return;
    vxmkPool *pool = list->pool;
    for (int32_t i = 0; i < list->count; ++i) {
        if (list->names[i]) vxmkPoolFree(pool, list->names[i]);
        if (list->values[i]) vxmkPoolFree(pool, list->values[i]);
    }
    if (list->names) vxmkPoolFree(pool, list->names);
    if (list->values) vxmkPoolFree(pool, list->values);
    list->pool = nullptr;
    vxmkPoolFree(pool, list);
}

}  // namespace tpipe
