// The statement workers LIST, GET, COPY, GETDIR and PUTDIR, and the local
// path joins of the directory transfers.
//
// GETDIR writes only inside its target folder: a listed name with an empty,
// "." or ".." part is not fetched (it is reported, every other object is
// fetched, and the statement fails at the end), and every level lands in the
// folder of the level above it.  PUTDIR never follows a symbolic link to a
// directory, and every level of the tree gets the statement's own canned
// ACL, grants and storage class.
#include <cstring>
#include <string>

#include "run.h"
#include "vxioe.h"
#include "vxs3paths.h"
#include "vxsupport.h"

namespace {

constexpr vxStatus kHttpNotFound = 0x8bbff822u;  // the service has no such object
// The file engine's answer for a directory without entries. PutDirTree treats it as success, so
// that the empty directory still gets its marker.
constexpr vxStatus kIoeEmptyDirectory = 0x80bfe826u;

const char *chars(const VXU8String *s) { return s && s->chars ? s->chars : nullptr; }
// Copies by the stored length and gives an empty string for a missing one, so the result stays
// valid after the source object is released.
std::string text(const VXU8String *s) {
    return s && s->chars ? std::string(s->chars, s->length) : std::string();
}

int failed(bktRun &run, vxStatus st) {
    run.status = st ? st : VX_E_FAIL;
    return kResultStatus;
}

// The location of a path, filled and connected.
int connectedLocation(bktRun &run, const char *path, bktHeld<vxs3Location> &loc,
                      bktHeld<vxs3Connection> &conn) {
    // The order is fixed: the location must exist to be filled, and it must be filled before the
    // connection is made from it. GET, COPY and GETDIR do these steps themselves because they have
    // checks to make in between.
    if (int r = bktLocation(run, path, loc)) return r;
    if (int r = bktFill(run, loc.p)) return r;
    return bktConnect(run, loc.p, conn);
}

// ---- LIST ------------------------------------------------------------------------

int listDirectory(bktRun &run, vxs3Connection *conn, const vxs3Location *loc, bool shortForm) {
    bktHeld<vxArrayObject> entries;
    // A location without a path lists the bucket from its root.
    const vxStatus st = conn->vxs3GetBucketContents(
        conn, chars(loc->bucket), loc->path ? chars(loc->path) : "/", entries.out());
    if (st) {
        BKT_MESSAGE(run, 43);
        return failed(run, st);
    }
    // No entries is a success with message 44, not a failure.
    if (!entries.p || entries->count == 0) {
        BKT_MESSAGE(run, 44);
        return kResultOk;
    }
    auto entry = [&](uint64_t i) {
        return static_cast<const vxs3BucketEntry *>(entries->items[i]);
    };
    if (shortForm) {
        for (uint64_t i = 0; i < entries->count; ++i)
            if (const vxs3BucketEntry *e = entry(i)) BKT_LOG(run, "%s", bktText(e->key));
        return kResultOk;
    }
    // The first pass finds the widest value of each column and the second prints. Entries and
    // fields that are missing add nothing to the widths and print as "".
    uint64_t wKey = 0, wOwner = 0, wEtag = 0;
    for (uint64_t i = 0; i < entries->count; ++i) {
        const vxs3BucketEntry *e = entry(i);
        if (!e) continue;
        if (e->key) wKey = std::max(wKey, e->key->length);
        if (e->ownerName) wOwner = std::max(wOwner, e->ownerName->length);
        if (e->etag) wEtag = std::max(wEtag, e->etag->length);
    }
    char format[49] = {};
    const int64_t n =
        BKT_HOST(HOST_FORMAT, hostFormatFn, run.task, format, sizeof format,
                 "%%.%ds %%10ld %%s %%-%ds %%-%ds", int(wKey), int(wOwner + 1), int(wEtag));
    // Ends the format at its reported length. A length that is not positive or does not fit makes
    // it an empty string.
    format[n > 0 && uint64_t(n) < sizeof format ? n : 0] = 0;
    for (uint64_t i = 0; i < entries->count; ++i) {
        const vxs3BucketEntry *e = entry(i);
        if (!e) continue;
        BKT_LOG(run, format, bktText(e->key), long(e->size), bktText(e->lastModified),
                bktText(e->ownerName), bktText(e->etag));
    }
    return kResultOk;
}

int listBuckets(bktRun &run, vxs3Connection *conn, bool shortForm) {
    bktHeld<vxs3BucketList> list;
    const vxStatus st = conn->vxs3GetUserBuckets(conn, nullptr, list.out());
    // Here a missing list is a failure, unlike in listDirectory, because the owner shown in
    // message 40 comes from it.
    if (st || !list.p) {
        BKT_MESSAGE(run, 42);
        return failed(run, st);
    }
    if (!shortForm) BKT_MESSAGE(run, 40, bktText(list->ownerName), bktText(list->ownerId));
    // An account without a bucket array is a success; in the long form the owner line has already
    // been written.
    if (!list->buckets) return kResultOk;
    for (uint64_t i = 0; i < list->buckets->count; ++i) {
        auto *b = static_cast<const vxs3Bucket *>(list->buckets->items[i]);
        if (!b) continue;
        if (shortForm) BKT_LOG(run, "%s", bktText(b->name));
        else BKT_MESSAGE(run, 41, bktText(b->name), bktText(b->creationDate));
    }
    return kResultOk;
}

// ---- GETDIR ----------------------------------------------------------------------

// Makes one local folder (an existing folder counts as made; parents are
// not made).
int makeLocalDirectory(bktRun &run, const std::string &dir) {
    bktHeld<VXString> wide;
    vxStatus st = bktWidePath(run, dir.c_str(), wide);
    if (st) return failed(run, st);
    vxioeCallContext context{};
    st = run.inst->vxioe->makeDirectory(run.inst->vxioe, wide->chars, int64_t(wide->length),
                                        &context);
    if (st) {
        // Result 15 has its own text, so the engine's status is not stored in run.status. A failed
        // path conversion above gives result 11 instead.
        BKT_MESSAGE(run, 54, dir.c_str());
        return kResultLocalDirectory;
    }
    return kResultOk;
}

// Fetches a directory tree depth first, one call of level() for each folder. The members are
// borrowed from bktGetDirStatement, whose location, connection and statement must outlive the
// walk. A failure ends the whole walk and leaves what was already fetched in place.
struct GetDirTree {
    bktRun &run;
    vxs3Connection *conn;
    const char *bucket;
    const bktKeyArgs &key;
    // Shared by all levels, so one name passed over deep in the tree still makes the whole
    // statement fail at the end.
    bool skipped = false;  // a listed name had no place in the target folder

    // One level of the bucket into localDir, and the levels below it.
    int level(const std::string &dirPath, const std::string &localDir) {
        bktHeld<vxArrayObject> entries;
        // The listing comes before the folder is made, so a directory that cannot be listed leaves
        // no empty local folder behind.
        const vxStatus st =
            conn->vxs3GetBucketContents(conn, bucket, dirPath.c_str(), entries.out());
        if (st) {
            BKT_MESSAGE(run, 53);
            return failed(run, st);
        }
        // A parent folder is made before its children are visited. The recursion depends on this,
        // because makeLocalDirectory does not make parents. An empty listing still leaves its
        // folder.
        if (int r = makeLocalDirectory(run, localDir)) return r;
        if (!entries.p) return kResultOk;
        for (uint64_t i = 0; i < entries->count; ++i) {
            auto *e = static_cast<const vxs3BucketEntry *>(entries->items[i]);
            // Names of length 0 are dropped here, which is also what makes name.back() below
            // valid.
            if (!e || !e->key || e->key->length == 0) continue;
            const std::string name = text(e->key);
            const std::string keyPath = vxs3paths::joinObjectKey(dirPath, name);
            // This test has to stay ahead of localPathForKey and of every write, since it keeps a
            // name such as "../x" from leading out of the target folder. The walk goes on with the
            // next entry.
            if (!vxs3paths::isSafeRelativeKey(name)) {
                BKT_LOG(run,
                        HOST_LOG_ERROR
                        " The object /%s%s was not fetched: a part of its name "
                        "is empty, \".\" or \"..\", so it has no place in the "
                        "target folder.",
                        bucket, keyPath.c_str());
                skipped = true;
                continue;
            }
            // A trailing '/' marks a directory. It stays in the key path used for the next listing
            // but is cut from the local name, so "sub/" becomes the folder "sub".
            const bool isDirectory = name.back() == '/';
            const std::string localChild = vxs3paths::localPathForKey(
                localDir, isDirectory ? name.substr(0, name.size() - 1) : name);
            if (isDirectory) {
                // Any nonzero result from below ends this level too. A skipped name is not such a
                // result; it only sets `skipped`.
                if (int r = level(keyPath, localChild)) return r;
                continue;
            }
            // Serves objects with and without a key, since all four key arguments are none when no
            // key was named.
            const vxStatus got =
                conn->vxs3GetEncryptedFile(conn, bucket, keyPath.c_str(), localChild.c_str(),
                                           key.key, key.algorithm, key.kmsKeyId, key.kmsContext);
            if (got) {
                BKT_MESSAGE(run, 55, keyPath.c_str());
                return failed(run, got);
            }
        }
        return kResultOk;
    }
};

// ---- PUTDIR ----------------------------------------------------------------------

struct PutDirTree {
    // Walks a local directory depth first and mirrors it in the bucket. Each level() call writes
    // the directory's marker, then its files and subdirectories. The pointers and references are
    // borrowed from bktPutDirStatement, and each level uses the same values.
    bktRun &run;
    vxs3Connection *conn;
    const char *bucket;
    int32_t acl;
    vxs3ACL *grants;
    uint8_t reducedRedundancy;
    const bktKeyArgs &key;

    int level(const std::string &localDir, const std::string &dirPath) {
        bktHeld<VXString> wide;
        vxStatus st = bktWidePath(run, localDir.c_str(), wide);
        if (st) return failed(run, st);
        vxioeCallContext context{};
        uint64_t count = 0;
        vxmkCollection *list = run.inst->vxioe->directoryList(
            run.inst->vxioe, wide->chars, int64_t(wide->length), VXIOE_LIST_DIRECTORY,
            VXIOE_LIST_DETAILS, &count, &st, &context);
        // Dropped early so that a deep tree does not hold one wide path for each open level.
        wide.reset();
        if (st == kIoeEmptyDirectory) {
            if (list) vxmkRelease(list);
            // Set to none after the release, so that ListHold below does not release the
            // collection a second time.
            list = nullptr;
        } else if (st || !list) {
            if (list) vxmkRelease(list);
            return failed(run, st);
        }
        // Releases the listing on every return below, including those from a failed upload or a
        // failed deeper level.
        struct ListHold {
            vxmkCollection *c;
            ~ListHold() {
                if (c) vxmkRelease(c);
            }
        } hold{list};
        // The root of a bucket has no marker of its own.
        if (dirPath != "/") {
            // The marker is written before anything beneath it, and for an empty directory it is
            // the only thing written.
            st = conn->vxs3CreateDirectory(conn, bucket, dirPath.c_str(), acl, grants, nullptr,
                                           reducedRedundancy);
            if (st) {
                BKT_MESSAGE(run, 102, bucket, dirPath.c_str());
                // The status is stored although the result is 15 and not 11, so run.status still
                // holds the cause.
                run.status = st;
                return kResultLocalDirectory;
            }
        }
        if (!list) return kResultOk;
        // The first node is the listed directory itself.
        count = vxmkCollectionCount(list);
        for (uint64_t i = 1; i < count; ++i) {
            auto *node = static_cast<const vxioeDirEntry *>(vxmkCollectionAt(list, i));
            if (!node) continue;
            bktHeld<VXU8String> name;
            st = run.strings->vxU8StringNewFromUtf16(run.strings, name.out(), run.pool, node->name,
                                                     int64_t(node->nameLength));
            if (st || !name.p) return failed(run, st);
            const std::string leaf = text(name.p);
            // Without this, "." would list the same directory again and ".." would climb out of
            // the tree, and the recursion would not end.
            if (node->isDirectory && (leaf == "." || leaf == "..")) continue;
            // The two paths grow by the same leaf at each level, which keeps the local tree and
            // the object tree alike.
            const std::string localChild = vxs3paths::joinPathString(localDir, leaf);
            const std::string objectChild = vxs3paths::joinPathString(dirPath, leaf);
            // Must come before the recursion, because a link to a directory above it would make
            // the walk endless. A link that does not lead to a directory passes this test and is
            // uploaded like a file.
            if (node->isDirectory && node->isLink) {
                BKT_LOG(run,
                        HOST_LOG_NOTE
                        " Skipped %s: a symbolic link to a directory is not "
                        "followed.",
                        localChild.c_str());
                continue;
            }
            if (node->isDirectory) {
                if (int r = level(localChild, objectChild)) return r;
                continue;
            }
            // Written before the upload, so the log names the file in progress if the transfer
            // stops.
            BKT_MESSAGE(run, 73, localChild.c_str(), bucket, objectChild.c_str());
            st = conn->vxs3PutEncryptedFile(conn, localChild.c_str(), acl, grants, nullptr, nullptr,
                                            reducedRedundancy, bucket, objectChild.c_str(), key.key,
                                            key.algorithm, key.kmsKeyId, key.kmsContext);
            if (st) {
                BKT_MESSAGE(run, 74, localChild.c_str(), bucket, objectChild.c_str());
                return failed(run, st);
            }
        }
        return kResultOk;
    }
};

// The own name of a local directory: its last component, or for "." and
// ".." (and paths ending in them) the last component of its full path.
std::string localDirectoryName(bktRun &run, const char *local) {
    // The text alone usually gives the name. Only when it ends in "." or ".." or gives no name is
    // the file engine asked for the full path.
    auto name = vxs3paths::lastDirectoryComponent(local);
    if (name && *name != "." && *name != "..") return *name;
    bktHeld<VXString> wide;
    if (bktWidePath(run, local, wide) != 0) return std::string();
    vxioeInstance *io = run.inst->vxioe;
    vxioeCallContext context{};
    char16_t *full = nullptr;
    int64_t length = 0;
    if (io->fullPath(io, nullptr, 0, wide->chars, int64_t(wide->length), nullptr, 0, &full, &length,
                     &context) != 0 ||
        !full)
        return std::string();
    bktHeld<VXU8String> bytes;
    const vxStatus st =
        run.strings->vxU8StringNewFromUtf16(run.strings, bytes.out(), run.pool, full, length);
    // The engine allocated this path and has to free it. The string above already holds its own
    // copy, so this can come before the status test.
    io->freePath(io, full, &context);
    if (st || !bytes.p) return std::string();
    name = vxs3paths::lastDirectoryComponent(text(bytes.p));
    // An empty result means that no usable name was found; bktPutDirStatement then uploads into
    // the bucket's root itself.
    return name && *name != "." && *name != ".." ? *name : std::string();
}

}  // namespace

// On success `out` takes over the new string and releases what it held before. On failure it is
// left unchanged, and the half-made string is released here.
vxStatus bktWidePath(bktRun &run, const char *path, bktHeld<VXString> &out) {
    vxstringInstance *strings = run.strings;
    VXString *wide = strings->vxStringNew(strings, run.pool, nullptr, 0);
    if (!wide) return VX_E_NOMEM;
    // The length -1 has the text read up to its closing 0. The path is always taken as UTF-8,
    // whatever the session encoding.
    const vxStatus st =
        strings->vxStringAppendText(strings, wide, path ? path : "", -1, VX_ENC_UTF8);
    if (st) {
        wide->header.release(wide);
        return st;
    }
    *out.out() = wide;
    return 0;
}

int bktListStatement(bktRun &run, const bktStatement &s) {
    bktHeld<vxs3Location> loc;
    bktHeld<vxs3Connection> conn;
    if (int r = connectedLocation(run, s.text(0), loc, conn)) return r;
    const bool shortForm = s.flag(0);
    // Without a bucket in the path, LIST shows the account's buckets. A missing path also ends up
    // there, since bktLocation takes it as "".
    return bktHasText(loc->bucket) ? listDirectory(run, conn.p, loc.p, shortForm)
                                   : listBuckets(run, conn.p, shortForm);
}

int bktGetStatement(bktRun &run, const bktStatement &s) {
    bktHeld<vxs3Location> loc;
    if (int r = bktLocation(run, s.text(0), loc)) return r;
    if (int r = bktFill(run, loc.p)) return r;
    // The local name is settled before connecting, so a wrong statement is refused without a
    // request.
    std::string local = s.text(1) ? s.text(1) : "";
    if (local == "." || local == "./") {
        // The local name is the S3 path's last part, in the current folder.
        const auto last = vxs3paths::lastPathComponent(s.text(0) ? s.text(0) : "");
        // These last parts would name a folder, not a file. With an S3 path ending in "q1.csv",
        // the local name becomes "./q1.csv".
        if (!last || *last == "." || *last == "..") {
            BKT_MESSAGE(run, 50);
            return kResultInvalid;
        }
        local = "./" + *last;
    }
    // A bucket alone names no object to fetch.
    if (int r = bktNeedObject(run, loc.p, 57)) return r;
    bktHeld<vxs3Connection> conn;
    if (int r = bktConnect(run, loc.p, conn)) return r;
    const bktKeyArgs &k = s.keys[0];
    const char *bucket = chars(loc->bucket), *path = chars(loc->path);
    const vxStatus st = conn->vxs3GetEncryptedFile(conn.p, bucket, path, local.c_str(), k.key,
                                                   k.algorithm, k.kmsKeyId, k.kmsContext);
    if (st == 0) return kResultOk;
    // A failed fetch may only mean that the path is a directory. That case gets message 51 and
    // result 14, with run.status left alone; other failures get message 52 and the status.
    bool directory = st == VXS3_E_SRC_ISDIR;
    if (st == kHttpNotFound) {
        uint8_t isDirectory = 0;
        // The root counts as a directory without a further request. For other paths the service is
        // asked, and if that question fails too, the original "not found" is what gets reported.
        directory = std::strcmp(path, "/") == 0 ||
                    (conn->vxs3PathIsDirectory(conn.p, bucket, path, &isDirectory) == 0 &&
                     isDirectory == 1);
    }
    if (directory) {
        BKT_MESSAGE(run, 51);
        return kResultIsDirectory;
    }
    BKT_MESSAGE(run, 52);
    return failed(run, st);
}

int bktCopyStatement(bktRun &run, const bktStatement &s) {
    bktHeld<vxs3Location> source, destination;
    if (int r = bktLocation(run, s.text(0), source)) return r;
    // Tested right after each location is made, so that messages 130 and 131 tell which of the two
    // paths is incomplete.
    if (!source->path) {
        BKT_MESSAGE(run, 130);
        return kResultInvalid;
    }
    if (int r = bktFill(run, source.p)) return r;
    if (int r = bktLocation(run, s.text(1), destination)) return r;
    if (!destination->path) {
        BKT_MESSAGE(run, 131);
        return kResultInvalid;
    }
    bktHeld<vxs3Connection> conn;
    // The source's connection carries out the whole copy. The destination only supplies its bucket
    // and path, and is neither filled nor connected.
    if (int r = bktConnect(run, source.p, conn)) return r;
    vxs3CopyOptions options{};
    const bktKeyArgs &from = s.keys[0], &to = s.keys[1];
    const vxStatus st =
        s.hasKey[0] || s.hasKey[1]
            ? conn->vxs3CopyEncryptedObject(conn.p, chars(source->bucket), chars(source->path),
                                            from.key, from.algorithm, from.kmsKeyId,
                                            from.kmsContext, chars(destination->bucket),
                                            chars(destination->path), to.key, to.algorithm,
                                            to.kmsKeyId, to.kmsContext, &options)
            : conn->vxs3CopyObject(conn.p, chars(source->bucket), chars(source->path),
                                   chars(destination->bucket), chars(destination->path), &options);
    if (st) {
        BKT_MESSAGE(run, 132);
        return failed(run, st);
    }
    return kResultOk;
}

int bktGetDirStatement(bktRun &run, const bktStatement &s) {
    const char *base = s.text(1);
    // Announced before the path is checked, so this line appears ahead of any error. The path goes
    // through bktShownPath because it may hold a secret.
    BKT_MESSAGE(run, 56, bktShownPath(s.text(0)).c_str(), base);
    bktHeld<vxs3Location> loc;
    if (int r = bktLocation(run, s.text(0), loc)) return r;
    if (!loc->path) {
        BKT_MESSAGE(run, 57);
        return kResultInvalid;
    }
    const std::string path = text(loc->path);
    if (!bktHasText(loc->bucket)) {
        // The root of the service holds buckets, not objects.
        BKT_MESSAGE(run, path == "/" ? 59 : 58);
        return kResultInvalid;
    }
    bktHeld<vxs3Connection> conn;
    if (int r = bktFill(run, loc.p)) return r;
    if (int r = bktConnect(run, loc.p, conn)) return r;
    // The directory lands in base/<its last part>; the bucket's root in base.
    std::string localDir = base;
    // With base "out" and a last part "2024", the files land in "out/2024". The bucket's root has
    // no last part and lands in "out" itself.
    if (auto last = vxs3paths::lastDirectoryComponent(path)) {
        // The walk tests only the names it is given by listings, so the part that comes from the
        // statement needs the same test here.
        if (!vxs3paths::isSafeRelativeKey(*last)) {
            BKT_LOG(run,
                    HOST_LOG_ERROR
                    " The directory /%s%s has no place in a local folder: a "
                    "part of its name is \".\" or \"..\".",
                    chars(loc->bucket), path.c_str());
            return kResultInvalid;
        }
        localDir = vxs3paths::joinPath(base, *last);
    }
    GetDirTree tree{run, conn.p, chars(loc->bucket), s.keys[0]};
    if (int r = tree.level(path, localDir)) return r;
    // Everything that could be fetched is in place by now; result 4 only tells that at least one
    // name was passed over.
    return tree.skipped ? kResultInvalid : kResultOk;
}

int bktPutDirStatement(bktRun &run, const bktStatement &s) {
    const char *local = s.text(0);
    bktHeld<vxs3Location> loc;
    if (int r = bktLocation(run, s.text(1), loc)) return r;
    if (!bktHasText(loc->bucket)) {
        BKT_MESSAGE(run, 58);
        return kResultInvalid;
    }
    std::string path = loc->path ? text(loc->path) : "/";
    // With local "data/in" and the bucket's root as target, the upload goes to "/in". A target
    // path given in the statement is used as it stands, and a local "/" keeps "/", since it has no
    // name of its own.
    if (path == "/" && std::strcmp(local, "/") != 0) {
        // Into the bucket's root: the upload goes to the directory's own name.
        path += localDirectoryName(run, local);
    }
    BKT_MESSAGE(run, 75, local, bktText(loc->bucket), path.c_str());
    bktHeld<vxs3Connection> conn;
    if (int r = bktFill(run, loc.p)) return r;
    if (int r = bktConnect(run, loc.p, conn)) return r;
    // The values follow the member order of PutDirTree: canned ACL 0, no grants, no reduced
    // redundancy, then the key.
    PutDirTree tree{run, conn.p, chars(loc->bucket), 0, nullptr, 0, s.keys[0]};
    return tree.level(local, path);
}
