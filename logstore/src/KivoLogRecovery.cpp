// Recovery after the clock was set back: every store file loses the data at or after the present, files
// of later days and years go, and the resume positions move back to the present. Every file is copied to
// a backup folder before it is changed, and copied back when a step fails.
#include <algorithm>
#include <string>
#include <vector>

#include "CSVOperator.h"
#include "KivoLogStore.h"
#include "KivoLogShared.h"
#include "TempLog.h"
#include "TotalizeLog.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

using kivo::platform::DirEntry;
using kivo::platform::File;
using kivo::platform::Files;
using kivo::platform::OpenMode;

namespace {

// How long StopWorkerForRecovery waits for the worker's acknowledgement before it gives up with
// ERROR_BUSY.
constexpr DWORD kRecoveryAckTimeoutMs = 5000;
constexpr size_t kMaxSweepFolderChars = 231;   // a folder path this long leaves no room for a file name
// The files open with a two-byte mark. Reading starts after it, and a file of that size or less
// holds no line to cut.
constexpr ULONGLONG kBOMBytes = 2;

// Adds a backslash only when the folder is not empty and does not already end in a separator. So
// logs plus a.csv gives logs\a.csv, and an empty folder gives the name alone.
std::u16string Join(std::u16string_view folder, std::u16string_view name) {
    std::u16string path(folder);
    if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'\\';
    path += name;
    return path;
}

// Case-insensitive, so the sweep matches file prefixes and extensions whatever their case.
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && kivo::platform::U16CompareNoCase(s.substr(0, prefix.size()), prefix) == 0;
}

bool EndsWithNoCase(std::u16string_view s, std::u16string_view suffix) {
    return s.size() >= suffix.size() &&
           kivo::platform::U16CompareNoCase(s.substr(s.size() - suffix.size()), suffix) == 0;
}

// Exactly four ASCII digits. Such names sort as text in the same order as their numbers, which
// DeleteIllegalDailyData relies on.
bool IsYearFolderName(std::u16string_view name) {
    return name.size() == 4 && std::all_of(name.begin(), name.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// Listing a folder that is not there finds nothing.
bool IsNotFound(DWORD ret) { return ret == ERROR_FILE_NOT_FOUND || ret == ERROR_PATH_NOT_FOUND; }

// Leaves the code in the thread's last error, where callers of the BOOL helpers read it with
// GetLastError.
DWORD SetErrorAndFail(DWORD ret) {
    SetLastError(ret);
    return ret;
}

}  // namespace

// --- Folder helpers ---------------------------------------------------------------------------------------

namespace kivolog {

// Reads the whole source into memory, then writes it out; a failed read never touches the
// destination.
DWORD CopyOneFile(std::u16string_view from, std::u16string_view to) {
    std::string bytes;
    DWORD ret = Files()->ReadWholeFile(from, &bytes);
    if (ret == ERROR_SUCCESS) ret = Files()->WriteWholeFile(to, bytes);
    return ret;
}

// Makes the destination folder, then copies each entry, recursing into folders. It stops at the
// first failure, which can leave a partial copy; a missing source fails at the listing.
DWORD CopyTree(std::u16string_view from, std::u16string_view to) {
    std::vector<DirEntry> entries;
    DWORD ret = Files()->ListFolder(from, &entries);
    if (ret == ERROR_SUCCESS) ret = Files()->MakeDirs(to);
    for (size_t i = 0; ret == ERROR_SUCCESS && i < entries.size(); ++i) {
        const std::u16string src = Join(from, entries[i].name), dst = Join(to, entries[i].name);
        ret = entries[i].isDirectory ? CopyTree(src, dst) : CopyOneFile(src, dst);
    }
    return ret;
}

// Moves each entry of from into to, recursing into folders; a file that cannot be renamed is
// copied instead, leaving the source in place. The loop condition sees only the listing and
// folder-creation result, and the first failure of any entry is the one returned.
DWORD MoveTree(std::u16string_view from, std::u16string_view to) {
    std::vector<DirEntry> entries;
    DWORD ret = Files()->ListFolder(from, &entries);
    if (ret == ERROR_SUCCESS) ret = Files()->MakeDirs(to);
    // Every file is tried, so that one that cannot be moved does not keep the others from their place.
    DWORD first = ret;
    for (size_t i = 0; ret == ERROR_SUCCESS && i < entries.size(); ++i) {
        const std::u16string src = Join(from, entries[i].name), dst = Join(to, entries[i].name);
        DWORD one;
        if (entries[i].isDirectory) {
            one = MoveTree(src, dst);
        } else {
            one = Files()->Rename(src, dst);
            if (one != ERROR_SUCCESS) one = CopyOneFile(src, dst);   // another file system
        }
        if (first == ERROR_SUCCESS) first = one;
    }
    return first;
}

// A missing path counts as removed. Children go first, depth first, and a folder is removed only
// once all of them are gone; the first failure stops the walk and is returned.
DWORD RemoveTree(std::u16string_view path) {
    if (!Files()->Exists(path)) return ERROR_SUCCESS;
    if (!Files()->IsDirectory(path)) return Files()->RemoveFile(path);
    std::vector<DirEntry> entries;
    DWORD ret = Files()->ListFolder(path, &entries);
    for (size_t i = 0; ret == ERROR_SUCCESS && i < entries.size(); ++i) {
        const std::u16string child = Join(path, entries[i].name);
        ret = entries[i].isDirectory ? RemoveTree(child) : Files()->RemoveFile(child);
    }
    if (ret == ERROR_SUCCESS) ret = Files()->RemoveDir(path);
    return ret;
}

}  // namespace kivolog

BOOL CTotalizeLog::CopyLogDir(LPCWSTR lpszSrcDir, LPCWSTR lpszDestDir) {
    KIVO_ENTER(1);
    if (!lpszSrcDir || !lpszDestDir) {
        KIVO_NULL_ARG(0, !lpszSrcDir ? u"lpszSrcDir" : u"lpszDestDir");
        SetLastError(ERROR_INVALID_PARAMETER);
        KIVO_EXIT_VOID_ERR(1);
        return FALSE;
    }
    std::u16string_view src(lpszSrcDir);
    while (!src.empty() && (src.back() == u'\\' || src.back() == u'/')) src.remove_suffix(1);
    const size_t cut = src.find_last_of(u"\\/");
    const std::u16string_view name = cut == std::u16string_view::npos ? src : src.substr(cut + 1);
    const DWORD ret = kivolog::CopyTree(src, Join(lpszDestDir, name));
    if (ret != ERROR_SUCCESS) {
        SetErrorAndFail(ret);
        KIVO_EXIT_VOID_ERR(1);
        return FALSE;
    }
    KIVO_EXIT_VOID(1);
    return TRUE;
}

// Moves the contents of lpszSrcDir, not the folder itself, into lpszDestDir. A backup laid out
// like the log folder therefore puts each copy back at its own path.
BOOL CKivoLog::RollBackFile(LPCWSTR lpszSrcDir, LPCWSTR lpszDestDir) {
    KIVO_ENTER(1);
    if (!lpszSrcDir || !lpszDestDir) {
        KIVO_NULL_ARG(0, !lpszSrcDir ? u"lpszSrcDir" : u"lpszDestDir");
        SetLastError(ERROR_INVALID_PARAMETER);
        KIVO_EXIT_VOID_ERR(1);
        return FALSE;
    }
    const DWORD ret = kivolog::MoveTree(lpszSrcDir, lpszDestDir);
    if (ret != ERROR_SUCCESS) {
        SetErrorAndFail(ret);
        KIVO_EXIT_VOID_ERR(1);
        return FALSE;
    }
    KIVO_EXIT_VOID(1);
    return TRUE;
}

BOOL CKivoLog::DeleteDir(LPCWSTR lpszFileDir) {
    KIVO_ENTER(1);
    if (!lpszFileDir) {
        KIVO_NULL_ARG(0, u"lpszFileDir");
        SetLastError(ERROR_INVALID_PARAMETER);
        KIVO_EXIT_VOID_ERR(1);
        return FALSE;
    }
    const DWORD ret = kivolog::RemoveTree(lpszFileDir);
    if (ret != ERROR_SUCCESS) {
        SetErrorAndFail(ret);
        KIVO_EXIT_VOID_ERR(1);
        return FALSE;
    }
    KIVO_EXIT_VOID(1);
    return TRUE;
}

std::u16string CKivoLog::BackupFolder() {
    return kivo::platform::ToUtf16(kivo::platform::UnderRoot(KIVOLOG_BACKUP_FOLDER));
}

// --- Cutting and sweeping files --------------------------------------------------------------------------

DWORD CCSVOperator::CutIllegalCSVByDate(LPCWSTR lpszPath, const SYSTEMTIME* lpEndTime) {
    KIVO_ENTER(1);
    if (!lpszPath || !lpEndTime) {
        KIVO_NULL_ARG(0, !lpszPath ? u"lpszPath" : u"lpEndTime");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    // The file mutex is held from before the open until after the file is closed, so no write can
    // interleave with the cut.
    DWORD ret = m_FileMutex.Lock(nullptr);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_FileMutex.Lock(). code:%u", ret);
        KIVO_RETURN(1, ret);
    }
    // Opened without creating: a file that is not there has nothing to cut.
    std::unique_ptr<File> file;
    ULONGLONG size = 0;
    // The file is opened only when it exists. A missing file leaves file empty and ret at
    // ERROR_SUCCESS, and a file that vanishes before the open is also treated as success.
    if (Files()->Exists(lpszPath)) {
        ret = Files()->OpenFile(lpszPath, OpenMode::kAppend, &file);
        if (ret == ERROR_SUCCESS) ret = file->Size(&size);
    }
    if (ret != ERROR_SUCCESS || !file || size <= kBOMBytes) {
        file.reset();
        m_FileMutex.Unlock();
        if (ret == ERROR_FILE_NOT_FOUND) ret = ERROR_SUCCESS;
        KIVO_RETURN(1, ret);
    }
    WCHAR szEnd[KIVOLOG_TIMETEXT_LEN];
    CKivoLog::FormatTimeText(lpEndTime, szEnd);
    const std::u16string_view end(szEnd);
    CCSVReader reader(file.get(), size);
    WCHAR buffer[KIVOLOG_READ_BYTES / 2];
    // Scans the lines in order and truncates at the start of the first line whose time text
    // compares at or after the cut, so that line and every later one go. The lines before it are
    // all earlier only when the file is in time order.
    for (ULONGLONG pos = kBOMBytes; pos < size;) {
        const ULONGLONG lineStart = pos;
        ret = SeekCSVByLine(reader, buffer, sizeof buffer, &pos);
        if (ret != ERROR_SUCCESS) {
            if (ret == ERROR_MORE_DATA) ret = ERROR_SUCCESS;   // a torn last line: its start is still known
            if (ret != ERROR_SUCCESS) break;
        }
        if (std::u16string_view(buffer).substr(0, TIMETEXT_CHARS).compare(end) >= 0) {
            // Sync puts the shorter length on disk before the mutex is released.
            ret = file->Truncate(lineStart);
            if (ret == ERROR_SUCCESS) ret = file->Sync();
            if (ret != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in SetEndOfFile(%s). code:%u", lpszPath, ret);
            break;
        }
    }
    file.reset();
    m_FileMutex.Unlock();
    KIVO_RETURN(1, ret);
}

DWORD CCSVOperator::RepeatDeleteFile(LPCWSTR lpszSrcPath, LPCWSTR lpszDestPath, const SYSTEMTIME* lpStartTime,
                                     DWORD dwKind) {
    KIVO_ENTER(1);
    if (!lpszSrcPath || !lpszDestPath || !lpStartTime) {
        KIVO_NULL_ARG(0, !lpszSrcPath ? u"lpszSrcPath" : !lpszDestPath ? u"lpszDestPath" : u"lpStartTime");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    // Both folders must leave room for a file name appended by Join.
    if (kivo::platform::U16Len(lpszSrcPath) >= kMaxSweepFolderChars ||
        kivo::platform::U16Len(lpszDestPath) >= kMaxSweepFolderChars) {
        KIVO_TRACE(0, u"RepeatDeleteFile: path too long.");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    SYSTEMTIME cut = *lpStartTime;
    cut.wDayOfWeek = 0;
    WCHAR szBoundary[KIVOLOG_MAX_PATH];
    const char16_t* prefix = nullptr;
    switch (dwKind) {
        case LOGFILE_RAW: prefix = LOGFILE_RAW_PREFIX; break;
        case LOGFILE_DAILY:
            prefix = LOGFILE_DAILY_PREFIX;
            // The cut is rounded down to the file's own unit. Daily files keep half hours, so
            // 10:47 cuts at 10:30; yearly files keep days, so they cut at midnight.
            cut.wMinute = cut.wMinute < 30 ? 0 : 30;
            cut.wSecond = cut.wMilliseconds = 0;
            break;
        case LOGFILE_YEARLY:
            prefix = LOGFILE_YEARLY_PREFIX;
            cut.wHour = cut.wMinute = cut.wSecond = cut.wMilliseconds = 0;
            break;
        default:
            KIVO_TRACE(0, u"RepeatDeleteFile: invalid kind %u.", dwKind);
            KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    // The boundary is the file name of the cut's year, or of its day for raw and daily files.
    // Names are compared with it as text, which follows date order while the numbers are zero
    // padded.
    if (dwKind == LOGFILE_YEARLY)
        kivo::platform::U16Printf(szBoundary, KIVOLOG_MAX_PATH, u"%s%04u%s", prefix, unsigned(cut.wYear), LOGFILE_EXT);
    else
        kivo::platform::U16Printf(szBoundary, KIVOLOG_MAX_PATH, u"%s%04u%02u%02u%s", prefix, unsigned(cut.wYear),
                                  unsigned(cut.wMonth), unsigned(cut.wDay), LOGFILE_EXT);
    DWORD ret = ERROR_SUCCESS;
    // Daily files go into a per-year backup subfolder that may not exist yet; the other kinds use
    // the backup folder itself.
    if (dwKind == LOGFILE_DAILY) {
        ret = Files()->MakeDirs(lpszDestPath);
        if (ret != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in CreateDirectory(%s). code:%u", lpszDestPath, ret);
            KIVO_RETURN(1, ret);
        }
    }

    std::vector<DirEntry> entries;
    ret = Files()->ListFolder(lpszSrcPath, &entries);
    // A source folder that is not there has nothing to sweep.
    if (IsNotFound(ret)) KIVO_RETURN(1, DWORD(ERROR_SUCCESS));
    if (ret != ERROR_SUCCESS) KIVO_RETURN(1, ret);
    std::vector<std::u16string> names;
    for (auto& e : entries)
        if (!e.isDirectory && StartsWithNoCase(e.name, prefix) && EndsWithNoCase(e.name, LOGFILE_EXT))
            names.push_back(std::move(e.name));
    std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
        return kivo::platform::U16CompareNoCase(a, b) < 0;
    });

    // Names before the boundary belong to earlier periods and stay untouched. The boundary file is
    // copied and then cut, and later ones are copied and then removed. No file is changed before
    // its copy succeeds, so a failed step leaves it as the backup holds it.
    for (const std::u16string& name : names) {
        const int order = kivo::platform::U16CompareNoCase(name, szBoundary);
        if (order < 0) continue;
        const std::u16string src = Join(lpszSrcPath, name);
        KIVO_TRACE(0, u"DeleteLogFile: Find file name is %s", name.c_str());
        ret = m_FileMutex.Lock(nullptr);
        if (ret != ERROR_SUCCESS) break;
        DWORD err = kivolog::CopyOneFile(src, Join(lpszDestPath, name));
        if (err != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"BackupLogFile:Faild name is %s.Error: 0x%x.", name.c_str(), err);
            m_FileMutex.Unlock();
            ret = ERROR_WRITE_FAULT;
            break;
        }
        // The mutex is dropped between steps. CutIllegalCSVByDate takes the mutex itself, so it is
        // called without holding it.
        m_FileMutex.Unlock();
        if (order > 0) {
            ret = m_FileMutex.Lock(nullptr);
            if (ret != ERROR_SUCCESS) break;
            err = Files()->RemoveFile(src);
            if (err != ERROR_SUCCESS) {
                KIVO_TRACE(0, u"DeleteLogFile Failed name is %s.Error: 0x%x.", name.c_str(), err);
                m_FileMutex.Unlock();
                ret = ERROR_WRITE_FAULT;
                break;
            }
            m_FileMutex.Unlock();
        } else {
            KIVO_TRACE(0, u"DeleteLogFileContext:Find file name is %s", name.c_str());
            ret = CutIllegalCSVByDate(src.c_str(), &cut);
            if (ret != ERROR_SUCCESS) {
                KIVO_TRACE(0, u"DeleteFileContext Failed name is %s.Error: 0x%x.", name.c_str(), ret);
                break;
            }
        }
    }
    KIVO_RETURN(1, ret);
}

DWORD CTempLog::DeleteIllegalLogData(LPCWSTR lpszSrcPath, LPCWSTR lpszDestPath, const SYSTEMTIME* lpCutTime) {
    KIVO_ENTER(1);
    if (!lpszSrcPath || !lpszDestPath || !lpCutTime) {
        KIVO_NULL_ARG(0, !lpszSrcPath ? u"lpszSrcPath" : !lpszDestPath ? u"lpszDestPath" : u"lpCutTime");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    ReleaseRawFile();
    KIVO_RETURN(1, RepeatDeleteFile(lpszSrcPath, lpszDestPath, lpCutTime, LOGFILE_RAW));
}

// Writes out the delayed lines under the write lock. If that fails, they are dropped rather than
// kept, so none can be written after the cut.
void CTempLog::SettleBufferedLines() {
    KIVO_ENTER(1);
    CStackLock lock(&m_csWrite);
    if (!m_mapLineBuffer.empty()) {
        const DWORD ret = FlushLines(nullptr);
        if (ret != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"KIVOLOG: %u buffered lines dropped (code:%u).", unsigned(m_mapLineBuffer.size()), ret);
            m_mapLineBuffer.clear();
        }
    }
    KIVO_EXIT_VOID(1);
}

DWORD CTotalizeLog::DeleteIllegalYearlyData(LPCWSTR lpszSrcPath, LPCWSTR lpszDestPath, const SYSTEMTIME* lpCutTime) {
    KIVO_ENTER(1);
    if (!lpszSrcPath || !lpszDestPath || !lpCutTime) {
        KIVO_NULL_ARG(0, !lpszSrcPath ? u"lpszSrcPath" : !lpszDestPath ? u"lpszDestPath" : u"lpCutTime");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    KIVO_RETURN(1, RepeatDeleteFile(lpszSrcPath, lpszDestPath, lpCutTime, LOGFILE_YEARLY));
}

// Year folders are four-digit names compared as text with the cut's year. Later years are copied
// whole into the backup and then deleted, and earlier ones stay untouched. The cut year's folder
// is then swept file by file, with its copies in a subfolder of the same name in the backup.
DWORD CTotalizeLog::DeleteIllegalDailyData(LPCWSTR lpszSrcPath, LPCWSTR lpszDestPath, const SYSTEMTIME* lpCutTime) {
    KIVO_ENTER(1);
    if (!lpszSrcPath || !lpszDestPath || !lpCutTime) {
        KIVO_NULL_ARG(0, !lpszSrcPath ? u"lpszSrcPath" : !lpszDestPath ? u"lpszDestPath" : u"lpCutTime");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    // Four digits and a terminator fit in eight characters.
    WCHAR szYear[8];
    kivo::platform::U16Printf(szYear, 8, u"%04u", unsigned(lpCutTime->wYear));
    std::vector<DirEntry> entries;
    DWORD ret = Files()->ListFolder(lpszSrcPath, &entries);
    if (IsNotFound(ret)) KIVO_RETURN(1, DWORD(ERROR_SUCCESS));
    if (ret != ERROR_SUCCESS) KIVO_RETURN(1, ret);
    std::vector<std::u16string> years;
    for (auto& e : entries)
        if (e.isDirectory && IsYearFolderName(e.name)) years.push_back(std::move(e.name));
    std::sort(years.begin(), years.end());

    bool bCutYearSeen = false;
    for (const std::u16string& name : years) {
        const int order = name.compare(szYear);
        if (order == 0) bCutYearSeen = true;
        if (order <= 0) continue;
        // A later year: the whole folder goes, after a copy into the backup folder.
        const std::u16string full = Join(lpszSrcPath, name);
        ret = m_FileMutex.Lock(nullptr);
        if (ret != ERROR_SUCCESS) KIVO_RETURN(1, ret);
        if (!CopyLogDir(full.c_str(), lpszDestPath)) {
            KIVO_TRACE(0, u"CopyDailyFile Failed name is %s.Error: 0x%x.", name.c_str(), GetLastError());
            m_FileMutex.Unlock();
            KIVO_RETURN(1, DWORD(ERROR_WRITE_FAULT));
        }
        if (!CKivoLog::DeleteDir(full.c_str())) {
            KIVO_TRACE(0, u"DeleteIllegalDailyData Failed name is %s.Error: 0x%x.", name.c_str(), GetLastError());
            m_FileMutex.Unlock();
            KIVO_RETURN(1, DWORD(ERROR_WRITE_FAULT));
        }
        m_FileMutex.Unlock();
    }
    // With no folder for the cut year, there is nothing left to cut.
    if (!bCutYearSeen) KIVO_RETURN(1, DWORD(ERROR_SUCCESS));
    KIVO_RETURN(1, RepeatDeleteFile(Join(lpszSrcPath, szYear).c_str(), Join(lpszDestPath, szYear).c_str(), lpCutTime,
                                    LOGFILE_DAILY));
}

// --- The recovery --------------------------------------------------------------------------------------

DWORD CKivoLog::StopWorkerForRecovery() {
    if (!m_hRecoveryRequest || !m_hRecoveryAck) return DWORD(ERROR_NOT_READY);
    // An answer left over from an earlier request that timed out must not count for this one.
    ResetEvent(m_hRecoveryAck);
    SetEvent(m_hRecoveryRequest);
    // Sets the request and waits for the worker's answer. A timeout gives ERROR_BUSY, and any wait
    // result other than success, timeout or failure gives ERROR_OPERATION_ABORTED.
    const DWORD wait = WaitForSingleObject(m_hRecoveryAck, kRecoveryAckTimeoutMs);
    if (wait == WAIT_OBJECT_0) return ERROR_SUCCESS;
    if (wait == WAIT_TIMEOUT) {
        KIVO_TRACE(0, u"KIVOLOG: the worker did not stand still within %u ms.", kRecoveryAckTimeoutMs);
        return DWORD(ERROR_BUSY);
    }
    if (wait == WAIT_FAILED) {
        const DWORD err = GetLastError();
        // A failed wait that set no error still reports ERROR_INVALID_HANDLE.
        return err != ERROR_SUCCESS ? err : DWORD(ERROR_INVALID_HANDLE);
    }
    return DWORD(ERROR_OPERATION_ABORTED);
}

DWORD CKivoLog::RepairFiles(const SYSTEMTIME* lpNow) {
    KIVO_ENTER(1);
    // Lines still in the delayed-write buffer reach their file first, so the cut below treats them like
    // every other line.
    m_TempLog->SettleBufferedLines();
    // Likewise the records kept while the raw file could not take them. Those that still cannot be
    // written are dropped: written after the cut, those later than the clock would block the file again.
    if (!m_Kept.empty() && WriteKept(0) != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"KIVOLOG: recovery drops %u kept records.", DWORD(m_Kept.size()));
        m_Kept.clear();
        m_dwKeptReason = ERROR_SUCCESS;
        m_dwKeptLost = m_dwKeptWritten = 0;
    }

    // Each run starts from an empty backup folder, so a rollback moves back only the copies made
    // by this run. The yearly, daily and raw sweeps run in that order and stop at the first
    // failure.
    const std::u16string backup = BackupFolder();
    if (Files()->Exists(backup) && !DeleteDir(backup.c_str())) {
        KIVO_TRACE(0, u"KIVOLOG: cannot delete the old backup folder %s. code:%u", backup.c_str(), GetLastError());
        KIVO_RETURN(1, DWORD(ERROR_WRITE_FAULT));
    }
    DWORD ret = Files()->MakeDirs(backup);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in CreateDirectory(%s). code:%u", backup.c_str(), ret);
        KIVO_RETURN(1, ret);
    }
    ret = m_TotalizeLog->DeleteIllegalYearlyData(m_szLogDir, backup.c_str(), lpNow);
    if (ret == ERROR_SUCCESS) ret = m_TotalizeLog->DeleteIllegalDailyData(m_szLogDir, backup.c_str(), lpNow);
    if (ret == ERROR_SUCCESS) ret = m_TempLog->DeleteIllegalLogData(m_szLogDir, backup.c_str(), lpNow);
    if (ret != ERROR_SUCCESS) {
        // The copies go back where they came from: the log folder itself, whatever its name.
        KIVO_TRACE(0, u"KIVOLOG: recovery failed (code:%u); the files are put back.", ret);
        // The backup mirrors the log folder: yearly and raw copies sit at its top and daily copies
        // under their year folder. Moving it into m_szLogDir therefore returns each changed file
        // to its path.
        if (!RollBackFile(backup.c_str(), m_szLogDir))
            KIVO_TRACE(0, u"Error in RollBackFile(). code:%u", GetLastError());
        // The backup is removed whether or not the move back succeeded.
        DeleteDir(backup.c_str());
        KIVO_RETURN(1, ret);
    }
    DeleteDir(backup.c_str());
    // Resume positions move only after every sweep has succeeded.
    MoveResumePositions(lpNow);
    KIVO_RETURN(1, DWORD(ERROR_SUCCESS));
}

// The raw resume line comes from today's daily file. Its last line time plus 30 minutes is the end
// of the last totalled half hour, so a last line at 09:30 asks for the raw line count up to 10:00.
// Without a daily file or a readable last line, the count stays 0.
void CKivoLog::MoveResumePositions(const SYSTEMTIME* lpNow) {
    KIVO_ENTER(1);
    // Raw lines of today up to the end of the last half hour still in today's daily file are totalled.
    DWORD dwLines = 0;
    WCHAR szPath[KIVOLOG_MAX_PATH];
    WCHAR szText[KIVOLOG_TIMETEXT_LEN] = {};
    if (GetLogFullPath(LOGFILE_DAILY, lpNow, szPath, KIVOLOG_MAX_PATH, FALSE) &&
        m_TotalizeLog->ReadLastLineTime(szPath, szText, KIVOLOG_TIMETEXT_LEN, nullptr) == ERROR_SUCCESS) {
        SYSTEMTIME slotEnd;
        ConvertStrToSystime(szText, &slotEnd);
        AddMinutes(&slotEnd, 30);
        FormatTimeText(&slotEnd, szText);
        if (GetLogFullPath(LOGFILE_RAW, lpNow, szPath, KIVOLOG_MAX_PATH, FALSE)) {
            const DWORD ret = m_TempLog->GetLineAccordTime(szPath, szText, &dwLines);
            if (ret != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in GetLineAccordTime(%s). code:%u", szPath, ret);
        }
    }
    // A position still before today (totalization had not caught up) stays: the files of those days were
    // not touched, and moving it to today would leave their lines out of the totals for good.
    SYSTEMTIME stRaw, stYear;
    ParseDate(m_TempLog->m_szLastItemTime, &stRaw);
    ParseDate(m_TotalizeLog->m_szLastItemTime, &stYear);
    // Only positions at or after now are reset. dwLines and now go to the raw log, and only now
    // goes to the yearly one.
    if (CompareDate(&stRaw, lpNow) >= 0) {
        m_TempLog->SetLastWriteLine(dwLines);
        m_TempLog->SetLastItemTime(lpNow);
    }
    if (CompareDate(&stYear, lpNow) >= 0) m_TotalizeLog->SetLastItemTime(lpNow);
    // The last record time becomes now, the value that Recovery compares the clock against next
    // time.
    FormatTimeText(lpNow, m_szLastRecordTime);
    KIVO_EXIT_VOID(1);
}

// Only a writer that holds both logs recovers. The worker is stopped first. If the clock is still
// after the last record, nothing is repaired and success is returned; a clock equal to or before
// it repairs the files.
DWORD CKivoLog::Recovery() {
    KIVO_ENTER(1);
    if (m_dwMode != KIVOLOG_MODE_WRITER || !m_TempLog || !m_TotalizeLog) KIVO_RETURN(1, DWORD(ERROR_ACCESS_DENIED));
    CStackLock lock(&cs);
    if (m_bFinalized) KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    SYSTEMTIME now;
    GetLocalTime(&now);
    now.wDayOfWeek = 0;
    // From here the loading and totalization loops of every process stop at their next check, and
    // KIVOLogWrite and KIVOLogRead return 170.
    kivolog::SetRecovery(1);
    DWORD ret = StopWorkerForRecovery();
    if (ret == ERROR_SUCCESS) {
        SYSTEMTIME last;
        ConvertStrToSystime(m_szLastRecordTime, &last);
        if (CompareTime(&now, &last) > 0) {
            KIVO_TRACE(0, u"KIVOLOG: the clock was not set back (last record %s).", m_szLastRecordTime);
        } else {
            ret = RepairFiles(&now);
        }
    }
    // Cleared on every path after it was set, so the loops resume even when stopping or repairing
    // failed.
    kivolog::SetRecovery(0);
    KIVO_RETURN(1, ret);
}
