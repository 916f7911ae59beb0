// The error-code table and error replies: codes to statuses, the message
// texts that select their own status, the last error text of a connection,
// and signing echoes kept out of it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "services.h"
#include "vxs3comm.h"
#include "vxs3error.h"

namespace {

using s3test::ServicesTest;

constexpr vxStatus kHttp403 = 0x8bbff821u;
constexpr vxStatus kHttp404 = 0x8bbff822u;
constexpr vxStatus kHttp400 = 0x8bbff81fu;

TEST(ErrorTable, OneStatusPerCodeInMessageOrder) {
    size_t n = 0;
    const vxs3error::CodeRow *rows = vxs3error::codeTable(&n);
    ASSERT_EQ(n, 80u);
    // Without AllAccessDisabled the codes take the statuses of messages 8 to
    // 85 in order, and KMS.NotFoundException message 141.
    vxStatus next = 0x8abfc808u;
    std::set<std::string_view> codes;
    for (size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(codes.insert(rows[i].code).second) << rows[i].code;
        if (rows[i].code == "AllAccessDisabled") {
            EXPECT_EQ(rows[i].status, 0x8abfc808u);
        } else if (rows[i].code == "KMS.NotFoundException") {
            EXPECT_EQ(rows[i].status, 0x8abfc88du);
            EXPECT_EQ(i, n - 1);
        } else {
            EXPECT_EQ(rows[i].status, next) << rows[i].code;
            ++next;
        }
    }
    EXPECT_EQ(next, 0x8abfc856u);
}

TEST(ErrorTable, NotFoundKeepsThe404ForAMissingKeyOnly) {
    struct Row {
        vxStatus mapped;  // the mapping of the 404's body
        vxStatus status;
    } rows[] = {
        {kHttp404, kHttp404},        // no Error document
        {0x8abfc83du, kHttp404},     // NoSuchKey: callers test for the 404
        {0x803fc009u, kHttp404},     // a code the table does not know
        {0x803fc003u, kHttp404},     // an Error document without a Code
        {0x8abfc83cu, 0x8abfc83cu},  // NoSuchBucket
        {0x8abfc83fu, 0x8abfc83fu},  // NoSuchUpload
        {0x8abfc840u, 0x8abfc840u},  // NoSuchVersion
    };
    for (const Row &r : rows)
        EXPECT_EQ(vxs3comm::notFoundStatus(r.mapped), r.status) << std::hex << r.mapped;
}

TEST(ErrorTable, CodesAndMessages) {
    struct Row {
        const char *code;
        const char *message;  // none: no Message
        vxStatus status;
    } rows[] = {
        {"AccessDenied", "Access Denied", 0x8abfc808u},
        {"AllAccessDisabled", "x", 0x8abfc808u},
        {"AmbiguousGrantByEmailAddress", nullptr, 0x8abfc80au},
        {"InvalidArgument", "bad", 0x8abfc81bu},
        {"InvalidArgument",
         "x-amz-server-side-encryption header is not supported for this operation.",
         0x8abfc88fu},
        {"InvalidRequest", "other", 0x8abfc827u},
        {"InvalidRequest", nullptr, 0x8abfc827u},
        {"InvalidRequest",
         "The provided encryption parameters did not match the ones used originally.",
         0x8abfc88eu},
        {"InvalidRequest", "The encryption parameters are not applicable to this object.",
         0x8abfc890u},
        {"InvalidRequest", "SOAP requests must be made over an HTTPS connection.", 0x8abfc891u},
        {"InvalidRequest",  // a message row's text with something more
         "The provided encryption parameters did not match the ones used originally. ",
         0x8abfc827u},
        {"InvalidArgument", "SOAP requests must be made over an HTTPS connection.", 0x8abfc81bu},
        {"NoSuchKey", "The specified key does not exist.", 0x8abfc83du},
        {"NoSuchBucket", "", 0x8abfc83cu},
        {"SignatureDoesNotMatch", "m", 0x8abfc84du},
        {"UserKeyMustBeSpecified", "m", 0x8abfc855u},
        {"KMS.NotFoundException", "m", 0x8abfc88du},
        {"KMS_NotFoundException", "m", VX_E_FAIL},
        {"nosuchkey", "m", VX_E_FAIL},
        {"QuotaExceeded", "m", VX_E_FAIL},
        {"", "m", VX_E_FAIL},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vxs3error::statusOfCode(r.code, r.message != nullptr, r.message ? r.message : ""),
                  r.status)
            << r.code << " / " << (r.message ? r.message : "(none)");
    EXPECT_EQ(errorInstanceStatus(nullptr), VX_E_INVALID);
}

class ErrorReplyTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        conn.instance = &inst;
        conn.header.pool = pool;
    }
    void TearDown() override {
        if (conn.lastErrorText) vxObjectRelease(conn.lastErrorText);
        conn.lastErrorText = nullptr;
        ServicesTest::TearDown();
    }
    std::string lastText() { return text(conn.lastErrorText); }
    vxs3Connection conn{};
};

TEST_F(ErrorReplyTest, Replies) {
    std::string html = fixture("error.html");
    struct Row {
        const char *what;
        vxStatus reply;
        const char *contentType;  // none: no header
        std::string body;
        vxStatus status;
        std::string lastText;
    } rows[] = {
        {"xml NoSuchKey", kHttp404, "application/xml", fixture("error-nosuchkey.xml"),
         0x8abfc83du, "The specified key does not exist."},
        {"xml with parameters", kHttp404, "application/xml; charset=utf-8",
         fixture("error-nosuchkey.xml"), 0x8abfc83du, "The specified key does not exist."},
        {"unknown code", kHttp400, "application/xml", fixture("error-unknown-code.xml"),
         VX_E_FAIL, "The quota was exceeded."},
        {"encryption changed", kHttp400, "application/xml", fixture("error-encryption.xml"),
         0x8abfc88eu,
         "The provided encryption parameters did not match the ones used originally."},
        {"no Code", kHttp400, "application/xml", "<Error><Message>m</Message></Error>",
         VX_E_INVALID, "m"},
        {"no Message", kHttp400, "application/xml", "<Error><Code>NoSuchKey</Code></Error>",
         0x8abfc83du, "<none>"},
        {"html page", kHttp403, "text/html", html, kHttp403, html},
        {"no content type", kHttp403, nullptr, "denied", kHttp403, "denied"},
        {"xml not well-formed", kHttp404, "application/xml", "<Error><Code>NoSuchKey",
         kHttp404, "previous"},
        {"xml without Error", kHttp404, "application/xml", fixture("location.xml"), kHttp404,
         "previous"},
        {"no body", kHttp404, "application/xml", "", kHttp404, "<none>"},
    };
    for (const Row &r : rows) {
        vxs3SetErrorText(&conn, "previous", 8);
        std::string type = r.contentType ? r.contentType : "";
        vxStatus st = vxs3error::errorReplyStatus(&conn, r.reply, r.contentType ? type.data() : nullptr,
                                                  type.size(), r.body.data(), r.body.size());
        EXPECT_EQ(st, r.status) << r.what;
        EXPECT_EQ(lastText(), r.lastText) << r.what;
    }
}

TEST_F(ErrorReplyTest, SigningEchoNeverKept) {
    std::string body = fixture("error-signature.xml");
    EXPECT_EQ(vxs3error::errorReplyStatus(&conn, 0x8bbff821u, "application/xml", 15, body.data(),
                                          body.size()),
              0x8abfc84du);
    EXPECT_EQ(lastText().rfind("The request signature", 0), 0u);
    // The same body under another content type is kept whole, but without
    // the signing texts.
    EXPECT_EQ(vxs3error::errorReplyStatus(&conn, 0x8bbff821u, "text/plain", 10, body.data(),
                                          body.size()),
              0x8bbff821u);
    std::string kept = lastText();
    EXPECT_NE(kept.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
    for (const char *secret : {"SESSION-TOKEN-SECRET", "7344ae5b7ee6", "f0e8bdb87c96"})
        EXPECT_EQ(kept.find(secret), std::string::npos) << secret;
}

TEST_F(ErrorReplyTest, ContentTypeFromReplyHeaders) {
    vxDictionaryObject *headers = nullptr;
    ASSERT_EQ(inst.vxdictionary->vxDictionaryCreate(inst.vxdictionary, pool, VXDICTIONARY_NAMES,
                                                    &headers),
              VX_OK);
    ASSERT_EQ(inst.vxdictionary->vxDictionarySetText(inst.vxdictionary, headers, "content-type",
                                                     -1, "application/xml", -1),
              VX_OK);
    std::string body = fixture("error-nosuchkey.xml");
    EXPECT_EQ(errorResponseStatusFor(&conn, headers, kHttp404, body.data(), body.size()),
              0x8abfc83du);
    EXPECT_EQ(errorResponseStatusFor(&conn, nullptr, kHttp404, body.data(), body.size()),
              kHttp404);
    vxObjectRelease(headers);
}

TEST_F(ErrorReplyTest, SetErrorText) {
    vxs3SetErrorText(&conn, "abcdef", 3);
    EXPECT_EQ(lastText(), "abc");
    vxs3SetErrorText(&conn, "abcdef", 0);
    EXPECT_EQ(conn.lastErrorText, nullptr);
    vxs3SetErrorText(&conn, std::string("a\0b", 3).c_str(), 3);
    EXPECT_EQ(conn.lastErrorText->length, 3u);
}

}  // namespace
