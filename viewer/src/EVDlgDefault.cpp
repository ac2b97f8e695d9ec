// The main dialog.
#include "EVDlgDefault.h"

#include <QFontDatabase>
#include <QPainter>

#include <cstring>

#include "Bitmaps.h"
#include "KIVOLog.h"
#include "Resource.h"
#include "StringTable.h"
#include "kivo/WinVer.h"

namespace {

// Sheets are placed inside the tab control, offset by twice this width from its left edge.
constexpr int kCxEdge = 2;   // SM_CXEDGE
constexpr int kCyEdge = 2;   // SM_CYEDGE

}  // namespace

// ---- CEVDlgRealtime ----

CEVDlgRealtime::CEVDlgRealtime(UINT nIDTemplate, QWidget* parent, ViewerHost host)
    : CEVBaseDlg(nIDTemplate, parent, std::move(host)) {}

// The pipe is closed before the panel is deleted. DestroyRealtimeChildDlg nulls the pointer, and
// SetRealtimeData then returns 122 instead of touching a freed panel.
CEVDlgRealtime::~CEVDlgRealtime() {
    FinalizePipe();
    DestroyRealtimeChildDlg();
}

// The steps run in this order: base dialog, trace log, host control, panel. Without the host
// control nothing is created and 122 is returned. When logging is off, the panel is cleared at
// once, and the clear's result replaces the creation's result.
DWORD CEVDlgRealtime::InitializeRealtimeDialog() {
    InitializeBaseDialog();
    g_TraceLog.Initialize(REGKEY_PATH_DBGLOG);
    QWidget* pWnd = GetDlgItem(IDC_REALTIME_ANALYZE);
    if (!pWnd) {
        KIVO_TRACE(0, u"Fail to GetDlgItem(IDC_REALTIME_ANALYZE).");
        return ERROR_INSUFFICIENT_BUFFER;
    }
    DWORD dwRet = CreateRealtimeChildDialog(pWnd);
    if (m_stRootConfig.dwLoggingState == 0) dwRet = ClearRealtimeData();
    return dwRet;
}

DWORD CEVDlgRealtime::CreateRealtimeChildDialog(QWidget* pWndParent) {
    if (!pWndParent) return ERROR_INVALID_PARAMETER;
    // The panel is given the address of this dialog's root configuration, not a copy of its
    // values.
    m_pChildDlgRealtime = new CEVChildDlgRealtime(pWndParent);
    m_pChildDlgRealtime->SetRootConfig(&m_stRootConfig);
    return AddChildDialog(m_pChildDlgRealtime, pWndParent);
}

DWORD CEVDlgRealtime::DestroyRealtimeChildDlg() {
    delete m_pChildDlgRealtime;
    m_pChildDlgRealtime = nullptr;
    return 0;
}

DWORD CEVDlgRealtime::SetRealtimeData(const BYTE* pData) {
    if (!m_pChildDlgRealtime) {
        KIVO_NULL_ARG(0, u"m_pChildDlgRealtime");
        return ERROR_INSUFFICIENT_BUFFER;
    }
    PIPEDATA_SYSINFO info{};
    // The notice is copied only when data is given and logging is on. Otherwise the all-zero
    // structure goes out, so a null pointer or logging off both show as an empty reading.
    if (pData && m_stRootConfig.dwLoggingState != 0) std::memcpy(&info, pData, sizeof(info));
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&info);
    // The panel and the monitor view receive the same bytes, so the two never disagree about the
    // current notice.
    m_pChildDlgRealtime->Apply(bytes);
    ApplyToMonitor(bytes);
    return 0;
}

// Clearing goes through SetRealtimeData, so it applies the same logging-state check and reaches
// the monitor view too.
DWORD CEVDlgRealtime::ClearRealtimeData() {
    const PIPEDATA_SYSINFO zero{};
    return SetRealtimeData(reinterpret_cast<const BYTE*>(&zero));
}

DWORD CEVDlgRealtime::Finalize() {
    FinalizePipe();
    return DestroyRealtimeChildDlg();
}

// ---- CEVDlgDefault ----

CEVDlgDefault::CEVDlgDefault(QWidget* parent, ViewerHost host)
    : CEVDlgRealtime(IDD_KIVOVIEWER_DIALOG, parent, std::move(host)) {
    // The end of the dialog is its OnDestroy: the pipe client unregisters at once.
    connect(this, &QDialog::finished, this, [this](int) {
        // Finalize here runs when the dialog ends. The m_bFinalized guard makes the later call
        // from the destructor return 0 without doing the work twice.
        const DWORD dwRet = Finalize();
        if (dwRet != 0) KIVO_TRACE(0, u"Fail to Finalize. dwRet: %08x", dwRet);
    });
}

CEVDlgDefault::~CEVDlgDefault() {
    const DWORD dwRet = Finalize();
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to Finalize(). dwRet: %08x.", dwRet);
}

bool CEVDlgDefault::CreateMain() {
    // Only when the OS compares newer than XP is the template's own font kept. Otherwise the face
    // of the system's general font is passed in.
    if (CWinVer::IsWinXP() == CWinVer::kNewer) return CreateFromTemplate();
    return CreateFromTemplate(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
}

int CEVDlgDefault::DoModal() {
    // It returns -1 without showing anything when the window could not be built.
    if (!CreateMain()) return -1;
    return exec();
}

bool CEVDlgDefault::OnInitDialog() {
    setWindowIcon(m_hIcon);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(ResString(m_stRootConfig.cnrType == CNR_COMMERCIAL ? IDS_PRODUCT_COMMERCIAL : IDS_PRODUCT_CONSUMER));
    // Tooltips show while the pointer rests on a control, also when another window has the focus (a
    // viewer started from a launcher or brought up by a second start is often not the active window).
    setAttribute(Qt::WA_AlwaysShowToolTips);
    // The tab control may be missing. Then no selection signal is connected and SelectSheet
    // returns at once.
    m_pTab = GetDlgItemAs<CBitmapTabCtrl>(IDC_TAB_LOG_ANALYZE);
    if (m_pTab) connect(m_pTab, &CBitmapTabCtrl::selChanged, this, [this] { OnTcnSelchangeTabLogAnalyze(); });
    // The mutex must exist before Initialize, because the logging button's handler locks it.
    m_MutexLoggingButton.Initialize(u"MutexLoggingButton", 0);
    const DWORD dwRet = Initialize();
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to Initialize(). dwRet: %08x.", dwRet);
    // It returns true even when Initialize fails. The failure only reaches the trace log.
    return true;
}

// The order is real-time panel, tab sheets, notice interval taken from the monitor view, and last
// the pipe connection, so that received notices find every view. The first nonzero step result is
// returned and the later steps are skipped.
DWORD CEVDlgDefault::Initialize() {
    DWORD dwRet = InitializeRealtimeDialog();
    if (dwRet != 0) return dwRet;
    dwRet = InitializeDefaultDialog();
    if (dwRet != 0) return dwRet;
    if (m_pChildDlgMonitor) SetNoticeInterval(DWORD(m_pChildDlgMonitor->Interval()));
    return CreatePipeConnection(&CEVBaseDlg::OnRecv);
}

void CEVDlgDefault::OnServiceLink(bool receiving) {
    if (m_pChildDlgRealtime) m_pChildDlgRealtime->SetReceiving(receiving);
    if (m_pChildDlgMonitor) m_pChildDlgMonitor->SetReceiving(receiving);
    // The logging button can be used only while the service link delivers data.
    EnableDlgItem(IDC_BTN_LOGGING, receiving);
}

// Any failure from creating the sheets collapses to 1. SelectSheet is reached only on success.
DWORD CEVDlgDefault::InitializeDefaultDialog() {
    const DWORD dwRet = CreateLogChildDialog(m_pTab);
    if (dwRet != 0) {
        KIVO_TRACE(0, u"Fail to AddTabSheet(). dwRet: %08d.", dwRet);
        return 1;
    }
    SelectSheet();
    return 0;
}

// The monitor view is added first, so it owns tab 0 and the log view owns tabs 1 to 4. A failure
// to apply the logging state is traced but does not fail creation.
DWORD CEVDlgDefault::CreateLogChildDialog(CBitmapTabCtrl* pTab) {
    m_pChildDlgLog = new CEVChildDlgLog(pTab);
    m_pChildDlgMonitor = new CEVChildDlgMonitor(pTab);
    m_pChildDlgMonitor->SetRootConfig(&m_stRootConfig);
    DWORD dwRet = AddMonitorTabSheet(m_pChildDlgMonitor, pTab);
    if (dwRet != 0) return dwRet;
    m_pChildDlgLog->SetRootConfig(&m_stRootConfig);
    dwRet = AddTabSheet(m_pChildDlgLog, pTab);
    if (dwRet != 0) return dwRet;
    if (SetLoggingState(m_stRootConfig.dwLoggingState) != 0)
        KIVO_TRACE(0, u"Fail to SetLoggingState(%d).", int(m_stRootConfig.dwLoggingState));
    return 0;
}

DWORD CEVDlgDefault::AddMonitorTabSheet(CEVChildDlgMonitor* pDialog, CBitmapTabCtrl* pWndParent) {
    if (!pDialog) {
        KIVO_NULL_ARG(0, u"pDialog");
        return ERROR_INVALID_PARAMETER;
    }
    if (!pWndParent) {
        KIVO_NULL_ARG(0, u"pWndParent");
        return ERROR_INVALID_PARAMETER;
    }
    KIVO_TRACE(1, u"Create");
    if (!pDialog->Create(pWndParent)) {
        KIVO_TRACE(0, u"Fail to allocate child dialog. dwRet: %08x", ERROR_INVALID_WINDOW_HANDLE);
        return ERROR_INVALID_WINDOW_HANDLE;
    }
    // m_Sheets keeps the order of insertion: index 0 is the monitor view and index 1 is the log
    // view.
    m_Sheets.append(pDialog);
    pWndParent->InsertItem(0, ResString(IDS_WORD_NOW) + ResString(IDS_CAPTION_OPEN) + pDialog->GetTitle() +
                                  ResString(IDS_CAPTION_CLOSE));
    // The sheet sits below the tab headers, using ItemHeight plus two edge heights.
    pDialog->move(2 * kCxEdge, pWndParent->ItemHeight() + 2 * kCyEdge);
    return 0;
}

DWORD CEVDlgDefault::AddTabSheet(CEVChildDlgLog* pDialog, CBitmapTabCtrl* pWndParent) {
    if (!pDialog) {
        KIVO_NULL_ARG(0, u"pDialog");
        return ERROR_INVALID_PARAMETER;
    }
    if (!pWndParent) {
        KIVO_NULL_ARG(0, u"pWndParent");
        return ERROR_INVALID_PARAMETER;
    }
    KIVO_TRACE(1, u"Create");
    if (!pDialog->Create(pWndParent)) {
        KIVO_TRACE(0, u"Fail to allocate child dialog. dwRet: %08x", ERROR_INVALID_WINDOW_HANDLE);
        return ERROR_INVALID_WINDOW_HANDLE;
    }
    m_Sheets.append(pDialog);
    // Tab index i+1 gets the caption for words[i]. This makes tab 1 day, 2 week, 3 month and 4
    // year, matching the period kind values used by SelectSheet.
    const UINT words[] = {IDS_WORD_DAY, IDS_WORD_WEEK, IDS_WORD_MONTH, IDS_WORD_YEAR};
    const QString title = pDialog->GetTitle();
    for (int i = 0; i < 4; ++i) {
        pWndParent->InsertItem(i + 1, ResString(words[i]) + ResString(IDS_CAPTION_OPEN) + title +
                                          ResString(IDS_CAPTION_CLOSE));
    }
    pDialog->move(2 * kCxEdge, pWndParent->ItemHeight() + 3 * kCyEdge);
    return 0;
}

void CEVDlgDefault::SelectSheet() {
    if (!m_pTab) return;
    // All sheets are hidden before one is shown, so only the sheet for the current tab stays
    // visible.
    const int sel = m_pTab->GetCurSel();
    for (CEVBaseChildDlg* sheet : m_Sheets) sheet->hide();
    if (sel == 0) {
        if (m_pChildDlgMonitor) m_pChildDlgMonitor->show();
    } else if (sel >= 1 && sel <= 4) {
        // Setting the period reads the log and draws the graph; the log view is read only when one of
        // its tabs is shown (not for the live tab the viewer starts on, nor twice on a change).
        const DWORD kind = DWORD(sel);
        // The tab index passes straight through as the period kind. For example, selecting tab 3
        // applies kind 3, which is LOGKIND_MONTHLY.
        SetLogData(&kind);
        if (m_pChildDlgLog) m_pChildDlgLog->show();
    }
}

DWORD CEVDlgDefault::SetLogData(const DWORD* pData) {
    if (!pData) return ERROR_INVALID_PARAMETER;
    if (m_pChildDlgLog) m_pChildDlgLog->Apply(pData);
    return 0;
}

void CEVDlgDefault::OnTcnSelchangeTabLogAnalyze() {
    SelectSheet();
    if (m_pTab) m_pTab->update();
}

// The log view is told first, then the monitor view. The first nonzero result is returned before
// the button text, the stored state and the panel change, so a refused state leaves all three as
// they were.
DWORD CEVDlgDefault::SetLoggingState(DWORD dwState) {
    if (m_pChildDlgLog) {
        const DWORD dwRet = m_pChildDlgLog->SetLoggingState(dwState);
        if (dwRet != 0) {
            KIVO_TRACE(1, u"Exit - Error! retval:%08x", dwRet);
            return dwRet;
        }
    }
    if (m_pChildDlgMonitor) {
        const DWORD dwRet = m_pChildDlgMonitor->SetLoggingState(dwState);
        if (dwRet != 0) {
            KIVO_TRACE(1, u"Exit - Error! retval:%08x", dwRet);
            return dwRet;
        }
    }
    // Only state 1 shows the stop caption. Every other value shows the start caption.
    SetDlgItemText(IDC_BTN_LOGGING, ResString(dwState == 1 ? IDS_LOGGING_STOP : IDS_LOGGING_START));
    m_stRootConfig.dwLoggingState = dwState;
    // The panel is cleared after each accepted change. With the new state stored first, a zero
    // state makes SetRealtimeData keep the notice at zero.
    ClearRealtimeData();
    return 0;
}

void CEVDlgDefault::ApplyToMonitor(const BYTE* pData) {
    if (m_pChildDlgMonitor) m_pChildDlgMonitor->Apply(pData);
}

// The named mutex is held across the pipe request. The request asks for the opposite of the stored
// state: 1 becomes 0, and anything else becomes 1. The stored state itself is not changed here.
void CEVDlgDefault::OnBnClickedBtnLogging() {
    m_MutexLoggingButton.Lock();
    const DWORD dwRet = SendPipeSwitchLoggingState(m_stRootConfig.dwLoggingState == 1 ? 0 : 1);
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to SendPipeSwitchLoggingState(). dwRet: %08x.", dwRet);
    m_MutexLoggingButton.Unlock();
}

void CEVDlgDefault::OnBnClickedBtnHelp() {
    const DWORD dwRet = ShowHelp();
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to ShowHelp(). dwRet: %08x.", dwRet);
}

// Only three command ids are handled. IDCANCEL ends the dialog with IDCANCEL_RESULT, the same way
// reject does.
void CEVDlgDefault::OnCommand(int id) {
    switch (id) {
    case IDC_BTN_LOGGING: OnBnClickedBtnLogging(); break;
    case IDC_BTN_HELP: OnBnClickedBtnHelp(); break;
    case IDCANCEL: EndDialog(IDCANCEL_RESULT); break;
    default: break;
    }
}

void CEVDlgDefault::EraseBackground(QPainter& painter, const QRect& rect) {
    const QImage& background = LoadResBitmap(IDB_BMP_BACKGROUND);
    // drawImage scales the bitmap into the given rectangle. When the bitmap cannot be loaded,
    // nothing is drawn.
    if (!background.isNull()) painter.drawImage(rect, background);
}

DWORD CEVDlgDefault::DestroyLogChildDialog() {
    // m_Sheets holds plain pointers to the two views, so it is emptied before the views are
    // deleted.
    m_Sheets.clear();
    delete m_pChildDlgLog;
    m_pChildDlgLog = nullptr;
    delete m_pChildDlgMonitor;
    m_pChildDlgMonitor = nullptr;
    return 0;
}

DWORD CEVDlgDefault::Finalize() {
    // Finalize may be called both from the finished signal and from the destructor. Only the first
    // call does the work.
    if (m_bFinalized) return 0;
    m_bFinalized = true;
    // The pipe is closed before the views go, then the log library and the button mutex are
    // released. It returns ERROR_INTERNAL_ERROR if either destroy step reports failure.
    FinalizePipe();
    const DWORD dwRealtime = DestroyRealtimeChildDlg();
    const DWORD dwLog = DestroyLogChildDialog();
    if (dwRealtime != 0) KIVO_TRACE(0, u"Fail to DestoryRealtimeChildDlg(). dwRet: %08x.", dwRealtime);
    if (dwLog != 0) KIVO_TRACE(0, u"Fail to DestoryRealtimeChildDlg(). dwRet: %08x.", dwLog);
    KIVOLogFinalize();
    m_MutexLoggingButton.Close();
    return (dwRealtime != 0 || dwLog != 0) ? ERROR_INTERNAL_ERROR : 0;
}
