// The requests of a multipart upload: initiate, upload one part, complete
// and abort.  All go through the library's request loop; the part request
// runs on the upload's worker threads, each on its own connection.
#include <cstring>
#include <string>
#include <string_view>

#include "vxs3aclheaders.h"
#include "vxs3error.h"
#include "vxs3object.h"
#include "vxs3parallel.h"
#include "vxs3prep.h"
#include "vxs3xml.h"

using std::string;
using std::string_view;
using vxs3comm::Encryption;
using vxs3comm::Outcome;
using vxs3comm::Reply;
using vxs3comm::Request;

namespace vxs3mp {

namespace {

void showText(vxs3Connection *conn, string_view text) {
    if (conn->instance->showParallel) {
        fwrite(text.data(), 1, text.size(), stderr);
        fputc('\n', stderr);
    }
}

using Body = vxs3lib::PoolBytes;

}  // namespace

// Parts and the completion must repeat a key supplied by the caller, since the service does not
// keep it. A KMS key is named once, at initiation, so it adds nothing here.
vxStatus partEncryptionHeaders(vxs3Connection *conn, vxDictionaryObject *headers,
                               const Encryption &enc) {
    if (!enc.key || enc.kmsKeyId) return VX_OK;
    return vxs3comm::addEncryptionHeaders(conn, headers, enc.key, enc.algorithm, nullptr,
                                          nullptr, false);
}

// The POST with the query "uploads" starts an upload; its XML reply carries the id that
// uploadPart, completeUpload and abortUpload need.
vxStatus initiateUpload(vxs3Connection *conn, const char *bucket, const char *path,
                        int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                        const char *redirect, uint8_t reducedRedundancy, const Encryption &enc,
                        string &uploadId) {
    // Emptied first, so that after a failure the caller holds an id that abortUpload refuses.
    uploadId.clear();
    VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_PARALLEL, u"initiateUpload");
    vxStatus st = checkEncryptionArgs(enc.key, enc.algorithm, enc.kmsKeyId, enc.kmsContext);
    if (st != VX_OK) return st;
    Request r;
    r.conn = conn;
    r.method = "POST";
    r.bucket = bucket;
    r.path = path;
    r.query = "uploads";
    // The lambdas capture arguments and uploadId by reference, so r must not be kept beyond this
    // call.
    r.addHeaders = [&](vxDictionaryObject *headers) {
        return vxs3put::setUploadHeaders(conn, headers, acl, grants, metadata, redirect,
                                          reducedRedundancy, enc);
    };
    r.retryMessage = u"initiateUpload: Request failed with result 0x%x. Retrying.";
    // Outcome::failed leaves the status to the loop's retry handling, while Outcome::done is
    // final. A body that could not be read is failed; a 200 reply that was read but holds no
    // usable id is done, with an error.
    r.onReply = [&](Reply &reply) -> Outcome {
        if (reply.code != 200) return vxs3comm::errorReply(reply);
        Body body;
        body.pool = conn->header.pool;
        vxStatus s = vxs3comm::readBody(reply, body.pool, &body.data, &body.length);
        if (s != VX_OK) return Outcome::failed(s);
        if (!body.data || body.length == 0) return Outcome::done(VXS3_E_WRITE_NO_RESPONSE);
        showText(conn, string_view(reinterpret_cast<const char *>(body.data), body.length));
        vxs3xml::Services svc = vxs3error::xmlServices(conn->instance);
        VXU8String *id = nullptr;
        s = vxs3xml::parseInitiateUploadResult(svc, body.pool,
                                               vxs3xml::onePiece(body.data, body.length),
                                               nullptr, nullptr, &id);
        if (s != VX_OK) return Outcome::done(s);
        if (!id || id->length == 0) {
            vxs3lib::drop(id);
            return Outcome::done(VXS3_E_WRITE_NO_RESPONSE);
        }
        uploadId.assign(id->chars, id->length);
        // The id has been copied out by now, so its string can go.
        vxs3lib::drop(id);
        return Outcome::done(VX_OK);
    };
    return vxs3comm::runRequestLoop(r);
}

vxStatus uploadPart(vxs3Connection *conn, wbclientConnection *http, const char *bucket,
                    const char *path, const string &uploadId, int32_t partNumber,
                    const uint8_t *data, uint64_t size, const VXU8String *hash,
                    const vxs3comm::BodyFn &sendBody, const Encryption &enc, string &etag) {
    etag.clear();
    // The request takes a plain pointer to this text, so it is a named local that lives until the
    // loop returns.
    const string query = "partNumber=" + std::to_string(partNumber) +
                         "&uploadId=" + vxs3comm::queryValue(uploadId);
    vxmkLogger *logger = vxs3comm::loggerOf(conn);
    VX_LOG(logger, 3, VXS3_SRC_PARALLEL, u"vxs3WriteThread: Thread %d Sending data.",
           partNumber);
    Request r;
    r.conn = conn;
    r.http = http;
    r.method = "PUT";
    r.bucket = bucket;
    r.path = path;
    r.query = query.c_str();
    // The bytes come either from data or from sendBody, so the payload is cleared when a function
    // supplies them. contentLength carries the size in both cases.
    r.payload = sendBody ? nullptr : data;
    r.payloadLength = sendBody ? 0 : size;
    r.payloadHash = hash;
    r.contentLength = size;
    if (sendBody) r.sendBody = sendBody;
    // Waiting for 100-continue lets a refusal arrive before a large part is sent.
    r.expect100 = true;
    r.addHeaders = [&](vxDictionaryObject *headers) {
        return partEncryptionHeaders(conn, headers, enc);
    };
    r.logRetry = [&](int, vxStatus status, bool) {
        VX_LOG(logger, 3, VXS3_SRC_PARALLEL,
               u"vxs3ConnectionUploadPart: Part %d failed with result 0x%x. Retrying.",
               partNumber, status);
        if (conn->instance->showParallel)
            fprintf(stderr, "vxs3WriteThread: Thread %d failed with result 0x%x. Retrying.\n",
                    partNumber, status);
    };
    r.onReply = [&](Reply &reply) -> Outcome {
        if (reply.expected100 && !reply.bodySent) {
            // Answered before the bytes went (a refusal, or a server that
            // ignores Expect): final, and the connection is not used again.
            VX_LOG(logger, 2, VXS3_SRC_PARALLEL,
                   u"vxs3ConnectionUploadPart: 100-continue response is %d for part %d.",
                   reply.code, partNumber);
            Outcome o = reply.code == 200 ? Outcome::done(reply.rowStatus())
                                          : vxs3comm::errorReply(reply);
            vxs3comm::closeHttp(reply.http);
            // No bytes went, so even a 200 cannot mean that the part is stored: a VX_OK is
            // replaced by the row status or, when that is zero, by VX_E_FAIL. A Failed outcome is
            // made done, which keeps the loop from retrying.
            if (o.kind == Outcome::Failed || o.status == VX_OK)
                return Outcome::done(reply.rowStatus() ? reply.rowStatus() : VX_E_FAIL);
            return o;
        }
        VX_LOG(logger, 2, VXS3_SRC_PARALLEL,
               u"vxs3ConnectionUploadPart: Part %d request response is %d.", partNumber,
               reply.code);
        if (reply.code != 200) {
            VX_LOG(logger, 6, VXS3_SRC_PARALLEL,
                   u"vxs3ConnectionUploadPart: Part %d failed with HTTP status %d.", partNumber,
                   reply.code);
            return vxs3comm::errorReply(reply);
        }
        string_view value;
        const bool have = reply.header("ETag", value);
        // The value is a view of the reply's header, so it is copied before the body is read.
        if (have) etag.assign(value.data(), value.size());
        vxStatus s = vxs3comm::discardBody(reply);
        // A 200 with an ETag means that the part is stored, so trouble while draining the body no
        // longer matters. Without the ETag the failure goes to the retry handling.
        if (s != VX_OK && !have) return Outcome::failed(s);
        // The completion list names a part by its ETag, so a part without one cannot be used.
        if (!have || etag.empty()) return Outcome::done(VXS3_E_WRITE_PART_NO_ETAG);
        return Outcome::done(VX_OK);
    };
    vxStatus st = vxs3comm::runRequestLoop(r);
    if (st == VX_OK) {
        VX_LOG(logger, 2, VXS3_SRC_PARALLEL,
               u"vxs3ConnectionUploadPart: Part %d part id (etag): %hs", partNumber,
               etag.c_str());
        if (conn->instance->showParallel)
            fprintf(stderr, "Thread %d etag: %s\n", partNumber, etag.c_str());
    } else {
        // A failed part must not leave an etag that could end up in the completion list.
        etag.clear();
        if (conn->instance->showParallel) fprintf(stderr, "Thread %d failed. %x\n", partNumber, st);
    }
    // An abort gets a log line of its own; the caller receives the same status either way.
    if (st == TLSPIPE_ABORTED)
        VX_LOG(logger, 3, VXS3_SRC_PARALLEL, u"vxs3ConnectionUploadPart: Part %d aborted.",
               partNumber);
    else
        VX_LOG(logger, 3, VXS3_SRC_PARALLEL,
               u"vxs3ConnectionUploadPart: Part %d complete with status 0x%x", partNumber, st);
    return st;
}

// The body is sent from the caller's string, which must stay unchanged until the return, because a
// retry reads it again.
vxStatus completeUpload(vxs3Connection *conn, const char *bucket, const char *path,
                        const string &uploadId, const string &body, const Encryption &enc) {
    VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_PARALLEL, u"sendUploadComplete");
    if (conn->instance->showParallel) {
        fwrite(body.data(), 1, body.size(), stderr);
        fputc('\n', stderr);
    }
    const string query = "uploadId=" + vxs3comm::queryValue(uploadId);
    Request r;
    r.conn = conn;
    r.method = "POST";
    r.bucket = bucket;
    r.path = path;
    r.query = query.c_str();
    r.payload = body.data();
    r.payloadLength = body.size();
    r.addHeaders = [&](vxDictionaryObject *headers) {
        return partEncryptionHeaders(conn, headers, enc);
    };
    // The service may send its 200 before the parts are joined, so the code alone does not prove
    // success.
    r.errorDocumentIn200 = true;  // a completion that failed after it began
    r.retryMessage = u"sendUploadComplete: Request failed with result 0x%x. Retrying.";
    return vxs3comm::runRequestLoop(r);
}

vxStatus abortUpload(vxs3Connection *conn, const char *bucket, const char *path,
                     const string &uploadId) {
    VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_PARALLEL, u"abortUpload");
    // An upload that failed at initiation has no id and nothing to abort.
    if (uploadId.empty()) return VX_E_INVALID;
    const string query = "uploadId=" + vxs3comm::queryValue(uploadId);
    Request r;
    r.conn = conn;
    r.method = "DELETE";
    r.bucket = bucket;
    r.path = path;
    r.query = query.c_str();
    // A successful abort is normally answered with 204; 200 is taken as well.
    r.successCodes[0] = 200;
    r.successCodes[1] = 204;
    // The abort is the clean-up of a failed or interrupted upload: it runs
    // even when the connection's abort event has been posted.
    wbclientConnection *http = conn->httpConnection;
    // The event is retained before it is taken off, as the connection may hold the last reference
    // to it. After the loop it is put back whatever the status, so that later requests can be
    // aborted again.
    VXHandleInstance *event = http ? http->abortEvent : nullptr;
    if (event) {
        vxObjectRetain(event);
        http->wbClientSetAbortEvent(http, nullptr);
    }
    const vxStatus st = vxs3comm::runRequestLoop(r);
    if (event) {
        http->wbClientSetAbortEvent(http, event);
        vxObjectRelease(event);
    }
    return st;
}

}  // namespace vxs3mp
