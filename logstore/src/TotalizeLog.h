// CTotalizeLog: folds raw lines into half-hour lines of the daily files (stage one) and completed days
// into lines of the yearly files (stage two). Also the reader's CSV object.
#pragma once

#include <string_view>
#include <vector>

#include "CSVOperator.h"
#include "KIVOLog.h"
#include "PowerPlanTable.h"

class CKivoLog;
class CTempLog;

// The running accumulator of one stage-one run.
struct TotalizeTemp {
    DWORD dwInterval = 0;                // sampling interval, ms
    DWORD dwIdleTime = 0;                // ms of consecutive idle S0 records
    DWORD dwIdleWatt = 0;                // sum of dwPCWatt + dwMonWatt over those records
    ULONGLONG ullPCWattSum = 0;          // sums over the S0 records of the current slot
    ULONGLONG ullMonWattSum = 0;
    ULONGLONG ullReductionWattSum = 0;
    CPowerPlanTable plans;               // plan times of the current slot, ms
};

class CTotalizeLog : public CCSVOperator {
public:
    // pStore: the store this object works for (its log folder and file names, its raw-log object). The
    // line arithmetic works without one; the stages and file writes return 21 without it.
    explicit CTotalizeLog(CKivoLog* pStore = nullptr);
    ~CTotalizeLog() override;

    // Writer (2): reads LastWriteDay2, the idle thresholds, the charge factor and the two reduction plan
    // names (missing values keep their defaults; registry failures do not fail). Every mode: creates
    // the file mutex and returns its result.
    DWORD Initialize(DWORD dwMode);

    // Stage one: the raw lines since the resume position -> one daily line per completed half-hour slot.
    // 0; 995 when the last raw line opens a sleep or shutdown period, or a recovery started; 21 without a
    // raw log object; 87 for a null time; or the load or write error. The resume position is stored.
    DWORD TotalizeKivoLogOne(const SYSTEMTIME* lpSystemtime, HANDLE hAbort);
    // Stage two: every daily file of a day before *lpSystemtime's date from LastWriteDay2 on -> one line
    // of the yearly file. 0, 995, 87, or the load or write error; LastWriteDay2 := the first day not folded.
    DWORD TotalizeKivoLogTwo(const SYSTEMTIME* lpSystemtime, HANDLE hAbort);

    // m_szLastItemTime := the date of *lpLastItemTime; stored as LastWriteDay2.
    void SetLastItemTime(const SYSTEMTIME* lpLastItemTime);

    // Parses raw line dwLine of the raw log object's main table. 0; 2 when column 1, 2, 11, 16, 19 or 23
    // is missing; 87 for a null argument.
    DWORD MapElemToStructElw(CTempLog* pTempLogObj, DWORD dwLine, KivoLogData* pElement, SYSTEMTIME* lpTime,
                             DWORD* lpdwInterval);
    // Adds one S0 record to the slot and the accumulator (times in ms until WriteDailyLog).
    void UpdateS0Info(KivoLogReadData* pKivoLogRead, const KivoLogData* pElement, TotalizeTemp* pTotalizeTemp);
    static void UpdatePlanInfo(CPowerPlanTable* pTable, LPCWSTR lpszPowerPlan, DWORD dwTime);
    // The two entries with the most time (ties: the entry seen first; time 0 never chosen).
    static void FindMaxPowerPlan(const CPowerPlanTable& table, MaxPowerPlanInfo* pMaxPPI);
    // Completes a slot (ms -> s, watt sums -> mWh, plan ranking), writes it, and empties the slot and the
    // accumulator's sums and plans. The result of the write.
    DWORD WriteDailyLog(KivoLogReadData* pKivoLogRead, TotalizeTemp* pTotalizeTemp, HANDLE hAbort);
    // Appends the line of a record to its daily (2) or yearly (3) file when it is newer than the file's
    // last line; a line that is not newer is not written (0). The file is flushed to the device by
    // FlushWrittenFiles, which each stage calls before it stores its resume position.
    DWORD WriteTotalLine(const KivoLogReadData* pKivoLogRead, DWORD dwKind, HANDLE hAbort);
    // Flushes every file WriteTotalLine appended to since the last call. 0 or the first error (traced).
    DWORD FlushWrittenFiles();
    // The line of a totals record into lpszBuffer[dwSize].
    static void FormatTotalLine(const KivoLogReadData* pKivoLogRead, LPWSTR lpszBuffer, DWORD dwSize);

    // Recovery: backs up and cuts or deletes the yearly files from the year of *lpCutTime on
    // (RepeatDeleteFile, kind 3). 87 for a null argument.
    DWORD DeleteIllegalYearlyData(LPCWSTR lpszSrcPath, LPCWSTR lpszDestPath, const SYSTEMTIME* lpCutTime);
    // Recovery: the year folders of the daily files. Every folder of a later year is copied into the
    // backup folder and deleted; the cut year's folder is swept with RepeatDeleteFile (kind 2) into
    // backup\yyyy. Only folders named by four digits count as year folders. 0, 87 for a null argument,
    // 29 when a year folder cannot be copied or deleted, or the error of listing or of the sweep. The
    // first error ends the work and is returned.
    DWORD DeleteIllegalDailyData(LPCWSTR lpszSrcPath, LPCWSTR lpszDestPath, const SYSTEMTIME* lpCutTime);
    // Copies the folder lpszSrcDir with everything in it into the folder lpszDestDir (as
    // lpszDestDir\<its name>, replacing files there). TRUE on success; FALSE on failure or a null argument,
    // with the code in GetLastError.
    static BOOL CopyLogDir(LPCWSTR lpszSrcDir, LPCWSTR lpszDestDir);

    BOOL IsIdle(const KivoLogData* pElement) const;
    // Different date or hour, or one minute below 30 and the other not.
    static BOOL IsOtherHalfHour(const SYSTEMTIME* a, const SYSTEMTIME* b);
    // |a - b| in whole seconds.
    static DWORD DiffSeconds(const SYSTEMTIME* a, const SYSTEMTIME* b);

    // Members after the base, in declaration order.
    WCHAR m_szLastItemTime[KIVOLOG_TIMETEXT_LEN] = {};   // LastWriteDay2
    DWORD m_dwCPUUsageThreshold = DEFAULT_CPUUSAGETHRESHOLD;
    DWORD m_dwHDDUsageThreshold = DEFAULT_HDDUSAGETHRESHOLD;
    DWORD m_dwIdleTimeThreshold = DEFAULT_IDLETIMETHRESHOLD;
    double m_dblPCWatDiscount = DEFAULT_PCWATDISCOUNT;
    WCHAR m_szPowPlanKivo[KIVOLOG_POWERPLAN_LEN] = {};
    WCHAR m_szPowPlanSuperKivo[KIVOLOG_POWERPLAN_LEN] = {};

private:
    friend class CTotalizeRun;
    CKivoLog* m_pStore;
    std::vector<std::u16string> m_vecUnflushed;   // files appended to and not yet flushed
    // Energy the battery gained while off, counted as drawn by the PC: whole, or the slice of B of T s.
    ULONGLONG ChargeEnergy(DWORD dwGained) const;
    ULONGLONG ChargeSlice(DWORD dwSeconds, DWORD dwGained, DWORD dwTotalSeconds) const;
};
