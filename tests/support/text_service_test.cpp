// Text helpers with a language-support service: a recording stand-in
// service shows which calls reach it (never one for ASCII), the one-time
// load of "vxnlsudb", and the number helpers' forwarding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vxsupport.h"

namespace {

struct Call {
    std::string slot;
    uint32_t unit;
    int32_t arg;
};

// Collects service calls and module loads separately, because the tests expect a single load but
// one service call for each non-ASCII character. loadAnswer and classAnswer are set by a test to
// steer the replies.
struct Recorder {
    std::vector<Call> calls;
    std::vector<std::u16string> loads;
    void *loadAnswer = nullptr;
    int releases = 0;
    uint32_t classAnswer = 1;
};

Recorder *rec = nullptr;

// Simple case rules of the stand-in: Latin-1 capitals, Greek capitals,
// Deseret capitals (above U+FFFF).
uint32_t lowerRule(uint32_t cp) {
    // Both ranges lie 32 below their small letters, so U+00C9 gives U+00E9 and U+03A3 gives
    // U+03C3. U+00D7 is the multiplication sign and has no case.
    if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3A9)) return cp + 32;
    // Here the distance is 40: U+10400 gives U+10428.
    if (cp >= 0x10400 && cp <= 0x10427) return cp + 40;
    return 0;
}

uint8_t fakeCharClass(vxmkNls *, uint32_t unit, uint32_t mask) {
    rec->calls.push_back({"charClass", unit, static_cast<int32_t>(mask)});
    return static_cast<uint8_t>(rec->classAnswer);
}
vxStatus fakeCaseInfo(vxmkNls *, uint32_t cp, vxmkCaseInfo *info) {
    rec->calls.push_back({"caseInfo", cp, 0});
    *info = {cp, lowerRule(cp), 0, 0};
    return VX_OK;
}
uint32_t fakeCaseMap(vxmkNls *, uint32_t unit, int32_t mode) {
    rec->calls.push_back({"caseMap", unit, mode});
    uint32_t low = lowerRule(unit);
    // Unlike fakeCaseInfo, which reports a missing lower-case form as 0, this slot returns the
    // unit itself. The mode is recorded but does not change the answer.
    return low ? low : unit;
}
vxmkLocale *fakeLocale(vxmkNls *) { return reinterpret_cast<vxmkLocale *>(0x1234); }
vxStatus fakeParseFlagged(vxmkLocale *locale, const char *text, uint64_t length, uint32_t flags,
                          int64_t *value, uint64_t *used) {
    rec->calls.push_back({"parseTextFlagged", static_cast<uint32_t>(length),
                          static_cast<int32_t>(flags)});
    // Shows that the helper fetched the locale from the service's locale slot instead of passing
    // something of its own.
    EXPECT_EQ(locale, fakeLocale(nullptr));
    EXPECT_EQ(std::string(text, length), "-42");
    *value = -42;
    *used = length;
    return VX_OK;
}
vxStatus fakeParsePlain(vxmkLocale *, const char *, uint64_t length, uint32_t flags,
                        int64_t *value, uint64_t *used) {
    rec->calls.push_back({"parseTextPlain", static_cast<uint32_t>(length),
                          static_cast<int32_t>(flags)});
    *value = 42;
    *used = 2;
    // Returned although value and count have been filled in, to show that the helper passes both
    // the status and the partial result on.
    return 0x803fc003;
}
vxStatus fakeFormatInteger(vxmkLocale *, int64_t value, uint32_t o1, uint32_t, uint32_t,
                           char16_t *buffer, uint64_t, uint64_t *used) {
    rec->calls.push_back({"formatInteger", static_cast<uint32_t>(value), static_cast<int32_t>(o1)});
    buffer[0] = u'7';
    *used = 1;
    return VX_OK;
}
vxStatus fakeParseNumber(vxmkLocale *, const char *, uint64_t length, uint32_t options,
                         double *value, uint64_t *used) {
    rec->calls.push_back({"parseNumber", static_cast<uint32_t>(length),
                          static_cast<int32_t>(options)});
    *value = 2.5;
    *used = length;
    return VX_OK;
}

void fakeModuleRelease(void *) { ++rec->releases; }

void *fakeLoad(vxmkKernel *, const char16_t *name, uint64_t length, vxmkStatus *sink) {
    EXPECT_EQ(sink, nullptr);
    rec->loads.emplace_back(name, length);
    return rec->loadAnswer;
}

class TextWithService : public ::testing::Test {
protected:
    void SetUp() override {
        rec = &recorder_;
        saved_ = moduleKernel;
        std::memset(&kernel_, 0, sizeof kernel_);
        // A service object of its own for each test: the helpers remember a
        // failed module load per service.
        static vxmkNls services[64];
        // Counts up across all tests of the process, so no test gets a service address used
        // before. With a reused address, a load failure remembered from one test would suppress
        // the load that another expects.
        static unsigned next = 0;
        ASSERT_LT(next, 64u);
        nlsp_ = &services[next++];
        vxmkNls &nls_ = *nlsp_;
        std::memset(&nls_, 0, sizeof nls_);
        kernel_.magic = VX_MAGIC;
        kernel_.loadExtension = fakeLoad;
        kernel_.kernelNls = &nls_;
        nls_.kernel = &kernel_;
        nls_.charClass = fakeCharClass;
        nls_.caseInfo = fakeCaseInfo;
        nls_.caseMap = fakeCaseMap;
        nls_.locale = fakeLocale;
        nls_.parseTextFlagged = fakeParseFlagged;
        nls_.parseTextPlain = fakeParsePlain;
        nls_.formatInteger = fakeFormatInteger;
        nls_.parseNumber = fakeParseNumber;
        moduleKernel = &kernel_;
    }
    void TearDown() override {
        moduleKernel = saved_;
        rec = nullptr;
    }
    size_t count(const char *slot) const {
        size_t n = 0;
        // slot is a std::string, so this compares text, and each match adds 1.
        for (const Call &c : recorder_.calls) n += c.slot == slot;
        return n;
    }
    Recorder recorder_;
    vxmkKernel kernel_;
    vxmkNls *nlsp_ = nullptr;
    vxmkKernel *saved_ = nullptr;
};

// Goes through all 128 ASCII values and then the folding and comparison helpers. The empty call
// and load lists at the end prove that even the module load is not triggered.
TEST_F(TextWithService, AsciiNeverReachesTheService) {
    for (uint32_t c = 0; c < 128; ++c) {
        isDigitChar(c);
        isLowerChar(c);
        isWordChar(c);
    }
    EXPECT_EQ(isWordChar('_'), 0);
    EXPECT_EQ(isDigitChar('9'), 1);
    std::string text = "Hello, World 123";
    utf8FoldCase(text.data(), text.size());
    EXPECT_EQ(text, "hello, world 123");
    std::u16string wide = u"ABC xyz";
    utf16FoldCase(wide.data(), wide.size());
    EXPECT_EQ(wide, u"abc xyz");
    // The size of the result tells the kind of difference, 1 for case only and 2 for the letters,
    // and its sign gives the order: "a" sorts after "A", and "abd" after "ABC".
    EXPECT_EQ(compareNoCase("abc", 3, "ABC", 3), 1);
    EXPECT_EQ(compareNoCase("abd", 3, "ABC", 3), 2);
    EXPECT_EQ(equalNoCase("abc", 3, "ABC", 3), 1);
    EXPECT_TRUE(recorder_.calls.empty());
    EXPECT_TRUE(recorder_.loads.empty());
}

TEST_F(TextWithService, ClassTestLoadsTheModuleOnceAndAsksTheService) {
    int releases = 0;
    // A minimal module header on the stack. The service keeps its address in moduleCache after the
    // load, which does no harm here because later tests get a different service.
    vxmkModuleHeader udb{};
    udb.magic = VX_MAGIC;
    udb.release = fakeModuleRelease;
    recorder_.loadAnswer = &udb;
    EXPECT_EQ(isWordChar(0x4E00), 1);
    EXPECT_EQ(isDigitChar(0x0660), 1);
    recorder_.classAnswer = 0;
    // 0x100E9 is cut to 0xE9, as the recorded unit confirms below.
    EXPECT_EQ(isLowerChar(0x10000 + 0xE9), 0);  // the low 16 bits go to the service
    ASSERT_EQ(recorder_.loads.size(), 1u);
    EXPECT_EQ(recorder_.loads[0], u"vxnlsudb");
    EXPECT_EQ(nlsp_->moduleCache, &udb);
    ASSERT_EQ(recorder_.calls.size(), 3u);
    EXPECT_EQ(recorder_.calls[0].unit, 0x4E00u);
    EXPECT_EQ(recorder_.calls[0].arg, static_cast<int32_t>(VX_CLASS_WORD));
    EXPECT_EQ(recorder_.calls[1].arg, static_cast<int32_t>(VX_CLASS_DIGIT));
    EXPECT_EQ(recorder_.calls[2].unit, 0xE9u);
    EXPECT_EQ(recorder_.calls[2].arg, static_cast<int32_t>(VX_CLASS_LOWER));
    // The loaded module stays cached in the service, so none of the three class tests may release
    // it.
    EXPECT_EQ(recorder_.releases, releases);
}

TEST_F(TextWithService, FailedLoadIsNotRepeatedAndTheServiceStillAnswers) {
    recorder_.loadAnswer = nullptr;  // no such module here
    EXPECT_EQ(isWordChar(0x4E00), 1);
    EXPECT_EQ(isWordChar(0x4E01), 1);
    // The two bytes C3 A9 decode to U+00E9, so this is a third class query, yet the failed load
    // must not be tried again.
    EXPECT_EQ(utf8CharIs("\xC3\xA9", isLowerChar), 1);
    EXPECT_EQ(recorder_.loads.size(), 1u);
    EXPECT_EQ(count("charClass"), 3u);
    EXPECT_EQ(nlsp_->moduleCache, nullptr);
}

TEST_F(TextWithService, FoldingAndComparisonUseTheServiceForNonAscii) {
    std::u16string wide = u"A\u00c9\u03a3z";
    utf16FoldCase(wide.data(), wide.size());
    EXPECT_EQ(wide, u"a\u00e9\u03c3z");
    // Only the two accented or Greek units reach the service; "A" and "z" are handled without it.
    ASSERT_EQ(count("caseMap"), 2u);
    for (const Call &c : recorder_.calls) EXPECT_EQ(c.arg, 1);  // lower-case mode
    recorder_.calls.clear();

    std::string text = "X\xC3\x89\xCE\xA3";
    utf8FoldCase(text.data(), text.size());
    // Each folded letter takes as many bytes as before (C3 89 to C3 A9, CE A3 to CF 83), so
    // folding in place keeps the length. This path uses caseInfo, not caseMap.
    EXPECT_EQ(text, "x\xC3\xA9\xCF\x83");
    EXPECT_EQ(count("caseInfo"), 2u);
    recorder_.calls.clear();

    EXPECT_EQ(compareNoCase("\xC3\xA9", 2, "\xC3\x89", 2), 1);
    // One query for each side of the comparison.
    ASSERT_EQ(count("caseMap"), 2u);
    for (const Call &c : recorder_.calls) EXPECT_EQ(c.arg, 0);  // fold-key mode
    recorder_.calls.clear();

    // Whole code points: Deseret capital and small letter are one letter in
    // two cases, and differ from their neighbours.
    const char upper[] = "\xF0\x90\x90\x80", lower[] = "\xF0\x90\x90\xA8", other[] = "\xF0\x90\x90\xA9";
    // Negative because the capital U+10400 comes before the small U+10428. The next call compares
    // U+10428 with U+10429, two different letters, hence -2.
    EXPECT_EQ(compareNoCase(upper, 4, lower, 4), -1);
    EXPECT_EQ(compareNoCase(lower, 4, other, 4), -2);
    EXPECT_EQ(equalNoCase(upper, 4, lower, 4), 1);
    EXPECT_EQ(equalNoCase(upper, 4, other, 4), 0);
    std::string deseret = upper;
    utf8FoldCase(deseret.data(), deseret.size());
    EXPECT_EQ(deseret, lower);
}

// The third argument selects the parser: 1 takes the flagged one, 0 the plain one. It is not
// passed on as flags, since both slots receive 0.
TEST_F(TextWithService, ParseNumberPicksTheFlaggedOrPlainParser) {
    int64_t value = 0;
    uint64_t count = 0;
    EXPECT_EQ(parseNumber("-42", 3, 1, &count, &value), VX_OK);
    EXPECT_EQ(value, -42);
    EXPECT_EQ(count, 3u);
    // Parsing stops at the "x": the count is 2 of 3 and the value 42 is still delivered along with
    // the nonzero status.
    EXPECT_EQ(parseNumber("42x", 3, 0, &count, &value), 0x803fc003u);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(recorder_.calls.size(), 2u);
    EXPECT_EQ(recorder_.calls[0].slot, "parseTextFlagged");
    EXPECT_EQ(recorder_.calls[0].arg, 0);
    EXPECT_EQ(recorder_.calls[1].slot, "parseTextPlain");
    EXPECT_EQ(recorder_.calls[1].arg, 0);

    char16_t buffer[4];
    uint64_t used = 0;
    EXPECT_EQ(nlsFormatInteger(fakeLocale(nullptr), 7, 3, 0, 0, buffer, 4, &used), VX_OK);
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(buffer[0], u'7');
    double d = 0;
    // The options value must arrive unchanged, which the last recorded call shows.
    EXPECT_EQ(nlsParseNumber(fakeLocale(nullptr), "2.5", 3, 0x1000, &d, &used), VX_OK);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(recorder_.calls.back().slot, "parseNumber");
    EXPECT_EQ(recorder_.calls.back().arg, 0x1000);
}

}  // namespace
