// Kernel objects: events, named cross-process mutexes, threads, waits, thread message queues and
// thread timers, named shared sections, and system-wide cells.
//
// Every waitable object is a HANDLE closed with CloseHandle. Waits return WAIT_OBJECT_0 + i,
// WAIT_ABANDONED_0 + i (a mutex whose previous owner died holding it), WAIT_TIMEOUT or WAIT_FAILED.
// Named objects live in R/run/kivo. Names starting with "Local\" (and the single-instance names
// "KIVOViewerTool_MW_Mutex" and "KIVOViewerTool_AP_Mutex") are kept per login session of the calling
// process (session.h); all other names, "Global\" or unprefixed, are one namespace per machine root. Names are case-sensitive, at most 260
// characters, and may hold any character (they are encoded into one file name that never leaves its
// folder). A named object exists while some process has a handle (or a view) of it; the files and
// folders are created so that root and ordinary users share them. Any thread may use any handle.
// Handles are not inherited by fork(): a child opens its own objects.
#pragma once

#include "kivo/platform/types.h"

#define MAXIMUM_WAIT_OBJECTS 64u

#define SYNCHRONIZE 0x00100000u
#define MUTEX_ALL_ACCESS 0x1F0001u
#define EVENT_ALL_ACCESS 0x1F0003u

// Events are process-local (name must be null, else 50).
HANDLE CreateEventW(const void* security, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Named mutexes are cross-process (name required for sharing; null gives a process-local mutex).
// Recursive for the owning thread; released when the owner process dies or the owner thread ends (the
// next owner then sees WAIT_ABANDONED_0). CreateMutexW sets last error 183 when the name already
// existed (initialOwner is then ignored); OpenMutexW fails with 2 when nobody has it open. A mutex
// released while others wait is left to them for a moment (at most 50 ms), so a thread that releases
// and waits again at once cannot starve other waiters.
HANDLE CreateMutexW(const void* security, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);   // FALSE with last error 288 when the caller does not own it

DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs);
// Wait for any (waitAll must be FALSE; TRUE fails with 87). The lowest signalled index wins.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs);
BOOL CloseHandle(HANDLE h);
// Within this process only: both process handles must be null or GetCurrentProcess(). Duplicating
// GetCurrentThread() gives a real handle of the calling thread.
#define DUPLICATE_CLOSE_SOURCE 0x1u
#define DUPLICATE_SAME_ACCESS 0x2u
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options);
HANDLE GetCurrentProcess();   // pseudo handle (HANDLE)-1
HANDLE GetCurrentThread();    // pseudo handle (HANDLE)-2

DWORD GetLastError();
void SetLastError(DWORD code);

// Threads. The handle is signalled when the thread ends. The id is the kernel thread id.
// flags: CREATE_SUSPENDED is not supported (fails with 50); other bits are ignored.
#define CREATE_SUSPENDED 0x4u
typedef DWORD (*LPTHREAD_START_ROUTINE)(void* context);
HANDLE CreateThread(const void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, void* context,
                    DWORD flags, DWORD* threadId);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);   // 259 (STILL_ACTIVE) while running
#define STILL_ACTIVE 259u
// No forcible termination on Linux: the thread is detached and left to finish; its handle is signalled
// with the given code. Returns TRUE.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// Thread message queues (created on a thread's first PeekMessageW/GetMessageW/MsgWaitForMultipleObjects).
#define WM_NULL 0x0000u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u
#define PM_NOREMOVE 0x0u
#define PM_REMOVE 0x1u
#define PM_NOYIELD 0x2u
#define QS_ALLINPUT 0x04FFu
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_ALLPOSTMESSAGE 0x0100u

typedef struct tagMSG {
    HANDLE hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
} MSG;

// FALSE with last error 1444 (invalid thread id) when the thread has no queue, 1816 when it holds
// 10000 unread messages. Messages are retrieved in posting order.
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// Marks the calling thread's queue: WM_QUIT (wParam = exitCode) is retrieved once no posted message
// matching the filter is left.
void PostQuitMessage(int exitCode);
// Retrieval order: posted messages (oldest first), then WM_QUIT, then WM_TIMER of due timers (at most
// one pending WM_TIMER per timer). hwnd null = every message of the thread, (HANDLE)-1 = messages
// without a window only, else that window's. filterMin = filterMax = 0 means no filter.
BOOL PeekMessageW(MSG* msg, HANDLE hwnd, UINT filterMin, UINT filterMax, UINT removeMsg);
// Blocks; returns 0 for WM_QUIT, else non-zero.
BOOL GetMessageW(MSG* msg, HANDLE hwnd, UINT filterMin, UINT filterMax);
// WAIT_OBJECT_0 + count when a message (or due timer) is waiting in the calling thread's queue.
// The handles are checked first (lowest signalled index wins). wakeMask: QS_TIMER wakes for due timers,
// QS_POSTMESSAGE / QS_ALLPOSTMESSAGE for posted messages (and WM_QUIT), QS_ALLINPUT for both.
// Unlike Windows the test is "is such a message waiting", not "has one arrived since the last look",
// so a message left in the queue makes the next call return at once. waitAll must be FALSE.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs,
                                DWORD wakeMask);
// Timers: post WM_TIMER (hwnd, wParam = the timer id, lParam = proc) to the calling thread's queue every
// elapse ms (clamped to 10 .. 0x7FFFFFFF). With a null hwnd an id naming an existing timer of the
// calling thread resets that timer, any other id is replaced by a fresh one; with a window the id is
// kept. Returns the timer id (non-zero), 0 on failure. The proc is not called by this layer.
// KillTimer works on the calling thread's timers and drops a pending WM_TIMER of that timer.
typedef void (*TIMERPROC)(HANDLE, UINT, UINT_PTR, DWORD);
UINT_PTR SetTimer(HANDLE hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
BOOL KillTimer(HANDLE hwnd, UINT_PTR id);

// Named shared sections (pagefile-backed: file == INVALID_HANDLE_VALUE, else 50). Last error 183 when
// the section already existed (some process still has a handle or a view of it). The content starts
// zeroed. Sizes are not rounded; MapViewOfFile with bytes 0 maps the whole section, offsets must be
// multiples of the page size. A view keeps its section alive after its handle is closed.
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define FILE_MAP_ALL_ACCESS 0xF001Fu
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_WRITE 0x0002u
HANDLE CreateFileMappingW(HANDLE file, const void* security, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCWSTR name);
HANDLE OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name);
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t bytes);
BOOL UnmapViewOfFile(const void* view);

#ifdef __cplusplus
#include <functional>
#include <string_view>

namespace kivo::platform {

// ---- Extensions for the other facilities of the layer ----

// A handle that is signalled while fd is readable (level triggered; waits do not consume anything).
// With closeFd the fd is closed by CloseHandle of the last handle. Null with last error on failure.
HANDLE CreateFdHandle(int fd, bool closeFd);
// PostThreadMessageW keeping msg.hwnd (message, wParam, lParam; time is set here). Same results.
BOOL PostQueueMessage(DWORD threadId, const MSG& msg);
// Attaches fd to the calling thread's message queue (creating the queue): whenever the thread looks at
// its queue (PeekMessageW, GetMessageW, MsgWaitForMultipleObjects) and fd is readable, onReadable runs
// on that thread (it typically posts messages to it). One callback per fd; false on failure.
bool AddMessageSource(int fd, std::function<void()> onReadable);
void RemoveMessageSource(int fd);
// An fd that a toolkit's event loop can watch for the calling thread's queue (creating the queue): it is
// readable whenever a look at the queue (PeekMessageW) may find something — a posted message or WM_QUIT,
// a timer that has expired, a message source whose fd is readable — and stops being readable once the
// looks have taken what there was (a source's callback consumes what made its fd readable). The queue owns it (never close it). -1 with last error on failure.
int MessageQueueFd();

// System-wide 32-bit cells (one set per name, all 0 at first use). Each process's contribution to a
// cell is withdrawn when the process ends, crashed or not, so a claim never outlives its owner.
class SharedCells {
public:
    SharedCells() = default;
    SharedCells(const SharedCells&) = delete;
    SharedCells& operator=(const SharedCells&) = delete;
    // Opens (creating when needed) the set "name" with `count` cells (1..64). 0 or a Win32 code
    // (87 bad arguments, 1816 when 1024 instances have it open). An open set is closed first.
    // Each open instance is one contributor: two instances in one process are two claimants.
    uint32_t Open(const char* name, unsigned count);
    void Close();   // withdraws this process's contributions
    ~SharedCells();

    // Flag cells: sets the cell to 1 for this process if it is 0; returns the previous value
    // (0 = claimed now). The same process claiming twice gets 1. Also 1 when not open or on failure.
    uint32_t TryClaim(unsigned cell);
    void Release(unsigned cell);    // withdraws this process's claim
    // Counter cells: adds delta to this process's share; returns the new system-wide value.
    int32_t Add(unsigned cell, int32_t delta);
    // The current system-wide value (claims and shares of live processes only): 1 for a claimed flag
    // plus the sum of the shares. 0 when not open.
    int32_t Read(unsigned cell) const;
    // Whether a flag cell is claimed by a live process (this one included), without adding the shares:
    // one look where Read makes one per contributor.
    bool IsClaimed(unsigned cell) const;

private:
    struct Impl;
    Impl* impl_ = nullptr;
};

// An exclusive claim by name that only the claiming account can reach: a file of its own below
// R/run/kivo/claims, readable and writable by its owner alone, so no other user can open, hold or wait
// on it. Another account's object found under the name (a stand-in put there while nobody held it) is
// removed where the caller may (root may in the shared folder) and the file made anew. The claim goes
// with Release, the destructor, or the end of the process.
class PrivateClaim {
public:
    PrivateClaim() = default;
    PrivateClaim(const PrivateClaim&) = delete;
    PrivateClaim& operator=(const PrivateClaim&) = delete;
    ~PrivateClaim() { Release(); }
    // 0 when claimed now (or already held by this object); 183 when another process or object of
    // this account holds it; 5 when another account's object is in its place and cannot be removed;
    // 87 for an empty name; other Win32 codes on failure.
    uint32_t Claim(std::u16string_view name);
    void Release();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace kivo::platform
#endif
