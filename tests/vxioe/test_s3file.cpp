// S3 files against RGW (fixture s3servers): a 64 MiB object put and fetched
// with vxs3client, then read through the engine's S3 file type as lines and
// as binary records and compared with the fetched bytes; opens by S3 path
// (the configuration in HOME) and by bucket and key on a given connection;
// customer keys; the statuses of a missing object and of a write.
#include <algorithm>

#include "fixture.h"
#include "s3servers.h"
#include "vxchild.h"
#include "vxs3.h"
#include "vxs3peer.h"

using namespace vxioetest;

VXS3TEST_ISOLATED_ENVIRONMENT;

namespace {

// This is 67108864 bytes, the exact size of the object, which SetUp and the seek test count on.
constexpr uint64_t kBig = 64u << 20;

// The large object is made once for the whole suite and only read by the tests, so they can run in
// any order.
class S3File : public ::testing::Test {
protected:
    // Failures are kept in the static members instead of being asserted here. SetUp looks at them
    // before each test and names the step that went wrong.
    static void SetUpTestSuite() {
        const vxs3test::Servers &s = vxs3test::servers();
        if (!s.ok) return;
        rgw = s.rgw;
        vxs3test::useTestEndpoint(rgw.endpoint);
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before the console program needs it.
        std::ofstream(std::string(getenv("HOME")) + "/.vxs3.conf")
            << "keyId=" << rgw.accessKey << "\nsecret=" << rgw.secretKey
            << "\nregion=test\nssl=no\n";
        // The process id keeps the buckets of different runs apart on one server.
        bucket = "vxioe-s3file-" + std::to_string(getpid());
        peer.use(rgw.endpoint, rgw.accessKey, rgw.secretKey);
        peer.call({"mkbucket", bucket});
        // Lines of varying length (with an empty one now and then), put and
        // fetched back by the console program.
        std::string text;
        // The last line may start one byte below the target and is at most 179 bytes long: 6
        // digits, 172 letters and the line feed. The extra 200 bytes thus avoid another
        // allocation.
        text.reserve(kBig + 200);
        for (uint64_t i = 0; text.size() < kBig; ++i) {
            const uint64_t n = (i * 7919) % 173;
            text.append(std::to_string(i));
            for (uint64_t k = 0; k < n; ++k) text.push_back(char('a' + (i + k) % 26));
            text.push_back('\n');
        }
        // The text is cut so that it has exactly kBig bytes with a line feed as the last one. The
        // line test relies on this when it puts a line feed after each record.
        text.resize(kBig - 1);
        text.push_back('\n');
        work = dir.path;
        writeFile(work + "/big.txt", text);
        // The start value counts as a failure in case the child never sets it.
        int rc = -1;
        vxtest::runChild({VXS3CLIENT_BIN, "put", work + "/big.txt", "test:/" + bucket + "/big.txt"},
                         &rc);
        // Saved now, because the second child writes to the same variable.
        putOk = rc == 0;
        vxtest::runChild({VXS3CLIENT_BIN, "get", "test:/" + bucket + "/big.txt",
                          work + "/fetched.txt"},
                         &rc);
        // The tests compare with what another program downloaded, not with the text built above.
        // An empty string marks a failed download and fails the size check in SetUp.
        fetched = rc == 0 ? readFile(work + "/fetched.txt") : std::string();
    }
    // Static members live until the program ends, so the 64 MiB are given back here.
    static void TearDownTestSuite() { fetched.clear(); }

    void SetUp() override {
        ASSERT_TRUE(vxs3test::servers().ok) << "the s3servers fixture wrote no " VX_S3SERVERS_ENV;
        ASSERT_TRUE(putOk) << "vxs3client put failed";
        ASSERT_EQ(fetched.size(), kBig) << "vxs3client get fetched another size";
        ASSERT_NE(engine(), nullptr);
    }

    static vxioeOpenOptions s3Options(uint32_t mode, uint32_t recfm, uint64_t lrecl) {
        return options(mode, 1, lrecl, recfm, "S3      ");
    }
    // The key brings its own leading slash, as in "/big.txt", which separates it from the bucket.
    static std::u16string path(const std::string &key) { return U("test:/" + bucket + key); }

    static vxs3test::Server rgw;
    static vxtest::S3Peer peer;
    static std::string bucket, work, fetched;
    static bool putOk;
    static TempDir dir;
};
vxs3test::Server S3File::rgw;
vxtest::S3Peer S3File::peer;
std::string S3File::bucket, S3File::work, S3File::fetched;
bool S3File::putOk = false;
TempDir S3File::dir;

TEST_F(S3File, LinesAreTheFetchedBytes) {
    vxStatus st = 0;
    Ctx ctx;
    // The records keep the file's bytes: both sides in the platform's encoding.
    vxioeOpenOptions o = s3Options(VXIOE_MODE_INPUT, VXIOE_RECFM_DELIMITED, 4096);
    o.fileEncoding = o.sessionEncoding = 62;
    vxioeFile *f = openFile(path("/big.txt"), o, &st, &ctx);
    ASSERT_NE(f, nullptr) << std::hex << st;
    std::string joined;
    joined.reserve(kBig);
    uint64_t lines = 0;
    for (;;) {
        void *record = nullptr;
        uint64_t length = 4096;
        st = f->read(f, &record, &length, nullptr, nullptr, &ctx);
        if (st == VXIOE_E_EOF) break;
        ASSERT_EQ(st, VX_OK) << std::hex << st << " after " << std::dec << lines << " lines";
        // A record comes without its line end, so the line feed is put back to rebuild the file's
        // bytes.
        joined.append(static_cast<const char *>(record), length).push_back('\n');
        ++lines;
    }
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(lines, uint64_t(std::count(fetched.begin(), fetched.end(), '\n')));
    // This has to be fatal and come first: std::mismatch takes no end for the second range and
    // would run past it if the sizes differed.
    ASSERT_EQ(joined.size(), fetched.size());
    const auto diff = std::mismatch(joined.begin(), joined.end(), fetched.begin());
    // Only the offset is printed. A plain string comparison would put both 64 MiB texts into the
    // log on a failure.
    EXPECT_TRUE(diff.first == joined.end()) << "first difference at " << (diff.first - joined.begin());
}

TEST_F(S3File, BinaryRecordsOnAGivenConnection) {
    auto *s3 = static_cast<vxs3Instance *>(vxtest::loadModule("vxs3"));
    ASSERT_NE(s3, nullptr);
    // The connection gets a pool of its own, so the count at the end of the test shows whether
    // anything of it was left.
    vxmkPool *pool = vxtest::newPool("s3 file test");
    vxStatus st = 0;
    vxs3Connection *conn = s3->vxs3ConnectionCreate(s3, pool, 0, nullptr, VXS3_REGION_TEST,
                                                    rgw.accessKey.c_str(),
                                                    rgw.secretKey.c_str(), nullptr, &st);
    ASSERT_NE(conn, nullptr) << std::hex << st;
    vxioeOpenOptions o = s3Options(VXIOE_MODE_INPUT, VXIOE_RECFM_BINARY, 65536);
    // With a connection and a bucket in the options, the name given to the open is the key alone.
    o.s3.connection = conn;
    o.s3.bucket = bucket.c_str();
    Ctx ctx;
    vxioeFile *f = openFile(U("/big.txt"), o, &st, &ctx);
    ASSERT_NE(f, nullptr) << std::hex << st;
    std::string all;
    all.reserve(kBig);
    for (;;) {
        void *record = nullptr;
        uint64_t length = 65536;
        st = f->read(f, &record, &length, nullptr, nullptr, &ctx);
        if (st == VXIOE_E_EOF) break;
        ASSERT_EQ(st, VX_OK) << std::hex << st;
        // The object divides into 1024 records of 65536 bytes with no rest.
        all.append(static_cast<const char *>(record), length);
    }
    EXPECT_TRUE(all == fetched);
    // Seeks: from the end, back, and a read at a given position.
    int64_t p = 100;
    ASSERT_EQ(f->seek(f, &p, VXIOE_SEEK_END, &ctx), VX_OK);
    EXPECT_EQ(p, int64_t(kBig - 100));
    void *record = nullptr;
    // 200 bytes are asked for where only 100 are left. The read succeeds and lowers the length to
    // 100, and the end would be reported by the next one.
    uint64_t length = 200;
    EXPECT_EQ(f->read(f, &record, &length, nullptr, nullptr, &ctx), VX_OK);
    EXPECT_EQ(std::string(static_cast<const char *>(record), length), fetched.substr(kBig - 100));
    // Given a position, the read needs no seek before it, although the file stood at its end.
    const int64_t at = 12345;
    length = 10;
    EXPECT_EQ(f->read(f, &record, &length, nullptr, &at, &ctx), VX_OK);
    EXPECT_EQ(std::string(static_cast<const char *>(record), length), fetched.substr(12345, 10));
    // Read-only.
    EXPECT_EQ(f->write(f, "x", 1, nullptr, nullptr, &ctx), VX_E_NOTAVAIL);
    EXPECT_EQ(f->close(f), VX_OK);
    // The connection still belongs to the test after the close. It is released after the file that
    // used it and before the pool is counted and destroyed.
    vxObjectRelease(conn);
    EXPECT_EQ(vxtest::kernel()->poolOutstanding(pool), 0u);
    vxtest::kernel()->poolDestroy(pool);
}

TEST_F(S3File, MissingObjectAndRefusedModes) {
    vxStatus st = 0;
    Ctx ctx;
    EXPECT_EQ(openFile(path("/no-such-object"), s3Options(VXIOE_MODE_INPUT, VXIOE_RECFM_BINARY, 10),
                       &st, &ctx),
              nullptr);
    EXPECT_EQ(st, VXIOE_E_NOTFOUND);
    EXPECT_TRUE(reportedCode(ctx.sink, VXIOE_E_NOTFOUND));
    // The object exists, so the refusal comes from the mode alone. It is told by the status only,
    // with no report, unlike the missing object above.
    for (uint32_t mode : {VXIOE_MODE_APPEND, VXIOE_MODE_UPDATE}) {
        Ctx quiet;
        EXPECT_EQ(openFile(path("/big.txt"), s3Options(mode, VXIOE_RECFM_BINARY, 10), &st, &quiet),
                  nullptr);
        EXPECT_EQ(st, VX_E_NOTAVAIL);
        EXPECT_TRUE(quiet.sink.reports.empty());
    }
}

// A customer-key object through the S3 words of the options, and text lines
// through the text interface.
TEST_F(S3File, CustomerKeyAndTextLines) {
    auto *s3 = static_cast<vxs3Instance *>(vxtest::loadModule("vxs3"));
    ASSERT_NE(s3, nullptr);
    vxmkPool *pool = vxtest::newPool("s3 file key");
    vxStatus st = 0;
    vxs3Connection *conn = s3->vxs3ConnectionCreate(s3, pool, 0, nullptr, VXS3_REGION_TEST,
                                                    rgw.accessKey.c_str(),
                                                    rgw.secretKey.c_str(), nullptr, &st);
    ASSERT_NE(conn, nullptr);
    // A customer key has 32 bytes, as S3 encrypts such objects with AES-256.
    const std::string keyBytes(32, '\x5c');
    VXData *key = s3->instanceInterface->vxInstanceNewData(s3->instanceInterface, pool,
                                                           keyBytes.data(), 32, 0, 1, &st);
    ASSERT_NE(key, nullptr);
    // The body mixes both line ends. Each must be taken off, and the last line feed must not
    // produce a fourth, empty line.
    const std::string body = "first line\nsecond line\r\nthird\n";
    ASSERT_EQ(conn->vxs3PutEncryptedObject(conn, bucket.c_str(), "/keyed.txt", VXS3_ACL_NONE,
                                           nullptr, nullptr, nullptr, 0, key, nullptr, nullptr,
                                           nullptr,
                                           reinterpret_cast<const uint8_t *>(body.data()),
                                           body.size()),
              VX_OK);
    // The first word carries the address of the key object. The test keeps the key and this array
    // alive until the file is closed.
    uint64_t words[4] = {reinterpret_cast<uint64_t>(key), 0, 0, 0};
    vxioeOpenOptions o = s3Options(VXIOE_MODE_INPUT, VXIOE_RECFM_DELIMITED, 4096);
    o.s3Words = words;
    Ctx ctx;
    vxioeFile *f = openFile(path("/keyed.txt"), o, &st, &ctx);
    ASSERT_NE(f, nullptr) << std::hex << st;
    std::vector<std::u16string> lines;
    for (;;) {
        char16_t *p = nullptr;
        uint64_t got = 0;
        st = f->streamReadLine(f, &p, 0, &got);
        if (st != VX_OK) break;
        lines.emplace_back(p, got);
    }
    // The text interface has its own status for the end, different from the VXIOE_E_EOF of the
    // record reads.
    EXPECT_EQ(st, VX_E_ENDOFDATA);
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"first line", u"second line", u"third"}));
    f->close(f);
    // Without the key the open fails.
    Ctx noKey;
    // The same object and options without the key words. Just a failure is required, not a certain
    // status.
    EXPECT_EQ(openFile(path("/keyed.txt"), s3Options(VXIOE_MODE_INPUT, VXIOE_RECFM_DELIMITED, 4096),
                       &st, &noKey),
              nullptr);
    EXPECT_NE(st, VX_OK);
    // The key and the connection are released before the pool they were created from is destroyed.
    vxObjectRelease(key);
    vxObjectRelease(conn);
    vxtest::kernel()->poolDestroy(pool);
}

}  // namespace
