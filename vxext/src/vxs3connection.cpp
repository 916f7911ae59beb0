// The S3 connection record: creation for a region's endpoint, clone, close,
// destroy, and the proxies named by HTTP_PROXY and HTTPS_PROXY.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "vxs3internal.h"
#include "vxs3parallel.h"
#include "wbclient.h"
#include "vxs3sign.h"

namespace {

using std::string;
using std::string_view;

constexpr uint64_t kDefaultTimeoutSeconds = 60;

// The idle time-out of connect, reads and writes: S3_TIMEOUT in whole
// seconds (0: no limit), 60 when it is absent or not a number.
int32_t configuredTimeoutMs() {
    // The variable is looked up again for each new HTTP connection, so a changed S3_TIMEOUT
    // applies to connections made afterwards.
    const uint64_t seconds = vxs3plan::namedWholeNumber(u"S3_TIMEOUT", kDefaultTimeoutSeconds);
    // The clamp comes before the multiplication, so the product fits in 32 bits: 30 seconds give
    // 30000, while 3000000 seconds are cut to 2147483 and give 2147483000.
    return int32_t(std::min<uint64_t>(seconds, INT32_MAX / 1000) * 1000);
}

// The HTTP connection for an endpoint row: with SSL, the caller's TLS
// options go to the handshake; without, they are kept on the HTTP
// connection all the same (a later switch to TLS finds them).
vxStatus newHttp(vxs3Instance *inst, vxmkPool *pool, const vxs3Endpoint *endpoint,
                 uint8_t useSSL, const tlsPipeOptions *options, bool keepOptionsWithoutSSL,
                 wbclientConnection **out) {
    *out = nullptr;
    wbclientInstance *wb = inst->wbclient;
    wbclientConnection *http = nullptr;
    // The endpoint row is handed over under the HTTP client's own type without conversion, so the
    // layout of vxs3Endpoint must stay compatible with wbclientEndpoint.
    auto *descriptor = reinterpret_cast<const wbclientEndpoint *>(endpoint);
    vxStatus st = wb->wbClientCreateWithEndpoint(wb, pool, descriptor, useSSL ? 1 : 0,
                                                 useSSL ? options : nullptr, &http);
    if (st != VX_OK) return st;
    // A success status without a connection counts as a failure, because the lines below
    // dereference the pointer.
    if (!http) return VX_E_FAIL;
    // vxs3ConnectionCreate asks for this, vxs3ConnectionClone does not. From here on a failure has
    // to release the connection, since the caller gets it only at the very end.
    if (!useSSL && keepOptionsWithoutSSL) {
        st = http->wbClientSetSSLOptions(http, options);
        if (st != VX_OK) {
            vxObjectRelease(http);
            return st;
        }
    }
    http->socketTimeout = configuredTimeoutMs();
    // The proxies come from the environment for clones too; they are not taken over from the
    // source connection. A malformed proxy variable therefore makes creating or cloning a
    // connection fail.
    st = vxs3ApplyEnvironmentProxies(inst, pool, http);
    if (st != VX_OK) {
        vxObjectRelease(http);
        return st;
    }
    *out = http;
    return VX_OK;
}

// Shared by create and clone. The record is zeroed, so its pointer fields are null until set, and
// the header carries vxs3ConnectionDestroy before anything else is filled in. That lets both
// callers release a half-built record with a plain vxObjectRelease.
vxs3Connection *newRecord(vxs3Instance *inst, vxmkPool *pool) {
    auto *conn = static_cast<vxs3Connection *>(
        vxmkPoolAlloc(pool, sizeof(vxs3Connection), VX_ALLOC_ZERO));
    if (!conn) return nullptr;
    vxs3lib::initHeader(inst, &conn->header, VXS3_CONNECTION_TYPE, vxs3ConnectionDestroy, pool);
    conn->instance = inst;
    vxs3ConnectionFillSlots(conn);
    return conn;
}

// The text must not be null, as its fields are read at once; callers test the source field first.
VXU8String *copyOf(vxs3Instance *inst, vxmkPool *pool, const VXU8String *s) {
    return vxs3lib::newString(inst, pool, s->chars, s->length);
}

// Gives 0 to 15 for a hexadecimal digit of either case and -1 for any other character;
// percentDecode uses the -1 to recognise a sequence it must leave alone.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX sequences decoded; a "%" without two hexadecimal digits stays.
string percentDecode(string_view text) {
    string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            // "%40" becomes 4 * 16 + 0 = 64, which is "@".
            out.push_back(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            // Skips the two digits; the loop steps over the "%" itself. Decoded output is not
            // scanned again, so "%2540" ends as "%40".
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Applies one proxy variable; 0 when it is absent or empty.
vxStatus applyProxy(vxs3Instance *inst, vxmkPool *pool, wbclientConnection *http,
                    const char16_t *name, uint8_t https) {
    const uint64_t nameLength = wideStrLength(name);
    if (!vxmkNamedValueExists(moduleKernel, name, nameLength)) return VX_OK;
    uint64_t size = 0;  // bytes: asked first, the buffer made to fit
    vxStatus st = vxmkGetNamedValue(moduleKernel, name, nameLength, VX_NV_TEXT, nullptr, &size);
    // This call passes no buffer and only asks for the size, so "buffer too small" is an expected
    // answer here and not an error.
    if (st != VX_OK && st != VX_E_BUFSMALL) return st;
    if (size == 0) return VX_OK;  // an empty variable names no proxy
    // The size is in bytes and the text in 16-bit units: 40 bytes need a buffer of 20 units.
    VXString *buffer = inst->vxstring->vxStringNewBuffer(inst->vxstring, pool, size / 2);
    if (!buffer) return VX_E_NOMEM;
    st = vxmkGetNamedValue(moduleKernel, name, nameLength, VX_NV_TEXT, buffer->chars, &size);
    if (st != VX_OK) {
        vxObjectRelease(buffer);
        return st;
    }
    // Taken from the size as the second call left it, not from the size first asked for.
    uint64_t begin = 0, end = size / 2;
    const char16_t *c = buffer->chars;
    // One quote is removed at each end, independently and without checking that they match. The
    // end goes first, and the test is repeated for the start, so a value that is a single quote
    // shrinks to nothing and counts as empty instead of moving begin past end.
    if (end > begin && (c[end - 1] == u'"' || c[end - 1] == u'\'')) --end;
    if (end > begin && (c[begin] == u'"' || c[begin] == u'\'')) ++begin;
    if (end == begin) {  // an empty variable names no proxy
        vxObjectRelease(buffer);
        return VX_OK;
    }
    VXString view{};
    // The view points into the buffer and owns nothing, so the buffer can be cleared and released
    // only after the parse.
    inst->vxstring->vxStringInitView(inst->vxstring, &view, c + begin, int64_t(end - begin));
    VXU8String *user = nullptr, *password = nullptr, *host = nullptr;
    uint16_t port = 0;
    st = vxs3ParseProxyUrl(inst->vxstring, pool, &view, &user, &password, &host, &port);
    // The text may hold the proxy's password.
    std::fill(buffer->chars, buffer->chars + size / 2, u'\0');
    vxObjectRelease(buffer);
    // Nothing needs dropping here, because vxs3ParseProxyUrl sets its string results only when it
    // succeeds.
    if (st != VX_OK) return st;
    // The status is kept until the three strings are dropped, so they are released whether or not
    // the proxy was accepted.
    st = http->wbClientSetProxyStrings(http, host, port, user, user ? password : nullptr, https);
    vxs3lib::drop(host);
    vxs3lib::drop(user);
    vxs3lib::dropSecret(password);
    return st;
}

}  // namespace

// Returns a new connection, or null with the reason in status. The endpoint and both key texts are
// checked before anything is allocated, so those early exits have nothing to release. An unknown
// region is reported ahead of a missing key.
vxs3Connection *vxs3ConnectionCreate(vxs3Instance *inst, vxmkPool *pool, uint8_t useSSL,
                                     tlsPipeOptions *options, int32_t regionCode,
                                     const char *keyId, const char *secret,
                                     const char *sessionToken, vxStatus *status) {
    vxStatus dummy = VX_OK;
    if (!status) status = &dummy;
    *status = VX_OK;
    if (!inst || !pool) {
        *status = VX_E_INVALID;
        return nullptr;
    }
    try {
        VX_LOG(inst->logger, 3, VXS3_SRC_COMM, u"vxs3ConnectionCreate");
        vxStatus st = VX_OK;
        const vxs3Endpoint *endpoint = vxs3FindEndpoint(regionCode, &st);
        if (!endpoint) {
            *status = st != VX_OK ? st : VXS3_E_UNKNOWN_ENDPOINT;
            return nullptr;
        }
        if (!keyId || !*keyId) {
            *status = VXS3_E_NO_KEY_ID;
            return nullptr;
        }
        if (!secret || !*secret) {
            *status = VXS3_E_NO_KEY;
            return nullptr;
        }

        wbclientConnection *http = nullptr;
        // Only the value 1 turns SSL on; any other value gives a plain connection.
        st = newHttp(inst, pool, endpoint, useSSL == 1, options, true, &http);
        if (st != VX_OK) {
            *status = st;
            return nullptr;
        }
        vxs3Connection *conn = newRecord(inst, pool);
        if (!conn) {
            // The record does not exist, so the HTTP connection still has to be released by hand.
            // Once it is stored in the record, releasing the record takes care of it.
            vxObjectRelease(http);
            *status = VX_E_NOMEM;
            return nullptr;
        }
        conn->endpoint = endpoint;
        conn->httpConnection = http;
        conn->parallelGet = 1;
        conn->parallelPut = 1;
        conn->getThreads = VXS3_DEFAULT_THREADS;
        conn->putThreads = VXS3_DEFAULT_THREADS;
        conn->minPartSize = VXS3_DEFAULT_MIN_PART;
        conn->keyId = vxs3lib::newString(inst, pool, keyId, strLength(keyId));
        conn->secret = vxs3lib::newString(inst, pool, secret, strLength(secret));
        bool ok = conn->keyId && conn->secret;
        // The session token is optional: null or empty leaves the field null and is not an error.
        if (ok && sessionToken && *sessionToken) {
            conn->sessionToken =
                vxs3lib::newString(inst, pool, sessionToken, strLength(sessionToken));
            ok = conn->sessionToken != nullptr;
        }
        if (!ok) {
            vxObjectRelease(conn);
            *status = VX_E_NOMEM;
            return nullptr;
        }
        return conn;
    } catch (...) {
        *status = VX_E_NOMEM;
        return nullptr;
    }
}

// Builds an independent connection to the same endpoint, with its own HTTP connection and its own
// copies of the credentials in the given pool. The output stays null unless every step succeeds.
vxStatus vxs3ConnectionClone(vxmkPool *pool, vxs3Connection *source, vxs3Connection **out) {
    if (out) *out = nullptr;
    if (!pool || !source || !out || !source->instance) return VX_E_INVALID;
    try {
        vxs3Instance *inst = source->instance;
        VX_LOG(inst->logger, 2, VXS3_SRC_COMM, u"vxs3ConnectionClone");
        vxs3Connection *clone = newRecord(inst, pool);
        if (!clone) return VX_E_NOMEM;
        clone->getThreads = source->getThreads;
        clone->minPartSize = source->minPartSize;
        clone->endpoint = source->endpoint;

        // A TLS source passes its options on; a plain clone gets none.
        const wbclientConnection *sh = source->httpConnection;
        // A source without an HTTP connection is cloned as a plain one.
        const uint8_t ssl = sh && sh->useSSL ? 1 : 0;
        vxStatus st = newHttp(inst, pool, source->endpoint, ssl, ssl ? sh->tlsOptions : nullptr,
                              false, &clone->httpConnection);
        // Replaces the value newHttp took from S3_TIMEOUT, so a time-out changed on the source
        // carries over.
        if (st == VX_OK && sh) clone->httpConnection->socketTimeout = sh->socketTimeout;
        // The source's abort event stops the clone's waits too (the workers
        // of a parallel transfer run on clones).
        if (st == VX_OK && sh && sh->abortEvent)
            st = clone->httpConnection->wbClientSetAbortEvent(clone->httpConnection,
                                                             sh->abortEvent);
        if (st == VX_OK) {
            clone->keyId = source->keyId ? copyOf(inst, pool, source->keyId) : nullptr;
            clone->secret = source->secret ? copyOf(inst, pool, source->secret) : nullptr;
            // A null copy is an error only where the source had a value; a field the source lacks
            // simply stays null.
            if ((source->keyId && !clone->keyId) || (source->secret && !clone->secret))
                st = VX_E_NOMEM;
        }
        if (st == VX_OK && source->sessionToken) {
            clone->sessionToken = copyOf(inst, pool, source->sessionToken);
            if (!clone->sessionToken) st = VX_E_NOMEM;
        }
        if (st != VX_OK) {
            vxObjectRelease(clone);
            return st;
        }
        *out = clone;
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Closes the HTTP connection but keeps it and the credentials in the record; vxs3ConnectionDestroy
// gives them up. A record without an HTTP connection closes successfully.
vxStatus vxs3ConnectionClose(vxs3Connection *conn) {
    if (!conn) return VX_E_INVALID;
    VX_LOG(conn->instance ? conn->instance->logger : vxs3ModuleLogger, 3, VXS3_SRC_COMM,
           u"vxs3ConnectionClose");
    vxs3lib::drop(conn->lastErrorText);
    wbclientConnection *http = conn->httpConnection;
    return http ? http->wbClientClose(http) : VX_OK;
}

// Run through the object header when the record is released, including records that create or
// clone abandoned halfway. The endpoint and the instance are only referred to, so they are not
// released here.
vxStatus vxs3ConnectionDestroy(void *object) {
    auto *conn = static_cast<vxs3Connection *>(object);
    if (!conn) return VX_OK;
    vxs3lib::drop(conn->httpConnection);
    vxs3lib::drop(conn->keyId);
    vxs3lib::dropSecret(conn->secret);
    vxs3lib::drop(conn->lastErrorText);
    vxs3lib::dropSecret(conn->sessionToken);
    vxs3lib::drop(conn->requestPath);
    vxs3lib::drop(conn->requestQuery);
    // Must come last: the pool pointer is read from the record being freed.
    vxmkPoolFree(conn->header.pool, conn);
    return VX_OK;
}

namespace {

vxStatus closeSlot(vxs3Connection *conn) { return vxs3ConnectionClose(conn); }
vxStatus cloneSlot(vxmkPool *pool, vxs3Connection *source, vxs3Connection **out) {
    return vxs3ConnectionClone(pool, source, out);
}

}  // namespace

// Called by newRecord, so created and cloned connections get the same table. The record starts
// zeroed, so a slot that is not assigned here stays null.
void vxs3ConnectionFillSlots(vxs3Connection *c) {
    c->vxs3ConnectionClose = closeSlot;
    c->vxs3ConnectionClone = cloneSlot;
    c->vxs3BuildRequestHeaders = vxs3BuildRequestHeaders;
    c->vxs3GetUserBuckets = vxs3GetUserBuckets;
    c->vxs3GetBucketContents = vxs3GetBucketContents;
    c->vxs3GetObjectInformation = vxs3GetObjectInformation;
    c->vxs3GetObject = vxs3GetObject;
    c->vxs3PutObject = vxs3PutObject;
    c->vxs3DeleteObject = vxs3DeleteObject;
    c->vxs3PutFile = vxs3PutFile;
    c->vxs3GetFile = vxs3GetFile;
    c->vxs3PathIsDirectory = vxs3PathIsDirectory;
    c->vxs3CreateBucket = vxs3CreateBucket;
    c->vxs3DeleteBucket = vxs3DeleteBucket;
    c->vxs3CreateDirectory = vxs3CreateDirectory;
    c->vxs3DeleteDirectory = vxs3DeleteDirectory;
    c->vxs3GetObjectRange = vxs3GetObjectRange;
    c->vxs3MergeBlocks = vxs3MergeBlocks;
    c->vxs3CopyObject = vxs3CopyObject;
    c->vxs3GetBucketAccelerate = vxs3GetBucketAccelerate;
    c->vxs3SetBucketAccelerate = vxs3SetBucketAccelerate;
    c->vxs3GetEncryptedObject = vxs3GetEncryptedObject;
    c->vxs3GetEncryptedObjectRange = vxs3GetEncryptedObjectRange;
    c->vxs3PutEncryptedObject = vxs3PutEncryptedObject;
    c->vxs3GetEncryptedFile = vxs3GetEncryptedFile;
    c->vxs3PutEncryptedFile = vxs3PutEncryptedFile;
    c->vxs3MergeEncryptedBlocks = vxs3MergeEncryptedBlocks;
    c->vxs3CopyEncryptedObject = vxs3CopyEncryptedObject;
    c->vxs3GetEncryptedObjectInformation = vxs3GetEncryptedObjectInformation;
}

vxStatus vxs3ApplyEnvironmentProxies(vxs3Instance *inst, vxmkPool *pool,
                                     wbclientConnection *http) {
    if (!inst || !pool || !http || !moduleKernel) return VX_E_INVALID;
    try {
        // The last argument tells the HTTP proxy (0) from the HTTPS one (1). An error in the first
        // variable ends the work before the second is read.
        vxStatus st = applyProxy(inst, pool, http, u"OSENV.HTTP_PROXY", 0);
        if (st == VX_OK) st = applyProxy(inst, pool, http, u"OSENV.HTTPS_PROXY", 1);
        return st;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus vxs3ParseProxyUrl(vxstringInstance *strings, vxmkPool *pool, const VXString *text,
                           VXU8String **user, VXU8String **password, VXU8String **host,
                           uint16_t *port) {
    // Results the caller does not want are directed here, so the parser can write through all
    // three pointers; they are dropped at the end.
    VXU8String *dummy[3] = {nullptr, nullptr, nullptr};
    if (!user) user = &dummy[0];
    if (!password) password = &dummy[1];
    if (!host) host = &dummy[2];
    *user = *password = *host = nullptr;
    uint16_t portValue = 0;
    if (port) *port = 0;
    if (!strings || !pool || !text) return VX_E_INVALID;
    try {
        string all = utf16ToUtf8String(std::u16string_view(text->chars, text->length));
        // The URL may hold a password: wiped however the parse ends.
        struct Wipe {
            // Holds a reference, so it clears the very string that the views below point into, on
            // early returns and exceptions alike.
            string &text;
            ~Wipe() { vxs3sign::wipe(text); }
        } wipeAll{all};
        const string_view t = all;

        // scheme "://" remainder; the scheme itself is not used.
        const size_t sep = t.find("://");
        if (sep == string_view::npos || sep == 0 || sep + 3 == t.size()) return VX_E_INVALID;
        string_view rest = t.substr(sep + 3);
        // A path (or query) after the authority is dropped.
        rest = rest.substr(0, rest.find_first_of("/?#"));
        if (rest.empty()) return VX_E_INVALID;

        // User information ends at the last "@" (a password may hold "@").
        string_view hostPort = rest;
        std::optional<string> userText, passwordText;
        const size_t at = rest.rfind('@');
        if (at != string_view::npos) {
            const string_view info = rest.substr(0, at);
            hostPort = rest.substr(at + 1);
            if (info.empty()) return VX_E_INVALID;
            const size_t colon = info.find(':');
            // The split at the first colon comes before decoding, so a user name may contain a
            // colon written as %3A. Without a colon the whole text is the user name.
            userText = percentDecode(info.substr(0, colon));
            if (userText->empty()) return VX_E_INVALID;
            if (colon != string_view::npos) passwordText = percentDecode(info.substr(colon + 1));
        }

        // An empty port text ("host:") is no port.
        if (!hostPort.empty() && hostPort.back() == ':') hostPort.remove_suffix(1);
        string hostText;
        vxStatus st = vxs3ParseHostPort(hostPort, 0, hostText, portValue);
        if (st != VX_OK) {
            // The Wipe guard covers only the undecoded URL; the decoded password is a separate
            // copy and needs its own wipe on each way out.
            if (passwordText) vxs3sign::wipe(*passwordText);
            return st;
        }

        // The strings are collected in locals and handed out only when all of them exist, so a
        // failure leaves the caller's pointers null.
        VXU8String *u = nullptr, *p = nullptr, *h = nullptr;
        st = strings->vxU8StringNew(strings, &h, pool, hostText.data(), int64_t(hostText.size()));
        if (st == VX_OK && userText)
            st = strings->vxU8StringNew(strings, &u, pool, userText->data(),
                                        int64_t(userText->size()));
        // "user:@proxy" has an empty password, which gives a null result just like having none.
        if (st == VX_OK && passwordText && !passwordText->empty())
            st = strings->vxU8StringNew(strings, &p, pool, passwordText->data(),
                                        int64_t(passwordText->size()));
        // Placed before the status test so that success and failure both clear the decoded copy.
        if (passwordText) vxs3sign::wipe(*passwordText);
        if (st != VX_OK) {
            vxs3lib::drop(h);
            vxs3lib::drop(u);
            vxs3lib::dropSecret(p);
            return st;
        }
        *host = h;
        *user = u;
        *password = p;
        if (port) *port = portValue;
        for (VXU8String *&d : dummy) vxs3lib::drop(d);
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}
