// The S3 file reader against RGW (fixture s3servers): the read-ahead
// windows and backward seeks, with the requests counted in the library's
// request log; empty objects, customer keys, another open after a close,
// and an object overwritten while it is read.
#include "ops.h"

namespace {

std::string pattern(size_t n, int salt = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7 + salt) & 0xff);
    return s;
}

// Every request the library prepares writes its canonical request to the
// log at level 2: the log of a scope counts them.
class RequestLog {
public:
    RequestLog() {
        char dir[] = "/tmp/vxs3reader.XXXXXX";
        if (mkdtemp(dir)) dir_ = dir;
        file_ = dir_ + "/s3.log";
        configure("App.vx.s3 = 2\noutput = " + file_ + "\n");
    }
    ~RequestLog() {
        configure("App = off\n");
        std::filesystem::remove_all(dir_);
    }
    // Requests of method since the last call (all methods with none).
    int count(const char *method = nullptr) {
        std::ifstream in(file_);
        std::stringstream all;
        all << in.rdbuf();
        const std::string log = all.str();
        const std::string mark = std::string("canonicalRequest: ") + (method ? method : "");
        int n = 0;
        for (size_t at = log.find(mark, seen_); at != std::string::npos;
             at = log.find(mark, at + 1))
            ++n;
        return n;
    }
    // Forgets what was logged so far.
    void reset() {
        std::ifstream in(file_, std::ios::ate);
        seen_ = size_t(in.tellg() < 0 ? 0 : size_t(in.tellg()));
    }

private:
    void configure(const std::string &text) {
        const std::string conf = dir_ + "/log.conf";
        std::ofstream(conf) << text;
        vxmkKernel *k = vxtest::kernel();
        EXPECT_EQ(k->logConfigure(k->kernelLogService, conf.c_str(), 0), VX_OK);
    }
    std::string dir_, file_;
    size_t seen_ = 0;
};

class Reader : public opstest::BucketTest {
protected:
    void SetUp() override { setUpOn(&vxs3test::Servers::rgw); }
    void TearDown() override {
        if (file) vxObjectRelease(file);
        file = nullptr;
        opstest::BucketTest::TearDown();
    }

    vxStatus put(const std::string &path, const std::string &bytes, void *key = nullptr) {
        return conn->vxs3PutEncryptedObject(conn, bucket.c_str(), path.c_str(), VXS3_ACL_NONE,
                                            nullptr, nullptr, nullptr, 0, key, nullptr, nullptr,
                                            nullptr,
                                            reinterpret_cast<const uint8_t *>(bytes.data()),
                                            bytes.size());
    }
    vxs3File *create(uint8_t useCache = 1, uint64_t cacheSize = 0, void *key = nullptr) {
        vxs3FileParams params{};
        params.useCache = useCache;
        params.cacheSize = cacheSize;
        params.keyObject = key;
        vxs3File *f = nullptr;
        EXPECT_EQ(inst->vxs3FileCreate(inst, pool, conn, &params, &f), VX_OK);
        if (f && f->connection && f->connection->httpConnection)
            f->connection->httpConnection->socketTimeout = 30000;
        return f;
    }
    // Reads n bytes at the position; the status, and the bytes in out.
    vxStatus read(uint64_t n, std::string &out) {
        out.assign(n, '\0');
        uint64_t count = n;
        vxStatus st = file->vxs3FileRead(file, out.data(), &count);
        out.resize(count);
        return st;
    }

    vxs3File *file = nullptr;
};

// Reading 10,000 bytes in pieces of 100 with the default cache: a window of
// 4000, then 2000 more each time a read reaches the cached end; every byte
// once and in order; the end answers count 0 and 0x803fc064.  One HEAD and
// one ranged GET per window: never a HEAD per window.
TEST_F(Reader, SequentialReadsTakeOneRequestPerWindow) {
    const std::string body = pattern(10000);
    ASSERT_EQ(put("/ten", body), VX_OK) << lastError(conn);
    RequestLog log;
    file = create();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->cacheSize, 4000u);
    ASSERT_EQ(file->vxs3FileOpen(file, bucket.c_str(), "/ten"), VX_OK) << lastError(conn);
    EXPECT_EQ(file->sizeKnown, 1u);
    EXPECT_EQ(file->size, 10000u);
    const int atOpen = log.count();
    EXPECT_EQ(log.count("HEAD"), 1);
    EXPECT_LE(atOpen, 2);  // the HEAD and at most one acceleration query
    log.reset();

    std::string all, piece;
    struct Window {
        uint64_t at, start, length;
    };
    const Window windows[] = {{0, 0, 4000}, {3900, 3900, 2100}, {5900, 5900, 2100},
                              {7900, 7900, 2100}};
    size_t next = 0;
    for (uint64_t p = 0; p < 10000; p += 100) {
        ASSERT_EQ(read(100, piece), VX_OK) << p;
        ASSERT_EQ(piece.size(), 100u) << p;
        all += piece;
        if (next < 4 && windows[next].at == p) {
            EXPECT_EQ(file->cacheStart, windows[next].start) << p;
            EXPECT_EQ(file->cacheLength, windows[next].length) << p;
            ++next;
        }
    }
    EXPECT_EQ(all, body);
    EXPECT_EQ(read(100, piece), VX_E_ENDOFDATA);
    EXPECT_TRUE(piece.empty());
    EXPECT_EQ(file->requests, 4u);
    EXPECT_EQ(log.count(), 4);
    EXPECT_EQ(log.count("HEAD"), 0);
    uint64_t at = 0;
    EXPECT_EQ(file->vxs3FileTell(file, &at), VX_OK);
    EXPECT_EQ(at, 10000u);
}

// Hits, the tail rule, a seek far ahead, a request larger than the cache and
// a short backward seek, each with the requests it needs.
TEST_F(Reader, WindowsAndBackwardSeeks) {
    const std::string body = pattern(30000);
    ASSERT_EQ(put("/big", body), VX_OK) << lastError(conn);
    file = create();
    ASSERT_EQ(file->vxs3FileOpen(file, bucket.c_str(), "/big"), VX_OK);
    std::string piece;
    struct Step {
        uint64_t seek, count;
        uint64_t requests;       // after the step, since the open
        uint64_t cacheStart, cacheLength;
    };
    const Step steps[] = {
        {0, 100, 1, 0, 4000},        // the first window
        {3000, 100, 1, 0, 4000},     // served from the cache
        {3500, 1000, 2, 3500, 3000}, // 500 cached, 500 + 2000 fetched at 4000
        {10000, 100, 3, 8000, 4000}, // a window from 8000
        {8500, 100, 3, 8000, 4000},  // backward within the window: no request
        {0, 10000, 4, 8000, 4000},   // 8000 before the cache fetched, 2000 from it
        {12000, 10000, 5, 20000, 4000}, // larger than the cache: 12,000 fetched, 4000 kept
        {29950, 100, 6, 27950, 2050},   // a window cut by the end: 50 bytes
    };
    for (const Step &s : steps) {
        ASSERT_EQ(file->vxs3FileSeek(file, s.seek), VX_OK);
        ASSERT_EQ(read(s.count, piece), VX_OK) << s.seek;
        const uint64_t expected = std::min<uint64_t>(s.count, body.size() - s.seek);
        EXPECT_EQ(piece, body.substr(s.seek, expected)) << s.seek;
        EXPECT_EQ(file->requests, s.requests) << s.seek;
        EXPECT_EQ(file->cacheStart, s.cacheStart) << s.seek;
        EXPECT_EQ(file->cacheLength, s.cacheLength) << s.seek;
    }
    // Relative seeks never go below 0; past the end the read answers the end.
    EXPECT_EQ(file->vxs3FileSeek(file, 50), VX_OK);
    EXPECT_EQ(file->vxs3FileSeekRelative(file, 51, 1), VX_E_INVALID);
    EXPECT_EQ(file->vxs3FileSeekRelative(file, 50, 1), VX_OK);
    EXPECT_EQ(file->vxs3FileSeekRelative(file, 40000, 0), VX_OK);
    EXPECT_EQ(read(10, piece), VX_E_ENDOFDATA);
}

// Without the cache every read is one ranged GET of exactly its bytes.
TEST_F(Reader, WithoutCacheEachReadIsOneRange) {
    const std::string body = pattern(5000);
    ASSERT_EQ(put("/plain", body), VX_OK);
    file = create(0);
    ASSERT_EQ(file->vxs3FileOpen(file, bucket.c_str(), "/plain"), VX_OK);
    std::string piece;
    for (uint64_t p : {0u, 10u, 4990u}) {
        ASSERT_EQ(file->vxs3FileSeek(file, p), VX_OK);
        ASSERT_EQ(read(100, piece), VX_OK);
        EXPECT_EQ(piece, body.substr(p, 100));
    }
    EXPECT_EQ(file->requests, 3u);
}

// An empty object opens with size 0; its first read is the end, with no GET.
// Closing and opening another never shows the first object's bytes; a file
// that was closed opens again, an open one does not.
TEST_F(Reader, EmptyObjectAndAnotherOpen) {
    ASSERT_EQ(put("/empty", ""), VX_OK);
    const std::string other = pattern(3000, 5);
    ASSERT_EQ(put("/other", other), VX_OK);
    file = create();
    ASSERT_EQ(file->vxs3FileOpen(file, bucket.c_str(), "/empty"), VX_OK);
    EXPECT_EQ(file->vxs3FileOpen(file, bucket.c_str(), "/other"), VX_E_INVALID);
    EXPECT_EQ(file->sizeKnown, 1u);
    EXPECT_EQ(file->size, 0u);
    std::string piece;
    EXPECT_EQ(read(10, piece), VX_E_ENDOFDATA);
    EXPECT_EQ(file->requests, 0u);
    file->vxs3FileClose(file);
    EXPECT_EQ(read(10, piece), VX_E_INVALID);
    uint64_t at = 0;
    EXPECT_EQ(file->vxs3FileTell(file, &at), VX_E_INVALID);

    ASSERT_EQ(file->vxs3FileOpen(file, bucket.c_str(), "/other"), VX_OK);
    ASSERT_EQ(read(3000, piece), VX_OK);
    EXPECT_EQ(piece, other);
    file->vxs3FileClose(file);
    EXPECT_EQ(file->vxs3FileOpen(file, bucket.c_str(), "/missing"), 0x8bbff822u);
    EXPECT_EQ(file->isOpen, 0u);
}

// A customer-key object reads with its key (sent with the HEAD and every
// range); without it the open fails and the file stays closed.
TEST_F(Reader, CustomerKeyGoesWithEveryRequest) {
    const std::string key(32, '\x42');
    VXData *k = data(key);
    const std::string body = pattern(9000, 3);
    ASSERT_EQ(put("/secret", body, k), VX_OK) << lastError(conn);

    file = create(1, 0, k);
    ASSERT_EQ(file->vxs3FileOpen(file, bucket.c_str(), "/secret"), VX_OK) << lastError(conn);
    std::string all, piece;
    while (read(700, piece) == VX_OK) all += piece;
    EXPECT_EQ(all, body);
    EXPECT_GE(file->requests, 3u);
    vxObjectRelease(file);

    file = create();
    EXPECT_NE(file->vxs3FileOpen(file, bucket.c_str(), "/secret"), VX_OK);
    EXPECT_EQ(file->isOpen, 0u);
}

// An object overwritten while it is read: the reader keeps to the version it
// opened, and a window of the new version is refused with a clear status
// rather than mixed bytes.
TEST_F(Reader, OverwrittenObjectIsNotMixed) {
    const std::string first = pattern(10000, 1), second = pattern(10000, 2);
    ASSERT_EQ(put("/moving", first), VX_OK);
    file = create();
    ASSERT_EQ(file->vxs3FileOpen(file, bucket.c_str(), "/moving"), VX_OK);
    std::string piece;
    ASSERT_EQ(read(100, piece), VX_OK);
    EXPECT_EQ(piece, first.substr(0, 100));
    ASSERT_EQ(put("/moving", second), VX_OK);

    ASSERT_EQ(read(100, piece), VX_OK);  // still cached
    EXPECT_EQ(piece, first.substr(100, 100));
    ASSERT_EQ(file->vxs3FileSeek(file, 6000), VX_OK);
    EXPECT_EQ(read(100, piece), VXS3_E_PreconditionFailed);
    EXPECT_TRUE(piece.empty());
    uint64_t at = 0;
    EXPECT_EQ(file->vxs3FileTell(file, &at), VX_OK);
    EXPECT_EQ(at, 6000u);

    // A new open reads the new version.
    file->vxs3FileClose(file);
    ASSERT_EQ(file->vxs3FileOpen(file, bucket.c_str(), "/moving"), VX_OK);
    ASSERT_EQ(file->vxs3FileSeek(file, 6000), VX_OK);
    ASSERT_EQ(read(100, piece), VX_OK);
    EXPECT_EQ(piece, second.substr(6000, 100));
}

TEST_F(Reader, CreateChecksItsArguments) {
    vxs3File *f = reinterpret_cast<vxs3File *>(this);
    EXPECT_EQ(inst->vxs3FileCreate(inst, pool, conn, nullptr, &f), VX_E_INVALID);
    EXPECT_EQ(f, nullptr);
    vxs3FileParams params{};
    ASSERT_EQ(inst->vxs3FileCreate(inst, pool, nullptr, &params, &f), VX_OK);
    // Without a connection only an open by path can connect.
    EXPECT_EQ(f->vxs3FileOpen(f, bucket.c_str(), "/x"), VX_E_INVALID);
    vxObjectRelease(f);
}

}  // namespace
