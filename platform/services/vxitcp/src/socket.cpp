// Sockets on POSIX: creation, name resolution and connect, send and receive,
// options, listening and accepting, addresses.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal.h"

namespace itcp {

// makeAddress writes whole sockaddr_storage entries at this stride, and bind and addressKind read
// a whole one back, so the two sizes must agree.
static_assert(sizeof(sockaddr_storage) == VX_ITCP_ADDRESS_SIZE, "one address entry");

namespace {

// The public record and the SocketState share one allocation. Rounding up to a multiple of 16
// keeps the state aligned behind the record: a record of 100 bytes would give (100 + 15) & ~15 =
// 112.
constexpr uint64_t kHeadSize = (sizeof(vxItcpSocket) + 15) & ~uint64_t{15};

vxStatus destroySocket(void *object) {
    auto *sock = static_cast<vxItcpSocket *>(object);
    SocketState *st = state(sock);
    // Read before the record is freed, since the pool pointer lives inside it.
    vxmkPool *pool = sock->header.pool;
    if (st) {
        // A socket that went through close() has already sent its TLS close message and given up
        // the descriptor; closing again could hit a number the process has reused.
        if (!st->closed) {
            tlsClose(*st);
            if (st->fd >= 0) ::close(st->fd);
        }
        // Must precede the destructor, because the BIO inside the SSL object points at this state.
        tlsFree(*st);
        st->~SocketState();
    }
    // Clears the mark of a live object before the memory goes back to the pool.
    sock->header.magic = 0;
    vxmkPoolFree(pool, sock);
    return VX_OK;
}

int toFamily(uint32_t wsaFamily) {
    if (wsaFamily == VX_ITCP_AF_INET6) return AF_INET6;
    if (wsaFamily == VX_ITCP_AF_INET) return AF_INET;
    // Not 0, because AF_UNSPEC is 0 and makeAddress uses that for "either family".
    return -1;
}

uint32_t toWsaFamily(int family) {
    if (family == AF_INET6) return VX_ITCP_AF_INET6;
    if (family == AF_INET) return VX_ITCP_AF_INET;
    return 0;
}

// The result is ignored: without the option the socket still works, merely slower.
void setNoDelay(int fd) {
    // Requests go out as a header write and a body write followed by a read;
    // with Nagle's algorithm the second write waits for a delayed ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A stream descriptor of the family; IPv6 ones are dual-stack.
int openDescriptor(int family, int *error) {
    // Close-on-exec is set in the same call, so a fork and exec on another thread cannot inherit
    // the descriptor in between.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // Has to happen before bind or connect. Both rely on it: connect asks the resolver for mapped
    // IPv4 addresses and bind rewrites IPv4 addresses to their mapped form.
    if (family == AF_INET6) {
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    setNoDelay(fd);
    return fd;
}

// Returns 0 or an errno value. The other status flags are kept, and the second system call is
// skipped when the mode is already right.
int setBlocking(int fd, bool nonBlocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    int want = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return errno;
    return 0;
}

// Applies the options set so far to a fresh descriptor.
int applyOptions(const SocketState &st, int fd) {
    if (st.nonBlocking) {
        if (int e = setBlocking(fd, true)) return e;
    }
    if (st.reuseAddress) {
        int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return errno;
    }
    // Zero stands for "not set" and leaves the system's own sizing in place.
    if (st.sendBuffer > 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &st.sendBuffer, sizeof st.sendBuffer) < 0)
        return errno;
    if (st.receiveBuffer > 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &st.receiveBuffer, sizeof st.receiveBuffer) < 0)
        return errno;
    return 0;
}

bool ipv6Available() {
    // -1 means not probed yet. Two threads may both probe at first, which costs one extra socket
    // and needs no lock.
    static std::atomic<int> known{-1};
    int k = known.load();
    if (k < 0) {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        k = fd >= 0 ? 1 : 0;
        if (fd >= 0) ::close(fd);
        known.store(k);
    }
    return k == 1;
}

// Host text to the name the resolver takes: UTF-8, "[v6]" unwrapped.  False
// for a name that cannot be one (empty, holding NUL).
bool resolverName(const char16_t *host, uint64_t length, std::string *out) {
    std::string name = utf8FromUtf16(host, length);
    // "[::1]" has five characters and becomes substr(1, 3), "::1". "[]" becomes empty and is
    // refused by the next test.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    // The resolver reads a C string, so a NUL inside the text would make it look up a shorter name
    // than the caller gave.
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    *out = std::move(name);
    return true;
}

// Frees the resolver's list on every way out of the scope, including early returns and exceptions.
struct AddrInfoList {
    addrinfo *head = nullptr;
    ~AddrInfoList() {
        if (head) ::freeaddrinfo(head);
    }
};

// Waits for a blocking connect that was interrupted to end; its errno.
int finishInterruptedConnect(int fd) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
        return err;
    }
}

}  // namespace

// On success the object owns the descriptor and destroySocket closes it. On nullptr the descriptor
// still belongs to the caller, which is why newSocket and accept close it themselves.
vxItcpSocket *newSocketObject(vxItcpInstance *itcp, int fd, int family) {
    vxmkPool *pool = instancePool(itcp);
    void *memory = vxmkPoolAlloc(pool, kHeadSize + sizeof(SocketState), VX_ALLOC_ZERO);
    if (!memory) return nullptr;
    auto *sock = static_cast<vxItcpSocket *>(memory);
    SocketState *st;
    // The constructor runs by placement new in pool memory, so a throw has to hand the memory back
    // by hand.
    try {
        st = new (static_cast<char *>(memory) + kHeadSize) SocketState();
    } catch (...) {
        vxmkPoolFree(pool, memory);
        return nullptr;
    }
    st->itcp = itcp;
    st->fd = fd;
    st->family = family;
    // Registers destroySocket, which later runs the destructor explicitly, the counterpart of the
    // placement new above.
    vxObjectInit(&sock->header, kSocketType, destroySocket, pool);
    sock->internal = st;
    return sock;
}

vxItcpSocket *newSocket(vxItcpInstance *itcp, const vxItcpHints *hints, uint32_t *status,
                        vxmkStatus *, const char *) {
    try {
        if (status) *status = VX_OK;
        int family = hints ? toFamily(hints->family) : -1;
        // Protocol 0 is accepted as the default for a stream, which is TCP.
        bool stream = hints && hints->socketType == VX_ITCP_STREAM &&
                      (hints->protocol == VX_ITCP_TCP || hints->protocol == 0);
        if (!itcp || family < 0 || !stream) {
            if (status) *status = VX_E_INVALID;
            return nullptr;
        }
        int error = 0;
        int fd = openDescriptor(family, &error);
        if (fd < 0) {
            // Shortage of memory or buffers is told apart from other reasons, such as a family the
            // system does not support or too many open descriptors.
            if (status) *status = error == ENOMEM || error == ENOBUFS ? VX_E_NOMEM
                                                                     : VX_ITCP_E_SOCKET;
            return nullptr;
        }
        vxItcpSocket *sock = newSocketObject(itcp, fd, family);
        if (!sock) {
            ::close(fd);
            if (status) *status = VX_E_NOMEM;
        }
        return sock;
    } catch (...) {
        if (status) *status = VX_E_NOMEM;
        return nullptr;
    }
}

// Tries the resolved addresses in order and stops at the first that connects. A blocking socket
// can walk the whole list; a non-blocking one returns as soon as an attempt is under way, so later
// addresses are then not tried. If all fail, the error of the last attempt is reported.
vxStatus connect(vxItcpInstance *, vxItcpSocket *sock, const char16_t *host, uint64_t length,
                 uint64_t, uint64_t, uint64_t, uint16_t port, uint32_t *code) {
    try {
        if (code) *code = 0;
        SocketState *st = state(sock);
        if (!st || !host) return VX_E_INVALID;
        if (st->closed) return socketError(code, VX_WSA_ENOTSOCK);
        std::string name;
        if (!resolverName(host, length, &name)) return socketError(code, VX_WSA_HOST_NOT_FOUND);

        addrinfo hints{};
        hints.ai_family = st->family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        // The port is passed as digits, so no service name lookup is wanted.
        hints.ai_flags = AI_NUMERICSERV;
        if (st->family == AF_INET6) hints.ai_flags |= AI_V4MAPPED | AI_ALL;
        std::string service = std::to_string(unsigned(port));
        AddrInfoList list;
        int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list.head);
        // errno goes along because the resolver's EAI_SYSTEM code leaves the real reason there.
        if (rc != 0) return socketError(code, wsaFromResolver(rc, errno));

        // Reported if the list holds no address at all.
        int last = EHOSTUNREACH;
        bool used = false;  // the descriptor has seen a failed attempt
        for (addrinfo *ai = list.head; ai; ai = ai->ai_next) {
            if (used) {
                int error = 0;
                int fd = openDescriptor(st->family, &error);
                if (fd < 0) return socketErrno(code, error);
                // The old descriptor is closed after the new one is fully set up, so a failure
                // here leaves the socket object with a valid descriptor.
                if (int e = applyOptions(*st, fd)) {
                    ::close(fd);
                    return socketErrno(code, e);
                }
                ::close(st->fd);
                st->fd = fd;
            }
            int r = ::connect(st->fd, ai->ai_addr, ai->ai_addrlen);
            int err = r == 0 ? 0 : errno;
            // A signal broke off the wait, not the connection. A non-blocking caller is told it is
            // in progress; for a blocking one the wait is finished here.
            if (err == EINTR) {
                if (st->nonBlocking) return socketError(code, VX_WSA_EINPROGRESS);
                err = finishInterruptedConnect(st->fd);
            }
            if (err == 0) return VX_OK;
            // The caller waits until the socket is writable and then reads VX_ITCP_OPT_ERROR for
            // the result.
            if (err == EINPROGRESS || err == EAGAIN) return socketError(code, VX_WSA_EINPROGRESS);
            // Failures of the socket's own state end the connect at once.
            if (err == EISCONN || err == EALREADY || err == EBADF || err == ENOTSOCK ||
                err == EFAULT)
                return socketErrno(code, err);
            last = err;
            used = true;
        }
        return socketErrno(code, last);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// *length holds the bytes offered on entry and the bytes taken on return, which may be fewer, so a
// caller with more to send must loop. It is 0 on the error returns below. Flags must be 0.
vxStatus send(vxItcpInstance *, vxItcpSocket *sock, const void *buffer, uint64_t *length,
              uint32_t flags, uint32_t *code, vxmkStatus *sink) {
    try {
        if (code) *code = 0;
        SocketState *st = state(sock);
        if (!st || !length || flags != 0 || (!buffer && *length)) {
            if (length) *length = 0;
            return VX_E_INVALID;
        }
        if (st->closed) {
            *length = 0;
            return socketError(code, VX_WSA_ENOTSOCK);
        }
        // Any state but None goes to the TLS path, even Failed, so data meant for TLS is never
        // sent in the clear after a failed handshake.
        if (st->tls != Tls::None) return tlsSend(*st, buffer, length, code, sink);
        // A larger count would not fit the signed result of the system call.
        uint64_t want = std::min<uint64_t>(*length, SSIZE_MAX);
        *length = 0;
        if (want == 0) return VX_OK;
        for (;;) {
            // Without the flag, writing to a connection the peer has closed raises SIGPIPE, which
            // ends the process by default.
            ssize_t n = ::send(st->fd, buffer, want, MSG_NOSIGNAL);
            if (n >= 0) {
                *length = uint64_t(n);
                return VX_OK;
            }
            if (errno == EINTR) continue;
            return socketErrno(code, errno);
        }
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// VX_OK with *length at 0 means the peer has ended the stream. A request for 0 bytes gives the
// same result, so ask for at least one byte when looking for the end.
vxStatus recv(vxItcpInstance *, vxItcpSocket *sock, void *buffer, uint64_t *length,
              uint32_t flags, uint32_t *code, vxmkStatus *sink) {
    try {
        if (code) *code = 0;
        SocketState *st = state(sock);
        if (!st || !length || flags != 0 || (!buffer && *length)) {
            if (length) *length = 0;
            return VX_E_INVALID;
        }
        if (st->closed) {
            *length = 0;
            return socketError(code, VX_WSA_ENOTSOCK);
        }
        // A socket whose TLS set-up failed is routed here as well and keeps returning that failure
        // instead of raw bytes.
        if (st->tls != Tls::None) return tlsRecv(*st, buffer, length, code, sink);
        uint64_t want = std::min<uint64_t>(*length, SSIZE_MAX);
        *length = 0;
        if (want == 0) return VX_OK;
        for (;;) {
            ssize_t n = ::recv(st->fd, buffer, want, 0);
            if (n >= 0) {
                *length = uint64_t(n);
                return VX_OK;
            }
            if (errno == EINTR) continue;
            return socketErrno(code, errno);
        }
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// The kernel is asked first and the setting recorded after it agreed, so SocketState holds what
// applyOptions can put on a replacement descriptor.
vxStatus setOption(vxItcpInstance *, vxItcpSocket *sock, uint32_t option, int64_t value) {
    SocketState *st = state(sock);
    if (!st || value < 0) return VX_E_INVALID;
    if (st->closed) return VX_ITCP_E_SOCKET;
    switch (option) {
    case VX_ITCP_OPT_NONBLOCKING: {
        if (setBlocking(st->fd, value != 0) != 0) return VX_ITCP_E_SOCKET;
        st->nonBlocking = value != 0;
        return VX_OK;
    }
    case VX_ITCP_OPT_REUSEADDR: {
        int v = value != 0;
        if (::setsockopt(st->fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) < 0)
            return VX_ITCP_E_SOCKET;
        st->reuseAddress = v != 0;
        return VX_OK;
    }
    case VX_ITCP_OPT_SNDBUF:
    case VX_ITCP_OPT_RCVBUF: {
        // The kernel takes an int, so larger values are refused before the cast could change them.
        if (value > INT_MAX) return VX_E_INVALID;
        int v = int(value);
        int name = option == VX_ITCP_OPT_SNDBUF ? SO_SNDBUF : SO_RCVBUF;
        // Zero makes no system call: the present descriptor keeps its size, and a replacement made
        // by connect gets the system default.
        if (v > 0 && ::setsockopt(st->fd, SOL_SOCKET, name, &v, sizeof v) < 0)
            return VX_ITCP_E_SOCKET;
        (option == VX_ITCP_OPT_SNDBUF ? st->sendBuffer : st->receiveBuffer) = v;
        return VX_OK;
    }
    case VX_ITCP_OPT_QUICKACK: {
#ifdef TCP_QUICKACK
        // Linux turns the mode off again by itself: each use acknowledges
        // what is waiting at once.
        int v = value != 0;
        if (::setsockopt(st->fd, IPPROTO_TCP, TCP_QUICKACK, &v, sizeof v) < 0)
            return VX_ITCP_E_SOCKET;
#endif
        return VX_OK;
    }
    default:
        return VX_E_INVALID;
    }
}

// The two modes are answered from the recorded state, the buffer sizes and the pending error by
// the kernel.
vxStatus getOption(vxItcpInstance *, vxItcpSocket *sock, uint32_t option, uint32_t *value) {
    SocketState *st = state(sock);
    if (!st || !value) return VX_E_INVALID;
    *value = 0;
    if (st->closed) return VX_ITCP_E_SOCKET;
    int v = 0;
    socklen_t len = sizeof v;
    switch (option) {
    case VX_ITCP_OPT_NONBLOCKING:
        *value = st->nonBlocking ? 1 : 0;
        return VX_OK;
    case VX_ITCP_OPT_REUSEADDR:
        *value = st->reuseAddress ? 1 : 0;
        return VX_OK;
    case VX_ITCP_OPT_SNDBUF:
    case VX_ITCP_OPT_RCVBUF:
        // Linux doubles the size asked for to cover its own bookkeeping, so a request of 65536
        // normally reads back as 131072.
        if (::getsockopt(st->fd, SOL_SOCKET,
                         option == VX_ITCP_OPT_SNDBUF ? SO_SNDBUF : SO_RCVBUF, &v, &len) < 0)
            return VX_ITCP_E_SOCKET;
        *value = uint32_t(v);
        return VX_OK;
    case VX_ITCP_OPT_ERROR:
        // Reading SO_ERROR also clears it, so a second read gives 0 unless something new has
        // failed.
        if (::getsockopt(st->fd, SOL_SOCKET, SO_ERROR, &v, &len) < 0) return VX_ITCP_E_SOCKET;
        *value = wsaFromErrno(v);
        return VX_OK;
    default:
        return VX_E_INVALID;
    }
}

vxStatus shutdown(vxItcpInstance *, vxItcpSocket *sock, uint32_t how) {
    SocketState *st = state(sock);
    if (!st || how > VX_ITCP_SHUT_BOTH) return VX_E_INVALID;
    if (st->closed) return VX_ITCP_E_SOCKET;
    // The TLS close message has to leave before the sending side is shut, since nothing can be
    // written afterwards. Shutting down just the receiving side leaves TLS sending usable.
    if (how != VX_ITCP_SHUT_RECEIVE) tlsClose(*st);
    int mode = how == VX_ITCP_SHUT_RECEIVE ? SHUT_RD : how == VX_ITCP_SHUT_SEND ? SHUT_WR
                                                                              : SHUT_RDWR;
    if (::shutdown(st->fd, mode) < 0) return VX_ITCP_E_SOCKET;
    return VX_OK;
}

// Ends the connection but keeps the object, whose memory goes in destroySocket. A repeated close
// is harmless and returns VX_OK.
vxStatus close(vxItcpInstance *, vxItcpSocket *sock) {
    SocketState *st = state(sock);
    if (!st) return VX_E_INVALID;
    if (st->closed) return VX_OK;
    // Needs both the SSL object and an open descriptor, so it comes before either is released.
    tlsClose(*st);
    tlsFree(*st);
    // Called once and never retried: by then another thread may have been given the same number.
    int r = ::close(st->fd);
    st->fd = -1;
    st->closed = true;
    // close(2) releases the descriptor even when it reports EINTR or EIO.
    return r == 0 || errno == EINTR ? VX_OK : VX_ITCP_E_SOCKET;
}

// The port argument replaces any port stored in the address. The address must point to a full
// entry, as makeAddress writes them.
vxStatus bind(vxItcpInstance *, vxItcpSocket *sock, const void *address, uint16_t port,
              uint32_t *code) {
    if (code) *code = 0;
    SocketState *st = state(sock);
    if (!st || !address) return VX_E_INVALID;
    if (st->closed) return socketError(code, VX_WSA_ENOTSOCK);
    sockaddr_storage ss;
    // Copied because the caller's memory need not be aligned for a sockaddr, and because the port
    // is changed below.
    std::memcpy(&ss, address, sizeof ss);
    socklen_t len;
    if (ss.ss_family == AF_INET && st->family == AF_INET6) {
        // An IPv4 address on a dual-stack socket: its mapped form.
        sockaddr_in v4;
        std::memcpy(&v4, &ss, sizeof v4);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_addr.s6_addr[10] = 0xff;
        v6.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
        std::memcpy(&ss, &v6, sizeof v6);
    }
    // The mapping above has changed the family to AF_INET6, so a converted address passes. An IPv6
    // address on an IPv4 socket has no such form and is refused.
    if (ss.ss_family != st->family) return socketError(code, VX_WSA_EAFNOSUPPORT);
    if (ss.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    } else {
        reinterpret_cast<sockaddr_in *>(&ss)->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    }
    if (::bind(st->fd, reinterpret_cast<sockaddr *>(&ss), len) < 0)
        return socketErrno(code, errno);
    return VX_OK;
}

vxStatus listen(vxItcpInstance *, vxItcpSocket *sock, uint32_t backlog, uint32_t *code) {
    if (code) *code = 0;
    SocketState *st = state(sock);
    if (!st) return VX_E_INVALID;
    if (st->closed) return socketError(code, VX_WSA_ENOTSOCK);
    // Compared while still unsigned: a backlog of 4294967295 cast straight to int would become -1.
    int b = backlog > uint32_t(SOMAXCONN) ? SOMAXCONN : int(backlog);
    if (::listen(st->fd, b) < 0) return socketErrno(code, errno);
    return VX_OK;
}

// The new socket takes the listener's family and is marked as accepted. Linux does not pass the
// listener's non-blocking mode on, so the new descriptor starts out blocking.
vxItcpSocket *accept(vxItcpInstance *itcp, vxItcpSocket *sock, uint32_t, uint32_t *code,
                     vxmkStatus *) {
    try {
        if (code) *code = 0;
        SocketState *st = state(sock);
        if (!st) {
            if (code) *code = VX_WSA_ENOTSOCK;
            return nullptr;
        }
        if (st->closed) {
            if (code) *code = VX_WSA_ENOTSOCK;
            return nullptr;
        }
        int fd;
        for (;;) {
            fd = ::accept4(st->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 || errno != EINTR) break;
        }
        if (fd < 0) {
            if (code) *code = wsaFromErrno(errno);
            return nullptr;
        }
        setNoDelay(fd);
        // Without an instance from the caller, the new socket joins the listener's.
        vxItcpSocket *out = newSocketObject(itcp ? itcp : st->itcp, fd, st->family);
        if (!out) {
            ::close(fd);
            if (code) *code = VX_WSA_ENOBUFS;
            return nullptr;
        }
        // Decides the TLS role later: tlsBegin acts as the server on such a socket and as the
        // client on others.
        state(out)->accepted = true;
        return out;
    } catch (...) {
        if (code) *code = VX_WSA_ENOBUFS;
        return nullptr;
    }
}

// Useful after binding to port 0, when the system picks the port. On a socket not yet bound it
// gives 0.
vxStatus localPort(vxItcpInstance *, vxItcpSocket *sock, uint16_t *port) {
    SocketState *st = state(sock);
    if (!st || !port) return VX_E_INVALID;
    *port = 0;
    if (st->closed) return VX_ITCP_E_SOCKET;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(st->fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0)
        return VX_ITCP_E_SOCKET;
    if (ss.ss_family == AF_INET6)
        *port = ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    else if (ss.ss_family == AF_INET)
        *port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    else
        return VX_ITCP_E_SOCKET;
    return VX_OK;
}

// *count is the room in entries on entry and the number written on return. A longer list is cut to
// the room without notice, so VX_OK does not promise that all addresses were returned.
vxStatus makeAddress(vxItcpInstance *, const char16_t *host, uint64_t hostLength, uint16_t port,
                     uint32_t family, void *storage, uint32_t *count, uint32_t flags) {
    try {
        if (!storage || !count || flags != 0) return VX_E_INVALID;
        uint32_t room = *count;
        *count = 0;
        if (room == 0) return VX_E_BUFSMALL;
        // The two differ in sign: 0 asks for either family, while an unknown value becomes -1 and
        // is refused.
        int fam = family == 0 ? AF_UNSPEC : toFamily(family);
        if (fam < 0) return VX_E_INVALID;
        auto *out = static_cast<unsigned char *>(storage);
        // No host means the wildcard address, for a listener on every interface. IPv6 is preferred
        // where it exists because the descriptors are dual-stack and so accept IPv4 clients too.
        if (!host || hostLength == 0) {
            sockaddr_storage ss{};
            if (fam == AF_INET6 || (fam == AF_UNSPEC && ipv6Available())) {
                auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
                v6->sin6_family = AF_INET6;
                v6->sin6_addr = in6addr_any;
                v6->sin6_port = htons(port);
            } else {
                auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
                v4->sin_family = AF_INET;
                v4->sin_addr.s_addr = htonl(INADDR_ANY);
                v4->sin_port = htons(port);
            }
            // Copied bytewise, as the caller's storage need not be aligned.
            std::memcpy(out, &ss, sizeof ss);
            *count = 1;
            return VX_OK;
        }
        std::string name;
        if (!resolverName(host, hostLength, &name)) return VX_E_NOTFOUND;
        addrinfo hints{};
        hints.ai_family = fam;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        AddrInfoList list;
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &list.head) != 0) return VX_E_NOTFOUND;
        uint32_t n = 0;
        // Entries that are skipped do not advance n, so the output has no gaps.
        for (addrinfo *ai = list.head; ai && n < room; ai = ai->ai_next) {
            if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
            sockaddr_storage ss{};
            std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
            if (ss.ss_family == AF_INET6)
                reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = htons(port);
            else if (ss.ss_family == AF_INET)
                reinterpret_cast<sockaddr_in *>(&ss)->sin_port = htons(port);
            else
                continue;
            // With 128-byte entries the third one, n = 2, starts at byte 256. The cast makes the
            // product 64-bit.
            std::memcpy(out + uint64_t(n) * VX_ITCP_ADDRESS_SIZE, &ss, sizeof ss);
            ++n;
        }
        *count = n;
        return n ? VX_OK : VX_E_NOTFOUND;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Gives the family in the interface's own numbering, or 0 for a null address or another family.
uint32_t addressKind(vxItcpInstance *, const void *address) {
    if (!address) return 0;
    sockaddr_storage ss;
    std::memcpy(&ss, address, sizeof ss);
    return toWsaFamily(ss.ss_family);
}

}  // namespace itcp
