// Step scripts run through vxhost against RGW (and moto for the
// acceleration statements), with boto3 (the test kit's peer) checking
// on the same server what the statements did.  Each test has its own HOME,
// configuration and bucket.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "s3servers.h"
#include "vxs3peer.h"

namespace fs = std::filesystem;

VXS3TEST_ISOLATED_ENVIRONMENT;

namespace {

struct Result {
    int rc = -1;
    std::string out, err;
};

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &body) {
    std::ofstream(path, std::ios::binary) << body;
}

std::string sq(const std::string &s) { return "'" + s + "'"; }

// Runs a shell command line in dir with its output captured (standard input
// /dev/null unless the command redirects it); at most 120 s.
Result shell(const std::string &dir, const std::string &command) {
    Result r;
    const std::string out = dir + "/.out", err = dir + "/.err";
    const std::string line = "cd " + sq(dir) + " && timeout 120 " + command + " >" + sq(out) +
                             " 2>" + sq(err) +
                             (command.find('<') == std::string::npos ? " </dev/null" : "");
    const int status = std::system(line.c_str());
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFile(out);
    r.err = readFile(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class Vxhost : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vxhost-home.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        home = tmpl;
        const auto &s = vxs3test::servers();
        haveServers = s.ok;
        rgw = s.rgw;
        moto = s.moto;
        writeConfig("keyId=" + rgw.accessKey + "\nsecret=" + rgw.secretKey + "\nregion=test\n");
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string n = std::string("vxhost-") + info->name();
        for (char &ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? std::tolower(ch) : '-';
        bucket = n.substr(0, 40) + "-" + std::to_string(getpid());
    }
    void TearDown() override {
        if (madeOn) peer(*madeOn, {"rmbucket", bucket});
        fs::remove_all(home);
    }

    void writeConfig(const std::string &text) { writeFile(home + "/.vxs3.conf", text); }

    // The script through vxhost, the test endpoint at server.
    Result host(const std::string &script, const std::vector<std::string> &args = {},
                const vxs3test::Server *server = nullptr) {
        writeFile(home + "/script.txt", script);
        const vxs3test::Server &sv = server ? *server : rgw;
        std::string command = "env HOME=" + sq(home) + " VXS3_TEST_ENDPOINT=" +
                              sq(sv.endpoint) + " " + sq(VXHOST_BIN);
        for (const auto &a : args) command += " " + sq(a);
        return shell(home, command + " script.txt");
    }

    // boto3 on the server: the test kit's peer, one process per server.  A
    // "get" answers with the body itself.
    Result peer(const vxs3test::Server &sv, const std::vector<std::string> &args) {
        Peer &p = sv.endpoint == moto.endpoint ? motoPeer : rgwPeer;
        if (!p.ready) {
            p.peer.use(sv.endpoint, sv.accessKey, sv.secretKey);
            p.ready = true;
        }
        vxtest::S3Peer::Reply reply = p.peer.call(args);
        Result r;
        r.rc = reply.status;
        r.out = !args.empty() && args[0] == "get" ? vxtest::unhex(reply.line()) : reply.text();
        return r;
    }
    Result peer(const std::vector<std::string> &args) { return peer(rgw, args); }

    std::string keys() { return peer({"keys", bucket}).out; }
    bool bucketListed(const vxs3test::Server &sv) {
        return has("\n" + peer(sv, {"buckets"}).out, "\n" + bucket + "\n");
    }

    std::string home, bucket;
    vxs3test::Server rgw, moto;
    struct Peer {
        vxtest::S3Peer peer;
        bool ready = false;
    } rgwPeer, motoPeer;
    bool haveServers = false;
    const vxs3test::Server *madeOn = nullptr;
};

#define NEED_SERVERS()                                                     \
    do {                                                                   \
        if (!haveServers) GTEST_SKIP() << "the S3 servers did not start"; \
    } while (0)

TEST_F(Vxhost, AStepWithOnlyItsProcLineReturns0) {
    writeConfig("keyId=AK\nsecret=SK\nregion=test\n");
    Result r = host("PROC BKT NOSSL;\n");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Step 1 (line 1): return code 0\n");
    EXPECT_TRUE(has(r.err, "1      PROC BKT NOSSL;")) << r.err;
    // The same script from standard input.
    r = shell(home, "env HOME=" + sq(home) + " " + sq(VXHOST_BIN) + " - <script.txt");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Step 1 (line 1): return code 0\n");
}

TEST_F(Vxhost, StatementsRoundTripOnRgw) {
    NEED_SERVERS();
    madeOn = &rgw;
    writeFile(home + "/f.txt", "hello from a step\n");
    const std::string b = "/" + bucket;
    // The region of the PROC line, folded to lower case, wins over the
    // configuration's.
    writeConfig("keyId=" + rgw.accessKey + "\nsecret=" + rgw.secretKey + "\nregion=useast\n");
    Result r = host("PROC BKT NOSSL REGION='TEST';\n  CREATE '" + b + "';\n  MKDIR '" + b + "/dir/';\n  PUT '" +
                    home + "/f.txt' '" + b + "/dir/f.txt';\n  INFO '" + b + "/dir/f.txt';\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(keys(), "dir/\ndir/f.txt\n");
    EXPECT_EQ(peer({"get", bucket, "dir/f.txt"}).out, "hello from a step\n");
    EXPECT_TRUE(has(r.err, "NOTE: Created the directory " + b + "/dir/.")) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Information for " + b + "/dir/f.txt:")) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Location:      test:" + b + "/dir/f.txt\n")) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Size:          18\n")) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: ETag:          \"")) << r.err;

    writeConfig("keyId=" + rgw.accessKey + "\nsecret=" + rgw.secretKey + "\nregion=test\n");
    r = host("PROC BKT NOSSL;\n  DELETE '" + b + "/dir/f.txt';\n  RMDIR '" + b + "/dir/';\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Deleted " + b + "/dir/f.txt.")) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Deleted the directory " + b + "/dir/.")) << r.err;
    EXPECT_EQ(keys(), "");

    // MKDIR of a bucket's root makes the bucket; DESTROY removes it.
    r = host("PROC BKT NOSSL;\n  DESTROY '" + b + "';\nPROC BKT NOSSL;\n  MKDIR '" + b + "/';\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(bucketListed(rgw));
    r = host("PROC BKT NOSSL;\n  DESTROY '" + b + "';\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(bucketListed(rgw));
}

TEST_F(Vxhost, StatementFailuresEndTheStepWith1012) {
    NEED_SERVERS();
    madeOn = &rgw;
    ASSERT_EQ(peer({"mkbucket", bucket}).rc, 0);
    fs::create_directories(home + "/adir");
    const std::string b = "/" + bucket;
    struct Case {
        std::string statement;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"PUT '" + home + "/adir' '" + b + "/k';",
         {"ERROR: The local path is a directory. Use PUTDIR instead.",
          "ERROR: The statement failed: see the message above."}},
        {"PUT '" + home + "/missing' '" + b + "/k';", {"ERROR: File not found"}},
        {"DELETE '" + bucket + "';",
         {"ERROR: The S3 path does not name an object to delete.",
          "ERROR: The statement failed: see the message above."}},
        {"CREATE '/Bad_Name!';", {"ERROR: The bucket name Bad_Name! is not valid."}},
        {"INFO '" + b + "/nothing-here';", {"ERROR: "}},
        {"RMDIR '" + bucket + "';", {"ERROR: The S3 path does not name a directory."}},
        {"RMDIR '" + b + "';", {"ERROR: Could not delete the directory " + b + "/."}},
        {"DESTROY '/';", {"ERROR: The S3 path does not name a bucket."}},
    };
    for (const Case &c : cases) {
        // The statement after the failing one never runs.
        Result r = host("PROC BKT NOSSL;\n  " + c.statement + "\n  MKDIR '" + b + "/after/';\n");
        EXPECT_EQ(r.rc, 1) << c.statement;
        EXPECT_EQ(r.out, "Step 1 (line 1): return code 1012\n") << c.statement;
        for (const auto &l : c.lines) EXPECT_TRUE(has(r.err, l)) << c.statement << "\n" << r.err;
    }
    EXPECT_EQ(keys(), "");
}

TEST_F(Vxhost, KeyIdOnTheProcLineWinsOverTheConfiguration) {
    NEED_SERVERS();
    madeOn = &rgw;
    writeConfig("keyId=NOT-THE-KEY\nsecret=" + rgw.secretKey + "\nregion=test\n");
    Result r = host("PROC BKT NOSSL KEYID='" + rgw.accessKey + "';\n  CREATE '/" + bucket + "';\n");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(bucketListed(rgw));
    // Without it the configured one is used, and refused by the server.
    r = host("PROC BKT NOSSL;\n  DESTROY '/" + bucket + "';\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(bucketListed(rgw));
    // With neither: message 142 before any statement runs.
    writeConfig("secret=" + rgw.secretKey + "\nregion=test\n");
    r = host("PROC BKT NOSSL;\n  DESTROY '/" + bucket + "';\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.err, "ERROR: No key id: give KEYID=")) << r.err;
    EXPECT_TRUE(bucketListed(rgw));
}

TEST_F(Vxhost, AnUnknownStatementIsReportedAndTheRunGoesOn) {
    NEED_SERVERS();
    madeOn = &rgw;
    Result r = host("PROC BKT NOSSL;\n  frobnicate 'x' = 3;\n  CREATE '/" + bucket + "';\n");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.err, "WARNING: frobnica is not a statement of PROC BKT; it is ignored."))
        << r.err;
    EXPECT_TRUE(bucketListed(rgw));
}

// Bad input: each its message and return code 1012, the host goes on with the
// next step and never crashes.
TEST_F(Vxhost, BadInputGivesItsMessageAndReturnCode) {
    writeConfig("");
    struct Case {
        const char *step;
        const char *message;
    };
    const Case cases[] = {
        {"PROC BKT NOSSL KEYID='k SECRET='s';\n", "a quoted string that is never closed"},
        {"PROC BKT NOSSL KEYID='k'\n  CREATE '/b';\n", "line 3 column 3: found CREATE, expecting"},
        {"PROC BKT NOSSL COLOUR='blue';\n", "found a name, expecting \";\", AWSCONFIG"},
        {"PROC BKT NOSSL REGION=NOWHERE;\n", "expecting a region name or a quoted string"},
        {"PROC BKT NOSSL KEYID='' SECRET='s' REGION='test';\n  CREATE '/b';\n", "No key id"},
        {"PROC BKT NOSSL KEYID='k' SECRET='  ' REGION='test';\n  CREATE '/b';\n", "No secret key"},
        {"PROC BKT NOSSL KEYID='k' SECRET='s' REGION='';\n  CREATE '/b';\n", "No region"},
        {"PROC BKT NOSSL KEYID='k' SECRET='s' REGION='nowhere';\n  CREATE '/bkt-x';\n",
         "ERROR: Unknown region"},
        {"PROC BKT NOSSL KEYID='k' SECRET='s' REGION='test';\n  CREATE '';\n",
         "The statement lacks a value it requires"},
        {"PROC BKT NOSSL KEYID='k' SECRET='s' REGION='test';\n  GET ENCKEY=k1 '/b/k' 'x';\n",
         "ERROR: SSL connections are required when using server-side encryption."},
        {"PROC BKT KEYID='k' SECRET='s' REGION='test';\n  GET ENCKEY=k1 '/b/k' 'x';\n",
         "ERROR: Unknown encryption key \"k1\"."},
        {"PROC BKT NOSSL KEYID='k' SECRET='s' REGION='test';\n  LIST;\n",
         "ERROR: The LIST statement is not available"},
    };
    std::string script;
    for (const Case &c : cases) script += c.step;
    script += "PROC BKT NOSSL KEYID='k' SECRET='s' REGION='test';\n";
    Result r = host(script);
    EXPECT_EQ(r.rc, 1) << r.err;
    std::string expected;
    int line = 1;
    for (size_t i = 0; i < std::size(cases); ++i) {
        expected += "Step " + std::to_string(i + 1) + " (line " + std::to_string(line) +
                    "): return code 1012\n";
        line += int(std::count(cases[i].step, cases[i].step + std::strlen(cases[i].step), '\n'));
        EXPECT_TRUE(has(r.err, cases[i].message)) << cases[i].step << "\n" << r.err;
    }
    expected += "Step " + std::to_string(std::size(cases) + 1) + " (line " +
                std::to_string(line) + "): return code 0\n";
    EXPECT_EQ(r.out, expected);
}

TEST_F(Vxhost, SecretsNeverReachTheLog) {
    writeConfig("region=test\n");
    const std::string secret = "Sec" + std::to_string(getpid()) + "Value";
    const std::string token = "Tok" + std::to_string(getpid()) + "Value";
    Result r = host("PROC BKT NOSSL KEYID='AK' SECRET='" + secret + "' SESSION=\"" + token +
                        "\";\n  ENCKEY ADD NAME='k' KEY='" + secret + "';\n"
                        "  ENCKEY ADD NAME='h' HEXKEY='" + token + "';\n"
                        "PROC BKT NOSSL SECRET '" + secret + "';\n"
                        "PROC BKT NOSSL SECRET='" + secret + "\n",
                    {"-set", "DEBUG=syn sem"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.err, "SYN: token")) << r.err;
    EXPECT_TRUE(has(r.err, "SEM: slot 0 = 'AK'")) << r.err;
    EXPECT_TRUE(has(r.err, "SECRET='********'")) << r.err;
    EXPECT_FALSE(has(r.err + r.out, secret)) << r.err;
    EXPECT_FALSE(has(r.err + r.out, token)) << r.err;
}

TEST_F(Vxhost, DebugSettingSwitchesTheTraces) {
    struct Case {
        std::vector<std::string> args;
        bool syntax, semantics;
    };
    const Case cases[] = {{{}, false, false},
                          {{"-set", "DEBUG", "syn"}, true, false},
                          {{"-set", "DEBUG=SEM"}, false, true},
                          {{"-set", "DEBUG=sem,SYN"}, true, true},
                          {{"-set", "DEBUG=  "}, false, false}};
    for (const Case &c : cases) {
        Result r = host("PROC BKT NOSSL KEYID='k' SECRET='s' REGION='test';\n", c.args);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(has(r.err, "SYN: "), c.syntax) << r.err;
        EXPECT_EQ(has(r.err, "SEM: "), c.semantics) << r.err;
    }
}

TEST_F(Vxhost, AccelerationStatementsOnMoto) {
    NEED_SERVERS();
    madeOn = &moto;
    writeConfig("keyId=" + moto.accessKey + "\nsecret=" + moto.secretKey + "\nregion=test\n");
    ASSERT_EQ(peer(moto, {"mkbucket", bucket}).rc, 0);
    auto state = [&] {
        const std::string script =
            "import boto3,sys\n"
            "s3 = boto3.client(\"s3\", endpoint_url=\"http://" + moto.endpoint + "\",\n"
            "    aws_access_key_id=sys.argv[1], aws_secret_access_key=sys.argv[2],\n"
            "    region_name=\"us-east-1\")\n"
            "print(s3.get_bucket_accelerate_configuration(Bucket=sys.argv[3]).get(\"Status\", \"\"))\n";
        Result got = shell(home, "env HOME=" + sq(home) + " python3 -c " + sq(script) + " " +
                                     sq(moto.accessKey) + " " + sq(moto.secretKey) + " " +
                                     sq(bucket));
        return got.out + got.err;
    };
    Result r = host("PROC BKT NOSSL;\n  GETACCEL '" + bucket + "';\n  BUCKET '" + bucket +
                        "' ACCELERATE;\n  GETACCEL '" + bucket + "';\n",
                    {}, &moto);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Transfer acceleration is not enabled for " + bucket)) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Transfer acceleration was enabled for " + bucket)) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Transfer acceleration is enabled for " + bucket)) << r.err;
    EXPECT_EQ(state(), "Enabled\n");
    r = host("PROC BKT NOSSL;\n  BUCKET '" + bucket + "' NOACCELERATE;\n  GETACCEL '" + bucket +
                 "';\n  BUCKET 'Bad_Name' ACCELERATE;\n",
             {}, &moto);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Transfer acceleration was suspended for " + bucket)) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Transfer acceleration is not enabled for " + bucket)) << r.err;
    EXPECT_TRUE(has(r.err, "ERROR: The bucket name Bad_Name is not valid.")) << r.err;
    EXPECT_EQ(state(), "Suspended\n");
    // Credentials written into the path win over the PROC line's; their
    // secret is never shown.
    r = host("PROC BKT NOSSL KEYID='other' SECRET='other';\n  GETACCEL '" + moto.accessKey + ":" + moto.secretKey + "@test:/" +
                 bucket + "';\n",
             {"-set", "DEBUG=SEM"}, &moto);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Transfer acceleration is not enabled for " + moto.accessKey +
                               ":********@test:/" + bucket))
        << r.err;
    EXPECT_FALSE(has(r.err, moto.secretKey)) << r.err;
}

TEST_F(Vxhost, BadCommandLinesAndScripts) {
    struct Case {
        std::string script;
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {"CREATE '/b';\nPROC BKT;\n", {}, "before the first PROC BKT line"},
        {"", {}, "holds no PROC BKT step"},
        {"PROC BKT;\n", {"-set"}, "Usage: vxhost"},
        {"PROC BKT;\n", {"-unknown"}, "Usage: vxhost"},
    };
    for (const Case &c : cases) {
        Result r = host(c.script, c.args);
        EXPECT_EQ(r.rc, 2) << c.message;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    Result r = host("PROC BKT;\n", {"-module", home + "/nothing.so"});
    EXPECT_EQ(r.rc, 4);
    EXPECT_TRUE(has(r.err, "is not a procedure module")) << r.err;
}

}  // namespace
