// The request preparer over connections of the loaded library: addressing
// (virtual host, path style, the test endpoint, a plain proxy), the path and
// query exactly as signed, the headers it writes, the header refusals, the
// encryption headers, the reopen rule and the small helpers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dates.h"
#include "digest.h"
#include "prep.h"
#include "vxs3error.h"

namespace {

using preptest::text;

// 2013-05-24T00:00:00Z as a framework datetime (local time).
double requestTime() { return wbdates::civilSeconds(2013, 5, 24, 0, 0, 0) + wbdates::currentGmtOffset(); }

// Takes the text after the first `from` up to the next `to`, or up to the end when `to` does not
// follow. With "a=1,b=2", "a=" and "," it gives "1". The signature is the last field of its
// header, so callers pass "\n" to read to the end.
std::string between(const std::string &s, const std::string &from, const std::string &to) {
    size_t a = s.find(from);
    if (a == std::string::npos) return "<absent>";
    a += from.size();
    size_t b = s.find(to, a);
    return s.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// dated() runs the two library steps on a new dictionary and hands it over only on success.
// prepare() builds on it, adds further headers when given, and copies the results into an Outcome,
// so one connection can serve many rows of a table.
class Prepare : public preptest::Test {
protected:
    struct Outcome {
        vxStatus status = 1;
        std::map<std::string, std::string> headers;
        std::string path, query;
    };
    // Date and encryption headers, then prepared and signed, as the request
    // loop does; *out none on failure.
    vxStatus dated(vxs3Connection *c, const char *method, const char *bucket, const char *path,
                   const char *query, uint64_t length, void *customerKey,
                   vxDictionaryObject **out) {
        *out = nullptr;
        // Kept local until both steps succeed. The hash passed on is that of an empty body
        // whatever `length` says, so a test can claim a huge length without having the data.
        vxDictionaryObject *d = nullptr;
        vxStatus st = setRequestHeaders(c, requestTime(), customerKey, nullptr, nullptr, nullptr,
                                        &d);
        if (st == VX_OK)
            st = prepareRequest(c, nullptr, nullptr, d, method, bucket, path, query,
                                payloadHash(""), length);
        if (st != VX_OK) {
            // A refusal by prepareRequest() comes after the dictionary exists, so it is released
            // here; otherwise it would be left in the pool.
            if (d) vxObjectRelease(d);
            return st;
        }
        *out = d;
        return VX_OK;
    }
    // The extra headers go in after a first full signing, so the second prepareRequest() works on
    // a dictionary that already holds Host, Authorization and the rest, and must replace them.
    // When the second round is refused, the status is set but headers, path and query are still
    // filled in; tests of refusals look at the status alone.
    Outcome prepare(vxs3Connection *c, const char *method, const char *bucket, const char *path,
                    const char *query, uint64_t length = 0,
                    std::vector<std::pair<const char *, std::string>> extra = {}) {
        Outcome o;
        vxDictionaryObject *d = nullptr;
        o.status = dated(c, method, bucket, path, query, length, nullptr, &d);
        if (o.status) {
            // A failed preparation must hand out no dictionary.
            EXPECT_EQ(d, nullptr);
            return o;
        }
        objects.push_back(d);
        for (auto &[n, v] : extra) set(d, n, v);
        if (!extra.empty()) {
            // Sign again with the extra headers in place.
            o.status = prepareRequest(c, nullptr, nullptr, d, method, bucket, path, query,
                                      payloadHash(""), length);
        }
        // Copied now because the path and query belong to the connection and the next preparation
        // on it replaces them.
        o.headers = headers(d);
        o.path = text(c->requestPath);
        o.query = text(c->requestQuery);
        return o;
    }
    std::string httpHost(vxs3Connection *c) { return text(c->httpConnection->host); }
};

// The bucket goes either in front of the host name (virtual host) or in front of the path (path
// style). For "mybucket" and "/dir/k", the first sends "/dir/k" to "mybucket." plus the host, the
// second sends "/mybucket/dir/k" to the bare host.
TEST_F(Prepare, Addressing) {
    vxs3test::useTestEndpoint("127.0.0.1:9194");
    vxs3Connection *global = connect(0, 1);
    vxs3Connection *plain = connect(0, 0);
    vxs3Connection *test = connect(VXS3_REGION_TEST, 0);
    ASSERT_TRUE(global && plain && test);
    // The variable is set only while this one connection is created. `plain` was made before it,
    // so the table can compare the same kind of connection with and without a proxy.
    setenv("HTTP_PROXY", "http://127.0.0.1:3128", 1);
    vxs3Connection *proxied = connect(0, 0);
    unsetenv("HTTP_PROXY");
    ASSERT_NE(proxied, nullptr);
    ASSERT_NE(proxied->httpConnection->httpProxy.host, nullptr);
    // The expected names are built from the connection's own host. The plain and proxied rows use
    // it as well, so all connections of region 0 must share one host.
    std::string g = httpHost(global);

    // A dotted bucket over TLS needs path style because a wildcard certificate covers a single
    // label, and "my.bucket." would add two. Plain http checks no certificate, so there the same
    // bucket stays in the host name.
    struct Row {
        const char *what;
        vxs3Connection *conn;
        const char *bucket;
        const char *path;
        std::string host;
        std::string sentPath;
    } rows[] = {
        {"virtual host", global, "mybucket", "/dir/key.txt", "mybucket." + g, "/dir/key.txt"},
        {"dotted bucket over TLS: path style", global, "my.bucket", "/k", g, "/my.bucket/k"},
        {"dotted bucket, plain http", plain, "my.bucket", "/k", "my.bucket." + g, "/k"},
        {"plain http, no proxy", plain, "mybucket", "/k", "mybucket." + g, "/k"},
        {"capitals: path style", global, "My.Bucket", "/k", g, "/My.Bucket/k"},
        {"underscore: path style", global, "my_bucket", "/k", g, "/my_bucket/k"},
        {"dotted address: path style", global, "10.0.0.1", "/k", g, "/10.0.0.1/k"},
        {"plain proxy: path style", proxied, "mybucket", "/dir/k", g, "/mybucket/dir/k"},
        {"no bucket", global, nullptr, "/", g, "/"},
        {"test endpoint", test, "mybucket", "/a/b", "127.0.0.1:9194", "/mybucket/a/b"},
        {"test endpoint, no bucket", test, nullptr, "/", "127.0.0.1:9194", "/"},
        {"relative path", test, "b12", "k", "127.0.0.1:9194", "/b12/k"},
        {"empty path", global, "mybucket", "", "mybucket." + g, "/"},
    };
    for (const Row &r : rows) {
        Outcome o = prepare(r.conn, "GET", r.bucket, r.path, nullptr);
        ASSERT_EQ(o.status, VX_OK) << r.what;
        EXPECT_EQ(o.headers["Host"], r.host) << r.what;
        EXPECT_EQ(o.path, r.sentPath) << r.what;
        EXPECT_EQ(o.query, "<none>") << r.what;
    }
}

TEST_F(Prepare, RefusedBuckets) {
    vxs3Connection *c = connect(0, 1);
    // An empty name is refused although a null one is accepted as "no bucket" in the Addressing
    // test. In path style the name becomes part of the path, where "..", a slash or a line break
    // would change what is requested.
    for (const char *bad : {"", ".", "..", "a/b", "a\r\nb", "a\x01"}) {
        Outcome o = prepare(c, "GET", bad, "/k", nullptr);
        EXPECT_EQ(o.status, VX_E_INVALID) << bad;
    }
    // 256 characters are too many; the longest accepted length is not pinned here.
    EXPECT_EQ(prepare(c, "GET", std::string(256, 'a').c_str(), "/k", nullptr).status,
              VX_E_INVALID);
}

TEST_F(Prepare, PathAndQueryAreWhatWasSigned) {
    vxs3Connection *c = connect(VXS3_REGION_TEST, 0);
    // The path is taken as raw text and the query as already encoded. So "%" in a path becomes
    // "%25", while "%c3%a9" in a query only turns to upper case. Encoding goes byte by byte in
    // UTF-8: the accented letter is C3 A9 and gives "%C3%A9". Slashes stay in the path but become
    // "%2F" in a query value. Query parameters are sorted by name, a bare "uploads" gains its "=",
    // and "+" is a literal plus, "%2B", not a space. A query with no parameters, such as "&",
    // counts as none.
    struct Row {
        const char *path;
        const char *query;
        std::string sentPath;
        std::string sentQuery;
    } rows[] = {
        {"/a-b_c:d e~f.txt", nullptr, "/b1/a-b_c%3Ad%20e~f.txt", "<none>"},
        {"/caf\xc3\xa9", nullptr, "/b1/caf%C3%A9", "<none>"},
        {"/\xf0\x9f\x98\x80", nullptr, "/b1/%F0%9F%98%80", "<none>"},
        {"/k+%?#", nullptr, "/b1/k%2B%25%3F%23", "<none>"},
        {"/", "uploads", "/b1/", "uploads="},
        {"/", "list-type=2&prefix=a+b/c&delimiter=/", "/b1/",
         "delimiter=%2F&list-type=2&prefix=a%2Bb%2Fc"},
        {"/", "prefix=caf%c3%a9", "/b1/", "prefix=caf%C3%A9"},
        {"/", "", "/b1/", "<none>"},
        {"/", "&", "/b1/", "<none>"},
    };
    for (const Row &r : rows) {
        Outcome o = prepare(c, "GET", "b1", r.path, r.query);
        ASSERT_EQ(o.status, VX_OK) << r.path;
        EXPECT_EQ(o.path, r.sentPath) << r.path;
        EXPECT_EQ(o.query, r.sentQuery) << (r.query ? r.query : "(none)");
    }
}

TEST_F(Prepare, HeadersWritten) {
    vxs3Connection *c = connect(VXS3_REGION_TEST, 0, "AKIDEXAMPLE", "SECRET", "TOKEN-1");
    vxs3Connection *noToken = connect(VXS3_REGION_TEST, 0);
    // One byte over 5 GiB, which does not fit in 32 bits: a length cut to 32 bits would be written
    // as 1073741825.
    Outcome o = prepare(c, "PUT", "b1", "/k", nullptr, 5368709121ull);
    ASSERT_EQ(o.status, VX_OK);
    auto &h = o.headers;
    EXPECT_EQ(h["Accept"], "*/*");
    EXPECT_EQ(h["Content-Length"], "5368709121");
    // The SHA-256 of empty input, since dated() always hashes an empty body.
    EXPECT_EQ(h["x-amz-content-sha256"],
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(h["x-amz-security-token"], "TOKEN-1");
    // requestTime() is local time, so midnight GMT here shows that the offset was taken off again,
    // whatever zone the test runs in.
    EXPECT_EQ(h["Date"], "Fri, 24 May 2013 00:00:00 GMT");
    EXPECT_EQ(h["x-amz-date"], "20130524T000000Z");
    // This entry and endPointName are inputs to signing that travel in the same dictionary as the
    // real headers. The scope below is made from them: "20130524" and "test", followed by
    // "s3/aws4_request".
    EXPECT_EQ(h["iso8601Date"], "20130524");
    EXPECT_EQ(h["endPointName"], "test");
    EXPECT_EQ(h["x-amz-scope"], "20130524/test/s3/aws4_request");
    std::string auth = h["Authorization"];
    // With start position 0, rfind() can match only at the beginning, so this is a "starts with"
    // test.
    EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20130524/test/s3/aws4_request,", 0),
              0u);
    // Accept, Content-Length and Date are written but not signed. The names must be in lower case
    // and sorted, as the signature covers this list.
    EXPECT_EQ(between(auth, "SignedHeaders=", ","),
              "host;x-amz-content-sha256;x-amz-date;x-amz-security-token");
    std::string sig = between(auth, "Signature=", "\n");
    ASSERT_EQ(sig.size(), 64u);
    for (char ch : sig) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));

    Outcome n = prepare(noToken, "GET", "b1", "/k", nullptr);
    ASSERT_EQ(n.status, VX_OK);
    // Uses count() because operator[] would add the missing name to the map.
    EXPECT_EQ(n.headers.count("x-amz-security-token"), 0u);
}

TEST_F(Prepare, SignedHeadersAndTheirNames) {
    vxs3Connection *c = connect(VXS3_REGION_TEST, 0);
    Outcome o = prepare(c, "PUT", "b1", "/k", nullptr, 3,
                        {{"X-Amz-Meta-MyName", "  Hello   World  "},
                         {"x-amz-acl", "private"},
                         {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="},
                         {"Range", "bytes=0-9"},
                         {"Content-Type", "text/plain"}});
    ASSERT_EQ(o.status, VX_OK);
    // Signing also rewrites the dictionary: the name is put in lower case, and the value loses its
    // outer spaces and has inner runs cut to one. What is sent then equals what was signed.
    EXPECT_EQ(o.headers.count("X-Amz-Meta-MyName"), 0u);
    EXPECT_EQ(o.headers["x-amz-meta-myname"], "Hello World");
    // Of the extra headers, Content-Type alone is left out of the signature.
    EXPECT_EQ(between(o.headers["Authorization"], "SignedHeaders=", ","),
              "content-md5;host;range;x-amz-acl;x-amz-content-sha256;x-amz-date;"
              "x-amz-meta-myname");
}

TEST_F(Prepare, HeaderRefusals) {
    vxs3Connection *c = connect(VXS3_REGION_TEST, 0);
    // A line break in a value would start a new header line, so it is refused in unsigned headers
    // as well as signed ones. The twins both become "x-amz-meta-a" in lower case, with the values
    // "1" and "2", which leaves no single value to sign.
    struct Row {
        const char *what;
        std::vector<std::pair<const char *, std::string>> extra;
    } rows[] = {
        {"CR LF in a signed value", {{"x-amz-meta-a", "v\r\nx-amz-acl: public-read"}}},
        {"LF in an unsigned value", {{"Content-Type", "text/plain\nEvil: 1"}}},
        {"DEL", {{"x-amz-meta-a", "v\x7f"}}},
        {"twins by case", {{"X-Amz-Meta-A", "1"}, {"x-amz-meta-a", "2"}}},
        {"name not a token", {{"x-amz-meta a", "1"}}},
    };
    for (const Row &r : rows) {
        Outcome o = prepare(c, "PUT", "b1", "/k", nullptr, 0, r.extra);
        EXPECT_EQ(o.status, VX_E_INVALID) << r.what;
    }
}

TEST_F(Prepare, SigningInputsComeFromTheDictionary) {
    vxs3Connection *c = connect(VXS3_REGION_TEST, 0);
    vxDictionaryObject *d = dictionary();
    set(d, "x-amz-date", "20130524T000000Z");
    set(d, "iso8601Date", "20130524");
    set(d, "endPointName", "test");
    set(d, "x-amz-content-sha256", "UNSIGNED-PAYLOAD");
    // No Host.
    vxs3sign::SigningResult r;
    // All other inputs are present, so the missing Host alone causes the refusal.
    EXPECT_EQ(canonicalRequest(c, nullptr, "GET", "/b/k", "b", nullptr, d, &r), VX_E_INVALID);
    set(d, "Host", "127.0.0.1:9194");
    ASSERT_EQ(canonicalRequest(c, nullptr, "GET", "/b/k", "b", "z&a=1", d, &r), VX_OK);
    // The lines are method, path, query, one line for each signed header, an empty line, the
    // signed names and the payload hash. "z&a=1" has become "a=1&z=". The hash is taken from the
    // dictionary as it stands, so "UNSIGNED-PAYLOAD" passes through. endPointName and iso8601Date
    // serve the scope and do not appear as headers.
    EXPECT_EQ(r.canonicalRequest,
              "GET\n/b/k\na=1&z=\nhost:127.0.0.1:9194\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
              "x-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
              "UNSIGNED-PAYLOAD");
    // The scope and the authorization are written back into the dictionary as well as returned in
    // the result.
    EXPECT_EQ(header(d, "x-amz-scope"), r.scope);
    EXPECT_EQ(header(d, "Authorization"), r.authorization);
    // A value of another type is refused.
    ASSERT_EQ(inst->vxdictionary->vxDictionarySet(inst->vxdictionary, d, "x-amz-meta-x", -1, d),
              VX_OK);
    EXPECT_EQ(canonicalRequest(c, nullptr, "GET", "/b/k", "b", nullptr, d, &r), VX_E_INVALID);
    // Must go before the next signing, which would otherwise be refused for the same entry.
    inst->vxdictionary->vxDictionaryRemove(inst->vxdictionary, d, "x-amz-meta-x", -1);
    // A 16-bit value is signed as UTF-8.
    VXString *wide = inst->vxstring->vxStringNew(inst->vxstring, pool, u"caf\u00e9", -1);
    ASSERT_EQ(inst->vxdictionary->vxDictionarySet(inst->vxdictionary, d, "x-amz-meta-w", -1, wide),
              VX_OK);
    // The test gives up its own reference before signing, so the dictionary has to keep the value
    // alive by itself.
    vxObjectRelease(wide);
    ASSERT_EQ(canonicalRequest(c, nullptr, "GET", "/b/k", "b", nullptr, d, &r), VX_OK);
    EXPECT_NE(r.canonicalRequest.find("x-amz-meta-w:caf\xc3\xa9\n"), std::string::npos);
}

// The three names removed exist only for signing. x-amz-date stays because it is among the signed
// headers, and the receiver needs it to check the signature.
TEST_F(Prepare, RemoveSigningHeaders) {
    vxs3Connection *c = connect(VXS3_REGION_TEST, 0);
    Outcome o;
    vxDictionaryObject *d = nullptr;
    ASSERT_EQ(dated(c, "GET", "b1", "/k", nullptr, 0, nullptr, &d), VX_OK);
    objects.push_back(d);
    removeSigningHeaders(inst->vxdictionary, d);
    auto h = headers(d);
    for (const char *gone : {"endPointName", "iso8601Date", "x-amz-scope"})
        EXPECT_EQ(h.count(gone), 0u) << gone;
    for (const char *kept : {"Authorization", "Host", "x-amz-date", "Date", "Accept"})
        EXPECT_EQ(h.count(kept), 1u) << kept;
    removeSigningHeaders(inst->vxdictionary, d);  // absent names: no error
}

TEST_F(Prepare, EncryptionHeaders) {
    vxs3Connection *c = connect(VXS3_REGION_TEST, 0);
    std::string key(32, 'k');
    VXU8String *keyObject = str(key);
    uint8_t md5[16];
    // Taken over the 32 raw key bytes, not over their Base64 text, and computed apart from the
    // preparer so that the two can be compared.
    wbdigest::md5(key.data(), key.size(), md5);
    VXU8String *b64 = nullptr, *md5b64 = nullptr;
    ASSERT_EQ(inst->vxstring->vxStringBase64Encode(inst->vxstring, key.data(), key.size(), pool, &b64),
              VX_OK);
    ASSERT_EQ(inst->vxstring->vxStringBase64Encode(inst->vxstring, md5, 16, pool, &md5b64), VX_OK);
    objects.push_back(b64);
    objects.push_back(md5b64);

    vxDictionaryObject *d = nullptr;
    ASSERT_EQ(setRequestHeaders(c, requestTime(), keyObject, nullptr, nullptr, nullptr, &d), VX_OK);
    objects.push_back(d);
    EXPECT_EQ(header(d, "x-amz-server-side-encryption-customer-algorithm"), "AES256");
    EXPECT_EQ(header(d, "x-amz-server-side-encryption-customer-key"), text(b64));
    EXPECT_EQ(header(d, "x-amz-server-side-encryption-customer-key-md5"), text(md5b64));
    // A customer key and the x-amz-server-side-encryption header exclude each other.
    EXPECT_EQ(header(d, "x-amz-server-side-encryption"), "<absent>");
    // Wiped in place before the dictionary goes.
    wipeSecretHeaders(inst->vxdictionary, d);
    for (const char *name : {"x-amz-server-side-encryption-customer-key",
                             "x-amz-server-side-encryption-customer-key-md5"}) {
        // Wiping leaves the entries in the dictionary and overwrites their characters, so they can
        // still be looked up here and every character must be zero. The algorithm is no secret and
        // keeps its value.
        void *v = nullptr;
        ASSERT_TRUE(inst->vxdictionary->vxDictionaryGet(inst->vxdictionary, d, name, -1, &v));
        auto *sv = static_cast<VXU8String *>(v);
        EXPECT_TRUE(std::all_of(sv->chars, sv->chars + sv->length, [](char c) { return c == 0; }))
            << name;
    }
    EXPECT_EQ(header(d, "x-amz-server-side-encryption-customer-algorithm"), "AES256");

    // The key as a data object, for the source of a copy, with an algorithm.
    VXData *data = inst->instanceInterface->vxInstanceNewData(inst->instanceInterface, pool,
                                                              key.data(), key.size(), 0, 1, nullptr);
    ASSERT_NE(data, nullptr);
    objects.push_back(data);
    vxDictionaryObject *copy = dictionary();
    // The table of names passed in selects the copy-source headers; the values are worked out as
    // before. A data object gives the same Base64 and MD5 as the string object did, and the given
    // algorithm is written unchanged.
    ASSERT_EQ(addEncryptionHeaders(c, copy, sseCopySourceHeaderNames, data, "AES256X", nullptr,
                                   nullptr),
              VX_OK);
    EXPECT_EQ(header(copy, "x-amz-copy-source-server-side-encryption-customer-algorithm"), "AES256X");
    EXPECT_EQ(header(copy, "x-amz-copy-source-server-side-encryption-customer-key"), text(b64));
    EXPECT_EQ(header(copy, "x-amz-copy-source-server-side-encryption-customer-key-md5"),
              text(md5b64));

    // KMS: the key id only when not empty; the context as Base64.
    vxDictionaryObject *kms = nullptr;
    // An empty key id still selects KMS but writes no key id header, whereas a null one means no
    // KMS at all. The nine bytes of the context become twelve Base64 characters.
    ASSERT_EQ(setRequestHeaders(c, requestTime(), nullptr, nullptr, "", "{\"a\":\"b\"}", &kms),
              VX_OK);
    objects.push_back(kms);
    EXPECT_EQ(header(kms, "x-amz-server-side-encryption"), "aws:kms");
    EXPECT_EQ(header(kms, "x-amz-server-side-encryption-aws-kms-key-id"), "<absent>");
    EXPECT_EQ(header(kms, "x-amz-server-side-encryption-context"), "eyJhIjoiYiJ9");
    vxDictionaryObject *kms2 = nullptr;
    ASSERT_EQ(setRequestHeaders(c, requestTime(), nullptr, nullptr, "key-1", nullptr, &kms2),
              VX_OK);
    objects.push_back(kms2);
    EXPECT_EQ(header(kms2, "x-amz-server-side-encryption-aws-kms-key-id"), "key-1");
    EXPECT_EQ(header(kms2, "x-amz-server-side-encryption-context"), "<absent>");
    // A context without a key id is ignored.
    vxDictionaryObject *none = nullptr;
    ASSERT_EQ(setRequestHeaders(c, requestTime(), nullptr, nullptr, nullptr, "ctx", &none), VX_OK);
    objects.push_back(none);
    EXPECT_EQ(headers(none).size(), 3u);  // the three date headers
}

TEST_F(Prepare, EncryptionArguments) {
    // Only the address is used. An int is no framework object, so the check may compare the
    // pointer with null but must not look behind it.
    int key = 0;
    struct Row {
        void *key;
        const char *alg, *kmsKey, *kmsContext;
        vxStatus status;
    } rows[] = {
        {nullptr, nullptr, nullptr, nullptr, VX_OK},
        {&key, nullptr, nullptr, nullptr, VX_OK},
        {&key, "AES256", nullptr, nullptr, VX_OK},
        {&key, nullptr, "k", nullptr, VX_E_INVALID},
        {&key, nullptr, nullptr, "c", VX_E_INVALID},
        {nullptr, nullptr, "k", "c", VX_OK},
        {nullptr, "AES256", "k", nullptr, VX_E_INVALID},
        {nullptr, "AES256", nullptr, nullptr, VX_OK},
    };
    // The rule behind the rows: a customer key cannot be combined with a KMS key id or context,
    // and an algorithm cannot be combined with a KMS key id. An algorithm alone is accepted.
    for (const Row &r : rows)
        EXPECT_EQ(checkEncryptionArgs(r.key, r.alg, r.kmsKey, r.kmsContext), r.status);
}

// This entry point is called through the connection and takes the day and the timestamp as ready
// text instead of a datetime. It leaves the encoded path and query on the connection, as the
// preparer does. The last call shows that a missing day is refused even when a timestamp is given.
TEST_F(Prepare, BuildRequestHeadersSlot) {
    vxs3Connection *c = connect(VXS3_REGION_TEST, 0);
    ASSERT_EQ(c->vxs3BuildRequestHeaders(c, "GET", "/x y", "b1", "acl", "20130524",
                                         "20130524T000000Z"),
              VX_OK);
    EXPECT_EQ(text(c->requestPath), "/b1/x%20y");
    EXPECT_EQ(text(c->requestQuery), "acl=");
    EXPECT_EQ(c->vxs3BuildRequestHeaders(c, "GET", "/", "b1", nullptr, nullptr, "x"),
              VX_E_INVALID);
}

// ---- what reaches the log ------------------------------------------------------------

std::string readFile(const std::string &path) {
    // A file that cannot be opened gives an empty string. The log test then fails on the texts it
    // expects to find, rather than passing because no secret was seen.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST_F(Prepare, SecretsNeverReachTheLog) {
    char dir[] = "/tmp/vxs3logXXXXXX";
    // mkdtemp() writes the final name over the X characters, so `dir` has to be a writable array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string log = std::string(dir) + "/s3.log", conf = std::string(dir) + "/log.conf";
    {
        // The inner block closes the stream, so the whole configuration is on disk before
        // logConfigure() reads it.
        std::ofstream f(conf);
        f << "App.vx.s3 = trace\noutput = " << log << "\n";
    }
    vxmkKernel *k = vxtest::kernel();
    ASSERT_EQ(k->logConfigure(k->kernelLogService, conf.c_str(), 0), VX_OK);

    const std::string secret = "SECRET-KEY-VALUE", token = "SESSION-TOKEN-VALUE";
    vxs3Connection *c = connect(VXS3_REGION_TEST, 0, "AKIDLOG", secret.c_str(), token.c_str());
    // Through the library's own slot, and through the preparer with a
    // customer key.
    ASSERT_EQ(c->vxs3BuildRequestHeaders(c, "GET", "/k", "b1", nullptr, "20130524",
                                         "20130524T000000Z"),
              VX_OK);
    std::string key(32, 'K');
    VXU8String *keyObject = str(key);
    vxDictionaryObject *d = nullptr;
    ASSERT_EQ(dated(c, "GET", "b1", "/k", nullptr, 0, keyObject, &d), VX_OK);
    objects.push_back(d);
    // These values are worked out while signing, so they are read back from the dictionary to have
    // the exact texts to search for.
    std::string keyB64 = header(d, "x-amz-server-side-encryption-customer-key");
    std::string md5B64 = header(d, "x-amz-server-side-encryption-customer-key-md5");
    std::string signature = between(header(d, "Authorization"), "Signature=", "\n");
    // An error reply that echoes the signing texts.
    std::string echo =
        "<Error><Code>SignatureDoesNotMatch</Code><Message>m</Message><StringToSign>"
        "AWS4-HMAC-SHA256 ECHOED-STS</StringToSign><CanonicalRequest>GET ECHOED-CR"
        "</CanonicalRequest><SignatureProvided>" + signature + "</SignatureProvided></Error>";
    // 15 is the length of "application/xml". The reply repeats the real signature, so the log must
    // drop it here as well and yet keep the error code.
    EXPECT_EQ(vxs3error::errorReplyStatus(c, 0x8bbff821u, "application/xml", 15, echo.data(),
                                          echo.size()),
              VXS3_E_SignatureDoesNotMatch);

    // Logging is switched off before the file is read and deleted, so later tests do not go on
    // writing to it.
    std::ofstream(conf) << "App = off\n";
    ASSERT_EQ(k->logConfigure(k->kernelLogService, conf.c_str(), 0), VX_OK);
    std::string written = readFile(log);
    std::remove(log.c_str());
    std::remove(conf.c_str());
    rmdir(dir);

    // These checks prove that tracing was on and that the places where secrets could appear were
    // reached. Without them the search for secrets below would also pass on an empty log.
    EXPECT_NE(written.find("canonicalRequest: "), std::string::npos) << written;
    EXPECT_NE(written.find("stringToSign: "), std::string::npos);
    EXPECT_NE(written.find("x-amz-security-token:(left out)"), std::string::npos);
    EXPECT_NE(written.find("x-amz-server-side-encryption-customer-key:(left out)"),
              std::string::npos);
    EXPECT_NE(written.find("x-amz-server-side-encryption-customer-key-md5:(left out)"),
              std::string::npos);
    EXPECT_NE(written.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
    // Guards the search below: a header that was not there reads "<absent>", which would never be
    // found in the log and so would pass. 32 key bytes give 44 Base64 characters, and a 32-byte
    // signature gives 64 hex digits.
    ASSERT_EQ(keyB64.size(), 44u);
    ASSERT_EQ(signature.size(), 64u);
    for (const std::string &s : {secret, token, keyB64, md5B64, signature,
                                 std::string("ECHOED-STS"), std::string("ECHOED-CR")})
        EXPECT_EQ(written.find(s), std::string::npos) << s << " reached the log";
}

// ---- the reopen rule ---------------------------------------------------------------

class Listener {
public:
    // The port in the address is left at 0, so the system picks a free one and getsockname()
    // reports it. If any step fails, port_ stays 0, which the test checks before it connects.
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST_F(Prepare, ReopenRule) {
    Listener listener;  // connects complete against the backlog; nothing is read
    ASSERT_NE(listener.port(), 0);
    vxs3test::useTestEndpoint("127.0.0.1:" + std::to_string(listener.port()));
    vxs3Connection *c = connect(VXS3_REGION_TEST, 0);
    wbclientConnection *h = c->httpConnection;
    uint32_t detail = 7;
    ASSERT_EQ(h->state, 0);
    // The first call finds state 0, opens the connection and leaves it in state 1 with a socket.
    ASSERT_EQ(ensureConnected(h, &detail), VX_OK);  // closed: opened
    EXPECT_EQ(h->state, 1);
    ASSERT_NE(h->socket, nullptr);

    double now = currentTimeWithOffset(nullptr);
    // Just inside both limits. The count and the time must come back unchanged, which shows that
    // the connection was neither reopened nor marked as used by the check.
    h->requestCount = 89;
    h->lastActivity = now - 17.0;
    ASSERT_EQ(ensureConnected(h, &detail), VX_OK);
    EXPECT_EQ(h->requestCount, 89u) << "89 requests, 17 s idle: kept";
    EXPECT_EQ(h->lastActivity, now - 17.0);

    // Only the count changes; the idle time is still about 17 seconds, so the count alone causes
    // the reopening. The reset to 0 is how the test sees that it happened.
    h->requestCount = 90;
    ASSERT_EQ(ensureConnected(h, &detail), VX_OK);
    EXPECT_EQ(h->state, 1);
    EXPECT_EQ(h->requestCount, 0u) << "90 requests: reopened";

    h->requestCount = 5;
    // Now the count is low and idleness alone must trigger. Half a second beyond 18 keeps clear of
    // the exact limit, and time passing during the test only adds to it.
    h->lastActivity = currentTimeWithOffset(nullptr) - 18.5;
    ASSERT_EQ(ensureConnected(h, &detail), VX_OK);
    EXPECT_EQ(h->state, 1);
    EXPECT_EQ(h->requestCount, 0u) << "18 s idle: reopened";
    h->wbClientClose(h);
}

}  // namespace
