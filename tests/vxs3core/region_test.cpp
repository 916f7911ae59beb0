// Regions and endpoints: text lookups, identifiers, signing names, titles,
// and the endpoint row each code's connection gets.
#include <cstring>

#include "s3core.h"

namespace {

using s3core::text;

// A region text and the code it must give, with -1 for text that names no region.
struct CodeCase {
    const char *text;
    int32_t code;
};

class Vxs3Regions : public s3core::Test {};

// The parameter comes from WithParamInterface, not TestWithParam, because s3core::Test already
// brings in the test base class and a second copy of it would clash.
class Vxs3RegionCode : public s3core::Test, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(Vxs3RegionCode, Lookup) {
    const CodeCase &c = GetParam();
    VXU8String view{};
    ASSERT_EQ(inst->vxstring->vxU8StringInitView(inst->vxstring, &view, c.text, -1), VX_OK);
    // The same text goes in as a string object and as counted bytes, and both lookups must agree.
    EXPECT_EQ(inst->vxs3RegionCode(&view), c.code) << c.text;
    EXPECT_EQ(inst->vxs3RegionCodeFromText(inst->vxstring, c.text, strlen(c.text)), c.code);
}

// Most regions answer to two texts, an identifier and a signing name: "useastoh" and "us-east-2"
// both give 13. Where codes share a signing name it leads to one of them, so "us-east-1" gives 0
// and not 1. The match is exact: a change of case, an extra space or a mere beginning such as
// "us-east" gives -1.
INSTANTIATE_TEST_SUITE_P(
    Texts, Vxs3RegionCode,
    ::testing::Values(CodeCase{"usstd", 0}, CodeCase{"us-east-1", 0}, CodeCase{"useast", 1},
                      CodeCase{"useastoh", 13}, CodeCase{"us-east-2", 13},
                      CodeCase{"euireland", 4}, CodeCase{"eu-west-1", 4},
                      CodeCase{"fips", 11}, CodeCase{"fips-us-gov-west-1", 11},
                      CodeCase{"usgov", 10}, CodeCase{"us-gov-west-1", 10},
                      CodeCase{"test", 12}, CodeCase{"cnningxia", 18},
                      CodeCase{"cn-northwest-1", 18}, CodeCase{"euparis", 20},
                      CodeCase{"eu-west-3", 20}, CodeCase{"USSTD", -1},
                      CodeCase{"usstd ", -1}, CodeCase{" usstd", -1}, CodeCase{"", -1},
                      CodeCase{"us-east", -1}, CodeCase{"nowhere", -1}));

TEST_F(Vxs3Regions, NoneAndCountedText) {
    EXPECT_EQ(inst->vxs3RegionCode(nullptr), -1);
    // Only the counted bytes are compared.
    EXPECT_EQ(inst->vxs3RegionCodeFromText(inst->vxstring, "usstdXYZ", 5), 0);
    // Four bytes of "useast" are "usea", which is no region, although the whole word is code 1.
    EXPECT_EQ(inst->vxs3RegionCodeFromText(inst->vxstring, "useast", 4), -1);
}

TEST_F(Vxs3Regions, IdentifiersAndSigningNames) {
    // 99 is a marker: each 0 expected below has to be written by the call.
    uint64_t length = 99;
    const char *id = inst->vxs3RegionId(0, &length);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::string(id, length), "usstd");
    EXPECT_EQ(length, 5u);
    length = 99;
    // Code 12 is a real region with a signing name but no identifier. Here it behaves like the
    // unknown code 99: a null text and a length of 0.
    EXPECT_EQ(inst->vxs3RegionId(12, &length), nullptr);
    EXPECT_EQ(length, 0u);
    length = 99;
    EXPECT_EQ(inst->vxs3RegionId(99, &length), nullptr);
    EXPECT_EQ(length, 0u);
    // The length output is optional, also when the code is unknown.
    EXPECT_EQ(inst->vxs3RegionId(-1, nullptr), nullptr);
    EXPECT_STREQ(inst->vxs3RegionId(13, nullptr), "useastoh");

    length = 0;
    EXPECT_STREQ(inst->vxs3RegionEndpointName(1, &length), "us-east-1");
    EXPECT_EQ(length, 9u);
    EXPECT_STREQ(inst->vxs3RegionEndpointName(12, &length), "test");
    EXPECT_EQ(length, 4u);
    // Code 11 signs with the plain government region name, although the text that leads to it
    // begins with "fips".
    EXPECT_STREQ(inst->vxs3RegionEndpointName(11, nullptr), "us-gov-west-1");
    length = 99;
    EXPECT_EQ(inst->vxs3RegionEndpointName(99, &length), nullptr);
    EXPECT_EQ(length, 0u);

    // Every identifier names a code whose signing name leads back to it.
    for (int32_t code = 0; code <= 20; ++code) {
        const char *name = inst->vxs3RegionEndpointName(code, &length);
        ASSERT_NE(name, nullptr) << code;
        // The lookup uses the length just reported, so a wrong length breaks the way back as
        // surely as a wrong name would.
        const int32_t back = inst->vxs3RegionCodeFromText(inst->vxstring, name, length);
        // Codes 0 and 1 share us-east-1, codes 10 and 11 us-gov-west-1.
        const int32_t want = code == 1 ? 0 : code == 11 ? 10 : code;
        EXPECT_EQ(back, want) << name;
    }
}

// The message table's text for a status, or "" without one.
std::string messageText(vxStatus code) {
    // Each missing piece, from the tables to the message itself, ends in an empty string. The
    // title test takes that as its sign to expect the identifier instead.
    vxmkNls *nls = vxtest::kernel()->kernelNls;
    if (!nls) return std::string();
    vxmkLocale *locale = nls->locale(nls);
    vxmkMessages *messages = nls->messages(nls, locale);
    const char16_t *t = nullptr;
    uint64_t n = 0;
    if (!messages || nls->messageText(messages, locale, code, &t, &n, 0) != VX_OK || !t)
        return std::string();
    // The text is UTF-16 and is taken by its count n, not by a terminator.
    return vxtest::u8(std::u16string_view(t, n));
}

TEST_F(Vxs3Regions, TitlesFromTheMessageTableElseTheIdentifier) {
    // Code 12 stands with the unknown codes here because it has no identifier and no title of its
    // own.
    struct {
        int32_t code;
        vxStatus title;
        const char *text;
        const char *identifier;
    } cases[] = {
        {4, VXS3_E_EUIRELAND_TITLE, "EU Ireland Region", "euireland"},
        {13, VXS3_E_USEAST2_TITLE, "US East Ohio Region", "useastoh"},
        {99, VXS3_E_UNKNOWN_REGION_TITLE, "Unknown Region", ""},
        {-1, VXS3_E_UNKNOWN_REGION_TITLE, "Unknown Region", ""},
        {12, VXS3_E_UNKNOWN_REGION_TITLE, "Unknown Region", ""},
    };
    for (const auto &c : cases) {
        VXU8String *title = nullptr;
        ASSERT_EQ(inst->vxs3RegionTitle(inst->vxstring, pool, nullptr, c.code, &title), VX_OK);
        const std::string table = messageText(c.title);
        // What is right depends on whether the message table is present: code 4 gives "EU Ireland
        // Region" with it and "euireland" without. The wanted title is the fixed text and not the
        // table's, so a changed message fails too.
        const std::string want = table.empty() ? c.identifier : c.text;
        EXPECT_EQ(text(title), want) << c.code;
        s3core::release(title);
    }
    // A marker again: the call fails for want of a pool and must still set the output to null.
    VXU8String *title = reinterpret_cast<VXU8String *>(1);
    EXPECT_EQ(inst->vxs3RegionTitle(inst->vxstring, nullptr, nullptr, 0, &title), VX_E_INVALID);
    EXPECT_EQ(title, nullptr);
}

// The endpoint row each code's connection carries.
TEST_F(Vxs3Regions, EndpointRowsOfEveryCode) {
    for (int32_t code = 0; code <= 20; ++code) {
        vxStatus st = 1;
        vxs3Connection *conn =
            inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, code, "id", "secret", nullptr, &st);
        ASSERT_NE(conn, nullptr) << code << " status " << std::hex << st;
        EXPECT_EQ(st, VX_OK);
        const vxs3Endpoint *e = conn->endpoint;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->regionCode, code);
        // The row and the slot have to name the same signing region, or requests would be signed
        // for a region other than the one reported.
        EXPECT_STREQ(e->signingRegion, inst->vxs3RegionEndpointName(code, nullptr));
        ASSERT_NE(e->host, nullptr);
        EXPECT_GT(strlen(e->host), 0u);
        EXPECT_EQ(e->sslAllowed, 1);
        // Each region allows SSL, but only code 11 insists on it.
        EXPECT_EQ(e->sslRequired, code == 11 ? 1 : 0) << code;
        ASSERT_NE(e->locationConstraint, nullptr);
        // The constraint is present in each row but empty for codes 0 and 1, the two that sign as
        // us-east-1. S3 takes no location constraint for that region.
        EXPECT_EQ(e->locationConstraint[0] == '\0', code == 0 || code == 1) << code;
        if (code == 12) {
            // Holds only while VXS3_TEST_ENDPOINT is unset, which is why the fixtures that set it
            // clear it again.
            EXPECT_STREQ(e->host, "127.0.0.1");
            EXPECT_EQ(e->port, VXS3_TEST_PORT_DEFAULT);
        } else {
            EXPECT_EQ(e->port, 0xffff) << code;
            // The service's own hosts; nothing here is ever contacted.
            EXPECT_NE(strstr(e->host, "amazonaws.com"), nullptr) << e->host;
        }
        vxObjectRelease(conn);
    }
    // Codes 0 and 1 are separate regions to the library but lead to the same host. The status
    // output is left out here, which the call allows.
    vxs3Connection *c0 =
        inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, 0, "id", "secret", nullptr, nullptr);
    vxs3Connection *c1 =
        inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, 1, "id", "secret", nullptr, nullptr);
    ASSERT_TRUE(c0 && c1);
    EXPECT_STREQ(c0->endpoint->host, c1->endpoint->host);
    vxObjectRelease(c0);
    vxObjectRelease(c1);
}

// For a refused value, host and port are fillers: the test returns before it would read them.
struct TestEndpointCase {
    const char *value;  // none: unset
    vxStatus status;
    const char *host;
    uint16_t port;
};

class Vxs3TestEndpoint : public s3core::Test,
                         public ::testing::WithParamInterface<TestEndpointCase> {
protected:
    void TearDown() override {
        // The environment belongs to the whole process, so a value left behind would change the
        // code 12 row for tests that run later.
        unsetenv("VXS3_TEST_ENDPOINT");
        s3core::Test::TearDown();
    }
};

// The same clean-up without a parameter, for the single test below that sets its own values.
class Vxs3TestEndpointRow : public s3core::Test {
protected:
    void TearDown() override {
        unsetenv("VXS3_TEST_ENDPOINT");
        s3core::Test::TearDown();
    }
};

TEST_P(Vxs3TestEndpoint, HostAndPortFromTheEnvironment) {
    const TestEndpointCase &c = GetParam();
    // Unset and empty are different cases: without the variable the default endpoint applies,
    // while an empty value is refused.
    if (c.value) setenv("VXS3_TEST_ENDPOINT", c.value, 1);
    else unsetenv("VXS3_TEST_ENDPOINT");
    vxStatus st = 1;
    vxs3Connection *conn =
        inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, 12, "id", "secret", nullptr, &st);
    EXPECT_EQ(st, c.status) << (c.value ? c.value : "<unset>");
    // A refused value gives no connection at all, not one that falls back to the default endpoint.
    if (c.status != VX_OK) {
        EXPECT_EQ(conn, nullptr);
        return;
    }
    ASSERT_NE(conn, nullptr);
    EXPECT_STREQ(conn->endpoint->host, c.host);
    EXPECT_EQ(conn->endpoint->port, c.port);
    EXPECT_STREQ(conn->endpoint->signingRegion, "test");
    vxObjectRelease(conn);
}

// A value without a port gets 9194, but a colon must be followed by a whole number from 1 to
// 65535: "80a" is not read as 80, and 65536, which would wrap to 0 in 16 bits, is refused.
// Brackets keep the colons of an IPv6 address apart from the port and are dropped from the host.
INSTANTIATE_TEST_SUITE_P(
    Values, Vxs3TestEndpoint,
    ::testing::Values(TestEndpointCase{nullptr, VX_OK, "127.0.0.1", 9194},
                      TestEndpointCase{"127.0.0.1:7480", VX_OK, "127.0.0.1", 7480},
                      TestEndpointCase{"localhost", VX_OK, "localhost", 9194},
                      TestEndpointCase{"[::1]:8000", VX_OK, "::1", 8000},
                      TestEndpointCase{"127.0.0.1:65536", VX_E_INVALID, nullptr, 0},
                      TestEndpointCase{"127.0.0.1:0", VX_E_INVALID, nullptr, 0},
                      TestEndpointCase{"127.0.0.1:80a", VX_E_INVALID, nullptr, 0},
                      TestEndpointCase{"127.0.0.1:", VX_E_INVALID, nullptr, 0},
                      TestEndpointCase{":9000", VX_E_INVALID, nullptr, 0},
                      TestEndpointCase{"", VX_E_INVALID, nullptr, 0}));

// Connections keep their row when the variable changes afterwards.
TEST_F(Vxs3TestEndpointRow, RowOutlivesAChangeOfTheVariable) {
    // The variable goes from 1111 to 2222 and back to 1111, with one connection made at each step,
    // and nothing is compared until all three exist.
    setenv("VXS3_TEST_ENDPOINT", "127.0.0.1:1111", 1);
    vxs3Connection *a =
        inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, 12, "id", "secret", nullptr, nullptr);
    setenv("VXS3_TEST_ENDPOINT", "127.0.0.1:2222", 1);
    vxs3Connection *b =
        inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, 12, "id", "secret", nullptr, nullptr);
    setenv("VXS3_TEST_ENDPOINT", "127.0.0.1:1111", 1);
    vxs3Connection *c =
        inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, 12, "id", "secret", nullptr, nullptr);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->endpoint->port, 1111);
    EXPECT_EQ(b->endpoint->port, 2222);
    // The pointers are compared, not the contents: a value seen before gets its earlier row back,
    // and the change to 2222 in between added a row instead of overwriting the first.
    EXPECT_EQ(a->endpoint, c->endpoint);
    vxObjectRelease(a);
    vxObjectRelease(b);
    vxObjectRelease(c);
}

TEST_F(Vxs3Regions, UnknownCodesHaveNoEndpoint) {
    // 21 is the first code past the last region. -1 is what a failed text lookup returns, so
    // passing such a result straight on ends in a clear status instead of a connection.
    for (int32_t code : {21, 99, -1, -2}) {
        vxStatus st = 0;
        EXPECT_EQ(inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, code, "id", "secret",
                                             nullptr, &st),
                  nullptr);
        EXPECT_EQ(st, VXS3_E_UNKNOWN_ENDPOINT) << code;
    }
}

}  // namespace
