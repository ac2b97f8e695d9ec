// Start-up of the viewer.
#include "KivoViewerApp.h"

#include <QMessageBox>

#include <cstdlib>
#include <string>
#include <vector>

#include "EVDlgDefault.h"
#include "Resource.h"
#include "StringTable.h"
#include "kivo/Reg.h"
#include "kivo/TraceLog.h"
#include "kivo/WinVer.h"
#include "kivo/platform/power.h"
#include "kivo/platform/root.h"
#include "kivo/platform/service.h"
#include "kivo/platform/sync.h"

ViewerStartup ViewerStartup::Default() {
    ViewerStartup s;
    // The message box has no parent and offers only OK. It blocks until it is dismissed.
    s.showMessage = [](const QString& caption, const QString& text) {
        QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok);
        box.exec();
    };
    s.windowLink = MakePlatformWindowLink();
    s.host = ViewerHost::FromProcess();
    return s;
}

// The checks run from oldest to newest, and the first that holds wins. For example, if compare
// reports newer for 5.1 and for 6.0 but equal for 6.1, the result is OSVER_WIN7. Any answer other
// than equal or older counts as not at most.
DWORD OsVersionCode(const std::function<BYTE(DWORD, DWORD)>& compare) {
    auto atMost = [&](DWORD major, DWORD minor) {
        const BYTE r = compare(major, minor);
        return r == CWinVer::kEqual || r == CWinVer::kOlder;
    };
    if (atMost(5, 1)) return OSVER_XP;
    if (atMost(6, 0)) return OSVER_VISTA;
    if (atMost(6, 1)) return OSVER_WIN7;
    return OSVER_UNKNOWN;
}

bool IsNotebookPC() {
    // The platform's battery list leaves out batteries that are not the machine's (scope "Device": a
    // wireless mouse's, a headset's).
    std::vector<std::u16string> batteries;
    // A failed enumeration counts as desktop, the same as an empty battery list.
    return kivo::platform::EnumBatteryInterfaces(&batteries) == ERROR_SUCCESS && !batteries.empty();
}

CKivoViewerApp::CKivoViewerApp(ViewerStartup startup) : m_Startup(std::move(startup)) {}

CKivoViewerApp::~CKivoViewerApp() {
    ReleaseMutex();
}

// The handle is nulled after closing. A second call, as from the destructor after InitInstance,
// does nothing.
void CKivoViewerApp::ReleaseMutex() {
    if (m_hMutex) {
        ::ReleaseMutex(m_hMutex);
        CloseHandle(m_hMutex);
        m_hMutex = nullptr;
    }
}

// *pbRunning is set to FALSE before any call, so every error path reports not running. The return
// value is the last error of the step that failed, or 0.
DWORD CKivoViewerApp::GetServiceStatus(LPCWSTR lpszServiceName, BOOL* pbRunning) {
    if (!lpszServiceName || !pbRunning) return ERROR_INVALID_PARAMETER;
    *pbRunning = FALSE;
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!hManager) {
        const DWORD dwRet = GetLastError();
        KIVO_TRACE(0, u"Fail to OpenSCManager(). dwRet: %08x.", dwRet);
        return dwRet;
    }
    SC_HANDLE hService = OpenServiceW(hManager, lpszServiceName, SERVICE_QUERY_STATUS);
    if (!hService) {
        const DWORD dwRet = GetLastError();
        KIVO_TRACE(0, u"Fail to OpenService(). dwRet: %08x.", dwRet);
        CloseServiceHandle(hManager);
        return dwRet;
    }
    SERVICE_STATUS status{};
    DWORD dwRet = 0;
    if (!QueryServiceStatus(hService, &status)) {
        dwRet = GetLastError();
        KIVO_TRACE(0, u"Fail to QueryServiceStatus(). dwRet: %08x.", dwRet);
    } else {
        *pbRunning = status.dwCurrentState == SERVICE_RUNNING;
        KIVO_TRACE(0, *pbRunning ? u"Service is running!" : u"Service is not running.");
    }
    CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    return dwRet;
}

// The defaults are commercial unless CnrFlag is exactly 1, and logging state 1 when Function
// cannot be read. The returned code is that of the Function query, so a missing Function value is
// reported even though the state was defaulted.
DWORD CKivoViewerApp::GetRegRootConfig() {
    CReg reg;
    DWORD dwRet = reg.OpenKey(REGKEY_PATH_ROOT, KEY_READ);
    if (dwRet != 0) {
        KIVO_TRACE(0, u"Fail to OpenKey(). dwRet: %08x.", dwRet);
        return dwRet;
    }
    DWORD dwValue = 0;
    m_stRootConfig.cnrType = CNR_COMMERCIAL;
    if (reg.QueryDWORDValue(u"CnrFlag", &dwValue) == 0 && dwValue == 1) m_stRootConfig.cnrType = CNR_CONSUMER;
    KIVO_TRACE(0, u"cnrType:%u", m_stRootConfig.cnrType);
    m_stRootConfig.dwLoggingState = 1;
    dwRet = reg.QueryDWORDValue(u"Function", &dwValue);
    if (dwRet == 0) m_stRootConfig.dwLoggingState = dwValue;
    KIVO_TRACE(0, u"dwLoggingState:%u", m_stRootConfig.dwLoggingState);
    return dwRet;
}

DWORD CKivoViewerApp::GetRegCnrCmlConfig() {
    CReg reg;
    DWORD dwRet = reg.OpenKey(REGKEY_PATH_ROOT, KEY_READ);
    DWORD dwValue = 0;
    if (dwRet == 0) dwRet = reg.QueryDWORDValue(u"CnrFlag", &dwValue);
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to QueryDWORDValue(). dwRet: %08x.", dwRet);
    // An unopenable key or a missing CnrFlag value both give the commercial type.
    m_stRootConfig.cnrType = (dwRet == 0 && dwValue == 1) ? CNR_CONSUMER : CNR_COMMERCIAL;
    KIVO_TRACE(0, m_stRootConfig.cnrType == CNR_CONSUMER ? u"m_stRootConfig.cnrType:CNR_CONSUMER"
                                                          : u"m_stRootConfig.cnrType:CNR_COMMERCIAL");
    return dwRet;
}

DWORD CKivoViewerApp::InitRootConfig() {
    // A registry failure does not stop OS and PC type detection. Its code is still returned.
    const DWORD dwRet = GetRegRootConfig();
    m_stRootConfig.dwOSVersion = OsVersionCode(&CWinVer::CompareVersion);
    static const char16_t* const kOsNames[] = {u"OS Version:Unknown", u"OS Version:Windows XP",
                                               u"OS Version:Windows Vista", u"OS Version:Windows 7"};
    KIVO_TRACE(0, kOsNames[m_stRootConfig.dwOSVersion]);
    m_stRootConfig.dwPCType = IsNotebookPC() ? 1 : 0;
    KIVO_TRACE(0, m_stRootConfig.dwPCType ? u"PC Type:Notebook" : u"PC Type:Desktop");
    return dwRet;
}

BOOL CKivoViewerApp::InitInstance() {
    g_TraceLog.Initialize(REGKEY_PATH_DBGLOG);

    // One viewer per login session: the platform keeps this name per session of the calling process.
    m_hMutex = CreateMutexW(nullptr, FALSE, KIVOVIEWER_MUTEX_NAME);
    if (!m_hMutex) {
        KIVO_TRACE(0, u"Fail to CreateMutex. dwRet: %08x.", GetLastError());
        return FALSE;
    }
    // GetLastError must be read straight after CreateMutexW. ERROR_ALREADY_EXISTS or
    // ERROR_ACCESS_DENIED means another viewer holds the name, so the running one is brought
    // forward and this handle is released.
    const DWORD dwLast = GetLastError();
    if (dwLast == ERROR_ALREADY_EXISTS || dwLast == ERROR_ACCESS_DENIED) {
        if (m_Startup.windowLink) m_Startup.windowLink->ActivateRunning();
        ReleaseMutex();
        KIVO_TRACE(0, u"Already running.");
        return FALSE;
    }

    QString strName = ResString(IDS_PRODUCT_COMMERCIAL);
    BOOL bRunning = FALSE;
    DWORD dwRet = GetServiceStatus(KIVOMONSV_SERVICE_NAME, &bRunning);
    // A failed query and a stopped service are treated alike. Before the message is built, the
    // registry decides whether the product name shown is the consumer one.
    if (dwRet != 0 || !bRunning) {
        KIVO_TRACE(0, u"Fail to GetServiceStatus(). dwRet: %08x.", dwRet);
        const DWORD dwCnr = GetRegCnrCmlConfig();
        if (dwCnr != 0) KIVO_TRACE(0, u"Fail to GetRegCnrCmlConfig(). dwRet: %08x.", dwCnr);
        if (m_stRootConfig.cnrType == CNR_CONSUMER) strName = ResString(IDS_PRODUCT_CONSUMER);
        // Every "%s" in the resource text is replaced by the product name.
        const QString text = ResString(IDS_SERVICE_NOT_RUNNING).replace(QStringLiteral("%s"), strName);
        if (m_Startup.showMessage) m_Startup.showMessage(strName, text);
        // The mutex stays held until the process ends.
        return FALSE;
    }

    // Failing to register the window link class ends start-up before the dialog is built.
    if (m_Startup.windowLink && !m_Startup.windowLink->RegisterClass()) {
        ReleaseMutex();
        return FALSE;
    }
    dwRet = Initialize();
    if (dwRet != 0) {
        KIVO_TRACE(0, u"Fail to Initialize(). dwRet: %08x.", dwRet);
        ReleaseMutex();
        return FALSE;
    }
    dwRet = InitRootConfig();
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to InitRootConfig(). dwRet: %08x.", dwRet);

    {
        // The dialog lives in its own block so that its destructor finishes the pipe and views
        // before the app's Finalize, the trace log close and the mutex release.
        CEVDlgDefault dlg(nullptr, m_Startup.host);
        dlg.SetEVRootConfig(&m_stRootConfig);
        // This is set before the dialog runs, whether an injected runDialog or the modal exec is
        // used.
        m_bShowedDialog = true;
        if (m_Startup.runDialog) {
            m_Startup.runDialog(dlg);
        } else if (dlg.CreateMain()) {
            if (m_Startup.windowLink) m_Startup.windowLink->Attach(&dlg);
            dlg.exec();
        }
        // Detach runs even when CreateMain failed and Attach was never called.
        if (m_Startup.windowLink) m_Startup.windowLink->Detach();
    }
    Finalize();
    g_TraceLog.Close();
    ReleaseMutex();
    return FALSE;
}
