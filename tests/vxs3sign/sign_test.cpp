// The Signature Version 4 core: the encoder, the canonical query, header
// folding and refusals, a published vector, and a table of requests signed
// byte for byte like botocore's S3 signer (oracle.py, run by the test).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "digest.h"
#include "vxs3sign.h"

namespace {

using vxs3sign::Header;

// The HTTP client's own digest code.
class TestDigests : public vxs3sign::Digests {
public:
    vxStatus sha256(const void *data, size_t length, uint8_t digest[32]) const override {
        wbdigest::sha256(data, length, digest);
        return VX_OK;
    }
    vxStatus hmacSha256(const void *key, size_t keyLength, const void *message,
                        size_t messageLength, uint8_t digest[32]) const override {
        wbdigest::hmacSha256(key, keyLength, message, messageLength, digest);
        return VX_OK;
    }
};

// A digest engine that fails at the n-th call.
class FailingDigests : public TestDigests {
public:
    explicit FailingDigests(int failAt) : failAt_(failAt) {}
    vxStatus sha256(const void *d, size_t n, uint8_t out[32]) const override {
        return ++calls_ == failAt_ ? VX_E_NOMEM : TestDigests::sha256(d, n, out);
    }
    vxStatus hmacSha256(const void *k, size_t kn, const void *m, size_t mn,
                        uint8_t out[32]) const override {
        return ++calls_ == failAt_ ? VX_E_NOMEM : TestDigests::hmacSha256(k, kn, m, mn, out);
    }

private:
    int failAt_;
    mutable int calls_ = 0;
};

std::string sha256Hex(std::string_view data) {
    uint8_t d[32];
    wbdigest::sha256(data.data(), data.size(), d);
    return vxs3sign::hexLower(d, 32);
}

// ---- encoder ------------------------------------------------------------------

TEST(UriEncode, KeepsOnlyUnreservedAndSlashInPaths) {
    struct Row {
        std::string in;
        bool keepSlash;
        std::string out;
    } rows[] = {
        {"AZaz09-_.~", false, "AZaz09-_.~"},
        {"/a/b/", true, "/a/b/"},
        {"/a/b/", false, "%2Fa%2Fb%2F"},
        {"a b", true, "a%20b"},
        {"a:b+c=d", true, "a%3Ab%2Bc%3Dd"},
        {"%", true, "%25"},
        {"?#&", true, "%3F%23%26"},
        {"caf\xc3\xa9", true, "caf%C3%A9"},
        {"\xf0\x9f\x98\x80", true, "%F0%9F%98%80"},
        {std::string("\x00\x7f\xff", 3), true, "%00%7F%FF"},
        {"", true, ""},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vxs3sign::uriEncode(r.in, r.keepSlash), r.out) << r.in;
}

TEST(UriEncode, DecodeTakesOnlyWholeTriplets) {
    EXPECT_EQ(vxs3sign::percentDecode("a%20b%2fc"), "a b/c");
    EXPECT_EQ(vxs3sign::percentDecode("100%"), "100%");
    EXPECT_EQ(vxs3sign::percentDecode("%4"), "%4");
    EXPECT_EQ(vxs3sign::percentDecode("%zz%41"), "%zzA");
    EXPECT_EQ(vxs3sign::percentDecode("a+b"), "a+b");
}

TEST(CanonicalQuery, KeepsEveryPairSortedAndStrictlyEncoded) {
    struct Row {
        const char *in;
        const char *out;
    } rows[] = {
        {"", ""},
        {"&", ""},
        {"uploads", "uploads="},
        {"b=2&a=1", "a=1&b=2"},
        {"a=2&a=1", "a=1&a=2"},                       // both kept, by value
        {"a=1&a=1", "a=1&a=1"},
        {"prefix=a+b/c=d", "prefix=a%2Bb%2Fc%3Dd"},   // first "=" splits
        {"prefix=caf%c3%a9", "prefix=caf%C3%A9"},     // lower-case hex written again
        {"prefix=caf\xc3\xa9", "prefix=caf%C3%A9"},   // raw bytes encoded
        {"p=a%20b&p=a b", "p=a%20b&p=a%20b"},
        {"x=%zz", "x=%25zz"},
        {"list-type=2&delimiter=%2F&prefix=", "delimiter=%2F&list-type=2&prefix="},
        {"partNumber=10&uploadId=a~b", "partNumber=10&uploadId=a~b"},
        {"B=1&a=1", "B=1&a=1"},                       // byte order: upper case first
        {"a&&b=", "a=&b="},
    };
    for (const Row &r : rows) EXPECT_EQ(vxs3sign::canonicalQuery(r.in), r.out) << r.in;
}

TEST(HeaderValues, TrimmedAndFolded) {
    struct Row {
        const char *in;
        const char *out;
    } rows[] = {
        {"plain", "plain"},
        {"  lead", "lead"},
        {"trail \t ", "trail"},
        {"a   b\t\tc", "a b c"},
        {"\t", ""},
        {"", ""},
        {"caf\xc3\xa9  ok", "caf\xc3\xa9 ok"},
    };
    for (const Row &r : rows) {
        std::string out = "unchanged";
        ASSERT_TRUE(vxs3sign::canonicalHeaderValue(r.in, out)) << r.in;
        EXPECT_EQ(out, r.out) << r.in;
    }
    for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"),
                            std::string("a\x7f"), std::string("a\0b", 3),
                            std::string("\x1b[31m")}) {
        std::string out = "unchanged";
        EXPECT_FALSE(vxs3sign::canonicalHeaderValue(bad, out));
        EXPECT_EQ(out, "unchanged");
    }
}

TEST(HeaderNames, TokensOnly) {
    for (const char *good : {"host", "X-Amz-Meta-MyName", "x-amz-meta-a.b_c~d", "Content-MD5"})
        EXPECT_TRUE(vxs3sign::validHeaderName(good)) << good;
    for (const char *bad : {"", "a b", "a:b", "a\r\nb", "caf\xc3\xa9", "a(b)"})
        EXPECT_FALSE(vxs3sign::validHeaderName(bad)) << bad;
}

// ---- signing ------------------------------------------------------------------

struct Case {
    std::string name;
    std::string method = "GET";
    std::string host = "examplebucket.s3.amazonaws.com";
    std::string path = "/";
    std::string query;
    std::vector<Header> headers;
    std::string token;
    std::string body;
    std::string amzDate = "20130524T000000Z";
    std::string region = "us-east-1";
    std::string keyId = "AKIAIOSFODNN7EXAMPLE";
    std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
};

struct Signed {
    vxStatus status = 0;
    std::string cr, sts, sig, auth, logged;
};

// Signs a case the way the request preparer does: the payload hash and the
// date go in as headers, the session token as x-amz-security-token.
Signed signCase(const Case &c) {
    vxs3sign::SigningInput in;
    std::string hash = sha256Hex(c.body);
    std::string stamp = c.amzDate.substr(0, 8);
    in.method = c.method;
    in.path = c.path;
    in.query = c.query;
    in.headers = c.headers;
    in.headers.push_back({"Host", c.host});
    in.headers.push_back({"x-amz-date", c.amzDate});
    in.headers.push_back({"x-amz-content-sha256", hash});
    if (!c.token.empty()) in.headers.push_back({"x-amz-security-token", c.token});
    in.payloadHash = hash;
    in.amzDate = c.amzDate;
    in.dateStamp = stamp;
    in.region = c.region;
    in.keyId = c.keyId;
    in.secret = c.secret;
    vxs3sign::SigningResult r;
    Signed s;
    s.status = vxs3sign::sign(in, TestDigests(), r);
    s.cr = r.canonicalRequest;
    s.sts = r.stringToSign;
    s.sig = r.signature;
    s.auth = r.authorization;
    s.logged = r.loggableCanonicalRequest;
    return s;
}

std::vector<Case> oracleCases() {
    std::vector<Case> cases;
    auto add = [&](Case c) { cases.push_back(std::move(c)); };
    {
        Case c;
        c.name = "published-range-get";
        c.path = "/test.txt";
        c.headers = {{"Range", "bytes=0-9"}};
        add(c);
    }
    {
        Case c;
        c.name = "bucket-list-root";
        c.host = "s3.amazonaws.com";
        add(c);
    }
    {
        Case c;
        c.name = "key-punctuation";
        c.path = "/bucket/dir/a:b+c=d e-f_g~h.txt";
        c.host = "127.0.0.1:9194";
        c.region = "test";
        add(c);
    }
    {
        Case c;
        c.name = "key-reserved-and-percent";
        c.path = "/k/100% sure?#&=;,@$!'()*[]";
        add(c);
    }
    {
        Case c;
        c.name = "key-two-byte-utf8";
        c.path = "/caf\xc3\xa9/na\xc3\xafve \xc3\xa9t\xc3\xa9.txt";
        add(c);
    }
    {
        Case c;
        c.name = "key-four-byte-utf8";
        c.path = "/emoji/\xf0\x9f\x98\x80\xf0\x9d\x84\x9e.bin";
        add(c);
    }
    {
        Case c;
        c.name = "meta-capitals-and-blanks";
        c.method = "PUT";
        c.path = "/m.txt";
        c.body = "hello world\n";
        c.headers = {{"X-Amz-Meta-MyName", "  Hello   World  "},
                     {"x-amz-meta-Tabbed", "a\t\tb"},
                     {"X-Amz-Storage-Class", "STANDARD"},
                     {"x-amz-acl", "private"}};
        add(c);
    }
    {
        Case c;
        c.name = "meta-utf8-value";
        c.method = "PUT";
        c.path = "/u";
        c.headers = {{"x-amz-meta-city", "Z\xc3\xbcrich \xf0\x9f\x8f\x94"}};
        add(c);
    }
    {
        Case c;
        c.name = "query-plus-slash-equals";
        c.query = "prefix=a+b/c=d&delimiter=/&list-type=2";
        add(c);
    }
    {
        Case c;
        c.name = "query-repeated-names";
        c.query = "a=2&b=x&a=1";
        add(c);
    }
    {
        Case c;
        c.name = "query-subresource";
        c.method = "POST";
        c.path = "/big.bin";
        c.query = "uploads";
        add(c);
    }
    {
        Case c;
        c.name = "query-part-upload";
        c.method = "PUT";
        c.path = "/big.bin";
        c.query = "uploadId=2~Ab_c-D.e&partNumber=10";
        c.body = std::string(1000, 'x');
        add(c);
    }
    {
        Case c;
        c.name = "query-pre-encoded";
        c.query = "prefix=caf%c3%a9%2Fdir&continuation-token=1%2BAbC%3D%3D&encoding-type=url";
        add(c);
    }
    {
        Case c;
        c.name = "query-utf8-raw";
        c.query = "prefix=\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80";
        add(c);
    }
    {
        Case c;
        c.name = "session-token";
        c.token = "FwoGZXIvYXdzEJr//////////wEaDH+token/with+slash=";
        c.region = "eu-west-1";
        c.host = "bucket.s3.eu-west-1.amazonaws.com";
        c.path = "/object";
        add(c);
    }
    {
        Case c;
        c.name = "put-md5-copy-source";
        c.method = "PUT";
        c.path = "/dest key";
        c.headers = {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="},
                     {"x-amz-copy-source", "/src/a%20b"},
                     {"x-amz-metadata-directive", "REPLACE"}};
        add(c);
    }
    {
        Case c;
        c.name = "secret-with-plus-and-slash";
        c.secret = "a+b/c=d+e/f==";
        c.keyId = "S3RVER";
        c.region = "test";
        c.host = "127.0.0.1:8000";
        c.path = "/b/k";
        add(c);
    }
    {
        Case c;
        c.name = "leap-day-late";
        c.amzDate = "20240229T235959Z";
        c.method = "DELETE";
        c.path = "/b/old";
        add(c);
    }
    return cases;
}

std::string hexOf(std::string_view s) { return vxs3sign::hexLower(s.data(), s.size()); }

std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Runs oracle.py over the cases; one map of fields per case, in order.
std::vector<std::map<std::string, std::string>> runOracle(const std::vector<Case> &cases) {
    char dir[] = "/tmp/vxs3signXXXXXX";
    if (!mkdtemp(dir)) return {};
    std::string input = std::string(dir) + "/cases.txt", output = std::string(dir) + "/out.txt";
    {
        std::ofstream f(input);
        for (const Case &c : cases) {
            f << "name=" << hexOf(c.name) << "\nmethod=" << hexOf(c.method)
              << "\nhost=" << hexOf(c.host) << "\npath=" << hexOf(c.path)
              << "\nquery=" << hexOf(c.query) << "\nbody=" << hexOf(c.body)
              << "\namzdate=" << hexOf(c.amzDate) << "\nregion=" << hexOf(c.region)
              << "\nkeyid=" << hexOf(c.keyId) << "\nsecret=" << hexOf(c.secret) << "\n";
            if (!c.token.empty()) f << "token=" << hexOf(c.token) << "\n";
            for (const Header &h : c.headers)
                f << "header=" << hexOf(h.name) << ":" << hexOf(h.value) << "\n";
            f << "\n";
        }
    }
    // Bounded: the oracle is killed after 60 seconds.
    std::string command = "timeout 60 python3 '" VX_S3SIGN_ORACLE "' < '" + input + "' > '" +
                          output + "'";
    int rc = std::system(command.c_str());
    std::vector<std::map<std::string, std::string>> results;
    if (rc == 0) {
        std::ifstream f(output);
        std::string line;
        std::map<std::string, std::string> current;
        while (std::getline(f, line)) {
            if (line.empty()) {
                if (!current.empty()) results.push_back(current);
                current.clear();
                continue;
            }
            auto eq = line.find('=');
            current[line.substr(0, eq)] = unhex(line.substr(eq + 1));
        }
        if (!current.empty()) results.push_back(current);
    }
    std::remove(input.c_str());
    std::remove(output.c_str());
    rmdir(dir);
    return results;
}

TEST(Sign, PublishedVector) {
    // The GET-object example of the service's Signature Version 4 documentation.
    Case c;
    c.path = "/test.txt";
    c.headers = {{"Range", "bytes=0-9"}};
    Signed s = signCase(c);
    ASSERT_EQ(s.status, VX_OK);
    EXPECT_EQ(s.cr,
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
              "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(s.sts,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(s.sig, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(s.auth,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request,SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(Sign, MatchesBotocoreByteForByte) {
    std::vector<Case> cases = oracleCases();
    auto expected = runOracle(cases);
    ASSERT_EQ(expected.size(), cases.size()) << "oracle.py did not answer every case";
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        auto &e = expected[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(e["name"], c.name);
        ASSERT_EQ(e.count("error"), 0u) << e["error"];
        Signed s = signCase(c);
        ASSERT_EQ(s.status, VX_OK);
        EXPECT_EQ(s.cr, e["cr"]);
        EXPECT_EQ(s.sts, e["sts"]);
        EXPECT_EQ(s.sig, e["sig"]);
        // botocore separates the Authorization parts with ", ".
        std::string auth = e["auth"];
        for (size_t p; (p = auth.find(", ")) != std::string::npos;) auth.erase(p + 1, 1);
        EXPECT_EQ(s.auth, auth);
    }
}

TEST(Sign, IntermediatesAreConsistent) {
    Case c;
    c.path = "/a b";
    c.query = "z=1&y";
    vxs3sign::SigningInput in;
    std::string hash = sha256Hex("");
    in.method = "GET";
    in.path = c.path;
    in.query = c.query;
    in.headers = {{"host", "h"}, {"x-amz-date", c.amzDate}};
    in.payloadHash = hash;
    in.amzDate = c.amzDate;
    in.dateStamp = "20130524";
    in.region = "us-east-1";
    in.keyId = "K";
    in.secret = "S";
    vxs3sign::SigningResult r;
    ASSERT_EQ(vxs3sign::sign(in, TestDigests(), r), VX_OK);
    EXPECT_EQ(r.canonicalUri, "/a%20b");
    EXPECT_EQ(r.canonicalQuery, "y=&z=1");
    EXPECT_EQ(r.signedHeaders, "host;x-amz-date");
    EXPECT_EQ(r.scope, "20130524/us-east-1/s3/aws4_request");
    EXPECT_EQ(r.stringToSign.substr(r.stringToSign.size() - 64), sha256Hex(r.canonicalRequest));
    EXPECT_NE(r.authorization.find("Credential=K/" + r.scope + ","), std::string::npos);
    EXPECT_EQ(r.authorization.substr(r.authorization.size() - 64), r.signature);
    for (char ch : r.signature) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
}

TEST(Sign, EmptyOrRelativePathIsRooted) {
    for (const char *p : {"", "k"}) {
        Case c;
        c.path = p;
        Signed s = signCase(c);
        ASSERT_EQ(s.status, VX_OK);
        EXPECT_EQ(s.cr.substr(0, 5 + strlen(p)), std::string("GET\n/") + p);
    }
}

TEST(Sign, LoggedCanonicalRequestLeavesSecretsOut) {
    Case c;
    c.token = "TOKEN-SECRET-VALUE";
    c.headers = {{"x-amz-server-side-encryption-customer-key", "S0VZLUJZVEVTLUhFUkU="},
                 {"x-amz-server-side-encryption-customer-key-MD5", "TUQ1LURJR0VTVA=="},
                 {"x-amz-copy-source-server-side-encryption-customer-key", "U1JDLUtFWQ=="},
                 {"x-amz-copy-source-server-side-encryption-customer-key-md5", "U1JDLU1ENQ=="},
                 {"x-amz-server-side-encryption-customer-algorithm", "AES256"}};
    Signed s = signCase(c);
    ASSERT_EQ(s.status, VX_OK);
    for (const char *secret : {"TOKEN-SECRET-VALUE", "S0VZLUJZVEVTLUhFUkU=", "TUQ1LURJR0VTVA==",
                               "U1JDLUtFWQ==", "U1JDLU1ENQ=="}) {
        EXPECT_NE(s.cr.find(secret), std::string::npos) << secret;   // signed
        EXPECT_EQ(s.logged.find(secret), std::string::npos) << secret; // never logged
    }
    EXPECT_NE(s.logged.find("x-amz-security-token:(left out)\n"), std::string::npos);
    EXPECT_NE(s.logged.find("x-amz-server-side-encryption-customer-algorithm:AES256\n"),
              std::string::npos);
    // Everything but the left-out values is the same text.
    EXPECT_EQ(s.logged.size() < s.cr.size(), true);
}

TEST(Sign, Refusals) {
    struct Row {
        const char *what;
        std::function<void(vxs3sign::SigningInput &)> edit;
    };
    std::string hash = sha256Hex("");
    auto base = [&] {
        vxs3sign::SigningInput in;
        in.method = "GET";
        in.path = "/k";
        in.headers = {{"Host", "h"}, {"x-amz-date", "20130524T000000Z"}};
        in.payloadHash = hash;
        in.amzDate = "20130524T000000Z";
        in.dateStamp = "20130524";
        in.region = "us-east-1";
        in.keyId = "K";
        in.secret = "S";
        return in;
    };
    Row rows[] = {
        {"no host", [](auto &in) { in.headers.erase(in.headers.begin()); }},
        {"empty host", [](auto &in) { in.headers[0].value = "  "; }},
        {"twin names", [](auto &in) { in.headers.push_back({"X-Amz-Date", "x"}); }},
        {"CR LF in value",
         [](auto &in) { in.headers.push_back({"x-amz-meta-a", "v\r\nx-amz-acl: public-read"}); }},
        {"bad name", [](auto &in) { in.headers.push_back({"x-amz-meta a", "v"}); }},
        {"short date", [](auto &in) { in.amzDate = "20130524T0000Z"; }},
        {"stamp not the date's", [](auto &in) { in.dateStamp = "20130525"; }},
        {"no region", [](auto &in) { in.region = ""; }},
        {"no key id", [](auto &in) { in.keyId = ""; }},
        {"no method", [](auto &in) { in.method = ""; }},
        {"no payload hash", [](auto &in) { in.payloadHash = ""; }},
    };
    {
        vxs3sign::SigningInput in = base();
        vxs3sign::SigningResult r;
        ASSERT_EQ(vxs3sign::sign(in, TestDigests(), r), VX_OK);
    }
    for (const Row &row : rows) {
        vxs3sign::SigningInput in = base();
        row.edit(in);
        vxs3sign::SigningResult r;
        EXPECT_EQ(vxs3sign::sign(in, TestDigests(), r), VX_E_INVALID) << row.what;
        EXPECT_TRUE(r.authorization.empty()) << row.what;
    }
}

TEST(Sign, DigestFailuresPassThrough) {
    // One SHA-256 and five HMACs: each may fail.
    std::string hash = sha256Hex("");
    for (int at = 1; at <= 6; ++at) {
        vxs3sign::SigningInput in;
        in.method = "GET";
        in.path = "/";
        in.headers = {{"host", "h"}};
        in.payloadHash = hash;
        in.amzDate = "20130524T000000Z";
        in.dateStamp = "20130524";
        in.region = "r";
        in.keyId = "K";
        in.secret = "S";
        vxs3sign::SigningResult r;
        EXPECT_EQ(vxs3sign::sign(in, FailingDigests(at), r), VX_E_NOMEM) << at;
        EXPECT_TRUE(r.authorization.empty());
        EXPECT_TRUE(r.signature.empty());
    }
}

TEST(Sign, DifferentSecretDifferentSignature) {
    Case a, b;
    b.secret = a.secret + "x";
    EXPECT_NE(signCase(a).sig, signCase(b).sig);
}

}  // namespace
