// S3 locations: the parsed form of "id:secret@region:/bucketname/path/file",
// made from text or from parts, filled from defaults, connected, and
// formatted back to text with the secret masked.
#include <algorithm>
#include <string>
#include <string_view>

#include "vxs3internal.h"
#include "vxs3sign.h"

namespace {

using std::string_view;

// Also runs for a location whose parse failed half way; unset fields are null then, since
// newLocation zeroes the record. The secret and the session token go through dropSecret, which
// wipes them. The record goes last, because its header names the pool.
vxStatus locationDestroy(void *object) {
    auto *loc = static_cast<vxs3Location *>(object);
    vxs3lib::drop(loc->keyId);
    vxs3lib::dropSecret(loc->secret);
    vxs3lib::drop(loc->regionText);
    vxs3lib::drop(loc->bucket);
    vxs3lib::drop(loc->path);
    vxs3lib::dropSecret(loc->sessionToken);
    vxmkPoolFree(loc->header.pool, loc);
    return VX_OK;
}

// An empty string counts as absent, so a default can still fill a key id, secret or token that was
// set to "".
bool has(const VXU8String *s) { return s && s->length > 0; }
bool given(const char *text) { return text && *text; }

// Replaces *field with a new string of text; false without memory.
bool setString(vxs3Location *loc, VXU8String *&field, string_view text) {
    // The new string is made before the old one is dropped, so a failure leaves the field as it
    // was.
    VXU8String *s = vxs3lib::newString(loc->instance, loc->header.pool, text);
    if (!s) return false;
    vxs3lib::drop(field);
    field = s;
    return true;
}

// Fills just the gaps: what the location's text or parts supplied wins over a default. A failure
// part way leaves the fields already filled in place.
vxStatus setDefaultsSlot(vxs3Location *loc, const char *keyId, const char *secret,
                         const char *sessionToken, const char *region) {
    if (!loc) return VX_E_INVALID;
    try {
        if (!has(loc->keyId) && given(keyId) && !setString(loc, loc->keyId, keyId))
            return VX_E_NOMEM;
        if (!has(loc->secret) && given(secret) && !setString(loc, loc->secret, secret))
            return VX_E_NOMEM;
        // The region is tested for null and not for emptiness, unlike the other fields. The code
        // is looked up from the new text so that the two stay in step. With no region from either
        // side it becomes VXS3_REGION_UNKNOWN, which connectSlot refuses.
        if (!loc->regionText) {
            if (given(region)) {
                if (!setString(loc, loc->regionText, region)) return VX_E_NOMEM;
                loc->regionCode = vxs3RegionLookup(loc->regionText->chars, loc->regionText->length);
            } else {
                loc->regionCode = VXS3_REGION_UNKNOWN;
            }
        }
        if (!has(loc->sessionToken) && given(sessionToken) &&
            !setString(loc, loc->sessionToken, sessionToken))
            return VX_E_NOMEM;
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus connectSlot(vxs3Location *loc, uint8_t useSSL, tlsPipeOptions *options,
                     vxs3Connection **out) {
    if (out) *out = nullptr;
    if (!loc || !out) return VX_E_INVALID;
    // Missing parts are reported in the order region, key id, secret. The checks must precede the
    // creation call, which reads the characters of the key id and the secret without a null test.
    if (loc->regionCode == VXS3_REGION_UNKNOWN) return VXS3_E_UNKNOWN_REGION;
    if (!has(loc->keyId)) return VXS3_E_NO_KEY_ID;
    if (!has(loc->secret)) return VXS3_E_NO_KEY;
    vxs3Instance *inst = loc->instance;
    vxStatus st = VX_OK;
    vxs3Connection *conn = inst->vxs3ConnectionCreate(
        inst, loc->header.pool, useSSL ? 1 : 0, useSSL ? options : nullptr, loc->regionCode,
        loc->keyId->chars, loc->secret->chars,
        has(loc->sessionToken) ? loc->sessionToken->chars : nullptr, &st);
    // A null connection must not come back with VX_OK, so a failure without a status gets
    // VX_E_FAIL.
    if (!conn && st == VX_OK) st = VX_E_FAIL;
    *out = conn;
    return conn ? VX_OK : st;
}

// Builds the form that parseInto reads. Key id AKID, a secret, region useast, bucket b and path /k
// give AKID, ":", the mask and "@useast:/b/k". Region and bucket are required; the path is
// optional and brings its own leading "/". Of the secret, just its presence is used.
vxStatus formatSlot(vxs3Location *loc, vxmkPool *pool, uint8_t withCredentials,
                    VXU8String **out) {
    if (out) *out = nullptr;
    if (!loc || !pool || !out) return VX_E_INVALID;
    try {
        std::string text;
        bool credentials = false;
        if (withCredentials == 1 && has(loc->keyId)) {
            text.assign(loc->keyId->chars, loc->keyId->length);
            if (loc->secret) text += ":" VXS3_SECRET_MASK;
            credentials = true;
        }
        if (!loc->regionText) return VXS3_E_UNKNOWN_REGION;
        if (credentials) text += '@';
        text.append(loc->regionText->chars, loc->regionText->length);
        if (!loc->bucket) return VXS3_E_PATH_NOBUCKET;
        text += ":/";
        text.append(loc->bucket->chars, loc->bucket->length);
        if (loc->path) text.append(loc->path->chars, loc->path->length);
        VXU8String *s = vxs3lib::newString(loc->instance, pool, text);
        // The key id and mask lived only in this text: clear it before it goes.
        vxs3sign::wipe(text);
        if (!s) return VX_E_NOMEM;
        *out = s;
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Zeroed memory makes the string fields null. The region code starts as VXS3_REGION_NONE, which
// createFromPartsSlot takes to mean that the text named no region.
vxs3Location *newLocation(vxs3Instance *inst, vxmkPool *pool) {
    auto *loc =
        static_cast<vxs3Location *>(vxmkPoolAlloc(pool, sizeof(vxs3Location), VX_ALLOC_ZERO));
    if (!loc) return nullptr;
    vxs3lib::initHeader(inst, &loc->header, VXS3_LOCATION_TYPE, locationDestroy, pool);
    loc->instance = inst;
    loc->regionCode = VXS3_REGION_NONE;
    loc->vxs3LocationSetDefaults = setDefaultsSlot;
    loc->vxs3LocationConnect = connectSlot;
    loc->vxs3LocationFormat = formatSlot;
    return loc;
}

// The parse of an S3 path into a fresh location.
vxStatus parseInto(vxs3Location *loc, string_view text) {
    // The text is taken apart from the left: "AKID:s@useast:/b/k" gives key id AKID, secret s,
    // region useast, bucket b and path /k. On an error the fields set so far stay in loc, and
    // createSlot releases it.
    string_view rest = text;

    // Credentials: the text before the first "@", unless that text is already
    // a path: it begins with "/", or it is a known region, ":/" and a bucket
    // path ("useast:/b/k@x").  A ":/" after a key id that names no region is
    // a secret beginning with "/" ("AKID:/Rest@useast:/b"), which must not
    // end up in the bucket name.
    size_t at = text.find('@');
    if (at != string_view::npos) {
        string_view before = text.substr(0, at);
        bool credentials = !(before.size() && before.front() == '/');
        const size_t regionEnd = before.find(":/");
        if (credentials && regionEnd != string_view::npos) {
            // For "AKID:/Rest@useast:/b" both searches give 4 and AKID is no region, so the text
            // is credentials. For "useast:/b/k@x" both give 6 and useast is known, so it is a
            // path. An earlier colon means that what stands before ":/" is not a lone region name.
            const size_t firstColon = before.find(':');
            credentials = firstColon != regionEnd ||
                          vxs3RegionLookup(before.data(), regionEnd) == VXS3_REGION_UNKNOWN;
        }
        if (credentials) {
            if (at + 1 == text.size()) return VXS3_E_PATH_MISSING_ENTITY_PATH;
            size_t colon = before.find(':');
            string_view keyId = before.substr(0, colon);
            if (keyId.empty()) return VXS3_E_NO_KEY_ID;
            if (!setString(loc, loc->keyId, keyId)) return VX_E_NOMEM;
            // A key id without a colon is accepted and leaves the secret to setDefaultsSlot; a
            // colon with nothing after it is an error.
            if (colon != string_view::npos) {
                string_view secret = before.substr(colon + 1);
                if (secret.empty()) return VXS3_E_NO_KEY;
                if (!setString(loc, loc->secret, secret)) return VX_E_NOMEM;
            }
            rest = text.substr(at + 1);
        }
    }

    // Region: the text before the first ":", when that comes before the
    // first "/" (a ":" after it belongs to the key: "/b/log-10:00").
    size_t colon = rest.find(':');
    // "useast:/b" has its colon at 6 and its slash at 7, so useast is the region. With no slash,
    // find gives npos and the colon still wins: "useast:b" is region useast and bucket b.
    if (colon != string_view::npos && colon < rest.find('/')) {
        if (colon + 1 == rest.size()) return VXS3_E_PATH_MISSING_OBJECT;
        if (!setString(loc, loc->regionText, rest.substr(0, colon))) return VX_E_NOMEM;
        loc->regionCode = vxs3RegionLookup(loc->regionText->chars, loc->regionText->length);
        rest = rest.substr(colon + 1);
    }

    // A bucket alone, or "/" bucket ["/" path].
    if (rest.find('/') == string_view::npos) {
        return setString(loc, loc->bucket, rest) ? VX_OK : VX_E_NOMEM;
    }
    if (rest.front() != '/') return VXS3_E_RELATIVE_PATH;
    string_view walk = rest.substr(1);
    size_t slash = walk.find('/');
    if (!setString(loc, loc->bucket, walk.substr(0, slash))) return VX_E_NOMEM;
    std::string path = "/";
    if (slash != string_view::npos) {
        walk = walk.substr(slash + 1);
        bool first = true;
        // Empty parts are skipped, so runs of slashes collapse: "/b/a//c/" gives bucket b and the
        // parts a and c, joined as "/a/c".
        while (!walk.empty()) {
            size_t end = walk.find('/');
            string_view part = walk.substr(0, end);
            if (!part.empty()) {
                if (!first) path += '/';
                path.append(part);
                first = false;
            }
            if (end == string_view::npos) break;
            walk = walk.substr(end + 1);
        }
    }
    // The loop drops a trailing slash, yet it tells a directory name from an object's, so it is
    // put back: "/a/c" becomes "/a/c/". The second test keeps "/b/" from getting the path "//".
    if (rest.back() == '/' && path.back() != '/') path += '/';
    return setString(loc, loc->path, path) ? VX_OK : VX_E_NOMEM;
}

// A null text makes a location without any fields, for the parts or the defaults to fill.
vxStatus createSlot(vxs3Instance *inst, vxmkPool *pool, const char *text, vxs3Location **out) {
    if (out) *out = nullptr;
    if (!inst || !pool || !out) return VX_E_INVALID;
    vxs3Location *loc = newLocation(inst, pool);
    if (!loc) return VX_E_NOMEM;
    vxStatus st = VX_OK;
    try {
        if (text) st = parseInto(loc, string_view(text, strLength(text)));
    } catch (...) {
        st = VX_E_NOMEM;
    }
    if (st != VX_OK) {
        vxObjectRelease(loc);
        return st;
    }
    *out = loc;
    return VX_OK;
}

// The text is parsed first and the parts are added to the result. A part that the text already
// gave is an error, not an override.
vxStatus createFromPartsSlot(vxs3Instance *inst, vxmkPool *pool, const char *keyId,
                             const char *secret, const char *, int32_t regionCode,
                             const char *text, vxs3Location **out) {
    if (out) *out = nullptr;
    vxs3Location *loc = nullptr;
    vxStatus st = createSlot(inst, pool, text, &loc);
    if (st != VX_OK) return st;
    try {
        if (keyId) {
            if (loc->keyId) st = VXS3_E_LOCATION_MULTIPLE_KEY_IDS;
            else if (!setString(loc, loc->keyId, keyId)) st = VX_E_NOMEM;
        }
        if (st == VX_OK && secret) {
            if (loc->secret) st = VXS3_E_LOCATION_MULTIPLE_KEYS;
            else if (!setString(loc, loc->secret, secret)) st = VX_E_NOMEM;
        }
        if (st == VX_OK && regionCode != VXS3_REGION_NONE) {
            if (loc->regionCode != VXS3_REGION_NONE) {
                st = VXS3_E_LOCATION_MULTIPLE_REGIONS;
            } else {
                // The code's identifier; a code without one (the test
                // endpoint) is written by its signing name, so the location
                // formats to a text that parses back to the same code.
                uint64_t length = 0;
                const char *id = inst->vxs3RegionId(regionCode, &length);
                if (!id) id = inst->vxs3RegionEndpointName(regionCode, &length);
                loc->regionCode = regionCode;
                if (!setString(loc, loc->regionText, string_view(id ? id : "", length)))
                    st = VX_E_NOMEM;
            }
        }
    } catch (...) {
        st = VX_E_NOMEM;
    }
    if (st != VX_OK) {
        vxObjectRelease(loc);
        return st;
    }
    *out = loc;
    return VX_OK;
}

vxStatus configPathSlot(vxs3Instance *inst, vxmkPool *pool, VXU8String **path) {
    return vxs3ConfigPath(inst, pool, path);
}

}  // namespace

void vxs3LocationInstall(vxs3Instance *inst) {
    vxs3LocationInstallRegions(inst);
    inst->vxs3LocationCreate = createSlot;
    inst->vxs3LocationCreateFromParts = createFromPartsSlot;
    inst->vxs3ConfigPath = configPathSlot;
}
