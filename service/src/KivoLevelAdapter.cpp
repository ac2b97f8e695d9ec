// The service's adapter over the Kivo-level library.
#include "KivoLevelAdapter.h"

#include <cstring>

#include "KivoLevel.h"
#include "kivo/Reg.h"
#include "kivo/TraceLog.h"

namespace {

// The path handed to FindSubKeyValue together with each monitor's name when looking up its draw.
constexpr const char16_t* REGKEY_PATH_DSPINFO = u"Software\\QEV\\KIVOViewer\\DspInfo";

// "Watt_Level00" (off) and "Watt_Level01".."Watt_Level10" (on at brightness 0..9).
constexpr const char16_t* kWattLevelNames[] = {
    u"Watt_Level00", u"Watt_Level01", u"Watt_Level02", u"Watt_Level03", u"Watt_Level04", u"Watt_Level05",
    u"Watt_Level06", u"Watt_Level07", u"Watt_Level08", u"Watt_Level09", u"Watt_Level10"};

// True for the two codes that mean no real brightness level; such a monitor gets no table lookup
// and a recorded level of 0.
bool IsLevelCode(DWORD dwBLevel) {
    return dwBLevel == KIVOLEVEL_BLEVEL_UNKNOWN || dwBLevel == KIVOLEVEL_BLEVEL_NONE;
}

// Plain functions wrapping the library exports so that LibraryApi can fill the Api table; the
// monitor-info wrapper casts the untyped pointer back to KIVO_MONITOR_INFO.
BOOL CallInitializeSrv() { return KivoApiInitializeSrv(); }
BOOL CallFinalizeSrv() { return KivoApiFinalizeSrv(); }
BOOL CallRegisterCallback(DWORD (*callback)(DWORD, void*), void* context) {
    return KivoApiRegisterCallback(callback, context);
}
DWORD CallGetActiveKivoLevel() { return KivoApiGetActiveKivoLevel(); }
DWORD CallGetCurrentMonitorInfo(void* info) {
    return KivoApiGetCurrentMonitorInfo(static_cast<KIVO_MONITOR_INFO*>(info));
}

// Copies at most EXT_DSP_NAME_LEN - 1 characters and always terminates: a 40-character name keeps
// its first 32.
void CopyName(WCHAR* dst, const WCHAR* src) {
    size_t i = 0;
    for (; i + 1 < EXT_DSP_NAME_LEN && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
}

}  // namespace

// Example: level 3 with state 2 gives index 4, "Watt_Level04"; any real level with state 1 gives
// "Watt_Level00"; level 10 with state 2, or any other state, gives null.
LPCWSTR GetDspInfoValueName(DWORD dwBLevel, DWORD dwMonitorState) {
    if (IsLevelCode(dwBLevel)) return nullptr;
    if (dwMonitorState == 1) return kWattLevelNames[0];
    if (dwMonitorState == 2 && dwBLevel <= 9) return kWattLevelNames[dwBLevel + 1];
    return nullptr;
}

CKivoLevel::Api CKivoLevel::LibraryApi() {
    return Api{CallInitializeSrv, CallFinalizeSrv, CallRegisterCallback, CallGetActiveKivoLevel,
               CallGetCurrentMonitorInfo};
}

DWORD CKivoLevel::Initialize(KIVOLEVEL_NOTIFY_PROC pFunc, LPVOID lpParam) {
    KIVO_ENTER(1);
    if (!pFunc) {
        KIVO_NULL_ARG(0, u"pFunc");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    if (!lpParam) {
        KIVO_NULL_ARG(0, u"lpParam");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    // In optional mode a failed start returns 0 but leaves m_bInitialized false, so GetKIVOLevel
    // and GetExtDspInfo keep returning ERROR_NOT_READY.
    if (!m_Api.initializeSrv()) {
        KIVO_TRACE(0, u"Error in KivoApiInitializeSrv(). code:%u", 1u);
        if (m_bOptional) {
            KIVO_TRACE(0, u"CKivoLevel -- running without the Kivo level and monitor information.");
            KIVO_RETURN(1, ERROR_SUCCESS);
        }
        KIVO_RETURN(1, 1u);
    }
    if (!m_Api.registerCallback(pFunc, lpParam)) {
        KIVO_TRACE(0, u"Error in KivoApiRegisterCallback(). code:%u", 1u);
        // The library started but did not take the callback, so it is stopped again before the
        // failure is reported.
        m_Api.finalizeSrv();
        if (m_bOptional) {
            KIVO_TRACE(0, u"CKivoLevel -- running without the Kivo level and monitor information.");
            KIVO_RETURN(1, ERROR_SUCCESS);
        }
        KIVO_RETURN(1, 1u);
    }
    m_bInitialized = true;
    KIVO_TRACE(0, u"CKivoLevel -- Initialized.");
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CKivoLevel::GetKIVOLevel(DWORD* lpdwLevel) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_TRACE(0, u"Not initialized.");
        KIVO_RETURN(1, ERROR_NOT_READY);
    }
    if (!lpdwLevel) KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    const DWORD dwLevel = m_Api.getActiveKivoLevel();
    DWORD dwRet = ERROR_SUCCESS;
    // Only a real level is written to *lpdwLevel; each of the three library codes leaves it
    // untouched and becomes a Win32 error.
    switch (dwLevel) {
    case KIVOLEVEL_NOT_SET: dwRet = ERROR_UNKNOWN_PROPERTY; break;
    case KIVOLEVEL_UNKNOWN: dwRet = ERROR_READ_FAULT; break;
    case KIVOLEVEL_NOT_SUPPORTED: dwRet = ERROR_NOT_SUPPORTED; break;
    default: *lpdwLevel = dwLevel; break;
    }
    KIVO_RETURN(1, dwRet);
}

DWORD CKivoLevel::GetExtDspInfo(EXT_DSP_INFO* lpInfo, DWORD dwMonitorState) {
    KIVO_ENTER(1);
    if (!m_bInitialized) {
        KIVO_TRACE(0, u"Not initialized.");
        KIVO_RETURN(1, ERROR_NOT_READY);
    }
    if (!lpInfo) KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    KIVO_MONITOR_INFO info;
    std::memset(&info, 0, sizeof info);
    const DWORD dwRet = m_Api.getCurrentMonitorInfo(&info);
    if (dwRet != 0) {
        KIVO_TRACE(0, u"Error in KivoApiGetCurrentMonitorInfo(). code:%u", dwRet);
        KIVO_RETURN(1, dwRet);
    }
    // The result is built in a local copy and assigned at the end, so *lpInfo is untouched when
    // the library call fails.
    EXT_DSP_INFO out;
    std::memset(&out, 0, sizeof out);
    // Monitors are counted from the front: an empty first name means none, an empty second name
    // means one, else two; any further entries are ignored.
    const int n = info.Monitor[0].szMonitorName[0] == 0 ? 0 : (info.Monitor[1].szMonitorName[0] == 0 ? 1 : 2);
    CRegEx reg;
    for (int i = 0; i < n; ++i) {
        const KIVO_MONITOR_ENTRY& m = info.Monitor[i];
        LPCWSTR lpszValue = GetDspInfoValueName(m.dwBLevel, dwMonitorState);
        if (lpszValue) {
            // A monitor whose subkey or value is missing adds nothing, so dwMonWatt sums only the
            // monitors found in the table.
            DWORD dwWatt = 0;
            if (reg.FindSubKeyValue(m.szMonitorName, REGKEY_PATH_DSPINFO, lpszValue, &dwWatt) == ERROR_SUCCESS)
                out.dwMonWatt += dwWatt;
        }
        // Levels are stored in tens: level 3 becomes 40, level 0 becomes 10, and a code accepted
        // by IsLevelCode becomes 0.
        const DWORD dwLevel = IsLevelCode(m.dwBLevel) ? 0 : (m.dwBLevel + 1) * 10;
        CopyName(i == 0 ? out.szName1 : out.szName2, m.szMonitorName);
        (i == 0 ? out.dwLevel1 : out.dwLevel2) = dwLevel;
    }
    *lpInfo = out;
    KIVO_RETURN(1, ERROR_SUCCESS);
}
