// Collections: keyed (kind 0) or list (kind 2) sets of caller items, kept in
// insertion order.  Keys are 16-bit text copied at insert; an item inserted
// without a key is found only by position.  A removed item, and every item
// still held when the collection is released, goes to the item-free
// function when one is set.
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "internal.h"

namespace {
// Keeps caller-supplied pointers in insertion order, optionally with a copied text key, and guards
// the list with one mutex per collection. Insertion appends an entry, and lookups scan from the
// front, so their cost grows with the number of entries. Removal and destruction take entries out
// under the lock and call the item-free function after releasing it, so that function can call
// back into the collection without deadlock.
struct Item {
    void *item;
    std::u16string key;
    bool keyed;
};
}  // namespace

struct vxmkCollection {
    vxObjectHeader header;
    uint32_t kind = 0;
    std::mutex lock;
    std::vector<Item> items;
    vxmkItemFreeFn freeFn = nullptr;
    void *freeContext = nullptr;
};

namespace vxmk {
namespace {

// The header's magic is cleared on destruction, and the public operations test it before they take
// the lock.
bool valid(vxmkCollection *c) { return c && c->header.magic == VX_MAGIC; }

vxStatus collectionDestroy(void *object) {
    auto *c = static_cast<vxmkCollection *>(object);
    // Swapping the entries out leaves an empty but still valid collection while the item-free
    // function runs.
    std::vector<Item> items;
    {
        std::lock_guard<std::mutex> g(c->lock);
        items.swap(c->items);
    }
    if (c->freeFn)
        for (Item &i : items) c->freeFn(i.item, c->freeContext);
    c->header.magic = 0;
    delete c;
    return VX_OK;
}

}  // namespace

vxmkCollection *createCollection(vxmkKernel *, vxmkPool *pool,
                                 const vxmkCollectionAttributes *attributes, vxmkStatus *sink,
                                 const char *) {
    // The object comes from the heap, not from the pool, which is only recorded in the header.
    // That is why collectionDestroy uses delete.
    auto *c = new (std::nothrow) vxmkCollection();
    if (!c) {
        if (sink) raise(sink, VX_SEV_ERROR, VX_E_NOMEM);
        return nullptr;
    }
    initHeader(&c->header, "vxmkCollection", collectionDestroy, pool);
    c->kind = attributes ? attributes->kind : 0;
    return c;
}

vxStatus collectionInsert(vxmkCollection *c, void *item, const char16_t *key, uint64_t keyLength) {
    if (!valid(c) || !item || (!key && keyLength)) return VX_E_INVALID;
    try {
        std::lock_guard<std::mutex> g(c->lock);
        // A non-null key of length 0 still makes a keyed item with empty text; only a null key
        // makes it unkeyed.
        Item i{item, key ? std::u16string(key, keyLength) : std::u16string(), key != nullptr};
        c->items.push_back(std::move(i));
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

void *collectionFind(vxmkCollection *c, uint32_t, uint32_t, const char16_t *key,
                     uint64_t keyLength) {
    if (!valid(c) || (!key && keyLength)) return nullptr;
    try {
        // A null key with length 0 searches for the empty key. With duplicate keys the earliest
        // insertion is found.
        std::u16string_view k(key ? key : u"", keyLength);
        std::lock_guard<std::mutex> g(c->lock);
        for (Item &i : c->items)
            if (i.keyed && i.key == k) return i.item;
    } catch (...) {
    }
    return nullptr;
}

void *collectionFirst(vxmkCollection *c, uint32_t, uint32_t, uint32_t) {
    if (!valid(c)) return nullptr;
    std::lock_guard<std::mutex> g(c->lock);
    return c->items.empty() ? nullptr : c->items.front().item;
}

vxStatus collectionRemove(vxmkCollection *c, uint32_t, void *item) {
    if (!valid(c) || !item) return VX_E_INVALID;
    {
        std::lock_guard<std::mutex> g(c->lock);
        // Matches by pointer and takes out the first such entry. Later entries move up, so
        // positions used with collectionAt shift.
        auto it = c->items.begin();
        while (it != c->items.end() && it->item != item) ++it;
        if (it == c->items.end()) return VX_E_NOTFOUND;
        c->items.erase(it);
    }
    if (c->freeFn) c->freeFn(item, c->freeContext);
    return VX_OK;
}

void collectionSetItemFree(vxmkCollection *c, vxmkItemFreeFn fn, void *context) {
    if (!valid(c)) return;
    std::lock_guard<std::mutex> g(c->lock);
    c->freeFn = fn;
    c->freeContext = context;
}

uint64_t collectionCount(vxmkCollection *c) {
    if (!valid(c)) return 0;
    std::lock_guard<std::mutex> g(c->lock);
    return c->items.size();
}

void *collectionAt(vxmkCollection *c, uint64_t index) {
    if (!valid(c)) return nullptr;
    std::lock_guard<std::mutex> g(c->lock);
    // An index past the end gives null, which cannot be a stored item because collectionInsert
    // refuses null.
    return index < c->items.size() ? c->items[index].item : nullptr;
}

}  // namespace vxmk
