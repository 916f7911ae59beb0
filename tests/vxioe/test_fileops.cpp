// Exists, make directory, copy, delete and rename: their results, their
// reports, and that nothing outside the named tree changes.
#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <set>

#include "fixture.h"

using namespace vxioetest;

namespace {

// Takes the UTF-16 name itself, where the helpers below take a byte path and convert it, so that a
// test can pass a name that belongs to no file, such as one that is too long. The length goes over
// as a count of UTF-16 units, not bytes.
vxStatus exists16(const std::u16string &p, vxioeCallContext *ctx) {
    return engine()->exists(engine(), p.data(), int64_t(p.size()), ctx);
}
vxStatus mkdir16(const std::string &p, vxioeCallContext *ctx) {
    std::u16string n = nameOf(p);
    return engine()->makeDirectory(engine(), n.data(), int64_t(n.size()), ctx);
}
// The engine gets bare pointers with lengths, so the converted names are held in locals that
// outlive the call.
vxStatus copy16(const std::string &a, const std::string &b, vxioeCallContext *ctx) {
    std::u16string x = nameOf(a), y = nameOf(b);
    return engine()->copy(engine(), x.data(), int64_t(x.size()), y.data(), int64_t(y.size()), ctx);
}
// The flags go through unchanged: 0 for a plain delete, VXIOE_DELETE_RECURSIVE for a whole tree.
vxStatus delete16(const std::string &p, uint32_t flags, vxioeCallContext *ctx) {
    std::u16string n = nameOf(p);
    return engine()->remove(engine(), n.data(), int64_t(n.size()), flags, ctx);
}
vxStatus rename16(const std::string &a, const std::string &b, vxioeCallContext *ctx) {
    std::u16string x = nameOf(a), y = nameOf(b);
    return engine()->rename(engine(), x.data(), int64_t(x.size()), y.data(), int64_t(y.size()), ctx);
}

// A tree to work on and a sibling tree that must never change.
struct Trees {
    // Both trees sit under this one root, so a path such as "tree/../outside" or a stray write
    // beside the tree stays within reach of the checks.
    TempDir root;
    std::string tree, outside;
    std::map<std::string, std::string> outsideBefore;
    Trees() {
        tree = root / "tree";
        outside = root / "outside";
        mkdir(tree.c_str(), 0755);
        mkdir(outside.c_str(), 0755);
        mkdir((outside + "/dir").c_str(), 0755);
        writeFile(outside + "/precious", "precious data");
        writeFile(outside + "/dir/deep", "deep data");
        // Must come last in the constructor: whatever is put into the outside tree after this
        // point counts as a change. Tests therefore only point links at it and never write to it
        // themselves.
        outsideBefore = snapshot(outside);
    }
    bool outsideUntouched() const { return snapshot(outside) == outsideBefore; }
};

TEST(VxioeExists, Cases) {
    TempDir d;
    writeFile(d / "f", "x");
    // The link's target does not exist, so a check that followed links would answer "not found"
    // here.
    symlink("/nonexistent", (d / "dangling").c_str());
    Ctx ctx;
    EXPECT_EQ(exists16(nameOf(d / "f"), &ctx), VX_OK);
    EXPECT_EQ(exists16(nameOf(d.path), &ctx), VX_OK);
    EXPECT_EQ(exists16(u"/", &ctx), VX_OK);
    EXPECT_EQ(exists16(nameOf(d / "dangling"), &ctx), VX_OK);  // the link itself is there
    EXPECT_EQ(engine()->exists(engine(), nullptr, 0, &ctx), VX_OK);  // the current directory
    // One context served all the calls so far, so this single check shows that none of them
    // reported anything.
    EXPECT_TRUE(ctx.sink.reports.empty());
    EXPECT_EQ(exists16(nameOf(d / "missing"), &ctx), VXIOE_E_NOTFOUND);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NOTFOUND, nameOf(d / "missing")));
    // Cleared so that the next check can only be met by the report of the call that follows it.
    ctx.sink.clear();
    // One unit more than the 260 that the report carries: the name of 261 units is refused, and
    // the insert is its first 260 units, not the whole name.
    std::u16string longer(261, u'x');
    EXPECT_EQ(exists16(longer, &ctx), VXIOE_E_TOOLONG);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_TOOLONG, longer.substr(0, 260)));
    // The function pointer still comes from a real engine; only the handle argument is null, and
    // that must give a status, not a crash.
    EXPECT_EQ(engine()->exists(nullptr, u"/", 1, &ctx), VXIOE_E_NOHANDLE);
}

TEST(VxioeMakeDirectory, Cases) {
    TempDir d;
    writeFile(d / "file", "x");
    // Mode 0755 lets other users enter the directory but not create anything in it, which is what
    // the access case below relies on.
    mkdir((d / "locked").c_str(), 0755);
    Ctx ctx;
    EXPECT_EQ(mkdir16(d / "new", &ctx), VX_OK);
    EXPECT_TRUE(fs::is_directory(d / "new"));
    EXPECT_EQ(mkdir16(d / "new", &ctx), VX_OK);  // an existing directory is fine
    EXPECT_EQ(mkdir16(d / "file", &ctx), VXIOE_E_EXISTS);  // not reported
    EXPECT_TRUE(ctx.sink.reports.empty());
    rmdir((d / "new").c_str());
    auto before = snapshot(d.path);
    struct Case {
        std::string path;
        vxStatus status;
        bool asNobody;
    } cases[] = {
        {d / "missing/child", VXIOE_E_NOPARENT, false},
        {d / "file/child", VXIOE_E_NOPARENT, false},
        {d / "locked/child", VXIOE_E_ACCESS, true},
    };
    for (const Case &c : cases) {
        // A fresh context for each case, so a report left by an earlier case cannot satisfy this
        // one's check.
        Ctx one;
        vxStatus st;
        if (c.asNobody) {
            // Lives only for the one call. The checks after the block, and the snapshot after the
            // loop, run outside its scope.
            AsNobody nobody;
            st = mkdir16(c.path, &one);
        } else {
            st = mkdir16(c.path, &one);
        }
        EXPECT_EQ(st, c.status) << c.path;
        EXPECT_TRUE(reported(one.sink, c.status, nameOf(c.path))) << c.path;
    }
    EXPECT_EQ(snapshot(d.path), before);
    Ctx empty;
    // The length decides, not the pointer: the "x" is there but zero units of it are named. This
    // differs from exists, where null with length 0 means the current directory.
    EXPECT_EQ(engine()->makeDirectory(engine(), u"x", 0, &empty), VXIOE_E_NONAME);
    EXPECT_TRUE(reported(empty.sink, VXIOE_E_NONAME, u""));
}

// ---- copy ---------------------------------------------------------------------------------
TEST(VxioeCopy, OneFile) {
    TempDir d;
    writeFile(d / "src", "source bytes", 0640);
    // Access and modification time are set to a fixed moment long past, so a copy that merely got
    // the current time would fail the st_mtim check below.
    struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, (d / "src").c_str(), ts, 0);
    Ctx ctx;
    EXPECT_EQ(copy16(d / "src", d / "dst", &ctx), VX_OK);
    EXPECT_EQ(readFile(d / "dst"), "source bytes");
    struct stat sb;
    stat((d / "dst").c_str(), &sb);
    // The mask drops the file type bits. 0640 differs from the 0644 that a new file commonly gets,
    // so the mode must really have come from the source.
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
    EXPECT_EQ(sb.st_mtim.tv_sec, 1000000000);
    EXPECT_TRUE(ctx.sink.reports.empty());

    // An existing target stays unless replacing is asked for.
    writeFile(d / "old", "old", 0444);
    EXPECT_EQ(copy16(d / "src", d / "old", &ctx), VXIOE_E_EXISTS);
    // The report names the target, since that is the file in the way.
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_EXISTS, nameOf(d / "old")));
    EXPECT_EQ(readFile(d / "old"), "old");
    Ctx replace(VXIOE_CTX_REPLACE);
    // The source is given a read-only mode here so that the owner's write bit found on the copy
    // further down cannot simply have been carried over.
    writeFile(d / "src", "new source", 0444);
    EXPECT_EQ(copy16(d / "src", d / "old", &replace), VX_OK);
    EXPECT_EQ(readFile(d / "old"), "new source");
    stat((d / "old").c_str(), &sb);
    EXPECT_TRUE(sb.st_mode & S_IWUSR);  // the copy is not read-only
    EXPECT_TRUE(replace.sink.reports.empty());
    // Nothing is left beside the target.
    size_t entries = 0;
    for (auto &e : fs::directory_iterator(d.path)) (void)e, ++entries;
    // The three are src, dst and old. A scratch file left behind by the replacing copy would make
    // it four.
    EXPECT_EQ(entries, 3u);
}

TEST(VxioeCopy, Failures) {
    TempDir d;
    writeFile(d / "src", "s");
    writeFile(d / "secret", "s", 0600);
    mkdir((d / "locked").c_str(), 0755);
    mkdir((d / "adir").c_str(), 0755);
    // Opening a FIFO for reading normally blocks until a writer appears, so an engine that opened
    // it plainly would hang this test, not fail it.
    mkfifo((d / "fifo").c_str(), 0644);
    auto before = snapshot(d.path);
    // The insert is the name the report must carry: the source when the source is at fault,
    // otherwise the target. The flags matter for "adir" as a target: without replacing it merely
    // exists, with replacing it is the wrong kind of entry. /dev/zero never reaches an end of
    // file, so it has to be refused by its type and not by reading it.
    struct Case {
        std::string from, to;
        uint32_t flags;
        bool asNobody;
        vxStatus status;
        std::string insert;
    } cases[] = {
        {d / "missing", d / "x", 0, false, VXIOE_E_NOTFOUND, d / "missing"},
        {d / "src", d / "nofolder/x", 0, false, VXIOE_E_NOTFOUND, d / "nofolder/x"},
        {d / "secret", d / "x", 0, true, VXIOE_E_ACCESS, d / "secret"},
        {d / "src", d / "locked/x", 0, true, VXIOE_E_ACCESS, d / "locked/x"},
        {d / "src", d / "adir", 0, false, VXIOE_E_EXISTS, d / "adir"},
        {d / "src", d / "adir", VXIOE_CTX_REPLACE, false, VXIOE_E_NOTDIR, d / "adir"},
        {d / "adir", d / "src", 0, false, VXIOE_E_NOTDIR, d / "src"},
        {d / "fifo", d / "x", 0, false, VXIOE_E_BADNAME, d / "fifo"},  // never waits for a writer
        {"/dev/zero", d / "x", 0, false, VXIOE_E_BADNAME, "/dev/zero"},
    };
    for (const Case &c : cases) {
        Ctx ctx(c.flags);
        vxStatus st;
        if (c.asNobody) {
            AsNobody nobody;
            st = copy16(c.from, c.to, &ctx);
        } else {
            st = copy16(c.from, c.to, &ctx);
        }
        EXPECT_EQ(st, c.status) << c.from << " -> " << c.to;
        EXPECT_TRUE(reported(ctx.sink, c.status, nameOf(c.insert))) << c.from << " -> " << c.to;
        // Compared after each case, not once at the end, because several cases share the target
        // "x" and a leftover from one would disturb the next.
        EXPECT_EQ(snapshot(d.path), before) << c.from << " -> " << c.to;
    }
    Ctx ctx;
    // The test never creates "a", yet the expected status is about the missing target name, not
    // about a missing source.
    EXPECT_EQ(engine()->copy(engine(), u"a", 1, nullptr, 0, &ctx), VXIOE_E_NONAME);
}

TEST(VxioeCopy, AcrossDevicesAndWithoutCopyFileRange) {
    // The test counts on /dev/shm being a different file system from the default temporary
    // directory. Where both are on one device it still passes, but no longer covers the
    // cross-device path.
    TempDir tmp, shm("/dev/shm");
    // 3 << 20 is 3 MiB, or 3145728 bytes. The single 'Z' at offset 12345 breaks the uniform
    // filling, so data written at the wrong offset shows up even when the length is right.
    std::string big(3 << 20, 'q');
    big[12345] = 'Z';
    writeFile(tmp / "big", big);
    Ctx ctx;
    EXPECT_EQ(copy16(tmp / "big", shm / "big", &ctx), VX_OK);
    EXPECT_EQ(readFile(shm / "big"), big);
    vxioeSystemCalls saved = *engine()->system;
    // Static because a lambda that becomes a plain function pointer cannot capture a local. It
    // keeps its value if the test is repeated in one process, hence the separate reset.
    static int calls;
    calls = 0;
    engine()->system->copyFileRange = [](int, int64_t *, int, int64_t *, uint64_t) -> int64_t {
        ++calls;
        // ENOSYS is what a kernel without this call answers, so the engine has to fall back to
        // another way of copying.
        errno = ENOSYS;
        return -1;
    };
    EXPECT_EQ(copy16(tmp / "big", tmp / "again", &ctx), VX_OK);
    *engine()->system = saved;
    EXPECT_EQ(calls, 1);  // tried once, then read and write
    EXPECT_EQ(readFile(tmp / "again"), big);
    EXPECT_TRUE(ctx.sink.reports.empty());
}

TEST(VxioeCopy, TreeCopiesEveryLevelAndNeverFollowsLinksOut) {
    Trees t;
    mkdir((t.tree + "/a").c_str(), 0755);
    mkdir((t.tree + "/a/b").c_str(), 0700);
    writeFile(t.tree + "/top", "top");
    writeFile(t.tree + "/a/mid", "mid");
    writeFile(t.tree + "/a/b/low", "low");
    // The byte 0xff never occurs in valid UTF-8, so this name has no exact UTF-16 form. The tree
    // walk has to carry entry names as raw bytes to find and recreate it.
    writeFile(t.tree + "/a/b/bad\xff", "not utf-8");
    symlink((t.outside + "/precious").c_str(), (t.tree + "/a/file-link").c_str());
    symlink(t.outside.c_str(), (t.tree + "/a/dir-link").c_str());
    symlink("b/low", (t.tree + "/a/inner-link").c_str());
    // Points from a/b back to a. A walk that followed it would go round through a/b/loop/b/loop
    // without end.
    symlink("..", (t.tree + "/a/b/loop").c_str());
    std::string target = t.root / "copy";
    Ctx ctx;
    // ASSERT, not EXPECT: the checks below read the copy, and fs::read_symlink throws when the
    // link is missing.
    ASSERT_EQ(copy16(t.tree, target, &ctx), VX_OK);
    EXPECT_TRUE(ctx.sink.reports.empty());
    EXPECT_EQ(readFile(target + "/top"), "top");
    EXPECT_EQ(readFile(target + "/a/mid"), "mid");
    EXPECT_EQ(readFile(target + "/a/b/low"), "low");
    EXPECT_EQ(readFile(target + "/a/b/bad\xff"), "not utf-8");
    // Links are copied as links, with their text unchanged.
    EXPECT_TRUE(fs::is_symlink(target + "/a/file-link"));
    EXPECT_EQ(fs::read_symlink(target + "/a/file-link"), t.outside + "/precious");
    EXPECT_TRUE(fs::is_symlink(target + "/a/dir-link"));
    // The relative text is kept as it is, so in the copy the link leads to the copy's own b/low,
    // not back into the source tree.
    EXPECT_EQ(fs::read_symlink(target + "/a/inner-link"), "b/low");
    EXPECT_EQ(fs::read_symlink(target + "/a/b/loop"), "..");
    EXPECT_TRUE(t.outsideUntouched());

    // Into an existing tree whose entries are links pointing out: a link
    // where a file goes is refused or (when replacing) replaced, never
    // written through; a link where a directory goes is refused.
    std::string second = t.root / "second";
    mkdir(second.c_str(), 0755);
    symlink((t.outside + "/precious").c_str(), (second + "/top").c_str());
    Ctx refuse;
    EXPECT_EQ(copy16(t.tree + "/top", second + "/top", &refuse), VXIOE_E_EXISTS);
    EXPECT_TRUE(reported(refuse.sink, VXIOE_E_EXISTS, nameOf(second + "/top")));
    Ctx replace(VXIOE_CTX_REPLACE);
    EXPECT_EQ(copy16(t.tree + "/top", second + "/top", &replace), VX_OK);
    // Both halves are needed: the link itself must be gone, and the file it pointed to must still
    // hold its old data, which the outside check covers.
    EXPECT_FALSE(fs::is_symlink(second + "/top"));
    EXPECT_EQ(readFile(second + "/top"), "top");
    EXPECT_TRUE(t.outsideUntouched());

    std::string third = t.root / "third";
    mkdir(third.c_str(), 0755);
    // In the source "a" is a real directory. A check that followed this link would take it for one
    // too and go on to write mid into the outside tree.
    symlink((t.outside + "/dir").c_str(), (third + "/a").c_str());
    // Whatever the order of the entries, the copy stops at the link and
    // nothing outside changes.  (A target the caller names is followed like
    // any path: only links met inside the copy are never followed.)
    for (uint32_t flags : {0u, uint32_t(VXIOE_CTX_REPLACE)}) {
        // Both rounds use the same target, and the first may already have copied "top" before it
        // met the link. The replacing round comes second so that such a leftover cannot turn the
        // expected status into VXIOE_E_EXISTS.
        Ctx c(flags);
        EXPECT_EQ(copy16(t.tree, third, &c), VXIOE_E_NOTDIR);
        EXPECT_TRUE(reported(c.sink, VXIOE_E_NOTDIR, nameOf(third + "/a")));
        EXPECT_TRUE(t.outsideUntouched());
    }
    // This is where a/mid would have landed had the link been followed.
    EXPECT_FALSE(exists(t.outside + "/dir/mid"));
}

TEST(VxioeCopy, IntoItsOwnSubtreeIsRefused) {
    Trees t;
    mkdir((t.tree + "/sub").c_str(), 0755);
    writeFile(t.tree + "/f", "f");
    // Makes alias/x another name for tree/x. Comparing the two paths as text would not show that
    // the target lies inside the source.
    symlink(t.tree.c_str(), (t.root / "alias").c_str());
    auto before = snapshot(t.root.path);
    // The targets cover a deeper level, the source itself, a direct child, a way in through a link
    // and a way in through "..". The last one unwinds as tree/sub/.. to tree, then .. to the root,
    // then tree/x.
    for (const std::string &target : {t.tree + "/sub/copy", t.tree, t.tree + "/new", t.root / "alias/x",
                                      t.tree + "/sub/../../tree/x"}) {
        Ctx ctx;
        EXPECT_EQ(copy16(t.tree, target, &ctx), VXIOE_E_NONAME) << target;
        // The report carries the normal form of the target as text: "." and ".." are worked out,
        // but links are not resolved, so the alias case is reported as alias/x and not as tree/x.
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NONAME, fs::path(target).lexically_normal().u16string()))
            << target;
        EXPECT_EQ(snapshot(t.root.path), before) << target;
    }
}

// ---- delete ------------------------------------------------------------------------------------
TEST(VxioeDelete, FilesAndTrees) {
    Trees t;
    writeFile(t.tree + "/f", "f");
    mkdir((t.tree + "/d").c_str(), 0755);
    mkdir((t.tree + "/d/e").c_str(), 0755);
    writeFile(t.tree + "/d/e/g", "g");
    writeFile(t.tree + "/d/bad\xfe", "b");
    // This link and the next lead out of the tree at two different depths. The recursive delete
    // has to remove the links and leave alone what they point to.
    symlink((t.outside + "/precious").c_str(), (t.tree + "/d/file-link").c_str());
    symlink((t.outside + "/dir").c_str(), (t.tree + "/d/e/dir-link").c_str());
    Ctx ctx;
    EXPECT_EQ(delete16(t.tree + "/f", 0, &ctx), VX_OK);
    EXPECT_FALSE(exists(t.tree + "/f"));
    // Without the flag a directory with entries is refused as a whole; the check on d/e/g shows
    // that nothing below it was removed first.
    EXPECT_EQ(delete16(t.tree + "/d", 0, &ctx), VXIOE_E_NOTEMPTY);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NOTEMPTY, nameOf(t.tree + "/d")));
    EXPECT_TRUE(exists(t.tree + "/d/e/g"));
    // Drops the expected report, so the later check for no reports speaks only for the calls after
    // this point.
    ctx.sink.clear();
    EXPECT_EQ(delete16(t.tree + "/d", VXIOE_DELETE_RECURSIVE, &ctx), VX_OK);
    EXPECT_FALSE(exists(t.tree + "/d"));
    EXPECT_TRUE(ctx.sink.reports.empty());
    EXPECT_TRUE(t.outsideUntouched());
    // A link to a directory goes as a link.
    symlink(t.outside.c_str(), (t.tree + "/top-link").c_str());
    // The recursive flag is given on purpose: it must not make the engine descend through the link
    // into the directory behind it.
    EXPECT_EQ(delete16(t.tree + "/top-link", VXIOE_DELETE_RECURSIVE, &ctx), VX_OK);
    EXPECT_FALSE(exists(t.tree + "/top-link"));
    EXPECT_TRUE(t.outsideUntouched());
    // An empty directory needs no flag.
    mkdir((t.tree + "/empty").c_str(), 0755);
    EXPECT_EQ(delete16(t.tree + "/empty", 0, &ctx), VX_OK);
    EXPECT_TRUE(ctx.sink.reports.empty());
}

TEST(VxioeDelete, Failures) {
    Trees t;
    // Removing an entry needs write permission on the directory that holds it, so another user can
    // see f under mode 0755 but not delete it.
    mkdir((t.tree + "/locked").c_str(), 0755);
    writeFile(t.tree + "/locked/f", "f");
    mkdir((t.tree + "/open").c_str(), 0777);
    mkdir((t.tree + "/open/part").c_str(), 0777);
    chmod((t.tree + "/open").c_str(), 0777);  // past the umask
    chmod((t.tree + "/open/part").c_str(), 0777);
    writeFile(t.tree + "/open/part/a", "a");
    // Sits inside a directory that anyone may change but is itself closed to other users, so the
    // recursive delete can start on "part" and then fails further down, at z.
    mkdir((t.tree + "/open/part/sealed").c_str(), 0755);
    writeFile(t.tree + "/open/part/sealed/z", "z");
    auto before = snapshot(t.tree);
    // For "locked" the report names the directory the caller asked for and not the file in it, and
    // f has to survive. Its parent, the tree itself, is closed to other users as well, unlike
    // "open" in the test after the loop.
    struct Case {
        std::string path;
        uint32_t flags;
        vxStatus status;
        std::string insert;
    } cases[] = {
        {t.tree + "/missing", 0, VXIOE_E_NOTFOUND, t.tree + "/missing"},
        {t.tree + "/locked/f", 0, VXIOE_E_ACCESS, t.tree + "/locked/f"},
        {t.tree + "/locked", VXIOE_DELETE_RECURSIVE, VXIOE_E_ACCESS, t.tree + "/locked"},
    };
    for (const Case &c : cases) {
        Ctx ctx;
        vxStatus st;
        {
            // The inner block ends the changed identity before the checks, so the snapshot is not
            // taken under it.
            AsNobody nobody;
            st = delete16(c.path, c.flags, &ctx);
        }
        EXPECT_EQ(st, c.status) << c.path;
        EXPECT_TRUE(reported(ctx.sink, c.status, nameOf(c.insert))) << c.path;
        EXPECT_EQ(snapshot(t.tree), before) << c.path;
    }
    // A recursive delete stops at its first failure and keeps what it did.
    Ctx ctx;
    vxStatus st;
    {
        AsNobody nobody;
        st = delete16(t.tree + "/open/part", VXIOE_DELETE_RECURSIVE, &ctx);
    }
    EXPECT_EQ(st, VXIOE_E_ACCESS);
    // The report names the entry that failed, not the directory passed in. Nothing is asserted
    // about part/a, because whether it was already removed depends on the order in which the
    // entries are visited.
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_ACCESS, nameOf(t.tree + "/open/part/sealed/z")));
    EXPECT_TRUE(exists(t.tree + "/open/part/sealed/z"));
    EXPECT_TRUE(t.outsideUntouched());
    Ctx none;
    EXPECT_EQ(engine()->remove(engine(), u"x", 0, 0, &none), VXIOE_E_NONAME);
}

// ---- rename -------------------------------------------------------------------------------------
TEST(VxioeRename, WithinADevice) {
    TempDir d;
    writeFile(d / "a", "A");
    writeFile(d / "b", "B");
    mkdir((d / "dir").c_str(), 0755);
    writeFile(d / "dir/x", "x");
    mkdir((d / "emptydir").c_str(), 0755);
    Ctx ctx;
    EXPECT_EQ(rename16(d / "a", d / "c", &ctx), VX_OK);
    EXPECT_EQ(readFile(d / "c"), "A");
    // The plain context has no VXIOE_CTX_REPLACE, so rename replaces an existing file without
    // being asked, where copy would refuse.
    EXPECT_EQ(rename16(d / "c", d / "b", &ctx), VX_OK);  // replaces a file
    EXPECT_EQ(readFile(d / "b"), "A");
    EXPECT_EQ(rename16(d / "dir", d / "emptydir", &ctx), VX_OK);  // replaces an empty directory
    EXPECT_EQ(readFile(d / "emptydir/x"), "x");
    EXPECT_FALSE(exists(d / "dir"));
    // Names with "." and ".." mean their normal form.
    EXPECT_EQ(rename16(d / "emptydir/nothing/.././x", d / "y", &ctx), VX_OK);
    // The component "nothing" does not exist, so the system would refuse the path as written. It
    // works because the name is first reduced to emptydir/x.
    EXPECT_EQ(readFile(d / "y"), "x");
    EXPECT_TRUE(ctx.sink.reports.empty());
    // Nothing but what was named is there.
    std::set<std::string> names;
    for (auto &e : fs::directory_iterator(d.path)) names.insert(e.path().filename());
    // Traced through: a became c and then b, dir became emptydir, and x moved out of it to y. That
    // leaves these three.
    EXPECT_EQ(names, (std::set<std::string>{"b", "emptydir", "y"}));
}

TEST(VxioeRename, Failures) {
    TempDir d;
    writeFile(d / "f", "f");
    mkdir((d / "dir").c_str(), 0755);
    mkdir((d / "full").c_str(), 0755);
    writeFile(d / "full/x", "x");
    mkdir((d / "locked").c_str(), 0755);
    writeFile(d / "locked/in", "in");
    auto before = snapshot(d.path);
    // When the two kinds do not match or the target directory is full, the report names the
    // target. It names the source when that is missing or may not be moved. "dir" is empty, so the
    // file is refused there because of the kind of entry, not because of its contents.
    struct Case {
        std::string from, to;
        bool asNobody;
        vxStatus status;
        std::string insert;
    } cases[] = {
        {d / "missing", d / "x", false, VXIOE_E_NOTFOUND, d / "missing"},
        {d / "f", d / "dir", false, VXIOE_E_FILEDIR, d / "dir"},
        {d / "dir", d / "f", false, VXIOE_E_FILEDIR, d / "f"},
        {d / "dir", d / "full", false, VXIOE_E_NOTEMPTY, d / "full"},
        {d / "locked/in", d / "out", true, VXIOE_E_ACCESS, d / "locked/in"},
    };
    for (const Case &c : cases) {
        Ctx ctx;
        vxStatus st;
        if (c.asNobody) {
            AsNobody nobody;
            st = rename16(c.from, c.to, &ctx);
        } else {
            st = rename16(c.from, c.to, &ctx);
        }
        EXPECT_EQ(st, c.status) << c.from << " -> " << c.to;
        EXPECT_TRUE(reported(ctx.sink, c.status, nameOf(c.insert))) << c.from << " -> " << c.to;
        EXPECT_EQ(snapshot(d.path), before) << c.from << " -> " << c.to;
    }
}

TEST(VxioeRename, AcrossDevices) {
    // The system's rename does not work between file systems, so these moves can only succeed by
    // making a new entry on the other device and removing the old one.
    TempDir tmp, shm("/dev/shm");
    writeFile(tmp / "file", "moving bytes", 0640);
    writeFile(shm / "existing", "to be replaced");
    // The target exists on neither side, so the move succeeds only if the link is recreated from
    // its text and never opened.
    symlink("relative/target", (tmp / "link").c_str());
    mkdir((tmp / "dir").c_str(), 0755);
    writeFile(tmp / "dir/inside", "i");
    Ctx ctx;
    EXPECT_EQ(rename16(tmp / "file", shm / "moved", &ctx), VX_OK);
    EXPECT_EQ(readFile(shm / "moved"), "moving bytes");
    // The source must be gone too, otherwise the move would have been only a copy.
    EXPECT_FALSE(exists(tmp / "file"));
    writeFile(tmp / "file2", "replacement");
    EXPECT_EQ(rename16(tmp / "file2", shm / "existing", &ctx), VX_OK);
    EXPECT_EQ(readFile(shm / "existing"), "replacement");
    EXPECT_FALSE(exists(tmp / "file2"));
    EXPECT_EQ(rename16(tmp / "link", shm / "link", &ctx), VX_OK);
    EXPECT_EQ(fs::read_symlink(shm / "link"), "relative/target");
    EXPECT_FALSE(exists(tmp / "link"));
    EXPECT_TRUE(ctx.sink.reports.empty());
    // No scratch names are left beside the targets.
    std::set<std::string> names;
    for (auto &e : fs::directory_iterator(shm.path)) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"existing", "link", "moved"}));
    // A directory does not move across devices.
    auto before = snapshot(tmp.path);
    EXPECT_EQ(rename16(tmp / "dir", shm / "dir", &ctx), VXIOE_E_XDEVICE);
    // Here the report names the target, though it is the kind of the source that rules the move
    // out.
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_XDEVICE, nameOf(shm / "dir")));
    EXPECT_EQ(snapshot(tmp.path), before);
    // Together with the snapshot this shows that the refusal comes cleanly: the source is whole
    // and no part of the directory was started on the other side.
    EXPECT_FALSE(exists(shm / "dir"));
}

}  // namespace
