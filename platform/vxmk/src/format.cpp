// The formatter: printf conventions over 16-bit text, as the framework uses
// them in 16-bit formats.
//
//   %s %ls %ws %lS     NUL-terminated 16-bit text
//   %hs %S %hS         NUL-terminated 8-bit UTF-8 text (decoded; bad bytes -> U+FFFD)
//   %.*s %.*hs ...     counted text: the precision caps the units (16-bit) or
//                      bytes (8-bit) read; reading also stops at a NUL
//   %c %lc %wc         one 16-bit unit;  %hc %C: one 8-bit character
//   %d %i %u %x %X %o  with hh, h, l (64-bit, LP64), ll, I64, I32, I, z, j, t
//   %p                 0x and lower-case hex digits
//   %e %E %f %F %g %G %a %A  doubles (L: long double)
//   %%                 a percent sign
// Flags "-+ 0#", width and precision (either may be "*").  A NULL text
// pointer prints "(null)".  %n and unknown conversions are copied as they
// stand.  Widths, and precisions of numbers, are capped at 65536 so a wild
// "*" argument cannot exhaust memory; the precision of a text only bounds
// what is read of it, so a counted text ("%.*hs") is never cut short.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "internal.h"

namespace vxmk {

// Counts 16-bit units up to the NUL, not characters, so a surrogate pair counts as two. A null
// pointer counts as empty.
uint64_t u16len(const char16_t *text) {
    if (!text) return 0;
    uint64_t n = 0;
    while (text[n]) ++n;
    return n;
}

namespace {

// Decodes one UTF-8 character of p[0..n); bad or cut sequences give U+FFFD
// and consume one byte, so the walk always advances.
uint32_t decodeUtf8(const unsigned char *p, size_t n, size_t *used) {
    // The caller must pass n of at least 1, because the lead byte is read before any length check.
    unsigned char c = p[0];
    *used = 1;
    if (c < 0x80) return c;
    int len;
    uint32_t cp;
    // The lead ranges leave out 0xc0 and 0xc1, which could only spell values below 0x80, and
    // everything above 0xf4, which would pass U+10FFFF. Stray continuation bytes fall through to
    // U+FFFD as well.
    if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; }
    else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; }
    else return 0xfffd;
    if (n < size_t(len)) return 0xfffd;
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0xfffd;
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    // The length check needs the finished value: it rejects characters spelled with more bytes
    // than necessary, values past U+10FFFF and encoded surrogates. *used is still 1 here, so the
    // bytes that follow are then decoded on their own.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0xfffd;
    *used = size_t(len);
    return cp;
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view s) {
    std::u16string out;
    // One unit per input byte is enough: four bytes make at most two units, and a bad byte makes
    // one.
    out.reserve(s.size());
    auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t i = 0, n = s.size();
    while (i < n) {
        size_t used;
        uint32_t cp = decodeUtf8(p + i, n - i, &used);
        i += used;
        if (cp >= 0x10000) {
            // Splits the value into a surrogate pair. U+1F600 leaves 0xF600, whose upper bits 0x3D
            // give D83D and whose low ten bits 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xd800 + (cp >> 10)));
            out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
    std::string out;
    // This is only a starting size, since one unit can grow to three bytes.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // A high surrogate is joined only when a low one follows within the view. The length test
        // comes first so that s[i + 1] is never read past the end.
        if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 &&
            s[i + 1] <= 0xdfff) {
            // The reverse of the split in utf8ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra ++i skips the low half, which would otherwise be seen as a lone
            // surrogate.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (s[i + 1] - 0xdc00);
            ++i;
        } else if (cp >= 0xd800 && cp <= 0xdfff) {
            cp = 0xfffd;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xc0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xe0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(char(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(char(0xf0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(char(0x80 | (cp & 0x3f)));
        }
    }
    return out;
}

namespace {

constexpr int kMaxWidth = 65536;

// Output: either a caller buffer (counted; nothing written past the
// capacity) or a growing string.
struct Out {
    char16_t *buf = nullptr;
    uint64_t cap = 0;
    uint64_t n = 0;
    // When set, this string takes all output, and buf and cap are not looked at.
    std::u16string *str = nullptr;

    void put(char16_t c) {
        if (str) str->push_back(c);
        else if (n < cap) buf[n] = c;
        // Counts units that did not fit as well, so n ends as the full length of the text.
        // formatSlot compares it with the capacity to detect a cut.
        ++n;
    }
    void repeat(char16_t c, int count) {
        for (int i = 0; i < count; ++i) put(c);
    }
    void ascii(const char *s, size_t len) {
        // The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended
        // into a unit such as 0xFFxx.
        for (size_t i = 0; i < len; ++i) put(char16_t(static_cast<unsigned char>(s[i])));
    }
};

struct Spec {
    bool left = false, plus = false, space = false, zero = false, alt = false;
    int width = 0;
    // -1 means no precision was given, which differs from 0: text is then read up to its NUL,
    // integers print at least one digit and doubles use 6.
    int precision = -1;
};

// The argument size taken from the length prefix. It decides which type va_arg reads, so a wrong
// mapping would also shift every later argument. Sizes a conversion does not name fall to its
// default case.
enum class Size { Default, Char, Short, Long64, LongDouble, Size64, Int32, Wide };

// Pads with spaces only; the zero flag has no effect on text. Width is measured in 16-bit units,
// so "abc" with width 6 gets three spaces, in front or behind depending on sp.left.
void padded16(Out &o, const Spec &sp, const char16_t *s, size_t len) {
    int pad = sp.width > int(len) ? sp.width - int(len) : 0;
    if (!sp.left) o.repeat(u' ', pad);
    for (size_t i = 0; i < len; ++i) o.put(s[i]);
    if (sp.left) o.repeat(u' ', pad);
}

void text16(Out &o, const Spec &sp, const char16_t *s) {
    if (!s) {
        // The substitute is printed whole whatever the precision, so "%.3s" with a null pointer
        // still gives all six characters. Width still applies.
        padded16(o, sp, u"(null)", 6);
        return;
    }
    size_t len = 0;
    // The limit is tested before s[len] in the loop, so counted text needs no NUL and precision 0
    // reads nothing.
    size_t limit = sp.precision >= 0 ? size_t(sp.precision) : SIZE_MAX;
    while (len < limit && s[len]) ++len;
    padded16(o, sp, s, len);
}

void text8(Out &o, const Spec &sp, const char *s) {
    if (!s) {
        padded16(o, sp, u"(null)", 6);
        return;
    }
    size_t len = 0;
    size_t limit = sp.precision >= 0 ? size_t(sp.precision) : SIZE_MAX;
    while (len < limit && s[len]) ++len;
    // The precision has already cut the bytes before decoding, so it can split a character:
    // "%.2hs" on E2 82 AC yields two U+FFFD. The width then applies to the decoded units, not to
    // the bytes.
    std::u16string w = utf8ToUtf16(std::string_view(s, len));
    padded16(o, sp, w.data(), w.size());
}

// Takes sign and magnitude apart so that the lowest 64-bit value needs no special case. The output
// order is spaces, prefix, zeros, digits, trailing spaces.
void integer(Out &o, const Spec &sp, char conv, uint64_t magnitude, bool negative) {
    // Octal is the longest form, and 64 bits need 22 digits. Zeros asked for by width or precision
    // are never stored here; they go straight to the output.
    char digits[72];
    int nd = 0;
    unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
    const char *set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    uint64_t v = magnitude;
    // Digits are collected lowest first and printed backwards below. Zero collects none; its
    // single "0" comes from the default minimum of one digit.
    while (v) {
        digits[nd++] = set[v % base];
        v /= base;
    }
    // Precision: minimum digits; precision 0 with value 0 prints no digits.
    int minDigits = sp.precision >= 0 ? sp.precision : 1;
    if (minDigits > kMaxWidth) minDigits = kMaxWidth;
    int zeros = minDigits > nd ? minDigits - nd : 0;
    bool octalPrefix = false;
    // The octal "#" only makes sure of one leading zero, so it adds nothing when the precision
    // already supplies one: 8 prints as "010" with both "%#o" and "%#.3o". With "%#.0o", zero
    // still prints "0".
    if (conv == 'o' && sp.alt && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) {
        octalPrefix = true;
    }
    char prefix[3] = {0, 0, 0};
    int np = 0;
    // Only signed conversions show a sign; "+" wins over the space flag, and both are ignored for
    // unsigned ones.
    if (conv == 'd' || conv == 'i') {
        if (negative) prefix[np++] = '-';
        else if (sp.plus) prefix[np++] = '+';
        else if (sp.space) prefix[np++] = ' ';
    } else if ((conv == 'x' || conv == 'X') && sp.alt && magnitude != 0) {
        // Zero gets no 0x prefix. The second character is the conversion letter itself, so "%X"
        // gives 0X.
        prefix[np++] = '0';
        prefix[np++] = conv;
    }
    if (octalPrefix) zeros += 1;
    int body = np + zeros + nd;
    int pad = sp.width > body ? sp.width - body : 0;
    // Zero padding gives way to left alignment and to an explicit precision: "%08.3d" of 5 prints
    // five spaces and then 005.
    bool zeroPad = sp.zero && !sp.left && sp.precision < 0;
    if (!sp.left && !zeroPad) o.repeat(u' ', pad);
    // The prefix goes between space padding and zero padding, so "%+08d" of 42 prints +0000042:
    // one sign, five zeros, two digits.
    o.ascii(prefix, size_t(np));
    if (zeroPad) o.repeat(u'0', pad);
    o.repeat(u'0', zeros);
    for (int i = nd - 1; i >= 0; --i) o.put(char16_t(digits[i]));
    if (sp.left) o.repeat(u' ', pad);
}

// Rebuilds the specification as an 8-bit format and lets snprintf do the conversion. Width and
// precision travel as "*" arguments, so no numbers have to be written into the format.
void floating(Out &o, const Spec &sp, char conv, bool isLong, long double value) {
    // The longest format is a percent sign, five flags, "*.*", L, the letter and the NUL: 12
    // characters.
    char f[32];
    int k = 0;
    f[k++] = '%';
    if (sp.left) f[k++] = '-';
    if (sp.plus) f[k++] = '+';
    if (sp.space) f[k++] = ' ';
    if (sp.zero) f[k++] = '0';
    if (sp.alt) f[k++] = '#';
    f[k++] = '*';
    f[k++] = '.';
    f[k++] = '*';
    if (isLong) f[k++] = 'L';
    f[k++] = conv;
    f[k] = 0;
    int prec = sp.precision < 0 ? 6 : sp.precision;
    if (prec > 1100) prec = 1100;  // beyond any digit a double holds
    char small[128];
    int len = isLong ? std::snprintf(small, sizeof small, f, sp.width, prec, value)
                     : std::snprintf(small, sizeof small, f, sp.width, prec, double(value));
    if (len < 0) return;
    // snprintf returns the length without the NUL, so 127 characters still fit in small, while 128
    // need the second pass.
    if (size_t(len) < sizeof small) {
        o.ascii(small, size_t(len));
        return;
    }
    // The first call measured the exact length; one more byte holds the NUL, which is not copied
    // to the output.
    std::vector<char> big(size_t(len) + 1);
    if (isLong) std::snprintf(big.data(), big.size(), f, sp.width, prec, value);
    else std::snprintf(big.data(), big.size(), f, sp.width, prec, double(value));
    o.ascii(big.data(), size_t(len));
}

void run(Out &o, const char16_t *fmt, uint64_t fmtLen, va_list ap) {
    if (!fmt) return;
    // A length of 0 means the format runs to its NUL, so an empty counted format cannot be told
    // apart from it. With a nonzero length, a NUL inside the format is copied like any other unit.
    uint64_t n = fmtLen ? fmtLen : u16len(fmt);
    uint64_t i = 0;
    while (i < n) {
        char16_t c = fmt[i];
        if (c != u'%') {
            o.put(c);
            ++i;
            continue;
        }
        // Remembers the percent sign so that an unfinished or unknown specification can be copied
        // back from there.
        uint64_t start = i++;
        if (i >= n) {
            o.put(u'%');
            break;
        }
        // Only an immediate second percent sign is the escape; "%5%" ends in the default case and
        // is copied as written.
        if (fmt[i] == u'%') {
            o.put(u'%');
            ++i;
            continue;
        }
        Spec sp;
        for (; i < n; ++i) {
            char16_t f = fmt[i];
            if (f == u'-') sp.left = true;
            else if (f == u'+') sp.plus = true;
            else if (f == u' ') sp.space = true;
            else if (f == u'0') sp.zero = true;
            else if (f == u'#') sp.alt = true;
            else break;
        }
        if (i < n && fmt[i] == u'*') {
            int w = va_arg(ap, int);
            // A negative "*" width means left alignment with its absolute value. INT32_MIN has no
            // positive counterpart in an int, so it goes straight to the cap.
            if (w < 0) {
                sp.left = true;
                w = w == INT32_MIN ? kMaxWidth : -w;
            }
            sp.width = w;
            ++i;
        } else {
            while (i < n && fmt[i] >= u'0' && fmt[i] <= u'9') {
                // Digits are still consumed once the width passes the cap, but no longer added.
                // The largest value reached is 65536 * 10 + 9, well inside an int.
                if (sp.width <= kMaxWidth) sp.width = sp.width * 10 + (fmt[i] - u'0');
                ++i;
            }
        }
        if (sp.width > kMaxWidth) sp.width = kMaxWidth;
        if (i < n && fmt[i] == u'.') {
            ++i;
            if (i < n && fmt[i] == u'*') {
                int p = va_arg(ap, int);
                // A negative "*" precision counts as not given.
                sp.precision = p < 0 ? -1 : p;
                ++i;
            } else {
                // A point without digits means precision 0, not the default.
                sp.precision = 0;
                while (i < n && fmt[i] >= u'0' && fmt[i] <= u'9') {
                    // The guard keeps the product inside an int: at most 214748363 * 10 + 9 =
                    // 2147483639. Further digits are skipped.
                    if (sp.precision <= INT32_MAX / 10 - 1)
                        sp.precision = sp.precision * 10 + (fmt[i] - u'0');
                    ++i;
                }
            }
        }
        Size size = Size::Default;
        if (i < n) {
            char16_t m = fmt[i];
            if (m == u'h') {
                ++i;
                size = Size::Short;
                if (i < n && fmt[i] == u'h') {
                    size = Size::Char;
                    ++i;
                }
            } else if (m == u'l') {
                ++i;
                size = Size::Long64;
                // l and ll both mean 64 bits, so the second l only has to be consumed.
                if (i < n && fmt[i] == u'l') ++i;
            } else if (m == u'L' || m == u'q' || m == u'j') {
                ++i;
                size = m == u'L' ? Size::LongDouble : Size::Long64;
            } else if (m == u'z' || m == u't') {
                ++i;
                size = Size::Size64;
            } else if (m == u'w') {
                ++i;
                size = Size::Wide;
            } else if (m == u'I') {
                if (i + 2 < n && fmt[i + 1] == u'6' && fmt[i + 2] == u'4') {
                    i += 3;
                    size = Size::Long64;
                } else if (i + 2 < n && fmt[i + 1] == u'3' && fmt[i + 2] == u'2') {
                    i += 3;
                    size = Size::Int32;
                } else {
                    ++i;
                    size = Size::Size64;
                }
            }
        }
        // The format ended inside a specification, so its text is printed as it stands.
        if (i >= n) {
            for (uint64_t j = start; j < n; ++j) o.put(fmt[j]);
            break;
        }
        char16_t conv = fmt[i++];
        switch (conv) {
        case u's':
            if (size == Size::Short) text8(o, sp, va_arg(ap, const char *));
            else text16(o, sp, va_arg(ap, const char16_t *));
            break;
        case u'S':
            // For S the default is 8-bit text, the opposite of s; only l or w makes it 16-bit.
            if (size == Size::Long64 || size == Size::Wide)
                text16(o, sp, va_arg(ap, const char16_t *));
            else text8(o, sp, va_arg(ap, const char *));
            break;
        case u'c':
        case u'C': {
            int v = va_arg(ap, int);
            bool narrow = conv == u'C' ? (size != Size::Long64 && size != Size::Wide)
                                       : size == Size::Short;
            char16_t unit;
            if (narrow) {
                unsigned char b = static_cast<unsigned char>(v);
                // A single byte of 0x80 or more is not a whole UTF-8 character, so it becomes
                // U+FFFD.
                unit = b < 0x80 ? char16_t(b) : char16_t(0xfffd);
            } else {
                unit = char16_t(v);
            }
            padded16(o, sp, &unit, 1);
            break;
        }
        case u'd':
        case u'i': {
            int64_t v;
            switch (size) {
            case Size::Long64:
            case Size::Size64: v = va_arg(ap, int64_t); break;
            // Variadic calls pass short and char as int, so they are read as int and then
            // narrowed: "%hd" of 70000 prints 4464.
            case Size::Short: v = static_cast<short>(va_arg(ap, int)); break;
            case Size::Char: v = static_cast<signed char>(va_arg(ap, int)); break;
            default: v = va_arg(ap, int); break;
            }
            // Negating in unsigned arithmetic is defined for INT64_MIN too, where it gives 2^63.
            uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
            integer(o, sp, char(conv), mag, v < 0);
            break;
        }
        case u'u':
        case u'x':
        case u'X':
        case u'o': {
            uint64_t v;
            switch (size) {
            case Size::Long64:
            case Size::Size64: v = va_arg(ap, uint64_t); break;
            case Size::Short: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
            case Size::Char: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
            default: v = va_arg(ap, unsigned); break;
            }
            integer(o, sp, char(conv), v, false);
            break;
        }
        case u'p': {
            auto v = reinterpret_cast<uintptr_t>(va_arg(ap, void *));
            Spec ps = sp;
            ps.alt = false;
            ps.zero = false;
            char digits[20];
            int nd = 0;
            // The loop body runs at least once, so a null pointer prints 0x0.
            do {
                digits[nd++] = "0123456789abcdef"[v & 15];
                v >>= 4;
            } while (v);
            char16_t text[24];
            int k = 0;
            text[k++] = u'0';
            text[k++] = u'x';
            while (nd) text[k++] = char16_t(digits[--nd]);
            ps.precision = -1;
            padded16(o, ps, text, size_t(k));
            break;
        }
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A': {
            bool isLong = size == Size::LongDouble;
            // The two types are passed differently in a variadic call, so the L prefix must match
            // what the caller passed. A float arrives as a double.
            long double v = isLong ? va_arg(ap, long double) : va_arg(ap, double);
            floating(o, sp, char(conv), isLong, v);
            break;
        }
        default:
            // %n and anything unknown: copied as written, consuming nothing.
            for (uint64_t j = start; j < i; ++j) o.put(fmt[j]);
            break;
        }
    }
}

}  // namespace

void formatTo(std::u16string &out, const char16_t *fmt, uint64_t fmtLen, va_list values) {
    Out o;
    o.str = &out;
    va_list ap;
    // Works on a copy, because reading the arguments would leave the caller's list in an
    // unspecified state.
    va_copy(ap, values);
    run(o, fmt, fmtLen, ap);
    va_end(ap);
}

std::u16string formatU16(const char16_t *fmt, ...) {
    std::u16string out;
    va_list ap;
    va_start(ap, fmt);
    formatTo(out, fmt, 0, ap);
    va_end(ap);
    return out;
}

vxStatus formatSlot(vxmkKernel *, void **, const char16_t *format, uint64_t formatLength,
                    char16_t *buffer, uint64_t capacity, uint64_t *used, uint64_t,
                    va_list values) {
    try {
        // A null buffer is accepted only with capacity 0. In that case an empty result is VX_OK
        // and anything longer is VX_E_TEXTCUT.
        if (!format || (!buffer && capacity)) {
            if (used) *used = 0;
            return VX_E_INVALID;
        }
        Out o;
        o.buf = buffer;
        o.cap = capacity;
        va_list ap;
        va_copy(ap, values);
        run(o, format, formatLength, ap);
        va_end(ap);
        // The buffer keeps the part that fits: "hello" with capacity 4 leaves "hell", *used = 4
        // and VX_E_TEXTCUT. No NUL is ever added, so callers must go by *used.
        if (o.n > capacity) {
            if (used) *used = capacity;
            return VX_E_TEXTCUT;
        }
        if (used) *used = o.n;
        return VX_OK;
    } catch (const std::bad_alloc &) {
        // Formatting into a caller's buffer can still allocate, for decoded 8-bit text and for
        // long floating-point output.
        if (used) *used = 0;
        return VX_E_NOMEM;
    } catch (...) {
        if (used) *used = 0;
        return VX_E_FAIL;
    }
}

}  // namespace vxmk
