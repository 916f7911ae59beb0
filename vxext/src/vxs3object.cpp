// The object operations of a connection as its slots: information (HEAD)
// and the directory test, whole-object and ranged GET, PUT of a buffer;
// plain and with server-side encryption.  Each slot has one shape
// (vxs3lib::connectionSlot); the work is in vxs3head.cpp, vxs3get.cpp and
// vxs3put.cpp.
#include "vxs3object.h"

using vxs3comm::Encryption;
using vxs3lib::clearOutputs;
using vxs3lib::connectionSlot;

namespace vxs3object {

vxStatus checkObjectPath(const char *bucket, const char *path) {
    if (!path || path[0] != '/') return VXS3_E_RELATIVE_PATH;
    if (!bucket || !*bucket) return VXS3_E_PATH_NOBUCKET;
    if (path[1] == '\0') return VXS3_E_PATH_MISSING_OBJECT;
    return VX_OK;
}

}  // namespace vxs3object

vxStatus vxs3GetObjectInformation(vxs3Connection *conn, const char *bucket, const char *path,
                                  vxs3ObjectInformation **out) {
    return connectionSlot(conn, clearOutputs(out), [&] {
        vxs3comm::beginOperation(conn, u"vxs3GetObjectInformation");
        return vxs3head::headObject(conn, bucket, path, nullptr, nullptr, out);
    });
}

vxStatus vxs3GetEncryptedObjectInformation(vxs3Connection *conn, const char *bucket,
                                           const char *path, void *key, const char *algorithm,
                                           const char *, const char *,
                                           vxs3ObjectInformation **out) {
    return connectionSlot(conn, clearOutputs(out), [&] {
        vxs3comm::beginOperation(conn, u"vxs3GetObjectInformation");
        return vxs3head::headObject(conn, bucket, path, key, algorithm, out);
    });
}

vxStatus vxs3PathIsDirectory(vxs3Connection *conn, const char *bucket, const char *path,
                             uint8_t *isDirectory) {
    uint8_t ignored = 0;
    if (!isDirectory) isDirectory = &ignored;  // the answer is optional
    return connectionSlot(conn, clearOutputs(isDirectory), [&] {
        return vxs3head::pathIsDirectory(conn, bucket, path, isDirectory);
    });
}

vxStatus vxs3GetObject(vxs3Connection *conn, vxmkPool *pool, const char *bucket,
                       const char *path, void **data, uint64_t *length) {
    return connectionSlot(conn, clearOutputs(data, length), [&] {
        vxs3comm::trace(conn, u"vxs3GetObject");
        return vxs3get::getObject(conn, pool, bucket, path, Encryption{}, data, length);
    });
}

vxStatus vxs3GetEncryptedObject(vxs3Connection *conn, vxmkPool *pool, const char *bucket,
                                const char *path, void *key, const char *algorithm,
                                const char *kmsKeyId, const char *kmsContext, void **data,
                                uint64_t *length) {
    return connectionSlot(conn, clearOutputs(data, length), [&] {
        return vxs3get::getObject(conn, pool, bucket, path,
                                  Encryption{key, algorithm, kmsKeyId, kmsContext}, data, length);
    });
}

vxStatus vxs3GetObjectRange(vxs3Connection *conn, const char *bucket, const char *path,
                            uint8_t *buffer, uint64_t offset, uint64_t length, uint64_t *got) {
    return connectionSlot(conn, clearOutputs(got), [&] {
        vxs3comm::trace(conn, u"vxs3GetObjectRange");
        return vxs3get::getObjectRange(conn, bucket, path, buffer, offset, length, Encryption{},
                                       got);
    });
}

vxStatus vxs3GetEncryptedObjectRange(vxs3Connection *conn, const char *bucket,
                                     const char *path, uint8_t *buffer, uint64_t offset,
                                     uint64_t length, void *key, const char *algorithm,
                                     const char *kmsKeyId, const char *kmsContext,
                                     uint64_t *got) {
    return connectionSlot(conn, clearOutputs(got), [&] {
        return vxs3get::getObjectRange(conn, bucket, path, buffer, offset, length,
                                       Encryption{key, algorithm, kmsKeyId, kmsContext}, got);
    });
}

vxStatus vxs3PutObject(vxs3Connection *conn, const char *bucket, const char *path, int32_t acl,
                       vxs3ACL *grants, vxDictionaryObject *metadata, const char *redirect,
                       uint8_t reducedRedundancy, const uint8_t *data, uint64_t length) {
    return connectionSlot(conn, clearOutputs(), [&] {
        vxs3comm::trace(conn, u"vxs3PutObject");
        return vxs3put::putObject(conn, bucket, path, acl, grants, metadata, redirect,
                                  reducedRedundancy, Encryption{}, data, length);
    });
}

vxStatus vxs3PutEncryptedObject(vxs3Connection *conn, const char *bucket, const char *path,
                                int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                                const char *redirect, uint8_t reducedRedundancy, void *key,
                                const char *algorithm, const char *kmsKeyId,
                                const char *kmsContext, const uint8_t *data, uint64_t length) {
    return connectionSlot(conn, clearOutputs(), [&] {
        return vxs3put::putObject(conn, bucket, path, acl, grants, metadata, redirect,
                                  reducedRedundancy,
                                  Encryption{key, algorithm, kmsKeyId, kmsContext}, data, length);
    });
}
