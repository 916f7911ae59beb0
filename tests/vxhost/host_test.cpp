// Step scripts run through vxhost against RGW (plain and over TLS, and moto
// for the acceleration statements), with boto3 (the test kit's peer)
// checking on the same server what the statements did.  Each test has its
// own HOME, configuration and bucket.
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
#include "vxchild.h"
#include "vxs3peer.h"

namespace fs = std::filesystem;

VXS3TEST_ISOLATED_ENVIRONMENT;

namespace {

using vxtest::readFile;
using vxtest::Result;
using vxtest::writeFile;

// Makes one shell word: inside single quotes the shell expands nothing, so spaces, $ and double
// quotes pass through unchanged. The text itself must hold no single quote, because that would end
// the word early.
std::string sq(const std::string &s) { return "'" + s + "'"; }

// Runs a shell command line in dir with its output captured (standard input
// /dev/null unless the command redirects it); at most 120 s.
Result shell(const std::string &dir, const std::string &command) {
    // The output goes through two files in dir, which are read back and removed before returning,
    // so a test that looks at dir afterwards finds only what the command left there. Calls sharing
    // a dir must not overlap, since the file names are fixed.
    Result r;
    const std::string out = dir + "/.out", err = dir + "/.err";
    // The line reads cd 'dir' && timeout 120 COMMAND >'dir/.out' 2>'dir/.err' </dev/null. The cd
    // makes relative names in a script resolve against dir. A '<' anywhere in command, even inside
    // a quoted argument, drops the /dev/null part, so a caller that redirects input itself is not
    // overridden.
    const std::string line = "cd " + sq(dir) + " && timeout 120 " + command + " >" + sq(out) +
                             " 2>" + sq(err) +
                             (command.find('<') == std::string::npos ? " </dev/null" : "");
    const int status = std::system(line.c_str());
    // std::system returns a wait status, not an exit code. A shell that did not exit normally
    // gives -1, which matches no code the tests expect; a command stopped by timeout shows up as
    // 124.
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

// Fixture shared by the tests. SetUp prepares a private home, a default configuration and a bucket
// name but makes no bucket. A test runs vxhost through host() and then asks the server through
// peer(), body() or keys(), so a statement is judged by its effect as well as by its log. A test
// that makes the bucket sets madeOn, which TearDown uses to remove it.
class Vxhost : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/vxhost-home.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        home = tmpl;
        const auto &s = vxs3test::servers();
        // The state of the servers is only recorded here. Tests that check syntax, messages or
        // options can then still run when no server started, and those that need one fail through
        // NEED_SERVERS.
        haveServers = s.ok;
        rgw = s.rgw;
        moto = s.moto;
        // A setting the servers did not publish comes back as an empty string, so a missing TLS
        // endpoint does not stop SetUp; the test that needs TLS asserts on it.
        auto value = [&](const char *name) {
            auto it = s.values.find(name);
            return it == s.values.end() ? std::string() : it->second;
        };
        // The TLS server is the plain one with another endpoint: the credentials stay the same,
        // and what is written over HTTPS can be read back by the plain peer.
        rgwTls = rgw;
        rgwTls.endpoint = value("RGW_TLS_ENDPOINT");
        rgwCert = value("RGW_TLS_CERT");
        rgwPeer.use(rgw.endpoint, rgw.accessKey, rgw.secretKey);
        motoPeer.use(moto.endpoint, moto.accessKey, moto.secretKey);
        writeConfig("keyId=" + rgw.accessKey + "\nsecret=" + rgw.secretKey + "\nregion=test\n");
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string n = std::string("vxhost-") + info->name();
        // Lower-cases the test name and turns other characters into '-' to fit the bucket naming
        // rules. The part from the name is cut to 40 characters:
        // AnUnknownStatementIsReportedAndTheRunGoesOn becomes
        // vxhost-anunknownstatementisreportedandth, then '-' and the process id, well below the
        // limit of 63. Two tests whose names agree in their first 33 characters would share a
        // bucket name within one process.
        for (char &ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? std::tolower(ch) : '-';
        bucket = n.substr(0, 40) + "-" + std::to_string(getpid());
    }
    void TearDown() override {
        // The result is ignored on purpose of the flow: a test may already have destroyed its
        // bucket, or stopped before making it. madeOn must point at the fixture's own rgw or moto,
        // because peer() picks the connection by address.
        if (madeOn) peer(*madeOn, {"rmbucket", bucket});
        fs::remove_all(home);
    }

    // Replaces the whole file, so a test that changes one setting has to write the others again.
    void writeConfig(const std::string &text) { writeFile(home + "/.vxs3.conf", text); }

    // The script through vxhost, the test endpoint at server (RGW's HTTPS
    // endpoint trusted through SSL_CERT_FILE for the TLS server).
    Result host(const std::string &script, const std::vector<std::string> &args = {},
                const vxs3test::Server *server = nullptr) {
        // The script sits in the home directory, which is also the working directory of the run,
        // so a relative local path in a statement such as 'back.txt' ends up in home.
        writeFile(home + "/script.txt", script);
        const vxs3test::Server &sv = server ? *server : rgw;
        std::string command = "env HOME=" + sq(home) + " VXS3_TEST_ENDPOINT=" +
                              sq(sv.endpoint) + " ";
        // Compares addresses, not contents: the certificate is passed only when the caller hands
        // over the fixture's own rgwTls, and a copy of it would run without.
        if (server == &rgwTls) command += "SSL_CERT_FILE=" + sq(rgwCert) + " ";
        command += sq(VXHOST_BIN);
        // The options go before the script name, each quoted as one word, so {"-set", "DEBUG=syn
        // sem"} reaches vxhost as two arguments despite the space.
        for (const auto &a : args) command += " " + sq(a);
        return shell(home, command + " script.txt");
    }

    // One boto3 request on the plain endpoint of the server: its status
    // and result lines.
    Result peer(const vxs3test::Server &sv, const std::vector<std::string> &args,
                const std::string &options = {}) {
        // Chosen by address: only the fixture's moto member selects the moto connection, and any
        // other server object, rgwTls included, goes to RGW.
        vxtest::S3Peer &p = &sv == &moto ? motoPeer : rgwPeer;
        const vxtest::S3Peer::Reply reply = p.call(args, options);
        Result r;
        r.rc = reply.status;
        r.out = reply.text();
        return r;
    }
    Result peer(const std::vector<std::string> &args, const std::string &options = {}) {
        return peer(rgw, args, options);
    }
    // An object's bytes as boto3 reads them (with the customer key when
    // given), or "<status N>" when the read fails.
    std::string body(const std::string &key, const std::string &customerKey = {}) {
        // A customer key is raw bytes that might not be valid in JSON text, so it travels as hex.
        // Callers pass the bytes themselves, which is why a key kept as hex digits goes through
        // unhex first.
        const std::string options =
            customerKey.empty()
                ? std::string()
                : "{\"SSECustomerKey\":" + vxtest::jsonString(vxtest::hex(customerKey)) + "}";
        // Reads from RGW in any case, so it does not suit a test whose bucket is on moto. The
        // object comes back as hex, which keeps newlines and binary bytes intact on the way.
        const vxtest::S3Peer::Reply r = rgwPeer.call({"get", bucket, key}, options);
        if (r.status != 0) return "<status " + std::to_string(r.status) + ">";
        return vxtest::unhex(r.line());
    }

    std::string keys() { return peer({"keys", bucket}).out; }
    bool bucketListed(const vxs3test::Server &sv) {
        // The newlines on both sides make this a match of a whole line: a bucket ending in -12 is
        // not found in a listing that holds only one ending in -123. The one put in front lets the
        // first line match too.
        return has("\n" + peer(sv, {"buckets"}).out, "\n" + bucket + "\n");
    }

    std::string home, bucket;
    vxs3test::Server rgw, rgwTls, moto;
    std::string rgwCert;
    vxtest::S3Peer rgwPeer, motoPeer;
    bool haveServers = false;
    // Null while the test has made no bucket. It is set before the statement or request that makes
    // one, so that an assertion failing in between still leaves TearDown able to clean up.
    const vxs3test::Server *madeOn = nullptr;
};

// The tests run under the s3servers fixture: servers that did not start are
// a failure, not a reason to pass over a test.
#define NEED_SERVERS()                                                     \
    do {                                                                   \
        if (!haveServers) FAIL() << "the S3 servers did not start";        \
    } while (0)

TEST_F(Vxhost, AStepWithOnlyItsProcLineReturns0) {
    writeConfig("keyId=AK\nsecret=SK\nregion=test\n");
    Result r = host("PROC BKT NOSSL;\n");
    EXPECT_EQ(r.rc, 0) << r.err;
    // Standard output carries just the result line of each step, so it can be compared as a whole;
    // the echoed source and the messages go to standard error.
    EXPECT_EQ(r.out, "Step 1 (line 1): return code 0\n");
    EXPECT_TRUE(has(r.err, "1      PROC BKT NOSSL;")) << r.err;
    // The same script from standard input.
    r = shell(home, "env HOME=" + sq(home) + " " + sq(VXHOST_BIN) + " - <script.txt");
    // This run reuses the script.txt that host() left in home. Its command contains '<', so
    // shell() leaves standard input to it, and no test endpoint is set because the step has no
    // statement that would use one.
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Step 1 (line 1): return code 0\n");
}

TEST_F(Vxhost, StatementsRoundTripOnRgw) {
    // The macro's FAIL() returns from the function it stands in, so it belongs directly in the
    // test body; inside a helper it would leave only the helper.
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
    EXPECT_EQ(body("dir/f.txt"), "hello from a step\n");
    EXPECT_TRUE(has(r.err, "NOTE: Created the directory " + b + "/dir/.")) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Information for " + b + "/dir/f.txt:")) << r.err;
    // Proves which region was used: the configuration says useast at this point, so "test" can
    // only come from the PROC line, where it was written in upper case.
    EXPECT_TRUE(has(r.err, "NOTE: Location:      test:" + b + "/dir/f.txt\n")) << r.err;
    // "hello from a step" has 17 characters and the newline makes 18, so the text written to f.txt
    // and this number change together.
    EXPECT_TRUE(has(r.err, "NOTE: Size:          18\n")) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: ETag:          \"")) << r.err;

    writeConfig("keyId=" + rgw.accessKey + "\nsecret=" + rgw.secretKey + "\nregion=test\n");
    // The object goes before its directory, and both before the DESTROY further down, since S3
    // deletes only an empty bucket.
    r = host("PROC BKT NOSSL;\n  DELETE '" + b + "/dir/f.txt';\n  RMDIR '" + b + "/dir/';\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Deleted " + b + "/dir/f.txt.")) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Deleted the directory " + b + "/dir/.")) << r.err;
    EXPECT_EQ(keys(), "");

    // MKDIR of a bucket's root makes the bucket; DESTROY removes it.
    r = host("PROC BKT NOSSL;\n  DESTROY '" + b + "';\nPROC BKT NOSSL;\n  MKDIR '" + b + "/';\n");
    // The script has two steps: the first destroys the bucket and the second makes it again with
    // MKDIR. With both at return code 0, the bucket listed next is the one MKDIR made.
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(bucketListed(rgw));
    r = host("PROC BKT NOSSL;\n  DESTROY '" + b + "';\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(bucketListed(rgw));
}

TEST_F(Vxhost, StatementFailuresEndTheStepWith1012) {
    NEED_SERVERS();
    madeOn = &rgw;
    // The bucket is made by the peer and not by a statement, so the failures below come from the
    // statements under test and the bucket is known to start empty.
    ASSERT_EQ(peer({"mkbucket", bucket}).rc, 0);
    fs::create_directories(home + "/adir");
    writeFile(home + "/afile", "a file\n");
    const std::string b = "/" + bucket;
    struct Case {
        std::string statement;
        std::vector<std::string> lines;
    };
    // The lines are looked for as substrings, so a row may give only the part of a message it can
    // rely on, as INFO does. Several rows differ only in the leading slash: RMDIR 'name' is
    // refused as naming no directory, while RMDIR '/name' is attempted on the bucket's root and
    // fails there.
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
        {"GET '" + b + "/nothing-here' '" + home + "/x';", {"ERROR: Could not get the object."}},
        {"GET '" + bucket + "' '" + home + "/x';", {"ERROR: The S3 path does not name an object."}},
        {"COPY '" + bucket + "' '" + b + "/k';",
         {"ERROR: The source of COPY does not name an object."}},
        {"COPY '" + b + "/k' '" + bucket + "';",
         {"ERROR: The destination of COPY does not name an object."}},
        {"COPY '" + b + "/nothing-here' '" + b + "/k';", {"ERROR: Could not copy the object."}},
        {"GETDIR '" + bucket + "' '" + home + "';", {"ERROR: The S3 path does not name an object."}},
        {"GETDIR '" + b + "/' '" + home + "/afile';",
         {"ERROR: Could not create the local directory " + home + "/afile.",
          "ERROR: A local directory could not be created."}},
        {"PUTDIR '" + home + "/missing' '" + b + "/';", {"ERROR: File not found."}},
        {"LIST '/" + bucket + "-none/';", {"ERROR: Could not list the directory."}},
    };
    for (const Case &c : cases) {
        // The statement after the failing one never runs.
        Result r = host("PROC BKT NOSSL;\n  " + c.statement + "\n  MKDIR '" + b + "/after/';\n");
        // Two codes are involved: the process exits with 1 because a step failed, while the step's
        // own return code, 1012, appears on standard output.
        EXPECT_EQ(r.rc, 1) << c.statement;
        EXPECT_EQ(r.out, "Step 1 (line 1): return code 1012\n") << c.statement;
        for (const auto &l : c.lines) EXPECT_TRUE(has(r.err, l)) << c.statement << "\n" << r.err;
    }
    // One look after the loop covers all rows: neither an after/ directory nor a k object from a
    // failed PUT or COPY may be there.
    EXPECT_EQ(keys(), "");
}

TEST_F(Vxhost, KeyIdOnTheProcLineWinsOverTheConfiguration) {
    NEED_SERVERS();
    madeOn = &rgw;
    // Only the key id is wrong and the secret is right, so the CREATE can succeed only if KEYID of
    // the PROC line replaces the configured one while the secret still comes from the file.
    writeConfig("keyId=NOT-THE-KEY\nsecret=" + rgw.secretKey + "\nregion=test\n");
    Result r = host("PROC BKT NOSSL KEYID='" + rgw.accessKey + "';\n  CREATE '/" + bucket + "';\n");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(bucketListed(rgw));
    // Without it the configured one is used, and refused by the server.
    r = host("PROC BKT NOSSL;\n  DESTROY '/" + bucket + "';\n");
    EXPECT_EQ(r.rc, 1);
    // The step's failure alone would not show that the DESTROY had no effect, so the bucket is
    // looked up on the server after each refused attempt.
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
    // The unknown statement has operands of its own, and the CREATE after it shows that they are
    // skipped up to the semicolon and not read as part of the next statement. The message names it
    // by its first eight characters: frobnicate appears as frobnica.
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
    };
    std::string script;
    for (const Case &c : cases) script += c.step;
    // A valid step at the end shows that the failures before it, an unclosed quote among them, did
    // not spoil the reading of what follows.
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
    // The process id makes the values unlikely to occur in the log by chance, so finding one there
    // means it was printed.
    const std::string secret = "Sec" + std::to_string(getpid()) + "Value";
    const std::string token = "Tok" + std::to_string(getpid()) + "Value";
    // The values are placed where masking is harder: after SECRET without its equals sign, in a
    // quoted string that is never closed, as a rejected HEXKEY and in double quotes. Both traces
    // are switched on so that they are searched as well.
    Result r = host("PROC BKT NOSSL KEYID='AK' SECRET='" + secret + "' SESSION=\"" + token +
                        "\";\n  ENCKEY ADD NAME='k' KEY='" + secret + "';\n"
                        "  ENCKEY ADD NAME='h' HEXKEY='" + token + "';\n"
                        "PROC BKT NOSSL SECRET '" + secret + "';\n"
                        "PROC BKT NOSSL SECRET='" + secret + "\n",
                    {"-set", "DEBUG=syn sem"});
    EXPECT_EQ(r.rc, 1);
    // These three checks come first for a reason: they show that the traces and the masked echo
    // were really written. Without them the two checks for absence would also pass on an empty
    // log.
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
    // Covers the accepted spellings: name and value as two arguments or joined by '=', either
    // letter case, and a comma between trace names. A value of blanks only switches nothing on.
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
    // Asks moto through a separate Python process, so the answer does not depend on the code under
    // test. The Python text uses double quotes throughout because sq() wraps it in single ones.
    // Standard error is appended, so a failing script breaks the comparison and its message is
    // shown.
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
    // The order gives the before and after in one log: not enabled, then enabled by BUCKET, then
    // reported as enabled.
    Result r = host("PROC BKT NOSSL;\n  GETACCEL '" + bucket + "';\n  BUCKET '" + bucket +
                        "' ACCELERATE;\n  GETACCEL '" + bucket + "';\n",
                    {}, &moto);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Transfer acceleration is not enabled for " + bucket)) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Transfer acceleration was enabled for " + bucket)) << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Transfer acceleration is enabled for " + bucket)) << r.err;
    EXPECT_EQ(state(), "Enabled\n");
    // The invalid name comes last because a failing statement ends the step; placed earlier, it
    // would keep the other two from running. GETACCEL reports a suspended bucket as not enabled,
    // the same wording as for one that was never configured.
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
    // The semantic trace is on in this run, so the search covers the trace as well as the message,
    // where the key id and region stay readable and only the secret is masked.
    EXPECT_FALSE(has(r.err, moto.secretKey)) << r.err;
}

TEST_F(Vxhost, BadCommandLinesAndScripts) {
    struct Case {
        std::string script;
        std::vector<std::string> args;
        const char *message;
    };
    // The first two rows are faults of the script and the last two of the command line. host()
    // adds the script name after the options, so the row with a lone -set runs as -set script.txt.
    const Case cases[] = {
        {"CREATE '/b';\nPROC BKT;\n", {}, "before the first PROC BKT line"},
        {"", {}, "holds no PROC BKT step"},
        {"PROC BKT;\n", {"-set"}, "Usage: vxhost"},
        {"PROC BKT;\n", {"-unknown"}, "Usage: vxhost"},
    };
    for (const Case &c : cases) {
        Result r = host(c.script, c.args);
        // 2 means that nothing was run, hence no step line on standard output. It is kept apart
        // from 1, a step that failed, and from 4 below, a module that could not be used.
        EXPECT_EQ(r.rc, 2) << c.message;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    Result r = host("PROC BKT;\n", {"-module", home + "/nothing.so"});
    EXPECT_EQ(r.rc, 4);
    EXPECT_TRUE(has(r.err, "is not a procedure module")) << r.err;
}

// ---- the session's encryption keys and the transfer statements ---------------

// The local files under dir, as relative path -> bytes.
std::map<std::string, std::string> tree(const std::string &dir) {
    std::map<std::string, std::string> files;
    // A missing directory and an empty one both give an empty map, so a comparison says something
    // only if one side is known to hold files.
    if (!fs::exists(dir)) return files;
    // The iterator does not descend into symbolic links but does list them, and a link to a
    // directory is recorded as "<dir>" like a real one.
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = e.path().lexically_relative(dir).string();
        files[rel] = e.is_directory() ? std::string("<dir>") : readFile(e.path().string());
    }
    return files;
}

// Ten digits and the 22 letters a to v. Other tests cut it to 31 characters or add one to get keys
// just outside the required length.
const std::string kTextKey = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes
// 64 digits, so 32 bytes once decoded. It must differ from the text key, so that reading an object
// with the right one of the two means something.
const std::string kHexKey =
    "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

TEST_F(Vxhost, CustomerKeysOfTheSessionEncryptOnTheWire) {
    NEED_SERVERS();
    ASSERT_FALSE(rgwTls.endpoint.empty()) << "RGW has no HTTPS endpoint";
    madeOn = &rgw;
    const std::string b = "/" + bucket;
    writeFile(home + "/f.txt", "secret words\n");
    fs::create_directories(home + "/tree/sub");
    writeFile(home + "/tree/one.txt", "one\n");
    writeFile(home + "/tree/sub/two.txt", "two\n");
    // k1 is defined as text and h1 as hex, and K1 in the GET shows that names match in either
    // case. PUT, GET and INFO use k1, while COPY and the directory statements use h1. In the COPY
    // the key stands after the source, which is a plain object, and applies to the destination.
    // The last step reads enc.txt without a key and is expected to fail.
    fs::create_directories(home + "/down");
    // The keys are defined in the first step and used in the later ones.
    Result r = host("PROC BKT;\n  CREATE '" + b + "';\n  ENCKEY ADD NAME='k1' KEY='" + kTextKey +
                        "';\n  ENCKEY ADD NAME=\"h1\" HEXKEY='" + kHexKey +
                        "';\n  ENCKEY LIST;\n"
                        "PROC BKT;\n  PUT ENCKEY=k1 '" + home + "/f.txt' '" + b +
                        "/enc.txt';\n  GET ENCKEY=K1 '" + b + "/enc.txt' 'back.txt';\n  INFO ENCKEY=k1 '" +
                        b + "/enc.txt';\n  PUT '" + home + "/f.txt' '" + b + "/plain.txt';\n  COPY '" + b +
                        "/plain.txt' ENCKEY=h1 '" + b + "/copy.txt';\n  PUTDIR ENCKEY=h1 '" + home + "/tree' '" + b +
                        "/';\n  GETDIR ENCKEY=h1 '" + b + "/tree/' '" + home + "/down';\n"
                        "PROC BKT;\n  GET '" + b + "/enc.txt' 'plain.txt';\n",
                    {}, &rgwTls);
    EXPECT_EQ(r.out, "Step 1 (line 1): return code 0\nStep 2 (line 6): return code 0\n"
                     "Step 3 (line 14): return code 1012\n")
        << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Created the S3 encryption key \"k1\".")) << r.err;
    // h1 is listed before k1 although it was added after it, so the list does not follow the order
    // of definition.
    EXPECT_TRUE(has(r.err, "\nDefined S3 Encryption Keys\nName Type Details \n"
                           "_DEFAULT_ KMS  \nh1 SSE-C HEX AES256\nk1 SSE-C TEXT AES256\n"))
        << r.err;
    EXPECT_EQ(readFile(home + "/back.txt"), "secret words\n");
    EXPECT_TRUE(has(r.err, "NOTE: Size:          13")) << r.err;
    // Without the key the service refuses the object.
    EXPECT_FALSE(fs::exists(home + "/plain.txt"));
    // The message of the statement comes first and the service's status line directly after it;
    // the check just above adds that a refused GET leaves no local file behind.
    EXPECT_TRUE(has(r.err, "ERROR: Could not get the object.\nERROR: HTTP 400 Bad Request\n"))
        << r.err;
    // boto3 reads what was written, with the same customer keys only.
    EXPECT_EQ(body("enc.txt", kTextKey), "secret words\n");
    EXPECT_EQ(body("enc.txt").substr(0, 8), "<status ");
    // The service is given the 32 decoded bytes, not the 64 digits, so this read succeeds only if
    // vxhost decoded HEXKEY before using it.
    EXPECT_EQ(body("copy.txt", vxtest::unhex(kHexKey)), "secret words\n");
    EXPECT_EQ(body("tree/sub/two.txt", vxtest::unhex(kHexKey)), "two\n");
    EXPECT_EQ(tree(home + "/down/tree"), tree(home + "/tree")) << r.err;
    // No key value in any line.
    EXPECT_FALSE(has(r.err + r.out, kTextKey));
    EXPECT_FALSE(has(r.err + r.out, kHexKey));
}

TEST_F(Vxhost, GetDirAndPutDirRoundTripATree) {
    NEED_SERVERS();
    madeOn = &rgw;
    const std::string b = "/" + bucket;
    const std::string top = home + "/top";
    fs::create_directories(top + "/sub/deeper");
    fs::create_directories(top + "/empty");
    writeFile(top + "/a.txt", "a\n");
    writeFile(top + "/sub/b.txt", "bb\n");
    std::string bytes;
    // 7 and 256 have no common factor, so the bytes run through all 256 values before repeating,
    // zero and newline included. A transfer that treated the file as text would alter it.
    for (int i = 0; i < 3000; ++i) bytes.push_back(char(i * 7));
    writeFile(top + "/sub/deeper/c.bin", bytes);
    // A link back up the tree is not followed.
    fs::create_directory_symlink("..", top + "/sub/up");
    fs::create_directories(home + "/dest");
    fs::create_directories(home + "/nested");
    Result r = host("PROC BKT NOSSL;\n  CREATE '" + b + "';\n  PUTDIR '" + top + "' '" + b +
                    "';\n  LIST '" + b + "/top/' _SHORT_;\n  LIST _SHORT_ '/';\n  LIST '" + b +
                    "/top/sub/';\n  GETDIR '" + b + "/top/' '" + home + "/dest';\n  GETDIR '" +
                    b + "/top/sub/' '" + home + "/nested';\n  GET '" + b +
                    "/top/a.txt' '.';\n  COPY '" + b + "/top/sub/b.txt' '" + b +
                    "/copied.txt';\n  LIST '" + b + "/top/empty/';\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    // Directories are keys of their own ending in '/', so the empty one survives as top/empty/.
    // The link sub/up has left no key.
    EXPECT_EQ(keys(), "copied.txt\ntop/\ntop/a.txt\ntop/empty/\ntop/sub/\ntop/sub/b.txt\n"
                      "top/sub/deeper/\ntop/sub/deeper/c.bin\n");
    EXPECT_TRUE(has(r.err, "NOTE: Copying the local directory " + top + " to " + b + "/top."))
        << r.err;
    EXPECT_TRUE(has(r.err, "NOTE: Skipped " + top + "/sub/up: a symbolic link")) << r.err;
    // Every level keeps the statement's storage class.
    for (const char *k : {"top/", "top/a.txt", "top/sub/", "top/sub/deeper/c.bin"})
        EXPECT_FALSE(has(peer({"head", bucket, k}).out, "REDUCED_REDUNDANCY")) << k;
    // A listing shows one level only: sub/ appears as an entry and what lies below it does not.
    EXPECT_TRUE(has(r.err, "\na.txt\nempty/\nsub/\n")) << r.err;
    EXPECT_TRUE(has("\n" + r.err, "\n" + bucket + "\n")) << r.err;
    // The long form: key, size, date, owner and ETag columns.
    EXPECT_TRUE(has(r.err, "b.txt          3 ")) << r.err;
    // The directory's own key, top/empty/, is not counted as an entry, or this listing would show
    // one.
    EXPECT_TRUE(has(r.err, "NOTE: The directory is empty.")) << r.err;
    // The directory lands under its own name; each level inside the one above.
    auto local = tree(top);
    // tree() lists the link in the source although PUTDIR skipped it, so it is taken out before
    // the two sides are compared.
    local.erase("sub/up");
    EXPECT_EQ(tree(home + "/dest/top"), local);
    // Only the last part of the path is used for the local name: /top/sub/ arrives as nested/sub
    // and not as nested/top/sub.
    EXPECT_EQ(tree(home + "/nested/sub"),
              (std::map<std::string, std::string>{
                  {"b.txt", "bb\n"}, {"deeper", "<dir>"}, {"deeper/c.bin", bytes}}));
    // A GET to '.' keeps the object's name and puts it in the working directory, which shell() has
    // set to home.
    EXPECT_EQ(readFile(home + "/a.txt"), "a\n");
    EXPECT_EQ(body("copied.txt"), "bb\n");
}

TEST_F(Vxhost, GetDirFetchesOnlyWhatHasAPlaceInItsFolder) {
    NEED_SERVERS();
    madeOn = &rgw;
    ASSERT_EQ(peer({"mkbucket", bucket}).rc, 0);
    ASSERT_EQ(peer({"put", bucket, "d/../../x", "planted"}).rc, 0);
    ASSERT_EQ(peer({"put", bucket, "d/ok.txt", "fine"}).rc, 0);
    ASSERT_EQ(peer({"put", bucket, "d/z.txt", "also fine"}).rc, 0);
    // Makes sure the server kept the key exactly as sent. If the dots had been resolved on the
    // way, the test would pass without having tried anything.
    ASSERT_TRUE(has(keys(), "d/../../x\n")) << keys();
    // The target is two levels deep so that a wrong fetch would be seen: inner/d/../../x resolves
    // to base/x, which the tree of base below would show.
    fs::create_directories(home + "/base/inner");
    const std::string b = "/" + bucket;
    Result r = host("PROC BKT NOSSL;\n  GETDIR '" + b + "/d/' '" + home +
                    "/base/inner';\n  MKDIR '" + b + "/after/';\n"
                    "PROC BKT NOSSL;\n  GETDIR '/' '" + home + "/base';\n");
    // The step fails even though the other objects were fetched, and as after any failure the
    // MKDIR behind it does not run.
    EXPECT_EQ(r.out, "Step 1 (line 1): return code 1012\nStep 2 (line 4): return code 1012\n")
        << r.err;
    EXPECT_TRUE(has(r.err, "ERROR: The object " + b + "/d/../ was not fetched")) << r.err;
    // Every other object is fetched; nothing lands outside the folder.
    EXPECT_EQ(tree(home + "/base"),
              (std::map<std::string, std::string>{{"inner", "<dir>"},
                                                  {"inner/d", "<dir>"},
                                                  {"inner/d/ok.txt", "fine"},
                                                  {"inner/d/z.txt", "also fine"}}));
    EXPECT_FALSE(fs::exists(home + "/x"));
    EXPECT_EQ(peer({"exists", bucket, "after/"}).out, "no\n");
    // GETDIR of the service's root says why, with no status line of its own.
    EXPECT_TRUE(has(r.err, "ERROR: GETDIR needs a bucket; the root of the service holds only "
                           "buckets.\nERROR: The statement failed: see the message above.\n"))
        << r.err;
}

// ENCKEY on its own needs no server: each statement in a step of its own, so
// each gets its return code; the keys stay for the later steps.
TEST_F(Vxhost, EncryptionKeyRulesGiveTheirMessages) {
    writeConfig("keyId=AK\nsecret=SK\nregion=test\n");
    // One digit short of 64, and odd as well: for AES256 the length is reported. The row with
    // ALGORITHM='OTHER' gets the message about an odd number of digits instead.
    const std::string hex63 = kHexKey.substr(0, 63);
    std::string withG = kHexKey;
    // Replaces a digit without changing the length, so the value passes the length check and
    // reaches the one for its characters.
    withG[10] = 'g';
    struct Case {
        std::string statement;
        int32_t rc;
        std::string message;
    };
    // The rows depend on each other and must keep their order. right is added as text, refused a
    // second time as RIGHT, then replaced by a hex value, and the lists at the end show it as HEX
    // under its first spelling. kms is added and removed again, so the step after the table finds
    // it undefined.
    const Case cases[] = {
        {"ENCKEY ADD NAME='short' KEY='" + kTextKey.substr(0, 31) + "';", 1012,
         "ERROR: The specified encryption key is too short. For AES256, the key must be 32 bytes "
         "long."},
        {"ENCKEY ADD NAME='long' KEY='" + kTextKey + "x';", 1012,
         "ERROR: The specified encryption key is too long."},
        {"ENCKEY ADD NAME='right' KEY='" + kTextKey + "';", 0,
         "NOTE: Created the S3 encryption key \"right\"."},
        {"ENCKEY ADD NAME='RIGHT' HEXKEY='" + kHexKey + "';", 1012,
         "ERROR: The encryption key \"RIGHT\" already exists and the replace option was not "
         "specified."},
        {"ENCKEY REPLACE NAME='right' HEXKEY='" + kHexKey + "';", 0,
         "NOTE: The value for S3 encryption key \"right\" was redefined."},
        {"ENCKEY ADD NAME='h63' HEXKEY='" + hex63 + "';", 1012,
         "ERROR: The specified hex string for the encryption key is too short. For AES256, it "
         "must have 32 pairs of hex digits."},
        {"ENCKEY ADD NAME='g' HEXKEY='" + withG + "';", 1012,
         "ERROR: The hexadecimal value for the key contains incorrect characters."},
        {"ENCKEY ADD NAME='odd' HEXKEY='abc' ALGORITHM='OTHER';", 1012,
         "ERROR: The hex string for the encryption key has an odd number of digits."},
        {"ENCKEY ADD NAME='kms' ID='key-1' CONTEXT='ctx';", 0,
         "NOTE: Created the S3 encryption key \"kms\"."},
        // The grammar keeps a KMS key id and a customer key apart.
        {"ENCKEY ADD NAME='both' ID='key-1' KEY='" + kTextKey + "';", 1012,
         "found KEY, expecting \";\", CONTEXT or ID."},
        {"ENCKEY ADD NAME='both' KEY='" + kTextKey + "' HEXKEY='" + kHexKey + "';", 1012,
         "ERROR: The encryption key has both a text value and a hex value."},
        {"ENCKEY ADD NAME='none' ALGORITHM='AES256';", 1012,
         "ERROR: ID, KEY, or HEXKEY must be specified when creating an encryption key."},
        {"ENCKEY REPLACE NAME='_default_' ID='x';", 1012,
         "ERROR: Cannot redefine the default KMS key."},
        {"ENCKEY REMOVE NAME='_DEFAULT_';", 1012, "ERROR: Cannot remove the default KMS key."},
        {"ENCKEY REMOVE NAME='kms';", 0, ""},
        {"ENCKEY REMOVE NAME='nothing';", 0, "NOTE: No S3 encryption key \"nothing\" is defined"},
        {"ENCKEY LIST NAME='RIGHT';", 0, "\nName Type Details \nright SSE-C HEX AES256\n"},
        {"ENCKEY LIST;", 0, "\n_DEFAULT_ KMS  \nright SSE-C HEX AES256\n"},
    };
    std::string script, expected;
    int line = 1, step = 1;
    for (const Case &c : cases) {
        script += "PROC BKT NOSSL;\n  " + c.statement + "\n";
        expected += "Step " + std::to_string(step++) + " (line " + std::to_string(line) +
                    "): return code " + std::to_string(c.rc) + "\n";
        line += 2;
    }
    // A key the session does not hold, named by a statement over TLS.
    script += "PROC BKT;\n  PUT ENCKEY=kms '" + home + "/f' '/b/k';\n";
    // That step leaves out NOSSL, because with it the demand for SSL would be reported before the
    // key is looked up. The local file f does not exist either, yet the message expected is the
    // one about the key.
    expected += "Step " + std::to_string(step) + " (line " + std::to_string(line) +
                "): return code 1012\n";
    Result r = host(script);
    EXPECT_EQ(r.out, expected) << r.err;
    for (const Case &c : cases) EXPECT_TRUE(has(r.err, c.message)) << c.statement << "\n" << r.err;
    EXPECT_TRUE(has(r.err, "ERROR: Unknown encryption key \"kms\".")) << r.err;
    // The echoed statements mask the values; no line shows them.
    EXPECT_FALSE(has(r.err + r.out, kTextKey.substr(0, 31))) << r.err;
    // hex63 is the beginning of the full hex key, so this one search covers both. The changed
    // value differs from its eleventh digit on and needs its own.
    EXPECT_FALSE(has(r.err + r.out, hex63)) << r.err;
    EXPECT_FALSE(has(r.err + r.out, withG)) << r.err;
}

}  // namespace
