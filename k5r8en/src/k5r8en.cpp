// k5r8en: the English message table of the S3 library's statuses.
//
// Status 0x8abfc800 + n carries message n (1 to 145); message 0 is the
// information entry that names the set.  The module holds constant tables
// only: the rows {number, identifier, text} generated from messages.tsv, an
// empty extra text for every row, and a range table that maps message numbers
// to row indexes.  Lookups keep no state, so any thread may call them.
#include <cstdint>

#include "vx/k5r8en.h"
#include "vxsupport.h"

#ifndef K5R8EN_BUILD_TIME
#define K5R8EN_BUILD_TIME 0
#define K5R8EN_BUILD_DATE "Thu Jan  1 00:00:00 UTC 1970"
#endif

extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "7.1.1",                   // release
    "vxs3client/k5r8en",       // build tree
    K5R8EN_BUILD_TIME,         // seconds since 1970, the moment of the build date
    "vx",                      // group
    "M1",                      // first build token
    "vxext",                   // kind
    "k5r8en-0001-0001-0001",   // second build token
    "",                        // third build token
    "LNXX64",                  // platform
    K5R8EN_BUILD_DATE,
};

namespace {

struct MessageRow {
    int32_t number;
    const char16_t *identifier;
    const char16_t *text;
};

constexpr MessageRow kMessages[] = {
#include "messages.inc"
};
constexpr int64_t kRowCount = int64_t(sizeof kMessages / sizeof kMessages[0]);

constexpr bool rowsInOrder() {
    for (int64_t i = 0; i < kRowCount; ++i) {
        if (kMessages[i].number != i || !kMessages[i].identifier || !kMessages[i].text ||
            !kMessages[i].text[0] || !kMessages[i].identifier[0])
            return false;
    }
    return true;
}
static_assert(kRowCount == K5R8EN_LAST_MESSAGE + 1, "one row per message 0..145");
static_assert(rowsInOrder(), "rows in number order, each with identifier and text");

// The module has no third table: every extra entry is the empty text.
constexpr char16_t kEmptyText[] = u"";

// {first message number, last message number, start index}; the row with a
// negative start index ends the table.
struct RangeRow {
    int32_t first;
    int32_t last;
    int32_t start;
};
constexpr RangeRow kRanges[] = {
    {0, K5R8EN_LAST_MESSAGE, 0},
    {2049, 2049, -1},
};
static_assert(kRanges[0].start + (kRanges[0].last - kRanges[0].first) < kRowCount,
              "the range stays inside the table");

constexpr char16_t kMessageSetName[] = u"vxms3";
constexpr char16_t kLanguage[] = u"en";

// The range that holds message n, or none.
const RangeRow *findRange(int64_t n) {
    const RangeRow *candidate = nullptr;
    for (const RangeRow *row = kRanges; int64_t(row->first) <= n; ++row) {
        if (row->start < 0) return nullptr;
        candidate = row;
    }
    if (!candidate || n > int64_t(candidate->last)) return nullptr;
    return candidate;
}

// The row index of message n, or -1.
int64_t rowIndex(int64_t n) {
    const RangeRow *range = findRange(n);
    if (!range) return -1;
    return n - range->first + range->start;
}

vxStatus frameworkVersion(void *instance, uint64_t *major, uint64_t *minor, uint64_t *patch) {
    if (!instance) return VX_E_FAIL;
    if (major) *major = 7;
    if (minor) *minor = 1;
    if (patch) *patch = 1;
    return VX_OK;
}

vxStatus interfaceVersion(void *instance, uint64_t *major, uint64_t *minor, uint64_t *patch) {
    if (!instance) return VX_E_FAIL;
    if (major) *major = 1;
    if (minor) *minor = 1;
    if (patch) *patch = 1;
    return VX_OK;
}

// Destroying the pool gives back the instance with it.
vxStatus destroyInstance(void *instance) {
    if (!instance) return VX_E_FAIL;
    vxmkPoolDestroy(static_cast<k5r8enInstance *>(instance)->header.pool);
    return VX_OK;
}

vxStatus messageText(k5r8enInstance *instance, int64_t number, const char16_t **text,
                     const char16_t **extra) {
    if (!instance) return VX_E_FAIL;
    int64_t index = rowIndex(number);
    if (index < 0) {
        if (text) *text = nullptr;
        return VX_E_NOMESSAGE;
    }
    if (text) *text = kMessages[index].text;
    if (extra) *extra = kEmptyText;
    return VX_OK;
}

vxStatus messageId(k5r8enInstance *instance, int64_t number, const char16_t **identifier) {
    if (!instance) return VX_E_FAIL;
    int64_t index = rowIndex(number);
    if (index < 0) {
        if (identifier) *identifier = nullptr;
        return VX_E_NOMESSAGE;
    }
    if (identifier) *identifier = kMessages[index].identifier;
    return VX_OK;
}

vxStatus messageExtra(k5r8enInstance *instance, int64_t, const char16_t **out,
                      const char16_t **) {
    if (!instance) return VX_E_FAIL;
    if (out) *out = nullptr;
    return VX_E_NOTAVAIL;
}

int64_t nextMessage(k5r8enInstance *instance, int64_t number) {
    if (!instance) return int64_t(int32_t(VX_E_FAIL));
    const RangeRow *range = findRange(number);
    if (!range) return 0;
    if (number < range->last) return number + 1;
    const RangeRow *next = range + 1;
    return next->start < 0 ? 0 : next->first;
}

}  // namespace

extern "C" VX_EXPORT void *k5r8en(vxmkKernel *kernel, vxmkStatus *sink) {
    vxmkKernel *k = kernel ? kernel : moduleKernel;
    if (!k) return nullptr;
    const uint64_t attributes[3] = {0, 0, 0};
    vxmkPool *pool = vxmkCreatePool(k, attributes, sink, "VXMsg Pool");
    if (!pool) return nullptr;
    // Not cleared: every field is written below.
    auto *t = static_cast<k5r8enInstance *>(vxmkPoolAlloc(pool, sizeof(k5r8enInstance), 0));
    if (!t) {
        if (sink) raiseStatus(sink, VX_SEV_ERROR, VX_E_NOMEM);
        vxmkPoolDestroy(pool);
        return nullptr;
    }
    t->header.magic = VX_MAGIC;
    t->header.reserved0 = 0;
    t->header.typeName = nullptr;
    t->header.release = nullptr;  // the kernel fills it once the entry returns
    t->header.frameworkVersion = frameworkVersion;
    t->header.interfaceVersion = interfaceVersion;
    t->header.kernel = k;
    t->header.destroy = destroyInstance;
    t->header.pool = pool;
    t->messageText = messageText;
    t->nextMessage = nextMessage;
    t->messageExtra = messageExtra;
    t->messageId = messageId;
    t->groupNumber = K5R8EN_GROUP_NUMBER;
    t->reserved0 = 0;
    t->messageSetName = kMessageSetName;
    t->language = kLanguage;
    return t;
}
