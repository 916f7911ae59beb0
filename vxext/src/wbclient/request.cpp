// Opening a connection (directly, through an HTTP proxy, or through a
// CONNECT tunnel with TLS to the origin) and writing requests.
#include <algorithm>
#include <cstring>
#include <vector>

#include "internal.h"

namespace wbc {

namespace {

// Connects a client's socket and writes HTTP/1.1 requests to it, with the connection's state
// number deciding which call may follow. sendRequest checks its input, drains or drops what an
// earlier reply left, calls open when a new socket is needed and sends the whole head in one
// write; sendData then sends the body. open picks peer and port, tries IPv6 before IPv4 and, for
// TLS through a proxy, runs the CONNECT exchange. A fresh connection has state 1; a sent request
// makes it 2, or 3 when a 100 reply is awaited. sendData accepts 2 and 4.
struct MethodRow {
    const char *name;
    size_t length;
    int32_t id;
};
// Tried in this order; the end of the table stands for an unknown method.
constexpr MethodRow kMethods[] = {
    {"head", 4, WBCLIENT_METHOD_HEAD},     {"get", 3, WBCLIENT_METHOD_GET},
    {"post", 4, WBCLIENT_METHOD_POST},     {"put", 3, WBCLIENT_METHOD_PUT},
    {"options", 7, WBCLIENT_METHOD_OPTIONS}, {"delete", 6, WBCLIENT_METHOD_DELETE},
    {"trace", 5, WBCLIENT_METHOD_TRACE},   {"patch", 5, WBCLIENT_METHOD_PATCH},
};

// Compares whole names in any case: "GET" and "get" find the same row, "gets" finds none and gives
// WBCLIENT_METHOD_UNKNOWN, which sendRequest refuses.
int32_t methodId(std::string_view method) {
    for (const MethodRow &row : kMethods)
        if (wbwire::equalsNoCase(method, std::string_view(row.name, row.length))) return row.id;
    return WBCLIENT_METHOD_UNKNOWN;
}

bool useTls(const wbclientConnection *conn) { return conn->sslAllowed && conn->useSSL; }
// The HTTP proxy serves plain requests only; a TLS connection ignores it and looks at httpsProxy
// instead.
bool viaHttpProxy(const wbclientConnection *conn) {
    return !useTls(conn) && conn->httpProxy.host;
}

// Only the default marker is replaced, by 443 with TLS and 80 without; a port such as 8443 passes
// through unchanged.
uint16_t resolvePort(uint16_t port, bool tls) {
    if (port == WBCLIENT_DEFAULT_PORT) return tls ? 443 : 80;
    return port;
}

// "Basic " and the Base64 of user or user:password.
vxStatus basicCredentials(wbclientConnection *conn, const wbclientProxy &proxy,
                          std::string &out) {
    // User "u" with password "p" is encoded from "u:p" and gives "Basic dTpw". Without a password
    // object the colon is left out too, while an empty password keeps it.
    std::string plain(text(proxy.user));
    if (proxy.password) {
        plain += ':';
        plain += text(proxy.password);
    }
    VXU8String *encoded = nullptr;
    vxStatus st = base64(conn->vxstring, plain.data(), plain.size(), conn->header.pool, &encoded);
    wbdigest::secureZero(plain.data(), plain.size());
    if (st != VX_OK) return st;
    out = "Basic ";
    out += text(encoded);
    // out already holds its own copy, so the encoded object can be wiped before it goes back to
    // the pool.
    wbdigest::secureZero(encoded->chars, encoded->length);
    vxObjectRelease(encoded);
    return VX_OK;
}

// Makes the socket and connects it to the peer: the HTTPS proxy when
// tunnelling, the HTTP proxy for plain requests through it, else the origin.
vxStatus socketConnect(wbclientConnection *conn, const vxItcpHints *hints, uint16_t port,
                       bool tls, bool tunnel, uint32_t *detail) {
    WBLOG(conn->logger, 2, u"socketConnect");
    tlspipeInstance *pipes = conn->tlspipe;
    uint32_t status = 0;
    // In a tunnel the first bytes are a readable CONNECT request to the proxy, so the socket
    // starts without TLS and tunnel() switches it on later.
    uint8_t socketTls = (tls && !tunnel) ? 1 : 0;
    tlsPipe *socket =
        conn->abortEvent
            ? pipes->tlsPipeNewClientWithAbort(pipes, conn->header.pool, socketTls,
                                               conn->tlsOptions, hints, conn->abortEvent,
                                               &status, nullptr, WBCLIENT_SOCKET_NAME)
            : pipes->tlsPipeNewClient(pipes, conn->header.pool, socketTls, conn->tlsOptions,
                                      hints, &status, nullptr, WBCLIENT_SOCKET_NAME);
    if (!socket) {
        if (detail) *detail = status;
        return WBCLIENT_E_NO_SOCKET;
    }
    // A zero socketTimeout leaves the timeout the socket was made with.
    if (conn->socketTimeout) socket->timeoutMs = uint32_t(conn->socketTimeout);
    const VXU8String *peer = conn->host;
    if (tunnel) {
        peer = conn->httpsProxy.host;
        WBLOG(conn->logger, 3, u"Connecting to HTTPS proxy %.*hs.", int(peer->length),
              peer->chars);
    } else if (!socketTls && conn->httpProxy.host) {
        peer = conn->httpProxy.host;
        WBLOG(conn->logger, 3, u"Connecting to HTTP proxy %.*hs.", int(peer->length),
              peer->chars);
    } else {
        WBLOG(conn->logger, 3, u"Connecting to host %.*hs.", int(peer->length), peer->chars);
    }
    std::string peerText(text(peer));  // the socket takes a terminated text
    uint32_t code = 0;
    vxStatus st = pipeConnect(socket, peerText.c_str(), port, &code);
    if (st != VX_OK) {
        if (detail) *detail = code;
        // The connection does not own the socket until the assignment below, so a failed connect
        // has to release it here; dropSocket would not find it.
        vxObjectRelease(socket);
        return st;
    }
    conn->socket = socket;
    return VX_OK;
}

// The CONNECT exchange on a fresh socket to the HTTPS proxy, then TLS to the
// origin over it (the certificate checked against the origin's name).
vxStatus tunnel(wbclientConnection *conn) {
    WBLOG(conn->logger, 3, u"wbClientOpen: Tunneling SSL through proxy via HTTP CONNECT.");
    std::string target(text(conn->host));
    target += ':';
    uint16_t port = conn->port;
    // CONNECT always names a port, so both the default marker and 0 become 443: the target reads
    // "host:443", or "host:8443" for an explicit port.
    if (port == WBCLIENT_DEFAULT_PORT || port == 0) port = 443;
    vxStatus st = appendInteger(target, port, 50);
    if (st != VX_OK) return st;
    std::string request = "CONNECT " + target + " HTTP/1.1\r\n";
    request += "Host: " + target + "\r\n";
    const wbclientProxy &proxy = conn->httpsProxy;
    std::string credentials;
    if (proxy.user) {
        WBLOG(conn->logger, 3, u"wbClientOpen: Adding proxy credentials to request.");
        st = basicCredentials(conn, proxy, credentials);
        if (st != VX_OK) return st;
        request += "Proxy-Authorization: " + credentials + "\r\n";
        wbdigest::secureZero(credentials.data(), credentials.size());
    }
    request += "\r\n";
    // Built separately for the log, because request may carry the proxy credentials.
    std::string line = "CONNECT " + target + " HTTP/1.1";
    WBLOG(conn->logger, 3, u"Tunnel request: %hs", line.c_str());
    st = pipeWrite(conn->socket, request.data(), request.size());
    wbdigest::secureZero(request.data(), request.size());
    if (st != VX_OK) return st;

    ReplyHead head;
    {
        // The block limits the guard to reading the reply: a socket that was blocking is blocking
        // again before the TLS handshake starts.
        NonBlocking nb(conn);
        if (nb.status() != VX_OK) return nb.status();
        st = readReplyHead(conn, head);
    }
    if (st != VX_OK) return st;
    // A 2xx opens the tunnel whatever its length and close headers say.
    if (head.status.code < 200 || head.status.code > 299) {
        WBLOG(conn->logger, 3, u"wbClientOpen: Proxy SSL tunnel failed. HTTP result %d",
              head.status.code);
        // The proxy's refusal is passed on as the status its table row assigns to the HTTP code, a
        // 407 for instance; open then drops the socket.
        return head.row->status;
    }
    // The proxy may not speak for the origin: nothing may follow its reply
    // before the origin's TLS handshake.
    if (buffered(conn)) return VX_E_FAIL;
    VXString *host16 = nullptr;
    st = u16FromText(conn->vxstring, &host16, conn->header.pool, conn->host->chars,
                     int64_t(conn->host->length));
    if (st != VX_OK) return st;
    WBLOG(conn->logger, 3, u"wbClientOpen: Starting SSL over tunnel.");
    st = pipeStartTls(conn->socket, host16);
    vxObjectRelease(host16);
    return st;
}

// The text of a header value object, or why it has none.  *omit when the
// entry's value is none (the header is not written).
vxStatus valueText(wbclientConnection *conn, void *value, std::string &out, bool *omit) {
    *omit = false;
    out.clear();
    if (!value) {
        *omit = true;
        return VX_OK;
    }
    // The dictionary hands out untyped pointers, so the object's own header decides. The magic is
    // checked before the type name is used, and types other than the two string types are refused
    // rather than guessed at.
    const auto *h = static_cast<const vxObjectHeader *>(value);
    if (h->magic != VX_MAGIC || !h->typeName) return VX_E_INVALID;
    if (std::strcmp(h->typeName, VXU8STRING_TYPE) == 0) {
        out.assign(text(static_cast<const VXU8String *>(value)));
        return VX_OK;
    }
    if (std::strcmp(h->typeName, VXSTRING_TYPE) == 0) {
        char *bytes = nullptr;
        uint64_t length = 0;
        vxStatus st = utf8Bytes(conn->vxstring, static_cast<const VXString *>(value),
                                conn->header.pool, &bytes, &length);
        if (st != VX_OK) return st;
        // The copy is taken by length, and the bytes then go back to the connection's pool, which
        // would otherwise keep them until it is destroyed.
        out.assign(bytes, size_t(length));
        vxmkPoolFree(conn->header.pool, bytes);
        return VX_OK;
    }
    return VX_E_INVALID;
}

// The caller's headers, read once: name and value text (or omitted).
struct CallerHeader {
    std::string name;
    std::string value;
    bool omit = false;
    bool used = false;  // taken by a default header
};

vxStatus collectHeaders(wbclientConnection *conn, vxDictionaryObject *dict,
                        std::vector<CallerHeader> &out) {
    if (!dict) return VX_OK;
    vxArrayObject *keys = nullptr;
    vxStatus st = dictKeys(conn->vxdictionary, dict, &keys);
    if (st != VX_OK) return st;
    // Stops at the first bad entry, and the status reaches sendRequest before anything is sent.
    // Names and values are checked even for headers that may later be dropped, so a line break in
    // one cannot split the head. The key array is released on success and failure alike.
    for (uint64_t i = 0; st == VX_OK && i < keys->count; ++i) {
        auto *key = static_cast<const VXU8String *>(keys->items[i]);
        if (!key) continue;
        CallerHeader h;
        h.name.assign(text(key));
        void *value = nullptr;
        dictGet(conn->vxdictionary, dict, key->chars, int64_t(key->length), &value);
        st = valueText(conn, value, h.value, &h.omit);
        if (st == VX_OK && !wbwire::validHeaderName(h.name)) st = VX_E_INVALID;
        if (st == VX_OK && !wbwire::validHeaderValue(h.value)) st = VX_E_INVALID;
        if (st == VX_OK) out.push_back(std::move(h));
    }
    vxObjectRelease(keys);
    return st;
}

void appendHeader(std::string &head, std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
}

// Writes a default header unless the caller gave the same name (any case):
// the caller's value (or its omission) then stands in its place.
template <typename MakeDefault>
vxStatus writeDefault(std::string &head, std::vector<CallerHeader> &caller, std::string_view name,
                      MakeDefault makeDefault) {
    // If the caller gives both "host" and "HOST", the first in key order supplies the value, and
    // marking both as used keeps the final loop of sendRequest from writing either again. The
    // header goes out under the default's spelling. A given header without a value suppresses the
    // default altogether. makeDefault runs only when the caller gave nothing.
    CallerHeader *given = nullptr;
    for (CallerHeader &h : caller)
        if (!h.used && wbwire::equalsNoCase(h.name, name)) {
            h.used = true;  // every spelling of the name is taken
            if (!given) given = &h;
        }
    if (given) {
        if (!given->omit) appendHeader(head, name, given->value);
        return VX_OK;
    }
    std::string value;
    vxStatus st = makeDefault(value);
    if (st == VX_OK) appendHeader(head, name, value);
    return st;
}

}  // namespace

// Leaves the connection either in state 1 with a socket or without one. detail carries the socket
// layer's code and has meaning only on failure: when IPv6 fails and IPv4 then succeeds, the IPv6
// code is still in it.
vxStatus open(wbclientConnection *conn, uint32_t *detail) {
    WBLOG(conn->logger, 3, u"wbClientOpen");
    if (conn->socket) {
        // In these states the open socket is accepted as it is and nothing is reset; a socket in
        // another state is reported as already open.
        if (conn->state == 2 || conn->state == 5) return VX_OK;
        WBLOG(conn->logger, 2, u"wbClientOpen: Connection already open. state=%d", conn->state);
        return WBCLIENT_E_ALREADY_OPEN;
    }
    if (detail) *detail = 0;
    if (conn->sslRequired && !conn->useSSL) return WBCLIENT_E_SSL_REQUIRED;
    const bool tls = useTls(conn);
    // Three routes: TLS with an HTTPS proxy tunnels, plain with an HTTP proxy goes to that proxy,
    // and the rest go straight to the origin. A proxy port of 0 means the default, and that is 80
    // even for the HTTPS proxy, because the link to it starts without TLS.
    const bool tunnelled = tls && conn->httpsProxy.host;
    uint16_t port;
    if (tunnelled)
        port = resolvePort(conn->httpsProxy.port ? conn->httpsProxy.port : WBCLIENT_DEFAULT_PORT,
                           false);
    else if (!tls && conn->httpProxy.host)
        port = resolvePort(conn->httpProxy.port ? conn->httpProxy.port : WBCLIENT_DEFAULT_PORT,
                           false);
    else
        port = resolvePort(conn->port, tls);

    // Done before connecting, so that running out of memory leaves no socket to undo.
    vxStatus st = ensureInBuffer(conn);
    if (st != VX_OK) return st;
    // Bytes of an earlier stream must not survive into the new one; tunnel() would also take them
    // for data sent after the proxy's reply and fail.
    conn->inStart = conn->inEnd = 0;
    const vxItcpHints v6{VX_ITCP_AF_INET6, VX_ITCP_STREAM, VX_ITCP_TCP, 0, 0, 0};
    const vxItcpHints v4{VX_ITCP_AF_INET, VX_ITCP_STREAM, VX_ITCP_TCP, 0, 0, 0};
    // Each attempt makes its own socket for one address family. Any IPv6 failure leads to the IPv4
    // attempt, whose status is the one returned.
    st = socketConnect(conn, &v6, port, tls, tunnelled, detail);
    if (st != VX_OK) st = socketConnect(conn, &v4, port, tls, tunnelled, detail);
    if (st != VX_OK) {
        conn->state = 0;
        return st;
    }
    if (conn->sendBufferSize) st = itcpSetOption(conn->socket, VX_ITCP_OPT_SNDBUF, conn->sendBufferSize);
    if (st == VX_OK && conn->receiveBufferSize)
        st = itcpSetOption(conn->socket, VX_ITCP_OPT_RCVBUF, conn->receiveBufferSize);
    if (st == VX_OK) {
        if (!tunnelled)
            WBLOG(conn->logger, 3, u"wbClientOpen: Not SSL. No tunneling through proxy.");
        else
            st = tunnel(conn);
    }
    // From here on the connection owns the socket, so a refused buffer option or a failed tunnel
    // ends in dropSocket, which also resets the state.
    if (st != VX_OK) {
        dropSocket(conn);  // state 0
        return st;
    }
    conn->state = 1;
    conn->requestCount = 0;
    conn->bodyDone = 0;
    conn->lastActivity = activityClock();
    return VX_OK;
}

vxStatus sendRequest(wbclientConnection *conn, const char *method, const char *path,
                     const char *query, vxDictionaryObject *headers, uint8_t expect100) {
    WBLOG(conn->logger, 3, u"wbClientSendRequest");
    conn->lastActivity = activityClock();
    // The previous request has not been answered yet; a second one would mix its reply with the
    // first.
    if (conn->state == 2 || conn->state == 3) return WBCLIENT_E_BUSY;

    // Everything the request carries is checked before a byte goes out (and
    // before a connection is opened for it).
    if (!method) return VX_E_INVALID;
    int32_t id = methodId(method);
    conn->methodId = id;
    if (id == WBCLIENT_METHOD_UNKNOWN) return WBCLIENT_E_METHOD;
    // A path taken from the connection's URL wins over the argument, which may then be null;
    // without either the request is refused.
    std::string_view target = conn->urlPath ? text(conn->urlPath)
                                            : (path ? std::string_view(path) : std::string_view());
    if (!conn->urlPath && !path) return VX_E_INVALID;
    if (!wbwire::validTarget(target)) return VX_E_INVALID;
    std::string_view q;
    bool withQuery = false;
    // The URL's query wins in the same way. An empty query argument counts as none, but a query
    // object that is present writes the "?" even when its text is empty.
    if (conn->urlQuery) {
        q = text(conn->urlQuery);
        withQuery = true;
    } else if (query && *query) {
        q = query;
        withQuery = true;
    }
    if (withQuery && !wbwire::validTarget(q)) return VX_E_INVALID;
    std::vector<CallerHeader> caller;
    vxStatus st = collectHeaders(conn, headers, caller);
    if (st != VX_OK) return st;

    // An unread reply body goes first; then the connection is opened when
    // it has no socket (or when bytes of an earlier reply are left over).
    if (conn->state == 5) {
        st = drainBody(conn);
        if (st != VX_OK) return st;
    }
    // In state 1 no reply is due, so bytes in the read-ahead can only be leftovers that would be
    // read as the start of the next reply. Dropping the socket gives state 0, and the next test
    // opens a new one.
    if (conn->state == 1 && buffered(conn)) dropSocket(conn);
    if (conn->state == 0 || conn->state == 6 || conn->state == 7) {
        uint32_t detail = 0;
        st = open(conn, &detail);
        if (st != VX_OK) return st;
    }
    conn->connectionClose = 0;

    // The request line.
    std::string head(method);
    head += ' ';
    // A proxy needs the absolute form. For host h, the default port and target /a, the line
    // carries the scheme and "h:80/a", with the port written even when it is the default; a direct
    // request carries just "/a".
    const bool proxied = viaHttpProxy(conn);
    if (proxied) {
        head += "http://";
        head += text(conn->host);
        head += ':';
        st = appendInteger(head, resolvePort(conn->port, false), 20);
        if (st != VX_OK) return st;
    }
    head += target;
    if (withQuery) {
        head += '?';
        head += q;
    }
    head += " HTTP/1.1";
    // Marks the end of the request line without its line break, so that the log call below sees
    // none of the headers.
    const size_t lineLength = head.size();
    head += "\r\n";

    // The default headers, in their order, then the caller's in key order.
    auto fixed = [](const char *v) {
        return [v](std::string &out) {
            out = v;
            return vxStatus(VX_OK);
        };
    };
    st = writeDefault(head, caller, "User-Agent", fixed("wbClient"));
    if (st == VX_OK)
        st = writeDefault(head, caller, "Host", [&](std::string &out) {
            out.assign(text(conn->host));
            // A port the scheme does not imply belongs in the field.
            uint16_t port = resolvePort(conn->port, useTls(conn));
            // Port 8443 gives "host:8443" and 443 over TLS just "host", while 443 on a plain
            // connection is written out because the scheme would imply 80.
            if (port != (useTls(conn) ? 443 : 80)) {
                out += ':';
                return appendInteger(out, port, 20);
            }
            return vxStatus(VX_OK);
        });
    if (st == VX_OK) st = writeDefault(head, caller, "Accept", fixed("*/*"));
    if (st == VX_OK)
        st = writeDefault(head, caller, "Date", [&](std::string &out) {
            VXU8String *date = nullptr;
            vxStatus s = wbClientHTTPDateString(conn->vxstring, currentTime(), conn->header.pool,
                                                &date);
            if (s != VX_OK) return s;
            out.assign(text(date));
            vxObjectRelease(date);
            return vxStatus(VX_OK);
        });
    if (st == VX_OK) {
        // Without expect100 the state becomes 2 and the body may follow at once, so an Expect
        // header from the caller would announce a wait that does not happen.
        if (expect100) {
            st = writeDefault(head, caller, "Expect", fixed("100-continue"));
        } else {
            for (CallerHeader &h : caller)
                if (wbwire::equalsNoCase(h.name, "Expect")) h.used = true;  // dropped
        }
    }
    std::string credentials;
    if (st == VX_OK && proxied && conn->httpProxy.user)
        st = writeDefault(head, caller, "Proxy-Authorization", [&](std::string &out) {
            return basicCredentials(conn, conn->httpProxy, out);
        });
    if (st != VX_OK) return st;
    // What is left are headers no default has claimed; entries without a value are left out.
    for (const CallerHeader &h : caller)
        if (!h.used && !h.omit) appendHeader(head, h.name, h.value);
    head += "\r\n";

    std::string logged = wbwire::loggableRequestLine(std::string_view(head.data(), lineLength));
    WBLOG(conn->logger, 2, u"wbClientSendRequest: Request is %.*hs", int(logged.size()),
          logged.data());
    // The head goes out as one write. The buffers are wiped before the status is looked at, so
    // this happens after a failed write too, and requestCount and state move only after a
    // successful one.
    st = pipeWrite(conn->socket, head.data(), head.size());
    wbdigest::secureZero(head.data(), head.size());
    for (CallerHeader &h : caller) wbdigest::secureZero(h.value.data(), h.value.size());
    if (st != VX_OK) return st;
    conn->requestCount += 1;
    // State 3 makes sendData refuse the body until the state has moved on; a further sendRequest
    // is refused in 2 and 3 alike.
    conn->state = expect100 ? 3 : 2;
    return VX_OK;
}

// May be called repeatedly for one body, since it leaves the state alone. It adds no framing: the
// bytes go out as given and must match the length or encoding the caller's headers announced.
vxStatus sendData(wbclientConnection *conn, const void *bytes, uint64_t length) {
    WBLOG(conn->logger, 3, u"wbClientSendData");
    if (conn->state != 2 && conn->state != 4) return WBCLIENT_E_NO_BODY_STATE;
    if (!conn->socket) return WBCLIENT_E_NO_BODY_STATE;
    if (length && !bytes) return VX_E_INVALID;
    conn->lastActivity = activityClock();
    const auto *p = static_cast<const uint8_t *>(bytes);
    // A body of two and a half pieces takes three writes, the last one short; length 0 writes
    // nothing. When a write fails, earlier pieces are already out, so repeating the call would
    // send them twice.
    while (length) {
        uint64_t piece = std::min<uint64_t>(length, WBCLIENT_SEND_PIECE);
        vxStatus st = pipeWrite(conn->socket, p, piece);
        if (st != VX_OK) return st;
        p += piece;
        length -= piece;
    }
    return VX_OK;
}

}  // namespace wbc
