// Inside the TCP service: the state behind a socket and a wait set, and the
// helpers the source files share.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "vx/vxitcp.h"
#include "vxsupport.h"

namespace itcp {

inline constexpr const char *kSocketType = "vxItcpSocket";
inline constexpr const char *kWaitSetType = "vxItcpWaitSet";

enum class Tls { None, Handshaking, Established, Failed };

// What a socket remembers.  The descriptor options are kept so a connect that
// moves on to the next address can make a fresh descriptor with the same ones.
struct SocketState {
    vxItcpInstance *itcp = nullptr;
    int fd = -1;
    int family = 0;          // AF_INET or AF_INET6
    bool closed = false;     // vxItcpClose ran: the descriptor is gone
    bool accepted = false;   // came from vxItcpAccept: TLS runs the server side
    bool nonBlocking = false;
    bool reuseAddress = false;
    int sendBuffer = 0;
    int receiveBuffer = 0;

    // TLS
    Tls tls = Tls::None;
    SSL *ssl = nullptr;
    vxStatus tlsFailure = 0;      // the answer of every call once tls == Failed
    uint32_t tlsFailureCode = 0;
    bool peerEnded = false;       // the transport read end of stream
    bool peerClosed = false;      // the TLS peer sent its close message
    bool closeSent = false;       // our close message went out: no more sending
    int lastErrno = 0;            // of the last failed send/recv inside the engine
    std::string host;             // name checked against the certificate
    std::string errorText;        // vxItcpErrorText
};

struct WaitEntry {
    vxItcpSocket *socket;
    uint32_t mask;
    uint32_t ready;
};

struct WaitState {
    std::vector<WaitEntry> entries;
};

inline SocketState *state(vxItcpSocket *s) {
    return s && s->header.magic == VX_MAGIC ? static_cast<SocketState *>(s->internal) : nullptr;
}
inline WaitState *state(vxItcpWaitSet *w) {
    return w && w->header.magic == VX_MAGIC ? static_cast<WaitState *>(w->internal) : nullptr;
}

// Module-wide: the instance's pool, shared OpenSSL objects (kept while any
// instance lives).
vxmkPool *instancePool(vxItcpInstance *itcp);
bool globalsAcquire();
void globalsRelease();
BIO_METHOD *socketBioMethod();

// errno / resolver codes to Winsock numbers.
uint32_t wsaFromErrno(int error);
uint32_t wsaFromResolver(int eaiCode, int savedErrno);
inline vxStatus socketError(uint32_t *code, uint32_t wsa) {
    if (code) *code = wsa;
    return VX_ITCP_E_SOCKET;
}
inline vxStatus socketErrno(uint32_t *code, int error) {
    return socketError(code, wsaFromErrno(error));
}

// Text helpers.
std::string utf8FromUtf16(const char16_t *text, uint64_t length);
std::string utf8FromUtf16z(const char16_t *text);
void reportText(vxmkStatus *sink, const std::string &text);

// Objects.
vxItcpSocket *newSocketObject(vxItcpInstance *itcp, int fd, int family);

// Socket operations (socket.cpp).
vxItcpSocket *newSocket(vxItcpInstance *, const vxItcpHints *, uint32_t *, vxmkStatus *,
                        const char *);
vxStatus connect(vxItcpInstance *, vxItcpSocket *, const char16_t *, uint64_t, uint64_t,
                 uint64_t, uint64_t, uint16_t, uint32_t *);
vxStatus send(vxItcpInstance *, vxItcpSocket *, const void *, uint64_t *, uint32_t, uint32_t *,
              vxmkStatus *);
vxStatus recv(vxItcpInstance *, vxItcpSocket *, void *, uint64_t *, uint32_t, uint32_t *,
              vxmkStatus *);
vxStatus setOption(vxItcpInstance *, vxItcpSocket *, uint32_t, int64_t);
vxStatus getOption(vxItcpInstance *, vxItcpSocket *, uint32_t, uint32_t *);
vxStatus shutdown(vxItcpInstance *, vxItcpSocket *, uint32_t);
vxStatus close(vxItcpInstance *, vxItcpSocket *);
vxStatus bind(vxItcpInstance *, vxItcpSocket *, const void *, uint16_t, uint32_t *);
vxStatus listen(vxItcpInstance *, vxItcpSocket *, uint32_t, uint32_t *);
vxItcpSocket *accept(vxItcpInstance *, vxItcpSocket *, uint32_t, uint32_t *, vxmkStatus *);
vxStatus localPort(vxItcpInstance *, vxItcpSocket *, uint16_t *);
vxStatus makeAddress(vxItcpInstance *, const char16_t *, uint64_t, uint16_t, uint32_t, void *,
                     uint32_t *, uint32_t);
uint32_t addressKind(vxItcpInstance *, const void *);

// Wait sets (wait.cpp).
vxItcpWaitSet *newWaitSet(vxItcpInstance *, const uint64_t *, vxmkStatus *);
vxStatus waitAdd(vxItcpInstance *, vxItcpWaitSet *, vxItcpSocket *, uint32_t);
vxStatus waitClear(vxItcpInstance *, vxItcpWaitSet *);
vxStatus wait(vxItcpInstance *, vxItcpWaitSet *, int32_t, uint32_t *);
uint32_t waitReady(vxItcpInstance *, vxItcpWaitSet *, vxItcpSocket *);

// TLS engine (tls.cpp).
vxStatus tlsBegin(vxItcpInstance *, vxItcpSocket *, const vxItcpTlsParams *, uint32_t *,
                  vxmkStatus *);
vxStatus tlsContinue(vxItcpInstance *, vxItcpSocket *, uint32_t *, vxmkStatus *);
const char *errorText(vxItcpInstance *, vxItcpSocket *);
vxStatus tlsSend(SocketState &st, const void *buffer, uint64_t *length, uint32_t *code,
                 vxmkStatus *sink);
vxStatus tlsRecv(SocketState &st, void *buffer, uint64_t *length, uint32_t *code,
                 vxmkStatus *sink);
void tlsClose(SocketState &st);   // sends the close message once, best effort
void tlsFree(SocketState &st);
bool tlsHasPending(SocketState &st);

}  // namespace itcp
