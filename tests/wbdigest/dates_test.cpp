// HTTP and ISO 8601 dates: each form formatted and parsed, tables of bad
// input, round trips, and the clock's GMT offset in the slot functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "dates.h"
#include "vxtest.h"

namespace {

using wbdates::civilSeconds;

// 1994-11-06 08:49:37 GMT on the GMT scale.
const double kSample = civilSeconds(1994, 11, 6, 8, 49, 37);

// formatHttpDate reports the text length in n, and the string is built from that count. n starts
// at 0, so a failed call gives an empty string and one recorded failure instead of a read of unset
// bytes.
std::string httpDate(double datetime, double offset) {
    char buffer[WB_HTTP_DATE_MAX];
    size_t n = 0;
    EXPECT_EQ(VX_OK, wbdates::formatHttpDate(datetime, offset, buffer, sizeof buffer, &n));
    return std::string(buffer, n);
}

// The basic form is 16 characters, 8 for the date, T, 6 for the time and Z, so 17 bytes leave room
// for the NUL. The buffer starts zeroed because a refused call may leave it untouched; the caller
// then gets an empty string.
std::string isoBasic(double datetime, double offset) {
    char buffer[17] = {};
    EXPECT_EQ(VX_OK, wbdates::formatIso8601Basic(datetime, offset, buffer));
    return buffer;
}

// Eight digits and the NUL fill the nine bytes exactly. The EXPECT inside is not fatal, so the
// caller's own comparison still runs after a failure.
std::string stamp(double datetime, double offset) {
    char buffer[9] = {};
    EXPECT_EQ(VX_OK, wbdates::formatDateStamp(datetime, offset, buffer));
    return buffer;
}

TEST(WbDates, CalendarArithmetic) {
    EXPECT_EQ(0, wbdates::daysFrom1960(1960, 1, 1));
    // Ten years of 365 days are 3650, and the leap days of 1960, 1964 and 1968 make it 3653.
    EXPECT_EQ(3653, wbdates::daysFrom1960(1970, 1, 1));
    EXPECT_EQ(-1, wbdates::daysFrom1960(1959, 12, 31));
    EXPECT_TRUE(wbdates::isLeapYear(2000));
    // A century year is a leap year only when 400 divides it: 2000 is one, 1900 and 2100 are not.
    EXPECT_FALSE(wbdates::isLeapYear(2100));
    EXPECT_FALSE(wbdates::isLeapYear(1900));
    EXPECT_TRUE(wbdates::isLeapYear(1960));
    EXPECT_EQ(29, wbdates::daysInMonth(2000, 2));
    EXPECT_EQ(28, wbdates::daysInMonth(2100, 2));

    struct Case {
        int64_t y;
        int m, d, weekday;
    } cases[] = {{1960, 1, 1, 5}, {1970, 1, 1, 4}, {2000, 1, 1, 6}, {1994, 11, 6, 0},
                 {2000, 2, 29, 2}, {2100, 3, 1, 1}, {1959, 12, 31, 4}, {2038, 1, 19, 2}};
    // Weekdays count from Sunday as 0. Noon is used so that a day before 1960 has a fractional day
    // number: 1959-12-31 12:00 is -43200 seconds, or -0.5 days, which must be rounded down to day
    // -1. Cutting it towards zero would give 1960-01-01.
    for (const auto &c : cases) {
        wbdates::CivilTime t{};
        ASSERT_TRUE(wbdates::splitSeconds(civilSeconds(c.y, c.m, c.d, 12, 0, 0), t));
        EXPECT_EQ(c.y, t.year);
        EXPECT_EQ(c.m, t.month);
        EXPECT_EQ(c.d, t.day);
        EXPECT_EQ(c.weekday, t.weekday) << c.y << "-" << c.m << "-" << c.d;
    }
}

// The datetime passed in is local time, and the formatters take the offset away to reach GMT. With
// 50400 the local clock shows 22:49:37, and the text must still say 08:49:37. The list has a
// negative offset and one with a half hour, 19800, so whole hours in one direction are not enough
// to pass.
TEST(WbDates, FormatsTheSampleWithAnyOffset) {
    for (double offset : {0.0, 3600.0, -18000.0, 19800.0, 50400.0}) {
        const double local = kSample + offset;
        EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", httpDate(local, offset)) << offset;
        EXPECT_EQ("19941106T084937Z", isoBasic(local, offset)) << offset;
        EXPECT_EQ("19941106", stamp(local, offset)) << offset;
    }
    // Fractions of a second are dropped.
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", httpDate(kSample + 0.999, 0));
}

// 2028-01-20 is day 24856 counted from 1960, which is 2147558400 seconds and more than a signed
// 32-bit count can hold. The other rows cover a leap day in a century year, the day after 28
// February 2100, a negative time and the last second with a four-digit year.
TEST(WbDates, FormatsDatesBeyond2028AndLeapDays) {
    struct Case {
        int64_t y;
        int mo, d, h, mi, s;
        const char *http;
        const char *iso;
    } cases[] = {
        {2028, 1, 20, 0, 0, 0, "Thu, 20 Jan 2028 00:00:00 GMT", "20280120T000000Z"},
        {2040, 6, 15, 12, 30, 5, "Fri, 15 Jun 2040 12:30:05 GMT", "20400615T123005Z"},
        {2000, 2, 29, 23, 59, 59, "Tue, 29 Feb 2000 23:59:59 GMT", "20000229T235959Z"},
        {2100, 3, 1, 0, 0, 1, "Mon, 01 Mar 2100 00:00:01 GMT", "21000301T000001Z"},
        {1959, 12, 31, 23, 59, 59, "Thu, 31 Dec 1959 23:59:59 GMT", "19591231T235959Z"},
        {9999, 12, 31, 23, 59, 59, "Fri, 31 Dec 9999 23:59:59 GMT", "99991231T235959Z"},
    };
    for (const auto &c : cases) {
        const double t = civilSeconds(c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(c.http, httpDate(t, 0));
        EXPECT_EQ(c.iso, isoBasic(t, 0));
        // Reading the text back must give exactly the same double. Plain equality is right here
        // because whole seconds of this size are held without rounding.
        double back = 0;
        ASSERT_EQ(VX_OK, wbdates::parseHttpDate(c.http, 0, &back)) << c.http;
        EXPECT_EQ(t, back) << c.http;
    }
    // This pins the zero point of the scale: the last second of 1959 is -1, so times before 1960
    // are negative and not errors.
    EXPECT_EQ(-1.0, civilSeconds(1959, 12, 31, 23, 59, 59));
}

// Two kinds of refusal are kept apart. VX_E_TEXTCUT means the date is valid but its text does not
// fit, while VX_E_INVALID means the number is not a usable date at all.
TEST(WbDates, OutOfRangeFormatting) {
    char iso[17] = "unchanged";
    char day[9] = "same";
    // The basic form and the stamp have a fixed four-digit year, so year 10000 cannot fit and
    // their buffers must keep the old text. The HTTP form has no such fixed width and writes all
    // five digits.
    const double year10000 = civilSeconds(10000, 1, 1, 0, 0, 0);
    EXPECT_EQ(VX_E_TEXTCUT, wbdates::formatIso8601Basic(year10000, 0, iso));
    EXPECT_EQ(VX_E_TEXTCUT, wbdates::formatDateStamp(year10000, 0, day));
    EXPECT_STREQ("unchanged", iso);
    EXPECT_STREQ("same", day);
    EXPECT_EQ("Sat, 01 Jan 10000 00:00:00 GMT", httpDate(year10000, 0));
    char http[WB_HTTP_DATE_MAX];
    // A start value of 7 shows that the first refused call itself sets the length to 0.
    size_t n = 7;
    // Besides NaN, the infinities and a number far too large, the last value is a day in year 0:
    // year 1 is the lowest year the formatters take.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, civilSeconds(0, 12, 31, 0, 0, 0)}) {
        EXPECT_EQ(VX_E_INVALID, wbdates::formatHttpDate(bad, 0, http, sizeof http, &n));
        EXPECT_EQ(0u, n);
        EXPECT_EQ(VX_E_INVALID, wbdates::formatIso8601Basic(bad, 0, iso));
    }
    // The sample needs 29 characters, so a size of 10 must be refused even though the array behind
    // it is larger. The function has to go by the size it is given.
    EXPECT_EQ(VX_E_TEXTCUT, wbdates::formatHttpDate(kSample, 0, http, 10, &n));
}

// The table mixes the three HTTP layouts with the variations that are accepted: a four-digit year
// in the dashed form, and a day or hour of one digit. Second 60 is accepted as well and carries
// over, so 2016-12-31 23:59:60 becomes 2017-01-01 00:00:00.
TEST(WbDates, ParsesEachHttpForm) {
    struct Case {
        const char *text;
        double expected;  // at offset 0
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kSample},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kSample},
        {"Sun Nov  6 08:49:37 1994", kSample},
        {"Sun Nov 16 08:49:37 1994", civilSeconds(1994, 11, 16, 8, 49, 37)},
        {"Wed, 09 Jun 2021 10:18:14 GMT", civilSeconds(2021, 6, 9, 10, 18, 14)},
        {"Thursday, 01-Jan-70 00:00:00 GMT", civilSeconds(1970, 1, 1, 0, 0, 0)},
        // Two-digit years below 40 are 20xx, from 40 on 19xx.
        {"Wednesday, 19-Jan-39 03:14:08 GMT", civilSeconds(2039, 1, 19, 3, 14, 8)},
        {"Monday, 01-Jan-40 00:00:00 GMT", civilSeconds(1940, 1, 1, 0, 0, 0)},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", kSample},
        {"Tue, 29 Feb 2000 12:00:00 GMT", civilSeconds(2000, 2, 29, 12, 0, 0)},
        {"Mon, 01 Mar 2100 00:00:00 GMT", civilSeconds(2100, 3, 1, 0, 0, 0)},
        {"Sat, 31 Dec 2016 23:59:60 GMT", civilSeconds(2017, 1, 1, 0, 0, 0)},
        {"Sun, 6 Nov 1994 8:49:37 GMT", kSample},
    };
    for (const auto &c : cases) {
        double t = -1;
        ASSERT_EQ(VX_OK, wbdates::parseHttpDate(c.text, 0, &t)) << c.text;
        EXPECT_EQ(c.expected, t) << c.text;
    }
}

// With an offset of 7200 the sample is 10:49:37 on the local clock, so the forms that name GMT, or
// end in Z, give kSample + 7200. The asctime form names no zone, and its 08:49:37 is stored as it
// stands.
TEST(WbDates, GmtFormsAddTheOffsetAsctimeIsLocal) {
    const double offset = 7200;
    double t = 0;
    ASSERT_EQ(VX_OK, wbdates::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", offset, &t));
    EXPECT_EQ(kSample + offset, t);
    ASSERT_EQ(VX_OK, wbdates::parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT", offset, &t));
    EXPECT_EQ(kSample + offset, t);
    ASSERT_EQ(VX_OK, wbdates::parseHttpDate("Sun Nov  6 08:49:37 1994", offset, &t));
    EXPECT_EQ(kSample, t) << "asctime fields are taken as local time";
    ASSERT_EQ(VX_OK, wbdates::parseIso8601("1994-11-06T08:49:37Z", offset, &t));
    EXPECT_EQ(kSample + offset, t);
}

TEST(WbDates, RefusesBadHttpDates) {
    // This begins as a valid date and goes on with 200 blanks, so only the excess length makes it
    // bad. It must be a named string because the table below keeps its c_str() pointer.
    const std::string tooLong = "Sun, 06 Nov 1994 08:49:37 GMT" + std::string(200, ' ');
    const char *cases[] = {
        "",
        "GMT",
        "sun, 06 Nov 1994 08:49:37 GMT",      // day name case
        "Sun, 06 nov 1994 08:49:37 GMT",      // month name case
        "Sun, 06 Nov 1994 08:49:37 UTC",      // zone other than GMT
        "Sun, 06 Nov 1994 08:49:37 gmt",
        "Sun 06 Nov 1994 08:49:37 GMT",       // no comma
        "Sunday, 06 Nov 1994 08:49:37 GMT",   // full name in the short form
        "Sun, 06-Nov-94 08:49:37 GMT",        // short name in the RFC 850 form
        "Sun,  06 Nov 1994 08:49:37 GMT",     // double blank
        "Sun, 06 Nov 1994 08:49:37 GMT ",     // trailing blank
        " Sun, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49 GMT",         // short time
        "Sun, 06 Nov 1994 08:49:37:01 GMT",
        "Sun, 06 Nov 1994 08:49:3x GMT",
        "Sun, 06 Nov 1994 08::37 GMT",
        "Sun, +6 Nov 1994 08:49:37 GMT",      // signs are not digits
        "Sun, 06 Nov -994 08:49:37 GMT",
        "Sun, 06 Nov 19940 08:49:37 GMT",
        "Sun, 006 Nov 1994 08:49:37 GMT",
        "Sun, 32 Nov 1994 08:49:37 GMT",      // out of range
        "Sun, 31 Nov 1994 08:49:37 GMT",
        "Thu, 29 Feb 1900 00:00:00 GMT",
        "Mon, 29 Feb 2100 00:00:00 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:00:61 GMT",
        "Sun, 06 Nov 0000 08:49:37 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT",
        "Sunday, 06-Nov-94-1 08:49:37 GMT",   // RFC 850 date of four parts
        "Sunday, 06-Nov 08:49:37 GMT",
        "Sunday, 06-Nov-994 08:49:37 GMT",    // three-digit year
        "Sunday, 06-Nov-94 08:49:37 EST",
        "Sun Nov  6 08:49:37 1994 GMT",       // asctime with a zone
        "Sun Nov 6 08:49:37",                 // asctime without year
        "Sun Nov   6 08:49:37 1994",
        "Sun Nov  16 08:49:37 1994",          // double blank before two digits
        "Sun Nov 16 08:49:37 1994 extra",
        "Sun, Nov 16 08:49:37 1994",
        "1994-11-06T08:49:37Z",
        "Sun, 06 Nov 1994 08:49:37\tGMT",
        tooLong.c_str(),
    };
    for (const char *text : cases) {
        // A start value that is no result of the parser shows that a refused text leaves the
        // caller's variable alone. Callers may therefore set a default before the call.
        double t = 12345;
        EXPECT_EQ(WB_E_BADDATE, wbdates::parseHttpDate(text, 0, &t)) << "'" << text << "'";
        EXPECT_EQ(12345, t) << "output must stay unchanged: '" << text << "'";
    }
    // A NUL inside a counted text ends nothing: it is not a digit.
    double t = 1;
    // The explicit length 29 is needed: a view made from the bare literal would end at the NUL and
    // test only a short text. Counted this way, the text is as long as a valid date and differs in
    // a single character.
    EXPECT_EQ(WB_E_BADDATE,
              wbdates::parseHttpDate(std::string_view("Sun, 06 Nov 1994 08:49:3\0 GMT", 29), 0, &t));
}

// Fractions may have different numbers of digits and are dropped, not rounded: 37.999999 seconds
// still gives 37. The fraction is optional, but the closing Z is not.
TEST(WbDates, ParsesIso8601) {
    struct Case {
        const char *text;
        double expected;
    } cases[] = {
        {"1994-11-06T08:49:37Z", kSample},
        {"1994-11-06T08:49:37.000Z", kSample},
        {"1994-11-06T08:49:37.999999Z", kSample},
        {"2013-09-17T10:23:45.123Z", civilSeconds(2013, 9, 17, 10, 23, 45)},
        {"2040-02-29T00:00:00Z", civilSeconds(2040, 2, 29, 0, 0, 0)},
        {"2100-03-01T23:59:59Z", civilSeconds(2100, 3, 1, 23, 59, 59)},
    };
    for (const auto &c : cases) {
        double t = -1;
        ASSERT_EQ(VX_OK, wbdates::parseIso8601(c.text, 0, &t)) << c.text;
        EXPECT_EQ(c.expected, t) << c.text;
    }
    // A point must be followed by digits and nothing else before the Z. A numeric zone such as
    // +01:00 is refused, not converted, so this parser takes GMT only.
    const char *bad[] = {
        "",
        "Z",
        "1994-11-06T08:49:37",        // no Z
        "1994-11-06T08:49:37.000",
        "1994-11-06T08:49:37z",
        "1994-11-06t08:49:37Z",
        "1994-11-06 08:49:37Z",
        "1994-11-06T08:49:37ZZ",
        "1994-11-06T08:49:37+01:00",
        "1994-11-06T08:49Z",
        "1994-11-06T08:49:37:00Z",
        "1994-11T08:49:37Z",
        "1994-11-06-01T08:49:37Z",
        "1994-11-06T08:49:37.Z",
        "1994-11-06T08:49:37.1a2Z",
        "1994-11-06T08:49:37T1Z",
        "1994-13-06T08:49:37Z",
        "1994-02-30T08:49:37Z",
        "1994-11-06T25:49:37Z",
        "19941106T084937Z",            // the basic form is written, not read
        "Sun, 06 Nov 1994 08:49:37 GMT",
    };
    for (const char *text : bad) {
        double t = 777;
        EXPECT_EQ(WB_E_BADDATE, wbdates::parseIso8601(text, 0, &t)) << "'" << text << "'";
        EXPECT_EQ(777, t);
    }
}

TEST(WbDates, RandomRoundTrips) {
    // The fixed seed gives the same 2000 moments in every run, so a failure can be repeated.
    std::mt19937_64 rng(1123);
    const double first = civilSeconds(1960, 1, 1, 0, 0, 0);
    const double last = civilSeconds(9999, 12, 31, 23, 59, 59);
    for (int round = 0; round < 2000; ++round) {
        // The moment is drawn on the GMT scale and stays between 1960 and 9999, so the written
        // year has four digits. The local value may lie outside that span, for example late on
        // 9999-12-31 with an offset of +13 hours.
        const double gmt = first + double(rng() % uint64_t(last - first));
        // The remainder is 0 to 93600, and taking away 46800 centres it on zero. The conversion to
        // a signed type has to come before the subtraction, or small remainders would wrap to huge
        // values.
        const double offset = double(int64_t(rng() % 93601) - 46800);  // -13 h .. +13 h
        const double local = gmt + offset;
        const std::string text = httpDate(local, offset);
        double back = 0;
        ASSERT_EQ(VX_OK, wbdates::parseHttpDate(text, offset, &back)) << text;
        ASSERT_EQ(local, back) << text;

        // The same moment as an ISO 8601 text, built from the basic form.
        const std::string b = isoBasic(local, offset);
        // The slices turn 19941106T084937Z into 1994-11-06T08:49:37.5Z. The added half second must
        // vanish in parsing, since the result is compared with a whole number of seconds.
        const std::string extended = b.substr(0, 4) + "-" + b.substr(4, 2) + "-" + b.substr(6, 2) +
                                     "T" + b.substr(9, 2) + ":" + b.substr(11, 2) + ":" +
                                     b.substr(13, 2) + ".5Z";
        ASSERT_EQ(VX_OK, wbdates::parseIso8601(extended, offset, &back)) << extended;
        ASSERT_EQ(local, back) << extended;
        // The stamp must agree with the date part of the basic form for the same moment and
        // offset, including when the local date differs from the GMT date.
        ASSERT_EQ(b.substr(0, 8), stamp(local, offset));
    }
}

// The slot functions read the clock's offset: pin the zone for the process.
class WbDatesSlots : public ::testing::Test {
protected:
    // POSIX counts zones west of Greenwich as positive, so the minus sign in XYZ-3 means east and
    // gives +10800 seconds. tzset must follow setenv so that the C library takes up the new value.
    static void SetUpTestSuite() {
        setenv("TZ", "XYZ-3", 1);  // three hours east of GMT, no summer time
        tzset();
    }
    // The environment belongs to the whole process, so the pinned zone is removed once this suite
    // ends, and tzset makes the C library forget it.
    static void TearDownTestSuite() {
        unsetenv("TZ");
        tzset();
    }
    void SetUp() override { ASSERT_NE(nullptr, vxtest::kernel()); }
};

TEST_F(WbDatesSlots, UseTheClocksOffset) {
    // This is fatal because every expected value below is built on 10800. Had the zone not taken
    // effect, the later failures would only mislead.
    ASSERT_EQ(10800.0, wbdates::currentGmtOffset());
    double t = 0;
    ASSERT_EQ(VX_OK, wbClientParseHTTPDate(nullptr, nullptr, nullptr,
                                           "Sun, 06 Nov 1994 08:49:37 GMT", &t));
    EXPECT_EQ(kSample + 10800, t);
    ASSERT_EQ(VX_OK, wbClientParseHTTPDate(nullptr, nullptr, nullptr, "Sun Nov  6 08:49:37 1994", &t));
    EXPECT_EQ(kSample, t);
    ASSERT_EQ(VX_OK, wbClientParseISO8601(nullptr, nullptr, nullptr, "1994-11-06T08:49:37.25Z", &t));
    EXPECT_EQ(kSample + 10800, t);
    t = 5;
    EXPECT_EQ(WB_E_BADDATE, wbClientParseISO8601(nullptr, nullptr, nullptr, "1994-11-06T08:49:37", &t));
    EXPECT_EQ(5, t);
    // No text at all is a wrong call, VX_E_INVALID, and is kept apart from a text that is no date,
    // WB_E_BADDATE.
    EXPECT_EQ(VX_E_INVALID, wbClientParseHTTPDate(nullptr, nullptr, nullptr, nullptr, &t));

    char iso[17];
    // The buffer is not initialised, so the call must be asserted before its content is compared
    // as a string.
    ASSERT_EQ(VX_OK, wbClientFormatISO8601Basic(nullptr, kSample + 10800, iso));
    EXPECT_STREQ("19941106T084937Z", iso);
    char day[9];
    ASSERT_EQ(VX_OK, wbClientFormatDateStamp(nullptr, kSample + 10800, day));
    EXPECT_STREQ("19941106", day);
    // A long text is refused after the bound, without reading all of it.
    const std::string huge(100000, 'x');
    EXPECT_EQ(WB_E_BADDATE, wbClientParseHTTPDate(nullptr, nullptr, nullptr, huge.c_str(), &t));
}

TEST_F(WbDatesSlots, StringFormsThroughTheStringService) {
    auto *strings = static_cast<vxstringInstance *>(vxtest::loadModule("vxstring"));
    if (!strings) GTEST_SKIP() << "vxstring module not built";
    vxmkPool *pool = vxtest::newPool("date strings");
    VXU8String *text = nullptr;
    ASSERT_EQ(VX_OK, wbClientHTTPDateString(strings, kSample + 10800, pool, &text));
    ASSERT_NE(nullptr, text);
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", std::string(text->chars, text->length));
    // The second call writes into the string object made by the first. The date lies in another
    // year, so leftovers of the old text would show.
    ASSERT_EQ(VX_OK, wbClientFormatHTTPDate(strings, civilSeconds(2040, 6, 15, 12, 30, 5) + 10800,
                                            text));
    EXPECT_EQ("Fri, 15 Jun 2040 12:30:05 GMT", std::string(text->chars, text->length));
    text->header.release(text);
    // The pointer starts as a non-null dummy, so the null check below proves that the failed call
    // cleared it.
    VXU8String *none = reinterpret_cast<VXU8String *>(1);
    EXPECT_EQ(VX_E_INVALID, wbClientHTTPDateString(strings, std::nan(""), pool, &none));
    EXPECT_EQ(nullptr, none);
    // The string has been released and the failed call handed out nothing, so the pool must hold
    // no memory before it is destroyed.
    EXPECT_EQ(0u, moduleKernel->poolOutstanding(pool));
    moduleKernel->poolDestroy(pool);
    strings->header.release(strings);
}

}  // namespace
