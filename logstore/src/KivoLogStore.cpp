// CKivoLog: initialisation, the write path, the worker thread and finalisation.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "KivoLogStore.h"
#include "KivoLogShared.h"
#include "TempLog.h"
#include "TotalizeLog.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

using kivo::platform::Files;

namespace {

// Serves as both the fallback wait and the upper bound for the environment value, so an override
// can only shorten the worker's wait.
constexpr DWORD kDefaultWakeMs = 60000;
constexpr DWORD kMinWakeMs = 10;

// Only the first prefix.size() characters are compared; a name shorter than the prefix never
// matches.
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && kivo::platform::U16CompareNoCase(s.substr(0, prefix.size()), prefix) == 0;
}

bool EndsWithNoCase(std::u16string_view s, std::u16string_view suffix) {
    return s.size() >= suffix.size() &&
           kivo::platform::U16CompareNoCase(s.substr(s.size() - suffix.size()), suffix) == 0;
}

// The worker's longest wait: 60 s, or KIVOLOG_WORKER_WAKE_MS when it holds a number in 10 ... 60000.
DWORD WakeIntervalFromEnvironment() {
    const char* text = ::getenv("KIVOLOG_WORKER_WAKE_MS");
    if (!text || !*text) return kDefaultWakeMs;
    char* end = nullptr;
    const unsigned long v = ::strtoul(text, &end, 10);
    // Trailing characters, as in "500ms", leave end past the digits and fall back to 60000, as do
    // 5 (below 10) and 90000.
    if (*end || v < kMinWakeMs || v > kDefaultWakeMs) return kDefaultWakeMs;
    return DWORD(v);
}

}  // namespace

// The totalizer is set up for both modes. Reader mode returns once the log folder is known. Only
// writer mode claims the writer role and builds the writer parts. Any other mode fails with
// ERROR_INVALID_PARAMETER, but only after the totalizer and folder are set up.
DWORD CKivoLog::mKIVOLogInitialize(DWORD dwMode, DWORD dwInterval, DWORD bDelayWrite, DWORD dwDelayTime) {
    KIVO_ENTER(1);
    // nothrow new yields null instead of throwing, so an allocation failure becomes
    // ERROR_NOT_ENOUGH_MEMORY.
    m_TotalizeLog = new (std::nothrow) CTotalizeLog(this);
    if (!m_TotalizeLog) {
        KIVO_TRACE(0, u"KIVOLOG: Cannot Allocate m_TotalizeLog!");
        KIVO_RETURN(1, DWORD(ERROR_NOT_ENOUGH_MEMORY));
    }
    DWORD ret = m_TotalizeLog->Initialize(dwMode);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_TotalizeLog->Initialize(). code:%u", ret);
        KIVO_RETURN(1, ret);
    }
    m_dwMode = dwMode;
    ret = DetermineLogFolder(dwMode);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in DetermineLogFolder(). code:%u", ret);
        KIVO_RETURN(1, ret);
    }
    if (dwMode == KIVOLOG_MODE_READER) KIVO_RETURN(1, DWORD(ERROR_SUCCESS));
    if (dwMode != KIVOLOG_MODE_WRITER) KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));

    // A second writer is refused with ERROR_ACCESS_DENIED. This covers one in this process, or
    // anywhere on the machine when the shared cells are bound.
    if (!kivolog::ClaimWriter()) {
        KIVO_TRACE(0, u"KIVOLOG: Writer is already active.");
        KIVO_RETURN(1, DWORD(ERROR_ACCESS_DENIED));
    }
    ret = InitializeWriter(dwInterval, bDelayWrite, dwDelayTime);
    if (ret != ERROR_SUCCESS) {
        // Everything made for the writer goes again; the writer role is given back.
        if (m_Thread) {
            // The thread is stopped before CloseEvents because its procedure waits on those
            // events.
            m_Thread->Finalize();
            delete m_Thread;
            m_Thread = nullptr;
        }
        CloseEvents();
        delete m_TempLog;
        m_TempLog = nullptr;
        // Giving the role back lets a later initialize claim it; otherwise every later writer in
        // this process would be refused.
        kivolog::ReleaseWriter();
    }
    KIVO_RETURN(1, ret);
}

DWORD CKivoLog::InitializeWriter(DWORD dwInterval, DWORD bDelayWrite, DWORD dwDelayTime) {
    KIVO_ENTER(1);
    DWORD ret = CreateLogDir();
    if (ret != ERROR_SUCCESS) KIVO_RETURN(1, ret);

    m_TempLog = new (std::nothrow) CTempLog(this);
    if (!m_TempLog) {
        KIVO_TRACE(0, u"KIVOLOG: Cannot Allocate m_TempLog!");
        KIVO_RETURN(1, DWORD(ERROR_NOT_ENOUGH_MEMORY));
    }
    ret = m_TempLog->Initialize();
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_TempLog->Initialize(). code:%u", ret);
        KIVO_RETURN(1, ret);
    }
    m_TempLog->SetWriteConfig(dwInterval, bDelayWrite, dwDelayTime);

    // The last written time is loaded before any Write can run, because Write drops every record
    // that is not later than it.
    ReadLastRecordTime();

    // The events are auto-reset and start unsignalled, so each SetEvent wakes the worker for one
    // wait only.
    for (HANDLE* h : {&m_hTotalizeEvent, &m_hRecoveryRequest, &m_hRecoveryAck}) {
        *h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!*h) {
            ret = GetLastError();
            // A failed call that leaves no last error must still report a failure, so the code is
            // replaced by ERROR_INVALID_FUNCTION.
            if (ret == ERROR_SUCCESS) ret = ERROR_INVALID_FUNCTION;
            KIVO_TRACE(0, u"KIVOLOG: Cannot Create Event!");
            // Events made in earlier iterations are closed; null handles are skipped.
            CloseEvents();
            KIVO_RETURN(1, ret);
        }
    }

    m_Thread = new (std::nothrow) CThread;
    if (!m_Thread) {
        KIVO_TRACE(0, u"KIVOLOG: Cannot Allocate m_Thread!");
        CloseEvents();
        KIVO_RETURN(1, DWORD(ERROR_NOT_ENOUGH_MEMORY));
    }
    m_dwWakeInterval = WakeIntervalFromEnvironment();
    if (m_dwWakeInterval != kDefaultWakeMs) KIVO_TRACE(0, u"KIVOLOG: worker wake period %u ms.", m_dwWakeInterval);
    // A zeroed mark never matches a real half-hour mark, so the first timeout at minute 0 or 30
    // runs a totalization.
    m_stLastMark = SYSTEMTIME{};
    // The first S0 record after start triggers one totalization (see Write).
    m_bFirstS0 = true;
    // The thread starts last, once the events and fields it reads are ready.
    ret = m_Thread->Initialize(&CKivoLog::ThreadProc, this);
    if (ret != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in m_Thread->Initialize(). code:%u", ret);
    KIVO_RETURN(1, ret);
}

void CKivoLog::ReadLastRecordTime() {
    KIVO_ENTER(1);
    // Stays empty when the folder cannot be listed, holds no raw file, or its last line cannot be
    // read.
    m_szLastRecordTime[0] = 0;
    std::vector<kivo::platform::DirEntry> entries;
    if (Files()->ListFolder(m_szLogDir, &entries) != ERROR_SUCCESS) {
        KIVO_EXIT_VOID(1);
        return;
    }
    // The raw file of the latest day is the one whose name sorts last, whatever order the folder lists.
    const std::u16string* newest = nullptr;
    for (const auto& e : entries) {
        // Directories and names without the raw prefix and log extension are skipped.
        if (e.isDirectory || !StartsWithNoCase(e.name, LOGFILE_RAW_PREFIX) || !EndsWithNoCase(e.name, LOGFILE_EXT))
            continue;
        if (!newest || kivo::platform::U16CompareNoCase(e.name, *newest) > 0) newest = &e.name;
    }
    if (newest) {
        const std::u16string path = std::u16string(m_szLogDir) + u"\\" + *newest;
        WCHAR szText[KIVOLOG_TIMETEXT_LEN] = {};
        DWORD ret = m_TempLog->ReadLastLineTime(path.c_str(), szText, KIVOLOG_TIMETEXT_LEN, nullptr);
        if (ret == ERROR_SUCCESS) {
            SYSTEMTIME t;
            // The time text read from the file is parsed and formatted again, so
            // m_szLastRecordTime has the form Write compares against.
            ConvertStrToSystime(szText, &t);
            FormatTimeText(&t, m_szLastRecordTime);
        } else {
            KIVO_TRACE(0, u"Error in ReadLastLineTime(%s). code:%u", path.c_str(), ret);
        }
    }
    KIVO_TRACE(0, u"m_szLastRecordTime:%s", m_szLastRecordTime);
    KIVO_EXIT_VOID(1);
}

void CKivoLog::CloseEvents() {
    for (HANDLE* h : {&m_hTotalizeEvent, &m_hRecoveryRequest, &m_hRecoveryAck}) {
        if (*h) {
            CloseHandle(*h);
            *h = nullptr;
        }
    }
}

DWORD CKivoLog::Write(const KivoLogData* pKivoLog) {
    KIVO_ENTER(1);
    // Readers, and writers whose setup failed, have no m_TempLog and are refused before taking the
    // lock.
    if (m_dwMode != KIVOLOG_MODE_WRITER || !m_TempLog) KIVO_RETURN(1, DWORD(ERROR_ACCESS_DENIED));
    if (!pKivoLog) {
        KIVO_NULL_ARG(0, u"pKivoLog");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    SYSTEMTIME now;
    // The time is taken before the lock, so it is the time of the call, not the time the lock was
    // won.
    GetLocalTime(&now);
    DWORD ret = ERROR_SUCCESS;
    {
        CStackLock lock(&cs);
        // Checked under cs, so no record gets in after Finalize has flushed and stopped the
        // worker.
        if (m_bFinalized) KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
        SYSTEMTIME last;
        ConvertStrToSystime(m_szLastRecordTime, &last);
        // Each record must be strictly later than the last one; records at an equal or earlier
        // time are dropped.
        if (CompareTime(&now, &last) > 0) {
            ret = WriteOrKeep(pKivoLog, &now);
            // The last time moves forward even when the record was kept or failed, so no later
            // record can carry an earlier time.
            FormatTimeText(&now, m_szLastRecordTime);
            // A resume record always wakes the totalization, but an S0 record does so only once.
            // m_bFirstS0 is cleared in both cases, so a resume before any S0 also uses up the
            // first-S0 wake.
            if (pKivoLog->dwPowerStatus == KIVOLOG_POWERSTATUS_FROM_S3S4 ||
                (pKivoLog->dwPowerStatus == KIVOLOG_POWERSTATUS_S0 && m_bFirstS0)) {
                SetEvent(m_hTotalizeEvent);
                m_bFirstS0 = false;
            }
        } else {
            // The clock stands at or before the last record: the record is dropped.
            WCHAR szNow[KIVOLOG_TIMETEXT_LEN];
            FormatTimeText(&now, szNow);
            KIVO_TRACE(1, u"KIVOLOG: record dropped: %s is not later than %s.", szNow, m_szLastRecordTime);
        }
    }
    KIVO_RETURN(1, ret);
}

namespace {

// Failures that say nothing about the record itself: the file may take it later.
bool MayTakeItLater(DWORD ret) {
    // A bad parameter, a path that is too long and a finalized store are final; keeping the record
    // for later would not help.
    return ret != ERROR_SUCCESS && ret != ERROR_INVALID_PARAMETER && ret != ERROR_FILENAME_EXCED_RANGE &&
           ret != ERROR_NOT_READY;
}

}  // namespace

// Writes kept records oldest first. It stops at the first failure and leaves that record at the
// front for the next try. With budget 0 it runs until the queue is empty or a write fails.
DWORD CKivoLog::WriteKept(DWORD dwBudgetMs) {
    size_t written = 0;
    DWORD ret = ERROR_SUCCESS;
    const ULONGLONG start = GetTickCount64();
    // The budget is only checked once a record has been written, so each call moves the queue by
    // at least one record.
    while (!m_Kept.empty()) {
        // Catching up takes a share of the interval per record, so that sampling keeps its pace.
        if (written > 0 && dwBudgetMs != 0 && GetTickCount64() - start >= dwBudgetMs) {
            // ERROR_IO_PENDING tells WriteOrKeep the queue is not empty, so the new record is kept
            // behind it and file order holds.
            ret = ERROR_IO_PENDING;
            break;
        }
        ret = m_TempLog->Write(&m_Kept.front().data, &m_Kept.front().time, nullptr);
        if (ret != ERROR_SUCCESS) break;
        m_Kept.pop_front();
        ++written;
    }
    m_dwKeptWritten += DWORD(written);
    // The counters reset only when the queue empties after an outage was reported, so one trace
    // covers the whole outage.
    if (m_Kept.empty() && m_dwKeptReason != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"KIVOLOG: the raw file takes records again: %u kept records written, %u lost.",
                   m_dwKeptWritten, m_dwKeptLost);
        m_dwKeptReason = ERROR_SUCCESS;
        m_dwKeptLost = m_dwKeptWritten = 0;
    }
    return ret;
}

DWORD CKivoLog::WriteOrKeep(const KivoLogData* pKivoLog, const SYSTEMTIME* lpTime) {
    // Delayed writing has a line buffer of its own, which keeps its lines while the file lock is taken.
    if (m_TempLog->m_bDelayWrite) return m_TempLog->Write(pKivoLog, lpTime, nullptr);
    // The budget is a quarter of the write interval, at least 10: an interval of 1000 gives 250;
    // an interval of 20 gives 5, raised to 10.
    DWORD ret = WriteKept(std::max<DWORD>(m_TempLog->m_dwInterval / 4, 10));
    if (ret == ERROR_SUCCESS) {
        ret = m_TempLog->Write(pKivoLog, lpTime, nullptr);
        // Success and final failures return directly; a failure that may pass falls through and
        // the record is kept.
        if (!MayTakeItLater(ret)) return ret;
    }
    // Only the first reason of an outage is stored and traced; WriteKept clears it once the queue
    // is empty.
    if (m_dwKeptReason == ERROR_SUCCESS) {
        m_dwKeptReason = ret;
        KIVO_TRACE(0,
                   u"KIVOLOG: the raw file cannot take records now (code:%u%s); they are kept in memory (at most "
                   u"%u) and written when it can.",
                   ret, ret == ERROR_DISK_FULL ? u", the disk is full" : ret == ERROR_BUSY ? u", its lock is held" : u"",
                   DWORD(m_nMaxKeptRecords));
    }
    if (m_Kept.size() < m_nMaxKeptRecords) {
        m_Kept.push_back(KeptRecord{*pKivoLog, *lpTime});
    } else if (m_dwKeptLost++ == 0) {
        KIVO_TRACE(0, u"KIVOLOG: %u records kept in memory, the most there is room for: later records are lost.",
                   DWORD(m_nMaxKeptRecords));
    }
    // Whether the record is kept or lost, the caller sees ERROR_IO_PENDING rather than the
    // underlying error.
    return ERROR_IO_PENDING;
}

void CKivoLog::Finalize() {
    KIVO_ENTER(1);
    CStackLock lock(&cs);
    // Set first, under cs, so Write refuses records from now on.
    m_bFinalized = true;
    // Budget 0 tries the whole queue, as no later chance follows.
    if (!m_Kept.empty() && WriteKept(0) != ERROR_SUCCESS)
        KIVO_TRACE(0, u"KIVOLOG: %u kept records could not be written and are lost.", DWORD(m_Kept.size()));
    // Buffered lines (delayed writing) go to their file before the worker stops.
    if (m_TempLog && m_TempLog->m_bDelayWrite) m_TempLog->Write(nullptr, nullptr, nullptr);
    if (m_Thread) {
        // ThreadProc leaves its loop when the handle from GetTerminateEvent is signalled.
        m_Thread->Terminate();
        m_Thread->Finalize();
        delete m_Thread;
        m_Thread = nullptr;
    }
    // Readers never claimed the role, so only a writer gives it back.
    if (m_dwMode == KIVOLOG_MODE_WRITER) kivolog::ReleaseWriter();
    KIVO_FINALIZED(u"CKivoLog");
    KIVO_EXIT_VOID(1);
}

namespace {

// A totalization allocates and frees a day's worth of lines in small blocks, and the free space they leave
// is scattered through the heap, not at its top, so the allocator keeps it resident. The worker gives it
// back when a run is over: between runs the writer's process only needs what one record takes.
void GiveBackFreedMemory() { malloc_trim(0); }

}  // namespace

// Returns step A's result; callers run step B only when it succeeds.
DWORD CKivoLog::TotalizeStepA(const SYSTEMTIME* lpNow, HANDLE hAbort) {
    // In direct mode every line is already in its file.
    if (m_TempLog->m_bDelayWrite) m_TempLog->Write(nullptr, nullptr, hAbort);
    return m_TotalizeLog->TotalizeKivoLogOne(lpNow, hAbort);
}

void CKivoLog::TotalizeStepB(const SYSTEMTIME* lpNow, HANDLE hAbort) {
    DWORD ret = m_TotalizeLog->TotalizeKivoLogTwo(lpNow, hAbort);
    if (ret != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in TotalizeKivoLogTwo(). code:%u", ret);
    // Raw files are deleted even when step two fails, since its result is only traced.
    m_TempLog->DeleteLogFile(m_szLogDir, hAbort);
}

DWORD CKivoLog::ThreadProc(LPVOID lpParam) {
    KIVO_ENTER(1);
    CKivoLog* self = static_cast<CKivoLog*>(lpParam);
    if (!self) {
        KIVO_NULL_ARG(0, u"lpParam");
        KIVO_RETURN(1, DWORD(0));
    }
    const HANDLE hTerminate = self->m_Thread->GetTerminateEvent();
    // WaitForMultipleObjects reports the lowest signalled index, so termination wins over a
    // pending totalization or recovery request.
    const HANDLE handles[3] = {hTerminate, self->m_hTotalizeEvent, self->m_hRecoveryRequest};
    for (;;) {
        const DWORD wait = WaitForMultipleObjects(3, handles, FALSE, self->m_dwWakeInterval);
        SYSTEMTIME now;
        GetLocalTime(&now);
        // now is read before this check, so both work branches use the time of the wake.
        if (wait == WAIT_OBJECT_0) break;
        // A recovery request is answered at once, because the worker is always between steps while
        // it waits here.
        if (wait == WAIT_OBJECT_0 + 1) {
            // The first S0 record after start, or a resume.
            if (self->TotalizeStepA(&now, hTerminate) == ERROR_SUCCESS) self->TotalizeStepB(&now, hTerminate);
            // Runs after every totalization, whether or not it succeeded.
            GiveBackFreedMemory();
        } else if (wait == WAIT_OBJECT_0 + 2) {
            // A recovery waits for the worker to stand still between two work steps.
            SetEvent(self->m_hRecoveryAck);
        } else if (wait == WAIT_TIMEOUT) {
            // Timeouts at any other minute simply wait again.
            if (now.wMinute != 0 && now.wMinute != 30) continue;
            SYSTEMTIME mark = now;
            // Clearing seconds and milliseconds gives every timeout in the same minute the same
            // mark: 10:30:05 and 10:30:50 both become 10:30:00, and only the first one runs.
            mark.wDayOfWeek = mark.wSecond = mark.wMilliseconds = 0;
            if (CompareMinute(&mark, &self->m_stLastMark) == 0) continue;   // this half hour is done
            self->m_stLastMark = mark;
            const DWORD ret = self->TotalizeStepA(&now, hTerminate);
            // Step B, which deletes raw files, runs only at 00:00; at 00:30 or 12:00 only step A
            // runs.
            if (now.wHour == 0 && now.wMinute == 0 && ret == ERROR_SUCCESS) self->TotalizeStepB(&now, hTerminate);
            GiveBackFreedMemory();
        }
    }
    KIVO_RETURN(1, DWORD(0));
}
