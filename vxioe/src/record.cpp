// The record layer between a handle's callers and its raw layer: the
// record buffer's moves, binary records buffered (sequential) and direct,
// flush, seek, tell, truncate, position tokens, the stream open and close,
// and the installation of the record operations by format and access.
//
// The record buffer holds either read-ahead bytes or bytes waiting to be
// written, never both (see the invariants on Handle).  Whatever changes the
// position or the direction settles it first: pending bytes are written,
// read-ahead bytes are dropped together with the end-of-file mark, so a
// rewind reads the file again from its start.
//
// Direct operations may run on several threads at once: they move the kept
// position and settle the buffer only while they hold the position lock.
// Delimited and converted records are in delimited.cpp.
#include <errno.h>

#include <cstring>

#include "internal.h"
#include "memfile.h"

namespace ioe {

// A handle without a lock counts as acquired: status is VX_OK and release() then has nothing to
// undo. Callers must check status before touching the kept position or the buffer.
PositionLock::PositionLock(Handle *h) : lock(h->positionLock) {
    status = lock ? vxmkLockAcquire(lock, 1, 1) : VX_OK;
}

// Unlocks only what the constructor really acquired. Clearing the pointer makes a second call a
// no-op that returns VX_OK, so an explicit release can hand back the unlock status without a
// double unlock.
vxStatus PositionLock::release() {
    vxStatus st = VX_OK;
    if (lock && status == VX_OK) st = vxmkLockRelease(lock);
    lock = nullptr;
    return st;
}

// Sends the waiting bytes to the raw layer. The kept position is not touched, because placeBytes
// already counted these bytes when it took them in.
vxStatus writePending(Handle *h, vxioeCallContext *ctx) {
    if (h->bufferState != BUFFER_WRITING) return VX_OK;
    if (h->writePending == 0) {
        h->bufferState = BUFFER_EMPTY;
        return VX_OK;
    }
    uint64_t written = 0;
    vxStatus st = h->rawOps.write(h, h->buffer, h->writePending, &written, nullptr, ctx);
    if (written >= h->writePending) {
        h->writePending = 0;
        h->bufferState = BUFFER_EMPTY;
    } else if (written > 0) {
        // What did not go out stays pending, at the front of the buffer.
        std::memmove(h->buffer, h->buffer + written, h->writePending - written);
        // With 100 bytes pending and 60 written, the last 40 now sit at the front, writePending is
        // 40 and the state stays BUFFER_WRITING, so a later call resumes with exactly those bytes.
        h->writePending -= written;
    }
    return st;
}

void dropReadAhead(Handle *h) {
    if (h->bufferState == BUFFER_READING) {
        // The raw layer stands past the unread bytes, so it is moved back to where the caller is.
        // After reading ahead 8192 bytes and handing out 100, kept is 100 and the raw layer
        // returns from 8192 to 100. With nothing unread the two already agree and no seek is
        // needed.
        if (h->readAvailable > 0 && h->rawOps.seek) {
            int64_t back = h->kept;
            h->rawOps.seek(h, &back, 0, nullptr);
        }
        h->readAvailable = 0;
        h->readOffset = 0;
        h->bufferState = BUFFER_EMPTY;
    }
    // Cleared in every state: a file read to its end leaves the buffer BUFFER_EMPTY with the mark
    // still set.
    h->endOfFile = 0;
}

// Read-ahead bytes stay as they are, since the coming read can use them; just the opposite
// direction has to be settled.
vxStatus settleForRead(Handle *h, vxioeCallContext *ctx) {
    if (h->bufferState == BUFFER_WRITING) return writePending(h, ctx);
    return VX_OK;
}

// Must run before a write, so that the bytes land at the kept position and not behind the
// read-ahead. It cannot fail, and it leaves pending bytes alone so that consecutive writes keep
// collecting in the buffer.
void settleForWrite(Handle *h) {
    if (h->bufferState == BUFFER_READING) dropReadAhead(h);
    h->endOfFile = 0;
}

// A null position, or one equal to the kept position, costs nothing: the buffer and the
// end-of-file mark survive, so sequential callers may pass their position each time without losing
// the read-ahead.
vxStatus moveIfAsked(Handle *h, const int64_t *position, vxioeCallContext *ctx) {
    return position && *position != h->kept ? moveTo(h, *position, ctx) : VX_OK;
}

vxStatus missingArgument(Handle *h, vxioeCallContext *ctx) {
    report(h->instance, VXIOE_E_NONAME, ctx);
    return VXIOE_E_NONAME;
}

// Pending bytes go out first because they belong to the old position; if that fails, the position
// stays unchanged. The order matters: seeking first would write them at the target.
vxStatus moveTo(Handle *h, int64_t target, vxioeCallContext *ctx) {
    vxStatus st = writePending(h, ctx);
    if (st != VX_OK) return st;
    dropReadAhead(h);
    int64_t p = target;
    st = h->rawOps.seek(h, &p, 0, ctx);
    if (st != VX_OK) return st;
    // The raw seek may rewrite p, so the kept position takes what it reported, not what was asked
    // for.
    h->kept = p;
    // The byte-order mark is due again only after landing on offset 0 of a file that has one,
    // unless the caller opted out of its handling.
    h->bomDue = (p == 0 && h->bomLength > 0 && !(h->flags & VXIOE_OPEN_NO_BOM)) ? 1 : 0;
    return VX_OK;
}

// Reads until at least enough bytes are unread in the buffer or the file ends; want sizes the raw
// request, and enough is capped to it. It returns VX_OK at end of file too, so callers must look
// at readAvailable. The caller must keep want within bufferSize: otherwise a full buffer would
// leave room for 0 bytes while the loop still waits for more.
vxStatus fillBuffer(Handle *h, uint64_t want, vxioeCallContext *ctx, uint64_t enough) {
    if (enough > want) enough = want;
    while (h->readAvailable < enough && !h->endOfFile) {
        // Whole buffers of 8192 bytes, or at once what a longer record needs;
        // the unread bytes move to the front only when the rest has no room.
        uint64_t ask = want - h->readAvailable;
        if (ask < kBufferSize) ask = kBufferSize;
        // Take a buffer of 8192 with readOffset 8000 and 50 unread bytes: 142 bytes are free
        // behind them, less than the 8192 asked for. The 50 bytes move to the front, end becomes
        // 50 and the request is cut to 8142.
        if (h->readOffset > 0 && h->bufferSize - h->readOffset - h->readAvailable < ask) {
            if (h->readAvailable > 0)
                std::memmove(h->buffer, h->buffer + h->readOffset, h->readAvailable);
            h->readOffset = 0;
        }
        uint64_t end = h->readOffset + h->readAvailable;
        if (ask > h->bufferSize - end) ask = h->bufferSize - end;
        h->bufferState = BUFFER_READING;
        uint64_t got = 0;
        vxStatus st = h->rawOps.read(h, h->buffer + end, ask, &got, nullptr, ctx);
        // Counted before the status is examined, because a read that ends in end of file, a short
        // count or an error may still have delivered bytes.
        h->readAvailable += got;
        if (st == VXIOE_E_EOF) {
            // Just a mark, not an error: the unread bytes are still handed out, and the mark stops
            // further raw reads until a move or a write clears it.
            h->endOfFile = 1;
        } else if (st != VX_OK && st != VXIOE_E_SHORT) {
            return st;
        }
    }
    if (h->readAvailable == 0 && h->bufferState == BUFFER_READING) {
        h->bufferState = BUFFER_EMPTY;
        h->readOffset = 0;
    }
    return VX_OK;
}

// Takes in the whole record or stops at the first error. The kept position advances by what was
// accepted, buffered or written, so it may run ahead of the raw layer by writePending bytes.
// Read-ahead must have been dropped before, since the same buffer is filled from its front.
vxStatus placeBytes(Handle *h, const uint8_t *in, uint64_t length, vxioeCallContext *ctx) {
    uint64_t done = 0;
    while (done < length) {
        // The test for an empty queue keeps the bytes in order: a large piece may not overtake
        // those waiting. Without a buffer this branch is needed for any length, since room below
        // would be 0 and the loop would not advance.
        if (h->writePending == 0 && (h->bufferSize == 0 || length - done >= h->bufferSize)) {
            // Nothing is waiting: a piece of at least a buffer goes out as it is.
            uint64_t written = 0;
            vxStatus st = h->rawOps.write(h, in + done, length - done, &written, nullptr, ctx);
            done += written;
            h->kept += int64_t(written);
            if (st != VX_OK) return st;
            continue;
        }
        // With a buffer of 100, 30 bytes pending and a record of 120, 70 bytes fill the buffer and
        // it goes out; the other 50 are less than a buffer and stay pending. A record of 250 would
        // leave 180, which go straight to the raw layer.
        uint64_t room = h->bufferSize - h->writePending;
        uint64_t n = length - done < room ? length - done : room;
        std::memcpy(h->buffer + h->writePending, in + done, n);
        h->writePending += n;
        h->bufferState = BUFFER_WRITING;
        done += n;
        h->kept += int64_t(n);
        // A full buffer goes out with what it holds.
        if (h->writePending == h->bufferSize) {
            vxStatus st = writePending(h, ctx);
            if (st != VX_OK) return st;
        }
    }
    return VX_OK;
}

// ---- binary records -----------------------------------------------------------
vxStatus readBinaryBuffered(vxioeFile *f, void **record, uint64_t *length, void *,
                            const int64_t *position, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!record || !length) return missingArgument(h, ctx);
    uint64_t want = *length;
    *record = nullptr;
    *length = 0;
    if (!h->raw) return VXIOE_E_NOHANDLE;
    // The record must lie in one piece in the buffer, and fillBuffer relies on this limit.
    if (want > h->recordLength || !h->buffer || want > h->bufferSize) {
        report(h->instance, VXIOE_E_RECLEN, ctx);
        return VXIOE_E_RECLEN;
    }
    vxStatus st = settleForRead(h, ctx);
    if (st != VX_OK) return st;
    st = moveIfAsked(h, position, ctx);
    if (st != VX_OK) return st;
    // At a known end the raw layer is not asked again. The test follows the move because moving
    // clears the mark.
    if (h->endOfFile && h->readAvailable == 0) return VXIOE_E_EOF;
    st = fillBuffer(h, want, ctx);
    if (st != VX_OK) return st;
    if (h->readAvailable == 0) return want == 0 ? VX_OK : VXIOE_E_EOF;
    uint64_t n = want < h->readAvailable ? want : h->readAvailable;
    *record = h->buffer + h->readOffset;
    *length = n;
    h->readOffset += n;
    h->readAvailable -= n;
    h->kept += int64_t(n);
    // If 80 bytes are wanted and 50 are left, the caller gets those 50 and kept grows by 50; the
    // status is VXIOE_E_SHORT only when the open flags ask for it, otherwise VX_OK. The next read
    // reports the end of file.
    if (n < want && (h->flags & VXIOE_OPEN_REPORT_SHORT)) return VXIOE_E_SHORT;
    return VX_OK;
}

// The direct read: the bytes go to the caller's own buffer, whose address comes in through record,
// or else to the front of the record buffer. Position, pending bytes and read-ahead are handled
// under the position lock.
vxStatus readBinary(vxioeFile *f, void **record, uint64_t *length, void *,
                    const int64_t *position, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!record || !length) return missingArgument(h, ctx);
    uint64_t want = *length;
    *length = 0;
    uint8_t *target;
    if (h->flags & VXIOE_OPEN_CALLER_BUFFER) {
        target = static_cast<uint8_t *>(*record);
        if (!target) {
            report(h->instance, VXIOE_E_RESOURCE, ctx);
            return VXIOE_E_RESOURCE;
        }
    } else {
        *record = nullptr;
        // A read of 0 bytes is allowed even without a record buffer, hence the separate test on
        // want.
        if (want > h->recordLength || (want > 0 && (!h->buffer || want > h->bufferSize))) {
            report(h->instance, VXIOE_E_RECLEN, ctx);
            return VXIOE_E_RECLEN;
        }
        target = h->buffer;
    }
    if (!h->raw) return VXIOE_E_NOHANDLE;
    if (want == 0) {
        *record = target;
        return VX_OK;
    }
    // The buffer is settled under the lock: another thread may be writing
    // the same pending bytes or reading from the same read-ahead.
    PositionLock lock(h);
    if (lock.status != VX_OK) return lock.status;
    vxStatus st = settleForRead(h, ctx);
    if (st != VX_OK) return st;
    uint64_t total = 0;
    // Compared under the lock, since another thread may move kept. The position goes down with the
    // read itself; from position 500 with 200 bytes received, kept becomes 700.
    if (position && *position != h->kept) {
        dropReadAhead(h);
        uint64_t got = 0;
        st = h->rawOps.read(h, target, want, &got, position, ctx);
        total = got;
        h->kept = *position + int64_t(got);
    } else {
        // Bytes already read ahead come first.
        if (h->bufferState == BUFFER_READING && h->readAvailable > 0) {
            uint64_t n = want < h->readAvailable ? want : h->readAvailable;
            // The target may be the front of this same buffer, so the ranges can overlap and
            // memcpy would not do.
            std::memmove(target, h->buffer + h->readOffset, n);
            h->readOffset += n;
            h->readAvailable -= n;
            total = n;
        }
        if (h->readAvailable == 0 && h->bufferState == BUFFER_READING) {
            h->bufferState = BUFFER_EMPTY;
            h->readOffset = 0;
        }
        // Reached only once the read-ahead is used up, so reading into the record buffer cannot
        // overwrite unread bytes.
        if (total < want) {
            uint64_t got = 0;
            st = h->rawOps.read(h, target + total, want - total, &got, nullptr, ctx);
            total += got;
            // An end of file after some bytes is a short record, not an end. With 100 wanted, 30
            // read ahead and 20 more from the raw layer, the caller gets 50 bytes, and the
            // end-of-file status is left for a read that finds nothing.
            if (st == VXIOE_E_EOF && total > 0) st = VXIOE_E_SHORT;
        }
        h->kept += int64_t(total);
    }
    // Released explicitly so that a failed unlock can be reported; it takes precedence over the
    // read's status, though record and length are filled in either way.
    vxStatus ls = lock.release();
    *record = target;
    *length = total;
    if (ls != VX_OK) return ls;
    if (st == VXIOE_E_SHORT) return (h->flags & VXIOE_OPEN_REPORT_SHORT) ? VXIOE_E_SHORT : VX_OK;
    return st;
}

// A zero length returns before the position is looked at, so it does not move the file. Otherwise
// the move comes first, then the change of direction, and placeBytes can assume that no read-ahead
// is left in the buffer.
vxStatus writeBinaryBuffered(vxioeFile *f, const void *data, uint64_t length, void *,
                             const int64_t *position, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!h->raw) return VXIOE_E_NOHANDLE;
    if (length == 0) return VX_OK;
    if (!data) return missingArgument(h, ctx);
    vxStatus st = moveIfAsked(h, position, ctx);
    if (st != VX_OK) return st;
    settleForWrite(h);
    return placeBytes(h, static_cast<const uint8_t *>(data), length, ctx);
}

namespace {

// The direct write passes the data to the raw layer without copying it into the record buffer.
// Bytes still pending from earlier go out first, because they precede this record in the file.
vxStatus writeBinary(vxioeFile *f, const void *data, uint64_t length, void *,
                     const int64_t *position, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!h->raw) return VXIOE_E_NOHANDLE;
    if (length == 0) return VX_OK;
    if (!data) return missingArgument(h, ctx);
    PositionLock lock(h);
    if (lock.status != VX_OK) return lock.status;
    vxStatus st = writePending(h, ctx);
    if (st != VX_OK) return st;
    settleForWrite(h);
    uint64_t written = 0;
    st = h->rawOps.write(h, data, length, &written, position, ctx);
    // Counts what was really written, even when the write failed part way. A write at a given
    // position moves kept too: position 500 and 200 bytes written give 700.
    h->kept = (position ? *position : h->kept) + int64_t(written);
    vxStatus ls = lock.release();
    return ls != VX_OK ? ls : st;
}

// ---- flush, seek, tell, truncate, tokens ------------------------------------------
// Pending bytes are written for every handle, then the raw flush; the write's
// status wins.
vxStatus flushFile(vxioeFile *f) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!h->raw) return VXIOE_E_NOHANDLE;
    vxStatus st = writePending(h, nullptr);
    // Runs even when the pending bytes could not be written.
    vxStatus fs = h->rawOps.flush ? h->rawOps.flush(h) : VX_OK;
    return st != VX_OK ? st : fs;
}

// The position is both input and output: a null pointer means offset 0, and a failure stores -1.
// Pending bytes are written at the old position before anything moves.
vxStatus seekFile(vxioeFile *f, int64_t *position, uint32_t flags, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!h->raw) return VXIOE_E_NOHANDLE;
    vxStatus st = writePending(h, ctx);
    if (st != VX_OK) {
        if (position) *position = -1;
        return st;
    }
    // Puts the raw layer back at the caller's position, so the seek below starts from there and
    // not from the end of the read-ahead.
    dropReadAhead(h);
    int64_t p = position ? *position : 0;
    st = h->rawOps.seek(h, &p, flags, ctx);
    if (st != VX_OK) {
        if (position) *position = -1;
        h->bomDue = 0;
        return st;
    }
    h->kept = p;
    if (position) *position = p;
    h->bomDue = (p == 0 && h->bomLength > 0 && !(h->flags & VXIOE_OPEN_NO_BOM)) ? 1 : 0;
    return VX_OK;
}

vxStatus tellFile(vxioeFile *f, int64_t *position, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!h->raw) return VXIOE_E_NOHANDLE;
    if (!position) return VXIOE_E_NONAME;
    // The kept position already includes pending writes and excludes unread bytes, so it answers
    // directly. Only at 0 with an empty buffer is the raw layer asked.
    if (h->kept != 0 || h->bufferState != BUFFER_EMPTY) {
        *position = h->kept;
        return VX_OK;
    }
    return h->rawOps.tell(h, position, ctx);
}

// Cuts the file at the given position, or at the kept position without one, and leaves the handle
// standing there. It needs a disk descriptor and a mode other than input.
vxStatus truncateFile(vxioeFile *f, const int64_t *position, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!h->raw) return VXIOE_E_NOHANDLE;
    if (h->mode == VXIOE_MODE_INPUT) {
        report(h->instance, VXIOE_E_TRUNCINPUT, ctx);
        return VXIOE_E_TRUNCINPUT;
    }
    int fd = diskDescriptor(h);
    if (fd < 0) return VX_E_NOTAVAIL;
    int64_t p = position ? *position : h->kept;
    // Must precede the cut: bytes still pending would otherwise be written after it and could
    // lengthen the file again, and read-ahead from beyond the cut would still be handed out.
    vxStatus st = moveTo(h, p, ctx);
    if (st != VX_OK) return st;
    if (sys(h->instance).ftruncate(fd, p) != 0) {
        reportSystemError(h->instance, errno, ctx);
        return VXIOE_E_SYSTEM;
    }
    return VX_OK;
}

// Token and position are the same value, which is why one function serves both directions. If
// either pointer is null, nothing is copied and the result is still VX_OK.
vxStatus positionToken(vxioeFile *, const uint64_t *from, uint64_t *to) {
    if (from && to) *to = *from;
    return VX_OK;
}

vxStatus reservedSlot(vxioeFile *) { return VXIOE_E_NOTAVAIL; }
vxStatus seekUnavailable(vxioeFile *f, int64_t *position, uint32_t, vxioeCallContext *) {
    if (position) *position = -1;
    return f ? VXIOE_E_NOTAVAIL : VXIOE_E_NOHANDLE;
}
vxStatus tellUnavailable(vxioeFile *f, int64_t *position, vxioeCallContext *) {
    if (position) *position = -1;
    return f ? VXIOE_E_NOTAVAIL : VXIOE_E_NOHANDLE;
}

// ---- stream open and close -----------------------------------------------------------
// Raw open, byte-order mark, terminators and record buffer.  A failure
// leaves the raw layer closed.
vxStatus streamOpen(Handle *h, vxioeCallContext *ctx) {
    if (!h) return VXIOE_E_NOHANDLE;
    h->readAvailable = h->readOffset = h->writePending = 0;
    h->bufferState = BUFFER_EMPTY;
    h->endOfFile = 0;
    h->terminatorSelector = 2;
    h->kept = 0;
    vxStatus st = h->rawOps.open(h, ctx);
    if (st != VX_OK) return st;
    st = detectByteOrderMark(h, ctx);
    if (st == VX_OK) {
        takeMarkOfEncoding(h);
        st = setupTerminators(h, ctx);
    }
    // Delimited and converted records read through the buffer even when the
    // caller's buffer receives them (it is the direct reads' work area).
    bool buffered = !(h->flags & VXIOE_OPEN_CALLER_BUFFER) || h->recordFormat != VXIOE_RECFM_BINARY;
    if (st == VX_OK && buffered) {
        uint64_t size = recordBufferSize(h);
        if (size > 0) {
            h->buffer = static_cast<uint8_t *>(vxmkPoolAlloc(h->pool, size, 0));
            if (!h->buffer) {
                report(h->instance, VX_E_NOMEM, ctx);
                st = VX_E_NOMEM;
            }
        }
        // Set only after the allocation succeeded, so a nonzero size from here means that a buffer
        // exists. A computed size of 0 is no error and leaves the stream unbuffered.
        if (st == VX_OK) h->bufferSize = size;
    }
    if (st != VX_OK) {
        freeTerminators(h);
        // Closed without the call context, so the caller gets the status and the report of the
        // step that failed, not those of this close.
        if (h->raw) h->rawOps.close(h, nullptr);
    }
    return st;
}

// The buffer and terminators are freed whatever the raw close returns, and that status is passed
// on. The raw close comes first, while the buffer is still there. writePending is not called here.
vxStatus streamClose(Handle *h, vxioeCallContext *ctx) {
    if (!h) return VXIOE_E_NOHANDLE;
    vxStatus st = h->raw ? h->rawOps.close(h, ctx) : VX_OK;
    if (h->buffer) vxmkPoolFree(h->pool, h->buffer);
    h->buffer = nullptr;
    h->bufferSize = 0;
    freeTerminators(h);
    return st;
}

}  // namespace

// Fills the function table from two independent choices: record format and access pick the read
// and write operations, the file type picks the raw layer and whether seek and tell work. It has
// to run before streamOpen, which calls through rawOps.
vxStatus setRawLayer(Handle *h, vxioeCallContext *ctx) {
    vxioeFile &f = h->pub;
    // Buffered operations need sequential access and no caller's buffer; a sequential handle
    // opened with VXIOE_OPEN_CALLER_BUFFER therefore gets the direct ones.
    bool direct = !h->sequential || (h->flags & VXIOE_OPEN_CALLER_BUFFER);
    switch (h->recordFormat) {
    case VXIOE_RECFM_BINARY:
        h->readOp = direct ? readBinary : readBinaryBuffered;
        h->writeOp = direct ? writeBinary : writeBinaryBuffered;
        break;
    case VXIOE_RECFM_DELIMITED:
    case VXIOE_RECFM_DELIMITED3:
        h->readOp = direct ? readDelimited : readDelimitedBuffered;
        h->writeOp = direct ? writeDelimited : writeDelimitedBuffered;
        break;
    case VXIOE_RECFM_STREAM:
        h->readOp = direct ? readStream : readStreamBuffered;
        h->writeOp = direct ? writeStream : writeStreamBuffered;
        break;
    default:
        report(h->instance, VXIOE_E_RECFM, ctx);
        // Leaves before any operation is installed, so the handle keeps the table it had.
        return VXIOE_E_RECFM;
    }
    h->flushOp = flushFile;
    h->streamOpen = streamOpen;
    h->streamClose = streamClose;
    f.flush = flushFile;
    f.read = h->readOp;
    f.write = h->writeOp;
    f.reserved20 = reservedSlot;
    f.reserved21 = reservedSlot;
    f.positionToToken = positionToken;
    f.tokenToPosition = positionToken;
    f.truncate = truncateFile;
    f.fileInfo = vxioeFileInfo;
    switch (h->typeIndex) {
    case VXIOE_TYPE_UNNAMED:
    case VXIOE_TYPE_DISK:
        h->rawOps = kDiskRawOps;
        f.tell = tellFile;
        f.seek = seekFile;
        return VX_OK;
    case VXIOE_TYPE_CMDPIPE:
    case VXIOE_TYPE_NAMEPIPE:
        h->rawOps = h->typeIndex == VXIOE_TYPE_CMDPIPE ? kCmdPipeRawOps : kNamedPipeRawOps;
        f.tell = tellUnavailable;
        f.seek = seekUnavailable;
        return VX_OK;
    case VXIOE_TYPE_S3:
    case VXIOE_TYPE_INMEM:
        h->rawOps = h->typeIndex == VXIOE_TYPE_S3 ? kS3RawOps : kMemFileRawOps;
        // Replaces the write chosen by format above, in the handle and in the public table alike;
        // it must stay after those assignments or they would undo it.
        h->writeOp = f.write = writeReadOnly;
        f.tell = tellFile;
        f.seek = seekFile;
        return VX_OK;
    default:
        f.tell = tellUnavailable;
        f.seek = seekUnavailable;
        // The record operations are installed by now, but rawOps is left as it was, so the caller
        // must not go on to open the stream after this status.
        return VXIOE_E_NOTAVAIL;
    }
}

}  // namespace ioe
