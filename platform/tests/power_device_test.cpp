// Batteries, AC adapters and the measuring devices over fake sysfs trees below a private machine root.
#include <gtest/gtest.h>

#include <cstring>

#include "device_internal.h"
#include "kivo/platform/device.h"
#include "kivo/platform/power.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

using namespace kivo::platform;
using kivo::testing::TempRoot;
using kivo::testing::WriteAttributes;
using Attrs = std::vector<std::pair<std::string, std::string>>;

namespace {

// Writes each attribute as a file under sys/class/power_supply/NAME in the temp root.
void Supply(const TempRoot& root, const std::string& name, const Attrs& attrs) {
    WriteAttributes(root / ("sys/class/power_supply/" + name), attrs);
}

// Status of battery `index` through its device, as the battery class driver is asked for it.
uint32_t QueryStatus(size_t index, BATTERY_STATUS* s) {
    std::vector<std::u16string> paths;
    EXPECT_EQ(0u, EnumBatteryInterfaces(&paths));
    // An index past the last interface reports ERROR_NO_MORE_ITEMS. A failed enumeration is
    // recorded as a test failure rather than returned.
    if (index >= paths.size()) return ERROR_NO_MORE_ITEMS;
    std::unique_ptr<Device> dev;
    if (uint32_t e = OpenDevice(paths[index], GENERIC_READ, &dev)) return e;
    DWORD tag = 0, wait = 1000, got = 0;
    // The tag query takes a 1000 ms wait as input. The first failing step's error is returned
    // unchanged, and the removed-battery case relies on this to see the tag query's
    // ERROR_FILE_NOT_FOUND.
    if (uint32_t e = dev->IoControl(IOCTL_BATTERY_QUERY_TAG, &wait, 4, &tag, 4, &got)) return e;
    // The status query is addressed by the tag just obtained.
    BATTERY_WAIT_STATUS ws{tag, 0, 0, 0, 0};
    return dev->IoControl(IOCTL_BATTERY_QUERY_STATUS, &ws, sizeof ws, s, sizeof *s, &got);
}

}  // namespace

TEST(PowerSupply, EnumeratesSystemBatteriesOnlyInNameOrder) {
    TempRoot root;
    Supply(root, "BAT1", {{"type", "Battery"}, {"present", "1"}});
    Supply(root, "BAT0", {{"type", "Battery"}, {"present", "0"}});          // removed: interface stays
    Supply(root, "hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}});   // a mouse
    Supply(root, "AC", {{"type", "Mains"}, {"online", "1"}});
    std::vector<std::u16string> paths;
    ASSERT_EQ(0u, EnumBatteryInterfaces(&paths));
    // Only supplies of type Battery without scope Device are listed, the removed BAT0 included;
    // the mains adapter and the mouse battery are left out. Paths come sorted by name, so BAT0
    // precedes BAT1 though BAT1 was written first.
    ASSERT_EQ(2u, paths.size());
    EXPECT_EQ(u"\\\\?\\power_supply#BAT0", paths[0]);
    EXPECT_EQ(u"\\\\?\\power_supply#BAT1", paths[1]);

    // The removed battery has no tag; the present one answers.
    BATTERY_STATUS s;
    // The removed battery fails at its tag query.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryStatus(0, &s));
    EXPECT_EQ(0u, QueryStatus(1, &s));
    // Names that try to leave the folder name no battery.
    std::unique_ptr<Device> dev;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenDevice(u"\\\\?\\power_supply#../BAT1", GENERIC_READ, &dev));
}

TEST(PowerSupply, StatusConvertsUnitsAndReportsUnusableReadingsAsUnknown) {
    struct Case {
        const char* what;
        Attrs attrs;
        DWORD capacity, voltage;
        LONG rate;
        DWORD state;
    };
    // Capacity comes out in mWh, voltage in mV and rate in mW, negative while discharging. Case 1:
    // 41234000 µWh gives 41234, and 9876000 µW gives -9876. Case 2: 3 Ah × 12 V = 36 Wh gives
    // 36000, and -0.5 A × 12 V gives -6000. Case 3: 1 Ah × 15 V gives 15000, and 2 A × 15 V gives
    // +30000. In the last three cases each filler, junk, negative or missing reading turns only
    // its own field into the unknown marker. "Full" leaves a state of 0.
    const Case cases[] = {
        {"energy in uWh, power in uW",
         {{"status", "Discharging"}, {"energy_now", "41234000"}, {"voltage_now", "11800000"}, {"power_now", "9876000"}},
         41234, 11800, -9876, BATTERY_DISCHARGING},
        {"charge in uAh times voltage; negative current while discharging",
         {{"status", "Discharging"}, {"charge_now", "3000000"}, {"voltage_now", "12000000"}, {"current_now", "-500000"}},
         36000, 12000, -6000, BATTERY_DISCHARGING},
        {"positive current while charging",
         {{"status", "Charging"}, {"charge_now", "1000000"}, {"voltage_now", "15000000"}, {"current_now", "2000000"}},
         15000, 15000, 30000, BATTERY_CHARGING},
        {"firmware fillers and missing files",
         {{"status", "Discharging"}, {"energy_now", "65535000"}, {"voltage_now", "4294967295"}},
         BATTERY_UNKNOWN_CAPACITY, BATTERY_UNKNOWN_VOLTAGE, BATTERY_UNKNOWN_RATE, BATTERY_DISCHARGING},
        {"charge without any voltage cannot become energy",
         {{"status", "Full"}, {"charge_now", "3000000"}},
         BATTERY_UNKNOWN_CAPACITY, BATTERY_UNKNOWN_VOLTAGE, BATTERY_UNKNOWN_RATE, 0},
        {"garbage and negative readings",
         {{"status", "Discharging"}, {"energy_now", "12x"}, {"voltage_now", "-5"}, {"power_now", "abc"}},
         BATTERY_UNKNOWN_CAPACITY, BATTERY_UNKNOWN_VOLTAGE, BATTERY_UNKNOWN_RATE, BATTERY_DISCHARGING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        Attrs attrs = c.attrs;
        // The type is appended here, so each case lists only its readings.
        attrs.push_back({"type", "Battery"});
        Supply(root, "BAT0", attrs);
        BATTERY_STATUS s{};
        ASSERT_EQ(0u, QueryStatus(0, &s));
        EXPECT_EQ(c.capacity, s.Capacity);
        EXPECT_EQ(c.voltage, s.Voltage);
        EXPECT_EQ(c.rate, s.Rate);
        // The on-line bit is masked off, so only the charge and discharge state is compared.
        EXPECT_EQ(c.state, s.PowerState & ~BATTERY_POWER_ON_LINE);
    }
}

// Worked for the two-battery case: (50 + 0) Wh of (50 + 25) Wh is 66.7 %, reported as 67.
// Averaging the percents, 100 and 0, would give 50.
TEST(PowerSupply, SystemPowerStatusCases) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Attrs>> supplies;
        BYTE ac, flag, percent;
    };
    // Every battery built with `with` has a full energy of 50 Wh, against which its energy_now
    // gives the percent.
    const Attrs bat = {{"type", "Battery"}, {"energy_full", "50000000"}};
    auto with = [&](Attrs extra) {
        Attrs a = bat;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // The expected bytes use the Windows SYSTEM_POWER_STATUS encoding. ACLineStatus is 1 for on
    // and 0 for off. BatteryFlag is 1 high, 2 low, 4 critical, 8 charging, 128 no system battery
    // and 255 unknown, and a percent of 255 is unknown. A machine with no system battery reports
    // AC on, whatever USB ports or device batteries it has.
    const Case cases[] = {
        {"desktop: nothing", {}, 1, 128, 255},
        {"desktop with an idle USB-C port", {{"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "0"}}}}, 1, 128, 255},
        {"desktop with a mouse battery", {{"mouse", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "10"}}}}, 1, 128, 255},
        {"notebook on AC, full",
         {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", with({{"status", "Full"}, {"energy_now", "50000000"}})}},
         1, 1, 100},
        {"notebook on battery, 20 %",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", with({{"status", "Discharging"}, {"energy_now", "10000000"}})}},
         0, 2, 20},
        {"charging at 50 %",
         {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", with({{"status", "Charging"}, {"energy_now", "25000000"}})}},
         1, 8, 50},
        {"two batteries: energy summed, not percent averaged",
         {{"BAT0", with({{"status", "Discharging"}, {"energy_now", "50000000"}})},
          {"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "0"}, {"energy_full", "25000000"}}}},
         0, 1, 67},
        {"removed battery only", {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"present", "0"}}}}, 1, 128, 255},
        {"percent unknown", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, 0, 255, 255},
        {"only the capacity file", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "4"}}}}, 0, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        // Each case builds its supplies in a fresh root, so nothing carries over from the case
        // before.
        for (const auto& [name, attrs] : c.supplies) Supply(root, name, attrs);
        SYSTEM_POWER_STATUS s{};
        ASSERT_TRUE(GetSystemPowerStatus(&s));
        EXPECT_EQ(c.ac, s.ACLineStatus);
        EXPECT_EQ(c.flag, s.BatteryFlag);
        EXPECT_EQ(c.percent, s.BatteryLifePercent);
    }
}

TEST(PowerSupply, UeventListsEveryAttributeInOneFile) {
    TempRoot root;
    // uevent's KEY=VALUE lines carry every attribute in one read. Here 20 of 40 Wh gives 50 %, and
    // 7 W while discharging gives -7000 mW. With no mains supply listed and the battery
    // discharging, ACLineStatus is 0.
    kivo::testing::WriteFile(root / "sys/class/power_supply/BAT0/uevent",
                             "POWER_SUPPLY_NAME=BAT0\nPOWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Discharging\n"
                             "POWER_SUPPLY_PRESENT=1\nPOWER_SUPPLY_ENERGY_NOW=20000000\nPOWER_SUPPLY_ENERGY_FULL=40000000\n"
                             "POWER_SUPPLY_POWER_NOW=7000000\nPOWER_SUPPLY_VOLTAGE_NOW=11000000\n");
    kivo::testing::WriteFile(root / "sys/class/power_supply/BAT0/energy_now", "1\n");   // uevent wins
    BATTERY_STATUS s{};
    ASSERT_EQ(0u, QueryStatus(0, &s));
    EXPECT_EQ(20000u, s.Capacity);
    EXPECT_EQ(11000u, s.Voltage);
    EXPECT_EQ(-7000, s.Rate);
    SYSTEM_POWER_STATUS sps{};
    ASSERT_TRUE(GetSystemPowerStatus(&sps));
    EXPECT_EQ(50, sps.BatteryLifePercent);
    EXPECT_EQ(0, sps.ACLineStatus);
}

TEST(PowerSupply, BatteryInformationAndName) {
    TempRoot root;
    // Worked: "Li-ion" becomes the four letters "LION". The design capacity is 4 Ah × 11 V minimum
    // design voltage = 44 Wh, so 44000 mWh. The full capacity is 3.5 Ah × 12 V present voltage =
    // 42 Wh, so 42000.
    Supply(root, "BAT0", {{"type", "Battery"}, {"model_name", "5B10W13930"}, {"technology", "Li-ion"},
                          {"charge_full_design", "4000000"}, {"charge_full", "3500000"}, {"voltage_min_design", "11000000"},
                          {"voltage_now", "12000000"}, {"cycle_count", "17"}});
    std::unique_ptr<Device> dev;
    ASSERT_EQ(0u, OpenDevice(u"\\\\?\\power_supply#BAT0", GENERIC_READ, &dev));
    DWORD tag = 0, wait = 1000, got = 0;
    ASSERT_EQ(0u, dev->IoControl(IOCTL_BATTERY_QUERY_TAG, &wait, 4, &tag, 4, &got));
    BATTERY_QUERY_INFORMATION q{tag, BatteryInformation, 0};
    BATTERY_INFORMATION bi{};
    ASSERT_EQ(0u, dev->IoControl(IOCTL_BATTERY_QUERY_INFORMATION, &q, sizeof q, &bi, sizeof bi, &got));
    EXPECT_EQ(0, std::memcmp(bi.Chemistry, "LION", 4));
    EXPECT_EQ(44000u, bi.DesignedCapacity);      // design charge at the design voltage
    EXPECT_EQ(42000u, bi.FullChargedCapacity);   // charge at the present voltage
    EXPECT_EQ(17u, bi.CycleCount);
    EXPECT_TRUE(bi.Capabilities & BATTERY_SYSTEM_BATTERY);
    char16_t name[260] = {};
    q.InformationLevel = BatteryDeviceName;
    ASSERT_EQ(0u, dev->IoControl(IOCTL_BATTERY_QUERY_INFORMATION, &q, sizeof q, name, sizeof name, &got));
    EXPECT_EQ(std::u16string(u"5B10W13930"), name);
    // Any tag other than the one just issued fails with ERROR_FILE_NOT_FOUND.
    q.BatteryTag = tag + 1;   // a stale tag: another battery now
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, dev->IoControl(IOCTL_BATTERY_QUERY_INFORMATION, &q, sizeof q, name, sizeof name, &got));
}

// ---- measuring devices -----------------------------------------------------------------------------

namespace {
// The clock the meters read through FakeClock. Each case sets it before Open and before each Read.
devices::ClockReading g_clock;
devices::ClockReading FakeClock() { return g_clock; }

// Writes a powercap zone with its name, its current counter and its counter range, both in µJ.
void Rapl(const TempRoot& root, const std::string& zone, const std::string& name, uint64_t energy, uint64_t range) {
    WriteAttributes(root / ("sys/class/powercap/" + zone),
                    {{"name", name}, {"energy_uj", std::to_string(energy)}, {"max_energy_range_uj", std::to_string(range)}});
}
}  // namespace

TEST(Rapl, WrappingCounterPsysPreferredAndSuspendSkipped) {
    TempRoot root;
    Rapl(root, "intel-rapl:0", "package-0", 1000, 262143328850);
    Rapl(root, "intel-rapl:0:0", "core", 500, 262143328850);   // part of the package: never added
    const uint64_t range = 4000000;   // a small counter (0 .. range), so that it wraps
    Rapl(root, "intel-rapl:1", "psys", 3000000, range);
    g_clock = {100.0, 0.0};
    // Open prefers psys over the package, as Describe shows. The package's later jump from 1000 to
    // 50000000 µJ must therefore not enter the reading.
    devices::RaplMeter m(FakeClock);
    ASSERT_TRUE(m.Open());
    EXPECT_EQ(u"RAPL psys", m.Describe());

    // 2 s later the counter has run past its end and restarted: 2 J in 2 s = 1 W.
    Rapl(root, "intel-rapl:1", "psys", (3000000 + 2000000) % (range + 1), range);
    Rapl(root, "intel-rapl:0", "package-0", 50000000, 262143328850);   // covered by psys: ignored
    g_clock = {102.0, 0.0};
    double w = 0;
    // Worked: (3000000 + 2000000) % 4000001 is 999999, below the start. The meter undoes the wrap
    // to get about 2000000 µJ, i.e. 2 J over 102 − 100 s = 1 W.
    ASSERT_EQ(0u, m.Read(&w));
    EXPECT_NEAR(1.0, w, 1e-6);

    // A suspend in between (the counters restart): no reading, the next interval measures again.
    Rapl(root, "intel-rapl:1", "psys", 100, range);
    // The clock's second value rising from 0 to 90 marks the suspend. This read fails with
    // ERROR_INVALID_DATA but becomes the new start, so the next interval, 8000000 µJ over 4 s,
    // gives 2 W.
    g_clock = {200.0, 90.0};
    EXPECT_EQ(ERROR_INVALID_DATA, m.Read(&w));
    Rapl(root, "intel-rapl:1", "psys", 100 + 8000000, range);
    g_clock = {204.0, 90.0};
    ASSERT_EQ(0u, m.Read(&w));
    EXPECT_NEAR(2.0, w, 1e-6);
}

TEST(Rapl, PackagesSummedWithoutSubZones) {
    TempRoot root;
    // Two packages, plus two sub-zones of package 0, whose names carry a second colon.
    Rapl(root, "intel-rapl:0", "package-0", 0, 1u << 30);
    Rapl(root, "intel-rapl:1", "package-1", 0, 1u << 30);
    Rapl(root, "intel-rapl:0:0", "core", 0, 1u << 30);
    Rapl(root, "intel-rapl:0:1", "dram", 0, 1u << 30);
    g_clock = {10.0, 0.0};
    devices::RaplMeter m(FakeClock);
    ASSERT_TRUE(m.Open());
    Rapl(root, "intel-rapl:0", "package-0", 10000000, 1u << 30);
    Rapl(root, "intel-rapl:1", "package-1", 6000000, 1u << 30);
    Rapl(root, "intel-rapl:0:0", "core", 9000000, 1u << 30);
    Rapl(root, "intel-rapl:0:1", "dram", 3000000, 1u << 30);
    g_clock = {12.0, 0.0};
    double w = 0;
    // Adding the core and dram sub-zones would count package 0's energy twice: (10 + 6 + 9 + 3) J
    // / 2 s would be 14 W instead of 8.
    ASSERT_EQ(0u, m.Read(&w));
    EXPECT_NEAR(8.0, w, 1e-6);   // (10 + 6) J / 2 s
}

TEST(Estimate, BusyShareOfCpuTimeBetweenReadings) {
    TempRoot root;
    // The estimate reads this proc/stat under the temp root, given to it by path.
    std::string stat = root / "proc/stat";
    // user nice system idle iowait irq softirq steal
    const char* atOpen = "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n";   // 200 busy of 1000 since boot
    kivo::testing::WriteFile(stat, atOpen);
    // From the expected numbers: busy is every field but idle and iowait, and the total is the sum
    // of the fields. The result is the idle watts (10) plus the busy share of the span up to the
    // peak (50 − 10 = 40). The per-CPU line does not enter the sums.
    devices::CpuEstimate e(stat, 10, 50);
    ASSERT_TRUE(e.Open());
    double w = 0;
    // The first reading covers the time since the open (400 busy of 500), not since boot (600 of 1500).
    kivo::testing::WriteFile(stat, "cpu  400 0 200 800 100 0 0 0 0 0\n");
    ASSERT_EQ(0u, e.Read(&w));
    EXPECT_NEAR(10 + 40 * 0.8, w, 1e-9);
    ASSERT_EQ(0u, e.Read(&w));              // no tick since: the same share
    EXPECT_NEAR(42.0, w, 1e-9);
    kivo::testing::WriteFile(stat, "cpu  500 0 200 1100 100 0 0 0 0 0\n");
    ASSERT_EQ(0u, e.Read(&w));
    EXPECT_NEAR(10 + 40 * 0.25, w, 1e-9);   // 100 busy of 400
    // A reading before the first tick after the open has nothing of its own: the share since boot.
    kivo::testing::WriteFile(stat, atOpen);
    devices::CpuEstimate fresh(stat, 10, 50);
    ASSERT_TRUE(fresh.Open());
    ASSERT_EQ(0u, fresh.Read(&w));
    // The file still equals the snapshot taken at open, so no ticks have passed. The share since
    // boot, 200 of 1000 = 0.2, gives 10 + 8 = 18 W.
    EXPECT_NEAR(10 + 40 * 0.2, w, 1e-9);
}

TEST(Devices, ProviderChoiceAndSimulator) {
    TempRoot root;
    // The Values text lists readings separated by commas or spaces. Each GWAT read returns the
    // next one and starts over after the last, as the fourth read shows. A simulator entry decides
    // the source before any meter.
    kivo::testing::SetRegSz(u"Software\\QEV\\KIVOViewer\\DevInfo\\Simulator\\QEVPSRD", u"Values", u"0xF8C8, 20 7");
    std::unique_ptr<Device> dev;
    ASSERT_EQ(0u, OpenDevice(u"\\\\.\\QEVPSRD", GENERIC_READ | GENERIC_WRITE, &dev));
    EXPECT_EQ(PowerSource::kSimulated, dev->Source());
    DWORD v = 0, got = 0;
    for (DWORD want : {0xF8C8u, 20u, 7u, 0xF8C8u}) {
        ASSERT_EQ(0u, dev->IoControl(IOCTL_QEV_GWAT, nullptr, 0, &v, 4, &got));
        EXPECT_EQ(want, v);
    }
    // The simulated device reports GWAT support through PMCP.
    ASSERT_EQ(0u, dev->IoControl(IOCTL_QEV_PMCP, nullptr, 0, &v, 4, &got));
    EXPECT_EQ(QEV_PMCP_GWAT_SUPPORTED, v);

    // Without a simulator and without any meter: the estimate. Forcing RAPL on a machine without it fails.
    kivo::testing::SetRegDword(u"Software\\QEV\\KIVOViewer\\DevInfo\\Simulator\\QEVPSRD", u"Present", 0);
    // With Present set to 0 and no meter or RAPL zone in the tree, the open fails. The estimate
    // serves once PowerSource names it.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenDevice(u"\\\\.\\QEVPSRD", GENERIC_READ, &dev));
    kivo::testing::SetRegSz(u"Software\\QEV\\KIVOViewer\\DevInfo", u"PowerSource", u"estimate");
    ASSERT_EQ(0u, OpenDevice(u"\\\\.\\QEVPSRD", GENERIC_READ, &dev));
    EXPECT_EQ(PowerSource::kEstimate, dev->Source());
    ASSERT_EQ(0u, dev->IoControl(IOCTL_QEV_GWAT, nullptr, 0, &v, 4, &got));
    // The estimate's word carries the same 0xF800 high bits as the other desktop readings.
    EXPECT_EQ(0xF800u, v & 0xF800u);
    kivo::testing::SetRegSz(u"Software\\QEV\\KIVOViewer\\DevInfo", u"PowerSource", u"rapl");
    // Forcing rapl with no powercap zones fails instead of falling back.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenDevice(u"\\\\.\\QEVPSRD", GENERIC_READ, &dev));
    // With RAPL counters present, RAPL.
    Rapl(root, "intel-rapl:0", "package-0", 0, 1u << 30);
    // PowerSource still says rapl here, so the forced source succeeds once a zone exists.
    ASSERT_EQ(0u, OpenDevice(u"\\\\.\\QEVPSRD", GENERIC_READ, &dev));
    EXPECT_EQ(PowerSource::kRapl, dev->Source());
    // A power meter beats RAPL when nothing is forced: 87.3 W as the half-watt word.
    kivo::testing::DeleteRegValue(u"Software\\QEV\\KIVOViewer\\DevInfo", u"PowerSource");
    // The simulator key is removed so that it no longer decides the source.
    ASSERT_EQ(0, RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\QEV\\KIVOViewer\\DevInfo\\Simulator"));
    WriteAttributes(root / "sys/class/hwmon/hwmon3", {{"name", "power_meter"}, {"power1_average", "87300000"}});
    ASSERT_EQ(0u, OpenDevice(u"\\\\.\\QEVPSRD", GENERIC_READ, &dev));
    EXPECT_EQ(PowerSource::kMeter, dev->Source());
    ASSERT_EQ(0u, dev->IoControl(IOCTL_QEV_GWAT, nullptr, 0, &v, 4, &got));
    // Worked: 87300000 µW is 87.3 W, or 174.6 half-watts. This rounds to 175, which is combined
    // with 0xF800.
    EXPECT_EQ(0xF800u | 175u, v);
    // An unknown name forces nothing: the meter still, not a failed open.
    kivo::testing::SetRegSz(u"Software\\QEV\\KIVOViewer\\DevInfo", u"PowerSource", u"bogus");
    ASSERT_EQ(0u, OpenDevice(u"\\\\.\\QEVPSRD", GENERIC_READ, &dev));
    EXPECT_EQ(PowerSource::kMeter, dev->Source());
    // A device name with no provider fails to open.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenDevice(u"\\\\.\\NOSUCH", GENERIC_READ, &dev));
}

// Watts written as such ("35W") come out as the device reports them: the desktop's half-watt word,
// the notebook's watts / coefficient. A plain number stays the raw reading.
TEST(Devices, SimulatorTakesWatts) {
    TempRoot root;
    const std::u16string sim = u"Software\\QEV\\KIVOViewer\\DevInfo\\Simulator\\";
    kivo::testing::SetRegSz(u"Software\\QEV\\KIVOViewer\\DevInfo", u"GwatCoefficient", u"0.001");
    // Worked for QEVPSRD, the half-watt word: 35 W × 2 = 70 = 0x46 gives 0xF846, 12.5 W × 2 = 25 =
    // 0x19 gives 0xF819, and the raw 0xF878 passes through. For QEVECFILTER, with coefficient
    // 0.001: 10 W / 0.001 = 10000, 0.25 W gives 250, and the plain 35 stays 35. A space before the
    // unit, or a negative wattage, makes the read fail.
    struct {
        const char16_t* device;
        const char16_t* values;
        std::vector<DWORD> want;   // empty: the reading fails
    } cases[] = {
        {u"QEVPSRD", u"35W 12.5w 0xF878", {0xF846u, 0xF819u, 0xF878u}},
        {u"QEVECFILTER", u"10W, 0.25W 35", {10000u, 250u, 35u}},
        {u"QEVPSRD", u"35 W", {}},
        {u"QEVPSRD", u"-3W", {}},
    };
    for (const auto& c : cases) {
        // The third and fourth cases overwrite QEVPSRD's Values, and each is opened afresh after
        // the write.
        kivo::testing::SetRegSz((sim + c.device).c_str(), u"Values", c.values);
        std::unique_ptr<Device> dev;
        ASSERT_EQ(0u, OpenDevice(u"\\\\.\\" + std::u16string(c.device), GENERIC_READ, &dev));
        DWORD v = 0, got = 0;
        if (c.want.empty()) {
            // For the failing cases only the first read is checked.
            EXPECT_EQ(ERROR_INVALID_DATA, dev->IoControl(IOCTL_QEV_GWAT, nullptr, 0, &v, 4, &got))
                << kivo::platform::ToUtf8(c.values);
        }
        for (DWORD want : c.want) {
            ASSERT_EQ(0u, dev->IoControl(IOCTL_QEV_GWAT, nullptr, 0, &v, 4, &got));
            EXPECT_EQ(want, v) << kivo::platform::ToUtf8(c.values);
        }
    }
}

TEST(Devices, NotebookReadsBatteryDrawInCoefficientUnitsAndFallsBackOnAc) {
    TempRoot root;
    Supply(root, "AC", {{"type", "Mains"}, {"online", "0"}});
    // power_now is negative here; the draw reported is its size.
    Supply(root, "BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"power_now", "-12345600"}});
    std::unique_ptr<Device> dev;
    ASSERT_EQ(0u, OpenDevice(u"\\\\.\\QEVECFILTER", GENERIC_READ, &dev));
    DWORD v = 0, got = 0;
    ASSERT_EQ(0u, dev->IoControl(IOCTL_QEV_GWAT, nullptr, 0, &v, 4, &got));
    // Worked: 12345600 µW is 12.3456 W. With coefficient 1.0 that gives 12. With 0.001 it is
    // 12345.6, expected as 12345, so the fraction is dropped rather than rounded.
    EXPECT_EQ(12u, v);   // whole watts with the default coefficient 1.0
    EXPECT_EQ(PowerSource::kBattery, dev->Source());
    kivo::testing::SetRegSz(u"Software\\QEV\\KIVOViewer\\DevInfo", u"GwatCoefficient", u"0.001");
    // The coefficient is taken at open, so the device is opened again after setting it.
    ASSERT_EQ(0u, OpenDevice(u"\\\\.\\QEVECFILTER", GENERIC_READ, &dev));   // read at open
    ASSERT_EQ(0u, dev->IoControl(IOCTL_QEV_GWAT, nullptr, 0, &v, 4, &got));
    EXPECT_EQ(12345u, v);   // milliwatts when the reader multiplies by 0.001

    // On AC the battery's flow is its charge, not the machine's draw: the estimate serves instead.
    Supply(root, "AC", {{"type", "Mains"}, {"online", "1"}});
    Supply(root, "BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"power_now", "30000000"}});
    // The same open device switches its source to the estimate on this read, once AC is online. It
    // stays without a reopen.
    ASSERT_EQ(0u, dev->IoControl(IOCTL_QEV_GWAT, nullptr, 0, &v, 4, &got));
    EXPECT_EQ(PowerSource::kEstimate, dev->Source());
    EXPECT_GE(v, 20000u);   // at least the idle watts, in mW
    EXPECT_LE(v, 65000u);
}

TEST(Devices, DisplayStateFromDrmConnectors) {
    TempRoot root;
    std::unique_ptr<Device> dev;
    // With no DRM connectors at all, the LCD device does not open.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenDevice(u"\\\\.\\LCD", GENERIC_READ, &dev));   // headless
    WriteAttributes(root / "sys/class/drm/card0-eDP-1", {{"status", "connected"}, {"dpms", "Off"}});
    // The disconnected connector's dpms On does not count.
    WriteAttributes(root / "sys/class/drm/card0-HDMI-A-1", {{"status", "disconnected"}, {"dpms", "On"}});
    ASSERT_EQ(0u, OpenDevice(u"\\\\.\\LCD", GENERIC_READ, &dev));
    BOOL on = TRUE;
    ASSERT_EQ(0u, dev->GetPowerState(&on));
    EXPECT_FALSE(on);   // the only connected panel is off
    // Only dpms is rewritten, and eDP-1 stays connected. The device opened earlier reports the new
    // state, so the state is read on each call.
    WriteAttributes(root / "sys/class/drm/card0-eDP-1", {{"dpms", "On"}});
    ASSERT_EQ(0u, dev->GetPowerState(&on));
    EXPECT_TRUE(on);
}

TEST(Devices, CoefficientTextRule) {
    struct Case {
        const char16_t* text;
        bool accepted;
        double value;
    };
    // Rules from the cases: leading spaces and trailing text are allowed. Zero, non-numbers, empty
    // text, overflowing values and negatives are refused. Scales are refused outside a range that
    // includes 0.001 to 1e6 but excludes 1e-7 and 2e6.
    const Case cases[] = {{u"0.5", true, 0.5}, {u"  2.5e-3xyz", true, 0.0025}, {u"abc", false, 0},
                          {u"0", false, 0},    {u"0.0", false, 0},             {u"1e999", false, 0},
                          {u"-1e999", false, 0}, {u"", false, 0},
                          // Negative, vanishing and huge scales turn every reading into nonsense.
                          {u"-1", false, 0},   {u"1e-300", false, 0},          {u"1e-7", false, 0},
                          {u"2e6", false, 0},  {u"0.001", true, 0.001},        {u"1e6", true, 1e6}};
    for (const Case& c : cases) {
        // v starts at 1.0. Only accepted values are compared, so v after a refusal is not checked.
        double v = 1.0;
        EXPECT_EQ(c.accepted, ParseGwatCoefficient(c.text, &v)) << kivo::platform::ToUtf8(c.text);
        if (c.accepted) {
            EXPECT_DOUBLE_EQ(c.value, v);
        }
    }
}
