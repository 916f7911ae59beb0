// TLS peers for tests, all on 127.0.0.1: a throwaway PKI made once per test
// process with the openssl command (removed when the process ends), and
// `openssl s_server` and nginx processes started and stopped by pid.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace vxtest {

// A CA, a second CA nobody trusts, and server certificates (EC P-256, valid
// for server and client authentication).
struct Pki {
    std::string dir;
    std::string caFile, otherCaFile;
    std::string dnsCert, dnsKey;            // DNS:localhost, signed by the CA
    std::string ipCert, ipKey;              // IP:127.0.0.1, signed by the CA
    std::string bothCert, bothKey;          // IP:127.0.0.1 and DNS:localhost, signed by the CA
    std::string strangerCert, strangerKey;  // DNS:localhost, signed by the other CA
    std::string selfCert, selfKey;          // IP:127.0.0.1, signed by itself
    bool ok = false;
};
const Pki &pki();

// `openssl s_server -rev` (each line echoed reversed) on 127.0.0.1, with
// extra options after the standard ones.  start counts only a listener of
// this very process: a port taken by someone else meanwhile makes it try
// another one.
struct SServer {
    pid_t pid = -1;
    unsigned short port = 0;
    bool start(const std::string &cert, const std::string &key,
               const std::vector<std::string> &extra = {});
    void stop();
    ~SServer() { stop(); }
};

// nginx on 127.0.0.1 serving TLS with the given certificate in front of a
// plain HTTP server ("host:port"): requests and replies pass unchanged (the
// Host header included, bodies streamed, no size limit).  One process of
// its own (no master), stopped by pid.
struct TlsFront {
    pid_t pid = -1;
    unsigned short port = 0;
    std::string dir;  // its configuration, logs and temporary files
    bool start(const std::string &cert, const std::string &key, const std::string &backend);
    void stop();
    ~TlsFront() { stop(); }
};

}  // namespace vxtest
