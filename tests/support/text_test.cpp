// Text helpers without a language-support service: UTF-8 decoding and
// encoding, lengths, searches across alignment boundaries, classes, case
// folding and comparisons.  Inputs are copied into buffers of their exact
// size, so a read past a text's end is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vxsupport.h"

namespace {

// A heap copy of exactly the bytes of a text (no terminator after it).
struct Exact {
    // An empty text still gets a one-byte block, so data() is a real pointer with size 0. That
    // keeps the empty inputs apart from the null pointers which some tests pass directly.
    explicit Exact(std::string_view s) : size(s.size()), bytes(new uint8_t[s.size() ? s.size() : 1]) {
        std::memcpy(bytes.get(), s.data(), s.size());
    }
    const void *data() const { return bytes.get(); }
    void *data() { return bytes.get(); }
    // The length is given explicitly, so nul bytes inside the text are kept.
    std::string str() const { return std::string(reinterpret_cast<const char *>(bytes.get()), size); }
    uint64_t size;
    std::unique_ptr<uint8_t[]> bytes;
};

// Short printable names of test inputs (they name the CTest cases).
std::string hexBytes(const std::string &bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned, so c >> 4 stays within 0 to 15 and is a valid index; a
    // negative char would not be. "\xC3\xA9" becomes "C3_A9".
    for (unsigned char c : bytes) {
        if (!out.empty()) out += '_';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out.empty() ? "empty" : out;
}

std::string hexValue(uint64_t v) {
    // Sixteen hex digits and the terminator are the most a 64-bit value needs, so 24 bytes
    // suffice.
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(v));
    return buffer;
}

// Every test here runs without a language-support service.
class TextNoService : public ::testing::Test {
protected:
    // The pointer is global to the process, so it is saved here and put back by TearDown, which
    // gtest also runs after a failed assertion. A derived fixture that overrides either method
    // must call this one too, or its tests run with whatever service is set.
    void SetUp() override {
        saved_ = moduleKernel;
        moduleKernel = nullptr;
    }
    void TearDown() override { moduleKernel = saved_; }
    vxmkKernel *saved_ = nullptr;
};

// The last three fields are what utf8Decode must give. In every failing case the code point is
// U+FFFD and used is the number of bytes to skip before decoding goes on.
struct DecodeCase {
    const char *name;
    std::string bytes;
    uint32_t codePoint;
    uint64_t used;
    vxStatus status;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of DecodeCase.
// Without it a failing parameter would be printed in a generic form.
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class TextDecode : public TextNoService, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(TextDecode, GivesCodePointUsedAndStatus) {
    const DecodeCase &c = GetParam();
    Exact in(c.bytes);
    // No case expects 0x12345 or 99, so an output that the decoder leaves unwritten makes the test
    // fail.
    uint32_t cp = 0x12345;
    uint64_t used = 99;
    EXPECT_EQ(utf8Decode(in.data(), in.size, &cp, &used), c.status);
    EXPECT_EQ(cp, c.codePoint);
    EXPECT_EQ(used, c.used);
    // used may be none
    EXPECT_EQ(utf8Decode(in.data(), in.size, &cp, nullptr), c.status);
}

// The status tells a text that merely ends too early from one that is wrong. "E2 82" is cut, since
// a third byte could still complete it, while "E2 82 2F" is bad because the third byte is there
// and does not fit; both use 2 bytes. "FE 80" is bad even at the end, as no further byte could
// make it valid. An overlong, surrogate or out-of-range form uses up its lead byte alone, so its
// continuation bytes are reported one by one afterwards.
INSTANTIATE_TEST_SUITE_P(Support, TextDecode,
    ::testing::Values(
        DecodeCase{"ascii", "A", 0x41, 1, VX_OK},
        DecodeCase{"nul", std::string("\0", 1), 0, 1, VX_OK},
        DecodeCase{"two", "\xC3\xA9", 0xE9, 2, VX_OK},
        DecodeCase{"three", "\xE2\x82\xAC", 0x20AC, 3, VX_OK},
        DecodeCase{"four", "\xF0\x9F\x98\x80", 0x1F600, 4, VX_OK},
        DecodeCase{"highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, VX_OK},
        DecodeCase{"bmpEnd", "\xEF\xBF\xBF", 0xFFFF, 3, VX_OK},
        DecodeCase{"trailingAscii", "\xC3\xA9z", 0xE9, 2, VX_OK},
        DecodeCase{"overlongC0", "\xC0\x80", 0xFFFD, 1, VX_E_UTF8_BAD},
        DecodeCase{"overlongC1", "\xC1\xBF", 0xFFFD, 1, VX_E_UTF8_BAD},
        DecodeCase{"strayContinuation", "\x80\x80", 0xFFFD, 1, VX_E_UTF8_BAD},
        DecodeCase{"F5takesContinuations", "\xF5\x80\x80\x80\x80", 0xFFFD, 3, VX_E_UTF8_BAD},
        DecodeCase{"F8takesFour", "\xF8\x80\x80\x80\x80\x80", 0xFFFD, 4, VX_E_UTF8_BAD},
        DecodeCase{"FFtakesFive", "\xFF\x80\x80\x80\x80\x80\x80", 0xFFFD, 5, VX_E_UTF8_BAD},
        DecodeCase{"F8stopsAtAscii", "\xF8\x80/", 0xFFFD, 2, VX_E_UTF8_BAD},
        DecodeCase{"FEatEnd", "\xFE\x80", 0xFFFD, 2, VX_E_UTF8_BAD},
        DecodeCase{"cutTwoOfThree", "\xE2\x82", 0xFFFD, 2, VX_E_UTF8_CUT},
        DecodeCase{"cutThreeOfFour", "\xF0\x9F\x98", 0xFFFD, 3, VX_E_UTF8_CUT},
        DecodeCase{"cutLead", "\xC3", 0xFFFD, 1, VX_E_UTF8_CUT},
        DecodeCase{"empty", "", 0xFFFD, 0, VX_E_UTF8_CUT},
        // A following byte that is no continuation byte is never taken in:
        // "C3 2F" is a bad byte and then "/".
        DecodeCase{"hiddenSlash", "\xC3\x2F", 0xFFFD, 1, VX_E_UTF8_BAD},
        DecodeCase{"hiddenSlashCut", "\xE2\x2F", 0xFFFD, 1, VX_E_UTF8_BAD},
        DecodeCase{"thirdNotContinuation", "\xE2\x82\x2F", 0xFFFD, 2, VX_E_UTF8_BAD},
        DecodeCase{"fourthNotContinuation", "\xF0\x9F\x98\x41", 0xFFFD, 3, VX_E_UTF8_BAD},
        // Overlong, surrogate and out-of-range forms.
        DecodeCase{"overlongSlash", "\xE0\x80\xAF", 0xFFFD, 1, VX_E_UTF8_BAD},
        DecodeCase{"overlongFour", "\xF0\x80\x80\xAF", 0xFFFD, 1, VX_E_UTF8_BAD},
        DecodeCase{"surrogate", "\xED\xA0\x80", 0xFFFD, 1, VX_E_UTF8_BAD},
        DecodeCase{"beyond10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, VX_E_UTF8_BAD},
        DecodeCase{"lastBeforeSurrogates", "\xED\x9F\xBF", 0xD7FF, 3, VX_OK},
        DecodeCase{"firstThreeByte", "\xE0\xA0\x80", 0x800, 3, VX_OK}));

// A null pointer counts as an empty text whatever size comes with it: the result is the same as
// for "", and the 4 bytes claimed here are not read.
TEST_F(TextNoService, DecodeOfNothing) {
    uint32_t cp = 0;
    uint64_t used = 7;
    EXPECT_EQ(utf8Decode(nullptr, 4, &cp, &used), VX_E_UTF8_CUT);
    EXPECT_EQ(cp, 0xFFFDu);
    EXPECT_EQ(used, 0u);
}

TEST_F(TextNoService, DecodeWalksEveryInvalidByteOnce) {
    // Walking a text with the used counts visits each byte exactly once, and
    // every ASCII byte comes out as itself.
    const std::string text = "a\xC3/b\xE0\x80\xAF" "c\xF0\x9F\x98\x80" "d\xED\xA0\x80" "e\xC3";
    Exact in(text);
    // The literals above are split before "c", "d" and "e" because these are hex digits and would
    // otherwise be taken into the escape in front of them.
    auto *p = static_cast<const uint8_t *>(in.data());
    std::u32string out;
    // The 18 input bytes give 15 code points, since only the four bytes of U+1F600 collapse into
    // one. "E0 80 AF" and "ED A0 80" each come out as three replacement characters, one per byte.
    for (uint64_t i = 0; i < in.size;) {
        uint32_t cp = 0;
        uint64_t used = 0;
        utf8Decode(p + i, in.size - i, &cp, &used);
        // This has to be a fatal assertion: with a count of 0 the index would not move and the
        // loop would not end.
        ASSERT_GE(used, 1u);
        out.push_back(cp);
        i += used;
    }
    EXPECT_EQ(out, U"a\uFFFD/b\uFFFD\uFFFD\uFFFD" U"c\U0001F600d\uFFFD\uFFFD\uFFFDe\uFFFD");
}

// The size of bytes is also the expected used count. Bytes and a failing status can go together:
// U+D800 with room for 3 writes the replacement character and still reports VX_E_UTF8_BAD. Lack of
// room comes first, so 0xFFFFFFFF with room for 2 gives VX_E_UTF8_NOROOM and writes nothing.
struct EncodeCase {
    uint32_t codePoint;
    uint64_t room;
    std::string bytes;  // empty: nothing fits
    vxStatus status;
};

void PrintTo(const EncodeCase &c, std::ostream *os) {
    *os << "U+" << hexValue(c.codePoint) << "_room" << c.room;
}

class TextEncode : public TextNoService, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(TextEncode, WritesBytesOrNothing) {
    const EncodeCase &c = GetParam();
    // Four guard bytes follow the room that the encoder is told about, and everything starts as
    // 0xEE, a value no expected output contains.
    std::vector<uint8_t> buffer(c.room + 4, 0xEE);
    uint64_t used = 99;
    EXPECT_EQ(utf8Encode(c.codePoint, buffer.data(), c.room, &used), c.status);
    EXPECT_EQ(used, c.bytes.size());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + used), c.bytes);
    // Checks the unused part of the room as well as the guard. U+1F600 with room 8 has a 12-byte
    // buffer, so bytes 4 to 11 must still be 0xEE.
    for (uint64_t i = used; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
}

// The values sit on both sides of each change of length: 7F and 80, 7FF and 800, FFFF and 10000.
// Several are also tried with one byte too few, where a partial sequence must not be written.
INSTANTIATE_TEST_SUITE_P(Support, TextEncode,
    ::testing::Values(EncodeCase{0x41, 1, "A", VX_OK}, EncodeCase{0x41, 0, "", VX_E_UTF8_NOROOM},
                      EncodeCase{0x7F, 1, "\x7F", VX_OK}, EncodeCase{0x80, 2, "\xC2\x80", VX_OK},
                      EncodeCase{0x7FF, 2, "\xDF\xBF", VX_OK},
                      EncodeCase{0x800, 2, "", VX_E_UTF8_NOROOM},
                      EncodeCase{0x20AC, 2, "", VX_E_UTF8_NOROOM},
                      EncodeCase{0x20AC, 3, "\xE2\x82\xAC", VX_OK},
                      EncodeCase{0xFFFF, 3, "\xEF\xBF\xBF", VX_OK},
                      EncodeCase{0x10000, 3, "", VX_E_UTF8_NOROOM},
                      EncodeCase{0x10000, 4, "\xF0\x90\x80\x80", VX_OK},
                      EncodeCase{0x1F600, 8, "\xF0\x9F\x98\x80", VX_OK},
                      EncodeCase{0x10FFFF, 4, "\xF4\x8F\xBF\xBF", VX_OK},
                      // No UTF-8 form: the replacement character, reported.
                      EncodeCase{0xD800, 3, "\xEF\xBF\xBD", VX_E_UTF8_BAD},
                      EncodeCase{0x110000, 4, "\xEF\xBF\xBD", VX_E_UTF8_BAD},
                      EncodeCase{0xFFFFFFFF, 2, "", VX_E_UTF8_NOROOM}));

TEST_F(TextNoService, EncodeDecodeRoundTrip) {
    // Tries every code point below 0x3000, which covers the one-byte and two-byte forms and the
    // first three-byte ones, and then every 97th to keep the test short.
    for (uint32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1 : 97)) {
        // Surrogates have no UTF-8 form; utf8Encode would report them as bad and write the
        // replacement character, so they cannot make the round trip.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        uint8_t buffer[4];
        uint64_t used = 0;
        ASSERT_EQ(utf8Encode(cp, buffer, 4, &used), VX_OK);
        uint32_t back = 0;
        uint64_t taken = 0;
        // The decoder is given just the bytes written, so an encoder that reported too few would
        // show up as a cut sequence.
        ASSERT_EQ(utf8Decode(buffer, used, &back, &taken), VX_OK) << std::hex << cp;
        ASSERT_EQ(back, cp);
        ASSERT_EQ(taken, used);
    }
}

// A character that fits in one unit has 0 as unit1, and so does a failed conversion, whose unit0
// is U+FFFD.
struct Utf16Case {
    std::string bytes;
    char16_t unit0, unit1;
    uint64_t used;
    vxStatus status;
};

void PrintTo(const Utf16Case &c, std::ostream *os) { *os << hexBytes(c.bytes); }

class TextToUtf16 : public TextNoService, public ::testing::WithParamInterface<Utf16Case> {};

TEST_P(TextToUtf16, GivesUnits) {
    const Utf16Case &c = GetParam();
    Exact in(c.bytes);
    // Both units start as 1, so the 0 expected in the second one must really have been written.
    char16_t units[2] = {1, 1};
    uint64_t used = 99;
    EXPECT_EQ(utf8ToUtf16Char(in.data(), in.size, units, &used), c.status);
    EXPECT_EQ(units[0], c.unit0);
    EXPECT_EQ(units[1], c.unit1);
    EXPECT_EQ(used, c.used);
}

// For U+1F600 the pair comes from 0x1F600 - 0x10000 = 0xF600: the upper ten bits, 0x3D, give D83D
// and the lower ten, 0x200, give DE00. A cut text has no status of its own here: "E2 82" is
// VX_E_UTF8_BAD, although utf8Decode calls it cut.
INSTANTIATE_TEST_SUITE_P(Support, TextToUtf16,
    ::testing::Values(Utf16Case{"\xF0\x9F\x98\x80", 0xD83D, 0xDE00, 4, VX_OK},
                      Utf16Case{"\xF4\x8F\xBF\xBF", 0xDBFF, 0xDFFF, 4, VX_OK},
                      Utf16Case{"\xF0\x90\x80\x80", 0xD800, 0xDC00, 4, VX_OK},
                      Utf16Case{"\xC3\xA9", 0xE9, 0, 2, VX_OK},
                      Utf16Case{"z", u'z', 0, 1, VX_OK},
                      Utf16Case{"\xE2\x82", 0xFFFD, 0, 2, VX_E_UTF8_BAD},
                      Utf16Case{"\xC0\x80", 0xFFFD, 0, 1, VX_E_UTF8_BAD},
                      Utf16Case{"\xC3\x2F", 0xFFFD, 0, 1, VX_E_UTF8_BAD}));

TEST_F(TextNoService, Utf16ToUtf8Bytes) {
    const struct {
        std::u16string text;
        std::string want;
    } cases[] = {
        {u"", ""},
        {u"plain", "plain"},
        {u"caf\u00e9 \u20ac", "caf\xC3\xA9 \xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},                   // a pair
        {std::u16string(1, char16_t(0xD83D)) + u"x", "\xEF\xBF\xBDx"},  // high alone
        {std::u16string(1, char16_t(0xDE00)) + u"x", "\xEF\xBF\xBDx"},  // low alone
        {u"x" + std::u16string(1, char16_t(0xD83D)), "x\xEF\xBF\xBD"},  // high at the end
        {std::u16string(1, u'\0') + u"a", std::string("\0a", 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        // Without an output buffer the call only counts. The second call must then write exactly
        // that many bytes, so a caller can size its buffer from the first.
        const uint64_t n = utf16ToUtf8Bytes(c.text.data(), c.text.size(), nullptr);
        EXPECT_EQ(n, c.want.size());
        // One unit needs at most 3 bytes, and a pair needs 4 for its two units, so three per unit
        // is enough. The extra byte keeps a '#' at out[n] even when the text needs the full three
        // per unit.
        std::string out(c.text.size() * 3 + 1, '#');
        EXPECT_EQ(utf16ToUtf8Bytes(c.text.data(), c.text.size(), out.data()), n);
        EXPECT_EQ(out.substr(0, n), c.want);
        EXPECT_EQ(out[n], '#');  // nothing past what it counted
    }
    EXPECT_EQ(utf16ToUtf8Bytes(nullptr, 4, nullptr), 0u);
}

TEST_F(TextNoService, SequenceLengthTable) {
    // The pairs are mostly the two ends of a range of lead bytes. The result is only the length
    // that the lead byte announces, not a check of validity: a continuation byte such as 80 gives
    // 1, and F8 or FF give 5 and 6 although utf8Decode rejects both.
    const std::pair<uint8_t, uint32_t> cases[] = {{0x00, 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1},
                                                  {0xC0, 2}, {0xDF, 2}, {0xE0, 3}, {0xEF, 3},
                                                  {0xF0, 4}, {0xF7, 4}, {0xF8, 5}, {0xFB, 5},
                                                  {0xFC, 6}, {0xFF, 6}};
    // The function gets the address of a single byte, so it may not look at what follows. The cast
    // makes a failure print a number instead of a raw character.
    for (auto [byte, length] : cases) EXPECT_EQ(utf8SequenceLength(&byte), length) << int(byte);
}

TEST_F(TextNoService, CompleteLength) {
    const std::pair<const char *, uint64_t> cases[] = {
        {"abc\xE2\x82", 3},     {"abc\xFF", 0},        {"", 0},
        {"abc", 3},             {"ab\xC3\xA9", 4},     {"\xE2\x82\xAC", 3},
        {"\xF0\x9F\x98", 0},    {"a\xF0\x9F\x98", 1},  {"a\x80", 1},
        {"\x80\x80", 0},        {"x\xC3", 1},          {"\xF0\x9F\x98\x80", 4}};
    // Only a pointer is passed, so the terminator marks the end. The result is how many leading
    // bytes may be used without splitting a character: "abc" followed by the cut "E2 82" keeps 3,
    // and a complete "E2 82 AC" keeps all 3 of its bytes. A final FF is treated differently, with
    // 0 for the whole of "abc\xFF".
    for (auto [text, length] : cases) EXPECT_EQ(utf8CompleteLength(text), length) << text;
    EXPECT_EQ(utf8CompleteLength(nullptr), 0u);
}

TEST_F(TextNoService, CharCount) {
    // The counts match the number of steps a walk with utf8Decode takes. Two stray continuation
    // bytes are 2, the cut "E2 82" is 1 because both bytes are used together, and "C3 2F" is 2: a
    // bad byte and a slash.
    const std::pair<std::string, uint64_t> cases[] = {
        {"abc", 3},  {"\xC3\xA9", 1},        {"\x80\x80", 2},           {"\xC3\x2F", 2},
        {"", 0},     {"\xE2\x82", 1},        {"\xF0\x9F\x98\x80" "a", 2}, {"\xC3\xA9\xA9", 2},
        {"a\xE2\x82\xAC" "b", 3}};
    for (const auto &[text, count] : cases) {
        Exact in(text);
        EXPECT_EQ(utf8CharCount(in.data(), in.size), count) << text;
    }
    EXPECT_EQ(utf8CharCount(nullptr, 5), 0u);
}

TEST_F(TextNoService, Lengths) {
    EXPECT_EQ(strLength(nullptr), 0u);
    EXPECT_EQ(strLength(""), 0u);
    EXPECT_EQ(strLength("abc"), 3u);
    EXPECT_EQ(wideStrLength(nullptr), 0u);
    EXPECT_EQ(wideStrLength(u""), 0u);
    // Lengths are in units of 16 bits, not in UTF-8 bytes, so the accented letter adds one.
    EXPECT_EQ(wideStrLength(u"abc\u00e9"), 4u);
}

TEST_F(TextNoService, AllBytesEqual) {
    // An empty range satisfies the condition for whichever byte is asked, even with a null
    // pointer. The size alone sets the end: zero bytes are compared like others, and in "ab" with
    // size 1 the b is not looked at.
    EXPECT_EQ(allBytesEqual(' ', "", 0), 1);
    EXPECT_EQ(allBytesEqual(' ', nullptr, 0), 1);
    EXPECT_EQ(allBytesEqual(' ', "   ", 3), 1);
    EXPECT_EQ(allBytesEqual(' ', "  x", 3), 0);
    EXPECT_EQ(allBytesEqual(0, "\0\0\0", 3), 1);
    EXPECT_EQ(allBytesEqual('a', "ab", 1), 1);
}

// findByte over every start alignment of a 32-byte cycle, every length from 0
// to 100 and every position of the byte, against a plain search.  The data
// ends where its allocation ends.
TEST_F(TextNoService, FindByteAcrossAlignments) {
    for (unsigned pad = 0; pad < 32; ++pad) {
        for (unsigned n = 0; n <= 100; ++n) {
            // One byte in front, the padding and the data add up to the whole block, so data + n
            // is its end and a search that reads on past it is caught.
            std::unique_ptr<uint8_t[]> block(new uint8_t[pad + n + 1]);
            uint8_t *data = block.get() + 1 + pad;
            std::memset(block.get(), 'x', pad + 1);  // the byte sought sits before the data
            // The filler runs from 'a' to 't' (i % 20 is at most 19), so 'x' does not occur in it
            // and the search below must first fail.
            for (unsigned i = 0; i < n; ++i) data[i] = static_cast<uint8_t>('a' + i % 20);
            ASSERT_EQ(findByte(data, n, 'x'), -1) << pad << " " << n;
            for (unsigned at = 0; at < n; ++at) {
                const uint8_t saved = data[at];
                data[at] = 'x';
                if (at + 1 < n) data[n - 1] = 'x';  // a later one must not win
                ASSERT_EQ(findByte(data, n, 'x'), static_cast<int64_t>(at)) << pad << " " << n;
                data[at] = saved;
                // Undoes the later match set above. The filler is computed again, not saved: for n
                // = 25 the last byte is 'a' + 24 % 20, which is 'e'. When at is the last position,
                // this writes the value that was just restored.
                data[n - 1] = static_cast<uint8_t>('a' + (n - 1) % 20);
            }
        }
    }
    EXPECT_EQ(findByte(nullptr, 10, 'a'), -1);
    EXPECT_EQ(findByte("a", 0, 'a'), -1);
    // The byte sought is compared as unsigned, so values from 0x80 up are found too.
    EXPECT_EQ(findByte("\x80\xFF", 2, 0xFF), 1);
}

// The reference for the alignment test below, with the same conventions as findSubstring: an empty
// needle is at 0, even in an empty text, and -1 means not found.
int64_t plainFind(const std::string &text, const std::string &needle) {
    if (needle.empty()) return 0;
    size_t at = text.find(needle);
    return at == std::string::npos ? -1 : static_cast<int64_t>(at);
}

TEST_F(TextNoService, FindSubstringCases) {
    // Several cases fail after a partial match and must resume one byte further on, not behind the
    // part that matched. In "aaab" the needle "aab" fails on its third byte at 0 and is then found
    // at 1.
    const struct {
        std::string text, needle;
        int64_t at;
    } cases[] = {{"?uploads", "uploads", 1}, {"?uploads", "", 0},   {"", "", 0},
                 {"", "a", -1},              {"ab", "abc", -1},    {"abc", "abc", 0},
                 {"aaab", "aab", 1},         {"abcabd", "abd", 3}, {"abc", "c", 2},
                 {"abc", "d", -1},           {"abcab", "abx", -1}, {"xxxxa", "xa", 3}};
    for (const auto &c : cases) {
        Exact text(c.text), needle(c.needle);
        EXPECT_EQ(findSubstring(text.data(), text.size, needle.data(), needle.size), c.at)
            << c.text << " / " << c.needle;
    }
    // The empty needle is found before the missing text matters; any other needle is absent from a
    // null text, whatever length is claimed.
    EXPECT_EQ(findSubstring(nullptr, 0, "a", 0), 0);
    EXPECT_EQ(findSubstring(nullptr, 3, "a", 1), -1);
}

TEST_F(TextNoService, FindSubstringAcrossAlignmentsAndLengths) {
    for (unsigned pad = 0; pad < 32; ++pad) {
        // Every length up to 40 is tried, then every seventh up to 96, which limits the work of
        // the nested loops.
        for (unsigned n = 0; n <= 100; n += (n < 40 ? 1 : 7)) {
            std::string text;
            // The pattern is "acebd" repeated, so most needles occur more than once and the first
            // place must win: one taken from offset 6 is to be found at 1.
            for (unsigned i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + (i * 7) % 5));
            std::unique_ptr<uint8_t[]> block(new uint8_t[pad + n + 1]);
            uint8_t *data = block.get() + pad;
            std::memcpy(data, text.data(), n);
            for (unsigned m = 1; m <= 4 && m <= n + 1; ++m) {
                // The bound lets a needle reach one byte beyond the text. For n = 5, m = 3 and
                // from = 3 the text gives only "bd", which becomes "bdq"; as 'q' is not in the
                // text, the answer must be -1. Since m is at least 1, from is at most n and substr
                // cannot throw.
                for (unsigned from = 0; from + m <= n + 1; from += 3) {
                    // a needle from the text, and one that runs past its end
                    std::string needle = text.substr(from, m);
                    if (needle.size() < m) needle.append(m - needle.size(), 'q');
                    ASSERT_EQ(findSubstring(data, n, needle.data(), m), plainFind(text, needle))
                        << pad << " " << n << " " << needle;
                }
            }
        }
    }
}

TEST_F(TextNoService, FindWideSubstring) {
    const std::u16string text = u"abcab\u00e9d";
    EXPECT_EQ(findWideSubstring(text.data(), text.size(), u"b\u00e9d", 3), 4);
    EXPECT_EQ(findWideSubstring(text.data(), text.size(), u"ab", 2), 0);
    EXPECT_EQ(findWideSubstring(text.data(), text.size(), u"", 0), 0);
    EXPECT_EQ(findWideSubstring(text.data(), 0, u"a", 1), -1);
    // The needle does stand at the start of the buffer, but only 2 units belong to the text, so it
    // must not be found.
    EXPECT_EQ(findWideSubstring(text.data(), 2, u"abc", 3), -1);
    EXPECT_EQ(findWideSubstring(text.data(), text.size(), u"abd", 3), -1);
    EXPECT_EQ(findWideSubstring(text.data(), text.size(), u"d", 1), 6);
}

TEST_F(TextNoService, CompareBytes) {
    // The results are exactly -1, 0 and 1, not merely a sign. Bytes compare as unsigned, so 0x80
    // is above 0x7F, and where one text begins the other, the shorter one is less.
    const struct {
        std::string a, b;
        int result;
    } cases[] = {{"ab", "abc", -1}, {"abc", "ab", 1}, {"abc", "abc", 0}, {"abc", "abd", -1},
                 {"b", "abc", 1},   {"", "", 0},      {"", "a", -1},     {"\xFF", "a", 1},
                 {"a\x80", "a\x7F", 1}};
    for (const auto &c : cases) {
        Exact a(c.a), b(c.b);
        EXPECT_EQ(compareBytes(a.data(), a.size, b.data(), b.size), c.result) << c.a << "/" << c.b;
    }
}

// A compare of 2 or -2 means that the texts differ in more than case, and 1 or -1 that case is the
// only difference, with the small letter as the greater. 0 also covers texts that differ only in
// trailing spaces; equal does not forgive those, which is why "abc  " against "abc" has 0 in both
// fields.
struct CompareCase {
    std::string a, b;
    int compare;  // compareNoCase
    int equal;    // equalNoCase
};

// A case difference counts only if nothing stronger follows: "abd" against "ABC" starts with a 1
// for the first letter, but d against c makes it 2. "[" and "{" are 0x20 apart like a letter pair
// and still differ. "C3 2F" and "C3 AF" agree in the low six bits of their second byte, so a
// decoder that did not check for a continuation byte would take them for the same character.
const CompareCase kCompareCases[] = {
    {"abc", "ABC", 1, 1},
    {"ABC", "abc", -1, 1},
    {"abc  ", "abc", 0, 0},
    {"abc", "abc  ", 0, 0},
    {"abd", "ABC", 2, 0},
    {"ab", "abc", -2, 0},
    {"abc", "ab", 2, 0},
    {"abc", "abc", 0, 1},
    {"", "", 0, 1},
    {"", "  ", 0, 0},
    {"abc x", "abc", 2, 0},
    {"aBc", "AbC", 1, 1},  // the first case difference decides
    {"a[", "A{", -2, 0},
    {"\xC3\xA9", "\xC3\x89", 1, 1},          // e acute, E acute
    {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", -1, 1},
    {"\xC3\xA9", "\xC3\xA8", 2, 0},
    {"\xCE\xA3", "\xCF\x83", -1, 1},         // capital and small sigma
    {"\xD0\x96", "\xD0\xB6", -1, 1},         // Cyrillic zhe
    {"x\xC3\xA9", "X\xC3\x89", 1, 1},
    // Whole code points: two different characters above U+FFFF differ.
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", -2, 0},
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 0, 1},
    {"\xF0\x9F\x98\x80", "\xEF\xBF\xBD", 2, 0},
    // Text cut in the middle of a character: no read past the end.
    {"ab\xC3", "ab\xC3\xA9", -2, 0},
    {"ab\xC3\xA9", "ab\xC3", 2, 0},
    {"ab\xC3", "ab\xC3", 0, 1},
    {"ab\xE2\x82", "AB\xE2\x82", 1, 1},
    {"\xF0\x9F\x98", "\xF0\x9F\x98\x80", -2, 0},
    // Bytes that are no characters equal only the same bytes; a hidden "/"
    // stays a "/".
    {"\xC3/", "\xC3/", 0, 1},
    {"\xC3/", "\xC3\xAF", -2, 0},
    {"\xC3/x", "\xC3/X", 1, 1},
    {"\xFF", "\xFE", 2, 0},
    {"\xFF", "\xEF\xBF\xBD", 2, 0},
    {"a\x80", "A\x80", 1, 1},
};

// The bytes are shown in hex because many of these texts are not valid UTF-8; an empty one appears
// as "empty".
void PrintTo(const CompareCase &c, std::ostream *os) {
    *os << hexBytes(c.a) << "_vs_" << hexBytes(c.b);
}

class TextCompare : public TextNoService, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(TextCompare, NoCase) {
    const CompareCase &c = GetParam();
    Exact a(c.a), b(c.b);
    EXPECT_EQ(compareNoCase(a.data(), a.size, b.data(), b.size), c.compare);
    EXPECT_EQ(equalNoCase(a.data(), a.size, b.data(), b.size), c.equal);
    // The relation is symmetric where it should be.
    EXPECT_EQ(compareNoCase(b.data(), b.size, a.data(), a.size), -c.compare);
    // Swapping the texts turns the sign of the comparison but must leave equality as it is.
    EXPECT_EQ(equalNoCase(b.data(), b.size, a.data(), a.size), c.equal);
}

INSTANTIATE_TEST_SUITE_P(Support, TextCompare, ::testing::ValuesIn(kCompareCases));

// The three expected answers are exactly 0 or 1. In the cases below each digit and each small
// letter is also a word character, while a capital or a letter without case is only that.
struct ClassCase {
    uint32_t unit;
    int digit, lower, word;
};

void PrintTo(const ClassCase &c, std::ostream *os) { *os << "U+" << hexValue(c.unit); }

class TextClasses : public TextNoService, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(TextClasses, BuiltIn) {
    const ClassCase &c = GetParam();
    EXPECT_EQ(isDigitChar(c.unit), c.digit) << std::hex << c.unit;
    EXPECT_EQ(isLowerChar(c.unit), c.lower) << std::hex << c.unit;
    EXPECT_EQ(isWordChar(c.unit), c.word) << std::hex << c.unit;
}

// The underscore is no word character here, unlike in many pattern languages. For 0x10030 only
// 0x0030 is looked at, which is '0', so it counts as a digit; 0x10061 counts as 'a' in the same
// way.
INSTANTIATE_TEST_SUITE_P(Support, TextClasses,
    ::testing::Values(ClassCase{'5', 1, 0, 1}, ClassCase{'a', 0, 1, 1}, ClassCase{'Z', 0, 0, 1},
                      ClassCase{'_', 0, 0, 0}, ClassCase{' ', 0, 0, 0}, ClassCase{'-', 0, 0, 0},
                      ClassCase{0x7F, 0, 0, 0}, ClassCase{0xE9, 0, 1, 1},
                      ClassCase{0xC9, 0, 0, 1}, ClassCase{0xDF, 0, 1, 1},
                      ClassCase{0x3B1, 0, 1, 1}, ClassCase{0x0660, 1, 0, 1},
                      ClassCase{0xFF10, 1, 0, 1}, ClassCase{0x4E00, 0, 0, 1},
                      ClassCase{0x02B0, 0, 0, 1},  // modifier letter
                      ClassCase{0x01C5, 0, 0, 1},  // title-case letter
                      ClassCase{0x00B2, 0, 0, 0},  // superscript two: No, not Nd
                      ClassCase{0x2160, 0, 0, 0},  // Roman numeral: Nl
                      ClassCase{0x00A0, 0, 0, 0}, ClassCase{0xD800, 0, 0, 0},
                      ClassCase{0xFFFD, 0, 0, 0},
                      ClassCase{0x10030, 1, 0, 1},  // only the low 16 bits count
                      ClassCase{0x10061, 0, 1, 1}));

TEST_F(TextNoService, CharIs) {
    // The text is passed without a size, so the terminator has to stop the decoding. The character
    // decoded from it goes to the given class function: "D9 A3" is U+0663, a digit.
    EXPECT_EQ(utf8CharIs("\xC3\xA9", isLowerChar), 1);
    EXPECT_EQ(utf8CharIs("\xC3\x89", isLowerChar), 0);
    EXPECT_EQ(utf8CharIs("\xC3\x89", isWordChar), 1);
    EXPECT_EQ(utf8CharIs("7", isDigitChar), 1);
    EXPECT_EQ(utf8CharIs("\xD9\xA3", isDigitChar), 1);           // Arabic-Indic three
    EXPECT_EQ(utf8CharIs("\xF0\x9D\x90\x80", isWordChar), 0);    // four bytes: 0
    EXPECT_EQ(utf8CharIs("\xC3", isWordChar), 0);                // cut at the terminator
    EXPECT_EQ(utf8CharIs("\xC3" "a", isLowerChar), 0);           // bad: U+FFFD
    EXPECT_EQ(utf8CharIs(nullptr, isWordChar), 0);
}

TEST_F(TextNoService, Utf16FoldCaseBuiltIn) {
    // Adding a fixed distance would not do: U+0410 moves by 0x20, U+0400 by 0x50, and U+1F08 goes
    // down by 8. Some results lie in another block, such as the Kelvin sign U+212A, which becomes
    // a plain k.
    const std::pair<char16_t, char16_t> cases[] = {
        {u'A', u'a'},     {u'z', u'z'},     {u'@', u'@'},     {0xC9, 0xE9},
        {0xDF, 0xDF},     {0x0130, u'i'},   {0x0181, 0x0253}, {0x018E, 0x01DD},
        {0x03A3, 0x03C3}, {0x0400, 0x0450}, {0x0410, 0x0430}, {0x0531, 0x0561},
        {0x10A0, 0x2D00}, {0x13A0, 0xAB70}, {0x1E9E, 0xDF},   {0x1F08, 0x1F00},
        {0x2126, 0x03C9}, {0x212A, u'k'},   {0x24B6, 0x24D0}, {0xFF21, 0xFF41},
        {0xA7C0, 0xA7C1}, {0xD801, 0xD801}, {0xFFFF, 0xFFFF}};
    for (auto [from, to] : cases) {
        char16_t unit = from;
        utf16FoldCase(&unit, 1);
        EXPECT_EQ(unit, to) << std::hex << int(from);
    }
    // U+10400 has a small form, but folding works unit by unit and so does not reach it.
    std::u16string text = u"ABC\u00c9\u03a3\U00010400";
    utf16FoldCase(text.data(), text.size());
    EXPECT_EQ(text, u"abc\u00e9\u03c3\U00010400");  // a surrogate pair is left alone
}

TEST_F(TextNoService, Utf8FoldCaseBuiltIn) {
    const std::pair<std::string, std::string> cases[] = {
        {"ABC", "abc"},
        {"MiXeD-123_[Z]", "mixed-123_[z]"},
        {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},            // A grave, E acute
        {"\xE2\x84\xA6x", "\xCF\x89x "},                     // ohm sign to omega: shorter
        {"\xC8\xBA", "\xC8\xBA"},                            // lower form needs 3 bytes: kept
        {"AB\xC3", "ab\xC3"},                                // cut at the end
        {"A\xE2\x82", "a\xE2\x82"},
        {"\xC3" "A", "\xC3" "a"},                            // the A after a bad byte is folded
        {"\xE0\x80\xAF" "B", "\xE0\x80\xAF" "b"},
        {"\xF0\x9F\x98\x80Q", "\xF0\x9F\x98\x80q"},
        {"\x80\xBF" "A", "\x80\xBF" "a"},
        {"", ""}};
    // Folding happens in place and the size cannot change. The ohm sign takes 3 bytes and omega 2,
    // so the x moves up and a space fills the end: "E2 84 A6 78" becomes "CF 89 78 20". A small
    // form that needs more bytes than the capital is not used. Bytes that form no character stay
    // as they are.
    for (const auto &[in, out] : cases) {
        Exact text(in);
        utf8FoldCase(text.data(), text.size);
        EXPECT_EQ(text.str(), out) << in;
    }
}

// Unlike classes and case folding, numbers have no built-in fallback: even the plain digits "12"
// give VX_E_NONLS, with either value of the third argument.
TEST_F(TextNoService, NumbersNeedTheService) {
    int64_t value = 0;
    uint64_t count = 0;
    EXPECT_EQ(parseNumber("12", 2, 0, &count, &value), VX_E_NONLS);
    EXPECT_EQ(parseNumber("12", 2, 1, &count, &value), VX_E_NONLS);
    char16_t buffer[8];
    uint64_t used = 0;
    EXPECT_EQ(nlsFormatInteger(nullptr, 5, 0, 0, 0, buffer, 8, &used), VX_E_NONLS);
    double d = 0;
    EXPECT_EQ(nlsParseNumber(nullptr, "1", 1, 0, &d, &used), VX_E_NONLS);
}

}  // namespace
