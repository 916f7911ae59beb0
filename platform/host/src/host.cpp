// The host services, reached by the module through the groups of the
// procedure-interface vector.
#include "host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "parser.h"
#include "vxsupport.h"

namespace vxhost {

// One step: its record, the memory taken in it, its return code.
struct Host::Step {
    // The first three members form the chain the module walks: runStep points record.frame at
    // frame and frame.privateState at place. They live inside the Step, so those pointers are good
    // only until runStep returns.
    hostStep record{};
    hostStepFrame frame{};
    hostStepPrivate place{};
    // A view, not a copy: the caller's script text has to outlive the step.
    std::string_view text;
    int firstLine = 1;
    // Blocks handed out by stepAlloc. A slot becomes null when stepFree releases its block early,
    // and runStep frees whatever is left.
    std::vector<void *> memory;
    uint64_t bytes = 0;
    bool ended = false;
    int32_t returnCode = 1012;
};

namespace {

// Memory of one step: at most kStepBytes in all, kMaxAllocation at once.
constexpr uint64_t kStepBytes = 256ull << 20;
// Four allocations of this size use up the whole budget of a step; a fifth gets null.
constexpr uint64_t kMaxAllocation = 64ull << 20;
constexpr size_t kMaxLine = 1 << 16;

// The entries are plain function pointers that receive no Host, so they find it here. The
// constructor sets it, which means the Host made last is the one served, and a Host must exist
// while the module calls in.
Host *current = nullptr;

// Formats into 256 bytes first and does a second pass only when the text did not fit. For a length
// of 300 the buffer grows to 301 bytes; from 65536 on it stays at kMaxLine, so the text is cut to
// 65535 characters. A formatting error gives an empty string.
std::string vformat(const char *format, va_list values) {
    std::string out(256, '\0');
    va_list again;
    // The first vsnprintf uses up values, so the second pass needs its own copy of the list, and
    // each way out must end that copy.
    va_copy(again, values);
    const int n = std::vsnprintf(out.data(), out.size(), format, values);
    if (n < 0) {
        va_end(again);
        return std::string();
    }
    if (size_t(n) >= out.size()) {
        out.assign(size_t(n) < kMaxLine ? size_t(n) + 1 : kMaxLine, '\0');
        std::vsnprintf(out.data(), out.size(), format, again);
    }
    va_end(again);
    // Drops the terminator and the unused rest of the buffer, so size() is the length of the text.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A log format's leading "%Nz": 1 error, 2 warning, 3 note.
LogLevel directive(const char *&format) {
    // The tests run left to right and stop at the terminator, so a format shorter than three
    // characters is not read past its end. "%2zDisk full" gives Warning and leaves format at "Disk
    // full".
    if (format[0] == '%' && format[1] >= '1' && format[1] <= '3' && format[2] == 'z') {
        const char level = format[1];
        format += 3;
        return level == '1' ? LogLevel::Error : level == '2' ? LogLevel::Warning : LogLevel::Note;
    }
    return LogLevel::Plain;
}

void *stepAlloc(hostAllocator *, uint64_t size, uint32_t) {
    Host::Step *step = current ? current->step() : nullptr;
    // The size is checked against kMaxAllocation before it is added, so the sum cannot wrap
    // around: at that point it is at most 256 MiB + 64 MiB. Outside a step there is no owner for
    // the memory and the answer is null.
    if (!step || size == 0 || size > kMaxAllocation || step->bytes + size > kStepBytes)
        return nullptr;
    // The memory is zeroed, which plain malloc would not promise.
    void *p = std::calloc(1, size);
    if (!p) return nullptr;
    step->memory.push_back(p);
    step->bytes += size;
    return p;
}

// Releases a block only if the running step owns it; other pointers are ignored. The step's byte
// count is not lowered, so the budget covers all the memory a step has taken over its life, not
// what it holds at the moment.
void stepFree(hostAllocator *, void *memory, uint64_t, uint32_t) {
    Host::Step *step = current ? current->step() : nullptr;
    if (!step || !memory) return;
    for (void *&p : step->memory) {
        if (p == memory) {
            std::free(p);
            // Without this the cleanup at the end of runStep would free the block a second time.
            p = nullptr;
            return;
        }
    }
}

class StepSink final : public ParseSink {
public:
    // The parser's memory comes out of the step's budget and goes away with the step, so it must
    // not be kept in a session item.
    void *allocate(size_t size) override { return stepAlloc(nullptr, size, 0); }
    // Error lines that already start with "ERROR: " lose those 7 characters, because writeLog puts
    // the same word in front again. Everything else is logged as it stands.
    void say(Severity severity, const std::string &line) override {
        if (severity == Severity::Error && line.rfind("ERROR: ", 0) == 0)
            writeLog(LogLevel::Error, std::string_view(line).substr(7));
        else
            writeLog(LogLevel::Plain, line);
    }
};

// Statuses get the kernel's message text when it has one.
std::string statusText(vxStatus code) {
    vxmkKernel *k = current ? current->kernel() : nullptr;
    vxmkNls *nls = k ? k->kernelNls : nullptr;
    // The kernel's text is used only if all three functions are there; a failure at any point
    // below falls through to the number, so the caller gets some text in either case.
    if (nls && nls->locale && nls->messages && nls->messageText) {
        vxmkLocale *locale = nls->locale(nls);
        vxmkMessages *messages = nls->messages(nls, locale);
        const char16_t *t = nullptr;
        uint64_t length = 0;
        if (messages && nls->messageText(messages, locale, code, &t, &length, 0) == 0 && t) {
            // One UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four for its
            // two units), so three times the length is enough. The resize then cuts the string to
            // the bytes written.
            std::string out(length * 3, '\0');
            out.resize(utf16ToUtf8Bytes(t, length, out.data()));
            return out;
        }
    }
    char text[32];
    std::snprintf(text, sizeof text, "Status 0x%08x.", unsigned(code));
    return text;
}

// ---- the entries (group and slot first) ----
void endStep(int32_t, int32_t, int32_t rc, int32_t) {
    Host::Step *step = current ? current->step() : nullptr;
    // The first return code counts: a later call in the same step changes nothing.
    if (!step || step->ended) return;
    step->ended = true;
    step->returnCode = rc;
}

vxStatus findItemEntry(int32_t, int32_t, hostSessionTable *, int32_t, const char *name,
                  uint64_t length, uint32_t *handle, uint64_t *second) {
    // Cleared before the checks, so it is zero on failure as well.
    if (second) *second = 0;
    if (!name || !handle) return VX_E_INVALID;
    return current->findItem(std::string_view(name, length), handle);
}

vxStatus registerItemEntry(int32_t, int32_t, hostSessionTable *, int32_t, const char *name,
                      uint64_t length, uint32_t handle) {
    if (!name || length == 0) return VX_E_INVALID;
    return current->registerItem(std::string_view(name, length), handle);
}

vxStatus makeItemHandle(int32_t, int32_t, hostSessionTable *, uint32_t *handle, void *item,
                        hostItemReleaseFn release) {
    if (!handle || !item) return VX_E_INVALID;
    return current->makeItem(item, release, handle);
}

// The step-init entries below do no work: they ignore their arguments and return a fixed value,
// with 0 as success for those that return a status.
vxStatus stepInitTask(int32_t, int32_t, hostTask *, hostStepPrivate *) { return 0; }
vxStatus stepInitRecord(int32_t, int32_t, hostTask *, void *) { return 0; }
uint64_t stepValueA(int32_t, int32_t, int64_t) { return 0xa; }
uint64_t stepValueB(int32_t, int32_t, int64_t) { return 0xb; }
uint64_t stepValueC(int32_t, int32_t, int64_t) { return 0xc; }
vxStatus stepInitFlags(int32_t, int32_t, int64_t, int64_t) { return 0; }

// An unset name gives null, while a setting with an empty value gives a valid pointer and length
// 0. The text belongs to the Host's settings, so the caller must not free it.
const char *getSetting(int32_t, int32_t, const char *name, uint64_t *length) {
    const std::string *v = name ? current->setting(name) : nullptr;
    if (length) *length = v ? v->size() : 0;
    return v ? v->c_str() : nullptr;
}

void internalError(int32_t, int32_t, int32_t a, int32_t b) {
    char text[96];
    std::snprintf(text, sizeof text, "Internal error 0x%x/0x%x in the procedure module.",
                  unsigned(a), unsigned(b));
    writeLog(LogLevel::Error, text);
}

// Only its address is used, as a non-null value for parserValue to hand out; nothing here reads or
// writes it.
int parserValueToken;
void *parserValue(int32_t, int32_t) { return &parserValueToken; }
vxStatus parserRoutine(int32_t, int32_t, void *) { return 0; }

vxStatus runParser(int32_t, int32_t, bktParseControl *control, bktProcState *state,
                   int32_t mode, int64_t, int64_t, int64_t) {
    Host::Step *step = current->step();
    if (!step || !control || !state) return VX_E_INVALID;
    if (!control->routineA || !control->routineB || !control->parserValue ||
        !validControl(*control)) {
        internalError(0, 0, 0x81, 0x37);
        // The refusal is counted in the state as well as returned, so the step shows an error even
        // where the returned status is not looked at.
        ++state->errorCount;
        return VX_E_INVALID;
    }
    // The step as written, its secret values masked.
    const std::string shown = maskSecrets(*control, step->text);
    int line = step->firstLine;
    size_t at = 0;
    // The test is <= so that the piece after the last newline is also visited. That piece is
    // listed only if it has text: "BKT;\n" gives one line, not two.
    while (at <= shown.size()) {
        size_t nl = shown.find('\n', at);
        if (nl == std::string::npos) nl = shown.size();
        std::string_view text(shown.data() + at, nl - at);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (nl < shown.size() || !text.empty()) {
            char number[16];
            std::snprintf(number, sizeof number, "%-6d ", line);
            writeLog(LogLevel::Plain, std::string(number) + (line == step->firstLine ? "PROC " : "") +
                                          std::string(text));
        }
        ++line;
        at = nl + 1;
    }
    StepSink sink;
    // The parser gets the unmasked text, since the masked copy is only for the listing. Just the
    // two low bits of mode are passed on. What parseStep finds goes into state and sink; the
    // status returned here stays 0.
    parseStep(*control, step->text, step->firstLine, mode & 3, state, sink);
    return 0;
}

// Works in place on ASCII letters only. Bytes of multi-byte UTF-8 characters lie outside a to z
// and stay as they are.
void upperCase(int32_t, int32_t, char *buffer, uint64_t length, char *) {
    for (uint64_t i = 0; i < length; ++i)
        if (buffer[i] >= 'a' && buffer[i] <= 'z') buffer[i] = char(buffer[i] - 'a' + 'A');
}

vxStatus makeCallableEntry(int32_t, int32_t, hostEntry routine, void **handle, hostTask *task,
                      void *) {
    if (!routine || !handle) return VX_E_INVALID;
    *handle = current->makeCallable(routine, task);
    return *handle ? 0 : VX_E_NOMEM;
}

int64_t descriptorRoutine(int32_t, int32_t, void *) { return 1; }

vxStatus sessionEncoding(int32_t, int32_t, int32_t *encoding) {
    if (encoding) *encoding = VX_ENC_UTF8;
    return 0;
}

// The inserts after number must match the conversions of that message's text in number, order and
// type, since vformat reads them by that text alone. An unknown group or number is logged as an
// error and its inserts are left unread.
void issueMessage(int32_t, int32_t, hostTask *, int32_t group, int32_t number, ...) {
    const Message *m = group == HOST_BKT_MESSAGE_GROUP ? bktMessage(number) : nullptr;
    if (!m) {
        writeLog(LogLevel::Error, "Message " + std::to_string(number) + " of group " +
                                      std::to_string(group) + " has no text.");
        return;
    }
    va_list values;
    va_start(values, number);
    const std::string text = vformat(m->text, values);
    va_end(values);
    writeLog(m->level == Level::Error     ? LogLevel::Error
             : m->level == Level::Warning ? LogLevel::Warning
                                          : LogLevel::Note,
             text);
}

// Returns the characters stored, without the terminator, and not the length the full text would
// have had. A text of 12 characters with a capacity of 8 stores 7 and returns 7.
int64_t format(int32_t, int32_t, hostTask *, char *buffer, uint64_t capacity, const char *fmt,
               ...) {
    if (!buffer || capacity == 0 || !fmt) return 0;
    va_list values;
    va_start(values, fmt);
    const int n = std::vsnprintf(buffer, capacity, fmt, values);
    va_end(values);
    if (n < 0) {
        buffer[0] = 0;
        return 0;
    }
    return uint64_t(n) < capacity ? n : int64_t(capacity - 1);
}

void logLine(int32_t, int32_t, hostTask *, const char *fmt, ...) {
    if (!fmt) return;
    // Must come before the formatting: the directive is no printf conversion and takes no
    // argument, so it has to be gone before vformat sees the format.
    const LogLevel level = directive(fmt);
    va_list values;
    va_start(values, fmt);
    const std::string text = vformat(fmt, values);
    va_end(values);
    writeLog(level, text);
}

// Gives the raw text with its conversions, such as "%s", still in place; no inserts are applied. A
// text that is too long is cut to capacity - 1 bytes, and 0 means that there was no text or no
// room.
int64_t messageText(int32_t, int32_t, hostTask *, char *buffer, uint64_t capacity,
                    int32_t group, int32_t number) {
    const Message *m = group == HOST_BKT_MESSAGE_GROUP ? bktMessage(number) : nullptr;
    if (!m || !buffer || capacity == 0) return 0;
    const size_t n = std::min<size_t>(std::strlen(m->text), capacity - 1);
    std::memcpy(buffer, m->text, n);
    buffer[n] = 0;
    return int64_t(n);
}

void reportStatus(int32_t, int32_t, hostTask *, vxStatus status) {
    writeLog(LogLevel::Error, statusText(status));
}

}  // namespace

void writeLog(LogLevel level, std::string_view text) {
    const char *word = level == LogLevel::Error     ? "ERROR: "
                       : level == LogLevel::Warning ? "WARNING: "
                       : level == LogLevel::Note    ? "NOTE: "
                                                    : "";
    // Lines with a level word lose their leading blanks, so message 92 comes out as "NOTE:
    // Location:" and so on. Plain lines keep their indentation, which the listing of the step
    // relies on.
    if (level != LogLevel::Plain)
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    std::string line(word);
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The interface is filled with pointers to this object's own members, so the Host must stay where
// it is while the module holds the interface; this is why it cannot be copied. fillGroups has to
// run before the group vectors' addresses are taken.
Host::Host(vxmkKernel *kernel, std::map<std::string, std::string> settings)
    : settings_(std::move(settings)) {
    for (int i = 0; i < 256; ++i) upper_[i] = uint8_t(i >= 'a' && i <= 'z' ? i - 'a' + 'A' : i);
    allocator_.alloc = stepAlloc;
    allocator_.free = stepFree;
    task_.sessionItems = &table_;
    table_.impl = this;
    fillGroups();
    iface_.groups = groups_.data();
    iface_.groupUsed = groupUsed_.data();
    iface_.allocator = &allocator_;
    iface_.upperCaseTable = upper_;
    iface_.upperCaseService = upperService_;
    iface_.kernel = kernel;
    iface_.impl = this;
    current = this;
}

Host::~Host() {
    // Comes first because the release functions are given table_, and endSession writes to its
    // blocks, which are freed below.
    endSession();
    for (void *c : callables_) std::free(c);
    for (void **block : table_.blocks) std::free(block);
    if (current == this) current = nullptr;
}

void Host::fillGroups() {
    struct Fill {
        int32_t group, slot;
        hostEntry entry;
    };
// Pastes _G and _S onto the name: HOST_LOG_LINE gives HOST_LOG_LINE_G as group and HOST_LOG_LINE_S
// as slot. The cast drops the real signature, so the compiler no longer checks that an entry
// matches what the module calls.
#define ENTRY(op, fn) {op##_G, op##_S, reinterpret_cast<hostEntry>(fn)}
    const Fill fills[] = {
        ENTRY(HOST_MAKE_CALLABLE, makeCallableEntry),
        ENTRY(HOST_MAKE_ITEM_HANDLE, makeItemHandle),
        ENTRY(HOST_UPPER_CASE, upperCase),
        ENTRY(HOST_DESCRIPTOR_ROUTINE, descriptorRoutine),
        ENTRY(HOST_SESSION_ENCODING, sessionEncoding),
        ENTRY(HOST_END_STEP, endStep),
        ENTRY(HOST_GET_SETTING, getSetting),
        ENTRY(HOST_INTERNAL_ERROR, internalError),
        ENTRY(HOST_LOG_LINE, logLine),
        ENTRY(HOST_FORMAT, format),
        ENTRY(HOST_STEP_INIT_FLAGS, stepInitFlags),
        ENTRY(HOST_STEP_INIT_VALUE_A, stepValueA),
        ENTRY(HOST_STEP_INIT_VALUE_B, stepValueB),
        ENTRY(HOST_STEP_INIT_VALUE_C, stepValueC),
        ENTRY(HOST_STEP_INIT_RECORD, stepInitRecord),
        ENTRY(HOST_STEP_INIT_TASK, stepInitTask),
        ENTRY(HOST_ISSUE_MESSAGE, issueMessage),
        ENTRY(HOST_REPORT_STATUS, reportStatus),
        ENTRY(HOST_MESSAGE_TEXT, messageText),
        ENTRY(HOST_REGISTER_ITEM, registerItemEntry),
        ENTRY(HOST_FIND_ITEM, findItemEntry),
        ENTRY(HOST_PARSER_ROUTINE_A, parserRoutine),
        ENTRY(HOST_PARSER_ROUTINE_B, parserRoutine),
        ENTRY(HOST_PARSER_VALUE, parserValue),
        ENTRY(HOST_RUN_PARSER, runParser),
    };
#undef ENTRY
    groupVectors_.assign(HOST_GROUP_COUNT, {});
    for (const Fill &f : fills) {
        auto &v = groupVectors_[size_t(f.group)];
        // Each group grows to its highest slot in use, and the gaps are null. A first entry for
        // slot 5 makes six slots.
        if (v.size() <= size_t(f.slot)) v.resize(size_t(f.slot) + 1, nullptr);
        v[size_t(f.slot)] = f.entry;
    }
    // These pointers are taken only once the inner vectors have their final size, as a later
    // resize could move the data and leave them dangling. A group without entries stays null.
    groups_.assign(HOST_GROUP_COUNT, nullptr);
    for (size_t g = 0; g < groupVectors_.size(); ++g)
        if (!groupVectors_[g].empty()) groups_[g] = groupVectors_[g].data();
    groupUsed_.assign(HOST_GROUP_COUNT, 0);
}

const std::string *Host::setting(const std::string &name) const {
    auto it = settings_.find(name);
    return it == settings_.end() ? nullptr : &it->second;
}

int32_t Host::runStep(bktProcedureFn handler, std::string_view text, int firstLine) {
    Step step;
    step.text = text;
    step.firstLine = firstLine;
    step.record.frame = &step.frame;
    step.frame.privateState = &step.place;
    step.record.task = &task_;
    // Has to be set before the handler runs, since memory, listing and return code all reach the
    // step through it.
    step_ = &step;
    iface_.currentStep = &step.record;
    iface_.keyStoreBusy = 0;
    handler();
    if (!step.ended) writeLog(LogLevel::Error, "The procedure ended the step without a return code.");
    // Slots cleared by stepFree are null, and free does nothing with those.
    for (void *p : step.memory) std::free(p);
    iface_.currentStep = nullptr;
    step_ = nullptr;
    return step.ended ? step.returnCode : 1012;
}

vxStatus Host::makeItem(void *item, hostItemReleaseFn release, uint32_t *handle) {
    // Items are only appended and endSession removes them all, so the count is also the next free
    // position. Block 1, entry 2 becomes handle 0x10002. The very first item gets handle 0, so
    // zero cannot be used to mean "no item".
    const size_t index = items_.size();
    const size_t block = index / HOST_SESSION_BLOCK_ITEMS, entry = index % HOST_SESSION_BLOCK_ITEMS;
    if (block >= HOST_SESSION_BLOCKS) return VX_E_NOMEM;
    if (!table_.blocks[block]) {
        table_.blocks[block] = static_cast<void **>(std::calloc(HOST_SESSION_BLOCK_ITEMS, sizeof(void *)));
        if (!table_.blocks[block]) return VX_E_NOMEM;
    }
    table_.blocks[block][entry] = item;
    *handle = uint32_t(block << 16 | entry);
    items_.push_back({*handle, item, release, std::string()});
    return 0;
}

// Registering a handle again replaces its name. Names are not checked for duplicates; findItem
// then returns the item made first.
vxStatus Host::registerItem(std::string_view name, uint32_t handle) {
    for (Item &i : items_) {
        if (i.handle != handle) continue;
        i.name.assign(name);
        return 0;
    }
    return VX_E_INVALID;
}

vxStatus Host::findItem(std::string_view name, uint32_t *handle) const {
    for (const Item &i : items_) {
        // Items not yet registered have an empty name and must not match a search for an empty
        // one.
        if (!i.name.empty() && i.name == name) {
            *handle = i.handle;
            return 0;
        }
    }
    return HOST_E_NO_ITEM;
}

void *Host::makeCallable(hostEntry routine, hostTask *task) {
    struct Callable {
        hostEntry routine;
        hostTask *task;
    };
    auto *c = static_cast<Callable *>(std::calloc(1, sizeof(Callable)));
    if (!c) return nullptr;
    c->routine = routine;
    c->task = task;
    // Kept until the Host is destroyed, so a callable made in one step still works in later ones.
    callables_.push_back(c);
    return c;
}

void Host::endSession() {
    while (!items_.empty()) {
        Item i = items_.back();
        items_.pop_back();
        // The item is already off the list but still in the table, so the release function can
        // look it up by its handle. Its slot is cleared only afterwards.
        if (i.release) i.release(&table_, i.handle);
        table_.blocks[i.handle >> 16][i.handle & 0xffff] = nullptr;
    }
}

}  // namespace vxhost
