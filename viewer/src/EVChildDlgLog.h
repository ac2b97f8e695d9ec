// The log analysis view (template 101): the recorded energy of one day, week, month or year as bars,
// for a day with the plan and state bands, a summary below and buttons to step through the periods.
// Data and texts come from LogViewData.h; the picture is drawn by CEVImage into control 1009.
#pragma once

#include <memory>

#include "EVBaseDlg.h"
#include "EVImage.h"
#include "LogConfig.h"
#include "LogViewData.h"
#include "kivo/TraceLog.h"

class CTransBmpButton;

// Period kinds of the log view.
#define LOGKIND_DAILY 1u
#define LOGKIND_WEEKLY 2u
#define LOGKIND_MONTHLY 3u
#define LOGKIND_YEARLY 4u

class CEVChildDlgLog : public CEVBaseChildDlg {
    Q_OBJECT
public:
    explicit CEVChildDlgLog(QWidget* parent = nullptr);
    ~CEVChildDlgLog() override;
    bool Create(QWidget* pParentWnd) override;
    QString GetTitle() override;
    // pData points to a period kind: the view shows that period.
    void Apply(const DWORD* pData);
    // 0 or 1 is kept (0); anything else 87.
    DWORD SetLoggingState(DWORD dwState);
    DWORD LoggingState() const { return m_stRootConfig.dwLoggingState; }
    // Re-reads the period and redraws; the result of UpdateItem.
    DWORD UpdateLogGraph();
    DWORD PeriodKind() const { return m_dwKind; }

    // Date row.
    void OnBnClickedBtnPreviousDate();
    void OnBnClickedBtnFollowingDate();
    void OnBnClickedLogDate();
    // now := local time (kept even when it is outside the range, which is traced). 87 for null.
    DWORD SetCurrentDate(SYSTEMTIME* pSysTime);

    const SYSTEMTIME& ShownDate() const { return m_stSysTime; }
    void SetShownDate(const SYSTEMTIME& st) { m_stSysTime = st; }
    const LogPeriodData& PeriodData() const { return m_Data; }
    const CLogViewConfig& Config() const { return m_Config; }
    CLogViewConfig& Config() { return m_Config; }
    const kivo::graph::CEVImage* Image() const { return m_pImgLogGraph.get(); }
    int HoverButton() const { return m_nHover; }
    // The store's reader (KIVOLogRead unless a test puts in another).
    void SetReader(LogReadFunc read) { m_pfnRead = read; }
    // One tick of the refresh timer at the given local minute: re-reads at the refresh minute and 30 later.
    bool RefreshDue(WORD minute) const;

protected:
    bool OnInitDialog() override;
    void OnTimer(int id) override;
    void OnCommand(int id) override;
    void DrawItem(int id, QPainter& painter, const QRect& rect) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DWORD InitializeChildDlgLog();
    DWORD UpdateGraphLog();
    DWORD UpdateItem();
    void SetStaticLabels();
    void SetHover(int button, bool on);
    void Finalize();

    SYSTEMTIME m_stSysTime{};
    DWORD m_dwKind = LOGKIND_DAILY;
    CLogViewConfig m_Config;
    LogPeriodData m_Data;
    std::unique_ptr<kivo::graph::CEVImage> m_pImgLogGraph;
    kivo::graph::IToolTipCtrl* m_pToolTips = nullptr;   // owned by the graph control
    CMutexLock m_Lock;
    bool m_bLockOpen = false;
    CTransBmpButton* m_pBtnPrevious = nullptr;
    CTransBmpButton* m_pBtnFollowing = nullptr;
    int m_nHover = -1;
    LogReadFunc m_pfnRead = &KIVOLogRead;
};
