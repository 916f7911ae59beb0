// The module frame, the instance, the open dispatch, the options and the
// open and close of DISK files.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cstring>
#include <set>

#include "fixture.h"
#include "internal.h"
#include "vxpeers.h"

using namespace vxioetest;

namespace {

TEST(VxioeModule, InstanceFrame) {
    vxioeInstance *e = engine();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->header.magic, VX_MAGIC);
    uint64_t a = 0, b = 0, c = 0;
    EXPECT_EQ(e->header.frameworkVersion(e, &a, &b, &c), VX_OK);
    EXPECT_EQ(a * 10000 + b * 100 + c, 70101u);
    EXPECT_EQ(e->header.interfaceVersion(e, &a, &b, &c), VX_OK);
    EXPECT_EQ(a * 10000 + b * 100 + c, 70201u);
    EXPECT_EQ(e->header.kernel, vxtest::kernel());
    EXPECT_EQ(e->kernel, vxtest::kernel());
    EXPECT_EQ(e->header.pool, nullptr);  // the engine keeps its pools among its own fields
    EXPECT_NE(e->pool, nullptr);
    EXPECT_EQ(e->pool, e->poolOwner);
    EXPECT_EQ(e->objectTag, VX_OBJECT_TAG);
    EXPECT_NE(e->encoder, nullptr);
    EXPECT_NE(e->decoder, nullptr);
    EXPECT_EQ(e->empty[0], nullptr);
    EXPECT_EQ(e->empty[1], nullptr);
    EXPECT_EQ(e->empty3, nullptr);
    EXPECT_EQ(e->freePath, e->freePath2);
    EXPECT_EQ(e->unsupported(e), VXIOE_E_NOTAVAIL);
    char host[300] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(vxtest::u8(std::u16string(e->hostName, e->hostNameLength)), host);
}

TEST(VxioeModule, VersionRecordHasTwentySixWords) {
    std::string lib = std::string(VX_TEST_MODULE_DIR) + "/libvxioe.so";
    void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    auto fn = reinterpret_cast<void (*)(uint64_t *)>(dlsym(h, "vxvercn1"));
    ASSERT_NE(fn, nullptr);
    uint64_t words[30];
    for (auto &w : words) w = 0xababababababababull;
    fn(words);
    EXPECT_STREQ(reinterpret_cast<const char *>(words[4]), "vxcore");
    EXPECT_STREQ(reinterpret_cast<const char *>(words[6]), "vxext");
    EXPECT_STRNE(reinterpret_cast<const char *>(words[13]), "");
    for (int i = 17; i < 26; ++i) EXPECT_EQ(words[i], 0u) << i;
    for (int i = 26; i < 30; ++i) EXPECT_EQ(words[i], 0xababababababababull) << i;
    // Nothing but the framework exports and the entry are visible.
    EXPECT_NE(dlsym(h, "vxioe"), nullptr);
    EXPECT_EQ(dlsym(h, "vxioeOpen"), nullptr);
    dlclose(h);
}

TEST(VxioeModule, StatusTableIsUniqueAndHasTexts) {
    struct Row {
        vxStatus code;
        const char *text;
    };
#define VXIOE_ROW(id, code, text) {code, text},
    const Row rows[] = {VXIOE_STATUS_TABLE(VXIOE_ROW)};
#undef VXIOE_ROW
    std::set<vxStatus> seen;
    for (const Row &r : rows) {
        EXPECT_TRUE(seen.insert(r.code).second) << std::hex << r.code;
        EXPECT_GE(r.code, 0x80bfe801u);
        EXPECT_LE(r.code, 0x80bfe82eu);
        EXPECT_GT(std::strlen(r.text), 10u);
        EXPECT_NE(std::strstr(r.text, "%s"), nullptr) << r.text;  // room for the insert
    }
    EXPECT_EQ(seen.size(), 36u);
}

TEST(VxioeModule, InMemoryNamesTurnOpensIntoInMemoryOpens) {
    vxioeInstance *e = engine();
    TempDir d;
    writeFile(d / "mem", "disk");
    const std::u16string name = nameOf(d / "mem");
    ASSERT_EQ(e->memFileRegister(e, name.data(), int64_t(name.size()), "abc", 3, 0, 1), VX_OK);
    vxmkPool *pool = nullptr;
    EXPECT_EQ(e->memFileContextPool(e, &pool), VX_OK);
    EXPECT_NE(pool, nullptr);
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(name, options(VXIOE_MODE_INPUT), &st, &ctx);
    ASSERT_NE(f, nullptr);
    void *record = nullptr;
    uint64_t length = 10;
    EXPECT_EQ(f->read(f, &record, &length, nullptr, nullptr, nullptr), VX_OK);
    EXPECT_EQ(std::string(static_cast<const char *>(record), length), "abc");
    f->close(f);
    // Once removed, the name opens as the disk file it names.
    EXPECT_EQ(e->memFileRemove(e, name.data(), int64_t(name.size())), VX_OK);
    f = openFile(name, options(VXIOE_MODE_INPUT), &st, &ctx);
    ASSERT_NE(f, nullptr);
    length = 10;
    EXPECT_EQ(f->read(f, &record, &length, nullptr, nullptr, nullptr), VX_OK);
    EXPECT_EQ(std::string(static_cast<const char *>(record), length), "disk");
    f->close(f);
}

// ---- the type dispatch ---------------------------------------------------------------
// What an output open of a file's path does under each type name.
enum class Layer { Disk, Command, NamedPipe, S3 };

struct TypeCase {
    const char *type;  // 8 characters
    Layer layer;
};

void PrintTo(const TypeCase &c, std::ostream *os) {
    std::string t(c.type, 8);
    for (auto &ch : t) ch = ch == ' ' ? '_' : ch == 0 ? '0' : ch;
    *os << t;
}

class VxioeTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(VxioeTypes, TypeNameChoosesTheRawLayer) {
    TempDir d;
    std::string path = d / "f.bin";
    Ctx ctx;
    vxStatus st = 1;
    vxioeOpenOptions o = options(VXIOE_MODE_OUTPUT);
    std::memcpy(o.typeName, U(std::string(GetParam().type, 8)).data(), 16);
    vxioeFile *f = openFile(path, o, &st, &ctx);
    switch (GetParam().layer) {
    case Layer::Disk:
        ASSERT_NE(f, nullptr) << std::hex << st;
        EXPECT_EQ(st, VX_OK);
        EXPECT_TRUE(ctx.sink.reports.empty());
        EXPECT_EQ(f->close(f), VX_OK);
        EXPECT_TRUE(exists(path));
        return;
    case Layer::Command:
        // The name is run as a command (a path to no program: the shell fails).
        ASSERT_NE(f, nullptr) << std::hex << st;
        EXPECT_EQ(ioe::H(f)->typeIndex, uint32_t(VXIOE_TYPE_CMDPIPE));
        EXPECT_EQ(f->close(f), VXIOE_E_SYSTEM);
        break;
    case Layer::NamedPipe:
        // A path is no pipe name.
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(st, VXIOE_E_BADNAME);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_BADNAME, nameOf(path)));
        break;
    case Layer::S3:
        // An S3 object by this name: a local path is no S3 path.
        EXPECT_EQ(f, nullptr);
        EXPECT_NE(st, VX_OK);
        EXPECT_TRUE(reported(ctx.sink, st, nameOf(path)));
        break;
    }
    EXPECT_FALSE(exists(path));
}

INSTANTIATE_TEST_SUITE_P(Dispatch, VxioeTypes,
                         ::testing::Values(TypeCase{"DISK    ", Layer::Disk}, TypeCase{"DISKETTE", Layer::Disk},
                                           TypeCase{"        ", Layer::Disk}, TypeCase{"\0ISK    ", Layer::Disk},
                                           TypeCase{"FOOBAR  ", Layer::Disk}, TypeCase{"disk    ", Layer::Disk},
                                           TypeCase{"CMDPIPE ", Layer::Command},
                                           TypeCase{"CMDPIPEX", Layer::Command},
                                           TypeCase{"NAMEPIPE", Layer::NamedPipe},
                                           TypeCase{"S3      ", Layer::S3},
                                           TypeCase{"S3OBJECT", Layer::S3}));

TEST(VxioeOpen, S3NameIsReportedWithItsSecretMasked) {
    Ctx ctx;
    vxStatus st;
    // The test endpoint on a port where nothing listens: the open fails.
    const std::string port = std::to_string(vxtest::freePort());
    setenv("VXS3_TEST_ENDPOINT", ("127.0.0.1:" + port).c_str(), 1);
    std::u16string name = u"AKIDEXAMPLE:wJalr/XUtnFEMI+K7MDENG@test:/bucket/key@x";
    vxioeFile *f = openFile(name, options(VXIOE_MODE_INPUT, 0, 4096, 1, "S3      "), &st, &ctx);
    unsetenv("VXS3_TEST_ENDPOINT");
    EXPECT_EQ(f, nullptr);
    EXPECT_NE(st, VX_OK);
    EXPECT_TRUE(reported(ctx.sink, st, u"AKIDEXAMPLE:****@test:/bucket/key@x"));
}

TEST(VxioeOpen, CommandTextIsNoPath) {
    // Without a lockdown the command runs as given: its text was never taken
    // as a path (no length, path or existence checks on "/nonexistent/../..").
    Ctx ctx;
    vxStatus st;
    std::u16string cmd = u"ls -l /nonexistent/../.. 2>/dev/null";
    vxioeFile *f = openFile(cmd, options(VXIOE_MODE_INPUT, 1, 4096, 1, "CMDPIPE "), &st, &ctx);
    ASSERT_NE(f, nullptr) << std::hex << st;
    EXPECT_EQ(f->close(f), VXIOE_E_SYSTEM);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_SYSTEM, u"the command ended with exit status 2: " + cmd));
}

// ---- options ------------------------------------------------------------------------------
struct OptionCase {
    const char *what;
    vxioeOpenOptions (*make)();
    vxStatus status;
};

vxioeOpenOptions withMode4() { return options(4); }
vxioeOpenOptions withSeq2() { auto o = options(VXIOE_MODE_OUTPUT); o.sequential = 2; return o; }
vxioeOpenOptions withModeAndSeq() { auto o = options(7); o.sequential = 9; return o; }
vxioeOpenOptions withRecfm5() { return options(VXIOE_MODE_OUTPUT, 0, 80, 5); }
vxioeOpenOptions withRecfm2() { return options(VXIOE_MODE_OUTPUT, 0, 80, 2); }
vxioeOpenOptions withRecfm0() { return options(VXIOE_MODE_OUTPUT, 1, 0, 0); }
vxioeOpenOptions withRecfm3() { return options(VXIOE_MODE_OUTPUT, 1, 0, 3); }
vxioeOpenOptions withRecfm4() { return options(VXIOE_MODE_OUTPUT, 1, 0, 4); }
vxioeOpenOptions withOptFlag() { auto o = options(VXIOE_MODE_OUTPUT); o.optionFlag = 2; return o; }
vxioeOpenOptions withShare5() { auto o = options(VXIOE_MODE_OUTPUT); o.shareMode = 5; return o; }

void PrintTo(const OptionCase &c, std::ostream *os) {
    std::string t = c.what;
    for (auto &ch : t) ch = ch == ' ' ? '_' : ch;
    *os << t;
}

class VxioeOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(VxioeOptions, BadOptionIsRefusedReportedAndCreatesNothing) {
    TempDir d;
    std::string path = d / "never";
    Ctx ctx;
    vxStatus st;
    vxioeFile *f = openFile(path, GetParam().make(), &st, &ctx);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(st, GetParam().status) << GetParam().what;
    EXPECT_TRUE(reported(ctx.sink, GetParam().status, u"")) << GetParam().what;
    EXPECT_FALSE(exists(path));
}

INSTANTIATE_TEST_SUITE_P(
    Validation, VxioeOptions,
    ::testing::Values(OptionCase{"mode 4", withMode4, VXIOE_E_MODE},
                      OptionCase{"sequential 2", withSeq2, VXIOE_E_SEQUENTIAL},
                      OptionCase{"mode before sequential", withModeAndSeq, VXIOE_E_MODE},
                      OptionCase{"record format 5", withRecfm5, VXIOE_E_RECFM},
                      OptionCase{"record format 2", withRecfm2, VXIOE_E_RECFM},
                      OptionCase{"delimited records of length 0", withRecfm0, VXIOE_E_RECLEN},
                      OptionCase{"delimited records 3 of length 0", withRecfm3, VXIOE_E_RECLEN},
                      OptionCase{"converted stream of length 0", withRecfm4, VXIOE_E_RECLEN},
                      OptionCase{"option flag 2", withOptFlag, VXIOE_E_OPTFLAG},
                      OptionCase{"share mode 5", withShare5, VXIOE_E_SHAREMODE}));

TEST(VxioeOpen, MissingArguments) {
    vxioeInstance *e = engine();
    vxioeOpenOptions o = options(VXIOE_MODE_INPUT);
    struct Case {
        const char16_t *name;
        int64_t length;
        const vxioeOpenOptions *opts;
    } cases[] = {{nullptr, 3, &o}, {u"abc", 0, &o}, {u"abc", -5, &o}, {u"abc", 3, nullptr}};
    for (const Case &c : cases) {
        Ctx ctx;
        vxStatus st = 0;
        EXPECT_EQ(e->open(e, c.name, c.length, c.opts, nullptr, nullptr, nullptr, &st, &ctx), nullptr);
        EXPECT_EQ(st, VXIOE_E_NONAME);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NONAME, u""));
    }
    // Without a status argument nothing happens at all.
    TempDir d;
    std::u16string n = nameOf(d / "x");
    vxioeOpenOptions out = options(VXIOE_MODE_OUTPUT);
    EXPECT_EQ(e->open(e, n.data(), int64_t(n.size()), &out, nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_FALSE(exists(d / "x"));
}

TEST(VxioeOpen, SinkPrecedence) {
    vxioeInstance *e = engine();
    TempDir d;
    std::u16string missing = nameOf(d / "missing");
    RecordingSink ctxSink, argSink, fallback;
    vxioeOpenOptions o = options(VXIOE_MODE_INPUT);
    o.fallbackSink = fallback.get();
    vxioeCallContext ctx{};
    vxStatus st;
    auto open = [&](vxioeCallContext *c, vxmkStatus *s) {
        ctxSink.clear();
        argSink.clear();
        fallback.clear();
        EXPECT_EQ(e->open(e, missing.data(), int64_t(missing.size()), &o, nullptr, s, nullptr, &st, c),
                  nullptr);
        EXPECT_EQ(st, VXIOE_E_NOTFOUND);
    };
    ctx.sink = ctxSink.get();
    open(&ctx, argSink.get());
    EXPECT_EQ(ctxSink.reports.size(), 1u);
    EXPECT_TRUE(argSink.reports.empty() && fallback.reports.empty());
    ctx.sink = nullptr;
    open(&ctx, argSink.get());
    EXPECT_TRUE(reported(argSink, VXIOE_E_NOTFOUND, missing));
    EXPECT_TRUE(ctxSink.reports.empty() && fallback.reports.empty());
    open(nullptr, nullptr);
    EXPECT_TRUE(reported(fallback, VXIOE_E_NOTFOUND, missing));
    o.fallbackSink = nullptr;
    open(nullptr, nullptr);
    EXPECT_TRUE(ctxSink.reports.empty() && argSink.reports.empty() && fallback.reports.empty());
}

TEST(VxioeOpen, QuietNotFound) {
    TempDir d;
    vxStatus st;
    Ctx quiet(VXIOE_CTX_QUIET_NOTFOUND);
    EXPECT_EQ(openFile(d / "missing", options(VXIOE_MODE_INPUT), &st, &quiet), nullptr);
    EXPECT_EQ(st, VXIOE_E_NOTFOUND);
    EXPECT_TRUE(quiet.sink.reports.empty());
    Ctx loud;
    EXPECT_EQ(openFile(d / "missing", options(VXIOE_MODE_INPUT), &st, &loud), nullptr);
    EXPECT_TRUE(reported(loud.sink, VXIOE_E_NOTFOUND, nameOf(d / "missing")));
}

// A path of n characters under d (components short enough for the system).
std::string pathOfLength(const TempDir &d, size_t n) {
    std::string p = d.path + "/" + std::string(100, 'd');
    mkdir(p.c_str(), 0755);
    p += "/";
    p += std::string(n - p.size(), 'f');
    return p;
}

TEST(VxioeOpen, NameLengthLimit) {
    TempDir d;
    std::string p260 = pathOfLength(d, 260), p261 = pathOfLength(d, 261);
    ASSERT_EQ(p260.size(), 260u);
    vxStatus st;
    Ctx ok;
    vxioeFile *f = openFile(p260, options(VXIOE_MODE_OUTPUT), &st, &ok);
    ASSERT_NE(f, nullptr) << std::hex << st;
    EXPECT_EQ(f->attributes.nameLength, 260u);
    EXPECT_EQ(std::u16string(f->attributes.name, 260), nameOf(p260));
    f->close(f);
    Ctx bad;
    EXPECT_EQ(openFile(p261, options(VXIOE_MODE_OUTPUT), &st, &bad), nullptr);
    EXPECT_EQ(st, VXIOE_E_TOOLONG);
    EXPECT_TRUE(reported(bad.sink, VXIOE_E_TOOLONG, nameOf(p261.substr(0, 260))));
    EXPECT_FALSE(exists(p261));
}

TEST(VxioeOpen, AttributesAndAdjustments) {
    TempDir d;
    vxStatus st;
    Ctx ctx;
    vxioeOpenOptions o = options(VXIOE_MODE_UPDATE, 1, 512);
    o.optionFlag = 1;
    o.shareMode = 2;
    o.fileEncoding = 20;
    o.sessionEncoding = 25;
    std::u16string second = u"second name longer than thirty-two characters";
    std::memcpy(o.secondName, second.data(), 64);
    o.secondNameLength = int32_t(second.size());
    vxioeFile *f = openFile(d / "a", o, &st, &ctx);
    ASSERT_NE(f, nullptr) << std::hex << st;
    EXPECT_STREQ(f->typeName, "test file");
    EXPECT_EQ(f->attributes.mode, VXIOE_MODE_UPDATE);
    EXPECT_EQ(f->attributes.sequential, 0u);  // update never buffers
    EXPECT_EQ(f->attributes.recordLength, 512u);
    EXPECT_EQ(f->attributes.recordFormat, VXIOE_RECFM_BINARY);
    EXPECT_EQ(f->attributes.optionFlag, 1u);
    EXPECT_EQ(f->attributes.shareMode, 2u);
    EXPECT_EQ(f->attributes.secondNameLength, 32);
    EXPECT_EQ(std::u16string(f->attributes.secondName, 32), second.substr(0, 32));
    EXPECT_EQ(f->attributes.instance, engine());
    EXPECT_EQ(vxStatus(f->streamGetEncoding(f)), 0u);  // binary records never convert
    // Lines and encodings belong to text records.
    char16_t *line = nullptr;
    uint64_t got = 7;
    EXPECT_EQ(f->streamReadLine(f, &line, 10, &got), 0x803fc068u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(f->streamWriteLine(f, u"x", 1, nullptr), 0x803fc069u);
    int32_t old = -1;
    EXPECT_EQ(f->streamSetEncoding(f, 20, &old, nullptr), VX_E_NOTAVAIL);
    EXPECT_EQ(old, 0);
    EXPECT_EQ(f->reserved20(f), VXIOE_E_NOTAVAIL);
    EXPECT_EQ(f->reserved21(f), VXIOE_E_NOTAVAIL);
    uint64_t from = 12345, to = 0;
    EXPECT_EQ(f->positionToToken(f, &from, &to), VX_OK);
    EXPECT_EQ(to, 12345u);
    EXPECT_EQ(f->tokenToPosition(f, &to, &from), VX_OK);
    EXPECT_EQ(from, 12345u);
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(engine()->open(engine(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, &st, nullptr), nullptr);
}

TEST(VxioeOpen, OutputCreatesTruncatesOrRefusesAnExistingFile) {
    TempDir d;
    std::string path = d / "out";
    writeFile(path, "old content");
    vxStatus st;
    Ctx ctx;
    vxioeOpenOptions o = options(VXIOE_MODE_OUTPUT);
    o.flags = VXIOE_OPEN_NEW;
    EXPECT_EQ(openFile(path, o, &st, &ctx), nullptr);
    EXPECT_EQ(st, VXIOE_E_EXISTS);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_EXISTS, nameOf(path)));
    EXPECT_EQ(readFile(path), "old content");
    vxioeFile *f = openFile(path, options(VXIOE_MODE_OUTPUT), &st, &ctx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(readFile(path), "");
}

TEST(VxioeOpen, AppendStartsAtTheEndAndCreatesMissingFiles) {
    TempDir d;
    writeFile(d / "log", "12345");
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "log", options(VXIOE_MODE_APPEND), &st, &ctx);
    ASSERT_NE(f, nullptr);
    int64_t pos = -1;
    EXPECT_EQ(f->tell(f, &pos, &ctx), VX_OK);
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(f->write(f, "678", 3, nullptr, nullptr, &ctx), VX_OK);
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(readFile(d / "log"), "12345678");
    f = openFile(d / "new", options(VXIOE_MODE_APPEND), &st, &ctx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->tell(f, &pos, &ctx), VX_OK);
    EXPECT_EQ(pos, 0);
    f->close(f);
    EXPECT_TRUE(exists(d / "new"));
    EXPECT_TRUE(ctx.sink.reports.empty());
}

struct FailingOpen {
    const char *what;
    uint32_t mode;
    vxStatus status;
};

void PrintTo(const FailingOpen &c, std::ostream *os) { *os << c.what; }

class VxioeOpenFailures : public ::testing::TestWithParam<FailingOpen> {};

// A directory opened as a file, in every mode.
TEST_P(VxioeOpenFailures, DirectoryAsFile) {
    TempDir d;
    std::string dir = d / "sub";
    mkdir(dir.c_str(), 0755);
    auto before = snapshot(d.path);
    vxStatus st;
    Ctx ctx;
    EXPECT_EQ(openFile(dir, options(GetParam().mode), &st, &ctx), nullptr);
    EXPECT_EQ(st, VXIOE_E_NOTDIR);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NOTDIR, nameOf(dir)));
    EXPECT_EQ(snapshot(d.path), before);
}

// Access denied for an unprivileged caller: a root-only file to read, a
// read-only file to write, a folder it may not write into.
TEST_P(VxioeOpenFailures, AccessDenied) {
    TempDir d;
    writeFile(d / "secret", "s", 0600);
    writeFile(d / "readonly", "r", 0444);
    std::string locked = d / "locked";
    mkdir(locked.c_str(), 0755);
    auto before = snapshot(d.path);
    std::string target = GetParam().mode == VXIOE_MODE_INPUT ? d / "secret"
                         : GetParam().mode == VXIOE_MODE_OUTPUT ? locked + "/new"
                                                                : d / "readonly";
    vxStatus st;
    Ctx ctx;
    {
        AsNobody nobody;
        EXPECT_EQ(openFile(target, options(GetParam().mode), &st, &ctx), nullptr);
    }
    EXPECT_EQ(st, VXIOE_E_ACCESS);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_ACCESS, nameOf(target)));
    EXPECT_EQ(snapshot(d.path), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, VxioeOpenFailures,
                         ::testing::Values(FailingOpen{"input", VXIOE_MODE_INPUT, 0},
                                           FailingOpen{"output", VXIOE_MODE_OUTPUT, 0},
                                           FailingOpen{"append", VXIOE_MODE_APPEND, 0},
                                           FailingOpen{"update", VXIOE_MODE_UPDATE, 0}));

// ---- share modes as advisory locks ---------------------------------------------------
struct ShareCase {
    uint32_t firstMode, firstShare, secondMode, secondShare;
    bool secondOpens;
};

void PrintTo(const ShareCase &c, std::ostream *os) {
    *os << "mode" << c.firstMode << "share" << c.firstShare << "_then_mode" << c.secondMode << "share"
        << c.secondShare;
}

class VxioeShare : public ::testing::TestWithParam<ShareCase> {};

TEST_P(VxioeShare, SecondOpen) {
    TempDir d;
    writeFile(d / "f", "data");
    const ShareCase &c = GetParam();
    vxStatus st;
    Ctx ctx;
    vxioeOpenOptions a = options(c.firstMode), b = options(c.secondMode);
    a.shareMode = c.firstShare;
    b.shareMode = c.secondShare;
    vxioeFile *first = openFile(d / "f", a, &st, &ctx);
    ASSERT_NE(first, nullptr);
    vxioeFile *second = openFile(d / "f", b, &st, &ctx);
    if (c.secondOpens) {
        ASSERT_NE(second, nullptr) << std::hex << st;
        EXPECT_TRUE(ctx.sink.reports.empty());
        second->close(second);
    } else {
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(st, VXIOE_E_SHARING);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_SHARING, nameOf(d / "f")));
    }
    first->close(first);
    bool truncated = c.firstMode == VXIOE_MODE_OUTPUT || (c.secondOpens && c.secondMode == VXIOE_MODE_OUTPUT);
    EXPECT_EQ(readFile(d / "f"), truncated ? "" : "data");
}

INSTANTIATE_TEST_SUITE_P(
    Locks, VxioeShare,
    ::testing::Values(
        ShareCase{VXIOE_MODE_INPUT, 0, VXIOE_MODE_INPUT, 0, true},     // readers share
        ShareCase{VXIOE_MODE_INPUT, 4, VXIOE_MODE_INPUT, 4, true},
        ShareCase{VXIOE_MODE_INPUT, 0, VXIOE_MODE_OUTPUT, 0, false},   // a writer waits for readers
        ShareCase{VXIOE_MODE_OUTPUT, 0, VXIOE_MODE_INPUT, 0, false},   // exclusive by default
        ShareCase{VXIOE_MODE_OUTPUT, 0, VXIOE_MODE_OUTPUT, 0, false},
        ShareCase{VXIOE_MODE_UPDATE, 1, VXIOE_MODE_INPUT, 4, true},    // shared both ways
        ShareCase{VXIOE_MODE_INPUT, 3, VXIOE_MODE_INPUT, 0, false}));  // exclusive reader

TEST(VxioeOpen, OutputLockIsHeldBeforeTruncating) {
    TempDir d;
    writeFile(d / "f", "keep me");
    int fd = open((d / "f").c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // another program's lock
    vxStatus st;
    Ctx ctx;
    EXPECT_EQ(openFile(d / "f", options(VXIOE_MODE_OUTPUT), &st, &ctx), nullptr);
    EXPECT_EQ(st, VXIOE_E_SHARING);
    EXPECT_EQ(readFile(d / "f"), "keep me");
    close(fd);
}

// ---- close ----------------------------------------------------------------------------------
TEST(VxioeClose, DeleteOnCloseRemovesTheFileOpened) {
    TempDir d;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    vxStatus st;
    Ctx ctx;
    vxioeOpenOptions o = options(VXIOE_MODE_OUTPUT, 1);
    o.flags = VXIOE_OPEN_DELETE;
    vxioeFile *f = openFile(std::string("scratch"), o, &st, &ctx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->write(f, "x", 1, nullptr, nullptr, &ctx), VX_OK);
    // The relative name means the folder of the open, wherever we are now.
    TempDir elsewhere;
    writeFile(elsewhere / "scratch", "bystander");
    ASSERT_EQ(chdir(elsewhere.path.c_str()), 0);
    EXPECT_TRUE(exists(d / "scratch"));
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_FALSE(exists(d / "scratch"));
    EXPECT_EQ(readFile(elsewhere / "scratch"), "bystander");
    ASSERT_EQ(chdir(cwd), 0);

    // A delete that fails becomes the close status.
    f = openFile(d / "gone", o, &st, &ctx);
    ASSERT_NE(f, nullptr);
    unlink((d / "gone").c_str());
    EXPECT_EQ(f->close(f), VXIOE_E_NOTFOUND);
}

TEST(VxioeClose, NoHandle) {
    vxStatus st;
    Ctx ctx;
    TempDir d;
    vxioeFile *f = openFile(d / "x", options(VXIOE_MODE_OUTPUT), &st, &ctx);
    ASSERT_NE(f, nullptr);
    auto close = f->close;
    EXPECT_EQ(close(f), VX_OK);
    EXPECT_EQ(close(nullptr), VXIOE_E_NOHANDLE);
}

// ---- file tracking and byte counts ---------------------------------------------------------
struct FakeTracker {
    vxmkFileTracker tracker{};
    static inline int opens = 0, closes = 0;
    static inline uint64_t read = 0, written = 0;
    static inline vxStatus refuseWith = 0;
    static inline bool refuse = false;
    static inline std::u16string lastName;
    static inline uint32_t lastAccess = 0, lastShare = 0;
    vxmkFileTracker *saved;
    FakeTracker() {
        opens = closes = 0;
        read = written = 0;
        refuse = false;
        refuseWith = 0;
        tracker.trackOpen = [](vxmkFileTracker *, const vxmkTrackRecord *rec, int32_t,
                               vxmkStatus *, vxStatus *status) -> vxmkTrackedFile * {
            lastName.assign(rec->name, rec->nameLength);
            lastAccess = rec->desiredAccess;
            lastShare = rec->shareMode;
            if (refuse) {
                *status = refuseWith;
                return nullptr;
            }
            ++opens;
            *status = VX_OK;
            static int token;
            return reinterpret_cast<vxmkTrackedFile *>(&token);
        };
        tracker.counts = [](vxmkTrackedFile *, uint64_t r, uint64_t w) -> vxStatus {
            read += r;
            written += w;
            return VX_OK;
        };
        tracker.close = [](vxmkTrackedFile *) -> vxStatus {
            ++closes;
            return VX_OK;
        };
        saved = vxtest::kernel()->kernelFileTracker;
        vxtest::kernel()->kernelFileTracker = &tracker;
    }
    ~FakeTracker() { vxtest::kernel()->kernelFileTracker = saved; }
};

TEST(VxioeTracker, EveryOpenIsTrackedAndClosed) {
    FakeTracker t;
    TempDir d;
    vxStatus st;
    Ctx ctx;
    vxioeOpenOptions o = options(VXIOE_MODE_INPUT);
    o.shareMode = 4;
    writeFile(d / "f", "abc");
    vxioeFile *f = openFile(d / "f", o, &st, &ctx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(FakeTracker::opens, 1);
    EXPECT_EQ(FakeTracker::lastName, nameOf(d / "f"));
    EXPECT_EQ(FakeTracker::lastAccess, 0x80000000u);
    EXPECT_EQ(FakeTracker::lastShare, 3u);
    f->close(f);
    EXPECT_EQ(FakeTracker::closes, 1);
}

TEST(VxioeTracker, ATrackerThatRefusesFailsTheOpenWithAStatus) {
    FakeTracker t;
    TempDir d;
    writeFile(d / "f", "abc");
    for (vxStatus given : {vxStatus(0), vxStatus(0x803fc009u)}) {
        FakeTracker::refuse = true;
        FakeTracker::refuseWith = given;
        vxStatus st = 0;
        Ctx ctx;
        EXPECT_EQ(openFile(d / "f", options(VXIOE_MODE_INPUT), &st, &ctx), nullptr);
        vxStatus want = given ? given : VXIOE_E_RESOURCE;
        EXPECT_EQ(st, want);
        EXPECT_TRUE(reported(ctx.sink, want, nameOf(d / "f")));
        // The descriptor went with the failed open: the file can be locked at once.
        int fd = open((d / "f").c_str(), O_RDONLY);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        close(fd);
    }
}

TEST(VxioeTracker, FileHookSeesTheFullPath) {
    static std::u16string seen;
    seen.clear();
    vxmkKernel *k = vxtest::kernel();
    auto saved = k->kernelFileHook;
    k->kernelFileHook = [](vxmkKernel *, const char16_t *path, uint64_t length) -> vxStatus {
        seen.assign(path, length);
        return VX_OK;
    };
    TempDir d;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(std::string("./sub/../hooked"), options(VXIOE_MODE_OUTPUT), &st, &ctx);
    ASSERT_EQ(chdir(cwd), 0);
    k->kernelFileHook = saved;
    ASSERT_NE(f, nullptr) << std::hex << st;
    f->close(f);
    EXPECT_EQ(seen, nameOf(d / "hooked"));
}

struct CountCase {
    int32_t kernelMode;
    const char *env;  // none: unset
    bool counted;
};

void PrintTo(const CountCase &c, std::ostream *os) {
    *os << "kernelMode" << c.kernelMode << "_env_" << (c.env ? c.env : "unset");
}

class VxioeByteCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(VxioeByteCounts, Switch) {
    FakeTracker t;
    const CountCase &c = GetParam();
    vxmkKernel *k = vxtest::kernel();
    int32_t savedMode = k->kernelByteCountMode;
    k->kernelByteCountMode = c.kernelMode;
    if (c.env) setenv("KIV_IO_BYTECOUNTS", c.env, 1);
    else unsetenv("KIV_IO_BYTECOUNTS");
    TempDir d;
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_UPDATE), &st, &ctx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->write(f, "hello", 5, nullptr, nullptr, &ctx), VX_OK);
    int64_t zero = 0;
    void *rec = nullptr;
    uint64_t len = 5;
    EXPECT_EQ(f->read(f, &rec, &len, nullptr, &zero, &ctx), VX_OK);
    f->close(f);
    k->kernelByteCountMode = savedMode;
    unsetenv("KIV_IO_BYTECOUNTS");
    EXPECT_EQ(FakeTracker::written, c.counted ? 5u : 0u);
    EXPECT_EQ(FakeTracker::read, c.counted ? 5u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, VxioeByteCounts,
                         ::testing::Values(CountCase{0, nullptr, false}, CountCase{0, "4", true},
                                           CountCase{0, "0", true}, CountCase{0, "12", true},
                                           CountCase{0, "1", false}, CountCase{0, "2", false},
                                           CountCase{0, "abc", false}, CountCase{0, "123456789", true},
                                           CountCase{2, nullptr, true}, CountCase{4, "1", true},
                                           CountCase{1, "4", false}, CountCase{3, "0", false}));

}  // namespace
