// The HTTP/1.1 wire rules of the client (see wire.h).
#include "wire.h"

#include <cstring>

namespace wbwire {

namespace {

// Both lookups scan these rows from the top and fall back to the end row, so a caller gets a valid
// pointer even for a code that is not listed. The first column counts up without gaps while the
// HTTP codes skip (305 is followed by 307), so one cannot be computed from the other and needs the
// row.
constexpr httpStatusRow kStatusTable[] = {
    {0x8bbff80fu, 100, "100"}, {0x8bbff810u, 101, "101"}, {0x8bbff811u, 200, "200"},
    {0x8bbff812u, 201, "201"}, {0x8bbff813u, 202, "202"}, {0x8bbff814u, 203, "203"},
    {0x8bbff815u, 204, "204"}, {0x8bbff816u, 205, "205"}, {0x8bbff817u, 206, "206"},
    {0x8bbff818u, 300, "300"}, {0x8bbff819u, 301, "301"}, {0x8bbff81au, 302, "302"},
    {0x8bbff81bu, 303, "303"}, {0x8bbff81cu, 304, "304"}, {0x8bbff81du, 305, "305"},
    {0x8bbff81eu, 307, "307"}, {0x8bbff81fu, 400, "400"}, {0x8bbff820u, 401, "401"},
    {0x8bbff821u, 403, "403"}, {0x8bbff822u, 404, "404"}, {0x8bbff823u, 405, "405"},
    {0x8bbff824u, 406, "406"}, {0x8bbff825u, 407, "407"}, {0x8bbff826u, 408, "408"},
    {0x8bbff827u, 409, "409"}, {0x8bbff828u, 410, "410"}, {0x8bbff829u, 411, "411"},
    {0x8bbff82au, 412, "412"}, {0x8bbff82bu, 413, "413"}, {0x8bbff82cu, 414, "414"},
    {0x8bbff82du, 415, "415"}, {0x8bbff82eu, 500, "500"}, {0x8bbff82fu, 501, "501"},
    {0x8bbff830u, 502, "502"}, {0x8bbff831u, 503, "503"}, {0x8bbff832u, 504, "504"},
    {0x8bbff833u, 505, "505"},
    {WBCLIENT_HTTP_OTHER, 0, nullptr},  // end row
};
// The end row is left out of the count because its codeText is null and must not reach the memcmp
// in statusRowForText.
constexpr size_t kStatusRows = sizeof kStatusTable / sizeof kStatusTable[0] - 1;

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The value 0 to 15 of a hexadecimal digit in either case, or -1, which parseChunkSize takes as
// the end of the number.
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Trims the white space that vxU8StringTrim removes.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    // The result is a view into the same memory as the argument, and is empty when the text was
    // all white space.
    return s;
}

// Calls fn for every trimmed member of a comma-separated list.
template <typename Fn>
void forEachMember(std::string_view list, Fn fn) {
    while (true) {
        // Without a further comma, find gives npos and substr then takes the whole remainder, so
        // the last member passes through the same code. Empty members are skipped: "a,, b" yields
        // "a" and "b".
        size_t comma = list.find(',');
        std::string_view member = trim(list.substr(0, comma));
        if (!member.empty()) fn(member);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // strchr also matches the terminating NUL of its string, so c == 0 has to be excluded
    // separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

}  // namespace

// ---- reply codes ----------------------------------------------------------------

const httpStatusRow *statusRowForText(std::string_view code) {
    // The length test comes first because memcmp reads exactly 3 bytes from a view that need not
    // be NUL-terminated.
    if (code.size() == 3)
        for (size_t i = 0; i < kStatusRows; ++i)
            if (std::memcmp(kStatusTable[i].codeText, code.data(), 3) == 0)
                return &kStatusTable[i];
    return &kStatusTable[kStatusRows];
}

const httpStatusRow *statusRowForCode(uint32_t code) {
    for (size_t i = 0; i < kStatusRows; ++i)
        if (kStatusTable[i].httpCode == code) return &kStatusTable[i];
    return &kStatusTable[kStatusRows];
}

const httpStatusRow *statusTable(size_t *count) {
    if (count) *count = kStatusRows;
    return kStatusTable;
}

// ---- status line -------------------------------------------------------------------

vxStatus parseStatusLine(std::string_view line, StatusLine *out) {
    // For "HTTP/1.1 404 Not Found" the first blank is at 8, rest is "404 Not Found" and its blank
    // at 3 leaves "404". A line that ends after the code works too, as npos takes all of rest,
    // while two blanks in a row give an empty code and fail.
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return WBCLIENT_E_STATUS_LINE;
    // Bytes that do not begin with a version are not a reply at all.
    if (line.substr(0, 5) != "HTTP/") return WBCLIENT_E_STATUS_LINE;
    std::string_view rest = line.substr(blank + 1);
    size_t second = rest.find(' ');
    std::string_view code = rest.substr(0, second);
    if (code.size() != 3) return WBCLIENT_E_STATUS_LINE;
    // Filled locally so that *out changes only on success. codeText points into line, so the
    // caller must keep that text alive as long as it uses the result.
    StatusLine s;
    s.codeText = code;
    // Three characters that are not all digits still parse with VX_OK; code then stays -1 and only
    // codeText tells what arrived.
    if (isDigit(code[0]) && isDigit(code[1]) && isDigit(code[2]))
        s.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    s.http10 = line.substr(0, blank) == "HTTP/1.0";
    *out = s;
    return VX_OK;
}

// ---- values ----------------------------------------------------------------------

vxStatus parseContentLength(std::string_view value, int64_t *out) {
    value = trim(value);
    if (value.empty() || !isDigit(value.front())) return WBCLIENT_E_CONTENT_LENGTH;
    uint64_t n = 0;
    for (char c : value) {
        if (!isDigit(c)) break;
        uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, so n * 10 + digit cannot pass INT64_MAX. With n =
        // 922337203685477580 a next digit 7 is accepted (the bound is the same number), but 8
        // lowers the bound by one and is refused.
        if (n > (uint64_t(INT64_MAX) - digit) / 10) return WBCLIENT_E_CONTENT_LENGTH;
        n = n * 10 + digit;
    }
    *out = int64_t(n);
    return VX_OK;
}

vxStatus parseChunkSize(std::string_view line, uint64_t *out) {
    size_t blank = line.find(' ');
    if (blank != std::string_view::npos) line = line.substr(0, blank);
    if (line.empty() || hexValue(line.front()) < 0) return VX_E_FAIL;
    uint64_t n = 0;
    size_t digits = 0;
    for (char c : line) {
        int v = hexValue(c);
        if (v < 0) break;
        // Sixteen digits fill the 64 bits exactly, so the shift below loses nothing. Leading zeros
        // count towards the limit as well.
        if (++digits > 16) return VX_E_FAIL;
        // "1a" gives 1, then (1 << 4) | 10 = 26.
        n = (n << 4) | uint64_t(v);
    }
    *out = n;
    return VX_OK;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool listHasToken(std::string_view list, std::string_view token) {
    bool found = false;
    forEachMember(list, [&](std::string_view m) { found = found || equalsNoCase(m, token); });
    return found;
}

bool listEndsWithToken(std::string_view list, std::string_view token) {
    // Stays empty when the list has no members, which matches no non-empty token. Since empty
    // members are skipped, "gzip, chunked," still ends with "chunked".
    std::string_view last;
    forEachMember(list, [&](std::string_view m) { last = m; });
    // A coding may carry parameters ("chunked;x=1" is not chunked).
    return equalsNoCase(last, token);
}

// ---- what a request may carry -------------------------------------------------

bool validTarget(std::string_view text) {
    // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and fall
    // under the <= 0x20 test. An empty text passes, as for an empty query.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

bool validHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!isTokenChar(c)) return false;
    return true;
}

bool validHeaderValue(std::string_view value) {
    // CR or LF would end the header line early and turn the rest of the value into further lines
    // of the request.
    for (unsigned char c : value)
        if (c == '\r' || c == '\n' || c == 0) return false;
    return true;
}

bool validHost(std::string_view host) {
    if (host.empty()) return false;
    // "/", "?" and "#" end the authority of a URL and "@" separates user information from the
    // host. A colon is allowed, because bracketed IPv6 literals contain it.
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\')
            return false;
    return true;
}

// ---- logging -------------------------------------------------------------------------

bool isSecretHeader(std::string_view name) {
    static constexpr std::string_view kSecret[] = {
        "authorization",
        "proxy-authorization",
        "x-amz-security-token",
        "x-amz-server-side-encryption-customer-key",
        "x-amz-server-side-encryption-customer-key-md5",
        "x-amz-copy-source-server-side-encryption-customer-key",
        "x-amz-copy-source-server-side-encryption-customer-key-md5",
        "set-cookie",
        "cookie",
    };
    for (std::string_view s : kSecret)
        if (equalsNoCase(name, s)) return true;
    return false;
}

std::string loggableHeader(std::string_view name, std::string_view value) {
    std::string out(name);
    out += ": ";
    if (isSecretHeader(name))
        out += "****";
    else
        out += value;
    return out;
}

std::string loggableHeadLine(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::string(line);
    // The name is trimmed for the comparison only; the output below keeps the text before the
    // colon as it arrived.
    std::string_view name = trim(line.substr(0, colon));
    if (!isSecretHeader(name)) return std::string(line);
    return std::string(line.substr(0, colon)) + ": ****";
}

std::string loggableRequestLine(std::string_view line) {
    size_t q = line.find('?');
    if (q == std::string_view::npos) return std::string(line);
    // Searching from q passes over the blank after the method and finds the one before the
    // version. "GET /a?Signature=ab&b=1 HTTP/1.1" becomes "GET /a?Signature=****&b=1 HTTP/1.1".
    size_t end = line.find(' ', q);
    if (end == std::string_view::npos) end = line.size();
    std::string out(line.substr(0, q + 1));
    std::string_view query = line.substr(q + 1, end - q - 1);
    static constexpr std::string_view kSecretParams[] = {
        "x-amz-signature", "x-amz-security-token", "x-amz-credential", "signature",
        "awsaccesskeyid",
    };
    bool first = true;
    while (true) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        if (!first) out += '&';
        first = false;
        bool secret = false;
        for (std::string_view s : kSecretParams) secret = secret || equalsNoCase(name, s);
        // A parameter without "=" has no value to mask and is copied whole.
        if (secret && eq != std::string_view::npos) {
            out += name;
            out += "=****";
        } else {
            out += pair;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    out += line.substr(end);
    return out;
}

// ---- line assembly ----------------------------------------------------------------

vxStatus LineAssembler::feed(const uint8_t *bytes, size_t length, size_t *used, bool *complete) {
    *complete = false;
    *used = 0;
    // An LF is looked for first, so bytes after it belong to the next line and are neither checked
    // nor taken. For "ab\r\ncd" take is 4 and content is 3 ("ab\r").
    const void *lf = length ? std::memchr(bytes, '\n', length) : nullptr;
    size_t take = lf ? size_t(static_cast<const uint8_t *>(lf) - bytes) + 1 : length;
    size_t content = lf ? take - 1 : take;
    // Check the new bytes: no NUL, and a CR only right before the LF.
    for (size_t i = 0; i < content; ++i) {
        uint8_t c = bytes[i];
        if (c == 0) return WBCLIENT_E_HEAD_LIMIT;
        // The flag outlives the call, so a CR at the end of one piece is judged by the first byte
        // of the next. If that byte is the LF, content is 0, this loop does not run and the line
        // completes normally.
        if (pendingCr_) return WBCLIENT_E_HEAD_LIMIT;  // CR not followed by LF
        if (c == '\r') pendingCr_ = true;
    }
    // pendingCr_ holds when the last content byte is a CR; it is dropped at the LF.
    if (line_.size() + content > limit_ + 1) return WBCLIENT_E_HEAD_LIMIT;
    // Appended only after all checks, so a failed feed adds nothing to the line and reports *used
    // as 0.
    line_.append(reinterpret_cast<const char *>(bytes), content);
    *used = take;
    if (lf) {
        // The CR was appended as content, possibly by an earlier call, and is removed here. The
        // finished line stays in line_, so the assembler needs reset() before it can collect
        // another.
        if (pendingCr_) line_.pop_back();
        pendingCr_ = false;
        *complete = true;
    }
    return VX_OK;
}

// ---- reply heads ---------------------------------------------------------------------

void HeadParser::reset() {
    // trailers_ is kept, so a reset parser reads the same kind of section again.
    started_ = false;
    bytes_ = 0;
    statusLine_.clear();
    fields_.clear();
}

vxStatus HeadParser::addLine(std::string_view line, size_t lineEndBytes, bool *done) {
    *done = false;
    // Counted before anything else, so that skipped empty lines and continuation lines also use up
    // the WBCLIENT_MAX_HEAD allowance.
    bytes_ += line.size() + lineEndBytes;
    if (bytes_ > WBCLIENT_MAX_HEAD) return WBCLIENT_E_HEAD_LIMIT;
    // A trailer section skips this branch, so its first line is already a field, or ends the
    // section when empty.
    if (!started_ && !trailers_) {
        if (line.empty()) return VX_OK;  // line ends before the status line
        started_ = true;
        statusLine_.assign(line);
        return VX_OK;
    }
    started_ = true;
    if (line.empty()) {
        *done = true;
        return VX_OK;
    }
    if (isBlank(line.front())) {
        // A continuation of the previous field's value.
        std::string_view more = trim(line);
        // A continuation right after the status line, or at the start of a trailer section, has no
        // field to join.
        if (fields_.empty()) return WBCLIENT_E_HEAD_LIMIT;
        if (!more.empty()) {
            std::string &value = fields_.back().value;
            if (!value.empty()) value += ' ';
            value.append(more);
        }
        return VX_OK;
    }
    if (fields_.size() >= WBCLIENT_MAX_HEADERS) return WBCLIENT_E_HEAD_LIMIT;
    size_t colon = line.find(':');
    HeaderField f;
    // Without a colon, substr(0, npos) makes the whole line the name.
    f.name.assign(trim(line.substr(0, colon)));
    if (colon != std::string_view::npos) f.value.assign(trim(line.substr(colon + 1)));
    fields_.push_back(std::move(f));
    return VX_OK;
}

HeadInfo HeadParser::info() const {
    HeadInfo h;
    for (const HeaderField &f : fields_) {
        if (equalsNoCase(f.name, "Connection")) {
            // The Connection flags are only ever raised, so "close" on one line and "keep-alive"
            // on another sets both; planBody lets close win.
            if (listHasToken(f.value, "close")) h.connectionClose = true;
            if (listHasToken(f.value, "keep-alive")) h.connectionKeepAlive = true;
        } else if (equalsNoCase(f.name, "Transfer-Encoding")) {
            h.hasTransferEncoding = true;
            // Each Transfer-Encoding line overwrites the answer of the one before, because the
            // last coding across all lines decides: "chunked" followed by a "gzip" line is not
            // chunked.
            h.chunked = listEndsWithToken(f.value, "chunked");
        } else if (equalsNoCase(f.name, "Content-Length")) {
            int64_t n = 0;
            vxStatus st = parseContentLength(f.value, &n);
            if (st != VX_OK) {
                // An error is recorded rather than returned, since the length may turn out not to
                // matter. Nothing clears it, so a later well-formed Content-Length cannot hide it.
                h.contentLengthStatus = st;
            } else if (h.hasContentLength && n != h.contentLength) {
                h.contentLengthStatus = WBCLIENT_E_CONTENT_LENGTH;  // two different lengths
            } else {
                // The same length repeated ends up here too and is accepted.
                h.contentLength = n;
            }
            h.hasContentLength = true;
        }
    }
    return h;
}

// ---- the body decision -------------------------------------------------------------

vxStatus planBody(int code, bool head, bool http10, bool expectRefused, const HeadInfo &info,
                  BodyPlan *out) {
    BodyPlan p;
    // HTTP/1.0 closes unless keep-alive was named; later versions stay open unless close was
    // named. The branches below can only add a reason to close.
    p.close = info.connectionClose || (http10 && !info.connectionKeepAlive) || expectRefused;
    // Checked before any framing header: a HEAD reply with "Content-Length: 500" carries no such
    // bytes, and waiting for them would stall. An unusable length is no error here either.
    if (head || (code >= 100 && code < 200) || code == 204 || code == 304) {
        if (code == 101) p.close = true;  // the connection no longer speaks HTTP
        p.kind = BodyKind::None;
    } else if (info.hasTransferEncoding) {
        if (info.chunked) {
            p.kind = BodyKind::Chunked;
            if (info.hasContentLength) p.close = true;  // both framings: trust neither again
        } else {
            // Without a final chunked coding nothing marks the end of the body except the end of
            // the stream.
            p.kind = BodyKind::UntilClose;
            p.close = true;
        }
    } else if (info.hasContentLength) {
        // Reached only when the length frames the body, so a bad Content-Length beside a
        // Transfer-Encoding does not fail the reply.
        if (info.contentLengthStatus != VX_OK) return info.contentLengthStatus;
        // A length of 0 needs no reading and leaves the connection reusable.
        p.kind = info.contentLength ? BodyKind::Length : BodyKind::None;
        p.length = info.contentLength;
    } else {
        p.kind = BodyKind::UntilClose;
        p.close = true;
    }
    *out = p;
    return VX_OK;
}

// ---- URLs --------------------------------------------------------------------------

vxStatus parseUrl(std::string_view url, UrlParts *out) {
    if (url.empty()) return VX_E_INVALID;
    size_t colon = url.find(':');
    if (colon == std::string_view::npos) return VX_E_INVALID;
    std::string_view scheme = url.substr(0, colon);
    // The views in the result point into url, apart from the default path, which is a literal; url
    // must outlive them.
    UrlParts u;
    if (scheme.size() == 4 && equalsNoCase(scheme, "http"))
        u.tls = false;
    else if (scheme.size() == 5 && equalsNoCase(scheme, "https"))
        u.tls = true;
    else
        return VX_E_INVALID;
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return VX_E_INVALID;
    rest.remove_prefix(2);
    size_t cut = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, cut);
    u.path = "/";
    if (cut != std::string_view::npos) {
        if (rest[cut] == '/') {
            std::string_view tail = rest.substr(cut);
            size_t q = tail.find('?');
            u.path = tail.substr(0, q);
            if (q != std::string_view::npos) {
                u.hasQuery = true;
                u.query = tail.substr(q + 1);
            }
        } else {
            u.hasQuery = true;
            u.query = rest.substr(cut + 1);
        }
    }
    // Also guards the front() call below, which needs at least one character.
    if (authority.empty()) return VX_E_INVALID;
    // An IPv6 literal keeps its brackets: "[::1]:8080".
    size_t portColon = authority.find(':');
    if (authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return VX_E_INVALID;
        // The first colon would lie inside the address, so the search restarts at the bracket. In
        // "[::1]:8080" close is 4 and the port colon 5; anything else after the bracket is
        // refused.
        portColon = authority.find(':', close);
        if (portColon != std::string_view::npos && portColon != close + 1) return VX_E_INVALID;
        if (portColon == std::string_view::npos && close + 1 != authority.size())
            return VX_E_INVALID;
    }
    if (portColon != std::string_view::npos) {
        u.host = authority.substr(0, portColon);
        std::string_view portText = authority.substr(portColon + 1);
        if (portText.empty()) return VX_E_INVALID;
        if (!isDigit(portText.front())) return VX_E_FAIL;
        uint32_t port = 0;
        for (char c : portText) {
            if (!isDigit(c)) break;
            port = port * 10 + uint32_t(c - '0');
            // Tested after every digit, so port is at most 65535 before the next step and the
            // 32-bit product cannot overflow, however long the text.
            if (port > 65535) return VX_E_INVALID;
        }
        u.port = uint16_t(port);
    } else {
        // Without a colon the port stays WBCLIENT_DEFAULT_PORT, for "https" as well as "http".
        u.host = authority;
    }
    if (!validHost(u.host)) return VX_E_INVALID;
    *out = u;
    return VX_OK;
}

}  // namespace wbwire
