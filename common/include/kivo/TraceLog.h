// Debug trace log and the named cross-process mutex lock.
//
// Every module (each program and each shared library) owns exactly one CTraceLog, the global g_TraceLog.
// The common library is linked statically and built with hidden visibility, so a shared library's copy of
// g_TraceLog is its own and never the program's. Tracing is off until Initialize has read the "DbgLog"
// registry key; with the key absent nothing is ever written.
//
// The file is "filename" below the common application-data folder (R/var/lib), UTF-16LE with a byte-order
// mark and CR LF, created 0644 (the root service writes it, users may read it). A name that could leave
// the folder becomes "default.log"; sub-folders are used only when they exist. With "dbgport" set, every
// line is also written to stderr (UTF-8), the stand-in for a debugger's output.
//
// The trace convention of the whole system (use the macros below; never hand-write these texts):
//
//   moment                              macro                              text                                      level
//   ----------------------------------- ---------------------------------- ----------------------------------------- --------
//   entry                               KIVO_ENTER(lv)                     "Enter"                                   1 programs, 2 library
//   exit with a result                  KIVO_EXIT(lv, ret)                 "Exit retval:%08x" (ret == 0)             same
//                                                                          "Exit - Error! retval:%08x" (ret != 0)
//   exit with a result, then return     KIVO_RETURN(lv, ret)               as KIVO_EXIT, then `return ret;`          same
//   exit of a function without result   KIVO_EXIT_VOID(lv)                 "Exit"                                    same
//                                       KIVO_EXIT_VOID_ERR(lv)             "Exit - Error!"                           same
//   object used before Initialize       KIVO_NOT_INITIALIZED()             "Not initialized." then                   0 then 1
//                                                                          "Exit. retval:%08x" with 21
//   null pointer argument               KIVO_NULL_ARG(lv, u"lpName")       "%s is NULL." with the parameter's name   0 or 2
//                                       (then the failing exit with 87)
//   failed call                         KIVO_TRACE(0, u"Error in Foo(). (code:%u)", err)                           0
//   object life                         KIVO_INITIALIZED(u"CClass")        "CClass -- Initialized."                  0
//                                       KIVO_FINALIZED(u"CClass")          "CClass -- Finalized."                    0
//   anything else                       KIVO_TRACE(lv, u"fmt", args...)                                              any
//
// Levels: 0 information, state changes and errors of the programs' own classes; 1 their "Enter"/"Exit"
// lines and the "Not initialized." exit lines; 2 everything inside the common library. A line is written
// when its level is <= the configured "loglevel".
//
// Formats are UTF-16 literals (u"...") in the wide printf dialect of kivo::platform::U16Printf: %s takes a
// const char16_t*, %hs a const char* (UTF-8). The macros pass the function name "Class::Method" (derived
// from __PRETTY_FUNCTION__ only when the level is enabled, so disabled levels cost one comparison) and
// __LINE__.
#pragma once

#include <atomic>
#include <cstdarg>

#include "kivo/platform/types.h"

// Named cross-process mutex with a wait time-out. Recursive for the owning thread.
class CMutexLock {
public:
    constexpr CMutexLock() = default;
    ~CMutexLock();
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

    // Creates (or opens) the mutex "Global\<name>", where every backslash and full stop of <name> is
    // replaced by "$". timeoutMs 0 means INFINITE. 0, 87 for a null name or one whose mutex name would not
    // fit 260 characters, or the Win32 error of the creation. A lock already open is closed first.
    DWORD Initialize(LPCWSTR name, DWORD timeoutMs);
    // The same lock within this process only: no other process can open, hold or wait on it. The
    // name is kept for traces and GetName (made as above). Same results.
    DWORD InitializeLocal(LPCWSTR name, DWORD timeoutMs);
    // Waits for the mutex (and for abortEvent too when given) at most the time-out.
    // 0 acquired (also when abandoned by a dead owner), 995 abort event set, 170 time-out,
    // 1 other wait failure, 21 no mutex.
    DWORD Lock(HANDLE abortEvent = nullptr);
    // The same with a time-out of its own for this wait (0 means INFINITE).
    DWORD Lock(HANDLE abortEvent, DWORD timeoutMs);
    // One look without waiting: 0 when it is now owned, 170 when another owner holds it, 21 no mutex.
    DWORD TryLock();
    // Releases one level of ownership. 0, 21 when there is no mutex, or the Win32 error (288 not owner).
    DWORD Unlock();
    // Closes the handle; the time-out returns to INFINITE.
    void Close();

    HANDLE GetHandle() const { return m_hMutex; }
    DWORD GetTimeout() const { return m_dwTimeout; }
    // The full mutex name made by the last successful Initialize ("" before).
    LPCWSTR GetName() const { return m_szName; }

private:
    DWORD Create(LPCWSTR name, DWORD timeoutMs, bool shared);
    HANDLE m_hMutex = nullptr;
    DWORD m_dwTimeout = INFINITE;
    WCHAR m_szName[261] = {};
};

class CTraceLog {
public:
    constexpr CTraceLog() = default;
    ~CTraceLog();
    CTraceLog(const CTraceLog&) = delete;
    CTraceLog& operator=(const CTraceLog&) = delete;

    // Reads "filename", "logform", "loglevel" and "dbgport" from HKLM\<keyPath> (null: built-in defaults,
    // file "default.log") and creates the trace mutex "clog_mutex_name_<keyPath>". Does nothing when
    // already initialized. 0 or the mutex error (tracing then stays off). Call before other threads start.
    DWORD Initialize(LPCWSTR keyPath);
    // Closes the mutex; tracing is off afterwards. Call after other threads have ended.
    void Close();

    // Writes one line when initialized, level <= loglevel, function and format non-null and logform is
    // 1 (short) or 2 (long). Never reports a failure: a line that cannot be written is lost.
    void Trace(DWORD level, LPCWSTR function, int line, LPCWSTR format, ...);
    void VTrace(DWORD level, LPCWSTR function, int line, LPCWSTR format, va_list args);
    // The same with a compiler function signature (__PRETTY_FUNCTION__), reduced to "Class::Method".
    void TracePretty(DWORD level, const char* prettyFunction, int line, LPCWSTR format, ...);

    // True when a line of this level would be written (initialized, level <= loglevel and a form that
    // writes lines). The callers test this before formatting anything, so a service that samples every
    // second spends nothing on the lines of a trace that is off (form 0, the default).
    bool IsEnabled(DWORD level) const {
        return m_bInitialized.load(std::memory_order_relaxed) && level <= m_dwLogLevel &&
               (m_dwLogForm == 1 || m_dwLogForm == 2);
    }

    // Appends one body to the trace file with the time stamp and CR LF (see TraceLog.cpp).
    void WriteLine(LPCWSTR body);

    bool IsInitialized() const { return m_bInitialized.load(std::memory_order_relaxed) != 0; }
    DWORD GetLogForm() const { return m_dwLogForm; }
    DWORD GetLogLevel() const { return m_dwLogLevel; }
    DWORD GetDbgPort() const { return m_dwDbgPort; }
    LPCWSTR GetFileName() const { return m_szFileName; }
    const CMutexLock& GetLock() const { return m_Lock; }

    // "Class::Method" from a compiler function signature such as
    // "virtual DWORD kivo::CPipeSv::Send(const char16_t*, int) const": at most the last two scope
    // components of the name before the parameter list. Writes a NUL-terminated UTF-16 name into out[cap].
    static void FunctionName(const char* prettyFunction, char16_t* out, size_t cap);
    // False when a configured file name could leave the application-data folder: it contains "..\" or
    // "../", has a ".." component, or is absolute (leading "/" or "\", or a drive letter). Such a name
    // is replaced by "default.log".
    static bool IsSafeFileName(const char16_t* name);

private:
    // Atomic so that a thread left running past Close (an abandoned worker) only ever sees it off.
    std::atomic<DWORD> m_bInitialized{0};
    // The trace mutex was last not obtained in time at this tick (ms, 0: never). For ten minutes after,
    // lines wait for it only briefly: any user may hold it, and a writer that waited the full time-out
    // for every line would crawl.
    std::atomic<unsigned long long> m_ullLockStalledAt{0};
    DWORD m_dwLogForm = 1;
    DWORD m_dwLogLevel = 1;
    DWORD m_dwDbgPort = 0;
    WCHAR m_szFileName[261] = {};
    CMutexLock m_Lock;
    DWORD m_dwFileFlags = 0x80000002u;   // write-through + hidden
};

// The module's trace log (one per executable or shared library).
extern CTraceLog g_TraceLog;

#define KIVO_TRACE(level, fmt, ...)                                                                   \
    do {                                                                                              \
        if (g_TraceLog.IsEnabled(level))                                                              \
            g_TraceLog.TracePretty((level), __PRETTY_FUNCTION__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

#define KIVO_ENTER(level) KIVO_TRACE(level, u"Enter")

#define KIVO_EXIT(level, ret)                                                                          \
    do {                                                                                              \
        const DWORD kivoTraceRet_ = static_cast<DWORD>(ret);                                          \
        KIVO_TRACE(level, kivoTraceRet_ ? u"Exit - Error! retval:%08x" : u"Exit retval:%08x", kivoTraceRet_); \
    } while (0)

#define KIVO_RETURN(level, ret)                                                                        \
    do {                                                                                              \
        auto kivoTraceRetVal_ = (ret);                                                                \
        KIVO_EXIT(level, kivoTraceRetVal_);                                                           \
        return kivoTraceRetVal_;                                                                      \
    } while (0)

#define KIVO_EXIT_VOID(level) KIVO_TRACE(level, u"Exit")
#define KIVO_EXIT_VOID_ERR(level) KIVO_TRACE(level, u"Exit - Error!")

#define KIVO_NOT_INITIALIZED()                                                                         \
    do {                                                                                              \
        KIVO_TRACE(0, u"Not initialized.");                                                           \
        KIVO_TRACE(1, u"Exit. retval:%08x", static_cast<DWORD>(ERROR_NOT_READY));                     \
    } while (0)

#define KIVO_NULL_ARG(level, name) KIVO_TRACE(level, u"%s is NULL.", static_cast<const char16_t*>(name))

#define KIVO_INITIALIZED(className) KIVO_TRACE(0, u"%s -- Initialized.", static_cast<const char16_t*>(className))
#define KIVO_FINALIZED(className) KIVO_TRACE(0, u"%s -- Finalized.", static_cast<const char16_t*>(className))
