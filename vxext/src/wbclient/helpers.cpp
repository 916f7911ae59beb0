// Small helpers every part of the HTTP client shares: integers as text
// through the kernel's locale, text reports on a status sink and the clock
// that stamps a connection's last activity.
#include <algorithm>
#include <cstdarg>

#include "internal.h"

namespace wbc {

vxStatus formatInteger(int32_t value, char16_t *buffer, uint64_t capacity, uint64_t *count) {
    vxmkNls *nls = moduleKernel ? moduleKernel->kernelNls : nullptr;
    if (!nls) return VX_E_NONLS;
    vxmkLocale *locale = vxmkNlsLocale(nls);
    uint64_t used = 0;
    vxStatus st = vxmkLocaleFormatInteger(locale, int64_t(value), 0, 1, 0, buffer, capacity, &used);
    if (count) *count = used;
    return st;
}

vxStatus appendInteger(std::string &text, int32_t value, uint64_t capacity) {
    char16_t digits[64];
    uint64_t used = 0;
    capacity = std::min<uint64_t>(capacity, 64);
    vxStatus st = formatInteger(value, digits, capacity, &used);
    if (st != VX_OK) return st;
    for (uint64_t i = 0; i < used && i < capacity; ++i) text.push_back(char(digits[i]));
    return VX_OK;
}

vxStatus reportMessage(vxmkStatus *sink, int32_t severity, const char16_t *text,
                       uint64_t length, ...) {
    if (!sink) return VX_E_INVALID;
    va_list args;
    va_start(args, length);
    vxStatus st = vxmkReportText(sink, severity, text, length, args);
    va_end(args);
    return st;
}

double activityClock() { return currentTimeWithOffset(nullptr); }

}  // namespace wbc
