// Calendar arithmetic on the proleptic Gregorian calendar, and the time texts the power log writes.
//
// One home for what the clock, the store and the report all need: days in a month, day of the week,
// moving a date by days and a time by minutes, and "YYYY/MM/DD,hh:mm:ss.mmm" / "YYYY/MM/DD".
#pragma once

#include <cstdint>
#include <string>

#include "kivo/platform/types.h"

namespace kivo::platform {

bool IsLeapYear(unsigned year);
// 28..31; 0 for a month outside 1..12.
unsigned DaysInMonth(unsigned year, unsigned month);
// 0 = Sunday .. 6 = Saturday.
unsigned DayOfWeek(unsigned year, unsigned month, unsigned day);

// Days since 1970-01-01 of a date, and back. A day beyond the month's end (or 0) counts on into the
// next (or back into the previous) month, so the pair also normalises such dates.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

// Orders two times field by field, from the year down to the finest field compared: -1 when a is
// earlier, 0 when equal down to that field, 1 when later. wDayOfWeek is never looked at.
enum class TimeField { kDay, kMinute, kSecond, kMillisecond };
int CompareTimes(const SYSTEMTIME& a, const SYSTEMTIME& b, TimeField finest);

// Moves year/month/day by `days` (negative: back); a day beyond its month is first carried over.
void AddDays(unsigned* year, unsigned* month, unsigned* day, int64_t days);

// Moves a time by whole minutes, carrying into hours, days, months and years, and fills wDayOfWeek.
// False (t unchanged) when t is no valid time or the result lies outside 1601..30827.
bool AddMinutes(SYSTEMTIME* t, int64_t minutes);

// The power log's texts of a time: "YYYY/MM/DD,hh:mm:ss.mmm" and "YYYY/MM/DD".
std::u16string TimeText(const SYSTEMTIME& t);
std::u16string DateText(const SYSTEMTIME& t);

}  // namespace kivo::platform
