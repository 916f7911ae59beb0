// Tests of the XML parser module: service reply documents fed whole, cut in
// two at every offset and one byte at a time; names, empty elements, text;
// malformed, truncated and badly encoded input; DTDs and entity bombs.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx/vxexml.h"
#include "vxtest.h"

namespace {

// The caller's handler record: the callbacks first, then its own fields (as
// the reply parsers lay theirs out).  Records every event; adjacent text
// pieces are joined so that cuts in the input do not show.  Keeps an element
// stack as the reply parsers do: push on a non-empty start, pop on end.
struct Recorder {
    // Must stay the first field: config() hands the parser &r.handler, and the callbacks cast
    // their context straight back to Recorder. That works only while the handler and the record
    // share one address. The initializer order is text, end, start.
    vxExmlHandler handler{onText, onEnd, onStart};
    std::vector<std::string> events;
    std::vector<std::string> stack;
    // Set when an end tag does not match the top of the stack, and kept set from then on, so one
    // check after the run covers the whole document.
    bool stackBroken = false;
    int calls = 0;
    // Fail with this status at the n-th call (0: never).
    int failAtCall = 0;
    vxStatus failWith = 0;

    // Called last by each callback, so the event is already recorded when the failure is returned.
    // The counter goes up before the comparison, so failAtCall = 1 fails at the first callback.
    // Later calls answer VX_OK again, so a parser that went on calling would show up as calls
    // above failAtCall.
    vxStatus count() {
        ++calls;
        return failAtCall && calls == failAtCall ? failWith : VX_OK;
    }

    // The name is taken by pointer and length, so nothing here relies on a terminating zero.
    static vxStatus onStart(void *context, const char *name, uint64_t length, uint8_t empty) {
        auto *r = static_cast<Recorder *>(context);
        std::string n(name, length);
        // A slash cannot occur in an XML name, so the suffix marks an empty element without
        // ambiguity: <b/> gives "S:b/" and <b></b> gives "S:b". The empty one is not pushed,
        // because no end event will come to pop it.
        r->events.push_back("S:" + n + (empty ? "/" : ""));
        if (!empty) r->stack.push_back(n);
        return r->count();
    }
    static vxStatus onEnd(void *context, const char *name, uint64_t length) {
        auto *r = static_cast<Recorder *>(context);
        std::string n(name, length);
        r->events.push_back("E:" + n);
        // The empty test must come first, since back() on an empty vector is undefined. On a
        // mismatch the stack is left as it is.
        if (r->stack.empty() || r->stack.back() != n)
            r->stackBroken = true;
        else
            r->stack.pop_back();
        return r->count();
    }
    static vxStatus onText(void *context, const char *text, uint64_t length) {
        auto *r = static_cast<Recorder *>(context);
        // rfind with position 0 is a starts-with test. Text "on" followed by "e" becomes the
        // single event "T:one", while any start or end event in between begins a new text event.
        if (!r->events.empty() && r->events.back().rfind("T:", 0) == 0)
            r->events.back().append(text, length);
        else
            r->events.push_back("T:" + std::string(text, length));
        return r->count();
    }

    // The events without whitespace-only text.
    std::vector<std::string> significant() const {
        // Filters a copy and leaves events untouched. It runs after the pieces are joined, so an
        // indent delivered as "\n" and then "  " is judged as one text.
        std::vector<std::string> out;
        for (const auto &e : events) {
            // The search starts at 2 to step over the "T:" mark, which would otherwise count as
            // visible text. "T:\n  " is dropped; "T: x " is kept with its blanks.
            if (e.rfind("T:", 0) == 0 && e.find_first_not_of(" \t\r\n", 2) == std::string::npos)
                continue;
            out.push_back(e);
        }
        return out;
    }
};

// Holds copies of everything a test checks, so it stays valid after run() has released the parser
// and its local recorder is gone.
struct Outcome {
    vxStatus status = 0;
    int32_t line = 0, column = 0;
    std::vector<std::string> events;
    bool stackBroken = false;
    bool stackEmpty = true;
    int calls = 0;
};

std::string fixture(const std::string &name) {
    // Binary mode keeps line ends as stored, so offsets and cuts refer to the real bytes. A file
    // that cannot be opened yields an empty string rather than an error here; the tests notice it
    // through their status or emptiness checks.
    std::ifstream in(std::string(VX_TEST_SOURCE_DIR) + "/tests/vxexml/data/" + name,
                     std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct BadCase {
    const char *what;
    // A std::string rather than a char pointer, so that a document can contain a NUL byte.
    std::string doc;
    vxStatus status;
    // Both count from 1. Columns count characters, not bytes, as the multibyte case in InvalidUtf8
    // shows.
    int32_t line, column;
};

// Every test gets its own module instance and pool, and TearDown turns each test into a leak check
// on that pool. Tests must therefore release the parsers they create directly; run() releases its
// own.
class XmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        xml = static_cast<vxexmlInstance *>(vxtest::loadModule("vxexml"));
        ASSERT_NE(xml, nullptr);
        pool = vxtest::newPool("vxexml test pool");
        ASSERT_NE(pool, nullptr);
        // Taken before any parser exists, so whatever the new pool already counts as outstanding
        // is not blamed on the parser.
        baseline = vxtest::kernel()->poolOutstanding(pool);
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT in SetUp has failed, so either pointer may still be
        // null. The outstanding count has to be read before the pool is destroyed.
        if (pool) {
            EXPECT_EQ(vxtest::kernel()->poolOutstanding(pool), baseline) << "parser leaked";
            vxtest::kernel()->poolDestroy(pool);
        }
        if (xml) xml->header.release(xml);
    }

    // The result points into r, so the recorder must outlive every parser made from it. Fields not
    // set here are zero through the braces.
    vxExmlConfiguration config(Recorder &r, uint32_t flags = VX_EXML_EMPTY_ELEMENTS,
                               uint32_t mode = VX_EXML_NS_LOCAL, uint32_t input = VX_ENC_UTF8) {
        vxExmlConfiguration c{};
        c.inputEncoding = input;
        c.textEncoding = VX_ENC_UTF8;
        c.nameEncoding = VX_ENC_UTF8;
        // The separator is a character that also occurs in namespace URIs;
        // NamesAreLocalWhateverTheNamespace depends on this to check that local names still come
        // out whole.
        c.namespaceSeparator = "/";
        c.namespaceMode = mode;
        c.flags = flags;
        c.handler = &r.handler;
        return c;
    }

    // Feeds doc in pieces ending at the given cut offsets (the last piece
    // says the document ends).
    Outcome run(const std::string &doc, const std::vector<size_t> &cuts,
                uint32_t flags = VX_EXML_EMPTY_ELEMENTS, uint32_t mode = VX_EXML_NS_LOCAL,
                Recorder *recorder = nullptr, uint32_t input = VX_ENC_UTF8) {
        // Declared before the parser is made and still alive when it is released, since the parser
        // calls into it. A test passes its own recorder when it wants to inject a failure or look
        // at the raw calls.
        Recorder local;
        Recorder &r = recorder ? *recorder : local;
        vxExmlConfiguration c = config(r, flags, mode, input);
        VXExmlParser *parser = xml->vxExmlCreateParser(xml, &c, pool, "vxs3xml");
        Outcome o;
        if (!parser) {
            // ADD_FAILURE is used because the fatal ASSERT macros return without a value and so
            // cannot stand in a function that returns an Outcome.
            ADD_FAILURE() << "no parser";
            return o;
        }
        size_t at = 0;
        // Cuts must ascend and not exceed doc.size(), because cut - at is unsigned. The last
        // argument 1 says more input follows. A cut at 0 feeds an empty first piece; one at
        // doc.size() leaves an empty last piece that only announces the end.
        for (size_t cut : cuts) {
            o.status = xml->vxExmlParse(xml, parser, doc.data() + at, cut - at, 1);
            at = cut;
            if (o.status != VX_OK) break;
        }
        // Skipped after a failure, so the status and place reported are those of the piece that
        // first failed.
        if (o.status == VX_OK) o.status = xml->vxExmlParse(xml, parser, doc.data() + at,
                                                           doc.size() - at, 0);
        // Line and column are asked of the parser itself and so must be read before the release
        // below.
        o.line = xml->vxExmlLine(xml, parser);
        o.column = xml->vxExmlColumn(xml, parser);
        reinterpret_cast<vxObjectHeader *>(parser)->release(parser);
        o.events = r.significant();
        o.stackBroken = r.stackBroken;
        o.stackEmpty = r.stack.empty();
        o.calls = r.calls;
        return o;
    }
    // With no cuts the loop in run() does nothing and the document goes in as one final piece.
    Outcome whole(const std::string &doc, uint32_t flags = VX_EXML_EMPTY_ELEMENTS,
                  uint32_t mode = VX_EXML_NS_LOCAL) {
        return run(doc, {}, flags, mode);
    }
    Outcome bytes(const std::string &doc, uint32_t flags = VX_EXML_EMPTY_ELEMENTS) {
        std::vector<size_t> cuts;
        // The last cut equals doc.size(), so each byte travels in a call marked as not final and
        // the end comes in a separate call of length zero.
        for (size_t i = 1; i <= doc.size(); ++i) cuts.push_back(i);
        return run(doc, cuts, flags);
    }

    // A bad document fails with its status and place, whole and (when
    // alsoCuts) cut in two at every offset.
    void checkBad(const BadCase &c, bool alsoCuts) {
        SCOPED_TRACE(c.what);
        Outcome o = run(c.doc, {});
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.line, c.line);
        EXPECT_EQ(o.column, c.column);
        if (!alsoCuts) return;
        // Each offset needs a fresh parser and feeds the document again, so the cost grows with
        // the square of its length; alsoCuts lets long documents opt out. The place must not
        // depend on the cut, which means positions have to carry over from one piece to the next.
        for (size_t cut = 0; cut <= c.doc.size(); ++cut) {
            Outcome p = run(c.doc, {cut});
            EXPECT_EQ(p.status, c.status) << "cut at " << cut;
            EXPECT_EQ(p.line, c.line) << "cut at " << cut;
            EXPECT_EQ(p.column, c.column) << "cut at " << cut;
        }
    }

    vxexmlInstance *xml = nullptr;
    vxmkPool *pool = nullptr;
    uint64_t baseline = 0;
};

const char *const kFixtures[] = {"list-buckets.xml", "list-objects-v2.xml", "error.xml",
                                 "initiate-multipart.xml"};

// ---- the module -----------------------------------------------------------

TEST_F(XmlTest, AnswersItsVersionsAndMakesParserObjects) {
    uint64_t major = 0, minor = 0, patch = 0;
    EXPECT_EQ(xml->header.frameworkVersion(xml, &major, &minor, &patch), VX_OK);
    // Packs the three numbers into one so that a single comparison covers them: 7, 1, 1 gives
    // 70000 + 100 + 1 = 70101, and 1, 0, 0 gives 10000.
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 70101u);
    EXPECT_EQ(xml->header.interfaceVersion(xml, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 10000u);

    Recorder r;
    vxExmlConfiguration c = config(r);
    VXExmlParser *parser = xml->vxExmlCreateParser(xml, &c, pool, "vxs3xml");
    ASSERT_NE(parser, nullptr);
    // The cast relies on a parser object beginning with the common object header; run() releases
    // its parsers the same way.
    auto *header = reinterpret_cast<vxObjectHeader *>(parser);
    EXPECT_EQ(header->magic, VX_MAGIC);
    EXPECT_EQ(header->objectTag, VX_OBJECT_TAG);
    EXPECT_TRUE(header->isA(parser, "VXExmlParser"));
    EXPECT_EQ(header->pool, pool);
    header->release(parser);

    // A parser from the module's own pool.
    parser = xml->vxExmlCreateParser(xml, &c, nullptr, nullptr);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(xml->vxExmlParse(xml, parser, "<a/>", 4, 0), VX_OK);
    reinterpret_cast<vxObjectHeader *>(parser)->release(parser);
}

TEST_F(XmlTest, RefusesConfigurationsItCannotServe) {
    Recorder r;
    vxExmlConfiguration c = config(r);
    // The configuration is rebuilt before each later change, so every refusal comes from one wrong
    // field and not from a leftover of the case before.
    c.handler = nullptr;
    EXPECT_EQ(xml->vxExmlCreateParser(xml, &c, pool, "x"), nullptr);
    EXPECT_EQ(xml->vxExmlCreateParser(xml, nullptr, pool, "x"), nullptr);
    c = config(r);
    c.inputEncoding = 999;
    EXPECT_EQ(xml->vxExmlCreateParser(xml, &c, pool, "x"), nullptr);
    c = config(r);
    // UTF-16LE is refused for the text handed out, although Utf16InputGivesTheSameEvents shows it
    // is accepted as input encoding.
    c.textEncoding = VX_ENC_UTF16LE;
    EXPECT_EQ(xml->vxExmlCreateParser(xml, &c, pool, "x"), nullptr);
    EXPECT_EQ(xml->vxExmlParse(xml, nullptr, "<a/>", 4, 0), VX_E_INVALID);
}

// ---- reply documents ---------------------------------------------------------

TEST_F(XmlTest, BucketListEvents) {
    Outcome o = whole(fixture("list-buckets.xml"));
    ASSERT_EQ(o.status, VX_OK);
    const std::vector<std::string> expected = {
        "S:ListAllMyBucketsResult",
        "S:Owner", "S:ID",
        "T:75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a", "E:ID",
        "S:DisplayName", "T:webfile", "E:DisplayName", "E:Owner",
        "S:Buckets",
        "S:Bucket", "S:Name", "T:alpha-reports", "E:Name",
        "S:CreationDate", "T:2019-07-17T13:34:04.000Z", "E:CreationDate", "E:Bucket",
        "S:Bucket", "S:Name", "T:beta.logs", "E:Name",
        "S:CreationDate", "T:2021-02-03T04:05:06.000Z", "E:CreationDate", "E:Bucket",
        "E:Buckets",
        "E:ListAllMyBucketsResult"};
    // The whole sequence is compared, so a lost, extra or reordered event fails the test.
    // Indentation between the elements has already been removed by significant().
    EXPECT_EQ(o.events, expected);
    EXPECT_FALSE(o.stackBroken);
    EXPECT_TRUE(o.stackEmpty);
}

TEST_F(XmlTest, ListingEventsWithEmptyElementAndReferences) {
    Outcome o = whole(fixture("list-objects-v2.xml"));
    ASSERT_EQ(o.status, VX_OK);
    ASSERT_GE(o.events.size(), 4u);
    EXPECT_EQ(o.events[0], "S:ListBucketResult");
    EXPECT_EQ(o.events[4], "S:Prefix/");
    EXPECT_EQ(o.events[5], "S:KeyCount") << "no end follows an empty element";
    // Compares the complete event, so a text matches only if its pieces were joined without loss
    // and its references replaced.
    auto has = [&](const std::string &e) {
        return std::find(o.events.begin(), o.events.end(), e) != o.events.end();
    };
    EXPECT_TRUE(has("T:a & b.txt"));
    EXPECT_TRUE(has("T:caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9 \xE2\x98\x83.pdf"));
    EXPECT_TRUE(has("T:\"9b2cf535f27731c974343645a3985328\""));
    EXPECT_TRUE(has("T:1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="));
    EXPECT_TRUE(has("T:photos/2023/"));
    EXPECT_EQ(std::count(o.events.begin(), o.events.end(), "S:CommonPrefixes"), 2);
    EXPECT_EQ(std::count(o.events.begin(), o.events.end(), "E:Prefix"), 2)
        << "only the two prefixes inside CommonPrefixes end";
    EXPECT_FALSE(o.stackBroken);
    EXPECT_TRUE(o.stackEmpty);
    EXPECT_EQ(o.events.back(), "E:ListBucketResult");
}

TEST_F(XmlTest, ErrorAndInitiateDocuments) {
    Outcome e = whole(fixture("error.xml"));
    ASSERT_EQ(e.status, VX_OK);
    const std::vector<std::string> expected = {
        "S:Error",     "S:Code",      "T:NoSuchKey",
        "E:Code",      "S:Message",   "T:The specified key does not exist.",
        "E:Message",   "S:Key",       "T:reports/2019/q3.csv",
        "E:Key",       "S:RequestId", "T:4442587FB7D0A2F9",
        "E:RequestId", "S:HostId",
        "T:eftixk72aD6Ap51TnqcoF8eFidJG9Z/2mkiDFu8yU9AS1ed4OpIszj7UDNEHGran", "E:HostId",
        "E:Error"};
    EXPECT_EQ(e.events, expected);

    Outcome i = whole(fixture("initiate-multipart.xml"));
    ASSERT_EQ(i.status, VX_OK);
    const std::vector<std::string> initiate = {
        "S:InitiateMultipartUploadResult", "S:Bucket", "T:alpha-reports", "E:Bucket",
        "S:Key", "T:big/archive.tar", "E:Key", "S:UploadId",
        "T:VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA", "E:UploadId",
        "E:InitiateMultipartUploadResult"};
    EXPECT_EQ(i.events, initiate);
}

TEST_F(XmlTest, EveryCutGivesTheSameEvents) {
    for (const char *name : kFixtures) {
        SCOPED_TRACE(name);
        const std::string doc = fixture(name);
        ASSERT_FALSE(doc.empty());
        Outcome reference = whole(doc);
        ASSERT_EQ(reference.status, VX_OK);
        // Both ends are included: 0 and doc.size() put an empty piece before or after the whole
        // document. ASSERT is used inside so that a broken parser stops at its first bad offset
        // instead of reporting thousands.
        for (size_t cut = 0; cut <= doc.size(); ++cut) {
            Outcome o = run(doc, {cut});
            ASSERT_EQ(o.status, VX_OK) << "cut at " << cut;
            ASSERT_EQ(o.events, reference.events) << "cut at " << cut;
        }
        Outcome one = bytes(doc);
        ASSERT_EQ(one.status, VX_OK);
        EXPECT_EQ(one.events, reference.events) << "one byte at a time";
    }
}

TEST_F(XmlTest, EveryProperPrefixIsTruncated) {
    for (const char *name : kFixtures) {
        SCOPED_TRACE(name);
        const std::string doc = fixture(name);
        // If no '>' is found, npos + 1 wraps to 0: the loop is skipped, and the check after it
        // fails because an empty document counts as truncated.
        const size_t complete = doc.rfind('>') + 1;  // the root's end tag ends here
        for (size_t n = 0; n < complete; ++n) {
            Outcome o = whole(doc.substr(0, n));
            ASSERT_NE(o.status, VX_OK) << "prefix of " << n << " bytes passed";
            // VX_E_ENDOFDATA is the answer to input after a finished document, as
            // ParseAfterTheEndAnswersEndOfData shows, so a document that stops early must not be
            // reported with it.
            ASSERT_NE(o.status, VX_E_ENDOFDATA);
            // Holds even for the prefix of zero bytes: the line is 1 before anything has been
            // read.
            ASSERT_GT(o.line, 0);
        }
        EXPECT_EQ(whole(doc.substr(0, complete)).status, VX_OK);
    }
    Outcome o = whole("<ListBucketResult><Contents><Key>a</Key>");
    EXPECT_EQ(o.status, VX_EXML_E_TRUNCATED);
    EXPECT_EQ(o.line, 1);
    EXPECT_EQ(whole("").status, VX_EXML_E_TRUNCATED);
    EXPECT_EQ(whole("<Error><Co").status, VX_EXML_E_TRUNCATED);
}

// ---- names, empty elements and text ---------------------------------------

TEST_F(XmlTest, NamesAreLocalWhateverTheNamespace) {
    // The URIs contain and end in "/", the same character config() sets as separator, so cutting a
    // name at the first "/" would give the wrong part. Mode 0 keeps the prefix as written, so
    // s3:Key stays "s3:Key".
    struct Case {
        const char *doc;
        uint32_t mode;
        std::vector<std::string> events;
    } cases[] = {
        {"<a xmlns='http://s3.amazonaws.com/doc/2006-03-01/'><b>x</b></a>", VX_EXML_NS_LOCAL,
         {"S:a", "S:b", "T:x", "E:b", "E:a"}},
        {"<s3:a xmlns:s3='urn:x/y/'><s3:Key>k</s3:Key><plain/></s3:a>", VX_EXML_NS_LOCAL,
         {"S:a", "S:Key", "T:k", "E:Key", "S:plain/", "E:a"}},
        {"<s3:a xmlns:s3='urn:x'><s3:Key>k</s3:Key></s3:a>", 0,
         {"S:s3:a", "S:s3:Key", "T:k", "E:s3:Key", "E:s3:a"}},
        {"<Encoding-Type>url</Encoding-Type>", VX_EXML_NS_LOCAL,
         {"S:Encoding-Type", "T:url", "E:Encoding-Type"}},
    };
    for (const auto &c : cases) {
        Outcome o = whole(c.doc, VX_EXML_EMPTY_ELEMENTS, c.mode);
        EXPECT_EQ(o.status, VX_OK) << c.doc;
        EXPECT_EQ(o.events, c.events) << c.doc;
    }
    // The other cases with a prefix declare it. Here s3 is bound to nothing, and the parser must
    // fail rather than hand out the name.
    EXPECT_EQ(whole("<s3:a><b/></s3:a>").status, VX_EXML_E_SYNTAX) << "unbound prefix";
}

TEST_F(XmlTest, EmptyElementsDoNotPopTheirParent) {
    // What counts is how the tag is written: <e></e> has no content either but gives a start and
    // an end. A "/" or "/>" inside a quoted attribute value must not make the tag empty. With
    // flags 0 even <b/> is reported as a start and an end, without the slash.
    struct Case {
        const char *doc;
        uint32_t flags;
        std::vector<std::string> events;
    } cases[] = {
        {"<a><b/><c /><d\t/><e></e></a>", VX_EXML_EMPTY_ELEMENTS,
         {"S:a", "S:b/", "S:c/", "S:d/", "S:e", "E:e", "E:a"}},
        {"<a><b attr='x/'/><c attr=\"/>\">t</c></a>", VX_EXML_EMPTY_ELEMENTS,
         {"S:a", "S:b/", "S:c", "T:t", "E:c", "E:a"}},
        {"<a/>", VX_EXML_EMPTY_ELEMENTS, {"S:a/"}},
        {"<a><b/></a>", 0, {"S:a", "S:b", "E:b", "E:a"}},
    };
    for (const auto &c : cases) {
        std::string doc = c.doc;
        Outcome o = whole(doc, c.flags);
        EXPECT_EQ(bytes(doc, c.flags).events, c.events) << doc;
        EXPECT_EQ(o.status, VX_OK) << doc;
        EXPECT_EQ(o.events, c.events) << doc;
        EXPECT_FALSE(o.stackBroken) << doc;
        EXPECT_TRUE(o.stackEmpty) << doc;
        // Among these offsets is the one between "/" and ">", where the piece that ends the tag no
        // longer contains the slash.
        for (size_t cut = 0; cut <= doc.size(); ++cut)
            EXPECT_EQ(run(doc, {cut}, c.flags).events, c.events) << doc << " cut " << cut;
    }
    // A start tag far longer than the parser's context keeps its "/>".
    const std::string longTag = "<a><b v='" + std::string(5000, 'x') + "'/><c/></a>";
    const std::vector<std::string> expected = {"S:a", "S:b/", "S:c/", "E:a"};
    EXPECT_EQ(whole(longTag).events, expected);
    EXPECT_EQ(bytes(longTag).events, expected);
    // The document is 5020 bytes long, so trying every offset would take 5021 parses; steps of 97
    // take 52, the last at 4947. The split between "/" and ">" at the end of the long tag is
    // covered by the one byte run above.
    for (size_t cut = 0; cut <= longTag.size(); cut += 97)
        EXPECT_EQ(run(longTag, {cut}).events, expected) << "cut " << cut;
}

TEST_F(XmlTest, TextArrivesWithReferencesReplaced) {
    Recorder r;
    Outcome o = run("<a>x &lt;&gt;&amp;&apos;&quot; &#65;&#x42; <![CDATA[<raw & text>]]>\xE2\x82\xAC</a>",
                    {}, VX_EXML_EMPTY_ELEMENTS, VX_EXML_NS_LOCAL, &r);
    ASSERT_EQ(o.status, VX_OK);
    ASSERT_EQ(o.events.size(), 3u);
    // &#65; is A in decimal and &#x42; is B in hexadecimal. Inside the CDATA section "<" and "&"
    // are plain text, so they arrive unchanged and join the text around them.
    EXPECT_EQ(o.events[1], "T:x <>&'\" AB <raw & text>\xE2\x82\xAC");
    // A start, one text and an end would make exactly 3 calls, so more than 3 proves that the
    // joining was really exercised.
    EXPECT_GT(r.calls, 3) << "text came in several pieces, joined by the recorder";
}

TEST_F(XmlTest, Utf16InputGivesTheSameEvents) {
    std::string doc = "<a xmlns='urn:q'><b/><c>\xC3\xA9t\xC3\xA9</c></a>";
    std::string wide;  // UTF-16LE of doc (BMP only)
    for (size_t i = 0; i < doc.size();) {
        unsigned char b = doc[i];
        uint32_t cp = b;
        // This small decoder handles one and two byte sequences only, so doc must stay below
        // U+0800. For C3 A9, (0x03 << 6) | 0x29 gives 0xE9, which is written below as E9 00, low
        // byte first.
        if (b >= 0xC0) {
            cp = ((b & 0x1F) << 6) | (doc[i + 1] & 0x3F);
            i += 2;
        } else {
            ++i;
        }
        wide.push_back(static_cast<char>(cp & 0xFF));
        wide.push_back(static_cast<char>(cp >> 8));
    }
    // No byte order mark is written, so the encoding is known only from the configuration. Names
    // and text are still expected in UTF-8.
    Outcome o = run(wide, {}, VX_EXML_EMPTY_ELEMENTS, VX_EXML_NS_LOCAL, nullptr, VX_ENC_UTF16LE);
    ASSERT_EQ(o.status, VX_OK);
    const std::vector<std::string> expected = {"S:a", "S:b/", "S:c", "T:\xC3\xA9t\xC3\xA9",
                                               "E:c", "E:a"};
    EXPECT_EQ(o.events, expected);
}

TEST_F(XmlTest, DeepNestingIsNoProblemForTheParser) {
    std::string doc;
    for (int i = 0; i < 20000; ++i) doc += "<d>";
    doc += "x";
    for (int i = 0; i < 20000; ++i) doc += "</d>";
    Outcome o = whole(doc);
    EXPECT_EQ(o.status, VX_OK);
    // 20000 starts, one text and 20000 ends. Every start is pushed on the recorder's stack as
    // well, which lives on the heap and so does not limit the depth.
    EXPECT_EQ(o.events.size(), 40001u);
}

// ---- callbacks stop the parse ----------------------------------------------

TEST_F(XmlTest, CallbackStatusStopsTheParse) {
    const std::string doc = "<a>\n  <b>one</b>\n  <c>two</c>\n</a>";
    // Fed whole, the first six calls are S:a, the line break, the indent, S:b, "one" and E:b, so
    // the failure is provoked in each of the three callbacks.
    for (int failAt = 1; failAt <= 6; ++failAt) {
        for (bool oneByte : {false, true}) {
            Recorder r;
            r.failAtCall = failAt;
            r.failWith = 0x803fc003;
            std::vector<size_t> cuts;
            // Stops one short of doc.size(), so the last byte itself travels in the final call,
            // unlike in bytes().
            if (oneByte)
                for (size_t i = 1; i < doc.size(); ++i) cuts.push_back(i);
            Outcome o = run(doc, cuts, VX_EXML_EMPTY_ELEMENTS, VX_EXML_NS_LOCAL, &r);
            EXPECT_EQ(o.status, 0x803fc003u) << failAt;
            EXPECT_EQ(o.calls, failAt) << "no callback after the failing one";
            EXPECT_GE(o.line, 1);
        }
    }
    // The place of the failing element, and the status kept afterwards.
    Recorder r;
    r.failAtCall = 4;  // S:a, T "\n", T "  ", S:b: fails at the start of b
    r.failWith = 0x803fc009;
    vxExmlConfiguration c = config(r);
    VXExmlParser *parser = xml->vxExmlCreateParser(xml, &c, pool, "vxs3xml");
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(xml->vxExmlParse(xml, parser, doc.data(), doc.size(), 0), 0x803fc009u);
    EXPECT_EQ(xml->vxExmlLine(xml, parser), 2);
    EXPECT_EQ(xml->vxExmlColumn(xml, parser), 3);
    // Once a callback has failed the parser is finished: new input is not looked at, the same
    // status comes back, and the call count stays at 4.
    EXPECT_EQ(xml->vxExmlParse(xml, parser, "<x/>", 4, 0), 0x803fc009u);
    EXPECT_EQ(r.calls, 4);
    reinterpret_cast<vxObjectHeader *>(parser)->release(parser);
}

TEST_F(XmlTest, ParseAfterTheEndAnswersEndOfData) {
    Recorder r;
    vxExmlConfiguration c = config(r);
    VXExmlParser *parser = xml->vxExmlCreateParser(xml, &c, pool, "vxs3xml");
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(xml->vxExmlParse(xml, parser, "<a>", 3, 1), VX_OK);
    EXPECT_EQ(xml->vxExmlParse(xml, parser, "</a>", 4, 1), VX_OK);
    // The end may be announced with a null pointer as long as the length is 0. Only this call
    // completes the document, although the root was already closed by the one before.
    EXPECT_EQ(xml->vxExmlParse(xml, parser, nullptr, 0, 0), VX_OK);
    EXPECT_EQ(xml->vxExmlParse(xml, parser, "<b/>", 4, 0), VX_E_ENDOFDATA);
    // The start and the end of a. The rejected <b/> must not reach the handler.
    EXPECT_EQ(r.calls, 2);
    reinterpret_cast<vxObjectHeader *>(parser)->release(parser);
}

// ---- malformed input ---------------------------------------------------------

TEST_F(XmlTest, MalformedDocuments) {
    // The place is where the parser can first tell that something is wrong, which is often past
    // the start of the construct. In "<b></a>" the end tag begins in column 4 but its name, which
    // does not match, is in 6; a bare "&" in column 6 is reported at the blank after it, in 7.
    // Entity errors point at the "&" itself. The NUL case gives its length, 8, because a plain
    // literal would end at the NUL.
    const BadCase cases[] = {
        {"mismatched end tag", "<a>\n<b></a>", VX_EXML_E_SYNTAX, 2, 6},
        {"junk after the root", "<a/>\njunk", VX_EXML_E_SYNTAX, 2, 1},
        {"two roots", "<a/><b/>", VX_EXML_E_SYNTAX, 1, 5},
        {"attribute without quotes", "<a b=c/>", VX_EXML_E_SYNTAX, 1, 6},
        {"duplicate attribute", "<a b='1' b='2'/>", VX_EXML_E_SYNTAX, 1, 10},
        {"stray <", "<a><</a>", VX_EXML_E_SYNTAX, 1, 5},
        {"bare &", "<a>x & y</a>", VX_EXML_E_SYNTAX, 1, 7},
        {"text before the root", "hello<a/>", VX_EXML_E_SYNTAX, 1, 6},
        {"declaration not at the start", "\n<?xml version='1.0'?><a/>", VX_EXML_E_SYNTAX, 2, 1},
        {"undefined entity", "<a>&lol;</a>", VX_EXML_E_ENTITY, 1, 4},
        {"character reference to NUL", "<a>&#0;</a>", VX_EXML_E_ENTITY, 1, 4},
        {"character reference out of range", "<a>&#x110000;</a>", VX_EXML_E_ENTITY, 1, 4},
        {"control character", "<a>\x01</a>", VX_EXML_E_SYNTAX, 1, 4},
        {"non-character U+FFFE", "<a>\xEF\xBF\xBE</a>", VX_EXML_E_SYNTAX, 1, 4},
        {"NUL byte", std::string("<a>\0</a>", 8), VX_EXML_E_SYNTAX, 1, 4},
    };
    for (const auto &c : cases) checkBad(c, true);
}

TEST_F(XmlTest, InvalidUtf8) {
    // The place is the first byte of the bad sequence. In the case after valid multibyte text,
    // "<a>" and three characters fill columns 1 to 6, so the error is in column 7, although 12
    // bytes precede it. A sequence left incomplete at the end of the document is an encoding
    // error, not a truncation; at the end of a mere piece it has to wait for the next one.
    const BadCase cases[] = {
        {"byte FF in text", "<a>ok\xFF</a>", VX_EXML_E_ENCODING, 1, 6},
        {"bad continuation", "<a>\n\xC3\x28</a>", VX_EXML_E_ENCODING, 2, 1},
        {"overlong slash", "<a>\xC0\xAF</a>", VX_EXML_E_ENCODING, 1, 4},
        {"overlong three bytes", "<a>\xE0\x80\xAF</a>", VX_EXML_E_ENCODING, 1, 4},
        {"surrogate", "<a>x\xED\xA0\x80</a>", VX_EXML_E_ENCODING, 1, 5},
        {"above U+10FFFF", "<a>\xF4\x90\x80\x80</a>", VX_EXML_E_ENCODING, 1, 4},
        {"lone continuation", "<a>\x80</a>", VX_EXML_E_ENCODING, 1, 4},
        {"in a name", "<a\xFF/>", VX_EXML_E_ENCODING, 1, 3},
        {"in an attribute", "<a b='\xC3'/>", VX_EXML_E_ENCODING, 1, 7},
        {"after valid multibyte text", "<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82</a>",
         VX_EXML_E_ENCODING, 1, 7},
        {"cut at the end", "<a>\xE2\x82", VX_EXML_E_ENCODING, 1, 4},
    };
    for (const auto &c : cases) checkBad(c, true);
}

// ---- document type declarations ----------------------------------------------

TEST_F(XmlTest, DocumentTypeDeclarationsAreRefused) {
    std::string laughs =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE lolz [\n"
        " <!ENTITY lol \"lol\">\n"
        " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n";
    // Each level names the one below ten times, so lol1 stands for 10 copies of "lol" and lol9 for
    // 10 to the 9th, about three billion bytes of text from a document of about a kilobyte.
    for (int i = 2; i <= 9; ++i) {
        std::string prev = "&lol" + std::to_string(i - 1) + ";";
        std::string body;
        for (int k = 0; k < 10; ++k) body += prev;
        laughs += " <!ENTITY lol" + std::to_string(i) + " \"" + body + "\">\n";
    }
    laughs += "]>\n<lolz>&lol9;</lolz>\n";

    // The refusal comes at the "[" that opens the internal subset, or at the closing ">" when
    // there is none: "<!DOCTYPE lolz [" has its bracket in column 16, "<!DOCTYPE a>" its end in
    // column 12. No entity has been declared by then, so none can be expanded or fetched.
    const BadCase cases[] = {
        {"billion laughs", laughs, VX_EXML_E_DTD, 2, 16},
        {"plain doctype", "<!DOCTYPE a><a/>", VX_EXML_E_DTD, 1, 12},
        {"external subset", "<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a>&x;</a>", VX_EXML_E_DTD,
         1, 40},
        {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><a>&x;</a>",
         VX_EXML_E_DTD, 1, 13},
        {"parameter entity",
         "<!DOCTYPE a [<!ENTITY % p SYSTEM 'http://127.0.0.1:1/x'> %p;]><a/>", VX_EXML_E_DTD, 1,
         13},
    };
    // The limit leaves out only the long entity document, whose cuts would each need another
    // parse; the run below feeds it byte by byte instead.
    for (const auto &c : cases) checkBad(c, c.doc.size() < 200);

    // One byte at a time the bomb stops as soon as its declaration starts:
    // no element or text ever reaches the handler.
    Recorder r;
    std::vector<size_t> cuts;
    for (size_t i = 1; i < laughs.size(); ++i) cuts.push_back(i);
    Outcome o = run(laughs, cuts, VX_EXML_EMPTY_ELEMENTS, VX_EXML_NS_LOCAL, &r);
    EXPECT_EQ(o.status, VX_EXML_E_DTD);
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(o.line, 2);
}

}  // namespace
