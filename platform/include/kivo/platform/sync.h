// Kernel objects: events, named cross-process mutexes, threads, waits, thread message queues and
// thread timers, named shared sections, and system-wide cells.
//
// Every waitable object is a HANDLE closed with CloseHandle. Waits return WAIT_OBJECT_0 + i,
// WAIT_ABANDONED_0 + i (a mutex whose previous owner died holding it), WAIT_TIMEOUT or WAIT_FAILED.
// Named objects live in R/run/kivo; a name's "Global\" or "Local\" prefix selects nothing (there is
// one namespace per machine root) but is kept in the name. Any thread may use any handle.
#pragma once

#include "kivo/platform/types.h"

#define WAIT_OBJECT_0 0u
#define WAIT_ABANDONED_0 0x80u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64u

#define SYNCHRONIZE 0x00100000u
#define MUTEX_ALL_ACCESS 0x1F0001u
#define EVENT_ALL_ACCESS 0x1F0003u

// Events are process-local (name must be null, else 50).
HANDLE CreateEventW(const void* security, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Named mutexes are cross-process (name required for sharing; null gives a process-local mutex).
// Recursive for the owning thread; released when the owner process dies (the next owner then sees
// WAIT_ABANDONED_0). CreateMutexW sets last error 183 when the name already existed.
HANDLE CreateMutexW(const void* security, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);   // FALSE with last error 288 when the caller does not own it

DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs);
// Wait for any (waitAll must be FALSE; TRUE fails with 87). The lowest signalled index wins.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs);
BOOL CloseHandle(HANDLE h);
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options);

DWORD GetLastError();
void SetLastError(DWORD code);

// Threads. The handle is signalled when the thread ends. The id is the kernel thread id.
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
#define QS_ALLINPUT 0x04FFu
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u

typedef struct tagMSG {
    HANDLE hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
} MSG;

// FALSE with last error 1444 (invalid thread id) when the thread has no queue.
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
BOOL PeekMessageW(MSG* msg, HANDLE hwnd, UINT filterMin, UINT filterMax, UINT removeMsg);
// Blocks; returns 0 for WM_QUIT, else non-zero.
BOOL GetMessageW(MSG* msg, HANDLE hwnd, UINT filterMin, UINT filterMax);
// WAIT_OBJECT_0 + count when a message (or due timer) is waiting in the calling thread's queue.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs,
                                DWORD wakeMask);
// Thread timers (hwnd must be null): posts WM_TIMER with wParam = the timer id to the calling thread's
// queue every elapse ms. Returns the timer id (non-zero), 0 on failure.
typedef void (*TIMERPROC)(HANDLE, UINT, UINT_PTR, DWORD);
UINT_PTR SetTimer(HANDLE hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
BOOL KillTimer(HANDLE hwnd, UINT_PTR id);

// Named shared sections (pagefile-backed: file == INVALID_HANDLE_VALUE). Last error 183 when the
// section already existed. The content starts zeroed.
#define PAGE_READWRITE 0x04u
#define FILE_MAP_ALL_ACCESS 0xF001Fu
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_WRITE 0x0002u
HANDLE CreateFileMappingW(HANDLE file, const void* security, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCWSTR name);
HANDLE OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name);
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t bytes);
BOOL UnmapViewOfFile(const void* view);

namespace kivo::platform {

// System-wide 32-bit cells (one set per name, all 0 at first use). Each process's contribution to a
// cell is withdrawn when the process ends, crashed or not, so a claim never outlives its owner.
class SharedCells {
public:
    // Opens (creating when needed) the set "name" with `count` cells. 0 or a Win32 code.
    uint32_t Open(const char* name, unsigned count);
    void Close();   // withdraws this process's contributions
    ~SharedCells();

    // Flag cells: sets the cell to 1 for this process if it is 0; returns the previous value
    // (0 = claimed now). The same process claiming twice gets 1.
    uint32_t TryClaim(unsigned cell);
    void Release(unsigned cell);    // withdraws this process's claim
    // Counter cells: adds delta to this process's share; returns the new system-wide value.
    int32_t Add(unsigned cell, int32_t delta);
    // The current system-wide value (claims and shares of live processes only).
    int32_t Read(unsigned cell) const;

private:
    struct Impl;
    Impl* impl_ = nullptr;
};

}  // namespace kivo::platform
