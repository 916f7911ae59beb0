// The secure socket: making it, the stepped readiness wait, connect, TLS,
// read, write, accept, close and the abort handle.
//
// The raw TCP socket is in non-blocking mode only while an operation runs
// on it.  Every wait for readiness (connect, handshake, read, write, accept)
// goes in steps and tests the abort event after each empty step, so another
// thread's post ends it within one step.
#include <cstring>

#include "internal.h"

namespace tpipe {
namespace {

// Declared ahead because newSocket puts it in the object header and also calls it directly when
// making the socket fails half-way.
vxStatus destroySocket(void *object);

// ---- slots: every one catches at the border ----------------------------
vxStatus writeSlot(tlsPipe *socket, const void *bytes, uint64_t length, vxmkStatus *sink);
vxStatus readSlot(tlsPipe *socket, void *buffer, uint64_t length, vxmkStatus *sink);
vxStatus connectSlot(tlsPipe *socket, const char *host, uint16_t port, uint32_t *code,
                     vxmkStatus *sink);
vxStatus acceptSlot(tlsPipe *listener, vxmkPool *pool, tlsPipe **out, uint32_t *code,
                    vxmkStatus *sink);
vxStatus closeSlot(tlsPipe *socket, uint8_t shutDown);
vxStatus startTlsSlot(tlsPipe *socket, const VXString *host, vxmkStatus *sink);
vxStatus setAbortEventSlot(tlsPipe *socket, VXHandleInstance *handle);

// The test made before any work on the connection. A socket fresh from newSocket fails it until
// its maker has set rawSocket.
bool usable(const tlsPipe *s) {
    return s && s->header.magic == VX_MAGIC && s->itcp && s->rawSocket;
}

// The socket's own abort handle: a new kernel event, wrapped.
VXHandleInstance *newAbortHandle(VXInstance *instance, vxmkPool *pool, vxmkStatus *sink) {
    // Null stands for every failure here; newSocket turns it into VX_E_NOMEM.
    if (!moduleKernel || !instance || !instance->vxInstanceWrapEvent) return nullptr;
    const uint64_t attributes[4] = {0, 0, 0, 0};
    vxmkEvent *event = vxmkCreateEvent(moduleKernel, attributes, sink, TLSPIPE_ABORT_EVENT_NAME);
    if (!event) return nullptr;
    vxStatus st = VX_OK;
    VXHandleInstance *handle = instance->vxInstanceWrapEvent(instance, pool, event, &st);
    // A handle that came back together with an error status is not used either. Exactly one of
    // handle and event is released, so the event is not released twice.
    if (!handle || st != VX_OK) {
        if (handle) vxObjectRelease(handle);
        else vxmkRelease(event);  // the wrap did not take it
        return nullptr;
    }
    return handle;
}

// Tests the event without waiting. A socket whose abort handle was removed has no event and is
// never seen as aborted.
bool abortPosted(tlsPipe *s) {
    if (!s->abortEvent) return false;
    uint32_t value = 0;
    return vxmkEventTest(s->abortEvent, &value) != 0;
}

vxStatus setNonBlocking(tlsPipe *s, bool on) {
    return itcpSetOption(s->itcp, s->rawSocket, VX_ITCP_OPT_NONBLOCKING, on ? 1 : 0);
}

// TLS may need the opposite direction from the caller's: a write can have to wait for incoming
// bytes. The mask therefore follows the engine's answer and not the operation; anything but a
// write want means readable.
uint32_t maskFor(vxStatus want) {
    return want == VX_ITCP_WANT_WRITE ? VX_ITCP_WAIT_WRITABLE : VX_ITCP_WAIT_READABLE;
}

// These two codes mean that the TLS engine must be called again once the socket is ready; they are
// not failures.
bool wants(vxStatus st) { return st == VX_ITCP_WANT_READ || st == VX_ITCP_WANT_WRITE; }

// After a read or write got a "want" from the TLS engine: wait for what it
// wants and go on with it, until it is content.  Waits in steps, honouring
// the time-out and the abort event.
vxStatus tlsContinuation(tlsPipe *s, vxStatus want, vxmkStatus *sink) {
    // Kept outside the loop so that all rounds of one continuation share a single time count.
    uint32_t elapsed = 0;
    vxStatus st = want;
    while (wants(st)) {
        vxStatus w = waitReady(s, maskFor(st), &elapsed);
        if (w) return w;
        uint32_t code = 0;
        st = itcpTlsContinue(s->itcp, s->rawSocket, &code, sink);
        if (st == VX_ITCP_E_SOCKET) st = mapError(st, code, VX_ITCP_E_SOCKET);
    }
    return st;
}

}  // namespace

// ---- making and ending ----------------------------------------------------

vxStatus newSocket(vxmkPool *pool, vxItcpInstance *itcp, vxstringInstance *strings,
                   VXInstance *instance, uint8_t useSSL, const tlsPipeOptions *options,
                   vxmkStatus *sink, tlsPipe **out) {
    *out = nullptr;
    if (!pool || !itcp || !strings || !instance) return VX_E_INVALID;
    // The zeroed block lets destroySocket run at any point below, since it skips the parts that
    // are still null.
    auto *s = static_cast<tlsPipe *>(vxmkPoolAlloc(pool, sizeof(tlsPipe), VX_ALLOC_ZERO));
    if (!s) return VX_E_NOMEM;
    // The header comes before every step that can fail, because destroySocket takes the pool from
    // it.
    vxObjectInit(&s->header, TLSPIPE_SOCKET_TYPE, destroySocket, pool);
    // The two functions are replaced as a pair or not at all, so release and type test come from
    // the same implementation.
    if (instance->vxInstanceRelease && instance->vxInstanceIsA) {
        s->header.release = instance->vxInstanceRelease;
        s->header.isA = instance->vxInstanceIsA;
    }
    s->itcp = itcp;
    s->strings = strings;
    s->useSSL = useSSL ? 1 : 0;
    s->instanceInterface = instance;
    bool ok = true;
    if (options) {
        s->options = cloneOptions(pool, options);
        ok = s->options != nullptr;
    }
    if (ok) {
        s->waitSet = itcpNewWaitSet(itcp, sink);
        ok = s->waitSet != nullptr;
    }
    if (ok) {
        s->abortHandle = newAbortHandle(instance, pool, sink);
        ok = s->abortHandle != nullptr;
        // The event is borrowed from the handle and has no reference of its own, so the two fields
        // must change together.
        if (ok) s->abortEvent = s->abortHandle->event;
    }
    // Whichever part failed, the caller gets VX_E_NOMEM; details can only come through sink.
    // rawSocket is still null, so the caller keeps charge of any raw socket it holds.
    if (!ok) {
        destroySocket(s);
        return VX_E_NOMEM;
    }
    s->tlsPipeWrite = writeSlot;
    s->tlsPipeRead = readSlot;
    s->tlsPipeConnect = connectSlot;
    s->tlsPipeAccept = acceptSlot;
    s->tlsPipeMapError = mapError;
    s->tlsPipeClose = closeSlot;
    s->tlsPipeStartTLS = startTlsSlot;
    s->tlsPipeSetAbortEvent = setAbortEventSlot;
    *out = s;
    return VX_OK;
}

namespace {

// Releases what the socket holds and frees its memory. The pool is fetched first because the
// header that names it lies in the block being freed.
vxStatus destroySocket(void *object) {
    auto *s = static_cast<tlsPipe *>(object);
    if (!s) return VX_OK;
    vxmkPool *pool = s->header.pool;
    if (s->options) destroyOptions(s->options);
    // The wait set first: it holds a reference to the TCP socket.
    if (s->waitSet) vxObjectRelease(s->waitSet);
    if (s->abortHandle) vxObjectRelease(s->abortHandle);
    if (s->rawSocket) vxObjectRelease(s->rawSocket);
    s->options = nullptr;
    s->waitSet = nullptr;
    s->abortHandle = nullptr;
    s->abortEvent = nullptr;
    s->rawSocket = nullptr;
    s->header.magic = 0;
    vxmkPoolFree(pool, s);
    return VX_OK;
}

}  // namespace

// Goes through the header's release function, which newSocket may have replaced with the
// instance's, and not straight to destroySocket.
void releaseSocket(tlsPipe *socket) {
    if (socket) socket->header.release(socket);
}

// Prefers the type test in the socket's header and falls back to the library's own. A null object
// is no handle, so callers that allow null must test for it first.
bool isHandle(tlsPipe *socket, const void *object) {
    if (!object) return false;
    void *o = const_cast<void *>(object);
    return socket->header.isA ? socket->header.isA(o, VX_HANDLE_TYPE) != 0
                              : vxObjectIsA(o, VX_HANDLE_TYPE) != 0;
}

// Takes a reference of its own, so the caller keeps its own one. Null removes the abort event,
// after which waits end only by readiness or time-out.
void installAbortHandle(tlsPipe *socket, VXHandleInstance *handle) {
    // Retained before the previous handle is released, so that installing the handle already in
    // place cannot drop its last reference in between.
    if (handle) vxObjectRetain(handle);
    VXHandleInstance *previous = socket->abortHandle;
    socket->abortHandle = handle;
    socket->abortEvent = handle ? handle->event : nullptr;
    if (previous) vxObjectRelease(previous);
}

// ---- the stepped wait ---------------------------------------------------------

namespace {

// Carries the socket and the wanted direction through the untyped context pointer of steppedWait.
// It lives on waitReady's stack for the length of one wait.
struct ReadyWait {
    tlsPipe *socket;
    uint32_t mask;
};

// One step of waitReady: nonzero when the socket is ready or the wait failed.
int waitOnce(void *context, uint32_t stepMs) {
    const ReadyWait *w = static_cast<const ReadyWait *>(context);
    tlsPipe *s = w->socket;
    // The set is filled anew in each step, as the mask can differ between waits, and emptied again
    // afterwards so that it does not keep a reference to the TCP socket.
    itcpWaitClear(s->itcp, s->waitSet);
    vxStatus st = itcpWaitAdd(s->itcp, s->waitSet, s->rawSocket, w->mask);
    uint32_t count = 1;
    if (st == VX_OK) st = itcpWait(s->itcp, s->waitSet, int32_t(stepMs), &count);
    itcpWaitClear(s->itcp, s->waitSet);
    // The caller cannot tell a failed wait from a ready socket. The socket call that follows the
    // wait has to bring out the error.
    return st != VX_OK || count > 0;
}

}  // namespace

// Zero tells the callers to go on with the socket; anything else they pass back as their result.
// The elapsed count belongs to the caller, who decides whether several waits share one time-out or
// each starts afresh.
vxStatus waitReady(tlsPipe *s, uint32_t mask, uint32_t *elapsed) {
    ReadyWait w{s, mask};
    return steppedWait(s->timeoutMs, elapsed, s->abortEvent, waitOnce, &w, TLSPIPE_TIMEDOUT,
                       TLSPIPE_ABORTED);
}

// ---- TLS ------------------------------------------------------------------------

vxStatus driveHandshake(tlsPipe *s, vxStatus st, uint32_t *code, vxmkStatus *sink) {
    // One count serves the whole handshake: with a time-out of 1000 ms, a first wait of 700 ms
    // leaves about 300 ms for the rest, however many rounds the engine asks for.
    uint32_t elapsed = 0;
    while (wants(st)) {
        vxStatus w = waitReady(s, maskFor(st), &elapsed);
        if (w) return w;
        *code = 0;
        // The code is cleared before each call, so at the end it belongs to the last step and not
        // to an earlier one.
        st = itcpTlsContinue(s->itcp, s->rawSocket, code, sink);
    }
    return st;
}

// Runs one handshake, as client or server, and records the outcome. The recorded failure is
// lasting: startTls, writeAll and readExactly return it at once from then on. The host is passed
// on only in mode TLSPIPE_HOST_GIVEN.
vxStatus beginTls(tlsPipe *s, uint32_t hostMode, const char16_t *host, uint64_t hostLength,
                  vxmkStatus *sink) {
    vxItcpTlsParams params;
    std::memset(&params, 0, sizeof params);
    params.version = 1;
    if (s->options && s->options->count > 0) {
        // The engine gets the list's own arrays, not copies, and the number of stored options
        // rather than the capacity, which counts unused entries too.
        params.optionCount = uint32_t(s->options->count);
        params.optionNames = s->options->names;
        params.optionValues = s->options->values;
    }
    params.hostMode = hostMode;
    if (hostMode == TLSPIPE_HOST_GIVEN) {
        params.host = host;
        params.hostLength = hostLength;
    }
    params.flag48 = 1;

    // The handshake runs in non-blocking mode so that its waits go in steps
    // that honour the time-out and the abort event.
    vxStatus st = setNonBlocking(s, true);
    // No handshake has begun yet, so this failure is not recorded and TLS may be tried again.
    if (st) return st;
    uint32_t code = 0;
    st = itcpTlsBegin(s->itcp, s->rawSocket, &params, &code, sink);
    st = driveHandshake(s, st, &code, sink);
    if (st == VX_ITCP_E_SOCKET) st = mapError(st, code, VX_ITCP_E_SOCKET);
    if (st == TLSPIPE_ABORTED || st == TLSPIPE_TIMEDOUT) {
        // A handshake left half-way must never carry data: close the
        // connection.
        itcpClose(s->itcp, s->rawSocket);
    } else {
        // Only a connection that was not closed above goes back to blocking mode. Other handshake
        // failures leave it open, but tlsFailure keeps data off it.
        setNonBlocking(s, false);
    }
    if (st == VX_OK) {
        s->tlsEstablished = 1;
        s->tlsFailure = 0;
    } else {
        s->tlsFailure = st;
    }
    return st;
}

namespace {

// ---- connect --------------------------------------------------------------------

vxStatus connectSocket(tlsPipe *s, const char *host, uint16_t port, uint32_t *code,
                       vxmkStatus *sink) {
    // Widens the host name, connects without blocking and, if useSSL is set, starts TLS with the
    // same name for the certificate check.
    if (!host) return VX_E_INVALID;
    VXString *host16 = nullptr;
    vxStatus st = stringFromText(s->strings, &host16, s->header.pool, host);
    if (st) return st;
    if (!host16) return VX_E_NOMEM;
    // Releases the name on every return below. It must live until beginTls has ended, since the
    // handshake parameters point into its text.
    struct Releaser {
        VXString *string;
        ~Releaser() { vxObjectRelease(string); }
    } releaser{host16};

    st = setNonBlocking(s, true);
    if (st) return st;
    *code = 0;
    bool connected = false;
    st = itcpConnect(s->itcp, s->rawSocket, host16->chars, host16->length, port, code);
    if (st == VX_OK) {
        connected = true;
    } else if (st == VX_ITCP_E_SOCKET &&
               (*code == VX_WSA_EWOULDBLOCK || *code == VX_WSA_EINPROGRESS)) {
        uint32_t elapsed = 0;
        // A non-blocking connect reports its end by making the socket writable, after failure as
        // well as success. The pending socket error read next tells which it was: 0 means
        // connected.
        st = waitReady(s, VX_ITCP_WAIT_WRITABLE, &elapsed);
        if (st == VX_OK) {
            uint32_t pending = 0;
            st = itcpGetOption(s->itcp, s->rawSocket, VX_ITCP_OPT_ERROR, &pending);
            if (st == VX_OK) {
                *code = pending;
                if (pending == 0) connected = true;
                else st = mapError(VX_ITCP_E_SOCKET, pending, VX_ITCP_E_SOCKET);
            }
        }
    }
    // Any other failure (a socket error reported at once among them) goes
    // back as it came, with its code in *code.
    setNonBlocking(s, false);
    if (!connected) return st;
    if (!s->useSSL) return VX_OK;
    // beginTls switches to non-blocking mode again by itself. Its socket code is not handed to the
    // caller, so code speaks of the connect alone.
    return beginTls(s, TLSPIPE_HOST_GIVEN, host16->chars, host16->length, sink);
}

vxStatus startTls(tlsPipe *s, const VXString *host, vxmkStatus *sink) {
    // The order of the tests matters: a second call after success does nothing and succeeds,
    // whatever host it names.
    if (s->tlsEstablished) return VX_OK;
    // A handshake that failed (or was cut off) leaves nothing to retry.
    if (s->tlsFailure) return s->tlsFailure;
    const bool hasHost = host && host->chars && host->length > 0;
    if (!hasHost && !s->accepted) {
        // A client must check the server's certificate against a name.
        return VX_ITCP_E_TLS_NOHOST;
    }
    // An accepted socket is the server side, so a host given for it is ignored.
    vxStatus st = hasHost && !s->accepted
                      ? beginTls(s, TLSPIPE_HOST_GIVEN, host->chars, host->length, sink)
                      : beginTls(s, TLSPIPE_HOST_NONE, nullptr, 0, sink);
    // Set only after success, so a refused or failed start does not turn a plain socket into one
    // marked for TLS.
    if (st == VX_OK) s->useSSL = 1;
    return st;
}

// ---- write and read ----------------------------------------------------------------

vxStatus writeAll(tlsPipe *s, const void *bytes, uint64_t length, vxmkStatus *sink) {
    // Sends all the bytes or returns an error. After an error some bytes may already have gone
    // out, and the caller is not told how many.
    if (s->tlsFailure) return s->tlsFailure;
    if (length && !bytes) return VX_E_INVALID;
    vxStatus result = setNonBlocking(s, true);
    if (result) return result;
    const uint8_t *at = static_cast<const uint8_t *>(bytes);
    uint64_t left = length;
    while (left) {
        // Tested before each send, because a peer that keeps taking data would otherwise let the
        // loop run without ever reaching a wait that looks at the event.
        if (abortPosted(s)) {
            result = TLSPIPE_ABORTED;
            break;
        }
        // Goes in as the number offered and comes back as the number taken: of 10 bytes with 4
        // taken, the pointer moves by 4 and the next round offers 6.
        uint64_t count = left;
        uint32_t code = 0;
        vxStatus st = itcpSend(s->itcp, s->rawSocket, at, &count, &code, sink);
        if (st == VX_ITCP_E_SOCKET && code == VX_WSA_EWOULDBLOCK) {
            // The send buffer is full: wait until it takes more.
            uint32_t elapsed = 0;
            // The time count starts at 0 for each wait, so the time-out limits each pause and not
            // the whole write. A slow peer that keeps taking some bytes does not run into it.
            st = waitReady(s, VX_ITCP_WAIT_WRITABLE, &elapsed);
            if (st) {
                result = st;
                break;
            }
            continue;
        }
        if (st == VX_ITCP_E_SOCKET) {
            result = mapError(st, code, VX_ITCP_E_SOCKET);
            break;
        }
        if (wants(st)) {
            st = tlsContinuation(s, st, sink);
            if (st) {
                result = st;
                break;
            }
        } else if (st != VX_OK) {
            result = st;
            break;
        }
        // Keeps the subtraction from wrapping: with 3 bytes left, a count of 5 would turn the
        // unsigned remainder into a huge number and carry the pointer past the buffer.
        if (count > left) count = left;
        at += count;
        left -= count;
    }
    setNonBlocking(s, false);
    return result;
}

vxStatus readExactly(tlsPipe *s, void *buffer, uint64_t length, vxmkStatus *sink) {
    // Fills the whole buffer or returns an error; a short read is not reported as success. After
    // an error the front of the buffer may already hold received bytes, and their number is not
    // returned.
    if (s->tlsFailure) return s->tlsFailure;
    if (length && !buffer) return VX_E_INVALID;
    vxStatus result = setNonBlocking(s, true);
    if (result) return result;
    uint8_t *at = static_cast<uint8_t *>(buffer);
    uint64_t left = length;
    while (left) {
        // Tested before every wait too, so that a socket that keeps being
        // reported ready without giving bytes (or a wait that keeps failing)
        // cannot hold off the abort.
        if (abortPosted(s)) {
            result = TLSPIPE_ABORTED;
            break;
        }
        // Starts at 0 in each round, so the time-out limits the silence between pieces and not the
        // whole read.
        uint32_t elapsed = 0;
        vxStatus st = waitReady(s, VX_ITCP_WAIT_READABLE, &elapsed);
        if (st) {
            result = st;
            break;
        }
        uint64_t count = left;
        uint32_t code = 0;
        st = itcpRecv(s->itcp, s->rawSocket, at, &count, &code, sink);
        if (st == VX_OK && count == 0) {
            result = TLSPIPE_CONNRESET;  // the peer ended the stream
            break;
        }
        // Nothing was received, so pointer and remainder stay as they are and the loop tests the
        // abort event and waits again.
        if (st == VX_ITCP_E_SOCKET && code == VX_WSA_EWOULDBLOCK) continue;  // woken early
        if (st == VX_ITCP_E_SOCKET) {
            result = mapError(st, code, VX_ITCP_E_SOCKET);
            break;
        }
        if (wants(st)) {
            st = tlsContinuation(s, st, sink);
            if (st) {
                result = st;
                break;
            }
        } else if (st != VX_OK) {
            result = st;
            break;
        }
        if (count > left) count = left;
        at += count;
        left -= count;
    }
    setNonBlocking(s, false);
    return result;
}

// ---- accept ------------------------------------------------------------------------

VXInstance *namedInstanceInterface(tlsPipe *listener) {
    // Asks the kernel for the instance interface under a fixed name. The length passed leaves out
    // the closing zero: the array has 18 units, so 17 are given.
    void *handle = nullptr;
    uint64_t size = sizeof handle;
    static const char16_t kName[] = u"vxinstance.handle";
    if (moduleKernel &&
        vxmkGetNamedValue(moduleKernel, kName, sizeof kName / sizeof kName[0] - 1,
                          VX_NV_HANDLE, &handle, &size) == VX_OK &&
        handle && size == sizeof handle)
        return static_cast<VXInstance *>(handle);
    // Without the named value the listener's own interface serves.
    return listener->instanceInterface;
}

vxStatus acceptOne(tlsPipe *listener, vxmkPool *pool, tlsPipe **out, uint32_t *code,
                   vxmkStatus *sink) {
    // Waits for a connection, accepts it and builds a new socket around it in the caller's pool,
    // with the listener's TLS setting and a copy of its options. A result is stored in out only
    // after everything, the handshake included, has succeeded.
    if (!pool) return VX_E_INVALID;
    VXInstance *instance = namedInstanceInterface(listener);
    vxStatus st = setNonBlocking(listener, true);
    if (st) return st;
    uint32_t elapsed = 0;
    st = waitReady(listener, VX_ITCP_WAIT_READABLE, &elapsed);
    if (st) {
        setNonBlocking(listener, false);
        return st;
    }
    *code = 0;
    vxItcpSocket *accepted = itcpAccept(listener->itcp, listener->rawSocket, code, sink);
    // The listener goes back to blocking mode before the result is looked at, so all the returns
    // below leave it that way.
    setNonBlocking(listener, false);
    if (!accepted) {
        if (*code == VX_WSA_EWOULDBLOCK || *code == VX_WSA_EINPROGRESS) {
            // Would-block only says that no connection was there. The listener's pending error
            // replaces it in code, so the caller may see 0 together with VX_E_FAIL.
            uint32_t pending = 0;
            st = itcpGetOption(listener->itcp, listener->rawSocket, VX_ITCP_OPT_ERROR, &pending);
            if (st) return st;
            *code = pending;
        }
        return VX_E_FAIL;  // no connection
    }
    tlsPipe *s = nullptr;
    st = newSocket(pool, listener->itcp, listener->strings, instance, listener->useSSL,
                   listener->options, sink, &s);
    if (st) {
        // The raw socket has no owner until it is stored in the new object; from then on
        // releaseSocket ends both.
        vxObjectRelease(accepted);
        return st;
    }
    s->rawSocket = accepted;
    s->accepted = 1;
    if (s->useSSL) {
        // The caller holds only the listener while the server side of the
        // handshake runs: it waits with the listener's time-out and abort
        // event.  The new socket keeps its own handle and no time-out.
        VXHandleInstance *own = s->abortHandle;
        vxmkEvent *ownEvent = s->abortEvent;
        // The handle is lent without a reference. It must be swapped back before releaseSocket can
        // run, or the listener's handle would be released and the socket's own one lost.
        s->abortHandle = listener->abortHandle;
        s->abortEvent = listener->abortEvent;
        s->timeoutMs = listener->timeoutMs;
        st = beginTls(s, TLSPIPE_HOST_NONE, nullptr, 0, sink);
        s->abortHandle = own;
        s->abortEvent = ownEvent;
        s->timeoutMs = 0;
        if (st) {
            releaseSocket(s);
            // Every handshake failure, time-out and abort included, reaches the caller as this one
            // code.
            return TLSPIPE_ACCEPT_TLS;
        }
    }
    *out = s;
    return VX_OK;
}

// ---- slot borders -----------------------------------------------------------------

vxStatus writeSlot(tlsPipe *socket, const void *bytes, uint64_t length, vxmkStatus *sink) {
    try {
        if (!usable(socket)) return VX_E_INVALID;
        // An empty write succeeds without touching the connection, so a null pointer is allowed,
        // and a recorded TLS failure does not show.
        if (length == 0) return VX_OK;
        return writeAll(socket, bytes, length, sink);
    } catch (...) {
        return VX_E_FAIL;
    }
}

vxStatus readSlot(tlsPipe *socket, void *buffer, uint64_t length, vxmkStatus *sink) {
    try {
        if (!usable(socket)) return VX_E_INVALID;
        // As with writing, a length of zero succeeds before the buffer or the TLS state is looked
        // at.
        if (length == 0) return VX_OK;
        return readExactly(socket, buffer, length, sink);
    } catch (...) {
        return VX_E_FAIL;
    }
}

vxStatus connectSlot(tlsPipe *socket, const char *host, uint16_t port, uint32_t *code,
                     vxmkStatus *sink) {
    try {
        uint32_t ignored = 0;
        // Callers may leave out the code; the stand-by variable lets the functions below write
        // through the pointer without a test.
        if (!code) code = &ignored;
        if (!usable(socket)) return VX_E_INVALID;
        return connectSocket(socket, host, port, code, sink);
    } catch (...) {
        return VX_E_FAIL;
    }
}

vxStatus acceptSlot(tlsPipe *listener, vxmkPool *pool, tlsPipe **out, uint32_t *code,
                    vxmkStatus *sink) {
    try {
        if (!out) return VX_E_INVALID;
        *out = nullptr;
        uint32_t ignored = 0;
        if (!code) code = &ignored;
        if (!usable(listener)) return VX_E_INVALID;
        return acceptOne(listener, pool, out, code, sink);
    } catch (...) {
        return VX_E_FAIL;
    }
}

vxStatus closeSlot(tlsPipe *socket, uint8_t shutDown) {
    try {
        if (!usable(socket)) return VX_E_INVALID;
        // The result of the shutdown is ignored and the close is made in any case; only the close
        // decides the status. The object stays allocated until it is released.
        if (shutDown) itcpShutdown(socket->itcp, socket->rawSocket, VX_ITCP_SHUT_BOTH);
        return itcpClose(socket->itcp, socket->rawSocket);
    } catch (...) {
        return VX_E_FAIL;
    }
}

vxStatus startTlsSlot(tlsPipe *socket, const VXString *host, vxmkStatus *sink) {
    try {
        if (!usable(socket)) return VX_E_INVALID;
        return startTls(socket, host, sink);
    } catch (...) {
        return VX_E_FAIL;
    }
}

vxStatus setAbortEventSlot(tlsPipe *socket, VXHandleInstance *handle) {
    try {
        // Does not use usable, because the abort handle can be changed without a raw socket. A
        // null handle is accepted and removes the present one.
        if (!socket || socket->header.magic != VX_MAGIC) return VX_E_INVALID;
        if (handle && !isHandle(socket, handle)) return VX_E_INVALID;
        installAbortHandle(socket, handle);
        return VX_OK;
    } catch (...) {
        return VX_E_FAIL;
    }
}

}  // namespace

// ---- creators -------------------------------------------------------------------------

tlsPipe *newClientWithAbort(tlspipeInstance *instance, vxmkPool *pool, uint8_t useSSL,
                            const tlsPipeOptions *options, const vxItcpHints *hints,
                            VXHandleInstance *handle, uint32_t *status, vxmkStatus *sink,
                            const char *name) {
    // Stands outside the try block because the handler also writes through status.
    uint32_t ignored = 0;
    if (!status) status = &ignored;
    try {
        *status = VX_E_INVALID;
        if (!instance || instance->header.magic != VX_MAGIC || !hints) return nullptr;
        tlsPipe *s = nullptr;
        *status = newSocket(pool, instance->itcp, instance->strings, instance->instance, useSSL,
                            options, sink, &s);
        if (!s) return nullptr;
        if (handle) {
            // Checked after the socket is made because isHandle uses the type test in its header.
            // On failure releaseSocket also ends the abort handle that newSocket made.
            if (!isHandle(s, handle)) {
                releaseSocket(s);
                *status = VX_E_INVALID;
                return nullptr;
            }
            // The given handle takes the place of the socket's own one, which is released here.
            installAbortHandle(s, handle);
        }
        // The raw socket comes last, so the failures above have none to release. The call writes
        // status itself; if it gives no socket but leaves VX_OK, the next lines make that a
        // failure, so null never comes with success.
        s->rawSocket = itcpNewSocket(instance->itcp, hints, status, sink, name);
        if (!s->rawSocket) {
            if (*status == VX_OK) *status = VX_E_FAIL;
            releaseSocket(s);
            return nullptr;
        }
        *status = VX_OK;
        return s;
    } catch (...) {
        *status = VX_E_NOMEM;
        return nullptr;
    }
}

tlsPipe *newClient(tlspipeInstance *instance, vxmkPool *pool, uint8_t useSSL,
                   const tlsPipeOptions *options, const vxItcpHints *hints, uint32_t *status,
                   vxmkStatus *sink, const char *name) {
    // With no handle given, the socket keeps the abort handle it made for itself.
    return newClientWithAbort(instance, pool, useSSL, options, hints, nullptr, status, sink,
                              name);
}

}  // namespace tpipe
