// Object operations against RGW (fixture s3servers), each result confirmed
// independently with boto3 on the same server: bytes, Content-Type,
// metadata, storage class, redirect, SSE-C and SSE-KMS, ACL grants; ranges;
// directories; bad input with its status and the service's message.
#include "ops.h"

namespace {

using vxtest::hex;

// Expected for an absent key from a GET and a HEAD alike, on a connection and on its clone. A
// missing bucket answers VXS3_E_NoSuchBucket instead.
constexpr vxStatus kNotFound = 0x8bbff822u;

// Each test writes with one side and checks with the other. The library takes keys as absolute
// paths ("/plain"), boto3 takes the same key without the leading slash ("plain"); mixing the two
// forms names another object or is refused.
class OpsRgw : public opstest::BucketTest {
protected:
    // setUpOn runs the base SetUp itself, so nothing else is called here. If one of its assertions
    // fails, gtest skips the test body and still runs TearDown.
    void SetUp() override { setUpOn(&vxs3test::Servers::rgw); }

    // The object's bytes in hex as boto3 reads them ("error ..." when it cannot).
    std::string peerGet(const std::string &key, const std::string &options = {}) {
        // options is JSON text with extra boto3 arguments, such as the customer key of an
        // encrypted object.
        return peer.one({"get", bucket, key}, options);
    }
    // The reply is JSON text that the tests search for fragments such as "ContentLength":1000, so
    // they depend on its compact form without spaces after the colons.
    std::string peerHead(const std::string &key, const std::string &options = {}) {
        return peer.one({"head", bucket, key}, options);
    }
    // rr 1 asks for reduced redundancy, 0 for the standard class. grants is given together with
    // VXS3_ACL_GRANTS; with a canned ACL it stays null.
    vxStatus put(const std::string &path, const std::string &bytes, vxDictionaryObject *meta = nullptr,
                 const char *redirect = nullptr, uint8_t rr = 0, int32_t acl = VXS3_ACL_NONE,
                 vxs3ACL *grants = nullptr) {
        return conn->vxs3PutObject(conn, bucket.c_str(), path.c_str(), acl, grants, meta, redirect,
                                   rr, reinterpret_cast<const uint8_t *>(bytes.data()),
                                   bytes.size());
    }
    // The connection is a parameter so that the same read can go through conn or through a clone
    // of it.
    vxStatus get(vxs3Connection *c, const std::string &path, std::string &out) {
        void *data = nullptr;
        uint64_t length = 0;
        vxStatus st = c->vxs3GetObject(c, pool, bucket.c_str(), path.c_str(), &data, &length);
        // An empty object comes back as a null pointer, which must not reach assign; out is then
        // the empty string whatever length says.
        out.assign(static_cast<const char *>(data ? data : ""), data ? length : 0);
        // The bytes belong to the test's pool. They are given back here, after the copy, because
        // TearDown fails the test if the pool still holds anything.
        freeData(data);
        return st;
    }
};

// Byte i is (i * 131 + 7) mod 256: 7, 138, 13, and so on. As 131 is odd, the 256 values all occur
// before the sequence repeats, so a read that starts a few bytes off, or loses some, does not
// compare equal.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7) & 0xff);
    return s;
}

// The key holds a space and a plus sign, both of which change meaning when a URL is encoded
// wrongly. Finding the object under the same key with boto3 shows that the path was encoded and
// signed correctly.
TEST_F(OpsRgw, PutWithDescriptionIsWhatBoto3Reads) {
    const std::string body = pattern(1000);
    // One name comes without the x-amz-meta- prefix and one with it; both must arrive as plain
    // names, "color" and "shape".
    auto *meta = metadata({{"Color", "blue green"}, {"x-amz-meta-shape", "round"}});
    ASSERT_EQ(put("/dir/a b+c.bin", body, meta, "/elsewhere.html", 1), 0u) << lastError(conn);
    // A successful call leaves no service message on the connection.
    EXPECT_EQ(conn->lastErrorText, nullptr);

    const std::string head = peerHead("dir/a b+c.bin");
    EXPECT_NE(head.find("\"ContentLength\":1000"), std::string::npos) << head;
    // The prefix never doubles; names arrive in lower case.
    EXPECT_NE(head.find("\"Metadata\":{\"color\":\"blue green\",\"shape\":\"round\"}"),
              std::string::npos)
        << head;
    EXPECT_NE(head.find("\"StorageClass\":\"REDUCED_REDUNDANCY\""), std::string::npos) << head;
    EXPECT_NE(head.find("\"WebsiteRedirectLocation\":\"/elsewhere.html\""), std::string::npos)
        << head;
    EXPECT_EQ(peerGet("dir/a b+c.bin"), hex(body));
}

TEST_F(OpsRgw, StandardClassIsAlwaysSent) {
    ASSERT_EQ(put("/plain", "x"), 0u);
    // RGW reports STANDARD objects without a class; the object exists.
    const std::string head = peerHead("plain");
    EXPECT_NE(head.find("\"ContentLength\":1"), std::string::npos) << head;
    // put was called with rr 0, so the reduced class must not show up.
    EXPECT_EQ(head.find("REDUCED_REDUNDANCY"), std::string::npos) << head;
}

TEST_F(OpsRgw, InformationAndGetOfWhatBoto3Wrote) {
    const std::string body = pattern(4097);
    // The body travels as hex text, the same form in which peerGet returns it, so arbitrary bytes
    // can pass through the command.
    ASSERT_EQ(peer.call({"puthex", bucket, "k/t.txt", hex(body)},
                        "{\"ContentType\":\"text/plain; charset=utf-8\"}")
                  .status,
              0);
    vxs3ObjectInformation *info = nullptr;
    ASSERT_EQ(conn->vxs3GetObjectInformation(conn, bucket.c_str(), "/k/t.txt", &info), 0u);
    ASSERT_NE(info, nullptr);
    // The information object is the caller's to release; keep does so before the pool is checked.
    keep(info);
    EXPECT_EQ(info->hasLength, 1);
    EXPECT_EQ(info->length, 4097u);
    ASSERT_NE(info->contentType, nullptr);
    EXPECT_STREQ(info->contentType, "text/plain; charset=utf-8");
    ASSERT_NE(info->etag, nullptr);
    // The ETag is kept as the header carries it, with its double quotes.
    EXPECT_EQ(info->etag[0], '"');
    const std::string peerHeadText = peerHead("k/t.txt");
    // Drops the first and last character: a value of 34 characters with quotes leaves 32. The
    // search below puts the quotes back in escaped form, as they appear inside a JSON string.
    const std::string inner(info->etag + 1, strlen(info->etag) - 2);
    EXPECT_NE(peerHeadText.find("\"ETag\":\"\\\"" + inner + "\\\"\""), std::string::npos)
        << peerHeadText << " " << info->etag;
    ASSERT_NE(info->lastModified, nullptr);
    // 2.0e9 seconds after the start of 1960 fall in May 2023. A time counted from 1970 by mistake
    // would stay below this bound until 2033, so the check also catches a wrong epoch.
    EXPECT_GT(info->lastModifiedTime, 2.0e9);  // after 2023 in seconds since 1960

    std::string got;
    ASSERT_EQ(get(conn, "/k/t.txt", got), 0u);
    EXPECT_EQ(got, body);
    // A clone never goes parallel: one GET without the HEAD first.
    vxs3Connection *c = clone(conn);
    // Both ways of reading must give the same bytes, since which one runs depends on the
    // connection and not on the caller.
    ASSERT_EQ(get(c, "/k/t.txt", got), 0u);
    EXPECT_EQ(got, body);
}

TEST_F(OpsRgw, EmptyObjectRoundTrip) {
    ASSERT_EQ(put("/empty", ""), 0u);
    EXPECT_NE(peerHead("empty").find("\"ContentLength\":0"), std::string::npos);
    // Neither preset is a valid answer for an empty object, so the checks pass only if the call
    // writes both outputs.
    void *data = reinterpret_cast<void *>(1);
    uint64_t length = 7;
    ASSERT_EQ(conn->vxs3GetObject(conn, pool, bucket.c_str(), "/empty", &data, &length), 0u);
    // Success with a null pointer and length 0: nothing was allocated, so there is nothing to
    // free.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    // Without the HEAD (a clone) the GET's empty body is the empty object.
    vxs3Connection *c = clone(conn);
    ASSERT_EQ(c->vxs3GetObject(c, pool, bucket.c_str(), "/empty", &data, &length), 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
}

// A range asked for, the status it must return and the number of bytes it must deliver.
struct RangeCase {
    uint64_t offset, length;
    vxStatus status;
    uint64_t got;
};

TEST_F(OpsRgw, RangesOfA100ByteObject) {
    const std::string body = pattern(100);
    ASSERT_EQ(put("/r", body), 0u);
    // A range that runs past the end is cut: offset 90 with length 50 gives 100 - 90 = 10 bytes.
    // An offset equal to the size is still a success with 0 bytes; one beyond it is an error, with
    // a different status for length 0 than for length 5. Length 0 inside the object succeeds with
    // nothing read.
    const RangeCase cases[] = {
        {0, 10, 0, 10},     {90, 50, 0, 10},  {0, 100, 0, 100}, {0, 1000, 0, 100},
        {99, 1, 0, 1},      {100, 5, 0, 0},   {101, 5, 0x803fc003u, 0},
        {101, 0, 0x803fc064u, 0}, {50, 0, 0, 0},
    };
    // The clone reads without a HEAD first, so it has to reach the same statuses and counts from
    // the GET alone.
    vxs3Connection *c = clone(conn);
    for (vxs3Connection *on : {conn, c}) {
        for (const RangeCase &k : cases) {
            // As large as the longest range asked for, and filled with a known byte so that writes
            // beyond the delivered count can be seen.
            std::string buffer(1000, '\x5a');
            // No case expects 99, so the count must be set by the call, also when it fails.
            uint64_t got = 99;
            vxStatus st = on->vxs3GetObjectRange(on, bucket.c_str(), "/r",
                                                 reinterpret_cast<uint8_t *>(buffer.data()),
                                                 k.offset, k.length, &got);
            SCOPED_TRACE("offset " + std::to_string(k.offset) + " length " +
                         std::to_string(k.length) + (on == c ? " (clone)" : ""));
            EXPECT_EQ(st, k.status);
            EXPECT_EQ(got, k.got);
            // substr throws when its start lies beyond the end, as 101 would here. Those cases
            // expect 0 bytes, so starting at 0 instead still gives the empty string.
            EXPECT_EQ(buffer.substr(0, k.got), body.substr(k.offset < 100 ? k.offset : 0, k.got));
            // The rest of the caller's buffer must be untouched.
            EXPECT_EQ(buffer.substr(k.got), std::string(1000 - k.got, '\x5a'));
        }
    }
}

// The same 32-byte key is used in both directions: the library writes and boto3 reads, then boto3
// writes and the library asks for the information.
TEST_F(OpsRgw, CustomerKeyRoundTrip) {
    const std::string key(32, '\x11');
    const std::string keyHex = hex(key);
    const std::string body = pattern(3000);
    // Kept until the end of the test, so k stays valid for the later calls below.
    VXData *k = data(key);
    ASSERT_EQ(conn->vxs3PutEncryptedObject(conn, bucket.c_str(), "/secret", VXS3_ACL_NONE,
                                           nullptr, nullptr, nullptr, 0, k, nullptr, nullptr,
                                           nullptr,
                                           reinterpret_cast<const uint8_t *>(body.data()),
                                           body.size()),
              0u)
        << lastError(conn);
    // boto3 reads it with the key, and not without.
    EXPECT_EQ(peerGet("secret", "{\"SSECustomerKey\":\"" + keyHex + "\"}"), hex(body));
    // rfind with position 0 can match only at the start, so this tests that the reply begins with
    // "error ".
    EXPECT_EQ(peerGet("secret").rfind("error ", 0), 0u);

    // The library reads it with the key (a string key object works the same).
    for (void *keyObject : {static_cast<void *>(k), static_cast<void *>(u8(key))}) {
        void *out = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(conn->vxs3GetEncryptedObject(conn, pool, bucket.c_str(), "/secret", keyObject,
                                               nullptr, nullptr, nullptr, &out, &length),
                  0u)
            << lastError(conn);
        EXPECT_EQ(std::string(static_cast<char *>(out), length), body);
        freeData(out);
        std::string buffer(10, '\0');
        uint64_t got = 0;
        // The last ten bytes, 2990 to 2999, so the range ends exactly at the end of the object.
        ASSERT_EQ(conn->vxs3GetEncryptedObjectRange(conn, bucket.c_str(), "/secret",
                                                    reinterpret_cast<uint8_t *>(buffer.data()),
                                                    2990, 10, keyObject, nullptr, nullptr,
                                                    nullptr, &got),
                  0u);
        EXPECT_EQ(got, 10u);
        EXPECT_EQ(buffer, body.substr(2990));
    }
    // Without the key: the HEAD is refused (no body: the row status).
    std::string got;
    vxStatus st = get(conn, "/secret", got);
    // Only failure is required here, not a particular status.
    EXPECT_NE(st, 0u);
    EXPECT_TRUE(got.empty());
    // With a wrong key: refused too.
    void *out = nullptr;
    uint64_t length = 0;
    EXPECT_NE(conn->vxs3GetEncryptedObject(conn, pool, bucket.c_str(), "/secret",
                                           data(std::string(32, '\x22')), nullptr, nullptr,
                                           nullptr, &out, &length),
              0u);
    // A failed read hands out no buffer, so there is nothing to free.
    EXPECT_EQ(out, nullptr);
    // What boto3 encrypted the library reads.
    ASSERT_EQ(peer.call({"puthex", bucket, "b3", hex(body)},
                        "{\"SSECustomerKey\":\"" + keyHex + "\"}")
                  .status,
              0);
    vxs3ObjectInformation *info = nullptr;
    ASSERT_EQ(conn->vxs3GetEncryptedObjectInformation(conn, bucket.c_str(), "/b3", k, nullptr,
                                                      nullptr, nullptr, &info),
              0u);
    keep(info);
    EXPECT_EQ(info->length, body.size());
}

TEST_F(OpsRgw, KmsUploadAndContradictoryArguments) {
    const std::string body = pattern(500);
    // The arguments after the key object are the customer algorithm and then the KMS key id. With
    // the key object and the algorithm null, the id alone selects KMS encryption.
    ASSERT_EQ(conn->vxs3PutEncryptedObject(conn, bucket.c_str(), "/kms", VXS3_ACL_NONE, nullptr,
                                           nullptr, nullptr, 0, nullptr, nullptr, "testkey-1",
                                           nullptr,
                                           reinterpret_cast<const uint8_t *>(body.data()),
                                           body.size()),
              0u)
        << lastError(conn);
    const std::string head = peerHead("kms");
    EXPECT_NE(head.find("\"ServerSideEncryption\":\"aws:kms\""), std::string::npos) << head;
    EXPECT_NE(head.find("\"SSEKMSKeyId\":\"testkey-1\""), std::string::npos) << head;
    // A GET sends no KMS headers: the KMS arguments of a read name nothing.
    std::string got;
    ASSERT_EQ(get(conn, "/kms", got), 0u) << lastError(conn);
    EXPECT_EQ(got, body);
    void *out = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(conn->vxs3GetEncryptedObject(conn, pool, bucket.c_str(), "/kms", nullptr, nullptr,
                                           "testkey-1", nullptr, &out, &length),
              0u)
        << lastError(conn);
    EXPECT_EQ(std::string(static_cast<char *>(out), length), body);
    freeData(out);
    // A customer key with a KMS key id, or a KMS key id with an algorithm:
    // refused before any request.
    EXPECT_EQ(conn->vxs3GetEncryptedObject(conn, pool, bucket.c_str(), "/kms",
                                           data(std::string(32, 'k')), nullptr, "testkey-1",
                                           nullptr, &out, &length),
              0x803fc003u);
    // The algorithm belongs to a customer key, so it contradicts the KMS key id even when no key
    // object is given.
    EXPECT_EQ(conn->vxs3GetEncryptedObject(conn, pool, bucket.c_str(), "/kms", nullptr,
                                           "AES256", "testkey-1", nullptr, &out, &length),
              0x803fc003u);
}

TEST_F(OpsRgw, CannedAclAndGrants) {
    ASSERT_EQ(put("/public", "p", nullptr, nullptr, 0, VXS3_ACL_PUBLIC_READ), 0u);
    // The peer lists each grant as grantee type, grantee and permission, which is the form
    // searched for here and below.
    const std::string canned = peer.one({"acl", bucket, "public"});
    EXPECT_NE(canned.find("[\"Group\",\"http://acs.amazonaws.com/groups/global/AllUsers\","
                          "\"READ\"]"),
              std::string::npos)
        << canned;

    vxStatus st = 0;
    vxs3ACL *acl = keep(inst->vxs3ACLCreate(inst, pool, &st));
    ASSERT_NE(acl, nullptr);
    const std::string everyone = "http://acs.amazonaws.com/groups/global/AllUsers";
    // The text is passed with its length, as is the six-character id below.
    ASSERT_EQ(acl->vxs3ACLAddUriGrantsText(acl, VXS3_PERMISSION_READ_ACP, everyone.data(),
                                           everyone.size()),
              0u);
    ASSERT_EQ(acl->vxs3ACLAddIdGrantsText(acl, VXS3_PERMISSION_FULL_CONTROL, "tester", 6), 0u);
    // VXS3_ACL_GRANTS makes the upload use the grants collected in acl instead of a canned ACL.
    ASSERT_EQ(put("/granted", "g", nullptr, nullptr, 0, VXS3_ACL_GRANTS, acl), 0u)
        << lastError(conn);
    const std::string grants = peer.one({"acl", bucket, "granted"});
    EXPECT_NE(grants.find("[\"CanonicalUser\",\"tester\",\"FULL_CONTROL\"]"), std::string::npos)
        << grants;
    EXPECT_NE(grants.find("[\"Group\",\"" + everyone + "\",\"READ_ACP\"]"), std::string::npos)
        << grants;
    // The quotes on both sides matter: "READ_ACP" does not match this text, so a hit would mean
    // that a plain READ grant was made as well.
    EXPECT_EQ(grants.find("\"READ\"]"), std::string::npos) << grants;
}

TEST_F(OpsRgw, DirectoryTest) {
    // A key ending in a slash marks the directory; both "/d" and "/d/" must then be recognised.
    ASSERT_EQ(peer.call({"put", bucket, "d/"}).status, 0);
    ASSERT_EQ(put("/d/file", "f"), 0u);
    struct Case {
        const char *path;
        vxStatus status;
        uint8_t isDirectory;
    } cases[] = {{"/d", 0, 1},         {"/d/", 0, 1},   {"/", 0, 1},
                 {"/d/file", 0, 0},    {"/nothing", 0, 0}, {"d", 0x8abfc805u, 0},
                 {nullptr, 0x803fc003u, 0}};
    // A path that does not exist is an answer, not an error: status 0 and not a directory. Only a
    // relative or missing path fails.
    for (const Case &k : cases) {
        // 9 is neither answer, so the output must be written in every case, including the refused
        // ones.
        uint8_t isDirectory = 9;
        EXPECT_EQ(conn->vxs3PathIsDirectory(conn, bucket.c_str(), k.path, &isDirectory), k.status)
            << (k.path ? k.path : "(none)");
        EXPECT_EQ(isDirectory, k.isDirectory) << (k.path ? k.path : "(none)");
    }
}

TEST_F(OpsRgw, BadInputGetsItsStatus) {
    ASSERT_EQ(put("/there", "t"), 0u);
    std::string got;
    void *out = nullptr;
    uint64_t length = 0;
    vxs3ObjectInformation *info = nullptr;
    // Missing bucket or key, relative paths, a directory path.
    EXPECT_EQ(conn->vxs3GetObject(conn, pool, nullptr, "/there", &out, &length), 0x8abfc857u);
    EXPECT_EQ(conn->vxs3GetObject(conn, pool, bucket.c_str(), "/", &out, &length), 0x8abfc867u);
    EXPECT_EQ(conn->vxs3GetObject(conn, pool, bucket.c_str(), "there", &out, &length),
              0x8abfc805u);
    // These calls are refused for their arguments, so there is no service message to report.
    EXPECT_EQ(conn->lastErrorText, nullptr);
    EXPECT_EQ(conn->vxs3GetObject(conn, pool, bucket.c_str(), "/d/", &out, &length), 0x8abfc858u);
    EXPECT_EQ(put("/", "x"), 0x8abfc867u);
    EXPECT_EQ(conn->vxs3GetObjectInformation(conn, bucket.c_str(), "/", &info), 0x8abfc867u);
    EXPECT_EQ(conn->vxs3GetObjectInformation(conn, "", "/there", &info), 0x8abfc857u);
    EXPECT_EQ(info, nullptr);

    // A missing object: 404 with the service's text when it sent one.
    EXPECT_EQ(get(conn, "/absent", got), kNotFound);
    EXPECT_EQ(conn->vxs3GetObjectInformation(conn, bucket.c_str(), "/absent", &info), kNotFound);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(conn->lastErrorText, nullptr);  // a HEAD reply has no body
    vxs3Connection *c = clone(conn);
    // The clone sends the GET without a HEAD, so here the status comes from the GET's own reply;
    // it must be the same.
    EXPECT_EQ(get(c, "/absent", got), kNotFound);

    // A missing bucket: the Error document says which, not the bare 404.
    const std::string other = bucket + "-none";
    EXPECT_EQ(conn->vxs3PutObject(conn, other.c_str(), "/k", VXS3_ACL_NONE, nullptr, nullptr,
                                  nullptr, 0, reinterpret_cast<const uint8_t *>("x"), 1),
              VXS3_E_NoSuchBucket);

    // An object that vanished between the HEAD and the GET of a range.
    ASSERT_EQ(conn->vxs3GetObjectInformation(conn, bucket.c_str(), "/there", &info), 0u);
    keep(info);
    ASSERT_EQ(peer.call({"delete", bucket, "there"}).status, 0);
    // Read through the clone, because on conn a HEAD could notice the deletion first.
    EXPECT_EQ(get(c, "/there", got), kNotFound);
    EXPECT_TRUE(got.empty());

    // Metadata and redirects that could split the request are refused
    // before anything is sent: the object is not made.
    const std::vector<std::pair<std::string, std::string>> badMeta[] = {
        {{"bad name", "v"}}, {{"ok", "line\r\nx-amz-acl: public-read"}},
        {{"ok", std::string("nul\0x", 5)}}, {{"", "v"}}, {{"x-amz-meta-", "v"}},
        {{"X-Amz-Meta-", "v"}}, {{"\xc3\xa9t\xc3\xa9", "v"}},
        {{"na:me", "v"}}};
    // The names fail for a space, for being empty, for having nothing after the prefix in either
    // case, for non-ASCII letters and for a colon; the values for a line break and for a NUL,
    // which the explicit length 5 keeps in the string.
    for (const auto &m : badMeta) {
        EXPECT_EQ(put("/meta", "m", metadata(m)), 0x803fc003u) << m[0].first;
    }
    EXPECT_EQ(put("/meta", "m", nullptr, "/a\nb"), 0x803fc003u);
    // The refused uploads all used this one key, so a single check at the end covers them all.
    EXPECT_EQ(peer.one({"exists", bucket, "meta"}), "no");
}

// 12 MiB are 12 * 1,048,576 = 12,582,912 bytes, the length boto3 must report.
TEST_F(OpsRgw, TwelveMiBObjectThroughTheLargeTransferEntries) {
    const std::string body = pattern(12u << 20);
    ASSERT_EQ(put("/big", body), 0u) << lastError(conn);
    EXPECT_NE(peerHead("big").find("\"ContentLength\":12582912"), std::string::npos);
    std::string got;
    ASSERT_EQ(get(conn, "/big", got), 0u);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data; the
    // same holds for the range below.
    EXPECT_TRUE(got == body);
    std::string buffer(6u << 20, '\0');
    uint64_t n = 0;
    // 6 MiB starting at 1 MiB end at 7 MiB, well inside the object, so the full length must be
    // delivered.
    ASSERT_EQ(conn->vxs3GetObjectRange(conn, bucket.c_str(), "/big",
                                       reinterpret_cast<uint8_t *>(buffer.data()), 1u << 20,
                                       6u << 20, &n),
              0u);
    EXPECT_EQ(n, 6u << 20);
    EXPECT_TRUE(buffer == body.substr(1u << 20, 6u << 20));
}

TEST_F(OpsRgw, ConnectionIsReused) {
    ASSERT_EQ(put("/a", "a"), 0u);
    // Taken after the first upload, when the connection has already been used; the counter read
    // below belongs to this object.
    wbclientConnection *http = conn->httpConnection;
    for (int i = 0; i < 20; ++i) {
        vxs3ObjectInformation *info = nullptr;
        ASSERT_EQ(conn->vxs3GetObjectInformation(conn, bucket.c_str(), "/a", &info), 0u);
        // Released in each round, since the information is not looked at.
        vxObjectRelease(info);
    }
    // One open served every request so far (the counter restarts at each open).
    EXPECT_GE(http->requestCount, 20u);
    EXPECT_EQ(http->state, 1);
}

}  // namespace
