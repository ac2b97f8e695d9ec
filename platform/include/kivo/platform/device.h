// Devices opened by name and driven by control codes: the batteries (kivo/platform/power.h) and the
// three measuring devices of the service.
//
//   \\.\QEVPSRD      desktop power draw. GWAT returns a linear-format word: exponent -1 in bits 15..11
//                    (0xF800), the watts times two in bits 10..0.
//   \\.\QEVECFILTER  notebook power draw. GWAT returns watts / k, rounded, where k is the reader's
//                    coefficient HKLM\Software\QEV\KIVOViewer\DevInfo "GwatCoefficient" (REG_SZ, default
//                    1.0, so a fresh installation reads whole watts; "0.001" gives milliwatt resolution),
//                    read when the device is opened (as the reader reads it once at its start).
//   \\.\LCD          display power state (GetPowerState).
// Both power-draw devices answer PMCP with bit 1 (0x2) set when they can read.
//
// Which provider serves a device is decided when it is opened (the service opens each once at start):
//   QEVPSRD:     simulator (when configured) > ACPI power meter (hwmon "power_meter", power1_average)
//                > RAPL ("psys" where it exists, else the package domains) > estimate from CPU time
//   QEVECFILTER: simulator > the system battery's draw while it discharges; on AC (where the battery
//                draw says nothing about the machine) the desktop chain without the simulator
//   LCD:         simulator > DRM connectors' dpms (R/sys/class/drm/*/dpms; on when any connected
//                connector is "On"); no connector: the device does not exist (2)
// HKLM\Software\QEV\KIVOViewer\DevInfo "PowerSource" (REG_SZ: "meter", "rapl", "battery", "estimate",
// "simulator") forces the provider of both power-draw devices; a forced provider that cannot serve
// makes the open fail with 2; any other name forces nothing.
//
// Simulator (for tests and demos; its readings are marked kSimulated), one key per device:
//   HKLM\Software\QEV\KIVOViewer\DevInfo\Simulator\QEVPSRD | QEVECFILTER | LCD
//     "Present" (REG_DWORD, default 1)   0: the device does not exist (open fails with 2)
//     "Values"  (REG_SZ)                 raw readings (decimal or 0x hex; for LCD 0 off, 1 on) separated
//                                        by blanks or commas, returned in turn and repeated from the
//                                        start; absent or empty: GWAT fails with 13
//     "Support" (REG_DWORD, default 2)   the PMCP word
//
// Estimate (machines without any meter): watts = idle + (full - idle) × busy share of the CPU time in
// /proc/stat (R/proc/stat when the root has one) between two readings; the first reading covers the
// time since the open (the share since boot while no tick has passed since).
// HKLM\Software\QEV\KIVOViewer\DevInfo "EstimateIdleWatt" and "EstimateFullWatt" (REG_DWORD, watts;
// defaults 20 and 65, a mid-range desktop).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "kivo/platform/types.h"

// Control codes of the power-draw devices (METHOD_BUFFERED, no input, 4-byte output).
#define IOCTL_QEV_GWAT 0x9C40E1C4u
#define IOCTL_QEV_PMCP 0x9C40E108u
#define QEV_PMCP_GWAT_SUPPORTED 0x2u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

namespace kivo::platform {

// Where a device's readings come from; shown to people beside every reading.
enum class PowerSource { kNone, kMeter, kBattery, kRapl, kEstimate, kSimulated };
// "none", "meter", "battery", "RAPL", "estimate", "simulated".
const char16_t* PowerSourceName(PowerSource s);

// An open device. Closed by its destructor. Not thread-safe: one thread uses it at a time.
class Device {
public:
    virtual ~Device();
    // DeviceIoControl: 0, or a Win32 code (1 for a code the device does not know, 24/122 for wrong
    // buffer sizes, 13 for a reading that is not available now). *returned gets the output bytes.
    virtual uint32_t IoControl(DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
                               DWORD* returned) = 0;
    // GetDevicePowerState: 0 with *on, or 50 when the device has no power state.
    virtual uint32_t GetPowerState(BOOL* on);
    // The provider chosen at open, and its description for the trace ("RAPL psys", "battery BAT0").
    virtual PowerSource Source() const = 0;
    virtual std::u16string Describe() const = 0;
};

// The estimate's idle and full-load draw in watts: DevInfo "EstimateIdleWatt" and "EstimateFullWatt"
// (defaults 20 and 65; full is at least idle). Any thread may call it.
void EstimateWatts(DWORD* idleWatt, DWORD* fullWatt);

// Opens a device by its Windows name (\\.\QEVPSRD, a battery interface path, ...). 0 with *dev, 2 when
// no such device exists here, 87 for null arguments.
uint32_t OpenDevice(std::u16string_view name, DWORD access, std::unique_ptr<Device>* dev);

}  // namespace kivo::platform

namespace kivo::platform {
// The notebook coefficient rule: text parsed as a decimal floating-point number (leading blanks, trailing
// text ignored). True with *value only when the result may replace the default 1.0: a number was read
// and it lies in [0.000001, 1000000].
bool ParseGwatCoefficient(std::u16string_view text, double* value);
// Whether "PowerSource" names a provider ("meter", "rapl", "battery", "estimate", "simulator", any
// case). Another name forces nothing: the provider is chosen as without it.
bool IsPowerSourceName(std::u16string_view name);
}  // namespace kivo::platform
