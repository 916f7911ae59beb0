// vxs3signreq: Signature Version 4 over the connection and the header
// dictionary - which headers are signed, their names and values made
// canonical in the dictionary itself, the digests through the HTTP client.
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "vxs3internal.h"
#include "vxs3prep.h"
#include "vxsupport.h"

// Signs the headers of one request in place. The dictionary is first read into a list of entries,
// which decides what is signed; signed names and values are then rewritten in the dictionary so
// that what is sent matches what is signed. The signing core receives views of those entries, the
// connection's credentials and either the caller's path and query or those of a URL connection,
// and hashes through an adapter over the HTTP client. The scope and the Authorization value are
// stored in the dictionary last, so the date, region and payload hash headers must be there before
// the call.
#define VXS3_SIGN_SOURCE "vxext/src/vxs3sign"

namespace vxs3signreq {

vxStatus WbclientDigests::sha256(const void *data, size_t length, uint8_t digest[32]) const {
    if (!wb_ || !wb_->wbClientSHA256) return VX_E_NOTAVAIL;
    uint64_t n = 0;
    uint32_t st = VX_OK;
    // The digest comes back as a pool block that has to be returned to the same pool, whether or
    // not its length was right. A null block without a status is reported as lack of memory.
    uint8_t *d = wb_->wbClientSHA256(wb_->vxeeam, pool_, 0, data, length, &n, &st);
    if (!d) return st ? st : VX_E_NOMEM;
    // The length is checked before the copy, because the copy always reads 32 bytes.
    if (n != 32) st = VX_E_FAIL;
    else memcpy(digest, d, 32);
    vxmkPoolFree(pool_, d);
    return st;
}

vxStatus WbclientDigests::hmacSha256(const void *key, size_t keyLength, const void *message,
                                     size_t messageLength, uint8_t digest[32]) const {
    if (!wb_ || !wb_->wbClientHMACSHA256 || !instance_) return VX_E_NOTAVAIL;
    vxStatus st = VX_OK;
    // Views over the caller's bytes: nothing of the key is copied here.
    VXData *k = instance_->vxInstanceNewData(instance_, pool_, keyLength ? key : nullptr,
                                             keyLength, 0, 0, &st);
    if (!k) return st ? st : VX_E_NOMEM;
    VXData *m = instance_->vxInstanceNewData(instance_, pool_, messageLength ? message : nullptr,
                                             messageLength, 0, 0, &st);
    if (!m) {
        vxObjectRelease(k);
        return st ? st : VX_E_NOMEM;
    }
    VXData *out = nullptr;
    st = wb_->wbClientHMACSHA256(strings_, wb_->vxeeam, pool_, 0, k, m, &out);
    // Success without a result, or with one that is not 32 bytes long, becomes a failure; the
    // caller's buffer is written only when the status is still good.
    if (!st && (!out || out->length != 32)) st = VX_E_FAIL;
    if (!st) memcpy(digest, out->bytes, 32);
    if (out) {
        // In the key chain this result is itself a key, so it is overwritten before its memory
        // goes back.
        vxs3sign::wipe(out->bytes, out->length);
        vxObjectRelease(out);
    }
    vxObjectRelease(m);
    vxObjectRelease(k);
    return st;
}

}  // namespace vxs3signreq

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// These entries carry values for the signer and are not signed. The scope needs the exclusion
// because its name starts with "x-amz-": canonicalRequest stores it in this same dictionary, and
// signing the dictionary again would otherwise include the old scope.
bool isPseudoHeader(std::string_view name) {
    return name == "iso8601Date" || name == "endPointName" || name == "x-amz-scope";
}

// One header of the dictionary as the signer sees it.
struct Entry {
    std::string name;      // as stored
    std::string lower;
    bool hasValue = false;
    std::string value;     // UTF-8 text of the value
    bool isSigned = false;
};

// Fills the list with a snapshot of the dictionary; later changes to the dictionary do not show in
// it. Errors inside the loop set the status and leave the loop instead of returning, so that the
// key list is released.
vxStatus readHeaders(vxs3Instance *inst, vxDictionaryObject *headers,
                     std::vector<Entry> &entries) {
    vxdictionaryInstance *d = inst->vxdictionary;
    vxArrayObject *keys = nullptr;
    vxStatus st = d->vxDictionaryKeyList(d, headers, &keys);
    if (st) return st;
    for (uint64_t i = 0; i < keys->count && !st; ++i) {
        auto *key = static_cast<VXU8String *>(keys->items[i]);
        Entry e;
        e.name.assign(key->chars, key->length);
        e.lower = vxs3sign::lowerAscii(e.name);
        if (!vxs3sign::validHeaderName(e.name)) {
            st = VX_E_INVALID;
            break;
        }
        void *value = nullptr;
        d->vxDictionaryGetByKey(d, headers, key, &value);
        if (value) {
            st = vxs3lib::valueText(value, e.value) ? VX_OK : VX_E_INVALID;
            if (st) break;
            if (!vxs3sign::validHeaderValue(e.value)) {
                st = VX_E_INVALID;
                break;
            }
            e.hasValue = true;
        }
        // Other headers, Authorization among them, are left unsigned and keep their name and value
        // untouched.
        e.isSigned = !isPseudoHeader(e.name) &&
                     (e.lower == "host" || e.lower == "content-md5" || e.lower == "range" ||
                      startsWith(e.lower, "x-amz-"));
        // A header that must be signed needs a value; an unsigned one may be without.
        if (e.isSigned && !e.hasValue) st = VX_E_INVALID;
        entries.push_back(std::move(e));
    }
    vxObjectRelease(keys);
    return st;
}

// Compares the stored spelling exactly, case included. The pointer stays valid only while the list
// is not changed.
const Entry *find(const std::vector<Entry> &entries, std::string_view name) {
    for (const Entry &e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

}  // namespace

// Returns VX_E_INVALID when the connection lacks credentials or a required header is missing or
// malformed. A failure part way through can leave the dictionary with names and values already
// rewritten.
vxStatus canonicalRequest(vxs3Connection *conn, wbclientConnection *alternative,
                          const char *method, const char *path, const char *bucket,
                          const char *query, vxDictionaryObject *headers,
                          vxs3sign::SigningResult *inspect) {
    (void)bucket;  // the bucket is already in the path or in Host
    if (!conn || !conn->instance || !headers || !method || !conn->keyId || !conn->secret)
        return VX_E_INVALID;
    vxs3Instance *inst = conn->instance;
    vxdictionaryInstance *d = inst->vxdictionary;
    vxmkPool *pool = conn->header.pool;
    try {
        std::vector<Entry> entries;
        vxStatus st = readHeaders(inst, headers, entries);
        if (st) return st;

        // x-amz-* names go lower-case (a twin of another case is refused);
        // signed values are written back in their canonical form.
        for (const Entry &e : entries) {
            if (!e.isSigned) continue;
            std::string canonical;
            if (!vxs3sign::canonicalHeaderValue(e.value, canonical)) return VX_E_INVALID;
            // This view points into the entry, which outlives the removal of the key from the
            // dictionary.
            std::string_view name = e.name;
            if (startsWith(e.lower, "x-amz-") && e.lower != e.name) {
                // Catches "X-Amz-Acl" next to "x-amz-acl" before one overwrites the other. Two
                // spellings that both contain capitals pass this test, but both are handed to the
                // signer, which refuses the repeated name.
                if (find(entries, e.lower)) return VX_E_INVALID;
                st = d->vxDictionaryRemove(d, headers, e.name.data(),
                                           static_cast<int64_t>(e.name.size()));
                if (st) return st;
                name = e.lower;
            } else if (canonical == e.value) {
                // Name and value are already canonical, so the dictionary needs no write. Host,
                // Content-MD5 and Range keep their spelling and at most have their value replaced.
                continue;
            }
            st = d->vxDictionarySetText(d, headers, name.data(), static_cast<int64_t>(name.size()),
                                        canonical.data(), static_cast<int64_t>(canonical.size()));
            if (st) return st;
        }

        // The lookup runs on the snapshot taken before the renaming above, so these four entries
        // must have been stored with exactly these spellings.
        const Entry *hash = find(entries, "x-amz-content-sha256");
        const Entry *amzDate = find(entries, "x-amz-date");
        const Entry *stamp = find(entries, "iso8601Date");
        const Entry *region = find(entries, "endPointName");
        if (!hash || !amzDate || !stamp || !region || !hash->hasValue || !amzDate->hasValue ||
            !stamp->hasValue || !region->hasValue)
            return VX_E_INVALID;

        vxs3sign::SigningInput in;
        in.method = method;
        in.path = path ? path : "/";
        // A connection made from a URL sends the URL's own path and query
        // in place of the caller's: those are what is signed then.
        std::string altPath, altQuery;
        if (alternative && alternative->urlPath) {
            // The URL's path is already encoded and the signer encodes it again, so it is decoded
            // first: "/a%20b" becomes "/a b" and is signed as "/a%20b". The text lives outside
            // this block because the input holds only a view of it.
            altPath = vxs3sign::percentDecode(
                std::string_view(alternative->urlPath->chars, alternative->urlPath->length));
            in.path = altPath;
        }
        if (alternative && alternative->urlQuery) {
            // No decoding is needed here, since the canonical query decodes names and values
            // itself.
            altQuery.assign(alternative->urlQuery->chars, alternative->urlQuery->length);
            in.query = altQuery;
        } else {
            in.query = query ? query : "";
        }
        for (const Entry &e : entries) {
            if (!e.isSigned) continue;
            // The stored Host is skipped for a URL connection, whose own host is added below;
            // passing both would be refused as a duplicate.
            if (e.lower == "host" && alternative) continue;
            in.headers.push_back({e.name, e.value});
        }
        std::string altHost;
        if (alternative) {
            altHost = vxs3prep::hostText(alternative);
            in.headers.push_back({"host", altHost});
        }
        in.payloadHash = hash->value;
        in.amzDate = amzDate->value;
        in.dateStamp = stamp->value;
        in.region = region->value;
        in.keyId = std::string_view(conn->keyId->chars, conn->keyId->length);
        in.secret = std::string_view(conn->secret->chars, conn->secret->length);

        vxs3signreq::WbclientDigests digests(inst->wbclient, inst->vxstring, inst->instanceInterface,
                                          pool);
        vxs3sign::SigningResult local;
        // A caller that passes its own result object can read the intermediate values afterwards;
        // otherwise they go away with the local one.
        vxs3sign::SigningResult &r = inspect ? *inspect : local;
        st = vxs3sign::sign(in, digests, r);
        if (st) return st;
        VX_LOG(inst->logger, 2, VXS3_SIGN_SOURCE, u"canonicalRequest: %.*hs",
               static_cast<int>(r.loggableCanonicalRequest.size()),
               r.loggableCanonicalRequest.data());
        st = d->vxDictionarySetText(d, headers, "x-amz-scope", -1, r.scope.data(),
                                    static_cast<int64_t>(r.scope.size()));
        if (st) return st;
        VX_LOG(inst->logger, 2, VXS3_SIGN_SOURCE, u"stringToSign: %.*hs",
               static_cast<int>(r.stringToSign.size()), r.stringToSign.data());
        // Stored last, so an earlier failure never leaves a new Authorization value behind.
        return d->vxDictionarySetText(d, headers, "Authorization", -1, r.authorization.data(),
                                      static_cast<int64_t>(r.authorization.size()));
    } catch (...) {
        // Exceptions, such as a failed string allocation, stop here and reach the caller as a
        // status.
        return VX_E_NOMEM;
    }
}
