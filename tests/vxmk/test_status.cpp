// Status sinks: recorded entries, message texts with inserts, report text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <string>

#include "vxtest.h"

namespace {

// Checks status sinks by raising codes or formatted text and reading the entries back. The two
// variadic helpers turn their arguments into the va_list that the sink's calls take, and end it
// afterwards. Entries are then read by index with their severity, code and finished text. The
// later tests compare sinks that echo to standard error, which keep a bounded tail, with recording
// sinks, which keep everything.
vxStatus raiseOn(vxmkStatus *sink, int32_t severity, vxStatus code, ...) {
    va_list ap;
    va_start(ap, code);
    vxStatus st = sink->raiseStatus(sink, severity, code, ap);
    va_end(ap);
    return st;
}

vxStatus report(vxmkStatus *sink, int32_t severity, const char16_t *text, ...) {
    va_list ap;
    va_start(ap, text);
    vxStatus st = sink->reportText(sink, severity, text, 0, ap);
    va_end(ap);
    return st;
}

TEST(VxmkStatus, RaiseRecordsCodeSeverityAndText) {
    vxmkKernel *k = vxtest::kernel();
    vxmkStatus *sink = vxtest::newSink();
    ASSERT_NE(sink, nullptr);
    EXPECT_TRUE(sink->header.isA(sink, "vxmkStatus"));
    EXPECT_EQ(sink->header.objectTag, VX_OBJECT_TAG);
    // The extra argument is the insert for the message text, so this code needs exactly one
    // string; VX_E_NOMEM below takes none.
    EXPECT_EQ(raiseOn(sink, VX_SEV_ERROR, VX_E_NOMODULE, u"vxsomething"), VX_OK);
    EXPECT_EQ(raiseOn(sink, VX_SEV_NOTE, VX_E_NOMEM), VX_OK);
    // A code without a message text is still recorded, and its text falls back to the code in
    // hexadecimal.
    EXPECT_EQ(raiseOn(sink, VX_SEV_ERROR, 0x80bfe999u), VX_OK);
    ASSERT_EQ(sink->count(sink), 3u);
    int32_t severity = 0;
    vxStatus code = 0;
    const char *text = nullptr;
    ASSERT_EQ(sink->entry(sink, 0, &severity, &code, &text), VX_OK);
    EXPECT_EQ(severity, VX_SEV_ERROR);
    EXPECT_EQ(code, VX_E_NOMODULE);
    EXPECT_STREQ(text, "The module vxsomething could not be found.");
    EXPECT_EQ(vxtest::sinkText(sink, 1), "Out of memory.");
    EXPECT_EQ(vxtest::sinkText(sink, 2), "Error code 0x80bfe999");
    // Three entries have indexes 0 to 2, so 3 is the first one past the end and must give an
    // error.
    EXPECT_EQ(sink->entry(sink, 3, &severity, &code, &text), VX_E_NOTFOUND);
    sink->clear(sink);
    EXPECT_EQ(sink->count(sink), 0u);
    k->release(sink);
}

TEST(VxmkStatus, ReportTextFormatsItsArguments) {
    vxmkKernel *k = vxtest::kernel();
    vxmkStatus *sink = vxtest::newSink();
    // The format is UTF-16 but "x.txt" is a narrow string, which is why it needs %hs.
    EXPECT_EQ(report(sink, VX_SEV_ERROR, u"Could not open %hs (%d).", "x.txt", 2), VX_OK);
    EXPECT_EQ(vxtest::sinkText(sink, 0), "Could not open x.txt (2).");
    k->release(sink);
}

TEST(VxmkStatus, ClientCodesComeFromTheMessageTable) {
    vxmkKernel *k = vxtest::kernel();
    vxmkStatus *sink = vxtest::newSink();
    raiseOn(sink, VX_SEV_ERROR, 0x8abfc891u);
    std::string text = vxtest::sinkText(sink, 0);
    // With the message table module present its text, otherwise the code.
    bool table = access((vxtest::moduleDir() + "/libk5r8en.so").c_str(), F_OK) == 0;
    // Both outcomes are valid, so the expected text depends on whether the module file exists in
    // the module directory.
    EXPECT_EQ(text, table ? "SOAP requests must be made over an HTTPS connection."
                          : "Error code 0x8abfc891");
    k->release(sink);
}

TEST(VxmkStatus, KernelSinkEchoesToStandardError) {
    vxmkKernel *k = vxtest::kernel();
    ASSERT_NE(k->kernelStatus, nullptr);
    // Capture must start before the raise, because the sink writes its line during that call.
    testing::internal::CaptureStderr();
    raiseOn(k->kernelStatus, VX_SEV_NOTE, VX_E_TIMEOUT);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "NOTE: The wait ran out of time.\n");
}

TEST(VxmkStatus, EchoingSinkKeepsOnlyTheLatestEntries) {
    // An echoing sink has written every entry out; it must not grow for the
    // life of the process.
    vxmkKernel *k = vxtest::kernel();
    // The last argument selects echoing; the recording sink further down passes 0.
    vxmkStatus *sink = k->createStatusSink(k, nullptr, 1);
    ASSERT_NE(sink, nullptr);
    testing::internal::CaptureStderr();
    // Even rounds raise NOTFOUND and odd ones TIMEOUT. The final NOMEM differs from both, so
    // finding it at the end proves the newest entry was kept.
    for (int i = 0; i < 3000; ++i) raiseOn(sink, VX_SEV_NOTE, i % 2 ? VX_E_TIMEOUT : VX_E_NOTFOUND);
    raiseOn(sink, VX_SEV_ERROR, VX_E_NOMEM);
    std::string err = testing::internal::GetCapturedStderr();
    // One line for each raise, 3000 + 1. Dropping old entries must not lose any output.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3001);
    const uint64_t n = sink->count(sink);
    // The count is unsigned, so n - 1 below is a valid index only when at least one entry remains.
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, 1024u);
    int32_t severity = 0;
    vxStatus code = 0;
    ASSERT_EQ(sink->entry(sink, n - 1, &severity, &code, nullptr), VX_OK);
    EXPECT_EQ(code, VX_E_NOMEM);
    EXPECT_EQ(severity, VX_SEV_ERROR);
    k->release(sink);

    // A recording sink keeps everything for inspection.
    vxmkStatus *keep = k->createStatusSink(k, nullptr, 0);
    for (int i = 0; i < 3000; ++i) raiseOn(keep, VX_SEV_NOTE, VX_E_TIMEOUT);
    EXPECT_EQ(keep->count(keep), 3000u);
    k->release(keep);
}

}  // namespace
