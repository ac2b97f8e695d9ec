// Power plan and power-setting notifications (CPowMan), and the display power state (CMonitor).
#pragma once

#include <memory>

#include "kivo/platform/device.h"
#include "kivo/platform/power.h"
#include "kivo/platform/service.h"
#include "kivo/platform/types.h"

class CPowMan {
public:
    CPowMan() = default;
    ~CPowMan() = default;
    CPowMan(const CPowMan&) = delete;
    CPowMan& operator=(const CPowMan&) = delete;

    // Post-XP flag from the OS version; the plan and notification interfaces are linked in, so there is
    // nothing to load. 0.
    DWORD Initialize();
    void Finalize();
    // The friendly name of the scheme lpGuid (null: the active one) into lpszName (cchName characters,
    // cut to fit). 1150 on XP; 87 null buffer or zero length; else the plan store's error.
    DWORD GetActivePowerPlanName(LPWSTR lpszName, DWORD cchName, const GUID* lpGuid = nullptr);
    // Registers for changes of one power setting. 1150 on XP; 87 null out-pointer; else the platform's error.
    DWORD RegisterPowerEvent(HPOWERNOTIFY* lphNotify, HANDLE hRecipient, const GUID* lpGuid, DWORD dwFlags);
    DWORD UnregisterPowerEvent(HPOWERNOTIFY hNotify);

private:
    BOOL m_bInitialized = FALSE;
    BOOL m_bPostXP = FALSE;
};

class CMonitor {
public:
    CMonitor() = default;
    ~CMonitor() = default;
    CMonitor(const CMonitor&) = delete;
    CMonitor& operator=(const CMonitor&) = delete;

    // Opens \\.\LCD. Its error when the machine has no display device.
    DWORD Initialize();
    void Finalize();
    // *lpbOn: whether the display is on.
    DWORD GetPowerStatus(BOOL* lpbOn);

private:
    BOOL m_bInitialized = FALSE;
    std::unique_ptr<kivo::platform::Device> m_hDevice;
};
