/*
 * Gregorian calendar arithmetic on plain year/month/day numbers and on SYSTEMTIME: leap years,
 * month lengths, day numbers counted from 1970-01-01 and back, weekdays, field-by-field
 * comparison, shifting by days or minutes, and fixed-width text. DaysFromCivil and CivilFromDays
 * are inverse mappings that DayOfWeek, AddDays and the clock conversions build on. AddMinutes
 * instead goes through the FILETIME conversions, so their year range also limits it.
 */
#include "kivo/platform/calendar.h"

#include "kivo/platform/clock.h"
#include "kivo/platform/text.h"

namespace kivo::platform {

// Every fourth year, except centuries not divisible by 400: 1900 is common, 2000 is leap.
bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Months outside 1..12 give 0, so any day checked against the result fails.
    if (month < 1 || month > 12) return 0;
    if (month == 2 && IsLeapYear(year)) return 29;
    return kDays[month - 1];
}

// Civil-date conversions after the well-known era/day-of-era method: exact for every year, no tables.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the previous year, so each computed year
    // starts in March and the leap day falls at its end.
    y -= m <= 2;
    // Floor division by 400 for negative years too; an era is a 400-year block of 146097 days.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Day within the March-based year: January 1 (m = 1) gives (153*10 + 2)/5 = 306, the days of
    // March through December.
    const int64_t doy = (153 * int64_t(m + (m > 2 ? -3 : 9)) + 2) / 5 + int64_t(d) - 1;
    const int64_t doe = int64_t(yoe) * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 shifts the origin so 1970-01-01 maps to 0: it gives era 4, yoe 369, doe 135080, and
    // 4*146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    // Undoes DaysFromCivil's shift so z counts from the March-based origin; the era again uses
    // floor division.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Year within the era from its day, correcting for the leap days at the 4-, 100- and 400-year
    // boundaries.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March (0) to February (11); the lines below turn it back into 1..12 and
    // move January and February into the following year.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp + (mp < 10 ? 3 : -9);
    *y = year + (*m <= 2);
}

// 0 is Sunday. Adding 11 keeps the C++ remainder (down to -6 for days before 1970) positive: day
// -1 gives (-1 + 11) % 7 = 3, a Wednesday.
unsigned DayOfWeek(unsigned year, unsigned month, unsigned day) {
    const int64_t days = DaysFromCivil(year, month, day);
    return unsigned(((days % 7) + 11) % 7);   // 1970-01-01 was a Thursday (4)
}

int CompareTimes(const SYSTEMTIME& a, const SYSTEMTIME& b, TimeField finest) {
    const WORD av[] = {a.wYear, a.wMonth, a.wDay, a.wHour, a.wMinute, a.wSecond, a.wMilliseconds};
    const WORD bv[] = {b.wYear, b.wMonth, b.wDay, b.wHour, b.wMinute, b.wSecond, b.wMilliseconds};
    // Only the leading fields up to the finest one are compared, so kMinute ignores seconds; a
    // TimeField value not listed keeps the day-level default of 3.
    int fields = 3;
    switch (finest) {
        case TimeField::kDay: fields = 3; break;
        case TimeField::kMinute: fields = 5; break;
        case TimeField::kSecond: fields = 6; break;
        case TimeField::kMillisecond: fields = 7; break;
    }
    for (int i = 0; i < fields; ++i)
        if (av[i] != bv[i]) return av[i] < bv[i] ? -1 : 1;
    return 0;
}

// Goes through the day number, so month and year roll over: one day after December 31 is January 1
// of the next year. The input is not checked against DaysInMonth.
void AddDays(unsigned* year, unsigned* month, unsigned* day, int64_t days) {
    int64_t y = 0;
    CivilFromDays(DaysFromCivil(*year, *month, *day) + days, &y, month, day);
    *year = unsigned(y);
}

bool AddMinutes(SYSTEMTIME* t, int64_t minutes) {
    FILETIME ft;
    if (!t || !SystemTimeToFileTime(t, &ft)) return false;
    // 60 s at 10^7 units per second.
    const int64_t kMinute = 600000000;   // in 100 ns
    const int64_t v = int64_t(FileTimeToU64(ft));
    // Refuses shifts that would go before the FILETIME origin or past INT64_MAX; the conversion
    // back still fails past year 30827. On any failure *t is unchanged.
    if (minutes < -v / kMinute || minutes > (INT64_MAX - v) / kMinute) return false;
    ft = U64ToFileTime(uint64_t(v + minutes * kMinute));
    SYSTEMTIME out;
    if (!FileTimeToSystemTime(&ft, &out)) return false;
    *t = out;
    return true;
}

// Zero-padded as year/month/day,hour:minute:second.milliseconds with widths 4, 2, 2, 2, 2, 2 and
// 3.
std::u16string TimeText(const SYSTEMTIME& t) {
    return U16Format(u"%04u/%02u/%02u,%02u:%02u:%02u.%03u", unsigned(t.wYear), unsigned(t.wMonth), unsigned(t.wDay),
                     unsigned(t.wHour), unsigned(t.wMinute), unsigned(t.wSecond), unsigned(t.wMilliseconds));
}

std::u16string DateText(const SYSTEMTIME& t) {
    return U16Format(u"%04u/%02u/%02u", unsigned(t.wYear), unsigned(t.wMonth), unsigned(t.wDay));
}

}  // namespace kivo::platform
