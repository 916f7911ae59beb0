// Tests of the VXInstance interface: release and type test, event handles,
// data objects and the name=value file reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vx/vxinstance.h"
#include "vxtest.h"

namespace {

// Gives each test its own module instance, memory pool and temporary folder. Tests create objects
// in the pool and then check that outstanding() is back at 0, which is how leaks show up.
class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        inst = static_cast<VXInstance *>(vxtest::loadModule("vxinstance"));
        ASSERT_NE(inst, nullptr);
        pool = vxtest::newPool("vxinstance test pool");
        ASSERT_NE(pool, nullptr);
        // Taken right after the pool is made, so anything the pool counts for itself is left out
        // of later leak checks.
        baseline = vxtest::kernel()->poolOutstanding(pool);
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array.
        char pattern[] = "/tmp/vxinstance-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // GoogleTest runs this even when an assertion in SetUp failed, so each part is checked before
    // it is undone.
    void TearDown() override {
        if (pool) vxtest::kernel()->poolDestroy(pool);
        if (inst) inst->header.release(inst);
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }

    // What the pool has handed out since SetUp and not got back. The subtraction is unsigned, so a
    // count below the baseline wraps to a huge number and fails a comparison with 0 as well.
    uint64_t outstanding() { return vxtest::kernel()->poolOutstanding(pool) - baseline; }

    // Binary mode keeps CRLF, NUL and byte-order marks exactly as the test wrote them. The stream
    // is closed on return, so the content is on file before the caller opens the path.
    std::string writeFile(const std::string &name, const std::string &content) {
        std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out << content;
        return path;
    }

    VXInstance *inst = nullptr;
    vxmkPool *pool = nullptr;
    uint64_t baseline = 0;
    std::string dir;
};

// ---- the module -----------------------------------------------------------

TEST_F(InstanceTest, AnswersItsVersions) {
    uint64_t major = 0, minor = 0, patch = 0;
    EXPECT_EQ(inst->header.frameworkVersion(inst, &major, &minor, &patch), VX_OK);
    // Packs the three parts into one number: 7, 1 and 1 give 70000 + 100 + 1 = 70101. The
    // interface version below, 10000, is 1.0.0.
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 70101u);
    EXPECT_EQ(inst->header.interfaceVersion(inst, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 10000u);
    EXPECT_EQ(inst->header.magic, VX_MAGIC);
}

TEST_F(InstanceTest, NamedValueHandsOutTheInterface) {
    vxmkKernel *k = vxtest::kernel();
    std::u16string name = u"vxinstance.handle";
    void *handle = nullptr;
    uint64_t size = sizeof handle;
    ASSERT_EQ(k->getNamedValue(k, name.data(), name.size(), VX_NV_HANDLE, &handle, &size), VX_OK);
    ASSERT_NE(handle, nullptr);
    auto *shared = static_cast<VXInstance *>(handle);
    EXPECT_EQ(shared->header.magic, VX_MAGIC);
    // Creates an object through the handle itself, to show that it is a working interface and not
    // just a pointer with the right magic.
    VXData *data = shared->vxInstanceNewDataSized(shared, pool, 4, nullptr);
    ASSERT_NE(data, nullptr);
    // An object carries its release function in its header, so a holder can let go of it without
    // having the interface at hand.
    EXPECT_EQ(data->header.release, shared->vxInstanceRelease);
    data->header.release(data);
}

// ---- release and type test ---------------------------------------------

TEST_F(InstanceTest, TypeTestComparesTheWholeName) {
    VXData *data = inst->vxInstanceNewDataSized(inst, pool, 1, nullptr);
    ASSERT_NE(data, nullptr);
    // The near misses are a name one letter short, one letter long, in the wrong case, empty, and
    // the name of another object type.
    struct Case {
        const char *name;
        uint8_t expected;
    } cases[] = {{"VXData", 1}, {"VXDat", 0}, {"VXDataX", 0}, {"vxdata", 0}, {"", 0},
                 {"VXHandleInstance", 0}};
    for (const auto &c : cases) EXPECT_EQ(inst->vxInstanceIsA(data, c.name), c.expected) << c.name;
    EXPECT_EQ(inst->vxInstanceIsA(data, nullptr), 0);
    EXPECT_EQ(inst->vxInstanceIsA(nullptr, "VXData"), 0);
    // Memory that holds no object gets the answer 0, as do a null object and a null name.
    uint64_t notAnObject[8] = {};
    EXPECT_EQ(inst->vxInstanceIsA(notAnObject, "VXData"), 0);
    EXPECT_EQ(data->header.objectTag, VX_OBJECT_TAG);
    EXPECT_EQ(data->header.isA, inst->vxInstanceIsA);
    EXPECT_EQ(data->header.pool, pool);
    inst->vxInstanceRelease(data);
    EXPECT_EQ(outstanding(), 0u);
}

TEST_F(InstanceTest, ReleaseDestroysAtTheLastReference) {
    VXData *data = inst->vxInstanceNewDataSized(inst, pool, 100, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->header.refCount, 1u);
    // The count goes from 1 to 3 and back to 1 after two releases. The object must still be there
    // at that point, and the third release returns its memory.
    vxObjectRetain(data);
    vxObjectRetain(data);
    inst->vxInstanceRelease(data);
    inst->vxInstanceRelease(data);
    EXPECT_EQ(data->header.refCount, 1u);
    EXPECT_GT(outstanding(), 0u);
    inst->vxInstanceRelease(data);
    // The object is gone now, so its header can't be read; the pool's count is what shows that it
    // was destroyed.
    EXPECT_EQ(outstanding(), 0u);
    inst->vxInstanceRelease(nullptr);  // ignored
}

// ---- event handles -----------------------------------------------------

vxmkEvent *newEvent() {
    vxmkKernel *k = vxtest::kernel();
    const uint64_t attributes[4] = {};
    return k->createEvent(k, attributes, nullptr, "vxinstance test event");
}

// Reads the count by treating the event as a vxObjectHeader, which relies on an event starting
// with that header.
uint64_t eventCount(vxmkEvent *event) {
    return reinterpret_cast<vxObjectHeader *>(event)->refCount;
}

TEST_F(InstanceTest, HandleOwnsTheEventItWasGiven) {
    vxmkEvent *event = newEvent();
    ASSERT_NE(event, nullptr);
    vxObjectRetain(event);  // the test's own reference, to watch the count
    ASSERT_EQ(eventCount(event), 2u);

    vxStatus status = 1;
    VXHandleInstance *handle = inst->vxInstanceWrapEvent(inst, pool, event, &status);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(status, VX_OK);
    EXPECT_EQ(handle->event, event);
    EXPECT_EQ(eventCount(event), 2u) << "the handle takes the caller's reference";
    EXPECT_TRUE(handle->header.isA(handle, "VXHandleInstance"));
    EXPECT_FALSE(handle->header.isA(handle, "VXData"));

    // A second holder (as a connection keeping an abort handle) and the
    // event stays usable until the last holder lets go.
    vxObjectRetain(handle);
    // Two holders share the handle, but the handle has a single reference to the event. Dropping
    // one holder therefore leaves the event's count at 2.
    handle->header.release(handle);
    EXPECT_EQ(eventCount(event), 2u);
    // Posted through the handle and tested through the original pointer, so both must lead to the
    // same event.
    vxtest::kernel()->eventPost(handle->event, 7);
    uint32_t value = 0;
    EXPECT_TRUE(vxtest::kernel()->eventTest(event, &value));
    EXPECT_EQ(value, 7u);

    // The last holder leaves, the handle is destroyed and the event's count falls from 2 to 1.
    // Reading that count is valid because the test still has its own reference, which it gives up
    // at the end.
    handle->header.release(handle);
    EXPECT_EQ(eventCount(event), 1u) << "destroy released the event once";
    EXPECT_EQ(outstanding(), 0u);
    vxtest::kernel()->release(event);
}

TEST_F(InstanceTest, FailedWrapLeavesTheEventWithTheCaller) {
    vxmkEvent *event = newEvent();
    ASSERT_NE(event, nullptr);
    vxStatus status = 0;
    EXPECT_EQ(inst->vxInstanceWrapEvent(inst, nullptr, event, &status), nullptr);
    EXPECT_EQ(status, VX_E_INVALID);
    // A failed wrap has not taken the reference, so the caller still has to release the event, as
    // the end of this test does.
    EXPECT_EQ(eventCount(event), 1u);
    EXPECT_EQ(inst->vxInstanceWrapEvent(inst, pool, nullptr, &status), nullptr);
    EXPECT_EQ(status, VX_E_INVALID);
    // The status pointer is optional, on the failure path too.
    EXPECT_EQ(inst->vxInstanceWrapEvent(inst, pool, nullptr, nullptr), nullptr);
    vxtest::kernel()->release(event);
}

TEST_F(InstanceTest, HandleSharedAcrossThreadsIsReleasedOnce) {
    vxmkEvent *event = newEvent();
    ASSERT_NE(event, nullptr);
    // A second reference keeps the event alive after the handle is destroyed, so its count can
    // still be read.
    vxObjectRetain(event);
    VXHandleInstance *handle = inst->vxInstanceWrapEvent(inst, pool, event, nullptr);
    ASSERT_NE(handle, nullptr);
    // Eight threads with 20000 rounds each make 160000 pairs of retain and release on one counter.
    constexpr int kThreads = 8, kRounds = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Each round retains before it releases, and the main thread keeps its own
                // reference throughout. The count can't reach zero inside the loop, so no thread
                // touches a destroyed handle.
                vxObjectRetain(handle);
                handle->header.release(handle);
            }
        });
    }
    for (auto &w : workers) w.join();
    // Read after the joins, when no thread changes the count any more. An update lost between
    // threads would leave something other than 1, or would have destroyed the handle early.
    EXPECT_EQ(handle->header.refCount, 1u);
    EXPECT_EQ(eventCount(event), 2u);
    handle->header.release(handle);
    EXPECT_EQ(eventCount(event), 1u);
    EXPECT_EQ(outstanding(), 0u);
    vxtest::kernel()->release(event);
}

// ---- data objects -------------------------------------------------------

TEST_F(InstanceTest, NewDataOwnershipByFlags) {
    // Covers the three accepted pairs of flags. Setting both is refused, which the test of bad
    // arguments checks.
    struct Case {
        const char *what;
        uint8_t adopt, copy;
        bool sameBuffer;     // the object points at the caller's buffer
        bool freesBuffer;    // destroy frees the caller's (pool) buffer
    } cases[] = {
        {"copy", 0, 1, false, false},
        {"adopt", 1, 0, true, true},
        {"view", 0, 0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto *buffer = static_cast<uint8_t *>(vxtest::kernel()->poolAlloc(pool, 32, 0));
        ASSERT_NE(buffer, nullptr);
        for (int i = 0; i < 32; ++i) buffer[i] = static_cast<uint8_t>(i + 1);
        // Taken with the caller's buffer already allocated, so the checks after the release can
        // tell whether that buffer was freed along with the object.
        const uint64_t withBuffer = outstanding();

        vxStatus status = 1;
        VXData *data = inst->vxInstanceNewData(inst, pool, buffer, 32, c.adopt, c.copy, &status);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(status, VX_OK);
        EXPECT_TRUE(data->header.isA(data, "VXData"));
        EXPECT_EQ(data->length, 32u);
        EXPECT_EQ(data->bytes == buffer, c.sameBuffer);
        EXPECT_EQ(std::memcmp(data->bytes, buffer, 32), 0);
        // These checks are for the copy alone. An adopted or viewed buffer is the caller's 32
        // bytes, and index 32 would lie outside it.
        if (!c.sameBuffer) {
            EXPECT_EQ(data->bytes[32], 0) << "own bytes end in a NUL";
            buffer[0] = 0xEE;
            EXPECT_EQ(data->bytes[0], 1) << "a copy does not follow the caller's buffer";
        }
        data->header.release(data);
        // An adopted buffer goes with the object, so freeing it here would be a second free. After
        // a copy or a view the count returns to withBuffer and the buffer is still the caller's to
        // free.
        if (c.freesBuffer) {
            EXPECT_EQ(outstanding(), 0u);
        } else {
            EXPECT_EQ(outstanding(), withBuffer);
            vxtest::kernel()->poolFree(pool, buffer);
        }
        EXPECT_EQ(outstanding(), 0u);
    }
}

TEST_F(InstanceTest, NewDataCopiesAStackBuffer) {
    // The HMAC result: a digest in the caller's own storage, flags 0 and 1.
    uint8_t digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
    // Storage on the stack can't be adopted, because destroying the object would hand it to the
    // pool. It has to be copied.
    VXData *data = inst->vxInstanceNewData(inst, pool, digest, sizeof digest, 0, 1, nullptr);
    ASSERT_NE(data, nullptr);
    std::memset(digest, 0, sizeof digest);
    // Byte 5 was 0xA0 + 5 = 0xA5 and must stay so after the digest has been cleared.
    EXPECT_EQ(data->bytes[5], 0xA5);
    data->header.release(data);
    EXPECT_EQ(outstanding(), 0u);
}

TEST_F(InstanceTest, NewDataRefusesBadArguments) {
    uint8_t bytes[4] = {1, 2, 3, 4};
    // Adopting a null buffer is refused even with length 0, while copying nothing is allowed and
    // is tested after the loop. A null pointer with length 4 is refused because there is nothing
    // to read.
    struct Case {
        const char *what;
        vxmkPool *pool;
        const void *bytes;
        uint64_t length;
        uint8_t adopt, copy;
    } cases[] = {
        {"adopt and copy", pool, bytes, 4, 1, 1},
        {"no bytes", pool, nullptr, 4, 0, 1},
        {"adopt nothing", pool, nullptr, 0, 1, 0},
        {"no pool", nullptr, bytes, 4, 0, 1},
    };
    for (const auto &c : cases) {
        vxStatus status = 0;
        EXPECT_EQ(inst->vxInstanceNewData(inst, c.pool, c.bytes, c.length, c.adopt, c.copy,
                                          &status),
                  nullptr)
            << c.what;
        EXPECT_EQ(status, VX_E_INVALID) << c.what;
    }
    // A refused call must leave nothing allocated in the pool.
    EXPECT_EQ(outstanding(), 0u);

    VXData *empty = inst->vxInstanceNewData(inst, pool, nullptr, 0, 0, 1, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length, 0u);
    // Empty data still has a readable pointer to a NUL, so a caller can use the bytes as a string
    // without a null check.
    ASSERT_NE(empty->bytes, nullptr);
    EXPECT_EQ(empty->bytes[0], 0);
    empty->header.release(empty);
    EXPECT_EQ(outstanding(), 0u);
}

TEST_F(InstanceTest, NewDataSizedIsZeroFilledAndOwned) {
    vxStatus status = 1;
    VXData *data = inst->vxInstanceNewDataSized(inst, pool, 1000, &status);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(status, VX_OK);
    EXPECT_EQ(data->length, 1000u);
    // Runs to index 1000 inclusive: the 1000 bytes asked for and one more zero after them, which
    // the length doesn't count.
    for (uint64_t i = 0; i <= 1000; ++i) ASSERT_EQ(data->bytes[i], 0) << i;
    data->bytes[999] = 0x5A;  // the caller fills it
    data->header.release(data);
    EXPECT_EQ(outstanding(), 0u);

    VXData *none = inst->vxInstanceNewDataSized(inst, pool, 0, &status);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->length, 0u);
    none->header.release(none);
    EXPECT_EQ(inst->vxInstanceNewDataSized(inst, nullptr, 8, &status), nullptr);
    EXPECT_EQ(status, VX_E_INVALID);
    // Room for the extra zero byte would make the size wrap round to 0. The call must fail with
    // VX_E_NOMEM and not return a tiny block that claims a huge length.
    EXPECT_EQ(inst->vxInstanceNewDataSized(inst, pool, UINT64_MAX, &status), nullptr);
    EXPECT_EQ(status, VX_E_NOMEM);
    EXPECT_EQ(outstanding(), 0u);
}

// ---- the name=value file reader --------------------------------------------

struct Lookup {
    const char *section;  // nullptr: the file (root section)
    const char *name;
    const char *value;    // nullptr: absent
};

// One file text with its expected status and, if the file is accepted, the lookups to try on it.
// Rejected rows have no lookups because no file object comes back.
struct ConfigCase {
    const char *what;
    // A std::string and not a char pointer, so that one row can hold a NUL. That row gives its
    // length, 13: four bytes for the header line, seven for "key = a", then the NUL and "b".
    std::string text;
    vxStatus status;
    int32_t line;
    std::vector<Lookup> lookups;
};

const std::vector<ConfigCase> &configCases() {
    // Indentation decides what belongs to a setting. A line indented deeper than the setting
    // before it continues that setting and is skipped, so "region = eu-central-1" nested under "s3
    // =" doesn't replace us-east-1. Lines that open a section with equal indentation are settings
    // of their own. A "#" or ";" starts a comment at the start of a line, after any blanks, but
    // stays in the text once a value has begun. Names are matched with their case, so keyid
    // doesn't find keyId.
    static const std::vector<ConfigCase> cases = {
        {"library file without sections",
         "# vxs3 settings\nssl = yes\nkeyId=AKIDEXAMPLE\nsecret =  s3cr/t+key  \nregion\t=\tus-west-2\n",
         VX_OK, 0,
         {{nullptr, "ssl", "yes"},
          {nullptr, "keyId", "AKIDEXAMPLE"},
          {nullptr, "secret", "s3cr/t+key"},
          {nullptr, "region", "us-west-2"},
          {nullptr, "keyid", nullptr},
          {nullptr, "sessionToken", nullptr}}},
        {"comments and blank lines",
         "\n\n; first\n# second\n   # indented comment\n\t\n[default]\n; inside\nregion = eu-west-1\n\n",
         VX_OK, 0,
         {{"default", "region", "eu-west-1"}, {"default", "; inside", nullptr}}},
        {"comment marks after a value stay in the value",
         "[default]\naws_secret_access_key = abc#def;ghi\n", VX_OK, 0,
         {{"default", "aws_secret_access_key", "abc#def;ghi"}}},
        {"CRLF line ends",
         "[default]\r\naws_access_key_id = AKID\r\naws_secret_access_key = SECRET\r\n\r\n", VX_OK,
         0,
         {{"default", "aws_access_key_id", "AKID"}, {"default", "aws_secret_access_key", "SECRET"}}},
        {"byte-order mark", "\xEF\xBB\xBFkeyId = K1\n", VX_OK, 0, {{nullptr, "keyId", "K1"}}},
        {"byte-order mark before a section", "\xEF\xBB\xBF[default]\r\nregion = x\r\n", VX_OK, 0,
         {{"default", "region", "x"}}},
        {"no line end at the end", "[default]\nregion = ap-south-1", VX_OK, 0,
         {{"default", "region", "ap-south-1"}}},
        {"empty value", "[default]\nregion =\naws_session_token=\n", VX_OK, 0,
         {{"default", "region", ""}, {"default", "aws_session_token", ""}}},
        {"nested block under s3 =",
         "[default]\nregion = us-east-1\ns3 =\n    max_concurrent_requests = 20\n    region = "
         "eu-central-1\n    addressing_style = path\noutput = json\n",
         VX_OK, 0,
         {{"default", "region", "us-east-1"},
          {"default", "s3", ""},
          {"default", "output", "json"},
          {"default", "max_concurrent_requests", nullptr},
          {"default", "addressing_style", nullptr}}},
        {"nested block with tabs and CRLF, then a section",
         "[profile dev]\r\ns3 =\r\n\tsignature_version = s3v4\r\n\r\n\tuse_accelerate_endpoint = "
         "true\r\n[default]\r\nregion = r1\r\n",
         VX_OK, 0,
         {{"profile dev", "s3", ""},
          {"profile dev", "signature_version", nullptr},
          {"default", "region", "r1"}}},
        {"a deeper-indented line continues the setting before it",
         "[default]\nca_bundle = /etc/ssl/a.pem\n   /etc/ssl/b.pem\n  region = hidden\nregion = "
         "shown\n",
         VX_OK, 0,
         {{"default", "ca_bundle", "/etc/ssl/a.pem"}, {"default", "region", "shown"}}},
        {"indented setting opening a section is a setting",
         "[default]\n  region = indented\n  output = text\n", VX_OK, 0,
         {{"default", "region", "indented"}, {"default", "output", "text"}}},
        {"profile sections kept as written, trimmed",
         "[default]\nregion = d\n[profile dev]\nregion = p\n[ spaced name ]\nk = v\n[dev]\nregion = "
         "c\n",
         VX_OK, 0,
         {{"default", "region", "d"},
          {"profile dev", "region", "p"},
          {"spaced name", "k", "v"},
          {"dev", "region", "c"},
          {"profile  dev", "region", nullptr},
          {"Default", "region", nullptr}}},
        {"comment after a section header", "[default] # the usual\nregion = q\n", VX_OK, 0,
         {{"default", "region", "q"}}},
        {"settings before the first section are the file's own",
         "top = 1\n[default]\ntop = 2\n", VX_OK, 0,
         {{nullptr, "top", "1"}, {"default", "top", "2"}}},
        {"repeated name: the later value wins",
         "[default]\nregion = first\nregion = second\n", VX_OK, 0,
         {{"default", "region", "second"}}},
        {"repeated section adds to the earlier one",
         "[default]\na = 1\nb = 1\n[other]\na = x\n[default]\nb = 2\nc = 3\n", VX_OK, 0,
         {{"default", "a", "1"}, {"default", "b", "2"}, {"default", "c", "3"}, {"other", "a", "x"}}},
        {"value holding =", "[default]\ntoken = a=b==\n", VX_OK, 0,
         {{"default", "token", "a=b=="}}},
        {"name with inner blanks", "[default]\nmy key = v\n", VX_OK, 0,
         {{"default", "my key", "v"}}},
        {"empty file", "", VX_OK, 0, {{nullptr, "x", nullptr}}},
        {"section without a name", "[default]\nregion = a\n\n[ ]\nk = v\n", VX_CONFIG_E_NOSECTION,
         4, {}},
        {"section without a name, no blank", "# c\n[]\n", VX_CONFIG_E_NOSECTION, 2, {}},
        {"line without =", "[default]\nregion = a\nthis line has no equals sign\n",
         VX_CONFIG_E_BADLINE, 3, {}},
        {"colon is not a separator", "keyId: K\n", VX_CONFIG_E_BADLINE, 1, {}},
        {"setting without a name", "[default]\r\n = value\r\n", VX_CONFIG_E_BADLINE, 2, {}},
        {"section header without ]", "[default\nregion = a\n", VX_CONFIG_E_BADLINE, 1, {}},
        {"text after a section header", "[default] extra\n", VX_CONFIG_E_BADLINE, 1, {}},
        {"bad line counted after a BOM and CRLF", "\xEF\xBB\xBF[a]\r\nx = 1\r\nbad\r\n",
         VX_CONFIG_E_BADLINE, 3, {}},
        {"NUL byte in a setting", std::string("[d]\nkey = a\0b\n", 13), VX_CONFIG_E_BADLINE, 2,
         {}},
    };
    return cases;
}

TEST_F(InstanceTest, ReadsConfigFiles) {
    int n = 0;
    for (const auto &c : configCases()) {
        SCOPED_TRACE(c.what);
        // Each row gets a file of its own, numbered by n.
        std::string path = writeFile("case" + std::to_string(n++), c.text);
        // Preset to values that no row expects: the call must write the line number even on
        // success, and must reset the file pointer to null on failure.
        int32_t line = -1;
        VXConfigFile *file = reinterpret_cast<VXConfigFile *>(0x1);
        vxStatus status = inst->vxInstanceReadConfigFile(inst, pool, path.c_str(), &line, &file);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(line, c.line);
        if (status != VX_OK) {
            EXPECT_EQ(file, nullptr);
            continue;
        }
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->header.isA(file, "VXConfigFile"));
        for (const auto &l : c.lookups) {
            SCOPED_TRACE(std::string(l.section ? l.section : "(file)") + " / " + l.name);
            // A lookup accepts the file itself or one of its sections. The file stands for the
            // settings that come before the first section header.
            const void *where = file;
            if (l.section) {
                where = inst->vxConfigSection(inst, file, l.section, UINT64_MAX);
                // For a row that expects nothing, a missing section is already the right answer,
                // as with "Default" or "profile  dev" with two blanks.
                if (!l.value && !where) continue;
                ASSERT_NE(where, nullptr);
            }
            const char *value = nullptr;
            // Preset to 99, so the comparison below works with a length that the call has written.
            uint64_t length = 99;
            uint8_t found =
                inst->vxConfigGet(inst, where, l.name, std::strlen(l.name), &value, &length);
            if (!l.value) {
                // A failed lookup must also clear the value pointer, so that an earlier result
                // can't be taken for a new one.
                EXPECT_EQ(found, 0);
                EXPECT_EQ(value, nullptr);
                continue;
            }
            ASSERT_EQ(found, 1);
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::string(value, length), l.value);
            // The value is counted and also ends in a NUL, so it can be used either way.
            EXPECT_EQ(value[length], '\0');
        }
        // Releasing the file returns its sections and values too, which the pool count confirms.
        // Pointers from earlier lookups are no longer valid after this.
        file->header.release(file);
        EXPECT_EQ(outstanding(), 0u);
    }
}

TEST_F(InstanceTest, SectionsAndLookupsAcceptCountedNames) {
    std::string path = writeFile("counted", "[profile dev]\nregion = r\n[profile]\nx = y\n");
    VXConfigFile *file = nullptr;
    ASSERT_EQ(inst->vxInstanceReadConfigFile(inst, pool, path.c_str(), nullptr, &file), VX_OK);
    ASSERT_EQ(file->sectionCount, 2u);
    EXPECT_EQ(std::string(file->sections[0].name), "profile dev");
    // The count of 11 stops after "profile dev", so the letters XYZ must not be read as part of
    // the name.
    const VXConfigSection *dev = inst->vxConfigSection(inst, file, "profile devXYZ", 11);
    ASSERT_NE(dev, nullptr);
    // A section leads back to the file that holds it.
    EXPECT_EQ(dev->file, file);
    // Seven characters give "profile", which must find the second section and not the first one
    // that merely starts with it. UINT64_MAX means that the name runs to its NUL.
    EXPECT_EQ(inst->vxConfigSection(inst, file, "profile devXYZ", 7),
              inst->vxConfigSection(inst, file, "profile", UINT64_MAX));
    // An empty section name gives the root, where settings without a section header are kept.
    EXPECT_EQ(inst->vxConfigSection(inst, file, "", 0), &file->root);
    EXPECT_EQ(inst->vxConfigSection(inst, file, "nope", UINT64_MAX), nullptr);
    const char *value = nullptr;
    // Six characters of "regionXX" give "region". The length pointer may be null when the caller
    // doesn't need it.
    EXPECT_EQ(inst->vxConfigGet(inst, dev, "regionXX", 6, &value, nullptr), 1);
    EXPECT_STREQ(value, "r");
    // Anything else given as a section finds nothing.
    uint64_t notAnObject[8] = {};
    EXPECT_EQ(inst->vxConfigGet(inst, notAnObject, "region", 6, &value, nullptr), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(inst->vxConfigGet(inst, nullptr, "region", 6, &value, nullptr), 0);
    // A genuine object of the wrong type must be turned away as well, so a valid header alone is
    // not enough for a lookup.
    VXData *data = inst->vxInstanceNewDataSized(inst, pool, 64, nullptr);
    EXPECT_EQ(inst->vxConfigGet(inst, data, "region", 6, &value, nullptr), 0);
    data->header.release(data);
    file->header.release(file);
    EXPECT_EQ(outstanding(), 0u);
}

TEST_F(InstanceTest, FileAccessStatuses) {
    // A path that leads through a plain file counts as not found, the same as a missing folder. A
    // folder that does exist is a failure to open.
    struct Case {
        const char *what;
        std::string path;
        vxStatus status;
    } cases[] = {
        {"missing file", dir + "/absent.conf", VX_CONFIG_E_NOTFOUND},
        {"missing folder", dir + "/no/such/folder/config", VX_CONFIG_E_NOTFOUND},
        {"empty path", "", VX_CONFIG_E_NOTFOUND},
        {"a folder", dir, VX_CONFIG_E_OPEN},
        {"a file used as a folder", writeFile("plain", "a = b\n") + "/config",
         VX_CONFIG_E_NOTFOUND},
    };
    for (const auto &c : cases) {
        int32_t line = -1;
        VXConfigFile *file = nullptr;
        EXPECT_EQ(inst->vxInstanceReadConfigFile(inst, pool, c.path.c_str(), &line, &file),
                  c.status)
            << c.what;
        // With no line at fault the number is set to 0, so a caller can tell these failures from a
        // bad line.
        EXPECT_EQ(line, 0) << c.what;
        EXPECT_EQ(file, nullptr) << c.what;
    }
    VXConfigFile *file = nullptr;
    // The pool, the path and the result pointer are required. The line pointer is optional, as the
    // calls elsewhere with null show.
    EXPECT_EQ(inst->vxInstanceReadConfigFile(inst, nullptr, "/etc/hostname", nullptr, &file),
              VX_E_INVALID);
    EXPECT_EQ(inst->vxInstanceReadConfigFile(inst, pool, nullptr, nullptr, &file), VX_E_INVALID);
    EXPECT_EQ(inst->vxInstanceReadConfigFile(inst, pool, "/etc/hostname", nullptr, nullptr),
              VX_E_INVALID);
    EXPECT_EQ(outstanding(), 0u);
}

TEST_F(InstanceTest, FifoIsRefusedWithoutWaitingForAWriter) {
    std::string path = dir + "/fifo";
    // Opening a FIFO for reading normally waits until something opens it for writing. Nothing does
    // so here, so a plain blocking open would hang the test.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    VXConfigFile *file = nullptr;
    EXPECT_EQ(inst->vxInstanceReadConfigFile(inst, pool, path.c_str(), nullptr, &file),
              VX_CONFIG_E_OPEN);
}

TEST_F(InstanceTest, UnreadableFileIsAccessDenied) {
    std::string path = writeFile("secret.conf", "[default]\naws_secret_access_key = x\n");
    // Mode 0 takes away read permission from the owner too.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    if (geteuid() != 0) {
        VXConfigFile *file = nullptr;
        EXPECT_EQ(inst->vxInstanceReadConfigFile(inst, pool, path.c_str(), nullptr, &file),
                  VX_CONFIG_E_ACCESS);
        return;
    }
    // As root, permissions do not stop a read: try from a child process that
    // has given up root.  It reports the status through its exit code.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // Giving up root can't be undone within a process, so a child does it and the test run keeps
    // its rights. The folder was opened to others first because mkdtemp creates it for its owner
    // alone; without that the refusal could come from the folder and not the file.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // never outlive a stuck test
        // The group goes first: once the user id is no longer root, the process may not change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        VXConfigFile *file = nullptr;
        vxStatus s = inst->vxInstanceReadConfigFile(inst, pool, path.c_str(), nullptr, &file);
        // Leaves without running exit handlers or flushing output buffers inherited from the
        // parent, so the child adds nothing to the test's report.
        _exit(s == VX_CONFIG_E_ACCESS ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child stopped by its alarm was ended by a signal and has no exit code, so it fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another status; 2: could not drop root";
}

TEST_F(InstanceTest, VeryLongLinesAreBounded) {
    // Ten characters over the limit before any name or bracket is added, so each line built from
    // it is too long.
    const std::string big(VX_CONFIG_MAX_LINE + 10, 'x');
    // The limit applies to lines that carry meaning: an overlong comment or nested line is skipped
    // without an error. In the last row "t = " takes four characters and the value
    // VX_CONFIG_MAX_LINE - 4, so the line is exactly at the limit, not counting its line end, and
    // is accepted.
    struct Case {
        const char *what;
        std::string text;
        vxStatus status;
        int32_t line;
    } cases[] = {
        {"long value", "[default]\nregion = a\ntoken = " + big + "\n", VX_CONFIG_E_BADLINE, 3},
        {"long line without =", "[default]\n" + big, VX_CONFIG_E_BADLINE, 2},
        {"long section name", "[" + big + "]\n", VX_CONFIG_E_BADLINE, 1},
        {"long comment is a comment", "# " + big + "\nk = v\n", VX_OK, 0},
        {"long nested line is skipped", "s3 =\n    " + big + "\nk = v\n", VX_OK, 0},
        {"value just under the limit",
         "t = " + std::string(VX_CONFIG_MAX_LINE - 4, 'y') + "\n", VX_OK, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string path = writeFile("long" + std::to_string(n++), c.text);
        int32_t line = -1;
        VXConfigFile *file = nullptr;
        EXPECT_EQ(inst->vxInstanceReadConfigFile(inst, pool, path.c_str(), &line, &file),
                  c.status)
            << c.what;
        EXPECT_EQ(line, c.line) << c.what;
        // The rejected rows leave the pointer null, so there is something to release only after a
        // success.
        if (file) file->header.release(file);
    }
    EXPECT_EQ(outstanding(), 0u);
}

TEST_F(InstanceTest, OversizedFileIsRefused) {
    std::string path = writeFile("huge", "");
    // truncate extends the empty file to one byte over the limit, so the test has no need to write
    // that much data.
    ASSERT_EQ(truncate(path.c_str(), VX_CONFIG_MAX_FILE + 1), 0);
    VXConfigFile *file = nullptr;
    EXPECT_EQ(inst->vxInstanceReadConfigFile(inst, pool, path.c_str(), nullptr, &file),
              VX_CONFIG_E_OPEN);
    EXPECT_EQ(file, nullptr);
}

TEST_F(InstanceTest, ManySettingsAndSections) {
    std::string text;
    // Makes 200 sections of 200 settings, 40000 in all. The key names repeat in each section, but
    // the values differ: s * 1000 + k is unique because k stays below 1000.
    for (int s = 0; s < 200; ++s) {
        text += "[profile p" + std::to_string(s) + "]\n";
        for (int k = 0; k < 200; ++k)
            text += "key" + std::to_string(k) + " = v" + std::to_string(s * 1000 + k) + "\n";
    }
    std::string path = writeFile("many", text);
    VXConfigFile *file = nullptr;
    ASSERT_EQ(inst->vxInstanceReadConfigFile(inst, pool, path.c_str(), nullptr, &file), VX_OK);
    EXPECT_EQ(file->sectionCount, 200u);
    // Names such as "profile p1" and "profile p12" are prefixes of this one, so the lookup has to
    // compare whole names.
    const VXConfigSection *s = inst->vxConfigSection(inst, file, "profile p123", UINT64_MAX);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->count, 200u);
    const char *value = nullptr;
    ASSERT_EQ(inst->vxConfigGet(inst, s, "key45", UINT64_MAX, &value, nullptr), 1);
    // Section 123 and key 45 give 123 * 1000 + 45 = 123045. A key45 from another section would
    // show a different number.
    EXPECT_STREQ(value, "v123045");
    file->header.release(file);
    EXPECT_EQ(outstanding(), 0u);
}

}  // namespace
