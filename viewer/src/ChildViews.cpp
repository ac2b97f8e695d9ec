// The views' shared parts.
#include "ChildViews.h"

#include <cstring>

#include "Resource.h"
#include "StringTable.h"
#include "kivo/TraceLog.h"

void CEVBaseChildDlgRealtime::Apply(const BYTE* pData) {
    if (!pData) {
        KIVO_NULL_ARG(0, u"pData");
        return;
    }
    PIPEDATA_SYSINFO info;
    std::memcpy(&info, pData, sizeof(info));
    m_dwBatteryPercent = info.byBatteryLifePercent;
    WCHAR szPlan[PIPEDATA_POWERPLAN_LEN + 1] = {};
    std::memcpy(szPlan, info.szPowerPlan, sizeof(info.szPowerPlan));   // always terminated
    m_strPowerPlan = QString::fromUtf16(szPlan);
    m_byPowerSource = info.byBatteryStatus;
    m_byKivoLevel = info.byKIVOLevel;
    const DWORD dwRet = UpdateItem();
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to UpdateItem(). dwRet: %08x.", dwRet);
}

CEVChildDlgRealtime::CEVChildDlgRealtime(QWidget* parent) : CEVBaseChildDlgRealtime(IDD_REALTIME, parent) {}

bool CEVChildDlgRealtime::Create(QWidget* pParentWnd) {
    const bool ok = CreateChild(IDD_REALTIME, pParentWnd);
    if (!ok) KIVO_TRACE(0, u"Fail to CEVBaseChildDlg::Create().");
    return ok;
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
