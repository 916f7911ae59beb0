// GET of an object: the whole object into memory or a range into the
// caller's buffer.  The HEAD's size and the download split decide whether
// the parallel engine fetches it in blocks or one request does; the single
// requests go to the bucket's accelerate endpoint when it is enabled.
#include <algorithm>
#include <string>
#include <string_view>

#include "vxs3accel.h"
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

// The object's size from a HEAD; *known false when the reply had no length.
vxStatus objectSize(vxs3Connection *conn, const char *bucket, const char *path,
                    const Encryption &enc, bool *known, uint64_t *size) {
    // The record from headObject is a reference this function owns. Only its two length fields are
    // needed, so it is released as soon as they are copied out. On a failed HEAD no record was
    // handed over and both outputs stay as the caller set them.
    vxs3ObjectInformation *info = nullptr;
    vxs3comm::trace(conn, u"vxs3GetObjectInformation");
    vxStatus st = vxs3head::headObject(conn, bucket, path, enc.key, enc.algorithm, &info);
    if (st != VX_OK) return st;
    *known = info->hasLength != 0;
    *size = info->length;
    vxObjectRelease(info);
    return VX_OK;
}

// Takes the switch, the thread count and the smallest part size from the connection, so the full
// read and the range read split by the same settings. Callers read a result with more than one
// thread as "use the parallel engine" and anything else as one plain request.
vxs3plan::Sizing downloadSplit(const vxs3Connection *conn, uint64_t length) {
    return vxs3plan::downloadSplit(conn->parallelGet != 0, conn->getThreads,
                                   conn->minPartSize, length);
}

// Parses "bytes first-last/total" ("*" for an unknown total).
bool parseContentRange(string_view text, uint64_t &first, uint64_t &last, uint64_t &total,
                       bool &totalKnown) {
    if (text.substr(0, 6) != "bytes ") return false;
    text.remove_prefix(6);
    const size_t dash = text.find('-');
    const size_t slash = text.find('/');
    // The slash must come after the dash, or the length slash - dash - 1 taken below would wrap
    // around.
    if (dash == string_view::npos || slash == string_view::npos || slash < dash) return false;
    auto number = [](string_view t, uint64_t &v) {
        if (t.empty()) return false;
        // Digits only, so a sign, a space or a second dash inside a number makes the whole header
        // invalid before the decimal parser sees it.
        for (char c : t)
            if (c < '0' || c > '9') return false;
        return vxs3xml::parseDecimalText(t, v) == VX_OK;
    };
    if (!number(text.substr(0, dash), first) ||
        !number(text.substr(dash + 1, slash - dash - 1), last) || last < first)
        return false;
    const string_view t = text.substr(slash + 1);
    totalKnown = t != "*";
    // The last position is inclusive, so it must stay below the total: 0-99/100 is accepted and
    // 0-99/99 is not.
    if (totalKnown && (!number(t, total) || last >= total)) return false;
    return true;
}

// Reads exactly count bytes of the body into buffer.
vxStatus readExactly(wbclientConnection *http, uint8_t *buffer, uint64_t count) {
    uint64_t placed = 0;
    // One read may place fewer bytes than asked for, so the loop goes on from where the previous
    // read stopped. A count of zero returns at once without touching the connection.
    while (placed < count) {
        uint64_t n = 0;
        vxStatus st = http->wbClientReadInto(http, buffer + placed, count - placed, &n);
        // The caller was promised count bytes, so an early end is reported as a broken connection
        // and not as an ordinary end of data.
        if (st == VX_E_ENDOFDATA) return TLSPIPE_CONNRESET;  // the body ended early
        if (st != VX_OK) return st;
        placed += n;
    }
    return VX_OK;
}

// 1 when the body has nothing more (reads and drops at most one byte).
vxStatus bodyEnded(wbclientConnection *http, bool *ended) {
    uint8_t extra = 0;
    uint64_t n = 0;
    // A byte that arrives here is lost, so *ended false means the body can no longer be used. The
    // range readers answer it with refuse, which closes the connection.
    vxStatus st = http->wbClientReadInto(http, &extra, 1, &n);
    *ended = st == VX_E_ENDOFDATA;
    if (st == VX_E_ENDOFDATA || st == VX_OK) return VX_OK;
    return st;
}

// A reply the range read refuses: the connection is not used again.
Outcome refuse(Reply &reply, vxStatus status) {
    // A refused reply may still have unread body bytes on the connection, and the next request
    // would take them for the start of its own reply.
    vxs3comm::closeHttp(reply.http);
    return Outcome::done(status);
}

// One try of a ranged GET: where its bytes go and what the reply must be.
struct RangeRead {
    vxs3Connection *conn = nullptr;
    // Owned by the caller and at least length bytes long. Each try writes from its start again, so
    // a failed try may leave partial data there.
    uint8_t *buffer = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;
    // UINT64_MAX stands for a size the caller does not know.
    uint64_t knownSize = UINT64_MAX;
    string range;              // the Range header's value
    uint64_t delivered = 0;    // bytes placed by the try that ended

    Outcome onReply(Reply &reply) {
        // Cleared for each reply, so bytes counted by an earlier try can't be reported for this
        // one.
        delivered = 0;
        if (reply.code == 404) return vxs3comm::notFound(reply);
        if (reply.code == 200) return wholeObject(reply);
        if (reply.code == 206) return partial(reply);
        return vxs3comm::errorReply(reply);  // into the connection's pool, never the buffer
    }

    // A 200: the whole object, taken only when the range covers all of it.
    Outcome wholeObject(Reply &reply) {
        bool present = false;
        uint64_t declared = 0;
        vxStatus s = vxs3comm::contentLengthOf(reply, &present, &declared);
        if (s != VX_OK) return refuse(reply, s);
        // A whole object starts at byte 0, so it can only stand in for a range that starts there,
        // and it must fit the buffer. With offset 0 and length 100, a 40-byte object is taken and
        // a 150-byte one is refused before any byte is written.
        if (offset != 0 || (present && declared > length)) {
            VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM,
                   u"getData: the service sent the whole object for the range %hs.",
                   range.c_str());
            return refuse(reply, VX_E_FAIL);
        }
        if (present) {
            s = readExactly(reply.http, buffer, declared);
            if (s != VX_OK) return Outcome::failed(s);
            delivered = declared;
            return Outcome::done(VX_OK);
        }
        // No length (chunked): at most length bytes, and then the end.
        uint64_t placed = 0;
        // The end of the body is normal here, because without a declared length it is the only
        // sign of how large the object is. The read size shrinks with each pass, so the buffer is
        // never overrun.
        while (placed < length) {
            uint64_t n = 0;
            s = reply.http->wbClientReadInto(reply.http, buffer + placed, length - placed, &n);
            if (s == VX_E_ENDOFDATA) break;
            if (s != VX_OK) return Outcome::failed(s);
            placed += n;
        }
        bool ended = true;
        // A full buffer does not show whether the object stops there, so one more byte is tried.
        // When the loop stopped before length, the end was already seen and ended keeps its true.
        if (placed == length) {
            s = bodyEnded(reply.http, &ended);
            if (s != VX_OK) return Outcome::failed(s);
        }
        if (!ended) return refuse(reply, VX_E_FAIL);
        delivered = placed;
        return Outcome::done(VX_OK);
    }

    // A 206: it must begin at offset, stay within the range, and end early
    // only where the object ends.
    Outcome partial(Reply &reply) {
        string_view crText;
        uint64_t first = 0, last = 0, total = 0;
        bool totalKnown = false;
        // These checks come before any write to the buffer. For offset 100 and length 50, "bytes
        // 100-149/1000" passes, while "bytes 100-150/1000" holds 51 bytes and "bytes 90-139/1000"
        // starts in the wrong place, so both are refused.
        if (!reply.header("Content-Range", crText) ||
            !parseContentRange(crText, first, last, total, totalKnown) || first != offset ||
            last - first + 1 > length) {
            VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM,
                   u"getData: a partial reply that is not the range %hs.", range.c_str());
            return refuse(reply, VX_E_FAIL);
        }
        const uint64_t count = last - first + 1;
        bool present = false;
        uint64_t declared = 0;
        vxStatus s = vxs3comm::contentLengthOf(reply, &present, &declared);
        // When both headers are there, they must agree on the number of bytes.
        if (s != VX_OK || (present && declared != count))
            return refuse(reply, s != VX_OK ? s : VX_E_FAIL);
        // The total in the reply goes before the size the caller learned earlier.
        const uint64_t size = totalKnown ? total : knownSize;
        // Example: offset 900, length 200 and size 1000 give an expected count of 100, so a reply
        // of 100 bytes is complete and one of 60 is refused as too short. With no size from either
        // source the reply's own count is accepted.
        const uint64_t expected =
            size != UINT64_MAX ? std::min(length, size > offset ? size - offset : 0) : count;
        if (count < expected) return refuse(reply, VX_E_ENDOFDATA);
        s = readExactly(reply.http, buffer, count);
        if (s != VX_OK) return Outcome::failed(s);
        // Without a Content-Length nothing has confirmed the count yet, so the body must be seen
        // to end right after it.
        if (!present) {
            bool ended = true;
            s = bodyEnded(reply.http, &ended);
            if (s != VX_OK) return Outcome::failed(s);
            if (!ended) return refuse(reply, VX_E_FAIL);
        }
        delivered = count;
        return Outcome::done(VX_OK);
    }
};

using PoolBuffer = vxs3lib::PoolBytes;

}  // namespace

namespace vxs3get {

// Checks the arguments, then picks one of two ways: a HEAD followed by the parallel engine, or a
// single GET through getData. The returned bytes come from the caller's pool. An empty object
// gives VX_OK with no data and length 0.
vxStatus getObject(vxs3Connection *conn, vxmkPool *pool, const char *bucket, const char *path,
                   const Encryption &enc, void **data, uint64_t *length) {
    vxs3comm::beginOperation(conn, u"vxs3GetEncryptedObject");
    *data = nullptr;
    *length = 0;
    if (!pool) return VX_E_INVALID;
    vxStatus st = vxs3object::checkObjectPath(bucket, path);
    if (st != VX_OK) return st;
    if (vxs3comm::isDirectoryPath(path)) return VXS3_E_SRC_ISDIR;
    st = checkEncryptionArgs(enc.key, enc.algorithm, enc.kmsKeyId, enc.kmsContext);
    if (st != VX_OK) return st;

    bool known = false;  // a size asked for first bounds the body read
    uint64_t size = 0;
    // The HEAD costs an extra request, so it is made only when the connection's settings allow a
    // parallel download at all.
    if (conn->parallelGet == 1 && conn->getThreads > 1) {
        st = objectSize(conn, bucket, path, enc, &known, &size);
        if (st != VX_OK) return st;
        if (known && size == 0) return VX_OK;  // an empty object: no GET
        const vxs3plan::Sizing split = known ? downloadSplit(conn, size) : vxs3plan::Sizing{};
        if (split.threads > 1) {
            uint64_t total = size;
            // total goes in as the size from the HEAD, and the value the engine leaves in it
            // becomes the caller's length.
            st = getDataParallel(conn, pool, bucket, path, data, &total, split.block,
                                 split.remainder, split.threads, enc);
            if (st != VX_OK) {
                *data = nullptr;
                return st;
            }
            *length = total;
            return VX_OK;
        }
    }
    // A size already learned caps the body that getData will read; otherwise no limit is set.
    return getData(conn, pool, bucket, path, enc, data, length,
                   known ? size : vxs3comm::kNoBodyLimit);
}

vxStatus getObjectRange(vxs3Connection *conn, const char *bucket, const char *path,
                        uint8_t *buffer, uint64_t offset, uint64_t length, const Encryption &enc,
                        uint64_t *got) {
    vxs3comm::trace(conn, u"vxs3GetEncryptedObjectRange");
    VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM, u"offset=%ld offsetLength=%ld",
           int64_t(offset), int64_t(length));
    vxs3lib::drop(conn->lastErrorText);
    *got = 0;
    vxStatus st = vxs3object::checkObjectPath(bucket, path);
    if (st != VX_OK) return st;
    if (vxs3comm::isDirectoryPath(path)) return VXS3_E_SRC_ISDIR;
    if (!buffer && length) return VX_E_INVALID;
    // Refuses a range whose end would not fit in 64 bits, since the later arithmetic adds offset
    // and length.
    if (length && offset > UINT64_MAX - length) return VX_E_INVALID;

    bool known = false;
    uint64_t size = 0;
    st = objectSize(conn, bucket, path, enc, &known, &size);
    if (st != VX_OK) return st;
    // Without a size the range can't be trimmed or split, so it is requested as given and the
    // reply alone decides how much is delivered.
    if (!known) return getDataRange(conn, bucket, path, buffer, offset, length, enc, UINT64_MAX,
                                    got);
    VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM, u"Using contentLength=%ld",
           int64_t(size));
    // An empty range is only a position check: at or before the end it succeeds, beyond the end it
    // reports end of data. A non-empty range beyond the end gives VX_E_INVALID instead.
    if (length == 0) return offset > size ? VX_E_ENDOFDATA : VX_OK;
    if (offset > size) return VX_E_INVALID;
    if (offset == size) return VX_OK;  // at the end: nothing to read

    // What the object holds of the range; the request asks no more.
    const uint64_t count = std::min(size - offset, length);
    const vxs3plan::Sizing split = downloadSplit(conn, count);
    if (split.threads > 1) {
        VX_LOG(vxs3comm::loggerOf(conn), 2, VXS3_SRC_COMM,
               u"threadCount = %d   blockSize = %ld   remainder=%ld", split.threads,
               int64_t(split.block), int64_t(split.remainder));
        st = getDataRangeParallel(conn, bucket, path, buffer, offset, count, split.block,
                                  split.remainder, split.threads, enc);
        // The parallel read returns no count of its own, so success is taken to mean all count
        // bytes and a failure leaves *got at 0.
        if (st == VX_OK) *got = count;
        return st;
    }
    return getDataRange(conn, bucket, path, buffer, offset, count, enc, size, got);
}

vxStatus getData(vxs3Connection *conn, vxmkPool *pool, const char *bucket, const char *path,
                 const Encryption &enc, void **data, uint64_t *length, uint64_t limit) {
    *data = nullptr;
    *length = 0;
    vxs3accel::Target target;
    vxStatus st = vxs3accel::chooseTarget(conn, bucket, path, target);
    if (st != VX_OK) return st;

    // Holds the bytes until the request has succeeded; on every other way out its destructor gives
    // them back to the pool.
    PoolBuffer body;
    body.pool = pool;
    uint64_t bodyLength = 0;
    Request r;
    target.aim(conn, "GET", r);
    if (enc.key) {
        r.addHeaders = [&](vxDictionaryObject *headers) {
            return vxs3comm::addEncryptionHeaders(conn, headers, enc.key, enc.algorithm, nullptr,
                                                  nullptr, false);
        };
    }
    r.retryMessage = u"getData: Could not get data. result=0x%x. Retrying.";
    r.onReply = [&](Reply &reply) -> Outcome {
        if (reply.code == 404) return vxs3comm::notFound(reply);
        if (reply.code != 200) return vxs3comm::errorReply(reply);  // never into the caller's pool
        // The handler can run once per try, so a body kept from an earlier reply is freed before
        // its pointer is replaced.
        if (body.data) vxmkPoolFree(pool, body.release());
        bodyLength = 0;
        uint8_t *bytes = nullptr;
        vxStatus read = vxs3comm::readBody(reply, pool, &bytes, &bodyLength, limit);
        if (read != VX_OK) return Outcome::failed(read);
        body.data = bytes;  // none: an empty object
        return Outcome::done(VX_OK);
    };
    st = vxs3comm::runRequestLoop(r);
    if (st != VX_OK) return st;
    *data = body.release();
    *length = *data ? bodyLength : 0;
    return VX_OK;
}

vxStatus getDataRange(vxs3Connection *conn, const char *bucket, const char *path,
                      uint8_t *buffer, uint64_t offset, uint64_t length, const Encryption &enc,
                      uint64_t knownSize, uint64_t *got) {
    *got = 0;
    if (length == 0) return VX_OK;
    if (offset > UINT64_MAX - length) return VX_E_INVALID;
    vxs3accel::Target target;
    vxStatus st = vxs3accel::chooseTarget(conn, bucket, path, target);
    if (st != VX_OK) return st;
    // target lives in this frame because the call uses its path text by pointer. The null argument
    // means no If-Match condition.
    return getDataRangeAt(conn, target.http, target.bucket, target.path.c_str(), buffer, offset,
                          length, enc, knownSize, nullptr, got);
}

// The range request on a connection, bucket and path the caller has already chosen. RangeRead
// carries the state across tries, and both it and the request stay in this frame until the loop
// returns, since the handlers refer to them.
vxStatus getDataRangeAt(vxs3Connection *conn, wbclientConnection *http, const char *bucket,
                        const char *path, uint8_t *buffer, uint64_t offset, uint64_t length,
                        const Encryption &enc, uint64_t knownSize, const char *ifMatch,
                        uint64_t *got) {
    *got = 0;
    // Must come before the header is built: with length 0 the last position would fall before the
    // first.
    if (length == 0) return VX_OK;
    if (offset > UINT64_MAX - length) return VX_E_INVALID;
    RangeRead read;
    read.conn = conn;
    read.buffer = buffer;
    read.offset = offset;
    read.length = length;
    read.knownSize = knownSize;
    // Both ends of an HTTP range are inclusive, hence the minus one: offset 100 and length 50 give
    // "bytes=100-149".
    read.range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
    Request r;
    r.conn = conn;
    r.http = http;
    r.method = "GET";
    r.bucket = bucket;
    r.path = path;
    r.addHeaders = [&](vxDictionaryObject *headers) {
        vxStatus s = vxs3comm::addEncryptionHeaders(conn, headers, enc.key, enc.algorithm,
                                                    nullptr, nullptr, false);
        if (s == VX_OK) s = vxs3comm::setHeader(conn, headers, "Range", read.range);
        // Ties the read to one ETag, so a changed object gives an error reply instead of bytes
        // from another version.
        if (s == VX_OK && ifMatch) s = vxs3comm::setHeader(conn, headers, "If-Match", ifMatch);
        return s;
    };
    r.retryMessage = u"getData: Could not get data. result=0x%x. Retrying.";
    r.onReply = [&read](Reply &reply) { return read.onReply(reply); };
    vxStatus st = vxs3comm::runRequestLoop(r);
    // May be less than length when the object ends inside the range.
    if (st == VX_OK) *got = read.delivered;
    return st;
}

}  // namespace vxs3get
