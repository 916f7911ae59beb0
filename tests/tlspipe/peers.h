// Peers for the secure socket tests, all on 127.0.0.1: the test kit's plain
// listener, free ports, PKI and `openssl s_server`, and a relay that can cut
// a stream in the middle of a TLS record.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "vxpeers.h"
#include "vxtls.h"

namespace tptest {

using vxtest::freePort;
using vxtest::loopback;
using vxtest::readSome;
using vxtest::run;
using vxtest::writeAll;
using vxtest::pki;
using vxtest::SServer;

// A listening POSIX socket on 127.0.0.1 with a port chosen by the system.
using PlainListener = vxtest::LoopbackListener;

// A port p with p, p + 1 and p + 2 all free for a wildcard listener.
unsigned short freePortRun();

// Bytes that arrive within ms (0 when none).
size_t bytesWithin(int fd, int ms);

// Relays one connection from its own port to target.  Everything passes
// until cut() is called; then the next chunk from target is passed only up
// to cutAfter bytes and both connections are closed.
struct CuttingRelay {
    int listenFd = -1;
    unsigned short port = 0;
    unsigned short target = 0;
    size_t cutAfter = 10;
    std::atomic<bool> cutRequested{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> cutDone{false};
    std::thread worker;
    explicit CuttingRelay(unsigned short targetPort);
    ~CuttingRelay();
    void cut() { cutRequested = true; }
};

}  // namespace tptest
