// The clock: the GMT 1960 scale and the local offset.
#include <gtest/gtest.h>
#include <time.h>

#include "vxtest.h"

namespace {

TEST(VxmkClock, GmtScaleAndOffset) {
    vxmkKernel *k = vxtest::kernel();
    double result[2] = {0, 0};
    // time() reads a coarser clock that may lag; bracket with the fine one.
    auto now = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    };
    double before = now();
    ASSERT_EQ(k->getTime(16, result, 0x10800000, k), VX_OK);
    double after = now();
    // first - 315619200 is Unix time, with its fraction of a second.
    EXPECT_GE(result[0] - 315619200.0, before - 1e-6);
    EXPECT_LE(result[0] - 315619200.0, after + 1e-6);
    time_t seconds = time_t(before);
    struct tm local;
    localtime_r(&seconds, &local);
    EXPECT_EQ(result[1], -double(local.tm_gmtoff));
    // Local framework time = GMT scale + offset.
    double localTime = result[0] - result[1];
    EXPECT_NEAR(localTime - result[0], double(local.tm_gmtoff), 1e-3);
}

TEST(VxmkClock, OffsetFollowsTheTimeZone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child boots afresh
    EXPECT_EXIT(
        {
            setenv("TZ", "UTC-1", 1);  // one hour ahead of GMT
            tzset();
            vxmkKernel *k = vxtest::kernel();
            double r[2];
            if (k->getTime(16, r, 0x10800000, k) != VX_OK) std::_Exit(2);
            std::_Exit(r[1] == -3600.0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VxmkClock, WrongSizeIsInvalid) {
    vxmkKernel *k = vxtest::kernel();
    double r[2];
    EXPECT_EQ(k->getTime(8, r, 0x10800000, k), VX_E_INVALID);
    EXPECT_EQ(k->getTime(16, nullptr, 0x10800000, k), VX_E_INVALID);
}

}  // namespace
