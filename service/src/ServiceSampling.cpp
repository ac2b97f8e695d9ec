// The monitoring service's controller, sampling: the timer tick, the readings that make a record, and
// the level library's notices.
#include "ServiceCtrl.h"

#include <cstring>
#include <string_view>

#include "KivoLevel.h"
#include "ServiceCtrlParts.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/power.h"
#include "kivo/platform/powerscheme.h"
#include "kivo/platform/service.h"
#include "kivo/platform/session.h"
#include "kivo/platform/sync.h"

namespace {

// The wattage written to the record, in milliwatts, when the reading fails: 23000 mW is 23 W.
constexpr DWORD kFallbackWatt = 23000;

// Counts characters up to the first zero, so the string must be terminated.
size_t TextLen(const WCHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace

// One sampling tick: wattage, the monitor on older systems and the reduction are read, the S0
// record is written, the per-application energy is fed and the sysinfo goes to every client. It
// takes m_mtxFunction before m_mtxRecord.
void CServiceCtrl::OnTimer(UINT_PTR uTimerId) {
    // Held until the S0 record is written, so that a logging switch never lands between the check and
    // the write (an S0 record after END).
    std::lock_guard<std::mutex> lock(m_mtxFunction);
    if (m_dwFunction == 0) {
        KIVO_TRACE(0, u"Do nothing. Trace Function is OFF.");
        return;
    }
    // A tick from any timer id other than the current one is ignored.
    if (uTimerId != m_uTimerId) return;
    KIVO_TRACE(0, u"TIMER PROC START  -----");
    GetWatt();
    // Post-XP systems learn the monitor state from power-setting events, so only older systems
    // poll it here.
    if (!m_bPostXP) GetMonPow(0);
    // The reduction is matched against the plan name already in the record, so it reflects the
    // last plan update.
    SetReductionWatt();
    {
        // Status and write go together under m_mtxRecord, so a status set by a power event on
        // another thread is never written as this tick's, nor the other way round.
        std::lock_guard<std::mutex> record(m_mtxRecord);
        m_KivoLogEx.Set_PowStatus(KIVOLOG_POWERSTATUS_S0);
        NoteWriteResult(m_KivoLogEx.Write(TRUE));
    }
    // The per-application energy gets the wattage just recorded, after the write; it is skipped
    // when m_pApps is null.
    if (m_pApps) m_pApps->OnTick(m_KivoLogEx.PCWatt());
    SendPipe_NotifySysinfo(nullptr, PIPE_CLIENT_ALL);
    KIVO_TRACE(0, u"TIMER PROC FINISH -----");
}

void CServiceCtrl::GetWatt() {
    KivoLogData data{};
    m_KivoLogEx.Get(&data);
    // Seeded with the last recorded wattage: when the adapter check could not run,
    // m_SysTrace.GetWatt succeeds without touching the value, so the previous reading is kept; any
    // error writes 23000 mW instead.
    DWORD dwValue = data.dwPCWatt;
    const DWORD dwRet = m_SysTrace.GetWatt(&dwValue);
    if (dwRet != ERROR_SUCCESS) {
        dwValue = kFallbackWatt;
        KIVO_TRACE(0, u"Error in m_SysTrace.GetWatt(). (code:%u)", dwRet);
    }
    m_KivoLogEx.Set_PCWatt(dwValue);
}

void CServiceCtrl::GetBatt() {
    DWORD dwStatus = 0, dwPercent = 0, dwCapacity = 0;
    const DWORD dwRet = m_SysTrace.GetBatteryStatus(&dwStatus, &dwPercent, &dwCapacity);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_SysTrace.GetBatteryStatus(). (code:%u)", dwRet);
        // A failed read zeroes status, percentage and capacity in the record.
        m_KivoLogEx.Set_BattInfo(0, 0, 0);
        return;
    }
    m_KivoLogEx.Set_BattInfo(dwStatus, dwPercent, dwCapacity);
}

void CServiceCtrl::GetPowPlanName(HANDLE hAbort, const GUID* lpGuid) {
    // Older systems take the plan name from the agents: a request goes to all clients and the
    // reply arrives through OnPipeCmdActivePowPlan.
    if (!m_bPostXP) {
        SendPipe_ActivePowPlan(hAbort, PIPE_CLIENT_ALL);
        return;
    }
    WCHAR szName[POWPLAN_NAME_LEN] = {};
    const DWORD dwRet = m_SysTrace.GetActivePowerPlanName(szName, POWPLAN_NAME_LEN, lpGuid);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in GetActivePowerPlanName(). code:%u", dwRet);
        // On failure the record keeps its previous plan name.
        return;
    }
    m_KivoLogEx.Set_PowerPlan(szName);
}

void CServiceCtrl::GetMonPow(DWORD dwStatus) {
    KivoLogData data{};
    m_KivoLogEx.Get(&data);
    const DWORD dwOld = data.dwMonitorStatus1;
    // Both statuses start from the caller's code. On post-XP systems GetMonitorPowerStatus keeps
    // them (status 2 zeroed on a notebook); on older systems it polls the monitor and overwrites
    // them, with 0 and 0 if the poll fails.
    DWORD dwStatus1 = dwStatus, dwStatus2 = dwStatus;
    const DWORD dwRet = m_SysTrace.GetMonitorPowerStatus(m_bPostXP ? TRUE : FALSE, &dwStatus1, &dwStatus2);
    if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in m_SysTrace.GetMonitorPowerStatus(). (code:%u)", dwRet);
    m_KivoLogEx.Set_MonPow(dwStatus1, dwStatus2);
    // External display info is re-read only when status 1 differs from the record's; Set_MonPow
    // has already stored the new status, which GetExtDspInfo reads back.
    if (dwStatus1 != dwOld) GetExtDspInfo();
}

void CServiceCtrl::GetExtDspInfo() {
    KivoLogData data{};
    m_KivoLogEx.Get(&data);
    EXT_DSP_INFO info;
    std::memset(&info, 0, sizeof info);
    const DWORD dwRet = m_SysTrace.GetExtDspInfo(&info, data.dwMonitorStatus1);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_SysTrace.GetExtDspInfo(). (code:%u)", dwRet);
        // On failure the record gets zeros instead of a partial reading; notebooks always get
        // zeros, since CSystemTrace returns ERROR_NOT_SUPPORTED for them.
        std::memset(&info, 0, sizeof info);
    }
    m_KivoLogEx.Set_ExtDspInfo(info.dwMonWatt, info.szName1, info.dwLevel1, info.szName2, info.dwLevel2);
}

void CServiceCtrl::GetKIVOLevel() {
    DWORD dwLevel = 0;
    const DWORD dwRet = m_SysTrace.GetKIVOLevel(&dwLevel);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_SysTrace.GetKIVOLevel(). (code:%u)", dwRet);
        dwLevel = 0;
    }
    m_KivoLogEx.Set_KIVOLevel(dwLevel);
}

void CServiceCtrl::GetActiveUserName() {
    // Room for a 15-character domain, a backslash, a 256-character user and the terminator: 273
    // characters, the most the loops below can write.
    WCHAR szName[15 + 1 + 256 + 1] = {};
    const DWORD dwSession = WTSGetActiveConsoleSessionId();
    // 0xFFFFFFFF is the value returned when no session is attached to the console; the name then
    // stays empty.
    if (dwSession == 0xFFFFFFFFu) {
        KIVO_TRACE(0, u"No user active.");
    } else {
        LPWSTR lpDomain = nullptr, lpUser = nullptr;
        DWORD cb = 0;
        if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, dwSession, WTSDomainName, &lpDomain, &cb)) {
            KIVO_TRACE(0, u"Error in WTSQuerySessionInformation(WTSDomainName). code:%u", GetLastError());
        } else if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, dwSession, WTSUserName, &lpUser, &cb)) {
            KIVO_TRACE(0, u"Error in WTSQuerySessionInformation(WTSUserName). code:%u", GetLastError());
        } else if (!lpUser || lpUser[0] == 0) {
            KIVO_TRACE(0, u"User name is empty.");
        } else {
            size_t n = 0;
            for (size_t i = 0; lpDomain && lpDomain[i] && i < 15; ++i) szName[n++] = lpDomain[i];
            szName[n++] = u'\\';
            for (size_t i = 0; lpUser[i] && i < 256; ++i) szName[n++] = lpUser[i];
            szName[n] = 0;
            KIVO_TRACE(0, u"Active User Name : %s", szName);
        }
        // Whatever the queries returned is freed, whichever of them failed.
        if (lpDomain) WTSFreeMemory(lpDomain);
        if (lpUser) WTSFreeMemory(lpUser);
    }
    m_KivoLogEx.Set_UserName(szName);
}

void CServiceCtrl::SetReductionWatt() {
    KivoLogData data{};
    m_KivoLogEx.Get(&data);
    const std::u16string_view plan(data.szPowerPlan, TextLen(data.szPowerPlan));
    DWORD dwWatt = 0;
    // Only consumer machines get a reduction: the first configured plan gives m_dwReductWatt (3000
    // by default), the second, only if its name is set, gives m_dwReductWattTwo, and any other
    // plan gives 0.
    if (m_bConsumer) {
        if (plan == std::u16string_view(m_szPowPlanKivo)) {
            dwWatt = m_dwReductWatt;
        } else if (m_szPowPlanSuperKivo[0] != 0 && plan == std::u16string_view(m_szPowPlanSuperKivo)) {
            dwWatt = m_dwReductWattTwo;
        }
    }
    m_KivoLogEx.Set_ReductionWatt(dwWatt);
}

void CServiceCtrl::RefreshAll(HANDLE hAbort, bool bWithWatt) {
    if (bWithWatt) GetWatt();
    GetBatt();
    GetPowPlanName(hAbort);
    // The monitor is read before GetExtDspInfo, which uses the recorded monitor status.
    if (!m_bPostXP) GetMonPow(0);
    GetExtDspInfo();
    GetKIVOLevel();
    GetActiveUserName();
}

// Called on the level library's own thread. A null lpParam returns 0; every code, an unknown one
// included, returns 1.
DWORD CServiceCtrl::KivoLevelNotifyProc(DWORD dwCode, LPVOID lpParam) {
    if (!lpParam) {
        KIVO_NULL_ARG(0, u"lParam");
        return 0;
    }
    CServiceCtrl* pThis = static_cast<CServiceCtrl*>(lpParam);
    switch (dwCode) {
    case KIVOLEVEL_MONITOR_CHANGE:
        KIVO_TRACE(0, u"KIVOLEVEL_MONITOR_CHANGE");
        pThis->GetExtDspInfo();
        break;
    case KIVOLEVEL_REQUEST_MONITORUPDATE:
        KIVO_TRACE(0, u"KIVOLEVEL_REQUEST_MONITORUPDATE");
        pThis->SendPipe_UpdateExtDspInfo();
        break;
    case KIVOLEVEL_LEVEL_CHANGE:
        KIVO_TRACE(0, u"KIVOLEVEL_LEVEL_CHANGE");
        pThis->GetKIVOLevel();
        break;
    default: KIVO_TRACE(0, u"Unknown Event."); break;
    }
    return 1;
}
