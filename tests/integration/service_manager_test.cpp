// The service manager with real service processes (the probe service): control codes with their
// event data, start-up failures, removal while running, dependencies, errors, and who may control.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kivo/platform/root.h"
#include "kivo/platform/service.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::testing::ProcResult;
using kivo::testing::ReadFile;
using kivo::testing::RunOptions;
using kivo::testing::WaitUntil;

// Fixture shared by the tests: SetUp opens the service manager with full access, and TearDown
// closes every handle recorded in handles before closing the manager handle.
class ServiceManager : public ::testing::Test {
protected:
    void SetUp() override {
        scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(nullptr, scm);
    }
    void TearDown() override {
        for (SC_HANDLE h : handles) CloseServiceHandle(h);
        CloseServiceHandle(scm);
    }

    // Creates a demand-start, own-process service running image; deps is a double-null-terminated
    // list, and the literal's implicit terminator supplies the final null, so the default depends
    // on winmgmt alone. Only successful handles are recorded for TearDown; on failure the caller
    // reads GetLastError.
    SC_HANDLE Create(const char16_t* name, const std::string& image, const char16_t* deps = u"winmgmt\0") {
        std::u16string path = kivo::platform::ToUtf16(image);
        SC_HANDLE h = CreateServiceW(scm, name, u"Kivo probe", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, deps,
                                     nullptr, nullptr);
        if (h) handles.push_back(h);
        return h;
    }
    // Returns the current state, or 0 when the query fails, which matches no state WaitState waits
    // for; out is filled only on success.
    DWORD State(SC_HANDLE h, SERVICE_STATUS* out = nullptr) {
        SERVICE_STATUS st{};
        if (!QueryServiceStatus(h, &st)) return 0;
        if (out) *out = st;
        return st.dwCurrentState;
    }
    bool WaitState(SC_HANDLE h, DWORD state) { return WaitUntil([&] { return State(h) == state; }); }
    // The probe appends one line per handler call to <name>.calls under the common app data
    // directory, so this reads everything it has logged so far.
    std::string Calls(const std::string& name = "kivoprobe") {
        return ReadFile(kivo::platform::CommonAppDataDir() + "/" + name + ".calls");
    }
    // Runs kivosc with args after the program path; uid -1 keeps the caller's user, any other
    // value runs the tool as that user.
    ProcResult Kivosc(std::vector<std::string> args, int uid = -1) {
        args.insert(args.begin(), bin + "/kivosc");
        RunOptions opt;
        opt.uid = uid;
        return kivo::testing::Run(args, opt);
    }
    // Installs and starts the probe under the default name and waits for RUNNING; failures after
    // the create are recorded as non-fatal expectations and only a failed create returns nullptr,
    // so callers still assert on the handle.
    SC_HANDLE StartProbe() {
        SC_HANDLE h = Create(u"kivoprobe", bin + "/svc_probe");
        EXPECT_NE(nullptr, h);
        if (!h) return nullptr;
        EXPECT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
        EXPECT_TRUE(WaitState(h, SERVICE_RUNNING));
        return h;
    }

    // Declared first, so it is constructed before bin and before SetUp runs, and destroyed last.
    kivo::testing::TempRoot root;
    std::string bin = kivo::testing::BinDir();
    SC_HANDLE scm = nullptr;
    std::vector<SC_HANDLE> handles;
};

TEST_F(ServiceManager, ControlCodesArriveWithTheirEventTypeAndData) {
    SC_HANDLE h = StartProbe();
    ASSERT_NE(nullptr, h);

    struct Case {
        std::vector<std::string> args;
        std::string note;
    };
    // Each note is the exact line the probe writes: Fmt prints types and codes with %x, so control
    // code 0x80 with type 2 logs "unknown code=80 type=2", and a session event with data logs its
    // session id and the structure's cbSize.
    const Case cases[] = {
        {{"powerevent", "powersettingchange", "monitor_power_on=1"},
         "power type=8013 setting=1510730210452645" "99e6e5a17ebd1aea value=01000000"},
        {{"powerevent", "suspend"}, "power type=4 data=null"},
        {{"sessionchange", "lock", "3"}, "session type=7 id=3 size=8"},
        {{"sessionchange", "logoff"}, "session type=6 data=null"},
        {{"0x80", "2"}, "unknown code=80 type=2"},
        {{"interrogate"}, "interrogate"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"control", "kivoprobe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcResult r = Kivosc(args);
        EXPECT_EQ(0, r.status) << c.note << ": " << r.out;
        // Appending the newline anchors the match at a line end, so a longer line that only starts
        // with the note does not count.
        EXPECT_NE(std::string::npos, Calls().find(c.note + "\n")) << c.note << "\n" << Calls();
    }
    // The handler's result comes back.
    DWORD result = 0;
    SERVICE_STATUS after{};
    // Code 200 with type 1 has no named handler in the probe, and 0x55 is what the probe's
    // OnUnknownEvent returns, so this checks that the handler's return value comes back through
    // result while the service stays RUNNING.
    EXPECT_EQ(0u, kivo::platform::SendServiceControl(h, 200, 1, nullptr, 0, &after, &result));
    EXPECT_EQ(0x55u, result);
    EXPECT_EQ(uint32_t(SERVICE_RUNNING), after.dwCurrentState);

    // Refused before the handler: a code the service does not accept, invalid codes, oversized data.
    EXPECT_EQ(1061u, kivo::platform::SendServiceControl(h, SERVICE_CONTROL_PAUSE, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, kivo::platform::SendServiceControl(h, 0, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, kivo::platform::SendServiceControl(h, 256, 0, nullptr, 0, nullptr, nullptr));
    // 5000 bytes of event data with the otherwise valid code 128, so the refusal comes from the
    // size alone.
    std::vector<uint8_t> big(5000);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, kivo::platform::SendServiceControl(h, 128, 0, big.data(), DWORD(big.size()), nullptr, nullptr));
    // The probe's OnPause logs "pause", so its absence shows that none of the refused calls
    // reached a handler.
    EXPECT_EQ(std::string::npos, Calls().find("pause"));

    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_TRUE(WaitState(h, SERVICE_STOPPED));
    EXPECT_NE(std::string::npos, Calls().find("stop\n"));
    // Once the service has stopped, a second stop is refused because it is no longer active.
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, GetLastError());
}

TEST_F(ServiceManager, FailingStartUpStopsThroughStopPendingAndStartReturns) {
    // The probe reads FailStart from its registry key and returns it from BeforeMainLoop, so its
    // start-up fails with 31.
    kivo::testing::SetRegDword(u"Software\\KivoProbe\\kivoprobe", u"FailStart", 31);
    RunOptions opt;
    // KIVO_PROBE_NAME makes the command-line probe act on the same service name the test later
    // opens; the 20 s run timeout bounds the run, while the 15 s check below catches a slow or
    // hanging start.
    opt.env = {"KIVO_PROBE_NAME=kivoprobe"};
    opt.timeoutMs = 20000;
    // /INSTALL registers the service with the probe's own path as its image.
    ASSERT_EQ(0, kivo::testing::Run({bin + "/svc_probe", "/INSTALL", bin + "/svc_probe"}, opt).status);
    auto t0 = std::chrono::steady_clock::now();
    ProcResult r = kivo::testing::Run({bin + "/svc_probe", "/START"}, opt);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(31, r.status) << r.out;   // the start-up's error, not a hang and not success
    EXPECT_LT(seconds, 15.0);
    std::string calls = Calls();
    EXPECT_NE(std::string::npos, calls.find("before\nafter state=3\n")) << calls;   // stop-pending while cleaning up
    SC_HANDLE h = OpenServiceW(scm, u"kivoprobe", SERVICE_QUERY_STATUS);
    ASSERT_NE(nullptr, h);
    handles.push_back(h);
    SERVICE_STATUS st{};
    // After the failed start the service is STOPPED and reports the start-up's error as its exit
    // code.
    EXPECT_EQ(uint32_t(SERVICE_STOPPED), State(h, &st));
    EXPECT_EQ(31u, st.dwWin32ExitCode);
}

TEST_F(ServiceManager, StartPendingUntilTheServiceReportsRunning) {
    // StartDelay makes BeforeMainLoop sleep 700 ms first, which leaves time to see START_PENDING
    // straight after StartServiceW returns.
    kivo::testing::SetRegDword(u"Software\\KivoProbe\\kivoprobe", u"StartDelay", 700);
    SC_HANDLE h = Create(u"kivoprobe", bin + "/svc_probe");
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(StartServiceW(h, 0, nullptr));
    EXPECT_EQ(uint32_t(SERVICE_START_PENDING), State(h));
    // A second start while pending is refused as if the service were already running.
    EXPECT_FALSE(StartServiceW(h, 0, nullptr));
    EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, GetLastError());
    // Nothing but interrogation gets through while pending.
    EXPECT_EQ(1061u, kivo::platform::SendServiceControl(h, SERVICE_CONTROL_STOP, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_TRUE(WaitState(h, SERVICE_RUNNING));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    EXPECT_TRUE(WaitState(h, SERVICE_STOPPED));
}

TEST_F(ServiceManager, RemovedWhileRunningGoesWhenItStops) {
    SC_HANDLE h = StartProbe();
    ASSERT_NE(nullptr, h);
    // Deleting a running service only marks it: the name stays taken, so creating it again fails
    // while the process still runs.
    EXPECT_TRUE(DeleteService(h));
    EXPECT_EQ(nullptr, Create(u"kivoprobe", bin + "/svc_probe"));
    EXPECT_EQ(1072u, GetLastError());
    EXPECT_EQ(uint32_t(SERVICE_RUNNING), State(h));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    EXPECT_TRUE(WaitState(h, SERVICE_STOPPED));
    // The service's registry key goes only once the service has stopped, so the test waits for it
    // rather than checking once.
    EXPECT_TRUE(WaitUntil([] { return !kivo::testing::RegKeyExists(u"SYSTEM\\CurrentControlSet\\Services\\kivoprobe"); }));
    EXPECT_EQ(nullptr, OpenServiceW(scm, u"kivoprobe", SERVICE_QUERY_STATUS));
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
    // And it can be installed afresh.
    EXPECT_NE(nullptr, Create(u"kivoprobe", bin + "/svc_probe"));
}

TEST_F(ServiceManager, DependenciesStartFirst) {
    SC_HANDLE first = Create(u"kivoprobe", bin + "/svc_probe");
    // kivoprobe2 depends on kivoprobe and winmgmt; the literal's own terminator ends the list.
    SC_HANDLE second = Create(u"kivoprobe2", bin + "/svc_probe", u"kivoprobe\0winmgmt\0");
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    ASSERT_TRUE(StartServiceW(second, 0, nullptr)) << GetLastError();
    // Checked without waiting, so the dependency must already be RUNNING by the time the
    // dependent's StartServiceW returns.
    EXPECT_EQ(uint32_t(SERVICE_RUNNING), State(first));
    EXPECT_TRUE(WaitState(second, SERVICE_RUNNING));
    SERVICE_STATUS st{};
    // The dependent is stopped before its dependency; the results are ignored and the waits below
    // check the outcome.
    ControlService(second, SERVICE_CONTROL_STOP, &st);
    ControlService(first, SERVICE_CONTROL_STOP, &st);
    EXPECT_TRUE(WaitState(second, SERVICE_STOPPED));
    EXPECT_TRUE(WaitState(first, SERVICE_STOPPED));
}

TEST_F(ServiceManager, Errors) {
    // Names.
    for (const char16_t* bad : {u"", u"a/b", u"a\\b", u".."}) {
        EXPECT_EQ(nullptr, Create(bad, "/bin/true"));
        EXPECT_EQ(ERROR_INVALID_NAME, GetLastError());
    }
    EXPECT_EQ(nullptr, OpenServiceW(scm, u"nosuch", SERVICE_ALL_ACCESS));
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
    ASSERT_NE(nullptr, Create(u"dup", "/bin/true"));
    EXPECT_EQ(nullptr, Create(u"DUP", "/bin/true"));   // names are case-insensitive
    EXPECT_EQ(1073u, GetLastError());

    // The built-in service.
    EXPECT_EQ(nullptr, Create(u"winmgmt", "/bin/true"));
    EXPECT_EQ(1073u, GetLastError());
    SC_HANDLE wmi = OpenServiceW(scm, u"WinMgmt", SERVICE_ALL_ACCESS);
    ASSERT_NE(nullptr, wmi);
    handles.push_back(wmi);
    EXPECT_EQ(uint32_t(SERVICE_RUNNING), State(wmi));
    // The built-in service is always running: starting it is refused, stopping it is an invalid
    // control and deleting it is denied.
    EXPECT_FALSE(StartServiceW(wmi, 0, nullptr));
    EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, GetLastError());
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(wmi, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(ERROR_INVALID_SERVICE_CONTROL, GetLastError());
    EXPECT_FALSE(DeleteService(wmi));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());

    // Images that cannot serve.
    struct Case {
        const char16_t* name;
        std::string image;
        DWORD error;
    };
    const Case cases[] = {
        {u"missing", root.path() + "/no/such/program", 2},   // cannot be run
        {u"quitter", "/bin/true", 1067},                     // ends without connecting
    };
    for (const Case& c : cases) {
        SC_HANDLE h = Create(c.name, c.image);
        ASSERT_NE(nullptr, h);
        EXPECT_FALSE(StartServiceW(h, 0, nullptr));
        EXPECT_EQ(c.error, GetLastError()) << c.image;
        // A failed start leaves the service STOPPED with the same error as its exit code.
        EXPECT_EQ(uint32_t(SERVICE_STOPPED), State(h, &st));
        EXPECT_EQ(c.error, st.dwWin32ExitCode);
    }

    // Disabled.
    SC_HANDLE h = Create(u"disabled", bin + "/svc_probe");
    ASSERT_NE(nullptr, h);
    // Disabled by writing the Start value straight into the service's registry key; the start
    // below relies on the manager reading that value when starting.
    kivo::testing::SetRegDword(u"SYSTEM\\CurrentControlSet\\Services\\disabled", u"Start", SERVICE_DISABLED);
    EXPECT_FALSE(StartServiceW(h, 0, nullptr));
    EXPECT_EQ(1058u, GetLastError());

    // Rights of the handle.
    SC_HANDLE queryOnly = OpenServiceW(scm, u"dup", SERVICE_QUERY_STATUS);
    ASSERT_NE(nullptr, queryOnly);
    handles.push_back(queryOnly);
    EXPECT_FALSE(StartServiceW(queryOnly, 0, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_FALSE(DeleteService(queryOnly));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

TEST_F(ServiceManager, OnlyRootOrTheServicesUserMayControlIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The uid kivosc runs as, so the requests come from a user other than the service's.
    const int nobody = 65534;
    // A tight umask must not hide the service's state from other users. (The registry and R/run/kivo
    // are made first: their folders are not the service manager's.)
    SC_HANDLE h = Create(u"kivoprobe", bin + "/svc_probe");
    ASSERT_NE(nullptr, h);
    // Made with 0755 here so the runtime folder's mode is not shaped by the umask set below.
    ASSERT_EQ(0u, kivo::platform::MakeDirs(kivo::platform::RuntimeDir(), 0755));
    // The umask is tightened only around StartServiceW and restored straight after, so only what
    // the manager creates during start-up is made under 077.
    const mode_t oldMask = umask(077);
    BOOL started = StartServiceW(h, 0, nullptr);
    umask(oldMask);
    ASSERT_TRUE(started) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));

    // Anyone may query.
    ProcResult r = Kivosc({"query", "kivoprobe"}, nobody);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("kivoprobe: RUNNING")) << r.out;

    // The control socket is not writable by others ...
    r = Kivosc({"control", "kivoprobe", "stop"}, nobody);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("access denied (5)")) << r.out;
    // ... and were it opened up, the service itself checks who is asking.
    std::string socket = kivo::platform::ServiceRuntimeDir(u"kivoprobe") + "/control";
    // Opening the socket to everyone leaves only the service's own check of the caller, which must
    // still refuse.
    ASSERT_EQ(0, chmod(socket.c_str(), 0777));
    r = Kivosc({"control", "kivoprobe", "stop"}, nobody);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("access denied (5)")) << r.out;
    // A session-change control from nobody is refused as well.
    r = Kivosc({"control", "kivoprobe", "sessionchange", "logon", "1"}, nobody);
    EXPECT_EQ(1, r.status);

    // Neither a stop nor a session line was logged, and the service is still RUNNING.
    EXPECT_EQ(std::string::npos, Calls().find("stop"));
    EXPECT_EQ(std::string::npos, Calls().find("session"));
    EXPECT_EQ(uint32_t(SERVICE_RUNNING), State(h));
}

// Senders that connect to the control socket and then say nothing must not hold up the others: more
// of them than are served at once, each stalled for good, and a control still gets through.
TEST_F(ServiceManager, StalledControlSendersDoNotHoldUpOthers) {
    SC_HANDLE h = StartProbe();
    ASSERT_NE(nullptr, h);
    const std::string socket = kivo::platform::ServiceRuntimeDir(u"kivoprobe") + "/control";
    std::vector<int> stalled;
    // Twelve connections that never send a byte; connect on a Unix stream socket can complete
    // before the service accepts.
    for (int i = 0; i < 12; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(socket.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) << errno;
        stalled.push_back(fd);
    }
    // The control is sent while all twelve are still open; they are closed only after it returns.
    ProcResult r = Kivosc({"control", "kivoprobe", "interrogate"});
    for (int fd : stalled) ::close(fd);
    EXPECT_EQ(0, r.status) << r.out;
    // The tool's output reports the handler's result and the state after it.
    EXPECT_NE(std::string::npos, r.out.find("handler returned 0 (done); RUNNING")) << r.out;
}

// A damaged registry database: stopping a running service does not need it, and what does need it
// names the file.
TEST_F(ServiceManager, RunningServiceStopsWhileTheRegistryIsDamaged) {
    SC_HANDLE h = StartProbe();
    ASSERT_NE(nullptr, h);
    const std::string db = kivo::platform::MachineRoot() + "/var/lib/kivo/registry/hklm.db";
    {
        // Truncates the HKLM database and fills it with 4096 'x' bytes; the scope closes the file
        // before kivosc runs.
        std::ofstream out(db, std::ios::binary | std::ios::trunc);
        out << std::string(4096, 'x');
    }
    // Stopping a running service must succeed without reading the damaged database.
    ProcResult r = Kivosc({"stop", "kivoprobe"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("kivoprobe: STOPPED")) << r.out;
    // Starting does need the database, so it fails and the message names the file.
    r = Kivosc({"start", "kivoprobe"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("the registry database " + db + " is damaged")) << r.out;
}

}  // namespace
