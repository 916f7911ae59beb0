// PUT of a buffer as a new object: the object's description (metadata and
// redirect) checked, the headers of a new object, the single upload with
// "Expect: 100-continue" and its reply rule; a large buffer goes to the
// parallel engine as a multipart upload.
#include <string>
#include <string_view>

#include "vxs3accel.h"
#include "vxs3aclheaders.h"
#include "vxs3error.h"
#include "vxs3object.h"
#include "vxs3sign.h"

using std::string;
using std::string_view;
using vxs3comm::Encryption;
using vxs3comm::Outcome;
using vxs3comm::Reply;
using vxs3comm::Request;

namespace {

constexpr string_view kMetaPrefix = "x-amz-meta-";

// A metadata name that already carries the prefix (in any case) keeps it:
// the prefix never doubles.
bool hasMetaPrefix(string_view name) {
    // The length test comes first, so a short name such as "x-amz" is simply not prefixed. A name
    // that is the bare prefix does count as prefixed, which leaves checkObjectDescription an empty
    // remainder to refuse.
    return name.size() >= kMetaPrefix.size() &&
           vxs3sign::lowerAscii(name.substr(0, kMetaPrefix.size())) == kMetaPrefix;
}

// Owns the key array that vxDictionaryKeys hands out and releases it on every return path, early
// ones included. The keys taken from it are used only while the list is in scope. Do not copy a
// KeyList: both copies would release the same array.
struct KeyList {
    vxArrayObject *keys = nullptr;
    ~KeyList() {
        if (keys) vxObjectRelease(keys);
    }
};

}  // namespace

namespace vxs3put {

// Checks the object path, the buffer and the description before it picks a route, so a bad
// argument is answered before either upload function is entered.
vxStatus putObject(vxs3Connection *conn, const char *bucket, const char *path, int32_t acl,
                   vxs3ACL *grants, vxDictionaryObject *metadata, const char *redirect,
                   uint8_t reducedRedundancy, const Encryption &enc, const uint8_t *data,
                   uint64_t length) {
    vxs3comm::beginOperation(conn, u"vxs3PutEncryptedObject");
    vxStatus st = vxs3object::checkObjectPath(bucket, path);
    if (st != VX_OK) return st;
    // A null buffer is accepted with length 0, which writes an empty object.
    if (!data && length) return VX_E_INVALID;
    st = checkObjectDescription(conn, metadata, redirect);
    if (st != VX_OK) return st;

    if (conn->parallelPut) {
        // The defaults mean one thread. Only when parallelSizing raises the thread count above 1
        // does the multipart route run; otherwise control falls through to the single PUT, even on
        // a connection with parallelPut set.
        uint64_t block = 0;
        int32_t threads = 1;
        parallelSizing(conn, length, 1, &block, &threads);
        if (threads > 1)
            return putDataParallel(conn, bucket, path, acl, grants, metadata, redirect,
                                   reducedRedundancy, data, length, block, threads, enc);
    }
    return putObjectNonThreaded(conn, bucket, path, acl, grants, metadata, redirect,
                                reducedRedundancy, enc, data, length);
}

// Sends the whole buffer as one PUT through the request loop. It does not check metadata or
// redirect itself; putObject has done that with checkObjectDescription before it gets here.
vxStatus putObjectNonThreaded(vxs3Connection *conn, const char *bucket, const char *path,
                              int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                              const char *redirect, uint8_t reducedRedundancy,
                              const Encryption &enc, const uint8_t *data, uint64_t length) {
    vxs3accel::Target target;
    vxStatus st = vxs3accel::chooseTarget(conn, bucket, path, target);
    if (st != VX_OK) return st;
    Request r;
    target.aim(conn, "PUT", r);
    r.payload = data;
    r.payloadLength = length;
    r.expect100 = true;
    // Both callbacks capture by reference, this one the parameters and onReply the request r. They
    // are valid only while this frame lives, so the request must not be kept beyond
    // runRequestLoop.
    r.addHeaders = [&](vxDictionaryObject *headers) {
        return setUploadHeaders(conn, headers, acl, grants, metadata, redirect,
                                reducedRedundancy, enc);
    };
    r.retryMessage = u"vxs3PutObject (non-threaded): Write failed with result 0x%x. Retrying.";
    r.onReply = [&r](Reply &reply) { return uploadReply(r, reply); };
    return vxs3comm::runRequestLoop(r);
}

// Refuses a redirect or metadata that could not be sent as headers, without changing anything. A
// missing redirect, missing metadata or a missing key array is fine and leaves nothing to check.
vxStatus checkObjectDescription(vxs3Connection *conn, vxDictionaryObject *metadata,
                                const char *redirect) {
    if (redirect && !vxs3sign::validHeaderValue(redirect)) return VX_E_INVALID;
    if (!metadata) return VX_OK;
    vxdictionaryInstance *dicts = conn->instance->vxdictionary;
    KeyList list;
    vxStatus st = dicts->vxDictionaryKeys(dicts, metadata, &list.keys);
    if (st != VX_OK) return st;
    if (!list.keys) return VX_OK;
    for (uint64_t i = 0; i < list.keys->count; ++i) {
        auto *key = static_cast<const VXU8String *>(list.keys->items[i]);
        if (!key) return VX_E_INVALID;
        string_view name(key->chars, key->length);
        // Only the part after the prefix is tested, so "color" and "x-amz-meta-color" are both
        // judged as "color", and the bare prefix fails as an empty name.
        if (hasMetaPrefix(name)) name.remove_prefix(kMetaPrefix.size());
        if (!vxs3sign::validHeaderName(name)) return VX_E_INVALID;  // empty included
        void *value = nullptr;
        dicts->vxDictionaryGetByKey(dicts, metadata, key, &value);
        string text;
        if (!vxs3lib::valueText(value, text) || !vxs3sign::validHeaderValue(text))
            return VX_E_INVALID;
    }
    return VX_OK;
}

// Copies each metadata entry into the request headers under a prefixed name. It stops at the first
// failure, and entries set before that stay in headers.
vxStatus addMetaHeaders(vxs3Connection *conn, vxDictionaryObject *headers,
                        vxDictionaryObject *metadata) {
    if (!metadata) return VX_OK;
    vxs3Instance *inst = conn->instance;
    vxdictionaryInstance *dicts = inst->vxdictionary;
    KeyList list;
    vxStatus st = dicts->vxDictionaryKeys(dicts, metadata, &list.keys);
    if (st != VX_OK) return st;
    if (!list.keys) return VX_OK;
    for (uint64_t i = 0; i < list.keys->count; ++i) {
        auto *key = static_cast<VXU8String *>(list.keys->items[i]);
        if (!key) return VX_E_INVALID;
        void *value = nullptr;
        dicts->vxDictionaryGetByKey(dicts, metadata, key, &value);
        const string_view name(key->chars, key->length);
        // A prefixed name goes in with its own key object and spelling. Any other name is built
        // anew, "color" becoming "x-amz-meta-color". Because even a key such as "x-amz-acl" ends
        // up behind the prefix, metadata cannot replace the encryption, storage class or ACL
        // headers.
        if (hasMetaPrefix(name)) {
            st = dicts->vxDictionarySetByKey(dicts, headers, key, value);
        } else {
            const string full = string(kMetaPrefix) + string(name);
            st = dicts->vxDictionarySet(dicts, headers, full.data(), int64_t(full.size()), value);
        }
        if (st != VX_OK) return st;
    }
    return VX_OK;
}

// Adds the headers of a new object in a chain where the first failure skips the remaining steps.
// The storage class is written for both values of reducedRedundancy, while the redirect header
// appears only when a redirect is given.
vxStatus setUploadHeaders(vxs3Connection *conn, vxDictionaryObject *headers, int32_t acl,
                          vxs3ACL *grants, vxDictionaryObject *metadata, const char *redirect,
                          uint8_t reducedRedundancy, const Encryption &enc) {
    vxdictionaryInstance *dicts = conn->instance->vxdictionary;
    vxStatus st = vxs3comm::addEncryptionHeaders(conn, headers, enc.key, enc.algorithm,
                                                 enc.kmsKeyId, enc.kmsContext, true);
    if (st == VX_OK) st = addMetaHeaders(conn, headers, metadata);
    if (st == VX_OK)
        st = vxs3comm::setHeader(conn, headers, "x-amz-storage-class",
                       reducedRedundancy ? "REDUCED_REDUNDANCY" : "STANDARD");
    if (st == VX_OK && redirect)
        st = vxs3comm::setHeader(conn, headers, "x-amz-website-redirect-location", redirect);
    if (st != VX_OK) return st;
    // Grants are used only with VXS3_ACL_GRANTS. That value without a grant list succeeds and adds
    // no ACL header; for other acl values the grants argument is ignored and the canned ACL is
    // set.
    if (acl == VXS3_ACL_GRANTS) return grants ? setGrantHeaders(dicts, headers, grants) : VX_OK;
    return setCannedAcl(dicts, headers, acl);
}

Outcome uploadReply(const Request &request, Reply &reply) {
    vxs3Connection *conn = reply.conn;
    // All three conditions are needed: an empty payload has no body left to send, so its reply
    // takes the normal path even if bodySent is not set.
    const bool early = reply.expected100 && !reply.bodySent && request.payloadLength != 0;
    if (reply.code == 404) return vxs3comm::notFound(reply);
    if (early) {
        // The service answered before the body went: final, never retried,
        // and the connection is not used again (the service may still wait
        // for the body it was promised).
        Outcome o = reply.code >= 200 && reply.code < 300 ? Outcome::done(VX_E_FAIL)
                                                          : vxs3comm::errorReply(reply);
        vxs3comm::closeHttp(reply.http);
        // A success code that arrives before the body became VX_E_FAIL above, because the object's
        // bytes were never sent. Here a Failed outcome is turned into a done one carrying the
        // row's status, so the request loop does not try again.
        if (o.kind == Outcome::Failed) return Outcome::done(reply.rowStatus());
        return o;
    }
    if (reply.code != 200 && reply.code != 201 && reply.code != 204)
        return vxs3comm::errorReply(reply);
    uint8_t *data = nullptr;
    uint64_t length = 0;
    // The body of a success reply is read too, since S3 can put an error document behind a success
    // code. errorDocumentStatus turns it into the final status, and the buffer is freed only after
    // that.
    vxStatus st = vxs3comm::readBody(reply, nullptr, &data, &length);
    if (st != VX_OK) return Outcome::failed(st);
    vxStatus mapped = vxs3comm::errorDocumentStatus(conn, reply.headers, data, length);
    if (data) vxmkPoolFree(conn->header.pool, data);
    return Outcome::done(mapped);
}

}  // namespace vxs3put
