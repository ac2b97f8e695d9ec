// The Kivo-level library through its exports: scoring by hand-computed tables, gathering from the
// plan store and the power-mode tool's values, recompute-and-store with its cross-process mutex, the
// stored level and its fallbacks, and the tool's start without the service.
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KivoLevel.h"
#include "kivo/platform/powerscheme.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace kt = kivo::testing;
using kivo::platform::GuidToString;

namespace {

const DWORD NA = 0xFFFFFFFFu;
const char16_t* kPowerSettings = u"Software\\QEV\\Rapton\\PowerSettings";
const char16_t* kSchemes = u"SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";

// ------------------------------------------------------------------ scoring

KIVO_SCHEME_SETTINGS Unavailable(DWORD type) {
    KIVO_SCHEME_SETTINGS s;
    std::memset(&s, 0xFF, sizeof(s));
    s.dwMachineType = type;
    s.dwMonitorBrightnessEnable = 0;
    s.dwBrightnessAc = s.dwBrightnessDc = 256;
    s.bAlsEnable = 0;
    s.bAlsUpperAc = s.bAlsUpperDc = 7;
    s.bAlsLowerAc = s.bAlsLowerDc = 0;
    return s;
}

struct ScoreCase {
    const char* what;
    KIVO_SCHEME_SETTINGS settings;
    WORD expected;   // processor level << 8 | Kivo level, or 0xF002
};

ScoreCase Case(const char* what, DWORD type, WORD expected, void (*edit)(KIVO_SCHEME_SETTINGS&)) {
    ScoreCase c{what, Unavailable(type), expected};
    edit(c.settings);
    return c;
}

// Points P of maximum M worked out by hand from the rule tables; level = int(P*100/M/20 + 0.5).
TEST(KivoApiGetKivoLevel, HandComputedCases) {
    const ScoreCase cases[] = {
        // P 0 of 2+1+2+1+3 = 9 -> 0; processor 100/100 scores 5 of 5 -> 5.
        Case("desktop, every timeout never, processor 100/100", 2, 0x0500, [](KIVO_SCHEME_SETTINGS& s) {
            s.dwVideoTimeoutAc = s.dwDiskTimeoutAc = s.dwStandbyTimeoutAc = s.dwHibernateTimeoutAc = 0;
            s.dwMaxThrottleAc = s.dwMinThrottleAc = 100;
        }),
        // P = M = 2+1+2+1+3+7 = 16 -> 5; processor 1 of 5 = 20 % -> 1.
        Case("desktop, all 300 s, processor 50/5, position 0", 2, 0x0105, [](KIVO_SCHEME_SETTINGS& s) {
            s.dwVideoTimeoutAc = s.dwDiskTimeoutAc = s.dwStandbyTimeoutAc = s.dwHibernateTimeoutAc = 300;
            s.dwMaxThrottleAc = 50, s.dwMinThrottleAc = 5, s.dwBrightnessAc = 0;
        }),
        // 2 of 4 = 50 % -> 3.
        Case("50 percent", 2, 0x0003, [](KIVO_SCHEME_SETTINGS& s) { s.dwVideoTimeoutAc = 0, s.dwStandbyTimeoutAc = 300; }),
        // 3 of 2+1+7 = 30 % -> 2.
        Case("30 percent", 2, 0x0002, [](KIVO_SCHEME_SETTINGS& s) {
            s.dwVideoTimeoutAc = 0, s.dwDiskTimeoutAc = 0, s.dwBrightnessAc = 4;
        }),
        // Bands: 599 s full (2), 600 s half (0.5), 3599 s half (1), 3600 s nothing: 3.5 of 6 -> 3.
        Case("timeout band edges", 2, 0x0003, [](KIVO_SCHEME_SETTINGS& s) {
            s.dwVideoTimeoutAc = 599, s.dwDiskTimeoutAc = 600, s.dwStandbyTimeoutAc = 3599, s.dwHibernateTimeoutAc = 3600;
        }),
        // Only the mains fields count on a desktop: 2 of 2 -> 5.
        Case("desktop ignores battery fields", 2, 0x0005, [](KIVO_SCHEME_SETTINGS& s) {
            s.dwVideoTimeoutAc = 300, s.dwVideoTimeoutDc = 0, s.dwBrightnessDc = 7, s.dwMaxThrottleDc = 100;
            s.dwMinThrottleDc = 100;
        }),
        // External brightness control off adds 3 of 7: (2+3) of (2+7) -> 3.
        Case("type 3, external control off", 3, 0x0003, [](KIVO_SCHEME_SETTINGS& s) {
            s.dwVideoTimeoutAc = 300, s.dwBrightnessAc = 0;
        }),
        // On: table B, level 9 scores 0 of 7: 2 of 9 -> 1.
        Case("type 3, external level 9", 3, 0x0001, [](KIVO_SCHEME_SETTINGS& s) {
            s.dwVideoTimeoutAc = 300, s.dwMonitorBrightnessEnable = 1, s.dwBrightnessAc = 9;
        }),
        // Level 10 is not in table B: 2 of 2 -> 5.
        Case("type 3, external level outside table", 3, 0x0005, [](KIVO_SCHEME_SETTINGS& s) {
            s.dwVideoTimeoutAc = 300, s.dwMonitorBrightnessEnable = 1, s.dwBrightnessAc = 10;
        }),
        // Ambient-light pairs (7,0): (0+7)/2 each, 7 of 14 -> 3.
        Case("battery, ambient-light fallback pairs", 1, 0x0003, [](KIVO_SCHEME_SETTINGS& s) {
            s.bAlsEnable = 1, s.dwBrightnessAc = 0, s.dwBrightnessDc = 0;
        }),
        // Upper 8 is not scorable: only the battery pair (1,0), 6.5 of 7 -> 5.
        Case("battery, unscorable ambient-light pair", 1, 0x0005, [](KIVO_SCHEME_SETTINGS& s) {
            s.bAlsEnable = 1, s.bAlsUpperAc = 8, s.bAlsUpperDc = 1;
        }),
        // Ambient light off: positions 0 and 7 give 7 + 0 of 14 -> 3.
        Case("battery, positions by table A", 1, 0x0003, [](KIVO_SCHEME_SETTINGS& s) {
            s.dwBrightnessAc = 0, s.dwBrightnessDc = 7;
        }),
        // Processor AC 100/100 (0 of 3), DC 50/10 (2.5 of 3): 2.5 of 6 -> 2. Processor level 5 + 1.5 of 10 -> 3.
        Case("battery, processor level in the high byte", 1, 0x0302, [](KIVO_SCHEME_SETTINGS& s) {
            s.dwMaxThrottleAc = s.dwMinThrottleAc = 100, s.dwMaxThrottleDc = 50, s.dwMinThrottleDc = 10;
        }),
        // 50/50: 2.5 of 3 -> 4; processor 1.5 of 5 -> 2.
        Case("processor 50/50", 2, 0x0204, [](KIVO_SCHEME_SETTINGS& s) { s.dwMaxThrottleAc = s.dwMinThrottleAc = 50; }),
        // 50/51 and 101/5 score nothing at all; M = 0 gives 0.
        Case("processor 50/51", 2, 0x0000, [](KIVO_SCHEME_SETTINGS& s) { s.dwMaxThrottleAc = 50, s.dwMinThrottleAc = 51; }),
        Case("processor 101/5", 2, 0x0000, [](KIVO_SCHEME_SETTINGS& s) { s.dwMaxThrottleAc = 101, s.dwMinThrottleAc = 5; }),
        Case("everything unavailable", 1, 0x0000, [](KIVO_SCHEME_SETTINGS&) {}),
        Case("machine type 4", 4, 0xF002, [](KIVO_SCHEME_SETTINGS& s) { s.dwVideoTimeoutAc = 300; }),
        Case("machine type 0", 0, 0xF002, [](KIVO_SCHEME_SETTINGS&) {}),
    };
    for (const ScoreCase& c : cases) EXPECT_EQ(KivoApiGetKivoLevel(&c.settings), c.expected) << c.what;
    EXPECT_EQ(KivoApiGetKivoLevel(nullptr), 0xF002);
}

// ------------------------------------------------------------------ fixtures below a machine root

class KivoLevelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A desktop: no battery, no supported monitors; the display supports 0, 20, ... 100 %.
        SetLevels({0, 20, 40, 60, 80, 100});
    }
    void TearDown() override {
        if (section_) CloseHandle(section_);
    }

    static void SetLevels(const std::vector<WORD>& levels) {
        kt::SetRegDword(u"Software\\QEV\\Rapton", u"BLevel", DWORD(levels.size()));
        std::vector<uint8_t> bytes(levels.size() * 2);
        std::memcpy(bytes.data(), levels.data(), bytes.size());
        kt::SetRegBinary(u"Software\\QEV\\Rapton", u"BValue", bytes);
    }
    // Makes a plan active the way a user would, by editing the registry.
    static void Activate(const GUID& plan) {
        GUID* seeded = nullptr;
        ASSERT_EQ(PowerGetActiveScheme(nullptr, &seeded), 0u);
        LocalFree(seeded);
        kt::SetRegSz(kSchemes, u"ActivePowerScheme", GuidToString(plan));
    }
    static void SetIndex(const GUID& plan, const GUID& sub, const GUID& setting, const char16_t* name, DWORD v) {
        std::u16string key = std::u16string(kSchemes) + u"\\" + GuidToString(plan) + u"\\" + GuidToString(sub) +
                             u"\\" + GuidToString(setting);
        kt::SetRegDword(key.c_str(), name, v);
    }
    static DWORD Stored() { return kt::RegDword(kPowerSettings, u"ActiveSchemeKivoLevel"); }
    static DWORD Update() {
        kt::DeleteRegValue(kPowerSettings, u"ActiveSchemeKivoLevel");
        EXPECT_TRUE(KivoApiUpdateActiveKivoLevel());
        return Stored();
    }
    // The service's side of the sibling-running flag.
    void CreateSection() {
        section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, u"Global\\MAP_TEST");
        ASSERT_NE(section_, nullptr);
    }
    ULONGLONG Flag() {
        ULONGLONG v = 0xDEAD;
        void* view = MapViewOfFile(section_, FILE_MAP_READ, 0, 0, 0);
        if (view) std::memcpy(&v, view, 8), UnmapViewOfFile(view);
        return v;
    }
    void AddBattery() {
        kt::WriteFile(root / "sys/class/power_supply/BAT0/type", "Battery\n");
        kt::WriteFile(root / "sys/class/power_supply/BAT0/present", "1\n");
    }
    static std::u16string ToolKey(const GUID& plan) { return std::u16string(kPowerSettings) + u"\\" + GuidToString(plan); }

    kt::TempRoot root;
    // A processor whose throttle settings count, whatever the machine has.
    std::optional<kt::FakeProcessor> processor{std::in_place};
    HANDLE section_ = nullptr;
};

// Seeded plans (see the store): Power saver 300/1200 s display/disk on mains, processor 100/5, 40 %;
// High performance 900/1200 s, 100/100, 100 %; Balanced 600/1200 s, sleep 1800 s, hibernate never, 100/5, 100 %.
TEST_F(KivoLevelTest, UpdateStoresTheLevelOfThePlanActiveInTheRegistry) {
    // Sleep not allowed: display 2/2, disk 0.5/1, processor 1.5/3, 40 % = position 2 -> 5/7: 9 of 13 -> 3.
    Activate(GUID_MAX_POWER_SAVINGS);
    EXPECT_EQ(Update(), 3u);
    // Display 1/2, disk 0.5/1, processor 0/3, 100 % = position 5 -> 2/7: 3.5 of 13 -> 1.
    Activate(GUID_MIN_POWER_SAVINGS);
    EXPECT_EQ(Update(), 1u);
    // Sleep and hibernation allowed: Balanced 1 + 0.5 + 1 + 0 + 1.5 + 2 = 6 of 16 -> 2.
    kt::SetRegDword(u"SYSTEM\\CurrentControlSet\\Control\\Power", u"SleepAllowed", 1);
    kt::SetRegDword(u"SYSTEM\\CurrentControlSet\\Control\\Power", u"HibernateAllowed", 1);
    Activate(GUID_TYPICAL_POWER_SAVINGS);
    EXPECT_EQ(Update(), 2u);
    // The stored value is what the library hands out.
    EXPECT_EQ(KivoApiGetActiveKivoLevel(), 2u);
}

TEST_F(KivoLevelTest, BrightnessOnAMidpointTakesTheUpperPosition) {
    // A plan with only disk (never: 0 of 1) and brightness; midpoints of 0,20,40,... are 0,10,30,50,...
    const GUID plan = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    kt::SetRegSz((std::u16string(kSchemes) + u"\\" + GuidToString(plan)).c_str(), u"FriendlyName", u"Custom");
    SetIndex(plan, GUID_DISK_SUBGROUP, GUID_DISK_POWERDOWN_TIMEOUT, u"ACSettingIndex", 0);
    Activate(plan);
    struct {
        DWORD percent, level;
    } cases[] = {
        {30, 3},   // on the midpoint: position 2 -> 5 of 7: 5 of 8 -> 3
        {29, 4},   // below it: position 1 -> 6 of 7: 6 of 8 -> 4
        {0, 4},    // position 0 -> 7 of 7: 7 of 8 -> 4
        {100, 1},  // last position 5 -> 2 of 7: 2 of 8 -> 1
    };
    for (const auto& c : cases) {
        SetIndex(plan, GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, u"ACSettingIndex", c.percent);
        EXPECT_EQ(Update(), c.level) << c.percent << " %";
    }
    // A machine without a panel: no backlight class at all is a source with no levels, so the level is
    // still rated and stored (brightness unscored, disk never: 0 of 1).
    kt::DeleteRegValue(u"Software\\QEV\\Rapton", u"BLevel");
    ASSERT_FALSE(std::filesystem::exists(root / "sys/class/backlight"));
    EXPECT_EQ(Update(), 0u);
    // The backlight class present but empty: the same.
    kt::WriteFile(root / "sys/class/backlight/.keep", "");
    EXPECT_EQ(Update(), 0u);
    // A backlight with 4 steps: 0, 25, 50, 75, 100 %; 30 % lies below the midpoint 38 -> position 1 -> 6/7.
    kt::WriteFile(root / "sys/class/backlight/intel_backlight/max_brightness", "4\n");
    SetIndex(plan, GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, u"ACSettingIndex", 30);
    EXPECT_EQ(Update(), 4u);
}

TEST_F(KivoLevelTest, IntelWithoutEnhancedSpeedStepLeavesTheProcessorOut) {
    Activate(GUID_MAX_POWER_SAVINGS);
    struct {
        const char* vendor;
        bool est;
        DWORD level;
    } cases[] = {
        {"GenuineIntel", false, 4},   // processor out: 7.5 of 10 -> 4
        {"GenuineIntel", true, 3},    // with it: 9 of 13 -> 3
        {"AuthenticAMD", false, 3},
    };
    for (const auto& c : cases) {
        processor.reset();
        processor.emplace(c.vendor, c.est);
        EXPECT_EQ(Update(), c.level) << c.vendor << " est " << c.est;
    }
}

TEST_F(KivoLevelTest, PowerModeToolValuesOnADesktopWithSupportedMonitors) {
    Activate(GUID_MAX_POWER_SAVINGS);
    kt::SetRegSz(u"Software\\QEV\\Rapton\\SupportMonitor\\MODEL-X", u"MonitorInfo", u"Display X");
    const std::u16string tool = ToolKey(GUID_MAX_POWER_SAVINGS);
    // Timeouts and processor: 4 of 6 on mains.
    // Tool not running: external control counts as off, 3 of 7: 7 of 13 -> 3.
    kt::SetRegDword(tool.c_str(), u"BrightnessMonitorEnable", 1);
    kt::SetRegDword(tool.c_str(), u"BrightnessMonitor", 0);
    kt::SetRegSz(kPowerSettings, u"MonitorName1", u"Display X");
    EXPECT_EQ(Update(), 3u);

    // The tool starts (the section exists while the service runs) and recomputes on the way.
    CreateSection();
    kt::DeleteRegValue(kPowerSettings, u"ActiveSchemeKivoLevel");
    EXPECT_TRUE(KivoApiInitializeApp());
    EXPECT_EQ(Flag(), 1u);
    // Level 0 by table B is 7 of 7: 11 of 13 -> 4.
    EXPECT_EQ(Stored(), 4u);
    // Level 9 is 0 of 7: 4 of 13 -> 2.
    kt::SetRegDword(tool.c_str(), u"BrightnessMonitor", 9);
    EXPECT_EQ(Update(), 2u);
    // No monitor connected: both values 0, control off: 3.
    kt::SetRegSz(kPowerSettings, u"MonitorName1", u"");
    EXPECT_EQ(Update(), 3u);

    EXPECT_TRUE(KivoApiFinalizeApp());
    EXPECT_EQ(Flag(), 0u);
}

TEST_F(KivoLevelTest, AmbientLightValuesOnABattery) {
    AddBattery();
    Activate(GUID_MAX_POWER_SAVINGS);
    CreateSection();
    ASSERT_TRUE(KivoApiInitializeApp());
    const std::u16string tool = ToolKey(GUID_MAX_POWER_SAVINGS);
    // Timeouts and processor on both sources: 8.5 of 12.
    struct {
        std::vector<uint8_t> alsbc;
        DWORD level;
    } cases[] = {
        {{1, 1, 0, 1, 0}, 4},   // pairs (1,0): 6.5 + 6.5 -> 21.5 of 26 -> 4
        {{1, 3, 5, 0, 0}, 3},   // lower not below upper, upper 0: both (7,0) -> 3.5 + 3.5 -> 15.5 of 26 -> 3
        {{1, 7, 7, 1, 0}, 4},   // lower above 6: (7,0) on mains -> 3.5 + 6.5 -> 18.5 of 26 -> 4
        {{1, 1, 1, 7, 6}, 2},   // lower equal to upper: (7,0) on mains; (7,6) on battery -> 3.5 + 0.5 -> 12.5 of 26 -> 2
        {{1, 1, 0, 1}, 4},      // not five bytes: defaults, ambient light off, 40 % = position 2 twice -> 4
    };
    for (const auto& c : cases) {
        kt::SetRegBinary(tool.c_str(), u"ALSBC", c.alsbc);
        EXPECT_EQ(Update(), c.level) << int(c.alsbc[1]) << "," << int(c.alsbc[2]);
    }
    KivoApiFinalizeApp();
}

TEST_F(KivoLevelTest, ActiveLevelIsReturnedAsStoredElseTheToolsIndicator) {
    kt::SetRegDword(kPowerSettings, u"ActiveSchemeKivoLevel", 0x1234);
    EXPECT_EQ(KivoApiGetActiveKivoLevel(), 0x1234u);
    kt::DeleteRegValue(kPowerSettings, u"ActiveSchemeKivoLevel");

    EXPECT_EQ(KivoApiGetActiveKivoLevel(), KIVOLEVEL_UNKNOWN);   // no indicator key
    const std::u16string tool = ToolKey(GUID_TYPICAL_POWER_SAVINGS);
    struct {
        std::vector<uint8_t> bytes;
        DWORD expected;
    } cases[] = {
        {{4, 0, 5, 0}, 4},                 // low 16 bits
        {{}, KIVOLEVEL_NOT_SET},           // present but empty
        {{4, 0}, KIVOLEVEL_UNKNOWN},       // other length
    };
    for (const auto& c : cases) {
        kt::SetRegBinary(tool.c_str(), u"Indicator", c.bytes);
        EXPECT_EQ(KivoApiGetActiveKivoLevel(), c.expected) << c.bytes.size();
    }
}

// ------------------------------------------------------------------ other processes

kt::ProcResult Double(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {kt::Program("kivo_rapton_double")};
    argv.insert(argv.end(), args.begin(), args.end());
    kt::RunOptions opt;
    opt.env = env;
    return kt::Run(argv, opt);
}

TEST_F(KivoLevelTest, OlderVersionsUseTheNumberedSchemes) {
    const std::vector<std::string> xp = {"KIVO_WINVER=5.1"};
    kt::ProcResult r = Double({"get-active"}, xp);
    EXPECT_EQ(r.out, "get-active=0xf003\n");

    // Portable/Laptop on a desktop, sleep and hibernation allowed: display 900 (1/2), disk 1800 (0.5/1),
    // sleep after 1200 (1/2), hibernate after 10800 + 1200 (0/1), adaptive throttling 100/5 (1.5/3),
    // brightness unknown: 4 of 9 -> 2.
    kt::SetRegDword(u"SYSTEM\\CurrentControlSet\\Control\\Power", u"SleepAllowed", 1);
    kt::SetRegDword(u"SYSTEM\\CurrentControlSet\\Control\\Power", u"HibernateAllowed", 1);
    r = Double({"update", "get-active"}, xp);
    EXPECT_EQ(r.status, 0) << r.out;
    kt::SetRegSz(u"Control Panel\\PowerCfg", u"CurrentPowerPolicy", u"1", HKEY_CURRENT_USER);
    r = Double({"update", "get-active"}, xp);
    EXPECT_EQ(r.out, "update=1\nget-active=0x2\n");

    // The tool runs and keeps LCDBC position 0 on mains (7 of 7): 11 of 16 -> 3.
    CreateSection();
    r = Double({"--LCDBC=0x00000003", "start", "get-active"}, xp);
    EXPECT_EQ(r.out, "start=1\nget-active=0x3\n");
    EXPECT_EQ(Flag(), 1u);
}

TEST_F(KivoLevelTest, RecomputeWaitsForTheUpdateMutexAtMostFiveSecondsAcrossProcesses) {
    Activate(GUID_MAX_POWER_SAVINGS);
    kt::SetRegDword(kPowerSettings, u"ActiveSchemeKivoLevel", 77);
    kt::Child holder;
    ASSERT_TRUE(holder.Start({kt::Program("kivo_rapton_double"), "hold-mutex"}));
    ASSERT_TRUE(holder.WaitForOutput("hold-mutex=held"));

    EXPECT_FALSE(KivoApiUpdateActiveKivoLevel());
    EXPECT_EQ(Stored(), 77u);

    // Released while (or before) this process waits: the recompute goes ahead.
    std::thread release([&] { holder.Signal(SIGTERM); });
    EXPECT_TRUE(KivoApiUpdateActiveKivoLevel());
    release.join();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(Stored(), 3u);
}

TEST_F(KivoLevelTest, ToolStartWithoutTheServiceAndTheMonitorReadBackWithoutSupportedMonitors) {
    EXPECT_FALSE(KivoApiRegisterCallback(nullptr, this));
    EXPECT_TRUE(KivoApiRegisterCallback([](DWORD, void*) -> DWORD { return 0; }, this));
    EXPECT_TRUE(KivoApiUnregisterCallback());

    // The service's section is missing: the tool's start reports it, and the level is still computed.
    Activate(GUID_MAX_POWER_SAVINGS);
    kt::DeleteRegValue(kPowerSettings, u"ActiveSchemeKivoLevel");
    EXPECT_FALSE(KivoApiInitializeApp());
    EXPECT_EQ(Stored(), 3u);
    EXPECT_FALSE(KivoApiFinalizeApp());

    // No supported-monitor list: the read-back answers from the state only.
    KIVO_MONITOR_INFO info;
    std::memset(&info, 0xAB, sizeof(info));
    EXPECT_EQ(KivoApiGetCurrentMonitorInfo(&info), KIVOLEVEL_NO_SUPPORTED_MONITOR);
    EXPECT_EQ(info.Monitor[0].dwBLevel, 0xABABABABu);
}

}  // namespace
