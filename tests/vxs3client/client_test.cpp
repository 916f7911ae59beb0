// vxs3client run as a process: exit statuses, standard output and standard
// error of the options and of every command, against RGW (fixture
// s3servers), with boto3 (tests/testkit/s3peer.py) checking on the same server what the
// console did.  Each test has its own HOME and its own bucket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "s3servers.h"
#include "vxchild.h"
#include "vxpeers.h"
#include "vxs3peer.h"
#include "vxtls.h"

// Drives the console client as a child process and judges it by exit status, standard output,
// standard error and the files and objects it leaves. The fixture gives each test a temporary HOME
// with a configuration file. Its run() starts the client through startProcess() and collects the
// result through finishProcess(), while peer() looks at the same server through an independent
// client. The environment steers the child: HOME selects the configuration and VXS3_TEST_ENDPOINT
// the server. Tests that talk to the server begin with NEED_SERVER() and then make their bucket;
// the others write configurations of their own or fail before a request would matter.
extern char **environ;
namespace fs = std::filesystem;

VXS3TEST_ISOLATED_ENVIRONMENT;

namespace {

using vxtest::readFile;
using vxtest::Result;
using vxtest::writeFile;

// A started process: its id and the folder of its standard output and error.
struct Running {
    // Stays -1 when nothing was started; finishProcess() then skips the waiting.
    pid_t pid = -1;
    // Empty when the folder could not be made. Otherwise finishProcess() removes it, so a Running
    // can be finished only once.
    std::string dir;
};

// Starts argv with the given environment changes (value none: removed) in cwd.
Running startProcess(const std::vector<std::string> &argv,
                     const std::map<std::string, std::string> &env, const std::string &cwd,
                     const std::vector<std::string> &unset = {}) {
    Running p;
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/vxs3cli-out.XXXXXX";
    if (!mkdtemp(tmpl)) return p;
    p.dir = tmpl;
    const std::string outPath = p.dir + "/out", errPath = p.dir + "/err";
    // The environment is merged by name so that each variable occurs once. The order decides who
    // wins: inherited values first, then env over them, then unset, which removes a name even if
    // env has just set it.
    std::map<std::string, std::string> all;
    for (char **e = environ; *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        // The split is at the first equals sign, so a value may contain more of them: "A=b=c"
        // gives the name A and the value "b=c".
        if (eq) all[std::string(*e, size_t(eq - *e))] = eq + 1;
    }
    for (const auto &[k, v] : env) all[k] = v;
    for (const auto &k : unset) all.erase(k);
    std::vector<std::string> envText;
    // All strings must be in place before their addresses are taken below. A later push_back could
    // move them and leave the pointers in envp dangling.
    for (const auto &[k, v] : all) envText.push_back(k + "=" + v);
    std::vector<char *> envp, args;
    for (auto &s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawn() takes pointers to non-const char, so the arguments are copied. The copy has to
    // live until the call has returned.
    std::vector<std::string> argCopy = argv;
    for (auto &s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is empty, so a child that reads it gets end of file at once and cannot wait
    // on the terminal of the test run.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files and not to pipes: a child may write any amount without blocking, though
    // nobody reads until it has ended.
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The folder is changed in the child before the program is executed, so a relative program
    // path would be looked up from cwd. The output paths are absolute and not affected.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // There is no search through PATH here, so args[0] must be a path. After a failure the pid is
    // set back to -1, because posix_spawn() leaves its value unspecified then.
    if (posix_spawn(&p.pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) p.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return p;
}

// Waits at most 120 s for a started process; its status and output.
Result finishProcess(const Running &p) {
    Result r;
    if (p.pid > 0) {
        // The steady clock keeps the limit right even if the system time is changed during a run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int status = 0;
        while (true) {
            // WNOHANG returns at once while the child still runs, which lets the loop look at the
            // deadline between two polls.
            const pid_t w = waitpid(p.pid, &status, WNOHANG);
            if (w == p.pid) {
                // Death by a signal is shown as a shell shows it: SIGKILL, number 9, gives 137. A
                // client that itself exits with 128 plus the number looks the same to a test.
                r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(p.pid, SIGKILL);
                // This second wait blocks until the killed child is gone, so no zombie is left.
                // The value -2 cannot be mistaken for an exit status, which lies between 0 and
                // 255.
                waitpid(p.pid, &status, 0);
                r.rc = -2;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Without a folder there is nothing to read; going on would look for "/out" and "/err" in the
    // root directory.
    if (p.dir.empty()) return r;
    r.out = readFile(p.dir + "/out");
    r.err = readFile(p.dir + "/err");
    fs::remove_all(p.dir);
    return r;
}

// For programs other than the client: the caller names the whole command, and the fixture's HOME
// and endpoint are not added.
Result spawnProcess(const std::vector<std::string> &argv,
                    const std::map<std::string, std::string> &env, const std::string &cwd,
                    const std::vector<std::string> &unset = {}) {
    return finishProcess(startProcess(argv, env, cwd, unset));
}

// Tests compare this with rfind(text, 0) == 0, which is true only if the output begins with it.
std::string usageFirstLine() { return "Usage: vxs3client [options] {command commandOptions}\n"; }

// GoogleTest builds a new object for each test, so the flags below start as false every time and
// nothing carries over between tests, except the static boto3 process in peer().
class Vxs3Client : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vxs3cli-home.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        home = tmpl;
        work = home + "/work";
        fs::create_directories(work);
        const auto &s = vxs3test::servers();
        haveServer = s.ok;
        // Without servers no configuration file is written and the members of rgw stay unset. A
        // test that uses either must begin with NEED_SERVER().
        if (haveServer) {
            rgw = s.rgw;
            // The region name has to agree with the "test:" prefix that s3() puts before its
            // paths.
            writeConfig("keyId=" + rgw.accessKey + "\nsecret=" + rgw.secretKey +
                        "\nregion=test\nssl=no\n");
        }
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string n = std::string("vxcli-") + info->name();
        // The cast is needed because isalnum() is undefined for negative values, which a plain
        // char can hold. Lower case letters, digits and hyphens are what a bucket name may consist
        // of.
        for (char &ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? std::tolower(ch) : '-';
        // ListAndInfo in process 123 gives "vxcli-listandinfo-123". The cut at 40 keeps the name
        // below the 63 characters allowed for a bucket, and the process id separates test runs on
        // one server. Two tests whose names agree in their first 34 characters would share a
        // bucket name.
        bucket = n.substr(0, 40) + "-" + std::to_string(getpid());
    }
    void TearDown() override {
        // The flag keeps tests without a server from starting the boto3 process. The result is not
        // checked, because CreateAndDestroyBucket has already removed its bucket when it gets
        // here.
        if (madeBucket) peer({"rmbucket", bucket});
        fs::remove_all(home);
    }

    // SetUp() calls this first; a test calls it again to replace the whole file, usually to take a
    // credential source or the ssl setting away.
    void writeConfig(const std::string &text) {
        writeFile(home + "/.vxs3.conf", text);
        // The file can hold the server's secret key, so only its owner may read it.
        chmod((home + "/.vxs3.conf").c_str(), 0600);
    }

    std::map<std::string, std::string> env() const {
        // HOME leads the client to the test's own .vxs3.conf and .aws folder, not to those of the
        // user who runs the tests.
        std::map<std::string, std::string> e = {{"HOME", home}};
        if (haveServer) e["VXS3_TEST_ENDPOINT"] = rgw.endpoint;
        return e;
    }

    // Returns while the client is still running, for tests that must act on it in the meantime.
    // The result has to go to finishProcess(), or the child is never reaped and its output folder
    // stays.
    Running start(const std::vector<std::string> &args, const std::string &cwd = std::string(),
                  const std::map<std::string, std::string> &extra = {}) {
        std::vector<std::string> argv = {VXS3CLIENT_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        auto e = env();
        // Applied last, so a test can replace the endpoint as well as add variables;
        // ListAgainstASilentServerEnds relies on this.
        for (const auto &[k, v] : extra) e[k] = v;
        // Without a folder of its own the client runs in work, so a relative local name such as
        // "f.txt" is found there.
        return startProcess(argv, e, cwd.empty() ? work : cwd);
    }
    Result run(const std::vector<std::string> &args, const std::string &cwd = std::string(),
               const std::map<std::string, std::string> &extra = {}) {
        return finishProcess(start(args, cwd, extra));
    }

    // boto3 on the same server (one process for the test process): its
    // status as rc and its result lines as out.
    Result peer(const std::vector<std::string> &args) {
        // Built at the first call, with the server data of whichever test makes it, and then kept
        // for all later tests. A call before NEED_SERVER() would therefore fix an empty endpoint
        // for the rest of the process.
        static vxtest::S3Peer boto(rgw.endpoint, rgw.accessKey, rgw.secretKey);
        const vxtest::S3Peer::Reply reply = boto.call(args);
        // The reply's text goes to out on success and to err on failure, so a failed assertion can
        // print r.err as the reason.
        Result r;
        r.rc = reply.status;
        (reply.status == 0 ? r.out : r.err) = reply.text();
        return r;
    }
    // An object's body as boto3 reads it.
    std::string peerBody(const std::string &key) {
        // The body arrives as hexadecimal digits on the first line of the reply, so line breaks
        // and bytes outside ASCII in an object survive the line-based exchange: "a\n" travels as
        // 610a.
        const std::string lines = peer({"get", bucket, key}).out;
        return vxtest::unhex(lines.substr(0, lines.find('\n')));
    }

    // A bucket of the test's own, made by boto3.
    void makeBucket() {
        Result r = peer({"mkbucket", bucket});
        // A failed ASSERT returns only from this function, and the test body goes on. madeBucket
        // is then still false, so TearDown() does not try to remove a bucket that was not made.
        ASSERT_EQ(r.rc, 0) << r.err;
        madeBucket = true;
    }

    // The path has to begin with "/": s3("/d/k") gives "test:/", the bucket name and "/d/k". With
    // "/" alone it names the root of the bucket.
    std::string s3(const std::string &path) const { return "test:/" + bucket + path; }

    std::string home, work, bucket;
    // Filled in by SetUp() only when haveServer is true.
    vxs3test::Server rgw;
    bool haveServer = false;
    // Tells TearDown() to remove the bucket. A test that creates it by another way than
    // makeBucket() must set this itself.
    bool madeBucket = false;
};

// This is a macro because GTEST_SKIP() returns from the function it stands in; inside a helper
// function it would not end the test. The do-while makes it a single statement that takes a
// semicolon.
#define NEED_SERVER()                                                   \
    do {                                                                \
        if (!haveServer) GTEST_SKIP() << "the S3 servers did not start"; \
    } while (0)

// ---- options and exit statuses --------------------------------------------------

TEST_F(Vxs3Client, NoCommandPrintsUsageAndEndsWith4) {
    // Three ways to have no command: no argument at all, a known option alone, and an unknown
    // option alone.
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"-nossl"}, {"-foo"}}) {
        Result r = run(args);
        EXPECT_EQ(r.rc, 4);
        EXPECT_EQ(r.err.rfind(usageFirstLine(), 0), 0u) << r.err;
        EXPECT_NE(r.err.find("    5   the command failed"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Vxs3Client, HelpWinsOverTheCommandAndEndsWith0) {
    // The command behind the option would create a bucket if it ran; status 0 and an empty
    // standard output must come from the help alone.
    for (const char *h : {"-help", "-usage", "-?"}) {
        Result r = run({h, "create", bucket});
        EXPECT_EQ(r.rc, 0) << h;
        EXPECT_EQ(r.err.rfind(usageFirstLine(), 0), 0u);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Vxs3Client, ValueOptionAtTheEndEndsWith3) {
    const std::pair<const char *, const char *> cases[] = {
        {"-log", "-log requires a log config file pathname.\n"},
        {"-config", "-config requires a config file pathname.\n"},
        {"-keyId", "-keyId requires a value.\n"},
        {"-secret", "-secret requires a value.\n"},
        {"-session", "-session requires a value.\n"},
        {"-awsconfig", "-awsconfig requires a value.\n"},
        {"-profile", "-profile requires a value.\n"},
    };
    for (const auto &[option, message] : cases) {
        // The option is the last argument, so nothing is left for it to take as its value. The
        // whole message is compared, which also rules out any usage text after it.
        Result r = run({"-nossl", option});
        EXPECT_EQ(r.rc, 3) << option;
        EXPECT_EQ(r.err, message);
    }
}

TEST_F(Vxs3Client, UnknownCommandEndsWithItsOwnStatus) {
    Result r = run({"-nossl", "frobnicate", "x"});
    // Status 6 keeps a mistyped command apart from no command at all (4) and from a command that
    // ran and failed (5).
    EXPECT_EQ(r.rc, 6);
    EXPECT_EQ(r.err.rfind("Bad command.\n" + usageFirstLine(), 0), 0u) << r.err;
    // Options after the command word belong to the command.
    r = run({"-nossl", "path", "-help"});
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
}

TEST_F(Vxs3Client, UnknownOptionsAndBootOptionsArePassedOver) {
    writeConfig("region=test\nssl=no\n");
    // The rows differ in how many arguments must be passed over: none after -foo and -quiet, two
    // after -set, one after -rtrace. In the last row -set and its two values stand between -keyId
    // and its value, and AK must still reach -keyId.
    const std::vector<std::vector<std::string>> cases = {
        {"-foo", "-quiet", "-keyId", "AK", "path", "/b/k"},
        {"-set", "NAME", "VALUE", "-keyId", "AK", "path", "/b/k"},
        {"-rtrace", "0", "-keyId", "AK", "path", "/b/k"},
        {"-keyId", "-set", "N", "V", "AK", "path", "/b/k"},
    };
    for (const auto &args : cases) {
        Result r = run(args);
        EXPECT_EQ(r.rc, 0) << args[0] << ": " << r.err;
        // The path command prints the key id and region it would use. The configuration holds no
        // key, so AK can only have come from the option.
        EXPECT_EQ(r.out, "AK@test:/b/k\n") << args[0];
    }
}

TEST_F(Vxs3Client, QuotedValuesAndTheSecretNeverShown) {
    writeConfig("region=test\nssl=no\n");
    // The quotes and the spaces after them are taken off, so the key id becomes AKID. The secret
    // is printed as eight asterisks, which do not give away its length.
    Result r = run({"-keyId", "\"AKID\"   ", "-secret", "TopSecretValue", "path", "/b/dir/k"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "AKID:********@test:/b/dir/k\n");
    EXPECT_EQ(r.out.find("TopSecretValue"), std::string::npos);
    // A key id and region in the path win over the defaults.
    r = run({"-keyId", "AKID", "-secret", "S", "path", "PATHID:pathsecret@useast:/b/k"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "PATHID:********@useast:/b/k\n");
}

TEST_F(Vxs3Client, UnreadableConfigurationEndsWithItsOwnStatus) {
    Result r = run({"-config", home + "/missing.conf", "list"});
    EXPECT_EQ(r.rc, 7);
    EXPECT_NE(r.err, "");
    // A file that could not be opened has no line at fault, so the message must not name one. The
    // same holds for the unknown profile below.
    EXPECT_EQ(r.err.find("at line"), std::string::npos) << "no line to blame: " << r.err;
    EXPECT_EQ(r.out, "");
    r = run({"-profile", "nobody", "list"});
    EXPECT_EQ(r.rc, 7);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.err.find("at line"), std::string::npos) << "no line to blame: " << r.err;

    writeFile(home + "/bad.conf", "ssl=no\nthis line has no equals sign\n");
    r = run({"-config", home + "/bad.conf", "list"});
    EXPECT_EQ(r.rc, 7);
    EXPECT_NE(r.err, "");

    writeConfig("ssl=no\nthis line has no equals sign\n");
    r = run({"list"});
    EXPECT_EQ(r.rc, 7) << r.err;
    // The first line, "ssl=no", is valid, so the count must reach 2: lines are numbered from one.
    EXPECT_NE(r.err.find(" at line 2\n"), std::string::npos) << r.err;
}

// A server that takes the connection and never answers: list (one try) gives
// up after S3_TIMEOUT seconds.
TEST_F(Vxs3Client, ListAgainstASilentServerEnds) {
    vxtest::LoopbackListener silent;  // connections complete in its backlog, unanswered
    ASSERT_GT(silent.port, 0);
    writeConfig("keyId=AKSILENT\nsecret=silent-secret\nregion=test\nssl=no\n");
    const auto begin = std::chrono::steady_clock::now();
    // The extra variables replace the endpoint that env() may have set, so the client goes to the
    // silent port even when the real servers are running.
    Result r = run({"list"}, std::string(),
                   {{"S3_TIMEOUT", "2"},
                    {"VXS3_TEST_ENDPOINT", "127.0.0.1:" + std::to_string(silent.port)}});
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_NE(r.rc, 0);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.out, "");
    // The lower bound shows that the client waited for the timeout and did not fail for another
    // reason. The upper bound is far below the 120 seconds after which finishProcess() would kill
    // it.
    EXPECT_GE(waited, std::chrono::seconds(2));
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST_F(Vxs3Client, MissingArgumentsGiveTheCommandsMessages) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // A row that gives the first argument expects a message about the second alone: "put x" asks
    // only for objectPath. The -r of rmdir is a flag and does not count as the path, and accel has
    // one message for both cases.
    const Case cases[] = {
        {{"get"}, "objectPath and localPath are required.\n"},
        {{"put"}, "localPath and objectPath are required.\n"},
        {{"put", "x"}, "objectPath is required.\n"},
        {{"getdir"}, "localPath and objectPath are required.\n"},
        {{"getdir", "/b/d/"}, "localPath is required.\n"},
        {{"putdir"}, "localPath and objectPath are required.\n"},
        {{"putdir", "x"}, "objectPath is required.\n"},
        {{"create"}, "Bucket name required.\n"},
        {{"destroy"}, "Bucket name required.\n"},
        {{"delete"}, "s3Path required.\n"},
        {{"mkdir"}, "s3Path required.\n"},
        {{"rmdir"}, "s3Path required.\n"},
        {{"rmdir", "-r"}, "s3Path required.\n"},
        {{"path"}, "s3Path required.\n"},
        {{"info"}, "s3Path required.\n"},
        {{"copy"}, "srcS3Path and destS3Path are required.\n"},
        {{"copy", "/b/k"}, "destS3Path is required.\n"},
        {{"accel"}, "flag and bucketName are required.\n"},
        {{"accel", "on"}, "flag and bucketName are required.\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-nossl"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        EXPECT_EQ(r.rc, 5) << c.args[0];
        EXPECT_EQ(r.err, c.message) << c.args[0];
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Vxs3Client, BadS3PathsAreRefusedBeforeAnyRequest) {
    // The keys are complete but made up, so credentials are not what stops a command, and the
    // exact messages below can only come from checking the paths.
    writeConfig("keyId=AK\nsecret=SK\nregion=test\nssl=no\n");
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // A path without a slash, such as "bkt", names a bucket and no object. "ab" is below the three
    // characters a bucket name needs. In the last row the key is empty, so there is no file name
    // to use inside ".".
    const Case cases[] = {
        {{"get", "bkt"}, "No object specified.\n"},
        {{"delete", "bkt"}, "No object specified.\n"},
        {{"info", "bkt"}, "No object specified.\n"},
        {{"getdir", "bkt", "out"}, "No object specified.\n"},
        {{"create", "/Bad_Name!"}, "Invalid bucket name.\n"},
        {{"destroy", "ab"}, "Invalid bucket name.\n"},
        {{"mkdir", "bkt"}, "No directory path specified.\n"},
        {{"rmdir", "bkt"}, "No directory path specified.\n"},
        {{"copy", "bkt", "/bkt/k"}, "No source object specified.\n"},
        {{"copy", "/bkt/k", "bkt"}, "No destination object specified.\n"},
        {{"accel", "on", "Bad_Name"}, "bucketName is not valid.\n"},
        {{"get", "/bkt/", "."}, "Could not determine destination filename.\n"},
    };
    for (const auto &c : cases) {
        Result r = run(c.args);
        // The message prints args[1], so a row added to this table needs at least two arguments.
        EXPECT_EQ(r.rc, 5) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.err, c.message) << c.args[0] << " " << c.args[1];
    }
    // An unknown region: the status text alone.
    Result r = run({"get", "nowhere:/bkt/k", "x"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_NE(r.err, "");
    EXPECT_FALSE(fs::exists(work + "/x"));
}

TEST_F(Vxs3Client, AccelWithoutRegionNamesNone) {
    writeConfig("keyId=AK\nsecret=SK\nssl=no\n");
    Result r = run({"accel", "show", "somebucket"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err, "Unknown region (null)\n");
}

TEST_F(Vxs3Client, MissingCredentialsAreReported) {
    // The region is given and known, so only the missing keys are left as the cause of the
    // failure.
    writeConfig("region=test\nssl=no\n");
    Result r = run({"list", "/bkt/"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.out, "");
}

// ---- against RGW ------------------------------------------------------------------

TEST_F(Vxs3Client, CredentialsFromEachSource) {
    NEED_SERVER();
    makeBucket();
    // The line break is part of the search, so a longer bucket name that merely begins with this
    // one does not count as found.
    auto listed = [&](const Result &r) {
        return r.rc == 0 && r.out.find(bucket + "\n") != std::string::npos;
    };
    // The library's own file (written by SetUp).
    Result r = run({"list", "-short"});
    EXPECT_TRUE(listed(r)) << r.err;

    // Command-line options.
    writeConfig("region=test\nssl=no\n");
    r = run({"-keyId", rgw.accessKey, "-secret", rgw.secretKey, "list", "-short"});
    EXPECT_TRUE(listed(r)) << r.err;

    // The S3 path itself.
    r = run({"list", "-short", rgw.accessKey + ":" + rgw.secretKey + "@test:/"});
    EXPECT_TRUE(listed(r)) << r.err;

    // The environment.
    r = run({"list", "-short"}, "",
            {{"AWS_ACCESS_KEY_ID", rgw.accessKey}, {"AWS_SECRET_ACCESS_KEY", rgw.secretKey}});
    EXPECT_TRUE(listed(r)) << r.err;

    // The service's credentials and config files, with a profile.
    fs::create_directories(home + "/.aws");
    // The default profile holds wrong keys, so a successful listing proves that the other profile
    // was read. This file names the section "[other]", while the config file below needs "[profile
    // other]".
    writeFile(home + "/.aws/credentials", "[default]\naws_access_key_id = wrong\n"
                                          "aws_secret_access_key = wrong\n[other]\n"
                                          "aws_access_key_id = " + rgw.accessKey +
                                          "\naws_secret_access_key = " + rgw.secretKey + "\n");
    writeFile(home + "/.aws/config", "[default]\nregion = test\n[profile other]\nregion = test\n");
    // The region is dropped as well, so from here on it has to come from the profile in
    // .aws/config.
    writeConfig("ssl=no\n");
    r = run({"-profile", "other", "list", "-short"});
    EXPECT_TRUE(listed(r)) << r.err;
    // The profile named on the command line wins over the environment's keys.
    r = run({"-profile", "other", "list", "-short"}, "",
            {{"AWS_ACCESS_KEY_ID", "wrong"}, {"AWS_SECRET_ACCESS_KEY", "wrong"}});
    EXPECT_TRUE(listed(r)) << r.err;
    // AWS_PROFILE and AWS_SHARED_CREDENTIALS_FILE as the service's tools read them.
    fs::rename(home + "/.aws/credentials", home + "/moved-credentials");
    r = run({"list", "-short"}, "",
            {{"AWS_PROFILE", "other"},
             {"AWS_SHARED_CREDENTIALS_FILE", home + "/moved-credentials"}});
    EXPECT_TRUE(listed(r)) << r.err;

    // A wrong secret: refused by the server.
    r = run({"-keyId", rgw.accessKey, "-secret", "wrong", "list", "-short"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_NE(r.err.find("Could not get user buckets.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("wrong"), std::string::npos) << "no secret in the messages";
}

TEST_F(Vxs3Client, LogFileAndShowAuthNeverShowTheSecret) {
    NEED_SERVER();
    makeBucket();
    // The process id makes this text unlikely to occur by chance in the log, so any match below is
    // a leak.
    const std::string secret = "Sec" + std::to_string(getpid()) + "RetValue";
    writeFile(home + "/log.conf", "App = debug\noutput = " + home + "/s3.log\n");
    // A wrong secret of its own, so that it can be searched for.
    Result r = run({"-log", home + "/log.conf", "-showauth", "-keyId", rgw.accessKey, "-secret",
                    secret, "list", "-short", s3("/")});
    EXPECT_EQ(r.rc, 5);
    const std::string log = readFile(home + "/s3.log");
    // The log is first shown to have content. Without this, the search for the secret would also
    // succeed on a log that was never written.
    EXPECT_NE(log.find("App.vx.s3"), std::string::npos) << "the log was written";
    for (const std::string &where : {log, r.out, r.err})
        EXPECT_EQ(where.find(secret), std::string::npos) << where;
    // With the right secret the same command works with logging on.
    r = run({"-log", home + "/log.conf", "list", "-short", s3("/")});
    EXPECT_EQ(r.rc, 0) << r.err;
    // The bucket is empty, so any output would be log text that went to standard output and not to
    // the file.
    EXPECT_EQ(r.out, "");
}

TEST_F(Vxs3Client, CreateAndDestroyBucket) {
    NEED_SERVER();
    Result r = run({"create", bucket});
    ASSERT_EQ(r.rc, 0) << r.err;
    // The client made this bucket, not makeBucket(), so the flag is set by hand. If an assertion
    // below fails, TearDown() still removes the bucket.
    madeBucket = true;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_NE(peer({"buckets"}).out.find(bucket + "\n"), std::string::npos);
    // The name is given once with a leading slash and once without; both forms must mean the same
    // bucket.
    r = run({"destroy", "/" + bucket});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(peer({"buckets"}).out.find(bucket + "\n"), std::string::npos);
    r = run({"destroy", bucket});
    EXPECT_EQ(r.rc, 5);
    EXPECT_NE(r.err, "");
}

TEST_F(Vxs3Client, PutGetRoundTripWithSpacesAndUtf8) {
    NEED_SERVER();
    makeBucket();
    const std::string name = "r\xc3\xa9sum\xc3\xa9 file.txt";
    const std::string body = "line one\nline two \xe2\x82\xac\n";
    writeFile(work + "/" + name, body);
    Result r = run({"put", name, s3("/dir one/" + name)});
    ASSERT_EQ(r.rc, 0) << r.err;
    // The object is read back by another client. If put and get both encoded the key wrongly in
    // the same way, the round trip alone would not show it.
    EXPECT_EQ(peerBody("dir one/" + name), body);

    r = run({"get", s3("/dir one/" + name), work + "/back.txt"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(readFile(work + "/back.txt"), body);

    // Only the S3 path: the object's own name in the current folder.
    fs::create_directories(work + "/here");
    r = run({"get", s3("/dir one/" + name)}, work + "/here");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(readFile(work + "/here/" + name), body);
    // An empty local path counts as no local path: the object's own name is used again, over the
    // file of the run before.
    r = run({"get", s3("/dir one/" + name), ""}, work + "/here");
    EXPECT_EQ(r.rc, 0) << r.err;
}

TEST_F(Vxs3Client, GetFailuresLeaveNoFileBehind) {
    NEED_SERVER();
    makeBucket();
    ASSERT_EQ(peer({"put", bucket, "d/k", "body"}).rc, 0);
    // An empty object whose key ends in "/" is a directory marker, which get must refuse below.
    ASSERT_EQ(peer({"put", bucket, "d/", ""}).rc, 0);
    Result r = run({"get", s3("/missing"), work + "/missing"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err.rfind("Could not get object.\n", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(work + "/missing"));

    r = run({"get", s3("/d/"), work + "/dir"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_NE(r.err.find("Use getdir instead."), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work + "/dir"));

    // A local folder that does not exist, and one that is a file.
    r = run({"get", s3("/d/k"), work + "/no/such/folder/k"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_NE(r.err, "");
    EXPECT_FALSE(fs::exists(work + "/no"));
    writeFile(work + "/plain", "x");
    r = run({"get", s3("/d/k"), work + "/plain/k"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(readFile(work + "/plain"), "x");
    // The tests run as root, whom permission bits would not stop. Under /proc even root cannot
    // create a file.
    r = run({"get", s3("/d/k"), "/proc/vxs3client-not-writable"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_NE(r.err, "");
    // A failed get leaves an existing local file as it was.
    writeFile(work + "/kept", "kept");
    r = run({"get", s3("/missing"), work + "/kept"});
    EXPECT_EQ(r.rc, 5);
    // The old content shows that the target is not truncated before the object is known to exist.
    EXPECT_EQ(readFile(work + "/kept"), "kept");
}

// The console's edges, each checked on RGW through boto3.
TEST_F(Vxs3Client, WrongTurnsEndWhereAUserExpects) {
    NEED_SERVER();
    makeBucket();
    writeFile(work + "/f.txt", "body");
    // A target ending in "/" is a folder: the file keeps its name there.
    Result r = run({"put", work + "/f.txt", s3("/dir/")});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(peerBody("dir/f.txt"), "body");
    // The slash only says where the file goes; no object named "dir/" may come into being beside
    // "dir/f.txt".
    EXPECT_EQ(peer({"exists", bucket, "dir/"}).out, "no\n");
    r = run({"put", "f.txt", s3("/")});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(peerBody("f.txt"), "body");

    // A ":" after the first "/" belongs to the key (the region comes from
    // the configuration).
    r = run({"put", work + "/f.txt", "/" + bucket + "/log-10:00"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(peerBody("log-10:00"), "body");
    r = run({"get", "/" + bucket + "/log-10:00", work + "/log"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(readFile(work + "/log"), "body");

    // A directory, by marker or by the keys under it, is no object to get.
    ASSERT_EQ(peer({"put", bucket, "marked/", ""}).rc, 0);
    // "dir" exists only through the key dir/f.txt, "marked" only through its marker object. Each
    // is asked for with and without the final slash, and all four must give the same message.
    for (const char *path : {"/dir", "/dir/", "/marked", "/marked/"}) {
        r = run({"get", s3(path), work + "/x"});
        EXPECT_EQ(r.rc, 5) << path;
        EXPECT_EQ(r.err, "Object is a directory. Use getdir instead.\n") << path;
        EXPECT_FALSE(fs::exists(work + "/x")) << path;
    }

    // The local target is checked before any byte moves.
    fs::create_directories(work + "/adir");
    struct Row {
        std::string local, message;
    } rows[] = {
        {work + "/adir", "Local path " + work + "/adir is a directory.\n"},
        {work + "/adir/", "Local path " + work + "/adir/ is a directory.\n"},
        {work + "/none/f.txt", "Local folder " + work + "/none does not exist.\n"},
        {work + "/f.txt/x", "Local path " + work + "/f.txt is not a folder.\n"},
    };
    // The first two messages repeat the local path as typed, with its slash if it had one. The
    // last two name the parent, since that is what is missing or is not a folder.
    for (const Row &row : rows) {
        r = run({"get", s3("/dir/f.txt"), row.local});
        EXPECT_EQ(r.rc, 5) << row.local;
        EXPECT_EQ(r.err, row.message);
    }
    EXPECT_TRUE(fs::is_empty(work + "/adir"));

    // rmdir of a directory that is not there: done, as the service's 204 says.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"rmdir", s3("/nowhere")},
          std::vector<std::string>{"rmdir", "-r", s3("/nowhere/")}}) {
        r = run(args);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Vxs3Client, PutRefusesMissingFilesAndDirectories) {
    NEED_SERVER();
    makeBucket();
    Result r = run({"put", work + "/none", s3("/k")});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err, "Could not find source file.\n");
    fs::create_directories(work + "/adir");
    r = run({"put", work + "/adir", s3("/k")});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err, "Source is a directory. Use putdir.\n");
    writeFile(work + "/f", "x");
    // The target is the bucket name alone, so there is no key, and the name of the local file is
    // not used in its place.
    r = run({"put", work + "/f", bucket});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err, "No object specified.\n");
    // One look at the end covers all three refused puts, since any of them would have left a key.
    EXPECT_EQ(peer({"keys", bucket}).out, "") << "nothing was sent";
}

TEST_F(Vxs3Client, ListAndInfo) {
    NEED_SERVER();
    makeBucket();
    ASSERT_EQ(peer({"put", bucket, "top/a.txt", "12345"}).rc, 0);
    ASSERT_EQ(peer({"put", bucket, "top/a much longer name.txt", "1"}).rc, 0);
    ASSERT_EQ(peer({"put", bucket, "top/sub/b", "xy"}).rc, 0);

    Result r = run({"list", "-short", s3("/top/")});
    ASSERT_EQ(r.rc, 0) << r.err;
    // The prefix "top/" is cut off and the key below sub/ is folded into one entry. The order is
    // that of the bytes: a space comes before a dot, so the longer name stands first.
    EXPECT_EQ(r.out, "a much longer name.txt\na.txt\nsub/\n");
    r = run({"list", "-short", "-dir", s3("/top/")});
    EXPECT_EQ(r.out, "sub/\n");
    // ssl=no in the library's file wins over -ssl (the server speaks plain HTTP).
    r = run({"-ssl", "list", "-short", "-dir", s3("/top/")});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "sub/\n");
    r = run({"list", "-dir", s3("/top/sub/")});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "") << "no sub-directories: nothing in long form";

    r = run({"list", s3("/top/")});
    ASSERT_EQ(r.rc, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    ASSERT_EQ(all.size(), 3u) << r.out;
    // The first column is as wide as the longest key, here 22 characters.
    const size_t keyWidth = std::strlen("a much longer name.txt");
    // "a.txt" is filled up with 17 spaces to 22 characters. The size follows, right-aligned in 11
    // characters with one space after it, which makes the 12 characters compared here.
    EXPECT_EQ(all[1].substr(0, keyWidth + 12), "a.txt" + std::string(keyWidth - 5, ' ') +
                                                    "          5 ");
    EXPECT_EQ(all[0].substr(keyWidth, 12), "          1 ");

    r = run({"list"});
    ASSERT_EQ(r.rc, 0) << r.err;
    // Only the beginning is compared, because the name after it depends on the account of the
    // server in use.
    EXPECT_EQ(r.out.rfind("Buckets for ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(bucket + "    Created: "), std::string::npos);

    r = run({"info", s3("/top/a.txt")});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Path: test:/" + bucket + "/top/a.txt\nRegion: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nLast Modified: "), std::string::npos);
    EXPECT_NE(r.out.find("\nETag: \""), std::string::npos);
    EXPECT_NE(r.out.find("\nContent Length: 5\n"), std::string::npos);

    r = run({"info", s3("/top/none")});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err.rfind("Could not get object information.\n", 0), 0u) << r.err;
    r = run({"list", "test:/" + bucket + "-none/"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err.rfind("Could not list bucket contents.\n", 0), 0u) << r.err;
}

TEST_F(Vxs3Client, MkdirRmdirDeleteCopy) {
    NEED_SERVER();
    makeBucket();
    Result r = run({"mkdir", s3("/made/")});
    ASSERT_EQ(r.rc, 0) << r.err;
    // On the service a directory is just a key that ends in "/", so this marker is all that mkdir
    // leaves.
    EXPECT_EQ(peer({"keys", bucket}).out, "made/\n");
    r = run({"rmdir", s3("/made/")});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(peer({"keys", bucket}).out, "");

    ASSERT_EQ(peer({"put", bucket, "full/", ""}).rc, 0);
    ASSERT_EQ(peer({"put", bucket, "full/x", "x"}).rc, 0);
    r = run({"rmdir", s3("/full/")});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err.rfind("Could not delete directory /" + bucket + "/full/\n", 0), 0u) << r.err;
    // The flag counts only before the path. This run must fail without deleting anything, or the
    // run with -r after it would have nothing to remove.
    r = run({"rmdir", s3("/full/"), "-r"});
    EXPECT_EQ(r.rc, 5) << "a trailing -r is ignored";
    r = run({"rmdir", "-r", s3("/full/")});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(peer({"keys", bucket}).out, "");

    ASSERT_EQ(peer({"put", bucket, "src", "copied body"}).rc, 0);
    // The target has no region of its own and takes the one from the configuration, while the
    // source names it.
    r = run({"copy", s3("/src"), "/" + bucket + "/dst dir/copy"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(peerBody("dst dir/copy"), "copied body");
    r = run({"copy", s3("/none"), "/" + bucket + "/x"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err.rfind("Could not copy object.\n", 0), 0u) << r.err;

    r = run({"delete", s3("/src")});
    ASSERT_EQ(r.rc, 0) << r.err;
    // The copy remains after its source is deleted, and the failed copy has left no key.
    EXPECT_EQ(peer({"keys", bucket}).out, "dst dir/copy\n");
}

TEST_F(Vxs3Client, AccelOnAServerWithoutIt) {
    NEED_SERVER();
    makeBucket();
    // A word outside the ten: refused by the library before any request.
    Result r = run({"accel", "enable", bucket});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err.rfind("Could not change accelerate flag on bucket.\n", 0), 0u) << r.err;
    r = run({"accelerate", "show", bucket});
    // RGW has no acceleration: either a failure with its message or "unknown".
    if (r.rc == 0)
        EXPECT_EQ(r.out, "unknown\n");
    else
        EXPECT_EQ(r.err.rfind("Could not get accelerate flag on bucket.\n", 0), 0u) << r.err;
}

// A tree with nested and empty folders, spaces and UTF-8 in names, a link to
// a directory that must not be followed.
void makeTree(const std::string &root) {
    fs::create_directories(root + "/a/b/c");
    fs::create_directories(root + "/empty dir");
    fs::create_directories(root + "/\xc3\xbcml\xc3\xa4ut");
    writeFile(root + "/top file.txt", "top");
    writeFile(root + "/a/one", "1");
    writeFile(root + "/a/b/two", "22");
    // Large enough that the content does not fit into 64 KiB, unlike the other files of a few
    // bytes.
    writeFile(root + "/a/b/c/three", std::string(70000, 'z'));
    writeFile(root + "/\xc3\xbcml\xc3\xa4ut/\xe2\x82\xac.txt", "euro");
    // The link points to a folder that contains it, so a walk that followed it would go round
    // without end.
    fs::create_directory_symlink(root + "/a", root + "/a/b/loop");
}

TEST_F(Vxs3Client, PutdirAndGetdirTree) {
    NEED_SERVER();
    makeBucket();
    const std::string src = work + "/tree";
    makeTree(src);
    // With the bucket root as target the folder keeps its own name, so the keys begin with
    // "tree/". With a named directory, as in the next putdir, the contents go directly below that
    // name.
    Result r = run({"putdir", src, s3("/")});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find(src + "/a/b/two -> /" + bucket + "/tree/a/b/two\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("a/b/loop"), std::string::npos) << "the link is reported as skipped";
    // The keys come in byte order, so the folder whose name begins with a non-ASCII letter is
    // last. The empty folder exists only through its marker, and no key stems from the link.
    EXPECT_EQ(peer({"keys", bucket}).out,
              "tree/\ntree/a/\ntree/a/b/\ntree/a/b/c/\ntree/a/b/c/three\ntree/a/b/two\n"
              "tree/a/one\ntree/empty dir/\ntree/top file.txt\ntree/\xc3\xbcml\xc3\xa4ut/\n"
              "tree/\xc3\xbcml\xc3\xa4ut/\xe2\x82\xac.txt\n");

    // Into a named directory.
    r = run({"putdir", src + "/a", s3("/dest")});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(peerBody("dest/b/two"), "22");

    fs::create_directories(work + "/back");
    r = run({"getdir", s3("/tree/"), work + "/back"});
    ASSERT_EQ(r.rc, 0) << r.err;
    // The link was not uploaded, so it must go from the source before the comparison, or diff
    // would report a difference.
    fs::remove(src + "/a/b/loop");
    // diff ends with 0 only if both trees hold the same names and contents. Its full path is given
    // because startProcess() does not search PATH.
    Result d = spawnProcess({"/usr/bin/diff", "-r", src, work + "/back/tree"}, {}, work);
    EXPECT_EQ(d.rc, 0) << d.out << d.err;
    EXPECT_TRUE(fs::is_directory(work + "/back/tree/empty dir"));

    // The bucket root mirrors the bucket under the base.
    r = run({"getdir", s3("/"), work + "/root"});
    // The bucket root has no name to add below the base, so the top keys lie directly in
    // work/root. That folder did not exist before; the command makes it.
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(readFile(work + "/root/tree/a/b/c/three"), std::string(70000, 'z'));
    EXPECT_EQ(readFile(work + "/root/dest/b/two"), "22");
}

TEST_F(Vxs3Client, PutdirAndGetdirFailures) {
    NEED_SERVER();
    makeBucket();
    Result r = run({"putdir", work + "/none", s3("/x")});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err, "Could not get contents of " + work + "/none\n");
    r = run({"putdir", work, "/"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err, "No bucket specified.\n");

    ASSERT_EQ(peer({"put", bucket, "d/k", "x"}).rc, 0);
    // A plain file now stands where getdir would need the folder for "d/".
    writeFile(work + "/d", "a file");
    r = run({"getdir", s3("/d/"), work});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err, "Path " + work + "/d exists but is not a directory.\n");
    EXPECT_EQ(readFile(work + "/d"), "a file");
    // A base that is a link to a folder is used; a linked folder below the
    // top level is refused, so nothing lands where the link points.
    fs::create_directories(work + "/real");
    fs::create_directory_symlink(work + "/real", work + "/linkbase");
    r = run({"getdir", s3("/d/"), work + "/linkbase"});
    // The base itself may be a link, so the object arrives in the folder it points to, as read on
    // the next line.
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(readFile(work + "/real/d/k"), "x");
    ASSERT_EQ(peer({"put", bucket, "e/sub/k", "y"}).rc, 0);
    fs::create_directories(work + "/t2/e");
    fs::create_directories(work + "/elsewhere");
    fs::create_directory_symlink(work + "/elsewhere", work + "/t2/e/sub");
    r = run({"getdir", s3("/e/"), work + "/t2"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err, "Path " + work + "/t2/e/sub exists but is not a directory.\n");
    EXPECT_TRUE(fs::is_empty(work + "/elsewhere"));
    // A file of the same name that is a link is not written through.
    fs::remove(work + "/t2/e/sub");
    fs::create_directories(work + "/t2/e/sub");
    writeFile(work + "/elsewhere/target", "untouched");
    fs::create_symlink(work + "/elsewhere/target", work + "/t2/e/sub/k");
    r = run({"getdir", s3("/e/"), work + "/t2"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err, "Path " + work + "/t2/e/sub/k is a symbolic link; not written.\n");
    EXPECT_EQ(readFile(work + "/elsewhere/target"), "untouched");

    r = run({"getdir", s3("/d/"), "/proc/vxs3client-none"});
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.err, "Could not create directory /proc/vxs3client-none/d\n");
}

// A key with an empty, "." or ".." part is skipped with its message; every
// other key is fetched and the command ends with status 5.
TEST_F(Vxs3Client, GetdirSkipsKeysThatLeaveTheFolder) {
    NEED_SERVER();
    makeBucket();
    ASSERT_EQ(peer({"put", bucket, "d/ok", "fine"}).rc, 0);
    ASSERT_EQ(peer({"put", bucket, "d/sub/also", "fine too"}).rc, 0);
    // Each row holds a key and the part of it that the message must show. Followed literally,
    // "d/../../x" would go from target/d up twice and end as deep/x, and the second row as deep/y.
    // The last two would stay below d, but their parts are not valid file names.
    const std::pair<std::string, std::string> rows[] = {{"d/../../x", "/d/../"},
                                                        {"d/sub/../../../y", "/d/sub/../"},
                                                        {"d/./z", "/d/./"},
                                                        {"d//e", "/d/"}};
    for (const auto &[planted, shown] : rows) {
        SCOPED_TRACE(planted);
        ASSERT_EQ(peer({"put", bucket, planted, "escaped"}).rc, 0);
        const std::string target = work + "/deep/target";
        // The folder is made anew for each row, so the two good files found below come from this
        // run.
        fs::remove_all(work + "/deep");
        fs::create_directories(target);
        Result r = run({"getdir", s3("/d/"), target});
        EXPECT_EQ(r.rc, 5);
        EXPECT_NE(r.err.find("Skipped " + shown), std::string::npos)
            << r.err;
        EXPECT_EQ(readFile(target + "/d/ok"), "fine");
        EXPECT_EQ(readFile(target + "/d/sub/also"), "fine too");
        // Nothing outside the target folder.
        for (const char *outside : {"/x", "/y", "/deep/x", "/deep/y", "/deep/d"})
            EXPECT_FALSE(fs::exists(work + outside)) << outside;
        EXPECT_FALSE(fs::exists(home + "/x"));
        // The walk also finds escapes that the list above does not name: each entry must lie at or
        // below the target, with deep, its parent, as the one exception.
        for (const auto &e : fs::recursive_directory_iterator(work))
            EXPECT_EQ(e.path().string().rfind(target, 0) == 0 || e.path() == work + "/deep", true)
                << e.path();
        // The key is removed so that the next row has one bad key alone, and its message cannot
        // come from this one.
        ASSERT_EQ(peer({"delete", bucket, planted}).rc, 0);
    }
}

// ---- every status a user sees is words ----------------------------------------

// A small tmpfs of the test's own (the tests run as root), unmounted at the end.
struct Tmpfs {
    std::string dir;
    // False when the mount was refused, for example without the rights for it. The folder exists
    // all the same, but then it is an ordinary one, so tests must ask this first.
    bool ok = false;
    Tmpfs(const std::string &path, unsigned long flags, const char *options) : dir(path) {
        fs::create_directories(dir);
        ok = ::mount("tmpfs", dir.c_str(), "tmpfs", flags, options) == 0;
    }
    ~Tmpfs() {
        // A detached unmount works even while something is still open there. It happens at the end
        // of the test body, before TearDown() removes the home folder.
        if (ok) ::umount2(dir.c_str(), MNT_DETACH);
    }
};

struct Mistake {
    const char *what;
    std::vector<std::string> args;
    // Added last to the client's environment, so a row can send the command to another server.
    std::map<std::string, std::string> env;
    std::vector<std::string> words;  // each must be in the output
    bool mayPass = false;            // success is a right answer too
};

// Runs each mistake through the console: it fails with its words, and never
// with a bare status number.
void expectWords(const std::vector<Mistake> &mistakes,
                 const std::function<Result(const Mistake &)> &run) {
    // Both outputs are searched together, so a row need not say which one carries the message. The
    // client is called through a function because run() belongs to the fixture and this function
    // does not.
    for (const Mistake &m : mistakes) {
        SCOPED_TRACE(m.what);
        const Result r = run(m);
        const std::string all = r.out + r.err;
        if (!m.mayPass) {
            EXPECT_EQ(r.rc, 5) << all;
        }
        EXPECT_EQ(all.find("Error code 0x"), std::string::npos) << all;
        for (const std::string &w : m.words) EXPECT_NE(all.find(w), std::string::npos) << all;
    }
}

TEST_F(Vxs3Client, UserMistakesReadAsWords) {
    NEED_SERVER();
    makeBucket();
    const std::string local = work + "/big.bin";
    writeFile(local, std::string(300000, 'v'));
    // The object is stored with the right keys first, so the rows that read it can fail only for
    // their own reason. Its 300000 bytes do not fit on the 64 KiB disk used below.
    ASSERT_EQ(run({"put", local, s3("/big.bin")}).rc, 0);
    const std::string none = "test:/" + bucket + "-none";
    // A port where nothing listens, so the system refuses the connection at once and no timeout is
    // needed.
    const unsigned short closed = vxtest::freePort();
    const std::string refused = "127.0.0.1:" + std::to_string(closed);

    // The words are fragments, and every one of a row must occur. Where the cause lies in an
    // address or a path, the row asks for it too. The rmdir row may succeed, so only the ban on
    // bare numbers applies to it.
    std::vector<Mistake> plain = {
        {"put into a missing bucket", {"put", local, none + "/k"}, {},
         {"Could not put object.", "The specified bucket does not exist."}},
        {"list of a missing bucket", {"list", none}, {}, {"The specified bucket does not exist."}},
        {"info in a missing bucket", {"info", none + "/k"}, {}, {"HTTP 404 Not Found"}},
        {"destroy of a missing bucket", {"destroy", none}, {},
         {"The specified bucket does not exist."}},
        {"rmdir of a missing directory", {"rmdir", s3("/no/such/dir")}, {}, {}, true},
        {"get with a wrong secret", {"-secret", "wrong", "get", s3("/big.bin"), work + "/x"}, {},
         {"HTTP 403 Forbidden"}},
        {"info with a wrong secret", {"-secret", "wrong", "info", s3("/big.bin")}, {},
         {"HTTP 403 Forbidden"}},
        {"put with a wrong secret", {"-secret", "wrong", "put", local, s3("/k")}, {},
         {"signature"}},
        {"no server on the port", {"list"}, {{"VXS3_TEST_ENDPOINT", refused}},
         {"The connection was refused", refused}},
        {"get into a folder that does not exist", {"get", s3("/big.bin"), work + "/no/dir/f"},
         {}, {"Local folder " + work + "/no/dir does not exist."}},
    };
    Tmpfs full(work + "/full", 0, "size=64k");
    // Root passes permission checks, but a read-only mount refuses writes to root as well.
    Tmpfs readOnly(work + "/ro", MS_RDONLY, "size=64k");
    // Both mounts are needed for these rows. Where mounting is not allowed they are left out with
    // a note, and the other rows still run.
    if (full.ok && readOnly.ok) {
        plain.push_back({"get onto a full disk", {"get", s3("/big.bin"), full.dir + "/big.bin"},
                         {}, {"No space is left on the device.", full.dir + "/big.bin"}});
        plain.push_back({"get onto a read-only disk",
                         {"get", s3("/big.bin"), readOnly.dir + "/big.bin"}, {},
                         {"Insufficient authorization", readOnly.dir + "/big.bin"}});
    } else {
        std::cout << "[ NOTE     ] the full and read-only disk rows did not run: no tmpfs "
                     "could be mounted here\n";
    }
    expectWords(plain, [&](const Mistake &m) { return run(m.args, "", m.env); });
    EXPECT_TRUE(fs::is_empty(work + "/full") || !full.ok) << "no temporary file is left";

    // TLS: nginx fronts of RGW and an openssl server, each with its own
    // certificate; ssl comes from the options.
    writeConfig("keyId=" + rgw.accessKey + "\nsecret=" + rgw.secretKey + "\nregion=test\n");
    const vxtest::Pki &pki = vxtest::pki();
    ASSERT_TRUE(pki.ok);
    vxtest::TlsFront trusted, selfSigned, otherName;
    ASSERT_TRUE(trusted.start(pki.ipCert, pki.ipKey, rgw.endpoint));
    ASSERT_TRUE(selfSigned.start(pki.selfCert, pki.selfKey, rgw.endpoint));
    ASSERT_TRUE(otherName.start(pki.dnsCert, pki.dnsKey, rgw.endpoint));
    vxtest::SServer closer;
    ASSERT_TRUE(closer.start(pki.selfCert, pki.selfKey));
    auto at = [](unsigned short port) { return "127.0.0.1:" + std::to_string(port); };
    auto endpoint = [&](unsigned short port) {
        return std::map<std::string, std::string>{{"VXS3_TEST_ENDPOINT", at(port)},
                                                  {"SSL_CERT_FILE", pki.caFile}};
    };
    // Swaps the list of trusted authorities for another one. That makes even the good front
    // untrusted, which is how the unknown authority row works.
    auto withTrust = [](std::map<std::string, std::string> e, const std::string &file) {
        e["SSL_CERT_FILE"] = file;
        return e;
    };

    // The trusted front works, and a mistake through it reads as words too.
    Result ok = run({"-ssl", "list", "-short"}, "", endpoint(trusted.port));
    ASSERT_EQ(ok.rc, 0) << ok.err;
    EXPECT_NE(ok.out.find(bucket), std::string::npos) << ok.out;
    // The two -nossl rows differ in the server's reaction: nginx answers a plain request on its
    // TLS port with status 400, while the openssl server just ends the connection. The client has
    // to put both into words.
    const std::vector<Mistake> tls = {
        {"missing bucket over TLS", {"-ssl", "list", none}, endpoint(trusted.port),
         {"The specified bucket does not exist."}},
        {"self-signed certificate", {"-ssl", "list"},
         withTrust(endpoint(selfSigned.port), pki.otherCaFile),
         {"certificate is not trusted", "SSL_CERT_FILE", at(selfSigned.port)}},
        {"certificate of an unknown authority", {"-ssl", "list"},
         withTrust(endpoint(trusted.port), pki.otherCaFile),
         {"certificate is not trusted", at(trusted.port)}},
        {"certificate for another name", {"-ssl", "list"}, endpoint(otherName.port),
         {"issued for another host name", at(otherName.port)}},
        {"-ssl against a plain port", {"-ssl", "list"},
         {{"VXS3_TEST_ENDPOINT", rgw.endpoint}, {"SSL_CERT_FILE", pki.caFile}},
         {"did not answer with TLS", rgw.endpoint}},
        {"-nossl against a TLS front", {"-nossl", "list"}, endpoint(trusted.port),
         {"HTTP 400 Bad Request"}},
        {"-nossl against a TLS server", {"-nossl", "list"}, endpoint(closer.port),
         {"closed or reset the connection", at(closer.port)}},
    };
    expectWords(tls, [&](const Mistake &m) { return run(m.args, "", m.env); });
}

}  // namespace

// ---- interrupted transfers -------------------------------------------------------

// SIGINT and SIGTERM in the middle of a parallel put and get: the open
// multipart upload is aborted on the service, the download's temporary file
// is removed, and the run ends with 128 + the signal's number.
TEST_F(Vxs3Client, InterruptedTransfersLeaveNothingBehind) {
    NEED_SERVER();
    makeBucket();
    // 200 MiB, so that the transfer is still under way when the signal arrives.
    const uint64_t size = 200ull << 20;
    const std::string big = work + "/big";
    {
        std::ofstream f(big, std::ios::binary);
        const std::string block(1 << 20, 'v');
        for (uint64_t done = 0; done < size; done += block.size()) f << block;
    }
    // The object to download is stored by boto3, so the get part does not depend on the client's
    // own put.
    ASSERT_EQ(peer({"putfile", bucket, "big", big}).rc, 0);
    // Polls until ready() holds (at most 60 s).
    auto await = [](const std::function<bool()> &ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Reaching the deadline is not reported here; the checks after the signal fail then, as
        // the transfer was not in the awaited state.
        while (!ready() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // start() and not run(), because the process id is needed while the client is working.
        Running put = start({"put", big, s3("/up")});
        // The number of open multipart uploads becomes 1 once the client has begun its own. A
        // signal before that would leave nothing to abort and prove nothing.
        await([&] { return peer({"uploads", bucket}).out == "1\n"; });
        // The child is not reaped before finishProcess(), so its id cannot pass to another
        // process. If it had already ended, kill() would still succeed and the status below would
        // show it.
        ASSERT_EQ(kill(put.pid, sig), 0);
        Result r = finishProcess(put);
        // SIGINT is 2 and SIGTERM is 15, so the expected values are 130 and 143.
        EXPECT_EQ(r.rc, 128 + sig) << r.err;
        EXPECT_EQ(peer({"uploads", bucket}).out, "0\n");
        EXPECT_EQ(peer({"exists", bucket, "up"}).out, "no\n");

        // The second round uses the same folder, so it depends on the first having left it empty;
        // otherwise the wait below would end at once.
        const std::string into = work + "/into";
        fs::create_directories(into);
        Running get = start({"get", s3("/big"), into + "/big"});
        // The folder gains an entry as soon as the download has created its temporary file, which
        // is the moment when there is something to clean up.
        await([&] { return !fs::is_empty(into); });
        ASSERT_EQ(kill(get.pid, sig), 0);
        r = finishProcess(get);
        EXPECT_EQ(r.rc, 128 + sig) << r.err;
        // The text after the check is evaluated only on failure. The folder has an entry then, so
        // the iterator may be dereferenced to name what was left.
        EXPECT_TRUE(fs::is_empty(into)) << fs::directory_iterator(into)->path();
    }
}
