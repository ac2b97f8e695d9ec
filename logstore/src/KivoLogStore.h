// CKivoLog: the per-process store object.
//
// One object per process, created by KIVOLogInitialize and held by the exported functions. It holds the log
// folder and file names, the date and time helpers on the text form of time stamps, and the store's
// lifecycle: reader or writer initialisation, the write path, the worker thread that folds raw lines into
// daily and yearly totals (writer), reading the totals of a period, and finalisation. It owns the raw-log
// and totalization objects and the worker's events and thread.
//
// Threads: Write, Read, Recovery and Finalize are serialised by cs. The worker never takes cs; it uses the
// raw-log object (under that object's own lock) and the totalization object, and hands its terminate event
// to every wait for the file mutex so that stopping it interrupts those waits (995).
//
// The worker wakes at least every 60 s and folds at the minutes :00 and :30 (the time-out path runs once
// per such minute mark). The environment variable KIVOLOG_WORKER_WAKE_MS (10 ... 60000) shortens the wake
// period; tests that move the store's clock use it so that the worker sees the minute marks quickly. It
// only changes how often the worker looks at the clock, never what it writes.
#pragma once

#include <deque>
#include <memory>

#include <string>

#include "KIVOLog.h"
#include "KivoLogDef.h"
#include "kivo/Thread.h"
#include "kivo/platform/types.h"

class CTempLog;
class CTotalizeLog;

class CKivoLog {
public:
    CKivoLog();
    virtual ~CKivoLog();
    CKivoLog(const CKivoLog&) = delete;
    CKivoLog& operator=(const CKivoLog&) = delete;

    // --- Lifecycle (behind the exported functions) ------------------------------------------------

    // Opens the store in dwMode (1 reader, 2 writer); see KIVOLogInitialize. On failure everything made
    // here is released again (the caller destroys the object).
    DWORD mKIVOLogInitialize(DWORD dwMode, DWORD dwInterval, DWORD bDelayWrite, DWORD dwDelayTime);
    // Writer: stamps and appends one record. 5 in reader mode; 0 for a dropped record (time not later
    // than the last accepted one); 997 when the raw file could not take it now (its lock held by
    // someone else past the record's wait, a full disk, a write error): the record is kept in memory
    // with the ones before it and written, in order, by the next call that succeeds (at most
    // kMaxKeptRecords are kept; later ones are lost, and traced); else the raw-log result.
    DWORD Write(const KivoLogData* pKivoLog);
    // Records kept in memory, and the error that started keeping them (0 while none are kept).
    size_t KeptRecordCount() const { return m_Kept.size(); }
    DWORD KeptReason() const { return m_dwKeptReason; }
    // 24 hours at the default interval of 5 s.
    static constexpr size_t kMaxKeptRecords = 17280;
    size_t m_nMaxKeptRecords = kMaxKeptRecords;   // the bound in use (tests lower it)
    // The totals of a period (READ_DAY, READ_WEEK, READ_MONTH, READ_YEAR); see KIVOLogRead.
    DWORD Read(DWORD dwPeriod, const SYSTEMTIME* lpTime, KivoLogReadData* pKivoLog, DWORD dwCount,
               KivoLogReadData* pStatistics);
    // Writer, after the clock was set back: parks the worker, cuts from every store file the data at or
    // after the present, deletes the files of later days and years, and moves the resume positions to the
    // present. Every file is copied to the backup folder (BackupFolder) before it changes and is put back
    // into the log folder when a step fails (positions then untouched). 0 (also when the clock was not set
    // back: nothing changes); 5 in reader mode; 21 after Finalize; 170 when the worker did not stand still
    // within 5000 ms; 29 when a file could not be copied or deleted; else the failing step's code.
    DWORD Recovery();
    // Writes out buffered lines, stops the worker, gives up the writer role. Write, Read and Recovery
    // afterwards return 21.
    void Finalize();

    // Folder operations of the recovery: moves everything below lpszSrcDir into lpszDestDir (replacing
    // files there), deletes a folder with its contents (a missing one is no error). TRUE on success; FALSE
    // on failure or a null argument, the code in GetLastError.
    static BOOL RollBackFile(LPCWSTR lpszSrcDir, LPCWSTR lpszDestDir);
    static BOOL DeleteDir(LPCWSTR lpszFileDir);
    // The recovery's backup folder: fixed, below the machine root's data of this system.
    static std::u16string BackupFolder();

    // The worker (writer): lpParam is the store object.
    static DWORD ThreadProc(LPVOID lpParam);

    // --- Reading ----------------------------------------------------------------------------------

    // Parses line dwLine of the reading table (a daily or yearly line) into *pElement: time (columns 1, 2),
    // numbers (3-10, 12, 14-17) and plan names (11, 13). Fields are set as they are read: 0; 2 when column
    // 1, 2, 11 or 13 is missing (the fields read until then stay filled); 13 when a number is not one or
    // does not fit its field (the line is damaged); 87 for a null record.
    DWORD MapElemToStructElr(DWORD dwLine, KivoLogReadData* pElement);
    // Loads into the reading table the lines of a file whose date lies in [*lpFirst, *lpLast], under the
    // file mutex (with the abort event). 0; 2 when no line was kept (or the read error); or the lock/open
    // error. *lpdwReadError (when given): the read error that ended the pass early, else 0.
    DWORD LoadFileByDate(LPCWSTR lpszPath, const SYSTEMTIME* lpFirst, const SYSTEMTIME* lpLast, HANDLE hAbort,
                         DWORD* lpdwReadError = nullptr);
    // Adds elements 0 ... dwCount - 1 into *pTotal (stTime untouched); the two plans with the most seconds
    // over every element's two plan entries become pTotal's plans.
    static void SumStatistics(const KivoLogReadData* pElements, DWORD dwCount, KivoLogReadData* pTotal);

    // --- Log folder -------------------------------------------------------------------------------

    // Reads LogDir and sets the two folder levels. Reader (1): also sets m_szLogDir to the log folder with
    // a trailing separator, creating nothing (3 when the common application-data folder is unknown).
    // Writer (2): only the levels; the writer creates the folder with CreateLogDir after its own checks.
    // 0, 3, 206 (folder name too long) or 87 for another mode.
    DWORD DetermineLogFolder(DWORD dwMode);

    // Splits text at the separator into m_szMakerDir and m_szProductDir (at most two components, each cut
    // to 31 characters; text after a second separator is ignored; no separator: empty second level).
    // A component that is "." or "..", contains "/", or an empty first component makes both levels the
    // defaults "QEV" and "KIVOViewer" and the result FALSE (a level must never leave the data folder).
    virtual BOOL DivideString(LPCWSTR lpszText, WCHAR chSeparator);

    // Creates the common application-data folder and the two levels below it and sets m_szLogDir
    // (no trailing separator). An existing folder is no error. 0, 3 when the common folder is unknown,
    // 206 when the name does not fit, or the Win32 error of the creation.
    DWORD CreateLogDir();

    // Full name of the file of one kind (LOGFILE_RAW, LOGFILE_DAILY, LOGFILE_YEARLY) for the date of
    // *lpTime into lpszBuffer[dwSize]. With bCreateFolder the year folder of a daily file is created.
    // TRUE when a name was built; FALSE for an unknown kind, a null argument, a size of 0, a name that
    // does not fit, or a year folder that cannot be created.
    BOOL GetLogFullPath(DWORD dwKind, const SYSTEMTIME* lpTime, LPWSTR lpszBuffer, DWORD dwSize,
                        BOOL bCreateFolder);

    // --- Time stamps ------------------------------------------------------------------------------
    // Time text: "yyyy/mm/dd,hh:mm:ss.mmm" (23 characters, buffers of 24). These helpers run for every
    // line of a file, so they do not trace their entry and exit.

    // Parses a time text; anything invalid gives 2000/01/01 00:00:00.000.
    static void ConvertStrToSystime(LPCWSTR lpszText, SYSTEMTIME* lpTime);
    // Parses the date of a text ("yyyy/mm/dd" followed by "," or the end); time of day 0; invalid text
    // gives 2000/01/01.
    static void ParseDate(LPCWSTR lpszText, SYSTEMTIME* lpTime);
    // 1600 < year < 10000, month 1..12, day 1..31, hour < 24, minute < 60, second < 60, ms < 1000.
    static BOOL IsValidTime(const SYSTEMTIME* lpTime);
    // Any of year, month, day, hour, minute non-zero.
    static BOOL IsTimeSet(const SYSTEMTIME* lpTime);
    // 1 when a is later, -1 when earlier, 0 when equal: by date; by date and minute; by the whole time.
    static int CompareDate(const SYSTEMTIME* a, const SYSTEMTIME* b);
    static int CompareMinute(const SYSTEMTIME* a, const SYSTEMTIME* b);
    static int CompareTime(const SYSTEMTIME* a, const SYSTEMTIME* b);
    // Moves *lpTime by a number of minutes (either sign). FALSE, time unchanged, for a time that is not
    // a calendar time.
    static BOOL AddMinutes(SYSTEMTIME* lpTime, LONG lMinutes);
    // *lpOut := the date of *lpIn moved by lDays days (day of week and time of day 0).
    static void OffsetDay(const SYSTEMTIME* lpIn, SYSTEMTIME* lpOut, LONG lDays);
    // Days of the month of *lpTime (month 0: 0; a month above 12: 31, traced).
    static WORD MonthDaysFromYMD(const SYSTEMTIME* lpTime);
    // 0 = Sunday ... 6 = Saturday.
    static WORD DayOfWeek(const SYSTEMTIME* lpTime);

    // "yyyy/mm/dd,hh:mm:ss.mmm" of a time into lpszText[24].
    static void FormatTimeText(const SYSTEMTIME* lpTime, LPWSTR lpszText);
    // "yyyy/mm/dd" of a time's date into lpszText[24] (the comparison form).
    static void FormatDateText(const SYSTEMTIME* lpTime, LPWSTR lpszText);

    // --- Members (declaration order of the store object) ----------------------------------------------
    CRITICAL_SECTION cs;
    DWORD m_dwMode = 0;                                   // 1 reader, 2 writer
    WCHAR m_szMakerDir[KIVOLOG_DIRLEVEL_LEN] = {};        // first level below the data folder
    WCHAR m_szProductDir[KIVOLOG_DIRLEVEL_LEN] = {};      // second level
    WCHAR m_szLogDir[KIVOLOG_MAX_PATH] = {};              // the log folder
    HANDLE m_hTotalizeEvent = nullptr;                    // wakes the worker for a full totalization
    HANDLE m_hRecoveryRequest = nullptr;                  // recovery asks the worker to stand still
    HANDLE m_hRecoveryAck = nullptr;                      // the worker stands still
    bool m_bFirstS0 = true;                               // the first S0 record wakes the worker
    WCHAR m_szLastRecordTime[KIVOLOG_TIMETEXT_LEN] = {};  // time text of the last accepted record
    CThread* m_Thread = nullptr;                          // the worker (writer)
    CTempLog* m_TempLog = nullptr;                        // raw log file (writer)
    CTotalizeLog* m_TotalizeLog = nullptr;                // totalization and reading (both modes)

private:
    void SetDefaultFolderLevels();
    // Recovery steps: the hand-shake with the worker (0, 170, 995 or the wait's error), the backup and
    // sweep of the files with roll-back on failure, and the move of the resume positions.
    DWORD StopWorkerForRecovery();
    DWORD RepairFiles(const SYSTEMTIME* lpNow);
    void MoveResumePositions(const SYSTEMTIME* lpNow);
    DWORD InitializeWriter(DWORD dwInterval, DWORD bDelayWrite, DWORD dwDelayTime);
    void ReadLastRecordTime();
    void CloseEvents();
    // Worker steps: A writes out buffered lines and folds raw lines into the daily file; B folds completed
    // days into the yearly file and prunes old raw files.
    DWORD TotalizeStepA(const SYSTEMTIME* lpNow, HANDLE hAbort);
    void TotalizeStepB(const SYSTEMTIME* lpNow, HANDLE hAbort);
    // The object reading uses: the totalization object in reader mode; in writer mode one of its own, so
    // that a read never shares tables with the worker. Null when it cannot be made.
    CTotalizeLog* ReadLog();
    DWORD ReadDay(const SYSTEMTIME* lpTime, const SYSTEMTIME* lpToday, KivoLogReadData* pKivoLog, DWORD dwCount,
                  KivoLogReadData* pStatistics);
    DWORD ReadDays(DWORD dwPeriod, const SYSTEMTIME* lpTime, const SYSTEMTIME* lpToday, KivoLogReadData* pKivoLog,
                   DWORD dwCount, KivoLogReadData* pStatistics);
    DWORD ReadYear(const SYSTEMTIME* lpTime, const SYSTEMTIME* lpToday, KivoLogReadData* pKivoLog, DWORD dwCount,
                   KivoLogReadData* pStatistics);

    // Write's helpers: the kept records first, then this one; a record the file cannot take is kept.
    DWORD WriteOrKeep(const KivoLogData* pKivoLog, const SYSTEMTIME* lpTime);
    // Writes kept records, oldest first, for at most dwBudgetMs (0: all): 0 when none is left, 997 when
    // the time was up, else the error that stopped it.
    DWORD WriteKept(DWORD dwBudgetMs);

    struct KeptRecord {
        KivoLogData data;
        SYSTEMTIME time;
    };
    std::deque<KeptRecord> m_Kept;           // under cs: records waiting for the raw file, oldest first
    DWORD m_dwKeptReason = 0;                // the error that started keeping them
    DWORD m_dwKeptLost = 0;                  // records lost since because the memory was full
    DWORD m_dwKeptWritten = 0;               // kept records written since
    DWORD m_dwWakeInterval = 60000;          // the worker's longest wait, ms
    SYSTEMTIME m_stLastMark{};               // the last :00/:30 minute the worker's time-out path handled
    CTotalizeLog* m_ReadLog = nullptr;       // writer mode: the reading object
    bool m_bFinalized = false;               // under cs: Finalize ran; calls that raced it find no store
};

// The store the exports currently use (empty when none): a reference that stays valid while held, even
// across a concurrent KIVOLogFinalize. For in-process tools that need the store's own path rules.
std::shared_ptr<CKivoLog> KivoLogCurrentStore();
