// Atomic word operations and the lock-free list whose head uses bit 0 as the
// busy flag of a pop in progress.  Every read-modify-write is one locked
// instruction (sequentially consistent, a full barrier on x86-64).
#include <atomic>

#include "vxsupport.h"

namespace {

using Word = std::atomic_ref<uint64_t>;
static_assert(Word::is_always_lock_free, "64-bit words are lock-free");

inline Word word(volatile uint64_t *p) { return Word(*const_cast<uint64_t *>(p)); }

// The node's next pointer; only the thread that owns the node (the pusher
// before its swap, the pop that holds the busy flag) touches it.
inline uint64_t *nextOf(void *node, uint64_t offset) {
    return reinterpret_cast<uint64_t *>(static_cast<char *>(node) + offset);
}

constexpr uint64_t kBusy = 1;

}  // namespace

extern "C" {

int atomicCompareSwap(volatile uint64_t *p, uint64_t expected, uint64_t desired) {
    return word(p).compare_exchange_strong(expected, desired) ? 1 : 0;
}

uint64_t atomicAdd(volatile uint64_t *counter, uint64_t n) {
    return word(counter).fetch_add(n) + n;
}

void atomicAnd(volatile uint64_t *p, uint64_t mask) { word(p).fetch_and(mask); }

void atomicOr(volatile uint64_t *p, uint64_t mask) { word(p).fetch_or(mask); }

void lockFreePush(volatile uint64_t *head, void *node, uint64_t nextOffset) {
    Word h(word(head));
    for (;;) {
        uint64_t first = h.load() & ~kBusy;
        *nextOf(node, nextOffset) = first;
        // Fails while a pop holds the busy flag (the head is first + 1) or
        // when another push or pop changed the head: read again.
        if (h.compare_exchange_strong(first, reinterpret_cast<uint64_t>(node))) return;
    }
}

void *lockFreePop(volatile uint64_t *head, uint64_t nextOffset) {
    Word h(word(head));
    for (;;) {
        uint64_t first = h.load() & ~kBusy;
        if (first == 0) return nullptr;
        if (!h.compare_exchange_strong(first, first | kBusy)) continue;
        // The busy flag is ours: no other push or pop can change the head
        // until this store makes the next node the first.
        void *node = reinterpret_cast<void *>(first);
        h.store(*nextOf(node, nextOffset));
        return node;
    }
}

}  // extern "C"
