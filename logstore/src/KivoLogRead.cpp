// CKivoLog: reading the totals of a day, week, month or year for the viewer.
//
// Reading never changes a file and never reads raw files: a day comes from its daily file (completed half
// hours), weeks, months and years from the day lines of the yearly files (completed days).
#include <algorithm>
#include <cstring>
#include <new>

#include "KIVOLogPeriod.h"
#include "KIVOLogLines.h"
#include "KivoLogStore.h"
#include "TotalizeLog.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/text.h"

using kivo::platform::File;
using kivo::platform::Files;

namespace {

using kivolog::kDaySlots;
using kivolog::kMaxMonthDays;
using kivolog::kWeekDays;
using kivolog::kYearMonths;

SYSTEMTIME Date(WORD year, WORD month, WORD day) {
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    return t;
}

// Clears the elements and gives element i the time preset(i).
template <typename Preset>
void PresetElements(KivoLogReadData* pElements, DWORD dwCount, Preset preset) {
    for (DWORD i = 0; i < dwCount; ++i) {
        std::memset(&pElements[i], 0, sizeof pElements[i]);
        pElements[i].stTime = preset(i);
    }
}

// The date texts of the days from..to (at most a month) of one pass over a yearly file.
class PassDays {
public:
    PassDays(const SYSTEMTIME& from, const SYSTEMTIME& to) {
        for (SYSTEMTIME d = from; CKivoLog::CompareDate(&d, &to) <= 0 && m_count < kMaxMonthDays;
             CKivoLog::OffsetDay(&d, &d, 1))
            CKivoLog::FormatDateText(&d, m_text[m_count++]);
    }
    DWORD Count() const { return m_count; }
    // The day of that date text (from 0).
    bool Find(std::u16string_view date, DWORD* index) const {
        for (DWORD k = 0; k < m_count; ++k) {
            if (date == std::u16string_view(m_text[k])) {
                *index = k;
                return true;
            }
        }
        return false;
    }

private:
    WCHAR m_text[kMaxMonthDays][KIVOLOG_TIMETEXT_LEN];
    DWORD m_count = 0;
};

// The date text of a loaded line: its first ten characters, as the loading compared them.
std::u16string_view LineDate(const CCSVTable& table, DWORD line) {
    CCSVLine l;
    if (!table.Line(line, &l)) return {};
    return l.Text().substr(0, 10);
}

}  // namespace

CTotalizeLog* CKivoLog::ReadLog() {
    if (m_dwMode != KIVOLOG_MODE_WRITER) return m_TotalizeLog;
    if (!m_ReadLog) {
        CTotalizeLog* log = new (std::nothrow) CTotalizeLog(this);
        if (!log) {
            KIVO_TRACE(0, u"KIVOLOG: Cannot Allocate m_ReadLog!");
            return nullptr;
        }
        if (log->Initialize(KIVOLOG_MODE_READER) != ERROR_SUCCESS) {
            delete log;
            return nullptr;
        }
        m_ReadLog = log;
    }
    return m_ReadLog;
}

DWORD CKivoLog::Read(DWORD dwPeriod, const SYSTEMTIME* lpTime, KivoLogReadData* pKivoLog, DWORD dwCount,
                     KivoLogReadData* pStatistics) {
    KIVO_ENTER(1);
    SYSTEMTIME today;
    GetLocalTime(&today);
    CStackLock lock(&cs);
    if (m_bFinalized) KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    if (!lpTime || !pKivoLog || !pStatistics) {
        KIVO_NULL_ARG(0, !lpTime ? u"lpTime" : !pKivoLog ? u"pKivoLog" : u"pStatistics");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    if (!IsValidTime(lpTime)) KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    if (dwPeriod < READ_DAY || dwPeriod > READ_YEAR) KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    if (!ReadLog()) KIVO_RETURN(1, DWORD(ERROR_NOT_ENOUGH_MEMORY));
    DWORD ret;
    switch (dwPeriod) {
        case READ_DAY: ret = ReadDay(lpTime, &today, pKivoLog, dwCount, pStatistics); break;
        case READ_YEAR: ret = ReadYear(lpTime, &today, pKivoLog, dwCount, pStatistics); break;
        default: ret = ReadDays(dwPeriod, lpTime, &today, pKivoLog, dwCount, pStatistics); break;
    }
    KIVO_RETURN(1, ret);
}

DWORD CKivoLog::ReadDay(const SYSTEMTIME* lpTime, const SYSTEMTIME* lpToday, KivoLogReadData* pKivoLog,
                        DWORD dwCount, KivoLogReadData* pStatistics) {
    if (dwCount < kDaySlots) return ERROR_INVALID_PARAMETER;
    std::memset(pStatistics, 0, sizeof *pStatistics);
    PresetElements(pKivoLog, dwCount, [&](DWORD i) {
        SYSTEMTIME t = Date(lpTime->wYear, lpTime->wMonth, lpTime->wDay);
        t.wHour = WORD(i / 2);
        t.wMinute = i % 2 ? 30 : 0;
        return t;
    });
    if (CompareDate(lpTime, lpToday) > 0) return ERROR_FILE_NOT_FOUND;
    WCHAR szPath[KIVOLOG_MAX_PATH];
    if (!GetLogFullPath(LOGFILE_DAILY, lpTime, szPath, KIVOLOG_MAX_PATH, FALSE) || !Files()->Exists(szPath))
        return ERROR_FILE_NOT_FOUND;
    CTotalizeLog* log = ReadLog();
    DWORD ret = log->LoadFile(szPath, 1, CCSVOperator::TABLE_MAIN, nullptr);
    if (ret != ERROR_SUCCESS) return ret;
    const DWORD n = DWORD(log->Table(CCSVOperator::TABLE_MAIN).LineCount());
    // Damaged lines are left out; the day has data when any line was good (also when the last was not).
    ret = ERROR_FILE_NOT_FOUND;
    for (DWORD line = 1; line <= n; ++line) {
        KivoLogReadData scratch;
        std::memset(&scratch, 0, sizeof scratch);
        if (MapElemToStructElr(line, &scratch) != ERROR_SUCCESS) continue;
        ret = ERROR_SUCCESS;
        const DWORD index = DWORD(scratch.stTime.wHour) * 2 + (scratch.stTime.wMinute != 0 ? 1 : 0);
        if (index < dwCount) pKivoLog[index] = scratch;
    }
    pStatistics->stTime = *lpTime;
    SumStatistics(pKivoLog, dwCount, pStatistics);
    return ret;
}

DWORD CKivoLog::ReadDays(DWORD dwPeriod, const SYSTEMTIME* lpTime, const SYSTEMTIME* lpToday,
                         KivoLogReadData* pKivoLog, DWORD dwCount, KivoLogReadData* pStatistics) {
    const bool week = dwPeriod == READ_WEEK;
    SYSTEMTIME start, end;
    if (week) {
        if (dwCount < kWeekDays) return ERROR_INVALID_PARAMETER;
        OffsetDay(lpTime, &start, -LONG(DayOfWeek(lpTime)));
        OffsetDay(&start, &end, LONG(kWeekDays) - 1);
        PresetElements(pKivoLog, dwCount, [&](DWORD i) {
            SYSTEMTIME t;
            OffsetDay(&start, &t, LONG(i));
            return t;
        });
    } else {
        const WORD days = MonthDaysFromYMD(lpTime);
        if (dwCount < days) return ERROR_INVALID_PARAMETER;
        start = Date(lpTime->wYear, lpTime->wMonth, 1);
        end = Date(lpTime->wYear, lpTime->wMonth, days);
        PresetElements(pKivoLog, dwCount,
                       [&](DWORD i) { return Date(lpTime->wYear, lpTime->wMonth, WORD(i + 1)); });
        std::memset(pStatistics, 0, sizeof *pStatistics);
    }
    // Only completed days carry data.
    if (CompareDate(&end, lpToday) >= 0) OffsetDay(lpToday, &end, -1);
    if (CompareDate(&end, &start) < 0) return ERROR_FILE_NOT_FOUND;
    if (week) std::memset(pStatistics, 0, sizeof *pStatistics);

    // One pass over each yearly file the period touches (a week can reach into two years).
    CTotalizeLog* log = ReadLog();
    DWORD found = 0;
    DWORD i = 0;
    for (SYSTEMTIME from = start; CompareDate(&from, &end) <= 0;) {
        SYSTEMTIME to = Date(from.wYear, 12, 31);
        if (CompareDate(&to, &end) > 0) to = end;
        PassDays days(from, to);
        const DWORD first = i;
        i += days.Count();
        WCHAR szPath[KIVOLOG_MAX_PATH];
        const bool loaded = GetLogFullPath(LOGFILE_YEARLY, &from, szPath, KIVOLOG_MAX_PATH, FALSE) &&
                            Files()->Exists(szPath) && LoadFileByDate(szPath, &from, &to, nullptr) == ERROR_SUCCESS;
        OffsetDay(&to, &from, 1);
        if (!loaded) continue;
        // A day takes the first line of its date that a scan of the file from its start reaches before any
        // line of a later date: in a file out of order, what a day's own scan would have found.
        const CCSVTable& table = log->Table(CCSVOperator::TABLE_MAIN);
        bool taken[kMaxMonthDays] = {};
        std::u16string_view latest;
        for (DWORD line = 1; line <= table.LineCount(); ++line) {
            const std::u16string_view date = LineDate(table, line);
            if (date.compare(latest) < 0) continue;
            latest = date;
            DWORD k = 0;
            if (!days.Find(date, &k) || taken[k]) continue;
            taken[k] = true;
            if (first + k < dwCount) {
                MapElemToStructElr(line, &pKivoLog[first + k]);
                ++found;
            }
        }
    }
    if (!found) return ERROR_FILE_NOT_FOUND;
    pStatistics->stTime = *lpTime;
    SumStatistics(pKivoLog, week ? kWeekDays : dwCount, pStatistics);
    return ERROR_SUCCESS;
}

DWORD CKivoLog::ReadYear(const SYSTEMTIME* lpTime, const SYSTEMTIME* lpToday, KivoLogReadData* pKivoLog,
                         DWORD dwCount, KivoLogReadData* pStatistics) {
    if (dwCount < kYearMonths) return ERROR_INVALID_PARAMETER;
    std::memset(pStatistics, 0, sizeof *pStatistics);
    PresetElements(pKivoLog, dwCount, [&](DWORD i) { return Date(lpTime->wYear, WORD(i + 1), 1); });
    if (lpTime->wYear > lpToday->wYear) return ERROR_FILE_NOT_FOUND;

    // The completed days of the year up to yesterday, from one pass over the yearly file.
    SYSTEMTIME yesterday;
    OffsetDay(lpToday, &yesterday, -1);
    const SYSTEMTIME jan1 = Date(lpTime->wYear, 1, 1);
    SYSTEMTIME last = Date(lpTime->wYear, 12, 31);
    if (CompareDate(&last, &yesterday) > 0) last = yesterday;
    if (CompareDate(&last, &jan1) < 0) return ERROR_FILE_NOT_FOUND;   // the year is today's and today is its first day
    const WORD months = last.wMonth;
    WCHAR szPath[KIVOLOG_MAX_PATH];
    if (!GetLogFullPath(LOGFILE_YEARLY, &jan1, szPath, KIVOLOG_MAX_PATH, FALSE) || !Files()->Exists(szPath))
        return ERROR_FILE_NOT_FOUND;
    DWORD readError = ERROR_SUCCESS;
    const DWORD ret = LoadFileByDate(szPath, &jan1, &last, nullptr, &readError);
    if (ret != ERROR_SUCCESS) return ret;   // also the read error when no line came before it

    // A month takes its lines (up to 31) that a scan from the file's start reaches before any line after
    // the month: in a file out of order, what a scan of the month alone would have found.
    CTotalizeLog* log = ReadLog();
    const CCSVTable& table = log->Table(CCSVOperator::TABLE_MAIN);
    WCHAR szMonthStart[kYearMonths][KIVOLOG_TIMETEXT_LEN], szMonthEnd[kYearMonths][KIVOLOG_TIMETEXT_LEN];
    for (WORD m = 1; m <= months; ++m) {
        SYSTEMTIME end = Date(lpTime->wYear, m, 1);
        FormatDateText(&end, szMonthStart[m - 1]);
        end.wDay = MonthDaysFromYMD(&end);
        if (m == months) end = last;
        FormatDateText(&end, szMonthEnd[m - 1]);
    }
    DWORD lines[kYearMonths][kMaxMonthDays];
    DWORD count[kYearMonths] = {};
    std::u16string_view latest;
    for (DWORD line = 1; line <= table.LineCount(); ++line) {
        const std::u16string_view date = LineDate(table, line);
        if (date.compare(latest) > 0) latest = date;
        WORD m = 1;
        while (m <= months && date.compare(szMonthEnd[m - 1]) > 0) ++m;
        if (m > months || date.compare(szMonthStart[m - 1]) < 0 || latest.compare(szMonthEnd[m - 1]) > 0 ||
            count[m - 1] >= kMaxMonthDays)
            continue;
        lines[m - 1][count[m - 1]++] = line;
    }
    bool found = false;
    DWORD result = ERROR_SUCCESS;
    for (WORD m = 1; m <= months; ++m) {
        if (count[m - 1]) {
            found = true;
            KivoLogReadData days[kMaxMonthDays];
            for (DWORD k = 0; k < count[m - 1]; ++k) {
                std::memset(&days[k], 0, sizeof days[k]);
                MapElemToStructElr(lines[m - 1][k], &days[k]);
            }
            SumStatistics(days, count[m - 1], &pKivoLog[m - 1]);   // its time keeps the preset
        } else if (readError != ERROR_SUCCESS && latest.compare(szMonthEnd[m - 1]) <= 0) {
            result = readError;   // the read failed before the scan was past the month
        }
    }
    if (!found) return result == ERROR_SUCCESS ? DWORD(ERROR_FILE_NOT_FOUND) : result;
    pStatistics->stTime = *lpTime;
    SumStatistics(pKivoLog, dwCount, pStatistics);
    return ERROR_SUCCESS;
}

DWORD CKivoLog::MapElemToStructElr(DWORD dwLine, KivoLogReadData* pElement) {
    if (!pElement) {
        KIVO_NULL_ARG(0, u"pElement");
        return ERROR_INVALID_PARAMETER;
    }
    CTotalizeLog* log = ReadLog();
    CCSVLine line;
    std::u16string_view date, time;
    namespace totals = kivolog::lines::totals;
    if (!log || !log->Table(CCSVOperator::TABLE_MAIN).Line(dwLine, &line) || !line.Cell(totals::kDate, &date) ||
        !line.Cell(totals::kTime, &time))
        return ERROR_FILE_NOT_FOUND;
    ConvertStrToSystime(kivolog::lines::TimeTextOfCells(date, time).c_str(), &pElement->stTime);

    // A number that is not one, or does not fit its column, makes the line damaged: it is never cut or
    // saturated into a wrong total.
    bool damaged = false;
    auto number = [&](DWORD col, ULONGLONG max, ULONGLONG* out) {
        std::u16string_view cell;
        if (!line.Cell(col, &cell)) return false;
        if (!CellToNumber(cell, max, out)) damaged = true;
        return true;
    };
    auto u32 = [&](DWORD col, DWORD* out) {
        ULONGLONG v = 0;
        if (number(col, 0xFFFFFFFFull, &v)) *out = DWORD(v);
    };
    auto u64 = [&](DWORD col, ULONGLONG* out) { number(col, ~0ull, out); };
    auto name = [&](DWORD col, WCHAR* out) {
        std::u16string_view cell;
        if (!line.Cell(col, &cell)) return false;
        kivo::platform::U16Copy(out, KIVOLOG_POWERPLAN_LEN, kivolog::lines::Unquoted(cell));
        return true;
    };
    u32(totals::kS0Time, &pElement->dwS0Time);
    u32(totals::kS3S4Time, &pElement->dwS3S4Time);
    u32(totals::kS5Time, &pElement->dwS5Time);
    u64(totals::kPCEnergy, &pElement->ullPCEnergy);
    u64(totals::kMonEnergy, &pElement->ullMonEnergy);
    u32(totals::kACTime, &pElement->dwACTime);
    u32(totals::kDCTime, &pElement->dwDCTime);
    u32(totals::kChargeTime, &pElement->dwChargeTime);
    if (!name(totals::kPowerPlan1, pElement->stMaxPowerPlan.szPowerPlan1)) return ERROR_FILE_NOT_FOUND;
    u32(totals::kPowerPlanTime1, &pElement->stMaxPowerPlan.dwPowerPlanTime1);
    if (!name(totals::kPowerPlan2, pElement->stMaxPowerPlan.szPowerPlan2)) return ERROR_FILE_NOT_FOUND;
    u32(totals::kPowerPlanTime2, &pElement->stMaxPowerPlan.dwPowerPlanTime2);
    u64(totals::kIdleWaste, &pElement->ullIdleWaste);
    u64(totals::kKivoPlanTime, &pElement->ullKivoPlanTime);
    u64(totals::kReductionEnergy, &pElement->ullReductionEnergy);
    return damaged ? DWORD(ERROR_INVALID_DATA) : DWORD(ERROR_SUCCESS);
}

DWORD CKivoLog::LoadFileByDate(LPCWSTR lpszPath, const SYSTEMTIME* lpFirst, const SYSTEMTIME* lpLast,
                               HANDLE hAbort, DWORD* lpdwReadError) {
    KIVO_ENTER(1);
    CTotalizeLog* log = ReadLog();
    if (!log) KIVO_RETURN(1, DWORD(ERROR_NOT_ENOUGH_MEMORY));
    CCSVTable& table = log->Table(CCSVOperator::TABLE_MAIN);
    table.Clear();
    if (!lpszPath || !lpFirst || !lpLast) {
        KIVO_NULL_ARG(0, !lpszPath ? u"lpszPath" : !lpFirst ? u"lpFirst" : u"lpLast");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    WCHAR szFirst[KIVOLOG_TIMETEXT_LEN], szLast[KIVOLOG_TIMETEXT_LEN];
    FormatDateText(lpFirst, szFirst);
    FormatDateText(lpLast, szLast);
    const std::u16string_view first(szFirst), last(szLast);

    DWORD ret = log->FileMutex().Lock(hAbort);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_FileMutex.Lock(). code:%u", ret);
        KIVO_RETURN(1, ret);
    }
    ULONGLONG size = 0;
    std::unique_ptr<File> file = log->OpenFile(lpszPath, FALSE, &ret, &size);
    if (!file) {
        log->FileMutex().Unlock();
        KIVO_RETURN(1, ret);
    }
    // A whole file is never held: the lines are streamed and only those of the period kept, at most
    // twice the half hours of its days (a damaged or planted file may repeat a day's lines without end).
    DWORD days = 1;
    for (SYSTEMTIME d = *lpFirst; CompareDate(&d, lpLast) < 0 && days < 400; OffsetDay(&d, &d, 1)) ++days;
    const size_t maxLines = size_t(days) * kDaySlots * 2;
    CCSVReader reader(file.get(), size);
    WCHAR buffer[KIVOLOG_READ_BYTES / 2];
    size_t length = 0;
    DWORD readError = ERROR_SUCCESS;
    size_t kept = 0;
    for (ULONGLONG pos = 2; pos < size;) {
        readError = log->SeekCSVByLine(reader, buffer, sizeof buffer, &pos, &length);
        if (readError != ERROR_SUCCESS) break;
        const std::u16string_view text(buffer, length);
        const std::u16string_view date = text.substr(0, 10);
        if (date.compare(first) < 0) continue;
        if (date.compare(last) > 0) break;
        if (kept++ == maxLines) {
            KIVO_TRACE(0, u"KIVOLOG: %s holds more lines for %s ... %s than those days can; the rest is ignored.",
                       lpszPath, szFirst, szLast);
            break;
        }
        table.Append(text);
    }
    file.reset();
    log->FileMutex().Unlock();
    if (lpdwReadError) *lpdwReadError = readError;
    if (table.Empty()) KIVO_RETURN(1, readError != ERROR_SUCCESS ? readError : DWORD(ERROR_FILE_NOT_FOUND));
    KIVO_RETURN(1, DWORD(ERROR_SUCCESS));
}

void CKivoLog::SumStatistics(const KivoLogReadData* pElements, DWORD dwCount, KivoLogReadData* pTotal) {
    if (!pElements || !pTotal) {
        KIVO_NULL_ARG(0, !pElements ? u"pElements" : u"pTotal");
        return;
    }
    kivolog::SumReadData(pElements, dwCount, pTotal);
}
