// CBattery and CAslBattery over fake power-supply trees.
#include <gtest/gtest.h>

#include "kivo/Battery.h"
#include "kivo/platform/clock.h"
#include "kivo/testing/testing.h"

using kivo::testing::TempRoot;
using kivo::testing::WriteAttributes;

namespace {
// Writes a fake power supply's attribute files under sys/class/power_supply in the temporary root,
// always typed as a battery.
void Battery(const TempRoot& root, const std::string& name, std::vector<std::pair<std::string, std::string>> attrs) {
    attrs.push_back({"type", "Battery"});
    WriteAttributes(root / ("sys/class/power_supply/" + name), attrs);
}
}  // namespace

TEST(Battery, CountsPathsAndPresence) {
    TempRoot root;
    Battery(root, "BAT0", {{"energy_now", "1000000"}});
    Battery(root, "BAT1", {{"present", "0"}});                 // bay empty
    Battery(root, "BAT2", {{"energy_now", "5000000"}});        // a third: ignored
    CBattery b;
    DWORD n = 0;
    // Before Initialize every query answers ERROR_NOT_READY.
    EXPECT_EQ(ERROR_NOT_READY, b.GetAttachableBatteryCount(&n));
    ASSERT_EQ(0u, b.Initialize());
    ASSERT_EQ(0u, b.GetAttachableBatteryCount(&n));
    // Three supplies exist but only two are counted, and the one whose bay is empty still counts
    // as attachable.
    EXPECT_EQ(2u, n);
    EXPECT_EQ(std::u16string(u"\\\\?\\power_supply#BAT1"), b.GetPath(1));
    ASSERT_EQ(0u, b.GetAttachedBatteryCount(&n));
    // Only BAT0 is attached, because BAT1 reports present as 0.
    EXPECT_EQ(1u, n);
    BOOL notebook = FALSE;
    ASSERT_EQ(0u, b.IsNotebookPC(&notebook));
    EXPECT_TRUE(notebook);
    DWORD cap = 0;
    ASSERT_EQ(0u, b.GetCurrentCapacity(0, &cap));
    // energy_now 1000000 is read back as 1000, divided by 1000.
    EXPECT_EQ(1000u, cap);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, b.GetCurrentCapacity(1, &cap));   // no tag: the driver's error
    KIVO_BATTERY_INFO info;
    // Index 2 lies past the two counted batteries.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, b.GetSelectBatteryInfo(2, &info, BATTINFO_STATUS));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, b.GetCurrentCapacity(0, nullptr));
    ASSERT_EQ(0u, b.GetSelectBatteryInfo(0, &info, BATTINFO_NAME | BATTINFO_INFORMATION | BATTINFO_STATUS));
    EXPECT_EQ(std::u16string(u"BAT0"), info.name);   // no model name: the supply's name
    b.Finalize();
    // After Finalize the object refuses queries again, as before Initialize.
    EXPECT_EQ(ERROR_NOT_READY, b.IsNotebookPC(&notebook));
}

TEST(Battery, DesktopHasNoBatteries) {
    TempRoot root;
    WriteAttributes(root / "sys/class/power_supply/hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}});
    CBattery b;
    ASSERT_EQ(0u, b.Initialize());
    // Both outputs start at the opposite value, so the test proves each one was written.
    DWORD n = 9;
    ASSERT_EQ(0u, b.GetAttachedBatteryCount(&n));
    EXPECT_EQ(0u, n);
    BOOL notebook = TRUE;
    ASSERT_EQ(0u, b.IsNotebookPC(&notebook));
    EXPECT_FALSE(notebook);
}

TEST(Battery, UntrustworthyPowerStatusIsAskedAgain) {
    TempRoot root;
    Battery(root, "BAT0", {{"present", "0"}});   // enumerated, but the system sees no battery: flag 128
    WriteAttributes(root / "sys/class/power_supply/AC", {{"type", "Mains"}, {"online", "1"}});
    CBattery b;
    ASSERT_EQ(0u, b.Initialize());
    SYSTEM_POWER_STATUS s{};
    DWORD t0 = GetTickCount();
    // Asking for a retry makes the call query twice, at least 500 ms apart.
    ASSERT_EQ(0u, b.GetSystemPowerStatus(&s, 1));
    EXPECT_GE(GetTickCount() - t0, 500u);   // the second attempt after 500 ms
    EXPECT_EQ(128, s.BatteryFlag);          // whatever it says then is returned
    EXPECT_EQ(1, s.ACLineStatus);
    t0 = GetTickCount();
    ASSERT_EQ(0u, b.GetSystemPowerStatus(&s, 0));   // no retry asked
    EXPECT_LT(GetTickCount() - t0, 500u);
}

TEST(AslBattery, FilterAndStateWord) {
    TempRoot root;
    Battery(root, "BAT0", {{"energy_now", "1000000"}});
    CAslBattery b;
    ASSERT_EQ(0u, b.Initialize());
    EXPECT_FALSE(b.IsValidDriver());   // absent by default
    DWORD word = 0;
    // 0x80004005 and 0x80004003 are the COM codes E_FAIL and E_POINTER.
    EXPECT_EQ(0x80004005u, b.AslMethodPSTS(0, &word));   // no filter: the code fails
    EXPECT_EQ(0x80004003u, b.AslMethodPSTS(0, nullptr));
    // Setting the filter list and the state word under the simulator key makes the driver valid.
    // The stored word is then returned unchanged.
    kivo::testing::SetRegMultiSz(u"Software\\QEV\\KIVOViewer\\DevInfo\\Simulator\\BatteryFilter", u"UpperFilters",
                                 {u"QevBatt"});
    kivo::testing::SetRegDword(u"Software\\QEV\\KIVOViewer\\DevInfo\\Simulator\\BatteryFilter", u"PowerState",
                               0x12340002);
    EXPECT_TRUE(b.IsValidDriver());
    ASSERT_EQ(0u, b.AslMethodPSTS(0, &word));
    EXPECT_EQ(0x12340002u, word);
    // Only BAT0 exists, so index 1 fails.
    EXPECT_EQ(0x80004005u, b.AslMethodPSTS(1, &word));   // no second battery
}
