/*
 * Blocks until a named service reports RUNNING, or until a time limit passes. It polls the
 * service's status through the service manager with only connect and query-status rights.
 */
#include "kivo/ServiceWait.h"

#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/service.h"
#include "kivo/platform/sync.h"

// A dwLimitMs of 0 means wait without limit. The result is ERROR_SUCCESS once the service is
// running, ERROR_TIMEOUT past the limit, or the failing call's error. A stopped service does not
// end the wait.
DWORD WaitForService(LPCWSTR lpszServiceName, DWORD dwLimitMs) {
    KIVO_ENTER(1);
    if (!lpszServiceName) {
        KIVO_NULL_ARG(0, u"lpszServiceName");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!hManager) {
        const DWORD dwErr = GetLastError();
        KIVO_TRACE(0, u"Error in OpenSCManager(). code:%u", dwErr);
        KIVO_RETURN(1, dwErr);
    }
    SC_HANDLE hService = OpenServiceW(hManager, lpszServiceName, SERVICE_QUERY_STATUS);
    if (!hService) {
        const DWORD dwErr = GetLastError();
        KIVO_TRACE(0, u"WaitServiceThread -- Error in OpenService(). code:%u", dwErr);
        CloseServiceHandle(hManager);
        KIVO_RETURN(1, dwErr);
    }
    DWORD dwRet = ERROR_SUCCESS;
    const DWORD dwStart = GetTickCount();
    for (;;) {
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
        // Unsigned subtraction keeps the elapsed time right across a tick-count wraparound.
        // Example: with a limit of 2000, the polls at about 0, 500, 1000, 1500 and 2000 ms pass,
        // and the poll at about 2500 times out.
        const DWORD dwElapsed = GetTickCount() - dwStart;
        if (dwLimitMs != 0 && dwElapsed > dwLimitMs) {
            KIVO_TRACE(0, u"Time-out.");
            dwRet = ERROR_TIMEOUT;
            break;
        }
        KIVO_TRACE(0, u"Waiting ... (%.1fsec).", double(dwElapsed) / 1000.0);
        Sleep(500);
    }
    CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    KIVO_RETURN(1, dwRet);
}
