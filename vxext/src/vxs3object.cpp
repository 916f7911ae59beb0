// Object operations of a connection: information (HEAD) and the directory
// test, whole-object and ranged GET, PUT of a buffer; and the weak entries
// of the parallel engine, which do the transfer with one request until the
// engine is linked in.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "vxs3aclheaders.h"
#include "vxs3comm.h"
#include "vxs3error.h"
#include "vxs3sign.h"
#include "vxs3xml.h"

using std::string;
using std::string_view;
using vxs3comm::Encryption;
using vxs3comm::Outcome;
using vxs3comm::Reply;
using vxs3comm::Request;

namespace {

constexpr string_view kMetaPrefix = "x-amz-meta-";

// A metadata name that already carries the prefix (in any case) keeps it:
// the prefix never doubles.
bool hasMetaPrefix(string_view name) {
    // Names shorter than the prefix's 11 characters fail the first test. "X-Amz-Meta-Color" and
    // "x-amz-meta-color" both match. The prefix alone matches too, which leaves an empty name that
    // checkObjectDescription refuses.
    return name.size() >= kMetaPrefix.size() &&
           vxs3sign::lowerAscii(name.substr(0, kMetaPrefix.size())) == kMetaPrefix;
}

// Runs an operation body; no exception leaves a slot.
template <typename F>
vxStatus guarded(F &&body) {
    // The public operations run their bodies through here and report exceptions as a status.
    // Strings and lambdas in those bodies may throw; destructors such as those of PoolBuffer and
    // HttpRef then free what was held.
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return VX_E_NOMEM;
    } catch (...) {
        return VX_E_FAIL;
    }
}

// The checks every object operation makes before a request: a bucket, a
// path that begins with "/", and a key (a path of more than "/").
vxStatus checkObjectPath(const char *bucket, const char *path) {
    // The order decides which error wins: a null path is reported as relative before the bucket is
    // looked at. path[1] can be read because path[0] is "/" and not the terminator.
    if (!path || path[0] != '/') return VXS3_E_RELATIVE_PATH;
    if (!bucket || !*bucket) return VXS3_E_PATH_NOBUCKET;
    if (path[1] == '\0') return VXS3_E_PATH_MISSING_OBJECT;
    return VX_OK;
}

// Owns pool memory until release hands it on. The pool must be set before the data, as the
// destructor frees the data into it.
struct PoolBuffer {
    vxmkPool *pool = nullptr;
    uint8_t *data = nullptr;
    ~PoolBuffer() {
        if (data) vxmkPoolFree(pool, data);
    }
    uint8_t *release() {
        uint8_t *d = data;
        data = nullptr;
        return d;
    }
};

// Holds a reference to an accelerate connection; null when the transfer uses the connection's own.
struct HttpRef {
    wbclientConnection *http = nullptr;
    ~HttpRef() {
        if (http) vxObjectRelease(http);
    }
};

// ---- object information --------------------------------------------------------

vxStatus objectInformationDestroy(void *object) {
    // Works on a half-filled record too: buildInformation allocates it zeroed, so texts not yet
    // set are null and skipped. The pool is read first because the record that names it is freed
    // as well.
    auto *info = static_cast<vxs3ObjectInformation *>(object);
    if (!info) return VX_OK;
    vxmkPool *pool = info->header.pool;
    if (info->lastModified) vxmkPoolFree(pool, info->lastModified);
    if (info->contentType) vxmkPoolFree(pool, info->contentType);
    if (info->etag) vxmkPoolFree(pool, info->etag);
    vxmkPoolFree(pool, info);
    return VX_OK;
}

// Header values are views without a terminator, so the copy adds one. An empty value gives "" and
// not null, which is left to mean no memory.
char *copyText(vxmkPool *pool, string_view text) {
    auto *out = static_cast<char *>(vxmkPoolAlloc(pool, text.size() + 1, 0));
    if (!out) return nullptr;
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

// The record of a 200 reply to a HEAD.
vxStatus buildInformation(Reply &reply, vxs3ObjectInformation **out) {
    vxs3Connection *conn = reply.conn;
    vxs3Instance *inst = conn->instance;
    vxmkPool *pool = conn->header.pool;
    auto *info = static_cast<vxs3ObjectInformation *>(
        vxmkPoolAlloc(pool, sizeof(vxs3ObjectInformation), VX_ALLOC_ZERO));
    if (!info) return VX_E_NOMEM;
    vxs3lib::initHeader(inst, &info->header, VXS3_OBJECTINFO_TYPE, objectInformationDestroy,
                        pool);
    // Releases the record on the early returns below, which needs the header set up above. Success
    // clears guard.info once the record has passed to the caller.
    struct Guard {
        vxs3ObjectInformation *info;
        ~Guard() {
            if (info) vxObjectRelease(info);
        }
    } guard{info};

    string_view value;
    if (reply.header("Last-Modified", value)) {
        info->lastModified = copyText(pool, value);
        if (!info->lastModified) return VX_E_NOMEM;
        double when = 0;
        // A missing date leaves the fields null and zero, but a date that does not parse fails the
        // whole record.
        vxStatus st = inst->wbclient->wbClientParseHTTPDate(inst->vxarray, inst->vxstring, pool,
                                                            info->lastModified, &when);
        if (st != VX_OK) return st;
        info->lastModifiedTime = when;
    }
    if (reply.header("ETag", value)) {
        info->etag = copyText(pool, value);
        if (!info->etag) return VX_E_NOMEM;
    }
    if (reply.header("Content-Type", value)) {
        info->contentType = copyText(pool, value);
        if (!info->contentType) return VX_E_NOMEM;
    }
    // hasLength tells a real length of 0 from a missing one; the GET paths depend on it to
    // recognise an empty object.
    bool present = false;
    uint64_t length = 0;
    vxStatus st = vxs3comm::contentLengthOf(reply, &present, &length);
    if (st != VX_OK) return st;
    info->hasLength = present ? 1 : 0;
    info->length = length;
    *out = info;
    guard.info = nullptr;
    return VX_OK;
}

// The HEAD of an object; the caller took the entry steps.
vxStatus headObject(vxs3Connection *conn, const char *bucket, const char *path, void *key,
                    const char *algorithm, vxs3ObjectInformation **out) {
    // Both GET paths call this to learn the size before they split a download. The caller's
    // pointer is written on success alone, and the caller then owns the record.
    vxStatus st = checkObjectPath(bucket, path);
    if (st != VX_OK) return st;
    vxs3ObjectInformation *info = nullptr;
    Request r;
    r.conn = conn;
    r.method = "HEAD";
    r.bucket = bucket;
    r.path = path;
    // An object stored under a caller's key needs that key again even for a HEAD.
    if (key) {
        r.addHeaders = [&](vxDictionaryObject *headers) {
            return vxs3comm::addEncryptionHeaders(conn, headers, key, algorithm, nullptr, nullptr,
                                                  false);
        };
    }
    r.retryMessage = u"vxs3GetObjectInformation: Request failed with result 0x%x. Retrying.";
    r.onReply = [&](Reply &reply) -> Outcome {
        reply.http->contentLength = 0;  // a HEAD reply has no body, whatever it says
        if (reply.code == 404) return vxs3comm::notFound(reply);
        if (reply.code != 200) return vxs3comm::errorReply(reply);
        vxStatus body = vxs3comm::discardBody(reply);
        if (body != VX_OK) return Outcome::failed(body);
        // A repeated attempt would otherwise leak the record of the one before.
        if (info) {
            vxObjectRelease(info);
            info = nullptr;
        }
        // An error while building the record is final and is not retried; info stays null then.
        return Outcome::done(buildInformation(reply, &info));
    };
    st = vxs3comm::runRequestLoop(r);
    if (st != VX_OK) {
        if (info) vxObjectRelease(info);
        return st;
    }
    *out = info;
    return VX_OK;
}

vxStatus pathIsDirectory(vxs3Connection *conn, const char *bucket, const char *path,
                         uint8_t *isDirectory) {
    vxs3comm::trace(conn, u"vxs3PathIsDirectory");
    vxs3lib::drop(conn->lastErrorText);
    *isDirectory = 0;
    if (!path) return VX_E_INVALID;
    if (path[0] != '/') return VXS3_E_RELATIVE_PATH;
    string marker(path);
    if (marker.empty()) return VX_E_INVALID;
    // The root counts as a directory without a request, even when no bucket is given.
    if (marker == "/") {
        *isDirectory = 1;
        return VX_OK;
    }
    if (!bucket || !*bucket) return VXS3_E_PATH_NOBUCKET;
    // The test asks for an object whose key ends in "/": both "/a" and "/a/" send a HEAD for
    // "/a/". Keys below "/a/" without such a marker object do not make it a directory.
    if (marker.back() != '/') marker.push_back('/');

    // Kept apart from the caller's flag, which stays 0 unless the whole request succeeds.
    uint8_t answer = 0;
    Request r;
    r.conn = conn;
    r.method = "HEAD";
    r.bucket = bucket;
    r.path = marker.c_str();
    r.logRetry = [conn](int, vxStatus status, bool last) {
        VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM,
               u"vxs3PathIsDirectory: Request failed with result 0x%x.%s", status,
               last ? u"" : u" Retrying.");
        VX_LOG_STATUS(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM, status);
    };
    r.onReply = [&](Reply &reply) -> Outcome {
        reply.http->contentLength = 0;
        if (reply.code == 404) {
            // The answer "not a directory", not a failure.
            vxs3comm::closeHttp(reply.http);
            answer = 0;
            return Outcome::done(VX_OK);
        }
        // The status code already holds the answer, so a body error costs just the connection.
        if (vxs3comm::discardBody(reply) != VX_OK) vxs3comm::closeHttp(reply.http);
        if (reply.code == 200) {
            answer = 1;
            return Outcome::done(VX_OK);
        }
        return Outcome::done(
            errorResponseStatusFor(conn, reply.headers, reply.rowStatus(), nullptr, 0));
    };
    vxStatus st = vxs3comm::runRequestLoop(r);
    if (st == VX_OK) *isDirectory = answer;
    return st;
}

// ---- GET ----------------------------------------------------------------------------

// Where a transfer goes: the connection's own HTTP connection, or the
// bucket's accelerate endpoint.
struct Target {
    // The reference and the path text live in the Target, so it must outlive the request that
    // points at them.
    HttpRef accel;
    string path;
    const char *bucket = nullptr;
};

// t names the plain bucket and path unless transferConnection supplied an accelerate connection;
// then both may be rewritten for that endpoint. Callers take bucket and path from t, not from
// their own arguments, and pass accel.http on as r.http, where null leaves the request on the
// connection's own.
vxStatus chooseTarget(vxs3Connection *conn, const char *bucket, const char *path, Target &t) {
    t.path = path;
    t.bucket = bucket;
    vxStatus st = vxs3comm::transferConnection(conn, bucket, &t.accel.http);
    if (st != VX_OK) return st;
    if (t.accel.http) vxs3comm::acceleratedTarget(conn, bucket, path, t.path, &t.bucket);
    return VX_OK;
}

// The download split: threads, block and remainder of a download of length
// bytes; 1 thread when it is not worth a parallel transfer.
int32_t downloadSplit(const vxs3Connection *conn, uint64_t length, uint64_t *block,
                      uint64_t *remainder) {
    *block = length;
    *remainder = 0;
    if (!conn->parallelGet || conn->getThreads <= 1 || length == 0 || conn->minPartSize == 0 ||
        length < conn->minPartSize)
        return 1;
    const uint64_t threads = uint64_t(conn->getThreads);
    // An even split comes first. With 10 threads, a minimum of 5 and a length of 103, it gives
    // blocks of 10 and a remainder of 3. For a length of 23 the even block of 2 is too small, so
    // 23 / 5 gives 4 threads of 5, and 23 % 20 leaves 3. In both cases threads times block plus
    // remainder is the length.
    uint64_t b = length / threads;
    uint64_t rem = length % threads;
    uint64_t n = threads;
    if (b < conn->minPartSize) {
        // The length is at least minPartSize here, so n is at least 1; it stays below getThreads
        // because the even block was too small.
        n = length / conn->minPartSize;
        b = conn->minPartSize;
        rem = n ? length % (n * conn->minPartSize) : length;
    }
    // A single thread keeps the outputs set at the top: the full length and no remainder.
    if (n <= 1) return 1;
    *block = b;
    *remainder = rem;
    return int32_t(std::min<uint64_t>(n, INT32_MAX));
}

vxStatus getEncryptedObject(vxs3Connection *conn, vxmkPool *pool, const char *bucket,
                            const char *path, const Encryption &enc, void **data,
                            uint64_t *length) {
    vxs3comm::beginOperation(conn, u"vxs3GetEncryptedObject");
    *data = nullptr;
    *length = 0;
    if (!pool) return VX_E_INVALID;
    vxStatus st = checkObjectPath(bucket, path);
    if (st != VX_OK) return st;
    if (vxs3comm::isDirectoryPath(path)) return VXS3_E_SRC_ISDIR;
    st = checkEncryptionArgs(enc.key, enc.algorithm, enc.kmsKeyId, enc.kmsContext);
    if (st != VX_OK) return st;

    // A split needs the size, so a HEAD comes first, but only when parallel downloads are on;
    // otherwise the GET is the single request.
    if (conn->parallelGet == 1 && conn->getThreads > 1) {
        vxs3ObjectInformation *info = nullptr;
        vxs3comm::trace(conn, u"vxs3GetObjectInformation");
        st = headObject(conn, bucket, path, enc.key, enc.algorithm, &info);
        if (st != VX_OK) return st;
        const bool known = info->hasLength != 0;
        const uint64_t size = info->length;
        vxObjectRelease(info);
        // The caller sees VX_OK with null data, just as getData answers for an empty object.
        if (known && size == 0) return VX_OK;  // an empty object: no GET
        if (known) {
            uint64_t block = 0, remainder = 0;
            const int32_t threads = downloadSplit(conn, size, &block, &remainder);
            if (threads > 1) {
                // total goes in as the size from the HEAD and comes back as the size delivered,
                // which is what the caller is told.
                uint64_t total = size;
                st = getDataParallel(conn, pool, bucket, path, data, &total, block, remainder,
                                     threads, enc);
                if (st != VX_OK) {
                    *data = nullptr;
                    *length = 0;
                    return st;
                }
                *length = total;
                return VX_OK;
            }
        }
    }
    // Reached with parallel downloads off, an unknown size or a size not worth splitting.
    return vxs3comm::getData(conn, pool, bucket, path, enc, data, length);
}

vxStatus getEncryptedObjectRange(vxs3Connection *conn, const char *bucket, const char *path,
                                 uint8_t *buffer, uint64_t offset, uint64_t length,
                                 const Encryption &enc, uint64_t *got) {
    vxs3comm::trace(conn, u"vxs3GetEncryptedObjectRange");
    VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM, u"offset=%ld offsetLength=%ld",
           int64_t(offset), int64_t(length));
    vxs3lib::drop(conn->lastErrorText);
    *got = 0;
    vxStatus st = checkObjectPath(bucket, path);
    if (st != VX_OK) return st;
    if (vxs3comm::isDirectoryPath(path)) return VXS3_E_SRC_ISDIR;
    if (!buffer && length) return VX_E_INVALID;
    // Keeps offset + length from wrapping in the range arithmetic that follows.
    if (length && offset > UINT64_MAX - length) return VX_E_INVALID;

    vxs3ObjectInformation *info = nullptr;
    vxs3comm::trace(conn, u"vxs3GetObjectInformation");
    // Unlike the whole-object GET, this sends a HEAD whatever the parallel setting, to judge the
    // range against the object's end.
    st = headObject(conn, bucket, path, enc.key, enc.algorithm, &info);
    if (st != VX_OK) return st;
    const bool known = info->hasLength != 0;
    const uint64_t size = info->length;
    vxObjectRelease(info);
    if (known) VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM, u"Using contentLength=%ld",
                      int64_t(size));

    // The end of the object has several answers. For a size of 100, length 0 at offset 101 is
    // VX_E_ENDOFDATA, length 5 at 101 is VX_E_INVALID, and length 5 at 100 is VX_OK with nothing
    // delivered. Length 0 at an offset up to 100 is VX_OK.
    if (length == 0) return known && offset > size ? VX_E_ENDOFDATA : VX_OK;
    if (known && offset > size) return VX_E_INVALID;
    if (known && offset == size) return VX_OK;  // at the end: nothing to read

    // With size 100, offset 90 and length 50, count is 10. The subtraction cannot wrap, since
    // offset is below size here.
    if (known) {
        // What the object holds of the range; the request asks no more.
        const uint64_t count = size - offset < length ? size - offset : length;
        uint64_t block = 0, remainder = 0;
        const int32_t threads = downloadSplit(conn, count, &block, &remainder);
        if (threads > 1) {
            VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM,
                   u"threadCount = %d   blockSize = %ld   remainder=%ld", threads,
                   int64_t(block), int64_t(remainder));
            st = getDataRangeParallel(conn, bucket, path, buffer, offset, count, block,
                                      remainder, threads, enc);
            // The parallel call reports no count, so its success has to mean that count bytes
            // arrived.
            if (st == VX_OK) *got = count;
            return st;
        }
        return vxs3comm::getDataRange(conn, bucket, path, buffer, offset, count, enc, size, got);
    }
    // UINT64_MAX tells getDataRange that the size is unknown.
    return vxs3comm::getDataRange(conn, bucket, path, buffer, offset, length, enc, UINT64_MAX,
                                  got);
}

// Parses "bytes first-last/total" ("*" for an unknown total).
bool parseContentRange(string_view text, uint64_t &first, uint64_t &last, uint64_t &total,
                       bool &totalKnown) {
    if (text.substr(0, 6) != "bytes ") return false;
    text.remove_prefix(6);
    const size_t dash = text.find('-');
    const size_t slash = text.find('/');
    if (dash == string_view::npos || slash == string_view::npos || slash < dash) return false;
    // Digits are tested first, so signs and blanks are refused here; parseDecimalText then has its
    // own say on the number.
    auto number = [](string_view t, uint64_t &v) {
        if (t.empty()) return false;
        for (char c : t)
            if (c < '0' || c > '9') return false;
        return vxs3xml::parseDecimalText(t, v) == VX_OK;
    };
    // Both ends are inclusive, so last may equal first, for a single byte, but must stay below a
    // known total.
    if (!number(text.substr(0, dash), first) ||
        !number(text.substr(dash + 1, slash - dash - 1), last) || last < first)
        return false;
    const string_view t = text.substr(slash + 1);
    totalKnown = t != "*";
    if (totalKnown && (!number(t, total) || last >= total)) return false;
    return true;
}

// Reads exactly count bytes of the body into buffer.
vxStatus readExactly(wbclientConnection *http, uint8_t *buffer, uint64_t count) {
    uint64_t placed = 0;
    // A single read may give less than was asked, so the loop advances by what came.
    while (placed < count) {
        uint64_t n = 0;
        vxStatus st = http->wbClientReadInto(http, buffer + placed, count - placed, &n);
        // The separate status matters: getDataRange hands it to Outcome::failed as a broken
        // connection, where VX_E_ENDOFDATA would look like a true end of the data.
        if (st == VX_E_ENDOFDATA) return TLSPIPE_CONNRESET;  // the body ended early
        if (st != VX_OK) return st;
        placed += n;
    }
    return VX_OK;
}

// 1 when the body has nothing more (reads and drops at most one byte).
vxStatus bodyEnded(wbclientConnection *http, bool *ended) {
    // A byte found here is lost to the connection's next use, so callers close it when ended is
    // false. The end of the body is the expected case and becomes VX_OK; other read errors are
    // returned.
    uint8_t extra = 0;
    uint64_t n = 0;
    vxStatus st = http->wbClientReadInto(http, &extra, 1, &n);
    *ended = st == VX_E_ENDOFDATA;
    if (st == VX_E_ENDOFDATA || st == VX_OK) return VX_OK;
    return st;
}

// ---- PUT ----------------------------------------------------------------------------

bool textValue(const void *value, string &out) {
    // Supplies text for the check in checkObjectDescription; addMetaHeaders sends the original
    // value. An object of neither string type gives false.
    if (!value) return false;
    if (vxObjectIsA(value, VXU8STRING_TYPE)) {
        auto *s = static_cast<const VXU8String *>(value);
        out.assign(s->chars ? s->chars : "", s->length);
        return true;
    }
    if (vxObjectIsA(value, VXSTRING_TYPE)) {
        auto *s = static_cast<const VXString *>(value);
        out.clear();
        for (uint64_t i = 0; i < s->length; ++i) {
            if (s->chars[i] < 0x20 || s->chars[i] == 0x7f) {
                out.push_back('\x01');  // marks the control character for the check
                continue;
            }
            char buffer[4];
            uint64_t used = 0;
            // Surrogates are replaced one by one, paired or not, since one alone has no UTF-8 form
            // and the check does not need the real character. An emoji stored as a pair thus gives
            // two U+FFFD.
            utf8Encode(s->chars[i] >= 0xd800 && s->chars[i] <= 0xdfff ? 0xfffd : s->chars[i],
                       buffer, sizeof buffer, &used);
            out.append(buffer, used);
        }
        return true;
    }
    return false;
}

// Releases the key array on the early returns of the metadata loops.
struct KeyList {
    vxArrayObject *keys = nullptr;
    ~KeyList() {
        if (keys) vxObjectRelease(keys);
    }
};

vxStatus putEncryptedObject(vxs3Connection *conn, const char *bucket, const char *path,
                            int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                            const char *redirect, uint8_t reducedRedundancy,
                            const Encryption &enc, const uint8_t *data, uint64_t length) {
    vxs3comm::beginOperation(conn, u"vxs3PutEncryptedObject");
    // No directory test follows, unlike in the GETs: a path ending in "/" is how the marker object
    // that pathIsDirectory looks for can be written.
    vxStatus st = checkObjectPath(bucket, path);
    if (st != VX_OK) return st;
    // A null pointer is accepted for an empty object.
    if (!data && length) return VX_E_INVALID;
    // Checked before a request is built, because addMetaHeaders makes no check of names and values
    // itself.
    st = vxs3comm::checkObjectDescription(conn, metadata, redirect);
    if (st != VX_OK) return st;

    if (conn->parallelPut) {
        uint64_t block = 0;
        int32_t threads = 1;
        // A thread count of 0 or 1 from here means a single PUT.
        parallelSizing(conn, length, 1, &block, &threads);
        if (threads > 1)
            return putDataParallel(conn, bucket, path, acl, grants, metadata, redirect,
                                   reducedRedundancy, data, length, block, threads, enc);
    }
    return vxs3comm::putObjectNonThreaded(conn, bucket, path, acl, grants, metadata, redirect,
                                          reducedRedundancy, enc, data, length);
}

}  // namespace

// ---- the single-request transfers ---------------------------------------------------

namespace vxs3comm {

vxStatus getData(vxs3Connection *conn, vxmkPool *pool, const char *bucket, const char *path,
                 const Encryption &enc, void **data, uint64_t *length) {
    *data = nullptr;
    *length = 0;
    Target target;
    vxStatus st = chooseTarget(conn, bucket, path, target);
    if (st != VX_OK) return st;

    // Frees a body that was read if the request still ends in failure. The pool is the caller's,
    // because the result is handed over without another copy.
    PoolBuffer body;
    body.pool = pool;
    uint64_t bodyLength = 0;
    Request r;
    r.conn = conn;
    r.http = target.accel.http;
    r.method = "GET";
    // The request points into target, which is declared before it and so outlives it.
    r.bucket = target.bucket;
    r.path = target.path.c_str();
    if (enc.key) {
        r.addHeaders = [&](vxDictionaryObject *headers) {
            return addEncryptionHeaders(conn, headers, enc.key, enc.algorithm, nullptr, nullptr,
                                        false);
        };
    }
    r.retryMessage = u"getData: Could not get data. result=0x%x. Retrying.";
    r.onReply = [&](Reply &reply) -> Outcome {
        if (reply.code == 404) return notFound(reply);
        if (reply.code != 200) return errorReply(reply);  // never into the caller's pool
        // A repeated attempt starts from nothing: the earlier body is freed and its length reset
        // before readBody fills them again.
        if (body.data) vxmkPoolFree(pool, body.release());
        bodyLength = 0;
        uint8_t *bytes = nullptr;
        vxStatus read = readBody(reply, pool, &bytes, &bodyLength);
        if (read != VX_OK) return Outcome::failed(read);
        body.data = bytes;  // none: an empty object
        return Outcome::done(VX_OK);
    };
    st = runRequestLoop(r);
    if (st != VX_OK) return st;
    *data = body.release();
    *length = *data ? bodyLength : 0;
    return VX_OK;
}

vxStatus getDataRange(vxs3Connection *conn, const char *bucket, const char *path,
                      uint8_t *buffer, uint64_t offset, uint64_t length, const Encryption &enc,
                      uint64_t knownSize, uint64_t *got) {
    *got = 0;
    // A length of 0 has no Range form: offset + 0 - 1 would name a byte before the start.
    if (length == 0) return VX_OK;
    if (offset > UINT64_MAX - length) return VX_E_INVALID;
    Target target;
    vxStatus st = chooseTarget(conn, bucket, path, target);
    if (st != VX_OK) return st;

    // HTTP ranges include the last byte: offset 100 and length 50 ask for "bytes=100-149".
    const string range =
        "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
    uint64_t delivered = 0;
    Request r;
    r.conn = conn;
    r.http = target.accel.http;
    r.method = "GET";
    r.bucket = target.bucket;
    r.path = target.path.c_str();
    r.addHeaders = [&](vxDictionaryObject *headers) {
        vxStatus s = addEncryptionHeaders(conn, headers, enc.key, enc.algorithm, nullptr,
                                          nullptr, false);
        if (s == VX_OK) s = setHeader(conn, headers, "Range", range);
        return s;
    };
    r.retryMessage = u"getData: Could not get data. result=0x%x. Retrying.";
    r.onReply = [&](Reply &reply) -> Outcome {
        // Each attempt writes the buffer from its start. After a failure the buffer may hold part
        // of the data, while the caller's count stays 0.
        delivered = 0;
        if (reply.code == 404) return notFound(reply);
        bool present = false;
        uint64_t declared = 0;
        if (reply.code == 200) {
            // The whole object: taken only when the range covers all of it.
            vxStatus s = contentLengthOf(reply, &present, &declared);
            if (s != VX_OK) {
                closeHttp(reply.http);
                return Outcome::done(s);
            }
            // The buffer stands for length bytes from offset, so a whole object fits the request
            // when offset is 0 and the object is not longer. An object of 40 bytes satisfies
            // offset 0 and length 50, and 40 are delivered; offset 10 is refused. Closing the
            // connection gets rid of the unread body.
            if (offset != 0 || (present && declared > length)) {
                VX_LOG(loggerOf(conn), 2, VXS3_SRC_COMM,
                       u"getData: the service sent the whole object for the range %hs.",
                       range.c_str());
                closeHttp(reply.http);
                return Outcome::done(VX_E_FAIL);
            }
            if (present) {
                s = readExactly(reply.http, buffer, declared);
                if (s != VX_OK) return Outcome::failed(s);
                delivered = declared;
                return Outcome::done(VX_OK);
            }
            // No length (chunked): at most length bytes, and then the end.
            uint64_t placed = 0;
            // An end before length bytes is a valid short object, since nothing declared how long
            // it should be.
            while (placed < length) {
                uint64_t n = 0;
                s = reply.http->wbClientReadInto(reply.http, buffer + placed, length - placed, &n);
                if (s == VX_E_ENDOFDATA) break;
                if (s != VX_OK) return Outcome::failed(s);
                placed += n;
            }
            bool ended = true;
            // A full buffer does not prove that the object ends there, so one more read decides.
            // When placed is short, the end has already been seen.
            if (placed == length) {
                s = bodyEnded(reply.http, &ended);
                if (s != VX_OK) return Outcome::failed(s);
            }
            if (!ended) {
                closeHttp(reply.http);
                return Outcome::done(VX_E_FAIL);
            }
            delivered = placed;
            return Outcome::done(VX_OK);
        }
        if (reply.code == 206) {
            string_view crText;
            uint64_t first = 0, last = 0, total = 0;
            bool totalKnown = false;
            // The reply may cover less than was asked, but must start at offset and not overrun
            // the buffer. For offset 100 and length 50, "bytes 100-119/120" passes and "bytes
            // 90-139/200" does not.
            if (!reply.header("Content-Range", crText) ||
                !parseContentRange(crText, first, last, total, totalKnown) || first != offset ||
                last - first + 1 > length) {
                VX_LOG(loggerOf(conn), 2, VXS3_SRC_COMM,
                       u"getData: a partial reply that is not the range %hs.", range.c_str());
                closeHttp(reply.http);
                return Outcome::done(VX_E_FAIL);
            }
            const uint64_t count = last - first + 1;
            vxStatus s = contentLengthOf(reply, &present, &declared);
            // When both headers are present they must agree, or it is unclear how much to read.
            if (s != VX_OK || (present && declared != count)) {
                closeHttp(reply.http);
                return Outcome::done(s != VX_OK ? s : VX_E_FAIL);
            }
            // The range ends early only where the object ends.
            const uint64_t size = totalKnown ? total : knownSize;
            // The reply's own total is preferred to the size passed in. With size 120, offset 100
            // and length 50, expected is min(50, 20) = 20, so 20 bytes pass and 10 give
            // VX_E_ENDOFDATA. With neither known, expected equals count and a short range is
            // accepted.
            const uint64_t expected =
                size != UINT64_MAX ? std::min(length, size > offset ? size - offset : 0) : count;
            if (count < expected) {
                closeHttp(reply.http);
                return Outcome::done(VX_E_ENDOFDATA);
            }
            s = readExactly(reply.http, buffer, count);
            if (s != VX_OK) return Outcome::failed(s);
            // With a Content-Length equal to count, readExactly has taken the whole body. Without
            // one, leftover bytes would show a body that does not match its own range.
            if (!present) {
                bool ended = true;
                s = bodyEnded(reply.http, &ended);
                if (s != VX_OK) return Outcome::failed(s);
                if (!ended) {
                    closeHttp(reply.http);
                    return Outcome::done(VX_E_FAIL);
                }
            }
            delivered = count;
            return Outcome::done(VX_OK);
        }
        return errorReply(reply);  // into the connection's pool, never the buffer
    };
    st = runRequestLoop(r);
    if (st == VX_OK) *got = delivered;
    return st;
}

vxStatus checkObjectDescription(vxs3Connection *conn, vxDictionaryObject *metadata,
                                const char *redirect) {
    if (redirect && !vxs3sign::validHeaderValue(redirect)) return VX_E_INVALID;
    if (!metadata) return VX_OK;
    vxdictionaryInstance *dicts = conn->instance->vxdictionary;
    KeyList list;
    vxStatus st = dicts->vxDictionaryKeys(dicts, metadata, &list.keys);
    if (st != VX_OK) return st;
    if (!list.keys) return VX_OK;
    for (uint64_t i = 0; i < list.keys->count; ++i) {
        auto *key = static_cast<const VXU8String *>(list.keys->items[i]);
        if (!key) return VX_E_INVALID;
        string_view name(key->chars, key->length);
        // The name is judged without the prefix, so "x-amz-meta-" alone is refused like an empty
        // key.
        if (hasMetaPrefix(name)) name.remove_prefix(kMetaPrefix.size());
        if (!vxs3sign::validHeaderName(name)) return VX_E_INVALID;  // empty included
        void *value = nullptr;
        // The lookup's status is not needed: value starts as null, and textValue refuses null.
        dicts->vxDictionaryGetByKey(dicts, metadata, key, &value);
        string text;
        if (!textValue(value, text) || !vxs3sign::validHeaderValue(text)) return VX_E_INVALID;
    }
    return VX_OK;
}

vxStatus addMetaHeaders(vxs3Connection *conn, vxDictionaryObject *headers,
                        vxDictionaryObject *metadata) {
    if (!metadata) return VX_OK;
    vxs3Instance *inst = conn->instance;
    vxdictionaryInstance *dicts = inst->vxdictionary;
    KeyList list;
    vxStatus st = dicts->vxDictionaryKeys(dicts, metadata, &list.keys);
    if (st != VX_OK) return st;
    if (!list.keys) return VX_OK;
    for (uint64_t i = 0; i < list.keys->count; ++i) {
        auto *key = static_cast<VXU8String *>(list.keys->items[i]);
        if (!key) return VX_E_INVALID;
        void *value = nullptr;
        dicts->vxDictionaryGetByKey(dicts, metadata, key, &value);
        const string_view name(key->chars, key->length);
        // "color" is sent as "x-amz-meta-color", while "X-Amz-Meta-Color" goes in as it is.
        if (hasMetaPrefix(name)) {
            st = dicts->vxDictionarySetByKey(dicts, headers, key, value);
        } else {
            const string full = string(kMetaPrefix) + string(name);
            st = dicts->vxDictionarySet(dicts, headers, full.data(), int64_t(full.size()), value);
        }
        if (st != VX_OK) return st;
    }
    return VX_OK;
}

vxStatus setUploadHeaders(vxs3Connection *conn, vxDictionaryObject *headers, int32_t acl,
                          vxs3ACL *grants, vxDictionaryObject *metadata, const char *redirect,
                          uint8_t reducedRedundancy, const Encryption &enc) {
    vxdictionaryInstance *dicts = conn->instance->vxdictionary;
    // The KMS key and context go along here, while the GET, HEAD and part requests leave them out:
    // that choice is made when the object is created. Later steps run only if the earlier ones
    // succeeded, so the first error is the one returned.
    vxStatus st = addEncryptionHeaders(conn, headers, enc.key, enc.algorithm, enc.kmsKeyId,
                                       enc.kmsContext, true);
    if (st == VX_OK) st = addMetaHeaders(conn, headers, metadata);
    if (st == VX_OK)
        st = setHeader(conn, headers, "x-amz-storage-class",
                       reducedRedundancy ? "REDUCED_REDUNDANCY" : "STANDARD");
    if (st == VX_OK && redirect)
        st = setHeader(conn, headers, "x-amz-website-redirect-location", redirect);
    if (st != VX_OK) return st;
    // Explicit grants and a canned ACL exclude each other. VXS3_ACL_GRANTS without a list sends no
    // ACL header and still succeeds.
    if (acl == VXS3_ACL_GRANTS) return grants ? setGrantHeaders(dicts, headers, grants) : VX_OK;
    return setCannedAcl(dicts, headers, acl);
}

Outcome uploadReply(const Request &request, Reply &reply) {
    vxs3Connection *conn = reply.conn;
    // An empty payload is not early: there was no body to hold back, so the reply is an ordinary
    // one.
    const bool early = reply.expected100 && !reply.bodySent && request.payloadLength != 0;
    if (reply.code == 404) return notFound(reply);
    if (early) {
        // The service answered before the body went: final, never retried,
        // and the connection is not used again (the service may still wait
        // for the body it was promised).
        Outcome o = reply.code >= 200 && reply.code < 300 ? Outcome::done(VX_E_FAIL)
                                                          : errorReply(reply);
        closeHttp(reply.http);
        // A Failed outcome would invite a retry, so it is made final with the row status. A
        // success code was already turned into VX_E_FAIL above, since the body it would confirm
        // was not sent.
        if (o.kind == Outcome::Failed) return Outcome::done(reply.rowStatus());
        return o;
    }
    if (reply.code != 200 && reply.code != 201 && reply.code != 204) return errorReply(reply);
    uint8_t *data = nullptr;
    uint64_t length = 0;
    // The null pool stands for the connection's pool, which is why the data is freed there below.
    vxStatus st = readBody(reply, nullptr, &data, &length);
    if (st != VX_OK) return Outcome::failed(st);
    // A success code can still come with an error document, whose status then becomes the result.
    vxStatus mapped = errorDocumentStatus(conn, reply.headers, data, length);
    if (data) vxmkPoolFree(conn->header.pool, data);
    return Outcome::done(mapped);
}

vxStatus putObjectNonThreaded(vxs3Connection *conn, const char *bucket, const char *path,
                              int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                              const char *redirect, uint8_t reducedRedundancy,
                              const Encryption &enc, const uint8_t *data, uint64_t length) {
    Target target;
    vxStatus st = chooseTarget(conn, bucket, path, target);
    if (st != VX_OK) return st;
    Request r;
    r.conn = conn;
    r.http = target.accel.http;
    r.method = "PUT";
    r.bucket = target.bucket;
    r.path = target.path.c_str();
    r.payload = data;
    r.payloadLength = length;
    // The body waits for the service's go-ahead; uploadReply deals with a final reply that comes
    // instead.
    r.expect100 = true;
    r.addHeaders = [&](vxDictionaryObject *headers) {
        return setUploadHeaders(conn, headers, acl, grants, metadata, redirect,
                                reducedRedundancy, enc);
    };
    r.retryMessage = u"vxs3PutObject (non-threaded): Write failed with result 0x%x. Retrying.";
    // uploadReply needs payloadLength, so the lambda holds the request itself by reference.
    r.onReply = [&r](Reply &reply) { return uploadReply(r, reply); };
    return runRequestLoop(r);
}

}  // namespace vxs3comm

// ---- the slots ------------------------------------------------------------------------

vxStatus vxs3GetObjectInformation(vxs3Connection *conn, const char *bucket, const char *path,
                                  vxs3ObjectInformation **out) {
    // The output is cleared before the arguments are checked, so a caller sees null even after
    // VX_E_INVALID. The entries below that have outputs keep the same order.
    if (out) *out = nullptr;
    if (!conn || !conn->instance || !out) return VX_E_INVALID;
    return guarded([&] {
        vxs3comm::beginOperation(conn, u"vxs3GetObjectInformation");
        return headObject(conn, bucket, path, nullptr, nullptr, out);
    });
}

vxStatus vxs3GetEncryptedObjectInformation(vxs3Connection *conn, const char *bucket,
                                           const char *path, void *key, const char *algorithm,
                                           const char *, const char *,
                                           vxs3ObjectInformation **out) {
    if (out) *out = nullptr;
    if (!conn || !conn->instance || !out) return VX_E_INVALID;
    return guarded([&] {
        vxs3comm::beginOperation(conn, u"vxs3GetObjectInformation");
        return headObject(conn, bucket, path, key, algorithm, out);
    });
}

vxStatus vxs3ObjectInformationDestroy(void *object) { return objectInformationDestroy(object); }

vxStatus vxs3PathIsDirectory(vxs3Connection *conn, const char *bucket, const char *path,
                             uint8_t *isDirectory) {
    // A caller that passes no result pointer still gets the status; the answer goes to the local.
    uint8_t ignored = 0;
    if (!isDirectory) isDirectory = &ignored;
    *isDirectory = 0;
    if (!conn || !conn->instance) return VX_E_INVALID;
    return guarded([&] { return pathIsDirectory(conn, bucket, path, isDirectory); });
}

vxStatus vxs3GetObject(vxs3Connection *conn, vxmkPool *pool, const char *bucket,
                       const char *path, void **data, uint64_t *length) {
    if (data) *data = nullptr;
    if (length) *length = 0;
    if (!conn || !conn->instance || !data || !length) return VX_E_INVALID;
    return guarded([&] {
        vxs3comm::trace(conn, u"vxs3GetObject");
        // The plain call is the encrypted one with an empty Encryption, so both share the same
        // checks and the same split.
        return getEncryptedObject(conn, pool, bucket, path, Encryption{}, data, length);
    });
}

vxStatus vxs3GetEncryptedObject(vxs3Connection *conn, vxmkPool *pool, const char *bucket,
                                const char *path, void *key, const char *algorithm,
                                const char *kmsKeyId, const char *kmsContext, void **data,
                                uint64_t *length) {
    if (data) *data = nullptr;
    if (length) *length = 0;
    if (!conn || !conn->instance || !data || !length) return VX_E_INVALID;
    return guarded([&] {
        return getEncryptedObject(conn, pool, bucket, path,
                                  Encryption{key, algorithm, kmsKeyId, kmsContext}, data, length);
    });
}

vxStatus vxs3GetObjectRange(vxs3Connection *conn, const char *bucket, const char *path,
                            uint8_t *buffer, uint64_t offset, uint64_t length, uint64_t *got) {
    if (got) *got = 0;
    if (!conn || !conn->instance || !got) return VX_E_INVALID;
    return guarded([&] {
        vxs3comm::trace(conn, u"vxs3GetObjectRange");
        return getEncryptedObjectRange(conn, bucket, path, buffer, offset, length, Encryption{},
                                       got);
    });
}

vxStatus vxs3GetEncryptedObjectRange(vxs3Connection *conn, const char *bucket,
                                     const char *path, uint8_t *buffer, uint64_t offset,
                                     uint64_t length, void *key, const char *algorithm,
                                     const char *kmsKeyId, const char *kmsContext,
                                     uint64_t *got) {
    if (got) *got = 0;
    if (!conn || !conn->instance || !got) return VX_E_INVALID;
    return guarded([&] {
        return getEncryptedObjectRange(conn, bucket, path, buffer, offset, length,
                                       Encryption{key, algorithm, kmsKeyId, kmsContext}, got);
    });
}

vxStatus vxs3PutObject(vxs3Connection *conn, const char *bucket, const char *path, int32_t acl,
                       vxs3ACL *grants, vxDictionaryObject *metadata, const char *redirect,
                       uint8_t reducedRedundancy, const uint8_t *data, uint64_t length) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    return guarded([&] {
        vxs3comm::trace(conn, u"vxs3PutObject");
        return putEncryptedObject(conn, bucket, path, acl, grants, metadata, redirect,
                                  reducedRedundancy, Encryption{}, data, length);
    });
}

vxStatus vxs3PutEncryptedObject(vxs3Connection *conn, const char *bucket, const char *path,
                                int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                                const char *redirect, uint8_t reducedRedundancy, void *key,
                                const char *algorithm, const char *kmsKeyId,
                                const char *kmsContext, const uint8_t *data, uint64_t length) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    return guarded([&] {
        return putEncryptedObject(conn, bucket, path, acl, grants, metadata, redirect,
                                  reducedRedundancy,
                                  Encryption{key, algorithm, kmsKeyId, kmsContext}, data, length);
    });
}

// ---- the parallel engine's entries, until it is linked in ------------------------------

__attribute__((weak)) vxStatus getDataParallel(vxs3Connection *conn, vxmkPool *pool,
                                               const char *bucket, const char *path,
                                               void **data, uint64_t *size, uint64_t,
                                               uint64_t, int32_t, const Encryption &enc) {
    // A strong definition elsewhere replaces this weak one at link time. The block, remainder and
    // thread arguments are ignored, and *size, which came in as the expected length, is
    // overwritten with the length read, or 0 on failure.
    uint64_t length = 0;
    vxStatus st = vxs3comm::getData(conn, pool, bucket, path, enc, data, &length);
    *size = st == VX_OK ? length : 0;
    return st;
}

__attribute__((weak)) vxStatus getDataRangeParallel(vxs3Connection *conn, const char *bucket,
                                                    const char *path, uint8_t *buffer,
                                                    uint64_t start, uint64_t length, uint64_t,
                                                    uint64_t, int32_t, const Encryption &enc) {
    uint64_t got = 0;
    vxStatus st = vxs3comm::getDataRange(conn, bucket, path, buffer, start, length, enc,
                                         UINT64_MAX, &got);
    // The caller counts on the full range after VX_OK, as this signature cannot report less.
    // getDataRange was told that the size is unknown and may accept a short range, so the
    // shortfall is caught here.
    if (st == VX_OK && got != length) st = VX_E_ENDOFDATA;
    return st;
}

__attribute__((weak)) vxStatus putDataParallel(
    vxs3Connection *conn, const char *bucket, const char *path, int32_t acl, vxs3ACL *grants,
    vxDictionaryObject *metadata, const char *redirect, uint8_t reducedRedundancy,
    const uint8_t *data, uint64_t size, uint64_t, int32_t, const Encryption &enc) {
    // Block size and thread count are ignored: one PUT carries the whole buffer.
    return vxs3comm::putObjectNonThreaded(conn, bucket, path, acl, grants, metadata, redirect,
                                          reducedRedundancy, enc, data, size);
}

// Bytes that do not divide evenly are not reported, so block times threads may be less than total:
// 103 over 10 threads with a minimum of 5 gives 10 blocks of 10.
__attribute__((weak)) void parallelSizing(vxs3Connection *conn, uint64_t total, uint8_t upload,
                                          uint64_t *block, int32_t *threads) {
    int64_t n = upload == 1 ? conn->putThreads : conn->getThreads;
    if (n <= 0 || conn->minPartSize == 0) {
        *block = total;
        *threads = 1;
        return;
    }
    uint64_t b = total / uint64_t(n);
    // A total of 23 over 10 threads with a minimum of 5 would give blocks of 2, so it becomes 4
    // threads of 5. A total below the minimum gives 0 threads, which putEncryptedObject treats
    // like 1.
    if (b < conn->minPartSize) {
        n = int64_t(uint32_t(total / conn->minPartSize));
        b = conn->minPartSize;
    }
    // Large uploads on exactly 10 threads are cut finer: 3,000,000,000 bytes would give blocks of
    // 300,000,000, above the limit, and become 20 blocks of 150,000,000. Downloads are not
    // affected.
    if (upload == 1 && n == 10 && b > 200000000u) {
        n = 20;
        b = total / 20;
    }
    *block = b;
    *threads = int32_t(n);
}
