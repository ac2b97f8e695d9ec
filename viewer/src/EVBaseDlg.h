// The base classes every window of the viewer shares.
//
// CEVBaseDlg (the top-level dialog) owns the pipe client to the service, turns the service's notices into
// SetRealtimeData / SetLoggingState on the GUI thread, sends the logging switch and opens the help page.
// CEVBaseChildDlg (every view inside the main dialog) carries the root configuration, tooltips and the
// font face of the views' own fonts.
#pragma once

#include <QString>

#include <vector>

#include "Dialog.h"
#include "RootConfig.h"
#include "kivo/PipeCl.h"
#include "kivo/ServiceWatch.h"

// What the viewer takes from its surroundings: its own program file (the help page lies beside it) and
// the program that opens a URL in the desktop's browser.
struct ViewerHost {
    QString moduleFile;
    QString urlOpener = QStringLiteral("xdg-open");
    // The running program's file (as GetModuleFileNameW) and xdg-open.
    static ViewerHost FromProcess();
};

// The face views use for their own fonts: string 187, else the system font's face.
QString GetFontFaceName();

class CEVBaseChildDlg;

class CEVBaseDlg : public CEVDialog {
    Q_OBJECT
public:
    CEVBaseDlg(UINT nIDTemplate, QWidget* parent, ViewerHost host = ViewerHost::FromProcess());
    ~CEVBaseDlg() override;

    // 87 for null; else copies the record.
    DWORD SetEVRootConfig(const ROOT_CONFIG* pConfig);
    const ROOT_CONFIG& RootConfig() const { return m_stRootConfig; }
    // Creates the child from its template inside pWndParent, puts it at the parent's top-left corner
    // and shows it. 87 for a null child; the creation's error.
    DWORD AddChildDialog(CEVBaseChildDlg* pDialog, QWidget* pWndParent);
    // Registers with the service's pipe server (receiving mode). 87 for a null callback; else the
    // pipe client's result. From then on the dialog watches the service's notices: after a few silent
    // intervals (or a refused registration) it calls OnServiceLink(false) and registers again every few
    // seconds; the first notice after that calls OnServiceLink(true).
    DWORD CreatePipeConnection(LPPIPEEVENTFUNC pFunc);
    // The service's sampling interval the watch expects a notice in (ms; 0 keeps the default 5000).
    void SetNoticeInterval(DWORD ms);
    // False while the service is lost (no notices).
    bool ServiceReceiving() const { return !m_Watch.Lost(); }
    // The pipe client's callback (pipe thread): checks the notice's size for its command and hands a
    // copy to the GUI thread, where it is applied in arrival order.
    static DWORD OnRecv(PIPE_EVENT* pPipeEvent, LPVOID lpData);
    // Asks the service to switch measuring and logging (0 off, 1 on). 87 for another value; else the
    // send's result. On success dwLoggingState follows; the views wait for the service's broadcast.
    DWORD SendPipeSwitchLoggingState(DWORD dwState);
    // Opens the help page beside the program with the URL opener (one argument: the file's URL). When
    // the page is missing, or the opener cannot start or fails (no browser), a message box names the
    // page's path. 2 when the program file is unknown (nothing happens then) or the page is missing.
    DWORD ShowHelp();

    virtual DWORD SetRealtimeData(const BYTE* pData) { return 0; }
    // The service was lost (false) or is sending notices again (true). GUI thread.
    virtual void OnServiceLink(bool receiving) {}
    virtual DWORD SetLoggingState(DWORD dwState) { return 0; }

    DWORD GetPipeClientId() const { return m_PipeCl.GetClientId(); }

protected:
    DWORD InitializeBaseDialog() { return 0; }
    // Applies one notice that passed the size check (GUI thread).
    void DeliverNotice(const std::vector<BYTE>& notice);
    void FinalizePipe();
    bool event(QEvent* event) override;
    void OnTimer(int id) override;
    // One look at the watch: shows a loss and registers again when due.
    void CheckServiceLink();
    // A message box (not modal) naming the help page's path.
    void TellHelpNotOpened(const QString& page);
    // A message box (not modal) naming why the service did not take the registration: it refused it
    // (1225), or its pipes belong to another account (1307). Once per cause, until a registration succeeds.
    void TellRegistrationFailed(DWORD dwError);

    ROOT_CONFIG m_stRootConfig;
    QIcon m_hIcon;
    CPipeCl m_PipeCl;
    ViewerHost m_Host;
    CServiceWatch m_Watch{5000};
    LPPIPEEVENTFUNC m_pfnPipe = nullptr;   // the callback registrations use
    DWORD m_dwToldFailure = 0;              // the registration failure last shown in a message box
    static constexpr int kLinkTimer = 0x4B4C;
};

class CEVBaseChildDlg : public CEVDialog {
    Q_OBJECT
public:
    CEVBaseChildDlg(UINT nIDTemplate, QWidget* parent);

    DWORD SetRootConfig(const ROOT_CONFIG* pRootConfig);
    const ROOT_CONFIG& RootConfig() const { return m_stRootConfig; }
    const QString& FontName() const { return m_strFontName; }

    virtual QString GetTitle() { return m_strTitle; }
    // Creates the view from its own template inside pParentWnd. The base has no template.
    virtual bool Create(QWidget* pParentWnd) { return false; }

    // The views ignore Enter and Escape.
    void accept() override {}
    void reject() override {}

protected:
    // Creation with the font rule: after XP the template's face (and m_strFontName := string 187);
    // on XP and older the system font's face with the template's point size.
    bool CreateChild(UINT nIDTemplate, QWidget* pParentWnd);

    QString m_strTitle;
    QString m_strFontName;
    ROOT_CONFIG m_stRootConfig;
};
