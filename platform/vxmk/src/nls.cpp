// Language support (kernelNls) and the message service.
//
// Character classes and case mappings come from ICU.  Class masks use the
// framework's bits; ICU's general categories map as follows (the bits in
// brackets are those the framework leaves to us, filled in its pattern):
//   Lu 0x1  Ll 0x2  Lt 0x4  [Mn 0x8  Mc 0x10  Me 0x20]  Nd 0x40  [Nl 0x80
//   No 0x100]  Zs 0x200  [Zl Zp 0x400]  white-space control 0x800  Cc 0x1000
//   [Cf 0x2000  Cs 0x4000  Co 0x8000  Cn 0x10000]  Lm 0x20000  Lo 0x40000
//   Pc 0x80000  Pd 0x100000  Ps 0x200000  Pe 0x400000  [Pi 0x800000
//   Pf 0x1000000]  Po 0x2000000  Sm 0x4000000  Sc 0x8000000  Sk 0x10000000
//   [So 0x20000000]  hex-digit letter 0x40000000
// Units below 128 use the same table as the support library's built-in one
// (so the answers agree with or without this service).
//
// Converters are our own code for the encodings the system uses: 20 UTF-8,
// 24/25 UTF-16 BE/LE, 26/27 UTF-32 BE/LE, 28 ISO-8859-1 and 62 US-ASCII.
// Bad input becomes U+FFFD (status 0x803fe808); a character the target
// cannot hold becomes '?' (status 0x803fe813).  The 64-bit conversion state
// carries up to three bytes of a sequence cut at the end of an input chunk
// (bits 0-7 their count, bits 8-31 the bytes) and sticky substitution flags
// (bits 48, 49) reported once the output stops being full.
//
// Numbers are locale-free: ASCII digits through std::from_chars/to_chars.
#include <unicode/uchar.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VX_NLS_AVX2 1
#endif

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "vx/k5r8en.h"
#include "internal.h"

struct vxmkLocale {
    uint32_t magic;
};

struct vxmkMessages {
    uint32_t magic;
};

// Holds no conversion state: that travels in the caller's 64-bit word, so one converter can serve
// several streams.
struct vxmkConverter {
    uint32_t magic;
    int32_t from;
    int32_t to;
};

namespace vxmk {

const char16_t *builtinMessage(vxStatus code);

namespace {

// Callers hold a pointer to pub and impl casts it back to the whole object, which works only while
// pub is the first member.
struct NlsImpl {
    vxmkNls pub;  // first
    Kernel *kernel;
    vxmkLocale locale;
    vxmkMessages messages;
};

NlsImpl *impl(vxmkNls *nls) { return reinterpret_cast<NlsImpl *>(nls); }

// ---- classes and case -------------------------------------------------------

uint32_t asciiClass(uint32_t c) {
    // Tab to carriage return (0x09 to 0x0d) get 0x1800, control plus white space; the other
    // controls and 0x7f get 0x1000 alone.
    if (c < 0x20 || c == 0x7f) return (c >= 0x09 && c <= 0x0d) ? 0x1800 : 0x1000;
    if (c == 0x20) return 0x200;
    if (c >= '0' && c <= '9') return 0x40;
    // Hex letters carry two bits, the case bit and 0x40000000. Digits do not get the hex bit, so a
    // test for hex digits needs a mask of 0x40000040.
    if (c >= 'A' && c <= 'F') return 0x40000001;
    if (c >= 'G' && c <= 'Z') return 0x1;
    if (c >= 'a' && c <= 'f') return 0x40000002;
    if (c >= 'g' && c <= 'z') return 0x2;
    switch (c) {
    case '$': return 0x8000000;
    case '(': case '[': case '{': return 0x200000;
    case ')': case ']': case '}': return 0x400000;
    case '+': case '<': case '=': case '>': case '|': case '~': return 0x4000000;
    case '-': return 0x100000;
    case '^': case '`': return 0x10000000;
    case '_': return 0x80000;
    default: return 0x2000000;  // the remaining punctuation
    }
}

uint32_t classMask(uint32_t cp) {
    if (cp < 0x80) return asciiClass(cp);
    // Beyond the Unicode range there is no class, so nlsCharClass answers 0 for every mask.
    if (cp > 0x10ffff) return 0;
    uint32_t bits = 0;
    switch (u_charType(UChar32(cp))) {
    case U_UPPERCASE_LETTER: bits = 0x1; break;
    case U_LOWERCASE_LETTER: bits = 0x2; break;
    case U_TITLECASE_LETTER: bits = 0x4; break;
    case U_NON_SPACING_MARK: bits = 0x8; break;
    case U_COMBINING_SPACING_MARK: bits = 0x10; break;
    case U_ENCLOSING_MARK: bits = 0x20; break;
    case U_DECIMAL_DIGIT_NUMBER: bits = 0x40; break;
    case U_LETTER_NUMBER: bits = 0x80; break;
    case U_OTHER_NUMBER: bits = 0x100; break;
    case U_SPACE_SEPARATOR: bits = 0x200; break;
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: bits = 0x400; break;
    case U_CONTROL_CHAR: bits = 0x1000; break;
    case U_FORMAT_CHAR: bits = 0x2000; break;
    case U_SURROGATE: bits = 0x4000; break;
    case U_PRIVATE_USE_CHAR: bits = 0x8000; break;
    case U_MODIFIER_LETTER: bits = 0x20000; break;
    case U_OTHER_LETTER: bits = 0x40000; break;
    case U_CONNECTOR_PUNCTUATION: bits = 0x80000; break;
    case U_DASH_PUNCTUATION: bits = 0x100000; break;
    case U_START_PUNCTUATION: bits = 0x200000; break;
    case U_END_PUNCTUATION: bits = 0x400000; break;
    case U_INITIAL_PUNCTUATION: bits = 0x800000; break;
    case U_FINAL_PUNCTUATION: bits = 0x1000000; break;
    case U_OTHER_PUNCTUATION: bits = 0x2000000; break;
    case U_MATH_SYMBOL: bits = 0x4000000; break;
    case U_CURRENCY_SYMBOL: bits = 0x8000000; break;
    case U_MODIFIER_SYMBOL: bits = 0x10000000; break;
    case U_OTHER_SYMBOL: bits = 0x20000000; break;
    default: bits = 0x10000; break;  // unassigned
    }
    // U+0085 is a control character that Unicode counts as white space, so it ends up with 0x1800,
    // like tab in the ASCII table.
    if ((bits & 0x1000) && u_isUWhiteSpace(UChar32(cp))) bits |= 0x800;
    // u_isxdigit is also true for decimal digits, which are left out here to match asciiClass.
    // Fullwidth A (U+FF21) gets 0x40000001.
    if (u_isxdigit(UChar32(cp)) && !(bits & 0x40)) bits |= 0x40000000;
    return bits;
}

uint8_t nlsCharClass(vxmkNls *, uint32_t unit, uint32_t mask) {
    // One shared bit is enough: a mask of 0x3 accepts upper case as well as lower case letters.
    return (classMask(unit) & mask) ? 1 : 0;
}

vxStatus nlsCaseInfo(vxmkNls *, uint32_t cp, vxmkCaseInfo *info) {
    if (!info || cp > 0x10ffff) return VX_E_INVALID;
    auto c = UChar32(cp);
    UChar32 lower = u_tolower(c), upper = u_toupper(c), title = u_totitle(c);
    info->codePoint = cp;
    // 0 means that the mapping leaves the character as it is. For 'a' the result is lower 0, upper
    // 0x41 and title 0x41. These are one-to-one mappings; one that would expand to several
    // characters cannot be expressed here.
    info->lower = lower != c ? uint32_t(lower) : 0;
    info->upper = upper != c ? uint32_t(upper) : 0;
    info->title = title != c ? uint32_t(title) : 0;
    return VX_OK;
}

uint32_t nlsCaseMap(vxmkNls *, uint32_t unit, int32_t mode) {
    if (unit > 0x10ffff) return unit;
    // Mode 1 asks for lower case, and any other mode gets case folding, the form meant for
    // comparing without regard to case.
    if (mode == 1) return uint32_t(u_tolower(UChar32(unit)));
    return uint32_t(u_foldCase(UChar32(unit), U_FOLD_CASE_DEFAULT));
}

// ---- encodings ----------------------------------------------------------------

bool knownEncoding(int32_t e) {
    switch (e) {
    case VX_ENC_UTF8: case VX_ENC_UTF16BE: case VX_ENC_UTF16LE: case VX_ENC_UTF32BE:
    case VX_ENC_UTF32LE: case VX_ENC_LATIN1: case VX_ENC_ASCII: return true;
    default: return false;
    }
}

// Bad comes with a replacement character and a length to skip. Incomplete means that the bytes
// seen so far could still begin a valid character; it leaves *cp unset and *used without meaning,
// so the caller must supply both.
enum class Dec { Ok, Bad, Incomplete };

// Decodes one character of p[0..n) (n >= 1).
Dec decodeOne(int32_t enc, const uint8_t *p, uint64_t n, uint32_t *cp, uint64_t *used) {
    // For Ok and Bad *used is at least 1, which is what guarantees that the loops in run move
    // forward.
    switch (enc) {
    case VX_ENC_UTF8: {
        uint8_t c = p[0];
        *used = 1;
        if (c < 0x80) {
            *cp = c;
            return Dec::Ok;
        }
        int len;
        uint32_t v;
        // 0xc0 and 0xc1 could only start overlong forms and 0xf5 upwards would exceed U+10FFFF, so
        // they fall through to Bad together with stray continuation bytes.
        if (c >= 0xc2 && c <= 0xdf) { len = 2; v = c & 0x1f; }
        else if (c >= 0xe0 && c <= 0xef) { len = 3; v = c & 0x0f; }
        else if (c >= 0xf0 && c <= 0xf4) { len = 4; v = c & 0x07; }
        else { *cp = 0xfffd; return Dec::Bad; }
        for (int i = 1; i < len; ++i) {
            // Bytes are checked in order before the length runs out, so a cut sequence counts as
            // incomplete only if its beginning is valid.
            if (uint64_t(i) >= n) return Dec::Incomplete;
            uint8_t b = p[i];
            // The second byte's range excludes overlongs, surrogates and > U+10FFFF.
            uint8_t lo = 0x80, hi = 0xbf;
            if (i == 1) {
                if (c == 0xe0) lo = 0xa0;
                else if (c == 0xed) hi = 0x9f;
                else if (c == 0xf0) lo = 0x90;
                else if (c == 0xf4) hi = 0x8f;
            }
            // Only the valid beginning is consumed, and the offending byte is decoded afresh. E2
            // 82 41 fails at i = 2, so two bytes become one U+FFFD and 41 still comes out as 'A'.
            if (b < lo || b > hi) {
                *used = uint64_t(i);
                *cp = 0xfffd;
                return Dec::Bad;
            }
            v = (v << 6) | (b & 0x3f);
        }
        *used = uint64_t(len);
        *cp = v;
        return Dec::Ok;
    }
    case VX_ENC_UTF16BE:
    case VX_ENC_UTF16LE: {
        bool be = enc == VX_ENC_UTF16BE;
        if (n < 2) return Dec::Incomplete;
        uint32_t u = be ? (uint32_t(p[0]) << 8 | p[1]) : (uint32_t(p[1]) << 8 | p[0]);
        *used = 2;
        // A low surrogate without a high one before it; just this unit is replaced.
        if (u >= 0xdc00 && u <= 0xdfff) { *cp = 0xfffd; return Dec::Bad; }
        if (u >= 0xd800 && u <= 0xdbff) {
            if (n < 4) return Dec::Incomplete;
            uint32_t l = be ? (uint32_t(p[2]) << 8 | p[3]) : (uint32_t(p[3]) << 8 | p[2]);
            // *used is still 2 here, so the unit after the lone high surrogate is kept and decoded
            // on its own.
            if (l < 0xdc00 || l > 0xdfff) { *cp = 0xfffd; return Dec::Bad; }
            *used = 4;
            *cp = 0x10000 + ((u - 0xd800) << 10) + (l - 0xdc00);
            return Dec::Ok;
        }
        *cp = u;
        return Dec::Ok;
    }
    case VX_ENC_UTF32BE:
    case VX_ENC_UTF32LE: {
        if (n < 4) return Dec::Incomplete;
        uint32_t v = enc == VX_ENC_UTF32BE
                         ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                         : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
        *used = 4;
        // Surrogate values are refused as well, so no decoder result passes a surrogate on to
        // encodeOne.
        if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) { *cp = 0xfffd; return Dec::Bad; }
        *cp = v;
        return Dec::Ok;
    }
    case VX_ENC_LATIN1:
        *used = 1;
        *cp = p[0];
        return Dec::Ok;
    default:  // ASCII
        *used = 1;
        if (p[0] >= 0x80) { *cp = 0xfffd; return Dec::Bad; }
        *cp = p[0];
        return Dec::Ok;
    }
}

// Encodes cp; returns its byte length (0: the target cannot hold it).
int encodeOne(int32_t enc, uint32_t cp, uint8_t out[4]) {
    // Expects a code point as decodeOne produces it, at most 0x10ffff and not a surrogate; the
    // range is not checked again.
    switch (enc) {
    case VX_ENC_UTF8:
        if (cp < 0x80) { out[0] = uint8_t(cp); return 1; }
        if (cp < 0x800) { out[0] = uint8_t(0xc0 | (cp >> 6)); out[1] = uint8_t(0x80 | (cp & 0x3f)); return 2; }
        // U+20AC gives E2 82 AC: 0x20ac >> 12 is 2, the middle six bits are 2 and the last six are
        // 0x2c.
        if (cp < 0x10000) {
            out[0] = uint8_t(0xe0 | (cp >> 12)); out[1] = uint8_t(0x80 | ((cp >> 6) & 0x3f));
            out[2] = uint8_t(0x80 | (cp & 0x3f));
            return 3;
        }
        out[0] = uint8_t(0xf0 | (cp >> 18)); out[1] = uint8_t(0x80 | ((cp >> 12) & 0x3f));
        out[2] = uint8_t(0x80 | ((cp >> 6) & 0x3f)); out[3] = uint8_t(0x80 | (cp & 0x3f));
        return 4;
    case VX_ENC_UTF16BE:
    case VX_ENC_UTF16LE: {
        bool be = enc == VX_ENC_UTF16BE;
        // Writes one 16-bit unit at byte offset at, with the high byte first for big-endian and
        // second for little-endian.
        auto put = [&](int at, uint32_t u) {
            out[at + (be ? 0 : 1)] = uint8_t(u >> 8);
            out[at + (be ? 1 : 0)] = uint8_t(u & 0xff);
        };
        if (cp < 0x10000) { put(0, cp); return 2; }
        // U+1F600 leaves 0xf600: its upper ten bits, 0x3d, give D83D and its lower ten, 0x200,
        // give DE00.
        uint32_t v = cp - 0x10000;
        put(0, 0xd800 + (v >> 10));
        put(2, 0xdc00 + (v & 0x3ff));
        return 4;
    }
    case VX_ENC_UTF32BE:
        out[0] = uint8_t(cp >> 24); out[1] = uint8_t(cp >> 16); out[2] = uint8_t(cp >> 8); out[3] = uint8_t(cp);
        return 4;
    case VX_ENC_UTF32LE:
        out[3] = uint8_t(cp >> 24); out[2] = uint8_t(cp >> 16); out[1] = uint8_t(cp >> 8); out[0] = uint8_t(cp);
        return 4;
    case VX_ENC_LATIN1:
        if (cp > 0xff) return 0;
        out[0] = uint8_t(cp);
        return 1;
    default:
        if (cp >= 0x80) return 0;
        out[0] = uint8_t(cp);
        return 1;
    }
}

// Both flags lie above the pending bytes, which end at bit 31, so they share the state word
// without touching them.
constexpr uint64_t kBadSeen = uint64_t(1) << 48;
constexpr uint64_t kSubstSeen = uint64_t(1) << 49;

struct Writer {
    uint8_t *out;      // none: count only
    uint64_t room;
    uint64_t used = 0;
    // False when the character does not fit (nothing written).
    bool put(int32_t enc, uint32_t cp, uint64_t &flags) {
        uint8_t b[4];
        int len = encodeOne(enc, cp, b);
        // '?' is below 0x80 and fits every supported encoding, so the second encodeOne cannot
        // return 0. U+FFFD going to Latin-1 or ASCII takes this path too and sets the substitution
        // flag besides the bad-input one.
        if (len == 0) {
            flags |= kSubstSeen;
            len = encodeOne(enc, '?', b);
        }
        // A character is written whole or not at all, so the output never ends inside a sequence.
        // Without out the room is ignored and put cannot fail.
        if (out && used + uint64_t(len) > room) return false;
        if (out) std::memcpy(out + used, b, size_t(len));
        used += uint64_t(len);
        return true;
    }
};

#ifdef VX_NLS_AVX2
// Zero-extends 32 bytes to 32 units, 64 bytes of output. The byte order of x86 makes these
// UTF-16LE directly.
__attribute__((target("avx2"))) inline void widen32(uint8_t *out, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32),
                        _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
}

// asciiToUtf16le thirty-two bytes at a time, for n >= 32.
__attribute__((target("avx2"))) uint64_t asciiRun32(const uint8_t *in, uint64_t n, uint8_t *out) {
    uint64_t k = 0;
    for (; k + 32 <= n; k += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + k));
        // One bit for each byte, set where the byte is 0x80 or above; the lowest set bit is the
        // length of the ASCII prefix.
        unsigned high = unsigned(_mm256_movemask_epi8(v));
        widen32(out + 2 * k, v);
        // The full 64 bytes have been written already. That stays within bounds because
        // asciiToUtf16le has limited n to the room, and the units past the returned count mean
        // nothing.
        if (high) return k + uint64_t(__builtin_ctz(high));
    }
    if (k == n) return k;
    // The tail is redone as the last 32 bytes. With n = 40 and k = 32 it starts at 8, and bytes 8
    // to 31 are written again with the same units. This needs n >= 32, or at would wrap around.
    uint64_t at = n - 32;
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + at));
    // Shifts out the bytes already known to be ASCII, so that bit 0 stands for byte k. In the
    // example above the shift is 24, leaving bits for bytes 32 to 39.
    unsigned high = unsigned(_mm256_movemask_epi8(v)) >> (k - at);
    widen32(out + 2 * at, v);
    return high ? k + uint64_t(__builtin_ctz(high)) : n;
}

// Set while the library loads, which may come before the run time has looked
// at the processor: it looks first.
const bool gHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

// The leading run of ASCII bytes of in[0, n), at most room of them, widened
// to UTF-16LE units at out; returns the bytes taken.  Whole blocks while no
// byte of the block has its high bit set; a block that holds one widens its
// ASCII prefix, and the last bytes come as one block ending at n that
// overlaps what is done.  Units past the run may be written within room
// (the caller's next characters overwrite them).
uint64_t asciiToUtf16le(const uint8_t *in, uint64_t n, uint8_t *out, uint64_t room) {
    // From here on n limits both reading and writing, which is what lets the block loops store
    // whole blocks without checking the room again.
    if (room < n) n = room;
    uint64_t k = 0;
#ifdef VX_NLS_AVX2
    if (gHasAvx2 && n >= 32) return asciiRun32(in, n, out);
#endif
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    auto widen = [&](uint64_t at, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * at), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * at + 16), _mm_unpackhi_epi8(v, zero));
    };
    for (; k + 16 <= n; k += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + k));
        unsigned high = unsigned(_mm_movemask_epi8(v));
        widen(k, v);
        if (high) return k + uint64_t(__builtin_ctz(high));
    }
    // The same overlapping tail with 16-byte blocks: for n = 20 the block starts at 4 and the mask
    // is shifted by 12. Shorter inputs go to the loops below.
    if (k < n && n >= 16) {
        uint64_t at = n - 16;
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + at));
        unsigned high = unsigned(_mm_movemask_epi8(v)) >> (k - at);
        widen(at, v);
        return high ? k + uint64_t(__builtin_ctz(high)) : n;
    }
#endif
    for (; k + 8 <= n; k += 8) {
        uint64_t v;
        std::memcpy(&v, in + k, 8);
        // A high bit anywhere in the eight bytes leaves the group to the byte loop, which finds
        // where the run ends.
        if (v & 0x8080808080808080ull) break;
        for (int j = 0; j < 8; ++j) {
            out[2 * (k + j)] = in[k + j];
            out[2 * (k + j) + 1] = 0;
        }
    }
    for (; k < n && in[k] < 0x80; ++k) {
        out[2 * k] = in[k];
        out[2 * k + 1] = 0;
    }
    return k;
}

inline void putUnit(uint8_t *out, uint32_t u) {
    out[0] = uint8_t(u & 0xff);
    out[1] = uint8_t(u >> 8);
}

// Well-formed UTF-8 of in[0, n) to UTF-16LE at out[0, room), as decodeOne
// and encodeOne would: stops at the first byte that does not start a
// complete, valid sequence, or when out fills.  Returns the bytes taken;
// *written is the output bytes.
uint64_t utf8ToUtf16le(const uint8_t *in, uint64_t n, uint8_t *out, uint64_t room,
                       uint64_t *written) {
    uint64_t i = 0, o = 0;
    auto cont = [](uint8_t b) { return (b & 0xc0) == 0x80; };
    while (i < n) {
        // Halving the remaining bytes rounds down, so an odd byte of room stays unused.
        uint64_t k = asciiToUtf16le(in + i, n - i, out + o, (room - o) / 2);
        i += k;
        o += 2 * k;
        if (i >= n) break;
        uint8_t c = in[i];
        // This test also catches an ASCII byte left over because the room ran out, besides stray
        // continuation bytes and the overlong leads C0 and C1. The caller learns only that the run
        // stopped, and finds the reason through decodeOne and Writer.
        if (c < 0xc2 || room - o < 2) break;
        if (c <= 0xdf) {
            if (n - i < 2 || !cont(in[i + 1])) break;
            putUnit(out + o, uint32_t(c & 0x1f) << 6 | (in[i + 1] & 0x3f));
            i += 2;
            o += 2;
        } else if (c <= 0xef) {
            if (n - i < 3) break;
            uint8_t b1 = in[i + 1], b2 = in[i + 2];
            // The narrowed range refuses overlong forms after E0 and surrogates after ED, the same
            // limits as in decodeOne. The two must agree, since run mixes their results in one
            // output.
            uint8_t lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
            if (b1 < lo || b1 > hi || !cont(b2)) break;
            putUnit(out + o, uint32_t(c & 0x0f) << 12 | uint32_t(b1 & 0x3f) << 6 | (b2 & 0x3f));
            i += 3;
            o += 2;
        } else if (c <= 0xf4) {
            // Four bytes of input become a surrogate pair, so both units must fit before either is
            // written.
            if (n - i < 4 || room - o < 4) break;
            uint8_t b1 = in[i + 1], b2 = in[i + 2], b3 = in[i + 3];
            uint8_t lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
            if (b1 < lo || b1 > hi || !cont(b2) || !cont(b3)) break;
            uint32_t v = (uint32_t(c & 0x07) << 18 | uint32_t(b1 & 0x3f) << 12 |
                          uint32_t(b2 & 0x3f) << 6 | (b3 & 0x3f)) -
                         0x10000;
            putUnit(out + o, 0xd800 + (v >> 10));
            putUnit(out + o + 2, 0xdc00 + (v & 0x3ff));
            i += 4;
            o += 4;
        } else {
            break;
        }
    }
    *written = o;
    return i;
}

// The conversion core; out none counts the output bytes only.
vxStatus run(int32_t from, int32_t to, uint64_t *state, const uint8_t *in, uint64_t inBytes,
             uint8_t *out, uint64_t outBytes, uint64_t *inUsed, uint64_t *outUsed, bool flush) {
    // No input (a last call that only flushes): never hand none to memcpy.
    static const uint8_t kNoInput = 0;
    if (!in) {
        in = &kNoInput;
        inBytes = 0;
    }
    // A state of 0, or none, starts a new stream with nothing pending and no flags.
    uint64_t st = state ? *state : 0;
    uint64_t pendingCount = st & 0xff;
    uint8_t pending[8] = {};
    for (uint64_t i = 0; i < pendingCount && i < 3; ++i) pending[i] = uint8_t(st >> (8 + 8 * i));
    uint64_t flags = st & (kBadSeen | kSubstSeen);
    Writer w{out, outBytes};
    uint64_t pos = 0;
    bool full = false;

    // Packs the count and the bytes back into one word: the pending bytes E2 82 give 0x82e202. It
    // captures by reference, so it stores the values at the time of the call.
    auto saveState = [&]() {
        uint64_t s = flags | (pendingCount & 0xff);
        for (uint64_t i = 0; i < pendingCount; ++i) s |= uint64_t(pending[i]) << (8 + 8 * i);
        if (state) *state = s;
    };

    // A sequence cut at the end of the last chunk: complete it first.
    while (pendingCount > 0) {
        uint8_t tmp[8];
        std::memcpy(tmp, pending, size_t(pendingCount));
        // Takes enough new bytes to finish any character, while tmp stays below its eight bytes.
        // The input position does not move yet.
        uint64_t extra = std::min<uint64_t>(inBytes - pos, 7 - pendingCount);
        std::memcpy(tmp + pendingCount, in + pos, size_t(extra));
        uint32_t cp;
        uint64_t used = 0;
        Dec d = decodeOne(from, tmp, pendingCount + extra, &cp, &used);
        if (d == Dec::Incomplete) {
            if (!flush) {
                // Still cut: keep what came in with the rest.
                std::memcpy(pending + pendingCount, in + pos, size_t(extra));
                pendingCount += extra;
                pos += extra;
                break;
            }
            d = Dec::Bad;
            cp = 0xfffd;
            // On the last call nothing more can complete the sequence, so all its bytes become a
            // single U+FFFD.
            used = pendingCount + extra;
        }
        if (d == Dec::Bad) flags |= kBadSeen;
        if (!w.put(to, cp, flags)) {
            // The pending bytes stay in the state and pos has not moved past the borrowed ones, so
            // the same character is tried again on the next call.
            full = true;
            break;
        }
        if (used >= pendingCount) {
            // Counts just the bytes that came from this input. With E2 82 pending and AC 41
            // arriving, used is 3, so pos becomes 1 and 41 is left for the main loop.
            pos += used - pendingCount;
            pendingCount = 0;
        } else {
            // Reached when a bad unit is shorter than what was pending. In UTF-16BE, D8 3D 00
            // pending and 41 arriving replaces the lone D83D, keeps 00, and the next round reads
            // 00 41 as 'A'.
            std::memmove(pending, pending + used, size_t(pendingCount - used));
            pendingCount -= used;
        }
    }
    // Runs only once nothing is pending, otherwise new input would overtake the older bytes.
    while (!full && pendingCount == 0 && pos < inBytes) {
        // The bulk routine handles the well-formed stretches; whatever stops it goes through the
        // single-character path below, and the next round tries the bulk again. Counting has no
        // buffer to write to and so decodes one character at a time.
        if (from == VX_ENC_UTF8 && to == VX_ENC_UTF16LE && w.out) {
            uint64_t written = 0;
            pos += utf8ToUtf16le(in + pos, inBytes - pos, w.out + w.used, w.room - w.used, &written);
            w.used += written;
            if (pos >= inBytes) break;
        }
        uint32_t cp;
        uint64_t used = 0;
        Dec d = decodeOne(from, in + pos, inBytes - pos, &cp, &used);
        if (d == Dec::Incomplete) {
            uint64_t rest = inBytes - pos;
            // The cut bytes count as consumed, since the state now holds them; the caller must not
            // pass them again.
            if (!flush && rest <= 3) {
                std::memcpy(pending, in + pos, size_t(rest));
                pendingCount = rest;
                pos = inBytes;
                break;
            }
            d = Dec::Bad;
            cp = 0xfffd;
            used = rest;
        }
        if (d == Dec::Bad) flags |= kBadSeen;
        if (!w.put(to, cp, flags)) {
            full = true;
            break;
        }
        pos += used;
    }
    // When the output is full, this is where the caller resumes with the rest of the input.
    if (inUsed) *inUsed = pos;
    if (outUsed) *outUsed = w.used;
    vxStatus result = VX_OK;
    if (full) {
        // Lack of room takes precedence, and the flags stay in the state, so a replacement made in
        // this call is still reported by a later one.
        result = VX_E_UTF8_NOROOM;
    } else if (flags & kBadSeen) {
        result = VX_E_UTF8_BAD;
        // Bad input outranks substitution, and both flags are cleared together, so of the two only
        // the bad input is reported.
        flags = 0;
    } else if (flags & kSubstSeen) {
        result = VX_E_CONV_SUBST;
        flags = 0;
    }
    // Must come after the flags have been cleared, or the next call would report the same
    // replacement again.
    saveState();
    return result;
}

// Returns null both for an unsupported encoding and for lack of memory. The result belongs to the
// caller, who gives it back through nlsReleaseConverter.
vxmkConverter *makeConverter(int32_t from, int32_t to) {
    if (!knownEncoding(from) || !knownEncoding(to)) return nullptr;
    auto *c = new (std::nothrow) vxmkConverter();
    if (!c) return nullptr;
    c->magic = VX_MAGIC;
    c->from = from;
    c->to = to;
    return c;
}

vxmkConverter *nlsConverter(vxmkNls *, int32_t from, int32_t to) { return makeConverter(from, to); }
vxmkConverter *nlsDecoder(vxmkNls *, int32_t enc) { return makeConverter(enc, VX_ENC_UTF16); }
vxmkConverter *nlsEncoder(vxmkNls *, int32_t enc) { return makeConverter(VX_ENC_UTF16, enc); }

void nlsReleaseConverter(vxmkConverter *c) {
    // Null, or an object whose magic does not match, is ignored.
    if (c && c->magic == VX_MAGIC) {
        c->magic = 0;
        delete c;
    }
}

bool validConverter(vxmkConverter *c) { return c && c->magic == VX_MAGIC; }

vxStatus nlsConvert(vxmkConverter *c, const void *in, uint64_t inBytes, void *out,
                    uint64_t outBytes, uint64_t *inUsed, uint64_t *outUsed) {
    if (!validConverter(c) || (!in && inBytes) || (!out && outBytes)) return VX_E_INVALID;
    if (c->from == VX_ENC_UTF8 && c->to == VX_ENC_UTF16LE && in && out) {
        // Well-formed text that fits needs none of the core's state.
        uint64_t written = 0;
        // Success means that the entire input was taken. Otherwise the partial output is discarded
        // and run starts again from the first byte, writing over it, so the status and counts come
        // from one place.
        if (utf8ToUtf16le(static_cast<const uint8_t *>(in), inBytes, static_cast<uint8_t *>(out),
                          outBytes, &written) == inBytes) {
            if (inUsed) *inUsed = inBytes;
            if (outUsed) *outUsed = written;
            return VX_OK;
        }
    }
    uint64_t state = 0;
    // Without an output buffer run would merely count. Pointing it at a dummy with outBytes 0
    // keeps it converting, so the first character reports VX_E_UTF8_NOROOM and nothing is written.
    uint8_t dummy;
    return run(c->from, c->to, &state, static_cast<const uint8_t *>(in), inBytes,
               out ? static_cast<uint8_t *>(out) : &dummy, outBytes, inUsed, outUsed, true);
}

vxStatus nlsConvertWithState(vxmkConverter *c, uint64_t *state, const void *in, uint64_t inBytes,
                             void *out, uint64_t outBytes, uint64_t *inUsed, uint64_t *outUsed,
                             uint8_t flush) {
    if (!validConverter(c) || (!in && inBytes) || (!out && outBytes)) return VX_E_INVALID;
    uint8_t dummy;
    // The caller sets *state to 0 before the first chunk and passes it back unchanged with each
    // following one. flush on the last chunk turns an unfinished sequence into U+FFFD instead of
    // keeping it.
    return run(c->from, c->to, state, static_cast<const uint8_t *>(in), inBytes,
               out ? static_cast<uint8_t *>(out) : &dummy, outBytes, inUsed, outUsed, flush != 0);
}

vxStatus nlsTranscodedLength(vxmkNls *, int32_t from, int32_t to, const void *in, uint64_t inBytes,
                             uint64_t *outBytes) {
    if (!knownEncoding(from) || !knownEncoding(to) || (!in && inBytes) || !outBytes)
        return VX_E_INVALID;
    uint64_t state = 0;
    vxStatus st = run(from, to, &state, static_cast<const uint8_t *>(in), inBytes, nullptr, 0,
                      nullptr, outBytes, true);
    // Replacements are counted at the length they would have when written, and their status is
    // passed on with the length filled in, so those two codes still come with a usable size.
    return st == VX_E_UTF8_NOROOM ? VX_E_FAIL : st;
}

uint8_t nlsNeedsConversion(vxmkNls *, int32_t from, int32_t to) { return from != to ? 1 : 0; }

vxStatus nlsEncodingInfo(vxmkNls *, int32_t enc, vxmkEncodingInfo *info) {
    // An encoding outside the list below leaves *info untouched.
    if (!info) return VX_E_INVALID;
    switch (enc) {
    case VX_ENC_UTF8: *info = {"utf-8", 4, 1}; return VX_OK;
    case VX_ENC_UTF16BE: *info = {"utf-16be", 4, 2}; return VX_OK;
    case VX_ENC_UTF16LE: *info = {"utf-16le", 4, 2}; return VX_OK;
    case VX_ENC_UTF32BE: *info = {"utf-32be", 4, 4}; return VX_OK;
    case VX_ENC_UTF32LE: *info = {"utf-32le", 4, 4}; return VX_OK;
    case VX_ENC_LATIN1: *info = {"latin1", 1, 1}; return VX_OK;
    case VX_ENC_ASCII: *info = {"us-ascii", 1, 1}; return VX_OK;
    default: return VX_E_INVALID;
    }
}

int32_t nlsSessionEncoding(vxmkNls *) { return VX_ENC_UTF8; }
int32_t nlsDefaultEncoding(vxmkNls *) { return VX_ENC_UTF8; }

// ---- numbers --------------------------------------------------------------------

vxmkLocale *nlsLocale(vxmkNls *nls) { return nls ? &impl(nls)->locale : nullptr; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at the start of t[0..n): sign, digits, fraction, exponent.
vxStatus parseReal(const char *t, uint64_t n, double *value, uint64_t *used) {
    // *used is 0 on every failure. On success it is the number of characters taken, and text after
    // the number is no error: "-12.5e2kg" gives -1250 with *used 7.
    if (used) *used = 0;
    if (!t || !n) return VX_E_INVALID;
    uint64_t i = 0;
    bool negative = false;
    // The sign is handled here because from_chars does not accept '+'. It also means that the text
    // passed on starts with a digit or a point, so "inf" and "nan" are refused.
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    uint64_t start = i;
    while (i < n && isDigit(t[i])) ++i;
    uint64_t intDigits = i - start;
    uint64_t fracDigits = 0;
    if (i < n && t[i] == '.') {
        uint64_t j = i + 1;
        while (j < n && isDigit(t[j])) ++j;
        fracDigits = j - i - 1;
        // "5." and ".5" both count as numbers. A lone point has no digits on either side, leaves i
        // where it was and fails just below.
        if (intDigits || fracDigits) i = j;
    }
    if (!intDigits && !fracDigits) return VX_E_INVALID;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        uint64_t j = i + 1;
        if (j < n && (t[j] == '+' || t[j] == '-')) ++j;
        uint64_t e = j;
        while (j < n && isDigit(t[j])) ++j;
        // The exponent is taken only if digits follow it: "2em" is read as 2 with *used 1, and the
        // 'e' is left to the caller.
        if (j > e) i = j;
    }
    double v = 0;
    auto r = std::from_chars(t + start, t + i, v, std::chars_format::general);
    // A value beyond the range of double, such as 1e999, is refused rather than returned as
    // infinity.
    if (r.ec != std::errc() || r.ptr != t + i || !std::isfinite(v)) return VX_E_INVALID;
    // Applying the sign last keeps the negative zero of "-0".
    if (value) *value = negative ? -v : v;
    if (used) *used = i;
    return VX_OK;
}

// Works like parseReal, with the sign optional and trailing text allowed: "12abc" gives 12 with
// *used 2.
vxStatus parseInteger(const char *t, uint64_t n, int64_t *value, uint64_t *used) {
    if (used) *used = 0;
    if (!t || !n) return VX_E_INVALID;
    uint64_t i = 0;
    bool negative = false;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    uint64_t start = i;
    while (i < n && isDigit(t[i])) ++i;
    if (i == start) return VX_E_INVALID;
    uint64_t magnitude = 0;
    auto r = std::from_chars(t + start, t + i, magnitude);
    // The digits are read as an unsigned 64-bit number, so a longer one fails here and the signed
    // limits are checked next.
    if (r.ec != std::errc()) return VX_E_INVALID;
    // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
    // refused without one.
    if (negative ? magnitude > uint64_t(INT64_MAX) + 1 : magnitude > uint64_t(INT64_MAX))
        return VX_E_INVALID;
    // Negating in unsigned arithmetic avoids signed overflow for the lowest value, whose magnitude
    // has no positive int64_t.
    if (value) *value = negative ? int64_t(uint64_t(0) - magnitude) : int64_t(magnitude);
    if (used) *used = i;
    return VX_OK;
}

// 16-bit text as ASCII: the copy stops at the first unit above 0x7f, which
// no number holds.
std::string narrow(const char16_t *t, uint64_t n) {
    std::string s;
    // One char for each unit, so *used counted in the copy is also valid for the 16-bit text.
    // Digits before a non-ASCII unit still parse.
    for (uint64_t i = 0; i < n && t[i] < 0x80; ++i) s.push_back(char(t[i]));
    return s;
}

vxStatus parseNumberSlot(vxmkLocale *, const char *text, uint64_t length, uint32_t, double *value,
                         uint64_t *used) {
    return parseReal(text, length, value, used);
}

vxStatus parseWideNumberSlot(vxmkLocale *, const char16_t *text, uint64_t length, uint32_t,
                             double *value, uint64_t *used) {
    // The copy made by narrow may fail to allocate; the exception is turned into a status here
    // instead of leaving through the function table.
    try {
        if (!text) return VX_E_INVALID;
        std::string s = narrow(text, length);
        return parseReal(s.data(), s.size(), value, used);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus parseWideIntegerSlot(vxmkLocale *, const char16_t *text, uint64_t length, uint32_t,
                              int64_t *value, uint64_t *used) {
    try {
        if (!text) return VX_E_INVALID;
        std::string s = narrow(text, length);
        return parseInteger(s.data(), s.size(), value, used);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus parseTextIntegerSlot(vxmkLocale *, const char *text, uint64_t length, uint32_t,
                              int64_t *value, uint64_t *used) {
    return parseInteger(text, length, value, used);
}

// Lengths are in 16-bit units and no terminator is written. If the text does not fit, *used holds
// the length needed and the buffer is untouched, so a caller can ask with no buffer and capacity
// 0.
vxStatus put16(const char *digits, size_t len, char16_t *buffer, uint64_t capacity,
               uint64_t *used) {
    if (len > capacity || (!buffer && len)) {
        if (used) *used = len;
        return VX_E_BUFSMALL;
    }
    for (size_t i = 0; i < len; ++i) buffer[i] = char16_t(digits[i]);
    if (used) *used = len;
    return VX_OK;
}

vxStatus formatIntegerSlot(vxmkLocale *, int64_t value, uint32_t, uint32_t, uint32_t,
                           char16_t *buffer, uint64_t capacity, uint64_t *used) {
    // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of
    // room and its error code needs no test.
    char digits[32];
    auto r = std::to_chars(digits, digits + sizeof digits, value);
    return put16(digits, size_t(r.ptr - digits), buffer, capacity, used);
}

vxStatus formatNumberSlot(vxmkLocale *, double value, uint32_t, uint32_t, uint32_t,
                          char16_t *buffer, uint64_t capacity, uint64_t *used) {
    if (!std::isfinite(value)) {
        if (used) *used = 0;
        return VX_E_INVALID;
    }
    // Fixed notation spells out every zero: the largest double has 309 digits before the point,
    // and the smallest ones take over 320 characters after it. 400 covers both with the sign.
    char digits[400];
    // Plain decimal, the shortest text that reads back as the same value.
    auto r = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
    if (r.ec != std::errc()) {
        if (used) *used = 0;
        return VX_E_FAIL;
    }
    return put16(digits, size_t(r.ptr - digits), buffer, capacity, used);
}

// ---- messages ---------------------------------------------------------------------

vxmkMessages *nlsMessages(vxmkNls *nls, vxmkLocale *) {
    return nls ? &impl(nls)->messages : nullptr;
}

vxStatus messageTextSlot(vxmkMessages *, vxmkLocale *, vxStatus code, const char16_t **text,
                         uint64_t *length, uint64_t) {
    try {
        // theKernel supplies the kernel, because the messages object carries only its magic. *text
        // is set to null if there is no message; otherwise it points at text the caller does not
        // own.
        const char16_t *t = messageFormat(theKernel(), code);
        if (text) *text = t;
        if (length) *length = t ? u16len(t) : 0;
        return t ? VX_OK : VX_E_NOMESSAGE;
    } catch (...) {
        return VX_E_NOMESSAGE;
    }
}

}  // namespace

const char16_t *messageFormat(Kernel *k, vxStatus code) {
    // Codes in this range belong to the message module, which numbers its messages from the base,
    // hence the subtraction below. If the module or the message cannot be had, the result is null
    // and builtinMessage is not asked.
    if (code >= K5R8EN_STATUS_BASE + K5R8EN_FIRST_MESSAGE &&
        code <= K5R8EN_STATUS_BASE + K5R8EN_LAST_MESSAGE) {
        auto *m = k ? static_cast<k5r8enInstance *>(lazyModule(k, LAZY_MESSAGES)) : nullptr;
        if (!m || !m->messageText) return nullptr;
        const char16_t *text = nullptr;
        if (m->messageText(m, int64_t(code - K5R8EN_STATUS_BASE), &text, nullptr) != VX_OK)
            return nullptr;
        return text;
    }
    return builtinMessage(code);
}

// k must not be null, since the address of its pub is taken. The result points into an NlsImpl and
// must be released through destroyNls, which casts back before deleting. The locale and messages
// objects live inside it and end with it.
vxmkNls *createNls(Kernel *k) {
    auto *n = new (std::nothrow) NlsImpl();
    if (!n) return nullptr;
    n->kernel = k;
    n->locale.magic = VX_MAGIC;
    n->messages.magic = VX_MAGIC;
    vxmkNls &p = n->pub;
    p.kernel = &k->pub;
    p.moduleCache = nullptr;
    p.charClass = nlsCharClass;
    p.caseInfo = nlsCaseInfo;
    p.caseMap = nlsCaseMap;
    p.converter = nlsConverter;
    p.decoder = nlsDecoder;
    p.encoder = nlsEncoder;
    p.releaseConverter = nlsReleaseConverter;
    p.convert = nlsConvert;
    p.convertWithState = nlsConvertWithState;
    p.transcodedLength = nlsTranscodedLength;
    p.needsConversion = nlsNeedsConversion;
    p.encodingInfo = nlsEncodingInfo;
    p.sessionEncoding = nlsSessionEncoding;
    p.defaultEncoding = nlsDefaultEncoding;
    p.locale = nlsLocale;
    p.parseNumber = parseNumberSlot;
    p.parseWideNumber = parseWideNumberSlot;
    // The flagged and the plain slots share one function, because the integer parsers ignore their
    // flags argument.
    p.parseWideFlagged = parseWideIntegerSlot;
    p.parseWidePlain = parseWideIntegerSlot;
    p.parseTextFlagged = parseTextIntegerSlot;
    p.parseTextPlain = parseTextIntegerSlot;
    p.formatInteger = formatIntegerSlot;
    p.formatNumber = formatNumberSlot;
    p.messages = nlsMessages;
    p.messageText = messageTextSlot;
    return &n->pub;
}

void destroyNls(vxmkNls *nls) {
    if (!nls) return;
    // moduleCache belongs to the support library, which loaded it through
    // loadExtension: shutdown releases it with the other held modules.
    delete impl(nls);
}

}  // namespace vxmk
