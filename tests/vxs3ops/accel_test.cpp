// The acceleration state against moto, which checks every signature: set,
// read back (also by boto3), the refusals, and transfers on a bucket with
// acceleration enabled (on the test endpoint they stay on loopback).
#include "ops.h"

namespace {


// Checks the acceleration calls from two sides: the status and state number the connection
// returns, and what the peer sees in the same bucket. The fixture only picks moto as the server;
// bucket, connection and peer come from the base class. State 1 is enabled, 2 is suspended, and 3
// stands for a bucket never configured as well as for a read that failed. The tests reuse one
// state variable across calls, so the order of the calls matters to what each check proves.
class OpsAccel : public opstest::BucketTest {
protected:
    void SetUp() override { setUpOn(&vxs3test::Servers::moto); }
};

TEST_F(OpsAccel, SetAndRead) {
    int32_t state = 0;
    ASSERT_EQ(conn->vxs3GetBucketAccelerate(conn, bucket.c_str(), &state), 0u)
        << (conn->lastErrorText ? opstest::text(conn->lastErrorText) : "");
    EXPECT_EQ(state, 3);  // never configured
    ASSERT_EQ(conn->vxs3SetBucketAccelerate(conn, bucket.c_str(), 1), 0u)
        << (conn->lastErrorText ? opstest::text(conn->lastErrorText) : "");
    EXPECT_EQ(peer.one({"getaccel", bucket}), "Enabled");
    ASSERT_EQ(conn->vxs3GetBucketAccelerate(conn, bucket.c_str(), &state), 0u);
    EXPECT_EQ(state, 1);
    ASSERT_EQ(conn->vxs3SetBucketAccelerate(conn, bucket.c_str(), 2), 0u);
    EXPECT_EQ(peer.one({"getaccel", bucket}), "Suspended");
    ASSERT_EQ(conn->vxs3GetBucketAccelerate(conn, bucket.c_str(), &state), 0u);
    EXPECT_EQ(state, 2);
    // The peer now changes the state without the connection taking part. The read after it must
    // give 1, so an answer remembered from the earlier 2 would fail.
    ASSERT_EQ(peer.call({"putaccel", bucket, "Enabled"}).status, 0);
    ASSERT_EQ(conn->vxs3GetBucketAccelerate(conn, bucket.c_str(), &state), 0u);
    EXPECT_EQ(state, 1);
}

TEST_F(OpsAccel, Refusals) {
    int32_t state = 0;
    EXPECT_EQ(conn->vxs3SetBucketAccelerate(conn, bucket.c_str(), 0), 0x803fc003u);
    EXPECT_EQ(conn->vxs3SetBucketAccelerate(conn, bucket.c_str(), 3), 0x803fc003u);
    EXPECT_EQ(conn->vxs3SetBucketAccelerate(conn, nullptr, 1), 0x803fc003u);
    EXPECT_EQ(conn->vxs3SetBucketAccelerate(conn, "Not_A_Bucket", 1), 0x803fc003u);
    EXPECT_EQ(conn->vxs3GetBucketAccelerate(conn, nullptr, &state), 0x803fc003u);
    // The variable began as 0, so 3 shows that even a call refused for its arguments writes the
    // output.
    EXPECT_EQ(state, 3);
    EXPECT_EQ(conn->vxs3GetBucketAccelerate(conn, "ab", &state), 0x803fc003u);
    // A bucket that does not exist.
    const std::string missing = bucket + "-none";
    EXPECT_EQ(conn->vxs3GetBucketAccelerate(conn, missing.c_str(), &state), VXS3_E_NoSuchBucket);
    EXPECT_EQ(state, 3);
    // A wrong secret: the service's signature check.
    vxs3Connection *bad = connect(vxs3test::servers().moto.endpoint,
                                  vxs3test::servers().moto.accessKey, "not-the-secret");
    EXPECT_EQ(bad->vxs3GetBucketAccelerate(bad, bucket.c_str(), &state), 0x8abfc84du);
    EXPECT_EQ(state, 3);
}

TEST_F(OpsAccel, TransfersOnAnAcceleratedBucket) {
    ASSERT_EQ(conn->vxs3SetBucketAccelerate(conn, bucket.c_str(), 1), 0u);
    const std::string body = "accelerated bytes";
    ASSERT_EQ(conn->vxs3PutObject(conn, bucket.c_str(), "/a/b", VXS3_ACL_NONE, nullptr, nullptr,
                                  nullptr, 0, reinterpret_cast<const uint8_t *>(body.data()),
                                  body.size()),
              0u)
        << (conn->lastErrorText ? opstest::text(conn->lastErrorText) : "");
    EXPECT_EQ(peer.one({"get", bucket, "a/b"}), vxtest::hex(body));
    void *data = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(conn->vxs3GetObject(conn, pool, bucket.c_str(), "/a/b", &data, &length), 0u);
    EXPECT_EQ(std::string(static_cast<char *>(data), length), body);
    // The data came from the test's pool, which must be empty at tear-down.
    freeData(data);
    // The buffer is exactly as long as the range. "accelerated " takes offsets 0 to 11, so 5 bytes
    // from offset 12 are "bytes", the end of the 17-byte object.
    std::string buffer(5, '\0');
    uint64_t got = 0;
    ASSERT_EQ(conn->vxs3GetObjectRange(conn, bucket.c_str(), "/a/b",
                                       reinterpret_cast<uint8_t *>(buffer.data()), 12, 5, &got),
              0u);
    EXPECT_EQ(buffer, "bytes");
}

}  // namespace
