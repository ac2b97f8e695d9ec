// Debug trace log and the named mutex lock.
//
// The trace file lives in the common application-data folder (R/var/lib). Each line is appended as
// UTF-16LE with CR LF; a new or empty file first gets the byte-order mark FF FE.
//
// Writers that do not share the trace mutex (the store's key text differs in case from the programs', so
// its mutex name differs too) still never tear or interleave a line: every line is built completely in
// memory and appended in one piece, under the file's exclusive lock that also covers the empty-file check,
// so the byte-order mark is written exactly once.
//
// The file is created 0644: the service writes it as root and ordinary users may read it.
// With "dbgport" set, every line is also written to stderr (UTF-8, LF), where a debugger console or the
// service manager's journal picks it up.
#include "kivo/TraceLog.h"

#include <cstdio>
#include <memory>
#include <string>

#include "kivo/Reg.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

constinit CTraceLog g_TraceLog;

namespace {

constexpr size_t kMaxMessage = 1023;   // characters of a formatted message
constexpr size_t kMaxLine = 1023;      // characters of a whole line, CR LF included
constexpr DWORD kTraceLockTimeout = 3000;
// What a line waits for the trace mutex: any user may hold it, and the line is written anyway, so a
// line never waits the full time-out: 100 ms, and for ten minutes after such a wait timed out not at all
// (one look at the mutex and one at the file's lock, so a held lock does not set the pace of the writer).
constexpr DWORD kTraceLineWaitMs = 100;
constexpr ULONGLONG kTraceStalledWindowMs = 600000;
constexpr DWORD kFileFlagWriteThrough = 0x80000000u;
constexpr char16_t kDefaultFileName[] = u"default.log";

}  // namespace

// ---------------------------------------------------------------------------------------------------
// CMutexLock

CMutexLock::~CMutexLock() { Close(); }

DWORD CMutexLock::Initialize(LPCWSTR name, DWORD timeoutMs) { return Create(name, timeoutMs, true); }

DWORD CMutexLock::InitializeLocal(LPCWSTR name, DWORD timeoutMs) { return Create(name, timeoutMs, false); }

DWORD CMutexLock::Create(LPCWSTR name, DWORD timeoutMs, bool shared) {
    if (!name) return ERROR_INVALID_PARAMETER;
    std::u16string full = u"Global\\";
    for (const char16_t* p = name; *p; ++p) {
        full.push_back((*p == u'\\' || *p == u'.') ? u'$' : *p);
        if (full.size() > 260) return ERROR_INVALID_PARAMETER;
    }
    Close();
    HANDLE h = CreateMutexW(nullptr, FALSE, shared ? full.c_str() : nullptr);
    if (!h && shared) h = OpenMutexW(SYNCHRONIZE, FALSE, full.c_str());
    if (!h) {
        DWORD err = GetLastError();
        return err ? err : ERROR_INVALID_FUNCTION;
    }
    m_hMutex = h;
    m_dwTimeout = timeoutMs ? timeoutMs : INFINITE;
    kivo::platform::U16Copy(m_szName, 261, full);
    return ERROR_SUCCESS;
}

DWORD CMutexLock::Lock(HANDLE abortEvent) { return Lock(abortEvent, m_dwTimeout); }

DWORD CMutexLock::Lock(HANDLE abortEvent, DWORD timeoutMs) {
    if (!m_hMutex) return ERROR_NOT_READY;
    HANDLE handles[2] = {m_hMutex, abortEvent};
    const DWORD count = abortEvent ? 2 : 1;
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, timeoutMs ? timeoutMs : INFINITE);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) return ERROR_SUCCESS;
    if (abortEvent && (r == WAIT_OBJECT_0 + 1 || r == WAIT_ABANDONED_0 + 1)) return ERROR_OPERATION_ABORTED;
    if (r == WAIT_TIMEOUT) return ERROR_BUSY;
    return ERROR_INVALID_FUNCTION;
}

DWORD CMutexLock::TryLock() {
    if (!m_hMutex) return ERROR_NOT_READY;
    const DWORD r = WaitForSingleObject(m_hMutex, 0);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) return ERROR_SUCCESS;
    if (r == WAIT_TIMEOUT) return ERROR_BUSY;
    return ERROR_INVALID_FUNCTION;
}

DWORD CMutexLock::Unlock() {
    if (!m_hMutex) return ERROR_NOT_READY;
    if (!ReleaseMutex(m_hMutex)) {
        DWORD err = GetLastError();
        return err ? err : ERROR_INVALID_FUNCTION;
    }
    return ERROR_SUCCESS;
}

void CMutexLock::Close() {
    if (m_hMutex) {
        CloseHandle(m_hMutex);
        m_hMutex = nullptr;
    }
    m_dwTimeout = INFINITE;
}

// ---------------------------------------------------------------------------------------------------
// CTraceLog

CTraceLog::~CTraceLog() { Close(); }

bool CTraceLog::IsSafeFileName(const char16_t* name) {
    if (!name) return false;
    const std::u16string_view text(name);
    if (text.find(u"..\\") != std::u16string_view::npos || text.find(u"../") != std::u16string_view::npos)
        return false;
    if (!text.empty() && (text[0] == u'\\' || text[0] == u'/')) return false;
    if (text.size() >= 2 && text[1] == u':') return false;   // drive letter ("C:x" is drive-relative)
    // Any ".." component, whichever separator surrounds it.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = start;
        while (end < text.size() && text[end] != u'\\' && text[end] != u'/') ++end;
        if (text.substr(start, end - start) == u"..") return false;
        start = end + 1;
    }
    return true;
}

DWORD CTraceLog::Initialize(LPCWSTR keyPath) {
    if (m_bInitialized) return ERROR_SUCCESS;

    kivo::platform::U16Copy(m_szFileName, 261, kDefaultFileName);
    if (keyPath) {
        m_dwLogForm = 0;
        m_dwLogLevel = 0;
        m_dwDbgPort = 0;
        CReg reg;
        if (reg.OpenKey(keyPath, KEY_READ) == ERROR_SUCCESS) {
            WCHAR name[261] = {};
            DWORD chars = 261;
            if (reg.QueryStringValue(u"filename", name, &chars) == ERROR_SUCCESS) {
                name[260] = 0;
                kivo::platform::U16Copy(m_szFileName, 261, name);
            }
            DWORD value = 0;
            if (reg.QueryDWORDValue(u"logform", &value) == ERROR_SUCCESS) m_dwLogForm = value;
            if (reg.QueryDWORDValue(u"loglevel", &value) == ERROR_SUCCESS) m_dwLogLevel = value;
            if (reg.QueryDWORDValue(u"dbgport", &value) == ERROR_SUCCESS) m_dwDbgPort = value;
        }
    }
    if (!IsSafeFileName(m_szFileName)) kivo::platform::U16Copy(m_szFileName, 261, kDefaultFileName);

    std::u16string mutexName = u"clog_mutex_name";
    if (keyPath) {
        mutexName += u"_";
        mutexName += keyPath;
    }
    DWORD ret = m_Lock.Initialize(mutexName.c_str(), kTraceLockTimeout);
    if (ret != ERROR_SUCCESS) return ret;
    m_bInitialized = 1;
    return ERROR_SUCCESS;
}

void CTraceLog::Close() {
    m_bInitialized = 0;
    m_Lock.Close();
}

void CTraceLog::Trace(DWORD level, LPCWSTR function, int line, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    VTrace(level, function, line, format, args);
    va_end(args);
}

void CTraceLog::TracePretty(DWORD level, const char* prettyFunction, int line, LPCWSTR format, ...) {
    if (!IsEnabled(level) || !prettyFunction || !format) return;
    char16_t function[256];
    FunctionName(prettyFunction, function, 256);
    va_list args;
    va_start(args, format);
    VTrace(level, function, line, format, args);
    va_end(args);
}

void CTraceLog::VTrace(DWORD level, LPCWSTR function, int line, LPCWSTR format, va_list args) {
    if (!IsEnabled(level) || !function || !format) return;
    if (m_dwLogForm != 1 && m_dwLogForm != 2) return;

    char16_t message[kMaxMessage + 1];
    message[0] = 0;
    kivo::platform::U16VPrintf(message, kMaxMessage + 1, format, args);   // cut silently

    std::u16string body;
    if (m_dwLogForm == 1) {
        body = u" ";
        body += message;
    } else {
        body = kivo::platform::U16Format(u"[%08X][%08X][%s][%d] %s", GetCurrentProcessId(),
                                         GetCurrentThreadId(), function, line, message);
    }
    WriteLine(body.c_str());
}

void CTraceLog::WriteLine(LPCWSTR body) {
    if (!body) return;

    std::u16string path = kivo::platform::ToUtf16(kivo::platform::CommonAppDataDir());
    path += u'\\';
    path += m_szFileName;

    SYSTEMTIME st;
    GetLocalTime(&st);
    std::u16string line = kivo::platform::U16Format(u"[%d/%02d/%02d %02d:%02d:%02d.%03d]", st.wYear, st.wMonth,
                                                    st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    line += body;
    // The whole line, CR LF included, fits kMaxLine characters; a surrogate pair is never split.
    if (line.size() > kMaxLine - 2) {
        size_t keep = kMaxLine - 2;
        if (keep > 0 && line[keep - 1] >= 0xD800 && line[keep - 1] <= 0xDBFF) --keep;
        line.resize(keep);
    }
    line += u"\r\n";

    if (m_dwDbgPort) {
        std::string text = kivo::platform::ToUtf8(std::u16string_view(line).substr(0, line.size() - 2));
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    // UTF-16LE bytes, with the byte-order mark in front for a new file.
    std::string bytes;
    bytes.reserve(2 + line.size() * 2);
    bytes.push_back(static_cast<char>(0xFF));
    bytes.push_back(static_cast<char>(0xFE));
    for (char16_t c : line) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }

    // The line is written whether or not the mutex was obtained in time.
    const ULONGLONG now = GetTickCount64();
    const ULONGLONG stalledAt = m_ullLockStalledAt.load(std::memory_order_relaxed);
    const bool stalled = stalledAt != 0 && now - stalledAt < kTraceStalledWindowMs;
    const DWORD locked = stalled ? m_Lock.TryLock() : m_Lock.Lock(nullptr, kTraceLineWaitMs);
    if (locked == ERROR_BUSY && !stalled) m_ullLockStalledAt.store(now ? now : 1, std::memory_order_relaxed);

    // The file layer refuses a FIFO or device in the trace file's place and never blocks in the open.
    std::unique_ptr<kivo::platform::File> file;
    if (kivo::platform::Files()->OpenFile(path, kivo::platform::OpenMode::kAppend, &file) == ERROR_SUCCESS) {
        // Whoever can open the file can lock it: wait a moment at most, then append anyway (appends
        // of whole lines do not tear).
        for (int tries = 0; tries < (stalled ? 1 : 20); ++tries) {
            if (file->TryLockExclusive() != ERROR_BUSY) break;
            if (tries == 19) {
                m_ullLockStalledAt.store(now ? now : 1, std::memory_order_relaxed);
                break;
            }
            Sleep(1);
        }
        uint64_t size = 0;
        const bool empty = file->Size(&size) == ERROR_SUCCESS && size == 0;
        const size_t skip = empty ? 0 : 2;
        if (file->Append(bytes.data() + skip, bytes.size() - skip) == ERROR_SUCCESS &&
            (m_dwFileFlags & kFileFlagWriteThrough))
            file->Sync();
        file.reset();   // also drops the file's lock
    }

    if (locked == ERROR_SUCCESS) m_Lock.Unlock();
}

void CTraceLog::FunctionName(const char* pretty, char16_t* out, size_t cap) {
    if (!out || cap == 0) return;
    out[0] = 0;
    if (!pretty) return;
    const std::string_view text(pretty);

    // The name ends at the parameter list: the first top-level "(" that is not "(anonymous namespace)"
    // and does not belong to an operator name.
    size_t nameEnd = text.size();
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '(' && depth == 0) {
            if (text.substr(i).starts_with("(anonymous namespace)")) {
                i += sizeof("(anonymous namespace)") - 2;
                continue;
            }
            const std::string_view before = text.substr(0, i);
            size_t op = before.rfind("operator");
            if (op != std::string_view::npos && before.find_first_of(" ", op) == std::string_view::npos &&
                text.substr(i).starts_with("()(")) {
                i += 1;   // "operator()" followed by its parameter list
                continue;
            }
            nameEnd = i;
            break;
        }
        if (c == '<' || c == '(' || c == '[') ++depth;
        if ((c == '>' || c == ')' || c == ']') && depth > 0) --depth;
    }

    // The name starts after the last top-level blank before it (return type, "static", "virtual").
    size_t nameStart = 0;
    depth = 0;
    for (size_t i = 0; i < nameEnd; ++i) {
        const char c = text[i];
        if (c == '<' || c == '(' || c == '[') ++depth;
        if ((c == '>' || c == ')' || c == ']') && depth > 0) --depth;
        if (c == ' ' && depth == 0) {
            // "(anonymous namespace)" holds a blank inside its parentheses, so depth covers it.
            nameStart = i + 1;
        }
    }
    std::string_view name = text.substr(nameStart, nameEnd - nameStart);
    while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);

    // Keep the last two "::" components (Class::Method).
    size_t cut = 0;
    int seen = 0;
    depth = 0;
    for (size_t i = name.size(); i-- > 1;) {
        const char c = name[i];
        if (c == '>' || c == ')') ++depth;
        if ((c == '<' || c == '(') && depth > 0) --depth;
        if (depth == 0 && c == ':' && name[i - 1] == ':') {
            if (++seen == 2) {
                cut = i + 1;
                break;
            }
            --i;
        }
    }
    name.remove_prefix(cut);
    // A free function in an unnamed namespace is named by itself.
    for (std::string_view unnamed : {std::string_view("{anonymous}::"), std::string_view("(anonymous namespace)::")})
        if (name.starts_with(unnamed)) name.remove_prefix(unnamed.size());

    size_t n = 0;
    for (; n < name.size() && n + 1 < cap; ++n) {
        const unsigned char c = static_cast<unsigned char>(name[n]);
        out[n] = c < 0x80 ? char16_t(c) : u'?';
    }
    out[n] = 0;
}
