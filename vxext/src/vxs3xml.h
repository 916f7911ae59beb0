/*
 * vxs3xml.h - the parsers of the service's XML replies and the records they
 * build.
 *
 * Six document kinds: the bucket list (ListAllMyBucketsResult), the bucket
 * listing (ListBucketResult, version 1 or 2, with common prefixes), the
 * result of a part copy (CopyPartResult; a CopyObjectResult reads the same),
 * the transfer-acceleration state (AccelerateConfiguration), the Error
 * document and the answer to a multipart-upload start
 * (InitiateMultipartUploadResult).  All run the framework's callback parser
 * (vxexml, parser name "vxs3xml") with local element names and empty-element
 * reporting; element names match byte for byte.
 *
 * Input may come in any number of pieces (a reply read in parts); the result
 * does not depend on where the pieces are cut.  Elements nest at most 63
 * deep (VX_E_INVALID beyond).  The two listing parsers pass over elements
 * they do not know, with everything inside them, so a reply that carries
 * newer elements (checksums, restore status, bucket regions) still reads.
 * The Error parser keeps every other child of Error in a dictionary by
 * name, except the echo of the request's signing texts (CanonicalRequest,
 * StringToSign, their byte forms and SignatureProvided), which is dropped.
 *
 * Results come from the caller's pool; the caller releases them.  Every
 * string member of a bucket and of a listing entry is present (an element
 * the reply lacked gives an empty string).  On a failure every output stays
 * none and nothing built is left behind.
 */
#ifndef VXS3_XML_H
#define VXS3_XML_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vxs3.h"
#include "vx/vxdictionary.h"
#include "vx/vxexml.h"
#include "vx/vxinstance.h"

extern "C" {

/* A parsed Error document. */
#define VXS3_ERRORINSTANCE_TYPE "vxs3ErrorInstance"
struct vxs3ErrorInstance {
    vxObjectHeader header;             /* "vxs3ErrorInstance"; pool = the caller's */
    VXU8String *code;                  /* Code, or none */
    VXU8String *message;               /* Message, or none */
    VXU8String *requestId;             /* RequestId, or none */
    VXU8String *hostId;                /* HostId, or none */
    vxDictionaryObject *otherElements; /* name -> VXU8String of every other child, or none */
};

}  // extern "C"

/* Acceleration states handed out by parseAccelerateStatus. */
#define VXS3_ACCELERATE_ENABLED   1
#define VXS3_ACCELERATE_SUSPENDED 2
#define VXS3_ACCELERATE_UNKNOWN   3

namespace vxs3xml {

/* The services a parse works through (taken from the library instance). */
using DateParser = vxStatus (*)(void *arrays, vxstringInstance *strings, vxmkPool *pool,
                                const char *text, double *datetime);
struct Services {
    vxstringInstance *strings = nullptr;
    vxarrayInstance *arrays = nullptr;
    vxdictionaryInstance *dictionaries = nullptr;
    vxexmlInstance *xml = nullptr;
    VXInstance *instanceInterface = nullptr; /* release and type test of the records */
    DateParser parseISO8601 = nullptr;       /* the HTTP client's date converters */
    DateParser parseHTTPDate = nullptr;
    vxmkLogger *logger = nullptr;            /* none: no log lines */
    bool reportToStderr = true;              /* the failure lines on standard error */
};

/* The body, as one piece or several. */
using Pieces = std::vector<std::string_view>;
inline Pieces onePiece(const void *body, uint64_t length) {
    return Pieces{std::string_view(static_cast<const char *>(body), body ? length : 0)};
}

/* *out = the bucket list. */
vxStatus parseBucketList(const Services &svc, vxmkPool *pool, const Pieces &body,
                         vxs3BucketList **out);

/* *entries = array of vxs3BucketEntry in key order, common prefixes merged
 * in (none when the reply had neither); *nextToken = NextContinuationToken
 * or NextMarker (none when absent); *truncated = 0 when IsTruncated is
 * absent or "false" in any case, else 1.  Outputs may be none when not
 * wanted. */
vxStatus parseBucketEntries(const Services &svc, vxmkPool *pool, const Pieces &body,
                            vxArrayObject **entries, VXU8String **nextToken,
                            uint8_t *truncated);

/* *etag = the ETag (quotes included), none when the reply had none. */
vxStatus parseCopyPartResult(const Services &svc, vxmkPool *pool, const Pieces &body,
                             VXU8String **etag);

/* *state = VXS3_ACCELERATE_ENABLED for "Enabled", _SUSPENDED for
 * "Suspended", _UNKNOWN otherwise or without a Status element. */
vxStatus parseAccelerateStatus(const Services &svc, vxmkPool *pool, const Pieces &body,
                               int32_t *state);

/* *out = the Error document; none (status 0) when the body is well-formed
 * XML without an Error element. */
vxStatus parseErrorInstance(const Services &svc, vxmkPool *pool, const Pieces &body,
                            vxs3ErrorInstance **out);

/* Each output that is given receives its string when the reply had it. */
vxStatus parseInitiateUploadResult(const Services &svc, vxmkPool *pool, const Pieces &body,
                                   VXU8String **bucket, VXU8String **key,
                                   VXU8String **uploadId);

/* The body with the text of every CanonicalRequest, CanonicalRequestBytes,
 * StringToSign, StringToSignBytes and SignatureProvided element removed
 * (the elements stay, empty): the form in which an error body may be logged,
 * printed or kept as error text. */
std::string redactErrorBody(std::string_view body);

/* 1 for the element names redactErrorBody empties. */
bool isSigningEcho(std::string_view name);

/* The leading run of ASCII digits as an unsigned 64-bit value: VX_E_FAIL
 * (value 0) when the text does not start with a digit or the number does not
 * fit in 64 bits. */
vxStatus parseDecimalText(std::string_view text, uint64_t &value);

}  // namespace vxs3xml

#endif /* VXS3_XML_H */
