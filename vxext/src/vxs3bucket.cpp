// Buckets as a whole: the account's bucket list (with the service's
// temporary redirects followed, within bounds), bucket create with the
// location constraint of the connection's region, bucket delete, and the
// bucket-name rule.
//
// Every request goes through the request loop (vxs3comm.h).  The bucket list
// is tried once; create and delete up to three times on transient transport
// failures.

#include <string>
#include <string_view>

#include "vxs3aclheaders.h"
#include "vxs3bucketdir.h"
#include "vxs3comm.h"
#include "vxs3error.h"
#include "vxs3redirect.h"
#include "vxs3xml.h"

namespace vxs3bucket {

using std::string;
using std::string_view;

// Chooses between the two header builders, which exclude each other: VXS3_ACL_GRANTS needs a
// record and yields x-amz-grant-* headers, while another code goes to setCannedAcl and grants is
// ignored.
vxStatus addAclHeaders(vxs3Connection *conn, vxDictionaryObject *headers, int32_t acl,
                       const vxs3ACL *grants) {
    vxdictionaryInstance *d = conn->instance->vxdictionary;
    if (acl == VXS3_ACL_GRANTS) {
        if (!grants) return VX_E_INVALID;
        return setGrantHeaders(d, headers, grants);
    }
    return setCannedAcl(d, headers, acl);
}

// Starts from the services used for error documents and adds the date parsers that the bucket list
// needs. Without an HTTP client service the two parsers stay as xmlServices left them.
vxs3xml::Services listingServices(vxs3Connection *conn) {
    vxs3xml::Services svc = vxs3error::xmlServices(conn->instance);
    wbclientInstance *wb = conn->instance->wbclient;
    if (wb) {
        svc.parseISO8601 = wb->wbClientParseISO8601;
        svc.parseHTTPDate = wb->wbClientParseHTTPDate;
    }
    return svc;
}

// The loop variable is unsigned so that bytes of multi-byte UTF-8 characters, 0x80 and up, do not
// count as controls.
bool hasControl(string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A looser test than vxs3ValidBucketName: upper-case letters, underscores and any length pass. It
// refuses blanks, controls, DEL and "/", since a slash would turn the rest of the name into part
// of the path.
vxStatus checkBucketArgument(const char *bucket) {
    if (!bucket || !*bucket) return VX_E_INVALID;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(bucket); *p; ++p)
        if (*p <= 0x20 || *p == 0x7f || *p == '/') return VX_E_INVALID;
    return VX_OK;
}

// signingRegion is placed unchanged inside the LocationConstraint element, for example eu-west-1.
// The caller decides whether a body is needed at all.
string bucketConfiguration(string_view signingRegion) {
    string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    body += "<CreateBucketConfiguration xmlns=\"";
    body += kXmlNamespace;
    body += "\">\n    <LocationConstraint>";
    body += signingRegion;
    body += "</LocationConstraint>\n</CreateBucketConfiguration>\n";
    return body;
}

}  // namespace vxs3bucket

namespace {

using std::string;
using std::string_view;
using vxs3comm::Outcome;
using vxs3comm::Reply;
using vxs3comm::Request;

// Ends the bucket list with a redirect that is not followed.
vxStatus refuseRedirect(vxs3Connection *conn, string_view location, const string &reason) {
    // The log line and the error text both use this result rather than the whole location, so they
    // do not repeat the full redirect URL.
    const string origin = vxs3redirect::originOf(location);
    VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM,
           u"vxs3GetUserBuckets: redirect to %.*hs not followed: %.*hs", int(origin.size()),
           origin.data(), int(reason.size()), reason.data());
    const string text = "The redirect to " + origin + " was not followed: " + reason + ".";
    vxs3SetErrorText(conn, text.data(), text.size());
    return VXS3_E_TemporaryRedirect;
}

// Declared ahead because listBuckets and followRedirect call each other, once for each redirect
// followed.
vxStatus listBuckets(vxs3Connection *conn, wbclientConnection *http, vxs3BucketList **out,
                     int depth);

// A new HTTP connection for the redirect target, set up like the
// connection's own: TLS options, buffer sizes, proxies, abort event and
// time-out carry over.
vxStatus redirectConnection(vxs3Connection *conn, const string &location,
                            wbclientConnection **out) {
    *out = nullptr;
    wbclientInstance *wb = conn->instance->wbclient;
    // May be null. The new connection then keeps the settings it was created with, and nothing is
    // carried over.
    wbclientConnection *own = conn->httpConnection;
    wbclientConnection *next = nullptr;
    vxStatus st = wb->wbclientCreateFromURLU8(wb, conn->header.pool, location.data(),
                                              location.size(), own ? own->tlsOptions : nullptr,
                                              &next);
    if (st != VX_OK) return st;
    if (!next) return VX_E_FAIL;
    if (own) {
        // A size of 0 means there is no setting to carry over, so the new connection keeps its
        // own. The two middle arguments select the buffer: 1, 0 for receive and 0, 1 for send.
        if (own->receiveBufferSize != 0)
            st = next->wbClientSetBufferLength(next, 1, 0, own->receiveBufferSize);
        if (st == VX_OK && own->sendBufferSize != 0)
            st = next->wbClientSetBufferLength(next, 0, 1, own->sendBufferSize);
        // The array index doubles as the https argument of wbClientSetProxyStrings, so the plain
        // HTTP proxy must come first. A proxy without a host is skipped, and the first failure
        // ends the loop.
        const wbclientProxy *proxies[2] = {&own->httpProxy, &own->httpsProxy};
        for (uint8_t https = 0; st == VX_OK && https < 2; ++https) {
            const wbclientProxy *p = proxies[https];
            if (p->host)
                st = next->wbClientSetProxyStrings(next, p->host, p->port, p->user, p->password,
                                                   https);
        }
        if (st == VX_OK && own->abortEvent)
            st = next->wbClientSetAbortEvent(next, own->abortEvent);
        next->socketTimeout = own->socketTimeout;
    }
    // A connection that could not be set up completely is not handed out: it would run without a
    // proxy or abort event that the caller relies on. *out stays null.
    if (st != VX_OK) {
        vxObjectRelease(next);
        return st;
    }
    *out = next;
    return VX_OK;
}

vxStatus followRedirect(vxs3Connection *conn, wbclientConnection *from, const string &location,
                        vxs3BucketList **out, int depth) {
    // The first listing runs at depth 0, so exactly kMaxRedirects redirects can be followed. With
    // a limit of 3, those answered at depths 0, 1 and 2 are followed and the one at depth 3 is
    // refused.
    if (depth >= vxs3redirect::kMaxRedirects)
        return refuseRedirect(conn, location, "too many redirects in a row");
    string reason;
    // from is the connection that received this redirect, so in a chain the TLS state is taken
    // from the previous hop. The host passed along is that of the configured endpoint at every
    // hop.
    const bool fromTls = from && from->useSSL;
    const char *host = conn->endpoint && conn->endpoint->host ? conn->endpoint->host : "";
    if (!vxs3redirect::redirectAllowed(location, fromTls, host, &reason))
        return refuseRedirect(conn, location, reason);
    wbclientConnection *next = nullptr;
    vxStatus st = redirectConnection(conn, location, &next);
    if (st != VX_OK) return st;
    st = listBuckets(conn, next, out, depth + 1);
    // Released only after the nested listing has returned, since that listing sends its request on
    // next. In a chain, each connection therefore lives until the deeper hops are finished.
    vxObjectRelease(next);
    return st;
}

vxStatus listBuckets(vxs3Connection *conn, wbclientConnection *http, vxs3BucketList **out,
                     int depth) {
    // The public function has already called beginOperation for depth 0, so only the repeats after
    // a redirect are traced here.
    if (depth > 0) vxs3comm::trace(conn, u"vxs3GetUserBuckets");
    vxs3BucketList *list = nullptr;
    bool redirected = false;
    string location;

    Request r;
    r.conn = conn;
    r.http = http;
    r.method = "GET";
    r.bucket = nullptr;
    r.path = "/";
    r.tries = 1;
    // The handler captures the locals above by reference and leaves its findings in list,
    // redirected and location, which are read once runRequestLoop has returned.
    r.onReply = [&](Reply &reply) -> Outcome {
        if (reply.code == 404) return vxs3comm::notFound(reply);
        if (reply.code == 307) {
            string_view value;
            // A 307 without a Location header gives nowhere to go and is reported as an ordinary
            // error reply.
            if (!reply.header("Location", value)) return vxs3comm::errorReply(reply);
            // Copied into a string of this function because followRedirect reads it after the
            // request loop has ended.
            location.assign(value);
            vxStatus st = vxs3comm::discardBody(reply);
            // The content of a redirect's body is not used, so a body that ends early is no reason
            // to fail.
            if (st != VX_OK && st != VX_E_ENDOFDATA) return Outcome::failed(st);
            // The loop ends with VX_OK, so this flag is what tells a redirect from a finished
            // listing. The next request starts after the loop and not inside this handler.
            redirected = true;
            return Outcome::done(VX_OK);
        }
        if (reply.code != 200) return vxs3comm::errorReply(reply);
        vxmkPool *pool = conn->header.pool;
        uint8_t *data = nullptr;
        uint64_t length = 0;
        vxStatus st = vxs3comm::readBody(reply, pool, &data, &length);
        if (st != VX_OK) return Outcome::failed(st);
        if (length == 0) return Outcome::done(VX_OK);  // no body: no list
        // Caught here and not further out, so that the body buffer is returned to the pool below
        // even when the parser throws.
        try {
            st = vxs3xml::parseBucketList(vxs3bucket::listingServices(conn), pool,
                                          vxs3xml::onePiece(data, length), &list);
        } catch (...) {
            st = VX_E_NOMEM;
        }
        vxmkPoolFree(pool, data);
        return Outcome::done(st);
    };
    vxStatus st = vxs3comm::runRequestLoop(r);
    // A failed parse may already have stored something in list, so it is dropped and out is left
    // as it was.
    if (st != VX_OK) {
        vxs3lib::drop(list);
        return st;
    }
    if (redirected) {
        vxs3lib::drop(list);
        // A null http stands for the connection's own HTTP connection. followRedirect needs the
        // one really used to see whether the redirect came over TLS.
        wbclientConnection *from = http ? http : conn->httpConnection;
        return followRedirect(conn, from, location, out, depth);
    }
    // A caller without an out pointer still gets the request and its status; the list is then
    // dropped here.
    if (out)
        *out = list;
    else
        vxs3lib::drop(list);
    return VX_OK;
}

}  // namespace

vxStatus vxs3GetUserBuckets(vxs3Connection *conn, wbclientConnection *http,
                            vxs3BucketList **out) {
    // Cleared before anything can fail. listBuckets writes it only on success, so a caller sees
    // null after any error.
    if (out) *out = nullptr;
    if (!conn || !conn->instance) return VX_E_INVALID;
    try {
        vxs3comm::beginOperation(conn, u"vxs3GetUserBuckets");
        return listBuckets(conn, http, out, 0);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Checks the name and the ACL arguments, works out the body and leaves sending to the request
// loop. A name that breaks the bucket rule returns VX_E_INVALID before a request is made.
vxStatus vxs3CreateBucket(vxs3Connection *conn, const char *name, int32_t acl,
                          vxs3ACL *grants) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    try {
        vxs3comm::beginOperation(conn, u"vxs3CreateBucket");
        if (!name) return VX_E_INVALID;
        uint8_t valid = 0;
        vxStatus st = vxs3ValidBucketName(conn->instance, name, &valid);
        if (st != VX_OK) return st;
        if (!valid) return VX_E_INVALID;
        // addAclHeaders would refuse this too, but only once the request loop asks for the
        // headers. Here it fails before the request is set up.
        if (acl == VXS3_ACL_GRANTS && !grants) return VX_E_INVALID;

        // A region with a location constraint names itself in the body; the
        // us-east-1 rows send none.
        string body;
        // locationConstraint only decides whether a body is sent; the text inside the body is
        // signingRegion. Without an endpoint, or with an empty constraint, body stays empty.
        const vxs3Endpoint *e = conn->endpoint;
        if (e && e->locationConstraint && *e->locationConstraint)
            body = vxs3bucket::bucketConfiguration(e->signingRegion ? e->signingRegion : "");

        Request r;
        r.conn = conn;
        r.method = "PUT";
        r.bucket = name;
        r.path = "/";
        // Points into body, which must stay unchanged until runRequestLoop returns. An empty body
        // is passed as null with length 0.
        r.payload = body.empty() ? nullptr : body.data();
        r.payloadLength = body.size();
        r.addHeaders = [&](vxDictionaryObject *headers) {
            return vxs3bucket::addAclHeaders(conn, headers, acl, grants);
        };
        r.successCodes[0] = 200;
        r.successCodes[1] = 201;
        r.successCodes[2] = 204;
        // tries is not set, unlike in the bucket list, so the default of Request applies and this
        // message has retries to report.
        r.retryMessage = u"vxs3CreateBucket: Create failed with result 0x%x. Retrying.";
        return vxs3comm::runRequestLoop(r);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Applies the same name rule as create, so a malformed name fails locally. No body and no extra
// headers are given to the request.
vxStatus vxs3DeleteBucket(vxs3Connection *conn, const char *name) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    try {
        vxs3comm::beginOperation(conn, u"vxs3DeleteBucket");
        if (!name) return VX_E_INVALID;
        uint8_t valid = 0;
        vxStatus st = vxs3ValidBucketName(conn->instance, name, &valid);
        if (st != VX_OK) return st;
        if (!valid) return VX_E_INVALID;

        Request r;
        r.conn = conn;
        r.method = "DELETE";
        r.bucket = name;
        r.path = "/";
        // The HTTP client reports a 204 with the row of a 200; both are done.
        r.successCodes[0] = 200;
        r.successCodes[1] = 204;
        r.retryMessage = u"vxs3DeleteBucket: Request failed with result 0x%x. Retrying.";
        return vxs3comm::runRequestLoop(r);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// ---- bucket names ---------------------------------------------------------------

namespace {

// A number as the bucket-name rule reads it: the whole part through the
// locale's number parser (without a language service: ASCII digits only).
bool partIsNumber(const VXU8String *part) {
    // An empty part is not a number, so a name with such a part does not count as all numeric.
    if (!part || part->length == 0) return false;
    vxmkNls *nls = moduleKernel ? moduleKernel->kernelNls : nullptr;
    if (!nls) {
        for (uint64_t i = 0; i < part->length; ++i)
            if (part->chars[i] < '0' || part->chars[i] > '9') return false;
        return true;
    }
    double value = 0;
    uint64_t used = 0;
    vxStatus st = nlsParseNumber(vxmkNlsLocale(nls), part->chars, part->length, 0, &value, &used);
    // The parser must have used the whole part: for "12a" it can stop after 2 of 3 bytes, and the
    // part then counts as text.
    return st == VX_OK && used == part->length;
}

}  // namespace

// The verdict is in *valid, not in the status: a bad name gives VX_OK with *valid 0, while
// VX_E_INVALID means a null argument. Callers must therefore test both, as create and delete do.
// *valid becomes 1 only at the very end.
vxStatus vxs3ValidBucketName(vxs3Instance *inst, const char *name, uint8_t *valid) {
    if (valid) *valid = 0;
    if (!name || !valid || !inst) return VX_E_INVALID;
    try {
        const uint64_t n = strLength(name);
        // The limits of 3 and 63 count characters, while the walk below moves in bytes, so n and
        // chars are kept apart.
        const uint64_t chars = utf8CharCount(name, n);
        if (chars < 3 || chars > 63) return VX_OK;
        // Two dots in a row have to be caught here, because the walk below looks at one character
        // at a time and accepts each dot by itself.
        if (findSubstring(name, n, "..", 2) >= 0) return VX_OK;

        // Walk the characters: first and last a lower-case letter or a digit,
        // the others also "." or "-".  A bad byte decodes as U+FFFD, which is
        // neither.
        uint64_t at = 0;
        while (at < n) {
            uint32_t cp = 0;
            uint64_t used = 0;
            utf8Decode(name + at, n - at, &cp, &used);
            // Guarantees progress: a decode that reports no bytes used would otherwise keep the
            // loop at the same place for ever.
            if (used == 0) used = 1;
            // For "a-b" the offsets 0 and 2 are edges and offset 1 is not, so the dash passes. In
            // "ab-" the dash sits at offset 2 with at + used equal to 3, the length, and the name
            // is refused.
            const bool edge = at == 0 || at + used >= n;
            const bool alnum = isLowerChar(cp) || isDigitChar(cp);
            if (!alnum && (edge || (cp != '.' && cp != '-'))) return VX_OK;
            at += used;
        }

        VXU8String view{};
        inst->vxstring->vxU8StringInitView(inst->vxstring, &view, name, int64_t(n));
        vxArrayObject *parts = nullptr;
        vxStatus st =
            inst->vxarray->vxArraySplit(inst->vxarray, inst->header.pool, &view, ".", 1, &parts);
        if (st != VX_OK) return st;
        // Stays true only while every part is a number, and a name without a dot starts as false.
        // So "12.34" is refused for looking like a numeric address, while "12.ab" and "1234" are
        // valid.
        bool dotted = parts->count >= 2;
        for (uint64_t i = 0; dotted && i < parts->count; ++i)
            dotted = partIsNumber(static_cast<const VXU8String *>(parts->items[i]));
        vxObjectRelease(parts);
        if (!dotted) *valid = 1;
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}
