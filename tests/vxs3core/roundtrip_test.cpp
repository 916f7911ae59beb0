// A first signed round trip through the library's connection: ListBuckets
// (GET / on the test endpoint, path style) signed with the library's SigV4
// core and the HTTP client's digests, sent through the connection's own HTTP
// connection to RGW and to moto, both of which check every signature.
#include <time.h>

#include <cstring>
#include <string>

#include "s3core.h"
#include "vxs3sign.h"
#include "wbclient.h"

namespace {

using s3core::text;

// SHA-256 and HMAC-SHA256 through the HTTP client's slots.
class ClientDigests : public vxs3sign::Digests {
public:
    // Both pointers are borrowed and must outlive this object.
    ClientDigests(vxs3Instance *inst, vxmkPool *pool) : inst_(inst), pool_(pool) {}
    vxStatus sha256(const void *data, size_t length, uint8_t digest[32]) const override {
        uint32_t st = 0;
        uint64_t n = 0;
        wbclientInstance *wb = inst_->wbclient;
        uint8_t *d = wb->wbClientSHA256(wb->vxeeam, pool_, 0, data, length, &n, &st);
        // Without a digest the result is never success: if the client left no status, VX_E_FAIL
        // takes its place.
        if (!d) return st ? st : VX_E_FAIL;
        std::memcpy(digest, d, 32);
        // The digest was allocated from pool_, so it goes back there once it has been copied out.
        vxtest::kernel()->poolFree(pool_, d);
        return n == 32 ? VX_OK : VX_E_FAIL;
    }
    vxStatus hmacSha256(const void *key, size_t keyLength, const void *message,
                        size_t messageLength, uint8_t digest[32]) const override {
        VXInstance *vi = inst_->instanceInterface;
        vxStatus st = VX_OK;
        // The HMAC slot takes data objects, not plain bytes, so key and message are wrapped first.
        VXData *k = vi->vxInstanceNewData(vi, pool_, key, keyLength, 0, 0, &st);
        VXData *m = vi->vxInstanceNewData(vi, pool_, message, messageLength, 0, 0, &st);
        VXData *out = nullptr;
        wbclientInstance *wb = inst_->wbclient;
        if (k && m) st = wb->wbClientHMACSHA256(inst_->vxstring, wb->vxeeam, pool_, 0, k, m, &out);
        // Only a digest of 32 bytes is copied out. Anything else turns an OK status into
        // VX_E_FAIL, which also covers a key that could not be made when the message's creation
        // then overwrote st.
        if (out && out->length == 32) std::memcpy(digest, out->bytes, 32);
        else if (st == VX_OK) st = VX_E_FAIL;
        // Reached on success and failure alike, so each of the three may still be null here.
        s3core::release(out);
        s3core::release(k);
        s3core::release(m);
        return st;
    }

private:
    vxs3Instance *inst_;
    vxmkPool *pool_;
};

struct Reply {
    // Tells whether the exchange itself worked, apart from the server's verdict: a refused request
    // has VX_OK here and 403 in httpCode.
    vxStatus status = VX_E_FAIL;
    uint32_t httpCode = 0;
    std::string body;
};

class Vxs3RoundTrip : public s3core::Test {
protected:
    void SetUp() override {
        s3core::Test::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no request is tried
        // without servers.
        ASSERT_TRUE(vxs3test::servers().ok) << "no servers: " VX_S3SERVERS_ENV;
    }
    void TearDown() override {
        unsetenv("VXS3_TEST_ENDPOINT");
        s3core::Test::TearDown();
    }

    // GET / with a signature by keyId and secret, over a connection of the
    // test region made through the library.
    Reply listBuckets(const vxs3test::Server &server, const std::string &keyId,
                      const std::string &secret) {
        Reply reply;
        // Has to come before the connection is made, because a connection keeps the endpoint row
        // it was created with.
        vxs3test::useTestEndpoint(server.endpoint);
        vxStatus st = VX_OK;
        vxs3Connection *conn = inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, 12,
                                                          keyId.c_str(), secret.c_str(), nullptr,
                                                          &st);
        if (!conn) {
            reply.status = st;
            return reply;
        }
        EXPECT_EQ(conn->endpoint->port, server.port);

        // Sixteen characters for the form YYYYMMDDTHHMMSSZ and one for the terminator.
        char amzDate[17];
        const time_t now = time(nullptr);
        struct tm utc{};
        // The trailing Z promises UTC. Local time would put the stamp hours off, and servers
        // refuse requests whose time is too far from their own.
        gmtime_r(&now, &utc);
        strftime(amzDate, sizeof amzDate, "%Y%m%dT%H%M%SZ", &utc);
        // The port is part of the Host value. This one string is both signed and sent, since the
        // server computes the signature from the header it receives.
        const std::string host =
            std::string(conn->endpoint->host) + ":" + std::to_string(conn->endpoint->port);
        const std::string emptyHash =
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

        vxs3sign::SigningInput in;
        in.method = "GET";
        in.path = "/";
        in.headers = {{"Host", host}, {"x-amz-date", amzDate},
                      {"x-amz-content-sha256", emptyHash}};
        // A GET carries no body, so the payload hash is that of empty input, and it must equal the
        // header value above.
        in.payloadHash = emptyHash;
        in.amzDate = amzDate;
        // The first eight characters are the day, which SigV4 uses in the scope and in deriving
        // the key. Cutting it from amzDate keeps the two from disagreeing around midnight.
        const std::string stamp(amzDate, 8);
        in.dateStamp = stamp;
        in.region = conn->endpoint->signingRegion;
        // Key and secret are read back from the connection, so a good signature also shows that it
        // kept them unchanged.
        const std::string connKeyId = text(conn->keyId);
        const std::string connSecret = text(conn->secret);
        in.keyId = connKeyId;
        in.secret = connSecret;
        ClientDigests digests(inst, pool);
        vxs3sign::SigningResult signature;
        st = vxs3sign::sign(in, digests, signature);
        EXPECT_EQ(st, VX_OK);

        vxdictionaryInstance *d = inst->vxdictionary;
        vxDictionaryObject *headers = nullptr;
        EXPECT_EQ(d->vxDictionaryCreate(d, pool, VXDICTIONARY_EXACT, &headers), VX_OK);
        // The three signed headers go out with the values that were signed. Authorization is added
        // last, as it carries the signature and can't be covered by it.
        d->vxDictionarySetText(d, headers, "Host", -1, host.c_str(), -1);
        d->vxDictionarySetText(d, headers, "x-amz-date", -1, amzDate, -1);
        d->vxDictionarySetText(d, headers, "x-amz-content-sha256", -1, emptyHash.c_str(), -1);
        d->vxDictionarySetText(d, headers, "Authorization", -1, signature.authorization.c_str(),
                               -1);

        wbclientConnection *http = conn->httpConnection;
        // Open, send, read the reply head, read the data: each step runs only if the one before
        // succeeded, so st keeps the first failure.
        st = http->wbClientOpen(http, &conn->openStatus);
        if (st == VX_OK) st = http->wbClientSendRequest(http, "GET", "/", nullptr, headers, 0);
        vxDictionaryObject *replyHeaders = nullptr;
        const httpStatusRow *row = nullptr;
        if (st == VX_OK) st = http->wbClientReadResponse(http, &replyHeaders, &row);
        if (st == VX_OK && row) reply.httpCode = row->httpCode;
        uint8_t *data = nullptr;
        uint64_t length = 0;
        if (st == VX_OK) {
            vxStatus rd = http->wbClientReadData(http, pool, &data, &length);
            // VX_E_ENDOFDATA only says that the body has ended, so it does not count as a failure.
            if (rd != VX_OK && rd != VX_E_ENDOFDATA) st = rd;
        }
        // Stands outside the status check so that data handed over along with an error is freed
        // too.
        if (data) {
            reply.body.assign(reinterpret_cast<const char *>(data), length);
            vxtest::kernel()->poolFree(pool, data);
        }
        reply.status = st;
        s3core::release(replyHeaders);
        s3core::release(headers);
        // The HTTP connection was reached through conn, so closing and releasing wait until the
        // reply has been read.
        EXPECT_EQ(conn->vxs3ConnectionClose(conn), VX_OK);
        vxObjectRelease(conn);
        return reply;
    }
};

TEST_F(Vxs3RoundTrip, SignedListBucketsOnRgw) {
    const vxs3test::Server &rgw = vxs3test::servers().rgw;
    Reply r = listBuckets(rgw, rgw.accessKey, rgw.secretKey);
    EXPECT_EQ(r.status, VX_OK);
    EXPECT_EQ(r.httpCode, 200u) << r.body;
    // The element name shows that the answer is a bucket list and not just some page with code
    // 200.
    EXPECT_NE(r.body.find("ListAllMyBucketsResult"), std::string::npos) << r.body;
}

TEST_F(Vxs3RoundTrip, WrongSecretIsRefusedByRgw) {
    const vxs3test::Server &rgw = vxs3test::servers().rgw;
    Reply r = listBuckets(rgw, rgw.accessKey, "not-the-secret");
    EXPECT_EQ(r.status, VX_OK);
    EXPECT_EQ(r.httpCode, 403u);
    // The named error ties the refusal to the signature and not, say, to an unknown key.
    EXPECT_NE(r.body.find("SignatureDoesNotMatch"), std::string::npos) << r.body;
}

TEST_F(Vxs3RoundTrip, SignedListBucketsOnMoto) {
    const vxs3test::Server &moto = vxs3test::servers().moto;
    Reply r = listBuckets(moto, moto.accessKey, moto.secretKey);
    EXPECT_EQ(r.status, VX_OK);
    EXPECT_EQ(r.httpCode, 200u) << r.body;
    EXPECT_NE(r.body.find("ListAllMyBucketsResult"), std::string::npos) << r.body;
    // The same key with a wrong secret must fail, or the 200 above would not show that moto checks
    // signatures.
    r = listBuckets(moto, moto.accessKey, "not-the-secret");
    EXPECT_EQ(r.httpCode, 403u) << r.body;
}

}  // namespace
