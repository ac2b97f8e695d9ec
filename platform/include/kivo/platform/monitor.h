// Display monitors, DDC/CI, and device and power notifications to windows.
//
// Display monitors are the connected outputs of the machine; each has one physical monitor that is
// reached over DDC/CI through a provider:
//  - the fake provider, used whenever the file R/etc/kivo/monitors.fake exists (tests and demos; its
//    format is described at kivo::platform::FakeMonitorFile below);
//  - libddcutil (loaded at run time when installed) at machine root "/": real monitors over i2c;
//  - otherwise none: no display monitor is listed.
// Every DDC/CI request the fake provider answers is appended as one line to R/run/kivo/monitors.log
// ("<call> <monitor index>", call one of caps-string, caps-flags, brightness, get-vcp, set-vcp), so
// tests can count requests.
//
// Notifications: WM_DEVICECHANGE (DBT_DEVICEARRIVAL / DBT_DEVICEREMOVECOMPLETE with a
// DEV_BROADCAST_DEVICEINTERFACE_W of GUID_DEVINTERFACE_MONITOR in lParam) reaches windows registered
// with RegisterDeviceNotificationW for the monitor class, from udev's drm events where udev runs
// (machine root "/") or from InjectMonitorChange. WM_POWERBROADCAST reaches every window, from logind's
// PrepareForSleep where logind runs, or from InjectPowerEvent, which also hands the event to the
// running services as SERVICE_CONTROL_POWEREVENT.
#pragma once

#include "kivo/platform/service.h"
#include "kivo/platform/window.h"

typedef HANDLE HMONITOR;
typedef HANDLE HDC;
typedef HANDLE HDEVNOTIFY;
typedef struct tagRECT {
    LONG left, top, right, bottom;
} RECT, *LPRECT;
typedef BOOL (*MONITORENUMPROC)(HMONITOR, HDC, LPRECT, LPARAM);

#define PHYSICAL_MONITOR_DESCRIPTION_SIZE 128
typedef struct _PHYSICAL_MONITOR {
    HANDLE hPhysicalMonitor;
    WCHAR szPhysicalMonitorDescription[PHYSICAL_MONITOR_DESCRIPTION_SIZE];
} PHYSICAL_MONITOR, *LPPHYSICAL_MONITOR;

typedef enum _MC_VCP_CODE_TYPE { MC_MOMENTARY = 0, MC_SET_PARAMETER = 1 } MC_VCP_CODE_TYPE;

#define MC_CAPS_NONE 0x0u
#define MC_CAPS_BRIGHTNESS 0x2u
#define MC_CAPS_CONTRAST 0x4u

// DDC/CI failures are the ERROR_GRAPHICS_* codes of errors.h.

// hdc and clip must be null (the whole desktop); calls proc for each display monitor until it returns
// FALSE. TRUE when the enumeration ran.
BOOL EnumDisplayMonitors(HDC hdc, LPRECT clip, MONITORENUMPROC proc, LPARAM data);
BOOL GetNumberOfPhysicalMonitorsFromHMONITOR(HMONITOR monitor, DWORD* count);
// Fills count entries; the handles stay valid until DestroyPhysicalMonitors (or the process ends).
BOOL GetPhysicalMonitorsFromHMONITOR(HMONITOR monitor, DWORD count, LPPHYSICAL_MONITOR monitors);
BOOL DestroyPhysicalMonitors(DWORD count, LPPHYSICAL_MONITOR monitors);
BOOL DestroyPhysicalMonitor(HANDLE physicalMonitor);
// Length of the MCCS capabilities string including its terminating zero.
BOOL GetCapabilitiesStringLength(HANDLE physicalMonitor, DWORD* length);
// The capabilities string (ASCII, zero-terminated); length as from GetCapabilitiesStringLength.
BOOL CapabilitiesRequestAndCapabilitiesReply(HANDLE physicalMonitor, char* buffer, DWORD length);
BOOL GetMonitorCapabilities(HANDLE physicalMonitor, DWORD* capabilities, DWORD* supportedColorTemperatures);
BOOL GetMonitorBrightness(HANDLE physicalMonitor, DWORD* minimum, DWORD* current, DWORD* maximum);
BOOL SetMonitorBrightness(HANDLE physicalMonitor, DWORD value);
BOOL GetVCPFeatureAndVCPFeatureReply(HANDLE physicalMonitor, BYTE code, MC_VCP_CODE_TYPE* type, DWORD* current,
                                     DWORD* maximum);
BOOL SetVCPFeature(HANDLE physicalMonitor, BYTE code, DWORD value);

// ---- Device notifications ----
#define DBT_DEVNODES_CHANGED 0x0007u
#define DBT_DEVICEARRIVAL 0x8000u
#define DBT_DEVICEREMOVECOMPLETE 0x8004u
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005u
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x0u
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x4u

typedef struct _DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
} DEV_BROADCAST_HDR;

typedef struct _DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];
} DEV_BROADCAST_DEVICEINTERFACE_W;

// {E6F07B5F-EE97-4A90-B076-33F57BF4EAA7}
static const GUID GUID_DEVINTERFACE_MONITOR = {0xE6F07B5Fu, 0xEE97u, 0x4A90u,
                                               {0xB0, 0x76, 0x33, 0xF5, 0x7B, 0xF4, 0xEA, 0xA7}};

// Registers a window of this process for device-interface events of the class in the filter (a
// DEV_BROADCAST_DEVICEINTERFACE_W); only the monitor class has events here, other classes register
// but never fire. flags must name a window (DEVICE_NOTIFY_WINDOW_HANDLE). Null with 87 or 1400.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

#ifdef __cplusplus
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo::platform {

// One physical monitor as a provider sees it.
struct PhysicalMonitorInfo {
    std::u16string description;
    unsigned display = 0;   // display monitors are numbered 1.. in order of first appearance
};

// The DDC/CI side of the monitors. Calls return 0 or a Win32/graphics error code. `index` is the
// position in Monitors(). Any thread may call; implementations serialise i2c traffic themselves.
class MonitorProvider {
public:
    virtual ~MonitorProvider() = default;
    virtual std::vector<PhysicalMonitorInfo> Monitors() = 0;
    virtual uint32_t Capabilities(unsigned index, std::string* text) = 0;
    // MC_CAPS_* of the monitor.
    virtual uint32_t CapabilityFlags(unsigned index, DWORD* caps) = 0;
    virtual uint32_t Brightness(unsigned index, DWORD* minimum, DWORD* current, DWORD* maximum) = 0;
    virtual uint32_t GetVcp(unsigned index, BYTE code, DWORD* current, DWORD* maximum) = 0;
    virtual uint32_t SetVcp(unsigned index, BYTE code, DWORD value) = 0;
};

// Path of the fake provider's file: R/etc/kivo/monitors.fake. One block per physical monitor:
//   [monitor]
//   display=1                    display monitor number (monitors with the same number share it)
//   description=Generic Monitor  physical-monitor description
//   capabilities=(prot(monitor)model(ABC)vcp(02 10 12))   empty or absent: no capabilities string
//   brightness=0 40 100          minimum current maximum, and MC_CAPS_BRIGHTNESS; absent: no such caps
//   vcp10=40 100                 current maximum of VCP 0x10; absent: the code is not supported
//   fail=3                       the first 3 requests of each kind fail (I2C error), then they work
// Lines starting with '#' are comments. Values set with SetVCPFeature are kept for the process.
std::string FakeMonitorFile();
// The provider in effect for this process (chosen on first use as described at the top).
std::shared_ptr<MonitorProvider> CurrentMonitorProvider();
// Replaces the provider for this process (null: choose again on next use).
void SetMonitorProvider(std::shared_ptr<MonitorProvider> provider);

// A panel's backlight as R/sys/class/backlight lists it.
struct BacklightDevice {
    std::string name;                 // the device folder's name ("intel_backlight")
    int64_t maxBrightness = -1;       // steps above 0; -1 when its max_brightness cannot be read as a number
};
// The backlight devices in name order. A machine without a panel often lacks even the class folder: 0
// with an empty list then. A Win32 code only when the folder is there but cannot be listed.
uint32_t EnumBacklights(std::vector<BacklightDevice>* devices);

// Simulated monitor plug or unplug: every window registered for monitor notifications (in every
// process the caller may post to) receives WM_DEVICECHANGE, as from a real udev event.
void InjectMonitorChange(bool arrival);
// Simulated power event (PBT_*): every window receives WM_POWERBROADCAST, and every running service of
// the built-in manager receives SERVICE_CONTROL_POWEREVENT with that event type, as from logind.
void InjectPowerEvent(DWORD pbtEvent);

}  // namespace kivo::platform
#endif
