// Battery information: the PC's batteries through their device interfaces (CBattery) and the vendor
// battery filter's queries (CAslBattery). Thin classes: callers see plain numbers and Win32 codes.
// On Linux the interfaces and their control codes come from kivo/platform/power.h (sysfs power supplies).
#pragma once

#include "kivo/Thread.h"
#include "kivo/platform/power.h"
#include "kivo/platform/types.h"

#define KIVO_MAX_BATTERIES 2
#define KIVO_BATTERY_PATH_LEN 260
#define KIVO_BATTERY_NAME_LEN 260

// Flags of CBattery::GetSelectBatteryInfo.
#define BATTINFO_NAME 0x1u
#define BATTINFO_INFORMATION 0x2u
#define BATTINFO_STATUS 0x4u

struct KIVO_BATTERY_INFO {
    WCHAR name[KIVO_BATTERY_NAME_LEN];
    BATTERY_INFORMATION information;
    BATTERY_STATUS status;
};

class CBattery {
public:
    CBattery() = default;
    virtual ~CBattery() = default;
    CBattery(const CBattery&) = delete;
    CBattery& operator=(const CBattery&) = delete;

    // Enumerates the batteries (once: a battery plugged in later is seen at the next Initialize). 0.
    DWORD Initialize();
    void Finalize();
    // Finds at most two battery interfaces; an enumeration failure leaves count 0. 0.
    DWORD EnumBatteries();
    // Number of enumerated batteries (present or not).
    DWORD GetAttachableBatteryCount(DWORD* lpdwCount);
    // Number of enumerated batteries whose tag can be read (physically present).
    DWORD GetAttachedBatteryCount(DWORD* lpdwCount);
    // True when at least one battery interface exists.
    DWORD IsNotebookPC(BOOL* lpbNotebook);
    // Reads the flagged parts (BATTINFO_*) of battery dwIndex into a zeroed *lpInfo. 259 past the count;
    // else the first failing step's code.
    DWORD GetSelectBatteryInfo(DWORD dwIndex, KIVO_BATTERY_INFO* lpInfo, DWORD dwFlags);
    // Remaining capacity (mWh) of battery dwIndex.
    DWORD GetCurrentCapacity(DWORD dwIndex, DWORD* lpdwCapacity);
    // The system power status, tried up to dwRetry + 1 times 500 ms apart until it is trustworthy. The
    // result is the code of the last failed attempt (a later success does not clear it), else 0.
    DWORD GetSystemPowerStatus(SYSTEM_POWER_STATUS* lpStatus, DWORD dwRetry);

    LPCWSTR GetPath(DWORD index) const { return index < KIVO_MAX_BATTERIES ? m_szPath[index] : nullptr; }

protected:
    DWORD m_dwCount = 0;
    DWORD m_bInitialized = 0;
    WCHAR m_szPath[KIVO_MAX_BATTERIES][KIVO_BATTERY_PATH_LEN] = {};
};

// The vendor battery filter "qevbatt" (on Linux its stand-in, see kivo/platform/power.h).
class CAslBattery : public CBattery {
public:
    CAslBattery();
    ~CAslBattery() override;

    // True when the first upper filter of some battery device is "qevbatt" (any case).
    BOOL IsValidDriver();
    // The filter's 32-bit power-state word of battery dwIndex. 0; 0x80004005 (E_FAIL) when the device
    // cannot be opened or the code fails; 0x80004003 (E_POINTER) for a null out-pointer.
    DWORD AslMethodPSTS(DWORD dwIndex, DWORD* lpdwPwrState);

private:
    CRITICAL_SECTION m_cs;
};
