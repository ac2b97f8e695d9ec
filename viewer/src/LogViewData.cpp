// The log view's dates, folding, bars, summary and texts.
#include "LogViewData.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "KIVOLogPeriod.h"
#include "Resource.h"
#include "RootConfig.h"
#include "StringTable.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/calendar.h"
#include "kivo/platform/clock.h"

namespace {

// This is one day in FILETIME's 100-nanosecond ticks: 24 × 3600 × 10,000,000.
constexpr ULONGLONG kTicksPerDay = 864000000000ull;

SYSTEMTIME DateOnly(WORD y, WORD m, WORD d) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = m;
    st.wDay = d;
    return st;
}

SYSTEMTIME LocalNow() {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    return st;
}

// Fills the day of week of a calendar date.
void FillDayOfWeek(SYSTEMTIME* st) {
    // Dates that fail IsCalendarDateTime keep whatever wDayOfWeek they had.
    if (IsCalendarDateTime(*st)) st->wDayOfWeek = WORD(kivo::platform::DayOfWeek(st->wYear, st->wMonth, st->wDay));
}

QString Fmt(UINT id) { return ResString(id); }

}  // namespace

// ---- KivoViewer_Common ----

int GetLastDayOfMonth(int year, int month) {
    // Negative years and months outside 1 to 12 give -1, which callers treat as an invalid month.
    if (year < 0 || month < 1 || month > 12) return -1;
    return int(kivo::platform::DaysInMonth(unsigned(year), unsigned(month)));
}

bool IsCalendarDateTime(const SYSTEMTIME& st) {
    // The year range matches what SystemTimeToFileTime can represent. The day limit comes from the
    // month's length, so 29 February passes only in leap years.
    if (st.wYear < 1601 || st.wYear > 9999 || st.wMonth < 1 || st.wMonth > 12) return false;
    if (st.wDay < 1 || st.wDay > GetLastDayOfMonth(st.wYear, st.wMonth)) return false;
    return st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60;
}

int CompareDateTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return kivo::platform::CompareTimes(a, b, kivo::platform::TimeField::kSecond);
}

DWORD GetSpanTimeDate(int nDays, const SYSTEMTIME* pSysTimeSrc, SYSTEMTIME* pSysTimeDst) {
    if (!pSysTimeSrc || !pSysTimeDst) return ERROR_INVALID_PARAMETER;
    SYSTEMTIME src = *pSysTimeSrc;
    src.wMilliseconds = 0;
    FILETIME ft{};
    if (!IsCalendarDateTime(src) || !SystemTimeToFileTime(&src, &ft)) {
        KIVO_TRACE(0, u"Fail to GetAsSystemTime(). DateTimeStatus: %d.", 2);
        return ERROR_INTERNAL_ERROR;
    }
    // The shift is done in signed 64 bits, so a negative nDays can move the date back. For
    // example, 2010-03-01 with nDays -1 gives 2010-02-28 at the same time of day.
    const int64_t t = int64_t(kivo::platform::FileTimeToU64(ft)) + int64_t(nDays) * int64_t(kTicksPerDay);
    SYSTEMTIME out{};
    const FILETIME moved = kivo::platform::U64ToFileTime(uint64_t(t));
    // A result before the FILETIME epoch, or one that does not convert back to a calendar date, is
    // an error. The destination is left unchanged in that case.
    if (t < 0 || !FileTimeToSystemTime(&moved, &out) || !IsCalendarDateTime(out)) {
        KIVO_TRACE(0, u"Fail to GetAsSystemTime(). DateTimeStatus: %d.", 1);
        return ERROR_INTERNAL_ERROR;
    }
    out.wMilliseconds = 0;
    *pSysTimeDst = out;
    return 0;
}

// Only the year, month and day are written. The destination's time fields and day of week are left
// as they were.
DWORD GetSpanTimeMonth(int nMonths, const SYSTEMTIME* pSysTimeSrc, SYSTEMTIME* pSysTimeDst) {
    if (!pSysTimeSrc || !pSysTimeDst) return ERROR_INVALID_PARAMETER;
    int year = pSysTimeSrc->wYear;
    int m = int(pSysTimeSrc->wMonth) + nMonths;
    int month;
    // Examples: December plus 1 gives m 13, so the next year and month 13 % 12 = 1. January minus
    // 1 gives m 0, so the previous year and month 12 - 0 = 12. March minus 4 gives m -1, so month
    // 11 of the previous year.
    if (m >= 13) {
        year += 1;
        month = m % 12;
    } else if (m >= 1) {
        month = m;
    } else {
        year -= 1;
        month = 12 - std::abs(m % 12);
    }
    const int last = GetLastDayOfMonth(year, month);
    if (last < 28 || last > 31) {
        KIVO_TRACE(0, u"Failt to GetLastDayOfMonth(). Invalid LastDay: %d.", last);
        return ERROR_INTERNAL_ERROR;
    }
    pSysTimeDst->wYear = WORD(year);
    pSysTimeDst->wMonth = WORD(month);
    // The day is clamped to the target month's length. For example, 31 January plus one month
    // gives 28 or 29 February.
    pSysTimeDst->wDay = WORD(std::min<int>(pSysTimeSrc->wDay, last));
    return 0;
}

BOOL IsValidDate(const SYSTEMTIME* pSysTime, const SYSTEMTIME* pPastLimit) {
    if (!pSysTime || !IsCalendarDateTime(*pSysTime)) {
        KIVO_TRACE(0, u"pSysTime is invalid. nState: %d.", 2);
        return FALSE;
    }
    // A date is valid only between the past limit and today's date. Today is taken at 00:00:00 and
    // the comparison runs to the second, so any time after midnight on today's date already counts
    // as later than today.
    const SYSTEMTIME now = LocalNow();
    const SYSTEMTIME today = DateOnly(now.wYear, now.wMonth, now.wDay);
    if (CompareDateTime(today, *pSysTime) < 0) return FALSE;
    // Without a limit, the earliest allowed date is 2009-01-01. An invalid limit is replaced by 1
    // January of the current year.
    SYSTEMTIME limit = pPastLimit ? *pPastLimit : DateOnly(2009, 1, 1);
    if (!IsCalendarDateTime(limit)) {
        KIVO_TRACE(0, u"stPastLimitDate is invalid. nStatus: %d.", 2);
        limit = DateOnly(now.wYear, 1, 1);
        KIVO_TRACE(0, u"stPastLimitDate is renewed by %d/%d/%d.", int(limit.wYear), int(limit.wMonth),
                   int(limit.wDay));
        if (!IsCalendarDateTime(limit)) {
            KIVO_TRACE(0, u"stPastLimitDate is invalid (Maybe fail to GetLocalTime()). nState: %d.", 2);
            return FALSE;
        }
    }
    return CompareDateTime(limit, *pSysTime) <= 0 ? TRUE : FALSE;
}

DWORD AddPairToMap(PlanTimeMap* pMap, const std::u16string& name, ULONGLONG seconds) {
    if (!pMap) return ERROR_INVALID_PARAMETER;
    (*pMap)[name] += seconds;
    return 0;
}

// ---- Periods ----

LogReadRequest ReadRequestOf(DWORD kind) {
    // Each period kind maps to a read unit and the number of records to fetch. Any kind not listed
    // reads one day of 48 records.
    switch (kind) {
        case PERIOD_WEEKLY: return {READ_WEEK, 7};
        case PERIOD_MONTHLY: return {READ_MONTH, 31};
        case PERIOD_YEARLY: return {READ_YEAR, 12};
        default: return {READ_DAY, 48};
    }
}

namespace {

// Days to move by one year from src in direction dir (29 February moves to 28 February).
int YearLength(const SYSTEMTIME& src, int dir) {
    // Counting days instead of changing the year keeps the result a valid date. For example, going
    // back from 2012-03-01 takes 366 days and lands on 2011-03-01. Going forward from 2012-02-29
    // takes 365 days, because 2013 is not leap, and lands on 2013-02-28.
    const auto IsLeap = [](int y) { return kivo::platform::IsLeapYear(unsigned(y)); };
    const int y = src.wYear, m = src.wMonth, d = src.wDay;
    if (dir < 0) {
        if (IsLeap(y) && (m > 2 || (m == 2 && d == 29))) return 366;
        if (IsLeap(y - 1) && m <= 2) return 366;
        return 365;
    }
    if (IsLeap(y) && (m == 1 || (m == 2 && d != 29))) return 366;
    if (IsLeap(y + 1) && m > 2) return 366;
    return 365;
}

}  // namespace

DWORD ChangeLogDate(DWORD kind, int dir, const SYSTEMTIME* pSysTimeSrc, const SYSTEMTIME& pastLimit,
                    SYSTEMTIME* pSysTimeDst) {
    if (!pSysTimeSrc) {
        KIVO_NULL_ARG(0, u"pSysTimeSrc");
        return ERROR_INVALID_PARAMETER;
    }
    if (!pSysTimeDst) {
        KIVO_NULL_ARG(0, u"pSysTimeDist");
        return ERROR_INVALID_PARAMETER;
    }
    SYSTEMTIME src = *pSysTimeSrc;
    // A source date outside the allowed range is replaced by the current local time before the
    // step is taken.
    if (!IsValidDate(&src, &pastLimit)) src = LocalNow();
    SYSTEMTIME out = src;
    DWORD dwRet = 0;
    switch (kind) {
        case PERIOD_WEEKLY:
            dwRet = GetSpanTimeDate(7 * dir, &src, &out);
            if (dwRet) KIVO_TRACE(0, u"Fail to GetSpanTimeDate(WEEKLY). dwRet: %08x.", dwRet);
            break;
        case PERIOD_MONTHLY:
            dwRet = GetSpanTimeMonth(dir, &src, &out);
            if (dwRet) KIVO_TRACE(0, u"Fail to GetSpanTimeMonth(MONTHLY). dwRet: %08x.", dwRet);
            break;
        case PERIOD_YEARLY:
            dwRet = GetSpanTimeDate(YearLength(src, dir) * dir, &src, &out);
            if (dwRet) KIVO_TRACE(0, u"Fail to GetSpanTimeDate(YEARLY). dwRet: %08x.", dwRet);
            break;
        case PERIOD_DAILY:
            dwRet = GetSpanTimeDate(dir, &src, &out);
            if (dwRet) KIVO_TRACE(0, u"Fail to GetSpanTimeDate(DAILY). dwRet: %08x.", dwRet);
            break;
        default:
            dwRet = GetSpanTimeDate(dir, &src, &out);
            if (dwRet) KIVO_TRACE(0, u"Fail to GetSpanTimeDate(DAILY (default)). dwRet: %08x.", dwRet);
            break;
    }
    // A step that leaves the range is clamped. Going forward it becomes now; going back it becomes
    // the past limit's date.
    if (!IsValidDate(&out, &pastLimit)) {
        if (dir > 0) {
            out = LocalNow();
        } else {
            out = DateOnly(pastLimit.wYear, pastLimit.wMonth, pastLimit.wDay);
        }
    }
    FillDayOfWeek(&out);
    *pSysTimeDst = out;
    // A step failure leaves out unchanged, equal to the source. Its code is still returned after
    // the range clamp.
    return dwRet;
}

PeriodHeader MakePeriodHeader(DWORD kind, const SYSTEMTIME& shown, const SYSTEMTIME& pastLimit) {
    PeriodHeader h;
    UINT word = IDS_WORD_DAY, unit = IDS_UNIT_HOUR;
    SYSTEMTIME d = shown;
    FillDayOfWeek(&d);
    switch (kind) {
        case PERIOD_WEEKLY: {
            word = IDS_WORD_WEEK;
            unit = IDS_WORD_DAY;
            // This maps wDayOfWeek 0 (Sunday) to 1. For a Wednesday, dow is 4, so the week runs
            // from 3 days before (Sunday) to 3 days after (Saturday).
            const int dow = int(d.wDayOfWeek) + 1;   // 1 Sunday .. 7 Saturday
            SYSTEMTIME s = d, e = d;
            GetSpanTimeDate(1 - dow, &d, &s);
            GetSpanTimeDate(7 - dow, &d, &e);
            h.periodText = QString::asprintf(Fmt(IDS_FORMAT_WEEK).toUtf8().constData(), int(s.wYear), int(s.wMonth),
                                             int(s.wDay), int(e.wYear), int(e.wMonth), int(e.wDay));
            // The next week is probed from its Sunday, and the previous week from its Saturday.
            // The button is enabled when that edge day lies within the allowed range.
            GetSpanTimeDate(7, &s, &h.followingProbe);
            GetSpanTimeDate(-7, &e, &h.previousProbe);
            break;
        }
        case PERIOD_MONTHLY: {
            word = IDS_WORD_MONTH;
            unit = IDS_WORD_DAY;
            h.periodText =
                QString::asprintf(Fmt(IDS_FORMAT_MONTH).toUtf8().constData(), int(d.wYear), int(d.wMonth));
            SYSTEMTIME next{};
            // The following probe is the first of the next month. The previous probe is the day
            // before this month's first, which is the last day of the previous month.
            GetSpanTimeMonth(1, &d, &next);
            next.wDay = 1;
            h.followingProbe = next;
            SYSTEMTIME first = d;
            first.wDay = 1;
            GetSpanTimeDate(-1, &first, &h.previousProbe);
            break;
        }
        case PERIOD_YEARLY:
            word = IDS_WORD_YEAR;
            unit = IDS_WORD_MONTH;
            h.periodText = QString::asprintf(Fmt(IDS_FORMAT_YEAR).toUtf8().constData(), int(d.wYear));
            // For a year, the probes are 1 January of the next year and 31 December of the
            // previous year.
            h.followingProbe = DateOnly(WORD(d.wYear + 1), 1, 1);
            h.previousProbe = DateOnly(WORD(d.wYear - 1), 12, 31);
            break;
        default:
            h.periodText = QString::asprintf(Fmt(IDS_FORMAT_DAY).toUtf8().constData(), int(d.wYear), int(d.wMonth),
                                             int(d.wDay));
            GetSpanTimeDate(1, &d, &h.followingProbe);
            GetSpanTimeDate(-1, &d, &h.previousProbe);
            break;
    }
    h.previousCaption = Fmt(IDS_PREVIOUS) + Fmt(word);
    h.followingCaption = Fmt(IDS_FOLLOWING) + Fmt(word);
    // The probes are days: the one after yesterday is today, whatever the time shown.
    for (SYSTEMTIME* probe : {&h.followingProbe, &h.previousProbe})
        *probe = DateOnly(probe->wYear, probe->wMonth, probe->wDay);
    // A button is enabled only when its probe day lies between the past limit and today.
    h.followingEnabled = IsValidDate(&h.followingProbe, &pastLimit) != FALSE;
    h.previousEnabled = IsValidDate(&h.previousProbe, &pastLimit) != FALSE;
    h.categoryUnit = Fmt(IDS_PAREN_OPEN) + Fmt(unit) + Fmt(IDS_PAREN_CLOSE);
    return h;
}

// ---- Data ----

DWORD MergeLogDataArray(const KivoLogReadData* pSrcArray, DWORD count, std::vector<KivoLogReadData>* pOut) {
    if (!pSrcArray) {
        KIVO_NULL_ARG(0, u"pSrcArray");
        return ERROR_INVALID_PARAMETER;
    }
    if (!pOut) return ERROR_INVALID_PARAMETER;
    pOut->clear();
    auto name = [](const WCHAR* s) {
        return std::u16string(s, std::char_traits<char16_t>::length(s) < KIVOLOG_POWERPLAN_LEN
                                     ? std::char_traits<char16_t>::length(s)
                                     : KIVOLOG_POWERPLAN_LEN);
    };
    DWORD i = 0;
    // Records are folded in place when two neighbours share the same wHour. For a day's 48 records
    // this turns each pair into one hour. A record without a matching neighbour is passed through
    // alone.
    while (i < count) {
        PlanTimeMap plans;
        KivoLogReadData hour = pSrcArray[i];
        const MaxPowerPlanInfo& p = pSrcArray[i].stMaxPowerPlan;
        // Each record's top two plans are summed by name across both halves of the hour. For
        // example, A 1200 s and B 600 s, followed by B 1500 s, gives A 1200 and B 2100.
        AddPairToMap(&plans, name(p.szPowerPlan1), p.dwPowerPlanTime1);
        AddPairToMap(&plans, name(p.szPowerPlan2), p.dwPowerPlanTime2);
        DWORD next = i + 1;
        if (i + 1 < count && pSrcArray[i + 1].stTime.wHour == pSrcArray[i].stTime.wHour) {
            const KivoLogReadData& b = pSrcArray[i + 1];
            hour.dwS0Time += b.dwS0Time;
            hour.dwS3S4Time += b.dwS3S4Time;
            hour.dwS5Time += b.dwS5Time;
            hour.ullPCEnergy += b.ullPCEnergy;
            hour.ullMonEnergy += b.ullMonEnergy;
            hour.dwACTime += b.dwACTime;
            hour.dwDCTime += b.dwDCTime;
            hour.dwChargeTime += b.dwChargeTime;
            hour.ullIdleWaste += b.ullIdleWaste;
            hour.ullKivoPlanTime += b.ullKivoPlanTime;
            hour.ullReductionEnergy += b.ullReductionEnergy;
            AddPairToMap(&plans, name(b.stMaxPowerPlan.szPowerPlan1), b.stMaxPowerPlan.dwPowerPlanTime1);
            AddPairToMap(&plans, name(b.stMaxPowerPlan.szPowerPlan2), b.stMaxPowerPlan.dwPowerPlanTime2);
            next = i + 2;
        }
        // Walk in key order: each new maximum pushes the previous holder into second place.
        ULONGLONG max = 0;
        const std::u16string* first = nullptr;
        const std::u16string* second = nullptr;
        ULONGLONG firstTime = 0, secondTime = 0;
        for (const auto& [plan, secs] : plans) {
            if (secs > max) {
                second = first;
                secondTime = firstTime;
                first = &plan;
                firstTime = secs;
                max = secs;
            }
        }
        // In the example, the key-order walk sees A (1200) and then B (2100). The result is plan 1
        // B with 2100 and plan 2 A with 1200.
        MaxPowerPlanInfo& out = hour.stMaxPowerPlan;
        if (first) {
            std::memset(out.szPowerPlan1, 0, sizeof(out.szPowerPlan1));
            std::memset(out.szPowerPlan2, 0, sizeof(out.szPowerPlan2));
            // Names are cut to KIVOLOG_POWERPLAN_LEN - 1 characters into the zeroed arrays, so
            // each stays terminated.
            std::memcpy(out.szPowerPlan1, first->data(),
                        std::min<size_t>(first->size(), KIVOLOG_POWERPLAN_LEN - 1) * sizeof(WCHAR));
            out.dwPowerPlanTime1 = DWORD(firstTime);
            if (second) {
                std::memcpy(out.szPowerPlan2, second->data(),
                            std::min<size_t>(second->size(), KIVOLOG_POWERPLAN_LEN - 1) * sizeof(WCHAR));
            }
            out.dwPowerPlanTime2 = DWORD(secondTime);
        } else {
            // When every plan time is 0, the names from the first record are kept and only the
            // times are zeroed.
            out.dwPowerPlanTime1 = 0;
            out.dwPowerPlanTime2 = 0;
        }
        pOut->push_back(hour);
        i = next;
    }
    return 0;
}

LogSummary MakeSummary(const KivoLogReadData& total) {
    LogSummary s;
    // The stored energies are divided by 1000 before they reach the summary.
    s.dTotalWh = double(total.ullPCEnergy + total.ullMonEnergy) / 1000.0;
    s.dKivoReductionWh = double(total.ullReductionEnergy) / 1000.0;
    // Seconds round to the nearest hour. For example, 5400 s gives 1.5 + 0.5, which truncates to
    // 2. Anything under 1800 s gives 0.
    s.dwKivoHours = DWORD(double(total.ullKivoPlanTime) / 3600.0 + 0.5);
    s.dwOperatingHours = DWORD(double(total.dwS0Time) / 3600.0 + 0.5);
    // With zero operating hours, the average is 0 instead of a division by zero.
    s.dAveragePowerW = s.dwOperatingHours ? s.dTotalWh / s.dwOperatingHours : 0.0;
    return s;
}

namespace {

void SetText(LOGBAR& bar, const std::u16string& text) {
    std::memset(bar.szText, 0, sizeof(bar.szText));
    // At most 259 characters are copied into the zeroed buffer, so the text stays terminated.
    std::memcpy(bar.szText, text.data(), std::min<size_t>(text.size(), 259) * sizeof(WCHAR));
}

std::u16string ResU16(UINT id) {
    const char16_t* s = FindResString(id);
    return s ? std::u16string(s) : std::u16string();
}

// The sleep state that lasted longest ("S0", "S3/S4", "S5"; the first of equal maxima); empty when none.
std::u16string TextMaxTimeSleepState(const KivoLogReadData& e) {
    const std::pair<UINT, DWORD> pairs[] = {
        {IDS_SLEEP_S0, e.dwS0Time}, {IDS_SLEEP_S3S4, e.dwS3S4Time}, {IDS_SLEEP_S5, e.dwS5Time}};
    const std::pair<UINT, DWORD>* best = &pairs[0];
    for (const auto& p : pairs) {
        // The comparison is strictly greater, so the first of equal maxima wins.
        if (p.second > best->second) best = &p;
    }
    return best->second == 0 ? std::u16string() : ResU16(best->first);
}

// 1 AC, 2 battery, 3 charging (lowest of equal maxima); 0 when all are 0.
DWORD MaxTimePowerState(const KivoLogReadData& e) {
    const std::pair<DWORD, DWORD> pairs[] = {{1, e.dwACTime}, {2, e.dwDCTime}, {3, e.dwChargeTime}};
    const std::pair<DWORD, DWORD>* best = &pairs[0];
    for (const auto& p : pairs) {
        if (p.second > best->second) best = &p;
    }
    return best->second == 0 ? 0 : best->first;
}

std::u16string TextPowerState(DWORD state) {
    switch (state) {
        case 1: return ResU16(IDS_STATE_AC);
        case 2: return ResU16(IDS_STATE_DC);
        case 3: return ResU16(IDS_STATE_CHARGING);
        default: return std::u16string();
    }
}

void TakeColors(LOGBAR& bar, const COLOR_ENTRY& c) {
    bar.dwFgColor = c.dwFgColor;
    bar.dwBgColor = c.dwBgColor;
    bar.dwLabelColor = c.dwLabelColor;
}

}  // namespace

DWORD BuildLogBars(DWORD kind, const std::vector<KivoLogReadData>& elements, const PowerPlanColorMap& planColors,
                   const PowerStateColorMap& stateColors, LogBars* pBars) {
    if (!pBars) return ERROR_INVALID_PARAMETER;
    *pBars = LogBars{};
    DWORD dwRet = 0;
    const std::u16string s0 = ResU16(IDS_SLEEP_S0);
    for (const KivoLogReadData& e : elements) {
        LOGBAR value, plan, state, sleep;
        // These are the starting colours. Plan and state bars stay grey unless a colour map entry
        // for their text is found.
        value.dwFgColor = 0x0096FA;
        plan.dwFgColor = state.dwFgColor = sleep.dwFgColor = 0xF0F0F0;
        value.dValue = double(e.ullPCEnergy + e.ullMonEnergy) / 1000.0;
        value.dKivoValue = double(e.ullReductionEnergy) / 1000.0;
        // The label is the day of month for weeks and months, the month for years, and the hour
        // otherwise.
        int label;
        switch (kind) {
            case PERIOD_WEEKLY:
            case PERIOD_MONTHLY: label = e.stTime.wDay; break;
            case PERIOD_YEARLY: label = e.stTime.wMonth; break;
            default: label = e.stTime.wHour; break;
        }
        const bool dayKind = kind != PERIOD_WEEKLY && kind != PERIOD_MONTHLY && kind != PERIOD_YEARLY;
        // For week, month and year, a record whose label field is 0 gets no text. A day's hour 0
        // is still labelled.
        if (dayKind || label != 0) {
            const std::string t = std::to_string(label);
            SetText(value, std::u16string(t.begin(), t.end()));
        }
        const std::u16string sleepText = TextMaxTimeSleepState(e);
        SetText(sleep, sleepText);
        // The plan and power state are filled in only for entries whose longest sleep state is S0.
        // Other entries keep empty, grey plan and state bars.
        if (sleepText == s0) {
            const DWORD ps = MaxTimePowerState(e);
            if (ps == 0) state.dwFgColor = 0xF0F0F0;
            // A found power-state colour overrides the grey foreground set just above.
            if (auto it = stateColors.find(ps); it != stateColors.end()) TakeColors(state, it->second);
            SetText(state, TextPowerState(ps));
            dwRet = 0;
            const WCHAR* pn = e.stMaxPowerPlan.szPowerPlan1;
            size_t n = 0;
            while (n < KIVOLOG_POWERPLAN_LEN && pn[n]) ++n;
            const std::u16string planName(pn, n);
            SetText(plan, planName);
            if (planName.empty()) plan.dwFgColor = 0xF0F0F0;
            if (auto it = planColors.find(planName); it != planColors.end()) TakeColors(plan, it->second);
        }
        // The four bar lists stay the same length: one entry each per element, even when the text
        // is empty.
        pBars->value.push_back(value);
        pBars->plan.push_back(plan);
        pBars->state.push_back(state);
        pBars->sleep.push_back(sleep);
    }
    return dwRet;
}

DWORD UpdateLogData(DWORD kind, const SYSTEMTIME& shown, const CLogViewConfig& cfg, LogPeriodData* pOut,
                    LogReadFunc readPeriod) {
    if (!pOut) return ERROR_INVALID_PARAMETER;
    const LogReadRequest req = ReadRequestOf(kind);
    // Both buffers are zero-filled. A record the reader does not fill reads as zero.
    std::unique_ptr<KivoLogReadData[]> array(new (std::nothrow) KivoLogReadData[req.dwCount]());
    std::unique_ptr<KivoLogReadData> total(new (std::nothrow) KivoLogReadData());
    if (!array || !total) {
        KIVO_TRACE(0, u"Fail to allocate pLogDataArray.");
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *pOut = LogPeriodData{};
    // Without a reader, the result is ERROR_INVALID_FUNCTION, and the zeroed buffers still produce
    // a summary and bars.
    DWORD dwRet = readPeriod ? readPeriod(req.dwPeriod, &shown, array.get(), req.dwCount, total.get()) : ERROR_INVALID_FUNCTION;
    if (readPeriod && req.dwPeriod != READ_DAY) {
        // the yearly file gets today's line after midnight: today's completed half hours come from its daily file
        const SYSTEMTIME now = LocalNow();
        // For every period other than a day, the read result is passed in, and the code from
        // AddTodayToPeriod replaces it.
        dwRet = kivolog::AddTodayToPeriod(readPeriod, req.dwPeriod, &shown, &now, array.get(), req.dwCount, total.get(),
                                          dwRet);
    }
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to KIVOLogRead(). dwRet: %08x.", dwRet);
    pOut->dwReadResult = dwRet;
    std::vector<KivoLogReadData> elements;
    // Only the day's records are folded into hours. The other periods keep one element per record.
    if (req.dwPeriod == READ_DAY) {
        MergeLogDataArray(array.get(), req.dwCount, &elements);
    } else {
        elements.assign(array.get(), array.get() + req.dwCount);
    }
    pOut->summary = MakeSummary(*total);
    bool anyS0 = false;
    const std::u16string s0 = ResU16(IDS_SLEEP_S0);
    for (const auto& e : elements) anyS0 |= (TextMaxTimeSleepState(e) == s0);
    const DWORD dwBars = BuildLogBars(kind, elements, cfg.m_mapPowerPlanColor, cfg.m_mapPowerStateColor, &pOut->bars);
    // When any element's longest sleep state is S0, the bar builder's result is returned.
    // Otherwise the read result is returned. The read code is stored in dwReadResult in either
    // case.
    return anyS0 ? dwBars : dwRet;
}

SummaryTexts MakeSummaryTexts(const LogSummary& s, DWORD kind, DWORD cnrType, double co2Factor) {
    SummaryTexts t;
    // floor((x·10 + 5)/10) equals floor(x + 0.5), which rounds half up. For example, 12.5 gives
    // "13".
    t.total = QString::asprintf("%.0f", std::floor((s.dTotalWh * 10 + 5) / 10));
    t.operatingHours = QString::number(s.dwOperatingHours);
    // The average is kept in tenths, rounded. For example, 12.34 W gives (1234 + 5)/10 = 123.9,
    // which truncates to 123, so the texts are "12" and "3".
    const long long avg = (long long)((s.dAveragePowerW * 100 + 5) / 10);
    t.averageInt = QString::number(avg / 10);
    t.averageTenth = QString::number(avg % 10);
    // The reduction texts are filled only for the consumer type. For the commercial type they stay
    // empty.
    if (cnrType == CNR_CONSUMER) {
        t.kivoReduction = QString::asprintf("%.0f", std::floor((s.dKivoReductionWh * 10 + 5) / 10));
        t.kivoHours = QString::number(s.dwKivoHours);
    }
    // CO2 is shown only for the consumer type with a month or year period.
    t.co2Shown = !(cnrType == CNR_COMMERCIAL || kind == PERIOD_DAILY || kind == PERIOD_WEEKLY);
    if (t.co2Shown) {
        // The reduction times the factor, divided by 1000, is kept in rounded tenths and split
        // like the average.
        const long long c = (long long)((s.dKivoReductionWh * co2Factor / 1000 * 100 + 5) / 10);
        t.co2Int = QString::number(c / 10);
        t.co2Tenth = QString::number(c % 10);
    }
    return t;
}
