// The monitoring service's controller: its configuration, the reduction watt, waiting for a service, its
// strings, and the Kivo-level adapter's monitor power table.
#include <gtest/gtest.h>

#include <chrono>

#include <cstring>

#include "KivoLevel.h"
#include "KivoLevelAdapter.h"
#include "Resource.h"
#include "ServiceCtrl.h"
#include "kivo/ServiceWait.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::testing::SetRegDword;
using kivo::testing::TempRoot;

// With no Interval value the controller uses 5000 ms; a configured value inside the accepted range
// is taken unchanged.
TEST(ServiceCtrl, IntervalFromTheRegistryOrDefault) {
    TempRoot root;
    {
        CServiceCtrl ctrl;
        EXPECT_EQ(0u, ctrl.InitializeEx());   // no key: the default
        EXPECT_EQ(5000u, ctrl.GetTimerInterval());
        ctrl.FinalizeEx();
    }
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DevInfo", u"Interval", 250);
    CServiceCtrl ctrl;
    EXPECT_EQ(0u, ctrl.InitializeEx());
    EXPECT_EQ(250u, ctrl.GetTimerInterval());
    ctrl.FinalizeEx();
}

// Interval values the service cannot keep are clamped (0 refused: the default), and the store is
// opened with the interval in use.
TEST(ServiceCtrl, TheIntervalInUseIsTheCheckedOne) {
    // The accepted range is 100 to 3600000 ms. 1 and 99 rise to 100, and 3600001, 0x80000000 and
    // 0xFFFFFFFF all fall to 3600000, so the value is compared as unsigned. Only 0 gives the 5000
    // default.
    struct Case {
        DWORD configured, used;
    } cases[] = {{0, 5000}, {1, 100}, {99, 100}, {100, 100}, {200, 200}, {3600000, 3600000},
                 {3600001, 3600000}, {0x80000000u, 3600000}, {0xFFFFFFFFu, 3600000}};
    for (const Case& c : cases) {
        TempRoot root;
        SetRegDword(u"Software\\QEV\\KIVOViewer\\DevInfo", u"Interval", c.configured);
        CServiceCtrl ctrl;
        EXPECT_EQ(0u, ctrl.InitializeEx()) << c.configured;
        EXPECT_EQ(c.used, ctrl.GetTimerInterval()) << c.configured;
        ctrl.FinalizeEx();
    }
}

// The reduction watt a record earns from the configuration and the active plan's name.
TEST(ServiceCtrl, ReductionWattByPlanAndModel) {
    const char16_t* kKey = u"Software\\QEV\\KIVOViewer";
    // CnrFlag 0 earns nothing. Otherwise the active plan name is compared, case-sensitively, with
    // ReductionWattPlanName for 3000 (falling back to KIVO when that name is unset or empty) and
    // with ReductionWattPlanName2 for the ReductionWatt2 value, 4500. An empty active plan does
    // not match an unset second name.
    struct Case {
        const char* what;
        DWORD cnr;
        const char16_t* name1;   // null: not configured
        const char16_t* name2;
        const char16_t* plan;
        DWORD expected;
    } cases[] = {
        {"commercial PC", 0, nullptr, nullptr, u"KIVO", 0},
        {"consumer, default plan name", 1, nullptr, nullptr, u"KIVO", 3000},
        {"consumer, empty name falls back to the default", 1, u"", nullptr, u"KIVO", 3000},
        {"consumer, second plan active", 1, u"Eco", u"Super Eco", u"Super Eco", 4500},
        {"consumer, first plan configured", 1, u"Eco", u"Super Eco", u"Eco", 3000},
        {"consumer, case differs", 1, nullptr, nullptr, u"kivo", 0},
        {"consumer, other plan", 1, u"Eco", u"Super Eco", u"Balanced", 0},
        {"consumer, no second plan: an empty plan earns nothing", 1, u"Eco", nullptr, u"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        SetRegDword(kKey, u"CnrFlag", c.cnr);
        // ReductionWatt2 is set in every case, so whether 4500 shows depends only on the names.
        SetRegDword(kKey, u"ReductionWatt2", 4500);
        if (c.name1) kivo::testing::SetRegSz(kKey, u"ReductionWattPlanName", c.name1);
        if (c.name2) kivo::testing::SetRegSz(kKey, u"ReductionWattPlanName2", c.name2);
        CServiceCtrl ctrl;
        ASSERT_EQ(0u, ctrl.InitializeEx());
        // The plan name is written into the log record directly, so no plan store is needed;
        // SetReductionWatt must decide from that record alone.
        ctrl.LogEx().Set_PowerPlan(c.plan);
        ctrl.SetReductionWatt();
        KivoLogData data{};
        ctrl.LogEx().Get(&data);
        EXPECT_EQ(c.expected, data.dwReductionWatt);
        ctrl.FinalizeEx();
    }
}

// A fake library: the monitor information and the level it reports.
KIVO_MONITOR_INFO g_Monitors;
DWORD g_dwMonitorError = 0;
DWORD g_dwLevel = 3;
// Fake library table: the first two entries return TRUE, the registration entry accepts any
// callback, the level entry returns g_dwLevel, and the monitor query copies g_Monitors only when
// g_dwMonitorError is 0, returning that error either way.
CKivoLevel::Api FakeApi() {
    return CKivoLevel::Api{
        [] { return BOOL(TRUE); }, [] { return BOOL(TRUE); },
        [](DWORD (*)(DWORD, void*), void*) { return BOOL(TRUE); }, [] { return g_dwLevel; },
        [](void* p) {
            // Copying only on success lets a case check that a library error leaves the caller's
            // buffer untouched.
            if (g_dwMonitorError == 0) std::memcpy(p, &g_Monitors, sizeof g_Monitors);
            return g_dwMonitorError;
        }};
}
DWORD Notify(DWORD, void*) { return 1; }

// Clears the slot first, so the copied name ends at the cleared zeros. The name must fit the
// field, since the copy does not check its length.
void SetMonitor(int i, const char16_t* name, DWORD level) {
    std::memset(&g_Monitors.Monitor[i], 0, sizeof g_Monitors.Monitor[i]);
    for (int k = 0; name[k]; ++k) g_Monitors.Monitor[i].szMonitorName[k] = name[k];
    g_Monitors.Monitor[i].dwBLevel = level;
}

// The cases show these lookup rules. A monitor name matches a DspInfo key it starts with, so
// XY-2410W finds XY-24. State 2 reads Watt_Level for level + 1, state 1 reads Watt_Level00, and
// state 0 reads nothing. The reported level is (level + 1) × 10, so level 4 gives 50 and
// Watt_Level05 = 21000. A level above 9 reports 110 with no watts, and the watts of two monitors
// add up, 21000 + 30000 = 51000.
TEST(KivoLevelAdapter, MonitorPowerTable) {
    TempRoot root;
    const char16_t* kTable = u"Software\\QEV\\KIVOViewer\\DspInfo\\XY-24";
    SetRegDword(kTable, u"Watt_Level05", 21000);
    SetRegDword(kTable, u"Watt_Level00", 500);
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DspInfo\\ZW-27", u"Watt_Level03", 30000);
    int self = 0;
    CKivoLevel adapter(FakeApi());
    EXT_DSP_INFO info{};
    // Before Initialize the adapter answers not ready.
    EXPECT_EQ(ERROR_NOT_READY, adapter.GetExtDspInfo(&info, 2));
    ASSERT_EQ(0u, adapter.Initialize(Notify, &self));

    struct Case {
        const char* what;
        const char16_t* name1;
        DWORD level1;
        const char16_t* name2;   // empty: one monitor
        DWORD level2;
        DWORD state;
        DWORD watts, out1, out2;
    } cases[] = {
        {"on at level 4", u"XY-2410W", 4, u"", 0, 2, 21000, 50, 0},
        {"off", u"XY-2410W", 4, u"", 0, 1, 500, 50, 0},
        {"state unknown: names and levels only", u"XY-2410W", 4, u"", 0, 0, 0, 50, 0},
        {"level code: no lookup, level 0", u"XY-2410W", KIVOLEVEL_BLEVEL_NONE, u"", 0, 2, 0, 0, 0},
        {"level above 9: no value", u"XY-2410W", 10, u"", 0, 2, 0, 110, 0},
        {"two monitors, only the second in the table", u"AB-19", 4, u"ZW-2700", 2, 2, 30000, 50, 30},
        {"two monitors, both found", u"XY-2410W", 4, u"ZW-2700", 2, 2, 51000, 50, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetMonitor(0, c.name1, c.level1);
        SetMonitor(1, c.name2, c.level2);
        // Filling with 0xAB exposes any field the call leaves unwritten.
        std::memset(&info, 0xAB, sizeof info);
        ASSERT_EQ(0u, adapter.GetExtDspInfo(&info, c.state));
        EXPECT_EQ(c.watts, info.dwMonWatt);
        EXPECT_EQ(std::u16string(c.name1), std::u16string(info.szName1));
        EXPECT_EQ(c.out1, info.dwLevel1);
        EXPECT_EQ(std::u16string(c.name2), std::u16string(info.szName2));
        EXPECT_EQ(c.out2, info.dwLevel2);
    }
    // No monitor: all zero. A library error leaves the output untouched.
    SetMonitor(0, u"", 0);
    SetMonitor(1, u"", 0);
    ASSERT_EQ(0u, adapter.GetExtDspInfo(&info, 2));
    EXPECT_EQ(0u, info.dwMonWatt);
    EXPECT_EQ(0u, info.dwLevel1);
    g_dwMonitorError = 31;
    info.dwMonWatt = 777;
    // The library's error code comes back unchanged, and the output is not written.
    EXPECT_EQ(31u, adapter.GetExtDspInfo(&info, 2));
    EXPECT_EQ(777u, info.dwMonWatt);
    g_dwMonitorError = 0;
}

// Library level codes become errors and leave the caller's level untouched, while a plain level
// such as 3 passes through. Before Initialize, and with a null argument, the adapter refuses.
TEST(KivoLevelAdapter, LevelCodesBecomeErrors) {
    TempRoot root;
    int self = 0;
    CKivoLevel adapter(FakeApi());
    DWORD level = 9;
    EXPECT_EQ(ERROR_NOT_READY, adapter.GetKIVOLevel(&level));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, adapter.Initialize(nullptr, &self));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, adapter.Initialize(Notify, nullptr));
    ASSERT_EQ(0u, adapter.Initialize(Notify, &self));
    const struct {
        DWORD lib, ret, level;
    } cases[] = {{3, 0, 3}, {KIVOLEVEL_NOT_SET, ERROR_UNKNOWN_PROPERTY, 9}, {KIVOLEVEL_UNKNOWN, ERROR_READ_FAULT, 9},
                 {KIVOLEVEL_NOT_SUPPORTED, ERROR_NOT_SUPPORTED, 9}};
    for (const auto& c : cases) {
        g_dwLevel = c.lib;
        level = 9;
        EXPECT_EQ(c.ret, adapter.GetKIVOLevel(&level)) << c.lib;
        EXPECT_EQ(c.level, level) << c.lib;
    }
    g_dwLevel = 3;

    // A library that does not start: an error, or, optional, a success that leaves the adapter unready.
    CKivoLevel::Api failing = FakeApi();
    // Only this entry fails; every other entry stays the working fake.
    failing.initializeSrv = [] { return BOOL(FALSE); };
    CKivoLevel strict(failing);
    // By default a failed library start makes Initialize fail. With the second constructor
    // argument true, Initialize succeeds but the adapter stays unready.
    EXPECT_EQ(1u, strict.Initialize(Notify, &self));
    CKivoLevel optional(failing, true);
    EXPECT_EQ(0u, optional.Initialize(Notify, &self));
    EXPECT_EQ(ERROR_NOT_READY, optional.GetKIVOLevel(&level));
}

// With a wait of 0, a running service returns at once. A missing service fails immediately, and a
// stopped service is waited on until the limit passes.
TEST(ServiceCtrl, WaitForService) {
    TempRoot root;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, WaitForService(nullptr, 0));
    EXPECT_EQ(0u, WaitForService(u"winmgmt", 0));   // always running
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, WaitForService(u"nosuch", 1000));

    // A service that never starts: time-out after the limit.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // A demand-start service that nobody starts stays stopped, so the wait can end only by
    // time-out.
    SC_HANDLE h = CreateServiceW(scm, u"idle", u"idle", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"/bin/true", nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(nullptr, h);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ERROR_TIMEOUT, WaitForService(u"idle", 1200));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The wait must last the full 1200 ms before it gives up.
    EXPECT_GE(waited, 1.2);
    CloseServiceHandle(h);
    CloseServiceHandle(scm);
}

TEST(ServiceResources, Strings) {
    WCHAR buf[1024];
    // LoadResString returns the number of characters copied, without the terminator. A buffer of 4
    // holds three characters plus the terminator, and an unknown id gives 0 and an empty string.
    EXPECT_EQ(10, LoadResString(IDS_SERVICE_DISPLAYNAME, buf, 1024));
    EXPECT_EQ(u"KIVOViewer", std::u16string(buf));
    EXPECT_GT(LoadResString(IDS_SERVICE_DESCRIPTION, buf, 1024), 0);
    EXPECT_EQ(u"このコンピューターの消費電力の測定をおこないます。", std::u16string(buf));
    EXPECT_EQ(4, LoadResString(IDS_REDUCTION_PLAN_NAME, buf, 1024));
    EXPECT_EQ(u"KIVO", std::u16string(buf));
    EXPECT_EQ(3, LoadResString(IDS_SERVICE_DISPLAYNAME, buf, 4));   // cut to the buffer
    EXPECT_EQ(u"KIV", std::u16string(buf));
    EXPECT_EQ(0, LoadResString(999, buf, 1024));
    EXPECT_EQ(u"", std::u16string(buf));
}

}  // namespace
