// The monitoring service's controller.
#include "ServiceCtrl.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "KivoLevel.h"
#include "Resource.h"
#include "ServiceConfig.h"
#include "kivo/PipeSysInfo.h"
#include "kivo/Reg.h"
#include "kivo/TraceLog.h"
#include "kivo/WinVer.h"
#include "kivo/platform/priority.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/power.h"
#include "kivo/platform/powerscheme.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/platform/service.h"
#include "kivo/platform/session.h"
#include "kivo/platform/sync.h"

namespace {

constexpr const char16_t* REGKEY_PATH_DEVINFO = u"Software\\QEV\\KIVOViewer\\DevInfo";
constexpr const char16_t* REGKEY_PATH_KIVOVIEWER = u"Software\\QEV\\KIVOViewer";
constexpr const char16_t* REGENTRY_INTERVAL = u"Interval";
constexpr const char16_t* REGENTRY_FUNCTION = u"Function";
constexpr DWORD kDefaultInterval = kivo::service::kDefaultIntervalMs;
constexpr DWORD kFallbackWatt = 23000;

// The power settings the service watches, in the order of their notification handles.
struct WatchRow {
    GUID guid;
    const char16_t* name;
};
constexpr WatchRow kWatch[7] = {
    {{0x245D8541, 0x3943, 0x4422, {0xB0, 0x25, 0x13, 0xA7, 0x84, 0xF6, 0x79, 0xB7}}, u"GUID_POWERSCHEME_PERSONALITY"},
    {{0x31F9F286, 0x5084, 0x42FE, {0xB7, 0x20, 0x2B, 0x02, 0x64, 0x99, 0x37, 0x63}}, u"GUID_ACTIVE_POWERSCHEME"},
    {{0x5D3E9A59, 0xE9D5, 0x4B00, {0xA6, 0xBD, 0xFF, 0x34, 0xFF, 0x51, 0x65, 0x48}}, u"GUID_ACDC_POWER_SOURCE"},
    {{0xA7AD8041, 0xB45A, 0x4CAE, {0x87, 0xA3, 0xEE, 0xCB, 0xB4, 0x68, 0xA9, 0xE1}}, u"GUID_BATTERY_PERCENTAGE_REMAINING"},
    {{0x515C31D8, 0xF734, 0x163D, {0xA0, 0xFD, 0x11, 0xA0, 0x8C, 0x91, 0xE8, 0xF1}}, u"GUID_IDLE_BACKGROUND_TASK"},
    {{0x98A7F580, 0x01F7, 0x48AA, {0x9C, 0x0F, 0x44, 0x35, 0x2C, 0x29, 0xE5, 0xC0}}, u"GUID_SYSTEM_AWAYMODE"},
    {{0x02731015, 0x4510, 0x4526, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}}, u"GUID_MONITOR_POWER_ON"},
};

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Session event names, by event type 1..9.
constexpr const char16_t* kSessionEvents[] = {
    u"WTS_CONSOLE_CONNECT", u"WTS_CONSOLE_DISCONNECT", u"WTS_REMOTE_CONNECT", u"WTS_REMOTE_DISCONNECT",
    u"WTS_SESSION_LOGON", u"WTS_SESSION_LOGOFF", u"WTS_SESSION_LOCK", u"WTS_SESSION_UNLOCK",
    u"WTS_SESSION_REMOTE_CONTROL"};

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

size_t TextLen(const WCHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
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
    const DWORD dwRet = reg.OpenKey(REGKEY_PATH_DEVINFO, KEY_READ);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in OpenKey(REGKEY_PATH_DEVINFO). code:%u", dwRet);
        return;
    }
    ReadDword(reg, REGENTRY_INTERVAL, u"QueryDWORDValue(REGENTRY_INTERVAL) is failed. code:%u", value);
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
    DWORD dwRet = reg.OpenKey(REGKEY_PATH_DEVINFO, KEY_READ);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in OpenKey(REGKEY_PATH_DEVINFO). code:%u", dwRet);
    } else {
        ReadDword(reg, REGENTRY_INTERVAL, u"QueryDWORDValue(REGENTRY_INTERVAL) is failed. code:%u", &m_dwTimerIval);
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
    dwRet = regv.OpenKey(REGKEY_PATH_KIVOVIEWER, KEY_READ);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in OpenKey(REGKEY_PATH_KIVOVIEWER). code:%u", dwRet);
    } else {
        DWORD dwDelay = 0, dwFunction = 1, dwCnr = 0;
        ReadDword(regv, u"DelayWrite", u"QueryDWORDValue(REGENTRY_DELAYWRITE) is failed. code:%u", &dwDelay);
        m_bDelayWrite = dwDelay != 0;
        KIVO_TRACE(0, u"bDelay:%u", DWORD(m_bDelayWrite));
        ReadDword(regv, u"DelayTime", u"QueryDWORDValue(REGENTRY_DELAYTIME) is failed. code:%u", &m_dwDelayTime);
        KIVO_TRACE(0, u"dwTime:%u", m_dwDelayTime);
        ReadDword(regv, REGENTRY_FUNCTION, u"QueryDWORDValue(REGENTRY_FUNCTION) is failed. code:%u", &dwFunction);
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

DWORD CServiceCtrl::WaitForService(LPCWSTR lpszServiceName, DWORD dwLimit) {
    KIVO_ENTER(1);
    if (!lpszServiceName) {
        KIVO_NULL_ARG(0, u"lpszServiceName");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!hManager) {
        DWORD dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in OpenSCManager(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    SC_HANDLE hService = OpenServiceW(hManager, lpszServiceName, SERVICE_QUERY_STATUS);
    if (!hService) {
        DWORD dwRet = GetLastError();
        KIVO_TRACE(0, u"WaitServiceThread -- Error in OpenService(). code:%u", dwRet);
        CloseServiceHandle(hManager);
        KIVO_RETURN(1, dwRet);
    }
    DWORD dwRet = ERROR_SUCCESS;
    const DWORD dwStart = GetTickCount();
    for (int round = 0;; ++round) {
        if (round > 0) {
            const DWORD dwElapsed = GetTickCount() - dwStart;
            if (dwLimit != 0 && dwElapsed > dwLimit) {
                KIVO_TRACE(0, u"Time-out.");
                dwRet = ERROR_TIMEOUT;
                break;
            }
            KIVO_TRACE(0, u"Waiting ... (%.1fsec).", double(dwElapsed) / 1000.0);
            Sleep(500);
        }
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
    }
    CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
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
    const std::string path = kivo::platform::RuntimeDir() + "/kivomonsv.source";
    const std::string tmp = path + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fprintf(f, "%s\n", kivo::platform::ToUtf8(kivo::platform::PowerSourceName(m_SysTrace.GetPowerSource())).c_str());
        std::fclose(f);
        std::rename(tmp.c_str(), path.c_str());
    }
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
    const std::string path = kivo::platform::RuntimeDir() + "/kivomonsv.logstate";
    if (dwRet == ERROR_IO_PENDING) {
        if (m_bRecordsKept) return;
        m_bRecordsKept = true;
        KIVO_TRACE(0, u"Power log: the log file cannot take records now; they are kept in memory and written "
                      u"when it can (the store's trace line above names the reason).");
        const std::string tmp = path + ".tmp";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "records kept in memory: the power log file cannot take them now\n");
            std::fclose(f);
            std::rename(tmp.c_str(), path.c_str());
        }
        return;
    }
    if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in m_KivoLogEx.Write(). code:%u", dwRet);
    if (dwRet == ERROR_SUCCESS && m_bRecordsKept) {
        m_bRecordsKept = false;
        KIVO_TRACE(0, u"Power log: the log file takes records again; the kept records are written.");
        std::remove(path.c_str());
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
    // The ticks keep their pace on a busy machine: this thread samples and the sessions' threads carry the
    // notices, and neither should wait behind ordinary work for the CPU (they use little of it).
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST))
        KIVO_TRACE(0, u"The sampling thread keeps the normal priority. code:%u", GetLastError());
    m_PipeSv.SetDeliveryPriority(THREAD_PRIORITY_HIGHEST);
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
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, REGKEY_PATH_DEVINFO, 0, KEY_READ | KEY_NOTIFY, &hDevInfo) == 0 &&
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
    // END closes a START: a start that failed before its START record writes none.
    if (m_dwFunction == 1 && m_bStartWritten) WriteStatus(KIVOLOG_POWERSTATUS_END);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

void CServiceCtrl::OnTimer(UINT_PTR uTimerId) {
    // Held until the S0 record is written, so that a logging switch never lands between the check and
    // the write (an S0 record after END).
    std::lock_guard<std::mutex> lock(m_mtxFunction);
    if (m_dwFunction == 0) {
        KIVO_TRACE(0, u"Do nothing. Trace Function is OFF.");
        return;
    }
    if (uTimerId != m_uTimerId) return;
    KIVO_TRACE(0, u"TIMER PROC START  -----");
    GetWatt();
    if (!m_bPostXP) GetMonPow(0);
    SetReductionWatt();
    // The notice first: it carries nothing the write adds, and the write waits for the disk.
    SendPipe_NotifySysinfo(nullptr, PIPE_CLIENT_ALL);
    {
        std::lock_guard<std::mutex> record(m_mtxRecord);
        m_KivoLogEx.Set_PowStatus(KIVOLOG_POWERSTATUS_S0);
        NoteWriteResult(m_KivoLogEx.Write(TRUE));
    }
    KIVO_TRACE(0, u"TIMER PROC FINISH -----");
}

// ---- Sampling helpers ----

void CServiceCtrl::GetWatt() {
    KivoLogData data{};
    m_KivoLogEx.Get(&data);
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
        m_KivoLogEx.Set_BattInfo(0, 0, 0);
        return;
    }
    m_KivoLogEx.Set_BattInfo(dwStatus, dwPercent, dwCapacity);
}

void CServiceCtrl::GetPowPlanName(HANDLE hAbort, const GUID* lpGuid) {
    if (!m_bPostXP) {
        SendPipe_ActivePowPlan(hAbort, PIPE_CLIENT_ALL);
        return;
    }
    WCHAR szName[POWPLAN_NAME_LEN] = {};
    const DWORD dwRet = m_SysTrace.GetActivePowerPlanName(szName, POWPLAN_NAME_LEN, lpGuid);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in GetActivePowerPlanName(). code:%u", dwRet);
        return;
    }
    m_KivoLogEx.Set_PowerPlan(szName);
}

void CServiceCtrl::GetMonPow(DWORD dwStatus) {
    KivoLogData data{};
    m_KivoLogEx.Get(&data);
    const DWORD dwOld = data.dwMonitorStatus1;
    DWORD dwStatus1 = dwStatus, dwStatus2 = dwStatus;
    const DWORD dwRet = m_SysTrace.GetMonitorPowerStatus(m_bPostXP ? TRUE : FALSE, &dwStatus1, &dwStatus2);
    if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in m_SysTrace.GetMonitorPowerStatus(). (code:%u)", dwRet);
    m_KivoLogEx.Set_MonPow(dwStatus1, dwStatus2);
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
    WCHAR szName[15 + 1 + 256 + 1] = {};
    const DWORD dwSession = WTSGetActiveConsoleSessionId();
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
    if (!m_bPostXP) GetMonPow(0);
    GetExtDspInfo();
    GetKIVOLevel();
    GetActiveUserName();
}

// ---- Power and session events ----

DWORD CServiceCtrl::OnPowerEvent(DWORD dwEventType, LPVOID lpEventData) {
    KIVO_ENTER(1);
    if (m_dwFunction == 0) KIVO_RETURN(1, ERROR_SUCCESS);
    switch (dwEventType) {
    case PBT_APMSUSPEND:
        KIVO_TRACE(0, u"[PBT_APMSUSPEND]");
        if (!m_bResumePending) {
            m_bResumePending = true;
            WriteStatus(KIVOLOG_POWERSTATUS_TO_S3S4);
        }
        break;
    case PBT_APMRESUMESUSPEND:
        KIVO_TRACE(0, u"[PBT_APMRESUMESUSPEND]");
        OnResume();
        break;
    case PBT_APMRESUMEAUTOMATIC:
        KIVO_TRACE(0, u"[PBT_APMRESUMEAUTOMATIC]");
        OnResume();
        break;
    case PBT_APMPOWERSTATUSCHANGE:
        KIVO_TRACE(0, u"[PBT_APMPOWERSTATUSCHANGE]");
        GetBatt();
        break;
    case PBT_POWERSETTINGCHANGE:
        KIVO_TRACE(0, u"[PBT_POWERSETTINGCHANGE]");
        if (!lpEventData) {
            KIVO_TRACE(0, u"Invalid Parameter!");
            break;
        }
        OnPowerSettingChange(static_cast<const POWERBROADCAST_SETTING*>(lpEventData));
        break;
    default: break;
    }
    KIVO_RETURN(1, ERROR_SUCCESS);
}

void CServiceCtrl::OnPowerSettingChange(const POWERBROADCAST_SETTING* pSetting) {
    int row = -1;
    for (int i = 0; i < 7; ++i) {
        if (SameGuid(kWatch[i].guid, pSetting->PowerSetting)) {
            row = i;
            break;
        }
    }
    if (row < 0) {
        KIVO_TRACE(0, u" -- Unknown");
        return;
    }
    KIVO_TRACE(0, u" -- %s", kWatch[row].name);
    const bool bHasGuid = pSetting->DataLength >= sizeof(GUID);
    const bool bHasDword = pSetting->DataLength >= sizeof(DWORD);
    GUID guid{};
    DWORD dwValue = 0;
    if (bHasGuid) std::memcpy(&guid, pSetting->Data, sizeof guid);
    if (bHasDword) std::memcpy(&dwValue, pSetting->Data, sizeof dwValue);
    switch (row) {
    case 0:
        if (bHasGuid && SameGuid(guid, GUID_MIN_POWER_SAVINGS)) KIVO_TRACE(0, u"  GUID_MIN_POWER_SAVINGS");
        else if (bHasGuid && SameGuid(guid, GUID_MAX_POWER_SAVINGS)) KIVO_TRACE(0, u"  GUID_MAX_POWER_SAVINGS");
        else if (bHasGuid && SameGuid(guid, GUID_TYPICAL_POWER_SAVINGS)) KIVO_TRACE(0, u"  GUID_TYPICAL_POWER_SAVINGS");
        else KIVO_TRACE(0, u"  Unknown");
        break;
    case 1:
        if (m_bPostXP) GetPowPlanName(nullptr, bHasGuid ? &guid : nullptr);
        break;
    case 2:
    case 3:
        if (m_bPostXP) GetBatt();
        break;
    case 4: break;
    case 5:
        if (bHasDword && dwValue == 0) KIVO_TRACE(0, u"  The computer is exiting away mode.");
        else if (bHasDword && dwValue == 1) KIVO_TRACE(0, u"  The computer is entering away mode.");
        else KIVO_TRACE(0, u"  Unknown %d", int(dwValue));
        break;
    case 6:
        if (bHasDword && dwValue == 0) {
            KIVO_TRACE(0, u"  The monitor is off");
            GetMonPow(1);
        } else if (bHasDword && dwValue == 1) {
            KIVO_TRACE(0, u"  The monitor is on");
            GetMonPow(2);
        } else {
            KIVO_TRACE(0, u"  Unknown %d", int(dwValue));
            GetMonPow(0);
        }
        break;
    }
}

void CServiceCtrl::OnResume() {
    if (!m_bResumePending) return;
    m_bResumePending = false;
    GetBatt();
    WriteStatus(KIVOLOG_POWERSTATUS_FROM_S3S4);
}

DWORD CServiceCtrl::OnSessionChange(DWORD dwEventType, LPVOID lpEventData) {
    KIVO_ENTER(1);
    if (m_dwFunction == 0) KIVO_RETURN(1, ERROR_SUCCESS);
    if (!lpEventData) KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    if (dwEventType >= 1 && dwEventType <= 9) KIVO_TRACE(0, u"%s", kSessionEvents[dwEventType - 1]);
    else KIVO_TRACE(0, u"Unknown Event.)");
    GetActiveUserName();
    if (!m_bPostXP) {
        SendPipe_UpdateKivolevel();
        GetPowPlanName(nullptr);
    }
    KIVO_RETURN(1, ERROR_SUCCESS);
}

// ---- Kivo-level library callback ----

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

// ---- Pipe events and commands ----

DWORD CServiceCtrl::OnRcv(PIPE_EVENT* pPipeEvent, LPVOID lpMyObj) {
    if (!lpMyObj) {
        KIVO_NULL_ARG(0, u"lpMyObj");
        return 0;
    }
    if (!pPipeEvent) {
        KIVO_NULL_ARG(0, u"pPipeEvent");
        return 0;
    }
    CServiceCtrl* pThis = static_cast<CServiceCtrl*>(lpMyObj);
    switch (pPipeEvent->dwEvent) {
    case PIPEEVENT_CONNECTED:
        KIVO_TRACE(0, u"PIPEEVENT_CONNECTED");
        KIVO_TRACE(0, u" count: %u", pThis->m_PipeSv.GetClientCount());
        pThis->m_PipeThread.PostMsg(WM_PIPE_CONNECTED, pPipeEvent->dwClientId, 0);
        break;
    case PIPEEVENT_DISCONNECTED:
        KIVO_TRACE(0, u"PIPEEVENT_DISCONNECTED");
        KIVO_TRACE(0, u" count: %u", pThis->m_PipeSv.GetClientCount());
        break;
    case PIPEEVENT_VALIDATE:
        break;
    case PIPEEVENT_RECEIVED: {
        KIVO_TRACE(0, u"PIPEEVENT_RECEIVED");
        const DWORD dwSize = pPipeEvent->dwDataSize;
        if (dwSize < 4) {
            KIVO_TRACE(0, u" Invalid data size. pPipeEvent->dwDataSize=%lu", (unsigned long)dwSize);
            break;
        }
        std::unique_ptr<BYTE[]> buf(new (std::nothrow) BYTE[dwSize]);
        if (!buf) {
            KIVO_TRACE(0, u" Failed to allocating memory. (lpBuf)");
            break;
        }
        const DWORD dwGot = pThis->m_PipeSv.GetReceivedData(buf.get(), dwSize);
        if (dwGot == 0) {
            KIVO_TRACE(0, u" Error in GetReceivedData().");
            break;
        }
        DWORD dwCmd = 0;
        std::memcpy(&dwCmd, buf.get(), 4);
        switch (dwCmd) {
        case PIPECMD_SWITCH_FUNCTION:
            KIVO_TRACE(0, u"PIPECMD_SWITCH_FUNCTION");
            if (dwGot >= 8) {
                DWORD dwValue = 0;
                std::memcpy(&dwValue, buf.get() + 4, 4);
                pThis->m_PipeThread.PostMsg(WM_PIPE_RECVCMD_SWFUNC, dwValue, 0);
            }
            break;
        case PIPECMD_ACTIVE_POWERPLAN: {
            KIVO_TRACE(0, u"PIPECMD_ACTIVE_POWERPLAN");
            WCHAR szPlan[POWPLAN_NAME_LEN] = {};
            const size_t nChars = (dwGot - 4) / sizeof(WCHAR);
            for (size_t i = 0; i < nChars && i < POWPLAN_NAME_LEN - 1; ++i) {
                WCHAR c;
                std::memcpy(&c, buf.get() + 4 + i * sizeof(WCHAR), sizeof c);
                if (c == 0) break;
                szPlan[i] = c;
            }
            pThis->OnPipeCmdActivePowPlan(szPlan);
            break;
        }
        case PIPECMD_UPDATE_KIVOLEVEL:
            KIVO_TRACE(0, u"PIPECMD_UPDATE_KIVOLEVEL");
            if (!pThis->m_bPostXP) pThis->GetKIVOLevel();
            break;
        default: KIVO_TRACE(0, u"Unknown Command."); break;
        }
        break;
    }
    default: KIVO_TRACE(0, u"Unknown Event."); break;
    }
    return 0;
}

DWORD CServiceCtrl::PipeProc(LPVOID lpParam) {
    if (!lpParam) return ERROR_INVALID_PARAMETER;
    CServiceCtrl* pThis = static_cast<CServiceCtrl*>(lpParam);
    HANDLE hAbort = pThis->m_PipeThread.GetTerminateEvent();
    for (;;) {
        const DWORD dwWait = MsgWaitForMultipleObjects(1, &hAbort, FALSE, INFINITE, QS_ALLPOSTMESSAGE);
        if (dwWait == WAIT_OBJECT_0) {
            KIVO_TRACE(0, u"thread terminating event.");
            return 0;
        }
        if (dwWait == WAIT_OBJECT_0 + 1) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_PIPE_CONNECTED) {
                    KIVO_TRACE(0, u"WM_PIPE_CONNECTED");
                    pThis->SendPipe_NotifySysinfo(hAbort, DWORD(msg.wParam));
                } else if (msg.message == WM_PIPE_RECVCMD_SWFUNC) {
                    KIVO_TRACE(0, u"WM_PIPE_RECVCMD_SWFUNC");
                    pThis->OnPipeCmdSwitchFunction(DWORD(msg.wParam));
                }
            }
            continue;
        }
        if (dwWait == WAIT_FAILED) {
            const DWORD dwRet = GetLastError();
            KIVO_TRACE(0, u"Error in WaitForMultipleObjects(). code:%u", dwRet);
            return dwRet;
        }
        KIVO_TRACE(0, u"Unknown Code:%d", int(dwWait));
    }
}

void CServiceCtrl::OnPipeCmdSwitchFunction(DWORD dwFunction) {
    KIVO_ENTER(1);
    if (dwFunction != 0 && dwFunction != 1) {
        KIVO_TRACE(0, u"Invalid parameter!");
        KIVO_EXIT_VOID(1);
        return;
    }
    if (dwFunction == m_dwFunction) {
        KIVO_TRACE(0, u"No change.");
        KIVO_EXIT_VOID(1);
        return;
    }
    {
        CReg reg;
        DWORD dwRet = reg.OpenKey(REGKEY_PATH_KIVOVIEWER, KEY_WRITE);
        if (dwRet != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in OpenKey(REGKEY_PATH_KIVOVIEWER). code:%u", dwRet);
        } else {
            dwRet = reg.SetDWORDValue(REGENTRY_FUNCTION, dwFunction);
            if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in SetDWORDValue(REGENTRY_FUNCTION). code:%u", dwRet);
            reg.Close();
        }
    }
    {
        // Ticks wait while the record changes hands: the flag and the START/END record change together.
        std::lock_guard<std::mutex> lock(m_mtxFunction);
        if (dwFunction == 1) {
            m_KivoLogEx.Clear();
            RefreshAll(nullptr, true);
            if (m_bPostXP) GetMonPow(2);
        }
        WriteStatus(dwFunction == 1 ? KIVOLOG_POWERSTATUS_START : KIVOLOG_POWERSTATUS_END);
        m_dwFunction = dwFunction;
    }
    HANDLE hAbort = m_PipeThread.GetTerminateEvent();
    SendPipe_SwitchFunction(hAbort, dwFunction, PIPE_CLIENT_ALL);
    if (dwFunction == 1) SendPipe_NotifySysinfo(hAbort, PIPE_CLIENT_ALL);
    KIVO_TRACE(0, u"m_dwFunction:%u", DWORD(m_dwFunction));
    KIVO_EXIT_VOID(1);
}

void CServiceCtrl::OnPipeCmdActivePowPlan(LPCWSTR lpszPowPlan) {
    if (!lpszPowPlan) {
        KIVO_NULL_ARG(0, u"lpszPowPlan");
        KIVO_EXIT_VOID_ERR(0);
        return;
    }
    if (!m_bPostXP) m_KivoLogEx.Set_PowerPlan(lpszPowPlan);
}

namespace {

// Hands one command to the delivery of a client or of all, tracing the outcome with the command's name.
// Nobody waits for a client here: each client's session delivers on its own thread.
DWORD SendCommand(CPipeSv& sv, const void* lpBuf, DWORD dwLen, DWORD dwClientId, HANDLE hAbort,
                  const char16_t* lpszName) {
    (void)hAbort;
    const DWORD dwRet = sv.Post(dwClientId, lpBuf, dwLen);
    if (dwRet == ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Succeeded in sending pipe data (%s).", lpszName);
    } else {
        KIVO_TRACE(0, u"Failed in sending pipe data (%s). (code:%u)", lpszName, dwRet);
    }
    return dwRet;
}

}  // namespace

DWORD CServiceCtrl::SendPipe_NotifySysinfo(HANDLE hAbort, DWORD dwClientId) {
    KivoLogData data{};
    m_KivoLogEx.Get(&data);
    PIPEDATA_SYSINFO info;
    PipeBuildSysInfo(&data, &info);
    return SendCommand(m_PipeSv, &info, sizeof info, dwClientId, hAbort, u"PIPECMD_NOTIFY_SYSINFO");
}

DWORD CServiceCtrl::SendPipe_SwitchFunction(HANDLE hAbort, DWORD dwFunction, DWORD dwClientId) {
    PIPEDATA_SWFUNC cmd{PIPECMD_SWITCH_FUNCTION, dwFunction};
    return SendCommand(m_PipeSv, &cmd, sizeof cmd, dwClientId, hAbort, u"PIPECMD_SWITCH_FUNCTION");
}

DWORD CServiceCtrl::SendPipe_ActivePowPlan(HANDLE hAbort, DWORD dwClientId) {
    PIPEDATA_POWPLAN cmd;
    std::memset(&cmd, 0, sizeof cmd);
    cmd.dwCommand = PIPECMD_ACTIVE_POWERPLAN;
    return SendCommand(m_PipeSv, &cmd, sizeof cmd, dwClientId, hAbort, u"PIPECMD_ACTIVE_POWERPLAN");
}

DWORD CServiceCtrl::SendPipe_UpdateExtDspInfo() {
    PIPEDATA_COMMAND cmd{PIPECMD_UPDATE_EXTDSPINFO};
    return SendCommand(m_PipeSv, &cmd, sizeof cmd, PIPE_CLIENT_ALL, nullptr, u"PIPECMD_UPDATE_EXTDSPINFO");
}

DWORD CServiceCtrl::SendPipe_UpdateKivolevel() {
    if (m_bPostXP) return ERROR_NOT_SUPPORTED;
    PIPEDATA_COMMAND cmd{PIPECMD_UPDATE_KIVOLEVEL};
    return SendCommand(m_PipeSv, &cmd, sizeof cmd, PIPE_CLIENT_ALL, nullptr, u"PIPECMD_UPDATE_KIVOLEVEL");
}
