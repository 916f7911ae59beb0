// Object, bucket, listing and information commands.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "client.h"
#include "vxs3paths.h"
#include "wbclient.h"

namespace vxs3client {
namespace {

// Carries out the commands that act on one object, one bucket, a listing or a bucket setting. A
// handler checks its argument count, turns an S3 path into a location with makeLocation, completes
// it with setDefaults, opens a connection with connect and then makes the storage call.
// commandPath stops before connecting, and commandAccel builds its connection from a bare bucket
// name. Failure messages go to standard error and results to standard output, so results can be
// piped. Text handed to a call is borrowed from the Held location, which is declared before the
// connection and is therefore released after it.
constexpr int kFailed = 1;

// Returns a borrowed pointer, valid while the string object behind it is held, or null when the
// object or its text is absent. Unlike text() it makes no copy, so the result must not outlive the
// location it came from.
const char *chars(const VXU8String *s) { return s && s->chars ? s->chars : nullptr; }

// Writes up to three parts in order: the command's own sentence, which a null line leaves out, the
// text of the status, and the connection's last error reply if there is one. The connection must
// still be held here, because the reply is read from it.
void reportFailure(const char *line, vxStatus st, const vxs3Connection *conn) {
    if (line) std::fputs(line, stderr);
    printStatusMessage(st);
    printLastError(conn);
}

// create and destroy: one road.
int bucketCommand(const Command &c, bool create) {
    // count() leaves out the command word, so 1 here means one real argument; arg(0) is non-null
    // once this check has passed.
    if (c.count() < 1) {
        std::fputs("Bucket name required.\n", stderr);
        return kFailed;
    }
    Held<vxs3Location> loc;
    if (!makeLocation(c, c.arg(0), loc)) return kFailed;
    // The name check has two results: st tells whether the check itself could run, and valid holds
    // its verdict. Both are tested before connect, so a bad name ends the command without opening
    // a connection.
    uint8_t valid = 0;
    vxStatus st = c.inst->vxs3ValidBucketName(c.inst, orEmpty(chars(loc->bucket)), &valid);
    if (st != 0) {
        printStatusMessage(st);
        return kFailed;
    }
    if (!valid) {
        std::fputs("Invalid bucket name.\n", stderr);
        return kFailed;
    }
    Held<vxs3Connection> conn;
    // The short circuit matters: connect is not tried when setDefaults fails, and conn then stays
    // empty, which its destructor accepts.
    if (!setDefaults(c, loc.p) || !connect(c, loc.p, conn)) return kFailed;
    const char *bucket = chars(loc->bucket);
    st = create ? conn->vxs3CreateBucket(conn.p, bucket, 0, nullptr)
                : conn->vxs3DeleteBucket(conn.p, bucket);
    if (st != 0) {
        reportFailure(nullptr, st, conn.p);
        return kFailed;
    }
    return 0;
}

// A download's target before any byte moves: not a directory, and in a
// folder that is there.
bool localTargetUsable(const std::string &local) {
    // The same info record serves two lookups, first for the target and then for its folder. The
    // checks after the second lookup therefore speak of the folder, not of the target.
    vxs3paths::LocalPathInfo info;
    vxStatus st = vxs3paths::localPathInfo(local, info);
    if (st == 0 && info.isDirectory) {
        std::fprintf(stderr, "Local path %s is a directory.\n", local.c_str());
        return false;
    }
    // Cuts the folder out of the target text: "a/b.txt" gives "a", "b.txt" gives "." and "/b.txt"
    // gives "/". The root needs its own case, since cutting at position 0 would leave an empty
    // folder name.
    const size_t slash = local.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "." : slash == 0 ? "/" : local.substr(0, slash);
    // The folder is looked up only if the first lookup worked, so a single test below reports the
    // failure of either one.
    if (st == 0) st = vxs3paths::localPathInfo(folder, info);
    if (st != 0) {
        printStatusMessage(st);
        return false;
    }
    if (!info.isDirectory) {
        std::fprintf(stderr, info.exists ? "Local path %s is not a folder.\n"
                                         : "Local folder %s does not exist.\n",
                     folder.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Fetches one object into a local file. The target name is settled and checked before connect, so
// a target that cannot be used costs no connection. When the fetch fails with a not-found status,
// further calls on the same connection find out whether the path is really a directory, so that
// the user can be pointed to getdir.
int commandGet(const Command &c) {
    if (c.count() < 1) {
        std::fputs("objectPath and localPath are required.\n", stderr);
        return kFailed;
    }
    const char *s3Path = c.arg(0);
    // A missing or empty second argument both become ".", which means the current folder under the
    // object's own name.
    std::string local = c.count() >= 2 && c.arg(1)[0] ? c.arg(1) : ".";
    Held<vxs3Location> loc;
    if (!makeLocation(c, s3Path, loc)) return kFailed;
    if (!loc->path) {
        std::fputs("No object specified.\n", stderr);
        return kFailed;
    }
    if (!setDefaults(c, loc.p)) return kFailed;
    // A bare current folder is completed with the last part of the S3 path: "/b/docs/a.txt"
    // becomes "./a.txt". The names "." and ".." are turned away because they would point at a
    // folder instead of a new file. Another existing folder given as target is not completed this
    // way; localTargetUsable rejects it.
    if (local == "." || local == "./") {
        auto name = vxs3paths::lastPathComponent(s3Path, '/');
        if (!name || *name == "." || *name == "..") {
            std::fputs("Could not determine destination filename.\n", stderr);
            return kFailed;
        }
        local = "./" + *name;
    }
    if (!localTargetUsable(local)) return kFailed;
    Held<vxs3Connection> conn;
    if (!connect(c, loc.p, conn)) return kFailed;
    const char *bucket = chars(loc->bucket);
    const char *path = chars(loc->path);
    vxStatus st = conn->vxs3GetFile(conn.p, bucket, path, local.c_str());
    if (st == 0) return 0;
    // Not found is ambiguous, since a directory has no object under its bare name. The tests run
    // from cheapest to dearest: the bucket root needs no call, then the directory question is
    // asked, then a listing is made.
    if (st == WBCLIENT_HTTP_404 || st == VXS3_E_FILE_NOTFOUND) {
        // A directory: its marker, or keys under it without one.
        bool directory = std::strcmp(path, "/") == 0;
        if (!directory) {
            uint8_t flag = 0;
            // A failed query counts as "not a directory" here, which lets the listing below have
            // its turn.
            directory = conn->vxs3PathIsDirectory(conn.p, bucket, path, &flag) == 0 && flag == 1;
        }
        if (!directory) {
            Held<vxArrayObject> entries;
            // The slash limits the listing to what lies under the name: for "/photos" it asks for
            // "/photos/", and one entry or more proves a directory even where no marker object
            // exists.
            const std::string dir = std::string(path) + "/";
            directory = conn->vxs3GetBucketContents(conn.p, bucket, dir.c_str(), entries.out()) ==
                            0 &&
                        entries && entries->count > 0;
        }
        if (directory) {
            std::fputs("Object is a directory. Use getdir instead.\n", stderr);
            return kFailed;
        }
        reportFailure("Could not get object.\n", st, conn.p);
        return kFailed;
    }
    if (st == VXS3_E_SRC_ISDIR) {
        std::fputs("Object is a directory. Use getdir instead.\n", stderr);
        return kFailed;
    }
    // The last error text names the local file or the server when one of
    // them failed (it holds nothing of an earlier call).
    reportFailure("Could not get object.\n", st, conn.p);
    return kFailed;
}

// Uploads one local file. The source is checked before connect, so a missing file or a directory
// is reported without touching the network. The arguments run local first, then S3 path, the
// reverse of commandGet.
int commandPut(const Command &c) {
    if (c.count() < 1) {
        std::fputs("localPath and objectPath are required.\n", stderr);
        return kFailed;
    }
    if (c.count() < 2) {
        std::fputs("objectPath is required.\n", stderr);
        return kFailed;
    }
    const char *local = c.arg(0);
    Held<vxs3Location> loc;
    if (!makeLocation(c, c.arg(1), loc)) return kFailed;
    if (!setDefaults(c, loc.p)) return kFailed;
    vxs3paths::LocalPathInfo info;
    vxStatus st = vxs3paths::localPathInfo(local, info);
    if (st != 0) {
        printStatusMessage(st);
        return kFailed;
    }
    if (!info.exists) {
        std::fputs("Could not find source file.\n", stderr);
        return kFailed;
    }
    if (info.isDirectory) {
        std::fputs("Source is a directory. Use putdir.\n", stderr);
        return kFailed;
    }
    // The length test is also what makes target.back() below valid, since back() on an empty
    // string is undefined.
    if (!loc->path || loc->path->length == 0) {
        std::fputs("No object specified.\n", stderr);
        return kFailed;
    }
    // A target ending in "/" names a folder: the file keeps its own name there.
    std::string target = text(loc->path);
    // With local "a/b.txt" and the path "/docs/", the target becomes "/docs/b.txt". The source's
    // last part is used, so its local folders do not reach the object name; "." and ".." are
    // refused as they name no file.
    if (target.back() == '/') {
        auto name = vxs3paths::lastPathComponent(local, '/');
        if (!name || *name == "." || *name == "..") {
            std::fputs("Could not determine destination filename.\n", stderr);
            return kFailed;
        }
        target += *name;
    }
    Held<vxs3Connection> conn;
    if (!connect(c, loc.p, conn)) return kFailed;
    st = conn->vxs3PutFile(conn.p, local, 0, nullptr, nullptr, nullptr, 0, chars(loc->bucket),
                           target.c_str());
    if (st != 0) {
        reportFailure("Could not put object.\n", st, conn.p);
        return kFailed;
    }
    return 0;
}

int commandCreate(const Command &c) { return bucketCommand(c, true); }
int commandDestroy(const Command &c) { return bucketCommand(c, false); }

// Deletes one object. A path must be present, so a location that names a bucket alone is turned
// away before any connection; removing buckets is left to commandDestroy.
int commandDelete(const Command &c) {
    if (c.count() < 1) {
        std::fputs("s3Path required.\n", stderr);
        return kFailed;
    }
    Held<vxs3Location> loc;
    if (!makeLocation(c, c.arg(0), loc)) return kFailed;
    if (!loc->path) {
        std::fputs("No object specified.\n", stderr);
        return kFailed;
    }
    Held<vxs3Connection> conn;
    if (!setDefaults(c, loc.p) || !connect(c, loc.p, conn)) return kFailed;
    vxStatus st =
        conn->vxs3DeleteObject(conn.p, chars(loc->bucket), chars(loc->path), nullptr, nullptr,
                               nullptr);
    if (st != 0) {
        reportFailure(nullptr, st, conn.p);
        return kFailed;
    }
    return 0;
}

namespace {
// mkdir and rmdir: location, defaults, then bucket and path checks.
bool directoryLocation(const Command &c, const char *path, Held<vxs3Location> &loc) {
    if (!makeLocation(c, path, loc) || !setDefaults(c, loc.p)) return false;
    if (!hasText(loc->bucket)) {
        std::fputs("No bucket specified.\n", stderr);
        return false;
    }
    if (!loc->path) {
        std::fputs("No directory path specified.\n", stderr);
        return false;
    }
    return true;
}
}  // namespace

int commandMkdir(const Command &c) {
    if (c.count() < 1) {
        std::fputs("s3Path required.\n", stderr);
        return kFailed;
    }
    Held<vxs3Location> loc;
    Held<vxs3Connection> conn;
    // connect runs only when directoryLocation has accepted the path, so both a bucket and a path
    // are present by the time the call below borrows their text.
    if (!directoryLocation(c, c.arg(0), loc) || !connect(c, loc.p, conn)) return kFailed;
    vxStatus st = conn->vxs3CreateDirectory(conn.p, chars(loc->bucket), chars(loc->path), 0,
                                            nullptr, nullptr, 0);
    if (st != 0) {
        std::fprintf(stderr, "Could not create directory /%s%s\n", text(loc->bucket).c_str(),
                     text(loc->path).c_str());
        reportFailure(nullptr, st, conn.p);
        return kFailed;
    }
    return 0;
}

// Deletes a directory, with its contents when -r comes first. The flag is recognised only as the
// first argument; in "rmdir /b/dir -r" the path is taken and the trailing word is not looked at.
int commandRmdir(const Command &c) {
    if (c.count() < 1) {
        std::fputs("s3Path required.\n", stderr);
        return kFailed;
    }
    int at = 0;
    uint8_t recursive = 0;
    if (std::strcmp(c.arg(0), "-r") == 0) {
        recursive = 1;
        // With the flag present the path moves from argument 0 to argument 1, so the count must be
        // checked again: "rmdir -r" alone has a count of 1 and no path.
        at = 1;
        if (c.count() < 2) {
            std::fputs("s3Path required.\n", stderr);
            return kFailed;
        }
    }
    Held<vxs3Location> loc;
    Held<vxs3Connection> conn;
    if (!directoryLocation(c, c.arg(at), loc) || !connect(c, loc.p, conn)) return kFailed;
    Held<vxArrayObject> failed;
    vxStatus st = conn->vxs3DeleteDirectory(conn.p, chars(loc->bucket), chars(loc->path),
                                            nullptr, nullptr, recursive, failed.out());
    if (st != 0) {
        std::fprintf(stderr, "Could not delete directory /%s%s\n", text(loc->bucket).c_str(),
                     text(loc->path).c_str());
        reportFailure(nullptr, st, conn.p);
        return kFailed;
    }
    return 0;
}

// Prints the normalised form of a path after defaults are applied. It makes no connection, so it
// shows how a path is understood without asking the server about it.
int commandPath(const Command &c) {
    if (c.count() < 1) {
        std::fputs("s3Path required.\n", stderr);
        return kFailed;
    }
    Held<vxs3Location> loc;
    if (!makeLocation(c, c.arg(0), loc) || !setDefaults(c, loc.p)) return kFailed;
    Held<VXU8String> formatted;
    vxStatus st = loc->vxs3LocationFormat(loc.p, c.pool, 1, formatted.out());
    if (st != 0 || !formatted) {
        // A call may report success and still hand back no string. Printing st would then show the
        // text for 0, so VX_E_FAIL stands in for it.
        printStatusMessage(st ? st : VX_E_FAIL);
        return kFailed;
    }
    std::printf("%s\n", text(formatted.p).c_str());
    return 0;
}

// Copies one object to another place through the service, with no local file in between. The
// connection is made from the source location; the destination supplies just its bucket and path,
// so it does not go through setDefaults.
int commandCopy(const Command &c) {
    if (c.count() < 1) {
        std::fputs("srcS3Path and destS3Path are required.\n", stderr);
        return kFailed;
    }
    if (c.count() < 2) {
        std::fputs("destS3Path is required.\n", stderr);
        return kFailed;
    }
    Held<vxs3Location> src;
    if (!makeLocation(c, c.arg(0), src)) return kFailed;
    if (!src->path) {
        std::fputs("No source object specified.\n", stderr);
        return kFailed;
    }
    if (!setDefaults(c, src.p)) return kFailed;
    Held<vxs3Location> dst;
    if (!makeLocation(c, c.arg(1), dst)) return kFailed;
    if (!dst->path) {
        std::fputs("No destination object specified.\n", stderr);
        return kFailed;
    }
    Held<vxs3Connection> conn;
    if (!connect(c, src.p, conn)) return kFailed;
    // The copy options all zero: metadata copied, no redirect, standard
    // storage, no canned ACL.  Room enough for the record whatever its size.
    alignas(16) static const unsigned char zeroOptions[512] = {};
    vxStatus st = conn->vxs3CopyObject(conn.p, chars(src->bucket), chars(src->path),
                                       chars(dst->bucket), chars(dst->path),
                                       reinterpret_cast<const vxs3CopyOptions *>(zeroOptions));
    if (st != 0) {
        reportFailure("Could not copy object.\n", st, conn.p);
        return kFailed;
    }
    return 0;
}

// Shows or changes the accelerate setting of a bucket. It takes a plain bucket name, not an S3
// path, so makeLocation, setDefaults and connect are bypassed and their work is done here:
// checking the name, resolving the region and creating the connection.
int commandAccel(const Command &c) {
    if (c.count() < 2) {
        std::fputs("flag and bucketName are required.\n", stderr);
        return kFailed;
    }
    const std::string flag = c.arg(0);
    const char *bucket = c.arg(1);
    uint8_t valid = 0;
    vxStatus st = c.inst->vxs3ValidBucketName(c.inst, bucket, &valid);
    if (st != 0) {
        printStatusMessage(st);
        return kFailed;
    }
    if (!valid) {
        std::fputs("bucketName is not valid.\n", stderr);
        return kFailed;
    }
    // -1 is the answer for an unknown region. The length is passed separately and is 0 for a null
    // region, because strlen must not be given null.
    const int32_t region = c.inst->vxs3RegionCodeFromText(
        c.inst->vxstring, c.region, c.region ? std::strlen(c.region) : 0);
    if (region == -1) {
        std::fprintf(stderr, "Unknown region %s\n", c.region ? c.region : "(null)");
        return kFailed;
    }
    st = 0;
    // Held takes over the reference that the create call returns, so each return below releases
    // the connection. TLS options go along only when ssl is on.
    Held<vxs3Connection> conn(c.inst->vxs3ConnectionCreate(c.inst, c.pool, c.ssl,
                                                           c.ssl ? c.tls : nullptr, region,
                                                           c.keyId, c.secret, c.sessionToken,
                                                           &st));
    if (st != 0 || !conn) {
        printStatusMessage(st ? st : VX_E_FAIL);
        return kFailed;
    }
    // connect() is not used on this road, so the interrupt event has to be attached by hand;
    // without it a signal would not reach this connection's transfers.
    if (!watchInterrupt(c, conn.p)) return kFailed;
    if (flag == "show" || flag == "list") {
        int32_t state = 0;
        st = conn->vxs3GetBucketAccelerate(conn.p, bucket, &state);
        if (st != 0) {
            reportFailure("Could not get accelerate flag on bucket.\n", st, conn.p);
            return kFailed;
        }
        // The state codes match those set below: 1 is enabled and 2 is suspended. Another code,
        // such as the initial 0, prints as unknown and still counts as success.
        std::fputs(state == 1 ? "enabled\n" : state == 2 ? "suspended\n" : "unknown\n", stdout);
        return 0;
    }
    int32_t state = 0;
    if (flag == "yes" || flag == "true" || flag == "1" || flag == "on") state = 1;
    if (flag == "no" || flag == "false" || flag == "0" || flag == "off") state = 2;
    st = conn->vxs3SetBucketAccelerate(conn.p, bucket, state);
    if (st != 0) {
        reportFailure("Could not change accelerate flag on bucket.\n", st, conn.p);
        return kFailed;
    }
    return 0;
}

// ---- list and info --------------------------------------------------------------

namespace {

// Characters of UTF-8 text (continuation bytes not counted).
size_t charCount(const VXU8String *s) {
    size_t n = 0;
    if (s && s->chars)
        for (uint64_t i = 0; i < s->length; ++i)
            if ((static_cast<unsigned char>(s->chars[i]) & 0xc0) != 0x80) ++n;
    return n;
}

// The text left-aligned in width characters.
std::string padded(const VXU8String *s, size_t width) {
    std::string t = text(s);
    const size_t n = charCount(s);
    // The padding is worked out from characters, not bytes: "é" in width 4 gets three spaces and
    // is five bytes long. A printf width would count bytes and push such columns out of line.
    // Longer text is left whole, and the test keeps the unsigned subtraction from wrapping.
    if (n < width) t.append(width - n, ' ');
    return t;
}

bool endsWithSlash(const VXU8String *s) { return s && s->length > 0 && s->chars[s->length - 1] == '/'; }

// Lists one directory level of the bucket. With dirsOnly, entries are kept only if their key ends
// in a slash, which is how a sub-directory shows itself in a listing. No entries array at all is
// an ordinary empty result, not a failure.
int listDirectory(vxs3Connection *conn, vxs3Location *loc, bool shortForm,
                  bool dirsOnly) {
    const char *dir = loc->path ? chars(loc->path) : "/";
    Held<vxArrayObject> entries;
    vxStatus st = conn->vxs3GetBucketContents(conn, chars(loc->bucket), dir, entries.out());
    if (st != 0) {
        reportFailure("Could not list bucket contents.\n", st, conn);
        return kFailed;
    }
    if (!entries) {
        std::fputs("No entries.\n", stdout);
        return 0;
    }
    // These pointers are borrowed from entries, which must stay held until the last line is
    // printed.
    std::vector<const vxs3BucketEntry *> shown;
    for (uint64_t i = 0; i < entries->count; ++i) {
        auto *e = static_cast<const vxs3BucketEntry *>(entries->items[i]);
        if (!e) continue;
        if (!dirsOnly || endsWithSlash(e->key)) shown.push_back(e);
    }
    if (shortForm) {
        for (const auto *e : shown) std::printf("%s\n", text(e->key).c_str());
        return 0;
    }
    // Widths in characters, so that UTF-8 names line up.
    size_t keyWidth = 0, ownerWidth = 0, etagWidth = 0;
    // Only the entries to be shown are measured, so a long name filtered out by dirsOnly does not
    // widen the columns.
    for (const auto *e : shown) {
        keyWidth = std::max(keyWidth, charCount(e->key));
        ownerWidth = std::max(ownerWidth, charCount(e->ownerName));
        etagWidth = std::max(etagWidth, charCount(e->etag));
    }
    if (keyWidth == 0) return 0;
    for (const auto *e : shown) {
        // The temporaries behind these c_str() calls live until the printf statement ends, so the
        // pointers are good for this call and no longer. The size is right-aligned in ten places
        // and simply grows past them when it is larger.
        std::printf("%s %10llu %s %s %s\n", padded(e->key, keyWidth).c_str(),
                    static_cast<unsigned long long>(e->size), text(e->lastModified).c_str(),
                    padded(e->ownerName, ownerWidth).c_str(), padded(e->etag, etagWidth).c_str());
    }
    return 0;
}

// Prints the account's buckets. Unlike listDirectory, it treats a missing list object as a
// failure, while a list without a buckets array is an account with nothing to print. The owner
// heading is left out in short form, so that output holds names alone.
int listBuckets(vxs3Connection *conn, bool shortForm) {
    Held<vxs3BucketList> list;
    vxStatus st = conn->vxs3GetUserBuckets(conn, nullptr, list.out());
    if (st != 0 || !list) {
        reportFailure("Could not get user buckets.\n", st ? st : VX_E_FAIL, conn);
        return kFailed;
    }
    if (!shortForm)
        std::printf("Buckets for %s id=%s\n", text(list->ownerName).c_str(),
                    text(list->ownerId).c_str());
    if (list->buckets) {
        for (uint64_t i = 0; i < list->buckets->count; ++i) {
            auto *b = static_cast<const vxs3Bucket *>(list->buckets->items[i]);
            if (!b) continue;
            if (shortForm)
                std::printf("%s\n", text(b->name).c_str());
            else
                std::printf("%s    Created: %s\n", text(b->name).c_str(),
                            text(b->creationDate).c_str());
        }
    }
    return 0;
}

}  // namespace

// Decides between the two listings by the location: with a bucket it lists a directory, without
// one it lists the buckets. No path at all is read as "/".
int commandList(const Command &c) {
    bool shortForm = false, dirsOnly = false;
    const char *path = nullptr;
    for (int i = 0; i < c.count(); ++i) {
        const char *a = c.arg(i);
        if (!std::strcmp(a, "-short")) {
            shortForm = true;
        } else if (!std::strcmp(a, "-dir")) {
            dirsOnly = true;
        } else {
            path = a;
            // Options must come before the path. In "list /b -short" the loop stops at "/b", and
            // the long form is printed.
            break;
        }
    }
    Held<vxs3Location> loc;
    Held<vxs3Connection> conn;
    if (!makeLocation(c, path ? path : "/", loc) || !setDefaults(c, loc.p) ||
        !connect(c, loc.p, conn))
        return kFailed;
    if (hasText(loc->bucket)) return listDirectory(conn.p, loc.p, shortForm, dirsOnly);
    return listBuckets(conn.p, shortForm);
}

// Prints the details of one object. Everything that can fail the command is done before the first
// printf, so a failure leaves standard output empty.
int commandInfo(const Command &c) {
    if (c.count() < 1) {
        std::fputs("s3Path required.\n", stderr);
        return kFailed;
    }
    Held<vxs3Location> loc;
    if (!makeLocation(c, c.arg(0), loc) || !setDefaults(c, loc.p)) return kFailed;
    if (!hasText(loc->bucket)) {
        std::fputs("No bucket specified.\n", stderr);
        return kFailed;
    }
    if (!loc->path) {
        std::fputs("No object specified.\n", stderr);
        return kFailed;
    }
    Held<vxs3Connection> conn;
    if (!connect(c, loc.p, conn)) return kFailed;
    Held<vxs3ObjectInformation> info;
    vxStatus st = conn->vxs3GetObjectInformation(conn.p, chars(loc->bucket), chars(loc->path),
                                                 info.out());
    if (st != 0 || !info) {
        reportFailure("Could not get object information.\n", st ? st : VX_E_FAIL, conn.p);
        return kFailed;
    }
    wbclientInstance *wb = c.inst->wbclient;
    char date[18] = {};
    // The formatter belongs to an optional helper instance; when that is absent, VX_E_NOTAVAIL
    // takes the same failure road as a conversion that did not work.
    st = wb ? wb->wbClientFormatISO8601Basic(wb->vxstring, info->lastModifiedTime, date)
            : VX_E_NOTAVAIL;
    date[17] = 0;
    if (st != 0) {
        std::fputs("Could not format returned last modified date.\n", stderr);
        printStatusMessage(st);
        return kFailed;
    }
    std::printf("Path: %s:/%s%s\n", text(loc->regionText).c_str(), text(loc->bucket).c_str(),
                text(loc->path).c_str());
    // The region comes from the endpoint the connection really uses, not from the path text, so it
    // can differ from the one in the Path line. Without an endpoint the code is -1.
    const int32_t code = conn->endpoint ? conn->endpoint->regionCode : -1;
    uint64_t idLength = 0;
    const char *id = c.inst->vxs3RegionId(code, &idLength);
    // The id is built with the length handed back, so it need not end in a null byte.
    const std::string regionId = id ? std::string(id, idLength) : std::string();
    Held<VXU8String> title;
    // The title is optional: if it cannot be had, the line shows the id alone and the command
    // still succeeds.
    if (c.inst->vxs3RegionTitle(c.inst->vxstring, conn->header.pool, nullptr, code, title.out()) ==
            0 &&
        title)
        std::printf("Region: %s (%s)\n", text(title.p).c_str(), regionId.c_str());
    else
        std::printf("Region: %s\n", regionId.c_str());
    std::printf("Last Modified: %s\n", orEmpty(info->lastModified));
    std::printf("ETag: %s\n", orEmpty(info->etag));
    // The length is printed only if the reply carried one, so that an unknown length is not shown
    // as 0.
    if (info->hasLength)
        std::printf("Content Length: %llu\n", static_cast<unsigned long long>(info->length));
    return 0;
}

}  // namespace vxs3client
