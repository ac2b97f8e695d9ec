// CKivoViewerApp: start-up of the viewer — one instance per session, the service check, the root
// configuration and the main dialog.
#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "AppWindowLink.h"
#include "EVBaseDlg.h"
#include "RootConfig.h"

#define KIVOVIEWER_MUTEX_NAME u"KIVOViewerTool_AP_Mutex"
#define KIVOMONSV_SERVICE_NAME u"kivomonsv"

// What the start-up takes from outside; tests replace the parts they watch.
struct ViewerStartup {
    // MessageBoxW (no owner, MB_OK): caption and text.
    std::function<void(const QString& caption, const QString& text)> showMessage;
    std::unique_ptr<CAppWindowLink> windowLink;
    ViewerHost host;
    // The main dialog's run (DoModal); null runs it modally.
    std::function<int(class CEVDlgDefault&)> runDialog;

    // Message box, platform window link, this process's program file.
    static ViewerStartup Default();
};

// The version code of the running OS from a version comparison (CWinVer::CompareVersion semantics:
// 1 equal, 2 newer, 4 older, other undetermined): equal or older than 5.1 → 1 (XP), than 6.0 → 2
// (Vista), than 6.1 → 3 (Windows 7), else 0.
DWORD OsVersionCode(const std::function<BYTE(DWORD, DWORD)>& compare);

// Notebook: a battery of the machine's own below the machine root's power-supply class.
bool IsNotebookPC();

class CKivoViewerApp {
public:
    explicit CKivoViewerApp(ViewerStartup startup);
    ~CKivoViewerApp();

    // The start-up sequence; always FALSE (the program ends after it).
    BOOL InitInstance();

    DWORD Initialize() { return 0; }
    void Finalize() {}
    // Whether the service manager has the named service in SERVICE_RUNNING.
    static DWORD GetServiceStatus(LPCWSTR lpszServiceName, BOOL* pbRunning);
    DWORD GetRegRootConfig();
    DWORD GetRegCnrCmlConfig();
    DWORD InitRootConfig();

    const ROOT_CONFIG& RootConfig() const { return m_stRootConfig; }
    // Which steps ran (for the start-up's observers).
    bool ShowedDialog() const { return m_bShowedDialog; }

private:
    void ReleaseMutex();

    ViewerStartup m_Startup;
    ROOT_CONFIG m_stRootConfig;
    HANDLE m_hMutex = nullptr;
    bool m_bShowedDialog = false;
};
