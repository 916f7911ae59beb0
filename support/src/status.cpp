// Status raising, log texts, formatting into a caller buffer, the clock,
// event waits, the stepped wait and the logging rule.  Each helper turns its variable
// arguments into the va_list form of one kernel slot, or picks the kernel
// object to call; none keeps state of its own.
#include <cstdarg>

#include "vxsupport.h"

namespace {

// Request flags of the clock: the time now, with the GMT offset.
constexpr uint32_t kTimeFlags = 0x10800000u;
// Kind of a line written by a logging site.
constexpr int32_t kSiteKind = 25;

// {now on the GMT scale, -(GMT offset)}; zeros when there is no clock.
void readClock(double result[2]) {
    result[0] = 0.0;
    result[1] = 0.0;
    if (!moduleKernel) return;
    if (vxmkGetTime(16, result, kTimeFlags, moduleKernel) != VX_OK) {
        result[0] = 0.0;
        result[1] = 0.0;
    }
}

}  // namespace

extern "C" {

vxStatus raiseStatus(vxmkStatus *sink, int32_t severity, vxStatus code, ...) {
    if (!sink) return VX_E_INVALID;
    va_list inserts;
    va_start(inserts, code);
    vxStatus status = vxmkRaiseStatus(sink, severity, code, inserts);
    va_end(inserts);
    return status;
}

vxmkLogText *statusText(vxmkLogger *logger, vxStatus code, ...) {
    if (!logger || !logger->ops) return nullptr;
    va_list inserts;
    va_start(inserts, code);
    vxmkLogText *text = vxmkLogStatusMessage(logger, code, inserts);
    va_end(inserts);
    return text;
}

vxmkLogText *formatLogMessage(vxmkLogger *logger, const char16_t *format, uint64_t length,
                              ...) {
    if (!logger || !logger->ops || !format) return nullptr;
    va_list values;
    va_start(values, length);
    vxmkLogText *text = vxmkLogFormat(logger, 0, format, length, values);
    va_end(values);
    return text;
}

vxStatus formatToBuffer(void *context, const char16_t *format, uint64_t formatLength,
                        char16_t *buffer, uint64_t capacity, uint64_t *used, ...) {
    uint64_t written = 0;
    if (used) *used = 0;
    if (!moduleKernel) return VX_E_NOTAVAIL;
    void *record[2] = {context, nullptr};
    va_list values;
    va_start(values, used);
    vxStatus status = vxmkFormat(moduleKernel, record, format, formatLength, buffer, capacity,
                                 &written, 0, values);
    va_end(values);
    if (used) *used = written;
    return status;
}

double currentTime(void) {
    double result[2];
    readClock(result);
    return result[0] - result[1];
}

double currentTimeWithOffset(double *offset) {
    double result[2];
    readClock(result);
    if (offset) *offset = 0.0 - result[1];
    return result[0];
}

vxStatus waitForEvents(vxmkTask *task, uint64_t count, vxmkEvent **events, uint64_t *index,
                       uint8_t waitAll, int32_t milliseconds) {
    if (!moduleKernel) return VX_E_FAIL;
    if (!task || task == reinterpret_cast<vxmkTask *>(moduleKernel)) {
        task = vxmkCurrentTask(moduleKernel);
        if (!task) task = moduleKernel->kernelMainTask;
        if (!task) return VX_E_FAIL;
    }
    return vxmkWaitEvents(task, count, events, index, waitAll, milliseconds);
}

uint32_t steppedWaitStep(uint32_t timeoutMs) {
    if (timeoutMs == 0 || timeoutMs >= 1000) return 250;
    if (timeoutMs < 10) return timeoutMs;
    return timeoutMs / 10;
}

vxStatus steppedWait(uint32_t timeoutMs, uint32_t *elapsed, vxmkEvent *abortEvent,
                     int (*waitOnce)(void *context, uint32_t stepMs), void *context,
                     vxStatus timedOut, vxStatus aborted) {
    const uint32_t step = steppedWaitStep(timeoutMs);
    for (;;) {
        if (timeoutMs && *elapsed >= timeoutMs) return timedOut;
        if (waitOnce(context, step)) return VX_OK;
        uint32_t value = 0;
        if (abortEvent && vxmkEventTest(abortEvent, &value)) return aborted;
        *elapsed += step;
    }
}

int logSiteEnabled(vxmkLogger *logger, int32_t level) {
    if (!logger) return 0;
    // Read afresh at every site so a new configuration takes effect at once.
    int32_t threshold = logger->threshold;
    if (threshold == 0) threshold = logger->inheritedThreshold;
    if (threshold != 0) return threshold <= level ? 1 : 0;
    if (!logger->ops || !logger->ops->enabled) return 0;
    return vxmkLogEnabled(logger, level) ? 1 : 0;
}

void logSiteEmit(vxmkLogger *logger, int32_t level, int line, const char *sourcePath,
                 vxmkLogText *text, vxmkLogText *message) {
    if (!logger || !logger->ops || !logger->ops->emit) return;
    // Decimal text of the line, without the C library's locale.
    char digits[16];
    char lineText[16];
    unsigned value = line < 0 ? 0u : static_cast<unsigned>(line);
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && k < 15);
    int j = 0;
    while (k > 0) lineText[j++] = digits[--k];
    lineText[j] = '\0';
    vxmkLogEmit(logger, level, 0, 0, 0, lineText, sourcePath, kSiteKind, text, message);
}

}  // extern "C"
