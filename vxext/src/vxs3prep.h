/*
 * vxs3prep.h - the request preparer and the signer over the connection and
 * the header dictionary.
 *
 * Every request passes through here before the HTTP client sends it:
 *   1. a header dictionary (exact keys) with the date headers "Date",
 *      "iso8601Date" (pseudo) and "x-amz-date" from one request time, and the
 *      encryption headers (setRequestHeaders);
 *   2. prepareRequest: Accept, Content-Length (64-bit decimal),
 *      x-amz-content-sha256, x-amz-security-token (with a session token),
 *      Host, the pseudo-header "endPointName"; the request path; the
 *      signature (canonicalRequest): "x-amz-scope" (pseudo) and
 *      "Authorization";
 *   3. the caller removes the pseudo-headers (removeSigningHeaders) and sends
 *      the method, conn->requestPath as the path, conn->requestQuery (none:
 *      no query) as the query and the dictionary.  The path and query are the
 *      very texts that were signed.
 *
 * Addressing.  With a bucket, the request goes virtual-host style (Host
 * "bucket.host") when the connection's endpoint is not the test endpoint,
 * the HTTP connection uses TLS or has no HTTP proxy, a TLS connection's
 * bucket name holds no "." (a wildcard certificate covers one label only),
 * and the bucket name is
 * a valid host label sequence (3 to 63 characters of a-z 0-9 "." "-",
 * starting and ending with a letter or digit, no "..", ".-" or "-.", not a
 * dotted address).  Otherwise it goes path style: Host is the endpoint's
 * host and the path is "/" bucket path.  A bucket that is empty, ".", "..",
 * longer than 255 bytes, or holds "/" or a control character is refused
 * (VX_E_INVALID).  Requests on another HTTP connection than the
 * connection's own, or with an alternative connection, use that
 * connection's host and the path alone.  Host carries ":port" when the port
 * is not the scheme's default.
 *
 * Headers.  Names of x-amz-* headers are lower-cased in the dictionary (two
 * that differ only in case are refused), and the values of signed headers
 * are replaced by their canonical form (trimmed, blank runs folded), so what
 * is sent is what was signed.  Any header value holding a control character
 * (other than tab) or DEL, and any name that is not an HTTP token, is
 * refused with VX_E_INVALID before anything is signed.
 *
 * Signed headers: content-md5, host, range and every x-amz-* header (not the
 * pseudo-header x-amz-scope).  Accept, Content-Length, Date and the others
 * are not signed.
 */
#ifndef VXS3_PREP_H
#define VXS3_PREP_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "vxs3.h"
#include "vxs3sign.h"
#include "wbclient.h"

/* The server-side encryption header names: for the object written or read,
 * and for the source of a copy.  Rows: 0 KMS algorithm, 1 KMS key id,
 * 2 KMS context, 3 customer key, 4 customer algorithm, 5 customer key MD5. */
extern const char *const sseHeaderNames[6];
extern const char *const sseCopySourceHeaderNames[6];

/* A new dictionary with the date headers and the encryption headers of the
 * object (sseHeaderNames).  *out is none on failure. */
vxStatus setRequestHeaders(vxs3Connection *conn, double requestTime, void *customerKey,
                           const char *algorithm, const char *kmsKeyId, const char *kmsContext,
                           vxDictionaryObject **out);

/* The encryption headers alone, into an existing dictionary, with either
 * table of names. */
vxStatus addEncryptionHeaders(vxs3Connection *conn, vxDictionaryObject *headers,
                              const char *const names[6], void *customerKey,
                              const char *algorithm, const char *kmsKeyId,
                              const char *kmsContext);

/* Fills and signs headers (which already hold the date headers); sets
 * conn->requestPath and conn->requestQuery.  http: the HTTP connection the
 * request goes on when it is not the connection's own (none: its own). */
vxStatus prepareRequest(vxs3Connection *conn, wbclientConnection *http,
                        wbclientConnection *alternative, vxDictionaryObject *headers,
                        const char *method, const char *bucket, const char *path,
                        const char *query, VXU8String *payloadHash, uint64_t contentLength);

/* Signs: adds "x-amz-scope" and "Authorization" to headers.  inspect (may
 * be none) receives every intermediate.  VX_E_INVALID without Host (and
 * without alternative), for a header value of another type than a string
 * object, and for the refusals of the header rules above. */
vxStatus canonicalRequest(vxs3Connection *conn, wbclientConnection *alternative,
                          const char *method, const char *path, const char *bucket,
                          const char *query, vxDictionaryObject *headers,
                          vxs3sign::SigningResult *inspect = nullptr);

/* Overwrites, in place, the values of the customer-key headers (and their
 * MD5 digests, for the object and for the source of a copy) that the
 * preparer made; the request loop calls it before the last release of a
 * request's dictionary so no key text is left in freed memory. */
void wipeSecretHeaders(vxdictionaryInstance *dictionaries, vxDictionaryObject *headers);

/* Removes "endPointName", "iso8601Date" and "x-amz-scope". */
void removeSigningHeaders(vxdictionaryInstance *dictionaries, vxDictionaryObject *headers);

/* Reopens a kept-alive HTTP connection when it is closed, has served
 * VXS3_REOPEN_AFTER_REQUESTS requests since its open, or has been idle
 * VXS3_REOPEN_AFTER_IDLE seconds or more; *openStatus gets the open's
 * detail.  0 when the connection may be used. */
vxStatus ensureConnected(wbclientConnection *http, uint32_t *openStatus);

/* 0, or VX_E_INVALID for a customer key with a KMS key id or context, or a
 * KMS key id with an algorithm. */
vxStatus checkEncryptionArgs(void *customerKey, const char *algorithm, const char *kmsKeyId,
                             const char *kmsContext);

namespace vxs3prep {

/* 1 when the bucket may be written in front of the host name. */
bool hostStyleBucket(std::string_view bucket);

/* 1 when the bucket may be named in a request at all. */
bool usableBucket(std::string_view bucket);

/* The Host text of an HTTP connection: host, and ":port" when the port is
 * not its scheme's default. */
std::string hostText(const wbclientConnection *http);

}  // namespace vxs3prep

namespace vxs3signreq {

/* Digests over the HTTP client's slots (vxs3signreq.cpp). */
class WbclientDigests : public vxs3sign::Digests {
public:
    WbclientDigests(wbclientInstance *wb, vxstringInstance *strings, VXInstance *instance,
                    vxmkPool *pool)
        : wb_(wb), strings_(strings), instance_(instance), pool_(pool) {}
    vxStatus sha256(const void *data, size_t length, uint8_t digest[32]) const override;
    vxStatus hmacSha256(const void *key, size_t keyLength, const void *message,
                        size_t messageLength, uint8_t digest[32]) const override;

private:
    wbclientInstance *wb_;
    vxstringInstance *strings_;
    VXInstance *instance_;
    vxmkPool *pool_;
};

}  // namespace vxs3signreq

#endif /* VXS3_PREP_H */
