// The views inside the main dialog: the real-time panel (template 103), the log analysis view (101) and
// the monitor analysis view (132). Here they are built from their templates and carry what the main
// dialog relies on (titles, root configuration, logging state, the latest notice); their own screens
// are filled in by the panel and view modules.
#pragma once

#include <QString>

#include "EVBaseDlg.h"
#include "kivo/PipeData.h"

// Takes the live notice apart and keeps its values (the panel and the monitor view share this).
class CEVBaseChildDlgRealtime : public CEVBaseChildDlg {
    Q_OBJECT
public:
    using CEVBaseChildDlg::CEVBaseChildDlg;

    // pData: a whole PIPEDATA_SYSINFO message (273 bytes). Copies battery percent, plan name, power
    // source and Kivo level, then UpdateItem.
    virtual void Apply(const BYTE* pData);
    virtual DWORD UpdateItem() { return 0; }

    DWORD BatteryPercent() const { return m_dwBatteryPercent; }
    const QString& PowerPlan() const { return m_strPowerPlan; }
    BYTE PowerSource() const { return m_byPowerSource; }
    BYTE KivoLevel() const { return m_byKivoLevel; }

protected:
    DWORD m_dwBatteryPercent = 0;
    QString m_strPowerPlan;
    BYTE m_byPowerSource = 0;
    BYTE m_byKivoLevel = 0;
};

class CEVChildDlgRealtime : public CEVBaseChildDlgRealtime {
    Q_OBJECT
public:
    explicit CEVChildDlgRealtime(QWidget* parent = nullptr);
    bool Create(QWidget* pParentWnd) override;
};

#include "EVChildDlgLog.h"

class CEVChildDlgMonitor : public CEVBaseChildDlgRealtime {
    Q_OBJECT
public:
    explicit CEVChildDlgMonitor(QWidget* parent = nullptr);
    bool Create(QWidget* pParentWnd) override;
    QString GetTitle() override;
    void Apply(const BYTE* pData) override;
    DWORD SetLoggingState(DWORD dwState);
    DWORD LoggingState() const { return m_stRootConfig.dwLoggingState; }
    const PIPEDATA_SYSINFO& LatestNotice() const { return m_stSysInfo; }

private:
    PIPEDATA_SYSINFO m_stSysInfo{};
};
