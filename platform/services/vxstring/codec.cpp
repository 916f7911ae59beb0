// Text codecs of the string module (see codec.h).
#include "codec.h"

namespace vxstr {

namespace {

// Converts text between Unicode encodings and single-byte sets, and encodes bytes as Base64,
// writing into buffers the caller has already sized. Most decoders rebuild one code point at a
// time and hand it to putUtf8 or putUtf16, which append it and return how many units they wrote,
// so the output index advances by that amount. Malformed input never stops a conversion: it
// becomes U+FFFD, or '?' in single-byte output. No terminator is written.
inline size_t putUtf8(uint32_t cp, char *out) {
    unsigned char *o = reinterpret_cast<unsigned char *>(out);
    if (cp < 0x80) {
        o[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    // U+20AC, for example, splits into 2, 0x02 and 0x2C, giving E2 82 AC.
    if (cp < 0x10000) {
        o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

// Expects a valid scalar; surrogates and values above U+10FFFF must be replaced beforehand.
// U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give D83D DE00.
inline size_t putUtf16(uint32_t cp, char16_t *out) {
    if (cp < 0x10000) {
        out[0] = static_cast<char16_t>(cp);
        return 1;
    }
    cp -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
}

// Needed for UTF-32 input, where a unit can hold any 32-bit value.
inline uint32_t validScalar(uint32_t cp) {
    return (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ? kReplacement : cp;
}

// Tests the top bit of eight bytes at once, so byte order doesn't matter. The caller must ensure
// that eight bytes are readable; memcpy permits any alignment.
inline bool allAscii8(const unsigned char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return (w & 0x8080808080808080ull) == 0;
}

}  // namespace

size_t utf8ToUtf16(const unsigned char *in, size_t n, char16_t *out) {
    size_t i = 0, o = 0;
    while (i < n) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= n && allAscii8(in + i)) {
            for (int k = 0; k < 8; ++k) out[o + k] = in[i + k];
            i += 8;
            o += 8;
        }
        if (i >= n) break;
        unsigned char b = in[i];
        if (b < 0x80) {
            out[o++] = b;
            ++i;
            continue;
        }
        // Lead byte: number of continuation bytes and the allowed range of the
        // first one (which excludes overlongs, surrogates and > U+10FFFF).
        size_t need;
        uint32_t cp;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            // E0 followed by less than A0 would encode a value below U+0800, and ED followed by
            // more than 9F would land in the surrogates at D800.
            if (b == 0xE0) lo = 0xA0;
            else if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            // F0 90 starts at U+10000, and F4 8F ends at U+10FFFF.
            if (b == 0xF0) lo = 0x90;
            else if (b == 0xF4) hi = 0x8F;
        } else {
            out[o++] = kReplacement;  // C0, C1, F5..FF, stray continuation
            ++i;
            continue;
        }
        size_t j = i + 1, k = 0;
        for (; k < need && j < n; ++k, ++j) {
            unsigned char c = in[j];
            if (c < lo || c > hi) break;
            cp = (cp << 6) | (c & 0x3F);
            // The narrowed range applies to the first continuation byte only; later ones may be
            // anything from 80 to BF.
            lo = 0x80;
            hi = 0xBF;
        }
        if (k < need) {
            // A maximal ill-formed subpart: one replacement; the byte that
            // broke it (if any) is looked at again.
            out[o++] = kReplacement;
            // With E2 82 41, the loop stops at 41 with one of two continuation bytes read: E2 82
            // yields one U+FFFD, and 41 is then decoded as 'A'. Input that ends mid-sequence also
            // yields one.
            i = j;
            continue;
        }
        i = j;
        o += putUtf16(cp, out + o);
    }
    return o;
}

size_t utf16ToUtf8(const unsigned char *in, size_t units, bool swapped, char *out) {
    size_t o = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = load16(in + 2 * i);
        if (swapped) u = swap16(static_cast<char16_t>(u));
        if (u < 0x80) {
            out[o++] = static_cast<char>(u);
            continue;
        }
        // A high surrogate in the last unit has no partner to read, so it falls through to the
        // replacement below.
        if (isHighSurrogate(u) && i + 1 < units) {
            uint32_t v = load16(in + 2 * (i + 1));
            if (swapped) v = swap16(static_cast<char16_t>(v));
            if (isLowSurrogate(v)) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
                o += putUtf8(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00), out + o);
                ++i;
                continue;
            }
        }
        // Only the lone unit is consumed; whatever follows it is examined on its own in the next
        // round.
        if (isHighSurrogate(u) || isLowSurrogate(u)) u = kReplacement;
        o += putUtf8(u, out + o);
    }
    return o;
}

// Must pair surrogates exactly as utf16ToUtf8 does, or a buffer sized from it would not fit.
size_t utf16Utf8Length(const unsigned char *in, size_t units, bool swapped) {
    size_t o = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = load16(in + 2 * i);
        if (swapped) u = swap16(static_cast<char16_t>(u));
        if (u < 0x80) {
            o += 1;
        } else if (u < 0x800) {
            o += 2;
        } else if (isHighSurrogate(u) && i + 1 < units) {
            uint32_t v = load16(in + 2 * (i + 1));
            if (swapped) v = swap16(static_cast<char16_t>(v));
            if (isLowSurrogate(v)) {
                o += 4;
                ++i;
            } else {
                // A lone surrogate counts 3 because U+FFFD takes three bytes in UTF-8; the
                // following unit is not skipped.
                o += 3;
            }
        } else {
            o += 3;
        }
    }
    return o;
}

size_t utf32ToUtf16(const unsigned char *in, size_t units, bool swapped, char16_t *out) {
    size_t o = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t cp = load32(in + 4 * i);
        // Swapping comes before validScalar, which would otherwise judge the value in the wrong
        // byte order.
        if (swapped) cp = swap32(cp);
        o += putUtf16(validScalar(cp), out + o);
    }
    return o;
}

size_t utf32ToUtf8(const unsigned char *in, size_t units, bool swapped, char *out) {
    size_t o = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t cp = load32(in + 4 * i);
        if (swapped) cp = swap32(cp);
        o += putUtf8(validScalar(cp), out + o);
    }
    return o;
}

size_t latin1ToUtf16(const unsigned char *in, size_t n, char16_t *out) {
    for (size_t i = 0; i < n; ++i) out[i] = in[i];
    return n;
}

size_t latin1ToUtf8(const unsigned char *in, size_t n, char *out) {
    size_t o = 0;
    // Bytes from 80 up take two bytes: E9 becomes C3 A9.
    for (size_t i = 0; i < n; ++i) o += putUtf8(in[i], out + o);
    return o;
}

size_t asciiToUtf16(const unsigned char *in, size_t n, char16_t *out) {
    for (size_t i = 0; i < n; ++i) out[i] = in[i] < 0x80 ? in[i] : kReplacement;
    return n;
}

size_t asciiToUtf8(const unsigned char *in, size_t n, char *out) {
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) o += putUtf8(in[i] < 0x80 ? in[i] : kReplacement, out + o);
    return o;
}

size_t utf16ToUtf32(const char16_t *in, size_t units, bool bigEndian, unsigned char *out) {
    size_t o = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = in[i];
        if (isHighSurrogate(u) && i + 1 < units && isLowSurrogate(in[i + 1])) {
            u = 0x10000 + ((u - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
            u = kReplacement;
        }
        // The swap yields big-endian bytes on a little-endian host.
        if (bigEndian) u = swap32(u);
        std::memcpy(out + o, &u, 4);
        o += 4;
    }
    return o;
}

size_t utf16ToSingleByte(const char16_t *in, size_t units, uint32_t highest, unsigned char *out) {
    size_t o = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = in[i];
        if (isHighSurrogate(u) && i + 1 < units && isLowSurrogate(in[i + 1])) {
            ++i;  // a supplementary character: never representable
            // This value lies above the last code point, so the whole pair becomes a single '?'
            // for a limit within Unicode.
            u = 0x110000;
        }
        out[o++] = u <= highest ? static_cast<unsigned char>(u) : '?';
    }
    return o;
}

// Packs three bytes into 24 bits and emits them as four 6-bit indexes, highest first: "Man" is
// 0x4D616E, giving 19, 22, 5 and 46, or "TWFu". The buffer must hold base64Length(n) characters.
void base64Encode(const unsigned char *in, size_t n, char *out) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0, o = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    size_t rest = n - i;
    // One leftover byte fills two characters, the second padded with zero bits: "M" gives 19 and
    // 16, or "TQ==".
    if (rest == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (rest == 2) {
        // Two leftover bytes fill three characters: "Ma" gives "TWE=". When nothing is left over,
        // no padding is added.
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
}

}  // namespace vxstr
