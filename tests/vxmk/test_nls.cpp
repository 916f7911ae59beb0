// Language support: classes, case, converters with cut sequences, numbers,
// messages.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "messages.h"
#include "vxtest.h"

namespace {

// Checks the kernel's language support: character classes, case, conversion between encodings,
// numbers and message texts. The tests reach it through the shared kernel, and converters they
// obtain from it go back through releaseConverter. Conversion sizes are in bytes on both sides,
// also for UTF-16, so unit counts are doubled or halved around the calls. Text in one piece goes
// through convert, while convertWithState keeps a cut character in a state owned by the caller
// until more input or the final flush arrives.
vxmkNls *nls() {
    vxmkNls *n = vxtest::kernel()->kernelNls;
    // ASSERT works only in functions that return void, so this records the failure and the callers
    // stop on null themselves.
    EXPECT_NE(n, nullptr);
    return n;
}

TEST(VxmkNls, CharacterClasses) {
    vxmkNls *n = nls();
    ASSERT_NE(n, nullptr);
    // Only zero or nonzero counts in the result. Rows with the same unit and different masks check
    // that classes are told apart: U+00C9 is a word character but not lower case. Rows beyond
    // ASCII check that the classes follow Unicode, as with the digit U+0663.
    struct Row {
        uint32_t unit;
        uint32_t mask;
        bool want;
    } rows[] = {
        {'7', VX_CLASS_DIGIT, true},     {'a', VX_CLASS_LOWER, true},
        {'A', VX_CLASS_LOWER, false},    {'A', 0x1, true},
        {'_', VX_CLASS_WORD, false},     {'_', 0x80000, true},
        {'f', 0x40000000, true},         {'9', 0x40000000, false},
        {'\t', 0x800, true},             {'\t', 0x1000, true},
        {' ', 0x200, true},              {'$', 0x8000000, true},
        {0x0663, VX_CLASS_DIGIT, true},  // ARABIC-INDIC DIGIT THREE
        {0x00e9, VX_CLASS_LOWER, true},  {0x00c9, VX_CLASS_LOWER, false},
        {0x00c9, VX_CLASS_WORD, true},   {0x01c5, 0x4, true},  // Dz titlecase
        {0x02b0, 0x20000, true},         {0x4e2d, 0x40000, true},  // CJK: Lo
        {0x4e2d, VX_CLASS_WORD, true},   {0x2014, 0x100000, true},
        {0x20ac, 0x8000000, true},       {0x00a0, 0x200, true},
        {0x0085, 0x800, true},           {0x2212, 0x4000000, true},
        {0xff21, 0x40000000, true},      {0x3000, VX_CLASS_WORD, false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(n->charClass(n, r.unit, r.mask) != 0, r.want)
            << std::hex << r.unit << " mask " << r.mask;
}

TEST(VxmkNls, CaseInfoAndMapping) {
    vxmkNls *n = nls();
    ASSERT_NE(n, nullptr);
    vxmkCaseInfo info{};
    // A field of 0 means that there is no such mapping: U+00C9 has only a lower case, and q below
    // has only an upper case.
    ASSERT_EQ(n->caseInfo(n, 0x00c9, &info), VX_OK);
    EXPECT_EQ(info.lower, 0x00e9u);
    EXPECT_EQ(info.upper, 0u);
    ASSERT_EQ(n->caseInfo(n, 'q', &info), VX_OK);
    EXPECT_EQ(info.lower, 0u);  // none
    EXPECT_EQ(info.upper, uint32_t('Q'));
    ASSERT_EQ(n->caseInfo(n, 0x0130, &info), VX_OK);  // I WITH DOT ABOVE
    EXPECT_EQ(info.lower, uint32_t('i'));
    // One past U+10FFFF, the last Unicode code point.
    EXPECT_EQ(n->caseInfo(n, 0x110000, &info), VX_E_INVALID);
    // The last argument picks the mapping: 1 gives the lower case, 0 the folded form for
    // comparing. The final sigma shows the difference, as 1 keeps it and 0 turns it into the
    // ordinary sigma. A character without a mapping comes back unchanged.
    EXPECT_EQ(n->caseMap(n, 'Z', 1), uint32_t('z'));
    EXPECT_EQ(n->caseMap(n, 0x0391, 1), 0x03b1u);  // GREEK ALPHA
    EXPECT_EQ(n->caseMap(n, 0x03c2, 0), 0x03c3u);  // final sigma folds to sigma
    EXPECT_EQ(n->caseMap(n, 0x03c2, 1), 0x03c2u);  // and is already lower case
    EXPECT_EQ(n->caseMap(n, '5', 0), uint32_t('5'));
}

TEST(VxmkNls, Utf8ToUtf16AndBack) {
    vxmkNls *n = nls();
    ASSERT_NE(n, nullptr);
    // One character of each UTF-8 length from 1 to 4, and a closing z: 1 + 2 + 3 + 4 + 1 = 11
    // bytes, against 6 units or 12 bytes in UTF-16, where the emoji takes a surrogate pair.
    const std::string utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
    const std::u16string utf16 = u"a\u00e9\u20ac\U0001F600z";
    vxmkConverter *dec = n->decoder(n, VX_ENC_UTF8);
    vxmkConverter *enc = n->encoder(n, VX_ENC_UTF8);
    ASSERT_NE(dec, nullptr);
    ASSERT_NE(enc, nullptr);
    char16_t out[32];
    uint64_t inUsed = 0, outUsed = 0;
    ASSERT_EQ(n->convert(dec, utf8.data(), utf8.size(), out, sizeof out, &inUsed, &outUsed), VX_OK);
    EXPECT_EQ(inUsed, utf8.size());
    EXPECT_EQ(std::u16string(out, outUsed / 2), utf16);
    char back[32];
    ASSERT_EQ(n->convert(enc, utf16.data(), utf16.size() * 2, back, sizeof back, &inUsed, &outUsed),
              VX_OK);
    EXPECT_EQ(std::string(back, outUsed), utf8);
    uint64_t length = 0;
    // Measures without an output buffer: the 12 bytes of UTF-16 would become 11 bytes of UTF-8.
    EXPECT_EQ(n->transcodedLength(n, VX_ENC_UTF16LE, VX_ENC_UTF8, utf16.data(), utf16.size() * 2,
                                  &length),
              VX_OK);
    EXPECT_EQ(length, utf8.size());
    // Output too small: what fit is reported; whole characters only.
    ASSERT_EQ(n->convert(dec, utf8.data(), utf8.size(), out, 7, &inUsed, &outUsed),
              VX_E_UTF8_NOROOM);
    // The room is 7 bytes. The first three characters take 2 bytes each, and the emoji needs 4
    // where 1 is left, so it is not begun. The input count is 1 + 2 + 3 = 6, which is where the
    // next call has to go on.
    EXPECT_EQ(outUsed, 6u);  // a é €
    EXPECT_EQ(inUsed, 6u);
    n->releaseConverter(dec);
    n->releaseConverter(enc);
}

// ASCII runs of every length around one other character, in output buffers
// cut at every size: whole characters only, the bytes taken matching.
TEST(VxmkNls, AsciiRunsAroundOtherCharacters) {
    vxmkNls *n = nls();
    ASSERT_NE(n, nullptr);
    vxmkConverter *dec = n->decoder(n, VX_ENC_UTF8);
    struct Row {
        std::string in;
        std::u16string out;
        vxStatus status;
    } rows[] = {
        {"\xc3\xa9", u"\u00e9", VX_OK},
        {"\xe2\x82\xac", u"\u20ac", VX_OK},
        {"\xf0\x9f\x98\x80", u"\U0001F600", VX_OK},
        {"\xff", u"\ufffd", VX_E_UTF8_BAD},
        {"\xe2\x82", u"\ufffd", VX_E_UTF8_BAD},
    };
    for (const Row &r : rows) {
        // The two ASCII runs add up to 70, so the other character moves through the text in steps
        // of 7 and each run takes lengths from 0 to 70.
        for (size_t before = 0; before <= 70; before += 7) {
            size_t after = 70 - before;
            std::string in = std::string(before, 'a') + r.in + std::string(after, 'b');
            std::u16string want = std::u16string(before, u'a') + r.out + std::u16string(after, u'b');
            for (size_t room = 0; room <= want.size() * 2; ++room) {
                std::vector<char16_t> out(want.size() + 1, u'#');
                uint64_t inUsed = 0, outUsed = 0;
                vxStatus st = n->convert(dec, in.data(), in.size(), out.data(), room, &inUsed, &outUsed);
                size_t units = room / 2;
                // Room that ends inside the character's output counts only up to the character.
                // With 14 letters before the emoji, which needs 2 units, a room of 30 bytes is 15
                // units; 14 <= 15 < 16, so 14 units are expected.
                if (units >= before && units < before + r.out.size()) units = before;
                // The row's own status is due only when all the output fits. Otherwise running out
                // of room decides, even if a bad sequence has already been replaced.
                if (units >= want.size()) {
                    EXPECT_EQ(st, r.status);
                    units = want.size();
                } else {
                    EXPECT_EQ(st, VX_E_UTF8_NOROOM) << before << " " << room;
                }
                ASSERT_EQ(outUsed, units * 2) << before << " " << room;
                // Up to the character, one unit stands for one byte. Past it, the character's
                // units are exchanged for its bytes: with 14 letters, the emoji and 4 more
                // letters, 20 units are written and 20 - 2 + 4 = 22 bytes are taken.
                EXPECT_EQ(inUsed, units <= before ? units : units - r.out.size() + r.in.size());
                EXPECT_EQ(std::u16string(out.data(), units), want.substr(0, units)) << before;
            }
        }
    }
    n->releaseConverter(dec);
}

TEST(VxmkNls, CutSequenceCarriedAcrossEverySplit) {
    vxmkNls *n = nls();
    ASSERT_NE(n, nullptr);
    const std::string utf8 = "x\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9y";
    const std::u16string want = u"x\u20ac\U0001F600\u00e9y";
    vxmkConverter *dec = n->decoder(n, VX_ENC_UTF8);
    // The cut runs from 0 to the full 11 bytes, so either half may be empty and each longer
    // character is cut at each of its inner places. The second call writes behind the output of
    // the first.
    for (size_t cut = 0; cut <= utf8.size(); ++cut) {
        uint64_t state = 0;
        char16_t out[32];
        uint64_t total = 0, inUsed = 0, outUsed = 0;
        ASSERT_EQ(n->convertWithState(dec, &state, utf8.data(), cut, out, sizeof out, &inUsed,
                                      &outUsed, 0),
                  VX_OK);
        EXPECT_EQ(inUsed, cut);  // a cut tail is taken into the state
        total += outUsed;
        // The last argument says whether the input ends here. With the cut at 2, the first call
        // writes x and holds E2 in the state, and this call starts with 82 AC and completes the
        // euro sign.
        ASSERT_EQ(n->convertWithState(dec, &state, utf8.data() + cut, utf8.size() - cut,
                                      reinterpret_cast<char *>(out) + total, sizeof out - total,
                                      &inUsed, &outUsed, 1),
                  VX_OK)
            << cut;
        total += outUsed;
        EXPECT_EQ(std::u16string(out, total / 2), want) << "cut at " << cut;
        // Zero means that nothing is pending.
        EXPECT_EQ(state, 0u);
    }
    n->releaseConverter(dec);
}

TEST(VxmkNls, FlushWithoutMoreInputEndsACutSequence) {
    // The last call of a stream often has no bytes left, only the flush.
    vxmkNls *n = nls();
    ASSERT_NE(n, nullptr);
    vxmkConverter *dec = n->decoder(n, VX_ENC_UTF8);
    uint64_t state = 0;
    char16_t out[8];
    uint64_t inUsed = 0, outUsed = 0;
    ASSERT_EQ(n->convertWithState(dec, &state, "a\xe2\x82", 3, out, sizeof out, &inUsed, &outUsed, 0),
              VX_OK);
    // Only the letter has been written; E2 82 waits in the state.
    EXPECT_EQ(outUsed, 2u);
    EXPECT_NE(state, 0u);
    EXPECT_EQ(n->convertWithState(dec, &state, nullptr, 0, out, sizeof out, &inUsed, &outUsed, 1),
              VX_E_UTF8_BAD);
    // The pending bytes were counted as taken by the call before, so the flush takes none and
    // still writes one replacement character.
    EXPECT_EQ(inUsed, 0u);
    ASSERT_EQ(outUsed, 2u);
    EXPECT_EQ(out[0], u'\ufffd');
    EXPECT_EQ(state, 0u);
    // Nothing pending and nothing given: nothing written.
    EXPECT_EQ(n->convertWithState(dec, &state, nullptr, 0, nullptr, 0, &inUsed, &outUsed, 1),
              VX_OK);
    EXPECT_EQ(outUsed, 0u);
    n->releaseConverter(dec);
}

TEST(VxmkNls, BadInputIsSubstituted) {
    vxmkNls *n = nls();
    ASSERT_NE(n, nullptr);
    vxmkConverter *dec = n->decoder(n, VX_ENC_UTF8);
    // The number of replacement characters depends on how far a sequence could still have been
    // valid. E2 82 is a proper beginning and gives one. ED cannot be followed by A0, and C0 cannot
    // begin a character, so there each byte is replaced by itself. The status reports the damage,
    // yet all of the input is consumed.
    struct Row {
        std::string in;
        std::u16string out;
    } rows[] = {
        {"a\xff" "b", u"a\ufffdb"},
        {"\xc3\x2f", u"\ufffd/"},  // a bad continuation never hides the "/"
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},  // encoded surrogate
        {"\xc0\xaf", u"\ufffd\ufffd"},            // overlong
        {"ab\xe2\x82", u"ab\ufffd"},              // cut at the very end (flushed)
    };
    for (const Row &r : rows) {
        char16_t out[16];
        uint64_t inUsed = 0, outUsed = 0;
        EXPECT_EQ(n->convert(dec, r.in.data(), r.in.size(), out, sizeof out, &inUsed, &outUsed),
                  VX_E_UTF8_BAD);
        EXPECT_EQ(inUsed, r.in.size());
        EXPECT_EQ(vxtest::u8(std::u16string(out, outUsed / 2)), vxtest::u8(r.out));
    }
    n->releaseConverter(dec);
    // A character Latin-1 cannot hold becomes '?'.
    vxmkConverter *latin = n->encoder(n, VX_ENC_LATIN1);
    std::u16string in = u"\u00e9\u20ac";
    char out[8];
    uint64_t inUsed = 0, outUsed = 0;
    // The 4 bytes of input are two units. The first has a Latin-1 byte, E9; the second does not,
    // and the conversion carries on and reports the replacement through its status.
    EXPECT_EQ(n->convert(latin, in.data(), 4, out, sizeof out, &inUsed, &outUsed), VX_E_CONV_SUBST);
    EXPECT_EQ(std::string(out, outUsed), "\xe9?");
    n->releaseConverter(latin);
}

TEST(VxmkNls, Utf16AndUtf32ByteOrders) {
    vxmkNls *n = nls();
    ASSERT_NE(n, nullptr);
    // Each row holds A and U+1F600, which is the pair D83D DE00 in UTF-16 and 0001F600 in UTF-32.
    // Strings with zero bytes are given a length, as they would otherwise end at the first zero.
    // The literals are split beside the A because a hex escape would take it as one more digit.
    struct Row {
        int32_t enc;
        std::string encoded;
    } rows[] = {
        {VX_ENC_UTF16BE, std::string("\x00" "A" "\xd8\x3d\xde\x00", 6)},
        {VX_ENC_UTF16LE, std::string("A\x00" "\x3d\xd8\x00\xde", 6)},
        {VX_ENC_UTF32BE, std::string("\x00\x00\x00" "A" "\x00\x01\xf6\x00", 8)},
        {VX_ENC_UTF32LE, std::string("A\x00\x00\x00" "\x00\xf6\x01\x00", 8)},
        {VX_ENC_UTF8, "A\xf0\x9f\x98\x80"},
    };
    for (const Row &r : rows) {
        vxmkConverter *c = n->converter(n, r.enc, VX_ENC_UTF8);
        ASSERT_NE(c, nullptr) << r.enc;
        char out[16];
        uint64_t inUsed = 0, outUsed = 0;
        EXPECT_EQ(n->convert(c, r.encoded.data(), r.encoded.size(), out, sizeof out, &inUsed,
                             &outUsed),
                  VX_OK);
        EXPECT_EQ(std::string(out, outUsed), "A\xf0\x9f\x98\x80") << r.enc;
        n->releaseConverter(c);
    }
    // An unknown encoding gives null and no converter, so there is nothing to release.
    EXPECT_EQ(n->converter(n, 999, VX_ENC_UTF8), nullptr);
}

TEST(VxmkNls, EncodingFacts) {
    vxmkNls *n = nls();
    ASSERT_NE(n, nullptr);
    vxmkEncodingInfo info{};
    ASSERT_EQ(n->encodingInfo(n, VX_ENC_UTF8, &info), VX_OK);
    EXPECT_STREQ(info.name, "utf-8");
    EXPECT_EQ(info.maxBytesPerChar, 4u);
    ASSERT_EQ(n->encodingInfo(n, VX_ENC_UTF16LE, &info), VX_OK);
    EXPECT_EQ(info.minBytesPerChar, 2u);
    EXPECT_EQ(n->encodingInfo(n, 5, &info), VX_E_INVALID);
    // UTF16LE and UTF16 name the same byte layout here, so text can pass between them as it is.
    EXPECT_EQ(n->needsConversion(n, VX_ENC_UTF16LE, VX_ENC_UTF16), 0);
    EXPECT_EQ(n->needsConversion(n, VX_ENC_UTF8, VX_ENC_UTF16), 1);
    EXPECT_EQ(n->sessionEncoding(n), VX_ENC_UTF8);
    EXPECT_EQ(n->defaultEncoding(n), VX_ENC_UTF8);
}

TEST(VxmkNls, LocaleFreeNumbers) {
    vxmkNls *n = nls();
    ASSERT_NE(n, nullptr);
    vxmkLocale *loc = n->locale(n);
    ASSERT_NE(loc, nullptr);
    // The parser takes the longest beginning that is a number and reports its length. "12.34.56"
    // stops at the second dot after 5 characters, and "1e" gives 1 with one character used, since
    // an e without digits is no exponent. Words such as inf are refused.
    struct Real {
        const char *text;
        vxStatus st;
        double value;
        uint64_t used;
    } reals[] = {
        {"42", VX_OK, 42, 2},       {"-1.5x", VX_OK, -1.5, 4}, {"1e3", VX_OK, 1000, 3},
        {".5", VX_OK, 0.5, 2},      {"7.", VX_OK, 7, 2},       {"12.34.56", VX_OK, 12.34, 5},
        {"abc", VX_E_INVALID, 0, 0}, {"", VX_E_INVALID, 0, 0}, {"-", VX_E_INVALID, 0, 0},
        {"inf", VX_E_INVALID, 0, 0}, {"1e", VX_OK, 1, 1},
    };
    for (const Real &r : reals) {
        // No row expects these values, so an output that a successful call leaves unwritten shows
        // up.
        double v = -99;
        uint64_t used = 99;
        EXPECT_EQ(n->parseNumber(loc, r.text, strlen(r.text), 0, &v, &used), r.st) << r.text;
        if (r.st == VX_OK) {
            EXPECT_EQ(v, r.value) << r.text;
            EXPECT_EQ(used, r.used) << r.text;
        }
    }
    double v = 0;
    uint64_t used = 0;
    EXPECT_EQ(n->parseWideNumber(loc, u"3.25", 4, 0x1000, &v, &used), VX_OK);
    EXPECT_EQ(v, 3.25);
    int64_t i = 0;
    // The largest 64-bit integer still parses; one more is an error and neither wraps round nor
    // stops at the limit.
    EXPECT_EQ(n->parseTextPlain(loc, "9223372036854775807", 19, 0, &i, &used), VX_OK);
    EXPECT_EQ(i, INT64_MAX);
    EXPECT_EQ(n->parseTextPlain(loc, "9223372036854775808", 19, 0, &i, &used), VX_E_INVALID);
    // Integers too end at the first character that does not belong: the sign and three digits make
    // 4, and the colon is left to the caller.
    EXPECT_EQ(n->parseTextFlagged(loc, "-443:", 5, 1, &i, &used), VX_OK);
    EXPECT_EQ(i, -443);
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(n->parseWidePlain(loc, u"80", 2, 0, &i, &used), VX_OK);
    EXPECT_EQ(i, 80);
    // This character counts as a digit for charClass, but the number parsers do not take it.
    EXPECT_EQ(n->parseWideFlagged(loc, u"\u0663", 1, 0, &i, &used), VX_E_INVALID);
    char16_t buffer[64];
    EXPECT_EQ(n->formatInteger(loc, 80, 0, 1, 0, buffer, 50, &used), VX_OK);
    EXPECT_EQ(std::u16string(buffer, used), u"80");
    // The sign and seven digits need 8 units. With room for 3 the call fails and reports the
    // needed length, as named values do.
    EXPECT_EQ(n->formatInteger(loc, -1234567, 0, 1, 0, buffer, 3, &used), VX_E_BUFSMALL);
    EXPECT_EQ(used, 8u);
    EXPECT_EQ(n->formatNumber(loc, 1234567.5, 0, 0, 0, buffer, 64, &used), VX_OK);
    EXPECT_EQ(std::u16string(buffer, used), u"1234567.5");  // no grouping
    // Too large for a 64-bit integer, and still written with all its digits instead of an
    // exponent.
    EXPECT_EQ(n->formatNumber(loc, 1e20, 0, 0, 0, buffer, 64, &used), VX_OK);
    EXPECT_EQ(std::u16string(buffer, used), u"100000000000000000000");
}

TEST(VxmkNls, MessageTexts) {
    vxmkNls *n = nls();
    ASSERT_NE(n, nullptr);
    vxmkMessages *m = n->messages(n, n->locale(n));
    ASSERT_NE(m, nullptr);
    const char16_t *text = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(n->messageText(m, n->locale(n), VX_E_NOMEM, &text, &length, 0), VX_OK);
    EXPECT_EQ(std::u16string(text, length), u"Out of memory.");
    // A code without a text gives a status of its own, so the caller can fall back on something
    // else.
    EXPECT_EQ(n->messageText(m, n->locale(n), 0x80bfe999u, &text, &length, 0), VX_E_NOMESSAGE);
    // This code lies in the message table module's range, which the next test spells out, so the
    // answer depends on whether the build has that module.
    vxStatus st = n->messageText(m, n->locale(n), 0x8abfc83du, &text, &length, 0);
    if (st == VX_OK) EXPECT_EQ(std::u16string(text, length), u"The specified key does not exist.");
    else EXPECT_EQ(st, VX_E_NOMESSAGE);  // no message table module in this build
}

// The platform's own rows: one per code, each with an identifier and a text
// that the message service answers; none in the message table module's range.
TEST(VxmkNls, PlatformMessageRows) {
    vxmkNls *n = nls();
    ASSERT_NE(n, nullptr);
    vxmkMessages *m = n->messages(n, n->locale(n));
    std::set<vxStatus> codes;
    std::set<std::string> identifiers;
    for (const vxmk::MessageRow &row : vxmk::kMessageRows) {
        SCOPED_TRACE(row.identifier);
        // insert reports false for a value already in the set, so a code or an identifier used by
        // two rows fails at the second one.
        EXPECT_TRUE(codes.insert(row.code).second) << std::hex << row.code;
        ASSERT_NE(row.identifier, nullptr);
        EXPECT_TRUE(identifiers.insert(row.identifier).second);
        ASSERT_NE(row.text, nullptr);
        const std::u16string own(row.text);
        EXPECT_GE(own.size(), 5u);
        // A row in this range would give one code two sources, this table and the message table
        // module.
        EXPECT_FALSE(row.code >= 0x8abfc800u && row.code <= 0x8abfc891u) << std::hex << row.code;
        const char16_t *text = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(n->messageText(m, n->locale(n), row.code, &text, &length, 0), VX_OK);
        // The service must answer with the row's own text, which ties the table to what callers
        // get to see.
        EXPECT_TRUE(std::u16string(text, length) == own);
    }
    // Every reply code of the HTTP client reads "HTTP <code> <reason>".
    for (vxStatus code = WBCLIENT_HTTP_FIRST; code <= WBCLIENT_HTTP_LAST; ++code) {
        const char16_t *text = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(n->messageText(m, n->locale(n), code, &text, &length, 0), VX_OK)
            << std::hex << code;
        EXPECT_EQ(std::u16string(text, 5), u"HTTP ") << std::hex << code;
    }
    const char16_t *forbidden = nullptr;
    uint64_t length = 0;
    // One text is compared in full, because the loop looks only at the first five units.
    ASSERT_EQ(n->messageText(m, n->locale(n), 0x8bbff821u, &forbidden, &length, 0), VX_OK);
    EXPECT_TRUE(std::u16string(forbidden, length) == u"HTTP 403 Forbidden");
    // The file engine's own table feeds its rows.
#define VXMK_TEST_IOE(id, code, text) EXPECT_EQ(codes.count(code), 1u) << #id;
    // The table macro applies its argument to each of its rows, so this expands to one check per
    // row that the code was met in the loop above. It has to come after that loop, which fills
    // codes.
    VXIOE_STATUS_TABLE(VXMK_TEST_IOE)
#undef VXMK_TEST_IOE
}

}  // namespace
