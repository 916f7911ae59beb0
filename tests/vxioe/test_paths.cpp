// Full paths, known folders, environment references, splitting, temporary
// names and the lockdown check.
#include <cstring>
#include <regex>

#include "fixture.h"
#include "internal.h"

using namespace vxioetest;

namespace {

// Working folder that relative names are expected to resolve against. Returns an empty string when
// getcwd fails, which it does if the path needs more than 4096 bytes including the terminator.
std::string cwd() {
    char b[4096];
    return getcwd(b, sizeof b) ? b : "";
}

// The event-log records the engine writes (the writer is swapped in).
struct EventLog {
    // Static because the lambda set as writeEvent captures nothing and so can reach only static
    // members. The constructor therefore clears both vectors, or records of an earlier test would
    // show up in the next one.
    static inline std::vector<std::string> records;
    static inline std::vector<std::string> sources;
    vxioeSystemCalls saved;
    EventLog() {
        records.clear();
        sources.clear();
        // The whole call table is copied before one entry is replaced, and the destructor copies
        // it back. The engine is shared by the tests, so a replaced writer left in place would
        // outlive this object.
        saved = *engine()->system;
        engine()->system->writeEvent = [](const char *source, int32_t type, const char *text,
                                          uint64_t length) -> int {
            EXPECT_EQ(type, 1);
            sources.push_back(source);
            // Built from pointer and length, so the text need not end in a zero.
            records.emplace_back(text, length);
            return 1;
        };
    }
    ~EventLog() { *engine()->system = saved; }
};

// HOME and the XDG folders of a test.
struct Home {
    TempDir dir;
    std::string saved;
    // Tells an unset HOME from one set to an empty string, so that the destructor unsets the
    // variable in the first case and restores the empty value in the second.
    bool had;
    Home() {
        const char *h = getenv("HOME");
        had = h != nullptr;
        if (h) saved = h;
        setenv("HOME", dir.path.c_str(), 1);
        // Without this variable the configuration is looked up in .config under HOME, which is
        // where KnownFolders writes its user-dirs.dirs.
        unsetenv("XDG_CONFIG_HOME");
    }
    ~Home() {
        if (had) setenv("HOME", saved.c_str(), 1);
        else unsetenv("HOME");
    }
};

// A copy of the outcome that owns its text. On failure path stays empty, so a comparison with the
// expected path fails as well.
struct PathResult {
    vxStatus status;
    std::u16string path;
};

// Calls the engine's fullPath and checks its ownership contract on each call. A null base, name or
// ext is passed as a null pointer with length 0, meaning the part is absent, which is not the same
// as a part made of blanks. On success the buffer is copied and then given back through freePath;
// on failure the out pointer must still be null.
PathResult fullPath(const std::u16string *base, const std::u16string *name,
                    const std::u16string *ext, vxioeCallContext *ctx) {
    vxioeInstance *e = engine();
    char16_t *out = nullptr;
    int64_t len = 0;
    vxStatus st = e->fullPath(e, base ? base->data() : nullptr, base ? int64_t(base->size()) : 0,
                              name ? name->data() : nullptr, name ? int64_t(name->size()) : 0,
                              ext ? ext->data() : nullptr, ext ? int64_t(ext->size()) : 0, &out, &len, ctx);
    PathResult r{st, {}};
    if (st == VX_OK) {
        EXPECT_NE(out, nullptr);
        // The terminator lies just past the reported length and is not counted in it.
        EXPECT_EQ(out[len], 0);  // terminated
        r.path.assign(out, uint64_t(len));
        EXPECT_EQ(e->freePath(e, out, ctx), VX_OK);
    } else {
        EXPECT_EQ(out, nullptr);
    }
    return r;
}

PathResult fullPathOf(const std::string &base, vxioeCallContext *ctx) {
    std::u16string b = U(base);
    return fullPath(&b, nullptr, nullptr, ctx);
}

TEST(VxioeFullPath, Joins) {
    Ctx ctx;
    // The blanks after "dir" are dropped before joining, then "/" goes before the name and "."
    // before the extension.
    std::u16string base = u"/data/dir   ", name = u"a", ext = u"txt";
    EXPECT_EQ(fullPath(&base, &name, &ext, &ctx).path, u"/data/dir/a.txt");
    name = u"..";
    std::u16string a = u"/a";
    EXPECT_EQ(fullPath(&a, &name, nullptr, &ctx).path, u"/a/..");  // a name of ".." is kept as it is
    // Here "." vanishes, ".." takes "y" away, the double slash collapses and the last slash goes,
    // leaving x/z/w below the working folder. Unlike a name of "..", dots inside the base are
    // resolved.
    std::u16string rel = u"x/./y/../z//w/";
    EXPECT_EQ(fullPath(&rel, nullptr, nullptr, &ctx).path, U(cwd()) + u"/x/z/w");
    EXPECT_EQ(fullPath(nullptr, nullptr, nullptr, &ctx).path, U(cwd()));
    std::u16string root = u"/";
    EXPECT_EQ(fullPath(&root, nullptr, nullptr, &ctx).path, u"/");
    // Two steps up from /a/b end at the root, which keeps its single slash.
    std::u16string up = u"/a/b/../..";
    EXPECT_EQ(fullPath(&up, nullptr, nullptr, &ctx).path, u"/");
    EXPECT_TRUE(ctx.sink.reports.empty());
}

TEST(VxioeFullPath, Limits) {
    // The limit is 260 characters. base261 exceeds it by one on its own. base255 (a slash and 254
    // letters) fits, but a separator and the 10 letters of name10 bring it to 266.
    std::u16string base261(261, u'b'), base255 = u"/" + std::u16string(254, u'b'),
        name10(10, u'n');
    Ctx c1;
    EXPECT_EQ(fullPath(&base261, nullptr, nullptr, &c1).status, VXIOE_E_NONAME);
    // A base that is too long counts as a bad name, and the report carries just its first 260
    // characters.
    EXPECT_TRUE(reported(c1.sink, VXIOE_E_NONAME, base261.substr(0, 260)));
    Ctx c2;
    EXPECT_EQ(fullPath(&base255, &name10, nullptr, &c2).status, VXIOE_E_TOOLONG);
    // When the joined path is too long, the report names the part being added, not the base.
    EXPECT_TRUE(reported(c2.sink, VXIOE_E_TOOLONG, name10));
    // Trailing blanks do not count.
    std::u16string padded = u"/" + std::u16string(259, u'p') + u"     ";
    // padded has 265 characters, of which 260 remain once the blanks are trimmed, exactly the
    // limit.
    Ctx c3;
    EXPECT_EQ(fullPath(&padded, nullptr, nullptr, &c3).status, VX_OK);
    // An expansion that outgrows the limit.
    setenv("VXIOE_TEST_LONG", std::string(300, 'L').c_str(), 1);
    Ctx c4;
    // The text as given has 18 characters; it becomes 301 after expansion, so the length must be
    // checked again at that point.
    EXPECT_EQ(fullPathOf("/%VXIOE_TEST_LONG%", &c4).status, VXIOE_E_TOOLONG);
    EXPECT_TRUE(reportedCode(c4.sink, VXIOE_E_TOOLONG));
    unsetenv("VXIOE_TEST_LONG");
    Ctx c5;
    std::u16string blanks = u"   ";
    // A base of blanks trims to nothing and is an error, whereas a null base means the working
    // folder.
    EXPECT_EQ(fullPath(&blanks, nullptr, nullptr, &c5).status, VXIOE_E_NONAME);
    EXPECT_TRUE(reported(c5.sink, VXIOE_E_NONAME, u""));
}

TEST(VxioeFullPath, EnvironmentReferences) {
    TempDir d;
    setenv("VXIOE_TEST_DIR", d.path.c_str(), 1);
    unsetenv("VXIOE_TEST_UNSET");
    Ctx ctx;
    // The "!" form runs up to the next slash, the "%" form up to the closing percent sign. Both
    // are expanded before ".." is resolved, as the next case shows.
    EXPECT_EQ(fullPathOf("!VXIOE_TEST_DIR/f", &ctx).path, U(d.path + "/f"));
    EXPECT_EQ(fullPathOf("%VXIOE_TEST_DIR%/g/../h", &ctx).path, U(d.path + "/h"));
    // The value itself starts with a slash, so the expansion gives "/x//..." and the doubled slash
    // has to collapse. Text after the closing percent sign is attached directly.
    EXPECT_EQ(fullPathOf("/x/%VXIOE_TEST_DIR%y", &ctx).path, U("/x" + d.path + "y"));
    // A reference to an unset variable stays as it stands.
    EXPECT_EQ(fullPathOf("!VXIOE_TEST_UNSET/f", &ctx).path, u"%VXIOE_TEST_UNSET%/f");
    EXPECT_EQ(fullPathOf("%VXIOE_TEST_UNSET%/f", &ctx).path, u"%VXIOE_TEST_UNSET%/f");
    // A single percent sign opens no reference and is ordinary text.
    EXPECT_EQ(fullPathOf("/a/100%/b", &ctx).path, u"/a/100%/b");
    // A file whose name begins with "!" wins over the variable of that name.
    std::string here = cwd();
    // The literal names are relative, so both lookups have to run while the working folder is
    // d.path. Their results are kept and compared after the change back.
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    writeFile(d / "!VXIOE_TEST_DIR", "literal");
    mkdir((d / "!VXIOE_TEST_DIR2").c_str(), 0755);
    PathResult lit = fullPathOf("!VXIOE_TEST_DIR", &ctx);
    // The first component exists as a folder, so it is taken literally; ".." then removes it and
    // leaves the file of the first lookup.
    PathResult sub = fullPathOf("!VXIOE_TEST_DIR2/../!VXIOE_TEST_DIR", &ctx);
    ASSERT_EQ(chdir(here.c_str()), 0);
    EXPECT_EQ(lit.path, U(d / "!VXIOE_TEST_DIR"));
    EXPECT_EQ(sub.path, U(d / "!VXIOE_TEST_DIR"));
    EXPECT_TRUE(ctx.sink.reports.empty());
    unsetenv("VXIOE_TEST_DIR");
}

TEST(VxioeFullPath, KnownFolders) {
    Home home;
    EventLog log;
    Ctx ctx;
    std::string h = home.dir.path;
    EXPECT_EQ(fullPathOf("?FOLDERID_Profile/x", &ctx).path, U(h + "/x"));
    EXPECT_EQ(fullPathOf("?FOLDERID_Documents/x", &ctx).path, U(h + "/Documents/x"));
    // Folder names match regardless of case.
    EXPECT_EQ(fullPathOf("?folderid_documents/x", &ctx).path, U(h + "/Documents/x"));
    EXPECT_TRUE(exists(h + "/Documents"));  // made on first use
    EXPECT_EQ(fullPathOf("?FOLDERID_Downloads", &ctx).path, U(h + "/Downloads"));
    // The XDG configuration moves the user folders.
    mkdir((h + "/.config").c_str(), 0755);
    // Documents was already resolved above to the default folder, so the next lookup also shows
    // that a changed configuration is picked up. $HOME in a value is expanded, and the path for
    // music is normalised.
    writeFile(h + "/.config/user-dirs.dirs",
              "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\nXDG_MUSIC_DIR=\"/srv/../srv/music\"\n");
    EXPECT_EQ(fullPathOf("?FOLDERID_Documents/x", &ctx).path, U(h + "/Papers/x"));
    EXPECT_EQ(fullPathOf("?FOLDERID_Music", &ctx).path, u"/srv/music");
    EXPECT_TRUE(ctx.sink.reports.empty());
    EXPECT_TRUE(log.records.empty());

    // Not in the table (its row is spelled FOLDERID_SyncManagerFolde).
    Ctx c1;
    EXPECT_EQ(fullPathOf("?FOLDERID_SyncManagerFolder/x", &c1).status, VXIOE_E_NONAME);
    EXPECT_TRUE(reported(c1.sink, VXIOE_E_NONAME, u"?FOLDERID_SyncManagerFolder/x"));
    // An unknown folder name is reported to the caller only. The event log stays empty, which sets
    // this case apart from the next one.
    EXPECT_TRUE(log.records.empty());
    // In the table, but not present on this system: an event-log record too.
    Ctx c2;
    EXPECT_EQ(fullPathOf("?FOLDERID_Fonts/x", &c2).status, VXIOE_E_NONAME);
    EXPECT_TRUE(reported(c2.sink, VXIOE_E_NONAME, u"?FOLDERID_Fonts/x"));
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.sources[0], "KIV_VX_UTIL");
    EXPECT_EQ(log.records[0], "nqoscsidl: KNOWNFOLDERID FOLDERID_Fonts is not present on the system");
}

// The extension starts after the last dot, so "report.tar.gz" gives "report.tar" and "gz". A dot
// that is the first or last character of the file name starts no extension. A path ending in a
// slash has a directory and no file name, and the root is its own directory.
TEST(VxioeSplitPath, Table) {
    struct Case {
        const char16_t *path;
        const char16_t *dir, *file, *base, *ext;  // none: not set
    } cases[] = {
        {u"/data/report.tar.gz", u"/data", u"report.tar.gz", u"report.tar", u"gz"},
        {u".profile", nullptr, u".profile", u".profile", nullptr},
        {u"/x", u"/", u"x", u"x", nullptr},
        {u"/a/b/", u"/a/b", nullptr, nullptr, nullptr},
        {u"name.", nullptr, u"name.", u"name.", nullptr},
        {u"rel/a.b", u"rel", u"a.b", u"a", u"b"},
        {u"/", u"/", nullptr, nullptr, nullptr},
    };
    vxioeInstance *e = engine();
    for (const Case &c : cases) {
        char16_t *dir, *file, *base, *ext;
        int64_t dl, fl, bl, el;
        std::u16string p = c.path;
        Ctx ctx;
        ASSERT_EQ(e->splitPath(e, p.data(), int64_t(p.size()), &dir, &dl, &file, &fl, &base, &bl, &ext,
                               &el, &ctx),
                  VX_OK);
        // The fatal assertion returns from this lambda only, so the remaining parts of the case
        // are still checked and the buffers are still released.
        auto check = [&](const char16_t *want, char16_t *got, int64_t len, const char *what) {
            if (!want) {
                EXPECT_EQ(got, nullptr) << what << " of " << vxtest::u8(p);
            } else {
                ASSERT_NE(got, nullptr) << what << " of " << vxtest::u8(p);
                EXPECT_EQ(std::u16string(got, uint64_t(len)), want) << what << " of " << vxtest::u8(p);
            }
        };
        check(c.dir, dir, dl, "directory");
        check(c.file, file, fl, "file name");
        check(c.base, base, bl, "base name");
        check(c.ext, ext, el, "extension");
        // Releases all four parts in one call, with null for those that were not set.
        EXPECT_EQ(e->free(e, dir, file, base, ext), VX_OK);
    }
    Ctx ctx;
    char16_t *dir;
    int64_t dl;
    // The length decides: with 0 there is no name, even though the pointer refers to text.
    EXPECT_EQ(e->splitPath(e, u"x", 0, &dir, &dl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ctx),
              VXIOE_E_NONAME);
    // The function is reached through e, but the instance handed to it is null, and that must be
    // answered with a status.
    EXPECT_EQ(e->splitPath(nullptr, u"x", 1, &dir, &dl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           &ctx),
              VXIOE_E_NOHANDLE);
}

TEST(VxioeTempName, Forms) {
    vxioeInstance *e = engine();
    TempDir d;
    std::u16string dir = nameOf(d.path);
    // Returns the generated name as bytes, or an empty string when the engine gave none. The text
    // is copied before freePath2 releases the buffer.
    auto make = [&](vxioeTempNameRequest &r, Ctx &ctx, vxStatus *st) {
        char16_t *p = nullptr;
        int64_t len = 0;
        *st = e->tempName(e, dir.data(), int64_t(dir.size()), &r, &p, &len, &ctx);
        std::u16string out = p ? std::u16string(p, uint64_t(len)) : std::u16string();
        if (p) e->freePath2(e, p, &ctx);
        return vxtest::u8(out);
    };
    char pidHex[16];
    // Only the low 16 bits of the process id go into the short forms. Process 70000 is 0x11170 and
    // gives "1170", while the host form below uses eight digits, "00011170".
    std::snprintf(pidHex, sizeof pidHex, "%04X", unsigned(getpid() & 0xffff));
    vxioeTempNameRequest r{};
    r.prefix = u"KIV";
    r.prefixLength = 3;
    r.flags = VXIOE_TEMP_NO_EXTENSION;
    Ctx ctx;
    vxStatus st;
    std::string a = make(r, ctx, &st), b = make(r, ctx, &st);
    EXPECT_EQ(st, VX_OK);
    std::regex plain(d.path + "/KIV" + pidHex + "[0-9A-F]{6}");
    EXPECT_TRUE(std::regex_match(a, plain)) << a;
    EXPECT_TRUE(std::regex_match(b, plain)) << b;
    // Both names share folder, prefix and process id, so the six hex digits must differ between
    // calls.
    EXPECT_NE(a, b);
    r.flags = VXIOE_TEMP_EXTENSION;
    r.extension = u"tmp";
    r.extensionLength = 3;
    EXPECT_TRUE(std::regex_match(make(r, ctx, &st), std::regex(d.path + "/KIV" + pidHex + "[0-9A-F]{6}\\.tmp")));
    // The extension is still set in the request, yet the host form does not use it.
    r.flags = VXIOE_TEMP_HOST_FORM;
    char host[300] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the text even if the
    // host name is cut.
    gethostname(host, sizeof host - 1);
    char pid8[16];
    std::snprintf(pid8, sizeof pid8, "%08X", unsigned(getpid()));
    std::string hf = make(r, ctx, &st);
    EXPECT_TRUE(std::regex_match(hf, std::regex(d.path + "/KIV_util[0-9A-F]{4}" + pid8 + "_" + host))) << hf;
    EXPECT_TRUE(ctx.sink.reports.empty());
    // With no flag set no form is chosen, which is an error, not a default.
    r.flags = 0;
    EXPECT_EQ(make(r, ctx, &st), "");
    EXPECT_EQ(st, VXIOE_E_TEMPFORM);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_TEMPFORM, u""));
    Ctx c2;
    char16_t *p = nullptr;
    int64_t len;
    EXPECT_EQ(e->tempName(e, nullptr, 0, nullptr, &p, &len, &c2), VX_E_INVALID);
    EXPECT_TRUE(reported(c2.sink, VX_E_INVALID, u""));
}

// ---- the lockdown check ----------------------------------------------------------------------
using vxtest::Lockdown;

// Two sibling folders, one to be allowed and one to be refused, plus a link inside the allowed one
// that leads to the refused one. A check on the text of a path alone would let the link through.
struct LockdownTree {
    TempDir d;
    std::string allowed, refused;
    LockdownTree() {
        allowed = d / "allowed";
        refused = d / "refused";
        mkdir(allowed.c_str(), 0755);
        mkdir(refused.c_str(), 0755);
        writeFile(allowed + "/ok", "ok");
        writeFile(refused + "/secret", "secret");
        symlink(refused.c_str(), (allowed + "/link").c_str());
    }
};

TEST(VxioeLockdown, RefusesOnTheNormalisedAndResolvedPath) {
    LockdownTree t;
    // Declared after the tree and so destroyed before it: the lockdown ends first, then the
    // folders go.
    Lockdown lock(t.refused);
    struct Case {
        std::string name;
        bool refused;
    } cases[] = {
        {t.allowed + "/ok", false},
        {t.refused + "/secret", true},
        {t.allowed + "/../refused/secret", true},    // ".." cannot climb out of the check
        {t.allowed + "/./../refused//secret", true},
        {t.allowed + "/link/secret", true},          // a link into the refused folder
        {"%VXIOE_TEST_UNSET%/secret", true},         // an unresolved reference cannot be judged
    };
    // Done before the loop because the reference in the last case is resolved only when the file
    // is opened.
    unsetenv("VXIOE_TEST_UNSET");
    for (const Case &c : cases) {
        // Compared again after each open, to show that neither a refused nor an allowed open for
        // input changes the tree.
        auto before = snapshot(t.d.path);
        vxStatus st;
        Ctx ctx;
        vxioeFile *f = openFile(c.name, options(VXIOE_MODE_INPUT), &st, &ctx);
        if (c.refused) {
            EXPECT_EQ(f, nullptr) << c.name;
            EXPECT_EQ(st, VXIOE_E_ACCESS) << c.name;
            EXPECT_TRUE(ctx.sink.reports.empty()) << c.name;  // refusals are silent
        } else {
            ASSERT_NE(f, nullptr) << c.name;
            f->close(f);
        }
        EXPECT_EQ(snapshot(t.d.path), before);
    }
}

TEST(VxioeLockdown, GuardsEveryOperation) {
    LockdownTree t;
    Lockdown lock(t.refused);
    vxioeInstance *e = engine();
    auto before = snapshot(t.d.path);
    // escape lies below the allowed folder as text but normalises to the refused one. newDir does
    // not exist, so the check also has to work for targets yet to be created.
    std::u16string inside = nameOf(t.refused + "/secret"), escape = nameOf(t.allowed + "/../refused"),
                   ok = nameOf(t.allowed + "/ok"), newDir = nameOf(t.refused + "/new");
    Ctx ctx;
    EXPECT_EQ(e->remove(e, inside.data(), int64_t(inside.size()), 0, &ctx), VXIOE_E_ACCESS);
    EXPECT_EQ(e->remove(e, escape.data(), int64_t(escape.size()), VXIOE_DELETE_RECURSIVE, &ctx), VXIOE_E_ACCESS);
    EXPECT_EQ(e->makeDirectory(e, newDir.data(), int64_t(newDir.size()), &ctx), VXIOE_E_ACCESS);
    EXPECT_EQ(e->copy(e, inside.data(), int64_t(inside.size()), ok.data(), int64_t(ok.size()), &ctx), VXIOE_E_ACCESS);
    // Copy is tried in both directions, since source and target each need their own check. Here
    // the source is allowed and only the target is refused.
    EXPECT_EQ(e->copy(e, ok.data(), int64_t(ok.size()), newDir.data(), int64_t(newDir.size()), &ctx), VXIOE_E_ACCESS);
    EXPECT_EQ(e->rename(e, ok.data(), int64_t(ok.size()), newDir.data(), int64_t(newDir.size()), &ctx), VXIOE_E_ACCESS);
    vxStatus st;
    uint64_t count;
    EXPECT_EQ(e->directoryList(e, escape.data(), int64_t(escape.size()), 0, 0, &count, &st, &ctx), nullptr);
    EXPECT_EQ(st, VXIOE_E_ACCESS);
    EXPECT_EQ(e->openDirectory(e, escape.data(), int64_t(escape.size()), 0, nullptr, nullptr, nullptr, &st, &ctx),
              nullptr);
    EXPECT_EQ(st, VXIOE_E_ACCESS);
    EXPECT_TRUE(ctx.sink.reports.empty());
    // One comparison covers all the refused operations above, so it must come before the delete
    // that is allowed to succeed.
    EXPECT_EQ(snapshot(t.d.path), before);

    // A recursive delete of an allowed tree stops at a refused entry... here a
    // link that only names the refused folder is removed as a link.
    std::u16string allowed = nameOf(t.allowed);
    EXPECT_EQ(e->remove(e, allowed.data(), int64_t(allowed.size()), VXIOE_DELETE_RECURSIVE, &ctx), VX_OK);
    EXPECT_EQ(readFile(t.refused + "/secret"), "secret");
}

TEST(VxioeLockdown, CommandPipesAreRefusedWhileActive) {
    // The refused folder has nothing to do with the command, so the refusal can come only from the
    // lockdown being active.
    Lockdown lock("/nowhere");
    vxStatus st;
    Ctx ctx;
    EXPECT_EQ(openFile(std::u16string(u"cat /etc/passwd"), options(VXIOE_MODE_INPUT, 1, 80, 1, "CMDPIPE "), &st, &ctx),
              nullptr);
    EXPECT_EQ(st, VXIOE_E_ACCESS);
    EXPECT_TRUE(ctx.sink.reports.empty());
    // The command text was never handed to the check as a path.
    for (const auto &p : Lockdown::asked()) EXPECT_EQ(p.find(u"cat "), std::u16string::npos);
}

TEST(VxioeLockdown, InactiveLockdownRefusesNothing) {
    LockdownTree t;
    // Same folder, but with the lockdown switched off: the file opens, and the check is not even
    // asked.
    Lockdown lock(t.refused, false);
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(t.refused + "/secret", options(VXIOE_MODE_INPUT), &st, &ctx);
    ASSERT_NE(f, nullptr);
    f->close(f);
    EXPECT_TRUE(Lockdown::asked().empty());
}

// ---- the pure text helpers ----------------------------------------------------------------------
TEST(VxioeText, NamesRoundTripThroughBytes) {
    // Valid UTF-8 of one, two and four bytes, mixed with stray bytes, a lead byte without its
    // successor, an encoded surrogate and an overlong form. File names on Linux are plain bytes,
    // so each must come back unchanged.
    const std::string samples[] = {"plain", "caf\xc3\xa9", "bad\xff\xfe", "\x80", "lone\xc3",
                                   "\xed\xa0\x80surrogate", "\xf0\x9f\x98\x80 smile", "over\xc0\xaflong"};
    for (const std::string &s : samples) {
        std::u16string name = ioe::bytesToName(s);
        std::string back;
        ASSERT_TRUE(ioe::namesToBytes(name.data(), name.size(), back)) << s;
        EXPECT_EQ(back, s);
    }
    // A byte that is not valid UTF-8 is carried as 0xdc00 plus its value, so 0xff becomes 0xdcff.
    EXPECT_EQ(ioe::bytesToName(std::string("a\xff")), std::u16string(u"a\xdcff"));
    std::string out;
    // Three names with no byte form: a high surrogate without its partner, a low surrogate that
    // stands for no escaped byte (0x10 is plain ASCII and needs no escape), and a zero inside the
    // name, which would end a path early in system calls.
    const char16_t bad1[] = {u'a', 0xd800, u'b'}, bad2[] = {0xdc10}, nul[] = {u'a', 0, u'b'};
    EXPECT_FALSE(ioe::namesToBytes(bad1, 3, out));
    EXPECT_FALSE(ioe::namesToBytes(bad2, 1, out));
    EXPECT_FALSE(ioe::namesToBytes(nul, 3, out));
}

TEST(VxioeText, Normalise) {
    // Works on the text alone, so the folders need not exist. A ".." at the root stays at the
    // root.
    struct {
        const char16_t *in, *out;
    } cases[] = {{u"/a/b/../c", u"/a/c"}, {u"/../..", u"/"}, {u"//a//./b/", u"/a/b"},
                 {u"/allowed/..", u"/"}, {u"/a/b/c/../../d", u"/a/d"}, {u"/", u"/"}};
    for (auto &c : cases) EXPECT_EQ(ioe::normalisePath(c.in), c.out) << vxtest::u8(c.in);
}

TEST(VxioeText, MaskS3Secret) {
    // The secret runs from the first colon to the last "@" before the region, so it may itself
    // contain "/" or "@". The mask has four stars whatever the length. An "@" in the object key is
    // left alone, and text without an id and colon ahead of the "@" is returned unchanged.
    struct {
        const char16_t *in, *out;
    } cases[] = {
        {u"id:sec/ret+x@useast:/bucket/key", u"id:****@useast:/bucket/key"},
        {u"id:s@cret@useast:/b/k", u"id:****@useast:/b/k"},
        {u"id:secret@region:/bucket/key@with@ats", u"id:****@region:/bucket/key@with@ats"},
        {u"useast:/bucket/key", u"useast:/bucket/key"},
        {u"/bucket/a@b:c", u"/bucket/a@b:c"},
        {u"justkey@region:/b", u"justkey@region:/b"},
    };
    for (auto &c : cases) EXPECT_EQ(ioe::maskS3Secret(c.in), c.out) << vxtest::u8(c.in);
}

}  // namespace
