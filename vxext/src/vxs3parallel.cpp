// The parallel transfer engine: multipart uploads whose parts are sent by
// several workers at once, and ranged downloads fetched by several workers,
// from and into memory or a local file.
//
// Uploads: the calling thread is worker 1 on the caller's connection;
// workers 2..n are kernel threads "vxs3 write thread", held until their
// start event is posted, each on its own clone of the connection.  All share
// one abort handle over the event "vxs3 transfer abort event": the first
// worker that fails posts it with its status, every worker tests it before
// each part, and every part request installs it on its HTTP connection, so
// a blocked socket wait ends with TLSPIPE_ABORTED.  An upload that does not
// complete is aborted on the service.
//
// Downloads: every worker is a new kernel thread "vxs3 read thread" on its
// own clone; the workers take the planned byte ranges in offset order, the
// next free worker the next range, until none is left or one has failed;
// the caller waits for every exit event.
//
// Memory does not grow with the object: a transfer from or into memory
// sends and receives straight from the caller's bytes; a file transfer
// gives each worker one piece buffer and moves the bytes through the file
// engine's positioned reads and writes at the part's offsets (no file
// position is shared between workers, so they share one open file).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vxs3accel.h"
#include "vxs3error.h"
#include "vxs3parallel.h"
#include "vxs3xml.h"
#include "vxioe.h"

using std::string;
using std::string_view;
using vxs3comm::Encryption;
using vxs3comm::Outcome;
using vxs3comm::Reply;
using vxs3comm::Request;

using vxs3par::kPiece;
using vxs3par::readAt;
using vxs3par::writeAt;
using vxs3par::hashFileRange;

// The piece a download worker receives and then writes to the file: small
// enough that the write copies it from the processor's cache, which keeps
// the file's write lock (one for all workers) held briefly.
constexpr uint64_t kReceivePiece = 1024 * 1024;

namespace vxs3par {

vxStatus readAt(vxioeFile *file, uint8_t *buffer, uint64_t length, uint64_t offset) {
    uint64_t done = 0;
    return file->readAt(file, buffer, length, int64_t(offset), &done, nullptr);
}

vxStatus writeAt(vxioeFile *file, const uint8_t *buffer, uint64_t length, uint64_t offset) {
    uint64_t done = 0;
    return file->writeAt(file, buffer, length, int64_t(offset), &done, nullptr);
}

// *out = the lower-case hexadecimal SHA-256 of length file bytes from offset.
vxStatus hashFileRange(vxs3Connection *conn, vxioeFile *file, uint64_t offset, uint64_t length,
                       uint8_t *buffer, VXU8String **out) {
    std::unique_ptr<uint8_t[]> own;
    if (!buffer) {
        own.reset(new uint8_t[kPiece]);
        buffer = own.get();
    }
    *out = nullptr;
    vxs3Instance *inst = conn->instance;
    wbclientInstance *wb = inst->wbclient;
    vxmkPool *pool = conn->header.pool;
    sha256Cipher *ctx = nullptr;
    vxStatus st = wb->wbClientNewSHA256(inst->instanceInterface, wb->vxeeam, pool, &ctx);
    if (st != VX_OK || !ctx) return st != VX_OK ? st : VX_E_NOMEM;
    uint64_t done = 0;
    while (st == VX_OK && done < length) {
        const uint64_t n = std::min(kPiece, length - done);
        st = readAt(file, buffer, n, offset + done);
        if (st == VX_OK) st = ctx->sha256Update(ctx, buffer, n);
        done += n;
    }
    uint8_t *digest = nullptr;
    uint64_t digestLength = 0;
    if (st == VX_OK) st = ctx->sha256Final(ctx, pool, &digest, &digestLength);
    vxObjectRelease(ctx);
    if (st != VX_OK) return st;
    static const char hex[] = "0123456789abcdef";
    string text;
    for (uint64_t i = 0; i < digestLength; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    vxmkPoolFree(pool, digest);
    *out = vxs3lib::newString(inst, pool, text);
    return *out ? VX_OK : VX_E_NOMEM;
}

}  // namespace vxs3par

namespace {

using vxs3lib::guarded;

vxmkLogger *logOf(vxs3Connection *conn) { return vxs3comm::loggerOf(conn); }
bool showing(vxs3Connection *conn) { return conn->instance->showParallel != 0; }

struct Clone {
    vxs3Connection *conn = nullptr;
    ~Clone() {
        if (conn) vxObjectRelease(conn);
    }
};

using vxs3lib::HttpRef;

// The HTTP connection and target of a worker: the connection's own, or the
// bucket's accelerate endpoint when acceleration is enabled.
struct Target {
    HttpRef accel;
    string path;
    const char *bucket = nullptr;
    wbclientConnection *http = nullptr;
};

vxStatus workerTarget(vxs3Connection *conn, int32_t accelState, const char *bucket,
                      const char *path, Target &t) {
    t.path = path;
    t.bucket = bucket;
    t.http = conn->httpConnection;
    if (accelState != VXS3_ACCELERATE_ENABLED) return VX_OK;
    vxStatus st =
        vxs3accel::createAccelerateConnection(conn, conn->header.pool, bucket, &t.accel.http);
    if (st != VX_OK) return st;
    vxs3accel::acceleratedTarget(conn, bucket, path, t.path, &t.bucket);
    t.http = t.accel.http;
    return VX_OK;
}

struct HashRef {
    VXU8String *s = nullptr;
    ~HashRef() { vxs3lib::drop(s); }
};

// ---- upload workers ------------------------------------------------------------

struct UploadShared {
    vxs3Connection *conn = nullptr;
    const char *bucket = nullptr;
    const char *path = nullptr;
    string uploadId;
    const uint8_t *data = nullptr;  // memory source, or none
    vxioeFile *file = nullptr;      // file source
    Encryption enc;
    int32_t accelState = 0;
    VXHandleInstance *abort = nullptr;
    std::vector<string> etags;      // item i: part i + 1; each written by its worker only
};

// The last error text of a worker's own connection when the worker failed:
// the caller's connection takes it over when that failure ends the transfer.
std::string failureText(vxStatus status, const vxs3Connection *use) {
    const VXU8String *t = status != VX_OK && use ? use->lastErrorText : nullptr;
    return t && t->chars ? std::string(t->chars, t->length) : std::string();
}

void takeOverText(vxs3Connection *conn, const std::string &text) {
    if (!text.empty()) vxs3SetErrorText(conn, text.data(), text.size());
}

struct UploadWorker {
    UploadShared *shared = nullptr;
    int32_t number = 0;
    std::vector<vxs3plan::PlannedPart> parts;
    vxStatus status = VX_OK;
    std::string errorText;       // failureText of its connection
    bool aborted = false;
    vxs3Connection *clone = nullptr;  // workers 2..n: made by the caller before they start
    vxmkThread *thread = nullptr;
    vxmkEvent *start = nullptr;
    vxmkEvent *exit = nullptr;
};

bool abortPosted(VXHandleInstance *abort) {
    uint32_t value = 0;
    return vxmkEventTest(abort->event, &value) != 0;
}

vxStatus runUploadWorker(UploadWorker &w) {
    UploadShared &sh = *w.shared;
    vxmkLogger *logger = logOf(sh.conn);
    VX_LOG(logger, 3, VXS3_SRC_PARALLEL,
           u"vxs3WriteThread: Thread %d starting. %lld parts to write.", w.number,
           int64_t(w.parts.size()));
    // Worker 1 is the caller on its own connection; the others' clones were
    // made before any worker ran, since worker 1 changes the caller's
    // connection (its abort event) while the others start.
    vxs3Connection *use = w.number > 1 ? w.clone : sh.conn;
    if (!use) return VX_E_INVALID;
    Target target;
    vxStatus st = workerTarget(use, sh.accelState, sh.bucket, sh.path, target);
    if (st != VX_OK) return st;
    wbclientConnection *http = target.http;

    // The shared abort handle on the HTTP connection in use; the caller's
    // connection gets its own handle back afterwards.
    VXHandleInstance *previous = http->abortEvent;
    if (previous) vxObjectRetain(previous);
    st = http->wbClientSetAbortEvent(http, sh.abort);
    if (st != VX_OK) {
        if (previous) vxObjectRelease(previous);
        return st;
    }

    std::unique_ptr<uint8_t[]> buffer;
    if (sh.file) buffer.reset(new uint8_t[kPiece]);
    bool stopped = false;
    for (const auto &part : w.parts) {
        if (abortPosted(sh.abort)) {
            stopped = true;
            break;
        }
        VX_LOG(logger, 3, VXS3_SRC_PARALLEL, u"vxs3WriteThread: Thread %d uploading part %d.",
               w.number, part.number);
        HashRef hash;
        vxs3comm::BodyFn sendBody;
        const uint8_t *bytes = nullptr;
        if (sh.file) {
            st = hashFileRange(use, sh.file, part.offset, part.size, buffer.get(), &hash.s);
            uint8_t *piece = buffer.get();
            vxioeFile *file = sh.file;
            sendBody = [piece, file, part](wbclientConnection *h) -> vxStatus {
                uint64_t done = 0;
                while (done < part.size) {
                    const uint64_t n = std::min(kPiece, part.size - done);
                    vxStatus s = readAt(file, piece, n, part.offset + done);
                    if (s != VX_OK) return s;
                    s = h->wbClientSendData(h, piece, n);
                    if (s != VX_OK) return s;
                    done += n;
                }
                return VX_OK;
            };
        } else {
            bytes = sh.data + part.offset;
            st = vxs3comm::payloadHash(use, bytes, part.size, &hash.s);
        }
        if (st == VX_OK)
            VX_LOG(logger, 3, VXS3_SRC_PARALLEL,
                   u"vxs3WriteThread: Thread %d content SHA256 signature: %hs", part.number,
                   hash.s->chars);
        if (st == VX_OK)
            st = vxs3mp::uploadPart(use, target.accel.http, target.bucket, target.path.c_str(),
                                    sh.uploadId, part.number, bytes, part.size, hash.s, sendBody,
                                    sh.enc, sh.etags[size_t(part.number - 1)]);
        if (st != VX_OK) break;
    }
    http->wbClientSetAbortEvent(http, previous);
    if (previous) vxObjectRelease(previous);

    if (stopped) {
        VX_LOG(logger, 3, VXS3_SRC_PARALLEL,
               u"vxs3WriteThread: Thread %d stopped due to transfer abort.", w.number);
    } else if (st != VX_OK && st != TLSPIPE_ABORTED) {
        vxmkEventPost(sh.abort->event, st);  // stops the other workers
    }
    if (use != sh.conn) w.errorText = failureText(st, use);
    return st;
}

uint32_t writeThread(void *argument) {
    auto *w = static_cast<UploadWorker *>(argument);
    if (w->aborted) {
        VX_LOG(logOf(w->shared->conn), 2, VXS3_SRC_PARALLEL, u"Thread %d aborted.", w->number);
        w->status = VX_OK;
        return 0;
    }
    w->status = guarded([&] { return runUploadWorker(*w); });
    if (w->status != VX_OK && w->status != TLSPIPE_ABORTED)
        vxmkEventPost(w->shared->abort->event, w->status);
    VX_LOG(logOf(w->shared->conn), 3, VXS3_SRC_PARALLEL,
           u"vxs3WriteThread: Thread %d complete with status 0x%x", w->number, w->status);
    return 0;
}

// Releases a worker's thread (joining it) and events.
void releaseWorker(UploadWorker &w) {
    if (w.clone) vxObjectRelease(w.clone);
    w.clone = nullptr;
    if (w.thread) vxmkRelease(w.thread);
    if (w.start) vxmkRelease(w.start);
    if (w.exit) vxmkRelease(w.exit);
    w.thread = nullptr;
    w.start = nullptr;
    w.exit = nullptr;
}

// Held threads of a set-up that failed: released from their start without
// sending anything, then joined.
void releaseHeldWorkers(std::vector<UploadWorker> &workers) {
    vxmkTask *task = vxmkCurrentTask(moduleKernel);
    for (auto &w : workers) {
        if (!w.thread) continue;
        w.aborted = true;
        vxmkEventPost(w.start, 0);
        vxmkEvent *exit = w.exit;
        uint64_t index = 0;
        vxmkWaitEvents(task, 1, &exit, &index, 1, -1);
    }
    for (auto &w : workers) releaseWorker(w);
}

struct AbortHandle {
    VXHandleInstance *h = nullptr;
    ~AbortHandle() {
        if (h) vxObjectRelease(h);
    }
};

vxStatus makeAbortHandle(vxs3Connection *conn, AbortHandle &out) {
    vxmkEvent *event = vxmkCreateEvent(moduleKernel, nullptr, nullptr, "vxs3 transfer abort event");
    if (!event) return VX_E_NOMEM;
    VXInstance *vi = conn->instance->instanceInterface;
    vxStatus st = VX_OK;
    out.h = vi->vxInstanceWrapEvent(vi, conn->header.pool, event, &st);
    if (!out.h) {
        vxmkRelease(event);
        return st != VX_OK ? st : VX_E_NOMEM;
    }
    return VX_OK;
}

// Forwards the caller's abort event (an interrupted program) to the
// transfer's own, so that parts in flight stop too.  The watcher waits in
// steps of 250 ms until either event is posted; ending the transfer posts
// its own stop event.
struct AbortForward {
    vxmkEvent *from = nullptr;
    vxmkEvent *to = nullptr;
    vxmkEvent *done = nullptr;
    vxmkThread *thread = nullptr;

    static uint32_t watch(void *argument) {
        auto *f = static_cast<AbortForward *>(argument);
        vxmkEvent *events[2] = {f->from, f->done};
        vxmkTask *task = vxmkCurrentTask(moduleKernel);
        for (;;) {
            uint64_t index = 0;
            const vxStatus st = vxmkWaitEvents(task, 2, events, &index, 0, 250);
            if (st == VX_E_TIMEOUT) continue;
            if (st == VX_OK && index == 0) vxmkEventPost(f->to, TLSPIPE_ABORTED);
            return 0;
        }
    }
    vxStatus start(VXHandleInstance *caller, VXHandleInstance *own) {
        if (!caller) return VX_OK;
        from = caller->event;
        to = own->event;
        done = vxmkCreateEvent(moduleKernel, nullptr, nullptr, "vxs3 transfer done event");
        if (!done) return VX_E_NOMEM;
        vxmkThreadDescriptor d{watch, this, nullptr, nullptr};
        thread = vxmkCreateThread(moduleKernel, &d, nullptr, "vxs3 abort watcher");
        return thread ? VX_OK : VX_E_NOMEM;
    }
    ~AbortForward() {
        if (done) vxmkEventPost(done, 0);
        if (thread) vxmkRelease(thread);  // joins
        if (done) vxmkRelease(done);
    }
};

vxStatus putParallelBody(vxs3Connection *conn, const char *bucket, const char *path,
                         int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                         const char *redirect, uint8_t reducedRedundancy, const uint8_t *data,
                         vxioeFile *file, uint64_t size, int32_t threads,
                         const Encryption &enc) {
    vxmkLogger *logger = logOf(conn);
    if (threads < 1) threads = 1;
    vxs3comm::closeHttp(conn->httpConnection);

    const std::vector<vxs3plan::PlannedPart> plan =
        vxs3plan::planParts(size, threads, vxs3plan::configuredMaxChunk());
    if (plan.empty()) return VX_E_INVALID;  // callers send empty objects in one request
    for (const auto &p : plan)
        VX_LOG(logger, 3, VXS3_SRC_PARALLEL,
               u"putParallel: Thread %d will upload part %d (offset=%lld size=%lld)",
               p.worker + 1, p.number, int64_t(p.offset), int64_t(p.size));

    int32_t accel = 0;
    vxs3GetBucketAccelerate(conn, bucket, &accel);  // a failed query: the normal endpoint
    vxs3lib::drop(conn->lastErrorText);

    UploadShared sh;
    sh.conn = conn;
    sh.bucket = bucket;
    sh.path = path;
    sh.data = data;
    sh.file = file;
    sh.enc = enc;
    sh.accelState = accel;
    sh.etags.resize(plan.size());
    vxStatus st = vxs3mp::initiateUpload(conn, bucket, path, acl, grants, metadata, redirect,
                                         reducedRedundancy, enc, sh.uploadId);
    if (st != VX_OK) return st;

    auto abandon = [&](vxStatus failure) {
        VX_LOG(logger, 3, VXS3_SRC_PARALLEL, u"Upload aborted. Status %x.", failure);
        VX_LOG_STATUS(logger, 3, VXS3_SRC_PARALLEL, failure);
        // The service's text of the failure stays; the abort's own does not.
        VXU8String *kept = conn->lastErrorText;
        conn->lastErrorText = nullptr;
        vxs3mp::abortUpload(conn, bucket, path, sh.uploadId);
        vxs3lib::drop(conn->lastErrorText);
        conn->lastErrorText = kept;
        return failure;
    };

    AbortHandle abort;
    st = makeAbortHandle(conn, abort);
    if (st != VX_OK) return abandon(st);
    sh.abort = abort.h;
    AbortForward forward;
    st = forward.start(conn->httpConnection ? conn->httpConnection->abortEvent : nullptr, abort.h);
    if (st != VX_OK) return abandon(st);

    std::vector<UploadWorker> workers(static_cast<size_t>(threads));
    try {
        for (int32_t k = 0; k < threads; ++k) {
            workers[size_t(k)].shared = &sh;
            workers[size_t(k)].number = k + 1;
        }
        for (const auto &p : plan) workers[size_t(p.worker)].parts.push_back(p);
    } catch (...) {
        return abandon(VX_E_NOMEM);
    }

    // Workers 2..n, held until their start events are posted.
    for (int32_t k = 1; k < threads && st == VX_OK; ++k) {
        UploadWorker &w = workers[size_t(k)];
        st = vxs3ConnectionClone(conn->header.pool, conn, &w.clone);
        if (st != VX_OK) break;
        w.start = vxmkCreateEvent(moduleKernel, nullptr, nullptr, "vxs3 thread start event");
        w.exit = vxmkCreateEvent(moduleKernel, nullptr, nullptr, "vxs3 thread exit event");
        if (!w.start || !w.exit) {
            st = VX_E_NOMEM;
            break;
        }
        vxmkThreadDescriptor d{writeThread, &w, w.start, w.exit};
        w.thread = vxmkCreateThread(moduleKernel, &d, nullptr, "vxs3 write thread");
        if (!w.thread) st = VX_E_NOMEM;
    }
    if (st != VX_OK) {
        releaseHeldWorkers(workers);
        return abandon(st);
    }

    if (showing(conn)) fprintf(stderr, "%s\n", file ? "Sending file in parallel." : "Sending data in parallel.");
    for (int32_t k = 1; k < threads; ++k) vxmkEventPost(workers[size_t(k)].start, 0);
    writeThread(&workers[0]);
    if (threads > 1) {
        std::vector<vxmkEvent *> exits;
        for (int32_t k = 1; k < threads; ++k) exits.push_back(workers[size_t(k)].exit);
        uint64_t index = 0;
        vxmkWaitEvents(vxmkCurrentTask(moduleKernel), exits.size(), exits.data(), &index, 1, -1);
    }
    for (auto &w : workers) releaseWorker(w);

    vxStatus failure = VX_OK;
    for (const auto &w : workers) {
        if (w.status != VX_OK && w.status != TLSPIPE_ABORTED) {
            VX_LOG(logger, 3, VXS3_SRC_PARALLEL, u"Upload aborted. Thread %d failed with result %x.",
                   w.number, w.status);
            failure = w.status;
            takeOverText(conn, w.errorText);
            break;
        }
    }
    if (failure == VX_OK) {
        for (const auto &e : sh.etags) {
            if (e.empty()) {
                failure = abortPosted(sh.abort) ? TLSPIPE_ABORTED : VXS3_E_WRITE_PART_NO_ETAG;
                break;
            }
        }
    }
    if (failure != VX_OK) return abandon(failure);

    VX_LOG(logger, 2, VXS3_SRC_PARALLEL, u"completeUpload");
    st = vxs3mp::completeUpload(conn, bucket, path, sh.uploadId,
                                vxs3plan::completionBody(sh.etags), enc);
    if (st != VX_OK) return abandon(st);
    return VX_OK;
}

// ---- download workers --------------------------------------------------------------

struct DownloadShared {
    vxs3Connection *conn = nullptr;
    const char *bucket = nullptr;
    const char *path = nullptr;
    uint8_t *buffer = nullptr;   // memory destination (byte 0 = start), or none
    vxioeFile *file = nullptr;   // file destination (offset 0 = start)
    uint64_t start = 0;
    uint64_t objectSize = UINT64_MAX;
    Encryption enc;
    int32_t accelState = 0;
    std::vector<vxs3plan::PlannedRange> ranges;
    std::atomic<size_t> next{0};       // the first range no worker has taken
    std::atomic<bool> failed{false};   // a worker failed: no more ranges are taken
    // One worker writes to the file at a time: the file system lets only one
    // write into a file go on anyway, and a worker waiting here sleeps where
    // one waiting for the file system's lock spins on a processor.
    std::mutex writing;
};

struct DownloadWorker {
    DownloadShared *shared = nullptr;
    int32_t number = 0;
    vxStatus status = VX_OK;
    vxStatus replyStatus = VX_OK;
    std::string errorText;       // failureText of its connection
    vxmkThread *thread = nullptr;
    vxmkEvent *exit = nullptr;
};

bool firstByteOf(string_view range, uint64_t &first) {
    if (range.substr(0, 6) != "bytes ") return false;
    range.remove_prefix(6);
    const size_t dash = range.find('-');
    if (dash == 0 || dash == string_view::npos) return false;
    for (char c : range.substr(0, dash))
        if (c < '0' || c > '9') return false;
    return vxs3xml::parseDecimalText(range.substr(0, dash), first) == VX_OK;
}

// One planned range (offset: the object's) fetched by a worker into the
// destination, through the request loop with its retries.
vxStatus fetchRange(DownloadWorker &w, vxs3Connection *use, Target &target, uint8_t *piece,
                    const uint64_t offset, const uint64_t length) {
    DownloadShared &sh = *w.shared;
    vxmkLogger *logger = logOf(sh.conn);
    const string range =
        "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
    VX_LOG(logger, 2, VXS3_SRC_PARALLEL, u"vxs3ReadThread: Thread %d reading range %hs.",
           w.number, range.c_str());
    if (showing(sh.conn))
        fprintf(stderr, "vxs3ReadThread: Thread %d reading range %s.\n", w.number, range.c_str());
    const uint64_t destination = offset - sh.start;

    Request r;
    r.conn = use;
    r.http = target.accel.http;
    r.method = "GET";
    r.bucket = target.bucket;
    r.path = target.path.c_str();
    r.addHeaders = [&](vxDictionaryObject *headers) {
        vxStatus s = VX_OK;
        if (sh.enc.key && !sh.enc.kmsKeyId)
            s = vxs3comm::addEncryptionHeaders(use, headers, sh.enc.key, sh.enc.algorithm,
                                               nullptr, nullptr, false);
        if (s == VX_OK) s = vxs3comm::setHeader(use, headers, "Range", range);
        return s;
    };
    r.logRetry = [&](int, vxStatus status, bool) {
        VX_LOG(logger, 3, VXS3_SRC_PARALLEL,
               u"vxs3ReadThread: Thread %d failed with result 0x%x. Retrying.", w.number, status);
        if (showing(sh.conn))
            fprintf(stderr, "vxs3ReadThread: Thread %d failed with result 0x%x. Retrying.\n",
                    w.number, status);
    };
    r.onReply = [&](Reply &reply) -> Outcome {
        w.replyStatus = reply.rowStatus();
        if (reply.code == 404) return vxs3comm::notFound(reply);
        if (reply.code != 200 && reply.code != 206) return vxs3comm::errorReply(reply);
        bool present = false;
        uint64_t claimed = 0;
        vxStatus s = vxs3comm::contentLengthOf(reply, &present, &claimed);
        if (s != VX_OK) {
            vxs3comm::closeHttp(reply.http);
            return Outcome::done(s);
        }
        if (!present) {
            vxs3comm::closeHttp(reply.http);
            return Outcome::done(VXS3_E_FILE_NOLENGTH);
        }
        if (reply.code == 206) {
            string_view cr;
            uint64_t first = 0;
            if (!reply.header("Content-Range", cr) || !firstByteOf(cr, first) ||
                first != offset) {
                vxs3comm::closeHttp(reply.http);
                return Outcome::done(VX_E_FAIL);  // not the bytes asked for
            }
        } else if (offset != 0 || sh.objectSize != length) {
            // A 200 is the whole object: taken only when that is the range.
            vxs3comm::closeHttp(reply.http);
            return Outcome::done(VX_E_FAIL);
        }
        if (claimed != length) {
            vxs3comm::closeHttp(reply.http);
            return Outcome::done(VX_E_ENDOFDATA);  // never past the block
        }
        uint64_t placed = 0;
        while (placed < length) {
            uint64_t n = 0;
            if (sh.buffer) {
                s = reply.http->wbClientReadInto(reply.http, sh.buffer + destination + placed,
                                                 length - placed, &n);
            } else {
                s = reply.http->wbClientReadInto(reply.http, piece,
                                                 std::min(kReceivePiece, length - placed), &n);
                if (s == VX_OK && n) {
                    vxStatus ws;
                    {
                        std::lock_guard<std::mutex> one(sh.writing);
                        ws = writeAt(sh.file, piece, n, destination + placed);
                    }
                    if (ws != VX_OK) {
                        vxs3comm::closeHttp(reply.http);
                        return Outcome::done(ws);  // a local write failure: not retried
                    }
                }
            }
            if (s == VX_E_ENDOFDATA) return Outcome::failed(TLSPIPE_CONNRESET);
            if (s != VX_OK) return Outcome::failed(s);
            placed += n;
        }
        return Outcome::done(VX_OK);
    };
    return vxs3comm::runRequestLoop(r);
}

vxStatus runDownloadWorker(DownloadWorker &w) {
    DownloadShared &sh = *w.shared;
    vxmkLogger *logger = logOf(sh.conn);
    VX_LOG(logger, 3, VXS3_SRC_PARALLEL, u"vxs3ReadThread: Thread %d starting.", w.number);
    if (showing(sh.conn)) fprintf(stderr, "vxs3ReadThread: Thread %d starting.\n", w.number);
    Clone clone;
    vxStatus st = vxs3ConnectionClone(sh.conn->header.pool, sh.conn, &clone.conn);
    if (st == VX_OK) {
        Target target;
        st = workerTarget(clone.conn, sh.accelState, sh.bucket, sh.path, target);
        std::unique_ptr<uint8_t[]> piece;
        if (st == VX_OK && sh.file) piece.reset(new uint8_t[kReceivePiece]);
        while (st == VX_OK && !sh.failed.load()) {
            const size_t k = sh.next.fetch_add(1);
            if (k >= sh.ranges.size()) break;
            const vxs3plan::PlannedRange &p = sh.ranges[k];
            st = fetchRange(w, clone.conn, target, piece.get(), sh.start + p.offset, p.length);
        }
    }
    w.errorText = failureText(st, clone.conn);
    VX_LOG(logger, 2, VXS3_SRC_PARALLEL, u"vxs3ReadThread: Thread %d exiting with result 0x%x",
           w.number, st);
    if (showing(sh.conn))
        fprintf(stderr, "vxs3ReadThread: Thread %d exiting with result 0x%x\n", w.number, st);
    return st;
}

uint32_t readThread(void *argument) {
    auto *w = static_cast<DownloadWorker *>(argument);
    w->status = guarded([&] { return runDownloadWorker(*w); });
    if (w->status != VX_OK) w->shared->failed.store(true);  // the others stop taking ranges
    return 0;
}

vxStatus getParallelBody(vxs3Connection *conn, const char *bucket, const char *path,
                         uint8_t *buffer, vxioeFile *file, uint64_t start, uint64_t length,
                         uint64_t objectSize, uint64_t block, uint64_t remainder,
                         int32_t threads, const Encryption &enc) {
    if (threads < 1 || length == 0) return VX_E_INVALID;
    if (block * uint64_t(threads - 1) + block + remainder != length) return VX_E_INVALID;
    if (!buffer && !file) return VX_E_INVALID;

    int32_t accel = 0;
    vxs3GetBucketAccelerate(conn, bucket, &accel);  // a failed query: the normal endpoint
    vxs3lib::drop(conn->lastErrorText);

    DownloadShared sh;
    sh.conn = conn;
    sh.bucket = bucket;
    sh.path = path;
    sh.buffer = buffer;
    sh.file = file;
    sh.start = start;
    sh.objectSize = objectSize;
    sh.enc = enc;
    sh.accelState = accel;
    sh.ranges = vxs3plan::planRanges(length, threads);
    for (size_t k = 0; k < sh.ranges.size(); ++k)
        VX_LOG(logOf(conn), 2, VXS3_SRC_PARALLEL, u"Read Part %d: Offset %lld Length %lld",
               int32_t(k + 1), int64_t(start + sh.ranges[k].offset),
               int64_t(sh.ranges[k].length));

    std::vector<DownloadWorker> workers(static_cast<size_t>(threads));
    vxStatus st = VX_OK;
    for (int32_t k = 0; k < threads; ++k) {
        workers[size_t(k)].shared = &sh;
        workers[size_t(k)].number = k + 1;
    }
    for (auto &w : workers) {
        w.exit = vxmkCreateEvent(moduleKernel, nullptr, nullptr, "vx3 thread exit event");
        if (!w.exit) {
            st = VX_E_FAIL;
            break;
        }
        vxmkThreadDescriptor d{readThread, &w, nullptr, w.exit};
        w.thread = vxmkCreateThread(moduleKernel, &d, nullptr, "vxs3 read thread");
        if (!w.thread) {
            st = VX_E_FAIL;
            break;
        }
    }
    if (st != VX_OK) sh.failed.store(true);  // the workers started take no more ranges
    std::vector<vxmkEvent *> exits;
    for (auto &w : workers)
        if (w.thread) exits.push_back(w.exit);
    if (!exits.empty()) {
        uint64_t index = 0;
        vxmkWaitEvents(vxmkCurrentTask(moduleKernel), exits.size(), exits.data(), &index, 1, -1);
    }
    for (auto &w : workers) {
        if (w.thread) vxmkRelease(w.thread);
        if (w.exit) vxmkRelease(w.exit);
        w.thread = nullptr;
        w.exit = nullptr;
    }
    if (st != VX_OK) return st;
    for (const auto &w : workers) {
        if (w.status != VX_OK) {
            takeOverText(conn, w.errorText);
            return w.status;
        }
    }
    return VX_OK;
}

}  // namespace

// ---- the engine's entries ---------------------------------------------------------------

namespace vxs3plan {

uint64_t namedWholeNumber(const char16_t *name, uint64_t fallback) {
    const uint64_t nameLength = std::char_traits<char16_t>::length(name);
    if (!moduleKernel || !vxmkNamedValueExists(moduleKernel, name, nameLength)) return fallback;
    char16_t text[255];
    uint64_t size = sizeof text;
    if (vxmkGetNamedValue(moduleKernel, name, nameLength, VX_NV_TEXT, text, &size) != VX_OK)
        return fallback;
    return parseWholeNumber(std::u16string_view(text, std::min<uint64_t>(size / 2, 255)),
                            fallback);
}

uint64_t configuredMaxChunk() { return namedWholeNumber(u"S3_MAX_CHUNK_SIZE", kDefaultMaxChunk); }

}  // namespace vxs3plan

namespace vxs3par {

vxStatus putParallel(vxs3Connection *conn, const char *bucket, const char *path, int32_t acl,
                     vxs3ACL *grants, vxDictionaryObject *metadata, const char *redirect,
                     uint8_t reducedRedundancy, const uint8_t *data, vxioeFile *file,
                     uint64_t size, uint64_t block, int32_t threads, const Encryption &enc,
                     const char16_t *name) {
    VX_LOG(logOf(conn), 3, VXS3_SRC_PARALLEL, u"%ls: Sending in parallel. threadCount=%d blockSize=%lld",
           name, threads, int64_t(block));
    return guarded([&] {
        return putParallelBody(conn, bucket, path, acl, grants, metadata, redirect,
                               reducedRedundancy, data, file, size, threads, enc);
    });
}

vxStatus getParallel(vxs3Connection *conn, const char *bucket, const char *path,
                     uint8_t *buffer, vxioeFile *file, uint64_t start, uint64_t length,
                     uint64_t objectSize, uint64_t block, uint64_t remainder, int32_t threads,
                     const Encryption &enc, const char16_t *name) {
    VX_LOG(logOf(conn), 2, VXS3_SRC_PARALLEL, u"%ls: blocksize=%lld remainder=%lld", name,
           int64_t(block), int64_t(remainder));
    if (file && showing(conn)) fprintf(stderr, "Reading file in parallel.\n");
    return guarded([&] {
        return getParallelBody(conn, bucket, path, buffer, file, start, length, objectSize, block,
                               remainder, threads, enc);
    });
}

}  // namespace vxs3par

vxStatus getDataParallel(vxs3Connection *conn, vxmkPool *pool, const char *bucket,
                         const char *path, void **data, uint64_t *size, uint64_t block,
                         uint64_t remainder, int32_t threads, const Encryption &enc) {
    *data = nullptr;
    const uint64_t length = *size;
    *size = 0;
    if (!pool || length == 0) return VX_E_INVALID;
    auto *buffer = static_cast<uint8_t *>(vxmkPoolAlloc(pool, length, 0));
    if (!buffer) return VX_E_NOMEM;
    vxStatus st = vxs3par::getParallel(conn, bucket, path, buffer, nullptr, 0, length, length,
                                       block, remainder, threads, enc, u"getDataParallel");
    if (st != VX_OK) {
        vxmkPoolFree(pool, buffer);
        return st;
    }
    *data = buffer;
    *size = length;
    return VX_OK;
}

vxStatus getDataRangeParallel(vxs3Connection *conn, const char *bucket, const char *path,
                              uint8_t *buffer, uint64_t start, uint64_t length, uint64_t block,
                              uint64_t remainder, int32_t threads, const Encryption &enc) {
    if (!buffer) return VX_E_INVALID;
    return vxs3par::getParallel(conn, bucket, path, buffer, nullptr, start, length, UINT64_MAX,
                                block, remainder, threads, enc, u"getDataRangeParallel");
}

vxStatus putDataParallel(vxs3Connection *conn, const char *bucket, const char *path,
                         int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                         const char *redirect, uint8_t reducedRedundancy, const uint8_t *data,
                         uint64_t size, uint64_t block, int32_t threads, const Encryption &enc) {
    if (!data && size) return VX_E_INVALID;
    return vxs3par::putParallel(conn, bucket, path, acl, grants, metadata, redirect,
                                reducedRedundancy, data, nullptr, size, block, threads, enc,
                                u"putDataParallel");
}

void parallelSizing(vxs3Connection *conn, uint64_t total, uint8_t upload, uint64_t *block,
                    int32_t *threads) {
    const vxs3plan::Sizing s = vxs3plan::uploadSizing(
        upload == 1 ? conn->putThreads : conn->getThreads, conn->minPartSize, total);
    *block = s.block;
    *threads = s.threads;
}
