// The client against the scripted peer framing_server.py: exact framing,
// split and slow writes, chunked bodies with trailers, replies without body,
// resets, close-delimited bodies, refused framing, interim replies, request
// checks, aborts and the masking of secrets in the log.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "wbtest.h"

using wbtest::pattern;
using wbtest::Reply;
using wbtest::servers;

namespace {

class WbFraming : public wbtest::WbTest {
protected:
    void SetUp() override {
        WbTest::SetUp();
        const wbtest::Servers &s = servers();
        ASSERT_TRUE(s.ok) << s.error;
        // The port is known only once the scripted servers run, so peer() may be called only after
        // this.
        port = s.framing;
    }
    // Makes the connection object without opening a socket. That happens at the first request or
    // through wbClientOpen, and the test releases the object itself.
    wbclientConnection *peer() { return connect("127.0.0.1", port); }
    // The peer's number for the connection that carried the reply.
    static std::string connectionId(const Reply &r) {
        auto it = r.headers.find("X-Connection-Id");
        // Two replies with the same number came over the same socket, so the tests compare these
        // strings to tell reuse from a reopened connection.
        return it == r.headers.end() ? std::string() : it->second;
    }
    uint16_t port = 0;
};

TEST_F(WbFraming, KeepAliveRequestsShareOneConnection) {
    wbclientConnection *c = peer();
    Reply a = request(c, "GET", "/body", "n=10");
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.rowStatus, WBCLIENT_HTTP_200);
    EXPECT_EQ(a.body, pattern(10));
    // In state 1 the socket is open and idle, with the last reply read to its end.
    EXPECT_EQ(c->state, 1);
    EXPECT_EQ(c->requestCount, 1u);
    double first = c->lastActivity;
    EXPECT_GT(first, 0.0);
    // The method is in lower case here, and the request still succeeds.
    Reply b = request(c, "get", "/body", "n=20");
    ASSERT_EQ(b.status, 0u);
    EXPECT_EQ(b.body, pattern(20));
    EXPECT_EQ(connectionId(a), connectionId(b));
    EXPECT_EQ(b.headers["X-Request-Number"], "2");
    EXPECT_EQ(c->requestCount, 2u);
    // Equality is allowed because the clock may not have moved between two quick requests.
    EXPECT_GE(c->lastActivity, first);
    // Reply header names match without regard to case.
    vxDictionaryObject *h = nullptr;
    const httpStatusRow *row = nullptr;
    // From here the steps that request() joins are made one by one: send, read the head, then read
    // the body.
    ASSERT_EQ(0u, c->wbClientSendRequest(c, "GET", "/body", "n=1", nullptr, 0));
    ASSERT_EQ(0u, c->wbClientReadResponse(c, &h, &row));
    void *v = nullptr;
    EXPECT_TRUE(wb->vxdictionary->vxDictionaryGet(wb->vxdictionary, h, "content-LENGTH", -1, &v));
    h->header.release(h);
    // Without a pool or outputs the body is read and thrown away, which leaves the connection
    // ready for another request.
    EXPECT_EQ(0u, c->wbClientReadData(c, nullptr, nullptr, nullptr));
    release(c);
}

TEST_F(WbFraming, RequestHeadCarriesTheDefaultsThenTheCallersHeaders) {
    wbclientConnection *c = peer();
    // Names are given in mixed case and out of order, so that the checks below can show both the
    // replacement of defaults and the sorting.
    vxDictionaryObject *d = headers({{"user-agent", "tester/1"},
                                     {"X-B", "2"},
                                     {"Expect", "100-continue"},
                                     {"X-A", "1"},
                                     {"host", "virtual.example"}});
    // A header whose value is null is left out of the request altogether.
    wb->vxdictionary->vxDictionarySet(wb->vxdictionary, d, "X-Omitted", -1, nullptr);
    Reply r = request(c, "GET", "/echo", "q=1", d);
    d->header.release(d);
    ASSERT_EQ(r.status, 0u);
    const std::string &req = r.body;
    size_t end = req.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // Keeps the line end of the last header, so that the loop below finds "\r\n" after each line
    // and never meets npos.
    std::string head = req.substr(0, end + 2);
    // Request line, then User-Agent, Host, Accept, Date, then the rest in
    // key order; caller names replace defaults whatever their case.
    std::vector<std::string> lines;
    for (size_t at = 0; at < head.size();) {
        size_t e = head.find("\r\n", at);
        lines.push_back(head.substr(at, e - at));
        at = e + 2;
    }
    // One request line, four standard headers and the caller's two.
    ASSERT_EQ(lines.size(), 7u) << head;
    EXPECT_EQ(lines[0], "GET /echo?q=1 HTTP/1.1");
    EXPECT_EQ(lines[1], "User-Agent: tester/1");
    EXPECT_EQ(lines[2], "Host: virtual.example");
    EXPECT_EQ(lines[3], "Accept: */*");
    EXPECT_EQ(lines[4].rfind("Date: ", 0), 0u);
    // The date changes from run to run, so only its length is checked: 6 characters for "Date: "
    // and 29 for the fixed format.
    EXPECT_EQ(lines[4].size(), 6u + 29u);  // "Sun, 06 Nov 1994 08:49:37 GMT"
    EXPECT_EQ(lines[5], "X-A: 1");
    EXPECT_EQ(lines[6], "X-B: 2");
    // A caller's own Expect header is dropped. The expectation is asked for through the last
    // argument of wbClientSendRequest instead.
    EXPECT_EQ(req.find("Expect"), std::string::npos);
    EXPECT_EQ(req.find("X-Omitted"), std::string::npos);

    // Without caller headers: the defaults, with the port in Host.
    Reply plain = request(c, "GET", "/echo");
    ASSERT_EQ(plain.status, 0u);
    std::string expectHost = "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Searches from the end and then looks for Host only after this point, so text echoed from the
    // first request cannot satisfy the check.
    size_t second = plain.body.rfind("GET /echo HTTP/1.1\r\nUser-Agent: wbClient\r\n");
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(plain.body.find(expectHost, second), std::string::npos);
    release(c);
}

TEST_F(WbFraming, SplitAndSlowWrites) {
    wbclientConnection *c = peer();
    Reply r = request(c, "GET", "/split", "n=300");
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.body, pattern(300));
    Reply s = request(c, "GET", "/slow", "n=40000");
    ASSERT_EQ(s.status, 0u);
    EXPECT_EQ(s.body, pattern(40000));
    Reply t = send(c, "GET", "/split", "n=50");
    ASSERT_EQ(t.status, 0u);
    std::string body;
    // With room for 3 bytes at a time, 50 bytes need at least 17 reads, and the last piece is
    // shorter than the buffer.
    EXPECT_EQ(0u, readAllInto(c, 3, body));
    EXPECT_EQ(body, pattern(50));
    release(c);
}

// Builds the body expected from the peer. Each chunk is seeded with the number of bytes before it,
// so {5, 3} gives pattern(5, 0) followed by pattern(3, 5), and a chunk lost or swapped shows in
// the comparison.
std::string chunkedBody(std::initializer_list<size_t> sizes) {
    std::string out;
    size_t seed = 0;
    for (size_t s : sizes) {
        out += pattern(s, seed);
        seed += s;
    }
    return out;
}

TEST_F(WbFraming, ChunkedBodiesWholeInPiecesAndAcrossRequests) {
    const std::string expected = chunkedBody({5, 3, 70000, 1});
    const char *query = "sizes=5,3,70000,1&ext=1&trailers=1";
    wbclientConnection *c = peer();
    Reply whole = request(c, "GET", "/chunked", query);
    ASSERT_EQ(whole.status, 0u);
    EXPECT_EQ(whole.body, expected);
    EXPECT_EQ(c->state, 1);
    // The capacities hit different borders in the 70009 bytes: 5 ends exactly with the first
    // chunk, 7 reaches into the second, 4096 cuts the large chunk many times and 1 << 20 is larger
    // than the whole body.
    for (uint64_t capacity : {1u, 2u, 5u, 7u, 4096u, 1u << 20}) {
        Reply r = send(c, "GET", "/chunked", query);
        ASSERT_EQ(r.status, 0u);
        std::string body;
        ASSERT_EQ(0u, readAllInto(c, capacity, body)) << capacity;
        EXPECT_EQ(body, expected) << capacity;
        EXPECT_EQ(c->state, 1) << capacity;
        // The trailers were read: the next reply follows on the same socket.
        EXPECT_EQ(connectionId(r), connectionId(whole));
    }
    // readInto begins a chunk, readData takes the rest in order.
    Reply r = send(c, "GET", "/chunked", "sizes=5,3");
    ASSERT_EQ(r.status, 0u);
    char two[2];
    uint64_t n = 0;
    ASSERT_EQ(0u, c->wbClientReadInto(c, two, 2, &n));
    EXPECT_EQ(std::string(two, 2), pattern(2));
    // The first chunk has 5 bytes and 2 were taken, so 3 are left in it.
    EXPECT_EQ(c->chunkBytesLeft, 3u);
    uint8_t *data = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(0u, c->wbClientReadData(c, pool, &data, &length));
    // Three bytes remain of the first chunk and three come from the second, so the result is the
    // 8-byte body without its first 2.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length), chunkedBody({5, 3}).substr(2));
    // The body was allocated from the caller's pool, so the caller gives it back.
    moduleKernel->poolFree(pool, data);
    EXPECT_EQ(c->state, 1);
    // One byte per write from the peer.
    Reply split = request(c, "GET", "/chunked", "sizes=4,2&split=1&trailers=1");
    ASSERT_EQ(split.status, 0u);
    EXPECT_EQ(split.body, chunkedBody({4, 2}));
    // A 5-byte chunk into a 5-byte buffer: the bytes, then the end.
    Reply five = send(c, "GET", "/chunked", "sizes=5");
    ASSERT_EQ(five.status, 0u);
    char buf[5];
    ASSERT_EQ(0u, c->wbClientReadInto(c, buf, 5, &n));
    EXPECT_EQ(n, 5u);
    // A read that fills the buffer exactly does not report the end. The next one does, with a
    // count of 0, and only then is the connection idle again.
    EXPECT_EQ(VX_E_ENDOFDATA, c->wbClientReadInto(c, buf, 5, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(c->state, 1);
    release(c);
}

TEST_F(WbFraming, RepliesWithoutBodyWhateverTheirHeadersSay) {
    wbclientConnection *c = peer();
    Reply head = request(c, "HEAD", "/head403");
    ASSERT_EQ(head.status, 0u);  // no wait for the 50 announced bytes
    EXPECT_EQ(head.code, 403u);
    EXPECT_EQ(head.body, "");
    Reply h200 = request(c, "HEAD", "/body", "n=1000");
    ASSERT_EQ(h200.status, 0u);
    // The announced length is still handed to the caller, although no body follows a HEAD.
    EXPECT_EQ(h200.headers["Content-Length"], "1000");
    Reply nc = send(c, "GET", "/nobody", "code=204");
    ASSERT_EQ(nc.status, 0u);
    EXPECT_EQ(nc.rowStatus, WBCLIENT_HTTP_200);  // a 204 is handed out as 200
    EXPECT_EQ(nc.code, 200u);
    // State 5 means that the head was read and the body not yet finished. This holds even when the
    // body is empty.
    EXPECT_EQ(c->state, 5);
    uint8_t *data = nullptr;
    uint64_t n = 0;
    // An empty body gives the end-of-data status and a null pointer instead of success with zero
    // bytes. The call is still needed, as it brings the state back to 1.
    EXPECT_EQ(VX_E_ENDOFDATA, c->wbClientReadData(c, pool, &data, &n));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(c->state, 1);
    Reply nm = request(c, "GET", "/nobody", "code=304");
    ASSERT_EQ(nm.status, 0u);
    EXPECT_EQ(nm.code, 304u);
    // Every reply above came over the one connection.
    Reply last = request(c, "GET", "/body", "n=3");
    ASSERT_EQ(last.status, 0u);
    EXPECT_EQ(connectionId(last), connectionId(head));
    // The replies so far are head, h200, nc, nm and this one, which makes five.
    EXPECT_EQ(last.headers["X-Request-Number"], "5");
    // A 204 that asks for close: closed when its empty body is read ...
    Reply closing = send(c, "GET", "/nobody", "code=204&close=1");
    ASSERT_EQ(closing.status, 0u);
    EXPECT_EQ(VX_E_ENDOFDATA, c->wbClientReadData(c, pool, &data, &n));
    EXPECT_EQ(c->state, 0);
    EXPECT_EQ(c->socket, nullptr);
    // ... or by the next request, which reopens.
    Reply again = send(c, "GET", "/nobody", "code=204&close=1");
    ASSERT_EQ(again.status, 0u);
    Reply next = request(c, "GET", "/body", "n=2");
    ASSERT_EQ(next.status, 0u);
    EXPECT_NE(connectionId(next), connectionId(again));
    release(c);
}

TEST_F(WbFraming, AResetMidBodyIsATransportFailure) {
    wbclientConnection *c = peer();
    Reply r = request(c, "GET", "/reset", "n=100000&cut=1000");
    // Here the head and the body are read in one go, and the reset may surface as either of two
    // statuses, so both are accepted.
    EXPECT_TRUE(r.status == TLSPIPE_CONNRESET || r.status == VX_ITCP_E_SOCKET) << std::hex
                                                                               << r.status;
    // Starts the second attempt from a closed connection, so that the state left by the failure
    // plays no part.
    EXPECT_EQ(c->wbClientClose(c), 0u);
    Reply s = send(c, "GET", "/reset", "n=100000&cut=1000");
    ASSERT_EQ(s.status, 0u);
    std::string body;
    vxStatus st = readAllInto(c, 4096, body);
    EXPECT_EQ(st, TLSPIPE_CONNRESET);
    // The peer cuts after 1000 bytes, and a reset can discard bytes still on their way, so fewer
    // may arrive. Those that do must be the right ones from the start.
    EXPECT_LE(body.size(), 1000u);
    EXPECT_EQ(body, pattern(body.size()));
    release(c);
}

TEST_F(WbFraming, BodiesWithoutLengthRunToTheEndOfTheStream) {
    // Both replies lack a length, so the same checks apply to each.
    for (const char *path : {"/untilclose", "/http10"}) {
        wbclientConnection *c = peer();
        Reply r = request(c, "GET", path, "n=100000");
        ASSERT_EQ(r.status, 0u) << path;
        EXPECT_EQ(r.body, pattern(100000)) << path;
        EXPECT_EQ(c->state, 0) << path;  // such a connection cannot be used again
        EXPECT_EQ(c->socket, nullptr);
        Reply s = send(c, "GET", path, "n=70001");
        ASSERT_EQ(s.status, 0u) << path;
        // The special length marks a body that only the end of the stream can finish.
        EXPECT_EQ(c->contentLength, WBCLIENT_LENGTH_UNTIL_CLOSE);
        std::string body;
        // For such a body the closing of the stream is the normal end, so the status is 0 and not
        // a transport failure.
        ASSERT_EQ(0u, readAllInto(c, 4096, body)) << path;
        EXPECT_EQ(body, pattern(70001)) << path;
        EXPECT_EQ(c->state, 0);
        // An unread one is not drained: the next request reopens.
        Reply t = send(c, "GET", path, "n=10");
        ASSERT_EQ(t.status, 0u);
        Reply u = request(c, "GET", "/body", "n=1");
        ASSERT_EQ(u.status, 0u);
        // Draining would mean waiting for the peer to close, and the socket would be useless
        // afterwards, so a new one is opened.
        EXPECT_NE(connectionId(t), connectionId(u));
        release(c);
    }
}

TEST_F(WbFraming, ConnectionCloseClosesAfterTheBody) {
    wbclientConnection *c = peer();
    Reply r = request(c, "GET", "/close", "n=10");
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.body, pattern(10));
    // The body has ended in the normal way, but the reply asked for a close, so the state is 0 and
    // not 1.
    EXPECT_EQ(c->state, 0);
    Reply s = request(c, "GET", "/body", "n=1");
    ASSERT_EQ(s.status, 0u);
    EXPECT_NE(connectionId(r), connectionId(s));
    // The count belongs to the open socket. The connection object made two requests, but only one
    // on this socket.
    EXPECT_EQ(c->requestCount, 1u);
    release(c);
}

TEST_F(WbFraming, AbortFromAnotherThreadEndsAWaitForASilentPeer) {
    wbclientConnection *c = peer();
    vxmkEvent *event = vxmkCreateEvent(vxtest::kernel(), nullptr, nullptr, "wbclient abort");
    // The client takes a handle object and not the bare kernel event, so the event is wrapped
    // first.
    VXHandleInstance *h = wb->vxinstance->vxInstanceWrapEvent(wb->vxinstance, pool, event, nullptr);
    ASSERT_NE(nullptr, h);
    // Set before the request, so that the wait for the reply already watches the event.
    ASSERT_EQ(0u, c->wbClientSetAbortEvent(c, h));
    ASSERT_EQ(0u, c->wbClientSendRequest(c, "GET", "/never", nullptr, nullptr, 0));
    // Written by the other thread and read here, hence atomic. It is set before the event is
    // posted, so a wait ended by the abort must find it true.
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        // The delay gives the main thread time to enter its wait before the abort comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        posted = true;
        vxmkEventPost(event, 1);
    });
    // The steady clock is not moved by changes to the system time, which would spoil the measured
    // wait.
    auto start = std::chrono::steady_clock::now();
    vxDictionaryObject *d = nullptr;
    const httpStatusRow *row = nullptr;
    vxStatus st = c->wbClientReadResponse(c, &d, &row);
    auto waited = std::chrono::steady_clock::now() - start;
    // Nothing between the start of the thread and this join may leave the test early, because
    // destroying a thread that can still be joined ends the process. The thread also uses locals
    // of this function by reference.
    poster.join();
    EXPECT_EQ(st, TLSPIPE_ABORTED);
    EXPECT_TRUE(posted.load());
    // A failed head read hands out no header dictionary, so there is nothing to release.
    EXPECT_EQ(d, nullptr);
    // Generous bound: the wait ends within a step or so of the post.
    EXPECT_LT(waited, std::chrono::seconds(3));
    c->wbClientClose(c);
    // An abort already posted stops the next read at once.
    vxmkEventReset(event);
    // Detaches the handle from the connection before it is released below.
    ASSERT_EQ(0u, c->wbClientSetAbortEvent(c, nullptr));
    release(c);
    h->header.release(h);

    // A socket time-out bounds the wait too.
    wbclientConnection *t = peer();
    t->socketTimeout = 300;
    ASSERT_EQ(0u, t->wbClientSendRequest(t, "GET", "/never", nullptr, nullptr, 0));
    // The time-out has its own status, so a caller can tell it from an abort.
    EXPECT_EQ(TLSPIPE_TIMEDOUT, t->wbClientReadResponse(t, &d, &row));
    release(t);
}

TEST_F(WbFraming, InjectionAttemptsWriteNothing) {
    wbclientConnection *c = peer();
    uint32_t detail = 0;
    // Opens the socket in advance, so that the state checks below show what a refused request does
    // to an open connection.
    ASSERT_EQ(0u, c->wbClientOpen(c, &detail));
    EXPECT_EQ(c->state, 1);
    EXPECT_EQ(WBCLIENT_E_ALREADY_OPEN, c->wbClientOpen(c, &detail));
    // Written as it stands, the line break would end this header and start a second one.
    vxDictionaryObject *bad = headers({{"X-Evil", "a\r\nX-Injected: 1"}});
    EXPECT_EQ(VX_E_INVALID, c->wbClientSendRequest(c, "GET", "/echo", nullptr, bad, 0));
    bad->header.release(bad);
    // The same trick through the header name instead of the value.
    vxDictionaryObject *badName = headers({{"X-Evil\r\nX-Injected", "1"}});
    EXPECT_EQ(VX_E_INVALID, c->wbClientSendRequest(c, "GET", "/echo", nullptr, badName, 0));
    badName->header.release(badName);
    EXPECT_EQ(VX_E_INVALID,
              c->wbClientSendRequest(c, "GET", "/echo HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /x",
                                     nullptr, nullptr, 0));
    // A blank would end the request target early and shift the rest into the version field.
    EXPECT_EQ(VX_E_INVALID, c->wbClientSendRequest(c, "GET", "/echo", "a b", nullptr, 0));
    // A refused request leaves the state as it was, so the connection can still be used.
    EXPECT_EQ(c->state, 1);
    // The peer saw nothing before this request.
    Reply r = request(c, "GET", "/echo");
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.body.rfind("GET /echo HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(r.body.find("Injected"), std::string::npos);
    // The peer counts the requests it receives, so number 1 proves that none of the refused ones
    // reached it.
    EXPECT_EQ(r.headers["X-Request-Number"], "1");
    release(c);
}

// Writes the high half of each byte first, in lower case, to match the text that the peer sends
// back: 0x3A becomes "3a".
std::string hex(const uint8_t *d, size_t n) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

TEST_F(WbFraming, ExpectContinueAndRequestBodies) {
    const std::string payload = pattern(100000, 3);
    uint64_t n = 0;
    uint32_t st = 0;
    // The digest is computed locally and compared later with the one the peer reports, so a lost,
    // repeated or moved byte would show.
    uint8_t *digest = wb->wbClientSHA256(wb->vxeeam, pool, 0, payload.data(), payload.size(), &n,
                                         &st);
    std::string sha = hex(digest, 32);
    moduleKernel->poolFree(pool, digest);

    wbclientConnection *c = peer();
    // The caller states the body length itself. The same dictionary serves three requests, so it
    // is released only at the end.
    vxDictionaryObject *d = headers({{"Content-Length", std::to_string(payload.size())}});
    ASSERT_EQ(0u, c->wbClientSendRequest(c, "PUT", "/continue", nullptr, d, 1));
    // State 3 waits for the interim reply. Until that comes, neither body data nor another request
    // is accepted.
    EXPECT_EQ(c->state, 3);
    EXPECT_EQ(WBCLIENT_E_NO_BODY_STATE, c->wbClientSendData(c, payload.data(), 10));
    EXPECT_EQ(WBCLIENT_E_BUSY, c->wbClientSendRequest(c, "GET", "/", nullptr, nullptr, 0));
    vxDictionaryObject *h = nullptr;
    const httpStatusRow *row = nullptr;
    ASSERT_EQ(0u, c->wbClientReadResponse(c, &h, &row));
    EXPECT_EQ(row->httpCode, 100u);
    // Reading the 100 moves the connection to state 2, in which the body may be sent. The final
    // reply is then read with a second call.
    EXPECT_EQ(c->state, 2);
    h->header.release(h);
    ASSERT_EQ(0u, c->wbClientSendData(c, payload.data(), payload.size()));
    Reply fin;
    ASSERT_EQ(0u, c->wbClientReadResponse(c, &h, &row));
    h->header.release(h);
    uint8_t *data = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(0u, c->wbClientReadData(c, pool, &data, &length));
    // The peer answers with the digest of what it received.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length), sha);
    moduleKernel->poolFree(pool, data);
    EXPECT_EQ(c->state, 1);

    // Without Expect: head, body, reply.
    ASSERT_EQ(0u, c->wbClientSendRequest(c, "POST", "/sink", nullptr, d, 0));
    ASSERT_EQ(0u, c->wbClientSendData(c, payload.data(), 50000));
    // An empty piece is accepted and changes nothing: 50000 + 0 + 50000 gives the announced 100000
    // bytes.
    ASSERT_EQ(0u, c->wbClientSendData(c, payload.data() + 50000, 0));
    ASSERT_EQ(0u, c->wbClientSendData(c, payload.data() + 50000, 50000));
    ASSERT_EQ(0u, c->wbClientReadResponse(c, &h, &row));
    h->header.release(h);
    ASSERT_EQ(0u, c->wbClientReadData(c, pool, &data, &length));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length), "100000 " + sha);
    moduleKernel->poolFree(pool, data);

    // A final reply instead of 100: the body never went, so the connection
    // closes after the reply.
    ASSERT_EQ(0u, c->wbClientSendRequest(c, "PUT", "/continue", "refuse=1", d, 1));
    ASSERT_EQ(0u, c->wbClientReadResponse(c, &h, &row));
    EXPECT_EQ(row->httpCode, 403u);
    h->header.release(h);
    ASSERT_EQ(0u, c->wbClientReadData(c, pool, &data, &length));
    // The body of the refusal can still be read in full. The close comes only after it.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length), "nope!");
    moduleKernel->poolFree(pool, data);
    EXPECT_EQ(c->state, 0);
    d->header.release(d);
    release(c);
}

// Records the length of every socket write and passes it on.
struct WriteLog {
    // The members are static because the socket's write slot is a plain function pointer and has
    // no place for a context. They are shared, so a test clears the list before it counts.
    static inline std::vector<uint64_t> lengths;
    static inline vxStatus (*real)(tlsPipe *, const void *, uint64_t, vxmkStatus *) = nullptr;
    static vxStatus write(tlsPipe *s, const void *bytes, uint64_t length, vxmkStatus *sink) {
        lengths.push_back(length);
        return real(s, bytes, length, sink);
    }
};

TEST_F(WbFraming, HeadsGoOutInOneWriteAndBodiesInPieces) {
    wbclientConnection *c = peer();
    uint32_t detail = 0;
    ASSERT_EQ(0u, c->wbClientOpen(c, &detail));
    // The socket exists only after the open above, and its own write function must be saved before
    // the slot is replaced.
    WriteLog::real = c->socket->tlsPipeWrite;
    WriteLog::lengths.clear();
    c->socket->tlsPipeWrite = WriteLog::write;
    const std::string payload = pattern(100000);
    // The padding makes the head more than 3000 bytes long, so a head sent line by line or through
    // a small buffer would show up as several writes.
    vxDictionaryObject *d = headers({{"Content-Length", "100000"}, {"X-Pad", std::string(3000, 'p')}});
    ASSERT_EQ(0u, c->wbClientSendRequest(c, "POST", "/sink", nullptr, d, 0));
    d->header.release(d);
    ASSERT_EQ(WriteLog::lengths.size(), 1u);
    EXPECT_GT(WriteLog::lengths[0], 3000u);
    WriteLog::lengths.clear();
    ASSERT_EQ(0u, c->wbClientSendData(c, payload.data(), payload.size()));
    // The body goes out in pieces of at most 48000 bytes: 100000 = 48000 + 48000 + 4000.
    EXPECT_EQ(WriteLog::lengths, std::vector<uint64_t>({48000, 48000, 4000}));
    // Puts the real function back before the rest of the exchange and the release.
    c->socket->tlsPipeWrite = WriteLog::real;
    vxDictionaryObject *h = nullptr;
    const httpStatusRow *row = nullptr;
    ASSERT_EQ(0u, c->wbClientReadResponse(c, &h, &row));
    h->header.release(h);
    uint8_t *data = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(0u, c->wbClientReadData(c, pool, &data, &n));
    // The peer's answer begins with the number of bytes it received, so cutting the body into
    // pieces lost nothing.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), n).substr(0, 7), "100000 ");
    moduleKernel->poolFree(pool, data);
    release(c);
}

TEST_F(WbFraming, InterimRepliesAreSkipped) {
    wbclientConnection *c = peer();
    // No expectation was announced here, so the caller gets the final reply at once. After an
    // announced one the 100 is handed out, as in the /continue requests.
    Reply r = request(c, "GET", "/interim");
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.code, 200u);
    EXPECT_EQ(r.body, "ok");
    release(c);
}

TEST_F(WbFraming, RefusedFraming) {
    struct Case {
        // The body status counts only when the head was accepted. The other rows carry 0 there as
        // a filler.
        const char *path;
        vxStatus head;  // status of the head read
        vxStatus body;  // status of the body read when the head was read
    } cases[] = {
        {"/bigcl", WBCLIENT_E_CONTENT_LENGTH, 0},
        {"/badcl", WBCLIENT_E_CONTENT_LENGTH, 0},
        {"/dupcl", WBCLIENT_E_CONTENT_LENGTH, 0},
        {"/longline", WBCLIENT_E_HEAD_LIMIT, 0},
        {"/manyheaders", WBCLIENT_E_HEAD_LIMIT, 0},
        {"/bighex", 0, VX_E_FAIL},
        {"/status?line=HTTP/1.1%2020%20OK", WBCLIENT_E_STATUS_LINE, 0},
    };
    for (const Case &k : cases) {
        // Each case gets its own connection, so that a refusal cannot affect the next one.
        wbclientConnection *c = peer();
        std::string path = k.path;
        std::string query;
        if (size_t q = path.find('?'); q != std::string::npos) {
            // The query is copied out before the path is cut. For the last case this gives
            // "/status" and "line=HTTP/1.1%2020%20OK", which asks for the line "HTTP/1.1 20 OK"
            // with a status code of only two digits.
            query = path.substr(q + 1);
            path.resize(q);
        }
        // A path without a query is sent with a null query and not with an empty string.
        Reply r = send(c, "GET", path.c_str(), query.empty() ? nullptr : query.c_str());
        EXPECT_EQ(r.status, k.head) << k.path;
        if (r.status == WBCLIENT_E_CONTENT_LENGTH) {
            EXPECT_EQ(c->state, 0) << k.path;  // closed: the stream cannot be followed
            EXPECT_EQ(c->socket, nullptr);
        }
        // Only /bighex gets here. Its head is in order, and the bad chunk size is met when the
        // body is read.
        if (r.status == 0) {
            uint8_t *data = nullptr;
            uint64_t n = 0;
            EXPECT_EQ(c->wbClientReadData(c, pool, &data, &n), k.body) << k.path;
            // A failed body read must not leave the caller with a buffer to free.
            EXPECT_EQ(data, nullptr);
        }
        release(c);
    }
    // Both framings: the chunked one is read, then the connection closes.
    wbclientConnection *c = peer();
    Reply both = request(c, "GET", "/tecl");
    ASSERT_EQ(both.status, 0u);
    EXPECT_EQ(both.body, "hello");
    EXPECT_EQ(c->state, 0);
    release(c);
}

TEST_F(WbFraming, TolerantHeadForms) {
    wbclientConnection *c = peer();
    Reply e = request(c, "GET", "/emptylines");
    ASSERT_EQ(e.status, 0u);
    EXPECT_EQ(e.body, "ok");
    Reply lf = request(c, "GET", "/lf");
    ASSERT_EQ(lf.status, 0u);
    EXPECT_EQ(lf.body, "ok");
    EXPECT_EQ(lf.headers["X-Lf"], "yes");
    Reply f = request(c, "GET", "/fold");
    ASSERT_EQ(f.status, 0u);
    // A header continued on a second line is joined into one value with a single blank.
    EXPECT_EQ(f.headers["X-Folded"], "one two");
    Reply odd = request(c, "GET", "/status", "line=HTTP/1.1%20299%20Odd");
    ASSERT_EQ(odd.status, 0u);
    // The status line is well formed, but 299 has no row of its own. The reply is handed out under
    // the general row with code 0, and its body stays readable.
    EXPECT_EQ(odd.rowStatus, WBCLIENT_HTTP_OTHER);
    EXPECT_EQ(odd.code, 0u);
    EXPECT_EQ(odd.body, "ok");
    // The line ends right after the code, without a reason phrase, and is still accepted.
    Reply bare = request(c, "GET", "/status", "line=HTTP/1.1%20201");
    ASSERT_EQ(bare.status, 0u);
    EXPECT_EQ(bare.code, 201u);
    release(c);
}

TEST_F(WbFraming, LeftoverBytesAndUnreadBodies) {
    wbclientConnection *c = peer();
    // Bytes after a reply that nobody asked for: the next request does not
    // take them for its reply.
    Reply g = request(c, "GET", "/garbage");
    ASSERT_EQ(g.status, 0u);
    EXPECT_EQ(g.body, "ok");
    Reply after = request(c, "GET", "/body", "n=4");
    ASSERT_EQ(after.status, 0u);
    EXPECT_EQ(after.body, pattern(4));
    // The socket that carried the stray bytes was given up, so they cannot be read as the start of
    // this reply.
    EXPECT_NE(connectionId(after), connectionId(g));

    // A small unread body is dropped and the connection kept.
    Reply small = send(c, "GET", "/body", "n=5000");
    ASSERT_EQ(small.status, 0u);
    EXPECT_EQ(c->state, 5);
    Reply next = request(c, "GET", "/body", "n=1");
    ASSERT_EQ(next.status, 0u);
    // The next request reads the 5000 leftover bytes itself before it writes, so the same socket
    // serves again.
    EXPECT_EQ(connectionId(next), connectionId(small));
    // A large one is not read: the connection is closed and reopened.
    Reply big = send(c, "GET", "/body", "n=3000000");
    ASSERT_EQ(big.status, 0u);
    Reply fresh = request(c, "GET", "/body", "n=1");
    ASSERT_EQ(fresh.status, 0u);
    // Reading 3000000 unwanted bytes would cost more than a new connection, so a limit decides
    // between the two.
    EXPECT_NE(connectionId(fresh), connectionId(big));
    // Every byte taken by readInto without meeting the end: kept as it is.
    Reply exact = send(c, "GET", "/body", "n=10");
    ASSERT_EQ(exact.status, 0u);
    char buf[10];
    uint64_t n = 0;
    // Two reads of 4 take 8 of the 10 bytes, and wbClientReadData then returns just the last 2.
    ASSERT_EQ(0u, c->wbClientReadInto(c, buf, 4, &n));
    ASSERT_EQ(0u, c->wbClientReadInto(c, buf + 4, 4, &n));
    uint8_t *data = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(0u, c->wbClientReadData(c, pool, &data, &length));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length), pattern(10).substr(8));
    moduleKernel->poolFree(pool, data);
    Reply whole = send(c, "GET", "/body", "n=10");
    ASSERT_EQ(0u, c->wbClientReadInto(c, buf, 10, &n));
    // All 10 bytes are out, but the end has not been reported, so the state is still 5. The next
    // request finds nothing left to drain and keeps the socket.
    EXPECT_EQ(c->state, 5);
    Reply reuse = request(c, "GET", "/body", "n=1");
    ASSERT_EQ(reuse.status, 0u);
    EXPECT_EQ(connectionId(reuse), connectionId(whole));
    // A chunk size near 2^64 cannot slip past the drain limit: the
    // connection is closed at once, not read to its end.
    Reply huge = send(c, "GET", "/hugechunk");
    ASSERT_EQ(huge.status, 0u);
    Reply past = request(c, "GET", "/body", "n=1");
    ASSERT_EQ(past.status, 0u);
    EXPECT_NE(connectionId(past), connectionId(huge));
    // A claim of 3,000,000,000 bytes sets nothing aside: the few bytes that
    // came, then the end of the stream.
    Reply claim = send(c, "GET", "/claim");
    ASSERT_EQ(claim.status, 0u);
    // Taken before the read, so that the same figure afterwards proves that a failed read gives
    // back what it had allocated.
    const uint64_t held = moduleKernel->poolOutstanding(pool);
    uint8_t *claimed = nullptr;
    uint64_t claimedLength = 0;
    // The stream ended before the announced length, so the bytes that did come are not passed on
    // as a complete body.
    EXPECT_EQ(c->wbClientReadData(c, pool, &claimed, &claimedLength), TLSPIPE_CONNRESET);
    EXPECT_EQ(claimed, nullptr);
    EXPECT_EQ(moduleKernel->poolOutstanding(pool), held);
    // A chunked body left unread is drained too.
    Reply chunked = send(c, "GET", "/chunked", "sizes=100,200&trailers=1");
    ASSERT_EQ(chunked.status, 0u);
    Reply then = request(c, "GET", "/body", "n=1");
    ASSERT_EQ(then.status, 0u);
    // The drain has to take both chunks and the trailers as well. A trailer left behind would be
    // read as the start of the next reply.
    EXPECT_EQ(connectionId(then), connectionId(chunked));
    release(c);
}

TEST_F(WbFraming, StateChecksOnAnOpenConnection) {
    wbclientConnection *c = peer();
    ASSERT_EQ(0u, c->wbClientSendRequest(c, "GET", "/body", "n=3", nullptr, 0));
    // In state 2 the head has been sent and the reply is still to be read.
    EXPECT_EQ(c->state, 2);
    uint32_t detail = 0;
    // In state 1 the same call answers WBCLIENT_E_ALREADY_OPEN. Here it succeeds and leaves the
    // pending request alone.
    EXPECT_EQ(0u, c->wbClientOpen(c, &detail));  // nothing done in state 2
    EXPECT_EQ(WBCLIENT_E_BUSY, c->wbClientSendRequest(c, "GET", "/", nullptr, nullptr, 0));
    vxDictionaryObject *h = nullptr;
    const httpStatusRow *row = nullptr;
    ASSERT_EQ(0u, c->wbClientReadResponse(c, &h, &row));
    h->header.release(h);
    // The head was read already, so no request is waiting for a reply.
    EXPECT_EQ(WBCLIENT_E_NO_REQUEST, c->wbClientReadResponse(c, &h, &row));
    EXPECT_EQ(0u, c->wbClientOpen(c, &detail));  // nothing done in state 5
    // Body data belongs between the request head and the reply, so it is refused in state 5.
    EXPECT_EQ(WBCLIENT_E_NO_BODY_STATE, c->wbClientSendData(c, "x", 1));
    EXPECT_EQ(0u, c->wbClientClose(c));
    EXPECT_EQ(c->state, 0);
    EXPECT_EQ(0u, c->wbClientClose(c));
    // Closing twice is no error, but it can be told apart: the first close leaves state 0, the
    // second state 7.
    EXPECT_EQ(c->state, 7);
    release(c);
}

TEST_F(WbFraming, LoggedLinesMaskSecrets) {
    // Must be a writable array, because mkstemp puts the real name in place of the X characters.
    char path[] = "/tmp/wbclient-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::string logFile = path;
    std::string config = logFile + ".conf";
    {
        // The inner scope closes the file, so its text is on disk before the kernel reads it.
        std::ofstream f(config);
        f << "App.vx.wbclient = 2\noutput = " << logFile << "\n";
    }
    vxmkKernel *k = vxtest::kernel();
    ASSERT_EQ(0u, k->logConfigure(k->kernelLogService, config.c_str(), 0));
    wbclientConnection *c = peer();
    Reply r = request(c, "GET", "/secrets");
    ASSERT_EQ(r.status, 0u);
    // Masking applies to the log only, and the reply headers keep their real values.
    EXPECT_EQ(r.headers["Authorization"], "AUTHSECRET");  // the caller gets them
    // Trailers take another way through the client than head fields, so they get a request of
    // their own.
    Reply t = request(c, "GET", "/chunked", "sizes=3&trailers=1");
    ASSERT_EQ(t.status, 0u);
    // Adds secrets in the request headers, while the query of the next request carries one in its
    // target.
    vxDictionaryObject *d = headers({{"Authorization", "AWS4-HMAC-SHA256 SIGSECRET"},
                                     {"x-amz-security-token", "REQTOKENSECRET"}});
    Reply q = request(c, "GET", "/body", "n=1&X-Amz-Signature=QUERYSECRET", d);
    d->header.release(d);
    ASSERT_EQ(q.status, 0u);
    release(c);
    {
        std::ofstream f(config);
        f << "App.vx.wbclient = off\n";
    }
    // Logging is turned off before the file is read and removed, so that later requests do not
    // write to it.
    ASSERT_EQ(0u, k->logConfigure(k->kernelLogService, config.c_str(), 0));
    std::string log = wbtest::readFile(logFile);
    std::remove(logFile.c_str());
    std::remove(config.c_str());
    // Shows that the log really holds the exchange. The searches for secrets below would also pass
    // on an empty file.
    EXPECT_NE(log.find("X-Plain: visible"), std::string::npos) << log;
    EXPECT_NE(log.find("wbClientSendRequest: Request is GET /secrets HTTP/1.1"), std::string::npos);
    // A plain text search also finds a secret inside a longer word, so "TOKENSECRET" covers
    // "REQTOKENSECRET" too.
    for (const char *secret : {"TOKENSECRET", "MD5SECRET", "AUTHSECRET", "PROXYSECRET",
                               "TRAILERSECRET", "SIGSECRET", "REQTOKENSECRET", "QUERYSECRET"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
