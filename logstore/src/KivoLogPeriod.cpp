// Plan ranking, the sum of totals and today's half hours in the current period.
#include <cstring>

#include "KIVOLogPeriod.h"
#include "PowerPlanTable.h"
#include "kivo/platform/calendar.h"
#include "kivo/platform/text.h"

using kivo::platform::U16Copy;
using kivo::platform::U16LenMax;

namespace {

// Counts at most KIVOLOG_POWERPLAN_LEN characters, so a name that fills its whole field still
// gives a view that ends inside it.
std::u16string_view Bounded(const WCHAR* s) { return std::u16string_view(s, U16LenMax(s, KIVOLOG_POWERPLAN_LEN)); }

// An exact, case-sensitive match: the bounded lengths must be equal before the characters are
// compared.
bool SameName(const PowerPlanInfo& e, std::u16string_view name) {
    const size_t n = U16LenMax(e.szPowerPlan, KIVOLOG_POWERPLAN_LEN);
    return n == name.size() && std::memcmp(e.szPowerPlan, name.data(), n * sizeof(WCHAR)) == 0;
}

// A running day count, so the difference of two gives the days between them even across a month or
// year end.
int64_t DayNumber(const SYSTEMTIME& t) { return kivo::platform::DaysFromCivil(t.wYear, t.wMonth, t.wDay); }

// Index of today's element in the period around *lpTime; -1 when the period does not hold today.
int TodayIndex(DWORD dwPeriod, const SYSTEMTIME& t, const SYSTEMTIME& today) {
    switch (dwPeriod) {
        case READ_WEEK: {
            // With a day of week of 3, the week starts three days before t. A today two days after
            // that start gives index 2, and one before the start or seven days on gives -1.
            const int64_t start = DayNumber(t) - kivo::platform::DayOfWeek(t.wYear, t.wMonth, t.wDay);
            const int64_t d = DayNumber(today) - start;
            return d >= 0 && d < kivolog::kWeekDays ? int(d) : -1;
        }
        case READ_MONTH:
            // In t's month, today the 15th is element 14. In the year branch below, today in March
            // is element 2.
            return t.wYear == today.wYear && t.wMonth == today.wMonth ? int(today.wDay) - 1 : -1;
        case READ_YEAR: return t.wYear == today.wYear ? int(today.wMonth) - 1 : -1;
        default: return -1;
    }
}

}  // namespace

// Names are cut to one less than KIVOLOG_POWERPLAN_LEN, leaving room for the terminator. A name
// already present only adds its time, so 30 and 20 minutes of one plan become a single entry of
// 50.
void CPowerPlanTable::Add(std::u16string_view name, DWORD dwTime) {
    if (name.size() >= KIVOLOG_POWERPLAN_LEN) name = name.substr(0, KIVOLOG_POWERPLAN_LEN - 1);
    for (PowerPlanInfo& e : m_entries) {
        if (SameName(e, name)) {
            e.dwTime += dwTime;
            return;
        }
    }
    PowerPlanInfo e;
    U16Copy(e.szPowerPlan, KIVOLOG_POWERPLAN_LEN, name);
    e.dwTime = dwTime;
    m_entries.push_back(e);
}

void RankPowerPlans(const CPowerPlanTable& table, MaxPowerPlanInfo* pMaxPPI) {
    if (!pMaxPPI) return;
    DWORD max = 0, second = 0;
    const PowerPlanInfo* maxEntry = nullptr;
    const PowerPlanInfo* secondEntry = nullptr;
    for (size_t i = 0; i < table.Count(); ++i) {
        const PowerPlanInfo& e = table.Entry(i);
        // Times 10, 30, 20 give max 10, then max 30 with second 10, then second 20. A time equal
        // to max or second replaces neither, so the earlier entry wins a tie, and zero times are
        // never ranked.
        if (e.dwTime > max) {
            second = max;
            secondEntry = maxEntry;
            max = e.dwTime;
            maxEntry = &e;
        } else if (e.dwTime > second) {
            second = e.dwTime;
            secondEntry = &e;
        }
    }
    // The result is cleared after the pass, so an empty table leaves both names empty and both
    // times 0.
    std::memset(pMaxPPI, 0, sizeof *pMaxPPI);
    if (maxEntry) {
        U16Copy(pMaxPPI->szPowerPlan1, KIVOLOG_POWERPLAN_LEN, maxEntry->szPowerPlan);
        pMaxPPI->dwPowerPlanTime1 = max;
    }
    if (secondEntry) {
        U16Copy(pMaxPPI->szPowerPlan2, KIVOLOG_POWERPLAN_LEN, secondEntry->szPowerPlan);
        pMaxPPI->dwPowerPlanTime2 = second;
    }
}

namespace kivolog {

// Adds onto pTotal without clearing it and never touches stTime. Only the two ranked plans of each
// element are merged by name and ranked again for the total.
void SumReadData(const KivoLogReadData* pElements, DWORD dwCount, KivoLogReadData* pTotal) {
    if (!pElements || !pTotal) return;
    CPowerPlanTable plans;
    for (DWORD i = 0; i < dwCount; ++i) {
        const KivoLogReadData& e = pElements[i];
        pTotal->dwS0Time += e.dwS0Time;
        pTotal->dwS3S4Time += e.dwS3S4Time;
        pTotal->dwS5Time += e.dwS5Time;
        pTotal->ullPCEnergy += e.ullPCEnergy;
        pTotal->ullMonEnergy += e.ullMonEnergy;
        pTotal->dwACTime += e.dwACTime;
        pTotal->dwDCTime += e.dwDCTime;
        pTotal->dwChargeTime += e.dwChargeTime;
        pTotal->ullIdleWaste += e.ullIdleWaste;
        pTotal->ullKivoPlanTime += e.ullKivoPlanTime;
        pTotal->ullReductionEnergy += e.ullReductionEnergy;
        plans.Add(Bounded(e.stMaxPowerPlan.szPowerPlan1), e.stMaxPowerPlan.dwPowerPlanTime1);
        plans.Add(Bounded(e.stMaxPowerPlan.szPowerPlan2), e.stMaxPowerPlan.dwPowerPlanTime2);
    }
    RankPowerPlans(plans, &pTotal->stMaxPowerPlan);
}

DWORD AddTodayToPeriod(ReadFunc readPeriod, DWORD dwPeriod, const SYSTEMTIME* lpTime, const SYSTEMTIME* lpToday,
                       KivoLogReadData* pElements, DWORD dwCount, KivoLogReadData* pStatistics,
                       DWORD dwPeriodResult) {
    if (!readPeriod || !lpTime || !lpToday || !pElements || !pStatistics) return ERROR_INVALID_PARAMETER;
    // Other errors pass through unchanged. A period that has no file yet can still gain today's
    // data.
    if (dwPeriodResult != ERROR_SUCCESS && dwPeriodResult != ERROR_FILE_NOT_FOUND) return dwPeriodResult;
    const int index = TodayIndex(dwPeriod, *lpTime, *lpToday);
    if (index < 0 || DWORD(index) >= dwCount) return dwPeriodResult;

    KivoLogReadData slots[kDaySlots];
    KivoLogReadData day;
    std::memset(slots, 0, sizeof slots);
    std::memset(&day, 0, sizeof day);
    SYSTEMTIME today{};
    today.wYear = lpToday->wYear;
    today.wMonth = lpToday->wMonth;
    today.wDay = lpToday->wDay;
    // Only the half hours are used: the day's own statistics are thrown away and rebuilt from the
    // slots below.
    if (readPeriod(READ_DAY, &today, slots, kDaySlots, &day) != ERROR_SUCCESS) return dwPeriodResult;

    // The day as the yearly file will hold it after midnight: the sum of its half hours.
    std::memset(&day, 0, sizeof day);
    SumReadData(slots, kDaySlots, &day);
    KivoLogReadData& target = pElements[index];
    if (dwPeriod == READ_YEAR) {
        // today's month: its completed days and today
        KivoLogReadData parts[2] = {target, day};
        // SumReadData adds onto a cleared target, so the month's preset time is saved first and
        // put back afterwards.
        const SYSTEMTIME keep = target.stTime;
        std::memset(&target, 0, sizeof target);
        SumReadData(parts, 2, &target);
        target.stTime = keep;
    } else {
        // the store never reads today from the yearly file, so today's element holds only its preset time
        day.stTime = target.stTime;
        target = day;
    }
    // Week and year sums cover their fixed 7 and 12 elements, and a month covers all dwCount.
    // Success is returned even when the period had no file, since today supplied data.
    const DWORD n = dwPeriod == READ_WEEK ? kWeekDays : dwPeriod == READ_YEAR ? kYearMonths : dwCount;
    std::memset(pStatistics, 0, sizeof *pStatistics);
    pStatistics->stTime = *lpTime;
    SumReadData(pElements, n, pStatistics);
    return ERROR_SUCCESS;
}

}  // namespace kivolog
