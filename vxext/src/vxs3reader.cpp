// The S3 file reader: one object read like a file, through ranged GETs and
// an optional read-ahead cache that keeps half a window behind the position
// for short backward seeks.
//
// The open asks the object's size and ETag (HEAD) and the bucket's
// acceleration state once; every range read of that open is then a single
// ranged GET with "If-Match", never a HEAD and an acceleration query per
// window, and never bytes of a newer version of the object.
#include <algorithm>
#include <cstring>

#include "vxs3accel.h"
#include "vxs3internal.h"
#include "vxs3object.h"

using vxs3lib::drop;
using vxs3lib::guarded;

namespace {

// Gives null for a missing string, so optional settings can be passed on directly. The text still
// belongs to the string object.
const char *textOf(const VXU8String *s) { return s ? s->chars : nullptr; }

// Borrows the file's key object and texts without retaining them, so the result must not outlive
// the file.
vxs3comm::Encryption encryptionOf(const vxs3File *f) {
    return vxs3comm::Encryption{f->keyObject, textOf(f->algorithm), textOf(f->kmsKeyId),
                                textOf(f->kmsContext)};
}

// Everything an open learned goes; the file is closed afterwards.
void forgetOpen(vxs3File *f) {
    drop(f->bucket);
    drop(f->key);
    drop(f->etag);
    drop(f->acceleratedPath);
    // Only what belongs to one open is dropped here. The connection, the encryption settings and
    // the cache buffer stay for a later open; setting cacheLength to 0 is enough to make the old
    // buffer content count as nothing.
    if (f->accelerated) vxObjectRelease(f->accelerated);
    f->accelerated = nullptr;
    f->acceleratedNamesBucket = 0;
    f->isOpen = 0;
    f->sizeKnown = 0;
    f->size = 0;
    f->position = 0;
    f->cacheStart = f->cacheLength = 0;
}

// length bytes at offset into buffer with one ranged GET; *got the bytes
// that arrived.  Nothing is asked at or past the known end.
vxStatus rangeRead(vxs3File *f, uint8_t *buffer, uint64_t offset, uint64_t length,
                   uint64_t *got) {
    *got = 0;
    // Clamps the request to the known size: with size 1000, offset 900 and length 300, only 100
    // bytes are asked for. At or past the end it succeeds with *got at 0, which callers must tell
    // apart from a failure.
    if (f->sizeKnown) {
        if (offset >= f->size) return VX_OK;
        length = std::min(length, f->size - offset);
    }
    if (length == 0) return VX_OK;
    const bool accelerated = f->accelerated != nullptr;
    // An accelerated request uses the path chosen at open time, and passes the bucket only when
    // that target named one. Without acceleration the file's own bucket and key are used.
    const char *bucket = accelerated && !f->acceleratedNamesBucket ? nullptr : f->bucket->chars;
    const char *path = accelerated ? f->acceleratedPath->chars : f->key->chars;
    // Counts ranged GETs since the open. Failed ones count too, while reads that the clamp reduced
    // to nothing do not.
    ++f->requests;
    return vxs3get::getDataRangeAt(f->connection, f->accelerated, bucket, path, buffer, offset,
                                   length, encryptionOf(f), f->sizeKnown ? f->size : UINT64_MAX,
                                   textOf(f->etag), got);
}

// A temporary pool buffer freed on every return path. It asks for at least one byte, so null data
// means that the allocation failed.
struct Scratch {
    vxmkPool *pool;
    uint8_t *data = nullptr;
    Scratch(vxmkPool *p, uint64_t n) : pool(p) {
        data = static_cast<uint8_t *>(vxmkPoolAlloc(pool, n ? n : 1, 0));
    }
    ~Scratch() {
        if (data) vxmkPoolFree(pool, data);
    }
};

// A miss: a new window around the position.
vxStatus readWindow(vxs3File *f, uint8_t *out, uint64_t n, uint64_t *count) {
    const uint64_t p = f->position, z = f->cacheSize;
    uint64_t start = p, length = z;
    // A request larger than the cache starts at the position and reads half a cache further.
    // Otherwise the window is one cache long and starts half a cache back, if the position is that
    // far in: with z=1000, p=5000 and n=200 it covers 4500 to 5500. With n=800 the same window
    // holds only 500 bytes from the position on, so the read returns 500 and VX_OK; callers must
    // go by the count.
    if (n > z) {
        length = n + z / 2;
    } else if (p != 0 && p > z / 2) {
        start = p - z / 2;
    }
    Scratch window(f->header.pool, length);
    if (!window.data) return VX_E_NOMEM;
    uint64_t got = 0;
    vxStatus st = rangeRead(f, window.data, start, length, &got);
    if (st != VX_OK) return st;
    // A window that came back short (the end of the object) may hold
    // nothing from the position on.
    const uint64_t from = p - start;
    // The comparison guards the unsigned subtraction when the window ended before the position.
    const uint64_t give = got > from ? std::min(n, got - from) : 0;
    if (give) std::memcpy(out, window.data + from, give);
    *count = give;
    f->position += give;
    // Keeps the last bytes of the window, at most one cache full. For z=1000 and n=3000 the window
    // is 3500 bytes, the cache then begins at p+2500 and the new position is p+3000, again half a
    // cache behind it.
    const uint64_t keep = std::min(got, z);
    std::memcpy(f->cache, window.data + (got - keep), keep);
    f->cacheStart = start + (got - keep);
    f->cacheLength = keep;
    return give || n == 0 ? VX_OK : VX_E_ENDOFDATA;
}

// The position is inside the cache and the request runs to its end or past.
vxStatus readTail(vxs3File *f, uint8_t *out, uint64_t n, uint64_t *count) {
    // fileRead calls this only with cacheStart <= position < cache end <= end of the request. So
    // a, the cached bytes from the position on, is at least 1 and at most n, and n - a cannot
    // wrap.
    const uint64_t p = f->position, s = f->cacheStart, z = f->cacheSize;
    const uint64_t a = s + f->cacheLength - p;
    std::memcpy(out, f->cache + (p - s), a);
    *count = a;
    const uint64_t need = n - a, want = need + z / 2, next = s + f->cacheLength;
    uint64_t got = 0;
    // With z=1000, a cache of 4500 to 5500, p=5400 and n=300: a=100, need=200, want=700, and 800
    // bytes fit. The cache becomes 5400 to 6200 and the position 5700.
    if (a + want <= z) {
        // Room in the cache for the kept bytes and the whole fetch: they go
        // there directly, the kept ones to the front.
        std::memmove(f->cache, f->cache + (p - s), a);
        // The cache is described as just the kept bytes before the fetch, so a fetch that fails or
        // brings nothing leaves it valid.
        f->cacheStart = p;
        f->cacheLength = a;
        // The cached bytes are already delivered, so a failed fetch still answers VX_OK with the
        // short count. The position is then at the cache's end, and the next read goes through
        // readWindow, which returns its own error.
        if (rangeRead(f, f->cache + a, next, want, &got) != VX_OK || got == 0) {
            f->position += a;
            return VX_OK;
        }
        f->cacheLength = a + got;
        const uint64_t more = std::min(got, need);
        std::memcpy(out + a, f->cache + a, more);
        *count = a + more;
        f->position += a + more;
        return VX_OK;
    }
    Scratch fetched(f->header.pool, want);
    if (!fetched.data || rangeRead(f, fetched.data, next, want, &got) != VX_OK || got == 0) {
        f->position += a;
        return VX_OK;
    }
    // Everything fetched goes to the caller and nothing is left to read ahead. The cache is not
    // touched, so its range still describes its content.
    if (got <= need) {
        std::memcpy(out + a, fetched.data, got);
        *count = a + got;
        f->position += a + got;
        return VX_OK;
    }
    std::memcpy(out + a, fetched.data, need);
    *count = n;
    // A fetch larger than the cache replaces it with its last z bytes. With z=1000, next=5500 and
    // got=2500 the cache covers 7000 to 8000.
    if (got > z) {
        std::memcpy(f->cache, fetched.data + (got - z), z);
        f->cacheStart = next + (got - z);
        f->cacheLength = z;
    } else {
        // The last z - got cached bytes (of those from the position on),
        // then everything fetched.
        const uint64_t old = std::min(a, z - got);
        // The kept bytes must move before the fetched ones are copied in, which may overwrite
        // them. With z=1000, a cache of 4500 to 5500, p=5000, n=800 and got=800, old is 200: bytes
        // 5300 to 5500 move to the front and the cache ends as 5300 to 6300, around the new
        // position 5800.
        std::memmove(f->cache, f->cache + (next - old - s), old);
        std::memcpy(f->cache + old, fetched.data, got);
        f->cacheStart = next - old;
        f->cacheLength = old + got;
    }
    f->position += n;
    return VX_OK;
}

// *countInOut carries the wanted length in and the delivered length out. It is cleared before the
// remaining checks, so a refused read reports 0 bytes. The position moves only by what was
// delivered.
vxStatus fileRead(vxs3File *f, void *buffer, uint64_t *countInOut) {
    if (!f || !countInOut) return VX_E_INVALID;
    const uint64_t n = *countInOut;
    *countInOut = 0;
    if (!f->isOpen) return VX_E_INVALID;
    const uint64_t p = f->position;
    // This comes before the test for n == 0, so even an empty read at the end answers
    // VX_E_ENDOFDATA. An object of unknown size can be opened, but its reads end here.
    if (!f->sizeKnown || p >= f->size) return VX_E_ENDOFDATA;
    if (n == 0) return VX_OK;
    if (!buffer) return VX_E_INVALID;
    auto *out = static_cast<uint8_t *>(buffer);
    if (!f->cacheOn) {
        uint64_t got = 0;
        vxStatus st = rangeRead(f, out, p, n, &got);
        if (st != VX_OK) return st;
        *countInOut = got;
        f->position += got;
        return got ? VX_OK : VX_E_ENDOFDATA;
    }
    const uint64_t s = f->cacheStart, l = f->cacheLength;
    // Avoids wrapping in p + n; a request that runs past the largest offset is treated as ending
    // there.
    const bool pastEnd = n > UINT64_MAX - p;
    const uint64_t end = pastEnd ? UINT64_MAX : p + n;
    // The comparison with the cache's end is strict on purpose of flow: a request ending exactly
    // there goes to readTail, which serves it from the cache and also fetches the next half cache.
    if (l && s <= p && end < s + l) {
        std::memcpy(out, f->cache + (p - s), n);
        *countInOut = n;
        f->position += n;
        return VX_OK;
    }
    if (l == 0 || end < s || p >= s + l) return readWindow(f, out, n, countInOut);
    if (p < s) {
        // The bytes before the cache straight into the buffer, then what the
        // cache holds of the rest (up to its end).
        uint64_t got = 0;
        vxStatus st = rangeRead(f, out, p, s - p, &got);
        if (st != VX_OK) return st;
        // A short fetch must stop here: adding the cached bytes would join two ranges with a gap
        // between them.
        if (got < s - p) {
            *countInOut = got;
            f->position += got;
            return got ? VX_OK : VX_E_ENDOFDATA;
        }
        // With s=1000, l=1000, p=800 and n=500, 200 bytes are fetched and 300 copied from the
        // cache. A request running past the cache's end gets a short count, and the cache itself
        // stays as it was.
        const uint64_t rest = std::min(n - (s - p), l);
        std::memcpy(out + (s - p), f->cache, rest);
        *countInOut = (s - p) + rest;
        f->position += *countInOut;
        return VX_OK;
    }
    return readTail(f, out, n, countInOut);
}

vxStatus fileTell(vxs3File *f, uint64_t *position) {
    if (!f || !position || !f->isOpen) return VX_E_INVALID;
    if (!f->sizeKnown) return VX_E_NOTAVAIL;
    *position = f->position;
    return VX_OK;
}

// Moves only the position. The cache is kept, and the next fileRead decides whether it still
// serves.
vxStatus fileSeek(vxs3File *f, uint64_t position) {
    if (!f || !f->isOpen) return VX_E_INVALID;
    if (!f->sizeKnown) return VX_E_NOTAVAIL;
    f->position = position;
    return VX_OK;
}

// Positions are not bounded above (the next read answers the end), but a
// backward move never goes below 0.
vxStatus fileSeekRelative(vxs3File *f, uint64_t distance, uint8_t backward) {
    if (!f || !f->isOpen) return VX_E_INVALID;
    if (!f->sizeKnown) return VX_E_NOTAVAIL;
    if (backward) {
        // Both directions are tested before the arithmetic, so a refused move leaves the position
        // unchanged: from 100, going back 100 gives 0, while 101 is refused.
        if (distance > f->position) return VX_E_INVALID;
        f->position -= distance;
    } else {
        if (distance > UINT64_MAX - f->position) return VX_E_INVALID;
        f->position += distance;
    }
    return VX_OK;
}

// Learns the size, the ETag and the acceleration target, and marks the file open only when all of
// that has worked. Failures after the first allocation go through forgetOpen, so another open can
// follow.
vxStatus openObject(vxs3File *f, const char *bucket, const char *key) {
    vxs3Instance *inst = f->connection->instance;
    vxmkPool *pool = f->header.pool;
    if (!bucket || !key) return VX_E_INVALID;
    f->bucket = vxs3lib::newString(inst, pool, bucket, std::strlen(bucket));
    f->key = vxs3lib::newString(inst, pool, key, std::strlen(key));
    if (!f->bucket || !f->key) {
        forgetOpen(f);
        return VX_E_NOMEM;
    }
    vxs3ObjectInformation *info = nullptr;
    const vxs3comm::Encryption enc = encryptionOf(f);
    vxStatus st = vxs3GetEncryptedObjectInformation(f->connection, bucket, key, enc.key,
                                                    enc.algorithm, enc.kmsKeyId,
                                                    enc.kmsContext, &info);
    if (st != VX_OK) {
        forgetOpen(f);
        return st;
    }
    f->sizeKnown = info->hasLength;
    f->size = info->hasLength ? info->length : 0;
    // The ETag is copied because info is released just below. If the copy fails, the open fails
    // too; otherwise later reads would run without their tie to this version of the object.
    if (info->etag) f->etag = vxs3lib::newString(inst, pool, info->etag, std::strlen(info->etag));
    const bool etagLost = info->etag && !f->etag;
    vxObjectRelease(info);
    if (etagLost) {
        forgetOpen(f);
        return VX_E_NOMEM;
    }
    // The acceleration state, once for the whole open.
    vxs3accel::Target target;
    st = vxs3accel::chooseTarget(f->connection, bucket, key, target);
    if (st == VX_OK && target.http) {
        f->acceleratedPath = vxs3lib::newString(inst, pool, target.path);
        if (!f->acceleratedPath) st = VX_E_NOMEM;
        f->acceleratedNamesBucket = target.bucket ? 1 : 0;
        // Ownership of the HTTP connection passes to the file, and clearing target.http keeps the
        // target from holding it as well. This happens even when the path copy failed, since
        // forgetOpen then releases it.
        f->accelerated = target.http;
        target.http = nullptr;
    }
    if (st != VX_OK) {
        forgetOpen(f);
        return st;
    }
    f->isOpen = 1;
    f->position = 0;
    f->cacheStart = f->cacheLength = 0;
    f->requests = 0;
    return VX_OK;
}

// Needs a connection, either cloned at creation or made by openPath, and refuses a file that is
// already open.
vxStatus fileOpen(vxs3File *f, const char *bucket, const char *key) {
    if (!f) return VX_E_INVALID;
    if (f->isOpen || !f->connection) return VX_E_INVALID;
    return guarded([&] { return openObject(f, bucket, key); });
}

// A connection made by openPath lives for one open only. One cloned from the caller's stays until
// the file is destroyed, so the file can be opened again.
void dropOwnConnection(vxs3File *f) {
    if (f->connectionGiven || !f->connection) return;
    vxObjectRelease(f->connection);
    f->connection = nullptr;
}

// Parses the path into a location, connects from the configuration unless a connection was given
// at creation, then opens the object as fileOpen does.
vxStatus openPath(vxs3File *f, const char *path) {
    vxs3Instance *inst = f->instance;
    vxmkPool *pool = f->header.pool;
    if (!path) return VX_E_INVALID;
    vxs3Location *loc = nullptr;
    vxStatus st = inst->vxs3LocationCreate(inst, pool, path, &loc);
    if (st != VX_OK) return st;
    struct Held {
        // A reference, so the destructor drops the location through the caller's own variable.
        // Everything held here goes on each return, the credentials by dropSecret.
        vxs3Location *&loc;
        VXU8String *confPath = nullptr, *keyId = nullptr, *secret = nullptr, *token = nullptr,
                   *region = nullptr;
        ~Held() {
            drop(loc);
            drop(confPath);
            drop(region);
            vxs3lib::dropSecret(keyId);
            vxs3lib::dropSecret(secret);
            vxs3lib::dropSecret(token);
        }
    } held{loc};
    if (!f->connectionGiven) {
        st = vxs3ConfigPath(inst, pool, &held.confPath);
        uint8_t ssl = 0;
        vxStatus detail = VX_OK;
        int32_t line = -1;
        if (st == VX_OK)
            st = vxs3ReadConfig(inst, pool, textOf(held.confPath), nullptr, nullptr, &ssl,
                                &held.keyId, &held.secret, &held.token, &held.region, &detail,
                                &line);
        // The general configuration error gives way to the more precise detail when there is one.
        if (st == VXS3_E_AWS_CONF_FAIL && detail != VX_OK) st = detail;
        if (st == VX_OK)
            st = loc->vxs3LocationSetDefaults(loc, textOf(held.keyId), textOf(held.secret),
                                              textOf(held.token), textOf(held.region));
        if (st == VX_OK)
            st = loc->vxs3LocationConnect(loc, f->useSSL, f->useSSL ? f->tlsOptions : nullptr,
                                          &f->connection);
        if (st != VX_OK) return st;
    }
    // A location without a path opens the key "/".
    st = fileOpen(f, textOf(loc->bucket), loc->path ? loc->path->chars : "/");
    if (st != VX_OK) dropOwnConnection(f);
    return st;
}

vxStatus fileOpenPath(vxs3File *f, const char *path) {
    if (!f) return VX_E_INVALID;
    if (f->isOpen) return VX_E_INVALID;
    return guarded([&] { return openPath(f, path); });
}

// The open's data goes first, then the connection is closed, and released if the file made it
// itself. A second close does nothing because isOpen is already 0.
void fileClose(vxs3File *f) {
    if (!f || !f->isOpen) return;
    forgetOpen(f);
    if (f->connection) vxs3ConnectionClose(f->connection);
    dropOwnConnection(f);
}

vxStatus destroyFile(void *object) {
    auto *f = static_cast<vxs3File *>(object);
    if (!f) return VX_OK;
    // Has to run while the connection still exists. It leaves f->connection null if openPath made
    // it, so the release further down concerns just a connection that is still held.
    fileClose(f);
    vxmkPool *pool = f->header.pool;
    if (f->cache) vxmkPoolFree(pool, f->cache);
    f->cache = nullptr;
    if (f->keyObject) vxObjectRelease(f->keyObject);
    f->keyObject = nullptr;
    drop(f->algorithm);
    drop(f->kmsKeyId);
    drop(f->kmsContext);
    if (f->connection) vxObjectRelease(f->connection);
    f->connection = nullptr;
    if (f->tlsOptions) f->tlsOptions->tlsPipeOptionsDestroy(f->tlsOptions);
    f->tlsOptions = nullptr;
    vxmkPoolFree(pool, f);
    return VX_OK;
}

// A null text is a success and leaves *out as it was, which is null in a freshly zeroed file.
vxStatus copyText(vxs3Instance *inst, vxmkPool *pool, const char *text, VXU8String **out) {
    if (!text) return VX_OK;
    *out = vxs3lib::newString(inst, pool, text, std::strlen(text));
    return *out ? VX_OK : VX_E_NOMEM;
}

vxStatus createFile(vxs3Instance *inst, vxmkPool *pool, vxs3Connection *conn,
                    const vxs3FileParams *params, vxs3File **out) {
    if (!params) return VX_E_INVALID;
    // The zero fill matters: destroyFile and forgetOpen rely on null pointers and cleared flags
    // when a file is only partly set up.
    auto *f = static_cast<vxs3File *>(vxmkPoolAlloc(pool, sizeof(vxs3File), VX_ALLOC_ZERO));
    if (!f) return VX_E_NOMEM;
    // Only the exact value 1 turns the cache on, and a cacheSize of 0 selects the default.
    if (params->useCache == 1) {
        f->cacheOn = 1;
        f->cacheSize = params->cacheSize ? params->cacheSize : VXS3_FILE_DEFAULT_CACHE;
        f->cache = static_cast<uint8_t *>(vxmkPoolAlloc(pool, f->cacheSize, 0));
        if (!f->cache) {
            vxmkPoolFree(pool, f);
            return VX_E_NOMEM;
        }
    }
    if (conn) {
        f->connectionGiven = 1;
        // The file works on a clone, so fileClose closes the clone's connection object and not the
        // one passed in. With a given connection the TLS parameters are not read.
        vxStatus st = vxs3ConnectionClone(pool, conn, &f->connection);
        if (st != VX_OK) {
            if (f->cache) vxmkPoolFree(pool, f->cache);
            vxmkPoolFree(pool, f);
            return st;
        }
    } else {
        if (params->tlsOptions) {
            f->tlsOptions = params->tlsOptions->tlsPipeOptionsClone(pool, params->tlsOptions);
            if (!f->tlsOptions) {
                if (f->cache) vxmkPoolFree(pool, f->cache);
                vxmkPoolFree(pool, f);
                return VX_E_NOMEM;
            }
        }
        f->useSSL = params->useSSL;
    }
    // Until here a failure must free the cache and the file by hand. From here on the object has
    // its destructor, so the failure path below releases it and destroyFile undoes the rest.
    vxs3lib::initHeader(inst, &f->header, VXS3_FILE_TYPE, destroyFile, pool);
    f->instance = inst;
    f->vxs3FileOpenPath = fileOpenPath;
    f->vxs3FileOpen = fileOpen;
    f->vxs3FileClose = fileClose;
    f->vxs3FileRead = fileRead;
    f->vxs3FileTell = fileTell;
    f->vxs3FileSeek = fileSeek;
    f->vxs3FileSeekRelative = fileSeekRelative;
    if (params->keyObject) {
        // The key object is shared, not copied; this reference is given back in destroyFile.
        vxObjectRetain(params->keyObject);
        f->keyObject = params->keyObject;
    }
    vxStatus st = copyText(inst, pool, params->algorithm, &f->algorithm);
    if (st == VX_OK) st = copyText(inst, pool, params->kmsKeyId, &f->kmsKeyId);
    if (st == VX_OK) st = copyText(inst, pool, params->kmsContext, &f->kmsContext);
    if (st != VX_OK) {
        vxObjectRelease(f);
        return st;
    }
    *out = f;
    return VX_OK;
}

// Clears *out before the other checks, so a caller finds null there after any failure.
vxStatus fileCreateSlot(vxs3Instance *inst, vxmkPool *pool, vxs3Connection *conn,
                        const vxs3FileParams *params, vxs3File **out) {
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    if (!inst || !pool) return VX_E_INVALID;
    return guarded([&] { return createFile(inst, pool, conn, params, out); });
}

}  // namespace

// The rest of this code has internal linkage and is reached through this slot, and then through
// the function pointers createFile puts into each file.
void vxs3FileInstall(vxs3Instance *inst) { inst->vxs3FileCreate = fileCreateSlot; }
