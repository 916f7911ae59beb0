// Small UTF-16 helpers of the engine: the reversible mapping between UTF-16
// names and the bytes of file names, trimming and comparing, lexical path
// normalisation, and masking of S3 secrets.
#include <cstring>
#include <vector>

#include "internal.h"

namespace ioe {

namespace {

// Emits the shortest UTF-8 form without checking cp, so the caller must pass a scalar value up to
// 0x10ffff. For example 0x20ac takes the three-byte branch and gives e2 82 ac.
void putUtf8(uint32_t cp, std::string &out) {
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

// Strict decoding of one UTF-8 character at p[0..n): the code point and its
// length, or 0 when the bytes there are not a valid, shortest-form sequence
// of a scalar value.
uint32_t strictUtf8(const unsigned char *p, uint64_t n, uint32_t *cp) {
    // The first byte is read before n is looked at, so n must be at least 1.
    unsigned char c = p[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    uint32_t len, v;
    // Lead bytes c0 and c1 could only start overlong forms, and those from f5 up would exceed
    // 0x10ffff, so both groups fall through to the 0 return.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        v = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        v = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (uint32_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3f);
    }
    // The lead byte alone does not rule out every bad value: e0 80 80 decodes to 0, which is below
    // 0x800 and thus overlong, and ed a0 80 decodes to the surrogate 0xd800. In both cases *cp
    // stays unwritten.
    if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10ffff)) ||
        (v >= 0xd800 && v <= 0xdfff))
        return 0;
    *cp = v;
    return len;
}

}  // namespace

// Turns a name into file-name bytes, undoing bytesToName. It returns false on a zero character or
// an unpaired surrogate outside dc80..dcff; out then holds the part converted so far and must not
// be used.
bool namesToBytes(const char16_t *text, uint64_t length, std::string &out) {
    out.clear();
    out.reserve(length);
    for (uint64_t i = 0; i < length; ++i) {
        uint32_t u = text[i];
        if (u == 0) return false;
        if (u >= 0xd800 && u <= 0xdbff) {
            if (i + 1 < length && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
                // The pair d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600. The extra increment
                // skips the low half, which would otherwise be examined again as an unpaired one.
                putUtf8(0x10000 + ((u - 0xd800) << 10) + (text[i + 1] - 0xdc00), out);
                ++i;
                continue;
            }
            return false;
        }
        if (u >= 0xdc00 && u <= 0xdfff) {
            // A lone dc80..dcff stands for one raw byte that was not valid UTF-8, so dce9 becomes
            // the byte e9 again.
            if (u >= 0xdc80 && u <= 0xdcff) {
                out.push_back(char(u - 0xdc00));
                continue;
            }
            return false;
        }
        putUtf8(u, out);
    }
    return true;
}

std::u16string bytesToName(const char *bytes, uint64_t length) {
    std::u16string out;
    out.reserve(length);
    auto *p = reinterpret_cast<const unsigned char *>(bytes);
    uint64_t i = 0;
    while (i < length) {
        uint32_t cp;
        uint32_t len = strictUtf8(p + i, length - i, &cp);
        if (!len) {
            // Bytes below 0x80 always decode, so the escape lands in dc80..dcff, the range
            // namesToBytes accepts. Only one byte is consumed, so decoding can pick up again at
            // the very next one.
            out.push_back(char16_t(0xdc00 + p[i]));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xd800 + (cp >> 10)));
            out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += len;
    }
    return out;
}

// For text rather than file names: each undecodable byte becomes U+FFFD and its value is lost. A
// cut-off e2 82 at the end yields two of them.
std::u16string u16(std::string_view utf8) {
    std::u16string out;
    auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    uint64_t i = 0, n = utf8.size();
    while (i < n) {
        uint32_t cp;
        uint32_t len = strictUtf8(p + i, n - i, &cp);
        if (!len) {
            out.push_back(u'\xfffd');
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xd800 + (cp >> 10)));
            out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += len;
    }
    return out;
}

std::string u8(std::u16string_view s) {
    // The first call, with no output buffer, only measures; the second fills the string, which
    // must already have exactly that size.
    std::string out(utf16ToUtf8Bytes(s.data(), s.size(), nullptr), '\0');
    utf16ToUtf8Bytes(s.data(), s.size(), out.data());
    return out;
}

// Only trailing U+0020 is dropped, not tabs or other white space; a null or all-blank text has
// length 0.
uint64_t wideTrimmedLength(const char16_t *text, uint64_t count) {
    if (!text) return 0;
    while (count > 0 && text[count - 1] == u' ') --count;
    return count;
}

bool wideEqual(const char16_t *a, uint64_t an, const char16_t *b, uint64_t bn) {
    if (an != bn) return false;
    // The length test comes first so that memcmp is not handed null pointers for two empty texts.
    return an == 0 || std::memcmp(a, b, an * sizeof(char16_t)) == 0;
}

bool wideEqualNoCase(const char16_t *a, uint64_t an, const char16_t *b, uint64_t bn) {
    if (an != bn) return false;
    // Fold in pieces of at most 255 characters (one piece for short texts).
    char16_t fa[256], fb[256];
    uint64_t done = 0;
    while (done < an) {
        // A text of 600 characters is compared in pieces of 255, 255 and 90. Folding works on the
        // copies, so the caller's texts stay unchanged.
        uint64_t n = an - done < 255 ? an - done : 255;
        std::memcpy(fa, a + done, n * sizeof(char16_t));
        std::memcpy(fb, b + done, n * sizeof(char16_t));
        if (moduleKernel && moduleKernel->kernelNls) {
            utf16FoldCase(fa, n);
            utf16FoldCase(fb, n);
        } else {
            // Without the kernel's language support only A to Z are folded, so accented letters
            // must match exactly.
            for (uint64_t i = 0; i < n; ++i) {
                if (fa[i] >= u'A' && fa[i] <= u'Z') fa[i] = char16_t(fa[i] + 32);
                if (fb[i] >= u'A' && fb[i] <= u'Z') fb[i] = char16_t(fb[i] + 32);
            }
        }
        if (std::memcmp(fa, fb, n * sizeof(char16_t)) != 0) return false;
        done += n;
    }
    return true;
}

// Works on the text alone, without looking at the file system, so a ".." after a symbolic link
// simply removes the link's name. The result has no trailing slash except for the root itself.
std::u16string normalisePath(std::u16string_view path) {
    std::u16string out;
    bool absolute = !path.empty() && path[0] == u'/';
    std::vector<std::u16string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find(u'/', i);
        if (j == std::u16string_view::npos) j = path.size();
        std::u16string_view seg = path.substr(i, j - i);
        if (seg.empty() || seg == u".") {
            // nothing
        } else if (seg == u"..") {
            // A ".." removes the last real segment. With none left it is kept in a relative path
            // and dropped in an absolute one: "a/../../b" gives "../b", while "/../a" gives "/a".
            if (!parts.empty() && parts.back() != u"..") parts.pop_back();
            else if (!absolute) parts.push_back(seg);
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    if (absolute) out.push_back(u'/');
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back(u'/');
        out.append(parts[k]);
    }
    // A path that cancels out, such as "a/..", still needs a usable name, so it becomes ".".
    if (out.empty()) out = absolute ? u"/" : u".";
    return out;
}

// Adds a slash only where dir does not already end in one; name is appended as it is, without
// normalising.
std::u16string joinPath(std::u16string_view dir, std::u16string_view name) {
    std::u16string out(dir);
    if (out.empty() || out.back() != u'/') out.push_back(u'/');
    out.append(name);
    return out;
}

// Prepares a name for messages: "ID:SE/CRET@region:bucket/key" becomes
// "ID:****@region:bucket/key". Four stars are used whatever the secret's length.
std::u16string maskS3Secret(std::u16string_view name) {
    // The credentials end at the first "@" that is followed by a region and
    // ":" (characters other than ":", "/" and "@"), so a secret holding "/"
    // or an object key holding "@" does not mislead the search.
    for (size_t at = name.find(u'@'); at != std::u16string_view::npos;
         at = name.find(u'@', at + 1)) {
        size_t k = at + 1;
        while (k < name.size() && name[k] != u':' && name[k] != u'/' && name[k] != u'@') ++k;
        if (k >= name.size() || name[k] != u':') continue;
        size_t colon = name.find(u':');
        // With no colon ahead of the "@" there is no pair of identifier and secret to split, so
        // the name is returned as given.
        if (colon == std::u16string_view::npos || colon >= at) return std::u16string(name);
        std::u16string out(name.substr(0, colon + 1));
        out += u"****";
        out.append(name.substr(at));
        return out;
    }
    return std::u16string(name);
}

}  // namespace ioe
