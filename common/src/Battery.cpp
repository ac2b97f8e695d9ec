// Battery information (CBattery, CAslBattery).
#include "kivo/Battery.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/device.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

using kivo::platform::Device;
using kivo::platform::OpenDevice;

namespace {

// How long, in milliseconds, the driver may wait for a battery tag; it is sent as the input buffer
// of IOCTL_BATTERY_QUERY_TAG in GetSelectBatteryInfo.
constexpr DWORD kQueryTagWaitMs = 1000;
// HRESULT-style codes (E_FAIL, E_POINTER) that AslMethodPSTS answers with in place of Win32 error
// codes; its success value is still ERROR_SUCCESS.
constexpr DWORD kE_FAIL = 0x80004005u;
constexpr DWORD kE_POINTER = 0x80004003u;

}  // namespace

// EnumBatteries returns ERROR_SUCCESS on every path, so initialisation succeeds even when no
// battery is found. In that case m_dwCount is 0, and every index-based query answers
// ERROR_NO_MORE_ITEMS.
DWORD CBattery::Initialize() {
    KIVO_ENTER(2);
    EnumBatteries();
    m_bInitialized = 1;
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Only the count and the flag are reset; m_szPath keeps its paths. Every CBattery query shown
// answers ERROR_NOT_READY until Initialize runs again.
void CBattery::Finalize() {
    KIVO_ENTER(2);
    m_dwCount = 0;
    m_bInitialized = 0;
    KIVO_EXIT_VOID(2);
}

// Fills m_szPath with up to KIVO_MAX_BATTERIES interface paths and sets m_dwCount to the number
// stored. The slots past the count stay zeroed.
DWORD CBattery::EnumBatteries() {
    KIVO_ENTER(2);
    // Cleared first so that a failed or shorter enumeration leaves no paths from an earlier call
    // behind.
    std::memset(m_szPath, 0, sizeof m_szPath);
    m_dwCount = 0;
    std::vector<std::u16string> paths;
    DWORD dwRet = kivo::platform::EnumBatteryInterfaces(&paths);
    // A failed enumeration is only traced. The object is left with zero batteries and the call
    // still reports success.
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(2, u"Error in SetupDiGetClassDevs(). code:%u", dwRet);
        KIVO_RETURN(2, ERROR_SUCCESS);
    }
    DWORD copied = 0;
    // Interfaces beyond KIVO_MAX_BATTERIES are dropped. For example, with 6 paths and a limit of
    // 4, only paths 0 to 3 are kept.
    for (DWORD i = 0; i < KIVO_MAX_BATTERIES && i < paths.size(); ++i) {
        // The path needs room for its terminating NUL, which is why the test is >= rather than >.
        if (paths[i].size() >= KIVO_BATTERY_PATH_LEN) {
            // The detail record would not fit: the enumeration ends, nothing counted.
            KIVO_TRACE(2, u"Error in SetupDiGetDeviceInterfaceDetail(). code:%u", ERROR_INSUFFICIENT_BUFFER);
            KIVO_RETURN(2, ERROR_SUCCESS);
        }
        kivo::platform::U16Copy(m_szPath[i], KIVO_BATTERY_PATH_LEN, paths[i]);
        ++copied;
    }
    // The count is set only after every copy has succeeded. An early return at the length check
    // therefore leaves m_dwCount at 0, even though earlier slots already hold paths.
    m_dwCount = copied;
    KIVO_TRACE(2, u"Battery count: %u", m_dwCount);
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Reports how many interfaces were stored at enumeration without touching the devices.
// GetAttachedBatteryCount opens and probes each one instead.
DWORD CBattery::GetAttachableBatteryCount(DWORD* lpdwCount) {
    KIVO_ENTER(2);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpdwCount) {
        KIVO_NULL_ARG(2, u"lpdwCount");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    *lpdwCount = m_dwCount;
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Flags 0 skip the name, information and status queries, so only opening the device and getting
// its tag decide whether a slot counts. Any error, for example a tag query that times out on an
// empty slot, just leaves that slot uncounted.
DWORD CBattery::GetAttachedBatteryCount(DWORD* lpdwCount) {
    KIVO_ENTER(2);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpdwCount) {
        KIVO_NULL_ARG(2, u"lpdwCount");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    DWORD n = 0;
    for (DWORD i = 0; i < m_dwCount; ++i) {
        KIVO_BATTERY_INFO info;
        if (GetSelectBatteryInfo(i, &info, 0) == ERROR_SUCCESS) ++n;
    }
    *lpdwCount = n;
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// The machine counts as a notebook when at least one battery interface was enumerated. An error
// from the count becomes FALSE, so this call itself still returns ERROR_SUCCESS.
DWORD CBattery::IsNotebookPC(BOOL* lpbNotebook) {
    KIVO_ENTER(2);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpbNotebook) {
        KIVO_NULL_ARG(2, u"lpbNotebook");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    DWORD count = 0;
    DWORD dwRet = GetAttachableBatteryCount(&count);
    *lpbNotebook = (dwRet == ERROR_SUCCESS && count > 0) ? TRUE : FALSE;
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Opens the battery at dwIndex and gets its tag. It then runs one query per flag bit in dwFlags,
// in the fixed order name, information, status, and each query reuses that tag. The first failing
// step returns its error and leaves lpInfo zeroed except for what earlier steps wrote.
DWORD CBattery::GetSelectBatteryInfo(DWORD dwIndex, KIVO_BATTERY_INFO* lpInfo, DWORD dwFlags) {
    KIVO_ENTER(2);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpInfo) {
        KIVO_NULL_ARG(2, u"lpInfo");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    // Checked before lpInfo is cleared, so an out-of-range index leaves the caller's buffer
    // untouched. Callers can loop until they get ERROR_NO_MORE_ITEMS.
    if (dwIndex >= m_dwCount) KIVO_RETURN(2, ERROR_NO_MORE_ITEMS);
    std::memset(lpInfo, 0, sizeof *lpInfo);

    std::unique_ptr<Device> dev;
    DWORD dwRet = OpenDevice(m_szPath[dwIndex], GENERIC_READ | GENERIC_WRITE, &dev);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(2, u"Error in CreateFile(%s). code:%u", m_szPath[dwIndex], dwRet);
        KIVO_RETURN(2, dwRet);
    }
    // The input is the wait time and the output starts as BATTERY_TAG_INVALID. The driver hands
    // back a tag only for a battery that is present, and every later query must carry that tag.
    DWORD tag = BATTERY_TAG_INVALID, wait = kQueryTagWaitMs, got = 0;
    dwRet = dev->IoControl(IOCTL_BATTERY_QUERY_TAG, &wait, sizeof wait, &tag, sizeof tag, &got);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(2, u"Error in DeviceIoControl(IOCTL_BATTERY_QUERY_TAG). code:%u", dwRet);
        KIVO_RETURN(2, dwRet);
    }
    // InformationLevel starts as BatteryDeviceName and is switched to BatteryInformation below;
    // the AtRate field stays 0.
    BATTERY_QUERY_INFORMATION query{tag, BatteryDeviceName, 0};
    if (dwFlags & BATTINFO_NAME) {
        dwRet = dev->IoControl(IOCTL_BATTERY_QUERY_INFORMATION, &query, sizeof query, lpInfo->name,
                               sizeof lpInfo->name, &got);
        if (dwRet != ERROR_SUCCESS) {
            KIVO_TRACE(2, u"Error in DeviceIoControl(BatteryDeviceName). code:%u", dwRet);
            KIVO_RETURN(2, dwRet);
        }
        // Forces a terminator in case the driver filled the whole buffer without one.
        lpInfo->name[KIVO_BATTERY_NAME_LEN - 1] = 0;
    }
    if (dwFlags & BATTINFO_INFORMATION) {
        query.InformationLevel = BatteryInformation;
        dwRet = dev->IoControl(IOCTL_BATTERY_QUERY_INFORMATION, &query, sizeof query, &lpInfo->information,
                               sizeof lpInfo->information, &got);
        if (dwRet != ERROR_SUCCESS) {
            KIVO_TRACE(2, u"Error in DeviceIoControl(BatteryInformation). code:%u", dwRet);
            KIVO_RETURN(2, dwRet);
        }
    }
    if (dwFlags & BATTINFO_STATUS) {
        // A zero timeout and zero thresholds ask the driver for the current status at once,
        // instead of waiting for a change.
        BATTERY_WAIT_STATUS ws{tag, 0, 0, 0, 0};
        dwRet = dev->IoControl(IOCTL_BATTERY_QUERY_STATUS, &ws, sizeof ws, &lpInfo->status, sizeof lpInfo->status, &got);
        if (dwRet != ERROR_SUCCESS) {
            KIVO_TRACE(2, u"Error in DeviceIoControl(IOCTL_BATTERY_QUERY_STATUS). code:%u", dwRet);
            KIVO_RETURN(2, dwRet);
        }
    }
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Runs a status-only query and hands back BATTERY_STATUS.Capacity as the driver reports it.
DWORD CBattery::GetCurrentCapacity(DWORD dwIndex, DWORD* lpdwCapacity) {
    KIVO_ENTER(2);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpdwCapacity) {
        KIVO_NULL_ARG(2, u"lpdwCapacity");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    KIVO_BATTERY_INFO info;
    DWORD dwRet = GetSelectBatteryInfo(dwIndex, &info, BATTINFO_STATUS);
    if (dwRet != ERROR_SUCCESS) KIVO_RETURN(2, dwRet);
    *lpdwCapacity = info.status.Capacity;
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Calls the system GetSystemPowerStatus up to dwRetry + 1 times until the answer looks settled.
// For example, dwRetry 2 gives at most three calls and 1000 ms of sleep. dwRet keeps the error of
// the latest failed call, or ERROR_SUCCESS if no call failed.
DWORD CBattery::GetSystemPowerStatus(SYSTEM_POWER_STATUS* lpStatus, DWORD dwRetry) {
    KIVO_ENTER(2);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpStatus) {
        KIVO_NULL_ARG(2, u"lpStatus");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    DWORD dwRet = ERROR_SUCCESS;
    for (DWORD i = 0; i <= dwRetry; ++i) {
        // There is no sleep before the first call; the 500 ms wait only separates retries.
        if (i > 0) Sleep(500);
        if (!::GetSystemPowerStatus(lpStatus)) {
            dwRet = GetLastError();
            KIVO_TRACE(2, u"Error in GetSystemPowerStatus(). code:%u", dwRet);
            continue;
        }
        KIVO_TRACE(2, u"BatteryFlag:        %08x", static_cast<DWORD>(lpStatus->BatteryFlag));
        KIVO_TRACE(2, u"ACLineStatus:       %08x", static_cast<DWORD>(lpStatus->ACLineStatus));
        KIVO_TRACE(2, u"BatteryLifePercent: %08x", static_cast<DWORD>(lpStatus->BatteryLifePercent));
        KIVO_TRACE(2, u"BatteryFullLifeTime:%08x", lpStatus->BatteryFullLifeTime);
        KIVO_TRACE(2, u"BatteryLifeTime:    %08x", lpStatus->BatteryLifeTime);
        // The loop stops once the AC line status is known (255 means unknown) and either no
        // battery was enumerated or BatteryFlag is below 128, which rules out "no system battery"
        // (128) and "unknown" (255). Otherwise it retries, and after the last try lpStatus holds
        // the last answer unchanged.
        if (lpStatus->ACLineStatus != 255 && (m_dwCount == 0 || lpStatus->BatteryFlag < 128)) break;
    }
    KIVO_RETURN(2, dwRet);
}

// The critical section serialises IsValidDriver and AslMethodPSTS; each holds it through
// CStackLock for the whole call.
CAslBattery::CAslBattery() { InitializeCriticalSection(&m_cs); }

CAslBattery::~CAslBattery() { DeleteCriticalSection(&m_cs); }

// TRUE as soon as any battery interface's first upper filter, cut to 259 characters and compared
// without regard to case, equals qevbatt. Interfaces whose filters cannot be read, or that have
// none, are skipped.
BOOL CAslBattery::IsValidDriver() {
    KIVO_ENTER(2);
    CStackLock lock(&m_cs);
    std::vector<std::u16string> paths;
    if (kivo::platform::EnumBatteryInterfaces(&paths) != ERROR_SUCCESS) KIVO_RETURN(2, FALSE);
    for (const std::u16string& path : paths) {
        std::vector<std::u16string> filters;
        if (kivo::platform::GetBatteryUpperFilters(path, &filters) != ERROR_SUCCESS || filters.empty()) continue;
        std::u16string first = filters.front().substr(0, 259);
        if (kivo::platform::U16CompareNoCase(first, u"qevbatt") == 0) KIVO_RETURN(2, TRUE);
    }
    KIVO_RETURN(2, FALSE);
}

// Opens the battery at dwIndex and reads one DWORD through IOCTL_QEV_BATTERY_POWER_STATE, which
// takes no input. A null output gives kE_POINTER, any other failure gives kE_FAIL, and success
// gives ERROR_SUCCESS. The trace splits the word into its high and low 16 bits.
DWORD CAslBattery::AslMethodPSTS(DWORD dwIndex, DWORD* lpdwPwrState) {
    KIVO_ENTER(2);
    CStackLock lock(&m_cs);
    if (!lpdwPwrState) {
        KIVO_NULL_ARG(2, u"lpdwPwrState");
        KIVO_RETURN(2, kE_POINTER);
    }
    if (dwIndex >= KIVO_MAX_BATTERIES) KIVO_RETURN(2, kE_FAIL);
    std::unique_ptr<Device> dev;
    DWORD dwRet = OpenDevice(m_szPath[dwIndex], GENERIC_READ | GENERIC_WRITE, &dev);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(2, u"Fail to CreateFile(). dwErr: %08x.", dwRet);
        KIVO_RETURN(2, kE_FAIL);
    }
    DWORD word = 0, got = 0;
    dwRet = dev->IoControl(IOCTL_QEV_BATTERY_POWER_STATE, nullptr, 0, &word, sizeof word, &got);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(2, u"Fail to DeviceIoControl().");
        KIVO_RETURN(2, kE_FAIL);
    }
    *lpdwPwrState = word;
    KIVO_TRACE(2, u"dwPwrState: HIWORD: %04x, LOWORD %04x.", word >> 16, word & 0xFFFFu);
    KIVO_RETURN(2, ERROR_SUCCESS);
}
