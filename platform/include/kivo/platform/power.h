// Batteries, AC adapters and the system power status, read from R/sys/class/power_supply.
//
// Each power supply of type "Battery" whose scope is not "Device" (a mouse's or a headset's battery is
// not the PC's) is one battery device interface, in name order; a battery slot whose battery was
// removed ("present" 0) keeps its interface, as the battery class keeps its device. Open one with
// OpenDevice (kivo/platform/device.h) and send it the battery control codes below.
//
// Units are converted at this boundary: sysfs µWh, µW, µV and µAh become mWh, mW and mV (µAh through
// the voltage). A reading that is missing, unparsable, negative or an all-ones firmware filler
// (0xFFFF / 0xFFFFFFFF in any unit) is reported as unknown (BATTERY_UNKNOWN_*), never as a number.
//
// The vendor battery filter does not exist on Linux; its stand-in is configured in the registry
// (absent by default, so no battery carries the filter):
//   HKLM\Software\QEV\KIVOViewer\DevInfo\Simulator\BatteryFilter
//     "UpperFilters" (REG_MULTI_SZ)  upper filters listed for every battery device, e.g. "qevbatt"
//     "PowerState"   (REG_DWORD)     the word IOCTL_QEV_BATTERY_POWER_STATE returns; without it the
//                                    code fails with 1 (ERROR_INVALID_FUNCTION)
// Any thread may call any function here; each call reads the files afresh (no cache).
#pragma once

#include <string>
#include <vector>

#include "kivo/platform/types.h"

// Battery control codes (device type 0x29, METHOD_BUFFERED).
#define IOCTL_BATTERY_QUERY_TAG 0x294040u
#define IOCTL_BATTERY_QUERY_INFORMATION 0x294044u
#define IOCTL_BATTERY_QUERY_STATUS 0x29404Cu
#define IOCTL_QEV_BATTERY_POWER_STATE 0x296058u   // vendor filter: u32 power-state word

#define BATTERY_TAG_INVALID 0u

// Information levels of IOCTL_BATTERY_QUERY_INFORMATION.
enum BATTERY_QUERY_INFORMATION_LEVEL {
    BatteryInformation = 0,
    BatteryGranularityInformation = 1,
    BatteryTemperature = 2,
    BatteryEstimatedTime = 3,
    BatteryDeviceName = 4,
    BatteryManufactureDate = 5,
    BatteryManufactureName = 6,
    BatteryUniqueID = 7,
    BatterySerialNumber = 8,
};

struct BATTERY_QUERY_INFORMATION {
    DWORD BatteryTag;
    DWORD InformationLevel;   // BATTERY_QUERY_INFORMATION_LEVEL
    LONG AtRate;
};

// Capabilities
#define BATTERY_SYSTEM_BATTERY 0x80000000u
#define BATTERY_CAPACITY_RELATIVE 0x40000000u

struct BATTERY_INFORMATION {
    DWORD Capabilities;
    BYTE Technology;            // 0 primary, 1 rechargeable
    BYTE Reserved[3];
    BYTE Chemistry[4];          // "LION", "NiMH", "PbAc", ... (not NUL-terminated)
    DWORD DesignedCapacity;     // mWh
    DWORD FullChargedCapacity;  // mWh
    DWORD DefaultAlert1;
    DWORD DefaultAlert2;
    DWORD CriticalBias;
    DWORD CycleCount;
};

struct BATTERY_WAIT_STATUS {
    DWORD BatteryTag;
    DWORD Timeout;
    DWORD PowerState;
    DWORD LowCapacity;
    DWORD HighCapacity;
};

// PowerState bits
#define BATTERY_POWER_ON_LINE 0x00000001u
#define BATTERY_DISCHARGING 0x00000002u
#define BATTERY_CHARGING 0x00000004u
#define BATTERY_CRITICAL 0x00000008u

#define BATTERY_UNKNOWN_CAPACITY 0xFFFFFFFFu
#define BATTERY_UNKNOWN_VOLTAGE 0xFFFFFFFFu
#define BATTERY_UNKNOWN_RATE ((LONG)0x80000000u)

struct BATTERY_STATUS {
    DWORD PowerState;
    DWORD Capacity;   // mWh
    DWORD Voltage;    // mV
    LONG Rate;        // mW, negative while discharging
};

static_assert(sizeof(BATTERY_QUERY_INFORMATION) == 12, "BATTERY_QUERY_INFORMATION layout");
static_assert(sizeof(BATTERY_INFORMATION) == 36, "BATTERY_INFORMATION layout");
static_assert(sizeof(BATTERY_WAIT_STATUS) == 20, "BATTERY_WAIT_STATUS layout");
static_assert(sizeof(BATTERY_STATUS) == 16, "BATTERY_STATUS layout");

// ACLineStatus 0 offline, 1 online, 255 unknown. BatteryFlag bits 1 high (> 66 %), 2 low (< 33 %),
// 4 critical (< 5 %), 8 charging; 128 no system battery, 255 unknown. BatteryLifePercent 0..100 or 255.
// Life times in seconds, 0xFFFFFFFF when unknown.
struct SYSTEM_POWER_STATUS {
    BYTE ACLineStatus;
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    BYTE SystemStatusFlag;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
};
static_assert(sizeof(SYSTEM_POWER_STATUS) == 12, "SYSTEM_POWER_STATUS layout");

// The AC line and the system batteries together, as the system reports them. AC: online when any
// adapter (Mains, USB, ...) is online or no system battery is present; offline when adapters exist and
// none is; without adapters judged from the batteries (discharging: offline; charging or full: online).
// Percent: remaining over full energy summed over the present system batteries, else the mean of their
// "capacity" files. TRUE, or FALSE with the last error set when the power-supply folder cannot be read
// (a missing folder is a machine without batteries, not an error).
BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status);

namespace kivo::platform {

// The device interface paths of the batteries ("\\?\power_supply#BAT0", ...), in name order: the
// stand-in for enumerating the battery interface class. 0, or a Win32 code when the folder exists but
// cannot be listed.
uint32_t EnumBatteryInterfaces(std::vector<std::u16string>* paths);

// The upper filters of the battery device behind an interface path (the filter stand-in above).
// 0 with the list (possibly empty), 2 when the path names no battery.
uint32_t GetBatteryUpperFilters(std::u16string_view path, std::vector<std::u16string>* filters);

// The name of the supply in sysfs for an interface path ("BAT0"), or empty when it is not one.
std::string BatterySupplyName(std::u16string_view path);

// Shared with the device providers (device.cpp): one supply's readings in the system's units.
struct SupplyReading {
    bool present = false;
    DWORD tag = 0;                                     // changes when another battery is put in
    bool charging = false;
    bool discharging = false;
    bool full = false;
    DWORD capacityMWh = BATTERY_UNKNOWN_CAPACITY;      // remaining
    DWORD fullMWh = BATTERY_UNKNOWN_CAPACITY;
    DWORD designMWh = BATTERY_UNKNOWN_CAPACITY;
    DWORD voltageMV = BATTERY_UNKNOWN_VOLTAGE;
    int percent = -1;                                  // "capacity" file, -1 unknown
    // Magnitude of the battery's power flow in mW (charge or discharge), -1 unknown.
    int64_t drawMW = -1;
};
// Reads R/sys/class/power_supply/<name>. 2 when the folder is missing.
uint32_t ReadBatterySupply(const std::string& name, SupplyReading* r);

}  // namespace kivo::platform

// Power-setting notifications. A registration names the recipient (a service status handle with
// DEVICE_NOTIFY_SERVICE_HANDLE) and the setting; the changes reach a service as
// SERVICE_CONTROL_POWEREVENT / PBT_POWERSETTINGCHANGE controls (POWERBROADCAST_SETTING data). While the
// service of this process is registered for GUID_ACTIVE_POWERSCHEME or GUID_POWERSCHEME_PERSONALITY,
// every change of the scheme store's active scheme, by any process, is delivered with the new scheme's
// GUID (the personality only for the three standard plans); the desktop's power mode is followed into
// the store (see powerscheme.h). Other settings are delivered only when injected with `kivosc control`.
// Null with the last error 87 for a null recipient or setting.
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x0u
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x1u
typedef struct KivoPowerNotify* HPOWERNOTIFY;
struct _GUID;
HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, const struct _GUID* setting, DWORD flags);
// FALSE with the last error 6 for a handle that is not registered.
BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle);
