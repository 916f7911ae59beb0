/*
 * vxs3sign.h - AWS Signature Version 4 for the service "s3".
 *
 * Two layers:
 *   - vxs3sign:: the signing core over plain inputs (method, unencoded path,
 *     the caller's query text, a list of headers, dates, region and
 *     credentials).  It keeps every intermediate (canonical URI and query,
 *     canonical request, string to sign, signature, Authorization value) in
 *     a SigningResult that tests read; nothing here allocates from a pool or
 *     calls the kernel.  Digests come through the Digests interface, so the
 *     module hashes with the HTTP client's code and tests with any engine.
 *   - canonicalRequest / hexString: the library's own entry points over the
 *     connection and the header dictionary (vxs3signreq.cpp).
 *
 * One URI encoder serves everything that is signed and everything that is
 * sent: bytes A-Z a-z 0-9 "-" "_" "." "~" stay, "/" stays in paths, every
 * other byte becomes "%" and two upper-case hexadecimal digits.  The
 * canonical query keeps every name=value pair (a name without "=" gets an
 * empty value), each name and value decoded from any %XX the caller wrote and
 * encoded again strictly, sorted by encoded name and then encoded value; it
 * is also the query that is sent.  An empty query is no query.
 *
 * Header names are lower-cased; values are trimmed of blanks and tabs with
 * inner runs folded to one blank.  A value with a control character (other
 * than tab) or DEL, or a name that is not an HTTP token, is refused
 * (VX_E_INVALID): such a header could split the request.
 *
 * Secrets: the secret key only ever sits in a work buffer that is wiped
 * before return; derived keys likewise.  The canonical request kept for
 * logging (loggableCanonicalRequest) leaves out the values of the session
 * token and of the customer-key and customer-key-MD5 headers.  A
 * SigningResult wipes its signature and Authorization value when it goes.
 */
#ifndef VXS3_SIGN_H
#define VXS3_SIGN_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "vx/vxmk.h"
#include "vx/vxstring.h"

namespace vxs3sign {

/* ---- encoding ---------------------------------------------------------------- */

/* 1 for the bytes the encoder keeps as they are (A-Z a-z 0-9 - _ . ~). */
bool isUnreserved(unsigned char byte);

/* Appends the encoded form of bytes; "/" is kept when keepSlash. */
void appendUriEncoded(std::string &out, std::string_view bytes, bool keepSlash);
std::string uriEncode(std::string_view bytes, bool keepSlash);

/* Replaces every "%" followed by two hexadecimal digits by the byte they
 * name; every other byte (a lone "%", "+") stays as it is. */
std::string percentDecode(std::string_view text);

/* The canonical query of the caller's query text (see above); "" for none. */
std::string canonicalQuery(std::string_view query);

/* ---- headers ------------------------------------------------------------------ */

/* 1 when name is a non-empty HTTP token (RFC 9110 tchar). */
bool validHeaderName(std::string_view name);

/* 1 when value holds no control character other than tab, and no DEL. */
bool validHeaderValue(std::string_view value);

/* Trims blanks and tabs and folds inner runs of them to one blank.
 * false (out unchanged) when the value is not valid (validHeaderValue). */
bool canonicalHeaderValue(std::string_view value, std::string &out);

/* Lower-case ASCII copy. */
std::string lowerAscii(std::string_view text);

/* 1 for the names whose values never appear in a logged canonical request:
 * the session token and the customer keys and their MD5 digests (lower-case
 * names). */
bool isSecretHeader(std::string_view lowerName);

/* ---- digests -------------------------------------------------------------------- */
class Digests {
public:
    virtual ~Digests() = default;
    virtual vxStatus sha256(const void *data, size_t length, uint8_t digest[32]) const = 0;
    virtual vxStatus hmacSha256(const void *key, size_t keyLength, const void *message,
                                size_t messageLength, uint8_t digest[32]) const = 0;
};

/* Two lower-case hexadecimal digits per byte. */
std::string hexLower(const void *bytes, size_t length);

/* Overwrites memory in a way the compiler keeps. */
void wipe(void *data, size_t length);
void wipe(std::string &text);

/* ---- signing -------------------------------------------------------------------- */
struct Header {
    std::string name;
    std::string value;
};

struct SigningInput {
    std::string_view method;
    std::string_view path;         /* unencoded; "" means "/"; a missing leading "/" is added */
    std::string_view query;        /* the caller's query text; "" for none */
    bool queryIsCanonical = false; /* true: use query exactly as given (already canonical) */
    std::vector<Header> headers;   /* every header to sign (host included), any case */
    std::string_view payloadHash;  /* x-amz-content-sha256 value */
    std::string_view amzDate;      /* YYYYMMDDTHHMMSSZ */
    std::string_view dateStamp;    /* YYYYMMDD */
    std::string_view region;       /* signing region name */
    std::string_view keyId;
    std::string_view secret;
    std::string_view service = "s3";
};

struct SigningResult {
    std::string canonicalUri;
    std::string canonicalQuery;
    std::vector<Header> canonicalHeaders; /* sorted, names lower-case, values canonical */
    std::string signedHeaders;
    std::string canonicalRequest;
    std::string loggableCanonicalRequest;
    std::string scope;
    std::string stringToSign;
    std::string signature;         /* lower-case hexadecimal */
    std::string authorization;

    SigningResult() = default;
    SigningResult(const SigningResult &) = delete;
    SigningResult &operator=(const SigningResult &) = delete;
    ~SigningResult();
};

/* Signs.  VX_E_INVALID: no host header, two headers whose names differ only
 * in case, an invalid header name or value, a missing date, region, key id,
 * method or payload hash, or a date stamp that is not the first 8 characters
 * of amzDate.  A digest failure is returned as it is. */
vxStatus sign(const SigningInput &input, const Digests &digests, SigningResult &result);

}  // namespace vxs3sign

/* ---- the library's entry points ----------------------------------------------- */
/* A new 8-bit string from pool with two lower-case hexadecimal digits per
 * byte; none when the string cannot be made. */
VXU8String *hexString(vxstringInstance *strings, vxmkPool *pool, const void *bytes,
                      uint64_t length);

#endif /* VXS3_SIGN_H */
