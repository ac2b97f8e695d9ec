// Windows implementation of the kernel objects: the system's own events, mutexes, threads, waits, thread
// message queues, timers and sections. Handles are the system's handles.
//
// Names keep the layer's meaning: "Global\" and unprefixed names are one namespace per machine (the two
// single-instance names and "Local\" ones per login session, which is the system's default). Under a
// redirected machine root (KIVO_ROOT, as tests use) every name gets a tag of the root, so that parallel
// roots on one machine do not share objects. Characters the system reserves in names (the backslash) are
// escaped, so any name stays one object name.
#include <cstdio>
#include <map>
#include <mutex>

#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "win32_sys.h"

namespace {

namespace sys = kivo::platform::sys;

void RememberSectionSize(HANDLE h, uint64_t size);

bool PerSession(std::u16string_view name) {
    return name == u"KIVOViewerTool_MW_Mutex" || name == u"KIVOViewerTool_AP_Mutex";
}

std::u16string RootTag() {
    const std::string root = kivo::platform::MachineRoot();
    if (root == "/") return {};
    uint64_t h = 1469598103934665603ull;   // FNV-1a
    for (unsigned char c : root) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "kivo%016llx.", static_cast<unsigned long long>(h));
    return kivo::platform::ToUtf16(buf);
}

// The system's name for a named object of the layer; "" (last error 161) when the name is too long.
std::u16string ObjectName(LPCWSTR name) {
    std::u16string_view n(name);
    std::u16string prefix;
    if (n.rfind(u"Global\\", 0) == 0) {
        prefix = u"Global\\";
        n.remove_prefix(7);
    } else if (n.rfind(u"Local\\", 0) == 0) {
        prefix = u"Local\\";
        n.remove_prefix(6);
    } else if (!PerSession(n)) {
        prefix = u"Global\\";
    }
    std::u16string out = prefix + RootTag();
    for (char16_t c : n) {
        if (c == u'\\') {
            out += u"%5C";
        } else if (c == u'%') {
            out += u"%25";
        } else {
            out += c;
        }
    }
    return out;
}

bool NameTooLong(LPCWSTR name) { return kivo::platform::U16Len(name) > 260; }

}  // namespace

DWORD GetLastError() { return sys::LastError(); }
void SetLastError(DWORD code) { sys::SetLastErrorCode(code); }

HANDLE CreateEventW(const void* security, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return sys::CreateEvent(manualReset != FALSE, initialState != FALSE);
}

BOOL SetEvent(HANDLE event) { return sys::SetEvent(event); }
BOOL ResetEvent(HANDLE event) { return sys::ResetEvent(event); }

HANDLE CreateMutexW(const void* security, BOOL initialOwner, LPCWSTR name) {
    if (!name) return sys::CreateMutex(initialOwner != FALSE, nullptr, nullptr);
    if (NameTooLong(name)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    bool existed = false;
    HANDLE h = sys::CreateMutex(initialOwner != FALSE, ObjectName(name).c_str(), &existed);
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (NameTooLong(name)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    return sys::OpenMutex(ObjectName(name).c_str());
}

BOOL ReleaseMutex(HANDLE mutex) {
    if (!sys::ReleaseMutex(mutex)) return FALSE;
    // A waiter the release woke gets the processor before this thread can ask again, so a thread that
    // releases and waits again at once does not keep taking it from the others.
    sys::SleepMs(0);
    return TRUE;
}

namespace {

// The layer's handles are objects of their own: the pseudo handles name no object to wait for (on Windows
// (HANDLE)-1 would be this process, which never ends while it waits).
bool Waitable(const HANDLE* handles, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        if (!sys::IsValid(handles[i]) || handles[i] == sys::CurrentThreadPseudo()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
    }
    return true;
}

}  // namespace

DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs) {
    if (!Waitable(&h, 1)) return WAIT_FAILED;
    return sys::WaitAny(1, &h, timeoutMs);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
    if (waitAll || count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (!Waitable(handles, count)) return WAIT_FAILED;
    return sys::WaitAny(count, handles, timeoutMs);
}

BOOL CloseHandle(HANDLE h) {
    if (!sys::CloseHandle(h)) return FALSE;
    RememberSectionSize(h, 0);   // a later object may get the same value
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options) {
    const HANDLE self = GetCurrentProcess();
    if ((sourceProcess && sourceProcess != self) || (targetProcess && targetProcess != self) || !target) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!sys::DuplicateSameAccess(source, target)) return FALSE;
    if (options & DUPLICATE_CLOSE_SOURCE) sys::CloseHandle(source);
    return TRUE;
}

HANDLE GetCurrentProcess() { return sys::CurrentProcessPseudo(); }
HANDLE GetCurrentThread() { return sys::CurrentThreadPseudo(); }

HANDLE CreateThread(const void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, void* context, DWORD flags,
                    DWORD* threadId) {
    if (flags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint32_t id = 0;
    HANDLE h = sys::StartThread(start, context, &id);
    if (h && threadId) *threadId = id;
    return h;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
    uint32_t code = 0;
    if (!exitCode || !sys::ThreadExitCode(thread, &code)) return FALSE;
    *exitCode = code;
    return TRUE;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) { return sys::TerminateThread(thread, exitCode); }

DWORD GetCurrentThreadId() { return sys::CurrentThreadId(); }
DWORD GetCurrentProcessId() { return sys::CurrentProcessId(); }

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (sys::PostThreadMessage(threadId, msg, wParam, lParam)) return TRUE;
    // A thread without a queue (or no thread at all): some implementations say "bad parameter".
    if (GetLastError() == ERROR_INVALID_PARAMETER) SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
}

void PostQuitMessage(int exitCode) { sys::PostQuitMessage(exitCode); }

namespace {
void ToMsg(const sys::Message& m, MSG* out) {
    out->hwnd = m.hwnd;
    out->message = m.message;
    out->wParam = m.wParam;
    out->lParam = m.lParam;
    out->time = m.time;
}
}  // namespace

BOOL PeekMessageW(MSG* msg, HANDLE hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) {
    sys::Message m;
    if (!msg || !sys::PeekMessage(&m, hwnd, filterMin, filterMax, removeMsg)) return FALSE;
    ToMsg(m, msg);
    return TRUE;
}

BOOL GetMessageW(MSG* msg, HANDLE hwnd, UINT filterMin, UINT filterMax) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    sys::Message m;
    int r = sys::GetMessage(&m, hwnd, filterMin, filterMax);
    if (r != -1) ToMsg(m, msg);
    return r;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs, DWORD wakeMask) {
    if (waitAll || count > MAXIMUM_WAIT_OBJECTS - 1 || (count && !handles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (!Waitable(handles, count)) return WAIT_FAILED;
    return sys::WaitAnyOrMessage(count, handles, timeoutMs, wakeMask);
}

UINT_PTR SetTimer(HANDLE hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
    return sys::SetTimer(hwnd, id, elapseMs);
}

BOOL KillTimer(HANDLE hwnd, UINT_PTR id) { return sys::KillTimer(hwnd, id); }

namespace {

// The sizes of the sections this process made: the system rounds a section up to whole pages, and some
// implementations report the rounded size.
std::mutex g_sizesMutex;
std::map<HANDLE, uint64_t>& SectionSizes() {
    static auto* sizes = new std::map<HANDLE, uint64_t>();   // never destroyed: usable during exit
    return *sizes;
}

void RememberSectionSize(HANDLE h, uint64_t size) {
    std::lock_guard<std::mutex> lock(g_sizesMutex);
    if (size) {
        SectionSizes()[h] = size;
    } else {
        SectionSizes().erase(h);
    }
}

bool KnownSectionSize(HANDLE h, uint64_t* size) {
    {
        std::lock_guard<std::mutex> lock(g_sizesMutex);
        auto it = SectionSizes().find(h);
        if (it != SectionSizes().end()) {
            *size = it->second;
            return true;
        }
    }
    return sys::SectionSize(h, size);
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE file, const void* security, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCWSTR name) {
    if (file != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    bool existed = false;
    HANDLE h = sys::CreateSection(protect, sizeHigh, sizeLow, name ? ObjectName(name).c_str() : nullptr, &existed);
    if (h) {
        RememberSectionSize(h, existed ? 0 : (uint64_t(sizeHigh) << 32) | sizeLow);
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    }
    return h;
}

HANDLE OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return sys::OpenSection(access, ObjectName(name).c_str());
}

namespace {

// A view keeps its section, name included, as long as it is mapped (the system keeps the memory but lets
// the name go with the last handle): each view holds a handle of its own.
std::mutex g_viewsMutex;
std::map<const void*, HANDLE>& Views() {
    static auto* views = new std::map<const void*, HANDLE>();   // never destroyed: usable during exit
    return *views;
}

}  // namespace

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t bytes) {
    // Views end where the section ends, not at the end of its last page.
    uint64_t size = 0;
    const uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
    if (bytes && KnownSectionSize(mapping, &size) && (offset > size || bytes > size - offset)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE keep = nullptr;
    if (!sys::DuplicateSameAccess(mapping, &keep)) return nullptr;
    void* view = sys::MapView(mapping, access, offsetHigh, offsetLow, bytes);
    if (!view) {
        const DWORD err = GetLastError();
        sys::CloseHandle(keep);
        SetLastError(err);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_viewsMutex);
    Views()[view] = keep;
    return view;
}

BOOL UnmapViewOfFile(const void* view) {
    if (!sys::UnmapView(view)) return FALSE;
    std::lock_guard<std::mutex> lock(g_viewsMutex);
    auto it = Views().find(view);
    if (it != Views().end()) {
        sys::CloseHandle(it->second);
        Views().erase(it);
    }
    return TRUE;
}

namespace kivo::platform {

// Descriptor-based waits and message sources belong to POSIX systems; Windows code waits on handles.
HANDLE CreateFdHandle(int fd, bool closeFd) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

BOOL PostQueueMessage(DWORD threadId, const MSG& msg) {
    if (msg.hwnd) {   // a window's message goes through the window layer
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return PostThreadMessageW(threadId, msg.message, msg.wParam, msg.lParam);
}

bool AddMessageSource(int fd, std::function<void()> onReadable) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

void RemoveMessageSource(int fd) {}

int MessageQueueFd() {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
}

}  // namespace kivo::platform
