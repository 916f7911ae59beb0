// Tests of the string module: construction, strict UTF-8, UTF-16 with
// surrogates, appends across growth, insert, assign, trim, prefix and suffix
// tests, views, conversions, Base64, and pool accounting.
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx/vxinstance.h"
#include "vx/vxstring.h"
#include "vxtest.h"

namespace {

// Every test releases what it made: nothing may stay in the pool.
class StringTest : public vxtest::PoolTest {
protected:
    StringTest() : PoolTest("vxstring test pool") {}
    void SetUp() override {
        PoolTest::SetUp();
        s = static_cast<vxstringInstance *>(vxtest::loadModule("vxstring"));
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override {
        PoolTest::TearDown();
        if (s) s->header.release(s);
    }

    VXU8String *u8(const std::string &text) {
        VXU8String *out = nullptr;
        EXPECT_EQ(s->vxU8StringNew(s, &out, pool, text.data(), int64_t(text.size())), VX_OK);
        return out;
    }
    VXString *w(const std::u16string &text) {
        VXString *out = s->vxStringNew(s, pool, text.data(), int64_t(text.size()));
        EXPECT_NE(out, nullptr);
        return out;
    }
    static std::string text(const VXU8String *v) { return std::string(v->chars, v->length); }
    static std::u16string text(const VXString *v) { return std::u16string(v->chars, v->length); }
    static void release(void *object) { vxObjectRelease(object); }

    vxstringInstance *s = nullptr;
};

// ---- the module -----------------------------------------------------------

TEST_F(StringTest, AnswersItsVersions) {
    uint64_t major = 0, minor = 0, patch = 0;
    EXPECT_EQ(s->header.frameworkVersion(s, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 70101u);
    EXPECT_EQ(s->header.interfaceVersion(s, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 10000u);
    EXPECT_EQ(s->header.magic, VX_MAGIC);
}

TEST_F(StringTest, CarriesTheInstanceInterfaceOfTheKernel) {
    void *handle = nullptr;
    uint64_t size = sizeof handle;
    const std::u16string name = u"vxinstance.handle";
    ASSERT_EQ(vxtest::kernel()->getNamedValue(vxtest::kernel(), name.data(), name.size(),
                                              VX_NV_HANDLE, &handle, &size),
              VX_OK);
    ASSERT_NE(s->instanceInterface, nullptr);
    EXPECT_EQ(static_cast<void *>(s->instanceInterface), handle);
}

TEST_F(StringTest, ObjectsCarryTheirHeader) {
    VXU8String *a = u8("x");
    VXString *b = w(u"y");
    EXPECT_EQ(a->header.objectTag, VX_OBJECT_TAG);
    EXPECT_EQ(a->header.refCount, 1u);
    EXPECT_TRUE(vxObjectIsA(a, "VXU8String"));
    EXPECT_TRUE(vxObjectIsA(b, "VXString"));
    EXPECT_FALSE(vxObjectIsA(a, "VXString"));
    EXPECT_EQ(a->header.pool, pool);
    release(a);
    release(b);
}

// ---- construction -----------------------------------------------------------

TEST_F(StringTest, NewCopiesAndTerminates) {
    const char16_t src[] = u"hello";
    VXString *a = s->vxStringNew(s, pool, src, VX_TEXT_TERMINATED);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(text(a), u"hello");
    EXPECT_NE(a->chars, src);
    EXPECT_EQ(a->chars[a->length], 0);
    EXPECT_GE(a->capacity, a->length);

    VXString *empty = s->vxStringNew(s, pool, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length, 0u);
    VXString *buffer = s->vxStringNewBuffer(s, pool, 100);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->length, 0u);
    EXPECT_GE(buffer->capacity, 100u);

    VXU8String *b = nullptr;
    ASSERT_EQ(s->vxU8StringNew(s, &b, pool, "abc", VX_TEXT_TERMINATED), VX_OK);
    EXPECT_EQ(text(b), "abc");
    EXPECT_EQ(b->chars[3], 0);
    VXU8String *c = nullptr;
    ASSERT_EQ(s->vxU8StringNew(s, &c, pool, nullptr, 0), VX_OK);
    EXPECT_EQ(c->length, 0u);
    VXU8String *d = nullptr;
    ASSERT_EQ(s->vxU8StringNewBuffer(s, pool, &d, 64), VX_OK);
    EXPECT_GE(d->capacity, 64u);
    EXPECT_EQ(d->length, 0u);

    // Binary-safe: an embedded NUL with an explicit length.
    VXU8String *e = nullptr;
    ASSERT_EQ(s->vxU8StringNew(s, &e, pool, "a\0b", 3), VX_OK);
    EXPECT_EQ(text(e), std::string("a\0b", 3));
    for (void *o : {(void *)a, (void *)empty, (void *)buffer, (void *)b, (void *)c, (void *)d,
                    (void *)e})
        release(o);
}

TEST_F(StringTest, ConstructorsRefuseBadArguments) {
    VXU8String *out = reinterpret_cast<VXU8String *>(1);
    EXPECT_EQ(s->vxU8StringNew(s, &out, nullptr, "a", 1), VX_E_INVALID);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(s->vxU8StringNew(s, nullptr, pool, "a", 1), VX_E_INVALID);
    EXPECT_EQ(s->vxStringNew(s, nullptr, u"a", 1), nullptr);
    VXString *w16 = reinterpret_cast<VXString *>(1);
    EXPECT_EQ(s->vxStringNewFromText(s, &w16, pool, "a", -2, VX_ENC_UTF8), VX_E_INVALID);
    EXPECT_EQ(w16, nullptr);
    EXPECT_EQ(s->vxU8StringNewFromUtf16(s, &out, pool, nullptr, 4), VX_E_INVALID);
}

// ---- strict UTF-8 -----------------------------------------------------------

struct Utf8Case {
    const char *name;
    std::string bytes;
    std::u16string expected;
};

void PrintTo(const Utf8Case &c, std::ostream *os) { *os << c.name; }

class Utf8Decoding : public StringTest, public ::testing::WithParamInterface<Utf8Case> {};

constexpr char16_t R = 0xFFFD;

const Utf8Case kUtf8Cases[] = {
    {"ascii", "abc", u"abc"},
    {"two_byte", "\xC3\xA9", u"\u00E9"},
    {"three_byte", "\xE2\x82\xAC", u"\u20AC"},
    {"four_byte", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
    {"highest", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
    {"noncharacter_ffff", "\xEF\xBF\xBF", u"\xFFFF"},
    {"embedded_nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"overlong_nul", "\xC0\x80", {R, R}},
    {"overlong_c1", "\xC1\xBF", {R, R}},
    {"overlong_three", "\xE0\x80\x80", {R, R, R}},
    {"overlong_three_high", "\xE0\x9F\xBF", {R, R, R}},
    {"overlong_four", "\xF0\x8F\xBF\xBF", {R, R, R, R}},
    {"surrogate_high", "\xED\xA0\x80", {R, R, R}},
    {"surrogate_low", "\xED\xBF\xBF", {R, R, R}},
    {"above_10ffff", "\xF4\x90\x80\x80", {R, R, R, R}},
    {"lead_f5", "\xF5\x80\x80\x80", {R, R, R, R}},
    {"byte_ff", "\xFF", {R}},
    {"byte_fe", "a\xFE" "b", {u'a', R, u'b'}},
    {"stray_continuation", "\x80", {R}},
    {"bad_continuation_hides_slash", "\xC3\x2F", {R, u'/'}},
    {"cut_by_ascii", "\xE2\x82" "A", {R, u'A'}},
    {"cut_at_end_three", "\xE2\x82", {R}},
    {"cut_at_end_four", "\xF0\x9F\x98", {R}},
    {"lead_then_lead", "\xC3\xC3\xA9", {R, u'\u00E9'}},
    {"mixed", "a\xF0\x9F\x98\x80" "b\xC3\xA9", u"a\xD83D\xDE00" "b\u00E9"},
    {"long_ascii_runs", "0123456789abcdef\xC3\xA9" "0123456789abcdefg",
     u"0123456789abcdef\u00E9" "0123456789abcdefg"},
    {"bad_after_ascii_run", "01234567\x80" "01234567", {u'0', u'1', u'2', u'3', u'4', u'5', u'6',
                                                      u'7', R, u'0', u'1', u'2', u'3', u'4',
                                                      u'5', u'6', u'7'}},
};

TEST_P(Utf8Decoding, NewFromText) {
    const Utf8Case &c = GetParam();
    VXString *out = nullptr;
    ASSERT_EQ(s->vxStringNewFromText(s, &out, pool, c.bytes.data(), int64_t(c.bytes.size()),
                                     VX_ENC_UTF8),
              VX_OK);
    EXPECT_EQ(text(out), c.expected);
    EXPECT_EQ(out->chars[out->length], 0);
    release(out);
}

TEST_P(Utf8Decoding, AppendToExistingText) {
    const Utf8Case &c = GetParam();
    VXString *out = w(u"x");
    ASSERT_EQ(s->vxStringAppendText(s, out, c.bytes.data(), int64_t(c.bytes.size()), VX_ENC_UTF8),
              VX_OK);
    EXPECT_EQ(text(out), u"x" + c.expected);
    release(out);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Decoding, ::testing::ValuesIn(kUtf8Cases),
                         [](const ::testing::TestParamInfo<Utf8Case> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(StringTest, NewFromTextReadsToTheTerminator) {
    VXString *out = nullptr;
    ASSERT_EQ(s->vxStringNewFromText(s, &out, pool, "host.example", VX_TEXT_TERMINATED,
                                     VX_ENC_UTF8),
              VX_OK);
    EXPECT_EQ(text(out), u"host.example");
    release(out);
    ASSERT_EQ(s->vxStringNewFromText(s, &out, pool, nullptr, 0, VX_ENC_UTF8), VX_OK);
    EXPECT_EQ(out->length, 0u);
    release(out);
}

// ---- UTF-16 -> UTF-8 ---------------------------------------------------------

struct Utf16Case {
    const char *name;
    std::u16string units;
    std::string expected;
};

void PrintTo(const Utf16Case &c, std::ostream *os) { *os << c.name; }

class Utf16Encoding : public StringTest, public ::testing::WithParamInterface<Utf16Case> {};

const Utf16Case kUtf16Cases[] = {
    {"ascii", u"abc", "abc"},
    {"bmp", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
    {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
    {"pair_between", u"a\xD83D\xDE00z", "a\xF0\x9F\x98\x80z"},
    {"highest_pair", u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
    {"lone_high_at_end", u"a\xD83D", "a\xEF\xBF\xBD"},
    {"lone_low", u"\xDE00z", "\xEF\xBF\xBDz"},
    {"high_then_ascii", u"\xD800" "A", "\xEF\xBF\xBD" "A"},
    {"two_highs_then_low", u"\xD800\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    {"reversed_pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"nul", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
};

TEST_P(Utf16Encoding, NewFromUtf16) {
    const Utf16Case &c = GetParam();
    VXU8String *out = nullptr;
    ASSERT_EQ(s->vxU8StringNewFromUtf16(s, &out, pool, c.units.data(), int64_t(c.units.size())),
              VX_OK);
    EXPECT_EQ(text(out), c.expected);
    EXPECT_EQ(out->chars[out->length], 0);
    release(out);
}

TEST_P(Utf16Encoding, StringToU8StringAndBytes) {
    const Utf16Case &c = GetParam();
    VXString *src = w(c.units);
    VXU8String *out = nullptr;
    ASSERT_EQ(s->vxStringToU8String(s, src, &out, pool), VX_OK);
    EXPECT_EQ(text(out), c.expected);
    VXU8String *conv = nullptr;
    ASSERT_EQ(s->vxStringConvertTo(s, src, &conv, nullptr, VX_ENC_UTF8), VX_OK);
    EXPECT_EQ(text(conv), c.expected);
    EXPECT_EQ(conv->header.pool, pool);  // none: the string's own pool
    char *bytes = nullptr;
    uint64_t length = 99;
    ASSERT_EQ(s->vxStringToUtf8Bytes(s, src, pool, &bytes, &length), VX_OK);
    EXPECT_EQ(std::string(bytes, length), c.expected);
    EXPECT_EQ(bytes[length], 0);
    vxtest::kernel()->poolFree(pool, bytes);
    release(out);
    release(conv);
    release(src);
}

TEST_P(Utf16Encoding, AppendUtf16To8Bit) {
    const Utf16Case &c = GetParam();
    VXU8String *out = u8("<");
    ASSERT_EQ(s->vxU8StringAppendText(s, out, c.units.data(), int64_t(c.units.size()),
                                      VX_ENC_UTF16LE),
              VX_OK);
    EXPECT_EQ(text(out), "<" + c.expected);
    release(out);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf16Encoding, ::testing::ValuesIn(kUtf16Cases),
                         [](const ::testing::TestParamInfo<Utf16Case> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(StringTest, RoundTripsEveryPlaneThroughBothForms) {
    std::u16string all;
    for (uint32_t cp : {0x24u, 0xA2u, 0x939u, 0x20ACu, 0xD55Cu, 0xFFFDu, 0x10348u, 0x1F600u,
                        0x10FFFFu}) {
        if (cp < 0x10000) {
            all.push_back(char16_t(cp));
        } else {
            all.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
            all.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    VXU8String *a = nullptr;
    ASSERT_EQ(s->vxU8StringNewFromUtf16(s, &a, pool, all.data(), int64_t(all.size())), VX_OK);
    EXPECT_EQ(text(a), vxtest::u8(all));
    VXString *b = nullptr;
    ASSERT_EQ(s->vxStringNewFromText(s, &b, pool, a->chars, int64_t(a->length), VX_ENC_UTF8),
              VX_OK);
    EXPECT_EQ(text(b), all);
    release(a);
    release(b);
}

// ---- other source encodings ------------------------------------------------

TEST_F(StringTest, AppendsFromEveryBuiltInEncoding) {
    // "é€😀" in each form.
    const unsigned char be16[] = {0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00};
    const char16_t le16[] = {0x00E9, 0x20AC, 0xD83D, 0xDE00};
    const uint32_t le32[] = {0xE9, 0x20AC, 0x1F600};
    const unsigned char be32[] = {0, 0, 0, 0xE9, 0, 0, 0x20, 0xAC, 0, 1, 0xF6, 0};
    const std::string utf8 = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u16string utf16(le16, 4);

    struct Source {
        int32_t encoding;
        const void *text;
        int64_t units;
    } sources[] = {
        {VX_ENC_UTF8, utf8.data(), int64_t(utf8.size())},
        {VX_ENC_UTF16LE, le16, 4},
        {VX_ENC_UTF16BE, be16, 4},
        {VX_ENC_UTF32LE, le32, 3},
        {VX_ENC_UTF32BE, be32, 3},
    };
    for (const Source &src : sources) {
        SCOPED_TRACE(src.encoding);
        VXString *a = w(u"");
        ASSERT_EQ(s->vxStringAppendText(s, a, src.text, src.units, src.encoding), VX_OK);
        EXPECT_EQ(text(a), utf16);
        VXU8String *b = u8("");
        ASSERT_EQ(s->vxU8StringAppendText(s, b, src.text, src.units, src.encoding), VX_OK);
        EXPECT_EQ(text(b), utf8);
        release(a);
        release(b);
    }

    // Latin-1 and ASCII (a byte above 0x7f is not ASCII).
    const char latin[] = "caf\xE9";
    VXU8String *l = u8("");
    ASSERT_EQ(s->vxU8StringAppendText(s, l, latin, 4, VX_ENC_LATIN1), VX_OK);
    EXPECT_EQ(text(l), "caf\xC3\xA9");
    VXU8String *a = u8("");
    ASSERT_EQ(s->vxU8StringAppendText(s, a, latin, 4, VX_ENC_ASCII), VX_OK);
    EXPECT_EQ(text(a), "caf\xEF\xBF\xBD");
    VXString *lw = w(u"");
    ASSERT_EQ(s->vxStringAppendText(s, lw, latin, 4, VX_ENC_LATIN1), VX_OK);
    EXPECT_EQ(text(lw), u"caf\u00E9");
    release(l);
    release(a);
    release(lw);
}

TEST_F(StringTest, TerminatedSourcesOfEachUnitSize) {
    const char16_t le16[] = u"ab\u00E9";
    const uint32_t le32[] = {'x', 0x1F600, 0};
    VXU8String *b = u8("");
    ASSERT_EQ(s->vxU8StringAppendText(s, b, le16, VX_TEXT_TERMINATED, VX_ENC_UTF16LE), VX_OK);
    ASSERT_EQ(s->vxU8StringAppendText(s, b, le32, VX_TEXT_TERMINATED, VX_ENC_UTF32LE), VX_OK);
    ASSERT_EQ(s->vxU8StringAppendText(s, b, "!", VX_TEXT_TERMINATED, VX_ENC_UTF8), VX_OK);
    EXPECT_EQ(text(b), "ab\xC3\xA9x\xF0\x9F\x98\x80!");
    release(b);
}

TEST_F(StringTest, SessionEncodingComesFromTheLanguageSupport) {
    VXString *a = w(u"");
    VXU8String *b = u8("");
    vxStatus st = s->vxStringAppendText(s, a, "caf\xC3\xA9", 5, 0);
    if (!vxtest::kernel()->kernelNls) {
        EXPECT_EQ(st, VX_E_NONLS);
    } else {
        int32_t session = vxtest::kernel()->kernelNls->sessionEncoding(vxtest::kernel()->kernelNls);
        ASSERT_EQ(session, VX_ENC_UTF8) << "this test knows the UTF-8 session only";
        EXPECT_EQ(st, VX_OK);
        EXPECT_EQ(text(a), u"caf\u00E9");
        EXPECT_EQ(s->vxU8StringAppendText(s, b, "caf\xC3\xA9", 5, 0), VX_OK);
        EXPECT_EQ(text(b), "caf\xC3\xA9");
    }
    release(a);
    release(b);
}

TEST_F(StringTest, UnknownEncodingIsNotAvailable) {
    VXString *a = w(u"keep");
    vxStatus st = s->vxStringAppendText(s, a, "abc", 3, 4711);
    EXPECT_TRUE(st == VX_E_NOTAVAIL || st == VX_E_NONLS) << std::hex << st;
    EXPECT_EQ(text(a), u"keep");
    VXU8String *out = reinterpret_cast<VXU8String *>(1);
    st = s->vxStringConvertTo(s, a, &out, pool, 4711);
    EXPECT_TRUE(st == VX_E_NOTAVAIL || st == VX_E_NONLS) << std::hex << st;
    EXPECT_EQ(out, nullptr);
    release(a);
}

TEST_F(StringTest, ConvertToOtherForms) {
    VXString *src = w(u"a\u00E9\u20AC\xD83D\xDE00");
    struct Case {
        int32_t encoding;
        std::string expected;
    } cases[] = {
        {VX_ENC_UTF8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {VX_ENC_UTF16LE, std::string("a\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE", 10)},
        {VX_ENC_UTF16BE, std::string("\0a\0\xE9\x20\xAC\xD8\x3D\xDE\x00", 10)},
        {VX_ENC_UTF32BE, std::string("\0\0\0a\0\0\0\xE9\0\0\x20\xAC\0\x01\xF6\0", 16)},
        {VX_ENC_LATIN1, "a\xE9??"},
        {VX_ENC_ASCII, "a???"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encoding);
        VXU8String *out = nullptr;
        ASSERT_EQ(s->vxStringConvertTo(s, src, &out, pool, c.encoding), VX_OK);
        EXPECT_EQ(text(out), c.expected);
        release(out);
    }
    release(src);
}

// ---- appends across growth ----------------------------------------------------

TEST_F(StringTest, AppendsGrowGeometrically) {
    VXU8String *a = u8("");
    VXString *b = w(u"");
    std::string expected8;
    std::u16string expected16;
    std::set<const void *> storages8, storages16;
    for (int i = 0; i < 5000; ++i) {
        std::string piece = std::to_string(i) + ",";
        ASSERT_EQ(s->vxU8StringAppendText(s, a, piece.data(), int64_t(piece.size()), VX_ENC_UTF8),
                  VX_OK);
        ASSERT_EQ(s->vxStringAppendText(s, b, piece.data(), int64_t(piece.size()), VX_ENC_UTF8),
                  VX_OK);
        expected8 += piece;
        expected16 += vxtest::u16(piece);
        storages8.insert(a->chars);
        storages16.insert(b->chars);
        ASSERT_GE(a->capacity, a->length);
        ASSERT_EQ(a->chars[a->length], 0);
        ASSERT_EQ(b->chars[b->length], 0);
    }
    EXPECT_EQ(text(a), expected8);
    EXPECT_EQ(text(b), expected16);
    // 5000 appends of ~24 KB in all: a doubling capacity moves a few dozen times at most.
    EXPECT_LT(storages8.size(), 20u);
    EXPECT_LT(storages16.size(), 20u);
    release(a);
    release(b);
}

TEST_F(StringTest, ReserveKeepsTextAndAvoidsMoves) {
    VXU8String *a = u8("start");
    ASSERT_EQ(s->vxU8StringReserve(s, a, 4096), VX_OK);
    EXPECT_GE(a->capacity, 4096u);
    EXPECT_EQ(text(a), "start");
    const char *chars = a->chars;
    for (int i = 0; i < 400; ++i) ASSERT_EQ(s->vxU8StringAppendText(s, a, "0123456789", 10, 20), VX_OK);
    EXPECT_EQ(a->chars, chars);
    EXPECT_EQ(a->length, 4005u);
    VXString *b = w(u"x");
    ASSERT_EQ(s->vxStringReserve(s, b, 1000), VX_OK);
    EXPECT_GE(b->capacity, 1000u);
    EXPECT_EQ(text(b), u"x");
    release(a);
    release(b);
}

TEST_F(StringTest, AppendAfterTheCallerShortenedTheLength) {
    VXU8String *a = u8("C:/dest/");
    a->length -= 1;  // as the path joins do
    ASSERT_EQ(s->vxU8StringAppendText(s, a, "/x.jpg", 6, VX_ENC_UTF8), VX_OK);
    EXPECT_EQ(text(a), "C:/dest/x.jpg");
    EXPECT_EQ(a->chars[a->length], 0);
    VXString *b = w(u"base/");
    b->length -= 1;
    ASSERT_EQ(s->vxStringAppendText(s, b, u"/", 1, VX_ENC_UTF16LE), VX_OK);
    EXPECT_EQ(text(b), u"base/");
    release(a);
    release(b);
}

TEST_F(StringTest, AppendOfItsOwnText) {
    VXU8String *a = u8("abc");
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(s->vxU8StringAppendText(s, a, a->chars, int64_t(a->length), VX_ENC_UTF8), VX_OK);
    EXPECT_EQ(a->length, 3u * 64);
    EXPECT_EQ(text(a).substr(0, 9), "abcabcabc");
    VXString *b = w(u"xy");
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(s->vxStringAppendText(s, b, b->chars, int64_t(b->length), VX_ENC_UTF16LE),
                  VX_OK);
    EXPECT_EQ(b->length, 2u * 64);
    release(a);
    release(b);
}

TEST_F(StringTest, AppendOfNothing) {
    VXU8String *a = u8("a");
    EXPECT_EQ(s->vxU8StringAppendText(s, a, nullptr, 0, VX_ENC_UTF8), VX_OK);
    EXPECT_EQ(s->vxU8StringAppendText(s, a, "", VX_TEXT_TERMINATED, VX_ENC_UTF8), VX_OK);
    EXPECT_EQ(s->vxU8StringAppendText(s, a, nullptr, 3, VX_ENC_UTF8), VX_E_INVALID);
    EXPECT_EQ(s->vxU8StringAppendText(s, nullptr, "x", 1, VX_ENC_UTF8), VX_E_INVALID);
    EXPECT_EQ(text(a), "a");
    release(a);
}

// ---- insert and assign -------------------------------------------------------

struct InsertCase {
    uint64_t position;
    const char *expected;
};

TEST_F(StringTest, InsertAtStartMiddleAndEnd) {
    const InsertCase cases[] = {{0, "./name"}, {2, "na./me"}, {4, "name./"}};
    for (const InsertCase &c : cases) {
        VXU8String *a = u8("name");
        ASSERT_EQ(s->vxU8StringInsert(s, a, c.position, "./", 2), VX_OK);
        EXPECT_EQ(text(a), c.expected);
        EXPECT_EQ(a->chars[a->length], 0);
        VXString *b = w(u"name");
        ASSERT_EQ(s->vxStringInsertText(s, b, c.position, u"./", 2), VX_OK);
        EXPECT_EQ(text(b), vxtest::u16(c.expected));
        release(a);
        release(b);
    }
}

TEST_F(StringTest, InsertPastTheEndIsRefused) {
    VXU8String *a = u8("ab");
    EXPECT_EQ(s->vxU8StringInsert(s, a, 3, "x", 1), VX_E_INVALID);
    EXPECT_EQ(text(a), "ab");
    VXString *b = w(u"ab");
    EXPECT_EQ(s->vxStringInsertText(s, b, 3, u"x", 1), VX_E_INVALID);
    EXPECT_EQ(text(b), u"ab");
    release(a);
    release(b);
}

TEST_F(StringTest, InsertGrowsAndAcceptsItsOwnText) {
    VXU8String *a = u8("0123456789");
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(s->vxU8StringInsert(s, a, 5, a->chars, int64_t(a->length)), VX_OK);
    EXPECT_EQ(a->length, 10u * 256);
    EXPECT_EQ(text(a).substr(0, 10), "0123401234");
    VXU8String *b = u8("tail");
    ASSERT_EQ(s->vxU8StringInsert(s, b, 0, "head-", VX_TEXT_TERMINATED), VX_OK);
    EXPECT_EQ(text(b), "head-tail");
    release(a);
    release(b);
}

TEST_F(StringTest, AssignReplacesTheContents) {
    VXU8String *a = u8("Sun, 06 Nov 1994");
    ASSERT_EQ(s->vxU8StringAssignText(s, a, "Mon", 3), VX_OK);
    EXPECT_EQ(text(a), "Mon");
    EXPECT_EQ(a->chars[3], 0);
    std::string big(1000, 'z');
    ASSERT_EQ(s->vxU8StringAssignText(s, a, big.data(), int64_t(big.size())), VX_OK);
    EXPECT_EQ(text(a), big);
    ASSERT_EQ(s->vxU8StringAssignText(s, a, a->chars + 990, 10), VX_OK);  // its own tail
    EXPECT_EQ(text(a), std::string(10, 'z'));
    ASSERT_EQ(s->vxU8StringAssignText(s, a, nullptr, 0), VX_OK);
    EXPECT_EQ(a->length, 0u);
    release(a);
}

// ---- trim ----------------------------------------------------------------------

TEST_F(StringTest, TrimTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"  a b  ", "a b"},   {"\t\r\n x\n", "x"},        {"   ", ""},
        {"", ""},             {"abc", "abc"},             {" ETag", "ETag"},
        {"\"abc\" \r", "\"abc\""}, {"\xC2\xA0x", "\xC2\xA0x"},  // non-ASCII bytes are kept
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        VXU8String *a = u8(c.first);
        ASSERT_EQ(s->vxU8StringTrim(s, a), VX_OK);
        EXPECT_EQ(text(a), c.second);
        EXPECT_EQ(a->chars[a->length], 0);
        release(a);
    }
}

TEST_F(StringTest, TrimOfAViewLeavesTheCallersTextAlone) {
    char storage[] = "  value  ";
    VXU8String view;
    ASSERT_EQ(s->vxU8StringInitView(s, &view, storage, VX_TEXT_TERMINATED), VX_OK);
    ASSERT_EQ(s->vxU8StringTrim(s, &view), VX_OK);
    EXPECT_EQ(text(&view), "value");
    EXPECT_EQ(view.chars, storage + 2);
    EXPECT_STREQ(storage, "  value  ");
}

// ---- prefix and suffix ------------------------------------------------------------

struct AffixCase {
    const char *text;
    const char *affix;
    bool starts;
    bool ends;
};

TEST_F(StringTest, StartsAndEndsWithTable) {
    const AffixCase cases[] = {
        {"/photos/", "/", true, true},     {"photos", "/", false, false},
        {"x-amz-meta-a", "x-amz-meta-", true, false}, {"abc", "abc", true, true},
        {"ab", "abc", false, false},       {"abc", "", true, true},
        {"", "", true, true},              {"", "a", false, false},
        {"a/b", "b", false, true},
    };
    for (const AffixCase &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " | " + c.affix);
        VXU8String *a = u8(c.text);
        EXPECT_EQ(s->vxU8StringStartsWith(s, a, c.affix, VX_TEXT_TERMINATED), c.starts);
        EXPECT_EQ(s->vxU8StringEndsWith(s, a, c.affix, int64_t(std::strlen(c.affix))), c.ends);
        VXString *b = w(vxtest::u16(c.text));
        std::u16string affix = vxtest::u16(c.affix);
        EXPECT_EQ(s->vxStringStartsWith(s, b, affix.c_str(), VX_TEXT_TERMINATED), c.starts);
        EXPECT_EQ(s->vxStringEndsWith(s, b, affix.data(), int64_t(affix.size())), c.ends);
        release(a);
        release(b);
    }
    EXPECT_EQ(s->vxU8StringEndsWith(s, nullptr, "a", 1), 0);
    EXPECT_EQ(s->vxStringStartsWith(s, nullptr, u"a", 1), 0);
}

// ---- views ------------------------------------------------------------------------------

TEST_F(StringTest, ViewsShowTheCallersTextWithoutCopying) {
    const char text8[] = "bucket.name";
    VXU8String v8;
    ASSERT_EQ(s->vxU8StringInitView(s, &v8, text8, VX_TEXT_TERMINATED), VX_OK);
    EXPECT_EQ(v8.chars, text8);
    EXPECT_EQ(v8.length, 11u);
    EXPECT_TRUE(v8.flags & VX_STRING_VIEW);
    EXPECT_TRUE(vxObjectIsA(&v8, "VXU8String"));
    EXPECT_TRUE(vxStringObjectIsView(&v8));

    const char16_t text16[] = u"C:\\dir";
    VXString v16;
    ASSERT_EQ(s->vxStringInitView(s, &v16, text16, 3), VX_OK);
    EXPECT_EQ(v16.chars, text16);
    EXPECT_EQ(v16.length, 3u);
    EXPECT_TRUE(vxStringObjectIsView(&v16));

    // Read-only: edits are refused and change nothing.
    EXPECT_EQ(s->vxU8StringAppendText(s, &v8, "x", 1, VX_ENC_UTF8), VX_E_INVALID);
    EXPECT_EQ(s->vxU8StringInsert(s, &v8, 0, "x", 1), VX_E_INVALID);
    EXPECT_EQ(s->vxU8StringAssignText(s, &v8, "x", 1), VX_E_INVALID);
    EXPECT_EQ(s->vxStringAppendText(s, &v16, u"x", 1, VX_ENC_UTF16LE), VX_E_INVALID);
    EXPECT_EQ(std::string(v8.chars, v8.length), "bucket.name");

    // A view can be read by every reading slot.
    EXPECT_TRUE(s->vxU8StringEndsWith(s, &v8, ".name", 5));
    VXU8String *copy = nullptr;
    ASSERT_EQ(s->vxStringToU8String(s, &v16, &copy, pool), VX_OK);
    EXPECT_EQ(text(copy), "C:\\");
    VXU8String *none = reinterpret_cast<VXU8String *>(1);
    EXPECT_EQ(s->vxStringConvertTo(s, &v16, &none, nullptr, VX_ENC_UTF8), VX_E_INVALID);

    // Releasing a view is harmless (nothing to free).
    v8.header.release(&v8);
    release(copy);

    VXU8String empty;
    ASSERT_EQ(s->vxU8StringInitView(s, &empty, nullptr, 0), VX_OK);
    EXPECT_EQ(empty.length, 0u);
    EXPECT_NE(empty.chars, nullptr);
}

TEST_F(StringTest, OwnedStringsAreNotViews) {
    VXU8String *a = u8("x");
    EXPECT_FALSE(vxStringObjectIsView(a));
    EXPECT_FALSE(vxStringObjectIsView(nullptr));
    release(a);
}

// ---- Base64 -----------------------------------------------------------------------------

TEST_F(StringTest, Base64VectorsOfRfc4648) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg=="},          {"fo", "Zm8="},     {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xFF\xFE\xFD", 3), "//79"},     {std::string("\0", 1), "AA=="},
        {"user:password", "dXNlcjpwYXNzd29yZA=="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        VXU8String *out = nullptr;
        ASSERT_EQ(s->vxStringBase64Encode(s, c.first.data(), c.first.size(), pool, &out), VX_OK);
        EXPECT_EQ(text(out), c.second);
        EXPECT_EQ(out->chars[out->length], 0);
        release(out);
    }
    VXU8String *out = nullptr;
    ASSERT_EQ(s->vxStringBase64Encode(s, nullptr, 0, pool, &out), VX_OK);
    EXPECT_EQ(out->length, 0u);
    release(out);
}

TEST_F(StringTest, Base64OfLongDataHasNoLineBreaks) {
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(char(i * 7));
    VXU8String *out = nullptr;
    ASSERT_EQ(s->vxStringBase64Encode(s, data.data(), data.size(), pool, &out), VX_OK);
    EXPECT_EQ(out->length, 400u);
    std::string t = text(out);
    EXPECT_EQ(t.find('\n'), std::string::npos);
    EXPECT_EQ(t.find('\r'), std::string::npos);
    // Every 3-byte group encodes on its own: the first group of 0,7,14 is "AAcO".
    EXPECT_EQ(t.substr(0, 4), "AAcO");
    release(out);
}

// ---- pools ---------------------------------------------------------------------------

TEST_F(StringTest, EverythingGoesBackToThePool) {
    std::vector<void *> made;
    for (int i = 0; i < 50; ++i) {
        VXU8String *a = u8(std::string(size_t(i * 13), 'q'));
        ASSERT_EQ(s->vxU8StringAppendText(s, a, u"\u00E9\xD83D\xDE00", 3, VX_ENC_UTF16LE), VX_OK);
        made.push_back(a);
        VXString *b = nullptr;
        ASSERT_EQ(s->vxStringNewFromText(s, &b, pool, a->chars, int64_t(a->length), VX_ENC_UTF8),
                  VX_OK);
        made.push_back(b);
    }
    EXPECT_GT(outstanding(), 0u);
    for (void *o : made) release(o);
    EXPECT_EQ(outstanding(), 0u);
}

TEST_F(StringTest, ExtraReferencesKeepTheStringAlive) {
    VXU8String *a = u8("shared");
    vxObjectRetain(a);
    release(a);
    EXPECT_EQ(text(a), "shared");
    EXPECT_GT(outstanding(), 0u);
    release(a);
    EXPECT_EQ(outstanding(), 0u);
}

}  // namespace
