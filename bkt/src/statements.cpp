// The statements the handler runs itself: INFO, PUT, CREATE, DESTROY,
// DELETE, MKDIR, RMDIR, BUCKET and GETACCEL, and the location steps every
// statement uses.
#include <cstring>

#include "run.h"
#include "vxioe.h"
#include "vxsupport.h"

namespace {

// Gives none for a missing string, where bktText gives "". A string that has a buffer but no
// characters still comes back as its own empty text.
const char *chars(const VXU8String *s) { return s && s->chars ? s->chars : nullptr; }

// A call can return status 0 and still deliver no object, and callers pass that case here too.
// VX_E_FAIL then stands in, so result 11 never goes out with a run status of 0.
int failed(bktRun &run, vxStatus st) {
    run.status = st ? st : VX_E_FAIL;
    return kResultStatus;
}

// The bucket name check of CREATE, DESTROY, MKDIR "/", BUCKET and GETACCEL:
// 0 valid; else the result (message 80 with the given text for an invalid
// name, result 4 also when the check itself fails).
int checkBucketName(bktRun &run, const vxs3Location *loc, const char *shownText) {
    uint8_t valid = 0;
    // When the check itself fails, its status is dropped: run.status stays as it was and no
    // message is written. Only a name found invalid gets message 80.
    if (run.inst->vxs3ValidBucketName(run.inst, chars(loc->bucket), &valid) != 0)
        return kResultInvalid;
    if (!valid) {
        BKT_MESSAGE(run, 80, shownText);
        return kResultInvalid;
    }
    return kResultOk;
}

// The location of a statement's path with its bucket required (message 58
// and result 4 without one).
int bucketLocation(bktRun &run, const char *path, bktHeld<vxs3Location> &loc) {
    // A nonzero result is passed up unchanged. This pattern runs through all the statements: 0
    // goes on, and any other value ends the statement at once.
    if (int r = bktLocation(run, path, loc)) return r;
    if (!bktHasText(loc->bucket)) {
        BKT_MESSAGE(run, 58);
        return kResultInvalid;
    }
    return kResultOk;
}

// CREATE and DESTROY differ only in the final call. The name is checked before bktFill and
// bktConnect, so an invalid name ends the statement without a connection. Since `conn` is declared
// after `loc`, it is released first on every return.
int bucketStatement(bktRun &run, const bktStatement &s, bool create) {
    bktHeld<vxs3Location> loc;
    if (int r = bucketLocation(run, s.text(0), loc)) return r;
    if (int r = checkBucketName(run, loc.p, bktText(loc->bucket))) return r;
    bktHeld<vxs3Connection> conn;
    if (int r = bktFill(run, loc.p)) return r;
    if (int r = bktConnect(run, loc.p, conn)) return r;
    // For a new bucket, 0 and nullptr stand for no particular access settings. Both calls give a
    // plain status, which failed() stores for the status line.
    const vxStatus st = create ? conn->vxs3CreateBucket(conn.p, chars(loc->bucket), 0, nullptr)
                               : conn->vxs3DeleteBucket(conn.p, chars(loc->bucket));
    return st ? failed(run, st) : kResultOk;
}

// BUCKET and GETACCEL: the location of a bucket with a valid name, filled
// and connected.
int accelerateConnection(bktRun &run, const bktStatement &s, bktHeld<vxs3Location> &loc,
                         bktHeld<vxs3Connection> &conn) {
    // The caller owns both holders, so the location and the connection live on after this returns.
    // The name check shows the path through bktShownPath because the statement's text may carry a
    // secret.
    if (int r = bucketLocation(run, s.text(0), loc)) return r;
    if (int r = checkBucketName(run, loc.p, bktShownPath(s.text(0)).c_str())) return r;
    if (int r = bktFill(run, loc.p)) return r;
    return bktConnect(run, loc.p, conn);
}

}  // namespace

// The text counts as holding credentials only when a ':' comes before the first '@' and the text
// does not start with '/'. So "id:abc@/b/x" becomes "id:********@/b/x", while "/b/a:1@2" and
// "id@/b:c" come back unchanged. Pass statement paths through here before they reach a message.
std::string bktShownPath(const char *text) {
    const std::string t = text ? text : "";
    const size_t at = t.find('@');
    if (at == std::string::npos || (at > 0 && t[0] == '/')) return t;
    const size_t colon = t.find(':');
    if (colon == std::string::npos || colon > at) return t;
    return t.substr(0, colon + 1) + VXS3_SECRET_MASK + t.substr(at);
}

// Slot i of the PROC line pairs with configured[i] in these four getters, so the order of both
// arrays must stay in step. An option that is present but empty counts as not given and falls back
// to the configured value. The pointer belongs to the run's string and must not be freed.
const char *bktRun::keyId() const {
    return bktHasText(options[0]) ? options[0]->chars : chars(configured[0]);
}
const char *bktRun::secret() const {
    return bktHasText(options[1]) ? options[1]->chars : chars(configured[1]);
}
const char *bktRun::sessionToken() const {
    return bktHasText(options[2]) ? options[2]->chars : chars(configured[2]);
}
const char *bktRun::region() const {
    return bktHasText(options[3]) ? options[3]->chars : chars(configured[3]);
}

// Only creates the location from the text; a missing path is handed over as "". The credentials
// and region come in with bktFill, and bktConnect comes after that.
int bktLocation(bktRun &run, const char *path, bktHeld<vxs3Location> &loc) {
    const vxStatus st = run.inst->vxs3LocationCreate(run.inst, run.pool, path ? path : "",
                                                     loc.out());
    // Status 0 without an object is a failure as well, since every caller uses `loc` without
    // another test.
    return st || !loc.p ? failed(run, st) : kResultOk;
}

// Needs to run before bktConnect, because the connection is made from the location and this is the
// step that hands it the run's credentials and region.
int bktFill(bktRun &run, vxs3Location *loc) {
    const vxStatus st = loc->vxs3LocationSetDefaults(loc, run.keyId(), run.secret(),
                                                     run.sessionToken(), run.region());
    return st ? failed(run, st) : kResultOk;
}

// The bucket must have text, but the path only has to be present, so a path of "/" passes. A
// caller that has to tell the bucket's root from an object must test for that itself, as bktMkdir
// does.
int bktNeedObject(bktRun &run, const vxs3Location *loc, int noPath) {
    if (!bktHasText(loc->bucket)) {
        BKT_MESSAGE(run, 58);
        return kResultInvalid;
    }
    if (!loc->path) {
        BKT_MESSAGE(run, noPath);
        return kResultInvalid;
    }
    return kResultOk;
}

int bktConnect(bktRun &run, vxs3Location *loc, bktHeld<vxs3Connection> &conn) {
    // The TLS options go along only with SSL switched on; without it, run.tls is ignored even when
    // it is set.
    const vxStatus st = loc->vxs3LocationConnect(loc, run.useSSL, run.useSSL ? run.tls : nullptr,
                                                 conn.out());
    return st || !conn.p ? failed(run, st) : kResultOk;
}

// The two outputs are written only on success or for a missing path, so callers set them
// beforehand. A missing path is still a nonzero status, which lets a caller that needs the file
// test the status alone.
vxStatus bktLocalPathInfo(bktRun &run, const char *path, uint8_t *exists, uint8_t *isDirectory) {
    bktHeld<VXString> wide;
    vxStatus st = bktWidePath(run, path, wide);
    if (st == 0) {
        vxioeCallContext context{};
        vxmkCollection *info = run.inst->vxioe->info(run.inst->vxioe, run.pool, wide->chars,
                                                     int64_t(wide->length), &st, &context);
        if (st == 0 && info) {
            // The 5 is the length of u"ISDIR" in UTF-16 units and has to change together with the
            // name.
            auto *item = static_cast<const vxioeInfoItem *>(
                vxmkCollectionFind(info, 0, 0, u"ISDIR", 5));
            if (item) {
                *exists = 1;
                *isDirectory = uint8_t(item->value.boolean & 1);
            } else {
                // Information without the ISDIR item cannot answer the question, so it counts as a
                // failure and not as "no directory".
                st = VX_E_FAIL;
            }
        } else if (st == 0x80bfe801u) {
            *exists = 0;
            *isDirectory = 0;
        } else if (st == 0) {
            st = VX_E_FAIL;
        }
        // The collection is released on every path, including those where the engine returned one
        // together with an error status.
        if (info) vxmkRelease(info);
    }
    return st;
}

int bktInfo(bktRun &run, const bktStatement &s) {
    bktHeld<vxs3Location> loc;
    if (int r = bktLocation(run, s.text(0), loc)) return r;
    // Checked before filling and connecting, so a path that names no object costs no request.
    if (int r = bktNeedObject(run, loc.p, 57)) return r;
    bktHeld<vxs3Connection> conn;
    if (int r = bktFill(run, loc.p)) return r;
    if (int r = bktConnect(run, loc.p, conn)) return r;
    const bktKeyArgs &k = s.keys[0];
    bktHeld<vxs3ObjectInformation> info;
    // One call serves objects with and without a key, because the four key arguments are all none
    // when the statement names no key.
    const vxStatus st = conn->vxs3GetEncryptedObjectInformation(
        conn.p, chars(loc->bucket), chars(loc->path), k.key, k.algorithm, k.kmsKeyId,
        k.kmsContext, info.out());
    if (st || !info.p) return failed(run, st);
    BKT_MESSAGE(run, 91, bktShownPath(s.text(0)).c_str());
    BKT_MESSAGE(run, 92, bktText(loc->regionText), bktText(loc->bucket), bktText(loc->path));
    // The region is taken from the endpoint of the connection, while message 92 shows the
    // location's own region text. Without an endpoint the code falls back to the unknown region.
    const int32_t code = conn->endpoint ? conn->endpoint->regionCode : VXS3_REGION_UNKNOWN;
    uint64_t idLength = 0;
    const char *id = run.inst->vxs3RegionId(code, &idLength);
    vxmkNls *nls = moduleKernel->kernelNls;
    vxmkLocale *locale = nls && nls->locale ? nls->locale(nls) : nullptr;
    bktHeld<VXU8String> title;
    // The readable region title is an extra. If it cannot be had, message 93 shows the id alone
    // and the statement still succeeds.
    if (run.inst->vxs3RegionTitle(run.strings, run.pool, locale, code, title.out()) != 0 ||
        !title.p)
        BKT_MESSAGE(run, 93, id ? id : "");
    else
        BKT_MESSAGE(run, 94, bktText(title.p), id ? id : "");
    BKT_MESSAGE(run, 95, info->lastModified ? info->lastModified : "");
    BKT_MESSAGE(run, 96, info->etag ? info->etag : "");
    // The length is printed only when the reply carried one, so an unknown length is not shown as
    // 0.
    if (info->hasLength) BKT_MESSAGE(run, 97, (unsigned long long)info->length);
    return kResultOk;
}

int bktPut(bktRun &run, const bktStatement &s) {
    bktHeld<vxs3Location> loc;
    // PUT has the local file in slot 0 and the S3 path in slot 1, the reverse of GET.
    if (int r = bktLocation(run, s.text(1), loc)) return r;
    if (int r = bktFill(run, loc.p)) return r;
    uint8_t exists = 0, isDirectory = 0;
    // The local side is tested before the bucket and the connection. A missing file gives
    // 0x80bfe801, so it ends here with result 11, and `exists` needs no test of its own.
    const vxStatus st = bktLocalPathInfo(run, s.text(0), &exists, &isDirectory);
    if (st) return failed(run, st);
    if (isDirectory) {
        BKT_MESSAGE(run, 71);
        return kResultInvalid;
    }
    if (!bktHasText(loc->bucket)) {
        BKT_MESSAGE(run, 58);
        return kResultInvalid;
    }
    // Stricter than bktNeedObject: here a path that is present but empty is refused too.
    if (!bktHasText(loc->path)) {
        // A bucket alone names no object to write.
        BKT_MESSAGE(run, 57);
        return kResultInvalid;
    }
    bktHeld<vxs3Connection> conn;
    if (int r = bktConnect(run, loc.p, conn)) return r;
    const bktKeyArgs &k = s.keys[0];
    // The zeros and nullptrs leave the canned ACL, the grants and the storage class at their
    // defaults; PutDirTree passes the same arguments by name.
    const vxStatus put =
        s.hasKey[0]
            ? conn->vxs3PutEncryptedFile(conn.p, s.text(0), 0, nullptr, nullptr, nullptr, 0,
                                         chars(loc->bucket), chars(loc->path), k.key,
                                         k.algorithm, k.kmsKeyId, k.kmsContext)
            : conn->vxs3PutFile(conn.p, s.text(0), 0, nullptr, nullptr, nullptr, 0,
                                chars(loc->bucket), chars(loc->path));
    if (put) {
        // Message 72 says that the upload failed, and result 11 then adds the reason as a status
        // line. Both are needed for the full report.
        BKT_MESSAGE(run, 72);
        return failed(run, put);
    }
    return kResultOk;
}

int bktCreate(bktRun &run, const bktStatement &s) { return bucketStatement(run, s, true); }
int bktDestroy(bktRun &run, const bktStatement &s) { return bucketStatement(run, s, false); }

int bktDelete(bktRun &run, const bktStatement &s) {
    bktHeld<vxs3Location> loc;
    if (int r = bktLocation(run, s.text(0), loc)) return r;
    if (int r = bktFill(run, loc.p)) return r;
    // Message 120 is DELETE's own text for a missing path; a missing bucket gives message 58, as
    // elsewhere.
    if (int r = bktNeedObject(run, loc.p, 120)) return r;
    bktHeld<vxs3Connection> conn;
    if (int r = bktConnect(run, loc.p, conn)) return r;
    const vxStatus st = conn->vxs3DeleteObject(conn.p, chars(loc->bucket), chars(loc->path),
                                               nullptr, nullptr, nullptr);
    if (st) {
        // The messages show the bucket and path as parsed into the location, not the statement's
        // text, so credentials written into the path do not appear in them.
        BKT_MESSAGE(run, 121, bktText(loc->bucket), bktText(loc->path));
        return failed(run, st);
    }
    BKT_MESSAGE(run, 122, bktText(loc->bucket), bktText(loc->path));
    return kResultOk;
}

int bktMkdir(bktRun &run, const bktStatement &s) {
    bktHeld<vxs3Location> loc;
    if (int r = bktLocation(run, s.text(0), loc)) return r;
    if (int r = bktFill(run, loc.p)) return r;
    if (int r = bktNeedObject(run, loc.p, 100)) return r;
    // The path "/" means the bucket itself. MKDIR then creates a bucket and checks its name as
    // CREATE does; with any other path the bucket is only used, and its name is not checked here.
    const bool root = std::strcmp(chars(loc->path), "/") == 0;
    if (root)
        if (int r = checkBucketName(run, loc.p, bktText(loc->bucket))) return r;
    bktHeld<vxs3Connection> conn;
    if (int r = bktConnect(run, loc.p, conn)) return r;
    const vxStatus st =
        root ? conn->vxs3CreateBucket(conn.p, chars(loc->bucket), 0, nullptr)
             : conn->vxs3CreateDirectory(conn.p, chars(loc->bucket), chars(loc->path), 0,
                                         nullptr, nullptr, 0);
    if (st) return failed(run, st);
    BKT_MESSAGE(run, 101, bktText(loc->bucket), bktText(loc->path));
    return kResultOk;
}

int bktRmdir(bktRun &run, const bktStatement &s) {
    bktHeld<vxs3Location> loc;
    if (int r = bktLocation(run, s.text(0), loc)) return r;
    if (int r = bktFill(run, loc.p)) return r;
    // Message 100 is shared with MKDIR for a path that is missing.
    if (int r = bktNeedObject(run, loc.p, 100)) return r;
    bktHeld<vxs3Connection> conn;
    if (int r = bktConnect(run, loc.p, conn)) return r;
    const vxStatus st = conn->vxs3DeleteDirectory(conn.p, chars(loc->bucket), chars(loc->path),
                                                  nullptr, nullptr, 0, nullptr);
    if (st) {
        BKT_MESSAGE(run, 110, bktText(loc->bucket), bktText(loc->path));
        return failed(run, st);
    }
    BKT_MESSAGE(run, 111, bktText(loc->bucket), bktText(loc->path));
    return kResultOk;
}

int bktBucket(bktRun &run, const bktStatement &s) {
    // Flag 1 asks for state 1 and its absence for state 2; message 162 reports the first and 163
    // the second.
    const int32_t state = s.flag(1) ? 1 : 2;
    bktHeld<vxs3Location> loc;
    bktHeld<vxs3Connection> conn;
    if (int r = accelerateConnection(run, s, loc, conn)) return r;
    const vxStatus st = conn->vxs3SetBucketAccelerate(conn.p, chars(loc->bucket), state);
    if (st) return failed(run, st);
    BKT_MESSAGE(run, state == 1 ? 162 : 163, bktShownPath(s.text(0)).c_str());
    return kResultOk;
}

int bktGetAccel(bktRun &run, const bktStatement &s) {
    bktHeld<vxs3Location> loc;
    bktHeld<vxs3Connection> conn;
    if (int r = accelerateConnection(run, s, loc, conn)) return r;
    int32_t state = 0;
    const vxStatus st = conn->vxs3GetBucketAccelerate(conn.p, chars(loc->bucket), &state);
    if (st) return failed(run, st);
    // Only state 1 counts as on. Every other value, including the 0 set above, is reported with
    // message 161.
    BKT_MESSAGE(run, state == 1 ? 160 : 161, bktShownPath(s.text(0)).c_str());
    return kResultOk;
}
