// The status, log, format, clock and wait helpers against a recording
// stand-in kernel: what each passes to its slot, the logging rule, and the
// choice of task for a wait.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vxsupport.h"

namespace {

struct Recorder {
    std::vector<std::string> calls;
    // getTime
    uint64_t timeSize = 0;
    uint32_t timeFlags = 0;
    vxmkKernel *timeKernel = nullptr;
    double now = 0, minusOffset = 0;
    // format
    void *formatContext = reinterpret_cast<void *>(1);
    void *formatSecond = reinterpret_cast<void *>(1);
    uint64_t formatFlags = 99;
    // tasks
    vxmkTask *current = nullptr;
    vxmkTask *waitedOn = nullptr;
    // logger
    uint8_t enabledAnswer = 0;
    int32_t askedLevel = -1;
    bool formatGivesNone = false;
    int32_t emitLevel = -1;
    uint64_t r[3] = {9, 9, 9};
    std::string lineText, path;
    int32_t kind = 0;
    vxmkLogText *text = nullptr, *message = nullptr;
    std::string formatted;
    // sink
    int32_t severity = 0;
    vxStatus code = 0;
    std::string insert;
};

Recorder *rec = nullptr;

vxStatus fakeGetTime(uint64_t size, double *result, uint32_t flags, vxmkKernel *kernel) {
    rec->calls.push_back("getTime");
    rec->timeSize = size;
    rec->timeFlags = flags;
    rec->timeKernel = kernel;
    result[0] = rec->now;
    // The second value is GMT minus local time in seconds, so a zone ahead of GMT gives a negative
    // number and the helpers must flip the sign.
    result[1] = rec->minusOffset;
    return VX_OK;
}

vxStatus fakeFormat(vxmkKernel *, void *record[2], const char16_t *format, uint64_t formatLength,
                    char16_t *buffer, uint64_t capacity, uint64_t *used, uint64_t flags,
                    va_list values) {
    rec->calls.push_back("format");
    rec->formatContext = record[0];
    rec->formatSecond = record[1];
    rec->formatFlags = flags;
    EXPECT_EQ(std::u16string(format, formatLength), u"%d");
    // The type read here must match what the test passes after the format; the callers pass plain
    // int values.
    const std::string digits = std::to_string(va_arg(values, int));
    const std::u16string out(digits.begin(), digits.end());
    // Copies what fits and reports a cut only when something was left out: "12345" with capacity 3
    // stores "123" and returns VX_E_TEXTCUT. No terminating NUL is written, so the used count
    // alone marks the end.
    uint64_t n = out.size() < capacity ? out.size() : capacity;
    std::memcpy(buffer, out.data(), n * 2);
    *used = n;
    return n < out.size() ? VX_E_TEXTCUT : VX_OK;
}

vxmkTask *fakeCurrentTask(vxmkKernel *) {
    rec->calls.push_back("currentTask");
    return rec->current;
}

vxStatus fakeWaitEvents(vxmkTask *task, uint64_t count, vxmkEvent **, uint64_t *index, uint8_t waitAll,
                        int32_t milliseconds) {
    // Count, wait-all flag and timeout go into the call text, so one string comparison checks
    // order and arguments together, for example "waitEvents 2 0 50".
    rec->calls.push_back("waitEvents " + std::to_string(count) + " " + std::to_string(waitAll) +
                         " " + std::to_string(milliseconds));
    rec->waitedOn = task;
    // Callers may pass no index. The fixed answer 1 differs from the test's initial 0, which shows
    // that the pointer was handed through.
    if (index) *index = 1;
    return VX_OK;
}

uint8_t fakeEnabled(vxmkLogger *, int32_t level) {
    rec->calls.push_back("enabled");
    rec->askedLevel = level;
    return rec->enabledAnswer;
}

vxmkLogText *fakeLogFormat(vxmkLogger *, uint64_t flags, const char16_t *format, uint64_t length,
                           va_list values) {
    rec->calls.push_back("logFormat");
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(length, 0u);  // the site passes a NUL-terminated format
    EXPECT_EQ(std::u16string(format), u"part %d of %hs");
    // The values must be read in the order of the format, first the int for %d, then the narrow
    // string for %hs.
    int part = va_arg(values, int);
    const char *name = va_arg(values, const char *);
    rec->formatted = std::to_string(part) + " " + name;
    // The address is only a tag and is never dereferenced. It differs from the one
    // fakeStatusMessage returns, so a text and a message that were swapped on the way to fakeEmit
    // would be noticed.
    return rec->formatGivesNone ? nullptr : reinterpret_cast<vxmkLogText *>(0x7E47);
}

vxmkLogText *fakeStatusMessage(vxmkLogger *, vxStatus code, va_list inserts) {
    rec->calls.push_back("statusMessage");
    rec->code = code;
    rec->insert = va_arg(inserts, const char *);
    return reinterpret_cast<vxmkLogText *>(0x3E55);
}

void fakeEmit(vxmkLogger *, int32_t level, uint64_t r0, uint64_t r1, uint64_t r2,
              const char *lineText, const char *sourcePath, int32_t kind, vxmkLogText *text,
              vxmkLogText *message) {
    rec->calls.push_back("emit");
    rec->emitLevel = level;
    rec->r[0] = r0, rec->r[1] = r1, rec->r[2] = r2;
    // Copied into a std::string, so the later check does not depend on how long the caller's
    // buffer lives.
    rec->lineText = lineText;
    rec->path = sourcePath;
    rec->kind = kind;
    rec->text = text;
    rec->message = message;
}

// Filled by position, so the order must follow the slots of vxmkLoggerOps. The fourth slot is
// null, and a helper that called it would fail at once.
const vxmkLoggerOps kOps = {fakeEnabled, fakeLogFormat, fakeStatusMessage, nullptr, fakeEmit};

vxStatus fakeRaise(vxmkStatus *, int32_t severity, vxStatus code, va_list inserts) {
    rec->calls.push_back("raise");
    rec->severity = severity;
    rec->code = code;
    rec->insert = va_arg(inserts, const char *);
    return 0x1234;
}

class SupportHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        rec = &recorder_;
        saved_ = moduleKernel;
        // kernel_ has no initializer, so it must be cleared before the slots are filled. Slots
        // left null also expose a helper that calls something the test did not provide.
        std::memset(&kernel_, 0, sizeof kernel_);
        kernel_.magic = VX_MAGIC;
        kernel_.getTime = fakeGetTime;
        kernel_.format = fakeFormat;
        kernel_.currentTask = fakeCurrentTask;
        kernel_.waitEvents = fakeWaitEvents;
        moduleKernel = &kernel_;
        logger_.ops = &kOps;
    }
    void TearDown() override {
        // kernel_ is a member of the fixture and dies with it, so leaving its address in the
        // global would let later code use a dangling pointer.
        moduleKernel = saved_;
        rec = nullptr;
    }
    Recorder recorder_;
    vxmkKernel kernel_;
    vxmkLogger logger_{};
    vxmkKernel *saved_ = nullptr;
};

// Local time is the first value minus the second: 2000000000 - (-3600) = 2000003600. The values
// are whole numbers that a double holds exactly, so exact comparison is sound.
TEST_F(SupportHelpers, ClockReadsBothValuesWithTheRequestFlags) {
    recorder_.now = 2000000000.0;      // GMT scale
    recorder_.minusOffset = -3600.0;   // one hour ahead of GMT
    double offset = 0;
    EXPECT_EQ(currentTimeWithOffset(&offset), 2000000000.0);
    EXPECT_EQ(offset, 3600.0);
    EXPECT_EQ(currentTime(), 2000003600.0);
    // The offset is optional; a caller that wants only the GMT value passes null.
    EXPECT_EQ(currentTimeWithOffset(nullptr), 2000000000.0);
    // 16 bytes is the size of the two doubles that the slot fills.
    EXPECT_EQ(recorder_.timeSize, 16u);
    EXPECT_EQ(recorder_.timeFlags, 0x10800000u);
    EXPECT_EQ(recorder_.timeKernel, &kernel_);
    recorder_.minusOffset = 18000.0;  // five hours behind
    EXPECT_EQ(currentTime(), 2000000000.0 - 18000.0);
    currentTimeWithOffset(&offset);
    EXPECT_EQ(offset, -18000.0);
}

TEST_F(SupportHelpers, FormatToBufferPassesARecordAndReportsTheCut) {
    char16_t buffer[254];
    uint64_t used = 77;
    EXPECT_EQ(formatToBuffer(nullptr, u"%d", 2, buffer, 3, &used, 12345), VX_E_TEXTCUT);
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(std::u16string(buffer, 3), u"123");
    EXPECT_EQ(formatToBuffer(nullptr, u"%d", 2, buffer, 254, &used, 12345), VX_OK);
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(std::u16string(buffer, used), u"12345");
    // Even without a context the slot gets a real two-entry record, which fakeFormat dereferences;
    // just its entries are null.
    EXPECT_EQ(recorder_.formatContext, nullptr);
    EXPECT_EQ(recorder_.formatSecond, nullptr);
    EXPECT_EQ(recorder_.formatFlags, 0u);
    int context = 0;
    formatToBuffer(&context, u"%d", 2, buffer, 254, &used, 1);
    EXPECT_EQ(recorder_.formatContext, &context);
}

TEST_F(SupportHelpers, RaiseStatusPassesTheInserts) {
    vxmkStatus sink{};
    sink.raiseStatus = fakeRaise;
    EXPECT_EQ(raiseStatus(&sink, VX_SEV_ERROR, VX_E_NOMEM, "/tmp/x"), 0x1234u);
    EXPECT_EQ(recorder_.severity, 4);
    EXPECT_EQ(recorder_.code, VX_E_NOMEM);
    EXPECT_EQ(recorder_.insert, "/tmp/x");
    // A missing sink is answered with VX_E_INVALID rather than dereferenced, and no inserts are
    // needed for that.
    EXPECT_EQ(raiseStatus(nullptr, VX_SEV_ERROR, VX_E_NOMEM), VX_E_INVALID);
}

// One row of the logging rule: the logger's own and inherited thresholds, the level of the
// message, and what the enabled slot would answer. The last two fields are the expectations:
// whether that slot is asked, and the result.
struct RuleCase {
    int32_t threshold, inherited, level;
    uint8_t serviceAnswer;
    bool asks;
    int enabled;
};

// googletest picks this up to describe a failing row. The cast to int matters because a uint8_t
// would be streamed as a character.
void PrintTo(const RuleCase &c, std::ostream *os) {
    *os << "threshold" << c.threshold << "_inherited" << c.inherited << "_level" << c.level
        << "_service" << int(c.serviceAnswer);
}

class SupportLogRule : public SupportHelpers, public ::testing::WithParamInterface<RuleCase> {};

// A nonzero threshold of the logger itself decides, otherwise a nonzero inherited one, and a level
// equal to the threshold is enabled. The logger is asked only when both are zero. With thresholds
// 3 and 6, level 3 is enabled because the logger's own value wins.
TEST_P(SupportLogRule, DecidesFromTheThresholdsOrAsks) {
    const RuleCase &c = GetParam();
    logger_.threshold = c.threshold;
    logger_.inheritedThreshold = c.inherited;
    recorder_.enabledAnswer = c.serviceAnswer;
    EXPECT_EQ(logSiteEnabled(&logger_, c.level), c.enabled);
    EXPECT_EQ(recorder_.calls.size(), c.asks ? 1u : 0u);
    if (c.asks) {
        EXPECT_EQ(recorder_.askedLevel, c.level);
    }
}

// In each row that a threshold decides, the service answer is the opposite of the expected result,
// so a helper that wrongly used the answer would fail on the result as well as on the call count.
INSTANTIATE_TEST_SUITE_P(Support, SupportLogRule,
    ::testing::Values(RuleCase{0, 0, 3, 1, true, 1}, RuleCase{0, 0, 3, 0, true, 0},
                      RuleCase{4, 0, 3, 1, false, 0}, RuleCase{4, 0, 6, 0, false, 1},
                      RuleCase{4, 0, 4, 0, false, 1}, RuleCase{0, 2, 2, 0, false, 1},
                      RuleCase{0, 2, 1, 1, false, 0}, RuleCase{3, 6, 3, 0, false, 1},
                      RuleCase{6, 2, 3, 1, false, 0}));

TEST_F(SupportHelpers, LogSiteFormatsOnlyWhenEnabled) {
    logger_.threshold = 4;
    // Level 3 lies below threshold 4, so neither the format slot nor the emit slot may be reached.
    VX_LOG(&logger_, 3, "vxext/src/vxs3comm", u"part %d of %hs", 7, "key");
    EXPECT_TRUE(recorder_.calls.empty());

    // Must stay directly above the VX_LOG line, since the + 1 predicts the line number that the
    // macro records.
    const int line = __LINE__ + 1;
    VX_LOG(&logger_, 6, "vxext/src/vxs3comm", u"part %d of %hs", 7, "key");
    // "enabled" is missing here because the threshold 4 settles level 6 without asking the logger.
    ASSERT_EQ(recorder_.calls, (std::vector<std::string>{"logFormat", "emit"}));
    EXPECT_EQ(recorder_.formatted, "7 key");
    EXPECT_EQ(recorder_.emitLevel, 6);
    // The OR is zero only if all three values are zero; their preset of 9 would show up otherwise.
    EXPECT_EQ(recorder_.r[0] | recorder_.r[1] | recorder_.r[2], 0u);
    EXPECT_EQ(recorder_.lineText, std::to_string(line));
    EXPECT_EQ(recorder_.path, "vxext/src/vxs3comm");
    EXPECT_EQ(recorder_.kind, 25);
    EXPECT_EQ(recorder_.text, reinterpret_cast<vxmkLogText *>(0x7E47));
    EXPECT_EQ(recorder_.message, nullptr);

    // A text that cannot be built writes nothing.
    recorder_.calls.clear();
    recorder_.formatGivesNone = true;
    VX_LOG(&logger_, 6, "vxext/src/vxs3comm", u"part %d of %hs", 7, "key");
    EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"logFormat"}));

    // No logger: nothing.
    recorder_.calls.clear();
    // The cast gives the macro a typed null pointer, as a caller without a logger would have.
    VX_LOG(static_cast<vxmkLogger *>(nullptr), 6, "p", u"part %d of %hs", 7, "key");
    EXPECT_TRUE(recorder_.calls.empty());
}

// A macro that used its level argument twice would leave level at 4. The postfix increment also
// fixes the emitted value at 2, which just meets the threshold.
TEST_F(SupportHelpers, LogSiteLevelIsEvaluatedOnce) {
    logger_.threshold = 2;
    int level = 2;
    VX_LOG(&logger_, level++, "p", u"part %d of %hs", 1, "k");
    EXPECT_EQ(level, 3);
    EXPECT_EQ(recorder_.emitLevel, 2);
}

TEST_F(SupportHelpers, StatusSiteSendsAMessageAndNoText) {
    // Both thresholds are zero so that the decision goes to the logger, which is why "enabled"
    // comes first in the expected calls.
    logger_.threshold = 0;
    logger_.inheritedThreshold = 0;
    recorder_.enabledAnswer = 1;
    VX_LOG_STATUS(&logger_, 3, "vxext/src/vxs3parallel", VX_E_NOTFOUND, "name");
    ASSERT_EQ(recorder_.calls, (std::vector<std::string>{"enabled", "statusMessage", "emit"}));
    EXPECT_EQ(recorder_.code, VX_E_NOTFOUND);
    EXPECT_EQ(recorder_.insert, "name");
    EXPECT_EQ(recorder_.text, nullptr);
    EXPECT_EQ(recorder_.message, reinterpret_cast<vxmkLogText *>(0x3E55));
    EXPECT_EQ(recorder_.path, "vxext/src/vxs3parallel");
}

TEST_F(SupportHelpers, EmitWritesTheLineInDecimal) {
    // Edge cases for digit conversion: 0 must still give one digit, and 2147483647 is the largest
    // 32-bit signed value, with ten digits.
    for (int line : {0, 7, 10, 4096, 2147483647}) {
        logSiteEmit(&logger_, 2, line, "p", nullptr, nullptr);
        EXPECT_EQ(recorder_.lineText, std::to_string(line));
    }
}

TEST_F(SupportHelpers, WaitChoosesTheTask) {
    // These task addresses are tags that are compared but never dereferenced.
    auto *own = reinterpret_cast<vxmkTask *>(0x100);
    auto *current = reinterpret_cast<vxmkTask *>(0x200);
    auto *main = reinterpret_cast<vxmkTask *>(0x300);
    vxmkEvent *events[2] = {};
    uint64_t index = 0;

    // A task given is used as it is.
    EXPECT_EQ(waitForEvents(own, 2, events, &index, 0, 50), VX_OK);
    EXPECT_EQ(recorder_.waitedOn, own);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"waitEvents 2 0 50"}));

    // None, or the kernel object itself: the calling thread's task.
    recorder_.calls.clear();
    recorder_.current = current;
    EXPECT_EQ(waitForEvents(nullptr, 2, events, nullptr, 1, -1), VX_OK);
    EXPECT_EQ(recorder_.waitedOn, current);
    EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"currentTask", "waitEvents 2 1 -1"}));
    // Some callers hold the kernel object where a task is expected. Its address must be recognized
    // and replaced by the thread's task, not passed on to the wait slot.
    EXPECT_EQ(waitForEvents(reinterpret_cast<vxmkTask *>(&kernel_), 0, nullptr, nullptr, 0, 5),
              VX_OK);
    EXPECT_EQ(recorder_.waitedOn, current);

    // No task on the thread: the kernel's main task.
    recorder_.current = nullptr;
    kernel_.kernelMainTask = main;
    EXPECT_EQ(waitForEvents(nullptr, 2, events, nullptr, 1, -1), VX_OK);
    EXPECT_EQ(recorder_.waitedOn, main);

    // Neither: a failure without waiting.
    kernel_.kernelMainTask = nullptr;
    recorder_.calls.clear();
    // The current task is looked up first; with no main task to fall back on, the helper returns
    // VX_E_FAIL and waitEvents is never reached.
    EXPECT_EQ(waitForEvents(nullptr, 2, events, nullptr, 1, -1), VX_E_FAIL);
    EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"currentTask"}));
}

}  // namespace
