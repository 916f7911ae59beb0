// Events, waits, threads and locks.  Every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vxtest.h"

namespace {

// Tests events, waits, tasks, threads and locks, mostly by making two threads depend on each
// other's progress. Events owns a batch of events and wait() hands them to waitEvents for the
// current task. A thread descriptor holds a function, its argument, an optional start event and an
// exit event; the exit event carries the function's return value, which the tests read with
// eventTest once the wait succeeds. Threads are released before the Events they use go out of
// scope.
constexpr int32_t kBound = 10000;  // ms: the limit on waits that must succeed

// Owns its events and releases them when the scope ends, also when an ASSERT returns early. Don't
// copy it: both copies would release the same events.
struct Events {
    std::vector<vxmkEvent *> e;
    explicit Events(int n) {
        vxmkKernel *k = vxtest::kernel();
        for (int i = 0; i < n; ++i) e.push_back(k->createEvent(k, nullptr, nullptr, "test"));
    }
    ~Events() {
        for (vxmkEvent *x : e) vxtest::kernel()->release(x);
    }
    vxmkEvent *operator[](int i) { return e[size_t(i)]; }
};

// A negative ms means no limit and 0 only polls. The index may be null when the caller doesn't
// need to know which event was posted.
vxStatus wait(std::vector<vxmkEvent *> &events, uint64_t *index, bool all, int32_t ms) {
    vxmkKernel *k = vxtest::kernel();
    return k->waitEvents(k->currentTask(k), events.size(), events.data(), index, all ? 1 : 0, ms);
}

TEST(VxmkEvents, PostSticksWithItsValue) {
    vxmkKernel *k = vxtest::kernel();
    Events ev(1);
    uint32_t value = 7;
    EXPECT_EQ(k->eventTest(ev[0], &value), 0);
    EXPECT_EQ(value, 7u);  // untouched while not posted
    EXPECT_EQ(k->eventPost(ev[0], 0x803fc009u), VX_OK);
    EXPECT_EQ(k->eventTest(ev[0], &value), 1);
    EXPECT_EQ(value, 0x803fc009u);
    EXPECT_EQ(k->eventTest(ev[0], nullptr), 1);  // still posted
    EXPECT_EQ(k->eventReset(ev[0]), VX_OK);
    EXPECT_EQ(k->eventTest(ev[0], &value), 0);
}

TEST(VxmkEvents, WaitAnyGivesThePostedIndex) {
    vxmkKernel *k = vxtest::kernel();
    Events ev(3);
    // The post may come before or after the wait begins. Both orders must work, because a posted
    // event stays posted until reset.
    std::thread poster([&] { k->eventPost(ev[2], 1); });
    // Starts outside the valid range 0 to 2, so a wait that fails to write the index is noticed.
    uint64_t index = 99;
    EXPECT_EQ(wait(ev.e, &index, false, kBound), VX_OK);
    EXPECT_EQ(index, 2u);
    poster.join();
}

TEST(VxmkEvents, WaitAllWithoutLimitWaitsForTheLast) {
    vxmkKernel *k = vxtest::kernel();
    Events ev(4);
    std::atomic<bool> lastPosted{false};
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) k->eventPost(ev[i], 0);
        // Hold the last until the waiter is known to be waiting on the others.
        k->waitEvents(nullptr, 0, nullptr, nullptr, 0, 20);
        // Set before the post, so a wait that ends because of the last event must see true.
        // Swapping the two lines would let the waiter read false.
        lastPosted = true;
        k->eventPost(ev[3], 0);
    });
    EXPECT_EQ(wait(ev.e, nullptr, true, -1), VX_OK);
    EXPECT_TRUE(lastPosted.load());
    poster.join();
}

TEST(VxmkEvents, TimeOut) {
    Events ev(2);
    uint64_t index = 5;
    EXPECT_EQ(wait(ev.e, &index, false, 10), VX_E_TIMEOUT);
    // A wait that times out leaves the caller's index alone.
    EXPECT_EQ(index, 5u);
    vxtest::kernel()->eventPost(ev[0], 0);
    EXPECT_EQ(wait(ev.e, &index, true, 10), VX_E_TIMEOUT);  // one of two
    // Event 0 is already posted, so even a limit of 0 succeeds and gives index 0.
    EXPECT_EQ(wait(ev.e, &index, false, 0), VX_OK);
    EXPECT_EQ(index, 0u);
}

TEST(VxmkEvents, ZeroCountSleepsAndBadArgumentsFail) {
    vxmkKernel *k = vxtest::kernel();
    EXPECT_EQ(k->waitEvents(k->kernelMainTask, 0, nullptr, nullptr, 0, 1), VX_OK);
    // No events and no limit would leave nothing to end the wait, so the call is refused.
    EXPECT_EQ(k->waitEvents(nullptr, 0, nullptr, nullptr, 0, -1), VX_E_INVALID);
    vxmkEvent *none[1] = {nullptr};
    EXPECT_EQ(k->waitEvents(nullptr, 1, none, nullptr, 0, 1), VX_E_INVALID);
    EXPECT_EQ(k->eventPost(nullptr, 0), VX_E_INVALID);
}

TEST(VxmkTasks, MainAndThreadTasks) {
    vxmkKernel *k = vxtest::kernel();
    ASSERT_NE(k->kernelMainTask, nullptr);
    vxmkTask *here = k->currentTask(k);
    EXPECT_EQ(here, k->currentTask(k));
    vxmkTask *other = nullptr;
    // The join at the end of the statement makes the write to other visible before it is read.
    std::thread([&] { other = k->currentTask(k); }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, here);
}

// Passed to thread functions as their argument. The run count is atomic because several workers
// may share one object; result is set before the thread is created and only read afterwards.
struct Shared {
    std::atomic<int> ran{0};
    uint32_t result = 0;
};

uint32_t countAndReturn(void *arg) {
    auto *s = static_cast<Shared *>(arg);
    s->ran.fetch_add(1);
    return s->result;
}

// threadFinish does not return on a kernel thread, so the run count stays 1 rather than 101 and
// the exit value is 0x1234 rather than 1.
uint32_t finishEarly(void *arg) {
    auto *s = static_cast<Shared *>(arg);
    s->ran.fetch_add(1);
    vxtest::kernel()->threadFinish(nullptr, 0x1234);
    s->ran.fetch_add(100);  // never reached
    return 1;
}

TEST(VxmkThreads, StartHeldUntilPostedAndExitPosted) {
    vxmkKernel *k = vxtest::kernel();
    Events ev(2);  // 0 start, 1 exit
    Shared s;
    s.result = 42;
    vxmkThreadDescriptor d{countAndReturn, &s, ev[0], ev[1]};
    vxmkThread *t = k->createThread(k, &d, nullptr, "held");
    ASSERT_NE(t, nullptr);
    std::vector<vxmkEvent *> exitOnly{ev[1]};
    // The timeout is the expected result here: the thread must stay held while its start event is
    // not posted.
    EXPECT_EQ(wait(exitOnly, nullptr, true, 30), VX_E_TIMEOUT);
    EXPECT_EQ(s.ran.load(), 0);
    k->eventPost(ev[0], 0);
    EXPECT_EQ(wait(exitOnly, nullptr, true, kBound), VX_OK);
    uint32_t value = 0;
    EXPECT_EQ(k->eventTest(ev[1], &value), 1);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(s.ran.load(), 1);
    k->release(t);  // joins
}

TEST(VxmkThreads, ManyWorkersWaitAll) {
    vxmkKernel *k = vxtest::kernel();
    constexpr int kWorkers = 10;
    Events exits(kWorkers);
    Shared s;
    std::vector<vxmkThread *> threads;
    for (int i = 0; i < kWorkers; ++i) {
        // A null start event lets the worker run at once.
        vxmkThreadDescriptor d{countAndReturn, &s, nullptr, exits[i]};
        threads.push_back(k->createThread(k, &d, nullptr, "worker"));
        ASSERT_NE(threads.back(), nullptr);
    }
    // Exit events are posted after the function has ended, so once all ten are posted the count
    // must already be 10.
    EXPECT_EQ(wait(exits.e, nullptr, true, -1), VX_OK);
    EXPECT_EQ(s.ran.load(), kWorkers);
    for (vxmkThread *t : threads) k->release(t);
}

TEST(VxmkThreads, FinishEndsTheThreadAndStillPostsExit) {
    vxmkKernel *k = vxtest::kernel();
    Events ev(1);
    Shared s;
    vxmkThreadDescriptor d{finishEarly, &s, nullptr, ev[0]};
    vxmkThread *t = k->createThread(k, &d, nullptr, "finisher");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(wait(ev.e, nullptr, true, kBound), VX_OK);
    uint32_t value = 0;
    k->eventTest(ev[0], &value);
    EXPECT_EQ(value, 0x1234u);
    k->release(t);
    EXPECT_EQ(s.ran.load(), 1);
    // Outside a kernel thread threadFinish does nothing.
    k->threadFinish(nullptr, 1);
}

TEST(VxmkThreads, ReleaseOfAThreadNeverStartedDoesNotHang) {
    vxmkKernel *k = vxtest::kernel();
    Events ev(2);
    Shared s;
    vxmkThreadDescriptor d{countAndReturn, &s, ev[0], ev[1]};
    vxmkThread *t = k->createThread(k, &d, nullptr, "never");
    ASSERT_NE(t, nullptr);
    // The start event was never posted, so release has to end the held thread without running its
    // function. The exit event is still posted, with VX_E_FAIL, so that anyone waiting on it
    // wakes.
    k->release(t);
    EXPECT_EQ(s.ran.load(), 0);
    uint32_t value = 0;
    EXPECT_EQ(k->eventTest(ev[1], &value), 1);
    EXPECT_EQ(value, VX_E_FAIL);
}

TEST(VxmkThreads, BadDescriptorIsReported) {
    vxmkKernel *k = vxtest::kernel();
    vxmkStatus *sink = vxtest::newSink();
    // A descriptor without a function gives no thread, and the reason goes to the sink passed to
    // createThread.
    vxmkThreadDescriptor d{nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(k->createThread(k, &d, sink, "bad"), nullptr);
    EXPECT_EQ(vxtest::sinkCode(sink, 0), VX_E_INVALID);
    k->release(sink);
}

TEST(VxmkLocks, RecursiveAndExclusive) {
    vxmkKernel *k = vxtest::kernel();
    vxmkLock *l = k->createLock(k, nullptr, "lock");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(k->lockAcquire(l, 1, 1), VX_OK);
    EXPECT_EQ(k->lockAcquire(l, 1, 1), VX_OK);  // recursive
    // A plain int on purpose: only the lock keeps the two threads' writes apart.
    int counter = 0;
    std::thread other([&] {
        k->lockAcquire(l, 1, 1);
        counter += 1;
        k->lockRelease(l);
    });
    counter = 10;
    // Two acquires need two releases. After this first one the lock is still held, so the other
    // thread can't have added its 1 and the counter is still 10; after the second it becomes 11.
    EXPECT_EQ(k->lockRelease(l), VX_OK);
    EXPECT_EQ(counter, 10);
    EXPECT_EQ(k->lockRelease(l), VX_OK);
    other.join();
    EXPECT_EQ(counter, 11);
    EXPECT_EQ(k->lockRelease(l), VX_E_INVALID);  // not held
    k->release(l);
}

}  // namespace
