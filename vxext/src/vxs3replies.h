/*
 * vxs3replies.h - the reply parsers and the error-reply mapping as the
 * library's operations call them: over the library instance (its services
 * and the HTTP client's date converters) and the HTTP client's reply status
 * row.  The parsers take the whole body in one piece; see vxs3xml.h for
 * what each builds and vxs3error.h for the mapping.
 */
#ifndef VXS3_REPLIES_H
#define VXS3_REPLIES_H

#include <stdint.h>

#include "vxs3.h"
#include "vxs3error.h"
#include "vxs3xml.h"
#include "wbclient.h"

/* The parser services of the instance, date converters included. */
vxs3xml::Services vxs3ParserServices(vxs3Instance *inst);

vxStatus parseBucketList(vxs3Instance *inst, vxmkPool *pool, const void *body, uint64_t length,
                         vxs3BucketList **out);
vxStatus parseBucketEntries(vxs3Instance *inst, vxmkPool *pool, const void *body,
                            uint64_t length, vxArrayObject **entries, VXU8String **nextToken,
                            uint8_t *truncated);
vxStatus parseCopyPartResult(vxs3Instance *inst, vxmkPool *pool, const void *body,
                             uint64_t length, VXU8String **etag);
vxStatus parseAccelerateStatus(vxs3Instance *inst, vxmkPool *pool, const void *body,
                               uint64_t length, int32_t *state);
vxStatus parseErrorInstance(vxs3Instance *inst, vxmkPool *pool, const void *body,
                            uint64_t length, vxs3ErrorInstance **out);
vxStatus parseInitiateUploadResult(vxs3Instance *inst, vxmkPool *pool, const void *body,
                                   uint64_t length, VXU8String **bucket, VXU8String **key,
                                   VXU8String **uploadId);

/* For every reply that is not the success the operation expects, after its
 * body was read: the reply row's status, or the status of its Error
 * document; sets the connection's last error text (vxs3error.h). */
vxStatus errorResponseStatus(vxs3Connection *conn, vxDictionaryObject *replyHeaders,
                             const httpStatusRow *row, const void *body, uint64_t length);

#endif /* VXS3_REPLIES_H */
