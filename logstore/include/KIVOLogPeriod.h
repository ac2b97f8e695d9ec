// Totals of a period as the viewer and kivolog show them: the store's sum of elements (time and energy
// added, the two plans with the most time), and today's completed half hours added to the week, month
// or year that holds today.
//
// The store reads a week, month or year from the day lines of the yearly files, which get a day's line
// only after the day has ended; today's half hours are in its daily file. AddTodayToPeriod reads them
// through the given reader (KIVOLogRead or a stand-in with its contract) and adds them to the result of
// the period read, in memory: no file changes. Plain functions of their arguments; any thread.
#pragma once

#include "KIVOLog.h"

namespace kivolog {

// Elements of a period read: a day's half hours, a week's days, the most days of a month, a year's months.
constexpr DWORD kDaySlots = 48;
constexpr DWORD kWeekDays = 7;
constexpr DWORD kMaxMonthDays = 31;
constexpr DWORD kYearMonths = 12;

// A reader with the contract of KIVOLogRead.
using ReadFunc = DWORD (*)(DWORD, const SYSTEMTIME*, KivoLogReadData*, DWORD, KivoLogReadData*);

// Adds pElements[0 .. dwCount - 1] to *pTotal: every time and energy summed; the total's two plans become
// the two with the most time among the elements' plans (their first and second), ties to the plan seen
// first, time 0 never chosen. The total's time is left as it is. Null arguments: nothing.
void SumReadData(const KivoLogReadData* pElements, DWORD dwCount, KivoLogReadData* pTotal);

// After a read of dwPeriod (READ_WEEK, READ_MONTH or READ_YEAR) around *lpTime that returned
// dwPeriodResult into pElements and *pStatistics: when the period holds *lpToday, reads today's day
// (READ_DAY) through `readPeriod` and puts its completed half hours into today's element (week, month) or adds
// them to today's month (year), and makes the statistics anew from the elements. Returns the period's
// result for the combined data: 0 when either had data; dwPeriodResult when today adds nothing (no half
// hour completed yet, a read error of today's file, another period, READ_DAY, or a period result other
// than 0 and 2); 87 for a null argument.
DWORD AddTodayToPeriod(ReadFunc readPeriod, DWORD dwPeriod, const SYSTEMTIME* lpTime, const SYSTEMTIME* lpToday,
                       KivoLogReadData* pElements, DWORD dwCount, KivoLogReadData* pStatistics,
                       DWORD dwPeriodResult);

}  // namespace kivolog
