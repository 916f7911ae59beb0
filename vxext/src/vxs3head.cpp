// Object information: the HEAD of an object as a record (last change, its
// date as a time, ETag, content type and length), and the directory test,
// a HEAD of the directory's marker.
#include <cstring>
#include <string>
#include <string_view>

#include "vxs3error.h"
#include "vxs3object.h"

using std::string;
using std::string_view;
using vxs3comm::Outcome;
using vxs3comm::Reply;
using vxs3comm::Request;

namespace {

// Also runs on a half-built record, so each text may still be none. The pool pointer is read first
// because it is stored in the block that is freed last.
vxStatus objectInformationDestroy(void *object) {
    auto *info = static_cast<vxs3ObjectInformation *>(object);
    if (!info) return VX_OK;
    vxmkPool *pool = info->header.pool;
    if (info->lastModified) vxmkPoolFree(pool, info->lastModified);
    if (info->contentType) vxmkPoolFree(pool, info->contentType);
    if (info->etag) vxmkPoolFree(pool, info->etag);
    vxmkPoolFree(pool, info);
    return VX_OK;
}

// The result always ends in a zero byte and belongs to the pool. Empty text gives an empty string,
// so none means only that memory ran out.
char *copyText(vxmkPool *pool, string_view text) {
    auto *out = static_cast<char *>(vxmkPoolAlloc(pool, text.size() + 1, 0));
    if (!out) return nullptr;
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

// The record of a 200 reply to a HEAD.
vxStatus buildInformation(Reply &reply, vxs3ObjectInformation **out) {
    vxs3Connection *conn = reply.conn;
    vxs3Instance *inst = conn->instance;
    vxmkPool *pool = conn->header.pool;
    // Zeroed memory matters: the destroy function frees every text pointer that is not none,
    // including on a record abandoned halfway.
    auto *info = static_cast<vxs3ObjectInformation *>(
        vxmkPoolAlloc(pool, sizeof(vxs3ObjectInformation), VX_ALLOC_ZERO));
    if (!info) return VX_E_NOMEM;
    // The header must be complete before the guard exists, since the guard's release works through
    // it.
    vxs3lib::initHeader(inst, &info->header, VXS3_OBJECTINFO_TYPE, objectInformationDestroy,
                        pool);
    // Releases the record on each early return below, with whatever texts it holds by then.
    struct Guard {
        vxs3ObjectInformation *info;
        ~Guard() {
            if (info) vxObjectRelease(info);
        }
    } guard{info};

    string_view value;
    if (reply.header("Last-Modified", value)) {
        info->lastModified = copyText(pool, value);
        if (!info->lastModified) return VX_E_NOMEM;
        double when = 0;
        // A Last-Modified that can't be parsed fails the whole record, while a missing one just
        // leaves the text none and the time 0.
        vxStatus st = inst->wbclient->wbClientParseHTTPDate(inst->vxarray, inst->vxstring, pool,
                                                            info->lastModified, &when);
        if (st != VX_OK) return st;
        info->lastModifiedTime = when;
    }
    if (reply.header("ETag", value)) {
        info->etag = copyText(pool, value);
        if (!info->etag) return VX_E_NOMEM;
    }
    if (reply.header("Content-Type", value)) {
        info->contentType = copyText(pool, value);
        if (!info->contentType) return VX_E_NOMEM;
    }
    bool present = false;
    uint64_t length = 0;
    vxStatus st = vxs3comm::contentLengthOf(reply, &present, &length);
    if (st != VX_OK) return st;
    // Tells a missing length from a real length of 0; objectSize in the download code depends on
    // the difference.
    info->hasLength = present ? 1 : 0;
    info->length = length;
    *out = info;
    // Disarms the guard, as the reference now belongs to the caller.
    guard.info = nullptr;
    return VX_OK;
}

}  // namespace

namespace vxs3head {

// Sends the HEAD and hands over one reference to the record, which the caller must release. *out
// is written only on success.
vxStatus headObject(vxs3Connection *conn, const char *bucket, const char *path, void *key,
                    const char *algorithm, vxs3ObjectInformation **out) {
    vxStatus st = vxs3object::checkObjectPath(bucket, path);
    if (st != VX_OK) return st;
    vxs3ObjectInformation *info = nullptr;
    Request r;
    r.conn = conn;
    r.method = "HEAD";
    r.bucket = bucket;
    r.path = path;
    if (key) {
        r.addHeaders = [&](vxDictionaryObject *headers) {
            return vxs3comm::addEncryptionHeaders(conn, headers, key, algorithm, nullptr, nullptr,
                                                  false);
        };
    }
    r.retryMessage = u"vxs3GetObjectInformation: Request failed with result 0x%x. Retrying.";
    r.onReply = [&](Reply &reply) -> Outcome {
        reply.http->contentLength = 0;  // a HEAD reply has no body, whatever it says
        if (reply.code == 404) return vxs3comm::notFound(reply);
        if (reply.code != 200) return vxs3comm::errorReply(reply);
        // The connection is drained before the record is built, so an error in building it leaves
        // no unread reply behind.
        vxStatus body = vxs3comm::discardBody(reply);
        if (body != VX_OK) return Outcome::failed(body);
        // A repeated try replaces the record, so the earlier reference is dropped first.
        if (info) {
            vxObjectRelease(info);
            info = nullptr;
        }
        return Outcome::done(buildInformation(reply, &info));
    };
    st = vxs3comm::runRequestLoop(r);
    if (st != VX_OK) {
        if (info) vxObjectRelease(info);
        return st;
    }
    *out = info;
    return VX_OK;
}

// The answer is 1 only for the root or when the marker object exists. Objects that merely share
// the prefix are not looked for, so a directory without a marker answers 0.
vxStatus pathIsDirectory(vxs3Connection *conn, const char *bucket, const char *path,
                         uint8_t *isDirectory) {
    vxs3comm::trace(conn, u"vxs3PathIsDirectory");
    vxs3lib::drop(conn->lastErrorText);
    *isDirectory = 0;
    if (!path) return VX_E_INVALID;
    if (path[0] != '/') return VXS3_E_RELATIVE_PATH;
    string marker(path);
    if (marker.empty()) return VX_E_INVALID;
    // The root is answered without a request, and before the bucket is checked, so it needs no
    // bucket.
    if (marker == "/") {
        *isDirectory = 1;
        return VX_OK;
    }
    if (!bucket || !*bucket) return VXS3_E_PATH_NOBUCKET;
    // "/photos" and "/photos/" both ask for the object "/photos/".
    if (marker.back() != '/') marker.push_back('/');

    uint8_t answer = 0;
    Request r;
    r.conn = conn;
    r.method = "HEAD";
    r.bucket = bucket;
    r.path = marker.c_str();
    r.logRetry = [conn](int, vxStatus status, bool last) {
        VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM,
               u"vxs3PathIsDirectory: Request failed with result 0x%x.%s", status,
               last ? u"" : u" Retrying.");
        VX_LOG_STATUS(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM, status);
    };
    r.onReply = [&](Reply &reply) -> Outcome {
        reply.http->contentLength = 0;
        if (reply.code == 404) {
            // The answer "not a directory", not a failure.
            vxs3comm::closeHttp(reply.http);
            answer = 0;
            return Outcome::done(VX_OK);
        }
        // A failed drain costs only the connection; the reply code still decides the answer.
        if (vxs3comm::discardBody(reply) != VX_OK) vxs3comm::closeHttp(reply.http);
        if (reply.code == 200) {
            answer = 1;
            return Outcome::done(VX_OK);
        }
        // Any other code, such as 403, becomes an error status, so a refused request is not
        // mistaken for "not a directory".
        return Outcome::done(
            errorResponseStatusFor(conn, reply.headers, reply.rowStatus(), nullptr, 0));
    };
    vxStatus st = vxs3comm::runRequestLoop(r);
    // On failure *isDirectory keeps the 0 set at the start.
    if (st == VX_OK) *isDirectory = answer;
    return st;
}

}  // namespace vxs3head
