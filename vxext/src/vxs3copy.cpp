// Server-side copy of one object, and the merge of the numbered block
// objects of a directory into one object through a multipart upload whose
// parts are server-side copies of the blocks (UploadPartCopy).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vxs3aclheaders.h"
#include "vxs3error.h"
#include "vxs3object.h"
#include "vxs3parallel.h"
#include "vxs3xml.h"

using std::string;
using std::string_view;
using vxs3comm::Encryption;
using vxs3comm::Outcome;
using vxs3comm::Reply;
using vxs3comm::Request;

namespace {

using vxs3lib::guarded;

// The copy-source customer-key headers: a source encrypted with a customer
// key needs all three; a KMS-encrypted source needs none.
vxStatus addCopySourceEncryption(vxs3Connection *conn, vxDictionaryObject *headers,
                                 const Encryption &source) {
    // A KMS key id wins even when a key is also set. The same Encryption can therefore describe an
    // upload's destination and its source, and the source side simply adds no headers for KMS.
    if (source.kmsKeyId || !source.key) return VX_OK;
    return addEncryptionHeaders(conn, headers, sseCopySourceHeaderNames, source.key,
                                source.algorithm, nullptr, nullptr);
}

// VXS3_ACL_GRANTS with null grants adds no ACL header and still succeeds, so the request goes out
// without one. Other codes go to setCannedAcl and ignore grants.
vxStatus addAcl(vxs3Connection *conn, vxDictionaryObject *headers, int32_t acl,
                vxs3ACL *grants) {
    vxdictionaryInstance *dicts = conn->instance->vxdictionary;
    if (acl == VXS3_ACL_GRANTS) return grants ? setGrantHeaders(dicts, headers, grants) : VX_OK;
    return setCannedAcl(dicts, headers, acl);
}

// The whole header value must match: a missing header fails, and so does "application/xml;
// charset=utf-8".
bool exactXml(const Reply &reply) {
    string_view type;
    return reply.header("Content-Type", type) && type == "application/xml";
}

using Body = vxs3lib::PoolBytes;

// Checks the arguments before anything is sent, then describes a single PUT whose header callback
// carries the copy. The callback captures locals and parameters by reference, which holds because
// runRequestLoop is called before this function returns.
vxStatus copyObject(vxs3Connection *conn, const char *sourceBucket, const char *sourcePath,
                    const Encryption &source, const char *destinationBucket,
                    const char *destinationPath, const Encryption &destination,
                    const vxs3CopyOptions *options) {
    vxs3comm::beginOperation(conn, u"vxs3CopyEncryptedObject");
    if (!options) return VX_E_INVALID;
    // Paths are checked before buckets, so a call with both wrong reports the relative path. The
    // first character must be known to be "/" before the later test may read the second.
    if (!sourcePath || sourcePath[0] != '/' || !destinationPath || destinationPath[0] != '/')
        return VXS3_E_RELATIVE_PATH;
    if (!sourceBucket || !*sourceBucket) return VXS3_E_PATH_NOBUCKET;
    // Null means the source's bucket, which is why the source bucket is checked first. An empty
    // string is not taken as the default and is refused on the next line.
    if (!destinationBucket) destinationBucket = sourceBucket;
    if (!*destinationBucket) return VXS3_E_PATH_NOBUCKET;
    if (sourcePath[1] == '\0' || destinationPath[1] == '\0') return VXS3_E_PATH_MISSING_OBJECT;
    vxStatus st = checkEncryptionArgs(destination.key, destination.algorithm,
                                      destination.kmsKeyId, destination.kmsContext);
    // The destination's settings are judged first, so their status is the one returned when both
    // sides are invalid.
    if (st == VX_OK)
        st = checkEncryptionArgs(source.key, source.algorithm, source.kmsKeyId,
                                 source.kmsContext);
    if (st != VX_OK) return st;
    // Only the exact value 1 replaces the metadata; 2, for example, counts as a plain copy. In
    // that case options->metadata is neither checked nor sent.
    const bool replace = options->replaceMetadata == 1;
    st = vxs3put::checkObjectDescription(conn, replace ? options->metadata : nullptr,
                                          options->websiteRedirect);
    if (st != VX_OK) return st;
    const string copySource = vxs3plan::copySourceText(sourceBucket, sourcePath);

    Request r;
    r.conn = conn;
    r.method = "PUT";
    r.bucket = destinationBucket;
    r.path = destinationPath;
    // Each step runs only while s is still VX_OK, so the first failure skips the remaining headers
    // and becomes the callback's result.
    r.addHeaders = [&](vxDictionaryObject *headers) {
        VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM, u"Setting destination encryption.");
        vxStatus s = vxs3comm::addEncryptionHeaders(conn, headers, destination.key,
                                                    destination.algorithm, destination.kmsKeyId,
                                                    destination.kmsContext, true);
        VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM, u"Setting source encryption.");
        if (s == VX_OK) s = addCopySourceEncryption(conn, headers, source);
        if (s == VX_OK)
            s = vxs3comm::setHeader(conn, headers, "x-amz-metadata-directive",
                                    replace ? "REPLACE" : "COPY");
        if (s == VX_OK && replace) s = vxs3put::addMetaHeaders(conn, headers, options->metadata);
        if (s == VX_OK && options->websiteRedirect)
            s = vxs3comm::setHeader(conn, headers, "x-amz-website-redirect-location",
                                    options->websiteRedirect);
        // The service does not carry over the source's storage class, so the class is named on
        // each copy: a source in another class ends up as STANDARD unless reducedRedundancy is
        // set.
        if (s == VX_OK)
            s = vxs3comm::setHeader(conn, headers, "x-amz-storage-class",
                                    options->reducedRedundancy ? "REDUCED_REDUNDANCY"
                                                               : "STANDARD");
        // A copy does not inherit the source object's ACL either; the access wanted on the new
        // object has to be given here.
        if (s == VX_OK) s = addAcl(conn, headers, options->aclCode, options->grants);
        // This header is what makes the PUT a copy. Without it the request would store an empty
        // object at the destination.
        if (s == VX_OK) s = vxs3comm::setHeader(conn, headers, "x-amz-copy-source", copySource);
        return s;
    };
    // A copy that failed after it began comes back as a 200 with an Error
    // document.
    r.errorDocumentIn200 = true;
    r.retryMessage = u"vxs3CopyObject: Request failed with result 0x%x. Retrying.";
    return vxs3comm::runRequestLoop(r);
}

// One part of the merge: the whole block copied into part n.
vxStatus copyBlock(vxs3Connection *conn, const char *bucket, const char *destinationPath,
                   int32_t partNumber, const string &uploadId, const string &copySource,
                   const Encryption &enc, string &etag) {
    // Clearing first means that a caller never sees an ETag left from an earlier part when this
    // one fails.
    etag.clear();
    VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM, u"copyBlock: Copying block %d.",
           partNumber);
    // For part 3 this gives "partNumber=3&uploadId=" and the encoded id. The string must outlive
    // the request loop, because r.query only points into it.
    const string query = "partNumber=" + std::to_string(partNumber) +
                         "&uploadId=" + vxs3comm::queryValue(uploadId);
    Request r;
    r.conn = conn;
    r.method = "PUT";
    r.bucket = bucket;
    r.path = destinationPath;
    r.query = query.c_str();
    r.addHeaders = [&](vxDictionaryObject *headers) {
        // The upload's own customer-key headers (all three, as at the
        // initiate) and those of the block it copies.
        vxStatus s = vxs3mp::partEncryptionHeaders(conn, headers, enc);
        // One Encryption serves both sides: with a customer key, the same key unlocks the block
        // and encrypts the part.
        if (s == VX_OK) s = addCopySourceEncryption(conn, headers, enc);
        if (s == VX_OK) s = vxs3comm::setHeader(conn, headers, "x-amz-copy-source", copySource);
        return s;
    };
    r.logRetry = [&](int, vxStatus status, bool) {
        VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM,
               u"copyBlock: Block %d failed with result 0x%x. Retrying.", partNumber, status);
    };
    r.onReply = [&](Reply &reply) -> Outcome {
        if (reply.code != 200) {
            VX_LOG(vxs3comm::loggerOf(conn), 6, VXS3_SRC_COMM, u"copyBlock: Copy block %d failed.",
                   partNumber);
            return vxs3comm::errorReply(reply);
        }
        Body body;
        body.pool = conn->header.pool;
        vxStatus s = vxs3comm::readBody(reply, body.pool, &body.data, &body.length);
        if (s != VX_OK) return Outcome::failed(s);
        // A 200 alone does not prove that the part was copied. An empty body or another content
        // type cannot yield the ETag that the completion needs, so it ends as a missing ETag.
        if (!body.data || !exactXml(reply)) return Outcome::done(VXS3_E_WRITE_PART_NO_ETAG);
        // The service can also report a failed part copy in the body of a 200, so an Error
        // document is looked for before the body is read as a copy result.
        s = vxs3comm::errorDocumentStatus(conn, reply.headers, body.data, body.length);
        if (s != VX_OK) return Outcome::done(s);
        VXU8String *found = nullptr;
        s = vxs3xml::parseCopyPartResult(vxs3error::xmlServices(conn->instance), body.pool,
                                         vxs3xml::onePiece(body.data, body.length), &found);
        if (s != VX_OK) return Outcome::done(s);
        if (!found || found->length == 0) {
            vxs3lib::drop(found);
            return Outcome::done(VXS3_E_WRITE_PART_NO_ETAG);
        }
        etag.assign(found->chars, found->length);
        vxs3lib::drop(found);
        return Outcome::done(VX_OK);
    };
    return vxs3comm::runRequestLoop(r);
}

// Owns the listing array and releases it on each way out of mergeBlocks, early returns included.
// It must not be copied, since both copies would release the same array.
struct Entries {
    vxArrayObject *a = nullptr;
    ~Entries() {
        if (a) vxObjectRelease(a);
    }
};

// Lists the directory, sorts its blocks by number, starts an upload, copies block n into part n
// and completes with the collected ETags. Once the upload has started, each failing status is
// returned through abandon. The blocks themselves are left in place.
vxStatus mergeBlocks(vxs3Connection *conn, const char *bucket, const char *blockDirectory,
                     const char *destination, int32_t acl, vxs3ACL *grants,
                     vxDictionaryObject *metadata, uint8_t reducedRedundancy,
                     const Encryption &enc) {
    vxs3comm::beginOperation(conn, u"vxs3MergeBlocks");
    if (!destination || destination[0] != '/' || !blockDirectory || blockDirectory[0] != '/')
        return VXS3_E_RELATIVE_PATH;
    if (!bucket || !*bucket) return VXS3_E_PATH_NOBUCKET;
    if (destination[1] == '\0') return VXS3_E_PATH_MISSING_OBJECT;
    vxStatus st = checkEncryptionArgs(enc.key, enc.algorithm, enc.kmsKeyId, enc.kmsContext);
    if (st != VX_OK) return st;
    st = vxs3put::checkObjectDescription(conn, metadata, nullptr);
    if (st != VX_OK) return st;

    // "/data/blocks//" becomes "/data/blocks", whose last component "blocks" is the base that
    // checkBlocks receives. The size test keeps a lone "/", which then gives an empty base and is
    // refused.
    string directory = blockDirectory;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    const string base = directory.substr(directory.rfind('/') + 1);
    if (base.empty()) return VX_E_INVALID;

    Entries entries;
    // The returned keys are relative to the directory and leave out its own marker, so the
    // directory has to be put back in front of a key to address the block.
    st = vxs3GetBucketContents(conn, bucket, (directory + "/").c_str(), &entries.a);
    if (st == WBCLIENT_HTTP_404) return VXS3_E_NO_BLOCKS;  // no such directory: nothing to merge
    if (st != VX_OK) return st;

    std::vector<vxs3plan::BlockEntry> list;
    if (entries.a) {
        for (uint64_t i = 0; i < entries.a->count; ++i) {
            auto *e = static_cast<const vxs3BucketEntry *>(entries.a->items[i]);
            if (!e || !e->key) continue;
            list.push_back({string(e->key->chars, e->key->length), e->size});
        }
    }
    // The map is ordered by block number, so its last key is the highest. Reading that key needs a
    // non-empty map, so checkBlocks must not return VX_OK without at least one block.
    std::map<uint64_t, vxs3plan::BlockEntry> blocks;
    st = vxs3plan::checkBlocks(base, list, blocks);
    if (st != VX_OK) return st;
    const uint64_t highest = blocks.rbegin()->first;

    string uploadId;
    // The upload starts only after the listing has been accepted, so a directory refused earlier
    // leaves no unfinished upload on the service.
    st = vxs3mp::initiateUpload(conn, bucket, destination, acl, grants, metadata, nullptr,
                                reducedRedundancy, enc, uploadId);
    if (st != VX_OK) return st;
    // Parts of an unfinished upload stay stored until it is aborted. The connection's error text
    // is set aside during the abort and put back afterwards, so the caller sees the text and
    // status of the original failure; the abort's own result is ignored.
    auto abandon = [&](vxStatus failure) {
        VXU8String *kept = conn->lastErrorText;
        conn->lastErrorText = nullptr;
        vxs3mp::abortUpload(conn, bucket, destination, uploadId);
        vxs3lib::drop(conn->lastErrorText);
        conn->lastErrorText = kept;
        return failure;
    };
    std::vector<string> etags;
    // Counting up instead of walking the map exposes gaps: with blocks 1, 2 and 4, highest is 4,
    // parts 1 and 2 are copied, and n = 3 is not found, which abandons the upload.
    for (uint64_t n = 1; n <= highest; ++n) {
        auto it = blocks.find(n);
        if (it == blocks.end()) return abandon(VXS3_E_BLOCK_MISSING);
        const string source = vxs3plan::copySourceText(bucket, directory + "/" + it->second.key);
        string etag;
        st = copyBlock(conn, bucket, destination, int32_t(n), uploadId, source, enc, etag);
        if (st != VX_OK) return abandon(st);
        // Part n's ETag lands at index n - 1, and completionBody gets no other record of the part
        // numbers, so the order must be kept.
        etags.push_back(etag);
    }
    // The destination object does not appear or change until this succeeds. A failure here also
    // aborts the upload.
    st = vxs3mp::completeUpload(conn, bucket, destination, uploadId,
                                vxs3plan::completionBody(etags), enc);
    if (st != VX_OK) return abandon(st);
    return VX_OK;
}

}  // namespace

vxStatus vxs3CopyObject(vxs3Connection *conn, const char *sourceBucket, const char *sourcePath,
                        const char *destinationBucket, const char *destinationPath,
                        const vxs3CopyOptions *options) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    return guarded([&] {
        vxs3comm::trace(conn, u"vxs3CopyObject");
        return copyObject(conn, sourceBucket, sourcePath, Encryption{}, destinationBucket,
                          destinationPath, Encryption{}, options);
    });
}

// The two sides are independent, so a copy can change the encryption: a source key with no
// destination settings reads a customer-key object and requests no customer key for the new one.
vxStatus vxs3CopyEncryptedObject(vxs3Connection *conn, const char *sourceBucket,
                                 const char *sourcePath, void *sourceKey,
                                 const char *sourceAlgorithm, const char *sourceKmsKeyId,
                                 const char *sourceKmsContext, const char *destinationBucket,
                                 const char *destinationPath, void *destinationKey,
                                 const char *destinationAlgorithm,
                                 const char *destinationKmsKeyId,
                                 const char *destinationKmsContext,
                                 const vxs3CopyOptions *options) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    return guarded([&] {
        return copyObject(
            conn, sourceBucket, sourcePath,
            Encryption{sourceKey, sourceAlgorithm, sourceKmsKeyId, sourceKmsContext},
            destinationBucket, destinationPath,
            Encryption{destinationKey, destinationAlgorithm, destinationKmsKeyId,
                       destinationKmsContext},
            options);
    });
}

vxStatus vxs3MergeBlocks(vxs3Connection *conn, const char *bucket, const char *blockDirectory,
                         const char *destination, int32_t acl, vxs3ACL *grants,
                         vxDictionaryObject *metadata, uint8_t reducedRedundancy) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    return guarded([&] {
        return mergeBlocks(conn, bucket, blockDirectory, destination, acl, grants, metadata,
                           reducedRedundancy, Encryption{});
    });
}

// The single set of encryption arguments covers both the blocks and the merged object. Blocks
// stored under a customer key must therefore share that key, and the merge cannot move them to
// another.
vxStatus vxs3MergeEncryptedBlocks(vxs3Connection *conn, const char *bucket,
                                  const char *blockDirectory, const char *destination,
                                  int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                                  uint8_t reducedRedundancy, void *key, const char *algorithm,
                                  const char *kmsKeyId, const char *kmsContext) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    return guarded([&] {
        return mergeBlocks(conn, bucket, blockDirectory, destination, acl, grants, metadata,
                           reducedRedundancy, Encryption{key, algorithm, kmsKeyId, kmsContext});
    });
}
