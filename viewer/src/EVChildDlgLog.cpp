// The log analysis view.
#include "EVChildDlgLog.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QRegion>

#include "Bitmaps.h"
#include "Controls.h"
#include "Resource.h"
#include "RootConfig.h"
#include "StringTable.h"
#include "WidgetToolTips.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"

namespace {

// Timer id for the minute tick that checks whether a scheduled graph refresh is due.
constexpr int kRefreshTimer = 1;

// Summary labels of the template.
enum : int {
    IDC_TOTAL_CAPTION = 1019, IDC_KIVO_CAPTION = 1020, IDC_HOURS_CAPTION = 1021, IDC_AVG_CAPTION = 1022,
    IDC_CO2_CAPTION = 1023, IDC_KIVO_UNIT = 1024, IDC_KIVO_VALUE = 1025, IDC_TOTAL_UNIT = 1026,
    IDC_TOTAL_VALUE = 1027, IDC_HOURS_CAPTION_COMM = 1028, IDC_AVG_UNIT = 1030, IDC_AVG_INT = 1031,
    IDC_KIVOH_CAPTION = 1032, IDC_KIVOH_UNIT = 1033, IDC_KIVOH_VALUE = 1034, IDC_CO2_UNIT = 1035,
    // The INT, POINT and TENTH labels show one number across three controls. SetStaticLabels puts
    // the decimal-point string in the POINT labels, and UpdateItem fills the integer and tenth
    // parts separately.
    IDC_CO2_INT = 1036, IDC_HOURS_UNIT = 1037, IDC_HOURS_VALUE = 1040, IDC_AVG_TENTH = 1041,
    IDC_AVG_POINT = 1043, IDC_CO2_POINT = 1044, IDC_CO2_TENTH = 1045,
};

}  // namespace

// The shown period starts at the current local date and time.
CEVChildDlgLog::CEVChildDlgLog(QWidget* parent) : CEVBaseChildDlg(IDD_LOG_ANALYZE, parent) {
    GetLocalTime(&m_stSysTime);
}

CEVChildDlgLog::~CEVChildDlgLog() { Finalize(); }

bool CEVChildDlgLog::Create(QWidget* pParentWnd) {
    const bool ok = CreateChild(IDD_LOG_ANALYZE, pParentWnd);
    if (!ok) KIVO_TRACE(0, u"Fail to CEVBaseChildDlg::Create().");
    return ok;
}

QString CEVChildDlgLog::GetTitle() {
    m_strTitle = ResString(IDS_LOG_TITLE);
    return m_strTitle;
}

// The first DWORD selects the period kind. The graph is then rebuilt for that kind around the date
// already held in m_stSysTime.
void CEVChildDlgLog::Apply(const DWORD* pData) {
    if (!pData) {
        KIVO_NULL_ARG(0, u"pData");
        return;
    }
    m_dwKind = *pData;
    UpdateLogGraph();
}

// Only records the state; nothing is redrawn.
DWORD CEVChildDlgLog::SetLoggingState(DWORD dwState) {
    if (dwState != 0 && dwState != 1) return ERROR_INVALID_PARAMETER;
    m_stRootConfig.dwLoggingState = dwState;
    return 0;
}

bool CEVChildDlgLog::OnInitDialog() {
    // Tooltips attach to the graph control when the template has it, otherwise to the view itself.
    m_pToolTips = new kivo::graph::CWidgetToolTips(GetDlgItem(IDC_LOG_GRAPH) ? GetDlgItem(IDC_LOG_GRAPH)
                                                                                           : this);
    m_Data = LogPeriodData{};
    m_nHover = -1;

    // Round bitmap buttons: the region is the circle inscribed in the smaller side.
    auto makeButton = [this](int id, std::array<UINT, 4> bmps) -> CTransBmpButton* {
        QWidget* old = GetDlgItem(id);
        if (!old) return nullptr;
        auto* btn = new CTransBmpButton(old->parentWidget());
        btn->SetTransparentColor(qRgb(0, 0, 0));
        btn->SetBitmaps(LoadResBitmap(bmps[0]), LoadResBitmap(bmps[1]), LoadResBitmap(bmps[2]),
                        LoadResBitmap(bmps[3]));
        SubclassDlgItem(id, btn);
        const int s = std::min(btn->width(), btn->height());
        btn->resize(s, s);
        btn->setMask(QRegion(0, 0, s, s, QRegion::Ellipse));
        btn->setAttribute(Qt::WA_Hover);
        // Hover on the round buttons is tracked in this view's eventFilter.
        btn->installEventFilter(this);
        return btn;
    };
    m_pBtnPrevious = makeButton(IDC_LOG_BTN_PREVIOUS, {IDB_BMP_PREVIOUS, IDB_BMP_PREVIOUS_SELECTED,
                                                       IDB_BMP_PREVIOUS_FOCUS, IDB_BMP_PREVIOUS_DISABLED});
    m_pBtnFollowing = makeButton(IDC_LOG_BTN_FOLLOWING, {IDB_BMP_FOLLOWING, IDB_BMP_FOLLOWING_SELECTED,
                                                         IDB_BMP_FOLLOWING_FOCUS, IDB_BMP_FOLLOWING_DISABLED});

    DWORD dwRet = m_Lock.Initialize(u"MutexLogAnalyze", 0);
    // Lock and Close are used only when the mutex opened. A failure here is traced and drawing
    // then proceeds without the lock.
    m_bLockOpen = dwRet == 0;
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to Initialize(MutexLogAnalyze). dwRet: %08x.", dwRet);

    dwRet = KIVOLogInitialize(KIVOLOG_MODE_READER, 1000, 0, 0);
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to KIVOLogInitialize(). dwRet: %08x.", dwRet);

    // Only a failure of InitializeChildDlgLog makes the result false. Lock and log-reader failures
    // are just traced.
    bool ok = true;
    dwRet = InitializeChildDlgLog();
    if (dwRet != 0) {
        KIVO_TRACE(0, u"Fail to InitializeChildDlgLog(). dwRet: %08x.", dwRet);
        ok = false;
    }
    // The timer ticks every 60000 ms. The graph is rebuilt only on ticks whose minute RefreshDue
    // accepts.
    SetTimer(kRefreshTimer, 60000);
    // The labels follow cnrType as stored at this moment, so the root configuration must be set
    // before creation. A later SetRootConfig does not relabel.
    SetStaticLabels();
    return ok;
}

DWORD CEVChildDlgLog::InitializeChildDlgLog() {
    QWidget* graph = GetDlgItem(IDC_LOG_GRAPH);
    if (!graph) return ERROR_INVALID_WINDOW_HANDLE;
    m_pImgLogGraph = std::make_unique<kivo::graph::CEVImage>(graph);
    m_Data.summary = LogSummary{};
    // A failed configuration read is traced but not returned, so creation still counts as
    // successful.
    const DWORD dwRet = m_Config.Initialize();
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to GetRegConfigLogAnalyze(). dwRet: %08x.", dwRet);
    return 0;
}

void CEVChildDlgLog::SetStaticLabels() {
    SetDlgItemText(IDC_TOTAL_CAPTION, ResString(IDS_TOTAL_ENERGY));
    SetDlgItemText(IDC_TOTAL_UNIT, ResString(IDS_UNIT_WH));
    SetDlgItemText(IDC_AVG_CAPTION, ResString(IDS_AVERAGE_POWER));
    SetDlgItemText(IDC_AVG_POINT, ResString(IDS_DECIMAL_POINT));
    SetDlgItemText(IDC_CO2_POINT, ResString(IDS_DECIMAL_POINT));
    SetDlgItemText(IDC_AVG_UNIT, ResString(IDS_UNIT_WH));
    SetDlgItemText(IDC_CO2_CAPTION, ResString(IDS_CO2_REDUCTION));
    SetDlgItemText(IDC_CO2_UNIT, ResString(IDS_UNIT_KG));
    // Commercial installations hide the consumer hours caption and blank every KIVO label.
    // Consumer installations add the note mark after the hours unit.
    const bool commercial = m_stRootConfig.cnrType == CNR_COMMERCIAL;
    if (commercial) {
        ShowDlgItem(IDC_HOURS_CAPTION, false);
        SetDlgItemText(IDC_HOURS_CAPTION_COMM, ResString(IDS_OPERATING_TIME));
        SetDlgItemText(IDC_HOURS_UNIT, ResString(IDS_UNIT_HOURS));
        for (int id : {IDC_KIVO_CAPTION, IDC_KIVO_VALUE, IDC_KIVO_UNIT, IDC_KIVOH_CAPTION, IDC_KIVOH_VALUE,
                       IDC_KIVOH_UNIT})
            SetDlgItemText(id, QString());
    } else {
        ShowDlgItem(IDC_HOURS_CAPTION_COMM, false);
        SetDlgItemText(IDC_HOURS_CAPTION, ResString(IDS_OPERATING_TIME));
        SetDlgItemText(IDC_HOURS_UNIT, ResString(IDS_UNIT_HOURS) + ResString(IDS_NOTE_MARK));
        SetDlgItemText(IDC_KIVO_CAPTION, ResString(IDS_KIVO_REDUCTION));
        SetDlgItemText(IDC_KIVO_UNIT, ResString(IDS_UNIT_WH));
        SetDlgItemText(IDC_KIVOH_CAPTION, ResString(IDS_KIVO_HOURS));
        SetDlgItemText(IDC_KIVOH_UNIT, ResString(IDS_UNIT_HOURS));
    }
}

// Reading, drawing and label updates each run even if an earlier step failed. The top-level window
// is repainted too, and only UpdateItem's result is returned.
DWORD CEVChildDlgLog::UpdateLogGraph() {
    DWORD dwRet = UpdateLogData(m_dwKind, m_stSysTime, m_Config, &m_Data, m_pfnRead);
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to UpdateLogData(). dwRet: %08x.", dwRet);
    dwRet = UpdateGraphLog();
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to UpdateGraphLog(). dwRet: %08x.", dwRet);
    dwRet = UpdateItem();
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to UpdateItem(). dwRet: %08x.", dwRet);
    if (QWidget* top = window()) top->update();
    update();
    return dwRet;
}

// Returns ERROR_NOT_ENOUGH_MEMORY after Finalize has destroyed the image, so drawing stops once
// the view is finalized.
DWORD CEVChildDlgLog::UpdateGraphLog() {
    using namespace kivo::graph;
    if (!m_pImgLogGraph) {
        KIVO_NULL_ARG(0, u"m_pImgLogGraph");
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    QWidget* pWnd = GetDlgItem(IDC_LOG_GRAPH);
    if (!pWnd) {
        KIVO_NULL_ARG(0, u"pWnd");
        return ERROR_INVALID_PARAMETER;
    }
    const RECT R{0, 0, pWnd->width(), pWnd->height()};
    const LONG e = R.Height() / 10;
    const QFontMetrics fm(m_pImgLogGraph->Style().WorkFont(18));
    // w reserves the width of "24000" for the vertical labels, and h the height of one text line.
    // Zero metrics fall back to 24 and 18.
    LONG w = fm.horizontalAdvance(QStringLiteral("24000"));
    LONG h = fm.height();
    if (w == 0) w = 24;
    if (h == 0) h = 18;
    m_pImgLogGraph->FillBgColor(R, nullptr, nullptr);
    // Worked layout for a 400×200 graph with w=40 and h=16 (so e=20): Y={0,12,44,208},
    // X={0,180,400,200}, P={44,0,400,180}. A daily kind gives H={44,12,400,138}, with the plan
    // band at 140..160 and the state band at 160..180. Other kinds use H={44,12,400,180}.
    RECT Y{R.left, R.top + h / 2 + 4, R.left + w + 4, R.bottom + h / 2 + 4};
    RECT X{R.left, R.bottom - (h + 4), R.right, R.bottom};
    const RECT P{R.left + w + 4, R.top, R.right, R.bottom - (h + 4)};
    RECT H;
    // Daily, zero and any kind beyond yearly draw the power-plan and power-state bands below the
    // histogram.
    if (m_dwKind == LOGKIND_DAILY || m_dwKind > LOGKIND_YEARLY || m_dwKind == 0) {
        H = RECT{P.left, Y.top, P.right, P.bottom - e / 10 - 2 * e};
        const RECT plan{P.left, P.bottom - 2 * e, P.right, P.bottom - e};
        const RECT state{P.left, plan.bottom, P.right, P.bottom};
        m_pImgLogGraph->DrawCombineLabel(plan, &m_Config.m_cfgPowerPlan, m_Data.bars.plan, BAND_POWERPLAN,
                                         m_pToolTips);
        m_pImgLogGraph->DrawCombineLabel(state, &m_Config.m_cfgPowerState, m_Data.bars.state, BAND_POWERSTATE,
                                         m_pToolTips);
    } else {
        H = RECT{P.left, Y.top, P.right, P.bottom};
        // The other kinds draw no bands, so the bands' tooltips are removed.
        m_pImgLogGraph->DelToolTipDaily(BAND_POWERPLAN, m_pToolTips);
        m_pImgLogGraph->DelToolTipDaily(BAND_POWERSTATE, m_pToolTips);
    }
    // The vertical labels are clipped to the histogram's height, and the horizontal labels start
    // at its left edge.
    Y.top = H.top;
    Y.bottom = H.bottom;
    X.left = H.left;
    m_pImgLogGraph->DrawHistogram(H, &m_Config.m_cfgHistogram, m_Data.bars.value, int(m_dwKind),
                                  int(m_stRootConfig.cnrType), m_pToolTips);
    m_pImgLogGraph->DrawVLabel(Y, &m_Config.m_cfgHistogram, m_Data.bars.value, int(m_dwKind));
    m_pImgLogGraph->DrawHLabel(X, &m_Config.m_cfgHistogram, m_Data.bars.value, int(m_dwKind));
    return 0;
}

DWORD CEVChildDlgLog::UpdateItem() {
    const PeriodHeader hdr = MakePeriodHeader(m_dwKind, m_stSysTime, m_Config.stPastLimitSysTime);
    // Text is written only when it differs, which avoids re-setting labels that already show it.
    auto setIfChanged = [this](int id, const QString& text) {
        if (GetDlgItemText(id) != text) SetDlgItemText(id, text);
    };
    setIfChanged(IDC_LOG_BTN_DATE, hdr.periodText);
    // The round buttons show only their arrows: "前日", "翌月" ... are their names and tips.
    for (auto [b, text] : {std::pair{m_pBtnPrevious, hdr.previousCaption}, std::pair{m_pBtnFollowing, hdr.followingCaption}}) {
        if (!b) continue;
        b->setToolTip(text);
        b->setAccessibleName(text);
    }
    // The header decides whether each arrow may move further; the past limit in the configuration
    // is passed to MakePeriodHeader.
    EnableDlgItem(IDC_LOG_BTN_FOLLOWING, hdr.followingEnabled);
    EnableDlgItem(IDC_LOG_BTN_PREVIOUS, hdr.previousEnabled);

    const SummaryTexts t = MakeSummaryTexts(m_Data.summary, m_dwKind, m_stRootConfig.cnrType, m_Config.m_dCO2Factor);
    setIfChanged(IDC_TOTAL_VALUE, t.total);
    setIfChanged(IDC_HOURS_VALUE, t.operatingHours);
    setIfChanged(IDC_AVG_INT, t.averageInt);
    setIfChanged(IDC_AVG_TENTH, t.averageTenth);
    // The KIVO values are written only for consumers; for commercial installations they stay blank
    // from SetStaticLabels.
    if (m_stRootConfig.cnrType == CNR_CONSUMER) {
        setIfChanged(IDC_KIVO_VALUE, t.kivoReduction);
        setIfChanged(IDC_KIVOH_VALUE, t.kivoHours);
    }
    // co2Shown controls the caption, point and unit labels. The integer and tenth labels always
    // receive whatever text MakeSummaryTexts produced.
    for (int id : {IDC_CO2_CAPTION, IDC_CO2_POINT, IDC_CO2_UNIT}) ShowDlgItem(id, t.co2Shown);
    setIfChanged(IDC_CO2_INT, t.co2Int);
    setIfChanged(IDC_CO2_TENTH, t.co2Tenth);

    setIfChanged(IDC_LOG_UNIT_VALUE, ResString(IDS_PAREN_OPEN) + ResString(IDS_UNIT_WH) + ResString(IDS_PAREN_CLOSE));
    setIfChanged(IDC_LOG_UNIT_CATEGORY, hdr.categoryUnit);
    return 0;
}

void CEVChildDlgLog::OnBnClickedBtnPreviousDate() {
    SYSTEMTIME out{};
    // The result replaces the shown date, and the graph, labels and arrow states are rebuilt for
    // it.
    DWORD dwRet = ChangeLogDate(m_dwKind, DATE_PREVIOUS, &m_stSysTime, m_Config.stPastLimitSysTime, &out);
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to ChangeLogDate(DATE_PREVIOUS). dwRet: %08x.", dwRet);
    m_stSysTime = out;
    dwRet = UpdateLogGraph();
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to UpdateLogGraph(). dwRet: %08x.", dwRet);
}

void CEVChildDlgLog::OnBnClickedBtnFollowingDate() {
    SYSTEMTIME out{};
    DWORD dwRet = ChangeLogDate(m_dwKind, DATE_FOLLOWING, &m_stSysTime, m_Config.stPastLimitSysTime, &out);
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to ChangeLogDate(DATE_FOLLOWING). dwRet: %08x.", dwRet);
    m_stSysTime = out;
    dwRet = UpdateLogGraph();
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to UpdateLogGraph(). dwRet: %08x.", dwRet);
}

void CEVChildDlgLog::OnBnClickedLogDate() {
    // The date button returns the view to the current local date.
    DWORD dwRet = SetCurrentDate(&m_stSysTime);
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to SetCurrentDate(). dwRet: %08x.", dwRet);
    dwRet = UpdateLogGraph();
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to UpdateLogData(). dwRet: %08x.", dwRet);
}

DWORD CEVChildDlgLog::SetCurrentDate(SYSTEMTIME* pSysTime) {
    if (!pSysTime) return ERROR_INVALID_PARAMETER;
    GetLocalTime(pSysTime);
    // A date outside the past limit is only traced; the current time is kept and 0 is returned.
    if (!IsValidDate(pSysTime, &m_Config.stPastLimitSysTime)) KIVO_TRACE(0, u"LocalTime is invalid.");
    return 0;
}

// Dispatches the three date buttons by control id; other commands are ignored.
void CEVChildDlgLog::OnCommand(int id) {
    switch (id) {
        case IDC_LOG_BTN_PREVIOUS: OnBnClickedBtnPreviousDate(); break;
        case IDC_LOG_BTN_FOLLOWING: OnBnClickedBtnFollowingDate(); break;
        case IDC_LOG_BTN_DATE: OnBnClickedLogDate(); break;
        default: break;
    }
}

bool CEVChildDlgLog::RefreshDue(WORD minute) const {
    // For example, a delay of 5 matches minutes 5 and 35. A delay of 30 or more matches only once
    // an hour, because wMinute stays below 60.
    return minute == m_Config.m_dwGraphRefreshDelay || minute == m_Config.m_dwGraphRefreshDelay + 30;
}

void CEVChildDlgLog::OnTimer(int id) {
    if (id != kRefreshTimer) return;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    if (RefreshDue(now.wMinute)) UpdateLogGraph();
}

void CEVChildDlgLog::DrawItem(int id, QPainter& painter, const QRect& rect) {
    if (id != IDC_LOG_GRAPH || !m_pImgLogGraph) return;
    // The graph is drawn even when the lock is closed or cannot be taken. Unlock runs only after a
    // successful Lock.
    const bool locked = m_bLockOpen && m_Lock.Lock() == 0;
    m_pImgLogGraph->Update(painter, rect);
    if (locked) m_Lock.Unlock();
}

void CEVChildDlgLog::SetHover(int button, bool on) {
    CTransBmpButton* btn = button == 0 ? m_pBtnPrevious : m_pBtnFollowing;
    if (!btn) return;
    // The button gets hover state 0 when entered and 1 when left. repaint shows the change at
    // once.
    btn->SetHoverState(on ? 0 : 1);
    btn->repaint();
}

bool CEVChildDlgLog::eventFilter(QObject* watched, QEvent* event) {
    const int button = watched == m_pBtnPrevious ? 0 : watched == m_pBtnFollowing ? 1 : -1;
    if (button >= 0) {
        // m_nHover allows one hovered button at a time. Enter or a mouse move counts only while
        // none is hovered, and Leave only while one is. Every event still goes on to the base
        // filter.
        if ((event->type() == QEvent::Enter || event->type() == QEvent::MouseMove) && m_nHover == -1) {
            m_nHover = button;
            SetHover(button, true);
        } else if (event->type() == QEvent::Leave && m_nHover != -1) {
            m_nHover = -1;
            SetHover(button, false);
        }
    }
    return CEVBaseChildDlg::eventFilter(watched, event);
}

void CEVChildDlgLog::Finalize() {
    // Closes the lock at most once because the flag is cleared. Releasing the image makes DrawItem
    // and UpdateGraphLog skip drawing afterwards.
    if (m_bLockOpen) m_Lock.Close();
    m_bLockOpen = false;
    KillTimer(kRefreshTimer);
    m_pImgLogGraph.reset();
}
