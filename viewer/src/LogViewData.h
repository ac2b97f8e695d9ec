// The log analysis view's data side, apart from its widgets: the date functions of the view
// (KivoViewer_Common), the folding of the store's half-hour totals into hours, the bars and band cells of
// one period, the summary and the texts the view shows for it. Everything here is a function of its
// arguments and the local clock (kivo/platform/clock.h), so tests set the clock and compare tables.
#pragma once

#include <QString>

#include <map>
#include <string>
#include <vector>

#include "GraphTypes.h"
#include "KIVOLog.h"
#include "LogConfig.h"

// Directions of a date change.
constexpr int DATE_PREVIOUS = -1;
constexpr int DATE_FOLLOWING = 1;

// ---- KivoViewer_Common ----

// out := src + nDays whole days (date and time; milliseconds 0; day of week filled). 87 for a null
// source or out; 1359 when the result leaves the calendar.
DWORD GetSpanTimeDate(int nDays, const SYSTEMTIME* pSysTimeSrc, SYSTEMTIME* pSysTimeDst);
// Year, month and day of out := src moved by nMonths (±1 in use), the day cut to the month's length.
// Other fields of out are left as they are. 87 for null; 1359 for a month the calendar does not have.
DWORD GetSpanTimeMonth(int nMonths, const SYSTEMTIME* pSysTimeSrc, SYSTEMTIME* pSysTimeDst);
// Days of a month (Gregorian leap years); -1 for a month outside 1..12.
int GetLastDayOfMonth(int year, int month);
// True when the date lies between the limit's midnight (2009-01-01 when null; 1 January of this year
// when the limit is no date) and today's midnight, both included; the time of day counts.
BOOL IsValidDate(const SYSTEMTIME* pSysTime, const SYSTEMTIME* pPastLimit);
// Adds seconds to the plan's entry (exact name), inserting it when missing. 87 for a null map.
using PlanTimeMap = std::map<std::u16string, ULONGLONG>;
DWORD AddPairToMap(PlanTimeMap* pMap, const std::u16string& name, ULONGLONG seconds);

// A calendar date-time (no milliseconds compared); the first of the two comparison helpers.
bool IsCalendarDateTime(const SYSTEMTIME& st);
// -1, 0, 1 comparing year .. second.
int CompareDateTime(const SYSTEMTIME& a, const SYSTEMTIME& b);

// ---- Periods ----

// Read request and element count of a period kind (others: a day).
struct LogReadRequest {
    DWORD dwPeriod;
    DWORD dwCount;
};
LogReadRequest ReadRequestOf(DWORD kind);

// The date one period before (dir -1) or after (+1) src for a kind. A result before the limit lands on
// the limit (time 0), one after today on now; an invalid source is first replaced by now.
DWORD ChangeLogDate(DWORD kind, int dir, const SYSTEMTIME* pSysTimeSrc, const SYSTEMTIME& pastLimit,
                    SYSTEMTIME* pSysTimeDst);

// The texts and button states of the date row.
struct PeriodHeader {
    QString previousCaption;   // 1004
    QString followingCaption;  // 1005
    QString periodText;        // 1006
    SYSTEMTIME previousProbe{};
    SYSTEMTIME followingProbe{};
    bool previousEnabled = false;
    bool followingEnabled = false;
    QString categoryUnit;      // 1039
};
PeriodHeader MakePeriodHeader(DWORD kind, const SYSTEMTIME& shown, const SYSTEMTIME& pastLimit);

// ---- Data ----

// Folds 48 half-hour elements into hours: neighbours of the same hour are summed, the hour's two plans
// are the two that lasted longest. 87 for a null array.
DWORD MergeLogDataArray(const KivoLogReadData* pSrcArray, DWORD count, std::vector<KivoLogReadData>* pOut);

// Summary of a period as the store totals it.
struct LogSummary {
    double dTotalWh = 0.0;
    double dKivoReductionWh = 0.0;
    DWORD dwKivoHours = 0;
    DWORD dwOperatingHours = 0;
    double dAveragePowerW = 0.0;
};
LogSummary MakeSummary(const KivoLogReadData& total);

// The four lists of one period.
struct LogBars {
    std::vector<LOGBAR> value, plan, state, sleep;
};
// Cells of the elements (already hourly for a day) with the colour tables. Returns 0, or the result of
// the last power-state text step.
DWORD BuildLogBars(DWORD kind, const std::vector<KivoLogReadData>& elements, const PowerPlanColorMap& planColors,
                   const PowerStateColorMap& stateColors, LogBars* pBars);

// Reads one period through KIVOLogRead (or a stand-in with the same contract) and builds bars and summary.
using LogReadFunc = DWORD (*)(DWORD, const SYSTEMTIME*, KivoLogReadData*, DWORD, KivoLogReadData*);
struct LogPeriodData {
    LogBars bars;
    LogSummary summary;
    DWORD dwReadResult = 0;
};
DWORD UpdateLogData(DWORD kind, const SYSTEMTIME& shown, const CLogViewConfig& cfg, LogPeriodData* pOut,
                    LogReadFunc readPeriod = &KIVOLogRead);

// Summary texts: each QString as the label shows it; an absent value means hidden/empty.
struct SummaryTexts {
    QString total;            // 1027
    QString operatingHours;   // 1040
    QString averageInt;       // 1031
    QString averageTenth;     // 1041
    QString kivoReduction;    // 1025 (consumer only)
    QString kivoHours;        // 1034 (consumer only)
    bool co2Shown = false;    // 1023, 1044, 1035
    QString co2Int;           // 1036
    QString co2Tenth;         // 1045
};
SummaryTexts MakeSummaryTexts(const LogSummary& s, DWORD kind, DWORD cnrType, double co2Factor);
