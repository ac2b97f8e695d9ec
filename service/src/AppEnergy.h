// Who uses the power: each sample's energy split into the idle part, the applications' parts (by their
// share of the machine's busy CPU time) and the unattributed rest, added up per day and kept in the day
// files of kivo/AppEnergyFile.h; the last interval is published in the live file for `kivolog top`.
//
// All energy is whole microjoules (milliwatts times milliseconds), so the parts add up exactly to the
// interval's energy and the day's rows to the day's energy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppCpu.h"
#include "kivo/AppEnergyFile.h"
#include "kivo/platform/device.h"
#include "kivo/platform/types.h"

namespace kivo::service {

struct AppEnergyPart {
    std::string name;
    uint64_t energyUj = 0;
    uint64_t cpuUs = 0;
};

struct EnergySplit {
    uint64_t idleUj = 0;
    uint64_t unattributedUj = 0;
    std::vector<AppEnergyPart> apps;   // in the order given
};

// Splits energyUj: the idle part is idleUj (at most the whole); the active rest is shared by the
// applications in proportion to their CPU time against the machine's busy CPU time (against the
// applications' sum where that is larger), each part rounded down; what is left (the CPU time no
// application accounts for, and the rounding) is unattributed. idle + apps + unattributed == energyUj.
EnergySplit SplitEnergy(uint64_t energyUj, uint64_t idleUj, uint64_t busyUs, const std::vector<AppCpu>& apps);

// The lowest draw of the last 24 hours, kept as one minimum per hour.
class CLowestDraw {
public:
    void Add(uint32_t milliWatt, uint64_t tickMs);
    // 0 before the first Add.
    uint32_t Lowest(uint64_t tickMs) const;

private:
    struct Hour {
        uint64_t index = UINT64_MAX;
        uint32_t lowest = 0;
    };
    Hour m_Hours[24];
};

class CAppEnergy {
public:
    struct Settings {
        std::string source;          // shown beside the figures
        bool estimated = false;      // the draw is an estimate from CPU time
        uint32_t idleMilliWatt = 0;  // the estimate's idle draw; 0: the lowest draw of the last day
        uint32_t intervalMs = 5000;  // the sampling interval (a longer gap starts again)
    };

    // The service's attribution, or null when it is off: DevInfo "AppAttribution" (REG_DWORD) 0, or
    // neither a cgroup v2 tree nor a proc folder to read.
    static std::unique_ptr<CAppEnergy> Create(kivo::platform::PowerSource source, DWORD intervalMs);

    CAppEnergy(std::unique_ptr<CAppCpuReader> reader, const Settings& settings);

    // The running day's rows are read back from its file (a restart goes on counting), and the starting
    // point of the CPU times taken.
    void Start(const SYSTEMTIME& now, uint64_t tickMs);
    // One sample: milliWatt is the draw over the interval that ends now. A gap longer than three
    // intervals (logging off, a suspend) is skipped: the next interval starts now.
    void OnSample(uint32_t milliWatt, const SYSTEMTIME& now, uint64_t tickMs);
    // The service's clock: OnSample with the local time and the tick count.
    void OnTick(uint32_t milliWatt);
    // Writes the running day's file (at stop).
    void Stop();

    // The running day's rows (applications by name, then idle and unattributed) and its energy.
    std::vector<kivo::apps::AppRow> DayRows() const;
    uint64_t DayEnergyUj() const { return m_DayEnergyUj; }
    const kivo::apps::LiveApps& Live() const { return m_Live; }
    void SetIntervalMs(uint32_t ms) { m_Settings.intervalMs = ms; }
    // The result of the last day-file write (0 before any).
    uint32_t LastWriteResult() const { return m_dwLastWrite; }

private:
    struct Totals {
        uint64_t energyUj = 0;
        uint64_t cpuUs = 0;
    };
    void LoadDay(const SYSTEMTIME& day);
    void WriteDay();
    void Publish(const EnergySplit& split, uint64_t elapsedMs);

    std::unique_ptr<CAppCpuReader> m_pReader;
    Settings m_Settings;
    CLowestDraw m_Lowest;
    bool m_bStarted = false;
    uint64_t m_LastTick = 0;
    SYSTEMTIME m_Day{};            // the running day (year, month, day)
    unsigned m_HalfHour = 0;       // the half hour last written (0..47)
    std::map<std::string, Totals> m_Apps;
    uint64_t m_IdleUj = 0;
    uint64_t m_UnattributedUj = 0;
    uint64_t m_DayEnergyUj = 0;
    uint32_t m_dwLastWrite = 0;
    kivo::apps::LiveApps m_Live;
};

}  // namespace kivo::service
