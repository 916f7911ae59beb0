// The client's wire rules as pure functions: tables of cases, and the line
// and head parsers fed whole, byte by byte and in random splits.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wire.h"

using namespace wbwire;

namespace {

// Statuses must rise by one from WBCLIENT_HTTP_FIRST in table order. The count of 37 leaves out
// the end row, which is why table[count] may be read: it holds WBCLIENT_HTTP_OTHER with code 0 and
// no text. Texts without a row of their own, numeric or not, must lead to that same end row.
TEST(WbWireStatusTable, RowsRunInTableOrderWithAnEndRow) {
    size_t count = 0;
    const httpStatusRow *table = statusTable(&count);
    ASSERT_EQ(count, 37u);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(table[i].status, WBCLIENT_HTTP_FIRST + i) << i;
        EXPECT_EQ(std::to_string(table[i].httpCode), std::string(table[i].codeText, 3));
    }
    EXPECT_EQ(table[count].status, WBCLIENT_HTTP_OTHER);
    EXPECT_EQ(table[count].httpCode, 0u);
    EXPECT_EQ(table[count].codeText, nullptr);
    EXPECT_EQ(statusRowForText("407")->status, WBCLIENT_HTTP_407);
    EXPECT_EQ(statusRowForText("505")->status, WBCLIENT_HTTP_LAST);
    for (const char *other : {"306", "402", "416", "417", "299", "abc"})
        EXPECT_EQ(statusRowForText(other), &table[count]) << other;
    EXPECT_EQ(statusRowForCode(200)->status, WBCLIENT_HTTP_200);
}

// The code needs exactly three characters after the version and a space; the reason text may be
// missing. Whether those characters are digits is a separate matter: 2x0 parses with status 0 and
// code -1, while 20 and 2000 are refused for their length.
TEST(WbWireStatusLine, Cases) {
    struct Case {
        const char *line;
        vxStatus status;
        int code;
        bool http10;
    } cases[] = {
        {"HTTP/1.1 200 OK", 0, 200, false},
        {"HTTP/1.1 200 ", 0, 200, false},
        {"HTTP/1.1 200", 0, 200, false},
        {"HTTP/1.0 404 Not Found", 0, 404, true},
        {"HTTP/1.1 299 Odd", 0, 299, false},
        {"HTTP/1.1 2x0 Odd", 0, -1, false},
        {"HTTP/1.1200OK", WBCLIENT_E_STATUS_LINE, 0, false},
        {"HTTP/1.1 20 OK", WBCLIENT_E_STATUS_LINE, 0, false},
        {"HTTP/1.1 2000 OK", WBCLIENT_E_STATUS_LINE, 0, false},
        {"", WBCLIENT_E_STATUS_LINE, 0, false},
        {"JUNKHTTP/1.1 200 OK", WBCLIENT_E_STATUS_LINE, 0, false},
        {"ICY 200 OK", WBCLIENT_E_STATUS_LINE, 0, false},
    };
    for (const Case &c : cases) {
        StatusLine s;
        EXPECT_EQ(parseStatusLine(c.line, &s), c.status) << c.line;
        if (c.status == 0) {
            EXPECT_EQ(s.code, c.code) << c.line;
            EXPECT_EQ(s.http10, c.http10) << c.line;
        }
    }
}

// After leading blanks, digits are read up to the first other character, so 12abc gives 12. At
// least one digit is needed and a minus sign is refused. 9223372036854775807 is the largest
// int64_t and passes; one more must be refused rather than wrap.
TEST(WbWireValues, ContentLength) {
    struct Case {
        const char *text;
        vxStatus status;
        int64_t value;
    } cases[] = {
        {"0", 0, 0},
        {"12", 0, 12},
        {"12abc", 0, 12},
        {" 34 ", 0, 34},
        {"9223372036854775807", 0, INT64_MAX},
        {"9223372036854775808", WBCLIENT_E_CONTENT_LENGTH, 0},
        {"99999999999999999999", WBCLIENT_E_CONTENT_LENGTH, 0},
        {"abc", WBCLIENT_E_CONTENT_LENGTH, 0},
        {"-1", WBCLIENT_E_CONTENT_LENGTH, 0},
        {"", WBCLIENT_E_CONTENT_LENGTH, 0},
    };
    for (const Case &c : cases) {
        // No case expects -7, so a parser that reports success without writing the value fails the
        // comparison.
        int64_t v = -7;
        EXPECT_EQ(parseContentLength(c.text, &v), c.status) << c.text;
        if (c.status == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// Hex digits in either case, ended by the first other character: 1a;name=value gives 1 * 16 + 10 =
// 26. The limit is on digits, not on the value: 16 digits reach UINT64_MAX, and a 17th is refused
// even when the extra ones are leading zeros. Unlike in Content-Length, a leading blank is an
// error.
TEST(WbWireValues, ChunkSize) {
    struct Case {
        const char *line;
        vxStatus status;
        uint64_t value;
    } cases[] = {
        {"5", 0, 5},
        {"1a;name=value", 0, 26},
        {"1A", 0, 26},
        {"ff ignored", 0, 255},
        {"ffffffffffffffff", 0, UINT64_MAX},
        {"0000000000000001", 0, 1},
        {"00000000000000001", VX_E_FAIL, 0},  // 17 digits
        {" 5", VX_E_FAIL, 0},
        {"", VX_E_FAIL, 0},
        {"x5", VX_E_FAIL, 0},
    };
    for (const Case &c : cases) {
        uint64_t v = 99;
        EXPECT_EQ(parseChunkSize(c.line, &v), c.status) << c.line;
        if (c.status == 0) {
            EXPECT_EQ(v, c.value) << c.line;
        }
    }
}

// Tokens are compared whole and without regard to case, so closed does not match close. For
// transfer codings the position counts too: chunked frames the body only as the last coding, so
// "chunked, gzip" must fail.
TEST(WbWireValues, TokenLists) {
    EXPECT_TRUE(listHasToken("close", "close"));
    EXPECT_TRUE(listHasToken("Keep-Alive, CLOSE", "close"));
    EXPECT_FALSE(listHasToken("closed", "close"));
    EXPECT_FALSE(listHasToken("", "close"));
    EXPECT_TRUE(listEndsWithToken("gzip, chunked", "chunked"));
    EXPECT_TRUE(listEndsWithToken("Chunked", "chunked"));
    EXPECT_FALSE(listEndsWithToken("chunked, gzip", "chunked"));
    EXPECT_FALSE(listEndsWithToken("chunkedx", "chunked"));
}

// An empty target or value is accepted, an empty header name or host is not. Blanks are barred
// from targets, names and hosts but allowed in values, which may also hold a tab. CR and LF are
// barred from values because they could start a new header line.
TEST(WbWireRequestChecks, TargetsNamesValuesHosts) {
    EXPECT_TRUE(validTarget("/bucket/key%20name"));
    EXPECT_TRUE(validTarget("a=1&b=%2F"));
    EXPECT_TRUE(validTarget(""));
    for (const char *bad : {"/a b", "/a\tb", "/a\r\nHost: x", "/a\x7f", "/a\x01"})
        EXPECT_FALSE(validTarget(std::string_view(bad, std::strlen(bad)))) << bad;
    // The length is given by hand because a plain C string would end at the NUL, and the check
    // would see only /a, a valid target.
    EXPECT_FALSE(validTarget(std::string_view("/a\0b", 4)));

    EXPECT_TRUE(validHeaderName("x-amz-meta-1"));
    EXPECT_TRUE(validHeaderName("Content-Type"));
    for (const char *bad : {"", "a b", "a:b", "a\r\nb", "a\n", "na\"me", "(x)"})
        EXPECT_FALSE(validHeaderName(bad)) << bad;
    EXPECT_FALSE(validHeaderName(std::string_view("a\0", 2)));

    EXPECT_TRUE(validHeaderValue("text/plain; charset=utf-8"));
    EXPECT_TRUE(validHeaderValue("tab\there"));
    EXPECT_TRUE(validHeaderValue(""));
    for (const char *bad : {"a\rb", "a\nb", "x\r\nEvil: 1"})
        EXPECT_FALSE(validHeaderValue(bad)) << bad;
    EXPECT_FALSE(validHeaderValue(std::string_view("a\0b", 3)));

    for (const char *good : {"localhost", "127.0.0.1", "[::1]", "s3.example.com"})
        EXPECT_TRUE(validHost(good)) << good;
    for (const char *bad : {"", "a b", "a/b", "a?b", "a#b", "user@host", "a\r\nb", "a\\b"})
        EXPECT_FALSE(validHost(bad)) << bad;
}

// Header names match without regard to case, and the whole value is replaced while the name keeps
// its spelling. In a request line only the value of a masked query parameter changes, up to the
// next & or blank, so part=1 after the signature survives. Lines with nothing to hide must come
// back unchanged.
TEST(WbWireLogging, SecretsAreMasked) {
    EXPECT_EQ(loggableHeader("Content-Type", "text/xml"), "Content-Type: text/xml");
    for (const char *secret :
         {"Authorization", "proxy-authorization", "X-Amz-Security-Token",
          "x-amz-server-side-encryption-customer-key-MD5",
          "x-amz-server-side-encryption-customer-key"})
        EXPECT_EQ(loggableHeader(secret, "SECRET"), std::string(secret) + ": ****");
    EXPECT_EQ(loggableHeadLine("Authorization: AWS4-HMAC-SHA256 Credential=x"),
              "Authorization: ****");
    EXPECT_EQ(loggableHeadLine("ETag: \"abc\""), "ETag: \"abc\"");
    EXPECT_EQ(loggableHeadLine("HTTP/1.1 200 OK"), "HTTP/1.1 200 OK");
    EXPECT_EQ(loggableRequestLine("GET /b/k?X-Amz-Signature=abcd&part=1 HTTP/1.1"),
              "GET /b/k?X-Amz-Signature=****&part=1 HTTP/1.1");
    EXPECT_EQ(loggableRequestLine("GET /b/k?x-amz-security-token=t HTTP/1.1"),
              "GET /b/k?x-amz-security-token=**** HTTP/1.1");
    EXPECT_EQ(loggableRequestLine("GET /b/k?uploads HTTP/1.1"), "GET /b/k?uploads HTTP/1.1");
    EXPECT_EQ(loggableRequestLine("GET / HTTP/1.1"), "GET / HTTP/1.1");
}

// Feeds a byte stream to a LineAssembler in the given piece sizes and
// returns the lines (or the first failure).
vxStatus splitLines(const std::string &stream, const std::vector<size_t> &pieces,
                    std::vector<std::string> &lines) {
    // One assembler lives through the whole stream, so a line may span several pieces. The sizes
    // start over when used up: {3, 1} feeds 3, 1, 3, 1 bytes and so on. Bytes after the last
    // complete line are dropped without an error.
    LineAssembler a;
    size_t at = 0, k = 0;
    while (at < stream.size()) {
        size_t n = std::min(pieces[k++ % pieces.size()], stream.size() - at);
        // feed() may take less than it is given when a line ends inside the piece, so the rest is
        // fed again until the piece is used up.
        while (n) {
            size_t used = 0;
            bool complete = false;
            vxStatus st =
                a.feed(reinterpret_cast<const uint8_t *>(stream.data()) + at, n, &used, &complete);
            if (st) return st;
            at += used;
            n -= used;
            if (complete) {
                lines.emplace_back(a.line());
                a.reset();
            }
        }
    }
    return 0;
}

// The X-Lf line ends in a bare LF and must come out like the others, and the blank line must
// appear as an empty string rather than vanish.
TEST(WbWireLines, AnySplitGivesTheSameLines) {
    const std::string stream =
        "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nX-Lf: bare\n\r\nlast line\r\n";
    const std::vector<std::string> expected = {"HTTP/1.1 200 OK", "Content-Length: 12",
                                               "X-Lf: bare", "", "last line"};
    std::vector<std::vector<size_t>> splits = {{stream.size()}, {1}, {2}, {3, 1}, {17}};
    // The fixed seed makes the random splits the same on each run, so a failure can be repeated.
    // Piece sizes run from 1 to 9.
    std::mt19937 rng(7);
    for (int i = 0; i < 50; ++i) {
        std::vector<size_t> s;
        for (int j = 0; j < 20; ++j) s.push_back(1 + rng() % 9);
        splits.push_back(s);
    }
    for (const auto &split : splits) {
        std::vector<std::string> lines;
        ASSERT_EQ(splitLines(stream, split, lines), 0u);
        EXPECT_EQ(lines, expected);
    }
}

TEST(WbWireLines, RefusesNulBareCrAndOverlongLines) {
    // The explicit length 9 keeps the NUL and what follows it in the string. A CR is accepted only
    // right before LF, so CR followed by c and CR followed by CR both fail.
    for (const std::string &bad :
         {std::string("abc\0def\r\n", 9), std::string("ab\rcd\r\n"), std::string("ab\r\r\n")}) {
        // Fed one byte at a time, the CR and the byte after it arrive in separate calls, so the
        // assembler must remember the CR.
        for (size_t piece : {size_t(1), bad.size()}) {
            std::vector<std::string> lines;
            EXPECT_EQ(splitLines(bad, {piece}, lines), WBCLIENT_E_HEAD_LIMIT) << piece;
        }
    }
    // The limit counts the line without its CR LF: WBCLIENT_MAX_LINE characters pass, one more is
    // refused.
    std::string atLimit(WBCLIENT_MAX_LINE, 'a');
    std::vector<std::string> lines;
    EXPECT_EQ(splitLines(atLimit + "\r\n", {4096}, lines), 0u);
    EXPECT_EQ(splitLines(atLimit + "a\r\n", {4096}, lines), WBCLIENT_E_HEAD_LIMIT);
}

// Stops at the first failure or at the line that completes the head. If the lines run out first it
// returns 0 with done still false, so a caller that needs a full head must check done too.
vxStatus parseHead(const std::vector<std::string> &lines, HeadParser &p, bool *done) {
    *done = false;
    for (const std::string &l : lines) {
        vxStatus st = p.addLine(l, 2, done);
        if (st || *done) return st;
    }
    return 0;
}

// Empty lines before the status line are skipped, but a later one ends the head. A line that
// starts with blanks continues the field before it, joined by one space. A line without a colon
// becomes a name with an empty value, and blanks around names and values are trimmed.
TEST(WbWireHead, LeadingEmptyLinesFoldsAndFields) {
    HeadParser p;
    bool done = false;
    ASSERT_EQ(parseHead({"", "", "HTTP/1.1 200 OK", "Content-Length: 5", "X-Fold: one",
                         "   two", "NoColon", "Spaced Name  :  value  ", ""},
                        p, &done),
              0u);
    ASSERT_TRUE(done);
    EXPECT_EQ(p.statusLine(), "HTTP/1.1 200 OK");
    ASSERT_EQ(p.fields().size(), 4u);
    EXPECT_EQ(p.fields()[1].value, "one two");
    EXPECT_EQ(p.fields()[2].name, "NoColon");
    EXPECT_EQ(p.fields()[2].value, "");
    EXPECT_EQ(p.fields()[3].name, "Spaced Name");
    EXPECT_EQ(p.fields()[3].value, "value");
}

TEST(WbWireHead, Limits) {
    std::vector<std::string> many = {"HTTP/1.1 200 OK"};
    for (unsigned i = 0; i < WBCLIENT_MAX_HEADERS; ++i) many.push_back("X-H: 1");
    HeadParser ok;
    bool done = false;
    std::vector<std::string> fits = many;
    fits.push_back("");
    EXPECT_EQ(parseHead(fits, ok, &done), 0u);
    EXPECT_TRUE(done);
    // No empty line follows the extra field, so the refusal must come from that field itself and
    // not from the end of the head.
    many.push_back("X-One-Too-Many: 1");
    HeadParser over;
    EXPECT_EQ(parseHead(many, over, &done), WBCLIENT_E_HEAD_LIMIT);

    HeadParser big;
    std::string line = "X-Big: " + std::string(60000, 'b');
    std::vector<std::string> lines = {"HTTP/1.1 200 OK"};
    for (int i = 0; i < 5; ++i) lines.push_back(line);
    EXPECT_EQ(parseHead(lines, big, &done), WBCLIENT_E_HEAD_LIMIT);
}

// Repeated fields are gathered whatever the case of their names: both Connection values count, and
// chunked is found in the second Transfer-Encoding. Two equal lengths agree on 5; two different
// ones are reported in contentLengthStatus, while reading the head still succeeds.
TEST(WbWireHead, InfoGathersRepeatedHeaders) {
    HeadParser p;
    bool done = false;
    ASSERT_EQ(parseHead({"HTTP/1.1 200 OK", "Connection: keep-alive", "connection: close",
                         "Transfer-Encoding: gzip", "transfer-encoding: chunked",
                         "Content-Length: 5", "Content-Length: 5", ""},
                        p, &done),
              0u);
    HeadInfo info = p.info();
    EXPECT_TRUE(info.connectionClose);
    EXPECT_TRUE(info.connectionKeepAlive);
    EXPECT_TRUE(info.chunked);
    EXPECT_EQ(info.contentLength, 5);
    EXPECT_EQ(info.contentLengthStatus, 0u);

    HeadParser d;
    ASSERT_EQ(parseHead({"HTTP/1.1 200 OK", "Content-Length: 5", "Content-Length: 6", ""}, d,
                        &done),
              0u);
    EXPECT_EQ(d.info().contentLengthStatus, WBCLIENT_E_CONTENT_LENGTH);
}

// HEAD, 1xx, 204 and 304 replies have no body whatever the headers say, so even a bad length is
// ignored for HEAD. Otherwise chunked wins over a length, but having both closes the connection.
// With neither a length nor chunked coding the body runs until close. HTTP/1.0 closes unless
// keep-alive was given.
TEST(WbWireBody, Plans) {
    HeadInfo none;
    HeadInfo length;
    length.hasContentLength = true;
    length.contentLength = 1000;
    HeadInfo zero;
    zero.hasContentLength = true;
    HeadInfo chunked;
    chunked.hasTransferEncoding = chunked.chunked = true;
    HeadInfo both = chunked;
    both.hasContentLength = true;
    both.contentLength = 100;
    HeadInfo gzipOnly;
    gzipOnly.hasTransferEncoding = true;
    HeadInfo bad;
    bad.hasContentLength = true;
    bad.contentLengthStatus = WBCLIENT_E_CONTENT_LENGTH;
    HeadInfo closeLength = length;
    closeLength.connectionClose = true;
    HeadInfo keepAlive = length;
    keepAlive.connectionKeepAlive = true;

    struct Case {
        const char *what;
        int code;
        // With expectRefused set, the 1000-byte body is still planned, but the connection must
        // close afterwards.
        bool head, http10, expectRefused;
        const HeadInfo *info;
        vxStatus status;
        BodyKind kind;
        int64_t length;
        bool close;
    } cases[] = {
        {"length", 200, false, false, false, &length, 0, BodyKind::Length, 1000, false},
        {"HEAD 200 with length", 200, true, false, false, &length, 0, BodyKind::None, 0, false},
        {"HEAD 403 with length", 403, true, false, false, &length, 0, BodyKind::None, 0, false},
        {"204 with length", 204, false, false, false, &length, 0, BodyKind::None, 0, false},
        {"304 with length", 304, false, false, false, &length, 0, BodyKind::None, 0, false},
        {"101", 101, false, false, false, &length, 0, BodyKind::None, 0, true},
        {"103", 103, false, false, false, &chunked, 0, BodyKind::None, 0, false},
        {"zero length", 200, false, false, false, &zero, 0, BodyKind::None, 0, false},
        {"neither header", 200, false, false, false, &none, 0, BodyKind::UntilClose, 0, true},
        {"404 neither", 404, false, false, false, &none, 0, BodyKind::UntilClose, 0, true},
        {"chunked", 200, false, false, false, &chunked, 0, BodyKind::Chunked, 0, false},
        {"chunked and length", 200, false, false, false, &both, 0, BodyKind::Chunked, 0, true},
        {"gzip only", 200, false, false, false, &gzipOnly, 0, BodyKind::UntilClose, 0, true},
        {"bad length", 200, false, false, false, &bad, WBCLIENT_E_CONTENT_LENGTH,
         BodyKind::None, 0, false},
        {"bad length, HEAD", 200, true, false, false, &bad, 0, BodyKind::None, 0, false},
        {"close", 200, false, false, false, &closeLength, 0, BodyKind::Length, 1000, true},
        {"HTTP/1.0", 200, false, true, false, &length, 0, BodyKind::Length, 1000, true},
        {"HTTP/1.0 keep-alive", 200, false, true, false, &keepAlive, 0, BodyKind::Length,
         1000, false},
        {"final reply before the body", 403, false, false, true, &length, 0, BodyKind::Length,
         1000, true},
        {"code not numeric", -1, false, false, false, &length, 0, BodyKind::Length, 1000, false},
    };
    for (const Case &c : cases) {
        BodyPlan plan;
        vxStatus st = planBody(c.code, c.head, c.http10, c.expectRefused, *c.info, &plan);
        EXPECT_EQ(st, c.status) << c.what;
        if (st) continue;
        EXPECT_EQ(int(plan.kind), int(c.kind)) << c.what;
        EXPECT_EQ(plan.length, c.length) << c.what;
        EXPECT_EQ(plan.close, c.close) << c.what;
    }
}

// Port 0xffff marks a URL without a port, so an explicit 65535 gives the same number. Port digits
// end at the first other character: 80abc gives 80, while x1 has none and fails with VX_E_FAIL,
// not VX_E_INVALID. A missing path becomes /, and hasQuery tells a bare ? from no query at all.
// The slash in ?list=a/b belongs to the query and starts no path.
TEST(WbWireUrl, Cases) {
    struct Case {
        const char *url;
        vxStatus status;
        bool tls = false;
        const char *host = "";
        uint16_t port = 0;
        const char *path = "";
        bool hasQuery = false;
        const char *query = "";
    } cases[] = {
        {"HTTP://example.com:8080/one/two?a=1&b=2", 0, false, "example.com", 8080, "/one/two",
         true, "a=1&b=2"},
        {"https://example.com", 0, true, "example.com", 0xffff, "/", false, ""},
        {"https://example.com?", 0, true, "example.com", 0xffff, "/", true, ""},
        {"http://h?list=a/b", 0, false, "h", 0xffff, "/", true, "list=a/b"},
        {"http://h:80abc/x", 0, false, "h", 80, "/x", false, ""},
        {"http://[::1]:9000/x", 0, false, "[::1]", 9000, "/x", false, ""},
        {"http://h:65535/", 0, false, "h", 65535, "/", false, ""},
        {"ftp://h/", VX_E_INVALID},
        {"httpx://h/", VX_E_INVALID},
        {"http:/h/", VX_E_INVALID},
        {"http:///path", VX_E_INVALID},
        {"http://h:/", VX_E_INVALID},
        {"http://h:65536/", VX_E_INVALID},
        {"http://h:99999999999/", VX_E_INVALID},
        {"http://h:x1/", VX_E_FAIL},
        {"http://us er@h/", VX_E_INVALID},
        {"", VX_E_INVALID},
        {"nocolon", VX_E_INVALID},
    };
    for (const Case &c : cases) {
        UrlParts u;
        vxStatus st = parseUrl(c.url, &u);
        EXPECT_EQ(st, c.status) << c.url;
        if (st) continue;
        EXPECT_EQ(u.tls, c.tls) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.path, c.path) << c.url;
        EXPECT_EQ(u.hasQuery, c.hasQuery) << c.url;
        EXPECT_EQ(u.query, c.query) << c.url;
    }
}

}  // namespace
