/*
 * Turns the raw records into half-hour lines (stage one, TotalizeKivoLogOne) and folds each
 * finished day's half-hour file into one line of the yearly file (stage two, TotalizeKivoLogTwo).
 * In stage one the raw lines that CTempLog loads from its resume position are mapped into
 * KivoLogData by MapElemToStructElw and fed in file order to a CTotalizeRun. The run groups them
 * into half-hour slots, spreads sleep and shutdown periods over the slots they cover, and hands
 * each closed slot to WriteDailyLog. WriteTotalLine appends a line under the file mutex only when
 * it is later than the file's last line, so slots and days that are replayed are not written
 * twice. Initialize must run first for the mutex, the thresholds and the plan names, and each
 * stage stores its resume position only after its written files are synced.
 */
#include "TotalizeLog.h"

#include <algorithm>
#include <cstring>

#include "KIVOLogLines.h"
#include "KivoLogStore.h"
#include "KivoLogReg.h"
#include "KivoLogShared.h"
#include "TempLog.h"
#include "kivo/Reg.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/text.h"

using kivo::platform::File;
using kivo::platform::Files;
using kivo::platform::U16Copy;

namespace {

namespace raw = kivolog::lines::raw;

// View over a fixed-size buffer, ended at the first NUL or at cap, so an unterminated buffer is
// never read past its end.
std::u16string_view Bounded(const WCHAR* s, size_t cap) {
    return std::u16string_view(s, kivo::platform::U16LenMax(s, cap));
}

// "column 1,column 2" of a line as a time.
void CellsToTime(std::u16string_view date, std::u16string_view time, SYSTEMTIME* out) {
    CKivoLog::ConvertStrToSystime(kivolog::lines::TimeTextOfCells(date, time).c_str(), out);
}

}  // namespace

// One stage-one run: the slot being built, the accumulator and the resume position.
class CTotalizeRun {
public:
    // The interval and the resume position come from the temp log's state when the run is built,
    // so the run must be built after LoadTotalizeBuffer and before the position is stored again.
    CTotalizeRun(CTotalizeLog& owner, CTempLog& temp, HANDLE hAbort) : m_owner(owner), m_hAbort(hAbort) {
        m_acc.dwInterval = temp.m_dwInterval;
        m_lineNo = temp.m_dwLastWriteLine;
        CKivoLog::ConvertStrToSystime(temp.m_szLastItemTime, &m_resumeTime);
        m_resumeLine = temp.m_dwLastWriteLine;
    }

    // Takes one record; the error of a slot write that failed (the run must then stop), else 0.
    DWORD Record(const KivoLogData& rec, const SYSTEMTIME& t) {
        // Slot start: the record's time with minutes cut to 0 or 30, e.g. 10:47:12.300 gives
        // 10:30:00.000.
        SYSTEMTIME slotStart = t;
        slotStart.wMinute = t.wMinute < 30 ? 0 : 30;
        slotStart.wSecond = 0;
        slotStart.wMilliseconds = 0;
        bool newSlot;
        // Only the first record of a run finds no slot time, because WriteDailyLog zeroes the slot
        // and every path that calls it sets a new slot time right after a successful write.
        if (CKivoLog::IsTimeSet(&m_slot.stTime)) {
            newSlot = CKivoLog::CompareMinute(&m_slot.stTime, &slotStart) != 0;
            // On a new date the record is in the next day's raw file, whose lines are counted from
            // 1 again.
            if (CKivoLog::CompareDate(&m_slot.stTime, &slotStart) < 0) m_lineNo = 0;
        } else {
            m_slot.stTime = slotStart;
            newSlot = false;
            // The first record continues the resume date's file after its m_dwLastWriteLine
            // totalled lines, unless it already lies in a later day's file.
            if (CKivoLog::CompareDate(&m_resumeTime, &slotStart) < 0) m_lineNo = 0;
        }
        // m_lineNo is now this record's line number within its own day's raw file.
        ++m_lineNo;
        return newSlot ? NewSlot(rec, t, slotStart) : SameSlot(rec, t);
    }

    // After the last record: writes the slot when it is over. The error of that write, else 0.
    DWORD Finish(const SYSTEMTIME& now) {
        // A slot is written here only when the end time lies in another half hour, i.e. no later
        // record can still fall into it.
        if (!CKivoLog::IsTimeSet(&m_slot.stTime) || !CTotalizeLog::IsOtherHalfHour(&now, &m_slot.stTime)) return 0;
        // A sleep or shutdown period still open belongs to a later run, which sees how it ends.
        if (CKivoLog::IsTimeSet(&m_sleepStart) || CKivoLog::IsTimeSet(&m_offStart)) return 0;
        // The resume position is set before the write because WriteDailyLog zeroes m_slot, and it
        // is put back if the write fails.
        const SYSTEMTIME savedTime = m_resumeTime;
        const DWORD savedLine = m_resumeLine;
        m_resumeLine = m_lineNo;
        m_resumeTime = m_slot.stTime;
        DWORD ret = m_owner.WriteDailyLog(&m_slot, &m_acc, m_hAbort);
        if (ret != ERROR_SUCCESS) {
            m_resumeTime = savedTime;   // the next run rebuilds and writes this slot
            m_resumeLine = savedLine;
        }
        return ret;
    }

    const SYSTEMTIME& ResumeTime() const { return m_resumeTime; }
    DWORD ResumeLine() const { return m_resumeLine; }

private:
    // Other power states do not close the slot. The record is dropped, and the old slot stays open
    // even though the record lies in a later half hour.
    DWORD NewSlot(const KivoLogData& rec, const SYSTEMTIME& t, const SYSTEMTIME& slotStart) {
        switch (rec.dwPowerStatus) {
            case KIVOLOG_POWERSTATUS_S0:
            case KIVOLOG_POWERSTATUS_FROM_S3S4: {
                const bool s0 = rec.dwPowerStatus == KIVOLOG_POWERSTATUS_S0;
                SYSTEMTIME& start = s0 ? m_offStart : m_sleepStart;
                DWORD& field = s0 ? m_slot.dwS5Time : m_slot.dwS3S4Time;
                // The record that ends an open period is handed on, so the period's seconds are
                // divided over the slots between its start and this record.
                if (CKivoLog::IsTimeSet(&start)) return SpreadPeriod(start, field, rec, t, s0);
                // The slot that ends is written before the new one begins. On failure the resume
                // position still points at that slot, so the next run builds it again.
                DWORD ret = m_owner.WriteDailyLog(&m_slot, &m_acc, m_hAbort);
                if (ret != ERROR_SUCCESS) return ret;
                m_slot.stTime = slotStart;
                if (s0) m_owner.UpdateS0Info(&m_slot, &rec, &m_acc);
                // Resuming at the line before this record means a later run starts by re-reading
                // the record that opened the current slot.
                m_resumeTime = m_slot.stTime;
                m_resumeLine = m_lineNo - 1;
                return 0;
            }
            case KIVOLOG_POWERSTATUS_TO_S3S4:
            case KIVOLOG_POWERSTATUS_TO_S5: {
                DWORD ret = m_owner.WriteDailyLog(&m_slot, &m_acc, m_hAbort);
                if (ret != ERROR_SUCCESS) return ret;
                m_slot.stTime = slotStart;
                (rec.dwPowerStatus == KIVOLOG_POWERSTATUS_TO_S3S4 ? m_sleepStart : m_offStart) = t;
                // Battery capacity at the period's start, used by Gained when the period ends.
                m_savedCapacity = rec.dwBatteryCapacity;
                // Line before the record that opened the period. SpreadPeriod resumes there, so a
                // run that stops re-reads the whole period.
                m_transitionLine = m_lineNo - 1;
                m_resumeTime = m_slot.stTime;
                m_resumeLine = m_lineNo - 1;
                return 0;
            }
            default:
                return 0;
        }
    }

    // In the same slot a closing record adds the period's seconds and the energy charged
    // meanwhile. They are in seconds, while the plan table is in ms, hence the b * 1000.
    DWORD SameSlot(const KivoLogData& rec, const SYSTEMTIME& t) {
        switch (rec.dwPowerStatus) {
            case KIVOLOG_POWERSTATUS_S0:
            case KIVOLOG_POWERSTATUS_FROM_S3S4: {
                const bool s0 = rec.dwPowerStatus == KIVOLOG_POWERSTATUS_S0;
                SYSTEMTIME& start = s0 ? m_offStart : m_sleepStart;
                DWORD& field = s0 ? m_slot.dwS5Time : m_slot.dwS3S4Time;
                if (CKivoLog::IsTimeSet(&start)) {
                    // DiffSeconds is absolute, so a start later than t still adds its distance.
                    const DWORD b = CTotalizeLog::DiffSeconds(&start, &t);
                    field += b;
                    m_slot.ullPCEnergy += m_owner.ChargeEnergy(Gained(rec));
                    m_acc.plans.Add(u"", b * 1000);
                    start = SYSTEMTIME{};
                    m_savedCapacity = 0;
                }
                // The closing record itself counts as one S0 sample only for S0. A wake from sleep
                // adds no S0 interval.
                if (s0) m_owner.UpdateS0Info(&m_slot, &rec, &m_acc);
                return 0;
            }
            case KIVOLOG_POWERSTATUS_TO_S3S4:
            case KIVOLOG_POWERSTATUS_TO_S5:
                (rec.dwPowerStatus == KIVOLOG_POWERSTATUS_TO_S3S4 ? m_sleepStart : m_offStart) = t;
                m_savedCapacity = rec.dwBatteryCapacity;
                m_transitionLine = m_lineNo - 1;
                return 0;
            default:
                return 0;
        }
    }

    // A sleep or shutdown period that ends in a later slot: its seconds and the energy charged meanwhile
    // are spread over every slot it covers; the slots it completes are written.
    DWORD SpreadPeriod(SYSTEMTIME& start, DWORD& field, const KivoLogData& rec, const SYSTEMTIME& t, bool s0) {
        // The position from before the period is kept for the case where the very first slot write
        // fails.
        const SYSTEMTIME savedTime = m_resumeTime;
        const DWORD savedLine = m_resumeLine;
        // While the period is being spread, the resume position points at the record that opened
        // it, so a run that fails on a later slot replays the period. The slots already written
        // are then skipped by WriteTotalLine's newer-than check.
        m_resumeTime = start;
        m_resumeLine = m_transitionLine;
        // The energy gained over the whole period is shared out by seconds: each slice gets
        // seconds * gained / total.
        const DWORD total = CTotalizeLog::DiffSeconds(&start, &t);
        const DWORD gained = Gained(rec);
        bool first = true;
        // (The period cannot end before it began; a clock set back must not make this loop endless.)
        while (CTotalizeLog::IsOtherHalfHour(&start, &t) && CKivoLog::CompareTime(&start, &t) < 0 &&
               !kivolog::IsRecovery()) {
            // The current slot's end. The period's part up to that end goes into this slot, and
            // the next slot starts there.
            SYSTEMTIME slotEnd = m_slot.stTime;
            // Stops when the end cannot be computed or does not move past the start, so the loop
            // always advances.
            if (!CKivoLog::AddMinutes(&slotEnd, 30) || CKivoLog::CompareTime(&slotEnd, &start) <= 0) break;
            const DWORD b = CTotalizeLog::DiffSeconds(&start, &slotEnd);
            field += b;
            m_slot.ullPCEnergy += m_owner.ChargeSlice(b, gained, total);
            m_acc.plans.Add(u"", b * 1000);
            start = slotEnd;
            // Each slot the period fully covers is written in turn. m_acc still carries the sums
            // of the records before the period into the first of them.
            DWORD ret = m_owner.WriteDailyLog(&m_slot, &m_acc, m_hAbort);
            if (ret != ERROR_SUCCESS) {
                if (first) {
                    // The slot that held the period's start also holds records before it.
                    m_resumeTime = savedTime;
                    m_resumeLine = savedLine;
                }
                return ret;
            }
            first = false;
            // The slot following the written one starts where the period's slice stopped, i.e. on
            // a half-hour boundary.
            m_slot.stTime = start;
        }
        // In recovery the remainder is dropped and the period stays open. The stored resume
        // position makes the next run replay it.
        if (kivolog::IsRecovery()) return 0;
        // The remainder from the last boundary to the closing record belongs to the record's own
        // slot, which stays open.
        const DWORD b = CTotalizeLog::DiffSeconds(&start, &t);
        field += b;
        m_slot.ullPCEnergy += m_owner.ChargeSlice(b, gained, total);
        m_acc.plans.Add(u"", b * 1000);
        if (s0) m_owner.UpdateS0Info(&m_slot, &rec, &m_acc);
        start = SYSTEMTIME{};
        m_savedCapacity = 0;
        return 0;
    }

    // Capacity gained since the period began. A drop counts as 0, so no negative energy is
    // charged.
    DWORD Gained(const KivoLogData& rec) const {
        return rec.dwBatteryCapacity > m_savedCapacity ? rec.dwBatteryCapacity - m_savedCapacity : 0;
    }

    CTotalizeLog& m_owner;
    HANDLE m_hAbort;
    // The half-hour line being built. Its S0, AC, DC, charge and plan times are in ms until
    // WriteDailyLog divides them.
    KivoLogReadData m_slot{};
    TotalizeTemp m_acc;
    // Start of an open sleep (m_sleepStart) or shutdown (m_offStart) period. Each is all zero,
    // which IsTimeSet reads as unset, when no such period is open.
    SYSTEMTIME m_sleepStart{};
    SYSTEMTIME m_offStart{};
    DWORD m_savedCapacity = 0;
    DWORD m_transitionLine = 0;
    // Line number of the current record within its day's raw file.
    DWORD m_lineNo = 0;
    // Resume position handed back to the temp log. Only its date is kept once stored (see
    // SetLastItemTime), plus the count of that day's lines already totalled.
    SYSTEMTIME m_resumeTime{};
    DWORD m_resumeLine = 0;
};

CTotalizeLog::CTotalizeLog(CKivoLog* pStore) : m_pStore(pStore) {}
CTotalizeLog::~CTotalizeLog() = default;

// Only the writer reads the registry settings and plan names. Every mode creates the file mutex,
// and its result is the return value.
DWORD CTotalizeLog::Initialize(DWORD dwMode) {
    KIVO_ENTER(1);
    if (dwMode == KIVOLOG_MODE_WRITER) {
        WCHAR szDay[KIVOLOG_TIMETEXT_LEN] = {};
        DWORD retDay;
        {
            CReg reg;
            retDay = reg.OpenKey(REGKEY_KIVOLOG, KEY_READ);
            if (retDay == ERROR_SUCCESS) {
                DWORD chars = KIVOLOG_TIMETEXT_LEN;
                retDay = reg.QueryStringValue(REGENTRY_LASTWRITEDAY2, szDay, &chars);
                DWORD v = 0;
                // Stored in thousandths, e.g. 850 gives a factor of 0.85. A missing value leaves
                // the member's current factor.
                if (reg.QueryDWORDValue(REGENTRY_PCWATDISCOUNT, &v) == ERROR_SUCCESS) m_dblPCWatDiscount = v / 1000.0;
                if (reg.QueryDWORDValue(REGENTRY_CPUUSAGETHRESHOLD, &v) == ERROR_SUCCESS) m_dwCPUUsageThreshold = v;
                if (reg.QueryDWORDValue(REGENTRY_HDDUSAGETHRESHOLD, &v) == ERROR_SUCCESS) m_dwHDDUsageThreshold = v;
                if (reg.QueryDWORDValue(REGENTRY_IDLETIMETHRESHOLD, &v) == ERROR_SUCCESS) m_dwIdleTimeThreshold = v;
            } else {
                KIVO_TRACE(0, u"Error in OpenKey(%s). code:%u", REGKEY_KIVOLOG, retDay);
            }
        }
        // A missing or empty resume day falls back to today, which SetLastItemTime also writes
        // back to the registry.
        if (retDay == ERROR_SUCCESS && szDay[0]) {
            U16Copy(m_szLastItemTime, KIVOLOG_TIMETEXT_LEN, szDay);
        } else {
            SYSTEMTIME now;
            GetLocalTime(&now);
            SetLastItemTime(&now);
        }
        KIVO_TRACE(0, u"m_szLastItemTime:%s", m_szLastItemTime);
        KIVO_TRACE(0, u"m_dblPCWatDiscount:%.3lf", m_dblPCWatDiscount);
        KIVO_TRACE(0, u"m_dwCPUUsageThreshold:%u", m_dwCPUUsageThreshold);
        KIVO_TRACE(0, u"m_dwHDDUsageThreshold:%u", m_dwHDDUsageThreshold);
        KIVO_TRACE(0, u"m_dwIdleTimeThreshold:%u", m_dwIdleTimeThreshold);

        CReg reg;
        DWORD ret = reg.OpenKey(REGKEY_KIVOVIEWER, KEY_READ);
        DWORD chars = KIVOLOG_POWERPLAN_LEN;
        if (ret == ERROR_SUCCESS) ret = reg.QueryStringValue(REGENTRY_REDUCTPLANNAME, m_szPowPlanKivo, &chars);
        // The plan name falls back to the resource string when the viewer key, the value or its
        // text is missing.
        if (ret != ERROR_SUCCESS || !m_szPowPlanKivo[0]) {
            m_szPowPlanKivo[0] = 0;
            KIVO_TRACE(0, u"QueryDWORDValue(REGENTRY_REDUCTPLANNAME) is failed. code:%u", ret);
            if (!KivoLogLoadString(IDS_POWERPLAN_KIVO, m_szPowPlanKivo, KIVOLOG_POWERPLAN_LEN))
                KIVO_TRACE(0, u"Error in LoadString(IDS_POWERPLAN_KIVO). code:%u", DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
        }
        chars = KIVOLOG_POWERPLAN_LEN;
        // Without the viewer key the second name stays empty rather than holding stale text.
        if (!reg.IsOpen() ||
            reg.QueryStringValue(REGENTRY_REDUCTPLANNAME2, m_szPowPlanSuperKivo, &chars) != ERROR_SUCCESS)
            m_szPowPlanSuperKivo[0] = 0;
        KIVO_TRACE(0, u"m_szPowPlanKivo:%s", m_szPowPlanKivo);
        KIVO_TRACE(0, u"m_szPowPlanSuperKivo:%s", m_szPowPlanSuperKivo);
    }
    DWORD ret = InitializeFileMutex();
    if (ret == ERROR_SUCCESS) KIVO_INITIALIZED(u"CTotalizeLog");
    KIVO_RETURN(1, ret);
}

void CTotalizeLog::SetLastItemTime(const SYSTEMTIME* lpLastItemTime) {
    KIVO_ENTER(1);
    if (!lpLastItemTime) {
        KIVO_NULL_ARG(0, u"lpLastItemTime");
        KIVO_EXIT_VOID_ERR(1);
        return;
    }
    // Only year, month and day are kept, so the resume position is a day. The time parts of the
    // argument are dropped.
    kivo::platform::U16Printf(m_szLastItemTime, KIVOLOG_TIMETEXT_LEN, FORMAT_RESUMEDATE,
                              unsigned(lpLastItemTime->wYear), unsigned(lpLastItemTime->wMonth),
                              unsigned(lpLastItemTime->wDay));
    KivoLogRegSetString(REGENTRY_LASTWRITEDAY2, m_szLastItemTime);
    KIVO_EXIT_VOID(1);
}

// dwLine is 1-based within the main table. The time comes from the line's date and time cells.
// Missing numeric cells leave 0, and a missing string cell or the line itself gives
// ERROR_FILE_NOT_FOUND, with the fields read so far kept.
DWORD CTotalizeLog::MapElemToStructElw(CTempLog* pTempLogObj, DWORD dwLine, KivoLogData* pElement,
                                       SYSTEMTIME* lpTime, DWORD* lpdwInterval) {
    if (!lpTime || !lpdwInterval || !pTempLogObj || !pElement) {
        KIVO_NULL_ARG(0, !lpTime ? u"lpTime" : !lpdwInterval ? u"lpdwInterval" : !pTempLogObj ? u"pTempLogObj" : u"pElement");
        return ERROR_INVALID_PARAMETER;
    }
    // Outputs are cleared first, so a failed call never leaves values from a previous line.
    std::memset(pElement, 0, sizeof *pElement);
    *lpTime = SYSTEMTIME{};
    *lpdwInterval = 0;
    CCSVLine line;
    std::u16string_view date, time;
    if (!pTempLogObj->Table(TABLE_MAIN).Line(dwLine, &line) || !line.Cell(raw::kDate, &date) ||
        !line.Cell(raw::kTime, &time))
        return ERROR_FILE_NOT_FOUND;
    CellsToTime(date, time, lpTime);

    // Straight from the line's cells: the same as GetDWORD and GetString on it, without finding the
    // line again for every column.
    auto num = [&](DWORD col, DWORD* out) {
        std::u16string_view cell;
        if (!line.Cell(col, &cell)) return;
        // Numbers above 32 bits are clamped to 0xFFFFFFFF instead of wrapping.
        const ULONGLONG v = CellToULONGLONG(cell);
        *out = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(v);
    };
    auto str = [&](DWORD col, WCHAR* out, size_t cap) {
        std::u16string_view v;
        if (!line.Cell(col, &v)) return false;
        U16Copy(out, cap, kivolog::lines::Unquoted(v));
        return true;
    };
    num(raw::kInterval, lpdwInterval);
    num(raw::kPowerStatus, &pElement->dwPowerStatus);
    num(raw::kPCWatt, &pElement->dwPCWatt);
    num(raw::kMonWatt, &pElement->dwMonWatt);
    num(raw::kBatteryStatus, &pElement->dwBatteryStatus);
    num(raw::kBatteryLifePercent, &pElement->dwBatteryLifePercent);
    num(raw::kBatteryCapacity, &pElement->dwBatteryCapacity);
    num(raw::kReductionWatt, &pElement->dwReductionWatt);
    if (!str(raw::kPowerPlan, pElement->szPowerPlan, KIVOLOG_POWERPLAN_LEN)) return ERROR_FILE_NOT_FOUND;
    num(raw::kCPUUsage, &pElement->dwCPUUsage);
    num(raw::kInputStatus, &pElement->dwInputStatus);
    num(raw::kHDDUsage, &pElement->dwHDDUsage);
    num(raw::kSCRStatus, &pElement->dwSCRStatus);
    if (!str(raw::kMonitorName1, pElement->szMonitorName1, KIVOLOG_MONITORNAME_LEN)) return ERROR_FILE_NOT_FOUND;
    num(raw::kMonitorStatus1, &pElement->dwMonitorStatus1);
    num(raw::kLCDLevel1, &pElement->dwLCDLevel1);
    if (!str(raw::kMonitorName2, pElement->szMonitorName2, KIVOLOG_MONITORNAME_LEN)) return ERROR_FILE_NOT_FOUND;
    num(raw::kMonitorStatus2, &pElement->dwMonitorStatus2);
    num(raw::kLCDLevel2, &pElement->dwLCDLevel2);
    num(raw::kKIVOLevel, &pElement->dwKIVOLevel);
    if (!str(raw::kUserName, pElement->szUserName, KIVOLOG_USERNAME_LEN)) return ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
}

// Idle means CPU and disk below their thresholds and no input at once. Any one of them makes the
// sample busy.
BOOL CTotalizeLog::IsIdle(const KivoLogData* pElement) const {
    return pElement->dwCPUUsage < m_dwCPUUsageThreshold && pElement->dwInputStatus != KIVOLOG_ONOFF_ON &&
           pElement->dwHDDUsage < m_dwHDDUsageThreshold;
}

// Same half hour only when date and hour match and both minutes fall on the same side of 30, e.g.
// 10:29 and 10:30 differ, while 10:00 and 10:29 match.
BOOL CTotalizeLog::IsOtherHalfHour(const SYSTEMTIME* a, const SYSTEMTIME* b) {
    if (a->wYear != b->wYear || a->wMonth != b->wMonth || a->wDay != b->wDay || a->wHour != b->wHour) return TRUE;
    return (a->wMinute < 30) != (b->wMinute < 30);
}

// Absolute difference in whole seconds. FILETIME counts 100 ns units, hence the division by
// 10,000,000, and the result is cut to 32 bits.
DWORD CTotalizeLog::DiffSeconds(const SYSTEMTIME* a, const SYSTEMTIME* b) {
    FILETIME fa{}, fb{};
    SystemTimeToFileTime(a, &fa);
    SystemTimeToFileTime(b, &fb);
    const uint64_t va = kivo::platform::FileTimeToU64(fa), vb = kivo::platform::FileTimeToU64(fb);
    return DWORD((va > vb ? va - vb : vb - va) / 10000000ull);
}

ULONGLONG CTotalizeLog::ChargeEnergy(DWORD dwGained) const { return ULONGLONG(dwGained * m_dblPCWatDiscount); }

// Example: a 900 s slice of an 1800 s period that gained 2000 gives 1000 before the discount
// factor. With a zero-length period nothing is charged.
ULONGLONG CTotalizeLog::ChargeSlice(DWORD dwSeconds, DWORD dwGained, DWORD dwTotalSeconds) const {
    if (dwTotalSeconds == 0) return 0;
    const DWORD slice = DWORD(dwSeconds * dwGained) / dwTotalSeconds;   // 32-bit, as the files always had it
    return ULONGLONG(slice * m_dblPCWatDiscount);
}

void CTotalizeLog::UpdatePlanInfo(CPowerPlanTable* pTable, LPCWSTR lpszPowerPlan, DWORD dwTime) {
    if (!lpszPowerPlan || !pTable) {
        KIVO_NULL_ARG(0, lpszPowerPlan ? u"pTable" : u"lpszPowerPlan");
        return;
    }
    pTable->Add(lpszPowerPlan, dwTime);
}

// Adds one sample of length dwInterval to the slot. The length comes from the accumulator for
// every record, not from the line's own interval column.
void CTotalizeLog::UpdateS0Info(KivoLogReadData* slot, const KivoLogData* rec, TotalizeTemp* acc) {
    if (!acc || !slot || !rec) {
        KIVO_NULL_ARG(0, !acc ? u"pTotalizeTemp" : !slot ? u"pKivoLogRead" : u"pElement");
        return;
    }
    const DWORD iv = acc->dwInterval;
    slot->dwS0Time += iv;
    acc->ullPCWattSum += rec->dwPCWatt;
    acc->ullMonWattSum += rec->dwMonWatt;
    acc->ullReductionWattSum += rec->dwReductionWatt;
    const std::u16string_view plan = Bounded(rec->szPowerPlan, KIVOLOG_POWERPLAN_LEN);
    // Time on either of the two configured plans counts as plan time. Bounded keeps the comparison
    // within the fixed buffers.
    if (plan == Bounded(m_szPowPlanKivo, KIVOLOG_POWERPLAN_LEN) ||
        plan == Bounded(m_szPowPlanSuperKivo, KIVOLOG_POWERPLAN_LEN))
        slot->ullKivoPlanTime += iv;
    switch (rec->dwBatteryStatus) {
        case KIVOLOG_BATTERY_AC: slot->dwACTime += iv; break;
        case KIVOLOG_BATTERY_DC: slot->dwDCTime += iv; break;
        case KIVOLOG_BATTERY_CHARGING: slot->dwChargeTime += iv; break;
        default: break;
    }
    acc->plans.Add(plan, iv);
    // Idle samples build up a run. A busy sample ends it, and the run is charged as waste only
    // when it reached the threshold times 60, after which the run starts from zero.
    if (IsIdle(rec)) {
        acc->dwIdleTime += iv;
        acc->dwIdleWatt += rec->dwPCWatt + rec->dwMonWatt;
    } else {
        if (acc->dwIdleTime >= m_dwIdleTimeThreshold * 60)
            slot->ullIdleWaste += DWORD(acc->dwIdleWatt * acc->dwIdleTime) / 3600;
        acc->dwIdleTime = 0;
        acc->dwIdleWatt = 0;
    }
}

void CTotalizeLog::FindMaxPowerPlan(const CPowerPlanTable& table, MaxPowerPlanInfo* pMaxPPI) {
    if (!pMaxPPI) {
        KIVO_NULL_ARG(0, u"pMaxPPI");
        return;
    }
    RankPowerPlans(table, pMaxPPI);
}

void CTotalizeLog::FormatTotalLine(const KivoLogReadData* r, LPWSTR lpszBuffer, DWORD dwSize) {
    kivo::platform::U16Printf(
        lpszBuffer, dwSize,
        kivolog::lines::kHalfHourLine.Format().c_str(),
        unsigned(r->stTime.wYear), unsigned(r->stTime.wMonth), unsigned(r->stTime.wDay), unsigned(r->stTime.wHour),
        unsigned(r->stTime.wMinute), unsigned(r->stTime.wSecond), unsigned(r->stTime.wMilliseconds), r->dwS0Time,
        r->dwS3S4Time, r->dwS5Time, r->ullPCEnergy, r->ullMonEnergy, r->dwACTime, r->dwDCTime, r->dwChargeTime,
        r->stMaxPowerPlan.szPowerPlan1, r->stMaxPowerPlan.dwPowerPlanTime1, r->stMaxPowerPlan.szPowerPlan2,
        r->stMaxPowerPlan.dwPowerPlanTime2, r->ullIdleWaste, r->ullKivoPlanTime, r->ullReductionEnergy);
}

// Closes a slot: ms totals become seconds, the watt sums become energy, the plans are ranked and
// the line is appended. The sums and the slot are cleared even when the write failed, but the idle
// run carries over into the next slot.
DWORD CTotalizeLog::WriteDailyLog(KivoLogReadData* slot, TotalizeTemp* acc, HANDLE hAbort) {
    KIVO_ENTER(1);
    if (!slot || !acc) {
        KIVO_NULL_ARG(0, !slot ? u"pKivoLogRead" : u"pTotalizeTemp");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    slot->dwS0Time /= 1000;
    slot->dwACTime /= 1000;
    slot->dwDCTime /= 1000;
    slot->dwChargeTime /= 1000;
    slot->ullKivoPlanTime /= 1000;
    // Interval (ms) times the sum of sampled watts, divided by 1000 then 3600, e.g. 60000 ms and a
    // sum of 600 W give 36000 W·s, i.e. 10 added to the energy.
    const ULONGLONG iv = acc->dwInterval;
    slot->ullPCEnergy += (iv * acc->ullPCWattSum / 1000) / 3600;
    slot->ullMonEnergy += (iv * acc->ullMonWattSum / 1000) / 3600;
    slot->ullReductionEnergy += (iv * acc->ullReductionWattSum / 1000) / 3600;
    FindMaxPowerPlan(acc->plans, &slot->stMaxPowerPlan);
    slot->stMaxPowerPlan.dwPowerPlanTime1 /= 1000;
    slot->stMaxPowerPlan.dwPowerPlanTime2 /= 1000;
    DWORD ret = WriteTotalLine(slot, LOGFILE_DAILY, hAbort);
    acc->ullPCWattSum = acc->ullMonWattSum = acc->ullReductionWattSum = 0;
    acc->plans.Clear();
    std::memset(slot, 0, sizeof *slot);
    KIVO_RETURN(1, ret);
}

DWORD CTotalizeLog::WriteTotalLine(const KivoLogReadData* pKivoLogRead, DWORD dwKind, HANDLE hAbort) {
    KIVO_ENTER(1);
    if (!pKivoLogRead) {
        KIVO_NULL_ARG(0, u"pKivoLogRead");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    if (!m_pStore) {
        KIVO_NULL_ARG(0, u"m_pStore");
        KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    }
    WCHAR szLine[KIVOLOG_LINE_CHARS];
    FormatTotalLine(pKivoLogRead, szLine, KIVOLOG_LINE_CHARS);
    WCHAR szPath[KIVOLOG_MAX_PATH];
    // Fails with ERROR_PATH_NOT_FOUND when no path can be built for this kind and date.
    if (!m_pStore->GetLogFullPath(dwKind, &pKivoLogRead->stTime, szPath, KIVOLOG_MAX_PATH, TRUE))
        KIVO_RETURN(1, DWORD(ERROR_PATH_NOT_FOUND));

    // The check and the append under one hold of the mutex, so no other writer slips in between.
    DWORD ret = m_FileMutex.Lock(hAbort);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_FileMutex.Lock(). code:%u", ret);
        KIVO_RETURN(1, ret);
    }
    WCHAR szLast[KIVOLOG_TIMETEXT_LEN] = {};
    ret = ReadLastLineTime(szPath, szLast, KIVOLOG_TIMETEXT_LEN, hAbort);
    // A file that does not exist yet has no last line, so any line is new.
    if (ret == ERROR_FILE_NOT_FOUND) {
        szLast[0] = 0;   // no line yet
        ret = ERROR_SUCCESS;
    }
    if (ret == ERROR_SUCCESS) {
        SYSTEMTIME stLast, stLine;
        CKivoLog::ConvertStrToSystime(szLast, &stLast);
        CKivoLog::ConvertStrToSystime(szLine, &stLine);
        // The new line's time is parsed from its leading fields, the slot's time. A line not later
        // than the file's last one is skipped and still returns success, so replayed slots and
        // days are not written twice.
        if (CKivoLog::CompareTime(&stLine, &stLast) > 0) {
            std::unique_ptr<File> file = OpenFile(szPath, TRUE, &ret, nullptr);
            if (file) {
                ret = AppendText(file.get(), szLine);
                if (ret != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in WriteFile(%s). code:%u", szPath, ret);
                // Each path is listed once, whether or not the append worked, for
                // FlushWrittenFiles to sync.
                if (std::find(m_vecUnflushed.begin(), m_vecUnflushed.end(), szPath) == m_vecUnflushed.end())
                    m_vecUnflushed.emplace_back(szPath);
            }
        }
    } else {
        // Without the last line the check cannot be made; writing anyway could repeat a line.
        KIVO_TRACE(0, u"Error in ReadLastLineTime(%s). code:%u", szPath, ret);
    }
    m_FileMutex.Unlock();
    KIVO_RETURN(1, ret);
}

// Syncs every listed file. It returns the first failure but tries all files, and the list is
// emptied either way.
DWORD CTotalizeLog::FlushWrittenFiles() {
    DWORD result = ERROR_SUCCESS;
    for (const std::u16string& path : m_vecUnflushed) {
        std::unique_ptr<File> file;
        DWORD ret = Files()->OpenFile(path, kivo::platform::OpenMode::kRead, &file);
        if (ret == ERROR_SUCCESS) ret = file->Sync();
        if (ret != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in FlushFileBuffers(%s). code:%u", path.c_str(), ret);
            if (result == ERROR_SUCCESS) result = ret;
        }
    }
    m_vecUnflushed.clear();
    return result;
}

DWORD CTotalizeLog::TotalizeKivoLogOne(const SYSTEMTIME* lpSystemtime, HANDLE hAbort) {
    KIVO_ENTER(1);
    CTempLog* pTempLogObj = m_pStore ? m_pStore->m_TempLog : nullptr;
    if (!pTempLogObj) {
        KIVO_NULL_ARG(0, u"pTempLogObj");
        KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    }
    if (!lpSystemtime) {
        KIVO_NULL_ARG(0, u"lpSystemtime");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    // In recovery nothing is loaded, and the resume position is left as it is.
    if (kivolog::IsRecovery()) KIVO_RETURN(1, DWORD(ERROR_OPERATION_ABORTED));
    // Releases the temp log's tables on every return from here on.
    CCSVOperator::TablesReleasedAtExit release{*pTempLogObj};
    DWORD ret = pTempLogObj->LoadTotalizeBuffer(lpSystemtime, hAbort);
    if (ret != ERROR_SUCCESS) KIVO_RETURN(1, ret);
    CCSVTable& lines = pTempLogObj->Table(TABLE_MAIN);
    if (kivolog::IsRecovery()) {
        lines.Clear();
        KIVO_RETURN(1, DWORD(ERROR_OPERATION_ABORTED));
    }
    const DWORD n = DWORD(lines.LineCount());
    // Nothing to totalize from the resume position: FILE_NOT_FOUND, with the position left
    // unchanged.
    if (n == 0) KIVO_RETURN(1, DWORD(ERROR_FILE_NOT_FOUND));
    KivoLogData rec;
    SYSTEMTIME t;
    DWORD dwInterval;
    // The last record decides whether the run may start at all, so a period still open at the end
    // is never split.
    ret = MapElemToStructElw(pTempLogObj, n, &rec, &t, &dwInterval);
    if (ret != ERROR_SUCCESS) KIVO_RETURN(1, ret);
    if (rec.dwPowerStatus == KIVOLOG_POWERSTATUS_TO_S3S4 || rec.dwPowerStatus == KIVOLOG_POWERSTATUS_TO_S5) {
        // The period that record opens has not ended: the run is repeated after the next record.
        KIVO_RETURN(1, DWORD(ERROR_OPERATION_ABORTED));
    }

    CTotalizeRun run(*this, *pTempLogObj, hAbort);
    DWORD writeError = ERROR_SUCCESS;
    // The loop stops at the first failed slot write so that no later slot line is written ahead of
    // it.
    for (DWORD i = 1; i <= n && !kivolog::IsRecovery() && writeError == ERROR_SUCCESS; ++i) {
        // Unreadable lines are skipped without going through Record.
        if (MapElemToStructElw(pTempLogObj, i, &rec, &t, &dwInterval) != ERROR_SUCCESS) continue;
        writeError = run.Record(rec, t);
    }
    DWORD result;
    if (kivolog::IsRecovery()) {
        result = ERROR_OPERATION_ABORTED;
    } else if (writeError != ERROR_SUCCESS) {
        // A slot line could not be written: stop here and keep the resume position at that slot, so the
        // next run writes it (lines after it would make it look old to the newer-than check).
        result = writeError;
    } else {
        result = run.Finish(*lpSystemtime);
    }
    // The lines reach the device before the position that says they were written.
    FlushWrittenFiles();
    // Stored in every outcome, including abort and write failure, where the run has put the
    // position back to the unwritten slot.
    pTempLogObj->SetLastWriteLine(run.ResumeLine());
    pTempLogObj->SetLastItemTime(&run.ResumeTime());
    KIVO_RETURN(1, result);
}

// Folds each day's half-hour file into one yearly line, from this object's own resume day up to
// the day before *lpSystemtime.
DWORD CTotalizeLog::TotalizeKivoLogTwo(const SYSTEMTIME* lpSystemtime, HANDLE hAbort) {
    KIVO_ENTER(1);
    if (!lpSystemtime) {
        KIVO_NULL_ARG(0, u"lpSystemtime");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    if (!m_pStore) {
        KIVO_NULL_ARG(0, u"m_pStore");
        KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    }
    TablesReleasedAtExit release{*this};
    SYSTEMTIME day;
    // Stage two keeps its own resume day in this object's m_szLastItemTime, apart from the temp
    // log's position.
    CKivoLog::ParseDate(m_szLastItemTime, &day);
    DWORD result = ERROR_SUCCESS;
    while (CKivoLog::CompareDate(&day, lpSystemtime) < 0) {
        if (kivolog::IsRecovery()) {
            result = ERROR_OPERATION_ABORTED;
            break;
        }
        WCHAR szPath[KIVOLOG_MAX_PATH];
        // Days without a daily file are passed over.
        if (!m_pStore->GetLogFullPath(LOGFILE_DAILY, &day, szPath, KIVOLOG_MAX_PATH, FALSE) ||
            !Files()->Exists(szPath)) {
            CKivoLog::OffsetDay(&day, &day, 1);
            continue;
        }
        DWORD ret = LoadFile(szPath, 1, TABLE_MAIN, hAbort);
        if (ret != ERROR_SUCCESS) {
            result = ret;
            break;
        }
        if (kivolog::IsRecovery()) {
            m_mapMain.Clear();
            result = ERROR_OPERATION_ABORTED;
            break;
        }
        KivoLogReadData rec;
        std::memset(&rec, 0, sizeof rec);
        std::u16string_view first;
        // A file without a first cell gives no line, and its day is passed over.
        if (!GetStringView(1, 1, TABLE_MAIN, &first)) {
            CKivoLog::OffsetDay(&day, &day, 1);
            continue;
        }
        WCHAR szDate[KIVOLOG_TIMETEXT_LEN];
        U16Copy(szDate, KIVOLOG_TIMETEXT_LEN, first);
        // The yearly line takes its date from the file's first cell, and the time parts come from
        // ParseDate.
        CKivoLog::ParseDate(szDate, &rec.stTime);
        CPowerPlanTable plans;
        const DWORD n = DWORD(m_mapMain.LineCount());
        for (DWORD i = 1; i <= n && !kivolog::IsRecovery(); ++i) {
            DWORD v;
            ULONGLONG u;
            auto add32 = [&](DWORD col, DWORD& field) {
                if (GetDWORD(i, col, &v)) field += v;
            };
            auto add64 = [&](DWORD col, ULONGLONG& field) {
                if (GetULONGLONG(i, col, &u)) field += u;
            };
            // Columns follow FormatTotalLine's order, with the date and time in columns 1 and 2.
            // The daily times are already in seconds, so there is no division here.
            add32(3, rec.dwS0Time);
            add32(4, rec.dwS3S4Time);
            add32(5, rec.dwS5Time);
            add64(6, rec.ullPCEnergy);
            add64(7, rec.ullMonEnergy);
            add32(8, rec.dwACTime);
            add32(9, rec.dwDCTime);
            add32(10, rec.dwChargeTime);
            add64(15, rec.ullIdleWaste);
            add64(16, rec.ullKivoPlanTime);
            add64(17, rec.ullReductionEnergy);
            std::u16string_view name;
            // Each half-hour line's two top plans, columns 11/12 and 13/14, are summed per name
            // before ranking. The second is read only when the first is there.
            if (GetStringView(i, 11, TABLE_MAIN, &name)) {
                DWORD t = 0;
                GetDWORD(i, 12, &t);
                plans.Add(name, t);
                if (GetStringView(i, 13, TABLE_MAIN, &name)) {
                    t = 0;
                    GetDWORD(i, 14, &t);
                    plans.Add(name, t);
                }
            }
        }
        if (kivolog::IsRecovery()) {
            result = ERROR_OPERATION_ABORTED;
            break;
        }
        // On a failed write the day is not advanced, so the stored resume day makes the next run
        // fold it again.
        FindMaxPowerPlan(plans, &rec.stMaxPowerPlan);
        result = WriteTotalLine(&rec, LOGFILE_YEARLY, hAbort);
        if (result != ERROR_SUCCESS) break;   // the day stays unfolded; the next run writes it
        CKivoLog::OffsetDay(&day, &day, 1);
    }
    // The files are synced before the resume day is stored.
    FlushWrittenFiles();
    // The stored day is the first day not yet folded, e.g. lpSystemtime's date after a full pass.
    SetLastItemTime(&day);
    KIVO_RETURN(1, result);
}
