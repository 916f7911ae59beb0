// File get and put: an object into a local file and a local file into an
// object, with one request or through the parallel engine for large ones.
//
// A download never leaves a partial file under the target name and never
// destroys an existing file before the whole object has arrived: the bytes
// go to a temporary file in the target's folder, which is renamed over the
// target on success and removed on failure.
//
// An upload opens its source read-only (never creating it), checks that it
// is a regular file and takes its size once; a file that shrinks while it
// is sent fails the upload.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "vxioe.h"
#include "vxs3accel.h"
#include "vxs3error.h"
#include "vxs3object.h"
#include "vxs3parallel.h"

using std::string;
using std::string_view;
using vxs3comm::Encryption;
using vxs3comm::Outcome;
using vxs3comm::Reply;
using vxs3comm::Request;

namespace {

using vxs3lib::guarded;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct HttpRef {
    wbclientConnection *http = nullptr;
    ~HttpRef() {
        if (http) vxObjectRelease(http);
    }
};

vxStatus localStatus(int error) { return vxs3par::localFileStatus(error); }

// A failure of the local side of a transfer: the status says what failed,
// the last error text which file.
vxStatus localFailure(vxs3Connection *conn, vxStatus status, const char *localPath) {
    const string text = string("Local file: ") + localPath;
    vxs3SetErrorText(conn, text.data(), text.size());
    return status;
}

// The temporary file of a download, in the target's folder.  Removed unless
// committed.
struct TempFile {
    string target;
    string name;
    int fd = -1;
    bool committed = false;

    vxStatus create(const string &targetPath) {
        target = targetPath;
        const size_t slash = target.rfind('/');
        const string folder = slash == string::npos ? string() : target.substr(0, slash + 1);
        const string base = slash == string::npos ? target : target.substr(slash + 1);
        if (base.empty()) return VX_E_INVALID;  // a folder name, not a file
        name = folder + "." + base + ".vxs3-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? VXS3_E_PATH_NOTFOUND : localStatus(errno);
        return VX_OK;
    }

    // Gives the file the mode a new file would have (an existing target's
    // own mode when there is one) and renames it over the target.
    vxStatus commit() {
        struct stat existing;
        mode_t mode;
        if (::stat(target.c_str(), &existing) == 0) {
            if (S_ISDIR(existing.st_mode)) return VX_E_INVALID;
            mode = existing.st_mode & 07777;
        } else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        if (::fchmod(fd, mode) != 0) return localStatus(errno);
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) return localStatus(errno);
        if (::rename(name.c_str(), target.c_str()) != 0) return localStatus(errno);
        committed = true;
        return VX_OK;
    }

    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!committed && !name.empty() && name.back() != 'X') ::unlink(name.c_str());
    }
};

// One GET of the whole object into fd (rewritten from its start on every
// try).
vxStatus getFileNonThreaded(vxs3Connection *conn, const char *bucket, const char *path, int fd,
                            const Encryption &enc) {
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
        if (::ftruncate(fd, 0) != 0) {
            vxs3comm::closeHttp(reply.http);
            return Outcome::done(localStatus(errno));
        }
        uint64_t written = 0;
        for (;;) {
            uint64_t n = 0;
            vxStatus s = reply.http->wbClientReadInto(reply.http, piece.get(), vxs3par::kPiece, &n);
            if (s == VX_E_ENDOFDATA) break;
            if (s != VX_OK) return Outcome::failed(s);
            if (n == 0) continue;
            s = vxs3par::writeAt(fd, piece.get(), n, written);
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

    TempFile temp;
    st = temp.create(localPath);
    if (st != VX_OK) return localFailure(conn, st, localPath);
    if (!(known && size == 0)) {
        const vxs3plan::Sizing split = known ? vxs3plan::downloadSplit(
                                                   conn->parallelGet == 1, conn->getThreads,
                                                   conn->minPartSize, size)
                                             : vxs3plan::Sizing{};
        if (split.threads > 1) {
            // The whole length at once, so the workers' writes at their
            // offsets do not extend the file piece by piece (best effort).
            if (::posix_fallocate(temp.fd, 0, off_t(size)) != 0) {
            }
            st = vxs3par::getParallel(conn, bucket, path, nullptr, temp.fd, 0, size, size,
                                      split.block, split.remainder, split.threads, enc,
                                      u"getFileParallel");
        } else {
            st = getFileNonThreaded(conn, bucket, path, temp.fd, enc);
        }
        if (st == WBCLIENT_HTTP_404) st = VXS3_E_FILE_NOTFOUND;  // removed since the HEAD
        if (st == VXIOE_E_DISKFULL || st == VXS3_E_FILE_NOPRIV)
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
                            const char *redirect, uint8_t reducedRedundancy, int fd,
                            uint64_t size, const Encryption &enc) {
    HttpRef accel;
    vxStatus st = vxs3accel::transferConnection(conn, bucket, &accel.http);
    if (st != VX_OK) return st;
    string target = path;
    const char *targetBucket = bucket;
    if (accel.http) vxs3accel::acceleratedTarget(conn, bucket, path, target, &targetBucket);

    std::unique_ptr<uint8_t[]> piece(new uint8_t[vxs3par::kPiece]);
    VXU8String *hash = nullptr;
    st = vxs3par::hashFileRange(conn, fd, 0, size, piece.get(), &hash);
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
            vxStatus s = vxs3par::readAt(fd, piece.get(), n, done);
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

    Fd file;
    file.fd = ::open(localPath, O_RDONLY | O_CLOEXEC);  // never created
    if (file.fd < 0) return localFailure(conn, localStatus(errno), localPath);
    struct stat info;
    if (::fstat(file.fd, &info) != 0) return localStatus(errno);
    if (!S_ISREG(info.st_mode)) return VX_E_INVALID;
    const uint64_t size = uint64_t(info.st_size);

    if (conn->parallelPut) {
        uint64_t block = 0;
        int32_t threads = 1;
        parallelSizing(conn, size, 1, &block, &threads);
        if (threads > 1)
            return vxs3par::putParallel(conn, bucket, pathText.c_str(), acl, grants, metadata,
                                        redirect, reducedRedundancy, nullptr, file.fd, size,
                                        block, threads, enc, u"putFileParallel");
    }
    return putFileNonThreaded(conn, bucket, pathText.c_str(), acl, grants, metadata, redirect,
                              reducedRedundancy, file.fd, size, enc);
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
