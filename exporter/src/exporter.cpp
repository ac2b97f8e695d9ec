/*
 * Keeps the latest live notice, the service's up state, the history counters and the
 * per-application counters behind one mutex, and turns them into metrics. Each change (Notice,
 * SetUp, Refresh, LoadState) rebuilds the text-format page under the lock and stores it as a
 * shared immutable string. Text hands out that string without rebuilding. Render(OpenMetrics)
 * builds a fresh page on each call. BuildLocked and RenderLocked expect the mutex to be held by
 * their caller.
 */
#include "exporter.h"

#include <cstring>

#include "kivo/platform/text.h"

namespace kivo_exporter {

// Only "meter", "rapl" and "battery" count as measured; every other name, including "estimate",
// "simulated" and "unknown", is reported as estimated.
const char* MeasurementMethod(const std::string& source) {
    // A simulated reading is never presented as a measurement.
    return source == "meter" || source == "rapl" || source == "battery" ? "measured" : "estimated";
}

namespace {

// Applications given their own kivo_app_energy_joules_total series.
constexpr size_t kTopApps = 10;

// Copies the plan name into a local array and forces its last element to zero, so a name that
// fills the whole field still ends inside the array before conversion to UTF-8.
std::string PlanName(const PIPEDATA_SYSINFO& info) {
    WCHAR plan[PIPEDATA_POWERPLAN_LEN];
    std::memcpy(plan, info.szPowerPlan, sizeof plan);
    plan[PIPEDATA_POWERPLAN_LEN - 1] = 0;
    return kivo::platform::ToUtf8(plan);
}

}  // namespace

Exporter::Exporter(kivolog::ReadFunc read, std::function<BatteryReading()> battery, std::string version,
                   uint64_t maxGapMs)
    : book_(read, maxGapMs), battery_(std::move(battery)), version_(std::move(version)) {
    // Renders once at construction so Text never returns an empty pointer, even before the first
    // notice or refresh.
    RenderLocked();
}

void Exporter::Notice(const PIPEDATA_SYSINFO& info, const std::string& source, const SYSTEMTIME& at,
                      uint64_t tickMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    LiveSample s;
    s.watts = info.dbWatt;
    s.plan = PlanName(info);
    s.batteryStatus = info.byBatteryStatus;
    book_.Notice(at, tickMs, s);
    last_ = info;
    source_ = source;
    haveNotice_ = true;
    up_ = true;
    RenderLocked();
}

void Exporter::SetUp(bool up) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (up == up_) return;
    up_ = up;
    if (!up) {
        book_.Break();
        haveNotice_ = false;
    }
    RenderLocked();
}

DWORD Exporter::Refresh(const SYSTEMTIME& now) {
    // The battery callback runs before the lock is taken, so a slow battery read does not hold up
    // notices or HTTP readers.
    BatteryReading battery = battery_ ? battery_() : BatteryReading{};
    std::lock_guard<std::mutex> lock(mutex_);
    batteryReading_ = battery;
    const DWORD r = book_.Refresh(now);
    apps_.Refresh(now);
    RenderLocked();
    return r;
}

Snapshot Exporter::BuildLocked() {
    Snapshot s;
    // Live gauges need both an answering service and a notice since the last SetUp(false).
    // Otherwise only kivo_up 0, the counters and the build info are exported.
    const bool live = up_ && haveNotice_;
    s.Add("kivo_up", {}, live ? 1 : 0);
    if (live) {
        const std::string plan = PlanName(last_);
        s.Add("kivo_power_watts", {{"source", source_}}, last_.dbWatt);
        s.Add("kivo_measurement_info", {{"source", source_}, {"method", MeasurementMethod(source_)}}, 1);
        s.Add("kivo_plan_info", {{"plan", plan}}, 1);
        // Levels above 5 are exported as 0 rather than as their raw value.
        s.Add("kivo_plan_saving_level", {}, last_.byKIVOLevel <= 5 ? last_.byKIVOLevel : 0);
        const unsigned status = last_.byBatteryStatus;
        // Status 2 (battery) gives 0, statuses 1 and 3 (AC, charging) give 1, and any other status
        // leaves out the sample.
        if (status >= 1 && status <= 3) s.Add("kivo_ac_online", {}, status == 2 ? 0 : 1);
        if (batteryReading_.present) {
            // The percentage comes from the notice, e.g. 57 gives 0.57. The three battery gauges
            // appear only when the battery reader found a battery.
            s.Add("kivo_battery_charge_ratio", {}, last_.byBatteryLifePercent / 100.0);
            s.Add("kivo_battery_energy_joules", {}, batteryReading_.energyJ);
            s.Add("kivo_battery_charging", {}, status == 3 ? 1 : 0);
        }
    }
    for (const auto& [key, value] : book_.Current()) {
        Labels labels;
        // Plan energy always carries a plan label, even an empty one. Other families get a label
        // only when the key has a non-empty plan.
        if (!key.second.empty() || key.first == "kivo_plan_energy_joules_total") labels.push_back({"plan", key.second});
        s.Add(key.first, std::move(labels), value);
    }
    for (const auto& [app, joules] : apps_.Top(kTopApps)) s.Add("kivo_app_energy_joules_total", {{"app", app}}, joules);
    s.Add("kivo_build_info", {{"version", version_}}, 1);
    return s;
}

// Qualified so the free Render function of the metrics code is called, not this class's member of
// the same name.
void Exporter::RenderLocked() { text_ = std::make_shared<const std::string>(kivo_exporter::Render(BuildLocked(), Format::kText004)); }

std::shared_ptr<const std::string> Exporter::Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

std::string Exporter::Render(Format format) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The text format is a copy of the cached page; only OpenMetrics is built per request.
    if (format == Format::kText004) return *text_;
    return kivo_exporter::Render(BuildLocked(), format);
}

std::string Exporter::SaveState() {
    std::lock_guard<std::mutex> lock(mutex_);
    return book_.SaveState();
}

bool Exporter::LoadState(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool ok = book_.LoadState(text);
    RenderLocked();
    return ok;
}

}  // namespace kivo_exporter
