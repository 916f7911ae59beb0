// wire.h - the HTTP/1.1 wire rules of the client as pure functions over
// (pointer, length) views: the reply-code table, status lines, header lines
// and reply heads, the body decision, Content-Length and chunk-size values,
// URLs, the checks on what a request may carry, and the masking of secrets
// in logged lines.  No kernel, no socket, no allocation beyond std::string;
// the connection code in this folder drives them, and the tests feed them
// directly (whole, byte by byte and in random splits).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wbclient.h"

namespace wbwire {

// ---- reply codes ---------------------------------------------------------------
// The row whose code text equals the 3 characters (byte by byte), or the end
// row { WBCLIENT_HTTP_OTHER, 0, none }.  Rows live in one constant table.
const httpStatusRow *statusRowForText(std::string_view code);
// The row of a numeric code (the end row when it has none).
const httpStatusRow *statusRowForCode(uint32_t code);
// The table itself and its row count (the end row not counted).
const httpStatusRow *statusTable(size_t *count);

// ---- status line ---------------------------------------------------------------
struct StatusLine {
    std::string_view codeText;  // the 3 characters after the first blank
    int code = -1;              // their value when all three are digits, else -1
    bool http10 = false;        // the version is "HTTP/1.0"
};
// The code is the text after the first blank up to the second blank (or the
// end).  WBCLIENT_E_STATUS_LINE without a blank, with a code that is not
// 3 characters long, or when the line does not begin with "HTTP/".
vxStatus parseStatusLine(std::string_view line, StatusLine *out);

// ---- values ----------------------------------------------------------------------
// Content-Length: the decimal run of digits at the start of the (trimmed)
// value, text after the run ignored.  WBCLIENT_E_CONTENT_LENGTH when the
// value does not start with a digit or the number exceeds 2^63-1.
vxStatus parseContentLength(std::string_view value, int64_t *out);

// Chunk-size line: cut at the first blank, then the run of hexadecimal
// digits at its start (";" extensions after it ignored).  VX_E_FAIL for an
// empty line, a line that does not start with a hexadecimal digit, or more
// than 16 digits.
vxStatus parseChunkSize(std::string_view line, uint64_t *out);

// Comma-separated token lists (Connection, Transfer-Encoding): true when a
// member equals token ignoring ASCII case / when the last member does.
bool listHasToken(std::string_view list, std::string_view token);
bool listEndsWithToken(std::string_view list, std::string_view token);

// ASCII case-insensitive equality.
bool equalsNoCase(std::string_view a, std::string_view b);

// ---- what a request may carry -----------------------------------------------
// A request target (path or query): no blank, no control character, no DEL.
bool validTarget(std::string_view text);
// A header name: a non-empty token (letters, digits and !#$%&'*+-.^_`|~).
bool validHeaderName(std::string_view name);
// A header value: no CR, LF or NUL.
bool validHeaderValue(std::string_view value);
// A host name or address literal: not empty, no blank or control character,
// none of "/?#@" and no "\".
bool validHost(std::string_view host);

// ---- logging ---------------------------------------------------------------------
// True for headers whose values are secrets: Authorization,
// Proxy-Authorization, security tokens and customer-key material.
bool isSecretHeader(std::string_view name);
// "name: value", or "name: ****" for a secret header.
std::string loggableHeader(std::string_view name, std::string_view value);
// A raw head line as it may be logged: a secret header's value masked.
std::string loggableHeadLine(std::string_view line);
// A request line with the values of signature and token query parameters
// masked.
std::string loggableRequestLine(std::string_view line);

// ---- line assembly ---------------------------------------------------------------
// Collects one line from bytes fed in any pieces.  A line ends at LF; a CR
// right before it is dropped.  A NUL byte, a CR anywhere else, or a line
// longer than limit bytes fails the line with WBCLIENT_E_HEAD_LIMIT.
class LineAssembler {
public:
    explicit LineAssembler(size_t limit = WBCLIENT_MAX_LINE) : limit_(limit) {}
    // Takes bytes up to and including the line's LF: *used gets how many
    // were taken, *complete whether the line ended.
    vxStatus feed(const uint8_t *bytes, size_t length, size_t *used, bool *complete);
    std::string_view line() const { return line_; }
    void reset() {
        line_.clear();
        pendingCr_ = false;
    }

private:
    size_t limit_;
    std::string line_;
    bool pendingCr_ = false;
};

// ---- reply heads -----------------------------------------------------------------
struct HeaderField {
    std::string name;   // trimmed
    std::string value;  // trimmed
};

// What the head says about the body and the connection, gathered over every
// header line (repeated headers included).
struct HeadInfo {
    bool connectionClose = false;      // a Connection member "close"
    bool connectionKeepAlive = false;  // a Connection member "keep-alive"
    bool hasTransferEncoding = false;
    bool chunked = false;              // the last transfer coding is "chunked"
    bool hasContentLength = false;
    vxStatus contentLengthStatus = 0;  // WBCLIENT_E_CONTENT_LENGTH when unusable
    int64_t contentLength = 0;
};

// Collects the lines of one reply head (or of a trailer section): empty
// lines before the status line are skipped, the first empty line after it
// ends the head.  Header lines split at the first ":" (a line without one
// is a name with an empty value); a line that starts with a blank or tab
// continues the previous value (joined with one blank).  At most
// WBCLIENT_MAX_HEADERS header lines and WBCLIENT_MAX_HEAD bytes.
class HeadParser {
public:
    // trailers: no status line; the section ends at the first empty line.
    explicit HeadParser(bool trailers = false) : trailers_(trailers) {}
    // One line without its line end; lineEndBytes is 1 or 2 (for the byte
    // count).  *done is set once the head is complete.
    vxStatus addLine(std::string_view line, size_t lineEndBytes, bool *done);
    const std::string &statusLine() const { return statusLine_; }
    const std::vector<HeaderField> &fields() const { return fields_; }
    HeadInfo info() const;
    void reset();

private:
    bool trailers_;
    bool started_ = false;
    size_t bytes_ = 0;
    std::string statusLine_;
    std::vector<HeaderField> fields_;
};

// ---- the body decision -----------------------------------------------------------
enum class BodyKind { None, Length, Chunked, UntilClose };
struct BodyPlan {
    BodyKind kind = BodyKind::None;
    int64_t length = 0;      // BodyKind::Length
    bool close = false;      // the connection cannot be used after this reply
};
// code: the numeric reply code (-1 when not numeric); head: the request was
// HEAD; http10: the reply's version is 1.0; expectRefused: the request asked
// for 100-continue and this final reply came before its body was sent.
// A reply to HEAD, any 1xx, 204 and 304 has no body; otherwise chunked wins
// over Content-Length (the connection then closes after the reply), a
// Content-Length is used as it is, and with neither the body runs to the
// end of the stream.  WBCLIENT_E_CONTENT_LENGTH when the length is needed
// and unusable.
vxStatus planBody(int code, bool head, bool http10, bool expectRefused, const HeadInfo &info,
                  BodyPlan *out);

// ---- URLs ------------------------------------------------------------------------
struct UrlParts {
    bool tls = false;
    std::string_view host;
    uint16_t port = WBCLIENT_DEFAULT_PORT;
    std::string_view path;      // "/" when the URL has none
    bool hasQuery = false;
    std::string_view query;     // text after "?", may be empty
};
// "http" or "https" (any case), "//", authority, optional path and query.
// VX_E_INVALID for a malformed URL (bad scheme, no "//", empty host, empty
// port text, a port above 65535 or a host that validHost refuses);
// VX_E_FAIL for a port text that does not start with a digit.
vxStatus parseUrl(std::string_view url, UrlParts *out);

}  // namespace wbwire
