// The texts of the statuses of our own platform: the kernel, its services
// (vxitcp, vxexml, vxinstance, vxels), the secure socket module, the HTTP
// client and the file engine.  The message service answers them for every
// code outside the message table module's range (which k5r8en serves).
//
// One row per code: {code, identifier, text}.  A text is a format of the
// kernel's formatter; only the file engine's rows take an insert ("%s", the
// path or the system's text the engine raises them with).  Texts that a user
// reads after a failed command say what went wrong in words a user knows;
// the host and port of a failed connection are not known here and come with
// the failure's own text (the S3 connection's last error text).
#pragma once

#include "tlspipe.h"
#include "vx/vxels.h"
#include "vx/vxexml.h"
#include "vx/vxinstance.h"
#include "vx/vxitcp.h"
#include "vx/vxmk.h"
#include "vxioe.h"
#include "wbclient.h"

namespace vxmk {

// An aggregate filled by position: each row macro below, and each row written out by hand, gives
// the code, then the identifier, then the text, so reordering these members means changing all of
// them together. The two pointers refer to string literals, which live as long as the program, so
// a row owns nothing, can be copied freely and must never have its strings freed.
struct MessageRow {
    // The value a row is looked up by. For HTTP rows it is not the HTTP number, nor a fixed offset
    // from it: the codes run on without gaps while the numbers jump, so 206 has 0x8bbff817, 300
    // has 0x8bbff818, 305 has 0x8bbff81d and 307 has 0x8bbff81e. Brace initialization rejects a
    // constant that does not fit vxStatus, so such a code stops the build instead of being cut.
    vxStatus code;
    // A narrow string, unlike the UTF-16 text beside it, so swapping the two in a row does not
    // compile. Where a macro makes it from the constant's own spelling, renaming the constant
    // changes this string as well.
    const char *identifier;
    // Because the text is used as a format, its inserts must agree with what the raising code
    // passes. Besides the file engine's rows, four kernel rows hold a "%s": VX_E_NOMODULE,
    // VX_E_BADMODULE, VX_E_BADVERSION and VX_E_MODULEFAILED. loadExtension raises those with the
    // module name as a char16_t string. It raises VX_E_NOMEM with no insert at all, so a "%s"
    // added to that row would ask for an argument nobody passed.
    const char16_t *text;
};

// The # operator takes its argument unexpanded, so even if an id is itself a macro the identifier
// is its name and not its value, while the first use still yields the value. VX_E_FAIL thus gives
// {VX_E_FAIL, "VX_E_FAIL", text}. The text must bring its own u prefix, and the caller writes the
// comma after the row. The row macros are undefined again after the table, so new rows have to go
// inside it.
#define VXMK_ROW(id, text) {id, #id, text}
// Builds both strings by joining adjacent literals: n = 404 with reason "Not Found" gives the
// identifier "WBCLIENT_HTTP_404" and the text u"HTTP 404 Not Found". One u prefix makes the whole
// joined text UTF-16, so the reason is passed without it. n must be the bare number, since its
// spelling ends up in both strings, and the reason must be a literal, as a pointer cannot be
// joined. The identifier is only a string here, so no constant of that name is needed.
#define VXMK_HTTP_ROW(n, code, reason) {code, "WBCLIENT_HTTP_" #n, u"HTTP " #n " " reason}
// Handed by name to VXIOE_STATUS_TABLE, which calls it with the identifier first; the code and the
// identifier change places here to fit MessageRow. The empty u"" turns a plain literal into UTF-16
// when the two are joined. Unlike the other two row macros this one ends in a comma, because the
// expanded table stands in the initializer as one piece with no place for the caller to put commas
// between its rows.
#define VXMK_IOE_ROW(id, code, text) {code, #id, u"" text},

// Being inline, the table is one object shared by every source file that includes this header, and
// being constexpr it is built at compile time and needs no start-up order. Rows are grouped by
// component, and the compiler checks neither the order of the codes nor that each occurs once, so
// a search must not rely on sorted codes and a new code has to be compared with the existing ones
// by hand. Rows with a literal number carry their identifier as a hand-written string, which must
// be kept right by hand too.
inline constexpr MessageRow kMessageRows[] = {
    // ---- the kernel ------------------------------------------------------------
    VXMK_ROW(VX_OK, u"Success."),
    VXMK_ROW(VX_E_NOMEM, u"Out of memory."),
    VXMK_ROW(VX_E_INVALID, u"Invalid argument."),
    VXMK_ROW(VX_E_NOTAVAIL, u"Not available."),
    VXMK_ROW(VX_E_FAIL, u"The operation failed."),
    VXMK_ROW(VX_E_ENDOFDATA, u"End of data."),
    VXMK_ROW(VX_E_TIMEOUT, u"The wait ran out of time."),
    VXMK_ROW(VX_E_TEXTCUT, u"The text was cut at the capacity of the buffer."),
    VXMK_ROW(VX_E_NOMESSAGE, u"No message exists for the status code."),
    VXMK_ROW(VX_E_NOTFOUND, u"Not found."),
    VXMK_ROW(VX_E_NOMODULE, u"The module %s could not be found."),
    VXMK_ROW(VX_E_BADMODULE, u"The module %s does not provide the framework exports."),
    VXMK_ROW(VX_E_BADVERSION, u"The module %s was built for another framework version."),
    VXMK_ROW(VX_E_MODULEFAILED, u"The module %s could not be started."),
    VXMK_ROW(VX_E_BUFSMALL, u"The buffer is too small."),
    VXMK_ROW(VX_E_NONLS, u"No language support is available."),
    VXMK_ROW(VX_E_UTF8_NOROOM, u"There is no room for the output."),
    VXMK_ROW(VX_E_UTF8_BAD, u"A bad character sequence was replaced."),
    VXMK_ROW(VX_E_CONV_SUBST, u"A character was replaced in the conversion."),
    VXMK_ROW(VX_E_UTF8_CUT, u"A character sequence was cut short."),

    // ---- the TCP service ---------------------------------------------------------
    VXMK_ROW(VX_ITCP_E_SOCKET, u"A network operation failed."),
    VXMK_ROW(VX_ITCP_WANT_WRITE, u"The TLS engine must send before it can go on."),
    VXMK_ROW(VX_ITCP_WANT_READ, u"The TLS engine must receive before it can go on."),
    {0x803fd067u, "VX_ITCP_E_STATUS", u"The network connection reported a failure."},
    VXMK_ROW(VX_ITCP_E_TLS_VERIFY,
             u"The server's TLS certificate was refused (it has expired, is not valid yet or "
             u"may not be used for a server)."),
    VXMK_ROW(VX_ITCP_E_TLS_HANDSHAKE, u"The TLS handshake with the server failed."),
    VXMK_ROW(VX_ITCP_E_TLS_NOHOST,
             u"A TLS connection needs a host name to check the server's certificate against."),
    VXMK_ROW(VX_ITCP_E_TLS_CONFIG,
             u"A TLS option is unknown, has a bad value or names a file that cannot be used."),
    VXMK_ROW(VX_ITCP_E_TLS_UNTRUSTED,
             u"The server's TLS certificate is not trusted: it is self-signed or signed by an "
             u"unknown authority (a private authority can be trusted through SSL_CERT_FILE)."),
    VXMK_ROW(VX_ITCP_E_TLS_NAME,
             u"The server's TLS certificate was issued for another host name."),
    VXMK_ROW(VX_ITCP_E_TLS_NOTTLS,
             u"The server did not answer with TLS: the port may serve plain HTTP."),

    // ---- the XML service, the configuration reader, command pipes ------------------
    VXMK_ROW(VX_EXML_E_SYNTAX, u"The XML document is not well-formed."),
    VXMK_ROW(VX_EXML_E_TRUNCATED, u"The XML document ends before it is complete."),
    VXMK_ROW(VX_EXML_E_ENCODING,
             u"The XML document holds bytes that are not valid in its encoding."),
    VXMK_ROW(VX_EXML_E_DTD, u"The XML document has a document type declaration, which is refused."),
    VXMK_ROW(VX_EXML_E_ENTITY,
             u"The XML document uses an undefined entity or a bad character reference."),
    VXMK_ROW(VX_CONFIG_E_NOSECTION, u"A section header of the configuration file has no name."),
    VXMK_ROW(VX_CONFIG_E_BADLINE,
             u"A line of the configuration file is neither a section header nor a setting of "
             u"the form name=value."),
    VXMK_ROW(VXELS_E_SPAWN, u"The command shell could not be started."),
    VXMK_ROW(VXELS_E_NOTPIPED, u"The command's stream is not connected to the caller."),
    VXMK_ROW(VXELS_E_CLOSED, u"The command's stream was already ended."),
    VXMK_ROW(VXELS_E_BROKENPIPE, u"The command no longer reads its input."),
    VXMK_ROW(VXELS_E_RUNNING, u"The command has not ended yet."),
    VXMK_ROW(VXELS_E_SYSTEM, u"A pipe to the command failed."),
    VXMK_ROW(VXELS_E_NOSTATUS, u"The command ended but its exit status was lost."),

    // ---- the secure socket ----------------------------------------------------------
    VXMK_ROW(TLSPIPE_DESTADDRREQ, u"The network operation needs a destination address."),
    VXMK_ROW(TLSPIPE_MSGSIZE, u"The network message is too long."),
    VXMK_ROW(TLSPIPE_PROTOTYPE, u"The network protocol does not fit the socket."),
    VXMK_ROW(TLSPIPE_NOPROTOOPT, u"The network protocol option is not known."),
    VXMK_ROW(TLSPIPE_PROTONOSUPPORT, u"The network protocol is not supported."),
    VXMK_ROW(TLSPIPE_SOCKTNOSUPPORT, u"The socket type is not supported."),
    VXMK_ROW(TLSPIPE_OPNOTSUPP, u"The network operation is not supported."),
    VXMK_ROW(TLSPIPE_PFNOSUPPORT, u"The network protocol family is not supported."),
    VXMK_ROW(TLSPIPE_AFNOSUPPORT, u"The network address family is not supported."),
    VXMK_ROW(TLSPIPE_ADDRINUSE, u"The network address is already in use."),
    VXMK_ROW(TLSPIPE_ADDRNOTAVAIL, u"The network address is not available on this machine."),
    VXMK_ROW(TLSPIPE_NETDOWN, u"The network is down."),
    VXMK_ROW(TLSPIPE_NETUNREACH, u"The network of the server cannot be reached."),
    VXMK_ROW(TLSPIPE_NETRESET, u"The network dropped the connection."),
    VXMK_ROW(TLSPIPE_CONNABORTED, u"The connection was aborted on this machine."),
    VXMK_ROW(TLSPIPE_CONNRESET,
             u"The server closed or reset the connection before it answered."),
    VXMK_ROW(TLSPIPE_NOBUFS, u"The system has no buffer space left for the connection."),
    VXMK_ROW(TLSPIPE_ISCONN, u"The socket is already connected."),
    VXMK_ROW(TLSPIPE_NOTCONN, u"The socket is not connected."),
    VXMK_ROW(TLSPIPE_SHUTDOWN, u"The connection was already shut down."),
    VXMK_ROW(TLSPIPE_CONNREFUSED, u"The connection was refused: no server listens on that port."),
    VXMK_ROW(TLSPIPE_TIMEDOUT, u"The server did not answer in time."),
    VXMK_ROW(TLSPIPE_HOSTDOWN, u"The server is down."),
    VXMK_ROW(TLSPIPE_HOSTUNREACH, u"The server cannot be reached."),
    VXMK_ROW(TLSPIPE_ACCEPT_TLS, u"The TLS handshake of an accepted connection failed."),
    VXMK_ROW(TLSPIPE_ABORTED, u"The operation was stopped while it waited."),
    VXMK_ROW(TLSPIPE_LISTEN_FAILED, u"Listening for connections failed."),
    VXMK_ROW(TLSPIPE_LISTEN_SOCKET, u"The socket to listen on could not be made."),
    VXMK_ROW(TLSPIPE_LISTEN_BIND, u"The port to listen on could not be bound."),
    VXMK_ROW(TLSPIPE_LISTEN_NOPORT, u"No port of the range was free to listen on."),

    // ---- the HTTP client ----------------------------------------------------------------
    VXMK_ROW(WBCLIENT_E_ALREADY_OPEN, u"The HTTP connection is already open."),
    VXMK_ROW(WBCLIENT_E_BODY_LIMIT,
             u"The server's reply is longer than the client takes for it."),
    VXMK_ROW(WBCLIENT_E_NO_SOCKET, u"The network socket could not be made."),
    VXMK_ROW(WBCLIENT_E_SSL_REQUIRED, u"The server takes TLS connections only, and TLS is off."),
    {0x8bbff805u, "WBCLIENT_E_TRANSIENT_1", u"The HTTP connection failed for a moment."},
    VXMK_ROW(WBCLIENT_E_HEAD_LIMIT,
             u"The server's reply head is too long or holds bytes that HTTP does not allow."),
    {0x8bbff807u, "WBCLIENT_E_TRANSIENT_2", u"The HTTP exchange failed for a moment."},
    VXMK_ROW(WBCLIENT_E_STATUS_LINE,
             u"The server's reply does not begin with an HTTP status line."),
    VXMK_ROW(WBCLIENT_E_CONTENT_LENGTH, u"The server's reply has a bad Content-Length."),
    VXMK_ROW(WBCLIENT_E_BUSY, u"The HTTP connection still waits for the reply of a request."),
    VXMK_ROW(WBCLIENT_E_NO_BODY_STATE, u"Body bytes were given while no request takes a body."),
    VXMK_ROW(WBCLIENT_E_NO_REQUEST, u"A reply was read while no request was outstanding."),
    VXMK_ROW(WBCLIENT_E_NO_REPLY, u"A reply body was read before its head."),
    VXMK_ROW(WBCLIENT_E_METHOD, u"The HTTP method is not known."),
    VXMK_HTTP_ROW(100, 0x8bbff80fu, "Continue"),
    VXMK_HTTP_ROW(101, 0x8bbff810u, "Switching Protocols"),
    VXMK_HTTP_ROW(200, 0x8bbff811u, "OK"),
    VXMK_HTTP_ROW(201, 0x8bbff812u, "Created"),
    VXMK_HTTP_ROW(202, 0x8bbff813u, "Accepted"),
    VXMK_HTTP_ROW(203, 0x8bbff814u, "Non-Authoritative Information"),
    VXMK_HTTP_ROW(204, 0x8bbff815u, "No Content"),
    VXMK_HTTP_ROW(205, 0x8bbff816u, "Reset Content"),
    VXMK_HTTP_ROW(206, 0x8bbff817u, "Partial Content"),
    VXMK_HTTP_ROW(300, 0x8bbff818u, "Multiple Choices"),
    VXMK_HTTP_ROW(301, 0x8bbff819u, "Moved Permanently"),
    VXMK_HTTP_ROW(302, 0x8bbff81au, "Found"),
    VXMK_HTTP_ROW(303, 0x8bbff81bu, "See Other"),
    VXMK_HTTP_ROW(304, 0x8bbff81cu, "Not Modified"),
    VXMK_HTTP_ROW(305, 0x8bbff81du, "Use Proxy"),
    VXMK_HTTP_ROW(307, 0x8bbff81eu, "Temporary Redirect"),
    VXMK_HTTP_ROW(400, 0x8bbff81fu, "Bad Request"),
    VXMK_HTTP_ROW(401, 0x8bbff820u, "Unauthorized"),
    VXMK_HTTP_ROW(403, 0x8bbff821u, "Forbidden"),
    VXMK_HTTP_ROW(404, 0x8bbff822u, "Not Found"),
    VXMK_HTTP_ROW(405, 0x8bbff823u, "Method Not Allowed"),
    VXMK_HTTP_ROW(406, 0x8bbff824u, "Not Acceptable"),
    VXMK_HTTP_ROW(407, 0x8bbff825u, "Proxy Authentication Required"),
    VXMK_HTTP_ROW(408, 0x8bbff826u, "Request Timeout"),
    VXMK_HTTP_ROW(409, 0x8bbff827u, "Conflict"),
    VXMK_HTTP_ROW(410, 0x8bbff828u, "Gone"),
    VXMK_HTTP_ROW(411, 0x8bbff829u, "Length Required"),
    VXMK_HTTP_ROW(412, 0x8bbff82au, "Precondition Failed"),
    VXMK_HTTP_ROW(413, 0x8bbff82bu, "Payload Too Large"),
    VXMK_HTTP_ROW(414, 0x8bbff82cu, "URI Too Long"),
    VXMK_HTTP_ROW(415, 0x8bbff82du, "Unsupported Media Type"),
    VXMK_HTTP_ROW(500, 0x8bbff82eu, "Internal Server Error"),
    VXMK_HTTP_ROW(501, 0x8bbff82fu, "Not Implemented"),
    VXMK_HTTP_ROW(502, 0x8bbff830u, "Bad Gateway"),
    VXMK_HTTP_ROW(503, 0x8bbff831u, "Service Unavailable"),
    VXMK_HTTP_ROW(504, 0x8bbff832u, "Gateway Timeout"),
    VXMK_HTTP_ROW(505, 0x8bbff833u, "HTTP Version Not Supported"),
    VXMK_ROW(WBCLIENT_HTTP_OTHER,
             u"The server answered with an HTTP status this client does not know."),
    VXMK_ROW(WBCLIENT_E_BAD_DATE, u"A date sent by the server is not in a form this client reads."),

    // ---- the file engine (its own table: identifier, code, text) ---------------------------
    VXIOE_STATUS_TABLE(VXMK_IOE_ROW)
};

#undef VXMK_ROW
#undef VXMK_HTTP_ROW
#undef VXMK_IOE_ROW

// Total size divided by the size of one row, so the count follows the table by itself, including
// however many rows the file engine's table expands to; valid indexes run from 0 to one less than
// this. The division works only on the array itself: inside a function that received the table as
// a pointer it would measure the pointer, so pass this count along with it.
inline constexpr size_t kMessageRowCount = sizeof kMessageRows / sizeof kMessageRows[0];

}  // namespace vxmk
