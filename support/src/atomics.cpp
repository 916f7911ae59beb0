// Atomic word operations and the lock-free list whose head uses bit 0 as the
// busy flag of a pop in progress.
#include <atomic>

#include "vxsupport.h"

namespace {
inline std::atomic<uint64_t> &word(volatile uint64_t *p) {
    return *reinterpret_cast<std::atomic<uint64_t> *>(const_cast<uint64_t *>(p));
}
inline uint64_t &nextOf(void *node, uint64_t offset) {
    return *reinterpret_cast<uint64_t *>(static_cast<char *>(node) + offset);
}
}  // namespace

extern "C" {

int atomicCompareSwap(volatile uint64_t *p, uint64_t expected, uint64_t desired) {
    return word(p).compare_exchange_strong(expected, desired, std::memory_order_seq_cst) ? 1 : 0;
}

uint64_t atomicAdd(volatile uint64_t *counter, uint64_t n) {
    return word(counter).fetch_add(n, std::memory_order_seq_cst) + n;
}

void atomicAnd(volatile uint64_t *p, uint64_t mask) { word(p).fetch_and(mask); }

void atomicOr(volatile uint64_t *p, uint64_t mask) { word(p).fetch_or(mask); }

void lockFreePush(volatile uint64_t *head, void *node, uint64_t nextOffset) {
    for (;;) {
        uint64_t h = word(head).load() & ~uint64_t{1};
        nextOf(node, nextOffset) = h;
        if (word(head).compare_exchange_weak(h, reinterpret_cast<uint64_t>(node))) return;
    }
}

void *lockFreePop(volatile uint64_t *head, uint64_t nextOffset) {
    for (;;) {
        uint64_t h = word(head).load() & ~uint64_t{1};
        if (h == 0) return nullptr;
        if (word(head).compare_exchange_weak(h, h + 1)) {
            word(head).store(nextOf(reinterpret_cast<void *>(h), nextOffset));
            return reinterpret_cast<void *>(h);
        }
    }
}

}  // extern "C"
