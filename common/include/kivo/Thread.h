// Worker thread (CThread) and the scoped critical-section lock (CStackLock).
#pragma once

#include <mutex>

#include "kivo/platform/critical_section.h"
#include "kivo/platform/types.h"

// Enters a critical section for the lifetime of the object.
class CStackLock {
public:
    explicit CStackLock(CRITICAL_SECTION* cs) : m_pcs(cs) {
        if (m_pcs) EnterCriticalSection(m_pcs);
    }
    virtual ~CStackLock() {
        if (m_pcs) LeaveCriticalSection(m_pcs);
    }
    CStackLock(const CStackLock&) = delete;
    CStackLock& operator=(const CStackLock&) = delete;

private:
    CRITICAL_SECTION* m_pcs;
};

// The work a CThread runs: gets the context, returns the thread's exit code.
typedef DWORD (*LPKIVOTHREADFUNC)(LPVOID context);

// Runs one function on its own thread. The function must watch GetTerminateEvent() and return soon
// after it is set. Initialize, Terminate and Finalize are for the owner thread only; GetTerminateEvent
// and PostMsg may be called from any thread once Initialize has returned.
class CThread {
public:
    CThread() = default;
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts the thread and waits up to 5000 ms until it runs. 0; 87 for a null function or context;
    // 21 when the thread did not start in time; else the Win32 error of the creation.
    // Callers initialise a CThread once (a running object is not guarded).
    DWORD Initialize(LPKIVOTHREADFUNC lpFunc, LPVOID lpData);
    // The manual-reset event that asks the function to return (null before Initialize).
    HANDLE GetTerminateEvent() const { return m_hTerminateEvent; }
    // Posts a thread message to the worker (which must have created its queue by waiting for messages).
    // 0, 21 before Initialize, or the Win32 error of PostThreadMessageW.
    DWORD PostMsg(UINT msg, WPARAM wParam, LPARAM lParam);
    // Sets the terminate event and waits up to 5000 ms for the thread to end. A thread that overstays
    // is traced (" Timeout! Terminate thread.") and abandoned: Linux cannot end a thread from outside,
    // so it is detached and keeps running until its function returns; the terminate event is then left
    // open (and set) for it to see, never closed under it.
    void Terminate();
    // Terminate, then closes whatever handles remain.
    void Finalize();

    DWORD GetThreadId() const { return m_dwThreadId; }

private:
    struct StartBlock;
    static DWORD ThreadProc(LPVOID param);

    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
    HANDLE m_hStartedEvent = nullptr;
    HANDLE m_hTerminateEvent = nullptr;
    LPKIVOTHREADFUNC m_lpFunc = nullptr;
    LPVOID m_lpData = nullptr;
};
