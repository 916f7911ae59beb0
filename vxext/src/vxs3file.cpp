// File get and put: an object into a local file and a local file into an
// object, with one request or through the parallel engine for large ones.
//
// Local files go through the file engine vxioe: its path forms ("?FOLDER/",
// "!VAR/", "%VAR%"), the host's lockdown check, share modes, the file
// tracker, retries of resource shortages and byte counts apply to every
// file these operations read or write.  The bytes move through the engine's
// positioned reads and writes in pieces of at most vxs3par::kPiece, so the
// parallel workers share one open file.
//
// A download never leaves a partial file under the target name and never
// destroys an existing file before the whole object has arrived: the bytes
// go to a new temporary file in the target's folder, which is renamed over
// the target on success and removed on every failure.
//
// An upload takes the source's size from the engine's information items
// once and opens it for input (never creating it); a file that shrinks
// while it is sent fails the upload.
#include <sys/stat.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "vxioe.h"
#include "vxs3accel.h"
#include "vxs3error.h"
#include "vxs3object.h"
#include "vxs3parallel.h"

using std::string;
using std::string_view;
using std::u16string;
using vxs3comm::Encryption;
using vxs3comm::Outcome;
using vxs3comm::Reply;
using vxs3comm::Request;

namespace {

using vxs3lib::guarded;

using vxs3lib::HttpRef;

// The engine's name of a local path given as UTF-8: bytes that are not
// UTF-8 become the lone surrogates U+DC80..U+DCFF, which the engine turns
// back into those bytes, so every name of the file system can be given.
u16string localName(const char *path) {
    u16string out;
    const uint64_t n = strLength(path);
    for (uint64_t i = 0; i < n;) {
        char16_t units[2];
        uint64_t used = 0;
        if (utf8ToUtf16Char(path + i, n - i, units, &used) == VX_OK && used > 0) {
            out.push_back(units[0]);
            if (units[0] >= 0xD800 && units[0] < 0xDC00) out.push_back(units[1]);
            i += used;
        } else {
            out.push_back(char16_t(0xDC00 + uint8_t(path[i])));
            ++i;
        }
    }
    return out;
}

string utf8(const u16string &text) {
    string out(text.size() * 3, '\0');
    out.resize(utf16ToUtf8Bytes(text.data(), text.size(), out.data()));
    return out;
}

// A failure of the local side of a transfer: the status says what failed,
// the last error text which file.
vxStatus localFailure(vxs3Connection *conn, vxStatus status, const char *localPath) {
    const string text = string("Local file: ") + localPath;
    vxs3SetErrorText(conn, text.data(), text.size());
    return status;
}

// A status of the file engine (the local file, not the service).
bool isLocalStatus(vxStatus st) { return (uint32_t(st) & 0xffffff00u) == 0x80bfe800u; }

struct LocalFile {
    vxioeFile *file = nullptr;
    vxStatus close() {
        vxioeFile *f = file;
        file = nullptr;
        return f ? f->close(f) : VX_OK;
    }
    ~LocalFile() { close(); }
};

// The engine's open options of the two uses: a download target is written
// (the engine's positioned writes place every piece), an upload source read
// sequentially and shared with other readers and writers.
vxioeOpenOptions localOptions(bool upload) {
    vxioeOpenOptions o{};
    const char16_t disk[8] = {u'D', u'I', u'S', u'K', u' ', u' ', u' ', u' '};
    std::copy(disk, disk + 8, o.typeName);
    o.recordLength = 4096;
    o.recordFormat = VXIOE_RECFM_BINARY;
    if (upload) {
        o.mode = VXIOE_MODE_INPUT;
        o.sequential = 1;
        o.shareMode = 4;
        o.fileEncoding = o.sessionEncoding = VX_ENC_LATIN1;
    } else {
        o.mode = VXIOE_MODE_OUTPUT;
        o.fileEncoding = o.sessionEncoding = VX_ENC_UTF16;
    }
    return o;
}

vxStatus openLocal(vxioeInstance *io, const u16string &name, const vxioeOpenOptions &options,
                   const char *typeName, LocalFile &out) {
    vxStatus st = VX_OK;
    out.file = io->open(io, name.data(), int64_t(name.size()), &options, nullptr, nullptr,
                        typeName, &st, nullptr);
    return out.file ? VX_OK : (st != VX_OK ? st : VX_E_FAIL);
}

// The full path of a local name (path forms resolved), as the engine makes
// it for an open: the name is the base.
vxStatus fullPathOf(vxioeInstance *io, const u16string &name, u16string &full) {
    char16_t *path = nullptr;
    int64_t length = 0;
    vxStatus st = io->fullPath(io, name.data(), int64_t(name.size()), nullptr, 0, nullptr, 0,
                               &path, &length, nullptr);
    if (st != VX_OK) return st;
    full.assign(path, size_t(length));
    io->freePath(io, path, nullptr);
    return VX_OK;
}

// The temporary file of a download, a new file in the target's folder.
// Removed unless committed.
struct TempFile {
    vxioeInstance *io = nullptr;
    u16string target;  // full path
    u16string name;    // full path, once the file exists
    LocalFile local;
    bool committed = false;

    explicit TempFile(vxioeInstance *engine) : io(engine) {}

    vxStatus create(const u16string &targetName) {
        vxStatus st = fullPathOf(io, targetName, target);
        if (st != VX_OK) return st;
        const size_t slash = target.rfind(u'/');
        const u16string folder = slash == u16string::npos ? u16string() : target.substr(0, slash + 1);
        const u16string base = slash == u16string::npos ? target : target.substr(slash + 1);
        if (base.empty()) return VX_E_INVALID;  // a folder name, not a file
        vxioeOpenOptions options = localOptions(false);
        options.flags |= VXIOE_OPEN_NEW;  // never an existing file
        static const char16_t kLetters[] =
            u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        std::uniform_int_distribution<int> pick(0, 61);
        // The target's name in the temporary one, unless that makes it too long.
        const bool named = folder.size() + base.size() + 13 <= VXIOE_MAX_PATH;
        for (int attempt = 0; attempt < 100; ++attempt) {
            u16string candidate = folder + (named ? u"." + base : u16string()) + u".vxs3-";
            for (int i = 0; i < 6; ++i) candidate.push_back(kLetters[pick(random)]);
            st = openLocal(io, candidate, options, "s3file", local);
            if (st == VX_OK) {
                name = candidate;
                return VX_OK;
            }
            if (st != VXIOE_E_EXISTS) return st;
        }
        return st;
    }

    // Closes the file (its last bytes reach the file system) and renames it
    // over the target.  A replaced file's permission bits stay with the
    // target name: the engine keeps no such bits, so they are carried over
    // here (best effort; a new target keeps the engine's new-file bits).
    vxStatus commit() {
        vxStatus st = local.close();
        if (st != VX_OK) return st;
        struct stat existing;
        const string targetBytes = utf8(target), nameBytes = utf8(name);
        if (::stat(targetBytes.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
            ::chmod(nameBytes.c_str(), existing.st_mode & 07777);
        st = io->rename(io, name.data(), int64_t(name.size()), target.data(),
                        int64_t(target.size()), nullptr);
        if (st != VX_OK) return st;
        committed = true;
        return VX_OK;
    }

    ~TempFile() {
        local.close();
        if (!name.empty() && !committed) io->remove(io, name.data(), int64_t(name.size()), 0, nullptr);
    }
};

// One GET of the whole object into the local file (rewritten from its
// start on every try).
vxStatus getFileNonThreaded(vxs3Connection *conn, const char *bucket, const char *path,
                            vxioeFile *file, const Encryption &enc) {
    HttpRef accel;
    vxStatus st = vxs3accel::transferConnection(conn, bucket, &accel.http);
    if (st != VX_OK) return st;
    string target = path;
    const char *targetBucket = bucket;
    if (accel.http) vxs3accel::acceleratedTarget(conn, bucket, path, target, &targetBucket);

    std::unique_ptr<uint8_t[]> piece(new uint8_t[vxs3par::kPiece]);
    Request r;
    r.conn = conn;
    r.http = accel.http;
    r.method = "GET";
    r.bucket = targetBucket;
    r.path = target.c_str();
    if (enc.key && !enc.kmsKeyId) {
        r.addHeaders = [&](vxDictionaryObject *headers) {
            return vxs3comm::addEncryptionHeaders(conn, headers, enc.key, enc.algorithm, nullptr,
                                                  nullptr, false);
        };
    }
    r.retryMessage =
        u"vxs3GetFile (non-threaded): Read from S3 failed with result 0x%x. Retrying.";
    r.onReply = [&](Reply &reply) -> Outcome {
        if (reply.code == 404) return vxs3comm::notFound(reply);
        if (reply.code != 200) return vxs3comm::errorReply(reply);  // never into the file
        const int64_t start = 0;
        vxStatus s = file->truncate(file, &start, nullptr);
        if (s != VX_OK) {
            vxs3comm::closeHttp(reply.http);
            return Outcome::done(s);
        }
        uint64_t written = 0;
        for (;;) {
            uint64_t n = 0;
            s = reply.http->wbClientReadInto(reply.http, piece.get(), vxs3par::kPiece, &n);
            if (s == VX_E_ENDOFDATA) break;
            if (s != VX_OK) return Outcome::failed(s);
            if (n == 0) continue;
            s = vxs3par::writeAt(file, piece.get(), n, written);
            if (s != VX_OK) {
                vxs3comm::closeHttp(reply.http);
                return Outcome::done(s);
            }
            written += n;
        }
        return Outcome::done(VX_OK);
    };
    return vxs3comm::runRequestLoop(r);
}

vxStatus getFile(vxs3Connection *conn, const char *bucket, const char *path,
                 const char *localPath, const Encryption &enc) {
    vxs3comm::beginOperation(conn, u"vxs3GetFile");
    if (!path || path[0] != '/') return VXS3_E_RELATIVE_PATH;
    if (vxs3comm::isDirectoryPath(path)) return VXS3_E_SRC_ISDIR;
    if (!bucket || !*bucket) return VXS3_E_PATH_NOBUCKET;
    if (!localPath || !*localPath) return VX_E_INVALID;
    const u16string local = localName(localPath);
    if (local.back() == u'/') return VX_E_INVALID;  // a folder name, not a file
    vxStatus st = checkEncryptionArgs(enc.key, enc.algorithm, enc.kmsKeyId, enc.kmsContext);
    if (st != VX_OK) return st;

    vxs3ObjectInformation *info = nullptr;
    st = vxs3GetEncryptedObjectInformation(conn, bucket, path, enc.key, enc.algorithm,
                                           enc.kmsKeyId, enc.kmsContext, &info);
    if (st == WBCLIENT_HTTP_404) return VXS3_E_FILE_NOTFOUND;
    if (st != VX_OK) return st;
    const bool known = info->hasLength != 0;
    const uint64_t size = info->length;
    vxObjectRelease(info);

    TempFile temp(conn->instance->vxioe);
    st = temp.create(local);
    if (st != VX_OK) return localFailure(conn, st, localPath);
    vxioeFile *file = temp.local.file;
    if (!(known && size == 0)) {
        const vxs3plan::Sizing split = known ? vxs3plan::downloadSplit(
                                                   conn->parallelGet == 1, conn->getThreads,
                                                   conn->minPartSize, size)
                                             : vxs3plan::Sizing{};
        if (split.threads > 1) {
            // The whole length first, so that every worker writes its block
            // in place at once.
            const int64_t length = int64_t(size);
            st = file->truncate(file, &length, nullptr);
            if (st == VX_OK)
                st = vxs3par::getParallel(conn, bucket, path, nullptr, file, 0, size, size,
                                          split.block, split.remainder, split.threads, enc,
                                          u"getFileParallel");
        } else {
            st = getFileNonThreaded(conn, bucket, path, file, enc);
        }
        if (st == WBCLIENT_HTTP_404) st = VXS3_E_FILE_NOTFOUND;  // removed since the HEAD
        if (isLocalStatus(st) || st == VXS3_E_FILE_NOPRIV)
            return localFailure(conn, st, localPath);
        if (st != VX_OK) return st;
    }
    st = temp.commit();
    return st == VX_OK ? st : localFailure(conn, st, localPath);
}

// One PUT of the file with "Expect: 100-continue": hashed in one pass, sent
// in a second after the 100.
vxStatus putFileNonThreaded(vxs3Connection *conn, const char *bucket, const char *path,
                            int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                            const char *redirect, uint8_t reducedRedundancy, vxioeFile *file,
                            uint64_t size, const Encryption &enc) {
    HttpRef accel;
    vxStatus st = vxs3accel::transferConnection(conn, bucket, &accel.http);
    if (st != VX_OK) return st;
    string target = path;
    const char *targetBucket = bucket;
    if (accel.http) vxs3accel::acceleratedTarget(conn, bucket, path, target, &targetBucket);

    std::unique_ptr<uint8_t[]> piece(new uint8_t[vxs3par::kPiece]);
    VXU8String *hash = nullptr;
    st = vxs3par::hashFileRange(conn, file, 0, size, piece.get(), &hash);
    if (st != VX_OK) return st;
    struct HashGuard {
        VXU8String *&s;
        ~HashGuard() { vxs3lib::drop(s); }
    } hashGuard{hash};

    Request r;
    r.conn = conn;
    r.http = accel.http;
    r.method = "PUT";
    r.bucket = targetBucket;
    r.path = target.c_str();
    r.payloadLength = size;
    r.payloadHash = hash;
    r.contentLength = size;
    r.expect100 = true;
    r.sendBody = [&](wbclientConnection *http) -> vxStatus {
        uint64_t done = 0;
        while (done < size) {
            const uint64_t n = std::min(vxs3par::kPiece, size - done);
            vxStatus s = vxs3par::readAt(file, piece.get(), n, done);
            if (s != VX_OK) return s;
            s = http->wbClientSendData(http, piece.get(), n);
            if (s != VX_OK) return s;
            done += n;
        }
        return VX_OK;
    };
    r.addHeaders = [&](vxDictionaryObject *headers) {
        return vxs3put::setUploadHeaders(conn, headers, acl, grants, metadata, redirect,
                                          reducedRedundancy, enc);
    };
    r.retryMessage = u"vxs3PutFile (non-threaded): Write failed with result 0x%x. Retrying.";
    r.onReply = [&r](Reply &reply) { return vxs3put::uploadReply(r, reply); };
    return vxs3comm::runRequestLoop(r);
}

// The size of a local file from the engine's information items.
vxStatus localSize(vxs3Connection *conn, const u16string &name, uint64_t *size) {
    vxioeInstance *io = conn->instance->vxioe;
    vxStatus st = VX_OK;
    vxmkCollection *items =
        io->info(io, conn->header.pool, name.data(), int64_t(name.size()), &st, nullptr);
    if (!items) return st != VX_OK ? st : VX_E_FAIL;
    auto *item = static_cast<vxioeInfoItem *>(vxmkCollectionFind(items, 0, 0, u"FILESIZE", 8));
    const bool known = item && item->value.i64 >= 0;
    if (known) *size = uint64_t(item->value.i64);
    vxObjectRelease(items);
    return known ? VX_OK : VXS3_E_FILE_NOLENGTH;
}

vxStatus putFile(vxs3Connection *conn, const char *localPath, int32_t acl, vxs3ACL *grants,
                 vxDictionaryObject *metadata, const char *redirect, uint8_t reducedRedundancy,
                 const char *bucket, const char *path, const Encryption &enc) {
    vxs3comm::beginOperation(conn, u"vxs3PutEncryptedFile");
    if (!path || path[0] != '/') return VXS3_E_RELATIVE_PATH;
    if (!localPath || !*localPath) return VX_E_INVALID;
    vxStatus st = checkEncryptionArgs(enc.key, enc.algorithm, enc.kmsKeyId, enc.kmsContext);
    if (st != VX_OK) return st;
    st = vxs3put::checkObjectDescription(conn, metadata, redirect);
    if (st != VX_OK) return st;

    const u16string local = localName(localPath);
    uint64_t size = 0;
    st = localSize(conn, local, &size);
    if (st != VX_OK) return isLocalStatus(st) ? localFailure(conn, st, localPath) : st;

    // Without a bucket the path's first component names it.
    string bucketText, pathText = path;
    if (!bucket) {
        std::vector<string> parts;
        size_t i = 0;
        const string_view p(path);
        while (i < p.size()) {
            size_t j = p.find('/', i);
            if (j == string_view::npos) j = p.size();
            if (j > i) parts.emplace_back(p.substr(i, j - i));
            i = j + 1;
        }
        if (parts.size() < 2) return VXS3_E_PATH_NOBUCKET;
        bucketText = parts[0];
        pathText.clear();
        for (size_t k = 1; k < parts.size(); ++k) pathText += "/" + parts[k];
        bucket = bucketText.c_str();
    }
    if (!*bucket) return VXS3_E_PATH_NOBUCKET;
    if (pathText == "/") return VXS3_E_PATH_MISSING_OBJECT;

    LocalFile source;  // input: never created
    st = openLocal(conn->instance->vxioe, local, localOptions(true), "data file", source);
    if (st != VX_OK) return localFailure(conn, st, localPath);
    // Only a file read at its offsets has the size it was asked for (a pipe
    // answers "not available" here).
    uint64_t none = 0;
    st = source.file->readAt(source.file, nullptr, 0, 0, &none, nullptr);
    if (st != VX_OK) return st;

    if (conn->parallelPut) {
        uint64_t block = 0;
        int32_t threads = 1;
        parallelSizing(conn, size, 1, &block, &threads);
        if (threads > 1)
            return vxs3par::putParallel(conn, bucket, pathText.c_str(), acl, grants, metadata,
                                        redirect, reducedRedundancy, nullptr, source.file, size,
                                        block, threads, enc, u"putFileParallel");
    }
    return putFileNonThreaded(conn, bucket, pathText.c_str(), acl, grants, metadata, redirect,
                              reducedRedundancy, source.file, size, enc);
}

}  // namespace

vxStatus vxs3GetFile(vxs3Connection *conn, const char *bucket, const char *path,
                     const char *localPath) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    return guarded([&] { return getFile(conn, bucket, path, localPath, Encryption{}); });
}

vxStatus vxs3GetEncryptedFile(vxs3Connection *conn, const char *bucket, const char *path,
                              const char *localPath, void *key, const char *algorithm,
                              const char *kmsKeyId, const char *kmsContext) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    return guarded([&] {
        return getFile(conn, bucket, path, localPath,
                       Encryption{key, algorithm, kmsKeyId, kmsContext});
    });
}

vxStatus vxs3PutFile(vxs3Connection *conn, const char *localPath, int32_t acl,
                     vxs3ACL *grants, vxDictionaryObject *metadata, const char *redirect,
                     uint8_t reducedRedundancy, const char *bucket, const char *path) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    return guarded([&] {
        vxs3comm::trace(conn, u"vxs3PutFile");
        return putFile(conn, localPath, acl, grants, metadata, redirect, reducedRedundancy,
                       bucket, path, Encryption{});
    });
}

vxStatus vxs3PutEncryptedFile(vxs3Connection *conn, const char *localPath, int32_t acl,
                              vxs3ACL *grants, vxDictionaryObject *metadata,
                              const char *redirect, uint8_t reducedRedundancy,
                              const char *bucket, const char *path, void *key,
                              const char *algorithm, const char *kmsKeyId,
                              const char *kmsContext) {
    if (!conn || !conn->instance) return VX_E_INVALID;
    return guarded([&] {
        return putFile(conn, localPath, acl, grants, metadata, redirect, reducedRedundancy,
                       bucket, path, Encryption{key, algorithm, kmsKeyId, kmsContext});
    });
}
