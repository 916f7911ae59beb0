// Listening sockets on the wildcard address: one port, or the first free
// port of a range.
#include <cstring>

#include "internal.h"

namespace tpipe {
namespace {

// Makes a socket record and gives it a TCP socket that is bound to the wildcard address and
// listening. listen checks the arguments and contains exceptions, then listenOn creates the
// record, installs the caller's abort handle and obtains the address before it tries a port. A
// range goes through tryPort, which makes a fresh TCP socket for each port, while a single port is
// handled inline with its own status for each failed step. *out receives the record only once the
// socket listens.
constexpr uint32_t kBacklog = 0x7fffffffu;

// Holds borrowed pointers into listenOn's stack and the caller's arguments, so it must not outlive
// that call.
struct ListenRequest {
    vxItcpInstance *itcp;
    const vxItcpHints *hints;      // the caller's, with the address's family
    const uint8_t *address;        // the wildcard address
    uint32_t addressKind;
    void *callerAddress;           // or none
    uint32_t *callerKind;          // or none
    uint32_t *code;
    vxmkStatus *sink;
};

// Runs before the bind, so the caller gets the address and family even when the port then fails.
void reportAddress(const ListenRequest &r) {
    if (r.callerAddress) std::memcpy(r.callerAddress, r.address, VX_ITCP_ADDRESS_SIZE);
    if (r.callerKind) *r.callerKind = r.addressKind;
}

// Only PortTaken lets a range go on to its next port; NoSocket ends it at once.
enum class Try { Listening, PortTaken, NoSocket };

// One try at a port: *tcp bound and listening, or the reason there is none.
Try tryPort(const ListenRequest &r, uint16_t port, vxItcpSocket **tcp) {
    *tcp = nullptr;
    reportAddress(r);
    uint32_t status = 0;
    vxItcpSocket *made = itcpNewSocket(r.itcp, r.hints, &status, r.sink, nullptr);
    if (!made) return Try::NoSocket;
    // Has to precede the bind to take effect; the result is ignored, so a refusal does not end the
    // try.
    itcpSetOption(r.itcp, made, VX_ITCP_OPT_REUSEADDR, 1);
    if (itcpBind(r.itcp, made, r.address, port, r.code) != VX_OK ||
        itcpListen(r.itcp, made, kBacklog, r.code) != VX_OK) {
        // A failed listen counts as a taken port too. Nothing else owns the socket yet, so it is
        // released here.
        vxObjectRelease(made);
        return Try::PortTaken;
    }
    *tcp = made;
    return Try::Listening;
}

vxStatus listenOn(tlspipeInstance *instance, vxmkPool *pool, uint8_t useSSL,
                  const tlsPipeOptions *options, const vxItcpHints *hints,
                  VXHandleInstance *handle, uint16_t first, uint16_t end, uint16_t *port,
                  void *address, uint32_t *kind, uint32_t *code, tlsPipe **out,
                  vxmkStatus *sink) {
    tlsPipe *s = nullptr;
    vxStatus st = newSocket(pool, instance->itcp, instance->strings, instance->instance, useSSL,
                            options, sink, &s);
    if (st) return st;
    if (handle) {
        // isHandle works through a socket, so the record has to exist before the handle can be
        // checked.
        if (!isHandle(s, handle)) {
            releaseSocket(s);
            return VX_E_INVALID;
        }
        installAbortHandle(s, handle);
    }

    alignas(16) uint8_t wildcard[VX_ITCP_ADDRESS_SIZE] = {};
    st = itcpWildcardAddress(instance->itcp, wildcard);
    if (st) {
        releaseSocket(s);
        return st;
    }
    // A copy keeps the caller's hints unchanged; the family is taken from the address because
    // socket and bind address must agree.
    vxItcpHints listenHints = *hints;
    listenHints.family = itcpAddressKind(instance->itcp, wildcard);
    ListenRequest r{instance->itcp, &listenHints, wildcard, listenHints.family,
                    address, kind, code, sink};

    // With first 8000 and end 8003 the tries are 8000, 8001 and 8002; with both 8000 there are
    // none and the answer is TLSPIPE_LISTEN_NOPORT. If either is 0, only first is used.
    if (first != 0 && end != 0) {
        // The ports first .. end - 1 in order; none when first is not below end.
        for (uint32_t p = first; p < end; ++p) {
            vxItcpSocket *tcp = nullptr;
            const Try outcome = tryPort(r, uint16_t(p), &tcp);
            if (outcome == Try::NoSocket) {
                releaseSocket(s);
                return TLSPIPE_LISTEN_SOCKET;
            }
            if (outcome == Try::PortTaken) continue;
            s->rawSocket = tcp;
            if (port) *port = uint16_t(p);
            *out = s;
            return VX_OK;
        }
        releaseSocket(s);
        return TLSPIPE_LISTEN_NOPORT;
    }

    reportAddress(r);
    uint32_t status = 0;
    vxItcpSocket *tcp = itcpNewSocket(r.itcp, r.hints, &status, sink, nullptr);
    if (!tcp) {
        releaseSocket(s);
        return TLSPIPE_LISTEN_SOCKET;
    }
    s->rawSocket = tcp;  // released with the socket from here on
    itcpSetOption(r.itcp, tcp, VX_ITCP_OPT_REUSEADDR, 1);
    if (itcpBind(r.itcp, tcp, wildcard, first, code) != VX_OK) {
        releaseSocket(s);
        return TLSPIPE_LISTEN_BIND;
    }
    if (first != 0) {
        if (port) *port = first;
    } else if (port) {
        // The system picks the number during the bind, so it can be read only afterwards.
        uint16_t bound = 0;
        if (itcpLocalPort(r.itcp, tcp, &bound) != VX_OK) {
            if (sink) raiseStatus(sink, VX_SEV_ERROR, TLSPIPE_LISTEN_NOPORT);
            releaseSocket(s);
            return TLSPIPE_LISTEN_NOPORT;
        }
        *port = bound;
    }
    if (itcpListen(r.itcp, tcp, kBacklog, code) != VX_OK) {
        releaseSocket(s);
        return TLSPIPE_LISTEN_FAILED;
    }
    *out = s;
    return VX_OK;
}

}  // namespace

vxStatus listen(tlspipeInstance *instance, vxmkPool *pool, uint8_t useSSL,
                const tlsPipeOptions *options, const vxItcpHints *hints,
                VXHandleInstance *handle, uint16_t first, uint16_t end, uint16_t *port,
                void *address, uint32_t *kind, uint32_t *code, tlsPipe **out,
                vxmkStatus *sink) {
    try {
        if (!out) return VX_E_INVALID;
        *out = nullptr;
        if (!instance || instance->header.magic != VX_MAGIC || !hints || !pool)
            return VX_E_INVALID;
        uint32_t ignored = 0;
        if (!code) code = &ignored;
        return listenOn(instance, pool, useSSL, options, hints, handle, first, end, port,
                        address, kind, code, out, sink);
    } catch (...) {
        return VX_E_FAIL;
    }
}

}  // namespace tpipe
