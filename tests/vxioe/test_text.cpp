// Delimited and converted records, byte-order marks, encodings, line ends
// and the text interface, on files that iconv, printf and awk write.
#include <atomic>
#include <cstring>
#include <thread>

#include "fixture.h"
#include "vxpeers.h"

using namespace vxioetest;

namespace {

// ASSERT_TRUE returns from this function alone, so a failed command marks the test as failed but
// the calling test still runs its next line. The command text is added to the message.
void sh(const std::string &command) { ASSERT_TRUE(vxtest::run(command)) << command; }

// The defaults describe the usual case here: buffered access, delimited records and a UTF-16LE
// session. Note that options() takes sequential before the record length, the reverse of the order
// here. Encoding 0 leaves the choice to a mark in the file, or to the platform default.
vxioeOpenOptions text(uint32_t mode, int32_t fileEncoding, uint64_t lrecl = 1024,
                      uint32_t sequential = 1, uint32_t recfm = VXIOE_RECFM_DELIMITED,
                      int32_t sessionEncoding = VX_ENC_UTF16LE) {
    vxioeOpenOptions o = options(mode, sequential, lrecl, recfm);
    o.fileEncoding = fileEncoding;
    o.sessionEncoding = sessionEncoding;
    return o;
}

// One result of a read. The status is compared along with the text, so a record that was cut at
// the record length differs from a complete one with the same characters.
struct Line {
    vxStatus status;
    std::u16string text;
    bool operator==(const Line &o) const { return status == o.status && text == o.text; }
};
std::ostream &operator<<(std::ostream &os, const Line &l) {
    return os << "{0x" << std::hex << l.status << " \"" << vxtest::u8(l.text) << "\"}";
}

// Every line through streamReadLine (the record buffer), up to the end.
std::vector<Line> lines(vxioeFile *f) {
    std::vector<Line> out;
    // The bound turns a reader that never reports the end into a failed comparison instead of a
    // hung test.
    for (int i = 0; i < 100000; ++i) {
        char16_t *p = nullptr;
        uint64_t got = 0;
        // A null pointer with capacity 0 asks for the line in the file's own record buffer; p then
        // points into it. The text is copied into the result before the next call.
        vxStatus st = f->streamReadLine(f, &p, 0, &got);
        if (st == VX_E_ENDOFDATA) break;
        out.push_back({st, p ? std::u16string(p, got) : std::u16string()});
        // A cut record and a record with substituted characters still deliver text, so reading
        // goes on after them. Another failure is kept as the last entry and ends the loop, which
        // makes it visible in the comparison.
        if (st != VX_OK && st != VXIOE_E_SHORT && st != VX_E_UTF8_BAD) break;
    }
    return out;
}

std::vector<Line> okLines(const std::vector<std::u16string> &t) {
    std::vector<Line> out;
    for (auto &s : t) out.push_back({VX_OK, s});
    return out;
}

// ---- encodings, marks and line ends of files written by iconv --------------------------
struct EncodingCase {
    const char *iconvName;   // the encoding iconv writes
    int32_t encoding;
    const char *mark;        // printf text of the mark, "" for none
};

void PrintTo(const EncodingCase &c, std::ostream *os) { *os << c.iconvName; }

class VxioeEncodings : public ::testing::TestWithParam<EncodingCase> {};

// The doubled backslashes leave octal escapes for the shell's printf, which turns them into UTF-8
// bytes. The text holds characters of one to four bytes, an empty line, and a last line without a
// terminator.
const char *const kSample = "Gr\\303\\274\\303\\237e\\nk\\303\\251y \\342\\202\\254 \\360\\237\\230\\200\\n\\nlast";
const std::vector<std::u16string> kSampleLines = {u"Grüße", u"kéy € \U0001F600", u"", u"last"};

TEST_P(VxioeEncodings, LinesOfIconvFilesWithAndWithoutMarkAndCrLf) {
    const EncodingCase &c = GetParam();
    TempDir d;
    for (bool crlf : {false, true}) {
        for (bool marked : {false, true}) {
            std::string path = d / "f";
            // sed appends a CR to every line and then takes it off the last one, because that line
            // has no LF to pair with. Without the second step the CR would be read as part of
            // "last".
            std::string body = std::string("printf '") + kSample + "'" + (crlf ? " | sed 's/$/\\r/;$s/\\r$//'" : "");
            // The pipe binds tighter than the semicolon, so the mark's bytes go to the file
            // untouched while the text after them passes through iconv.
            sh("(" + std::string(marked ? "printf '" + std::string(c.mark) + "'; " : "") + body +
               " | iconv -f UTF-8 -t " + c.iconvName + ") > " + path);
            Ctx ctx;
            vxStatus st;
            // A marked file names its encoding; an unmarked one is opened with it.
            vxioeFile *f = openFile(path, text(VXIOE_MODE_INPUT, marked ? 0 : c.encoding), &st, &ctx);
            ASSERT_NE(f, nullptr) << std::hex << st;
            EXPECT_EQ(vxStatus(f->streamGetEncoding(f)), vxStatus(c.encoding));
            // Taking the encoding from the mark is reported once, as a note. An unmarked file
            // opened with its encoding stated leaves the sink empty.
            if (marked) {
                ASSERT_EQ(ctx.sink.reports.size(), 1u);
                EXPECT_EQ(ctx.sink.reports[0].severity, VX_SEV_NOTE);
                EXPECT_EQ(ctx.sink.reports[0].code, VXIOE_N_BOMENCODING);
            } else {
                EXPECT_TRUE(ctx.sink.reports.empty());
            }
            EXPECT_EQ(lines(f), okLines(kSampleLines)) << c.iconvName << (crlf ? " CRLF" : " LF") << (marked ? " marked" : "");
            EXPECT_EQ(f->close(f), VX_OK);
        }
    }
}

TEST_P(VxioeEncodings, WrittenLinesEqualIconvOutput) {
    const EncodingCase &c = GetParam();
    TempDir d;
    Ctx ctx;
    vxStatus st;
    vxioeFile *f = openFile(d / "w", text(VXIOE_MODE_OUTPUT, c.encoding), &st, &ctx);
    ASSERT_NE(f, nullptr) << std::hex << st;
    for (auto &l : kSampleLines) EXPECT_EQ(f->streamWriteLine(f, l.data(), l.size(), nullptr), VX_OK);
    EXPECT_EQ(f->close(f), VX_OK);
    // The sample gets a final LF here because streamWriteLine terminates the last line too. sed
    // then makes each LF a CR LF, and the mark comes first because an output file with one of
    // these encodings starts with it.
    sh("(printf '" + std::string(c.mark) + "'; printf '" + kSample + "\\n' | sed 's/$/\\r/' | iconv -f UTF-8 -t " +
       c.iconvName + ") > " + (d / "expected"));
    EXPECT_EQ(readFile(d / "w"), readFile(d / "expected"));
    // The line end in the file's encoding.
    uint8_t end[16];
    // The capacity goes in as the size of the array and comes back as the number of bytes stored.
    // CR LF takes 2 bytes in UTF-8, 4 in UTF-16 and 8 in UTF-32, so 16 is enough for all five
    // encodings.
    uint64_t capacity = sizeof end;
    f = openFile(d / "w", text(VXIOE_MODE_INPUT, c.encoding), &st, &ctx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->streamLineEnd(f, end, &capacity), VX_OK);
    sh("printf '\\r\\n' | iconv -f UTF-8 -t " + std::string(c.iconvName) + " > " + (d / "crlf"));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(end), capacity), readFile(d / "crlf"));
    EXPECT_EQ(lines(f), okLines(kSampleLines));
    EXPECT_EQ(f->close(f), VX_OK);
}

// The UTF-32LE mark FF FE 00 00 begins with the whole UTF-16LE mark FF FE, so detection has to
// look at four bytes before it settles on the shorter one. This pair of cases covers that.
INSTANTIATE_TEST_SUITE_P(Iconv, VxioeEncodings,
                         ::testing::Values(EncodingCase{"UTF-8", VX_ENC_UTF8, "\\357\\273\\277"},
                                           EncodingCase{"UTF-16LE", VX_ENC_UTF16LE, "\\377\\376"},
                                           EncodingCase{"UTF-16BE", VX_ENC_UTF16BE, "\\376\\377"},
                                           EncodingCase{"UTF-32LE", VX_ENC_UTF32LE, "\\377\\376\\0\\0"},
                                           EncodingCase{"UTF-32BE", VX_ENC_UTF32BE, "\\0\\0\\376\\377"}),
                         [](const auto &info) {
                             std::string n = info.param.iconvName;
                             // Test names may hold only letters, digits and underscores, so
                             // "UTF-16LE" becomes "UTF16LE".
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

TEST(VxioeEncoding, PlatformDefaultIsUtf8WithoutMark) {
    TempDir d;
    Ctx ctx;
    vxStatus st;
    // File encoding 0 is the platform's default: UTF-8 text, no mark written.
    vxioeFile *f = openFile(d / "f", text(VXIOE_MODE_OUTPUT, 0), &st, &ctx);
    ASSERT_NE(f, nullptr);
    // The default is reported as 62, not as VX_ENC_UTF8. Both convert to UTF-8, but a new file
    // gets a mark with VX_ENC_UTF8 and none with 62.
    EXPECT_EQ(f->streamGetEncoding(f), 62);
    EXPECT_EQ(f->streamWriteLine(f, u"€", 1, nullptr), VX_OK);
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(readFile(d / "f"), "\xe2\x82\xac\r\n");
    // Latin-1 (28): one byte a character.
    f = openFile(d / "f", text(VXIOE_MODE_INPUT, 28), &st, &ctx);
    ASSERT_NE(f, nullptr);
    // The three bytes E2 82 AC, one euro sign in UTF-8, now give three characters with those same
    // values, and no byte counts as invalid.
    EXPECT_EQ(lines(f), okLines({u"\u00e2\u0082\u00ac"}));
    EXPECT_EQ(f->close(f), VX_OK);
}

// ---- records, terminators, the record length and the buffer ---------------------------
TEST(VxioeDelimited, TerminatorsRecordLengthsAndTheLastLine) {
    TempDir d;
    // The record length counts bytes of the file without the terminator. With 8, "abcdefgh" CR LF
    // is complete, but "abcdefghi" is cut and "i" follows as its own record. With 4, "aa" and a
    // three-byte euro sign would need 5, so the first record ends after "aa"; the second euro sign
    // does not fit behind the first either. A CR without an LF behind it is ordinary text.
    struct Case {
        const char *printf;
        uint64_t lrecl;
        std::vector<Line> expected;
    } cases[] = {
        {"ab\\r\\ncd", 80, {{VX_OK, u"ab"}, {VX_OK, u"cd"}}},
        {"abcdefg\\n", 4, {{VXIOE_E_SHORT, u"abcd"}, {VX_OK, u"efg"}}},
        {"abcdefgh\\r\\nij\\r\\n", 8, {{VX_OK, u"abcdefgh"}, {VX_OK, u"ij"}}},
        {"abcdefgh\\nij", 8, {{VX_OK, u"abcdefgh"}, {VX_OK, u"ij"}}},
        {"abcdefghi", 8, {{VXIOE_E_SHORT, u"abcdefgh"}, {VX_OK, u"i"}}},
        {"a\\rb\\n\\r\\n", 80, {{VX_OK, u"a\rb"}, {VX_OK, u""}}},
        // A cut never splits a character: the record stops before it.
        {"aa\\342\\202\\254\\342\\202\\254\\n", 4, {{VXIOE_E_SHORT, u"aa"}, {VXIOE_E_SHORT, u"€"}, {VX_OK, u"€"}}},
    };
    for (const Case &c : cases) {
        sh(std::string("printf '") + c.printf + "' > " + (d / "f"));
        // Buffered and direct access find record ends along different paths, so the same table has
        // to hold for both.
        for (uint32_t sequential : {1u, 0u}) {
            Ctx ctx;
            vxStatus st;
            vxioeFile *f = openFile(d / "f", text(VXIOE_MODE_INPUT, VX_ENC_UTF8, c.lrecl, sequential), &st, &ctx);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(lines(f), c.expected) << c.printf << (sequential ? " buffered" : " direct");
            void *rec = nullptr;
            uint64_t len = 0;
            // The record interface names the end with its own code: streamReadLine has just
            // returned VX_E_ENDOFDATA at the same place.
            EXPECT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VXIOE_E_EOF);
            EXPECT_EQ(f->close(f), VX_OK);
        }
    }
}

TEST(VxioeDelimited, RecordsAcrossTheRefillAndACharacterCutByIt) {
    TempDir d;
    // Eight lines of 1000 bytes and one of 191 end at 8191: the next line's
    // first character (three bytes) is cut by the first 8192-byte read.
    sh("awk 'BEGIN { for (i = 0; i < 8; i++) { s = \"\"; for (j = 0; j < 999; j++) s = s \"a\"; print s }"
       " s = \"\"; for (j = 0; j < 190; j++) s = s \"b\"; print s;"
       " for (i = 0; i < 300; i++) printf \"\\342\\202\\254 %d \\303\\251\\n\", i }' > " + (d / "f"));
    // Checks the layout the test depends on: 8 times 1000 plus 191 is 8191, so the euro sign's
    // first byte is the last one of the first read. If awk wrote something else, the test would
    // pass without cutting a character.
    ASSERT_EQ(readFile(d / "f").substr(8191, 3), "\xe2\x82\xac");
    std::vector<std::u16string> expected(8, std::u16string(999, u'a'));
    expected.push_back(std::u16string(190, u'b'));
    for (int i = 0; i < 300; ++i) expected.push_back(u"€ " + U(std::to_string(i)) + u" é");
    // In UTF-16BE the lines of 999 letters take 2000 bytes with their LF, so byte 8192 falls
    // inside the fifth line. That pass tests a record that continues over the refill.
    for (int32_t enc : {VX_ENC_UTF8, VX_ENC_UTF16BE}) {
        std::string path = d / "f";
        if (enc == VX_ENC_UTF16BE) {
            sh("iconv -f UTF-8 -t UTF-16BE " + path + " > " + (d / "g"));
            path = d / "g";
        }
        Ctx ctx;
        vxStatus st;
        vxioeFile *f = openFile(path, text(VXIOE_MODE_INPUT, enc, 4096), &st, &ctx);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(lines(f), okLines(expected)) << enc;
        EXPECT_EQ(f->close(f), VX_OK);
    }
}

TEST(VxioeDelimited, CallerBufferIsBoundedAndBufferedBytesComeFirst) {
    TempDir d;
    sh("printf 'first\\nabcdefgh\\nx\\n' > " + (d / "f"));
    Ctx ctx;
    vxStatus st;
    vxioeFile *f = openFile(d / "f", text(VXIOE_MODE_INPUT, VX_ENC_UTF8, 80), &st, &ctx);
    ASSERT_NE(f, nullptr);
    char16_t *p = nullptr;
    uint64_t got = 0;
    ASSERT_EQ(f->streamReadLine(f, &p, 0, &got), VX_OK);  // the buffer reads the whole file ahead
    EXPECT_EQ(std::u16string(p, got), u"first");
    // Four characters and the terminating 0: exactly what the caller gives.
    std::vector<char16_t> mine(5, u'#');
    // The caller's capacity cuts the line although the record length of 80 would hold it. The
    // rest, "efgh", comes with the next call and is complete because the LF follows it directly.
    const std::vector<Line> expected = {{VXIOE_E_SHORT, u"abcd"}, {VX_OK, u"efgh"}, {VX_OK, u"x"}};
    for (const Line &l : expected) {
        // The call takes the address of p, so p is set to the caller's buffer again before each
        // call. A null p would select the record buffer instead.
        p = mine.data();
        EXPECT_EQ(f->streamReadLine(f, &p, 4, &got), l.status);
        EXPECT_EQ(std::u16string(mine.data(), got), l.text);
        // With 4 characters returned, the terminating 0 is at index 4, the last element of the
        // vector.
        EXPECT_EQ(mine[got], 0);
    }
    p = mine.data();
    EXPECT_EQ(f->streamReadLine(f, &p, 4, &got), VX_E_ENDOFDATA);
    EXPECT_EQ(f->close(f), VX_OK);
}

TEST(VxioeDelimited, DirectWritesAndPositionedReads) {
    TempDir d;
    Ctx ctx;
    vxStatus st;
    vxioeFile *f = openFile(d / "f", text(VXIOE_MODE_OUTPUT, VX_ENC_UTF16LE, 16, 0), &st, &ctx);
    ASSERT_NE(f, nullptr);
    const char16_t *rows[] = {u"one", u"", u"four"};
    // write takes a length in bytes, hence the factor 2. The terminator is added by the file, so
    // the empty row still produces a CR LF.
    for (auto *r : rows)
        EXPECT_EQ(f->write(f, r, std::char_traits<char16_t>::length(r) * 2, nullptr, nullptr, &ctx), VX_OK);
    EXPECT_EQ(f->write(f, u"too long", 16, nullptr, nullptr, &ctx), VX_OK);  // exactly the record length
    EXPECT_EQ(f->close(f), VX_OK);
    sh("printf 'one\\r\\n\\r\\nfour\\r\\ntoo long\\r\\n' | iconv -f UTF-8 -t UTF-16LE | (printf '\\377\\376'; cat) > " + (d / "e"));
    EXPECT_EQ(readFile(d / "f"), readFile(d / "e"));
    // A record above the record length is refused by the unconverted direct write.
    f = openFile(d / "g", text(VXIOE_MODE_OUTPUT, VX_ENC_UTF16LE, 4, 0), &st, &ctx);
    ASSERT_NE(f, nullptr);
    // Clearing the sink makes sure the report found below comes from this write. Its 3 characters
    // are 6 bytes, above the record length of 4.
    ctx.sink.clear();
    EXPECT_EQ(f->write(f, u"abc", 6, nullptr, nullptr, &ctx), VXIOE_E_RECLEN);
    EXPECT_TRUE(reportedCode(ctx.sink, VXIOE_E_RECLEN));
    EXPECT_EQ(f->close(f), VX_OK);
    // Direct reads at positions, converted to UTF-8.
    f = openFile(d / "f", text(VXIOE_MODE_INPUT, VX_ENC_UTF16LE, 80, 0, VXIOE_RECFM_DELIMITED, VX_ENC_UTF8), &st, &ctx);
    ASSERT_NE(f, nullptr);
    void *rec = nullptr;
    uint64_t len = 0;
    int64_t at = 2 + 10 + 4;  // the mark, "one" CR LF, CR LF
    // The position is a byte offset in the file, here 16, not an offset in the converted text. The
    // next read passes no position and continues behind this record.
    ASSERT_EQ(f->read(f, &rec, &len, nullptr, &at, &ctx), VX_OK);
    EXPECT_EQ(std::string(static_cast<char *>(rec), len), "four");
    ASSERT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VX_OK);
    EXPECT_EQ(std::string(static_cast<char *>(rec), len), "too long");
    at = 0;
    ASSERT_EQ(f->read(f, &rec, &len, nullptr, &at, &ctx), VX_OK);  // the mark is skipped again
    EXPECT_EQ(std::string(static_cast<char *>(rec), len), "one");
    EXPECT_EQ(f->close(f), VX_OK);
}

// ---- bad input ----------------------------------------------------------------------------
TEST(VxioeBadInput, InvalidBytesOfEachEncodingAreSubstituted) {
    TempDir d;
    // The bad characters are a byte that UTF-8 never uses, a lead byte with no continuation, the
    // lone surrogate DC00 in both UTF-16 orders, and 110000 hex, one above the last code point, in
    // both UTF-32 orders. In the second row the "b" must survive: the broken sequence ends before
    // it.
    struct Case {
        int32_t encoding;
        const char *printf;  // "a", a bad character, "b", LF
    } cases[] = {
        {VX_ENC_UTF8, "a\\377b\\n"},
        {62, "a\\303b\\n"},
        {VX_ENC_UTF16LE, "a\\0\\0\\334b\\0\\n\\0"},
        {VX_ENC_UTF16BE, "\\0a\\334\\0\\0b\\0\\n"},
        {VX_ENC_UTF32LE, "a\\0\\0\\0\\0\\0\\21\\0b\\0\\0\\0\\n\\0\\0\\0"},
        {VX_ENC_UTF32BE, "\\0\\0\\0a\\0\\21\\0\\0\\0\\0\\0b\\0\\0\\0\\n"},
    };
    for (const Case &c : cases) {
        sh(std::string("printf '") + c.printf + "' > " + (d / "f"));
        Ctx ctx;
        vxStatus st;
        // UTF-16LE is the session's own encoding: its lines are converted to UTF-8 here.
        bool toUtf8 = c.encoding == VX_ENC_UTF16LE;
        vxioeFile *f = openFile(d / "f", text(VXIOE_MODE_INPUT, c.encoding, 1024, 1, VXIOE_RECFM_DELIMITED,
                                              toUtf8 ? VX_ENC_UTF8 : VX_ENC_UTF16LE), &st, &ctx);
        ASSERT_NE(f, nullptr);
        void *rec = nullptr;
        uint64_t len = 0;
        // The status is the same for all encodings, in spite of its name, and the record is
        // delivered along with it.
        EXPECT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VX_E_UTF8_BAD) << c.encoding;
        // len counts bytes, so a UTF-16 line has half as many characters.
        std::u16string line = toUtf8 ? U(std::string(static_cast<char *>(rec), len))
                                     : std::u16string(static_cast<char16_t *>(rec), len / 2);
        EXPECT_EQ(line, u"a\uFFFDb") << c.encoding;
        ASSERT_EQ(ctx.sink.reports.size(), 1u);
        EXPECT_EQ(ctx.sink.reports[0].severity, VX_SEV_NOTE);
        EXPECT_EQ(ctx.sink.reports[0].code, VX_E_UTF8_BAD);
        EXPECT_EQ(f->close(f), VX_OK);
    }
    // A lone surrogate written to UTF-8 comes out as the replacement character.
    Ctx ctx;
    vxStatus st;
    vxioeFile *f = openFile(d / "w", text(VXIOE_MODE_OUTPUT, 62), &st, &ctx);
    ASSERT_NE(f, nullptr);
    const char16_t bad[] = {u'a', char16_t(0xd800), u'b'};
    // Unlike the read above, a write that has to substitute a character returns VX_OK.
    EXPECT_EQ(f->streamWriteLine(f, bad, 3, nullptr), VX_OK);
    EXPECT_EQ(f->close(f), VX_OK);
    // The literal is split because "b" is a hexadecimal digit and would otherwise extend the
    // escape before it.
    EXPECT_EQ(readFile(d / "w"), "a\xef\xbf\xbd" "b\r\n");
}

TEST(VxioeBadInput, MarkThatContradictsTheEncodingFailsTheOpen) {
    TempDir d;
    sh("printf 'x\\n' | iconv -f UTF-8 -t UTF-16 > " + (d / "f"));  // with iconv's mark
    std::string before = readFile(d / "f");
    ASSERT_EQ(before.substr(0, 2), "\xff\xfe");
    for (uint32_t mode : {VXIOE_MODE_INPUT, VXIOE_MODE_APPEND}) {
        Ctx ctx;
        vxStatus st;
        vxioeOpenOptions o = text(mode, VX_ENC_UTF8);
        // With delete-on-close requested, a failed open that ran the normal close path would
        // remove the file. The comparison below would show it.
        o.flags = VXIOE_OPEN_DELETE;
        EXPECT_EQ(openFile(d / "f", o, &st, &ctx), nullptr);
        EXPECT_EQ(st, VXIOE_E_BOM);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_BOM, nameOf(d / "f") + u" (utf-16le, utf-8)"));
        EXPECT_EQ(readFile(d / "f"), before);  // neither changed nor deleted
    }
    // The same file with its own encoding given opens and reads past the mark.
    Ctx ctx;
    vxStatus st;
    vxioeFile *f = openFile(d / "f", text(VXIOE_MODE_INPUT, VX_ENC_UTF16LE), &st, &ctx);
    ASSERT_NE(f, nullptr);
    // A mark that agrees with the stated encoding is skipped without a note; the note belongs to
    // opens with encoding 0.
    EXPECT_TRUE(ctx.sink.reports.empty());
    EXPECT_EQ(lines(f), okLines({u"x"}));
    EXPECT_EQ(f->close(f), VX_OK);
}

// ---- the converted stream ---------------------------------------------------------------
TEST(VxioeStream, PiecesThatCutCharactersRoundTrip) {
    TempDir d;
    sh(std::string("printf '") + kSample + "' > " + (d / "u8"));
    sh("iconv -f UTF-8 -t UTF-16 " + (d / "u8") + " > " + (d / "u16"));  // marked
    std::string utf8 = readFile(d / "u8");
    for (uint32_t sequential : {1u, 0u}) {
        Ctx ctx;
        vxStatus st;
        vxioeFile *f = openFile(d / "u16", text(VXIOE_MODE_INPUT, 0, 64, sequential, VXIOE_RECFM_STREAM, VX_ENC_UTF8), &st, &ctx);
        ASSERT_NE(f, nullptr) << std::hex << st;
        std::string got;
        for (int i = 0; i < 1000; ++i) {
            void *rec = nullptr;
            // The length is the wanted size going in and the delivered size coming back, so it is
            // set again in every round. The last character of the third line's neighbour text, an
            // emoji, needs 4 bytes of UTF-8 and cannot fit in one piece.
            uint64_t len = 3;  // cuts UTF-16 units and surrogate pairs
            st = f->read(f, &rec, &len, nullptr, nullptr, &ctx);
            if (st != VX_OK) break;
            got.append(static_cast<char *>(rec), len);
        }
        EXPECT_EQ(st, VXIOE_E_EOF);
        EXPECT_EQ(got, utf8) << (sequential ? "buffered" : "direct");
        EXPECT_EQ(f->close(f), VX_OK);
        // Written in pieces of 5 bytes of UTF-8 into UTF-16LE.
        f = openFile(d / "out", text(VXIOE_MODE_OUTPUT, VX_ENC_UTF16LE, 64, sequential, VXIOE_RECFM_STREAM, VX_ENC_UTF8), &st, &ctx);
        ASSERT_NE(f, nullptr);
        // The first piece ends inside a character: "Gr", the two bytes of the u-umlaut and C3, the
        // first half of the sharp s. The converter has to hold C3 until the next write brings 9F.
        for (size_t i = 0; i < utf8.size(); i += 5)
            EXPECT_EQ(f->write(f, utf8.data() + i, std::min<size_t>(5, utf8.size() - i), nullptr, nullptr, &ctx), VX_OK);
        EXPECT_EQ(f->close(f), VX_OK);
        EXPECT_EQ(readFile(d / "out"), readFile(d / "u16"));
    }
}

// ---- the text interface ---------------------------------------------------------------
TEST(VxioeTextInterface, MarkOnceAndNeverAfterStreamWrite) {
    TempDir d;
    Ctx ctx;
    vxStatus st;
    vxioeFile *f = openFile(d / "f", text(VXIOE_MODE_OUTPUT, VX_ENC_UTF16LE), &st, &ctx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->streamWriteLine(f, u"x", 1, nullptr), VX_OK);
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(readFile(d / "f"), std::string("\xff\xfex\0\r\0\n\0", 8));
    f = openFile(d / "g", text(VXIOE_MODE_OUTPUT, VX_ENC_UTF16LE), &st, &ctx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->streamWrite(f, "ab", 2, nullptr), VX_OK);
    int64_t zero = 0;
    // Going back to the start does not bring the mark back: the raw write has already settled that
    // this file has none. The line then overwrites "ab".
    EXPECT_EQ(f->seek(f, &zero, VXIOE_SEEK_START, &ctx), VX_OK);
    EXPECT_EQ(f->streamWriteLine(f, u"y", 1, nullptr), VX_OK);
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(readFile(d / "g"), std::string("y\0\r\0\n\0", 6));
}

TEST(VxioeTextInterface, NewEncodingRebuildsLineEndsAndKeepsReadAhead) {
    TempDir d;
    Ctx ctx;
    vxStatus st;
    vxioeFile *f = openFile(d / "f", text(VXIOE_MODE_OUTPUT, VX_ENC_UTF8), &st, &ctx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->streamWriteLine(f, u"é", 1, nullptr), VX_OK);
    int32_t old = 0;
    EXPECT_EQ(f->streamSetEncoding(f, VX_ENC_UTF16BE, &old, nullptr), VX_OK);
    EXPECT_EQ(old, VX_ENC_UTF8);
    EXPECT_EQ(f->streamWriteLine(f, u"é", 1, nullptr), VX_OK);
    // An unknown encoding is refused and the current one stays in force, as the next line checks.
    EXPECT_EQ(f->streamSetEncoding(f, 999, &old, nullptr), 0x803fc06cu);
    EXPECT_EQ(f->streamGetEncoding(f), VX_ENC_UTF16BE);
    EXPECT_EQ(f->close(f), VX_OK);
    // 13 bytes: the mark (3), the first line in UTF-8 with CR LF (4), and the second in UTF-16BE
    // with CR LF (6). Changing the encoding in mid-file writes no second mark. The length is given
    // because the text contains zero bytes.
    EXPECT_EQ(readFile(d / "f"), std::string("\xef\xbb\xbf\xc3\xa9\r\n\0\xe9\0\r\0\n", 13));
    // Reading: the UTF-16 line is already in the buffer when the encoding changes.
    f = openFile(d / "f", text(VXIOE_MODE_INPUT, 0), &st, &ctx);
    ASSERT_NE(f, nullptr);
    char16_t *p = nullptr;
    uint64_t got = 0;
    ASSERT_EQ(f->streamReadLine(f, &p, 0, &got), VX_OK);
    EXPECT_EQ(std::u16string(p, got), u"é");
    // The bytes read ahead must stay unconverted until a line is taken from them. Had they been
    // decoded as UTF-8 already, the second line would come out wrong.
    EXPECT_EQ(f->streamSetEncoding(f, VX_ENC_UTF16BE, &old, nullptr), VX_OK);
    EXPECT_EQ(lines(f), okLines({u"é"}));
    EXPECT_EQ(f->close(f), VX_OK);
}

TEST(VxioeTextInterface, OpenTextFileDirectionsAppendAndDeleteOnClose) {
    TempDir d;
    RecordingSink sink;
    std::u16string name = nameOf(d / "t.txt");
    // The request stores a pointer to the name, not a copy, so the string has to outlive every
    // request built here.
    auto request = [&](uint32_t selector, uint32_t flags) {
        vxioeTextOpenRequest r{};
        r.name = name.data();
        r.nameLength = name.size();
        r.modeSelector = selector;
        r.flags = flags;
        r.encoding = VX_ENC_UTF8;
        return r;
    };
    // Selector 1 writes a new file, 2 appends and 0 reads. Flag 256 has the file deleted when it
    // is closed.
    vxioeTextOpenRequest w = request(1, 0), a = request(2, 1), r = request(0, 0), gone = request(0, 256);
    vxioeFile *f = engine()->openTextFile(engine(), &w, sink.get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->streamWriteLine(f, u"one", 3, nullptr), VX_OK);
    char16_t *p = nullptr;
    uint64_t got = 0;
    // A handle opened for one direction refuses the other with VX_E_NOTAVAIL and remains usable,
    // as the later calls on it show.
    EXPECT_EQ(f->streamReadLine(f, &p, 0, &got), VX_E_NOTAVAIL);
    EXPECT_EQ(f->close(f), VX_OK);
    f = engine()->openTextFile(engine(), &a, sink.get());  // lock-free, appends after the mark and line
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->streamWriteLine(f, u"two", 3, nullptr), VX_OK);
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(readFile(d / "t.txt"), "\xef\xbb\xbfone\r\ntwo\r\n");
    f = engine()->openTextFile(engine(), &r, sink.get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->streamWriteLine(f, u"x", 1, nullptr), VX_E_NOTAVAIL);
    EXPECT_EQ(f->streamWrite(f, "x", 1, nullptr), VX_E_NOTAVAIL);
    EXPECT_EQ(lines(f), okLines({u"one", u"two"}));
    EXPECT_EQ(f->close(f), VX_OK);
    f = engine()->openTextFile(engine(), &gone, sink.get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_FALSE(exists(d / "t.txt"));
    EXPECT_TRUE(sink.reports.empty());
}

// ---- one handle, two threads ------------------------------------------------------------
TEST(VxioeTextConcurrency, LinesOfTwoThreadsStayWhole) {
    TempDir d;
    RecordingSink sink;
    std::u16string name = nameOf(d / "t.txt");
    vxioeTextOpenRequest w{};
    w.name = name.data();
    w.nameLength = name.size();
    w.modeSelector = 1;
    w.encoding = VX_ENC_UTF16LE;
    vxioeFile *f = engine()->openTextFile(engine(), &w, sink.get());
    ASSERT_NE(f, nullptr);
    const int rounds = 2000;
    auto writer = [&](char16_t c) {
        // A line takes 604 bytes with its terminator, which does not divide 8192.
        std::u16string line(300, c);  // lines that cross the buffer's end
        for (int i = 0; i < rounds; ++i) EXPECT_EQ(f->streamWriteLine(f, line.data(), line.size(), nullptr), VX_OK);
    };
    std::thread a(writer, u'a'), b(writer, u'b');
    // Both threads have to finish before the close, since they use the same handle.
    a.join();
    b.join();
    EXPECT_EQ(f->close(f), VX_OK);
    vxioeTextOpenRequest r = w;
    r.modeSelector = 0;
    f = engine()->openTextFile(engine(), &r, sink.get());
    ASSERT_NE(f, nullptr);
    int counts[2] = {};
    for (const Line &l : lines(f)) {
        ASSERT_EQ(l.status, VX_OK);
        // A line mixed from both writers fails here, because it is compared with 300 copies of its
        // first character. The check also comes before that character is used as an index, so an
        // empty line cannot reach the array.
        ASSERT_EQ(l.text, std::u16string(300, l.text[0]));
        ++counts[l.text[0] - u'a'];
    }
    // Equal counts show that no line was lost or written twice. The 4000 lines are well below the
    // bound in lines().
    EXPECT_EQ(counts[0], rounds);
    EXPECT_EQ(counts[1], rounds);
    EXPECT_EQ(f->close(f), VX_OK);
}

}  // namespace
