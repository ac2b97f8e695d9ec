// kivoviewerd: the session agent. One instance per login session; it waits for the monitoring
// service, registers with it as a pipe client and does the work that needs the user's session.
//
// Exit status: 0 after a normal end (WM_CLOSE from another process, the end of the login session) and
// when another instance already runs in this session; a failed start-up exits with its error code
// (255 for codes above 255), so that a session manager or a script can tell it apart.
#include <cstdio>

#include "MainWnd.h"
#include "kivo/ServiceWait.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/session.h"
#include "kivo/platform/sync.h"

namespace {

constexpr const char16_t* REGKEY_PATH_DBGLOG = u"Software\\QEV\\KIVOViewer\\DbgLog";
constexpr const char16_t* MUTEX_NAME = u"KIVOViewerTool_MW_Mutex";
constexpr const char16_t* SERVICE_NAME = u"kivomonsv";

int ExitCodeOf(DWORD dwErr) { return dwErr == 0 ? 0 : dwErr > 255 ? 255 : int(dwErr); }

}  // namespace

int wWinMain(HINSTANCE hInstance) {
    g_TraceLog.Initialize(REGKEY_PATH_DBGLOG);
    KIVO_TRACE(0, u"========== WELCOME (kivoviewerd) ==========");

    HANDLE hMutex = CreateMutexW(nullptr, FALSE, MUTEX_NAME);
    if (hMutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(hMutex);
        KIVO_TRACE(0, u"Already exists.");
        KIVO_TRACE(0, u"========== GOODBYE (kivoviewerd) ERROR_ALREADY_EXISTS ==========");
        g_TraceLog.Close();
        return 0;
    }

    DWORD dwRet = WaitForService(SERVICE_NAME, 0);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in WaitForService(%s). code:%u", SERVICE_NAME, dwRet);
        if (hMutex) CloseHandle(hMutex);
        KIVO_TRACE(0, u"========== GOODBYE (kivoviewerd) WaitForService() Failed ==========");
        g_TraceLog.Close();
        return ExitCodeOf(dwRet);
    }

    int nExit = 0;
    {
        CMainWnd MainWnd;
        dwRet = MainWnd.Initialize(hInstance);
        if (dwRet != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in MainWnd.Initialize(). (code:%u)", dwRet);
            // The service would not have us, or its pipes are not the service's: the session's log says why.
            if (dwRet == ERROR_CONNECTION_REFUSED || dwRet == ERROR_INVALID_OWNER)
                std::fprintf(stderr, "kivoviewerd: %s\n", CPipeCl::DescribeFailure(dwRet, PIPE_NAME_SUFFIX).c_str());
            if (hMutex) CloseHandle(hMutex);
            KIVO_TRACE(0, u"========== GOODBYE (kivoviewerd) Initialize() Failed ==========");
            g_TraceLog.Close();
            return ExitCodeOf(dwRet);
        }
        MSG msg{};
        while (GetMessageW(&msg, nullptr, 0, 0)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        nExit = int(msg.wParam);
        MainWnd.Finalize();
    }
    if (hMutex) CloseHandle(hMutex);
    KIVO_TRACE(0, u"========== GOODBYE (kivoviewerd) ==========");
    g_TraceLog.Close();
    return nExit;
}

int main() {
    // SIGTERM and SIGHUP (the end of the login session) reach the window as WM_ENDSESSION with TRUE.
    // Set up before any thread starts; until the window exists they end the process as usual.
    kivo::platform::RouteSessionEndSignals();
    return wWinMain(nullptr);
}
