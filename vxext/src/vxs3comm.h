/*
 * vxs3comm.h - the request loop every operation of a vxs3Connection sends
 * its REST requests through, the reconnect rule, and the small reply helpers
 * the operations share.
 *
 * One request, at most three tries:
 *
 *   1. the payload hash (SHA-256 of the body, lower-case hexadecimal), once;
 *   2. a header dictionary with the date headers "Date", "iso8601Date" and
 *      "x-amz-date" of the one start time (setRequestHeaders of vxs3prep.h),
 *      then the operation's own headers (Request::addHeaders), once;
 *   3. prepareRequest of vxs3prep.h (Accept, Content-Length, payload hash,
 *      session token, Host, signature; the path and query to send land in
 *      conn->requestPath and conn->requestQuery), once,
 *      then the signing pseudo-headers are removed: every try sends the same
 *      dictionary with the same date and signature;
 *   4. each try: the reconnect rule (ensureConnected), the request head, the
 *      reply head (with Request::expect100 the 100 reply first, then the
 *      body, then the final head), then Request::onReply, which reads the
 *      body and says how the try ended.
 *
 * How a try ends:
 *   - Outcome::done(status): the reply was answered (0 or a mapped error
 *     status); the loop ends with that status and never retries it.
 *   - Outcome::failed(status): a transport failure of the send, a head read
 *     or a body read.  The loop closes the HTTP connection; when the status
 *     is one of the six transient ones (isRetryable) the retry message is
 *     logged at level 2 and the next try starts, otherwise the loop ends with
 *     it.  After the last try the loop ends with the last try's status.
 *   - A failed open ends the operation at once with the open's status: it is
 *     not retried and the HTTP connection is not closed.
 *
 * The reconnect rule, before each try: states 0, 6 and 7 open; 90 requests
 * since the last open, or 18 seconds idle, close and open; otherwise the
 * connection is used as it is.
 *
 * Reply bodies.  An error body is read into the connection's pool (never
 * into the caller's buffer or file), at most kErrorBodyLimit bytes: a longer
 * claim is not read, the connection is closed and the reply's own status
 * stands.  A 404 ends the operation with WBCLIENT_HTTP_404, or with the
 * status of its Error document when that names something else than the key
 * as missing (notFoundStatus); the service's Message, when it sent one, is
 * kept in conn->lastErrorText; the HTTP connection is closed.
 *
 * Threads: the loop runs on the calling thread and uses the HTTP connection
 * without locks: a connection is used by one thread at a time.
 *
 * No exception leaves runRequestLoop: callbacks may throw (std::bad_alloc),
 * which ends the operation with VX_E_NOMEM.
 */
#ifndef VXS3_COMM_H
#define VXS3_COMM_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

#include "tlspipe.h"
#include "vx/vxitcp.h"
#include "vxs3internal.h"
#include "vxs3prep.h"
#include "wbclient.h"

namespace vxs3comm {

/* ---- numbers of the loop --------------------------------------------------- */
constexpr int kTries = VXS3_REQUEST_TRIES;                 /* 3 */
constexpr uint64_t kReopenAfterRequests = VXS3_REOPEN_AFTER_REQUESTS; /* 90 */
constexpr double kReopenAfterIdle = VXS3_REOPEN_AFTER_IDLE; /* 18.0 seconds */
constexpr uint64_t kErrorBodyLimit = 1024 * 1024;          /* bytes of an error body read */
constexpr uint64_t kDocumentLimit = 64ull * 1024 * 1024;   /* bytes of a reply document read */
constexpr uint64_t kNoBodyLimit = UINT64_MAX;              /* an object body of unknown size */

/* The transient transport statuses, the only ones tried again. */
constexpr vxStatus kClientTransient1 = 0x8bbff805u;  /* of the HTTP client's range */
constexpr vxStatus kClientTransient2 = 0x8bbff807u;  /* of the HTTP client's range */
constexpr vxStatus kSocketError = VX_ITCP_E_SOCKET;  /* the framework socket's error */
constexpr vxStatus kSocketStatus = 0x803fd067u;      /* the framework socket's status */
constexpr vxStatus kRetryable[7] = {kClientTransient1, kClientTransient2, kSocketError,
                                    kSocketStatus,
                                    TLSPIPE_CONNABORTED,  /* connection aborted */
                                    TLSPIPE_CONNRESET,    /* reset; also a read of 0 bytes */
                                    TLSPIPE_TIMEDOUT};    /* the peer was silent too long */
bool isRetryable(vxStatus status);

/* The reconnect rule above (::ensureConnected of the preparer), then the
 * open when the rule asks for one.  Returns 0, or the open's status
 * (WBCLIENT_E_ALREADY_OPEN counts as 0); *openStatus (may be none) gets the
 * open's detail. */
vxStatus ensureConnected(wbclientConnection *http, uint32_t *openStatus);

/* The entry steps every public operation takes first: the level-3 trace
 * line with its name (source "vxext/src/vxs3comm") and the release of
 * conn->lastErrorText.  The trace text is a plain text, not a format. */
void beginOperation(vxs3Connection *conn, const char16_t *trace);
void trace(vxs3Connection *conn, const char16_t *text);

/* The logger of the connection's instance (the module's when none). */
vxmkLogger *loggerOf(const vxs3Connection *conn);

/* ---- one try's reply ------------------------------------------------------- */
struct Reply {
    vxs3Connection *conn = nullptr;
    wbclientConnection *http = nullptr;     /* the HTTP connection the try used */
    vxDictionaryObject *headers = nullptr;  /* the reply's headers (the loop releases them) */
    const httpStatusRow *row = nullptr;     /* its status row */
    int code = 0;                           /* its HTTP code */
    int attempt = 0;                        /* 0, 1, 2 */
    bool expected100 = false;               /* the request carried Expect: 100-continue */
    bool bodySent = false;                  /* ... and the body went after the 100 */

    /* The value of a reply header (names ignore case); false when absent. */
    bool header(std::string_view name, std::string_view &value) const;
    vxStatus rowStatus() const { return row ? row->status : VX_E_FAIL; }
};

struct Outcome {
    enum Kind { Done, Failed } kind = Done;
    vxStatus status = VX_OK;
    static Outcome done(vxStatus s) { return Outcome{Done, s}; }
    static Outcome failed(vxStatus s) { return Outcome{Failed, s}; }
};

using HeaderFn = std::function<vxStatus(vxDictionaryObject *headers)>;
using BodyFn = std::function<vxStatus(wbclientConnection *http)>;
using ReplyFn = std::function<Outcome(Reply &reply)>;
/* Writes the retry line(s) of a failed try that is retryable; last: no try
 * follows. */
using RetryLogFn = std::function<void(int attempt, vxStatus status, bool last)>;

/* The body the default reply handling hands out on success. */
struct BodyOut {
    vxmkPool *pool = nullptr;               /* none: the connection's pool */
    uint8_t *data = nullptr;                /* none for an empty body */
    uint64_t length = 0;
};

struct Request {
    vxs3Connection *conn = nullptr;
    /* The HTTP connection to send through: none for the connection's own;
     * another one (an accelerate connection) is treated as foreign by the
     * preparer (its host is the Host header). */
    wbclientConnection *http = nullptr;
    const char *method = "GET";
    const char *bucket = nullptr;           /* none: a request without a bucket */
    const char *path = "/";                 /* unencoded, begins with "/" */
    const char *query = nullptr;            /* without "?"; none: no query */

    /* The body: hashed for x-amz-content-sha256 and sent after the head (or
     * after the 100 reply).  none with length 0: no body. */
    const void *payload = nullptr;
    uint64_t payloadLength = 0;
    /* A payload hash computed by the caller (a file hashed in pieces); when
     * given, payload is not hashed.  Not released by the loop. */
    const VXU8String *payloadHash = nullptr;
    /* Content-Length to declare; UINT64_MAX: payloadLength. */
    uint64_t contentLength = UINT64_MAX;
    /* Sends the body in place of payload (a file read in pieces). */
    BodyFn sendBody;

    /* The operation's headers, added after the date headers.  Failure ends
     * the operation with that status before anything is sent. */
    HeaderFn addHeaders;
    bool expect100 = false;

    /* The reply handling of one try.  none: defaultReply with the codes
     * below. */
    ReplyFn onReply;
    int successCodes[4] = {200, 0, 0, 0};   /* 0 ends the list */
    bool errorDocumentIn200 = false;        /* a 200 whose body is an Error document fails */
    BodyOut *bodyOut = nullptr;             /* success body wanted (else it is dropped) */

    /* Retry line at level 2, one %x for the status.  none: a generic line.
     * logRetry, when given, writes instead. */
    const char16_t *retryMessage = nullptr;
    RetryLogFn logRetry;
    int tries = kTries;                     /* 1 for requests that are never retried */
    double startTime = 0;                   /* framework datetime; 0: taken at the call */
};

/* Runs the request.  Returns 0 or the status of the operation (see above).
 * conn->lastErrorText is not cleared here (beginOperation does that). */
vxStatus runRequestLoop(Request &request);

/* ---- reply helpers for ReplyFn ------------------------------------------- */

/* The default handling: 404 -> notFound; the body read into the pool of
 * bodyOut (or the connection's) - a read failure other than end of data is a
 * failed try; a success code ends with 0 (with errorDocumentIn200, a body
 * that is an XML Error document ends with its mapped status instead) and
 * hands the body to bodyOut; any other code ends with errorReply. */
Outcome defaultReply(const Request &request, Reply &reply);

/* A 404: the body (bounded) gives the service's Message to lastErrorText;
 * the HTTP connection is closed; done(notFoundStatus of the mapped body). */
Outcome notFound(Reply &reply);

/* The status of a 404 reply from the mapping of its body: an Error document
 * that names what is missing besides the key (NoSuchBucket, NoSuchUpload,
 * ...) gives its own status; a missing key, a body that is no Error document
 * and a code the table does not know give WBCLIENT_HTTP_404, which the
 * callers that ask whether an object exists test for. */
vxStatus notFoundStatus(vxStatus mapped);

/* An error reply: the body is read into the connection's pool (bounded, see
 * above) and mapped (errorResponseStatusFor); a failed body read is a failed
 * try. */
Outcome errorReply(Reply &reply);

/* Reads the whole body into pool (none: the connection's).  End of data is
 * an empty body (status 0, *data none, *length 0).  Memory grows with the
 * bytes that arrive; a body (or a Content-Length) beyond limit closes the
 * connection and fails with WBCLIENT_E_BODY_LIMIT. */
vxStatus readBody(Reply &reply, vxmkPool *pool, uint8_t **data, uint64_t *length,
                  uint64_t limit = kDocumentLimit);

/* Reads and drops what is left of the body (the connection stays usable);
 * a failure closes the connection. */
vxStatus discardBody(Reply &reply);

/* The mapped status of an XML Error document in a success reply's body, or
 * 0 when the body is not one.  Sets lastErrorText when it is. */
vxStatus errorDocumentStatus(vxs3Connection *conn, vxDictionaryObject *headers,
                             const void *body, uint64_t length);

/* Closes the HTTP connection of a reply. */
void closeHttp(wbclientConnection *http);

/* ---- payload hashes and headers -------------------------------------------- */

/* *out = a new 8-bit string (connection's pool) with the lower-case
 * hexadecimal SHA-256 of length bytes (none with 0: of zero bytes). */
vxStatus payloadHash(vxs3Connection *conn, const void *data, uint64_t length,
                     VXU8String **out);

/* Sets one header to a new 8-bit string holding the value (the dictionary
 * keeps its own reference). */
vxStatus setHeader(vxs3Connection *conn, vxDictionaryObject *headers, std::string_view name,
                   std::string_view value);

/* The encryption headers of a request that writes or reads an object:
 *   a KMS key id given: "x-amz-server-side-encryption" "aws:kms", the key id
 *     (when not empty) and the Base64 of the context (when given);
 *   else a customer key given: the algorithm ("AES256" when none), the
 *     Base64 of the key and the Base64 of the key's MD5;
 *   else none.
 * withKms false (GET and HEAD): the KMS headers are never sent, only the
 * customer-key headers.  A key object that is neither a VXData nor a
 * VXU8String, or an algorithm text that is not a valid header value, gives
 * VX_E_INVALID.  Nothing about the key reaches the log. */
vxStatus addEncryptionHeaders(vxs3Connection *conn, vxDictionaryObject *headers,
                              const void *key, const char *algorithm, const char *kmsKeyId,
                              const char *kmsContext, bool withKms);

/* Content-Length of a reply as its leading decimal digits: VX_E_FAIL without
 * a leading digit (or beyond 64 bits); *present false when absent. */
vxStatus contentLengthOf(const Reply &reply, bool *present, uint64_t *value);

/* 1 when path ends with "/" or is "/". */
bool isDirectoryPath(const char *path);

/* A query value (a version id, a prefix, a token) encoded for a query text:
 * every byte but A-Z a-z 0-9 - _ . ~ as %XX, so "&", "=", "+" and "/" in the
 * value cannot change the query's shape. */
std::string queryValue(std::string_view value);

/* ---- the encryption of a transfer ------------------------------------------------ */
/* The encryption arguments of a transfer (each may be none). */
struct Encryption {
    void *key = nullptr;                    /* VXData or VXU8String: customer key bytes */
    const char *algorithm = nullptr;        /* none: "AES256" */
    const char *kmsKeyId = nullptr;
    const char *kmsContext = nullptr;
};

}  // namespace vxs3comm

/* ---- the parallel engine's entries ------------------------------------------------ */
/* The GET and PUT families hand large transfers to these (vxs3parallel.cpp).
 * Arguments as their callers pass them:
 *   getDataParallel: *data gets a buffer of *size bytes from pool (in: the
 *     object's length; 0 on failure); workers fetch block bytes each, the
 *     last block + remainder.
 *   getDataRangeParallel: block x (threads - 1) + block + remainder bytes
 *     from start into buffer.
 *   putDataParallel: a multipart upload of size bytes in parts dealt to
 *     threads workers.
 *   parallelSizing: threads and block for a transfer of total bytes (upload
 *     1: putThreads, else getThreads). */
vxStatus getDataParallel(vxs3Connection *conn, vxmkPool *pool, const char *bucket,
                         const char *path, void **data, uint64_t *size, uint64_t block,
                         uint64_t remainder, int32_t threads, const vxs3comm::Encryption &enc);
vxStatus getDataRangeParallel(vxs3Connection *conn, const char *bucket, const char *path,
                              uint8_t *buffer, uint64_t start, uint64_t length, uint64_t block,
                              uint64_t remainder, int32_t threads,
                              const vxs3comm::Encryption &enc);
vxStatus putDataParallel(vxs3Connection *conn, const char *bucket, const char *path,
                         int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                         const char *redirect, uint8_t reducedRedundancy, const uint8_t *data,
                         uint64_t size, uint64_t block, int32_t threads,
                         const vxs3comm::Encryption &enc);
void parallelSizing(vxs3Connection *conn, uint64_t total, uint8_t upload, uint64_t *block,
                    int32_t *threads);

#endif /* VXS3_COMM_H */
