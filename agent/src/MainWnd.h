// CMainWnd: the session agent's hidden window and its link to the service.
//
// Two threads use it: the window thread (start-up, the plan-name timer, the watch over the service's
// notices and registering again after the service was lost, window messages) and the pipe
// client's receive thread (OnRcv and the command handlers). The stored plan name and the last
// active-session state are shared between them and kept under m_Lock, so an answer to the service
// never carries a half-written name.
#pragma once

#include <mutex>

#include "PwrScheme.h"
#include "kivo/PipeCl.h"
#include "kivo/ServiceWatch.h"
#include "kivo/platform/window.h"

#define MAINWND_CLASS_NAME u"KIVOViewerTool_MW_Class"
#define MAINWND_TIMER_ID 1u
#define MAINWND_TIMER_MS 1000u

class CMainWnd {
public:
    CMainWnd();
    ~CMainWnd();
    CMainWnd(const CMainWnd&) = delete;
    CMainWnd& operator=(const CMainWnd&) = delete;

    // Registers the class, creates the window, registers with the service's pipe server, on XP starts
    // the scheme watchers and announces itself, and starts the timer. 0 or the failing step's error.
    DWORD Initialize(HINSTANCE hInstance);
    void Finalize();

    HWND GetHwnd() const { return m_hWnd; }

private:
    static LRESULT MainWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    static DWORD OnRcv(PIPE_EVENT* pPipeEvent, LPVOID lpMyObj);

    void OnTimer(UINT_PTR id);
    // Registers with the service's pipe server and tells the watch (window thread).
    DWORD RegisterWithService();
    // A look at the watch (window thread, every timer tick): a lost service is registered with again.
    void CheckServiceLink();
    void OnEndSession(BOOL bEnding);
    void OnPipeCmdActivePowPlan();
    void OnPipeCmdUpdateExtDspInfo();
    void OnPipeCmdUpdateKivolevel();
    DWORD SendPipe_ActivePowPlan(LPCWSTR lpszPowPlan);
    DWORD SendPipe_UpdateKivolevel();
    DWORD RegisterWndClass(HINSTANCE hInstance);
    static BOOL IsActiveSession();

    BOOL m_bInitialized = FALSE;
    CPipeCl m_PipeCl;
    HWND m_hWnd = nullptr;
    BYTE m_byIsXP = 0;
    std::mutex m_WatchLock;   // guards m_Watch (notices arrive on the receive thread)
    CServiceWatch m_Watch{5000};
    std::mutex m_Lock;   // guards the two members below
    WCHAR m_szActivePowPlan[POWPLAN_NAME_LEN] = {};
    BYTE m_byLastActive = 0;
};
