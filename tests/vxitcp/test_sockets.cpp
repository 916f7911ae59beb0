// Plain TCP through the service against loopback peers made in the test.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "itcp_fixture.h"

using namespace itcptest;


// Each version is packed into one number as major * 10000 + minor * 100 + patch, so 7.1.1 compares
// as 70101 and 1.0.0 as 10000.
TEST_F(ItcpTest, ModuleAnswersItsVersions) {
    uint64_t major = 0, minor = 0, patch = 0;
    EXPECT_EQ(itcp->header.frameworkVersion(itcp, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 70101u);
    EXPECT_EQ(itcp->header.interfaceVersion(itcp, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 10000u);
}

TEST_F(ItcpTest, SocketIsAFrameworkObject) {
    vxItcpSocket *s = newSocket();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->header.objectTag, VX_OBJECT_TAG);
    EXPECT_TRUE(vxObjectIsA(s, "vxItcpSocket"));
    EXPECT_TRUE(vxObjectIsA(waitSet, "vxItcpWaitSet"));
    vxObjectRelease(s);
}

TEST_F(ItcpTest, HintsNotServedAreRefused) {
    struct Case {
        vxItcpHints hints;
    } cases[] = {
        {{7, 1, 6, 0, 0, 0}},    // unknown family
        {{2, 2, 17, 0, 0, 0}},   // datagram
        {{23, 1, 17, 0, 0, 0}},  // UDP protocol on a stream
    };
    for (const Case &c : cases) {
        // Zeroed for each case, so a status left by the case before cannot satisfy the check.
        uint32_t status = 0;
        EXPECT_EQ(itcp->vxItcpNewSocket(itcp, &c.hints, &status, sink, nullptr), nullptr);
        EXPECT_EQ(status, VX_E_INVALID);
    }
}

TEST_F(ItcpTest, ConnectSendReceiveAndPeerClose) {
    // Runs all four pairs of family and host. The IPv6 socket must reach the IPv4 listener as
    // well, both by address and by name.
    for (uint32_t family : {VX_ITCP_AF_INET, VX_ITCP_AF_INET6}) {
        for (const char *host : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(std::string(host) + (family == VX_ITCP_AF_INET6 ? " on IPv6" : " on IPv4"));
            LoopbackListener listener;
            ASSERT_NE(listener.port, 0);
            vxItcpSocket *s = newSocket(family);
            ASSERT_NE(s, nullptr);
            uint32_t code = 1;
            // "localhost" may resolve to ::1 first, which nothing listens on:
            // the blocking connect moves on to 127.0.0.1.
            ASSERT_EQ(connect(s, host, listener.port, &code), VX_OK) << code;
            int peer = listener.acceptOne();
            ASSERT_GE(peer, 0);

            ASSERT_EQ(sendAll(s, "hello", &code), VX_OK);
            EXPECT_EQ(readSome(peer, 5), "hello");
            writeAll(peer, "world");
            std::string got;
            ASSERT_EQ(recvUpTo(s, 5, &got, &code), VX_OK);
            EXPECT_EQ(got, "world");

            ::close(peer);
            bool ended = false;
            // Emptied so that the check below speaks of this receive alone. The end of the stream
            // shows as VX_OK with no bytes and ended set, not as an error.
            got.clear();
            EXPECT_EQ(recvUpTo(s, 1, &got, &code, &ended), VX_OK);
            EXPECT_TRUE(ended);
            EXPECT_EQ(got, "");
            // Close ends the connection while the object lives on; the reference still has to be
            // released.
            EXPECT_EQ(itcp->vxItcpClose(itcp, s), VX_OK);
            vxObjectRelease(s);
        }
    }
}

TEST_F(ItcpTest, ShortReadKeepsTheRestForTheNextReceive) {
    LoopbackListener listener;
    vxItcpSocket *s = newSocket();
    uint32_t code = 0;
    ASSERT_EQ(connect(s, "127.0.0.1", listener.port, &code), VX_OK);
    int peer = listener.acceptOne();
    writeAll(peer, "abcdefghij");
    // A direct receive follows, so the test first waits until the peer's bytes have arrived.
    ASSERT_TRUE(waitFor(s, VX_ITCP_WAIT_READABLE, 5000) & VX_ITCP_WAIT_READ);
    char buffer[4];
    // n goes in as the room in the buffer and comes back as the bytes received. Of the ten bytes
    // sent, four are taken here and six must be left for recvUpTo.
    uint64_t n = 4;
    ASSERT_EQ(itcp->vxItcpRecv(itcp, s, buffer, &n, 0, &code, sink), VX_OK);
    // The buffer has no terminating zero, so the length must come from n.
    EXPECT_EQ(std::string(buffer, n), "abcd");
    std::string rest;
    ASSERT_EQ(recvUpTo(s, 6, &rest, &code), VX_OK);
    EXPECT_EQ(rest, "efghij");
    // A request of no bytes answers at once with none.
    n = 0;
    EXPECT_EQ(itcp->vxItcpRecv(itcp, s, buffer, &n, 0, &code, sink), VX_OK);
    EXPECT_EQ(n, 0u);
    ::close(peer);
    vxObjectRelease(s);
}

TEST_F(ItcpTest, SendToAClosedPeerFailsWithoutSigpipe) {
    // Set up before the first send, so that a SIGPIPE from any of them is counted.
    SigpipeCounter counter;
    LoopbackListener listener;
    vxItcpSocket *s = newSocket();
    uint32_t code = 0;
    ASSERT_EQ(connect(s, "127.0.0.1", listener.port, &code), VX_OK);
    int peer = listener.acceptOne();
    ASSERT_GE(peer, 0);
    ::close(peer);  // the peer answers the next segments with a reset

    std::string block(64 * 1024, 'x');
    vxStatus st = VX_OK;
    // The first sends can still succeed, since the kernel takes the bytes before the peer's reset
    // arrives. The loop goes on until one fails, with a 1 ms pause after each success and at most
    // 200 tries.
    for (int i = 0; i < 200 && st == VX_OK; ++i) {
        uint64_t n = block.size();
        st = itcp->vxItcpSend(itcp, s, block.data(), &n, 0, &code, sink);
        if (st == VX_OK) usleep(1000);
    }
    EXPECT_EQ(st, VX_ITCP_E_SOCKET);
    // Which of the two codes comes depends on when the reset is noticed, so both are accepted.
    EXPECT_TRUE(code == 10054 || code == 10053) << code;
    // By default SIGPIPE ends the process; the service has to turn the broken connection into a
    // status instead.
    EXPECT_EQ(sigpipes.load(), 0);
    vxObjectRelease(s);
}

TEST_F(ItcpTest, RefusedPortGives10061) {
    // The port was free a moment ago and the test opens no listener on it, so a connect is
    // refused.
    unsigned short port = freePort();
    // Blocking: the answer comes from the connect itself.
    vxItcpSocket *s = newSocket();
    uint32_t code = 0;
    EXPECT_EQ(connect(s, "127.0.0.1", port, &code), VX_ITCP_E_SOCKET);
    EXPECT_EQ(code, 10061u);
    vxObjectRelease(s);

    // Non-blocking: in progress (or refused at once), then the pending error.
    s = newSocket();
    ASSERT_EQ(itcp->vxItcpSetOption(itcp, s, VX_ITCP_OPT_NONBLOCKING, 1), VX_OK);
    vxStatus st = connect(s, "127.0.0.1", port, &code);
    // Both outcomes give the same status here; the code alone tells a connect in progress from one
    // refused at once.
    ASSERT_EQ(st, VX_ITCP_E_SOCKET);
    if (code == 10036 || code == 10035) {
        // A failed connect wakes the wait too, so any event will do. The result of the connect is
        // then read from the socket's pending error.
        EXPECT_TRUE(waitFor(s, VX_ITCP_WAIT_WRITABLE, 5000));
        uint32_t pending = 0;
        ASSERT_EQ(itcp->vxItcpGetOption(itcp, s, VX_ITCP_OPT_ERROR, &pending), VX_OK);
        EXPECT_EQ(pending, 10061u);
    } else {
        EXPECT_EQ(code, 10061u);
    }
    vxObjectRelease(s);
}

TEST_F(ItcpTest, NonBlockingConnectReportsProgressThenConnects) {
    LoopbackListener listener;
    vxItcpSocket *s = newSocket(VX_ITCP_AF_INET6);
    ASSERT_EQ(itcp->vxItcpSetOption(itcp, s, VX_ITCP_OPT_NONBLOCKING, 1), VX_OK);
    uint32_t code = 0;
    vxStatus st = connect(s, "127.0.0.1", listener.port, &code);
    // On loopback the connect may finish at once, and then there is no progress to check.
    if (st != VX_OK) {
        ASSERT_EQ(st, VX_ITCP_E_SOCKET);
        ASSERT_TRUE(code == 10036 || code == 10035) << code;
        EXPECT_TRUE(waitFor(s, VX_ITCP_WAIT_WRITABLE, 5000) & VX_ITCP_WAIT_WRITE);
        // Starts at a value that is neither success nor a socket code, so the 0 expected below
        // must really have been written.
        uint32_t pending = 99;
        ASSERT_EQ(itcp->vxItcpGetOption(itcp, s, VX_ITCP_OPT_ERROR, &pending), VX_OK);
        EXPECT_EQ(pending, 0u);
    }
    int peer = listener.acceptOne();
    ASSERT_GE(peer, 0);
    // Nothing to read yet: would block.
    char c;
    uint64_t n = 1;
    // The socket is still non-blocking, so this returns at once. n went in as 1 and must come back
    // as 0 although the call failed.
    EXPECT_EQ(itcp->vxItcpRecv(itcp, s, &c, &n, 0, &code, sink), VX_ITCP_E_SOCKET);
    EXPECT_EQ(code, 10035u);
    EXPECT_EQ(n, 0u);
    ::close(peer);
    vxObjectRelease(s);
}

TEST_F(ItcpTest, WaitTimesOutThenSeesData) {
    LoopbackListener listener;
    vxItcpSocket *s = newSocket();
    uint32_t code = 0;
    ASSERT_EQ(connect(s, "127.0.0.1", listener.port, &code), VX_OK);
    int peer = listener.acceptOne();

    // Starts as a non-zero value, so the VX_OK expected below must come from the wait itself.
    vxStatus st = 1;
    EXPECT_EQ(waitFor(s, VX_ITCP_WAIT_READABLE, 100, &st), 0u);
    EXPECT_EQ(st, VX_OK);  // a time-out is not a failure
    // A time-out of 0 is a poll: it looks once and returns.
    EXPECT_EQ(waitFor(s, VX_ITCP_WAIT_READABLE, 0, &st), 0u);
    // Compared for equality, not with a mask: an idle connection is writable and must not be
    // reported readable at the same time.
    EXPECT_EQ(waitFor(s, VX_ITCP_WAIT_WRITABLE, 1000), VX_ITCP_WAIT_WRITE);

    writeAll(peer, "x");
    EXPECT_EQ(waitFor(s, VX_ITCP_WAIT_READABLE, 5000), VX_ITCP_WAIT_READ);
    ::close(peer);
    vxObjectRelease(s);
}

TEST_F(ItcpTest, WaitOnNothingForeverIsRefused) {
    // The 7 must be replaced by 0 in the second call. An endless wait on an empty set could never
    // return, so it is refused, while a bounded one simply times out.
    uint32_t count = 7;
    EXPECT_EQ(itcp->vxItcpWait(itcp, waitSet, -1, &count), VX_E_INVALID);
    EXPECT_EQ(itcp->vxItcpWait(itcp, waitSet, 10, &count), VX_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(ItcpTest, OptionsSetAndRead) {
    vxItcpSocket *s = newSocket();
    // The cases run in order on one socket, and the reads below depend on what the last accepted
    // ones left. NONBLOCKING goes to 1 and back to 0, so it reads 0. SNDBUF is set to 65536, then
    // 0 is accepted and -1 refused, yet it must still read at least 65536: a 0 leaves the size
    // alone.
    struct Case {
        uint32_t option;
        int64_t value;
        vxStatus expect;
    } cases[] = {
        {VX_ITCP_OPT_NONBLOCKING, 1, VX_OK}, {VX_ITCP_OPT_NONBLOCKING, 0, VX_OK},
        {VX_ITCP_OPT_REUSEADDR, 1, VX_OK},   {VX_ITCP_OPT_SNDBUF, 65536, VX_OK},
        {VX_ITCP_OPT_RCVBUF, 131072, VX_OK}, {VX_ITCP_OPT_SNDBUF, 0, VX_OK},
        {VX_ITCP_OPT_SNDBUF, -1, VX_E_INVALID}, {VX_ITCP_OPT_ERROR, 1, VX_E_INVALID},
        {VX_ITCP_OPT_QUICKACK, 1, VX_OK},    {VX_ITCP_OPT_QUICKACK, -1, VX_E_INVALID},
        {99, 1, VX_E_INVALID},
    };
    for (const Case &c : cases)
        EXPECT_EQ(itcp->vxItcpSetOption(itcp, s, c.option, c.value), c.expect)
            << c.option << "=" << c.value;
    uint32_t v = 0;
    EXPECT_EQ(itcp->vxItcpGetOption(itcp, s, VX_ITCP_OPT_NONBLOCKING, &v), VX_OK);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(itcp->vxItcpGetOption(itcp, s, VX_ITCP_OPT_REUSEADDR, &v), VX_OK);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(itcp->vxItcpGetOption(itcp, s, VX_ITCP_OPT_SNDBUF, &v), VX_OK);
    EXPECT_GE(v, 65536u);  // the system may round up (Linux doubles)
    EXPECT_EQ(itcp->vxItcpGetOption(itcp, s, VX_ITCP_OPT_RCVBUF, &v), VX_OK);
    EXPECT_GE(v, 131072u);
    // No connect was tried, so no error is pending.
    EXPECT_EQ(itcp->vxItcpGetOption(itcp, s, VX_ITCP_OPT_ERROR, &v), VX_OK);
    EXPECT_EQ(v, 0u);
    vxObjectRelease(s);
}

TEST_F(ItcpTest, ListenBindAcceptThroughTheService) {
    // A loopback address (the wildcard is checked below, not bound).
    unsigned char address[VX_ITCP_ADDRESS_SIZE * 2];
    // Goes in as the number of addresses the buffer can hold and comes back as the number written:
    // room for two, one expected for a literal.
    uint32_t count = 2;
    std::u16string host = u"127.0.0.1";
    ASSERT_EQ(itcp->vxItcpMakeAddress(itcp, host.data(), host.size(), 0, 0, address, &count, 0),
              VX_OK);
    ASSERT_EQ(count, 1u);
    // The family found here goes into the hints, so that socket and address agree.
    uint32_t kind = itcp->vxItcpAddressKind(itcp, address);
    EXPECT_EQ(kind, VX_ITCP_AF_INET);

    vxItcpHints hints{kind, 1, 6, 0, 0, 0};
    uint32_t status = 0, code = 0;
    vxItcpSocket *listener = itcp->vxItcpNewSocket(itcp, &hints, &status, sink, nullptr);
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(itcp->vxItcpSetOption(itcp, listener, VX_ITCP_OPT_REUSEADDR, 1), VX_OK);
    // Port 0 lets the system choose a free one. The real number is read back after the bind, and
    // the client and the last bind below both use it.
    ASSERT_EQ(itcp->vxItcpBind(itcp, listener, address, 0, &code), VX_OK) << code;
    ASSERT_EQ(itcp->vxItcpListen(itcp, listener, 0x7fffffff, &code), VX_OK) << code;
    uint16_t port = 0;
    ASSERT_EQ(itcp->vxItcpLocalPort(itcp, listener, &port), VX_OK);
    ASSERT_NE(port, 0);

    // Nothing waiting: a non-blocking accept answers 10035.
    ASSERT_EQ(itcp->vxItcpSetOption(itcp, listener, VX_ITCP_OPT_NONBLOCKING, 1), VX_OK);
    EXPECT_EQ(itcp->vxItcpAccept(itcp, listener, 1, &code, sink), nullptr);
    EXPECT_EQ(code, 10035u);

    vxItcpSocket *client = newSocket(VX_ITCP_AF_INET6);  // dual-stack reaches IPv4
    ASSERT_EQ(connect(client, "127.0.0.1", port, &code), VX_OK) << code;
    // The listener is non-blocking by now, so the accept must wait until the connection is queued
    // or it would answer 10035 again.
    EXPECT_TRUE(waitFor(listener, VX_ITCP_WAIT_READABLE, 5000) & VX_ITCP_WAIT_READ);
    vxItcpSocket *served = itcp->vxItcpAccept(itcp, listener, 1, &code, sink);
    ASSERT_NE(served, nullptr) << code;

    ASSERT_EQ(sendAll(client, "ping", &code), VX_OK);
    std::string got;
    ASSERT_EQ(recvUpTo(served, 4, &got, &code), VX_OK);
    EXPECT_EQ(got, "ping");

    // Shut down both ways: the client sees the end of the stream.
    EXPECT_EQ(itcp->vxItcpShutdown(itcp, served, VX_ITCP_SHUT_BOTH), VX_OK);
    bool ended = false;
    got.clear();
    EXPECT_EQ(recvUpTo(client, 1, &got, &code, &ended), VX_OK);
    EXPECT_TRUE(ended);

    // The same port again without reuse on a second socket: in use.
    vxItcpSocket *second = itcp->vxItcpNewSocket(itcp, &hints, &status, sink, nullptr);
    // The first listener still holds the port, and second never had REUSEADDR set, so the bind
    // must fail.
    EXPECT_EQ(itcp->vxItcpBind(itcp, second, address, port, &code), VX_ITCP_E_SOCKET);
    EXPECT_EQ(code, 10048u);

    vxObjectRelease(second);
    vxObjectRelease(served);
    vxObjectRelease(client);
    vxObjectRelease(listener);
}

TEST_F(ItcpTest, WildcardAddress) {
    unsigned char address[VX_ITCP_ADDRESS_SIZE];
    uint32_t count = 1;
    // A null host of length 0 stands for the wildcard. With family 0 the service chooses, so
    // either family passes; naming VX_ITCP_AF_INET below fixes the answer.
    ASSERT_EQ(itcp->vxItcpMakeAddress(itcp, nullptr, 0, 0, 0, address, &count, 0), VX_OK);
    EXPECT_EQ(count, 1u);
    uint32_t kind = itcp->vxItcpAddressKind(itcp, address);
    EXPECT_TRUE(kind == VX_ITCP_AF_INET6 || kind == VX_ITCP_AF_INET);
    count = 1;
    ASSERT_EQ(itcp->vxItcpMakeAddress(itcp, nullptr, 0, 0, VX_ITCP_AF_INET, address, &count, 0),
              VX_OK);
    EXPECT_EQ(itcp->vxItcpAddressKind(itcp, address), VX_ITCP_AF_INET);
    // With no room for even one address the call must report a small buffer and not write to it.
    count = 0;
    EXPECT_EQ(itcp->vxItcpMakeAddress(itcp, nullptr, 0, 0, 0, address, &count, 0),
              VX_E_BUFSMALL);
}

TEST_F(ItcpTest, ClosedSocketAnswersNotASocket) {
    LoopbackListener listener;
    vxItcpSocket *s = newSocket();
    uint32_t code = 0;
    ASSERT_EQ(connect(s, "127.0.0.1", listener.port, &code), VX_OK);
    EXPECT_EQ(itcp->vxItcpClose(itcp, s), VX_OK);
    // The object outlives its connection until the release at the end, which is why it can still
    // be called after the close.
    EXPECT_EQ(itcp->vxItcpClose(itcp, s), VX_OK);  // twice is harmless
    char c = 'x';
    uint64_t n = 1;
    EXPECT_EQ(itcp->vxItcpSend(itcp, s, &c, &n, 0, &code, sink), VX_ITCP_E_SOCKET);
    EXPECT_EQ(code, 10038u);
    EXPECT_EQ(n, 0u);
    // Set again because the failed send brought it back as 0, and a receive of 0 bytes would not
    // test the closed socket.
    n = 1;
    EXPECT_EQ(itcp->vxItcpRecv(itcp, s, &c, &n, 0, &code, sink), VX_ITCP_E_SOCKET);
    EXPECT_EQ(code, 10038u);
    // A wait on it does not hang.
    EXPECT_TRUE(waitFor(s, VX_ITCP_WAIT_READABLE, -1) & VX_ITCP_WAIT_ERROR);
    vxObjectRelease(s);
}

TEST_F(ItcpTest, HostThatCannotBeANameGives11001) {
    vxItcpSocket *s = newSocket();
    uint32_t code = 0;
    // The length is passed apart from the text, so the zero is part of the name. Cut at the zero,
    // the name would be "a" and might be looked up.
    const char16_t withNul[] = {u'a', 0, u'b'};
    EXPECT_EQ(itcp->vxItcpConnect(itcp, s, withNul, 3, 0, 0, 0, 80, &code), VX_ITCP_E_SOCKET);
    EXPECT_EQ(code, 11001u);
    // An empty host is no wildcard for a connect, unlike in vxItcpMakeAddress.
    EXPECT_EQ(itcp->vxItcpConnect(itcp, s, u"", 0, 0, 0, 0, 80, &code), VX_ITCP_E_SOCKET);
    EXPECT_EQ(code, 11001u);
    vxObjectRelease(s);
}

TEST_F(ItcpTest, WaitSetKeepsItsSocketsAlive) {
    vxItcpSocket *s = newSocket();
    ASSERT_EQ(itcp->vxItcpWaitAdd(itcp, waitSet, s, VX_ITCP_WAIT_READABLE), VX_OK);
    // One reference belongs to the test and one to the wait set.
    EXPECT_EQ(s->header.refCount, 2u);
    vxObjectRelease(s);  // the set still holds it
    uint32_t count = 0;
    // With a time-out of 0 this only shows that the set can still use the socket. The clear below
    // then drops the last reference, so s must not be touched after it.
    EXPECT_EQ(itcp->vxItcpWait(itcp, waitSet, 0, &count), VX_OK);
    EXPECT_EQ(itcp->vxItcpWaitClear(itcp, waitSet), VX_OK);
}

TEST_F(ItcpTest, DistinctSocketsOnDistinctThreads) {
    constexpr int kThreads = 8;
    LoopbackListener listener;
    std::atomic<int> good{0};
    // An echo peer per connection.
    std::thread server([&] {
        std::vector<std::thread> echoes;
        for (int i = 0; i < kThreads; ++i) {
            // Waits at most 10 s for each client. If one never connects, the loop ends and the
            // join at the end of the test is still reached.
            int peer = listener.acceptOne(10000);
            if (peer < 0) break;
            echoes.emplace_back([peer] {
                // Each client sends exactly 1000 bytes, so this gathers a whole message before
                // echoing it.
                std::string got = readSome(peer, 1000);
                writeAll(peer, got);
                ::close(peer);
            });
        }
        for (std::thread &t : echoes) t.join();
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value, since the loop changes it while the threads run.
        clients.emplace_back([&, i] {
            vxItcpHints hints{VX_ITCP_AF_INET, 1, 6, 0, 0, 0};
            uint32_t status = 0, code = 0;
            // The threads pass no sink and make their own wait set below, so that the service is
            // the only thing they share.
            vxItcpSocket *s = itcp->vxItcpNewSocket(itcp, &hints, &status, nullptr, nullptr);
            if (!s) return;
            const uint64_t attributes[3] = {0, 0, 0};
            vxItcpWaitSet *set = itcp->vxItcpNewWaitSet(itcp, attributes, nullptr);
            std::u16string host = u"127.0.0.1";
            // Each thread has its own letter, 'a' for 0 up to 'h' for 7, so bytes that reach the
            // wrong socket make the comparison fail.
            std::string message(1000, char('a' + i));
            std::string got;
            if (itcp->vxItcpConnect(itcp, s, host.data(), host.size(), 0, 0, 0, listener.port,
                                    &code) == VX_OK) {
                size_t done = 0;
                while (done < message.size()) {
                    uint64_t n = message.size() - done;
                    if (itcp->vxItcpSend(itcp, s, message.data() + done, &n, 0, &code,
                                         nullptr) != VX_OK)
                        break;
                    // A send may take fewer bytes than offered, so the next one starts where this
                    // one stopped.
                    done += n;
                }
                while (got.size() < message.size()) {
                    // The socket is added anew for each wait; without the clear the entries would
                    // pile up.
                    itcp->vxItcpWaitClear(itcp, set);
                    itcp->vxItcpWaitAdd(itcp, set, s, VX_ITCP_WAIT_READABLE);
                    uint32_t count = 1;
                    if (itcp->vxItcpWait(itcp, set, 5000, &count) != VX_OK || count == 0) break;
                    char buffer[512];
                    uint64_t n = sizeof buffer;
                    if (itcp->vxItcpRecv(itcp, s, buffer, &n, 0, &code, nullptr) != VX_OK ||
                        n == 0)
                        break;
                    got.append(buffer, n);
                }
            }
            // Every failure above leaves got short, so one comparison covers them all.
            if (got == message) good.fetch_add(1);
            itcp->vxItcpWaitClear(itcp, set);
            vxObjectRelease(set);
            vxObjectRelease(s);
        });
    }
    // The clients go first: the echo threads end once their clients have been served.
    for (std::thread &t : clients) t.join();
    server.join();
    EXPECT_EQ(good.load(), kThreads);
}

TEST_F(ItcpTest, ReleasedObjectsReturnTheirMemory) {
    vxmkPool *modulePool = itcp->header.pool;
    // The fixture's wait set is outstanding already; nothing else may stay.
    uint64_t before = vxmkPoolOutstanding(modulePool);
    for (int i = 0; i < 10; ++i) {
        LoopbackListener listener;
        vxItcpSocket *s = newSocket();
        uint32_t code = 0;
        // The listener never accepts. The kernel completes the connection from its backlog, which
        // is enough for this test.
        ASSERT_EQ(connect(s, "127.0.0.1", listener.port, &code), VX_OK);
        itcp->vxItcpWaitAdd(itcp, waitSet, s, VX_ITCP_WAIT_READABLE);
        // Drops the set's reference. Without it the release below would not be the last one, and
        // the socket would still count as outstanding.
        itcp->vxItcpWaitClear(itcp, waitSet);
        vxObjectRelease(s);
    }
    EXPECT_EQ(vxmkPoolOutstanding(modulePool), before);
}
