// vxitcp module entry, instance record, shared OpenSSL objects and text helpers.
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "internal.h"

extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "7.1.1",                          // release
    "vxitcp/linux-x64",               // build tree
    1721223244,                       // build time
    "vxcore",                         // group
    "itcp",                           // token 1
    "vxext",                          // kind
    "vxitcp-openssl3-posix",          // token 2
    "",                               // token 3
    "LX64",                           // platform
    "Wed Jul 17 09:34:04 EDT 2019",   // build date
};

namespace itcp {
namespace {

// Instances are counted so the shared OpenSSL objects (the BIO method here,
// the default client context in tls.cpp) go with the last one.
std::mutex gLock;
// Both variables are guarded by gLock. The method is non-null whenever the count is above zero.
int gInstances = 0;
BIO_METHOD *gBioMethod = nullptr;

vxStatus destroyInstance(void *object) {
    // The instance goes first and the count drops afterwards, so the BIO method outlasts whatever
    // the teardown still does.
    vxModuleInstanceDestroy(object);
    globalsRelease();
    return VX_OK;
}

}  // namespace

void tlsGlobalsFree();  // tls.cpp
BIO_METHOD *makeSocketBioMethod();  // tls.cpp

// A failure leaves the count as it was, so a caller that gets false must not call globalsRelease.
bool globalsAcquire() {
    std::lock_guard<std::mutex> g(gLock);
    if (!gBioMethod) {
        gBioMethod = makeSocketBioMethod();
        if (!gBioMethod) return false;
    }
    ++gInstances;
    return true;
}

void globalsRelease() {
    std::lock_guard<std::mutex> g(gLock);
    // With two instances the count goes 2, 1, 0 and the shared objects are freed on the second
    // release; a later globalsAcquire builds the method anew. tlsGlobalsFree takes its own lock
    // while gLock is held, so code holding the context lock must never take gLock.
    if (gInstances > 0 && --gInstances == 0) {
        tlsGlobalsFree();
        BIO_meth_free(gBioMethod);
        gBioMethod = nullptr;
    }
}

// Read without the lock: the calling instance is itself counted, which keeps the pointer from
// changing under it.
BIO_METHOD *socketBioMethod() { return gBioMethod; }

vxmkPool *instancePool(vxItcpInstance *itcp) { return itcp->header.pool; }

std::string utf8FromUtf16(const char16_t *text, uint64_t length) {
    // Two passes: the first call has no output buffer and yields the byte count, the second fills
    // the string sized from it.
    std::string out(utf16ToUtf8Bytes(text, length, nullptr), '\0');
    utf16ToUtf8Bytes(text, length, out.data());
    return out;
}

std::string utf8FromUtf16z(const char16_t *text) {
    // A null pointer counts as empty text, which lets an option list hold null values.
    if (!text) return std::string();
    uint64_t n = 0;
    while (text[n]) ++n;
    return utf8FromUtf16(text, n);
}

namespace {
// Exists to turn one argument into the va_list that vxmkReportText takes.
vxStatus reportVa(vxmkStatus *sink, const char16_t *format, ...) {
    va_list ap;
    va_start(ap, format);
    vxStatus st = vxmkReportText(sink, VX_SEV_ERROR, format, 3, ap);
    va_end(ap);
    return st;
}
}  // namespace

// The text goes in as an insert, so '%' in it is never read as a format.
void reportText(vxmkStatus *sink, const std::string &text) {
    // A missing sink, or one without the expected magic or callback, drops the text silently; the
    // caller's status still tells of the failure.
    if (!sink || sink->header.magic != VX_MAGIC || !sink->reportText) return;
    reportVa(sink, u"%hs", text.c_str());
}

}  // namespace itcp

using namespace itcp;

extern "C" VX_EXPORT void *vxitcp(vxmkKernel *kernel, vxmkStatus *sink) {
    try {
        auto *itcp = static_cast<vxItcpInstance *>(
            vxModuleInstanceNew(kernel, sink, "vxitcp pool", sizeof(vxItcpInstance),
                                vxInterfaceVersion100, destroyInstance));
        if (!itcp) return nullptr;
        if (!globalsAcquire()) {
            // Destroyed directly and not through destroyInstance, which would release a count that
            // was never taken.
            vxModuleInstanceDestroy(itcp);
            if (sink) raiseStatus(sink, VX_SEV_ERROR, VX_E_NOMEM);
            return nullptr;
        }

        itcp->vxItcpNewSocket = newSocket;
        itcp->vxItcpConnect = connect;
        itcp->vxItcpSend = send;
        itcp->vxItcpRecv = recv;
        itcp->vxItcpSetOption = setOption;
        itcp->vxItcpGetOption = getOption;
        itcp->vxItcpShutdown = shutdown;
        itcp->vxItcpClose = close;
        itcp->vxItcpBind = bind;
        itcp->vxItcpListen = listen;
        itcp->vxItcpAccept = accept;
        itcp->vxItcpLocalPort = localPort;
        itcp->vxItcpMakeAddress = makeAddress;
        itcp->vxItcpAddressKind = addressKind;
        itcp->vxItcpNewWaitSet = newWaitSet;
        itcp->vxItcpWaitAdd = waitAdd;
        itcp->vxItcpWaitClear = waitClear;
        itcp->vxItcpWait = wait;
        itcp->vxItcpWaitReady = waitReady;
        itcp->vxItcpTlsBegin = tlsBegin;
        itcp->vxItcpTlsContinue = tlsContinue;
        itcp->vxItcpErrorText = errorText;
        return itcp;
    } catch (...) {
        return nullptr;
    }
}
