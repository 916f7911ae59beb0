// The request loop of the connection's operations, the reconnect rule and
// the reply helpers (see vxs3comm.h).
#include "vxs3comm.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "vxs3error.h"
#include "vxs3prep.h"
#include "vxs3sign.h"
#include "vxs3xml.h"

namespace vxs3comm {

namespace {

using std::string;
using std::string_view;

// The view borrows the string's bytes, so it is valid only while that VXU8String lives. A null
// string or null chars gives an empty view.
string_view textOf(const VXU8String *s) {
    return s && s->chars ? string_view(s->chars, s->length) : string_view();
}

// The request's header dictionary: the customer-key texts in it are
// overwritten before it is released.
struct RequestHeaders {
    // Must be set before d is filled, because the destructor hands it to wipeSecretHeaders.
    vxdictionaryInstance *dicts = nullptr;
    vxDictionaryObject *d = nullptr;
    // Runs on each way out of runLoop, early returns and exceptions included, so customer-key
    // texts are wiped on failure as well.
    ~RequestHeaders() {
        if (!d) return;
        wipeSecretHeaders(dicts, d);
        vxObjectRelease(d);
    }
};

// Owns one reference. runLoop keeps only a hash it computed itself here; a hash supplied by the
// caller stays the caller's.
struct StringRef {
    VXU8String *s = nullptr;
    ~StringRef() {
        if (s) vxObjectRelease(s);
    }
};

// Reads at most limit bytes of the body into out.  *over: the body is
// longer (nothing more is read; the caller closes the connection).
vxStatus readBounded(wbclientConnection *http, uint64_t limit, string &out, bool *over) {
    *over = false;
    out.clear();
    // A declared length above limit is refused before anything is read. Chunked replies and a
    // negative length give no usable claim, so only the running count below bounds them.
    if (!http->chunked && http->contentLength >= 0 && uint64_t(http->contentLength) > limit) {
        *over = true;
        return VX_OK;
    }
    // Read straight into the string's tail, which grows with what arrives.
    constexpr uint64_t kPiece = 64 * 1024;
    for (;;) {
        // The bytes kept so far. They never exceed limit here, so the string peaks at limit plus
        // one piece: with a 1 MiB limit, 1048576 + 65536 = 1114112 bytes.
        const size_t at = out.size();
        out.resize(at + kPiece);
        uint64_t count = 0;
        vxStatus st = http->wbClientReadInto(http, out.data() + at, kPiece, &count);
        // Cuts the tail the read did not fill. On any status but VX_OK count is ignored and only
        // the earlier pieces remain.
        out.resize(at + (st == VX_OK ? count : 0));
        if (st == VX_E_ENDOFDATA) return VX_OK;
        if (st != VX_OK) return st;
        // Strictly greater, so a body of exactly limit bytes passes and the next read reports end
        // of data. With UINT64_MAX as limit this is never true.
        if (out.size() > limit) {
            *over = true;
            out.resize(limit);
            return VX_OK;
        }
    }
}

// The reply's headers read by name ignoring case (the reply dictionary is
// made that way by the HTTP client).
bool replyHeader(vxs3Connection *conn, vxDictionaryObject *headers, string_view name,
                 string &value) {
    // Unlike Reply::header this fills the caller's own string, so the result outlives the reply
    // dictionary.
    if (!headers) return false;
    vxdictionaryInstance *dicts = conn->instance->vxdictionary;
    void *v = nullptr;
    if (!dicts->vxDictionaryGet(dicts, headers, name.data(), int64_t(name.size()), &v)) return false;
    return vxs3lib::valueText(v, value);
}

// {200, 206, 0, 0} accepts 200 and 206. The end mark is tested first, so a reply code of 0 never
// counts as success.
bool isSuccess(const Request &r, int code) {
    for (int c : r.successCodes) {
        if (c == 0) break;
        if (c == code) return true;
    }
    return false;
}

// Nulling the caller's pointer lets runLoop release after a 100 reply and again at the end of the
// try without releasing twice.
void releaseHeaders(vxDictionaryObject *&headers) {
    if (headers) vxObjectRelease(headers);
    headers = nullptr;
}

// "host:port" of a server or proxy (port 0 or the default: the scheme's).
string hostPort(const VXU8String *host, uint16_t port, bool tls) {
    if (port == 0 || port == WBCLIENT_DEFAULT_PORT) port = tls ? 443 : 80;
    string h(textOf(host));
    if (h.find(':') != string::npos) h = "[" + h + "]";  // an IPv6 address
    return h + ":" + std::to_string(port);
}

// A transport failure's status says what failed; the last error text says
// where: the server (and the proxy) the HTTP connection was talking to.
void nameServer(vxs3Connection *conn, const wbclientConnection *http, bool opening) {
    // Gives texts such as "The request to HOST:443 through the proxy PROXY:80 failed." for a TLS
    // server whose proxy has no port set.
    const bool tls = http->useSSL != 0;
    string where = hostPort(http->host, http->port, tls);
    // The proxy is chosen by the scheme of the server, but its own default port below is 80 even
    // when the server is reached over TLS.
    const wbclientProxy &proxy = tls ? http->httpsProxy : http->httpProxy;
    if (proxy.host && proxy.host->length)
        where += " through the proxy " + hostPort(proxy.host, proxy.port, false);
    const string text =
        (opening ? "Could not connect to " : "The request to ") + where +
        (opening ? "." : " failed.");
    vxs3SetErrorText(conn, text.data(), text.size());
}

}  // namespace

// ---- small helpers ------------------------------------------------------------

bool isRetryable(vxStatus status) {
    for (vxStatus transient : kRetryable)
        if (status == transient) return true;
    return false;
}

vxmkLogger *loggerOf(const vxs3Connection *conn) {
    // Each pointer on the way is checked, so trace and beginOperation also work with a null
    // connection.
    return conn && conn->instance && conn->instance->logger ? conn->instance->logger
                                                            : vxs3ModuleLogger;
}

void trace(vxs3Connection *conn, const char16_t *text) {
    VX_LOG(loggerOf(conn), 3, VXS3_SRC_COMM, u"%s", text);
}

void beginOperation(vxs3Connection *conn, const char16_t *text) {
    trace(conn, text);
    // Clears the text of the preceding operation, so that whatever is found there afterwards
    // belongs to this one.
    if (conn) vxs3lib::drop(conn->lastErrorText);
}

void closeHttp(wbclientConnection *http) {
    if (http) http->wbClientClose(http);
}

vxStatus ensureConnected(wbclientConnection *http, uint32_t *openStatus) {
    // The leading :: selects the preparer's function; without it this function would call itself.
    // An already open connection is usable, and any status but VX_OK would make runLoop end the
    // operation as a failed open.
    vxStatus st = ::ensureConnected(http, openStatus);
    return st == WBCLIENT_E_ALREADY_OPEN ? VX_OK : st;
}

bool Reply::header(string_view name, string_view &value) const {
    // The texts live in the reply dictionary; VXU8String values are shown
    // as they are.
    if (!headers || !conn) return false;
    vxdictionaryInstance *dicts = conn->instance->vxdictionary;
    void *v = nullptr;
    if (!dicts->vxDictionaryGet(dicts, headers, name.data(), int64_t(name.size()), &v) || !v)
        return false;
    // No conversion is done here: a value of another type is reported as absent and the caller's
    // view is left untouched.
    if (!vxObjectIsA(v, VXU8STRING_TYPE)) return false;
    // The view dies when the loop releases the reply headers after onReply returns; copy it to
    // keep it longer.
    value = textOf(static_cast<const VXU8String *>(v));
    return true;
}

// Two results must be checked: an absent header returns VX_OK with *present false, while an
// unreadable one returns VX_E_FAIL with *present true.
vxStatus contentLengthOf(const Reply &reply, bool *present, uint64_t *value) {
    *present = false;
    *value = 0;
    string text;
    if (!replyHeader(reply.conn, reply.headers, "Content-Length", text)) return VX_OK;
    *present = true;
    return vxs3xml::parseDecimalText(text, *value) == VX_OK ? VX_OK : VX_E_FAIL;
}

// For example "a/b&c" becomes "a%2Fb%26c".
std::string queryValue(std::string_view value) { return vxs3sign::uriEncode(value, false); }

bool isDirectoryPath(const char *path) {
    if (!path) return false;
    const uint64_t n = strLength(path);
    // The length test comes first, so an empty path never reads the byte before its start.
    return n > 0 && path[n - 1] == '/';
}

vxStatus payloadHash(vxs3Connection *conn, const void *data, uint64_t length,
                     VXU8String **out) {
    *out = nullptr;
    vxs3Instance *inst = conn->instance;
    wbclientInstance *wb = inst->wbclient;
    vxmkPool *pool = conn->header.pool;
    // Stands in for the data of an empty body, so the hash function gets a valid pointer along
    // with length 0.
    static const uint8_t kNothing[1] = {0};
    uint64_t digestLength = 0;
    uint32_t status = 0;
    uint8_t *digest = wb->wbClientSHA256(wb->vxeeam, pool, 0, length ? data : kNothing, length,
                                         &digestLength, &status);
    // A missing digest with status 0 is turned into VX_E_NOMEM; otherwise the caller would see
    // success with no string.
    if (!digest) return status ? status : VX_E_NOMEM;
    VXU8String *hex = hexString(inst->vxstring, pool, digest, digestLength);
    // Freed before hex is tested, so the digest is released on both paths. The new string belongs
    // to the caller, which in runLoop is ownHash.
    vxmkPoolFree(pool, digest);
    if (!hex) return VX_E_NOMEM;
    *out = hex;
    return VX_OK;
}

vxStatus setHeader(vxs3Connection *conn, vxDictionaryObject *headers, string_view name,
                   string_view value) {
    vxdictionaryInstance *dicts = conn->instance->vxdictionary;
    // Both lengths are passed, so neither view needs a terminating zero.
    return dicts->vxDictionarySetText(dicts, headers, name.data(), int64_t(name.size()),
                                      value.data(), int64_t(value.size()));
}

vxStatus addEncryptionHeaders(vxs3Connection *conn, vxDictionaryObject *headers,
                              const void *key, const char *algorithm, const char *kmsKeyId,
                              const char *kmsContext, bool withKms) {
    // Dropping the KMS arguments first lets a read that was given both a KMS id and a customer key
    // fall through to the customer key.
    if (!withKms) kmsKeyId = kmsContext = nullptr;
    if (kmsKeyId && !vxs3sign::validHeaderValue(kmsKeyId)) return VX_E_INVALID;
    // A KMS key id wins over a customer key, so the key and algorithm are checked only when they
    // will be used. An empty but non-null id still counts as given.
    if (!kmsKeyId && key) {
        const uint8_t *bytes = nullptr;
        uint64_t length = 0;
        // Only a test that the key can be read; bytes and length are not used further, and the
        // call below gets the key object itself.
        if (!vxs3lib::keyBytes(key, &bytes, &length)) return VX_E_INVALID;
        // A null algorithm is accepted and means the default, but an empty text is refused.
        if (algorithm && (!*algorithm || !vxs3sign::validHeaderValue(algorithm)))
            return VX_E_INVALID;
    }
    return ::addEncryptionHeaders(conn, headers, sseHeaderNames, const_cast<void *>(key),
                                  algorithm, kmsKeyId, kmsContext);
}

// ---- reply helpers ---------------------------------------------------------------

vxStatus readBody(Reply &reply, vxmkPool *pool, uint8_t **data, uint64_t *length,
                  uint64_t limit) {
    *data = nullptr;
    *length = 0;
    if (!pool) pool = reply.conn->header.pool;
    string body;
    bool over = false;
    vxStatus st = readBounded(reply.http, limit, body, &over);
    if (st != VX_OK) return st;
    if (over) {
        // The unread rest would otherwise be taken for the start of the next reply on this
        // connection.
        closeHttp(reply.http);
        VX_LOG(loggerOf(reply.conn), 2, VXS3_SRC_COMM,
               u"Reply body of more than %lld bytes: not read.", static_cast<long long>(limit));
        return WBCLIENT_E_BODY_LIMIT;
    }
    if (body.empty()) return VX_OK;
    // Allocated only after the whole body has arrived, so the block has the exact size and a
    // failed read leaves nothing to free. The caller frees it with the same pool.
    auto *out = static_cast<uint8_t *>(vxmkPoolAlloc(pool, body.size(), 0));
    if (!out) return VX_E_NOMEM;
    std::memcpy(out, body.data(), body.size());
    *data = out;
    *length = body.size();
    return VX_OK;
}

vxStatus discardBody(Reply &reply) {
    wbclientConnection *http = reply.http;
    // Null outputs ask for no data back. The body has to be consumed because its leftover bytes
    // would precede the next reply head.
    vxStatus st = http->wbClientReadData(http, nullptr, nullptr, nullptr);
    if (st == VX_E_ENDOFDATA) st = VX_OK;
    if (st != VX_OK) closeHttp(http);
    return st;
}

vxStatus errorDocumentStatus(vxs3Connection *conn, vxDictionaryObject *headers,
                             const void *body, uint64_t length) {
    if (!body || !length) return VX_OK;
    const string_view text(static_cast<const char *>(body), length);
    // Only an XML body can be an Error document; look for the element first.
    string type;
    replyHeader(conn, headers, "Content-Type", type);
    if (text.find("<Error") == string_view::npos) return VX_OK;
    // A missing Content-Type does not rule the body out; a type without "xml" does, even when the
    // text contains the element.
    if (!type.empty() && type.find("xml") == string::npos) return VX_OK;
    vxs3xml::Services svc = vxs3error::xmlServices(conn->instance);
    // A body that does not parse is an ordinary case here, since success replies are probed too.
    svc.reportToStderr = false;
    vxs3ErrorInstance *error = nullptr;
    vxStatus st = vxs3xml::parseErrorInstance(svc, conn->header.pool,
                                              vxs3xml::onePiece(body, length), &error);
    if (st != VX_OK || !error) return VX_OK;  // not an Error document
    // Status and message are both taken before the error object is released.
    vxStatus mapped = errorInstanceStatus(error);
    if (error->message)
        vxs3SetErrorText(conn, error->message->chars, error->message->length);
    vxObjectRelease(error);
    // A code the table does not know still fails the request.
    return mapped != VX_OK ? mapped : VX_E_FAIL;
}

Outcome errorReply(Reply &reply) {
    string body;
    bool over = false;
    vxStatus st = readBounded(reply.http, kErrorBodyLimit, body, &over);
    // Ends as a failed try, so the loop may send the request again; the other exits are final.
    if (st != VX_OK) return Outcome::failed(st);
    if (over) {
        // Too long to be an error document worth reading: the reply's own
        // status stands, and the rest of the body is not followed.
        closeHttp(reply.http);
        VX_LOG(loggerOf(reply.conn), 2, VXS3_SRC_COMM,
               u"Error reply %d with a body of more than %ld bytes: not read.", reply.code,
               int64_t(kErrorBodyLimit));
        return Outcome::done(reply.rowStatus());
    }
    return Outcome::done(errorResponseStatusFor(reply.conn, reply.headers, reply.rowStatus(),
                                                body.empty() ? nullptr : body.data(),
                                                body.size()));
}

vxStatus notFoundStatus(vxStatus mapped) {
    switch (mapped) {
    case VXS3_E_NoSuchKey:
    case VX_E_FAIL:     // a code the table does not know
    case VX_E_INVALID:  // an Error document without a Code
        return WBCLIENT_HTTP_404;
    default:
        return mapped;
    }
}

Outcome notFound(Reply &reply) {
    string body;
    bool over = false;
    vxStatus status = WBCLIENT_HTTP_404;
    // A failed read, an overlong body and an empty one all leave the plain 404 standing. Unlike in
    // errorReply, a read failure here is never retried.
    if (readBounded(reply.http, kErrorBodyLimit, body, &over) == VX_OK && !over &&
        !body.empty()) {
        status = notFoundStatus(errorResponseStatusFor(reply.conn, reply.headers,
                                                       reply.rowStatus(), body.data(),
                                                       body.size()));
    }
    // Closing in every case also covers a body that was only partly read.
    closeHttp(reply.http);
    return Outcome::done(status);
}

Outcome defaultReply(const Request &request, Reply &reply) {
    // Tested before the success list, so a 404 entry in successCodes has no effect.
    if (reply.code == 404) return notFound(reply);
    if (!isSuccess(request, reply.code)) return errorReply(reply);
    BodyOut *out = request.bodyOut;
    // This one choice serves both the allocation in readBody and the frees below; they must agree.
    vxmkPool *pool = out && out->pool ? out->pool : reply.conn->header.pool;
    uint8_t *data = nullptr;
    uint64_t length = 0;
    vxStatus st = readBody(reply, pool, &data, &length);
    if (st != VX_OK) return Outcome::failed(st);
    if (request.errorDocumentIn200) {
        vxStatus mapped = errorDocumentStatus(reply.conn, reply.headers, data, length);
        if (mapped != VX_OK) {
            // On this path bodyOut is left as it was, so the caller receives no error document as
            // data.
            if (data) vxmkPoolFree(pool, data);
            return Outcome::done(mapped);
        }
    }
    if (out) {
        // Ownership passes to the caller, who frees the data with the pool chosen above.
        out->data = data;
        out->length = length;
    } else if (data) {
        // An unwanted body is still read to its end, which leaves the connection ready for the
        // next request.
        vxmkPoolFree(pool, data);
    }
    return Outcome::done(VX_OK);
}

// ---- the loop ------------------------------------------------------------------------

namespace {

vxStatus runLoop(Request &r) {
    vxs3Connection *conn = r.conn;
    vxs3Instance *inst = conn->instance;
    vxdictionaryInstance *dicts = inst->vxdictionary;
    wbclientConnection *http = r.http ? r.http : conn->httpConnection;
    if (!http) return VX_E_INVALID;
    // Compared by pointer, so naming the connection's own HTTP connection in the request does not
    // make it foreign.
    const bool foreign = http != conn->httpConnection;
    const double when = r.startTime != 0 ? r.startTime : currentTime();
    // With sendBody and no payload, payloadLength is 0, so such a request has to state its length
    // in contentLength or 0 is declared.
    const uint64_t contentLength =
        r.contentLength == UINT64_MAX ? r.payloadLength : r.contentLength;

    // The payload hash, once.
    StringRef ownHash;
    // Only the payload is hashed below, never what sendBody sends, so a request with sendBody
    // supplies the matching hash itself.
    VXU8String *hash = const_cast<VXU8String *>(r.payloadHash);
    if (!hash) {
        vxStatus st = payloadHash(conn, r.payload, r.payloadLength, &ownHash.s);
        if (st != VX_OK) return st;
        hash = ownHash.s;
    }

    // The headers, once: the dates, then the operation's.
    RequestHeaders headers;
    headers.dicts = dicts;
    vxStatus st = setRequestHeaders(conn, when, nullptr, nullptr, nullptr, nullptr, &headers.d);
    if (st != VX_OK) return st;
    if (!headers.d) return VX_E_NOMEM;
    // Has to run before prepareRequest, so that the operation's headers are in the dictionary when
    // it is signed.
    if (r.addHeaders) {
        st = r.addHeaders(headers.d);
        if (st != VX_OK) return st;
    }

    // Prepared and signed once; the pseudo-headers go before sending, so
    // every try sends the same dictionary with the same signature.
    st = prepareRequest(conn, foreign ? http : nullptr, nullptr, headers.d, r.method, r.bucket,
                        r.path, r.query, hash, contentLength);
    if (st != VX_OK) return st;
    removeSigningHeaders(dicts, headers.d);
    if (!conn->requestPath) return VX_E_FAIL;
    // The path and query sent are the very texts that were signed.
    const string path(textOf(conn->requestPath));
    const string query(textOf(conn->requestQuery));

    // The tries.
    const int tries = std::max(1, r.tries);
    vxStatus last = VX_E_FAIL;
    for (int attempt = 0; attempt < tries; ++attempt) {
        st = vxs3comm::ensureConnected(http, &conn->openStatus);
        if (st != VX_OK) {  // a failed open is final
            nameServer(conn, http, true);
            return st;
        }

        // Fresh for each try, so no headers, row or bodySent flag of a failed try carries over.
        Reply reply;
        reply.conn = conn;
        reply.http = http;
        reply.attempt = attempt;
        reply.expected100 = r.expect100;
        Outcome outcome;

        st = http->wbClientSendRequest(http, r.method, path.c_str(),
                                       query.empty() ? nullptr : query.c_str(), headers.d,
                                       r.expect100 ? 1 : 0);
        if (st == VX_OK && !r.expect100 && (r.sendBody || r.payloadLength)) {
            // Called again on every try, so sendBody must start from the beginning of the body
            // each time.
            st = r.sendBody ? r.sendBody(http)
                            : http->wbClientSendData(http, r.payload, r.payloadLength);
            reply.bodySent = st == VX_OK;
        }
        if (st == VX_OK) st = http->wbClientReadResponse(http, &reply.headers, &reply.row);
        // Only a 100 releases the body. Any other first reply, such as a 403, is taken as the
        // final one: the body is not sent and bodySent stays false.
        if (st == VX_OK && r.expect100 && reply.row && reply.row->httpCode == 100) {
            // The next wbClientReadResponse stores a new dictionary in the same field, so the one
            // of the 100 reply has to go first.
            releaseHeaders(reply.headers);
            if (r.sendBody) {
                st = r.sendBody(http);
            } else if (r.payloadLength) {
                st = http->wbClientSendData(http, r.payload, r.payloadLength);
            }
            reply.bodySent = st == VX_OK;
            if (st == VX_OK) st = http->wbClientReadResponse(http, &reply.headers, &reply.row);
        }
        if (st == VX_OK) {
            reply.code = reply.row ? int(reply.row->httpCode) : http->replyCode;
            if (reply.code == 0) reply.code = http->replyCode;
            // A HEAD reply may declare the object's length but carries no body. The header itself
            // stays in reply.headers, where contentLengthOf still finds it.
            if (std::string_view(r.method) == "HEAD") http->contentLength = 0;
            outcome = r.onReply ? r.onReply(reply) : defaultReply(r, reply);
        } else {
            outcome = Outcome::failed(st);
        }
        releaseHeaders(reply.headers);

        // The connection is left as the reply handler left it, normally open for the next request.
        if (outcome.kind == Outcome::Done) return outcome.status;
        last = outcome.status;
        // After a transport failure the position in the stream is unknown, so the next try must
        // start on a newly opened connection.
        closeHttp(http);
        // The error text is written only when no try follows: with three tries, on attempt 2, or
        // earlier for a status that is not retryable.
        if (!isRetryable(last) || attempt + 1 >= tries) nameServer(conn, http, false);
        if (!isRetryable(last)) return last;
        if (r.logRetry) {
            // Also called after the last try, then with last true, although nothing is sent again.
            r.logRetry(attempt, last, attempt + 1 >= tries);
        } else {
            VX_LOG(loggerOf(conn), 2, VXS3_SRC_COMM,
                   r.retryMessage ? r.retryMessage
                                  : u"Request failed with result 0x%x. Retrying.",
                   last);
        }
    }
    // Reached only when each try failed with a retryable status. At least one try has run, so the
    // initial VX_E_FAIL is never what is returned.
    return last;
}

}  // namespace

vxStatus runRequestLoop(Request &request) {
    // These are the pointers runLoop uses without a test; it checks the HTTP connection itself.
    if (!request.conn || !request.conn->instance || !request.method || !request.path)
        return VX_E_INVALID;
    try {
        // An exception from a callback unwinds through runLoop, whose locals wipe and release the
        // request headers and release the computed hash.
        return runLoop(request);
    } catch (const std::bad_alloc &) {
        return VX_E_NOMEM;
    } catch (...) {
        return VX_E_FAIL;
    }
}

}  // namespace vxs3comm

