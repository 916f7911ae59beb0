/*
 * vxexml.h - the callback XML parser (on Expat).
 *
 * A parser is made from a configuration that carries the caller's handler
 * record; the parser calls the handler's start-element, end-element and
 * character-data callbacks as the document is read.  Input may be given in
 * any number of pieces; the event sequence does not depend on where the
 * pieces are cut (character data may be split over several calls, but its
 * concatenation is the same).
 *
 * Safety: a document type declaration is refused (VX_EXML_E_DTD) as soon as
 * it starts, so no entity is ever declared or expanded: only the five
 * predefined entities and character references are replaced.  No external
 * resource is ever read.
 */
#ifndef VX_VXEXML_H
#define VX_VXEXML_H

#include "vx/vxmk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses --------------------------------------------------------- */
/* Besides 0, VX_E_ENDOFDATA, VX_E_NOMEM, VX_E_INVALID and a callback's own
 * status, vxExmlParse answers: */
#define VX_EXML_E_SYNTAX    0x803fc601u /* not well-formed XML */
#define VX_EXML_E_TRUNCATED 0x803fc602u /* the document ends before it is complete */
#define VX_EXML_E_ENCODING  0x803fc603u /* bytes that are not valid in the input encoding */
#define VX_EXML_E_DTD       0x803fc604u /* a document type declaration (refused) */
#define VX_EXML_E_ENTITY    0x803fc605u /* an undefined entity or a bad character reference */

/* ---- configuration --------------------------------------------------- */
/* Callbacks get the context (the handler record itself unless the
 * configuration names another), the text in UTF-8 and its length in bytes
 * (not NUL-terminated).  A non-zero return stops the parse; vxExmlParse
 * then returns that status, and no further callback is made.
 *
 * startElement: name (see the namespace mode), empty 1 when the element is
 *   written as an empty-element tag "<a/>" and the configuration asks for
 *   VX_EXML_EMPTY_ELEMENTS: then NO endElement follows for it.  Otherwise
 *   empty is 0 and endElement follows.  Attributes are not reported.
 * endElement: the element's name, as at its start.
 * characterData: a piece of text (entities and character references
 *   replaced, CDATA sections included); whitespace between elements is
 *   text too. */
typedef struct vxExmlHandler {
    vxStatus (*characterData)(void *context, const char *text, uint64_t length);
    vxStatus (*endElement)(void *context, const char *name, uint64_t length);
    vxStatus (*startElement)(void *context, const char *name, uint64_t length, uint8_t empty);
} vxExmlHandler;

/* Namespace mode 1: names are the local names only ("ListBucketResult",
 * whatever xmlns or prefix the document uses), so callers can compare
 * plain element names.  Mode 0: names as written ("s3:Key"). */
#define VX_EXML_NS_LOCAL 1u
/* Flag: empty-element tags are reported by one start with empty = 1. */
#define VX_EXML_EMPTY_ELEMENTS 0x20000000u

typedef struct vxExmlConfiguration {
    uint32_t inputEncoding;      /* 20 UTF-8 (also 28 Latin-1, 62 ASCII, 24/25 UTF-16BE/LE,
                                  * 0: as the document declares) */
    uint32_t textEncoding;       /* encoding of texts handed to callbacks: 20 (or 0) */
    uint32_t nameEncoding;       /* encoding of names handed to callbacks: 20 (or 0) */
    const char *namespaceSeparator; /* "/": separates namespace and name inside the
                                     * parser (none: "/") */
    uint32_t namespaceMode;      /* VX_EXML_NS_LOCAL or 0 */
    uint32_t flags;              /* VX_EXML_EMPTY_ELEMENTS */
    vxExmlHandler *handler;      /* the caller's handler record (required) */
    void *context;               /* none: callbacks get handler */
    uint64_t reserved[4];        /* 0 */
} vxExmlConfiguration;

/* ---- parser -------------------------------------------------------------- */
/* An object (type "VXExmlParser"); release it through its header before the
 * module instance that made it.  One thread at a time. */
typedef struct VXExmlParser VXExmlParser;

typedef struct vxexmlInstance vxexmlInstance;
struct vxexmlInstance {
    vxmkModuleHeader header;     /* framework 7.1.1, interface 1.0.0 */

    /* Makes a parser.  The configuration is copied (the handler record is
     * not: it must outlive the parser).  pool: where the parser record
     * lives (none: the module's pool).  name: a label for the parser
     * ("vxs3xml"), copied; may be none.  None on failure: no handler, an
     * encoding it cannot read, or no memory. */
    VXExmlParser *(*vxExmlCreateParser)(vxexmlInstance *inst,
                                        const vxExmlConfiguration *configuration,
                                        vxmkPool *pool, const char *name);

    /* Parses the next piece of the document.  more 0: this piece ends the
     * document (also a piece of length 0), so a document that is not
     * complete fails with VX_EXML_E_TRUNCATED; more 1: more pieces follow.
     * The whole body in one call is (data, length, 0).
     * Returns 0 when the piece was taken; VX_E_ENDOFDATA (also success for
     * callers) when called again after the document ended; on a failure its
     * status, kept: every later call answers it again.  Callers treat 0 and
     * VX_E_ENDOFDATA as success. */
    vxStatus (*vxExmlParse)(vxexmlInstance *inst, VXExmlParser *parser, const void *data,
                            uint64_t length, uint32_t more);

    /* The place of the failure (line from 1, column from 1 in characters);
     * before any failure the current place of the parse; 0 for none. */
    int32_t (*vxExmlLine)(vxexmlInstance *inst, VXExmlParser *parser);
    int32_t (*vxExmlColumn)(vxexmlInstance *inst, VXExmlParser *parser);
};

#define VX_EXML_PARSER_TYPE "VXExmlParser"

#ifdef __cplusplus
}
#endif

#endif /* VX_VXEXML_H */
