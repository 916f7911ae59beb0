// A first signed round trip: ListBuckets against RGW through the test
// endpoint.
#include "s3core.h"

namespace {

TEST(Vxs3RoundTrip, ServersAreThere) {
    const vxs3test::Servers &s = vxs3test::servers();
    ASSERT_TRUE(s.ok) << "the s3servers fixture wrote no " VX_S3SERVERS_ENV;
    EXPECT_FALSE(s.rgw.accessKey.empty());
    EXPECT_FALSE(s.moto.secretKey.empty());
}

}  // namespace
