// Encryption headers of multipart requests, recorded by a stand-in server
// (fake_s3.py): with a customer key the initiate, every part, every part
// copy and the completion carry all three customer-key headers (a part copy
// also the three of its source); with a KMS key only the initiate carries
// the KMS headers and no part carries any.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "s3servers.h"
#include "vxs3.h"
#include "vxs3acl.h"
#include "vxtest.h"

namespace {

// Adjacent string literals are joined when compiled, so VX_TEST_SOURCE_DIR must expand to a
// literal. The script is then found whatever the working directory is.
const std::string kSource = VX_TEST_SOURCE_DIR "/tests/vxs3parallel";
const char *const kCustomer[] = {"x-amz-server-side-encryption-customer-algorithm",
                                 "x-amz-server-side-encryption-customer-key",
                                 "x-amz-server-side-encryption-customer-key-md5"};
// As quoted keys none of these equals a kCustomer name, so a part copy with just one of the two
// sets cannot pass both counts.
const char *const kCopySource[] = {
    "x-amz-copy-source-server-side-encryption-customer-algorithm",
    "x-amz-copy-source-server-side-encryption-customer-key",
    "x-amz-copy-source-server-side-encryption-customer-key-md5"};

// The quotes and the colon are part of the search, so "x-amz-server-side-encryption" does not
// match the longer "x-amz-server-side-encryption-customer-key". The log must keep lower-case names
// and one space after the colon.
bool has(const std::string &line, const std::string &header) {
    return line.find("\"" + header + "\": ") != std::string::npos;
}
// Counts names that are present, not occurrences, so the result runs from 0 to 3. The array
// reference makes a list of another length a compile error.
int count(const std::string &line, const char *const (&names)[3]) {
    int n = 0;
    for (const char *h : names) n += has(line, h) ? 1 : 0;
    return n;
}

class Encryption : public ::testing::Test {
protected:
    // The order matters: the server must have reported its port before the endpoint is set, and
    // the endpoint must be set before the connection is made. A failed ASSERT leaves early, and
    // TearDown still runs.
    void SetUp() override {
        vxs3test::isolateEnvironment();
        inst = static_cast<vxs3Instance *>(vxtest::loadModule("vxs3"));
        ASSERT_NE(inst, nullptr);
        pool = vxtest::newPool("vxs3 encryption test");
        // mkstemp is used just to get an unused name. The file goes away again, and the name
        // becomes the prefix of the .port, .log and .src files.
        char name[] = "/tmp/vxs3fake.XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        base = name;
        unlink(name);
        logPath = base + ".log";
        pid = fork();
        if (pid == 0) {
            // Set after the fork, so the variable reaches the server and not the test process. The
            // virtual call works here because SetUp runs on the finished object.
            if (completeError()) setenv("FAKE_COMPLETE_ERROR", "1", 1);
            execlp("python3", "python3", (kSource + "/fake_s3.py").c_str(),
                   (base + ".port").c_str(), logPath.c_str(), (char *)nullptr);
            // Reached when python3 could not be started. _exit skips the exit handlers and buffers
            // copied from the test process; the parent then notices that no port arrives.
            _exit(127);
        }
        int port = 0;
        // Waits up to 200 times 50 ms, about 10 seconds. A file that is missing or still empty
        // leaves port at 0 and the loop goes on.
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::ifstream in(base + ".port");
            if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GT(port, 0);
        vxs3test::useTestEndpoint("127.0.0.1:" + std::to_string(port));
        vxStatus st = 0;
        conn = inst->vxs3ConnectionCreate(inst, pool, 0, nullptr, VXS3_REGION_TEST, "KEY",
                                          "SECRET", nullptr, &st);
        ASSERT_NE(conn, nullptr);
        // One repeated letter makes a raw key easy to find in the log: "kkkk" would show it, while
        // the Base64 form of "kkk" is "a2tr".
        const std::string keyBytes(32, 'k');
        key = inst->instanceInterface->vxInstanceNewData(inst->instanceInterface, pool,
                                                         keyBytes.data(), keyBytes.size(), 0, 1,
                                                         &st);
        ASSERT_NE(key, nullptr);
        source = base + ".src";
        // 12 MiB is enough for two parts of 6 MiB, both above the 5 MiB minimum. The temporary
        // stream closes at the end of the statement, so the file is complete before a test sends
        // it.
        std::ofstream(source, std::ios::binary) << std::string(12 * 1024 * 1024, 'z');
    }
    void TearDown() override {
        // The connection and the key are released before the pool is counted, as anything still
        // held would show up as outstanding.
        if (conn) vxObjectRelease(conn);
        if (key) vxObjectRelease(key);
        // The check is essential: pid is -1 when no server was forked, and kill with -1 signals
        // every process the user may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unlink((base + ".port").c_str());
        unlink(logPath.c_str());
        unlink(source.c_str());
        if (pool) {
            EXPECT_EQ(vxtest::kernel()->poolOutstanding(pool), 0u);
            vxtest::kernel()->poolDestroy(pool);
        }
        unsetenv("VXS3_TEST_ENDPOINT");
    }
    virtual bool completeError() const { return false; }
    // Goes into the failure message of a put, so lines are cut to 120 characters to show the
    // requests without their long header lists.
    std::string describe() const {
        std::string all;
        for (const auto &l : log()) all += l.substr(0, 120) + "\n";
        return all;
    }
    // Reads the file anew on each call and so returns what is logged up to that moment. A missing
    // log gives an empty list.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::ifstream in(logPath);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }

    // The null and -1 defaults tell TearDown what SetUp did not get to make.
    vxs3Instance *inst = nullptr;
    vxmkPool *pool = nullptr;
    vxs3Connection *conn = nullptr;
    VXData *key = nullptr;
    pid_t pid = -1;
    std::string base, logPath, source;
};

TEST_F(Encryption, CustomerKeyOnInitiatePartsAndCompletion) {
    ASSERT_EQ(conn->vxs3PutEncryptedFile(conn, source.c_str(), VXS3_ACL_NONE, nullptr, nullptr,
                                         nullptr, 0, "b", "/k", key, nullptr, nullptr, nullptr),
              0u) << describe();
    int parts = 0, completions = 0, initiates = 0;
    for (const auto &line : log()) {
        // "uploads" in the initiate test cannot match "uploadId=", so a part or completion is not
        // taken for an initiate.
        const bool part = line.find("\"PUT\"") != std::string::npos &&
                          line.find("partNumber=") != std::string::npos;
        const bool complete = line.find("\"POST\"") != std::string::npos &&
                              line.find("uploadId=") != std::string::npos;
        const bool initiate = line.find("\"query\": \"uploads") != std::string::npos;
        if (part || complete || initiate) {
            EXPECT_EQ(count(line, kCustomer), 3) << line.substr(0, 80);
        }
        parts += part;
        completions += complete;
        initiates += initiate;
        EXPECT_EQ(line.find("kkkk"), std::string::npos);  // the key travels only in Base64
    }
    // Without these counts the loop above would also pass on an empty log.
    EXPECT_EQ(initiates, 1);
    EXPECT_EQ(parts, 2);
    EXPECT_EQ(completions, 1);
}

TEST_F(Encryption, KmsOnlyOnTheInitiate) {
    ASSERT_EQ(conn->vxs3PutEncryptedFile(conn, source.c_str(), VXS3_ACL_NONE, nullptr, nullptr,
                                         nullptr, 0, "b", "/k", nullptr, nullptr, "kms-id",
                                         nullptr),
              0u);
    for (const auto &line : log()) {
        const bool initiate = line.find("\"query\": \"uploads") != std::string::npos;
        // Comparing with initiate checks both directions: the header must be on the initiate and
        // must be absent from the other requests.
        EXPECT_EQ(has(line, "x-amz-server-side-encryption"), initiate) << line.substr(0, 80);
        EXPECT_EQ(count(line, kCustomer), 0);
    }
}

TEST_F(Encryption, MergeCopiesCarryBothKeySets) {
    ASSERT_EQ(conn->vxs3MergeEncryptedBlocks(conn, "b", "/d/f", "/merged", VXS3_ACL_NONE,
                                             nullptr, nullptr, 0, key, nullptr, nullptr,
                                             nullptr),
              0u);
    int copies = 0, completions = 0;
    for (const auto &line : log()) {
        // The counter goes up before the name is checked, so the first copy logged must name f.1
        // and the second f.2.
        if (line.find("partNumber=") != std::string::npos) {
            ++copies;
            EXPECT_EQ(count(line, kCustomer), 3);
            EXPECT_EQ(count(line, kCopySource), 3);
            EXPECT_NE(line.find("/b/d/f/f." + std::to_string(copies)), std::string::npos);
        }
        if (line.find("\"POST\"") != std::string::npos &&
            line.find("uploadId=") != std::string::npos) {
            ++completions;
            EXPECT_EQ(count(line, kCustomer), 3);
        }
    }
    EXPECT_EQ(copies, 2);
    EXPECT_EQ(completions, 1);
}

// A completion answered 200 with an Error document fails with its code and
// the upload is aborted.
class FailedCompletion : public Encryption {
protected:
    bool completeError() const override { return true; }
};

TEST_F(FailedCompletion, ErrorDocumentIn200FailsAndAborts) {
    // EXPECT lets the test go on to the log, which shows whether the abort was sent even when the
    // status is wrong.
    EXPECT_EQ(conn->vxs3PutFile(conn, source.c_str(), VXS3_ACL_NONE, nullptr, nullptr, nullptr, 0,
                                "b", "/k"),
              vxStatus(VXS3_E_InternalError));
    const auto lines = log();
    ASSERT_FALSE(lines.empty());
    // The abort has to be the last request, so nothing may follow it, such as another try of the
    // completion.
    EXPECT_NE(lines.back().find("\"DELETE\""), std::string::npos) << lines.back().substr(0, 80);
    EXPECT_NE(lines.back().find("uploadId=UP1"), std::string::npos);
}

}  // namespace
