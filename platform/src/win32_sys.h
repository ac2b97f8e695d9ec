// The Windows system calls the Win32 implementation of the layer uses, behind plain C++ types.
//
// The layer's public headers declare their own Win32-shaped types and functions (DWORD as uint32_t, WCHAR
// as char16_t, GetLocalTime, CreateEventW ...), which cannot share a translation unit with <windows.h>.
// So the *_win32.cpp sources implement the layer against this header, and win32_sys.cpp alone includes
// <windows.h>. Every call here is a thin forward: handles are the system's own, strings are UTF-16
// (char16_t and wchar_t are the same width on Windows), and a failure leaves the system's last-error code,
// read with LastError() (which is already a Win32 code: nothing to translate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::platform::sys {

using Handle = void*;

uint32_t LastError();
void SetLastErrorCode(uint32_t code);
bool CloseHandle(Handle h);
inline bool IsValid(Handle h) { return h != nullptr && h != reinterpret_cast<Handle>(intptr_t(-1)); }

// ---- Files ----
enum class Disposition { kOpenExisting, kOpenAlways, kCreateAlways };
// A file opened for reading (write false) or reading and appending; shared for reading, writing and
// deleting with other openers, as the POSIX build behaves. Invalid handle on failure.
Handle OpenFile(const char16_t* path, bool write, Disposition disposition);
bool IsRegularFile(Handle file);   // a disk file (not a pipe, console or device)
bool ReadAt(Handle file, uint64_t offset, void* buf, uint32_t n, uint32_t* got);
bool AppendTo(Handle file, const void* data, uint32_t n, uint32_t* written);
bool FileSize(Handle file, uint64_t* size);
bool SetFileLength(Handle file, uint64_t length);
bool FlushFile(Handle file);
// The file's exclusive lock without waiting, on a byte far past any data (so that others' reads and
// appends never meet it): true when taken; false with the last error (33 while another handle holds it).
bool TryLockFileExclusive(Handle file);

enum class PathKind { kMissing, kFile, kDirectory };
PathKind KindOf(const char16_t* path);   // kMissing also when it cannot be looked at (LastError tells)
bool FileSizeByPath(const char16_t* path, uint64_t* size);
bool CreateDir(const char16_t* path);
bool DeleteFile(const char16_t* path);
bool RemoveDir(const char16_t* path);
bool MoveReplacing(const char16_t* from, const char16_t* to);
struct FolderEntry {
    std::u16string name;
    bool isDirectory;
};
bool ListFolder(const char16_t* path, std::vector<FolderEntry>* entries);   // without "." and ".."

// ---- Clock ----
// The eight fields of a SYSTEMTIME in their order (year, month, day of week, day, hour, minute, second,
// millisecond).
void LocalTimeNow(uint16_t fields[8]);
void UtcTimeNow(uint16_t fields[8]);
uint64_t TickCount64();
void SleepMs(uint32_t ms);

// ---- Machine ----
std::u16string CommonAppDataFolder();   // the common application data folder ("" when unknown)
std::u16string ProgramFilesFolder();
std::u16string TempFolder();            // with a trailing separator
bool OsVersion(uint32_t* major, uint32_t* minor);   // the version the kernel reports
uint32_t CurrentProcessId();
// When a running process was started (100-ns units); false when no process of that id runs.
bool ProcessStartTime(uint32_t pid, uint64_t* started);
uint32_t CurrentThreadId();
std::u16string ModuleFileName();   // the running executable

// ---- Kernel objects ----
Handle CreateEvent(bool manualReset, bool initialState);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);
// A mutex; named ones are machine-wide (the name as given, e.g. "Global\X"). *existed tells whether
// a named one existed already.
Handle CreateMutex(bool initialOwner, const char16_t* name, bool* existed);
Handle OpenMutex(const char16_t* name);
bool ReleaseMutex(Handle mutex);
// WaitForMultipleObjects, any one; the result as the system gives it.
uint32_t WaitAny(uint32_t count, const Handle* handles, uint32_t timeoutMs);
// MsgWaitForMultipleObjects with the given queue-status mask.
uint32_t WaitAnyOrMessage(uint32_t count, const Handle* handles, uint32_t timeoutMs, uint32_t wakeMask);
bool DuplicateSameAccess(Handle source, Handle* target);
Handle CurrentProcessPseudo();
Handle CurrentThreadPseudo();
Handle StartThread(uint32_t (*start)(void*), void* context, uint32_t* threadId);
bool ThreadExitCode(Handle thread, uint32_t* code);
bool TerminateThread(Handle thread, uint32_t code);

// ---- Thread message queues and timers ----
struct Message {
    void* hwnd;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    uint32_t time;
};
bool PostThreadMessage(uint32_t threadId, uint32_t msg, uintptr_t wParam, intptr_t lParam);
void PostQuitMessage(int exitCode);
bool PeekMessage(Message* msg, void* hwnd, uint32_t filterMin, uint32_t filterMax, uint32_t removeMsg);
int GetMessage(Message* msg, void* hwnd, uint32_t filterMin, uint32_t filterMax);
uintptr_t SetTimer(void* hwnd, uintptr_t id, uint32_t elapseMs);
bool KillTimer(void* hwnd, uintptr_t id);

// ---- Shared sections ----
Handle CreateSection(uint32_t protect, uint32_t sizeHigh, uint32_t sizeLow, const char16_t* name, bool* existed);
Handle OpenSection(uint32_t access, const char16_t* name);
void* MapView(Handle section, uint32_t access, uint32_t offsetHigh, uint32_t offsetLow, size_t bytes);
bool UnmapView(const void* view);
// The size a section was made with; false when the system does not say.
bool SectionSize(Handle section, uint64_t* size);

// ---- Registry (the system's own API; keys are its HKEYs, predefined ones included) ----
int32_t RegOpenKey(void* key, const char16_t* subKey, uint32_t access, void** result);
int32_t RegCreateKey(void* key, const char16_t* subKey, uint32_t access, void** result, uint32_t* disposition);
int32_t RegCloseKey(void* key);
int32_t RegQueryValue(void* key, const char16_t* name, uint32_t* type, uint8_t* data, uint32_t* size);
int32_t RegSetValue(void* key, const char16_t* name, uint32_t type, const uint8_t* data, uint32_t size);
int32_t RegDeleteValue(void* key, const char16_t* name);
int32_t RegDeleteKey(void* key, const char16_t* subKey);
int32_t RegDeleteTree(void* key, const char16_t* subKey);
int32_t RegEnumKey(void* key, uint32_t index, char16_t* name, uint32_t* nameLen, uint64_t* lastWrite);
int32_t RegEnumValue(void* key, uint32_t index, char16_t* name, uint32_t* nameLen, uint32_t* type, uint8_t* data,
                     uint32_t* dataSize);
struct RegKeyInfo {
    uint32_t subKeys, maxSubKeyLen, values, maxValueNameLen, maxValueLen;
    uint64_t lastWrite;
};
int32_t RegQueryInfo(void* key, RegKeyInfo* info);
int32_t RegNotify(void* key, bool watchSubtree, uint32_t filter, Handle event);
// The access rights a handle was opened with.
bool GrantedAccess(Handle h, uint32_t* access);
// The key's full name in the kernel's namespace ("\REGISTRY\MACHINE\SOFTWARE\X", stored case).
int32_t RegFullName(void* key, std::u16string* name);
// Lets the built-in Users group read and write the key and everything created below it.
int32_t RegGrantUsers(void* key);
// The registry's order of names: compared as upper case, code unit by code unit. <0, 0, >0.
int CompareNamesNoCase(const std::u16string& a, const std::u16string& b);

}  // namespace kivo::platform::sys
