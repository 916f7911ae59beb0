// Requests prepared and signed by the library's preparer, sent through the
// connection's own HTTP connection to RGW and to moto, both of which check
// every signature: buckets, objects with awkward keys and metadata, listings
// with awkward queries, a multipart start and abort, canned ACLs and grants;
// and a wrong secret answered with SignatureDoesNotMatch, mapped through the
// error-code table.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "prep.h"
#include "vxs3aclheaders.h"
#include "vxs3error.h"
#include "vxs3replies.h"
#include "vxs3xml.h"

namespace {

using preptest::text;

struct Reply {
    vxStatus status = VX_E_FAIL;  // 0 for 2xx, else the mapped status
    uint32_t httpCode = 0;
    std::string body;
    std::map<std::string, std::string> headers;
};

struct Extra {
    std::vector<std::pair<std::string, std::string>> headers;
    int32_t cannedAcl = VXS3_ACL_NONE;
    vxs3ACL *grants = nullptr;
};

class Servers : public preptest::Test, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        preptest::Test::SetUp();
        const vxs3test::Servers &s = vxs3test::servers();
        if (!s.ok) GTEST_SKIP() << "no S3 servers (run under the s3servers fixture)";
        server = std::string(GetParam()) == "rgw" ? s.rgw : s.moto;
        vxs3test::useTestEndpoint(server.endpoint);
        conn = connect(VXS3_REGION_TEST, 0, server.accessKey.c_str(), server.secretKey.c_str());
        ASSERT_NE(conn, nullptr);
        bucket = std::string("vxs3b-") + GetParam() + "-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &c : bucket)
            if (c == '_' || c == '/') c = '-';
        for (char &c : bucket) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (bucket.size() > 63) bucket.resize(63);
        while (!bucket.empty() && bucket.back() == '-') bucket.pop_back();
    }
    void TearDown() override {
        if (conn && !bucket.empty() && created) {
            // Empty and remove the bucket (best effort).
            Reply l = send(conn, "GET", bucket.c_str(), "/", "list-type=2");
            vxArrayObject *entries = nullptr;
            vxs3xml::parseBucketEntries(services(), pool, {l.body}, &entries, nullptr, nullptr);
            for (uint64_t i = 0; entries && i < entries->count; ++i) {
                auto *e = static_cast<vxs3BucketEntry *>(entries->items[i]);
                send(conn, "DELETE", bucket.c_str(), ("/" + text(e->key)).c_str(), nullptr);
            }
            if (entries) vxObjectRelease(entries);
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

    // One request: prepared, signed, sent, and its reply read whole.
    Reply send(vxs3Connection *c, const char *method, const char *b, const char *path,
               const char *query, const std::string &body = std::string(), const Extra &extra = {}) {
        Reply r;
        vxDictionaryObject *d = nullptr;
        vxStatus st = setRequestHeaders(c, currentTime(), nullptr, nullptr, nullptr, nullptr, &d);
        if (st) {
            r.status = st;
            return r;
        }
        for (auto &[n, v] : extra.headers)
            inst->vxdictionary->vxDictionarySetText(inst->vxdictionary, d, n.c_str(), -1, v.data(),
                                                    static_cast<int64_t>(v.size()));
        if (!st && extra.cannedAcl != VXS3_ACL_NONE)
            st = setCannedAcl(inst->vxdictionary, d, extra.cannedAcl);
        if (!st && extra.grants) st = setGrantHeaders(inst->vxdictionary, d, extra.grants);
        if (!st)
            st = prepareRequest(c, nullptr, nullptr, d, method, b, path, query, payloadHash(body),
                                body.size());
        if (!st) removeSigningHeaders(inst->vxdictionary, d);
        wbclientConnection *h = c->httpConnection;
        uint32_t detail = 0;
        if (!st) st = ensureConnected(h, &detail);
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
            vxStatus rd = h->wbClientReadData(h, pool, &data, &length);
            if (rd && rd != VX_E_ENDOFDATA) st = rd;
        }
        vxObjectRelease(d);
        if (data) r.body.assign(reinterpret_cast<char *>(data), length);
        if (replyHeaders) r.headers = headers(replyHeaders);
        if (st) {
            r.status = st;
            h->wbClientClose(h);
        } else {
            r.httpCode = row->httpCode;
            r.status = row->httpCode / 100 == 2
                           ? VX_OK
                           : errorResponseStatus(c, replyHeaders, row, data, length);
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
        Reply r = send(conn, "PUT", bucket.c_str(), "/", nullptr, config);
        ASSERT_EQ(r.status, VX_OK) << r.httpCode << " " << r.body;
        created = true;
    }

    bool moto() const { return std::string(GetParam()) == "moto"; }

    vxs3test::Server server;
    vxs3Connection *conn = nullptr;
    std::string bucket;
    bool created = false;
};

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
    for (unsigned char c : path)
        if (!(vxs3sign::isUnreserved(c) || c == '/' || c == ' ')) return false;
    return true;
}

TEST_P(Servers, ObjectsWithAwkwardKeysAndMetadata) {
    createBucket();
    std::vector<std::string> want;
    for (const char *key : kKeys) {
        if (moto() && !motoCanVerify(key)) continue;
        want.push_back(key);
        std::string body = std::string("body of ") + key;
        Extra extra;
        extra.headers = {{"X-Amz-Meta-MyName", "  Hello   World  "},
                         {"x-amz-meta-Tabbed", "a\t\tb"},
                         {"Content-Type", "text/plain"}};
        extra.cannedAcl = VXS3_ACL_PRIVATE;
        Reply put = send(conn, "PUT", bucket.c_str(), key, nullptr, body, extra);
        ASSERT_EQ(put.status, VX_OK) << key << ": " << put.httpCode << " " << put.body;
        Reply get = send(conn, "GET", bucket.c_str(), key, nullptr);
        ASSERT_EQ(get.status, VX_OK) << key << ": " << get.httpCode << " " << get.body;
        EXPECT_EQ(get.body, body) << key;
        EXPECT_EQ(get.headers["x-amz-meta-myname"], "Hello World") << key;
        EXPECT_EQ(get.headers["x-amz-meta-tabbed"], "a b") << key;
        Reply range = send(conn, "GET", bucket.c_str(), key, nullptr, "",
                           Extra{{{"Range", "bytes=0-3"}}});
        EXPECT_EQ(range.httpCode, 206u) << key;
        EXPECT_EQ(range.body, "body") << key;
    }
    // Every key comes back from a listing, in key order.
    Reply list = send(conn, "GET", bucket.c_str(), "/", "list-type=2&fetch-owner=true");
    ASSERT_EQ(list.status, VX_OK) << list.body;
    vxArrayObject *entries = nullptr;
    ASSERT_EQ(parseBucketEntries(inst, pool, list.body.data(), list.body.size(), &entries, nullptr,
                                 nullptr),
              VX_OK);
    ASSERT_NE(entries, nullptr);
    std::vector<std::string> got;
    for (uint64_t i = 0; i < entries->count; ++i)
        got.push_back("/" + text(static_cast<vxs3BucketEntry *>(entries->items[i])->key));
    vxObjectRelease(entries);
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
    std::string p = plus + 1, e = equals + 1;
    // moto checks signatures of query values only when every byte of them
    // is unreserved (see motoCanVerify): the other rows run on RGW only.
    struct Row {
        std::string query;
        std::vector<std::string> keys;
        std::vector<std::string> prefixes;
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
        std::sort(r.prefixes.begin(), r.prefixes.end());
        Reply list = send(conn, "GET", bucket.c_str(), "/", r.query.c_str());
        ASSERT_EQ(list.status, VX_OK) << r.query << ": " << list.body;
        vxArrayObject *entries = nullptr;
        ASSERT_EQ(vxs3xml::parseBucketEntries(services(), pool, {list.body}, &entries, nullptr,
                                              nullptr),
                  VX_OK);
        std::vector<std::string> keys, prefixes;
        for (uint64_t i = 0; entries && i < entries->count; ++i) {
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
    Reply start = send(conn, "POST", bucket.c_str(), object, "uploads");
    ASSERT_EQ(start.status, VX_OK) << start.body;
    VXU8String *key = nullptr, *uploadId = nullptr;
    ASSERT_EQ(vxs3xml::parseInitiateUploadResult(services(), pool, {start.body}, nullptr, &key,
                                                 &uploadId),
              VX_OK);
    ASSERT_NE(uploadId, nullptr);
    objects.push_back(key);
    objects.push_back(uploadId);
    EXPECT_EQ(text(key), object + 1);
    // The upload id goes back raw: the preparer encodes it as it signs it.
    std::string q = "uploadId=" + text(uploadId);
    Reply parts = send(conn, "GET", bucket.c_str(), object, q.c_str());
    EXPECT_EQ(parts.status, VX_OK) << parts.body;
    Reply abort = send(conn, "DELETE", bucket.c_str(), object, q.c_str());
    EXPECT_EQ(abort.status, VX_OK) << abort.body;
    Reply again = send(conn, "DELETE", bucket.c_str(), object, q.c_str());
    EXPECT_EQ(again.status, VXS3_E_NoSuchUpload) << again.httpCode << " " << again.body;
}

TEST_P(Servers, CannedAclAndGrants) {
    // The owner's id, from the bucket list.
    Reply list = send(conn, "GET", nullptr, "/", nullptr);
    ASSERT_EQ(list.status, VX_OK) << list.body;
    vxs3BucketList *buckets = nullptr;
    ASSERT_EQ(parseBucketList(inst, pool, list.body.data(), list.body.size(), &buckets), VX_OK);
    std::string owner = text(buckets->ownerId);
    vxObjectRelease(buckets);
    ASSERT_NE(owner, "<none>");

    createBucket();
    Extra canned;
    canned.cannedAcl = VXS3_ACL_PUBLIC_READ;
    ASSERT_EQ(send(conn, "PUT", bucket.c_str(), "/public", nullptr, "p", canned).status, VX_OK);
    Reply acl = send(conn, "GET", bucket.c_str(), "/public", "acl");
    ASSERT_EQ(acl.status, VX_OK) << acl.body;
    EXPECT_NE(acl.body.find("AllUsers"), std::string::npos) << acl.body;

    vxs3ACL *grants = vxs3ACLCreate(inst, pool, nullptr);
    ASSERT_NE(grants, nullptr);
    objects.push_back(grants);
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
    vxs3Connection *bad = connect(VXS3_REGION_TEST, 0, server.accessKey.c_str(),
                                  (server.secretKey + "x").c_str());
    ASSERT_NE(bad, nullptr);
    Reply r = send(bad, "GET", nullptr, "/", nullptr);
    EXPECT_EQ(r.httpCode, 403u);
    EXPECT_EQ(r.status, VXS3_E_SignatureDoesNotMatch) << r.body;
    ASSERT_NE(bad->lastErrorText, nullptr);
    std::string kept = text(bad->lastErrorText);
    EXPECT_EQ(kept.find("AWS4-HMAC-SHA256\n"), std::string::npos) << kept;
    // The good key still works on the same server.
    Reply ok = send(conn, "GET", nullptr, "/", nullptr);
    EXPECT_EQ(ok.status, VX_OK) << ok.body;
    bad->httpConnection->wbClientClose(bad->httpConnection);
}

TEST_P(Servers, MissingObjectIsNoSuchKey) {
    createBucket();
    Reply r = send(conn, "GET", bucket.c_str(), "/no such key", nullptr);
    EXPECT_EQ(r.httpCode, 404u);
    EXPECT_EQ(r.status, VXS3_E_NoSuchKey) << r.body;
}

INSTANTIATE_TEST_SUITE_P(S3, Servers, ::testing::Values("rgw", "moto"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
