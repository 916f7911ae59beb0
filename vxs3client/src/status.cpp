// Status texts and the first steps of the command road.
#include <cstdio>

#include "client.h"
#include "vxioe.h"
#include "vxs3boot.h"
#include "vxsupport.h"
#include "wbclient.h"

namespace vxs3client {

std::string utf8(const char16_t *t, uint64_t n) { return utf16ToUtf8String({t, n}); }

namespace {

// A message printed without its insert ("%s", the file engine's path):
// the insert and the ": " that leads to it go.
std::string withoutInsert(std::string text) {
    // Each round removes one insert, so the loop ends. In "Cannot open: %s" the insert is at 13
    // and from moves back to 11, so four characters go and "Cannot open" is left. The test for
    // from >= 2 keeps the subtraction from wrapping.
    for (size_t at; (at = text.find("%s")) != std::string::npos;) {
        size_t from = at;
        if (from >= 2 && text.compare(from - 2, 2, ": ") == 0) from -= 2;
        text.erase(from, at + 2 - from);
    }
    return text;
}

}  // namespace

// Gives three file engine statuses their vxs3 counterparts, so that the message service is asked
// for a code of vxs3. Other codes pass through unchanged.
vxStatus remapStatus(vxStatus code) {
    switch (code) {
    case VXIOE_E_NOTFOUND: return VXS3_E_FILE_NOTFOUND;
    case VXIOE_E_ACCESS: return VXS3_E_FILE_NOPRIV;
    case VXIOE_E_NOPARENT: return VXS3_E_PATH_NOTFOUND;
    default: return code;
    }
}

// Returns false when a link of the message service is missing or it has no text for the code. out
// is then untouched, so the caller can try another source.
bool statusText(vxStatus code, std::string &out) {
    vxmkKernel *k = currentKernel();
    vxmkNls *nls = k ? k->kernelNls : nullptr;
    if (!nls || !nls->locale || !nls->messages || !nls->messageText) return false;
    vxmkLocale *locale = nls->locale(nls);
    vxmkMessages *messages = nls->messages(nls, locale);
    if (!messages) return false;
    const char16_t *t = nullptr;
    uint64_t length = 0;
    if (nls->messageText(messages, locale, code, &t, &length, 0) != 0 || !t) return false;
    out = withoutInsert(utf8(t, length));
    return true;
}

// The file engine's own text of one of its statuses (the host's message
// service has none of them): the text without its insert, or none.
const char *fileEngineText(vxStatus code, std::string &out) {
    struct Row {
        vxStatus code;
        const char *text;
    };
#define VXS3CLIENT_ROW(id, value, text) {value, text},
    // The table macro expands to one row per status through VXS3CLIENT_ROW, which drops the id and
    // keeps value and text.
    static const Row rows[] = {VXIOE_STATUS_TABLE(VXS3CLIENT_ROW)};
#undef VXS3CLIENT_ROW
    for (const Row &r : rows) {
        if (r.code != code) continue;
        // "Not found: %s" becomes "Not found: ", then "Not found", then "Not found.". The pointer
        // returned leads into out and is good only while out is unchanged.
        out = r.text;
        const size_t insert = out.find("%s");
        if (insert != std::string::npos) out.erase(insert, 2);
        while (!out.empty() && (out.back() == ' ' || out.back() == ':')) out.pop_back();
        if (!out.empty() && out.back() != '.') out.push_back('.');
        return out.c_str();
    }
    return nullptr;
}

void printStatusMessage(vxStatus code) {
    code = remapStatus(code);
    std::string t;
    // The message service is asked first and the file engine's table second; a code known to
    // neither is printed in hexadecimal.
    if (statusText(code, t) || fileEngineText(code, t))
        std::fprintf(stderr, "%s\n", t.c_str());
    else
        std::fprintf(stderr, "Error code 0x%x\n", code);
}

void printLastError(const vxs3Connection *conn) {
    if (!conn || !conn->lastErrorText || !conn->lastErrorText->chars ||
        conn->lastErrorText->length == 0)
        return;
    // Written by length, so the text need not end in a zero byte.
    std::fwrite(conn->lastErrorText->chars, 1, conn->lastErrorText->length, stderr);
    std::fputs("\n", stderr);
}

bool makeLocation(const Command &c, const char *path, Held<vxs3Location> &loc) {
    vxStatus st = c.inst->vxs3LocationCreate(c.inst, c.pool, path, loc.out());
    // Success without an object also counts as failure. VX_E_FAIL then stands in, because a status
    // of 0 would print nothing useful.
    if (st != 0 || !loc) {
        printStatusMessage(st ? st : VX_E_FAIL);
        return false;
    }
    return true;
}

bool setDefaults(const Command &c, vxs3Location *loc) {
    vxStatus st = loc->vxs3LocationSetDefaults(loc, c.keyId, c.secret, c.sessionToken, c.region);
    if (st != 0) {
        printStatusMessage(st);
        return false;
    }
    return true;
}

bool connect(const Command &c, vxs3Location *loc, Held<vxs3Connection> &conn) {
    // TLS options are passed only when SSL is on.
    vxStatus st = loc->vxs3LocationConnect(loc, c.ssl, c.ssl ? c.tls : nullptr, conn.out());
    if (st != 0 || !conn) {
        printStatusMessage(st ? st : VX_E_FAIL);
        return false;
    }
    // The interrupt event is attached before the caller gets to use the connection. If that fails,
    // the result is false although conn is already filled; its holder still owns it.
    return watchInterrupt(c, conn.p);
}

bool watchInterrupt(const Command &c, vxs3Connection *conn) {
    wbclientConnection *http = conn ? conn->httpConnection : nullptr;
    // With no event or no HTTP connection there is nothing to attach, which counts as success.
    if (!c.interrupt || !http) return true;
    const vxStatus st = http->wbClientSetAbortEvent(http, c.interrupt);
    if (st != 0) {
        printStatusMessage(st);
        return false;
    }
    return true;
}

}  // namespace vxs3client
