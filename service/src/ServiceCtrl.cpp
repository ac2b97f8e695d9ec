// The monitoring service's controller: the owner of the parts and its life cycle (configuration, start,
// main loop, stop), the status records and the files that tell clients about them.
#include "ServiceCtrl.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "KivoLevel.h"
#include "Resource.h"
#include "ServiceConfig.h"
#include "ServiceCtrlParts.h"
#include "kivo/PipeSysInfo.h"
#include "kivo/Reg.h"
#include "kivo/TraceLog.h"
#include "kivo/WinVer.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/power.h"
#include "kivo/platform/powerscheme.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/platform/service.h"
#include "kivo/platform/session.h"
#include "kivo/platform/sync.h"

namespace {

using namespace kivo::service;
constexpr DWORD kDefaultInterval = kDefaultIntervalMs;

// A file of the runtime folder (R/run/kivo), as the file layer names it.
std::u16string RuntimeFile(std::u16string_view name) {
    std::u16string path = kivo::platform::ToUtf16(kivo::platform::RuntimeDir());
    path += u'\\';
    path += name;
    return path;
}

// Replaces a file of the runtime folder as a whole: written beside it and renamed over it, so a reader
// never sees half of it.
void ReplaceRuntimeFile(std::u16string_view name, std::string_view text) {
    const std::u16string path = RuntimeFile(name);
    const std::u16string tmp = path + u".tmp";
    if (kivo::platform::Files()->WriteWholeFile(tmp, text) == ERROR_SUCCESS) kivo::platform::Files()->Rename(tmp, path);
}

// Copies a NUL-terminated text into a buffer of cch characters; false (and a cut copy) when it does not fit.
bool CopyText(WCHAR* dst, size_t cch, const WCHAR* src) {
    size_t i = 0;
    for (; src[i]; ++i) {
        if (i + 1 >= cch) {
            dst[i] = 0;
            return false;
        }
        dst[i] = src[i];
    }
    dst[i] = 0;
    return true;
}

// Reads a DWORD value into *value, tracing a failure in the given wording.
void ReadDword(CReg& reg, const char16_t* name, const char16_t* failText, DWORD* value) {
    DWORD v = 0;
    const DWORD dwRet = reg.QueryDWORDValue(name, &v);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, failText, dwRet);
    } else {
        *value = v;
    }
}

// Reads a string value of at most 128 characters into buf (129); false when it could not be read.
bool ReadPlanName(CReg& reg, const char16_t* name, const char16_t* failText, WCHAR* buf) {
    WCHAR tmp[POWPLAN_NAME_LEN + 1] = {};
    DWORD cch = POWPLAN_NAME_LEN;
    const DWORD dwRet = reg.QueryStringValue(name, tmp, &cch);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, failText, dwRet);
        return false;
    }
    tmp[POWPLAN_NAME_LEN - 1] = 0;
    std::memcpy(buf, tmp, sizeof(WCHAR) * POWPLAN_NAME_LEN);
    return true;
}

// The sampling interval: DevInfo "Interval" into *value (left as it is when the value cannot be read).
void ReadTimerInterval(DWORD* value) {
    CReg reg;
    const DWORD dwRet = reg.OpenKey(kDevInfoKey, KEY_READ);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in OpenKey(REGKEY_PATH_DEVINFO). code:%u", dwRet);
        return;
    }
    ReadDword(reg, kIntervalValue, u"QueryDWORDValue(REGENTRY_INTERVAL) is failed. code:%u", value);
    reg.Close();
}

}  // namespace

CServiceCtrl::CServiceCtrl(IKivoLevel* pKivoLevel)
    : m_dwTimerIval(kDefaultInterval),
      m_pOwnKivoLevel(pKivoLevel ? nullptr : new CKivoLevel(CKivoLevel::LibraryApi(), true)),
      m_SysTrace(pKivoLevel ? pKivoLevel : m_pOwnKivoLevel.get()) {}

CServiceCtrl::~CServiceCtrl() {}

DWORD CServiceCtrl::InitializeEx() {
    KIVO_ENTER(1);
    CReg reg;
    DWORD dwRet = reg.OpenKey(kDevInfoKey, KEY_READ);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in OpenKey(REGKEY_PATH_DEVINFO). code:%u", dwRet);
    } else {
        ReadDword(reg, kIntervalValue, u"QueryDWORDValue(REGENTRY_INTERVAL) is failed. code:%u", &m_dwTimerIval);
        // The other checked values are read where they are used (the devices); their refusals are said
        // here, once, so that a start with a bad value says why.
        WCHAR szText[261] = {};
        DWORD chars = 260;
        std::u16string reason;
        if (reg.QueryStringValue(u"GwatCoefficient", szText, &chars) == ERROR_SUCCESS) {
            kivo::service::CheckGwatCoefficient(szText, &reason);
            kivo::service::ReportConfig(reason);
        }
        chars = 260;
        szText[0] = 0;
        if (reg.QueryStringValue(u"PowerSource", szText, &chars) == ERROR_SUCCESS) {
            kivo::service::CheckPowerSource(szText, &reason);
            kivo::service::ReportConfig(reason);
        }
        reg.Close();
    }
    {
        std::u16string reason;
        m_dwTimerIval = kivo::service::CheckInterval(m_dwTimerIval, &reason);
        kivo::service::ReportConfig(reason);
    }
    KIVO_TRACE(0, u"m_dwTimerIval:%u", m_dwTimerIval);

    CReg regv;
    dwRet = regv.OpenKey(kViewerKey, KEY_READ);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in OpenKey(REGKEY_PATH_KIVOVIEWER). code:%u", dwRet);
    } else {
        DWORD dwDelay = 0, dwFunction = 1, dwCnr = 0;
        ReadDword(regv, u"DelayWrite", u"QueryDWORDValue(REGENTRY_DELAYWRITE) is failed. code:%u", &dwDelay);
        m_bDelayWrite = dwDelay != 0;
        KIVO_TRACE(0, u"bDelay:%u", DWORD(m_bDelayWrite));
        ReadDword(regv, u"DelayTime", u"QueryDWORDValue(REGENTRY_DELAYTIME) is failed. code:%u", &m_dwDelayTime);
        KIVO_TRACE(0, u"dwTime:%u", m_dwDelayTime);
        ReadDword(regv, kFunctionValue, u"QueryDWORDValue(REGENTRY_FUNCTION) is failed. code:%u", &dwFunction);
        m_dwFunction = dwFunction != 0 ? 1 : 0;
        KIVO_TRACE(0, u"m_dwFunction:%u", DWORD(m_dwFunction));
        ReadDword(regv, u"CnrFlag", u"QueryDWORDValue(REGENTRY_CNRFLAG) is failed. code:%u", &dwCnr);
        m_bConsumer = dwCnr != 0;
        KIVO_TRACE(0, u"This is %s PC.", m_bConsumer ? u"Consumer" : u"Commercial");
        ReadDword(regv, u"ReductionWatt", u"QueryDWORDValue(REGENTRY_REDUCTWATT) is failed. code:%u", &m_dwReductWatt);
        KIVO_TRACE(0, u"m_dwReductWatt:%u", m_dwReductWatt);
        ReadDword(regv, u"ReductionWatt2", u"QueryDWORDValue(REGENTRY_REDUCTWATT_TWO) is failed. code:%u",
                  &m_dwReductWattTwo);
        KIVO_TRACE(0, u"m_dwReductWattTwo:%u", m_dwReductWattTwo);
        WCHAR szName[POWPLAN_NAME_LEN] = {};
        if (!ReadPlanName(regv, u"ReductionWattPlanName",
                          u"QueryDWORDValue(REGENTRY_REDUCTPLANNAME) is failed. code:%u", szName) ||
            szName[0] == 0) {
            LoadResString(IDS_REDUCTION_PLAN_NAME, szName, POWPLAN_NAME_LEN);
        }
        if (!CopyText(m_szPowPlanKivo, POWPLAN_NAME_LEN, szName))
            KIVO_TRACE(0, u"CServiceCtrl::InitializeEx m_szPowPlanKivo string copy failed.");
        KIVO_TRACE(0, u"m_szPowPlanKivo:%s", m_szPowPlanKivo);
        WCHAR szName2[POWPLAN_NAME_LEN] = {};
        ReadPlanName(regv, u"ReductionWattPlanName2",
                     u"QueryDWORDValue(REGENTRY_REDUCTPLANNAME_TWO) is failed. code:%u", szName2);
        if (!CopyText(m_szPowPlanSuperKivo, POWPLAN_NAME_LEN, szName2))
            KIVO_TRACE(0, u"CServiceCtrl::InitializeEx m_szPowPlanSuperKivo string copy failed.");
        KIVO_TRACE(0, u"m_szPowPlanSuperKivo:%s", m_szPowPlanSuperKivo);
        regv.Close();
    }

    dwRet = m_KivoLogEx.Initialize(TRUE, m_dwTimerIval, m_bDelayWrite ? TRUE : FALSE, m_dwDelayTime);
    if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in m_KivoLogEx.Initialize(). code:%u", dwRet);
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
    if (m_dwFunction == 1) WriteStatus(KIVOLOG_POWERSTATUS_TO_S5);
    TerminateMainLoop();
    KIVO_RETURN(1, ERROR_SUCCESS);
}

void CServiceCtrl::PublishPowerSource() {
    // The live notice has no room for it; clients that show the readings read it here.
    ReplaceRuntimeFile(u"kivomonsv.source",
                       kivo::platform::ToUtf8(kivo::platform::PowerSourceName(m_SysTrace.GetPowerSource())) + "\n");
}

void CServiceCtrl::WriteStatus(DWORD dwStatus) {
    std::lock_guard<std::mutex> lock(m_mtxRecord);
    m_KivoLogEx.Set_PowStatus(dwStatus);
    NoteWriteResult(m_KivoLogEx.Write(FALSE));
    if (dwStatus == KIVOLOG_POWERSTATUS_START) m_bStartWritten = true;
    if (dwStatus == KIVOLOG_POWERSTATUS_END) m_bStartWritten = false;
}

void CServiceCtrl::NoteWriteResult(DWORD dwRet) {
    // Under m_mtxRecord. The store keeps records the log file cannot take (997): said once when it starts
    // and once when the file takes them again, in the trace and in R/run/kivo/kivomonsv.logstate.
    if (dwRet == ERROR_IO_PENDING) {
        if (m_bRecordsKept) return;
        m_bRecordsKept = true;
        KIVO_TRACE(0, u"Power log: the log file cannot take records now; they are kept in memory and written "
                      u"when it can (the store's trace line above names the reason).");
        ReplaceRuntimeFile(u"kivomonsv.logstate", "records kept in memory: the power log file cannot take them now\n");
        return;
    }
    if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in m_KivoLogEx.Write(). code:%u", dwRet);
    if (dwRet == ERROR_SUCCESS && m_bRecordsKept) {
        m_bRecordsKept = false;
        KIVO_TRACE(0, u"Power log: the log file takes records again; the kept records are written.");
        kivo::platform::Files()->RemoveFile(RuntimeFile(u"kivomonsv.logstate"));
    }
}

DWORD CServiceCtrl::BeforeMainLoop(SERVICE_STATUS_HANDLE hStatus) {
    KIVO_ENTER(1);
    m_bPostXP = CWinVer::IsWinXP() == 2;
    DWORD dwRet = m_SysTrace.Initialize(KivoLevelNotifyProc, this);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_SysTrace.Initialize(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    PublishPowerSource();
    m_pApps = kivo::service::CAppEnergy::Create(m_SysTrace.GetPowerSource(), m_dwTimerIval);
    if (m_dwFunction == 1) {
        RefreshAll(nullptr, false);
        WriteStatus(KIVOLOG_POWERSTATUS_START);
        // The first sample is taken before the pipes accept registrations: a client that registers
        // right after the start is told a reading, not the empty record's 0 W. (The START record above
        // carries no watts; the first tick reads again.)
        GetWatt();
        SetReductionWatt();
    }
    if (m_bPostXP) {
        for (size_t i = 0; i < 7; ++i)
            m_SysTrace.RegisterPowerEvent(&m_hPowerNotify[i], hStatus, &kWatch[i].guid, DEVICE_NOTIFY_SERVICE_HANDLE);
    }
    dwRet = m_PipeThread.Initialize(PipeProc, this);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_PipeThread.Initialize(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    dwRet = m_PipeSv.Initialize(PIPE_NAME_SUFFIX, OnRcv, this);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_PipeSv.Initialize(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CServiceCtrl::MainLoop(DWORD dwArgc, LPWSTR* lpszArgv) {
    (void)dwArgc;
    (void)lpszArgv;
    KIVO_ENTER(1);
    KIVO_TRACE(0, u"MainLoop Start.");
    if (m_bPostXP && !KivoApiInitializeWatchActiveScheme()) KIVO_TRACE(0, u"Error in KivoApiInitializeWatchActiveScheme().");
    // Start-up reads (registry, scheme store, device probes) leave freed blocks behind: give their pages back
    // before the long steady state, in which every sample reuses the same few blocks.
    malloc_trim(0);
    m_uTimerId = SetTimer(nullptr, 0, m_dwTimerIval, nullptr);
    if (m_uTimerId == 0) {
        DWORD dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in SetTimer(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    // "Interval" is watched while the service runs: a new value takes over at the next tick.
    HKEY hDevInfo = nullptr;
    HANDLE hIntervalChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const bool bWatch =
        hIntervalChanged &&
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDevInfoKey, 0, KEY_READ | KEY_NOTIFY, &hDevInfo) == 0 &&
        RegNotifyChangeKeyValue(hDevInfo, FALSE, REG_NOTIFY_CHANGE_LAST_SET, hIntervalChanged, TRUE) == 0;
    if (!bWatch) KIVO_TRACE(0, u"Changes of the interval are taken at the next start.");
    HANDLE handles[2] = {GetTerminateEvent(), hIntervalChanged};
    const DWORD dwCount = bWatch ? 2 : 1;
    DWORD dwPendingIval = 0;
    DWORD dwResult = ERROR_SUCCESS;
    for (;;) {
        DWORD dwWait = MsgWaitForMultipleObjects(dwCount, handles, FALSE, INFINITE, QS_TIMER);
        if (dwWait == WAIT_OBJECT_0) {
            KIVO_TRACE(0, u"Exit Service loop.");
            break;
        }
        if (dwWait == WAIT_OBJECT_0 + dwCount) {
            MSG msg;
            if (PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) OnTimer(msg.wParam);
            if (dwPendingIval != 0) {
                ApplyTimerInterval(dwPendingIval);
                dwPendingIval = 0;
            }
            continue;
        }
        if (bWatch && dwWait == WAIT_OBJECT_0 + 1) {
            RegNotifyChangeKeyValue(hDevInfo, FALSE, REG_NOTIFY_CHANGE_LAST_SET, hIntervalChanged, TRUE);
            DWORD dwIval = m_dwTimerIval;
            ReadTimerInterval(&dwIval);
            if (dwIval != 0) {
                std::u16string reason;
                dwIval = kivo::service::CheckInterval(dwIval, &reason);
                kivo::service::ReportConfig(reason);
            }
            if (dwIval == 0) {
                KIVO_TRACE(0, u"Interval 0 ignored; it stays %u ms.", m_dwTimerIval);
            } else if (dwIval != m_dwTimerIval || dwPendingIval != 0) {
                dwPendingIval = dwIval == m_dwTimerIval ? 0 : dwIval;
                if (dwPendingIval != 0) KIVO_TRACE(0, u"Interval changes to %u ms at the next tick.", dwPendingIval);
            }
            continue;
        }
        dwResult = GetLastError();
        KIVO_TRACE(0, u"Error in WaitForMultipleObjects(). code:%u", dwResult);
        break;
    }
    if (hDevInfo) RegCloseKey(hDevInfo);
    if (hIntervalChanged) CloseHandle(hIntervalChanged);
    KIVO_RETURN(1, dwResult);
}

void CServiceCtrl::ApplyTimerInterval(DWORD dwIval) {
    // The tick just written counted the old interval; the store stamps the new one from here on.
    std::lock_guard<std::mutex> lock(m_mtxFunction);
    std::lock_guard<std::mutex> record(m_mtxRecord);
    DWORD dwRet = m_KivoLogEx.Reopen(dwIval, m_bDelayWrite ? TRUE : FALSE, m_dwDelayTime);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_KivoLogEx.Reopen(). code:%u", dwRet);
        m_KivoLogEx.Reopen(m_dwTimerIval, m_bDelayWrite ? TRUE : FALSE, m_dwDelayTime);
        return;
    }
    KillTimer(nullptr, m_uTimerId);
    m_uTimerId = SetTimer(nullptr, 0, dwIval, nullptr);
    m_dwTimerIval = dwIval;
    if (m_pApps) m_pApps->SetIntervalMs(dwIval);
    KIVO_TRACE(0, u"m_dwTimerIval:%u", m_dwTimerIval);
}

DWORD CServiceCtrl::AfterMainLoop(SERVICE_STATUS_HANDLE hStatus) {
    (void)hStatus;
    KIVO_ENTER(1);
    if (m_uTimerId != 0) {
        KillTimer(nullptr, m_uTimerId);
        m_uTimerId = 0;
    }
    if (m_bPostXP) KivoApiFinalizeWatchActiveScheme();
    m_PipeSv.Finalize(nullptr);
    m_PipeThread.Finalize();
    if (m_bPostXP) {
        for (auto& h : m_hPowerNotify) {
            if (h) m_SysTrace.UnregisterPowerEvent(h);
            h = nullptr;
        }
    }
    m_SysTrace.Finalize();
    if (m_pApps) m_pApps->Stop();
    // END closes a START: a start that failed before its START record writes none.
    if (m_dwFunction == 1 && m_bStartWritten) WriteStatus(KIVOLOG_POWERSTATUS_END);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

