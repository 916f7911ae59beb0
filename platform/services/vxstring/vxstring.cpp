// vxstring: 16-bit and 8-bit string objects.
//
// A string is one pool block: the record followed by its first storage
// (VX_STRING_INLINE).  Growing past the capacity moves the characters to a
// block of their own in the same pool, at least doubling the capacity, so a
// run of appends costs O(n) copies in all.  Every owned storage has one unit
// more than `capacity` for the terminator, which every edit rewrites.
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "codec.h"
#include "vx/vxstring.h"
#include "vxsupport.h"

// Creates, converts and edits UTF-16 and UTF-8 strings behind a table of function pointers that
// the exported entry point fills. A call enters through a slot function, which checks its
// arguments and passes the work to templates shared by both string kinds. Text in another encoding
// first gets its encoding number resolved and mapped to a form; forms known here go through the
// codec helpers, the rest through the kernel's language support and a temporary buffer. Edits then
// reserve room, write at the end or at a position, and restore the terminator. Views share the
// record layout but borrow their characters, so functions that would write to them refuse them.
extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "1.0.0",                                  // release
    "vxs3client/platform/services/vxstring",  // build tree
    0,                                        // build time
    "vxcore",                                 // group
    "str",                                    // token 1
    "vxext",                                  // kind
    "vxstring-linux-x64",                     // token 2
    "",                                       // token 3
    "LAX",                                    // platform
    "Thu Jan  1 00:00:00 UTC 1970",           // build date
};

// The plain layouts callers read directly.
static_assert(offsetof(VXString, chars) == sizeof(vxObjectHeader));
// The data pointer, length and capacity sit at fixed offsets behind the header, 8 bytes apart.
// Reordering these fields breaks the build here instead of breaking callers that read them
// directly.
static_assert(offsetof(VXU8String, chars) == sizeof(vxObjectHeader));
static_assert(offsetof(VXU8String, length) == offsetof(VXU8String, chars) + 8);
static_assert(offsetof(VXU8String, capacity) == offsetof(VXU8String, length) + 8);
static_assert(sizeof(VXString) == sizeof(VXU8String));
// The interface pointer must directly follow the module header, so a new field in the instance
// cannot go in front of it.
static_assert(offsetof(vxstringInstance, instanceInterface) == sizeof(vxmkModuleHeader));

namespace {

using vxstr::kReplacement;

// ---- string kinds ---------------------------------------------------------

template <class S>
struct Kind;
// Ties each record type to its character type, its type name and its smallest grown capacity, so
// the templates below need only the record type.
template <>
struct Kind<VXString> {
    using C = char16_t;
    static constexpr const char *type = VXSTRING_TYPE;
    // With the terminator this makes 16 units of 2 bytes, or 32 bytes, the same storage as the 31
    // units of the 8-bit kind.
    static constexpr uint64_t defaultRoom = 15;
};
template <>
struct Kind<VXU8String> {
    using C = char;
    static constexpr const char *type = VXU8STRING_TYPE;
    static constexpr uint64_t defaultRoom = 31;
};

template <class S>
using CharOf = typename Kind<S>::C;

// The largest capacity accepted. Staying within a quarter of the 64-bit range means that neither
// the record plus (room + 1) units nor the doubling in reserveRoom can overflow.
template <class S>
constexpr uint64_t maxRoom() {
    return (std::numeric_limits<uint64_t>::max() / 4 - sizeof(S)) / sizeof(CharOf<S>) - 1;
}

// Installed in the header by allocString, and also called directly when a half-built string has to
// be dropped.
template <class S>
vxStatus destroyString(void *object) {
    S *s = static_cast<S *>(object);
    vxmkPool *pool = s->header.pool;
    // Inline characters are part of the record's own block and go with it below; a view's
    // characters belong to someone else. Only storage that reserveRoom allocated separately is
    // freed here.
    if (!(s->flags & (VX_STRING_INLINE | VX_STRING_VIEW)) && s->chars) vxmkPoolFree(pool, s->chars);
    s->header.magic = 0;
    vxmkPoolFree(pool, s);
    return VX_OK;
}

// A view owns neither its record nor its text, so releasing it has nothing to free.
vxStatus destroyView(void *) { return VX_OK; }

// A new string with storage for exactly `room` units (and the terminator).
template <class S>
S *allocString(vxmkPool *pool, uint64_t room) {
    using C = CharOf<S>;
    // A missing pool and an excessive size both give null here, as does a failed allocation.
    // Callers that report a status have to tell these cases apart themselves, as newU8 does.
    if (!pool || room > maxRoom<S>()) return nullptr;
    void *block = vxmkPoolAlloc(pool, sizeof(S) + (room + 1) * sizeof(C), 0);
    if (!block) return nullptr;
    S *s = static_cast<S *>(block);
    vxObjectInit(&s->header, Kind<S>::type, destroyString<S>, pool);
    // The characters start right behind the record, in the same block.
    s->chars = reinterpret_cast<C *>(s + 1);
    s->length = 0;
    s->capacity = room;
    s->flags = VX_STRING_INLINE;
    s->reserved = 0;
    s->chars[0] = 0;
    return s;
}

template <class S>
bool isView(const S *s) {
    return (s->flags & VX_STRING_VIEW) != 0;
}

// Makes room for `needed` units; keeps the text.  Geometric growth.
template <class S>
vxStatus reserveRoom(S *s, uint64_t needed) {
    using C = CharOf<S>;
    // This test comes first, so a request that already fits succeeds without looking at the kind
    // of string. A smaller request never shrinks the storage.
    if (needed <= s->capacity) return VX_OK;
    // A view's characters may not be replaced, and a string without a pool has nowhere to take new
    // storage from.
    if (isView(s) || !s->header.pool) return VX_E_INVALID;
    if (needed > maxRoom<S>()) return VX_E_NOMEM;
    // For a 16-bit string with capacity 15, a need of 16 gives 30 and a need of 100 gives exactly
    // 100. With capacity 0 and a need of 3 the default of 15 applies.
    uint64_t room = s->capacity * 2;
    if (room < Kind<S>::defaultRoom) room = Kind<S>::defaultRoom;
    if (room < needed || room > maxRoom<S>()) room = needed;
    C *fresh = static_cast<C *>(vxmkPoolAlloc(s->header.pool, (room + 1) * sizeof(C), 0));
    // Nothing in the string has changed yet, so after a failure the old text and capacity still
    // hold.
    if (!fresh) return VX_E_NOMEM;
    // Callers can reach the length field directly, so the copy is limited to what the old storage
    // holds.
    uint64_t keep = s->length <= s->capacity ? s->length : s->capacity;
    if (keep) std::memcpy(fresh, s->chars, keep * sizeof(C));
    fresh[keep] = 0;
    // Inline storage cannot be freed by itself. It stays unused inside the record's block until
    // the string is destroyed.
    if (!(s->flags & VX_STRING_INLINE)) vxmkPoolFree(s->header.pool, s->chars);
    s->chars = fresh;
    s->capacity = room;
    s->flags &= ~VX_STRING_INLINE;
    return VX_OK;
}

// Writes the terminator at the current length. The unit at index `capacity` exists in owned
// storage, so a full string is terminated too.
template <class S>
void terminate(S *s) {
    if (s->length <= s->capacity) s->chars[s->length] = 0;
}

// True when p points into the string's own storage.
template <class S>
bool overlaps(const S *s, const void *p) {
    const char *b = reinterpret_cast<const char *>(s->chars);
    const char *q = static_cast<const char *>(p);
    // The range includes the terminator's unit, so a pointer to the very end of the text counts as
    // inside. Editing functions use this to notice that their source could move or be overwritten.
    return b && q >= b && q < b + (s->capacity + 1) * sizeof(CharOf<S>);
}

// ---- source texts -------------------------------------------------------

enum class Form { Utf8, Utf16, Utf16Swapped, Utf32, Utf32Swapped, Latin1, Ascii, Other };

// The little-endian forms are treated as the host's own byte order and are copied unswapped; the
// big-endian forms are swapped. Encodings not listed fall to Form::Other and the language support.
Form formOf(int32_t encoding) {
    switch (encoding) {
        case VX_ENC_UTF8: return Form::Utf8;
        case VX_ENC_UTF16LE: return Form::Utf16;
        case VX_ENC_UTF16BE: return Form::Utf16Swapped;
        case VX_ENC_UTF32LE: return Form::Utf32;
        case VX_ENC_UTF32BE: return Form::Utf32Swapped;
        case VX_ENC_LATIN1: return Form::Latin1;
        case VX_ENC_ASCII: return Form::Ascii;
        default: return Form::Other;
    }
}

// Size in bytes of one length unit of a source text. Form::Other counts in bytes, so a terminated
// text in such an encoding ends at its first zero byte.
uint64_t unitSize(Form f) {
    switch (f) {
        case Form::Utf16:
        case Form::Utf16Swapped: return 2;
        case Form::Utf32:
        case Form::Utf32Swapped: return 4;
        default: return 1;
    }
}

// Units up to the first zero unit.
uint64_t terminatedUnits(const unsigned char *p, uint64_t unit) {
    uint64_t n = 0;
    if (unit == 1) return std::strlen(reinterpret_cast<const char *>(p));
    // Whole units are compared, at multiples of the unit size. In UTF-16LE the letter A is the
    // bytes 41 00, and that single zero byte does not end the text.
    static const unsigned char zero[4] = {0, 0, 0, 0};
    while (std::memcmp(p + n * unit, zero, unit) != 0) ++n;
    return n;
}

// Encoding 0 stands for the session encoding of the language support.
vxStatus resolveEncoding(int32_t &encoding) {
    // An encoding given by the caller passes unchanged and needs no language support.
    if (encoding != 0) return VX_OK;
    vxmkNls *nls = moduleKernel ? moduleKernel->kernelNls : nullptr;
    if (!nls) return VX_E_NONLS;
    encoding = vxmkNlsSessionEncoding(nls);
    // A session encoding of 0 is refused, so after VX_OK the value is a real encoding number and
    // resolving it again changes nothing.
    return encoding == 0 ? VX_E_NOTAVAIL : VX_OK;
}

// Two conversion statuses besides VX_OK count as success: nlsDecode and nlsEncode keep the output
// written so far and report VX_OK for them.
bool nlsSuccess(vxStatus st) {
    return st == VX_OK || st == VX_E_UTF8_BAD || st == VX_E_CONV_SUBST;
}

// Any encoding -> UTF-16 through the language support's decoder.
vxStatus nlsDecode(int32_t encoding, const unsigned char *in, uint64_t n, std::u16string &out) {
    vxmkNls *nls = moduleKernel ? moduleKernel->kernelNls : nullptr;
    if (!nls) return VX_E_NONLS;
    vxmkConverter *c = vxmkNlsDecoder(nls, encoding);
    if (!c) return VX_E_NOTAVAIL;
    // The first guess is one UTF-16 unit per input byte plus 8 spare; the loop enlarges it when
    // the decoder asks for more.
    out.assign(n + 8, u'\0');
    uint64_t inPos = 0, outPos = 0;
    vxStatus st = VX_OK;
    // Each round continues where the last one stopped, in both input and output. If 64 rounds are
    // not enough, the no-room status stays in `st` and is returned as the failure.
    for (int round = 0; round < 64; ++round) {
        uint64_t inUsed = 0, outUsed = 0;
        st = vxmkNlsConvert(c, in + inPos, n - inPos, out.data() + outPos,
                            (out.size() - outPos) * 2, &inUsed, &outUsed);
        inPos += inUsed;
        // The converter counts output in bytes, while outPos counts 16-bit units.
        outPos += outUsed / 2;
        if (st != VX_E_UTF8_NOROOM) break;
        // With the whole input consumed, a no-room status no longer matters and the text is
        // complete.
        if (inPos >= n) {
            st = VX_OK;
            break;
        }
        // No input was taken although there was ample space. With 1 byte left this needs more than
        // 20 free units; the leftover bytes are then replaced by a single kReplacement.
        if (inUsed == 0 && out.size() - outPos > 4 * (n - inPos) + 16) {
            // Not short of room: the input ends inside a character.
            if (outPos >= out.size()) out.push_back(u'\0');
            out[outPos++] = kReplacement;
            st = VX_OK;
            break;
        }
        out.resize(out.size() * 2 + 16);
    }
    // Released before the status is examined, so the failure return below does not leave the
    // converter open.
    vxmkNlsReleaseConverter(c);
    if (!nlsSuccess(st)) return st;
    // Cuts off the unused tail, because callers take the size of `out` as the text length.
    out.resize(outPos);
    return VX_OK;
}

// UTF-16 -> any encoding through the language support's encoder.
vxStatus nlsEncode(int32_t encoding, const char16_t *in, uint64_t units, std::string &out) {
    vxmkNls *nls = moduleKernel ? moduleKernel->kernelNls : nullptr;
    if (!nls) return VX_E_NONLS;
    vxmkConverter *c = vxmkNlsEncoder(nls, encoding);
    if (!c) return VX_E_NOTAVAIL;
    // Starts with 4 bytes per UTF-16 unit plus 16 spare, which the loop enlarges on demand.
    out.assign(units * 4 + 16, '\0');
    uint64_t inPos = 0, outPos = 0;
    vxStatus st = VX_OK;
    for (int round = 0; round < 64; ++round) {
        uint64_t inUsed = 0, outUsed = 0;
        // The input position counts bytes here, not units, hence the byte pointer and the total of
        // units * 2.
        st = vxmkNlsConvert(c, reinterpret_cast<const unsigned char *>(in) + inPos,
                            units * 2 - inPos, out.data() + outPos, out.size() - outPos, &inUsed,
                            &outUsed);
        inPos += inUsed;
        outPos += outUsed;
        if (st != VX_E_UTF8_NOROOM) break;
        if (inPos >= units * 2) {
            st = VX_OK;
            break;
        }
        out.resize(out.size() * 2 + 16);
    }
    vxmkNlsReleaseConverter(c);
    if (!nlsSuccess(st)) return st;
    out.resize(outPos);
    return VX_OK;
}

// ---- appending ------------------------------------------------------------

// Appends n units of text in `encoding` to a 16-bit string.
vxStatus append16(VXString *s, const unsigned char *in, uint64_t n, int32_t encoding) {
    Form f = formOf(encoding);
    // Worst case of 16-bit units per source unit. A UTF-32 value may need a surrogate pair; in the
    // other forms one source unit gives at most one, since even a 4-byte UTF-8 sequence becomes
    // only 2 units.
    uint64_t perUnit = (f == Form::Utf32 || f == Form::Utf32Swapped) ? 2 : 1;
    // The decoded text is appended by a second call as UTF-16LE, which has a form of its own, so
    // the recursion goes one level deep.
    if (f == Form::Other) {
        std::u16string tmp;
        vxStatus st = nlsDecode(encoding, in, n, tmp);
        if (st != VX_OK) return st;
        return append16(s, reinterpret_cast<const unsigned char *>(tmp.data()), tmp.size(),
                        VX_ENC_UTF16LE);
    }
    // The count is bounded by division first. Only then is n * perUnit known not to overflow and
    // fit for use in the second test.
    if (n > maxRoom<VXString>() / perUnit || s->length > maxRoom<VXString>() - n * perUnit)
        return VX_E_NOMEM;
    vxStatus st = reserveRoom(s, s->length + n * perUnit);
    if (st != VX_OK) return st;
    // Must be computed after reserveRoom, which may have moved the characters to new storage.
    char16_t *out = s->chars + s->length;
    size_t wrote = 0;
    switch (f) {
        case Form::Utf8: wrote = vxstr::utf8ToUtf16(in, n, out); break;
        case Form::Utf16:
            std::memcpy(out, in, n * 2);
            wrote = n;
            break;
        case Form::Utf16Swapped:
            for (uint64_t i = 0; i < n; ++i) out[i] = vxstr::swap16(vxstr::load16(in + 2 * i));
            wrote = n;
            break;
        case Form::Utf32: wrote = vxstr::utf32ToUtf16(in, n, false, out); break;
        case Form::Utf32Swapped: wrote = vxstr::utf32ToUtf16(in, n, true, out); break;
        case Form::Latin1: wrote = vxstr::latin1ToUtf16(in, n, out); break;
        case Form::Ascii: wrote = vxstr::asciiToUtf16(in, n, out); break;
        case Form::Other: break;
    }
    // The converters may write less than was reserved, so the length grows by what was written.
    // The two UTF-8 bytes of é reserve 2 units but add 1.
    s->length += wrote;
    terminate(s);
    return VX_OK;
}

// Appends n units of text in `encoding` to an 8-bit string (as UTF-8; UTF-8
// sources are copied unchanged).
vxStatus append8(VXU8String *s, const unsigned char *in, uint64_t n, int32_t encoding) {
    Form f = formOf(encoding);
    // Upper bounds in UTF-8 bytes per source unit. A UTF-16 unit needs at most 3, because the 4
    // bytes of a surrogate pair are shared by two units; a Latin-1 byte needs at most 2 and a
    // UTF-32 value at most 4.
    uint64_t perUnit = 1;
    switch (f) {
        case Form::Utf16:
        case Form::Utf16Swapped:
        case Form::Ascii: perUnit = 3; break;
        case Form::Utf32:
        case Form::Utf32Swapped: perUnit = 4; break;
        case Form::Latin1: perUnit = 2; break;
        default: break;
    }
    if (f == Form::Other) {
        std::u16string tmp;
        vxStatus st = nlsDecode(encoding, in, n, tmp);
        if (st != VX_OK) return st;
        return append8(s, reinterpret_cast<const unsigned char *>(tmp.data()), tmp.size(),
                       VX_ENC_UTF16LE);
    }
    if (n > maxRoom<VXU8String>() / perUnit || s->length > maxRoom<VXU8String>() - n * perUnit)
        return VX_E_NOMEM;
    // For UTF-16 the bound above serves only the overflow test; the room is measured from the
    // text. Ten ASCII letters then reserve 10 bytes instead of 30, at the price of a second pass
    // over the input.
    uint64_t need = n * perUnit;
    if (f == Form::Utf16 || f == Form::Utf16Swapped)
        need = vxstr::utf16Utf8Length(in, n, f == Form::Utf16Swapped);
    vxStatus st = reserveRoom(s, s->length + need);
    if (st != VX_OK) return st;
    // As in append16, this address is valid only after the room has been reserved.
    char *out = s->chars + s->length;
    size_t wrote = 0;
    switch (f) {
        case Form::Utf8:
            if (n) std::memcpy(out, in, n);
            wrote = n;
            break;
        case Form::Utf16: wrote = vxstr::utf16ToUtf8(in, n, false, out); break;
        case Form::Utf16Swapped: wrote = vxstr::utf16ToUtf8(in, n, true, out); break;
        case Form::Utf32: wrote = vxstr::utf32ToUtf8(in, n, false, out); break;
        case Form::Utf32Swapped: wrote = vxstr::utf32ToUtf8(in, n, true, out); break;
        case Form::Latin1: wrote = vxstr::latin1ToUtf8(in, n, out); break;
        case Form::Ascii: wrote = vxstr::asciiToUtf8(in, n, out); break;
        case Form::Other: break;
    }
    s->length += wrote;
    terminate(s);
    return VX_OK;
}

// The common front of the append slots: checks, terminated lengths, the
// session encoding, and a private copy when the text lies in the string.
template <class S, class Fn>
vxStatus appendText(S *s, const void *text, int64_t length, int32_t encoding, Fn appendFn) {
    // Views are refused before anything else, so an append to a view fails even when the text is
    // empty.
    if (!s || isView(s)) return VX_E_INVALID;
    if (!text) return (length == 0 || length == VX_TEXT_TERMINATED) ? VX_OK : VX_E_INVALID;
    if (length < -1) return VX_E_INVALID;
    // The encoding has to be known before the text is measured, because the width of the
    // terminator depends on it.
    vxStatus st = resolveEncoding(encoding);
    if (st != VX_OK) return st;
    const unsigned char *in = static_cast<const unsigned char *>(text);
    uint64_t unit = unitSize(formOf(encoding));
    uint64_t n = length == VX_TEXT_TERMINATED ? terminatedUnits(in, unit) : uint64_t(length);
    // An empty text changes nothing, yet it gets this far only with a resolvable encoding, so an
    // empty append can still report missing language support.
    if (n == 0) return VX_OK;
    // Growing may free the very storage the text points into. The copy survives that, and it also
    // keeps the source apart from the units being written.
    if (overlaps(s, text)) {
        std::string copy(reinterpret_cast<const char *>(in), n * unit);
        return appendFn(s, reinterpret_cast<const unsigned char *>(copy.data()), n, encoding);
    }
    return appendFn(s, in, n, encoding);
}

// Counts the units of a text already in the string's own character type. Null text counts as 0
// whatever the length says. Callers must reject lengths below -1 first, since the cast would turn
// them into huge counts.
template <class S>
uint64_t textUnits(const CharOf<S> *text, int64_t length) {
    if (!text) return 0;
    if (length != VX_TEXT_TERMINATED) return uint64_t(length);
    uint64_t n = 0;
    while (text[n]) ++n;
    return n;
}

// Inserts n units before position (callers checked position and overlap).
template <class S>
vxStatus insertUnits(S *s, uint64_t position, const CharOf<S> *text, uint64_t n) {
    using C = CharOf<S>;
    if (n == 0) return VX_OK;
    // Written as a subtraction so that the sum of length and n cannot wrap around.
    if (s->length > maxRoom<S>() - n) return VX_E_NOMEM;
    vxStatus st = reserveRoom(s, s->length + n);
    if (st != VX_OK) return st;
    // The tail has to move before the new units go in. Inserting XY into abcd at position 1 moves
    // bcd from index 1 to 3, then fills 1 and 2, giving aXYbcd. The ranges may overlap, hence
    // memmove.
    std::memmove(s->chars + position + n, s->chars + position, (s->length - position) * sizeof(C));
    std::memcpy(s->chars + position, text, n * sizeof(C));
    s->length += n;
    terminate(s);
    return VX_OK;
}

template <class S>
vxStatus insertText(S *s, uint64_t position, const CharOf<S> *text, int64_t length) {
    using C = CharOf<S>;
    if (!s || isView(s) || length < -1) return VX_E_INVALID;
    if (!text && length != 0 && length != VX_TEXT_TERMINATED) return VX_E_INVALID;
    // A position equal to the length is allowed and appends.
    if (position > s->length) return VX_E_INVALID;
    uint64_t n = textUnits<S>(text, length);
    // Both a reallocation and the shift of the tail could change a source inside the string, so it
    // is copied first.
    if (n && overlaps(s, text)) {
        std::basic_string<C> copy(text, n);
        return insertUnits(s, position, copy.data(), n);
    }
    return insertUnits(s, position, text, n);
}

template <class S>
uint8_t startsWith(const S *s, const CharOf<S> *text, int64_t length) {
    if (!s || length < -1) return 0;
    uint64_t n = textUnits<S>(text, length);
    // An empty or null text is a prefix of any string, but a null string still gives 0 because it
    // was tested earlier.
    if (n == 0) return 1;
    if (n > s->length) return 0;
    return std::memcmp(s->chars, text, n * sizeof(CharOf<S>)) == 0;
}

template <class S>
uint8_t endsWith(const S *s, const CharOf<S> *text, int64_t length) {
    if (!s || length < -1) return 0;
    uint64_t n = textUnits<S>(text, length);
    if (n == 0) return 1;
    // Needed before the subtraction below, which would wrap for a text longer than the string.
    // With length 5 and n = 2 the comparison starts at index 3.
    if (n > s->length) return 0;
    return std::memcmp(s->chars + (s->length - n), text, n * sizeof(CharOf<S>)) == 0;
}

// Fills a record supplied by the caller so that it refers to existing text. Nothing is copied, so
// the text must outlive the view and stay in place.
template <class S>
vxStatus initView(S *view, const CharOf<S> *text, int64_t length) {
    if (!view || length < -1) return VX_E_INVALID;
    if (!text && length != 0 && length != VX_TEXT_TERMINATED) return VX_E_INVALID;
    // Shared by views of null text, so that their character pointer is still valid and terminated.
    static CharOf<S> empty[1] = {0};
    uint64_t n = textUnits<S>(text, length);
    vxObjectInit(&view->header, Kind<S>::type, destroyView, nullptr);
    view->chars = text ? const_cast<CharOf<S> *>(text) : empty;
    view->length = n;
    // For a view the capacity is just the visible length and promises no terminator behind it,
    // since the text may be a slice of a longer one.
    view->capacity = n;
    view->flags = VX_STRING_VIEW;
    view->reserved = 0;
    return VX_OK;
}

// Only ASCII blanks are recognised. Bytes of multi-byte UTF-8 characters are 0x80 or higher, so
// trimming cannot cut into one.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A new 8-bit string with exactly n bytes of room, filled by fill(chars).
template <class Fill>
vxStatus newU8(vxmkPool *pool, uint64_t n, VXU8String **out, Fill fill) {
    // The callback must write no more than n bytes and return how many it wrote; that count
    // becomes the length. The caller's pointer is set only on success.
    VXU8String *s = allocString<VXU8String>(pool, n);
    if (!s) return pool ? VX_E_NOMEM : VX_E_INVALID;
    s->length = fill(s->chars);
    terminate(s);
    *out = s;
    return VX_OK;
}

// ---- slots ----------------------------------------------------------------

VXString *slotStringNew(vxstringInstance *, vxmkPool *pool, const char16_t *text,
                        int64_t length) {
    if (length < -1) return nullptr;
    // Without text a positive length is taken as room to reserve: the string starts empty, with
    // that capacity or with the default of 15.
    if (!text) {
        uint64_t room = length > 0 ? uint64_t(length) : Kind<VXString>::defaultRoom;
        return allocString<VXString>(pool, room);
    }
    uint64_t n = textUnits<VXString>(text, length);
    VXString *s = allocString<VXString>(pool, n);
    if (!s) return nullptr;
    if (n) std::memcpy(s->chars, text, n * 2);
    s->length = n;
    terminate(s);
    return s;
}

// Takes the capacity exactly as given. Zero is valid and leaves storage for the terminator alone;
// the first append then grows it.
VXString *slotStringNewBuffer(vxstringInstance *, vxmkPool *pool, uint64_t capacity) {
    return allocString<VXString>(pool, capacity);
}

vxStatus slotStringNewFromText(vxstringInstance *, VXString **out, vxmkPool *pool,
                               const char *text, int64_t length, int32_t encoding) {
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    if (!pool || length < -1) return VX_E_INVALID;
    try {
        // Resolved here because the sizing below depends on the form. appendText then receives a
        // nonzero encoding and does not ask for the session's again.
        int32_t enc = encoding;
        vxStatus st = resolveEncoding(enc);
        if (st != VX_OK) return st;
        // Room for the worst case of the source form (a longer text grows).
        uint64_t room = 0;
        // Three UTF-32 values reserve 6 units. A terminated text has not been measured yet, so it
        // starts with room 0 and grows once inside the append.
        if (text && length > 0) {
            Form f = formOf(enc);
            uint64_t per = (f == Form::Utf32 || f == Form::Utf32Swapped) ? 2 : 1;
            if (uint64_t(length) <= maxRoom<VXString>() / per) room = uint64_t(length) * per;
        }
        VXString *s = allocString<VXString>(pool, room);
        if (!s) return VX_E_NOMEM;
        st = appendText(s, text, length, enc, append16);
        if (st != VX_OK) {
            // The string has not been handed out yet, so it is destroyed here and the caller's
            // pointer stays null.
            destroyString<VXString>(s);
            return st;
        }
        *out = s;
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus slotU8StringNew(vxstringInstance *, VXU8String **out, vxmkPool *pool, const char *text,
                         int64_t length) {
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    if (!pool || length < -1) return VX_E_INVALID;
    if (!text) {
        // Null text with a positive length gives an empty string with that much room, as in
        // slotStringNew.
        uint64_t room = length > 0 ? uint64_t(length) : Kind<VXU8String>::defaultRoom;
        return newU8(pool, room, out, [](char *) { return uint64_t(0); });
    }
    uint64_t n = textUnits<VXU8String>(text, length);
    return newU8(pool, n, out, [&](char *c) {
        if (n) std::memcpy(c, text, n);
        return n;
    });
}

vxStatus slotU8StringNewBuffer(vxstringInstance *, vxmkPool *pool, VXU8String **out,
                               uint64_t capacity) {
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    return newU8(pool, capacity, out, [](char *) { return uint64_t(0); });
}

// Runs over the text twice: the first pass measures, the second writes into storage of exactly
// that size. The two codec functions must therefore agree on the bytes each unit takes.
vxStatus u8FromUtf16(vxmkPool *pool, const char16_t *text, uint64_t units, VXU8String **out) {
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    uint64_t n = units ? vxstr::utf16Utf8Length(in, units, false) : 0;
    return newU8(pool, n, out, [&](char *c) { return uint64_t(vxstr::utf16ToUtf8(in, units, false, c)); });
}

vxStatus slotU8StringNewFromUtf16(vxstringInstance *, VXU8String **out, vxmkPool *pool,
                                  const char16_t *text, int64_t length) {
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    if (!pool || length < -1) return VX_E_INVALID;
    if (!text && length != 0 && length != VX_TEXT_TERMINATED) return VX_E_INVALID;
    return u8FromUtf16(pool, text, textUnits<VXString>(text, length), out);
}

vxStatus slotStringToU8String(vxstringInstance *, const VXString *string, VXU8String **out,
                              vxmkPool *pool) {
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    if (!string || !pool) return VX_E_INVALID;
    return u8FromUtf16(pool, string->chars, string->length, out);
}

// The result holds raw bytes in the target encoding, whatever that is, and its length counts
// bytes: three units converted to UTF-16 give length 6. The terminator is a single zero byte even
// for wide encodings.
vxStatus slotStringConvertTo(vxstringInstance *, const VXString *string, VXU8String **out,
                             vxmkPool *pool, int32_t encoding) {
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    if (!string) return VX_E_INVALID;
    // Falls back to the pool of the source string. A view has none, so converting a view needs an
    // explicit pool.
    if (!pool) pool = string->header.pool;
    if (!pool) return VX_E_INVALID;
    try {
        vxStatus st = resolveEncoding(encoding);
        if (st != VX_OK) return st;
        const char16_t *in = string->chars;
        uint64_t units = string->length;
        // No form handled directly here needs more than 4 bytes per unit, so this one test keeps
        // the size products below in range.
        if (units > maxRoom<VXU8String>() / 4) return VX_E_NOMEM;
        switch (formOf(encoding)) {
            case Form::Utf8: return u8FromUtf16(pool, in, units, out);
            case Form::Utf16:
                return newU8(pool, units * 2, out, [&](char *c) {
                    if (units) std::memcpy(c, in, units * 2);
                    return units * 2;
                });
            case Form::Utf16Swapped:
                return newU8(pool, units * 2, out, [&](char *c) {
                    for (uint64_t i = 0; i < units; ++i) {
                        char16_t v = vxstr::swap16(in[i]);
                        std::memcpy(c + 2 * i, &v, 2);
                    }
                    return units * 2;
                });
            case Form::Utf32:
            case Form::Utf32Swapped: {
                bool big = formOf(encoding) == Form::Utf32Swapped;
                // Sized for one 4-byte value per unit. A surrogate pair is two units but one
                // value, so the returned length may be smaller than the room.
                return newU8(pool, units * 4, out, [&](char *c) {
                    return uint64_t(vxstr::utf16ToUtf32(in, units, big, reinterpret_cast<unsigned char *>(c)));
                });
            }
            case Form::Latin1:
            case Form::Ascii: {
                uint32_t highest = formOf(encoding) == Form::Latin1 ? 0xFF : 0x7F;
                return newU8(pool, units, out, [&](char *c) {
                    return uint64_t(vxstr::utf16ToSingleByte(in, units, highest,
                                                             reinterpret_cast<unsigned char *>(c)));
                });
            }
            case Form::Other: {
                // The encoded size is unknown until the encoder has run, so the bytes are
                // collected first and then copied into a string of the exact size.
                std::string bytes;
                st = nlsEncode(encoding, in, units, bytes);
                if (st != VX_OK) return st;
                return newU8(pool, bytes.size(), out, [&](char *c) {
                    if (!bytes.empty()) std::memcpy(c, bytes.data(), bytes.size());
                    return uint64_t(bytes.size());
                });
            }
        }
        return VX_E_INVALID;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus slotStringInitView(vxstringInstance *, VXString *view, const char16_t *text,
                            int64_t length) {
    return initView(view, text, length);
}

vxStatus slotU8StringInitView(vxstringInstance *, VXU8String *view, const char *text,
                              int64_t length) {
    return initView(view, text, length);
}

vxStatus slotStringAppendText(vxstringInstance *, VXString *string, const void *text,
                              int64_t length, int32_t encoding) {
    try {
        return appendText(string, text, length, encoding, append16);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus slotU8StringAppendText(vxstringInstance *, VXU8String *string, const void *text,
                                int64_t length, int32_t encoding) {
    // The common case: UTF-8 bytes that fit the room already there.
    if (encoding == VX_ENC_UTF8 && string && text && length >= 0 && !isView(string) &&
        string->length <= string->capacity &&
        uint64_t(length) <= string->capacity - string->length && !overlaps(string, text)) {
        // With capacity 31 and length 20, up to 11 bytes take this path, without the encoding
        // lookup or a temporary. The length test before the subtraction keeps it from wrapping,
        // and views or overlapping text go on to appendText, which deals with them.
        std::memcpy(string->chars + string->length, text, size_t(length));
        string->length += uint64_t(length);
        string->chars[string->length] = 0;
        return VX_OK;
    }
    try {
        return appendText(string, text, length, encoding, append8);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus slotStringInsertText(vxstringInstance *, VXString *string, uint64_t position,
                              const char16_t *text, int64_t length) {
    // Copying an overlapping source may throw when memory runs out; the exception becomes a status
    // here instead of crossing the function table.
    try {
        return insertText(string, position, text, length);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus slotU8StringInsert(vxstringInstance *, VXU8String *string, uint64_t position,
                            const char *text, int64_t length) {
    try {
        return insertText(string, position, text, length);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus slotU8StringAssignText(vxstringInstance *, VXU8String *s, const char *text,
                                int64_t length) {
    if (!s || isView(s) || length < -1) return VX_E_INVALID;
    if (!text && length != 0 && length != VX_TEXT_TERMINATED) return VX_E_INVALID;
    uint64_t n = textUnits<VXU8String>(text, length);
    // The source needs no private copy, because memmove copes with overlap and no storage is
    // replaced. Assigning 3 bytes from index 1 of hello leaves ell.
    if (n && overlaps(s, text)) {
        // The text is (part of) the string itself: slide it to the front.
        std::memmove(s->chars, text, n);
        s->length = n;
        terminate(s);
        return VX_OK;
    }
    // If this fails, the previous text is still intact, since nothing has been overwritten yet.
    vxStatus st = reserveRoom(s, n);
    if (st != VX_OK) return st;
    if (n) std::memcpy(s->chars, text, n);
    s->length = n;
    terminate(s);
    return VX_OK;
}

vxStatus slotU8StringTrim(vxstringInstance *, VXU8String *s) {
    if (!s) return VX_E_INVALID;
    // Finds the part to keep before changing anything. A string of blanks alone moves `begin` up
    // to `end`, which gives length 0.
    uint64_t begin = 0, end = s->length;
    while (begin < end && isBlank(s->chars[begin])) ++begin;
    while (end > begin && isBlank(s->chars[end - 1])) --end;
    // A view is narrowed by moving its pointer. The borrowed text is not written, so no terminator
    // is placed and the trimmed blanks may still follow the visible part.
    if (isView(s)) {
        s->chars += begin;
        s->length = end - begin;
        s->capacity = s->length;
        return VX_OK;
    }
    // For two blanks, ab and one blank, begin is 2 and end is 4, so 2 bytes slide to the front and
    // the capacity stays the same.
    if (begin) std::memmove(s->chars, s->chars + begin, end - begin);
    s->length = end - begin;
    terminate(s);
    return VX_OK;
}

uint8_t slotStringStartsWith(vxstringInstance *, const VXString *s, const char16_t *text,
                             int64_t length) {
    return startsWith(s, text, length);
}
uint8_t slotStringEndsWith(vxstringInstance *, const VXString *s, const char16_t *text,
                           int64_t length) {
    return endsWith(s, text, length);
}
uint8_t slotU8StringStartsWith(vxstringInstance *, const VXU8String *s, const char *text,
                               int64_t length) {
    return startsWith(s, text, length);
}
uint8_t slotU8StringEndsWith(vxstringInstance *, const VXU8String *s, const char *text,
                             int64_t length) {
    return endsWith(s, text, length);
}

vxStatus slotStringToUtf8Bytes(vxstringInstance *, const VXString *string, vxmkPool *pool,
                               char **bytes, uint64_t *length) {
    // The outputs are cleared before the checks, so after a failure they hold null and 0.
    if (bytes) *bytes = nullptr;
    if (length) *length = 0;
    if (!string || !pool || !bytes) return VX_E_INVALID;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(string->chars);
    uint64_t n = string->length ? vxstr::utf16Utf8Length(in, string->length, false) : 0;
    // The result is a bare block from the caller's pool, not a string object. The extra byte is
    // for the terminator, which the reported length leaves out.
    char *out = static_cast<char *>(vxmkPoolAlloc(pool, n + 1, 0));
    if (!out) return VX_E_NOMEM;
    size_t wrote = vxstr::utf16ToUtf8(in, string->length, false, out);
    out[wrote] = 0;
    *bytes = out;
    if (length) *length = wrote;
    return VX_OK;
}

vxStatus slotStringBase64Encode(vxstringInstance *, const void *data, uint64_t length,
                                vxmkPool *pool, VXU8String **out) {
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    if (!pool || (!data && length)) return VX_E_INVALID;
    // Base64 lengthens data by about a third, so input up to half the limit still gives a text
    // within it.
    if (length > maxRoom<VXU8String>() / 2) return VX_E_NOMEM;
    uint64_t n = vxstr::base64Length(length);
    return newU8(pool, n, out, [&](char *c) {
        vxstr::base64Encode(static_cast<const unsigned char *>(data), length, c);
        return n;
    });
}

// The capacity excludes the terminator. A string may get more than it asks for: reserving 16 units
// at capacity 15 gives 30.
vxStatus slotStringReserve(vxstringInstance *, VXString *s, uint64_t capacity) {
    if (!s || isView(s)) return VX_E_INVALID;
    return reserveRoom(s, capacity);
}

vxStatus slotU8StringReserve(vxstringInstance *, VXU8String *s, uint64_t capacity) {
    if (!s || isView(s)) return VX_E_INVALID;
    return reserveRoom(s, capacity);
}

}  // namespace

// ---- module ---------------------------------------------------------------

extern "C" VX_EXPORT void *vxstring(vxmkKernel *kernel, vxmkStatus *sink) {
    try {
        auto *inst = static_cast<vxstringInstance *>(
            vxModuleInstanceNew(kernel, sink, "vxstring pool", sizeof(vxstringInstance),
                                vxInterfaceVersion100, vxModuleInstanceDestroy));
        if (!inst) return nullptr;
        // The lookup at the end uses the kernel recorded in the instance, not the argument passed
        // in.
        kernel = inst->header.kernel;

        // The functions above have internal linkage and are reached from outside through these
        // pointers, so a new slot works only once it is assigned here.
        inst->vxStringNew = slotStringNew;
        inst->vxStringNewBuffer = slotStringNewBuffer;
        inst->vxStringNewFromText = slotStringNewFromText;
        inst->vxU8StringNew = slotU8StringNew;
        inst->vxU8StringNewBuffer = slotU8StringNewBuffer;
        inst->vxU8StringNewFromUtf16 = slotU8StringNewFromUtf16;
        inst->vxStringToU8String = slotStringToU8String;
        inst->vxStringConvertTo = slotStringConvertTo;
        inst->vxStringInitView = slotStringInitView;
        inst->vxU8StringInitView = slotU8StringInitView;
        inst->vxStringAppendText = slotStringAppendText;
        inst->vxU8StringAppendText = slotU8StringAppendText;
        inst->vxStringInsertText = slotStringInsertText;
        inst->vxU8StringInsert = slotU8StringInsert;
        inst->vxU8StringAssignText = slotU8StringAssignText;
        inst->vxU8StringTrim = slotU8StringTrim;
        inst->vxStringStartsWith = slotStringStartsWith;
        inst->vxStringEndsWith = slotStringEndsWith;
        inst->vxU8StringStartsWith = slotU8StringStartsWith;
        inst->vxU8StringEndsWith = slotU8StringEndsWith;
        inst->vxStringToUtf8Bytes = slotStringToUtf8Bytes;
        inst->vxStringBase64Encode = slotStringBase64Encode;
        inst->vxStringReserve = slotStringReserve;
        inst->vxU8StringReserve = slotU8StringReserve;

        // The VXInstance interface, when the kernel can hand it out.
        void *handle = nullptr;
        // Goes in as the size of the buffer and comes back as the size of the value; the handle is
        // used only if the two match.
        uint64_t size = sizeof handle;
        static const char16_t kHandleName[] = u"vxinstance.handle";
        // The name length is in units without the terminator: 36 bytes / 2 - 1 = 17. A failed
        // lookup is not an error, and the instance is returned either way.
        if (vxmkGetNamedValue(kernel, kHandleName, sizeof kHandleName / 2 - 1, VX_NV_HANDLE,
                              &handle, &size) == VX_OK &&
            size == sizeof handle)
            inst->instanceInterface = static_cast<struct VXInstance *>(handle);
        return inst;
    } catch (...) {
        return nullptr;
    }
}
