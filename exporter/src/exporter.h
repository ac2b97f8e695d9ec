// The exporter's state: the latest live notice, whether the service answers, the counters, and the
// metrics text made from them. The pipe's receiver thread feeds notices, the main loop refreshes the
// history and the up state, and the HTTP threads take the text: every public call is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app_counters.h"
#include "counters.h"
#include "kivo/PipeData.h"
#include "metrics.h"

namespace kivo_exporter {

struct BatteryReading {
    bool present = false;
    double energyJ = 0;   // left in the system batteries
};

class Exporter {
public:
    // read: the store's reader; battery: reads the batteries (called on every refresh); version: the
    // build's version for kivo_build_info.
    Exporter(kivolog::ReadFunc read, std::function<BatteryReading()> battery, std::string version,
             uint64_t maxGapMs);

    // A live notice at local time `at`, monotonic tickMs; source: where the service's watts come from
    // ("meter", "rapl", "battery", "estimate", "simulated").
    void Notice(const PIPEDATA_SYSINFO& info, const std::string& source, const SYSTEMTIME& at, uint64_t tickMs);
    // Whether the service answers. While it does not, no live gauge is exported.
    void SetUp(bool up);
    // Reads the store and the batteries again. The store's result (0 or its error).
    DWORD Refresh(const SYSTEMTIME& now);

    // The metrics now, in either format (the text format is made once per change).
    std::shared_ptr<const std::string> Text();
    std::string Render(Format format);

    std::string SaveState();
    bool LoadState(const std::string& text);

private:
    Snapshot BuildLocked();
    void RenderLocked();

    std::mutex mutex_;
    CounterBook book_;
    AppCounters apps_;
    std::function<BatteryReading()> battery_;
    std::string version_;
    bool up_ = false;
    bool haveNotice_ = false;
    PIPEDATA_SYSINFO last_{};
    std::string source_;
    BatteryReading batteryReading_;
    std::shared_ptr<const std::string> text_;
};

// The label value and measurement method of a source name.
const char* MeasurementMethod(const std::string& source);

}  // namespace kivo_exporter
