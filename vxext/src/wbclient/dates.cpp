// HTTP and ISO 8601 dates: formatting and bounded, locale-free parsing.
#include "dates.h"

#include <cmath>
#include <cstring>

#include "vxsupport.h"

namespace wbdates {
namespace {

// Indexed by CivilTime::weekday, where 0 is Sunday.
constexpr const char *kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kFullDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
// Entry 0 is a filler so that month numbers 1 to 12 index directly. Searches start at 1, so an
// empty field never matches it.
constexpr const char *kMonths[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int64_t kSecondsPerDay = 86400;
// Days from 1970-01-01 back to 1960-01-01.
constexpr int64_t kDays1960To1970 = 3653;

// Parsing stops at year 9999, the limit of a four-digit field, while formatting an HTTP date
// accepts years up to 99999.
constexpr int64_t kMinYear = 1;
constexpr int64_t kMaxParsedYear = 9999;
constexpr int64_t kMaxFormattedYear = 99999;

// Fields of text split at every sep; false when there are more than max.
template <size_t N>
bool splitFields(std::string_view text, char sep, std::string_view (&fields)[N], size_t &count) {
    // Two separators in a row give an empty field between them, and an empty text gives one empty
    // field. parseHttpDate uses this to recognise a day padded with a space.
    count = 0;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        // Tested before storing, so the array is never overrun: with room for two fields, "a-b"
        // passes and "a-b-c" fails at the third.
        if (count == N) return false;
        if (at == std::string_view::npos) {
            fields[count++] = text.substr(start);
            return true;
        }
        fields[count++] = text.substr(start, at - start);
        start = at + 1;
    }
}

// A number field of minDigits..maxDigits ASCII digits and nothing else.
bool parseDigits(std::string_view field, size_t minDigits, size_t maxDigits, int64_t &value) {
    // The length limit also keeps the sum far from overflow, as callers ask for at most four
    // digits. Signs and spaces are refused, and value is left alone on failure.
    if (field.size() < minDigits || field.size() > maxDigits) return false;
    int64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

// The comparison is exact, case included: "Nov" gives 11 in the month table and "nov" gives -1.
int nameIndex(std::string_view field, const char *const *names, int first, int last) {
    for (int i = first; i <= last; ++i)
        if (field == names[i]) return i;
    return -1;
}

// "HH:MM:SS", each one or two digits.
bool parseTime(std::string_view field, int &hour, int &minute, int &second) {
    std::string_view parts[3];
    size_t n = 0;
    if (!splitFields(field, ':', parts, n) || n != 3) return false;
    int64_t h, m, s;
    if (!parseDigits(parts[0], 1, 2, h) || !parseDigits(parts[1], 1, 2, m) ||
        !parseDigits(parts[2], 1, 2, s))
        return false;
    // Second 60 is let through for leap seconds. civilSeconds then carries it over, so 23:59:60
    // becomes 00:00:00 of the next day.
    if (h > 23 || m > 59 || s > 60) return false;
    hour = int(h);
    minute = int(m);
    second = int(s);
    return true;
}

bool validDate(int64_t year, int64_t month, int64_t day) {
    if (year < kMinYear || year > kMaxParsedYear) return false;
    if (month < 1 || month > 12) return false;
    // The day limit depends on month and year, so 29 February passes for 2000 and fails for 1900.
    return day >= 1 && day <= daysInMonth(year, int(month));
}

// Days since 1970-01-01 of a proleptic Gregorian date (civil algorithm over
// 400-year eras).
int64_t daysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day at the very end. January and February
    // therefore belong to the year before.
    y -= m <= 2;
    // Division rounds toward zero, so negative years are shifted first to get a true floor.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (m + 9) % 12;
    // With March as month 0, (153 * mp + 2) / 5 is the number of days before the month: April has
    // mp 1 and gives 31.
    const int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 the year becomes 1969, era is 4, yoe 369, doy 306 and doe 135080, so 584388 +
    // 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same March-based years. For z = 0, era is 4, doe 135080,
// yoe 369, doy 306 and mp 10, which leads back to 1970-01-01.
void civilFromDays(int64_t z, int64_t &y, int &m, int &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The three small quotients take the leap days out of doe, so that dividing by 365 cannot run
    // into the next year at the end of a leap year or era.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February move back to the calendar year after the March-based one.
    y = yoe + era * 400 + (m <= 2);
}

// Expects 0 to 99. Like the other put helpers it returns the new end and writes no terminator.
char *put2(char *p, int v) {
    *p++ = char('0' + v / 10);
    *p++ = char('0' + v % 10);
    return p;
}

// Expects 0 to 9999 and pads with zeros. Callers refuse later years first, since 10000 would give
// a character beyond '9'.
char *putYear4(char *p, int64_t y) {
    *p++ = char('0' + y / 1000);
    *p++ = char('0' + y / 100 % 10);
    *p++ = char('0' + y / 10 % 10);
    *p++ = char('0' + y % 10);
    return p;
}

char *putText(char *p, const char *text) {
    const size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    return p + n;
}

char *putDecimal(char *p, int64_t v) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are then written in reverse. The loop runs at least once,
    // so 0 gives "0"; v must not be negative.
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *p++ = digits[--n];
    return p;
}

// The GMT moment of a local datetime, split.
vxStatus splitLocal(double datetime, double gmtOffset, CivilTime &out) {
    // Formatting subtracts the offset to get from local time to GMT; the parsers add it to go the
    // other way.
    if (!std::isfinite(datetime) || !std::isfinite(gmtOffset)) return VX_E_INVALID;
    return splitSeconds(datetime - gmtOffset, out) ? VX_OK : VX_E_INVALID;
}

}  // namespace

double currentGmtOffset() {
    double offset = 0.0;
    currentTimeWithOffset(&offset);
    // An offset that is not finite counts as zero, so a failed time query does not spoil the
    // conversions.
    return std::isfinite(offset) ? offset : 0.0;
}

bool isLeapYear(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int64_t year, int month) {
    static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && isLeapYear(year) ? 29 : kDays[month];
}

// 1960-01-01 gives 0 and 1970-01-01 gives 3653, which is ten years of 365 days plus the leap days
// of 1960, 1964 and 1968. Earlier dates are negative.
int64_t daysFrom1960(int64_t year, int month, int day) {
    return daysFromCivil(year, month, day) + kDays1960To1970;
}

double civilSeconds(int64_t year, int month, int day, int hour, int minute, int second) {
    const int64_t days = daysFrom1960(year, month, day);
    // The sum is made in integers and converted once at the end, so no rounding builds up.
    // 1994-11-06 08:49:37 is day 12728 and second 31777, together 1099730977.
    const int64_t seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
    return double(seconds);
}

bool splitSeconds(double seconds, CivilTime &out) {
    if (!std::isfinite(seconds)) return false;
    // Rounding down, not toward zero, puts times before 1960 on the right day: -1.0 gives day -1
    // and second 86399, which is 1959-12-31 23:59:59.
    const double dayCount = std::floor(seconds / double(kSecondsPerDay));
    // Years 1..99999 lie well inside these bounds; check the year below.
    if (dayCount < -1.0e9 || dayCount > 1.0e9) return false;
    // The range test above keeps this conversion defined. The weekday also comes from this count:
    // day 12728 leaves 2 when divided by 7, and 2 + 7 + 5 is a multiple of 7, so it is a Sunday.
    const int64_t days = int64_t(dayCount);
    double rest = seconds - double(days) * double(kSecondsPerDay);
    int64_t secondOfDay = int64_t(std::floor(rest));
    if (secondOfDay < 0) secondOfDay = 0;
    // Rounding can push the rest up to a full day: a tiny negative input lands on day -1 with a
    // rest of exactly 86400. The clamp keeps the hour at 23.
    if (secondOfDay >= kSecondsPerDay) secondOfDay = kSecondsPerDay - 1;
    int64_t y;
    int m, d;
    civilFromDays(days - kDays1960To1970, y, m, d);
    // Tested before out is written, so a refused time leaves out untouched.
    if (y < kMinYear || y > kMaxFormattedYear) return false;
    out.year = y;
    out.month = m;
    out.day = d;
    out.hour = int(secondOfDay / 3600);
    out.minute = int(secondOfDay % 3600 / 60);
    out.second = int(secondOfDay % 60);
    // 1960-01-01 was a Friday.
    out.weekday = int(((days % 7) + 7 + 5) % 7);
    return true;
}

vxStatus formatHttpDate(double datetime, double gmtOffset, char *buffer, size_t capacity,
                        size_t *length) {
    if (length) *length = 0;
    if (!buffer) return VX_E_INVALID;
    CivilTime t;
    if (vxStatus st = splitLocal(datetime, gmtOffset, t)) return st;
    // The text is built locally and copied at the end, so a buffer that is too small is left
    // unchanged and not half filled.
    char text[WB_HTTP_DATE_MAX];
    char *p = text;
    p = putText(p, kShortDays[t.weekday]);
    p = putText(p, ", ");
    p = put2(p, t.day);
    *p++ = ' ';
    p = putText(p, kMonths[t.month]);
    *p++ = ' ';
    // The year is not padded: 994 is written as three digits, and a year above 9999 takes five.
    p = putDecimal(p, t.year);
    *p++ = ' ';
    p = put2(p, t.hour);
    *p++ = ':';
    p = put2(p, t.minute);
    *p++ = ':';
    p = put2(p, t.second);
    p = putText(p, " GMT");
    const size_t n = size_t(p - text);
    // Room for the terminator is required. "Sun, 06 Nov 1994 08:49:37 GMT" has 29 characters and
    // needs a capacity of 30, while *length reports 29.
    if (n + 1 > capacity) return VX_E_TEXTCUT;
    std::memcpy(buffer, text, n);
    buffer[n] = 0;
    if (length) *length = n;
    return VX_OK;
}

vxStatus formatIso8601Basic(double datetime, double gmtOffset, char buffer[17]) {
    if (!buffer) return VX_E_INVALID;
    CivilTime t;
    if (vxStatus st = splitLocal(datetime, gmtOffset, t)) return st;
    // The layout is fixed at 16 characters and a terminator, such as "19941106T084937Z", so a
    // five-digit year cannot fit. The checks precede the first write, so a failure leaves the
    // buffer alone.
    if (t.year > 9999) return VX_E_TEXTCUT;
    char *p = putYear4(buffer, t.year);
    p = put2(p, t.month);
    p = put2(p, t.day);
    *p++ = 'T';
    p = put2(p, t.hour);
    p = put2(p, t.minute);
    p = put2(p, t.second);
    *p++ = 'Z';
    *p = 0;
    return VX_OK;
}

vxStatus formatDateStamp(double datetime, double gmtOffset, char buffer[9]) {
    if (!buffer) return VX_E_INVALID;
    CivilTime t;
    if (vxStatus st = splitLocal(datetime, gmtOffset, t)) return st;
    // The same limit as above for the eight-character form, such as "19941106". The day is the GMT
    // day, which may differ from the local one.
    if (t.year > 9999) return VX_E_TEXTCUT;
    char *p = putYear4(buffer, t.year);
    p = put2(p, t.month);
    p = put2(p, t.day);
    *p = 0;
    return VX_OK;
}

// Reads three layouts and chooses by the last field and the field count: "GMT" at the end with six
// or four fields, otherwise the form without a zone. The result is local time in seconds since
// 1960; *datetime is written only on success.
vxStatus parseHttpDate(std::string_view text, double gmtOffset, double *datetime) {
    if (!datetime) return VX_E_INVALID;
    if (text.empty() || text.size() > WB_DATE_MAX_TEXT) return WB_E_BADDATE;
    std::string_view fields[6];
    size_t n = 0;
    if (!splitFields(text, ' ', fields, n)) return WB_E_BADDATE;

    int64_t year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    bool gmt = false;
    // A successful split gives at least one field, so n - 1 is a valid index.
    if (fields[n - 1] == "GMT") {
        gmt = true;
        std::string_view first = fields[0];
        // The comma must be attached to the day name. The name has to be a known one but is not
        // compared with the date.
        if (first.empty() || first.back() != ',') return WB_E_BADDATE;
        first.remove_suffix(1);
        if (n == 6) {
            // Sun, 06 Nov 1994 08:49:37 GMT
            if (nameIndex(first, kShortDays, 0, 6) < 0) return WB_E_BADDATE;
            if (!parseDigits(fields[1], 1, 2, day)) return WB_E_BADDATE;
            month = nameIndex(fields[2], kMonths, 1, 12);
            if (month < 0) return WB_E_BADDATE;
            if (!parseDigits(fields[3], 1, 4, year)) return WB_E_BADDATE;
            if (!parseTime(fields[4], hour, minute, second)) return WB_E_BADDATE;
        } else if (n == 4) {
            // Sunday, 06-Nov-94 08:49:37 GMT
            if (nameIndex(first, kFullDays, 0, 6) < 0) return WB_E_BADDATE;
            std::string_view parts[3];
            size_t m = 0;
            if (!splitFields(fields[1], '-', parts, m) || m != 3) return WB_E_BADDATE;
            if (!parseDigits(parts[0], 1, 2, day)) return WB_E_BADDATE;
            month = nameIndex(parts[1], kMonths, 1, 12);
            if (month < 0) return WB_E_BADDATE;
            if (parts[2].size() == 2) {
                if (!parseDigits(parts[2], 2, 2, year)) return WB_E_BADDATE;
                // Two-digit years below 40 fall in this century: 39 becomes 2039, 40 becomes 1940
                // and 94 becomes 1994.
                year += year < 40 ? 2000 : 1900;
            } else if (!parseDigits(parts[2], 4, 4, year)) {
                // Some senders write the full year in this form; nothing else
                // is a year.
                return WB_E_BADDATE;
            }
            if (!parseTime(fields[2], hour, minute, second)) return WB_E_BADDATE;
        } else {
            return WB_E_BADDATE;
        }
    } else {
        // Sun Nov  6 08:49:37 1994 (local time), or Sun Nov 16 08:49:37 1994.
        if (n != 5 && n != 6) return WB_E_BADDATE;
        if (nameIndex(fields[0], kShortDays, 0, 6) < 0) return WB_E_BADDATE;
        month = nameIndex(fields[1], kMonths, 1, 12);
        if (month < 0) return WB_E_BADDATE;
        size_t at = 2;
        if (n == 6) {
            // Six fields mean that two spaces stood before a one-digit day, so field 2 is empty
            // and the day, time and year each move up by one.
            if (!fields[2].empty()) return WB_E_BADDATE;
            at = 3;
            if (!parseDigits(fields[at], 1, 1, day)) return WB_E_BADDATE;
        } else if (!parseDigits(fields[at], 1, 2, day)) {
            return WB_E_BADDATE;
        }
        if (!parseTime(fields[at + 1], hour, minute, second)) return WB_E_BADDATE;
        if (!parseDigits(fields[at + 2], 1, 4, year)) return WB_E_BADDATE;
    }
    // The shared check for the three layouts; it refuses year 0 and days such as 31 April, which
    // the digit counts let through.
    if (!validDate(year, month, day)) return WB_E_BADDATE;
    double value = civilSeconds(year, int(month), int(day), hour, minute, second);
    // Texts marked GMT are moved to local time. The form without a zone is taken as local already.
    if (gmt) value += gmtOffset;
    *datetime = value;
    return VX_OK;
}

// Accepts the form with dashes and colons and a closing Z, such as "1994-11-06T08:49:37.000Z". The
// compact text from formatIso8601Basic has no dashes and is refused here.
vxStatus parseIso8601(std::string_view text, double gmtOffset, double *datetime) {
    if (!datetime) return VX_E_INVALID;
    if (text.empty() || text.size() > WB_DATE_MAX_TEXT || text.back() != 'Z')
        return WB_E_BADDATE;
    text.remove_suffix(1);
    std::string_view halves[2];
    size_t n = 0;
    if (!splitFields(text, 'T', halves, n) || n != 2) return WB_E_BADDATE;

    std::string_view dateParts[3];
    if (!splitFields(halves[0], '-', dateParts, n) || n != 3) return WB_E_BADDATE;
    int64_t year, month, day;
    if (!parseDigits(dateParts[0], 1, 4, year) || !parseDigits(dateParts[1], 1, 2, month) ||
        !parseDigits(dateParts[2], 1, 2, day))
        return WB_E_BADDATE;

    std::string_view time = halves[1];
    const size_t dot = time.find('.');
    if (dot != std::string_view::npos) {
        // Fractions of a second are dropped; they must still be digits.
        const std::string_view fraction = time.substr(dot + 1);
        // A dot with nothing after it is refused. Valid fractions are cut off, not rounded, so
        // 37.999 reads as 37.
        if (fraction.empty()) return WB_E_BADDATE;
        for (char c : fraction)
            if (c < '0' || c > '9') return WB_E_BADDATE;
        time = time.substr(0, dot);
    }
    int hour, minute, second;
    if (!parseTime(time, hour, minute, second)) return WB_E_BADDATE;
    if (!validDate(year, month, day)) return WB_E_BADDATE;
    *datetime = civilSeconds(year, int(month), int(day), hour, minute, second) + gmtOffset;
    return VX_OK;
}

}  // namespace wbdates

namespace {

// A NUL-terminated text, looked at for at most one byte past the bound.
std::string_view boundedText(const char *text) {
    // A text longer than the bound yields a view one character over it, which the parsers' size
    // test then refuses. Stopping at the bound itself would let a cut-off text pass for a complete
    // one.
    size_t n = 0;
    while (n <= WB_DATE_MAX_TEXT && text[n]) ++n;
    return std::string_view(text, n);
}

}  // namespace

extern "C" {

vxStatus wbClientFormatHTTPDate(vxstringInstance *strings, double datetime,
                                VXU8String *string) {
    if (!strings || !strings->vxU8StringAssignText || !string) return VX_E_INVALID;
    char text[WB_HTTP_DATE_MAX];
    size_t n = 0;
    vxStatus st = wbdates::formatHttpDate(datetime, wbdates::currentGmtOffset(), text,
                                          sizeof text, &n);
    // A date that cannot be formatted returns here, before the caller's string is assigned.
    if (st) return st;
    return strings->vxU8StringAssignText(strings, string, text, int64_t(n));
}

vxStatus wbClientFormatISO8601Basic(vxstringInstance *strings, double datetime, char *buffer) {
    (void)strings;
    // The caller's buffer must hold 17 bytes, terminator included; no capacity is passed that
    // could be checked.
    return wbdates::formatIso8601Basic(datetime, wbdates::currentGmtOffset(), buffer);
}

vxStatus wbClientFormatDateStamp(vxstringInstance *strings, double datetime, char *buffer) {
    (void)strings;
    // The caller's buffer must hold 9 bytes, terminator included.
    return wbdates::formatDateStamp(datetime, wbdates::currentGmtOffset(), buffer);
}

vxStatus wbClientHTTPDateString(vxstringInstance *strings, double datetime, vxmkPool *pool,
                                VXU8String **out) {
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    if (!strings || !strings->vxU8StringNew || !pool) return VX_E_INVALID;
    char text[WB_HTTP_DATE_MAX];
    size_t n = 0;
    vxStatus st = wbdates::formatHttpDate(datetime, wbdates::currentGmtOffset(), text,
                                          sizeof text, &n);
    if (st) return st;
    VXU8String *string = nullptr;
    st = strings->vxU8StringNew(strings, &string, pool, text, int64_t(n));
    if (st) return st;
    // A success status without a string is reported as lack of memory, so on VX_OK *out always
    // holds a string.
    if (!string) return VX_E_NOMEM;
    *out = string;
    return VX_OK;
}

// The first three parameters are unused; they keep the signature the same as that of
// wbClientParseISO8601, so both fit one function pointer type such as DateParser.
vxStatus wbClientParseHTTPDate(void *arrays, vxstringInstance *strings, vxmkPool *pool,
                               const char *text, double *datetime) {
    (void)arrays;
    (void)strings;
    (void)pool;
    if (!text || !datetime) return VX_E_INVALID;
    return wbdates::parseHttpDate(boundedText(text), wbdates::currentGmtOffset(), datetime);
}

vxStatus wbClientParseISO8601(void *arrays, vxstringInstance *strings, vxmkPool *pool,
                              const char *text, double *datetime) {
    (void)arrays;
    (void)strings;
    (void)pool;
    if (!text || !datetime) return VX_E_INVALID;
    // The offset in force now is applied whatever the date being read, so a date from another part
    // of the year is shifted by today's offset.
    return wbdates::parseIso8601(boundedText(text), wbdates::currentGmtOffset(), datetime);
}

}  // extern "C"
