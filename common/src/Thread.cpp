// Worker thread.
#include "kivo/Thread.h"

#include <atomic>

#include "kivo/TraceLog.h"
#include "kivo/platform/sync.h"

namespace {
constexpr DWORD kStartWaitMs = 5000;
constexpr DWORD kTerminateWaitMs = 5000;
}  // namespace

// Handed to the new thread. Both sides hold a reference; the last to let go closes the started event,
// so neither touches it after the other has closed it (the thread may start after Initialize gave up).
struct CThread::StartBlock {
    LPKIVOTHREADFUNC func;
    LPVOID context;
    HANDLE startedEvent;
    std::atomic<int> refs{2};

    void Release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            CloseHandle(startedEvent);
            delete this;
        }
    }
};

CThread::~CThread() { Finalize(); }

DWORD CThread::ThreadProc(LPVOID param) {
    // Only the start block is used here, never the CThread: an abandoned thread may outlive its owner.
    StartBlock* block = static_cast<StartBlock*>(param);
    const LPKIVOTHREADFUNC func = block->func;
    const LPVOID context = block->context;
    SetEvent(block->startedEvent);
    block->Release();

    const DWORD result = func ? func(context) : 0;
    KIVO_TRACE(2, u"Exit thread.");
    return result;
}

DWORD CThread::Initialize(LPKIVOTHREADFUNC lpFunc, LPVOID lpData) {
    KIVO_ENTER(2);
    if (!lpFunc) {
        KIVO_NULL_ARG(2, u"lpFunc");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (!lpData) {
        KIVO_NULL_ARG(2, u"lpData");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    m_lpFunc = lpFunc;
    m_lpData = lpData;

    m_hTerminateEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_hTerminateEvent) {
        DWORD err = GetLastError();
        KIVO_TRACE(2, u"Error in CreateEventW(terminate). (code:%u)", err);
        Finalize();
        KIVO_RETURN(2, err ? err : ERROR_INVALID_FUNCTION);
    }
    m_hStartedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_hStartedEvent) {
        DWORD err = GetLastError();
        KIVO_TRACE(2, u"Error in CreateEventW(started). (code:%u)", err);
        Finalize();
        KIVO_RETURN(2, err ? err : ERROR_INVALID_FUNCTION);
    }

    StartBlock* block = new StartBlock{m_lpFunc, m_lpData, m_hStartedEvent};
    DWORD threadId = 0;
    m_hThread = CreateThread(nullptr, 0, &CThread::ThreadProc, block, 0, &threadId);
    if (!m_hThread) {
        DWORD err = GetLastError();
        KIVO_TRACE(2, u"Error in CreateThread(). (code:%u)", err);
        delete block;   // the thread never ran; m_hStartedEvent is still ours and Finalize closes it
        Finalize();
        KIVO_RETURN(2, err ? err : ERROR_INVALID_FUNCTION);
    }
    m_dwThreadId = threadId;

    KIVO_TRACE(2, u"wait for thread starting.");
    const DWORD wait = WaitForSingleObject(m_hStartedEvent, kStartWaitMs);
    m_hStartedEvent = nullptr;   // closed by whichever of us lets go of the block last
    block->Release();
    if (wait != WAIT_OBJECT_0) {
        KIVO_TRACE(2, u"Error in WaitForSingleObject(startedEvent). (code:%u)", wait);
        Finalize();
        KIVO_RETURN(2, ERROR_NOT_READY);
    }
    KIVO_RETURN(2, ERROR_SUCCESS);
}

DWORD CThread::PostMsg(UINT msg, WPARAM wParam, LPARAM lParam) {
    KIVO_ENTER(2);
    if (!m_dwThreadId) {
        KIVO_NULL_ARG(2, u"m_dwThreadId");
        KIVO_RETURN(2, ERROR_NOT_READY);
    }
    if (!PostThreadMessageW(m_dwThreadId, msg, wParam, lParam)) {
        DWORD err = GetLastError();
        KIVO_TRACE(2, u"Error in PostThreadMessageW(). (code:%u)", err);
        KIVO_RETURN(2, err ? err : ERROR_INVALID_FUNCTION);
    }
    KIVO_RETURN(2, ERROR_SUCCESS);
}

void CThread::Terminate() {
    KIVO_ENTER(2);
    if (m_hTerminateEvent) SetEvent(m_hTerminateEvent);
    bool abandoned = false;
    if (m_hThread) {
        if (WaitForSingleObject(m_hThread, kTerminateWaitMs) == WAIT_TIMEOUT) {
            KIVO_TRACE(2, u" Timeout! Terminate thread.");
            TerminateThread(m_hThread, 0);
            abandoned = true;
        }
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    if (m_hTerminateEvent) {
        // An abandoned thread keeps running and may still wait on the event: leave it open (and set).
        if (!abandoned) CloseHandle(m_hTerminateEvent);
        m_hTerminateEvent = nullptr;
    }
    KIVO_EXIT_VOID(2);
}

void CThread::Finalize() {
    Terminate();
    if (m_hStartedEvent) {
        CloseHandle(m_hStartedEvent);
        m_hStartedEvent = nullptr;
    }
    m_dwThreadId = 0;
    m_lpFunc = nullptr;
    m_lpData = nullptr;
}
