/*
 * vxs3object.h - the object operations of a connection, by concern:
 *
 *   vxs3object.cpp  the public operations (the connection's slots) and the
 *                   path check they share;
 *   vxs3head.cpp    object information (HEAD) and the directory test;
 *   vxs3get.cpp     whole and ranged GET, with one request or handed to the
 *                   parallel engine;
 *   vxs3put.cpp     PUT of a buffer: the new object's description and
 *                   headers, the single upload and its reply rule.
 *
 * None of these takes the entry steps (vxs3comm::beginOperation) unless it
 * says so: the public operation took them.
 */
#ifndef VXS3_OBJECT_H
#define VXS3_OBJECT_H

#include <stdint.h>

#include "vxs3comm.h"

namespace vxs3object {

/* The checks every object operation makes before a request: a path that
 * begins with "/" (VXS3_E_RELATIVE_PATH), a bucket (VXS3_E_PATH_NOBUCKET),
 * and a key, a path of more than "/" (VXS3_E_PATH_MISSING_OBJECT). */
vxStatus checkObjectPath(const char *bucket, const char *path);

}  // namespace vxs3object

namespace vxs3head {

/* The HEAD of an object (with the customer-key headers when key is given);
 * *out a new information record from the connection's pool. */
vxStatus headObject(vxs3Connection *conn, const char *bucket, const char *path, void *key,
                    const char *algorithm, vxs3ObjectInformation **out);

/* Whether path names a directory: "/" always does; otherwise a HEAD of the
 * marker path + "/" (200 yes, 404 no).  Takes the entry steps. */
vxStatus pathIsDirectory(vxs3Connection *conn, const char *bucket, const char *path,
                         uint8_t *isDirectory);

}  // namespace vxs3head

namespace vxs3get {

/* The whole object into a buffer from pool: the size from a HEAD when the
 * connection gets in parallel, then the download split decides between the
 * parallel engine and one GET.  Takes the entry steps. */
vxStatus getObject(vxs3Connection *conn, vxmkPool *pool, const char *bucket, const char *path,
                   const vxs3comm::Encryption &enc, void **data, uint64_t *length);

/* length bytes from offset into buffer; the HEAD's size bounds the range
 * (a range that starts past the end is VX_E_INVALID, one at the end reads
 * nothing), then the split as above. */
vxStatus getObjectRange(vxs3Connection *conn, const char *bucket, const char *path,
                        uint8_t *buffer, uint64_t offset, uint64_t length,
                        const vxs3comm::Encryption &enc, uint64_t *got);

/* One GET of the whole object into a buffer from pool (*data none and
 * *length 0 for an empty object).  Asks the bucket's acceleration state
 * first.  limit: the object's size when a HEAD gave it (a longer body fails
 * with WBCLIENT_E_BODY_LIMIT), else kNoBodyLimit. */
vxStatus getData(vxs3Connection *conn, vxmkPool *pool, const char *bucket, const char *path,
                 const vxs3comm::Encryption &enc, void **data, uint64_t *length,
                 uint64_t limit);

/* One ranged GET of length bytes from offset straight into buffer; *got the
 * bytes delivered.  knownSize: the object's size from a HEAD, or UINT64_MAX.
 * A 200 reply is taken only when the range covers the whole object; a 206
 * must begin at offset and deliver the whole range (VX_E_ENDOFDATA when it
 * is shorter); an error body never reaches buffer. */
vxStatus getDataRange(vxs3Connection *conn, const char *bucket, const char *path,
                      uint8_t *buffer, uint64_t offset, uint64_t length,
                      const vxs3comm::Encryption &enc, uint64_t knownSize, uint64_t *got);

/* The same request on a target chosen before (http none: the connection's
 * own; bucket and path as named there), without asking the acceleration
 * state; ifMatch (or none) goes as "If-Match", so a changed object answers
 * 412 (VXS3_E_PreconditionFailed) rather than other bytes. */
vxStatus getDataRangeAt(vxs3Connection *conn, wbclientConnection *http, const char *bucket,
                        const char *path, uint8_t *buffer, uint64_t offset, uint64_t length,
                        const vxs3comm::Encryption &enc, uint64_t knownSize,
                        const char *ifMatch, uint64_t *got);

}  // namespace vxs3get

namespace vxs3put {

/* A buffer as a new object: its description checked, then the parallel
 * engine when the upload sizing gives more than one worker, else one PUT.
 * Takes the entry steps. */
vxStatus putObject(vxs3Connection *conn, const char *bucket, const char *path, int32_t acl,
                   vxs3ACL *grants, vxDictionaryObject *metadata, const char *redirect,
                   uint8_t reducedRedundancy, const vxs3comm::Encryption &enc,
                   const uint8_t *data, uint64_t length);

/* One PUT of the buffer with "Expect: 100-continue" (see setUploadHeaders and
 * uploadReply).  Also used by the block merge for an empty object. */
vxStatus putObjectNonThreaded(vxs3Connection *conn, const char *bucket, const char *path,
                              int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                              const char *redirect, uint8_t reducedRedundancy,
                              const vxs3comm::Encryption &enc, const uint8_t *data,
                              uint64_t length);

/* The description of a new object checked before anything is sent: metadata
 * names must be HTTP tokens, values texts without control characters, the
 * redirect a text without control characters.  VX_E_INVALID otherwise. */
vxStatus checkObjectDescription(vxs3Connection *conn, vxDictionaryObject *metadata,
                                const char *redirect);

/* "x-amz-meta-" + name for each metadata entry (a name that already has the
 * prefix keeps it); the value object itself is stored. */
vxStatus addMetaHeaders(vxs3Connection *conn, vxDictionaryObject *headers,
                        vxDictionaryObject *metadata);

/* The headers of a new object, in order: encryption (KMS or customer key),
 * metadata, x-amz-storage-class (always), x-amz-website-redirect-location,
 * then the grant headers (acl VXS3_ACL_GRANTS) or the canned ACL header. */
vxStatus setUploadHeaders(vxs3Connection *conn, vxDictionaryObject *headers, int32_t acl,
                          vxs3ACL *grants, vxDictionaryObject *metadata, const char *redirect,
                          uint8_t reducedRedundancy, const vxs3comm::Encryption &enc);

/* The reply rule of a single upload: after the 100 (or without Expect) 404 ->
 * notFound, 200/201/204 -> 0 (an Error document in the body fails), other
 * codes mapped; a final reply before the body was sent is never retried and
 * the connection is closed after it. */
vxs3comm::Outcome uploadReply(const vxs3comm::Request &request, vxs3comm::Reply &reply);

}  // namespace vxs3put

#endif /* VXS3_OBJECT_H */
