// Windows: classes, the procedure dispatch, SendMessageW and timers within a process; finding,
// posting to and showing windows of other processes under the liveness, session and user rules.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo/platform/session.h"
#include "kivo/platform/window.h"
#include "kivo/testing/testing.h"

using namespace kivo::testing;

namespace {

// One record per procedure call. The thread id lets a test check which thread a sent message
// actually ran on.
struct Seen {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    DWORD tid;
};
// Recorder appends to this from whichever thread runs the procedure, so every access holds
// g_seenLock. SetUp clears it for each test.
std::vector<Seen> g_seen;
std::mutex g_seenLock;
// When set, Recorder refuses WM_CREATE, so window creation fails.
bool g_failCreate = false;

// Records the message first, then answers. WM_CREATE gets -1 while g_failCreate is set, and
// WM_USER + 1 gets twice its wParam (21 gives 42). Everything else goes to DefWindowProcW.
LRESULT Recorder(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(g_seenLock);
        g_seen.push_back(Seen{msg, wParam, lParam, GetCurrentThreadId()});
    }
    if (msg == WM_CREATE && g_failCreate) return -1;
    if (msg == WM_USER + 1) return LRESULT(wParam * 2);
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Returns a copy of the message ids taken under the lock, safe to inspect while other threads
// still record.
std::vector<UINT> SeenMessages() {
    std::lock_guard<std::mutex> lock(g_seenLock);
    std::vector<UINT> out;
    for (auto& s : g_seen) out.push_back(s.msg);
    return out;
}

// Registers TestClass with Recorder before each test. The TempRoot member gives each test its own
// machine root. TearDown destroys every window it tracked before unregistering, because a class
// that still has windows cannot be unregistered.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        g_failCreate = false;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = Recorder;
        wc.lpszClassName = u"TestClass";
        ASSERT_NE(0, RegisterClassExW(&wc));
    }
    void TearDown() override {
        // windows_ may hold handles that are already destroyed; DestroyWindow just fails on those.
        for (HWND h : windows_) DestroyWindow(h);
        UnregisterClassW(u"TestClass", nullptr);
    }
    // Only windows that were actually created are tracked for TearDown.
    HWND Create(const char16_t* title) {
        HWND h = CreateWindowExW(0, u"TestClass", title, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        if (h) windows_.push_back(h);
        return h;
    }
    void Drain() {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    }

    TempRoot root;
    std::vector<HWND> windows_;
};

TEST_F(WindowTest, ClassAndCreationErrors) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Recorder;
    wc.lpszClassName = u"TestClass";
    struct Case {
        const char* what;
        WNDCLASSEXW cls;
        DWORD error;
    } cases[] = {
        {"duplicate", wc, ERROR_CLASS_ALREADY_EXISTS},
        {"no procedure", [&] { auto c = wc; c.lpfnWndProc = nullptr; c.lpszClassName = u"Other"; return c; }(),
         ERROR_INVALID_PARAMETER},
        {"bad size", [&] { auto c = wc; c.cbSize = 3; c.lpszClassName = u"Other"; return c; }(), ERROR_INVALID_PARAMETER},
    };
    for (auto& c : cases) {
        // The error is cleared first, so a leftover error code cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(0, RegisterClassExW(&c.cls)) << c.what;
        EXPECT_EQ(c.error, GetLastError()) << c.what;
    }
    EXPECT_EQ(nullptr, CreateWindowExW(0, u"NoSuchClass", u"t", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_CLASS_DOES_NOT_EXIST, GetLastError());

    // A procedure answering WM_CREATE with -1 fails the creation, and nothing is left findable.
    g_failCreate = true;
    // A refused creation returns null, so Create leaves nothing for TearDown.
    EXPECT_EQ(nullptr, Create(u"refused"));
    EXPECT_EQ(nullptr, FindWindowW(u"TestClass", u"refused"));
    g_failCreate = false;

    HWND h = Create(u"kept");
    ASSERT_NE(nullptr, h);
    EXPECT_FALSE(UnregisterClassW(u"TestClass", nullptr));
    EXPECT_EQ(ERROR_CLASS_HAS_WINDOWS, GetLastError());
}

TEST_F(WindowTest, PostedMessagesAndTimersReachTheProcedure) {
    HWND h = Create(u"main");
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(IsWindow(h));
    // WM_CREATE reaches the procedure before CreateWindowExW returns.
    EXPECT_EQ(std::vector<UINT>{WM_CREATE}, SeenMessages());

    ASSERT_TRUE(PostMessageW(h, WM_USER + 5, 7, 9));
    ASSERT_EQ(5u, SetTimer(h, 5, 10, nullptr));   // a window's timer keeps its id
    MSG m;
    bool posted = false, timer = false;
    // GetMessageW blocks until something arrives. The loop ends once both the posted message and
    // the timer have been seen, in either order.
    while ((!posted || !timer) && GetMessageW(&m, nullptr, 0, 0) > 0) {
        EXPECT_EQ(h, m.hwnd);
        if (m.message == WM_USER + 5) posted = true;
        if (m.message == WM_TIMER) {
            EXPECT_EQ(5u, m.wParam);
            timer = true;
        }
        DispatchMessageW(&m);
    }
    auto seen = SeenMessages();
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), WM_USER + 5));
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), WM_TIMER));

    // Destroying drops the window's timer and queued messages and makes the handle stale.
    ASSERT_TRUE(PostMessageW(h, WM_USER + 6, 0, 0));
    ASSERT_TRUE(DestroyWindow(h));
    // The window is already gone, so TearDown must not try to destroy it again.
    windows_.clear();
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PeekMessageW(&m, h, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PostMessageW(h, WM_USER, 0, 0));
    EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    EXPECT_FALSE(DestroyWindow(h));
}

TEST_F(WindowTest, SendMessageRunsOnTheOwnerThread) {
    HWND h = Create(u"main");
    ASSERT_NE(nullptr, h);
    // Sent from the owner thread, the message is handled by a direct call: 21 doubled.
    EXPECT_EQ(42, SendMessageW(h, WM_USER + 1, 21, 0));   // same thread: direct call

    std::atomic<LRESULT> result{0};
    std::atomic<bool> destroyDenied{false};
    // The SendMessageW from another thread blocks until the owner thread dispatches the message.
    // That thread may not destroy a window it does not own.
    std::thread other([&] {
        result = SendMessageW(h, WM_USER + 1, 50, 0);
        destroyDenied = !DestroyWindow(h) && GetLastError() == ERROR_ACCESS_DENIED;
    });
    MSG m;
    ASSERT_TRUE(WaitUntil([&] {
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        // The pump runs on the test thread, which owns the window. The result becomes 100 only
        // after the sent message has run there.
        return result.load() != 0;
    }));
    other.join();
    EXPECT_EQ(100, result.load());
    EXPECT_TRUE(destroyDenied.load());
    {
        std::lock_guard<std::mutex> lock(g_seenLock);
        // Every recorded call, including the one sent from the other thread, ran on the owner
        // thread.
        for (auto& s : g_seen) EXPECT_EQ(GetCurrentThreadId(), s.tid) << std::hex << s.msg;
    }

    // A sender waiting on a window that is destroyed before it ran the message gets 0 and 1400.
    std::atomic<DWORD> error{0};
    std::thread waiter([&] {
        result = SendMessageW(h, WM_USER + 1, 50, 0);
        error = GetLastError();
    });
    // Wait until the sent message is queued (PM_NOREMOVE leaves it in place). Then destroy the
    // window without ever dispatching it.
    ASSERT_TRUE(WaitUntil([&] { return PeekMessageW(&m, h, 0, 0, PM_NOREMOVE) != FALSE; }));
    ASSERT_TRUE(DestroyWindow(h));
    waiter.join();
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, error.load());
}

TEST_F(WindowTest, WindowEndsWithItsThread) {
    HWND h = nullptr;
    // The window's owner thread ends as soon as it has created it.
    std::thread owner([&] { h = CreateWindowExW(0, u"TestClass", u"short", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr); });
    owner.join();
    ASSERT_NE(nullptr, h);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(nullptr, FindWindowW(u"TestClass", u"short"));
    EXPECT_FALSE(PostMessageW(h, WM_USER, 0, 0));
    // With the thread gone its window is gone too, so the class can be unregistered. Registering
    // it again gives TearDown a class to unregister.
    EXPECT_TRUE(UnregisterClassW(u"TestClass", nullptr));   // no window of it is left
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Recorder;
    wc.lpszClassName = u"TestClass";
    EXPECT_NE(0, RegisterClassExW(&wc));
}

TEST_F(WindowTest, FindByClassAndTitleInThisProcess) {
    HWND a = Create(u"first");
    HWND b = Create(u"second");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    struct Case {
        const char16_t* cls;
        const char16_t* title;
        HWND want;
    } cases[] = {
        {u"TestClass", u"second", b}, {nullptr, u"first", a}, {u"TestClass", nullptr, a},
        {u"TestClass", u"third", nullptr}, {u"Other", u"first", nullptr},
    };
    for (auto& c : cases) EXPECT_EQ(c.want, FindWindowW(c.cls, c.title));
    DWORD pid = 0;
    // Returns the owner thread's id and fills in the owner process id.
    EXPECT_EQ(GetCurrentThreadId(), GetWindowThreadProcessId(b, &pid));
    EXPECT_EQ(GetCurrentProcessId(), pid);
}

TEST_F(WindowTest, ShowRequestsGoToTheHook) {
    HWND h = Create(u"main");
    std::vector<int> requests;
    // While a handler is set, each ShowWindow command and each SetForegroundWindow reach it; the
    // foreground request arrives as -1.
    kivo::platform::SetWindowShowHandler([&](const kivo::platform::WindowShowRequest& r) {
        EXPECT_EQ(h, r.hwnd);
        requests.push_back(r.cmdShow);
    });
    // ShowWindow returns whether the window was visible before the call. IsIconic follows the
    // commands even though a handler takes the requests.
    EXPECT_FALSE(ShowWindow(h, SW_SHOWNORMAL));   // was hidden
    EXPECT_FALSE(IsIconic(h));
    EXPECT_TRUE(ShowWindow(h, SW_MINIMIZE));
    EXPECT_TRUE(IsIconic(h));
    EXPECT_TRUE(SetForegroundWindow(h));
    EXPECT_TRUE(ShowWindow(h, SW_RESTORE));
    EXPECT_FALSE(IsIconic(h));
    // The handler is cleared before the captured locals go out of scope.
    kivo::platform::SetWindowShowHandler(nullptr);
    EXPECT_EQ((std::vector<int>{SW_SHOWNORMAL, SW_MINIMIZE, -1, SW_RESTORE}), requests);
}

// ---- across processes ----

struct WindowChild {
    // Runs window_child in window mode with the title "title". It waits for the READY line and
    // parses the hex handle after "READY ", the six characters skipped in Start. For example,
    // "READY 1a2b" gives 0x1a2b.
    Child child;
    HWND hwnd = nullptr;

    bool Start(const std::string& cls, const std::vector<std::string>& extra = {}, const std::string& session = "") {
        std::vector<std::string> argv{Program("window_child"), "window", cls, "title"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        RunOptions opt;
        // The session, when given, reaches the child only through KIVO_SESSION in its environment.
        if (!session.empty()) opt.env.push_back("KIVO_SESSION=" + session);
        if (!child.Start(argv, opt) || !child.WaitForOutput("READY ")) return false;
        std::string out = child.Output();
        hwnd = reinterpret_cast<HWND>(uintptr_t(std::stoull(out.substr(out.find("READY ") + 6), nullptr, 16)));
        return true;
    }
};

// Runs window_child once in post or find mode and returns its exit status and output. It can run
// with a session or, when uid is not -1, as another user.
ProcResult Helper(const std::vector<std::string>& args, const std::string& session = "", int uid = -1) {
    std::vector<std::string> argv{Program("window_child")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opt;
    opt.uid = uid;
    if (!session.empty()) opt.env.push_back("KIVO_SESSION=" + session);
    return Run(argv, opt);
}

TEST(WindowProcessTest, AnotherProcessFindsAndClosesTheWindow) {
    TempRoot root;
    WindowChild w;
    ASSERT_TRUE(w.Start("KIVOViewerTool_MW_Class"));
    EXPECT_EQ(w.hwnd, FindWindowW(u"KIVOViewerTool_MW_Class", u"title"));
    DWORD pid = 0;
    EXPECT_NE(0u, GetWindowThreadProcessId(w.hwnd, &pid));
    EXPECT_EQ(DWORD(w.child.pid()), pid);

    // The helper exits 0 once the post is accepted. The window then must print the message
    // followed by GOODBYE and exit 0, after which neither this process nor a new helper finds the
    // class.
    ProcResult r = Helper({"post", "KIVOViewerTool_MW_Class", "0x10"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(0, w.child.Wait());
    EXPECT_NE(std::string::npos, w.child.Output().find("MSG 10 0 0\nGOODBYE")) << w.child.Output();
    EXPECT_EQ(nullptr, FindWindowW(u"KIVOViewerTool_MW_Class", nullptr));
    EXPECT_EQ(2, Helper({"find", "KIVOViewerTool_MW_Class"}).status);
}

TEST(WindowProcessTest, DeadProcessWindowIsNeverFound) {
    TempRoot root;
    WindowChild w;
    ASSERT_TRUE(w.Start("DeadClass"));
    // SIGKILL gives the child no chance to clean up. Lookups must still treat its window as gone.
    ASSERT_TRUE(w.child.Signal(SIGKILL));
    w.child.Wait();
    EXPECT_EQ(nullptr, FindWindowW(u"DeadClass", nullptr));
    EXPECT_FALSE(IsWindow(w.hwnd));
    EXPECT_FALSE(PostMessageW(w.hwnd, WM_CLOSE, 0, 0));
    EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    EXPECT_EQ(2, Helper({"find", "DeadClass"}).status);
}

TEST(WindowProcessTest, StaleObjectsOfDeadProcessesAreRemovedAndLiveOnesKept) {
    TempRoot root;
    WindowChild dead, alive;
    ASSERT_TRUE(dead.Start("DeadClass"));
    ASSERT_TRUE(alive.Start("AliveClass"));
    ASSERT_TRUE(dead.child.Signal(SIGKILL));
    dead.child.Wait();
    const std::string win = root / "run/kivo/win";
    const std::string deadPid = std::to_string(dead.child.pid()), alivePid = std::to_string(alive.child.pid());
    // What a crash leaves: the socket, the entry, a half-written entry.
    WriteFile(win + "/.tw" + deadPid + "-9", "");
    // All three leftovers must exist before the cleanup runs, so that their absence afterwards
    // means something.
    for (const std::string& name : {"p" + deadPid, "p" + alivePid, ".tw" + deadPid + "-9"})
        ASSERT_EQ(0, access((win + "/" + name).c_str(), F_OK)) << name;

    // Three objects go, while the live process's entry stays and its window is still found. A
    // second pass has nothing left to remove.
    EXPECT_EQ(3u, kivo::platform::RemoveStaleWindowObjects());
    EXPECT_NE(0, access((win + "/p" + deadPid).c_str(), F_OK));
    EXPECT_NE(0, access((win + "/.tw" + deadPid + "-9").c_str(), F_OK));
    EXPECT_EQ(0, access((win + "/p" + alivePid).c_str(), F_OK));
    EXPECT_NE(nullptr, FindWindowW(u"AliveClass", nullptr));
    EXPECT_EQ(0u, kivo::platform::RemoveStaleWindowObjects());
}

TEST(WindowProcessTest, CallerInASessionFindsOnlyItsSessionsWindows) {
    TempRoot root;
    WindowChild one, none;
    ASSERT_TRUE(one.Start("SessionClass", {}, "1"));
    ASSERT_TRUE(none.Start("ServiceClass"));   // outside any session
    struct Case {
        std::string cls, callerSession;
        int status;
    } cases[] = {
        {"SessionClass", "1", 0}, {"SessionClass", "2", 2}, {"SessionClass", "", 0},
        {"ServiceClass", "1", 2}, {"ServiceClass", "", 0},
    };
    // A window in session 1 is found by callers in session 1 or in no session, but not by callers
    // in session 2. A window outside any session is found only by callers in no session. Status 0
    // means found, 2 not found.
    for (auto& c : cases)
        EXPECT_EQ(c.status, Helper({"find", c.cls}, c.callerSession).status) << c.cls << " from '" << c.callerSession << "'";
}

TEST(WindowProcessTest, OnlyTheOwnersUserOrRootMayPost) {
    // Running the helper as another user needs root; otherwise the test is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
    TempRoot root;
    WindowChild w;
    ASSERT_TRUE(w.Start("GuardedClass"));
    // The post from the other user is refused: exit 3 with the error printed. The window keeps
    // running and never sees the message. The same post from this user then succeeds and ends the
    // child.
    ProcResult r = Helper({"post", "GuardedClass", "0x10"}, "", 65534);
    EXPECT_EQ(3, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("ERROR 5")) << r.out;
    EXPECT_TRUE(w.child.Running());
    EXPECT_EQ(std::string::npos, w.child.Output().find("MSG 10 ")) << w.child.Output();
    EXPECT_EQ(0, Helper({"post", "GuardedClass", "0x10"}).status);
    EXPECT_EQ(0, w.child.Wait());
}

TEST(WindowProcessTest, ShowRequestsReachTheOwner) {
    TempRoot root;
    WindowChild w;
    ASSERT_TRUE(w.Start("ShowClass"));
    EXPECT_FALSE(IsIconic(w.hwnd));
    // Each request goes to the other process. IsIconic here reflects the commands as soon as
    // ShowWindow returns.
    EXPECT_TRUE(ShowWindow(w.hwnd, SW_MINIMIZE));
    EXPECT_TRUE(IsIconic(w.hwnd));
    EXPECT_TRUE(ShowWindow(w.hwnd, SW_SHOWNORMAL));
    EXPECT_TRUE(SetForegroundWindow(w.hwnd));
    EXPECT_FALSE(IsIconic(w.hwnd));
    // Without a hook in the owner, the requests arrive as WM_SHOWWINDOW (lParam: the command, -1 foreground).
    EXPECT_TRUE(w.child.WaitForOutput("MSG 18 1 6\nMSG 18 1 1\nMSG 18 1 -1\n")) << w.child.Output();
    // Closing the window lets the child leave its loop and exit 0.
    PostMessageW(w.hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(0, w.child.Wait());
}

TEST(WindowProcessTest, SessionEndSignalsBecomeEndSession) {
    TempRoot root;
    // With "signals", each of SIGTERM and SIGHUP reaches the procedure as WM_ENDSESSION with
    // wParam 1. window_child's procedure answers that by destroying the window, so the output ends
    // with GOODBYE and exit 0.
    for (int sig : {SIGTERM, SIGHUP}) {
        WindowChild w;
        ASSERT_TRUE(w.Start("EndClass", {"signals"}));
        ASSERT_TRUE(w.child.Signal(sig));
        EXPECT_EQ(0, w.child.Wait()) << sig;
        EXPECT_NE(std::string::npos, w.child.Output().find("MSG 16 1 0\nGOODBYE")) << w.child.Output();
    }
}

}  // namespace
