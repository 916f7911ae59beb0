// Information items, file-system items, directory lists and open
// directories, including names that are not valid UTF-8.
#include <time.h>

#include <algorithm>
#include <cstring>

#include <fcntl.h>

#include "fixture.h"

using namespace vxioetest;

namespace {

vxioeInfoItem *item(vxmkCollection *c, const char16_t *key) {
    return static_cast<vxioeInfoItem *>(
        vxmkCollectionFind(c, 0, 0, key, std::char_traits<char16_t>::length(key)));
}

struct Pool {
    vxmkPool *pool = vxtest::newPool("vxioe test pool");
    ~Pool() { vxmkPoolDestroy(pool); }
};

time_t localTime(int year, int month, int day) {
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_isdst = -1;
    return mktime(&t);
}

void setModTime(const std::string &path, time_t t, long nsec = 0) {
    struct timespec ts[2] = {{t, nsec}, {t, nsec}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

TEST(VxioeInfo, ItemsOfAFileAndADirectory) {
    TempDir d;
    writeFile(d / "f", std::string(777, 'x'));
    mkdir((d / "sub").c_str(), 0755);
    setModTime(d / "f", localTime(1960, 1, 1));
    Pool p;
    vxioeInstance *e = engine();
    Ctx ctx;
    vxStatus st;
    std::u16string f = nameOf(d / "f");
    vxmkCollection *c = e->info(e, p.pool, f.data(), int64_t(f.size()), &st, &ctx);
    ASSERT_NE(c, nullptr) << std::hex << st;
    EXPECT_EQ(st, VX_OK);
    EXPECT_EQ(vxmkCollectionCount(c), 4u);
    vxioeInfoItem *size = item(c, u"FILESIZE"), *mod = item(c, u"MODTIME"), *cre = item(c, u"CREATETIME"),
                  *dir = item(c, u"ISDIR");
    ASSERT_TRUE(size && mod && cre && dir);
    EXPECT_EQ(size->kind, uint32_t(VXIOE_ITEM_INT64));
    EXPECT_EQ(size->id, uint32_t(VXIOE_ID_FILESIZE));
    EXPECT_EQ(size->value.i64, 777);
    EXPECT_EQ(mod->kind, uint32_t(VXIOE_ITEM_DATETIME));
    EXPECT_EQ(mod->id, uint32_t(VXIOE_ID_MODTIME));
    EXPECT_DOUBLE_EQ(mod->value.datetime, 0.0);  // 1960-01-01 00:00 local time
    EXPECT_EQ(cre->id, uint32_t(VXIOE_ID_CREATETIME));
    double now = double(time(nullptr)) + 315619200.0;
    EXPECT_GT(cre->value.datetime, now - 86400 * 2);  // made just now (birth or change time)
    EXPECT_EQ(dir->kind, uint32_t(VXIOE_ITEM_BOOLEAN));
    EXPECT_EQ(dir->id, uint32_t(VXIOE_ID_ISDIR));
    EXPECT_EQ(dir->value.boolean & 1, 0u);
    EXPECT_EQ(dir->pool, p.pool);
    vxObjectRelease(c);

    setModTime(d / "f", localTime(1960, 3, 1), 250000000);
    c = e->info(e, p.pool, f.data(), int64_t(f.size()), &st, &ctx);
    ASSERT_NE(c, nullptr);
    EXPECT_DOUBLE_EQ(item(c, u"MODTIME")->value.datetime, 60 * 86400 + 0.25);  // 1960 is a leap year
    vxObjectRelease(c);

    std::u16string sub = nameOf(d / "sub");
    c = e->info(e, p.pool, sub.data(), int64_t(sub.size()), &st, &ctx);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(item(c, u"ISDIR")->value.boolean & 1, 1u);
    vxObjectRelease(c);
    EXPECT_TRUE(ctx.sink.reports.empty());
    EXPECT_EQ(vxmkPoolOutstanding(p.pool), 0u);  // released collections free their items
}

TEST(VxioeInfo, Failures) {
    TempDir d;
    Pool p;
    vxioeInstance *e = engine();
    vxStatus st;
    std::u16string missing = nameOf(d / "missing"), f = nameOf(d / "f");
    writeFile(d / "f", "x");
    {
        Ctx ctx;
        EXPECT_EQ(e->info(e, p.pool, missing.data(), int64_t(missing.size()), &st, &ctx), nullptr);
        EXPECT_EQ(st, VXIOE_E_NOTFOUND);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NOTFOUND, missing));
    }
    {
        Ctx quiet(VXIOE_CTX_QUIET_NOTFOUND);
        EXPECT_EQ(e->info(e, p.pool, missing.data(), int64_t(missing.size()), &st, &quiet), nullptr);
        EXPECT_EQ(st, VXIOE_E_NOTFOUND);
        EXPECT_TRUE(quiet.sink.reports.empty());
    }
    {
        Ctx ctx;
        EXPECT_EQ(e->info(e, nullptr, f.data(), int64_t(f.size()), &st, &ctx), nullptr);
        EXPECT_EQ(st, VXIOE_E_RESOURCE);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_RESOURCE, u""));
    }
    {
        Ctx ctx;
        EXPECT_EQ(e->info(e, p.pool, nullptr, 3, &st, &ctx), nullptr);
        EXPECT_EQ(st, VXIOE_E_NONAME);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NONAME, u""));
    }
    {
        Ctx ctx;
        std::u16string longer(261, u'a');
        EXPECT_EQ(e->info(e, p.pool, longer.data(), 261, &st, &ctx), nullptr);
        EXPECT_EQ(st, VXIOE_E_TOOLONG);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_TOOLONG, longer.substr(0, 260)));
    }
    {
        Ctx ctx;
        std::u16string through = nameOf(d / "f/inside");  // a file used as a directory
        EXPECT_EQ(e->info(e, p.pool, through.data(), int64_t(through.size()), &st, &ctx), nullptr);
        EXPECT_EQ(st, VXIOE_E_NOTFOUND);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NOTFOUND, through));
    }
    {
        Ctx ctx;
        mkdir((d / "closed").c_str(), 0700);
        writeFile(d / "closed/f", "x");
        std::u16string hidden = nameOf(d / "closed/f");
        {
            AsNobody nobody;
            EXPECT_EQ(e->info(e, p.pool, hidden.data(), int64_t(hidden.size()), &st, &ctx), nullptr);
        }
        EXPECT_EQ(st, VXIOE_E_ACCESS);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_ACCESS, hidden));
    }
    EXPECT_EQ(vxmkPoolOutstanding(p.pool), 0u);
}

uint32_t fileSystemId(const std::string &path, uint64_t *freeSpace = nullptr) {
    vxioeInstance *e = engine();
    Ctx ctx;
    vxStatus st;
    std::u16string p = nameOf(path);
    vxmkCollection *c = e->fsInfo(e, p.data(), int64_t(p.size()), &st, &ctx);
    EXPECT_NE(c, nullptr) << path << std::hex << st;
    if (!c) return 0;
    auto *id = item(c, u"FILESYSID");
    auto *fr = item(c, u"FREESPACE");
    EXPECT_EQ(id->kind, uint32_t(VXIOE_ITEM_UINT32));
    EXPECT_EQ(fr->kind, uint32_t(VXIOE_ITEM_UINT64));
    uint32_t v = id->value.u32;
    if (freeSpace) *freeSpace = fr->value.u64;
    vxObjectRelease(c);
    EXPECT_TRUE(ctx.sink.reports.empty());
    return v;
}

TEST(VxioeFSInfo, VolumesDifferAcrossDevices) {
    TempDir tmp, shm("/dev/shm");
    writeFile(tmp / "a", "x");
    uint64_t freeSpace = 0;
    uint32_t t = fileSystemId(tmp / "a", &freeSpace);
    EXPECT_GT(freeSpace, 0u);
    EXPECT_EQ(fileSystemId(tmp.path), t);
    EXPECT_EQ(fileSystemId(tmp / "not/yet/there"), t);  // the volume it would be on
    EXPECT_NE(fileSystemId(shm.path), t);
    vxioeInstance *e = engine();
    Ctx ctx;
    vxStatus st;
    std::u16string longer(261, u'a');
    EXPECT_EQ(e->fsInfo(e, longer.data(), 261, &st, &ctx), nullptr);
    EXPECT_EQ(st, VXIOE_E_TOOLONG);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_TOOLONG, longer.substr(0, 260)));
}

// ---- directory lists ------------------------------------------------------------------------
struct Listed {
    vxStatus status;
    uint64_t count;
    std::vector<vxioeDirEntry> nodes;
    std::vector<std::u16string> names;
};

Listed list(const std::u16string &path, uint32_t type, uint32_t flags, Ctx &ctx) {
    vxioeInstance *e = engine();
    Listed l{};
    vxmkCollection *c = e->directoryList(e, path.data(), int64_t(path.size()), type, flags, &l.count,
                                         &l.status, &ctx);
    if (!c) return l;
    EXPECT_EQ(vxmkCollectionCount(c), l.count);
    for (uint64_t i = 0; i < l.count; ++i) {
        auto *n = static_cast<vxioeDirEntry *>(vxmkCollectionAt(c, i));
        l.nodes.push_back(*n);
        l.names.emplace_back(n->name, n->nameLength);
        if (i + 1 < l.count) {
            EXPECT_EQ(n->next, vxmkCollectionAt(c, i + 1));
        }
    }
    vxObjectRelease(c);
    return l;
}

TEST(VxioeDirectoryList, EntriesWithAndWithoutDetails) {
    TempDir d;
    writeFile(d / "one", "1");
    writeFile(d / "two", "22");
    mkdir((d / "sub").c_str(), 0755);
    symlink("/nonexistent/target", (d / "dangling").c_str());
    symlink("sub", (d / "subLink").c_str());
    std::u16string dir = nameOf(d.path);
    Ctx ctx;
    Listed bare = list(dir, VXIOE_LIST_DIRECTORY, 0, ctx);
    ASSERT_EQ(bare.status, VX_OK);
    ASSERT_EQ(bare.count, 6u);
    EXPECT_EQ(bare.names[0], dir);  // the directory itself first
    EXPECT_EQ(bare.nodes[0].isDirectory, 1u);
    EXPECT_EQ(bare.nodes[0].size, -1);
    std::vector<std::u16string> rest(bare.names.begin() + 1, bare.names.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::u16string>{u"dangling", u"one", u"sub", u"subLink", u"two"}));
    for (size_t i = 1; i < bare.nodes.size(); ++i) {
        EXPECT_EQ(bare.nodes[i].size, -1);
        EXPECT_EQ(bare.nodes[i].modTime, -1.0);
        EXPECT_EQ(bare.nodes[i].createTime, -1.0);
        EXPECT_EQ(bare.nodes[i].isDirectory, 0u);
    }
    Listed full = list(dir, VXIOE_LIST_DIRECTORY, VXIOE_LIST_FULLPATHS | VXIOE_LIST_DETAILS | 8, ctx);
    ASSERT_EQ(full.status, VX_OK);
    for (size_t i = 1; i < full.nodes.size(); ++i) {
        std::u16string n = full.names[i];
        ASSERT_EQ(n.rfind(dir + u"/", 0), 0u) << vxtest::u8(n);
        std::u16string leaf = n.substr(dir.size() + 1);
        const vxioeDirEntry &e = full.nodes[i];
        if (leaf == u"one") {
            EXPECT_EQ(e.size, 1);
        }
        if (leaf == u"two") {
            EXPECT_EQ(e.size, 2);
        }
        // A link to a directory is a directory that is also a link.
        EXPECT_EQ(e.isDirectory, leaf == u"sub" || leaf == u"subLink" ? 1u : 0u);
        EXPECT_EQ(e.isLink, leaf == u"dangling" || leaf == u"subLink" ? 1u : 0u);
        EXPECT_GT(e.modTime, 0.0);
    }
    EXPECT_TRUE(ctx.sink.reports.empty());
}

TEST(VxioeDirectoryList, Types) {
    TempDir d;
    writeFile(d / "file.txt", "x");
    Ctx ctx;
    Listed container = list(nameOf(d / "file.txt"), VXIOE_LIST_CONTAINER, 0, ctx);
    ASSERT_EQ(container.status, VX_OK);
    EXPECT_EQ(container.names, (std::vector<std::u16string>{nameOf(d.path), u"file.txt"}));
    Listed noName = list(nameOf(d.path + "/"), VXIOE_LIST_CONTAINER, 0, ctx);
    EXPECT_EQ(noName.status, VXIOE_E_NOFILEPART);
    EXPECT_TRUE(ctx.sink.reports.empty());  // not reported
    Listed drives = list(u"", VXIOE_LIST_DRIVES, VXIOE_LIST_DETAILS, ctx);
    ASSERT_EQ(drives.status, VX_OK);
    EXPECT_EQ(drives.names, (std::vector<std::u16string>{u"/"}));
    EXPECT_EQ(drives.nodes[0].isDirectory, 1u);

    const char *home = getenv("HOME");
    std::string savedHome = home ? home : "";
    TempDir h;
    setenv("HOME", h.path.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    mkdir((h / "Documents").c_str(), 0755);
    writeFile(h / "Documents/report.txt", "r");
    Listed docs = list(u"", VXIOE_LIST_DOCUMENTS, 0, ctx);
    if (home) setenv("HOME", savedHome.c_str(), 1);
    ASSERT_EQ(docs.status, VX_OK);
    EXPECT_EQ(docs.names, (std::vector<std::u16string>{nameOf(h / "Documents"), u"report.txt"}));

    Ctx bad;
    Listed other = list(nameOf(d.path), 9, 0, bad);
    EXPECT_EQ(other.status, VX_E_INVALID);
    EXPECT_TRUE(reported(bad.sink, VX_E_INVALID, u""));
}

TEST(VxioeDirectoryList, Failures) {
    TempDir d;
    mkdir((d / "empty").c_str(), 0755);
    writeFile(d / "file", "x");
    struct Case {
        std::string path;
        vxStatus status;
        std::u16string insert;
    } cases[] = {
        {d / "empty", VXIOE_E_EMPTYDIR, nameOf(d / "empty")},
        {d / "missing", VXIOE_E_NOTFOUND, nameOf(d / "missing")},
        {d / "file", VXIOE_E_NOTFOUND, nameOf(d / "file")},
    };
    for (const Case &c : cases) {
        Ctx ctx;
        Listed l = list(nameOf(c.path), VXIOE_LIST_DIRECTORY, 0, ctx);
        EXPECT_EQ(l.status, c.status) << c.path;
        EXPECT_TRUE(reported(ctx.sink, c.status, c.insert)) << c.path;
    }
    // A directory path of 258 characters leaves no room for its entries.
    std::string deep = d.path + "/" + std::string(120, 'a');
    mkdir(deep.c_str(), 0755);
    deep += "/" + std::string(258 - deep.size() - 1, 'b');
    ASSERT_EQ(deep.size(), 258u);
    mkdir(deep.c_str(), 0755);
    writeFile(deep + "/x", "x");
    Ctx ctx;
    Listed l = list(nameOf(deep), VXIOE_LIST_DIRECTORY, 0, ctx);
    EXPECT_EQ(l.status, VXIOE_E_TOOLONG);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_TOOLONG, nameOf(deep)));
}

TEST(VxioeDirectoryList, NamesThatAreNotUtf8ListAndReopen) {
    TempDir d;
    const std::string names[] = {"bad\xff\xfe.bin", "caf\xc3\xa9", "x\x80y"};
    for (const std::string &n : names) writeFile(d / n, "content of " + n);
    Ctx ctx;
    Listed l = list(nameOf(d.path), VXIOE_LIST_DIRECTORY, VXIOE_LIST_FULLPATHS | VXIOE_LIST_DETAILS, ctx);
    ASSERT_EQ(l.status, VX_OK);
    ASSERT_EQ(l.count, 4u);
    std::vector<std::u16string> got(l.names.begin() + 1, l.names.end());
    std::sort(got.begin(), got.end());
    std::vector<std::u16string> want;
    for (const std::string &n : names) want.push_back(nameOf(d / n));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_NE(std::find(got.begin(), got.end(), nameOf(d.path) + u"/bad\xdcff\xdcfe.bin"), got.end());
    for (size_t i = 1; i < l.count; ++i) {
        vxStatus st;
        vxioeFile *f = openFile(l.names[i], options(VXIOE_MODE_INPUT, 1, 100), &st, &ctx);
        ASSERT_NE(f, nullptr) << std::hex << st;
        void *rec;
        uint64_t len = 100;
        EXPECT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VX_OK);
        std::string content(static_cast<char *>(rec), len);
        EXPECT_EQ(content.rfind("content of ", 0), 0u);
        EXPECT_EQ(uint64_t(l.nodes[i].size), content.size());
        f->close(f);
    }
    EXPECT_TRUE(ctx.sink.reports.empty());
}

// ---- open directories ------------------------------------------------------------------------
std::vector<std::u16string> drain(vxioeDirectory *d, Ctx &ctx, vxStatus *last) {
    std::vector<std::u16string> out;
    char16_t buffer[300];
    for (;;) {
        uint64_t len = 300;
        vxStatus st = d->next(d, buffer, &len, nullptr, &ctx);
        if (st != VX_OK) {
            *last = st;
            return out;
        }
        out.emplace_back(buffer, len);
    }
}

TEST(VxioeOpenDirectory, NamesOneByOne) {
    TempDir d;
    writeFile(d / "alpha", "a");
    writeFile(d / ".hidden", "h");
    writeFile(d / "\xff raw", "r");
    mkdir((d / "sub").c_str(), 0755);
    vxioeInstance *e = engine();
    Ctx ctx;
    vxStatus st;
    std::u16string name = nameOf(d.path);
    vxioeDirectory *dir = e->openDirectory(e, name.data(), int64_t(name.size()), 0, nullptr, nullptr,
                                           "test dir", &st, &ctx);
    ASSERT_NE(dir, nullptr) << std::hex << st;
    EXPECT_EQ(dir->magic, VX_MAGIC);
    EXPECT_STREQ(dir->typeName, "test dir");
    vxStatus last;
    auto names = drain(dir, ctx, &last);
    EXPECT_EQ(last, VXIOE_E_EOF);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha", u"sub", nameOf("\xff raw")}));
    EXPECT_EQ(dir->memberExists(dir, u"alpha", 5, &ctx), VX_OK);
    EXPECT_EQ(dir->memberExists(dir, u"nothing", 7, &ctx), VXIOE_E_NOTFOUND);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NOTFOUND, nameOf(d / "nothing")));
    ctx.sink.clear();
    EXPECT_EQ(dir->memberExists(dir, u"", 0, &ctx), VXIOE_E_BADNAME);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_BADNAME, u""));
    EXPECT_EQ(dir->close(dir), VX_OK);

    Ctx all;
    dir = e->openDirectory(e, name.data(), int64_t(name.size()), VXIOE_DIR_ALL_ENTRIES, nullptr, nullptr,
                           nullptr, &st, &all);
    ASSERT_NE(dir, nullptr);
    names = drain(dir, all, &last);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u".hidden", u"alpha", u"sub", nameOf("\xff raw")}));
    dir->close(dir);
}

TEST(VxioeOpenDirectory, AnEntryThatDoesNotFitIsOfferedAgain) {
    TempDir d;
    const std::string longName(40, 'L');
    writeFile(d / longName, "x");
    writeFile(d / "s", "x");
    vxioeInstance *e = engine();
    std::u16string name = nameOf(d.path);
    for (int round = 0; round < 2; ++round) {
        Ctx ctx;
        vxStatus st;
        vxioeDirectory *dir = e->openDirectory(e, name.data(), int64_t(name.size()), 0, nullptr, nullptr,
                                               nullptr, &st, &ctx);
        ASSERT_NE(dir, nullptr);
        std::vector<std::u16string> got;
        char16_t small[10];
        int tooSmall = 0;
        for (int guard = 0; guard < 20; ++guard) {
            uint64_t len = 10;
            st = dir->next(dir, small, &len, nullptr, &ctx);
            if (st == VXIOE_E_NAMEBUF) {
                ++tooSmall;
                EXPECT_EQ(len, 40u);  // the length it needs
                char16_t big[64];
                len = 64;
                ASSERT_EQ(dir->next(dir, big, &len, nullptr, &ctx), VX_OK);  // the same entry
                got.emplace_back(big, len);
                continue;
            }
            if (st != VX_OK) break;
            got.emplace_back(small, len);
        }
        EXPECT_EQ(st, VXIOE_E_EOF);
        EXPECT_EQ(tooSmall, 1);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::u16string>{U(longName), u"s"}));
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NAMEBUF, u""));
        dir->close(dir);
    }
}

TEST(VxioeOpenDirectory, Failures) {
    TempDir d;
    writeFile(d / "file", "x");
    vxioeInstance *e = engine();
    struct Case {
        std::u16string name;
        vxStatus status;
        std::u16string insert;
    } cases[] = {
        {nameOf(d / "file"), VXIOE_E_NOTDIR, nameOf(d / "file")},
        {nameOf(d / "missing"), VXIOE_E_NOTFOUND, nameOf(d / "missing")},
        {u"", VXIOE_E_NONAME, u""},
    };
    for (const Case &c : cases) {
        Ctx ctx;
        vxStatus st;
        EXPECT_EQ(e->openDirectory(e, c.name.data(), int64_t(c.name.size()), 0, nullptr, nullptr, nullptr, &st,
                                   &ctx),
                  nullptr);
        EXPECT_EQ(st, c.status);
        EXPECT_TRUE(reported(ctx.sink, c.status, c.insert));
    }
    // The sink argument serves when the context has none.
    RecordingSink arg;
    vxioeCallContext none{};
    vxStatus st;
    std::u16string missing = nameOf(d / "missing");
    EXPECT_EQ(e->openDirectory(e, missing.data(), int64_t(missing.size()), 0, nullptr, arg.get(), nullptr, &st,
                               &none),
              nullptr);
    EXPECT_TRUE(reported(arg, VXIOE_E_NOTFOUND, missing));
    EXPECT_EQ(e->openDirectory(e, missing.data(), 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
