/*
 * vxs3bucketdir.h - what the bucket operations (vxs3bucket.cpp) and the
 * directory, listing and delete operations (vxs3dir.cpp) share inside the
 * library.
 */
#ifndef VXS3_BUCKETDIR_H
#define VXS3_BUCKETDIR_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "vxs3comm.h"
#include "vxs3xml.h"

namespace vxs3bucket {

/* The XML namespace of the service's 2006-03-01 API. */
constexpr std::string_view kXmlNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

/* The ACL headers of a write: the x-amz-grant-* headers of grants for
 * VXS3_ACL_GRANTS (VX_E_INVALID without a record), else the canned x-amz-acl
 * header of the code (none for VXS3_ACL_NONE or a code without a row). */
vxStatus addAclHeaders(vxs3Connection *conn, vxDictionaryObject *headers, int32_t acl,
                       const vxs3ACL *grants);

/* The parser services of the connection's library, date converters included. */
vxs3xml::Services listingServices(vxs3Connection *conn);

/* true when text holds a control character (below 0x20) or DEL. */
bool hasControl(std::string_view text);

/* The checks of a bucket argument of the object operations: present, not
 * empty, without "/" and without blanks or control characters (the name
 * becomes a path segment or a host label).  0 or VX_E_INVALID. */
vxStatus checkBucketArgument(const char *bucket);

/* The configuration body of a bucket created in a region with a location
 * constraint: the region's signing name as LocationConstraint. */
std::string bucketConfiguration(std::string_view signingRegion);

}  // namespace vxs3bucket

#endif /* VXS3_BUCKETDIR_H */
