// The service's facade over everything it measures (CSystemTrace): power draw, battery state, display
// power state, the active plan's name, power-setting notifications, and the Kivo level and external
// monitors through the Kivo-level adapter.
#pragma once

#include "Gwat.h"
#include "PowMan.h"
#include "kivo/Battery.h"
#include "kivo/platform/types.h"

// The service's external-display information; defined by the Kivo-level adapter.
struct _EXT_DSP_INFO;
typedef struct _EXT_DSP_INFO EXT_DSP_INFO;

// Called by the Kivo-level library (on its own thread) with a notification code and the context.
typedef DWORD (*KIVOLEVEL_NOTIFY_PROC)(DWORD dwCode, LPVOID lpParam);

// What CSystemTrace needs of the Kivo-level adapter. The controller passes its adapter in; without one
// the level and the monitor information are not supported (50).
class IKivoLevel {
public:
    virtual ~IKivoLevel() = default;
    virtual DWORD Initialize(KIVOLEVEL_NOTIFY_PROC pFunc, LPVOID lpParam) = 0;
    virtual void Finalize() = 0;
    virtual DWORD GetKIVOLevel(DWORD* lpdwLevel) = 0;
    virtual DWORD GetExtDspInfo(EXT_DSP_INFO* lpInfo, DWORD dwMonitorState) = 0;
};

// Battery status values of GetBatteryStatus (as the record's dwBatteryStatus).
#define SYSTRACE_BATT_UNKNOWN 0u
#define SYSTRACE_BATT_AC 1u
#define SYSTRACE_BATT_DC 2u
#define SYSTRACE_BATT_CHARGING 3u

class CSystemTrace {
public:
    explicit CSystemTrace(IKivoLevel* pKivoLevel = nullptr) : m_pKivoLevel(pKivoLevel) {}
    ~CSystemTrace() = default;
    CSystemTrace(const CSystemTrace&) = delete;
    CSystemTrace& operator=(const CSystemTrace&) = delete;

    // Starts every source; a failure of the plan interface, the batteries, the power-draw source or the
    // Kivo-level adapter is returned at once (the service does not start). 87 for null arguments.
    DWORD Initialize(KIVOLEVEL_NOTIFY_PROC pFunc, LPVOID lpParam);
    void Finalize();

    // *lpdwMilliWatt: in the previous value, out the new one (unchanged on failure). 0 or the error.
    DWORD GetWatt(DWORD* lpdwMilliWatt);
    // Status (SYSTRACE_BATT_*), percent (255 unknown) and capacity in mWh summed over the batteries.
    DWORD GetBatteryStatus(DWORD* lpdwStatus, DWORD* lpdwPercent, DWORD* lpdwCapacity);
    // Display states 0 Unknown, 1 OFF, 2 ON; bUseGiven: *lpdwStatus1 already holds the state.
    DWORD GetMonitorPowerStatus(BOOL bUseGiven, DWORD* lpdwStatus1, DWORD* lpdwStatus2);
    DWORD GetActivePowerPlanName(LPWSTR lpszName, DWORD cchName, const GUID* lpGuid = nullptr);
    DWORD RegisterPowerEvent(HPOWERNOTIFY* lphNotify, HANDLE hRecipient, const GUID* lpGuid, DWORD dwFlags);
    DWORD UnregisterPowerEvent(HPOWERNOTIFY hNotify);
    DWORD GetKIVOLevel(DWORD* lpdwLevel);
    // 50 on a notebook (output untouched).
    DWORD GetExtDspInfo(EXT_DSP_INFO* lpInfo, DWORD dwMonitorState);

    // Where the power-draw readings come from (none without a source), for the live view and the report
    // to show beside the watts: the provider of the latest reading (a notebook on AC reads the desktop
    // chain instead of its battery).
    kivo::platform::PowerSource GetPowerSource() const { return m_Gwat.GetSource(); }
    BOOL IsNotebook() const { return m_bNotebook; }

private:
    // 0 read the device, 1 report 0 W, 2 keep the previous value.
    DWORD CheckAdapterPower();

    bool m_bInitialized = false;
    CGwat m_Gwat;
    CPowMan m_PowMan;
    CAslBattery m_Batt;
    CMonitor m_Monitor;
    IKivoLevel* m_pKivoLevel;
    bool m_bPostXP = false;
    BOOL m_bNotebook = FALSE;
    BOOL m_bAdapterCheck = TRUE;
    BOOL m_bIsBatteryDrvInstalled = FALSE;
};
