// Encodings of an open file: the platform's default encoding (62), the
// byte-order marks, the line terminators in the file's encoding, and the
// converters with their conversion buffer.  Conversions are the language
// service's; the engine only decides which it needs and how much room.
#include <cstring>

#include "internal.h"

namespace ioe {

namespace {

// All four bytes are stored even for shorter marks, padded with zeros, because takeMarkOfEncoding
// copies the whole array into the handle; length says how many of them count.
struct Mark {
    uint8_t bytes[4];
    uint32_t length;
    int32_t encoding;
};

// In the order the detection compares them: a four-byte mark before the
// two-byte mark it begins with.
constexpr Mark kMarks[] = {
    {{0x00, 0x00, 0xfe, 0xff}, 4, VX_ENC_UTF32BE},
    {{0xff, 0xfe, 0x00, 0x00}, 4, VX_ENC_UTF32LE},
    {{0xef, 0xbb, 0xbf, 0x00}, 3, VX_ENC_UTF8},
    {{0xfe, 0xff, 0x00, 0x00}, 2, VX_ENC_UTF16BE},
    {{0xff, 0xfe, 0x00, 0x00}, 2, VX_ENC_UTF16LE},
};

// Write terminators by selector (the record layer uses 2); read terminators
// are LF, FF and CR in both.
const char16_t *const kWriteTerminators[2][9] = {
    {u"\n", u"\n\n", u"\n\n\n", u"\n\f", u"\r", u"\r", u"", u"\f", u" "},
    {u"\r\n", u"\r\n\r\n", u"\r\n\r\n\r\n", u"\r\n\f", u"\r", u"\r", u"", u"\f", u" "},
};
const char16_t *const kReadTerminators[3] = {u"\n", u"\f", u"\r"};

// Counts UTF-16 code units up to the terminating zero, not bytes; u"\r\n" gives 2 and u"" gives 0.
uint64_t units(const char16_t *t) {
    uint64_t n = 0;
    while (t[n]) ++n;
    return n;
}

// Null means the encoding has no mark. The comparison is with the number as given, so the platform
// default is not resolved to the service's encoding first.
const Mark *markOf(int32_t encoding) {
    for (const Mark &m : kMarks)
        if (m.encoding == encoding) return &m;
    return nullptr;
}

// Falls back to the decimal number when there is no language service, or when it does not know the
// encoding or has no name for it, so a message can be built in any case.
std::u16string encodingName(const Handle *h, int32_t encoding) {
    vxmkEncodingInfo info{};
    if (h->nls && vxmkNlsEncodingInfo(h->nls, serviceEncoding(h, encoding), &info) == VX_OK &&
        info.name)
        return u16(info.name);
    return u16(std::to_string(encoding));
}

std::u16string nameAnd(const Handle *h, const std::u16string &more) {
    std::u16string t(h->name, h->nameLength);
    t += u" (";
    t += more;
    t += u")";
    return t;
}

// The terminator texts of one encoding, built before they replace the
// handle's.
struct Terminators {
    Terminator read[3]{};
    Terminator write[9]{};
    int32_t length = 0;
};

// Resets each entry after freeing it, so a set that was only partly built, or already freed, can
// be passed again without a double free.
void freeSet(vxmkPool *pool, Terminator *t, int n) {
    for (int i = 0; i < n; ++i) {
        if (t[i].text) vxmkPoolFree(pool, t[i].text);
        t[i] = Terminator{nullptr, 0};
    }
}

// One terminator in the file encoding: as it is (UTF-16LE) or converted.
vxStatus makeTerminator(Handle *h, vxmkConverter *conv, const char16_t *text, Terminator &out) {
    uint64_t n = units(text);
    uint8_t converted[64];
    // Two bytes per UTF-16 unit; this stands when no converter is used, and vxmkNlsConvert
    // overwrites it with the converted length otherwise.
    uint64_t length = n * 2;
    const void *bytes = text;
    if (conv && n > 0) {
        uint64_t used = 0;
        vxStatus st = vxmkNlsConvert(conv, text, n * 2, converted, sizeof converted, &used, &length);
        if (st != VX_OK) return st;
        bytes = converted;
    }
    out.length = length;
    // At least one byte is allocated so that the empty write terminator still gets a non-null
    // text; a null text therefore marks an entry that was not built.
    out.text = static_cast<uint8_t *>(vxmkPoolAlloc(h->pool, length ? length : 1, 0));
    if (!out.text) return VX_E_NOMEM;
    if (length) std::memcpy(out.text, bytes, length);
    return VX_OK;
}

// Fills t for one encoding without touching the handle's own terminators, so changeEncoding can
// still back out. On failure both sets are freed again and t must not be used; on success the
// caller owns the texts.
vxStatus buildTerminators(Handle *h, int32_t encoding, Terminators &t, vxioeCallContext *ctx) {
    bool reading = h->mode == VXIOE_MODE_INPUT || h->mode == VXIOE_MODE_UPDATE;
    bool writing = h->mode != VXIOE_MODE_INPUT;
    vxmkConverter *conv = nullptr;
    if (needsConversion(h, VX_ENC_UTF16LE, encoding)) {
        conv = h->nls ? vxmkNlsConverter(h->nls, VX_ENC_UTF16LE, serviceEncoding(h, encoding))
                      : nullptr;
        if (!conv) {
            report(h->instance, VXIOE_E_RESOURCE, ctx);
            return VXIOE_E_RESOURCE;
        }
    }
    // Selector 1 picks the plain line feed row; any other value picks the CR LF row.
    const char16_t *const *write = kWriteTerminators[h->terminatorSelector == 1 ? 0 : 1];
    vxStatus st = VX_OK;
    if (reading) {
        for (int i = 0; i < 3 && st == VX_OK; ++i) st = makeTerminator(h, conv, kReadTerminators[i], t.read[i]);
        if (st == VX_OK) {
            // The room of a line end: the first write terminator in the file's bytes.
            Terminator first{};
            st = makeTerminator(h, conv, write[0], first);
            if (st == VX_OK) t.length = int32_t(first.length);
            freeSet(h->pool, &first, 1);
        }
    }
    for (int i = 0; writing && i < 9 && st == VX_OK; ++i) {
        st = makeTerminator(h, conv, write[i], t.write[i]);
        // The length becomes that of the longest write terminator. With CR LF in UTF-16LE the
        // triple line end is the longest: 6 units, so 12 bytes.
        if (st == VX_OK && int32_t(t.write[i].length) > t.length) t.length = int32_t(t.write[i].length);
    }
    // The texts are copies in the handle's pool, so the converter is no longer needed, whether or
    // not building succeeded.
    if (conv) vxmkNlsReleaseConverter(conv);
    if (st != VX_OK) {
        // Entries never reached still have a null text, which freeSet skips.
        freeSet(h->pool, t.read, 3);
        freeSet(h->pool, t.write, 9);
        report(h->instance, st, ctx);
    }
    return st;
}

// The converters and the conversion buffer of one file encoding.
struct Conversion {
    vxmkConverter *reader = nullptr;
    vxmkConverter *writer = nullptr;
    uint8_t *buffer = nullptr;
    uint64_t size = 0;
};

// Accepts a partly built conversion, since each member is released only if set, and leaves c
// empty.
void releaseConversion(Handle *h, Conversion &c) {
    if (c.reader) vxmkNlsReleaseConverter(c.reader);
    if (c.writer) vxmkNlsReleaseConverter(c.writer);
    if (c.buffer) vxmkPoolFree(h->pool, c.buffer);
    c = Conversion{};
}

// Binary records are never converted. Two different numbers may still need no conversion, for
// instance when one is the platform default and resolves to the other.
bool converts(const Handle *h, int32_t file) {
    return h->recordFormat != VXIOE_RECFM_BINARY && file != h->sessionEncoding &&
           needsConversion(h, file, h->sessionEncoding);
}

// Converter failures are not reported (the caller decides); an encoding the
// service does not know is reported.
vxStatus buildConversion(Handle *h, int32_t file, uint64_t T, Conversion &c, vxioeCallContext *ctx) {
    // c stays empty here, and the caller stores those null members as the sign that nothing is
    // converted.
    if (!converts(h, file)) return VX_OK;
    if (!h->nls) return VXIOE_E_RESOURCE;
    int32_t fileEnc = serviceEncoding(h, file), sessionEnc = serviceEncoding(h, h->sessionEncoding);
    vxmkEncodingInfo fileInfo{}, sessionInfo{};
    vxStatus st = vxmkNlsEncodingInfo(h->nls, fileEnc, &fileInfo);
    if (st == VX_OK) st = vxmkNlsEncodingInfo(h->nls, sessionEnc, &sessionInfo);
    if (st != VX_OK) {
        report(h->instance, st, ctx);
        return st;
    }
    uint64_t L = h->recordLength, size = 0;
    if (h->mode == VXIOE_MODE_INPUT || h->mode == VXIOE_MODE_UPDATE) {
        c.reader = vxmkNlsConverter(h->nls, fileEnc, sessionEnc);
        if (!c.reader) return VXIOE_E_RESOURCE;
        // Room for a record and its terminator in the session encoding. L = 80, T = 4 and at most
        // 4 bytes per character give 4 * 84 = 336.
        size = sessionInfo.maxBytesPerChar * (L + T);
    }
    if (h->mode != VXIOE_MODE_INPUT) {
        c.writer = vxmkNlsConverter(h->nls, sessionEnc, fileEnc);
        if (!c.writer) return releaseConversion(h, c), VXIOE_E_RESOURCE;
        // T is added unscaled because it is already counted in bytes of the file encoding. With L
        // = 80, T = 4 and at most 3 bytes per character this is 244, so an update handle that
        // needs 336 for reading keeps 336.
        uint64_t w = fileInfo.maxBytesPerChar * L + T;
        if (w > size) size = w;
    }
    // Input into a caller's buffer also needs room for the record in the file's own encoding, so
    // the larger of the two sizes wins.
    if (h->mode == VXIOE_MODE_INPUT && (h->flags & VXIOE_OPEN_CALLER_BUFFER) && c.reader) {
        uint64_t w = fileInfo.maxBytesPerChar * L + T;
        if (w > size) size = w;
    }
    // Happens when both the record length and the terminator length are 0, as for a stream file
    // opened with no record length.
    if (size == 0) {
        releaseConversion(h, c);
        report(h->instance, VXIOE_E_RECLEN, ctx);
        return VXIOE_E_RECLEN;
    }
    c.buffer = static_cast<uint8_t *>(vxmkPoolAlloc(h->pool, size, 0));
    if (!c.buffer) {
        releaseConversion(h, c);
        report(h->instance, VX_E_NOMEM, ctx);
        return VX_E_NOMEM;
    }
    c.size = size;
    return VX_OK;
}

bool hasTerminators(const Handle *h) {
    return h->recordFormat != VXIOE_RECFM_BINARY && h->recordFormat != VXIOE_RECFM_STREAM;
}

}  // namespace

// Only the platform default is translated, and only with a language service; without one the
// number is returned unchanged.
int32_t serviceEncoding(const Handle *h, int32_t encoding) {
    if (encoding == kPlatformEncoding && h->nls) return vxmkNlsDefaultEncoding(h->nls);
    return encoding;
}

// Without a language service any two different encodings count as needing conversion, which
// buildTerminators and buildConversion then refuse with VXIOE_E_RESOURCE.
bool needsConversion(const Handle *h, int32_t from, int32_t to) {
    int32_t a = serviceEncoding(h, from), b = serviceEncoding(h, to);
    if (a == b) return false;
    return h->nls ? vxmkNlsNeedsConversion(h->nls, a, b) != 0 : true;
}

void resolveEncodings(Handle *h, int32_t fileEncoding, int32_t sessionEncoding) {
    // Recorded before the default is filled in: detectByteOrderMark lets a mark set the encoding
    // only if the caller named none.
    h->encodingGiven = fileEncoding != 0;
    if (h->recordFormat == VXIOE_RECFM_BINARY) {
        h->fileEncoding = h->sessionEncoding = 0;
        return;
    }
    h->fileEncoding = fileEncoding ? fileEncoding : kPlatformEncoding;
    h->sessionEncoding = sessionEncoding ? sessionEncoding
                         : h->recordFormat == VXIOE_RECFM_STREAM ? kPlatformEncoding
                                                                 : VX_ENC_UTF16LE;
}

vxStatus detectByteOrderMark(Handle *h, vxioeCallContext *ctx) {
    if (h->typeIndex != VXIOE_TYPE_DISK || h->recordFormat == VXIOE_RECFM_BINARY ||
        h->mode == VXIOE_MODE_OUTPUT)
        return VX_OK;
    int64_t start = 0;
    uint8_t head[4];
    uint64_t got = 0;
    vxStatus st = h->rawOps.read(h, head, sizeof head, &got, &start, ctx);
    // A file shorter than four bytes answers SHORT or EOF, which is no failure here; got limits
    // which marks can match.
    if (st != VX_OK && st != VXIOE_E_SHORT && st != VXIOE_E_EOF) return st;
    uint32_t markLength = 0;
    for (const Mark &m : kMarks) {
        if (got >= m.length && std::memcmp(head, m.bytes, m.length) == 0) {
            markLength = m.length;
            // With no encoding given, the mark decides. With one given, the mark must agree with
            // it up to conversion, otherwise the open is refused.
            if (!h->encodingGiven) {
                h->fileEncoding = m.encoding;
                reportAt(VX_SEV_NOTE, VXIOE_N_BOMENCODING, ctx, nameAnd(h, encodingName(h, m.encoding)));
            } else if (needsConversion(h, m.encoding, h->fileEncoding)) {
                report(h->instance, VXIOE_E_BOM, ctx,
                       nameAnd(h, encodingName(h, m.encoding) + u", " +
                                      encodingName(h, h->fileEncoding)));
                return VXIOE_E_BOM;
            }
            break;
        }
    }
    int64_t p = markLength;
    // The read above moved the file pointer, so it is set again: just after the mark, or at the
    // end for append. The seek stores the position reached in p, which becomes kept.
    st = h->rawOps.seek(h, &p, h->mode == VXIOE_MODE_APPEND ? VXIOE_SEEK_END : 0, ctx);
    if (st != VX_OK) return st;
    h->kept = p;
    return VX_OK;
}

void takeMarkOfEncoding(Handle *h) {
    const Mark *m = h->recordFormat == VXIOE_RECFM_BINARY ? nullptr : markOf(h->fileEncoding);
    if (m) {
        std::memcpy(h->bom, m->bytes, sizeof h->bom);
        h->bomLength = m->length;
    } else {
        std::memset(h->bom, 0, sizeof h->bom);
        h->bomLength = 0;
        // With no mark to suppress, the flag is dropped from the handle.
        h->flags &= ~VXIOE_OPEN_NO_BOM;
    }
    // A mark is due only at position 0. An append to an empty UTF-8 file has kept = 0 and owes
    // one; a file of 10 bytes has kept = 10 and does not.
    h->bomDue = !(h->flags & VXIOE_OPEN_NO_BOM) && h->bomLength > 0 && h->kept == 0 ? 1 : 0;
}

// Must run before setupConversion and recordBufferSize, which both use terminatorLength. It
// overwrites the handle's sets without freeing them, so they must be empty; changeEncoding frees
// the old ones itself.
vxStatus setupTerminators(Handle *h, vxioeCallContext *ctx) {
    h->terminatorLength = 0;
    if (!hasTerminators(h)) return VX_OK;
    Terminators t;
    vxStatus st = buildTerminators(h, h->fileEncoding, t, ctx);
    if (st != VX_OK) return st;
    std::memcpy(h->readTerminators, t.read, sizeof t.read);
    std::memcpy(h->writeTerminators, t.write, sizeof t.write);
    h->terminatorLength = t.length;
    return VX_OK;
}

void freeTerminators(Handle *h) {
    freeSet(h->pool, h->readTerminators, 3);
    freeSet(h->pool, h->writeTerminators, 9);
}

vxStatus setupConversion(Handle *h, vxioeCallContext *ctx) {
    Conversion c;
    vxStatus st = buildConversion(h, h->fileEncoding, uint64_t(h->terminatorLength), c, ctx);
    if (st != VX_OK) return st;
    h->reader = c.reader;
    h->writer = c.writer;
    h->conversionBuffer = c.buffer;
    h->conversionSize = c.size;
    return VX_OK;
}

// Depends on terminatorLength and bomLength being current. A non-sequential handle with T = 4, a
// record length of 80 and a 2-byte mark needs 86 bytes.
uint64_t recordBufferSize(const Handle *h) {
    uint64_t T = uint64_t(h->terminatorLength);
    if (!h->sequential) return T + h->recordLength + h->bomLength;
    if (h->mode == VXIOE_MODE_INPUT) return kBufferSize + h->recordLength + T;
    return kBufferSize;
}

// Builds everything for the new encoding before giving up anything of the old, so a failure after
// the pending write leaves the handle's encoding, buffers and converters as they were.
vxStatus changeEncoding(Handle *h, int32_t encoding) {
    constexpr vxStatus kNoConverters = 0x803fc06cu;
    if (encoding == h->fileEncoding) return VX_OK;
    if (h->recordFormat == VXIOE_RECFM_BINARY) return VX_E_NOTAVAIL;  // binary records never convert
    if (encoding <= 0) return kNoConverters;
    if (h->nls) {
        vxmkEncodingInfo info{};
        if (vxmkNlsEncodingInfo(h->nls, serviceEncoding(h, encoding), &info) != VX_OK)
            return kNoConverters;
    }
    // Bytes waiting to be written were made for the old encoding.
    vxStatus st = writePending(h, nullptr);
    if (st != VX_OK) return st;
    Terminators t;
    if (hasTerminators(h) && buildTerminators(h, encoding, t, nullptr) != VX_OK) return kNoConverters;
    Conversion c;
    if (buildConversion(h, encoding, uint64_t(t.length), c, nullptr) != VX_OK) {
        freeSet(h->pool, t.read, 3);
        freeSet(h->pool, t.write, 9);
        return kNoConverters;
    }
    // The record buffer follows the new terminator and mark; read-ahead bytes
    // are the file's and stay.
    int32_t oldEncoding = h->fileEncoding, oldT = h->terminatorLength;
    uint32_t oldMark = h->bomLength;
    // These three fields are set early because recordBufferSize reads them; they are put back if
    // the new buffer cannot be allocated.
    h->fileEncoding = encoding;
    h->terminatorLength = t.length;
    const Mark *m = markOf(encoding);
    h->bomLength = m ? m->length : 0;
    uint64_t size = h->buffer ? recordBufferSize(h) : 0;
    uint8_t *buffer = h->buffer;
    if (h->buffer && size != h->bufferSize) {
        // Unread bytes must survive the move, so the new buffer is never smaller than what is
        // still available.
        uint64_t keep = h->bufferState == BUFFER_READING ? h->readAvailable : 0;
        if (size < keep) size = keep;
        buffer = static_cast<uint8_t *>(vxmkPoolAlloc(h->pool, size ? size : 1, 0));
        if (!buffer) {
            h->fileEncoding = oldEncoding;
            h->terminatorLength = oldT;
            h->bomLength = oldMark;
            freeSet(h->pool, t.read, 3);
            freeSet(h->pool, t.write, 9);
            releaseConversion(h, c);
            return VX_E_NOMEM;
        }
        if (keep) std::memcpy(buffer, h->buffer + h->readOffset, keep);
        // The unread bytes now begin at the front of the new buffer.
        h->readOffset = 0;
        vxmkPoolFree(h->pool, h->buffer);
        h->buffer = buffer;
        h->bufferSize = size;
    }
    freeTerminators(h);
    std::memcpy(h->readTerminators, t.read, sizeof t.read);
    std::memcpy(h->writeTerminators, t.write, sizeof t.write);
    Conversion old{h->reader, h->writer, h->conversionBuffer, h->conversionSize};
    releaseConversion(h, old);
    h->reader = c.reader;
    h->writer = c.writer;
    h->conversionBuffer = c.buffer;
    h->conversionSize = c.size;
    // State left by the old converters must not carry over to the new ones.
    h->conversionState[0] = h->conversionState[1] = 0;
    takeMarkOfEncoding(h);
    return VX_OK;
}

// Returns the largest cut at or below n that splits no character, or n itself if that would leave
// nothing, so a caller with n > 0 always advances. For UTF-8, p[n] is read too and must be valid.
uint64_t characterBoundary(const Handle *h, const uint8_t *p, uint64_t n) {
    switch (serviceEncoding(h, h->fileEncoding)) {
    case VX_ENC_UTF8: {
        // Back over continuation bytes to the lead byte of a cut sequence.
        uint64_t k = n;
        // For 41 E2 82 AC and n = 3, p[3] and p[2] are continuation bytes and p[1] is the lead
        // byte, so the cut falls at 1.
        int back = 0;
        while (k > 0 && back < 3 && (p[k] & 0xc0) == 0x80) --k, ++back;
        return k > 0 ? k : n;
    }
    case VX_ENC_UTF16LE:
    case VX_ENC_UTF16BE: {
        uint64_t k = n & ~uint64_t(1);
        if (k >= 2) {
            bool be = serviceEncoding(h, h->fileEncoding) == VX_ENC_UTF16BE;
            uint32_t u = be ? (uint32_t(p[k - 2]) << 8 | p[k - 1]) : (uint32_t(p[k - 1]) << 8 | p[k - 2]);
            // A high surrogate in the last unit is left for the next piece, unless it is the only
            // unit, since the cut would then be 0.
            if (u >= 0xd800 && u <= 0xdbff && k > 2) k -= 2;  // keep a surrogate pair whole
        }
        return k > 0 ? k : n;
    }
    case VX_ENC_UTF32LE:
    case VX_ENC_UTF32BE: {
        uint64_t k = n & ~uint64_t(3);
        return k > 0 ? k : n;
    }
    default:
        return n;
    }
}

void reportSubstitution(Handle *h, vxStatus status, const vxioeCallContext *ctx) {
    reportAt(VX_SEV_NOTE, status, ctx, std::u16string(h->name, h->nameLength));
}

}  // namespace ioe
