// Operations that are not built yet.  Each definition here is weak: a source
// file that builds the operation defines it with the same signature and the
// linker takes that one instead.  Every stub clears the out-parameters a
// caller may read and answers VX_E_NOTAVAIL.
#include "vxs3internal.h"

// Gives the library's operations a definition to link against that does no work and reports that
// it is not available. Plain operations are weak functions that a strong definition of the same
// symbol replaces one by one. Creating ACL and file objects goes through function pointers in the
// instance instead, so two weak installers put refusing functions there. On ELF linkers a weak
// definition that is already linked does not cause a member of a static library to be fetched, so
// a real implementation has to be linked in directly or pulled in by another symbol.
#define VXS3_STUB __attribute__((weak))

// No header is built and the connection is not touched, so a caller has to stop at this status and
// not send the request.
VXS3_STUB vxStatus vxs3BuildRequestHeaders(vxs3Connection *, const char *, const char *,
                                           const char *, const char *, const char *, const char *) {
    return VX_E_NOTAVAIL;
}

// The out-pointer is optional and is tested before it is cleared. Null means there is no list to
// release.
VXS3_STUB vxStatus vxs3GetUserBuckets(vxs3Connection *, wbclientConnection *,
                                      vxs3BucketList **out) {
    if (out) *out = nullptr;
    return VX_E_NOTAVAIL;
}

// Null differs from an empty array: it says that no listing was made, not that the bucket holds
// nothing.
VXS3_STUB vxStatus vxs3GetBucketContents(vxs3Connection *, const char *, const char *,
                                         vxArrayObject **entries) {
    if (entries) *entries = nullptr;
    return VX_E_NOTAVAIL;
}

VXS3_STUB vxStatus vxs3GetObjectInformation(vxs3Connection *, const char *, const char *,
                                            vxs3ObjectInformation **out) {
    if (out) *out = nullptr;
    return VX_E_NOTAVAIL;
}

// Pointer and length are cleared together, so they never disagree about whether there is data.
// Each is tested alone because a caller may pass only one of them.
VXS3_STUB vxStatus vxs3GetObject(vxs3Connection *, vxmkPool *, const char *, const char *,
                                 void **data, uint64_t *length) {
    if (data) *data = nullptr;
    if (length) *length = 0;
    return VX_E_NOTAVAIL;
}

// There is no out-parameter to clear; the status is the only answer, and the data passed in is
// neither read nor kept.
VXS3_STUB vxStatus vxs3PutObject(vxs3Connection *, const char *, const char *, int32_t, vxs3ACL *,
                                 vxDictionaryObject *, const char *, uint8_t, const uint8_t *,
                                 uint64_t) {
    return VX_E_NOTAVAIL;
}

// A delete marker of 0 carries no information here, as no delete was attempted.
VXS3_STUB vxStatus vxs3DeleteObject(vxs3Connection *, const char *, const char *, const char *,
                                    const char *, uint8_t *deleteMarker) {
    if (deleteMarker) *deleteMarker = 0;
    return VX_E_NOTAVAIL;
}

VXS3_STUB vxStatus vxs3PutFile(vxs3Connection *, const char *, int32_t, vxs3ACL *,
                               vxDictionaryObject *, const char *, uint8_t, const char *,
                               const char *) {
    return VX_E_NOTAVAIL;
}

// No local file is created or changed, so a file from an earlier call stays as it was.
VXS3_STUB vxStatus vxs3GetFile(vxs3Connection *, const char *, const char *, const char *) {
    return VX_E_NOTAVAIL;
}

// The 0 is only a defined value and does not mean that the path is something other than a
// directory; the status has to be checked first.
VXS3_STUB vxStatus vxs3PathIsDirectory(vxs3Connection *, const char *, const char *,
                                       uint8_t *isDirectory) {
    if (isDirectory) *isDirectory = 0;
    return VX_E_NOTAVAIL;
}

VXS3_STUB vxStatus vxs3CreateBucket(vxs3Connection *, const char *, int32_t, vxs3ACL *) {
    return VX_E_NOTAVAIL;
}

VXS3_STUB vxStatus vxs3DeleteBucket(vxs3Connection *, const char *) { return VX_E_NOTAVAIL; }

VXS3_STUB vxStatus vxs3CreateDirectory(vxs3Connection *, const char *, const char *, int32_t,
                                       vxs3ACL *, vxDictionaryObject *, uint8_t) {
    return VX_E_NOTAVAIL;
}

// A null list of failures must not be read as complete success: nothing was deleted, and only the
// status says so.
VXS3_STUB vxStatus vxs3DeleteDirectory(vxs3Connection *, const char *, const char *, const char *,
                                       uint8_t *deleteMarker, uint8_t, vxArrayObject **failed) {
    if (deleteMarker) *deleteMarker = 0;
    if (failed) *failed = nullptr;
    return VX_E_NOTAVAIL;
}

// The caller's buffer is left as it was. The count of 0 says that none of its bytes are valid.
VXS3_STUB vxStatus vxs3GetObjectRange(vxs3Connection *, const char *, const char *, uint8_t *,
                                      uint64_t, uint64_t, uint64_t *got) {
    if (got) *got = 0;
    return VX_E_NOTAVAIL;
}

VXS3_STUB vxStatus vxs3MergeBlocks(vxs3Connection *, const char *, const char *, const char *,
                                   int32_t, vxs3ACL *, vxDictionaryObject *, uint8_t) {
    return VX_E_NOTAVAIL;
}

VXS3_STUB vxStatus vxs3CopyObject(vxs3Connection *, const char *, const char *, const char *,
                                  const char *, const vxs3CopyOptions *) {
    return VX_E_NOTAVAIL;
}

// The state is set to 0 merely to be defined; it was not asked of the service.
VXS3_STUB vxStatus vxs3GetBucketAccelerate(vxs3Connection *, const char *, int32_t *state) {
    if (state) *state = 0;
    return VX_E_NOTAVAIL;
}

VXS3_STUB vxStatus vxs3SetBucketAccelerate(vxs3Connection *, const char *, int32_t) {
    return VX_E_NOTAVAIL;
}

// Follows the unencrypted read: the key arguments are ignored, and both results are cleared
// independently of each other.
VXS3_STUB vxStatus vxs3GetEncryptedObject(vxs3Connection *, vxmkPool *, const char *, const char *,
                                          void *, const char *, const char *, const char *,
                                          void **data, uint64_t *length) {
    if (data) *data = nullptr;
    if (length) *length = 0;
    return VX_E_NOTAVAIL;
}

// As with the plain range read, only the count is written and the buffer keeps its old content.
VXS3_STUB vxStatus vxs3GetEncryptedObjectRange(vxs3Connection *, const char *, const char *,
                                               uint8_t *, uint64_t, uint64_t, void *, const char *,
                                               const char *, const char *, uint64_t *got) {
    if (got) *got = 0;
    return VX_E_NOTAVAIL;
}

VXS3_STUB vxStatus vxs3PutEncryptedObject(vxs3Connection *, const char *, const char *, int32_t,
                                          vxs3ACL *, vxDictionaryObject *, const char *, uint8_t,
                                          void *, const char *, const char *, const char *,
                                          const uint8_t *, uint64_t) {
    return VX_E_NOTAVAIL;
}

VXS3_STUB vxStatus vxs3GetEncryptedFile(vxs3Connection *, const char *, const char *, const char *,
                                        void *, const char *, const char *, const char *) {
    return VX_E_NOTAVAIL;
}

VXS3_STUB vxStatus vxs3PutEncryptedFile(vxs3Connection *, const char *, int32_t, vxs3ACL *,
                                        vxDictionaryObject *, const char *, uint8_t, const char *,
                                        const char *, void *, const char *, const char *,
                                        const char *) {
    return VX_E_NOTAVAIL;
}

VXS3_STUB vxStatus vxs3MergeEncryptedBlocks(vxs3Connection *, const char *, const char *,
                                            const char *, int32_t, vxs3ACL *, vxDictionaryObject *,
                                            uint8_t, void *, const char *, const char *,
                                            const char *) {
    return VX_E_NOTAVAIL;
}

VXS3_STUB vxStatus vxs3CopyEncryptedObject(vxs3Connection *, const char *, const char *, void *,
                                           const char *, const char *, const char *, const char *,
                                           const char *, void *, const char *, const char *,
                                           const char *, const vxs3CopyOptions *) {
    return VX_E_NOTAVAIL;
}

// Cleared to null so that a caller's cleanup code does not release an uninitialised pointer.
VXS3_STUB vxStatus vxs3GetEncryptedObjectInformation(vxs3Connection *, const char *, const char *,
                                                     void *, const char *, const char *,
                                                     const char *, vxs3ObjectInformation **out) {
    if (out) *out = nullptr;
    return VX_E_NOTAVAIL;
}

namespace {

// The function returns the object itself, so the reason for the null has to travel through the
// status pointer, which may be null.
vxs3ACL *aclCreateNotAvailable(vxs3Instance *, vxmkPool *, vxStatus *status) {
    if (status) *status = VX_E_NOTAVAIL;
    return nullptr;
}

// Here the status is the return value and the object goes through the out-pointer, the reverse of
// the ACL function above.
vxStatus fileCreateNotAvailable(vxs3Instance *, vxmkPool *, vxs3Connection *,
                                const vxs3FileParams *, vxs3File **out) {
    if (out) *out = nullptr;
    return VX_E_NOTAVAIL;
}

}  // namespace

// With this pointer set, a call through the instance gets a status instead of jumping through an
// unset pointer. The instance must not be null, since it is written without a test.
VXS3_STUB void vxs3ACLInstall(vxs3Instance *inst) { inst->vxs3ACLCreate = aclCreateNotAvailable; }

// It can be replaced independently of the ACL installer. The functions installed by the two are
// local to this source, so a strong installer has to bring its own.
VXS3_STUB void vxs3FileInstall(vxs3Instance *inst) {
    inst->vxs3FileCreate = fileCreateNotAvailable;
}
