/*
 * tlspipe.h - the secure socket module: sockets with an optional TLS layer
 * over the TCP service (vxitcp), TLS options lists, listening sockets, and
 * the mapping of the TCP service's Winsock errors to this module's statuses.
 *
 * Loaded by name ("tlspipe") through the kernel.  The instance begins with
 * vxmkModuleHeader (framework version 7.1.1, interface version 2.0.0; its
 * pool is the module pool "tlspipeext pool") and holds the vxitcp, vxstring
 * and vxinstance instances it loaded, in that order.
 *
 * Threads.  A socket is used by one thread at a time.  Only the abort event
 * crosses threads: another thread may post it, and every readiness wait of
 * the socket tests it between steps of at most 250 ms, so a blocked connect,
 * handshake, read, write or accept ends with TLSPIPE_ABORTED within about
 * one step.  An options list is used by one thread at a time.
 *
 * Waits.  A socket's timeoutMs (0: none) bounds each readiness wait, counted
 * in steps: 250 ms when timeoutMs is 0 or at least 1000, timeoutMs itself
 * from 1 to 9, timeoutMs / 10 from 10 to 999.  A wait that runs out fails
 * with TLSPIPE_TIMEDOUT.  A TLS handshake is one wait as a whole.
 */
#ifndef TLSPIPE_H
#define TLSPIPE_H

#include <stddef.h>
#include <stdint.h>

#include "vx/vxinstance.h"
#include "vx/vxitcp.h"
#include "vx/vxmk.h"
#include "vx/vxstring.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses ------------------------------------------------------------ */
/* Winsock errors of the TCP service, by tlsPipeMapError's table. */
#define TLSPIPE_DESTADDRREQ     0x8bbff836u /* 10039 */
#define TLSPIPE_MSGSIZE         0x8bbff837u /* 10040 */
#define TLSPIPE_PROTOTYPE       0x8bbff838u /* 10041 */
#define TLSPIPE_NOPROTOOPT      0x8bbff839u /* 10042 */
#define TLSPIPE_PROTONOSUPPORT  0x8bbff83au /* 10043 */
#define TLSPIPE_SOCKTNOSUPPORT  0x8bbff83bu /* 10044 */
#define TLSPIPE_OPNOTSUPP       0x8bbff83cu /* 10045 */
#define TLSPIPE_PFNOSUPPORT     0x8bbff83du /* 10046 */
#define TLSPIPE_AFNOSUPPORT     0x8bbff83eu /* 10047 */
#define TLSPIPE_ADDRINUSE       0x8bbff83fu /* 10048 */
#define TLSPIPE_ADDRNOTAVAIL    0x8bbff840u /* 10049 */
#define TLSPIPE_NETDOWN         0x8bbff841u /* 10050 */
#define TLSPIPE_NETUNREACH      0x8bbff842u /* 10051 */
#define TLSPIPE_NETRESET        0x8bbff843u /* 10052 */
#define TLSPIPE_CONNABORTED     0x8bbff844u /* 10053 */
#define TLSPIPE_CONNRESET       0x8bbff845u /* 10054; also: the peer closed while bytes were expected */
#define TLSPIPE_NOBUFS          0x8bbff846u /* 10055 */
#define TLSPIPE_ISCONN          0x8bbff847u /* 10056 */
#define TLSPIPE_NOTCONN         0x8bbff848u /* 10057 */
#define TLSPIPE_SHUTDOWN        0x8bbff849u /* 10058 */
#define TLSPIPE_CONNREFUSED     0x8bbff84au /* 10061 */
#define TLSPIPE_TIMEDOUT        0x8bbff84bu /* 10060; also: a wait ran out of time */
#define TLSPIPE_HOSTDOWN        0x8bbff84cu /* 10064 */
#define TLSPIPE_HOSTUNREACH     0x8bbff84du /* 10065 */
#define TLSPIPE_ACCEPT_TLS      0x8bbff84fu /* the server-side handshake of an accepted connection failed */
#define TLSPIPE_ABORTED         0x8bbff851u /* the abort event was posted while the operation waited */

#define TLSPIPE_LISTEN_FAILED   0x80bfc83du /* listening failed on a single-port listening socket */
#define TLSPIPE_LISTEN_SOCKET   0x80bfc841u /* making the TCP socket of a listening socket failed */
#define TLSPIPE_LISTEN_BIND     0x80bfc842u /* binding a single-port listening socket failed */
#define TLSPIPE_LISTEN_NOPORT   0x80bfc843u /* no port of the range was free, or the bound port unreadable */

#define TLSPIPE_SOCKET_TYPE "tlsPipe"
#define TLSPIPE_ABORT_EVENT_NAME "tlspipe abort event"

/* Host modes of the TLS parameter block. */
#define TLSPIPE_HOST_GIVEN 1u
#define TLSPIPE_HOST_NONE  2u

typedef struct tlspipeInstance tlspipeInstance;
typedef struct tlsPipeOptions tlsPipeOptions;
typedef struct tlsPipe tlsPipe;

/* ---- TLS options list ---------------------------------------------------- */
/* An ordered list of option names and values for the TCP service's TLS
 * engine (which names it accepts is the engine's business: see vxitcp.h).
 * Not an object: no header, no reference count.  Whoever makes a list (by
 * tlsPipeNewOptions or a clone) owns it and ends it with tlsPipeOptionsDestroy,
 * or by destroying its pool.  Names are unique; two names are equal when
 * they have the same 16-bit units (no case folding).  Entries keep the order
 * of first insertion; a replaced value keeps its place. */
struct tlsPipeOptions {
    vxmkPool *pool;                 /* holds the record, both arrays and every text */
    vxstringInstance *strings;      /* converts 8-bit texts */
    char16_t **names;               /* zero-terminated 16-bit texts; none until the first entry */
    char16_t **values;              /* same length; an empty text for no value; none only in a
                                     * clone of an entry whose value was none */
    int32_t count;
    int32_t capacity;

    /* Replaces the value of name, or appends name; value none stores an empty
     * text.  0, VX_E_NOMEM (list unchanged) or VX_E_INVALID (no name). */
    vxStatus (*tlsPipeOptionsSet)(tlsPipeOptions *list, const char16_t *name,
                                  const char16_t *value);
    /* The same with zero-terminated UTF-8 texts (converted in the list's
     * pool); a failed conversion returns its status. */
    vxStatus (*tlsPipeOptionsSetStrings)(tlsPipeOptions *list, const char *name,
                                         const char *value);
    /* A copy of source in pool (pool first), or none without memory. */
    tlsPipeOptions *(*tlsPipeOptionsClone)(vxmkPool *pool, const tlsPipeOptions *source);
    /* Frees every text, both arrays and the record. */
    void (*tlsPipeOptionsDestroy)(tlsPipeOptions *list);
    /* 1 when an option of that name is present; none is 0. */
    uint8_t (*tlsPipeOptionsHas)(const tlsPipeOptions *list, const char16_t *name);
    /* The same with a zero-terminated UTF-8 name; a failed conversion is 0. */
    uint8_t (*tlsPipeOptionsHasString)(const tlsPipeOptions *list, const char *name);
};

/* ---- the secure socket ----------------------------------------------------- */
/* One TCP connection of the TCP service with an optional TLS layer.  An
 * object ("tlsPipe"): release it through its header; the last release
 * destroys the options clone, the wait set, the abort handle and the TCP
 * socket (which closes it when still open).  Release every socket before the
 * tlspipe instance that made it. */
struct tlsPipe {
    vxObjectHeader header;          /* "tlsPipe"; release and isA of the VXInstance interface */
    vxItcpInstance *itcp;
    vxstringInstance *strings;
    uint8_t useSSL;                 /* 1: TLS runs over the connection (set at creation for
                                     * TLS from the start; by tlsPipeStartTLS only once its
                                     * handshake has succeeded) */
    uint8_t reserved0[7];
    tlsPipeOptions *options;        /* the socket's own clone, or none */
    vxItcpSocket *rawSocket;        /* callers may set buffer options 8 and 10 on it */
    vxItcpWaitSet *waitSet;

    /* Sends all length bytes. */
    vxStatus (*tlsPipeWrite)(tlsPipe *socket, const void *bytes, uint64_t length,
                             vxmkStatus *sink);
    /* Fills buffer with exactly length bytes; TLSPIPE_CONNRESET when the peer
     * ends the stream first.  A length of 0 answers 0 at once. */
    vxStatus (*tlsPipeRead)(tlsPipe *socket, void *buffer, uint64_t length, vxmkStatus *sink);
    /* Connects to host (zero-terminated UTF-8) and port; with useSSL, runs the
     * client handshake checking the server's certificate against host.
     * *code gets the Winsock error of a failed attempt. */
    vxStatus (*tlsPipeConnect)(tlsPipe *socket, const char *host, uint16_t port, uint32_t *code,
                               vxmkStatus *sink);
    /* Accepts one connection on a listening socket: *out is a new socket from
     * pool with the listener's TLS settings (useSSL, an options clone), an
     * abort handle of its own and no time-out.  With useSSL the server side
     * of the handshake has run, waiting with the listener's time-out and
     * abort event; its failure is TLSPIPE_ACCEPT_TLS. */
    vxStatus (*tlsPipeAccept)(tlsPipe *listener, vxmkPool *pool, tlsPipe **out, uint32_t *code,
                              vxmkStatus *sink);
    vxStatus (*tlsPipeMapError)(vxStatus status, uint32_t code, vxStatus fallback);

    uint32_t timeoutMs;             /* 0: no time-out; creators may write it */
    uint32_t reserved1;
    VXHandleInstance *abortHandle;  /* one reference held; none: no abort testing */
    vxmkEvent *abortEvent;          /* the event inside abortHandle */

    /* Shuts the connection down in both directions first when shutDown is not
     * 0, then closes the TCP socket; the status of the close. */
    vxStatus (*tlsPipeClose)(tlsPipe *socket, uint8_t shutDown);
    /* Starts TLS on an open connection (after a proxy's CONNECT): the client
     * side, checking the certificate against host.  0 at once when TLS already
     * runs.  A client without a host is refused (VX_ITCP_E_TLS_NOHOST);
     * after a failed handshake the socket carries nothing more, and every
     * later call answers that failure. */
    vxStatus (*tlsPipeStartTLS)(tlsPipe *socket, const VXString *host, vxmkStatus *sink);
    /* Installs handle (a VXHandleInstance, one reference of its own) as the
     * abort event, releasing the previous one; none removes abort testing.
     * Another object: VX_E_INVALID, nothing changes. */
    vxStatus (*tlsPipeSetAbortEvent)(tlsPipe *socket, VXHandleInstance *handle);

    /* The module's own: */
    VXInstance *instanceInterface;  /* made the header; used for the accepted sockets */
    vxStatus tlsFailure;            /* status of a failed handshake; 0 when none */
    uint8_t tlsEstablished;         /* 1 once a handshake has succeeded */
    uint8_t accepted;               /* 1: made by accept (TLS runs the server side) */
    uint8_t reserved2[2];
};

/* ---- the module instance ----------------------------------------------------- */
struct tlspipeInstance {
    vxmkModuleHeader header;        /* pool: "tlspipeext pool" */
    vxItcpInstance *itcp;
    vxstringInstance *strings;
    VXInstance *instance;

    /* A new empty list from pool (zero-filled); none without memory.  Callers
     * pass this instance's strings field. */
    tlsPipeOptions *(*tlsPipeNewOptions)(vxstringInstance *strings, vxmkPool *pool);

    /* A new unconnected socket from pool.  hints go to the TCP service
     * unchanged (family 23 or 2, type 1, protocol 6); name is given to the
     * TCP socket.  options (or none) are cloned into pool.  None on failure
     * with *status the reason. */
    tlsPipe *(*tlsPipeNewClient)(tlspipeInstance *instance, vxmkPool *pool, uint8_t useSSL,
                                 const tlsPipeOptions *options, const vxItcpHints *hints,
                                 uint32_t *status, vxmkStatus *sink, const char *name);

    /* status unchanged unless it is VX_ITCP_E_SOCKET; then the status of the
     * Winsock code, or fallback for a code outside the table. */
    vxStatus (*tlsPipeMapError)(vxStatus status, uint32_t code, vxStatus fallback);

    /* tlsPipeNewClient with the caller's abort handle (a VXHandleInstance,
     * or none for the socket's own) in place of the socket's own. */
    tlsPipe *(*tlsPipeNewClientWithAbort)(tlspipeInstance *instance, vxmkPool *pool,
                                          uint8_t useSSL, const tlsPipeOptions *options,
                                          const vxItcpHints *hints, VXHandleInstance *handle,
                                          uint32_t *status, vxmkStatus *sink,
                                          const char *name);

    /* A listening socket on the wildcard address.  With first and end both
     * not 0 the ports first .. end-1 are tried in turn; otherwise the single
     * port first (0: the system chooses).  *port gets the bound port, address
     * (128 bytes) and *kind the listening address and its family when given.
     * *out is none on failure. */
    vxStatus (*tlsPipeListen)(tlspipeInstance *instance, vxmkPool *pool, uint8_t useSSL,
                              const tlsPipeOptions *options, const vxItcpHints *hints,
                              VXHandleInstance *handle, uint16_t first, uint16_t end,
                              uint16_t *port, void *address, uint32_t *kind, uint32_t *code,
                              tlsPipe **out, vxmkStatus *sink);
};

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(offsetof(tlsPipeOptions, count) == 32, "options: count after the two arrays");
static_assert(offsetof(tlsPipeOptions, tlsPipeOptionsSet) == 40, "options: slots after capacity");
static_assert(offsetof(tlsPipe, itcp) == sizeof(vxObjectHeader), "socket: itcp after the header");
static_assert(offsetof(tlsPipe, options) == 88, "socket: options after useSSL");
static_assert(offsetof(tlsPipe, tlsPipeWrite) == 112, "socket: slots after the wait set");
static_assert(offsetof(tlsPipe, timeoutMs) == 152, "socket: time-out after the slots");
static_assert(offsetof(tlsPipe, tlsPipeClose) == 176, "socket: second slots after the event");
static_assert(offsetof(tlspipeInstance, itcp) == sizeof(vxmkModuleHeader),
              "instance: loaded modules after the header");
static_assert(offsetof(tlspipeInstance, tlsPipeNewOptions) == sizeof(vxmkModuleHeader) + 24,
              "instance: slots after the loaded modules");
#endif

#endif /* TLSPIPE_H */
