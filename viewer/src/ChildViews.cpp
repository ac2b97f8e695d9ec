// The views' shared parts.
#include "ChildViews.h"

#include <QPainter>

#include <cstring>

#include "RtPlot.h"
#include "RootConfig.h"
#include "kivo/Reg.h"

#include "Resource.h"
#include "StringTable.h"
#include "kivo/TraceLog.h"

// The view is built from the monitor analysis template.
CEVChildDlgMonitor::CEVChildDlgMonitor(QWidget* parent) : CEVBaseChildDlgRealtime(IDD_MONITOR_ANALYZE, parent) {}

bool CEVChildDlgMonitor::Create(QWidget* pParentWnd) {
    const bool ok = CreateChild(IDD_MONITOR_ANALYZE, pParentWnd);
    if (!ok) KIVO_TRACE(0, u"Fail to CEVBaseChildDlg::Create().");
    return ok;
}

QString CEVChildDlgMonitor::GetTitle() {
    m_strTitle = ResString(IDS_MONITOR_TITLE);
    return m_strTitle;
}

// pData must hold at least a whole PIPEDATA_SYSINFO, since exactly that many bytes are copied
// before the base class sees it.
void CEVChildDlgMonitor::Apply(const BYTE* pData) {
    if (!pData) {
        KIVO_NULL_ARG(0, u"pData");
        return;
    }
    std::memcpy(&m_stSysInfo, pData, sizeof(m_stSysInfo));
    CEVBaseChildDlgRealtime::Apply(pData);
}

DWORD CEVChildDlgMonitor::SetLoggingState(DWORD dwState) {
    // Only 0 (off) and 1 (on) are accepted; anything else leaves the state unchanged.
    if (dwState != 0 && dwState != 1) return ERROR_INVALID_PARAMETER;
    m_stRootConfig.dwLoggingState = dwState;
    return 0;
}

bool CEVChildDlgMonitor::OnInitDialog() {
    CEVBaseChildDlgRealtime::OnInitDialog();
    m_Plans = MonitorPlans::FromRegistry();
    // Legend.
    m_Legend = Legend(m_Plans, m_stRootConfig.cnrType);
    // The four legend labels take the legend's texts in order; the fourth swatch and label are
    // shown only when the legend says so, and the note takes their place otherwise.
    for (int i = 0; i < 4; ++i) SetLabel(IDC_MON_LEGEND1 + i, m_Legend.text[size_t(i)]);
    ShowDlgItem(IDC_MON_SWATCH4, m_Legend.fourthShown);
    ShowDlgItem(IDC_MON_LEGEND4, m_Legend.fourthShown);
    ShowDlgItem(IDC_MON_NOTE, !m_Legend.fourthShown);
    // Graph: above the swatches, inset by 1/70 of the size, below the unit label.
    QRect r = rect();
    if (QWidget* sw = GetDlgItem(IDC_MON_SWATCH1)) r.setBottom(sw->y() - 4 - 1);
    // A 700 × 350 area is inset by 10 px left and right and 5 px at top and bottom.
    const int dx = r.width() / 70, dy = r.height() / 70;
    r.adjust(dx, dy, -dx, -dy);
    QWidget* unit = GetDlgItem(IDC_MON_UNIT);
    if (unit) r.setTop(r.top() + unit->height());
    m_pPlot = new kivo::graph::CRtPlot(this);
    if (!m_pPlot->Create(r, this, IDC_MON_PLOT)) KIVO_TRACE(0, u"Fail to CRtPlot::Create().");
    // The unit label is placed after Create because Create can move the plot, so it ends up
    // directly above the plot's actual top.
    if (unit) unit->move(m_pPlot->x(), m_pPlot->y() - unit->height());
    // Interval.
    CReg reg;
    DWORD dwRet = reg.OpenKey(u"Software\\QEV\\KIVOViewer\\DevInfo", KEY_READ);
    if (dwRet != 0) {
        KIVO_TRACE(0, u"Error in OpenKey(REGKEY_PATH_DEVINFO). code:%u", dwRet);
    } else {
        DWORD v = 0;
        dwRet = reg.QueryDWORDValue(u"Interval", &v);
        // A failed read or a zero value keeps the 5000 ms default; large values are clamped to fit
        // an int.
        if (dwRet != 0)
            KIVO_TRACE(0, u"QueryDWORDValue(REGENTRY_INTERVAL) is failed. code:%u", dwRet);
        else if (v == 0)
            KIVO_TRACE(0, u"QueryDWORDValue(REGENTRY_INTERVAL) is failed. Invalid value:%u", v);
        else
            m_nInterval = int(std::min<DWORD>(v, 0x7FFFFFFF));
    }
    KIVO_TRACE(0, u"uElapse:%u", DWORD(m_nInterval));
    SetTimer(1, m_nInterval);
    return true;
}

void CEVChildDlgMonitor::DrawItem(int id, QPainter& painter, const QRect& rect) {
    if (id < IDC_MON_SWATCH1 || id > IDC_MON_SWATCH4) return;
    // Only swatch ids are painted: the id's offset from the first swatch selects the legend
    // colour.
    painter.fillRect(rect, QColor(m_Legend.swatch[size_t(id - IDC_MON_SWATCH1)]));
}

void CEVChildDlgMonitor::OnTimer(int id) {
    if (id != 1 || !m_pPlot) return;
    // no value (a gap) while logging is off or no notices arrive
    if (m_stRootConfig.dwLoggingState == 0 || !Receiving()) m_stSysInfo.dbWatt = -1.0;
    qsizetype len = 0;
    while (len < PIPEDATA_POWERPLAN_LEN && m_stSysInfo.szPowerPlan[len] != 0) ++len;
    const QRgb c = PlanColor(m_Plans, m_stRootConfig.cnrType, QString::fromUtf16(m_stSysInfo.szPowerPlan, len));
    RTPOINT pt;
    pt.dValue = m_stSysInfo.dbWatt;
    // QRgb holds red in its high bits, while COLORREF holds it in the low byte, so the channels
    // are repacked.
    pt.crColor = COLORREF(qRed(c) | (qGreen(c) << 8) | (qBlue(c) << 16));
    m_pPlot->AddPoint(&pt);
    // AddPoint does not repaint on its own, so a repaint is requested after each point.
    m_pPlot->update();
}
