// Private parts shared by power_supply.cpp and device*.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kivo/platform/device.h"
#include "kivo/platform/power.h"

namespace kivo::platform::devices {

// R/sys/class/power_supply
std::string PowerSupplyDir();
// The supplies that are system batteries (type Battery, scope not Device), sorted by name.
bool SystemBatteryNames(std::vector<std::string>* names);
// The AC line: 1 online, 0 offline, 255 unknown (see GetSystemPowerStatus).
BYTE AcLineStatus(const std::vector<std::string>& batteries);
// The battery device behind an interface path; 2 when it names no system battery.
uint32_t OpenBatteryDevice(std::u16string_view path, std::unique_ptr<Device>* dev);

}  // namespace kivo::platform::devices

namespace kivo::platform::devices {

// Seconds on a clock that keeps counting through suspend, and the time spent suspended so far; a
// change of the latter between two readings means the interval crossed a suspend.
struct ClockReading {
    double boottime = 0;     // CLOCK_BOOTTIME, s
    double suspended = 0;    // CLOCK_BOOTTIME - CLOCK_MONOTONIC, s
};
using ClockFn = ClockReading (*)();
ClockReading SystemClock();

// Average power of energy counters between two readings. RAPL zones below R/sys/class/powercap: the
// "psys" zone alone where one exists (it covers the whole platform), else the top-level package zones
// ("intel-rapl:N"); their sub-zones (core, uncore, dram) are parts of what the package already counts.
class RaplMeter {
public:
    explicit RaplMeter(ClockFn clock = SystemClock) : clock_(clock) {}
    // Finds the zones. False when there are none readable.
    bool Open();
    // Watts since the previous call (the first call: since Open). 13 when the interval is empty or
    // crossed a suspend (the counters restart then); the next call measures from this one.
    uint32_t Read(double* watts);
    std::u16string Describe() const;

private:
    struct Zone {
        std::string dir;
        std::string name;
        uint64_t maxRange = 0;
        uint64_t last = 0;
    };
    bool Sample(std::vector<uint64_t>* values) const;
    ClockFn clock_;
    std::vector<Zone> zones_;
    ClockReading lastClock_;
};

// The estimate from CPU time (see device.h). statPath: the /proc/stat to read.
class CpuEstimate {
public:
    CpuEstimate(std::string statPath, double idleW, double fullW)
        : statPath_(std::move(statPath)), idleW_(idleW), fullW_(fullW) {}
    ~CpuEstimate();
    CpuEstimate(const CpuEstimate&) = delete;
    CpuEstimate& operator=(const CpuEstimate&) = delete;
    bool Open();
    uint32_t Read(double* watts);
    double idleW() const { return idleW_; }
    double fullW() const { return fullW_; }

private:
    bool Sample(uint64_t* busy, uint64_t* total) const;
    std::string statPath_;
    // Kept open from Open on: the file is made afresh by every read from its start, and opening it
    // again for each reading cost a service sampling every second more than the read itself.
    int fd_ = -1;
    double idleW_, fullW_;
    uint64_t lastBusy_ = 0, lastTotal_ = 0;
    double share_ = 0;
};

// The desktop reading as a linear-format word with exponent -1 (watts rounded to the half watt,
// capped at the largest mantissa).
DWORD EncodeLinearHalfWatts(double watts);

}  // namespace kivo::platform::devices
