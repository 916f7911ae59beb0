// Requests prepared and signed by the library's preparer, sent through the
// connection's own HTTP connection to RGW and to moto, both of which check
// every signature: buckets, objects with awkward keys and metadata, listings
// with awkward queries, a multipart start and abort, canned ACLs and grants;
// and a wrong secret answered with SignatureDoesNotMatch, mapped through the
// error-code table.  The same requests through tinyproxy: HTTP_PROXY with
// absolute URIs to RGW, HTTPS_PROXY with a CONNECT tunnel to a TLS front of
// RGW.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "prep.h"
#include "vxs3aclheaders.h"
#include "vxs3error.h"
#include "vxs3xml.h"
#include "vxtls.h"

namespace {

using preptest::text;

// What one exchange gave. httpCode stays 0 when no full reply was read, and status is then a local
// or transport error; a nonzero httpCode means that the server answered. The retry in send relies
// on this difference.
struct Reply {
    vxStatus status = VX_E_FAIL;  // 0 for 2xx, else the mapped status
    uint32_t httpCode = 0;
    std::string body;
    std::map<std::string, std::string> headers;
};

// Optional parts of a request, added to the header dictionary before it is signed. The grants
// pointer is only borrowed: nothing here releases it, so the caller keeps the ACL alive during the
// call.
struct Extra {
    std::vector<std::pair<std::string, std::string>> headers;
    int32_t cannedAcl = VXS3_ACL_NONE;
    vxs3ACL *grants = nullptr;
};

class Servers : public preptest::Test, public ::testing::WithParamInterface<const char *> {
protected:
    // A skip or a failed assertion leaves SetUp early, yet googletest still runs TearDown. That is
    // why TearDown checks conn, bucket and created before it uses them.
    void SetUp() override {
        preptest::Test::SetUp();
        const vxs3test::Servers &s = vxs3test::servers();
        if (!s.ok) GTEST_SKIP() << "no S3 servers (run under the s3servers fixture)";
        server = std::string(GetParam()) == "rgw" ? s.rgw : s.moto;
        vxs3test::useTestEndpoint(server.endpoint);
        conn = connect(VXS3_REGION_TEST, 0, server.accessKey.c_str(), server.secretKey.c_str());
        ASSERT_NE(conn, nullptr);
        // The process id and the test name keep parallel runs apart. A parameterised name contains
        // a slash, so "MissingObjectIsNoSuchKey/rgw" under pid 1234 becomes
        // "vxs3b-rgw-1234-missingobjectisnosuchkey-rgw".
        bucket = std::string("vxs3b-") + GetParam() + "-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &c : bucket)
            if (c == '_' || c == '/') c = '-';
        for (char &c : bucket) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // S3 allows at most 63 characters in a bucket name and wants a letter or digit at its end.
        // The cut can leave a dash last, so dashes are trimmed after it, not before.
        if (bucket.size() > 63) bucket.resize(63);
        while (!bucket.empty() && bucket.back() == '-') bucket.pop_back();
    }
    // The clean-up requests still need the connection, the pool and the module instance, so the
    // base class is torn down last. The created flag keeps a test that made no bucket from sending
    // them.
    void TearDown() override {
        if (conn && !bucket.empty() && created) {
            // Empty and remove the bucket (best effort).
            Reply l = send(conn, "GET", bucket.c_str(), "/", "list-type=2");
            // The parse status is ignored, so the null start value and the checks below carry the
            // failure case. One listing page is read, which is enough for the few keys that a test
            // writes.
            vxArrayObject *entries = nullptr;
            vxs3xml::parseBucketEntries(services(), pool, {l.body}, &entries, nullptr, nullptr);
            for (uint64_t i = 0; entries && i < entries->count; ++i) {
                auto *e = static_cast<vxs3BucketEntry *>(entries->items[i]);
                // Listed keys have no leading slash, while request paths need one.
                send(conn, "DELETE", bucket.c_str(), ("/" + text(e->key)).c_str(), nullptr);
            }
            if (entries) vxObjectRelease(entries);
            // S3 refuses to delete a bucket that still holds objects, so this request follows the
            // loop.
            send(conn, "DELETE", bucket.c_str(), "/", nullptr);
        }
        if (conn && conn->httpConnection) conn->httpConnection->wbClientClose(conn->httpConnection);
        preptest::Test::TearDown();
    }

    vxs3xml::Services services() {
        vxs3xml::Services svc = vxs3error::xmlServices(inst);
        svc.parseISO8601 = inst->wbclient->wbClientParseISO8601;
        svc.parseHTTPDate = inst->wbclient->wbClientParseHTTPDate;
        svc.reportToStderr = false;
        return svc;
    }

    // One request: prepared, signed, sent, and its reply read whole; tried
    // again on a closed or reset connection, as the library's request loop
    // does (a proxy such as tinyproxy closes every connection after one
    // reply, without saying so).
    Reply send(vxs3Connection *c, const char *method, const char *b, const char *path,
               const char *query, const std::string &body = std::string(),
               const Extra &extra = {}) {
        Reply r;
        // Each try goes through sendOnce from the start, so it gets a new time and a new
        // signature. sendOnce has closed the connection after a failure, which makes the next try
        // connect afresh.
        for (int tries = 0; tries < 3; ++tries) {
            r = sendOnce(c, method, b, path, query, body, extra);
            const bool closed = r.status == TLSPIPE_CONNABORTED || r.status == TLSPIPE_CONNRESET;
            // Any HTTP reply ends the loop, even an error such as 403 or 404; so does a local
            // failure other than an aborted or reset connection. After three tries the last result
            // is returned as it is.
            if (r.httpCode || !closed) break;
        }
        return r;
    }
    // Runs one exchange as a chain in which st holds the first failure and every later step is
    // skipped once it is set. The clean-up at the end runs for success and failure alike, apart
    // from the early return when no header dictionary could be made.
    Reply sendOnce(vxs3Connection *c, const char *method, const char *b, const char *path,
                   const char *query, const std::string &body, const Extra &extra) {
        Reply r;
        vxDictionaryObject *d = nullptr;
        vxStatus st = setRequestHeaders(c, currentTime(), nullptr, nullptr, nullptr, nullptr, &d);
        if (st) {
            r.status = st;
            return r;
        }
        // The value is passed with its length and goes in unaltered, so blanks and tabs reach the
        // preparer just as the test wrote them.
        for (auto &[n, v] : extra.headers)
            inst->vxdictionary->vxDictionarySetText(inst->vxdictionary, d, n.c_str(), -1, v.data(),
                                                    static_cast<int64_t>(v.size()));
        if (!st && extra.cannedAcl != VXS3_ACL_NONE)
            st = setCannedAcl(inst->vxdictionary, d, extra.cannedAcl);
        if (!st && extra.grants) st = setGrantHeaders(inst->vxdictionary, d, extra.grants);
        // Signing comes after all headers, ACLs and grants are in the dictionary, because a header
        // added later would not be covered by the signature. The hash and the length must describe
        // the same body that is sent below.
        if (!st)
            st = prepareRequest(c, nullptr, nullptr, d, method, b, path, query, payloadHash(body),
                                body.size());
        // This has to wait until the signature exists, and must come before the dictionary is
        // sent.
        if (!st) removeSigningHeaders(inst->vxdictionary, d);
        wbclientConnection *h = c->httpConnection;
        uint32_t detail = 0;
        if (!st) st = ensureConnected(h, &detail);
        // The path and query come from the connection, where the preparer left them in the form it
        // signed. Sending the raw arguments would put other bytes on the wire than those signed,
        // for example a blank in place of %20, and the server would refuse the signature.
        if (!st)
            st = h->wbClientSendRequest(h, method, c->requestPath->chars,
                                        c->requestQuery ? c->requestQuery->chars : nullptr, d, 0);
        if (!st && !body.empty()) st = h->wbClientSendData(h, body.data(), body.size());
        vxDictionaryObject *replyHeaders = nullptr;
        const httpStatusRow *row = nullptr;
        if (!st) st = h->wbClientReadResponse(h, &replyHeaders, &row);
        uint8_t *data = nullptr;
        uint64_t length = 0;
        if (!st) {
            // Reaching the end of the data is the normal finish of a body, so that status is not
            // treated as an error.
            vxStatus rd = h->wbClientReadData(h, pool, &data, &length);
            if (rd && rd != VX_E_ENDOFDATA) st = rd;
        }
        vxObjectRelease(d);
        // The body is copied into the reply, but the pool buffer must live on until the error
        // mapping below has read it.
        if (data) r.body.assign(reinterpret_cast<char *>(data), length);
        if (replyHeaders) r.headers = headers(replyHeaders);
        if (st) {
            r.status = st;
            // After a failure part of a request or reply may still be in transit. Closing keeps
            // the next request from reading the rest of this one as its own answer.
            h->wbClientClose(h);
        } else {
            // The integer division groups codes by class: 206 / 100 is 2 and counts as success,
            // while 404 / 100 is 4 and goes to the error mapping with the reply's headers and
            // body. The row is read only here, where a response is known to have arrived.
            r.httpCode = row->httpCode;
            r.status = row->httpCode / 100 == 2
                           ? VX_OK
                           : errorResponseStatusFor(c, replyHeaders, row->status, data, length);
        }
        if (data) vxtest::kernel()->poolFree(pool, data);
        if (replyHeaders) vxObjectRelease(replyHeaders);
        return r;
    }

    void createBucket() {
        // The test endpoint's region needs its location constraint.
        std::string config =
            "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
            "    <LocationConstraint>test</LocationConstraint>\n"
            "</CreateBucketConfiguration>\n";
        // A failed assertion leaves only this helper, with created still false, so TearDown does
        // not try to remove a bucket that was never made.
        Reply r = send(conn, "PUT", bucket.c_str(), "/", nullptr, config);
        ASSERT_EQ(r.status, VX_OK) << r.httpCode << " " << r.body;
        created = true;
    }

    bool moto() const { return std::string(GetParam()) == "moto"; }

    vxs3test::Server server;
    // TearDown cleans up through whatever connection this holds at the end. A test may replace it,
    // as the TLS test does, but must close the old one first.
    vxs3Connection *conn = nullptr;
    std::string bucket;
    bool created = false;
};

// Request paths in raw bytes, each with a leading slash that is not part of the key. They cover
// blanks, reserved characters, two-byte and four-byte UTF-8, and a key ending in a slash. In a new
// entry, a hex escape takes in all hex digits that follow it, so a letter from a to f right after
// one would need a split literal.
const char *const kKeys[] = {
    "/plain.txt",
    "/dir with space/a~b-c_d.txt",
    "/dir/a:b+c=d e-f_g~h.txt",
    "/k/100% sure?#&;,@$!'()*[]",
    "/caf\xc3\xa9/na\xc3\xafve \xc3\xa9t\xc3\xa9.txt",
    "/emoji/\xf0\x9f\x98\x80\xf0\x9d\x84\x9e.bin",
    "/a+b/c=d/",
};

// moto's signature check refuses botocore's own signatures for paths with
// any byte but letters, digits, "-", "_", ".", "~", "/" and blanks: there
// such keys are tried on RGW only.
bool motoCanVerify(std::string_view path) {
    // The unsigned type keeps UTF-8 bytes above 127 from turning negative. Of kKeys the first two
    // pass; "/dir/a:b+c=d e-f_g~h.txt" stops at the colon.
    for (unsigned char c : path)
        if (!(vxs3sign::isUnreserved(c) || c == '/' || c == ' ')) return false;
    return true;
}

TEST_P(Servers, ObjectsWithAwkwardKeysAndMetadata) {
    createBucket();
    // Holds the keys really written, with their leading slash, because moto gets just a part of
    // the table.
    std::vector<std::string> want;
    for (const char *key : kKeys) {
        if (moto() && !motoCanVerify(key)) continue;
        want.push_back(key);
        std::string body = std::string("body of ") + key;
        Extra extra;
        // The values have outer blanks, runs of blanks and tabs on purpose. Signature Version 4
        // trims them and folds each run to one blank, and the checks below expect the stored
        // metadata in that form: "  Hello   World  " comes back as "Hello World".
        extra.headers = {{"X-Amz-Meta-MyName", "  Hello   World  "},
                         {"x-amz-meta-Tabbed", "a\t\tb"},
                         {"Content-Type", "text/plain"}};
        extra.cannedAcl = VXS3_ACL_PRIVATE;
        Reply put = send(conn, "PUT", bucket.c_str(), key, nullptr, body, extra);
        ASSERT_EQ(put.status, VX_OK) << key << ": " << put.httpCode << " " << put.body;
        Reply get = send(conn, "GET", bucket.c_str(), key, nullptr);
        ASSERT_EQ(get.status, VX_OK) << key << ": " << get.httpCode << " " << get.body;
        EXPECT_EQ(get.body, body) << key;
        // Reply header names are looked up in lower case. A missing header gives an empty string
        // from the map, so it shows up as a mismatch and not as a crash.
        EXPECT_EQ(get.headers["x-amz-meta-myname"], "Hello World") << key;
        EXPECT_EQ(get.headers["x-amz-meta-tabbed"], "a b") << key;
        // Both ends of a byte range are included, so 0-3 asks for four bytes, the word "body" that
        // starts each object's text.
        Reply range = send(conn, "GET", bucket.c_str(), key, nullptr, "",
                           Extra{{{"Range", "bytes=0-3"}}});
        EXPECT_EQ(range.httpCode, 206u) << key;
        EXPECT_EQ(range.body, "body") << key;
    }
    // Every key comes back from a listing, in key order.
    Reply list = send(conn, "GET", bucket.c_str(), "/", "list-type=2&fetch-owner=true");
    ASSERT_EQ(list.status, VX_OK) << list.body;
    vxArrayObject *entries = nullptr;
    ASSERT_EQ(vxs3xml::parseBucketEntries(services(), pool, {list.body}, &entries, nullptr,
                                          nullptr),
              VX_OK);
    ASSERT_NE(entries, nullptr);
    std::vector<std::string> got;
    for (uint64_t i = 0; i < entries->count; ++i)
        got.push_back("/" + text(static_cast<vxs3BucketEntry *>(entries->items[i])->key));
    vxObjectRelease(entries);
    // Only the expected keys are sorted, so the comparison also checks the server's order.
    // std::string compares bytes as unsigned values, which matches S3's order by UTF-8 bytes.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_P(Servers, ListingQueriesWithPlusSlashEquals) {
    createBucket();
    // moto (see motoCanVerify) gets keys it can check, the same queries.
    const char *plus = moto() ? "/a-b/" : "/a+b/";
    const char *equals = moto() ? "/x_y/" : "/x=y/";
    for (std::string key : {std::string(plus) + "one", std::string(plus) + "two",
                            std::string("/a b/three"), std::string(equals) + "four"})
        ASSERT_EQ(send(conn, "PUT", bucket.c_str(), key.c_str(), nullptr, "x").status, VX_OK)
            << key;
    // Stepping over the leading slash turns "/a+b/" into "a+b/", the form in which keys and
    // prefixes appear in a listing.
    std::string p = plus + 1, e = equals + 1;
    // moto checks signatures of query values only when every byte of them
    // is unreserved (see motoCanVerify): the other rows run on RGW only.
    struct Row {
        // Queries are given partly raw and partly encoded, and both forms must list the same:
        // "a+b/" and "a%2Bb%2F" find the same two keys, so a plus stays a plus and is not read as
        // a blank. With start-after "a b/three" the prefix "a b/" drops out, since no key under it
        // comes later.
        std::string query;
        std::vector<std::string> keys;
        std::vector<std::string> prefixes;
        // Rows with this flag run on moto only, because their keys, such as "a-b/one", are not
        // written on RGW.
        bool motoToo = false;
    } rows[] = {
        {"list-type=2&prefix=a+b/", {p + "one", p + "two"}, {}},
        {"list-type=2&prefix=a%2Bb%2F", {p + "one", p + "two"}, {}},
        {"list-type=2&prefix=a%20b/", {"a b/three"}, {}},
        {"list-type=2&prefix=a b/", {"a b/three"}, {}},
        {"list-type=2&prefix=x=y", {e + "four"}, {}},
        {"list-type=2&delimiter=/", {}, {"a b/", p, e}},
        {"delimiter=%2F&list-type=2&max-keys=1000", {}, {"a b/", p, e}},
        {"list-type=2&delimiter=/&start-after=a%20b%2Fthree", {}, {p, e}},
        {"list-type=2&prefix=a-b", {"a-b/one", "a-b/two"}, {}, true},
        {"prefix=a%2Db&max-keys=10&list-type=2", {"a-b/one", "a-b/two"}, {}, true},
        {"list-type=2&prefix=x_y", {"x_y/four"}, {}, true},
    };
    for (Row &r : rows) {
        if (moto() && !r.motoToo) continue;
        if (!moto() && r.motoToo) continue;
        // Listings return prefixes in byte order, here "a b/", "a+b/", "x=y/", as a blank is 0x20
        // and a plus 0x2b. Sorting frees the table from having to keep that order.
        std::sort(r.prefixes.begin(), r.prefixes.end());
        Reply list = send(conn, "GET", bucket.c_str(), "/", r.query.c_str());
        ASSERT_EQ(list.status, VX_OK) << r.query << ": " << list.body;
        vxArrayObject *entries = nullptr;
        ASSERT_EQ(vxs3xml::parseBucketEntries(services(), pool, {list.body}, &entries, nullptr,
                                              nullptr),
                  VX_OK);
        std::vector<std::string> keys, prefixes;
        for (uint64_t i = 0; entries && i < entries->count; ++i) {
            // The parser puts objects and common prefixes into one array. An object has an ETag
            // and a common prefix has none, so the length of the ETag tells them apart.
            auto *e = static_cast<vxs3BucketEntry *>(entries->items[i]);
            (e->etag->length ? keys : prefixes).push_back(text(e->key));
        }
        if (entries) vxObjectRelease(entries);
        EXPECT_EQ(keys, r.keys) << r.query;
        EXPECT_EQ(prefixes, r.prefixes) << r.query;
    }
}

TEST_P(Servers, MultipartStartAndAbort) {
    createBucket();
    const char *object = moto() ? "/big file 1.bin" : "/big file+1.bin";
    // The query is a bare name without a value. Signature Version 4 signs it as "uploads=", so
    // this also tests the preparer's handling of a missing equals sign.
    Reply start = send(conn, "POST", bucket.c_str(), object, "uploads");
    ASSERT_EQ(start.status, VX_OK) << start.body;
    VXU8String *key = nullptr, *uploadId = nullptr;
    ASSERT_EQ(vxs3xml::parseInitiateUploadResult(services(), pool, {start.body}, nullptr, &key,
                                                 &uploadId),
              VX_OK);
    ASSERT_NE(uploadId, nullptr);
    // The fixture's list takes both strings, so the assertions that follow can leave the test
    // early without a release of their own.
    objects.push_back(key);
    objects.push_back(uploadId);
    EXPECT_EQ(text(key), object + 1);
    // The upload id goes back raw: the preparer encodes it as it signs it.
    std::string q = "uploadId=" + text(uploadId);
    Reply parts = send(conn, "GET", bucket.c_str(), object, q.c_str());
    EXPECT_EQ(parts.status, VX_OK) << parts.body;
    Reply abort = send(conn, "DELETE", bucket.c_str(), object, q.c_str());
    EXPECT_EQ(abort.status, VX_OK) << abort.body;
    // Aborting a second time must fail with NoSuchUpload, which shows that the first abort really
    // removed the upload.
    Reply again = send(conn, "DELETE", bucket.c_str(), object, q.c_str());
    EXPECT_EQ(again.status, VXS3_E_NoSuchUpload) << again.httpCode << " " << again.body;
}

TEST_P(Servers, CannedAclAndGrants) {
    // The owner's id, from the bucket list.
    Reply list = send(conn, "GET", nullptr, "/", nullptr);
    ASSERT_EQ(list.status, VX_OK) << list.body;
    vxs3BucketList *buckets = nullptr;
    ASSERT_EQ(vxs3xml::parseBucketList(services(), pool, {list.body}, &buckets), VX_OK);
    // The id is copied out before the list that holds it is released.
    std::string owner = text(buckets->ownerId);
    vxObjectRelease(buckets);
    ASSERT_NE(owner, "<none>");

    createBucket();
    Extra canned;
    // The canned ACL is checked through its effect: public-read appears in the stored ACL as a
    // grant to the AllUsers group.
    canned.cannedAcl = VXS3_ACL_PUBLIC_READ;
    ASSERT_EQ(send(conn, "PUT", bucket.c_str(), "/public", nullptr, "p", canned).status, VX_OK);
    Reply acl = send(conn, "GET", bucket.c_str(), "/public", "acl");
    ASSERT_EQ(acl.status, VX_OK) << acl.body;
    EXPECT_NE(acl.body.find("AllUsers"), std::string::npos) << acl.body;

    vxs3ACL *grants = vxs3ACLCreate(inst, pool, nullptr);
    ASSERT_NE(grants, nullptr);
    objects.push_back(grants);
    // Grants sent as headers take the place of the default ACL, so the owner's full control has to
    // be listed next to the public read grant.
    ASSERT_EQ(grants->vxs3ACLAddIdGrantsText(grants, VXS3_PERMISSION_FULL_CONTROL, owner.data(),
                                             owner.size()),
              VX_OK);
    VXU8String *uri = str("http://acs.amazonaws.com/groups/global/AllUsers");
    ASSERT_EQ(grants->vxs3ACLAddUriGrants(grants, VXS3_PERMISSION_READ, uri), VX_OK);
    Extra explicitGrants;
    explicitGrants.grants = grants;
    Reply put = send(conn, "PUT", bucket.c_str(), "/granted", nullptr, "g", explicitGrants);
    ASSERT_EQ(put.status, VX_OK) << put.body;
    Reply got = send(conn, "GET", bucket.c_str(), "/granted", "acl");
    ASSERT_EQ(got.status, VX_OK) << got.body;
    EXPECT_NE(got.body.find(owner), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("FULL_CONTROL"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("AllUsers"), std::string::npos) << got.body;
}

TEST_P(Servers, WrongSecretIsSignatureDoesNotMatch) {
    // The access key stays valid and only the secret is one character longer. The server therefore
    // finds the user and fails at the signature, not at an unknown key.
    vxs3Connection *bad = connect(VXS3_REGION_TEST, 0, server.accessKey.c_str(),
                                  (server.secretKey + "x").c_str());
    ASSERT_NE(bad, nullptr);
    Reply r = send(bad, "GET", nullptr, "/", nullptr);
    EXPECT_EQ(r.httpCode, 403u);
    EXPECT_EQ(r.status, VXS3_E_SignatureDoesNotMatch) << r.body;
    ASSERT_NE(bad->lastErrorText, nullptr);
    std::string kept = text(bad->lastErrorText);
    // S3 servers may echo the string to sign in this error, and its first line is the algorithm
    // name followed by a newline. The text kept on the connection must not contain it.
    EXPECT_EQ(kept.find("AWS4-HMAC-SHA256\n"), std::string::npos) << kept;
    // The good key still works on the same server.
    Reply ok = send(conn, "GET", nullptr, "/", nullptr);
    EXPECT_EQ(ok.status, VX_OK) << ok.body;
    // TearDown closes only conn, so this second connection is closed here.
    bad->httpConnection->wbClientClose(bad->httpConnection);
}

TEST_P(Servers, MissingObjectIsNoSuchKey) {
    // The bucket must exist, or the 404 would be about the bucket and carry another error code.
    createBucket();
    Reply r = send(conn, "GET", bucket.c_str(), "/no such key", nullptr);
    EXPECT_EQ(r.httpCode, 404u);
    EXPECT_EQ(r.status, VXS3_E_NoSuchKey) << r.body;
}

// A child process of the test: started by fork and exec, its standard
// input and output on pipes, stopped by its pid (TERM, a bounded wait, KILL).
class Child {
public:
    // Stopping here means that a failed assertion cannot leave the process running.
    ~Child() { stop(); }
    // True means only that the fork worked. A program that cannot be executed ends with code 127,
    // which the caller notices through running() or through missing output. Call stop() before
    // starting again, since the pid and the pipe ends are overwritten.
    bool start(const std::vector<std::string> &args, const std::string &errors) {
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int in[2], out[2];
        // The close-on-exec flag removes the original pipe ends from the new program, while the
        // copies made by dup2 do not inherit the flag and stay open. Otherwise the child would
        // hold the write end of its own input and never see it end.
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Append mode keeps the messages of earlier attempts that used the same file.
            int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (err >= 0) dup2(err, 2);
            execvp(argv[0], argv.data());
            // Unlike exit, _exit does not run the test program's exit handlers or flush its copied
            // output buffers a second time.
            _exit(127);
        }
        // The parent drops the child's ends, so that reading the output reports its end once the
        // child is gone.
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        // The pipe ends are already stored, so stop() closes them. It returns before its kill call
        // because pid_ is -1, and signalling -1 would reach every process the user may signal.
        if (pid_ < 0) {
            stop();
            return false;
        }
        return true;
    }
    // One line of its output, waiting at most the given time.
    std::string readLine(std::chrono::milliseconds limit) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Short polls of 50 ms let the loop look at the deadline again. Reading one byte at a
            // time leaves whatever follows the newline in the pipe.
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char c;
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        // Both a timeout and the end of the output come here, and a partial line is dropped. An
        // empty result can therefore also be an empty line.
        return std::string();
    }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        // waitpid also reaps a finished child. The system may then reuse its pid, so the number is
        // forgotten at once and stop() cannot signal a stranger.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // May be called repeatedly, and on a child that never started, because each descriptor and the
    // pid are set to -1 once dealt with.
    void stop() {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        in_ = out_ = -1;
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // 100 rounds of 20 ms give the process about two seconds to end after TERM.
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        int status = 0;
        // KILL cannot be caught or ignored, so this wait has no time limit; it also reaps the
        // process.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

// Binding to port 0 lets the kernel choose a free port, which is read back and released. Another
// process may take it before the caller does, so the caller must be ready to retry. A result of 0
// means failure.
uint16_t freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

bool accepts(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Outside the fixture, connect is the socket call and not the fixture's method of that name.
    bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (s >= 0) close(s);
    return ok;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    // A file that cannot be opened gives an empty string, so callers can put the result straight
    // into a failure message.
    return ss.str();
}

std::string sourceFolder() {
    std::string f = __FILE__;
    // Cuts the compiled-in path at its last slash: "/src/tests/a.cpp" gives "/src/tests". A
    // relative path is resolved from the directory in which the test runs.
    return f.substr(0, f.rfind('/'));
}

// RGW through tinyproxy (one per test, on a free port, its own folder):
// plain requests go to it as absolute URIs (HTTP_PROXY), TLS requests
// through a CONNECT tunnel (HTTPS_PROXY) to a TLS front of RGW for the name
// "localhost", whose throwaway CA the connection is given.
class ThroughProxy : public Servers {
protected:
    void SetUp() override {
        if (!vxs3test::servers().ok)
            GTEST_SKIP() << "no S3 servers (run under the s3servers fixture)";
        // The module's first load isolates the environment (clearing the
        // proxy variables): it must come before they are set.
        ASSERT_NE(preptest::instance(), nullptr);
        // mkdtemp writes the final name into this array, so it cannot be a constant string. dir is
        // set only after success, and TearDown removes nothing while it is empty.
        char tmpl[] = "/tmp/vxs3proxy.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // A port can be lost between freePort and the proxy's own bind, so up to three ports are
        // tried. proxyPort is set only once the proxy accepts a connection.
        for (int attempt = 0; attempt < 3 && !proxyPort; ++attempt) {
            uint16_t port = freePort();
            ASSERT_NE(port, 0);
            std::ofstream conf(dir + "/tinyproxy.conf");
            conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 32\n"
                 << "Allow 127.0.0.1\nLogFile \"" << dir << "/tinyproxy.log\"\nLogLevel Info\n"
                 << "PidFile \"" << dir << "/tinyproxy.pid\"\n";
            if (getuid() == 0) conf << "User root\nGroup root\n";
            // Closing flushes the configuration to disk before the proxy reads it.
            conf.close();
            proxy.stop();
            // The -d option keeps tinyproxy in the foreground, so the pid held by Child is the
            // proxy itself and not a parent that has already exited.
            ASSERT_TRUE(proxy.start({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"},
                                    dir + "/tinyproxy.err"));
            // The loop ends early when the proxy exits, for instance because its port was taken,
            // and the next attempt begins without the full wait.
            for (int i = 0; i < 600 && proxy.running(); ++i) {  // 15 s at most
                if (accepts(port)) {
                    proxyPort = port;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        ASSERT_NE(proxyPort, 0) << "tinyproxy did not start: " << readFile(dir + "/tinyproxy.err");
        std::string url = "http://127.0.0.1:" + std::to_string(proxyPort);
        setenv("HTTP_PROXY", url.c_str(), 1);
        // This value has quotes around it and a slash at its end, unlike the plain one above, so
        // the TLS test also depends on both being accepted.
        setenv("HTTPS_PROXY", ("\"" + url + "/\"").c_str(), 1);
        // The base SetUp makes the connection, so it runs after the proxy is up and the variables
        // are set.
        Servers::SetUp();
    }
    void TearDown() override {
        // The base class still sends its deletions through the proxy, and in the TLS test through
        // the front as well, so both processes stay up until it has finished.
        Servers::TearDown();
        proxy.stop();
        front.stop();
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        }
    }
    // The TLS front's port, 0 when it did not start.
    uint16_t startTlsFront() {
        const vxtest::Pki &pki = vxtest::pki();
        if (!pki.ok) return 0;
        const vxs3test::Server &rgw = vxs3test::servers().rgw;
        if (!front.start({"python3", sourceFolder() + "/tlsfront.py", pki.dnsCert, pki.dnsKey,
                          rgw.host, std::to_string(rgw.port)},
                         dir + "/tlsfront.err"))
            return 0;
        // The front reports its port as its first line of output. A timeout or an early exit gives
        // an empty line, which atoi turns into 0, the value for failure.
        std::string line = front.readLine(std::chrono::seconds(20));
        int port = std::atoi(line.c_str());
        // The range is checked before the cast, which would turn 65536 into 0 and 65537 into 1.
        return port > 0 && port < 65536 ? uint16_t(port) : 0;
    }
    std::string proxyLog() { return readFile(dir + "/tinyproxy.log"); }

    std::string dir;
    Child proxy, front;
    uint16_t proxyPort = 0;
};

TEST_P(ThroughProxy, HttpProxyCarriesSignedRequestsAsAbsoluteUris) {
    createBucket();
    const char *key = "/through proxy/a+b=c~d.txt";
    Extra extra;
    extra.headers = {{"x-amz-meta-Via-Proxy", "  yes  "}};
    Reply put = send(conn, "PUT", bucket.c_str(), key, nullptr, "proxied body", extra);
    ASSERT_EQ(put.status, VX_OK) << put.httpCode << " " << put.body;
    Reply get = send(conn, "GET", bucket.c_str(), key, nullptr);
    ASSERT_EQ(get.status, VX_OK) << get.httpCode << " " << get.body;
    EXPECT_EQ(get.body, "proxied body");
    EXPECT_EQ(get.headers["x-amz-meta-via-proxy"], "yes");
    Reply list = send(conn, "GET", bucket.c_str(), "/", "list-type=2&prefix=through proxy/");
    ASSERT_EQ(list.status, VX_OK) << list.body;
    EXPECT_NE(list.body.find("a+b=c~d.txt"), std::string::npos) << list.body;
    // A failure through the proxy is still the service's own.
    Reply missing = send(conn, "GET", bucket.c_str(), "/not there", nullptr);
    EXPECT_EQ(missing.status, VXS3_E_NoSuchKey) << missing.httpCode << " " << missing.body;
    // Every request went to the proxy, path style, with the bucket first.
    std::string log = proxyLog();
    // The logged path shows the blank as %20, so the encoded form was sent and not the raw key.
    // The bucket stands after the endpoint and not in the host name.
    EXPECT_NE(log.find("GET http://" + server.endpoint + "/" + bucket + "/through%20proxy/"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("PUT http://" + server.endpoint + "/" + bucket), std::string::npos) << log;
}

TEST_P(ThroughProxy, HttpsProxyTunnelsTlsRequestsWithConnect) {
    uint16_t tlsPort = startTlsFront();
    ASSERT_NE(tlsPort, 0) << readFile(dir + "/tlsfront.err");
    // The front's port must be known first, and the endpoint must be switched before the
    // connection below is created. The host is "localhost" because the front's certificate is
    // issued for that name.
    vxs3test::useTestEndpoint("localhost:" + std::to_string(tlsPort));
    tlsPipeOptions *options =
        inst->tlspipe->tlsPipeNewOptions(inst->tlspipe->strings, pool);
    ASSERT_NE(options, nullptr);
    ASSERT_EQ(options->tlsPipeOptionsSetStrings(options, "CAFILE", vxtest::pki().caFile.c_str()),
              VX_OK);
    // Starts as a failure, so a create call that never set it could not pass the check below.
    vxStatus st = 1;
    vxs3Connection *tls = inst->vxs3ConnectionCreate(inst, pool, 1, options, VXS3_REGION_TEST,
                                                     server.accessKey.c_str(),
                                                     server.secretKey.c_str(), nullptr, &st);
    options->tlsPipeOptionsDestroy(options);  // the HTTP connection keeps a copy
    ASSERT_EQ(st, VX_OK);
    ASSERT_NE(tls, nullptr);
    objects.push_back(tls);
    ASSERT_TRUE(tls->httpConnection->useSSL);
    // The bucket is made and removed through the tunnel.
    if (conn && conn->httpConnection) conn->httpConnection->wbClientClose(conn->httpConnection);
    // From here on the fixture's helpers and TearDown use the tunnel, while objects holds the
    // connection itself.
    conn = tls;
    createBucket();
    // The word "tunnelled" in the key is the marker that the last check looks for in the proxy's
    // log.
    Reply put = send(conn, "PUT", bucket.c_str(), "/tunnelled object", nullptr, "secret data");
    ASSERT_EQ(put.status, VX_OK) << put.httpCode << " " << put.body;
    Reply get = send(conn, "GET", bucket.c_str(), "/tunnelled object", nullptr);
    ASSERT_EQ(get.status, VX_OK) << get.httpCode << " " << get.body;
    EXPECT_EQ(get.body, "secret data");
    std::string log = proxyLog();
    EXPECT_NE(log.find("CONNECT localhost:" + std::to_string(tlsPort)), std::string::npos) << log;
    // The proxy saw a tunnel, never a request inside it.
    EXPECT_EQ(log.find("tunnelled"), std::string::npos) << log;
}

// The name function makes the tests end in "/rgw" instead of an index, and the bucket name is
// built from that name.
INSTANTIATE_TEST_SUITE_P(S3, ThroughProxy, ::testing::Values("rgw"),
                         [](const auto &info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(S3, Servers, ::testing::Values("rgw", "moto"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
