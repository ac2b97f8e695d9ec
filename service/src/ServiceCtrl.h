// The monitoring service's controller: derives from the service framework and supplies its behaviour.
//
// Built so far: waiting for the services it depends on, the sampling interval from the registry, the
// main loop (a thread timer of the interval length, ended by the framework's terminate event) and the
// stop and shutdown events. The timer tick does not sample yet: the sampling sources, the record
// builder, the log store and the pipe server are added to this class as they are built.
#pragma once

#include "kivo/Service.h"
#include "kivo/platform/types.h"

class CServiceCtrl : public CService {
public:
    CServiceCtrl();
    ~CServiceCtrl() override;

    // Reads the configuration. So far: "Interval" (ms) from Software\QEV\KIVOViewer\DevInfo (default
    // 5000). Registry failures only leave the defaults. 0.
    DWORD InitializeEx();

    // Waits until the named service runs, at most dwLimit ms (0 = no limit). 0, 1460 on time-out, 87 for
    // a null name, or the service manager's error.
    DWORD WaitForService(LPCWSTR lpszServiceName, DWORD dwLimit);

    DWORD OnStop() override;
    DWORD OnShutdown() override;
    DWORD BeforeMainLoop(SERVICE_STATUS_HANDLE hStatus) override;
    DWORD MainLoop(DWORD dwArgc, LPWSTR* lpszArgv) override;
    DWORD AfterMainLoop(SERVICE_STATUS_HANDLE hStatus) override;

    DWORD GetTimerInterval() const { return m_dwTimerIval; }

private:
    // One tick of the main loop's timer.
    void OnTimer(UINT_PTR uTimerId);

    UINT_PTR m_uTimerId;
    DWORD m_dwTimerIval;
};
