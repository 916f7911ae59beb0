/*
 * vxs3parallel.h - the parallel transfer engine: how many workers a transfer
 * gets, how an upload is cut into numbered parts, and the entries the file
 * transfers and the block merge share.
 *
 * The sizing and the part plan are pure functions over plain numbers, so
 * their boundaries are tested by tables without a connection.
 *
 * Part limits of the service, which every plan keeps whatever
 * S3_MAX_CHUNK_SIZE says: every part but the last holds at least 5 MiB, no
 * part more than 5 GiB, and an upload has at most 10,000 parts.  A value of
 * S3_MAX_CHUNK_SIZE that is not a decimal number leaves the default maximum
 * (2,500,000,000 bytes); 0 or a value below 5 MiB means 5 MiB.
 */
#ifndef VXS3_PARALLEL_H
#define VXS3_PARALLEL_H

#include <stdint.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vxioe.h"
#include "vxs3comm.h"

namespace vxs3plan {

constexpr uint64_t kMinPartSize = 5ull * 1024 * 1024;         /* service minimum (not last) */
constexpr uint64_t kMaxPartSize = 5ull * 1024 * 1024 * 1024;  /* service maximum */
constexpr uint64_t kMaxParts = 10000;                         /* service maximum */
constexpr uint64_t kDefaultMaxChunk = 2500000000ull;          /* without S3_MAX_CHUNK_SIZE */
constexpr uint64_t kTwentyThreadBlock = 200000000ull;         /* 10 workers above: 20 */

/* Upload and download sizing results. */
struct Sizing {
    int32_t threads = 1;
    uint64_t block = 0;
    uint64_t remainder = 0;  /* downloads: the last worker's extra bytes */
};

/* The upload sizing: threads = putThreads, block = total / threads; a block
 * below the minimum part gives total / minimum workers of the minimum; 10
 * workers with blocks above 200,000,000 bytes become 20.  threads <= 0 or a
 * minimum of 0 gives one worker (never a division by zero). */
Sizing uploadSizing(int32_t threads, uint64_t minPart, uint64_t total);

/* The download split: parallel only with parallelGet, more than one thread,
 * a length of at least the minimum part; worker k fetches block bytes from
 * (k - 1) x block, the last block + remainder.  threads 1 means one request. */
Sizing downloadSplit(bool parallelGet, int32_t threads, uint64_t minPart, uint64_t length);

/* The byte ranges a download of length bytes asks for, in offset order,
 * taken by its threads workers in turn as each becomes free: ranges shrink
 * from length / (2 x threads) towards kRangeStep as fewer bytes are left
 * (sizes in whole steps, the last range takes the odd bytes), so every
 * worker fetches until the end and none waits long for a slower one. */
constexpr uint64_t kRangeStep = 4u * 1024 * 1024;
struct PlannedRange {
    uint64_t offset = 0;  /* from the first byte of the download */
    uint64_t length = 0;
};
std::vector<PlannedRange> planRanges(uint64_t length, int32_t threads);

/* A named value's text as a whole number: blanks around a decimal number;
 * anything else (empty, signs, letters, more than 64 bits) is *ok false and
 * fallback. */
uint64_t parseWholeNumber(std::u16string_view text, uint64_t fallback, bool *ok = nullptr);

/* S3_MAX_CHUNK_SIZE as text (parseWholeNumber with the default maximum). */
uint64_t parseMaxChunk(std::u16string_view text, bool *ok = nullptr);

/* The named value name read by parseWholeNumber; fallback when it does not
 * exist. */
uint64_t namedWholeNumber(const char16_t *name, uint64_t fallback);

/* The maximum part size the plan uses: the named value S3_MAX_CHUNK_SIZE
 * when it exists and reads as a number, else the default. */
uint64_t configuredMaxChunk();

struct PlannedPart {
    uint64_t offset = 0;
    uint64_t size = 0;
    int32_t number = 0;   /* 1, 2, ... in offset order */
    int32_t worker = 0;   /* 0-based: part k goes to worker (k - 1) mod threads */
};

/* The part size of an upload of total bytes for threads workers and the
 * configured maximum: min(total / threads, maxChunk), then kept within the
 * service's limits (at least 5 MiB, at most 5 GiB, at most 10,000 parts). */
uint64_t partSize(uint64_t total, int32_t threads, uint64_t maxChunk);

/* The plan: parts of partSize bytes, the last one holding the rest, dealt
 * to the workers in turn.  Empty for total 0. */
std::vector<PlannedPart> planParts(uint64_t total, int32_t threads, uint64_t maxChunk);

/* The completion document of a multipart upload: etags[i] is part i + 1,
 * inserted as the service returned it. */
std::string completionBody(const std::vector<std::string> &etags);

}  // namespace vxs3plan

/* ---- copy and merge helpers (pure; vxs3plan.cpp) ------------------------------------ */
namespace vxs3plan {

/* "x-amz-copy-source": "/" + bucket + path, every byte but ASCII letters,
 * digits, ".", "/" and "~" written as %XX (upper-case). */
std::string copySourceText(std::string_view bucket, std::string_view path);

struct BlockEntry {
    std::string key;   /* relative to the block directory */
    uint64_t size = 0;
};

/* The checks of a merge over the directory's entries (listing order): a
 * sub-directory, a name that is not base + "." + a decimal number of 1 or
 * more, two names of one number, or a block below 5 MiB that does not have
 * the highest number fail; an empty list fails with VXS3_E_NO_BLOCKS.
 * *blocks: number -> entry. */
vxStatus checkBlocks(const std::string &base, const std::vector<BlockEntry> &entries,
                     std::map<uint64_t, BlockEntry> &blocks);

}  // namespace vxs3plan

/* ---- engine entries shared by the file transfers and the merge ------------------ */
namespace vxs3par {

constexpr uint64_t kPiece = 2u * 1024 * 1024;  /* file bytes moved per read or write */

/* A whole range of the local file at its offset, through the file engine's
 * positioned transfers (no file position is shared, so workers may use one
 * handle at once).  A file that ends early gives the engine's end-of-file
 * or short-read status. */
vxStatus readAt(vxioeFile *file, uint8_t *buffer, uint64_t length, uint64_t offset);
vxStatus writeAt(vxioeFile *file, const uint8_t *buffer, uint64_t length, uint64_t offset);

/* *out = a new string with the lower-case hexadecimal SHA-256 of length
 * file bytes from offset, read in pieces through buffer (kPiece bytes; none:
 * a buffer of its own). */
vxStatus hashFileRange(vxs3Connection *conn, vxioeFile *file, uint64_t offset, uint64_t length,
                       uint8_t *buffer, VXU8String **out);

/* A multipart upload of size bytes, from memory (data) or from the open
 * local file (data none): parts of the plan, worker 1 on the caller's thread
 * and connection, workers 2..threads on held kernel threads, each on its own
 * clone.  Aborts the upload on the service whenever it does not complete. */
vxStatus putParallel(vxs3Connection *conn, const char *bucket, const char *path, int32_t acl,
                     vxs3ACL *grants, vxDictionaryObject *metadata, const char *redirect,
                     uint8_t reducedRedundancy, const uint8_t *data, vxioeFile *file,
                     uint64_t size, uint64_t block, int32_t threads,
                     const vxs3comm::Encryption &enc, const char16_t *name);

/* A ranged download of length bytes from start, in threads blocks, into
 * memory (buffer) or at offsets 0.. of the open local file (buffer none).
 * objectSize is the object's length from the HEAD (a 200 is taken only when
 * it covers the whole object). */
vxStatus getParallel(vxs3Connection *conn, const char *bucket, const char *path,
                     uint8_t *buffer, vxioeFile *file, uint64_t start, uint64_t length,
                     uint64_t objectSize, uint64_t block, uint64_t remainder, int32_t threads,
                     const vxs3comm::Encryption &enc, const char16_t *name);

}  // namespace vxs3par

/* ---- multipart requests (vxs3multipart.cpp) ---------------------------------------- */
namespace vxs3mp {

/* POST ?uploads: *uploadId the new upload's id. */
vxStatus initiateUpload(vxs3Connection *conn, const char *bucket, const char *path,
                        int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                        const char *redirect, uint8_t reducedRedundancy,
                        const vxs3comm::Encryption &enc, std::string &uploadId);

/* PUT ?partNumber=N&uploadId=ID on http (none: the connection's own) with
 * the bytes given by memory or by sendBody (a file read in pieces), whose
 * SHA-256 is hash; *etag the part's ETag header (required). */
vxStatus uploadPart(vxs3Connection *conn, wbclientConnection *http, const char *bucket,
                    const char *path, const std::string &uploadId, int32_t partNumber,
                    const uint8_t *data, uint64_t size, const VXU8String *hash,
                    const vxs3comm::BodyFn &sendBody, const vxs3comm::Encryption &enc,
                    std::string &etag);

/* POST ?uploadId=ID with the completion body.  A 200 whose body is an Error
 * document fails with its mapped status.  The customer-key headers (all
 * three) go along when the upload was started with a customer key. */
vxStatus completeUpload(vxs3Connection *conn, const char *bucket, const char *path,
                        const std::string &uploadId, const std::string &body,
                        const vxs3comm::Encryption &enc);

/* DELETE ?uploadId=ID (idempotent: transient failures are tried again). */
vxStatus abortUpload(vxs3Connection *conn, const char *bucket, const char *path,
                     const std::string &uploadId);

/* The customer-key headers of part requests and completions: the three of
 * a customer key when one is given and no KMS key id, else none. */
vxStatus partEncryptionHeaders(vxs3Connection *conn, vxDictionaryObject *headers,
                               const vxs3comm::Encryption &enc);

}  // namespace vxs3mp

#endif /* VXS3_PARALLEL_H */
