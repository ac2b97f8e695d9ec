// CPwrScheme: the name of the active power scheme through the numbered (older) scheme interface.
#pragma once

#include "kivo/platform/powerscheme.h"
#include "kivo/platform/types.h"

#define POWPLAN_NAME_LEN 129

class CPwrScheme {
public:
    // Copies the active scheme's name into lpszPlanName[cchPlanName]. 0; 87 null buffer; the error of
    // GetActivePwrScheme / EnumPwrSchemes; 1168 when the active index is not among the schemes; 266
    // when the name does not fit.
    DWORD GetActivePowPlanName(LPWSTR lpszPlanName, DWORD cchPlanName);

private:
    static BOOL PowSchemeEnumProc(UINT uiIndex, DWORD dwName, LPWSTR sName, DWORD dwDesc, LPWSTR sDesc,
                                  POWER_POLICY* pp, LPARAM lParam);

    UINT m_uiActiveIndex = 0;
    BOOL m_bFound = FALSE;
    WCHAR m_szName[POWPLAN_NAME_LEN] = {};
};
