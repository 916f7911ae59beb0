// Delimited records (formats 0 and 3) and the converted byte stream
// (format 4), buffered through the record buffer for sequential access or
// direct at the kept position, converted between the file's encoding and
// the session's.
//
// A delimited record ends at LF in the file's encoding (a CR right before it
// is dropped) and holds at most the record length of bytes; a longer line is
// handed out in pieces with 0x80bfe80f, never cutting a character.  The
// buffered reader keeps the record length plus a line end available, so a
// record never straddles a refill.  Reads into the caller's buffer are
// bounded by its capacity: what does not fit comes with the next read.
//
// The converters' substitutions (0x803fe808, 0x803fe813) are raised as notes.
// A delimited read hands the converted record out with that status; stream
// reads and all writes go on with status 0.
#include <cstring>

#include "internal.h"

namespace ioe {

namespace {

// Where the next record lies in p[0, avail).
struct Found {
    uint64_t length;    // the record's bytes
    uint64_t consumed;  // with its line end
    bool cut;           // longer than the record length: the rest comes next
};

// Whether p starts with the terminator t (one byte compared in place).
inline bool startsWith(const uint8_t *p, const Terminator &t) {
    return t.length == 1 ? p[0] == t.text[0] : std::memcmp(p, t.text, t.length) == 0;
}

// atEnd: nothing follows p[avail) (end of file).  False when the record is
// not decided by the bytes there.
bool findRecord(const Handle *h, const uint8_t *p, uint64_t avail, bool atEnd, Found &out) {
    const Terminator &lf = h->readTerminators[0], &cr = h->readTerminators[2];
    uint64_t unit = lf.length, L = h->recordLength;
    uint64_t limit = avail < L ? avail : L;
    const uint8_t *hit = nullptr;
    if (unit == 1) {
        hit = static_cast<const uint8_t *>(std::memchr(p, lf.text[0], limit));
    } else {
        for (uint64_t i = 0; i + unit <= limit; i += unit) {
            if (std::memcmp(p + i, lf.text, unit) == 0) {
                hit = p + i;
                break;
            }
        }
    }
    if (hit) {
        uint64_t i = uint64_t(hit - p), n = i;
        if (cr.length && n >= cr.length && startsWith(p + n - cr.length, cr)) n -= cr.length;
        out = {n, i + unit, false};
        return true;
    }
    if (avail > L) {
        // A line of exactly the record length still ends at its LF or CR LF.
        if (avail >= L + unit && std::memcmp(p + L, lf.text, unit) == 0) {
            out = {L, L + unit, false};
            return true;
        }
        if (cr.length && avail >= L + cr.length + unit && std::memcmp(p + L, cr.text, cr.length) == 0 &&
            std::memcmp(p + L + cr.length, lf.text, unit) == 0) {
            out = {L, L + cr.length + unit, false};
            return true;
        }
        if (!atEnd && avail < L + cr.length + unit) return false;
        uint64_t cut = characterBoundary(h, p, L);
        out = {cut, cut, true};
        return true;
    }
    if (!atEnd) return false;
    out = {avail, avail, false};
    return true;
}

// Hands out the raw record rec[0, n): converted into the conversion buffer
// or the caller's buffer, or copied into the caller's, or as it is.
// *taken is the raw bytes used: less than n when the caller's buffer filled.
vxStatus deliver(Handle *h, const uint8_t *rec, uint64_t n, uint8_t *caller, uint64_t capacity,
                 void **record, uint64_t *length, uint64_t *taken, vxioeCallContext *ctx) {
    *taken = n;
    *length = 0;
    *record = caller;
    if (h->reader) {
        uint8_t *out = caller ? caller : h->conversionBuffer;
        uint64_t room = caller ? capacity : h->conversionSize;
        uint64_t in = 0, used = 0;
        vxStatus st = n ? vxmkNlsConvert(h->reader, rec, n, out, room, &in, &used) : VX_OK;
        if (st == VX_E_UTF8_NOROOM) {
            *taken = in;
            st = VXIOE_E_SHORT;
        } else if (isSubstitution(st)) {
            reportSubstitution(h, st, ctx);
        } else if (st != VX_OK) {
            report(h->instance, st, ctx);
            return st;
        }
        if (used || caller) *record = out;
        *length = used;
        return st;
    }
    if (caller) {
        uint64_t m = n;
        vxStatus st = VX_OK;
        if (n > capacity) {
            m = characterBoundary(h, rec, capacity);
            *taken = m;
            st = VXIOE_E_SHORT;
        }
        if (m) std::memcpy(caller, rec, m);
        *length = m;
        return st;
    }
    *record = n ? const_cast<uint8_t *>(rec) : nullptr;
    *length = n;
    return VX_OK;
}

// Lines are written by delimited handles opened for writing.
bool writesLines(Handle *h, vxioeCallContext *ctx) {
    if (h->writeTerminators[0].text) return true;
    report(h->instance, VXIOE_E_RECFM, ctx);
    return false;
}

bool startsWithMark(const Handle *h, const uint8_t *p, uint64_t n) {
    return h->bomLength && n >= h->bomLength && std::memcmp(p, h->bom, h->bomLength) == 0;
}

void consume(Handle *h, uint64_t n) {
    h->readOffset += n;
    h->readAvailable -= n;
    h->kept += int64_t(n);
}

// The next delimited record in the record buffer, at buffer + readOffset.
vxStatus nextBuffered(Handle *h, const int64_t *position, Found &found, vxioeCallContext *ctx) {
    if (!h->readTerminators[0].length || !h->buffer) {
        report(h->instance, VXIOE_E_RECFM, ctx);
        return VXIOE_E_RECFM;
    }
    vxStatus st;
    st = moveIfAsked(h, position, ctx);
    if (st != VX_OK) return st;
    st = settleForRead(h, ctx);
    if (st != VX_OK) return st;
    if (h->endOfFile && h->readAvailable == 0) return VXIOE_E_EOF;
    uint64_t want = h->recordLength + uint64_t(h->terminatorLength);
    if (h->kept == 0 && h->bomLength) {
        st = fillBuffer(h, h->bomLength, ctx);
        if (st != VX_OK) return st;
        if (startsWithMark(h, h->buffer + h->readOffset, h->readAvailable)) consume(h, h->bomLength);
    }
    // The record length and a line end decide every record; fewer bytes
    // decide it when its line end is among them.
    if (h->readAvailable > 0 && h->readAvailable < want && !h->endOfFile &&
        findRecord(h, h->buffer + h->readOffset, h->readAvailable, false, found))
        return VX_OK;
    // A pipe hands out what its writer has sent so far: each read that
    // brings bytes is enough to look for the line end again, so a reply
    // line is there without waiting for a whole record length.
    for (;;) {
        st = fillBuffer(h, want, ctx, h->readAvailable + 1);
        if (st != VX_OK) return st;
        if (h->readAvailable == 0) return VXIOE_E_EOF;
        if (h->readAvailable >= want || h->endOfFile) break;
        if (findRecord(h, h->buffer + h->readOffset, h->readAvailable, false, found)) return VX_OK;
    }
    if (!findRecord(h, h->buffer + h->readOffset, h->readAvailable, h->endOfFile != 0, found)) {
        uint64_t n = h->readAvailable < h->recordLength ? h->readAvailable : h->recordLength;
        found = {n, n, true};
    }
    return VX_OK;
}

// Takes the buffered record found: delivered, then consumed as far as used.
vxStatus takeBuffered(Handle *h, const Found &found, uint8_t *caller, uint64_t capacity,
                      void **record, uint64_t *length, vxioeCallContext *ctx) {
    uint64_t taken = 0;
    vxStatus st = deliver(h, h->buffer + h->readOffset, found.length, caller, capacity, record,
                          length, &taken, ctx);
    consume(h, taken < found.length ? taken : found.consumed);
    return found.cut && st == VX_OK ? VXIOE_E_SHORT : st;
}

// The caller's buffer of a read with flag 0x1 (none otherwise).
bool callerBuffer(Handle *h, void **record, uint64_t *length, uint8_t **caller, uint64_t *capacity,
                  vxioeCallContext *ctx) {
    *caller = nullptr;
    *capacity = 0;
    if (!(h->flags & VXIOE_OPEN_CALLER_BUFFER)) return true;
    *caller = static_cast<uint8_t *>(*record);
    *capacity = *length;
    if (*caller) return true;
    report(h->instance, VXIOE_E_RESOURCE, ctx);
    return false;
}

// Raw reads at a position until count bytes are there or the file ends.
vxStatus readAt(Handle *h, int64_t at, uint8_t *into, uint64_t count, uint64_t *got, bool *atEnd,
                vxioeCallContext *ctx) {
    *got = 0;
    *atEnd = false;
    while (*got < count) {
        uint64_t n = 0;
        int64_t p = at + int64_t(*got);
        vxStatus st = h->rawOps.read(h, into + *got, count - *got, &n, &p, ctx);
        *got += n;
        if (st == VXIOE_E_EOF || (st == VXIOE_E_SHORT && n == 0)) {
            *atEnd = true;
            return VX_OK;
        }
        if (st != VX_OK && st != VXIOE_E_SHORT) return st;
    }
    return VX_OK;
}

// Converts session text with the writer and places the pieces.
vxStatus placeConverted(Handle *h, const uint8_t *in, uint64_t n, uint64_t *state, bool flush,
                        vxioeCallContext *ctx) {
    uint64_t done = 0;
    for (;;) {
        uint64_t used = 0, out = 0;
        vxStatus st = vxmkNlsConvertWithState(h->writer, state, n ? in + done : nullptr, n - done,
                                              h->conversionBuffer, h->conversionSize, &used,
                                              &out, flush ? 1 : 0);
        done += used;
        if (out) {
            vxStatus ps = placeBytes(h, h->conversionBuffer, out, ctx);
            if (ps != VX_OK) return ps;
        }
        if (st == VX_E_UTF8_NOROOM && (used || out)) continue;
        if (isSubstitution(st)) {
            reportSubstitution(h, st, ctx);
        } else if (st != VX_OK && st != VX_E_UTF8_CUT) {
            report(h->instance, st, ctx);
            return st;
        }
        return VX_OK;
    }
}

// A raw write at *at that moves *at past what was written.
vxStatus writeAt(Handle *h, int64_t *at, const uint8_t *data, uint64_t n, vxioeCallContext *ctx) {
    if (n == 0) return VX_OK;
    uint64_t written = 0;
    int64_t p = *at;
    vxStatus st = h->rawOps.write(h, data, n, &written, &p, ctx);
    *at += int64_t(written);
    return st;
}

// Converts with the writer into the conversion buffer (leaving `reserve`
// bytes of room) and writes each piece at *at; `tail` follows the last.
vxStatus writeConverted(Handle *h, int64_t *at, const uint8_t *in, uint64_t n, uint64_t *state,
                        bool flush, const Terminator *tail, vxioeCallContext *ctx) {
    uint64_t reserve = tail ? tail->length : 0;
    uint64_t room = h->conversionSize > reserve ? h->conversionSize - reserve : 0;
    uint64_t done = 0;
    for (;;) {
        uint64_t used = 0, out = 0;
        vxStatus st = vxmkNlsConvertWithState(h->writer, state, n ? in + done : nullptr, n - done,
                                              h->conversionBuffer, room, &used, &out, flush ? 1 : 0);
        done += used;
        bool last = st != VX_E_UTF8_NOROOM || (!used && !out);
        if (last && reserve) {
            std::memcpy(h->conversionBuffer + out, tail->text, reserve);
            out += reserve;
        }
        vxStatus ws = writeAt(h, at, h->conversionBuffer, out, ctx);
        if (ws != VX_OK) return ws;
        if (!last) continue;
        if (isSubstitution(st)) {
            reportSubstitution(h, st, ctx);
        } else if (st != VX_OK && st != VX_E_UTF8_CUT) {
            report(h->instance, st, ctx);
            return st;
        }
        return VX_OK;
    }
}

// At the end of a converted stream, a character cut by the end of the file
// comes out as a substitute.
vxStatus finishReader(Handle *h, void **record, uint64_t *length, vxioeCallContext *ctx) {
    if (!h->reader || h->conversionState[0] == 0) return VXIOE_E_EOF;
    uint64_t used = 0, out = 0;
    vxStatus st = vxmkNlsConvertWithState(h->reader, &h->conversionState[0], nullptr, 0,
                                          h->conversionBuffer, h->conversionSize, &used, &out, 1);
    h->conversionState[0] = 0;
    if (isSubstitution(st)) reportSubstitution(h, st, ctx);
    if (!out) return VXIOE_E_EOF;
    *record = h->conversionBuffer;
    *length = out;
    return VX_OK;
}

// Converts stream bytes in[0, n) with the reader's state into out[0, room).
vxStatus convertStream(Handle *h, const uint8_t *in, uint64_t n, uint8_t *out, uint64_t room,
                       uint64_t *used, uint64_t *produced, vxioeCallContext *ctx) {
    vxStatus st = vxmkNlsConvertWithState(h->reader, &h->conversionState[0], in, n, out, room, used,
                                          produced, 0);
    if (st == VX_OK || st == VX_E_UTF8_CUT || st == VX_E_UTF8_NOROOM) return VX_OK;
    if (isSubstitution(st)) {
        reportSubstitution(h, st, ctx);
        return VX_OK;
    }
    report(h->instance, st, ctx);
    return st;
}

// The byte-order mark into the record buffer when one is due (buffered writes).
vxStatus placeMarkIfDue(Handle *h, vxioeCallContext *ctx) {
    if (!h->bomDue) return VX_OK;
    h->bomDue = 0;
    return placeBytes(h, h->bom, h->bomLength, ctx);
}

}  // namespace

// ---- delimited records -------------------------------------------------------------
vxStatus readDelimitedBuffered(vxioeFile *f, void **record, uint64_t *length, void *,
                               const int64_t *position, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!record || !length) return missingArgument(h, ctx);
    *record = nullptr;
    *length = 0;
    if (!h->raw) return VXIOE_E_NOHANDLE;
    Found found;
    vxStatus st = nextBuffered(h, position, found, ctx);
    if (st != VX_OK) return st;
    return takeBuffered(h, found, nullptr, 0, record, length, ctx);
}

vxStatus readDelimited(vxioeFile *f, void **record, uint64_t *length, void *,
                       const int64_t *position, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!record || !length) return missingArgument(h, ctx);
    uint8_t *caller;
    uint64_t capacity;
    if (!callerBuffer(h, record, length, &caller, &capacity, ctx)) return VXIOE_E_RESOURCE;
    *record = caller;
    *length = 0;
    if (!h->raw) return VXIOE_E_NOHANDLE;
    if (!h->readTerminators[0].length || !h->buffer) {
        report(h->instance, VXIOE_E_RECFM, ctx);
        return VXIOE_E_RECFM;
    }
    PositionLock lock(h);
    if (lock.status != VX_OK) return lock.status;
    Found found;
    vxStatus st;
    if (h->bufferState == BUFFER_READING && h->readAvailable > 0 &&
        (!position || *position == h->kept)) {
        // Bytes that buffered reads of this handle read ahead come first.
        st = nextBuffered(h, nullptr, found, ctx);
        if (st == VX_OK) st = takeBuffered(h, found, caller, capacity, record, length, ctx);
    } else {
        st = settleForRead(h, ctx);
        if (st != VX_OK) return st;
        dropReadAhead(h);
        int64_t at = position ? *position : h->kept;
        uint64_t want = h->recordLength + uint64_t(h->terminatorLength) + (at == 0 ? h->bomLength : 0);
        if (want > h->bufferSize) want = h->bufferSize;
        uint64_t got = 0;
        bool atEnd = false;
        st = readAt(h, at, h->buffer, want, &got, &atEnd, ctx);
        if (st != VX_OK) return st;
        uint64_t skip = at == 0 && startsWithMark(h, h->buffer, got) ? h->bomLength : 0;
        uint64_t taken = 0;
        if (got == skip) {
            st = VXIOE_E_EOF;
        } else {
            if (!findRecord(h, h->buffer + skip, got - skip, atEnd || got == want, found)) {
                uint64_t n = got - skip < h->recordLength ? got - skip : h->recordLength;
                found = {n, n, true};
            }
            st = deliver(h, h->buffer + skip, found.length, caller, capacity, record, length,
                         &taken, ctx);
            if (taken >= found.length) taken = found.consumed;
            if (found.cut && st == VX_OK) st = VXIOE_E_SHORT;
        }
        // The kept position and the file pointer move to just after the record.
        h->kept = at + int64_t(skip + taken);
        int64_t back = h->kept;
        vxStatus ss = h->rawOps.seek(h, &back, 0, ctx);
        if (ss != VX_OK) st = ss;
    }
    vxStatus ls = lock.release();
    return ls != VX_OK ? ls : st;
}

vxStatus writeDelimitedBuffered(vxioeFile *f, const void *data, uint64_t length, void *,
                                const int64_t *position, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!h->raw) return VXIOE_E_NOHANDLE;
    if (!writesLines(h, ctx)) return VXIOE_E_RECFM;
    if (!data && length) return missingArgument(h, ctx);
    vxStatus st;
    st = moveIfAsked(h, position, ctx);
    if (st != VX_OK) return st;
    settleForWrite(h);
    st = placeMarkIfDue(h, ctx);
    if (st != VX_OK) return st;
    auto *in = static_cast<const uint8_t *>(data);
    if (h->writer) {
        uint64_t state = 0;
        st = placeConverted(h, in, length, &state, true, ctx);
    } else {
        st = placeBytes(h, in, length, ctx);
    }
    if (st != VX_OK) return st;
    const Terminator &t = h->writeTerminators[0];
    return t.length ? placeBytes(h, t.text, t.length, ctx) : VX_OK;
}

vxStatus writeDelimited(vxioeFile *f, const void *data, uint64_t length, void *,
                        const int64_t *position, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!h->raw) return VXIOE_E_NOHANDLE;
    if (!writesLines(h, ctx)) return VXIOE_E_RECFM;
    if (!data && length) return missingArgument(h, ctx);
    auto *in = static_cast<const uint8_t *>(data);
    const Terminator &t = h->writeTerminators[0];
    if (!h->writer && length > h->recordLength) {
        report(h->instance, VXIOE_E_RECLEN, ctx);
        return VXIOE_E_RECLEN;
    }
    PositionLock lock(h);
    if (lock.status != VX_OK) return lock.status;
    vxStatus st = writePending(h, ctx);
    if (st != VX_OK) return st;
    settleForWrite(h);
    int64_t at = position ? *position : h->kept;
    if (h->bomDue && at == 0) {
        h->bomDue = 0;
        st = writeAt(h, &at, h->bom, h->bomLength, ctx);
    }
    if (st == VX_OK && h->writer) {
        uint64_t state = 0;
        st = writeConverted(h, &at, in, length, &state, true, &t, ctx);
    } else if (st == VX_OK) {
        if (h->buffer && length + t.length <= h->bufferSize) {
            // One write of the record and its line end.
            if (length) std::memcpy(h->buffer, in, length);
            if (t.length) std::memcpy(h->buffer + length, t.text, t.length);
            st = writeAt(h, &at, h->buffer, length + t.length, ctx);
        } else {
            st = writeAt(h, &at, in, length, ctx);
            if (st == VX_OK) st = writeAt(h, &at, t.text, t.length, ctx);
        }
    }
    h->kept = at;
    vxStatus ls = lock.release();
    return ls != VX_OK ? ls : st;
}

// ---- the converted stream ------------------------------------------------------------
vxStatus readStreamBuffered(vxioeFile *f, void **record, uint64_t *length, void *,
                            const int64_t *position, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!record || !length) return missingArgument(h, ctx);
    uint64_t want = *length;
    *record = nullptr;
    *length = 0;
    if (!h->raw) return VXIOE_E_NOHANDLE;
    if (want > h->recordLength || !h->buffer || want > h->bufferSize) {
        report(h->instance, VXIOE_E_RECLEN, ctx);
        return VXIOE_E_RECLEN;
    }
    vxStatus st;
    st = moveIfAsked(h, position, ctx);
    if (st != VX_OK) return st;
    st = settleForRead(h, ctx);
    if (st != VX_OK) return st;
    if (h->endOfFile && h->readAvailable == 0) return finishReader(h, record, length, ctx);
    st = fillBuffer(h, want, ctx);
    if (st != VX_OK) return st;
    if (h->kept == 0 && startsWithMark(h, h->buffer + h->readOffset, h->readAvailable)) {
        consume(h, h->bomLength);
        st = fillBuffer(h, want, ctx);
        if (st != VX_OK) return st;
    }
    if (h->readAvailable == 0) return want == 0 ? VX_OK : finishReader(h, record, length, ctx);
    uint64_t n = want < h->readAvailable ? want : h->readAvailable;
    const uint8_t *in = h->buffer + h->readOffset;
    if (h->reader) {
        uint64_t used = 0, out = 0;
        st = convertStream(h, in, n, h->conversionBuffer, h->conversionSize, &used, &out, ctx);
        consume(h, st == VX_OK ? used : n);
        if (st != VX_OK) return st;
        *record = h->conversionBuffer;
        *length = out;
    } else {
        *record = const_cast<uint8_t *>(in);
        *length = n;
        consume(h, n);
    }
    if (n < want && (h->flags & VXIOE_OPEN_REPORT_SHORT)) return VXIOE_E_SHORT;
    return VX_OK;
}

vxStatus readStream(vxioeFile *f, void **record, uint64_t *length, void *,
                    const int64_t *position, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!record || !length) return missingArgument(h, ctx);
    uint64_t want = *length;
    uint8_t *caller;
    uint64_t capacity;
    if (!callerBuffer(h, record, length, &caller, &capacity, ctx)) return VXIOE_E_RESOURCE;
    *record = caller;
    *length = 0;
    if (!h->raw) return VXIOE_E_NOHANDLE;
    // Raw bytes go into the caller's buffer as they are, otherwise into the
    // record buffer (at most a record).
    bool straight = caller && !h->reader;
    if (!straight) {
        if (!caller && want > h->recordLength) return VXIOE_E_RECLEN;
        if (want > h->recordLength) want = h->recordLength;
        if (!h->buffer || want > h->bufferSize) return VXIOE_E_RECLEN;
    }
    if (want == 0) return VX_OK;
    uint8_t *area = straight ? caller : h->buffer;
    PositionLock lock(h);
    if (lock.status != VX_OK) return lock.status;
    vxStatus st = settleForRead(h, ctx);
    if (st != VX_OK) return st;
    int64_t at = position ? *position : h->kept;
    uint64_t got = 0;
    bool atEnd = false;
    const uint8_t *src = area;
    // Bytes that buffered reads of this handle read ahead come first.
    bool fromBuffer = h->bufferState == BUFFER_READING && h->readAvailable > 0 && at == h->kept;
    if (fromBuffer) {
        got = want < h->readAvailable ? want : h->readAvailable;
        src = h->buffer + h->readOffset;
        if (straight) std::memcpy(caller, src, got);
    } else {
        dropReadAhead(h);
        st = readAt(h, at, area, want, &got, &atEnd, ctx);
        if (st == VX_OK && at == 0 && startsWithMark(h, area, got)) {
            // The mark goes; as many bytes again fill its place.
            std::memmove(area, area + h->bomLength, got - h->bomLength);
            got -= h->bomLength;
            uint64_t more = 0;
            st = readAt(h, at + int64_t(h->bomLength + got), area + got, h->bomLength, &more,
                        &atEnd, ctx);
            got += more;
            at += int64_t(h->bomLength);
        }
    }
    uint64_t used = got, produced = got;
    if (st == VX_OK && h->reader && got) {
        uint8_t *out = caller ? caller : h->conversionBuffer;
        st = convertStream(h, src, got, out, caller ? capacity : h->conversionSize, &used,
                           &produced, ctx);
        *record = out;
    } else if (!caller) {
        *record = const_cast<uint8_t *>(src);
    }
    // What did not fit into the caller's buffer comes with the next read.
    if (fromBuffer) {
        consume(h, used);
        if (h->readAvailable == 0) {
            h->bufferState = BUFFER_EMPTY;
            h->readOffset = 0;
        }
    } else {
        h->kept = at + int64_t(used);
        int64_t back = h->kept;
        vxStatus ss = h->rawOps.seek(h, &back, 0, ctx);
        if (st == VX_OK) st = ss;
    }
    if (st == VX_OK && got == 0 && atEnd) st = finishReader(h, record, length, ctx);
    else if (st == VX_OK) *length = produced;
    vxStatus ls = lock.release();
    if (ls != VX_OK) return ls;
    if (st == VX_OK && atEnd && got < want && (h->flags & VXIOE_OPEN_REPORT_SHORT)) return VXIOE_E_SHORT;
    return st;
}

vxStatus writeStreamBuffered(vxioeFile *f, const void *data, uint64_t length, void *,
                             const int64_t *position, vxioeCallContext *ctx) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    if (!h->raw) return VXIOE_E_NOHANDLE;
    if (length == 0) return VX_OK;
    if (!data) return missingArgument(h, ctx);
    vxStatus st;
    st = moveIfAsked(h, position, ctx);
    if (st != VX_OK) return st;
    settleForWrite(h);
    st = placeMarkIfDue(h, ctx);
    if (st != VX_OK) return st;
    auto *in = static_cast<const uint8_t *>(data);
    if (h->writer) return placeConverted(h, in, length, &h->conversionState[1], false, ctx);
    return placeBytes(h, in, length, ctx);
}

vxStatus writeStream(vxioeFile *f, const void *data, uint64_t length, void *,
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
    int64_t at = position ? *position : h->kept;
    bool markHere = position ? (*position == 0 && h->bomLength && !(h->flags & VXIOE_OPEN_NO_BOM))
                             : h->bomDue != 0;
    if (markHere) {
        h->bomDue = 0;
        st = writeAt(h, &at, h->bom, h->bomLength, ctx);
    }
    auto *in = static_cast<const uint8_t *>(data);
    if (st == VX_OK && h->writer)
        st = writeConverted(h, &at, in, length, &h->conversionState[1], false, nullptr, ctx);
    else if (st == VX_OK)
        st = writeAt(h, &at, in, length, ctx);
    h->kept = at;
    vxStatus ls = lock.release();
    return ls != VX_OK ? ls : st;
}

}  // namespace ioe
