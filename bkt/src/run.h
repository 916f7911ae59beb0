// One run of the procedure: what the handler sets up and hands each
// statement, the statement results, and the statements' entry points.
#pragma once

#include <cstdint>
#include <string>

#include "host.h"
#include "tlspipe.h"
#include "vxs3.h"

// Statement results: 0 success (go on), 11 the run's status holds the
// failure (its status line is written), any other code a failure whose text
// is the result text of the code (the statement has said what was wrong).
constexpr int kResultOk = 0;
constexpr int kResultSplit = 3;
constexpr int kResultInvalid = 4;
constexpr int kResultStatus = 11;
constexpr int kResultIsDirectory = 14;
constexpr int kResultLocalDirectory = 15;

// Return codes of a step.
constexpr int32_t kReturnOk = 0;
constexpr int32_t kReturnFailed = 1012;
constexpr int32_t kReturnNoMemory = 1016;

// Result texts: entry i has code i and the text of message i + 1; the entry
// of code 24 stands for every code above it.
constexpr int kResultEntries = 25;
struct bktResultEntry {
    int32_t code;
    char *text;
};

// The four encryption arguments of a connection operation (all none without
// a key).
struct bktKeyArgs {
    void *key = nullptr;
    const char *algorithm = nullptr;
    const char *kmsKeyId = nullptr;
    const char *kmsContext = nullptr;
};

struct bktRun {
    hostTask *task = nullptr;
    int32_t encoding = VX_ENC_UTF8;   // the session encoding of every statement text
    vxmkPool *pool = nullptr;         // "proc bkt pool"
    vxs3Instance *inst = nullptr;
    vxstringInstance *strings = nullptr;
    bktResultEntry *results = nullptr;
    VXU8String *options[7] = {};      // the PROC line's slots 0 to 6
    VXU8String *configured[4] = {};   // key id, secret, session token, region
    uint8_t useSSL = 1;
    tlsPipeOptions *tls = nullptr;    // with useSSL 1
    void *keyStore = nullptr;         // the session's key store, once set up
    vxStatus status = 0;              // the last status a statement's operation returned

    // The statement credentials: the PROC option when given, else the
    // configured value (the session token may be none).
    const char *keyId() const;
    const char *secret() const;
    const char *sessionToken() const;
    const char *region() const;
};

// A statement as the handler hands it on: its node and its value slots as
// strings (none when empty), the keys of its encryption options.
struct bktStatement {
    const bktStatementNode *node = nullptr;
    VXU8String *values[BKT_VALUE_SLOTS] = {};
    bktKeyArgs keys[2];               // ENCKEY= (or COPY's SRCKEY=) first, COPY's ENCKEY= second
    bool hasKey[2] = {};

    const char *text(int slot) const {
        return values[slot] && values[slot]->chars ? values[slot]->chars : nullptr;
    }
    bool flag(int k) const { return BKT_FLAG(node, k); }
};

using bktStatementFn = int (*)(bktRun &run, const bktStatement &statement);

// ---- output (group 1055 messages and log lines) -----------------------------
#define BKT_MESSAGE(run, number, ...)                                                    \
    BKT_HOST(HOST_ISSUE_MESSAGE, hostIssueMessageFn, (run).task, HOST_BKT_MESSAGE_GROUP, \
             (number), ##__VA_ARGS__)
#define BKT_LOG(run, format, ...) \
    BKT_HOST(HOST_LOG_LINE, hostLogLineFn, (run).task, (format), ##__VA_ARGS__)

// Text of a string for a "%s" insert: never none.
inline const char *bktText(const VXU8String *s) { return s && s->chars ? s->chars : ""; }
inline bool bktHasText(const VXU8String *s) { return s && s->chars && s->length > 0; }
// A statement's S3 path text as messages show it: the secret of credentials
// written into it ("id:secret@...") replaced by "********".
std::string bktShownPath(const char *text);

// ---- status and values (status.cpp) ------------------------------------------
// The status line of a status: its message text, or "0x%x".
void bktPrintStatus(vxmkPool *pool, hostTask *task, vxStatus status);
// The text of a result code.
const char *bktResultText(const bktResultEntry *table, int32_t code);
// Builds the result table from the host's message texts; false when memory
// runs out.
bool bktBuildResultTable(bktRun &run);
void bktFreeResultTable(bktRun &run);
// The value of a slot as a trimmed 8-bit string: none for an empty slot or an
// empty text; 0x803fc003 for a slot kind other than 0 and 2.
vxStatus bktOptionValue(vxstringInstance *strings, vxmkPool *pool, const bktValueSlot &slot,
                        int32_t encoding, VXU8String **out);

// ---- location steps (statements.cpp) -------------------------------------------
// Each holds one reference and drops it when it goes.
template <typename T>
struct bktHeld {
    T *p = nullptr;
    bktHeld() = default;
    bktHeld(const bktHeld &) = delete;
    bktHeld &operator=(const bktHeld &) = delete;
    ~bktHeld() { reset(); }
    void reset() {
        if (p) reinterpret_cast<vxObjectHeader *>(p)->release(p);
        p = nullptr;
    }
    T **out() {
        reset();
        return &p;
    }
    T *operator->() const { return p; }
};
// Result 0 or 11 (the run's status set).
int bktLocation(bktRun &run, const char *path, bktHeld<vxs3Location> &loc);
int bktFill(bktRun &run, vxs3Location *loc);
// Result 0, or 4 with message 58 when the location names no bucket and with
// message `noPath` when it names no path.
int bktNeedObject(bktRun &run, const vxs3Location *loc, int noPath);
int bktConnect(bktRun &run, vxs3Location *loc, bktHeld<vxs3Connection> &conn);
// A local path as the UTF-16 string the file engine takes.
vxStatus bktWidePath(bktRun &run, const char *path, bktHeld<VXString> &out);
// What the file engine says of a local path: exists and is-directory.  A
// missing path gives 0x80bfe801 with exists 0.
vxStatus bktLocalPathInfo(bktRun &run, const char *path, uint8_t *exists, uint8_t *isDirectory);

// ---- the statements ------------------------------------------------------------
// Run by the handler itself (statements.cpp).
int bktInfo(bktRun &, const bktStatement &);
int bktPut(bktRun &, const bktStatement &);
int bktCreate(bktRun &, const bktStatement &);
int bktDestroy(bktRun &, const bktStatement &);
int bktDelete(bktRun &, const bktStatement &);
int bktMkdir(bktRun &, const bktStatement &);
int bktRmdir(bktRun &, const bktStatement &);
int bktBucket(bktRun &, const bktStatement &);
int bktGetAccel(bktRun &, const bktStatement &);

// Statement workers (workers.cpp), the ENCKEY statement and the session's
// encryption-key store (keystore.cpp).
int bktListStatement(bktRun &, const bktStatement &);
int bktGetStatement(bktRun &, const bktStatement &);
int bktCopyStatement(bktRun &, const bktStatement &);
int bktGetDirStatement(bktRun &, const bktStatement &);
int bktPutDirStatement(bktRun &, const bktStatement &);
int bktEncKeyStatement(bktRun &, const bktStatement &);
// Finds or creates the session's key store and sets run.keyStore; false when
// that failed (after its report).
bool bktKeyStoreSetUp(bktRun &run);
// The key named by an ENCKEY= or SRCKEY= value: false when the store has no
// key of that name.
bool bktFindKey(bktRun &run, const VXU8String *name, bktKeyArgs &key);
