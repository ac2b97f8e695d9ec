// CKivoLog: the per-process store object.
//
// This file holds what every part of the store shares: the log folder and file names, and the date and
// time helpers on the text form of time stamps. The object also owns the raw-log and totalization objects
// (writer) and the worker's events and thread; their lifecycle is driven by the library's initialisation.
#pragma once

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
};

// The process's store object (null while there is none).
extern CKivoLog* g_pKivoLog;
