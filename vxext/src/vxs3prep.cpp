// vxs3prep: the request preparer - date and encryption headers, Accept,
// Content-Length, payload hash, session token, Host and addressing, the
// request path and query as signed - and its small helpers.
#include "vxs3prep.h"

#include <string.h>

#include <charconv>
#include <string>

#include "vxs3internal.h"
#include "vxsupport.h"

// Builds the headers, host and path a request is signed and sent with. setRequestHeaders makes a
// dictionary with the dates and encryption headers; prepareRequest then adds the rest, chooses
// where the bucket goes and calls canonicalRequest, keeping the resulting path and query on the
// connection. vxs3BuildRequestHeaders runs the same preparation for an empty body with dates its
// caller gives. Some entries serve signing only and are taken out by removeSigningHeaders, while
// wipeSecretHeaders clears customer key material from the dictionary. Functions return a status
// and mostly stop at the first failure.
#define VXS3_COMM_SOURCE "vxext/src/vxs3comm"

// The order is part of the contract: addEncryptionHeaders writes by index (0 scheme, 1 KMS key id,
// 2 KMS context, 3 customer key, 4 algorithm, 5 key digest) and wipeSecretHeaders clears rows 3
// and 5. Moving a row would send the key under another name and leave it unwiped.
const char *const sseHeaderNames[6] = {
    "x-amz-server-side-encryption",
    "x-amz-server-side-encryption-aws-kms-key-id",
    "x-amz-server-side-encryption-context",
    "x-amz-server-side-encryption-customer-key",
    "x-amz-server-side-encryption-customer-algorithm",
    "x-amz-server-side-encryption-customer-key-md5",
};
// Same row order as the table above, so either can be passed to addEncryptionHeaders; rows 1 and 2
// have the same names in both.
const char *const sseCopySourceHeaderNames[6] = {
    "x-amz-copy-source-server-side-encryption",
    "x-amz-server-side-encryption-aws-kms-key-id",
    "x-amz-server-side-encryption-context",
    "x-amz-copy-source-server-side-encryption-customer-key",
    "x-amz-copy-source-server-side-encryption-customer-algorithm",
    "x-amz-copy-source-server-side-encryption-customer-key-md5",
};

namespace vxs3prep {

// The loose check, for a bucket that may go into the path: a slash or a dot segment would change
// which path is meant, and control bytes are refused. Upper-case letters and underscores pass here
// but fail hostStyleBucket, so such buckets are addressed by path.
bool usableBucket(std::string_view b) {
    if (b.empty() || b.size() > 255 || b == "." || b == "..") return false;
    for (unsigned char c : b)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// The strict check, for a bucket that becomes the front of a host name. A false result is no
// error: prepareRequest then puts the bucket into the path.
bool hostStyleBucket(std::string_view b) {
    if (b.size() < 3 || b.size() > 63) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // Besides being a naming rule, this keeps the b[i - 1] and b[i + 1] reads below inside the
    // name.
    if (!alnum(b.front()) || !alnum(b.back())) return false;
    bool allDigitsAndDots = true;
    int dots = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        char c = b[i];
        if (!alnum(c) && c != '.' && c != '-') return false;
        if (c == '.') {
            ++dots;
            char prev = b[i - 1], next = b[i + 1];  // not at the ends: checked above
            if (prev == '.' || prev == '-' || next == '.' || next == '-') return false;
        }
        if (!(c == '.' || (c >= '0' && c <= '9'))) allDigitsAndDots = false;
    }
    // A dotted address would name a host, not a bucket.
    if (allDigitsAndDots && dots == 3) return false;
    return true;
}

// Gives the text for the Host header, with the port only where the scheme does not imply it: 443
// is left out under TLS but written on a plain connection. A missing connection or host gives an
// empty text, which prepareRequest refuses.
std::string hostText(const wbclientConnection *http) {
    if (!http || !http->host) return std::string();
    std::string out(http->host->chars, http->host->length);
    uint16_t port = http->port;
    // Both flags must be set for the connection to count as TLS here.
    bool tls = http->useSSL && http->sslAllowed;
    bool standard = port == WBCLIENT_DEFAULT_PORT || port == 0 || (tls && port == 443) ||
                    (!tls && port == 80);
    if (!standard) {
        // An IPv6 literal goes in brackets when a port follows.
        if (out.find(':') != std::string::npos && out.front() != '[') out = "[" + out + "]";
        out += ":" + std::to_string(port);
    }
    return out;
}

}  // namespace vxs3prep

namespace {

// The endpoint row's Host text, for a connection without an HTTP connection.
std::string rowHostText(const vxs3Endpoint *row) {
    // The row is read without a TLS flag, so both 80 and 443 count as standard, unlike in
    // hostText.
    if (!row || !row->host) return std::string();
    std::string out = row->host;
    if (row->port != WBCLIENT_DEFAULT_PORT && row->port != 0 && row->port != 80 &&
        row->port != 443)
        out += ":" + std::to_string(row->port);
    return out;
}

// The value travels with its length and needs no terminating zero; prepareRequest relies on this
// for Content-Length, whose digits sit unterminated in a buffer.
vxStatus setText(vxdictionaryInstance *d, vxDictionaryObject *headers, const char *name,
                 std::string_view value) {
    return d->vxDictionarySetText(d, headers, name, -1, value.data(),
                                  static_cast<int64_t>(value.size()));
}

// Replaces *slot by a new string of text (none when text is none).
vxStatus replaceString(vxs3Instance *inst, vxmkPool *pool, VXU8String *&slot,
                       const std::string *text) {
    // The old string is released and the slot cleared before the new one is made, so the slot
    // never keeps a released pointer.
    if (slot) vxObjectRelease(slot);
    slot = nullptr;
    if (!text) return VX_OK;
    return inst->vxstring->vxU8StringNew(inst->vxstring, &slot, pool, text->data(),
                                         static_cast<int64_t>(text->size()));
}

// prepareRequest keeps the bucket in the path for this region, even when its name would fit a host
// name.
bool isTestEndpoint(const vxs3Connection *conn) {
    return conn->endpoint && conn->endpoint->regionCode == VXS3_REGION_TEST;
}

// Sets name to the Base64 text of the bytes.
vxStatus setBase64(vxs3Instance *inst, vxmkPool *pool, vxDictionaryObject *headers,
                   const char *name, const void *bytes, uint64_t length) {
    VXU8String *text = nullptr;
    vxStatus st = inst->vxstring->vxStringBase64Encode(inst->vxstring, bytes, length, pool, &text);
    if (st) return st;
    st = inst->vxdictionary->vxDictionarySet(inst->vxdictionary, headers, name, -1, text);
    // Not in the dictionary: the text (a customer key's) is wiped here.
    if (st && !(text->flags & VX_STRING_VIEW)) vxs3sign::wipe(text->chars, text->capacity);
    // Drops the local reference whether or not the set succeeded; after a success the dictionary's
    // own reference must keep the text alive.
    vxObjectRelease(text);
    return st;
}

// A new dictionary with "Date", "iso8601Date" and "x-amz-date" of one time.
vxStatus dateHeaders(vxs3Connection *conn, double requestTime, vxDictionaryObject **out) {
    *out = nullptr;
    // All three values come from one requestTime. Reading the clock for each could put the day
    // stamp and the full time on different sides of midnight, and the signature would not match.
    vxs3Instance *inst = conn->instance;
    wbclientInstance *wb = inst->wbclient;
    vxdictionaryInstance *d = inst->vxdictionary;
    vxmkPool *pool = conn->header.pool;
    if (!wb) return VX_E_NOTAVAIL;
    vxDictionaryObject *headers = nullptr;
    vxStatus st = d->vxDictionaryCreate(d, pool, VXDICTIONARY_EXACT, &headers);
    if (st) return st;
    VXU8String *date = nullptr;
    st = wb->wbClientHTTPDateString(inst->vxstring, requestTime, pool, &date);
    if (!st) {
        st = d->vxDictionarySet(d, headers, "Date", 4, date);
        vxObjectRelease(date);
    }
    // Room for YYYYMMDD and for YYYYMMDDTHHMMSSZ, 8 and 16 characters, each with its terminating
    // zero.
    char stamp[9] = {0}, basic[17] = {0};
    if (!st) st = wb->wbClientFormatDateStamp(inst->vxstring, requestTime, stamp);
    if (!st) st = setText(d, headers, "iso8601Date", stamp);
    if (!st) st = wb->wbClientFormatISO8601Basic(inst->vxstring, requestTime, basic);
    if (!st) st = setText(d, headers, "x-amz-date", basic);
    // A half-filled dictionary is not handed out: it is released here and *out stays none.
    if (st) {
        vxObjectRelease(headers);
        return st;
    }
    *out = headers;
    return VX_OK;
}

}  // namespace

// Adds the headers of one encryption kind, chosen by which pointers are given. A KMS key id wins
// over a customer key, and with neither nothing is added and the call succeeds. A failure may
// leave some headers already set, so the caller should discard the dictionary, as
// setRequestHeaders does.
vxStatus addEncryptionHeaders(vxs3Connection *conn, vxDictionaryObject *headers,
                              const char *const names[6], void *customerKey,
                              const char *algorithm, const char *kmsKeyId,
                              const char *kmsContext) {
    if (!conn || !conn->instance || !headers || !names) return VX_E_INVALID;
    vxs3Instance *inst = conn->instance;
    vxdictionaryInstance *d = inst->vxdictionary;
    vxmkPool *pool = conn->header.pool;
    // The pointer decides, not the text: an empty key id still asks for KMS, sending "aws:kms"
    // without a key id header.
    if (kmsKeyId) {
        vxStatus st = setText(d, headers, names[0], "aws:kms");
        if (!st && *kmsKeyId) st = setText(d, headers, names[1], kmsKeyId);
        if (!st && kmsContext) st = setBase64(inst, pool, headers, names[2], kmsContext,
                                              strlen(kmsContext));
        return st;
    }
    if (!customerKey) return VX_OK;
    const uint8_t *bytes = nullptr;
    uint64_t length = 0;
    // Turns the caller's key object into plain bytes; an object it cannot read makes the arguments
    // invalid.
    if (!vxs3lib::keyBytes(customerKey, &bytes, &length)) return VX_E_INVALID;
    wbclientInstance *wb = inst->wbclient;
    if (!wb) return VX_E_NOTAVAIL;
    vxStatus st = setText(d, headers, names[4], algorithm ? algorithm : "AES256");
    if (!st) st = setBase64(inst, pool, headers, names[3], bytes, length);
    if (st) return st;
    uint64_t digestLength = 0;
    uint32_t mdStatus = VX_OK;
    // The digest is taken over the raw key bytes, not over their Base64 text, and is then itself
    // sent as Base64.
    uint8_t *digest = wb->wbClientMD5(pool, bytes, length, &digestLength, &mdStatus);
    // No digest is a failure even when the status says success; it is then reported as lack of
    // memory.
    if (!digest) return mdStatus ? mdStatus : VX_E_NOMEM;
    st = setBase64(inst, pool, headers, names[5], digest, digestLength);
    // Cleared before the memory returns to the pool, where a later allocation could otherwise find
    // it.
    vxs3sign::wipe(digest, digestLength);
    vxmkPoolFree(pool, digest);
    return st;
}

// The first step of a request: the dictionary in *out belongs to the caller, who passes it on to
// prepareRequest and releases it. *out is none after any failure.
vxStatus setRequestHeaders(vxs3Connection *conn, double requestTime, void *customerKey,
                           const char *algorithm, const char *kmsKeyId, const char *kmsContext,
                           vxDictionaryObject **out) {
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    if (!conn || !conn->instance) return VX_E_INVALID;
    vxDictionaryObject *headers = nullptr;
    vxStatus st = dateHeaders(conn, requestTime, &headers);
    if (st) return st;
    st = addEncryptionHeaders(conn, headers, sseHeaderNames, customerKey, algorithm, kmsKeyId,
                              kmsContext);
    if (st) {
        vxObjectRelease(headers);
        return st;
    }
    *out = headers;
    return VX_OK;
}

// Completes headers that already hold the dates, and sets conn->requestPath and
// conn->requestQuery. http is the connection to send on, where none means the connection's own;
// alternative, when given, only replaces the Host. A bucket of none is a request without a bucket,
// but an empty one is refused. payloadHash must already describe the body.
vxStatus prepareRequest(vxs3Connection *conn, wbclientConnection *http,
                        wbclientConnection *alternative, vxDictionaryObject *headers,
                        const char *method, const char *bucket, const char *path,
                        const char *query, VXU8String *payloadHash, uint64_t contentLength) {
    if (!conn || !conn->instance || !headers || !method || !payloadHash || !conn->endpoint)
        return VX_E_INVALID;
    vxs3Instance *inst = conn->instance;
    vxdictionaryInstance *d = inst->vxdictionary;
    vxmkPool *pool = conn->header.pool;
    // String building can throw; caught below, that becomes VX_E_NOMEM and no exception reaches
    // the caller.
    try {
        wbclientConnection *own = conn->httpConnection;
        // A connection other than the conn's own names its host itself, so the bucket goes neither
        // into that host nor into the path.
        bool foreign = http && http != own;
        std::string_view bucketName = bucket ? std::string_view(bucket) : std::string_view();
        if (bucket && !vxs3prep::usableBucket(bucketName)) return VX_E_INVALID;

        vxStatus st = setText(d, headers, "Accept", "*/*");
        // A 64-bit number has at most 20 digits, so the conversion always fits and its error code
        // can be ignored.
        char length[24];
        auto [end, ec] = std::to_chars(length, length + sizeof length, contentLength);
        (void)ec;
        if (!st) st = setText(d, headers, "Content-Length", std::string_view(length, end - length));
        if (!st) st = d->vxDictionarySet(d, headers, "x-amz-content-sha256", -1, payloadHash);
        if (!st && conn->sessionToken)
            st = d->vxDictionarySet(d, headers, "x-amz-security-token", -1, conn->sessionToken);
        if (st) return st;

        // Host and addressing.
        std::string requestPath = path && *path ? path : "/";
        // An empty path has become "/" above; "a/b" becomes "/a/b", so the bucket can be put in
        // front without a separator.
        if (requestPath.front() != '/') requestPath.insert(requestPath.begin(), '/');
        std::string host;
        const wbclientConnection *origin = foreign ? http : own;
        std::string originHost = origin ? vxs3prep::hostText(origin) : rowHostText(conn->endpoint);
        // The first match decides: the alternative's host, then a foreign connection's, then the
        // bucket's addressing. In the first two cases the path stays as given, so any bucket it
        // needs must already be in it.
        if (alternative) {
            host = vxs3prep::hostText(alternative);
        } else if (foreign) {
            host = originHost;
        } else if (bucket) {
            bool plainProxy = own && !own->useSSL && own->httpProxy.host;
            // Over TLS a dotted bucket goes path style: "a.b.host" is no
            // name the service's wildcard certificate "*.host" matches.
            bool dottedOverTls = own && own->useSSL &&
                                 std::string_view(bucketName).find('.') != std::string_view::npos;
            // For bucket "logs" and path "/a", host style gives a Host of "logs." plus the
            // endpoint host and keeps "/a"; path style keeps the endpoint host and asks for
            // "/logs/a".
            if (!isTestEndpoint(conn) && !plainProxy && !dottedOverTls &&
                vxs3prep::hostStyleBucket(bucketName)) {
                host = std::string(bucketName) + "." + originHost;
            } else {
                host = originHost;
                requestPath = "/" + std::string(bucketName) + requestPath;
            }
        } else {
            host = originHost;
        }
        if (host.empty()) return VX_E_INVALID;
        st = setText(d, headers, "Host", host);
        // Carries the signing region along in the dictionary, empty when the row has none. It is
        // no header for the service and has to be removed by removeSigningHeaders before sending.
        if (!st) st = setText(d, headers, "endPointName",
                              conn->endpoint->signingRegion ? conn->endpoint->signingRegion : "");
        if (st) return st;

        // Cleared before canonicalRequest, so a failure there does not leave the previous
        // request's path and query on the connection.
        vxs3lib::drop(conn->requestPath);
        vxs3lib::drop(conn->requestQuery);
        vxs3sign::SigningResult signing;
        // Comes after Host and all other headers are in place, since the canonical form is built
        // from them; a signed header changed later would no longer match its signature.
        st = canonicalRequest(conn, alternative, method, requestPath.c_str(), bucket, query,
                              headers, &signing);
        if (st) return st;
        // The canonical forms are stored, not the caller's text, so what is sent is encoded
        // exactly as it was signed.
        st = replaceString(inst, pool, conn->requestPath, &signing.canonicalUri);
        // Without a query requestQuery stays none rather than becoming an empty string.
        if (!st && !signing.canonicalQuery.empty())
            st = replaceString(inst, pool, conn->requestQuery, &signing.canonicalQuery);
        return st;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Overwrites the texts in place and leaves the entries in the dictionary, so it must run only once
// the headers are no longer needed. Both name tables are covered, so a copy's source key is
// cleared as well.
void wipeSecretHeaders(vxdictionaryInstance *d, vxDictionaryObject *headers) {
    if (!d || !headers) return;
    for (const char *const *names : {sseHeaderNames, sseCopySourceHeaderNames}) {
        // Rows 3 and 5 are the customer key and its digest; the other rows hold no key material.
        for (int row : {3, 5}) {
            void *value = nullptr;
            if (!d->vxDictionaryGet(d, headers, names[row], -1, &value) ||
                !vxObjectIsA(value, VXU8STRING_TYPE))
                continue;
            auto *s = static_cast<VXU8String *>(value);
            if (s->flags & VX_STRING_VIEW) continue;
            // The whole capacity is cleared, not just the current length, so bytes left behind the
            // text go too.
            vxs3sign::wipe(s->chars, s->capacity);
        }
    }
}

// Call it after signing, which still needs these entries, and before sending. x-amz-date stays,
// being a real request header. The numbers are the name lengths and must change with the names.
void removeSigningHeaders(vxdictionaryInstance *d, vxDictionaryObject *headers) {
    if (!d || !headers) return;
    d->vxDictionaryRemove(d, headers, "endPointName", 12);
    d->vxDictionaryRemove(d, headers, "iso8601Date", 11);
    d->vxDictionaryRemove(d, headers, "x-amz-scope", 11);
}

// Runs the preparation on a temporary dictionary, for a body of zero bytes. The headers are
// released at the end; the caller gets the status and finds the path and query on the connection.
vxStatus vxs3BuildRequestHeaders(vxs3Connection *conn, const char *method, const char *path,
                                 const char *bucket, const char *query, const char *iso8601Date,
                                 const char *amzDate) {
    if (!conn || !conn->instance || !iso8601Date || !amzDate) return VX_E_INVALID;
    vxs3Instance *inst = conn->instance;
    vxdictionaryInstance *d = inst->vxdictionary;
    vxmkPool *pool = conn->header.pool;
    try {
        // Made empty first and filled below with the 64 hexadecimal characters of the digest.
        VXU8String *hash = hexString(inst->vxstring, pool, nullptr, 0);
        if (!hash) return VX_E_NOMEM;
        {
            // The SHA-256 of an empty body.
            uint8_t digest[32];
            vxs3signreq::WbclientDigests digests(inst->wbclient, inst->vxstring,
                                              inst->instanceInterface, pool);
            vxStatus st = digests.sha256("", 0, digest);
            std::string text = vxs3sign::hexLower(digest, 32);
            if (!st)
                st = inst->vxstring->vxU8StringAssignText(inst->vxstring, hash, text.data(),
                                                          static_cast<int64_t>(text.size()));
            if (st) {
                vxObjectRelease(hash);
                return st;
            }
        }
        vxDictionaryObject *headers = nullptr;
        vxStatus st = d->vxDictionaryCreate(d, pool, VXDICTIONARY_EXACT, &headers);
        if (!st) st = setText(d, headers, "iso8601Date", iso8601Date);
        if (!st) st = setText(d, headers, "x-amz-date", amzDate);
        if (!st)
            st = prepareRequest(conn, nullptr, nullptr, headers, method, bucket, path, query, hash,
                                0);
        // The dictionary is none when creating it failed, hence the test; the hash exists on every
        // way here.
        if (headers) vxObjectRelease(headers);
        vxObjectRelease(hash);
        return st;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Call before sending: an open connection is kept unless it has served too many requests or been
// quiet too long, and is otherwise opened again.
vxStatus ensureConnected(wbclientConnection *http, uint32_t *openStatus) {
    if (!http) return VX_E_INVALID;
    uint32_t ignored = 0;
    // Lets callers pass none for the open status; the value then goes into a local.
    if (!openStatus) openStatus = &ignored;
    bool closed = http->state == 0 || http->state == 6 || http->state == 7;
    bool worn = http->requestCount >= VXS3_REOPEN_AFTER_REQUESTS;
    // A negative lastActivity switches the idle test off.
    bool idle = http->lastActivity >= 0 &&
                currentTimeWithOffset(nullptr) - http->lastActivity >= VXS3_REOPEN_AFTER_IDLE;
    if (!closed && !worn && !idle) return VX_OK;
    // Only a connection still open is closed first; one in states 0, 6 or 7 goes straight to the
    // open.
    if (!closed) http->wbClientClose(http);
    return http->wbClientOpen(http, openStatus);
}

// Refuses mixed encryption arguments before any header is built: a customer key excludes both KMS
// values, and an algorithm belongs to a customer key, not to a KMS key id. A context or an
// algorithm on its own passes, and addEncryptionHeaders then adds nothing for it.
vxStatus checkEncryptionArgs(void *customerKey, const char *algorithm, const char *kmsKeyId,
                             const char *kmsContext) {
    if (customerKey && (kmsKeyId || kmsContext)) return VX_E_INVALID;
    if (!customerKey && kmsKeyId && algorithm) return VX_E_INVALID;
    return VX_OK;
}
