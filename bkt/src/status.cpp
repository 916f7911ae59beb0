// Status lines, result texts and the reading of value slots.
#include <cstring>

#include "run.h"
#include "vxsupport.h"

namespace {

// Translates three file engine codes into the matching S3 codes, so that a local file error from
// PUT, such as 0x80bfe801 for a missing file, is printed with the S3 text. Only the printed code
// changes; run.status keeps the original.
vxStatus remap(vxStatus code) {
    switch (code) {
    case 0x80bfe801u: return VXS3_E_FILE_NOTFOUND;
    case 0x80bfe803u: return VXS3_E_FILE_NOPRIV;
    case 0x80bfe816u: return VXS3_E_PATH_NOTFOUND;
    default: return code;
    }
}

// The code's text from the framework's message service (UTF-16).
bool messageText(vxStatus code, const char16_t **text, uint64_t *length) {
    // Each part of the message service may be absent. The result is then false, and the caller
    // prints the code as a number. The text found here is only borrowed: bktPrintStatus copies it
    // and does not free it.
    vxmkNls *nls = moduleKernel ? moduleKernel->kernelNls : nullptr;
    if (!nls || !nls->locale || !nls->messages || !nls->messageText) return false;
    vxmkLocale *locale = nls->locale(nls);
    vxmkMessages *messages = nls->messages(nls, locale);
    if (!messages) return false;
    return nls->messageText(messages, locale, code, text, length, 0) == 0 && *text;
}

}  // namespace

void bktPrintStatus(vxmkPool *pool, hostTask *task, vxStatus status) {
    status = remap(status);
    const char16_t *text = nullptr;
    uint64_t length = 0;
    if (!messageText(status, &text, &length)) {
        // The HTTP client's reply statuses have no texts of their own.
        constexpr vxStatus kHttpFirst = 0x8bbff80fu, kHttpLast = 0x8bbff833u;
        // Both ends belong to the range, so 0x8bbff822 gets the sentence about the S3 service,
        // while 0x803fc003 is printed as the bare number.
        if (status >= kHttpFirst && status <= kHttpLast)
            BKT_HOST(HOST_LOG_LINE, hostLogLineFn, task,
                     HOST_LOG_ERROR " The S3 service refused the request (status 0x%x).",
                     unsigned(status));
        else
            BKT_HOST(HOST_LOG_LINE, hostLogLineFn, task, HOST_LOG_ERROR "0x%x",
                     unsigned(status));
        return;
    }
    int32_t encoding = VX_ENC_UTF8;
    BKT_HOST(HOST_SESSION_ENCODING, hostSessionEncodingFn, &encoding);
    vxmkNls *nls = moduleKernel->kernelNls;
    char *out = nullptr;
    if (encoding == VX_ENC_UTF8) {
        // One UTF-16 unit takes at most 3 bytes in UTF-8, and a surrogate pair takes 4 bytes for
        // its 2 units. A text of 10 units therefore gets 32 bytes, which leaves room for the
        // closing 0.
        out = static_cast<char *>(vxmkPoolAlloc(pool, length * 3 + 2, 0));
        if (!out) return;
        out[utf16ToUtf8Bytes(text, length, out)] = 0;
    } else {
        uint64_t bytes = 0;
        // `length` counts UTF-16 units while the converter works in bytes, hence the factor 2. If
        // no conversion is possible, the function returns without writing a line.
        if (!nls->transcodedLength || !nls->encoder ||
            nls->transcodedLength(nls, VX_ENC_UTF16, encoding, text, length * 2, &bytes) != 0)
            return;
        vxmkConverter *encoder = nls->encoder(nls, encoding);
        if (!encoder) return;
        out = static_cast<char *>(vxmkPoolAlloc(pool, bytes + 2, 0));
        uint64_t used = 0, written = 0;
        const bool ok = out && nls->convert(encoder, text, length * 2, out, bytes, &used,
                                            &written) == 0;
        // Released before the result is tested, so the failing path does not leak the converter.
        nls->releaseConverter(encoder);
        if (!ok) {
            if (out) vxmkPoolFree(pool, out);
            return;
        }
        out[written] = 0;
    }
    // The text goes in through "%s", so a percent sign in it is not taken as a format.
    BKT_HOST(HOST_LOG_LINE, hostLogLineFn, task, HOST_LOG_ERROR "%s", out);
    vxmkPoolFree(pool, out);
}

const char *bktResultText(const bktResultEntry *table, int32_t code) {
    if (!table) return "";
    for (int i = 0; i < kResultEntries; ++i) {
        // Entries are in the order of their codes, so an exact match is found before the last
        // entry is reached. Code 4 stops at entry 4, and code 99 runs on to entry 24, which
        // accepts any code. The text stays owned by the table.
        if (table[i].code == code || table[i].code == kResultEntries - 1)
            return table[i].text ? table[i].text : "";
    }
    return "";
}

bool bktBuildResultTable(bktRun &run) {
    constexpr uint64_t kTextCapacity = 1024;
    // Zeroed so that a table left half built can be freed: when this function returns false,
    // bktFreeResultTable skips the entries without a text.
    run.results = static_cast<bktResultEntry *>(
        vxmkPoolAlloc(run.pool, sizeof(bktResultEntry) * kResultEntries, VX_ALLOC_ZERO));
    if (!run.results) return false;
    for (int i = 0; i < kResultEntries; ++i) {
        bktResultEntry &e = run.results[i];
        e.code = i;
        e.text = static_cast<char *>(vxmkPoolAlloc(run.pool, kTextCapacity, VX_ALLOC_ZERO));
        if (!e.text) return false;
        const int64_t n = BKT_HOST(HOST_MESSAGE_TEXT, hostMessageTextFn, run.task, e.text,
                                   kTextCapacity - 1, HOST_BKT_MESSAGE_GROUP, i + 1);
        // A count that is zero, negative or too large cuts the text to "", so each entry holds a
        // terminated string. One byte of the 1024 is kept for the 0.
        e.text[n > 0 && uint64_t(n) < kTextCapacity ? n : 0] = 0;
    }
    return true;
}

void bktFreeResultTable(bktRun &run) {
    if (!run.results) return;
    for (int i = 0; i < kResultEntries; ++i)
        if (run.results[i].text) vxmkPoolFree(run.pool, run.results[i].text);
    vxmkPoolFree(run.pool, run.results);
    // Cleared so that a second call finds nothing to free.
    run.results = nullptr;
}

vxStatus bktOptionValue(vxstringInstance *strings, vxmkPool *pool, const bktValueSlot &slot,
                        int32_t encoding, VXU8String **out) {
    *out = nullptr;
    // An empty slot is a success with no string, so callers have to test the output as well as the
    // status.
    if (slot.kind == BKT_VALUE_EMPTY) return 0;
    if (slot.kind != BKT_VALUE_TEXT) return VX_E_INVALID;
    if (!slot.text || slot.length == 0) return 0;
    VXU8String *s = nullptr;
    vxStatus st = strings->vxU8StringNew(strings, &s, pool, nullptr, 0);
    if (st != 0 || !s) return st ? st : VX_E_NOMEM;
    st = strings->vxU8StringAppendText(strings, s, slot.text, int64_t(slot.length), encoding);
    // A text that trims down to nothing still comes back as a string object, of length 0.
    // bktHasText treats it like a missing one. The caller takes over the single reference.
    if (st == 0) st = strings->vxU8StringTrim(strings, s);
    if (st != 0) {
        s->header.release(s);
        return st;
    }
    *out = s;
    return 0;
}
