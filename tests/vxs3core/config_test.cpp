// Configuration and credentials: precedence of .vxs3.conf, the environment,
// the credentials file and the configuration file; profiles; the ssl key;
// broken files with their statuses and lines.  Each case runs in a fresh
// HOME with the AWS_* variables cleared.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "s3core.h"

namespace {

using s3core::text;

// What text is expected to give for an output that received no string; it keeps "no value" apart
// from an empty value.
constexpr const char *N = "<none>";

// One call of vxs3ReadConfig: the members up to sslIn set the scene, those from status on are the
// expected results. The defaults describe a HOME without files, no variables, success and no
// strings, so a case names just what differs. Designated initializers must follow the order of
// declaration, so a new member's place matters to the cases that use it.
struct ConfigCase {
    const char *name;
    // Null writes no file at all, which differs from an empty one.
    const char *vxs3conf = nullptr;     // $HOME/.vxs3.conf
    const char *config = nullptr;       // $HOME/.aws/config
    const char *credentials = nullptr;  // $HOME/.aws/credentials
    // Values go through expand, so a variable that holds a path can start with "@/" as well. An
    // empty string sets the variable to an empty value; the reader is expected to pass over it and
    // take the next source.
    std::vector<std::pair<const char *, const char *>> env = {};
    // Extra files, name under $HOME and contents.
    std::vector<std::pair<const char *, const char *>> files = {};
    // An explicit file replaces the default one: with keyId = DEFAULTFILE in $HOME/.vxs3.conf and
    // MINE in my.conf, the result is MINE. If the explicit file is missing, the call fails with
    // VX_CONFIG_E_NOTFOUND and detail stays VX_OK.
    const char *confPath = nullptr;   // "@/x" stands for $HOME/x
    // A path given here must exist, or the call fails with VXS3_E_AWSCONF_NOTATPATH.
    // AWS_CONFIG_FILE is more lenient: naming a missing file counts as having no configuration
    // file, and $HOME/.aws/config is not used in its place, so its region us-west-1 does not
    // appear.
    const char *awsConfigPath = nullptr;
    // The caller's profile ranks above the environment's keys, while AWS_PROFILE and then
    // AWS_DEFAULT_PROFILE rank below them. With DEV in section dev and ENV in the environment,
    // passing "dev" here gives DEV, but AWS_PROFILE=dev gives ENV. A profile without keys doesn't
    // block the environment: "cfg" has just a region, so the result is ENV with ap-south-1. A name
    // found in neither file is an error.
    const char *profile = nullptr;
    // What the caller's ssl variable holds before the call. It survives when vxs3.conf has no ssl
    // key; an ssl setting in the two AWS files has no effect on it.
    uint8_t sslIn = 0;
    // The returned status. Errors in the AWS files come back as VXS3_E_AWS_CONF_FAIL with the
    // cause in detail. For vxs3.conf it depends on how the file was found: at the default path a
    // bad line gives VXS3_E_CONF_FAIL with VX_CONFIG_E_BADLINE in detail, while in an explicit
    // file VX_CONFIG_E_BADLINE is itself the status and detail is VX_OK.
    vxStatus status = VX_OK;
    vxStatus detail = VX_OK;
    int32_t line = 0;
    // Compared on success only. YES and True give 1; no, an empty value and the digit 1 give 0,
    // even when sslIn was 1.
    uint8_t ssl = 0;
    // The source that supplies the key id also decides the secret and the token. If the
    // environment has just the key id ENV, the secret stays absent although the credentials file
    // has CREDS. When no source has a key id, the other two are looked up separately: CREDS from
    // the file and ENVT from the environment come back together.
    const char *keyId = N;
    const char *secret = N;
    const char *token = N;
    // Looked up apart from the keys: vxs3.conf, then AWS_REGION, AWS_DEFAULT_REGION, the
    // credentials file and the configuration file. The value runs to the end of its line, so text
    // after a semicolon stays part of it.
    const char *region = N;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure message; without it the struct would appear as raw bytes.
void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

// Cleared both before and after each test. A case that sets a variable missing from this list
// would leak it into the tests that run later in the same process, so add new ones here.
const char *const kVariables[] = {"AWS_ACCESS_KEY_ID",   "AWS_SECRET_ACCESS_KEY",
                                  "AWS_SESSION_TOKEN",   "AWS_DEFAULT_REGION",
                                  "AWS_DEFAULT_PROFILE", "AWS_CONFIG_FILE",
                                  "AWS_REGION",          "AWS_PROFILE",
                                  "AWS_SHARED_CREDENTIALS_FILE"};

// Gives each test its own HOME on top of the base fixture, which supplies inst and pool. The
// process environment is shared state, so these tests can't run in parallel threads of one
// process.
class Vxs3Config : public s3core::Test, public ::testing::WithParamInterface<ConfigCase> {
protected:
    void SetUp() override {
        s3core::Test::SetUp();
        // Copied into a string because the setenv below may invalidate the pointer that getenv
        // returned.
        savedHome = getenv("HOME") ? getenv("HOME") : "";
        char dir[] = "/tmp/vxs3conf.XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no case reads the user's
        // real HOME.
        ASSERT_NE(mkdtemp(dir), nullptr);
        home = dir;
        setenv("HOME", dir, 1);
        for (const char *v : kVariables) unsetenv(v);
    }
    // Undoes SetUp in reverse: the environment and the directory first, the base fixture last.
    void TearDown() override {
        for (const char *v : kVariables) unsetenv(v);
        setenv("HOME", savedHome.c_str(), 1);
        std::string cmd = "rm -rf '" + home + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        s3core::Test::TearDown();
    }
    // Creates at most one directory level below HOME, enough for .aws/config or elsewhere/creds.
    // For .vxs3.conf the parent is HOME itself, and mkdir then fails harmlessly because it exists.
    void write(const std::string &relative, const char *contents) {
        const std::string path = home + "/" + relative;
        // The path contains the slash added after home, so rfind has a match.
        auto slash = path.rfind('/');
        mkdir(path.substr(0, slash).c_str(), 0700);
        std::ofstream(path) << contents;
    }
    // Turns "@/x" into home + "/x": substr(1) drops the @ and keeps the slash. Other text is
    // returned unchanged. Null gives an empty string, so a caller that must tell null from empty
    // has to look at the original pointer.
    std::string expand(const char *p) {
        if (!p) return std::string();
        std::string s = p;
        if (s.rfind("@/", 0) == 0) s = home + s.substr(1);
        return s;
    }
    std::string home, savedHome;
};

TEST_P(Vxs3Config, Read) {
    const ConfigCase &c = GetParam();
    // Files and variables must be in place before the call. Those a case leaves out are absent, as
    // HOME is new and the variables were cleared.
    if (c.vxs3conf) write(".vxs3.conf", c.vxs3conf);
    if (c.config) write(".aws/config", c.config);
    if (c.credentials) write(".aws/credentials", c.credentials);
    for (const auto &f : c.files) write(f.first, f.second);
    for (const auto &e : c.env) setenv(e.first, expand(e.second).c_str(), 1);
    // Named strings, so that the c_str() pointers passed below stay valid during the call.
    const std::string confPath = expand(c.confPath), awsPath = expand(c.awsConfigPath);

    uint8_t ssl = c.sslIn;
    VXU8String *keyId = nullptr, *secret = nullptr, *token = nullptr, *region = nullptr;
    // Neither start value is an expected result, so the comparisons below also prove that the call
    // writes detail and line on success.
    vxStatus detail = 0x12345678;
    int32_t line = -5;
    // A path the case leaves out is passed as null, not as an empty string, because null selects
    // the default lookup.
    EXPECT_EQ(inst->vxs3ReadConfig(inst, pool, c.confPath ? confPath.c_str() : nullptr,
                                   c.awsConfigPath ? awsPath.c_str() : nullptr, c.profile, &ssl,
                                   &keyId, &secret, &token, &region, &detail, &line),
              c.status);
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(line, c.line);
    // A failed call must leave ssl as it was: the broken .vxs3.conf case starts with 1 and expects
    // 1, although its ssl member is 0.
    EXPECT_EQ(ssl, c.status == VX_OK ? c.ssl : c.sslIn);
    EXPECT_EQ(text(keyId), c.keyId);
    EXPECT_EQ(text(secret), c.secret);
    EXPECT_EQ(text(token), c.token);
    EXPECT_EQ(text(region), c.region);
    // The caller owns the returned strings; one left unreleased would show up in the fixture's
    // pool check.
    for (VXU8String *s : {keyId, secret, token, region}) s3core::release(s);
}

// Has neither a token nor a region, so if one of these turns up in a case that uses it, it came
// from another source.
const char *kCreds = "[default]\naws_access_key_id = CRED\naws_secret_access_key = CREDS\n";

// The values name their source (CRED, ENV, CONF, CFG), so a wrong winner can be read from the
// failure message. Section names differ by file: the credentials file uses [dev], the
// configuration file needs [profile dev], and a bare [dev] there counts as an unknown profile. The
// default profile may be plain [default] there, but [profile default] wins if both exist:
// eu-west-1 over us-west-1. Indented lines below "s3 =" belong to a nested block and don't end the
// section, so the region after them is still found.
INSTANTIATE_TEST_SUITE_P(
    Cases, Vxs3Config,
    ::testing::Values(
        ConfigCase{.name = "nothing anywhere", .sslIn = 1, .ssl = 1},
        ConfigCase{.name = "credentials file default section",
                   .credentials = "[default]\naws_access_key_id = CRED\n"
                                  "aws_secret_access_key = CREDS\naws_session_token = CREDT\n"
                                  "region = eu-west-1\n",
                   .keyId = "CRED", .secret = "CREDS", .token = "CREDT", .region = "eu-west-1"},
        ConfigCase{.name = "environment beats credentials file",
                   .credentials = kCreds,
                   .env = {{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "ENVS"}},
                   .keyId = "ENV", .secret = "ENVS"},
        ConfigCase{.name = "vxs3.conf beats environment and files",
                   .vxs3conf = "keyId = CONF\nsecret = CONFS\n", .credentials = kCreds,
                   .env = {{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "ENVS"}},
                   .keyId = "CONF", .secret = "CONFS"},
        // Key id, secret and token come as one set.
        ConfigCase{.name = "key id alone in the environment takes no secret from a file",
                   .credentials = "[default]\naws_access_key_id = CRED\n"
                                  "aws_secret_access_key = CREDS\naws_session_token = CREDT\n",
                   .env = {{"AWS_ACCESS_KEY_ID", "ENV"}},
                   .keyId = "ENV"},
        ConfigCase{.name = "token of another source never pairs with the key",
                   .credentials = kCreds,
                   .env = {{"AWS_SESSION_TOKEN", "ENVT"}},
                   .keyId = "CRED", .secret = "CREDS"},
        ConfigCase{.name = "key id in vxs3.conf takes its own secret only",
                   .vxs3conf = "keyId = CONF\n",
                   .env = {{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "ENVS"},
                           {"AWS_SESSION_TOKEN", "ENVT"}},
                   .keyId = "CONF"},
        ConfigCase{.name = "session token of vxs3.conf with its key",
                   .vxs3conf = "keyId = CONF\nsecret = CONFS\nsessionToken = CONFT\n",
                   .keyId = "CONF", .secret = "CONFS", .token = "CONFT"},
        ConfigCase{.name = "without any key id a lone secret still comes",
                   .credentials = "[default]\naws_secret_access_key = CREDS\n",
                   .env = {{"AWS_SESSION_TOKEN", "ENVT"}},
                   .secret = "CREDS", .token = "ENVT"},
        ConfigCase{.name = "an empty environment value is no value",
                   .credentials = kCreds,
                   .env = {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_DEFAULT_REGION", ""}},
                   .keyId = "CRED", .secret = "CREDS"},
        // The region is taken on its own, by the same precedence.
        ConfigCase{.name = "region precedence",
                   .vxs3conf = "region = euireland\n",
                   .config = "[default]\nregion = us-west-1\n",
                   .credentials = "[default]\nregion = us-west-2\n",
                   .env = {{"AWS_DEFAULT_REGION", "ap-south-1"}},
                   .region = "euireland"},
        ConfigCase{.name = "region from the environment",
                   .config = "[default]\nregion = us-west-1\n",
                   .credentials = "[default]\nregion = us-west-2\n",
                   .env = {{"AWS_DEFAULT_REGION", "ap-south-1"}},
                   .region = "ap-south-1"},
        ConfigCase{.name = "region from the credentials file before the configuration file",
                   .config = "[default]\nregion = us-west-1\n",
                   .credentials = "[default]\nregion = us-west-2\n",
                   .region = "us-west-2"},
        ConfigCase{.name = "configuration file alone",
                   .config = "[default]\naws_access_key_id = CFG\naws_secret_access_key = CFGS\n"
                             "region = us-west-1\n",
                   .keyId = "CFG", .secret = "CFGS", .region = "us-west-1"},
        // Profiles.
        ConfigCase{.name = "caller's profile: [profile NAME] and [NAME]",
                   .config = "[default]\nregion = us-west-1\n[profile dev]\nregion = eu-west-1\n",
                   .credentials = "[default]\naws_access_key_id = CRED\n"
                                  "aws_secret_access_key = CREDS\n"
                                  "[dev]\naws_access_key_id = DEV\naws_secret_access_key = DEVS\n",
                   .profile = "dev",
                   .keyId = "DEV", .secret = "DEVS", .region = "eu-west-1"},
        ConfigCase{.name = "caller's profile as a bare section in the configuration file",
                   .config = "[dev]\nregion = eu-west-1\n",
                   .profile = "dev",
                   .status = VXS3_E_AWS_CONF_FAIL, .detail = VXS3_E_AWSCONF_UNKNOWN_PROFILE},
        ConfigCase{.name = "AWS_DEFAULT_PROFILE is [profile NAME] in the configuration file too",
                   .config = "[profile dev]\nregion = eu-west-1\n",
                   .env = {{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "ENVS"},
                           {"AWS_DEFAULT_PROFILE", "dev"}},
                   .keyId = "ENV", .secret = "ENVS", .region = "eu-west-1"},
        ConfigCase{.name = "AWS_DEFAULT_PROFILE as a bare section in the configuration file",
                   .config = "[dev]\nregion = eu-west-1\n",
                   .env = {{"AWS_DEFAULT_PROFILE", "dev"}},
                   .status = VXS3_E_AWS_CONF_FAIL, .detail = VXS3_E_AWSCONF_UNKNOWN_PROFILE},
        ConfigCase{.name = "AWS_DEFAULT_PROFILE in the credentials file",
                   .credentials = "[default]\naws_access_key_id = CRED\n"
                                  "aws_secret_access_key = CREDS\n"
                                  "[dev]\naws_access_key_id = DEV\naws_secret_access_key = DEVS\n",
                   .env = {{"AWS_DEFAULT_PROFILE", "dev"}},
                   .keyId = "DEV", .secret = "DEVS"},
        ConfigCase{.name = "caller's profile beats AWS_DEFAULT_PROFILE",
                   .credentials = "[one]\naws_access_key_id = ONE\n"
                                  "[two]\naws_access_key_id = TWO\n",
                   .env = {{"AWS_DEFAULT_PROFILE", "one"}},
                   .profile = "two",
                   .keyId = "TWO"},
        ConfigCase{.name = "caller's profile beats the environment's keys",
                   .credentials = "[dev]\naws_access_key_id = DEV\naws_secret_access_key = DEVS\n",
                   .env = {{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "ENVS"}},
                   .profile = "dev",
                   .keyId = "DEV", .secret = "DEVS"},
        ConfigCase{.name = "the environment's keys beat AWS_PROFILE",
                   .credentials = "[dev]\naws_access_key_id = DEV\naws_secret_access_key = DEVS\n",
                   .env = {{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "ENVS"},
                           {"AWS_PROFILE", "dev"}},
                   .keyId = "ENV", .secret = "ENVS"},
        ConfigCase{.name = "AWS_PROFILE beats AWS_DEFAULT_PROFILE",
                   .credentials = "[one]\naws_access_key_id = ONE\n"
                                  "[two]\naws_access_key_id = TWO\n",
                   .env = {{"AWS_DEFAULT_PROFILE", "one"}, {"AWS_PROFILE", "two"}},
                   .keyId = "TWO"},
        ConfigCase{.name = "AWS_REGION beats AWS_DEFAULT_REGION",
                   .env = {{"AWS_DEFAULT_REGION", "ap-south-1"}, {"AWS_REGION", "eu-north-1"}},
                   .region = "eu-north-1"},
        ConfigCase{.name = "AWS_SHARED_CREDENTIALS_FILE names the credentials file",
                   .credentials = kCreds,
                   .env = {{"AWS_SHARED_CREDENTIALS_FILE", "@/elsewhere/creds"}},
                   .files = {{"elsewhere/creds",
                              "[default]\naws_access_key_id = MOVED\naws_secret_access_key = MOVEDS\n"}},
                   .keyId = "MOVED", .secret = "MOVEDS"},
        ConfigCase{.name = "profile only in the configuration file, keys from the environment",
                   .config = "[profile cfg]\nregion = ap-south-1\n",
                   .env = {{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "ENVS"}},
                   .profile = "cfg",
                   .keyId = "ENV", .secret = "ENVS", .region = "ap-south-1"},
        ConfigCase{.name = "the default profile named: [default] in the configuration file",
                   .config = "[default]\nregion = us-west-1\n",
                   .credentials = kCreds, .profile = "default",
                   .keyId = "CRED", .secret = "CREDS", .region = "us-west-1"},
        ConfigCase{.name = "the default profile named: [profile default] comes first",
                   .config = "[default]\nregion = us-west-1\n"
                             "[profile default]\nregion = eu-west-1\n",
                   .env = {{"AWS_DEFAULT_PROFILE", "default"}},
                   .region = "eu-west-1"},
        ConfigCase{.name = "unknown profile",
                   .config = "[default]\nregion = us-west-1\n", .credentials = kCreds,
                   .profile = "nope",
                   .status = VXS3_E_AWS_CONF_FAIL, .detail = VXS3_E_AWSCONF_UNKNOWN_PROFILE},
        ConfigCase{.name = "nested blocks and comments are skipped",
                   .config = "# comment\n[default]\ns3 =\n  max_concurrent_requests = 5\n"
                             "region = us-west-1 ; not a comment\n",
                   .region = "us-west-1 ; not a comment"},
        // The ssl key of vxs3.conf.
        ConfigCase{.name = "ssl YES", .vxs3conf = "ssl = YES\n", .ssl = 1},
        ConfigCase{.name = "ssl True", .vxs3conf = "ssl=True\n", .ssl = 1},
        ConfigCase{.name = "ssl digit one", .vxs3conf = "ssl = 1\n", .sslIn = 1, .ssl = 0},
        ConfigCase{.name = "ssl no", .vxs3conf = "ssl = no\n", .sslIn = 1, .ssl = 0},
        ConfigCase{.name = "ssl empty", .vxs3conf = "ssl =\n", .sslIn = 1, .ssl = 0},
        ConfigCase{.name = "no ssl key keeps 1", .vxs3conf = "region = useast\n", .sslIn = 1,
                   .ssl = 1, .region = "useast"},
        ConfigCase{.name = "no ssl key keeps 0", .vxs3conf = "region = useast\n", .sslIn = 0,
                   .ssl = 0, .region = "useast"},
        ConfigCase{.name = "ssl only from vxs3.conf",
                   .config = "[default]\nssl = yes\n", .credentials = "[default]\nssl = yes\n",
                   .sslIn = 0, .ssl = 0},
        // Paths.
        ConfigCase{.name = "explicit configuration path",
                   .files = {{"other/config", "[default]\nregion = sa-east-1\n"}},
                   .awsConfigPath = "@/other/config",
                   .region = "sa-east-1"},
        ConfigCase{.name = "explicit configuration path that does not exist",
                   .awsConfigPath = "@/other/missing",
                   .status = VXS3_E_AWS_CONF_FAIL, .detail = VXS3_E_AWSCONF_NOTATPATH},
        ConfigCase{.name = "AWS_CONFIG_FILE names the configuration file",
                   .config = "[default]\nregion = us-west-1\n",
                   .env = {{"AWS_CONFIG_FILE", "@/elsewhere/cfg"}},
                   .files = {{"elsewhere/cfg", "[default]\nregion = eu-west-2\n"}},
                   .region = "eu-west-2"},
        ConfigCase{.name = "AWS_CONFIG_FILE naming nothing is no configuration file",
                   .config = "[default]\nregion = us-west-1\n",
                   .env = {{"AWS_CONFIG_FILE", "@/elsewhere/none"}}},
        ConfigCase{.name = "explicit vxs3.conf",
                   .vxs3conf = "keyId = DEFAULTFILE\n",
                   .files = {{"my.conf", "keyId = MINE\nsecret = MINES\n"}},
                   .confPath = "@/my.conf",
                   .keyId = "MINE", .secret = "MINES"},
        ConfigCase{.name = "explicit vxs3.conf that does not exist",
                   .confPath = "@/none.conf",
                   .status = VX_CONFIG_E_NOTFOUND},
        // Broken files.
        ConfigCase{.name = "configuration file: section without a name",
                   .config = "[default]\nregion = us-west-1\n[ ]\n",
                   .status = VXS3_E_AWS_CONF_FAIL, .detail = VXS3_E_AWSCONF_NO_SECTION, .line = 3},
        ConfigCase{.name = "configuration file: setting without a value",
                   .config = "[default]\nregion\n",
                   .status = VXS3_E_AWS_CONF_FAIL, .detail = VXS3_E_AWSCONF_NO_VALUE, .line = 2},
        ConfigCase{.name = "explicit configuration file: setting without a value",
                   .files = {{"other/config", "[default]\n\n\njunk\n"}},
                   .awsConfigPath = "@/other/config",
                   .status = VXS3_E_AWS_CONF_FAIL, .detail = VXS3_E_AWSCONF_NO_VALUE, .line = 4},
        ConfigCase{.name = "credentials file: section without a name",
                   .credentials = "[]\n",
                   .status = VXS3_E_AWS_CONF_FAIL, .detail = VXS3_E_AWSCRED_NO_SECTION, .line = 1},
        ConfigCase{.name = "credentials file: setting without a value",
                   .credentials = "[default]\naws_access_key_id\n",
                   .status = VXS3_E_AWS_CONF_FAIL, .detail = VXS3_E_AWSCRED_NO_VALUE, .line = 2},
        ConfigCase{.name = "vxs3.conf at the default path: a broken line",
                   .vxs3conf = "keyId = K\nbroken line\n", .sslIn = 1,
                   .status = VXS3_E_CONF_FAIL, .detail = VX_CONFIG_E_BADLINE, .line = 2},
        ConfigCase{.name = "explicit vxs3.conf: a broken line is returned as it is",
                   .files = {{"my.conf", "[x\n"}},
                   .confPath = "@/my.conf",
                   .status = VX_CONFIG_E_BADLINE, .line = 1}));

// A suite for tests without a table row that still need the fresh HOME. No parameter is set here,
// so GetParam must not be called.
class Vxs3ConfigHome : public Vxs3Config {};

TEST_F(Vxs3ConfigHome, ConfigPathIsInHome) {
    VXU8String *path = nullptr;
    // The path is built from HOME alone; the file need not exist, and here it doesn't.
    ASSERT_EQ(inst->vxs3ConfigPath(inst, pool, &path), VX_OK);
    EXPECT_EQ(text(path), home + "/.vxs3.conf");
    s3core::release(path);
}

// Outputs that are not asked for are released, not leaked (the pool check
// of the fixture sees every byte).
TEST_F(Vxs3ConfigHome, OutputsMayBeLeftOut) {
    // Supplies a key id and a secret, so that the call really has strings to release.
    write(".aws/credentials", kCreds);
    // The ssl, detail and line pointers are null as well, so each output is optional, not just the
    // strings.
    EXPECT_EQ(inst->vxs3ReadConfig(inst, pool, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr),
              VX_OK);
}

}  // namespace
