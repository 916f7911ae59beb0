// The callback XML parser module on Expat: local names, empty-element
// reporting, no document type declarations, statuses with their place.
#include "vx/vxexml.h"

#include <expat.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "vxsupport.h"

// Feeds XML to Expat piece by piece and forwards start tags, end tags and text to the caller's
// handler. createParser puts a ParserRecord in a pool and gives it to Expat as user data, so the
// Expat callbacks and parse share its state. A callback that gets a status other than VX_OK
// records it with the place and stops Expat; parse then marks the record failed and returns that
// status, as it does on later calls. Expat's own errors are translated by mapError. Calls on one
// parser must run in document order, ending with one where more is 0.
extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "1.0.0", "platform/services/vxexml", 1734583200, "vx", "svc", "vxext",
    "vxexml-1.0.0-linux", "", "linux-x64", "Thu Dec 19 04:40:00 UTC 2024"};

static_assert(offsetof(vxExmlConfiguration, namespaceSeparator) == 16);
static_assert(offsetof(vxExmlConfiguration, namespaceMode) == 24);
static_assert(offsetof(vxExmlConfiguration, flags) == 28);
static_assert(offsetof(vxExmlConfiguration, handler) == 32);
static_assert(offsetof(vxExmlHandler, startElement) == 16);

namespace {

// Marks "no bad byte found"; no real stream gets far enough to reach this offset.
constexpr uint64_t kNoOffset = UINT64_MAX;

// Strict UTF-8 check across pieces (RFC 3629: no overlongs, no surrogates,
// nothing above U+10FFFF).  Remembers where the first bad sequence starts.
struct Utf8Check {
    uint64_t offset = 0;        // bytes seen so far
    uint64_t firstBad = kNoOffset;
    uint64_t leadAt = 0;        // start of the sequence being read
    uint32_t need = 0;          // continuation bytes still expected
    // Range allowed for the next continuation byte. Some lead bytes narrow it for the second byte
    // only; after that it goes back to 80..BF.
    uint8_t lo = 0x80, hi = 0xBF;

    // The state survives between calls, so a sequence may be split: E2 82 ending one piece leaves
    // need at 1, and AC opening the next brings it to 0. After the first bad sequence only the
    // offset is still counted.
    void feed(const unsigned char *p, uint64_t n) {
        if (firstBad != kNoOffset) {
            offset += n;
            return;
        }
        for (uint64_t i = 0; i < n; ++i, ++offset) {
            unsigned char b = p[i];
            if (need) {
                if (b < lo || b > hi) {
                    // Records the lead byte, not the byte that broke the sequence: in 41 E2 82 41
                    // the fault shows at offset 3, but firstBad becomes 1. mapError compares this
                    // value with Expat's position.
                    firstBad = leadAt;
                    offset += n - i;
                    return;
                }
                --need;
                lo = 0x80;
                hi = 0xBF;
                continue;
            }
            if (b < 0x80) continue;
            leadAt = offset;
            lo = 0x80;
            hi = 0xBF;
            if (b >= 0xC2 && b <= 0xDF) {
                need = 1;
            } else if (b == 0xE0) {
                need = 2;
                // E0 followed by 80..9F would be an overlong form of something below U+0800.
                lo = 0xA0;
            } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
                need = 2;
            } else if (b == 0xED) {
                need = 2;
                // ED followed by A0..BF would encode the surrogates U+D800 to U+DFFF.
                hi = 0x9F;
            } else if (b == 0xF0) {
                need = 3;
                // F0 followed by 80..8F would be an overlong form of something below U+10000.
                lo = 0x90;
            } else if (b >= 0xF1 && b <= 0xF3) {
                need = 3;
            } else if (b == 0xF4) {
                need = 3;
                // F4 8F BF BF is U+10FFFF, the last code point.
                hi = 0x8F;
            } else {
                // Reached by stray continuation bytes 80..BF, by C0 and C1, which could only start
                // overlong forms, and by F5..FF.
                firstBad = offset;
                offset += n - i;
                return;
            }
        }
    }
    void finish() {
        // Input that ends inside a sequence is bad from that sequence's lead byte.
        if (need && firstBad == kNoOffset) firstBad = leadAt;
    }
};

// Open takes data, Done follows a last piece that parsed without error, and Failed is final. No
// path leads back to Open.
enum class State : uint8_t { Open, Done, Failed };

// The header comes first because the handle callers hold is this record's own address, cast to
// VXExmlParser.
struct ParserRecord {
    vxObjectHeader header;
    XML_Parser expat;
    vxExmlHandler *handler;
    void *context;
    uint32_t inputEncoding;
    uint32_t flags;
    uint8_t localNames;
    char separator;
    uint8_t skipNextEnd;     // the start just reported was an empty-element tag
    State state;
    vxStatus failure;        // kept once failed (or stopped by a callback)
    uint8_t stopped;         // a handler stopped Expat; no more callbacks
    // Place of the failure, which line and column return once the state is Failed. Columns count
    // from 1.
    int32_t failLine, failColumn;
    Utf8Check utf8;
    char name[64];
};

int32_t clampPlace(XML_Size value) {
    return value > static_cast<XML_Size>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(value);
}

// Stops the parse from inside a handler with status, at the current place.
void stopWith(ParserRecord *p, vxStatus status) {
    // The first stop wins. Expat may still deliver an event after XML_StopParser, such as the end
    // of an empty element, and that must not replace the status or place.
    if (p->stopped) return;
    p->stopped = 1;
    p->failure = status;
    p->failLine = clampPlace(XML_GetCurrentLineNumber(p->expat));
    // Expat counts columns from 0, callers from 1.
    p->failColumn = clampPlace(XML_GetCurrentColumnNumber(p->expat) + 1);
    // XML_FALSE makes the stop final, so XML_Parse reports an error instead of a suspended parse
    // that could be resumed.
    XML_StopParser(p->expat, XML_FALSE);
}

const char *localPart(const ParserRecord *p, const char *name, uint64_t *length) {
    const char *start = name;
    if (p->localNames) {
        // The last separator is the right one because the namespace URI may contain the same
        // character: with '/', "urn:a/b/item" gives "item". The result points into Expat's string
        // and is good only during the callback.
        const char *sep = std::strrchr(name, p->separator);
        if (sep) start = sep + 1;
    }
    *length = std::strlen(start);
    return start;
}

// True when the start tag being reported ends in "/>" (8-bit or UTF-16
// input): the event's own bytes are still in Expat's buffer.
bool isEmptyElementTag(const ParserRecord *p) {
    int offset = 0, size = 0;
    const char *buffer = XML_GetInputContext(p->expat, &offset, &size);
    int count = XML_GetCurrentByteCount(p->expat);
    // Without at least two event bytes inside the buffer, the reads back from end below could
    // leave it; such a tag counts as not empty.
    if (!buffer || count < 2 || offset < 0 || offset + count > size) return false;
    const unsigned char *end = reinterpret_cast<const unsigned char *>(buffer) + offset + count;
    if (end[-2] == '/' && end[-1] == '>') return true;
    if (count >= 4) {
        // In UTF-16 each character takes two bytes: "/>" is 2F 00 3E 00 in little-endian order,
        // and 00 2F 00 3E in big-endian order on the next line.
        if (end[-4] == '/' && end[-3] == 0 && end[-2] == '>' && end[-1] == 0) return true;
        if (end[-4] == 0 && end[-3] == '/' && end[-2] == 0 && end[-1] == '>') return true;
    }
    return false;
}

// Attributes are not forwarded; the handler gets only the name, its length and the empty flag.
void XMLCALL onStart(void *user, const XML_Char *name, const XML_Char **) {
    auto *p = static_cast<ParserRecord *>(user);
    if (p->stopped) return;
    uint64_t length = 0;
    const char *local = localPart(p, name, &length);
    uint8_t empty = (p->flags & VX_EXML_EMPTY_ELEMENTS) && isEmptyElementTag(p) ? 1 : 0;
    vxStatus status = p->handler->startElement
                          ? p->handler->startElement(p->context, local, length, empty)
                          : VX_OK;
    if (status != VX_OK) {
        stopWith(p, status);
        return;
    }
    // Set only once the handler has accepted the start. Expat sends the matching end directly
    // afterwards, so onEnd drops the right one.
    p->skipNextEnd = empty;
}

void XMLCALL onEnd(void *user, const XML_Char *name) {
    auto *p = static_cast<ParserRecord *>(user);
    if (p->stopped) return;
    if (p->skipNextEnd) {  // Expat reports "<a/>" as start and end at once
        p->skipNextEnd = 0;
        return;
    }
    uint64_t length = 0;
    const char *local = localPart(p, name, &length);
    vxStatus status =
        p->handler->endElement ? p->handler->endElement(p->context, local, length) : VX_OK;
    if (status != VX_OK) stopWith(p, status);
}

// One run of text can arrive in several calls, for example around line breaks, entity references
// or piece boundaries, so the handler has to join them itself.
void XMLCALL onText(void *user, const XML_Char *text, int length) {
    auto *p = static_cast<ParserRecord *>(user);
    if (p->stopped || length <= 0) return;
    vxStatus status = p->handler->characterData
                          ? p->handler->characterData(p->context, text,
                                                      static_cast<uint64_t>(length))
                          : VX_OK;
    if (status != VX_OK) stopWith(p, status);
}

void XMLCALL onDoctype(void *user, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    // Stops at the DOCTYPE itself, before any declaration inside it is handled, so a document
    // cannot define entities of its own.
    stopWith(static_cast<ParserRecord *>(user), VX_EXML_E_DTD);
}

void XMLCALL onEntityDecl(void *user, const XML_Char *, int, const XML_Char *, int,
                          const XML_Char *, const XML_Char *, const XML_Char *,
                          const XML_Char *) {
    stopWith(static_cast<ParserRecord *>(user), VX_EXML_E_DTD);
}

// Never reads an external entity (there can be none without a DTD anyway).
int XMLCALL onExternalEntity(XML_Parser, const XML_Char *, const XML_Char *, const XML_Char *,
                             const XML_Char *) {
    // An error return makes Expat fail with XML_ERROR_EXTERNAL_ENTITY_HANDLING, which mapError
    // turns into VX_EXML_E_ENTITY.
    return XML_STATUS_ERROR;
}

vxStatus mapError(ParserRecord *p, enum XML_Error error) {
    // Expat reports malformed UTF-8 with the same codes as other bad input, so the position
    // decides. The checker reads a whole piece ahead of Expat: in "<a><b></a>" followed by FF,
    // firstBad is 10, but Expat stops earlier at the mismatched tag, and the result is a syntax
    // error.
    if (p->utf8.firstBad != kNoOffset) {
        XML_Index at = XML_GetCurrentByteIndex(p->expat);
        if (at >= 0 && static_cast<uint64_t>(at) == p->utf8.firstBad) return VX_EXML_E_ENCODING;
    }
    switch (error) {
    case XML_ERROR_NO_MEMORY:
        return VX_E_NOMEM;
    // The input ended too soon. An empty document also lands here, as XML_ERROR_NO_ELEMENTS.
    case XML_ERROR_NO_ELEMENTS:
    case XML_ERROR_UNCLOSED_TOKEN:
    case XML_ERROR_PARTIAL_CHAR:
    case XML_ERROR_UNCLOSED_CDATA_SECTION:
        return VX_EXML_E_TRUNCATED;
    case XML_ERROR_UNKNOWN_ENCODING:
    case XML_ERROR_INCORRECT_ENCODING:
        return VX_EXML_E_ENCODING;
    case XML_ERROR_UNDEFINED_ENTITY:
    case XML_ERROR_RECURSIVE_ENTITY_REF:
    case XML_ERROR_ASYNC_ENTITY:
    case XML_ERROR_BAD_CHAR_REF:
    case XML_ERROR_BINARY_ENTITY_REF:
    case XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF:
    case XML_ERROR_EXTERNAL_ENTITY_HANDLING:
    case XML_ERROR_AMPLIFICATION_LIMIT_BREACH:
        return VX_EXML_E_ENTITY;
    case XML_ERROR_MISPLACED_XML_PI:
    case XML_ERROR_XML_DECL:
    default:
        return VX_EXML_E_SYNTAX;
    }
}

// A null result has two meanings, which known tells apart: for 0, Expat works out the encoding
// from the document itself; for an unsupported value, createParser refuses the configuration.
const char *expatEncoding(uint32_t encoding, bool *known) {
    *known = true;
    switch (encoding) {
    case 0:
        return nullptr;
    case VX_ENC_UTF8:
        return "UTF-8";
    case VX_ENC_UTF16BE:
        return "UTF-16BE";
    case VX_ENC_UTF16LE:
        return "UTF-16LE";
    case VX_ENC_LATIN1:
        return "ISO-8859-1";
    case VX_ENC_ASCII:
        return "US-ASCII";
    default:
        *known = false;
        return nullptr;
    }
}

vxStatus parserDestroy(void *object) {
    auto *p = static_cast<ParserRecord *>(object);
    // Expat's memory does not come from the pool, so it has to be released before the record that
    // holds the only pointer to it.
    if (p->expat) XML_ParserFree(p->expat);
    p->expat = nullptr;
    moduleKernel->poolFree(p->header.pool, p);
    return VX_OK;
}

ParserRecord *asParser(VXExmlParser *parser) {
    auto *p = reinterpret_cast<ParserRecord *>(parser);
    if (!p || !vxStandardIsA(p, VX_EXML_PARSER_TYPE)) return nullptr;
    return p;
}

VXExmlParser *createParser(vxexmlInstance *inst, const vxExmlConfiguration *config,
                           vxmkPool *pool, const char *name) noexcept {
    // The callbacks read p->handler without a null check, so a parser cannot exist without one.
    // Its single entries may be null, and those events are then skipped.
    if (!config || !config->handler) return nullptr;
    // Expat hands out names and text in UTF-8 here, so no other output encoding can be granted.
    if ((config->textEncoding != 0 && config->textEncoding != VX_ENC_UTF8) ||
        (config->nameEncoding != 0 && config->nameEncoding != VX_ENC_UTF8))
        return nullptr;
    bool known = false;
    const char *encoding = expatEncoding(config->inputEncoding, &known);
    if (!known) return nullptr;
    if (!pool) pool = inst ? inst->header.pool : nullptr;
    if (!pool) return nullptr;

    auto *p = static_cast<ParserRecord *>(
        moduleKernel->poolAlloc(pool, sizeof(ParserRecord), VX_ALLOC_ZERO));
    if (!p) return nullptr;
    // Zeroed memory is not enough: Utf8Check needs its initializers, since a firstBad of 0 would
    // mean a bad sequence at the very first byte.
    new (p) ParserRecord{};
    vxObjectInit(&p->header, VX_EXML_PARSER_TYPE, parserDestroy, pool);
    p->handler = config->handler;
    // Without a context the handler's own address is passed, so a caller can embed the handler in
    // a larger object and find its way back.
    p->context = config->context ? config->context : config->handler;
    p->inputEncoding = config->inputEncoding;
    p->flags = config->flags;
    p->localNames = config->namespaceMode == VX_EXML_NS_LOCAL ? 1 : 0;
    p->separator = config->namespaceSeparator && config->namespaceSeparator[0]
                       ? config->namespaceSeparator[0]
                       : '/';
    p->state = State::Open;
    if (name) {
        std::strncpy(p->name, name, sizeof p->name - 1);
        // strncpy writes no terminator when the name has 63 or more characters, so a longer name
        // is cut to 63 and closed here.
        p->name[sizeof p->name - 1] = '\0';
    }

    // In namespace mode Expat joins URI, separator and local name, and localPart removes the
    // front. Otherwise names keep their prefix as written, such as "x:item".
    p->expat = p->localNames ? XML_ParserCreateNS(encoding, p->separator)
                             : XML_ParserCreate(encoding);
    if (!p->expat) {
        moduleKernel->poolFree(pool, p);
        return nullptr;
    }
    XML_SetUserData(p->expat, p);
    XML_SetElementHandler(p->expat, onStart, onEnd);
    XML_SetCharacterDataHandler(p->expat, onText);
    XML_SetStartDoctypeDeclHandler(p->expat, onDoctype);
    XML_SetEntityDeclHandler(p->expat, onEntityDecl);
    XML_SetExternalEntityRefHandler(p->expat, onExternalEntity);
    XML_SetParamEntityParsing(p->expat, XML_PARAM_ENTITY_PARSING_NEVER);
    return reinterpret_cast<VXExmlParser *>(p);
}

// Sets state and status only; the place must already have been stored, by stopWith or by parse.
vxStatus fail(ParserRecord *p, vxStatus status) {
    p->state = State::Failed;
    p->failure = status;
    return status;
}

vxStatus parse(vxexmlInstance *, VXExmlParser *parser, const void *data, uint64_t length,
               uint32_t more) noexcept {
    ParserRecord *p = asParser(parser);
    if (!p) return VX_E_INVALID;
    if (p->state == State::Failed) return p->failure;
    if (p->state == State::Done) return VX_E_ENDOFDATA;
    // Null data is fine with length 0, which lets a caller end the document without more bytes. A
    // rejected call leaves the parser open.
    if (!data && length) return VX_E_INVALID;

    const bool last = more == 0;
    const auto *bytes = static_cast<const char *>(data);
    constexpr uint64_t kStep = 1u << 30;  // Expat takes int lengths
    // The body runs at least once, so an empty last piece still reaches Expat. A last piece of 2.5
    // GiB goes in as 1, 1 and 0.5 GiB, and only the third step is final.
    do {
        const uint64_t n = length > kStep ? kStep : length;
        const bool final = last && n == length;
        // Runs before XML_Parse so that firstBad is known if Expat fails on this step. Other
        // encodings, including 0, are left to Expat.
        if (p->inputEncoding == VX_ENC_UTF8) {
            if (n) p->utf8.feed(reinterpret_cast<const unsigned char *>(bytes), n);
            if (final) p->utf8.finish();
        }
        if (XML_Parse(p->expat, bytes, static_cast<int>(n), final ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            // Tested before the error code, because after a stop Expat only says that it was
            // aborted, while the real status is in p->failure.
            if (p->stopped) return fail(p, p->failure);
            vxStatus status = mapError(p, XML_GetErrorCode(p->expat));
            p->failLine = clampPlace(XML_GetCurrentLineNumber(p->expat));
            p->failColumn = clampPlace(XML_GetCurrentColumnNumber(p->expat) + 1);
            return fail(p, status);
        }
        if (p->stopped) return fail(p, p->failure);  // stopped on the last event
        if (bytes) bytes += n;
        length -= n;
    } while (length);
    if (last) p->state = State::Done;
    return VX_OK;
}

int32_t line(vxexmlInstance *, VXExmlParser *parser) noexcept {
    ParserRecord *p = asParser(parser);
    if (!p) return 0;
    // Before a failure the place is Expat's current one, so a handler may ask for it during a
    // callback. An invalid handle gives 0, which is no real line.
    if (p->state == State::Failed) return p->failLine;
    return clampPlace(XML_GetCurrentLineNumber(p->expat));
}

int32_t column(vxexmlInstance *, VXExmlParser *parser) noexcept {
    ParserRecord *p = asParser(parser);
    if (!p) return 0;
    if (p->state == State::Failed) return p->failColumn;
    return clampPlace(XML_GetCurrentColumnNumber(p->expat) + 1);
}

}  // namespace

extern "C" VX_EXPORT void *vxexml(vxmkKernel *kernel, vxmkStatus *sink) {
    auto *inst = static_cast<vxexmlInstance *>(
        vxModuleInstanceNew(kernel, sink, "vxexml pool", sizeof(vxexmlInstance),
                            vxInterfaceVersion100, vxModuleInstanceDestroy));
    if (!inst) return nullptr;
    inst->vxExmlCreateParser = createParser;
    inst->vxExmlParse = parse;
    inst->vxExmlLine = line;
    inst->vxExmlColumn = column;
    return inst;
}
