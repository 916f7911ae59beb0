// The named-pipe raw layer.  A named pipe is a local stream socket in a
// private folder of the user's: "$XDG_RUNTIME_DIR/vxioe-pipes", or
// "/tmp/vxioe-pipes-<uid>" without that variable.  The folder is made with
// mode 0700 and used only while it is a real folder of this user's that
// nobody else may enter.
//
// - The name is one plain name in that folder, optionally written with the
//   "\\.\pipe\" prefix of other systems.  "/", "\" and ".." make no pipe
//   name (0x80bfe805).
// - Server (flag 0x80): binds the name and waits up to 10 seconds for its
//   one client.  One server per name: the server holds a lock beside the
//   socket ("..lock-<name>", which no pipe name can be) from the bind to the
//   close, so a socket left by a server that died is replaced and a live
//   one answers "address in use".  Once its client is there the server
//   stops listening, so later clients are refused instead of queued.
// - Client (the default): connects, trying again every 50 ms for up to 5
//   seconds while the name is missing or nobody listens yet.
// - Both ends take only a peer of their own user id (SO_PEERCRED).  A
//   server drops a stranger (a note on the sink) and goes on waiting; a
//   client refuses the server (0x80bfe803).
// - A FIFO of this user's standing under the name is opened one way by the
//   mode: input reads it (the open waits up to 10 seconds for a writer),
//   output and append write it (waiting up to 5 seconds for a reader);
//   update needs both ways and is refused (0x80bfe814).
// - Reads and writes block as the stream does.  A stream that breaks
//   (reset, or written after the peer left) is reported with the system's
//   text and 0x80bfe815; it is never connected again behind the caller's
//   back.  A peer that closes its end cleanly is the end of the file.
// - Writes never raise SIGPIPE.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "internal.h"

namespace ioe {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kServerWait = std::chrono::milliseconds(10000);
constexpr auto kClientWait = std::chrono::milliseconds(5000);
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr const char16_t kForeignPrefix[] = u"\\\\.\\pipe\\";
constexpr uint64_t kForeignPrefixLength = 9;

struct NamedPipe {
    int fd;
    int lockFd;                            // a server's lock on its name, else -1
    uint32_t socket;                       // a socket (else a FIFO)
    uint32_t reserved;
    char path[sizeof(sockaddr_un::sun_path)];  // a server's socket, removed at the close
};

NamedPipe *pipeOf(Handle *h) { return static_cast<NamedPipe *>(h->raw); }

std::u16string givenName(const Handle *h) { return std::u16string(h->name, h->nameLength); }

// Reports errnum with the system's text and the pipe's name.
vxStatus reportErrno(Handle *h, int errnum, const vxioeCallContext *ctx) {
    report(h->instance, VXIOE_E_SYSTEM, ctx, systemText(errnum) + u": " + givenName(h));
    return VXIOE_E_SYSTEM;
}

int millisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

void pause() {
    struct timespec ts{0, long(std::chrono::nanoseconds(kRetryPause).count())};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// The pipe's own name: the given one without the foreign prefix, when it
// is one plain name.
bool plainName(const Handle *h, std::string &out) {
    std::u16string_view name(h->name, h->nameLength);
    if (name.size() > kForeignPrefixLength &&
        wideEqualNoCase(name.data(), kForeignPrefixLength, kForeignPrefix, kForeignPrefixLength))
        name.remove_prefix(kForeignPrefixLength);
    if (name.empty() || name == u"." || name.find(u"..") != name.npos ||
        name.find_first_of(u"/\\") != name.npos)
        return false;
    return namesToBytes(name.data(), name.size(), out);
}

// The private folder of the pipes, made when missing.
vxStatus pipeFolder(Handle *h, std::string &folder, const vxioeCallContext *ctx) {
    std::u16string runtime;
    std::string base;
    if (environment(h->instance, u"XDG_RUNTIME_DIR", runtime) && !runtime.empty() &&
        runtime[0] == u'/' && namesToBytes(runtime.data(), runtime.size(), base))
        folder = base + "/vxioe-pipes";
    else
        folder = "/tmp/vxioe-pipes-" + std::to_string(geteuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return reportErrno(h, errno, ctx);
    struct stat sb;
    if (::lstat(folder.c_str(), &sb) != 0) return reportErrno(h, errno, ctx);
    if (!S_ISDIR(sb.st_mode) || sb.st_uid != geteuid() || (sb.st_mode & 077) != 0) {
        report(h->instance, VXIOE_E_ACCESS, ctx, u"the folder of the pipes is not private: " +
                                                     bytesToName(folder));
        return VXIOE_E_ACCESS;
    }
    return VX_OK;
}

bool peerIsOurs(int fd, uid_t *peer) {
    struct ucred cred{};
    socklen_t n = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) return false;
    *peer = cred.uid;
    return cred.uid == geteuid();
}

std::u16string peerText(uid_t uid, const Handle *h) {
    return u"the peer runs as user " + u16(std::to_string(uid)) + u": " + givenName(h);
}

void clearNonBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// ---- FIFOs ------------------------------------------------------------------------
vxStatus openFifo(Handle *h, NamedPipe *p, const std::string &path, const struct stat &sb,
                  const vxioeCallContext *ctx) {
    if (h->mode == VXIOE_MODE_UPDATE) {
        report(h->instance, VXIOE_E_NOTAVAIL, ctx, givenName(h));
        return VXIOE_E_NOTAVAIL;
    }
    if (sb.st_uid != geteuid()) {
        report(h->instance, VXIOE_E_ACCESS, ctx, peerText(sb.st_uid, h));
        return VXIOE_E_ACCESS;
    }
    bool reading = h->mode == VXIOE_MODE_INPUT;
    int flags = (reading ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
    auto deadline = Clock::now() + (reading ? kServerWait : kClientWait);
    for (;;) {
        p->fd = ::open(path.c_str(), flags);
        if (p->fd >= 0) break;
        // ENXIO: no reader yet.
        if (errno == EINTR || (errno == ENXIO && millisecondsLeft(deadline) > 0)) {
            if (errno == ENXIO) pause();
            continue;
        }
        return reportErrno(h, errno, ctx);
    }
    if (reading) {
        // Until a writer comes, a read would see the end at once.
        for (;;) {
            struct pollfd pf{p->fd, POLLIN, 0};
            int r = ::poll(&pf, 1, millisecondsLeft(deadline));
            if (r > 0) break;
            if (r < 0 && errno == EINTR) continue;
            return reportErrno(h, r == 0 ? ETIMEDOUT : errno, ctx);
        }
    }
    clearNonBlocking(p->fd);
    return VX_OK;
}

// ---- sockets --------------------------------------------------------------------------
bool socketAddress(const std::string &path, sockaddr_un &a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.data(), path.size());
    return true;
}

// Takes the name's lock and binds the socket (a socket a dead server left
// is replaced), then waits for the first client of this user's.
vxStatus serve(Handle *h, NamedPipe *p, const std::string &folder, const std::string &name,
               const sockaddr_un &address, const vxioeCallContext *ctx) {
    std::string lock = folder + "/..lock-" + name;
    p->lockFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (p->lockFd < 0) return reportErrno(h, errno, ctx);
    if (::flock(p->lockFd, LOCK_EX | LOCK_NB) != 0)
        return reportErrno(h, errno == EWOULDBLOCK ? EADDRINUSE : errno, ctx);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return reportErrno(h, errno, ctx);
    struct stat sb;
    if (::lstat(address.sun_path, &sb) == 0 && S_ISSOCK(sb.st_mode)) ::unlink(address.sun_path);
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
        int e = errno;
        ::close(listener);
        return reportErrno(h, e, ctx);
    }
    std::memcpy(p->path, address.sun_path, sizeof p->path);
    auto deadline = Clock::now() + kServerWait;
    int e = 0;
    while (p->fd < 0) {
        struct pollfd pf{listener, POLLIN, 0};
        int r = ::poll(&pf, 1, millisecondsLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            e = r == 0 ? ETIMEDOUT : errno;
            break;
        }
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            e = errno;
            break;
        }
        uid_t peer = 0;
        if (peerIsOurs(c, &peer)) {
            p->fd = c;
            break;
        }
        ::close(c);
        reportAt(VX_SEV_NOTE, VXIOE_E_ACCESS, ctx, peerText(peer, h));
    }
    // One client: later ones are refused rather than left waiting in the queue.
    ::close(listener);
    return p->fd >= 0 ? VX_OK : reportErrno(h, e, ctx);
}

vxStatus connectTo(Handle *h, NamedPipe *p, const sockaddr_un &address,
                   const vxioeCallContext *ctx) {
    auto deadline = Clock::now() + kClientWait;
    for (;;) {
        struct stat sb;
        if (::lstat(address.sun_path, &sb) == 0 && S_ISFIFO(sb.st_mode)) {
            p->socket = 0;
            return openFifo(h, p, address.sun_path, sb, ctx);
        }
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return reportErrno(h, errno, ctx);
        if (::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            uid_t peer = 0;
            if (peerIsOurs(s, &peer)) {
                p->fd = s;
                return VX_OK;
            }
            ::close(s);
            report(h->instance, VXIOE_E_ACCESS, ctx, peerText(peer, h));
            return VXIOE_E_ACCESS;
        }
        int e = errno;
        ::close(s);
        bool notYet = e == ENOENT || e == ECONNREFUSED || e == EAGAIN || e == EINTR;
        if (!notYet || millisecondsLeft(deadline) == 0) return reportErrno(h, e, ctx);
        pause();
    }
}

void closePipe(Handle *h, NamedPipe *p) {
    if (p->fd >= 0) ::close(p->fd);
    if (p->path[0]) ::unlink(p->path);
    if (p->lockFd >= 0) ::close(p->lockFd);
    vxmkPoolFree(h->pool, p);
    h->raw = nullptr;
}

vxStatus namedPipeOpen(Handle *h, vxioeCallContext *ctx) {
    std::string name, folder;
    if (!plainName(h, name)) {
        report(h->instance, VXIOE_E_BADNAME, ctx, givenName(h));
        return VXIOE_E_BADNAME;
    }
    vxStatus st = pipeFolder(h, folder, ctx);
    if (st != VX_OK) return st;
    sockaddr_un address;
    if (!socketAddress(folder + "/" + name, address)) {
        report(h->instance, VXIOE_E_TOOLONG, ctx, givenName(h));
        return VXIOE_E_TOOLONG;
    }
    auto *p = static_cast<NamedPipe *>(vxmkPoolAlloc(h->pool, sizeof(NamedPipe), VX_ALLOC_ZERO));
    if (!p) {
        report(h->instance, VX_E_NOMEM, ctx);
        return VX_E_NOMEM;
    }
    p->fd = p->lockFd = -1;
    p->socket = 1;
    h->raw = p;
    struct stat sb;
    if (::lstat(address.sun_path, &sb) == 0 && S_ISFIFO(sb.st_mode)) {
        p->socket = 0;
        st = openFifo(h, p, address.sun_path, sb, ctx);
    } else if (h->flags & VXIOE_OPEN_PIPE_SERVER) {
        st = serve(h, p, folder, name, address, ctx);
    } else {
        st = connectTo(h, p, address, ctx);
    }
    if (st != VX_OK) closePipe(h, p);
    return st;
}

vxStatus namedPipeClose(Handle *h, vxioeCallContext *) {
    NamedPipe *p = pipeOf(h);
    if (!p) return VXIOE_E_NOHANDLE;
    closePipe(h, p);
    return VX_OK;
}

vxStatus namedPipeRead(Handle *h, void *buffer, uint64_t count, uint64_t *got, const int64_t *,
                       vxioeCallContext *ctx) {
    if (got) *got = 0;
    NamedPipe *p = pipeOf(h);
    if (!p) return VXIOE_E_NOHANDLE;
    if (count == 0) return VX_OK;
    int64_t n;
    do {
        n = ::read(p->fd, buffer, size_t(count));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return reportErrno(h, errno, ctx);
    if (got) *got = uint64_t(n);
    if (n == 0) return VXIOE_E_EOF;
    return uint64_t(n) < count ? VXIOE_E_SHORT : VX_OK;
}

// Blocks SIGPIPE on this thread around a write to a FIFO, and takes away the
// one that write raised, so that a reader's going away is only EPIPE.
struct QuietPipeWrite {
    sigset_t pipe, previous;
    bool pending = false, blocked = false;
    QuietPipeWrite() {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t now;
        sigemptyset(&now);
        if (::sigpending(&now) == 0) pending = sigismember(&now, SIGPIPE) == 1;
        blocked = ::pthread_sigmask(SIG_BLOCK, &pipe, &previous) == 0;
    }
    ~QuietPipeWrite() {
        if (!pending) {
            struct timespec zero{0, 0};
            while (::sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        if (blocked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
};

vxStatus namedPipeWrite(Handle *h, const void *data, uint64_t count, uint64_t *written,
                        const int64_t *, vxioeCallContext *ctx) {
    if (written) *written = 0;
    NamedPipe *p = pipeOf(h);
    if (!p) return VXIOE_E_NOHANDLE;
    auto *in = static_cast<const uint8_t *>(data);
    uint64_t total = 0;
    int e = 0;
    while (total < count) {
        int64_t n;
        if (p->socket) {
            n = ::send(p->fd, in + total, size_t(count - total), MSG_NOSIGNAL);
        } else {
            QuietPipeWrite quiet;
            n = ::write(p->fd, in + total, size_t(count - total));
        }
        if (n > 0) {
            total += uint64_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        e = n < 0 ? errno : EPIPE;
        break;
    }
    if (written) *written = total;
    return e ? reportErrno(h, e, ctx) : VX_OK;
}

}  // namespace

const RawOps kNamedPipeRawOps = {namedPipeOpen, namedPipeClose, namedPipeRead, namedPipeWrite,
                                 pipeFlush,     pipeSeek,       pipeTell};

}  // namespace ioe
