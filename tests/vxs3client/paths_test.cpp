// Path helpers of the front ends: joins, last components, the key check that
// keeps getdir inside its folder, and the local file operations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "vxs3paths.h"

using namespace vxs3paths;

// One row of the join table: joinPath with these four arguments must give expected.
struct JoinCase {
    const char *base, *tail;
    // lastOnly cuts the tail to its last component; with keepOneMore the directory before it stays
    // too. /photos/2019/x.jpg gives x.jpg with the first flag and 2019/x.jpg with both. A closing
    // slash belongs to the component, so /photos/ gives photos/.
    bool lastOnly, keepOneMore;
    const char *expected;
};

TEST(Vxs3Paths, JoinPutsExactlyOneSlash) {
    const JoinCase cases[] = {
        {"C:\\dest", "/photos/2019/x.jpg", false, false, "C:\\dest/photos/2019/x.jpg"},
        {"C:\\dest", "/photos/2019/x.jpg", true, false, "C:\\dest/x.jpg"},
        {"C:\\dest", "/photos/2019/x.jpg", true, true, "C:\\dest/2019/x.jpg"},
        {"/photos/", "x.jpg", false, false, "/photos/x.jpg"},
        {"C:\\dest", "/photos/", true, false, "C:\\dest/photos/"},
        {"/a/", "/b", false, false, "/a/b"},
        {"/a", "b", false, false, "/a/b"},
        {"/a", "/b", false, false, "/a/b"},
        {"/a/", "b", false, false, "/a/b"},
        {"out", "/", true, false, "out/"},
        {"out", "x", true, false, "out/x"},
        {"", "x", false, false, "/x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(joinPath(c.base, c.tail, c.lastOnly, c.keepOneMore), c.expected)
            << c.base << " + " << c.tail;
}

TEST(Vxs3Paths, LastComponent) {
    // A missing result becomes "-", which differs from the expected names and so fails the
    // comparison.
    EXPECT_EQ(lastPathComponent("/bucket/dir/report.txt").value_or("-"), "report.txt");
    EXPECT_EQ(lastPathComponent("report.txt").value_or("-"), "report.txt");
    // Nothing follows the closing slash, so there is no last component; lastDirectoryComponent
    // below drops closing slashes first, even two of them.
    EXPECT_FALSE(lastPathComponent("/bucket/dir/"));
    EXPECT_FALSE(lastPathComponent(""));
    EXPECT_EQ(lastPathComponent("a\\b", '\\').value_or("-"), "b");
    EXPECT_EQ(lastDirectoryComponent("/photos/2019/").value_or("-"), "2019");
    EXPECT_EQ(lastDirectoryComponent("data//").value_or("-"), "data");
    EXPECT_FALSE(lastDirectoryComponent("/"));
    EXPECT_FALSE(lastDirectoryComponent(""));
}

TEST(Vxs3Paths, KeysThatWouldLeaveTheFolderAreRefused) {
    for (const char *good : {"x", "x/", "a b", "d/e", "d/e/", "..x", "x..", ".hidden",
                             "\xc3\xa9t\xc3\xa9.txt"})
        EXPECT_TRUE(isSafeRelativeKey(good)) << good;
    // Components are compared whole, so ..x passes and .. does not. One closing slash is accepted
    // but an empty component is not, and d/.. is refused although it would resolve to the folder
    // itself.
    for (const char *bad : {"", "/", "..", "../", ".", "./", "../x", "d/../../x", "d/./x",
                            "d//x", "/x", "x//", "d/..", "d/../"})
        EXPECT_FALSE(isSafeRelativeKey(bad)) << bad;
}

TEST(Vxs3Paths, LocalOperations) {
    // mkdtemp writes the final name into this array, so it can't be a pointer to a literal.
    char tmpl[] = "/tmp/vxs3paths.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    LocalPathInfo info;
    // A missing path is an answer, not an error: status 0 with exists false. An empty path is an
    // error.
    EXPECT_EQ(localPathInfo(dir + "/none", info), 0u);
    EXPECT_FALSE(info.exists);
    EXPECT_EQ(localPathInfo("", info), 0x803fc003u);

    EXPECT_EQ(createLocalDirectory(dir + "/sub"), 0u);
    EXPECT_EQ(createLocalDirectory(dir + "/sub"), 0x803fc009u) << "an existing one fails";
    EXPECT_EQ(createLocalDirectory(dir + "/a/b"), 0x803fc009u) << "parents are not made";
    std::ofstream(dir + "/file b") << "x";
    ASSERT_EQ(symlink((dir + "/sub").c_str(), (dir + "/link").c_str()), 0);

    ASSERT_EQ(localPathInfo(dir + "/sub", info), 0u);
    EXPECT_TRUE(info.exists && info.isDirectory && !info.isSymlink);
    ASSERT_EQ(localPathInfo(dir + "/file b", info), 0u);
    EXPECT_TRUE(info.exists && info.isRegular && !info.isDirectory);
    ASSERT_EQ(localPathInfo(dir + "/link", info), 0u);
    // isDirectory describes the link's target, isSymlink the link itself.
    EXPECT_TRUE(info.exists && info.isDirectory && info.isSymlink);

    std::vector<std::string> names;
    ASSERT_EQ(listLocalDirectory(dir, names), 0u);
    // The expected order is by name, not by creation (sub was made first), and has no . or ..
    // entries.
    EXPECT_EQ(names, (std::vector<std::string>{"file b", "link", "sub"}));
    // names still holds three entries here, so an empty result shows that the call replaces old
    // contents.
    ASSERT_EQ(listLocalDirectory(dir + "/sub", names), 0u);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(listLocalDirectory(dir + "/none", names), 0x803fc065u);
    EXPECT_EQ(listLocalDirectory(dir + "/file b", names), 0x803fc065u);
    std::system(("rm -rf '" + dir + "'").c_str());
}
