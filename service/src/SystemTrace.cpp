// The service's sampling facade (CSystemTrace).
#include "SystemTrace.h"

#include <cmath>

#include "kivo/TraceLog.h"
#include "kivo/WinVer.h"

// Sets up the sources in order, and every failure but the monitor's returns early with
// m_bInitialized false, so every guarded method returns ERROR_NOT_READY. A callback and parameter
// are required even when no level adapter is set.
DWORD CSystemTrace::Initialize(KIVOLEVEL_NOTIFY_PROC pFunc, LPVOID lpParam) {
    KIVO_ENTER(1);
    if (!pFunc) {
        KIVO_NULL_ARG(0, u"pFunc");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    if (!lpParam) {
        KIVO_NULL_ARG(0, u"lpParam");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    // Post-XP means the version check reported a newer system; that flag decides whether the
    // monitor is set up here.
    m_bPostXP = CWinVer::IsWinXP() == CWinVer::kNewer;
    DWORD dwRet = m_PowMan.Initialize();
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_PowMan.Initialize(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    dwRet = m_Batt.Initialize();
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_Batt.Initialize(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    // The notebook flag decides how the battery is read, how the wattage source is set up, status
    // 2 of the monitor and whether external display info is supported.
    dwRet = m_Batt.IsNotebookPC(&m_bNotebook);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_Batt.IsNotebookPC(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    // A valid battery driver is one of the conditions for the adapter check in CheckAdapterPower.
    m_bIsBatteryDrvInstalled = m_Batt.IsValidDriver();
    KIVO_TRACE(0, u"m_bIsBatteryDrvInstalled:%d", m_bIsBatteryDrvInstalled);
    dwRet = m_Gwat.Initialize(m_bNotebook);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_Gwat.Initialize(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    KIVO_TRACE(0, u"Power source: %s", kivo::platform::PowerSourceName(m_Gwat.GetSource()));
    // The monitor is set up only on older systems, and its failure is only traced and does not
    // stop initialisation.
    if (!m_bPostXP) {
        dwRet = m_Monitor.Initialize();
        if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in m_Monitor.Initialize(). code:%u", dwRet);
    }
    // The level adapter is optional; without it GetKIVOLevel and GetExtDspInfo return
    // ERROR_NOT_SUPPORTED.
    if (m_pKivoLevel) {
        dwRet = m_pKivoLevel->Initialize(pFunc, lpParam);
        if (dwRet != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in m_KivoLevel.Initialize(). code:%u", dwRet);
            KIVO_RETURN(1, dwRet);
        }
    }
    m_bInitialized = true;
    KIVO_INITIALIZED(u"CSystemTrace");
    KIVO_RETURN(1, ERROR_SUCCESS);
}

// The sources are finalized in this order and m_bInitialized cleared, so later calls return
// ERROR_NOT_READY; the level adapter is left as it is.
void CSystemTrace::Finalize() {
    KIVO_ENTER(1);
    m_Gwat.Finalize();
    m_PowMan.Finalize();
    m_Monitor.Finalize();
    m_Batt.Finalize();
    m_bInitialized = false;
    KIVO_FINALIZED(u"CSystemTrace");
    KIVO_EXIT_VOID(1);
}

// Returns 0 to measure normally, 1 to report 0 mW, 2 when the check itself failed. Only notebooks
// with the check enabled and a valid battery driver are checked, and with no battery attached the
// result is 0. Otherwise the PSTS word of battery 0 decides: with bit 0x2 set the result is 0,
// without it 1.
DWORD CSystemTrace::CheckAdapterPower() {
    if (!m_bNotebook || !m_bAdapterCheck || !m_bIsBatteryDrvInstalled) return 0;
    DWORD count = 0;
    if (m_Batt.GetAttachedBatteryCount(&count) != ERROR_SUCCESS) return 2;
    if (count == 0) return 0;
    DWORD word = 0;
    if (m_Batt.AslMethodPSTS(0, &word) != ERROR_SUCCESS) return 2;
    return (word & 0x2u) ? 0 : 1;
}

DWORD CSystemTrace::GetWatt(DWORD* lpdwMilliWatt) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpdwMilliWatt) {
        KIVO_NULL_ARG(0, u"lpdwMilliWatt");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    // Check 1 writes 0; check 2 returns success with the caller's value untouched, which
    // CServiceCtrl::GetWatt seeds with the last reading.
    DWORD check = CheckAdapterPower();
    if (check != 0) {
        if (check == 1) *lpdwMilliWatt = 0;
        KIVO_TRACE(0, u"Wattage: %u [mW]", *lpdwMilliWatt);
        KIVO_RETURN(1, ERROR_SUCCESS);
    }
    double watts = 0;
    DWORD dwRet = m_Gwat.Get(&watts);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_Gwat.Get(). (code:%u)", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    // Only readings from 0 up to but not including 200 W are accepted.
    if (watts < 0) {
        KIVO_TRACE(0, u"Wattage is negative value. (code:%u)", ERROR_INVALID_DATA);
        KIVO_RETURN(1, ERROR_INVALID_DATA);
    }
    if (!(watts < 200.0)) {   // also rejects NaN
        KIVO_TRACE(0, u"Wattage is too large. (code:%u)", ERROR_INVALID_DATA);
        KIVO_RETURN(1, ERROR_INVALID_DATA);
    }
    *lpdwMilliWatt = static_cast<DWORD>(std::floor((watts + 0.0005) * 1000.0));
    KIVO_TRACE(0, u"Wattage: %u [mW]", *lpdwMilliWatt);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CSystemTrace::GetBatteryStatus(DWORD* lpdwStatus, DWORD* lpdwPercent, DWORD* lpdwCapacity) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpdwStatus || !lpdwPercent || !lpdwCapacity) {
        KIVO_NULL_ARG(0, !lpdwStatus ? u"lpdwStatus" : !lpdwPercent ? u"lpdwPercent" : u"lpdwCapacity");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    // Desktops always report AC with zeros and do not query the battery.
    if (!m_bNotebook) {
        *lpdwStatus = SYSTRACE_BATT_AC;
        *lpdwPercent = 0;
        *lpdwCapacity = 0;
        KIVO_RETURN(1, ERROR_SUCCESS);
    }
    SYSTEM_POWER_STATUS sps{};
    DWORD dwRet = m_Batt.GetSystemPowerStatus(&sps, 1);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_Batt.GetSystemPowerStatus(). (code:%u)", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    // AC online with battery flag 128 is reported like a desktop: AC with zero percentage and
    // capacity.
    if (sps.ACLineStatus == 1 && sps.BatteryFlag == 128) {
        *lpdwStatus = SYSTRACE_BATT_AC;
        *lpdwPercent = 0;
        *lpdwCapacity = 0;
        KIVO_RETURN(1, ERROR_SUCCESS);
    }
    DWORD n = 0;
    dwRet = m_Batt.GetAttachableBatteryCount(&n);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_Batt.GetAttachableBatteryCount(). (code:%u)", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    // The sum over the attached batteries: an empty bay (no tag, 2) adds nothing instead of failing the
    // whole status, and a capacity the battery does not know adds nothing instead of 0xFFFFFFFF.
    DWORD capacity = 0;
    // The capacity is the sum over the bays: two bays, the first empty (ERROR_FILE_NOT_FOUND) and
    // the second reporting 41000, give 41000. Any other error fails the whole status.
    for (DWORD i = 0; i < n; ++i) {
        DWORD c = 0;
        dwRet = m_Batt.GetCurrentCapacity(i, &c);
        if (dwRet == ERROR_FILE_NOT_FOUND) continue;
        if (dwRet != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in m_Batt.GetCurrentCapacity(). (code:%u)", dwRet);
            KIVO_RETURN(1, dwRet);
        }
        if (c != BATTERY_UNKNOWN_CAPACITY) capacity += c;
    }
    // On AC, battery flag bit 0x8 gives charging and its absence AC; line status 0 gives DC; any
    // other line value gives unknown. The percentage is passed on as the system reports it.
    if (sps.ACLineStatus == 1) *lpdwStatus = (sps.BatteryFlag & 0x8) ? SYSTRACE_BATT_CHARGING : SYSTRACE_BATT_AC;
    else if (sps.ACLineStatus == 0) *lpdwStatus = SYSTRACE_BATT_DC;
    else *lpdwStatus = SYSTRACE_BATT_UNKNOWN;
    *lpdwPercent = sps.BatteryLifePercent;
    *lpdwCapacity = capacity;
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CSystemTrace::GetMonitorPowerStatus(BOOL bUseGiven, DWORD* lpdwStatus1, DWORD* lpdwStatus2) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpdwStatus1 || !lpdwStatus2) {
        KIVO_NULL_ARG(0, !lpdwStatus1 ? u"lpdwStatus1" : u"lpdwStatus2");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    // With bUseGiven the caller's status 1 is kept; status 2 is also kept on a desktop and zeroed
    // on a notebook.
    if (bUseGiven) {
        if (m_bNotebook) *lpdwStatus2 = 0;
        KIVO_RETURN(1, ERROR_SUCCESS);
    }
    BOOL on = FALSE;
    DWORD dwRet = m_Monitor.GetPowerStatus(&on);
    if (dwRet != ERROR_SUCCESS) {
        *lpdwStatus1 = *lpdwStatus2 = 0;
        KIVO_TRACE(0, u"Error in m_Monitor.GetPowerStatus(). (code:%u)", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    *lpdwStatus1 = on ? 2 : 1;
    *lpdwStatus2 = m_bNotebook ? 0 : *lpdwStatus1;
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CSystemTrace::GetActivePowerPlanName(LPWSTR lpszName, DWORD cchName, const GUID* lpGuid) {
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    // Past the initialisation guard, the power manager's result is returned unchanged, as in the
    // two registration calls below.
    return m_PowMan.GetActivePowerPlanName(lpszName, cchName, lpGuid);
}

DWORD CSystemTrace::RegisterPowerEvent(HPOWERNOTIFY* lphNotify, HANDLE hRecipient, const GUID* lpGuid,
                                       DWORD dwFlags) {
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    return m_PowMan.RegisterPowerEvent(lphNotify, hRecipient, lpGuid, dwFlags);
}

DWORD CSystemTrace::UnregisterPowerEvent(HPOWERNOTIFY hNotify) {
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    return m_PowMan.UnregisterPowerEvent(hNotify);
}

DWORD CSystemTrace::GetKIVOLevel(DWORD* lpdwLevel) {
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    // Without a level adapter there is no level to read.
    if (!m_pKivoLevel) return ERROR_NOT_SUPPORTED;
    return m_pKivoLevel->GetKIVOLevel(lpdwLevel);
}

DWORD CSystemTrace::GetExtDspInfo(EXT_DSP_INFO* lpInfo, DWORD dwMonitorState) {
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    // External display info is not supported on notebooks or without a level adapter; the caller
    // zeroes the record for both.
    if (m_bNotebook || !m_pKivoLevel) return ERROR_NOT_SUPPORTED;
    return m_pKivoLevel->GetExtDspInfo(lpInfo, dwMonitorState);
}
