// The views inside the main dialog: the real-time panel (template 103), the log analysis view (101) and
// the monitor analysis view (132). Here they are built from their templates and carry what the main
// dialog relies on (titles, root configuration, logging state, the latest notice); their own screens
// are filled in by the panel and view modules.
#pragma once

#include <QString>

#include "EVBaseDlg.h"
#include "MonitorPlans.h"
#include "RealtimePanel.h"

namespace kivo::graph {
class CRtPlot;
}
#include "kivo/PipeData.h"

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
    // The graph (null before OnInitDialog) and the point interval in ms.
    kivo::graph::CRtPlot* Plot() const { return m_pPlot; }
    int Interval() const { return m_nInterval; }
    // Timer 1: adds the notice copy's watts (-1.0 while logging is off) in its plan's colour.
    void OnTimer(int id) override;
    // The notice's labels and leaves are the panel's: nothing of them here.
    DWORD UpdateItem() override { return 0; }

protected:
    bool OnInitDialog() override;
    void DrawItem(int id, QPainter& painter, const QRect& rect) override;

private:
    PIPEDATA_SYSINFO m_stSysInfo{};
    MonitorPlans m_Plans;
    MonitorLegend m_Legend{};
    kivo::graph::CRtPlot* m_pPlot = nullptr;
    int m_nInterval = 5000;
};
