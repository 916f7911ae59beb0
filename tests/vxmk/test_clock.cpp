// The clock: the GMT 1960 scale and the local offset.
#include <gtest/gtest.h>
#include <time.h>

#include "vxtest.h"

namespace {

TEST(VxmkClock, GmtScaleAndOffset) {
    vxmkKernel *k = vxtest::kernel();
    double result[2] = {0, 0};
    time_t before = time(nullptr);
    ASSERT_EQ(k->getTime(16, result, 0x10800000, k), VX_OK);
    time_t after = time(nullptr);
    // first - 315619200 is Unix time (sub-second part within the bracket).
    EXPECT_GE(result[0] - 315619200.0, double(before));
    EXPECT_LT(result[0] - 315619200.0, double(after) + 1.0);
    struct tm local;
    localtime_r(&before, &local);
    EXPECT_EQ(result[1], -double(local.tm_gmtoff));
    // Local framework time = GMT scale + offset.
    double localTime = result[0] - result[1];
    EXPECT_EQ(localTime - result[0], double(local.tm_gmtoff));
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
