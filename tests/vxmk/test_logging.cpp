// Logging: the logger tree, configuration, the site rule and emitted lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vxtest.h"

namespace {

// Drives the kernel's log service through its function tables and checks the lines that come out.
// A configuration is written to a scratch file and handed over by path, loggers are fetched by
// dotted name, and emitted lines are read back from the file that the configuration names as
// output. The tests share one kernel and one logger tree, so each of them applies an empty
// configuration before it finishes; that also closes the output file before it is read.
std::string tempPath(const char *tag) {
    // The process id keeps test processes that run side by side apart; within one process the same
    // tag gives the same path again.
    return std::string("/tmp/vxmk-") + tag + "-" + std::to_string(getpid());
}

void writeFile(const std::string &path, const std::string &text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its path is passed on.
    std::ofstream(path) << text;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

vxmkLogger *logger(const char *name) {
    vxmkKernel *k = vxtest::kernel();
    std::u16string n = vxtest::u16(name);
    return k->getLogger(k->kernelLogService, n.data(), n.size());
}

// The file is removed as soon as logConfigure returns, so nothing may count on reading it again
// later.
vxStatus configure(const std::string &text) {
    vxmkKernel *k = vxtest::kernel();
    std::string path = tempPath("conf");
    writeFile(path, text);
    vxStatus st = k->logConfigure(k->kernelLogService, path.c_str(), path.size());
    unlink(path.c_str());
    return st;
}

// The site rule every module follows.
bool siteEnabled(vxmkLogger *l, int32_t level) {
    // Zero means not set: the logger's own threshold is tried first, then the inherited one, and
    // only two zeros cost a call to enabled. With own 0 and inherited 6, level 3 is refused
    // because 6 <= 3 is false, while level 6 passes.
    int32_t t = l->threshold;
    if (!t) t = l->inheritedThreshold;
    if (t) return t <= level;
    return l->ops->enabled(l, level) != 0;
}

vxmkLogText *text(vxmkLogger *l, const char16_t *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vxmkLogText *t = l->ops->format(l, 0, fmt, 0, ap);
    va_end(ap);
    return t;
}

TEST(VxmkLogging, TreeThresholds) {
    ASSERT_EQ(configure("# levels\n\nApp = 6\nApp.vx.s3 = debug\n"), VX_OK);
    vxmkLogger *app = logger("App"), *vx = logger("App.vx"), *s3 = logger("App.vx.s3"),
               *deep = logger("App.vx.s3.parallel"), *other = logger("Other");
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(logger("App.vx.s3"), s3);  // one logger per name
    // The inherited value is that of the nearest configured ancestor and stands beside the
    // logger's own: App.vx.s3 has 2 itself and still shows 6 from App, while its child shows 2.
    struct Row {
        vxmkLogger *l;
        int32_t threshold, inherited;
    } rows[] = {{app, 6, 0}, {vx, 0, 6}, {s3, 2, 6}, {deep, 0, 2}, {other, 0, 0}};
    for (const Row &r : rows) {
        EXPECT_EQ(r.l->threshold, r.threshold);
        EXPECT_EQ(r.l->inheritedThreshold, r.inherited);
    }
    EXPECT_TRUE(siteEnabled(s3, 2));
    EXPECT_FALSE(siteEnabled(vx, 3));
    EXPECT_TRUE(siteEnabled(vx, 6));
    EXPECT_TRUE(siteEnabled(deep, 2));
    EXPECT_FALSE(siteEnabled(other, 6));  // nothing configured on that branch
    EXPECT_FALSE(other->ops->enabled(other, 1000));
    // A new configuration replaces the old one; sites see it at once.
    ASSERT_EQ(configure("App.vx = warn\nApp.vx.s3 = off\n"), VX_OK);
    EXPECT_EQ(app->threshold, 0);
    EXPECT_EQ(vx->threshold, 4);
    EXPECT_FALSE(siteEnabled(s3, 6));
    EXPECT_FALSE(siteEnabled(deep, 6));
    EXPECT_TRUE(siteEnabled(vx, 4));
    EXPECT_FALSE(siteEnabled(app, 6));
    ASSERT_EQ(configure(""), VX_OK);
}

TEST(VxmkLogging, BadConfigurationsAreRefusedWhole) {
    ASSERT_EQ(configure("App = 3\n"), VX_OK);
    // The last entry is well formed and fails only because its output file cannot be opened.
    const char *bad[] = {"App = loud\n", "App 3\n", "App.. = 3\n", "= 3\n", "App = -1\n",
                         "App = 3\nnonsense\n", "output = /nonexistent-dir/x.log\n"};
    for (const char *b : bad) EXPECT_EQ(configure(b), VX_E_INVALID) << b;
    EXPECT_EQ(logger("App")->threshold, 3);  // unchanged
    vxmkKernel *k = vxtest::kernel();
    EXPECT_EQ(k->logConfigure(k->kernelLogService, "/nonexistent/log.conf", 0), VX_E_NOTFOUND);
    ASSERT_EQ(configure(""), VX_OK);
}

TEST(VxmkLogging, EmitWritesOneLineAndConsumesTheTexts) {
    std::string out = tempPath("log");
    // A leftover file of the same name could put other lines ahead of the two read below.
    unlink(out.c_str());
    ASSERT_EQ(configure("Emit = trace\noutput = " + out + "\n"), VX_OK);
    vxmkLogger *l = logger("Emit.test");
    ASSERT_TRUE(siteEnabled(l, 3));
    l->ops->emit(l, 3, 0, 0, 0, "123", "vxext/src/vxs3comm", 25,
                 text(l, u"got %d parts of %hs", 4, "obj"), nullptr);
    l->ops->emit(l, 6, 0, 0, 0, "9", "vxext/src/x", 25, nullptr,
                 l->ops->statusText(l, VX_E_NOMEM));
    ASSERT_EQ(configure(""), VX_OK);  // closes the file
    std::string lines = readFile(out);
    unlink(out.c_str());
    std::istringstream in(lines);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    // "YYYY-MM-DDTHH:MM:SS.mmm LEVEL logger source:line text"
    ASSERT_GE(first.size(), 24u) << lines;
    EXPECT_EQ(first[4], '-');
    EXPECT_EQ(first[10], 'T');
    EXPECT_EQ(first[19], '.');
    // The time stamp takes 10 + 1 + 8 + 1 + 3 = 23 characters, so everything from index 23 on is
    // fixed and can be compared exactly.
    EXPECT_EQ(first.substr(23), " INFO Emit.test vxext/src/vxs3comm:123 got 4 parts of obj");
    EXPECT_EQ(second.substr(23), " FATAL Emit.test vxext/src/x:9 Out of memory.");
}

TEST(VxmkLogging, StatusMessageFormatsInserts) {
    vxmkLogger *l = logger("Msg");
    // The inserts travel untyped through the ellipsis, so the caller must pass what the message
    // expects, here a UTF-16 string.
    auto message = [&](vxStatus code, ...) {
        va_list ap;
        va_start(ap, code);
        vxmkLogText *t = l->ops->statusMessage(l, code, ap);
        va_end(ap);
        return t;
    };
    std::string out = tempPath("msg");
    ASSERT_EQ(configure("Msg = 1\noutput = " + out + "\n"), VX_OK);
    l->ops->emit(l, 2, 0, 0, 0, "1", "p", 25, nullptr, message(VX_E_NOMODULE, u"vxabc"));
    ASSERT_EQ(configure(""), VX_OK);
    std::string lines = readFile(out);
    unlink(out.c_str());
    EXPECT_NE(lines.find(" DEBUG Msg p:1 The module vxabc could not be found.\n"),
              std::string::npos)
        << lines;
}

}  // namespace
