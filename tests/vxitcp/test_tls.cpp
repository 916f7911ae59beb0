// The TLS engine against `openssl s_server` and against itself, with a
// throwaway CA made by the test.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "itcp_fixture.h"

using namespace itcptest;

namespace {

// Options and host for one handshake, laid out as the parameter block wants.
struct TlsSetup {
    // These strings own the text, and the pointer lists below point into them. A parameter block
    // is therefore good only while its setup lives and gets no further option.
    std::vector<std::u16string> names, values;
    std::vector<char16_t *> namePointers, valuePointers;
    std::u16string host;
    bool withHost = true;

    TlsSetup &option(const std::string &name, const std::string &value) {
        names.push_back(vxtest::u16(name));
        values.push_back(vxtest::u16(value));
        return *this;
    }
    vxItcpTlsParams params() {
        // The pointers are rebuilt on each call, since adding an option can move the strings,
        // short ones included.
        namePointers.clear();
        valuePointers.clear();
        for (auto &n : names) namePointers.push_back(n.data());
        for (auto &v : values) valuePointers.push_back(v.data());
        vxItcpTlsParams p;
        // Fields not set below stay zero, so without a host the block carries a null pointer and
        // length 0.
        std::memset(&p, 0, sizeof p);
        p.version = 1;
        p.optionCount = uint32_t(names.size());
        p.optionNames = namePointers.data();
        p.optionValues = valuePointers.data();
        // 1 gives the name that the certificate must match. 2 means no name: the server role on an
        // accepted socket, and refused on a connected one.
        p.hostMode = withHost ? 1 : 2;
        if (withHost) {
            p.host = host.data();
            p.hostLength = host.size();
        }
        p.flag48 = 1;
        return p;
    }
};

// Restores an environment variable when it goes.
struct EnvGuard {
    std::string name;
    // Keeps a variable that was not set apart from one set to the empty string, so the destructor
    // knows whether to restore or to remove it.
    std::optional<std::string> old;
    EnvGuard(const char *n, const std::string &value) : name(n) {
        // Copied before the change below, because the pointer from getenv may not outlive it.
        if (const char *v = std::getenv(n)) old = v;
        ::setenv(n, value.c_str(), 1);
    }
    ~EnvGuard() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

class TlsTest : public ItcpTest {
protected:
    void SetUp() override {
        ItcpTest::SetUp();
        // A skip in SetUp keeps the test body from running. The base class is set up first, so its
        // teardown finds what it expects.
        if (!pki().ok) GTEST_SKIP() << "the openssl command could not make certificates";
    }

    // Connects a socket to 127.0.0.1:port and begins TLS naming host;
    // drives a non-blocking handshake with bounded waits.  Final status.
    vxStatus handshake(vxItcpSocket *s, unsigned short port, TlsSetup &setup, bool nonBlocking,
                       uint32_t *code) {
        vxStatus st = connect(s, "127.0.0.1", port, code);
        if (st != VX_OK) return st;
        // Switched only after the connect, so that the connect itself still blocks and needs no
        // waiting of its own.
        if (nonBlocking) itcp->vxItcpSetOption(itcp, s, VX_ITCP_OPT_NONBLOCKING, 1);
        // p points into setup, which belongs to the caller and so outlives the call below.
        vxItcpTlsParams p = setup.params();
        st = itcp->vxItcpTlsBegin(itcp, s, &p, code, sink);
        return drive(s, st, code);
    }

    vxStatus drive(vxItcpSocket *s, vxStatus st, uint32_t *code) {
        // A status that is already final, as after a blocking handshake, passes straight through.
        // The limit of 1000 steps stops a handshake that keeps asking without ending, and its last
        // request is then returned.
        for (int i = 0; i < 1000 && (st == VX_ITCP_WANT_READ || st == VX_ITCP_WANT_WRITE); ++i) {
            // The wait must follow the direction asked for. An idle socket is usually writable, so
            // waiting for that while the engine wants to read would only spin.
            uint32_t mask = st == VX_ITCP_WANT_READ ? VX_ITCP_WAIT_READABLE : VX_ITCP_WAIT_WRITABLE;
            if (!waitFor(s, mask, 5000)) return VX_E_TIMEOUT;
            st = itcp->vxItcpTlsContinue(itcp, s, code, sink);
        }
        return st;
    }

    // One line through the reversing echo server.
    std::string echo(vxItcpSocket *s, const std::string &line) {
        uint32_t code = 0;
        // The server reverses a line only when it has seen the newline, which it sends back at the
        // end.
        EXPECT_EQ(sendAll(s, line + "\n", &code), VX_OK);
        std::string got;
        for (int i = 0; i < 100 && got.find('\n') == std::string::npos; ++i) {
            bool ended = false;
            // Asks just for what is missing. For "hello" that is 6 bytes with the newline; if 2
            // have come, the next round asks for 4, and no call waits for bytes that are not due.
            vxStatus st = recvUpTo(s, line.size() + 1 - got.size(), &got, &code, &ended);
            EXPECT_EQ(st, VX_OK);
            EXPECT_FALSE(ended) << "end of stream before the echo";
            if (st != VX_OK || ended) break;
        }
        return got;
    }
};

std::string reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

}  // namespace

TEST_F(TlsTest, GoodCertificateHandshakeAndEcho) {
    SServer server;
    ASSERT_TRUE(server.start(pki().dnsCert, pki().dnsKey));
    // Both rounds use one server process, which serves one connection at a time, so each round
    // closes its socket before the next connects.
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        vxItcpSocket *s = newSocket();
        TlsSetup setup;
        setup.host = u"localhost";
        // The throwaway CA is in no system store, so without this option the handshake would be
        // refused.
        setup.option("CAFILE", pki().caFile);
        uint32_t code = 0;
        ASSERT_EQ(handshake(s, server.port, setup, nonBlocking, &code), VX_OK)
            << itcp->vxItcpErrorText(itcp, s);
        // Success must leave no error text behind.
        EXPECT_STREQ(itcp->vxItcpErrorText(itcp, s), "");
        EXPECT_EQ(itcp->vxItcpTlsContinue(itcp, s, &code, sink), VX_OK);  // done stays done
        if (nonBlocking) {
            // TLS 1.3 session tickets arrive after the handshake: the socket
            // turns readable, and the receive consumes them and asks to read
            // again with no bytes; never an end of stream.
            ASSERT_TRUE(waitFor(s, VX_ITCP_WAIT_READABLE, 5000));
            char buffer[16];
            uint64_t n = sizeof buffer;
            EXPECT_EQ(itcp->vxItcpRecv(itcp, s, buffer, &n, 0, &code, sink), VX_ITCP_WANT_READ);
            EXPECT_EQ(n, 0u);
        }
        EXPECT_EQ(echo(s, "hello"), reversed("hello") + "\n");
        // A line of several records (the server reverses up to 16 KiB at once).
        std::string line = std::string(5000, 'q') + "z";
        // Compared inside EXPECT_TRUE, so a failure does not print thousands of characters.
        EXPECT_TRUE(echo(s, line) == reversed(line) + "\n");
        EXPECT_EQ(itcp->vxItcpClose(itcp, s), VX_OK);
        vxObjectRelease(s);
    }
}

TEST_F(TlsTest, TrustThroughSslCertFile) {
    SServer server;
    ASSERT_TRUE(server.start(pki().dnsCert, pki().dnsKey));
    {
        // No CAFILE option is given, so trust can come only from the environment.
        EnvGuard env("SSL_CERT_FILE", pki().caFile);
        // A folder that does not exist keeps the system's own certificates out of the result.
        EnvGuard dir("SSL_CERT_DIR", pki().dir + "/no-such-folder");
        vxItcpSocket *s = newSocket();
        TlsSetup setup;
        setup.host = u"localhost";
        uint32_t code = 0;
        EXPECT_EQ(handshake(s, server.port, setup, true, &code), VX_OK)
            << itcp->vxItcpErrorText(itcp, s);
        EXPECT_EQ(echo(s, "abc"), "cba\n");
        vxObjectRelease(s);
    }
    // The system store alone does not know the throwaway CA.
    {
        // The same server with the other CA. If the trust loaded in the block above were still in
        // use, this handshake would succeed, so the change of the variable must be noticed.
        EnvGuard env("SSL_CERT_FILE", pki().otherCaFile);
        EnvGuard dir("SSL_CERT_DIR", pki().dir + "/no-such-folder");
        vxItcpSocket *s = newSocket();
        TlsSetup setup;
        setup.host = u"localhost";
        uint32_t code = 0;
        EXPECT_EQ(handshake(s, server.port, setup, true, &code), VX_ITCP_E_TLS_UNTRUSTED);
        vxObjectRelease(s);
    }
}

TEST_F(TlsTest, RefusedPeersFailWithAClearStatusAndText) {
    // All three run together, each on its own port, and a case picks its certificate by the port
    // it connects to.
    SServer dnsServer, ipServer, selfServer;
    ASSERT_TRUE(dnsServer.start(pki().dnsCert, pki().dnsKey));
    ASSERT_TRUE(ipServer.start(pki().ipCert, pki().ipKey));
    ASSERT_TRUE(selfServer.start(pki().selfCert, pki().selfKey));
    // Each refusal differs from an accepted case in one respect, the host or the CA or the server,
    // so the status and the text can be tied to that cause.
    struct Case {
        const char *what;
        unsigned short port;
        std::u16string host;
        std::string caFile;
        vxStatus expect;
        const char *text;  // part of the error text
    } cases[] = {
        {"good name", dnsServer.port, u"localhost", pki().caFile, VX_OK, ""},
        {"wrong name", dnsServer.port, u"wrong.example", pki().caFile, VX_ITCP_E_TLS_NAME,
         "hostname mismatch"},
        {"untrusted CA", dnsServer.port, u"localhost", pki().otherCaFile,
         VX_ITCP_E_TLS_UNTRUSTED, "unable to get local issuer certificate"},
        {"self-signed", selfServer.port, u"127.0.0.1", pki().caFile, VX_ITCP_E_TLS_UNTRUSTED,
         "self-signed certificate"},
        {"IP literal", ipServer.port, u"127.0.0.1", pki().caFile, VX_OK, ""},
        {"IP literal in brackets is no name", ipServer.port, u"[127.0.0.1]", pki().caFile,
         VX_OK, ""},
        {"IP literal, certificate for a name", dnsServer.port, u"127.0.0.1", pki().caFile,
         VX_ITCP_E_TLS_NAME, "IP address mismatch"},
        {"name, certificate for an IP", ipServer.port, u"localhost", pki().caFile,
         VX_ITCP_E_TLS_NAME, "hostname mismatch"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The sink is shared by all the cases; uncleared, the text of an earlier refusal could
        // satisfy the check below.
        vxmkStatusClear(sink);
        vxItcpSocket *s = newSocket();
        TlsSetup setup;
        setup.host = c.host;
        setup.option("CAFILE", c.caFile);
        uint32_t code = 0;
        vxStatus st = handshake(s, c.port, setup, true, &code);
        EXPECT_EQ(st, c.expect) << itcp->vxItcpErrorText(itcp, s);
        std::string text = itcp->vxItcpErrorText(itcp, s);
        // An empty text is found at position 0 of any string, so this line tests nothing for the
        // accepted cases.
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        if (c.expect != VX_OK) {
            // The reason is on the sink too, and no byte goes out in plain text.
            EXPECT_NE(sinkText().find(c.text), std::string::npos) << sinkText();
            char byte = 'x';
            uint64_t n = 1;
            // A failed handshake sticks: sending, receiving and continuing all answer with the
            // first reason, and n comes back as 0. A caller that missed the failure therefore
            // cannot go on without encryption.
            EXPECT_EQ(itcp->vxItcpSend(itcp, s, &byte, &n, 0, &code, sink), c.expect);
            EXPECT_EQ(n, 0u);
            // Restored, because the refused send set it to 0.
            n = 1;
            EXPECT_EQ(itcp->vxItcpRecv(itcp, s, &byte, &n, 0, &code, sink), c.expect);
            EXPECT_EQ(itcp->vxItcpTlsContinue(itcp, s, &code, sink), c.expect);
        } else {
            // For "ok" the reversing server answers "ko", which shows that the connection carries
            // data and not only that the handshake ended.
            EXPECT_EQ(echo(s, "ok"), "ko\n");
        }
        vxObjectRelease(s);
    }
}

TEST_F(TlsTest, ClientWithoutHostIsRefused) {
    LoopbackListener listener;
    vxItcpSocket *s = newSocket();
    uint32_t code = 0;
    ASSERT_EQ(connect(s, "127.0.0.1", listener.port, &code), VX_OK);
    // The peer's end is taken so that the test can see whether any byte left the client.
    int peer = listener.acceptOne();
    TlsSetup setup;
    setup.withHost = false;
    vxItcpTlsParams p = setup.params();
    // This socket made the connection, so it is the client, and without a host there is no name to
    // check the certificate against. The refusal comes from the begin call itself.
    EXPECT_EQ(itcp->vxItcpTlsBegin(itcp, s, &p, &code, sink), VX_ITCP_E_TLS_NOHOST);
    // Nothing was sent, and nothing will be in plain text.
    EXPECT_EQ(readSome(peer, 1, 100), "");
    char byte = 'x';
    uint64_t n = 1;
    EXPECT_EQ(itcp->vxItcpSend(itcp, s, &byte, &n, 0, &code, sink), VX_ITCP_E_TLS_NOHOST);
    EXPECT_EQ(readSome(peer, 1, 100), "");
    // Beginning twice is refused without changing anything.
    EXPECT_EQ(itcp->vxItcpTlsBegin(itcp, s, &p, &code, sink), VX_E_INVALID);
    ::close(peer);
    vxObjectRelease(s);
}

TEST_F(TlsTest, OptionsAreCheckedAndApplied) {
    SServer server;
    ASSERT_TRUE(server.start(pki().dnsCert, pki().dnsKey));
    // Two cases need a closer look. With verification off, "wrong.example" is accepted, so the
    // name check goes together with the CA check. The CAPATH folder does contain ca.pem, but
    // OpenSSL looks certificates up there by hashed file names; the folder is valid, so the result
    // is an untrusted peer and not a configuration failure.
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> options;
        std::u16string host;
        vxStatus expect;
    } cases[] = {
        {"unknown name", {{"NOSUCHOPTION", "1"}}, u"localhost", VX_ITCP_E_TLS_CONFIG},
        {"bad VERIFY value", {{"VERIFY", "maybe"}}, u"localhost", VX_ITCP_E_TLS_CONFIG},
        {"CA file missing", {{"CAFILE", pki().dir + "/missing.pem"}}, u"localhost",
         VX_ITCP_E_TLS_CONFIG},
        {"verify off accepts an unknown CA", {{"verify", "off"}}, u"wrong.example", VX_OK},
        {"minimum TLS 1.3", {{"CAFILE", pki().caFile}, {"MINPROTOCOL", "TLS1.3"}}, u"localhost",
         VX_OK},
        {"bad MINPROTOCOL", {{"MINPROTOCOL", "SSL3"}}, u"localhost", VX_ITCP_E_TLS_CONFIG},
        {"CA folder without the CA", {{"CAPATH", pki().dir}}, u"localhost",
         VX_ITCP_E_TLS_UNTRUSTED},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new socket for each case, since a socket keeps the outcome of its handshake.
        vxItcpSocket *s = newSocket();
        TlsSetup setup;
        setup.host = c.host;
        for (auto &[name, value] : c.options) setup.option(name, value);
        uint32_t code = 0;
        // The helper connects before it begins TLS, so even the configuration failures happen on a
        // live connection, and the server must be ready for the next one afterwards.
        EXPECT_EQ(handshake(s, server.port, setup, true, &code), c.expect)
            << itcp->vxItcpErrorText(itcp, s);
        if (c.expect == VX_OK) {
            EXPECT_EQ(echo(s, "12"), "21\n");
        }
        vxObjectRelease(s);
    }
}

TEST_F(TlsTest, PeerThatNeverAnswersKeepsAskingToRead) {
    LoopbackListener listener;
    vxItcpSocket *s = newSocket();
    uint32_t code = 0;
    ASSERT_EQ(connect(s, "127.0.0.1", listener.port, &code), VX_OK);
    int peer = listener.acceptOne();
    ASSERT_GE(peer, 0);
    // Without this the begin call below would block, because the peer never answers.
    ASSERT_EQ(itcp->vxItcpSetOption(itcp, s, VX_ITCP_OPT_NONBLOCKING, 1), VX_OK);
    TlsSetup setup;
    setup.host = u"localhost";
    setup.option("CAFILE", pki().caFile);
    vxItcpTlsParams p = setup.params();
    EXPECT_EQ(itcp->vxItcpTlsBegin(itcp, s, &p, &code, sink), VX_ITCP_WANT_READ);
    // Up to 5 bytes within a second are enough as proof; the rest of the message stays unread in
    // the peer's socket.
    EXPECT_FALSE(readSome(peer, 5, 1000).empty());  // the client hello went out
    // Silence is not a failure: each round times out with VX_OK, and continuing without new bytes
    // gives the same request again.
    for (int i = 0; i < 3; ++i) {
        vxStatus st = 1;
        EXPECT_EQ(waitFor(s, VX_ITCP_WAIT_READABLE, 100, &st), 0u);
        EXPECT_EQ(st, VX_OK);
        EXPECT_EQ(itcp->vxItcpTlsContinue(itcp, s, &code, sink), VX_ITCP_WANT_READ);
    }
    // Data calls during the handshake ask the same, with no bytes.
    char buffer[8];
    uint64_t n = sizeof buffer;
    EXPECT_EQ(itcp->vxItcpRecv(itcp, s, buffer, &n, 0, &code, sink), VX_ITCP_WANT_READ);
    EXPECT_EQ(n, 0u);
    // The peer then drops the connection: a socket failure, not a hang.
    ::close(peer);
    // The close wakes the wait. Part of the client's message was still unread, so the kernel sends
    // a reset, and the engine has to report it as such.
    EXPECT_TRUE(waitFor(s, VX_ITCP_WAIT_READABLE, 5000));
    EXPECT_EQ(itcp->vxItcpTlsContinue(itcp, s, &code, sink), VX_ITCP_E_SOCKET);
    EXPECT_EQ(code, 10054u);
    vxObjectRelease(s);
}

TEST_F(TlsTest, PeerGoneWithoutCloseMessageIsAReset) {
    SServer server;
    ASSERT_TRUE(server.start(pki().dnsCert, pki().dnsKey));
    vxItcpSocket *s = newSocket();
    TlsSetup setup;
    setup.host = u"localhost";
    setup.option("CAFILE", pki().caFile);
    uint32_t code = 0;
    ASSERT_EQ(handshake(s, server.port, setup, true, &code), VX_OK);
    // A full exchange first, so that the failure below belongs to an established session and not
    // to its start.
    EXPECT_EQ(echo(s, "x1"), "1x\n");
    server.stop();  // the process ends: its socket closes without TLS's close
    std::string got;
    bool ended = false;
    // This is the opposite of a proper end of stream: had the receive said VX_OK with ended set, a
    // cut connection would pass for a complete message.
    EXPECT_EQ(recvUpTo(s, 1, &got, &code, &ended), VX_ITCP_E_SOCKET);
    EXPECT_FALSE(ended);
    EXPECT_EQ(code, 10054u);
    // A transport failure is the caller's to retry: its text is kept, not
    // reported on the sink.
    EXPECT_NE(std::string(itcp->vxItcpErrorText(itcp, s)).find("without the TLS close message"),
              std::string::npos);
    EXPECT_EQ(vxmkStatusCount(sink), 0u) << sinkText();
    vxObjectRelease(s);
}

TEST_F(TlsTest, SendToAGoneTlsPeerFailsWithoutSigpipe) {
    // Must exist before the first send, as in the plain socket test: the TLS path writes to the
    // socket by its own route and has to avoid the signal too.
    SigpipeCounter counter;
    SServer server;
    ASSERT_TRUE(server.start(pki().dnsCert, pki().dnsKey));
    vxItcpSocket *s = newSocket();
    TlsSetup setup;
    setup.host = u"localhost";
    setup.option("CAFILE", pki().caFile);
    uint32_t code = 0;
    // This handshake blocks, so the sends below block as well and never ask the caller to wait.
    ASSERT_EQ(handshake(s, server.port, setup, false, &code), VX_OK);
    server.stop();
    std::string block(16 * 1024, 'y');
    vxStatus st = VX_OK;
    // Early blocks may still fit into the kernel's buffer before the reset is seen, so the loop
    // sends until one fails. Each success is followed by a 1 ms pause.
    for (int i = 0; i < 200 && st == VX_OK; ++i) {
        uint64_t n = block.size();
        st = itcp->vxItcpSend(itcp, s, block.data(), &n, 0, &code, sink);
        if (st == VX_OK) usleep(1000);
    }
    EXPECT_EQ(st, VX_ITCP_E_SOCKET);
    EXPECT_TRUE(code == 10054 || code == 10053) << code;
    EXPECT_EQ(sigpipes.load(), 0);
    vxObjectRelease(s);
}

namespace {

// Each pointer that is not null holds one reference. The null defaults let release() be used on a
// pair that was only partly built.
struct Pair {
    vxItcpSocket *listener = nullptr, *client = nullptr, *served = nullptr;
};

}  // namespace

class TlsServerTest : public TlsTest {
protected:
    // Our own listener, a client connected to it and the accepted socket,
    // both ends non-blocking.
    bool makePair(Pair *p) {
        unsigned char address[VX_ITCP_ADDRESS_SIZE];
        uint32_t count = 1, code = 0;
        std::u16string host = u"127.0.0.1";
        // Here and below any non-zero status counts as failure.
        if (itcp->vxItcpMakeAddress(itcp, host.data(), host.size(), 0, 0, address, &count, 0))
            return false;
        p->listener = newSocket();
        uint16_t port = 0;
        // Evaluated from left to right and stopped at the first failure: the port can be read only
        // after the bind has chosen it, and the client can connect only once the socket listens.
        if (itcp->vxItcpBind(itcp, p->listener, address, 0, &code) ||
            itcp->vxItcpListen(itcp, p->listener, 0x7fffffff, &code) ||
            itcp->vxItcpLocalPort(itcp, p->listener, &port))
            return false;
        p->client = newSocket();
        // One thread can play both sides because the kernel completes the connection from the
        // listen queue; the accept then finds it waiting.
        if (connect(p->client, "127.0.0.1", port, &code)) return false;
        p->served = itcp->vxItcpAccept(itcp, p->listener, 1, &code, sink);
        if (!p->served) return false;
        // Switched last, so that the connect and the accept above could simply block.
        itcp->vxItcpSetOption(itcp, p->client, VX_ITCP_OPT_NONBLOCKING, 1);
        itcp->vxItcpSetOption(itcp, p->served, VX_ITCP_OPT_NONBLOCKING, 1);
        return true;
    }

    // The pointers are not reset, so a pair may be released only once.
    void release(Pair &p) {
        for (vxItcpSocket *s : {p.served, p.client, p.listener})
            if (s) vxObjectRelease(s);
    }

    // Runs both handshakes in turn until neither wants more.
    void handshakeBoth(Pair &p, TlsSetup &clientSetup, TlsSetup &serverSetup, vxStatus *clientSt,
                       vxStatus *serverSt) {
        uint32_t code = 0;
        // Both blocks point into the setups, which the caller keeps until the handshakes are over.
        vxItcpTlsParams cp = clientSetup.params(), sp = serverSetup.params();
        *clientSt = itcp->vxItcpTlsBegin(itcp, p.client, &cp, &code, sink);
        *serverSt = itcp->vxItcpTlsBegin(itcp, p.served, &sp, &code, sink);
        auto wants = [](vxStatus s) { return s == VX_ITCP_WANT_READ || s == VX_ITCP_WANT_WRITE; };
        // One thread runs both sides, so they must take turns: driving one to its end first would
        // wait for a peer that never gets to answer.
        for (int i = 0; i < 1000 && (wants(*clientSt) || wants(*serverSt)); ++i) {
            itcp->vxItcpWaitClear(itcp, waitSet);
            if (wants(*clientSt)) itcp->vxItcpWaitAdd(itcp, waitSet, p.client, VX_ITCP_WAIT_READABLE);
            if (wants(*serverSt)) itcp->vxItcpWaitAdd(itcp, waitSet, p.served, VX_ITCP_WAIT_READABLE);
            uint32_t count = 0;
            // The result is not looked at. After at most 100 ms each unfinished side is stepped
            // anyway, which also serves a side that wanted to write while the set watches only for
            // reading.
            itcp->vxItcpWait(itcp, waitSet, 100, &count);
            itcp->vxItcpWaitClear(itcp, waitSet);
            // A side that has finished is left alone, so its final status stays as it was while
            // the other catches up.
            if (wants(*clientSt)) *clientSt = itcp->vxItcpTlsContinue(itcp, p.client, &code, sink);
            if (wants(*serverSt)) *serverSt = itcp->vxItcpTlsContinue(itcp, p.served, &code, sink);
        }
    }

    TlsSetup serverSetup(const std::string &cert, const std::string &key) {
        TlsSetup s;
        s.withHost = false;  // the accepted side runs the server role
        // The server must prove who it is, so it needs a certificate and the key that belongs to
        // it.
        s.option("CERTFILE", cert).option("KEYFILE", key);
        return s;
    }
};

TEST_F(TlsServerTest, OwnServerAndOwnClient) {
    Pair p;
    ASSERT_TRUE(makePair(&p));
    TlsSetup client;
    client.host = u"localhost";
    client.option("CAFILE", pki().caFile);
    TlsSetup server = serverSetup(pki().dnsCert, pki().dnsKey);
    vxStatus cs = 1, ss = 1;
    handshakeBoth(p, client, server, &cs, &ss);
    ASSERT_EQ(cs, VX_OK) << itcp->vxItcpErrorText(itcp, p.client);
    ASSERT_EQ(ss, VX_OK) << itcp->vxItcpErrorText(itcp, p.served);

    uint32_t code = 0;
    // A TLS record holds at most 16384 bytes of data, so 100000 bytes need at least 7 records and
    // several receives.
    std::string big(100000, 'b');
    // Sends from a second thread, since both ends are non-blocking and the sender may have to wait
    // until the main thread has read. The writer owns code until the join; the reading loop uses
    // serverCode instead.
    std::thread writer([&] { EXPECT_EQ(sendAll(p.client, big, &code), VX_OK); });
    std::string got;
    uint32_t serverCode = 0;
    // recvUpTo waits with the fixture's set, which the writer thread also
    // uses: use a set of this thread.
    const uint64_t attributes[3] = {0, 0, 0};
    vxItcpWaitSet *mine = itcp->vxItcpNewWaitSet(itcp, attributes, sink);
    while (got.size() < big.size()) {
        char buffer[8192];
        uint64_t n = sizeof buffer;
        vxStatus st = itcp->vxItcpRecv(itcp, p.served, buffer, &n, 0, &serverCode, nullptr);
        // Appended before the status is examined. When the engine asks to wait, n is 0 and nothing
        // is added.
        got.append(buffer, n);
        if (st == VX_OK && n == 0) break;
        // More bytes may already be decrypted, so it reads again and waits only when the engine
        // asks for it.
        if (st == VX_OK) continue;
        ASSERT_TRUE(st == VX_ITCP_WANT_READ || st == VX_ITCP_WANT_WRITE) << std::hex << st;
        itcp->vxItcpWaitClear(itcp, mine);
        itcp->vxItcpWaitAdd(itcp, mine, p.served,
                            st == VX_ITCP_WANT_READ ? VX_ITCP_WAIT_READABLE : VX_ITCP_WAIT_WRITABLE);
        uint32_t count = 0;
        ASSERT_EQ(itcp->vxItcpWait(itcp, mine, 5000, &count), VX_OK);
        ASSERT_EQ(count, 1u);
    }
    // From here on code and the fixture's wait set belong to this thread alone again, and recvUpTo
    // below uses both.
    writer.join();
    itcp->vxItcpWaitClear(itcp, mine);
    vxObjectRelease(mine);
    // Checked apart from the contents, so that a short stream shows as two plain numbers.
    EXPECT_EQ(got.size(), big.size());
    EXPECT_EQ(got, big);

    // The client closes with TLS's close message: a real end of stream.
    EXPECT_EQ(itcp->vxItcpClose(itcp, p.client), VX_OK);
    bool ended = false;
    got.clear();
    // VX_OK with ended set is the answer for an orderly close; a connection that just breaks gives
    // VX_ITCP_E_SOCKET.
    EXPECT_EQ(recvUpTo(p.served, 1, &got, &code, &ended), VX_OK);
    EXPECT_TRUE(ended);
    release(p);
}

TEST_F(TlsServerTest, BytesHeldByTheEngineCountAsReadable) {
    Pair p;
    ASSERT_TRUE(makePair(&p));
    TlsSetup client;
    client.host = u"localhost";
    client.option("CAFILE", pki().caFile);
    TlsSetup server = serverSetup(pki().dnsCert, pki().dnsKey);
    vxStatus cs = 1, ss = 1;
    handshakeBoth(p, client, server, &cs, &ss);
    ASSERT_EQ(cs, VX_OK);
    ASSERT_EQ(ss, VX_OK);
    uint32_t code = 0;
    ASSERT_EQ(sendAll(p.served, "abcdef", &code), VX_OK);  // one record
    std::string got;
    // One byte of six is taken, but a record can only be decrypted as a whole, so the rest is
    // already out of the kernel's hands.
    ASSERT_EQ(recvUpTo(p.client, 1, &got, &code), VX_OK);
    ASSERT_EQ(got, "a");
    // The other five bytes sit decrypted in the engine, not in the socket.
    for (int i = 0; i < 5; ++i) {
        // With a time-out of 0 nothing new can arrive, so the wait has to ask the engine as well
        // as the socket. A wait on the socket alone would miss these bytes and could sleep
        // although data is there.
        EXPECT_EQ(waitFor(p.client, VX_ITCP_WAIT_READABLE, 0), VX_ITCP_WAIT_READ) << i;
        char c;
        uint64_t n = 1;
        ASSERT_EQ(itcp->vxItcpRecv(itcp, p.client, &c, &n, 0, &code, sink), VX_OK);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(c, "bcdef"[i]);
    }
    // After the last byte the socket must stop being reported readable, or a caller would spin on
    // it.
    EXPECT_EQ(waitFor(p.client, VX_ITCP_WAIT_READABLE, 50), 0u);
    release(p);
}

TEST_F(TlsServerTest, FullSendBufferAsksToWriteAndLosesNothing) {
    Pair p;
    ASSERT_TRUE(makePair(&p));
    // Small buffers, so the engine meets a full socket soon.
    ASSERT_EQ(itcp->vxItcpSetOption(itcp, p.client, VX_ITCP_OPT_SNDBUF, 16384), VX_OK);
    ASSERT_EQ(itcp->vxItcpSetOption(itcp, p.served, VX_ITCP_OPT_RCVBUF, 16384), VX_OK);
    TlsSetup client;
    client.host = u"localhost";
    client.option("CAFILE", pki().caFile);
    TlsSetup server = serverSetup(pki().dnsCert, pki().dnsKey);
    vxStatus cs = 1, ss = 1;
    handshakeBoth(p, client, server, &cs, &ss);
    ASSERT_EQ(cs, VX_OK);
    ASSERT_EQ(ss, VX_OK);

    // A stream whose every byte says where it stands.
    const size_t total = 4 * 1024 * 1024;
    std::string data(total, 0);
    // Makes lost, repeated or moved bytes visible. i * 7 alone would repeat every 256 bytes; i /
    // 251 shifts the pattern, so byte 0 is 0 while byte 256 is 1792 + 1, which is 1 after the
    // mask.
    for (size_t i = 0; i < total; ++i) data[i] = char((i * 7 + i / 251) & 0xff);
    size_t sent = 0;
    std::string got;
    int wantWrite = 0;
    uint32_t code = 0;
    // One thread plays both sides in turn. The limit on rounds only stops a loop that never
    // completes.
    for (int round = 0; round < 100000 && got.size() < total; ++round) {
        // Stays true only if this round neither sent nor received anything.
        bool blocked = true;
        if (sent < total) {
            uint64_t n = std::min<size_t>(total - sent, 65536);
            vxStatus st = itcp->vxItcpSend(itcp, p.client, data.data() + sent, &n, 0, &code, sink);
            if (st == VX_ITCP_WANT_WRITE) {
                // A send that asks to wait must claim no bytes. sent then stays put and the next
                // round offers the same block again; if part of it had gone out unreported, got
                // would hold it twice.
                ASSERT_EQ(n, 0u);
                ++wantWrite;
            } else {
                ASSERT_EQ(st, VX_OK) << std::hex << st;
                blocked = false;
            }
            sent += n;
        }
        // Drain some on the other side, as a slow reader would.
        for (int i = 0; i < 4; ++i) {
            // Four reads of 8192 bytes drain at most 32 KiB a round while up to 64 KiB are
            // offered, so the sender gets ahead and fills the buffers.
            char buffer[8192];
            uint64_t n = sizeof buffer;
            vxStatus st = itcp->vxItcpRecv(itcp, p.served, buffer, &n, 0, &code, sink);
            got.append(buffer, n);
            if (st == VX_ITCP_WANT_READ) break;
            ASSERT_EQ(st, VX_OK) << std::hex << st;
            ASSERT_NE(n, 0u) << "end of stream in the middle";
            blocked = false;
        }
        if (blocked) {
            // Neither side could move: wait (bounded) for TCP's window update.
            itcp->vxItcpWaitClear(itcp, waitSet);
            // Watched only while there is something left to send. Afterwards a writable client
            // would end each wait at once, and the loop would spin without waiting for the reader.
            if (sent < total) itcp->vxItcpWaitAdd(itcp, waitSet, p.client, VX_ITCP_WAIT_WRITABLE);
            itcp->vxItcpWaitAdd(itcp, waitSet, p.served, VX_ITCP_WAIT_READABLE);
            uint32_t count = 0;
            ASSERT_EQ(itcp->vxItcpWait(itcp, waitSet, 5000, &count), VX_OK);
            itcp->vxItcpWaitClear(itcp, waitSet);
            // No event within 5 s while both sides are stuck means that bytes were lost or a
            // wake-up was missed.
            ASSERT_NE(count, 0u) << "no progress after " << got.size() << " bytes";
        }
    }
    // Without at least one full buffer the test would not have reached the case it is for.
    EXPECT_GT(wantWrite, 0);
    ASSERT_EQ(got.size(), total);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 4 MiB.
    EXPECT_TRUE(got == data);
    release(p);
}

TEST_F(TlsServerTest, ServerWithoutCertificateIsAConfigurationFailure) {
    Pair p;
    ASSERT_TRUE(makePair(&p));
    TlsSetup server;
    server.withHost = false;
    vxItcpTlsParams sp = server.params();
    uint32_t code = 0;
    // Fails in the begin call, before the client has sent anything, so no handshake needs to be
    // driven.
    EXPECT_EQ(itcp->vxItcpTlsBegin(itcp, p.served, &sp, &code, sink), VX_ITCP_E_TLS_CONFIG);
    // The text must name the missing option, so that the user knows what to set.
    EXPECT_NE(std::string(itcp->vxItcpErrorText(itcp, p.served)).find("CERTFILE"),
              std::string::npos);
    // A key that does not belong to the certificate.
    Pair q;
    // A second pair, because TLS was already begun on p.served and another begin there is refused
    // whatever its options are.
    ASSERT_TRUE(makePair(&q));
    // Both files are readable and valid by themselves; only the pairing is wrong, which has to be
    // found before a client connects to it.
    TlsSetup wrongKey = serverSetup(pki().dnsCert, pki().ipKey);
    sp = wrongKey.params();
    EXPECT_EQ(itcp->vxItcpTlsBegin(itcp, q.served, &sp, &code, sink), VX_ITCP_E_TLS_CONFIG);
    release(p);
    release(q);
}

// The environment belongs to the whole process, so it is changed before the first thread starts
// and restored only after the last has been joined.
TEST_F(TlsServerTest, HandshakesOnManyThreadsAtOnce) {
    // The clients share the default context (trust from SSL_CERT_FILE).
    EnvGuard env("SSL_CERT_FILE", pki().caFile);
    constexpr int kThreads = 6;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The later rounds meet a default context that is already in use, while other threads
            // may be starting with it.
            for (int round = 0; round < 3; ++round) {
                // Each thread drives its own pair with its own wait set.
                unsigned char address[VX_ITCP_ADDRESS_SIZE];
                uint32_t count = 1, code = 0, status = 0;
                std::u16string host = u"127.0.0.1";
                itcp->vxItcpMakeAddress(itcp, host.data(), host.size(), 0, 0, address, &count, 0);
                vxItcpHints hints{2, 1, 6, 0, 0, 0};
                // No sink is passed here or below, since the fixture's sink would be shared by all
                // the threads.
                vxItcpSocket *l = itcp->vxItcpNewSocket(itcp, &hints, &status, nullptr, nullptr);
                vxItcpSocket *c = itcp->vxItcpNewSocket(itcp, &hints, &status, nullptr, nullptr);
                uint16_t port = 0;
                itcp->vxItcpBind(itcp, l, address, 0, &code);
                itcp->vxItcpListen(itcp, l, 16, &code);
                itcp->vxItcpLocalPort(itcp, l, &port);
                itcp->vxItcpConnect(itcp, c, host.data(), host.size(), 0, 0, 0, port, &code);
                vxItcpSocket *s = itcp->vxItcpAccept(itcp, l, 1, &code, nullptr);
                // The thread gives up without counting its rounds, so a failed setup shows in the
                // total at the end.
                if (!s) return;
                itcp->vxItcpSetOption(itcp, c, 7, 1);
                itcp->vxItcpSetOption(itcp, s, 7, 1);
                TlsSetup cs;
                cs.host = u"localhost";
                TlsSetup ss;
                ss.withHost = false;
                ss.option("CERTFILE", pki().dnsCert).option("KEYFILE", pki().dnsKey);
                vxItcpTlsParams cp = cs.params(), sp = ss.params();
                // Both sides only begin here; on non-blocking sockets neither waits for the other,
                // so one thread can start the two.
                vxStatus a = itcp->vxItcpTlsBegin(itcp, c, &cp, &code, nullptr);
                vxStatus b = itcp->vxItcpTlsBegin(itcp, s, &sp, &code, nullptr);
                const uint64_t attributes[3] = {0, 0, 0};
                vxItcpWaitSet *set = itcp->vxItcpNewWaitSet(itcp, attributes, nullptr);
                auto wants = [](vxStatus x) {
                    return x == VX_ITCP_WANT_READ || x == VX_ITCP_WANT_WRITE;
                };
                // Takes turns between the two sides as handshakeBoth does, but with this thread's
                // own set. At most 500 waits of 100 ms bound it to about 50 s.
                for (int i = 0; i < 500 && (wants(a) || wants(b)); ++i) {
                    itcp->vxItcpWaitClear(itcp, set);
                    itcp->vxItcpWaitAdd(itcp, set, c, VX_ITCP_WAIT_READABLE);
                    itcp->vxItcpWaitAdd(itcp, set, s, VX_ITCP_WAIT_READABLE);
                    uint32_t n = 0;
                    itcp->vxItcpWait(itcp, set, 100, &n);
                    if (wants(a)) a = itcp->vxItcpTlsContinue(itcp, c, &code, nullptr);
                    if (wants(b)) b = itcp->vxItcpTlsContinue(itcp, s, &code, nullptr);
                }
                // Carries the thread's number, so data that crosses over to another thread's
                // session is noticed.
                std::string message = "thread " + std::to_string(t);
                uint64_t n = message.size();
                // Stops at the first failure, so nothing is sent unless both handshakes succeeded.
                bool ok = a == VX_OK && b == VX_OK &&
                          itcp->vxItcpSend(itcp, c, message.data(), &n, 0, &code, nullptr) ==
                              VX_OK;
                std::string got;
                // The first waits may end with no data yet. A receive that asks to read again adds
                // 0 bytes, and the loop tries up to 100 times.
                for (int i = 0; ok && i < 100 && got.size() < message.size(); ++i) {
                    itcp->vxItcpWaitClear(itcp, set);
                    itcp->vxItcpWaitAdd(itcp, set, s, VX_ITCP_WAIT_READABLE);
                    uint32_t ready = 0;
                    itcp->vxItcpWait(itcp, set, 100, &ready);
                    char buffer[64];
                    uint64_t m = sizeof buffer;
                    vxStatus r = itcp->vxItcpRecv(itcp, s, buffer, &m, 0, &code, nullptr);
                    if (r != VX_OK && r != VX_ITCP_WANT_READ) ok = false;
                    got.append(buffer, m);
                }
                if (ok && got == message) good.fetch_add(1);
                // Drops the set's reference to the socket, so that the releases below are the last
                // ones.
                itcp->vxItcpWaitClear(itcp, set);
                vxObjectRelease(set);
                vxObjectRelease(s);
                vxObjectRelease(c);
                vxObjectRelease(l);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    // 6 threads with 3 rounds each must give 18; any failure on the way leaves the count lower.
    EXPECT_EQ(good.load(), kThreads * 3);
}
