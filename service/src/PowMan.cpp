// Power plan and power-setting notifications (CPowMan), display power state (CMonitor).
#include "PowMan.h"

#include <new>

#include "kivo/TraceLog.h"
#include "kivo/WinVer.h"
#include "kivo/platform/powerscheme.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

// Only a version answer of kNewer sets the post-XP flag; nothing here can fail, so the result is
// always success.
DWORD CPowMan::Initialize() {
    KIVO_ENTER(1);
    m_bPostXP = CWinVer::IsWinXP() == CWinVer::kNewer;
    m_bInitialized = TRUE;
    KIVO_INITIALIZED(u"CPowMan");
    KIVO_RETURN(1, ERROR_SUCCESS);
}

// Once the flag is cleared, every CPowMan method returns ERROR_NOT_READY until Initialize runs
// again.
void CPowMan::Finalize() {
    KIVO_ENTER(1);
    m_bInitialized = FALSE;
    KIVO_FINALIZED(u"CPowMan");
    KIVO_EXIT_VOID(1);
}

DWORD CPowMan::GetActivePowerPlanName(LPWSTR lpszName, DWORD cchName, const GUID* lpGuid) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpszName) {
        KIVO_NULL_ARG(0, u"lpszName");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    if (cchName == 0) KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    if (!m_bPostXP) {
        KIVO_TRACE(0, u"Error! This method supports Windows Vista or later.");
        KIVO_RETURN(1, ERROR_OLD_WIN_VERSION);
    }
    // pActive is set only when the caller passed no scheme, and it is freed with LocalFree on
    // every path after it is obtained.
    GUID* pActive = nullptr;
    const GUID* pScheme = lpGuid;
    if (!pScheme) {
        DWORD dwRet = PowerGetActiveScheme(nullptr, &pActive);
        if (dwRet != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in PowerGetActiveScheme(). code:%u", dwRet);
            KIVO_RETURN(1, dwRet);
        }
        pScheme = pActive;
    }
    DWORD dwSize = 0;
    // The first read passes no buffer and only learns the name's size in bytes into dwSize.
    DWORD dwRet = PowerReadFriendlyName(nullptr, pScheme, nullptr, nullptr, nullptr, &dwSize);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in PowerReadFriendlyName(Acquire buf size). code:%u", dwRet);
        if (pActive) LocalFree(pActive);
        KIVO_RETURN(1, dwRet);
    }
    // The buffer holds dwSize/2 characters plus one extra for a terminator, all zeroed; for
    // example, 10 bytes gives 6 WCHARs. nothrow turns an allocation failure into a null pointer
    // rather than an exception.
    WCHAR* lpName = new (std::nothrow) WCHAR[dwSize / 2 + 1]();
    if (!lpName) {
        KIVO_TRACE(0, u"Failed in allocating memory. (lpName)");
        if (pActive) LocalFree(pActive);
        KIVO_RETURN(1, ERROR_NOT_ENOUGH_MEMORY);
    }
    dwRet = PowerReadFriendlyName(nullptr, pScheme, nullptr, nullptr, reinterpret_cast<BYTE*>(lpName), &dwSize);
    // The scheme GUID is no longer needed once the second read is done, so it is freed before that
    // read's result is checked.
    if (pActive) LocalFree(pActive);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in PowerReadFriendlyName(). code:%u", dwRet);
        delete[] lpName;
        KIVO_RETURN(1, dwRet);
    }
    // Terminates the name at its character count, so the copy below stops there even if the stored
    // name has no terminator.
    lpName[dwSize / 2] = 0;
    KIVO_TRACE(0, u"PowerPlanName: %s", lpName);
    kivo::platform::U16Copy(lpszName, cchName, lpName);   // cut to the caller's buffer
    delete[] lpName;
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CPowMan::RegisterPowerEvent(HPOWERNOTIFY* lphNotify, HANDLE hRecipient, const GUID* lpGuid, DWORD dwFlags) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lphNotify) {
        KIVO_NULL_ARG(0, u"lphNotify");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    if (!m_bPostXP) {
        KIVO_TRACE(0, u"Error! This method supports Windows Vista or later.");
        KIVO_RETURN(1, ERROR_OLD_WIN_VERSION);
    }
    *lphNotify = RegisterPowerSettingNotification(hRecipient, lpGuid, dwFlags);
    if (!*lphNotify) {
        DWORD dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in RegisterPowerSettingNotification(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CPowMan::UnregisterPowerEvent(HPOWERNOTIFY hNotify) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    // Any failure code comes from GetLastError, as with registration.
    if (!UnregisterPowerSettingNotification(hNotify)) {
        DWORD dwRet = GetLastError();
        KIVO_TRACE(0, u"Error in UnregisterPowerSettingNotification(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CMonitor::Initialize() {
    KIVO_ENTER(1);
    // The device is opened read-only; on failure m_bInitialized stays FALSE, so GetPowerStatus
    // returns ERROR_NOT_READY.
    DWORD dwRet = kivo::platform::OpenDevice(u"\\\\.\\LCD", GENERIC_READ, &m_hDevice);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in CreateFile(). (code:%u)", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    KIVO_TRACE(0, u"\\\\.\\LCD: %s", m_hDevice->Describe().c_str());
    m_bInitialized = TRUE;
    KIVO_INITIALIZED(u"CMonitor");
    KIVO_RETURN(1, ERROR_SUCCESS);
}

void CMonitor::Finalize() {
    // Releases the device without tracing; GetPowerStatus is refused from now on.
    m_hDevice.reset();
    m_bInitialized = FALSE;
}

DWORD CMonitor::GetPowerStatus(BOOL* lpbOn) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpbOn) {
        KIVO_NULL_ARG(0, u"lpbOn");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    // *lpbOn is traced only after the device reports success.
    DWORD dwRet = m_hDevice->GetPowerState(lpbOn);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in GetDevicePowerState(). (code:%u)", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    KIVO_TRACE(0, u"LCD Power : %s", *lpbOn ? u"ON" : u"OFF");
    KIVO_RETURN(1, ERROR_SUCCESS);
}
