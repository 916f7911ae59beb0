// The VXInstance interface module: standard release and type test, event
// handles, data objects and the name=value file reader.
#include "vx/vxinstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "config.h"
#include "vxsupport.h"

// Implements the calls behind the VXInstance function table, which vxinstance() fills at the end.
// Event handles, data objects and config files are allocated from a pool the caller passes, start
// with a common object header, and each bring a destroy function that returns their memory to that
// pool. A config file goes from path to string, to parsed views, and then into one pool block that
// no longer needs the string. Lookups afterwards only read that block.
extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "1.0.0", "platform/services/vxinstance", 1734583200, "vx", "svc", "vxext",
    "vxinstance-1.0.0-linux", "", "linux-x64", "Thu Dec 19 04:40:00 UTC 2024"};

// These pin the binary layout callers rely on: the first field follows the header without padding,
// and length sits 8 bytes after bytes, which needs 8-byte pointers.
static_assert(offsetof(VXHandleInstance, event) == sizeof(vxObjectHeader));
static_assert(offsetof(VXData, bytes) == sizeof(vxObjectHeader));
static_assert(offsetof(VXData, length) == sizeof(vxObjectHeader) + 8);
static_assert(sizeof(vxmkModuleHeader) == sizeof(vxObjectHeader));

namespace {

// ---- the kernel slots this module calls (one call site each) ---------------
void *allocFrom(vxmkPool *pool, uint64_t size) {
    // Zeroed memory is relied on here: ownBytes gets its closing NUL from it, and a new DataRecord
    // starts with ownsBytes at 0.
    return moduleKernel->poolAlloc(pool, size, VX_ALLOC_ZERO);
}
void freeInto(vxmkPool *pool, void *memory) {
    if (memory) moduleKernel->poolFree(pool, memory);
}
void releaseKernelObject(void *object) {
    if (object) moduleKernel->release(object);
}

void setStatus(vxStatus *status, vxStatus value) {
    if (status) *status = value;
}

// ---- the standard release and type test ----------------------------------
void instanceRelease(void *object) { vxStandardRelease(object); }
uint8_t instanceIsA(void *object, const char *typeName) {
    return vxStandardIsA(object, typeName);
}

// Shared by every object made here. The destroy functions later read header.pool to learn where
// the memory goes back, so pool must be the one the object came from.
void initHeader(vxObjectHeader *header, const char *typeName, vxStatus (*destroy)(void *),
                vxmkPool *pool) {
    vxObjectInit(header, typeName, destroy, pool);
    header->release = instanceRelease;
    header->isA = instanceIsA;
}

// ---- event handles --------------------------------------------------------
vxStatus handleDestroy(void *object) {
    auto *handle = static_cast<VXHandleInstance *>(object);
    vxmkEvent *event = handle->event;
    handle->event = nullptr;
    releaseKernelObject(event);
    freeInto(handle->header.pool, handle);
    return VX_OK;
}

// Takes no reference of its own, yet handleDestroy releases the event, so on success the caller's
// reference passes to the handle. On failure the event is untouched and still the caller's.
VXHandleInstance *wrapEvent(VXInstance *, vxmkPool *pool, vxmkEvent *event,
                            vxStatus *status) noexcept {
    if (!pool || !event) {
        setStatus(status, VX_E_INVALID);
        return nullptr;
    }
    auto *handle = static_cast<VXHandleInstance *>(allocFrom(pool, sizeof(VXHandleInstance)));
    if (!handle) {
        setStatus(status, VX_E_NOMEM);
        return nullptr;
    }
    initHeader(&handle->header, VX_HANDLE_TYPE, handleDestroy, pool);
    handle->event = event;
    setStatus(status, VX_OK);
    return handle;
}

// ---- data objects ---------------------------------------------------------
// The record callers see, and whether destroy frees the bytes.
struct DataRecord {
    VXData data;
    uint8_t ownsBytes;
};
// Callers hold a VXData pointer and dataDestroy casts it back to DataRecord, which works only
// while data is the first member.
static_assert(offsetof(DataRecord, data) == 0);

vxStatus dataDestroy(void *object) {
    auto *record = static_cast<DataRecord *>(object);
    // Read before anything is freed, since the pool pointer lives inside the record.
    vxmkPool *pool = record->data.header.pool;
    if (record->ownsBytes) freeInto(pool, record->data.bytes);
    freeInto(pool, record);
    return VX_OK;
}

DataRecord *newDataRecord(vxmkPool *pool, vxStatus *status) {
    auto *record = static_cast<DataRecord *>(allocFrom(pool, sizeof(DataRecord)));
    if (!record) {
        setStatus(status, VX_E_NOMEM);
        return nullptr;
    }
    initHeader(&record->data.header, VX_DATA_TYPE, dataDestroy, pool);
    return record;
}

// Own bytes carry a NUL after them; a zero-length object still has one byte.
uint8_t *ownBytes(vxmkPool *pool, uint64_t length) {
    // Adding 1 to this length would wrap to 0 and yield a block far too small. Callers report the
    // null as VX_E_NOMEM.
    if (length == UINT64_MAX) return nullptr;
    return static_cast<uint8_t *>(allocFrom(pool, length + 1));
}

// Has three modes. With copy the object gets its own bytes; with adopt it takes over the caller's,
// which must come from the same pool because dataDestroy frees them there; with neither it only
// borrows them, so they must outlive the object. If an adopting call fails, the bytes remain the
// caller's.
VXData *newData(VXInstance *, vxmkPool *pool, const void *bytes, uint64_t length, uint8_t adopt,
                uint8_t copy, vxStatus *status) noexcept {
    // Null bytes pass only with length 0 and without adopt.
    if (!pool || (adopt && copy) || (!bytes && length) || (adopt && !bytes)) {
        setStatus(status, VX_E_INVALID);
        return nullptr;
    }
    DataRecord *record = newDataRecord(pool, status);
    if (!record) return nullptr;
    if (copy) {
        uint8_t *own = ownBytes(pool, length);
        if (!own) {
            // The record is freed directly because no caller has seen it and it has no bytes to
            // free yet.
            freeInto(pool, record);
            setStatus(status, VX_E_NOMEM);
            return nullptr;
        }
        // bytes may be null when length is 0, and memcpy must not be given a null pointer.
        if (length) std::memcpy(own, bytes, length);
        record->data.bytes = own;
        record->ownsBytes = 1;
    } else {
        record->data.bytes = static_cast<uint8_t *>(const_cast<void *>(bytes));
        record->ownsBytes = adopt ? 1 : 0;
    }
    record->data.length = length;
    setStatus(status, VX_OK);
    return &record->data;
}

// Gives a zero-filled buffer for the caller to write into. A size of 10 allocates 11 bytes, but
// length reports 10.
VXData *newDataSized(VXInstance *, vxmkPool *pool, uint64_t size, vxStatus *status) noexcept {
    if (!pool) {
        setStatus(status, VX_E_INVALID);
        return nullptr;
    }
    DataRecord *record = newDataRecord(pool, status);
    if (!record) return nullptr;
    uint8_t *own = ownBytes(pool, size);
    if (!own) {
        freeInto(pool, record);
        setStatus(status, VX_E_NOMEM);
        return nullptr;
    }
    record->data.bytes = own;
    record->data.length = size;
    record->ownsBytes = 1;
    setStatus(status, VX_OK);
    return &record->data;
}

// ---- the name=value file reader --------------------------------------------
vxStatus openStatus(int error) {
    // ENOTDIR means a parent in the path is not a directory, so the file cannot exist there and
    // counts as not found.
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return VX_CONFIG_E_NOTFOUND;
    case EACCES:
    case EPERM:
        return VX_CONFIG_E_ACCESS;
    case ENOMEM:
        return VX_E_NOMEM;
    default:
        return VX_CONFIG_E_OPEN;
    }
}

// Closes the descriptor on every way out of readWholeFile, including a bad_alloc thrown while the
// text grows.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads the whole file, at most VX_CONFIG_MAX_FILE bytes.
vxStatus readWholeFile(const char *path, std::string &text) {
    if (!*path) return VX_CONFIG_E_NOTFOUND;
    // Non-blocking open: a FIFO at the path must not hang the reader.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return openStatus(errno);
    FileCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return VX_CONFIG_E_SYSTEM;
    // Checked on the open descriptor, so the answer is about the file that will be read.
    // Directories, FIFOs and devices stop here.
    if (!S_ISREG(st.st_mode)) return VX_CONFIG_E_OPEN;
    if (st.st_size > static_cast<off_t>(VX_CONFIG_MAX_FILE)) return VX_CONFIG_E_OPEN;
    int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode was needed only for the open. A failure to clear it is ignored.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    text.clear();
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno == EISDIR ? VX_CONFIG_E_OPEN : VX_CONFIG_E_SYSTEM;
        }
        if (got == 0) break;
        // The file can grow after fstat, so the limit is checked again before each append.
        if (text.size() + static_cast<size_t>(got) > VX_CONFIG_MAX_FILE) return VX_CONFIG_E_OPEN;
        text.append(buffer, static_cast<size_t>(got));
    }
    return VX_OK;
}

vxStatus configDestroy(void *object) {
    auto *file = static_cast<VXConfigFile *>(object);
    freeInto(file->header.pool, file);
    return VX_OK;
}

// Rounds up to a multiple of 16: 1 and 16 both give 16, 17 gives 32.
constexpr uint64_t alignUp(uint64_t n) { return (n + 15) & ~uint64_t{15}; }

// Lays the parsed file out in one pool allocation: the file record, the
// named sections, every section's entries, then the texts.
VXConfigFile *buildFile(vxmkPool *pool, const vxconfig::ParsedFile &parsed) {
    // Needs the root section at index 0, which parseConfigText always adds; an empty list would
    // wrap here.
    const uint64_t named = parsed.sections.size() - 1;
    uint64_t entries = 0, textBytes = 0;
    for (const auto &section : parsed.sections) {
        entries += section.entries.size();
        // Must count exactly what putText writes, one NUL per text. A file with just "a=1" needs 5
        // bytes: 1 for the empty root name, 2 for "a" and 2 for "1".
        textBytes += section.name.size() + 1;
        for (const auto &e : section.entries) textBytes += e.name.size() + e.value.size() + 2;
    }
    const uint64_t sectionsAt = alignUp(sizeof(VXConfigFile));
    const uint64_t entriesAt = alignUp(sectionsAt + named * sizeof(VXConfigSection));
    const uint64_t textAt = alignUp(entriesAt + entries * sizeof(VXConfigEntry));
    const uint64_t total = textAt + textBytes;

    auto *base = static_cast<unsigned char *>(allocFrom(pool, total));
    if (!base) return nullptr;
    auto *file = new (base) VXConfigFile{};
    auto *sections = reinterpret_cast<VXConfigSection *>(base + sectionsAt);
    auto *entry = reinterpret_cast<VXConfigEntry *>(base + entriesAt);
    auto *text = reinterpret_cast<char *>(base + textAt);

    // Copies one text to the cursor, ends it with NUL and moves the cursor past it. The returned
    // pointer stays valid as long as the file object.
    auto putText = [&](std::string_view s) {
        char *at = text;
        if (!s.empty()) std::memcpy(at, s.data(), s.size());
        at[s.size()] = '\0';
        text += s.size() + 1;
        return static_cast<const char *>(at);
    };
    // Takes entries from a cursor shared by all sections, so each section's entries are contiguous
    // and follow those of the section filled before it.
    auto fill = [&](VXConfigSection &out, const vxconfig::ParsedSection &in) {
        out.magic = VX_CONFIG_SECTION_MAGIC;
        out.file = file;
        out.name = putText(in.name);
        out.nameLength = in.name.size();
        out.count = in.entries.size();
        out.entries = entry;
        for (const auto &e : in.entries) {
            entry->name = putText(e.name);
            entry->nameLength = e.name.size();
            entry->value = putText(e.value);
            entry->valueLength = e.value.size();
            ++entry;
        }
    };

    initHeader(&file->header, VX_CONFIG_FILE_TYPE, configDestroy, pool);
    fill(file->root, parsed.sections[0]);
    for (uint64_t i = 0; i < named; ++i) {
        new (&sections[i]) VXConfigSection{};
        // parsed.sections[0] is the root and lives inside the file record, so named section i
        // comes from index i + 1.
        fill(sections[i], parsed.sections[i + 1]);
    }
    file->sectionCount = named;
    file->sections = named ? sections : nullptr;
    return file;
}

vxStatus readConfigFile(VXInstance *, vxmkPool *pool, const char *path, int32_t *line,
                        VXConfigFile **out) noexcept {
    // Outputs are cleared before the argument check, so they are defined on every failure. line
    // becomes nonzero only for a parse error.
    if (line) *line = 0;
    if (out) *out = nullptr;
    if (!pool || !path || !out) return VX_E_INVALID;
    // The string and vectors below can throw, and an exception leaving a noexcept function would
    // end the process.
    try {
        std::string text;
        vxStatus status = readWholeFile(path, text);
        if (status != VX_OK) return status;
        vxconfig::ParsedFile parsed;
        status = vxconfig::parseConfigText(text, parsed, line);
        if (status != VX_OK) return status;
        // parsed still points into text, so this copy must happen while text is alive.
        VXConfigFile *file = buildFile(pool, parsed);
        if (!file) return VX_E_NOMEM;
        *out = file;
        return VX_OK;
    } catch (const std::bad_alloc &) {
        return VX_E_NOMEM;
    } catch (...) {
        return VX_E_FAIL;
    }
}

// A length of UINT64_MAX means the name is NUL-terminated. Any other length is taken as given, so
// "port=80" with length 4 is "port".
std::string_view nameView(const char *name, uint64_t length) {
    if (!name) return {};
    if (length == UINT64_MAX) return std::string_view(name);
    return std::string_view(name, length);
}

// Tells a section from a file by the magic in its first four bytes; a file stands for its root
// section. Anything else, null included, gives null, which lookups treat as not found.
const VXConfigSection *asSection(const void *sectionOrFile) {
    if (!sectionOrFile) return nullptr;
    uint32_t magic;
    std::memcpy(&magic, sectionOrFile, sizeof magic);
    if (magic == VX_CONFIG_SECTION_MAGIC) return static_cast<const VXConfigSection *>(sectionOrFile);
    auto *header = static_cast<const vxObjectHeader *>(sectionOrFile);
    if (magic == VX_MAGIC && header->typeName &&
        std::strcmp(header->typeName, VX_CONFIG_FILE_TYPE) == 0)
        return &static_cast<const VXConfigFile *>(sectionOrFile)->root;
    return nullptr;
}

// Scans in order and compares exact bytes, so case matters. The return value separates a setting
// with an empty value (1, length 0) from a missing one (0, null value).
uint8_t configGet(VXInstance *, const void *sectionOrFile, const char *name,
                  uint64_t nameLength, const char **value, uint64_t *valueLength) noexcept {
    if (value) *value = nullptr;
    if (valueLength) *valueLength = 0;
    const VXConfigSection *section = asSection(sectionOrFile);
    if (!section || !name) return 0;
    std::string_view wanted = nameView(name, nameLength);
    for (uint64_t i = 0; i < section->count; ++i) {
        const VXConfigEntry &e = section->entries[i];
        if (std::string_view(e.name, e.nameLength) == wanted) {
            if (value) *value = e.value;
            if (valueLength) *valueLength = e.valueLength;
            return 1;
        }
    }
    return 0;
}

const VXConfigSection *configSection(VXInstance *, const VXConfigFile *file, const char *name,
                                     uint64_t nameLength) noexcept {
    if (!file || !name || !asSection(file)) return nullptr;
    std::string_view wanted = nameView(name, nameLength);
    // An empty name selects the root; no named section can clash, as the parser rejects empty
    // section names.
    if (wanted.empty()) return &file->root;
    for (uint64_t i = 0; i < file->sectionCount; ++i) {
        const VXConfigSection &s = file->sections[i];
        if (std::string_view(s.name, s.nameLength) == wanted) return &s;
    }
    return nullptr;
}

}  // namespace

// ---- the module -------------------------------------------------------------

extern "C" VX_EXPORT void *vxinstance(vxmkKernel *kernel, vxmkStatus *sink) {
    auto *inst = static_cast<VXInstance *>(
        vxModuleInstanceNew(kernel, sink, "vxinstance pool", sizeof(VXInstance),
                            vxInterfaceVersion100, vxModuleInstanceDestroy));
    if (!inst) return nullptr;
    // The table uses the same release and type test that initHeader puts in each object's header.
    inst->vxInstanceRelease = instanceRelease;
    inst->vxInstanceIsA = instanceIsA;
    inst->vxInstanceWrapEvent = wrapEvent;
    inst->vxInstanceNewData = newData;
    inst->vxInstanceNewDataSized = newDataSized;
    inst->vxInstanceReadConfigFile = readConfigFile;
    inst->vxConfigGet = configGet;
    inst->vxConfigSection = configSection;
    return inst;
}
