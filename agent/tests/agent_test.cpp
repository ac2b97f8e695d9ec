// kivoviewerd end to end: the program runs under a private machine root in a fake login session; the
// probe service is registered as "kivomonsv" (so the agent finds a running service) and the test owns
// the service's pipe server, recording what the agent sends and sending it the service's commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivo/PipeData.h"
#include "kivo/PipeSv.h"
#include "kivo/platform/monitor.h"
#include "kivo/platform/powerscheme.h"
#include "kivo/platform/service.h"
#include "kivo/platform/session.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "kivo/platform/window.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::testing::CountOf;
using kivo::testing::ReadTrace;
using kivo::testing::WaitUntil;
using Bytes = std::vector<uint8_t>;

constexpr const char* kTrace = "agent.log";

// The service side of the pipe: records registrations and every payload a client sends.
class FakeServer {
public:
    ~FakeServer() { sv_.Finalize(nullptr); }
    bool Start() { return sv_.Initialize(PIPE_NAME_SUFFIX, OnEvent, this) == ERROR_SUCCESS; }
    void Stop() { sv_.Finalize(nullptr); }
    DWORD Clients() { return sv_.GetClientCount(); }
    std::vector<Bytes> Received() {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }
    DWORD LastClient() {
        std::lock_guard<std::mutex> lock(mu_);
        return lastClient_;
    }
    DWORD Send(DWORD client, const Bytes& payload) {
        DWORD ack = 0;
        return sv_.Send(client, payload.data(), DWORD(payload.size()), &ack, nullptr);
    }

private:
    static DWORD OnEvent(PIPE_EVENT* ev, LPVOID data) {
        auto* self = static_cast<FakeServer*>(data);
        std::lock_guard<std::mutex> lock(self->mu_);
        if (ev->dwEvent == PIPEEVENT_CONNECTED) self->lastClient_ = ev->dwClientId;
        if (ev->dwEvent == PIPEEVENT_RECEIVED) {
            Bytes b(ev->dwDataSize);
            if (self->sv_.GetReceivedData(b.data(), DWORD(b.size())) == b.size()) self->received_.push_back(b);
        }
        return 0;
    }
    CPipeSv sv_;
    std::mutex mu_;
    std::vector<Bytes> received_;
    DWORD lastClient_ = 0;
};

Bytes Command(DWORD code) {
    Bytes b(4);
    std::memcpy(b.data(), &code, 4);
    return b;
}

DWORD CommandOf(const Bytes& b) {
    DWORD code = 0;
    if (b.size() >= 4) std::memcpy(&code, b.data(), 4);
    return code;
}

std::u16string PlanNameOf(const Bytes& b) {
    PIPEDATA_POWPLAN p{};
    std::memcpy(&p, b.data(), std::min(b.size(), sizeof p));
    p.szPowerPlan[PIPEDATA_POWERPLAN_LEN - 1] = 0;
    return p.szPowerPlan;
}

class Agent : public ::testing::Test {
protected:
    void SetUp() override {
        kivo::testing::EnableTrace(kivo::platform::ToUtf16(kTrace));
        kivo::testing::SetRegDword(u"Software\\QEV\\KIVOViewer\\DbgLog", u"loglevel", 0);
        ASSERT_EQ(ERROR_SUCCESS, kivo::platform::SwitchFakeActiveSession(1));
        scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(nullptr, scm_);
    }
    void TearDown() override {
        if (svc_) CloseServiceHandle(svc_);
        CloseServiceHandle(scm_);
    }
    // Registers the probe as "kivomonsv" (started or not).
    void InstallService(bool start) {
        const std::u16string image = kivo::platform::ToUtf16(kivo::testing::Program("svc_probe"));
        svc_ = CreateServiceW(scm_, u"kivomonsv", u"probe", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
        ASSERT_NE(nullptr, svc_) << GetLastError();
        if (start) StartService();
    }
    void StartService() {
        ASSERT_TRUE(StartServiceW(svc_, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(WaitUntil([&] {
            SERVICE_STATUS st{};
            return QueryServiceStatus(svc_, &st) && st.dwCurrentState == SERVICE_RUNNING;
        }));
    }
    kivo::testing::RunOptions Session(DWORD session, const char* winver = "6.1") {
        kivo::testing::RunOptions opt;
        opt.env = {"KIVO_SESSION=" + std::to_string(session), std::string("KIVO_WINVER=") + winver};
        return opt;
    }
    std::string Trace() { return ReadTrace(kTrace); }
    bool TraceCount(const std::string& text, size_t n) {
        return WaitUntil([&] { return CountOf(Trace(), text) >= n; });
    }
    // Starts an agent and waits until it has registered with the server.
    void StartAgent(kivo::testing::Child& child, DWORD session, const char* winver = "6.1") {
        const size_t before = CountOf(Trace(), "CMainWnd -- Initialized.");
        ASSERT_TRUE(child.Start({kivo::testing::Program("kivoviewerd")}, Session(session, winver)));
        ASSERT_TRUE(TraceCount("CMainWnd -- Initialized.", before + 1)) << Trace();
    }
    // The agent's receive thread handles commands one after the other: once an unknown command is
    // traced, every command sent before it has been handled.
    void Fence() {
        const size_t before = CountOf(Trace(), "Unknown Command.");
        ASSERT_EQ(ERROR_SUCCESS, server_.Send(server_.LastClient(), Command(0x77)));
        ASSERT_TRUE(TraceCount("Unknown Command.", before + 1)) << Trace();
    }

    kivo::testing::TempRoot root_;
    SC_HANDLE scm_ = nullptr;
    SC_HANDLE svc_ = nullptr;
    FakeServer server_;
};

TEST_F(Agent, OnePerSessionAndASecondInTheSameSessionLeavesAtOnce) {
    InstallService(true);
    ASSERT_TRUE(server_.Start());
    kivo::testing::Child first;
    StartAgent(first, 1);

    auto second = kivo::testing::Run({kivo::testing::Program("kivoviewerd")}, Session(1));
    EXPECT_EQ(0, second.status);
    const std::string trace = Trace();
    EXPECT_EQ(1u, CountOf(trace, "Already exists."));
    EXPECT_EQ(1u, CountOf(trace, "========== GOODBYE (kivoviewerd) ERROR_ALREADY_EXISTS =========="));

    kivo::testing::Child other;   // another login session runs its own
    StartAgent(other, 2);
    EXPECT_TRUE(WaitUntil([&] { return server_.Clients() == 2; }));
    EXPECT_TRUE(first.Running());
}

TEST_F(Agent, WaitsForAStoppedServiceAndRegistersOnceItRuns) {
    InstallService(false);
    ASSERT_TRUE(server_.Start());
    kivo::testing::Child agent;
    ASSERT_TRUE(agent.Start({kivo::testing::Program("kivoviewerd")}, Session(1)));
    ASSERT_TRUE(TraceCount("Waiting ... (", 3)) << Trace();
    EXPECT_NE(std::string::npos, Trace().find("sec).")) << Trace();
    EXPECT_EQ(0u, server_.Clients());
    StartService();
    EXPECT_TRUE(WaitUntil([&] { return server_.Clients() == 1; }));
    EXPECT_TRUE(TraceCount("Service is running! (kivomonsv)", 1));
}

TEST_F(Agent, FailedStartUpsExitNonZeroWithTheirBanner) {
    // Not installed: the wait fails at once.
    auto r = kivo::testing::Run({kivo::testing::Program("kivoviewerd")}, Session(1));
    EXPECT_NE(0, r.status);
    std::string trace = Trace();
    EXPECT_NE(std::string::npos, trace.find("WaitServiceThread -- Error in OpenService(). code:1060")) << trace;
    EXPECT_NE(std::string::npos, trace.find("Error in WaitForService(kivomonsv). code:1060"));
    EXPECT_NE(std::string::npos, trace.find("========== GOODBYE (kivoviewerd) WaitForService() Failed =========="));

    // Running, but nobody listens on the service's pipes: registering fails.
    InstallService(true);
    r = kivo::testing::Run({kivo::testing::Program("kivoviewerd")}, Session(1));
    EXPECT_NE(0, r.status);
    trace = Trace();
    EXPECT_NE(std::string::npos, trace.find("Error in m_PipeCl.Initialize(). code:")) << trace;
    EXPECT_NE(std::string::npos, trace.find("========== GOODBYE (kivoviewerd) Initialize() Failed =========="));
}

TEST_F(Agent, XpReportsThePlanNameOnlyFromTheActiveSession) {
    InstallService(true);
    ASSERT_TRUE(server_.Start());
    const auto schemes = kivo::testing::PowerSchemes();
    ASSERT_GE(schemes.size(), 3u);
    UINT active = 0;
    ASSERT_TRUE(GetActivePwrScheme(&active));
    const auto& next = schemes[0].first == active ? schemes[1] : schemes[0];
    const auto& third = schemes[2].first == active ? schemes[1] : schemes[2];

    kivo::testing::Child agent;
    StartAgent(agent, 1, "5.1");
    // First the announcement, then (first tick) the current plan.
    ASSERT_TRUE(WaitUntil([&] { return server_.Received().size() >= 2; }));
    auto got = server_.Received();
    EXPECT_EQ(Command(PIPECMD_UPDATE_KIVOLEVEL), got[0]);
    ASSERT_EQ(sizeof(PIPEDATA_POWPLAN), got[1].size());
    EXPECT_EQ(PIPECMD_ACTIVE_POWERPLAN, CommandOf(got[1]));

    // A new plan is reported once.
    ASSERT_TRUE(SetActivePwrScheme(next.first, nullptr, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return server_.Received().size() >= 3; }));
    got = server_.Received();
    EXPECT_EQ(sizeof(PIPEDATA_POWPLAN), got[2].size());
    EXPECT_EQ(next.second, PlanNameOf(got[2]));

    // In an inactive session the change is stored, not sent, and not answered either.
    ASSERT_EQ(ERROR_SUCCESS, kivo::platform::SwitchFakeActiveSession(2));
    ASSERT_TRUE(SetActivePwrScheme(third.first, nullptr, nullptr));
    const std::string seen = "ActivePowPlanName : " + kivo::platform::ToUtf8(third.second);
    // Seen on two ticks: the first tick has stored it by the time the second traces.
    ASSERT_TRUE(TraceCount(seen, 2)) << Trace();
    ASSERT_EQ(ERROR_SUCCESS, server_.Send(server_.LastClient(), Command(PIPECMD_ACTIVE_POWERPLAN)));
    Fence();
    EXPECT_EQ(3u, server_.Received().size());

    // Active again: the service's request gets the stored name.
    ASSERT_EQ(ERROR_SUCCESS, kivo::platform::SwitchFakeActiveSession(1));
    ASSERT_EQ(ERROR_SUCCESS, server_.Send(server_.LastClient(), Command(PIPECMD_ACTIVE_POWERPLAN)));
    ASSERT_TRUE(WaitUntil([&] { return server_.Received().size() >= 4; }));
    got = server_.Received();
    EXPECT_EQ(sizeof(PIPEDATA_POWPLAN), got[3].size());
    EXPECT_EQ(third.second, PlanNameOf(got[3]));
}

TEST_F(Agent, LaterVersionsAnswerWithAnEmptyNameAndSendNothingOnTheirOwn) {
    InstallService(true);
    ASSERT_TRUE(server_.Start());
    kivo::testing::Child agent;
    StartAgent(agent, 1, "6.1");
    ASSERT_EQ(ERROR_SUCCESS, server_.Send(server_.LastClient(), Command(PIPECMD_ACTIVE_POWERPLAN)));
    ASSERT_TRUE(WaitUntil([&] { return server_.Received().size() >= 1; }));
    const auto got = server_.Received();
    ASSERT_EQ(1u, got.size());   // no {6} at start on this version
    ASSERT_EQ(sizeof(PIPEDATA_POWPLAN), got[0].size());
    EXPECT_EQ(PIPECMD_ACTIVE_POWERPLAN, CommandOf(got[0]));
    EXPECT_EQ(u"", PlanNameOf(got[0]));
}

// The probe is the agent's own trace: with no brightness table anywhere (a backlight class that cannot be
// read, here a link to itself), every recompute the agent asks for fails and the agent traces it. The level
// library's scheme watchers (running on 5.1) never write that line.
TEST_F(Agent, XpRecomputesTheLevelOnlyWhenItsSessionBecomesActive) {
    kivo::testing::WriteFile(root_ / "sys/class/.keep", "");
    ASSERT_EQ(0, symlink("backlight", (root_ / "sys/class/backlight").c_str()));
    InstallService(true);
    ASSERT_TRUE(server_.Start());
    kivo::testing::Child agent;
    StartAgent(agent, 1, "5.1");
    const std::string failed = "Error in KivoApiUpdateActiveKivoLevel().";
    auto recomputes = [&] { return CountOf(Trace(), failed); };

    // Active since start: {6} twice recomputes nothing.
    ASSERT_EQ(ERROR_SUCCESS, server_.Send(server_.LastClient(), Command(PIPECMD_UPDATE_KIVOLEVEL)));
    ASSERT_EQ(ERROR_SUCCESS, server_.Send(server_.LastClient(), Command(PIPECMD_UPDATE_KIVOLEVEL)));
    Fence();
    EXPECT_EQ(0u, recomputes());

    // Inactive: nothing. Active again: one recompute, and none for the next {6}.
    ASSERT_EQ(ERROR_SUCCESS, kivo::platform::SwitchFakeActiveSession(2));
    ASSERT_EQ(ERROR_SUCCESS, server_.Send(server_.LastClient(), Command(PIPECMD_UPDATE_KIVOLEVEL)));
    Fence();
    EXPECT_EQ(0u, recomputes());
    ASSERT_EQ(ERROR_SUCCESS, kivo::platform::SwitchFakeActiveSession(1));
    ASSERT_EQ(ERROR_SUCCESS, server_.Send(server_.LastClient(), Command(PIPECMD_UPDATE_KIVOLEVEL)));
    Fence();
    EXPECT_EQ(1u, recomputes());
    ASSERT_EQ(ERROR_SUCCESS, server_.Send(server_.LastClient(), Command(PIPECMD_UPDATE_KIVOLEVEL)));
    Fence();
    EXPECT_EQ(1u, recomputes()) << Trace();
}

// {4}: the monitor collection, through the fake DDC/CI provider, only in the active session.
TEST_F(Agent, MonitorCollectionRunsOnlyInTheActiveSession) {
    const char16_t* settings = u"Software\\QEV\\Rapton\\PowerSettings";
    kivo::testing::SetRegSz(u"Software\\QEV\\Rapton\\SupportMonitor\\ABC", u"MonitorInfo", u"Office Display");
    kivo::testing::SetRegDword(u"Software\\QEV\\Rapton", u"ExternalMonitorRetryCount", 3);
    kivo::testing::WriteFile(kivo::platform::FakeMonitorFile(),
                             "[monitor]\ndisplay=1\ndescription=Left\n"
                             "capabilities=(prot(monitor)type(lcd)model(ABC)vcp(02 10 12))\nvcp10=35 100\n");
    InstallService(true);
    ASSERT_TRUE(server_.Start());
    kivo::testing::Child agent;
    StartAgent(agent, 1);
    ASSERT_EQ(ERROR_SUCCESS, kivo::platform::SwitchFakeActiveSession(2));
    ASSERT_EQ(ERROR_SUCCESS, server_.Send(server_.LastClient(), Command(PIPECMD_UPDATE_EXTDSPINFO)));
    Fence();
    EXPECT_EQ(1u, CountOf(Trace(), "PIPECMD_UPDATE_EXTDSPINFO"));
    EXPECT_NE(u"Office Display", kivo::testing::RegString(settings, u"MonitorName1"));

    ASSERT_EQ(ERROR_SUCCESS, kivo::platform::SwitchFakeActiveSession(1));
    ASSERT_EQ(ERROR_SUCCESS, server_.Send(server_.LastClient(), Command(PIPECMD_UPDATE_EXTDSPINFO)));
    Fence();
    EXPECT_EQ(2u, CountOf(Trace(), "PIPECMD_UPDATE_EXTDSPINFO"));
    EXPECT_EQ(u"Office Display", kivo::testing::RegString(settings, u"MonitorName1")) << Trace();
}

TEST_F(Agent, PayloadsTooShortForACommandAreIgnored) {
    InstallService(true);
    ASSERT_TRUE(server_.Start());
    kivo::testing::Child agent;
    StartAgent(agent, 1);
    for (size_t n : {1u, 2u, 3u}) {
        ASSERT_EQ(ERROR_SUCCESS, server_.Send(server_.LastClient(), Bytes(n, 3)));
        EXPECT_TRUE(TraceCount(" Invalid data size. pPipeEvent->dwDataSize=" + std::to_string(n), 1)) << n;
    }
    Fence();
    EXPECT_TRUE(server_.Received().empty());   // none was read as a plan request
    EXPECT_TRUE(agent.Running());
}

TEST_F(Agent, ClosedFromOutsideOrByTheEndOfTheSessionItLeavesCleanly) {
    InstallService(true);
    ASSERT_TRUE(server_.Start());
    {
        kivo::testing::Child agent;
        StartAgent(agent, 1);
        const HWND hwnd = FindWindowW(u"KIVOViewerTool_MW_Class", nullptr);
        ASSERT_NE(nullptr, hwnd);
        // A cancelled end of session keeps it; the messages are handled in order, so the second one
        // is seen only if the first left the window in place.
        ASSERT_TRUE(PostMessageW(hwnd, WM_ENDSESSION, FALSE, 0));
        ASSERT_TRUE(PostMessageW(hwnd, WM_ENDSESSION, TRUE, 0));
        EXPECT_EQ(0, agent.Wait());
        EXPECT_EQ(1u, CountOf(Trace(), "WM_ENDSESSION. Close."));
        EXPECT_TRUE(WaitUntil([&] { return server_.Clients() == 0; }));
    }
    {
        kivo::testing::Child agent;
        StartAgent(agent, 1);
        ASSERT_TRUE(WaitUntil([&] { return server_.Clients() == 1; }));
        const HWND hwnd = FindWindowW(u"KIVOViewerTool_MW_Class", nullptr);
        ASSERT_NE(nullptr, hwnd);
        ASSERT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
        EXPECT_EQ(0, agent.Wait());
        EXPECT_TRUE(WaitUntil([&] { return server_.Clients() == 0; }));
    }
    {
        kivo::testing::Child agent;
        StartAgent(agent, 1);
        ASSERT_TRUE(agent.Signal(SIGTERM));
        EXPECT_EQ(0, agent.Wait());
        EXPECT_EQ(2u, CountOf(Trace(), "WM_ENDSESSION. Close."));
        EXPECT_EQ(3u, CountOf(Trace(), "========== GOODBYE (kivoviewerd) =========="));
        EXPECT_TRUE(WaitUntil([&] { return server_.Clients() == 0; }));
    }
}

}  // namespace

namespace {

// The receive thread answers from the name the timer stores, while the timer keeps ticking: every
// answer carries the whole name of the plan that is active (run under the thread sanitizer as well).
TEST_F(Agent, AnswersDuringPlanChangesCarryWholeNames) {
    InstallService(true);
    ASSERT_TRUE(server_.Start());
    const auto schemes = kivo::testing::PowerSchemes();
    ASSERT_GE(schemes.size(), 2u);
    kivo::testing::Child agent;
    StartAgent(agent, 1, "5.1");
    // Plan changes and requests alternate; each request waits for its answer. The server's pipe keeps
    // its session lock across a send, so a request sent while the agent is sending (an answer or the
    // timer's report) stalls until the send times out: the test keeps to one exchange at a time.
    auto count = [&](const std::u16string& name) {
        size_t n = 0;
        for (const Bytes& b : server_.Received())
            if (CommandOf(b) == PIPECMD_ACTIVE_POWERPLAN && PlanNameOf(b) == name) ++n;
        return n;
    };
    for (int round = 0; round < 4; ++round) {
        const auto& plan = schemes[round % 2 == 0 ? 1 : 0];
        const size_t seen = count(plan.second);
        ASSERT_TRUE(SetActivePwrScheme(plan.first, nullptr, nullptr));
        ASSERT_TRUE(WaitUntil([&] { return count(plan.second) > seen; }));   // the timer's report
        for (int i = 0; i < 10; ++i) {
            const size_t before = server_.Received().size();
            ASSERT_EQ(ERROR_SUCCESS, server_.Send(server_.LastClient(), Command(PIPECMD_ACTIVE_POWERPLAN)));
            ASSERT_TRUE(WaitUntil([&] { return server_.Received().size() > before; }));
            EXPECT_EQ(plan.second, PlanNameOf(server_.Received().back()));
        }
    }
    size_t answers = 0;
    for (const Bytes& b : server_.Received()) {
        if (CommandOf(b) != PIPECMD_ACTIVE_POWERPLAN) continue;
        ASSERT_EQ(sizeof(PIPEDATA_POWPLAN), b.size());
        const std::u16string name = PlanNameOf(b);
        const bool known = name.empty() || name == schemes[0].second || name == schemes[1].second;
        EXPECT_TRUE(known) << kivo::platform::ToUtf8(name);
        ++answers;
    }
    EXPECT_GE(answers, 40u);
    EXPECT_TRUE(agent.Running());
}

}  // namespace

// The service goes away and comes back: the agent notices the silence (no message for a few intervals),
// keeps registering every few seconds, and is registered again once the service's pipes are back; a
// service that keeps talking keeps its registration.
TEST_F(Agent, RegistersAgainAfterTheServiceCameBack) {
    kivo::testing::SetRegDword(u"Software\\QEV\\KIVOViewer\\DevInfo", u"Interval", 200);
    InstallService(true);
    ASSERT_TRUE(server_.Start());
    kivo::testing::Child agent;
    StartAgent(agent, 1);
    ASSERT_TRUE(WaitUntil([&] { return server_.Clients() == 1; }));
    // talking: one message per interval for 3 s, no registration anew
    const DWORD first = server_.LastClient();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        server_.Send(first, Command(0x77));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(0u, CountOf(Trace(), "registering again"));
    EXPECT_EQ(first, server_.LastClient());

    server_.Stop();
    ASSERT_TRUE(TraceCount("No notice from the service: registering again.", 1)) << Trace();
    ASSERT_TRUE(TraceCount("Error in registering again.", 1)) << Trace();
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(TraceCount("Registered again with the service.", 1)) << Trace();
    EXPECT_TRUE(WaitUntil([&] { return server_.Clients() == 1; }));
    EXPECT_TRUE(agent.Running());
}
