// The host's scanner and parser over the grammar of PROC BKT: the nodes each
// statement form builds, error recovery at the next ";", the masking of
// secret values, and the split of a script into steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "grammar.h"
#include "parser.h"
#include "script.h"

namespace {

// Stands in for the host side of a parse: it hands out the memory the parser asks for and keeps
// the messages. Blocks are freed together in the destructor, so anything built in them may be read
// only while the sink lives.
class Sink final : public vxhost::ParseSink {
public:
    ~Sink() override {
        for (void *p : blocks) std::free(p);
    }
    // Returns zeroed memory, so a field that the parser leaves unset reads as zero or null. A
    // failed calloc is recorded too, which does no harm because free accepts null.
    void *allocate(size_t size) override {
        void *p = std::calloc(1, size);
        blocks.push_back(p);
        return p;
    }
    // The severity is dropped and the lines are joined by newlines, so tests look for messages by
    // substring.
    void say(vxhost::Severity, const std::string &line) override { said += line + "\n"; }
    std::vector<void *> blocks;
    std::string said;
};

// Fills one control block on first use and shares it, read-only, between the tests. The block is
// zeroed before bktGrammarFill writes its tables into it.
const bktParseControl &control() {
    static const bktParseControl c = [] {
        bktParseControl p{};
        bktGrammarFill(&p);
        return p;
    }();
    return c;
}

// Keeps the sink beside the node pointers so that the parser's memory outlives the parse call. It
// is filled in place through a reference: a copy would hold the same block pointers and free them
// a second time.
struct Parsed {
    int errors = 0;
    std::vector<const bktStatementNode *> nodes;
    Sink sink;
};

void parse(const std::string &text, Parsed &out, int mode = 0) {
    bktProcState state{};
    out.errors = vxhost::parseStep(control(), text, 1, mode, &state, out.sink);
    // The count returned and the count left in the state must agree, whichever one a caller reads.
    EXPECT_EQ(out.errors, state.errorCount);
    for (const bktStatementNode *n = state.statements; n; n = n->next) out.nodes.push_back(n);
}

// The keyword field is eight bytes padded with blanks and need not end in a NUL, so it is copied
// by count and then trimmed. "GET" plus five blanks has its last non-blank at index 2 and gives
// three characters. An all-blank field gives npos + 1, which wraps to 0 and yields an empty
// string.
std::string keyword(const bktStatementNode *n) {
    std::string k(n->keyword, 8);
    return k.substr(0, k.find_last_not_of(' ') + 1);
}

// Shows an unfilled slot as "<empty>", which keeps it apart from a value of length zero. The text
// is taken by its counted length.
std::string slot(const bktStatementNode *n, int i) {
    const bktValueSlot &v = n->values[i];
    if (v.kind == BKT_VALUE_EMPTY) return "<empty>";
    return std::string(v.text ? v.text : "", v.length);
}

TEST(Parser, TablesAreUsable) { EXPECT_TRUE(vxhost::validControl(control())); }

// Each statement form: keyword, flags, and the slots it fills.
TEST(Parser, StatementFormsBuildTheirNodes) {
    // Each pair is a slot number and the text expected there. Slots that a row doesn't list are
    // not checked.
    struct Case {
        const char *text;
        const char *keyword;
        uint8_t flags;
        std::vector<std::pair<int, const char *>> slots;
    };
    // Slot numbers follow the role of a value, not its place in the text: COPY SRCKEY=a '/b/s'
    // ENCKEY=b '/b/d' fills slots 2, 0, 3 and 1 in reading order. A repeated option keeps its last
    // value, so keyid='a' keyid='b' leaves "b". A doubled quote inside a string stands for one. An
    // unknown statement is no error; its keyword is cut to eight letters and keeps its lower case.
    const Case cases[] = {
        {"BKT KEYID='k' SECRET=\"s\" SESSION='t' REGION=EUIRELAND CONFIG='c' PROFILE='p' "
         "AWSCONFIG='a' NOSSL;",
         "BKT", 0x80, {{0, "k"}, {1, "s"}, {2, "t"}, {3, "EUIRELAND"}, {4, "c"}, {5, "p"}, {6, "a"}}},
        {"bkt region='eu-west-1' keyid='a' keyid='b';", "BKT", 0, {{3, "eu-west-1"}, {0, "b"}}},
        {"GET '/b/k';", "GET", 0, {{0, "/b/k"}, {1, "<empty>"}}},
        {"get encKey=k1 '/b/k' 'local';", "GET", 0, {{2, "k1"}, {0, "/b/k"}, {1, "local"}}},
        {"PUT ENCKEY='my key' 'l' '/b/k';", "PUT", 0, {{2, "my key"}, {0, "l"}, {1, "/b/k"}}},
        {"GETDIR '/b/d/' 'x';", "GETDIR", 0, {{0, "/b/d/"}, {1, "x"}}},
        {"PUTDIR 'x' '/b/d';", "PUTDIR", 0, {{0, "x"}, {1, "/b/d"}}},
        {"INFO ENCKEY=list '/b/k';", "INFO", 0, {{2, "list"}, {0, "/b/k"}}},
        {"LIST;", "LIST", 0, {{0, "<empty>"}}},
        {"LIST _SHORT_ '/b/';", "LIST", 0x80, {{0, "/b/"}}},
        {"LIST '/b/' _short_;", "LIST", 0x80, {{0, "/b/"}}},
        {"COPY SRCKEY=a '/b/s' ENCKEY=b '/b/d';", "COPY", 0,
         {{2, "a"}, {0, "/b/s"}, {3, "b"}, {1, "/b/d"}}},
        {"DELETE '/b/k';", "DELETE", 0, {{0, "/b/k"}}},
        {"CREATE '/b';", "CREATE", 0, {{0, "/b"}}},
        {"DESTROY '/b';", "DESTROY", 0, {{0, "/b"}}},
        {"MKDIR '/b/d/';", "MKDIR", 0, {{0, "/b/d/"}}},
        {"RMDIR '/b/d/';", "RMDIR", 0, {{0, "/b/d/"}}},
        {"GETACCEL 'b';", "GETACCEL", 0, {{0, "b"}}},
        {"BUCKET 'b' ACCELERATE;", "BUCKET", 0x40, {{0, "b"}}},
        {"BUCKET 'b' NOACCELERATE;", "BUCKET", 0x20, {{0, "b"}}},
        {"ENCKEY LIST;", "ENCKEY", 0x08, {}},
        {"ENCKEY LIST NAME='K1';", "ENCKEY", 0x08, {{0, "K1"}}},
        {"ENCKEY ADD NAME='k' ID='arn' CONTEXT='c';", "ENCKEY", 0x04, {{0, "k"}, {1, "arn"}, {2, "c"}}},
        {"ENCKEY REPLACE NAME='k' HEXKEY='00ff' ALGORITHM='AES256' KEY='x';", "ENCKEY", 0x10,
         {{0, "k"}, {4, "00ff"}, {5, "AES256"}, {3, "x"}}},
        {"ENCKEY REMOVE NAME='k';", "ENCKEY", 0x02, {{0, "k"}}},
        {"frobnicate 'x' y = 3 nossl;", "frobnica", 0, {}},
        {"PUT 'it''s' \"say \"\"hi\"\"\";", "PUT", 0, {{0, "it's"}, {1, "say \"hi\""}}},
        {"/* note */ CREATE /* x */ '/b' /* y */ ;", "CREATE", 0, {{0, "/b"}}},
    };
    for (const Case &c : cases) {
        Parsed p;
        parse(c.text, p);
        ASSERT_EQ(p.errors, 0) << c.text << "\n" << p.sink.said;
        // Has to stop the test on a wrong count, because nodes[0] is read next.
        ASSERT_EQ(p.nodes.size(), 1u) << c.text;
        EXPECT_EQ(keyword(p.nodes[0]), c.keyword) << c.text;
        EXPECT_EQ(p.nodes[0]->flags, c.flags) << c.text;
        for (const auto &[i, v] : c.slots) EXPECT_EQ(slot(p.nodes[0], i), v) << c.text << " slot " << i;
    }
}

// Statements the grammar refuses, each with its "expecting" text; the
// statements around them still become nodes.
TEST(Parser, ErrorsRecoverAtTheNextSemicolon) {
    struct Case {
        const char *text;
        const char *message;
    };
    // Messages are matched by substring, so some rows give only the "expecting" half.
    const Case cases[] = {
        {"BKT FOO='x';", "found a name, expecting \";\", AWSCONFIG"},
        {"BKT KEYID 'x';", "found a quoted string, expecting ="},
        {"BKT REGION=nowhere;", "expecting a region name or a quoted string"},
        {"GET;", "found \";\", expecting a quoted string or ENCKEY"},
        {"PUT 'a';", "found \";\", expecting a quoted string"},
        {"BUCKET 'b';", "expecting ACCELERATE or NOACCELERATE"},
        {"ENCKEY ADD NAME='k' ID='a' KEY='b';", "found KEY, expecting \";\", CONTEXT or ID"},
        {"ENCKEY ADD NAME='k';", "expecting ALGORITHM, CONTEXT, HEXKEY, ID or KEY"},
        {"LIST /b/;", "a character that begins no token"},
        {"'x';", "expecting a statement"},
        {"CREATE 'b;", "a quoted string that is never closed"},
        {"CREATE 'b'; /* open", "a comment that is never closed"},
    };
    for (const Case &c : cases) {
        Parsed p;
        // The tail reacts with an unclosed string: in CREATE 'b; ; DELETE '/a/k'; the quote before
        // /a/k closes the string, and the last quote opens one that has no end. The unclosed
        // comment runs over the whole tail. That is why only the leading CREATE is checked as a
        // surviving node.
        parse(std::string("CREATE '/a'; ") + c.text + " ; DELETE '/a/k';", p);
        EXPECT_GE(p.errors, 1) << c.text;
        EXPECT_NE(p.sink.said.find(c.message), std::string::npos) << c.text << "\n" << p.sink.said;
        ASSERT_GE(p.nodes.size(), 1u) << c.text;
        EXPECT_EQ(keyword(p.nodes[0]), "CREATE") << c.text;
    }
    // A missing ";" at the end of the step.
    {
        Parsed p;
        parse("CREATE 'b'", p);
        EXPECT_EQ(p.errors, 1);
        EXPECT_NE(p.sink.said.find("found the end of the step, expecting \";\""),
                  std::string::npos)
            << p.sink.said;
    }
    // A missing ";" swallows the next statement; the one after it is read.
    Parsed p;
    parse("BKT KEYID='x'\n CREATE '/b';\n DELETE '/b/k';", p);
    EXPECT_EQ(p.errors, 1);
    ASSERT_EQ(p.nodes.size(), 1u);
    EXPECT_EQ(keyword(p.nodes[0]), "DELETE");
    EXPECT_NE(p.sink.said.find("line 2 column 2: found CREATE"), std::string::npos) << p.sink.said;
}

// Secret values reach neither the echoed text, the traces nor the errors.
TEST(Parser, SecretValuesAreNeverShown) {
    // Two of the secrets sit in broken statements: Echo5 has no "=" before it and Foxtrot6 has no
    // closing quote. Masking therefore can't depend on the statement being accepted.
    const std::string text =
        "BKT SECRET='Alpha1' SESSION=\"Bravo2\" KEYID='Visible';\n"
        "ENCKEY ADD NAME='k' KEY='Charlie3' ALGORITHM='x';\n"
        "ENCKEY ADD NAME='h' HEXKEY='Delta4';\n"
        "BKT SECRET Echo5;\n"
        "INFO 'AK:Golf7@test:/b/k';\n"
        "BKT SECRET='Foxtrot6\n";
    Parsed p;
    parse(text, p, 3);
    const std::string masked = vxhost::maskSecrets(control(), text);
    for (const char *secret : {"Alpha1", "Bravo2", "Charlie3", "Delta4", "Echo5", "Foxtrot6", "Golf7"}) {
        EXPECT_EQ(p.sink.said.find(secret), std::string::npos) << secret;
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret << "\n" << masked;
    }
    // Shows that the parse did echo values; with an empty sink the loop above would pass without
    // testing anything.
    EXPECT_NE(p.sink.said.find("'Visible'"), std::string::npos);
    // The mask is eight stars for the six letters of Alpha1, and also for the five of Golf7 below,
    // so it doesn't give away the length.
    EXPECT_NE(masked.find("SECRET='********'"), std::string::npos) << masked;
    // Masking keeps the line count, even past the string that is never closed.
    EXPECT_EQ(std::count(masked.begin(), masked.end(), '\n'), 6) << masked;
    EXPECT_NE(masked.find("INFO 'AK:********@test:/b/k'"), std::string::npos) << masked;
    // A path is masked where a colon comes before the "@". The first path has no colon and the
    // second has its colon after the "@", so both come back unchanged.
    EXPECT_EQ(vxhost::maskPathSecret("/b/k@x"), "/b/k@x");
    EXPECT_EQ(vxhost::maskPathSecret("AK@test:/b"), "AK@test:/b");
}

// A step of more tokens or statements than the parser takes is refused.
TEST(Parser, HugeStepsAreRefused) {
    Parsed p;
    // One ";" more than the token limit also passes the lower statement limit, so this single
    // input brings out both messages.
    parse(std::string(vxhost::kMaxTokens + 1, ';'), p);
    EXPECT_GE(p.errors, 1);
    EXPECT_NE(p.sink.said.find("more than 1000000 tokens"), std::string::npos);
    EXPECT_NE(p.sink.said.find("more than 100000 statements"), std::string::npos);
    EXPECT_TRUE(p.nodes.empty());
}

TEST(Script, StepsStartAtProcBktLines) {
    std::vector<vxhost::ScriptStep> steps;
    std::string problem;
    ASSERT_TRUE(vxhost::splitScript("/* c */\n\n  proc  bkt nossl;\nCREATE 'b';\nPROC BKTX;\n"
                                    "PROC BKT;",
                                    steps, problem))
        << problem;
    // The third line opens the first step, since case, leading blanks and the doubled blank don't
    // matter. PROC BKTX is no boundary because the name must match as a whole word, so it stays in
    // the first step's text. Each text starts at the procedure name, without PROC.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].line, 3);
    EXPECT_EQ(steps[0].text, "bkt nossl;\nCREATE 'b';\nPROC BKTX;\n");
    EXPECT_EQ(steps[1].line, 6);
    EXPECT_EQ(steps[1].text, "BKT;");
    // Refused are a statement ahead of the first step, a script of comments alone and an empty
    // script.
    EXPECT_FALSE(vxhost::splitScript("CREATE 'b';\nPROC BKT;", steps, problem));
    EXPECT_FALSE(vxhost::splitScript("/* only */\n", steps, problem));
    EXPECT_FALSE(vxhost::splitScript("", steps, problem));
}

}  // namespace
