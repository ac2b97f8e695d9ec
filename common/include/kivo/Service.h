// Service framework: a program that is both a service and its own installer.
//
// CService registers, removes, starts and stops its service through the service manager, runs the
// dispatcher, implements the service main function and the control handler, and reports the status.
// A derived class supplies the behaviour through one virtual operation per control code and three for
// the main loop. There is one service per process, so the running object, the status and the terminate
// event of the main loop are process-wide.
//
// Threads: ServiceMain and everything it calls (BeforeMainLoop, MainLoop, AfterMainLoop) run on the
// service thread the dispatcher creates; ServiceHandler and the On* operations run on the thread that
// called ServiceEntry (inside the dispatcher), one control at a time. Both report status.
#pragma once

#include <atomic>
#include <mutex>

#include "kivo/platform/service.h"
#include "kivo/platform/types.h"

class CService {
public:
    CService();
    virtual ~CService();
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

    // ---- One operation per control code (default: trace, return 0) ----
    virtual DWORD OnStop();
    virtual DWORD OnPause();
    virtual DWORD OnContinue();
    virtual DWORD OnInterrogate();
    virtual DWORD OnShutdown();
    virtual DWORD OnParamChange();
    virtual DWORD OnNetbindAdd();
    virtual DWORD OnNetbindRemove();
    virtual DWORD OnNetbindEnable();
    virtual DWORD OnNetbindDisable();
    virtual DWORD OnDeviceEvent(DWORD dwEventType, LPVOID lpEventData);
    virtual DWORD OnHardwareProfileChange(DWORD dwEventType, LPVOID lpEventData);
    virtual DWORD OnPowerEvent(DWORD dwEventType, LPVOID lpEventData);
    virtual DWORD OnSessionChange(DWORD dwEventType, LPVOID lpEventData);
    virtual DWORD OnUnknownEvent(DWORD dwControl, DWORD dwEventType);
    virtual DWORD OnPreShutdown();
    virtual DWORD OnTimeChange();
    virtual DWORD OnTriggerEvent();

    // ---- The main loop ----
    // Default: waits for the terminate event.
    virtual DWORD MainLoop(DWORD dwArgc, LPWSTR* lpszArgv);
    // Before the service reports running; a non-zero result stops the service with that exit code.
    virtual DWORD BeforeMainLoop(SERVICE_STATUS_HANDLE hStatus);
    // After the main loop (also when BeforeMainLoop failed), while the service is stop-pending.
    virtual DWORD AfterMainLoop(SERVICE_STATUS_HANDLE hStatus);

    // Copies the names (service and display name at most 255 characters, description at most 1023,
    // the double-NUL-terminated dependency list at most 2048 bytes). 87 for a null name, display name
    // or description.
    DWORD Initialize(LPCWSTR lpszServiceName, LPCWSTR lpszDisplayName, LPCWSTR lpszDescription,
                     LPCWSTR lpszDependencies, DWORD dwDependenciesSize);
    DWORD Finalize();

    // The command line: "/UNINSTALL", "/START", "/STOP", "/INSTALL path [/D]" (any case). Returns TRUE
    // when it was handled (*lpdwResult = the action's result; 87 for anything it does not understand),
    // FALSE when there are no arguments (run as the service; *lpdwResult = 0). Not initialized: TRUE
    // without any action.
    BOOL ArgCheck(int argc, LPWSTR* argv, DWORD* lpdwResult);

    // Registers the service (automatic start, LocalSystem) with the program path; an existing
    // service is left unchanged (0).
    DWORD Register(LPCWSTR lpszPath, BOOL bDelayed);
    // Stops the service and removes it.
    DWORD Unregister();
    // Starts the service and waits until it runs. 0 also when it already ran; the service's exit code
    // when it stopped instead of reaching the running state.
    DWORD Start();
    // Stops the service and waits until it has stopped.
    DWORD Stop();

    // Runs the service: one instance per machine (a private claim "Global\mtx_<name>" no other account can reach, else 183), then the
    // dispatcher until the service has stopped. 0, or the dispatcher's error (1063 when the program was
    // not started by the service manager).
    DWORD ServiceEntry();

    static void ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv);
    static DWORD ServiceHandler(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);

    // Reports a state. Pending states accept no controls and advance the checkpoint; the others accept
    // stop, shutdown, hardware-profile change, power and session events. 21 when not initialized or
    // not running as a service.
    DWORD SetServiceStatus(DWORD dwCurrentState, DWORD dwWin32ExitCode, DWORD dwWaitHint);

    // Ends MainLoop (any thread).
    static void TerminateMainLoop();
    static HANDLE GetTerminateEvent();

    LPCWSTR GetServiceName() const { return m_szServiceName; }

protected:
    WCHAR m_szDisplayName[256];
    WCHAR m_szDescription[1024];
    BYTE m_byDependencies[2048];
    DWORD m_dwInitialized;

    // Process-wide: one service per process.
    static inline WCHAR m_szServiceName[256] = {};
    static inline CService* m_lpObj = nullptr;
    static inline SERVICE_STATUS m_SvcStatus = {};
    static inline SERVICE_STATUS_HANDLE m_hSvcStatus = nullptr;
    static inline std::atomic<HANDLE> m_hTerminateEvent{nullptr};
    static inline std::mutex m_StatusLock;   // the handler and the service thread both report
};
