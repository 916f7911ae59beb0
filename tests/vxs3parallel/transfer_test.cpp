// The parallel engine, file get and put, copy and merge against RGW, each
// result cross-checked with boto3 (tests/testkit/s3peer.py); faults injected by a
// forwarding proxy in front of RGW (fault_proxy.py): a refused part, and
// ranged GETs whose connection drops mid-body.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "s3servers.h"
#include "tlspipe.h"
#include "vxioe.h"
#include "vxs3.h"
#include "vxs3acl.h"
#include "vxs3parallel.h"
#include "vxs3peer.h"
#include "vxtest.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;
const std::string kSource = VX_TEST_SOURCE_DIR "/tests/vxs3parallel";

// The static is set once, on the first call, and shared by the tests of this process. The
// environment is isolated before the module loads, so loading cannot pick up the user's settings.
vxs3Instance *instance() {
    static vxs3Instance *inst = [] {
        vxs3test::isolateEnvironment();
        return static_cast<vxs3Instance *>(vxtest::loadModule("vxs3"));
    }();
    return inst;
}

// Returns what the command printed, without trailing line ends. The exit status is not passed on,
// and a failed popen looks like empty output. The text goes through the shell, so callers must
// quote paths.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// boto3 on RGW, one process for the test process.
vxtest::S3Peer &rgwPeer() {
    // The peer is built with the endpoint and keys of the first call and keeps them.
    // SetUpTestSuite makes that call after it has seen that the servers are up.
    const auto &rgw = vxs3test::servers().rgw;
    static vxtest::S3Peer p(rgw.endpoint, rgw.accessKey, rgw.secretKey);
    return p;
}
// The first result line of a request.
std::string peer(const std::vector<std::string> &args) { return rgwPeer().one(args); }

// The value of a field of a flat JSON line (strings without their quotes).
std::string field(const std::string &json, const std::string &name) {
    const std::string key = "\"" + name + "\":";
    size_t at = json.find(key);
    if (at == std::string::npos) return "<none>";
    at = json.find_first_not_of(' ', at + key.size());
    if (at == std::string::npos) return "<none>";
    if (json[at] == '"') {
        std::string out;
        for (size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) {
            // Drops the backslash and keeps the next character. An ETag written as "\"ab-3\""
            // therefore comes back as "ab-3" with its own quotes, and the escaped quote does not
            // end the loop.
            if (json[i] == '\\' && i + 1 < json.size()) ++i;
            out.push_back(json[i]);
        }
        return out;
    }
    // A number or literal ends at the next comma or brace. With neither, substr takes the rest of
    // the text.
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

// A seeded byte stream (xorshift), written and checked in large pieces.
void fillStream(uint64_t seed, uint64_t offset, uint8_t *out, size_t n) {
    // Each byte depends on the seed and its own position alone, so any piece can be made by itself
    // and compared with any other cut of the stream. Position 13 lies in word 13 / 8 = 1 and is
    // its byte 5, taken with a shift of 40 bits. Shifts rather than a memory copy keep the result
    // the same on every byte order.
    for (size_t i = 0; i < n; ++i) {
        uint64_t x = (offset + i) / 8 * 0x9E3779B97F4A7C15ull ^ seed;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        out[i] = uint8_t(x >> (((offset + i) % 8) * 8));
    }
}

// Works in pieces of 4 MiB, so the 200 MiB file of the abort test does not have to fit in memory.
// A size of 0 skips the loop and leaves an empty file.
bool writeStream(const std::string &path, uint64_t size, uint64_t seed) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<uint8_t> piece(4 * MiB);
    for (uint64_t done = 0; done < size;) {
        const size_t n = size_t(std::min<uint64_t>(piece.size(), size - done));
        fillStream(seed, done, piece.data(), n);
        if (fwrite(piece.data(), 1, n, f) != n) {
            fclose(f);
            return false;
        }
        done += n;
    }
    // Buffered bytes may be written as late as fclose, so its result decides whether the file is
    // complete.
    return fclose(f) == 0;
}

// true when the file holds exactly the stream of size bytes.
bool checkStream(const std::string &path, uint64_t size, uint64_t seed) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> piece(4 * MiB), want(4 * MiB);
    uint64_t done = 0;
    bool ok = true;
    while (ok) {
        const size_t n = fread(piece.data(), 1, piece.size(), f);
        // The end of the file and a read error both stop here. After an error done is below size,
        // and the last line returns false.
        if (n == 0) break;
        // A file longer than the stream fails here, before the extra bytes are compared.
        if (done + n > size) {
            ok = false;
            break;
        }
        fillStream(seed, done, want.data(), n);
        ok = std::memcmp(piece.data(), want.data(), n) == 0;
        done += n;
    }
    fclose(f);
    // done == size catches a file that is right as far as it goes but too short.
    return ok && done == size;
}

// A missing file reads as empty text; use exists where the difference matters.
std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The names in a folder (temporary download files included).
std::vector<std::string> folderNames(const std::string &folder) {
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    return names;
}

// fault_proxy.py in front of RGW.
struct Proxy {
    pid_t pid = -1;
    std::string endpoint;
    // Starts the proxy with a fault mode and waits up to about 10 seconds for its port file. The
    // endpoint is set only when true is returned. After false the child may still exist, and the
    // destructor ends it.
    bool start(const std::string &mode) {
        char name[] = "/tmp/vxs3proxy.XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) return false;
        // The empty file has to go: the name must stay free until the proxy writes its port there.
        close(fd);
        unlink(name);
        const std::string portFile = name;
        pid = fork();
        if (pid == 0) {
            execlp("python3", "python3", (kSource + "/fault_proxy.py").c_str(),
                   vxs3test::servers().rgw.endpoint.c_str(), portFile.c_str(), mode.c_str(),
                   (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(portFile);
            int port = 0;
            // An empty or missing file fails the read and means another round of waiting.
            if (in >> port && port > 0) {
                endpoint = "127.0.0.1:" + std::to_string(port);
                unlink(portFile.c_str());
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~Proxy() {
        // Guards against kill with -1, which would signal every process the user may signal.
        // waitpid then collects the child so that no zombie stays. Connections made through the
        // proxy outlive it, as TearDown releases them later.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The bucket is shared by the whole suite, while pool, folder and connections are made for each
// test. Tests therefore use keys of their own, and an upload left open by one would break
// another's check that "uploads" returns "0".
class Parallel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // With no servers created stays false, and SetUp then fails each test with a message
        // instead of calling a peer that cannot answer.
        if (!vxs3test::servers().ok) return;
        // The process id keeps test processes that share one server out of each other's bucket.
        bucket = "par-" + std::to_string(getpid());
        created = rgwPeer().call({"mkbucket", bucket}).status == 0;
    }
    void SetUp() override {
        ASSERT_TRUE(vxs3test::servers().ok) << "no servers: " VX_S3SERVERS_ENV;
        ASSERT_TRUE(created) << "bucket " << bucket;
        inst = instance();
        ASSERT_NE(inst, nullptr);
        pool = vxtest::newPool("vxs3 parallel test");
        char dir[] = "/tmp/vxs3par.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        conn = connect(vxs3test::servers().rgw.endpoint);
        ASSERT_NE(conn, nullptr);
    }
    void TearDown() override {
        // The connections go first, since the pool is then counted and destroyed and what they
        // hold there must be gone by that time.
        for (auto *c : connections) vxObjectRelease(c);
        connections.clear();
        if (pool) {
            EXPECT_EQ(vxtest::kernel()->poolOutstanding(pool), 0u) << "objects left in the pool";
            vxtest::kernel()->poolDestroy(pool);
        }
        // folder is empty when SetUp stopped before mkdtemp succeeded, and then there is nothing
        // to remove.
        if (!folder.empty()) run("rm -rf '" + folder + "'");
        unsetenv("VXS3_TEST_ENDPOINT");
    }
    vxs3Connection *connect(const std::string &endpoint) {
        const auto &rgw = vxs3test::servers().rgw;
        // The endpoint setting belongs to the process, so it must be in place before the
        // connection is created. It stays until the next connect or TearDown.
        vxs3test::useTestEndpoint(endpoint);
        vxStatus st = 0;
        vxs3Connection *c =
            inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, VXS3_REGION_TEST,
                                       rgw.accessKey.c_str(), rgw.secretKey.c_str(), nullptr, &st);
        EXPECT_EQ(st, 0u);
        // The list owns the connection and TearDown releases it. A test must not release what
        // connect returns.
        if (c) connections.push_back(c);
        return c;
    }
    std::string file(const std::string &name) const { return folder + "/" + name; }
    // Sends to the suite's bucket without an ACL or metadata. The status comes back unchecked, so
    // a test can expect a failure.
    vxStatus putFile(vxs3Connection *c, const std::string &local, const std::string &key) {
        return c->vxs3PutFile(c, local.c_str(), VXS3_ACL_NONE, nullptr, nullptr, nullptr, 0,
                              bucket.c_str(), key.c_str());
    }
    vxStatus getFile(vxs3Connection *c, const std::string &key, const std::string &local) {
        return c->vxs3GetFile(c, bucket.c_str(), key.c_str(), local.c_str());
    }

    static std::string bucket;
    static bool created;
    vxs3Instance *inst = nullptr;
    vxmkPool *pool = nullptr;
    vxs3Connection *conn = nullptr;
    std::vector<vxs3Connection *> connections;
    std::string folder;
};
std::string Parallel::bucket;
bool Parallel::created = false;

// Sizes around the single-request and parallel boundaries; the last has a
// 7-byte eleventh part, sent by worker 1.
TEST_F(Parallel, FilesRoundTripByteForByte) {
    const uint64_t sizes[] = {0, 1, 5 * MiB - 1, 10 * MiB, 12 * MiB, 100000007};
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string source = file("up"), target = file("down");
        const std::string key = "/files/f" + std::to_string(size);
        // The seed depends on the size, so bytes left from another round would not pass for this
        // one.
        ASSERT_TRUE(writeStream(source, size, size + 7));
        ASSERT_EQ(putFile(conn, source, key), 0u) << (conn->lastErrorText ? conn->lastErrorText->chars : "");
        const std::string head = peer({"head", bucket, key.substr(1)});
        EXPECT_EQ(field(head, "ContentLength"), std::to_string(size));
        // boto3 reads the object back by itself, so a mistake made alike in this library's put and
        // get cannot hide.
        EXPECT_EQ(peer({"md5", bucket, key.substr(1)}), peer({"filemd5", source}));
        // The ETag of a multipart object is built from the digests of its parts, so it matches
        // just when the parts were cut as planned. For 12 MiB that means 2 threads and parts of
        // 6291456 bytes.
        const auto sizing = vxs3plan::uploadSizing(conn->putThreads, conn->minPartSize, size);
        if (sizing.threads > 1) {
            const uint64_t part =
                vxs3plan::partSize(size, sizing.threads, vxs3plan::kDefaultMaxChunk);
            EXPECT_EQ(field(head, "ETag"), peer({"partetag", source, std::to_string(part)}));
        }
        ASSERT_EQ(getFile(conn, key, target), 0u);
        EXPECT_TRUE(checkStream(target, size, size + 7));
        EXPECT_EQ(folderNames(folder).size(), 2u);  // no temporary file left
        // Both files go before the next size, as the count of two names above relies on an
        // otherwise empty folder.
        unlink(source.c_str());
        unlink(target.c_str());
    }
    // Parallel transfers must not leave an abort event behind on the connection, where it would
    // affect the next request.
    EXPECT_TRUE(conn->httpConnection->abortEvent == nullptr);
}

TEST_F(Parallel, MemoryAndRangesThroughTheEngine) {
    // 12582917 bytes shared by two workers give parts of 6291458 bytes and leave one byte for a
    // third part.
    const uint64_t size = 12 * MiB + 5;
    std::vector<uint8_t> bytes(size);
    fillStream(3, 0, bytes.data(), bytes.size());
    ASSERT_EQ(conn->vxs3PutObject(conn, bucket.c_str(), "/mem/o", VXS3_ACL_NONE, nullptr, nullptr,
                                  nullptr, 0, bytes.data(), size),
              0u);
    // Two workers: two parts of half the bytes and a third of the odd one.
    EXPECT_NE(field(peer({"head", bucket, "mem/o"}), "ETag").find("-3"), std::string::npos);
    void *data = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(conn->vxs3GetObject(conn, pool, bucket.c_str(), "/mem/o", &data, &length), 0u);
    ASSERT_EQ(length, size);
    EXPECT_EQ(std::memcmp(data, bytes.data(), size), 0);
    // The data was allocated from the test's pool and belongs to the caller. Without this call
    // TearDown would count it as left over.
    vxtest::kernel()->poolFree(pool, data);

    // 11 MiB is above the 10 MiB from which downloads are split: two blocks of 5 MiB and 1 MiB
    // over. The start at 1000 shows whether each worker adds the start of the range to its own
    // offset.
    std::vector<uint8_t> range(11 * MiB);
    uint64_t got = 0;
    ASSERT_EQ(conn->vxs3GetObjectRange(conn, bucket.c_str(), "/mem/o", range.data(), 1000,
                                       range.size(), &got),
              0u);
    EXPECT_EQ(got, range.size());
    EXPECT_EQ(std::memcmp(range.data(), bytes.data() + 1000, range.size()), 0);
}

// A part refused on one worker: the upload is aborted, no object appears
// and no upload stays open.
TEST_F(Parallel, RefusedPartAbortsTheUpload) {
    Proxy proxy;
    // The proxy refuses part 3, so the upload must have at least three parts.
    ASSERT_TRUE(proxy.start("failpart=3"));
    vxs3Connection *c = connect(proxy.endpoint);
    ASSERT_NE(c, nullptr);
    const std::string source = file("up");
    // With ten upload threads 30 MiB makes six parts of 5 MiB, so other workers have parts of
    // their own when the third is refused.
    ASSERT_TRUE(writeStream(source, 30 * MiB, 11));
    // The status of the refused part must reach the caller, not a general failure or that of the
    // abort.
    EXPECT_EQ(putFile(c, source, "/fail/object"), vxStatus(VXS3_E_AccessDenied));
    // The peer asks RGW directly, past the proxy, so the answers show what the service really
    // holds.
    EXPECT_EQ(peer({"head", bucket, "fail/object"}), "error 404 404");
    EXPECT_EQ(peer({"uploads", bucket}), "0");
    EXPECT_TRUE(c->httpConnection->abortEvent == nullptr);
}

// A worker whose peer goes silent (a part after its "100 Continue", a range
// after 64 KiB) gives up after three tries of S3_TIMEOUT seconds: the
// transfer fails with the time-out status, the upload is aborted.
TEST_F(Parallel, SilentPeersEndParallelTransfers) {
    const std::string source = file("up"), target = file("down");
    ASSERT_TRUE(writeStream(source, 30 * MiB, 13));
    // Stored over the direct connection before any proxy runs, so the later get has an object to
    // stall on.
    ASSERT_EQ(putFile(conn, source, "/stall/get"), 0u);
    // Set before connect, so that the connections in the loop are made under the short limit.
    setenv("S3_TIMEOUT", "2", 1);
    // The first mode stalls an upload, the second a download. Each round gets its own proxy, which
    // ends with the loop body.
    for (const char *mode : {"stallpart=2", "stall=range"}) {
        Proxy proxy;
        ASSERT_TRUE(proxy.start(mode));
        vxs3Connection *c = connect(proxy.endpoint);
        ASSERT_NE(c, nullptr);
        const auto begin = std::chrono::steady_clock::now();
        const vxStatus st = std::string(mode) == "stall=range"
                                ? getFile(c, "/stall/get", target)
                                : putFile(c, source, "/stall/put");
        const auto waited = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(st, TLSPIPE_TIMEDOUT) << mode;
        // Three tries of 2 seconds take about 6, so 30 leaves room for a slow machine and still
        // catches a wait that does not end.
        EXPECT_LT(waited, std::chrono::seconds(30)) << mode;
    }
    unsetenv("S3_TIMEOUT");
    EXPECT_EQ(peer({"head", bucket, "stall/put"}), "error 404 404");
    EXPECT_EQ(peer({"uploads", bucket}), "0");
    // The failed download must not leave a partial file under the target name.
    EXPECT_FALSE(exists(target));
}

// A ranged GET dropped once mid-body is tried again: the file is complete.
TEST_F(Parallel, DownloadSurvivesOneDroppedRange) {
    const std::string source = file("up"), target = file("down");
    // 12 MiB is enough for a download in ranges; a smaller object might come in one request that
    // this fault does not touch.
    ASSERT_TRUE(writeStream(source, 12 * MiB, 5));
    ASSERT_EQ(putFile(conn, source, "/reset/o"), 0u);
    Proxy proxy;
    ASSERT_TRUE(proxy.start("reset=once"));
    vxs3Connection *c = connect(proxy.endpoint);
    ASSERT_EQ(getFile(c, "/reset/o", target), 0u);
    // A range tried again must land at its own offset. Compared with the stream, bytes doubled or
    // shifted by the second try would show.
    EXPECT_TRUE(checkStream(target, 12 * MiB, 5));
}

// Every try of one range dropped: the download fails; an existing file
// keeps its bytes, a missing one stays missing, and no temporary file is
// left behind.
TEST_F(Parallel, FailedDownloadLeavesTargetsAlone) {
    const std::string source = file("up");
    ASSERT_TRUE(writeStream(source, 12 * MiB, 9));
    ASSERT_EQ(putFile(conn, source, "/reset/always"), 0u);
    // Removed so that the listing at the end can hold nothing but the file "existing".
    unlink(source.c_str());
    Proxy proxy;
    ASSERT_TRUE(proxy.start("reset=always"));
    vxs3Connection *c = connect(proxy.endpoint);

    const std::string existing = file("existing");
    { std::ofstream(existing) << "old bytes"; }
    // Any failure will do here, as the test is about what remains on disk.
    EXPECT_NE(getFile(c, "/reset/always", existing), 0u);
    EXPECT_EQ(readText(existing), "old bytes");

    const std::string missing = file("missing");
    EXPECT_NE(getFile(c, "/reset/always", missing), 0u);
    EXPECT_FALSE(exists(missing));
    // One exact listing covers both failed downloads: no temporary file of either and no
    // "missing".
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{"existing"});
}

// The caller's abort event, posted from another thread mid-transfer: a
// single-stream get and a parallel put both end aborted; the download's
// temporary file is removed and the upload is aborted on the service,
// although the connection's event stays posted for the abort request.
TEST_F(Parallel, CallersAbortEventStopsTransfersCleanly) {
    // Large enough that the transfer should still be running when the other thread sees it and
    // posts the event.
    const uint64_t size = 200 * MiB;
    const std::string source = file("up");
    ASSERT_TRUE(writeStream(source, size, 21));
    ASSERT_EQ(putFile(conn, source, "/abort/whole"), 0u);
    VXInstance *vi = inst->instanceInterface;
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "parallel put" : "single get");
        vxs3Connection *c = connect(vxs3test::servers().rgw.endpoint);
        ASSERT_NE(c, nullptr);
        // Forces the download into a single stream; the upload in the second round stays parallel.
        c->parallelGet = 0;
        vxmkEvent *event = vxtest::kernel()->createEvent(vxtest::kernel(), nullptr, nullptr, "abort");
        vxStatus st = 0;
        VXHandleInstance *handle = vi->vxInstanceWrapEvent(vi, pool, event, &st);
        ASSERT_NE(handle, nullptr);
        // The event is given to the connection before the thread starts, so the post cannot come
        // ahead of it.
        ASSERT_EQ(c->httpConnection->wbClientSetAbortEvent(c->httpConnection, handle), 0u);
        std::atomic<bool> started{false};
        // The thread uses locals by reference and so must be joined before they go out of scope.
        // It also uses the shared peer, which the main thread leaves alone until the join.
        std::thread poster([&] {
            // Once bytes move: the upload is open, or the temporary file is there.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // After 60 seconds the event is posted anyway, so a transfer that does not begin
            // cannot keep the thread waiting for good.
            while (std::chrono::steady_clock::now() < deadline) {
                if (upload ? peer({"uploads", bucket}) == "1" : folderNames(folder).size() > 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            started = true;
            vxtest::kernel()->eventPost(event, 1);
        });
        st = upload ? putFile(c, source, "/abort/up") : getFile(c, "/abort/whole", file("down"));
        // Joined before the checks, both for the peer and because a thread object still joinable
        // at its destruction ends the process.
        poster.join();
        EXPECT_TRUE(started);
        EXPECT_EQ(st, vxStatus(TLSPIPE_ABORTED));
        // Just the source may be left, so neither the temporary file nor a finished "down" is
        // there.
        EXPECT_EQ(folderNames(folder), std::vector<std::string>{"up"}) << "no temporary file";
        EXPECT_EQ(peer({"uploads", bucket}), "0");
        EXPECT_EQ(peer({"head", bucket, "abort/up"}), "error 404 404");
        // The connection lives on until TearDown, so the event is detached before the handle is
        // released.
        c->httpConnection->wbClientSetAbortEvent(c->httpConnection, nullptr);
        vxObjectRelease(handle);
    }
}

TEST_F(Parallel, MissingObjectsAndSources) {
    const std::string target = file("never");
    EXPECT_EQ(getFile(conn, "/no/such/object", target), vxStatus(VXS3_E_FILE_NOTFOUND));
    EXPECT_FALSE(exists(target));
    // A key that ends in a slash counts as a directory and is refused as a source.
    EXPECT_EQ(getFile(conn, "/dir/", target), vxStatus(VXS3_E_SRC_ISDIR));
    EXPECT_EQ(putFile(conn, file("absent"), "/x"), vxStatus(VXIOE_E_NOTFOUND));
    EXPECT_FALSE(exists(file("absent")));  // the source is never created
    EXPECT_EQ(putFile(conn, folder, "/x"), vxStatus(VXIOE_E_NOTDIR));  // not a file
    // No process opens the other end of this pipe. A plain blocking open would wait for one and
    // hang the test.
    ASSERT_EQ(mkfifo(file("pipe").c_str(), 0600), 0);
    EXPECT_EQ(putFile(conn, file("pipe"), "/x"), vxStatus(VXIOE_E_NOTAVAIL));  // no size
    // All the refused puts above used the key "/x", so one look shows that none of them created an
    // object.
    EXPECT_EQ(peer({"head", bucket, "x"}), "error 404 404");
}

// Names and bytes of every file in a folder.
std::map<std::string, std::string> folderSnapshot(const std::string &folder) {
    // The map sorts by name, so two snapshots compare equal whatever order the folder was read in.
    std::map<std::string, std::string> out;
    for (const auto &name : folderNames(folder)) out[name] = readText(folder + "/" + name);
    return out;
}

// A host lockdown that refuses the local folder: file get and put, with one
// request and in parallel, fail with the lockdown status before any local
// file is made, changed or read, and the upload never starts on the service.
TEST_F(Parallel, LockdownRefusesTheLocalFiles) {
    const uint64_t small = 1000, big = 12 * MiB;
    // Makes sure that 12 MiB really runs in parallel both ways with this connection's settings.
    // Otherwise both sizes would test the single request and the parallel path would go unchecked.
    ASSERT_GT(vxs3plan::uploadSizing(conn->putThreads, conn->minPartSize, big).threads, 1);
    ASSERT_GT(vxs3plan::downloadSplit(conn->parallelGet == 1, conn->getThreads,
                                      conn->minPartSize, big)
                  .threads,
              1);
    ASSERT_TRUE(writeStream(file("up"), big, 21));
    ASSERT_EQ(putFile(conn, file("up"), "/lock/big"), 0u);
    ASSERT_TRUE(writeStream(file("up"), small, 22));
    ASSERT_EQ(putFile(conn, file("up"), "/lock/small"), 0u);

    // A folder inside the test folder, so the helper files next to it stay usable while this one
    // is refused.
    const std::string refused = file("refused");
    ASSERT_EQ(mkdir(refused.c_str(), 0755), 0);
    ASSERT_TRUE(writeStream(refused + "/small", small, 23));
    ASSERT_TRUE(writeStream(refused + "/big", big, 24));
    { std::ofstream(refused + "/existing") << "old bytes"; }
    // Taken after the last file is made and before the first refused call. Any difference later
    // comes from a transfer.
    const auto before = folderSnapshot(refused);

    // Created after the objects are stored and the local files written, as those steps need access
    // to the folder.
    vxtest::Lockdown lockdown(refused);
    for (const char *size : {"small", "big"}) {
        SCOPED_TRACE(size);
        const std::string object = std::string("/lock/") + size;
        EXPECT_EQ(putFile(conn, refused + "/" + size, object + "-up"), vxStatus(VXIOE_E_ACCESS));
        EXPECT_EQ(peer({"head", bucket, object.substr(1) + "-up"}), "error 404 404");
        // One target that does not exist and one that does: the first must not appear, the second
        // must keep its bytes.
        EXPECT_EQ(getFile(conn, object, refused + "/new"), vxStatus(VXIOE_E_ACCESS));
        EXPECT_EQ(getFile(conn, object, refused + "/existing"), vxStatus(VXIOE_E_ACCESS));
        // The snapshot holds names as well as bytes, so a temporary file left behind would show
        // too.
        EXPECT_EQ(folderSnapshot(refused), before);
    }
    EXPECT_EQ(peer({"uploads", bucket}), "0");
    EXPECT_FALSE(vxtest::Lockdown::asked().empty());
}

// A local path with an environment reference names the folder it expands to.
TEST_F(Parallel, LocalPathsWithEnvironmentReferences) {
    setenv("VXS3_TEST_LOCAL", folder.c_str(), 1);
    // One size for the single request and one for the parallel path, since both must expand the
    // name.
    for (uint64_t size : {uint64_t(1000), 12 * MiB}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(writeStream(file("up"), size, size));
        ASSERT_EQ(putFile(conn, "%VXS3_TEST_LOCAL%/up", "/env/o"), 0u);
        ASSERT_EQ(getFile(conn, "/env/o", "%VXS3_TEST_LOCAL%/down"), 0u);
        EXPECT_TRUE(checkStream(file("down"), size, size));
        // Two names in the real folder show that the download landed there and not in a folder
        // literally named after the reference.
        EXPECT_EQ(folderNames(folder).size(), 2u);
    }
    unsetenv("VXS3_TEST_LOCAL");
}

// A download over an existing file replaces its bytes, not who may read it.
TEST_F(Parallel, ReplacedTargetKeepsItsPermissions) {
    ASSERT_TRUE(writeStream(file("up"), 1000, 31));
    ASSERT_EQ(putFile(conn, file("up"), "/mode/o"), 0u);
    const std::string target = file("private");
    { std::ofstream(target) << "old bytes"; }
    // The mode is set before the download. A new file put in place of the old one would bring its
    // own mode unless the old one is carried over.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(getFile(conn, "/mode/o", target), 0u);
    EXPECT_TRUE(checkStream(target, 1000, 31));
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Parallel, PutFileTakesTheBucketFromThePath) {
    const std::string source = file("up");
    ASSERT_TRUE(writeStream(source, 1000, 1));
    // With a null bucket the first path segment names it and the rest is the key, here "a/b".
    EXPECT_EQ(conn->vxs3PutFile(conn, source.c_str(), VXS3_ACL_NONE, nullptr, nullptr, nullptr,
                                0, nullptr, ("/" + bucket + "/a/b").c_str()),
              0u);
    EXPECT_EQ(field(peer({"head", bucket, "a/b"}), "ContentLength"), "1000");
    // A path of one segment leaves no key, so the call fails with VXS3_E_PATH_NOBUCKET.
    EXPECT_EQ(conn->vxs3PutFile(conn, source.c_str(), VXS3_ACL_NONE, nullptr, nullptr, nullptr,
                                0, nullptr, "/onlybucket"),
              vxStatus(VXS3_E_PATH_NOBUCKET));
}

TEST_F(Parallel, CopyObjectRoundTrips) {
    const std::string source = file("up");
    ASSERT_TRUE(writeStream(source, 3000, 4));
    // The space and the plus must be encoded in the copy source header, as %20 and %2B; sent raw,
    // the service could look for another key.
    ASSERT_EQ(putFile(conn, source, "/copy/a b+c"), 0u);
    // The braces set all fields to zero or null, so the copy uses just the options named
    // afterwards.
    vxs3CopyOptions options{};
    options.aclCode = VXS3_ACL_NONE;
    // A null target bucket means the source bucket; the digest check below looks for the copy
    // there.
    ASSERT_EQ(conn->vxs3CopyObject(conn, bucket.c_str(), "/copy/a b+c", nullptr, "/copy/dest",
                                   &options),
              0u);
    const std::string md5 = peer({"filemd5", source});
    EXPECT_EQ(peer({"md5", bucket, "copy/dest"}), md5);
    // The second copy names its bucket and replaces the metadata. The bytes must come out the
    // same.
    options.replaceMetadata = 1;
    ASSERT_EQ(conn->vxs3CopyObject(conn, bucket.c_str(), "/copy/dest", bucket.c_str(),
                                   "/copy/dest2", &options),
              0u);
    EXPECT_EQ(peer({"md5", bucket, "copy/dest2"}), md5);
    EXPECT_NE(conn->vxs3CopyObject(conn, bucket.c_str(), "/copy/none", nullptr, "/copy/x",
                                   &options),
              0u);
}

TEST_F(Parallel, MergeBlocksRoundTrips) {
    // The block names repeat the last segment of the directory: /d/f holds f.1, f.2 and f.3. The
    // first two are above the 5 MiB minimum; the last one may be smaller.
    ASSERT_EQ(rgwPeer().call({"putsize", bucket, "d/f/f.1", std::to_string(6 * MiB)}).status, 0);
    peer({"putsize", bucket, "d/f/f.2", std::to_string(6 * MiB)});
    peer({"putsize", bucket, "d/f/f.3", "1024"});
    ASSERT_EQ(conn->vxs3MergeBlocks(conn, bucket.c_str(), "/d/f", "/merged", VXS3_ACL_NONE,
                                    nullptr, nullptr, 0),
              0u);
    const std::string head = peer({"head", bucket, "merged"});
    EXPECT_EQ(field(head, "ContentLength"), std::to_string(12 * MiB + 1024));
    // The suffix gives the number of parts, so each block was copied as one part.
    EXPECT_NE(field(head, "ETag").find("-3"), std::string::npos);

    // A missing directory fails; nothing is written.
    EXPECT_EQ(conn->vxs3MergeBlocks(conn, bucket.c_str(), "/nothing/here", "/merged-empty",
                                    VXS3_ACL_NONE, nullptr, nullptr, 0),
              vxStatus(VXS3_E_NO_BLOCKS));
    EXPECT_EQ(peer({"head", bucket, "merged-empty"}), "error 404 404");

    // A gap: the upload is aborted.
    peer({"putsize", bucket, "g/f/f.1", std::to_string(6 * MiB)});
    // f.2 is missing. checkBlocks lets such a gap pass, and f.3 may be small as the highest
    // number, so the merge goes on and finds the gap while copying. That is why open uploads are
    // counted afterwards.
    peer({"putsize", bucket, "g/f/f.3", "10"});
    EXPECT_EQ(conn->vxs3MergeBlocks(conn, bucket.c_str(), "/g/f", "/merged-gap", VXS3_ACL_NONE,
                                    nullptr, nullptr, 0),
              vxStatus(VXS3_E_BLOCK_MISSING));
    EXPECT_EQ(peer({"head", bucket, "merged-gap"}), "error 404 404");
    EXPECT_EQ(peer({"uploads", bucket}), "0");
}

}  // namespace
