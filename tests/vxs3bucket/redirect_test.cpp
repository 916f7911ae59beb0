// The rule that decides which redirects of the bucket list are followed,
// case by case: scheme, host and domain, port, path, user information and
// characters.
#include <gtest/gtest.h>

#include <string>

#include "vxs3redirect.h"

namespace {

using vxs3redirect::originOf;
using vxs3redirect::redirectAllowed;
using vxs3redirect::serviceDomain;

struct Case {
    const char *location;
    bool fromTls;
    const char *endpointHost;
    bool allowed;
    const char *reason;  // part of the refusal text
};

TEST(Vxs3BucketRedirect, Rules) {
    const Case cases[] = {
        // the service's public names: anything under the same domain
        {"https://s3.eu-west-1.amazonaws.com/", true, "s3.amazonaws.com", true, ""},
        {"https://bucket.s3.us-west-2.amazonaws.com:443/", true, "s3.amazonaws.com", true, ""},
        {"https://S3.EU-WEST-1.AMAZONAWS.COM", true, "s3.amazonaws.com", true, ""},
        {"https://s3.cn-northwest-1.amazonaws.com.cn/", true, "s3.cn-north-1.amazonaws.com.cn", true, ""},
        {"https://s3.amazonaws.com.cn/", true, "s3.amazonaws.com", false, "domain"},
        {"https://s3.amazonaws.com/", true, "s3.cn-north-1.amazonaws.com.cn", false, "domain"},
        {"https://evil.example/", true, "s3.amazonaws.com", false, "domain"},
        {"https://amazonaws.com.evil.example/", true, "s3.amazonaws.com", false, "domain"},
        {"https://evilamazonaws.com/", true, "s3.amazonaws.com", false, "domain"},
        {"https://s3.amazonaws.com@evil.example/", true, "s3.amazonaws.com", false, "user information"},
        // a deployment's own host: only that host, any port
        {"http://127.0.0.1:9000/", false, "127.0.0.1", true, ""},
        {"http://127.0.0.1/", false, "127.0.0.1", true, ""},
        {"http://localhost:9000/", false, "127.0.0.1", false, "domain"},
        {"http://127.0.0.10:9000/", false, "127.0.0.1", false, "domain"},
        {"http://[::1]:9000/", false, "[::1]", true, ""},
        {"http://[::1:9000/", false, "[::1]", false, "malformed"},
        // the scheme stays
        {"http://s3.eu-west-1.amazonaws.com/", true, "s3.amazonaws.com", false, "leaves TLS"},
        {"https://127.0.0.1:9000/", false, "127.0.0.1", false, "changes the scheme"},
        {"ftp://127.0.0.1/", false, "127.0.0.1", false, "not an absolute"},
        {"//127.0.0.1/", false, "127.0.0.1", false, "not an absolute"},
        {"", false, "127.0.0.1", false, "not an absolute"},
        // ports, paths, queries, characters
        {"http://127.0.0.1:0/", false, "127.0.0.1", false, "port"},
        {"http://127.0.0.1:65536/", false, "127.0.0.1", false, "port"},
        {"http://127.0.0.1:80a/", false, "127.0.0.1", false, "port"},
        {"http://127.0.0.1:/", false, "127.0.0.1", false, "port"},
        {"http://127.0.0.1/bucket", false, "127.0.0.1", false, "path or query"},
        {"http://127.0.0.1/?x=1", false, "127.0.0.1", false, "path or query"},
        {"http://127.0.0.1?x=1", false, "127.0.0.1", false, "path or query"},
        {"http://127.0.0.1/#top", false, "127.0.0.1", false, "path or query"},
        {"http:///", false, "127.0.0.1", false, "no host"},
        {"http://127.0.0.1/\r\nX-Injected: 1", false, "127.0.0.1", false, "control"},
        {"http://127.0.0.1/ x", false, "127.0.0.1", false, "blanks"},
        {"http://h\xc3\xa9st/", false, "h\xc3\xa9st", false, "non-ASCII"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.location) + " from " + k.endpointHost);
        std::string reason;
        EXPECT_EQ(redirectAllowed(k.location, k.fromTls, k.endpointHost, &reason), k.allowed)
            << reason;
        if (!k.allowed) {
            EXPECT_NE(reason.find(k.reason), std::string::npos) << reason;
        }
        EXPECT_TRUE(redirectAllowed(k.location, k.fromTls, k.endpointHost, nullptr) == k.allowed);
    }
}

TEST(Vxs3BucketRedirect, DomainsAndOrigins) {
    EXPECT_EQ(serviceDomain("s3.amazonaws.com"), "amazonaws.com");
    EXPECT_EQ(serviceDomain("s3-fips.us-gov-west-1.amazonaws.com"), "amazonaws.com");
    EXPECT_EQ(serviceDomain("s3.cn-north-1.amazonaws.com.cn"), "amazonaws.com.cn");
    EXPECT_EQ(serviceDomain("Storage.Example"), "storage.example");
    EXPECT_EQ(originOf("https://h.example:8443/a/b?X-Amz-Signature=abc"), "https://h.example:8443");
    EXPECT_EQ(originOf("http://user:secret@h.example/"), "(not a URL)");
}

}  // namespace
