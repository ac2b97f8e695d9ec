/*
 * Runs the agent's hidden window and its pipe link to the service. Initialize creates a zero-size
 * window, builds the service watch, registers as a receiving pipe client, and on XP starts the
 * scheme watchers and announces itself before starting a one-second timer. Each tick checks the
 * watch and registers again after silence, and on XP reads the active scheme name and sends it
 * when it changed. The pipe client's receive thread enters through OnRcv, which records a sign of
 * life and dispatches the command. Both threads share the watch and the stored plan state, each
 * under its own mutex.
 */
#include "MainWnd.h"

#include <cstring>
#include <memory>
#include <new>

#include "KivoLevel.h"
#include "kivo/PipeCommand.h"
#include "kivo/PipeData.h"
#include "kivo/TraceLog.h"
#include "kivo/WinVer.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/session.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

#ifndef CS_VREDRAW
// Fallback class-style values for platforms whose window header does not define them.
#define CS_VREDRAW 0x0001u
#endif
#ifndef CS_HREDRAW
#define CS_HREDRAW 0x0002u
#endif

using kivo::platform::U16Compare;
using kivo::platform::U16Copy;

namespace {
// The window procedure has no other way to reach its object.
CMainWnd* g_pMainWnd = nullptr;
}  // namespace

// Seeded with the session state at construction, so a first level command in a session that was
// already active is not taken as a change to active.
CMainWnd::CMainWnd() { m_byLastActive = IsActiveSession() ? 1 : 0; }

CMainWnd::~CMainWnd() {
    // Only a fully started object is finalized; each failure path in Initialize undoes its own
    // steps.
    if (m_bInitialized) Finalize();
    // Cleared only if it still points here, so another object's pointer is left alone.
    if (g_pMainWnd == this) g_pMainWnd = nullptr;
}

DWORD CMainWnd::Initialize(HINSTANCE hInstance) {
    KIVO_ENTER(1);
    // Set before the window exists because CreateWindowExW already sends messages to MainWndProc,
    // which reads this pointer and passes anything that arrives earlier to DefWindowProcW.
    g_pMainWnd = this;
    // Only an exact XP match counts; the flag decides whether the scheme watchers, the plan-name
    // reports and the level recompute run.
    m_byIsXP = CWinVer::IsWinXP() == CWinVer::kEqual ? 1 : 0;

    DWORD dwRet = RegisterWndClass(hInstance);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in RegisterWndClass(). (code:%u)", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    // No style, no size and no parent: the window is never shown and exists for the timer and for
    // messages.
    m_hWnd = CreateWindowExW(0, MAINWND_CLASS_NAME, u"", 0, 0, 0, 0, 0, nullptr, nullptr, hInstance, nullptr);
    if (!m_hWnd) {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in CreateWindow(). (code:%u)", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    {
        // Replaces the default 5000 ms watch with one on the service interval before the first
        // registration, so that registration is timed against it.
        std::lock_guard<std::mutex> lock(m_WatchLock);
        m_Watch = CServiceWatch(CServiceWatch::ServiceIntervalMs());
    }
    // On failure the window is destroyed, but the class stays registered.
    dwRet = RegisterWithService();
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_PipeCl.Initialize(). code:%u", dwRet);
        DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
        KIVO_RETURN(1, dwRet);
    }
    // The announcement goes out only once registered; a failed watcher start is traced and does
    // not stop start-up.
    if (m_byIsXP) {
        if (!KivoApiInitializeWatchActiveScheme()) KIVO_TRACE(0, u"Error in KivoApiInitializeWatchActiveScheme().");
        SendPipe_UpdateKivolevel();
    }
    // A timer failure undoes the earlier steps in reverse order: watchers, pipe client, then
    // window.
    if (!SetTimer(m_hWnd, MAINWND_TIMER_ID, MAINWND_TIMER_MS, nullptr)) {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in SetTimer(). code:%u", dwRet);
        if (m_byIsXP) KivoApiFinalizeWatchActiveScheme();
        m_PipeCl.Finalize(nullptr);
        DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
        KIVO_RETURN(1, dwRet);
    }
    KIVO_INITIALIZED(u"CMainWnd");
    // Set last, so the destructor finalizes only after every step succeeded.
    m_bInitialized = TRUE;
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CMainWnd::RegisterWithService() {
    DWORD dwClientId = 0;
    // Receive mode: OnRcv is called with this object on the pipe client's thread.
    const DWORD dwRet = m_PipeCl.Initialize(PIPECL_MODE_RECEIVE, PIPE_NAME_SUFFIX, &dwClientId, OnRcv, this, nullptr);
    if (dwRet == ERROR_SUCCESS && dwClientId == 0) KIVO_TRACE(0, u"The service refused the registration.");
    std::lock_guard<std::mutex> lock(m_WatchLock);
    // The watch gets 0 for a failure and for a refusal (success with client id 0), yet the pipe's
    // own code is returned, so a refusal still returns ERROR_SUCCESS.
    m_Watch.Registered(GetTickCount64(), dwRet == ERROR_SUCCESS ? dwClientId : 0);
    return dwRet;
}

void CMainWnd::CheckServiceLink() {
    CServiceWatch::Action action;
    {
        std::lock_guard<std::mutex> lock(m_WatchLock);
        // Only kNone leaves the link alone; kLost is traced, and any other action registers again
        // without that trace.
        action = m_Watch.Check(GetTickCount64());
    }
    if (action == CServiceWatch::Action::kNone) return;
    if (action == CServiceWatch::Action::kLost) KIVO_TRACE(0, u"No notice from the service: registering again.");
    // The old registration (if the service still has it) is given up first.
    m_PipeCl.Finalize(nullptr);
    const DWORD dwRet = RegisterWithService();
    // Both checks are needed because RegisterWithService reports success for a refusal, which
    // shows only as a client id of 0.
    if (dwRet != ERROR_SUCCESS || m_PipeCl.GetClientId() == 0) {
        KIVO_TRACE(0, u"Error in registering again. code:%u", dwRet);
        return;
    }
    KIVO_TRACE(0, u"Registered again with the service.");
    // The announcement is repeated so the service hears it on the new registration.
    if (m_byIsXP) SendPipe_UpdateKivolevel();
}

void CMainWnd::Finalize() {
    KIVO_ENTER(1);
    if (m_byIsXP && !KivoApiFinalizeWatchActiveScheme()) KIVO_TRACE(0, u"Error in KivoApiFinalizeWatchActiveScheme().");
    m_PipeCl.Finalize(nullptr);
    KIVO_FINALIZED(u"CMainWnd");
    m_bInitialized = FALSE;
    KIVO_EXIT_VOID(1);
}

DWORD CMainWnd::RegisterWndClass(HINSTANCE hInstance) {
    KIVO_ENTER(1);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // Redraw styles only; no cursor, icon or brush is set, as the window is never shown.
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = MainWndProc;
    wc.hInstance = hInstance;
    wc.lpszClassName = MAINWND_CLASS_NAME;
    if (!RegisterClassExW(&wc)) {
        const DWORD dwErr = GetLastError();
        KIVO_TRACE(0, u"Error in RegisterClassEx(). (code:%u)", dwErr);
        KIVO_RETURN(1, dwErr);
    }
    KIVO_RETURN(1, ERROR_SUCCESS);
}

LRESULT CMainWnd::MainWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    // Messages that arrive before Initialize sets the pointer, or after the destructor clears it,
    // go to DefWindowProcW.
    CMainWnd* self = g_pMainWnd;
    if (!self) {
        KIVO_TRACE(0, u"m_pMainWnd is NULL.");
        return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    }
    switch (uMsg) {
    case WM_TIMER:
        self->OnTimer(UINT_PTR(wParam));
        return 0;
    case WM_ENDSESSION:
        self->OnEndSession(BOOL(wParam));
        return 0;
    case WM_CLOSE:
        // The timer is killed before the window goes, so no tick is handled during teardown;
        // WM_DESTROY then posts quit with 0, which ends the message loop.
        KillTimer(hWnd, MAINWND_TIMER_ID);
        DestroyWindow(hWnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    }
}

void CMainWnd::OnEndSession(BOOL bEnding) {
    // A cancelled end of session (FALSE) keeps the agent running; an ending one posts WM_CLOSE so
    // it closes by the same path as an outside close.
    if (bEnding) {
        KIVO_TRACE(0, u"WM_ENDSESSION. Close.");
        PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
    }
}

void CMainWnd::OnTimer(UINT_PTR id) {
    // Other timer ids are ignored; the link check runs every tick on every version, the plan-name
    // read only on XP.
    if (id != MAINWND_TIMER_ID) return;
    CheckServiceLink();
    if (!m_byIsXP) return;
    WCHAR szName[POWPLAN_NAME_LEN] = {};
    CPwrScheme scheme;
    // A fresh CPwrScheme is used for each read.
    DWORD dwRet = scheme.GetActivePowPlanName(szName, POWPLAN_NAME_LEN);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in PowScheme.GetActivePowPlanName(). (code:%u)", dwRet);
        return;
    }
    WCHAR szSend[POWPLAN_NAME_LEN] = {};
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Compare and store under m_Lock: if the stored name is A and the tick reads A, nothing is
        // sent; if it reads B, B is stored and copied to szSend.
        if (U16Compare(szName, m_szActivePowPlan) == 0) return;
        dwRet = U16Copy(m_szActivePowPlan, POWPLAN_NAME_LEN, szName);
        if (dwRet != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in StringCchCopy(). (code:%ld)", long(dwRet));
            return;
        }
        // The copy lets the pipe send run after m_Lock is released, so the receive thread is not
        // held up by a send.
        U16Copy(szSend, POWPLAN_NAME_LEN, m_szActivePowPlan);
    }
    // Stored even in an inactive session: it is sent again only when it changes or the service asks.
    if (IsActiveSession()) {
        dwRet = SendPipe_ActivePowPlan(szSend);
        if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in SendPipe_ActivePowPlan(). (code:%u)", dwRet);
    }
}

DWORD CMainWnd::OnRcv(PIPE_EVENT* pPipeEvent, LPVOID lpMyObj) {
    // Every path returns 0, whether the event was handled or dropped.
    if (!lpMyObj) {
        KIVO_TRACE(0, u"%s is NULL.", u"lpMyObj");
        return 0;
    }
    if (!pPipeEvent) {
        KIVO_TRACE(0, u"%s is NULL.", u"pPipeEvent");
        return 0;
    }
    auto* self = static_cast<CMainWnd*>(lpMyObj);
    // Connect and disconnect are only traced and do not count as notices for the watch.
    switch (pPipeEvent->dwEvent) {
    case PIPEEVENT_CONNECTED:
        KIVO_TRACE(0, u"PIPEEVENT_CONNECTED");
        return 0;
    case PIPEEVENT_DISCONNECTED:
        KIVO_TRACE(0, u"PIPEEVENT_DISCONNECTED");
        return 0;
    case PIPEEVENT_RECEIVED:
        break;
    default:
        KIVO_TRACE(0, u"Unknown Event.");
        return 0;
    }
    KIVO_TRACE(0, u"PIPEEVENT_RECEIVED");
    {
        // Any message from the service is a sign of life.
        std::lock_guard<std::mutex> lock(self->m_WatchLock);
        self->m_Watch.Notice(GetTickCount64());
    }
    const DWORD dwSize = pPipeEvent->dwDataSize;
    // Every command starts with a u32: anything shorter cannot be dispatched.
    if (dwSize < sizeof(DWORD) || dwSize >= 0x80000000u) {
        KIVO_TRACE(0, u" Invalid data size. pPipeEvent->dwDataSize=%lu", (unsigned long)dwSize);
        return 0;
    }
    // A non-throwing allocation, so a failed allocation is traced and the message dropped instead
    // of throwing on the receive thread.
    std::unique_ptr<BYTE[]> lpBuf(new (std::nothrow) BYTE[dwSize]);
    if (!lpBuf) {
        KIVO_TRACE(0, u" Failed to allocating memory. (lpBuf)");
        return 0;
    }
    // A read shorter than the announced size drops the message.
    if (self->m_PipeCl.GetReceivedData(lpBuf.get(), dwSize) != dwSize) {
        KIVO_TRACE(0, u" Error in GetReceivedData().");
        return 0;
    }
    switch (DecodePipeCommand(lpBuf.get(), dwSize).dwCommand) {
    case PIPECMD_ACTIVE_POWERPLAN:
        KIVO_TRACE(0, u"PIPECMD_ACTIVE_POWERPLAN");
        self->OnPipeCmdActivePowPlan();
        break;
    case PIPECMD_UPDATE_EXTDSPINFO:
        KIVO_TRACE(0, u"PIPECMD_UPDATE_EXTDSPINFO");
        self->OnPipeCmdUpdateExtDspInfo();
        break;
    case PIPECMD_UPDATE_KIVOLEVEL:
        KIVO_TRACE(0, u"PIPECMD_UPDATE_KIVOLEVEL");
        // Other versions only trace this command.
        if (self->m_byIsXP) self->OnPipeCmdUpdateKivolevel();
        break;
    default:
        KIVO_TRACE(0, u"Unknown Command.");
        break;
    }
    return 0;
}

void CMainWnd::OnPipeCmdActivePowPlan() {
    // In an inactive session the request goes unanswered; otherwise the stored name is sent, which
    // stays empty until an XP tick has stored one.
    if (!IsActiveSession()) return;
    WCHAR szName[POWPLAN_NAME_LEN] = {};
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        U16Copy(szName, POWPLAN_NAME_LEN, m_szActivePowPlan);
    }
    const DWORD dwRet = SendPipe_ActivePowPlan(szName);
    if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in SendPipe_ActivePowPlan(). (code:%u)", dwRet);
}

void CMainWnd::OnPipeCmdUpdateExtDspInfo() {
    // Monitor information is refreshed only from the active console session.
    if (!IsActiveSession()) return;
    if (!KivoApiUpdateMonitorInfo()) KIVO_TRACE(0, u"Error in KivoApiUpdateMonitorInfo().");
}

void CMainWnd::OnPipeCmdUpdateKivolevel() {
    // Read and replace happen under one lock: last 1 and now 1 does nothing, now 0 stores 0, and
    // the next command with now 1 sees last 0 and recomputes.
    const BYTE byActive = IsActiveSession() ? 1 : 0;
    BYTE byLast;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        byLast = m_byLastActive;
        m_byLastActive = byActive;
    }
    // Recomputed only when this session has just become the active one.
    if (!byLast && byActive && !KivoApiUpdateActiveKivoLevel()) KIVO_TRACE(0, u"Error in KivoApiUpdateActiveKivoLevel().");
}

DWORD CMainWnd::SendPipe_UpdateKivolevel() {
    // A command-only payload of one u32; the return value is the send's error code.
    PIPEDATA_COMMAND cmd{PIPECMD_UPDATE_KIVOLEVEL};
    DWORD dwAck = 0;
    const DWORD dwRet = m_PipeCl.Send(&cmd, sizeof cmd, &dwAck, nullptr);
    if (dwRet == ERROR_SUCCESS)
        KIVO_TRACE(0, u"Succeeded in sending pipe data (PIPECMD_UPDATE_KIVOLEVEL).");
    else
        KIVO_TRACE(0, u"Failed in sending pipe data (PIPECMD_UPDATE_KIVOLEVEL). (code:%u)", dwRet);
    return dwRet;
}

DWORD CMainWnd::SendPipe_ActivePowPlan(LPCWSTR lpszPowPlan) {
    if (!lpszPowPlan) {
        KIVO_TRACE(0, u"%s is NULL.", u"lpszPowPlan");
        return ERROR_INVALID_PARAMETER;
    }
    // Zeroed first, so the bytes after the name are zeros and the service always gets
    // sizeof(PIPEDATA_POWPLAN) bytes.
    PIPEDATA_POWPLAN data{};
    data.dwCommand = PIPECMD_ACTIVE_POWERPLAN;
    U16Copy(data.szPowerPlan, PIPEDATA_POWERPLAN_LEN, lpszPowPlan);
    DWORD dwAck = 0;
    const DWORD dwRet = m_PipeCl.Send(&data, sizeof data, &dwAck, nullptr);
    if (dwRet == ERROR_SUCCESS)
        KIVO_TRACE(0, u"Succeeded in sending pipe data (PIPECMD_ACTIVE_POWERPLAN).");
    else
        KIVO_TRACE(0, u"Failed in sending pipe data (PIPECMD_ACTIVE_POWERPLAN). (code:%u)", dwRet);
    return dwRet;
}

BOOL CMainWnd::IsActiveSession() {
    DWORD dwSession = 0;
    // A failed session lookup counts as an inactive session.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &dwSession)) {
        KIVO_TRACE(0, u"Error in ProcessIdToSessionId(). (code:%u)", GetLastError());
        return FALSE;
    }
    // Active means this process runs in the console's active session.
    return dwSession == WTSGetActiveConsoleSessionId();
}
