// Peers and helpers for the TCP service tests: loopback listeners of our own,
// free ports, a throwaway CA with server certificates, and `openssl s_server`
// processes started and stopped by pid.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "vxpeers.h"
#include "vx/vxitcp.h"

namespace itcptest {

using vxtest::freePort;
using vxtest::loopback;
using vxtest::run;

// A listening POSIX socket on 127.0.0.1 with a port chosen by the system.
struct RawListener : vxtest::LoopbackListener {
    RawListener() : vxtest::LoopbackListener(16) {}
};

// Reads until n bytes or the time runs out (POSIX peer side).
std::string rawReadSome(int fd, size_t n, int ms = 5000);
void rawWriteAll(int fd, const std::string &data);

// A temporary folder with a CA, a second (untrusted) CA, a server certificate
// for the name "localhost" and one for the address 127.0.0.1, made once per
// test process with the openssl command.
struct Pki {
    std::string dir;
    std::string caFile, otherCaFile;
    std::string dnsCert, dnsKey;   // subjectAltName DNS:localhost
    std::string ipCert, ipKey;     // subjectAltName IP:127.0.0.1
    bool ok = false;
};
const Pki &pki();

// `openssl s_server -rev` on 127.0.0.1 (echoes each line reversed).
struct SServer {
    pid_t pid = -1;
    unsigned short port = 0;
    bool start(const std::string &cert, const std::string &key,
               const std::vector<std::string> &extra = {});
    void stop();
    ~SServer() { stop(); }
};

}  // namespace itcptest
