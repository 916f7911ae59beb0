/*
 * vxinstance.h - the VXInstance interface: the standard release and type test
 * every object header carries, event handles, data objects and the
 * name=value (INI) file reader.
 *
 * The module instance IS the interface.  Modules load it by name
 * ("vxinstance") or read the kernel named value "vxinstance.handle" (type 5),
 * which hands out an instance the kernel keeps until shutdown.
 *
 * Every object made here is allocated from the pool the caller passes, begins
 * with vxObjectHeader (count 1, tag 3157) and is released through its header's
 * release slot; its destroy releases what it holds and frees into that pool.
 * Objects use this library's code for release and destroy: release them
 * before the last instance of the module goes (the kernel's own instance
 * lives until shutdown).
 */
#ifndef VX_VXINSTANCE_H
#define VX_VXINSTANCE_H

#include "vx/vxmk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses of the file reader ---------------------------------------- */
#define VX_CONFIG_E_NOTFOUND  0x80bfe801u /* the file (or a folder of its path) does not exist */
#define VX_CONFIG_E_ACCESS    0x80bfe803u /* the file exists but may not be read */
#define VX_CONFIG_E_OPEN      0x80bfe808u /* not a regular file, over 16 MiB, or another open failure */
#define VX_CONFIG_E_SYSTEM    0x80bfe815u /* a read failed (I/O error) */
#define VX_CONFIG_E_NOSECTION 0x8bbff853u /* a section header without a name: "[ ]" */
#define VX_CONFIG_E_BADLINE   0x8bbff854u /* a setting line without "=", without a name, with
                                           * a NUL byte, or longer than VX_CONFIG_MAX_LINE; or
                                           * a section header without its "]" */

#define VX_CONFIG_MAX_FILE (16u * 1024u * 1024u) /* bytes */
#define VX_CONFIG_MAX_LINE (64u * 1024u)         /* bytes of a header or setting line */

/* ---- event handles -------------------------------------------------------- */
/* A kernel event wrapped as an object (type "VXHandleInstance").  The handle
 * owns the one event reference it was given: its destroy releases the event
 * (the kernel's release slot).  Share a handle by raising its count
 * (atomicAdd / vxObjectRetain) and releasing it once per holder; the event
 * stays valid while any holder keeps the handle. */
typedef struct VXHandleInstance {
    vxObjectHeader header;
    vxmkEvent *event;
} VXHandleInstance;

/* ---- data objects ---------------------------------------------------------- */
/* Bytes and their length (type "VXData").  Readers use bytes and length
 * directly; a data object with bytes of its own keeps a NUL byte after them.
 * Writers may change the bytes of an object they made, never its length. */
typedef struct VXData {
    vxObjectHeader header;
    uint8_t *bytes;
    uint64_t length;
} VXData;

/* ---- name=value files --------------------------------------------------- */
/* A file read by vxInstanceReadConfigFile (type "VXConfigFile"): settings
 * before any section header form its root section; each "[name]" header
 * opens (or re-opens) the section of that name.  Everything - sections,
 * names, values - lives in the one allocation of the file object; sections
 * and texts are valid while the file object lives.  Texts are UTF-8 as in
 * the file, each followed by a NUL byte. */
#define VX_CONFIG_SECTION_MAGIC 0x53435856u /* bytes "VXCS" */

typedef struct VXConfigEntry {
    const char *name;
    uint64_t nameLength;
    const char *value;
    uint64_t valueLength;
} VXConfigEntry;

/* Not an object: never released on its own (it goes with its file). */
typedef struct VXConfigSection {
    uint32_t magic;                 /* VX_CONFIG_SECTION_MAGIC */
    uint32_t reserved0;
    const struct VXConfigFile *file;
    const char *name;               /* "" for the root section */
    uint64_t nameLength;
    uint64_t count;
    const VXConfigEntry *entries;   /* in order of first appearance */
} VXConfigSection;

typedef struct VXConfigFile {
    vxObjectHeader header;
    VXConfigSection root;           /* settings before the first section header */
    uint64_t sectionCount;
    const VXConfigSection *sections; /* named sections in order of first appearance */
} VXConfigFile;

/* ---- the interface ------------------------------------------------------- */
typedef struct VXInstance VXInstance;
struct VXInstance {
    vxmkModuleHeader header;        /* framework 7.1.1, interface 1.0.0 */

    /* The standard release and type test; creators copy them into object
     * headers, so they take the object, not the instance.
     * vxInstanceRelease: atomic decrement of refCount; the call that brings
     * it to 0 runs destroy.  None and records without the magic are ignored.
     * vxInstanceIsA: 1 when the object carries the magic and its type name
     * equals typeName byte for byte; 0 otherwise (also for none). */
    void (*vxInstanceRelease)(void *object);
    uint8_t (*vxInstanceIsA)(void *object, const char *typeName);

    /* Wraps an event as a VXHandleInstance from pool.  On success the handle
     * takes over the caller's event reference (do not release the event
     * yourself afterwards).  On failure (none, *status 0x803fc003 for a
     * missing pool or event, 0x803fc002 without memory) the caller still owns
     * the event.  status may be none. */
    VXHandleInstance *(*vxInstanceWrapEvent)(VXInstance *inst, vxmkPool *pool,
                                             vxmkEvent *event, vxStatus *status);

    /* A data object over length bytes.  The two flag bytes say who owns them:
     *   adopt 0, copy 1: the object copies the bytes into pool memory of its
     *                    own; the caller keeps (and frees) its buffer.
     *   adopt 1, copy 0: the object takes the buffer, which must come from
     *                    pool (vxmkPoolAlloc); destroy frees it there.
     *   adopt 0, copy 0: a view: the object points at the caller's bytes,
     *                    which must outlive it; destroy frees nothing.
     *   adopt 1, copy 1: refused (0x803fc003).
     * bytes may be none only with length 0.  Returns none on failure with
     * *status 0x803fc003 (bad arguments) or 0x803fc002 (no memory); a failed
     * adopt leaves the buffer with the caller.  status may be none. */
    VXData *(*vxInstanceNewData)(VXInstance *inst, vxmkPool *pool, const void *bytes,
                                 uint64_t length, uint8_t adopt, uint8_t copy,
                                 vxStatus *status);

    /* A data object with size zero bytes of its own (for the caller to
     * fill).  Failure: none, *status 0x803fc003 (no pool) or 0x803fc002. */
    VXData *(*vxInstanceNewDataSized)(VXInstance *inst, vxmkPool *pool, uint64_t size,
                                      vxStatus *status);

    /* Reads a name=value file (path: NUL-terminated UTF-8) into a
     * VXConfigFile from pool; *file is none unless the status is 0.
     * *line is the 1-based line of a line error (VX_CONFIG_E_NOSECTION,
     * VX_CONFIG_E_BADLINE), else 0.  line may be none.
     *
     * The format: an optional UTF-8 byte-order mark; LF or CRLF line ends;
     * blank lines; comment lines whose first non-blank character is '#' or
     * ';' (a '#' or ';' after a value is part of the value); "[name]" section
     * headers, name trimmed, kept as written ("[profile dev]" is the section
     * "profile dev"), a comment may follow the "]"; "name = value" settings
     * split at the first "=", name and value trimmed of blanks and tabs,
     * case kept.  "name =" sets an empty value.  A line indented deeper than
     * the setting before it in the same section continues that setting (a
     * nested block such as "s3 =" followed by indented lines, or a value
     * continued over lines): it is skipped and never sets or overrides a
     * name.  When a name appears twice in a section, the later value wins;
     * a section header seen again adds to the earlier section.
     * Other statuses: VX_CONFIG_E_NOTFOUND, VX_CONFIG_E_ACCESS,
     * VX_CONFIG_E_OPEN, VX_CONFIG_E_SYSTEM, 0x803fc003 (no pool, path or
     * file out), 0x803fc002. */
    vxStatus (*vxInstanceReadConfigFile)(VXInstance *inst, vxmkPool *pool, const char *path,
                                         int32_t *line, VXConfigFile **file);

    /* Looks a name up (exact bytes; nameLength UINT64_MAX: NUL-terminated)
     * in a section, or in the root section when given the file object.
     * 1 when found: *value is the NUL-terminated value owned by the file,
     * *valueLength its length (either out may be none).  0 when absent or
     * when sectionOrFile is neither a file nor a section (*value none). */
    uint8_t (*vxConfigGet)(VXInstance *inst, const void *sectionOrFile, const char *name,
                           uint64_t nameLength, const char **value, uint64_t *valueLength);

    /* The section of that name (exact bytes; UINT64_MAX: NUL-terminated), or
     * none.  "" names the root section.  Borrowed: valid while file lives;
     * never release it. */
    const VXConfigSection *(*vxConfigSection)(VXInstance *inst, const VXConfigFile *file,
                                              const char *name, uint64_t nameLength);
};

#define VX_HANDLE_TYPE      "VXHandleInstance"
#define VX_DATA_TYPE        "VXData"
#define VX_CONFIG_FILE_TYPE "VXConfigFile"

#ifdef __cplusplus
}
#endif

#endif /* VX_VXINSTANCE_H */
