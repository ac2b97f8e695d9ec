// The sampling sources over fake sysfs trees and the device simulator, each case in its own machine root.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <thread>

#include "SystemTrace.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

using kivo::platform::PowerSource;
using kivo::testing::SetRegDword;
using kivo::testing::SetRegMultiSz;
using kivo::testing::SetRegSz;
using kivo::testing::TempRoot;
using kivo::testing::WriteAttributes;
using Attrs = std::vector<std::pair<std::string, std::string>>;

namespace {

// The four keys share one device-information root. The two simulator keys hold the raw reading for
// the desktop path and the notebook path, and the filter key holds the upper-filter list and the
// state word used in the filter cases.
constexpr const char16_t* kDevInfo = u"Software\\QEV\\KIVOViewer\\DevInfo";
constexpr const char16_t* kSimDesktop = u"Software\\QEV\\KIVOViewer\\DevInfo\\Simulator\\QEVPSRD";
constexpr const char16_t* kSimNotebook = u"Software\\QEV\\KIVOViewer\\DevInfo\\Simulator\\QEVECFILTER";
constexpr const char16_t* kFilter = u"Software\\QEV\\KIVOViewer\\DevInfo\\Simulator\\BatteryFilter";

// Callback and context handed to Initialize. The cases only need both to be non-null, since
// Initialize refuses a null for either.
DWORD Notify(DWORD, LPVOID) { return 1; }
int g_context;

// Every case starts its sampler through this helper, so each one passes the same callback and
// context.
DWORD Init(CSystemTrace& st) { return st.Initialize(Notify, &g_context); }

// Writes one power-supply device directory under the case's temporary root, with each pair as one
// attribute file.
void Supply(const TempRoot& root, const std::string& name, const Attrs& attrs) {
    WriteAttributes(root / ("sys/class/power_supply/" + name), attrs);
}

// Sets up an offline AC adapter and one discharging battery at half charge: 30 of 60 Wh, drawing 8
// W, in the micro-units of the sysfs files. With these files the sampler reports a notebook.
void NotebookBattery(const TempRoot& root) {
    Supply(root, "AC", {{"type", "Mains"}, {"online", "0"}});
    Supply(root, "BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "30000000"},
                          {"energy_full", "60000000"}, {"power_now", "8000000"}});
}

// Stands in for the Kivo-level interface. It counts Initialize and GetExtDspInfo calls so a case
// can tell whether the sampler forwards to it, and it always reports level 4.
class FakeLevel : public IKivoLevel {
public:
    DWORD Initialize(KIVOLEVEL_NOTIFY_PROC, LPVOID) override {
        ++initialized;
        return 0;
    }
    void Finalize() override {}
    DWORD GetKIVOLevel(DWORD* level) override {
        *level = 4;
        return 0;
    }
    DWORD GetExtDspInfo(EXT_DSP_INFO*, DWORD) override {
        ++extCalls;
        return 0;
    }
    int initialized = 0, extCalls = 0;
};

}  // namespace

// A desktop raw value is a 16-bit linear word: the top five bits are an exponent that must be -1,
// and the low eleven bits are a mantissa in half watts. 0xF8C8 has mantissa 0xC8 = 200, so 200 ×
// 0.5 W = 100 W = 100000 mW; 0xFB90 gives 912 × 0.5 = 456 W, which is over the limit. A notebook
// value is a plain number times GwatCoefficient, and the coefficient becomes 1.0 when it is zero
// or not a number.
TEST(SystemTrace, ReadingsToMilliwatts) {
    struct Case {
        bool notebook;
        const char* raw;
        const char16_t* coefficient;   // null: absent
        DWORD result, mW;             // mW 777: unchanged
    };
    const Case cases[] = {
        {false, "0x0000F8C8", nullptr, 0, 100000},
        {false, "0x0000F800", nullptr, 0, 0},
        {false, "0x0000F7FF", nullptr, ERROR_INVALID_DATA, 777},   // exponent not -1
        {false, "0x0000FB90", nullptr, ERROR_INVALID_DATA, 777},   // 456 W: too large
        {true, "20", u"0.5", 0, 10000},
        {true, "20", u"watts", 0, 20000},                          // not a number: 1.0
        {true, "20", u"0", 0, 20000},                              // zero: 1.0
        {true, "123456", u"0.0001", 0, 12346},                     // 12.3456 W
        {true, "1999999", u"0.0001", 0, 200000},                   // 199.9999 W accepted
        {true, "2000000", u"0.0001", ERROR_INVALID_DATA, 777},     // 200.0 W rejected
    };
    // Each case gets a fresh root, so registry values and supplies from an earlier case never
    // carry into the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.notebook ? "notebook " : "desktop ") + c.raw);
        TempRoot root;
        if (c.notebook) NotebookBattery(root);
        // The raw value goes to the simulator key of the expected machine type, and the sampler
        // reports the simulated source for both types.
        SetRegSz(c.notebook ? kSimNotebook : kSimDesktop, u"Values", kivo::platform::ToUtf16(c.raw));
        if (c.coefficient) SetRegSz(kDevInfo, u"GwatCoefficient", c.coefficient);
        CSystemTrace st;
        ASSERT_EQ(0u, Init(st));
        EXPECT_EQ(c.notebook ? TRUE : FALSE, st.IsNotebook());
        EXPECT_EQ(PowerSource::kSimulated, st.GetPowerSource());
        DWORD mW = 777;
        // Notebook rounding: 123456 × 0.0001 = 12.3456 W becomes 12346 mW, and 1999999 × 0.0001 =
        // 199.9999 W becomes 200000 mW. The limit therefore applies to the unrounded watts, which
        // must stay below 200.0.
        EXPECT_EQ(c.result, st.GetWatt(&mW));
        EXPECT_EQ(c.mW, mW);
        st.Finalize();
    }
}

// Covers two failure paths of Initialize. A simulator whose Support word lacks bit 1 still
// initializes but selects no source and logs why; a simulator marked not present makes Initialize
// itself fail.
TEST(SystemTrace, UnsupportedDeviceLeavesNoSourceAndMissingDeviceStopsStart) {
    TempRoot root;
    // Tracing is turned on before the sampler starts, so the refusal message lands in the trace
    // that is read back after Close.
    kivo::testing::EnableTrace();
    ASSERT_EQ(0u, g_TraceLog.Initialize(u"Software\\QEV\\KIVOViewer\\DbgLog"));
    SetRegSz(kSimDesktop, u"Values", u"0xF8C8");
    SetRegDword(kSimDesktop, u"Support", 0x1);   // PMCP without bit 1
    {
        CSystemTrace st;
        ASSERT_EQ(0u, Init(st));
        EXPECT_EQ(PowerSource::kNone, st.GetPowerSource());
        DWORD mW = 5;
        EXPECT_EQ(ERROR_NOT_READY, st.GetWatt(&mW));   // the controller records 23000 mW
        EXPECT_EQ(5u, mW);
        st.Finalize();
    }
    g_TraceLog.Close();
    EXPECT_NE(std::string::npos, kivo::testing::ReadTrace().find("GWAT function is not supported!"));

    // The same root keeps the Values and Support settings and only Present changes, so the error
    // comes from the missing device alone.
    SetRegDword(kSimDesktop, u"Present", 0);
    CSystemTrace st;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Init(st));
    DWORD mW = 0;
    // A failed Initialize leaves the sampler unready, so GetWatt refuses instead of reading.
    EXPECT_EQ(ERROR_NOT_READY, st.GetWatt(&mW));
    // Initialize checks its arguments: both the callback and the context must be non-null.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, st.Initialize(nullptr, &g_context));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, st.Initialize(Notify, nullptr));
}

// When the first UpperFilters entry names the battery filter (compared without regard to case),
// bit 1 of its PowerState word decides. If the bit is clear the result is 0 mW without reading the
// device; if it is set the device is read; if the query fails the caller's value stays, while the
// call still succeeds. A matching name later in the list is ignored and the device is read.
TEST(SystemTrace, BatteryFilterStateWordGatesTheReading) {
    struct Case {
        const char* what;
        std::vector<std::u16string> filters;
        int word;            // -1: the query fails
        DWORD mW;            // after passing 777 in
    };
    const Case cases[] = {
        {"filter, bit 1 clear: 0 W without reading", {u"QEVBATT"}, 0x0, 0},
        {"filter, bit 1 set: the device is read", {u"qevbatt", u"other"}, 0x2, 30000},
        {"filter, word unavailable: previous value", {u"qevbatt"}, -1, 777},
        {"filter only second in the list: not the filter", {u"other", u"qevbatt"}, 0x0, 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        NotebookBattery(root);
        // With no coefficient configured, 30 reads as 30 × 1.0 = 30 W, which is the 30000 expected
        // whenever the device is read.
        SetRegSz(kSimNotebook, u"Values", u"30");
        SetRegMultiSz(kFilter, u"UpperFilters", c.filters);
        // Leaving PowerState unwritten is how the query failure is produced.
        if (c.word >= 0) SetRegDword(kFilter, u"PowerState", DWORD(c.word));
        CSystemTrace st;
        ASSERT_EQ(0u, Init(st));
        DWORD mW = 777;
        // Every case succeeds, so only the output value tells the branches apart.
        EXPECT_EQ(0u, st.GetWatt(&mW));
        EXPECT_EQ(c.mW, mW);
        st.Finalize();
    }
}

// Codes used here: status 0 is unknown, 1 is on line power, 2 is discharging and 3 is charging;
// percent 255 is unknown, and capacity is in mWh. Energy files are in µWh, so 52000000 becomes
// 52000 mWh; charge files are in µAh and are multiplied by voltage_now, so 2 Ah × 11 V = 22 Wh.
// Several batteries are summed before the percent is taken, (20 + 10) / (40 + 20) = 50 %;
// batteries with present 0 are skipped, and a device-scope battery such as a mouse's does not
// count.
TEST(SystemTrace, BatteryStatusFromSysfsTrees) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Attrs>> supplies;
        DWORD status, percent, capacity;
    };
    const Attrs ac1 = {{"type", "Mains"}, {"online", "1"}}, ac0 = {{"type", "Mains"}, {"online", "0"}};
    const Case cases[] = {
        {"desktop without battery", {}, 1, 0, 0},
        {"desktop with a mouse battery",
         {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "40"}}}},
         1, 0, 0},
        {"notebook on AC, full",
         {{"AC", ac1}, {"BAT0", {{"type", "Battery"}, {"status", "Full"}, {"energy_now", "52000000"}, {"energy_full", "52000000"}}}},
         1, 100, 52000},
        {"notebook on battery",
         {{"AC", ac0}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "13000000"}, {"energy_full", "52000000"}}}},
         2, 25, 13000},
        {"charging, charge in uAh",
         {{"AC", ac1}, {"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"charge_now", "2000000"}, {"charge_full", "4000000"},
                                 {"voltage_now", "11000000"}}}},
         3, 50, 22000},
        {"two batteries",
         {{"AC", ac0}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "20000000"}, {"energy_full", "40000000"}}},
          {"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "10000000"}, {"energy_full", "20000000"}}}},
         2, 50, 30000},
        {"second battery removed",
         {{"AC", ac0}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "20000000"}, {"energy_full", "40000000"}}},
          {"BAT1", {{"type", "Battery"}, {"present", "0"}}}},
         2, 50, 20000},
        {"notebook on AC with its only battery removed (flag 128)", {{"AC", ac1}, {"BAT0", {{"type", "Battery"}, {"present", "0"}}}}, 1, 0, 0},
        {"firmware fillers: capacity unknown, percent from the capacity file",
         {{"AC", ac0}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "65535000"}, {"energy_full", "4294967295"},
                                 {"capacity", "61"}}}},
         2, 61, 0},
        {"missing files: nothing known", {{"BAT0", {{"type", "Battery"}}}}, 0, 255, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        for (const auto& [name, attrs] : c.supplies) Supply(root, name, attrs);
        CSystemTrace st;
        ASSERT_EQ(0u, Init(st));
        // The value 99 marks any output the call failed to write.
        DWORD status = 99, percent = 99, capacity = 99;
        // The call succeeds even when nothing is known; the unknown values come back in the
        // outputs.
        ASSERT_EQ(0u, st.GetBatteryStatus(&status, &percent, &capacity));
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.percent, percent);
        EXPECT_EQ(c.capacity, capacity);
        st.Finalize();
    }
}

TEST(SystemTrace, NotebookDrawWithDefaultConfigurationIsMeasured) {
    // A fresh root: nothing configured but the battery itself.
    TempRoot root;
    // With only this battery present, the source is the battery and the reading is its power_now.
    // That file is in µW, so 8000000 becomes 8000 mW.
    NotebookBattery(root);   // 8 W discharge
    CSystemTrace st;
    ASSERT_EQ(0u, Init(st));
    EXPECT_EQ(PowerSource::kBattery, st.GetPowerSource());
    DWORD mW = 0;
    ASSERT_EQ(0u, st.GetWatt(&mW));
    EXPECT_EQ(8000u, mW);
    st.Finalize();
}

// The RAPL package counter is read at Initialize and again at GetWatt, and the difference of 5 J
// is divided by the time between the two reads.
TEST(SystemTrace, RaplDesktopReading) {
    TempRoot root;
    WriteAttributes(root / "sys/class/powercap/intel-rapl:0",
                    {{"name", "package-0"}, {"energy_uj", "1000000"}, {"max_energy_range_uj", "262143328850"}});
    // t0 is taken before Initialize and t1 after GetWatt, so the sampler's own interval lies
    // inside [t0, t1] and is never longer than it.
    timespec t0{};
    clock_gettime(CLOCK_BOOTTIME, &t0);
    CSystemTrace st;
    ASSERT_EQ(0u, Init(st));   // the counters' first reading
    EXPECT_EQ(PowerSource::kRapl, st.GetPowerSource());
    WriteAttributes(root / "sys/class/powercap/intel-rapl:0", {{"energy_uj", "6000000"}});   // +5 J
    std::this_thread::sleep_for(std::chrono::milliseconds(200));   // an interval to measure over
    DWORD mW = 0;
    ASSERT_EQ(0u, st.GetWatt(&mW));
    timespec t1{};
    clock_gettime(CLOCK_BOOTTIME, &t1);
    double elapsed = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    // 5 J over an interval inside [t0, t1] and at least 200 ms long, rounded to the half watt.
    EXPECT_LE(mW, 25250u);
    // The lower bound uses the longest possible interval, t1 − t0, with the same 250 mW slack for
    // rounding.
    EXPECT_GE(mW, DWORD(5.0 / elapsed * 1000.0) - 250);
    EXPECT_EQ(0u, mW % 500);   // the linear format carries half watts
    st.Finalize();
}

// With no meter of any kind, the sampler estimates power from CPU load: 20 W idle plus up to 45 W
// scaled by the busy share since the previous call.
TEST(SystemTrace, EstimateWithoutMeterRisesWithCpuLoad) {
    TempRoot root;   // no meter, no RAPL, no simulator, no battery
    kivo::testing::EnableTrace();
    ASSERT_EQ(0u, g_TraceLog.Initialize(u"Software\\QEV\\KIVOViewer\\DbgLog"));
    CSystemTrace st;
    ASSERT_EQ(0u, Init(st));
    EXPECT_EQ(PowerSource::kEstimate, st.GetPowerSource());
    DWORD idle = 0;
    ASSERT_EQ(0u, st.GetWatt(&idle));   // since boot; starts the interval
    // Even the reading since boot is at least the 20 W base.
    EXPECT_GE(idle, 20000u);

    // Load every CPU for a while and measure how much CPU time this process used: a lower bound of
    // the busy share the estimate must see.
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    // Process CPU time divided by wall time across n CPUs gives the share the load threads
    // actually got.
    timespec c0{}, c1{}, w0{}, w1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    clock_gettime(CLOCK_MONOTONIC, &w0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < n; ++i)
        load.emplace_back([&] {
            // volatile keeps the loop from being optimised away, so each thread really spins.
            volatile uint64_t x = 0;
            while (!stop.load(std::memory_order_relaxed)) x = x + 1;
        });
    // The threads spin for this long before the second reading, so that reading's interval covers
    // their busy time.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    DWORD busy = 0;
    ASSERT_EQ(0u, st.GetWatt(&busy));
    // The load stops only after GetWatt, so the sampled interval is loaded all the way through.
    stop = true;
    for (auto& t : load) t.join();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    clock_gettime(CLOCK_MONOTONIC, &w1);
    double cpu = double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) / 1e9;
    double wall = double(w1.tv_sec - w0.tv_sec) + double(w1.tv_nsec - w0.tv_nsec) / 1e9;
    // Capping at 1 keeps the expected bound at or below the 65 W maximum.
    double share = std::min(1.0, cpu / (wall * n));
    ASSERT_GT(share, 0.02) << "the load threads hardly ran";
    // idle 20 W + 45 W × share, with slack for tick granularity and the half-watt rounding
    EXPECT_GE(busy, DWORD((20.0 + 45.0 * share * 0.8) * 1000.0) - 250) << "share " << share;
    EXPECT_GT(busy, 20000u);
    st.Finalize();
    g_TraceLog.Close();
    // The chosen source is written to the trace as well as returned.
    EXPECT_NE(std::string::npos, kivo::testing::ReadTrace().find("power source estimate"));
}

// On a system reporting version 5.1, the state read with FALSE comes from the connected DRM output
// with dpms On, which gives 2. The second state is given only on desktops; with TRUE, the values
// passed in stand as given, except that a notebook's second state becomes 0. GetExtDspInfo reaches
// the injected level object only on desktops, GetKIVOLevel reaches it every time, and the
// plan-name lookup is refused.
TEST(SystemTrace, MonitorStateOnXp) {
    TempRoot root;
    SetRegSz(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentVersion", u"5.1");
    WriteAttributes(root / "sys/class/drm/card0-DP-1", {{"status", "connected"}, {"dpms", "On"}});
    for (bool notebook : {false, true}) {
        SCOPED_TRACE(notebook ? "notebook" : "desktop");
        // The battery files added on the second pass turn the same root into a notebook, while the
        // DRM output stays in place.
        if (notebook) NotebookBattery(root);
        FakeLevel level;
        CSystemTrace st(&level);
        ASSERT_EQ(0u, Init(st));
        // The sampler initializes the level object passed to its constructor exactly once per
        // sampler.
        EXPECT_EQ(1, level.initialized);
        DWORD s1 = 0, s2 = 9;
        ASSERT_EQ(0u, st.GetMonitorPowerStatus(FALSE, &s1, &s2));
        EXPECT_EQ(2u, s1);
        EXPECT_EQ(notebook ? 0u : 2u, s2);
        s1 = 1;
        s2 = 1;
        ASSERT_EQ(0u, st.GetMonitorPowerStatus(TRUE, &s1, &s2));   // as given by a notification
        EXPECT_EQ(1u, s1);
        EXPECT_EQ(notebook ? 0u : 1u, s2);
        // External monitors only on desktops; the level always through the adapter.
        EXPECT_EQ(notebook ? ERROR_NOT_SUPPORTED : 0u, st.GetExtDspInfo(nullptr, 2));
        EXPECT_EQ(notebook ? 0 : 1, level.extCalls);
        DWORD lv = 0;
        EXPECT_EQ(0u, st.GetKIVOLevel(&lv));
        EXPECT_EQ(4u, lv);
        // XP has no plan-name interface.
        WCHAR name[8];
        EXPECT_EQ(ERROR_OLD_WIN_VERSION, st.GetActivePowerPlanName(name, 8));
        st.Finalize();
    }
}

TEST(SystemTrace, ActivePlanNameFromTheSchemeStore) {
    TempRoot root;
    CSystemTrace st;
    ASSERT_EQ(0u, Init(st));
    WCHAR name[129] = {};
    ASSERT_EQ(0u, st.GetActivePowerPlanName(name, 129));
    EXPECT_EQ(std::u16string(u"Balanced"), name);   // the seeded active plan
    WCHAR small[5] = {};
    // A 5-character buffer holds four characters plus the terminator, so the name is cut to Bala
    // rather than the call failing.
    ASSERT_EQ(0u, st.GetActivePowerPlanName(small, 5));
    EXPECT_EQ(std::u16string(u"Bala"), small);
    HPOWERNOTIFY h = nullptr;
    GUID setting{};
    ASSERT_EQ(0u, st.RegisterPowerEvent(&h, &g_context, &setting, DEVICE_NOTIFY_SERVICE_HANDLE));
    // A registration handle can be unregistered once; a second attempt with the same handle is
    // refused.
    EXPECT_EQ(0u, st.UnregisterPowerEvent(h));
    EXPECT_EQ(ERROR_INVALID_HANDLE, st.UnregisterPowerEvent(h));
    st.Finalize();
    // After Finalize the sampler refuses the lookup instead of reading the store.
    EXPECT_EQ(ERROR_NOT_READY, st.GetActivePowerPlanName(name, 129));
}
