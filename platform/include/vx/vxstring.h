/*
 * vxstring.h - string objects: VXString (16-bit text) and VXU8String (8-bit
 * text), and the module that makes and edits them.
 *
 * Both records are plain: callers read `chars`, `length` and `capacity`
 * directly, and may shorten a string by lowering `length` themselves (never
 * raise it).  Everything else goes through the slots of the vxstring
 * instance.
 *
 * Storage.  A string made by this module owns its characters: they sit in
 * the object's own block at first (VX_STRING_INLINE) and move to a separate
 * block of the string's pool when the string grows past its capacity.  There
 * is always room for one terminator unit after `capacity` units, and every
 * operation of this module leaves a zero unit at chars[length]; a caller that
 * shortens `length` by hand leaves the old character there, so nothing here
 * relies on the terminator, and callers should not either when they edited
 * the length.  Capacity grows geometrically (at least doubling).
 *
 * Views.  vxStringInitView and vxU8StringInitView fill a record that the
 * CALLER provides (usually on its stack) so that it points at the caller's
 * text: nothing is copied and nothing is allocated; the view needs no
 * release (releasing it anyway does nothing harmful: its destroy is empty).
 * A view carries VX_STRING_VIEW, has no pool and is read-only: the editing
 * slots refuse it with VX_E_INVALID (vxU8StringTrim excepted: it narrows the
 * view without writing).  A view must not outlive the text it shows, so
 * holders never keep one: the array and dictionary modules store a fresh
 * copy of a view they are handed (vxStringObjectIsView below tells them).
 *
 * Texts and encodings.  8-bit strings hold bytes, normally UTF-8; they are
 * binary-safe (a NUL byte is a character like any other).  16-bit strings
 * hold UTF-16 code units in host order.  Source texts of the append slots
 * name their encoding:
 *   20 (VX_ENC_UTF8)      UTF-8, decoded strictly
 *   24 / 25               UTF-16 big / little endian (25 = host order)
 *   26 / 27               UTF-32 big / little endian
 *   28 (VX_ENC_LATIN1)    ISO 8859-1
 *   62 (VX_ENC_ASCII)     ASCII; bytes above 0x7f become U+FFFD
 *   0                     the session encoding of the kernel's language
 *                         support (VX_E_NONLS without one)
 *   any other             through the kernel's language-support converters
 *                         (VX_E_NOTAVAIL when there is no converter)
 * A source length counts units of the source encoding: bytes for 8-bit and
 * multi-byte encodings, 16-bit units for 24/25, 32-bit units for 26/27.
 * VX_TEXT_TERMINATED (-1) means "up to the first zero unit".
 *
 * Strict UTF-8 decoding (into 16-bit text): overlong forms, encoded
 * surrogates (ED A0..BF xx), code points above U+10FFFF, bytes C0, C1 and
 * F5..FF, stray continuation bytes and sequences cut by a byte that is not a
 * continuation (or by the end of the text) each become one U+FFFD per
 * maximal ill-formed subpart; the byte that broke a sequence is decoded
 * afresh ("C3 2F" gives U+FFFD "/").  Lone surrogates in 16-bit text become
 * U+FFFD when encoded as UTF-8.  Appending UTF-8 to an 8-bit string copies
 * the bytes unchanged.
 *
 * Objects are allocated from the pool the caller names and freed into it by
 * their destroy; the caller owns the one reference it is handed.  Statuses:
 * VX_E_INVALID (a missing or wrong argument, an edit of a view, a position
 * past the end), VX_E_NOMEM (the pool is out of memory), VX_E_NOTAVAIL /
 * VX_E_NONLS (no converter for an encoding).  On failure an out-parameter is
 * set to none and an edited string is left as it was.
 *
 * Threads: the module's slots may be called from any thread; one string
 * object must not be edited by two threads at once.
 */
#ifndef VX_VXSTRING_H
#define VX_VXSTRING_H

#include <string.h>

#include "vx/vxmk.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VX_STRING_VIEW   0x1u  /* characters belong to the caller; read-only */
#define VX_STRING_INLINE 0x2u  /* characters sit in the object's own block */

#define VX_TEXT_TERMINATED ((int64_t)-1)

#define VXSTRING_TYPE   "VXString"
#define VXU8STRING_TYPE "VXU8String"

/* 16-bit text. */
typedef struct VXString {
    vxObjectHeader header;   /* type name "VXString"; pool none for views */
    char16_t *chars;         /* UTF-16 code units */
    uint64_t length;         /* units in use */
    uint64_t capacity;       /* units that fit without growing (terminator slot not counted) */
    uint32_t flags;          /* VX_STRING_VIEW, VX_STRING_INLINE */
    uint32_t reserved;
} VXString;

/* 8-bit text. */
typedef struct VXU8String {
    vxObjectHeader header;   /* type name "VXU8String"; pool none for views */
    char *chars;             /* bytes (UTF-8) */
    uint64_t length;         /* bytes in use */
    uint64_t capacity;       /* bytes that fit without growing (terminator slot not counted) */
    uint32_t flags;          /* VX_STRING_VIEW, VX_STRING_INLINE */
    uint32_t reserved;
} VXU8String;

/* 1 when object is a VXString or VXU8String view (holders copy those). */
static inline int vxStringObjectIsView(const void *object) {
    const vxObjectHeader *h = (const vxObjectHeader *)object;
    if (!h || h->magic != VX_MAGIC || !h->typeName) return 0;
    if (strcmp(h->typeName, VXU8STRING_TYPE) == 0)
        return (((const VXU8String *)object)->flags & VX_STRING_VIEW) != 0;
    if (strcmp(h->typeName, VXSTRING_TYPE) == 0)
        return (((const VXString *)object)->flags & VX_STRING_VIEW) != 0;
    return 0;
}

typedef struct vxstringInstance vxstringInstance;
struct VXInstance; /* vx/vxinstance.h */

/*
 * The vxstring module instance.  The interface version is 1.0.0.
 */
struct vxstringInstance {
    vxmkModuleHeader header;

    /* The VXInstance interface (the "vxinstance" module instance, declared in
     * vx/vxinstance.h), read from the kernel's named value "vxinstance.handle"
     * when this module is loaded.  Not owned: never released by holders of
     * this instance.  None when the kernel could not provide it. */
    struct VXInstance *instanceInterface;

    /* ---- construction -------------------------------------------------- */

    /* A new 16-bit string holding a copy of length units of text (-1: up to a
     * zero unit).  With text none: an empty string with room for length units
     * (length -1 or 0: a small default).  None when memory runs out or pool is
     * none. */
    VXString *(*vxStringNew)(vxstringInstance *inst, vxmkPool *pool, const char16_t *text,
                             int64_t length);

    /* A new empty 16-bit string with room for capacity units. */
    VXString *(*vxStringNewBuffer)(vxstringInstance *inst, vxmkPool *pool, uint64_t capacity);

    /* *out = a new 16-bit string decoded from length units of text in the
     * given encoding (normally 20, UTF-8).  Text none with length 0 gives an
     * empty string. */
    vxStatus (*vxStringNewFromText)(vxstringInstance *inst, VXString **out, vxmkPool *pool,
                                    const char *text, int64_t length, int32_t encoding);

    /* *out = a new 8-bit string holding a copy of length bytes of text (-1: up
     * to a NUL).  Text none: an empty string (with room for length bytes when
     * length is above 0). */
    vxStatus (*vxU8StringNew)(vxstringInstance *inst, VXU8String **out, vxmkPool *pool,
                              const char *text, int64_t length);

    /* *out = a new empty 8-bit string with room for capacity bytes. */
    vxStatus (*vxU8StringNewBuffer)(vxstringInstance *inst, vxmkPool *pool, VXU8String **out,
                                    uint64_t capacity);

    /* *out = a new 8-bit string with the UTF-8 form of length units of UTF-16
     * text (-1: up to a zero unit). */
    vxStatus (*vxU8StringNewFromUtf16)(vxstringInstance *inst, VXU8String **out,
                                       vxmkPool *pool, const char16_t *text, int64_t length);

    /* *out = a new 8-bit string (UTF-8) from the given pool with the text of a
     * 16-bit string. */
    vxStatus (*vxStringToU8String)(vxstringInstance *inst, const VXString *string,
                                   VXU8String **out, vxmkPool *pool);

    /* *out = a new 8-bit string holding the text of a 16-bit string encoded
     * in the given encoding (20 UTF-8; 24-27 give the raw bytes of that
     * form; 28 and 62 write '?' for characters they cannot hold; others
     * through the language support).  Pool none: the string's own pool (a
     * view has none: VX_E_INVALID). */
    vxStatus (*vxStringConvertTo)(vxstringInstance *inst, const VXString *string,
                                  VXU8String **out, vxmkPool *pool, int32_t encoding);

    /* Fill the caller's record view so that it shows length units of text
     * (-1: up to a zero unit; text none: empty).  Nothing is copied or
     * allocated; the view needs no release. */
    vxStatus (*vxStringInitView)(vxstringInstance *inst, VXString *view, const char16_t *text,
                                 int64_t length);
    vxStatus (*vxU8StringInitView)(vxstringInstance *inst, VXU8String *view, const char *text,
                                   int64_t length);

    /* ---- editing (not on views) ---------------------------------------- */

    /* Append length units of text in the given encoding (see above). */
    vxStatus (*vxStringAppendText)(vxstringInstance *inst, VXString *string, const void *text,
                                   int64_t length, int32_t encoding);
    vxStatus (*vxU8StringAppendText)(vxstringInstance *inst, VXU8String *string,
                                     const void *text, int64_t length, int32_t encoding);

    /* Insert length units of 16-bit text (-1: up to a zero unit) before unit
     * position (0 to length; above: VX_E_INVALID). */
    vxStatus (*vxStringInsertText)(vxstringInstance *inst, VXString *string, uint64_t position,
                                   const char16_t *text, int64_t length);

    /* Insert length bytes of text (-1: up to a NUL) before byte position (0 to
     * length; above: VX_E_INVALID). */
    vxStatus (*vxU8StringInsert)(vxstringInstance *inst, VXU8String *string, uint64_t position,
                                 const char *text, int64_t length);

    /* Replace the contents with length bytes of text (-1: up to a NUL; none:
     * empty).  The text may lie inside the string itself. */
    vxStatus (*vxU8StringAssignText)(vxstringInstance *inst, VXU8String *string,
                                     const char *text, int64_t length);

    /* Remove leading and trailing white space (blank, tab, CR, LF, VT, FF) in
     * place.  On a view only the view moves; the caller's text is untouched. */
    vxStatus (*vxU8StringTrim)(vxstringInstance *inst, VXU8String *string);

    /* ---- tests: 1 or 0; a string none is 0, an empty text 1 -------------- */

    uint8_t (*vxStringStartsWith)(vxstringInstance *inst, const VXString *string,
                                  const char16_t *text, int64_t length);
    uint8_t (*vxStringEndsWith)(vxstringInstance *inst, const VXString *string,
                                const char16_t *text, int64_t length);
    uint8_t (*vxU8StringStartsWith)(vxstringInstance *inst, const VXU8String *string,
                                    const char *text, int64_t length);
    uint8_t (*vxU8StringEndsWith)(vxstringInstance *inst, const VXU8String *string,
                                  const char *text, int64_t length);

    /* ---- output --------------------------------------------------------- */

    /* *bytes = a UTF-8 copy of a 16-bit string, allocated from pool and
     * followed by a NUL byte (not counted in *length); the caller frees it
     * into that pool. */
    vxStatus (*vxStringToUtf8Bytes)(vxstringInstance *inst, const VXString *string,
                                    vxmkPool *pool, char **bytes, uint64_t *length);

    /* *out = a new 8-bit string with the Base64 text (RFC 4648 alphabet, '='
     * padding, no line breaks) of length bytes of data.  Length 0 gives an
     * empty string (data may be none then). */
    vxStatus (*vxStringBase64Encode)(vxstringInstance *inst, const void *data, uint64_t length,
                                     vxmkPool *pool, VXU8String **out);

    /* ---- room --------------------------------------------------------- */

    /* Make room for at least capacity units without changing the text. */
    vxStatus (*vxStringReserve)(vxstringInstance *inst, VXString *string, uint64_t capacity);
    vxStatus (*vxU8StringReserve)(vxstringInstance *inst, VXU8String *string,
                                  uint64_t capacity);
};

#ifdef __cplusplus
}
#endif

#endif /* VX_VXSTRING_H */
