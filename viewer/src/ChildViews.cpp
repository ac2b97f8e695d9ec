// The views' shared parts.
#include "ChildViews.h"

#include <cstring>

#include "Resource.h"
#include "StringTable.h"
#include "kivo/TraceLog.h"

CEVChildDlgLog::CEVChildDlgLog(QWidget* parent) : CEVBaseChildDlg(IDD_LOG_ANALYZE, parent) {}

bool CEVChildDlgLog::Create(QWidget* pParentWnd) {
    const bool ok = CreateChild(IDD_LOG_ANALYZE, pParentWnd);
    if (!ok) KIVO_TRACE(0, u"Fail to CEVBaseChildDlg::Create().");
    return ok;
}

QString CEVChildDlgLog::GetTitle() {
    m_strTitle = ResString(IDS_LOG_TITLE);
    return m_strTitle;
}

void CEVChildDlgLog::Apply(const DWORD* pData) {
    if (!pData) {
        KIVO_NULL_ARG(0, u"pData");
        return;
    }
    m_dwKind = *pData;
    UpdateLogGraph();
}

DWORD CEVChildDlgLog::SetLoggingState(DWORD dwState) {
    if (dwState != 0 && dwState != 1) return ERROR_INVALID_PARAMETER;
    m_stRootConfig.dwLoggingState = dwState;
    return 0;
}

DWORD CEVChildDlgLog::UpdateLogGraph() {
    update();
    return 0;
}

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

void CEVChildDlgMonitor::Apply(const BYTE* pData) {
    if (!pData) {
        KIVO_NULL_ARG(0, u"pData");
        return;
    }
    std::memcpy(&m_stSysInfo, pData, sizeof(m_stSysInfo));
    CEVBaseChildDlgRealtime::Apply(pData);
}

DWORD CEVChildDlgMonitor::SetLoggingState(DWORD dwState) {
    if (dwState != 0 && dwState != 1) return ERROR_INVALID_PARAMETER;
    m_stRootConfig.dwLoggingState = dwState;
    return 0;
}
