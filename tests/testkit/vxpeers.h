// Loopback peers for socket tests: a listener of our own on 127.0.0.1, free
// ports, and bounded POSIX reads and writes on the peer side.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace vxtest {

// 127.0.0.1 with the given port.
sockaddr_in loopback(unsigned short port);

// A listening POSIX socket on 127.0.0.1 with a port chosen by the system.
struct LoopbackListener {
    int fd = -1;
    unsigned short port = 0;
    explicit LoopbackListener(int backlog = 16);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;
    // Accepts one connection, waiting at most ms; -1 when none came.
    int acceptOne(int ms = 5000);
};

// A port of 127.0.0.1 that nothing listens on (bound, then released).
unsigned short freePort();

// Reads until n bytes, end of stream or ms have passed.
std::string readSome(int fd, size_t n, int ms = 5000);
// Writes everything (never raises SIGPIPE); false when the peer is gone.
bool writeAll(int fd, const std::string &data);

// Runs a shell command; true when it exits 0.
bool run(const std::string &command);

// One process of the system as /proc shows it.
struct ProcessEntry {
    long pid;
    long parent;
    long group;
    char state;  // 'Z' zombie, 'X' dead, others alive
};
// Every process of the system now.
std::vector<ProcessEntry> processes();

}  // namespace vxtest
