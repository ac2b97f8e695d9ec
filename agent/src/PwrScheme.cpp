/*
 * Finds the active power scheme's name in two steps: GetActivePwrScheme gives the active index,
 * then EnumPwrSchemes walks the schemes and the static callback copies the name whose index
 * matches into m_szName. The object reaches the callback through LPARAM, and m_uiActiveIndex,
 * m_bFound and m_szName carry the state between the two steps, so one object must not serve two
 * calls at once.
 */
#include "PwrScheme.h"

#include "kivo/TraceLog.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

using kivo::platform::U16Copy;

DWORD CPwrScheme::GetActivePowPlanName(LPWSTR lpszPlanName, DWORD cchPlanName) {
    KIVO_ENTER(1);
    if (!lpszPlanName) {
        KIVO_NULL_ARG(0, u"lpszPlanName");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    // Stored in the member so the callback can compare each scheme's index against it.
    if (!GetActivePwrScheme(&m_uiActiveIndex)) {
        const DWORD dwErr = GetLastError();
        KIVO_TRACE(0, u"Error in GetActivePwrScheme(). (code:%u)", dwErr);
        KIVO_RETURN(1, dwErr);
    }
    // Reset before each walk so a match from an earlier call is not counted.
    m_bFound = FALSE;
    if (!EnumPwrSchemes(PowSchemeEnumProc, reinterpret_cast<LPARAM>(this))) {
        const DWORD dwErr = GetLastError();
        KIVO_TRACE(0, u"Error in EnumPwrSchemes(). (code:%u)", dwErr);
        KIVO_RETURN(1, dwErr);
    }
    if (!m_bFound) {
        KIVO_TRACE(0, u"Active Power Scheme not found.");
        KIVO_RETURN(1, ERROR_NOT_FOUND);
    }
    // A name too long for the caller's buffer returns ERROR_CANNOT_COPY instead of the copy's own
    // code.
    const DWORD dwErr = U16Copy(lpszPlanName, cchPlanName, m_szName);
    if (dwErr != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in StringCchCopy(). (code:%ld)", long(dwErr));
        KIVO_RETURN(1, ERROR_CANNOT_COPY);
    }
    KIVO_TRACE(0, u"ActivePowPlanName : %s", lpszPlanName);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

BOOL CPwrScheme::PowSchemeEnumProc(UINT uiIndex, DWORD dwName, LPWSTR sName, DWORD dwDesc, LPWSTR sDesc,
                                   POWER_POLICY* pp, LPARAM lParam) {
    auto* self = reinterpret_cast<CPwrScheme*>(lParam);
    if (!sName || !self) return FALSE;
    // TRUE keeps the walk going past schemes that are not the active one.
    if (uiIndex != self->m_uiActiveIndex) return TRUE;
    // A copy failure returns FALSE with m_bFound still FALSE, so the caller reports the scheme as
    // not found.
    const DWORD dwErr = U16Copy(self->m_szName, POWPLAN_NAME_LEN, sName);
    if (dwErr != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in StringCchCopy(). (code:%ld)", long(dwErr));
        return FALSE;
    }
    self->m_bFound = TRUE;
    return TRUE;
}
