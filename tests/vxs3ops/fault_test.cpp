// The request loop and the object operations against the scripted fault
// server: what real servers cannot show.  Each test scripts the replies and
// reads back the requests the server saw.
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ops.h"
#include "wbclient.h"

namespace {

// Drives the client with replies written as JSON steps and judges it by three things: the returned
// status, the caller's outputs and the server's request log. A test starts the server with its
// script, connects to the endpoint that gives, runs operations, then reads the log. Steps are used
// up in request order, so a script must match the exact sequence of HEADs, GETs, PUTs and retries.
// Acceleration queries ahead of transfers are answered from the script's separate "accelerate"
// setting, and most tests filter them out of the log before counting.
constexpr vxStatus kReset = 0x8bbff845u;
constexpr vxStatus kNotFound = 0x8bbff822u;
constexpr vxStatus kForbidden = 0x8bbff821u;

// Requests other than the acceleration queries.
std::vector<std::string> transfers(const std::vector<std::string> &log) {
    std::vector<std::string> out;
    // The order of the log is kept, so index n of the result is the nth transfer and can be
    // matched with the script's steps.
    for (const auto &l : log)
        if (l.find("?accelerate") == std::string::npos) out.push_back(l);
    return out;
}

// Cuts out the value between the 8 characters of the "conn" label and the next comma; a line with
// "conn": 3, gives "3". Tests only compare these values for equality. A line without the field
// gives an empty string, so two such lines would compare as the same connection.
std::string connOf(const std::string &line) {
    auto p = line.find("\"conn\": ");
    return p == std::string::npos ? "" : line.substr(p + 8, line.find(',', p) - p - 8);
}

// The body is quoted and escaped here, but extraHeaders is pasted in as it stands and must already
// be a JSON array of name and value pairs.
std::string ok(const std::string &body, const std::string &extraHeaders = "") {
    return "{\"status\":200,\"reason\":\"OK\",\"body\":" + vxtest::jsonString(body) +
           (extraHeaders.empty() ? "" : ",\"headers\":" + extraHeaders) + "}";
}

class OpsFault : public opstest::Test {
protected:
    // The server has to start first, because the connection is made to the endpoint it reports. A
    // failed start is recorded without ending the test.
    vxs3Connection *start(const std::string &script) {
        EXPECT_TRUE(server.start(script));
        return connect(server.endpoint(), "AKFAULT", "fault-secret");
    }
    // A clone: no HEAD before a GET, no parallel sizing.
    vxs3Connection *startClone(const std::string &script) {
        vxs3Connection *c = start(script);
        return c ? clone(c) : nullptr;
    }
    // Reads a whole object of the bucket "bkt" into out and frees the pool's copy before
    // returning, so callers have nothing to release. On every call out is replaced: when no data
    // comes back it becomes empty, which lets a test show that a failed read hands over no partial
    // body.
    vxStatus getWhole(vxs3Connection *c, const char *path, std::string &out) {
        void *data = nullptr;
        uint64_t length = 0;
        vxStatus st = c->vxs3GetObject(c, pool, "bkt", path, &data, &length);
        out.assign(static_cast<const char *>(data ? data : ""), data ? length : 0);
        freeData(data);
        return st;
    }
    // The operation writes straight into the string's storage, so the caller must size the buffer
    // for the range first. Filling it with dots beforehand makes any stray write visible.
    vxStatus getRange(vxs3Connection *c, uint64_t offset, uint64_t length, std::string &buffer,
                      uint64_t *got) {
        return c->vxs3GetObjectRange(c, "bkt", "/obj", reinterpret_cast<uint8_t *>(buffer.data()),
                                     offset, length, got);
    }
    opstest::FaultServer server;
};

// The reply to the HEAD that a range read sends to learn the object's size. Clones send it for
// ranges too, so each range read in these tests needs this step ahead of the GET's own reply.
const std::string kHead100 = "{\"status\":200,\"reason\":\"OK\",\"content_length\":100}";

TEST_F(OpsFault, RangeAnsweredWithTheWholeObject) {
    const std::string object(100, 'w');
    // 1: covers the whole object (offset 0, length 100): taken.
    // 2: offset 10: the whole object is not the range: refused, buffer untouched.
    vxs3Connection *c = start("{\"steps\":[" + kHead100 + "," + ok(object) + "," + kHead100 + "," +
                              ok(object) + "]}");
    std::string buffer(200, '.');
    uint64_t got = 0;
    EXPECT_EQ(getRange(c, 0, 150, buffer, &got), 0u);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(buffer.substr(0, 100), object);
    buffer.assign(200, '.');
    EXPECT_EQ(getRange(c, 10, 20, buffer, &got), 0x803fc009u);
    // The count still held 100 from the first read, so 0 shows that a refused read resets it.
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(buffer, std::string(200, '.'));
    auto log = transfers(server.log());
    ASSERT_EQ(log.size(), 4u);
    // The size from the HEAD limits the request: 150 bytes from offset 0 of a 100-byte object
    // become 0-99. The second range fits, and its last byte is 10 + 20 - 1 = 29.
    EXPECT_NE(log[1].find("\"range\": \"bytes=0-99\""), std::string::npos) << log[1];
    EXPECT_NE(log[3].find("\"range\": \"bytes=10-29\""), std::string::npos) << log[3];
}

TEST_F(OpsFault, PartialRepliesMustBeTheRange) {
    // Both arguments go into the JSON unescaped, so they must not contain quotes or backslashes.
    auto partial = [](const std::string &range, const std::string &body) {
        return "{\"status\":206,\"reason\":\"Partial Content\",\"headers\":[[\"Content-Range\",\"" +
               range + "\"]],\"body\":\"" + body + "\"}";
    };
    vxs3Connection *c = startClone(
        "{\"steps\":[" + kHead100 + "," + partial("bytes 10-19/100", "0123456789") + "," +
        kHead100 + "," + partial("bytes 0-9/100", "0123456789") + "," +  // starts elsewhere
        kHead100 + "," + partial("bytes 10-14/100", "01234") + "," +  // short, not at the end
        kHead100 + "," + partial("bytes 95-99/100", "abcde") +        // short at the end: fine
        "]}");
    std::string buffer(10, '.');
    uint64_t got = 0;
    EXPECT_EQ(getRange(c, 10, 10, buffer, &got), 0u);
    EXPECT_EQ(buffer, "0123456789");
    EXPECT_EQ(got, 10u);
    buffer.assign(10, '.');
    // Ten bytes arrive, as many as were asked for, but Content-Range places them at 0 instead of
    // 10. Checking the length alone would accept the wrong bytes.
    EXPECT_EQ(getRange(c, 10, 10, buffer, &got), 0x803fc009u);
    EXPECT_EQ(buffer, std::string(10, '.'));
    // The reply starts at the right place but stops at 14, though the object has bytes up to 99.
    // This gets a different status from a range that starts elsewhere.
    EXPECT_EQ(getRange(c, 10, 10, buffer, &got), 0x803fc064u);
    EXPECT_EQ(buffer, std::string(10, '.'));
    // Only 5 bytes exist from offset 95 of 100, so a shorter reply is complete and the count tells
    // the caller how much of the buffer is filled.
    EXPECT_EQ(getRange(c, 95, 10, buffer, &got), 0u);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(buffer.substr(0, 5), "abcde");
}

TEST_F(OpsFault, ErrorBodyNeverReachesTheBuffer) {
    const std::string error =
        "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>No reading for "
        "you</Message></Error>";
    vxs3Connection *c = startClone(
        "{\"steps\":[" + kHead100 + ",{\"status\":403,\"reason\":\"Forbidden\",\"headers\":[[\"Content-Type\","
        "\"application/xml\"]],\"body\":" +
        vxtest::jsonString(error) + "}]}");
    // The buffer is larger than the whole error document, so a client that copied any reply body
    // into it would have room to do so and the dots would show it.
    std::string buffer(200, '.');
    uint64_t got = 0;
    EXPECT_EQ(getRange(c, 0, 200, buffer, &got), 0x8abfc808u);  // AccessDenied
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(buffer, std::string(200, '.'));
    EXPECT_EQ(lastError(c), "No reading for you");
}

// The first two replies break off before the 5000 bytes are through. The final comparison also
// proves that bytes from the broken tries are dropped and not put in front of the complete body.
TEST_F(OpsFault, ResetMidBodyIsRetried) {
    const std::string body(5000, 'r');
    const std::string cut = "{\"status\":200,\"reason\":\"OK\",\"body\":" + vxtest::jsonString(body) +
                            ",\"cut_after\":2000}";
    vxs3Connection *c = startClone("{\"steps\":[" + cut + "," + cut + "," + ok(body) + "]}");
    std::string got;
    EXPECT_EQ(getWhole(c, "/obj", got), 0u);
    EXPECT_TRUE(got == body);
    auto log = transfers(server.log());
    ASSERT_EQ(log.size(), 3u);
    // Each try on a fresh connection, with the same signed request.
    EXPECT_NE(connOf(log[0]), connOf(log[1]));
    // The label with its quotes is 15 characters and the separator with the opening quote 3 more,
    // so p + 20 lies inside the value and the search finds its closing quote. The field must be
    // present: substr throws when p is npos.
    auto auth = [](const std::string &l) {
        auto p = l.find("\"authorization\"");
        return l.substr(p, l.find('"', p + 20) - p);
    };
    EXPECT_EQ(auth(log[0]), auth(log[2]));
}

// One step with a repeat of 3 serves all the tries. The bytes that did arrive are not returned,
// and the third failure is reported to the caller without a fourth request.
TEST_F(OpsFault, ThreeResetsGiveTheTransportStatus) {
    const std::string cut = "{\"status\":200,\"reason\":\"OK\",\"body\":\"" +
                            std::string(3000, 'x') + "\",\"cut_after\":100,\"repeat\":3}";
    vxs3Connection *c = startClone("{\"steps\":[" + cut + "]}");
    std::string got;
    EXPECT_EQ(getWhole(c, "/obj", got), kReset);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(transfers(server.log()).size(), 3u);
}

// The server takes the request and closes without a byte of reply. Both log lines must show all
// 200000 bytes, so the second try has to send the body again from its beginning. Each try also
// waits for the server's go-ahead, as the expect header shows.
TEST_F(OpsFault, ResetWhileTheBodyIsSentThenStoredOnce) {
    const std::string body(200000, 'p');
    vxs3Connection *c = start(
        "{\"steps\":[{\"status\":200,\"cut_after\":0},{\"status\":200,\"reason\":\"OK\"}]}");
    EXPECT_EQ(c->vxs3PutObject(c, "bkt", "/up", VXS3_ACL_NONE, nullptr, nullptr, nullptr, 0,
                               reinterpret_cast<const uint8_t *>(body.data()), body.size()),
              0u);
    auto log = transfers(server.log());
    ASSERT_EQ(log.size(), 2u);
    for (const auto &l : log) {
        EXPECT_NE(l.find("\"body_len\": 200000"), std::string::npos) << l;
        EXPECT_NE(l.find("\"expect\": \"100-continue\""), std::string::npos);
        EXPECT_NE(l.find("\"x-amz-storage-class\": \"STANDARD\""), std::string::npos);
    }
}

// A peer that goes silent: each try ends after S3_TIMEOUT seconds, three
// tries, then the time-out status.
TEST_F(OpsFault, SilentPeersTimeOut) {
    // Serves both as the scripted reply body and as the upload, and is long enough that the second
    // case falls silent in the middle of it.
    const std::string body(200000, 'b');
    struct Case {
        const char *name;
        const char *method;
        uint64_t stallAfter;  // bytes of the reply sent before the silence
    } cases[] = {
        {"no answer at all", "GET", 0},
        {"64 KiB of the body", "GET", 200 + 65536},
        {"after 100 Continue", "PUT", 0},
    };
    // Set before the connections are made. The value is in seconds while socketTimeout below is in
    // milliseconds, hence 2000.
    setenv("S3_TIMEOUT", "2", 1);
    for (const Case &k : cases) {
        // The 150-character X-Pad header brings the reply's head to roughly 200 bytes. That is the
        // 200 added to 65536 in the second case, so the silence falls about 64 KiB into the body.
        const std::string step = "{\"status\":200,\"reason\":\"OK\",\"body\":" +
                                 vxtest::jsonString(body) + ",\"headers\":[[\"X-Pad\",\"" +
                                 std::string(150, 'x') + "\"]],\"stall_after\":" +
                                 std::to_string(k.stallAfter) + ",\"repeat\":3}";
        vxs3Connection *c = startClone("{\"steps\":[" + step + "]}");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->httpConnection->socketTimeout, 2000) << k.name;
        const auto begin = std::chrono::steady_clock::now();
        std::string got;
        vxStatus st = std::string(k.method) == "GET"
                          ? getWhole(c, "/obj", got)
                          : c->vxs3PutObject(c, "bkt", "/up", VXS3_ACL_NONE, nullptr, nullptr,
                                             nullptr, 0,
                                             reinterpret_cast<const uint8_t *>(body.data()),
                                             body.size());
        const auto waited = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(st, TLSPIPE_TIMEDOUT) << k.name;
        EXPECT_TRUE(got.empty()) << k.name;
        EXPECT_EQ(transfers(server.log()).size(), 3u) << k.name;  // tried three times
        // Three tries of 2 seconds need about 6; the bound leaves room for a slow machine but
        // still catches a wait that does not end.
        EXPECT_LT(waited, std::chrono::seconds(30)) << k.name;
        // The next case starts the same server object with its own script. The count of 3 in each
        // case depends on the log beginning anew with that start.
        server.stop();
    }
    unsetenv("S3_TIMEOUT");
}

// The upload counterpart of the test with three GET resets: when every try is cut off before any
// reply, the PUT ends with the same transport status.
TEST_F(OpsFault, ThreePutResetsGiveTheTransportStatus) {
    vxs3Connection *c = start("{\"steps\":[{\"status\":200,\"cut_after\":0,\"repeat\":3}]}");
    EXPECT_EQ(c->vxs3PutObject(c, "bkt", "/up", VXS3_ACL_NONE, nullptr, nullptr, nullptr, 0,
                               reinterpret_cast<const uint8_t *>("abc"), 3),
              kReset);
}

// A 200 status line is not enough for an upload to count as stored. The XML body is examined, and
// an Error document in it supplies both the returned status and the error text.
TEST_F(OpsFault, ErrorDocumentInsideA200FailsAPut) {
    const std::string error =
        "<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>We encountered an "
        "internal error</Message></Error>";
    vxs3Connection *c = start("{\"steps\":[" +
                              ok(error, "[[\"Content-Type\",\"application/xml\"]]") + "]}");
    EXPECT_EQ(c->vxs3PutObject(c, "bkt", "/up", VXS3_ACL_NONE, nullptr, nullptr, nullptr, 0,
                               reinterpret_cast<const uint8_t *>("abc"), 3),
              0x8abfc818u);  // InternalError
    EXPECT_EQ(lastError(c), "We encountered an internal error");
}

TEST_F(OpsFault, RefusedBeforeTheBodyIsNotRetried) {
    const std::string error =
        "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Denied</Message>"
        "</Error>";
    // With "continue" false the server answers 403 in place of 100 Continue. The second step is
    // there for the later upload; a wrong retry of the first one would consume it and return
    // success.
    vxs3Connection *c = start(
        "{\"steps\":[{\"status\":403,\"reason\":\"Forbidden\",\"continue\":false,\"headers\":[["
        "\"Content-Type\",\"application/xml\"]],\"body\":" +
        vxtest::jsonString(error) + "}," + ok("") + "]}");
    const std::string body(100000, 'b');
    EXPECT_EQ(c->vxs3PutObject(c, "bkt", "/up", VXS3_ACL_NONE, nullptr, nullptr, nullptr, 0,
                               reinterpret_cast<const uint8_t *>(body.data()), body.size()),
              0x8abfc808u);
    EXPECT_EQ(lastError(c), "Denied");
    auto log = transfers(server.log());
    ASSERT_EQ(log.size(), 1u);
    // None of the 100000 bytes were sent, since the refusal came while the client was still
    // waiting for permission to send them.
    EXPECT_NE(log[0].find("\"body_len\": 0"), std::string::npos);
    // The next request goes on a fresh connection and succeeds.
    EXPECT_EQ(c->vxs3PutObject(c, "bkt", "/up", VXS3_ACL_NONE, nullptr, nullptr, nullptr, 0,
                               reinterpret_cast<const uint8_t *>("x"), 1),
              0u);
    log = transfers(server.log());
    ASSERT_EQ(log.size(), 2u);
    // The first request announced a body that never followed. On the same connection the server
    // could take the next request's bytes for that body, so the connection cannot be used again.
    EXPECT_NE(connOf(log[0]), connOf(log[1]));
}

// For an object read a 404 gives the plain HTTP status value, unlike the 403 with AccessDenied
// above, which is mapped from its code. The message is still taken from the document.
TEST_F(OpsFault, NotFoundKeepsTheServiceText) {
    const std::string error =
        "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The specified key does not "
        "exist.</Message></Error>";
    vxs3Connection *c = startClone(
        "{\"steps\":[{\"status\":404,\"reason\":\"Not Found\",\"headers\":[[\"Content-Type\","
        "\"application/xml\"]],\"body\":" +
        vxtest::jsonString(error) + "}," + ok("after") + "]}");
    std::string got;
    EXPECT_EQ(getWhole(c, "/gone", got), kNotFound);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(lastError(c), "The specified key does not exist.");
    // The next operation starts without the old text.
    EXPECT_EQ(getWhole(c, "/obj", got), 0u);
    EXPECT_EQ(c->lastErrorText, nullptr);
}

// A reply to HEAD may state the length of a body that is not sent. A client that waited for those
// 120 bytes would stall or swallow the next reply's head. With no document to read there is no
// service code either, so the 403 gives the HTTP status and no text.
TEST_F(OpsFault, HeadErrorsWithAContentLengthHaveNoBody) {
    vxs3Connection *c = start(
        "{\"steps\":[{\"status\":404,\"reason\":\"Not Found\",\"content_length\":120},"
        "{\"status\":403,\"reason\":\"Forbidden\",\"content_length\":250},"
        "{\"status\":200,\"reason\":\"OK\",\"content_length\":77,\"headers\":[[\"ETag\","
        "\"\\\"e\\\"\"],[\"Last-Modified\",\"Sun, 06 Nov 1994 08:49:37 GMT\"]]}]}");
    vxs3ObjectInformation *info = nullptr;
    EXPECT_EQ(c->vxs3GetObjectInformation(c, "bkt", "/a", &info), kNotFound);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(c->vxs3GetObjectInformation(c, "bkt", "/a", &info), kForbidden);
    EXPECT_EQ(c->lastErrorText, nullptr);
    ASSERT_EQ(c->vxs3GetObjectInformation(c, "bkt", "/a", &info), 0u);
    keep(info);
    EXPECT_EQ(info->length, 77u);
    // The entity tag keeps the quotes it has in the header.
    EXPECT_STREQ(info->etag, "\"e\"");
    EXPECT_STREQ(info->lastModified, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(info->contentType, nullptr);
    EXPECT_NE(info->lastModifiedTime, 0.0);
}

// Separates missing headers from malformed ones: missing ones give null or zero fields and
// success, while malformed ones fail the call and leave the output null.
TEST_F(OpsFault, InformationWithoutHeaders) {
    vxs3Connection *c = start(
        "{\"steps\":[{\"status\":200,\"reason\":\"OK\",\"content_length\":null},"
        "{\"status\":200,\"reason\":\"OK\",\"content_length\":null,\"headers\":[[\"Last-Modified\","
        "\"yesterday\"]]},"
        "{\"status\":200,\"reason\":\"OK\",\"content_length\":null,\"headers\":[[\"Content-Length\","
        "\"x12\"]]}]}");
    vxs3ObjectInformation *info = nullptr;
    ASSERT_EQ(c->vxs3GetObjectInformation(c, "bkt", "/a", &info), 0u);
    keep(info);
    // hasLength is what tells an unknown length from an object of 0 bytes, since length is 0 in
    // both cases.
    EXPECT_EQ(info->hasLength, 0);
    EXPECT_EQ(info->length, 0u);
    EXPECT_EQ(info->lastModified, nullptr);
    EXPECT_EQ(info->lastModifiedTime, 0.0);
    vxs3ObjectInformation *bad = nullptr;
    // A date that cannot be parsed is an error of its own and is not passed off as the time 0.0
    // that a missing header gives.
    EXPECT_EQ(c->vxs3GetObjectInformation(c, "bkt", "/a", &bad), 0x8bbff850u);
    EXPECT_EQ(bad, nullptr);
    // The length "x12" is not a number. Only the failure is checked here, not which status it
    // gives.
    EXPECT_NE(c->vxs3GetObjectInformation(c, "bkt", "/a", &bad), 0u);
    EXPECT_EQ(bad, nullptr);
}

TEST_F(OpsFault, HugeContentLengthClaims) {
    vxs3Connection *c = startClone(
        "{\"steps\":["
        // Beyond 2^63: the HTTP client refuses the head.
        "{\"status\":200,\"reason\":\"OK\",\"content_length\":null,\"headers\":[["
        "\"Content-Length\",\"99999999999999999999\"]]},"
        // 2^62 and then the end of the stream: nothing is set aside for the
        // claim, the short body is a reset (tried three times).
        "{\"status\":200,\"reason\":\"OK\",\"content_length\":4611686018427387904,"
        "\"body\":\"short\",\"close\":true,\"repeat\":3},"
        // An error reply claiming a terabyte: not read, its own status.
        "{\"status\":403,\"reason\":\"Forbidden\",\"content_length\":1000000000000},"
        "{\"status\":200,\"reason\":\"OK\",\"body\":\"fine\"}]}");
    std::string got;
    EXPECT_EQ(getWhole(c, "/obj", got), 0x8bbff809u);
    EXPECT_EQ(getWhole(c, "/obj", got), kReset);
    EXPECT_EQ(getWhole(c, "/obj", got), kForbidden);
    EXPECT_TRUE(got.empty());
    // The terabyte claimed by the refusal before was never read, and it must not keep the next
    // operation from working.
    EXPECT_EQ(getWhole(c, "/obj", got), 0u);
    EXPECT_EQ(got, "fine");
    // One request for the unusable length, three for the short body, one for the refusal and one
    // for the success make 6. Of the failures only the short body is tried again.
    EXPECT_EQ(transfers(server.log()).size(), 6u);
}

// A reply document beyond 64 MiB is refused before a byte of it is read.
TEST_F(OpsFault, OverlongDocumentsAreRefused) {
    // The claim of 100000000 bytes is above the limit of 67108864. The step has no body, so the
    // limit status, and not a reset or a time-out, shows that the claimed length alone decided.
    // The object read with a far larger claim in the test above is not refused this way.
    vxs3Connection *c = startClone(
        "{\"steps\":[{\"status\":200,\"reason\":\"OK\",\"content_length\":100000000}]}");
    vxs3BucketList *list = nullptr;
    EXPECT_EQ(c->vxs3GetUserBuckets(c, nullptr, &list), WBCLIENT_E_BODY_LIMIT);
    EXPECT_EQ(list, nullptr);
}

TEST_F(OpsFault, EmptyBodyOfA200IsAnEmptyObject) {
    vxs3Connection *c = startClone("{\"steps\":[" + ok("") + "," +
                                   "{\"status\":200,\"reason\":\"OK\",\"chunked\":true}]}");
    // Values that a successful read of an empty object must overwrite. If the call left its
    // outputs alone, the caller would be holding a pointer that is not its own.
    void *data = reinterpret_cast<void *>(1);
    uint64_t length = 5;
    EXPECT_EQ(c->vxs3GetObject(c, pool, "bkt", "/e", &data, &length), 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    // A chunked reply states no length, so its emptiness shows only when the body ends. The result
    // must be the same null pointer as for a length of 0.
    EXPECT_EQ(c->vxs3GetObject(c, pool, "bkt", "/e", &data, &length), 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(transfers(server.log()).size(), 2u);
}

TEST_F(OpsFault, OpenFailureIsNotRetried) {
    // A port nobody listens on.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one at bind. getsockname then reads the
    // number, and closing the socket leaves the port without a listener, so the connect is refused
    // at once.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    const int port = ntohs(a.sin_port);
    close(s);
    vxs3Connection *c = connect("127.0.0.1:" + std::to_string(port), "AK", "SK");
    vxs3ObjectInformation *info = nullptr;
    vxStatus st = c->vxs3GetObjectInformation(c, "bkt", "/a", &info);
    EXPECT_EQ(st, 0x8bbff84au);  // connection refused
    EXPECT_EQ(info, nullptr);
}

// A connection carries at most 90 requests and is given up after 18 seconds without use. One reply
// repeated 100 times is enough for the 93 requests sent here.
TEST_F(OpsFault, ReopenAfter90RequestsOr18SecondsIdle) {
    vxs3Connection *c = start(
        "{\"steps\":[{\"status\":200,\"reason\":\"OK\",\"content_length\":1,\"repeat\":100}]}");
    for (int i = 0; i < 91; ++i) {
        vxs3ObjectInformation *info = nullptr;
        ASSERT_EQ(c->vxs3GetObjectInformation(c, "bkt", "/a", &info), 0u);
        // Each information object must go back before tear-down, because the pool has to be empty
        // by then.
        vxObjectRelease(info);
    }
    auto log = server.log();
    // These calls make no acceleration queries, so the unfiltered log has one line per call and
    // indexes match: requests 1 to 90 are 0 to 89, and the 91st is 90.
    ASSERT_EQ(log.size(), 91u);
    EXPECT_EQ(connOf(log[0]), connOf(log[89]));
    EXPECT_NE(connOf(log[89]), connOf(log[90]));  // the 91st on a new connection

    // Idle: 17.9 s keeps the connection, 18 s opens a new one.
    wbclientConnection *http = c->httpConnection;
    vxs3ObjectInformation *info = nullptr;
    // Moving the last activity into the past takes the place of sleeping. The value 17.9 leaves a
    // tenth of a second for the call to reach its check before the limit of 18.
    http->lastActivity = currentTimeWithOffset(nullptr) - 17.9;
    ASSERT_EQ(c->vxs3GetObjectInformation(c, "bkt", "/a", &info), 0u);
    vxObjectRelease(info);
    http->lastActivity = currentTimeWithOffset(nullptr) - 18.0;
    ASSERT_EQ(c->vxs3GetObjectInformation(c, "bkt", "/a", &info), 0u);
    vxObjectRelease(info);
    log = server.log();
    ASSERT_EQ(log.size(), 93u);
    // Request 91 had just opened this connection, so the limit of 90 is far off and only the idle
    // time can decide in these two cases.
    EXPECT_EQ(connOf(log[90]), connOf(log[91]));
    EXPECT_NE(connOf(log[91]), connOf(log[92]));
}

TEST_F(OpsFault, UploadHeaders) {
    vxs3Connection *c = start("{\"steps\":[" + ok("") + "," + ok("") + "," + ok("") + "," +
                              ok("") + "]}");
    // Covers how metadata is normalized: names become lower case, the run of two spaces becomes
    // one, and a name that already has the service's prefix does not get it twice.
    auto *meta = metadata({{"Alpha", "one  two"}, {"X-Amz-Meta-beta", "b"}});
    const std::string key(32, 'K');
    EXPECT_EQ(c->vxs3PutEncryptedObject(c, "bkt", "/h", VXS3_ACL_PRIVATE, nullptr, meta, "/r", 0,
                                        data(key), nullptr, nullptr, nullptr,
                                        reinterpret_cast<const uint8_t *>(""), 0),
              0u);
    // A KMS key id with a customer key: only the KMS headers.
    EXPECT_EQ(c->vxs3PutEncryptedObject(c, "bkt", "/k", VXS3_ACL_NONE, nullptr, nullptr, nullptr,
                                        1, data(key), nullptr, "kid", "ctx",
                                        reinterpret_cast<const uint8_t *>("z"), 1),
              0u);
    vxStatus st = 0;
    vxs3ACL *acl = keep(inst->vxs3ACLCreate(inst, pool, &st));
    // The grantee is passed with its length, 7 for "someone", and ends up quoted inside the grant
    // header.
    ASSERT_EQ(acl->vxs3ACLAddIdGrantsText(acl, VXS3_PERMISSION_READ, "someone", 7), 0u);
    EXPECT_EQ(c->vxs3PutObject(c, "bkt", "/g", VXS3_ACL_GRANTS, acl, nullptr, nullptr, 0,
                               reinterpret_cast<const uint8_t *>("g"), 1),
              0u);
    auto log = transfers(server.log());
    ASSERT_EQ(log.size(), 3u);
    const std::string &h = log[0];
    // An empty upload still states its length, and the hash sent is the SHA-256 of no bytes at
    // all.
    EXPECT_NE(h.find("\"content-length\": \"0\""), std::string::npos) << h;
    EXPECT_NE(h.find("\"x-amz-content-sha256\": "
                     "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\""),
              std::string::npos);
    EXPECT_NE(h.find("\"x-amz-meta-alpha\": \"one two\""), std::string::npos) << h;
    EXPECT_NE(h.find("\"x-amz-meta-beta\": \"b\""), std::string::npos) << h;
    EXPECT_EQ(h.find("x-amz-meta-x-amz-meta"), std::string::npos) << h;
    EXPECT_NE(h.find("\"x-amz-website-redirect-location\": \"/r\""), std::string::npos);
    EXPECT_NE(h.find("\"x-amz-acl\": \"private\""), std::string::npos);
    EXPECT_NE(h.find("\"x-amz-server-side-encryption-customer-algorithm\": \"AES256\""),
              std::string::npos);
    // The raw 32-byte key travels as base64: each "KKK" becomes "S0tL", ten times over, and the
    // remaining two bytes become "S0s=".
    EXPECT_NE(h.find("\"x-amz-server-side-encryption-customer-key\": "
                     "\"S0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0s=\""),
              std::string::npos)
        << h;
    EXPECT_NE(h.find("\"body_len\": 0"), std::string::npos);
    const std::string &k = log[1];
    EXPECT_NE(k.find("\"x-amz-server-side-encryption\": \"aws:kms\""), std::string::npos) << k;
    EXPECT_NE(k.find("\"x-amz-server-side-encryption-aws-kms-key-id\": \"kid\""),
              std::string::npos);
    // The encryption context is base64 as well: "ctx" becomes "Y3R4".
    EXPECT_NE(k.find("\"x-amz-server-side-encryption-context\": \"Y3R4\""), std::string::npos);
    EXPECT_EQ(k.find("customer"), std::string::npos) << k;
    // This upload passes 1 for the argument after the redirect location, where the others pass 0;
    // 0 gives STANDARD, as the upload retry test checks.
    EXPECT_NE(k.find("\"x-amz-storage-class\": \"REDUCED_REDUNDANCY\""), std::string::npos);
    const std::string &g = log[2];
    EXPECT_NE(g.find("\"x-amz-grant-read\": \"id=\\\"someone\\\"\""), std::string::npos) << g;
    // Explicit grants take the place of the canned ACL header, and a permission nobody was granted
    // gets no header.
    EXPECT_EQ(g.find("x-amz-acl"), std::string::npos) << g;
    EXPECT_EQ(g.find("x-amz-grant-write"), std::string::npos) << g;
}

// Runs on a connection that is not a clone, so each read is a HEAD followed by a GET, and the
// script pairs the steps accordingly.
TEST_F(OpsFault, ReadsSendOnlyCustomerKeyHeaders) {
    vxs3Connection *c = start("{\"steps\":[" + kHead100 + "," + ok(std::string(100, 'q')) + "," +
                              kHead100 + "," + ok(std::string(100, 'q')) + "]}");
    const std::string key(32, 'K');
    void *out = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(c->vxs3GetEncryptedObject(c, pool, "bkt", "/q", data(key), "AES256", nullptr,
                                        nullptr, &out, &length),
              0u);
    freeData(out);
    // A KMS key id is accepted on a read but not sent. The service finds the KMS key for a stored
    // object itself and needs only a customer key from the reader.
    EXPECT_EQ(c->vxs3GetEncryptedObject(c, pool, "bkt", "/q", nullptr, nullptr, "kid", nullptr,
                                        &out, &length),
              0u);
    freeData(out);
    auto log = server.log();
    for (const auto &l : log) EXPECT_EQ(l.find("aws:kms"), std::string::npos) << l;
    // The HEAD and the GET of the first read carry the customer key.
    EXPECT_NE(log[0].find("customer-key-md5"), std::string::npos) << log[0];
}

TEST_F(OpsFault, AcceleratedTransferMovesToItsOwnConnection) {
    // On the test endpoint acceleration stays on the endpoint's host and
    // port; the transfer goes on a connection of its own.
    vxs3Connection *c = startClone("{\"accelerate\":\"Enabled\",\"steps\":[" + ok("data") + "," +
                                   ok("") + "]}");
    std::string got;
    EXPECT_EQ(getWhole(c, "/bkt/obj", got), 0u);
    EXPECT_EQ(got, "data");
    EXPECT_EQ(c->vxs3PutObject(c, "bkt", "/bkt/obj", VXS3_ACL_NONE, nullptr, nullptr, nullptr, 0,
                               reinterpret_cast<const uint8_t *>("d"), 1),
              0u);
    auto log = server.log();
    // Two transfers make four requests, as each one is preceded by a query of the bucket's state.
    // The transfers are therefore at 1 and 3.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_NE(log[0].find("\"target\": \"/bkt/?accelerate"), std::string::npos) << log[0];
    EXPECT_NE(connOf(log[0]), connOf(log[1]));
    // The key keeps its first segment even when it is the bucket's name.
    EXPECT_NE(log[1].find("\"target\": \"/bkt/bkt/obj\""), std::string::npos) << log[1];
    EXPECT_NE(log[1].find("\"host\": \"" + server.endpoint() + "\""), std::string::npos);
    EXPECT_NE(log[3].find("\"target\": \"/bkt/bkt/obj\""), std::string::npos) << log[3];
}

TEST_F(OpsFault, AccelerateEndpointThroughTheSameProxy) {
    // A connection of the service's first region through an HTTP proxy (the
    // fault server stands in for it: nothing leaves this machine).  The
    // transfer goes to the bucket's accelerate host through the same proxy.
    ASSERT_TRUE(server.start("{\"accelerate\":\"Enabled\",\"steps\":[" + ok("fast") + "]}"));
    // Needed only while the connection and its clone are made. It is removed before the
    // assertions, so one that ends the test early cannot leave the proxy set for later tests.
    setenv("HTTP_PROXY", ("http://" + server.endpoint()).c_str(), 1);
    vxs3Connection *c = connect(server.endpoint(), "AK", "SK", 0);
    vxs3Connection *k = c ? clone(c) : nullptr;  // a clone: no HEAD first
    unsetenv("HTTP_PROXY");
    ASSERT_NE(k, nullptr);
    ASSERT_NE(k->httpConnection->httpProxy.host, nullptr);
    std::string got;
    EXPECT_EQ(getWhole(k, "/bkt/obj", got), 0u);
    EXPECT_EQ(got, "fast");
    auto log = server.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("\"target\": \"http://s3.amazonaws.com:80/bkt/?accelerate"),
              std::string::npos)
        << log[0];
    // A request to an HTTP proxy names the full URL. The query has the bucket in the path, while
    // the accelerate host carries the bucket in its name. The path is then the key alone, and here
    // that key happens to begin with the bucket's name too.
    EXPECT_NE(log[1].find("\"target\": \"http://bkt.s3-accelerate.amazonaws.com:80/bkt/obj\""),
              std::string::npos)
        << log[1];
    EXPECT_NE(log[1].find("\"host\": \"bkt.s3-accelerate.amazonaws.com\""), std::string::npos)
        << log[1];
}

// Acceleration is only an improvement, so a refused query must not fail the transfer. The read
// goes out on the connection that asked, and the query's error text does not remain after the
// success.
TEST_F(OpsFault, FailedAccelerateQueryUsesTheOwnConnection) {
    vxs3Connection *c = startClone("{\"accelerate\":\"denied\",\"steps\":[" + ok("data") + "]}");
    std::string got;
    EXPECT_EQ(getWhole(c, "/obj", got), 0u);
    EXPECT_EQ(got, "data");
    EXPECT_EQ(c->lastErrorText, nullptr);
    auto log = server.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(connOf(log[0]), connOf(log[1]));
}

// The "listing" answer marks the endpoint as one without acceleration, and the connection
// remembers this. Four requests are one query and three transfers, and the upload profits from
// what the first read learned.
TEST_F(OpsFault, EndpointWithoutAccelerationIsAskedOnce) {
    vxs3Connection *c = startClone("{\"accelerate\":\"listing\",\"steps\":[" + ok("one") + "," +
                                   ok("two") + "," + ok("") + "]}");
    std::string got;
    EXPECT_EQ(getWhole(c, "/obj", got), 0u);
    EXPECT_EQ(got, "one");
    EXPECT_EQ(getWhole(c, "/obj", got), 0u);
    EXPECT_EQ(got, "two");
    EXPECT_EQ(c->vxs3PutObject(c, "bkt", "/p", VXS3_ACL_NONE, nullptr, nullptr, nullptr, 0,
                               reinterpret_cast<const uint8_t *>("p"), 1),
              0u);
    auto log = server.log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_NE(log[0].find("?accelerate"), std::string::npos);
    EXPECT_EQ(transfers(log).size(), 3u);
    // The state itself is still read on request.
    int32_t state = 0;
    EXPECT_EQ(c->vxs3GetBucketAccelerate(c, "bkt", &state), 0u);
    EXPECT_EQ(state, 3);
    // An explicit call is sent even though the transfers have stopped asking, and it reports 3,
    // the same value as for a bucket never configured.
    EXPECT_EQ(server.log().size(), 5u);
}

TEST_F(OpsFault, AccelerateDocuments) {
    vxs3Connection *c = start("{\"steps\":[" + ok("") + "," + ok("") + "," + ok("") + "]}");
    EXPECT_EQ(c->vxs3SetBucketAccelerate(c, "bkt", 1), 0u);
    EXPECT_EQ(c->vxs3SetBucketAccelerate(c, "bkt", 2), 0u);
    EXPECT_EQ(c->vxs3SetBucketAccelerate(c, "bkt", 7), 0u);  // any other state: Suspended
    // 0 and 3 are refused before anything is sent, so the log below has 3 lines for 5 calls. 3 is
    // what a read reports for no configuration, so that result cannot be written back.
    EXPECT_EQ(c->vxs3SetBucketAccelerate(c, "bkt", 0), 0x803fc003u);
    EXPECT_EQ(c->vxs3SetBucketAccelerate(c, "bkt", 3), 0x803fc003u);
    auto log = server.log();
    ASSERT_EQ(log.size(), 3u);
    // The log shows request bodies in hex, so the expected document is converted the same way
    // before the search.
    auto docHex = [](const std::string &status) {
        return vxtest::hex("<AccelerateConfiguration xmlns=\"http://s3.amazonaws.com/doc/"
                            "2006-03-01/\"><Status>" +
                            status + "</Status></AccelerateConfiguration>");
    };
    // The document is 116 bytes around the state's name: 7 more for "Enabled" make 123, and 9 more
    // for "Suspended" make 125.
    EXPECT_NE(log[0].find("\"body_len\": 123"), std::string::npos);
    EXPECT_NE(log[0].find(docHex("Enabled")), std::string::npos);
    EXPECT_NE(log[1].find("\"body_len\": 125"), std::string::npos);
    EXPECT_NE(log[1].find(docHex("Suspended")), std::string::npos);
    EXPECT_NE(log[2].find(docHex("Suspended")), std::string::npos);
    EXPECT_NE(log[0].find("\"target\": \"/bkt/?accelerate"), std::string::npos) << log[0];
}

}  // namespace
