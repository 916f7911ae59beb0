// Pools: named arenas of malloc'd blocks.
//
// Each allocation is one malloc of a 32-byte header followed by the caller's
// bytes; the header links the block into its pool's doubly-linked list, so a
// free is O(1) and poolDestroy walks the list once.  glibc malloc returns
// 16-byte aligned memory and the header is a multiple of 16, so the caller's
// bytes are 16-byte aligned too.  A pool's list is guarded by its own mutex;
// parallel workers allocate from one pool.  Every live pool is also kept on a
// registry so shutdown can free pools nobody destroyed.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "internal.h"

struct vxmkPool {
    uint32_t magic;
    uint32_t dead;
    std::mutex lock;
    struct Block *head = nullptr;
    uint64_t outstanding = 0;  // caller bytes held (guarded by lock)
    std::string name;
    vxmkPool *regPrev = nullptr, *regNext = nullptr;
};

struct alignas(16) Block {
    Block *prev;
    Block *next;
    vxmkPool *pool;
    uint64_t size;  // caller bytes
};
static_assert(sizeof(Block) == 32, "block header keeps 16-byte alignment");

namespace vxmk {
namespace {

constexpr uint32_t kPoolMagic = 0x6c6f6f70u;  // "pool"

std::mutex &registryLock() {
    static std::mutex m;
    return m;
}
vxmkPool *registryHead = nullptr;

void registerPool(vxmkPool *p) {
    std::lock_guard<std::mutex> g(registryLock());
    p->regNext = registryHead;
    if (registryHead) registryHead->regPrev = p;
    registryHead = p;
}

void unregisterPool(vxmkPool *p) {
    std::lock_guard<std::mutex> g(registryLock());
    if (p->regPrev) p->regPrev->regNext = p->regNext;
    else if (registryHead == p) registryHead = p->regNext;
    if (p->regNext) p->regNext->regPrev = p->regPrev;
    p->regPrev = p->regNext = nullptr;
}

bool validPool(vxmkPool *p) { return p && p->magic == kPoolMagic && !p->dead; }

void freeBlocks(vxmkPool *p) {
    Block *b = p->head;
    while (b) {
        Block *n = b->next;
        b->pool = nullptr;
        std::free(b);
        b = n;
    }
    p->head = nullptr;
    p->outstanding = 0;
}

}  // namespace

vxmkPool *createPool(vxmkKernel *, const uint64_t *, vxmkStatus *sink, const char *name) {
    try {
        auto *p = new (std::nothrow) vxmkPool();
        if (!p) {
            if (sink) raise(sink, VX_SEV_ERROR, VX_E_NOMEM);
            return nullptr;
        }
        p->magic = kPoolMagic;
        p->dead = 0;
        if (name) p->name = name;
        registerPool(p);
        return p;
    } catch (...) {
        if (sink) raise(sink, VX_SEV_ERROR, VX_E_NOMEM);
        return nullptr;
    }
}

void *poolAlloc(vxmkPool *p, uint64_t size, uint32_t flags) {
    if (!validPool(p)) return nullptr;
    if (size > (uint64_t(1) << 48)) return nullptr;
    auto *b = static_cast<Block *>(std::malloc(sizeof(Block) + (size ? size : 1)));
    if (!b) return nullptr;
    b->pool = p;
    b->size = size;
    b->prev = nullptr;
    void *mem = b + 1;
    if (flags & VX_ALLOC_ZERO) std::memset(mem, 0, size);
    {
        std::lock_guard<std::mutex> g(p->lock);
        b->next = p->head;
        if (p->head) p->head->prev = b;
        p->head = b;
        p->outstanding += size;
    }
    return mem;
}

void poolFree(vxmkPool *pool, void *memory) {
    if (!memory) return;
    Block *b = static_cast<Block *>(memory) - 1;
    // The block knows its pool; a caller naming another pool still frees the
    // block from the pool that holds it.
    vxmkPool *p = b->pool;
    if (!validPool(p)) p = pool;
    if (!validPool(p)) return;
    {
        std::lock_guard<std::mutex> g(p->lock);
        if (b->prev) b->prev->next = b->next;
        else p->head = b->next;
        if (b->next) b->next->prev = b->prev;
        p->outstanding -= b->size;
    }
    b->pool = nullptr;
    std::free(b);
}

void poolDestroy(vxmkPool *p) {
    if (!validPool(p)) return;
    unregisterPool(p);
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->dead = 1;
        freeBlocks(p);
    }
    p->magic = 0;
    delete p;
}

uint64_t poolOutstanding(vxmkPool *p) {
    if (!validPool(p)) return 0;
    std::lock_guard<std::mutex> g(p->lock);
    return p->outstanding;
}

void destroyAllPools() {
    for (;;) {
        vxmkPool *p;
        {
            std::lock_guard<std::mutex> g(registryLock());
            p = registryHead;
        }
        if (!p) break;
        poolDestroy(p);
    }
}

}  // namespace vxmk
