// Inside the secure socket module: what the source files share, and the one
// call site of each service slot the module uses.
#pragma once

#include <cstdint>

#include "tlspipe.h"
#include "vxsupport.h"

namespace tpipe {

// ---- options list (options.cpp) -------------------------------------------
tlsPipeOptions *newOptions(vxstringInstance *strings, vxmkPool *pool);
tlsPipeOptions *cloneOptions(vxmkPool *pool, const tlsPipeOptions *source);
void destroyOptions(tlsPipeOptions *list);

// ---- sockets (socket.cpp, listen.cpp) ---------------------------------------
vxStatus mapError(vxStatus status, uint32_t code, vxStatus fallback);

// A new socket record with its options clone, wait set and own abort handle;
// the TCP socket is installed by the caller.  *out none on failure.
vxStatus newSocket(vxmkPool *pool, vxItcpInstance *itcp, vxstringInstance *strings,
                   VXInstance *instance, uint8_t useSSL, const tlsPipeOptions *options,
                   vxmkStatus *sink, tlsPipe **out);
// Replaces the socket's abort handle with handle (a reference of its own).
void installAbortHandle(tlsPipe *socket, VXHandleInstance *handle);
// Releases the socket's last reference (its destroy runs).
void releaseSocket(tlsPipe *socket);
// 1 for a VXHandleInstance.
bool isHandle(tlsPipe *socket, const void *object);

tlsPipe *newClient(tlspipeInstance *instance, vxmkPool *pool, uint8_t useSSL,
                   const tlsPipeOptions *options, const vxItcpHints *hints, uint32_t *status,
                   vxmkStatus *sink, const char *name);
tlsPipe *newClientWithAbort(tlspipeInstance *instance, vxmkPool *pool, uint8_t useSSL,
                            const tlsPipeOptions *options, const vxItcpHints *hints,
                            VXHandleInstance *handle, uint32_t *status, vxmkStatus *sink,
                            const char *name);
vxStatus listen(tlspipeInstance *instance, vxmkPool *pool, uint8_t useSSL,
                const tlsPipeOptions *options, const vxItcpHints *hints,
                VXHandleInstance *handle, uint16_t first, uint16_t end, uint16_t *port,
                void *address, uint32_t *kind, uint32_t *code, tlsPipe **out,
                vxmkStatus *sink);

// ---- the stepped readiness wait -------------------------------------------
// Waits until the raw socket is ready for mask by the support library's
// stepped wait, testing the abort event after every empty step.  *elapsed counts the steps waited out and
// may carry over between calls (a handshake is one wait).  0 when ready (or
// when the wait itself failed: the operation then finds out),
// TLSPIPE_TIMEDOUT or TLSPIPE_ABORTED.
vxStatus waitReady(tlsPipe *socket, uint32_t mask, uint32_t *elapsed);
// Runs a TLS handshake begun or continued with begin's result until it is
// done, waiting in steps; the socket must be in non-blocking mode.
vxStatus driveHandshake(tlsPipe *socket, vxStatus result, uint32_t *code, vxmkStatus *sink);
// Begins TLS (client side with host, server side on an accepted socket) and
// drives it to its end in non-blocking mode; marks the socket's TLS state.
vxStatus beginTls(tlsPipe *socket, uint32_t hostMode, const char16_t *host,
                  uint64_t hostLength, vxmkStatus *sink);

// ---- service slots ------------------------------------------------------------
inline vxItcpSocket *itcpNewSocket(vxItcpInstance *itcp, const vxItcpHints *hints,
                                   uint32_t *status, vxmkStatus *sink, const char *name) {
    return itcp->vxItcpNewSocket(itcp, hints, status, sink, name);
}
inline vxStatus itcpConnect(vxItcpInstance *itcp, vxItcpSocket *s, const char16_t *host,
                            uint64_t length, uint16_t port, uint32_t *code) {
    return itcp->vxItcpConnect(itcp, s, host, length, 0, 0, 0, port, code);
}
inline vxStatus itcpSend(vxItcpInstance *itcp, vxItcpSocket *s, const void *bytes,
                         uint64_t *length, uint32_t *code, vxmkStatus *sink) {
    return itcp->vxItcpSend(itcp, s, bytes, length, 0, code, sink);
}
inline vxStatus itcpRecv(vxItcpInstance *itcp, vxItcpSocket *s, void *buffer, uint64_t *length,
                         uint32_t *code, vxmkStatus *sink) {
    return itcp->vxItcpRecv(itcp, s, buffer, length, 0, code, sink);
}
inline vxStatus itcpSetOption(vxItcpInstance *itcp, vxItcpSocket *s, uint32_t option,
                              int64_t value) {
    return itcp->vxItcpSetOption(itcp, s, option, value);
}
inline vxStatus itcpGetOption(vxItcpInstance *itcp, vxItcpSocket *s, uint32_t option,
                              uint32_t *value) {
    return itcp->vxItcpGetOption(itcp, s, option, value);
}
inline vxStatus itcpShutdown(vxItcpInstance *itcp, vxItcpSocket *s, uint32_t how) {
    return itcp->vxItcpShutdown(itcp, s, how);
}
inline vxStatus itcpClose(vxItcpInstance *itcp, vxItcpSocket *s) {
    return itcp->vxItcpClose(itcp, s);
}
inline vxStatus itcpBind(vxItcpInstance *itcp, vxItcpSocket *s, const void *address,
                         uint16_t port, uint32_t *code) {
    return itcp->vxItcpBind(itcp, s, address, port, code);
}
inline vxStatus itcpListen(vxItcpInstance *itcp, vxItcpSocket *s, uint32_t backlog,
                           uint32_t *code) {
    return itcp->vxItcpListen(itcp, s, backlog, code);
}
inline vxItcpSocket *itcpAccept(vxItcpInstance *itcp, vxItcpSocket *s, uint32_t *code,
                                vxmkStatus *sink) {
    return itcp->vxItcpAccept(itcp, s, 1, code, sink);
}
inline vxStatus itcpLocalPort(vxItcpInstance *itcp, vxItcpSocket *s, uint16_t *port) {
    return itcp->vxItcpLocalPort(itcp, s, port);
}
inline vxStatus itcpWildcardAddress(vxItcpInstance *itcp, void *storage) {
    uint32_t count = 1;
    return itcp->vxItcpMakeAddress(itcp, nullptr, 0, 0, 0, storage, &count, 0);
}
inline uint32_t itcpAddressKind(vxItcpInstance *itcp, const void *address) {
    return itcp->vxItcpAddressKind(itcp, address);
}
inline vxItcpWaitSet *itcpNewWaitSet(vxItcpInstance *itcp, vxmkStatus *sink) {
    const uint64_t attributes[3] = {0, 0, 0};
    return itcp->vxItcpNewWaitSet(itcp, attributes, sink);
}
inline vxStatus itcpWaitAdd(vxItcpInstance *itcp, vxItcpWaitSet *set, vxItcpSocket *s,
                            uint32_t mask) {
    return itcp->vxItcpWaitAdd(itcp, set, s, mask);
}
inline vxStatus itcpWaitClear(vxItcpInstance *itcp, vxItcpWaitSet *set) {
    return itcp->vxItcpWaitClear(itcp, set);
}
inline vxStatus itcpWait(vxItcpInstance *itcp, vxItcpWaitSet *set, int32_t ms,
                         uint32_t *count) {
    return itcp->vxItcpWait(itcp, set, ms, count);
}
inline vxStatus itcpTlsBegin(vxItcpInstance *itcp, vxItcpSocket *s,
                             const vxItcpTlsParams *params, uint32_t *code, vxmkStatus *sink) {
    return itcp->vxItcpTlsBegin(itcp, s, params, code, sink);
}
inline vxStatus itcpTlsContinue(vxItcpInstance *itcp, vxItcpSocket *s, uint32_t *code,
                                vxmkStatus *sink) {
    return itcp->vxItcpTlsContinue(itcp, s, code, sink);
}

inline vxStatus stringFromText(vxstringInstance *strings, VXString **out, vxmkPool *pool,
                               const char *text) {
    return strings->vxStringNewFromText(strings, out, pool, text, VX_TEXT_TERMINATED,
                                        VX_ENC_UTF8);
}

}  // namespace tpipe
