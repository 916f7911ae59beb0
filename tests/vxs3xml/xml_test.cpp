// The reply parsers over real reply documents: whole, cut in two at every
// offset and fed one byte at a time; unknown elements, nesting limits,
// malformed bodies, and the records they build (no bytes left in the pool).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "services.h"
#include "vxs3xml.h"

namespace {

using s3test::ServicesTest;
using vxs3xml::Pieces;

// Every way of cutting the body: whole, two pieces at each offset, bytes.
std::vector<Pieces> cuts(const std::string &body) {
    std::vector<Pieces> out;
    out.push_back({body});
    for (size_t i = 1; i < body.size(); ++i)
        out.push_back({std::string_view(body).substr(0, i), std::string_view(body).substr(i)});
    Pieces bytes;
    for (size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
    out.push_back(bytes);
    return out;
}

class XmlTest : public ServicesTest {
protected:
    double isoTime(const char *text) {
        double t = 0;
        EXPECT_EQ(wbClientParseISO8601(nullptr, inst.vxstring, pool, text, &t), VX_OK) << text;
        return t;
    }

    // A readable form of a bucket list, for comparisons.
    std::string summary(const vxs3BucketList *l) {
        std::string s = "owner=" + text(l->ownerId) + "/" + text(l->ownerName) + ";";
        if (!l->buckets) return s + "no buckets";
        for (uint64_t i = 0; i < l->buckets->count; ++i) {
            auto *b = static_cast<vxs3Bucket *>(l->buckets->items[i]);
            s += text(b->name) + "@" + text(b->creationDate) + "=" +
                 std::to_string(static_cast<int64_t>(b->creationTime)) + ";";
        }
        return s;
    }
    std::string summary(const vxArrayObject *entries, const VXU8String *token, uint8_t truncated) {
        std::string s = "token=" + text(token) + ";truncated=" + std::to_string(truncated) + ";";
        if (!entries) return s + "no entries";
        for (uint64_t i = 0; i < entries->count; ++i) {
            auto *e = static_cast<vxs3BucketEntry *>(entries->items[i]);
            s += text(e->key) + "|" + text(e->lastModified) + "|" + text(e->etag) + "|" +
                 std::to_string(e->size) + "|" + std::to_string(e->storageClass) + "|" +
                 text(e->ownerId) + "|" + text(e->ownerName) + "|" +
                 std::to_string(static_cast<int64_t>(e->lastModifiedTime)) + "\n";
        }
        return s;
    }

    struct Listing {
        vxStatus status;
        std::string summary;
    };
    Listing listing(const Pieces &body) {
        vxArrayObject *entries = nullptr;
        VXU8String *token = nullptr;
        uint8_t truncated = 9;
        vxStatus st = vxs3xml::parseBucketEntries(svc, pool, body, &entries, &token, &truncated);
        Listing l{st, st ? std::string() : summary(entries, token, truncated)};
        if (st) {
            EXPECT_EQ(entries, nullptr);
            EXPECT_EQ(token, nullptr);
        }
        if (entries) vxObjectRelease(entries);
        if (token) vxObjectRelease(token);
        return l;
    }
};

TEST_F(XmlTest, BucketListWithNewerElements) {
    std::string body = fixture("list-buckets.xml");
    std::string expected;
    for (const Pieces &p : cuts(body)) {
        vxs3BucketList *list = nullptr;
        ASSERT_EQ(vxs3xml::parseBucketList(svc, pool, p, &list), VX_OK);
        ASSERT_NE(list, nullptr);
        std::string s = summary(list);
        if (expected.empty()) {
            expected = s;
            EXPECT_TRUE(vxObjectIsA(list, "vxs3BucketList"));
            EXPECT_EQ(text(list->ownerName), "webfile");
            EXPECT_EQ(text(list->ownerId),
                      "75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a");
            ASSERT_NE(list->buckets, nullptr);
            ASSERT_EQ(list->buckets->count, 2u);
            auto *a = static_cast<vxs3Bucket *>(list->buckets->items[0]);
            auto *b = static_cast<vxs3Bucket *>(list->buckets->items[1]);
            EXPECT_TRUE(vxObjectIsA(a, "vxs3Bucket"));
            EXPECT_EQ(text(a->name), "alpha-bucket");
            EXPECT_EQ(text(a->creationDate), "2019-12-11T23:32:47.000Z");
            EXPECT_EQ(a->creationTime, isoTime("2019-12-11T23:32:47.000Z"));
            // The name inside an unknown element is not the bucket's.
            EXPECT_EQ(text(b->name), "beta.bucket");
            // An HTTP date is read when the ISO form does not fit.
            EXPECT_EQ(b->creationTime, a->creationTime + 1);
        }
        EXPECT_EQ(s, expected);
        vxObjectRelease(list);
    }
}

TEST_F(XmlTest, BucketListEmptyAndWithoutBuckets) {
    vxs3BucketList *list = nullptr;
    ASSERT_EQ(vxs3xml::parseBucketList(svc, pool, {fixture("list-buckets-empty.xml")}, &list),
              VX_OK);
    ASSERT_NE(list->buckets, nullptr);
    EXPECT_EQ(list->buckets->count, 0u);
    EXPECT_EQ(text(list->ownerName), "webfile");
    vxObjectRelease(list);

    ASSERT_EQ(vxs3xml::parseBucketList(
                  svc, pool, {"<ListAllMyBucketsResult><Owner/></ListAllMyBucketsResult>"}, &list),
              VX_OK);
    EXPECT_EQ(list->buckets, nullptr);
    EXPECT_EQ(list->ownerId, nullptr);
    vxObjectRelease(list);
}

TEST_F(XmlTest, ListingVersion2MergesPrefixesInKeyOrder) {
    std::string body = fixture("list-objects-v2.xml");
    std::string t1 = std::to_string(static_cast<int64_t>(isoTime("2024-02-29T23:59:59.123Z")));
    std::string t2 = std::to_string(static_cast<int64_t>(isoTime("2024-03-01T00:00:00.000Z")));
    std::string owner = "75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a";
    std::string expected =
        "token=<none>;truncated=0;"
        "a.txt|2024-02-29T23:59:59.123Z|\"5d41402abc4b2a76b9719d911017c592\"|5|0|" + owner +
        "|webfile|" + t1 + "\n"
        "b/|||0|0|||0\n"
        "caf\xc3\xa9 & cr\xc3\xa8me.txt|2024-03-01T00:00:00.000Z|"
        "\"9b2cf535f27731c974343645a3985328-2\"|10485760|2|||" + t2 + "\n"
        "caf\xc3\xa9/|||0|0|||0\n"
        "d.bin|2024-03-01T00:00:00.000Z|\"d41d8cd98f00b204e9800998ecf8427e\"|"
        "18446744073709551615|1|||" + t2 + "\n"
        "z-\xf0\x9f\x98\x80.txt|2024-03-01T00:00:00.000Z|"
        "\"d41d8cd98f00b204e9800998ecf8427e\"|0|0|||" + t2 + "\n"
        "zz/|||0|0|||0\n";
    for (const Pieces &p : cuts(body)) {
        Listing l = listing(p);
        ASSERT_EQ(l.status, VX_OK);
        ASSERT_EQ(l.summary, expected);
    }
}

TEST_F(XmlTest, ListingTokensAndTruncation) {
    struct Row {
        std::string body;
        std::string token;
        int truncated;
    } rows[] = {
        {fixture("list-objects-v2-truncated.xml"), "81e61b227bdbd08162265d5dd2aa8ee1", 1},
        {fixture("list-objects-v1.xml"), "b/", 0},
        {"<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>", "<none>", 1},
        {"<ListBucketResult><IsTruncated>FALSE</IsTruncated></ListBucketResult>", "<none>", 0},
        {"<ListBucketResult></ListBucketResult>", "<none>", 0},
        {"<ListBucketResult><NextContinuationToken/></ListBucketResult>", "", 0},
    };
    for (const Row &r : rows) {
        vxArrayObject *entries = nullptr;
        VXU8String *token = nullptr;
        uint8_t truncated = 9;
        ASSERT_EQ(vxs3xml::parseBucketEntries(svc, pool, {r.body}, &entries, &token, &truncated),
                  VX_OK)
            << r.body;
        EXPECT_EQ(text(token), r.token) << r.body;
        EXPECT_EQ(truncated, r.truncated) << r.body;
        if (entries) vxObjectRelease(entries);
        if (token) vxObjectRelease(token);
    }
}

TEST_F(XmlTest, ListingV1KeepsOwnerAndIgnoresNewElements) {
    Listing l = listing({fixture("list-objects-v1.xml")});
    ASSERT_EQ(l.status, VX_OK);
    EXPECT_NE(l.summary.find("a.txt|2026-12-19T05:17:53.000Z|"), std::string::npos);
    EXPECT_NE(l.summary.find("|webfile|"), std::string::npos);
    EXPECT_NE(l.summary.find("\nb/|||0|0|||0\n"), std::string::npos);
}

TEST_F(XmlTest, EmptyListingHasNoEntries) {
    Listing l = listing({fixture("list-objects-empty.xml")});
    ASSERT_EQ(l.status, VX_OK);
    EXPECT_EQ(l.summary, "token=<none>;truncated=0;no entries");
}

TEST_F(XmlTest, NestingLimit) {
    auto nested = [](const char *root, int depth) {
        std::string open = std::string("<") + root + ">", close = std::string("</") + root + ">";
        for (int i = 1; i < depth; ++i) {
            open += "<x>";
            close = "</x>" + close;
        }
        return open + close;
    };
    for (int depth : {63, 64}) {
        vxStatus want = depth == 63 ? VX_OK : VX_E_INVALID;
        EXPECT_EQ(listing({nested("ListBucketResult", depth)}).status, want) << depth;
        vxs3BucketList *list = nullptr;
        EXPECT_EQ(vxs3xml::parseBucketList(svc, pool, {nested("ListAllMyBucketsResult", depth)},
                                           &list),
                  want);
        if (list) vxObjectRelease(list);
        vxs3ErrorInstance *error = nullptr;
        EXPECT_EQ(vxs3xml::parseErrorInstance(svc, pool, {nested("r", depth)}, &error), want);
        EXPECT_EQ(error, nullptr);
        int32_t state = 0;
        EXPECT_EQ(vxs3xml::parseAccelerateStatus(svc, pool, {nested("r", depth)}, &state), want);
    }
}

TEST_F(XmlTest, MalformedBodiesLeaveNothing) {
    const char *bodies[] = {
        "<ListBucketResult><Contents><Key>a</Key></ListBucketResult>",
        "<ListBucketResult><Contents><Key>a</Key>",  // cut short
        "",
        "<!DOCTYPE x [<!ENTITY a \"b\">]><ListBucketResult/>",
        "not xml",
    };
    for (const char *b : bodies) {
        Listing l = listing({b});
        EXPECT_NE(l.status, VX_OK) << b;
        vxs3BucketList *list = nullptr;
        EXPECT_NE(vxs3xml::parseBucketList(svc, pool, {b}, &list), VX_OK) << b;
        EXPECT_EQ(list, nullptr);
    }
}

TEST_F(XmlTest, ErrorDocuments) {
    struct Row {
        const char *file;
        const char *code;
        const char *message;
        std::vector<std::pair<std::string, std::string>> others;
    } rows[] = {
        {"error-nosuchkey.xml",
         "NoSuchKey",
         "The specified key does not exist.",
         {{"BucketName", "alpha-bucket"}, {"Key", "nokey"}}},
        {"error-signature.xml",
         "SignatureDoesNotMatch",
         "The request signature we calculated does not match the signature you provided. Check "
         "your key and signing method.",
         {{"AWSAccessKeyId", "AKIAIOSFODNN7EXAMPLE"}}},
        {"error-unknown-code.xml", "QuotaExceeded", "The quota was exceeded.", {}},
        {"complete-multipart-error.xml",
         "InternalError",
         "We encountered an internal error. Please try again.",
         {}},
    };
    for (const Row &r : rows) {
        std::string body = fixture(r.file);
        for (const Pieces &p : cuts(body)) {
            vxs3ErrorInstance *e = nullptr;
            ASSERT_EQ(vxs3xml::parseErrorInstance(svc, pool, p, &e), VX_OK) << r.file;
            ASSERT_NE(e, nullptr) << r.file;
            EXPECT_TRUE(vxObjectIsA(e, "vxs3ErrorInstance"));
            EXPECT_EQ(text(e->code), r.code);
            EXPECT_EQ(text(e->message), r.message);
            EXPECT_NE(e->requestId, nullptr);
            if (r.others.empty()) {
                EXPECT_EQ(e->otherElements, nullptr) << r.file;
            } else {
                ASSERT_NE(e->otherElements, nullptr) << r.file;
                EXPECT_EQ(e->otherElements->count, r.others.size()) << r.file;
                for (const auto &[name, value] : r.others) {
                    void *v = nullptr;
                    ASSERT_TRUE(inst.vxdictionary->vxDictionaryGet(
                        inst.vxdictionary, e->otherElements, name.data(), -1, &v))
                        << name;
                    EXPECT_EQ(text(static_cast<VXU8String *>(v)), value);
                }
            }
            vxObjectRelease(e);
        }
    }
}

TEST_F(XmlTest, DocumentsWithoutErrorGiveNoInstance) {
    for (const char *file : {"complete-multipart.xml", "copy-object.xml", "location.xml",
                             "list-objects-v2.xml", "initiate-multipart.xml"}) {
        vxs3ErrorInstance *e = reinterpret_cast<vxs3ErrorInstance *>(1);
        EXPECT_EQ(vxs3xml::parseErrorInstance(svc, pool, {fixture(file)}, &e), VX_OK) << file;
        EXPECT_EQ(e, nullptr) << file;
    }
}

TEST_F(XmlTest, ErrorRefusals) {
    vxs3ErrorInstance *e = nullptr;
    // Deeper than the Error's children.
    EXPECT_EQ(vxs3xml::parseErrorInstance(svc, pool, {fixture("error-nested.xml")}, &e),
              VX_E_INVALID);
    EXPECT_EQ(e, nullptr);
    // An HTML page is not well-formed XML.
    EXPECT_NE(vxs3xml::parseErrorInstance(svc, pool, {fixture("error.html")}, &e), VX_OK);
    EXPECT_EQ(e, nullptr);
    // Empty children and no Code.
    ASSERT_EQ(vxs3xml::parseErrorInstance(svc, pool, {"<Error><Message/><Extra/></Error>"}, &e),
              VX_OK);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, nullptr);
    EXPECT_EQ(text(e->message), "");
    ASSERT_NE(e->otherElements, nullptr);
    vxObjectRelease(e);
}

TEST_F(XmlTest, InitiateUpload) {
    std::string body = fixture("initiate-multipart.xml");
    for (const Pieces &p : cuts(body)) {
        VXU8String *b = nullptr, *k = nullptr, *u = nullptr;
        ASSERT_EQ(vxs3xml::parseInitiateUploadResult(svc, pool, p, &b, &k, &u), VX_OK);
        EXPECT_EQ(text(b), "alpha-bucket");
        EXPECT_EQ(text(k), "big/file name.bin");
        EXPECT_EQ(text(u), "2~iCw_lDY8VoFhtAM2ovJKiTBIrA-pvwE");
        for (auto *s : {b, k, u}) vxObjectRelease(s);
    }
    // Only the outputs asked for.
    VXU8String *u = nullptr;
    ASSERT_EQ(vxs3xml::parseInitiateUploadResult(svc, pool, {body}, nullptr, nullptr, &u), VX_OK);
    EXPECT_EQ(text(u), "2~iCw_lDY8VoFhtAM2ovJKiTBIrA-pvwE");
    vxObjectRelease(u);
    // Elements the document does not have are skipped, with what they hold.
    for (const char *other :
         {"<Other/>", "<Other>text</Other>", "<ChecksumAlgorithm>CRC32</ChecksumAlgorithm>",
          "<Nested><UploadId>not this</UploadId></Nested>"}) {
        SCOPED_TRACE(other);
        VXU8String *b = nullptr;
        u = nullptr;
        ASSERT_EQ(vxs3xml::parseInitiateUploadResult(
                      svc, pool,
                      {std::string("<InitiateMultipartUploadResult><Bucket>x</Bucket>") + other +
                       "<UploadId>id-1</UploadId></InitiateMultipartUploadResult>"},
                      &b, nullptr, &u),
                  VX_OK);
        EXPECT_EQ(text(b), "x");
        EXPECT_EQ(text(u), "id-1");
        for (auto *s : {b, u}) vxObjectRelease(s);
    }
}

TEST_F(XmlTest, CopyResults) {
    struct Row {
        std::string body;
        std::string etag;
    } rows[] = {
        {fixture("copy-part.xml"), "\"9b2cf535f27731c974343645a3985328\""},
        {fixture("copy-object.xml"), "\"d41d8cd98f00b204e9800998ecf8427e\""},
        {fixture("complete-multipart.xml"), "\"3858f62230ac3c915f300c664312c11f-9\""},
        {"<CopyPartResult><LastModified>x</LastModified></CopyPartResult>", "<none>"},
    };
    for (const Row &r : rows) {
        for (const Pieces &p : cuts(r.body)) {
            VXU8String *etag = nullptr;
            ASSERT_EQ(vxs3xml::parseCopyPartResult(svc, pool, p, &etag), VX_OK);
            EXPECT_EQ(text(etag), r.etag);
            if (etag) vxObjectRelease(etag);
        }
    }
}

TEST_F(XmlTest, AccelerateStates) {
    struct Row {
        std::string body;
        int32_t state;
    } rows[] = {
        {fixture("accelerate-enabled.xml"), VXS3_ACCELERATE_ENABLED},
        {"<AccelerateConfiguration><Status>Suspended</Status></AccelerateConfiguration>",
         VXS3_ACCELERATE_SUSPENDED},
        {"<AccelerateConfiguration><Status>enabled</Status></AccelerateConfiguration>",
         VXS3_ACCELERATE_UNKNOWN},
        {fixture("accelerate-none.xml"), VXS3_ACCELERATE_UNKNOWN},
        {fixture("location.xml"), VXS3_ACCELERATE_UNKNOWN},
    };
    for (const Row &r : rows) {
        for (const Pieces &p : cuts(r.body)) {
            int32_t state = 0;
            ASSERT_EQ(vxs3xml::parseAccelerateStatus(svc, pool, p, &state), VX_OK);
            EXPECT_EQ(state, r.state) << r.body;
        }
    }
}

TEST_F(XmlTest, SigningEchoRemovedFromBodies) {
    std::string body = fixture("error-signature.xml");
    std::string shown = vxs3xml::redactErrorBody(body);
    for (const char *secret : {"SESSION-TOKEN-SECRET", "7344ae5b7ee6c3e7e6b0fe064041",
                               "f0e8bdb87c964420e857bd35b5d6ed31", "41 57 53 34", "47 45 54 0a"})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    for (const char *kept : {"<Code>SignatureDoesNotMatch</Code>", "<StringToSign></StringToSign>",
                             "<CanonicalRequest></CanonicalRequest>",
                             "<AWSAccessKeyId>AKIAIOSFODNN7EXAMPLE</AWSAccessKeyId>"})
        EXPECT_NE(shown.find(kept), std::string::npos) << kept;
    EXPECT_EQ(vxs3xml::redactErrorBody("<StringToSign>cut"), "<StringToSign>");
    // Attributes, blanks in tags, empty elements and longer names.
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"<CanonicalRequest xml:space=\"preserve\">GET\nTOKEN</CanonicalRequest >",
         "<CanonicalRequest xml:space=\"preserve\"></CanonicalRequest >"},
        {"<StringToSign\n>AWS4</StringToSign\n><X>y</X>",
         "<StringToSign\n></StringToSign\n><X>y</X>"},
        {"<StringToSign/><X>kept</X>", "<StringToSign/><X>kept</X>"},
        {"<StringToSignX>kept</StringToSignX>", "<StringToSignX>kept</StringToSignX>"},
        {"<SignatureProvided>ab</SignatureProvidedX>cd</SignatureProvided>",
         "<SignatureProvided></SignatureProvided>"},
        {"<StringToSign attr", "<StringToSign"},
    };
    for (const Row &r : rows) EXPECT_EQ(vxs3xml::redactErrorBody(r.in), r.out) << r.in;
    EXPECT_EQ(vxs3xml::redactErrorBody("plain"), "plain");
}

TEST(DecimalText, LeadingDigits) {
    struct Row {
        const char *in;
        vxStatus status;
        uint64_t value;
    } rows[] = {
        {"0", VX_OK, 0},
        {"42", VX_OK, 42},
        {"42 ", VX_OK, 42},
        {"42abc", VX_OK, 42},
        {"18446744073709551615", VX_OK, UINT64_MAX},
        {"18446744073709551616", VX_E_FAIL, 0},
        {"", VX_E_FAIL, 0},
        {" 42", VX_E_FAIL, 0},
        {"-1", VX_E_FAIL, 0},
    };
    for (const Row &r : rows) {
        uint64_t v = 7;
        EXPECT_EQ(vxs3xml::parseDecimalText(r.in, v), r.status) << r.in;
        EXPECT_EQ(v, r.value) << r.in;
    }
}

}  // namespace
