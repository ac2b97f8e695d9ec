// Building the live notice (PIPEDATA_SYSINFO) from a sample record of the log store.
#pragma once

#include <cstring>

#include "kivo/platform/logrecord.h"
#include "kivo/PipeData.h"

// Fills *pInfo from *pData: Kivo level 1..5 (else 0), the plan name cut to 128 characters, whole watts
// ((PC mW + monitor mW) in 32-bit arithmetic, divided by 1000 with truncation), battery status 1..3
// (else 0) and the low byte of the battery percent. Unused characters of the name are zero.
inline void PipeBuildSysInfo(const KivoLogData* pData, PIPEDATA_SYSINFO* pInfo) {
    if (!pData || !pInfo) return;
    std::memset(pInfo, 0, sizeof(*pInfo));
    pInfo->dwCommand = PIPECMD_NOTIFY_SYSINFO;
    pInfo->byKIVOLevel = (pData->dwKIVOLevel >= 1 && pData->dwKIVOLevel <= 5) ? BYTE(pData->dwKIVOLevel) : 0;
    WCHAR szPlan[PIPEDATA_POWERPLAN_LEN] = {};
    for (size_t i = 0; i + 1 < PIPEDATA_POWERPLAN_LEN && pData->szPowerPlan[i]; ++i) szPlan[i] = pData->szPowerPlan[i];
    std::memcpy(pInfo->szPowerPlan, szPlan, sizeof(szPlan));
    const DWORD dwMilliwatts = pData->dwPCWatt + pData->dwMonWatt;
    pInfo->dbWatt = double(dwMilliwatts / 1000u);
    pInfo->byBatteryStatus =
        (pData->dwBatteryStatus >= 1 && pData->dwBatteryStatus <= 3) ? BYTE(pData->dwBatteryStatus) : 0;
    pInfo->byBatteryLifePercent = BYTE(pData->dwBatteryLifePercent & 0xFFu);
}
