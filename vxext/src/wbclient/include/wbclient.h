/*
 * wbclient.h - the HTTP client module: HTTP/1.1 connections over the secure
 * socket module (plain, TLS, through an HTTP proxy or a CONNECT tunnel),
 * request writing, reply reading, HTTP and ISO 8601 dates, SHA-256,
 * HMAC-SHA256 and MD5.
 *
 * Loaded by name ("wbclient") through the kernel.  The instance begins with
 * vxmkModuleHeader (framework version 7.1.1, interface version 1.0.0; its
 * pool is the module pool "wbclient pool") and holds the modules it loaded.
 * Connections hold the instance's tlspipe, vxstring, vxdictionary and
 * vxinstance and its logger without references of their own: release every
 * connection before the instance.
 *
 * Threads.  A connection is used by one thread at a time.  Only its abort
 * event crosses threads: another thread may post it, and every blocking wait
 * of the connection's socket ends within one step (at most 250 ms) with
 * TLSPIPE_ABORTED.  The instance's slots may be called from any thread.
 *
 * Connection states (field state):
 *   0 closed, no socket         1 open and idle
 *   2 request sent              3 request sent with "Expect: 100-continue"
 *   4 body sending allowed (no operation enters it)
 *   5 reply head read; its body, if any, is pending
 *   6 the reply asked for "close" and carried no body: socket closed
 *   7 closed while no socket was open
 *
 * Reply bodies.  A reply to HEAD, any 1xx, 204 and 304 has no body whatever
 * its headers say.  Otherwise the body is chunked (Transfer-Encoding ending
 * in "chunked"), or Content-Length bytes long, or - with neither header -
 * runs to the end of the stream (contentLength is then WBCLIENT_LENGTH_
 * UNTIL_CLOSE and the connection closes once the body is read).  Callers may
 * set contentLength to 0 after the head to declare that no body follows.
 *
 * Limits.  A reply head may hold at most WBCLIENT_MAX_LINE bytes per line,
 * WBCLIENT_MAX_HEADERS header lines and WBCLIENT_MAX_HEAD bytes in all;
 * beyond them the read fails with WBCLIENT_E_HEAD_LIMIT.  Content-Length
 * values above 2^63-1 and chunk sizes of more than 16 hexadecimal digits are
 * refused.  A request target with blanks or control characters, and header
 * names or values holding CR, LF or NUL, are refused before anything is
 * written.
 */
#ifndef WBCLIENT_H
#define WBCLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "tlspipe.h"
#include "vx/vxdictionary.h"
#include "vx/vxinstance.h"
#include "vx/vxmk.h"
#include "vx/vxstring.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses ------------------------------------------------------------ */
#define WBCLIENT_E_ALREADY_OPEN   0x8bbff801u /* open while the socket is open (states other than 2, 5) */
#define WBCLIENT_E_BODY_LIMIT     0x8bbff802u /* reply body longer than the reader takes */
#define WBCLIENT_E_NO_SOCKET      0x8bbff803u /* the secure socket could not be made */
#define WBCLIENT_E_SSL_REQUIRED   0x8bbff804u /* the origin takes TLS only and TLS is off */
#define WBCLIENT_E_HEAD_LIMIT     0x8bbff806u /* reply head beyond the limits, or a line holding NUL or a bare CR */
#define WBCLIENT_E_STATUS_LINE    0x8bbff808u /* status line without a blank, or a code not 3 characters long */
#define WBCLIENT_E_CONTENT_LENGTH 0x8bbff809u /* Content-Length without a decimal number, above 2^63-1,
                                               * or given twice with different values */
#define WBCLIENT_E_BUSY           0x8bbff80au /* new request while the previous one waits for its reply */
#define WBCLIENT_E_NO_BODY_STATE  0x8bbff80bu /* body bytes outside the states that take a body */
#define WBCLIENT_E_NO_REQUEST     0x8bbff80cu /* reply head read without a request outstanding */
#define WBCLIENT_E_NO_REPLY       0x8bbff80du /* reply body read without a reply head read */
#define WBCLIENT_E_METHOD         0x8bbff80eu /* method not in the method table */
#define WBCLIENT_HTTP_FIRST       0x8bbff80fu /* 0x8bbff80f .. 0x8bbff833: the rows of the status table */
#define WBCLIENT_HTTP_200         0x8bbff811u
#define WBCLIENT_HTTP_404         0x8bbff822u
#define WBCLIENT_HTTP_407         0x8bbff825u
#define WBCLIENT_HTTP_LAST        0x8bbff833u
#define WBCLIENT_HTTP_OTHER       0x8bbff834u /* a reply code not in the status table */
#define WBCLIENT_E_BAD_DATE       0x8bbff850u /* a date text that cannot be parsed */

#define WBCLIENT_CONNECTION_TYPE "wbclientConnection"
#define WBCLIENT_SOCKET_NAME     "wbclientsocket"
#define WBCLIENT_LOGGER_NAME     "App.vx.wbclient"

#define WBCLIENT_DEFAULT_PORT     0xffffu   /* the scheme's default: 443 with TLS, 80 without */
#define WBCLIENT_SEND_PIECE       48000u    /* request bodies go out in pieces of at most this */
#define WBCLIENT_LENGTH_UNTIL_CLOSE (-1)    /* contentLength of a body that runs to the end of the stream */

#define WBCLIENT_MAX_LINE    (64u * 1024u)   /* bytes of one reply head, chunk or trailer line */
#define WBCLIENT_MAX_HEADERS 256u            /* header (or trailer) lines of one reply */
#define WBCLIENT_MAX_HEAD    (256u * 1024u)  /* bytes of one reply head, line ends included */
#define WBCLIENT_DRAIN_LIMIT (1024u * 1024u) /* unread body bytes dropped before a new request;
                                              * with more left the connection is closed instead */

/* Method ids (methodId). */
#define WBCLIENT_METHOD_GET     0
#define WBCLIENT_METHOD_HEAD    1
#define WBCLIENT_METHOD_POST    2
#define WBCLIENT_METHOD_PUT     3
#define WBCLIENT_METHOD_DELETE  4
#define WBCLIENT_METHOD_OPTIONS 5
#define WBCLIENT_METHOD_TRACE   6
#define WBCLIENT_METHOD_PATCH   7
#define WBCLIENT_METHOD_UNKNOWN 8

/* ---- records ------------------------------------------------------------- */
typedef struct wbclientInstance wbclientInstance;
typedef struct wbclientConnection wbclientConnection;

#define WB_SHA256_CIPHER_TYPE "sha256Cipher"

/* The streaming SHA-256 context.  Allocated zero-filled from the caller's
 * pool by wbClientNewSHA256; the last release of its header runs
 * sha256Destroy, which frees it into that pool.  One thread at a time. */
typedef struct sha256Cipher sha256Cipher;
struct sha256Cipher {
    vxObjectHeader header;   /* "sha256Cipher" */
    /* Feeds length bytes (any length, 0 included); answers 0. */
    vxStatus (*sha256Update)(sha256Cipher *ctx, const void *bytes, uint64_t length);
    /* Finishes the hash: *digest = 32 bytes and a NUL from pool (the caller
     * frees it there), *length = 32.  Consumes the state: call once. */
    vxStatus (*sha256Final)(sha256Cipher *ctx, vxmkPool *pool, uint8_t **digest,
                            uint64_t *length);
    uint8_t block[64];       /* input not yet compressed */
    int32_t buffered;        /* bytes in block, 0..64 */
    uint32_t reserved0;
    uint64_t compressed;     /* bytes fed through the compression, whole blocks */
    uint32_t state[8];       /* hash words */
};

/* One row of the constant table of reply codes; a reply's row is handed out
 * as a pointer into the table.  Codes not in the table give the end row
 * { WBCLIENT_HTTP_OTHER, 0, none }. */
typedef struct httpStatusRow {
    uint32_t status;
    uint32_t httpCode;
    const char *codeText;   /* 3 characters, not terminated by contract */
} httpStatusRow;

/* The host descriptor of wbClientCreateWithEndpoint; the S3 library's
 * endpoint rows begin with it. */
typedef struct wbclientEndpoint {
    const char *host;       /* NUL-terminated */
    uint16_t port;          /* WBCLIENT_DEFAULT_PORT: the scheme's default */
    uint8_t sslRequired;
    uint8_t sslAllowed;
} wbclientEndpoint;

/* A proxy: configured when host is set.  A password never comes without a
 * user.  Port 0 means 80. */
typedef struct wbclientProxy {
    VXU8String *host;
    uint16_t port;
    uint8_t reserved[6];
    VXU8String *user;
    VXU8String *password;
} wbclientProxy;

/* One HTTP/1.1 connection to one origin.  An object ("wbclientConnection"):
 * release it through its header; the last release closes the socket and
 * frees everything the record holds.  Callers may read every field; the S3
 * library reads state, requestCount, lastActivity, useSSL, the buffer sizes
 * and contentLength, and may write contentLength as described above. */
struct wbclientConnection {
    vxObjectHeader header;              /* "wbclientConnection"; pool: the caller's */
    vxstringInstance *vxstring;         /* the instance's; not owned */
    tlspipeInstance *tlspipe;
    vxdictionaryInstance *vxdictionary;
    VXInstance *vxinstance;
    vxmkLogger *logger;
    uint8_t useSSL;                     /* the origin is reached over TLS */
    uint8_t reserved0[7];
    tlsPipeOptions *tlsOptions;         /* own clone, or none */
    tlsPipe *socket;                    /* open secure socket, or none */
    int32_t sendBufferSize;             /* 0: the system's size */
    int32_t receiveBufferSize;
    double lastActivity;                /* GMT-scale clock of the last open, request, body
                                         * send or body read; -1.0 after a factory */
    uint64_t requestCount;              /* requests written since the last open */
    VXU8String *host;                   /* the origin host */
    uint16_t port;                      /* WBCLIENT_DEFAULT_PORT: 443 with TLS, 80 without */
    uint8_t sslRequired;                /* the origin takes TLS only */
    uint8_t sslAllowed;                 /* 0: never TLS, whatever useSSL says */
    uint8_t reserved1[4];
    VXU8String *urlPath;                /* from a URL: replace each request's path ... */
    VXU8String *urlQuery;               /* ... and query (an empty query still counts) */
    int32_t state;                      /* 0..7, see above */
    int32_t methodId;                   /* id of the last request's method */
    uint8_t chunked;                    /* the pending body is chunked */
    uint8_t reserved2[7];
    int64_t contentLength;              /* its length; WBCLIENT_LENGTH_UNTIL_CLOSE: to the end */
    uint8_t connectionClose;            /* the reply asked for close (or cannot be followed) */
    uint8_t reserved3[7];
    uint64_t chunkBytesLeft;            /* unread bytes of the chunk in progress */
    uint64_t bodyBytesRead;             /* body bytes read of the reply in progress */

    /* Closes the socket: state 0, or 7 when none was open.  0. */
    vxStatus (*wbClientClose)(wbclientConnection *conn);
    /* Reads the whole rest of the body.  With a pool: *data gets a buffer of
     * *length bytes from it (none when the body is empty), which the caller
     * frees there.  Without: the body is read and dropped (data and length
     * may be none).  VX_E_ENDOFDATA when nothing was left to read.  Memory
     * grows with the bytes that arrive, whatever Content-Length claims; a
     * reader that must bound a body uses wbClientReadInto. */
    vxStatus (*wbClientReadData)(wbclientConnection *conn, vxmkPool *pool, uint8_t **data,
                                 uint64_t *length);
    /* Reads up to capacity body bytes into buffer; *count gets the bytes
     * placed.  A Content-Length body fills min(capacity, what is left); a
     * chunked or close-delimited body fills the capacity or ends.
     * VX_E_ENDOFDATA once the body has ended and nothing was placed. */
    vxStatus (*wbClientReadInto)(wbclientConnection *conn, void *buffer, uint64_t capacity,
                                 uint64_t *count);
    /* Writes request body bytes (the caller declared their length in its
     * headers), in pieces of at most WBCLIENT_SEND_PIECE bytes. */
    vxStatus (*wbClientSendData)(wbclientConnection *conn, const void *bytes, uint64_t length);
    /* Writes one request head: method (see the method table), path (required
     * unless the connection has urlPath), query without "?" or none, header
     * dictionary (names to VXString or VXU8String values, never changed) or
     * none, expect100.  Opens the connection first in states 0, 6 and 7. */
    vxStatus (*wbClientSendRequest)(wbclientConnection *conn, const char *method,
                                    const char *path, const char *query,
                                    vxDictionaryObject *headers, uint8_t expect100);
    /* Connects the socket (directly, through the HTTP proxy, or through a
     * CONNECT tunnel of the HTTPS proxy).  *detail (may be none) gets 0, the
     * socket creation's status, or the Winsock code of a failed connect. */
    vxStatus (*wbClientOpen)(wbclientConnection *conn, uint32_t *detail);
    /* Reads the reply head: *headers gets a new dictionary of the reply's
     * headers (names matched ignoring case; the caller releases it), *row its
     * status row. */
    vxStatus (*wbClientReadResponse)(wbclientConnection *conn, vxDictionaryObject **headers,
                                     const httpStatusRow **row);
    /* A new connection from the same pool with the same origin, options,
     * proxies, buffer sizes and abort event, and no socket. */
    vxStatus (*wbClientClone)(wbclientConnection *conn, wbclientConnection **out);
    /* Sets the receive and/or send buffer size (0: the system's), on the
     * open socket too. */
    vxStatus (*wbClientSetBufferLength)(wbclientConnection *conn, uint8_t receive, uint8_t send,
                                        int32_t size);

    int32_t socketTimeout;              /* ms; 0: waits end only by the abort event */
    uint32_t reserved4;
    VXHandleInstance *abortEvent;       /* one reference held; handed to every new socket */

    /* Installs an abort event handle (a VXHandleInstance) or none. */
    vxStatus (*wbClientSetAbortEvent)(wbclientConnection *conn, VXHandleInstance *event);
    /* Proxies: https 1 selects httpsProxy (CONNECT tunnels for TLS), 0
     * httpProxy (absolute URIs for plain requests).  A password needs a user. */
    vxStatus (*wbClientSetProxy)(wbclientConnection *conn, const char16_t *host, uint16_t port,
                                 const char16_t *user, const char16_t *password, uint8_t https);
    vxStatus (*wbClientSetProxyU8)(wbclientConnection *conn, const char *host, uint16_t port,
                                   const char *user, const char *password, uint8_t https);
    vxStatus (*wbClientSetProxyStrings)(wbclientConnection *conn, VXU8String *host,
                                        uint16_t port, VXU8String *user, VXU8String *password,
                                        uint8_t https);
    vxStatus (*wbClientClearProxy)(wbclientConnection *conn, uint8_t https);

    wbclientProxy httpProxy;
    wbclientProxy httpsProxy;

    /* Replaces the TLS options (own clone; none clears them).  An open
     * socket keeps those it was opened with. */
    vxStatus (*wbClientSetSSLOptions)(wbclientConnection *conn, const tlsPipeOptions *options);

    /* The module's own: read-ahead of the socket and body bookkeeping. */
    uint8_t *inBuffer;                  /* from the connection's pool, made at the first open */
    uint32_t inStart;                   /* unread bytes are inBuffer[inStart .. inEnd) */
    uint32_t inEnd;
    uint32_t inCapacity;
    uint8_t bodyDone;                   /* the pending body has ended (chunked: last chunk and
                                         * trailers read; close-delimited: end of stream) */
    uint8_t reserved5[3];
    int32_t replyCode;                  /* the numeric code of the last reply head, 0 if none */
    uint32_t reserved6;
};

/* ---- the module instance ------------------------------------------------- */
struct wbclientInstance {
    vxmkModuleHeader header;            /* pool: "wbclient pool" */
    tlspipeInstance *tlspipe;           /* front ends make TLS options lists through it */
    vxstringInstance *vxstring;
    void *vxeeam;
    vxdictionaryInstance *vxdictionary;
    VXInstance *vxinstance;
    void *vxeavl;
    vxmkLogger *logger;                 /* "App.vx.wbclient" */

    vxStatus (*wbClientCreate)(wbclientInstance *inst, vxmkPool *pool, const VXU8String *host,
                               uint16_t port, uint8_t ssl, const tlsPipeOptions *options,
                               wbclientConnection **out);
    vxStatus (*wbClientCreateU8)(wbclientInstance *inst, vxmkPool *pool, const char *host,
                                 uint64_t length, uint16_t port, uint8_t ssl,
                                 const tlsPipeOptions *options, wbclientConnection **out);
    vxStatus (*wbClientCreateWithEndpoint)(wbclientInstance *inst, vxmkPool *pool,
                                           const wbclientEndpoint *endpoint, uint8_t ssl,
                                           const tlsPipeOptions *options,
                                           wbclientConnection **out);
    vxStatus (*wbClientCreateFromURL)(wbclientInstance *inst, vxmkPool *pool,
                                      const VXU8String *url, const tlsPipeOptions *options,
                                      wbclientConnection **out);
    vxStatus (*wbclientCreateFromURLU8)(wbclientInstance *inst, vxmkPool *pool, const char *url,
                                        uint64_t length, const tlsPipeOptions *options,
                                        wbclientConnection **out);
    uint8_t *(*wbClientSHA256)(void *eeam, vxmkPool *pool, uint64_t reserved, const void *bytes,
                               uint64_t length, uint64_t *digestLength, uint32_t *status);
    vxStatus (*wbClientHMACSHA256)(vxstringInstance *strings, void *eeam, vxmkPool *pool,
                                   uint64_t reserved, void *key, void *message, VXData **out);
    vxStatus (*wbClientFormatHTTPDate)(double datetime, VXU8String *string);
    vxStatus (*wbClientFormatISO8601Basic)(vxstringInstance *strings, double datetime,
                                           char *buffer);
    vxStatus (*wbClientFormatDateStamp)(vxstringInstance *strings, double datetime,
                                        char *buffer);
    vxStatus (*wbClientHTTPDateString)(vxstringInstance *strings, double datetime,
                                       vxmkPool *pool, VXU8String **out);
    vxStatus (*wbClientNewSHA256)(VXInstance *instance, void *eeam, vxmkPool *pool,
                                  sha256Cipher **out);
    vxStatus (*wbClientParseHTTPDate)(void *arrays, vxstringInstance *strings, vxmkPool *pool,
                                      const char *text, double *datetime);
    vxStatus (*wbClientParseISO8601)(void *arrays, vxstringInstance *strings, vxmkPool *pool,
                                     const char *text, double *datetime);
    uint8_t *(*wbClientMD5)(vxmkPool *pool, const void *bytes, uint64_t length,
                            uint64_t *digestLength, uint32_t *status);
};

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(httpStatusRow) == 16, "status row: two words and a text");
static_assert(offsetof(wbclientEndpoint, port) == 8 && offsetof(wbclientEndpoint, sslRequired) == 10 &&
                  offsetof(wbclientEndpoint, sslAllowed) == 11,
              "endpoint: host, port, two bytes");
static_assert(sizeof(wbclientProxy) == 32, "proxy: host, port, user, password");
static_assert(offsetof(wbclientConnection, vxstring) == sizeof(vxObjectHeader),
              "connection: module references after the header");
static_assert(offsetof(wbclientConnection, useSSL) == sizeof(vxObjectHeader) + 40,
              "connection: useSSL after the logger");
static_assert(offsetof(wbclientConnection, wbClientClose) ==
                  offsetof(wbclientConnection, bodyBytesRead) + 8,
              "connection: first slots after the body bookkeeping");
static_assert(offsetof(wbclientConnection, socketTimeout) ==
                  offsetof(wbclientConnection, wbClientSetBufferLength) + 8,
              "connection: time-out after the first slots");
static_assert(offsetof(wbclientConnection, httpProxy) ==
                  offsetof(wbclientConnection, wbClientClearProxy) + 8,
              "connection: proxies after the second slots");
static_assert(offsetof(wbclientConnection, wbClientSetSSLOptions) ==
                  offsetof(wbclientConnection, httpsProxy) + sizeof(wbclientProxy),
              "connection: options setter after the proxies");
static_assert(offsetof(wbclientInstance, tlspipe) == sizeof(vxmkModuleHeader),
              "instance: loaded modules after the header");
static_assert(offsetof(wbclientInstance, wbClientCreate) == sizeof(vxmkModuleHeader) + 56,
              "instance: slots after the logger");
#endif

#endif /* WBCLIENT_H */
