// CTempLog: the raw log file, one per day, one line per record (writer only).
#pragma once

#include "CSVOperator.h"
#include "KIVOLog.h"
#include "kivo/Thread.h"

class CKivoLog;

class CTempLog : public CCSVOperator {
public:
    // pStore: the store this object works for (its log folder and file names). The formatting works
    // without one; writing, loading and pruning return 21 without it.
    explicit CTempLog(CKivoLog* pStore = nullptr);
    ~CTempLog() override;

    // Reads the resume position (LastWriteDay, LastWriteLine) and RawLogLeaveNum from the registry
    // (missing values fall back to today, 0 and 2; the resume values are then written back) and creates
    // the file mutex. The mutex result.
    DWORD Initialize();

    // Sampling interval (ms), delayed writing (0/1) and the span (ms) the line buffer may cover.
    void SetWriteConfig(DWORD dwInterval, DWORD bDelayWrite, DWORD dwDelayTime);

    // Writes one record stamped with *lpTime (directly, or through the line buffer in delayed mode), or,
    // with a null record, writes out the buffered lines. Serialised by the object's own lock.
    DWORD Write(const KivoLogData* pKivoLog, const SYSTEMTIME* lpTime, HANDLE hAbort);

    // Builds the 23-column raw line of a record into lpszBuffer[dwSize] (the line and its CR LF).
    void FormatKivoLog(const KivoLogData* pKivoLog, const SYSTEMTIME* lpTime, LPWSTR lpszBuffer, DWORD dwSize);
    // Commas (and line breaks, which would split the line) become blanks, in place.
    static void RepCommaWithSpace(LPWSTR lpszText);

    // Adds the formatted line to the line buffer. 1, or 0 when the line came out empty.
    BOOL AppendOneLine(const KivoLogData* pKivoLog, const SYSTEMTIME* lpTime);
    // Appends one line to the raw file of *lpTime's date.
    DWORD WriteOneLine(const KivoLogData* pKivoLog, const SYSTEMTIME* lpTime, HANDLE hAbort);
    // Writes the line buffer to the raw file of its first line's date. The buffer is kept when the lock
    // or the open failed and emptied otherwise (also after a failed write).
    DWORD FlushLines(HANDLE hAbort);

    // Resume position of the totalization: the date (stored as LastWriteDay) and the number of lines of
    // that date's raw file already totalled (LastWriteLine).
    void SetLastItemTime(const SYSTEMTIME* lpTime);
    void SetLastWriteLine(DWORD dwLine);

    // Fills the main table with the raw lines from the resume position up to *pstEndTime.
    DWORD LoadTotalizeBuffer(const SYSTEMTIME* pstEndTime, HANDLE hAbort);

    // Number of lines at the start of a file whose time text is below lpszTime.
    DWORD GetLineAccordTime(LPCWSTR lpszFilePath, LPCWSTR lpszTime, DWORD* lpdwCount);

    // Keeps the newest m_dwRawLogLeaveNum raw files of the folder (chosen by name) and deletes the others.
    DWORD DeleteLogFile(LPCWSTR lpszFolder, HANDLE hAbort);

    // Recovery: backs up and cuts or deletes the raw files from the day of *lpCutTime on (RepeatDeleteFile,
    // kind 1). 87 for a null argument.
    DWORD DeleteIllegalLogData(LPCWSTR lpszSrcPath, LPCWSTR lpszDestPath, const SYSTEMTIME* lpCutTime);

    // Recovery (delayed writing): writes out the buffered lines, so that the cut that follows keeps those
    // before the new clock time and removes the others. Lines that cannot be written are dropped: written
    // after the cut, those later than the clock would block the file again.
    void SettleBufferedLines();

    size_t BufferedLineCount() const { return m_mapLineBuffer.size(); }

    // Members after the base, in declaration order.
    DWORD m_dwLastWriteLine = 0;
    DWORD m_bDelayWrite = 0;
    WCHAR m_szLastItemTime[KIVOLOG_TIMETEXT_LEN] = {};
    DWORD m_dwInterval = 0;
    DWORD m_dwDelayTime = 0;
    DWORD m_dwRawLogLeaveNum = DEFAULT_RAWLOGLEAVENUM;
    CRITICAL_SECTION m_csWrite;

    // Closes the raw file kept open between records (the next record opens it again).
    void ReleaseRawFile();

private:
    CKivoLog* m_pStore;
    // The raw file of the day records go to, kept open between direct records while its day lasts.
    std::unique_ptr<kivo::platform::File> m_pRawFile;
    std::u16string m_strRawPath;
    kivo::platform::FileSystem* m_pRawFs = nullptr;   // the file system it was opened through
    ULONGLONG m_ullRawSize = 0;                        // its length after this process's last append
    DWORD WriteLines(LPCWSTR lpszPath, HANDLE hAbort, bool* lpbLockedAndOpened);
    // The kept raw file when it is still the file of that name (its length in *lpSize), else null (and
    // closed).
    kivo::platform::File* HeldRawFile(LPCWSTR lpszPath, ULONGLONG* lpSize);
};
