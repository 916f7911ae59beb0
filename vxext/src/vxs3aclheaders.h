/*
 * vxs3aclheaders.h - the ACL record's operations inside the library and the
 * two header builders the writing operations call.
 */
#ifndef VXS3_ACLHEADERS_H
#define VXS3_ACLHEADERS_H

#include <stdint.h>

#include <string>

#include "vxs3.h"
#include "vxs3acl.h"

/* Instance slot 2: a new empty ACL record from pool (*status 0), or none with
 * *status VX_E_NOMEM / the array service's status. */
vxs3ACL *vxs3ACLCreate(vxs3Instance *inst, vxmkPool *pool, vxStatus *status);
vxStatus vxs3ACLDestroy(void *acl);

/* The x-amz-acl header for a canned code 0..6; VX_E_INVALID for
 * VXS3_ACL_GRANTS; nothing (status 0) for VXS3_ACL_NONE or a code without a
 * row. */
vxStatus setCannedAcl(vxdictionaryInstance *dictionaries, vxDictionaryObject *headers,
                      int32_t code);

/* One x-amz-grant-* header per permission whose list is not empty:
 * type="value" items joined by ",".  A value holding a double quotation
 * mark, a control character or DEL is refused (VX_E_INVALID) before any
 * header is set. */
vxStatus setGrantHeaders(vxdictionaryInstance *dictionaries, vxDictionaryObject *headers,
                         const vxs3ACL *acl);

/* The header text of one permission's list ("" for an empty list). */
vxStatus grantHeaderText(const vxs3ACL *acl, uint32_t permission, std::string &out);

/* The x-amz-acl value of a canned code, or none. */
const char *cannedAclText(int32_t code);

/* The header name of a permission, or none. */
const char *grantHeaderName(uint32_t permission);

#endif /* VXS3_ACLHEADERS_H */
