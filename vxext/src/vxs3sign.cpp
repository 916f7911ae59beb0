// vxs3sign: the Signature Version 4 core (canonical request, string to sign,
// key chain, Authorization) and the one URI encoder of the library.
#include "vxs3sign.h"

#include <string.h>

#include <algorithm>
#include <array>

namespace vxs3sign {

namespace {

// Turns a request description into an AWS Signature Version 4 and supplies the URI, header and hex
// helpers that signing builds on. The signing function checks its input, builds the canonical
// request, hashes it into the string to sign, derives the signing key and stores each stage in the
// caller's result, so later stages read what earlier ones filled in. Query text is decoded before
// it is encoded, and header values are folded before they are sorted into the request. Hashing
// goes through the digest object passed in, and the derived keys sit in buffers whose destructors
// wipe them on early returns too.
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Accepts both letter cases, so %2f and %2F decode to the same byte. The -1 tells percentDecode
// that this is no escape and the text has to stay as it is.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }

// A fixed work buffer that is wiped when it goes.
template <size_t N>
struct WipedBytes {
    std::array<uint8_t, N> bytes{};
    ~WipedBytes() { wipe(bytes.data(), bytes.size()); }
};

// "AWS4" + secret, wiped when it goes.
struct WipedKey {
    std::string text;
    ~WipedKey() { wipe(text); }
};

}  // namespace

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '~';
}

void appendUriEncoded(std::string &out, std::string_view bytes, bool keepSlash) {
    out.reserve(out.size() + bytes.size());
    // The byte is taken as unsigned so that values from 0x80 up give a table index of 8 to 15
    // instead of a negative one: 0xE9 becomes %E9. An escaped byte takes three characters, so the
    // string may still grow past the reserve above.
    for (unsigned char c : bytes) {
        if (isUnreserved(c) || (keepSlash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 15]);
        }
    }
}

std::string uriEncode(std::string_view bytes, bool keepSlash) {
    std::string out;
    appendUriEncoded(out, bytes, keepSlash);
    return out;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Two characters must follow the percent sign, so the end of "abc%4" is copied unchanged.
        // Decoding is a single pass: "%2541" gives "%41" and not "A", because the decoded percent
        // sign is never looked at again.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hexValue(static_cast<unsigned char>(text[i + 1]));
            int lo = hexValue(static_cast<unsigned char>(text[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>((hi << 4) | lo));
                i += 2;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string canonicalQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    // The bound is inclusive because start may equal the size, as with an empty query or a
    // trailing "&". After the last part start becomes size + 1, which ends the loop. Empty parts
    // are dropped: "b=2&&a" gives "a=&b=2".
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view part = query.substr(start, end - start);
        if (!part.empty()) {
            // Only the first "=" separates name from value, so "a=b=c" is the name "a" with the
            // value "b=c" and comes out as "a=b%3Dc". Without "=", substr up to npos takes the
            // whole part as the name.
            size_t eq = part.find('=');
            std::string_view name = part.substr(0, eq);
            std::string_view value =
                eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            // Decoding first keeps an escape the caller already wrote from being encoded twice:
            // "%20" turns into a blank and back into "%20", not "%2520". A "+" is not read as a
            // blank and becomes "%2B".
            pairs.emplace_back(uriEncode(percentDecode(name), false),
                               uriEncode(percentDecode(value), false));
        }
        start = end + 1;
    }
    // Sorting has to follow the encoding, since the order is defined over the encoded text. Pairs
    // compare by name and then by value, and repeated pairs are all kept.
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto &[name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += name;
        out.push_back('=');
        out += value;
    }
    return out;
}

bool validHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        // The separate test for zero is needed because strchr also finds the terminator of its
        // list, so a zero byte would pass as ok.
        if (!ok || c == 0) return false;
    }
    return true;
}

bool validHeaderValue(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool canonicalHeaderValue(std::string_view value, std::string &out) {
    if (!validHeaderValue(value)) return false;
    std::string folded;
    folded.reserve(value.size());
    bool pendingBlank = false;
    for (unsigned char c : value) {
        if (isBlank(c)) {
            // A blank is only remembered here and written when another character follows. Leading
            // blanks are dropped because nothing is stored yet, trailing ones because nothing
            // comes after: "  a \t b " becomes "a b".
            pendingBlank = !folded.empty();
            continue;
        }
        if (pendingBlank) folded.push_back(' ');
        pendingBlank = false;
        folded.push_back(static_cast<char>(c));
    }
    out = std::move(folded);
    return true;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isSecretHeader(std::string_view name) {
    return name == "x-amz-security-token" ||
           name == "x-amz-server-side-encryption-customer-key" ||
           name == "x-amz-server-side-encryption-customer-key-md5" ||
           name == "x-amz-copy-source-server-side-encryption-customer-key" ||
           name == "x-amz-copy-source-server-side-encryption-customer-key-md5";
}

std::string hexLower(const void *bytes, size_t length) {
    const auto *b = static_cast<const unsigned char *>(bytes);
    std::string out;
    out.resize(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = kHexLower[b[i] >> 4];
        out[2 * i + 1] = kHexLower[b[i] & 15];
    }
    return out;
}

void wipe(void *data, size_t length) {
    if (data && length) explicit_bzero(data, length);
}

void wipe(std::string &text) {
    // The whole allocation, not only the characters in use.
    if (text.capacity()) wipe(text.data(), text.capacity());
    text.clear();
}

SigningResult::~SigningResult() {
    wipe(signature);
    wipe(authorization);
}

// On failure the result may be partly filled, since each stage is stored as soon as it is made.
// The signature and Authorization value are replaced only after the last digest has succeeded.
vxStatus sign(const SigningInput &in, const Digests &digests, SigningResult &out) {
    // The date stamp enters the scope and the first key step while amzDate enters the string to
    // sign, so the two must name the same day.
    if (in.method.empty() || in.amzDate.size() != 16 || in.dateStamp.size() != 8 ||
        in.amzDate.substr(0, 8) != in.dateStamp || in.region.empty() || in.keyId.empty() ||
        in.payloadHash.empty() || in.service.empty())
        return VX_E_INVALID;

    // Canonical URI: the path, strictly encoded with "/" kept.
    std::string path(in.path);
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    // A percent sign in the path is encoded like other reserved bytes: "/a%20b" would be signed as
    // "/a%2520b". Callers therefore have to pass the path decoded.
    out.canonicalUri = uriEncode(path, true);
    out.canonicalQuery = in.queryIsCanonical ? std::string(in.query) : canonicalQuery(in.query);

    // Canonical headers: lower-case names, folded values, sorted, no twins.
    out.canonicalHeaders.clear();
    out.canonicalHeaders.reserve(in.headers.size());
    for (const Header &h : in.headers) {
        if (!validHeaderName(h.name)) return VX_E_INVALID;
        Header c;
        c.name = lowerAscii(h.name);
        if (!canonicalHeaderValue(h.value, c.value)) return VX_E_INVALID;
        out.canonicalHeaders.push_back(std::move(c));
    }
    std::sort(out.canonicalHeaders.begin(), out.canonicalHeaders.end(),
              [](const Header &a, const Header &b) { return a.name < b.name; });
    bool haveHost = false;
    for (size_t i = 0; i < out.canonicalHeaders.size(); ++i) {
        // Names are lower-case and sorted by now, so twins such as "Host" and "host" are
        // neighbours and one comparison with the previous entry finds them.
        if (i && out.canonicalHeaders[i].name == out.canonicalHeaders[i - 1].name)
            return VX_E_INVALID;
        // An empty host value counts as a missing host.
        if (out.canonicalHeaders[i].name == "host") haveHost = !out.canonicalHeaders[i].value.empty();
    }
    if (!haveHost) return VX_E_INVALID;

    std::string method(in.method);
    // Both texts are built in step and differ only where a secret value is left out; only the full
    // one is hashed.
    std::string lines, logged;
    out.signedHeaders.clear();
    for (const Header &h : out.canonicalHeaders) {
        lines += h.name;
        lines.push_back(':');
        lines += h.value;
        lines.push_back('\n');
        logged += h.name;
        logged.push_back(':');
        logged += isSecretHeader(h.name) ? std::string_view("(left out)")
                                         : std::string_view(h.value);
        logged.push_back('\n');
        if (!out.signedHeaders.empty()) out.signedHeaders.push_back(';');
        out.signedHeaders += h.name;
    }
    std::string head = method + "\n" + out.canonicalUri + "\n" + out.canonicalQuery + "\n";
    // Each header line already ends in a newline, so this leading one makes the empty line that
    // separates the headers from the list of signed names.
    std::string tail = "\n" + out.signedHeaders + "\n" + std::string(in.payloadHash);
    out.canonicalRequest = head + lines + tail;
    out.loggableCanonicalRequest = head + logged + tail;

    out.scope = std::string(in.dateStamp) + "/" + std::string(in.region) + "/" +
                std::string(in.service) + "/aws4_request";

    WipedBytes<32> hash;
    vxStatus st = digests.sha256(out.canonicalRequest.data(), out.canonicalRequest.size(),
                                 hash.bytes.data());
    if (st) return st;
    out.stringToSign = "AWS4-HMAC-SHA256\n" + std::string(in.amzDate) + "\n" + out.scope + "\n" +
                       hexLower(hash.bytes.data(), hash.bytes.size());

    // Key chain: every intermediate key lives in a wiped buffer.
    WipedKey k0;
    // Reserving the full length first keeps the append from reallocating, which would free a block
    // with key text in it before the destructor could wipe it.
    k0.text.reserve(4 + in.secret.size());
    k0.text = "AWS4";
    k0.text.append(in.secret);
    WipedBytes<32> kDate, kRegion, kService, kSigning, signature;
    // Each digest is the key of the next step: the prefixed secret signs the date stamp, and the
    // results in turn sign the region, the service, the terminator and finally the string to sign.
    // The order must match the scope.
    if ((st = digests.hmacSha256(k0.text.data(), k0.text.size(), in.dateStamp.data(),
                                 in.dateStamp.size(), kDate.bytes.data())))
        return st;
    if ((st = digests.hmacSha256(kDate.bytes.data(), 32, in.region.data(), in.region.size(),
                                 kRegion.bytes.data())))
        return st;
    if ((st = digests.hmacSha256(kRegion.bytes.data(), 32, in.service.data(),
                                 in.service.size(), kService.bytes.data())))
        return st;
    static constexpr std::string_view kTerminator = "aws4_request";
    if ((st = digests.hmacSha256(kService.bytes.data(), 32, kTerminator.data(),
                                 kTerminator.size(), kSigning.bytes.data())))
        return st;
    if ((st = digests.hmacSha256(kSigning.bytes.data(), 32, out.stringToSign.data(),
                                 out.stringToSign.size(), signature.bytes.data())))
        return st;

    wipe(out.signature);
    out.signature = hexLower(signature.bytes.data(), signature.bytes.size());
    wipe(out.authorization);
    // The fixed pieces of the value come to 55 characters, so 64 plus the variable lengths holds
    // it in one allocation.
    out.authorization.reserve(64 + in.keyId.size() + out.scope.size() +
                              out.signedHeaders.size() + out.signature.size());
    out.authorization = "AWS4-HMAC-SHA256 Credential=";
    out.authorization.append(in.keyId);
    out.authorization += "/" + out.scope + ",SignedHeaders=" + out.signedHeaders +
                         ",Signature=" + out.signature;
    return VX_OK;
}

}  // namespace vxs3sign

VXU8String *hexString(vxstringInstance *strings, vxmkPool *pool, const void *bytes,
                      uint64_t length) {
    // A null bytes pointer is accepted only with length 0, which gives an empty string. Exceptions
    // end here and are reported as null, like a failed string allocation.
    if (!strings || !pool || (!bytes && length)) return nullptr;
    try {
        std::string text = vxs3sign::hexLower(bytes, length);
        VXU8String *out = nullptr;
        if (strings->vxU8StringNew(strings, &out, pool, text.data(),
                                   static_cast<int64_t>(text.size())))
            return nullptr;
        return out;
    } catch (...) {
        return nullptr;
    }
}
