// Inside the HTTP client module: what the source files share, logging, and
// the one call site of each service slot the module uses.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "dates.h"
#include "digest.h"
#include "vxsupport.h"
#include "wbclient.h"
#include "wire.h"

namespace wbc {

inline constexpr const char *kSourcePath = "vxext/src/wbclient";
inline constexpr uint32_t kInBufferSize = 32u * 1024u;   // read-ahead of a connection
inline constexpr uint32_t kScratchSize = 64u * 1024u;    // pieces of dropped body bytes
inline constexpr int kMaxInterimReplies = 16;            // 1xx heads skipped before a final one

#define WBLOG(logger, level, ...) VX_LOG((logger), (level), ::wbc::kSourcePath, __VA_ARGS__)

// ---- shared helpers (helpers.cpp) -------------------------------------------------------
// Decimal text of value through the kernel's locale (VX_E_NONLS without
// language support); *count gets the characters written.
vxStatus formatInteger(int32_t value, char16_t *buffer, uint64_t capacity, uint64_t *count);
// The same, appended to an 8-bit text.
vxStatus appendInteger(std::string &text, int32_t value, uint64_t capacity);
// Forwards to the sink's text report; length 0 lets the sink measure.
vxStatus reportMessage(vxmkStatus *sink, int32_t severity, const char16_t *text,
                       uint64_t length, ...);
// The GMT-scale clock reading that stamps lastActivity.
double activityClock();

// ---- connections (connection.cpp) ------------------------------------------------
vxStatus create(wbclientInstance *inst, vxmkPool *pool, const VXU8String *host, uint16_t port,
                uint8_t ssl, const tlsPipeOptions *options, wbclientConnection **out);
vxStatus createU8(wbclientInstance *inst, vxmkPool *pool, const char *host, uint64_t length,
                  uint16_t port, uint8_t ssl, const tlsPipeOptions *options,
                  wbclientConnection **out);
vxStatus createWithEndpoint(wbclientInstance *inst, vxmkPool *pool,
                            const wbclientEndpoint *endpoint, uint8_t ssl,
                            const tlsPipeOptions *options, wbclientConnection **out);
vxStatus createFromURL(wbclientInstance *inst, vxmkPool *pool, const VXU8String *url,
                       const tlsPipeOptions *options, wbclientConnection **out);
vxStatus createFromURLU8(wbclientInstance *inst, vxmkPool *pool, const char *url,
                         uint64_t length, const tlsPipeOptions *options,
                         wbclientConnection **out);

// ---- transport (transport.cpp) ---------------------------------------------------------
// Switches the connection's socket to non-blocking mode for the lifetime of
// the guard (when it was blocking) and back afterwards.
class NonBlocking {
public:
    explicit NonBlocking(wbclientConnection *conn);
    ~NonBlocking();
    NonBlocking(const NonBlocking &) = delete;
    NonBlocking &operator=(const NonBlocking &) = delete;
    vxStatus status() const { return status_; }

private:
    wbclientConnection *conn_;
    tlsPipe *socket_;
    bool restore_ = false;
    vxStatus status_ = VX_OK;
};

// Receives what the socket has (at most n bytes, n > 0), waiting for data in
// the socket's steps and testing the abort event; *got 0 means the peer
// ended the stream.  ackFirst: before it waits, what has arrived is
// acknowledged at once (a peer that holds the rest of a reply until its
// first piece is acknowledged sends it without the delayed acknowledgement).
vxStatus receiveSome(wbclientConnection *conn, void *buffer, uint64_t n, uint64_t *got,
                     bool ackFirst = false);
// Exactly n bytes (read-ahead first); TLSPIPE_CONNRESET when the stream ends.
vxStatus readExact(wbclientConnection *conn, void *buffer, uint64_t n);
// Up to n bytes, fewer only at the end of the stream; *got 0 means the end.
vxStatus readUpTo(wbclientConnection *conn, void *buffer, uint64_t n, uint64_t *got);
// One line (see wbwire::LineAssembler); *lineEnd gets 1 or 2.
vxStatus readLine(wbclientConnection *conn, std::string &line);
// Bytes waiting in the read-ahead.
inline uint32_t buffered(const wbclientConnection *conn) { return conn->inEnd - conn->inStart; }
// Releases the socket (once) and forgets the read-ahead; state 0.  Without a
// socket: state 7.
void dropSocket(wbclientConnection *conn);
// Makes the read-ahead buffer of a connection (once).
vxStatus ensureInBuffer(wbclientConnection *conn);

// ---- requests (request.cpp) -----------------------------------------------------------
vxStatus open(wbclientConnection *conn, uint32_t *detail);
vxStatus sendRequest(wbclientConnection *conn, const char *method, const char *path,
                     const char *query, vxDictionaryObject *headers, uint8_t expect100);
vxStatus sendData(wbclientConnection *conn, const void *bytes, uint64_t length);

// ---- replies (response.cpp) ------------------------------------------------------------
struct ReplyHead {
    wbwire::HeadParser parser;
    wbwire::StatusLine status;
    const httpStatusRow *row = nullptr;
};
// Reads one reply head and parses its status line (no state check, no body
// decision): the CONNECT exchange and the reply reader share it.
vxStatus readReplyHead(wbclientConnection *conn, ReplyHead &head);
vxStatus readResponse(wbclientConnection *conn, vxDictionaryObject **headers,
                      const httpStatusRow **row);
vxStatus readData(wbclientConnection *conn, vxmkPool *pool, uint8_t **data, uint64_t *length);
vxStatus readInto(wbclientConnection *conn, void *buffer, uint64_t capacity, uint64_t *count);
vxStatus close(wbclientConnection *conn);
// Drops what is left of an unread body before a new request: at most
// WBCLIENT_DRAIN_LIMIT bytes are read; with more left, or a body that runs
// to the end of the stream, the connection is closed instead.
vxStatus drainBody(wbclientConnection *conn);

// ---- service slots -------------------------------------------------------------------
inline vxStatus u8New(vxstringInstance *s, VXU8String **out, vxmkPool *pool, const char *text,
                      int64_t length) {
    return s->vxU8StringNew(s, out, pool, text, length);
}
inline vxStatus u8FromUtf16(vxstringInstance *s, VXU8String **out, vxmkPool *pool,
                            const char16_t *text, int64_t length) {
    return s->vxU8StringNewFromUtf16(s, out, pool, text, length);
}
inline vxStatus u8View(vxstringInstance *s, VXU8String *view, const char *text, int64_t length) {
    return s->vxU8StringInitView(s, view, text, length);
}
inline vxStatus u16FromText(vxstringInstance *s, VXString **out, vxmkPool *pool,
                            const char *text, int64_t length) {
    return s->vxStringNewFromText(s, out, pool, text, length, VX_ENC_UTF8);
}
inline vxStatus utf8Bytes(vxstringInstance *s, const VXString *string, vxmkPool *pool,
                          char **bytes, uint64_t *length) {
    return s->vxStringToUtf8Bytes(s, string, pool, bytes, length);
}
inline vxStatus base64(vxstringInstance *s, const void *data, uint64_t length, vxmkPool *pool,
                       VXU8String **out) {
    return s->vxStringBase64Encode(s, data, length, pool, out);
}
inline vxStatus dictCreate(vxdictionaryInstance *d, vxmkPool *pool, int32_t flag,
                           vxDictionaryObject **out) {
    return d->vxDictionaryCreate(d, pool, flag, out);
}
inline vxStatus dictSetText(vxdictionaryInstance *d, vxDictionaryObject *dict, const char *key,
                            int64_t keyLength, const char *text, int64_t textLength) {
    return d->vxDictionarySetText(d, dict, key, keyLength, text, textLength);
}
inline uint8_t dictGet(vxdictionaryInstance *d, vxDictionaryObject *dict, const char *key,
                       int64_t keyLength, void **value) {
    return d->vxDictionaryGet(d, dict, key, keyLength, value);
}
inline vxStatus dictKeys(vxdictionaryInstance *d, vxDictionaryObject *dict,
                         vxArrayObject **keys) {
    return d->vxDictionaryKeys(d, dict, keys);
}
inline vxStatus itcpSetOption(tlsPipe *socket, uint32_t option, int64_t value) {
    return socket->itcp->vxItcpSetOption(socket->itcp, socket->rawSocket, option, value);
}
inline vxStatus itcpGetOption(tlsPipe *socket, uint32_t option, uint32_t *value) {
    return socket->itcp->vxItcpGetOption(socket->itcp, socket->rawSocket, option, value);
}
inline vxStatus itcpRecv(tlsPipe *socket, void *buffer, uint64_t *length, uint32_t *code) {
    return socket->itcp->vxItcpRecv(socket->itcp, socket->rawSocket, buffer, length, 0, code,
                                    nullptr);
}
inline vxStatus itcpWaitClear(tlsPipe *socket) {
    return socket->itcp->vxItcpWaitClear(socket->itcp, socket->waitSet);
}
inline vxStatus itcpWaitAdd(tlsPipe *socket, uint32_t mask) {
    return socket->itcp->vxItcpWaitAdd(socket->itcp, socket->waitSet, socket->rawSocket, mask);
}
inline vxStatus itcpWait(tlsPipe *socket, int32_t ms, uint32_t *count) {
    return socket->itcp->vxItcpWait(socket->itcp, socket->waitSet, ms, count);
}
inline vxStatus pipeWrite(tlsPipe *socket, const void *bytes, uint64_t length) {
    return socket->tlsPipeWrite(socket, bytes, length, nullptr);
}
inline vxStatus pipeConnect(tlsPipe *socket, const char *host, uint16_t port, uint32_t *code) {
    return socket->tlsPipeConnect(socket, host, port, code, nullptr);
}
inline vxStatus pipeStartTls(tlsPipe *socket, const VXString *host) {
    return socket->tlsPipeStartTLS(socket, host, nullptr);
}
inline vxStatus pipeSetAbort(tlsPipe *socket, VXHandleInstance *handle) {
    return socket->tlsPipeSetAbortEvent(socket, handle);
}
inline vxStatus pipeMapError(tlsPipe *socket, vxStatus status, uint32_t code) {
    return socket->tlsPipeMapError(status, code, status);
}

// The text of an 8-bit string object as a view (none: empty).
inline std::string_view text(const VXU8String *s) {
    return s ? std::string_view(s->chars, s->length) : std::string_view();
}

}  // namespace wbc
