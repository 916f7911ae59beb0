// Transfer acceleration: a bucket's acceleration state read and set, the
// HTTP connection on a bucket's accelerate endpoint, and the rule by which
// single-request transfers move to it.
#include <cstring>
#include <string>
#include <string_view>

#include "vxs3accel.h"
#include "vxs3error.h"
#include "vxs3xml.h"

namespace {

using std::string;
using std::string_view;
using vxs3comm::Outcome;
using vxs3comm::Reply;
using vxs3comm::Request;

// The service's accelerate endpoint under its domain (28 characters).
constexpr string_view kAccelerateSuffix = ".s3-accelerate.amazonaws.com";
static_assert(kAccelerateSuffix.size() == 28, "accelerate suffix");

// The configuration documents: the start tag with the 2006-03-01 namespace,
// one Status, the end tag.
constexpr string_view kEnabledDocument =
    "<AccelerateConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
    "<Status>Enabled</Status></AccelerateConfiguration>";
constexpr string_view kSuspendedDocument =
    "<AccelerateConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
    "<Status>Suspended</Status></AccelerateConfiguration>";
// The Suspended document is two characters longer because "Suspended" has nine letters and
// "Enabled" seven. An edit to either text must change its number here.
static_assert(kEnabledDocument.size() == 123 && kSuspendedDocument.size() == 125,
              "configuration documents");

// A null name, a failed check and an invalid name all give VX_E_INVALID, and both callers return
// before any request is built.
vxStatus checkBucket(vxs3Connection *conn, const char *bucket) {
    if (!bucket) return VX_E_INVALID;
    uint8_t valid = 0;
    vxStatus st = vxs3ValidBucketName(conn->instance, bucket, &valid);
    if (st != VX_OK || !valid) return VX_E_INVALID;
    return VX_OK;
}

// A 404 of the configuration requests: the body (if any) is read so the
// connection stays usable, and gives the service's text.
Outcome accelerateNotFound(Reply &reply) {
    uint8_t *data = nullptr;
    uint64_t length = 0;
    vxStatus st = vxs3comm::readBody(reply, nullptr, &data, &length);
    // Unread body bytes would be taken for the start of the next reply, so the HTTP connection is
    // closed. The caller still gets the plain 404, not the read error.
    if (st != VX_OK) {
        vxs3comm::closeHttp(reply.http);
        return Outcome::done(WBCLIENT_HTTP_404);
    }
    // Stays the result when the 404 carries no body; otherwise the status drawn from the service's
    // error document replaces it.
    vxStatus status = WBCLIENT_HTTP_404;
    if (data) {
        status = vxs3comm::notFoundStatus(
            errorResponseStatusFor(reply.conn, reply.headers, reply.rowStatus(), data, length));
        vxmkPoolFree(reply.conn->header.pool, data);
    }
    return Outcome::done(status);
}

vxStatus getAccelerate(vxs3Connection *conn, const char *bucket, int32_t *state) {
    vxs3comm::beginOperation(conn, u"vxs3GetBucketAccelerate");
    *state = VXS3_ACCELERATE_UNKNOWN;
    if (checkBucket(conn, bucket) != VX_OK) return VX_E_INVALID;

    Request r;
    r.conn = conn;
    r.method = "GET";
    r.bucket = bucket;
    r.path = "/";
    r.query = "accelerate";
    r.retryMessage = u"vxs3GetBucketAccelerate: Request failed with result 0x%x. Retrying.";
    // The lambda captures by reference, so conn and state must stay valid until runRequestLoop
    // returns. It writes *state only after a successful parse; each other path leaves
    // VXS3_ACCELERATE_UNKNOWN there.
    r.onReply = [&](Reply &reply) -> Outcome {
        if (reply.code == 404) return accelerateNotFound(reply);
        // The flag sits on the connection, not on the bucket: after one such answer
        // transferConnection skips the query for every bucket used through this connection. The
        // reply itself still goes through errorReply below.
        if (reply.code == 501) conn->accelerateUnsupported = 1;  // NotImplemented
        if (reply.code != 200) return vxs3comm::errorReply(reply);
        uint8_t *data = nullptr;
        uint64_t length = 0;
        vxmkPool *pool = conn->header.pool;
        vxStatus st = vxs3comm::readBody(reply, pool, &data, &length);
        if (st != VX_OK) return Outcome::failed(st);
        struct Free {
            vxmkPool *pool;
            uint8_t *data;
            // Frees the body on each later return, and also when the parser or a string operation
            // throws.
            ~Free() {
                if (data) vxmkPoolFree(pool, data);
            }
        } release{pool, data};
        if (!data) return Outcome::done(VX_OK);  // no document: no configuration
        // A 200 may still carry an error document, so this test comes before the search below,
        // which would otherwise take the error for a server without acceleration.
        st = vxs3comm::errorDocumentStatus(conn, reply.headers, data, length);
        if (st != VX_OK) return Outcome::done(st);
        // A server without acceleration may answer with another document
        // (a bucket listing, for one): the state is "not set", and the
        // transfers on this connection stop asking.
        if (string_view(reinterpret_cast<const char *>(data), length)
                .find("AccelerateConfiguration") == string_view::npos)
            conn->accelerateUnsupported = 1;
        vxs3xml::Services svc = vxs3error::xmlServices(conn->instance);
        // Another kind of document is an expected answer here, so a parse failure is returned as a
        // status and not printed.
        svc.reportToStderr = false;
        int32_t parsed = VXS3_ACCELERATE_UNKNOWN;
        st = vxs3xml::parseAccelerateStatus(svc, pool, vxs3xml::onePiece(data, length), &parsed);
        if (st != VX_OK) {
            vxs3comm::closeHttp(reply.http);
            return Outcome::done(st);
        }
        *state = parsed;
        return Outcome::done(VX_OK);
    };
    return vxs3comm::runRequestLoop(r);
}

vxStatus setAccelerate(vxs3Connection *conn, const char *bucket, int32_t state) {
    vxs3comm::beginOperation(conn, u"vxs3SetBucketAccelerate");
    // Zero and the unknown state are results of a query, not settings, and are refused before
    // anything is sent.
    if (state == 0 || state == VXS3_ACCELERATE_UNKNOWN) return VX_E_INVALID;
    if (checkBucket(conn, bucket) != VX_OK) return VX_E_INVALID;
    // Only VXS3_ACCELERATE_ENABLED picks the first document; each other code that passed the check
    // above sends Suspended.
    const string_view body =
        state == VXS3_ACCELERATE_ENABLED ? kEnabledDocument : kSuspendedDocument;

    Request r;
    r.conn = conn;
    r.method = "PUT";
    r.bucket = bucket;
    r.path = "/";
    r.query = "accelerate";
    // The payload points into a constant with static lifetime, so it is still there when the loop
    // sends the request again.
    r.payload = body.data();
    r.payloadLength = body.size();
    r.errorDocumentIn200 = true;
    r.retryMessage = u"vx3SetBucketAccelerate: Request failed with result 0x%x. Retrying.";
    // Captures r itself by reference for defaultReply, so r has to stay in place, neither moved
    // nor destroyed, while the loop runs.
    r.onReply = [&](Reply &reply) -> Outcome {
        if (reply.code == 404) return accelerateNotFound(reply);
        return vxs3comm::defaultReply(r, reply);
    };
    return vxs3comm::runRequestLoop(r);
}

}  // namespace

vxStatus vxs3GetBucketAccelerate(vxs3Connection *conn, const char *bucket, int32_t *state) {
    int32_t ignored = 0;
    // A caller may pass null to learn just the status; the local then takes the value. The output
    // is set before conn is checked, so an early failure also leaves it unknown.
    if (!state) state = &ignored;
    *state = VXS3_ACCELERATE_UNKNOWN;
    if (!conn || !conn->instance) return VX_E_INVALID;
    try {
        return getAccelerate(conn, bucket, state);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus vxs3SetBucketAccelerate(vxs3Connection *conn, const char *bucket, int32_t state) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    try {
        return setAccelerate(conn, bucket, state);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

namespace vxs3accel {

using vxs3comm::loggerOf;

// On success the caller owns *out and releases it with vxObjectRelease. On every failure *out is
// null, so there is nothing to clean up.
vxStatus createAccelerateConnection(vxs3Connection *conn, vxmkPool *pool, const char *bucket,
                                    wbclientConnection **out) {
    *out = nullptr;
    if (!conn || !conn->instance || !conn->endpoint || !pool || !bucket || !*bucket)
        return VX_E_INVALID;
    try {
        vxs3Instance *inst = conn->instance;
        wbclientInstance *wb = inst->wbclient;
        const vxs3Endpoint *row = conn->endpoint;
        // The test endpoint has no accelerate host of its own: the requests
        // stay on the endpoint's host and port.
        string host;
        if (vxs3IsTestEndpoint(row)) {
            host.assign(row->host);
        } else {
            // Bucket "photos" gives the host "photos.s3-accelerate.amazonaws.com". The bucket is
            // then part of the host name, which is why acceleratedTarget leaves the path alone for
            // this case.
            host.assign(bucket);
            host.append(kAccelerateSuffix);
        }
        wbclientEndpoint descriptor{};
        // Points into the local string, so host must not be changed or go out of scope before the
        // create call below.
        descriptor.host = host.c_str();
        descriptor.port = row->port;
        descriptor.sslRequired = row->sslRequired;
        descriptor.sslAllowed = row->sslAllowed;

        const wbclientConnection *own = conn->httpConnection;
        // The new connection uses TLS exactly when the existing one does. Without an existing
        // connection ssl is 0, which also keeps own->tlsOptions from being read through a null
        // pointer.
        const uint8_t ssl = own && own->useSSL ? 1 : 0;
        wbclientConnection *http = nullptr;
        vxStatus st = wb->wbClientCreateWithEndpoint(wb, pool, &descriptor, ssl,
                                                     ssl ? own->tlsOptions : nullptr, &http);
        if (st != VX_OK) return st;
        // VX_OK without a connection counts as a failure, since the lines below write through
        // http.
        if (!http) return VX_E_FAIL;
        if (own) http->socketTimeout = own->socketTimeout;
        // The last argument tells the two proxies apart: 0 for the HTTP one, 1 for the HTTPS one.
        // The second is set only if the first did not fail.
        if (own && own->httpProxy.host)
            st = http->wbClientSetProxyStrings(http, own->httpProxy.host, own->httpProxy.port,
                                               own->httpProxy.user, own->httpProxy.password, 0);
        if (st == VX_OK && own && own->httpsProxy.host)
            st = http->wbClientSetProxyStrings(http, own->httpsProxy.host, own->httpsProxy.port,
                                               own->httpsProxy.user, own->httpsProxy.password,
                                               1);
        if (st != VX_OK) {
            // A connection with half its proxy settings could take another route than the
            // original, so it is released and never handed out.
            vxObjectRelease(http);
            return st;
        }
        *out = http;
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// On the test endpoint the host does not name the bucket, so the path must: bucket "photos" and
// path "/a.txt" become "/photos/a.txt" with a null bucket. On other endpoints both pass through
// unchanged. A null path counts as "/", giving "/photos/" on the test endpoint.
void acceleratedTarget(vxs3Connection *conn, const char *bucket, const char *path,
                       std::string &pathOut, const char **bucketOut) {
    pathOut = path ? path : "/";
    *bucketOut = bucket;
    if (conn && vxs3IsTestEndpoint(conn->endpoint) && bucket) {
        string joined;
        joined.reserve(strlen(bucket) + pathOut.size() + 1);
        joined.push_back('/');
        joined.append(bucket);
        joined.append(pathOut);
        pathOut.swap(joined);
        *bucketOut = nullptr;
    }
}

// VX_OK with a null *accel means the transfer uses the connection's own HTTP connection. Otherwise
// the caller owns *accel. Nothing is cached but the unsupported flag, so each call without it
// sends a query first.
vxStatus transferConnection(vxs3Connection *conn, const char *bucket,
                            wbclientConnection **accel) {
    *accel = nullptr;
    if (conn->accelerateUnsupported) return VX_OK;
    int32_t state = VXS3_ACCELERATE_UNKNOWN;
    vxStatus st = vxs3GetBucketAccelerate(conn, bucket, &state);
    if (st != VX_OK) {
        // The transfer goes on through the connection's own HTTP connection;
        // the query's error text is not the transfer's.
        VX_LOG(loggerOf(conn), 3, VXS3_SRC_COMM,
               u"Acceleration state not read (0x%x): the connection's endpoint is used.", st);
        vxs3lib::drop(conn->lastErrorText);
        return VX_OK;
    }
    // Suspended and unknown both keep the ordinary endpoint. Past this line errors are no longer
    // absorbed: if the accelerate connection cannot be made, the transfer gets that status.
    if (state != VXS3_ACCELERATE_ENABLED) return VX_OK;
    return createAccelerateConnection(conn, conn->header.pool, bucket, accel);
}

// Fills t for the ordinary endpoint first, then rewrites path and bucket only if an accelerate
// connection was made. path must not be null, because it is assigned to a string before
// acceleratedTarget could replace it with "/".
vxStatus chooseTarget(vxs3Connection *conn, const char *bucket, const char *path, Target &t) {
    t.path = path;
    t.bucket = bucket;
    vxStatus st = transferConnection(conn, bucket, &t.http);
    if (st != VX_OK) return st;
    if (t.http) acceleratedTarget(conn, bucket, path, t.path, &t.bucket);
    return VX_OK;
}

}  // namespace vxs3accel
