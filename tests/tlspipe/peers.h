// Peers for the secure socket tests, all on 127.0.0.1: a plain listener of
// the test's own, free ports, a throwaway PKI made with the openssl command,
// `openssl s_server` processes stopped by pid, and a relay that can cut a
// stream in the middle of a TLS record.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "vxpeers.h"

namespace tptest {

using vxtest::freePort;
using vxtest::loopback;
using vxtest::readSome;
using vxtest::run;
using vxtest::writeAll;

// A listening POSIX socket on 127.0.0.1 with a port chosen by the system.
using PlainListener = vxtest::LoopbackListener;

// A port p with p, p + 1 and p + 2 all free for a wildcard listener.
unsigned short freePortRun();

// Bytes that arrive within ms (0 when none).
size_t bytesWithin(int fd, int ms);

// A CA, a second CA nobody trusts, a server certificate for the name
// "localhost" from the first and one from the second; made once per process.
struct Pki {
    std::string dir;
    std::string caFile;
    std::string serverCert, serverKey;         // DNS:localhost, signed by the CA
    std::string strangerCert, strangerKey;     // DNS:localhost, signed by the other CA
    bool ok = false;
};
const Pki &pki();

// `openssl s_server -rev` (each line echoed reversed) on 127.0.0.1.
struct SServer {
    pid_t pid = -1;
    unsigned short port = 0;
    bool start(const std::string &cert, const std::string &key);
    void stop();
    ~SServer() { stop(); }
};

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
