/*
 * vxitcp.h - the TCP service: sockets, wait sets and the TLS engine.
 *
 * Loaded by name ("vxitcp") through the kernel.  The instance record begins
 * with vxmkModuleHeader (framework version 7.1.1, interface version 1.0.0);
 * every slot takes the instance first.
 *
 * Objects.  A socket (type "vxItcpSocket") and a wait set (type
 * "vxItcpWaitSet") begin with vxObjectHeader; release them through the
 * header.  Neither operation that makes one is given a pool, so both come from
 * the vxitcp module pool: release every socket and wait set before the last
 * release of the instance that made them.  The last release of a socket
 * closes it when it is still open.
 *
 * Threads.  One socket (and one wait set) is used by one thread at a time;
 * distinct sockets may be used on distinct threads at once.
 *
 * Errors.  A socket failure answers VX_ITCP_E_SOCKET (0x803fd003) and writes
 * the Winsock number of the failure to the caller's code (the POSIX errno and
 * the resolver's EAI_ codes are translated, table in the source).  While a
 * TLS engine wants to move bytes before it can go on, operations answer
 * VX_ITCP_WANT_WRITE or VX_ITCP_WANT_READ: wait for the socket to become
 * writable or readable and call the operation (or vxItcpTlsContinue) again.
 * Socket failures are not raised on the status sink; a refused TLS peer or
 * TLS configuration (VX_ITCP_E_TLS_*) is reported on it as text.
 * vxItcpErrorText gives the text of the socket's last TLS failure of either
 * kind.
 */
#ifndef VX_VXITCP_H
#define VX_VXITCP_H

#include "vx/vxmk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses ------------------------------------------------------------ */
#define VX_ITCP_E_SOCKET        0x803fd003u /* socket error: the Winsock code says which */
#define VX_ITCP_WANT_WRITE      0x803fd065u /* TLS engine must write: wait writable, go on */
#define VX_ITCP_WANT_READ       0x803fd066u /* TLS engine must read: wait readable, go on */
#define VX_ITCP_E_TLS_VERIFY    0x803fd068u /* peer certificate refused (dates, purpose, ...) */
#define VX_ITCP_E_TLS_HANDSHAKE 0x803fd069u /* TLS protocol failure (alert, no common version) */
#define VX_ITCP_E_TLS_NOHOST    0x803fd06au /* client handshake without a host name to check */
#define VX_ITCP_E_TLS_CONFIG    0x803fd06bu /* TLS option unknown, bad value, unusable file */
#define VX_ITCP_E_TLS_UNTRUSTED 0x803fd06cu /* peer certificate of no trusted authority */
#define VX_ITCP_E_TLS_NAME      0x803fd06du /* peer certificate for another host name */
#define VX_ITCP_E_TLS_NOTTLS    0x803fd06eu /* the peer answered, but not with TLS */

/* ---- Winsock numbers the service reports ------------------------------- */
#define VX_WSA_EINTR            10004u
#define VX_WSA_EBADF            10009u
#define VX_WSA_EACCES           10013u
#define VX_WSA_EFAULT           10014u
#define VX_WSA_EINVAL           10022u
#define VX_WSA_EMFILE           10024u
#define VX_WSA_EWOULDBLOCK      10035u
#define VX_WSA_EINPROGRESS      10036u
#define VX_WSA_EALREADY         10037u
#define VX_WSA_ENOTSOCK         10038u /* also: the socket was closed */
#define VX_WSA_EDESTADDRREQ     10039u
#define VX_WSA_EMSGSIZE         10040u
#define VX_WSA_EPROTOTYPE       10041u
#define VX_WSA_ENOPROTOOPT      10042u
#define VX_WSA_EPROTONOSUPPORT  10043u
#define VX_WSA_ESOCKTNOSUPPORT  10044u
#define VX_WSA_EOPNOTSUPP       10045u
#define VX_WSA_EPFNOSUPPORT     10046u
#define VX_WSA_EAFNOSUPPORT     10047u
#define VX_WSA_EADDRINUSE       10048u
#define VX_WSA_EADDRNOTAVAIL    10049u
#define VX_WSA_ENETDOWN         10050u
#define VX_WSA_ENETUNREACH      10051u
#define VX_WSA_ENETRESET        10052u
#define VX_WSA_ECONNABORTED     10053u
#define VX_WSA_ECONNRESET       10054u /* also EPIPE, and a TLS peer gone without close */
#define VX_WSA_ENOBUFS          10055u
#define VX_WSA_EISCONN          10056u
#define VX_WSA_ENOTCONN         10057u
#define VX_WSA_ESHUTDOWN        10058u
#define VX_WSA_ETOOMANYREFS     10059u
#define VX_WSA_ETIMEDOUT        10060u
#define VX_WSA_ECONNREFUSED     10061u
#define VX_WSA_ELOOP            10062u
#define VX_WSA_ENAMETOOLONG     10063u
#define VX_WSA_EHOSTDOWN        10064u
#define VX_WSA_EHOSTUNREACH     10065u
#define VX_WSA_SYSCALLFAILURE   10107u /* an errno without a Winsock counterpart */
#define VX_WSA_NOT_ENOUGH_MEMORY 8u
#define VX_WSA_HOST_NOT_FOUND   11001u /* EAI_NONAME */
#define VX_WSA_TRY_AGAIN        11002u /* EAI_AGAIN */
#define VX_WSA_NO_RECOVERY      11003u /* EAI_FAIL */
#define VX_WSA_NO_DATA          11004u /* EAI_NODATA: no address of the family */

/* ---- address families, options, wait masks ------------------------------ */
#define VX_ITCP_AF_INET   2u
#define VX_ITCP_AF_INET6  23u
#define VX_ITCP_STREAM    1u
#define VX_ITCP_TCP       6u

#define VX_ITCP_OPT_NONBLOCKING 7u   /* value 1 non-blocking, 0 blocking */
#define VX_ITCP_OPT_SNDBUF      8u   /* send buffer size in bytes (0: leave as is) */
#define VX_ITCP_OPT_REUSEADDR   9u   /* 1: reuse the local address (set before bind) */
#define VX_ITCP_OPT_RCVBUF      10u  /* receive buffer size in bytes (0: leave as is) */
#define VX_ITCP_OPT_ERROR       12u  /* read only: pending error as a Winsock code, clears it */
#define VX_ITCP_OPT_QUICKACK    13u  /* set only, 1: what has arrived is acknowledged now, not
                                        after the system's delay (where it has none: no effect) */

#define VX_ITCP_WAIT_ERROR 0x80000000u
#define VX_ITCP_WAIT_READ  0x40000000u
#define VX_ITCP_WAIT_WRITE 0x20000000u
#define VX_ITCP_WAIT_READABLE (VX_ITCP_WAIT_ERROR | VX_ITCP_WAIT_READ)   /* 0xc0000000 */
#define VX_ITCP_WAIT_WRITABLE (VX_ITCP_WAIT_ERROR | VX_ITCP_WAIT_WRITE)  /* 0xa0000000 */

#define VX_ITCP_SHUT_RECEIVE 0u
#define VX_ITCP_SHUT_SEND    1u
#define VX_ITCP_SHUT_BOTH    2u

#define VX_ITCP_ADDRESS_SIZE 128u  /* one address in vxItcpMakeAddress storage */

/* ---- records ------------------------------------------------------------ */
/* Address hints for a new socket: family 23 (IPv6, dual-stack: IPv4 peers are
 * reached through mapped addresses) or 2 (IPv4); type 1 (stream) and protocol
 * 6 (TCP, 0 means the same) are the only ones served.  flags and the two
 * reserved words are ignored. */
typedef struct vxItcpHints {
    uint32_t family;
    uint32_t socketType;
    uint32_t protocol;
    uint32_t flags;
    uint64_t reserved0;
    uint64_t reserved1;
} vxItcpHints;

/* The TLS parameter block given to vxItcpTlsBegin (184 bytes; zero what is
 * not set).  The engine reads it during the call only.
 *
 * Role: an accepted socket (vxItcpAccept) runs the server side, every other
 * socket the client side.  A client needs hostMode 1 and a host name: SNI is
 * sent with it and the peer's certificate must match it (an IP literal, with
 * or without [ ], is checked as an address and sends no SNI).  hostMode 2
 * (no host) on a client is refused with VX_ITCP_E_TLS_NOHOST.
 *
 * Options: optionCount pairs of zero-terminated 16-bit texts (a missing
 * value counts as empty).  Names are matched without regard to ASCII case;
 * an unknown name, or a bad value, fails the begin with VX_ITCP_E_TLS_CONFIG.
 *   "CAFILE"      PEM file of trusted certificates (client role).
 *   "CAPATH"      folder of hashed trusted certificates (client role).
 *                 Without CAFILE and CAPATH the system trust store is used
 *                 (SSL_CERT_FILE and SSL_CERT_DIR are honoured); with either,
 *                 only what they name is trusted.
 *   "VERIFY"      "0", "no", "off" or "false" turns the certificate and name
 *                 check off (client role); "1", "yes", "on", "true" or empty
 *                 keeps it on (the default).
 *   "CERTFILE"    PEM certificate chain presented to the peer; required for
 *                 the server role, optional (client certificate) otherwise.
 *   "KEYFILE"     PEM private key of CERTFILE (unencrypted); default: the
 *                 key is read from CERTFILE.
 *   "MINPROTOCOL" lowest protocol accepted: "TLS1.2" (default) or "TLS1.3"
 *                 ("TLSv1.2", "1.2" and the like are accepted too).
 *   "CIPHERS"     OpenSSL cipher list for TLS 1.2 (TLS 1.3 suites stay).
 * version must be 1; flag48 is written 1 by callers and not read. */
typedef struct vxItcpTlsParams {
    uint32_t version;                   /* 0: 1 */
    uint32_t optionCount;               /* 4 */
    char16_t *const *optionNames;       /* 8 */
    char16_t *const *optionValues;      /* 16 */
    uint32_t hostMode;                  /* 24: 1 host follows, 2 none */
    uint32_t reserved0;                 /* 28 */
    const char16_t *host;               /* 32 */
    uint64_t hostLength;                /* 40: in 16-bit units */
    uint8_t flag48;                     /* 48 */
    uint8_t reserved[135];              /* 49..183 */
} vxItcpTlsParams;

/* A socket.  Callers hold it and release it; internal belongs to the service. */
typedef struct vxItcpSocket {
    vxObjectHeader header;              /* "vxItcpSocket" */
    void *internal;
} vxItcpSocket;

/* A set of sockets to wait on.  It keeps a reference to each socket added
 * until it is cleared or released. */
typedef struct vxItcpWaitSet {
    vxObjectHeader header;              /* "vxItcpWaitSet" */
    void *internal;
} vxItcpWaitSet;

typedef struct vxItcpInstance vxItcpInstance;

struct vxItcpInstance {
    vxmkModuleHeader header;

    /* A new, unconnected socket of the hinted family.  *status (may be none)
     * gets 0, or VX_E_INVALID for hints not served, VX_E_NOMEM, or
     * VX_ITCP_E_SOCKET when the system refused a socket.  name is not kept. */
    vxItcpSocket *(*vxItcpNewSocket)(vxItcpInstance *itcp, const vxItcpHints *hints,
                                     uint32_t *status, vxmkStatus *sink, const char *name);

    /* Resolves host (16-bit text of length units; "[v6]" accepted) for the
     * socket's family and connects to the first address that answers.  A
     * blocking socket tries each address in turn and returns 0 or the last
     * failure.  A non-blocking socket starts the first address that does not
     * fail at once and answers VX_ITCP_E_SOCKET with code 10036 while the
     * connection is in progress: wait writable, then read option 12 (0 means
     * connected).  A name that does not resolve gives code 11001 (11002 for
     * a transient resolver failure).  The three reserved words are ignored. */
    vxStatus (*vxItcpConnect)(vxItcpInstance *itcp, vxItcpSocket *socket, const char16_t *host,
                              uint64_t length, uint64_t reserved0, uint64_t reserved1,
                              uint64_t reserved2, uint16_t port, uint32_t *code);

    /* Sends up to *length bytes once; *length gets the count sent.  Never
     * raises SIGPIPE: a peer that has gone gives code 10054.  A non-blocking
     * socket with a full buffer gives code 10035 and *length 0.  On a TLS
     * socket the bytes go through the engine: VX_ITCP_WANT_WRITE/_READ with
     * *length 0 means nothing was taken yet; offer the same bytes again
     * after the wait.  flags must be 0. */
    vxStatus (*vxItcpSend)(vxItcpInstance *itcp, vxItcpSocket *socket, const void *buffer,
                           uint64_t *length, uint32_t flags, uint32_t *code, vxmkStatus *sink);

    /* Receives up to *length bytes once; *length gets the count received.
     * Status 0 with *length 0 means the peer ended the stream (a TLS peer
     * with its close message), and only that (a request of 0 bytes answers 0
     * with 0 at once).  A short count is normal.  A TLS socket answers
     * VX_ITCP_WANT_READ with *length 0 when the engine consumed records that
     * carried no data (session tickets, key updates); a TLS peer that drops
     * the connection without its close message gives code 10054.  flags
     * must be 0. */
    vxStatus (*vxItcpRecv)(vxItcpInstance *itcp, vxItcpSocket *socket, void *buffer,
                           uint64_t *length, uint32_t flags, uint32_t *code, vxmkStatus *sink);

    /* Options 7, 8, 9, 10 and 13 (see VX_ITCP_OPT_*).  Another option or a
     * negative value: VX_E_INVALID. */
    vxStatus (*vxItcpSetOption)(vxItcpInstance *itcp, vxItcpSocket *socket, uint32_t option,
                                int64_t value);

    /* Reads option 7, 8, 9, 10 or 12 into *value (12: the pending socket
     * error as a Winsock code, 0 when none). */
    vxStatus (*vxItcpGetOption)(vxItcpInstance *itcp, vxItcpSocket *socket, uint32_t option,
                                uint32_t *value);

    /* Shuts the connection down: 0 receive, 1 send, 2 both.  A TLS socket
     * first sends its close message (once, without waiting) when sending is
     * shut; later sends give code 10058.  A socket never connected gives
     * VX_ITCP_E_SOCKET. */
    vxStatus (*vxItcpShutdown)(vxItcpInstance *itcp, vxItcpSocket *socket, uint32_t how);

    /* Closes the socket (a TLS socket sends its close message first, without
     * waiting).  The object stays valid until released; later operations give
     * code 10038.  Closing twice answers 0. */
    vxStatus (*vxItcpClose)(vxItcpInstance *itcp, vxItcpSocket *socket);

    /* Binds to an address made by vxItcpMakeAddress with the given port (0:
     * the system chooses). */
    vxStatus (*vxItcpBind)(vxItcpInstance *itcp, vxItcpSocket *socket, const void *address,
                           uint16_t port, uint32_t *code);

    /* Listens; a backlog above the system's maximum (0x7fffffff) is cut to it. */
    vxStatus (*vxItcpListen)(vxItcpInstance *itcp, vxItcpSocket *socket, uint32_t backlog,
                             uint32_t *code);

    /* Accepts one connection: a new blocking socket (TLS begun on it runs the
     * server side), or none with *code set (10035 when a non-blocking
     * listener has nothing waiting).  flags is ignored (callers pass 1). */
    vxItcpSocket *(*vxItcpAccept)(vxItcpInstance *itcp, vxItcpSocket *socket, uint32_t flags,
                                  uint32_t *code, vxmkStatus *sink);

    /* The local port the socket is bound to. */
    vxStatus (*vxItcpLocalPort)(vxItcpInstance *itcp, vxItcpSocket *socket, uint16_t *port);

    /* Fills storage with up to *count addresses of VX_ITCP_ADDRESS_SIZE bytes
     * each and sets *count to the number written.  No host: the wildcard
     * address (IPv6 "::", dual-stack, when the system has IPv6, else
     * 0.0.0.0); otherwise the host is resolved (numeric or by name).  family
     * 0 any, 2 or 23 only that family.  flags must be 0. */
    vxStatus (*vxItcpMakeAddress)(vxItcpInstance *itcp, const char16_t *host,
                                  uint64_t hostLength, uint16_t port, uint32_t family,
                                  void *storage, uint32_t *count, uint32_t flags);

    /* The family of an address from vxItcpMakeAddress: 23, 2, or 0 unknown. */
    uint32_t (*vxItcpAddressKind)(vxItcpInstance *itcp, const void *address);

    /* A new, empty wait set.  attributes: three words, ignored. */
    vxItcpWaitSet *(*vxItcpNewWaitSet)(vxItcpInstance *itcp, const uint64_t *attributes,
                                       vxmkStatus *sink);

    /* Adds a socket with a mask of VX_ITCP_WAIT_* bits (adding it again
     * merges the masks). */
    vxStatus (*vxItcpWaitAdd)(vxItcpInstance *itcp, vxItcpWaitSet *set, vxItcpSocket *socket,
                              uint32_t mask);

    /* Empties the set (releasing its references to the sockets). */
    vxStatus (*vxItcpWaitClear)(vxItcpInstance *itcp, vxItcpWaitSet *set);

    /* Waits until a socket of the set is ready for something its mask asks,
     * or milliseconds pass (-1: no limit; 0: just look).  *count (in: ignored)
     * gets the number of ready sockets; a time-out is status 0 with *count 0.
     * Error readiness (0x80000000) covers errors and hang-ups; read covers
     * data, end of stream and a waiting connection on a listener; a TLS
     * socket with decrypted bytes waiting in the engine is readable at once.
     * A closed socket in the set counts as ready with an error. */
    vxStatus (*vxItcpWait)(vxItcpInstance *itcp, vxItcpWaitSet *set, int32_t milliseconds,
                           uint32_t *count);

    /* After a wait: the VX_ITCP_WAIT_* bits the socket was found ready for
     * (0 when not ready or not in the set). */
    uint32_t (*vxItcpWaitReady)(vxItcpInstance *itcp, vxItcpWaitSet *set, vxItcpSocket *socket);

    /* Begins TLS on a connected socket (see vxItcpTlsParams) and runs the
     * handshake as far as it goes: 0 done, VX_ITCP_WANT_WRITE/_READ (wait and
     * call vxItcpTlsContinue), VX_ITCP_E_SOCKET with *code for a socket
     * failure, VX_ITCP_E_TLS_* for a refused peer or configuration (reported
     * on the sink; vxItcpErrorText gives the text).  A blocking socket runs
     * the whole handshake in the call.  After a failure the socket carries no
     * data in plain text: every send and receive answers the failure.  TLS
     * already begun: VX_E_INVALID. */
    vxStatus (*vxItcpTlsBegin)(vxItcpInstance *itcp, vxItcpSocket *socket,
                               const vxItcpTlsParams *params, uint32_t *code, vxmkStatus *sink);

    /* Goes on with the handshake (answers as vxItcpTlsBegin); 0 once it is
     * done and for a socket without TLS. */
    vxStatus (*vxItcpTlsContinue)(vxItcpInstance *itcp, vxItcpSocket *socket, uint32_t *code,
                                  vxmkStatus *sink);

    /* The text of the socket's last TLS failure (UTF-8, held by the socket,
     * valid until its next operation), or "" when there was none. */
    const char *(*vxItcpErrorText)(vxItcpInstance *itcp, vxItcpSocket *socket);
};

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(vxItcpHints) == 32, "hints: four 32-bit words, two 64-bit words");
static_assert(sizeof(vxItcpTlsParams) == 184, "TLS parameter block is 184 bytes");
static_assert(offsetof(vxItcpTlsParams, optionNames) == 8, "names at 8");
static_assert(offsetof(vxItcpTlsParams, optionValues) == 16, "values at 16");
static_assert(offsetof(vxItcpTlsParams, hostMode) == 24, "host mode at 24");
static_assert(offsetof(vxItcpTlsParams, host) == 32, "host at 32");
static_assert(offsetof(vxItcpTlsParams, hostLength) == 40, "host length at 40");
static_assert(offsetof(vxItcpTlsParams, flag48) == 48, "flag at 48");
#endif

#endif /* VX_VXITCP_H */
