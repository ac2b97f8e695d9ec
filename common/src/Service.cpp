// Service framework.
#include "kivo/Service.h"

#include <cstring>

#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

using kivo::platform::U16CompareNoCase;
using kivo::platform::U16Copy;
using kivo::platform::U16Printf;


namespace {

// The pause between two looks at a starting or stopping service: its wait hint, at most 500 ms and at
// least 50 ms (a service still RUNNING reports a hint of 0, and looking without a pause would spin).
DWORD PollPause(DWORD dwWaitHint) { return dwWaitHint < 50 ? 50 : dwWaitHint > 500 ? 500 : dwWaitHint; }

// Wait hints in milliseconds, reported with START_PENDING and STOP_PENDING so the service manager
// knows how long to wait for the next report.
constexpr DWORD kStartWaitHint = 5000;
constexpr DWORD kStopWaitHint = 5000;
// Controls accepted in any settled state; pending states accept none (see SetServiceStatus).
constexpr DWORD kRunningControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                   SERVICE_ACCEPT_HARDWAREPROFILECHANGE | SERVICE_ACCEPT_POWEREVENT |
                                   SERVICE_ACCEPT_SESSIONCHANGE;   // 0xE5

bool IsPending(DWORD state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
           state == SERVICE_PAUSE_PENDING;
}

// The match is case-insensitive, and a null argument never matches.
bool IsKeyword(LPCWSTR arg, const char16_t* keyword) { return arg && U16CompareNoCase(arg, keyword) == 0; }

// Closes whatever of the two handles is open.
void CloseBoth(SC_HANDLE hService, SC_HANDLE hManager) {
    if (hService) CloseServiceHandle(hService);
    if (hManager) CloseServiceHandle(hManager);
}

}  // namespace

// m_dwInitialized stays 0 until Initialize succeeds. Before that, ArgCheck and every manager and
// service operation refuse to act.
CService::CService() : m_szDisplayName{}, m_szDescription{}, m_byDependencies{}, m_dwInitialized(0) {}

CService::~CService() {}

// ---- Default operations ----

DWORD CService::OnStop() {
    // With the default MainLoop, only TerminateMainLoop setting the terminate event ends the loop.
    // A stop handler that does not lead to that call leaves MainLoop waiting after a stop request.
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
// The default handlers for the remaining controls only trace and report success; ServiceHandler
// then re-reports the current state.
DWORD CService::OnPause() {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnContinue() {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnInterrogate() {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnShutdown() {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnParamChange() {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnNetbindAdd() {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnNetbindRemove() {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnNetbindEnable() {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnNetbindDisable() {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
// The event handlers receive the control's event type and data unchanged from ServiceHandler; the
// defaults only trace the type.
DWORD CService::OnDeviceEvent(DWORD dwEventType, LPVOID lpEventData) {
    KIVO_ENTER(2);
    KIVO_TRACE(2, u"dwEventType:%08x", dwEventType);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnHardwareProfileChange(DWORD dwEventType, LPVOID lpEventData) {
    KIVO_ENTER(2);
    KIVO_TRACE(2, u"dwEventType:%08x", dwEventType);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnPowerEvent(DWORD dwEventType, LPVOID lpEventData) {
    KIVO_ENTER(2);
    KIVO_TRACE(2, u"dwEventType:%08x", dwEventType);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnSessionChange(DWORD dwEventType, LPVOID lpEventData) {
    KIVO_ENTER(2);
    KIVO_TRACE(2, u"dwEventType:%08x", dwEventType);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnUnknownEvent(DWORD dwControl, DWORD dwEventType) {
    KIVO_ENTER(2);
    KIVO_TRACE(2, u"dwControl:%08x dwEventType:%08x", dwControl, dwEventType);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnPreShutdown() {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnTimeChange() {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
DWORD CService::OnTriggerEvent() {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Blocks on the terminate event that ServiceMain created, returning at once if there is none. The
// arguments are ignored.
DWORD CService::MainLoop(DWORD dwArgc, LPWSTR* lpszArgv) {
    KIVO_ENTER(2);
    HANDLE hEvent = m_hTerminateEvent;
    if (hEvent) WaitForSingleObject(hEvent, INFINITE);
    KIVO_TRACE(2, u"Exit Service loop");
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Runs after START_PENDING is reported. Any result other than ERROR_SUCCESS skips RUNNING and
// MainLoop and becomes the service's exit code.
DWORD CService::BeforeMainLoop(SERVICE_STATUS_HANDLE hStatus) {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Runs after STOP_PENDING is reported, even when BeforeMainLoop failed, and before the terminate
// event is closed.
DWORD CService::AfterMainLoop(SERVICE_STATUS_HANDLE hStatus) {
    KIVO_ENTER(2);
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// ---- Life ----

DWORD CService::Initialize(LPCWSTR lpszServiceName, LPCWSTR lpszDisplayName, LPCWSTR lpszDescription,
                           LPCWSTR lpszDependencies, DWORD dwDependenciesSize) {
    // The strings are copied with caps of 256, 256 and 1024 WCHARs. lpszDependencies is a list of
    // NUL-separated names ending in an extra NUL, and dwDependenciesSize is its size in bytes. A
    // null pointer or a size of 0 leaves the list empty, which Register passes on as null.
    KIVO_ENTER(2);
    if (!lpszServiceName) {
        KIVO_NULL_ARG(2, u"lpszServiceName");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (!lpszDisplayName) {
        KIVO_NULL_ARG(2, u"lpszDisplayName");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (!lpszDescription) {
        KIVO_NULL_ARG(2, u"lpszDescription");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    U16Copy(m_szServiceName, 256, lpszServiceName);
    U16Copy(m_szDisplayName, 256, lpszDisplayName);
    U16Copy(m_szDescription, 1024, lpszDescription);
    std::memset(m_byDependencies, 0, sizeof m_byDependencies);
    if (lpszDependencies && dwDependenciesSize) {
        // The last two characters stay NUL so the list is always terminated.
        DWORD bytes = dwDependenciesSize < sizeof m_byDependencies - 4 ? dwDependenciesSize : sizeof m_byDependencies - 4;
        std::memcpy(m_byDependencies, lpszDependencies, bytes);
    }
    m_dwInitialized = 1;
    KIVO_INITIALIZED(u"CService");
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Only the flag is cleared, so ArgCheck, Register, Unregister, Start, Stop and ServiceEntry refuse
// to act until Initialize runs again.
DWORD CService::Finalize() {
    KIVO_ENTER(2);
    m_dwInitialized = 0;
    KIVO_FINALIZED(u"CService");
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// ---- Command line ----

BOOL CService::ArgCheck(int argc, LPWSTR* argv, DWORD* lpdwResult) {
    // Returns TRUE when the process should exit, with the command's result in *lpdwResult. It
    // returns FALSE only when there are no arguments, meaning run as the service. Before
    // Initialize, or with a null lpdwResult, it returns TRUE without writing a result.
    KIVO_ENTER(2);
    if (!m_dwInitialized) {
        KIVO_NOT_INITIALIZED();
        return TRUE;
    }
    if (!lpdwResult) {
        KIVO_NULL_ARG(2, u"lpdwResult");
        KIVO_TRACE(2, u"Exit");
        return TRUE;
    }
    if (argc > 1 && !argv) {
        KIVO_NULL_ARG(2, u"argv");
        *lpdwResult = ERROR_INVALID_PARAMETER;
        KIVO_TRACE(2, u"Exit");
        return TRUE;
    }

    // 1. The first "/UNINSTALL", "/START" or "/STOP".
    for (int i = 1; i < argc; ++i) {
        if (IsKeyword(argv[i], u"/UNINSTALL")) {
            *lpdwResult = Unregister();
            KIVO_EXIT(2, *lpdwResult);
            return TRUE;
        }
        if (IsKeyword(argv[i], u"/START")) {
            *lpdwResult = Start();
            KIVO_EXIT(2, *lpdwResult);
            return TRUE;
        }
        if (IsKeyword(argv[i], u"/STOP")) {
            *lpdwResult = Stop();
            KIVO_EXIT(2, *lpdwResult);
            return TRUE;
        }
    }
    // 2. "/INSTALL path [/D]" when there are at least two arguments.
    if (argc >= 3) {
        for (int i = 1; i < argc; ++i) {
            if (IsKeyword(argv[i], u"/INSTALL")) {
                LPCWSTR lpszPath = i + 1 < argc ? argv[i + 1] : nullptr;
                BOOL bDelayed = (i + 2 < argc && IsKeyword(argv[i + 2], u"/D")) ? TRUE : FALSE;
                *lpdwResult = Register(lpszPath, bDelayed);
                KIVO_EXIT(2, *lpdwResult);
                return TRUE;
            }
        }
    }
    // 3. Anything else that is an argument at all.
    if (argc > 1) {
        *lpdwResult = ERROR_INVALID_PARAMETER;
        KIVO_EXIT(2, *lpdwResult);
        return TRUE;
    }
    // 4. No arguments: run as the service.
    *lpdwResult = ERROR_SUCCESS;
    KIVO_TRACE(2, u"Exit");
    return FALSE;
}

// ---- Manager operations ----

DWORD CService::Register(LPCWSTR lpszPath, BOOL bDelayed) {
    // Creates an own-process auto-start service under the stored names, then sets its description
    // and, with bDelayed, delayed auto-start. An existing service counts as success, but then
    // neither setting is applied to it. If the description fails, delayed start is still tried and
    // the first error is returned.
    KIVO_ENTER(2);
    if (!m_dwInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpszPath) {
        KIVO_NULL_ARG(2, u"lpszPath");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!hManager) {
        DWORD err = GetLastError();
        KIVO_TRACE(0, u"Error in OpenSCManager(). code:%u", err);
        KIVO_RETURN(2, err);
    }
    // An empty dependency list, whose first character is NUL, is passed as null.
    LPCWSTR lpszDeps = reinterpret_cast<LPCWSTR>(m_byDependencies);
    SC_HANDLE hService = CreateServiceW(hManager, m_szServiceName, m_szDisplayName, SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, lpszPath,
                                        nullptr, nullptr, *lpszDeps ? lpszDeps : nullptr, nullptr, nullptr);
    DWORD dwRet = ERROR_SUCCESS;
    if (!hService) {
        dwRet = GetLastError();
        if (dwRet == ERROR_SERVICE_EXISTS) {
            KIVO_TRACE(2, u"The service already exists.");
            dwRet = ERROR_SUCCESS;
        } else {
            KIVO_TRACE(0, u"Error in CreateService(). code:%u", dwRet);
            KIVO_TRACE(0, u"Failed to register.");
        }
        CloseBoth(nullptr, hManager);
        KIVO_RETURN(2, dwRet);
    }
    KIVO_TRACE(2, u"Succeeded to register!");

    SERVICE_DESCRIPTIONW desc{m_szDescription};
    if (ChangeServiceConfig2W(hService, SERVICE_CONFIG_DESCRIPTION, &desc)) {
        KIVO_TRACE(2, u"Succeeded to ChangeServiceConfig2(SERVICE_CONFIG_DESCRIPTION).");
    } else {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in ChangeServiceConfig2(). code:%u", dwRet);
        KIVO_TRACE(0, u"Failed to ChangeServiceConfig2(SERVICE_CONFIG_DESCRIPTION).");
    }
    if (bDelayed) {
        SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
        if (ChangeServiceConfig2W(hService, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
            KIVO_TRACE(2, u"Succeeded to ChangeServiceConfig2(SERVICE_CONFIG_DELAYED_AUTO_START_INFO).");
        } else {
            DWORD err = GetLastError();
            KIVO_TRACE(0, u"Error in ChangeServiceConfig2(). code:%u", err);
            KIVO_TRACE(0, u"Failed to ChangeServiceConfig2(SERVICE_CONFIG_DELAYED_AUTO_START_INFO).");
            if (dwRet == ERROR_SUCCESS) dwRet = err;
        }
    }
    CloseBoth(hService, hManager);
    KIVO_RETURN(2, dwRet);
}

// The service is stopped first. If that fails, for example because it is not installed, nothing is
// deleted and Stop's error is returned.
DWORD CService::Unregister() {
    KIVO_ENTER(2);
    if (!m_dwInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    DWORD dwRet = Stop();
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in Stop(). code:%u", dwRet);
        KIVO_RETURN(2, dwRet);
    }
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!hManager) {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in OpenSCManager(). code:%u", dwRet);
        KIVO_RETURN(2, dwRet);
    }
    SC_HANDLE hService = OpenServiceW(hManager, m_szServiceName, SERVICE_ALL_ACCESS);
    if (!hService) {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in OpenService(). code:%u", dwRet);
    } else if (!DeleteService(hService)) {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in DeleteService(). code:%u", dwRet);
    } else {
        KIVO_TRACE(2, u"Succeeded to unregister!");
    }
    CloseBoth(hService, hManager);
    KIVO_RETURN(2, dwRet);
}

// Asks the manager to start the service and polls until it reports RUNNING or STOPPED. A service
// that is already running counts as success without waiting.
DWORD CService::Start() {
    KIVO_ENTER(2);
    if (!m_dwInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    DWORD dwRet = ERROR_SUCCESS;
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!hManager) {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in OpenSCManager(). code:%u", dwRet);
        KIVO_RETURN(2, dwRet);
    }
    SC_HANDLE hService = OpenServiceW(hManager, m_szServiceName, SERVICE_ALL_ACCESS);
    if (!hService) {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in OpenService(). code:%u", dwRet);
        CloseBoth(nullptr, hManager);
        KIVO_RETURN(2, dwRet);
    }
    if (!StartServiceW(hService, 0, nullptr)) {
        dwRet = GetLastError();
        if (dwRet == ERROR_SERVICE_ALREADY_RUNNING) {
            KIVO_TRACE(2, u"The service already running.");
            dwRet = ERROR_SUCCESS;
        } else {
            KIVO_TRACE(0, u"Error in StartService(). code:%u", dwRet);
        }
        CloseBoth(hService, hManager);
        KIVO_RETURN(2, dwRet);
    }
    SERVICE_STATUS status{};
    for (;;) {
        if (!QueryServiceStatus(hService, &status)) {
            KIVO_TRACE(0, u"Error in QueryServiceStatus(). code:%u", GetLastError());
            break;
        }
        if (status.dwCurrentState == SERVICE_RUNNING) break;
        if (status.dwCurrentState == SERVICE_STOPPED) {
            // Stopped instead of running: its start-up failed.
            dwRet = status.dwWin32ExitCode ? status.dwWin32ExitCode : ERROR_SERVICE_NOT_ACTIVE;
            KIVO_TRACE(0, u"The service stopped while starting. code:%u", dwRet);
            break;
        }
        // Example: a hint of 5000 polls every 500 ms, and a hint of 0 polls every 50 ms.
        const DWORD dwSleep = PollPause(status.dwWaitHint);
        Sleep(dwSleep);
    }
    CloseBoth(hService, hManager);
    KIVO_RETURN(2, dwRet);
}

// A service that is already stopped counts as success without a control being sent. Otherwise STOP
// is sent and the state is polled until it reads STOPPED.
DWORD CService::Stop() {
    KIVO_ENTER(2);
    if (!m_dwInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    DWORD dwRet = ERROR_SUCCESS;
    KIVO_TRACE(2, u"OpenSCManager");
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!hManager) {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in OpenSCManager(). code:%u", dwRet);
        KIVO_RETURN(2, dwRet);
    }
    KIVO_TRACE(2, u"OpenService");
    SC_HANDLE hService = OpenServiceW(hManager, m_szServiceName, SERVICE_ALL_ACCESS);
    if (!hService) {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in OpenService(). code:%u", dwRet);
        CloseBoth(nullptr, hManager);
        KIVO_RETURN(2, dwRet);
    }
    SERVICE_STATUS status{};
    KIVO_TRACE(2, u"QueryServiceStatus");
    if (!QueryServiceStatus(hService, &status)) {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in QueryServiceStatus(). code:%u", dwRet);
    } else if (status.dwCurrentState != SERVICE_STOPPED) {
        KIVO_TRACE(2, u"ControlService");
        // ControlService fills status with the state right after the request, so the loop checks
        // it before the first pause.
        if (!ControlService(hService, SERVICE_CONTROL_STOP, &status)) {
            dwRet = GetLastError();
            KIVO_TRACE(0, u"Error in ControlService(). code:%u", dwRet);
        } else {
            for (;;) {
                KIVO_TRACE(2, u"status.dwCurrentState == %08d", status.dwCurrentState);
                if (status.dwCurrentState == SERVICE_STOPPED) break;
                const DWORD dwSleep = PollPause(status.dwWaitHint);
                KIVO_TRACE(2, u"Sleep:%d ms", dwSleep);
                Sleep(dwSleep);
                if (!QueryServiceStatus(hService, &status)) {
                    dwRet = GetLastError();
                    KIVO_TRACE(0, u"Error in QueryServiceStatus(). code:%u", dwRet);
                    break;
                }
            }
        }
    }
    CloseBoth(hService, hManager);
    KIVO_RETURN(2, dwRet);
}

// ---- Running as the service ----

DWORD CService::ServiceEntry() {
    // Runs the process as the service. It claims a per-machine name, then hands control to the
    // dispatcher, which returns only once the service has stopped or could not be dispatched.
    // Afterwards it clears the status handle and releases the claim. Example: a service named
    // "Foo" claims "Global\mtx_Foo".
    KIVO_ENTER(2);
    if (!m_dwInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    // One instance per machine. The claim is one no other account can open, hold or fake: an object
    // any user could lock would let that user keep the service from starting.
    WCHAR szMutex[300];
    U16Printf(szMutex, 300, u"Global\\mtx_%s", m_szServiceName);
    kivo::platform::PrivateClaim instance;
    DWORD dwRet = instance.Claim(szMutex);
    if (dwRet == ERROR_ALREADY_EXISTS) {
        KIVO_TRACE(0, u"Another instance is running.");
        KIVO_RETURN(2, ERROR_ALREADY_EXISTS);
    }
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in claiming %s. code:%u", szMutex, dwRet);
        KIVO_RETURN(2, dwRet);
    }
    // The dispatcher calls ServiceMain without an object, so the instance is published here before
    // the dispatcher starts and withdrawn once it returns.
    m_lpObj = this;
    SERVICE_TABLE_ENTRYW table[] = {{m_szServiceName, &CService::ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in StartServiceCtrlDispatcher(). code:%u", dwRet);
    }
    {
        // Cleared under the lock, so any later SetServiceStatus returns ERROR_NOT_READY instead of
        // reporting through the finished service's handle.
        std::lock_guard<std::mutex> lock(m_StatusLock);
        m_hSvcStatus = nullptr;
    }
    m_lpObj = nullptr;
    instance.Release();
    KIVO_RETURN(2, dwRet);
}

// Runs on a dispatcher thread. It creates the auto-reset terminate event and registers
// ServiceHandler with the instance as context. It then reports START_PENDING, runs BeforeMainLoop,
// reports RUNNING and runs MainLoop. Finally it reports STOP_PENDING, runs AfterMainLoop and
// reports STOPPED.
void CService::ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv) {
    KIVO_ENTER(2);
    CService* lpObj = m_lpObj;
    if (!lpObj) {
        KIVO_TRACE(2, u"m_lpObj is NULL.");
        KIVO_EXIT_VOID_ERR(2);
        return;
    }
    HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!hEvent) {
        DWORD err = GetLastError();
        KIVO_TRACE(0, u"Error in CreateEvent(). code:%u", err);
        lpObj->SetServiceStatus(SERVICE_STOPPED, err, 0);
        KIVO_EXIT_VOID_ERR(2);
        return;
    }
    m_hTerminateEvent = hEvent;
    SERVICE_STATUS_HANDLE hStatus = RegisterServiceCtrlHandlerExW(m_szServiceName, &CService::ServiceHandler, lpObj);
    if (!hStatus) {
        DWORD err = GetLastError();
        KIVO_TRACE(0, u"Error in RegisterServiceCtrlHandlerEx(). code:%u", err);
        lpObj->SetServiceStatus(SERVICE_STOPPED, err, 0);
        m_hTerminateEvent = nullptr;
        CloseHandle(hEvent);
        KIVO_EXIT_VOID_ERR(2);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_StatusLock);
        m_hSvcStatus = hStatus;
        // The status starts zeroed for each run, so the checkpoint count restarts at 1 with
        // START_PENDING.
        m_SvcStatus = SERVICE_STATUS{};
    }
    lpObj->SetServiceStatus(SERVICE_START_PENDING, ERROR_SUCCESS, kStartWaitHint);

    DWORD dwRet = lpObj->BeforeMainLoop(hStatus);
    if (dwRet == ERROR_SUCCESS) {
        lpObj->SetServiceStatus(SERVICE_RUNNING, ERROR_SUCCESS, 0);
        lpObj->MainLoop(dwArgc, lpszArgv);
    } else {
        KIVO_TRACE(0, u"Error in BeforeMainLoop(). code:%u", dwRet);
    }
    lpObj->SetServiceStatus(SERVICE_STOP_PENDING, ERROR_SUCCESS, kStopWaitHint);
    lpObj->AfterMainLoop(hStatus);
    // Cleared before the event is closed, so TerminateMainLoop and GetTerminateEvent see null from
    // here on.
    m_hTerminateEvent = nullptr;
    CloseHandle(hEvent);
    KIVO_TRACE(2, u"Exit ServiceMain()");
    // A failed start-up is reported as the service's exit code.
    lpObj->SetServiceStatus(SERVICE_STOPPED, dwRet, 0);
}

// Passes each control to the matching virtual handler and returns its result to the manager; an
// unlisted control goes to OnUnknownEvent. A null context yields ERROR_CALL_NOT_IMPLEMENTED.
DWORD CService::ServiceHandler(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext) {
    KIVO_ENTER(2);
    CService* lpObj = static_cast<CService*>(lpContext);
    if (!lpObj) {
        KIVO_NULL_ARG(2, u"lpContext");
        KIVO_RETURN(2, ERROR_CALL_NOT_IMPLEMENTED);
    }
    DWORD dwRet = ERROR_SUCCESS;
    switch (dwControl) {
        case SERVICE_CONTROL_STOP:
            KIVO_TRACE(2, u"SERVICE_CONTROL_STOP");
            dwRet = lpObj->OnStop();
            break;
        case SERVICE_CONTROL_PAUSE:
            KIVO_TRACE(2, u"SERVICE_CONTROL_PAUSE");
            dwRet = lpObj->OnPause();
            break;
        case SERVICE_CONTROL_CONTINUE:
            KIVO_TRACE(2, u"SERVICE_CONTROL_CONTINUE");
            dwRet = lpObj->OnContinue();
            break;
        case SERVICE_CONTROL_INTERROGATE:
            KIVO_TRACE(2, u"SERVICE_CONTROL_INTERROGATE");
            dwRet = lpObj->OnInterrogate();
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            KIVO_TRACE(2, u"SERVICE_CONTROL_SHUTDOWN");
            dwRet = lpObj->OnShutdown();
            break;
        case SERVICE_CONTROL_PARAMCHANGE:
            KIVO_TRACE(2, u"SERVICE_CONTROL_PARAMCHANGE");
            dwRet = lpObj->OnParamChange();
            break;
        case SERVICE_CONTROL_NETBINDADD:
            KIVO_TRACE(2, u"SERVICE_CONTROL_NETBINDADD");
            dwRet = lpObj->OnNetbindAdd();
            break;
        case SERVICE_CONTROL_NETBINDREMOVE:
            KIVO_TRACE(2, u"SERVICE_CONTROL_NETBINDREMOVE");
            dwRet = lpObj->OnNetbindRemove();
            break;
        case SERVICE_CONTROL_NETBINDENABLE:
            KIVO_TRACE(2, u"SERVICE_CONTROL_NETBINDENABLE");
            dwRet = lpObj->OnNetbindEnable();
            break;
        case SERVICE_CONTROL_NETBINDDISABLE:
            KIVO_TRACE(2, u"SERVICE_CONTROL_NETBINDDISABLE");
            dwRet = lpObj->OnNetbindDisable();
            break;
        case SERVICE_CONTROL_DEVICEEVENT:
            KIVO_TRACE(2, u"SERVICE_CONTROL_DEVICEEVENT");
            dwRet = lpObj->OnDeviceEvent(dwEventType, lpEventData);
            break;
        case SERVICE_CONTROL_HARDWAREPROFILECHANGE:
            KIVO_TRACE(2, u"SERVICE_CONTROL_HARDWAREPROFILECHANGE");
            dwRet = lpObj->OnHardwareProfileChange(dwEventType, lpEventData);
            break;
        case SERVICE_CONTROL_POWEREVENT:
            KIVO_TRACE(2, u"SERVICE_CONTROL_POWEREVENT");
            dwRet = lpObj->OnPowerEvent(dwEventType, lpEventData);
            break;
        case SERVICE_CONTROL_SESSIONCHANGE:
            KIVO_TRACE(2, u"SERVICE_CONTROL_SESSIONCHANGE");
            dwRet = lpObj->OnSessionChange(dwEventType, lpEventData);
            break;
        case SERVICE_CONTROL_PRESHUTDOWN:
            KIVO_TRACE(2, u"SERVICE_CONTROL_PRESHUTDOWN");
            dwRet = lpObj->OnPreShutdown();
            break;
        case SERVICE_CONTROL_TIMECHANGE:
            KIVO_TRACE(2, u"SERVICE_CONTROL_TIMECHANGE");
            dwRet = lpObj->OnTimeChange();
            break;
        case SERVICE_CONTROL_TRIGGEREVENT:
            KIVO_TRACE(2, u"SERVICE_CONTROL_TRIGGEREVENT");
            dwRet = lpObj->OnTriggerEvent();
            break;
        default:
            KIVO_TRACE(2, u"Other Event:%08x", dwControl);
            dwRet = lpObj->OnUnknownEvent(dwControl, dwEventType);
            break;
    }
    // The stored state and wait hint are re-reported after every control, which answers
    // INTERROGATE and advances the checkpoint in a pending state. The exit code is reset to
    // ERROR_SUCCESS.
    DWORD dwState, dwWaitHint;
    {
        std::lock_guard<std::mutex> lock(m_StatusLock);
        dwState = m_SvcStatus.dwCurrentState;
        dwWaitHint = m_SvcStatus.dwWaitHint;
    }
    lpObj->SetServiceStatus(dwState, ERROR_SUCCESS, dwWaitHint);
    KIVO_RETURN(2, dwRet);
}

// Pending states accept no controls and advance the checkpoint; every other state accepts
// kRunningControls and resets it to 0. Example: START_PENDING gives 1, a re-report by
// ServiceHandler 2, RUNNING 0, STOP_PENDING 1, STOPPED 0. Returns ERROR_NOT_READY before
// Initialize or while no status handle is registered.
DWORD CService::SetServiceStatus(DWORD dwCurrentState, DWORD dwWin32ExitCode, DWORD dwWaitHint) {
    KIVO_ENTER(2);
    std::lock_guard<std::mutex> lock(m_StatusLock);
    if (!m_dwInitialized || !m_hSvcStatus) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    m_SvcStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_SvcStatus.dwCurrentState = dwCurrentState;
    m_SvcStatus.dwWin32ExitCode = dwWin32ExitCode;
    m_SvcStatus.dwServiceSpecificExitCode = 0;
    m_SvcStatus.dwWaitHint = dwWaitHint;
    if (IsPending(dwCurrentState)) {
        m_SvcStatus.dwControlsAccepted = 0;
        m_SvcStatus.dwCheckPoint += 1;
    } else {
        m_SvcStatus.dwControlsAccepted = kRunningControls;
        m_SvcStatus.dwCheckPoint = 0;
    }
    KIVO_TRACE(2, u"dwCurrentState:%u dwWin32ExitCode:%u dwCheckPoint:%u", dwCurrentState, dwWin32ExitCode,
               m_SvcStatus.dwCheckPoint);
    DWORD dwRet = ERROR_SUCCESS;
    if (!::SetServiceStatus(m_hSvcStatus, &m_SvcStatus)) {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in SetServiceStatus(). code:%u", dwRet);
    }
    KIVO_RETURN(2, dwRet);
}

// Wakes MainLoop by setting the terminate event. Before ServiceMain creates the event, or after it
// clears it, the call does nothing. The event is auto-reset, so each call releases one waiter.
void CService::TerminateMainLoop() {
    KIVO_ENTER(2);
    HANDLE hEvent = m_hTerminateEvent;
    if (hEvent) SetEvent(hEvent);
    KIVO_EXIT_VOID(2);
}

// Null outside ServiceMain's run.
HANDLE CService::GetTerminateEvent() { return m_hTerminateEvent; }
