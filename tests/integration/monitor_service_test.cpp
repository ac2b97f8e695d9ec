// kivomonsv end to end in a private machine root with the simulated power meter: the records it writes,
// the live notices a registered pipe client receives, switching logging over the pipe, power events
// sent through kivosc, and kivolog live.
#include <functional>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kivo/PipeCl.h"
#include "kivo/PipeData.h"
#include "kivo/platform/powerscheme.h"
#include "kivo/platform/root.h"
#include "kivo/platform/session.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::testing::CountOf;
using kivo::testing::ReadTrace;
using kivo::testing::RegDword;
using kivo::testing::SetRegDword;
using kivo::testing::SetRegSz;
// The service samples once a second; under a sanitizer on a busy machine a step can take several ticks, so
// every wait here allows 30 s (it returns as soon as the condition holds).
bool WaitUntil(const std::function<bool()>& pred, int ms = 30000) { return kivo::testing::WaitUntil(pred, ms); }

constexpr const char16_t* kDevInfo = u"Software\\QEV\\KIVOViewer\\DevInfo";
constexpr const char16_t* kViewer = u"Software\\QEV\\KIVOViewer";

// A registered client that keeps every payload it receives.
class Client {
public:
    DWORD Register() { return m_Pipe.Initialize(PIPECL_MODE_RECEIVE, PIPE_NAME_SUFFIX, &m_dwId, OnData, this, nullptr); }
    ~Client() { m_Pipe.Finalize(nullptr); }
    std::vector<std::string> Payloads() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Payloads;
    }
    size_t Count(DWORD cmd) {
        size_t n = 0;
        for (const std::string& p : Payloads()) n += Command(p) == cmd;
        return n;
    }
    DWORD Send(const void* buf, DWORD len) {
        DWORD ack = 0;
        return m_Pipe.Send(buf, len, &ack, nullptr);
    }
    static DWORD Command(const std::string& p) {
        DWORD c = 0;
        if (p.size() >= 4) std::memcpy(&c, p.data(), 4);
        return c;
    }

private:
    static DWORD OnData(PIPE_EVENT* e, LPVOID self) {
        auto* c = static_cast<Client*>(self);
        if (e->dwEvent != PIPEEVENT_RECEIVED) return 0;
        std::string buf(e->dwDataSize, '\0');
        buf.resize(c->m_Pipe.GetReceivedData(buf.data(), DWORD(buf.size())));
        std::lock_guard<std::mutex> lock(c->m_Mutex);
        c->m_Payloads.push_back(buf);
        return 0;
    }
    CPipeCl m_Pipe;
    DWORD m_dwId = 0;
    std::mutex m_Mutex;
    std::vector<std::string> m_Payloads;
};

struct Row {
    DWORD status = 0;
    DWORD pcWatt = 0;
    DWORD interval = 0;   // how long an S0 record counts (ms)
};

class MonitorService : public ::testing::Test {
protected:
    void SetUp() override {
        kivo::testing::EnableTrace();
        SetRegDword(kDevInfo, u"Interval", 200);
        SetRegSz(kDevInfo, u"PowerSource", u"simulator");
        // 60 W and 100 W in turn.
        SetRegSz(std::u16string(kDevInfo).append(u"\\Simulator\\QEVPSRD").c_str(), u"Values", u"0xF878 0xF8C8");
    }
    void TearDown() override { kivo::testing::KillServices(kivo::platform::MachineRoot()); }

    int Run(const std::string& prog, std::vector<std::string> args) {
        return kivo::testing::RunBuilt(prog, std::move(args));
    }
    // Every record of today's raw file: status and PC watts.
    std::vector<Row> Rows() {
        std::vector<Row> rows;
        for (const auto& f : kivo::testing::RawLogRecords())
            rows.push_back(Row{DWORD(std::stoul(f[3])), DWORD(std::stoul(f[4])), DWORD(std::stoul(f[2]))});
        return rows;
    }
    // The power-plan field of the last S0 record of today's raw file ("" when there is none).
    std::string LastS0Plan() {
        std::string plan;
        for (const auto& f : kivo::testing::RawLogRecords())
            if (f.size() > 10 && f[3] == "1") plan = f[10];
        return plan;
    }
    size_t CountStatus(DWORD s) {
        size_t n = 0;
        for (const Row& r : Rows()) n += r.status == s;
        return n;
    }
    // Installs and starts the service; env: extra variables for it (the manager passes the starter's on).
    bool Start(const std::vector<std::string>& env = {}) { return kivo::testing::StartService(env); }
    // The level the level library stored (kNoLevel while there is none).
    static constexpr DWORD kNoLevel = 0xDEADBEEF;
    static DWORD StoredLevel() {
        return RegDword(u"Software\\QEV\\Rapton\\PowerSettings", u"ActiveSchemeKivoLevel", kNoLevel);
    }

    kivo::testing::TempRoot root;
    std::string bin = kivo::testing::BinDir();
};

constexpr DWORD S0 = 1, FROM_S3S4 = 2, TO_S3S4 = 3, TO_S5 = 4, START = 5, END = 6;

TEST_F(MonitorService, RecordsNoticesAndTheLoggingSwitch) {
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUntil([&] { return CountStatus(S0) >= 2; })) << ReadTrace();
    std::vector<Row> rows = Rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(START, rows.front().status);
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(S0, rows[i].status);
        EXPECT_TRUE(rows[i].pcWatt == 60000 || rows[i].pcWatt == 100000) << rows[i].pcWatt;
    }

    // A client gets its first notice right after registering, then one per tick, 273 bytes each.
    Client client;
    ASSERT_EQ(0u, client.Register());
    ASSERT_TRUE(WaitUntil([&] { return client.Count(PIPECMD_NOTIFY_SYSINFO) >= 3; }));
    for (const std::string& p : client.Payloads()) {
        ASSERT_EQ(PIPECMD_NOTIFY_SYSINFO, Client::Command(p));
        ASSERT_EQ(273u, p.size());
        double watt = 0;
        std::memcpy(&watt, p.data() + offsetof(PIPEDATA_SYSINFO, dbWatt), sizeof watt);
        EXPECT_TRUE(watt == 60 || watt == 100) << watt;
    }
    EXPECT_NE(std::string::npos, ReadTrace().find("WM_PIPE_CONNECTED"));

    // Logging off: "Function" 0, an END record, {2, 0} to every client, no more S0 records.
    PIPEDATA_SWFUNC off{PIPECMD_SWITCH_FUNCTION, 0};
    ASSERT_EQ(0u, client.Send(&off, sizeof off));
    ASSERT_TRUE(WaitUntil([&] { return client.Count(PIPECMD_SWITCH_FUNCTION) == 1; }));
    EXPECT_EQ(0u, RegDword(kViewer, u"Function"));
    EXPECT_EQ(1u, CountStatus(END));
    std::string last = client.Payloads().back();
    ASSERT_EQ(8u, last.size());
    EXPECT_EQ(0, last[4]);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadTrace(), "Do nothing. Trace Function is OFF.") >= 2; }));
    rows = Rows();
    EXPECT_EQ(END, rows.back().status);
    const size_t notices = client.Count(PIPECMD_NOTIFY_SYSINFO);

    // Switching off again changes nothing; an invalid value is refused.
    ASSERT_EQ(0u, client.Send(&off, sizeof off));
    PIPEDATA_SWFUNC bad{PIPECMD_SWITCH_FUNCTION, 3};
    ASSERT_EQ(0u, client.Send(&bad, sizeof bad));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadTrace(), "Invalid parameter!") == 1; }));
    EXPECT_EQ(1u, CountOf(ReadTrace(), "No change."));
    EXPECT_EQ(notices, client.Count(PIPECMD_NOTIFY_SYSINFO));

    // Logging on: "Function" 1, a START record, {2, 1} and a notice, S0 records again.
    PIPEDATA_SWFUNC on{PIPECMD_SWITCH_FUNCTION, 1};
    ASSERT_EQ(0u, client.Send(&on, sizeof on));
    ASSERT_TRUE(WaitUntil([&] { return client.Count(PIPECMD_SWITCH_FUNCTION) == 2; }));
    EXPECT_EQ(1u, RegDword(kViewer, u"Function"));
    EXPECT_EQ(2u, CountStatus(START));
    ASSERT_TRUE(WaitUntil([&] { return client.Count(PIPECMD_NOTIFY_SYSINFO) > notices; }));
    const size_t s0 = CountStatus(S0);
    ASSERT_TRUE(WaitUntil([&] { return CountStatus(S0) > s0; }));

    // Suspend, then both resume notifications: one record each way and no S0 in between.
    ASSERT_EQ(0, Run("kivosc", {"control", "kivomonsv", "powerevent", "suspend"}));
    ASSERT_EQ(0, Run("kivosc", {"control", "kivomonsv", "powerevent", "suspend"}));
    ASSERT_EQ(0, Run("kivosc", {"control", "kivomonsv", "powerevent", "resumesuspend"}));
    ASSERT_EQ(0, Run("kivosc", {"control", "kivomonsv", "powerevent", "resumeautomatic"}));
    ASSERT_TRUE(WaitUntil([&] {
        rows = Rows();
        return !rows.empty() && rows.back().status == S0;
    }));
    EXPECT_EQ(1u, CountStatus(TO_S3S4));
    EXPECT_EQ(1u, CountStatus(FROM_S3S4));
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        if (rows[i].status == TO_S3S4) {
            EXPECT_EQ(FROM_S3S4, rows[i + 1].status);
        }
    }

    // Shutdown: TO_S5 (and the stop that follows: END).
    ASSERT_EQ(0, Run("kivosc", {"control", "kivomonsv", "shutdown"}));
    ASSERT_TRUE(WaitUntil([&] { return CountStatus(TO_S5) == 1 && CountStatus(END) == 2; }));
}

TEST_F(MonitorService, StopWritesEndAndLoggingOffWritesNothing) {
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUntil([&] { return CountStatus(S0) >= 1; }));
    ASSERT_EQ(0, Run("kivomonsv", {"/STOP"}));
    std::vector<Row> rows = Rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(END, rows.back().status);
    EXPECT_EQ(1u, CountStatus(END));

    // "Function" 0 at start: no START, ticks do nothing, events do nothing, no END.
    SetRegDword(kViewer, u"Function", 0);
    const size_t before = Rows().size();
    ASSERT_EQ(0, Run("kivomonsv", {"/START"}));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadTrace(), "Do nothing. Trace Function is OFF.") >= 2; }));
    ASSERT_EQ(0, Run("kivosc", {"control", "kivomonsv", "powerevent", "suspend"}));
    ASSERT_EQ(0, Run("kivomonsv", {"/STOP"}));
    EXPECT_EQ(before, Rows().size());
}

TEST_F(MonitorService, AnIntervalOfZeroIsRefusedAndTheDefaultUsed) {
    SetRegDword(kDevInfo, u"Interval", 0);
    ASSERT_EQ(0, Run("kivomonsv", {"/INSTALL", bin + "/kivomonsv"}));
    EXPECT_EQ(0, Run("kivomonsv", {"/START"}));
    EXPECT_NE(std::string::npos, ReadTrace().find("\"Interval\" 0 refused (no interval); using 5000 ms"));
    EXPECT_NE(std::string::npos, ReadTrace().find("m_dwTimerIval:5000"));
}

TEST_F(MonitorService, KivologLive) {
    kivo::testing::ProcResult r = kivo::testing::Run({bin + "/kivolog", "live"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("not running")) << r.out;

    ASSERT_TRUE(Start());
    kivo::testing::Child live;
    ASSERT_TRUE(live.Start({bin + "/kivolog", "live"}));
    ASSERT_TRUE(live.WaitForOutput("(simulated)"));
    ASSERT_TRUE(WaitUntil([&] { return live.Output().find(" W  plan ") != std::string::npos &&
                                       (live.Output().find("  60 W") != std::string::npos ||
                                        live.Output().find(" 100 W") != std::string::npos); }));
    ASSERT_TRUE(live.Signal(SIGINT));
    EXPECT_EQ(0, live.Wait());
    EXPECT_NE(std::string::npos, live.Output().find("unregistered"));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadTrace(), "PIPEEVENT_DISCONNECTED") >= 1; }));

    // A service that stops ends the view.
    kivo::testing::Child live2;
    ASSERT_TRUE(live2.Start({bin + "/kivolog", "live"}));
    ASSERT_TRUE(live2.WaitForOutput(" W  plan "));
    ASSERT_EQ(0, Run("kivomonsv", {"/STOP"}));
    EXPECT_EQ(1, live2.Wait());
    EXPECT_NE(std::string::npos, live2.Output().find("the monitoring service stopped"));
}

// A machine without a display panel (no backlight at all, as desktops and virtual machines) still gets
// its saving rating: the level is stored soon after the start, reaches the records and kivolog live,
// and a plan switch by kivopowercfg reaches the service's records, the rating and kivolog live.
TEST_F(MonitorService, WithoutABacklightTheLevelIsRatedAndAPlanSwitchIsSeenLive) {
    ASSERT_FALSE(std::filesystem::exists(root / "sys/class/backlight"));
    // A desktop that may sleep and hibernate (the plans differ in their sleep time-outs).
    SetRegDword(u"SYSTEM\\CurrentControlSet\\Control\\Power", u"SleepAllowed", 1);
    SetRegDword(u"SYSTEM\\CurrentControlSet\\Control\\Power", u"HibernateAllowed", 1);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUntil([&] { return StoredLevel() != kNoLevel; }, 10000)) << ReadTrace();
    const DWORD balanced = StoredLevel();
    ASSERT_TRUE(WaitUntil([&] { return LastS0Plan() == "\"Balanced\""; })) << LastS0Plan();

    kivo::testing::Child live;
    ASSERT_TRUE(live.Start({bin + "/kivolog", "live"}));
    // A desktop without a battery: said so, not "AC 0%"; the level as a number.
    const std::string balancedLine = "plan \"Balanced\"  AC, no battery  level " + std::to_string(balanced);
    ASSERT_TRUE(live.WaitForOutput(balancedLine)) << live.Output();

    ASSERT_EQ(0, Run("kivopowercfg", {"setactive", "Power saver"}));
    ASSERT_TRUE(WaitUntil([&] { return LastS0Plan() == "\"Power saver\""; })) << LastS0Plan() << "\n" << ReadTrace();
    ASSERT_TRUE(WaitUntil([&] { return StoredLevel() != balanced; }));
    const DWORD saver = StoredLevel();
    EXPECT_GT(saver, balanced);
    EXPECT_TRUE(live.WaitForOutput("plan \"Power saver\"  AC, no battery  level " + std::to_string(saver)))
        << live.Output();
    ASSERT_TRUE(live.Signal(SIGINT));
    EXPECT_EQ(0, live.Wait());
}

// A new "Interval" takes over at the next tick (no restart), and the records count the new length; 0
// is refused and changes nothing.
TEST_F(MonitorService, AChangedIntervalTakesOverAtTheNextTick) {
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUntil([&] { return CountStatus(S0) >= 2; }));
    SetRegDword(kDevInfo, u"Interval", 700);
    auto lastS0 = [&] {
        Row last;
        for (const Row& r : Rows())
            if (r.status == S0) last = r;
        return last;
    };
    ASSERT_TRUE(WaitUntil([&] { return lastS0().interval == 700; })) << ReadTrace();
    SetRegDword(kDevInfo, u"Interval", 0);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadTrace(), "Interval 0 ignored") == 1; }));
    const size_t s0 = CountStatus(S0);
    ASSERT_TRUE(WaitUntil([&] { return CountStatus(S0) >= s0 + 2; }));
    bool changed = false;
    for (const Row& r : Rows()) {
        if (r.status != S0) continue;
        EXPECT_TRUE(r.interval == (changed ? 700u : 200u) || (!changed && r.interval == 700u)) << r.interval;
        changed = changed || r.interval == 700;
    }
}

// A client that registers before the first tick (kivolog live right after the start, the viewer at
// login) is told the first sample, not an empty record's 0 W.
TEST_F(MonitorService, AClientRegisteringBeforeTheFirstTickIsToldAReading) {
    SetRegDword(kDevInfo, u"Interval", 60000);
    ASSERT_TRUE(Start());
    Client client;
    ASSERT_EQ(0u, client.Register());
    ASSERT_TRUE(WaitUntil([&] { return client.Count(PIPECMD_NOTIFY_SYSINFO) >= 1; }));
    const std::string first = client.Payloads().front();
    ASSERT_EQ(sizeof(PIPEDATA_SYSINFO), first.size());
    double watt = 0;
    std::memcpy(&watt, first.data() + offsetof(PIPEDATA_SYSINFO, dbWatt), sizeof watt);
    EXPECT_EQ(60, watt);
    EXPECT_EQ(0u, CountStatus(S0));   // no tick yet: the reading is the first sample
}

// The desktop's power mode (the profile daemon's ActiveProfile on the system bus) selects the matching
// plan, and the records follow; a plan chosen by hand afterwards stays until the mode changes again.
TEST_F(MonitorService, TheDesktopPowerModeSelectsThePlan) {
    const std::string daemon = "/usr/bin/dbus-daemon";
    if (access(daemon.c_str(), X_OK) != 0 || access((bin + "/fake_power_profiles").c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs dbus-daemon and libsystemd";
    const std::string config = root / "bus.conf";
    const std::string address = "unix:path=" + (root / "bus");
    kivo::testing::WriteFile(config,
                             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><listen>" +
                                 address +
                                 "</listen><auth>EXTERNAL</auth>\n"
                                 "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    kivo::testing::Child bus;
    ASSERT_TRUE(bus.Start({daemon, "--config-file=" + config, "--nofork", "--nopidfile", "--print-address"}));
    ASSERT_TRUE(bus.WaitForOutput("unix:path=")) << bus.Output();
    const std::string busEnv = "DBUS_SYSTEM_BUS_ADDRESS=" + address;

    kivo::testing::Child ppd;
    kivo::testing::RunOptions opt;
    opt.env = {busEnv};
    opt.keepInput = true;
    ASSERT_TRUE(ppd.Start({bin + "/fake_power_profiles", "performance"}, opt));
    ASSERT_TRUE(ppd.WaitForOutput("ready")) << ppd.Output();

    // At the start the daemon's mode is taken over: High performance instead of the store's Balanced.
    ASSERT_TRUE(Start({busEnv, "KIVO_POWER_PROFILES=1"}));
    ASSERT_TRUE(WaitUntil([&] { return LastS0Plan() == "\"High performance\""; })) << LastS0Plan() << "\n"
                                                                                   << bus.Output() << "\n"
                                                                                   << ppd.Output();
    // A change of mode while it runs.
    ASSERT_TRUE(ppd.Send("power-saver\n"));
    ASSERT_TRUE(WaitUntil([&] { return LastS0Plan() == "\"Power saver\""; })) << LastS0Plan();
    // A plan chosen by hand stays, also over a restart of the service (the mode is the same) ...
    ASSERT_EQ(0, Run("kivopowercfg", {"setactive", "Balanced"}));
    ASSERT_TRUE(WaitUntil([&] { return LastS0Plan() == "\"Balanced\""; })) << LastS0Plan();
    ASSERT_EQ(0, Run("kivomonsv", {"/STOP"}));
    const size_t s0 = CountStatus(S0);
    ASSERT_TRUE(Start({busEnv, "KIVO_POWER_PROFILES=1"}));
    ASSERT_TRUE(WaitUntil([&] { return CountStatus(S0) >= s0 + 3; }));
    EXPECT_EQ("\"Balanced\"", LastS0Plan());
    // ... until the mode changes again.
    ASSERT_TRUE(ppd.Send("performance\n"));
    ASSERT_TRUE(WaitUntil([&] { return LastS0Plan() == "\"High performance\""; })) << LastS0Plan();
}

// On 5.1 the plan name comes from the session agent: the real kivoviewerd registers with the service and
// reports the active scheme, the service's records carry it, and a new scheme reaches the records.
TEST_F(MonitorService, OnXpThePlanNameComesFromTheSessionAgent) {
    SetRegSz(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentVersion", u"5.1");
    ASSERT_EQ(ERROR_SUCCESS, kivo::platform::SwitchFakeActiveSession(1));
    const auto schemes = kivo::testing::PowerSchemes();
    ASSERT_GE(schemes.size(), 2u);
    UINT active = 0;
    ASSERT_TRUE(GetActivePwrScheme(&active));
    const auto& current = schemes[0].first == active ? schemes[0] : schemes[1];
    const auto& next = schemes[0].first == active ? schemes[1] : schemes[0];
    ASSERT_EQ(active, current.first);

    ASSERT_TRUE(Start());
    kivo::testing::Child agent;
    kivo::testing::RunOptions session;
    session.env = {"KIVO_SESSION=1"};
    ASSERT_TRUE(agent.Start({bin + "/kivoviewerd"}, session));
    const std::string quoted = "\"" + kivo::platform::ToUtf8(current.second) + "\"";
    ASSERT_TRUE(WaitUntil([&] { return LastS0Plan() == quoted; })) << LastS0Plan() << "\n" << ReadTrace();

    ASSERT_TRUE(SetActivePwrScheme(next.first, nullptr, nullptr));
    const std::string quotedNext = "\"" + kivo::platform::ToUtf8(next.second) + "\"";
    ASSERT_TRUE(WaitUntil([&] { return LastS0Plan() == quotedNext; })) << LastS0Plan();

    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(0, agent.Wait());
}

}  // namespace
