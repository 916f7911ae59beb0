/*
 * vxs3error.h - error replies of the service turned into the library's
 * statuses, and the connection's last error text.
 *
 * The error-code table maps the Code of an Error document to one status per
 * code (0x8abfc808..0x8abfc855 and 0x8abfc88d, message identifiers
 * "VXS3_" + the code with "." written "_"); AllAccessDisabled maps to
 * AccessDenied's status.  For InvalidRequest and InvalidArgument a few exact
 * Message texts are consulted first and select a status of their own.  An
 * unknown code gives VX_E_FAIL; an Error document without Code VX_E_INVALID.
 *
 * The last error text of a connection is what the front ends print after a
 * failure: the Message of an Error document, or the whole body of a reply
 * that is not XML.  Bodies are logged and kept only with the echo of the
 * request's signing texts removed (vxs3xml::redactErrorBody).
 */
#ifndef VXS3_ERROR_H
#define VXS3_ERROR_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "vxs3.h"
#include "vxs3xml.h"
#include "vx/vxdictionary.h"

namespace vxs3error {

struct CodeRow {
    std::string_view code;
    vxStatus status;
};
struct MessageRow {
    std::string_view message;
    vxStatus status;
};

/* The tables, in search order (for tests and the message table). */
const CodeRow *codeTable(size_t *count);
const MessageRow *invalidRequestMessages(size_t *count);
const MessageRow *invalidArgumentMessages(size_t *count);

/* The status of a Code and an optional Message (hasMessage 0: none). */
vxStatus statusOfCode(std::string_view code, bool hasMessage, std::string_view message);

/* The reply's own status, replaced by the mapped status when the body is an
 * Error document of Content-Type exactly "application/xml".  Sets the
 * connection's last error text (Message; or the redacted body of a reply
 * that is not XML; cleared without a body).  contentType none: the reply
 * had no Content-Type header. */
vxStatus errorReplyStatus(vxs3Connection *conn, vxStatus replyStatus, const char *contentType,
                          uint64_t contentTypeLength, const void *body, uint64_t length);

/* The services of the XML parsers that the error replies need (no date
 * converters), taken from the library instance. */
vxs3xml::Services xmlServices(vxs3Instance *inst);

}  // namespace vxs3error

/* ---- the library's entry points (C linkage-free, module-internal) ---------- */

/* The mapping alone: VX_E_INVALID without instance or Code. */
vxStatus errorInstanceStatus(const vxs3ErrorInstance *error);

/* Replaces the connection's lastErrorText by the first length bytes of text
 * (none when length is 0 or the string cannot be made). */
void vxs3SetErrorText(vxs3Connection *conn, const char *text, uint64_t length);

/* errorReplyStatus with the Content-Type read from the reply's header
 * dictionary (names matched ignoring case). */
vxStatus errorResponseStatusFor(vxs3Connection *conn, vxDictionaryObject *replyHeaders,
                                vxStatus replyStatus, const void *body, uint64_t length);

#endif /* VXS3_ERROR_H */
