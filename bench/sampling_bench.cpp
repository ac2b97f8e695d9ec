// The sampling pass of the service (power draw and battery state) on a notebook, a RAPL desktop and a
// machine with only the CPU-time estimate, over fake sysfs trees. Reported as CPU time per pass.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SystemTrace.h"
#include "kivo/platform/root.h"
#include "kivo/testing/core.h"

namespace {

// A device folder as the kernel shows it: one file per attribute, and for power supplies all of them
// again in "uevent".
void Write(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& attrs, bool uevent = false) {
    std::filesystem::create_directories(dir);
    std::ofstream ev;
    if (uevent) ev.open(dir + "/uevent");
    for (const auto& [name, value] : attrs) {
        std::ofstream(dir + "/" + name) << value << "\n";
        std::string key = name;
        for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (uevent) ev << "POWER_SUPPLY_" << key << "=" << value << "\n";
    }
}

using Root = kivo::testing::ScratchRoot;

DWORD Notify(DWORD, LPVOID) { return 0; }
int g_context;

// One pass as the controller's tick and a battery event do it: GetWatt, then GetBatteryStatus.
void RunPasses(benchmark::State& state) {
    CSystemTrace st;
    if (st.Initialize(Notify, &g_context) != 0) {
        state.SkipWithError("Initialize failed");
        return;
    }
    DWORD mW = 0, status = 0, percent = 0, capacity = 0;
    for (auto _ : state) {
        st.GetWatt(&mW);
        st.GetBatteryStatus(&status, &percent, &capacity);
        benchmark::DoNotOptimize(mW + status + percent + capacity);
    }
    state.SetLabel(std::string("source ") + (st.GetPowerSource() == kivo::platform::PowerSource::kBattery ? "battery"
                                             : st.GetPowerSource() == kivo::platform::PowerSource::kRapl  ? "RAPL"
                                                                                                          : "estimate"));
    st.Finalize();
}

// still 1: the folders' times an hour back, as the kernel's own folders are (they change only when a device
// comes or goes); still 0: folders just written, as in the tests' fake trees, which are looked up at every read.
void Age(const std::string& root, bool still) {
    if (!still) return;
    const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/sys"))
        if (e.is_directory()) std::filesystem::last_write_time(e.path(), past);
    std::filesystem::last_write_time(root + "/sys", past);
}

void Notebook(benchmark::State& state) {
    Root root;
    Write(root / "sys/class/power_supply/AC", {{"type", "Mains"}, {"online", "0"}}, true);
    Write(root / "sys/class/power_supply/BAT0",
          {{"type", "Battery"}, {"status", "Discharging"}, {"present", "1"}, {"energy_now", "30000000"},
           {"energy_full", "60000000"}, {"power_now", "8000000"}, {"voltage_now", "11800000"}, {"capacity", "50"},
           {"model_name", "5B10W13930"}, {"serial_number", "1234"}},
          true);
    Age(root / "", state.range(0) != 0);
    RunPasses(state);
}
BENCHMARK(Notebook)->ArgName("still")->Arg(0)->Arg(1)->MeasureProcessCPUTime();

void RaplDesktop(benchmark::State& state) {
    Root root;
    Write(root / "sys/class/powercap/intel-rapl:0",
          {{"name", "package-0"}, {"energy_uj", "123456789"}, {"max_energy_range_uj", "262143328850"}});
    Age(root / "", state.range(0) != 0);
    RunPasses(state);
}
BENCHMARK(RaplDesktop)->ArgName("still")->Arg(0)->Arg(1)->MeasureProcessCPUTime();

void EstimateOnly(benchmark::State& state) {
    Root root;
    RunPasses(state);
}
BENCHMARK(EstimateOnly)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
