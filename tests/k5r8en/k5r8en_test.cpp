// k5r8en: the instance and its slots, every message of the table against the
// data file it is generated from, lookups outside the table, the walk over
// all numbers, and the kernel's message service answering client statuses
// with the module's texts.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "vx/k5r8en.h"
#include "vxpools.h"
#include "vxtest.h"

namespace {

// Loads the k5r8en module through the test kernel and checks the answers of its slots, which are
// called as function pointers with the instance as first argument. The expected texts come from
// three sides: messages.tsv read at run time, strings written out in the tests, and the kernel's
// own message service. Most tests hold the module in an Instance, which releases it at the end of
// the scope. The last two call load() directly, because they watch the moment of release or expect
// the load to fail, and they read the static lists and switches of PoolSlots for that.
k5r8enInstance *load(vxmkStatus *sink = nullptr) {
    return static_cast<k5r8enInstance *>(vxtest::loadModule("k5r8en", sink));
}

// Owns one loaded module for a scope. A failed load leaves t null and the destructor skips it, so
// a test can report the failure with ASSERT_NE and still leave cleanly. Keep it a plain local: a
// copy would hold the same pointer and release it a second time.
struct Instance {
    Instance() : t(load()) {}
    ~Instance() {
        if (t) t->header.release(t);
    }
    k5r8enInstance *t;
};

// One line of the data file: number, tab, identifier, tab, text.
struct Row {
    int64_t number;
    std::string identifier;
    std::string text;
};

// The rows of the data file the module's table is generated from.
std::vector<Row> dataRows() {
    std::vector<Row> rows;
    std::ifstream in(std::string(VX_TEST_SOURCE_DIR) + "/k5r8en/messages.tsv");
    std::string line;
    // A file that cannot be opened ends this loop at once and gives no rows; the row count
    // asserted by the caller then fails.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t a = line.find('\t');
        // With no first tab b takes over npos from a, so the single check below covers a line with
        // no tab and one with just one.
        size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) {
            // This function returns a value, so the ASSERT macros cannot be used here; the failure
            // is recorded and reading goes on with the next line.
            ADD_FAILURE() << "bad line: " << line;
            continue;
        }
        // For a line starting "61", tab, "VXS3_NoSuchKey", tab, a is 2 and b is 17, so the
        // identifier is the 14 characters from position 3. Further tabs would stay in the text. A
        // number that does not parse makes stoll throw.
        rows.push_back({std::stoll(line.substr(0, a)), line.substr(a + 1, b - a - 1),
                        line.substr(b + 1)});
    }
    return rows;
}

// A null text becomes "(none)", so a failed comparison prints something readable and null is not
// handed to u8.
std::string text8(const char16_t *t) { return t ? vxtest::u8(t) : std::string("(none)"); }

class K5r8en : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the kernel
    // without checking it again.
    void SetUp() override { ASSERT_NE(vxtest::kernel(), nullptr); }
};

TEST_F(K5r8en, EntryBuildsTheInstance) {
    Instance in;
    k5r8enInstance *t = in.t;
    ASSERT_NE(t, nullptr);
    // Compared as bytes in memory, so the order in which the number is stored counts too.
    EXPECT_EQ(std::memcmp(&t->header.magic, "nevo", 4), 0);
    EXPECT_NE(t->header.release, nullptr);  // filled by the kernel
    EXPECT_EQ(t->header.kernel, vxtest::kernel());
    EXPECT_NE(t->header.pool, nullptr);
    uint64_t major = 0, minor = 0, patch = 0;
    EXPECT_EQ(t->header.frameworkVersion(t, &major, &minor, &patch), VX_OK);
    // The three parts go into one vector so that a mismatch prints the whole version.
    EXPECT_EQ(std::vector<uint64_t>({major, minor, patch}), std::vector<uint64_t>({7, 1, 1}));
    EXPECT_EQ(t->header.interfaceVersion(t, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(std::vector<uint64_t>({major, minor, patch}), std::vector<uint64_t>({1, 1, 1}));
    EXPECT_EQ(t->groupNumber, 337);
    EXPECT_EQ(std::u16string(t->messageSetName), u"vxms3");
    EXPECT_EQ(std::u16string(t->language), u"en");
}

TEST_F(K5r8en, EverySlotRefusesAMissingInstance) {
    Instance in;
    ASSERT_NE(in.t, nullptr);
    // One variable serves as all three outputs of both version slots; if it is still 9 afterwards,
    // none of the outputs was written.
    uint64_t major = 9;
    const char16_t *text = u"untouched";
    EXPECT_EQ(in.t->header.frameworkVersion(nullptr, &major, &major, &major), VX_E_FAIL);
    EXPECT_EQ(in.t->header.interfaceVersion(nullptr, &major, &major, &major), VX_E_FAIL);
    EXPECT_EQ(major, 9u);
    EXPECT_EQ(in.t->header.destroy(nullptr), VX_E_FAIL);
    EXPECT_EQ(in.t->messageText(nullptr, 1, &text, nullptr), VX_E_FAIL);
    EXPECT_EQ(in.t->messageId(nullptr, 1, &text), VX_E_FAIL);
    EXPECT_EQ(in.t->messageExtra(nullptr, 1, &text, nullptr), VX_E_FAIL);
    // The status, sign-extended to 64 bits.
    EXPECT_EQ(in.t->nextMessage(nullptr, 1), int64_t(0xffffffff803fc009ull));
}

// The data file lists 0..145 once each; the module answers every row with
// its identifier and text, and the empty extra text.
TEST_F(K5r8en, EveryMessageMatchesTheDataFile) {
    Instance in;
    k5r8enInstance *t = in.t;
    ASSERT_NE(t, nullptr);
    std::vector<Row> rows = dataRows();
    // Numbers start at 0, so the last number 145 means 146 rows.
    ASSERT_EQ(rows.size(), size_t(K5R8EN_LAST_MESSAGE + 1));
    std::set<std::u16string> identifiers;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        // Together with the row count this proves that the file holds each number once and in
        // order. It must hold before the lookups, which go by the number in the row.
        ASSERT_EQ(r.number, int64_t(i));
        const char16_t *text = nullptr, *extra = nullptr, *id = nullptr;
        ASSERT_EQ(t->messageText(t, r.number, &text, &extra), VX_OK) << r.number;
        ASSERT_NE(text, nullptr);
        EXPECT_NE(text[0], u'\0') << r.number;
        EXPECT_EQ(text8(text), r.text) << r.number;
        // Having no extra text is told by an empty string, not by null, so callers can read it
        // without a check.
        ASSERT_NE(extra, nullptr) << r.number;
        EXPECT_EQ(extra[0], u'\0') << r.number;
        ASSERT_EQ(t->messageId(t, r.number, &id), VX_OK) << r.number;
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(text8(id), r.identifier) << r.number;
        // insert() gives false in second when the identifier is already in the set, so two numbers
        // sharing one identifier fail here.
        EXPECT_TRUE(identifiers.insert(id).second) << "identifier twice: " << r.identifier;
        // The kernel formats texts with inserts: none may hold a "%".
        EXPECT_EQ(r.text.find('%'), std::string::npos) << r.number;
        // The text without an extra pointer asked for.
        const char16_t *again = nullptr;
        EXPECT_EQ(t->messageText(t, r.number, &again, nullptr), VX_OK);
        // Compares the pointers, not the characters: both calls must give the same address, so a
        // text is not built anew for each call.
        EXPECT_EQ(again, text);
    }
}

// These expectations are written out here and not read from messages.tsv, so a wrong edit that
// reached both the file and the table generated from it would still be noticed.
TEST_F(K5r8en, KnownMessages) {
    Instance in;
    k5r8enInstance *t = in.t;
    ASSERT_NE(t, nullptr);
    struct Known {
        int64_t number;
        const char16_t *identifier;
        const char16_t *text;
    } known[] = {
        {0, u"VXMSG_AUTO_INFO_ENTRY", u"name: vxms3, lang: en, group#:   337, Msg Cnt: 145"},
        {1, u"VXS3_UNKNOWN_ENDPOINT", u"An unknown endpoint was specified."},
        {8, u"VXS3_AccessDenied", u"Access Denied"},
        {60, u"VXS3_NoSuchBucket", u"The specified bucket does not exist."},
        {61, u"VXS3_NoSuchKey", u"The specified key does not exist."},
        {63, u"VXS3_NoSuchUpload",
         u"The specified multipart upload does not exist. The upload ID might be invalid, or "
         u"the multipart upload might have been aborted or completed."},
        {75, u"VXS3_RequestTimeTooSkewed",
         u"The difference between the request time and the server's time is too large."},
        {78, u"VXS3_ServiceUnavailable", u"Reduce your request rate."},
        {79, u"VXS3_SlowDown", u"Reduce your request rate."},
        {85, u"VXS3_UserKeyMustBeSpecified", nullptr},
        {86, u"VXS3_FILE_NOLENGTH", u"Could not get the size of the file to transmit."},
        {118, u"VXS3_BLOCK_TOO_SMALL", u"The block is too small to merge. Minimum is 5 MB."},
        {131, u"VXS3_NO_USER_HOME", u"Could not determine the user's local home directory."},
        {141, u"VXS3_KMS_NotFoundException", u"The specified encryption key could not be found."},
        {143, u"VXS3_SSE_NotSupported",
         u"x-amz-server-side-encryption header is not supported for this operation."},
        {145, u"VXS3_Invalid_SOAP_Request", u"SOAP requests must be made over an HTTPS connection."},
    };
    for (const Known &k : known) {
        const char16_t *text = nullptr, *id = nullptr;
        ASSERT_EQ(t->messageId(t, k.number, &id), VX_OK);
        EXPECT_EQ(std::u16string(id), k.identifier) << k.number;
        ASSERT_EQ(t->messageText(t, k.number, &text, nullptr), VX_OK);
        // A row with a null text, as for number 85, checks the identifier alone.
        if (k.text) {
            EXPECT_EQ(std::u16string(text), k.text) << k.number;
        }
    }
    // Message 66 ends with the address of the sign-up page.
    const char16_t *text = nullptr;
    ASSERT_EQ(t->messageText(t, 66, &text, nullptr), VX_OK);
    std::string s = text8(text);
    size_t at = s.rfind("https://");
    ASSERT_NE(at, std::string::npos) << s;
    EXPECT_EQ(s.find(' ', at), std::string::npos) << s;
}

TEST_F(K5r8en, NumbersOutsideTheTableHaveNoMessage) {
    Instance in;
    k5r8enInstance *t = in.t;
    ASSERT_NE(t, nullptr);
    // Covers both sides of the table and the limits of int64_t. The last value is the full client
    // status of message 1 (0x8abfc800 + 1): the slots take bare message numbers, not statuses.
    for (int64_t n : {int64_t(-1), int64_t(146), int64_t(2048), int64_t(2049), int64_t(2050),
                      INT64_MIN, INT64_MAX, int64_t(0x8abfc801)}) {
        // The outputs start non-null, so finding null afterwards proves that the slot wrote them.
        const char16_t *text = u"untouched", *extra = u"untouched", *id = u"untouched";
        EXPECT_EQ(t->messageText(t, n, &text, &extra), VX_E_NOMESSAGE) << n;
        EXPECT_EQ(text, nullptr) << n;
        EXPECT_EQ(t->messageId(t, n, &id), VX_E_NOMESSAGE) << n;
        EXPECT_EQ(id, nullptr) << n;
        // A number outside the table gives the same 0 as the end of the walk.
        EXPECT_EQ(t->nextMessage(t, n), 0) << n;
        // Null outputs are allowed.
        EXPECT_EQ(t->messageText(t, n, nullptr, nullptr), VX_E_NOMESSAGE) << n;
    }
}

TEST_F(K5r8en, ThereIsNoExtraTable) {
    Instance in;
    k5r8enInstance *t = in.t;
    ASSERT_NE(t, nullptr);
    // 0 and 61 have messages, 146 and -1 do not; the answer must be the same for both kinds.
    for (int64_t n : {int64_t(0), int64_t(61), int64_t(146), int64_t(-1)}) {
        const char16_t *out = u"untouched";
        EXPECT_EQ(t->messageExtra(t, n, &out, nullptr), VX_E_NOTAVAIL) << n;
        EXPECT_EQ(out, nullptr) << n;
    }
}

TEST_F(K5r8en, TheWalkVisitsEveryMessageOnce) {
    Instance in;
    k5r8enInstance *t = in.t;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->nextMessage(t, 0), 1);
    EXPECT_EQ(t->nextMessage(t, 144), 145);
    EXPECT_EQ(t->nextMessage(t, 145), 0);
    std::vector<int64_t> seen;
    int64_t n = 0;
    // 0 is both a message and the end mark, so it is stored before the first call and only a
    // returned 0 stops the loop. The limit of 1000 ends a walk that would go round without
    // reaching 0.
    do {
        seen.push_back(n);
        n = t->nextMessage(t, n);
    } while (n != 0 && seen.size() < 1000);
    ASSERT_EQ(seen.size(), size_t(K5R8EN_LAST_MESSAGE + 1));
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], int64_t(i));
}

// The kernel's message service loads the module on first need: client
// statuses raised on a sink, and asked through the language service, read as
// the table's texts, not bare codes.
TEST_F(K5r8en, TheKernelsMessageServiceUsesTheTable) {
    vxmkKernel *k = vxtest::kernel();
    Instance in;
    ASSERT_NE(in.t, nullptr);
    vxmkStatus *sink = k->createStatusSink(k, nullptr, 0);
    ASSERT_NE(sink, nullptr);
    vxmkNls *nls = k->kernelNls;
    ASSERT_NE(nls, nullptr);
    vxmkMessages *messages = nls->messages(nls, nls->locale(nls));
    ASSERT_NE(messages, nullptr);
    for (int64_t n = K5R8EN_FIRST_MESSAGE; n <= K5R8EN_LAST_MESSAGE; ++n) {
        // Message 61 (0x3d), for example, has the status 0x8abfc800 + 0x3d = 0x8abfc83d.
        const vxStatus code = K5R8EN_STATUS_BASE + vxStatus(n);
        const char16_t *want = nullptr;
        ASSERT_EQ(in.t->messageText(in.t, n, &want, nullptr), VX_OK);
        raiseStatus(sink, VX_SEV_ERROR, code);
        // The sink starts empty and gets one status per turn, so message n is entry n - 1; raising
        // anything else on it in this loop would shift the entries.
        EXPECT_EQ(vxtest::sinkText(sink, uint64_t(n - 1)), vxtest::u8(want)) << std::hex << code;
        EXPECT_EQ(vxtest::sinkCode(sink, uint64_t(n - 1)), code);
        const char16_t *text = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(nls->messageText(messages, nls->locale(nls), code, &text, &length, 0), VX_OK);
        EXPECT_EQ(std::u16string(text, length), std::u16string(want)) << std::hex << code;
    }
    EXPECT_EQ(sink->count(sink), uint64_t(K5R8EN_LAST_MESSAGE));
    EXPECT_EQ(vxtest::sinkText(sink, 0x3d - 1), "The specified key does not exist.");
    // Just outside the block: no text from the table.
    sink->clear(sink);
    // 146 is 0x92, one past the last message. The base itself is refused as well, although the
    // table has a message 0: that entry describes the table and is no client status.
    raiseStatus(sink, VX_SEV_ERROR, K5R8EN_STATUS_BASE + 146);
    raiseStatus(sink, VX_SEV_ERROR, K5R8EN_STATUS_BASE);
    EXPECT_EQ(vxtest::sinkText(sink, 0), "Error code 0x8abfc892");
    EXPECT_EQ(vxtest::sinkText(sink, 1), "Error code 0x8abfc800");
    k->release(sink);
}

using vxtest::PoolSlots;

TEST_F(K5r8en, EntryWritesEveryFieldOfMemoryNotCleared) {
    // Must be in place before load(), so that the pool made by the module's entry is recorded in
    // the lists.
    PoolSlots slots(vxtest::kernel());
    k5r8enInstance *t = load();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(PoolSlots::names, std::vector<std::string>({"VXMsg Pool"}));
    EXPECT_EQ(PoolSlots::attributes, std::vector<uint64_t>({0, 0, 0}));
    ASSERT_EQ(PoolSlots::flags, std::vector<uint32_t>({0}));
    ASSERT_EQ(PoolSlots::created.size(), 1u);
    EXPECT_EQ(t->header.pool, PoolSlots::created[0]);
    EXPECT_EQ(t->header.reserved0, 0u);
    EXPECT_EQ(t->header.typeName, nullptr);
    EXPECT_EQ(t->reserved0, 0);
    EXPECT_EQ(t->groupNumber, 337);
    const char16_t *text = nullptr;
    EXPECT_EQ(t->messageText(t, 145, &text, nullptr), VX_OK);
    EXPECT_EQ(std::u16string(text), u"SOAP requests must be made over an HTTPS connection.");
    // Destroy gives back the pool, and the instance with it.
    t->header.release(t);
    // t is gone after the release, so only the recorded lists may be read here.
    EXPECT_EQ(PoolSlots::destroyed, PoolSlots::created);
}

TEST_F(K5r8en, EntryWithoutMemoryRaisesOnlyOnAGivenSink) {
    vxmkStatus *sink = vxtest::newSink();
    ASSERT_NE(sink, nullptr);
    {
        // The block ends the life of slots before the last load of the test, which has to succeed
        // although failCreate is still true at that point.
        PoolSlots slots(vxtest::kernel());
        PoolSlots::failAlloc = true;
        // No sink: none, nothing raised, the pool gone again.
        EXPECT_EQ(load(), nullptr);
        ASSERT_EQ(PoolSlots::created.size(), 1u);
        EXPECT_EQ(PoolSlots::destroyed, PoolSlots::created);
        // With a sink: out of memory at severity 4 (the kernel then adds its own
        // report of the failed load).
        PoolSlots::created.clear();
        // Both lists are emptied so that the second load is judged alone.
        PoolSlots::destroyed.clear();
        EXPECT_EQ(load(sink), nullptr);
        EXPECT_EQ(PoolSlots::destroyed, PoolSlots::created);
        // The count is only a lower bound because of the kernel's own report; the module's entry
        // comes first and is therefore entry 0.
        ASSERT_GE(sink->count(sink), 1u);
        int32_t severity = 0;
        vxStatus code = 0;
        ASSERT_EQ(sink->entry(sink, 0, &severity, &code, nullptr), VX_OK);
        EXPECT_EQ(code, VX_E_NOMEM);
        EXPECT_EQ(severity, VX_SEV_ERROR);
        // No pool: none, and the entry raises nothing of its own.
        sink->clear(sink);
        // Allocation works again, so the failing pool creation is the only cause of the next null.
        PoolSlots::failAlloc = false;
        PoolSlots::failCreate = true;
        EXPECT_EQ(load(sink), nullptr);
        // The kernel may still report the failed load, so the entries are searched for the code
        // and the sink is not expected to be empty.
        for (uint64_t i = 0; i < sink->count(sink); ++i) EXPECT_NE(vxtest::sinkCode(sink, i), VX_E_NOMEM);
    }
    sink->header.release(sink);
    // The failed loads must not keep the kernel from loading the module later.
    Instance again;
    EXPECT_NE(again.t, nullptr);
}

}  // namespace
