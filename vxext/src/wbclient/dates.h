/*
 * dates.h - HTTP dates (RFC 1123, RFC 850, asctime) and ISO 8601 dates.
 *
 * A framework datetime is a double: seconds since 1960-01-01 00:00:00 local
 * time.  The GMT offset (local minus GMT, in seconds) is the one the clock
 * reports at the moment of each conversion (currentTimeWithOffset): every
 * conversion reads it anew and applies it to whatever date it converts.
 *
 * Parsing is bounded (at most WB_DATE_MAX_TEXT bytes are looked at) and does
 * not depend on any locale: names compare byte by byte with case, numbers
 * are ASCII digits only.  Dates run from year 1 to 9999; month, day, hour,
 * minute and second must lie in their ranges (second 60, a leap second,
 * is taken as it comes).  Text that is not one of the forms fails with
 * WB_E_BADDATE and leaves the output unchanged.
 */
#ifndef WBCLIENT_DATES_H
#define WBCLIENT_DATES_H

#include <stddef.h>
#include <stdint.h>

#include "vx/vxmk.h"
#include "vx/vxstring.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WB_E_BADDATE 0x8bbff850u   /* the text is not a date of the expected form */

#define WB_DATE_MAX_TEXT 128u      /* longer date texts are refused */
#define WB_HTTP_DATE_MAX 40u       /* room for any RFC 1123 text this code writes, with NUL */

/* The slot functions.  strings is the caller's vxstring instance; arrays (the
 * caller's vxarray instance) and pool of the parsers are accepted for the
 * slots' shape and not needed.  A datetime that is not a finite number, or
 * whose date lies outside years 1 to 99999, gives VX_E_INVALID. */

/* Replaces the contents of string with the RFC 1123 date, such as
 * "Sun, 06 Nov 1994 08:49:37 GMT".  The first failing string call ends the
 * operation with its status. */
vxStatus wbClientFormatHTTPDate(vxstringInstance *strings, double datetime, VXU8String *string);

/* Writes "YYYYMMDDTHHMMSSZ" and a NUL (17 bytes) into buffer; a year above
 * 9999 gives VX_E_TEXTCUT (0x803fc0c9) and writes nothing. */
vxStatus wbClientFormatISO8601Basic(vxstringInstance *strings, double datetime, char *buffer);

/* Writes "YYYYMMDD" and a NUL (9 bytes); VX_E_TEXTCUT as above. */
vxStatus wbClientFormatDateStamp(vxstringInstance *strings, double datetime, char *buffer);

/* *out = a new 8-bit string from pool with the RFC 1123 date; the caller
 * releases it.  *out is none on failure. */
vxStatus wbClientHTTPDateString(vxstringInstance *strings, double datetime, vxmkPool *pool,
                                VXU8String **out);

/* Parses an RFC 1123 or RFC 850 date in GMT (the result is local time) or an
 * asctime date (taken as local time).  text is NUL-terminated. */
vxStatus wbClientParseHTTPDate(void *arrays, vxstringInstance *strings, vxmkPool *pool,
                               const char *text, double *datetime);

/* Parses "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (the fraction is ignored); the
 * result is local time. */
vxStatus wbClientParseISO8601(void *arrays, vxstringInstance *strings, vxmkPool *pool,
                              const char *text, double *datetime);

#ifdef __cplusplus
}

#include <string_view>

namespace wbdates {

// A broken-down moment.
struct CivilTime {
    int64_t year;
    int month;    // 1..12
    int day;      // 1..31
    int hour;
    int minute;
    int second;
    int weekday;  // 0 Sunday .. 6 Saturday
};

// The clock's current GMT offset (local minus GMT), in seconds; 0 without a
// kernel clock.
double currentGmtOffset();

// Days from 1960-01-01 to the given date (negative before it).
int64_t daysFrom1960(int64_t year, int month, int day);
// 1 when the Gregorian rule makes year a leap year.
bool isLeapYear(int64_t year);
int daysInMonth(int64_t year, int month);

// Splits seconds since 1960-01-01 (fractions of a second dropped, towards
// the past); false when seconds is not finite or the year leaves 1..99999.
bool splitSeconds(double seconds, CivilTime &out);
// Seconds since 1960-01-01 of a date and time (no range checks).
double civilSeconds(int64_t year, int month, int day, int hour, int minute, int second);

// The formatters take a local framework datetime and the GMT offset.
// RFC 1123 text into buffer (capacity at least WB_HTTP_DATE_MAX); *length
// gets the text length without the NUL.
vxStatus formatHttpDate(double datetime, double gmtOffset, char *buffer, size_t capacity,
                        size_t *length);
vxStatus formatIso8601Basic(double datetime, double gmtOffset, char buffer[17]);
vxStatus formatDateStamp(double datetime, double gmtOffset, char buffer[9]);

// The parsers; *datetime is written only on success.
vxStatus parseHttpDate(std::string_view text, double gmtOffset, double *datetime);
vxStatus parseIso8601(std::string_view text, double gmtOffset, double *datetime);

}  // namespace wbdates

#endif /* __cplusplus */

#endif /* WBCLIENT_DATES_H */
