// Bucket and directory operations against RGW (fixture s3servers), each
// result confirmed independently by boto3 on the same server (tests/testkit/s3peer.py).
#include <algorithm>
#include <set>

#include "harness.h"

namespace {

using bkt::peer;
using bkt::uniqueBucket;
using std::string;
using std::vector;

bool contains(const vector<string> &items, const string &item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

class Vxs3BucketRgw : public bkt::Test {
protected:
    void SetUp() override {
        bkt::Test::SetUp();
        if (!vxs3test::servers().ok) GTEST_SKIP() << "no RGW in this run";
        conn = connectRgw();
        ASSERT_NE(conn, nullptr);
    }
    void TearDown() override {
        for (const string &b : cleanup) peer({"rmbucket", b});
        bkt::Test::TearDown();
    }

    // A bucket of the test's own, made by boto3 and removed at the end.
    string peerBucket(const string &stem) {
        string b = uniqueBucket(stem);
        cleanup.push_back(b);
        int rc = -1;
        peer({"mkbucket", b, "test"}, &rc);
        EXPECT_EQ(rc, 0) << "boto3 could not create " << b;
        return b;
    }

    vxs3Connection *conn = nullptr;
    vector<string> cleanup;
};

// Create (with the test row's location constraint), list, delete.
TEST_F(Vxs3BucketRgw, CreateListDeleteBucket) {
    const string mine = uniqueBucket("mine");
    cleanup.push_back(mine);
    const string theirs = peerBucket("theirs");

    ASSERT_EQ(conn->vxs3CreateBucket(conn, mine.c_str(), VXS3_ACL_PRIVATE, nullptr), VX_OK)
        << lastError(conn);
    EXPECT_EQ(peer({"exists", mine}), vector<string>{"yes"});
    EXPECT_EQ(peer({"location", mine}), vector<string>{"test"});

    vxs3BucketList *list = nullptr;
    ASSERT_EQ(conn->vxs3GetUserBuckets(conn, nullptr, &list), VX_OK) << lastError(conn);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->buckets, nullptr);
    vector<string> names;
    for (uint64_t i = 0; i < list->buckets->count; ++i) {
        auto *b = static_cast<vxs3Bucket *>(list->buckets->items[i]);
        names.push_back(bkt::text(b->name));
        EXPECT_GT(b->creationTime, 0.0) << names.back();
    }
    EXPECT_NE(list->ownerId, nullptr);
    vxObjectRelease(list);
    EXPECT_TRUE(contains(names, mine));
    EXPECT_TRUE(contains(names, theirs));
    // boto3 sees this test's two buckets too.  Other tests create and delete
    // buckets on the same server meanwhile, so only ours are compared.
    vector<string> seen = peer({"buckets"});
    auto ours = [&](vector<string> v) {
        vector<string> out;
        for (const string &n : v)
            if (n == mine || n == theirs) out.push_back(n);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(ours(names), ours(seen));
    EXPECT_EQ(ours(seen).size(), 2u);

    ASSERT_EQ(conn->vxs3DeleteBucket(conn, mine.c_str()), VX_OK) << lastError(conn);
    EXPECT_EQ(peer({"exists", mine}), vector<string>{"no"});
    ASSERT_EQ(conn->vxs3DeleteBucket(conn, theirs.c_str()), VX_OK) << lastError(conn);
    EXPECT_EQ(peer({"exists", theirs}), vector<string>{"no"});
}

// A row without a location constraint sends no configuration body; the
// server takes its default placement.
TEST_F(Vxs3BucketRgw, CreateBucketWithoutLocationConstraint) {
    const string b = uniqueBucket("noconstraint");
    cleanup.push_back(b);
    vxs3Endpoint row = *conn->endpoint;
    row.locationConstraint = "";
    const vxs3Endpoint *testRow = conn->endpoint;
    conn->endpoint = &row;
    const vxStatus st = conn->vxs3CreateBucket(conn, b.c_str(), VXS3_ACL_NONE, nullptr);
    conn->endpoint = testRow;
    ASSERT_EQ(st, VX_OK) << lastError(conn);
    EXPECT_EQ(peer({"exists", b}), vector<string>{"yes"});
}

// An unknown location constraint is the service's refusal, with its text.
TEST_F(Vxs3BucketRgw, CreateBucketInAnUnknownRegionIsRefused) {
    const string b = uniqueBucket("elsewhere");
    cleanup.push_back(b);
    vxs3Endpoint row = *conn->endpoint;
    row.locationConstraint = "nowhere-1";
    row.signingRegion = "nowhere-1";
    const vxs3Endpoint *testRow = conn->endpoint;
    conn->endpoint = &row;
    const vxStatus st = conn->vxs3CreateBucket(conn, b.c_str(), VXS3_ACL_NONE, nullptr);
    conn->endpoint = testRow;
    EXPECT_EQ(st, VXS3_E_InvalidLocationConstraint);
    EXPECT_EQ(lastError(conn), "The specified location-constraint is not valid");
    EXPECT_EQ(peer({"exists", b}), vector<string>{"no"});
}

TEST_F(Vxs3BucketRgw, DeleteBucketThatIsNotEmptyOrMissing) {
    const string b = peerBucket("full");
    peer({"put", b, "keep/me.txt", "data"});
    EXPECT_EQ(conn->vxs3DeleteBucket(conn, b.c_str()), VXS3_E_BucketNotEmpty);
    const string message = lastError(conn);
    EXPECT_EQ(peer({"exists", b}), vector<string>{"yes"});
    // boto3 gets the same code and message for the same request.
    vector<string> theirs = peer({"deletebucket", b});
    ASSERT_EQ(theirs.size(), 2u);
    EXPECT_EQ(theirs[0], "BucketNotEmpty");
    EXPECT_EQ(message == "<none>" ? string() : message, theirs[1]);
    EXPECT_EQ(peer({"size", b, "keep/me.txt"}), vector<string>{"4"});

    const string missing = uniqueBucket("missing");
    EXPECT_EQ(conn->vxs3DeleteBucket(conn, missing.c_str()), VXS3_E_NoSuchBucket);
    EXPECT_NE(lastError(conn), "<none>") << "the service's Error document was read";
    theirs = peer({"deletebucket", missing});
    ASSERT_EQ(theirs.size(), 2u);
    EXPECT_EQ(theirs[0], "NoSuchBucket");
    vxArrayObject *entries = nullptr;
    EXPECT_EQ(conn->vxs3GetBucketContents(conn, missing.c_str(), "/", &entries),
              VXS3_E_NoSuchBucket);
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(conn->vxs3CreateDirectory(conn, missing.c_str(), "/d", VXS3_ACL_NONE, nullptr,
                                        nullptr, 0),
              VXS3_E_NoSuchBucket);
    EXPECT_EQ(peer({"exists", missing}), vector<string>{"no"});
}

// Directory markers are zero-length objects whose keys end in "/"; one
// level lists relative names with sub-directories as "x/".
TEST_F(Vxs3BucketRgw, DirectoryMarkersAndOneLevel) {
    const string b = peerBucket("dirs");
    ASSERT_EQ(conn->vxs3CreateDirectory(conn, b.c_str(), "/top", VXS3_ACL_NONE, nullptr, nullptr, 0),
              VX_OK)
        << lastError(conn);
    const string bucketPath = "/" + b + "/top/sub/";
    ASSERT_EQ(conn->vxs3CreateDirectory(conn, nullptr, bucketPath.c_str(), VXS3_ACL_NONE, nullptr,
                                        nullptr, 1),
              VX_OK)
        << lastError(conn);
    peer({"put", b, "top/file.txt", "hello"});
    peer({"put", b, "top/sub/deep.txt", "x"});
    peer({"put", b, "other.txt", "y"});
    EXPECT_EQ(peer({"size", b, "top/"}), vector<string>{"0"});
    EXPECT_EQ(peer({"size", b, "top/sub/"}), vector<string>{"0"});

    vxArrayObject *entries = nullptr;
    ASSERT_EQ(conn->vxs3GetBucketContents(conn, b.c_str(), "/top", &entries), VX_OK)
        << lastError(conn);
    EXPECT_EQ(keys(entries), (vector<string>{"file.txt", "sub/"}));
    EXPECT_EQ(keys(entries), peer({"level", b, "top/"}));
    auto *file = static_cast<vxs3BucketEntry *>(entries->items[0]);
    EXPECT_EQ(file->size, 5u);
    EXPECT_GT(file->lastModifiedTime, 0.0);
    EXPECT_NE(bkt::text(file->ownerId), "") << "fetch-owner asked for";
    vxObjectRelease(entries);

    ASSERT_EQ(conn->vxs3GetBucketContents(conn, b.c_str(), "/", &entries), VX_OK);
    EXPECT_EQ(keys(entries), (vector<string>{"other.txt", "top/"}));
    vxObjectRelease(entries);

    // A marker alone lists as empty and deletes without recursion.
    ASSERT_EQ(conn->vxs3CreateDirectory(conn, b.c_str(), "/lonely/", VXS3_ACL_NONE, nullptr,
                                        nullptr, 0),
              VX_OK);
    ASSERT_EQ(conn->vxs3GetBucketContents(conn, b.c_str(), "/lonely", &entries), VX_OK);
    EXPECT_EQ(entries->count, 0u);
    vxObjectRelease(entries);
    EXPECT_EQ(conn->vxs3DeleteDirectory(conn, b.c_str(), "/lonely", nullptr, nullptr, 0, nullptr),
              VX_OK)
        << lastError(conn);
    EXPECT_EQ(peer({"size", b, "lonely/"}), vector<string>{"missing"});
    EXPECT_EQ(conn->vxs3DeleteDirectory(conn, b.c_str(), "/top", nullptr, nullptr, 0, nullptr),
              VXS3_E_DIRECTORY_NOT_EMPTY);
    EXPECT_EQ(peer({"size", b, "top/"}), vector<string>{"0"});

    // An empty bucket's root is an empty listing.
    const string empty = peerBucket("empty");
    ASSERT_EQ(conn->vxs3GetBucketContents(conn, empty.c_str(), "/", &entries), VX_OK);
    EXPECT_EQ(entries->count, 0u);
    vxObjectRelease(entries);
}

// More than one page (1,000 keys a page), with common prefixes among the
// keys; the recursive delete reads every page and removes the whole tree.
TEST_F(Vxs3BucketRgw, ListingsOverTwoPagesAndRecursiveDelete) {
    const string b = peerBucket("pages");
    int rc = -1;
    peer({"putmany", b, "big/f", "1100"}, &rc);
    ASSERT_EQ(rc, 0);
    peer({"put", b, "big/"});
    peer({"put", b, "big/p1/x"});
    peer({"put", b, "big/p2/y"});
    peer({"put", b, "big/p2/z/w"});
    peer({"put", b, "outside"});

    vxArrayObject *entries = nullptr;
    ASSERT_EQ(conn->vxs3GetBucketContents(conn, b.c_str(), "/big/", &entries), VX_OK)
        << lastError(conn);
    vector<string> got = keys(entries);
    vxObjectRelease(entries);
    vector<string> want;
    for (int i = 0; i < 1100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        want.push_back(name);
    }
    want.push_back("p1/");
    want.push_back("p2/");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(got, peer({"level", b, "big/"})) << "boto3 sees the same level";

    vxArrayObject *failed = reinterpret_cast<vxArrayObject *>(1);
    ASSERT_EQ(conn->vxs3DeleteDirectory(conn, b.c_str(), "/big", nullptr, nullptr, 1, &failed),
              VX_OK)
        << lastError(conn);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(peer({"keys", b}), vector<string>{"outside"});
    EXPECT_EQ(peer({"exists", b}), vector<string>{"yes"});
}

// Object deletes: plain, of one version, and the delete marker a plain
// delete leaves in a versioned bucket.
TEST_F(Vxs3BucketRgw, ObjectDeletePlainAndByVersion) {
    const string b = peerBucket("versions");
    peer({"put", b, "plain.txt", "p"});
    uint8_t marker = 9;
    ASSERT_EQ(conn->vxs3DeleteObject(conn, b.c_str(), "/plain.txt", nullptr, nullptr, &marker), VX_OK)
        << lastError(conn);
    EXPECT_EQ(marker, 0);
    EXPECT_EQ(peer({"size", b, "plain.txt"}), vector<string>{"missing"});

    peer({"versioning", b});
    peer({"put", b, "v.txt", "one"});
    peer({"put", b, "v.txt", "second"});
    vector<string> versions = peer({"versions", b});
    ASSERT_EQ(versions.size(), 2u);
    string oldId;
    for (const string &line : versions) {
        vector<string> f;
        std::istringstream in(line);
        for (string w; in >> w;) f.push_back(w);
        ASSERT_EQ(f.size(), 4u) << line;
        if (f[2] == "old") oldId = f[1];
    }
    ASSERT_FALSE(oldId.empty());
    ASSERT_EQ(conn->vxs3DeleteObject(conn, b.c_str(), "/v.txt", nullptr, oldId.c_str(), &marker),
              VX_OK)
        << lastError(conn);
    versions = peer({"versions", b});
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].find(oldId), string::npos) << "the old version is gone";
    EXPECT_EQ(peer({"size", b, "v.txt"}), vector<string>{"6"});

    ASSERT_EQ(conn->vxs3DeleteObject(conn, b.c_str(), "/v.txt", nullptr, nullptr, &marker), VX_OK);
    EXPECT_EQ(marker, 1) << "a plain delete in a versioned bucket leaves a delete marker";
    EXPECT_EQ(peer({"size", b, "v.txt"}), vector<string>{"missing"});
    versions = peer({"versions", b});
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_TRUE(versions[0].find("marker") != string::npos || versions[1].find("marker") != string::npos);

    // A version id the bucket does not hold: the server answers 204 and
    // nothing changes.
    EXPECT_EQ(conn->vxs3DeleteObject(conn, b.c_str(), "/v.txt", nullptr, "no-such-version", &marker),
              VX_OK);
    EXPECT_EQ(peer({"versions", b}).size(), 2u);
}

// A tree made of markers and objects goes in one recursive delete, deepest
// keys first; the bucket stays.
TEST_F(Vxs3BucketRgw, RecursiveDeleteOfATree) {
    const string b = peerBucket("tree");
    for (const char *d : {"/t", "/t/a", "/t/a/b", "/t/c"})
        ASSERT_EQ(conn->vxs3CreateDirectory(conn, b.c_str(), d, VXS3_ACL_NONE, nullptr, nullptr, 0),
                  VX_OK);
    peer({"put", b, "t/a/b/file1", "1"});
    peer({"put", b, "t/a/file2", "22"});
    peer({"put", b, "t/c/file3", "333"});
    peer({"put", b, "t2/keep", "k"});  // shares the first letters, not the directory

    vxArrayObject *failed = nullptr;
    ASSERT_EQ(conn->vxs3DeleteDirectory(conn, b.c_str(), "/t", nullptr, nullptr, 1, &failed), VX_OK)
        << lastError(conn);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(peer({"keys", b}), vector<string>{"t2/keep"});
    EXPECT_EQ(conn->vxs3DeleteDirectory(conn, b.c_str(), "/t", nullptr, nullptr, 1, &failed), VX_OK)
        << "nothing left to delete: the directory is gone, as asked";
    EXPECT_EQ(conn->vxs3DeleteDirectory(conn, b.c_str(), "/t", nullptr, nullptr, 0, nullptr), VX_OK)
        << "no marker: the service answers the DELETE with 204";
}

// Keys with control characters: no marker is made with one; an object
// that has one (made by boto3) is deleted by its exact key; listings that
// hold one fail with a status.
TEST_F(Vxs3BucketRgw, KeysWithControlCharacters) {
    const string b = peerBucket("control");
    EXPECT_EQ(conn->vxs3CreateDirectory(conn, b.c_str(), "/bad\x01name", VXS3_ACL_NONE, nullptr,
                                        nullptr, 0),
              VX_E_INVALID);
    EXPECT_TRUE(peer({"keys", b}).empty());

    peer({"put", b, "odd\x01key", "x"});
    peer({"put", b, "odd\x01key2", "x"});
    ASSERT_EQ(conn->vxs3DeleteObject(conn, b.c_str(), "/odd\x01key", nullptr, nullptr, nullptr), VX_OK)
        << lastError(conn);
    vector<string> left = peer({"keys", b});
    EXPECT_EQ(left, vector<string>{"odd\x01key2"});

    // The server writes such a key into its listing as a character XML 1.0
    // does not allow: the listing fails with the parser's status (nothing
    // partial is handed out), and a recursive delete stops before its first
    // delete.
    peer({"put", b, "dir/plain", "p"});
    peer({"put", b, "dir/odd\x02name", "p"});
    vxArrayObject *entries = reinterpret_cast<vxArrayObject *>(1);
    EXPECT_NE(conn->vxs3GetBucketContents(conn, b.c_str(), "/dir", &entries), VX_OK);
    EXPECT_EQ(entries, nullptr);
    vxArrayObject *failed = nullptr;
    EXPECT_NE(conn->vxs3DeleteDirectory(conn, b.c_str(), "/dir", nullptr, nullptr, 1, &failed),
              VX_OK);
    EXPECT_EQ(peer({"size", b, "dir/plain"}), vector<string>{"1"});
}

}  // namespace
