/*
 * Keeps the raw log: each sampled record becomes one CSV line in the raw file of its day, and
 * those lines are later handed to totalization. Initialize reads the resume position (the last
 * folded line, the resume day and how many raw files to keep) from the registry and sets up the
 * file mutex that every file access here takes. Write either appends at once through a held file
 * handle, or buffers lines under m_csWrite and flushes them. LoadTotalizeBuffer collects the lines
 * from the resume position up to an end time into m_mapMain. GetLineAccordTime counts a file's
 * lines before a time, and DeleteLogFile prunes the oldest raw files.
 */
#include "TempLog.h"

#include <algorithm>
#include <cstring>

#include "KIVOLogLines.h"
#include "KivoLogStore.h"
#include "KivoLogReg.h"
#include "KivoLogShared.h"
#include "kivo/Reg.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/text.h"

using kivo::platform::File;
using kivo::platform::Files;
using kivo::platform::U16Copy;
using kivo::platform::U16LenMax;

namespace {

// Copies a record's string (which need not be terminated within its array) into dst[cap], cut there.
void CopyField(WCHAR* dst, size_t cap, const WCHAR* src, size_t srcCap) {
    // U16LenMax stops at srcCap, so an array filled to its end without a terminator is still read
    // only within its bounds; U16Copy then cuts to cap.
    U16Copy(dst, cap, std::u16string_view(src, U16LenMax(src, srcCap)));
}

// Both helpers check the size first, so substr never starts past the end; the comparison ignores
// case.
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && kivo::platform::U16CompareNoCase(s.substr(0, prefix.size()), prefix) == 0;
}

bool EndsWithNoCase(std::u16string_view s, std::u16string_view suffix) {
    return s.size() >= suffix.size() &&
           kivo::platform::U16CompareNoCase(s.substr(s.size() - suffix.size()), suffix) == 0;
}

}  // namespace

CTempLog::CTempLog(CKivoLog* pStore) : m_pStore(pStore) { InitializeCriticalSection(&m_csWrite); }

CTempLog::~CTempLog() { DeleteCriticalSection(&m_csWrite); }

// Each value falls back on its own. When the key cannot be opened, all three results carry the
// open error. The line falls back to 0 and the day to today, and both are written back. The number
// of files to keep stays at its member default. The file mutex is set up even when the registry
// fails, and its result is the return value.
DWORD CTempLog::Initialize() {
    KIVO_ENTER(1);
    DWORD dwLine = 0;
    WCHAR szDay[KIVOLOG_TIMETEXT_LEN] = {};
    DWORD dwLeave = 0;
    DWORD retLine, retDay, retLeave;
    {
        CReg reg;
        DWORD ret = reg.OpenKey(REGKEY_KIVOLOG, KEY_READ);
        retLine = retDay = retLeave = ret;
        if (ret == ERROR_SUCCESS) {
            retLine = reg.QueryDWORDValue(REGENTRY_LASTWRITELINE, &dwLine);
            DWORD chars = KIVOLOG_TIMETEXT_LEN;
            retDay = reg.QueryStringValue(REGENTRY_LASTWRITEDAY, szDay, &chars);
            retLeave = reg.QueryDWORDValue(REGENTRY_RAWLOGLEAVENUM, &dwLeave);
        }
    }
    if (retLine == ERROR_SUCCESS) {
        m_dwLastWriteLine = dwLine;
    } else {
        KIVO_TRACE(0, u"Error in QueryDWORDValue(LastWriteLine). code:%u", retLine);
        SetLastWriteLine(0);
    }
    // An empty stored day counts as missing, so the resume day is never an empty text.
    if (retDay == ERROR_SUCCESS && szDay[0]) {
        U16Copy(m_szLastItemTime, KIVOLOG_TIMETEXT_LEN, szDay);
    } else {
        KIVO_TRACE(0, u"Error in QueryStringValue(LastWriteDay). code:%u", retDay);
        SYSTEMTIME now;
        GetLocalTime(&now);
        SetLastItemTime(&now);
    }
    if (retLeave == ERROR_SUCCESS) {
        m_dwRawLogLeaveNum = dwLeave;
    } else {
        KIVO_TRACE(0, u"Error in QueryDWORDValue(RawLogLeaveNum). code:%u", retLeave);
    }
    KIVO_TRACE(0, u"m_dwLastWriteLine:%u", m_dwLastWriteLine);
    KIVO_TRACE(0, u"m_szLastItemTime:%s", m_szLastItemTime);
    KIVO_TRACE(0, u"m_dwRawLogLeaveNum:%u", m_dwRawLogLeaveNum);
    DWORD ret = InitializeFileMutex();
    if (ret == ERROR_SUCCESS) KIVO_INITIALIZED(u"CTempLog");
    KIVO_RETURN(1, ret);
}

// Setting all three under m_csWrite means a concurrent Write never sees a half-updated
// configuration. Any non-zero bDelayWrite is stored as 1.
void CTempLog::SetWriteConfig(DWORD dwInterval, DWORD bDelayWrite, DWORD dwDelayTime) {
    CStackLock lock(&m_csWrite);
    m_dwInterval = dwInterval;
    m_bDelayWrite = bDelayWrite ? 1 : 0;
    m_dwDelayTime = dwDelayTime;
}

// Without delayed writing, each record goes straight to the file. With it, a null record only
// flushes the buffer. A record of a later day first flushes the lines already buffered. Lines then
// collect until their count reaches m_dwDelayTime / m_dwInterval. For example, 60000 / 5000 gives
// 12, so the 12th line flushes. A record going to S3/S4, an end record, or an interval of 0
// flushes at once.
DWORD CTempLog::Write(const KivoLogData* pKivoLog, const SYSTEMTIME* lpTime, HANDLE hAbort) {
    KIVO_ENTER(1);
    CStackLock lock(&m_csWrite);
    if (!m_bDelayWrite) {
        if (!pKivoLog || !lpTime) {
            KIVO_NULL_ARG(0, pKivoLog ? u"lpTime" : u"pKivoLog");
            KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
        }
        KIVO_RETURN(1, WriteOneLine(pKivoLog, lpTime, hAbort));
    }
    if (!pKivoLog) KIVO_RETURN(1, FlushLines(hAbort));
    if (!lpTime) {
        KIVO_NULL_ARG(0, u"lpTime");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    // The date text and the buffered line's first ten characters share the zero-padded yyyy/mm/dd
    // form, so text order is date order. An earlier or equal date joins the buffer.
    if (!m_mapLineBuffer.empty()) {
        // A new day: the previous day's lines go to the previous day's file first.
        WCHAR szDate[KIVOLOG_TIMETEXT_LEN];
        CKivoLog::FormatDateText(lpTime, szDate);
        std::u16string_view first = std::u16string_view(m_mapLineBuffer.front()).substr(0, 10);
        if (std::u16string_view(szDate).compare(first) > 0) {
            DWORD ret = FlushLines(hAbort);
            // When this flush fails, the new record is not buffered. After a lock or open failure
            // the older lines stay in the buffer.
            if (ret != ERROR_SUCCESS) KIVO_RETURN(1, ret);
        }
    }
    AppendOneLine(pKivoLog, lpTime);
    if (m_dwInterval != 0 && m_mapLineBuffer.size() < m_dwDelayTime / m_dwInterval &&
        pKivoLog->dwPowerStatus != KIVOLOG_POWERSTATUS_TO_S3S4 && pKivoLog->dwPowerStatus != KIVOLOG_POWERSTATUS_END)
        KIVO_RETURN(1, DWORD(ERROR_SUCCESS));
    KIVO_RETURN(1, FlushLines(hAbort));
}

// Commas, CR and LF would split a CSV cell or line, so each becomes a space.
void CTempLog::RepCommaWithSpace(LPWSTR lpszText) {
    if (!lpszText) return;
    for (WCHAR* p = lpszText; *p; ++p)
        if (*p == u',' || *p == u'\r' || *p == u'\n') *p = u' ';
}

// Null arguments leave lpszBuffer untouched. The callers preset an empty text and treat a
// still-empty result as failure.
void CTempLog::FormatKivoLog(const KivoLogData* pKivoLog, const SYSTEMTIME* lpTime, LPWSTR lpszBuffer,
                             DWORD dwSize) {
    KIVO_ENTER(1);
    if (!pKivoLog || !lpTime || !lpszBuffer) {
        KIVO_NULL_ARG(0, !pKivoLog ? u"pKivoLog" : !lpTime ? u"lpTime" : u"lpszBuffer");
        KIVO_EXIT_VOID_ERR(1);
        return;
    }
    WCHAR szPlan[KIVOLOG_POWERPLAN_LEN], szMon1[KIVOLOG_POWERPLAN_LEN], szMon2[KIVOLOG_POWERPLAN_LEN];
    WCHAR szUser[KIVOLOG_USERNAME_LEN];
    CopyField(szPlan, KIVOLOG_POWERPLAN_LEN, pKivoLog->szPowerPlan, KIVOLOG_POWERPLAN_LEN);
    CopyField(szMon1, KIVOLOG_POWERPLAN_LEN, pKivoLog->szMonitorName1, KIVOLOG_MONITORNAME_LEN);
    CopyField(szMon2, KIVOLOG_POWERPLAN_LEN, pKivoLog->szMonitorName2, KIVOLOG_MONITORNAME_LEN);
    CopyField(szUser, KIVOLOG_USERNAME_LEN, pKivoLog->szUserName, KIVOLOG_USERNAME_LEN);
    RepCommaWithSpace(szPlan);
    RepCommaWithSpace(szMon1);
    RepCommaWithSpace(szMon2);
    RepCommaWithSpace(szUser);
    // Only S0 records carry the sampling interval; every other power status writes 0 in that
    // column.
    const DWORD dwInterval = pKivoLog->dwPowerStatus == KIVOLOG_POWERSTATUS_S0 ? m_dwInterval : 0;
    kivo::platform::U16Printf(
        lpszBuffer, dwSize, kivolog::lines::kRawLine.Format().c_str(),
        unsigned(lpTime->wYear), unsigned(lpTime->wMonth), unsigned(lpTime->wDay), unsigned(lpTime->wHour),
        unsigned(lpTime->wMinute), unsigned(lpTime->wSecond), unsigned(lpTime->wMilliseconds), dwInterval,
        pKivoLog->dwPowerStatus, pKivoLog->dwPCWatt, pKivoLog->dwMonWatt, pKivoLog->dwBatteryStatus,
        pKivoLog->dwBatteryLifePercent, pKivoLog->dwBatteryCapacity, pKivoLog->dwReductionWatt, szPlan,
        pKivoLog->dwCPUUsage, pKivoLog->dwInputStatus, pKivoLog->dwHDDUsage, pKivoLog->dwSCRStatus, szMon1,
        pKivoLog->dwMonitorStatus1, pKivoLog->dwLCDLevel1, szMon2, pKivoLog->dwMonitorStatus2,
        pKivoLog->dwLCDLevel2, pKivoLog->dwKIVOLevel, szUser);
    KIVO_EXIT_VOID(1);
}

// Formats the record into the delayed-write buffer. An empty formatted line buffers nothing and
// gives FALSE.
BOOL CTempLog::AppendOneLine(const KivoLogData* pKivoLog, const SYSTEMTIME* lpTime) {
    WCHAR szLine[KIVOLOG_LINE_CHARS];
    szLine[0] = 0;
    FormatKivoLog(pKivoLog, lpTime, szLine, KIVOLOG_LINE_CHARS);
    if (!szLine[0]) return FALSE;
    m_mapLineBuffer.emplace_back(szLine);
    return TRUE;
}

// Writes one record directly, under the file mutex. A handle kept from the previous record is
// reused when HeldRawFile confirms it. Otherwise the file is opened, and a not-found result
// recreates the folder and retries once. After the append the file is synced, and the size it
// should now have is recorded.
DWORD CTempLog::WriteOneLine(const KivoLogData* pKivoLog, const SYSTEMTIME* lpTime, HANDLE hAbort) {
    KIVO_ENTER(1);
    WCHAR szLine[KIVOLOG_LINE_CHARS];
    szLine[0] = 0;
    FormatKivoLog(pKivoLog, lpTime, szLine, KIVOLOG_LINE_CHARS);
    if (!szLine[0]) KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    if (!m_pStore) {
        KIVO_NULL_ARG(0, u"m_pStore");
        KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    }
    // The first record makes the folder. Later ones do not look at it again (a record comes every few
    // seconds): should it have gone meanwhile, their open says so and it is made again.
    DWORD ret = m_pStore->m_szLogDir[0] ? DWORD(ERROR_SUCCESS) : m_pStore->CreateLogDir();
    if (ret != ERROR_SUCCESS) KIVO_RETURN(1, ret);
    WCHAR szPath[KIVOLOG_MAX_PATH];
    if (!m_pStore->GetLogFullPath(LOGFILE_RAW, lpTime, szPath, KIVOLOG_MAX_PATH, FALSE))
        KIVO_RETURN(1, DWORD(ERROR_FILENAME_EXCED_RANGE));
    // Readers hold the lock while they load a file: a record waits a quarter of the interval for it at
    // most, so that sampling keeps its pace (the store keeps the record and writes it with the next one).
    ret = m_FileMutex.Lock(hAbort, std::clamp<DWORD>(m_dwInterval / 4, 10, KIVOLOG_FILE_MUTEX_TIMEOUT));
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_FileMutex.Lock(). code:%u", ret);
        KIVO_RETURN(1, ret);
    }
    ULONGLONG before = 0;
    File* file = HeldRawFile(szPath, &before);
    if (!file) {
        m_pRawFile = OpenFile(szPath, TRUE, &ret, &before);
        if (!m_pRawFile && ret == ERROR_FILE_NOT_FOUND) {
            ret = m_pStore->CreateLogDir();
            if (ret == ERROR_SUCCESS) m_pRawFile = OpenFile(szPath, TRUE, &ret, &before);
        }
        file = m_pRawFile.get();
        m_strRawPath = file ? szPath : u"";
        // The file system in use is recorded with the handle, so HeldRawFile drops the handle when
        // another one is put in place.
        m_pRawFs = Files();
    }
    if (file) {
        ret = AppendText(file, szLine, &before);
        if (ret == ERROR_SUCCESS) {
            ret = file->Sync();
            // A record reported as not written must not be in the file either: the caller may write it
            // again, and it would then appear twice.
            if (ret != ERROR_SUCCESS) file->Truncate(before);
        }
        if (ret != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in WriteFile(%s). code:%u", szPath, ret);
            // An append or sync error drops the handle and its recorded path and size.
            ReleaseRawFile();   // the next record opens it afresh
        } else {
            // The expected length after this append, in bytes. For example, 1000 bytes before and
            // a line of 100 characters give 1200. HeldRawFile compares this with the length on
            // disk.
            m_ullRawSize = before + std::char_traits<char16_t>::length(szLine) * sizeof(char16_t);
        }
    }
    m_FileMutex.Unlock();
    KIVO_RETURN(1, ret);
}

// Reuses the held handle only when the path and the file system match and the named file's size on
// disk equals m_ullRawSize. Otherwise it releases the handle and returns null, so the caller opens
// the file anew. On success *lpSize is set to the current length.
File* CTempLog::HeldRawFile(LPCWSTR lpszPath, ULONGLONG* lpSize) {
    // (Opened through the file system in use: one put in place meanwhile, a test's, serves from then on.)
    if (!m_pRawFile || m_strRawPath != lpszPath || m_pRawFs != Files()) {
        ReleaseRawFile();
        return nullptr;
    }
    // Still the file of that name (not deleted, renamed or replaced meanwhile): this process is its only
    // writer, so the name shows the length its last append left exactly when it is the same file. (Any
    // other length, also one another writer made, closes the held file: the next open sees what is there.)
    uint64_t named = 0;
    if (Files()->FileSize(lpszPath, &named) != ERROR_SUCCESS || named != m_ullRawSize) {
        ReleaseRawFile();
        return nullptr;
    }
    *lpSize = named;
    return m_pRawFile.get();
}

// Clearing all four fields makes the next HeldRawFile miss, whatever path it is asked for.
void CTempLog::ReleaseRawFile() {
    m_ullRawSize = 0;
    m_pRawFile.reset();
    m_strRawPath.clear();
    m_pRawFs = nullptr;
}

// Writes every buffered line into the raw file of the first buffered line's date; Write flushes on
// a change of day, so the buffered lines share one date. The lock waits the default time. After a
// lock or open failure the lines stay buffered. Once the file is open, the buffer is cleared
// whatever the appends return. Sync runs even after an append error, and that append error takes
// precedence as the result.
DWORD CTempLog::FlushLines(HANDLE hAbort) {
    KIVO_ENTER(1);
    if (m_mapLineBuffer.empty()) KIVO_RETURN(1, DWORD(ERROR_SUCCESS));
    if (!m_pStore) {
        KIVO_NULL_ARG(0, u"m_pStore");
        KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    }
    DWORD ret = m_pStore->CreateLogDir();
    if (ret != ERROR_SUCCESS) KIVO_RETURN(1, ret);
    SYSTEMTIME stDate;
    WCHAR szDate[11];
    // The first ten characters are the date; ParseDate turns invalid text into 2000/01/01.
    U16Copy(szDate, 11, std::u16string_view(m_mapLineBuffer.front()).substr(0, 10));
    CKivoLog::ParseDate(szDate, &stDate);
    WCHAR szPath[KIVOLOG_MAX_PATH];
    if (!m_pStore->GetLogFullPath(LOGFILE_RAW, &stDate, szPath, KIVOLOG_MAX_PATH, FALSE))
        KIVO_RETURN(1, DWORD(ERROR_FILENAME_EXCED_RANGE));
    ret = m_FileMutex.Lock(hAbort);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_FileMutex.Lock(). code:%u", ret);
        KIVO_RETURN(1, ret);   // lines kept for the next attempt
    }
    std::unique_ptr<File> file = OpenFile(szPath, TRUE, &ret, nullptr);
    if (!file) {
        m_FileMutex.Unlock();
        KIVO_RETURN(1, ret);   // lines kept for the next attempt
    }
    for (const std::u16string& line : m_mapLineBuffer) {
        ret = AppendText(file.get(), line);
        if (ret != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in WriteFile(%s). code:%u", szPath, ret);
            break;
        }
    }
    DWORD sync = file->Sync();
    if (ret == ERROR_SUCCESS) ret = sync;
    file.reset();
    m_FileMutex.Unlock();
    m_mapLineBuffer.clear();
    KIVO_RETURN(1, ret);
}

// Only the date is kept: the time of day is not formatted. It is written both to m_szLastItemTime
// and to the registry, so a restart resumes from the same day.
void CTempLog::SetLastItemTime(const SYSTEMTIME* lpTime) {
    KIVO_ENTER(1);
    if (!lpTime) {
        KIVO_NULL_ARG(0, u"lpTime");
        KIVO_EXIT_VOID_ERR(1);
        return;
    }
    kivo::platform::U16Printf(m_szLastItemTime, KIVOLOG_TIMETEXT_LEN, FORMAT_RESUMEDATE, unsigned(lpTime->wYear),
                              unsigned(lpTime->wMonth), unsigned(lpTime->wDay));
    KivoLogRegSetString(REGENTRY_LASTWRITEDAY, m_szLastItemTime);
    KIVO_EXIT_VOID(1);
}

// Also stored in the registry, so the folded-line position survives a restart.
void CTempLog::SetLastWriteLine(DWORD dwLine) {
    KIVO_ENTER(1);
    m_dwLastWriteLine = dwLine;
    KivoLogRegSetDWORD(REGENTRY_LASTWRITELINE, dwLine);
    KIVO_EXIT_VOID(1);
}

DWORD CTempLog::LoadTotalizeBuffer(const SYSTEMTIME* pstEndTime, HANDLE hAbort) {
    KIVO_ENTER(1);
    if (!pstEndTime) {
        KIVO_NULL_ARG(0, u"pstEndTime");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    if (!m_pStore) {
        KIVO_NULL_ARG(0, u"m_pStore");
        KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    }
    DWORD result = ERROR_FILE_NOT_FOUND;
    SYSTEMTIME stStart;
    CKivoLog::ParseDate(m_szLastItemTime, &stStart);
    m_mapMain.Clear();
    // The first line to take from the resume day's file (a position past every line reads as none).
    const DWORD dwResumeFirst = m_dwLastWriteLine == 0xFFFFFFFFu ? 0xFFFFFFFFu : m_dwLastWriteLine + 1;

    for (SYSTEMTIME d = stStart; CKivoLog::CompareDate(&d, pstEndTime) <= 0 && !kivolog::IsRecovery();
         CKivoLog::OffsetDay(&d, &d, 1)) {
        WCHAR szPath[KIVOLOG_MAX_PATH];
        if (!m_pStore->GetLogFullPath(LOGFILE_RAW, &d, szPath, KIVOLOG_MAX_PATH, FALSE)) continue;
        if (!Files()->Exists(szPath)) continue;
        const bool bStart = CKivoLog::CompareDate(&d, &stStart) == 0;
        const DWORD dwFirst = bStart ? dwResumeFirst : 1;
        if (CKivoLog::CompareDate(&d, pstEndTime) < 0) {
            result = LoadFile(szPath, dwFirst, TABLE_SUB, hAbort);
            if (result == ERROR_SUCCESS) m_mapMain.AppendAll(m_mapSub);
            m_mapSub.Clear();
            continue;
        }
        // The end date: only the lines up to the end time.
        result = LoadFile(szPath, dwFirst, TABLE_SUB, hAbort);
        if (result != ERROR_SUCCESS) {
            m_mapSub.Clear();
            // A failure on the end day still returns success when earlier days have already filled
            // m_mapMain.
            KIVO_RETURN(1, m_mapMain.Empty() ? result : DWORD(ERROR_SUCCESS));
        }
        const size_t n = m_mapSub.LineCount();
        for (DWORD i = 1; i <= n; ++i) {
            std::u16string_view date, time;
            CCSVLine line;
            m_mapSub.Line(i, &line);
            if (!line.Cell(kivolog::lines::raw::kDate, &date) || !line.Cell(kivolog::lines::raw::kTime, &time)) continue;
            SYSTEMTIME stLine;
            CKivoLog::ConvertStrToSystime(kivolog::lines::TimeTextOfCells(date, time).c_str(), &stLine);
            // Lines are stored in time order, because the store drops records that are not later
            // than the last one. So the first line past the end time ends the day.
            if (CKivoLog::CompareTime(&stLine, pstEndTime) > 0) break;
            m_mapMain.Append(line.Text());
        }
        m_mapSub.Clear();
        if (m_mapMain.Empty()) KIVO_RETURN(1, DWORD(ERROR_FILE_NOT_FOUND));
    }
    // The loop also ends when a recovery starts. Lines gathered until then would come from files
    // being cut, so they are dropped.
    if (kivolog::IsRecovery()) {
        m_mapMain.Clear();
        KIVO_RETURN(1, DWORD(ERROR_OPERATION_ABORTED));
    }
    KIVO_RETURN(1, result);
}

// Counts the lines at the start of the file whose first TIMETEXT_CHARS characters sort before
// lpszTime, stopping at the first one that does not. The lock waits with no abort event.
// *lpdwCount is set only when the whole pass succeeds; an open or read error leaves it unchanged
// and is returned.
DWORD CTempLog::GetLineAccordTime(LPCWSTR lpszFilePath, LPCWSTR lpszTime, DWORD* lpdwCount) {
    KIVO_ENTER(1);
    if (!lpszFilePath || !lpszTime || !lpdwCount) {
        KIVO_NULL_ARG(0, !lpszFilePath ? u"lpszFilePath" : !lpszTime ? u"lpszTime" : u"lpdwCount");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    DWORD ret = m_FileMutex.Lock(nullptr);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_FileMutex.Lock(). code:%u", ret);
        KIVO_RETURN(1, ret);
    }
    ULONGLONG size = 0;
    std::unique_ptr<File> file = OpenFile(lpszFilePath, FALSE, &ret, &size);
    DWORD count = 0;
    if (file) {
        CCSVReader reader(file.get(), size);
        WCHAR buffer[KIVOLOG_READ_BYTES / 2];
        const std::u16string_view time = std::u16string_view(lpszTime).substr(0, TIMETEXT_CHARS);
        for (ULONGLONG pos = 2; pos < size;) {
            ret = SeekCSVByLine(reader, buffer, sizeof buffer, &pos);
            if (ret != ERROR_SUCCESS) break;
            std::u16string_view line(buffer);
            if (line.substr(0, TIMETEXT_CHARS).compare(time) >= 0) break;
            ++count;
        }
        file.reset();
    }
    m_FileMutex.Unlock();
    if (ret == ERROR_SUCCESS) *lpdwCount = count;
    KIVO_RETURN(1, ret);
}

// Deletes raw files from the oldest name on until at most m_dwRawLogLeaveNum remain: 10 files with
// 7 to keep removes the 3 oldest. The mutex is taken per deletion, so readers can load files
// between them. The first lock or delete failure stops the pass and is returned; with nothing to
// delete the result is that of the listing.
DWORD CTempLog::DeleteLogFile(LPCWSTR lpszFolder, HANDLE hAbort) {
    KIVO_ENTER(1);
    if (!lpszFolder) {
        KIVO_NULL_ARG(0, u"lpszFolder");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    std::vector<kivo::platform::DirEntry> entries;
    DWORD ret = Files()->ListFolder(lpszFolder, &entries);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in ListFolder(%s). code:%u", lpszFolder, ret);
        KIVO_RETURN(1, ret);
    }
    // The raw files by name, oldest day first, whatever order the folder lists them in.
    std::vector<std::u16string> names;
    for (auto& e : entries)
        if (!e.isDirectory && StartsWithNoCase(e.name, LOGFILE_RAW_PREFIX) && EndsWithNoCase(e.name, LOGFILE_EXT))
            names.push_back(std::move(e.name));
    std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
        return kivo::platform::U16CompareNoCase(a, b) < 0;
    });
    DWORD dwFileCnt = DWORD(names.size());
    size_t next = 0;
    while (dwFileCnt > m_dwRawLogLeaveNum) {
        if (next >= names.size()) {
            KIVO_TRACE(0, u"DeleteLogFile:FindFirstFile failed.dwFileCnt: %u", dwFileCnt);
            break;
        }
        const std::u16string& name = names[next++];
        KIVO_TRACE(0, u"DeleteLogFile:Find file name is %s", name.c_str());
        ret = m_FileMutex.Lock(hAbort);
        if (ret != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in m_FileMutex.Lock(). code:%u", ret);
            break;
        }
        std::u16string path = std::u16string(lpszFolder) + u"\\" + name;
        ret = Files()->RemoveFile(path);
        if (ret != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"DeleteFile Failed name is %s.Error: 0x%x.", name.c_str(), ret);
            m_FileMutex.Unlock();
            break;
        }
        m_FileMutex.Unlock();
        --dwFileCnt;
    }
    KIVO_RETURN(1, ret);
}
