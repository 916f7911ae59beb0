// Socket reads of a connection: a read-ahead buffer for head and chunk lines,
// reads straight into the caller's memory for bodies, and the stepped wait
// that tests the abort event.
//
// The secure socket's own read fills a buffer with exactly n bytes; a reply
// needs "what has arrived" instead (a line whose length nobody knows, a body
// that runs to the end of the stream), so these reads go to the TCP
// service's receive on the socket's raw socket (which runs the TLS layer
// when there is one) and wait with the socket's wait set, time-out and abort
// event by the same stepped rule as the secure socket.
#include <algorithm>
#include <cstring>

#include "internal.h"

namespace wbc {

namespace {

bool abortPosted(tlsPipe *socket) {
    uint32_t value = 0;
    return socket->abortEvent && vxmkEventTest(socket->abortEvent, &value);
}

struct ReadyWait {
    tlsPipe *socket;
    uint32_t mask;
};

// One step of waitReady: nonzero when the socket is ready or the wait failed.
int waitOnce(void *context, uint32_t stepMs) {
    const ReadyWait *w = static_cast<const ReadyWait *>(context);
    itcpWaitClear(w->socket);
    uint32_t count = 1;
    vxStatus st = itcpWaitAdd(w->socket, w->mask);
    if (st == VX_OK) st = itcpWait(w->socket, int32_t(stepMs), &count);
    itcpWaitClear(w->socket);
    return st != VX_OK || count > 0;
}

// Waits until the socket is ready for mask by the support library's stepped
// wait; 0 when ready (or when the wait itself failed: the next receive finds
// out).
vxStatus waitReady(tlsPipe *socket, uint32_t mask) {
    ReadyWait w{socket, mask};
    uint32_t elapsed = 0;
    return steppedWait(socket->timeoutMs, &elapsed, socket->abortEvent, waitOnce, &w,
                       TLSPIPE_TIMEDOUT, TLSPIPE_ABORTED);
}

}  // namespace

NonBlocking::NonBlocking(wbclientConnection *conn) : conn_(conn), socket_(conn->socket) {
    if (!socket_) return;
    uint32_t mode = 0;
    if (itcpGetOption(socket_, VX_ITCP_OPT_NONBLOCKING, &mode) == VX_OK && mode) return;
    status_ = itcpSetOption(socket_, VX_ITCP_OPT_NONBLOCKING, 1);
    restore_ = status_ == VX_OK;
}

NonBlocking::~NonBlocking() {
    // The socket may have been dropped meanwhile (a reply that closes).
    if (restore_ && conn_->socket == socket_) itcpSetOption(socket_, VX_ITCP_OPT_NONBLOCKING, 0);
}

vxStatus receiveSome(wbclientConnection *conn, void *buffer, uint64_t n, uint64_t *got,
                     bool ackFirst) {
    *got = 0;
    tlsPipe *socket = conn->socket;
    if (!socket) return TLSPIPE_NOTCONN;
    while (true) {
        if (abortPosted(socket)) return TLSPIPE_ABORTED;
        uint64_t count = n;
        uint32_t code = 0;
        vxStatus st = itcpRecv(socket, buffer, &count, &code);
        if (st == VX_OK) {
            *got = count;
            return VX_OK;
        }
        if (st == VX_ITCP_WANT_READ ||
            (st == VX_ITCP_E_SOCKET && (code == VX_WSA_EWOULDBLOCK || code == VX_WSA_EINTR))) {
            if (ackFirst) {
                itcpSetOption(socket, VX_ITCP_OPT_QUICKACK, 1);  // best effort
                ackFirst = false;
            }
            st = waitReady(socket, VX_ITCP_WAIT_READABLE);
        } else if (st == VX_ITCP_WANT_WRITE) {
            st = waitReady(socket, VX_ITCP_WAIT_WRITABLE);
        } else {
            return pipeMapError(socket, st, code);
        }
        if (st != VX_OK) return st;
    }
}

vxStatus ensureInBuffer(wbclientConnection *conn) {
    if (conn->inBuffer) return VX_OK;
    conn->inBuffer = static_cast<uint8_t *>(vxmkPoolAlloc(conn->header.pool, kInBufferSize, 0));
    if (!conn->inBuffer) return VX_E_NOMEM;
    conn->inCapacity = kInBufferSize;
    conn->inStart = conn->inEnd = 0;
    return VX_OK;
}

namespace {

// Reads more bytes into the read-ahead (which is empty); *got 0 at the end.
// The read-ahead holds heads, chunk lines and small bodies: a wait for them
// acknowledges what came before at once.
vxStatus fill(wbclientConnection *conn, uint64_t *got) {
    vxStatus st = ensureInBuffer(conn);
    if (st != VX_OK) return st;
    conn->inStart = conn->inEnd = 0;
    st = receiveSome(conn, conn->inBuffer, conn->inCapacity, got, true);
    if (st == VX_OK) conn->inEnd = uint32_t(*got);
    return st;
}

// Copies up to n buffered bytes; the count copied.
uint64_t takeBuffered(wbclientConnection *conn, uint8_t *out, uint64_t n) {
    uint64_t k = std::min<uint64_t>(n, buffered(conn));
    if (k) {
        std::memcpy(out, conn->inBuffer + conn->inStart, size_t(k));
        conn->inStart += uint32_t(k);
    }
    return k;
}

}  // namespace

vxStatus readUpTo(wbclientConnection *conn, void *buffer, uint64_t n, uint64_t *got) {
    auto *out = static_cast<uint8_t *>(buffer);
    uint64_t done = takeBuffered(conn, out, n);
    vxStatus st = VX_OK;
    while (done < n) {
        uint64_t k = 0;
        if (n - done >= kInBufferSize) {
            // Large pieces go straight into the caller's memory.
            st = receiveSome(conn, out + done, n - done, &k);
            if (st != VX_OK || k == 0) break;
            done += k;
        } else {
            st = fill(conn, &k);
            if (st != VX_OK || k == 0) break;
            done += takeBuffered(conn, out + done, n - done);
        }
    }
    *got = done;
    return st;
}

vxStatus readExact(wbclientConnection *conn, void *buffer, uint64_t n) {
    uint64_t got = 0;
    vxStatus st = readUpTo(conn, buffer, n, &got);
    if (st != VX_OK) return st;
    return got == n ? VX_OK : TLSPIPE_CONNRESET;
}

vxStatus readLine(wbclientConnection *conn, std::string &line) {
    wbwire::LineAssembler assembler;
    while (true) {
        if (buffered(conn) == 0) {
            uint64_t k = 0;
            vxStatus st = fill(conn, &k);
            if (st != VX_OK) return st;
            if (k == 0) return TLSPIPE_CONNRESET;  // the peer ended the stream mid-line
        }
        size_t used = 0;
        bool complete = false;
        vxStatus st = assembler.feed(conn->inBuffer + conn->inStart, buffered(conn), &used,
                                     &complete);
        if (st != VX_OK) return st;
        conn->inStart += uint32_t(used);
        if (complete) {
            line.assign(assembler.line());
            return VX_OK;
        }
    }
}

void dropSocket(wbclientConnection *conn) {
    conn->inStart = conn->inEnd = 0;
    if (conn->socket) {
        tlsPipe *socket = conn->socket;
        conn->socket = nullptr;
        vxObjectRelease(socket);
        conn->state = 0;
    } else {
        conn->state = 7;
    }
}

}  // namespace wbc
