/*
 * vxs3acl.h - access control lists of objects and buckets the library
 * creates: canned ACL codes and the explicit grant record vxs3ACL.
 *
 * A canned ACL travels as a small code and becomes the header x-amz-acl; the
 * code VXS3_ACL_GRANTS selects the explicit grants of a vxs3ACL instead,
 * which become the x-amz-grant-* headers.  VXS3_ACL_NONE (or any code
 * without a row) asks for no ACL header at all: the bucket's or object's
 * default applies.
 *
 * vxs3ACL is made by the instance's vxs3ACLCreate from the caller's pool and
 * released through its header.  Each grant list is an array of grants; a
 * grant is a dictionary {"type": "emailAddress" | "id" | "uri", "value":
 * VXU8String}.  The add slots append at the end of the permission's list;
 * the splitting slots cut the text at "," and trim blanks around each part,
 * skipping empty parts.  A permission above VXS3_PERMISSION_FULL_CONTROL is
 * VX_E_INVALID.  One thread at a time.
 */
#ifndef VXS3_ACL_H
#define VXS3_ACL_H

#include <stdint.h>

#include "vx/vxarray.h"
#include "vx/vxdictionary.h"
#include "vx/vxmk.h"
#include "vx/vxstring.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vxs3Instance vxs3Instance;
typedef struct vxs3ACL vxs3ACL;

#define VXS3_ACL_TYPE "vxs3ACL"

/* Canned ACL codes. */
#define VXS3_ACL_NONE                      (-1) /* no ACL header */
#define VXS3_ACL_PRIVATE                   0    /* "private" */
#define VXS3_ACL_PUBLIC_READ               1    /* "public-read" */
#define VXS3_ACL_PUBLIC_READ_WRITE         2    /* "public-read-write" */
#define VXS3_ACL_AUTHENTICATED_READ        3    /* "authenticated-read" */
#define VXS3_ACL_BUCKET_OWNER_READ         4    /* "bucket-owner-read" */
#define VXS3_ACL_BUCKET_OWNER_FULL_CONTROL 5    /* "bucket-owner-full-control" */
#define VXS3_ACL_LOG_DELIVERY_WRITE        6    /* "log-delivery-write" */
#define VXS3_ACL_GRANTS                    7    /* the explicit grants of a vxs3ACL */

/* Permissions: one grant list and one header each. */
#define VXS3_PERMISSION_READ         0u /* x-amz-grant-read */
#define VXS3_PERMISSION_WRITE        1u /* x-amz-grant-write */
#define VXS3_PERMISSION_READ_ACP     2u /* x-amz-grant-read-acp */
#define VXS3_PERMISSION_WRITE_ACP    3u /* x-amz-grant-write-acp */
#define VXS3_PERMISSION_FULL_CONTROL 4u /* x-amz-grant-full-control */
#define VXS3_PERMISSION_COUNT        5u

typedef vxStatus (*vxs3ACLAddStringFn)(vxs3ACL *acl, uint32_t permission,
                                       const VXU8String *text);
typedef vxStatus (*vxs3ACLAddTextFn)(vxs3ACL *acl, uint32_t permission, const char *text,
                                     uint64_t length);
typedef vxStatus (*vxs3ACLAddListFn)(vxs3ACL *acl, uint32_t permission,
                                     const vxArrayObject *list);

struct vxs3ACL {
    vxObjectHeader header;          /* "vxs3ACL"; destroy vxs3ACLDestroy */
    vxs3Instance *instance;         /* the owning library instance (not a reference) */

    /* Grant lists, in permission order. */
    vxArrayObject *readGrants;
    vxArrayObject *writeGrants;
    vxArrayObject *readAcpGrants;
    vxArrayObject *writeAcpGrants;
    vxArrayObject *fullControlGrants;

    vxs3ACLAddStringFn vxs3ACLAddEmailGrants;    /* 1: "emailAddress" per part of the text */
    vxs3ACLAddStringFn vxs3ACLAddEmailGrants2;   /* 2: the same */
    vxs3ACLAddListFn vxs3ACLAddEmailGrantList;   /* 3: "emailAddress" per item */
    vxs3ACLAddStringFn vxs3ACLAddIdGrants;       /* 4: "id" per part of the text */
    vxs3ACLAddTextFn vxs3ACLAddIdGrantsText;     /* 5: "id" per part of text, length */
    vxs3ACLAddListFn vxs3ACLAddIdGrantList;      /* 6: "id" per item */
    vxs3ACLAddStringFn vxs3ACLAddUriGrants;      /* 7: one "uri" grant: the whole text */
    vxs3ACLAddTextFn vxs3ACLAddUriGrantsText;    /* 8: one "uri" grant: text, length */
    vxs3ACLAddListFn vxs3ACLAddUriGrantList;     /* 9: "uri" per item */
};

#ifdef __cplusplus
}
#endif

#endif /* VXS3_ACL_H */
