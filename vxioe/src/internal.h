// Internal declarations of the file I/O engine.  Nothing here crosses the
// module border: the border is vxioe.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vxioe.h"
#include "vxsupport.h"

namespace ioe {

// ---- the private part of a handle ------------------------------------------
struct Handle;

// The raw layer of a file type: the bottom of every handle.
//  read:  0 when count bytes were read; VXIOE_E_EOF when none was read (count
//         not 0); VXIOE_E_SHORT when fewer; *got holds the bytes read.  A
//         position reads at that offset and leaves the file pointer after
//         what was read; none reads at the file pointer.
//  write: all bytes or a failure; *written holds what was written.
//  seek:  flags VXIOE_SEEK_*; the record layer keeps the handle's logical
//         position (kept) and hands the raw layer absolute targets.
struct RawOps {
    vxStatus (*open)(Handle *h, vxioeCallContext *ctx);
    vxStatus (*close)(Handle *h, vxioeCallContext *ctx);
    vxStatus (*read)(Handle *h, void *buffer, uint64_t count, uint64_t *got,
                     const int64_t *position, vxioeCallContext *ctx);
    vxStatus (*write)(Handle *h, const void *data, uint64_t count, uint64_t *written,
                      const int64_t *position, vxioeCallContext *ctx);
    vxStatus (*flush)(Handle *h);
    vxStatus (*seek)(Handle *h, int64_t *position, uint32_t flags, vxioeCallContext *ctx);
    vxStatus (*tell)(Handle *h, int64_t *position, vxioeCallContext *ctx);
};

// What the record buffer holds at the moment.
enum BufferState : uint32_t { BUFFER_EMPTY = 0, BUFFER_READING = 1, BUFFER_WRITING = 2 };

// A line terminator in the file's encoding.
struct Terminator {
    uint8_t *text;
    uint64_t length;
};

// Everything of an open file.  `pub` is what callers see; the rest is the
// engine's.  Invariants of the record state (sequential and direct access):
//   BUFFER_READING: the file pointer of the raw layer is kept + readAvailable;
//                   the unread bytes are buffer[readOffset, readOffset+readAvailable).
//   BUFFER_WRITING: the pending bytes buffer[0, writePending) belong at
//                   kept - writePending, where the raw file pointer stands.
//   BUFFER_EMPTY:   the raw file pointer is kept.
struct Handle {
    vxioeFile pub;

    vxioeInstance *instance;
    void *raw;                 // the raw layer's record; the handle is open while it is set
    vxmkPool *poolOwner;
    vxmkPool *pool;
    vxmkLock *textLock;        // serialises the locked text interface
    vxmkLock *positionLock;    // serialises kept-position updates of direct I/O
    char16_t typeName[8];
    uint32_t typeIndex;        // VXIOE_TYPE_*
    char16_t *name;            // as given, terminated
    uint64_t nameLength;
    char16_t *fullPath;        // made at open (also what delete-on-close removes), terminated
    uint64_t fullPathLength;

    // Validated copies of the options.
    uint32_t mode;
    uint32_t sequential;
    uint64_t recordLength;
    uint32_t recordFormat;
    uint32_t optionFlag;
    uint32_t shareMode;
    char16_t secondName[32];
    int32_t secondNameLength;
    int32_t fileEncoding;
    int32_t sessionEncoding;
    uint32_t flags;
    uint32_t encodingGiven;    // the caller named the file encoding (not 0)

    // Record state.
    uint8_t *buffer;
    uint64_t bufferSize;
    uint64_t readAvailable;
    uint64_t readOffset;
    uint64_t writePending;
    uint32_t bufferState;      // BufferState
    uint32_t endOfFile;        // the raw read reported end of file
    int64_t kept;              // offset of the caller's next byte
    uint32_t terminatorSelector;
    int32_t terminatorLength;  // T
    Terminator readTerminators[3];
    Terminator writeTerminators[9];
    uint8_t bom[4];
    uint32_t bomLength;
    uint8_t bomDue;

    // Conversion (record formats 0, 3 and 4).
    uint8_t *conversionBuffer;
    uint64_t conversionSize;
    vxmkNls *nls;
    vxmkConverter *encoder;    // the instance's (not owned)
    vxmkConverter *decoder;    // the instance's (not owned)
    vxmkConverter *reader;     // file -> session (owned)
    vxmkConverter *writer;     // session -> file (owned)
    uint64_t conversionState[5];  // [0] the reader's, [1] the writer's (streams)

    // Stream and record operations.
    vxStatus (*streamOpen)(Handle *h, vxioeCallContext *ctx);
    vxStatus (*streamClose)(Handle *h, vxioeCallContext *ctx);
    vxioeFlushFn flushOp;
    vxioeReadFn readOp;
    vxioeWriteFn writeOp;

    RawOps rawOps;

    vxioeS3Options s3;
    uint64_t *s3Words;
};

inline Handle *H(vxioeFile *f) { return reinterpret_cast<Handle *>(f); }

// ---- reports (report.cpp) ---------------------------------------------------
// Raises status at severity 4 on ctx's sink with text (length -1: terminated;
// none: an empty insert).  Quiet not-found is honoured.  Always returns 0.
vxStatus report(vxioeInstance *inst, vxStatus status, const vxioeCallContext *ctx,
                const char16_t *text = nullptr, int64_t length = -1);
vxStatus report(vxioeInstance *inst, vxStatus status, const vxioeCallContext *ctx,
                const std::u16string &text);
// The same at another severity (a note: VX_SEV_NOTE).
vxStatus reportAt(int32_t severity, vxStatus status, const vxioeCallContext *ctx,
                  const std::u16string &text);
// Raises VXIOE_E_SYSTEM with the system's text of errnum.
vxStatus reportSystemError(vxioeInstance *inst, int errnum, const vxioeCallContext *ctx);
// The system's text of errnum ("" when it has none).
std::u16string systemText(int errnum);
// Byte counting on or off (kernelByteCountMode, KIV_IO_BYTECOUNTS).
bool byteCounts(vxioeInstance *inst);
// Writes one event-log record of the source "KIV_VX_UTIL".
bool reportEvent(vxioeInstance *inst, int32_t type, const std::u16string &text);

// ---- system calls (system.cpp) ----------------------------------------------
vxioeSystemCalls *systemCalls();
inline vxioeSystemCalls &sys(vxioeInstance *inst) {
    return inst && inst->system ? *inst->system : *systemCalls();
}

// ---- text helpers (text.cpp) --------------------------------------------------
// UTF-16 file names <-> bytes: UTF-8, with U+DC80..U+DCFF standing for the
// bytes 0x80..0xFF that are not valid UTF-8.  False for a NUL character or
// another lone surrogate.
bool namesToBytes(const char16_t *text, uint64_t length, std::string &out);
std::u16string bytesToName(const char *bytes, uint64_t length);
inline std::u16string bytesToName(const std::string &b) { return bytesToName(b.data(), b.size()); }
uint64_t wideTrimmedLength(const char16_t *text, uint64_t count);
bool wideEqual(const char16_t *a, uint64_t an, const char16_t *b, uint64_t bn);
bool wideEqualNoCase(const char16_t *a, uint64_t an, const char16_t *b, uint64_t bn);
// Lexical normalisation of an absolute path: "//" and "." go, ".." removes the
// segment before it (never above the root); no trailing "/" except the root.
std::u16string normalisePath(std::u16string_view path);
// An S3 path "id:secret@region:/bucket/key" with the secret replaced by "****".
std::u16string maskS3Secret(std::u16string_view name);
std::u16string u16(std::string_view utf8);       // UTF-8 -> UTF-16 (bad bytes U+FFFD)
std::string u8(std::u16string_view utf16);       // UTF-16 -> UTF-8 (lone surrogates U+FFFD)
// Joins a directory path and an entry name with one "/".
std::u16string joinPath(std::u16string_view dir, std::u16string_view name);

// ---- paths (paths.cpp) ----------------------------------------------------------
// The full path as a string (the slot copies it into the module pool).
vxStatus fullPathString(vxioeInstance *inst, const char16_t *base, int64_t baseLength,
                        const char16_t *name, int64_t nameLength, const char16_t *ext,
                        int64_t extLength, std::u16string &out, const vxioeCallContext *ctx);
// Full path of one name (the name is the base), as bytes for the system too.
vxStatus fullPathOf(vxioeInstance *inst, const char16_t *name, int64_t length,
                    std::u16string &full, const vxioeCallContext *ctx);
// The bytes of a full path; VXIOE_E_BADNAME (reported) when it cannot name a file.
vxStatus pathBytes(vxioeInstance *inst, const std::u16string &full, std::string &out,
                   const vxioeCallContext *ctx);
// True when the lockdown check refuses the path: its lexical normal form, or
// the form with every symbolic link resolved (of the parent only, when the
// operation acts on the last name itself: delete, rename, links in a tree).
bool lockdownRefuses(vxioeInstance *inst, const std::u16string &path, vxmkStatus *sink,
                     bool followLast = true);
bool lockdownActive(vxioeInstance *inst);
// The environment variable (through the kernel's OSENV names); false when unset.
bool environment(vxioeInstance *inst, std::u16string_view name, std::u16string &value);
// The known folder's path; 1 when placed (see nqoscsidl).
int nqoscsidl(vxioeInstance *inst, const char16_t *name, uint64_t length, char16_t *buffer,
              uint64_t capacity, int64_t *lengthOut);
// The current directory as a name; false when the system gives none.
bool currentDirectory(std::u16string &out, int *errnum);
// A copy of text in the module pool (terminated); none when out of memory.
char16_t *poolCopy(vxioeInstance *inst, vxmkPool *pool, const char16_t *text, uint64_t length);

// ---- file operations (fileops.cpp) -------------------------------------------------
vxStatus opExists(vxioeInstance *inst, const char16_t *path, int64_t length,
                  vxioeCallContext *ctx);
vxStatus opDelete(vxioeInstance *inst, const char16_t *path, int64_t length, uint32_t flags,
                  vxioeCallContext *ctx);
vxStatus deleteFullPath(vxioeInstance *inst, const std::u16string &full, uint32_t flags,
                        const vxioeCallContext *ctx);
vxStatus isDirectory(vxioeInstance *inst, const char16_t *path, int64_t length,
                     const vxioeCallContext *ctx);

// ---- instance slots defined across the files ----------------------------------------
extern "C" {
vxioeFile *vxioeOpen(vxioeInstance *, const char16_t *, int64_t, const vxioeOpenOptions *, void *,
                     vxmkStatus *, const char *, vxStatus *, vxioeCallContext *);
vxioeFile *vxioeOpenTextFile(vxioeInstance *, const vxioeTextOpenRequest *, vxmkStatus *);
vxStatus vxioeFullPath(vxioeInstance *, const char16_t *, int64_t, const char16_t *, int64_t,
                       const char16_t *, int64_t, char16_t **, int64_t *, vxioeCallContext *);
vxStatus vxioeFreePath(vxioeInstance *, char16_t *, vxioeCallContext *);
vxStatus vxioeSplitPath(vxioeInstance *, const char16_t *, int64_t, char16_t **, int64_t *,
                        char16_t **, int64_t *, char16_t **, int64_t *, char16_t **, int64_t *,
                        vxioeCallContext *);
vxStatus vxioeFree(vxioeInstance *, void *, void *, void *, void *);
vxStatus vxioeTempName(vxioeInstance *, const char16_t *, int64_t, const vxioeTempNameRequest *,
                       char16_t **, int64_t *, vxioeCallContext *);
vxStatus vxioeCopy(vxioeInstance *, const char16_t *, int64_t, const char16_t *, int64_t,
                   vxioeCallContext *);
vxStatus vxioeExists(vxioeInstance *, const char16_t *, int64_t, vxioeCallContext *);
vxStatus vxioeMakeDirectory(vxioeInstance *, const char16_t *, int64_t, vxioeCallContext *);
vxStatus vxioeDelete(vxioeInstance *, const char16_t *, int64_t, uint32_t, vxioeCallContext *);
vxStatus vxioeRename(vxioeInstance *, const char16_t *, int64_t, const char16_t *, int64_t,
                     vxioeCallContext *);
vxmkCollection *vxioeInfo(vxioeInstance *, vxmkPool *, const char16_t *, int64_t, vxStatus *,
                          vxioeCallContext *);
vxmkCollection *vxioeFSInfo(vxioeInstance *, const char16_t *, int64_t, vxStatus *,
                            vxioeCallContext *);
vxmkCollection *vxioeDirectoryList(vxioeInstance *, const char16_t *, int64_t, uint32_t,
                                   uint32_t, uint64_t *, vxStatus *, vxioeCallContext *);
vxioeDirectory *vxioeOpenDirectory(vxioeInstance *, const char16_t *, int64_t, uint32_t, void *,
                                   vxmkStatus *, const char *, vxStatus *, vxioeCallContext *);
vxmkCollection *vxioeFileInfo(vxioeFile *, vxmkPool *, vxStatus *, vxioeCallContext *);
}

// ---- record layer and raw layers (record.cpp, delimited.cpp, disk.cpp) --------------
constexpr uint64_t kBufferSize = 8192;

// Holds the handle's position lock for a scope; release() hands back the
// release's status.
struct PositionLock {
    vxmkLock *lock;
    vxStatus status;
    explicit PositionLock(Handle *h);
    vxStatus release();
    ~PositionLock() { release(); }
};

// Installs the record operations and the raw layer of types 0 to 3.
vxStatus setRawLayer(Handle *h, vxioeCallContext *ctx);
// Writes the pending bytes of the record buffer (when there are any).
vxStatus writePending(Handle *h, vxioeCallContext *ctx);
// Drops read-ahead bytes and the end-of-file mark (after a seek, before a write).
void dropReadAhead(Handle *h);
// Makes the record buffer ready for reading (pending bytes written) or
// writing (read-ahead dropped).
vxStatus settleForRead(Handle *h, vxioeCallContext *ctx);
void settleForWrite(Handle *h);
// Moves to an absolute position: pending bytes first, then read-ahead goes.
vxStatus moveTo(Handle *h, int64_t target, vxioeCallContext *ctx);
// moveTo the caller's position when one is given and differs from the kept one.
vxStatus moveIfAsked(Handle *h, const int64_t *position, vxioeCallContext *ctx);
// Reports and returns VXIOE_E_NONAME (a record or length argument is missing).
vxStatus missingArgument(Handle *h, vxioeCallContext *ctx);
// Reads from the raw layer until want bytes are available in the record
// buffer or the end of the file is seen (unread bytes move to the front).
// With enough, it stops as soon as that many are there (each raw read still
// asks for what want needs).
vxStatus fillBuffer(Handle *h, uint64_t want, vxioeCallContext *ctx, uint64_t enough = UINT64_MAX);
// Places bytes behind the pending ones; a full buffer is written out.  The
// kept position advances by the bytes taken.
vxStatus placeBytes(Handle *h, const uint8_t *data, uint64_t length, vxioeCallContext *ctx);

// The delimited and converted-stream record operations (delimited.cpp).
vxStatus readDelimited(vxioeFile *, void **, uint64_t *, void *, const int64_t *, vxioeCallContext *);
vxStatus readDelimitedBuffered(vxioeFile *, void **, uint64_t *, void *, const int64_t *,
                               vxioeCallContext *);
vxStatus writeDelimited(vxioeFile *, const void *, uint64_t, void *, const int64_t *,
                        vxioeCallContext *);
vxStatus writeDelimitedBuffered(vxioeFile *, const void *, uint64_t, void *, const int64_t *,
                                vxioeCallContext *);
vxStatus readStream(vxioeFile *, void **, uint64_t *, void *, const int64_t *, vxioeCallContext *);
vxStatus readStreamBuffered(vxioeFile *, void **, uint64_t *, void *, const int64_t *,
                            vxioeCallContext *);
vxStatus writeStream(vxioeFile *, const void *, uint64_t, void *, const int64_t *,
                     vxioeCallContext *);
vxStatus writeStreamBuffered(vxioeFile *, const void *, uint64_t, void *, const int64_t *,
                             vxioeCallContext *);
// The binary ones (record.cpp), which the text interface also uses.
vxStatus readBinary(vxioeFile *, void **, uint64_t *, void *, const int64_t *, vxioeCallContext *);
vxStatus readBinaryBuffered(vxioeFile *, void **, uint64_t *, void *, const int64_t *,
                            vxioeCallContext *);
vxStatus writeBinaryBuffered(vxioeFile *, const void *, uint64_t, void *, const int64_t *,
                             vxioeCallContext *);

// The text interface (textstream.cpp): the seven locked entries, or the
// lock-free ones, with the read or write pair refused by direction.
enum TextDirection : uint32_t { TEXT_BOTH = 0, TEXT_READ = 1, TEXT_WRITE = 2 };
void installTextInterface(Handle *h, bool locked = true, TextDirection direction = TEXT_BOTH);

// ---- encodings (encoding.cpp) ----------------------------------------------------------
// 62 names the platform's default encoding: the language service's default.
constexpr int32_t kPlatformEncoding = 62;
int32_t serviceEncoding(const Handle *h, int32_t encoding);
bool needsConversion(const Handle *h, int32_t from, int32_t to);
// The open's resolution of the options' encodings (0 -> 62, or 25 on the
// session side); binary records carry none.
void resolveEncodings(Handle *h, int32_t fileEncoding, int32_t sessionEncoding);
// At the stream open: the byte-order mark of an existing file (DISK files
// that are read or appended), then the handle's mark and its due flag.
vxStatus detectByteOrderMark(Handle *h, vxioeCallContext *ctx);
void takeMarkOfEncoding(Handle *h);
// The read and write terminators of the file encoding, by the handle's mode.
vxStatus setupTerminators(Handle *h, vxioeCallContext *ctx);
void freeTerminators(Handle *h);
// The converters and the conversion buffer of the handle's encodings (none
// when they need no conversion).
vxStatus setupConversion(Handle *h, vxioeCallContext *ctx);
// The handle's record buffer size for its access, terminator and mark.
uint64_t recordBufferSize(const Handle *h);
// A new file encoding: pending bytes are written, then converters,
// terminators, mark and buffers are rebuilt for it.
vxStatus changeEncoding(Handle *h, int32_t encoding);
// The longest prefix of p[0..n) that ends on a character boundary of the
// file encoding (n itself when no character is cut there).
uint64_t characterBoundary(const Handle *h, const uint8_t *p, uint64_t n);
// Raises a note of the converters' substitution statuses (0x803fe808, 0x803fe813).
void reportSubstitution(Handle *h, vxStatus status, const vxioeCallContext *ctx);
inline bool isSubstitution(vxStatus st) { return st == VX_E_UTF8_BAD || st == VX_E_CONV_SUBST; }
extern const RawOps kDiskRawOps;
// The handle's positioned slots (readAt, writeAt) for its file type.
void installPositioned(Handle *h);
// The descriptor of an open DISK handle, or -1.
int diskDescriptor(Handle *h);
// The raw layers of command pipes (cmdpipe.cpp) and named pipes
// (namedpipe.cpp), and what the two share: nothing to flush, no seek or tell.
extern const RawOps kCmdPipeRawOps;
extern const RawOps kNamedPipeRawOps;
vxStatus pipeFlush(Handle *h);
vxStatus pipeSeek(Handle *h, int64_t *position, uint32_t flags, vxioeCallContext *ctx);
vxStatus pipeTell(Handle *h, int64_t *position, vxioeCallContext *ctx);

// ---- errno classes ----------------------------------------------------------------------
// The classes the operations map the system's errors to.
enum class Err {
    NotFound,     // ENOENT, ENOTDIR
    Access,       // EACCES, EPERM, EROFS
    Sharing,      // EWOULDBLOCK from flock, ETXTBSY, EBUSY
    Exists,       // EEXIST
    DiskFull,     // ENOSPC, EDQUOT, EFBIG
    NotReady,     // ENXIO, ENODEV, ENOMEDIUM
    Resource,     // EAGAIN, ENOMEM, ENOBUFS: retried
    IsDir,        // EISDIR
    NotEmpty,     // ENOTEMPTY
    CrossDevice,  // EXDEV
    TooLong,      // ENAMETOOLONG
    BadName,      // EINVAL on a name, ELOOP
    Other,
};
Err errClass(int errnum);

// Retries of resource shortages: every 100 ms, at most 100 times.
constexpr int kRetryLimit = 100;
constexpr uint32_t kRetryMilliseconds = 100;

}  // namespace ioe
