// Tests of the process-launch module against real /bin/sh commands.
//
// Every wait is bounded: completion waits take a time limit, and the tests
// that move data between threads run under a watchdog that kills the
// command's process group when it fires, which unblocks every pipe call.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vx/vxels.h"
#include "vxpeers.h"
#include "vxtest.h"

namespace {

using namespace std::chrono_literals;

// Drives the launch module through its table of functions. A typical test launches a shell
// command, finds the new process in the first field of the owner it passed, moves data through the
// pipes, waits for completion, reads the exit status and releases the process. Completion is seen
// in three ways: by a bounded wait, by an event and by a callback on a waiter thread, which hands
// its findings back through atomics and a promise. The fixture holds one instance, one pool and
// one owner per test, and takes them down so that the process goes before the pool and the module.
constexpr int32_t kWaitMs = 20000;

// The caller's record: its first field receives the process.
struct Owner {
    // Has to stay first: launch is given the owner's address and stores the process there, so a
    // field placed before it would be overwritten.
    vxElsProcess *process = nullptr;
    vxelsInstance *els = nullptr;
    // The callback runs on the waiter thread while the test looks on from its own, so the results
    // cross in atomics. The exit code starts at -2, which no command reports, so a callback that
    // stored nothing shows.
    std::atomic<int> calls{0};
    std::atomic<vxElsProcess *> calledWith{nullptr};
    std::atomic<void *> contextSeen{nullptr};
    std::atomic<int32_t> codeInCallback{-2};
    std::atomic<vxStatus> completionInCallback{1};
    std::atomic<vxmkEvent *> eventInCallback{nullptr};
    // A plain bool, so it has to be set before launch starts the thread that reads it.
    bool releaseInCallback = false;
    std::promise<void> callbackDone;
};

// Does what the file engine's completion callback does: asks for the
// completion object and the exit status.
void recordCompletion(vxElsProcess *process, void *context) {
    auto *owner = static_cast<Owner *>(context);
    vxmkEvent *event = nullptr;
    // A limit of 0 asks without waiting, so success here means the completion was already recorded
    // when the callback began.
    owner->completionInCallback = owner->els->processCompletion(owner->els, process, 0, &event);
    owner->eventInCallback = event;
    int32_t code = -1;
    if (owner->els->processExitStatus(owner->els, process, &code) == VX_OK)
        owner->codeInCallback = code;
    owner->calledWith = process;
    owner->contextSeen = context;
    if (owner->releaseInCallback) {
        // Cleared before the release, or TearDown would release the same process a second time.
        owner->process = nullptr;
        vxObjectRelease(process);
    }
    // Comes last, so a test woken by the promise finds the other fields filled. The old count is 0
    // for the first call alone; a repeated call just raises the count, where a second set_value
    // would throw.
    if (owner->calls.fetch_add(1) == 0) owner->callbackDone.set_value();
}

// A request as the file engine builds it: shell, "/C" and the command.
struct Request {
    std::u16string shell = u"CMD.EXE";
    // Owns the text; the entries below only point into it, so the Request has to live, with its
    // arguments unchanged, until launch returns.
    std::vector<std::u16string> args;
    std::vector<vxElsArgument> entries;
    vxElsLaunchRequest r{};

    // Covers the common case of one switch and one command; the other constructor takes a whole
    // argument list, which may be empty or malformed.
    explicit Request(const std::string &command, uint32_t streams = VXELS_STREAMS_DEFAULT)
        : args{u"/C", vxtest::u16(command)} {
        r.streams = streams;
    }
    Request(std::vector<std::u16string> arguments, uint32_t streams)
        : args(std::move(arguments)) {
        r.streams = streams;
    }
    // Rebuilds the pointers on each call and overwrites shell, argumentCount and arguments. A test
    // that wants other values there sets them after this call; the stream, event and completion
    // fields are left as they were.
    const vxElsLaunchRequest *get() {
        entries.clear();
        // The length is passed beside the pointer, so a NUL within the text does not cut it short:
        // "echo a", a NUL and "; rm x" go out as 6 + 1 + 6 = 13 units.
        for (auto &a : args) entries.push_back({0, 0, a.data(), a.size()});
        r.shell = shell.c_str();
        r.argumentCount = static_cast<uint32_t>(entries.size());
        r.arguments = entries.data();
        return &r;
    }
};

// Kills the command's process group when a test runs past its limit.
class Watchdog {
public:
    // The group is the command's process id, because each command leads its own group. A negative
    // id makes kill reach the whole group, so children of the shell that still hold a pipe end go
    // too.
    Watchdog(pid_t group, std::chrono::seconds limit)
        : thread_([this, group, limit] {
              std::unique_lock<std::mutex> lock(m_);
              // The predicate keeps a spurious wakeup from counting as the end. The result is
              // false only when the limit passed with done_ still unset.
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  fired_ = true;
                  ::kill(-group, SIGKILL);
              }
          }) {}
    ~Watchdog() {
        {
            // Without the lock, done_ could change between the thread's check and its sleep; the
            // notify would then be missed and the join would last the full limit.
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        // Read without the lock, which is fine after the join because the only writer has ended.
        EXPECT_FALSE(fired_) << "the watchdog had to kill the command";
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    // Declared last because members are built in this order: the thread starts using the mutex,
    // the condition variable and the flags at once.
    std::thread thread_;
};

// Processes of the group that are still alive (zombies waiting for their
// parent to reap them do not count).
int liveGroupMembers(pid_t group) {
    int live = 0;
    for (const vxtest::ProcessEntry &p : vxtest::processes())
        if (p.group == group && p.state != 'Z' && p.state != 'X') ++live;
    return live;
}

// Polls because signals take effect a little later and orphaned children are reaped by another
// process. It gives up after 200 rounds of 50 ms, about 10 seconds.
bool groupGone(pid_t group) {
    for (int i = 0; i < 200; ++i) {
        if (liveGroupMembers(group) == 0) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Covers signals pending for the calling thread or for the whole process. A signal stays pending
// only while it is blocked, so the answer depends on the thread that asks.
bool sigpipePendingHere() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

class ElsTest : public ::testing::Test {
protected:
    // A failed assertion leaves this method early, yet TearDown still runs; hence the null checks
    // there.
    void SetUp() override {
        k = vxtest::kernel();
        ASSERT_NE(k, nullptr);
        els = static_cast<vxelsInstance *>(vxtest::loadModule("vxels"));
        ASSERT_NE(els, nullptr);
        pool = vxtest::newPool("vxels test pool");
        ASSERT_NE(pool, nullptr);
        owner.els = els;
    }
    void TearDown() override {
        // The process lives in the pool and its release runs module code, so it goes first, and
        // the module goes last.
        if (owner.process) vxObjectRelease(owner.process);
        if (pool) k->poolDestroy(pool);
        if (els && els->header.release) els->header.release(els);
    }

    // Replaces the request's event and callback with the parameters, so a test that fills those
    // fields itself calls els->launch directly. A completionContext set beforehand is kept.
    vxStatus launch(Request &request, vxmkEvent *event = nullptr,
                    vxElsCompletionFn callback = nullptr) {
        request.r.completionEvent = event;
        request.r.completion = callback;
        return els->launch(els, request.get(), "launch", pool, &owner);
    }
    // The Request ends with this call while the process lives on, so launch must have taken what
    // it needs by then. Callers check the result for null before using it.
    vxElsProcess *start(const std::string &command, uint32_t streams = VXELS_STREAMS_DEFAULT) {
        Request request(command, streams);
        EXPECT_EQ(launch(request), VX_OK) << command;
        return owner.process;
    }

    // Reads a stream to its end (at most `limit` bytes, so a runaway command
    // cannot make this loop forever).
    std::string readAll(vxElsProcess *p, int32_t stream = VXELS_STREAM_OUTPUT,
                        size_t limit = 64u << 20) {
        std::string out;
        char buffer[4096];
        while (out.size() < limit) {
            // Starts at a value other than 0, so a call that forgets to store the count is not
            // taken for the end of the stream.
            uint64_t got = 99;
            vxStatus s = els->processRead(els, p, stream, buffer, sizeof buffer, &got, nullptr);
            EXPECT_EQ(s, VX_OK);
            // Success with 0 bytes is the end of the stream; an error ends the loop too, since
            // repeating the call would likely repeat the error.
            if (s != VX_OK || got == 0) break;
            out.append(buffer, got);
        }
        return out;
    }
    // Read or close piped output first when there may be much of it: a command blocked on a full
    // pipe does not exit, and the wait would run into its limit.
    int32_t finish(vxElsProcess *p) {
        EXPECT_EQ(els->processCompletion(els, p, kWaitMs, nullptr), VX_OK);
        int32_t code = -5;
        EXPECT_EQ(els->processExitStatus(els, p, &code), VX_OK);
        return code;
    }
    void release() {
        vxElsProcess *p = owner.process;
        // Cleared first so that TearDown does not release it again.
        owner.process = nullptr;
        vxObjectRelease(p);
    }

    vxmkKernel *k = nullptr;
    vxelsInstance *els = nullptr;
    vxmkPool *pool = nullptr;
    Owner owner;
};

TEST_F(ElsTest, ModuleAnswersItsVersions) {
    uint64_t major = 0, minor = 0, patch = 0;
    EXPECT_EQ(els->header.magic, VX_MAGIC);
    EXPECT_EQ(els->header.frameworkVersion(els, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 70101u);
    EXPECT_EQ(els->header.interfaceVersion(els, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 10000u);
}

TEST_F(ElsTest, EchoOutputIsReadToTheEnd) {
    const uint64_t before = k->poolOutstanding(pool);
    vxElsProcess *p = start("echo hello; printf 'second line\\n'");
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(vxObjectIsA(p, VXELS_PROCESS_TYPE));
    EXPECT_EQ(p->header.objectTag, VX_OBJECT_TAG);
    // The caller holds the one reference, so the single release below has to return everything to
    // the pool, which the count at the end confirms.
    EXPECT_EQ(p->header.refCount, 1u);
    EXPECT_EQ(p->header.pool, pool);
    EXPECT_EQ(p->els, els);
    EXPECT_GT(p->processId, 0);

    EXPECT_EQ(readAll(p), "hello\nsecond line\n");
    // The end stays the end.
    char c;
    // Set to 7 so that the 0 checked next must have been stored by the call.
    uint64_t got = 7;
    EXPECT_EQ(els->processRead(els, p, VXELS_STREAM_OUTPUT, &c, 1, &got, nullptr), VX_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(finish(p), 0);
    release();
    EXPECT_EQ(k->poolOutstanding(pool), before);
}

TEST_F(ElsTest, CatEchoesOneMebibyteWrittenAndReadOnTwoThreads) {
    std::string data(1u << 20, '\0');
    // The product repeats every 256 bytes and the shifted index changes every 512, so lost or
    // swapped blocks show up. Index 1 gives 131; index 513 gives 131 again from the product, but
    // 131 ^ 1 = 130 in all.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131u) ^ (i >> 9));
    vxElsProcess *p = start("cat");
    ASSERT_NE(p, nullptr);
    Watchdog watchdog(static_cast<pid_t>(p->processId), 60s);

    vxStatus writeStatus = 1, endStatus = 1;
    uint64_t written = 0;
    // Writing needs its own thread: cat stops reading once its output pipe is full, so one thread
    // doing the whole write before any read would block for good.
    std::thread writer([&] {
        // One call for the whole mebibyte: the write blocks while the pipe is
        // full and goes on as the reader drains it.
        writeStatus = els->processWrite(els, p, data.data(), data.size(), &written, nullptr);
        // cat ends only when its input ends, and readAll returns only when cat has closed its
        // output, so without this call both sides would wait.
        endStatus = els->processEndInput(els, p);
    });
    std::string echoed = readAll(p);
    // The statuses and the count are plain variables; the join makes them readable here.
    writer.join();
    EXPECT_EQ(writeStatus, VX_OK);
    EXPECT_EQ(endStatus, VX_OK);
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(echoed.size(), data.size());
    // Compared as a bool so that a mismatch does not print both mebibytes.
    EXPECT_TRUE(echoed == data);
    EXPECT_EQ(finish(p), 0);
    // Ending the input again changes nothing.
    EXPECT_EQ(els->processEndInput(els, p), VX_OK);
    uint64_t w = 9;
    EXPECT_EQ(els->processWrite(els, p, "x", 1, &w, nullptr), VXELS_E_CLOSED);
    EXPECT_EQ(w, 0u);
}

// A death by signal is reported as 128 plus its number, so SIGTERM (15) gives 143 and SIGKILL (9)
// gives 137. The shell uses the same sum when its child is killed, so the case that waits for a
// background sleep exits normally with 137.
TEST_F(ElsTest, ExitStatusOfCommands) {
    struct Case {
        const char *command;
        int32_t code;
    } cases[] = {
        {"true", 0},
        {"exit 3", 3},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
        {"sleep 30 & kill -KILL $!; wait $!", 128 + SIGKILL},
        {"no_such_command_for_the_vxels_test", 127},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // Standard error goes to the null device, which keeps the shell's message about the
        // unknown command out of the test's own output.
        vxElsProcess *p = start(
            c.command, VXELS_STREAMS(VXELS_CONNECT_PIPE, VXELS_CONNECT_PIPE, VXELS_CONNECT_NULL));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(readAll(p), "");
        EXPECT_EQ(finish(p), c.code);
        release();
    }
}

TEST_F(ElsTest, RunningCommandHasNoStatusYet) {
    vxElsProcess *p = start("sleep 30");
    ASSERT_NE(p, nullptr);
    // A non-null marker, so the null checked below must have been stored by the call even though
    // it timed out.
    vxmkEvent *event = reinterpret_cast<vxmkEvent *>(1);
    EXPECT_EQ(els->processCompletion(els, p, 0, &event), VX_E_TIMEOUT);
    EXPECT_EQ(event, nullptr);
    int32_t code = 5;
    EXPECT_EQ(els->processExitStatus(els, p, &code), VXELS_E_RUNNING);
    EXPECT_EQ(code, -1);
}

TEST_F(ElsTest, CompletionPostsTheEventAndCallsBackOnce) {
    const uint64_t zero[3] = {0, 0, 0};
    vxmkEvent *event = k->createEvent(k, zero, nullptr, "pipeCmdLaunch");
    ASSERT_NE(event, nullptr);
    Request request("exit 3");
    ASSERT_EQ(launch(request, event, recordCompletion), VX_OK);
    vxElsProcess *p = owner.process;
    ASSERT_NE(p, nullptr);

    vxmkEvent *events[1] = {event};
    uint64_t index = 9;
    ASSERT_EQ(k->waitEvents(k->currentTask(k), 1, events, &index, 1, kWaitMs), VX_OK);
    uint32_t value = 0;
    EXPECT_TRUE(k->eventTest(event, &value));
    // The event carries the exit status as its value.
    EXPECT_EQ(value, 3u);
    vxmkEvent *reported = nullptr;
    EXPECT_EQ(els->processCompletion(els, p, kWaitMs, &reported), VX_OK);
    EXPECT_EQ(reported, event);

    release();  // joins the waiter: the callback has run by now
    EXPECT_EQ(owner.calls.load(), 1);
    // Only the address is compared; the process is already released and must not be dereferenced.
    EXPECT_EQ(owner.calledWith.load(), p);
    EXPECT_EQ(owner.contextSeen.load(), &owner);
    EXPECT_EQ(owner.completionInCallback.load(), VX_OK);
    EXPECT_EQ(owner.eventInCallback.load(), event);
    EXPECT_EQ(owner.codeInCallback.load(), 3);
    // Released after the process, whose waiter posts to this event and has been joined by now.
    k->release(event);
}

TEST_F(ElsTest, CallbackGetsTheRequestsContextWhenGiven) {
    Owner other;
    other.els = els;
    Request request("true");
    // The two roles are split: the fixture's owner still receives the process, while the callback
    // gets this object.
    request.r.completionContext = &other;
    ASSERT_EQ(launch(request, nullptr, recordCompletion), VX_OK);
    ASSERT_EQ(other.callbackDone.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(other.contextSeen.load(), &other);
    EXPECT_EQ(owner.calls.load(), 0);
    // Joins the waiter while the local context still exists, and before the call count is read.
    release();
    EXPECT_EQ(other.calls.load(), 1);
}

TEST_F(ElsTest, CallbackMayReleaseTheProcess) {
    const uint64_t before = k->poolOutstanding(pool);
    owner.releaseInCallback = true;
    Request request("exit 4");
    ASSERT_EQ(launch(request, nullptr, recordCompletion), VX_OK);
    auto done = owner.callbackDone.get_future();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(owner.process, nullptr);
    EXPECT_EQ(owner.codeInCallback.load(), 4);
    // The callback fulfils the promise after its release, so the process's memory must already be
    // back in the pool here.
    EXPECT_EQ(k->poolOutstanding(pool), before);
}

// A callback that releases its process and then goes on a while: the waiter
// thread returns into this module afterwards, so releasing the module's last
// instance must wait for it rather than unmap code that is still running.
struct LingeringOwner {
    vxElsProcess *process = nullptr;
    std::promise<void> released;
    std::atomic<bool> returned{false};
};

// Signals before the pause, so the test reaches the module's release while this callback still
// runs. The flag is set only after the 300 ms and so tells whether that release waited.
void releaseThenLinger(vxElsProcess *process, void *context) {
    auto *owner = static_cast<LingeringOwner *>(context);
    owner->process = nullptr;
    vxObjectRelease(process);
    owner->released.set_value();
    std::this_thread::sleep_for(300ms);
    owner->returned = true;
}

TEST_F(ElsTest, ReleasingTheModuleWaitsForAWaiterLeftByItsCallback) {
    LingeringOwner lingering;
    Request request("exit 0");
    request.r.completion = releaseThenLinger;
    // No completionContext is set, so this one object both receives the process and serves as the
    // callback's context.
    ASSERT_EQ(els->launch(els, request.get(), "launch", pool, &lingering), VX_OK);
    auto released = lingering.released.get_future();
    ASSERT_EQ(released.wait_for(20s), std::future_status::ready);
    // The fixture's instance is the only one: its release unloads the module.
    els->header.release(els);
    // Keeps TearDown from releasing the unloaded module; it still destroys the pool through the
    // kernel.
    els = nullptr;
    EXPECT_TRUE(lingering.returned.load());
}

// Writing to a pipe without a reader raises SIGPIPE, which by default would end the test program.
// The write has to turn it into a status, leave no signal pending and keep the process-wide
// handler as it was.
TEST_F(ElsTest, WritingToACommandThatDoesNotReadGivesAStatusNotASignal) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
    // Larger than a pipe's usual capacity, so the write cannot finish in the buffer before the
    // command that reads 10 bytes goes away.
    const std::string block(1u << 20, 'x');
    struct Case {
        const char *command;
        const char *ready;   // read before writing
        bool waitForEnd;
    } cases[] = {
        {"exec 0<&-; echo ready; sleep 30", "ready\n", false},  // alive, input closed
        {"true", "", true},                                     // already ended
        {"head -c 10 >/dev/null; echo read", "", false},         // reads a little, then ends
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        vxElsProcess *p = start(c.command);
        ASSERT_NE(p, nullptr);
        Watchdog watchdog(static_cast<pid_t>(p->processId), 60s);
        // The line proves that the shell has closed its input; writing earlier could still meet an
        // open pipe.
        if (*c.ready) {
            char line[16] = {};
            uint64_t got = 0;
            ASSERT_EQ(els->processRead(els, p, 1, line, std::strlen(c.ready), &got, nullptr), VX_OK);
            EXPECT_EQ(std::string(line, got), c.ready);
        }
        if (c.waitForEnd) {
            EXPECT_EQ(finish(p), 0);
        }
        vxmkStatus *sink = k->createStatusSink(k, pool, 0);
        ASSERT_NE(sink, nullptr);
        uint64_t written = 12345;
        EXPECT_EQ(els->processWrite(els, p, block.data(), block.size(), &written, sink),
                  VXELS_E_BROKENPIPE);
        // Only an upper bound, since the pipe may have accepted some bytes before its reader went
        // away.
        EXPECT_LT(written, block.size());
        ASSERT_EQ(sink->count(sink), 1u);
        int32_t severity = 0;
        vxStatus code = 0;
        const char *text = nullptr;
        EXPECT_EQ(sink->entry(sink, 0, &severity, &code, &text), VX_OK);
        EXPECT_EQ(severity, VX_SEV_ERROR);
        EXPECT_EQ(code, VXELS_E_BROKENPIPE);
        vxObjectRelease(sink);
        EXPECT_FALSE(sigpipePendingHere());
        release();
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_F(ElsTest, AlreadyPendingSigpipeStaysPending) {
    vxElsProcess *p = start("true");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(finish(p), 0);
    // On a thread of its own that blocks SIGPIPE and already has one pending.
    std::thread t([&] {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        // Blocked before it is raised; in the other order the signal would be delivered and end
        // the program. The mask belongs to this thread, so later tests keep theirs.
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr), 0);
        ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
        ASSERT_TRUE(sigpipePendingHere());
        uint64_t written = 0;
        // The write raises a SIGPIPE of its own, and clearing that must not swallow the one that
        // was here before.
        EXPECT_EQ(els->processWrite(els, p, "abc", 3, &written, nullptr), VXELS_E_BROKENPIPE);
        EXPECT_TRUE(sigpipePendingHere());
        const timespec zero{0, 0};
        // Takes the signal with a zero timeout, so it cannot hang. Ordinary signals do not queue,
        // so one take leaves none pending.
        EXPECT_EQ(::sigtimedwait(&pipeSet, nullptr, &zero), SIGPIPE);
        EXPECT_FALSE(sigpipePendingHere());
    });
    t.join();
}

TEST_F(ElsTest, EndInputInterruptsAWriteBlockedOnAFullPipe) {
    vxElsProcess *p = start("sleep 30");  // keeps its input open, never reads it
    ASSERT_NE(p, nullptr);
    Watchdog watchdog(static_cast<pid_t>(p->processId), 60s);
    const std::string block(8u << 20, 'y');
    // A thread's join has no time limit, so the status travels through a promise whose future can
    // be waited on for 30 seconds.
    std::promise<vxStatus> result;
    std::thread writer([&] {
        uint64_t written = 0;
        result.set_value(els->processWrite(els, p, block.data(), block.size(), &written, nullptr));
    });
    // Whether the end comes before or during the write, the write ends with
    // the same status.
    EXPECT_EQ(els->processEndInput(els, p), VX_OK);
    auto f = result.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    // If the write were still stuck, the watchdog would kill the command at 60 seconds and so let
    // this join return.
    writer.join();
    EXPECT_EQ(f.get(), VXELS_E_CLOSED);
}

TEST_F(ElsTest, EndOutputLetsAChattyCommandEnd) {
    vxElsProcess *p = start("yes");
    ASSERT_NE(p, nullptr);
    Watchdog watchdog(static_cast<pid_t>(p->processId), 60s);
    char two[2];
    uint64_t got = 0;
    // Data arriving first shows that the command is running and writing before its output is
    // closed.
    ASSERT_EQ(els->processRead(els, p, 1, two, 2, &got, nullptr), VX_OK);
    EXPECT_GT(got, 0u);
    EXPECT_EQ(els->processEndInput(els, p), VX_OK);
    EXPECT_EQ(els->processEndOutput(els, p, VXELS_STREAM_OUTPUT), VX_OK);
    // With the reading end closed, the next write of yes raises SIGPIPE (13), hence 128 + 13 =
    // 141.
    EXPECT_EQ(finish(p), 128 + SIGPIPE);
    // A stream closed by the caller answers with an error, unlike one that reached its end, which
    // gives success and 0 bytes.
    EXPECT_EQ(els->processRead(els, p, 1, two, 2, &got, nullptr), VXELS_E_CLOSED);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(els->processEndOutput(els, p, VXELS_STREAM_OUTPUT), VX_OK);
}

TEST_F(ElsTest, EndOutputInterruptsABlockedRead) {
    vxElsProcess *p = start("sleep 30");
    ASSERT_NE(p, nullptr);
    Watchdog watchdog(static_cast<pid_t>(p->processId), 60s);
    std::promise<vxStatus> result;
    std::thread reader([&] {
        char c;
        uint64_t got = 0;
        result.set_value(els->processRead(els, p, 1, &c, 1, &got, nullptr));
    });
    // The command writes nothing for 30 seconds, so closing the stream is what ends the read,
    // whether it has begun or not.
    EXPECT_EQ(els->processEndOutput(els, p, VXELS_STREAM_OUTPUT), VX_OK);
    auto f = result.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    reader.join();
    EXPECT_EQ(f.get(), VXELS_E_CLOSED);
}

// Release has to end the command by itself: SIGTERM suffices for the first two cases (143), while
// the one that ignores it must be killed (137). In the second case a signal to the sleep alone
// would let the shell go on and exit with 0.
TEST_F(ElsTest, ReleaseEndsARunningCommandAndLeavesNoZombie) {
    struct Case {
        const char *command;
        const char *ready;
        int32_t code;
    } cases[] = {
        {"sleep 30", "", 128 + SIGTERM},
        {"sleep 30; echo never", "", 128 + SIGTERM},                   // the shell has a child
        {"trap '' TERM; echo ready; sleep 30", "ready\n", 128 + SIGKILL},  // ignores SIGTERM
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        Owner local;
        local.els = els;
        Request request(c.command);
        request.r.completion = recordCompletion;
        request.r.completionContext = &local;
        ASSERT_EQ(els->launch(els, request.get(), "launch", pool, &owner), VX_OK);
        vxElsProcess *p = owner.process;
        ASSERT_NE(p, nullptr);
        const pid_t pid = static_cast<pid_t>(p->processId);
        // Waits until the trap is in place; an earlier release would end the shell by SIGTERM and
        // give 143 rather than 137.
        if (*c.ready) {
            char line[16] = {};
            uint64_t got = 0;
            ASSERT_EQ(els->processRead(els, p, 1, line, std::strlen(c.ready), &got, nullptr), VX_OK);
            EXPECT_EQ(std::string(line, got), c.ready);
        }
        owner.process = nullptr;
        // Run on another thread so that the time the release takes can be bounded.
        auto released = std::async(std::launch::async, [p] { vxObjectRelease(p); });
        ASSERT_EQ(released.wait_for(30s), std::future_status::ready);
        // Release joins the waiter, so the callback has already run and no further wait is needed.
        EXPECT_EQ(local.calls.load(), 1);
        EXPECT_EQ(local.codeInCallback.load(), c.code);
        errno = 0;
        // The answer -1 with ECHILD means this process has no such child any more; a zombie would
        // have returned its id.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
        EXPECT_EQ(errno, ECHILD);
        // The shell's own children are not children of this process, so waitpid cannot see them
        // and the group is searched instead.
        EXPECT_TRUE(groupGone(pid));
    }
}

TEST_F(ElsTest, StandardErrorPipedOrJoined) {
    vxElsProcess *p = start("echo out; echo err >&2", VXELS_STREAMS_ALL);
    ASSERT_NE(p, nullptr);
    // Reading one stream to its end before the other works because the error text is tiny and fits
    // in its pipe; a large one could block the command.
    EXPECT_EQ(readAll(p, VXELS_STREAM_OUTPUT), "out\n");
    EXPECT_EQ(readAll(p, VXELS_STREAM_ERROR), "err\n");
    EXPECT_EQ(finish(p), 0);
    release();

    p = start("echo out; echo err >&2",
              VXELS_STREAMS(VXELS_CONNECT_PIPE, VXELS_CONNECT_PIPE, VXELS_CONNECT_JOINED));
    ASSERT_NE(p, nullptr);
    // Both streams share one pipe, so the lines arrive in the order they were written.
    EXPECT_EQ(readAll(p), "out\nerr\n");
    char c;
    uint64_t got = 1;
    EXPECT_EQ(els->processRead(els, p, VXELS_STREAM_ERROR, &c, 1, &got, nullptr),
              VXELS_E_NOTPIPED);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(finish(p), 0);
}

TEST_F(ElsTest, StreamsNotPipedAnswerNotPiped) {
    // Input from the null device: cat sees its end at once.
    vxElsProcess *p = start("cat; echo end",
                            VXELS_STREAMS(VXELS_CONNECT_NULL, VXELS_CONNECT_PIPE,
                                          VXELS_CONNECT_INHERIT));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(readAll(p), "end\n");
    uint64_t n = 1;
    EXPECT_EQ(els->processWrite(els, p, "x", 1, &n, nullptr), VXELS_E_NOTPIPED);
    EXPECT_EQ(els->processEndInput(els, p), VXELS_E_NOTPIPED);
    char c;
    // Output is the only stream with a pipe here, so other numbers get the same answer, whether
    // they name a stream or not.
    for (int32_t stream : {0, 2, 3, -1}) {
        EXPECT_EQ(els->processRead(els, p, stream, &c, 1, &n, nullptr), VXELS_E_NOTPIPED);
        EXPECT_EQ(els->processEndOutput(els, p, stream), VXELS_E_NOTPIPED);
    }
    EXPECT_EQ(finish(p), 0);
}

TEST_F(ElsTest, InvalidRequestsAreRefused) {
    struct Case {
        const char *what;
        std::vector<std::u16string> args;
        uint32_t streams;
    } cases[] = {
        {"no arguments", {}, 10},
        {"NUL inside the command", {u"/C", std::u16string(u"echo a\0; rm x", 13)}, 10},
        {"lone high surrogate", {u"/C", u"echo \xd800"}, 10},
        {"lone low surrogate", {u"/C", u"echo \xdc00 x"}, 10},
        {"high surrogate at the end", {u"/C", u"echo \xd83d"}, 10},
        {"argument before the command is not a switch", {u"echo", u"hi"}, 10},
        {"empty switch", {u"", u"echo hi"}, 10},
        {"input joined", {u"/C", u"true"}, VXELS_STREAMS(3, 2, 0)},
        {"output joined", {u"/C", u"true"}, VXELS_STREAMS(2, 3, 0)},
        {"unknown stream bits", {u"/C", u"true"}, 64 | 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request request(c.args, c.streams);
        // A non-null marker that is never followed: a refused launch has to overwrite it with
        // null.
        owner.process = reinterpret_cast<vxElsProcess *>(0x10);
        EXPECT_EQ(launch(request), VX_E_INVALID);
        EXPECT_EQ(owner.process, nullptr);
    }
    Request good("true");
    // Without an owner there is nowhere to store the process, so even a good request is refused.
    EXPECT_EQ(els->launch(els, good.get(), "launch", pool, nullptr), VX_E_INVALID);
    EXPECT_EQ(els->launch(els, nullptr, "launch", pool, &owner), VX_E_INVALID);
    EXPECT_EQ(owner.process, nullptr);
    Request noEntries("true");
    // Called first because it fills in the array and the count; the count then stays at 2 while
    // the array is taken away.
    noEntries.get();
    noEntries.r.arguments = nullptr;
    EXPECT_EQ(els->launch(els, &noEntries.r, "launch", pool, &owner), VX_E_INVALID);

    // Slots refuse what is not one of their processes.
    uint64_t n = 3;
    int32_t code = 0;
    char c;
    EXPECT_EQ(els->processRead(els, nullptr, 1, &c, 1, &n, nullptr), VX_E_INVALID);
    // The count is reset even when the process is refused.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(els->processWrite(els, nullptr, "x", 1, &n, nullptr), VX_E_INVALID);
    EXPECT_EQ(els->processExitStatus(els, nullptr, &code), VX_E_INVALID);
    EXPECT_EQ(els->processCompletion(els, nullptr, 0, nullptr), VX_E_INVALID);
    EXPECT_EQ(els->processEndInput(els, nullptr), VX_E_INVALID);
}

TEST_F(ElsTest, CommandTextReachesTheShellAsGiven) {
    // The shell field is not used; the switches before the command are skipped.
    const std::string want = "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 $HOME '\"";
    // Single quotes keep $HOME from being expanded. To print a single quote, the text closes the
    // quotes, adds an escaped one and opens them again.
    const std::u16string command = u"printf '%s' 'h\u00e9llo \u20ac \U0001F600 $HOME '\\''\"'";
    struct Case {
        const char *what;
        std::vector<std::u16string> args;
        const char16_t *shell;
    } cases[] = {
        {"/C", {u"/C", command}, u"CMD.EXE"},
        {"no switch", {command}, nullptr},
        {"two switches", {u"/c", u"/S", command}, u"/nonexistent/cmd.exe; exit 9"},
        {"-c", {u"-c", command}, u""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request request(c.args, VXELS_STREAMS_DEFAULT);
        const vxElsLaunchRequest *r = request.get();
        // Set after get(), which would overwrite it; r points at this same request, so launch sees
        // the change.
        request.r.shell = c.shell;
        ASSERT_EQ(els->launch(els, r, "launch", pool, &owner), VX_OK);
        EXPECT_EQ(readAll(owner.process), want);
        EXPECT_EQ(finish(owner.process), 0);
        release();
    }
}

TEST_F(ElsTest, ProcessFromTheModulePoolWhenNoneIsGiven) {
    Request request("echo x");
    // With no pool given, the process comes from the instance's own pool, as the next check shows.
    ASSERT_EQ(els->launch(els, request.get(), nullptr, nullptr, &owner), VX_OK);
    ASSERT_NE(owner.process, nullptr);
    EXPECT_EQ(owner.process->header.pool, els->header.pool);
    EXPECT_EQ(readAll(owner.process), "x\n");
    EXPECT_EQ(finish(owner.process), 0);
    release();
}

TEST_F(ElsTest, ChildSeesOnlyItsStandardStreams) {
    // Descriptors 3 and up are closed in the command, so it holds no pipe of
    // this process (or of another command launched beside it).
    vxElsProcess *first = start("sleep 30");
    ASSERT_NE(first, nullptr);
    Owner second;
    second.els = els;
    Request request("ls /proc/self/fd");
    ASSERT_EQ(els->launch(els, request.get(), "launch", pool, &second), VX_OK);
    std::string listing = readAll(second.process);
    EXPECT_EQ(finish(second.process), 0);
    // Released by hand, as TearDown knows only the fixture's owner.
    vxObjectRelease(second.process);
    // ls itself opens one descriptor for the folder it lists.
    std::istringstream in(listing);
    std::vector<int> fds;
    for (int fd; in >> fd;) fds.push_back(fd);
    ASSERT_GE(fds.size(), 3u);
    // ls sorts its names, so the three standard streams come first.
    EXPECT_EQ(fds[0], 0);
    EXPECT_EQ(fds[1], 1);
    EXPECT_EQ(fds[2], 2);
    // Three streams plus the descriptor ls opens make at most 4; an inherited pipe would add to
    // that.
    EXPECT_LE(fds.size(), 4u);
}

TEST_F(ElsTest, ChildRunsInItsOwnGroupWithDefaultSigpipe) {
    // The command gets the default SIGPIPE and an empty signal mask even when
    // this process ignores SIGPIPE and the launching thread blocks signals.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // An ignored signal and a blocked mask both survive exec, so the launch has to reset them for
    // the command.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked, mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGPIPE);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);
    // The fifth field of the stat line is the process group. exec then lets grep replace the
    // shell, so the masks it prints are those of the launched process itself.
    vxElsProcess *p = start(
        "read -r _ _ _ _ group _ < /proc/$$/stat; echo $group; "
        "exec grep -E '^Sig(Ign|Blk)' /proc/self/status");
    // The mask and the handler are put back before the process is checked, so a failed launch does
    // not leave them changed for later tests.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &mask, nullptr), 0);
    ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
    ASSERT_NE(p, nullptr);
    std::istringstream out(readAll(p));
    EXPECT_EQ(finish(p), 0);
    long group = 0;
    out >> group;
    // The command leads its own group, which the watchdog and groupGone rely on when they take the
    // process id as the group id.
    EXPECT_EQ(group, p->processId);
    std::string masks[2];  // SigBlk, SigIgn in the order /proc lists them
    for (std::string &mask : masks) {
        std::string label;
        out >> label >> mask;
    }
    ASSERT_FALSE(masks[0].empty());
    ASSERT_FALSE(masks[1].empty());
    EXPECT_EQ(std::stoull(masks[0], nullptr, 16), 0u) << "blocked " << masks[0];
    // Signal n is bit n - 1 of the hexadecimal mask, so SIGPIPE (13) is 0x1000. Only that bit is
    // tested, because other ignored signals may come from whatever started the tests.
    EXPECT_EQ(std::stoull(masks[1], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u)
        << "ignored " << masks[1];
}

}  // namespace
