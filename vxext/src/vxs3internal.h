/*
 * vxs3internal.h - what the S3 library's source files share inside the
 * module: the module-wide logger, the installers of the instance's slots,
 * the endpoint lookup, the connection's operations and small helpers.
 *
 * Everything here is C++ with hidden visibility; no exception leaves a slot
 * (each slot runs its body through vxs3lib::guarded).
 */
#ifndef VXS3_INTERNAL_H
#define VXS3_INTERNAL_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "vxs3.h"
#include "vxsupport.h"

/* ---- log source paths --------------------------------------------------------- */
#define VXS3_SRC_COMM     "vxext/src/vxs3comm"
#define VXS3_SRC_SIGN     "vxext/src/vxs3sign"
#define VXS3_SRC_XML      "vxext/src/vxs3xml"
#define VXS3_SRC_PARALLEL "vxext/src/vxs3parallel"
#define VXS3_SRC_ERROR    "vxext/src/vxs3error"
#define VXS3_SRC_MAIN     "vxext/src/vxs3"

/* The logger "App.vx.s3", kept by the entry for code that has no instance
 * at hand.  None before the entry ran. */
extern vxmkLogger *vxs3ModuleLogger;

/* ---- installers: each writes its operations into the instance ------------------ */
void vxs3ACLInstall(vxs3Instance *inst);      /* slot 2 */
void vxs3LocationInstall(vxs3Instance *inst); /* slots 4 to 9, 11 and 12 */
void vxs3LocationInstallRegions(vxs3Instance *inst); /* slots 4 to 7 and 11 */
void vxs3FileInstall(vxs3Instance *inst);     /* slot 13 */

/* ---- instance slots written by the entry ---------------------------------------- */
vxs3Connection *vxs3ConnectionCreate(vxs3Instance *inst, vxmkPool *pool, uint8_t useSSL,
                                     tlsPipeOptions *options, int32_t regionCode,
                                     const char *keyId, const char *secret,
                                     const char *sessionToken, vxStatus *status);
vxStatus vxs3ValidBucketName(vxs3Instance *inst, const char *name, uint8_t *valid);
vxStatus vxs3ReadConfig(vxs3Instance *inst, vxmkPool *pool, const char *confPath,
                        const char *awsConfigPath, const char *profile, uint8_t *ssl,
                        VXU8String **keyId, VXU8String **secret, VXU8String **sessionToken,
                        VXU8String **region, vxStatus *detail, int32_t *line);
vxStatus vxs3ConfigPath(vxs3Instance *inst, vxmkPool *pool, VXU8String **path);

/* ---- regions ------------------------------------------------------------------------- */
/* Region text to code: identifiers, then region names, then signing names;
 * byte for byte, equal length.  -1 for no match. */
int32_t vxs3RegionLookup(const char *text, uint64_t length);

/* The endpoint row of a region code, or none (*status VXS3_E_UNKNOWN_ENDPOINT).
 * The test row (code 12) carries the host and port of VXS3_TEST_ENDPOINT as
 * it reads now: one row per distinct value, kept while the module is
 * loaded, so a connection's row pointer stays valid.  A malformed value
 * gives none with VX_E_INVALID. */
const vxs3Endpoint *vxs3FindEndpoint(int32_t regionCode, vxStatus *status);

/* 1 when the row is the test endpoint's (path-style addressing). */
int vxs3IsTestEndpoint(const vxs3Endpoint *endpoint);

/* Parses "host[:port]" / "[v6]:port" into host and port (1..65535; a
 * missing port gives defaultPort).  0 or VX_E_INVALID. */
vxStatus vxs3ParseHostPort(std::string_view text, uint16_t defaultPort, std::string &host,
                           uint16_t &port);

/* ---- the connection --------------------------------------------------------------------- */
vxStatus vxs3ConnectionDestroy(void *object);
vxStatus vxs3ConnectionClose(vxs3Connection *conn);
vxStatus vxs3ConnectionClone(vxmkPool *pool, vxs3Connection *source, vxs3Connection **out);
/* Writes the 29 operation slots (create and clone share it). */
void vxs3ConnectionFillSlots(vxs3Connection *conn);

/* Proxies from OSENV.HTTP_PROXY and OSENV.HTTPS_PROXY onto an HTTP connection. */
vxStatus vxs3ApplyEnvironmentProxies(vxs3Instance *inst, vxmkPool *pool,
                                     wbclientConnection *http);
/* scheme "://" [user [":" password] "@"] host [":" port] [path]: the user
 * information ends at the LAST "@" of the authority; user and password are
 * percent-decoded; a path after the authority is dropped; the port must be
 * 1..65535 (none: 0).  Outputs are new strings from pool (password none when
 * empty; user and password none without user information).  On failure
 * every output is none and the port 0. */
vxStatus vxs3ParseProxyUrl(vxstringInstance *strings, vxmkPool *pool, const VXString *text,
                           VXU8String **user, VXU8String **password, VXU8String **host,
                           uint16_t *port);

/* ---- connection operations --------------------------------------------------------------- */
vxStatus vxs3BuildRequestHeaders(vxs3Connection *conn, const char *method, const char *path,
                                 const char *bucket, const char *query,
                                 const char *iso8601Date, const char *amzDate);
vxStatus vxs3GetUserBuckets(vxs3Connection *conn, wbclientConnection *http,
                            vxs3BucketList **out);
vxStatus vxs3GetBucketContents(vxs3Connection *conn, const char *bucket, const char *path,
                               vxArrayObject **entries);
vxStatus vxs3GetObjectInformation(vxs3Connection *conn, const char *bucket, const char *path,
                                  vxs3ObjectInformation **out);
vxStatus vxs3GetObject(vxs3Connection *conn, vxmkPool *pool, const char *bucket,
                       const char *path, void **data, uint64_t *length);
vxStatus vxs3PutObject(vxs3Connection *conn, const char *bucket, const char *path, int32_t acl,
                       vxs3ACL *grants, vxDictionaryObject *metadata, const char *redirect,
                       uint8_t reducedRedundancy, const uint8_t *data, uint64_t length);
vxStatus vxs3DeleteObject(vxs3Connection *conn, const char *bucket, const char *path,
                          const char *mfa, const char *versionId, uint8_t *deleteMarker);
vxStatus vxs3PutFile(vxs3Connection *conn, const char *localPath, int32_t acl,
                     vxs3ACL *grants, vxDictionaryObject *metadata, const char *redirect,
                     uint8_t reducedRedundancy, const char *bucket, const char *path);
vxStatus vxs3GetFile(vxs3Connection *conn, const char *bucket, const char *path,
                     const char *localPath);
vxStatus vxs3PathIsDirectory(vxs3Connection *conn, const char *bucket, const char *path,
                             uint8_t *isDirectory);
vxStatus vxs3CreateBucket(vxs3Connection *conn, const char *name, int32_t acl,
                          vxs3ACL *grants);
vxStatus vxs3DeleteBucket(vxs3Connection *conn, const char *name);
vxStatus vxs3CreateDirectory(vxs3Connection *conn, const char *bucket, const char *path,
                             int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                             uint8_t reducedRedundancy);
vxStatus vxs3DeleteDirectory(vxs3Connection *conn, const char *bucket, const char *path,
                             const char *mfa, uint8_t *deleteMarker, uint8_t recursive,
                             vxArrayObject **failed);
vxStatus vxs3GetObjectRange(vxs3Connection *conn, const char *bucket, const char *path,
                            uint8_t *buffer, uint64_t offset, uint64_t length, uint64_t *got);
vxStatus vxs3MergeBlocks(vxs3Connection *conn, const char *bucket, const char *blockDirectory,
                         const char *destination, int32_t acl, vxs3ACL *grants,
                         vxDictionaryObject *metadata, uint8_t reducedRedundancy);
vxStatus vxs3CopyObject(vxs3Connection *conn, const char *sourceBucket, const char *sourcePath,
                        const char *destinationBucket, const char *destinationPath,
                        const vxs3CopyOptions *options);
vxStatus vxs3GetBucketAccelerate(vxs3Connection *conn, const char *bucket, int32_t *state);
vxStatus vxs3SetBucketAccelerate(vxs3Connection *conn, const char *bucket, int32_t state);
vxStatus vxs3GetEncryptedObject(vxs3Connection *conn, vxmkPool *pool, const char *bucket,
                                const char *path, void *key, const char *algorithm,
                                const char *kmsKeyId, const char *kmsContext, void **data,
                                uint64_t *length);
vxStatus vxs3GetEncryptedObjectRange(vxs3Connection *conn, const char *bucket,
                                     const char *path, uint8_t *buffer, uint64_t offset,
                                     uint64_t length, void *key, const char *algorithm,
                                     const char *kmsKeyId, const char *kmsContext,
                                     uint64_t *got);
vxStatus vxs3PutEncryptedObject(vxs3Connection *conn, const char *bucket, const char *path,
                                int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                                const char *redirect, uint8_t reducedRedundancy, void *key,
                                const char *algorithm, const char *kmsKeyId,
                                const char *kmsContext, const uint8_t *data, uint64_t length);
vxStatus vxs3GetEncryptedFile(vxs3Connection *conn, const char *bucket, const char *path,
                              const char *localPath, void *key, const char *algorithm,
                              const char *kmsKeyId, const char *kmsContext);
vxStatus vxs3PutEncryptedFile(vxs3Connection *conn, const char *localPath, int32_t acl,
                              vxs3ACL *grants, vxDictionaryObject *metadata,
                              const char *redirect, uint8_t reducedRedundancy,
                              const char *bucket, const char *path, void *key,
                              const char *algorithm, const char *kmsKeyId,
                              const char *kmsContext);
vxStatus vxs3MergeEncryptedBlocks(vxs3Connection *conn, const char *bucket,
                                  const char *blockDirectory, const char *destination,
                                  int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                                  uint8_t reducedRedundancy, void *key, const char *algorithm,
                                  const char *kmsKeyId, const char *kmsContext);
vxStatus vxs3CopyEncryptedObject(vxs3Connection *conn, const char *sourceBucket,
                                 const char *sourcePath, void *sourceKey,
                                 const char *sourceAlgorithm, const char *sourceKmsKeyId,
                                 const char *sourceKmsContext, const char *destinationBucket,
                                 const char *destinationPath, void *destinationKey,
                                 const char *destinationAlgorithm,
                                 const char *destinationKmsKeyId,
                                 const char *destinationKmsContext,
                                 const vxs3CopyOptions *options);
vxStatus vxs3GetEncryptedObjectInformation(vxs3Connection *conn, const char *bucket,
                                           const char *path, void *key, const char *algorithm,
                                           const char *kmsKeyId, const char *kmsContext,
                                           vxs3ObjectInformation **out);

/* ---- small helpers ---------------------------------------------------------------------- */
namespace vxs3lib {

/* A new 8-bit string holding length bytes of text (none: empty); none when
 * memory runs out. */
VXU8String *newString(vxs3Instance *inst, vxmkPool *pool, const char *text, uint64_t length);
inline VXU8String *newString(vxs3Instance *inst, vxmkPool *pool, std::string_view text) {
    return newString(inst, pool, text.data(), text.size());
}

/* Writes a fresh object header: magic, type name, the release and type test
 * of the instance's VXInstance interface (the support library's standard
 * ones when it has none), count 1, tag 3157, destroy, pool. */
void initHeader(vxs3Instance *inst, vxObjectHeader *header, const char *typeName,
                vxStatus (*destroy)(void *object), vxmkPool *pool);

/* Like drop, for a string that holds a secret: when this is the last
 * reference, its bytes are overwritten with zeros first. */
void dropSecret(VXU8String *&secret);

/* The support library's slot body runner (vxsupport.h). */
using ::guarded;

/* Clears each output the caller gave (none is passed over); true when every
 * one was given. */
template <typename... T>
inline bool clearOutputs(T *...out) {
    ((out ? void(*out = T{}) : void()), ...);
    return ((out != nullptr) && ...);
}

/* The shape of every operation slot of a connection: the caller's outputs
 * are cleared first (clearOutputs as the argument), a connection without an
 * instance or a missing output answers VX_E_INVALID, then the body runs
 * guarded. */
template <typename F>
vxStatus connectionSlot(vxs3Connection *conn, bool outputsGiven, F &&body) noexcept {
    if (!conn || !conn->instance || !outputsGiven) return VX_E_INVALID;
    return guarded(body);
}

/* Bytes taken from a pool, given back when the holder goes (unless taken
 * over with release). */
struct PoolBytes {
    vxmkPool *pool = nullptr;
    uint8_t *data = nullptr;
    uint64_t length = 0;
    PoolBytes() = default;
    PoolBytes(const PoolBytes &) = delete;
    PoolBytes &operator=(const PoolBytes &) = delete;
    ~PoolBytes() {
        if (data) vxmkPoolFree(pool, data);
    }
    uint8_t *release() {
        uint8_t *d = data;
        data = nullptr;
        return d;
    }
};

/* One reference to an HTTP connection, dropped when the holder goes. */
struct HttpRef {
    wbclientConnection *http = nullptr;
    HttpRef() = default;
    HttpRef(const HttpRef &) = delete;
    HttpRef &operator=(const HttpRef &) = delete;
    ~HttpRef() {
        if (http) vxObjectRelease(http);
    }
};

/* Releases an object (none is ignored) and clears the pointer. */
template <typename T>
inline void drop(T *&object) {
    if (object) vxObjectRelease(object);
    object = nullptr;
}

/* The bytes of a customer key object: a VXData or a VXU8String.  false
 * (none, 0) for anything else. */
bool keyBytes(const void *key, const uint8_t **bytes, uint64_t *length);

/* The UTF-8 text of a string object (a VXU8String as it is, a VXString
 * converted); false for none or any other object. */
bool valueText(const void *value, std::string &out);

/* Reads the kernel named value "OSENV.<name>" as UTF-8.  1 when it exists
 * (value set, possibly empty); 0 when absent; a read failure gives 0 with
 * *status set (none: not asked). */
int readEnvironment(std::u16string_view name, std::string &value, vxStatus *status = nullptr);

}  // namespace vxs3lib

#endif /* VXS3_INTERNAL_H */
