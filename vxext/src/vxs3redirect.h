/*
 * vxs3redirect.h - which temporary redirects of the bucket list the library
 * follows.
 *
 * The list is signed for GET "/" of the endpoint; a redirect is followed
 * through a new HTTP connection only when its target is an absolute http or
 * https URL without user information, keeps the scheme of the connection
 * that received it (TLS is never given up, and a plain origin is not
 * swapped for another scheme either), names a host on the service's domain
 * (the endpoint's own host, or for the service's public names any host
 * under the same "amazonaws.com" or "amazonaws.com.cn" domain) with any
 * port, and asks for no path beyond "/" and no query.  Blanks, control and
 * non-ASCII characters are refused.  Pure functions over texts.
 */
#ifndef VXS3_REDIRECT_H
#define VXS3_REDIRECT_H

#include <stdint.h>

#include <string>
#include <string_view>

namespace vxs3redirect {

using std::string;
using std::string_view;

/* Redirects followed at most in a row (one new HTTP connection each); the
 * next one ends the bucket list with VXS3_E_TemporaryRedirect. */
constexpr int kMaxRedirects = 5;

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

inline string lower(string_view text) {
    string out(text);
    for (char &c : out) c = lowerAscii(c);
    return out;
}

inline bool endsWith(string_view text, string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

/* The parts of an absolute http or https URL. */
struct UrlView {
    bool tls = false;
    string_view authority;
    string_view host;  // brackets of an IPv6 literal kept
    string_view rest;  // from the first "/", "?" or "#" on
};

/* Splits an absolute http or https URL; false (with *reason) for anything
 * else, for user information, a malformed host or a port outside 1..65535. */
inline bool splitUrl(string_view url, UrlView &u, string *reason) {
    string_view rest;
    if (url.size() >= 7 && lower(url.substr(0, 7)) == "http://") {
        u.tls = false;
        rest = url.substr(7);
    } else if (url.size() >= 8 && lower(url.substr(0, 8)) == "https://") {
        u.tls = true;
        rest = url.substr(8);
    } else {
        if (reason) *reason = "the target is not an absolute http or https URL";
        return false;
    }
    const size_t cut = rest.find_first_of("/?#");
    u.authority = rest.substr(0, cut);
    u.rest = cut == string_view::npos ? string_view() : rest.substr(cut);
    if (u.authority.empty()) {
        if (reason) *reason = "the target names no host";
        return false;
    }
    if (u.authority.find('@') != string_view::npos) {
        if (reason) *reason = "the target carries user information";
        return false;
    }
    string_view hostPort = u.authority;
    if (hostPort.front() == '[') {
        const size_t close = hostPort.find(']');
        if (close == string_view::npos) {
            if (reason) *reason = "the target's host is malformed";
            return false;
        }
        u.host = hostPort.substr(0, close + 1);
        hostPort.remove_prefix(close + 1);
        if (!hostPort.empty() && hostPort.front() != ':') {
            if (reason) *reason = "the target's host is malformed";
            return false;
        }
    } else {
        const size_t colon = hostPort.find(':');
        u.host = hostPort.substr(0, colon);
        hostPort = colon == string_view::npos ? string_view() : hostPort.substr(colon);
    }
    if (!hostPort.empty()) {  // ":" port
        string_view port = hostPort.substr(1);
        uint32_t value = 0;
        bool ok = !port.empty() && port.size() <= 5;
        for (char c : port) {
            if (c < '0' || c > '9') ok = false;
            else value = value * 10 + uint32_t(c - '0');
        }
        if (!ok || value == 0 || value > 65535) {
            if (reason) *reason = "the target's port is not valid";
            return false;
        }
    }
    if (u.host.empty()) {
        if (reason) *reason = "the target names no host";
        return false;
    }
    return true;
}

/* The domain redirects must stay in for an endpoint host: "amazonaws.com"
 * or "amazonaws.com.cn" for the service's public names, else the host
 * itself (lower case). */
inline string serviceDomain(string_view endpointHost) {
    const string host = lower(endpointHost);
    for (string_view domain : {string_view("amazonaws.com.cn"), string_view("amazonaws.com")}) {
        if (host == domain || endsWith(host, string(".") + string(domain))) return string(domain);
    }
    return host;
}

/* "scheme://host[:port]" of a URL, for the log and the error text: nothing
 * else of a Location is written (a query could carry a signature, user
 * information a password). */
inline string originOf(string_view url) {
    UrlView u;
    if (!splitUrl(url, u, nullptr)) return "(not a URL)";
    return string(u.tls ? "https://" : "http://") + string(u.authority);
}

/* Whether a redirect to location may be followed from a connection that
 * uses TLS (fromTls) to an endpoint whose host is endpointHost; on refusal
 * *reason (may be none) gets a short text saying why. */
inline bool redirectAllowed(string_view location, bool fromTls, string_view endpointHost,
                            string *reason) {
    for (unsigned char c : location) {
        if (c <= 0x20 || c >= 0x7f) {
            if (reason) *reason = "the target holds blanks, control or non-ASCII characters";
            return false;
        }
    }
    UrlView u;
    if (!splitUrl(location, u, reason)) return false;
    if (fromTls && !u.tls) {
        if (reason) *reason = "the target leaves TLS";
        return false;
    }
    if (!fromTls && u.tls) {
        if (reason) *reason = "the target changes the scheme";
        return false;
    }
    const string host = lower(u.host);
    const string domain = serviceDomain(endpointHost);
    const bool publicDomain = domain != lower(endpointHost);
    const bool inDomain = host == domain || (publicDomain && endsWith(host, "." + domain));
    if (!inDomain) {
        if (reason) *reason = "the target is not on the service's domain";
        return false;
    }
    if (!u.rest.empty() && u.rest != "/") {
        if (reason) *reason = "the target names a path or query";
        return false;
    }
    return true;
}

}  // namespace vxs3redirect

#endif /* VXS3_REDIRECT_H */
