// The client against nginx (HTTP and HTTPS, keep-alive limits, idle
// time-outs) and tinyproxy (absolute URIs, CONNECT tunnels, Basic
// credentials and 407).
#include <chrono>
#include <thread>

#include "wbtest.h"

using wbtest::readFile;
using wbtest::Reply;
using wbtest::servers;

namespace {

// A list and not one status, because a connection closed by the peer can show itself at the send
// or at the read, as a reset, an abort or an end of data, depending on timing.
bool retryable(vxStatus st) {
    return st == 0x8bbff805u || st == 0x8bbff807u || st == VX_ITCP_E_SOCKET ||
           st == 0x803fd067u || st == TLSPIPE_CONNABORTED || st == TLSPIPE_CONNRESET;
}

// The fields of nginx's /whoami: uri|host|via|user agent|proxy authorization.
std::vector<std::string> fields(const std::string &body) {
    std::vector<std::string> out;
    // Without a line end find gives npos, and substr then takes the whole body.
    std::string rest = body.substr(0, body.find('\n'));
    for (size_t at = 0;;) {
        size_t bar = rest.find('|', at);
        // Empty fields are kept, so positions stay fixed: "/whoami|localhost:1||wbClient|" gives
        // five fields, the third and fifth empty. For the last field bar is npos, and the huge
        // length is cut to what is left.
        out.push_back(rest.substr(at, bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    return out;
}

class WbServers : public wbtest::WbTest {
protected:
    void SetUp() override {
        WbTest::SetUp();
        // A fatal failure in SetUp keeps gtest from running the test body, so missing servers show
        // up as this one message and not as a row of failed requests.
        ASSERT_TRUE(servers().ok) << servers().error;
    }
    const wbtest::Servers &s = servers();
};

TEST_F(WbServers, PlainAndTlsFilesWholeAndInPieces) {
    const std::string big = readFile(s.www + "/big.bin");
    // Guards the comparisons below: if the file could not be read, an empty string would be
    // compared.
    ASSERT_EQ(big.size(), 3000000u);
    wbclientConnection *plain = connect("127.0.0.1", s.http);
    wbclientConnection *tls = connect("localhost", s.https, true, caOptions());
    // Five requests run on one connection object. The plain port closes after three, so there the
    // loop also crosses a reconnect.
    for (wbclientConnection *c : {plain, tls}) {
        Reply hello = request(c, "GET", "/hello.txt");
        ASSERT_EQ(hello.status, 0u) << std::hex << hello.status;
        EXPECT_EQ(hello.rowStatus, WBCLIENT_HTTP_200);
        EXPECT_EQ(hello.body, "hello from nginx\n");
        Reply whole = request(c, "GET", "/big.bin");
        ASSERT_EQ(whole.status, 0u);
        // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MB of binary data.
        EXPECT_TRUE(whole.body == big);
        Reply r = send(c, "GET", "/big.bin");
        ASSERT_EQ(r.status, 0u);
        std::string body;
        // The 3000000 bytes do not fit a buffer of 1048576, so this takes at least three reads and
        // must still end exactly at the end of the body.
        ASSERT_EQ(0u, readAllInto(c, 1u << 20, body));
        EXPECT_TRUE(body == big);
        Reply missing = request(c, "GET", "/missing.txt");
        ASSERT_EQ(missing.status, 0u);
        EXPECT_EQ(missing.rowStatus, WBCLIENT_HTTP_404);
        Reply head = request(c, "HEAD", "/big.bin");
        ASSERT_EQ(head.status, 0u);
        // A HEAD reply announces the length of the file but has no body; the client must not wait
        // for those 3000000 bytes.
        EXPECT_EQ(head.headers["Content-Length"], "3000000");
        EXPECT_EQ(head.body, "");
    }
    release(plain);
    release(tls);
}

TEST_F(WbServers, KeepAliveLimitClosesAndTheNextRequestReopens) {
    wbclientConnection *c = connect("127.0.0.1", s.http);
    for (int i = 1; i <= 3; ++i) {
        Reply r = request(c, "GET", "/hello.txt");
        ASSERT_EQ(r.status, 0u) << i;
        // Counts the requests on the current connection, not over the life of the object: after
        // the reopening below it is 1 again.
        EXPECT_EQ(c->requestCount, uint64_t(i));
        if (i < 3) {
            EXPECT_EQ(c->state, 1) << i;
        } else {
            // keepalive_requests 3: the third reply says close.
            EXPECT_EQ(r.headers["Connection"], "close");
            EXPECT_EQ(c->state, 0);
            EXPECT_EQ(c->socket, nullptr);
        }
    }
    Reply again = request(c, "GET", "/hello.txt");
    ASSERT_EQ(again.status, 0u);
    EXPECT_EQ(c->requestCount, 1u);
    // The close of a third reply whose body is left unread is acted on by
    // the next request.
    request(c, "GET", "/hello.txt");
    // On the second connection "again" was request 1, the next one 2, and this is 3. The head
    // alone has been read, so the close is noted in connectionClose but not carried out yet. The
    // fourth request then starts a new connection, with a count of 1.
    Reply third = send(c, "GET", "/hello.txt");
    ASSERT_EQ(third.status, 0u);
    EXPECT_EQ(c->connectionClose, 1);
    Reply fourth = request(c, "GET", "/hello.txt");
    ASSERT_EQ(fourth.status, 0u);
    EXPECT_EQ(c->requestCount, 1u);
    release(c);
}

TEST_F(WbServers, AStaleSocketGivesATransportStatusAndTheRetryWorks) {
    wbclientConnection *c = connect("127.0.0.1", s.idle);
    Reply first = request(c, "GET", "/hello.txt");
    ASSERT_EQ(first.status, 0u);
    // The client still takes the connection for open; it learns of the server's close when it next
    // uses the socket.
    ASSERT_EQ(c->state, 1);
    // nginx drops an idle keep-alive connection after 1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    Reply stale = request(c, "GET", "/hello.txt");
    // The failed request is reported and not repeated by the client itself, so the decision to
    // send it again stays with the caller.
    EXPECT_TRUE(retryable(stale.status)) << std::hex << stale.status;
    // What the caller's retry does: close, then try again.
    EXPECT_EQ(0u, c->wbClientClose(c));
    Reply retry = request(c, "GET", "/hello.txt");
    ASSERT_EQ(retry.status, 0u);
    EXPECT_EQ(retry.body, "hello from nginx\n");
    release(c);
}

TEST_F(WbServers, TheServersCertificateIsCheckedAgainstTheOriginName) {
    // The certificate names "localhost" only.
    wbclientConnection *byAddress = connect("127.0.0.1", s.https, true, caOptions());
    Reply r = request(byAddress, "GET", "/hello.txt");
    // The CA is accepted here, and the name alone does not match. A failed handshake must leave no
    // half-open socket, hence the checks of state and socket.
    EXPECT_EQ(r.status, VX_ITCP_E_TLS_NAME) << std::hex << r.status;
    EXPECT_EQ(byAddress->state, 0);
    EXPECT_EQ(byAddress->socket, nullptr);
    release(byAddress);
    // Without options the system's certificate store applies, so the right name does not help when
    // the issuer is unknown.
    wbclientConnection *untrusted = connect("localhost", s.https, true, nullptr);
    Reply u = request(untrusted, "GET", "/hello.txt");  // the system store lacks the test CA
    EXPECT_EQ(u.status, VX_ITCP_E_TLS_UNTRUSTED) << std::hex << u.status;
    release(untrusted);
    // TLS to the plain HTTP port: the reply is no TLS record.
    wbclientConnection *plain = connect("localhost", s.http, true, caOptions());
    Reply p = request(plain, "GET", "/hello.txt");
    EXPECT_EQ(p.status, VX_ITCP_E_TLS_NOTTLS) << std::hex << p.status;
    release(plain);
    // A URL connection: host, port and TLS from the URL, its path used.
    std::string url = "https://localhost:" + std::to_string(s.https) + "/whoami?x=1";
    wbclientConnection *byUrl = fromUrl(url, caOptions());
    Reply w = request(byUrl, "GET", "/ignored");
    ASSERT_EQ(w.status, 0u) << std::hex << w.status;
    std::vector<std::string> f = fields(w.body);
    // The path and query of the URL win over the "/ignored" given to the request. The host field
    // carries the port because it is not the default one for https.
    EXPECT_EQ(f[0], "/whoami?x=1");
    EXPECT_EQ(f[1], "localhost:" + std::to_string(s.https));
    EXPECT_EQ(f[3], "wbClient");
    release(byUrl);
}

TEST_F(WbServers, PlainRequestsThroughTheHttpProxyUseAbsoluteUris) {
    wbclientConnection *c = connect("127.0.0.1", s.http);
    ASSERT_EQ(0u, c->wbClientSetProxyU8(c, "127.0.0.1", s.proxy, nullptr, nullptr, 0));
    Reply r = request(c, "GET", "/whoami", "a=1");
    ASSERT_EQ(r.status, 0u) << std::hex << r.status;
    std::vector<std::string> f = fields(r.body);
    // Ends the test before f[2] is read if the proxy answered with a page of its own that lacks
    // these fields.
    ASSERT_GE(f.size(), 4u) << r.body;
    EXPECT_EQ(f[0], "/whoami?a=1");
    EXPECT_NE(f[2].find("tinyproxy"), std::string::npos) << r.body;  // it came through
    std::string log = readFile(s.www + "/../proxy.log");
    // A request to a proxy names the full URI in its first line. The origin sees just the path, so
    // this form can be checked in the proxy's log alone.
    EXPECT_NE(log.find("GET http://127.0.0.1:" + std::to_string(s.http) + "/whoami?a=1 HTTP/1.1"),
              std::string::npos);
    // tinyproxy ends the connection after each reply without saying so: the
    // next request on it meets a closed socket, and the retry reopens.
    Reply stale = request(c, "GET", "/big.bin");
    EXPECT_TRUE(retryable(stale.status)) << std::hex << stale.status;
    c->wbClientClose(c);
    Reply big = request(c, "GET", "/big.bin");
    EXPECT_EQ(big.status, 0u);
    EXPECT_TRUE(big.body == readFile(s.www + "/big.bin"));
    release(c);
}

TEST_F(WbServers, ProxyCredentialsAnd407) {
    wbclientConnection *c = connect("127.0.0.1", s.http);
    ASSERT_EQ(0u, c->wbClientSetProxyU8(c, "127.0.0.1", s.authProxy, nullptr, nullptr, 0));
    Reply refused = request(c, "GET", "/whoami");
    ASSERT_EQ(refused.status, 0u);
    // For a plain request the 407 is an ordinary reply: the transport status is 0 and the refusal
    // stands in the status row. For a tunnel, further down, the open itself returns it.
    EXPECT_EQ(refused.rowStatus, WBCLIENT_HTTP_407);
    // Ends the connection made without credentials, so the next request connects anew with the
    // ones set below.
    c->wbClientClose(c);
    ASSERT_EQ(0u, c->wbClientSetProxyU8(c, "127.0.0.1", s.authProxy, s.proxyUser.c_str(),
                                        s.proxyPassword.c_str(), 0));
    Reply ok = request(c, "GET", "/whoami");
    ASSERT_EQ(ok.status, 0u);
    EXPECT_EQ(ok.rowStatus, WBCLIENT_HTTP_200) << ok.body;
    release(c);

    // CONNECT: refused without credentials, the open fails and leaves state 0.
    wbclientConnection *t = connect("localhost", s.https, true, caOptions());
    ASSERT_EQ(0u, t->wbClientSetProxyU8(t, "127.0.0.1", s.authProxy, nullptr, nullptr, 1));
    uint32_t detail = 0;
    EXPECT_EQ(WBCLIENT_HTTP_407, t->wbClientOpen(t, &detail));
    EXPECT_EQ(t->state, 0);
    EXPECT_EQ(t->socket, nullptr);
    ASSERT_EQ(0u, t->wbClientSetProxyU8(t, "127.0.0.1", s.authProxy, s.proxyUser.c_str(),
                                        s.proxyPassword.c_str(), 1));
    // No close is needed here: the failed open left state 0, and the request opens the tunnel
    // itself.
    Reply tunnelled = request(t, "GET", "/whoami");
    ASSERT_EQ(tunnelled.status, 0u) << std::hex << tunnelled.status;
    std::vector<std::string> f = fields(tunnelled.body);
    ASSERT_EQ(f.size(), 5u) << tunnelled.body;
    EXPECT_EQ(f[0], "/whoami");  // a plain path inside the tunnel
    EXPECT_EQ(f[2], "");         // the proxy did not see the request
    EXPECT_EQ(f[4], "");         // and the origin got no proxy credentials
    release(t);
}

TEST_F(WbServers, TlsThroughAConnectTunnelChecksTheOriginsName) {
    // The proxy is named by address, the origin by the certificate's name:
    // the handshake only succeeds when it checks the origin's name.
    wbclientConnection *c = connect("localhost", s.https, true, caOptions());
    ASSERT_EQ(0u, c->wbClientSetProxyU8(c, "127.0.0.1", s.proxy, nullptr, nullptr, 1));
    Reply r = request(c, "GET", "/whoami");
    ASSERT_EQ(r.status, 0u) << std::hex << r.status;
    std::vector<std::string> f = fields(r.body);
    EXPECT_EQ(f[1], "localhost:" + std::to_string(s.https));
    EXPECT_EQ(f[2], "");
    std::string log = readFile(s.www + "/../proxy.log");
    EXPECT_NE(log.find("CONNECT localhost:" + std::to_string(s.https)), std::string::npos);
    Reply big = send(c, "GET", "/big.bin");
    ASSERT_EQ(big.status, 0u);
    std::string body;
    // With a buffer of 65536 the 3000000 bytes take at least 46 reads, which runs the TLS layer
    // over the tunnel many times.
    ASSERT_EQ(0u, readAllInto(c, 65536, body));
    EXPECT_TRUE(body == readFile(s.www + "/big.bin"));
    // A clone opens its own tunnel.
    wbclientConnection *k = nullptr;
    // The original's tunnel is still open at this point, so the clone's request has to work beside
    // it.
    ASSERT_EQ(0u, c->wbClientClone(c, &k));
    Reply kr = request(k, "GET", "/hello.txt");
    ASSERT_EQ(kr.status, 0u);
    EXPECT_EQ(kr.body, "hello from nginx\n");
    release(k);
    release(c);

    // The names are swapped: now the proxy is called "localhost" and the origin goes by address. A
    // check against the proxy's name would pass, so the name error shows which of the two is used.
    wbclientConnection *wrong = connect("127.0.0.1", s.https, true, caOptions());
    ASSERT_EQ(0u, wrong->wbClientSetProxyU8(wrong, "localhost", s.proxy, nullptr, nullptr, 1));
    Reply w = request(wrong, "GET", "/whoami");
    EXPECT_EQ(w.status, VX_ITCP_E_TLS_NAME) << std::hex << w.status;
    EXPECT_EQ(wrong->state, 0);
    EXPECT_EQ(wrong->socket, nullptr);
    release(wrong);
}

TEST_F(WbServers, BufferSizesApplyToTheOpenSocket) {
    wbclientConnection *c = connect("127.0.0.1", s.http);
    // Set before there is a socket, so the sizes are stored and have to be applied when the
    // request opens one.
    ASSERT_EQ(0u, c->wbClientSetBufferLength(c, 1, 1, 262144));
    Reply r = request(c, "GET", "/hello.txt");
    ASSERT_EQ(r.status, 0u);
    uint32_t value = 0;
    ASSERT_EQ(0u, c->socket->itcp->vxItcpGetOption(c->socket->itcp, c->socket->rawSocket,
                                                   VX_ITCP_OPT_RCVBUF, &value));
    // At least, not equal: Linux doubles the requested buffer size and reports the doubled value.
    EXPECT_GE(value, 262144u);
    // The connection is kept alive after the first reply, so this call has to act on the open
    // socket at once. The receive size is not chosen and stays out of it.
    ASSERT_EQ(0u, c->wbClientSetBufferLength(c, 0, 1, 131072));
    ASSERT_EQ(0u, c->socket->itcp->vxItcpGetOption(c->socket->itcp, c->socket->rawSocket,
                                                   VX_ITCP_OPT_SNDBUF, &value));
    EXPECT_GE(value, 131072u);
    release(c);
}

}  // namespace
