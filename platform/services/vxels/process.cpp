// Process objects: the spawn through /bin/sh, the caller's ends of the pipes,
// the waiter thread and the release.
//
// Locking.  Each piped stream has its own mutex that serialises the calls on
// that stream (so a read of the output and a write of the input never wait
// for each other).  The caller's end of a pipe is non-blocking and every wait
// polls it together with the stream's wake descriptor (an eventfd that
// becomes readable for good once the stream is being ended), so ending a
// stream interrupts a call blocked on it before the descriptor is closed: a
// descriptor is never closed while another thread is using it.
//
// The process state's own mutex guards the life of the child: the start gate
// of the waiter, `ended` / `reaped` and the exit status.  The waiter waits
// without reaping (WNOWAIT) and reaps under that mutex; signals go to the
// child's process group only under it and only while the child is unreaped,
// so a signal can never reach a recycled process id.
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "vxsupport.h"

extern char **environ;

namespace els {
namespace {

constexpr auto kTermGrace = std::chrono::seconds(2);
constexpr uint64_t kMaxIo = 1u << 30;  // one system call moves at most this much
constexpr uint32_t kLostStatusValue = 0xffffffffu;

// ---- descriptors -----------------------------------------------------------

void closeFd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Moves a descriptor to 3 or above (close-on-exec), so that setting up the
// child's 0, 1 and 2 can never overwrite another of its pipe ends.
bool liftFd(int &fd) {
    if (fd >= 3) return true;
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = lifted;
    return fd >= 0;
}

// A pipe; both ends close-on-exec and at 3 or above.
bool makePipe(int &readEnd, int &writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd = fds[0];
    writeEnd = fds[1];
    if (liftFd(readEnd) && liftFd(writeEnd)) return true;
    closeFd(readEnd);
    closeFd(writeEnd);
    return false;
}

bool setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// ---- SIGPIPE ----------------------------------------------------------------

// Keeps a write to a pipe without reader from killing the process: SIGPIPE is
// blocked on this thread only while the write runs, and the signal the write
// raised is taken off the thread again (unless one was already pending before,
// which then stays as it was).  The process-wide disposition is not touched.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        if (::sigpending(&pending) == 0) alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipeSet_, &previous_) == 0;
    }
    ~SigpipeGuard() {
        if (raised_ && !alreadyPending_) {
            const timespec zero{0, 0};
            while (::sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        if (blocked_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;
    void noteRaised() { raised_ = true; }

private:
    sigset_t pipeSet_;
    sigset_t previous_;
    bool alreadyPending_ = false;
    bool blocked_ = false;
    bool raised_ = false;
};

// ---- state -----------------------------------------------------------------

struct Channel {
    std::mutex calls;               // serialises the calls on this stream
    int fd = -1;                    // the caller's end; -1 once closed
    int wake = -1;                  // eventfd: readable once the stream is being ended
    std::atomic<bool> ending{false};
    bool piped = false;
};

struct ProcessState {
    // Guarded by `life`.
    std::mutex life;
    std::condition_variable changed;
    bool started = false;     // the child exists: the waiter may wait for it
    bool abandoned = false;   // the spawn failed: the waiter just leaves
    bool ended = false;       // the child has ended (exit status recorded)
    bool reaped = false;      // its process id is gone: never signal it again
    bool statusKnown = false;
    int32_t exitCode = -1;
    pid_t pid = -1;

    Channel input, output, error;

    // Fixed at launch.
    vxElsProcess *self = nullptr;
    vxmkEvent *event = nullptr;
    vxElsCompletionFn completion = nullptr;
    void *context = nullptr;
    char threadName[16] = {};

    std::thread waiter;
};

// Waiters whose process was released from its own completion callback.  Such
// a waiter cannot be joined by the release (it is the calling thread) and
// still runs this module's code for a moment after the callback returns, so
// it is kept here until someone joins it: the next launch joins those that
// are done, and the instance's destroy joins them all before the kernel may
// unmap the module.  Plain pointers: nothing here runs at static destruction.
struct Orphan {
    std::thread thread;
    std::atomic<bool> done{false};
};
std::mutex gOrphansLock;
std::vector<Orphan *> *gOrphans = nullptr;  // guarded by gOrphansLock
thread_local Orphan *tlsOrphan = nullptr;   // the waiter's own entry, once orphaned

// Joins the orphaned waiters that are done (all of them when `all`); a waiter
// asking for itself is let go instead.
void joinOrphans(bool all) {
    std::vector<Orphan *> ready;
    {
        std::lock_guard<std::mutex> lock(gOrphansLock);
        if (!gOrphans) return;
        auto &list = *gOrphans;
        for (size_t i = 0; i < list.size();) {
            if (all || list[i]->done.load(std::memory_order_acquire)) {
                ready.push_back(list[i]);
                list[i] = list.back();
                list.pop_back();
            } else {
                ++i;
            }
        }
        if (list.empty()) {
            delete gOrphans;
            gOrphans = nullptr;
        }
    }
    for (Orphan *o : ready) {
        if (o->thread.get_id() == std::this_thread::get_id()) o->thread.detach();
        else if (o->thread.joinable()) o->thread.join();
        delete o;
    }
}

ProcessState *stateOf(vxElsProcess *process) {
    if (!process || !vxObjectIsA(process, VXELS_PROCESS_TYPE)) return nullptr;
    return static_cast<ProcessState *>(process->impl);
}

// Sends a signal to the child's process group while the child is unreaped.
// Caller holds `life`.
void signalGroupLocked(ProcessState *st, int sig) {
    if (st->pid > 0 && !st->reaped) ::kill(-st->pid, sig);
}

int32_t decodeStatus(const siginfo_t &info) {
    switch (info.si_code) {
    case CLD_EXITED:
        return info.si_status & 0xff;
    case CLD_KILLED:
    case CLD_DUMPED:
        return 128 + info.si_status;
    default:
        return -1;
    }
}

// The waiter: waits for the child's end, records it, posts the completion
// event and runs the callback.  After the callback it touches nothing of the
// state, since the callback may have released the process.
void waiterMain(ProcessState *st) {
    if (st->threadName[0]) ::pthread_setname_np(::pthread_self(), st->threadName);
    pid_t pid;
    {
        std::unique_lock<std::mutex> lock(st->life);
        st->changed.wait(lock, [st] { return st->started || st->abandoned; });
        if (st->abandoned) return;
        pid = st->pid;
    }
    siginfo_t seen;
    std::memset(&seen, 0, sizeof seen);
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &seen, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    bool known = rc == 0;
    {
        std::lock_guard<std::mutex> lock(st->life);
        if (known) {
            // Reap now, under the lock that guards signals to the group.
            siginfo_t reaped;
            std::memset(&reaped, 0, sizeof reaped);
            int r;
            do {
                r = ::waitid(P_PID, static_cast<id_t>(pid), &reaped, WEXITED);
            } while (r < 0 && errno == EINTR);
            if (r == 0) seen = reaped;
        }
        st->statusKnown = known && decodeStatus(seen) >= 0;
        st->exitCode = st->statusKnown ? decodeStatus(seen) : -1;
        st->ended = true;
        st->reaped = true;
    }
    st->changed.notify_all();

    vxElsProcess *self = st->self;
    vxmkEvent *event = st->event;
    vxElsCompletionFn completion = st->completion;
    void *context = st->context;
    uint32_t value = st->statusKnown ? static_cast<uint32_t>(st->exitCode) : kLostStatusValue;
    if (event && moduleKernel && moduleKernel->eventPost) moduleKernel->eventPost(event, value);
    if (completion) {
        try {
            completion(self, context);
        } catch (...) {
        }
    }
    // Released from the callback: the state is gone; tell whoever joins that
    // this thread is about to end.
    if (Orphan *o = tlsOrphan) o->done.store(true, std::memory_order_release);
}

// Interrupts calls blocked on the stream and closes the caller's end.
void endChannel(Channel &ch) {
    if (!ch.piped) return;
    ch.ending.store(true);
    if (ch.wake >= 0) {
        uint64_t one = 1;
        while (::write(ch.wake, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    std::lock_guard<std::mutex> lock(ch.calls);
    closeFd(ch.fd);
}

void freeState(ProcessState *st, vxmkPool *pool) {
    for (Channel *ch : {&st->input, &st->output, &st->error}) {
        closeFd(ch->fd);
        closeFd(ch->wake);
    }
    st->~ProcessState();
    moduleKernel->poolFree(pool, st);
}

vxStatus destroyProcess(void *object) {
    auto *process = static_cast<vxElsProcess *>(object);
    auto *st = static_cast<ProcessState *>(process->impl);
    vxmkPool *pool = process->header.pool;
    if (st) {
        try {
            endChannel(st->input);
            endChannel(st->output);
            endChannel(st->error);
            if (st->waiter.joinable() && st->waiter.get_id() == std::this_thread::get_id()) {
                // Released from the completion callback: the waiter ends on its
                // own right after it and reads nothing of the state any more;
                // it is joined later (joinOrphans), never left running while
                // the module goes away.
                auto *o = new (std::nothrow) Orphan;
                bool kept = false;
                if (o) {
                    try {
                        std::lock_guard<std::mutex> lock(gOrphansLock);
                        if (!gOrphans) gOrphans = new std::vector<Orphan *>;
                        gOrphans->reserve(gOrphans->size() + 1);
                        o->thread = std::move(st->waiter);
                        gOrphans->push_back(o);
                        kept = true;
                    } catch (...) {
                    }
                }
                if (kept) {
                    tlsOrphan = o;
                } else {
                    delete o;
                    st->waiter.detach();
                }
            } else {
                {
                    std::unique_lock<std::mutex> lock(st->life);
                    if (st->started && !st->ended) {
                        signalGroupLocked(st, SIGTERM);
                        if (!st->changed.wait_for(lock, kTermGrace, [st] { return st->ended; }))
                            signalGroupLocked(st, SIGKILL);
                    }
                }
                if (st->waiter.joinable()) st->waiter.join();
            }
        } catch (...) {
        }
        freeState(st, pool);
        process->impl = nullptr;
    }
    moduleKernel->poolFree(pool, process);
    return VX_OK;
}

// ---- the command text --------------------------------------------------------

bool appendUtf8(std::string &out, const char16_t *text, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        uint32_t cp = text[i];
        if (cp == 0) return false;
        if (cp >= 0xd800 && cp <= 0xdbff) {
            if (i + 1 >= length) return false;
            uint32_t low = text[i + 1];
            if (low < 0xdc00 || low > 0xdfff) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            ++i;
        } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            return false;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }
    return true;
}

bool validStreams(uint32_t streams) {
    if (streams >> 6) return false;
    if ((streams & 3u) == VXELS_CONNECT_JOINED) return false;
    if (((streams >> 2) & 3u) == VXELS_CONNECT_JOINED) return false;
    return true;
}

// Every failure a caller can see is also raised on its sink, when it gave one.
vxStatus fail(vxmkStatus *sink, vxStatus code) {
    if (sink) raiseStatus(sink, VX_SEV_ERROR, code);
    return code;
}

// Waits until fd is ready for `events` or the stream is being ended.
// Returns 0 when ready, VXELS_E_CLOSED when ended, VXELS_E_SYSTEM otherwise.
vxStatus waitReady(Channel &ch, short events) {
    for (;;) {
        pollfd fds[2] = {{ch.fd, events, 0}, {ch.wake, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return VXELS_E_SYSTEM;
        }
        if (fds[1].revents) return VXELS_E_CLOSED;
        if (fds[0].revents & POLLNVAL) return VXELS_E_SYSTEM;
        if (fds[0].revents) return VX_OK;  // ready, or hang-up / error the next call reports
    }
}

}  // namespace

vxStatus commandText(const vxElsLaunchRequest *request, std::string *out) {
    out->clear();
    if (!request || request->argumentCount == 0 || !request->arguments) return VX_E_INVALID;
    const uint32_t count = request->argumentCount;
    for (uint32_t i = 0; i + 1 < count; ++i) {
        const vxElsArgument &a = request->arguments[i];
        if (!a.text || a.length == 0 || (a.text[0] != u'/' && a.text[0] != u'-'))
            return VX_E_INVALID;
    }
    const vxElsArgument &command = request->arguments[count - 1];
    if (command.length && !command.text) return VX_E_INVALID;
    if (!appendUtf8(*out, command.text, command.length)) return VX_E_INVALID;
    return VX_OK;
}

void joinFinishedWaiters(bool all) {
    try {
        joinOrphans(all);
    } catch (...) {
    }
}

vxStatus launch(vxelsInstance *els, const vxElsLaunchRequest *request, const char *name,
                vxmkPool *pool, void *owner) {
    if (!owner) return VX_E_INVALID;
    joinFinishedWaiters(false);
    auto **slot = static_cast<vxElsProcess **>(owner);
    *slot = nullptr;
    if (!els || !request || !moduleKernel) return VX_E_INVALID;
    if (!validStreams(request->streams)) return VX_E_INVALID;
    std::string command;
    try {
        vxStatus s = commandText(request, &command);
        if (s != VX_OK) return s;
    } catch (...) {
        return VX_E_NOMEM;
    }
    if (!pool) pool = els->header.pool;

    auto *process = static_cast<vxElsProcess *>(
        moduleKernel->poolAlloc(pool, sizeof(vxElsProcess), VX_ALLOC_ZERO));
    if (!process) return VX_E_NOMEM;
    void *memory = moduleKernel->poolAlloc(pool, sizeof(ProcessState), VX_ALLOC_ZERO);
    if (!memory) {
        moduleKernel->poolFree(pool, process);
        return VX_E_NOMEM;
    }
    ProcessState *st;
    try {
        st = new (memory) ProcessState();
    } catch (...) {
        moduleKernel->poolFree(pool, memory);
        moduleKernel->poolFree(pool, process);
        return VX_E_NOMEM;
    }
    vxObjectInit(&process->header, VXELS_PROCESS_TYPE, destroyProcess, pool);
    process->els = els;
    process->processId = -1;
    process->impl = st;
    st->self = process;
    st->event = request->completionEvent;
    st->completion = request->completion;
    st->context = request->completionContext ? request->completionContext : owner;
    std::snprintf(st->threadName, sizeof st->threadName, "els %s", name ? name : "");

    // The caller's ends go into the channels; the child's ends stay here until
    // the spawn has copied them.
    const uint32_t inMode = request->streams & 3u;
    const uint32_t outMode = (request->streams >> 2) & 3u;
    const uint32_t errMode = (request->streams >> 4) & 3u;
    int childIn = -1, childOut = -1, childErr = -1;
    auto cleanupChildEnds = [&] {
        closeFd(childIn);
        closeFd(childOut);
        closeFd(childErr);
    };
    auto failEarly = [&](vxStatus code) {
        cleanupChildEnds();
        freeState(st, pool);
        moduleKernel->poolFree(pool, process);
        return code;
    };
    struct Want {
        Channel *ch;
        uint32_t mode;
        int *childEnd;
        bool childReads;
    } wants[3] = {{&st->input, inMode, &childIn, true},
                  {&st->output, outMode, &childOut, false},
                  {&st->error, errMode, &childErr, false}};
    for (Want &w : wants) {
        if (w.mode != VXELS_CONNECT_PIPE) continue;
        int readEnd, writeEnd;
        if (!makePipe(readEnd, writeEnd)) return failEarly(VXELS_E_SYSTEM);
        w.ch->fd = w.childReads ? writeEnd : readEnd;
        *w.childEnd = w.childReads ? readEnd : writeEnd;
        w.ch->piped = true;
        w.ch->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (w.ch->wake < 0 || !liftFd(w.ch->wake) || !setNonBlocking(w.ch->fd))
            return failEarly(VXELS_E_SYSTEM);
    }

    // The waiter exists before the child does, so a started child always has
    // someone to reap it.
    try {
        st->waiter = std::thread(waiterMain, st);
    } catch (...) {
        return failEarly(VX_E_NOMEM);
    }
    auto abandon = [&](vxStatus code) {
        {
            std::lock_guard<std::mutex> lock(st->life);
            st->abandoned = true;
        }
        st->changed.notify_all();
        st->waiter.join();
        return failEarly(code);
    };

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return abandon(VX_E_NOMEM);
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return abandon(VX_E_NOMEM);
    }
    int rc = 0;
    auto plan = [&](uint32_t mode, int childEnd, int target, int nullFlags) {
        if (rc) return;
        if (mode == VXELS_CONNECT_PIPE)
            rc = posix_spawn_file_actions_adddup2(&actions, childEnd, target);
        else if (mode == VXELS_CONNECT_NULL)
            rc = posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullFlags, 0);
        else if (mode == VXELS_CONNECT_JOINED)
            rc = posix_spawn_file_actions_adddup2(&actions, 1, target);
    };
    plan(inMode, childIn, 0, O_RDONLY);
    plan(outMode, childOut, 1, O_WRONLY);
    plan(errMode, childErr, 2, O_WRONLY);
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF);
    if (!rc) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &defaults);

    pid_t pid = -1;
    if (!rc) {
        char sh[] = "sh";
        char dashC[] = "-c";
        char *argv[] = {sh, dashC, command.data(), nullptr};
        rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    cleanupChildEnds();
    if (rc != 0) return abandon(VXELS_E_SPAWN);

    // Everything the caller sees is in place before the waiter may run: a
    // quick command's callback may release the process at once, so nothing of
    // it is touched after the lock is given up.
    process->processId = pid;
    *slot = process;
    {
        std::lock_guard<std::mutex> lock(st->life);
        st->pid = pid;
        st->started = true;
        st->changed.notify_all();
    }
    return VX_OK;
}

vxStatus read(vxElsProcess *process, int32_t stream, void *buffer, uint64_t n, uint64_t *got,
              vxmkStatus *sink) {
    if (got) *got = 0;
    ProcessState *st = stateOf(process);
    if (!st || !got || (n && !buffer)) return fail(sink, VX_E_INVALID);
    Channel *ch = stream == VXELS_STREAM_OUTPUT ? &st->output
                  : stream == VXELS_STREAM_ERROR ? &st->error
                                                 : nullptr;
    if (!ch || !ch->piped) return fail(sink, VXELS_E_NOTPIPED);
    std::lock_guard<std::mutex> lock(ch->calls);
    for (;;) {
        if (ch->fd < 0 || ch->ending.load()) return fail(sink, VXELS_E_CLOSED);
        if (n == 0) return VX_OK;
        ssize_t r = ::read(ch->fd, buffer, n < kMaxIo ? n : kMaxIo);
        if (r >= 0) {
            *got = static_cast<uint64_t>(r);
            return VX_OK;  // r == 0: end of the stream
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sink, VXELS_E_SYSTEM);
        vxStatus s = waitReady(*ch, POLLIN);
        if (s != VX_OK) return fail(sink, s);
    }
}

vxStatus write(vxElsProcess *process, const void *data, uint64_t n, uint64_t *written,
               vxmkStatus *sink) {
    if (written) *written = 0;
    ProcessState *st = stateOf(process);
    if (!st || !written || (n && !data)) return fail(sink, VX_E_INVALID);
    Channel &ch = st->input;
    if (!ch.piped) return fail(sink, VXELS_E_NOTPIPED);
    std::lock_guard<std::mutex> lock(ch.calls);
    if (ch.fd < 0 || ch.ending.load()) return fail(sink, VXELS_E_CLOSED);
    SigpipeGuard guard;
    const auto *bytes = static_cast<const char *>(data);
    uint64_t done = 0;
    while (done < n) {
        if (ch.ending.load()) return fail(sink, VXELS_E_CLOSED);
        uint64_t chunk = n - done < kMaxIo ? n - done : kMaxIo;
        ssize_t w = ::write(ch.fd, bytes + done, chunk);
        if (w > 0) {
            done += static_cast<uint64_t>(w);
            *written = done;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EPIPE) {
            guard.noteRaised();
            return fail(sink, VXELS_E_BROKENPIPE);
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(sink, VXELS_E_SYSTEM);
        vxStatus s = waitReady(ch, POLLOUT);
        if (s != VX_OK) return fail(sink, s);
    }
    return VX_OK;
}

vxStatus endInput(vxElsProcess *process) {
    ProcessState *st = stateOf(process);
    if (!st) return VX_E_INVALID;
    if (!st->input.piped) return VXELS_E_NOTPIPED;
    try {
        endChannel(st->input);
    } catch (...) {
        return VX_E_FAIL;
    }
    return VX_OK;
}

vxStatus endOutput(vxElsProcess *process, int32_t stream) {
    ProcessState *st = stateOf(process);
    if (!st) return VX_E_INVALID;
    Channel *ch = stream == VXELS_STREAM_OUTPUT ? &st->output
                  : stream == VXELS_STREAM_ERROR ? &st->error
                                                 : nullptr;
    if (!ch || !ch->piped) return VXELS_E_NOTPIPED;
    try {
        endChannel(*ch);
    } catch (...) {
        return VX_E_FAIL;
    }
    return VX_OK;
}

vxStatus completion(vxElsProcess *process, int32_t milliseconds, vxmkEvent **event) {
    if (event) *event = nullptr;
    ProcessState *st = stateOf(process);
    if (!st) return VX_E_INVALID;
    if (event) *event = st->event;
    std::unique_lock<std::mutex> lock(st->life);
    auto done = [st] { return st->ended; };
    if (milliseconds < 0)
        st->changed.wait(lock, done);
    else if (!st->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), done))
        return VX_E_TIMEOUT;
    return VX_OK;
}

vxStatus exitStatus(vxElsProcess *process, int32_t *exitCode) {
    if (exitCode) *exitCode = -1;
    ProcessState *st = stateOf(process);
    if (!st || !exitCode) return VX_E_INVALID;
    std::lock_guard<std::mutex> lock(st->life);
    if (!st->ended) return VXELS_E_RUNNING;
    if (!st->statusKnown) return VXELS_E_NOSTATUS;
    *exitCode = st->exitCode;
    return VX_OK;
}

}  // namespace els
