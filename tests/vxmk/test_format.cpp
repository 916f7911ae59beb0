// The formatter: a table of conversions, cutting at the capacity, NULL texts.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "vxtest.h"

namespace {

using vxtest::format;

TEST(VxmkFormat, Conversions) {
    struct Case {
        std::u16string got;
        std::u16string want;
    };
    const char16_t wide[] = u"w\u00e9de";
    // Each row holds the formatted result first and the expected text second. Some values follow
    // from narrowing: %hd keeps 16 bits, so 70000 - 65536 = 4464, and %hhd keeps 8 bits, so 300 -
    // 256 = 44. Precision 0 with value 0 prints no digits. 1.25 is exact in binary and a tie, so
    // %.1f rounds to the even digit, 1.2. A byte that is not valid UTF-8 becomes U+FFFD.
    const Case cases[] = {
        {format(u"%d", 12345), u"12345"},
        {format(u"%i|%d", -7, 0), u"-7|0"},
        {format(u"%5d|%-5d|%05d", 42, 42, 42), u"   42|42   |00042"},
        {format(u"%+d % d %+d", 5, 5, -5), u"+5  5 -5"},
        {format(u"%.3d|%.0d|%8.3d", 7, 0, -7), u"007||    -007"},
        {format(u"%u", 4294967295u), u"4294967295"},
        {format(u"%x %X %#x %#X %#x", 255u, 255u, 255u, 255u, 0u), u"ff FF 0xff 0XFF 0"},
        {format(u"%o %#o", 8u, 8u), u"10 010"},
        {format(u"%ld", int64_t(-9000000000)), u"-9000000000"},
        {format(u"%lu", uint64_t(18446744073709551615ull)), u"18446744073709551615"},
        {format(u"%lld|%llu", int64_t(-1), uint64_t(1) << 63), u"-1|9223372036854775808"},
        {format(u"bytes=%llu-%llu", uint64_t(0), uint64_t(5242879)), u"bytes=0-5242879"},
        {format(u"%I64d|%I64x", int64_t(1) << 40, uint64_t(0xabcdef012345)),
         u"1099511627776|abcdef012345"},
        {format(u"%zu", size_t(77)), u"77"},
        {format(u"%hd|%hu|%hhd", 70000, 70000, 300), u"4464|4464|44"},
        {format(u"%*d|%-*d|%.*d", 4, 1, 3, 2, 3, 3), u"   1|2  |003"},
        {format(u"%s|%ls", u"abc", u"def"), u"abc|def"},
        {format(u"%s", wide), wide},
        {format(u"%hs", "caf\xc3\xa9"), u"caf\u00e9"},
        {format(u"%hs", "bad\xff!"), u"bad\ufffd!"},
        {format(u"%.*hs", 3, "abcdef"), u"abc"},
        {format(u"%.*s|%.*ls", 2, u"xyz", 1, u"xyz"), u"xy|x"},
        {format(u"[%6s][%-6s]", u"ab", u"ab"), u"[    ab][ab    ]"},
        {format(u"[%6hs]", "ab"), u"[    ab]"},
        {format(u"%c%c%hc", 0x41, 0x263a, 'z'), u"A\u263az"},
        {format(u"%%|100%%"), u"%|100%"},
        {format(u"%e", 12345.678), u"1.234568e+04"},
        {format(u"%.2f|%8.3f|%-8.1f|", 3.14159, 2.5, 1.25), u"3.14|   2.500|1.2     |"},
        {format(u"%g|%g", 0.0001, 1e20), u"0.0001|1e+20"},
        {format(u"%p", nullptr), u"0x0"},
        {format(u"%p", reinterpret_cast<void *>(0xdeadbeef)), u"0xdeadbeef"},
        {format(u"%q!%k"), u"%q!%k"},  // unknown: copied literally
        {format(u"%n"), u"%n"},         // never writes through an argument
        {format(u"end%"), u"end%"},
    };
    int i = 0;
    for (const Case &c : cases) {
        // Both sides go through u8 so that a failure prints readable text. The index counts table
        // rows from 0.
        EXPECT_EQ(vxtest::u8(c.got), vxtest::u8(c.want)) << "case " << i;
        ++i;
    }
}

TEST(VxmkFormat, NullTextsPrintNull) {
    // The casts matter: a variadic call has no parameter types to convert to, so each null must
    // already be a pointer of the type its conversion reads.
    EXPECT_EQ(format(u"%s|%hs|%ls", static_cast<const char16_t *>(nullptr),
                     static_cast<const char *>(nullptr), static_cast<const char16_t *>(nullptr)),
              u"(null)|(null)|(null)");
    // The precision applies to the caller's text, not to the replacement: 4 does not shorten it to
    // "(nul".
    EXPECT_EQ(format(u"%.*hs", 4, static_cast<const char *>(nullptr)), u"(null)");
}

// Calls the kernel's formatter with a caller-chosen buffer and returns its status unchecked, so
// tests can expect a cut or an error. A fmtLen of 0 with a non-null format means the format runs
// to its terminator; another value counts its units.
vxStatus formatInto(char16_t *buffer, uint64_t capacity, uint64_t *used, const char16_t *fmt,
                    uint64_t fmtLen, ...) {
    vxmkKernel *k = vxtest::kernel();
    void *record[2] = {nullptr, nullptr};
    va_list ap;
    va_start(ap, fmtLen);
    vxStatus st = k->format(k, record, fmt, fmtLen, buffer, capacity, used, 0, ap);
    va_end(ap);
    return st;
}

TEST(VxmkFormat, CutAtCapacity) {
    char16_t buffer[254];
    // The filler makes a write past the capacity, or an added terminator, show up as a changed
    // unit.
    for (auto &c : buffer) c = u'#';
    // Starts at a value no call here should give, so the checks below prove that the formatter
    // sets it.
    uint64_t used = 99;
    EXPECT_EQ(formatInto(buffer, 3, &used, u"%d", 0, 12345), VX_E_TEXTCUT);
    // On a cut, used holds the units written, 3, and not the 5 that the whole number would need.
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(std::u16string(buffer, 4), u"123#");  // nothing past the capacity
    EXPECT_EQ(formatInto(buffer, 254, &used, u"%d", 0, 12345), VX_OK);
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(std::u16string(buffer, 5), u"12345");
    EXPECT_EQ(buffer[5], u'#');  // not terminated
    // Exactly the capacity fits.
    EXPECT_EQ(formatInto(buffer, 5, &used, u"%d", 0, 12345), VX_OK);
    EXPECT_EQ(used, 5u);
    // Capacity 0.
    EXPECT_EQ(formatInto(buffer, 0, &used, u"x", 0), VX_E_TEXTCUT);
    EXPECT_EQ(used, 0u);
    // Empty output fits in a capacity of 0, so this is no cut, unlike the single x above.
    EXPECT_EQ(formatInto(buffer, 0, &used, u"", 0), VX_OK);
}

TEST(VxmkFormat, CountedFormat) {
    char16_t buffer[16];
    uint64_t used = 0;
    // Only the first 3 units of the format are read: no terminator needed.
    const char16_t fmt[] = {u'a', u'%', u'd', u'Z', u'Z'};
    // The three counted units are a%d, so 9 gives a9 and neither Z is reached.
    EXPECT_EQ(formatInto(buffer, 16, &used, fmt, 3, 9), VX_OK);
    EXPECT_EQ(std::u16string(buffer, used), u"a9");
    // A null format is an error even with length 0, which otherwise means a terminated format.
    EXPECT_EQ(formatInto(buffer, 16, &used, nullptr, 0), VX_E_INVALID);
}

TEST(VxmkFormat, CountedTextsAreNeverCutByThePrecision) {
    // A counted text longer than any width limit arrives whole; a number's
    // precision stays bounded.
    const std::string narrow(70000, 'n');
    const std::u16string wide(70000, u'w');
    // The output needs 70000 + 1 + 70000 = 140001 units, the 1 being the bar between the texts.
    // The few spare units keep the capacity from causing a cut.
    std::vector<char16_t> buffer(140010);
    uint64_t used = 0;
    // The sizes are cast because .* reads an int from the variadic arguments, and a size_t there
    // would be the wrong type.
    EXPECT_EQ(formatInto(buffer.data(), buffer.size(), &used, u"%.*hs|%.*s", 0,
                         int(narrow.size()), narrow.data(), int(wide.size()), wide.data()),
              VX_OK);
    ASSERT_EQ(used, 140001u);
    EXPECT_EQ(std::u16string(buffer.data(), 70000), std::u16string(70000, u'n'));
    // Skips the 70000 narrow characters and the bar.
    EXPECT_EQ(std::u16string(buffer.data() + 70001, 70000), wide);
    // The precision bounds what is read of a text without a terminator.
    const char cut[] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(vxtest::format(u"%.3hs", cut), u"abc");
    // A precision larger than the text is no demand for more: reading stops at the terminator
    // after 5 characters.
    EXPECT_EQ(vxtest::format(u"%.100000hs", "short"), u"short");
    EXPECT_EQ(formatInto(buffer.data(), buffer.size(), &used, u"%.*d", 0, 1000000, 7), VX_OK);
    // The requested 1000000 digits are held to 65536. That is well under the buffer's 140010
    // units, so the limit is the formatter's own and the status is VX_OK, not a cut.
    EXPECT_EQ(used, 65536u);
}

}  // namespace
