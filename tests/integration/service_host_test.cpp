// kivomonsv and kivosc as programs: installing, starting, controlling, stopping and removing the
// monitoring service in a private machine root.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::testing::CountOf;
using kivo::testing::ProcResult;
using kivo::testing::ReadTrace;
using kivo::testing::WaitUntil;

// Each test runs the built kivomonsv and kivosc as child processes; Running and Stopped judge the
// service only from the text that kivosc query prints, so they rely on its ": RUNNING" and ":
// STOPPED" wording.
class ServiceHost : public ::testing::Test {
protected:
    // Tracing is switched on before any program runs, because many checks search ReadTrace for
    // lines the programs write.
    void SetUp() override { kivo::testing::EnableTrace(); }

    // The arguments are taken by value so the program's path can be put in front as argv[0]; the
    // result carries both the exit status and the output.
    ProcResult Kivomonsv(std::vector<std::string> args) {
        args.insert(args.begin(), bin + "/kivomonsv");
        return kivo::testing::Run(args);
    }
    ProcResult Kivosc(std::vector<std::string> args) {
        args.insert(args.begin(), bin + "/kivosc");
        return kivo::testing::Run(args);
    }
    // Output that matches neither state makes both Running and Stopped false, so a check that
    // expects either one fails.
    std::string State() { return Kivosc({"query", "kivomonsv"}).out; }
    bool Running() { return State().find(": RUNNING") != std::string::npos; }
    bool Stopped() { return State().find(": STOPPED") != std::string::npos; }
    // Installs with the built binary as the image path and starts the service; the control, tick,
    // kill and signal tests all begin here.
    void InstallAndStart() {
        ASSERT_EQ(0, Kivomonsv({"/INSTALL", bin + "/kivomonsv"}).status);
        ASSERT_EQ(0, Kivomonsv({"/START"}).status);
        ASSERT_TRUE(Running()) << State();
    }

    kivo::testing::TempRoot root;
    // The directory of the built programs, which is also the ImagePath expected after an install.
    std::string bin = kivo::testing::BinDir();
};

TEST_F(ServiceHost, InstallStartQueryStopUninstall) {
    ProcResult r = Kivomonsv({"/INSTALL", bin + "/kivomonsv"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(Stopped()) << State();

    EXPECT_EQ(0, Kivomonsv({"/START"}).status);
    r = Kivosc({"query", "kivomonsv"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("kivomonsv: RUNNING (pid ")) << r.out;

    // Already running: success, and the trace says so.
    EXPECT_EQ(0, Kivomonsv({"/START"}).status);
    EXPECT_NE(std::string::npos, ReadTrace().find("The service already running."));
    // A second service process is refused: the running one holds the store as its writer (and the
    // instance mutex behind it).
    EXPECT_EQ(int(ERROR_ACCESS_DENIED), Kivomonsv({}).status);
    EXPECT_TRUE(Running());

    EXPECT_EQ(0, Kivomonsv({"/STOP"}).status);
    EXPECT_TRUE(Stopped()) << State();
    EXPECT_EQ(0, Kivomonsv({"/UNINSTALL"}).status);
    // The entry goes once the stopped service's process has ended (it may still be exiting).
    EXPECT_TRUE(WaitUntil([&] {
        // r is captured by reference, so the output of the last query is still there for the
        // failure message and for the "1060" check that follows.
        r = Kivosc({"query", "kivomonsv"});
        return r.status == 1;
    })) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("does not exist (1060)")) << r.out;

    std::string trace = ReadTrace();
    EXPECT_NE(std::string::npos, trace.find("Svc.ArgCheck(/START). (retcode: 0)"));
    // Equal counts show that every kivomonsv run that logged a welcome also logged a goodbye, the
    // refused second process included.
    EXPECT_EQ(CountOf(trace, "========== WELCOME (kivomonsv) =========="),
              CountOf(trace, "========== GOODBYE (kivomonsv) =========="));
}

TEST_F(ServiceHost, CommandLinesThatAreNotUnderstoodAndStopBeforeStart) {
    // An /INSTALL without a path and an unknown word are both refused; the lower-case /install
    // with /d succeeds and sets DelayedAutostart to 1.
    EXPECT_EQ(int(ERROR_INVALID_PARAMETER), Kivomonsv({"/INSTALL"}).status);
    EXPECT_EQ(int(ERROR_INVALID_PARAMETER), Kivomonsv({"foo"}).status);
    EXPECT_EQ(0, Kivomonsv({"/install", bin + "/kivomonsv", "/d"}).status);
    EXPECT_EQ(1u, kivo::testing::RegDword(u"SYSTEM\\CurrentControlSet\\Services\\kivomonsv", u"DelayedAutostart"));
    // Only the stop runs: the service stays stopped.
    EXPECT_EQ(0, Kivomonsv({"/STOP", "/START"}).status);
    EXPECT_TRUE(Stopped()) << State();
    // Installing again changes nothing and succeeds.
    EXPECT_EQ(0, Kivomonsv({"/INSTALL", "/elsewhere/kivomonsv"}).status);
    // ImagePath still holds the first path, which shows that the second install left the entry as
    // it was.
    EXPECT_EQ(bin + "/kivomonsv",
              kivo::platform::ToUtf8(kivo::testing::RegString(u"SYSTEM\\CurrentControlSet\\Services\\kivomonsv", u"ImagePath")));
}

TEST_F(ServiceHost, ControlCodesReachTheirOperations) {
    InstallAndStart();
    ProcResult r = Kivosc({"control", "kivomonsv", "powerevent", "suspend"});
    EXPECT_EQ(0, r.status) << r.out;
    r = Kivosc({"control", "kivomonsv", "sessionchange", "logon", "3"});
    EXPECT_EQ(0, r.status) << r.out;
    // A code with no name is passed to the handler as a number: 128 is 0x80 and shows up in the
    // trace as "Other Event:00000080".
    r = Kivosc({"control", "kivomonsv", "128"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("handler returned 0 (done); RUNNING")) << r.out;
    // Pause is not among the accepted controls.
    r = Kivosc({"control", "kivomonsv", "pause"});
    // An unaccepted control makes kivosc exit with 1 and report 1061, and the service's handler
    // never logs it.
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("(1061)")) << r.out;

    std::string trace = ReadTrace();
    EXPECT_NE(std::string::npos, trace.find("SERVICE_CONTROL_POWEREVENT"));
    EXPECT_NE(std::string::npos, trace.find("[PBT_APMSUSPEND]"));
    EXPECT_NE(std::string::npos, trace.find("SERVICE_CONTROL_SESSIONCHANGE"));
    EXPECT_NE(std::string::npos, trace.find("WTS_SESSION_LOGON"));
    EXPECT_NE(std::string::npos, trace.find("Other Event:00000080"));
    EXPECT_EQ(std::string::npos, trace.find("SERVICE_CONTROL_PAUSE"));

    // Shutdown ends the service like a stop.
    r = Kivosc({"control", "kivomonsv", "shutdown"});
    EXPECT_EQ(0, r.status) << r.out;
    // The service may still be stopping when kivosc returns after a shutdown control, so the state
    // is polled.
    EXPECT_TRUE(WaitUntil([&] { return Stopped(); })) << State();
    EXPECT_NE(std::string::npos, ReadTrace().find("Shutdown Event."));

    ASSERT_EQ(0, Kivomonsv({"/START"}).status);
    // A stop through kivosc rather than kivomonsv; its output already shows STOPPED when it
    // returns.
    r = Kivosc({"stop", "kivomonsv"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("kivomonsv: STOPPED")) << r.out;
    trace = ReadTrace();
    EXPECT_NE(std::string::npos, trace.find("SERVICE_CONTROL_STOP"));
    EXPECT_NE(std::string::npos, trace.find("Stop Event."));
    EXPECT_NE(std::string::npos, trace.find("Exit Service loop."));
    EXPECT_NE(std::string::npos, trace.find("Exit ServiceMain()"));
}

TEST_F(ServiceHost, MainLoopTicksAtTheConfiguredIntervalUntilStopped) {
    kivo::testing::SetRegDword(u"Software\\QEV\\KIVOViewer\\DevInfo", u"Interval", 100);
    InstallAndStart();
    const std::string tick = "[CServiceCtrl::OnTimer]";
    // The interval is 100 ms, so six ticks show the timer running at that interval.
    EXPECT_TRUE(WaitUntil([&] { return CountOf(ReadTrace(), tick) >= 6; })) << CountOf(ReadTrace(), tick);
    EXPECT_NE(std::string::npos, ReadTrace().find("m_dwTimerIval:100"));
    ASSERT_EQ(0, Kivomonsv({"/STOP"}).status);
    size_t ticks = CountOf(ReadTrace(), tick);
    // 400 ms is four intervals of 100 ms: a timer that outlived the stop would add about four
    // ticks.
    usleep(400 * 1000);
    EXPECT_EQ(ticks, CountOf(ReadTrace(), tick));
}

TEST_F(ServiceHost, AKilledServiceShowsStoppedAndStartsAgain) {
    InstallAndStart();
    std::string state = State();
    size_t at = state.find("(pid ");
    ASSERT_NE(std::string::npos, at);
    // The 5 skips "(pid ", and stoi stops at the first non-digit, so "(pid 4321)" yields 4321.
    pid_t pid = pid_t(std::stoi(state.substr(at + 5)));
    ASSERT_EQ(0, kill(pid, SIGKILL));
    EXPECT_TRUE(WaitUntil([&] { return Stopped(); })) << State();
    // 1067 is the exit code recorded for a process that ended without reporting a stop.
    EXPECT_NE(std::string::npos, State().find("exit code 1067"));
    // Neither the lock nor the instance mutex outlives the process.
    EXPECT_EQ(0, Kivomonsv({"/START"}).status);
    state = State();
    EXPECT_NE(std::string::npos, state.find(": RUNNING")) << state;
    // The new start must run a new process, not the killed one's pid.
    EXPECT_EQ(std::string::npos, state.find("(pid " + std::to_string(pid) + ")"));
    EXPECT_EQ(0, Kivomonsv({"/STOP"}).status);
}

TEST_F(ServiceHost, TermSignalStopsTheServiceCleanly) {
    InstallAndStart();
    std::string state = State();
    size_t at = state.find("(pid ");
    ASSERT_NE(std::string::npos, at);
    ASSERT_EQ(0, kill(pid_t(std::stoi(state.substr(at + 5))), SIGTERM));
    EXPECT_TRUE(WaitUntil([&] { return Stopped(); })) << State();
    // The comma after the 0 makes the match the exact code 0 and not just a code that begins with
    // it.
    EXPECT_NE(std::string::npos, State().find("exit code 0,")) << State();
    std::string trace = ReadTrace();
    // A SIGTERM reaches the handler as a stop control and passes through the normal ServiceMain
    // exit.
    EXPECT_NE(std::string::npos, trace.find("SERVICE_CONTROL_STOP"));
    EXPECT_NE(std::string::npos, trace.find("Exit ServiceMain()"));
}

}  // namespace
