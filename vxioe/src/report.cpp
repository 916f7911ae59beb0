// Reports of the engine: statuses raised on the caller's sink at severity 4
// with one text insert, system errors with the system's own text, the switch
// of byte counting, and the event-log writer.
#include <cstring>

#include "internal.h"

namespace ioe {

namespace {

constexpr uint64_t kInsertCapacity = VXIOE_MAX_PATH;  // characters, plus a terminator
constexpr uint64_t kSystemTextCapacity = 80;

void raiseWithInsert(vxmkStatus *sink, vxStatus status, const char16_t *insert) {
    raiseStatus(sink, VX_SEV_ERROR, status, insert);
}

void raiseAt(int32_t severity, vxStatus status, const vxioeCallContext *ctx, const char16_t *text,
             int64_t length) {
    char16_t insert[kInsertCapacity + 1];
    uint64_t n = 0;
    if (text) {
        if (length < 0) {
            while (n < kInsertCapacity && text[n]) ++n;
        } else {
            n = uint64_t(length) < kInsertCapacity ? uint64_t(length) : kInsertCapacity;
        }
        std::memcpy(insert, text, n * sizeof(char16_t));
    }
    insert[n] = 0;
    raiseStatus(ctx->sink, severity, status, insert);
}

}  // namespace

vxStatus report(vxioeInstance *, vxStatus status, const vxioeCallContext *ctx,
                const char16_t *text, int64_t length) {
    if (!ctx || !ctx->sink) return VX_OK;
    if (status == VXIOE_E_NOTFOUND && (ctx->flags & VXIOE_CTX_QUIET_NOTFOUND)) return VX_OK;
    raiseAt(VX_SEV_ERROR, status, ctx, text, length);
    return VX_OK;
}

vxStatus report(vxioeInstance *inst, vxStatus status, const vxioeCallContext *ctx,
                const std::u16string &text) {
    return report(inst, status, ctx, text.data(), int64_t(text.size()));
}

vxStatus reportAt(int32_t severity, vxStatus status, const vxioeCallContext *ctx,
                  const std::u16string &text) {
    if (ctx && ctx->sink) raiseAt(severity, status, ctx, text.data(), int64_t(text.size()));
    return VX_OK;
}

std::u16string systemText(int errnum) {
    char buffer[256];
    // The GNU strerror_r: the text may or may not be placed in the buffer.
    const char *text = strerror_r(errnum, buffer, sizeof buffer);
    if (!text || !*text || std::strncmp(text, "Unknown error", 13) == 0) return {};
    std::u16string t = u16(text);
    if (t.size() > kSystemTextCapacity) t.resize(kSystemTextCapacity);
    return t;
}

vxStatus reportSystemError(vxioeInstance *inst, int errnum, const vxioeCallContext *ctx) {
    if (!inst) return VXIOE_E_NOHANDLE;
    std::u16string text = systemText(errnum);
    if (text.empty() || !ctx || !ctx->sink) return VX_OK;
    // The quiet flag does not apply to system errors.
    raiseWithInsert(ctx->sink, VXIOE_E_SYSTEM, text.c_str());
    return VX_OK;
}

bool byteCounts(vxioeInstance *inst) {
    vxmkKernel *k = inst ? inst->kernel : moduleKernel;
    if (!k) return false;
    int32_t mode = k->kernelByteCountMode;
    if (mode == 2 || mode == 4) return true;
    if (mode != 0) return false;
    std::u16string value;
    if (!environment(inst, u"KIV_IO_BYTECOUNTS", value)) return false;
    // A value too long for the eight-character buffer counts as on.
    if (value.size() >= 8) return true;
    // The number: blanks around it, an optional sign, decimal digits.
    size_t i = 0, n = value.size();
    while (i < n && value[i] == u' ') ++i;
    while (n > i && value[n - 1] == u' ') --n;
    bool negative = false;
    if (i < n && (value[i] == u'+' || value[i] == u'-')) negative = value[i++] == u'-';
    if (i >= n) return false;
    int64_t v = 0;
    for (; i < n; ++i) {
        if (value[i] < u'0' || value[i] > u'9') return false;
        v = v * 10 + (value[i] - u'0');
    }
    if (negative) v = -v;
    if (v == 0) return true;
    return (v & 4) != 0;
}

bool reportEvent(vxioeInstance *inst, int32_t type, const std::u16string &text) {
    std::string t = u8(text);
    return sys(inst).writeEvent && sys(inst).writeEvent("KIV_VX_UTIL", type, t.data(), t.size()) != 0;
}

}  // namespace ioe
