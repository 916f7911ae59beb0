// The DISK raw layer: open, close, read, write, flush, seek and tell of a
// local file, on POSIX descriptors.
//
// - Every read and write of a regular file (or block device) is positioned
//   (pread/pwrite) at the layer's own file pointer, which a positioned call
//   leaves just after the bytes it moved, as a synchronous file handle does.
//   Other files (pipes, terminals, character devices) are read and written
//   in sequence with read/write.
// - Share modes become advisory flock locks taken without waiting: a file
//   shared for reading and writing, or shared for reading and opened only to
//   read, takes a shared lock; every other open an exclusive one.  A lock
//   held elsewhere answers 0x80bfe807.
// - Resource shortages (EAGAIN, ENOMEM, ENOBUFS) are retried every 100 ms,
//   at most 100 times.
// - The handle's readAt and writeAt slots move bytes at an offset with the
//   same calls, retries and byte counts, without touching the file pointer
//   or taking a lock, so that several threads may work on one handle.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "internal.h"

namespace ioe {

namespace {

// Values handed to the file-tracking service (the system's classic numbers).
constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u;
constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4;
constexpr uint32_t kShareRead = 1, kShareWrite = 2;
constexpr uint32_t kAttributeNormal = 0x80, kSequentialScan = 0x08000000u,
                   kRandomAccess = 0x10000000u, kWriteThrough = 0x80000000u;

struct DiskRaw {
    int fd;
    uint32_t seekable;      // regular file or block device: positioned I/O
    int64_t filePointer;
    vxmkTrackedFile *tracked;
    uint32_t counting;      // byte counts go to the tracking service
    uint32_t reserved;
};

DiskRaw *raw(Handle *h) { return static_cast<DiskRaw *>(h->raw); }

// Every 100 ms, at most 100 times: true while another try is due.
bool retryShortage(Handle *h, int *retries) {
    if (*retries >= kRetryLimit) return false;
    ++*retries;
    sys(h->instance).sleepMilliseconds(kRetryMilliseconds);
    return true;
}

bool noRandomAccess(vxioeInstance *inst) {
    std::u16string v;
    return environment(inst, u"KIV_NO_RANDOM_ACCESS", v) && !v.empty() && v[0] == u'1';
}

vxStatus diskOpen(Handle *h, vxioeCallContext *ctx) {
    vxioeInstance *inst = h->instance;
    bool isNew = (h->flags & VXIOE_OPEN_NEW) != 0;
    uint32_t access, disposition, attributes, share;
    int flags = O_CLOEXEC | O_NOCTTY;
    switch (h->mode) {
    case VXIOE_MODE_INPUT:
        access = kGenericRead;
        disposition = kOpenExisting;
        share = kShareRead;
        flags |= O_RDONLY;
        break;
    case VXIOE_MODE_OUTPUT:
        access = kGenericWrite;
        disposition = isNew ? kCreateNew : kCreateAlways;
        share = 0;
        flags |= O_WRONLY | O_CREAT | (isNew ? O_EXCL : 0);
        break;
    default:  // append, update
        access = kGenericRead | kGenericWrite;
        disposition = isNew ? kCreateNew : kOpenAlways;
        share = 0;
        flags |= O_RDWR | O_CREAT | (isNew ? O_EXCL : 0);
        break;
    }
    bool randomHint = !h->sequential && !noRandomAccess(inst);
    if (h->mode == VXIOE_MODE_UPDATE)
        attributes = kAttributeNormal;
    else if (h->sequential)
        attributes = kSequentialScan | kAttributeNormal;
    else
        attributes = (randomHint ? kRandomAccess : 0) | kAttributeNormal;
    switch (h->shareMode) {
    case 1:
    case 4: share = kShareRead | kShareWrite; break;
    case 2: share = kShareRead; break;
    case 3: share = 0; break;
    default: break;
    }
    if (h->flags & VXIOE_OPEN_WRITE_THROUGH) {
        attributes |= kWriteThrough;
        flags |= O_DSYNC;
    }
    int lockOp = LOCK_EX;
    if (share == (kShareRead | kShareWrite) || (share == kShareRead && h->mode == VXIOE_MODE_INPUT))
        lockOp = LOCK_SH;

    auto *r = static_cast<DiskRaw *>(vxmkPoolAlloc(h->pool, sizeof(DiskRaw), VX_ALLOC_ZERO));
    if (!r) {
        report(inst, VX_E_NOMEM, ctx);
        return VX_E_NOMEM;
    }
    r->fd = -1;
    auto fail = [&](vxStatus st) {
        if (r->fd >= 0) sys(inst).close(r->fd);
        vxmkPoolFree(h->pool, r);
        return st;
    };
    std::u16string full(h->fullPath, h->fullPathLength);
    std::string path;
    vxStatus st = pathBytes(inst, full, path, ctx);
    if (st != VX_OK) return fail(st);
    vxmkKernelFileHook(inst->kernel, h->fullPath, h->fullPathLength);

    // Opened without waiting: a named pipe with no peer would otherwise hold
    // the open forever (input), and for output it answers ENXIO, which is
    // "not ready".  Reads and writes block as usual once it is open.
    int fd = sys(inst).open(path.c_str(), flags | O_NONBLOCK, 0666);
    if (fd < 0) {
        int e = errno;
        switch (errClass(e)) {
        case Err::NotFound: st = VXIOE_E_NOTFOUND; break;
        case Err::Access: st = VXIOE_E_ACCESS; break;
        case Err::Sharing: st = VXIOE_E_SHARING; break;
        case Err::Exists: st = VXIOE_E_EXISTS; break;
        case Err::IsDir: st = VXIOE_E_NOTDIR; break;
        case Err::TooLong: st = VXIOE_E_TOOLONG; break;
        case Err::NotReady: st = VXIOE_E_NOTREADY; break;
        default:
            reportSystemError(inst, e, ctx);
            return fail(VXIOE_E_RESOURCE);
        }
        report(inst, st, ctx, full);
        return fail(st);
    }
    r->fd = fd;
    struct stat sb;
    if (::fstat(fd, &sb) != 0) {
        reportSystemError(inst, errno, ctx);
        return fail(VXIOE_E_RESOURCE);
    }
    if (S_ISDIR(sb.st_mode)) {
        report(inst, VXIOE_E_NOTDIR, ctx, full);
        return fail(VXIOE_E_NOTDIR);
    }
    {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            reportSystemError(inst, errno, ctx);
            return fail(VXIOE_E_RESOURCE);
        }
    }
    r->seekable = S_ISREG(sb.st_mode) || S_ISBLK(sb.st_mode);
    if (sys(inst).flock(fd, lockOp | LOCK_NB) != 0) {
        int e = errno;
        if (e == EWOULDBLOCK) {
            report(inst, VXIOE_E_SHARING, ctx, full);
            return fail(VXIOE_E_SHARING);
        }
        // Files that cannot be locked (some devices and file systems) are used unlocked.
        if (e != EINVAL && e != ENOLCK && e != EOPNOTSUPP) {
            reportSystemError(inst, e, ctx);
            return fail(VXIOE_E_RESOURCE);
        }
    }
    if (disposition == kCreateAlways && S_ISREG(sb.st_mode) && sb.st_size != 0) {
        // Truncated only once the lock is held, so a refused open changes nothing.
        if (sys(inst).ftruncate(fd, 0) != 0) {
            int e = errno;
            if (errClass(e) == Err::Access) {
                report(inst, VXIOE_E_ACCESS, ctx, full);
                return fail(VXIOE_E_ACCESS);
            }
            reportSystemError(inst, e, ctx);
            return fail(VXIOE_E_RESOURCE);
        }
    }
    if (S_ISREG(sb.st_mode)) {
        if (h->sequential)
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        else if (randomHint)
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    }

    vxmkFileTracker *tracker = inst->kernel->kernelFileTracker;
    if (tracker) {
        vxmkTrackRecord rec{};
        rec.name = h->name;
        rec.nameLength = h->nameLength;
        rec.flagsAndAttributes = attributes;
        rec.shareMode = share;
        rec.desiredAccess = access;
        rec.creationDisposition = disposition;
        vxStatus ts = VX_OK;
        r->tracked = vxmkFileTrackerTrackOpen(tracker, &rec, 1, ctx ? ctx->sink : nullptr, &ts);
        if (!r->tracked) {
            // A refusal always fails the open with a status, never with 0.
            if (ts == VX_OK) ts = VXIOE_E_RESOURCE;
            report(inst, ts, ctx, full);
            return fail(ts);
        }
    }
    r->counting = byteCounts(inst) ? 1 : 0;
    if (h->mode == VXIOE_MODE_APPEND) {
        r->filePointer = r->seekable ? int64_t(sb.st_size) : 0;
        h->kept = r->filePointer;
    }
    h->raw = r;
    return VX_OK;
}

vxStatus diskClose(Handle *h, vxioeCallContext *ctx) {
    DiskRaw *r = raw(h);
    if (!r) return VXIOE_E_NOHANDLE;
    vxStatus st = VX_OK;
    if (r->fd > 2) {
        if (sys(h->instance).close(r->fd) != 0) {
            // The descriptor is gone either way; a lost write is still a failure.
            int e = errno;
            if (e != EINTR) {
                if (errClass(e) == Err::DiskFull) {
                    st = VXIOE_E_DISKFULL;
                    report(h->instance, st, ctx);
                } else {
                    reportSystemError(h->instance, e, ctx);
                    st = VXIOE_E_SYSTEM;
                }
            }
        }
    }
    if (r->tracked && h->instance->kernel->kernelFileTracker) vxmkFileTrackerClose(r->tracked);
    vxmkPoolFree(h->pool, r);
    h->raw = nullptr;
    return st;
}

// count bytes from start (in sequence for a file that cannot be positioned);
// *total the bytes read.  The file pointer is the caller's to move.
vxStatus readRange(Handle *h, DiskRaw *r, uint8_t *out, uint64_t count, int64_t start,
                   uint64_t *total, vxioeCallContext *ctx) {
    vxioeSystemCalls &s = sys(h->instance);
    uint64_t done = 0;
    int retries = 0;
    vxStatus st = VX_OK;
    while (done < count) {
        int64_t n = r->seekable ? s.pread(r->fd, out + done, count - done, start + int64_t(done))
                                : s.read(r->fd, out + done, count - done);
        if (n > 0) {
            done += uint64_t(n);
            if (!r->seekable) break;
            continue;
        }
        if (n == 0) break;
        int e = errno;
        if (e == EINTR) continue;
        Err c = errClass(e);
        if (c == Err::Resource) {
            if (retryShortage(h, &retries)) continue;
            st = VXIOE_E_RETRIES;
            report(h->instance, st, ctx);
        } else if (c == Err::NotReady) {
            st = VXIOE_E_NOTREADY;
            report(h->instance, st, ctx);
        } else {
            reportSystemError(h->instance, e, ctx);
            st = VXIOE_E_SYSTEM;
        }
        break;
    }
    if (r->counting && r->tracked) vxmkFileTrackerCounts(r->tracked, done, 0);
    *total = done;
    if (st != VX_OK) return st;
    if (done == count) return VX_OK;
    return done == 0 ? VXIOE_E_EOF : VXIOE_E_SHORT;
}

// All count bytes from start, or a failure; *total the bytes written.
vxStatus writeRange(Handle *h, DiskRaw *r, const uint8_t *in, uint64_t count, int64_t start,
                    uint64_t *total, vxioeCallContext *ctx) {
    vxioeSystemCalls &s = sys(h->instance);
    uint64_t done = 0;
    int retries = 0;
    vxStatus st = VX_OK;
    while (done < count) {
        int64_t n = r->seekable ? s.pwrite(r->fd, in + done, count - done, start + int64_t(done))
                                : s.write(r->fd, in + done, count - done);
        if (n > 0) {
            done += uint64_t(n);
            continue;
        }
        int e = n == 0 ? ENOSPC : errno;
        if (e == EINTR) continue;
        Err c = errClass(e);
        if (c == Err::DiskFull) {
            st = VXIOE_E_DISKFULL;
            report(h->instance, st, ctx);
        } else if (c == Err::Resource) {
            if (retryShortage(h, &retries)) continue;
            st = VXIOE_E_RETRIES;
            report(h->instance, st, ctx);
        } else if (c == Err::NotReady) {
            st = VXIOE_E_NOTREADY;
            report(h->instance, st, ctx);
        } else {
            reportSystemError(h->instance, e, ctx);
            st = VXIOE_E_SYSTEM;
        }
        break;
    }
    if (r->counting && r->tracked) vxmkFileTrackerCounts(r->tracked, 0, done);
    *total = done;
    return st;
}

vxStatus diskRead(Handle *h, void *buffer, uint64_t count, uint64_t *got,
                  const int64_t *position, vxioeCallContext *ctx) {
    if (got) *got = 0;
    DiskRaw *r = raw(h);
    if (!r) return VXIOE_E_NOHANDLE;
    if (count == 0) return VX_OK;
    int64_t start = position ? *position : r->filePointer;
    uint64_t total = 0;
    vxStatus st = readRange(h, r, static_cast<uint8_t *>(buffer), count, start, &total, ctx);
    r->filePointer = start + int64_t(total);
    if (got) *got = total;
    return st;
}

vxStatus diskWrite(Handle *h, const void *data, uint64_t count, uint64_t *written,
                   const int64_t *position, vxioeCallContext *ctx) {
    if (written) *written = 0;
    DiskRaw *r = raw(h);
    if (!r) return VXIOE_E_NOHANDLE;
    if (count == 0) return VX_OK;
    int64_t start = position ? *position : r->filePointer;
    uint64_t total = 0;
    vxStatus st =
        writeRange(h, r, static_cast<const uint8_t *>(data), count, start, &total, ctx);
    r->filePointer = start + int64_t(total);
    if (written) *written = total;
    return st;
}

// The positioned slots of the handle: the raw handle record is only read.
DiskRaw *positionedRaw(vxioeFile *f, const void *bytes, uint64_t count, int64_t offset,
                       vxioeCallContext *ctx, vxStatus *st) {
    Handle *h = H(f);
    DiskRaw *r = raw(h);
    if (!r) {
        *st = VXIOE_E_NOHANDLE;
    } else if (!r->seekable) {
        *st = VXIOE_E_NOTAVAIL;
        report(h->instance, *st, ctx, h->name, int64_t(h->nameLength));
    } else if (offset < 0 || uint64_t(INT64_MAX - offset) < count) {
        *st = VXIOE_E_SEEK;
        report(h->instance, *st, ctx);
    } else if (count && !bytes) {
        *st = VXIOE_E_NONAME;
        report(h->instance, *st, ctx);
    } else {
        *st = VX_OK;
        return r;
    }
    return nullptr;
}

vxStatus diskReadAt(vxioeFile *f, void *buffer, uint64_t count, int64_t offset, uint64_t *done,
                    vxioeCallContext *ctx) {
    if (done) *done = 0;
    if (!f) return VXIOE_E_NOHANDLE;
    vxStatus st;
    DiskRaw *r = positionedRaw(f, buffer, count, offset, ctx, &st);
    if (!r || count == 0) return st;
    uint64_t total = 0;
    st = readRange(H(f), r, static_cast<uint8_t *>(buffer), count, offset, &total, ctx);
    if (done) *done = total;
    return st;
}

vxStatus diskWriteAt(vxioeFile *f, const void *data, uint64_t count, int64_t offset,
                     uint64_t *done, vxioeCallContext *ctx) {
    if (done) *done = 0;
    if (!f) return VXIOE_E_NOHANDLE;
    vxStatus st;
    DiskRaw *r = positionedRaw(f, data, count, offset, ctx, &st);
    if (!r || count == 0) return st;
    uint64_t total = 0;
    st = writeRange(H(f), r, static_cast<const uint8_t *>(data), count, offset, &total, ctx);
    if (done) *done = total;
    return st;
}

vxStatus readAtUnavailable(vxioeFile *f, void *, uint64_t, int64_t, uint64_t *done,
                           vxioeCallContext *) {
    if (done) *done = 0;
    return f ? VXIOE_E_NOTAVAIL : VXIOE_E_NOHANDLE;
}

vxStatus writeAtUnavailable(vxioeFile *f, const void *, uint64_t, int64_t, uint64_t *done,
                            vxioeCallContext *) {
    if (done) *done = 0;
    return f ? VXIOE_E_NOTAVAIL : VXIOE_E_NOHANDLE;
}

vxStatus diskFlush(Handle *h) {
    DiskRaw *r = raw(h);
    if (!r) return VXIOE_E_NOHANDLE;
    if (!r->seekable) return VX_OK;  // pipes and devices hold nothing to flush
    if (sys(h->instance).fsync(r->fd) == 0) return VX_OK;
    int e = errno;
    if (e == EINVAL || e == EROFS) return VX_OK;
    return errClass(e) == Err::DiskFull ? VXIOE_E_DISKFULL : VXIOE_E_RESOURCE;
}

// Absolute (flags 0), to the start (1), to the end (2) or relative to the
// file pointer (4).  A target before the start is refused and changes nothing.
vxStatus diskSeek(Handle *h, int64_t *position, uint32_t flags, vxioeCallContext *ctx) {
    DiskRaw *r = raw(h);
    if (!r) return VXIOE_E_NOHANDLE;
    int64_t target;
    if (flags & VXIOE_SEEK_START) {
        target = 0;
    } else if (flags & VXIOE_SEEK_END) {
        struct stat sb;
        if (!r->seekable || ::fstat(r->fd, &sb) != 0) {
            reportSystemError(h->instance, r->seekable ? errno : ESPIPE, ctx);
            if (position) *position = -1;
            return VXIOE_E_SYSTEM;
        }
        target = int64_t(sb.st_size);
    } else {
        int64_t given = position ? *position : 0;
        if (flags & VXIOE_SEEK_RELATIVE) {
            if (given > 0 && r->filePointer > INT64_MAX - given) target = -1;
            else target = r->filePointer + given;
        } else {
            target = given;
        }
    }
    if (target < 0) {
        report(h->instance, VXIOE_E_SEEK, ctx);
        if (position) *position = -1;
        return VXIOE_E_SEEK;
    }
    if (!r->seekable && target != r->filePointer) {
        reportSystemError(h->instance, ESPIPE, ctx);
        if (position) *position = -1;
        return VXIOE_E_SYSTEM;
    }
    r->filePointer = target;
    if (position) *position = target;
    return VX_OK;
}

vxStatus diskTell(Handle *h, int64_t *position, vxioeCallContext *) {
    DiskRaw *r = raw(h);
    if (!r) return VXIOE_E_NOHANDLE;
    if (position) *position = h->kept != 0 ? h->kept : r->filePointer;
    return VX_OK;
}

}  // namespace

const RawOps kDiskRawOps = {diskOpen, diskClose, diskRead, diskWrite, diskFlush, diskSeek, diskTell};

void installPositioned(Handle *h) {
    const bool disk = h->typeIndex == VXIOE_TYPE_DISK || h->typeIndex == VXIOE_TYPE_UNNAMED;
    h->pub.readAt = disk ? diskReadAt : readAtUnavailable;
    h->pub.writeAt = disk ? diskWriteAt : writeAtUnavailable;
}

int diskDescriptor(Handle *h) {
    if (!h || !h->raw || (h->typeIndex != VXIOE_TYPE_DISK && h->typeIndex != VXIOE_TYPE_UNNAMED))
        return -1;
    return raw(h)->fd;
}

}  // namespace ioe
