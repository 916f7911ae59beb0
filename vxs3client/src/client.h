// vxs3client: what main hands each command, the status printer and the
// small release helpers the commands share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "vx/vxmk.h"
#include "vxs3.h"

namespace vxs3client {

// Exit statuses.  0 to 4, 11 and 13 as the options and start-up give them;
// the three below are the console's own, so that scripts see failures.
constexpr int kExitOk = 0;
constexpr int kExitBoot = 1;
constexpr int kExitLoad = 2;
constexpr int kExitResource = 3;
constexpr int kExitNoCommand = 4;
constexpr int kExitCommandFailed = 5;
constexpr int kExitBadCommand = 6;
constexpr int kExitConfig = 7;
constexpr int kExitLogString = 11;
constexpr int kExitLogger = 13;

// The arguments of every command handler.
struct Command {
    vxs3Instance *inst = nullptr;
    vxmkPool *pool = nullptr;
    int first = 0;              // index of the first argument after the command word
    char **argv = nullptr;
    int argc = 0;
    uint8_t ssl = 1;
    tlsPipeOptions *tls = nullptr;  // none whenever ssl is 0
    const char *keyId = nullptr;
    const char *secret = nullptr;
    const char *sessionToken = nullptr;
    const char *region = nullptr;
    VXHandleInstance *interrupt = nullptr;  // posted by SIGINT/SIGTERM; set on every connection

    int count() const { return argc - first; }
    const char *arg(int i) const { return first + i < argc ? argv[first + i] : nullptr; }
};

// A handler answers 0 when the command did what it was asked, else non-zero
// (its messages are already written).
using Handler = int (*)(const Command &);

int commandGet(const Command &);
int commandPut(const Command &);
int commandPutDir(const Command &);
int commandGetDir(const Command &);
int commandCreate(const Command &);
int commandDestroy(const Command &);
int commandList(const Command &);
int commandInfo(const Command &);
int commandDelete(const Command &);
int commandMkdir(const Command &);
int commandRmdir(const Command &);
int commandPath(const Command &);
int commandCopy(const Command &);
int commandAccel(const Command &);

// Status texts (standard error): the text of the status through the kernel's
// message service, or "Error code 0x%x".  Three file-engine statuses are
// reported as the library's.
vxStatus remapStatus(vxStatus code);
void printStatusMessage(vxStatus code);
// The text of a status in UTF-8; false when there is none.
bool statusText(vxStatus code, std::string &text);
// The connection's last error reply text, when there is one.
void printLastError(const vxs3Connection *conn);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string utf8(const char16_t *text, uint64_t length);

// Text of a string object: empty for none (never a NULL for "%s").
inline std::string text(const VXU8String *s) {
    return s && s->chars ? std::string(s->chars, s->length) : std::string();
}
inline const char *orEmpty(const char *s) { return s ? s : ""; }

// Drops one reference of a framework object; none is ignored.
inline void release(void *object) {
    if (!object) return;
    auto *h = static_cast<vxObjectHeader *>(object);
    if (h->release) h->release(object);
}

// Holds one reference and drops it when it goes out of scope.
template <typename T>
struct Held {
    T *p = nullptr;
    Held() = default;
    explicit Held(T *q) : p(q) {}
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { release(p); }
    T **out() {
        release(p);
        p = nullptr;
        return &p;
    }
    T *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// The command road's first steps: the location of an S3 path text (status
// text on failure).
bool makeLocation(const Command &c, const char *path, Held<vxs3Location> &loc);
bool setDefaults(const Command &c, vxs3Location *loc);
bool connect(const Command &c, vxs3Location *loc, Held<vxs3Connection> &conn);
// Hands the interrupt event to a connection made outside connect().
bool watchInterrupt(const Command &c, vxs3Connection *conn);

inline bool hasText(const VXU8String *s) { return s && s->length > 0; }

}  // namespace vxs3client
