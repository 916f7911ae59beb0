// Logging: a tree of dotted logger names ("App.vx.s3" under "App.vx" under
// "App"), each with the threshold sites read directly.
//
// threshold is the logger's own configured level (0: none); inheritedThreshold
// the level of its nearest configured ancestor (0: none).  A site writes a
// line of level n when the first non-zero of the two is <= n; when both are 0
// it asks enabled(), which answers false (nothing configured on that branch).
// "off" is kept as the highest level, 2147483647, so it also silences the
// branch below it.
//
// Configuration file (logConfigure), one setting per line:
//     # comment (a line whose first non-blank character is '#')
//     App = info            logger name = level
//     App.vx.s3 = 2         levels: trace 1, debug 2, info 3, warn 4,
//                           error 5, fatal 6, off 0 (names in any case) or
//                           a number 0 to 1000
//     output = /tmp/x.log   where lines go: a file (appended) or "stderr"
// Blank lines are ignored.  A logger name is dot-separated words of letters,
// digits, '_' and '-'.  A file that cannot be read gives VX_E_NOTFOUND; a
// bad line (or an output file that cannot be opened) gives VX_E_INVALID and
// leaves the running configuration as it was.  A good file replaces the
// whole configuration; thresholds change at once and apply from the next line
// a site writes.
//
// Lines: "YYYY-MM-DDTHH:MM:SS.mmm LEVEL logger source:line text" in local
// time, UTF-8, one write per line under a mutex.
#include <time.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "internal.h"

struct vxmkLogText {
    uint32_t magic;
    std::u16string text;
};

namespace vxmk {
namespace {

constexpr int32_t kOff = INT32_MAX;

struct Logger {
    vxmkLogger pub;  // first: the record sites read
    std::u16string name;
    std::string name8;
    vxmkLogService *service;
};

}  // namespace
}  // namespace vxmk

struct vxmkLogService {
    vxmk::Kernel *kernel = nullptr;
    std::mutex lock;  // loggers and configuration
    std::map<std::u16string, std::unique_ptr<vxmk::Logger>> loggers;
    std::map<std::u16string, int32_t> levels;  // configured names
    std::mutex writeLock;
    FILE *out = nullptr;  // none: stderr
};

namespace vxmk {
namespace {

void storeRelaxed(int32_t &field, int32_t v) {
    std::atomic_ref<int32_t>(field).store(v, std::memory_order_relaxed);
}

// Caller holds service->lock.
void computeThresholds(vxmkLogService *s, Logger *l) {
    auto own = s->levels.find(l->name);
    int32_t threshold = own == s->levels.end() ? 0 : own->second;
    int32_t inherited = 0;
    std::u16string n = l->name;
    for (;;) {
        size_t dot = n.rfind(u'.');
        if (dot == std::u16string::npos) break;
        n.resize(dot);
        auto it = s->levels.find(n);
        if (it != s->levels.end()) {
            inherited = it->second;
            break;
        }
    }
    storeRelaxed(l->pub.threshold, threshold);
    storeRelaxed(l->pub.inheritedThreshold, inherited);
}

uint8_t opEnabled(vxmkLogger *logger, int32_t level) {
    if (!logger) return 0;
    int32_t t = std::atomic_ref<int32_t>(logger->threshold).load(std::memory_order_relaxed);
    if (!t) t = std::atomic_ref<int32_t>(logger->inheritedThreshold).load(std::memory_order_relaxed);
    return t != 0 && t != kOff && t <= level ? 1 : 0;
}

vxmkLogText *newText(std::u16string &&text) {
    auto *t = new (std::nothrow) vxmkLogText();
    if (!t) return nullptr;
    t->magic = VX_MAGIC;
    t->text = std::move(text);
    return t;
}

void freeText(vxmkLogText *t) {
    if (t && t->magic == VX_MAGIC) {
        t->magic = 0;
        delete t;
    }
}

vxmkLogText *opFormat(vxmkLogger *, uint64_t, const char16_t *format, uint64_t length,
                      va_list values) {
    try {
        if (!format) return nullptr;
        std::u16string out;
        formatTo(out, format, length, values);
        return newText(std::move(out));
    } catch (...) {
        return nullptr;
    }
}

Kernel *kernelOf(vxmkLogger *logger) {
    auto *l = reinterpret_cast<Logger *>(logger);
    return l && l->service ? l->service->kernel : theKernel();
}

vxmkLogText *opStatusMessage(vxmkLogger *logger, vxStatus code, va_list inserts) {
    try {
        return newText(statusMessageText(kernelOf(logger), code, inserts));
    } catch (...) {
        return nullptr;
    }
}

vxmkLogText *opStatusText(vxmkLogger *logger, vxStatus code) {
    try {
        return newText(statusPlainText(kernelOf(logger), code));
    } catch (...) {
        return nullptr;
    }
}

std::string levelName(int32_t level) {
    static const char *const names[] = {"OFF", "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    if (level >= 0 && level <= 6) return names[level];
    return "LEVEL" + std::to_string(level);
}

void opEmit(vxmkLogger *logger, int32_t level, uint64_t, uint64_t, uint64_t, const char *lineText,
            const char *sourcePath, int32_t, vxmkLogText *text, vxmkLogText *message) {
    try {
        auto *l = reinterpret_cast<Logger *>(logger);
        if (!l || !l->service) {
            freeText(text);
            freeText(message);
            return;
        }
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, long(ts.tv_nsec / 1000000));
        std::string line = stamp;
        line += ' ';
        line += levelName(level);
        line += ' ';
        line += l->name8;
        line += ' ';
        line += sourcePath ? sourcePath : "-";
        line += ':';
        line += lineText ? lineText : "0";
        std::u16string body;
        if (text && text->magic == VX_MAGIC) body = text->text;
        if (message && message->magic == VX_MAGIC) {
            if (!body.empty()) body += u' ';
            body += message->text;
        }
        freeText(text);
        freeText(message);
        text = message = nullptr;
        line += ' ';
        line += utf16ToUtf8(body);
        line += '\n';
        vxmkLogService *s = l->service;
        std::lock_guard<std::mutex> g(s->writeLock);
        FILE *f = s->out ? s->out : stderr;
        std::fwrite(line.data(), 1, line.size(), f);
        std::fflush(f);
    } catch (...) {
        freeText(text);
        freeText(message);
    }
}

const vxmkLoggerOps kOps = {opEnabled, opFormat, opStatusMessage, opStatusText, opEmit};

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool validLoggerName(const std::string &n) {
    if (n.empty() || n.front() == '.' || n.back() == '.') return false;
    char prev = 0;
    for (char c : n) {
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        if (!ok || (c == '.' && prev == '.')) return false;
        prev = c;
    }
    return true;
}

bool parseLevel(const std::string &v, int32_t &level) {
    static const char *const names[] = {"off", "trace", "debug", "info", "warn", "error", "fatal"};
    std::string lower;
    for (char c : v) lower += char(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; i <= 6; ++i) {
        if (lower == names[i]) {
            level = i;
            return true;
        }
    }
    int n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0 || n > 1000) return false;
    level = n;
    return true;
}

}  // namespace

void kernelLog(Kernel *k, const char16_t *loggerName, int32_t level, const char *source, int line,
               const std::string &text) {
    try {
        if (!k || !k->pub.kernelLogService) return;
        vxmkLogger *l = getLogger(k->pub.kernelLogService, loggerName, u16len(loggerName));
        if (!l || !opEnabled(l, level)) return;
        std::string lineText = std::to_string(line);
        opEmit(l, level, 0, 0, 0, lineText.c_str(), source, 25, newText(utf8ToUtf16(text)),
               nullptr);
    } catch (...) {
    }
}

vxmkLogService *createLogService(Kernel *k) {
    auto *s = new (std::nothrow) vxmkLogService();
    if (s) s->kernel = k;
    return s;
}

void destroyLogService(vxmkLogService *s) {
    if (!s) return;
    if (s->out) std::fclose(s->out);
    delete s;
}

vxmkLogger *getLogger(vxmkLogService *service, const char16_t *name, uint64_t length) {
    try {
        if (!service || !name) return nullptr;
        if (!length) length = u16len(name);
        if (!length) return nullptr;
        std::u16string n(name, length);
        std::lock_guard<std::mutex> g(service->lock);
        auto &slot = service->loggers[n];
        if (!slot) {
            auto l = std::make_unique<Logger>();
            l->pub.ops = &kOps;
            l->name = n;
            l->name8 = utf16ToUtf8(n);
            l->service = service;
            computeThresholds(service, l.get());
            slot = std::move(l);
        }
        return &slot->pub;
    } catch (...) {
        return nullptr;
    }
}

vxStatus logConfigure(vxmkLogService *service, const char *path, uint64_t length) {
    try {
        if (!service || !path) return VX_E_INVALID;
        std::string p = length ? std::string(path, length) : std::string(path);
        std::ifstream in(p);
        if (!in) return VX_E_NOTFOUND;
        std::map<std::u16string, int32_t> levels;
        std::string output;
        bool outputSet = false;
        std::string raw;
        while (std::getline(in, raw)) {
            std::string line = trim(raw);
            if (line.empty() || line[0] == '#') continue;
            size_t eq = line.find('=');
            if (eq == std::string::npos) return VX_E_INVALID;
            std::string key = trim(line.substr(0, eq));
            std::string value = trim(line.substr(eq + 1));
            if (key == "output") {
                if (value.empty()) return VX_E_INVALID;
                output = value;
                outputSet = true;
                continue;
            }
            int32_t level;
            if (!validLoggerName(key) || !parseLevel(value, level)) return VX_E_INVALID;
            levels[utf8ToUtf16(key)] = level == 0 ? kOff : level;
        }
        if (in.bad()) return VX_E_NOTFOUND;
        FILE *newOut = nullptr;
        if (outputSet && output != "stderr") {
            newOut = std::fopen(output.c_str(), "a");
            if (!newOut) return VX_E_INVALID;
        }
        {
            std::lock_guard<std::mutex> w(service->writeLock);
            if (service->out) std::fclose(service->out);
            service->out = newOut;
        }
        std::lock_guard<std::mutex> g(service->lock);
        service->levels.swap(levels);
        for (auto &kv : service->loggers) computeThresholds(service, kv.second.get());
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

}  // namespace vxmk
