// The main dialog against a stand-in for the service's pipe server: captions, tabs, the logging switch,
// notices from the pipe, help and closing.
#include <QDir>
#include <QPainter>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QToolTip>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "Bitmaps.h"
#include "EVDlgDefault.h"
#include "Resource.h"
#include "RtPlot.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/pipe.h"
#include "kivo/platform/root.h"
#include "kivo/testing/testing.h"
#include "viewer_test_util.h"

using kivo::testing::TempRoot;
using viewer_test::App;
using viewer_test::FakeService;
using viewer_test::PumpUntil;

namespace {

// Records the notices that reach the dialog (non-empty plan names only) and the thread they ran on.
class RecordingDlg : public CEVDlgDefault {
public:
    using CEVDlgDefault::CEVDlgDefault;
    // Plan names in arrival order, taken before the base class handles the notice, so the list
    // keeps the name as sent even when logging is off and the views receive a zeroed notice.
    std::vector<QString> plans;
    // Set once any notice is handled on a thread other than the application's thread, and never
    // cleared, so a single stray call fails the ordering test.
    bool offGuiThread = false;
    // Copies the bytes into a local struct with memcpy, so the read does not rely on pData's
    // alignment. It then records the plan and the thread, and passes the same bytes on unchanged.
    DWORD SetRealtimeData(const BYTE* pData) override {
        PIPEDATA_SYSINFO info;
        std::memcpy(&info, pData, sizeof(info));
        // One element longer than the field and zero-filled, so the copied name always ends in a
        // terminator, even when the plan fills the whole field.
        WCHAR name[PIPEDATA_POWERPLAN_LEN + 1] = {};
        std::memcpy(name, info.szPowerPlan, sizeof(info.szPowerPlan));
        if (name[0]) plans.push_back(QString::fromUtf16(name));
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) offGuiThread = true;
        // Forwards to the real dialog so the views, panel and plot still update, and returns its
        // result as is.
        return CEVDlgDefault::SetRealtimeData(pData);
    }
};

// Builds a well-formed system-information notice: command, level, plan and watts as given, and
// fixed battery fields. Every field not set here stays zero from the value-initialisation.
PIPEDATA_SYSINFO Notice(const std::u16string& plan, BYTE level = 3, double watts = 42) {
    PIPEDATA_SYSINFO info{};
    info.dwCommand = PIPECMD_NOTIFY_SYSINFO;
    info.byKIVOLevel = level;
    // The copy is capped at 128 characters of 2 bytes each; u"KIVO" copies 8 bytes, and the zeroed
    // rest terminates it.
    std::memcpy(info.szPowerPlan, plan.data(), std::min(plan.size(), size_t(128)) * 2);
    info.dbWatt = watts;
    info.byBatteryStatus = 1;
    info.byBatteryLifePercent = 80;
    return info;
}

// Members are built in declaration order and destroyed in reverse. The root exists before the fake
// service and the dialog, and the dialog is destroyed first, so it unregisters while the service
// still listens.
struct Fixture {
    std::unique_ptr<TempRoot> root;   // null: the caller's root
    FakeService service;
    std::unique_ptr<RecordingDlg> dlg;

    // logging and cnr go into the dialog's root configuration. ownRoot false leaves the caller's
    // TempRoot in force, as the trace test needs.
    explicit Fixture(DWORD logging = 1, DWORD cnr = CNR_COMMERCIAL, ViewerHost host = ViewerHost{},
                     bool ownRoot = true)
        : root(ownRoot ? std::make_unique<TempRoot>() : nullptr) {
        App();
        // EXPECT rather than ASSERT: gtest's fatal assertions cannot be used in a constructor.
        EXPECT_TRUE(service.ok());
        dlg = std::make_unique<RecordingDlg>(nullptr, host);
        ROOT_CONFIG config;
        config.dwLoggingState = logging;
        config.cnrType = cnr;
        config.dwOSVersion = 3;
        dlg->SetEVRootConfig(&config);
        EXPECT_TRUE(dlg->CreateMain());
        dlg->show();
        // The constructor returns only after the fake service counts the dialog as its one client,
        // so each test starts registered.
        EXPECT_TRUE(PumpUntil([&] { return service.Clients() == 1; }));
    }
    // The logging button's caption, which the tests use to read the logging state as the dialog
    // shows it.
    QString ButtonText() { return dlg->GetDlgItemText(IDC_BTN_LOGGING); }
};

const PIPEDATA_SYSINFO kNoticeHigh = Notice(u"High performance");

// With logging on (state 1) the button offers to stop (kStop); with it off it offers to start
// (kStart).
const QString kStop = QString::fromUtf16(u"電力情報の測定と記録を停止します");
const QString kStart = QString::fromUtf16(u"電力情報の測定と記録を開始します");

}  // namespace

TEST(MainDialog, CaptionTabsAndStartState) {
    {
        Fixture f(1, CNR_COMMERCIAL);
        EXPECT_EQ(QString::fromUtf16(u"KIVOビューア"), f.dlg->windowTitle());
        CBitmapTabCtrl* tab = f.dlg->TabCtrl();
        ASSERT_NE(nullptr, tab);
        const QStringList expected = {QString::fromUtf16(u"現在 (消費電力)"), QString::fromUtf16(u"日 (消費電力量)"),
                                      QString::fromUtf16(u"週 (消費電力量)"), QString::fromUtf16(u"月 (消費電力量)"),
                                      QString::fromUtf16(u"年 (消費電力量)")};
        ASSERT_EQ(5, tab->GetItemCount());
        for (int i = 0; i < 5; ++i) EXPECT_EQ(expected[i], tab->GetItemText(i));
        EXPECT_EQ(0, tab->GetCurSel());
        EXPECT_TRUE(f.dlg->MonitorView()->isVisible());
        EXPECT_FALSE(f.dlg->LogView()->isVisible());
        EXPECT_TRUE(f.dlg->RealtimePanel()->isVisible());
        EXPECT_EQ(kStop, f.ButtonText());
        // The views sit inside the tab control below the tabs; the panel fills its placeholder's corner.
        EXPECT_EQ(tab, f.dlg->MonitorView()->parentWidget());
        // Positions are relative to the tab control: the tab row's height plus a 4-pixel margin.
        // The log view sits 2 pixels lower than the monitor view.
        EXPECT_EQ(QPoint(4, tab->ItemHeight() + 4), f.dlg->MonitorView()->pos());
        EXPECT_EQ(QPoint(4, tab->ItemHeight() + 6), f.dlg->LogView()->pos());
        EXPECT_EQ(QPoint(0, 0), f.dlg->RealtimePanel()->pos());
    }
    {
        Fixture f(0, CNR_CONSUMER);
        EXPECT_EQ(QString::fromUtf16(u"KIVOメーター"), f.dlg->windowTitle());
        EXPECT_EQ(kStart, f.ButtonText());
    }
    {
        Fixture f(1, 0);   // configuration unread: the consumer caption
        EXPECT_EQ(QString::fromUtf16(u"KIVOメーター"), f.dlg->windowTitle());
    }
}

TEST(MainDialog, TabChangeShowsTheRightSheetAndPeriod) {
    Fixture f;
    CBitmapTabCtrl* tab = f.dlg->TabCtrl();
    // The order jumps between tabs, so each click leaves a different sheet. Each click lands on
    // the centre of that tab's rectangle.
    for (int i : {3, 1, 4, 2, 0}) {
        const WinRect r = tab->GetItemRect(i);
        QTest::mouseClick(tab, Qt::LeftButton, Qt::NoModifier, QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
        EXPECT_EQ(i, tab->GetCurSel());
        EXPECT_EQ(i == 0, f.dlg->MonitorView()->isVisible()) << i;
        EXPECT_EQ(i != 0, f.dlg->LogView()->isVisible()) << i;
        if (i != 0) {
            // The tab index is the period kind the log view shows, so tab 1 gives the daily period
            // and tab 4 the yearly one.
            EXPECT_EQ(DWORD(i), f.dlg->LogView()->PeriodKind());
        }
    }
}

TEST(MainDialog, LoggingButtonSendsTheSwitchAndFollowsOnlyTheBroadcast) {
    Fixture f(1);
    auto* button = f.dlg->GetDlgItemAs<QPushButton>(IDC_BTN_LOGGING);
    ASSERT_NE(nullptr, button);
    button->click();
    ASSERT_TRUE(PumpUntil([&] { return f.service.Received().size() == 1; }));
    // The command is compared as its first 8 bytes, the command and the value 0 that asks for
    // logging off.
    const PIPEDATA_SWFUNC off{PIPECMD_SWITCH_FUNCTION, 0};
    EXPECT_EQ(std::vector<BYTE>(reinterpret_cast<const BYTE*>(&off), reinterpret_cast<const BYTE*>(&off) + 8),
              f.service.Received()[0]);
    QCoreApplication::processEvents();
    EXPECT_EQ(kStop, f.ButtonText());   // unchanged until the service answers

    // The service's broadcast of the same switch is what changes the button; the click alone did
    // not.
    ASSERT_EQ(0u, f.service.Broadcast(&off, sizeof(off)));
    ASSERT_TRUE(PumpUntil([&] { return f.ButtonText() == kStart; }));
    // Both views take the broadcast state, not only the button.
    EXPECT_EQ(0u, f.dlg->LogView()->LoggingState());
    EXPECT_EQ(0u, f.dlg->MonitorView()->LoggingState());

    // While off, a click asks for 1; a state outside 0/1 from the service is refused by the views.
    button->click();
    ASSERT_TRUE(PumpUntil([&] { return f.service.Received().size() == 2; }));
    const PIPEDATA_SWFUNC on{PIPECMD_SWITCH_FUNCTION, 1};
    EXPECT_EQ(0, std::memcmp(&on, f.service.Received()[1].data(), 8));
    // Broadcasts are handled in order, so the value 5 has been processed before the following on
    // broadcast turns the caption back to kStop.
    const PIPEDATA_SWFUNC bogus{PIPECMD_SWITCH_FUNCTION, 5};
    ASSERT_EQ(0u, f.service.Broadcast(&bogus, sizeof(bogus)));
    ASSERT_EQ(0u, f.service.Broadcast(&on, sizeof(on)));
    ASSERT_TRUE(PumpUntil([&] { return f.ButtonText() == kStop; }));
    EXPECT_EQ(1u, f.dlg->LogView()->LoggingState());
}

TEST(MainDialog, NoticesOfTheWrongSizeOrForTheAgentAreDropped) {
    // The trace is written and read under this root, so the fixture is told not to make its own.
    TempRoot traceRoot;
    kivo::testing::EnableTrace();
    // Closing and reinitialising opens the trace log again after tracing was enabled and under
    // this root.
    g_TraceLog.Close();
    g_TraceLog.Initialize(REGKEY_PATH_DBGLOG);
    {
        Fixture f(1, CNR_COMMERCIAL, ViewerHost{}, false);
        const PIPEDATA_SYSINFO good = Notice(u"KIVO", 4, 17);
        ASSERT_EQ(0u, f.service.Broadcast(&good, sizeof(good)));
        ASSERT_TRUE(PumpUntil([&] { return f.dlg->plans.size() == 1; }));
        EXPECT_EQ(QString("KIVO"), f.dlg->MonitorView()->PowerPlan());
        EXPECT_EQ(4, f.dlg->RealtimePanel()->KivoLevel());

        // 272 and 274 bytes: the size message, nothing applied.
        std::vector<BYTE> bytes(274, 0);
        const PIPEDATA_SYSINFO other = Notice(u"Other");
        std::memcpy(bytes.data(), &other, sizeof(other));
        ASSERT_EQ(0u, f.service.Broadcast(bytes.data(), 272));
        ASSERT_EQ(0u, f.service.Broadcast(bytes.data(), 274));
        const PIPEDATA_SWFUNC shortSwitch{PIPECMD_SWITCH_FUNCTION, 0};
        ASSERT_EQ(0u, f.service.Broadcast(&shortSwitch, 6));   // a bare 6-byte command 2
        // Three bare 4-byte commands, each logged once as an unknown command; this is the count of
        // 3 checked at the end.
        for (DWORD cmd : {3u, 4u, 6u}) ASSERT_EQ(0u, f.service.Broadcast(&cmd, sizeof(cmd)));
        // A marker notice behind them: once it is applied, everything before it was handled.
        const PIPEDATA_SYSINFO marker = Notice(u"Marker");
        ASSERT_EQ(0u, f.service.Broadcast(&marker, sizeof(marker)));
        ASSERT_TRUE(PumpUntil([&] { return f.dlg->plans.size() == 2; }));
        // Only the two good notices reached SetRealtimeData: every dropped message stopped before
        // it.
        EXPECT_EQ((std::vector<QString>{"KIVO", "Marker"}), f.dlg->plans);
        // The 6-byte switch to 0 was dropped too, so logging still shows as on.
        EXPECT_EQ(kStop, f.ButtonText());
    }
    g_TraceLog.Close();
    const std::string trace = kivo::testing::ReadTrace();
    ASSERT_FALSE(trace.empty());
    // CountOf matches the exact text, so each expected line must stay as the dialog writes it to
    // the trace.
    EXPECT_EQ(1u, kivo::testing::CountOf(trace, "Recieved data is invalid data size. dwDataSize: 272."));
    EXPECT_EQ(1u, kivo::testing::CountOf(trace, "Recieved data is invalid data size. dwDataSize: 274."));
    EXPECT_EQ(1u, kivo::testing::CountOf(trace, "Recieved data is invalid data size. dwDataSize: 6."));
    EXPECT_EQ(3u, kivo::testing::CountOf(trace, "Unknown command."));
}

TEST(MainDialog, ThousandNoticesArriveInOrderOnTheGuiThread) {
    Fixture f;
    std::vector<QString> sent;
    // All 1000 notices are broadcast before any events are pumped, so they queue up and must still
    // come out in sending order.
    for (int i = 0; i < 1000; ++i) {
        const std::u16string plan = u"plan " + QString::number(i).toStdU16String();
        const PIPEDATA_SYSINFO n = Notice(plan);
        ASSERT_EQ(0u, f.service.Broadcast(&n, sizeof(n)));
        sent.push_back(QString::fromStdU16String(plan));
    }
    // A longer timeout than the default, for 1000 deliveries.
    ASSERT_TRUE(PumpUntil([&] { return f.dlg->plans.size() == 1000; }, 30000));
    EXPECT_EQ(sent, f.dlg->plans);
    EXPECT_FALSE(f.dlg->offGuiThread);
    EXPECT_EQ(QString("plan 999"), f.dlg->MonitorView()->PowerPlan());
}

TEST(MainDialog, LoggingOffZeroesTheNoticeForTheViews) {
    Fixture f(0);
    const PIPEDATA_SYSINFO n = Notice(u"KIVO", 5);
    ASSERT_EQ(0u, f.service.Broadcast(&n, sizeof(n)));
    ASSERT_TRUE(PumpUntil([&] { return f.dlg->plans.size() == 1; }));
    // The dialog recorded "KIVO" (plans has one entry), yet the monitor view got an empty plan and
    // the panel level 0.
    EXPECT_EQ(QString(), f.dlg->MonitorView()->PowerPlan());
    EXPECT_EQ(0, f.dlg->RealtimePanel()->KivoLevel());
    const double watt = f.dlg->MonitorView()->LatestNotice().dbWatt;   // a packed field: copied, not bound
    EXPECT_EQ(0.0, watt);
}

TEST(MainDialog, CloseBoxAndCloseButtonEndAlikeAndUnregister) {
    for (bool viaButton : {false, true}) {
        Fixture f;
        int result = -1;
        QObject::connect(f.dlg.get(), &QDialog::finished, [&](int r) { result = r; });
        if (viaButton) {
            f.dlg->GetDlgItemAs<QPushButton>(IDCANCEL)->click();
        } else {
            f.dlg->close();
        }
        // Both ways of closing end the dialog with the same result code, 2.
        EXPECT_EQ(2, result) << (viaButton ? "button" : "close box");
        // Closing unregisters: the fake service's client count falls back to 0.
        EXPECT_TRUE(PumpUntil([&] { return f.service.Clients() == 0; })) << (viaButton ? "button" : "close box");
        EXPECT_EQ(nullptr, f.dlg->RealtimePanel());
    }
}

TEST(MainDialog, HelpOpensThePageBesideTheProgramOncePerRequest) {
    TempRoot scratch;
    // The folder name holds a space and a semicolon, so the page path must reach the opener as one
    // intact argument.
    const QString dir = QString::fromStdString(scratch / "my tools; viewer");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString log = QString::fromStdString(scratch / "opened.log");
    const QString opener = QString::fromStdString(scratch / "opener.sh");
    // The opener script appends its argument count and first argument, separated by '|', as one
    // line of the log.
    kivo::testing::WriteFile(opener.toStdString(),
                             "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + log.toStdString() + "'\n");
    QFile::setPermissions(opener, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // The page is looked for in the folder of the program path given here, and opened with the
    // given opener.
    ViewerHost host{dir + "/kivoviewer", opener};
    Fixture f(1, CNR_COMMERCIAL, host);
    auto lines = [&] {
        return QString::fromStdString(kivo::testing::ReadFile(log.toStdString())).split('\n', Qt::SkipEmptyParts);
    };
    // Without the page nothing runs.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, f.dlg->ShowHelp());

    const QString page = dir + "/KivoViewer.html";
    kivo::testing::WriteFile(page.toStdString(), "<html></html>");
    f.dlg->GetDlgItemAs<QPushButton>(IDC_BTN_HELP)->click();
    ASSERT_TRUE(PumpUntil([&] { return lines().size() == 1; }));
    // F1 reaches the dialog from the focused control too.
    QWidget* focus = f.dlg->GetDlgItem(IDC_BTN_LOGGING);
    QTest::keyClick(focus, Qt::Key_F1);
    ASSERT_TRUE(PumpUntil([&] { return lines().size() == 2; }));
    // The pause gives any extra opening time to show up, so that exactly two lines prove one run
    // per request.
    QTest::qWait(200);
    const QStringList got = lines();
    ASSERT_EQ(2, got.size());
    for (const QString& line : got) {
        const QStringList parts = line.split('|');
        ASSERT_EQ(2, parts.size()) << line.toStdString();
        EXPECT_EQ(QString("1"), parts[0]);   // one argument
        // The single argument is a file URL whose local path is the page itself.
        const QUrl url(parts[1]);
        EXPECT_EQ(QString("file"), url.scheme());
        EXPECT_EQ(page, url.toLocalFile());
    }
}

// The service stops: after a few silent intervals the panel says that no readings arrive (no stale value),
// the plot gets a gap and the logging switch waits; the viewer keeps registering and, once the service is
// back and sends a notice, shows the readings again and the switch works (by a mouse click).
TEST(MainDialog, LostServiceShowsAGapAndStatusAndResumesWhenItIsBack) {
    TempRoot root;
    // Notices are expected every 200 ms, which sets how soon silence counts as a lost service.
    kivo::testing::SetRegDword(u"Software\\QEV\\KIVOViewer\\DevInfo", u"Interval", 200);
    App();
    auto service = std::make_unique<FakeService>();
    ASSERT_TRUE(service->ok());
    RecordingDlg dlg(nullptr, ViewerHost{});
    ROOT_CONFIG config;
    config.dwLoggingState = 1;
    config.cnrType = CNR_COMMERCIAL;
    config.dwOSVersion = 3;
    dlg.SetEVRootConfig(&config);
    ASSERT_TRUE(dlg.CreateMain());
    dlg.show();
    ASSERT_TRUE(PumpUntil([&] { return service->Clients() == 1; }));
    const PIPEDATA_SYSINFO notice = Notice(u"Balanced", 3, 42);
    // one notice per interval for ms
    auto talk = [&](int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            service->Broadcast(&notice, sizeof notice);
            QTest::qWait(200);
        }
    };
    CEVChildDlgRealtime* panel = dlg.RealtimePanel();
    auto* plot = dlg.MonitorView()->Plot();
    QWidget* logging = dlg.GetDlgItem(IDC_BTN_LOGGING);
    const QString notReceiving = QString::fromUtf16(u"サービスから測定値を受信していません");
    talk(1000);
    EXPECT_EQ(QString("Balanced"), panel->GetDlgItemText(IDC_RT_PLANNAME));
    EXPECT_EQ(42.0, plot->Data().points.back().dValue);

    // Destroying the fake service closes its pipes; from here the dialog hears nothing.
    service.reset();   // the service stops
    ASSERT_TRUE(PumpUntil([&] { return panel->GetDlgItemText(IDC_RT_POWERSOURCE) == notReceiving; }, 15000));
    EXPECT_EQ(QString("-"), panel->GetDlgItemText(IDC_RT_PLANNAME));
    EXPECT_FALSE(logging->isEnabled());
    // Half a second of further pumping gives the plot time to add points after the loss.
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(-1.0, plot->Data().points.back().dValue);   // a gap, not the last value

    service = std::make_unique<FakeService>();   // back
    ASSERT_TRUE(service->ok());
    // The dialog registers again with the new service without being restarted.
    ASSERT_TRUE(PumpUntil([&] { return service->Clients() == 1; }, 15000));
    talk(600);
    EXPECT_EQ(QString("Balanced"), panel->GetDlgItemText(IDC_RT_PLANNAME));
    EXPECT_NE(notReceiving, panel->GetDlgItemText(IDC_RT_POWERSOURCE));
    EXPECT_EQ(42.0, plot->Data().points.back().dValue);
    ASSERT_TRUE(logging->isEnabled());
    // A real mouse click, so the button must be enabled and reachable again, not only marked
    // enabled.
    QTest::mouseClick(logging, Qt::LeftButton);
    EXPECT_TRUE(PumpUntil([&] { return service->Received().size() == 1; }));
}

// The plan label's tooltip shows when the pointer rests on it, also while another window is the active one
// (it did not until a key press had activated the viewer).
TEST(MainDialog, TooltipsShowWhileAnotherWindowIsActive) {
    Fixture f;
    ASSERT_EQ(0u, f.service.Broadcast(&kNoticeHigh, sizeof kNoticeHigh));
    QWidget* plan = f.dlg->RealtimePanel()->GetDlgItem(IDC_RT_PLANNAME);
    ASSERT_TRUE(PumpUntil([&] { return f.dlg->RealtimePanel()->GetDlgItemText(IDC_RT_PLANNAME) == "High performance"; }));
    QWidget other;
    other.resize(100, 100);
    other.show();
    // The dialog must lose activation for the test to mean anything; the next assert checks that
    // it did.
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    ASSERT_FALSE(f.dlg->isActiveWindow());
    QTest::mouseMove(plan, plan->rect().center());
    EXPECT_TRUE(PumpUntil([] { return QToolTip::isVisible(); }, 5000));
    EXPECT_EQ(QString("High performance"), QToolTip::text());
    QToolTip::hideText();
}

// Without a browser (the opener fails or is not there) and without the page, F1 and the help button tell
// the user where the help file is, in a message box that a key press closes.
TEST(MainDialog, HelpWithoutABrowserNamesTheHelpFile) {
    TempRoot scratch;
    const QString dir = QString::fromStdString(scratch / "viewer");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString failing = QString::fromStdString(scratch / "no-browser.sh");
    // The opener prints an error and exits with 3, so starting it succeeds but opening fails.
    kivo::testing::WriteFile(failing.toStdString(), "#!/bin/sh\necho 'no method available for opening' >&2\nexit 3\n");
    QFile::setPermissions(failing, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString page = dir + "/KivoViewer.html";
    struct Case {
        QString opener;
        bool page;
        bool byKey;
    } cases[] = {
        {failing, true, true},
        {QString::fromStdString(scratch / "missing-opener"), true, false},
        {failing, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opener.toStdString() + (c.page ? " with page" : " without page"));
        // All cases share the folder, so the page is written or removed afresh for each one.
        if (c.page)
            kivo::testing::WriteFile(page.toStdString(), "<html></html>");
        else
            QFile::remove(page);
        // A new fixture, with its own root and registration, for each case.
        Fixture f(1, CNR_COMMERCIAL, ViewerHost{dir + "/kivoviewer", c.opener});
        f.dlg->activateWindow();
        if (c.byKey)
            QTest::keyClick(f.dlg->GetDlgItem(IDC_BTN_LOGGING), Qt::Key_F1);
        else
            QTest::mouseClick(f.dlg->GetDlgItem(IDC_BTN_HELP), Qt::LeftButton);
        QMessageBox* box = nullptr;
        // The box is found by its object name. The lambda assigns box as it checks, so box is set
        // once the wait succeeds.
        ASSERT_TRUE(PumpUntil([&] { return (box = f.dlg->findChild<QMessageBox*>("HelpNotOpened")) && box->isVisible(); }));
        EXPECT_TRUE(box->text().contains(page)) << box->text().toStdString();
        // QPointer turns null if closing the box deletes it, so the check after the key press
        // stays valid either way.
        QPointer<QMessageBox> guard(box);
        QTest::keyClick(box, Qt::Key_Return);
        EXPECT_TRUE(PumpUntil([&] { return guard.isNull() || !guard->isVisible(); }));
    }
}

TEST(MainDialog, BackgroundBitmapShowsThroughTransparentStaticsAndViews) {
    Fixture f;
    const QImage shot = f.dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QImage expected(f.dlg->size(), QImage::Format_RGB32);
    {
        QPainter p(&expected);
        // The background bitmap is stretched over the whole dialog, as the expected image.
        p.drawImage(expected.rect(), LoadResBitmap(IDB_BMP_BACKGROUND));
    }
    // Free dialog area between the separator and the tab control, and a spot inside the real-time
    // panel (itself inside the static placeholder 1008) that no control covers.
    for (QPoint du : {QPoint(157, 100), QPoint(142, 103)}) {
        // Dialog units are converted to pixels; only the top-left of the zero-sized rectangle is
        // used.
        const QRect px = f.dlg->MapDialogRect(du.x(), du.y(), 0, 0);
        EXPECT_LE(viewer_test::ColorDistance(expected.pixel(px.topLeft()), shot.pixel(px.topLeft())), 2)
            << du.x() << "," << du.y();
    }
    // The sampled pixel differs from the palette's window colour, so the match above comes from
    // the bitmap, not a plain fill.
    EXPECT_NE(QColor(shot.pixel(f.dlg->MapDialogRect(157, 100, 0, 0).topLeft())),
              QColor(f.dlg->palette().color(QPalette::Window)));
    // Static text is black: the plan heading's darkest pixel.
    QWidget* bullet = f.dlg->RealtimePanel()->GetDlgItem(IDC_RT_PLAN_HEAD);
    ASSERT_NE(nullptr, bullet);
    const QImage b = bullet->grab().toImage();
    int darkest = 255;
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x) {
            const QRgb c = b.pixel(x, y);
            // A pixel's largest channel is its brightness, so the minimum over the heading is its
            // darkest pixel.
            darkest = std::min(darkest, std::max({qRed(c), qGreen(c), qBlue(c)}));
        }
    EXPECT_LE(darkest, 60);
    // The views are built from their own templates.
    EXPECT_NE(nullptr, f.dlg->LogView()->GetDlgItem(IDC_LOG_GRAPH));
    EXPECT_NE(nullptr, f.dlg->MonitorView()->GetDlgItem(IDC_MON_NOTE));
    EXPECT_NE(nullptr, f.dlg->RealtimePanel()->GetDlgItem(IDC_RT_LEAF5));
}

// When the pipes answer but do not take the viewer (a service that refuses the registration; pipes a
// second user put up in the service's place), the viewer says why in a message box, once, though it goes
// on trying to register.
TEST(MainDialog, ARefusedRegistrationIsShownWithItsCause) {
    // The helper must own the pipes as another account, which needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    struct Case {
        const char* user;   // the pipes' account ("-": this one, root)
        QString says;
    } cases[] = {
        {"-", QString::fromUtf16(u"登録を拒否しました")},
        {"65534", QString::fromUtf16(u"ユーザー 65534 のものです")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        TempRoot root;
        // The temporary root and the pipe folders must be reachable by the second account.
        ASSERT_EQ(0, ::chmod(root.path().c_str(), 0755));
        const std::string pipes = kivo::platform::PipeDir();
        ASSERT_EQ(0u, kivo::platform::MakeDirs(pipes));
        for (const char* sub : {"/run", "/run/kivo"}) ::chmod((root.path() + sub).c_str(), 0755);
        // World-writable with the sticky bit, so either account can create pipes there.
        ASSERT_EQ(0, ::chmod(pipes.c_str(), 01777));
        kivo::testing::SetRegDword(u"Software\\QEV\\KIVOViewer\\DevInfo", u"Interval", 200);
        // Answers every request with 0: a registration gets no id.
        kivo::testing::Child pipesOf;
        // The helper listens on both of the service's pipe names under the given account and
        // answers every request with 0.
        ASSERT_TRUE(pipesOf.Start({kivo::testing::BinDir() + "/kivo_pipe_test_helper", "listen", c.user,
                                   "\\\\.\\pipe\\ctrlpipe_KIVOViewer", "\\\\.\\pipe\\datapipe_KIVOViewer"}));
        ASSERT_TRUE(pipesOf.WaitForOutput("listening")) << pipesOf.Output();
        App();
        RecordingDlg dlg(nullptr, ViewerHost{});
        ROOT_CONFIG config;
        config.dwLoggingState = 1;
        config.cnrType = CNR_COMMERCIAL;
        config.dwOSVersion = 3;
        dlg.SetEVRootConfig(&config);
        ASSERT_TRUE(dlg.CreateMain());
        dlg.show();
        auto boxes = [&] { return dlg.findChildren<QMessageBox*>("RegistrationFailed"); };
        QMessageBox* box = nullptr;
        ASSERT_TRUE(PumpUntil([&] { return !boxes().isEmpty() && (box = boxes().front())->isVisible(); }));
        EXPECT_TRUE(box->text().contains(c.says)) << box->text().toStdString();
        // Further attempts (every 3 s) fail alike and add no box.
        PumpUntil([] { return false; }, 7000);
        // Still one box: repeated refusals add no second message box.
        EXPECT_EQ(1, boxes().size());
        QPointer<QMessageBox> guard(box);
        QTest::keyClick(box, Qt::Key_Return);
        EXPECT_TRUE(PumpUntil([&] { return guard.isNull() || !guard->isVisible(); }));
        // Only for the second account's pipes: the helper's output must show that nothing was sent
        // to them.
        if (c.user[0] != '-') {
            EXPECT_EQ(std::string::npos, pipesOf.Output().find("got")) << pipesOf.Output();   // sent nothing
        }
    }
}
