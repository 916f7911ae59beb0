// Directories, one level of a bucket's contents, and deletes.
//
// The service has no directories: a directory is a zero-length object whose
// key is the directory's path without the leading "/" and with a trailing
// "/" (the marker); the objects and markers whose keys begin with that text
// lie in it.  Listings use the version-2 listing in pages (1,000 keys a page
// on the service), with the delimiter "/" for one level and without it for
// every key of a tree.
//
// Paths are object paths within the bucket and begin with "/".  The root
// "/" is never a marker: creating or deleting it as one would address the
// bucket itself (a PUT or DELETE of the bucket), so those are refused.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vxs3bucketdir.h"
#include "vxs3comm.h"
#include "vxs3error.h"
#include "vxs3object.h"
#include "vxs3sign.h"
#include "vxs3xml.h"

namespace {

using std::string;
using std::string_view;
using vxs3comm::Outcome;
using vxs3comm::Reply;
using vxs3comm::Request;

string asDirectory(string_view path) {
    string dir(path);
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return dir;
}

void appendParameter(string &query, string_view name, string_view value) {
    if (!query.empty()) query.push_back('&');
    query.append(name);
    query.push_back('=');
    vxs3sign::appendUriEncoded(query, value, false);
}

// The listing parameters of one page.  prefix: the directory text without
// its leading "/" ("" for the root: no prefix parameter).
string listingQuery(bool fetchOwner, bool delimiter, string_view prefix, const VXU8String *token) {
    string q;
    appendParameter(q, "list-type", "2");
    if (fetchOwner) appendParameter(q, "fetch-owner", "true");
    if (delimiter) appendParameter(q, "delimiter", "/");
    if (!prefix.empty()) appendParameter(q, "prefix", prefix);
    if (token) appendParameter(q, "continuation-token", string_view(token->chars, token->length));
    return q;
}

struct Page {
    vxArrayObject *entries = nullptr;  // none when the reply held none
    VXU8String *next = nullptr;
    uint8_t truncated = 0;
    bool sawMarker = false;            // the directory's own marker was in the page

    ~Page() { release(); }
    void release() {
        vxs3lib::drop(entries);
        vxs3lib::drop(next);
        truncated = 0;
        sawMarker = false;
    }
};

// One GET of the bucket's listing (one try).
vxStatus readListing(vxs3Connection *conn, const char *bucket, const string &query, Page &page) {
    page.release();
    Request r;
    r.conn = conn;
    r.method = "GET";
    r.bucket = bucket;
    r.path = "/";
    r.query = query.c_str();
    r.tries = 1;
    r.onReply = [&](Reply &reply) -> Outcome {
        if (reply.code == 404) return vxs3comm::notFound(reply);
        if (reply.code != 200) return vxs3comm::errorReply(reply);
        vxmkPool *pool = conn->header.pool;
        uint8_t *data = nullptr;
        uint64_t length = 0;
        vxStatus st = vxs3comm::readBody(reply, pool, &data, &length);
        if (st != VX_OK) return Outcome::failed(st);
        if (length == 0) return Outcome::done(VX_OK);  // no entries, no token, not truncated
        try {
            st = vxs3xml::parseBucketEntries(vxs3bucket::listingServices(conn), pool,
                                             vxs3xml::onePiece(data, length), &page.entries,
                                             &page.next, &page.truncated);
        } catch (...) {
            st = VX_E_NOMEM;
        }
        vxmkPoolFree(pool, data);
        if (st != VX_OK) page.release();
        return Outcome::done(st);
    };
    vxStatus st = vxs3comm::runRequestLoop(r);
    if (st != VX_OK) page.release();
    return st;
}

// One page of one directory level; names relative to the directory, its own
// marker left out.
vxStatus listBucketPage(vxs3Connection *conn, const char *bucket, const string &dir,
                        const VXU8String *token, bool useDelimiter, Page &page) {
    const string_view prefix = dir == "/" ? string_view() : string_view(dir).substr(1);
    vxStatus st = readListing(conn, bucket, listingQuery(true, useDelimiter, prefix, token), page);
    if (st != VX_OK || !page.entries || prefix.empty()) return st;

    vxs3Instance *inst = conn->instance;
    vxArrayObject *entries = page.entries;
    for (uint64_t i = 0; i < entries->count; ++i) {
        auto *e = static_cast<vxs3BucketEntry *>(entries->items[i]);
        if (e && e->key && string_view(e->key->chars, e->key->length) == prefix) {
            st = inst->vxarray->vxArrayRemoveAt(inst->vxarray, entries, i);
            if (st != VX_OK) return st;
            page.sawMarker = true;
            break;
        }
    }
    for (uint64_t i = 0; i < entries->count; ++i) {
        auto *e = static_cast<vxs3BucketEntry *>(entries->items[i]);
        if (!e || !e->key) continue;
        const string_view key(e->key->chars, e->key->length);
        if (key.size() <= prefix.size() || key.substr(0, prefix.size()) != prefix) continue;
        VXU8String *cut = vxs3lib::newString(inst, conn->header.pool, key.substr(prefix.size()));
        if (!cut) return VX_E_NOMEM;
        vxObjectRelease(e->key);
        e->key = cut;
    }
    return VX_OK;
}

// One page of every key under the directory, full keys.
vxStatus listKeysPage(vxs3Connection *conn, const char *bucket, const string &dir,
                      const VXU8String *token, Page &page) {
    const string_view prefix = dir == "/" ? string_view() : string_view(dir).substr(1);
    return readListing(conn, bucket, listingQuery(false, false, prefix, token), page);
}

// Whether the listing may go on after `page`: VX_E_FAIL (with an error
// text) when a truncated page gives no token, or a token the listing has
// handed out before - the listing would never end, and stopping there would
// pass a partial listing off as the whole.  seen: the tokens so far.
vxStatus nextToken(vxs3Connection *conn, const Page &page, std::set<string> &seen) {
    if (!page.truncated) return VX_OK;
    if (page.next && page.next->length != 0 &&
        seen.insert(string(page.next->chars, page.next->length)).second)
        return VX_OK;
    static const char kText[] = "The listing is truncated but gives no new continuation token.";
    vxs3SetErrorText(conn, kText, sizeof kText - 1);
    return VX_E_FAIL;
}

// Every entry of one level, page by page.  *sawMarker: the directory's own
// marker exists.
vxStatus listDirectory(vxs3Connection *conn, const char *bucket, const string &dir,
                       vxArrayObject **out, bool *sawMarker) {
    *out = nullptr;
    if (sawMarker) *sawMarker = false;
    vxs3Instance *inst = conn->instance;
    vxArrayObject *result = nullptr;
    vxStatus st = inst->vxarray->vxArrayCreate(inst->vxarray, conn->header.pool, &result);
    if (st != VX_OK) return st;

    VXU8String *token = nullptr;
    Page page;
    std::set<string> seen;
    for (int pageIndex = 0;; ++pageIndex) {
        st = listBucketPage(conn, bucket, dir, token, true, page);
        // The root of a bucket whose first page shows nothing is read once
        // more without the delimiter.
        if (st == VX_OK && dir == "/" && pageIndex == 0 &&
            (!page.entries || page.entries->count == 0))
            st = listBucketPage(conn, bucket, dir, nullptr, false, page);
        if (st == VX_OK) st = nextToken(conn, page, seen);
        if (st == VX_OK && page.entries)
            st = inst->vxarray->vxArrayAppendAll(inst->vxarray, result, page.entries);
        if (st != VX_OK) break;
        if (sawMarker && page.sawMarker) *sawMarker = true;
        vxs3lib::drop(token);
        if (!page.truncated) break;
        token = page.next;
        page.next = nullptr;
    }
    vxs3lib::drop(token);
    if (st != VX_OK) {
        vxObjectRelease(result);
        return st;
    }
    *out = result;
    return VX_OK;
}

// The delete-marker flag of a delete reply: 1 for exactly "true".
void readDeleteMarker(const Reply &reply, uint8_t *deleteMarker) {
    string_view value;
    if (deleteMarker && reply.header("x-amz-delete-marker", value))
        *deleteMarker = value == "true" ? 1 : 0;
}

// DELETE of one key; the 204 the service answers comes with the row of a 200.
vxStatus deleteKey(vxs3Connection *conn, const char *bucket, const char *path,
                   const string *query, const char *mfa, uint8_t *deleteMarker, int tries,
                   const char16_t *retryMessage) {
    Request r;
    r.conn = conn;
    r.method = "DELETE";
    r.bucket = bucket;
    r.path = path;
    r.query = query ? query->c_str() : nullptr;
    r.tries = tries;
    r.retryMessage = retryMessage;
    r.addHeaders = [&](vxDictionaryObject *headers) -> vxStatus {
        return mfa ? vxs3comm::setHeader(conn, headers, "x-amz-mfa", mfa) : VX_OK;
    };
    r.onReply = [&](Reply &reply) -> Outcome {
        if (reply.code == 404) return vxs3comm::notFound(reply);
        if (reply.code != 200 && reply.code != 204) return vxs3comm::errorReply(reply);
        vxStatus st = vxs3comm::discardBody(reply);
        if (st != VX_OK && st != VX_E_ENDOFDATA) return Outcome::failed(st);
        readDeleteMarker(reply, deleteMarker);
        return Outcome::done(VX_OK);
    };
    return vxs3comm::runRequestLoop(r);
}

vxStatus checkMfa(const char *mfa) {
    return mfa && vxs3bucket::hasControl(mfa) ? VX_E_INVALID : VX_OK;
}

}  // namespace

vxStatus vxs3CreateDirectory(vxs3Connection *conn, const char *bucket, const char *path,
                             int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                             uint8_t reducedRedundancy) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    try {
        vxs3comm::beginOperation(conn, u"vxs3CreateDirectory");
        if (!path) return VX_E_INVALID;
        if (path[0] != '/') return VXS3_E_RELATIVE_PATH;

        // Without a bucket the path's first component names it.
        string bucketText, dir;
        if (bucket) {
            bucketText = bucket;
            dir = path;
        } else {
            std::vector<string_view> parts;
            string_view rest = string_view(path).substr(1);
            while (true) {
                const size_t slash = rest.find('/');
                parts.push_back(rest.substr(0, slash));
                if (slash == string_view::npos) break;
                rest.remove_prefix(slash + 1);
            }
            if (parts.size() < 2) return VXS3_E_PATH_NOBUCKET;
            bucketText = parts[0];
            dir = "/";
            for (size_t i = 1; i < parts.size(); ++i) {
                dir.append(parts[i]);
                if (i + 1 < parts.size()) dir.push_back('/');
            }
        }
        dir = asDirectory(dir);
        vxStatus st = vxs3bucket::checkBucketArgument(bucketText.c_str());
        if (st != VX_OK) return st;
        if (dir == "/") return VXS3_E_PATH_MISSING_OBJECT;
        // A marker key with control characters could not be listed back.
        if (vxs3bucket::hasControl(dir)) return VX_E_INVALID;
        if (acl == VXS3_ACL_GRANTS && !grants) return VX_E_INVALID;
        st = vxs3put::checkObjectDescription(conn, metadata, nullptr);
        if (st != VX_OK) return st;

        Request r;
        r.conn = conn;
        r.method = "PUT";
        r.bucket = bucketText.c_str();
        r.path = dir.c_str();
        r.addHeaders = [&](vxDictionaryObject *headers) -> vxStatus {
            vxStatus s = vxs3put::addMetaHeaders(conn, headers, metadata);
            if (s != VX_OK) return s;
            s = vxs3comm::setHeader(conn, headers, "x-amz-storage-class",
                                    reducedRedundancy ? "REDUCED_REDUNDANCY" : "STANDARD");
            if (s != VX_OK) return s;
            return vxs3bucket::addAclHeaders(conn, headers, acl, grants);
        };
        r.successCodes[0] = 200;
        r.successCodes[1] = 201;
        r.successCodes[2] = 204;
        r.retryMessage = u"vxs3CreateDirectory: Put failed with result 0x%x. Retrying.";
        return vxs3comm::runRequestLoop(r);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus vxs3GetBucketContents(vxs3Connection *conn, const char *bucket, const char *path,
                               vxArrayObject **entries) {
    if (entries) *entries = nullptr;
    if (!conn || !conn->instance || !entries) return VX_E_INVALID;
    try {
        vxs3comm::beginOperation(conn, u"vxs3GetBucketContents");
        if (!path) return VX_E_INVALID;
        if (path[0] != '/') return VXS3_E_RELATIVE_PATH;
        vxStatus st = vxs3bucket::checkBucketArgument(bucket);
        if (st != VX_OK) return st;
        return listDirectory(conn, bucket, asDirectory(path), entries, nullptr);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus vxs3DeleteObject(vxs3Connection *conn, const char *bucket, const char *path,
                          const char *mfa, const char *versionId, uint8_t *deleteMarker) {
    if (deleteMarker) *deleteMarker = 0;
    if (!conn || !conn->instance) return VX_E_INVALID;
    try {
        vxs3comm::beginOperation(conn, u"vxs3DeleteObject");
        if (!path) return VX_E_INVALID;
        if (path[0] != '/') return VXS3_E_RELATIVE_PATH;
        // "/" would address the bucket itself.
        if (path[1] == '\0') return VXS3_E_PATH_MISSING_OBJECT;
        vxStatus st = vxs3bucket::checkBucketArgument(bucket);
        if (st == VX_OK) st = checkMfa(mfa);
        if (st != VX_OK) return st;

        // The version id travels percent-encoded; one with control
        // characters is no version id the service hands out.
        string query;
        if (versionId) {
            if (!*versionId || vxs3bucket::hasControl(versionId)) return VX_E_INVALID;
            query = "versionId=";
            vxs3sign::appendUriEncoded(query, versionId, false);
        }
        return deleteKey(conn, bucket, path, versionId ? &query : nullptr, mfa, deleteMarker,
                         vxs3comm::kTries,
                         u"vxs3DeleteObject: Delete failed with result 0x%x. Retrying.");
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus vxs3DeleteDirectory(vxs3Connection *conn, const char *bucket, const char *path,
                             const char *mfa, uint8_t *deleteMarker, uint8_t recursive,
                             vxArrayObject **failed) {
    if (failed) *failed = nullptr;
    if (deleteMarker) *deleteMarker = 0;
    if (!conn || !conn->instance) return VX_E_INVALID;
    try {
        vxs3comm::beginOperation(conn, u"vxs3DeleteDirectory");
        if (recursive && !failed) return VX_E_INVALID;
        if (!path) return VX_E_INVALID;
        if (path[0] != '/') return VXS3_E_RELATIVE_PATH;
        vxStatus st = vxs3bucket::checkBucketArgument(bucket);
        if (st == VX_OK) st = checkMfa(mfa);
        if (st != VX_OK) return st;
        const string dir = asDirectory(path);
        vxs3Instance *inst = conn->instance;

        if (!recursive) {
            // The root has no marker: a DELETE of "/" would delete the bucket.
            if (dir == "/") return VXS3_E_PATH_MISSING_OBJECT;
            vxArrayObject *contents = nullptr;
            bool marker = false;
            st = listDirectory(conn, bucket, dir, &contents, &marker);
            if (st != VX_OK) return st;
            const uint64_t count = contents->count;
            vxObjectRelease(contents);
            if (count > 0) return VXS3_E_DIRECTORY_NOT_EMPTY;
            // No marker: the DELETE still goes out, and the service's 204
            // says the directory is gone, as it is.
            (void)marker;
            return deleteKey(conn, bucket, dir.c_str(), nullptr, mfa, deleteMarker, 1, nullptr);
        }

        // Every key of the tree first (all pages), then the deletes from the
        // last key to the first: the keys come in ascending byte order, so
        // each directory's contents go before its marker and the
        // directory's own marker (the first key) goes last.
        vxArrayObject *all = nullptr;
        st = inst->vxarray->vxArrayCreate(inst->vxarray, conn->header.pool, &all);
        if (st != VX_OK) return st;
        VXU8String *token = nullptr;
        Page page;
        std::set<string> seen;
        while (true) {
            st = listKeysPage(conn, bucket, dir, token, page);
            if (st == VX_OK) st = nextToken(conn, page, seen);
            if (st == VX_OK && page.entries)
                st = inst->vxarray->vxArrayAppendAll(inst->vxarray, all, page.entries);
            vxs3lib::drop(token);
            if (st != VX_OK || !page.truncated) break;
            token = page.next;
            page.next = nullptr;
        }
        vxs3lib::drop(token);
        page.release();
        const string_view prefix = dir == "/" ? string_view() : string_view(dir).substr(1);
        for (uint64_t i = all->count; st == VX_OK && i > 0; --i) {
            auto *e = static_cast<const vxs3BucketEntry *>(all->items[i - 1]);
            if (!e || !e->key || e->key->length == 0) continue;
            // Only keys inside the directory, whatever the reply held.
            const string_view k(e->key->chars, e->key->length);
            if (k.substr(0, prefix.size()) != prefix) continue;
            const string key = "/" + string(k);
            uint8_t unread = 0;
            st = vxs3DeleteObject(conn, bucket, key.c_str(), mfa, nullptr, &unread);
        }
        vxObjectRelease(all);
        return st;
    } catch (...) {
        return VX_E_NOMEM;
    }
}
