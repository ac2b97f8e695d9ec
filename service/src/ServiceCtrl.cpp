// The monitoring service's controller.
#include "ServiceCtrl.h"

#include "kivo/Reg.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/service.h"
#include "kivo/platform/sync.h"

namespace {

constexpr const char16_t* REGKEY_PATH_DEVINFO = u"Software\\QEV\\KIVOViewer\\DevInfo";
constexpr const char16_t* REGENTRY_INTERVAL = u"Interval";
constexpr DWORD kDefaultInterval = 5000;

}  // namespace

CServiceCtrl::CServiceCtrl() : m_uTimerId(0), m_dwTimerIval(kDefaultInterval) {}

CServiceCtrl::~CServiceCtrl() {}

DWORD CServiceCtrl::InitializeEx() {
    KIVO_ENTER(1);
    CReg reg;
    DWORD dwRet = reg.OpenKey(REGKEY_PATH_DEVINFO, KEY_READ);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in OpenKey(REGKEY_PATH_DEVINFO). code:%u", dwRet);
    } else {
        DWORD dwValue = 0;
        dwRet = reg.QueryDWORDValue(REGENTRY_INTERVAL, &dwValue);
        if (dwRet != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"QueryDWORDValue(REGENTRY_INTERVAL) is failed. code:%u", dwRet);
        } else {
            m_dwTimerIval = dwValue;
        }
        reg.Close();
    }
    KIVO_TRACE(0, u"m_dwTimerIval:%u", m_dwTimerIval);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CServiceCtrl::WaitForService(LPCWSTR lpszServiceName, DWORD dwLimit) {
    KIVO_ENTER(1);
    if (!lpszServiceName) {
        KIVO_NULL_ARG(0, u"lpszServiceName");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!hManager) {
        DWORD dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in OpenSCManager(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    SC_HANDLE hService = OpenServiceW(hManager, lpszServiceName, SERVICE_QUERY_STATUS);
    if (!hService) {
        DWORD dwRet = GetLastError();
        KIVO_TRACE(0, u"WaitServiceThread -- Error in OpenService(). code:%u", dwRet);
        CloseServiceHandle(hManager);
        KIVO_RETURN(1, dwRet);
    }
    DWORD dwRet = ERROR_SUCCESS;
    const DWORD dwStart = GetTickCount();
    for (int round = 0;; ++round) {
        if (round > 0) {
            const DWORD dwElapsed = GetTickCount() - dwStart;
            if (dwLimit != 0 && dwElapsed > dwLimit) {
                KIVO_TRACE(0, u"Time-out.");
                dwRet = ERROR_TIMEOUT;
                break;
            }
            KIVO_TRACE(0, u"Waiting ... (%.1fsec).", double(dwElapsed) / 1000.0);
            Sleep(500);
        }
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(hService, &status)) {
            dwRet = GetLastError();
            KIVO_TRACE(0, u"Error in QueryServiceStatus(). code:%u", dwRet);
            break;
        }
        if (status.dwCurrentState == SERVICE_RUNNING) {
            KIVO_TRACE(0, u"Service is running! (%s)", lpszServiceName);
            break;
        }
    }
    CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    KIVO_RETURN(1, dwRet);
}

DWORD CServiceCtrl::OnStop() {
    KIVO_ENTER(1);
    KIVO_TRACE(0, u"Stop Event.");
    TerminateMainLoop();
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CServiceCtrl::OnShutdown() {
    KIVO_ENTER(1);
    KIVO_TRACE(0, u"Shutdown Event.");
    TerminateMainLoop();
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CServiceCtrl::BeforeMainLoop(SERVICE_STATUS_HANDLE hStatus) {
    KIVO_ENTER(1);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CServiceCtrl::MainLoop(DWORD dwArgc, LPWSTR* lpszArgv) {
    KIVO_ENTER(1);
    KIVO_TRACE(0, u"MainLoop Start.");
    m_uTimerId = SetTimer(nullptr, 0, m_dwTimerIval, nullptr);
    if (m_uTimerId == 0) {
        DWORD dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in SetTimer(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    HANDLE hTerminate = GetTerminateEvent();
    for (;;) {
        DWORD dwWait = MsgWaitForMultipleObjects(1, &hTerminate, FALSE, INFINITE, QS_TIMER);
        if (dwWait == WAIT_OBJECT_0) {
            KIVO_TRACE(0, u"Exit Service loop.");
            break;
        }
        if (dwWait == WAIT_OBJECT_0 + 1) {
            MSG msg;
            if (PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) OnTimer(msg.wParam);
            continue;
        }
        DWORD dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in WaitForMultipleObjects(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CServiceCtrl::AfterMainLoop(SERVICE_STATUS_HANDLE hStatus) {
    KIVO_ENTER(1);
    if (m_uTimerId != 0) {
        KillTimer(nullptr, m_uTimerId);
        m_uTimerId = 0;
    }
    KIVO_RETURN(1, ERROR_SUCCESS);
}

void CServiceCtrl::OnTimer(UINT_PTR uTimerId) {
    KIVO_ENTER(1);
    if (uTimerId != m_uTimerId) {
        KIVO_EXIT_VOID(1);
        return;
    }
    // Sampling, the S0 record and the live notice come with the sampling sources and the record builder.
    KIVO_EXIT_VOID(1);
}
