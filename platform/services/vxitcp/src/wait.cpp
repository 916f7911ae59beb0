// Wait sets on poll(2).
#include <cerrno>
#include <chrono>
#include <vector>

#include <poll.h>

#include "internal.h"

namespace itcp {
namespace {

// Keeps a set of sockets and blocks in poll until some are ready, time runs out or an error
// occurs. newWaitSet places the set and its WaitState in one pool block; waitAdd and waitClear
// edit the entries, each of which holds a reference on its socket. wait stores every entry's
// result in its ready field, and waitReady only reads that field back, so it must follow a wait.
constexpr uint64_t kHeadSize = (sizeof(vxItcpWaitSet) + 15) & ~uint64_t{15};

// Swaps the list out first, so the set is already empty while the references are being dropped.
void releaseAll(WaitState &ws) {
    std::vector<WaitEntry> entries;
    entries.swap(ws.entries);
    for (WaitEntry &e : entries) vxObjectRelease(e.socket);
}

// Gives back the socket references and runs the WaitState destructor by hand, since it was built
// with placement new. The pool pointer is read first because it lives inside the block being
// freed.
vxStatus destroyWaitSet(void *object) {
    auto *set = static_cast<vxItcpWaitSet *>(object);
    vxmkPool *pool = set->header.pool;
    if (WaitState *ws = state(set)) {
        releaseAll(*ws);
        ws->~WaitState();
    }
    set->header.magic = 0;
    vxmkPoolFree(pool, set);
    return VX_OK;
}

short pollEvents(uint32_t mask) {
    short events = 0;
    if (mask & VX_ITCP_WAIT_READ) events |= POLLIN;
    if (mask & VX_ITCP_WAIT_WRITE) events |= POLLOUT;
    return events;  // POLLERR and POLLHUP are always reported
}

// Turns poll results into the bits the caller asked for; a failure shows as VX_ITCP_WAIT_ERROR
// only if the mask has it.
uint32_t readyBits(uint32_t mask, short revents) {
    uint32_t ready = 0;
    bool failed = revents & (POLLERR | POLLHUP | POLLNVAL);
    if ((mask & VX_ITCP_WAIT_ERROR) && failed) ready |= VX_ITCP_WAIT_ERROR;
    // A hang-up or error makes the next read or write answer at once, so a
    // waiter for either is woken too.
    if ((mask & VX_ITCP_WAIT_READ) && (revents & (POLLIN | POLLHUP | POLLERR)))
        ready |= VX_ITCP_WAIT_READ;
    if ((mask & VX_ITCP_WAIT_WRITE) && (revents & (POLLOUT | POLLERR | POLLHUP)))
        ready |= VX_ITCP_WAIT_WRITE;
    return ready;
}

}  // namespace

vxItcpWaitSet *newWaitSet(vxItcpInstance *itcp, const uint64_t *, vxmkStatus *) {
    if (!itcp) return nullptr;
    vxmkPool *pool = instancePool(itcp);
    void *memory = vxmkPoolAlloc(pool, kHeadSize + sizeof(WaitState), VX_ALLOC_ZERO);
    if (!memory) return nullptr;
    auto *set = static_cast<vxItcpWaitSet *>(memory);
    // The state follows the set in the same block, at an offset rounded up to 16: a 40-byte set
    // would put it at 48.
    WaitState *ws = new (static_cast<char *>(memory) + kHeadSize) WaitState();
    vxObjectInit(&set->header, kWaitSetType, destroyWaitSet, pool);
    set->internal = ws;
    return set;
}

vxStatus waitAdd(vxItcpInstance *, vxItcpWaitSet *set, vxItcpSocket *sock, uint32_t mask) {
    try {
        WaitState *ws = state(set);
        if (!ws || !state(sock)) return VX_E_INVALID;
        for (WaitEntry &e : ws->entries) {
            if (e.socket == sock) {
                // Adding a socket twice merges the masks and takes no second reference, matching
                // the single release per entry.
                e.mask |= mask;
                return VX_OK;
            }
        }
        ws->entries.push_back(WaitEntry{sock, mask, 0});
        // Retained only after push_back succeeds, so an allocation failure leaves no reference to
        // undo.
        vxObjectRetain(sock);
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus waitClear(vxItcpInstance *, vxItcpWaitSet *set) {
    WaitState *ws = state(set);
    if (!ws) return VX_E_INVALID;
    releaseAll(*ws);
    return VX_OK;
}

vxStatus wait(vxItcpInstance *, vxItcpWaitSet *set, int32_t milliseconds, uint32_t *count) {
    try {
        if (count) *count = 0;
        WaitState *ws = state(set);
        if (!ws) return VX_E_INVALID;
        // Waiting on nothing without a limit would never end.
        if (ws->entries.empty() && milliseconds < 0) return VX_E_INVALID;
        std::vector<pollfd> fds(ws->entries.size());
        uint32_t readyNow = 0;
        for (size_t i = 0; i < ws->entries.size(); ++i) {
            WaitEntry &e = ws->entries[i];
            e.ready = 0;
            SocketState *st = state(e.socket);
            fds[i].fd = -1;
            fds[i].events = 0;
            fds[i].revents = 0;
            if (!st || st->closed || st->fd < 0) {
                // A closed socket never becomes ready by itself, and every
                // operation on it answers at once: report it ready.
                e.ready = e.mask | VX_ITCP_WAIT_ERROR;
                ++readyNow;
                continue;
            }
            // Bytes the TLS layer already holds would not raise POLLIN, so they are checked before
            // polling.
            if ((e.mask & VX_ITCP_WAIT_READ) && tlsHasPending(*st)) {
                e.ready |= VX_ITCP_WAIT_READ;
                ++readyNow;
            }
            fds[i].fd = st->fd;
            fds[i].events = pollEvents(e.mask);
        }

        using Clock = std::chrono::steady_clock;
        const bool forever = milliseconds < 0 && readyNow == 0;
        // If an entry is already ready, poll still runs once with a zero timeout to collect the
        // state of the others.
        const int32_t limit = readyNow ? 0 : (milliseconds < 0 ? 0 : milliseconds);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit);
        int r;
        for (;;) {
            int timeout = -1;
            if (!forever) {
                // Recomputed on each retry, so signals don't stretch the wait: interrupted 300 ms
                // into 1000, it polls for about 700 more.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - Clock::now())
                                .count();
                timeout = left > 0 ? int(left) : 0;
            }
            r = ::poll(fds.data(), fds.size(), timeout);
            if (r >= 0 || errno != EINTR) break;
        }
        if (r < 0) return socketErrno(nullptr, errno);

        uint32_t ready = 0;
        for (size_t i = 0; i < ws->entries.size(); ++i) {
            WaitEntry &e = ws->entries[i];
            // Entries with fd -1, which poll ignores, keep the ready bits set earlier; the OR also
            // preserves the pending TLS bit.
            if (fds[i].fd >= 0) e.ready |= readyBits(e.mask, fds[i].revents);
            // Counts sockets, not bits: one that is both readable and writable adds one.
            if (e.ready) ++ready;
        }
        if (count) *count = ready;
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Returns 0 for a socket outside the set as well as for one that was not ready.
uint32_t waitReady(vxItcpInstance *, vxItcpWaitSet *set, vxItcpSocket *sock) {
    WaitState *ws = state(set);
    if (!ws) return 0;
    for (const WaitEntry &e : ws->entries)
        if (e.socket == sock) return e.ready;
    return 0;
}

}  // namespace itcp
