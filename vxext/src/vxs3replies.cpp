// vxs3replies: the reply parsers and the error-reply mapping over the
// library instance and the HTTP client's reply rows.
#include "vxs3replies.h"

// Wraps the vxs3xml parsers so that callers pass just an instance, a pool and one contiguous body.
// Each parse function first resets the outputs it was given, then refuses a null instance, then
// passes the body on as a single piece with the services built here. Those services come from
// vxs3error::xmlServices, and the two date parsers are added only when the instance has an HTTP
// client. Error replies take a separate path through errorResponseStatusFor.
vxs3xml::Services vxs3ParserServices(vxs3Instance *inst) {
    vxs3xml::Services svc = vxs3error::xmlServices(inst);
    if (inst && inst->wbclient) {
        svc.parseISO8601 = inst->wbclient->wbClientParseISO8601;
        svc.parseHTTPDate = inst->wbclient->wbClientParseHTTPDate;
    }
    return svc;
}

// The output is cleared before the instance check, so even VX_E_INVALID leaves a null list and not
// a stale pointer.
vxStatus parseBucketList(vxs3Instance *inst, vxmkPool *pool, const void *body, uint64_t length,
                         vxs3BucketList **out) {
    if (out) *out = nullptr;
    if (!inst) return VX_E_INVALID;
    return vxs3xml::parseBucketList(vxs3ParserServices(inst), pool,
                                    vxs3xml::onePiece(body, length), out);
}

// Each output is reset on its own and may be null at this level. An early refusal therefore reads
// as no entries, no token and not truncated.
vxStatus parseBucketEntries(vxs3Instance *inst, vxmkPool *pool, const void *body,
                            uint64_t length, vxArrayObject **entries, VXU8String **nextToken,
                            uint8_t *truncated) {
    if (entries) *entries = nullptr;
    if (nextToken) *nextToken = nullptr;
    if (truncated) *truncated = 0;
    if (!inst) return VX_E_INVALID;
    return vxs3xml::parseBucketEntries(vxs3ParserServices(inst), pool,
                                       vxs3xml::onePiece(body, length), entries, nextToken,
                                       truncated);
}

vxStatus parseCopyPartResult(vxs3Instance *inst, vxmkPool *pool, const void *body,
                             uint64_t length, VXU8String **etag) {
    if (etag) *etag = nullptr;
    if (!inst) return VX_E_INVALID;
    return vxs3xml::parseCopyPartResult(vxs3ParserServices(inst), pool,
                                        vxs3xml::onePiece(body, length), etag);
}

// Starting from VXS3_ACCELERATE_UNKNOWN keeps an early refusal from being taken for a state the
// service reported.
vxStatus parseAccelerateStatus(vxs3Instance *inst, vxmkPool *pool, const void *body,
                               uint64_t length, int32_t *state) {
    if (state) *state = VXS3_ACCELERATE_UNKNOWN;
    if (!inst) return VX_E_INVALID;
    return vxs3xml::parseAccelerateStatus(vxs3ParserServices(inst), pool,
                                          vxs3xml::onePiece(body, length), state);
}

vxStatus parseErrorInstance(vxs3Instance *inst, vxmkPool *pool, const void *body,
                            uint64_t length, vxs3ErrorInstance **out) {
    if (out) *out = nullptr;
    if (!inst) return VX_E_INVALID;
    return vxs3xml::parseErrorInstance(vxs3ParserServices(inst), pool,
                                       vxs3xml::onePiece(body, length), out);
}

// All three texts are cleared together, so a refused call cannot leave an upload id from an
// earlier reply beside a null bucket or key.
vxStatus parseInitiateUploadResult(vxs3Instance *inst, vxmkPool *pool, const void *body,
                                   uint64_t length, VXU8String **bucket, VXU8String **key,
                                   VXU8String **uploadId) {
    if (bucket) *bucket = nullptr;
    if (key) *key = nullptr;
    if (uploadId) *uploadId = nullptr;
    if (!inst) return VX_E_INVALID;
    return vxs3xml::parseInitiateUploadResult(vxs3ParserServices(inst), pool,
                                              vxs3xml::onePiece(body, length), bucket, key,
                                              uploadId);
}

// Picks the status that stands for the HTTP reply itself and passes it on with the headers and
// body. A reply without a status row counts as WBCLIENT_HTTP_OTHER.
vxStatus errorResponseStatus(vxs3Connection *conn, vxDictionaryObject *replyHeaders,
                             const httpStatusRow *row, const void *body, uint64_t length) {
    vxStatus own = row ? row->status : WBCLIENT_HTTP_OTHER;
    return errorResponseStatusFor(conn, replyHeaders, own, body, length);
}
