// The installer actions: the pre-install check and the
// pre-uninstall stop of the service and closing of the viewer and agent windows, in private machine roots.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kivo/platform/session.h"
#include "kivo/platform/text.h"
#include "kivo/setup/KivoSetupActions.h"
#include "kivo/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo::testing;

// The registry key below HKLM where the cases put NOKIVOMODE before the pre-install action runs.
constexpr const char16_t* kKivoViewerKey = u"Software\\QEV\\KIVOViewer";
// The exact lines of the refusal message that the test expects on standard error, after the title
// line.
const std::string kNoToolText =
    "「KIVOモード設定ツール」がインストールされていません。\n"
    "先に「KIVOモード設定ツール」をインストールしてください。\n"
    "インストールを中止します。";

// Owns one installer session of the given UI level for one scope, and closes it on destruction.
struct Session {
    explicit Session(int uiLevel) : h(MsiCreateSession(uiLevel)) {}
    ~Session() { MsiCloseSession(h); }
    MSIHANDLE h;
};

// Standard error of this process, collected while the object lives.
class StderrCapture {
public:
    // stderr is flushed before the redirect, so text buffered earlier goes to the real standard
    // error, not the capture file. saved_ keeps the real descriptor so Take can restore it.
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    // Take must be called exactly once before the object goes. No destructor restores the
    // descriptor or closes the file.
    std::string Take() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        // The shared descriptor's position sits at the end of what was written, so it is moved
        // back to the start before reading.
        std::rewind(file_);
        std::string s;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
        std::fclose(file_);
        return s;
    }

private:
    FILE* file_;
    int saved_;
};

// Creates the tool's program file below the root, which the "tool present" cases rely on.
void PutKivoTool(const TempRoot& root) { WriteFile(root / "opt/Rapton/Rapton.exe", "tool"); }

TEST(MsiSession, ConditionsOnProperties) {
    struct Case {
        int uiLevel;
        const char16_t* condition;
        MSICONDITION expected;
    } cases[] = {
        {5, u"UILevel > 2", MSICONDITION_TRUE},   {2, u"UILevel > 2", MSICONDITION_FALSE},
        {3, u"UILevel>2", MSICONDITION_TRUE},     {10, u"UILevel > 2", MSICONDITION_TRUE},   // not text order
        {2, u"UILevel >= 2", MSICONDITION_TRUE},  {2, u"UILevel <> 2", MSICONDITION_FALSE},
        {5, u"UILevel = 5", MSICONDITION_TRUE},   {5, u"Missing > 2", MSICONDITION_FALSE},
        {5, u"UILevel", MSICONDITION_TRUE},       {5, u"NOT Missing", MSICONDITION_TRUE},
        {5, u"", MSICONDITION_NONE},              {5, u"UILevel >", MSICONDITION_ERROR},
        {5, u"UILevel > two", MSICONDITION_ERROR}, {5, u"2 < UILevel", MSICONDITION_ERROR},
    };
    for (const Case& c : cases) {
        Session s(c.uiLevel);
        EXPECT_EQ(c.expected, MsiEvaluateConditionW(s.h, c.condition))
            << kivo::platform::ToUtf8(c.condition) << " with UILevel " << c.uiLevel;
    }
    // A null session handle gives an error result, not false.
    EXPECT_EQ(MSICONDITION_ERROR, MsiEvaluateConditionW(nullptr, u"UILevel > 2"));

    Session s(5);
    ASSERT_EQ(0u, MsiSetPropertyW(s.h, u"NAME", u"value"));
    char16_t buf[4];
    DWORD cch = 4;
    // "value" needs 5 units plus a NUL, so a buffer of 4 fails with ERROR_MORE_DATA. cch is set to
    // 5, the length without the NUL.
    EXPECT_EQ(ERROR_MORE_DATA, MsiGetPropertyW(s.h, u"NAME", buf, &cch));
    EXPECT_EQ(5u, cch);
    char16_t big[16];
    cch = 16;
    ASSERT_EQ(0u, MsiGetPropertyW(s.h, u"NAME", big, &cch));
    EXPECT_EQ(u"value", std::u16string(big));
}

// Each case builds its own root and session, so the registry value and the tool file do not leak
// into the next case.
TEST(PreInstall, ToolNoKivoModeAndUiLevel) {
    struct Case {
        const char* name;
        int noKivoMode;   // -1: no value
        bool toolPresent;
        int uiLevel;
        UINT expected;
        bool shown;
    } cases[] = {
        {"edition without Kivo mode", 1, false, 5, 0, false},
        {"tool present", 0, true, 5, 0, false},
        {"tool present, no value", -1, true, 2, 0, false},
        {"tool missing, full interface", -1, false, 5, ERROR_INSTALL_FAILURE, true},
        {"tool missing, NOKIVOMODE 0", 0, false, 5, ERROR_INSTALL_FAILURE, true},
        {"tool missing, no interface", -1, false, 2, ERROR_INSTALL_FAILURE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root("kivo-setup");
        if (c.noKivoMode >= 0) SetRegDword(kKivoViewerKey, u"NOKIVOMODE", DWORD(c.noKivoMode));
        if (c.toolPresent) PutKivoTool(root);
        Session s(c.uiLevel);
        // The capture starts after the setup, so only what the action prints is compared.
        StderrCapture err;
        UINT rc = MCA_PreInstall(s.h);
        std::string shown = err.Take();
        EXPECT_EQ(c.expected, rc);
        // When shown, the output is the title line followed by the message, which ends in a
        // newline.
        EXPECT_EQ(c.shown ? "KIVOビューア\n" + kNoToolText + "\n" : std::string(), shown);
    }
}

// Every test gets a fresh root whose path contains a semicolon and $(...). A path that ever went
// through a shell would create a file named x.
class PreUninstall : public ::testing::Test {
protected:
    // The service program where the package puts it, registered and running.
    void InstallService() {
        std::string image = root / "opt/KIVOViewer/kivomonsv";
        fs::create_directories(root / "opt/KIVOViewer");
        fs::copy_file(Program("kivomonsv"), image, fs::copy_options::overwrite_existing);
        // The service registers itself with its own image path, and is then started in a separate
        // step.
        ProcResult r = kivo::testing::Run({image, "/INSTALL", image});
        ASSERT_EQ(0, r.status) << r.out;
        r = kivo::testing::Run({image, "/START"});
        ASSERT_EQ(0, r.status) << r.out;
        ASSERT_NE(std::string::npos, State().find(": RUNNING")) << State();
    }
    // The query output holds ": RUNNING" or ": STOPPED", which the tests search for.
    std::string State() { return kivo::testing::Run({Program("kivosc"), "query", "kivomonsv"}).out; }

    // A window of `cls` in its own program (in login session `session` when not 0).
    std::unique_ptr<Child> StartWindow(const char* cls, DWORD session = 0, bool ignoreClose = false) {
        auto c = std::make_unique<Child>();
        RunOptions opt;
        // KIVO_SESSION places the helper's window in that login session. Without it, the helper
        // runs in the default one.
        if (session) opt.env = {"KIVO_SESSION=" + std::to_string(session)};
        std::vector<std::string> argv = {Program("setup_window"), cls};
        if (ignoreClose) argv.push_back("ignore-close");
        EXPECT_TRUE(c->Start(argv, opt));
        // Waiting for READY makes sure the window exists before the action looks for it.
        EXPECT_TRUE(c->WaitForOutput("READY")) << c->Output();
        return c;
    }

    // A root whose path a shell would split and run a command from.
    TempRoot root{"kivo setup; $(touch x)"};
};

TEST_F(PreUninstall, StopsTheServiceAndClosesViewerAndAgentsOfEverySession) {
    // x is checked in the current folder, in the root and in the root's parent. These are the
    // places a split command could have run from.
    const std::string cwdMarker = fs::current_path() / "x";
    ASSERT_FALSE(fs::exists(cwdMarker));
    InstallService();
    // Session 1 is made active while an agent also runs in session 2. Closing agent2 then shows
    // that inactive sessions are reached too.
    ASSERT_EQ(0u, kivo::platform::SwitchFakeActiveSession(1));
    auto viewer = StartWindow("KIVOViewerTool_AP_Class", 1);
    auto agent1 = StartWindow("KIVOViewerTool_MW_Class", 1);
    auto agent2 = StartWindow("KIVOViewerTool_MW_Class", 2);

    Session s(INSTALLUILEVEL_NONE);
    EXPECT_EQ(0u, MCA_PreUninstall(s.h));

    EXPECT_NE(std::string::npos, State().find(": STOPPED")) << State();
    for (Child* c : {viewer.get(), agent1.get(), agent2.get()}) {
        EXPECT_EQ(0, c->Wait()) << c->Output();
        // Exactly one CLOSE means a single request ended each window.
        EXPECT_EQ(1u, CountOf(c->Output(), "CLOSE ")) << c->Output();
    }
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists(cwdMarker));
    EXPECT_FALSE(fs::exists(fs::path(root.path()).parent_path() / "x"));
}

// The desktop part's removal: viewer and agents close, the service goes on.
TEST_F(PreUninstall, CloseApplicationsLeavesTheServiceRunning) {
    InstallService();
    auto viewer = StartWindow("KIVOViewerTool_AP_Class");
    auto agent = StartWindow("KIVOViewerTool_MW_Class");

    Session s(INSTALLUILEVEL_NONE);
    EXPECT_EQ(0u, MCA_CloseApplications(s.h));

    for (Child* c : {viewer.get(), agent.get()}) {
        EXPECT_EQ(0, c->Wait()) << c->Output();
        EXPECT_EQ(1u, CountOf(c->Output(), "CLOSE ")) << c->Output();
    }
    EXPECT_NE(std::string::npos, State().find(": RUNNING")) << State();
    std::string image = root / "opt/KIVOViewer/kivomonsv";
    // The service is stopped here because this action leaves it running. TempRoot's destructor
    // would otherwise kill it.
    kivo::testing::Run({image, "/STOP"});
}

TEST_F(PreUninstall, GivesUpOnAViewerThatIgnoresCloseAfterSixtyRequests) {
    // No service installed: the stop fails and the action goes on.
    auto viewer = StartWindow("KIVOViewerTool_AP_Class", 0, true);
    auto agent = StartWindow("KIVOViewerTool_MW_Class");

    Session s(INSTALLUILEVEL_NONE);
    EXPECT_EQ(0u, MCA_PreUninstall(s.h));

    EXPECT_EQ(0, agent->Wait()) << agent->Output();
    // The ignoring viewer is still alive after the action returned, so the action gave up rather
    // than waiting forever. SIGTERM then ends it.
    ASSERT_TRUE(viewer->Running());
    viewer->Signal(SIGTERM);
    viewer->Wait();
    std::vector<unsigned long long> ticks;
    std::string out = viewer->Output();
    for (size_t pos = 0; (pos = out.find("CLOSE ", pos)) != std::string::npos; pos += 6)
        ticks.push_back(std::stoull(out.substr(pos + 6)));
    ASSERT_EQ(60u, ticks.size()) << out;
    // Half a second apart: the action sleeps 500 ms after each request.
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 400u) << "request " << i;
}

}  // namespace
