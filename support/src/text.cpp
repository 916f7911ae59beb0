// Text helpers: counted byte and 16-bit ranges, UTF-8 decoding and encoding,
// character classes, case folding and comparisons.
//
// Every walk is bounded by the text's own length.  A decode never looks past
// the bytes it was given and never takes a byte that is not a continuation
// byte into a sequence: an invalid byte becomes U+FFFD and the walk resumes
// at the first byte that was not part of the bad sequence, so "C3 2F" is
// U+FFFD followed by "/".  Overlong forms, surrogates and values above
// U+10FFFF are refused the same way.
//
// Classes, case mappings and numbers come from the kernel's language-support
// service when there is one (moduleKernel->kernelNls); ASCII never goes to
// it, and without it the built-in tables of texttables.cpp serve.
#include <emmintrin.h>

#include <atomic>
#include <cstring>

#include "texttables.h"
#include "vxsupport.h"

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// ---- byte tables ----------------------------------------------------------

constexpr uint8_t sequenceLengthOf(uint8_t b) {
    return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : b < 0xFC ? 5 : 6;
}

struct ByteTables {
    uint8_t length[256];
    uint8_t validFirst[256];
    uint8_t lower[256];
    uint32_t asciiClass[128];
};

constexpr uint32_t asciiClassOf(uint32_t c) {
    if (c <= 0x1F || c == 0x7F) return (c >= 0x09 && c <= 0x0D) ? 0x1800 : 0x1000;
    if (c == 0x20) return 0x200;
    if (c == 0x24) return 0x8000000;
    if (c == 0x28 || c == 0x5B || c == 0x7B) return 0x200000;
    if (c == 0x29 || c == 0x5D || c == 0x7D) return 0x400000;
    if (c == 0x2B || (c >= 0x3C && c <= 0x3E) || c == 0x7C || c == 0x7E) return 0x4000000;
    if (c == 0x2D) return 0x100000;
    if (c >= 0x30 && c <= 0x39) return 0x40;
    if (c >= 0x41 && c <= 0x46) return 0x40000001;
    if (c >= 0x47 && c <= 0x5A) return 0x1;
    if (c == 0x5E || c == 0x60) return 0x10000000;
    if (c == 0x5F) return 0x80000;
    if (c >= 0x61 && c <= 0x66) return 0x40000002;
    if (c >= 0x67 && c <= 0x7A) return 0x2;
    return 0x2000000;  // the remaining punctuation: ! " # % & ' * , . / : ; ? @ backslash
}

constexpr ByteTables makeTables() {
    ByteTables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        t.length[b] = sequenceLengthOf(static_cast<uint8_t>(b));
        t.validFirst[b] = (b < 0x80 || (b >= 0xC2 && b <= 0xF4)) ? 1 : 0;
        t.lower[b] = static_cast<uint8_t>((b >= 'A' && b <= 'Z') ? b + 32 : b);
    }
    for (uint32_t c = 0; c < 128; ++c) t.asciiClass[c] = asciiClassOf(c);
    return t;
}

constexpr ByteTables kTables = makeTables();

static_assert(kTables.asciiClass[0x09] == 0x1800 && kTables.asciiClass[0x5C] == 0x2000000 &&
                  kTables.asciiClass[0x3F] == 0x2000000 && kTables.asciiClass[0x5F] == 0x80000,
              "ASCII class table");

inline bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Allowed range of the second byte of a sequence (Unicode's well-formed
// table): this is what refuses overlong forms, surrogates and values past
// U+10FFFF.
inline bool secondByteFits(uint8_t first, uint8_t second) {
    switch (first) {
        case 0xE0: return second >= 0xA0 && second <= 0xBF;
        case 0xED: return second >= 0x80 && second <= 0x9F;
        case 0xF0: return second >= 0x90 && second <= 0xBF;
        case 0xF4: return second >= 0x80 && second <= 0x8F;
        default: return isContinuation(second);
    }
}

// ---- decoding ---------------------------------------------------------------

struct Decoded {
    uint32_t codePoint;
    uint64_t used;
    vxStatus status;  // VX_OK, VX_E_UTF8_BAD or VX_E_UTF8_CUT
};

Decoded decode(const uint8_t *p, uint64_t n) {
    if (!p || n == 0) return {kReplacement, 0, VX_E_UTF8_CUT};
    const uint8_t b = p[0];
    if (b < 0x80) return {b, 1, VX_OK};
    if (!kTables.validFirst[b]) {
        // A stray continuation byte stands alone; an impossible first byte
        // takes the continuation bytes that follow it, up to one less than
        // its table length.
        uint64_t limit = kTables.length[b] > 1 ? kTables.length[b] - 1u : 1u;
        if (limit > n) limit = n;
        uint64_t used = 1;
        if (b >= 0xC0)
            while (used < limit && isContinuation(p[used])) ++used;
        return {kReplacement, used, VX_E_UTF8_BAD};
    }
    const uint64_t length = kTables.length[b];  // 2 to 4 here
    const uint64_t available = n < length ? n : length;
    for (uint64_t i = 1; i < available; ++i) {
        bool fits = i == 1 ? secondByteFits(b, p[1]) : isContinuation(p[i]);
        if (!fits) return {kReplacement, i, VX_E_UTF8_BAD};
    }
    if (n < length) return {kReplacement, n, VX_E_UTF8_CUT};
    static constexpr uint8_t kMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t cp = b & kMask[length];
    for (uint64_t i = 1; i < length; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
    return {cp, length, VX_OK};
}

uint64_t encodedLength(uint32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

void encodeInto(uint32_t cp, uint8_t *out) {
    switch (encodedLength(cp)) {
        case 1: out[0] = static_cast<uint8_t>(cp); break;
        case 2:
            out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
            out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            break;
        case 3:
            out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
            out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            break;
        default:
            out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
            out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            break;
    }
}

// ---- language support ---------------------------------------------------------

inline vxmkNls *service() { return moduleKernel ? moduleKernel->kernelNls : nullptr; }

// The service for which loading "vxnlsudb" failed, so that a platform
// without that module pays for the failed load once, not at every test.
std::atomic<vxmkNls *> failedUdbLoad{nullptr};

uint8_t serviceClass(vxmkNls *nls, uint32_t unit, uint32_t mask) {
    std::atomic_ref<void *> cache(nls->moduleCache);
    if (!cache.load(std::memory_order_acquire) &&
        failedUdbLoad.load(std::memory_order_relaxed) != nls && nls->kernel) {
        static const char16_t kName[] = u"vxnlsudb";
        void *udb = vxmkLoadExtension(nls->kernel, kName, 8, nullptr);
        if (!udb) {
            failedUdbLoad.store(nls, std::memory_order_relaxed);
        } else {
            void *expected = nullptr;
            // Two first tests may race; the loser gives its load back.
            if (!cache.compare_exchange_strong(expected, udb, std::memory_order_acq_rel)) {
                auto *h = static_cast<vxmkModuleHeader *>(udb);
                if (h->release) h->release(udb);
            }
        }
    }
    // The kernel's class test answers from its own tables whether or not the
    // module could be loaded, so it is asked either way.
    return vxmkNlsCharClass(nls, unit, mask);
}

bool inRanges(const vxCodeRange *ranges, uint32_t count, uint32_t cp) {
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (cp < ranges[mid].first) hi = mid;
        else if (cp > ranges[mid].last) lo = mid + 1;
        else return true;
    }
    return false;
}

int classTest(uint32_t argument, uint32_t mask) {
    const uint32_t unit = argument & 0xFFFF;
    if (unit < 128) return (kTables.asciiClass[unit] & mask) ? 1 : 0;
    if (vxmkNls *nls = service()) return serviceClass(nls, unit, mask) ? 1 : 0;
    bool answer = false;
    if (mask == VX_CLASS_DIGIT) {
        answer = inRanges(vxDigitRanges, vxDigitRangesCount, unit);
    } else if (mask == VX_CLASS_LOWER) {
        answer = inRanges(vxLowerRanges, vxLowerRangesCount, unit);
    } else {
        answer = inRanges(vxLetterRanges, vxLetterRangesCount, unit) ||
                 inRanges(vxDigitRanges, vxDigitRangesCount, unit);
    }
    return answer ? 1 : 0;
}

// Simple lower-case mapping of one 16-bit unit from the built-in table.
uint16_t builtinLower(uint16_t unit) {
    const int16_t block = vxLowerBlockIndex[unit >> 7];
    if (block < 0) return unit;
    const int8_t delta = vxLowerDeltas[block + (unit & 0x7F)];
    if (delta == -128) {
        uint32_t lo = 0, hi = vxLowerPairCount;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (unit < vxLowerPairs[mid].from) hi = mid;
            else if (unit > vxLowerPairs[mid].from) lo = mid + 1;
            else return vxLowerPairs[mid].to;
        }
        return unit;
    }
    return static_cast<uint16_t>(unit + delta);
}

// Lower-case mapping of a whole code point: ASCII and, without a service,
// the 16-bit units through the built-in table; the rest through the service's
// case information (none: unchanged).
uint32_t lowerOf(uint32_t cp) {
    if (cp < 128) return kTables.lower[cp];
    vxmkNls *nls = service();
    if (!nls) return cp <= 0xFFFF ? builtinLower(static_cast<uint16_t>(cp)) : cp;
    vxmkCaseInfo info{};
    if (vxmkNlsCaseInfo(nls, cp, &info) == VX_OK && info.lower != 0) return info.lower;
    return cp;
}

// Comparison key of compareNoCase: the service's fold key, or the built-in
// lower-case mapping without one.
uint32_t foldKeyOf(uint32_t cp) {
    if (cp < 128) return kTables.lower[cp];
    vxmkNls *nls = service();
    if (!nls) return cp <= 0xFFFF ? builtinLower(static_cast<uint16_t>(cp)) : cp;
    return vxmkNlsCaseMap(nls, cp, 0);
}

// Folded value of equalNoCase: a 16-bit unit as utf16FoldCase folds it, a
// code point above U+FFFF by its lower-case mapping.
uint32_t equalKeyOf(uint32_t cp) {
    if (cp > 0xFFFF) return lowerOf(cp);
    char16_t unit = static_cast<char16_t>(cp);
    utf16FoldCase(&unit, 1);
    return unit;
}

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

bool allBlanks(const uint8_t *p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] != ' ') return false;
    return true;
}

}  // namespace

extern "C" {

// ---- lengths and searches -----------------------------------------------------

uint64_t strLength(const char *text) { return text ? std::strlen(text) : 0; }

uint64_t wideStrLength(const char16_t *text) {
    if (!text) return 0;
    uint64_t n = 0;
    while (text[n]) ++n;
    return n;
}

int allBytesEqual(uint8_t c, const void *data, uint64_t n) {
    if (n == 0) return 1;
    if (!data) return 0;
    auto *p = static_cast<const uint8_t *>(data);
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] != c) return 0;
    return 1;
}

int64_t findByte(const void *data, uint64_t n, uint8_t c) {
    if (!data || n == 0) return -1;
    auto *p = static_cast<const uint8_t *>(data);
    uint64_t i = 0;
    // Byte by byte up to the first 32-byte boundary, then 16 bytes at a time
    // with aligned loads (never past the last whole block), then the tail.
    const uint64_t head = (32 - (reinterpret_cast<uintptr_t>(p) & 31)) & 31;
    for (; i < n && i < head; ++i)
        if (p[i] == c) return static_cast<int64_t>(i);
    const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
    for (; i + 16 <= n; i += 16) {
        __m128i block = _mm_load_si128(reinterpret_cast<const __m128i *>(p + i));
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(block, needle));
        if (mask) return static_cast<int64_t>(i + static_cast<unsigned>(__builtin_ctz(mask)));
    }
    for (; i < n; ++i)
        if (p[i] == c) return static_cast<int64_t>(i);
    return -1;
}

int64_t findSubstring(const void *data, uint64_t n, const void *needle, uint64_t m) {
    if (m == 0) return 0;
    if (!data || !needle || n == 0 || n < m) return -1;
    auto *p = static_cast<const uint8_t *>(data);
    auto *q = static_cast<const uint8_t *>(needle);
    const uint64_t lastStart = n - m;  // the whole needle fits from here on
    uint64_t from = 0;
    while (from <= lastStart) {
        int64_t hit = findByte(p + from, lastStart - from + 1, q[0]);
        if (hit < 0) return -1;
        uint64_t at = from + static_cast<uint64_t>(hit);
        if (m == 1 || std::memcmp(p + at + 1, q + 1, m - 1) == 0) return static_cast<int64_t>(at);
        from = at + 1;
    }
    return -1;
}

int64_t findWideSubstring(const char16_t *text, uint64_t n, const char16_t *needle,
                          uint64_t m) {
    if (m == 0) return 0;
    if (!text || !needle || n == 0 || n < m) return -1;
    for (uint64_t at = 0; at + m <= n; ++at) {
        if (text[at] != needle[0]) continue;
        uint64_t k = 1;
        while (k < m && text[at + k] == needle[k]) ++k;
        if (k == m) return static_cast<int64_t>(at);
    }
    return -1;
}

// ---- UTF-8 ---------------------------------------------------------------------

uint32_t utf8SequenceLength(const uint8_t *byte) { return byte ? kTables.length[*byte] : 0; }

uint64_t utf8CompleteLength(const char *text) {
    const uint64_t n = strLength(text);
    if (n == 0) return 0;
    auto *p = reinterpret_cast<const uint8_t *>(text);
    if (p[n - 1] < 0x80) return n;
    uint64_t q = n - 1;
    while (q > 0 && isContinuation(p[q])) --q;
    if (!kTables.validFirst[p[q]]) return 0;
    const uint64_t length = kTables.length[p[q]];
    return n < q + length ? q : q + length;
}

uint64_t utf8CharCount(const void *data, uint64_t n) {
    if (!data) return 0;
    auto *p = static_cast<const uint8_t *>(data);
    uint64_t count = 0;
    for (uint64_t i = 0; i < n;) {
        const uint64_t length = kTables.length[p[i]];
        ++i;
        for (uint64_t k = 1; k < length && i < n && isContinuation(p[i]); ++k) ++i;
        ++count;
    }
    return count;
}

vxStatus utf8Decode(const void *data, uint64_t n, uint32_t *codePoint, uint64_t *used) {
    Decoded d = decode(static_cast<const uint8_t *>(data), n);
    if (codePoint) *codePoint = d.codePoint;
    if (used) *used = d.used;
    return d.status;
}

vxStatus utf8Encode(uint32_t codePoint, void *buffer, uint64_t room, uint64_t *used) {
    vxStatus status = VX_OK;
    // Surrogates and values past U+10FFFF have no UTF-8 form.
    if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
        codePoint = kReplacement;
        status = VX_E_UTF8_BAD;
    }
    const uint64_t length = encodedLength(codePoint);
    if (!buffer || room < length) {
        if (used) *used = 0;
        return VX_E_UTF8_NOROOM;
    }
    encodeInto(codePoint, static_cast<uint8_t *>(buffer));
    if (used) *used = length;
    return status;
}

vxStatus utf8ToUtf16Char(const void *data, uint64_t n, char16_t units[2], uint64_t *used) {
    Decoded d = decode(static_cast<const uint8_t *>(data), n);
    if (used) *used = d.used;
    if (!units) return d.status == VX_OK ? VX_OK : VX_E_UTF8_BAD;
    if (d.status != VX_OK) {
        units[0] = static_cast<char16_t>(kReplacement);
        units[1] = 0;
        return VX_E_UTF8_BAD;
    }
    if (d.codePoint >= 0x10000) {
        units[0] = static_cast<char16_t>(0xD800 + ((d.codePoint - 0x10000) >> 10));
        units[1] = static_cast<char16_t>(0xDC00 + (d.codePoint & 0x3FF));
    } else {
        units[0] = static_cast<char16_t>(d.codePoint);
        units[1] = 0;
    }
    return VX_OK;
}

uint64_t utf16ToUtf8Bytes(const char16_t *text, uint64_t n, char *out) {
    if (!text) return 0;
    uint64_t written = 0;
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;  // lone surrogate
        }
        if (out) encodeInto(cp, reinterpret_cast<uint8_t *>(out) + written);
        written += encodedLength(cp);
    }
    return written;
}

// ---- classes -------------------------------------------------------------------

int isDigitChar(uint32_t unit) { return classTest(unit, VX_CLASS_DIGIT); }
int isLowerChar(uint32_t unit) { return classTest(unit, VX_CLASS_LOWER); }
int isWordChar(uint32_t unit) { return classTest(unit, VX_CLASS_WORD); }

int utf8CharIs(const void *character, vxCharClassTest test) {
    if (!character || !test) return 0;
    const uint32_t length = utf8SequenceLength(static_cast<const uint8_t *>(character));
    if (length > 3) return 0;
    // The decode stops at the first byte that is not a continuation byte, so a
    // terminator ends it before anything past the text is read.
    char16_t units[2];
    utf8ToUtf16Char(character, length, units, nullptr);
    return test(units[0]);
}

// ---- case folding -----------------------------------------------------------------

void utf8FoldCase(void *data, uint64_t n) {
    if (!data) return;
    auto *p = static_cast<uint8_t *>(data);
    uint64_t r = 0, w = 0;
    while (r < n) {
        const uint8_t b = p[r];
        if (b < 0x80 || isContinuation(b)) {
            p[w++] = kTables.lower[b];
            ++r;
            continue;
        }
        Decoded d = decode(p + r, n - r);
        uint64_t written = 0;
        if (d.status == VX_OK) {
            const uint32_t low = lowerOf(d.codePoint);
            // A mapping that needs more bytes than the character it replaces
            // cannot be written in place: the character stays as it is.
            if (low != d.codePoint && encodedLength(low) <= d.used &&
                utf8Encode(low, p + w, d.used, &written) == VX_OK) {
                w += written;
            } else {
                written = 0;
            }
        }
        if (written == 0) {
            std::memmove(p + w, p + r, d.used);
            w += d.used;
        }
        r += d.used;
    }
    if (w < n) std::memset(p + w, ' ', n - w);
}

void utf16FoldCase(char16_t *text, uint64_t n) {
    if (!text) return;
    vxmkNls *nls = service();
    for (uint64_t i = 0; i < n; ++i) {
        const char16_t unit = text[i];
        if (unit < 128) text[i] = kTables.lower[unit];
        else if (nls) text[i] = static_cast<char16_t>(vxmkNlsCaseMap(nls, unit, 1));
        else text[i] = builtinLower(unit);
    }
}

// ---- comparisons -------------------------------------------------------------------

int compareBytes(const void *a, uint64_t aLength, const void *b, uint64_t bLength) {
    const uint64_t common = aLength < bLength ? aLength : bLength;
    if (common > 0) {
        int c = std::memcmp(a, b, common);
        if (c != 0) return sign(c);
    }
    return aLength == bLength ? 0 : aLength > bLength ? 1 : -1;
}

int compareNoCase(const void *a, uint64_t aLength, const void *b, uint64_t bLength) {
    auto *pa = static_cast<const uint8_t *>(a);
    auto *pb = static_cast<const uint8_t *>(b);
    if (!pa) aLength = 0;
    if (!pb) bLength = 0;
    uint64_t ia = 0, ib = 0;
    int tie = 0;
    while (ia < aLength && ib < bLength) {
        const uint8_t ca = pa[ia], cb = pb[ib];
        if (ca == cb) {
            if (ca < 0x80) {
                ++ia, ++ib;
                continue;
            }
            const uint64_t length = kTables.length[ca];
            if (ia + length <= aLength && ib + length <= bLength &&
                std::memcmp(pa + ia, pb + ib, length) == 0) {
                ia += length, ib += length;
                continue;
            }
        } else if (ca < 0x80 && cb < 0x80) {
            const uint8_t ka = kTables.lower[ca], kb = kTables.lower[cb];
            if (ka != kb) return ka < kb ? -2 : 2;
            if (tie == 0) tie = ca > cb ? 1 : -1;
            ++ia, ++ib;
            continue;
        }
        const Decoded da = decode(pa + ia, aLength - ia);
        const Decoded db = decode(pb + ib, bLength - ib);
        if (da.status != VX_OK || db.status != VX_OK) {
            // Bytes that are not characters are no case variant of anything:
            // they are equal only to the same bytes.
            int c = compareBytes(pa + ia, da.used, pb + ib, db.used);
            if (c != 0) return 2 * c;
        } else {
            const uint32_t ka = foldKeyOf(da.codePoint), kb = foldKeyOf(db.codePoint);
            if (ka != kb) return ka < kb ? -2 : 2;
            if (tie == 0 && da.codePoint != db.codePoint)
                tie = da.codePoint < db.codePoint ? -1 : 1;
        }
        ia += da.used;
        ib += db.used;
    }
    if (ia < aLength) return allBlanks(pa + ia, aLength - ia) ? tie : 2;
    if (ib < bLength) return allBlanks(pb + ib, bLength - ib) ? tie : -2;
    return tie;
}

int equalNoCase(const void *a, uint64_t aLength, const void *b, uint64_t bLength) {
    auto *pa = static_cast<const uint8_t *>(a);
    auto *pb = static_cast<const uint8_t *>(b);
    if (!pa) aLength = 0;
    if (!pb) bLength = 0;
    uint64_t ia = 0, ib = 0;
    while (ia < aLength && ib < bLength) {
        const uint8_t ca = pa[ia];
        if (ca == pb[ib]) {
            const uint64_t length = kTables.length[ca];
            if (ia + length <= aLength && ib + length <= bLength &&
                std::memcmp(pa + ia, pb + ib, length) == 0) {
                ia += length, ib += length;
                continue;
            }
        }
        const Decoded da = decode(pa + ia, aLength - ia);
        const Decoded db = decode(pb + ib, bLength - ib);
        if (da.status != VX_OK || db.status != VX_OK) {
            if (compareBytes(pa + ia, da.used, pb + ib, db.used) != 0) return 0;
        } else if (equalKeyOf(da.codePoint) != equalKeyOf(db.codePoint)) {
            return 0;
        }
        ia += da.used;
        ib += db.used;
    }
    return ia == aLength && ib == bLength ? 1 : 0;
}

// ---- numbers ---------------------------------------------------------------------

vxStatus parseNumber(const char *text, uint64_t length, uint32_t flag, uint64_t *count,
                     int64_t *value) {
    vxmkNls *nls = service();
    if (!nls) return VX_E_NONLS;
    vxmkLocale *locale = vxmkNlsLocale(nls);
    return flag ? vxmkLocaleParseTextFlagged(locale, text, length, 0, value, count)
                : vxmkLocaleParseTextPlain(locale, text, length, 0, value, count);
}

vxStatus nlsFormatInteger(vxmkLocale *locale, int64_t value, uint32_t o1, uint32_t o2,
                          uint32_t o3, char16_t *buffer, uint64_t capacity, uint64_t *used) {
    if (!service()) return VX_E_NONLS;
    return vxmkLocaleFormatInteger(locale, value, o1, o2, o3, buffer, capacity, used);
}

vxStatus nlsParseNumber(vxmkLocale *locale, const char *text, uint64_t length,
                        uint32_t options, double *value, uint64_t *used) {
    if (!service()) return VX_E_NONLS;
    return vxmkLocaleParseNumber(locale, text, length, options, value, used);
}

}  // extern "C"
