// In-memory files: blocks of bytes that a module registers under a name in
// the process's one in-memory file context, read back through the engine as
// read-only files of type IN-MEM (any open of a registered name is one).
//
// The context is published as the kernel named value "vxioe.memFileContext";
// its dictionary (UTF-16 names to VXData objects) serialises its own use.
// An open file holds its own reference to the data object, so removing the
// name never disturbs a reader.
#include <cstring>
#include <mutex>

#include "internal.h"
#include "memfile.h"
#include "vx/vxdictionary.h"
#include "vx/vxinstance.h"

namespace ioe {

namespace {

// Keeps one process-wide context around a dictionary and serves its entries as read-only files
// through a table of raw operations. Registering, opening and asking for the pool go through
// contextOf, which builds the context on demand; removing or testing a name only looks it up.
// memOpen turns a name into a retained data object plus a position, kept in h->raw; read, seek and
// tell work on that state until memClose drops it. Several opens of one name thus share the bytes
// but not the position.
constexpr char16_t kContextName[] = u"vxioe.memFileContext";
// Counted in characters without the terminator: 42 bytes / 2 - 1 = 20.
constexpr uint64_t kContextNameLength = sizeof kContextName / 2 - 1;
constexpr char16_t kInstanceName[] = u"vxinstance.handle";
constexpr char kContextType[] = "vxioeMemFileContext";

// The header comes first because vxObjectRelease is given the context's own address. The context
// lives in the pool named by its header, which is also handed to the dictionary and to the data
// objects made for it.
struct MemFileContext {
    vxObjectHeader header;
    VXInstance *instanceInterface;
    vxdictionaryInstance *dictionaries;
    vxDictionaryObject *names;
};

// Making and dropping the context are serialised in this process.
std::mutex &contextLock() {
    static std::mutex lock;
    return lock;
}

// Also undoes a half-built context: the memory starts zeroed, so members not yet set are null and
// skipped. It reads the pool from the header, so it may run only after vxObjectInit.
vxStatus destroyContext(void *object) {
    auto *c = static_cast<MemFileContext *>(object);
    if (!c) return VX_OK;
    // Copied out first, because the context itself is freed before its pool is destroyed.
    vxmkPool *pool = c->header.pool;
    // The dictionary object goes before the module that made it is released.
    if (c->names) vxObjectRelease(c->names);
    if (c->dictionaries) {
        void *m = c->dictionaries;
        auto *h = static_cast<vxmkModuleHeader *>(m);
        if (h->release) h->release(m);
    }
    vxmkPoolFree(pool, c);
    vxmkPoolDestroy(pool);
    return VX_OK;
}

// Looks up without creating and without locking. A missing value, a wrong size or a header without
// the magic number all count as no context.
MemFileContext *published(vxmkKernel *kernel) {
    void *handle = nullptr;
    uint64_t size = sizeof handle;
    if (vxmkGetNamedValue(kernel, kContextName, kContextNameLength, VX_NV_HANDLE, &handle,
                          &size) != VX_OK ||
        size != sizeof handle)
        return nullptr;
    auto *c = static_cast<MemFileContext *>(handle);
    return c && c->header.magic == VX_MAGIC ? c : nullptr;
}

// The published context, made when there is none.
vxStatus contextOf(vxioeInstance *inst, MemFileContext **out) {
    *out = nullptr;
    vxmkKernel *kernel = inst->kernel;
    // Held across both the lookup and the creation, so two threads that find nothing cannot each
    // publish a context.
    std::lock_guard<std::mutex> hold(contextLock());
    if ((*out = published(kernel))) return VX_OK;
    const uint64_t zero[3] = {0, 0, 0};
    vxmkPool *pool = vxmkCreatePool(kernel, zero, nullptr, "vxioe mem file context");
    if (!pool) return VX_E_NOMEM;
    auto *c = static_cast<MemFileContext *>(
        vxmkPoolAlloc(pool, sizeof(MemFileContext), VX_ALLOC_ZERO));
    if (!c) {
        // The header is not filled in yet, so the pool is destroyed directly here rather than
        // through destroyContext.
        vxmkPoolDestroy(pool);
        return VX_E_NOMEM;
    }
    void *handle = nullptr;
    uint64_t size = sizeof handle;
    if (vxmkGetNamedValue(kernel, kInstanceName, sizeof kInstanceName / 2 - 1, VX_NV_HANDLE,
                          &handle, &size) == VX_OK &&
        size == sizeof handle)
        c->instanceInterface = static_cast<VXInstance *>(handle);
    vxObjectInit(&c->header, kContextType, destroyContext, pool);
    // Release and type test come from the shared instance interface; without it the context cannot
    // work and is torn down just below.
    if (c->instanceInterface) {
        c->header.release = c->instanceInterface->vxInstanceRelease;
        c->header.isA = c->instanceInterface->vxInstanceIsA;
    }
    if (!c->instanceInterface) {
        destroyContext(c);
        return VX_E_NOMODULE;
    }
    c->dictionaries = static_cast<vxdictionaryInstance *>(
        vxmkLoadExtension(kernel, u"vxdictionary", 12, nullptr));
    if (!c->dictionaries) {
        destroyContext(c);
        return VX_E_NOMODULE;
    }
    vxStatus st = c->dictionaries->vxDictionaryCreate(c->dictionaries, pool, VXDICTIONARY_EXACT,
                                                      &c->names);
    // Success without an object is treated as out of memory, so a context is never published with
    // a null dictionary.
    if (st == VX_OK && !c->names) st = VX_E_NOMEM;
    // Published as the last step, so a lookup finds only a complete context. The value stored is
    // the pointer itself, hence &c with sizeof c.
    if (st == VX_OK)
        st = vxmkSetNamedValue(kernel, kContextName, kContextNameLength, VX_NV_HANDLE, &c,
                               sizeof c);
    if (st != VX_OK) {
        destroyContext(c);
        return st;
    }
    *out = c;
    return VX_OK;
}

struct MemRaw {
    VXData *data;
    int64_t position;
};

MemRaw *memRaw(Handle *h) { return static_cast<MemRaw *>(h->raw); }

// h->raw is set only once everything has succeeded, so after a failed open memClose finds null and
// does nothing.
vxStatus memOpen(Handle *h, vxioeCallContext *ctx) {
    h->raw = nullptr;
    if (h->mode != VXIOE_MODE_INPUT) {
        report(h->instance, VX_E_NOTAVAIL, ctx, h->name, int64_t(h->nameLength));
        return VX_E_NOTAVAIL;
    }
    MemFileContext *c = nullptr;
    vxStatus st = contextOf(h->instance, &c);
    if (st != VX_OK) {
        report(h->instance, st, ctx, h->name, int64_t(h->nameLength));
        return st;
    }
    auto *r = static_cast<MemRaw *>(vxmkPoolAlloc(h->pool, sizeof(MemRaw), VX_ALLOC_ZERO));
    if (!r) {
        report(h->instance, VX_E_NOMEM, ctx);
        return VX_E_NOMEM;
    }
    void *value = nullptr;
    if (!c->dictionaries->vxDictionaryGetW(c->dictionaries, c->names, h->name,
                                           int64_t(h->nameLength), &value) ||
        !value) {
        vxmkPoolFree(h->pool, r);
        report(h->instance, VXIOE_E_NOTFOUND, ctx, h->name, int64_t(h->nameLength));
        return VXIOE_E_NOTFOUND;
    }
    // This reference belongs to the open file and is dropped in memClose.
    vxObjectRetain(value);
    r->data = static_cast<VXData *>(value);
    r->position = 0;
    h->raw = r;
    return VX_OK;
}

vxStatus memClose(Handle *h, vxioeCallContext *) {
    MemRaw *r = memRaw(h);
    if (!r) return VX_OK;
    if (r->data) vxObjectRelease(r->data);
    vxmkPoolFree(h->pool, r);
    h->raw = nullptr;
    return VX_OK;
}

// Reads from the given position, or from the current one when it is null, and moves on by the
// bytes delivered. With 10 bytes of data at position 8, a request for 5 copies 2, sets the
// position to 10 and answers VXIOE_E_SHORT; the next read answers VXIOE_E_EOF.
vxStatus memRead(Handle *h, void *buffer, uint64_t count, uint64_t *got,
                 const int64_t *position, vxioeCallContext *) {
    *got = 0;
    MemRaw *r = memRaw(h);
    if (!r) return VXIOE_E_NOHANDLE;
    if (position) {
        if (*position < 0) return VXIOE_E_SEEK;  // a position is never below 0
        r->position = *position;
    }
    // Tested after the position is taken over, so an empty read still moves the file and succeeds
    // even at the end.
    if (count == 0) return VX_OK;
    const uint64_t size = r->data->length;
    if (uint64_t(r->position) >= size) return VXIOE_E_EOF;
    const uint64_t at = uint64_t(r->position);
    // Compares with the remainder instead of adding count to the position, which could overflow
    // for a huge count.
    const uint64_t n = count < size - at ? count : size - at;
    std::memcpy(buffer, r->data->bytes + at, n);
    *got = n;
    r->position += int64_t(n);
    return n == count ? VX_OK : VXIOE_E_SHORT;
}

vxStatus readOnlyWrite(Handle *, const void *, uint64_t, uint64_t *written, const int64_t *,
                       vxioeCallContext *) {
    *written = 0;
    return VX_E_NOTAVAIL;
}

vxStatus noFlush(Handle *) { return VX_OK; }

// START wins over END, and END over RELATIVE; with none of them the offset is absolute. A null
// position counts as offset 0, and START ignores the offset.
vxStatus memSeek(Handle *h, int64_t *position, uint32_t flags, vxioeCallContext *ctx) {
    MemRaw *r = memRaw(h);
    if (!r) return VXIOE_E_NOHANDLE;
    const int64_t given = position ? *position : 0;
    const int64_t size = int64_t(r->data->length);
    int64_t target;
    bool bad = false;
    if (flags & VXIOE_SEEK_START) {
        target = 0;
    } else if (flags & VXIOE_SEEK_END) {
        // The offset is subtracted from the end: with 10 bytes, 3 gives 7 and -2 gives 12. Going
        // past the end is allowed, and a read there answers VXIOE_E_EOF. Only a negative offset
        // can overflow, so only that is checked, before subtracting.
        bad = given < 0 ? size > INT64_MAX + given : false;
        target = bad ? -1 : size - given;
    } else if (flags & VXIOE_SEEK_RELATIVE) {
        // The position is never negative, so only a positive offset can overflow.
        bad = given > 0 ? r->position > INT64_MAX - given : false;
        target = bad ? -1 : r->position + given;
    } else {
        target = given;
    }
    // A position is never below 0: such a seek fails and leaves it alone.
    if (target < 0) {
        report(h->instance, VXIOE_E_SEEK, ctx);
        // The caller sees -1, while the file keeps its old position.
        if (position) *position = -1;
        return VXIOE_E_SEEK;
    }
    r->position = target;
    if (position) *position = target;
    return VX_OK;
}

vxStatus memTell(Handle *h, int64_t *position, vxioeCallContext *) {
    MemRaw *r = memRaw(h);
    if (!r) return VXIOE_E_NOHANDLE;
    *position = r->position;
    return VX_OK;
}

}  // namespace

// Filled by position: the order must match the members of RawOps.
const RawOps kMemFileRawOps = {memOpen, memClose, memRead, readOnlyWrite, noFlush, memSeek, memTell};

// Gives other files access to the refusal above, which is local to this one.
vxStatus rawWriteReadOnly(Handle *h, const void *d, uint64_t n, uint64_t *w, const int64_t *p,
                          vxioeCallContext *ctx) {
    return readOnlyWrite(h, d, n, w, p, ctx);
}
vxStatus rawFlushNothing(Handle *h) { return noFlush(h); }

vxStatus writeReadOnly(vxioeFile *file, const void *, uint64_t, void *, const int64_t *,
                       vxioeCallContext *ctx) {
    if (!file) return VXIOE_E_NOHANDLE;
    report(H(file)->instance, VX_E_NOTAVAIL, ctx);
    return VX_E_NOTAVAIL;
}

// Null bytes are accepted when size is 0, which registers an empty file. Exceptions, such as one
// from locking the mutex, end here as VX_E_NOMEM.
vxStatus memFileRegister(vxioeInstance *inst, const char16_t *name, int64_t length,
                         const void *bytes, uint64_t size, uint8_t adopt, uint8_t copy) {
    if (!inst) return VXIOE_E_NOHANDLE;
    if (!name || length < 1 || (!bytes && size)) return VXIOE_E_NONAME;
    try {
        MemFileContext *c = nullptr;
        vxStatus st = contextOf(inst, &c);
        if (st != VX_OK) return st;
        VXData *data = c->instanceInterface->vxInstanceNewData(
            c->instanceInterface, c->header.pool, bytes, size, adopt, copy, &st);
        if (!data) return st != VX_OK ? st : VX_E_NOMEM;
        st = c->dictionaries->vxDictionarySetW(c->dictionaries, c->names, name, length, data);
        // If the store failed, this drops the reference that creation gave.
        vxObjectRelease(data);  // the dictionary holds its own reference
        return st;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Removing is lenient: an empty name, a missing context or an unknown name all answer VX_OK, and
// no context is created just to remove from it.
vxStatus memFileRemove(vxioeInstance *inst, const char16_t *name, int64_t length) {
    if (!inst) return VXIOE_E_NOHANDLE;
    if (!name || length < 1) return VX_OK;
    MemFileContext *c = published(inst->kernel);
    if (c) c->dictionaries->vxDictionaryRemoveW(c->dictionaries, c->names, name, length);
    return VX_OK;
}

// Creates the context when needed. The pool stays the context's property and is destroyed with it,
// so the caller must not destroy it.
vxStatus memFileContextPool(vxioeInstance *inst, vxmkPool **pool) {
    if (!pool) return inst ? VXIOE_E_NONAME : VXIOE_E_NOHANDLE;
    *pool = nullptr;
    if (!inst) return VXIOE_E_NOHANDLE;
    try {
        MemFileContext *c = nullptr;
        vxStatus st = contextOf(inst, &c);
        if (st == VX_OK) *pool = c->header.pool;
        return st;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Tests only for presence, whereas memOpen also requires a non-null value.
bool isMemFile(vxioeInstance *inst, const char16_t *name, int64_t length) {
    if (!inst || !name || length < 1) return false;
    MemFileContext *c = published(inst->kernel);
    void *value = nullptr;
    return c && c->dictionaries->vxDictionaryGetW(c->dictionaries, c->names, name, length, &value);
}

void memFileContextDrop(vxioeInstance *inst) {
    if (!inst || !inst->kernel) return;
    std::lock_guard<std::mutex> hold(contextLock());
    MemFileContext *c = published(inst->kernel);
    if (!c) return;
    // The name goes before the reference, so no later lookup can find a released context; a later
    // contextOf builds a new one.
    vxmkDeleteNamedValue(inst->kernel, kContextName, kContextNameLength);
    vxObjectRelease(c);
}

}  // namespace ioe
