// The built-in Unicode tables against ICU: for every 16-bit unit that both
// editions know, the class tests and the lower-case map without a service
// answer what ICU answers.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdio>

#include "vxsupport.h"

// Walks the 16-bit units and compares the digit, lower-case and word tests and the in-place
// lower-case folding with ICU's answers. The edition text declared here has the form
// "major.minor"; the fixture turns it into a number, which known() uses to skip units that either
// side may lack.
extern "C" const char vxUnicodeEdition[];

namespace {

class SupportTables : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = moduleKernel;
        // Without a kernel there is no language service to ask, so the helpers must answer from
        // the built-in tables.
        moduleKernel = nullptr;
        unsigned major = 0, minor = 0;
        ASSERT_EQ(std::sscanf(vxUnicodeEdition, "%u.%u", &major, &minor), 2);
        // Joins both parts into one comparable number, so 6.3 becomes 603; known() builds its
        // numbers the same way.
        edition_ = major * 100 + minor;
    }
    void TearDown() override { moduleKernel = saved_; }

    // True when the unit was assigned by the tables' edition and ICU's.
    bool known(UChar32 unit) const {
        UVersionInfo age;
        u_charAge(unit, age);
        UVersionInfo icu;
        u_getUnicodeVersion(icu);
        unsigned at = age[0] * 100u + age[1];
        // The category check is needed because ICU gives unassigned units the age 0.0, which would
        // pass both edition comparisons.
        return u_charType(unit) != U_UNASSIGNED && at <= edition_ &&
               at <= icu[0] * 100u + icu[1];
    }
    vxmkKernel *saved_ = nullptr;
    unsigned edition_ = 0;
};

TEST_F(SupportTables, ClassesMatchIcu) {
    int compared = 0;
    for (UChar32 unit = 0; unit <= 0xFFFF; ++unit) {
        if (!known(unit)) continue;
        const int8_t type = u_charType(unit);
        const bool digit = type == U_DECIMAL_DIGIT_NUMBER;
        const bool lower = type == U_LOWERCASE_LETTER;
        const bool letter = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER ||
                            type == U_TITLECASE_LETTER || type == U_MODIFIER_LETTER ||
                            type == U_OTHER_LETTER;
        ASSERT_EQ(isDigitChar(unit), digit ? 1 : 0) << std::hex << unit;
        ASSERT_EQ(isLowerChar(unit), lower ? 1 : 0) << std::hex << unit;
        ASSERT_EQ(isWordChar(unit), (letter || digit) ? 1 : 0) << std::hex << unit;
        ++compared;
    }
    // Guards against an empty success: if known() rejected nearly everything, the loop would
    // compare nothing and still pass.
    EXPECT_GT(compared, 50000);
}

TEST_F(SupportTables, LowerCaseMapMatchesIcu) {
    for (UChar32 unit = 0; unit <= 0xFFFF; ++unit) {
        if (!known(unit)) continue;
        UChar32 expected = u_tolower(unit);
        // A lower-case partner outside 16 bits or unknown to one edition cannot be expected from
        // the table, so the unit must then stay unchanged.
        if (expected > 0xFFFF || !known(expected)) expected = unit;
        char16_t got = static_cast<char16_t>(unit);
        utf16FoldCase(&got, 1);
        ASSERT_EQ(static_cast<UChar32>(got), expected) << std::hex << unit;
    }
}

}  // namespace
