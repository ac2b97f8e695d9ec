// Sessions from the fake, per-session object names, session/power/monitor notifications to windows of
// other processes, and the monitors of the fake DDC/CI provider.
#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "kivo/platform/monitor.h"
#include "kivo/platform/root.h"
#include "kivo/platform/session.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

using namespace kivo::testing;
using kivo::platform::ToUtf8;

namespace {

// Sets KIVO_SESSION for this process (the fake's "own session") and restores it afterwards.
class OwnSession {
public:
    explicit OwnSession(const char* id) {
        if (const char* v = getenv("KIVO_SESSION")) old_ = v, had_ = true;
        Set(id);
    }
    ~OwnSession() { had_ ? Set(old_.c_str()) : Set(nullptr); }
    void Set(const char* id) { id ? setenv("KIVO_SESSION", id, 1) : unsetenv("KIVO_SESSION"); }

private:
    std::string old_;
    bool had_ = false;
};

std::string Query(DWORD session, WTS_INFO_CLASS cls) {
    LPWSTR buf = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, cls, &buf, &bytes)) return "<failed>";
    std::string out = cls == WTSConnectState ? std::to_string(*reinterpret_cast<DWORD*>(buf)) : ToUtf8(buf);
    WTSFreeMemory(buf);
    return out;
}

// The fake reads the active session from the "active" file: "none" and an empty file both give
// 0xFFFFFFFF (no session), and a trailing newline is optional, so "12" gives 12.
TEST(SessionTest, FakeActiveSessionAndProcessSessions) {
    TempRoot root;
    struct Case {
        const char* file;
        DWORD active;
    } cases[] = {{"3\n", 3}, {"none\n", 0xFFFFFFFFu}, {"", 0xFFFFFFFFu}, {"12", 12}};
    for (auto& c : cases) {
        WriteFile(kivo::platform::FakeSessionDir() + "/active", c.file);
        EXPECT_EQ(c.active, WTSGetActiveConsoleSessionId()) << c.file;
    }

    // Preset to 99 so that a call that succeeds without writing the output fails the expectations
    // below.
    DWORD id = 99;
    {
        OwnSession own("2");
        ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &id));
        EXPECT_EQ(2u, id);
    }
    {
        // With KIVO_SESSION unset, the process counts as outside any session, so pid 0 maps to
        // session 0.
        OwnSession own(nullptr);
        ASSERT_TRUE(ProcessIdToSessionId(0, &id));
        EXPECT_EQ(0u, id);   // outside any session
    }
    Child child;
    RunOptions opt;
    // The child takes its session from its own environment, not from this process's.
    opt.env.push_back("KIVO_SESSION=5");
    ASSERT_TRUE(child.Start({Program("window_child"), "window", "EnumClass", "t"}, opt));
    // Waiting for READY ensures the child is running before its session and process entry are
    // queried.
    ASSERT_TRUE(child.WaitForOutput("READY"));
    ASSERT_TRUE(ProcessIdToSessionId(DWORD(child.pid()), &id));
    EXPECT_EQ(5u, id);

    WTS_PROCESS_INFOW* procs = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &procs, &count));
    bool found = false;
    for (DWORD i = 0; i < count; ++i) {
        if (procs[i].ProcessId != DWORD(child.pid())) continue;
        found = true;
        EXPECT_EQ(5u, procs[i].SessionId);
        EXPECT_EQ("window_child", ToUtf8(procs[i].pProcessName));
    }
    WTSFreeMemory(procs);
    EXPECT_TRUE(found);

    // A pid with no process behind it fails with ERROR_INVALID_PARAMETER and leaves id untouched.
    EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0u, &id));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(SessionTest, SessionUserAndConnectState) {
    TempRoot root;
    WriteFile(kivo::platform::FakeSessionDir() + "/active", "3\n");
    WriteFile(kivo::platform::FakeSessionDir() + "/3.user", "OFFICE\\alice\n");
    WriteFile(kivo::platform::FakeSessionDir() + "/4.user", "bob\n");
    EXPECT_EQ("alice", Query(3, WTSUserName));
    EXPECT_EQ("OFFICE", Query(3, WTSDomainName));
    EXPECT_EQ("bob", Query(4, WTSUserName));
    EXPECT_EQ("", Query(7, WTSUserName));
    EXPECT_EQ(std::to_string(WTSActive), Query(3, WTSConnectState));
    EXPECT_EQ(std::to_string(WTSDisconnected), Query(4, WTSConnectState));
}

TEST(SessionTest, SingleInstanceNamesArePerSessionOthersMachineWide) {
    TempRoot root;
    struct Case {
        const char16_t* name;
        bool perSession;
    } cases[] = {
        {u"KIVOViewerTool_MW_Mutex", true}, {u"KIVOViewerTool_AP_Mutex", true}, {u"Local\\Anything", true},
        {u"KivoLogFileAccess", false},      {u"MutexLoggingButton", false},     {u"Global\\KivoUpdateMutex", false},
    };
    for (auto& c : cases) {
        OwnSession own("1");
        HANDLE first = CreateMutexW(nullptr, FALSE, c.name);
        ASSERT_NE(nullptr, first);
        HANDLE again = CreateMutexW(nullptr, FALSE, c.name);
        // A second create in the same session always reports ERROR_ALREADY_EXISTS, whatever the
        // name's scope.
        EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError()) << ToUtf8(c.name) << ": same session";
        // Changing KIVO_SESSION inside the same process is enough to move later lookups into
        // session 2, so the session is read at each call.
        own.Set("2");
        HANDLE other = CreateMutexW(nullptr, FALSE, c.name);
        // ERROR_SUCCESS here means a fresh create clears the stale ERROR_ALREADY_EXISTS from the
        // previous call.
        EXPECT_EQ(c.perSession ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS, GetLastError()) << ToUtf8(c.name);
        // All three handles are closed, and the OwnSession destructor restores the environment
        // before the next case.
        for (HANDLE h : {first, again, other}) CloseHandle(h);
    }
}

struct Listener {
    Child child;
    bool Start(const std::string& cls, bool notify, const std::string& session) {
        RunOptions opt;
        opt.env.push_back("KIVO_SESSION=" + session);
        std::vector<std::string> argv{Program("window_child"), "window", cls, "t"};
        // The extra "notify" argument is what makes this child's window the registered one in the
        // switch test below.
        if (notify) argv.push_back("notify");
        return child.Start(argv, opt) && child.WaitForOutput("READY");
    }
};

// Posts a marker to a window of class cls and returns its output once the marker arrived: all that the
// window received before the marker.
// Events are queued before the injecting call returns, so they all come before the marker.
std::string OutputThroughMarker(Listener& l, const char16_t* cls) {
    HWND h = FindWindowW(cls, nullptr);
    // The marker is WM_USER + 77, which is 0x400 + 0x4d = 0x44d, so the child prints it as "MSG
    // 44d 0 0".
    EXPECT_TRUE(PostMessageW(h, WM_USER + 77, 0, 0));
    EXPECT_TRUE(l.child.WaitForOutput("MSG 44d 0 0\n"));
    std::string out = l.child.Output();
    // Everything from the marker onward is cut off, and the next line drops the READY line that
    // precedes the messages.
    out = out.substr(0, out.find("MSG 44d 0 0\n"));
    return out.substr(out.find('\n') + 1);   // without the READY line
}

// Session 2 starts active; the notified window lives in session 1 and the plain one in session 2.
TEST(SessionTest, SwitchPowerAndMonitorEventsReachWindows) {
    TempRoot root;
    WriteFile(kivo::platform::FakeSessionDir() + "/active", "2\n");
    Listener notified, plain;
    ASSERT_TRUE(notified.Start("NotifiedClass", true, "1"));
    ASSERT_TRUE(plain.Start("PlainClass", false, "2"));

    // Switching from 2 to 1 sends WM_WTSSESSION_CHANGE (0x2b1) twice: first console disconnect
    // (wParam 2) for session 2, then connect (wParam 1) for session 1. The lParam is the session
    // id.
    ASSERT_EQ(ERROR_SUCCESS, kivo::platform::SwitchFakeActiveSession(1));
    EXPECT_EQ(1u, WTSGetActiveConsoleSessionId());
    kivo::platform::InjectPowerEvent(PBT_APMSUSPEND);
    // true gives the arrival broadcast (8000) and false gives removal-complete (8004), in that
    // order.
    kivo::platform::InjectMonitorChange(true);
    kivo::platform::InjectMonitorChange(false);

    // Session changes only to the registered window (disconnect of 2, connect of 1), power to both,
    // monitor changes with the monitor interface broadcast only to the registered one.
    EXPECT_EQ("MSG 2b1 2 2\nMSG 2b1 1 1\nMSG 218 4 0\nDEVICE 8000 monitor\nDEVICE 8004 monitor\n",
              OutputThroughMarker(notified, u"NotifiedClass"));
    EXPECT_EQ("MSG 218 4 0\n", OutputThroughMarker(plain, u"PlainClass"));
}

// ---- monitors ----

const char* kTwoDisplays =
    "# two display monitors, the second with two physical monitors\n"
    "[monitor]\n"
    "display=1\n"
    "description=Office LCD\n"
    "capabilities=(prot(monitor)type(lcd)model(QV2400)vcp(02 10 12 D6))\n"
    "brightness=0 40 100\n"
    "vcp10=40 100\n"
    "[monitor]\n"
    "display=2\n"
    "description=Side A\n"
    "capabilities=(prot(monitor)model(OTHER)vcp(10))\n"
    "vcp10=70 80\n"
    "fail=2\n"
    "error=0xC026258D\n"
    "[monitor]\n"
    "display=2\n"
    "description=Side B\n";

// Receives the vector through LPARAM and returns TRUE so that enumeration continues over every
// display.
BOOL CollectMonitor(HMONITOR m, HDC, LPRECT, LPARAM data) {
    reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(m);
    return TRUE;
}

TEST(MonitorTest, FakeProviderAnswersDdcRequests) {
    TempRoot root;
    WriteFile(kivo::platform::FakeMonitorFile(), kTwoDisplays);
    std::vector<HMONITOR> displays;
    // Two of the three [monitor] sections share display=2, so there are two displays, the second
    // with two physical monitors.
    ASSERT_TRUE(EnumDisplayMonitors(nullptr, nullptr, CollectMonitor, LPARAM(&displays)));
    ASSERT_EQ(2u, displays.size());
    DWORD n = 0;
    ASSERT_TRUE(GetNumberOfPhysicalMonitorsFromHMONITOR(displays[1], &n));
    ASSERT_EQ(2u, n);
    PHYSICAL_MONITOR side[2];
    ASSERT_TRUE(GetPhysicalMonitorsFromHMONITOR(displays[1], 2, side));
    EXPECT_EQ("Side A", ToUtf8(side[0].szPhysicalMonitorDescription));
    EXPECT_EQ("Side B", ToUtf8(side[1].szPhysicalMonitorDescription));
    PHYSICAL_MONITOR office;
    ASSERT_TRUE(GetPhysicalMonitorsFromHMONITOR(displays[0], 1, &office));
    HANDLE lcd = office.hPhysicalMonitor;

    DWORD len = 0;
    ASSERT_TRUE(GetCapabilitiesStringLength(lcd, &len));
    // The reported length includes the terminating NUL; filling with 'x' makes any byte the call
    // does not write show up in the comparison.
    std::string caps(len, 'x');
    ASSERT_TRUE(CapabilitiesRequestAndCapabilitiesReply(lcd, caps.data(), len));
    EXPECT_EQ(std::string("(prot(monitor)type(lcd)model(QV2400)vcp(02 10 12 D6))") + '\0', caps);
    // mn is preset to 9 so that a minimum of 0 proves the call wrote it.
    DWORD flags = 0, temps = 0, mn = 9, cur = 0, mx = 0;
    ASSERT_TRUE(GetMonitorCapabilities(lcd, &flags, &temps));
    EXPECT_EQ(MC_CAPS_BRIGHTNESS, flags & MC_CAPS_BRIGHTNESS);
    ASSERT_TRUE(GetMonitorBrightness(lcd, &mn, &cur, &mx));
    EXPECT_EQ((std::vector<DWORD>{0, 40, 100}), (std::vector<DWORD>{mn, cur, mx}));
    ASSERT_TRUE(SetVCPFeature(lcd, 0x10, 65));
    ASSERT_TRUE(GetVCPFeatureAndVCPFeatureReply(lcd, 0x10, nullptr, &cur, &mx));
    EXPECT_EQ(65u, cur);
    EXPECT_EQ(100u, mx);
    // 101 exceeds the maximum of 100 from the vcp10 line and is rejected.
    EXPECT_FALSE(SetVCPFeature(lcd, 0x10, 101));
    // 0x12 appears in the capabilities string but has no vcp12 line. Support therefore follows the
    // vcpNN lines, not the string.
    EXPECT_FALSE(GetVCPFeatureAndVCPFeatureReply(lcd, 0x12, nullptr, &cur, &mx));
    EXPECT_EQ(ERROR_GRAPHICS_DDCCI_VCP_NOT_SUPPORTED, GetLastError());

    // A monitor that fails the first two requests of each kind with the configured error, then answers.
    HANDLE a = side[0].hPhysicalMonitor;
    // Requires exactly two failures carrying the configured error, then reports whether the third
    // call succeeds; an early success counts as a failure.
    auto third = [](const std::function<BOOL()>& call) {
        for (int i = 0; i < 2; ++i) {
            if (call()) return false;
            if (GetLastError() != ERROR_GRAPHICS_MONITOR_NO_LONGER_EXISTS) return false;
        }
        return call() != FALSE;
    };
    // Failures are counted per request kind: capabilities still fails twice after get-vcp has used
    // up its own two.
    EXPECT_TRUE(third([&] { return GetVCPFeatureAndVCPFeatureReply(a, 0x10, nullptr, &cur, &mx); }));
    // 70 is the current value from Side A's "vcp10=70 80" line.
    EXPECT_EQ(70u, cur);
    EXPECT_TRUE(third([&] { return GetMonitorCapabilities(a, &flags, &temps); }));
    EXPECT_EQ(MC_CAPS_NONE, flags);
    // The brightness call passes its two failures, but the third attempt fails because Side A has
    // no brightness line.
    EXPECT_FALSE(third([&] { return GetMonitorBrightness(a, &mn, &cur, &mx); }));   // works, but no such caps
    // Side B has no capabilities string.
    EXPECT_FALSE(GetCapabilitiesStringLength(side[1].hPhysicalMonitor, &len));
    EXPECT_TRUE(DestroyPhysicalMonitors(2, side));

    // Every request is logged, so callers' retry counts can be checked.
    std::string log = ReadFile(kivo::platform::RuntimeDir() + "/monitors.log");
    // Side A, the second section, made three get-vcp requests: two failures and one success. The
    // LCD made two capability-string requests, for the length and for the string.
    EXPECT_EQ(3u, CountOf(log, "get-vcp 1\n"));
    EXPECT_EQ(2u, CountOf(log, "caps-string 0\n"));
}

// With no monitor file, enumeration still succeeds but yields no displays, and a handle value
// never handed out is rejected.
TEST(MonitorTest, NoProviderNoMonitors) {
    TempRoot root;
    std::vector<HMONITOR> displays;
    EXPECT_TRUE(EnumDisplayMonitors(nullptr, nullptr, CollectMonitor, LPARAM(&displays)));
    EXPECT_TRUE(displays.empty());
    DWORD len;
    EXPECT_FALSE(GetCapabilitiesStringLength(reinterpret_cast<HANDLE>(uintptr_t(1)), &len));
}

}  // namespace

// logind and udev are reached through libraries loaded on first use: a process whose work never needs them
// (here: sessions, windows and their notifications under a private machine root) never maps them.
TEST(SessionTest, WorkWithoutLogindOrUdevMapsNeitherLibrary) {
    TempRoot root;
    DWORD id = 0;
    // The result is ignored; only the libraries these calls map into the process matter here.
    ProcessIdToSessionId(GetCurrentProcessId(), &id);
    WTSGetActiveConsoleSessionId();
    // /proc/self/maps lists every file mapped into this process, loaded shared libraries included.
    const std::string maps = ReadFile("/proc/self/maps");
    ASSERT_FALSE(maps.empty());
    EXPECT_EQ(std::string::npos, maps.find("libsystemd")) << maps;
    EXPECT_EQ(std::string::npos, maps.find("libudev")) << maps;
}
