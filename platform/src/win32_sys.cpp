// The one source of the layer that includes <windows.h> (see win32_sys.h).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <sddl.h>
#include <shlobj.h>
#include <winternl.h>

// The character-width macros of <windows.h> would rename this file's own functions.
#undef CreateEvent
#undef CreateMutex
#undef DeleteFile
#undef GetMessage
#undef OpenMutex
#undef PeekMessage
#undef PostThreadMessage
#undef RegCreateKey
#undef RegDeleteKey
#undef RegDeleteTree
#undef RegDeleteValue
#undef RegEnumKey
#undef RegEnumValue
#undef RegOpenKey
#undef RegQueryValue
#undef RegSetValue

#include <cstring>

#include "win32_sys.h"

namespace kivo::platform::sys {
namespace {

// Reinterprets the pointer only, so strings reach the wide-character calls without copying; the
// pointer still names the caller's buffer.
const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
wchar_t* W(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }

// Joins the two 32-bit halves of a FILETIME into one 64-bit count, high half first: high 1 and low
// 5 give 0x100000005, which is 4294967301.
uint64_t U64(const FILETIME& ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// Copies in SYSTEMTIME order, so the caller's array must hold at least eight entries.
void Fields(const SYSTEMTIME& st, uint16_t f[8]) {
    f[0] = st.wYear;
    f[1] = st.wMonth;
    f[2] = st.wDayOfWeek;
    f[3] = st.wDay;
    f[4] = st.wHour;
    f[5] = st.wMinute;
    f[6] = st.wSecond;
    f[7] = st.wMilliseconds;
}

// Registry keys travel through the header as void*, so predefined keys such as HKEY_LOCAL_MACHINE
// pass through this cast unchanged.
HKEY K(void* key) { return static_cast<HKEY>(key); }

}  // namespace

// The last-error code is per thread and is overwritten by later system calls, so read it right
// after the call that failed.
uint32_t LastError() { return ::GetLastError(); }
void SetLastErrorCode(uint32_t code) { ::SetLastError(code); }
bool CloseHandle(Handle h) { return ::CloseHandle(h) != FALSE; }

// ---- Files ----

Handle OpenFile(const char16_t* path, bool write, Disposition disposition) {
    // Writing needs FILE_WRITE_DATA as well, for cutting the file; appends say "at the end" each time.
    const DWORD access = write ? (GENERIC_READ | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES) : GENERIC_READ;
    // Any disposition other than the first two becomes CREATE_ALWAYS, which empties a file that
    // already exists.
    const DWORD how = disposition == Disposition::kOpenExisting ? OPEN_EXISTING
                      : disposition == Disposition::kOpenAlways ? OPEN_ALWAYS
                                                                : CREATE_ALWAYS;
    // Null security attributes make the handle non-inheritable; without FILE_FLAG_OVERLAPPED the
    // handle is synchronous, so the OVERLAPPED blocks below only carry offsets and every call
    // blocks until done.
    return ::CreateFileW(W(path), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, how,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A failed GetFileType returns FILE_TYPE_UNKNOWN, so an unusable handle also reads as not regular.
bool IsRegularFile(Handle file) { return ::GetFileType(file) == FILE_TYPE_DISK; }

bool ReadAt(Handle file, uint64_t offset, void* buf, uint32_t n, uint32_t* got) {
    OVERLAPPED ov = {};
    // Splits the 64-bit offset across the two fields: offset 0x100000010 gives Offset 0x10 and
    // OffsetHigh 1.
    ov.Offset = DWORD(offset & 0xFFFFFFFFu);
    ov.OffsetHigh = DWORD(offset >> 32);
    DWORD done = 0;
    BOOL ok = ::ReadFile(file, buf, n, &done, &ov);
    *got = done;
    // A read that starts at or past the end fails with ERROR_HANDLE_EOF; it is turned into success
    // with zero bytes, so callers see the end of the file as got == 0, as with pread.
    if (!ok && ::GetLastError() == ERROR_HANDLE_EOF) {
        *got = 0;
        return true;
    }
    return ok != FALSE;
}

// *written is set even when the write fails, to the bytes the system reports as done.
bool AppendTo(Handle file, const void* data, uint32_t n, uint32_t* written) {
    // Both offset halves all ones: the write lands at the end of the file, as O_APPEND does.
    OVERLAPPED ov = {};
    ov.Offset = 0xFFFFFFFFu;
    ov.OffsetHigh = 0xFFFFFFFFu;
    DWORD done = 0;
    BOOL ok = ::WriteFile(file, data, n, &done, &ov);
    *written = done;
    return ok != FALSE;
}

// *size is left untouched on failure.
bool FileSize(Handle file, uint64_t* size) {
    LARGE_INTEGER li;
    if (!::GetFileSizeEx(file, &li)) return false;
    *size = uint64_t(li.QuadPart);
    return true;
}

// Moves the end of the file to length, cutting or extending it; the handle needs FILE_WRITE_DATA,
// which OpenFile grants only when write is true.
bool SetFileLength(Handle file, uint64_t length) {
    FILE_END_OF_FILE_INFO info;
    info.EndOfFile.QuadPart = LONGLONG(length);
    return ::SetFileInformationByHandle(file, FileEndOfFileInfo, &info, sizeof info) != FALSE;
}

bool FlushFile(Handle file) { return ::FlushFileBuffers(file) != FALSE; }

// Locks one byte at offset 0xFFFFFFFFFFFFFFFE; nothing here unlocks it, so it stays held until the
// handle is closed or the process ends.
bool TryLockFileExclusive(Handle file) {
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFEu;
    at.OffsetHigh = 0xFFFFFFFFu;
    return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != FALSE;
}

// Anything without the directory bit, devices and reparse points included, counts as kFile.
PathKind KindOf(const char16_t* path) {
    DWORD a = ::GetFileAttributesW(W(path));
    if (a == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::kDirectory : PathKind::kFile;
}

// Reads the size from the directory entry without opening the file, so files other openers hold
// stay readable this way.
bool FileSizeByPath(const char16_t* path, uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(W(path), GetFileExInfoStandard, &data)) return false;
    // A directory is refused with ERROR_ACCESS_DENIED as the last error, so callers can tell it
    // apart from a missing path.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    *size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

// Creates only the last component: a missing parent fails with ERROR_PATH_NOT_FOUND and an
// existing path with ERROR_ALREADY_EXISTS.
bool CreateDir(const char16_t* path) { return ::CreateDirectoryW(W(path), nullptr) != FALSE; }
bool DeleteFile(const char16_t* path) { return ::DeleteFileW(W(path)) != FALSE; }
// Removes only an empty directory.
bool RemoveDir(const char16_t* path) { return ::RemoveDirectoryW(W(path)) != FALSE; }
// Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of copying.
bool MoveReplacing(const char16_t* from, const char16_t* to) {
    return ::MoveFileExW(W(from), W(to), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

// Appends to entries without clearing them, and entries found before a failure stay there.
bool ListFolder(const char16_t* path, std::vector<FolderEntry>* entries) {
    std::u16string pattern(path);
    // "C:\data" becomes "C:\data\*" while "C:\data\" keeps its separator; an empty path gives "*",
    // which lists the current directory.
    if (!pattern.empty() && pattern.back() != u'\\' && pattern.back() != u'/') pattern += u'\\';
    pattern += u'*';
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileW(W(pattern.c_str()), &fd);
    // Any other failure, such as ERROR_PATH_NOT_FOUND for a missing folder, returns false with the
    // last error left as set.
    if (h == INVALID_HANDLE_VALUE) {
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;   // an empty folder (no "." on some file systems)
    }
    // A do-while, because FindFirstFileW has already filled fd with the first entry.
    do {
        std::u16string name(reinterpret_cast<const char16_t*>(fd.cFileName));
        // Inside a do-while, continue still goes to the condition, so FindNextFileW runs for the
        // skipped names too.
        if (name == u"." || name == u"..") continue;
        entries->push_back({std::move(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (::FindNextFileW(h, &fd));
    // Read before FindClose can overwrite it; ERROR_NO_MORE_FILES is the normal end of the
    // listing.
    DWORD err = ::GetLastError();
    ::FindClose(h);
    if (err != ERROR_NO_MORE_FILES) {
        ::SetLastError(err);
        return false;
    }
    return true;
}

// ---- Clock ----

void LocalTimeNow(uint16_t fields[8]) {
    // Local time follows the machine's time zone and daylight saving.
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    Fields(st, fields);
}

// Coordinated universal time, free of the time zone.
void UtcTimeNow(uint16_t fields[8]) {
    SYSTEMTIME st;
    ::GetSystemTime(&st);
    Fields(st, fields);
}

// Milliseconds since the system started; being 64-bit it does not wrap after about 49.7 days as
// GetTickCount does.
uint64_t TickCount64() { return ::GetTickCount64(); }
// Sleep(0) gives up the rest of the time slice.
void SleepMs(uint32_t ms) { ::Sleep(ms); }

// ---- Machine ----

std::u16string CommonAppDataFolder() {
    // SHGetFolderPathW writes into a MAX_PATH buffer; any result but S_OK, S_FALSE included, gives
    // the empty string.
    wchar_t buf[MAX_PATH] = {};
    if (::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(buf));
}

std::u16string ProgramFilesFolder() {
    wchar_t buf[MAX_PATH] = {};
    if (::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(buf));
}

// GetTempPathW returns the length without the terminator when the path fits, or the size needed
// when it does not, or 0 on failure.
std::u16string TempFolder() {
    wchar_t buf[MAX_PATH + 1] = {};
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    // A length above MAX_PATH means the buffer was too small, so the result is empty; a length of
    // 0 also gives "".
    return std::u16string(reinterpret_cast<const char16_t*>(buf), n <= MAX_PATH ? n : 0);
}

bool OsVersion(uint32_t* major, uint32_t* minor) {
    // The kernel's own answer: GetVersionEx is bent by the program's manifest.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    // ntdll.dll is mapped into every Win32 process, so looking it up needs no LoadLibrary and no
    // FreeLibrary.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return false;
    // Goes through void* to turn the FARPROC into the wanted function-pointer type.
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    if (!fn) return false;
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
    // A status of 0 is STATUS_SUCCESS; anything else leaves *major and *minor untouched.
    if (fn(&info) != 0) return false;
    *major = info.dwMajorVersion;
    *minor = info.dwMinorVersion;
    return true;
}

uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

bool ProcessStartTime(uint32_t pid, uint64_t* started) {
    // Fails for an id no process has, and also when access is refused.
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return false;
    FILETIME created, exited, kernel, user;
    DWORD code = 0;
    // An exited process whose object is still held open can still be opened, so its exit code must
    // still be STILL_ACTIVE for it to count as running.
    const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE &&
                         ::GetProcessTimes(h, &created, &exited, &kernel, &user);
    ::CloseHandle(h);
    // The FILETIME creation time, counted in 100-ns intervals since 1601 UTC.
    if (running) *started = U64(created);
    return running;
}
uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

std::u16string ModuleFileName() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        // A path that does not fit is cut short and n equals the buffer size, so only n below the
        // size proves the whole path; the buffer then doubles, 260 to 520 to 1040, and the call is
        // repeated.
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return std::u16string(reinterpret_cast<const char16_t*>(buf.data()), n);
        buf.resize(buf.size() * 2);
    }
}

// ---- Kernel objects ----

Handle CreateEvent(bool manualReset, bool initialState) {
    // Unnamed, with default security and a handle that is not inherited.
    return ::CreateEventW(nullptr, manualReset, initialState, nullptr);
}
bool SetEvent(Handle event) { return ::SetEvent(event) != FALSE; }
bool ResetEvent(Handle event) { return ::ResetEvent(event) != FALSE; }

Handle CreateMutex(bool initialOwner, const char16_t* name, bool* existed) {
    HANDLE h = ::CreateMutexW(nullptr, initialOwner, name ? W(name) : nullptr);
    // Read at once: a named mutex that already exists still yields a valid handle, and
    // ERROR_ALREADY_EXISTS is the only sign of it.
    DWORD err = ::GetLastError();
    // The handle is tested as well, since after a failure err holds the failure, not
    // ERROR_ALREADY_EXISTS.
    if (existed) *existed = h && err == ERROR_ALREADY_EXISTS;
    return h;
}

Handle OpenMutex(const char16_t* name) { return ::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, W(name)); }
// Fails unless the calling thread owns the mutex.
bool ReleaseMutex(Handle mutex) { return ::ReleaseMutex(mutex) != FALSE; }

// The result is WAIT_OBJECT_0 plus the index of the lowest signaled handle, WAIT_ABANDONED_0 plus
// an index, WAIT_TIMEOUT or WAIT_FAILED; count may not exceed MAXIMUM_WAIT_OBJECTS.
uint32_t WaitAny(uint32_t count, const Handle* handles, uint32_t timeoutMs) {
    return ::WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
}

// The value WAIT_OBJECT_0 + count means a message, not a handle, ended the wait: with two handles,
// 2.
uint32_t WaitAnyOrMessage(uint32_t count, const Handle* handles, uint32_t timeoutMs, uint32_t wakeMask) {
    // MWMO_INPUTAVAILABLE: a message already waiting in the queue counts, not only one that arrived since
    // the last look.
    return ::MsgWaitForMultipleObjectsEx(count, handles, timeoutMs, wakeMask, MWMO_INPUTAVAILABLE);
}

// The copy is not inheritable; a pseudo handle given as source becomes a real one that other
// threads can use.
bool DuplicateSameAccess(Handle source, Handle* target) {
    HANDLE self = ::GetCurrentProcess();
    return ::DuplicateHandle(self, source, self, target, 0, FALSE, DUPLICATE_SAME_ACCESS) != FALSE;
}

// Pseudo handles need no closing and stand for whichever process or thread uses them.
Handle CurrentProcessPseudo() { return ::GetCurrentProcess(); }
Handle CurrentThreadPseudo() { return ::GetCurrentThread(); }

Handle StartThread(uint32_t (*start)(void*), void* context, uint32_t* threadId) {
    DWORD id = 0;
    // The thread starts at once (flags 0) with the default stack size; threadId is optional.
    HANDLE h = ::CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(start), context, 0, &id);
    if (threadId) *threadId = id;
    return h;
}

// For a thread still running the code reads STILL_ACTIVE.
bool ThreadExitCode(Handle thread, uint32_t* code) {
    DWORD c = 0;
    if (!::GetExitCodeThread(thread, &c)) return false;
    *code = c;
    return true;
}

bool TerminateThread(Handle thread, uint32_t code) { return ::TerminateThread(thread, code) != FALSE; }

// ---- Thread message queues and timers ----

bool PostThreadMessage(uint32_t threadId, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    // Fails when the target thread has no message queue yet.
    return ::PostThreadMessageW(threadId, msg, wParam, lParam) != FALSE;
}

// Sets a quit flag, so GetMessage returns 0 once the queue has been emptied.
void PostQuitMessage(int exitCode) { ::PostQuitMessage(exitCode); }

namespace {
// The message's cursor point is not copied; Message has no field for it.
void FromMsg(const MSG& m, Message* out) {
    out->hwnd = m.hwnd;
    out->message = m.message;
    out->wParam = m.wParam;
    out->lParam = m.lParam;
    out->time = m.time;
}
}  // namespace

// removeMsg passes PM_REMOVE or PM_NOREMOVE straight through; false means no message in the filter
// range was waiting.
bool PeekMessage(Message* msg, void* hwnd, uint32_t filterMin, uint32_t filterMax, uint32_t removeMsg) {
    MSG m;
    if (!::PeekMessageW(&m, static_cast<HWND>(hwnd), filterMin, filterMax, removeMsg)) return false;
    FromMsg(m, msg);
    return true;
}

int GetMessage(Message* msg, void* hwnd, uint32_t filterMin, uint32_t filterMax) {
    MSG m;
    BOOL r = ::GetMessageW(&m, static_cast<HWND>(hwnd), filterMin, filterMax);
    // GetMessageW returns 0 for WM_QUIT with the message filled, so it is copied for 0 as well; on
    // -1 *msg stays untouched.
    if (r != -1) FromMsg(m, msg);
    return r;
}

// With hwnd null the id is ignored and the system returns a new one; with no callback, WM_TIMER
// goes to the calling thread's queue. 0 means failure.
uintptr_t SetTimer(void* hwnd, uintptr_t id, uint32_t elapseMs) {
    return ::SetTimer(static_cast<HWND>(hwnd), id, elapseMs, nullptr);
}

// For a thread timer, id must be the value SetTimer returned.
bool KillTimer(void* hwnd, uintptr_t id) { return ::KillTimer(static_cast<HWND>(hwnd), id) != FALSE; }

// ---- Shared sections ----

Handle CreateSection(uint32_t protect, uint32_t sizeHigh, uint32_t sizeLow, const char16_t* name, bool* existed) {
    // INVALID_HANDLE_VALUE backs the section with the paging file; the size comes in halves, so 5
    // GiB is sizeHigh 1 and sizeLow 0x40000000.
    HANDLE h = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, protect, sizeHigh, sizeLow, name ? W(name) : nullptr);
    DWORD err = ::GetLastError();
    // Opening an existing section keeps the size it was made with, which SectionSize can report.
    if (existed) *existed = h && err == ERROR_ALREADY_EXISTS;
    return h;
}

Handle OpenSection(uint32_t access, const char16_t* name) { return ::OpenFileMappingW(access, FALSE, W(name)); }

// bytes 0 maps to the end of the section; the offset must be a multiple of the allocation
// granularity.
void* MapView(Handle section, uint32_t access, uint32_t offsetHigh, uint32_t offsetLow, size_t bytes) {
    return ::MapViewOfFile(section, access, offsetHigh, offsetLow, bytes);
}

bool UnmapView(const void* view) { return ::UnmapViewOfFile(view) != FALSE; }

bool SectionSize(Handle section, uint64_t* size) {
    // NtQuerySection with SectionBasicInformation (0): base address, attributes, then the size.
    struct BasicInfo {
        void* base;
        ULONG attributes;
        LARGE_INTEGER size;
    } info = {};
    using NtQuerySectionFn = LONG(NTAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);
    // Static, so the lookup runs once per process on the first call; if the export is missing,
    // every call returns false.
    static const auto fn = reinterpret_cast<NtQuerySectionFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySection")));
    if (!fn) return false;
    SIZE_T got = 0;
    if (fn(section, 0, &info, sizeof info, &got) != 0) return false;
    *size = uint64_t(info.size.QuadPart);
    return true;
}

// ---- Registry ----

int32_t RegOpenKey(void* key, const char16_t* subKey, uint32_t access, void** result) {
    HKEY out = nullptr;
    // out starts null, so *result is null when opening fails; on success the caller closes it with
    // RegCloseKey.
    LONG r = ::RegOpenKeyExW(K(key), W(subKey), 0, access, &out);
    *result = out;
    return r;
}

int32_t RegCreateKey(void* key, const char16_t* subKey, uint32_t access, void** result, uint32_t* disposition) {
    HKEY out = nullptr;
    DWORD disp = 0;
    // A non-volatile key persists across restarts; disposition reports REG_CREATED_NEW_KEY or
    // REG_OPENED_EXISTING_KEY.
    LONG r = ::RegCreateKeyExW(K(key), W(subKey), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &out, &disp);
    *result = out;
    if (disposition) *disposition = disp;
    return r;
}

int32_t RegCloseKey(void* key) { return ::RegCloseKey(K(key)); }

int32_t RegQueryValue(void* key, const char16_t* name, uint32_t* type, uint8_t* data, uint32_t* size) {
    // *size goes in as the bytes data can hold and comes out as the bytes stored or needed; a null
    // data with a size asks for the size alone, and a buffer too small gives ERROR_MORE_DATA.
    DWORD t = 0, s = size ? *size : 0;
    // A null name reads the key's default value.
    LONG r = ::RegQueryValueExW(K(key), name ? W(name) : nullptr, nullptr, &t, data, size ? &s : nullptr);
    if (type) *type = t;
    if (size) *size = s;
    return r;
}

int32_t RegSetValue(void* key, const char16_t* name, uint32_t type, const uint8_t* data, uint32_t size) {
    return ::RegSetValueExW(K(key), name ? W(name) : nullptr, 0, type, data, size);
}

int32_t RegDeleteValue(void* key, const char16_t* name) { return ::RegDeleteValueW(K(key), name ? W(name) : nullptr); }
// RegDeleteKeyW fails when the subkey has subkeys of its own; RegDeleteTreeW with a null subKey
// empties key but keeps it.
int32_t RegDeleteKey(void* key, const char16_t* subKey) { return ::RegDeleteKeyW(K(key), W(subKey)); }
int32_t RegDeleteTree(void* key, const char16_t* subKey) { return ::RegDeleteTreeW(K(key), subKey ? W(subKey) : nullptr); }

int32_t RegEnumKey(void* key, uint32_t index, char16_t* name, uint32_t* nameLen, uint64_t* lastWrite) {
    // nameLen goes in as the characters name can hold, terminator included, and comes out without
    // the terminator; ERROR_NO_MORE_ITEMS ends an enumeration.
    DWORD len = *nameLen;
    FILETIME ft = {};
    LONG r = ::RegEnumKeyExW(K(key), index, W(name), &len, nullptr, nullptr, nullptr, &ft);
    *nameLen = len;
    // ft starts zeroed, so a failed call reports lastWrite 0.
    if (lastWrite) *lastWrite = U64(ft);
    return r;
}

int32_t RegEnumValue(void* key, uint32_t index, char16_t* name, uint32_t* nameLen, uint32_t* type, uint8_t* data,
                     uint32_t* dataSize) {
    DWORD len = *nameLen, t = 0, s = dataSize ? *dataSize : 0;
    LONG r = ::RegEnumValueW(K(key), index, W(name), &len, nullptr, &t, data, dataSize ? &s : nullptr);
    *nameLen = len;
    if (type) *type = t;
    if (dataSize) *dataSize = s;
    return r;
}

int32_t RegQueryInfo(void* key, RegKeyInfo* info) {
    DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxValue = 0;
    FILETIME ft = {};
    // Name lengths are in characters without the terminator and maxValueLen is in bytes; after a
    // failure the fields read 0.
    LONG r = ::RegQueryInfoKeyW(K(key), nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName,
                                &maxValue, nullptr, &ft);
    info->subKeys = subKeys;
    info->maxSubKeyLen = maxSub;
    info->values = values;
    info->maxValueNameLen = maxName;
    info->maxValueLen = maxValue;
    info->lastWrite = U64(ft);
    return r;
}

int32_t RegNotify(void* key, bool watchSubtree, uint32_t filter, Handle event) {
    // TRUE makes the call return at once and signal event on the next change; each notice fires
    // only once, so it must be asked for again after every signal.
    return ::RegNotifyChangeKeyValue(K(key), watchSubtree, filter, event, TRUE);
}

int32_t RegFullName(void* key, std::u16string* name) {
    // NtQueryKey with KeyNameInformation (3): a ULONG length in bytes, then the name.
    using NtQueryKeyFn = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto fn = reinterpret_cast<NtQueryKeyFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryKey")));
    if (!fn) return ERROR_NOT_SUPPORTED;
    // Starts with 1024 bytes; when the name is longer, got reports the size needed, and the buffer
    // grows to it for up to four tries.
    std::vector<unsigned char> buf(1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG got = 0;
        LONG st = fn(K(key), 3, buf.data(), ULONG(buf.size()), &got);
        if (st == 0) {
            ULONG bytes = 0;
            // memcpy reads the length field without reading through a cast pointer.
            std::memcpy(&bytes, buf.data(), sizeof bytes);
            // The length is in bytes and the name has no terminator: 60 bytes make 30 UTF-16
            // units.
            name->assign(reinterpret_cast<const char16_t*>(buf.data() + sizeof(ULONG)), bytes / 2);
            return ERROR_SUCCESS;
        }
        // A failure that does not ask for more room is not about size, so retrying would not help.
        if (got <= buf.size()) return ERROR_INVALID_HANDLE;
        buf.resize(got);
    }
    return ERROR_MORE_DATA;
}

bool GrantedAccess(Handle h, uint32_t* access) {
    // NtQueryObject with ObjectBasicInformation (0): attributes, then the granted access mask.
    using NtQueryObjectFn = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto fn = reinterpret_cast<NtQueryObjectFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (!fn) return false;
    ULONG info[14] = {};
    ULONG got = 0;
    // Any nonzero status is failure and leaves *access untouched; got is not used.
    if (fn(h, 0, info, sizeof info, &got) != 0) return false;
    *access = info[1];
    return true;
}

int32_t RegGrantUsers(void* key) {
    // System and administrators keep full control; built-in users get it too, inherited below.
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The descriptor is allocated with LocalAlloc, hence LocalFree below; a failed conversion
    // returns its last error as the result.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)(A;OICI;KA;;;BU)", SDDL_REVISION_1, &sd, nullptr))
        return LONG(::GetLastError());
    // Only the DACL is replaced, the owner stays; the key handle needs WRITE_DAC.
    LONG r = ::RegSetKeySecurity(K(key), DACL_SECURITY_INFORMATION, sd);
    ::LocalFree(sd);
    return r;
}

int CompareNamesNoCase(const std::u16string& a, const std::u16string& b) {
    // TRUE ignores case; the lengths are passed, so the strings need no terminator: "Abc" against
    // "abD" compares C with D and gives -1.
    int r = ::CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), int(a.size()),
                                   reinterpret_cast<const wchar_t*>(b.data()), int(b.size()), TRUE);
    return r == CSTR_LESS_THAN ? -1 : r == CSTR_GREATER_THAN ? 1 : 0;
}

}  // namespace kivo::platform::sys
