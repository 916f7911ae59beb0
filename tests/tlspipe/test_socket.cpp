// The secure socket against real peers on 127.0.0.1: a plain listener of the
// test's own, `openssl s_server` with a throwaway CA, a relay that cuts a TLS
// record, and the module's own listening sockets.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"
#include "peers.h"

namespace tptest {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot upset the limits checked by the
// tests.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Posts an event from another thread after a delay.
std::thread postLater(vxmkEvent *event, int ms) {
    // The event is captured as a bare pointer. The returned thread must be joined before the
    // socket or handle that holds the event is released.
    return std::thread([event, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        moduleKernel->eventPost(event, 1);
    });
}

// A peer connection accepted by a plain listener, closed at the end.
struct Peer {
    // A value of -1 means there is nothing to close, so a test that closes the descriptor itself
    // sets it back to -1.
    int fd = -1;
    ~Peer() {
        if (fd >= 0) ::close(fd);
    }
};

class TlsPipeSocket : public TlsPipeTest {
protected:
    // A plain client connected to the listener, and the peer's end.
    tlsPipe *connectPlain(PlainListener &listener, Peer &peer) {
        tlsPipe *s = client(false);
        if (!s) return nullptr;
        uint32_t code = 99;
        // The system completes the connection into the listener's queue, so connecting first and
        // accepting afterwards works on one thread.
        EXPECT_EQ(VX_OK, s->tlsPipeConnect(s, "127.0.0.1", listener.port, &code, nullptr));
        peer.fd = listener.acceptOne();
        EXPECT_GE(peer.fd, 0);
        return s;
    }
};

// ---- plain connections ---------------------------------------------------------

TEST_F(TlsPipeSocket, WritesAllAndReadsExactlyAcrossSplitWrites) {
    PlainListener listener;
    Peer peer;
    tlsPipe *s = connectPlain(listener, peer);
    ASSERT_NE(nullptr, s);

    const std::string request(300000, 'q');  // more than one send buffer's worth
    // Reading runs on a second thread because the write returns only after all its bytes are
    // handed over, and with nobody reading it could wait without end.
    std::thread reader([&] { EXPECT_EQ(request, readSome(peer.fd, request.size(), 10000)); });
    EXPECT_EQ(VX_OK, s->tlsPipeWrite(s, request.data(), request.size(), nullptr));
    reader.join();

    // 10 bytes that arrive as 4 and 6.
    std::thread writer([&] {
        // The pause makes it likely that the reader sees 4 bytes first. It must then keep waiting
        // for the other 6 and not return early.
        writeAll(peer.fd, "abcd");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writeAll(peer.fd, "efghij");
    });
    char buffer[10] = {};
    EXPECT_EQ(VX_OK, s->tlsPipeRead(s, buffer, 10, nullptr));
    writer.join();
    EXPECT_EQ("abcdefghij", std::string(buffer, 10));

    // One byte at a time, as header lines are read.
    writeAll(peer.fd, "HTTP/1.1");
    std::string line;
    for (int i = 0; i < 8; ++i) {
        // Each call takes one byte and must leave the rest of the 8 for the calls that follow.
        char c = 0;
        ASSERT_EQ(VX_OK, s->tlsPipeRead(s, &c, 1, nullptr));
        line += c;
    }
    EXPECT_EQ("HTTP/1.1", line);
    release(s);
}

TEST_F(TlsPipeSocket, ZeroLengthsAnswerAtOnce) {
    PlainListener listener;
    Peer peer;
    tlsPipe *s = connectPlain(listener, peer);
    ASSERT_NE(nullptr, s);
    s->timeoutMs = 20000;  // a wait here would be a failure; keep it bounded
    const auto start = Clock::now();
    // With a length of 0 the buffer may be null, and the read must not wait although the peer has
    // sent nothing.
    EXPECT_EQ(VX_OK, s->tlsPipeRead(s, nullptr, 0, nullptr));
    EXPECT_EQ(VX_OK, s->tlsPipeWrite(s, nullptr, 0, nullptr));
    EXPECT_LT(secondsSince(start), 2.0);
    release(s);
}

// A read answers success only for the full length. Here 4 of 10 bytes arrive before the peer
// closes, and the result is a reset, not a short read.
TEST_F(TlsPipeSocket, PeerClosingGivesConnectionReset) {
    PlainListener listener;
    Peer peer;
    tlsPipe *s = connectPlain(listener, peer);
    ASSERT_NE(nullptr, s);
    s->timeoutMs = 20000;
    writeAll(peer.fd, "1234");
    ::close(peer.fd);
    // Keeps the destructor of Peer from closing the same descriptor number a second time.
    peer.fd = -1;
    char buffer[10];
    EXPECT_EQ(TLSPIPE_CONNRESET, s->tlsPipeRead(s, buffer, 10, nullptr));
    release(s);
}

TEST_F(TlsPipeSocket, WriteWithPostedAbortSendsNothing) {
    PlainListener listener;
    Peer peer;
    tlsPipe *s = connectPlain(listener, peer);
    ASSERT_NE(nullptr, s);
    // This one post ends both the write and the later read, so a call that reports the abort
    // leaves the event posted.
    moduleKernel->eventPost(s->abortEvent, 1);
    EXPECT_EQ(TLSPIPE_ABORTED, s->tlsPipeWrite(s, "hello", 5, nullptr));
    // The abort is looked at before any byte is sent, so the peer must stay silent for the whole
    // 300 ms.
    EXPECT_EQ(0u, bytesWithin(peer.fd, 300));
    // Bytes waiting do not hold off a posted abort on a read either.
    writeAll(peer.fd, "waiting");
    char buffer[7];
    EXPECT_EQ(TLSPIPE_ABORTED, s->tlsPipeRead(s, buffer, sizeof buffer, nullptr));
    release(s);
}

TEST_F(TlsPipeSocket, RefusedPort) {
    tlsPipe *s = client(false);
    ASSERT_NE(nullptr, s);
    s->timeoutMs = 20000;
    uint32_t code = 0;
    // Nobody listens on this port, so the system refuses the connection at once instead of letting
    // it time out.
    const vxStatus st = s->tlsPipeConnect(s, "127.0.0.1", freePort(), &code, nullptr);
    EXPECT_EQ(VX_WSA_ECONNREFUSED, code);
    // Refused while connecting (the usual case on loopback) or at once.
    EXPECT_TRUE(st == TLSPIPE_CONNREFUSED || st == VX_ITCP_E_SOCKET) << std::hex << st;
    release(s);
}

TEST_F(TlsPipeSocket, UnknownHostKeepsTheServiceCode) {
    tlsPipe *s = client(false);
    ASSERT_NE(nullptr, s);
    uint32_t code = 0;
    // The top-level name invalid is reserved and does not resolve. A machine without a reachable
    // name server gives the second code instead, so both are accepted.
    EXPECT_EQ(VX_ITCP_E_SOCKET, s->tlsPipeConnect(s, "no-such-host.invalid", 80, &code, nullptr));
    EXPECT_TRUE(code == VX_WSA_HOST_NOT_FOUND || code == VX_WSA_TRY_AGAIN) << code;
    release(s);
}

TEST_F(TlsPipeSocket, SilentPeerReadEndsByAbortFromAnotherThread) {
    PlainListener listener;
    Peer peer;
    tlsPipe *s = connectPlain(listener, peer);
    ASSERT_NE(nullptr, s);
    // No time-out: only the abort event ends the wait.  A watchdog closes
    // the peer after 10 s so a broken abort fails instead of hanging.
    std::atomic<bool> finished{false};
    std::atomic<bool> fired{false};
    std::thread watchdog([&] {
        // Short sleeps let the watchdog end soon after the read does. A single sleep of 10 s would
        // hold up its join in a good run.
        for (int i = 0; i < 100 && !finished; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) {
            // Set before the peer is shut down, so the failure message can tell that the watchdog
            // and not the abort ended the read.
            fired = true;
            ::shutdown(peer.fd, SHUT_RDWR);
        }
    });
    std::thread poster = postLater(s->abortEvent, 300);
    const auto start = Clock::now();
    char buffer[4];
    const vxStatus st = s->tlsPipeRead(s, buffer, 4, nullptr);
    const double took = secondsSince(start);
    // Must come before the watchdog is joined, or the join would wait out the full 10 s.
    finished = true;
    EXPECT_EQ(TLSPIPE_ABORTED, st) << std::hex << st << (fired ? " (the watchdog ended it)" : "");
    poster.join();
    watchdog.join();
    EXPECT_LT(took, 2.0) << "the abort must end the wait within about one step";
    release(s);
}

TEST_F(TlsPipeSocket, TimeoutsEndSilentWaits) {
    PlainListener listener;
    Peer peer;
    tlsPipe *s = connectPlain(listener, peer);
    ASSERT_NE(nullptr, s);
    // The same socket goes through all four waits, so a time-out must leave it usable for the next
    // read. The new value takes effect with the next call.
    for (uint32_t timeout : {5u, 10u, 300u, 1200u}) {
        s->timeoutMs = timeout;
        const auto start = Clock::now();
        char c;
        EXPECT_EQ(TLSPIPE_TIMEDOUT, s->tlsPipeRead(s, &c, 1, nullptr)) << timeout;
        EXPECT_LT(secondsSince(start), 10.0) << timeout;
    }
    release(s);
}

TEST_F(TlsPipeSocket, ConnectThatNeverCompletesEndsByAbort) {
    // A listener whose queue is full drops further connection requests, so
    // the connect stays in progress.
    PlainListener listener(0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        // Non-blocking sockets return from connect at once, so filling the queue cannot hang the
        // test itself. Their results are not needed.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(listener.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // Gives the system time to work through the fillers, so the queue is full before the socket
    // under test tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tlsPipe *s = client(false);
    ASSERT_NE(nullptr, s);
    s->timeoutMs = 20000;
    std::thread poster = postLater(s->abortEvent, 300);
    const auto start = Clock::now();
    uint32_t code = 0;
    const vxStatus st = s->tlsPipeConnect(s, "127.0.0.1", listener.port, &code, nullptr);
    const double took = secondsSince(start);
    poster.join();
    // The fillers must stay open during both connects to keep the queue full. This object closes
    // them on the way out, also when the test is skipped.
    struct Closer {
        std::vector<int> &fds;
        ~Closer() {
            for (int fd : fds) ::close(fd);
        }
    } closer{fillers};
    // How a full queue behaves depends on the system. If the connect got through, there is no wait
    // to test.
    if (st == VX_OK) {
        release(s);
        GTEST_SKIP() << "this system completed the connection despite the full queue";
    }
    EXPECT_EQ(TLSPIPE_ABORTED, st) << std::hex << st;
    EXPECT_LT(took, 2.0);
    release(s);

    // The same wait with a time-out instead.
    s = client(false);
    // A new socket brings its own abort handle. The old one has been posted and would end this
    // connect before the time-out could.
    s->timeoutMs = 300;
    const auto again = Clock::now();
    EXPECT_EQ(TLSPIPE_TIMEDOUT, s->tlsPipeConnect(s, "127.0.0.1", listener.port, &code, nullptr));
    EXPECT_LT(secondsSince(again), 5.0);
    release(s);
}

TEST_F(TlsPipeSocket, CloseThenWriteFails) {
    PlainListener listener;
    Peer peer;
    tlsPipe *s = connectPlain(listener, peer);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(VX_OK, s->tlsPipeClose(s, 1));
    // The exact status is left open. What matters is that a closed socket does not report bytes as
    // sent.
    EXPECT_NE(VX_OK, s->tlsPipeWrite(s, "x", 1, nullptr));
    EXPECT_EQ(VX_OK, s->tlsPipeClose(s, 0)) << "closing twice answers 0";
    release(s);
}

// ---- the abort handle -------------------------------------------------------------

TEST_F(TlsPipeSocket, AbortHandles) {
    // Follows the reference counts as a handle is given to a socket, replaced and removed. The
    // test keeps one reference of its own to each handle throughout.
    VXHandleInstance *mine = newHandle();
    ASSERT_NE(nullptr, mine);
    tlsPipe *s = client(false, nullptr, mine);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(mine, s->abortHandle);
    EXPECT_EQ(mine->event, s->abortEvent);
    EXPECT_EQ(2u, mine->header.refCount) << "the socket holds a reference of its own";

    // Another object is refused and the handle stays.
    vxStatus st = 0;
    // A valid object of another type, so the refusal must come from checking the type and not from
    // a null or broken pointer.
    VXData *data = tp->instance->vxInstanceNewData(tp->instance, pool, "x", 1, 0, 1, &st);
    EXPECT_EQ(VX_E_INVALID, s->tlsPipeSetAbortEvent(s, reinterpret_cast<VXHandleInstance *>(data)));
    EXPECT_EQ(mine, s->abortHandle);

    VXHandleInstance *next = newHandle();
    EXPECT_EQ(VX_OK, s->tlsPipeSetAbortEvent(s, next));
    // The exchange gives back the old handle, from 2 to 1, and takes a reference to the new one,
    // from 1 to 2.
    EXPECT_EQ(1u, mine->header.refCount);
    EXPECT_EQ(2u, next->header.refCount);
    EXPECT_EQ(next->event, s->abortEvent);

    // Null is allowed and leaves the socket without an abort handle. Its reference to the last one
    // is given back.
    EXPECT_EQ(VX_OK, s->tlsPipeSetAbortEvent(s, nullptr));
    EXPECT_EQ(nullptr, s->abortHandle);
    EXPECT_EQ(nullptr, s->abortEvent);
    EXPECT_EQ(1u, next->header.refCount);

    // A creator handing something else than a handle gets nothing.
    uint32_t status = 0;
    EXPECT_EQ(nullptr, tp->tlsPipeNewClientWithAbort(tp, pool, 0, nullptr, &kIpv4Hints,
                                                     reinterpret_cast<VXHandleInstance *>(data),
                                                     &status, nullptr, "x"));
    // The status started at 0, so the creator must have written the error itself besides returning
    // null.
    EXPECT_EQ(VX_E_INVALID, status);

    release(s);
    release(data);
    release(mine);
    release(next);
}

TEST_F(TlsPipeSocket, SharedHandleAbortsEverySocket) {
    VXHandleInstance *shared = newHandle();
    PlainListener listener;
    Peer p1, p2;
    tlsPipe *a = client(false, nullptr, shared);
    tlsPipe *b = client(false, nullptr, shared);
    uint32_t code;
    ASSERT_EQ(VX_OK, a->tlsPipeConnect(a, "127.0.0.1", listener.port, &code, nullptr));
    // Each connection is accepted before the next is opened, so p1 belongs to a and p2 to b.
    p1.fd = listener.acceptOne();
    ASSERT_EQ(VX_OK, b->tlsPipeConnect(b, "127.0.0.1", listener.port, &code, nullptr));
    p2.fd = listener.acceptOne();
    // Far longer than the 300 ms until the post, these time-outs only keep a broken abort from
    // hanging the test.
    a->timeoutMs = b->timeoutMs = 20000;
    // The second read runs on its own thread so that both sockets can be waiting when the event is
    // posted.
    auto other = std::async(std::launch::async, [&] {
        char c;
        return b->tlsPipeRead(b, &c, 1, nullptr);
    });
    // One post has to end both reads, so neither socket may use it up before the other has seen
    // it.
    std::thread poster = postLater(shared->event, 300);
    char c;
    EXPECT_EQ(TLSPIPE_ABORTED, a->tlsPipeRead(a, &c, 1, nullptr));
    EXPECT_EQ(TLSPIPE_ABORTED, other.get());
    poster.join();
    release(a);
    release(b);
    // Only the test's own reference is left once both sockets have given back theirs.
    EXPECT_EQ(1u, shared->header.refCount);
    release(shared);
}

// ---- TLS against openssl s_server ----------------------------------------------------

class TlsPipeTls : public TlsPipeSocket {
protected:
    void SetUp() override {
        TlsPipeSocket::SetUp();
        // A fatal assertion in the base class returns only from the base SetUp. Without this check
        // the code would go on with a fixture that is half set up.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pki().ok) << "could not make the test certificates";
    }

    // A TLS client of the test CA connected to the server's port by name.
    tlsPipe *tlsClient(unsigned short port, const char *host, vxStatus expect) {
        tlsPipeOptions *o = trustOptions(pki().caFile);
        tlsPipe *s = client(true, o);
        // The socket made its own clone when it was created, so the list can go before the
        // handshake that needs it.
        o->tlsPipeOptionsDestroy(o);
        if (!s) return nullptr;
        s->timeoutMs = 20000;
        uint32_t code = 0;
        // The socket is returned even when the connect failed as expected, so that tests can check
        // how it behaves afterwards. The caller releases it.
        EXPECT_EQ(expect, s->tlsPipeConnect(s, host, port, &code, nullptr)) << host;
        return s;
    }

    // The server answers a line with its characters reversed and the newline still last: hello
    // becomes olleh. A correct answer shows that data went through the server and came back
    // decrypted.
    void expectEcho(tlsPipe *s, const std::string &line, const std::string &reversed) {
        ASSERT_EQ(VX_OK, s->tlsPipeWrite(s, line.data(), line.size(), nullptr));
        std::string got(reversed.size(), '\0');
        ASSERT_EQ(VX_OK, s->tlsPipeRead(s, got.data(), got.size(), nullptr));
        EXPECT_EQ(reversed, got);
    }
};

TEST_F(TlsPipeTls, ClientHandshakeWithTrustedCertificate) {
    SServer server;
    ASSERT_TRUE(server.start(pki().dnsCert, pki().dnsKey));
    tlsPipe *s = tlsClient(server.port, "localhost", VX_OK);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1, s->useSSL);
    expectEcho(s, "hello\n", "olleh\n");
    // Header lines are read one byte per call: bytes held inside the engine
    // must count as readable.
    ASSERT_EQ(VX_OK, s->tlsPipeWrite(s, "abcdef\n", 7, nullptr));
    std::string got;
    for (int i = 0; i < 7; ++i) {
        char c;
        ASSERT_EQ(VX_OK, s->tlsPipeRead(s, &c, 1, nullptr));
        got += c;
    }
    EXPECT_EQ("fedcba\n", got);
    // The missing host does not matter here. On a connection without TLS the same call is refused
    // with VX_ITCP_E_TLS_NOHOST.
    EXPECT_EQ(VX_OK, s->tlsPipeStartTLS(s, nullptr, nullptr)) << "TLS already runs";
    release(s);
}

TEST_F(TlsPipeTls, SilentTlsPeerReadEndsByAbort) {
    SServer server;
    ASSERT_TRUE(server.start(pki().dnsCert, pki().dnsKey));
    tlsPipe *s = tlsClient(server.port, "localhost", VX_OK);
    ASSERT_NE(nullptr, s);
    // The server sends nothing but what the engine keeps to itself
    // (session tickets): the read waits until the abort comes.
    std::thread poster = postLater(s->abortEvent, 300);
    const auto start = Clock::now();
    char c;
    EXPECT_EQ(TLSPIPE_ABORTED, s->tlsPipeRead(s, &c, 1, nullptr));
    // The time-out set by tlsClient is 20 s, so ending within 2 s points to the abort.
    EXPECT_LT(secondsSince(start), 2.0);
    poster.join();
    release(s);
}

TEST_F(TlsPipeTls, WrongNameAndUntrustedCaAreRefused) {
    SServer good;
    ASSERT_TRUE(good.start(pki().dnsCert, pki().dnsKey));
    // The certificate names localhost, not the address.
    tlsPipe *s = tlsClient(good.port, "127.0.0.1", VX_ITCP_E_TLS_NAME);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(VX_ITCP_E_TLS_NAME, s->tlsPipeWrite(s, "x\n", 2, nullptr))
        << "nothing goes out after a refused handshake";
    // The socket remembers the failed handshake and repeats its status, so this is neither a new
    // attempt nor taken for TLS that already runs.
    EXPECT_EQ(VX_ITCP_E_TLS_NAME, s->tlsPipeStartTLS(s, nullptr, nullptr));
    release(s);

    SServer stranger;
    ASSERT_TRUE(stranger.start(pki().strangerCert, pki().strangerKey));
    // Here the name matches what was asked for and the issuer is the problem, so the two refusals
    // must give different statuses.
    s = tlsClient(stranger.port, "localhost", VX_ITCP_E_TLS_UNTRUSTED);
    release(s);
}

TEST_F(TlsPipeTls, StartTlsOnAnOpenTunnel) {
    SServer server;
    ASSERT_TRUE(server.start(pki().dnsCert, pki().dnsKey));
    tlsPipeOptions *o = trustOptions(pki().caFile);
    // The socket starts without TLS but still receives the options, because the later handshake
    // needs the CA file from them.
    tlsPipe *s = client(false, o);
    o->tlsPipeOptionsDestroy(o);
    s->timeoutMs = 20000;
    uint32_t code;
    ASSERT_EQ(VX_OK, s->tlsPipeConnect(s, "127.0.0.1", server.port, &code, nullptr));
    EXPECT_EQ(0, s->useSSL);
    VXString *host = text16("localhost");
    ASSERT_EQ(VX_OK, s->tlsPipeStartTLS(s, host, nullptr));
    EXPECT_EQ(1, s->useSSL);
    expectEcho(s, "tunnel\n", "lennut\n");
    // A second start answers success and must leave the running session alone, which the next echo
    // confirms.
    EXPECT_EQ(VX_OK, s->tlsPipeStartTLS(s, host, nullptr));
    expectEcho(s, "again\n", "niaga\n");
    release(host);
    release(s);
}

// The connection itself stays open after the failed handshake, so the socket has to keep refusing
// on its own. A caller that ignores the error must not end up sending plain text.
TEST_F(TlsPipeTls, FailedStartTlsIsNeverRetriedIntoPlainText) {
    SServer server;
    ASSERT_TRUE(server.start(pki().dnsCert, pki().dnsKey));
    tlsPipeOptions *o = trustOptions(pki().caFile);
    tlsPipe *s = client(false, o);
    o->tlsPipeOptionsDestroy(o);
    s->timeoutMs = 20000;
    uint32_t code;
    ASSERT_EQ(VX_OK, s->tlsPipeConnect(s, "127.0.0.1", server.port, &code, nullptr));
    VXString *wrong = text16("wrong.example");
    EXPECT_EQ(VX_ITCP_E_TLS_NAME, s->tlsPipeStartTLS(s, wrong, nullptr));
    EXPECT_EQ(0, s->useSSL) << "TLS is on only after a handshake that succeeded";
    // The retry must give the same name error. Success here would let the caller believe that the
    // connection is protected.
    EXPECT_EQ(VX_ITCP_E_TLS_NAME, s->tlsPipeStartTLS(s, wrong, nullptr)) << "a retry fails too";
    EXPECT_EQ(0, s->useSSL);
    EXPECT_NE(VX_OK, s->tlsPipeWrite(s, "secret\n", 7, nullptr));
    release(wrong);
    release(s);
}

TEST_F(TlsPipeTls, ClientStartWithoutHostIsRefused) {
    PlainListener listener;
    Peer peer;
    tlsPipe *s = connectPlain(listener, peer);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(VX_ITCP_E_TLS_NOHOST, s->tlsPipeStartTLS(s, nullptr, nullptr));
    VXString *empty = text16("");
    // An empty host counts as no host, because there would be no name to check the certificate
    // against.
    EXPECT_EQ(VX_ITCP_E_TLS_NOHOST, s->tlsPipeStartTLS(s, empty, nullptr));
    release(empty);
    EXPECT_EQ(0, s->useSSL);
    // The refusal has to come before any handshake byte is sent, so the connection is still
    // untouched.
    EXPECT_EQ(0u, bytesWithin(peer.fd, 200)) << "no handshake was started";
    release(s);
}

TEST_F(TlsPipeTls, SilentServerHandshakeEndsByAbortOrTimeout) {
    PlainListener listener;  // accepts, then never answers the client hello
    tlsPipeOptions *o = trustOptions(pki().caFile);
    // The first round ends the handshake by abort after 300 ms and the second by a time-out of 500
    // ms. Both sockets are built from the same options list.
    for (int round = 0; round < 2; ++round) {
        tlsPipe *s = client(true, o);
        ASSERT_NE(nullptr, s);
        std::thread poster;
        if (round == 0) {
            s->timeoutMs = 20000;
            poster = postLater(s->abortEvent, 300);
        } else {
            s->timeoutMs = 500;
        }
        std::atomic<bool> done{false};
        // The connection is accepted and held open without an answer. If it were closed, the
        // client would see a reset instead of silence.
        std::thread acceptor([&] {
            Peer peer;
            peer.fd = listener.acceptOne();
            for (int i = 0; i < 100 && !done; ++i)  // holds the connection open, at most 5 s
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        const auto start = Clock::now();
        uint32_t code = 0;
        const vxStatus st = s->tlsPipeConnect(s, "localhost", listener.port, &code, nullptr);
        const double took = secondsSince(start);
        EXPECT_EQ(round == 0 ? TLSPIPE_ABORTED : TLSPIPE_TIMEDOUT, st) << std::hex << st;
        // One limit serves both rounds, as 300 ms and 500 ms lie well below it.
        EXPECT_LT(took, 2.0);
        EXPECT_NE(VX_OK, s->tlsPipeWrite(s, "x", 1, nullptr)) << "a cut-off handshake carries nothing";
        // Lets the acceptor stop holding the connection. It has to be set before the join, which
        // would otherwise take up to 5 s.
        done = true;
        if (poster.joinable()) poster.join();
        acceptor.join();
        release(s);
    }
    o->tlsPipeOptionsDestroy(o);
}

TEST_F(TlsPipeTls, PeerClosingMidRecord) {
    // Our own TLS listener behind a relay that cuts the stream mid-record.
    tlsPipeOptions *server = newOptions();
    server->tlsPipeOptionsSetStrings(server, "CERTFILE", pki().dnsCert.c_str());
    server->tlsPipeOptionsSetStrings(server, "KEYFILE", pki().dnsKey.c_str());
    tlsPipe *listener = nullptr;
    uint16_t port = 0;
    uint32_t code = 0;
    // With both ports 0 the system picks one and reports it through port, which the relay then
    // uses as its target.
    ASSERT_EQ(VX_OK, tp->tlsPipeListen(tp, pool, 1, server, &kIpv4Hints, nullptr, 0, 0, &port,
                                       nullptr, nullptr, &code, &listener, nullptr));
    listener->timeoutMs = 20000;
    CuttingRelay relay(port);
    ASSERT_NE(0, relay.port);

    tlsPipe *accepted = nullptr;
    // A TLS handshake needs both ends to act in turn. On one thread the client would wait for a
    // server that has not been started yet.
    auto serverSide = std::async(std::launch::async, [&] {
        return listener->tlsPipeAccept(listener, pool, &accepted, &code, nullptr);
    });
    tlsPipe *s = tlsClient(relay.port, "localhost", VX_OK);
    // Waiting for the result also makes the accepted pointer, written by the other thread, ready
    // to read here.
    ASSERT_EQ(VX_OK, serverSide.get());
    ASSERT_NE(nullptr, accepted);
    ASSERT_NE(nullptr, s);

    // Whole records pass...
    ASSERT_EQ(VX_OK, accepted->tlsPipeWrite(accepted, "ping", 4, nullptr));
    char four[4];
    ASSERT_EQ(VX_OK, s->tlsPipeRead(s, four, 4, nullptr));
    EXPECT_EQ("ping", std::string(four, 4));
    // ...then a record is cut after 10 bytes and the relay hangs up.
    relay.cut();
    // The record is longer than 1000 bytes, and 10 of them get through: the 5-byte record header
    // and 5 bytes of its body. The client knows a record has begun but can never complete it.
    const std::string big(1000, 'z');
    ASSERT_EQ(VX_OK, accepted->tlsPipeWrite(accepted, big.data(), big.size(), nullptr));
    std::string got(big.size(), '\0');
    // None of the cut record may be handed out as data, and the lost connection must be reported
    // as a reset.
    EXPECT_EQ(TLSPIPE_CONNRESET, s->tlsPipeRead(s, got.data(), got.size(), nullptr));
    EXPECT_TRUE(relay.cutDone);

    release(s);
    release(accepted);
    release(listener);
    server->tlsPipeOptionsDestroy(server);
}

// ---- listening sockets ----------------------------------------------------------------

TEST_F(TlsPipeTls, ListenOnARangeSkipsATakenPortAndServesTls) {
    // Three free ports in a row are needed, so that the port after the taken one can be expected
    // to be free.
    const unsigned short base = freePortRun();
    ASSERT_NE(0, base);
    uint32_t code = 0;
    uint16_t port = 0;
    // The first port of the range is taken by a single-port listener.
    tlsPipe *taken = nullptr;
    // An end port of 0 asks for exactly the first port and not for a range.
    ASSERT_EQ(VX_OK, tp->tlsPipeListen(tp, pool, 0, nullptr, &kIpv4Hints, nullptr, base, 0, &port,
                                       nullptr, nullptr, &code, &taken, nullptr));
    EXPECT_EQ(base, port);

    tlsPipeOptions *server = newOptions();
    server->tlsPipeOptionsSetStrings(server, "CERTFILE", pki().dnsCert.c_str());
    server->tlsPipeOptionsSetStrings(server, "KEYFILE", pki().dnsKey.c_str());
    tlsPipe *listener = nullptr;
    alignas(16) uint8_t address[VX_ITCP_ADDRESS_SIZE] = {};
    // The value matches neither address family, so the check below fails if the kind is not
    // written.
    uint32_t kind = 99;
    port = 0;
    ASSERT_EQ(VX_OK, tp->tlsPipeListen(tp, pool, 1, server, &kIpv4Hints, nullptr, base,
                                       uint16_t(base + 3), &port, address, &kind, &code,
                                       &listener, nullptr));
    // The end port is not part of the range. With base at 40000 the range is 40000 to 40002. The
    // first is taken, so the listener must get 40001.
    EXPECT_EQ(base + 1, port);
    EXPECT_TRUE(kind == VX_ITCP_AF_INET6 || kind == VX_ITCP_AF_INET) << kind;
    // The address and the kind are reported separately, and asking the service about the address
    // must give the same kind.
    EXPECT_EQ(kind, tp->itcp->vxItcpAddressKind(tp->itcp, address));
    ASSERT_NE(nullptr, listener);
    EXPECT_EQ(1, listener->useSSL);
    listener->timeoutMs = 20000;

    tlsPipe *accepted = nullptr;
    auto serverSide = std::async(std::launch::async, [&] {
        // The thread uses a code variable of its own, so it does not share one with the test
        // thread.
        uint32_t c = 0;
        return listener->tlsPipeAccept(listener, pool, &accepted, &c, nullptr);
    });
    tlsPipe *s = tlsClient(port, "localhost", VX_OK);
    ASSERT_EQ(VX_OK, serverSide.get());
    ASSERT_NE(nullptr, accepted);
    EXPECT_EQ(1, accepted->useSSL);
    EXPECT_EQ(1, accepted->accepted);
    ASSERT_NE(nullptr, accepted->options);
    // An accepted socket carries the options of its listener, here recognised by the certificate
    // entry that the client's list does not have.
    EXPECT_TRUE(accepted->options->tlsPipeOptionsHas(accepted->options, u"CERTFILE"));

    ASSERT_EQ(VX_OK, s->tlsPipeWrite(s, "question", 8, nullptr));
    char got[8];
    ASSERT_EQ(VX_OK, accepted->tlsPipeRead(accepted, got, 8, nullptr));
    EXPECT_EQ("question", std::string(got, 8));
    ASSERT_EQ(VX_OK, accepted->tlsPipeWrite(accepted, "answer", 6, nullptr));
    ASSERT_EQ(VX_OK, s->tlsPipeRead(s, got, 6, nullptr));
    EXPECT_EQ("answer", std::string(got, 6));

    release(s);
    release(accepted);
    release(listener);
    release(taken);
    server->tlsPipeOptionsDestroy(server);
}

TEST_F(TlsPipeTls, WriteToAPeerThatNeverReadsEndsByAbort) {
    // The peer's side is the module's own TLS server, which takes the
    // handshake and then reads nothing: the client's write fills the
    // buffers and waits (in the TLS engine's continuation or for room in
    // the send buffer) until the abort comes from another thread.
    tlsPipeOptions *server = newOptions();
    server->tlsPipeOptionsSetStrings(server, "CERTFILE", pki().dnsCert.c_str());
    server->tlsPipeOptionsSetStrings(server, "KEYFILE", pki().dnsKey.c_str());
    tlsPipe *listener = nullptr;
    uint16_t port = 0;
    uint32_t code = 0;
    ASSERT_EQ(VX_OK, tp->tlsPipeListen(tp, pool, 1, server, &kIpv4Hints, nullptr, 0, 0, &port,
                                       nullptr, nullptr, &code, &listener, nullptr));
    // The listener works from its own clone, so the certificate entries must still be there when
    // it accepts later.
    server->tlsPipeOptionsDestroy(server);
    listener->timeoutMs = 20000;
    tlsPipe *accepted = nullptr;
    auto serverSide = std::async(std::launch::async, [&] {
        uint32_t c = 0;
        return listener->tlsPipeAccept(listener, pool, &accepted, &c, nullptr);
    });
    tlsPipe *s = tlsClient(port, "localhost", VX_OK);
    ASSERT_EQ(VX_OK, serverSide.get());
    ASSERT_NE(nullptr, s);

    // This is 64 MiB, or 67108864 bytes.
    const std::string bulk(64u << 20, 'w');  // far more than the buffers hold
    std::thread poster = postLater(s->abortEvent, 300);
    const auto start = Clock::now();
    const vxStatus st = s->tlsPipeWrite(s, bulk.data(), bulk.size(), nullptr);
    const double took = secondsSince(start);
    poster.join();
    EXPECT_EQ(TLSPIPE_ABORTED, st) << std::hex << st;
    // The limit is wider than for the reads because encrypting and filling the buffers comes on
    // top of the 300 ms.
    EXPECT_LT(took, 5.0);
    release(s);
    release(accepted);
    release(listener);
}

TEST_F(TlsPipeTls, ServerHandshakeFailureOnAccept) {
    tlsPipeOptions *server = newOptions();
    server->tlsPipeOptionsSetStrings(server, "CERTFILE", pki().dnsCert.c_str());
    server->tlsPipeOptionsSetStrings(server, "KEYFILE", pki().dnsKey.c_str());
    tlsPipe *listener = nullptr;
    uint16_t port = 0;
    uint32_t code = 0;
    ASSERT_EQ(VX_OK, tp->tlsPipeListen(tp, pool, 1, server, &kIpv4Hints, nullptr, 0, 0, &port,
                                       nullptr, nullptr, &code, &listener, nullptr));
    listener->timeoutMs = 20000;
    // Starts as a pointer that is not null and is not followed, so the null check at the end
    // proves that the failed accept cleared it.
    tlsPipe *accepted = reinterpret_cast<tlsPipe *>(1);
    auto serverSide = std::async(std::launch::async, [&] {
        return listener->tlsPipeAccept(listener, pool, &accepted, &code, nullptr);
    });
    // A plain client that speaks no TLS at all.
    tlsPipe *plain = client(false);
    // A separate variable, because the accept on the other thread writes to code at the same time.
    uint32_t c;
    ASSERT_EQ(VX_OK, plain->tlsPipeConnect(plain, "127.0.0.1", port, &c, nullptr));
    // These 18 bytes cannot be read as a TLS record, so the handshake fails at once and does not
    // run into the 20 s time-out.
    ASSERT_EQ(VX_OK, plain->tlsPipeWrite(plain, "GET / HTTP/1.0\r\n\r\n", 18, nullptr));
    // A failed handshake has a status of its own, which tells it apart from an aborted or
    // timed-out accept.
    EXPECT_EQ(TLSPIPE_ACCEPT_TLS, serverSide.get());
    EXPECT_EQ(nullptr, accepted);
    release(plain);
    release(listener);
    server->tlsPipeOptionsDestroy(server);
}

TEST_F(TlsPipeSocket, ListenPortRules) {
    uint32_t code = 0;
    uint16_t port = 0;
    // The pointer starts non-null, so the check after the first refused call shows that the output
    // is cleared on failure.
    tlsPipe *out = reinterpret_cast<tlsPipe *>(1);
    const unsigned short base = freePortRun();
    ASSERT_NE(0, base);
    // A range whose first and end ports are equal (or reversed) holds no port.
    EXPECT_EQ(TLSPIPE_LISTEN_NOPORT, tp->tlsPipeListen(tp, pool, 0, nullptr, &kIpv4Hints, nullptr,
                                                       base, base, &port, nullptr, nullptr, &code,
                                                       &out, nullptr));
    EXPECT_EQ(nullptr, out);
    // Reversed by two ports, this must give the same answer as the empty range and not bind the
    // first port after all.
    EXPECT_EQ(TLSPIPE_LISTEN_NOPORT, tp->tlsPipeListen(tp, pool, 0, nullptr, &kIpv4Hints, nullptr,
                                                       uint16_t(base + 2), base, &port, nullptr,
                                                       nullptr, &code, &out, nullptr));
    // Port 0: the system chooses and reports it; a plain accept works.
    tlsPipe *listener = nullptr;
    ASSERT_EQ(VX_OK, tp->tlsPipeListen(tp, pool, 0, nullptr, &kIpv4Hints, nullptr, 0, 0, &port,
                                       nullptr, nullptr, &code, &listener, nullptr));
    EXPECT_NE(0, port);
    // A taken single port cannot be bound.
    tlsPipe *second = reinterpret_cast<tlsPipe *>(1);
    // A single port that is taken reports the failed bind. The status for no port belongs to
    // ranges.
    EXPECT_EQ(TLSPIPE_LISTEN_BIND, tp->tlsPipeListen(tp, pool, 0, nullptr, &kIpv4Hints, nullptr,
                                                     port, 0, nullptr, nullptr, nullptr, &code,
                                                     &second, nullptr));
    EXPECT_EQ(nullptr, second);

    listener->timeoutMs = 20000;
    tlsPipe *s = client(false);
    uint32_t c;
    ASSERT_EQ(VX_OK, s->tlsPipeConnect(s, "127.0.0.1", port, &c, nullptr));
    tlsPipe *accepted = nullptr;
    // No second thread is needed here. The connection already waits in the queue, and a plain
    // accept has no handshake to run.
    ASSERT_EQ(VX_OK, listener->tlsPipeAccept(listener, pool, &accepted, &code, nullptr));
    ASSERT_NE(nullptr, accepted);
    EXPECT_EQ(0, accepted->useSSL);
    ASSERT_EQ(VX_OK, s->tlsPipeWrite(s, "hi", 2, nullptr));
    char got[2];
    ASSERT_EQ(VX_OK, accepted->tlsPipeRead(accepted, got, 2, nullptr));
    EXPECT_EQ("hi", std::string(got, 2));

    // An accept with nobody coming ends by the abort event.
    std::thread poster = postLater(listener->abortEvent, 300);
    tlsPipe *none = nullptr;
    const auto start = Clock::now();
    // The listener's time-out is 20 s, so ending this early shows that its abort event works for
    // accept as it does for reads and writes.
    EXPECT_EQ(TLSPIPE_ABORTED, listener->tlsPipeAccept(listener, pool, &none, &code, nullptr));
    EXPECT_LT(secondsSince(start), 2.0);
    poster.join();
    EXPECT_EQ(nullptr, none);

    release(s);
    release(accepted);
    release(listener);
}

}  // namespace
}  // namespace tptest
