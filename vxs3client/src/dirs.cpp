// Directory download (getdir) and upload (putdir).
//
// getdir writes only inside its target folder: a listed name that is no
// plain local name (an empty, "." or ".." part) is skipped with a message,
// every other key is fetched, and the command then fails; each level is
// placed in the folder of the level above it.  putdir uploads regular files and
// directories; it never follows a symbolic link to a directory, so a link
// back up the tree cannot make it recurse without end.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "vxs3paths.h"

namespace vxs3client {
namespace {

// Copies whole directory trees between a bucket and the local disk. commandGetDir and
// commandPutDir settle the starting pair of paths and open one connection; getDirectoryTree and
// putDirectoryTree then walk depth first, handling one level per call and using that same
// connection throughout. A non-zero status climbs straight back up and ends the walk, leaving
// whatever was already copied in place. Skipped entries do not stop it: a download carries them in
// a shared flag that fails the command at the end, while an upload only mentions them.
constexpr int kFailed = 1;

const char *chars(const VXU8String *s) { return s && s->chars ? s->chars : nullptr; }

// The verb tells the user what happens next: "Skipped" means the walk goes on, while the default
// "Refused" is used where the command ends.
void refuse(const std::string &key, const char *verb = "Refused") {
    std::fprintf(stderr,
                 "%s %s: a part of the name is empty, \".\" or \"..\", so it has no place "
                 "in the target folder.\n",
                 verb, key.c_str());
}

// Makes the local folder of one level unless it is there already.  Below the
// top level a symbolic link is refused: a planted link could lead anywhere.
bool ensureLocalDirectory(const std::string &dir, bool allowLink) {
    vxs3paths::LocalPathInfo info;
    vxStatus st = vxs3paths::localPathInfo(dir, info);
    if (st != 0) {
        printStatusMessage(st);
        return false;
    }
    if (info.exists && !info.isDirectory) {
        std::fprintf(stderr, "Path %s exists but is not a directory.\n", dir.c_str());
        return false;
    }
    if (info.exists && info.isSymlink && !allowLink) {
        std::fprintf(stderr, "Path %s exists but is not a directory.\n", dir.c_str());
        return false;
    }
    if (!info.exists && vxs3paths::createLocalDirectory(dir) != 0) {
        std::fprintf(stderr, "Could not create directory %s\n", dir.c_str());
        return false;
    }
    return true;
}

// One directory level of bucket into localDir, and its sub-directories below
// it; skipped is set when a key had no place there.
vxStatus getDirectoryTree(const Command &c, vxs3Connection *conn, const char *bucket,
                          const std::string &dirPath, const std::string &localDir, bool nested,
                          bool &skipped) {
    Held<vxArrayObject> entries;
    vxStatus st = conn->vxs3GetBucketContents(conn, bucket, dirPath.c_str(), entries.out());
    if (st != 0) {
        std::fputs("Could not get bucket contents.\n", stderr);
        printStatusMessage(st);
        return st;
    }
    if (!ensureLocalDirectory(localDir, !nested)) return VX_E_FAIL;
    if (!entries) return 0;
    for (uint64_t i = 0; i < entries->count; ++i) {
        auto *e = static_cast<const vxs3BucketEntry *>(entries->items[i]);
        if (!e || !e->key) continue;
        const std::string key = text(e->key);
        const std::string keyPath = vxs3paths::joinObjectKey(dirPath, key);
        // This must come before any use of the key as a local name. It also guards key.back()
        // below, which is undefined on an empty key.
        if (!vxs3paths::isSafeRelativeKey(key)) {
            refuse(keyPath, "Skipped");
            skipped = true;
            continue;
        }
        const bool isDir = key.back() == '/';
        // The trailing slash that marks a directory is dropped for the local name: key "b/" under
        // "out" becomes "out/b". keyPath keeps the slash, since the recursion lists by it.
        const std::string localChild =
            vxs3paths::joinPath(localDir, isDir ? key.substr(0, key.size() - 1) : key);
        if (isDir) {
            st = getDirectoryTree(c, conn, bucket, keyPath, localChild, true, skipped);
            // A failure below ends this level too, and the level that met it has already written
            // the message.
            if (st != 0) return st;
            continue;
        }
        vxs3paths::LocalPathInfo there;
        if (vxs3paths::localPathInfo(localChild, there) == 0 && there.isSymlink) {
            // Writing through a link could land anywhere.
            std::fprintf(stderr, "Path %s is a symbolic link; not written.\n", localChild.c_str());
            return VX_E_FAIL;
        }
        st = conn->vxs3GetFile(conn, bucket, keyPath.c_str(), localChild.c_str());
        if (st != 0) {
            std::fprintf(stderr, "Could not get %s\n", keyPath.c_str());
            printStatusMessage(st);
            printLastError(conn);
            return st;
        }
    }
    return 0;
}

// Uploads one level. acl, grants and reducedRedundancy are passed down unchanged, so files and
// directories in the tree are written with the same settings. Local names are read first, so an
// unreadable folder creates nothing in the bucket.
vxStatus putDirectoryTree(const Command &c, vxs3Connection *conn, const std::string &localDir,
                          const char *bucket, const std::string &dirPath, int32_t acl,
                          vxs3ACL *grants, uint8_t reducedRedundancy) {
    std::vector<std::string> names;
    if (vxs3paths::listLocalDirectory(localDir, names) != 0) {
        std::fprintf(stderr, "Could not get contents of %s\n", localDir.c_str());
        return VX_E_FAIL;
    }
    // The bucket root needs no directory object. For other paths creation is tried unless the
    // query clearly answers yes, so a failed query is not an error by itself; the create call
    // decides.
    if (dirPath != "/") {
        uint8_t isDir = 0;
        vxStatus st = conn->vxs3PathIsDirectory(conn, bucket, dirPath.c_str(), &isDir);
        if (st != 0 || isDir != 1) {
            st = conn->vxs3CreateDirectory(conn, bucket, dirPath.c_str(), acl, grants, nullptr,
                                           reducedRedundancy);
            if (st != 0) {
                std::fprintf(stderr, "Could not create directory /%s%s\n", bucket,
                             dirPath.c_str());
                printStatusMessage(st);
                printLastError(conn);
                return st;
            }
        }
    }
    for (const std::string &name : names) {
        const std::string localChild = vxs3paths::joinPathString(localDir, name);
        const std::string objectChild = vxs3paths::joinPathString(dirPath, name);
        vxs3paths::LocalPathInfo info;
        vxStatus st = vxs3paths::localPathInfo(localChild, info);
        if (st != 0) {
            printStatusMessage(st);
            return st;
        }
        // This test must stand before the plain directory test, which a link to a directory would
        // also pass and so be followed.
        if (info.isDirectory && info.isSymlink) {
            std::fprintf(stderr, "Skipped %s: a symbolic link to a directory is not followed.\n",
                         localChild.c_str());
            continue;
        }
        if (info.isDirectory) {
            st = putDirectoryTree(c, conn, localChild, bucket, objectChild, acl, grants,
                                  reducedRedundancy);
            if (st != 0) return st;
            continue;
        }
        if (!info.isRegular) {
            std::fprintf(stderr, "Skipped %s: not a regular file.\n", localChild.c_str());
            continue;
        }
        std::printf("%s -> /%s%s\n", localChild.c_str(), bucket, objectChild.c_str());
        // Flushed so that the name appears before a long upload starts, and ahead of any error
        // text for it when standard output is buffered.
        std::fflush(stdout);
        st = conn->vxs3PutFile(conn, localChild.c_str(), acl, grants, nullptr, nullptr,
                               reducedRedundancy, bucket, objectChild.c_str());
        if (st != 0) {
            std::fprintf(stderr, "Could not write %s to /%s%s\n", localChild.c_str(), bucket,
                         objectChild.c_str());
            printStatusMessage(st);
            printLastError(conn);
            return st;
        }
    }
    return 0;
}

// The own name of a local directory ("data/photos/" -> "photos"; "." and
// ".." by the folder they stand for).
std::string localDirectoryName(const std::string &local) {
    auto name = vxs3paths::lastDirectoryComponent(local);
    if (name && *name != "." && *name != "..") return *name;
    // Reached for names such as ".": run in "/srv/data", it resolves to that path and yields
    // "data". With a null buffer realpath allocates the result, which must be freed here. If it
    // fails the name stays empty, and commandPutDir keeps "/" as its target.
    char *real = realpath(local.c_str(), nullptr);
    std::string out;
    if (real) {
        auto r = vxs3paths::lastDirectoryComponent(real);
        if (r) out = *r;
        std::free(real);
    }
    return out;
}

}  // namespace

// Takes the S3 path first and the local folder second. With a bucket it downloads one directory;
// with the bare path "/" it downloads the buckets one after another.
int commandGetDir(const Command &c) {
    if (c.count() < 1) {
        std::fputs("localPath and objectPath are required.\n", stderr);
        return kFailed;
    }
    if (c.count() < 2) {
        std::fputs("localPath is required.\n", stderr);
        return kFailed;
    }
    const std::string base = c.arg(1);
    Held<vxs3Location> loc;
    if (!makeLocation(c, c.arg(0), loc)) return kFailed;
    if (!loc->path) {
        std::fputs("No object specified.\n", stderr);
        return kFailed;
    }
    Held<vxs3Connection> conn;
    if (!setDefaults(c, loc.p) || !connect(c, loc.p, conn)) return kFailed;
    const std::string path = text(loc->path);
    if (hasText(loc->bucket)) {
        // The requested directory lands in base/<its last part>; the bucket
        // root in base itself.
        std::string localDir = base;
        // For "/b/photos/2024" and base "out" the files land in "out/2024". At the bucket root
        // there is no last part, so base is used as it is.
        if (auto last = vxs3paths::lastDirectoryComponent(path)) {
            if (!vxs3paths::isSafeRelativeKey(*last)) {
                refuse(path);
                return kFailed;
            }
            localDir = vxs3paths::joinPath(base, *last);
        }
        bool skipped = false;
        // The walk may finish with status 0 and still have passed over keys, so both results are
        // needed for success.
        return getDirectoryTree(c, conn.p, chars(loc->bucket), path, localDir, false,
                                skipped) == 0 &&
                       !skipped
                   ? 0
                   : kFailed;
    }
    if (path != "/") {
        std::fputs("No bucket specified.\n", stderr);
        return kFailed;
    }
    // Every bucket, each in its own folder below base.
    Held<vxs3BucketList> list;
    vxStatus st = conn->vxs3GetUserBuckets(conn.p, nullptr, list.out());
    if (st != 0 || !list) {
        std::fputs("Could not get user buckets.\n", stderr);
        printStatusMessage(st ? st : VX_E_FAIL);
        printLastError(conn.p);
        return kFailed;
    }
    if (!list->buckets) return 0;
    if (!ensureLocalDirectory(base, true)) return kFailed;
    bool skipped = false;
    for (uint64_t i = 0; i < list->buckets->count; ++i) {
        auto *b = static_cast<const vxs3Bucket *>(list->buckets->items[i]);
        if (!b || !hasText(b->name)) continue;
        const std::string name = text(b->name);
        // A bucket name must be a single folder name, so a slash is refused as well. Unlike a bad
        // key, a bad bucket name ends the command, and the buckets after it are not fetched.
        if (!vxs3paths::isSafeRelativeKey(name) || name.find('/') != std::string::npos) {
            refuse(name);
            return kFailed;
        }
        if (getDirectoryTree(c, conn.p, name.c_str(), "/", vxs3paths::joinPath(base, name),
                             false, skipped) != 0)
            return kFailed;
    }
    return skipped ? kFailed : 0;
}

// Takes the local folder first and the S3 path second. A bucket is required, since a tree cannot
// be placed beside the buckets.
int commandPutDir(const Command &c) {
    if (c.count() < 1) {
        std::fputs("localPath and objectPath are required.\n", stderr);
        return kFailed;
    }
    if (c.count() < 2) {
        std::fputs("objectPath is required.\n", stderr);
        return kFailed;
    }
    const std::string local = c.arg(0);
    Held<vxs3Location> loc;
    if (!makeLocation(c, c.arg(1), loc)) return kFailed;
    if (!hasText(loc->bucket)) {
        std::fputs("No bucket specified.\n", stderr);
        return kFailed;
    }
    std::string path = loc->path ? text(loc->path) : "/";
    // Uploading "data/photos" to the bucket root goes to "/photos", so the files do not scatter
    // over the root. An explicit path such as "/x" is used as it stands and receives the contents
    // directly. The local root has no name of its own, so it stays at "/".
    if (path == "/" && local != "/") {
        const std::string name = localDirectoryName(local);
        if (!name.empty()) path += name;
    }
    Held<vxs3Connection> conn;
    if (!setDefaults(c, loc.p) || !connect(c, loc.p, conn)) return kFailed;
    vxs3paths::LocalPathInfo info;
    vxStatus st = vxs3paths::localPathInfo(local, info);
    if (st != 0) {
        printStatusMessage(st);
        return kFailed;
    }
    if (!info.exists || !info.isDirectory) {
        std::fprintf(stderr, "Could not get contents of %s\n", local.c_str());
        return kFailed;
    }
    return putDirectoryTree(c, conn.p, local, chars(loc->bucket), path, 0, nullptr, 0) == 0
               ? 0
               : kFailed;
}

}  // namespace vxs3client
