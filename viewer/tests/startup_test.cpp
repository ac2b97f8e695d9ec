// Start-up: root configuration, the OS version code, the service check and the single instance.
#include <QAbstractEventDispatcher>
#include <QDialog>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "KivoViewerApp.h"
#include "kivo/platform/session.h"
#include "kivo/platform/sync.h"
#include "kivo/testing/testing.h"
#include "viewer_test_util.h"

using kivo::testing::TempRoot;

namespace {

class FakeLink : public CAppWindowLink {
public:
    int activations = 0;
    bool ActivateRunning() override {
        ++activations;
        return true;
    }
    bool RegisterClass() override { return true; }
    bool Attach(QDialog*) override { return true; }
    void Detach() override {}
};

struct Messages {
    std::vector<std::pair<QString, QString>> shown;
};

ViewerStartup TestStartup(Messages& m, FakeLink*& link) {
    ViewerStartup s;
    s.showMessage = [&m](const QString& caption, const QString& text) { m.shown.emplace_back(caption, text); };
    auto owned = std::make_unique<FakeLink>();
    link = owned.get();
    s.windowLink = std::move(owned);
    s.runDialog = [](CEVDlgDefault&) { return 2; };
    return s;
}

}  // namespace

TEST(RootConfig, CnrFlagAndFunctionFromTheRegistry) {
    struct Case {
        const char* name;
        bool key;
        int cnrFlag;    // -1 absent
        int function;   // -1 absent
        DWORD cnrType, logging;
        bool failed;    // the read reports an error
    };
    const Case cases[] = {
        {"CnrFlag 0", true, 0, 1, CNR_COMMERCIAL, 1, false},
        {"CnrFlag 1", true, 1, 0, CNR_CONSUMER, 0, false},
        {"CnrFlag 2", true, 2, 1, CNR_COMMERCIAL, 1, false},
        {"CnrFlag absent", true, -1, 0, CNR_COMMERCIAL, 0, false},
        {"Function absent", true, 1, -1, CNR_CONSUMER, 1, true},
        {"Function 7 as stored", true, -1, 7, CNR_COMMERCIAL, 7, false},
        {"key missing", false, -1, -1, 0, 1, true},
    };
    for (const Case& c : cases) {
        TempRoot root;
        if (c.key) kivo::testing::SetRegDword(REGKEY_PATH_ROOT, u"Other", 0);
        if (c.cnrFlag >= 0) kivo::testing::SetRegDword(REGKEY_PATH_ROOT, u"CnrFlag", DWORD(c.cnrFlag));
        if (c.function >= 0) kivo::testing::SetRegDword(REGKEY_PATH_ROOT, u"Function", DWORD(c.function));
        Messages m;
        FakeLink* link = nullptr;
        CKivoViewerApp app(TestStartup(m, link));
        const DWORD ret = app.GetRegRootConfig();
        EXPECT_EQ(c.failed, ret != 0) << c.name;
        EXPECT_EQ(c.cnrType, app.RootConfig().cnrType) << c.name;
        EXPECT_EQ(c.logging, app.RootConfig().dwLoggingState) << c.name;
    }
}

TEST(RootConfig, OsVersionCodes) {
    struct Case {
        const char* version;
        DWORD expected;
    };
    const Case cases[] = {{"5.0", 1}, {"5.1", 1}, {"5.2", 2}, {"6.0", 2}, {"6.1", 3}, {"6.2", 0}, {"10.0", 0}};
    TempRoot root;
    for (const Case& c : cases) {
        setenv("KIVO_WINVER", c.version, 1);
        Messages m;
        FakeLink* link = nullptr;
        CKivoViewerApp app(TestStartup(m, link));
        app.InitRootConfig();
        EXPECT_EQ(c.expected, app.RootConfig().dwOSVersion) << c.version;
    }
    unsetenv("KIVO_WINVER");
}

TEST(RootConfig, NotebookWhenTheRootHasABattery) {
    TempRoot root;
    Messages m;
    FakeLink* link = nullptr;
    // Each step adds to the power-supply class of the root and says what the machine is then.
    struct Step {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;   // below sys/class/power_supply
        DWORD pcType;
    };
    const Step steps[] = {
        {"no power supply", {}, 0},
        {"an AC adapter", {{"AC/type", "Mains\n"}}, 0},
        // A desktop with a wireless mouse: the mouse's battery is not the machine's.
        {"a mouse's battery", {{"hidpp_battery_0/type", "Battery\n"}, {"hidpp_battery_0/scope", "Device\n"}}, 0},
        {"the machine's battery", {{"BAT0/type", "Battery\n"}}, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const auto& [file, text] : step.files)
            kivo::testing::WriteFile(root / ("sys/class/power_supply/" + file), text);
        CKivoViewerApp app(TestStartup(m, link));
        app.InitRootConfig();
        EXPECT_EQ(step.pcType, app.RootConfig().dwPCType);
    }
}

TEST(Startup, ServiceNotRunningShowsOneMessageInTheEditionsName) {
    struct Case {
        int cnrFlag;
        const char16_t* name;
    };
    const Case cases[] = {{-1, u"KIVOビューア"}, {2, u"KIVOビューア"}, {1, u"KIVOメーター"}};
    for (const Case& c : cases) {
        TempRoot root;   // no service registered in this machine root
        if (c.cnrFlag >= 0) kivo::testing::SetRegDword(REGKEY_PATH_ROOT, u"CnrFlag", DWORD(c.cnrFlag));
        Messages m;
        FakeLink* link = nullptr;
        CKivoViewerApp app(TestStartup(m, link));
        EXPECT_FALSE(app.InitInstance());
        ASSERT_EQ(1u, m.shown.size());
        const QString name = QString::fromUtf16(c.name);
        EXPECT_EQ(name, m.shown[0].first);
        EXPECT_EQ(name + QString::fromUtf16(u"の起動に時間がかかります。\nしばらく待ってからやり直してください。"),
                  m.shown[0].second);
        EXPECT_FALSE(app.ShowedDialog());
        EXPECT_EQ(0, link->activations);
    }
}

// Sessions come from the platform's fake: the active file switches it on, KIVO_SESSION names the
// session of a process (this one included, read at each call).
struct FakeSession {
    explicit FakeSession(const char* id) {
        kivo::testing::WriteFile(kivo::platform::FakeSessionDir() + "/active", id);
        setenv("KIVO_SESSION", id, 1);
    }
    ~FakeSession() { unsetenv("KIVO_SESSION"); }
};

TEST(Startup, SecondViewerInTheSameSessionHandsOverAndEndsQuietly) {
    TempRoot root;
    FakeSession session("7");
    // The first viewer of session 7 holds its mutex.
    Messages first;
    FakeLink* firstLink = nullptr;
    CKivoViewerApp running(TestStartup(first, firstLink));
    EXPECT_FALSE(running.InitInstance());   // stops at the service check, keeping its mutex
    ASSERT_EQ(1u, first.shown.size());

    Messages m;
    FakeLink* link = nullptr;
    CKivoViewerApp second(TestStartup(m, link));
    EXPECT_FALSE(second.InitInstance());
    EXPECT_EQ(1, link->activations);
    EXPECT_TRUE(m.shown.empty());
    EXPECT_FALSE(second.ShowedDialog());

    // A viewer of another session is not stopped by it (it goes on to the service check).
    setenv("KIVO_SESSION", "8", 1);
    Messages other;
    FakeLink* otherLink = nullptr;
    CKivoViewerApp third(TestStartup(other, otherLink));
    EXPECT_FALSE(third.InitInstance());
    EXPECT_EQ(0, otherLink->activations);
    EXPECT_EQ(1u, other.shown.size());
}

// The real link between processes: this test plays the running viewer (its mutex, its window on the
// class), real viewer programs and a poster play the other processes.
class WindowLinkTest : public ::testing::Test {
protected:
    // One machine root for the suite: the platform sets up this process's message socket below the
    // root in use when the first window is made, and keeps it there.
    static void SetUpTestSuite() { s_pRoot = new TempRoot; }
    static void TearDownTestSuite() {
        delete s_pRoot;
        s_pRoot = nullptr;
    }
    void SetUp() override {
        m_hMutex = CreateMutexW(nullptr, FALSE, KIVOVIEWER_MUTEX_NAME);
        ASSERT_NE(nullptr, m_hMutex);
        ASSERT_TRUE(m_Link->RegisterClass());
        ASSERT_TRUE(m_Link->Attach(&m_Dlg));
    }
    void TearDown() override {
        m_Link->Detach();
        if (m_hMutex) CloseHandle(m_hMutex);
    }
    kivo::testing::RunOptions Options(const char* session) {
        kivo::testing::RunOptions opt;
        opt.env = {std::string("KIVO_SESSION=") + session, "QT_QPA_PLATFORM=offscreen"};
        opt.timeoutMs = 30000;
        return opt;
    }

    static inline TempRoot* s_pRoot = nullptr;
    QApplication& m_App = viewer_test::App();
    FakeSession m_Session{"5"};
    HANDLE m_hMutex = nullptr;
    std::unique_ptr<CAppWindowLink> m_Link = MakePlatformWindowLink();
    QDialog m_Dlg;
};

TEST_F(WindowLinkTest, SecondViewerInTheSameSessionBringsTheMinimisedWindowBack) {
    m_Dlg.showMinimized();
    ASSERT_TRUE(viewer_test::PumpUntil([&] { return m_Dlg.isMinimized(); }));
    const auto r = kivo::testing::Run({kivo::testing::Program("kivoviewer")}, Options("5"));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(viewer_test::PumpUntil([&] { return m_Dlg.isVisible() && !m_Dlg.isMinimized(); }));
    EXPECT_TRUE(viewer_test::PumpUntil([&] { return QApplication::activeWindow() == &m_Dlg; }));
}

TEST_F(WindowLinkTest, ViewerOfAnotherSessionStarts) {
    kivo::testing::EnableTrace();
    m_Dlg.showMinimized();
    kivo::testing::Child viewer;
    ASSERT_TRUE(viewer.Start({kivo::testing::Program("kivoviewer")}, Options("6")));
    // It passes its own session's mutex and goes on to the service check (whose message box then waits).
    EXPECT_TRUE(kivo::testing::WaitUntil(
        [] { return kivo::testing::ReadTrace().find("Fail to GetServiceStatus()") != std::string::npos; }, 20000));
    EXPECT_EQ(std::string::npos, kivo::testing::ReadTrace().find("Already running."));
    EXPECT_TRUE(viewer.Running());
    viewer_test::PumpUntil([] { return false; }, 200);
    EXPECT_TRUE(m_Dlg.isMinimized());
}

TEST_F(WindowLinkTest, CloseFromAnotherProcessEndsTheDialogAndWithdrawsTheWindow) {
    m_Dlg.show();
    int result = -1;
    QObject::connect(&m_Dlg, &QDialog::finished, [&](int code) { result = code; });
    const std::string poster = kivo::testing::Program("viewer_post_message");
    const auto r = kivo::testing::Run({poster, "16"}, Options("5"));   // WM_CLOSE
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(viewer_test::PumpUntil([&] { return result == QDialog::Rejected; }));
    m_Link->Detach();
    EXPECT_EQ(nullptr, FindWindowW(KIVOVIEWER_WINDOW_CLASS, nullptr));
    EXPECT_EQ(2, kivo::testing::Run({poster, "16"}, Options("5")).status);   // nothing to find any more
}

// With the link attached and nothing arriving, the GUI thread sleeps: its event loop is not woken to look
// for window messages. A close posted from another process still wakes the sleeping loop and ends the dialog.
TEST_F(WindowLinkTest, TheGuiThreadSleepsUntilAMessageComes) {
    m_Dlg.show();
    viewer_test::PumpUntil([] { return false; }, 300);   // the show's own events
    int wakes = 0;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    ASSERT_NE(nullptr, dispatcher);
    const auto counter = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] { ++wakes; });
    {
        QEventLoop idle;
        QTimer::singleShot(2000, &idle, &QEventLoop::quit);
        idle.exec();
    }
    // The end of the window itself wakes it once; the rest is slack for the platform's own events.
    EXPECT_LE(wakes, 4) << "woken " << wakes << " times in 2 s with nothing to do";

    int result = -1;
    QObject::connect(&m_Dlg, &QDialog::finished, [&](int code) { result = code; });
    kivo::testing::Child poster;
    ASSERT_TRUE(poster.Start({kivo::testing::Program("viewer_post_message"), "16"}, Options("5")));   // WM_CLOSE
    QEventLoop waiting;
    QObject::connect(&m_Dlg, &QDialog::finished, &waiting, &QEventLoop::quit);
    bool timedOut = false;
    QTimer::singleShot(20000, &waiting, [&] {
        timedOut = true;
        waiting.quit();
    });
    waiting.exec();
    QObject::disconnect(counter);
    EXPECT_FALSE(timedOut) << "the close never woke the event loop";
    EXPECT_EQ(QDialog::Rejected, result);
    EXPECT_EQ(0, poster.Wait());
}

TEST(Startup, ShowRequestRestoresAMinimisedWindowAndCloseEndsIt) {
    viewer_test::App();
    QDialog dlg;
    dlg.showMinimized();
    ASSERT_TRUE(dlg.isMinimized());
    ApplyWindowRequest(&dlg, 0x0018 /* WM_SHOWWINDOW */, 1 /* SW_SHOWNORMAL */);
    EXPECT_FALSE(dlg.isMinimized());
    EXPECT_TRUE(dlg.isVisible());
    int result = -1;
    QObject::connect(&dlg, &QDialog::finished, [&](int r) { result = r; });
    ApplyWindowRequest(&dlg, WM_CLOSE, 0);
    EXPECT_EQ(QDialog::Rejected, result);
}

// --help is answered without a display (and without the service): usage on standard output, status 0.
TEST(Startup, HelpOptionPrintsUsageWithoutADisplay) {
    kivo::testing::RunOptions opt;
    opt.env = {"QT_QPA_PLATFORM=xcb", "DISPLAY=", "WAYLAND_DISPLAY="};
    opt.timeoutMs = 30000;
    opt.separateStderr = true;
    const auto r = kivo::testing::Run({kivo::testing::Program("kivoviewer"), "--help"}, opt);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(0u, r.out.rfind("Usage: kivoviewer", 0)) << r.out;
}
