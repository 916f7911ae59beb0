// The text interface of a vxioeFile (read bytes, read a line as UTF-16,
// write bytes, write a UTF-16 line, get and set the encoding, the line end)
// and vxioeOpenTextFile, which opens a disk file for it.  The locked entries
// hold the handle's text lock for the whole call, so lines of several
// threads never mix; the lock-free ones do the same work without it.
//
// Statuses: 0; 0x803fc064 at the end of the data; a line cut at the record
// length or the caller's maximum (0x80bfe80f) and a line in which the
// converter substituted characters (0x803fe808, 0x803fe813) come with their
// own status and the text; every other read failure is 0x803fc068, every
// write failure 0x803fc069.
#include <cstring>

#include "internal.h"

namespace ioe {

namespace {

constexpr vxStatus kReadFailed = 0x803fc068u;
constexpr vxStatus kWriteFailed = 0x803fc069u;

// Holds the text lock for one entry. In the lock-free variant, or when the handle has no lock, the
// pointer stays null and the status VX_OK, so the entries run the same code either way. Each entry
// must check status before it touches the handle's state and must return through finish.
template <bool Locked>
struct TextLock {
    vxmkLock *lock = nullptr;
    vxStatus status = VX_OK;
    explicit TextLock(Handle *h) {
        if (Locked && h->textLock) {
            lock = h->textLock;
            status = vxmkLockAcquire(lock, 1, 1);
        }
    }
    // The release's failure wins over the entry's own status.
    vxStatus finish(vxStatus st) {
        // A lock that was not acquired is not released. Clearing the pointer keeps the destructor
        // from releasing a second time after an explicit finish.
        if (lock && status == VX_OK) {
            vxStatus rs = vxmkLockRelease(lock);
            lock = nullptr;
            if (rs != VX_OK) return rs;
        }
        return st;
    }
    // Covers exits that bypass finish, such as an exception; a release failure is dropped here
    // because there is no status to carry it.
    ~TextLock() { finish(VX_OK); }
};

// Used for lines only. The statuses passed through arrive together with usable text, so turning
// them into a read failure would make the caller discard it.
vxStatus readStatus(vxStatus st) {
    if (st == VX_OK || st == VXIOE_E_SHORT || isSubstitution(st)) return st;
    if (st == VXIOE_E_EOF) return VX_E_ENDOFDATA;
    return kReadFailed;
}

// Reads bytes without conversion to UTF-16. A non-null *buffer is the caller's own memory and
// receives the data; a null one asks the buffered reader to supply the address.
template <bool Locked>
vxStatus streamRead(vxioeFile *f, void **buffer, uint64_t count, uint64_t *got) {
    if (got) *got = 0;
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    TextLock<Locked> lock(h);
    if (lock.status != VX_OK) return lock.status;
    if (!buffer) return lock.finish(kReadFailed);
    uint64_t length = count;
    vxStatus st;
    if (*buffer) {
        h->flags |= VXIOE_OPEN_CALLER_BUFFER;  // for good
        st = readBinary(f, buffer, &length, nullptr, nullptr, nullptr);
    } else {
        st = readBinaryBuffered(f, buffer, &length, nullptr, nullptr, nullptr);
    }
    // The count is stored before the status is mapped, so it is reported even with a failure.
    if (got) *got = length;
    return lock.finish(st == VX_OK ? VX_OK : st == VXIOE_E_EOF ? VX_E_ENDOFDATA : kReadFailed);
}

// Counts are in UTF-16 characters for the caller and in bytes for the record layer, hence the
// doubling and halving. With a caller's buffer a terminating zero is stored behind the text, so a
// line of maximum characters needs room for maximum + 1.
template <bool Locked>
vxStatus streamReadLine(vxioeFile *f, char16_t **buffer, uint64_t maximum, uint64_t *got) {
    if (got) *got = 0;
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    TextLock<Locked> lock(h);
    if (lock.status != VX_OK) return lock.status;
    if (!buffer) return lock.finish(kReadFailed);
    // Capping the maximum keeps the doubling from overflowing: UINT64_MAX, a natural way to say
    // "no limit", would otherwise wrap to a wrong byte count.
    constexpr uint64_t kMostCharacters = UINT64_MAX / 4;
    uint64_t bytes = (maximum < kMostCharacters ? maximum : kMostCharacters) * 2;
    void *record = *buffer;
    vxStatus st;
    if (*buffer) {
        h->flags |= VXIOE_OPEN_CALLER_BUFFER;  // for good
        st = readDelimited(f, &record, &bytes, nullptr, nullptr, nullptr);
        (*buffer)[bytes / 2] = 0;
    } else {
        st = readDelimitedBuffered(f, &record, &bytes, nullptr, nullptr, nullptr);
        *buffer = static_cast<char16_t *>(record);
    }
    if (got) *got = bytes / 2;
    return lock.finish(readStatus(st));
}

// Writes bytes as they are, without adding a line end of its own choosing here or a byte-order
// mark.
template <bool Locked>
vxStatus streamWrite(vxioeFile *f, const void *data, uint64_t bytes, void *) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    TextLock<Locked> lock(h);
    if (lock.status != VX_OK) return lock.status;
    // Once raw bytes are written, the caller owns the content from the first byte. Both the flag
    // and the pending mark are cleared of any BOM duty before the write, and they stay so even if
    // it fails.
    h->flags |= VXIOE_OPEN_NO_BOM;
    h->bomDue = 0;
    vxStatus st = writeBinaryBuffered(f, data, bytes, nullptr, nullptr, nullptr);
    return lock.finish(st == VX_OK ? VX_OK : kWriteFailed);
}

template <bool Locked>
vxStatus streamWriteLine(vxioeFile *f, const char16_t *text, uint64_t characters, void *) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    TextLock<Locked> lock(h);
    if (lock.status != VX_OK) return lock.status;
    // The limit is exactly where doubling still fits: UINT64_MAX / 2 characters give UINT64_MAX -
    // 1 bytes, and one more would wrap to 0.
    if (characters > UINT64_MAX / 2) return lock.finish(kWriteFailed);
    vxStatus st = writeDelimitedBuffered(f, text, characters * 2, nullptr, nullptr, nullptr);
    return lock.finish(st == VX_OK ? VX_OK : kWriteFailed);
}

// The encoding number is itself the return value, in the same channel as the handle and lock
// failures, so callers must tell the two apart.
template <bool Locked>
vxStatus streamGetEncoding(vxioeFile *f) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    TextLock<Locked> lock(h);
    if (lock.status != VX_OK) return lock.status;
    return lock.finish(vxStatus(h->fileEncoding));
}

template <bool Locked>
vxStatus streamSetEncoding(vxioeFile *f, int32_t encoding, int32_t *old, void *) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    TextLock<Locked> lock(h);
    if (lock.status != VX_OK) return lock.status;
    // Stored before the change is tried, so the caller learns the previous encoding even when
    // changeEncoding fails.
    if (old) *old = h->fileEncoding;
    return lock.finish(changeEncoding(h, encoding));
}

// CR LF in the file's encoding.  A capacity of 0 asks for the length only.
template <bool Locked>
vxStatus streamLineEnd(vxioeFile *f, void *buffer, uint64_t *capacity) {
    if (!f) return VXIOE_E_NOHANDLE;
    Handle *h = H(f);
    TextLock<Locked> lock(h);
    if (lock.status != VX_OK) return lock.status;
    if (!capacity) return lock.finish(VXIOE_E_NONAME);
    static const char16_t kLineEnd[2] = {u'\r', u'\n'};
    uint8_t bytes[16];
    // The four UTF-16 bytes are the answer whenever no converter is used; a conversion below
    // overwrites both the bytes and n.
    uint64_t n = sizeof kLineEnd;
    std::memcpy(bytes, kLineEnd, n);
    // The handle's existing writer is preferred. A converter is made just for this call only when
    // there is none, and own records that so the handle's writer is not released here.
    vxmkConverter *conv = h->writer;
    bool own = false;
    if (!conv && needsConversion(h, VX_ENC_UTF16LE, h->fileEncoding) && h->nls) {
        conv = vxmkNlsConverter(h->nls, VX_ENC_UTF16LE, serviceEncoding(h, h->fileEncoding));
        own = conv != nullptr;
    }
    if (conv) {
        uint64_t used = 0;
        vxStatus st = vxmkNlsConvert(conv, kLineEnd, sizeof kLineEnd, bytes, sizeof bytes, &used, &n);
        if (own) vxmkNlsReleaseConverter(conv);
        if (st != VX_OK) return lock.finish(st);
    }
    if (*capacity == 0) {
        *capacity = n;
        return lock.finish(VX_OK);
    }
    // A buffer that is too small is left untouched and the needed length is stored: capacity 2 for
    // a 4-byte line end comes back as 4, ready for a second call.
    if (!buffer || *capacity < n) {
        *capacity = n;
        return lock.finish(VX_E_TEXTCUT);
    }
    std::memcpy(buffer, bytes, n);
    *capacity = n;
    return lock.finish(VX_OK);
}

// The entries of the other direction in a text file opened for one.
vxStatus readUnsupported(vxioeFile *, void **, uint64_t, uint64_t *got) {
    // The count is cleared so that a caller looking only at it sees no data.
    if (got) *got = 0;
    return VX_E_NOTAVAIL;
}
vxStatus readLineUnsupported(vxioeFile *, char16_t **, uint64_t, uint64_t *got) {
    if (got) *got = 0;
    return VX_E_NOTAVAIL;
}
vxStatus writeUnsupported(vxioeFile *, const void *, uint64_t, void *) { return VX_E_NOTAVAIL; }
vxStatus writeLineUnsupported(vxioeFile *, const char16_t *, uint64_t, void *) {
    return VX_E_NOTAVAIL;
}

// One flag picks the variant for all seven entries together, so locked and lock-free ones are not
// mixed in a file.
template <bool Locked>
void install(vxioeFile &f) {
    f.streamRead = streamRead<Locked>;
    f.streamReadLine = streamReadLine<Locked>;
    f.streamWrite = streamWrite<Locked>;
    f.streamWriteLine = streamWriteLine<Locked>;
    f.streamGetEncoding = streamGetEncoding<Locked>;
    f.streamSetEncoding = streamSetEncoding<Locked>;
    f.streamLineEnd = streamLineEnd<Locked>;
}

}  // namespace

// The full set goes in first and the unsupported entries then overwrite one direction; in the
// reverse order they would be lost. Encoding and line-end entries stay available in both
// directions.
void installTextInterface(Handle *h, bool locked, TextDirection direction) {
    vxioeFile &f = h->pub;
    if (locked) install<true>(f);
    else install<false>(f);
    if (direction == TEXT_WRITE) {
        f.streamRead = readUnsupported;
        f.streamReadLine = readLineUnsupported;
    } else if (direction == TEXT_READ) {
        f.streamWrite = writeUnsupported;
        f.streamWriteLine = writeLineUnsupported;
    }
}

}  // namespace ioe

using namespace ioe;

// Every failure answers null. The open's own status is kept local, so details can reach the caller
// only through the sink.
extern "C" vxioeFile *vxioeOpenTextFile(vxioeInstance *inst, const vxioeTextOpenRequest *request,
                                        vxmkStatus *sink) {
    if (!inst || !request) return nullptr;
    // The entry has C linkage, so exceptions such as a failed allocation must not leave it.
    try {
        int32_t encoding = request->encoding;
        // Zero asks for the session's encoding: the named value counts if it is within
        // 1..INT32_MAX, otherwise the language support is asked. If neither gives a positive
        // number, nothing is opened.
        if (encoding == 0) {
            int64_t value = 0;
            uint64_t size = sizeof value;
            if (vxmkGetNamedValue(inst->kernel, u"VXNLS.ZEM_SESSION_CEI", 21, VX_NV_INTEGER, &value,
                                  &size) == VX_OK &&
                value > 0 && value <= INT32_MAX)
                encoding = int32_t(value);
            else if (inst->nls)
                encoding = vxmkNlsSessionEncoding(inst->nls);
            if (encoding <= 0) return nullptr;
        }
        vxioeOpenOptions o{};
        // The type name is eight characters padded with blanks and has no terminator.
        static const char16_t kDisk[8] = {u'D', u'I', u'S', u'K', u' ', u' ', u' ', u' '};
        std::memcpy(o.typeName, kDisk, sizeof kDisk);
        // Selectors 1 and 2 both write, 1 as output and 2 as append; any other value reads. The
        // direction here and the mode below must agree, or the usable entries would not fit the
        // way the file was opened.
        TextDirection direction = request->modeSelector == 1   ? TEXT_WRITE
                                  : request->modeSelector == 2 ? TEXT_WRITE
                                                               : TEXT_READ;
        o.mode = request->modeSelector == 1   ? VXIOE_MODE_OUTPUT
                 : request->modeSelector == 2 ? VXIOE_MODE_APPEND
                                              : VXIOE_MODE_INPUT;
        o.sequential = 1;
        o.recordLength = request->recordLength ? request->recordLength : 1024;
        o.recordFormat = VXIOE_RECFM_DELIMITED;
        o.shareMode = 4;
        o.fileEncoding = encoding;
        // The line entries exchange char16_t text, so the session side is fixed to UTF-16 whatever
        // the file's encoding.
        o.sessionEncoding = VX_ENC_UTF16LE;
        o.flags = request->flags == 256 ? VXIOE_OPEN_DELETE : 0;
        vxioeCallContext ctx{};
        ctx.sink = sink;
        vxStatus st = VX_OK;
        vxioeFile *f = vxioeOpen(inst, request->name, int64_t(request->nameLength), &o, nullptr,
                                 sink, nullptr, &st, &ctx);
        // The entries live in the handle, so they can be set only after the open succeeded. The
        // lowest bit of the request's flags selects the lock-free set, which leaves serialising
        // threads to the caller.
        if (f) installTextInterface(H(f), !(request->flags & 1), direction);
        return f;
    } catch (...) {
        return nullptr;
    }
}
