/*
 * vxioe.h - the file I/O engine: its instance, open options, call context,
 * file and directory handles, information items and status codes.
 *
 * The engine opens local disk files (and, as they are added, command pipes,
 * named pipes, in-memory files and S3 objects) as `vxioeFile` handles, and
 * offers path, information, directory and file operations on local storage.
 * Callers reach it only through the slots of the instance that the module's
 * entry `vxioe` returns and of the records it hands out.
 *
 * Conventions
 * - Paths are UTF-16 (char16_t) with an explicit length in characters; "/" is
 *   the separator.  A name may begin with "?FOLDERNAME/" (a known folder, see
 *   vxioeFullPath) or "!VAR/" (an environment variable), and may hold
 *   "%VAR%" references anywhere.  Names, bases and built paths are limited to
 *   260 characters.
 * - File names on disk are bytes.  The engine turns UTF-16 into bytes as
 *   UTF-8, except that the lone surrogates U+DC80..U+DCFF stand for the single
 *   bytes 0x80..0xFF; bytes that are not valid UTF-8 come back as those lone
 *   surrogates.  So every name a directory list hands out reopens the same
 *   file.  (A UTF-16 name whose escaped bytes happen to form valid UTF-8
 *   comes back as the decoded characters; any other lone surrogate, and the
 *   character 0, cannot name a file: 0x80bfe805.)
 * - Every operation returns a status (0 for success) or hands one out through
 *   a status argument, and reports failures at severity 4 on the sink of the
 *   call context (or the sink the operation names).  A report carries one
 *   insert, always: a NUL-terminated 16-bit text (a path or a system message,
 *   empty when there is none), so a message text may use one "%s".
 * - No exception crosses a slot.
 */
#ifndef VX_VXIOE_H
#define VX_VXIOE_H

#include "vx/vxmk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes --------------------------------------------------------- */
#define VXIOE_E_NOTFOUND     0x80bfe801u /* file, directory, share or object not found */
#define VXIOE_E_ACCESS       0x80bfe803u /* access denied, or refused by the lockdown check */
#define VXIOE_E_TEMPFORM     0x80bfe804u /* temporary-name request names no form */
#define VXIOE_E_BADNAME      0x80bfe805u /* bad network path or name, invalid name */
#define VXIOE_E_SHARING      0x80bfe807u /* sharing or lock violation */
#define VXIOE_E_RESOURCE     0x80bfe808u /* lock, converter, collection entry ... not made; other open or flush failure */
#define VXIOE_E_EOF          0x80bfe80au /* end of file or no more entries */
#define VXIOE_E_TRUNCINPUT   0x80bfe80bu /* truncate of an input file */
#define VXIOE_E_NOHANDLE     0x80bfe80eu /* no instance or handle */
#define VXIOE_E_SHORT        0x80bfe80fu /* short read or cut record */
#define VXIOE_E_RECFM        0x80bfe810u /* record format not supported */
#define VXIOE_E_DISKFULL     0x80bfe811u /* disk full or quota exceeded */
#define VXIOE_E_TOOLONG      0x80bfe812u /* path longer than 260 characters, or a part does not fit */
#define VXIOE_E_NONAME       0x80bfe813u /* name or argument missing, empty or unusable */
#define VXIOE_E_NOTAVAIL     0x80bfe814u /* operation not available for this file type */
#define VXIOE_E_SYSTEM       0x80bfe815u /* other system error (the system's text is raised with it) */
#define VXIOE_E_NOPARENT     0x80bfe816u /* parent directory missing or name invalid (make directory) */
#define VXIOE_E_NOTREADY     0x80bfe817u /* device not ready */
#define VXIOE_E_NOTDIR       0x80bfe818u /* a directory and a file stand where the other was expected */
#define VXIOE_E_MODE         0x80bfe819u /* mode out of range */
#define VXIOE_E_SEQUENTIAL   0x80bfe81au /* sequential flag out of range */
#define VXIOE_E_RECLEN       0x80bfe81bu /* request longer than the record length, or no conversion buffer */
#define VXIOE_E_OPTFLAG      0x80bfe81cu /* option flag out of range */
#define VXIOE_E_NOTEMPTY     0x80bfe81du /* directory not empty */
#define VXIOE_E_EXISTS       0x80bfe81eu /* target already exists */
#define VXIOE_E_NAMEBUF      0x80bfe820u /* buffer too small for a directory entry's name */
#define VXIOE_E_XDEVICE      0x80bfe822u /* rename across volumes */
#define VXIOE_E_SEEK         0x80bfe823u /* seek before the start or past the end */
#define VXIOE_E_SHAREMODE    0x80bfe824u /* share mode out of range */
#define VXIOE_E_NOFILEPART   0x80bfe825u /* path names no file (list of the containing directory) */
#define VXIOE_E_EMPTYDIR     0x80bfe826u /* directory holds no entries */
#define VXIOE_E_FILEDIR      0x80bfe827u /* rename between a file and a directory */
#define VXIOE_E_RETRIES      0x80bfe828u /* system resources still short after 100 retries */
#define VXIOE_E_BOM          0x80bfe82cu /* byte-order mark contradicts the declared encoding */
#define VXIOE_N_BOMENCODING  0x80bfe82du /* note: encoding taken from the byte-order mark */
#define VXIOE_E_CMDWAIT      0x80bfe82eu /* waiting for a command's end failed */

/* The engine's codes as data: X(identifier, code, text).  The texts are the
 * engine's suggestion for the host's message service; "%s" stands for the
 * report's insert. */
#define VXIOE_STATUS_TABLE(X)                                                                   \
    X(VXIOE_E_NOTFOUND, 0x80bfe801u, "The file or folder was not found: %s")                    \
    X(VXIOE_E_ACCESS, 0x80bfe803u, "Permission denied: %s")                                     \
    X(VXIOE_E_TEMPFORM, 0x80bfe804u, "The temporary-name request names no form.%s")             \
    X(VXIOE_E_BADNAME, 0x80bfe805u, "The name is not valid: %s")                                \
    X(VXIOE_E_SHARING, 0x80bfe807u, "The file is in use by another open or lock: %s")           \
    X(VXIOE_E_RESOURCE, 0x80bfe808u, "A resource could not be made or the operation failed.%s") \
    X(VXIOE_E_EOF, 0x80bfe80au, "End of file.%s")                                               \
    X(VXIOE_E_TRUNCINPUT, 0x80bfe80bu, "A file opened for input cannot be truncated.%s")        \
    X(VXIOE_E_NOHANDLE, 0x80bfe80eu, "No instance or file handle was given.%s")                 \
    X(VXIOE_E_SHORT, 0x80bfe80fu, "The read was short or the record was cut.%s")                \
    X(VXIOE_E_RECFM, 0x80bfe810u, "The record format is not supported.%s")                      \
    X(VXIOE_E_DISKFULL, 0x80bfe811u, "No space is left on the device.%s")                       \
    X(VXIOE_E_TOOLONG, 0x80bfe812u, "The path is too long: %s")                                 \
    X(VXIOE_E_NONAME, 0x80bfe813u, "A name or argument is missing, empty or unusable: %s")      \
    X(VXIOE_E_NOTAVAIL, 0x80bfe814u, "The operation is not available for this file type: %s")   \
    X(VXIOE_E_SYSTEM, 0x80bfe815u, "System error: %s")                                          \
    X(VXIOE_E_NOPARENT, 0x80bfe816u, "The folder does not exist or the name is not valid: %s")  \
    X(VXIOE_E_NOTREADY, 0x80bfe817u, "The device is not ready.%s")                              \
    X(VXIOE_E_NOTDIR, 0x80bfe818u, "A directory and a file stand where the other was expected: %s") \
    X(VXIOE_E_MODE, 0x80bfe819u, "The open mode is out of range.%s")                            \
    X(VXIOE_E_SEQUENTIAL, 0x80bfe81au, "The sequential flag is out of range.%s")                \
    X(VXIOE_E_RECLEN, 0x80bfe81bu, "The request is longer than the record length.%s")           \
    X(VXIOE_E_OPTFLAG, 0x80bfe81cu, "The option flag is out of range.%s")                       \
    X(VXIOE_E_NOTEMPTY, 0x80bfe81du, "The directory is not empty: %s")                          \
    X(VXIOE_E_EXISTS, 0x80bfe81eu, "The target already exists: %s")                             \
    X(VXIOE_E_NAMEBUF, 0x80bfe820u, "The buffer is too small for the name of the entry.%s")     \
    X(VXIOE_E_XDEVICE, 0x80bfe822u, "The rename would cross volumes.%s")                        \
    X(VXIOE_E_SEEK, 0x80bfe823u, "The seek is before the start or past the end of the file.%s") \
    X(VXIOE_E_SHAREMODE, 0x80bfe824u, "The share mode is out of range.%s")                      \
    X(VXIOE_E_NOFILEPART, 0x80bfe825u, "The path names no file.%s")                             \
    X(VXIOE_E_EMPTYDIR, 0x80bfe826u, "The directory holds no entries: %s")                      \
    X(VXIOE_E_FILEDIR, 0x80bfe827u, "A file cannot be renamed to a directory or back: %s")      \
    X(VXIOE_E_RETRIES, 0x80bfe828u, "System resources were still short after 100 retries.%s")   \
    X(VXIOE_E_BOM, 0x80bfe82cu, "The byte-order mark contradicts the declared encoding: %s")    \
    X(VXIOE_N_BOMENCODING, 0x80bfe82du, "The encoding was taken from the byte-order mark: %s")  \
    X(VXIOE_E_CMDWAIT, 0x80bfe82eu, "Waiting for the end of the command failed.%s")

/* ---- small constants -------------------------------------------------------- */
/* Call-context flags. */
#define VXIOE_CTX_QUIET_NOTFOUND 0x1u /* 0x80bfe801 is returned but not reported */
#define VXIOE_CTX_REPLACE        0x2u /* copy replaces existing target files */

/* Open modes. */
#define VXIOE_MODE_APPEND 0u
#define VXIOE_MODE_INPUT  1u
#define VXIOE_MODE_OUTPUT 2u
#define VXIOE_MODE_UPDATE 3u

/* Record formats. */
#define VXIOE_RECFM_DELIMITED  0u
#define VXIOE_RECFM_BINARY     1u
#define VXIOE_RECFM_DELIMITED3 3u
#define VXIOE_RECFM_STREAM     4u

/* Open flags (vxioeOpenOptions.flags). */
#define VXIOE_OPEN_CALLER_BUFFER 0x001u /* reads go into the caller's buffer */
#define VXIOE_OPEN_NO_BOM        0x004u /* no byte-order mark on output */
#define VXIOE_OPEN_NEW           0x008u /* the file must not exist yet */
#define VXIOE_OPEN_DELETE        0x010u /* delete the file on close (DISK files only) */
#define VXIOE_OPEN_REPORT_SHORT  0x020u /* report short reads (0x80bfe80f) */
#define VXIOE_OPEN_PIPE_SERVER   0x080u /* named pipe as server */
#define VXIOE_OPEN_WRITE_THROUGH 0x100u /* writes reach the device before they return */

/* Seek flags. */
#define VXIOE_SEEK_START    0x1u
#define VXIOE_SEEK_END      0x2u
#define VXIOE_SEEK_RELATIVE 0x4u

/* File type indexes. */
#define VXIOE_TYPE_UNNAMED  0
#define VXIOE_TYPE_DISK     1
#define VXIOE_TYPE_CMDPIPE  2
#define VXIOE_TYPE_NAMEPIPE 3
#define VXIOE_TYPE_S3       4
#define VXIOE_TYPE_INMEM    5

#define VXIOE_MAX_PATH 260

typedef struct vxioeInstance vxioeInstance;
typedef struct vxioeFile vxioeFile;
typedef struct vxioeDirectory vxioeDirectory;

/* ---- call context ---------------------------------------------------------- */
/* Caller-owned; passed last to most operations. */
typedef struct vxioeCallContext {
    vxmkStatus *sink;    /* failures are raised here at severity 4; none: not reported */
    uint32_t flags;      /* VXIOE_CTX_* */
    uint32_t reserved0;
    uint64_t reserved[2];
} vxioeCallContext;

/* ---- open options ------------------------------------------------------------ */
/* Parameters of an S3 file (read by the S3 open). */
typedef struct vxioeS3Options {
    void *connection;        /* an existing vxs3Connection, or none */
    uint8_t ssl;
    uint8_t reserved[7];
    void *tlsOptions;        /* a TLS options list, or none */
    const char *bucket;      /* 8-bit text, or none: the name is an S3 path */
} vxioeS3Options;

/* Caller-owned; read during the open only (the S3 parameters by the S3 open). */
typedef struct vxioeOpenOptions {
    char16_t typeName[8];        /* "DISK    ", "CMDPIPE ", "NAMEPIPE", "S3      "; blank or 0: DISK */
    uint32_t mode;               /* VXIOE_MODE_* */
    uint32_t sequential;         /* 0 or 1: buffered sequential access */
    uint64_t recordLength;       /* longest record read or written at once */
    uint32_t recordFormat;       /* VXIOE_RECFM_*; 2 is refused */
    uint32_t optionFlag;         /* 0 or 1: kept, not acted upon */
    uint32_t shareMode;          /* 0 to 4 */
    char16_t secondName[32];
    int32_t secondNameLength;    /* cut to 32 */
    int32_t fileEncoding;        /* encoding of the bytes in the file; 0: 62 */
    int32_t sessionEncoding;     /* the caller's side; 0: 25 (62 for record format 4) */
    uint32_t flags;              /* VXIOE_OPEN_* */
    vxmkStatus *fallbackSink;    /* used when neither the context nor the sink argument gives one */
    vxioeS3Options s3;
    uint64_t *s3Words;           /* four words copied into the S3 file's parameters, or none */
} vxioeOpenOptions;

/* ---- the file handle ---------------------------------------------------------- */
typedef vxStatus (*vxioeCloseFn)(vxioeFile *file);
typedef vxStatus (*vxioeFlushFn)(vxioeFile *file);
/* Text interface (serialised on the handle's text lock). */
typedef vxStatus (*vxioeStreamReadFn)(vxioeFile *file, void **buffer, uint64_t count,
                                      uint64_t *got);
typedef vxStatus (*vxioeStreamReadLineFn)(vxioeFile *file, char16_t **buffer, uint64_t maximum,
                                          uint64_t *got);
typedef vxStatus (*vxioeStreamWriteFn)(vxioeFile *file, const void *data, uint64_t bytes,
                                       void *reserved);
typedef vxStatus (*vxioeStreamWriteLineFn)(vxioeFile *file, const char16_t *text,
                                           uint64_t characters, void *reserved);
typedef vxStatus (*vxioeStreamGetEncodingFn)(vxioeFile *file);
typedef vxStatus (*vxioeStreamSetEncodingFn)(vxioeFile *file, int32_t encoding, int32_t *old,
                                             void *reserved);
typedef vxStatus (*vxioeStreamLineEndFn)(vxioeFile *file, void *buffer, uint64_t *capacity);
/* Records.  read: *length in is the most the caller takes (its buffer's
 * capacity with VXIOE_OPEN_CALLER_BUFFER, where *record is that buffer); out
 * the record's pointer and length.  A position (none: the current one) reads
 * or writes at that byte offset. */
typedef vxStatus (*vxioeReadFn)(vxioeFile *file, void **record, uint64_t *length,
                                void *reserved, const int64_t *position,
                                vxioeCallContext *context);
typedef vxStatus (*vxioeWriteFn)(vxioeFile *file, const void *data, uint64_t length,
                                 void *reserved, const int64_t *position,
                                 vxioeCallContext *context);
typedef vxStatus (*vxioeTellFn)(vxioeFile *file, int64_t *position, vxioeCallContext *context);
typedef vxStatus (*vxioeSeekFn)(vxioeFile *file, int64_t *position, uint32_t flags,
                                vxioeCallContext *context);
typedef vxStatus (*vxioeReservedFn)(vxioeFile *file);
typedef vxStatus (*vxioePositionTokenFn)(vxioeFile *file, const uint64_t *from, uint64_t *to);
typedef vxStatus (*vxioeTruncateFn)(vxioeFile *file, const int64_t *position,
                                    vxioeCallContext *context);
typedef vxmkCollection *(*vxioeFileInfoFn)(vxioeFile *file, vxmkPool *pool, vxStatus *status,
                                           vxioeCallContext *context);
/* Positioned transfers of a DISK file, beside the record layer: count bytes
 * at the byte offset, straight between the caller's memory and the file.
 * They take no lock and leave the handle's position and record buffer as
 * they are, so several threads may share one handle, each on its own range
 * (bytes the record layer still buffers are not seen by them).  read: 0 when
 * count bytes were read, 0x80bfe80a when none was (end of file), 0x80bfe80f
 * when fewer; write: all bytes or a failure.  *done holds the bytes moved.
 * Resource shortages are retried and byte counts kept as for every raw read
 * and write.  Other file types, and disk files that cannot be positioned
 * (pipes, terminals), answer 0x80bfe814. */
typedef vxStatus (*vxioeReadAtFn)(vxioeFile *file, void *buffer, uint64_t count, int64_t offset,
                                  uint64_t *done, vxioeCallContext *context);
typedef vxStatus (*vxioeWriteAtFn)(vxioeFile *file, const void *data, uint64_t count,
                                   int64_t offset, uint64_t *done, vxioeCallContext *context);

/* The block of the handle that callers may read. */
typedef struct vxioeFileAttributes {
    char16_t name[VXIOE_MAX_PATH];   /* as given (an S3 path with its secret masked); not terminated when 260 long */
    uint64_t nameLength;             /* its full length */
    uint32_t mode;
    uint32_t sequential;             /* after the open's adjustments */
    uint64_t recordLength;
    uint32_t recordFormat;
    uint32_t optionFlag;
    uint32_t shareMode;
    char16_t secondName[32];
    int32_t secondNameLength;
    vxioeInstance *instance;
} vxioeFileAttributes;

/* An open file.  Closed (and freed) through its close slot; it carries only
 * the start of the framework object header (magic and type name). */
struct vxioeFile {
    uint32_t magic;                          /* VX_MAGIC */
    uint32_t reserved0;
    const char *typeName;                    /* the caller's type name text (copied), or none */
    vxioeCloseFn close;                      /* 1 */
    vxioeFlushFn flush;                      /* 2 */
    vxioeStreamReadFn streamRead;            /* 3 */
    vxioeStreamReadLineFn streamReadLine;    /* 4 */
    vxioeStreamWriteFn streamWrite;          /* 5 */
    vxioeStreamWriteLineFn streamWriteLine;  /* 6 */
    vxioeStreamGetEncodingFn streamGetEncoding; /* 7: the encoding as the result */
    vxioeStreamSetEncodingFn streamSetEncoding; /* 8 */
    vxioeStreamLineEndFn streamLineEnd;      /* 9 */
    void *empty10[5];                        /* 10 to 14 */
    vxioeReadFn read;                        /* 15 */
    vxioeWriteFn write;                      /* 16 */
    void *empty17;                           /* 17 */
    vxioeTellFn tell;                        /* 18 */
    vxioeSeekFn seek;                        /* 19 */
    vxioeReservedFn reserved20;              /* 20: 0x80bfe814 */
    vxioeReservedFn reserved21;              /* 21: 0x80bfe814 */
    vxioePositionTokenFn positionToToken;    /* 22 */
    vxioePositionTokenFn tokenToPosition;    /* 23 */
    vxioeTruncateFn truncate;                /* 24 */
    vxioeFileAttributes attributes;
    vxioeFileInfoFn fileInfo;
    vxioeReadAtFn readAt;
    vxioeWriteAtFn writeAt;
    /* The engine's private part follows. */
};

/* ---- information items and directory lists -------------------------------------- */
#define VXIOE_ITEM_INT64    3
#define VXIOE_ITEM_UINT64   4
#define VXIOE_ITEM_UINT32   6
#define VXIOE_ITEM_DATETIME 9   /* seconds since 1960-01-01 00:00 local time, a double */
#define VXIOE_ITEM_BOOLEAN  13

#define VXIOE_ID_FILESIZE   1
#define VXIOE_ID_MODTIME    2
#define VXIOE_ID_ISDIR      3
#define VXIOE_ID_CREATETIME 4

/* One item of "VXIOE Info" ("FILESIZE", "MODTIME", "CREATETIME", "ISDIR") or
 * "VXIOE FSInfo" ("FREESPACE", "FILESYSID"), found by its key. */
typedef struct vxioeInfoItem {
    uint32_t kind;              /* VXIOE_ITEM_* */
    uint32_t reserved0;
    const char16_t *key;        /* static text, not owned */
    uint64_t keyLength;
    union {
        int64_t i64;
        uint64_t u64;
        uint32_t u32;
        double datetime;
        uint32_t boolean;       /* bit 0 */
        uint64_t bits;
    } value;
    uint64_t reserved1;
    void *extra;                /* owned extra value (freed with the item); the engine sets none */
    double real;                /* 0 */
    uint64_t reserved2[2];
    vxmkPool *pool;             /* owns the item */
    uint32_t id;                /* VXIOE_ID_*; 0 for the file-system items */
    uint32_t reserved3;
} vxioeInfoItem;

/* One node of "VXIOE DirectoryList", in list order. */
typedef struct vxioeDirEntry {
    char16_t *name;             /* not terminated */
    uint64_t nameLength;
    int64_t size;               /* -1 when not filled */
    double modTime;             /* -1.0 when not filled */
    double createTime;          /* -1.0 when not filled */
    uint32_t isDirectory;
    uint32_t isLink;            /* 1: the entry itself is a symbolic link (filled with details) */
    uint64_t reserved[2];
    vxmkPool *pool;
    struct vxioeDirEntry *next;
} vxioeDirEntry;

/* Directory lists. */
#define VXIOE_LIST_DIRECTORY 0u  /* the directory the path names */
#define VXIOE_LIST_CONTAINER 1u  /* the directory that holds the file the path names */
#define VXIOE_LIST_DRIVES    2u  /* the roots (here: "/") */
#define VXIOE_LIST_DOCUMENTS 3u  /* the user's documents folder */
#define VXIOE_LIST_FULLPATHS 0x1u
#define VXIOE_LIST_DETAILS   0x2u

/* Open-directory options. */
#define VXIOE_DIR_ALL_ENTRIES 0x4u /* hand out ".", ".." and hidden entries too */

/* Find state of an open directory. */
typedef struct vxioeFindState {
    void *handle;                       /* the system's directory stream */
    char16_t pendingName[VXIOE_MAX_PATH];
    uint64_t pendingLength;
    uint32_t pendingAttributes;         /* 0x2 hidden, 0x10 directory */
    uint32_t pending;                   /* 1: pendingName is handed out next */
} vxioeFindState;

typedef vxStatus (*vxioeCloseDirectoryFn)(vxioeDirectory *directory);
typedef vxStatus (*vxioeDirectoryMemberExistsFn)(vxioeDirectory *directory, const char16_t *name,
                                                 int64_t length, vxioeCallContext *context);
/* *length: in the buffer's capacity in characters; out the name's length. */
typedef vxStatus (*vxioeDirectoryNextFn)(vxioeDirectory *directory, char16_t *buffer,
                                         uint64_t *length, void *reserved,
                                         vxioeCallContext *context);

struct vxioeDirectory {
    uint32_t magic;
    uint32_t reserved0;
    const char *typeName;
    vxioeCloseDirectoryFn close;
    vxioeDirectoryMemberExistsFn memberExists;
    vxioeDirectoryNextFn next;
    vxioeInstance *instance;
    vxioeInstance *instance2;
    vxmkPool *poolOwner;
    vxmkPool *pool;
    vxioeFindState find;
    uint32_t options;
    uint32_t reserved1;
    char16_t *name;
    uint64_t nameLength;
};

/* ---- request records --------------------------------------------------------------- */
#define VXIOE_TEMP_EXTENSION 0x1u  /* append the request's extension */
#define VXIOE_TEMP_NO_EXTENSION 0x2u
#define VXIOE_TEMP_HOST_FORM 0x4u  /* "KIV_util%04X%08X_<host name>" */
typedef struct vxioeTempNameRequest {
    const char16_t *prefix;
    uint64_t prefixLength;
    const char16_t *extension;
    uint64_t extensionLength;
    uint32_t flags;
    uint32_t reserved0;
} vxioeTempNameRequest;

typedef struct vxioeTextOpenRequest {
    const char16_t *name;
    uint64_t nameLength;
    uint32_t modeSelector;   /* 1 write, 2 append, else read */
    uint32_t reserved0;
    uint64_t recordLength;   /* 0: 1024 */
    uint32_t flags;          /* bit 0 lock-free interface; exactly 256: delete on close */
    int32_t encoding;        /* 0: the session's */
} vxioeTextOpenRequest;

/* ---- the system-call table -------------------------------------------------------------- */
/* Every call the engine makes to the system for reading, writing, syncing,
 * locking and copying file data goes through this table, filled once.  A test
 * may swap an entry (a write that answers ENOSPC, a read that answers EAGAIN,
 * a sleep that does not sleep) and put it back; the entries follow the
 * system's conventions (-1 and errno). */
typedef struct vxioeSystemCalls {
    int (*open)(const char *path, int flags, uint32_t mode);
    int (*close)(int fd);
    int64_t (*pread)(int fd, void *buffer, uint64_t count, int64_t offset);
    int64_t (*pwrite)(int fd, const void *data, uint64_t count, int64_t offset);
    int64_t (*read)(int fd, void *buffer, uint64_t count);
    int64_t (*write)(int fd, const void *data, uint64_t count);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, int64_t length);
    int (*flock)(int fd, int operation);
    int64_t (*copyFileRange)(int in, int64_t *inOffset, int out, int64_t *outOffset,
                             uint64_t count);
    int (*rename)(const char *from, const char *to);
    void (*sleepMilliseconds)(uint32_t milliseconds);
    /* The event-log writer: one record of the named source (type 1 error,
     * 2 warning, 4 information).  The default writes to syslog as
     * "<source>: <text>" without calling openlog, so the process's own syslog
     * identity stays as it is. */
    int (*writeEvent)(const char *source, int32_t type, const char *text, uint64_t length);
} vxioeSystemCalls;

/* ---- the instance ------------------------------------------------------------------------ */
typedef vxioeDirectory *(*vxioeOpenDirectoryFn)(vxioeInstance *instance, const char16_t *name,
                                                int64_t length, uint32_t options,
                                                void *reserved, vxmkStatus *sink,
                                                const char *typeName, vxStatus *status,
                                                vxioeCallContext *context);
typedef vxioeFile *(*vxioeOpenFn)(vxioeInstance *instance, const char16_t *name, int64_t length,
                                  const vxioeOpenOptions *options, void *reserved,
                                  vxmkStatus *sink, const char *typeName, vxStatus *status,
                                  vxioeCallContext *context);
/* Full path of base (none: the current directory) joined with name and
 * extension; *path is allocated from the module pool, terminated, and freed
 * with freePath. */
typedef vxStatus (*vxioeFullPathFn)(vxioeInstance *instance, const char16_t *base,
                                    int64_t baseLength, const char16_t *name, int64_t nameLength,
                                    const char16_t *extension, int64_t extensionLength,
                                    char16_t **path, int64_t *length, vxioeCallContext *context);
typedef vxStatus (*vxioeFreePathFn)(vxioeInstance *instance, char16_t *path,
                                    vxioeCallContext *context);
/* All results point into one copy of the path; free it with vxioeFree
 * (directory, file name, base name, extension). */
typedef vxStatus (*vxioeSplitPathFn)(vxioeInstance *instance, const char16_t *path,
                                     int64_t length, char16_t **directory,
                                     int64_t *directoryLength, char16_t **fileName,
                                     int64_t *fileNameLength, char16_t **baseName,
                                     int64_t *baseNameLength, char16_t **extension,
                                     int64_t *extensionLength, vxioeCallContext *context);
typedef vxStatus (*vxioeFreeFn)(vxioeInstance *instance, void *first, void *second, void *third,
                                void *fourth);
typedef vxStatus (*vxioeCopyFn)(vxioeInstance *instance, const char16_t *source,
                                int64_t sourceLength, const char16_t *target,
                                int64_t targetLength, vxioeCallContext *context);
typedef vxStatus (*vxioeExistsFn)(vxioeInstance *instance, const char16_t *path, int64_t length,
                                  vxioeCallContext *context);
typedef vxStatus (*vxioeMakeDirectoryFn)(vxioeInstance *instance, const char16_t *path,
                                         int64_t length, vxioeCallContext *context);
#define VXIOE_DELETE_RECURSIVE 0x1u
typedef vxStatus (*vxioeDeleteFn)(vxioeInstance *instance, const char16_t *path, int64_t length,
                                  uint32_t flags, vxioeCallContext *context);
typedef vxStatus (*vxioeRenameFn)(vxioeInstance *instance, const char16_t *source,
                                  int64_t sourceLength, const char16_t *target,
                                  int64_t targetLength, vxioeCallContext *context);
typedef vxmkCollection *(*vxioeInfoFn)(vxioeInstance *instance, vxmkPool *pool,
                                       const char16_t *path, int64_t length, vxStatus *status,
                                       vxioeCallContext *context);
typedef vxmkCollection *(*vxioeFSInfoFn)(vxioeInstance *instance, const char16_t *path,
                                         int64_t length, vxStatus *status,
                                         vxioeCallContext *context);
typedef vxStatus (*vxioeTempNameFn)(vxioeInstance *instance, const char16_t *directory,
                                    int64_t directoryLength,
                                    const vxioeTempNameRequest *request, char16_t **path,
                                    int64_t *length, vxioeCallContext *context);
typedef vxmkCollection *(*vxioeDirectoryListFn)(vxioeInstance *instance, const char16_t *path,
                                                int64_t length, uint32_t listType,
                                                uint32_t flags, uint64_t *count,
                                                vxStatus *status, vxioeCallContext *context);
typedef vxioeFile *(*vxioeOpenTextFileFn)(vxioeInstance *instance,
                                          const vxioeTextOpenRequest *request, vxmkStatus *sink);
typedef vxStatus (*vxioeUnsupportedFn)(vxioeInstance *instance);
typedef vxStatus (*vxioeMemFileRegisterFn)(vxioeInstance *instance, const char16_t *name,
                                           int64_t length, const void *bytes, uint64_t size,
                                           uint8_t flag1, uint8_t flag2);
typedef vxStatus (*vxioeMemFileRemoveFn)(vxioeInstance *instance, const char16_t *name,
                                         int64_t length);
typedef vxStatus (*vxioeMemFileContextPoolFn)(vxioeInstance *instance, vxmkPool **pool);

struct vxioeInstance {
    vxmkModuleHeader header;             /* interface version 7.2.1; kernel filled; pool unset */
    void *empty[2];
    vxioeOpenDirectoryFn openDirectory;  /* 1 */
    vxioeOpenFn open;                    /* 2 */
    void *empty3;                        /* 3 */
    vxioeFullPathFn fullPath;            /* 4 */
    vxioeFreePathFn freePath;            /* 5 */
    vxioeSplitPathFn splitPath;          /* 6 */
    vxioeFreeFn free;                    /* 7 */
    vxioeCopyFn copy;                    /* 8 */
    vxioeExistsFn exists;                /* 9 */
    vxioeMakeDirectoryFn makeDirectory;  /* 10 */
    vxioeDeleteFn remove;                /* 11: vxioeDelete */
    vxioeRenameFn rename;                /* 12 */
    vxioeInfoFn info;                    /* 13 */
    vxioeFSInfoFn fsInfo;                /* 14 */
    vxioeTempNameFn tempName;            /* 15 */
    vxioeFreePathFn freePath2;           /* 16 */
    vxioeDirectoryListFn directoryList;  /* 17 */
    vxioeOpenTextFileFn openTextFile;    /* 18 */
    void *empty19[2];                    /* 19, 20 */
    vxioeUnsupportedFn unsupported;      /* 21: 0x80bfe814 */
    vxioeMemFileRegisterFn memFileRegister;       /* 22 */
    vxioeMemFileRemoveFn memFileRemove;           /* 23 */
    vxioeMemFileContextPoolFn memFileContextPool; /* 24 */

    vxmkKernel *kernel;                  /* kept a second time beside the header copy */
    vxmkPool *poolOwner;                 /* "vxioe pool" */
    vxmkPool *pool;
    vxmkNls *nls;                        /* kernelNls at the time of the entry */
    uint64_t tempCounter;                /* raised atomically */
    uint32_t objectTag;                  /* 3157 */
    uint32_t reserved0;
    char16_t hostName[256];              /* "host.hostname" */
    uint64_t hostNameLength;
    vxmkConverter *encoder;              /* UTF-16 into the default encoding */
    vxmkConverter *decoder;              /* the default encoding into UTF-16 */
    vxioeSystemCalls *system;            /* the module's system-call table */
};

typedef vxioeInstance *(*vxioeEntryFn)(vxmkKernel *kernel, vxmkStatus *sink);

#ifdef __cplusplus
}
#endif

#endif /* VX_VXIOE_H */
