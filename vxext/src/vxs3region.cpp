// Regions and endpoints: the identifier, name and endpoint tables, their
// lookups (instance slots 4 to 7 and 11) and the endpoint row of a code.
//
// The test row (code 12) is the deployment's own S3-compatible server: its
// host and port come from VXS3_TEST_ENDPOINT when a connection is made.
// Each distinct value gets one row that lives as long as the module, so the
// row pointers connections keep stay valid even when the variable changes.
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "vxs3internal.h"

namespace {

// Maps region texts to numeric codes, and codes to an id, a signing region, a title or an endpoint
// row, by scanning constant tables that end at a row with code -1. The tables are joined by code
// alone, not by position. Texts go through vxs3RegionLookup, while codes go through the slot
// functions or vxs3FindEndpoint. The one state that changes at run time is the list of test rows,
// guarded by gTestLock; the constant tables need no lock. vxs3LocationInstallRegions hands the
// slot functions to an instance.
struct RegionRow {
    const char *text;
    // Bytes without the closing NUL; findIn compares it before the text.
    int32_t length;
    // Message number used by regionTitleSlot, which reads kRegionIds only, so the rows of
    // kRegionNames leave it 0.
    vxStatus title;
    int32_t code;
};

// The sizeof gives the length only for a string literal; a pointer would yield the pointer's size.
#define ROW(text, title, code) {text, int32_t(sizeof(text) - 1), title, code}

// Code 12 has no row here, so the test region has no id and takes its title from the end row.
const RegionRow kRegionIds[] = {
    ROW("usstd", VXS3_E_USSTD_TITLE, 0),
    ROW("useast", VXS3_E_USEAST_TITLE, 1),
    ROW("useastoh", VXS3_E_USEAST2_TITLE, 13),
    ROW("uswest", VXS3_E_USWEST_TITLE, 2),
    ROW("uswestca", VXS3_E_USWESTCA_TITLE, 3),
    ROW("euireland", VXS3_E_EUIRELAND_TITLE, 4),
    ROW("eufrankfurt", VXS3_E_EUFRANKFURT_TITLE, 5),
    ROW("apsingapore", VXS3_E_APSINGAPORE_TITLE, 6),
    ROW("apsydney", VXS3_E_APSYDNEY_TITLE, 7),
    ROW("aptokyo", VXS3_E_APTOKYO_TITLE, 8),
    ROW("sa", VXS3_E_SA_TITLE, 9),
    ROW("usgov", VXS3_E_USGOV_TITLE, 10),
    ROW("fips", VXS3_E_FIPS_TITLE, 11),
    ROW("cacentral", VXS3_E_CACENTRAL_TITLE, 14),
    ROW("apindia", VXS3_E_APINDIA_TITLE, 15),
    ROW("apseoul", VXS3_E_APSEOUL_TITLE, 16),
    ROW("cnbeijing", VXS3_E_CNBEIJING_TITLE, 17),
    ROW("cnningxia", VXS3_E_CNNINGXIA_TITLE, 18),
    ROW("eulondon", VXS3_E_EULONDON_TITLE, 19),
    ROW("euparis", VXS3_E_EUPARIS_TITLE, 20),
    {"", 0, VXS3_E_UNKNOWN_REGION_TITLE, -1},
};

// "us-east-1" belongs to codes 0 and 1 in kEndpoints but maps to 0 here, so code 1 is reached by
// text only through the id "useast".
const RegionRow kRegionNames[] = {
    ROW("us-east-1", 0, 0),
    ROW("us-east-2", 0, 13),
    ROW("us-west-2", 0, 2),
    ROW("us-west-1", 0, 3),
    ROW("eu-west-1", 0, 4),
    ROW("eu-central-1", 0, 5),
    ROW("ap-southeast-1", 0, 6),
    ROW("ap-southeast-2", 0, 7),
    ROW("ap-northeast-1", 0, 8),
    ROW("sa-east-1", 0, 9),
    ROW("us-gov-west-1", 0, 10),
    ROW("fips-us-gov-west-1", 0, 11),
    ROW("ca-central-1", 0, 14),
    ROW("ap-south-1", 0, 15),
    ROW("ap-northeast-2", 0, 16),
    ROW("cn-north-1", 0, 17),
    ROW("cn-northwest-1", 0, 18),
    ROW("eu-west-2", 0, 19),
    ROW("eu-west-3", 0, 20),
    {"", 0, 0, -1},
};

#undef ROW

// The public rows all carry this value; only the test row sets a port of its own.
constexpr uint16_t kDefaultPort = 0xffff;

// The service's endpoints.  The location constraint of a row is what bucket
// creation sends (its signing region) unless it is empty.
const vxs3Endpoint kEndpoints[] = {
    {"s3.amazonaws.com", kDefaultPort, 0, 1, 0, "us-east-1", ""},
    {"s3.amazonaws.com", kDefaultPort, 0, 1, 1, "us-east-1", ""},
    {"s3.us-east-2.amazonaws.com", kDefaultPort, 0, 1, 13, "us-east-2", "us-east-2"},
    {"s3.us-west-2.amazonaws.com", kDefaultPort, 0, 1, 2, "us-west-2", "us-west-2"},
    {"s3.us-west-1.amazonaws.com", kDefaultPort, 0, 1, 3, "us-west-1", "us-west-1"},
    {"s3.ca-central-1.amazonaws.com", kDefaultPort, 0, 1, 14, "ca-central-1", "ca-central-1"},
    {"s3.eu-west-1.amazonaws.com", kDefaultPort, 0, 1, 4, "eu-west-1", "eu-west-1"},
    {"s3.eu-west-2.amazonaws.com", kDefaultPort, 0, 1, 19, "eu-west-2", "eu-west-2"},
    {"s3.eu-west-3.amazonaws.com", kDefaultPort, 0, 1, 20, "eu-west-3", "eu-west-3"},
    {"s3.eu-central-1.amazonaws.com", kDefaultPort, 0, 1, 5, "eu-central-1", "eu-central-1"},
    {"s3.ap-south-1.amazonaws.com", kDefaultPort, 0, 1, 15, "ap-south-1", "ap-south-1"},
    {"s3.ap-southeast-1.amazonaws.com", kDefaultPort, 0, 1, 6, "ap-southeast-1",
     "ap-southeast-1"},
    {"s3.ap-southeast-2.amazonaws.com", kDefaultPort, 0, 1, 7, "ap-southeast-2",
     "ap-southeast-2"},
    {"s3.ap-northeast-1.amazonaws.com", kDefaultPort, 0, 1, 8, "ap-northeast-1",
     "ap-northeast-1"},
    {"s3.ap-northeast-2.amazonaws.com", kDefaultPort, 0, 1, 16, "ap-northeast-2",
     "ap-northeast-2"},
    {"s3.sa-east-1.amazonaws.com", kDefaultPort, 0, 1, 9, "sa-east-1", "sa-east-1"},
    {"s3.cn-north-1.amazonaws.com.cn", kDefaultPort, 0, 1, 17, "cn-north-1", "cn-north-1"},
    {"s3.cn-northwest-1.amazonaws.com.cn", kDefaultPort, 0, 1, 18, "cn-northwest-1",
     "cn-northwest-1"},
    {"s3.us-gov-west-1.amazonaws.com", kDefaultPort, 0, 1, 10, "us-gov-west-1",
     "us-gov-west-1"},
    {"s3-fips.us-gov-west-1.amazonaws.com", kDefaultPort, 1, 1, 11, "us-gov-west-1",
     "us-gov-west-1"},
    // The test endpoint: the host and port here are only the default; the row
    // a connection gets carries VXS3_TEST_ENDPOINT's value (testRow below).
    {"127.0.0.1", VXS3_TEST_PORT_DEFAULT, 0, 1, VXS3_REGION_TEST, "test", "test"},
    {nullptr, kDefaultPort, 0, 0, -1, nullptr, nullptr},
};

// Bound by position: index 20 must stay the VXS3_REGION_TEST row, so adding or removing a row
// above it means changing this number.
const vxs3Endpoint &kTestTemplate = kEndpoints[20];

// Exact, case-sensitive match that needs no NUL in text. Empty text finds nothing, because the
// scan stops before the end row, the only one of length 0.
int32_t findIn(const RegionRow *rows, const char *text, uint64_t length) {
    for (const RegionRow *r = rows; r->code != -1; ++r)
        if (uint64_t(r->length) == length && std::memcmp(r->text, text, length) == 0)
            return r->code;
    return -1;
}

// Test endpoint rows, one per distinct host:port seen; never freed while the
// module is loaded.
struct TestRow {
    // Owns the characters row.host points to, so it must not change once the row is handed out.
    std::string host;
    vxs3Endpoint row;
};

std::mutex gTestLock;
// A deque, because appending leaves existing elements where they are. A vector would move them on
// growth and break both the row pointers already returned and the host pointers inside them.
std::deque<TestRow> gTestRows;

// Reads the variable on every call and returns the row for its current value, adding one if
// needed. On failure it returns null and writes the reason to status; on success it leaves status
// alone.
const vxs3Endpoint *testRow(vxStatus *status) {
    std::string value;
    vxStatus st = VX_OK;
    // A false result with st still VX_OK means there is no value to use, so the default applies;
    // any other status is a real failure.
    if (!vxs3lib::readEnvironment(u"" VXS3_TEST_ENDPOINT_VARIABLE, value, &st)) {
        if (st != VX_OK) {
            if (status) *status = st;
            return nullptr;
        }
        value = VXS3_TEST_ENDPOINT_DEFAULT;
    }
    std::string host;
    uint16_t port = 0;
    st = vxs3ParseHostPort(value, VXS3_TEST_PORT_DEFAULT, host, port);
    if (st != VX_OK) {
        if (status) *status = st;
        return nullptr;
    }
    // Search and append share one lock, otherwise two threads with the same new value could each
    // add a row.
    std::lock_guard<std::mutex> guard(gTestLock);
    // Compares parsed values, so a host written with or without the default port shares one row.
    // Host case counts.
    for (const TestRow &t : gTestRows)
        if (t.host == host && t.row.port == port) return &t.row;
    TestRow &t = gTestRows.emplace_back();
    t.host = host;
    t.row = kTestTemplate;
    // Must point into the stored string, not the local host, which is gone after the return.
    t.row.host = t.host.c_str();
    t.row.port = port;
    return &t.row;
}

// ---- instance slots --------------------------------------------------------------

int32_t regionCodeSlot(const VXU8String *region) {
    if (!region) return -1;
    return vxs3RegionLookup(region->chars, region->length);
}

// Looks up through a string view when a string instance is given, and falls back to the raw bytes
// if the view cannot be made.
int32_t regionCodeFromTextSlot(vxstringInstance *strings, const char *text, uint64_t length) {
    if (!text && length) return -1;
    if (strings) {
        VXU8String view{};
        if (strings->vxU8StringInitView(strings, &view, text, int64_t(length)) == VX_OK)
            return vxs3RegionLookup(view.chars, view.length);
    }
    return vxs3RegionLookup(text, length);
}

const char *regionIdSlot(int32_t code, uint64_t *length) {
    if (length) *length = 0;
    if (code < 0) return nullptr;
    for (const RegionRow *r = kRegionIds; r->code != -1; ++r) {
        if (r->code == code) {
            if (length) *length = uint64_t(r->length);
            return r->text;
        }
    }
    return nullptr;
}

// Returns the signing region, not the host name. It does not always lead back to the same code: 11
// gives "us-gov-west-1", which looks up as 10.
const char *regionEndpointNameSlot(int32_t code, uint64_t *length) {
    if (length) *length = 0;
    if (code < 0) return nullptr;
    for (const vxs3Endpoint *e = kEndpoints; e->regionCode != -1; ++e) {
        if (e->regionCode == code) {
            if (length) *length = strLength(e->signingRegion);
            return e->signingRegion;
        }
    }
    return nullptr;
}

// Prefers the message text for the locale, or for the kernel's own locale if none is given.
// Without a kernel, messages or a non-empty text, the title is the region's id, which is empty for
// an unknown code.
vxStatus regionTitleSlot(vxstringInstance *strings, vxmkPool *pool, vxmkLocale *locale,
                         int32_t code, VXU8String **title) {
    if (title) *title = nullptr;
    if (!strings || !pool || !title) return VX_E_INVALID;
    const RegionRow *row = kRegionIds;
    while (row->code != -1 && row->code != code) ++row;  // unknown: the end row

    const char16_t *text = nullptr;
    uint64_t textLength = 0;
    vxmkNls *nls = moduleKernel ? moduleKernel->kernelNls : nullptr;
    if (nls) {
        if (!locale) locale = vxmkNlsLocale(nls);
        vxmkMessages *messages = vxmkNlsMessages(nls, locale);
        if (messages &&
            vxmkNlsMessageText(messages, locale, row->title, &text, &textLength, 0) != VX_OK)
            text = nullptr;
    }
    vxStatus st;
    if (text && textLength)
        st = strings->vxU8StringNewFromUtf16(strings, title, pool, text, int64_t(textLength));
    else
        st = strings->vxU8StringNew(strings, title, pool, row->text, row->length);
    if (st != VX_OK) *title = nullptr;
    return st;
}

}  // namespace

// Tries ids, then names, then signing regions. The last pass matters only for "test", which
// neither of the first two tables holds.
int32_t vxs3RegionLookup(const char *text, uint64_t length) {
    if (!text) return -1;
    int32_t code = findIn(kRegionIds, text, length);
    if (code == -1) code = findIn(kRegionNames, text, length);
    if (code == -1) {
        for (const vxs3Endpoint *e = kEndpoints; e->regionCode != -1; ++e) {
            if (strLength(e->signingRegion) == length &&
                std::memcmp(e->signingRegion, text, length) == 0)
                return e->regionCode;
        }
    }
    return code;
}

// Status starts as VX_OK, so testRow only has to report failures.
const vxs3Endpoint *vxs3FindEndpoint(int32_t code, vxStatus *status) {
    if (status) *status = VX_OK;
    // Must come before the table scan, which would otherwise return the template row with its
    // default host and port.
    if (code == VXS3_REGION_TEST) {
        try {
            return testRow(status);
        } catch (...) {
            // Strings and the deque can throw on allocation; the exception ends here and becomes a
            // status.
            if (status) *status = VX_E_NOMEM;
            return nullptr;
        }
    }
    for (const vxs3Endpoint *e = kEndpoints; e->regionCode != -1; ++e)
        if (e->regionCode == code) return e;
    if (status) *status = VXS3_E_UNKNOWN_ENDPOINT;
    return nullptr;
}

int vxs3IsTestEndpoint(const vxs3Endpoint *endpoint) {
    return endpoint && endpoint->regionCode == VXS3_REGION_TEST;
}

// Splits "host", "host:port" or "[v6]:port"; "[::1]:9000" gives host "::1" and port 9000. On
// failure host and port may already be changed, so use them only after VX_OK.
vxStatus vxs3ParseHostPort(std::string_view text, uint16_t defaultPort, std::string &host,
                           uint16_t &port) {
    host.clear();
    port = defaultPort;
    std::string_view portText;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        // Position 1 means "[]", a literal with nothing inside.
        if (close == std::string_view::npos || close == 1) return VX_E_INVALID;
        host.assign(text.substr(1, close - 1));
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return VX_E_INVALID;
            portText = rest.substr(1);
            hasPort = true;
        }
    } else {
        // Splits at the first colon, so an IPv6 address without brackets fails: "fe80::1" leaves
        // ":1" as the port, and "::1" leaves no host.
        size_t colon = text.find(':');
        host.assign(text.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = text.substr(colon + 1);
            hasPort = true;
        }
    }
    if (host.empty()) return VX_E_INVALID;
    // The cast keeps bytes from 0x80 up from counting as negative and being refused as control
    // characters.
    for (char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == 0x7f)
            return VX_E_INVALID;
    if (hasPort) {
        // Five digits at most keep the sum within 99999, far from overflow; "host:" with no digits
        // is refused.
        if (portText.empty() || portText.size() > 5) return VX_E_INVALID;
        uint32_t value = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return VX_E_INVALID;
            value = value * 10 + uint32_t(c - '0');
        }
        if (value == 0 || value > 65535) return VX_E_INVALID;
        port = uint16_t(value);
    }
    return VX_OK;
}

// Writes through inst unchecked, so it must not be null.
void vxs3LocationInstallRegions(vxs3Instance *inst) {
    inst->vxs3RegionCode = regionCodeSlot;
    inst->vxs3RegionCodeFromText = regionCodeFromTextSlot;
    inst->vxs3RegionId = regionIdSlot;
    inst->vxs3RegionTitle = regionTitleSlot;
    inst->vxs3RegionEndpointName = regionEndpointNameSlot;
}
