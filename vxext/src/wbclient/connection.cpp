// The connection record: factories, destroy, clone and the setters.
#include <cstring>

#include "internal.h"

namespace wbc {

namespace {

// Cleanup code passes members and locals here without testing them for null first.
void releaseObject(void *object) { vxObjectRelease(object); }

// Members are set back to none after their release, so clearing the same proxy twice is harmless;
// setProxyFromText relies on that when a copy fails. A host of none is also the mark for "no
// proxy" that cloneConnection tests.
void clearProxy(wbclientProxy &proxy) {
    releaseObject(proxy.host);
    releaseObject(proxy.user);
    releaseObject(proxy.password);
    proxy.host = nullptr;
    proxy.user = nullptr;
    proxy.password = nullptr;
    proxy.port = 0;
}

// Serves as the record's destroy function and is also called directly by the factories and
// cloneConnection on half-built records. That works because the record is allocated zero-filled: a
// member not yet set is none and is passed over. The pool and the logger must be in place before
// the first step that can fail.
vxStatus destroyConnection(void *object) {
    auto *conn = static_cast<wbclientConnection *>(object);
    if (!conn) return VX_OK;
    WBLOG(conn->logger, 3, u"wbClientDestroy");
    // The options are a private clone made by this connection, so they are destroyed through their
    // own function rather than released by count.
    if (conn->tlsOptions) conn->tlsOptions->tlsPipeOptionsDestroy(conn->tlsOptions);
    conn->tlsOptions = nullptr;
    releaseObject(conn->socket);
    conn->socket = nullptr;
    releaseObject(conn->host);
    releaseObject(conn->urlQuery);
    releaseObject(conn->urlPath);
    releaseObject(conn->abortEvent);
    conn->host = conn->urlQuery = conn->urlPath = nullptr;
    conn->abortEvent = nullptr;
    clearProxy(conn->httpsProxy);
    clearProxy(conn->httpProxy);
    // The receive buffer and the record both go back to this pool. The record goes last, since the
    // steps before it still read its members.
    vxmkPool *pool = conn->header.pool;
    if (conn->inBuffer) vxmkPoolFree(pool, conn->inBuffer);
    conn->inBuffer = nullptr;
    // With the magic wiped, the header no longer matches VX_MAGIC, the value that checks such as
    // isHandle look for before they use an object.
    conn->header.magic = 0;
    vxmkPoolFree(pool, conn);
    return VX_OK;
}

// The type question goes to the object's own isA function, so whatever that function accepts as a
// handle counts. isU8String below is stricter and compares the type name itself.
bool isHandle(const void *object) {
    const auto *h = static_cast<const vxObjectHeader *>(object);
    // The order matters: the magic is checked before isA is read, and isA is tested before it is
    // called, so a foreign or unset header is refused without a call through it.
    return h && h->magic == VX_MAGIC && h->isA &&
           h->isA(const_cast<void *>(object), VX_HANDLE_TYPE);
}

bool isU8String(const void *object) {
    const auto *h = static_cast<const vxObjectHeader *>(object);
    return h && h->magic == VX_MAGIC && h->typeName &&
           std::strcmp(h->typeName, VXU8STRING_TYPE) == 0;
}

// ---- slot adapters of the record -------------------------------------------------------

vxStatus slotClose(wbclientConnection *c) { return guarded([&] { return close(c); }); }
// The adapters give the record's function slots their exact signatures and pass the work to
// guarded, whose status they return. They check nothing themselves; the connection pointer goes on
// as given.
vxStatus slotReadData(wbclientConnection *c, vxmkPool *pool, uint8_t **data, uint64_t *length) {
    return guarded([&] { return readData(c, pool, data, length); });
}
vxStatus slotReadInto(wbclientConnection *c, void *buffer, uint64_t capacity, uint64_t *count) {
    return guarded([&] { return readInto(c, buffer, capacity, count); });
}
vxStatus slotSendData(wbclientConnection *c, const void *bytes, uint64_t length) {
    return guarded([&] { return sendData(c, bytes, length); });
}
vxStatus slotSendRequest(wbclientConnection *c, const char *method, const char *path,
                         const char *query, vxDictionaryObject *headers, uint8_t expect100) {
    return guarded([&] { return sendRequest(c, method, path, query, headers, expect100); });
}
vxStatus slotOpen(wbclientConnection *c, uint32_t *detail) {
    return guarded([&] { return open(c, detail); });
}
vxStatus slotReadResponse(wbclientConnection *c, vxDictionaryObject **headers,
                          const httpStatusRow **row) {
    return guarded([&] { return readResponse(c, headers, row); });
}
// Declared ahead because initRecord stores their addresses, while their bodies call setters that
// are defined further down.
vxStatus slotClone(wbclientConnection *c, wbclientConnection **out);
vxStatus slotSetBufferLength(wbclientConnection *c, uint8_t receive, uint8_t send, int32_t size);
vxStatus slotSetAbortEvent(wbclientConnection *c, VXHandleInstance *event);
vxStatus slotSetProxy(wbclientConnection *c, const char16_t *host, uint16_t port,
                      const char16_t *user, const char16_t *password, uint8_t https);
vxStatus slotSetProxyU8(wbclientConnection *c, const char *host, uint16_t port, const char *user,
                        const char *password, uint8_t https);
vxStatus slotSetProxyStrings(wbclientConnection *c, VXU8String *host, uint16_t port,
                             VXU8String *user, VXU8String *password, uint8_t https);
vxStatus slotClearProxy(wbclientConnection *c, uint8_t https);
vxStatus slotSetSslOptions(wbclientConnection *c, const tlsPipeOptions *options);

// Writes the header and every operation slot of a fresh (zero-filled) record.
void initRecord(wbclientConnection *conn, vxmkPool *pool, VXInstance *vxinstance) {
    // Runs straight after the allocation and before any step that can fail, because
    // destroyConnection takes the pool from this header.
    conn->header.magic = VX_MAGIC;
    conn->header.typeName = WBCLIENT_CONNECTION_TYPE;
    // Without an instance the record falls back to the standard release and type test.
    // cloneConnection overwrites both with the source's functions afterwards.
    conn->header.release = vxinstance ? vxinstance->vxInstanceRelease : vxStandardRelease;
    // This one reference belongs to whoever receives the new connection.
    conn->header.refCount = 1;
    conn->header.objectTag = VX_OBJECT_TAG;
    conn->header.isA = vxinstance ? vxinstance->vxInstanceIsA : vxStandardIsA;
    conn->header.destroy = destroyConnection;
    conn->header.pool = pool;
    // A slot added to the record must be filled here as well; the factories and cloneConnection
    // get their slots from this function, and a forgotten one stays null.
    conn->wbClientClose = slotClose;
    conn->wbClientReadData = slotReadData;
    conn->wbClientReadInto = slotReadInto;
    conn->wbClientSendData = slotSendData;
    conn->wbClientSendRequest = slotSendRequest;
    conn->wbClientOpen = slotOpen;
    conn->wbClientReadResponse = slotReadResponse;
    conn->wbClientClone = slotClone;
    conn->wbClientSetBufferLength = slotSetBufferLength;
    conn->wbClientSetAbortEvent = slotSetAbortEvent;
    conn->wbClientSetProxy = slotSetProxy;
    conn->wbClientSetProxyU8 = slotSetProxyU8;
    conn->wbClientSetProxyStrings = slotSetProxyStrings;
    conn->wbClientClearProxy = slotClearProxy;
    conn->wbClientSetSSLOptions = slotSetSslOptions;
}

// Installs one proxy from its three texts (already checked).  On failure the
// proxy is left cleared.
vxStatus setProxyFromText(wbclientConnection *conn, wbclientProxy &proxy, std::string_view host,
                          uint16_t port, const char *user, int64_t userLength,
                          const char *password, int64_t passwordLength) {
    // Clearing first releases the old strings, gives u8New empty members to fill and sets the port
    // to 0. From here on the previous proxy cannot come back, so callers do their checks before
    // this call.
    clearProxy(proxy);
    vxmkPool *pool = conn->header.pool;
    vxStatus st = u8New(conn->vxstring, &proxy.host, pool, host.data(), int64_t(host.size()));
    // A null user or password is not an error: the member just stays none. The lengths may be real
    // counts, as from cloneConnection, or VX_TEXT_TERMINATED, as from setProxyU8.
    if (st == VX_OK && user) st = u8New(conn->vxstring, &proxy.user, pool, user, userLength);
    if (st == VX_OK && password)
        st = u8New(conn->vxstring, &proxy.password, pool, password, passwordLength);
    // If the user or password copy fails, the host already stored is removed again, so a proxy is
    // never left with part of its credentials.
    if (st != VX_OK) {
        clearProxy(proxy);
        return st;
    }
    proxy.port = port;
    return VX_OK;
}

// Any non-zero flag selects the HTTPS proxy. The two proxies are independent: setting or clearing
// one leaves the other as it was.
wbclientProxy &selectProxy(wbclientConnection *conn, uint8_t https) {
    return https ? conn->httpsProxy : conn->httpProxy;
}

// Passing none takes the current event away. Another object than a handle is refused before
// anything changes.
vxStatus setAbortEvent(wbclientConnection *conn, VXHandleInstance *event) {
    if (event && !isHandle(event)) return VX_E_INVALID;
    // An existing socket is told first. If it refuses the event, the record keeps its old one, so
    // the stored event does not run ahead of the one in use.
    if (conn->socket) {
        vxStatus st = pipeSetAbort(conn->socket, event);
        if (st != VX_OK) return st;
    }
    // The new reference first: the old and new handle may be one object.
    vxObjectRetain(event);
    // The old handle is released last, after the record already points to the new one.
    VXHandleInstance *old = conn->abortEvent;
    conn->abortEvent = event;
    releaseObject(old);
    return VX_OK;
}

// A host is required, so a proxy is removed through slotClearProxy and not by passing none here. A
// password without a user name is refused. These checks come before the old proxy is touched, so a
// refused call leaves it in place.
vxStatus setProxyU8(wbclientConnection *conn, const char *host, uint16_t port, const char *user,
                    const char *password, uint8_t https) {
    if (!host || (password && !user)) return VX_E_INVALID;
    std::string_view h(host);
    if (!wbwire::validHost(h)) return VX_E_INVALID;
    // The user and password have not been measured, so they go on as terminated texts; the host
    // goes on with its known length.
    return setProxyFromText(conn, selectProxy(conn, https), h, port, user, VX_TEXT_TERMINATED,
                            password, VX_TEXT_TERMINATED);
}

// Converts the three texts into local strings first and installs them only when everything has
// succeeded. The host check needs the converted form, so it comes after the conversions and not
// before them as in setProxyU8.
vxStatus setProxyW(wbclientConnection *conn, const char16_t *host, uint16_t port,
                   const char16_t *user, const char16_t *password, uint8_t https) {
    if (!host || (password && !user)) return VX_E_INVALID;
    vxmkPool *pool = conn->header.pool;
    // Starting as none lets the failure path release the three without knowing how far the
    // conversions got.
    VXU8String *h = nullptr, *u = nullptr, *p = nullptr;
    vxStatus st = u8FromUtf16(conn->vxstring, &h, pool, host, int64_t(wideStrLength(host)));
    if (st == VX_OK && user)
        st = u8FromUtf16(conn->vxstring, &u, pool, user, int64_t(wideStrLength(user)));
    if (st == VX_OK && password)
        st = u8FromUtf16(conn->vxstring, &p, pool, password, int64_t(wideStrLength(password)));
    // The test of st comes first because h may still be none after a failed conversion.
    if (st == VX_OK && !wbwire::validHost(text(h))) st = VX_E_INVALID;
    if (st != VX_OK) {
        releaseObject(h);
        releaseObject(u);
        releaseObject(p);
        // A refused host leaves the previous proxy; a failed copy clears it.
        if (st != VX_E_INVALID) clearProxy(selectProxy(conn, https));
        return st;
    }
    wbclientProxy &proxy = selectProxy(conn, https);
    // The references held by h, u and p move into the proxy, so they are not released here. The
    // port follows last because clearProxy has just set it to 0.
    clearProxy(proxy);
    proxy.host = h;
    proxy.user = u;
    proxy.password = p;
    proxy.port = port;
    return VX_OK;
}

// Keeps a string object, or a copy of it when it is a view of caller storage.
vxStatus keepString(wbclientConnection *conn, VXU8String *given, VXU8String **out) {
    *out = nullptr;
    // None is a valid input and gives none, which is how setProxyStrings passes an absent user or
    // password.
    if (!given) return VX_OK;
    // A view borrows its characters from the caller, who may free them after the call, so the text
    // is copied into the connection's pool. Other strings own their text and are shared by taking
    // one more reference.
    if (vxStringObjectIsView(given))
        return u8New(conn->vxstring, out, conn->header.pool, given->chars, int64_t(given->length));
    *out = static_cast<VXU8String *>(vxObjectRetain(given));
    return VX_OK;
}

vxStatus setProxyStrings(wbclientConnection *conn, VXU8String *host, uint16_t port,
                         VXU8String *user, VXU8String *password, uint8_t https) {
    // The checks run in a fixed order: presence first, then the object type, then the host text.
    // text(host) reads the object's fields, so it must not run before isU8String has accepted it.
    if (!host || (password && !user)) return VX_E_INVALID;
    if (!isU8String(host) || (user && !isU8String(user)) || (password && !isU8String(password)))
        return VX_E_INVALID;
    if (!wbwire::validHost(text(host))) return VX_E_INVALID;
    wbclientProxy &proxy = selectProxy(conn, https);
    // The old strings are released before the new ones are retained, so the caller's own
    // references must keep the given strings alive through this call.
    clearProxy(proxy);
    vxStatus st = keepString(conn, host, &proxy.host);
    if (st == VX_OK) st = keepString(conn, user, &proxy.user);
    if (st == VX_OK) st = keepString(conn, password, &proxy.password);
    // A failed copy removes what was already kept. The proxy ends up cleared, not restored to its
    // earlier value.
    if (st != VX_OK) {
        clearProxy(proxy);
        return st;
    }
    proxy.port = port;
    return VX_OK;
}

// Passing none removes the options. The connection keeps a clone, so the caller may change or free
// its own set afterwards.
vxStatus setSslOptions(wbclientConnection *conn, const tlsPipeOptions *options) {
    tlsPipeOptions *copy = nullptr;
    if (options) {
        // The clone is made before the old set is destroyed. A failed clone therefore leaves the
        // old options in force, and passing in the connection's own options works too.
        copy = options->tlsPipeOptionsClone(conn->header.pool, options);
        if (!copy) return VX_E_NOMEM;
    }
    if (conn->tlsOptions) conn->tlsOptions->tlsPipeOptionsDestroy(conn->tlsOptions);
    conn->tlsOptions = copy;
    return VX_OK;
}

// At least one direction must be chosen, and a negative size is refused. With both flags set the
// receive side is handled first, so if its socket option fails the call returns before
// sendBufferSize is changed.
vxStatus setBufferLength(wbclientConnection *conn, uint8_t receive, uint8_t send, int32_t size) {
    WBLOG(conn->logger, 3, u"wbClientSetBufferLength");
    if (!receive && !send) return VX_E_INVALID;
    if (size < 0) return VX_E_INVALID;
    if (receive) {
        // The size is stored before the socket is asked, so it stays recorded even when the socket
        // refuses it.
        conn->receiveBufferSize = size;
        // Size 0 is recorded but not sent to an open socket, which keeps the buffer it has.
        if (size && conn->socket) {
            vxStatus st = itcpSetOption(conn->socket, VX_ITCP_OPT_RCVBUF, size);
            if (st != VX_OK) return st;
        }
    }
    if (send) {
        conn->sendBufferSize = size;
        if (size && conn->socket) {
            vxStatus st = itcpSetOption(conn->socket, VX_ITCP_OPT_SNDBUF, size);
            if (st != VX_OK) return st;
        }
    }
    return VX_OK;
}

// Copies the settings but not the live side: the socket and the receive buffer stay none from the
// zero-filled allocation. Strings and TLS options are duplicated, while the abort event and the
// service instances are shared.
vxStatus cloneConnection(wbclientConnection *src, wbclientConnection **out) {
    WBLOG(src->logger, 3, u"wbClientClone");
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    vxmkPool *pool = src->header.pool;
    auto *c = static_cast<wbclientConnection *>(
        vxmkPoolAlloc(pool, sizeof(wbclientConnection), VX_ALLOC_ZERO));
    if (!c) return VX_E_NOMEM;
    initRecord(c, pool, src->vxinstance);
    // initRecord derived these two from the instance; the source's own functions replace them so
    // that the clone is released and type-tested in the same way.
    c->header.release = src->header.release;
    c->header.isA = src->header.isA;
    c->vxstring = src->vxstring;
    c->tlspipe = src->tlspipe;
    c->vxdictionary = src->vxdictionary;
    c->vxinstance = src->vxinstance;
    // Must be set before the copies below can fail, since destroyConnection logs through it.
    c->logger = src->logger;
    c->port = src->port;
    c->sendBufferSize = src->sendBufferSize;
    c->receiveBufferSize = src->receiveBufferSize;
    c->sslRequired = src->sslRequired;
    c->sslAllowed = src->sslAllowed;
    c->methodId = src->methodId;
    c->useSSL = src->useSSL;
    c->socketTimeout = src->socketTimeout;
    // The clone starts in state 0, like a connection from create; lastActivity starts at 0.0 here
    // and at -1.0 there.
    c->state = 0;
    c->lastActivity = 0.0;
    // The handle itself is shared, so one event reaches both connections. The extra reference is
    // given back when the clone is destroyed.
    c->abortEvent = static_cast<VXHandleInstance *>(vxObjectRetain(src->abortEvent));

    vxStatus st = VX_OK;
    // Each record destroys the options it holds, so sharing one set would free it twice.
    if (src->tlsOptions) {
        c->tlsOptions = src->tlsOptions->tlsPipeOptionsClone(pool, src->tlsOptions);
        // From here on each step runs only while st is VX_OK, so the first failure skips the rest
        // and reaches the single cleanup below.
        if (!c->tlsOptions) st = VX_E_NOMEM;
    }
    if (st == VX_OK && src->host)
        st = u8New(c->vxstring, &c->host, pool, src->host->chars, int64_t(src->host->length));
    if (st == VX_OK && src->urlPath)
        st = u8New(c->vxstring, &c->urlPath, pool, src->urlPath->chars,
                   int64_t(src->urlPath->length));
    if (st == VX_OK && src->urlQuery)
        st = u8New(c->vxstring, &c->urlQuery, pool, src->urlQuery->chars,
                   int64_t(src->urlQuery->length));
    // Pass 0 copies the plain HTTP proxy and pass 1 the HTTPS proxy; a proxy without a host is
    // skipped.
    for (int https = 0; st == VX_OK && https < 2; ++https) {
        const wbclientProxy &from = https ? src->httpsProxy : src->httpProxy;
        if (!from.host) continue;
        // Repeats the setters' rule that a password needs a user, and refuses an empty host, in
        // case the source's fields were filled some other way.
        if (from.host->length == 0 || (from.password && !from.user)) {
            st = VX_E_INVALID;
            break;
        }
        // For an absent user or password the length 0 is never used, because setProxyFromText
        // looks at the null pointer first.
        st = setProxyFromText(c, https ? c->httpsProxy : c->httpProxy, text(from.host),
                              from.port, from.user ? from.user->chars : nullptr,
                              from.user ? int64_t(from.user->length) : 0,
                              from.password ? from.password->chars : nullptr,
                              from.password ? int64_t(from.password->length) : 0);
    }
    // The clone is taken down with whatever it has received so far, and the caller's output stays
    // none.
    if (st != VX_OK) {
        destroyConnection(c);  // logs "wbClientDestroy"
        return st;
    }
    *out = c;
    return VX_OK;
}

vxStatus slotClone(wbclientConnection *c, wbclientConnection **out) {
    return guarded([&] { return cloneConnection(c, out); });
}
vxStatus slotSetBufferLength(wbclientConnection *c, uint8_t receive, uint8_t send,
                             int32_t size) {
    return guarded([&] { return setBufferLength(c, receive, send, size); });
}
vxStatus slotSetAbortEvent(wbclientConnection *c, VXHandleInstance *event) {
    return guarded([&] { return setAbortEvent(c, event); });
}
vxStatus slotSetProxy(wbclientConnection *c, const char16_t *host, uint16_t port,
                      const char16_t *user, const char16_t *password, uint8_t https) {
    return guarded([&] { return setProxyW(c, host, port, user, password, https); });
}
vxStatus slotSetProxyU8(wbclientConnection *c, const char *host, uint16_t port, const char *user,
                        const char *password, uint8_t https) {
    return guarded([&] { return setProxyU8(c, host, port, user, password, https); });
}
vxStatus slotSetProxyStrings(wbclientConnection *c, VXU8String *host, uint16_t port,
                             VXU8String *user, VXU8String *password, uint8_t https) {
    return guarded([&] { return setProxyStrings(c, host, port, user, password, https); });
}
// Clearing has no status to report, so this slot calls it directly and not through guarded.
vxStatus slotClearProxy(wbclientConnection *c, uint8_t https) {
    clearProxy(selectProxy(c, https));
    return VX_OK;
}
vxStatus slotSetSslOptions(wbclientConnection *c, const tlsPipeOptions *options) {
    return guarded([&] { return setSslOptions(c, options); });
}

}  // namespace

// ---- factories ------------------------------------------------------------------------------

vxStatus create(wbclientInstance *inst, vxmkPool *pool, const VXU8String *host, uint16_t port,
                uint8_t ssl, const tlsPipeOptions *options, wbclientConnection **out) {
    // The output pointer is checked before it is written. After that it holds none until the
    // connection is complete, so a failed call never hands out a partial one.
    if (!inst || !out) return VX_E_INVALID;
    *out = nullptr;
    WBLOG(inst->logger, 3, u"wbClientCreate");
    if (!host || host->length == 0 || !pool) return VX_E_INVALID;
    if (!wbwire::validHost(text(host))) return VX_E_INVALID;
    // The zero fill is required: the failure paths below call destroyConnection, which treats a
    // non-null member as one to free.
    auto *conn = static_cast<wbclientConnection *>(
        vxmkPoolAlloc(pool, sizeof(wbclientConnection), VX_ALLOC_ZERO));
    if (!conn) return VX_E_NOMEM;
    initRecord(conn, pool, inst->vxinstance);
    conn->vxstring = inst->vxstring;
    conn->tlspipe = inst->tlspipe;
    conn->vxdictionary = inst->vxdictionary;
    conn->vxinstance = inst->vxinstance;
    conn->logger = inst->logger;
    conn->useSSL = ssl;
    conn->port = port;
    // Defaults for a connection without endpoint data; createWithEndpoint replaces both after this
    // call.
    conn->sslRequired = 0;
    conn->sslAllowed = 1;
    conn->state = 0;
    conn->lastActivity = -1.0;
    // Given options are cloned whatever ssl says. A caller that wants none on a plain connection
    // must pass none, as createFromURL does.
    if (options) {
        conn->tlsOptions = options->tlsPipeOptionsClone(pool, options);
        if (!conn->tlsOptions) {
            destroyConnection(conn);
            return VX_E_NOMEM;
        }
    }
    // The host text is copied, so the string given may be a short-lived view on the stack, as it
    // is from createU8 and createFromURL.
    vxStatus st = u8New(inst->vxstring, &conn->host, pool, host->chars, int64_t(host->length));
    if (st != VX_OK) {
        destroyConnection(conn);
        return st;
    }
    conn->abortEvent = nullptr;
    *out = conn;
    return VX_OK;
}

vxStatus createU8(wbclientInstance *inst, vxmkPool *pool, const char *host, uint64_t length,
                  uint16_t port, uint8_t ssl, const tlsPipeOptions *options,
                  wbclientConnection **out) {
    if (!inst || !out) return VX_E_INVALID;
    *out = nullptr;
    WBLOG(inst->logger, 3, u"wbClientCreateU8");
    if (!host || length == 0) return VX_E_INVALID;
    // The view wraps the caller's bytes without a copy and lives just for this call, which is
    // enough because create makes its own copy. The pool is checked there too.
    VXU8String view;
    vxStatus st = u8View(inst->vxstring, &view, host, int64_t(length));
    if (st != VX_OK) return st;
    return create(inst, pool, &view, port, ssl, options, out);
}

vxStatus createWithEndpoint(wbclientInstance *inst, vxmkPool *pool,
                            const wbclientEndpoint *endpoint, uint8_t ssl,
                            const tlsPipeOptions *options, wbclientConnection **out) {
    if (!inst || !out) return VX_E_INVALID;
    *out = nullptr;
    WBLOG(inst->logger, 3, u"wbClientCreateWithEndpoint");
    if (!endpoint || !endpoint->host || !*endpoint->host) return VX_E_INVALID;
    vxStatus st = createU8(inst, pool, endpoint->host, strLength(endpoint->host), endpoint->port,
                           ssl, options, out);
    // The endpoint's flags overwrite the defaults set by create. They are written on success only,
    // since *out is none otherwise.
    if (st == VX_OK) {
        (*out)->sslRequired = endpoint->sslRequired;
        (*out)->sslAllowed = endpoint->sslAllowed;
    }
    return st;
}

vxStatus createFromURL(wbclientInstance *inst, vxmkPool *pool, const VXU8String *url,
                       const tlsPipeOptions *options, wbclientConnection **out) {
    if (!inst || !out) return VX_E_INVALID;
    *out = nullptr;
    WBLOG(inst->logger, 3, u"wbClientCreateFromURL");
    if (!url || url->length == 0) return VX_E_INVALID;
    wbwire::UrlParts parts;
    vxStatus st = wbwire::parseUrl(text(url), &parts);
    if (st != VX_OK) return st;
    // Views the host inside parts, which stays alive until create has copied it.
    VXU8String host;
    st = u8View(inst->vxstring, &host, parts.host.data(), int64_t(parts.host.size()));
    if (st != VX_OK) return st;
    // A plain URL drops the given options: the connection gets none.
    st = create(inst, pool, &host, parts.port, parts.tls ? 1 : 0, parts.tls ? options : nullptr,
                out);
    if (st != VX_OK) return st;
    wbclientConnection *conn = *out;
    // A URL without a query leaves urlQuery as none, while one whose query is present but empty
    // gets an empty string. The path is stored in both cases.
    if (parts.hasQuery)
        st = u8New(inst->vxstring, &conn->urlQuery, pool, parts.query.data(),
                   int64_t(parts.query.size()));
    if (st == VX_OK)
        st = u8New(inst->vxstring, &conn->urlPath, pool, parts.path.data(),
                   int64_t(parts.path.size()));
    if (st != VX_OK) {
        // create has already handed the connection to *out, so besides destroying it the output
        // must be set back to none.
        destroyConnection(conn);
        *out = nullptr;
        return st;
    }
    return VX_OK;
}

vxStatus createFromURLU8(wbclientInstance *inst, vxmkPool *pool, const char *url,
                         uint64_t length, const tlsPipeOptions *options,
                         wbclientConnection **out) {
    if (!inst || !out) return VX_E_INVALID;
    *out = nullptr;
    WBLOG(inst->logger, 3, u"wbclientCreateFromURLU8");
    if (!url || length == 0) return VX_E_INVALID;
    // The view lasts for this call; createFromURL parses it and stores copies of the host, path
    // and query.
    VXU8String view;
    vxStatus st = u8View(inst->vxstring, &view, url, int64_t(length));
    if (st != VX_OK) return st;
    return createFromURL(inst, pool, &view, options, out);
}

}  // namespace wbc
