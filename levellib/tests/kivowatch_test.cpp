// The library's background side through its exports: the level notifier's codes, the scheme watchers
// following a plan switch made by another process, the notification window's monitor-update requests
// (delay timer, resume, sibling tool running), the monitor collection against a simulated DDC/CI
// provider, and finalising.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KivoLevel.h"
#include "kivo/platform/monitor.h"
#include "kivo/platform/powerscheme.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/service.h"
#include "kivo/platform/session.h"
#include "kivo/platform/sync.h"
#include "kivo/testing/testing.h"

namespace kt = kivo::testing;
using Clock = std::chrono::steady_clock;

namespace {

const char16_t* kRapton = u"Software\\QEV\\Rapton";
const char16_t* kPowerSettings = u"Software\\QEV\\Rapton\\PowerSettings";
const char16_t* kSupport = u"Software\\QEV\\Rapton\\SupportMonitor";

// Callback codes as they arrive, with the time of each.
struct Calls {
    std::mutex lock;
    std::vector<DWORD> codes;
    std::vector<Clock::time_point> times;

    static DWORD Record(DWORD code, void* context) {
        auto* self = static_cast<Calls*>(context);
        std::lock_guard<std::mutex> g(self->lock);
        self->codes.push_back(code);
        self->times.push_back(Clock::now());
        return 0;
    }
    std::vector<DWORD> Codes() {
        std::lock_guard<std::mutex> g(lock);
        return codes;
    }
    size_t Count(DWORD code) {
        std::lock_guard<std::mutex> g(lock);
        return size_t(std::count(codes.begin(), codes.end(), code));
    }
};

// Ids of this process's threads that carry the names the library gives its threads. Helper threads
// the platform starts from them on first use inherit the name; callers compare against a snapshot.
std::set<std::string> LibraryThreads() {
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' &&
                kt::ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm").rfind("KivoLevel", 0) == 0)
                ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

size_t NewThreads(const std::set<std::string>& before) {
    size_t n = 0;
    for (const std::string& id : LibraryThreads()) n += before.count(id) == 0;
    return n;
}

class KivoWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The display supports 0, 20, ... 100 %.
        kt::SetRegDword(kRapton, u"BLevel", 6);
        std::vector<uint8_t> bytes = {0, 0, 20, 0, 40, 0, 60, 0, 80, 0, 100, 0};
        kt::SetRegBinary(kRapton, u"BValue", bytes);
        // The power-mode tool's installation makes the key; a watcher whose key is missing ends at once.
        kt::SetRegDword(kPowerSettings, u"Installed", 1);
        KivoApiRegisterCallback(&Calls::Record, &calls);
    }
    void TearDown() override {
        KivoApiFinalizeSrv();
        KivoApiFinalizeWatchActiveScheme();
        KivoApiUnregisterCallback();
    }
    static DWORD Stored() { return kt::RegDword(kPowerSettings, u"ActiveSchemeKivoLevel"); }
    // A supported model, with or without a display name.
    static void Support(const std::u16string& model, const std::u16string& name) {
        std::u16string key = std::u16string(kSupport) + u"\\" + model;
        if (name.empty())
            kt::SetRegDword(key.c_str(), u"Other", 0);
        else
            kt::SetRegSz(key.c_str(), u"MonitorInfo", name);
    }

    kt::TempRoot root;
    kt::FakeProcessor processor;   // one whose throttle settings count, whatever the machine has
    Calls calls;
};

// ------------------------------------------------------------------ level notifier

TEST_F(KivoWatchTest, LevelNotifierTellsALevelChangeFromAnyOtherChange) {
    ASSERT_TRUE(KivoApiInitializeSrv());
    struct Step {
        const char* what;
        void (*change)();
        DWORD code;
    };
    const Step steps[] = {
        {"first readable level after the start", [] { kt::SetRegDword(kPowerSettings, u"ActiveSchemeKivoLevel", 2); },
         KIVOLEVEL_LEVEL_CHANGE},
        {"another value, level unchanged", [] { kt::SetRegSz(kPowerSettings, u"MonitorName1", u"X"); },
         KIVOLEVEL_MONITOR_CHANGE},
        {"level rewritten with the same value", [] { kt::SetRegDword(kPowerSettings, u"ActiveSchemeKivoLevel", 2); },
         KIVOLEVEL_MONITOR_CHANGE},
        {"stored level changed", [] { kt::SetRegDword(kPowerSettings, u"ActiveSchemeKivoLevel", 4); },
         KIVOLEVEL_LEVEL_CHANGE},
        {"level deleted", [] { kt::DeleteRegValue(kPowerSettings, u"ActiveSchemeKivoLevel"); }, KIVOLEVEL_MONITOR_CHANGE},
        {"level back after deletion", [] { kt::SetRegDword(kPowerSettings, u"ActiveSchemeKivoLevel", 4); },
         KIVOLEVEL_MONITOR_CHANGE},
    };
    size_t n = 0;
    for (const Step& s : steps) {
        s.change();
        ++n;
        ASSERT_TRUE(kt::WaitUntil([&] { return calls.Codes().size() >= n; })) << s.what;
        EXPECT_EQ(calls.Codes()[n - 1], s.code) << s.what;
    }
    // Sub-keys are not watched.
    kt::SetRegDword((std::u16string(kPowerSettings) + u"\\Sub").c_str(), u"V", 1);
    kt::SetRegSz(kPowerSettings, u"MonitorName2", u"Y");
    ASSERT_TRUE(kt::WaitUntil([&] { return calls.Codes().size() >= n + 1; }));
    EXPECT_EQ(calls.Codes().size(), n + 1);
}

// A change made while the notifier handles the previous one (here: from inside the callback) is told as
// one more change, not missed.
TEST_F(KivoWatchTest, AChangeWhileTheNotifierCallsBackIsNotMissed) {
    struct Context {
        Calls calls;
        std::atomic<bool> changed{false};
    } ctx;
    KivoApiRegisterCallback(
        [](DWORD code, void* p) -> DWORD {
            auto* c = static_cast<Context*>(p);
            if (!c->changed.exchange(true)) kt::SetRegSz(kPowerSettings, u"MonitorName1", u"during the callback");
            return Calls::Record(code, &c->calls);
        },
        &ctx);
    ASSERT_TRUE(KivoApiInitializeSrv());
    kt::SetRegDword(kPowerSettings, u"ActiveSchemeKivoLevel", 2);
    ASSERT_TRUE(kt::WaitUntil([&] { return ctx.calls.Codes().size() >= 2; }, 5000)) << ctx.calls.Codes().size();
    EXPECT_EQ(ctx.calls.Codes(), (std::vector<DWORD>{KIVOLEVEL_LEVEL_CHANGE, KIVOLEVEL_MONITOR_CHANGE}));
}

TEST_F(KivoWatchTest, FinalisingTwiceIsHarmlessAndEndsEveryThread) {
    // A first round lets the platform start its lasting helpers.
    ASSERT_TRUE(KivoApiInitializeSrv());
    ASSERT_TRUE(KivoApiInitializeWatchActiveScheme());
    KivoApiFinalizeSrv();
    KivoApiFinalizeWatchActiveScheme();
    const std::set<std::string> lasting = LibraryThreads();

    ASSERT_TRUE(KivoApiInitializeSrv());
    ASSERT_TRUE(KivoApiInitializeWatchActiveScheme());
    // Window, level notifier, scheme-store and sibling-settings watchers.
    EXPECT_EQ(NewThreads(lasting), 4u);
    EXPECT_NE(FindWindowW(u"KivoLevelClass", u"KivoLevelTitle"), nullptr);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(KivoApiFinalizeSrv());
        EXPECT_TRUE(KivoApiFinalizeWatchActiveScheme());
    }
    EXPECT_TRUE(kt::WaitUntil([&] { return NewThreads(lasting) == 0; })) << NewThreads(lasting);
    EXPECT_EQ(FindWindowW(u"KivoLevelClass", u"KivoLevelTitle"), nullptr);
    // Nothing is watching any more.
    const size_t before = calls.Codes().size();
    kt::SetRegDword(kPowerSettings, u"ActiveSchemeKivoLevel", 1);
    EXPECT_FALSE(kt::WaitUntil([&] { return calls.Codes().size() > before; }, 300));
    EXPECT_EQ(Stored(), 1u);   // and no watcher rated it again
}

// ------------------------------------------------------------------ scheme watchers

TEST_F(KivoWatchTest, APlanSwitchByAnotherProcessIsRatedAndReported) {
    ASSERT_TRUE(KivoApiInitializeSrv());
    // Power saver on a desktop without sleep: 9 of 13 -> 3 (computed once by the start).
    kt::ProcResult r = kt::Run({kt::Program("kivopowercfg"), "setactive", "a1841308-3541-4fab-bc81-f71556f20b4a"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(KivoApiInitializeWatchActiveScheme());
    EXPECT_EQ(Stored(), 3u);
    ASSERT_TRUE(kt::WaitUntil([&] { return calls.Count(KIVOLEVEL_LEVEL_CHANGE) == 1; }));

    // A change of the tool's own settings is rated again too.
    kt::DeleteRegValue(kPowerSettings, u"ActiveSchemeKivoLevel");
    ASSERT_TRUE(kt::WaitUntil([&] { return Stored() == 3u; }));

    // High performance: 3.5 of 13 -> 1, stored by the watcher and reported by the notifier.
    auto before = Clock::now();
    r = kt::Run({kt::Program("kivopowercfg"), "setactive", "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(kt::WaitUntil([&] { return Stored() == 1u; }));
    ASSERT_TRUE(kt::WaitUntil([&] { return calls.Count(KIVOLEVEL_LEVEL_CHANGE) == 2; }));
    RecordProperty("switch_to_stored_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count()));
}

// The service side and the scheme watch start and finish independently; finishing one must leave
// the other's entry points in place (the watcher once called a cleared one and crashed).
TEST_F(KivoWatchTest, FinishingTheServiceSideLeavesTheSchemeWatchRating) {
    kt::ProcResult r = kt::Run({kt::Program("kivopowercfg"), "setactive", "a1841308-3541-4fab-bc81-f71556f20b4a"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(KivoApiInitializeWatchActiveScheme());
    EXPECT_EQ(Stored(), 3u);
    ASSERT_TRUE(KivoApiInitializeSrv());
    ASSERT_TRUE(KivoApiFinalizeSrv());
    r = kt::Run({kt::Program("kivopowercfg"), "setactive", "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(kt::WaitUntil([&] { return Stored() == 1u; }));

    // And a one-off update while the watch runs leaves it in place too.
    EXPECT_TRUE(KivoApiUpdateActiveKivoLevel());
    r = kt::Run({kt::Program("kivopowercfg"), "setactive", "a1841308-3541-4fab-bc81-f71556f20b4a"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(kt::WaitUntil([&] { return Stored() == 3u; }));
}

// ------------------------------------------------------------------ notification window

TEST_F(KivoWatchTest, MonitorEventsWithinTheDelayGiveOneRequestUnlessTheToolRuns) {
    Support(u"ABC", u"Office");
    kt::SetRegDword(kRapton, u"ExternalMonitorDevChgTime", 300);
    ASSERT_TRUE(KivoApiInitializeSrv());

    Clock::time_point last;
    for (int i = 0; i < 3; ++i) {
        kivo::platform::InjectMonitorChange(i != 1);
        last = Clock::now();
    }
    ASSERT_TRUE(kt::WaitUntil([&] { return calls.Count(KIVOLEVEL_REQUEST_MONITORUPDATE) == 1; }));
    {
        std::lock_guard<std::mutex> g(calls.lock);
        EXPECT_GE(calls.times.back() - last, std::chrono::milliseconds(300));
    }
    EXPECT_FALSE(kt::WaitUntil([&] { return calls.Count(KIVOLEVEL_REQUEST_MONITORUPDATE) > 1; }, 900));

    // Resume: one request; other power events: none.
    kivo::platform::InjectPowerEvent(PBT_APMSUSPEND);
    kivo::platform::InjectPowerEvent(PBT_APMRESUMESUSPEND);
    ASSERT_TRUE(kt::WaitUntil([&] { return calls.Count(KIVOLEVEL_REQUEST_MONITORUPDATE) == 2; }));

    // The power-mode tool marks itself running: neither plug events nor resume ask for an update.
    KivoApiInitializeApp();
    kivo::platform::InjectMonitorChange(true);
    kivo::platform::InjectPowerEvent(PBT_APMRESUMECRITICAL);
    EXPECT_FALSE(kt::WaitUntil([&] { return calls.Count(KIVOLEVEL_REQUEST_MONITORUPDATE) > 2; }, 900));
    KivoApiFinalizeApp();
    kivo::platform::InjectMonitorChange(false);
    ASSERT_TRUE(kt::WaitUntil([&] { return calls.Count(KIVOLEVEL_REQUEST_MONITORUPDATE) == 3; }));
}

TEST_F(KivoWatchTest, WithoutSupportedMonitorsPlugEventsAreNotWatched) {
    kt::SetRegDword(kRapton, u"ExternalMonitorDevChgTime", 50);
    ASSERT_TRUE(KivoApiInitializeSrv());
    kivo::platform::InjectMonitorChange(true);
    EXPECT_FALSE(kt::WaitUntil([&] { return calls.Count(KIVOLEVEL_REQUEST_MONITORUPDATE) > 0; }, 500));
}

// The sibling-running flag follows the power-mode tool's process in the active console session: read
// when the window is made and again when the console connects to an active session.
TEST_F(KivoWatchTest, SiblingFlagFollowsTheToolInTheActiveConsoleSession) {
    Support(u"ABC", u"Office");
    ASSERT_EQ(kivo::platform::SwitchFakeActiveSession(1), 0u);
    std::string tool = root / "Rapton.exe";
    ASSERT_EQ(kt::Run({"/bin/cp", "/bin/sleep", tool}).status, 0);
    kt::Child inConsole;
    kt::RunOptions opt;
    opt.env = {"KIVO_SESSION=1"};
    ASSERT_TRUE(inConsole.Start({tool, "60"}, opt));
    auto flag = [] {
        ULONGLONG v = 0xDEAD;
        HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\MAP_TEST");
        if (!section) return v;
        if (void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0)) std::memcpy(&v, view, 8), UnmapViewOfFile(view);
        CloseHandle(section);
        return v;
    };
    ASSERT_TRUE(kt::WaitUntil([&] { return kt::ReadFile("/proc/" + std::to_string(inConsole.pid()) + "/comm") == "Rapton.exe\n"; }));

    ASSERT_TRUE(KivoApiInitializeSrv());
    EXPECT_EQ(flag(), 1u);
    // The console moves to session 2, where the tool does not run: refreshed, and a monitor update
    // is asked for now that the tool is not there to handle the monitors.
    ASSERT_EQ(kivo::platform::SwitchFakeActiveSession(2), 0u);
    ASSERT_TRUE(kt::WaitUntil([&] { return flag() == 0u; }));
    ASSERT_TRUE(kt::WaitUntil([&] { return calls.Count(KIVOLEVEL_REQUEST_MONITORUPDATE) == 1; }));
    // Back to session 1: the tool is seen again.
    ASSERT_EQ(kivo::platform::SwitchFakeActiveSession(1), 0u);
    ASSERT_TRUE(kt::WaitUntil([&] { return flag() == 1u; }));
    EXPECT_EQ(calls.Count(KIVOLEVEL_REQUEST_MONITORUPDATE), 1u);
}

// ------------------------------------------------------------------ monitor collection

// Two display monitors: a supported model whose VCP list gives code 0x14 its values before 0x10, and
// an unsupported one. Each answers its first request of every kind with an I2C error.
const char* kTwoMonitors =
    "[monitor]\ndisplay=1\ndescription=Left\n"
    "capabilities=(prot(monitor)type(lcd)model(ABC)cmds(01 02)vcp(02 14(05 06 08) 10 12))\n"
    "vcp10=35 100\nfail=1\n"
    "[monitor]\ndisplay=2\ndescription=Right\n"
    "capabilities=(prot(monitor)model(XYZ)vcp(10))\nbrightness=0 50 100\nfail=1\n";

TEST_F(KivoWatchTest, CollectionPublishesTheSupportedMonitorsDisplayName) {
    Support(u"ABC", u"Office Display");
    Support(u"XY", u"Prefix only");
    kt::SetRegDword(kRapton, u"ExternalMonitorRetryCount", 3);
    kt::WriteFile(kivo::platform::FakeMonitorFile(), kTwoMonitors);

    ASSERT_TRUE(KivoApiUpdateMonitorInfo());
    EXPECT_EQ(kt::RegString(kPowerSettings, u"MonitorName1"), u"Office Display");
    EXPECT_EQ(kt::RegString(kPowerSettings, u"MonitorName2"), u"");
    EXPECT_EQ(kt::RegDword(kPowerSettings, u"MonitorBLevel1"), KIVOLEVEL_BLEVEL_UNKNOWN);
    EXPECT_EQ(kt::RegDword(kPowerSettings, u"MonitorBLevel2"), KIVOLEVEL_BLEVEL_UNKNOWN);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPowerSettings, 0, KEY_READ, &key), 0);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"MonitorName2", nullptr, nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 66u);
    RegCloseKey(key);
    // The supported monitor without the brightness capability was read through VCP 0x10.
    std::string log = kt::ReadFile(root / "run/kivo/monitors.log");
    EXPECT_GE(kt::CountOf(log, "get-vcp 0"), 2u) << log;
    EXPECT_EQ(kt::CountOf(log, "brightness 1"), 0u) << log;

    KIVO_MONITOR_INFO info;
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(KivoApiGetCurrentMonitorInfo(&info), 0u);
    EXPECT_EQ(std::u16string(info.Monitor[0].szMonitorName), u"Office Display");
    EXPECT_EQ(std::u16string(info.Monitor[1].szMonitorName), u"");
    EXPECT_EQ(info.Monitor[1].dwBLevel, KIVOLEVEL_BLEVEL_UNKNOWN);
}

// Records fill the two entries in collection order; a model without a display name gives no entry,
// and records past the second are collected but not published.
TEST_F(KivoWatchTest, EntriesFollowTheRecordsThatHaveADisplayName) {
    Support(u"ABC", u"Office Display");
    Support(u"XYZ", u"");
    kt::SetRegDword(kRapton, u"ExternalMonitorRetryCount", 1);
    struct Case {
        std::vector<const char*> models;   // one display monitor each, in this order
        std::u16string name1, name2;
    };
    const Case cases[] = {
        {{"ABC", "ABC", "XYZ"}, u"Office Display", u"Office Display"},
        {{"XYZ", "ABC", "ABC"}, u"Office Display", u""},
        {{"XYZ", "XYZ", "ABC"}, u"", u""},
    };
    for (const Case& c : cases) {
        std::string text;
        int display = 0;
        for (const char* model : c.models)
            text += "[monitor]\ndisplay=" + std::to_string(++display) + "\ncapabilities=model(" + model +
                    ")vcp(10)\nbrightness=0 5 9\n";
        kt::WriteFile(kivo::platform::FakeMonitorFile(), text);
        kivo::platform::SetMonitorProvider(nullptr);
        ASSERT_TRUE(KivoApiUpdateMonitorInfo());
        EXPECT_EQ(kt::RegString(kPowerSettings, u"MonitorName1"), c.name1) << c.models[0] << c.models[1];
        EXPECT_EQ(kt::RegString(kPowerSettings, u"MonitorName2"), c.name2) << c.models[0] << c.models[1];
    }
}

TEST_F(KivoWatchTest, RetryCountZeroMakesNoRequest) {
    Support(u"ABC", u"Office Display");
    kt::WriteFile(kivo::platform::FakeMonitorFile(), kTwoMonitors);
    kt::SetRegSz(kPowerSettings, u"MonitorName1", u"Old");

    ASSERT_TRUE(KivoApiUpdateMonitorInfo());
    EXPECT_EQ(kt::ReadFile(root / "run/kivo/monitors.log"), "");
    EXPECT_EQ(kt::RegString(kPowerSettings, u"MonitorName1"), u"");
}

}  // namespace
