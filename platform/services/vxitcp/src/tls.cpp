// The TLS engine on OpenSSL 3.
//
// Each TLS socket has its own SSL object over a BIO of ours that sends with
// MSG_NOSIGNAL, so a peer that has gone never raises SIGPIPE and the
// process's signal dispositions stay as they are.  Clients trust the system
// store (SSL_CERT_FILE / SSL_CERT_DIR honoured) unless the options name a CA
// file or folder, verify the peer by default, send SNI and check the name
// (IP literals by address, without SNI), and speak TLS 1.2 or later.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "internal.h"

namespace itcp {

// ---- the socket BIO --------------------------------------------------------
namespace {

// The pointer is set in tlsBegin and not owned by the BIO. It is null until then, which the
// callbacks below check for.
SocketState *bioState(BIO *b) { return static_cast<SocketState *>(BIO_get_data(b)); }

// Tells OpenSSL three things apart: 1 for bytes sent, 0 with the retry flag for a full send
// buffer, and 0 without it for a real failure. sslOutcome later sees the second as WANT_WRITE and
// finds the errno of the third in lastErrno.
int bioWrite(BIO *b, const char *data, size_t length, size_t *written) {
    SocketState *st = bioState(b);
    BIO_clear_retry_flags(b);
    *written = 0;
    if (!st || st->fd < 0) return 0;
    for (;;) {
        ssize_t n = ::send(st->fd, data, length, MSG_NOSIGNAL);
        if (n >= 0) {
            *written = size_t(n);
            return 1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(b);
        } else {
            // Kept at once, because OpenSSL makes further calls before sslOutcome runs and errno
            // may change in them.
            st->lastErrno = errno;
        }
        return 0;
    }
}

// Follows the same pattern as bioWrite, with one more case: a peer that closed its side sets
// peerEnded, so that an end of stream is not taken for an error with an errno.
int bioRead(BIO *b, char *data, size_t length, size_t *got) {
    SocketState *st = bioState(b);
    BIO_clear_retry_flags(b);
    *got = 0;
    if (!st || st->fd < 0) return 0;
    for (;;) {
        ssize_t n = ::recv(st->fd, data, length, 0);
        if (n > 0) {
            *got = size_t(n);
            return 1;
        }
        if (n == 0) {
            st->peerEnded = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(b);
        } else {
            st->lastErrno = errno;
        }
        return 0;
    }
}

long bioCtrl(BIO *b, int cmd, long, void *) {
    switch (cmd) {
    // Nothing is buffered here, so a flush has succeeded already. OpenSSL flushes during the
    // handshake and would take 0 as a failure.
    case BIO_CTRL_FLUSH: return 1;
    // OpenSSL asks this after a failed read; the answer lets it report an unexpected end of the
    // stream.
    case BIO_CTRL_EOF: {
        SocketState *st = bioState(b);
        return st && st->peerEnded ? 1 : 0;
    }
    default: return 0;
    }
}

int bioCreate(BIO *b) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

// Leaves the descriptor open, since it belongs to SocketState and is closed there.
int bioDestroy(BIO *) { return 1; }

// ---- the shared default client context ------------------------------------
// Sockets begun without options share one client context; it is made again
// when SSL_CERT_FILE or SSL_CERT_DIR has changed since.
std::mutex gContextLock;
// Guarded by gContextLock together with the key. The pointer holds one reference of its own,
// besides those of the sockets using the context.
SSL_CTX *gDefaultContext = nullptr;
std::string gDefaultKey;

std::string environmentKey() {
    const char *file = std::getenv("SSL_CERT_FILE");
    const char *dir = std::getenv("SSL_CERT_DIR");
    std::string key = file ? file : "";
    // The separator keeps the two variables apart: a file "/x" alone gives "/x\n", a folder "/x"
    // alone gives "\n/x". An unset variable counts the same as an empty one.
    key += '\n';
    key += dir ? dir : "";
    return key;
}

}  // namespace

// The caller owns the result and releases it with BIO_meth_free, after the BIOs made from it are
// gone.
BIO_METHOD *makeSocketBioMethod() {
    // No index from BIO_get_new_index: the method is made again each time the
    // module is loaded anew, and the indexes run out after 127.  The type
    // only matters to BIO_find_type, which nothing here uses.
    BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "vxitcp socket");
    if (!m) return nullptr;
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
}

void tlsGlobalsFree() {
    std::lock_guard<std::mutex> g(gContextLock);
    // Drops this module's reference; an SSL object still alive keeps the context through its own.
    if (gDefaultContext) SSL_CTX_free(gDefaultContext);
    gDefaultContext = nullptr;
    gDefaultKey.clear();
}

// ---- options ------------------------------------------------------------------
namespace {

// The initial values are the policy for a socket begun without options. readOptions overwrites
// just what the caller names.
struct TlsConfig {
    std::string caFile, caPath, certFile, keyFile, ciphers;
    bool verify = true;
    int minVersion = TLS1_2_VERSION;
    bool isDefault = true;   // no option given
};

// The second name must be in upper case, since only the first is folded: "CaFile" matches
// "CAFILE". The folding is plain ASCII and does not depend on the locale.
bool sameName(const std::string &a, const char *b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != b[i]) return false;
    }
    return true;
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// False with the reason in *why for an unknown name or bad value.
bool readOptions(const vxItcpTlsParams &p, TlsConfig *cfg, std::string *why) {
    if (p.optionCount && (!p.optionNames || !p.optionValues)) {
        *why = "the TLS options list is incomplete";
        return false;
    }
    for (uint32_t i = 0; i < p.optionCount; ++i) {
        std::string name = utf8FromUtf16z(p.optionNames[i]);
        std::string value = utf8FromUtf16z(p.optionValues[i]);
        // Any option at all, even one that restates a default, takes the socket off the shared
        // context.
        cfg->isDefault = false;
        if (sameName(name, "CAFILE")) {
            cfg->caFile = value;
        } else if (sameName(name, "CAPATH")) {
            cfg->caPath = value;
        } else if (sameName(name, "CERTFILE")) {
            cfg->certFile = value;
        } else if (sameName(name, "KEYFILE")) {
            cfg->keyFile = value;
        } else if (sameName(name, "CIPHERS")) {
            cfg->ciphers = value;
        } else if (sameName(name, "VERIFY")) {
            std::string v = lower(value);
            if (v == "0" || v == "no" || v == "off" || v == "false") {
                // The server's certificate and name then go unchecked, while the connection is
                // still encrypted. An empty or null value does not lead here but turns checking
                // on.
                cfg->verify = false;
            } else if (v.empty() || v == "1" || v == "yes" || v == "on" || v == "true") {
                cfg->verify = true;
            } else {
                *why = "the TLS option VERIFY has the value \"" + value +
                       "\"; it takes 1 or 0 (yes/no, on/off, true/false)";
                return false;
            }
        } else if (sameName(name, "MINPROTOCOL")) {
            std::string v = lower(value);
            if (v == "tls1.2" || v == "tlsv1.2" || v == "1.2") {
                cfg->minVersion = TLS1_2_VERSION;
            } else if (v == "tls1.3" || v == "tlsv1.3" || v == "1.3") {
                cfg->minVersion = TLS1_3_VERSION;
            } else {
                *why = "the TLS option MINPROTOCOL has the value \"" + value +
                       "\"; it takes TLS1.2 or TLS1.3";
                return false;
            }
        } else {
            *why = "the TLS option \"" + name + "\" is not known";
            return false;
        }
    }
    return true;
}

// Peeks without removing the entry, so the queue stays intact for other readers. The numeric form
// is the fallback for codes that have no reason text.
std::string lastOpenSslReason() {
    unsigned long e = ERR_peek_last_error();
    if (!e) return "no detail";
    const char *r = ERR_reason_error_string(e);
    if (r) return r;
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    return buffer;
}

// An encrypted key is refused instead of prompting on the terminal.
int noPassword(char *, int, int, void *) { return 0; }

// Returns a context with one reference for the caller, or nullptr with the reason in *why. The
// order of the steps matters: the password callback is in place before a key is read, and the
// certificate before the key that must match it.
SSL_CTX *makeContext(bool server, const TlsConfig &cfg, std::string *why) {
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        *why = "the TLS engine could not make a context: " + lastOpenSslReason();
        return nullptr;
    }
    // The text, with OpenSSL's reason in it, is built before this runs, so freeing the context
    // cannot disturb it.
    auto fail = [&](std::string text) -> SSL_CTX * {
        *why = std::move(text);
        SSL_CTX_free(ctx);
        return nullptr;
    };
    SSL_CTX_set_min_proto_version(ctx, cfg.minVersion);
    // Partial writes let a send return once some of the data has gone, like a plain socket. The
    // second mode lets a caller repeat an unfinished send from a buffer at another address, which
    // OpenSSL would otherwise reject.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_passwd_cb(ctx, noPassword);
    // This list covers TLS 1.2 and below; the TLS 1.3 suites are configured separately in OpenSSL
    // and keep their defaults.
    if (!cfg.ciphers.empty() && SSL_CTX_set_cipher_list(ctx, cfg.ciphers.c_str()) != 1)
        return fail("the TLS option CIPHERS (\"" + cfg.ciphers + "\") names no usable cipher");
    if (!server) {
        // A CA file or folder named here replaces the system store and is not added to it.
        if (!cfg.caFile.empty() || !cfg.caPath.empty()) {
            if (SSL_CTX_load_verify_locations(ctx, cfg.caFile.empty() ? nullptr : cfg.caFile.c_str(),
                                              cfg.caPath.empty() ? nullptr : cfg.caPath.c_str()) != 1)
                return fail("the trusted certificates could not be read from \"" +
                            (cfg.caFile.empty() ? cfg.caPath : cfg.caFile) +
                            "\": " + lastOpenSslReason());
        } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            return fail("the system's trusted certificates could not be read: " +
                        lastOpenSslReason());
        }
        // Set for clients alone. A server context keeps OpenSSL's default, which does not ask the
        // client for a certificate.
        SSL_CTX_set_verify(ctx, cfg.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    }
    if (server && cfg.certFile.empty())
        return fail("a TLS server needs the option CERTFILE (its certificate chain)");
    // Required for a server by the test above, optional for a client, which then can identify
    // itself if the server asks.
    if (!cfg.certFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, cfg.certFile.c_str()) != 1)
            return fail("the certificate could not be read from \"" + cfg.certFile +
                        "\": " + lastOpenSslReason());
        // One PEM file may hold both the chain and the key, so KEYFILE can be left out.
        const std::string &key = cfg.keyFile.empty() ? cfg.certFile : cfg.keyFile;
        if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
            return fail("the private key could not be read from \"" + key +
                        "\": " + lastOpenSslReason());
        if (SSL_CTX_check_private_key(ctx) != 1)
            return fail("the private key in \"" + key + "\" does not belong to the certificate");
    }
    return ctx;
}

// A context the caller owns one reference of.
SSL_CTX *contextFor(bool server, const TlsConfig &cfg, std::string *why) {
    // Servers and sockets with options get a context of their own each time, which reads the
    // certificate files anew.
    if (server || !cfg.isDefault) return makeContext(server, cfg, why);
    std::lock_guard<std::mutex> g(gContextLock);
    std::string key = environmentKey();
    if (!gDefaultContext || key != gDefaultKey) {
        // Built before the old one is dropped, so a failure leaves the former context and its key
        // as they were.
        SSL_CTX *ctx = makeContext(false, cfg, why);
        if (!ctx) return nullptr;
        if (gDefaultContext) SSL_CTX_free(gDefaultContext);
        gDefaultContext = ctx;
        gDefaultKey = key;
    }
    // Taken while the lock is held; otherwise another thread could replace and free the context
    // before the caller had its reference. Sockets already running keep the old context after a
    // replacement.
    SSL_CTX_up_ref(gDefaultContext);
    return gDefaultContext;
}

// ---- outcomes -------------------------------------------------------------------
vxStatus fail(SocketState &st, vxStatus status, uint32_t wsa, std::string text, uint32_t *code,
              vxmkStatus *sink) {
    st.tls = Tls::Failed;
    st.tlsFailure = status;
    st.tlsFailureCode = wsa;
    st.errorText = std::move(text);
    if (code) *code = wsa;
    // Transport failures are the caller's to retry or report; a refused peer
    // or configuration needs its reason shown.
    if (status != VX_ITCP_E_SOCKET) reportText(sink, st.errorText);
    return status;
}

// Repeats the first failure without reporting its text to the sink again.
vxStatus failed(const SocketState &st, uint32_t *code) {
    if (code) *code = st.tlsFailureCode;
    return st.tlsFailure;
}

std::string peerName(const SocketState &st) {
    return st.accepted ? std::string("the client") : "\"" + st.host + "\"";
}

// The status of a refused peer certificate: no trusted authority, a name
// that is not the host's, or another reason (dates, purpose, ...).
vxStatus verifyStatus(long verified) {
    // The cases match on OpenSSL's verify result, and whatever is not listed, such as an expired
    // certificate, falls to the default.
    switch (verified) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return VX_ITCP_E_TLS_UNTRUSTED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return VX_ITCP_E_TLS_NAME;
    default:
        return VX_ITCP_E_TLS_VERIFY;
    }
}

// A client handshake whose first reply is no TLS record: a plain server
// (an HTTP reply read as a record header).
bool notTlsReply(unsigned long err) {
    // Reason numbers are unique only within one OpenSSL library, so the library is checked first.
    if (ERR_GET_LIB(err) != ERR_LIB_SSL) return false;
    switch (ERR_GET_REASON(err)) {
    // A reply starting with "HTTP/" is read as a five-byte record header: "H" as the type, "TT" as
    // the version and "P/", 0x502F or 20527, as the length. Both version and length are out of
    // range for TLS.
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
        return true;
    default:
        return false;
    }
}

// Maps the result of an SSL call that did not succeed.
vxStatus sslOutcome(SocketState &st, int result, bool handshake, uint32_t *code,
                    vxmkStatus *sink) {
    // Looks at the thread's error queue as well as the result, which is why callers clear the
    // queue before the SSL call and make no other OpenSSL call in between.
    int e = SSL_get_error(st.ssl, result);
    const char *during = handshake ? " during the TLS handshake" : "";
    switch (e) {
    case SSL_ERROR_WANT_READ:
        return VX_ITCP_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
        return VX_ITCP_WANT_WRITE;
    // Reached from a handshake or a send; tlsRecv deals with this case itself, as the normal end
    // of the stream.
    case SSL_ERROR_ZERO_RETURN:
        return fail(st, VX_ITCP_E_SOCKET, VX_WSA_ECONNRESET,
                    "the TLS peer " + peerName(st) + " closed the connection" + during, code,
                    sink);
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_SSL: {
        // An errno noted by the BIO is the real cause, so it goes ahead of whatever OpenSSL made
        // of it.
        if (st.lastErrno)
            return fail(st, VX_ITCP_E_SOCKET, wsaFromErrno(st.lastErrno),
                        std::string("the connection with ") + peerName(st) + " failed" + during +
                            ": " + std::strerror(st.lastErrno),
                        code, sink);
        // The oldest entry in the queue, nearest to the cause, whereas lastOpenSslReason shows the
        // newest.
        unsigned long err = ERR_peek_error();
        // An end without the close message may mean that data was cut off, so it is an error and
        // not an ordinary end.
        if (e == SSL_ERROR_SYSCALL || st.peerEnded ||
            ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return fail(st, VX_ITCP_E_SOCKET, VX_WSA_ECONNRESET,
                        "the connection with " + peerName(st) + " ended" + during +
                            " without the TLS close message",
                        code, sink);
        // Asked for separately because the queue says no more than that verification failed; the
        // result names the reason, such as a wrong host name.
        long verified = SSL_get_verify_result(st.ssl);
        if (handshake && !st.accepted && verified != X509_V_OK)
            return fail(st, verifyStatus(verified), 0,
                        "the certificate of " + peerName(st) + " was refused: " +
                            X509_verify_cert_error_string(verified),
                        code, sink);
        if (handshake && !st.accepted && notTlsReply(err))
            return fail(st, VX_ITCP_E_TLS_NOTTLS, 0,
                        "the TLS handshake with " + peerName(st) +
                            " failed: the server did not answer with TLS (" +
                            lastOpenSslReason() + ")",
                        code, sink);
        return fail(st, VX_ITCP_E_TLS_HANDSHAKE, 0,
                    std::string(handshake ? "the TLS handshake with " : "TLS with ") +
                        peerName(st) + " failed: " + lastOpenSslReason(),
                    code, sink);
    }
    default:
        return fail(st, VX_ITCP_E_TLS_HANDSHAKE, 0,
                    "TLS with " + peerName(st) + " failed: " + lastOpenSslReason(), code, sink);
    }
}

// Moves the handshake as far as the descriptor allows. On a non-blocking socket it may return a
// WANT status several times, and calling it again resumes where it stopped. Both error records are
// cleared first, so an old failure is not blamed on this call.
vxStatus handshakeStep(SocketState &st, uint32_t *code, vxmkStatus *sink) {
    ERR_clear_error();
    st.lastErrno = 0;
    int r = SSL_do_handshake(st.ssl);
    if (r == 1) {
        st.tls = Tls::Established;
        return VX_OK;
    }
    return sslOutcome(st, r, true, code, sink);
}

bool isIpLiteral(const std::string &host) {
    unsigned char buffer[sizeof(in6_addr)];
    // Expects the brackets to be gone already: "::1" is recognised, "[::1]" is not.
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

// ---- slots -----------------------------------------------------------------------
vxStatus tlsBegin(vxItcpInstance *, vxItcpSocket *sock, const vxItcpTlsParams *params,
                  uint32_t *code, vxmkStatus *sink) {
    try {
        if (code) *code = 0;
        SocketState *st = state(sock);
        if (!st || !params || params->version != 1) return VX_E_INVALID;
        if (st->closed) return socketError(code, VX_WSA_ENOTSOCK);
        if (st->tls != Tls::None) return VX_E_INVALID;
        st->errorText.clear();
        const bool server = st->accepted;

        std::string host;
        // A server has no host to check, so the host parameters are ignored for an accepted
        // socket.
        if (!server) {
            if (params->hostMode == 1 && params->host && params->hostLength)
                host = utf8FromUtf16(params->host, params->hostLength);
            // The name must look as it does in a certificate: "[::1]" becomes "::1", and the fully
            // qualified "example.com." loses its final dot.
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            if (host.size() > 1 && host.back() == '.') host.pop_back();
            // A NUL inside would cut the name short in OpenSSL's C strings, and the certificate
            // would be checked against a different name.
            if (host.empty() || host.find('\0') != std::string::npos)
                return fail(*st, VX_ITCP_E_TLS_NOHOST, 0,
                            "a TLS client needs the host name to check the server's "
                            "certificate against",
                            code, sink);
        }
        st->host = host;

        TlsConfig cfg;
        std::string why;
        if (!readOptions(*params, &cfg, &why))
            return fail(*st, VX_ITCP_E_TLS_CONFIG, 0, why, code, sink);
        SSL_CTX *ctx = contextFor(server, cfg, &why);
        if (!ctx) return fail(*st, VX_ITCP_E_TLS_CONFIG, 0, why, code, sink);
        SSL *ssl = SSL_new(ctx);
        // Done before looking at ssl, so the reference is dropped also when SSL_new has failed.
        SSL_CTX_free(ctx);  // the SSL object keeps its own reference
        BIO *bio = ssl ? BIO_new(socketBioMethod()) : nullptr;
        if (!bio) {
            if (ssl) SSL_free(ssl);
            return fail(*st, VX_E_NOMEM, 0, "the TLS engine ran out of memory", code, sink);
        }
        BIO_set_data(bio, st);
        // Hands the BIO over to the SSL object. Using one BIO for both directions passes a single
        // reference, which SSL_free releases.
        SSL_set_bio(ssl, bio, bio);
        // Stored before the host checks below, so that tlsFree releases the object even if one of
        // them fails.
        st->ssl = ssl;

        if (server) {
            SSL_set_accept_state(ssl);
        } else {
            bool ip = isIpLiteral(host);
            bool named = true;
            // With VERIFY off no name is tied to the certificate, but a DNS name is still sent as
            // SNI below, since servers choose their certificate by it.
            if (cfg.verify) {
                if (ip) {
                    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
                } else {
                    // A certificate for "*.example.com" still matches; one for "w*.example.com"
                    // does not.
                    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                    named = SSL_set1_host(ssl, host.c_str()) == 1;
                }
            }
            if (named && !ip) named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
            if (!named)
                return fail(*st, VX_ITCP_E_TLS_NOHOST, 0,
                            "the host name \"" + host + "\" cannot be checked by TLS", code,
                            sink);
            SSL_set_connect_state(ssl);
        }
        // Set before the first step, so a socket that returns a WANT status is already known to be
        // in a handshake.
        st->tls = Tls::Handshaking;
        st->peerEnded = false;
        st->peerClosed = false;
        return handshakeStep(*st, code, sink);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus tlsContinue(vxItcpInstance *, vxItcpSocket *sock, uint32_t *code, vxmkStatus *sink) {
    try {
        if (code) *code = 0;
        SocketState *st = state(sock);
        if (!st) return VX_E_INVALID;
        if (st->closed) return socketError(code, VX_WSA_ENOTSOCK);
        switch (st->tls) {
        // Nothing to do in either state, so a caller can run this in its wait loop without first
        // asking whether TLS is on.
        case Tls::None:
        case Tls::Established: return VX_OK;
        case Tls::Failed: return failed(*st, code);
        case Tls::Handshaking: return handshakeStep(*st, code, sink);
        }
        return VX_E_INVALID;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// The pointer refers to text inside the socket, so it holds until the next TLS failure or tlsBegin
// changes the text, or the socket is destroyed. Copy it to keep it longer.
const char *errorText(vxItcpInstance *, vxItcpSocket *sock) {
    SocketState *st = state(sock);
    return st ? st->errorText.c_str() : "";
}

// Called by send() for sockets that have begun TLS. After a WANT status no bytes count as sent,
// and the caller must offer the same data again. WANT_READ is possible here too, as TLS may need
// input before it can write.
vxStatus tlsSend(SocketState &st, const void *buffer, uint64_t *length, uint32_t *code,
                 vxmkStatus *sink) {
    // Caps one call at 2147483647 bytes; a request of 3000000000 is served in part and the caller
    // sends the rest.
    uint64_t want = *length > uint64_t(INT32_MAX) ? uint64_t(INT32_MAX) : *length;
    *length = 0;
    if (st.tls == Tls::Failed) return failed(st, code);
    // Nothing may follow the close message on a TLS connection.
    if (st.closeSent) return socketError(code, VX_WSA_ESHUTDOWN);
    // Data offered early drives the handshake first; its WANT status or failure is returned with
    // *length at 0.
    if (st.tls == Tls::Handshaking) {
        vxStatus s = handshakeStep(st, code, sink);
        if (s != VX_OK) return s;
    }
    if (want == 0) return VX_OK;
    ERR_clear_error();
    st.lastErrno = 0;
    size_t written = 0;
    if (SSL_write_ex(st.ssl, buffer, size_t(want), &written) == 1) {
        *length = written;
        return VX_OK;
    }
    // The _ex calls report failure as 0, which is the result SSL_get_error expects.
    return sslOutcome(st, 0, false, code, sink);
}

vxStatus tlsRecv(SocketState &st, void *buffer, uint64_t *length, uint32_t *code,
                 vxmkStatus *sink) {
    uint64_t want = *length > uint64_t(INT32_MAX) ? uint64_t(INT32_MAX) : *length;
    *length = 0;
    if (st.tls == Tls::Failed) return failed(st, code);
    if (st.tls == Tls::Handshaking) {
        vxStatus s = handshakeStep(st, code, sink);
        if (s != VX_OK) return s;
    }
    // Once the close message has been seen, further reads repeat the end of the stream without
    // asking OpenSSL. There is no test of closeSent, so receiving still works after our own side
    // has closed.
    if (st.peerClosed || want == 0) return VX_OK;
    ERR_clear_error();
    st.lastErrno = 0;
    size_t got = 0;
    if (SSL_read_ex(st.ssl, buffer, size_t(want), &got) == 1) {
        *length = got;
        return VX_OK;
    }
    // Tested before sslOutcome, which would record an orderly end as a failure.
    if (SSL_get_error(st.ssl, 0) == SSL_ERROR_ZERO_RETURN) {
        st.peerClosed = true;  // the peer's close message: the end of the stream
        return VX_OK;
    }
    return sslOutcome(st, 0, false, code, sink);
}

// Sends our close message without waiting for the peer's. It does nothing before the handshake is
// complete or after a failure, when OpenSSL does not allow a shutdown, and the flag limits it to
// one try over shutdown, close and destruction.
void tlsClose(SocketState &st) {
    if (st.tls != Tls::Established || !st.ssl || st.fd < 0 || st.closeSent) return;
    st.closeSent = true;
    // One try at the close message, never blocking on a full send buffer.
    int flags = ::fcntl(st.fd, F_GETFL);
    // Changes the mode for the one call below and puts it back afterwards, so st.nonBlocking stays
    // true to the descriptor.
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(st.fd, F_SETFL, flags | O_NONBLOCK);
    ERR_clear_error();
    // The result is ignored: the peer may be gone already, and the socket is closing either way.
    // The error queue is emptied so that nothing is left for the next SSL call on this thread.
    SSL_shutdown(st.ssl);
    ERR_clear_error();
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(st.fd, F_SETFL, flags);
}

void tlsFree(SocketState &st) {
    // Frees the BIO as well. The pointer is cleared because close() and destroySocket both come
    // through here.
    if (st.ssl) SSL_free(st.ssl);
    st.ssl = nullptr;
}

// Decrypted bytes can wait inside the SSL object while the descriptor has nothing to read. After
// 4096 bytes are taken from a 16384-byte record, 12288 are left that poll cannot see, so a wait
// must ask here first.
bool tlsHasPending(SocketState &st) {
    return st.tls == Tls::Established && st.ssl && SSL_pending(st.ssl) > 0;
}

}  // namespace itcp
