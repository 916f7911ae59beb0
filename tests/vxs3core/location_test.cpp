// S3 locations: parsing, creation from parts, defaults, connecting and
// formatting with the secret masked.
#include <cstring>

#include "s3core.h"
#include "wbclient.h"

namespace {

using s3core::text;

constexpr const char *N = "<none>";  // an absent string

struct ParseCase {
    const char *text;
    vxStatus status;
    const char *keyId;
    const char *secret;
    const char *region;
    int32_t code;
    const char *bucket;
    const char *path;
};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << (c.text ? c.text : "<null>"); }

class Vxs3LocationParse : public s3core::Test, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(Vxs3LocationParse, Parts) {
    const ParseCase &c = GetParam();
    vxs3Location *loc = reinterpret_cast<vxs3Location *>(1);
    ASSERT_EQ(inst->vxs3LocationCreate(inst, pool, c.text, &loc), c.status);
    if (c.status != VX_OK) {
        EXPECT_EQ(loc, nullptr);
        return;
    }
    ASSERT_NE(loc, nullptr);
    EXPECT_EQ(loc->header.magic, VX_MAGIC);
    EXPECT_EQ(loc->header.objectTag, VX_OBJECT_TAG);
    EXPECT_EQ(loc->header.refCount, 1u);
    EXPECT_TRUE(loc->header.isA(loc, "vxs3Location"));
    EXPECT_EQ(loc->instance, inst);
    EXPECT_EQ(text(loc->keyId), c.keyId);
    EXPECT_EQ(text(loc->secret), c.secret);
    EXPECT_EQ(text(loc->regionText), c.region);
    EXPECT_EQ(loc->regionCode, c.code);
    EXPECT_EQ(text(loc->bucket), c.bucket);
    EXPECT_EQ(text(loc->path), c.path);
    EXPECT_EQ(loc->sessionToken, nullptr);
    vxObjectRelease(loc);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Vxs3LocationParse,
    ::testing::Values(
        ParseCase{"AKID:SECRET@euireland:/bucket/dir/file", VX_OK, "AKID", "SECRET", "euireland",
                  4, "bucket", "/dir/file"},
        ParseCase{"useast:/bucket/dir/", VX_OK, N, N, "useast", 1, "bucket", "/dir/"},
        ParseCase{"useast:/bucket//a//b", VX_OK, N, N, "useast", 1, "bucket", "/a/b"},
        ParseCase{"useast:/bucket//a//b//", VX_OK, N, N, "useast", 1, "bucket", "/a/b/"},
        ParseCase{"useast:/bucket", VX_OK, N, N, "useast", 1, "bucket", "/"},
        ParseCase{"useast:/bucket/", VX_OK, N, N, "useast", 1, "bucket", "/"},
        ParseCase{"/bucket/key", VX_OK, N, N, N, -2, "bucket", "/key"},
        ParseCase{"bucket", VX_OK, N, N, N, -2, "bucket", N},
        ParseCase{"useast:bucket", VX_OK, N, N, "useast", 1, "bucket", N},
        ParseCase{"test:/b/k", VX_OK, N, N, "test", 12, "b", "/k"},
        ParseCase{"us-west-2:/b/k", VX_OK, N, N, "us-west-2", 2, "b", "/k"},
        ParseCase{"nowhere:/b/k", VX_OK, N, N, "nowhere", -1, "b", "/k"},
        ParseCase{"k@useast:/b", VX_OK, "k", N, "useast", 1, "b", "/"},
        ParseCase{"k:s@b", VX_OK, "k", "s", N, -2, "b", N},
        // A secret may hold "/" and "+".
        ParseCase{"id:wJal/K7M+bPx@useast:/b/k", VX_OK, "id", "wJal/K7M+bPx", "useast", 1, "b",
                  "/k"},
        // A secret beginning with "/" (or holding ":/") stays a secret and
        // never becomes part of the bucket or path.
        ParseCase{"AKID:/wJal+K7M@useast:/b/k", VX_OK, "AKID", "/wJal+K7M", "useast", 1, "b",
                  "/k"},
        ParseCase{"AKID:/wJal@b", VX_OK, "AKID", "/wJal", N, -2, "b", N},
        ParseCase{"AKID:/s@/b/k", VX_OK, "AKID", "/s", N, -2, "b", "/k"},
        ParseCase{"AKID:ab:/cd@test:/b/k", VX_OK, "AKID", "ab:/cd", "test", 12, "b", "/k"},
        // An "@" in the bucket path or key is no credentials separator.
        ParseCase{"useast:/b/k@x", VX_OK, N, N, "useast", 1, "b", "/k@x"},
        ParseCase{"test:/b/k@x:y", VX_OK, N, N, "test", 12, "b", "/k@x:y"},
        ParseCase{"eu-west-1:/b/k@x", VX_OK, N, N, "eu-west-1", 4, "b", "/k@x"},
        ParseCase{"/b/dir@2/k@x", VX_OK, N, N, N, -2, "b", "/dir@2/k@x"},
        ParseCase{"k:s@useast:/b/k@x", VX_OK, "k", "s", "useast", 1, "b", "/k@x"},
        ParseCase{"useast:/b/k@", VX_OK, N, N, "useast", 1, "b", "/k@"},
        // A ":" after the first "/" belongs to the key, region or not.
        ParseCase{"/bucket/a:b", VX_OK, N, N, N, -2, "bucket", "/a:b"},
        ParseCase{"/b/log-10:00", VX_OK, N, N, N, -2, "b", "/log-10:00"},
        ParseCase{"test:/b/log-10:00", VX_OK, N, N, "test", 12, "b", "/log-10:00"},
        ParseCase{"k:s@/b/t:1", VX_OK, "k", "s", N, -2, "b", "/t:1"},
        // An empty bucket name stays (a front end lists the buckets then).
        ParseCase{"useast:/", VX_OK, N, N, "useast", 1, "", "/"},
        ParseCase{"", VX_OK, N, N, N, -2, "", N},
        ParseCase{nullptr, VX_OK, N, N, N, -2, N, N},
        // Failures.
        ParseCase{"useast:bucket/more", VXS3_E_RELATIVE_PATH, N, N, N, 0, N, N},
        ParseCase{"bucket/key", VXS3_E_RELATIVE_PATH, N, N, N, 0, N, N},
        ParseCase{"k:s@", VXS3_E_PATH_MISSING_ENTITY_PATH, N, N, N, 0, N, N},
        ParseCase{"bucket@", VXS3_E_PATH_MISSING_ENTITY_PATH, N, N, N, 0, N, N},
        ParseCase{"useast:", VXS3_E_PATH_MISSING_OBJECT, N, N, N, 0, N, N},
        ParseCase{"k:s@useast:", VXS3_E_PATH_MISSING_OBJECT, N, N, N, 0, N, N},
        // A stray "@": empty credentials, key id or secret.
        ParseCase{"@useast:/b/k", VXS3_E_NO_KEY_ID, N, N, N, 0, N, N},
        ParseCase{":s@useast:/b/k", VXS3_E_NO_KEY_ID, N, N, N, 0, N, N},
        ParseCase{"k:@useast:/b/k", VXS3_E_NO_KEY, N, N, N, 0, N, N}));

struct PartsCase {
    const char *keyId;
    const char *secret;
    int32_t code;
    const char *text;
    vxStatus status;
    const char *wantKeyId;
    const char *wantSecret;
    const char *wantRegion;
    int32_t wantCode;
};

void PrintTo(const PartsCase &c, std::ostream *os) {
    *os << (c.keyId ? c.keyId : "-") << " " << (c.secret ? c.secret : "-") << " " << c.code << " "
        << (c.text ? c.text : "<null>");
}

class Vxs3LocationParts : public s3core::Test, public ::testing::WithParamInterface<PartsCase> {};

TEST_P(Vxs3LocationParts, Merge) {
    const PartsCase &c = GetParam();
    vxs3Location *loc = reinterpret_cast<vxs3Location *>(1);
    ASSERT_EQ(inst->vxs3LocationCreateFromParts(inst, pool, c.keyId, c.secret, "ignored", c.code,
                                                c.text, &loc),
              c.status);
    if (c.status != VX_OK) {
        EXPECT_EQ(loc, nullptr);
        return;
    }
    ASSERT_NE(loc, nullptr);
    EXPECT_EQ(text(loc->keyId), c.wantKeyId);
    EXPECT_EQ(text(loc->secret), c.wantSecret);
    EXPECT_EQ(text(loc->regionText), c.wantRegion);
    EXPECT_EQ(loc->regionCode, c.wantCode);
    EXPECT_EQ(loc->sessionToken, nullptr);  // the ignored argument is no token
    vxObjectRelease(loc);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, Vxs3LocationParts,
    ::testing::Values(
        PartsCase{"K", "S", -2, "useast:/b/p", VX_OK, "K", "S", "useast", 1},
        PartsCase{"K", nullptr, -2, "k:s@useast:/b", VXS3_E_LOCATION_MULTIPLE_KEY_IDS, N, N, N, 0},
        PartsCase{nullptr, "S", -2, "k:s@useast:/b", VXS3_E_LOCATION_MULTIPLE_KEYS, N, N, N, 0},
        PartsCase{nullptr, "S", -2, "k@useast:/b", VX_OK, "k", "S", "useast", 1},
        PartsCase{nullptr, nullptr, 4, "useast:/b", VXS3_E_LOCATION_MULTIPLE_REGIONS, N, N, N, 0},
        // A region text that matches nothing still counts as a region.
        PartsCase{nullptr, nullptr, 4, "nowhere:/b", VXS3_E_LOCATION_MULTIPLE_REGIONS, N, N, N, 0},
        PartsCase{nullptr, nullptr, 4, "/b/p", VX_OK, N, N, "euireland", 4},
        // The test endpoint has no identifier: its signing name stands in.
        PartsCase{nullptr, nullptr, 12, "/b/p", VX_OK, N, N, "test", 12},
        PartsCase{nullptr, nullptr, 99, "/b/p", VX_OK, N, N, "", 99},
        PartsCase{"K", "S", 0, nullptr, VX_OK, "K", "S", "usstd", 0},
        PartsCase{"K", "S", 0, "useast:", VXS3_E_PATH_MISSING_OBJECT, N, N, N, 0}));

class Vxs3Location : public s3core::Test {
protected:
    vxs3Location *make(const char *t) {
        vxs3Location *loc = nullptr;
        EXPECT_EQ(inst->vxs3LocationCreate(inst, pool, t, &loc), VX_OK) << t;
        return loc;
    }
    std::string format(vxs3Location *loc, uint8_t withCredentials, vxStatus want = VX_OK) {
        VXU8String *out = reinterpret_cast<VXU8String *>(1);
        EXPECT_EQ(loc->vxs3LocationFormat(loc, pool, withCredentials, &out), want);
        if (want != VX_OK) {
            EXPECT_EQ(out, nullptr);
            return std::string();
        }
        std::string s = text(out);
        s3core::release(out);
        return s;
    }
};

TEST_F(Vxs3Location, DefaultsFillOnlyWhatIsMissing) {
    vxs3Location *loc = make("/b/p");
    ASSERT_EQ(loc->vxs3LocationSetDefaults(loc, "K", "S", "T", "useast"), VX_OK);
    EXPECT_EQ(text(loc->keyId), "K");
    EXPECT_EQ(text(loc->secret), "S");
    EXPECT_EQ(text(loc->sessionToken), "T");
    EXPECT_EQ(text(loc->regionText), "useast");
    EXPECT_EQ(loc->regionCode, 1);
    // A second round changes nothing.
    ASSERT_EQ(loc->vxs3LocationSetDefaults(loc, "K2", "S2", "T2", "euireland"), VX_OK);
    EXPECT_EQ(text(loc->keyId), "K");
    EXPECT_EQ(text(loc->secret), "S");
    EXPECT_EQ(text(loc->sessionToken), "T");
    EXPECT_EQ(loc->regionCode, 1);
    vxObjectRelease(loc);

    loc = make("k:s@euireland:/b");
    ASSERT_EQ(loc->vxs3LocationSetDefaults(loc, "K", nullptr, nullptr, "useast"), VX_OK);
    EXPECT_EQ(text(loc->keyId), "k");
    EXPECT_EQ(text(loc->secret), "s");
    EXPECT_EQ(loc->regionCode, 4);
    vxObjectRelease(loc);

    // No region anywhere: unknown.  An unknown default: unknown too.
    loc = make("/b/p");
    ASSERT_EQ(loc->vxs3LocationSetDefaults(loc, nullptr, nullptr, nullptr, nullptr), VX_OK);
    EXPECT_EQ(loc->regionCode, -1);
    EXPECT_EQ(loc->regionText, nullptr);
    vxObjectRelease(loc);
    loc = make("/b/p");
    ASSERT_EQ(loc->vxs3LocationSetDefaults(loc, nullptr, nullptr, nullptr, "nowhere"), VX_OK);
    EXPECT_EQ(loc->regionCode, -1);
    EXPECT_EQ(text(loc->regionText), "nowhere");
    // An empty default is no default.
    ASSERT_EQ(loc->vxs3LocationSetDefaults(loc, "", "", "", nullptr), VX_OK);
    EXPECT_EQ(loc->keyId, nullptr);
    EXPECT_EQ(loc->secret, nullptr);
    EXPECT_EQ(loc->sessionToken, nullptr);
    vxObjectRelease(loc);
}

TEST_F(Vxs3Location, FormatMasksTheSecret) {
    vxs3Location *loc = make("AKID:s3cr3tKey@euireland:/bucket/dir/file");
    const std::string with = format(loc, 1);
    EXPECT_EQ(with, "AKID:" VXS3_SECRET_MASK "@euireland:/bucket/dir/file");
    EXPECT_EQ(with.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(format(loc, 0), "euireland:/bucket/dir/file");
    vxObjectRelease(loc);

    loc = make("AKID@useast:/b");
    EXPECT_EQ(format(loc, 1), "AKID@useast:/b/");
    vxObjectRelease(loc);

    loc = make("useast:bucket");
    EXPECT_EQ(format(loc, 1), "useast:/bucket");
    vxObjectRelease(loc);

    // Defaults show up; the token never does.
    loc = make("/b/k");
    ASSERT_EQ(loc->vxs3LocationSetDefaults(loc, "K", "topsecret", "tokentext", "test"), VX_OK);
    const std::string filled = format(loc, 1);
    EXPECT_EQ(filled, "K:" VXS3_SECRET_MASK "@test:/b/k");
    EXPECT_EQ(filled.find("topsecret"), std::string::npos);
    EXPECT_EQ(filled.find("tokentext"), std::string::npos);
    vxObjectRelease(loc);
}

TEST_F(Vxs3Location, FormatFailures) {
    vxs3Location *loc = make("/b/k");
    format(loc, 0, VXS3_E_UNKNOWN_REGION);
    vxObjectRelease(loc);
    loc = make(nullptr);
    ASSERT_EQ(loc->vxs3LocationSetDefaults(loc, nullptr, nullptr, nullptr, "useast"), VX_OK);
    format(loc, 0, VXS3_E_PATH_NOBUCKET);
    vxObjectRelease(loc);
}

TEST_F(Vxs3Location, FormatParsesBack) {
    for (const char *t : {"useast:/b/dir/file", "test:/b/k@x", "euireland:/b/", "usstd:/b"}) {
        vxs3Location *loc = make(t);
        const std::string once = format(loc, 0);
        vxs3Location *again = make(once.c_str());
        EXPECT_EQ(format(again, 0), once) << t;
        EXPECT_EQ(again->regionCode, loc->regionCode);
        vxObjectRelease(again);
        vxObjectRelease(loc);
    }
}

TEST_F(Vxs3Location, ConnectChecksRegionAndCredentials) {
    struct {
        const char *text;
        vxStatus status;
    } cases[] = {
        {"k:s@nowhere:/b/k", VXS3_E_UNKNOWN_REGION},
        {"useast:/b/k", VXS3_E_NO_KEY_ID},
        {"k@useast:/b/k", VXS3_E_NO_KEY},
        // A region never filled reaches the connection, which has no row for it.
        {"k:s@/b/k", VXS3_E_UNKNOWN_ENDPOINT},
    };
    for (const auto &c : cases) {
        vxs3Location *loc = make(c.text);
        vxs3Connection *conn = reinterpret_cast<vxs3Connection *>(1);
        EXPECT_EQ(loc->vxs3LocationConnect(loc, 0, nullptr, &conn), c.status) << c.text;
        EXPECT_EQ(conn, nullptr);
        vxObjectRelease(loc);
    }
}

TEST_F(Vxs3Location, ConnectMakesTheConnection) {
    vxs3Location *loc = make("AKID:SECRET@test:/b/k");
    ASSERT_EQ(loc->vxs3LocationSetDefaults(loc, nullptr, nullptr, "TOKEN", nullptr), VX_OK);
    vxs3Connection *conn = nullptr;
    ASSERT_EQ(loc->vxs3LocationConnect(loc, 0, nullptr, &conn), VX_OK);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->header.pool, pool);
    EXPECT_EQ(text(conn->keyId), "AKID");
    EXPECT_EQ(text(conn->secret), "SECRET");
    EXPECT_EQ(text(conn->sessionToken), "TOKEN");
    EXPECT_EQ(conn->endpoint->regionCode, 12);
    ASSERT_NE(conn->httpConnection, nullptr);
    EXPECT_EQ(conn->httpConnection->useSSL, 0);
    vxObjectRelease(conn);

    // TLS options reach the connection only with SSL on.
    tlsPipeOptions *options = inst->tlspipe->tlsPipeNewOptions(inst->tlspipe->strings, pool);
    ASSERT_NE(options, nullptr);
    ASSERT_EQ(options->tlsPipeOptionsSetStrings(options, "SSLCALOC", "/nowhere"), VX_OK);
    ASSERT_EQ(loc->vxs3LocationConnect(loc, 1, options, &conn), VX_OK);
    EXPECT_EQ(conn->httpConnection->useSSL, 1);
    EXPECT_NE(conn->httpConnection->tlsOptions, nullptr);
    vxObjectRelease(conn);
    ASSERT_EQ(loc->vxs3LocationConnect(loc, 0, options, &conn), VX_OK);
    EXPECT_EQ(conn->httpConnection->useSSL, 0);
    EXPECT_EQ(conn->httpConnection->tlsOptions, nullptr);
    vxObjectRelease(conn);
    options->tlsPipeOptionsDestroy(options);
    vxObjectRelease(loc);
}

}  // namespace
