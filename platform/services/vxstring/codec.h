// Text codecs of the string module: strict UTF-8, UTF-16, UTF-32, Latin-1,
// ASCII and Base64.  Plain functions over caller buffers; the callers size the
// output with the worst-case bounds given here, so nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vxstr {

constexpr char16_t kReplacement = 0xFFFD;

// Unaligned loads and stores of code units (texts arrive as void pointers).
inline char16_t load16(const unsigned char *p) {
    char16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t load32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline char16_t swap16(char16_t v) { return static_cast<char16_t>((v >> 8) | (v << 8)); }
inline uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

inline bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-8 -> UTF-16, strict.  Writes at most n units; returns the count.
size_t utf8ToUtf16(const unsigned char *in, size_t n, char16_t *out);

// UTF-16 (host order) -> UTF-8; lone surrogates become U+FFFD.  Writes at
// most 3 bytes per unit; returns the count.  `in` may be unaligned.
size_t utf16ToUtf8(const unsigned char *in, size_t units, bool swapped, char *out);

// Number of bytes utf16ToUtf8 would write.
size_t utf16Utf8Length(const unsigned char *in, size_t units, bool swapped);

// UTF-32 -> UTF-16 (at most 2 units per input unit) / UTF-8 (at most 4 bytes).
size_t utf32ToUtf16(const unsigned char *in, size_t units, bool swapped, char16_t *out);
size_t utf32ToUtf8(const unsigned char *in, size_t units, bool swapped, char *out);

// Latin-1 -> UTF-16 (1 unit per byte) / UTF-8 (at most 2 bytes per byte).
size_t latin1ToUtf16(const unsigned char *in, size_t n, char16_t *out);
size_t latin1ToUtf8(const unsigned char *in, size_t n, char *out);

// ASCII -> UTF-16 / UTF-8 (at most 3 bytes per byte); bytes above 0x7f give U+FFFD.
size_t asciiToUtf16(const unsigned char *in, size_t n, char16_t *out);
size_t asciiToUtf8(const unsigned char *in, size_t n, char *out);

// UTF-16 (aligned, host order) -> other forms for conversion out of a
// VXString.  Byte counts returned.
//   utf16ToUtf32: 4 bytes per code point; lone surrogates give U+FFFD.
//   utf16ToSingleByte: one byte per code point, '?' above `highest`.
size_t utf16ToUtf32(const char16_t *in, size_t units, bool bigEndian, unsigned char *out);
size_t utf16ToSingleByte(const char16_t *in, size_t units, uint32_t highest, unsigned char *out);

// Base64 (RFC 4648, padded): 4 * ceil(n / 3) characters.
inline uint64_t base64Length(uint64_t n) { return (n + 2) / 3 * 4; }
void base64Encode(const unsigned char *in, size_t n, char *out);

}  // namespace vxstr
