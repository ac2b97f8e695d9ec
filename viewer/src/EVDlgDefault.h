// The main dialog (template 102): the real-time panel on the left, the tab sheets (current power; day,
// week, month, year) on the right, the logging switch, help and close.
#pragma once

#include <QList>

#include "ChildViews.h"
#include "Controls.h"
#include "EVBaseDlg.h"
#include "kivo/TraceLog.h"

// Owns the real-time panel.
class CEVDlgRealtime : public CEVBaseDlg {
    Q_OBJECT
public:
    CEVDlgRealtime(UINT nIDTemplate, QWidget* parent, ViewerHost host);
    ~CEVDlgRealtime() override;

    // While logging is off the notice is zeroed first; then the panel (and the monitor view) apply it.
    // 122 without a panel.
    DWORD SetRealtimeData(const BYTE* pData) override;
    DWORD ClearRealtimeData();
    virtual DWORD Finalize();

    CEVChildDlgRealtime* RealtimePanel() const { return m_pChildDlgRealtime; }

protected:
    DWORD InitializeRealtimeDialog();
    DWORD CreateRealtimeChildDialog(QWidget* pWndParent);
    DWORD DestroyRealtimeChildDlg();
    virtual void ApplyToMonitor(const BYTE* pData) {}

    CEVChildDlgRealtime* m_pChildDlgRealtime = nullptr;
};

class CEVDlgDefault : public CEVDlgRealtime {
    Q_OBJECT
public:
    explicit CEVDlgDefault(QWidget* parent = nullptr, ViewerHost host = ViewerHost::FromProcess());
    ~CEVDlgDefault() override;

    // Builds the window from template 102 (on XP and older with the system font's face, point size
    // kept). False when it was built already.
    bool CreateMain();
    // CreateMain, then runs the dialog modally; returns how it ended (IDCANCEL).
    int DoModal();

    DWORD SetLoggingState(DWORD dwState) override;
    DWORD SetLogData(const DWORD* pData);
    DWORD Finalize() override;

    CBitmapTabCtrl* TabCtrl() const { return m_pTab; }
    CEVChildDlgLog* LogView() const { return m_pChildDlgLog; }
    CEVChildDlgMonitor* MonitorView() const { return m_pChildDlgMonitor; }
    const QList<CEVBaseChildDlg*>& Sheets() const { return m_Sheets; }

    void OnBnClickedBtnLogging();
    void OnBnClickedBtnHelp();
    void OnTcnSelchangeTabLogAnalyze();

    // The window's close request (close box, WM_CLOSE) and "閉じる" both end the dialog with IDCANCEL.
    void reject() override { EndDialog(IDCANCEL_RESULT); }
    void accept() override {}
    static constexpr int IDCANCEL_RESULT = 2;

protected:
    bool OnInitDialog() override;
    void OnCommand(int id) override;
    void EraseBackground(QPainter& painter, const QRect& rect) override;
    void ApplyToMonitor(const BYTE* pData) override;
    // The panel and the monitor view show the loss; the logging switch waits for the service.
    void OnServiceLink(bool receiving) override;

    DWORD Initialize();
    DWORD InitializeDefaultDialog();
    DWORD CreateLogChildDialog(CBitmapTabCtrl* pTab);
    DWORD AddMonitorTabSheet(CEVChildDlgMonitor* pDialog, CBitmapTabCtrl* pWndParent);
    DWORD AddTabSheet(CEVChildDlgLog* pDialog, CBitmapTabCtrl* pWndParent);
    DWORD DestroyLogChildDialog();
    void SelectSheet();

    CBitmapTabCtrl* m_pTab = nullptr;
    CEVChildDlgLog* m_pChildDlgLog = nullptr;
    CEVChildDlgMonitor* m_pChildDlgMonitor = nullptr;
    QList<CEVBaseChildDlg*> m_Sheets;   // 0 monitor view, 1 log view (not owning)
    CMutexLock m_MutexLoggingButton;
    bool m_bFinalized = false;
};
