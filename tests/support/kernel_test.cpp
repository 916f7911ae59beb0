// The support helpers over the booted kernel: formatting into a buffer, the
// clock and its GMT offset, event waits and the stepped wait, status raising,
// and the text helpers with and without the kernel's language-support service.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vxtest.h"

namespace {

// Runs the support helpers against the real test kernel: formatting, clock, event waits, status
// raising, module instances and text. The fixture gets the kernel for each test and requires the
// global moduleKernel to be the same one. Waits are tested with real events and threads, while the
// stepped wait gets a scripted step function and so needs no real time. The kernel is shared, so a
// test that changes its state, such as taking away the language service, has to put it back before
// it ends.
class SupportKernel : public ::testing::Test {
protected:
    void SetUp() override {
        kernel_ = vxtest::kernel();
        ASSERT_NE(kernel_, nullptr);
        ASSERT_EQ(moduleKernel, kernel_);
    }
    vxmkKernel *kernel_ = nullptr;
};

TEST_F(SupportKernel, FormatToBufferCutsAtTheCapacity) {
    char16_t buffer[254];
    uint64_t used = 99;
    // A capacity of 3 keeps the first three digits and reports the cut; all three units hold text,
    // so no terminator is kept room for.
    EXPECT_EQ(formatToBuffer(nullptr, u"%d", 2, buffer, 3, &used, 12345), VX_E_TEXTCUT);
    EXPECT_EQ(std::u16string(buffer, 3), u"123");
    EXPECT_EQ(formatToBuffer(nullptr, u"%d", 2, buffer, 254, &used, 12345), VX_OK);
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(std::u16string(buffer, used), u"12345");
    // The third argument is the format's length, 2 for "%d" above; with 0 the whole format is
    // used.
    EXPECT_EQ(formatToBuffer(nullptr, u"bytes=%llu-%llu", 0, buffer, 254, &used,
                             static_cast<unsigned long long>(0),
                             static_cast<unsigned long long>(5242879)),
              VX_OK);
    EXPECT_EQ(std::u16string(buffer, used), u"bytes=0-5242879");
    EXPECT_EQ(formatToBuffer(nullptr, u"0x%x", 0, buffer, 254, &used, 0xBEEFu), VX_OK);
    EXPECT_EQ(std::u16string(buffer, used), u"0xbeef");
}

// Runs the body with TZ set, then puts the old zone back.
template <typename F>
void inZone(const char *zone, F body) {
    const char *old = std::getenv("TZ");
    // Copied before setenv, which may make the pointer from getenv invalid.
    const std::string saved = old ? old : "";
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; the same is needed after the old value is back.
    tzset();
    body();
    // An unset TZ and an empty one mean different things, so an unset one is removed again and not
    // set to "".
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST_F(SupportKernel, ClockOffsetOneHourAheadOfGmt) {
    // The sign in a POSIX zone is reversed: "UTC-1" is one hour east of Greenwich, giving +3600,
    // and "UTC+5" below gives -5 * 3600 = -18000.
    inZone("UTC-1", [] {
        double offset = 0;
        const double gmt = currentTimeWithOffset(&offset);
        const double local = currentTime();
        EXPECT_EQ(offset, 3600.0);
        EXPECT_NEAR(local - gmt, 3600.0, 2.0);  // two readings of the clock
    });
    inZone("UTC+5", [] {
        double offset = 0;
        currentTimeWithOffset(&offset);
        EXPECT_EQ(offset, -18000.0);
    });
}

TEST_F(SupportKernel, ClockCountsFrom1960) {
    const double gmt = currentTimeWithOffset(nullptr);
    const double unix = static_cast<double>(std::time(nullptr));
    // From 1960 to 1970 there are 10 * 365 days and three leap days, 3653 in all, times 86400
    // seconds. The tolerance covers the time between the two readings.
    EXPECT_NEAR(gmt - unix, 315619200.0, 5.0);  // 3653 days
}

// Owns up to four events, so n must not exceed 4. Slots that are not used, or whose creation
// failed, stay null and are skipped on release.
struct Events {
    explicit Events(vxmkKernel *k, int n) : count(n) {
        for (int i = 0; i < n; ++i) events[i] = vxmkCreateEvent(k, nullptr, nullptr, "test event");
    }
    ~Events() {
        for (int i = 0; i < count; ++i)
            if (events[i]) vxObjectRelease(events[i]);
    }
    int count;
    vxmkEvent *events[4] = {};
};

TEST_F(SupportKernel, WaitAllWithoutTimeOutEndsAfterTheLastPost) {
    Events e(kernel_, 3);
    for (vxmkEvent *ev : e.events) (void)ev;
    ASSERT_NE(e.events[2], nullptr);
    std::atomic<bool> lastPosted{false}, watchdogFired{false}, done{false};
    std::thread poster([&] {
        vxmkEventPost(e.events[0], 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        vxmkEventPost(e.events[1], 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Set before the last post: a wait that came back early, after one or two events, would
        // find it still false.
        lastPosted = true;
        vxmkEventPost(e.events[2], 3);
    });
    // Bounds the test: should the wait not end by itself, the watchdog posts
    // everything and marks the failure.
    std::thread watchdog([&] {
        // 300 naps of 100 ms, so the watchdog steps in after about 30 seconds.
        for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            watchdogFired = true;
            for (int i = 0; i < 3; ++i) vxmkEventPost(e.events[i], 9);
        }
    });
    // The 1 asks for all events and -1 means no time-out.
    EXPECT_EQ(waitForEvents(nullptr, 3, e.events, nullptr, 1, -1), VX_OK);
    EXPECT_TRUE(lastPosted.load());
    // Must come before the joins, or the watchdog would run its full time and report a failure.
    done = true;
    poster.join();
    watchdog.join();
    EXPECT_FALSE(watchdogFired.load());
    // The events stay posted after the wait and keep their values 1, 2 and 3; the watchdog would
    // have posted 9.
    for (int i = 0; i < 3; ++i) {
        uint32_t value = 0;
        EXPECT_EQ(vxmkEventTest(e.events[i], &value), 1);
        EXPECT_EQ(value, static_cast<uint32_t>(i + 1));
    }
}

TEST_F(SupportKernel, WaitAnyGivesTheIndexOfThePostedEvent) {
    Events e(kernel_, 3);
    ASSERT_NE(e.events[1], nullptr);
    vxmkEventPost(e.events[1], 7);
    // 99 is no valid index, so a wait that does not write it is noticed.
    uint64_t index = 99;
    EXPECT_EQ(waitForEvents(nullptr, 3, e.events, &index, 0, 5000), VX_OK);
    EXPECT_EQ(index, 1u);
    // The kernel object stands for "this thread's task" as well.
    index = 99;
    // The event was not reset after the first wait, so this one finds it posted too.
    EXPECT_EQ(waitForEvents(reinterpret_cast<vxmkTask *>(kernel_), 3, e.events, &index, 0, 5000),
              VX_OK);
    EXPECT_EQ(index, 1u);
}

TEST_F(SupportKernel, WaitRunsOutOfTime) {
    Events e(kernel_, 1);
    ASSERT_NE(e.events[0], nullptr);
    EXPECT_EQ(waitForEvents(nullptr, 1, e.events, nullptr, 0, 20), VX_E_TIMEOUT);
    // The first call gives no task and waits for any event, this one names the current task and
    // waits for all; with a single event both must time out alike.
    EXPECT_EQ(waitForEvents(vxmkCurrentTask(kernel_), 1, e.events, nullptr, 1, 20), VX_E_TIMEOUT);
}

TEST_F(SupportKernel, WaitOnAWorkerThread) {
    Events e(kernel_, 1);
    ASSERT_NE(e.events[0], nullptr);
    vxmkEventPost(e.events[0], 1);
    // Starts as a failure, so a worker that stored nothing cannot pass. It is read only after the
    // join.
    vxStatus status = VX_E_FAIL;
    std::thread worker([&] { status = waitForEvents(nullptr, 1, e.events, nullptr, 1, 5000); });
    worker.join();
    EXPECT_EQ(status, VX_OK);
}

TEST(SteppedWait, StepForEachTimeOut) {
    // The cases fit these rules: 250 ms for no time-out (0) and from 1000 up, a tenth rounded down
    // from 10 to 999 (999 gives 99), and the whole time-out below 10. Values on both sides of 10
    // and 1000 guard the borders.
    const struct {
        uint32_t timeoutMs, step;
    } cases[] = {{0, 250},  {1, 1},     {9, 9},       {10, 1},     {11, 1},
                 {500, 50}, {999, 99},  {1000, 250},  {60000, 250}, {UINT32_MAX, 250}};
    for (const auto &c : cases) EXPECT_EQ(steppedWaitStep(c.timeoutMs), c.step) << c.timeoutMs;
}

// The wait's steps are scripted: the step where the socket turns ready (-1:
// never) and the step during which another thread posts the abort (-1:
// never; the wait itself sleeps not at all).
struct Script {
    int readyAt = -1, abortAt = -1;
    vxmkEvent *abort = nullptr;
    int calls = 0;
    std::vector<uint32_t> steps;
};

// Plays one step and returns at once. Steps count from 0. The abort is posted before the answer is
// given, so a step can be both ready and aborted.
int scriptedStep(void *context, uint32_t stepMs) {
    Script *s = static_cast<Script *>(context);
    s->steps.push_back(stepMs);
    const int index = s->calls++;
    if (index == s->abortAt) vxmkEventPost(s->abort, 1);
    return index == s->readyAt ? 1 : 0;
}

TEST_F(SupportKernel, SteppedWaitEndsReadyTimedOutOrAborted) {
    // Two codes of the test's own, to show that the wait returns what its caller passed in.
    constexpr vxStatus kTimedOut = 0x8000ff01u, kAborted = 0x8000ff02u;
    // Only steps that end neither ready nor aborted add to elapsed. Ready at the third step with
    // 250 ms each gives 500 after 3 calls; an abort in the second gives 250 after 2. With a
    // time-out of 100 and 60 already elapsed, four steps of 10 remain, and with 100 elapsed no
    // step is made.
    const struct Case {
        const char *name;
        uint32_t timeoutMs, elapsedBefore;
        int readyAt, abortAt;
        bool withEvent;
        vxStatus status;
        uint32_t elapsedAfter;
        int calls;
    } cases[] = {
        {"ready at once", 1000, 0, 0, -1, true, VX_OK, 0, 1},
        {"ready at the third step", 0, 0, 2, -1, true, VX_OK, 500, 3},
        {"time-out of ten steps", 100, 0, -1, -1, true, kTimedOut, 100, 10},
        {"abort in the second step", 0, 0, -1, 1, true, kAborted, 250, 2},
        {"ready wins over an abort of the same step", 0, 0, 1, 1, true, VX_OK, 250, 2},
        {"abort before the time-out", 1000, 0, -1, 2, true, kAborted, 500, 3},
        {"elapsed carried up to the time-out", 100, 100, -1, -1, true, kTimedOut, 100, 0},
        {"elapsed carried part way", 100, 60, -1, -1, true, kTimedOut, 100, 4},
        {"no abort event", 30, 0, -1, -1, false, kTimedOut, 30, 10},
    };
    for (const Case &c : cases) {
        // A fresh event for each case: one posted by an earlier case would still be posted and
        // abort the next.
        Events e(kernel_, 1);
        ASSERT_NE(e.events[0], nullptr);
        Script script;
        script.readyAt = c.readyAt;
        script.abortAt = c.abortAt;
        script.abort = e.events[0];
        uint32_t elapsed = c.elapsedBefore;
        EXPECT_EQ(steppedWait(c.timeoutMs, &elapsed, c.withEvent ? e.events[0] : nullptr,
                              scriptedStep, &script, kTimedOut, kAborted),
                  c.status)
            << c.name;
        EXPECT_EQ(elapsed, c.elapsedAfter) << c.name;
        EXPECT_EQ(script.calls, c.calls) << c.name;
        // The step follows from the whole time-out, even when part of it had elapsed before the
        // call.
        for (uint32_t step : script.steps) EXPECT_EQ(step, steppedWaitStep(c.timeoutMs)) << c.name;
    }
}

TEST_F(SupportKernel, RaiseStatusReachesTheSink) {
    vxmkStatus *sink = vxtest::newSink();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(raiseStatus(sink, VX_SEV_ERROR, VX_E_NOMEM), VX_OK);
    EXPECT_EQ(raiseStatus(sink, VX_SEV_NOTE, VX_E_NOTFOUND), VX_OK);
    ASSERT_EQ(vxmkStatusCount(sink), 2u);
    int32_t severity = 0;
    vxStatus code = 0;
    // Entries keep the order of raising, so entry 0 is the error and entry 1 the note.
    ASSERT_EQ(vxmkStatusEntry(sink, 0, &severity, &code, nullptr), VX_OK);
    EXPECT_EQ(severity, VX_SEV_ERROR);
    EXPECT_EQ(code, VX_E_NOMEM);
    ASSERT_EQ(vxmkStatusEntry(sink, 1, &severity, &code, nullptr), VX_OK);
    EXPECT_EQ(severity, VX_SEV_NOTE);
    EXPECT_EQ(code, VX_E_NOTFOUND);
    vxObjectRelease(sink);
}

// The header has to come first, because the instance pointer is used as the header; field stands
// for a module's own data.
struct SmallInstance {
    vxmkModuleHeader header;
    uint64_t field;
};

TEST_F(SupportKernel, ModuleInstanceHeaderAndDestroy) {
    auto *inst = static_cast<SmallInstance *>(
        vxModuleInstanceNew(kernel_, nullptr, "small pool", sizeof(SmallInstance),
                            vxInterfaceVersion100, vxModuleInstanceDestroy));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->header.magic, VX_MAGIC);
    EXPECT_EQ(inst->header.release, nullptr);  // the kernel fills it
    EXPECT_EQ(inst->header.kernel, kernel_);
    EXPECT_EQ(inst->header.destroy, &vxModuleInstanceDestroy);
    EXPECT_EQ(inst->field, 0u);  // zero-filled
    ASSERT_NE(inst->header.pool, nullptr);
    // The instance is the only thing taken from its pool, with no bytes added to the size asked
    // for.
    EXPECT_EQ(vxmkPoolOutstanding(inst->header.pool), sizeof(SmallInstance));
    uint64_t major = 9, minor = 9, patch = 9;
    EXPECT_EQ(inst->header.frameworkVersion(inst, &major, &minor, &patch), VX_OK);
    // Packs the three parts into one number: 7.1.1 gives 70101, and 1.0.0 below gives 10000.
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 70101u);
    EXPECT_EQ(inst->header.interfaceVersion(inst, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 10000u);
    // Called directly because the release slot is still null; inst must not be used afterwards.
    EXPECT_EQ(inst->header.destroy(inst), VX_OK);
}

TEST_F(SupportKernel, ModuleInstanceOutOfMemoryRaisesOnlyWhenGivenASink) {
    const uint64_t tooBig = uint64_t(1) << 50;  // more than any pool hands out
    EXPECT_EQ(vxModuleInstanceNew(kernel_, nullptr, "big pool", tooBig, vxInterfaceVersion100,
                                  vxModuleInstanceDestroy),
              nullptr);
    vxmkStatus *sink = vxtest::newSink();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(vxModuleInstanceNew(kernel_, sink, "big pool", tooBig, vxInterfaceVersion100,
                                  vxModuleInstanceDestroy),
              nullptr);
    // Exactly one entry: the instance is made here without the kernel's loader, which would add a
    // report of its own.
    ASSERT_EQ(vxmkStatusCount(sink), 1u);
    EXPECT_EQ(vxtest::sinkCode(sink, 0), VX_E_NOMEM);
    // Smaller than a module header: refused before anything is made.
    EXPECT_EQ(vxModuleInstanceNew(kernel_, sink, "tiny pool", 8, vxInterfaceVersion100,
                                  vxModuleInstanceDestroy),
              nullptr);
    vxObjectRelease(sink);
}

// The same answers from the kernel's service and from the built-in tables.
void checkTextHelpers() {
    EXPECT_EQ(isWordChar(0x4E00), 1);
    EXPECT_EQ(isDigitChar(0x0660), 1);
    EXPECT_EQ(isLowerChar(0xE9), 1);
    EXPECT_EQ(isLowerChar(0xC9), 0);
    EXPECT_EQ(isWordChar(0x2014), 0);  // em dash
    std::u16string wide = u"A\u00c0\u03a3\u0416z";
    utf16FoldCase(wide.data(), wide.size());
    EXPECT_EQ(wide, u"a\u00e0\u03c3\u0436z");
    std::string text = "\xC3\x80\xCE\xA3X";
    // Folding is done in place, so the length must not change: C3 80 becomes C3 A0, again two
    // bytes.
    utf8FoldCase(text.data(), text.size());
    EXPECT_EQ(text, "\xC3\xA0\xCF\x83x");
    // The result for texts equal but for case is 1, not 0, so it must not be tested like that of
    // strcmp.
    EXPECT_EQ(compareNoCase("\xC3\xA9t\xC3\xA9", 5, "\xC3\x89T\xC3\x89", 5), 1);
    EXPECT_EQ(compareNoCase("\xC3\xA9", 2, "\xC3\xA8", 2), 2);
    EXPECT_EQ(equalNoCase("\xD0\x96", 2, "\xD0\xB6", 2), 1);
    // C3 followed by "/" is not valid UTF-8. "/" (0x2F) and 0xAF share their low six bits, so a
    // decoder that did not check the second byte would take both texts for the same letter.
    EXPECT_EQ(equalNoCase("\xC3/", 2, "\xC3\xAF", 2), 0);
}

TEST_F(SupportKernel, TextHelpersWithTheService) {
    if (!kernel_->kernelNls) GTEST_SKIP() << "the kernel has no language-support service";
    checkTextHelpers();
    // Above U+FFFF the service's mappings count (Deseret capital and small).
    EXPECT_EQ(equalNoCase("\xF0\x90\x90\x80", 4, "\xF0\x90\x90\xA8", 4), 1);
    // Unlike equalNoCase, compareNoCase keeps these two letters apart.
    EXPECT_EQ(compareNoCase("\xF0\x90\x90\x80", 4, "\xF0\x90\x90\xA8", 4), -1);
    int64_t value = 0;
    uint64_t count = 0;
    EXPECT_EQ(parseNumber("123", 3, 0, &count, &value), VX_OK);
    EXPECT_EQ(value, 123);
    EXPECT_EQ(count, 3u);
    char16_t buffer[8];
    uint64_t used = 0;
    vxmkLocale *locale = vxmkNlsLocale(kernel_->kernelNls);
    EXPECT_EQ(nlsFormatInteger(locale, -42, 0, 0, 0, buffer, 8, &used), VX_OK);
    EXPECT_EQ(std::u16string(buffer, used), u"-42");
}

TEST_F(SupportKernel, TextHelpersWithoutTheService) {
    // The kernel is shared with the other tests, so the service is put back at the end. The checks
    // in between use EXPECT, which does not leave the function before that.
    vxmkNls *saved = kernel_->kernelNls;
    kernel_->kernelNls = nullptr;
    checkTextHelpers();
    int64_t value = 0;
    uint64_t count = 0;
    // Parsing has no built-in fallback as the case helpers do; without the service it fails with a
    // status.
    EXPECT_EQ(parseNumber("123", 3, 0, &count, &value), VX_E_NONLS);
    kernel_->kernelNls = saved;
}

}  // namespace
