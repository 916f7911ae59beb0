// Events, waits, tasks, threads and locks.
//
// Events are manual-reset: a post sticks, with its 32-bit value, until a
// reset.  All events share one mutex and one condition variable; a post
// wakes every waiter, which re-tests its own set (waits are few and short
// lists, and no module code ever runs under that mutex).
//
// Threads run a trampoline: it waits for the start event (when given), runs
// the function and posts the exit event with the result.  threadFinish ends
// the calling thread at once with pthread_exit; the forced unwind runs the
// trampoline's guard object, which still posts the exit event with the
// result given to threadFinish.  (A thread function must therefore not
// swallow the unwind in a catch (...) without rethrowing.)  Releasing a
// thread object joins the thread; released from the thread itself, it
// detaches instead and the trampoline frees the object when the thread ends.
// A thread still waiting for its start event when released is cancelled: it
// never runs its function and posts its exit event with VX_E_FAIL.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "internal.h"

struct vxmkEvent {
    vxObjectHeader header;
    bool posted = false;
    uint32_t value = 0;
};

struct vxmkTask {
    uint32_t magic;
};

struct vxmkThread {
    vxObjectHeader header;
    pthread_t tid{};
    vxmkThreadFn function = nullptr;
    void *argument = nullptr;
    vxmkEvent *start = nullptr;
    vxmkEvent *exit = nullptr;
    uint32_t result = 0;
    bool cancelled = false;       // guarded by the event mutex
    std::atomic<bool> selfReleased{false};
    std::string name;
};

struct vxmkLock {
    vxObjectHeader header;
    std::recursive_mutex mutex;
    std::atomic<std::thread::id> owner{};
    uint64_t depth = 0;  // touched only by the owner
};

namespace vxmk {
namespace {

std::mutex gEventLock;
std::condition_variable gEventPosted;

thread_local vxmkTask tlsTask{VX_MAGIC};
thread_local vxmkThread *tlsThread = nullptr;
thread_local bool tlsFinishing = false;

bool validEvent(vxmkEvent *e) {
    return e && e->header.magic == VX_MAGIC && e->header.typeName &&
           std::strcmp(e->header.typeName, "vxmkEvent") == 0;
}

vxStatus eventDestroy(void *object) {
    auto *e = static_cast<vxmkEvent *>(object);
    e->header.magic = 0;
    delete e;
    return VX_OK;
}

void retain(void *object) {
    if (!object) return;
    auto *h = static_cast<vxObjectHeader *>(object);
    reinterpret_cast<std::atomic<uint64_t> *>(&h->refCount)->fetch_add(1);
}

void freeThread(vxmkThread *t) {
    releaseObject(t->start);
    releaseObject(t->exit);
    t->header.magic = 0;
    delete t;
}

struct ExitGuard {
    vxmkThread *t;
    ~ExitGuard() {
        tlsThread = nullptr;
        if (t->exit) eventPost(t->exit, t->result);
        if (t->selfReleased.load()) freeThread(t);
    }
};

void *trampoline(void *p) {
    auto *t = static_cast<vxmkThread *>(p);
    tlsThread = t;
    ExitGuard guard{t};
    bool run;
    {
        std::unique_lock<std::mutex> g(gEventLock);
        gEventPosted.wait(g, [&] { return !t->start || t->start->posted || t->cancelled; });
        run = !t->cancelled;
    }
    if (!run) {
        t->result = VX_E_FAIL;
        return nullptr;
    }
    try {
        t->result = t->function(t->argument);
    } catch (...) {
        // threadFinish's pthread_exit unwinds through here: let it go on (the
        // guard posts the exit event).  Anything else failed the function.
        if (tlsFinishing) throw;
        t->result = VX_E_FAIL;
    }
    return nullptr;
}

vxStatus threadDestroy(void *object) {
    auto *t = static_cast<vxmkThread *>(object);
    if (tlsThread == t) {
        // Released by its own function: the trampoline frees it at the end.
        t->selfReleased.store(true);
        pthread_detach(t->tid);
        return VX_OK;
    }
    {
        std::lock_guard<std::mutex> g(gEventLock);
        t->cancelled = true;  // only matters while it waits for its start
        gEventPosted.notify_all();
    }
    pthread_join(t->tid, nullptr);
    freeThread(t);
    return VX_OK;
}

vxStatus lockDestroy(void *object) {
    auto *l = static_cast<vxmkLock *>(object);
    l->header.magic = 0;
    delete l;
    return VX_OK;
}

}  // namespace

void initSync(Kernel *k) { k->pub.kernelMainTask = &tlsTask; }

vxmkEvent *createEvent(vxmkKernel *, const uint64_t *, vxmkStatus *sink, const char *) {
    auto *e = new (std::nothrow) vxmkEvent();
    if (!e) {
        if (sink) raise(sink, VX_SEV_ERROR, VX_E_NOMEM);
        return nullptr;
    }
    initHeader(&e->header, "vxmkEvent", eventDestroy, nullptr);
    return e;
}

vxStatus eventPost(vxmkEvent *e, uint32_t value) {
    if (!validEvent(e)) return VX_E_INVALID;
    std::lock_guard<std::mutex> g(gEventLock);
    e->posted = true;
    e->value = value;
    gEventPosted.notify_all();
    return VX_OK;
}

uint8_t eventTest(vxmkEvent *e, uint32_t *value) {
    if (!validEvent(e)) return 0;
    std::lock_guard<std::mutex> g(gEventLock);
    if (e->posted && value) *value = e->value;
    return e->posted ? 1 : 0;
}

vxStatus eventReset(vxmkEvent *e) {
    if (!validEvent(e)) return VX_E_INVALID;
    std::lock_guard<std::mutex> g(gEventLock);
    e->posted = false;
    e->value = 0;
    return VX_OK;
}

vxmkTask *currentTask(vxmkKernel *) { return &tlsTask; }

vxStatus waitEvents(vxmkTask *, uint64_t count, vxmkEvent **events, uint64_t *index,
                    uint8_t waitAll, int32_t milliseconds) {
    try {
        using Clock = std::chrono::steady_clock;
        if (count == 0) {
            // A plain sleep.
            if (milliseconds < 0) return VX_E_INVALID;
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            return VX_OK;
        }
        if (!events) return VX_E_INVALID;
        for (uint64_t i = 0; i < count; ++i)
            if (!validEvent(events[i])) return VX_E_INVALID;
        uint64_t hit = 0;
        auto ready = [&] {
            if (waitAll) {
                for (uint64_t i = 0; i < count; ++i)
                    if (!events[i]->posted) return false;
                return true;
            }
            for (uint64_t i = 0; i < count; ++i) {
                if (events[i]->posted) {
                    hit = i;
                    return true;
                }
            }
            return false;
        };
        std::unique_lock<std::mutex> g(gEventLock);
        bool done;
        if (milliseconds < 0) {
            gEventPosted.wait(g, ready);
            done = true;
        } else {
            done = gEventPosted.wait_until(
                g, Clock::now() + std::chrono::milliseconds(milliseconds), ready);
        }
        if (!done) return VX_E_TIMEOUT;
        if (index && !waitAll) *index = hit;
        return VX_OK;
    } catch (...) {
        return VX_E_FAIL;
    }
}

vxmkThread *createThread(vxmkKernel *, const vxmkThreadDescriptor *d, vxmkStatus *sink,
                         const char *name) {
    if (!d || !d->function || (d->startEvent && !validEvent(d->startEvent)) ||
        (d->exitEvent && !validEvent(d->exitEvent))) {
        if (sink) raise(sink, VX_SEV_ERROR, VX_E_INVALID);
        return nullptr;
    }
    auto *t = new (std::nothrow) vxmkThread();
    if (!t) {
        if (sink) raise(sink, VX_SEV_ERROR, VX_E_NOMEM);
        return nullptr;
    }
    initHeader(&t->header, "vxmkThread", threadDestroy, nullptr);
    t->function = d->function;
    t->argument = d->argument;
    t->start = d->startEvent;
    t->exit = d->exitEvent;
    retain(t->start);
    retain(t->exit);
    try {
        if (name) t->name = name;
    } catch (...) {
    }
    if (pthread_create(&t->tid, nullptr, trampoline, t) != 0) {
        freeThread(t);
        if (sink) raise(sink, VX_SEV_ERROR, VX_E_FAIL);
        return nullptr;
    }
    if (!t->name.empty()) {
        char shortName[16] = {};
        std::strncpy(shortName, t->name.c_str(), 15);
        pthread_setname_np(t->tid, shortName);
    }
    return t;
}

void threadFinish(vxmkThread *thread, uint32_t result) {
    vxmkThread *self = tlsThread;
    if (!self || (thread && thread != self)) return;  // only a kernel thread ends itself
    self->result = result;
    tlsFinishing = true;
    pthread_exit(nullptr);
}

vxmkLock *createLock(vxmkKernel *, vxmkStatus *sink, const char *) {
    auto *l = new (std::nothrow) vxmkLock();
    if (!l) {
        if (sink) raise(sink, VX_SEV_ERROR, VX_E_NOMEM);
        return nullptr;
    }
    initHeader(&l->header, "vxmkLock", lockDestroy, nullptr);
    return l;
}

vxStatus lockAcquire(vxmkLock *l, int32_t, int32_t) {
    if (!l || l->header.magic != VX_MAGIC) return VX_E_INVALID;
    try {
        l->mutex.lock();
    } catch (...) {
        return VX_E_FAIL;
    }
    // Only the owner ever finds its own id here, so the order of the
    // stores needs no fence beyond the mutex's own.
    l->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++l->depth;
    return VX_OK;
}

vxStatus lockRelease(vxmkLock *l) {
    if (!l || l->header.magic != VX_MAGIC) return VX_E_INVALID;
    if (l->owner.load(std::memory_order_relaxed) != std::this_thread::get_id() || l->depth == 0)
        return VX_E_INVALID;
    if (--l->depth == 0) l->owner.store(std::thread::id(), std::memory_order_relaxed);
    l->mutex.unlock();
    return VX_OK;
}

}  // namespace vxmk
