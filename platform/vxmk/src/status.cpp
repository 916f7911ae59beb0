// Status sinks and the texts of status codes.
//
// A sink keeps every entry raised on it (severity, code, UTF-8 text) until
// cleared or released; an echoing sink (the kernel's own) also writes each
// entry to standard error as "ERROR: text" or "NOTE: text".  The text of a
// raised code is its message (the platform's table of messages.h, or the
// message table module for the client's codes) formatted with the inserts
// the raiser passed; a code without a message reads "Error code 0x%08x".
//
// An echoing sink lives as long as the process (the kernel's own one does)
// and has written each entry out already, so it keeps only the latest
// kEchoKept entries: a long-running host never grows without bound.
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <string>

#include "internal.h"
#include "messages.h"

namespace vxmk {
namespace {

constexpr size_t kEchoKept = 1024;

struct Entry {
    int32_t severity;
    vxStatus code;
    std::string text;
};

struct SinkImpl {
    std::mutex lock;
    std::deque<Entry> entries;  // deque: entry texts stay put as entries are added
    bool echo = false;
    Kernel *kernel = nullptr;
};

SinkImpl *impl(vxmkStatus *s) {
    return s && s->header.magic == VX_MAGIC ? static_cast<SinkImpl *>(s->impl) : nullptr;
}

void record(vxmkStatus *sink, int32_t severity, vxStatus code, const std::u16string &text) {
    SinkImpl *si = impl(sink);
    if (!si) return;
    std::string utf8 = utf16ToUtf8(text);
    if (si->echo) {
        // One write per entry so lines of different threads do not mix.
        std::string line = (severity >= VX_SEV_ERROR ? "ERROR: " : "NOTE: ") + utf8 + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    std::lock_guard<std::mutex> g(si->lock);
    si->entries.push_back(Entry{severity, code, std::move(utf8)});
    if (si->echo && si->entries.size() > kEchoKept) si->entries.pop_front();
}

vxStatus sinkRaise(vxmkStatus *sink, int32_t severity, vxStatus code, va_list inserts) {
    try {
        SinkImpl *si = impl(sink);
        if (!si) return VX_E_INVALID;
        record(sink, severity, code, statusMessageText(si->kernel, code, inserts));
        return VX_OK;
    } catch (const std::bad_alloc &) {
        return VX_E_NOMEM;
    } catch (...) {
        return VX_E_FAIL;
    }
}

vxStatus sinkReport(vxmkStatus *sink, int32_t severity, const char16_t *text, uint64_t length,
                    va_list args) {
    try {
        if (!impl(sink)) return VX_E_INVALID;
        std::u16string out;
        if (text) formatTo(out, text, length ? length : u16len(text), args);
        record(sink, severity, 0, out);
        return VX_OK;
    } catch (const std::bad_alloc &) {
        return VX_E_NOMEM;
    } catch (...) {
        return VX_E_FAIL;
    }
}

uint64_t sinkCount(vxmkStatus *sink) {
    SinkImpl *si = impl(sink);
    if (!si) return 0;
    std::lock_guard<std::mutex> g(si->lock);
    return si->entries.size();
}

vxStatus sinkEntry(vxmkStatus *sink, uint64_t index, int32_t *severity, vxStatus *code,
                   const char **text) {
    SinkImpl *si = impl(sink);
    if (!si) return VX_E_INVALID;
    std::lock_guard<std::mutex> g(si->lock);
    if (index >= si->entries.size()) return VX_E_NOTFOUND;
    const Entry &e = si->entries[index];
    if (severity) *severity = e.severity;
    if (code) *code = e.code;
    if (text) *text = e.text.c_str();
    return VX_OK;
}

void sinkClear(vxmkStatus *sink) {
    SinkImpl *si = impl(sink);
    if (!si) return;
    std::lock_guard<std::mutex> g(si->lock);
    si->entries.clear();
}

vxStatus sinkDestroy(void *object) {
    auto *s = static_cast<vxmkStatus *>(object);
    delete static_cast<SinkImpl *>(s->impl);
    s->header.magic = 0;
    delete s;
    return VX_OK;
}

}  // namespace

const char16_t *builtinMessage(vxStatus code) {
    for (const MessageRow &m : kMessageRows)
        if (m.code == code) return m.text;
    return nullptr;
}

std::u16string statusMessageText(Kernel *k, vxStatus code, va_list inserts) {
    const char16_t *text = messageFormat(k, code);
    if (!text) return formatU16(u"Error code 0x%08x", unsigned(code));
    std::u16string out;
    formatTo(out, text, 0, inserts);
    return out;
}

std::u16string statusPlainText(Kernel *k, vxStatus code) {
    const char16_t *text = messageFormat(k, code);
    if (!text) return formatU16(u"Error code 0x%08x", unsigned(code));
    return std::u16string(text);
}

vxStatus raise(vxmkStatus *sink, int32_t severity, vxStatus code, ...) {
    if (!sink || !sink->raiseStatus) return VX_E_INVALID;
    va_list ap;
    va_start(ap, code);
    vxStatus st = sink->raiseStatus(sink, severity, code, ap);
    va_end(ap);
    return st;
}

vxmkStatus *createStatusSink(vxmkKernel *kernel, vxmkPool *pool, uint32_t echo) {
    try {
        auto *s = new vxmkStatus();
        auto *si = new (std::nothrow) SinkImpl();
        if (!si) {
            delete s;
            return nullptr;
        }
        si->echo = echo != 0;
        si->kernel = kernel ? K(kernel) : theKernel();
        initHeader(&s->header, "vxmkStatus", sinkDestroy, pool);
        s->raiseStatus = sinkRaise;
        s->reportText = sinkReport;
        s->count = sinkCount;
        s->entry = sinkEntry;
        s->clear = sinkClear;
        s->impl = si;
        return s;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace vxmk
