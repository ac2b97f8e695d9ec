// The real-time panel, rendered offscreen: labels, leaves, edition texts, colours and the launcher.
#include <QAbstractButton>
#include <QWidget>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "Bitmaps.h"
#include "Controls.h"
#include "RealtimePanel.h"
#include "Resource.h"
#include "RootConfig.h"
#include "kivo/testing/testing.h"
#include "viewer_test_util.h"

using kivo::testing::TempRoot;

namespace {

// Panel builds a real-time child dialog inside a 400×500 host. It sets the PC type, edition and OS
// version first, because they decide which controls the dialog shows. `ok` keeps Create's result
// so that each test can assert it.
struct Panel {
    explicit Panel(DWORD pcType = 1, DWORD cnrType = CNR_CONSUMER, DWORD os = 3) {
        cfg.dwPCType = pcType;
        cfg.cnrType = cnrType;
        cfg.dwOSVersion = os;
        host.resize(400, 500);
        dlg = new CEVChildDlgRealtime(&host);
        dlg->SetRootConfig(&cfg);
        ok = dlg->Create(&host);
        host.show();
    }
    void Notice(BYTE level, const std::u16string& plan, BYTE source, BYTE percent) {
        PIPEDATA_SYSINFO info{};
        info.dwCommand = 1;
        info.byKIVOLevel = level;
        // At most PIPEDATA_POWERPLAN_LEN UTF-16 units are copied, at 2 bytes each. A shorter name
        // ends in a zero because `info` starts zeroed.
        std::memcpy(info.szPowerPlan, plan.data(), std::min(plan.size(), size_t(PIPEDATA_POWERPLAN_LEN)) * 2);
        info.byBatteryStatus = source;
        info.byBatteryLifePercent = percent;
        dlg->Apply(reinterpret_cast<const BYTE*>(&info));
    }
    QString Text(int id) const { return dlg->GetDlgItemText(id); }
    // A control that does not exist counts as not visible, as does a hidden one.
    bool Visible(int id) const { return dlg->GetDlgItem(id) && !dlg->GetDlgItem(id)->isHidden(); }

    // Members are initialised in declaration order, so `app` has to stay above `host`.
    QApplication& app = viewer_test::App();   // before any widget
    ROOT_CONFIG cfg;
    QWidget host;
    CEVChildDlgRealtime* dlg = nullptr;
    bool ok = false;
};

QString Q(const char16_t* s) { return QString::fromUtf16(s); }

// Some pixel of the widget's rendering within 2 of color.
bool Shows(QWidget* w, QRgb color) {
    // grab renders the widget offscreen. The scan then stops at the first pixel within distance 2
    // of the colour and returns false only after checking every pixel.
    const QImage img = w->grab().toImage();
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (viewer_test::ColorDistance(img.pixel(x, y), color) <= 2) return true;
    return false;
}

}  // namespace

TEST(RealtimePanel, PowerLabelAndPlanName) {
    struct Case {
        DWORD pcType;
        BYTE source, percent;
        const char16_t* label;
    };
    const Case cases[] = {
        {1, 1, 85, u"AC電源：　85%"}, {1, 1, 0, u"AC電源"}, {1, 2, 40, u"バッテリ：残り　40%"},
        {1, 3, 90, u"AC電源：充電中　90%"}, {1, 9, 50, u"不明"}, {1, 0, 0, u"不明"},
        {0, 2, 40, u"AC電源"}, {0, 9, 0, u"AC電源"},
    };
    TempRoot root;
    for (const Case& c : cases) {
        // Each case builds a fresh panel, so no label is carried over from the case before.
        Panel p(c.pcType);
        ASSERT_TRUE(p.ok);
        p.Notice(2, u"Balanced", c.source, c.percent);
        EXPECT_EQ(Q(c.label), p.Text(IDC_RT_POWERSOURCE)) << int(c.source) << " " << int(c.percent);
        EXPECT_EQ(QString("Balanced"), p.Text(IDC_RT_PLANNAME));
        EXPECT_EQ(QString("Balanced"), p.dlg->ToolText(IDC_RT_PLANNAME));
    }
    // The zeroed notice of logging off: unknown plan, label and tooltip.
    Panel p;
    p.Notice(0, u"", 0, 0);
    EXPECT_EQ(Q(u"不明"), p.Text(IDC_RT_PLANNAME));
    EXPECT_EQ(Q(u"不明"), p.dlg->ToolText(IDC_RT_PLANNAME));
    // A name filling its field is shown whole, nothing after the field is read (the watts follow it).
    const std::u16string full(PIPEDATA_POWERPLAN_LEN, u'x');
    PIPEDATA_SYSINFO info{};
    std::memcpy(info.szPowerPlan, full.data(), sizeof(info.szPowerPlan));
    // A nonzero watt value puts nonzero bytes right after the name field. Any read past the field
    // would then add characters to the expected text.
    info.dbWatt = 123.0;
    p.dlg->Apply(reinterpret_cast<const BYTE*>(&info));
    EXPECT_EQ(QString::fromStdU16String(full), p.Text(IDC_RT_PLANNAME));
    EXPECT_EQ(QString::fromStdU16String(full), p.dlg->ToolText(IDC_RT_PLANNAME));
}

TEST(RealtimePanel, LeavesGreenUpToTheLevelAndCentredOnEveryPaint) {
    TempRoot root;
    Panel p;
    ASSERT_TRUE(p.ok);
    // cacheKey identifies the bitmap a leaf holds, so each leaf is read as 'g' for green, 'x' for
    // grey, or '?' for anything else.
    const qint64 green = LoadResBitmap(IDB_BMP_LEAF_GREEN).cacheKey();
    const qint64 grey = LoadResBitmap(IDB_BMP_LEAF_GRAY).cacheKey();
    struct Case {
        BYTE level;
        const char* expected;   // g green, x grey
    };
    // Level 3 turns the first three leaves green. Levels 5 and 7 both turn all five green, so
    // levels above 5 show the same as 5.
    for (const Case& c : {Case{0, "xxxxx"}, Case{3, "gggxx"}, Case{7, "ggggg"}, Case{5, "ggggg"}}) {
        p.Notice(c.level, u"P", 1, 50);
        std::string got;
        for (int i = 0; i < 5; ++i) {
            auto* leaf = dynamic_cast<CEVStatic*>(p.dlg->GetDlgItem(IDC_RT_LEAF1 + i));
            ASSERT_NE(nullptr, leaf);
            ASSERT_NE(nullptr, leaf->GetImage());
            const qint64 key = leaf->GetImage()->cacheKey();
            got += key == green ? 'g' : key == grey ? 'x' : '?';
        }
        EXPECT_EQ(c.expected, got) << int(c.level);
    }
    // The second width is 37 pixels wider. This checks that the leaves are placed again when the
    // panel is painted and not only when it is created.
    for (int width : {p.dlg->width(), p.dlg->width() + 37}) {
        p.dlg->setFixedWidth(width);   // the template fixes the panel's size
        ASSERT_EQ(width, p.dlg->width());
        p.dlg->grab();   // paints
        const int s = p.dlg->GetDlgItem(IDC_RT_LEAF1)->height();
        for (int i = 0; i < 5; ++i) {
            const QRect r = p.dlg->GetDlgItem(IDC_RT_LEAF1 + i)->geometry();
            // The row of five square leaves of side s is centred. For example, with width 400 and
            // s 20, leaf 0 sits at x 150 and leaf 4 at x 230.
            EXPECT_EQ((width - 5 * s) / 2 + i * s, r.x()) << width << " leaf " << i;
            EXPECT_EQ(s, r.width());
        }
        QWidget* pic = p.dlg->GetDlgItem(IDC_RT_PICTURE);
        // One pixel of slack covers the halving of an odd width.
        EXPECT_LE(std::abs(pic->x() + pic->width() / 2 - width / 2), 1);
    }
}

TEST(RealtimePanel, EditionTextsPicturesAndColours) {
    TempRoot root;
    {
        Panel p(1, CNR_COMMERCIAL, 1);
        ASSERT_TRUE(p.ok);
        EXPECT_TRUE(p.Visible(IDC_RT_NOTE));
        for (int id : {IDC_RT_GRAPH_PICTURE, IDC_RT_BULLET_GRAPH, IDC_RT_GRAPH_HEAD}) EXPECT_FALSE(p.Visible(id)) << id;
        EXPECT_TRUE(p.Visible(IDC_RT_PICTURE));
        EXPECT_EQ(Q(u"『KIVOビューア』は、お使いのパソコンの現在の消費電力を表示したり、過去の消費電力量の統計をグラフ表示するソフトです。"),
                  p.Text(IDC_RT_ABOUT_TEXT));
        EXPECT_EQ(Q(u"『KIVOビューア』について"), p.Text(IDC_RT_ABOUT_HEAD));
        EXPECT_EQ(Q(u"現在の電源設定: "), p.Text(IDC_RT_PLAN_HEAD));
    }
    Panel p(1, CNR_CONSUMER, 3);
    ASSERT_TRUE(p.ok);
    EXPECT_FALSE(p.Visible(IDC_RT_NOTE));
    for (int id : {IDC_RT_GRAPH_PICTURE, IDC_RT_BULLET_GRAPH, IDC_RT_GRAPH_HEAD, IDC_RT_PICTURE})
        EXPECT_TRUE(p.Visible(id)) << id;
    EXPECT_EQ(Q(u"このパソコンの現在の消費電力の推移と、日、週、月、年ごとの消費電力の累積を表示します。"),
              p.Text(IDC_RT_ABOUT_TEXT));
    EXPECT_EQ(Q(u"『KIVOメーター』について"), p.Text(IDC_RT_ABOUT_HEAD));
    EXPECT_EQ(Q(u"現在の電源プラン"), p.Text(IDC_RT_PLAN_HEAD));
    // Picture 157 is drawn stretched into 1028: its centre shows the bitmap's centre.
    QWidget* pic = p.dlg->GetDlgItem(IDC_RT_GRAPH_PICTURE);
    const QImage shot = pic->grab().toImage();
    // The bitmap is scaled the same way to the widget's size. The distance limit of 16 allows for
    // small differences between that scaling and the widget's own drawing.
    const QImage bmp = LoadResBitmap(IDB_BMP_GRAPH_EXPLANATION).scaled(pic->size(), Qt::IgnoreAspectRatio,
                                                                       Qt::SmoothTransformation);
    const QPoint mid(pic->width() / 2, pic->height() / 2);
    EXPECT_LE(viewer_test::ColorDistance(bmp.pixel(mid), shot.pixel(mid)), 16);
    // Colours: bullets green, plan name darker green, other text black.
    p.Notice(3, u"Balanced", 1, 50);
    for (int id : {IDC_RT_BULLET_POWER, IDC_RT_BULLET_PLAN, IDC_RT_BULLET_ABOUT, IDC_RT_BULLET_GRAPH})
        EXPECT_TRUE(Shows(p.dlg->GetDlgItem(id), qRgb(104, 197, 65))) << id;
    EXPECT_TRUE(Shows(p.dlg->GetDlgItem(IDC_RT_PLANNAME), qRgb(75, 166, 18)));
    EXPECT_FALSE(Shows(p.dlg->GetDlgItem(IDC_RT_PLAN_HEAD), qRgb(104, 197, 65)));
    // Fonts A-D: 12 pt (weights 520, default, 800) and 10 pt.
    const int dpi = p.dlg->logicalDpiY();
    // Points become pixels as pt·dpi/72, rounded, with +36 adding half of 72. For example, 12 pt
    // at 96 dpi gives (1152 + 36) / 72 = 16, and 10 pt gives 996 / 72 = 13.
    EXPECT_EQ((12 * dpi + 36) / 72, p.dlg->GetDlgItem(IDC_RT_PLANNAME)->font().pixelSize());
    EXPECT_EQ(800, int(p.dlg->GetDlgItem(IDC_RT_PLANNAME)->font().weight()));
    EXPECT_EQ(520, int(p.dlg->GetDlgItem(IDC_RT_POWERSOURCE)->font().weight()));
    EXPECT_EQ((10 * dpi + 36) / 72, p.dlg->GetDlgItem(IDC_RT_ABOUT_TEXT)->font().pixelSize());
}

TEST(RealtimePanel, LauncherStartsTheProgramItselfWithItsArguments) {
    TempRoot root;
    const std::string recorder = kivo::testing::Program("record_args");
    // Each place copies the argument-recording program to a path under the root. When that copy
    // runs, it writes its arguments, one per line, to a file named after itself plus ".args".
    auto place = [&](const std::string& rel) {
        const std::string path = root / rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(recorder, path, std::filesystem::copy_options::overwrite_existing);
        return path;
    };
    const std::string tool = place("opt/Rapton/Rapton.exe");
    const std::string odd = place("opt/a;b $(touch pwned)/tool");
    kivo::testing::WriteFile(root / "opt/plain.txt", "not a program");
    // The mode is set explicitly, so the text file is not executable whatever WriteFile's default
    // permissions are.
    chmod((root / "opt/plain.txt").c_str(), 0644);
    struct Case {
        std::string value;
        bool enabled;
        std::string program;      // started: its .args file
        std::string args;
    };
    // The button is enabled only when the value holds an existing executable file followed by a
    // blank and "/". Blanks around the value and between arguments are dropped, so "  /mode  /x  "
    // gives the two lines "/mode" and "/x".
    const Case cases[] = {
        {tool + " /mode /x", true, tool, "/mode\n/x\n"},
        {"  " + tool + " /mode  /x  ", true, tool, "/mode\n/x\n"},
        {odd + " /y", true, odd, "/y\n"},
        {tool, false, "", ""},                        // no " /"
        {tool + "/mode", false, "", ""},              // no blank before the "/"
        {root / "opt/plain.txt /x", false, "", ""},   // not executable
        {root / "opt /x", false, "", ""},             // a folder
        {root / "opt/none /x", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        kivo::testing::SetRegSz(REGKEY_PATH_ROOT, u"LaunchPathPMC", QString::fromStdString(c.value).toStdU16String());
        Panel p;
        ASSERT_TRUE(p.ok);
        auto* button = qobject_cast<QAbstractButton*>(p.dlg->GetDlgItem(IDC_RT_BTN_LAUNCH));
        ASSERT_NE(nullptr, button);
        EXPECT_EQ(c.enabled, button->isEnabled()) << c.value;
        if (!c.enabled) continue;
        // Removing any old record first means the wait below can only be satisfied by this click.
        std::filesystem::remove(c.program + ".args");
        button->click();
        // The click can return before the started program has written its record, so the test
        // polls for the file.
        EXPECT_TRUE(kivo::testing::WaitUntil([&] { return std::filesystem::exists(c.program + ".args"); }))
            << c.value;
        EXPECT_EQ(c.args, kivo::testing::ReadFile(c.program + ".args")) << c.value;
    }
    EXPECT_FALSE(std::filesystem::exists(root / "pwned"));
    // Both the sandbox root and the current directory are checked.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    // Without the value the button stays disabled.
    kivo::testing::DeleteRegValue(REGKEY_PATH_ROOT, u"LaunchPathPMC");
    Panel p;
    EXPECT_FALSE(p.dlg->GetDlgItem(IDC_RT_BTN_LAUNCH)->isEnabled());
}

// Every label the panel sets in its own fonts is tall enough for a line of that font: the descenders of
// "High performance" are not clipped.
TEST(RealtimePanel, LabelsAreTallEnoughForTheirFonts) {
    TempRoot root;
    Panel p;
    ASSERT_TRUE(p.ok);
    p.Notice(3, u"High performance", 1, 100);
    for (int id : {IDC_RT_PLANNAME, IDC_RT_PLAN_HEAD, IDC_RT_POWERSOURCE, IDC_RT_BULLET_PLAN}) {
        QWidget* w = p.dlg->GetDlgItem(id);
        ASSERT_NE(nullptr, w);
        // Each label is at least one font line tall, as QFontMetrics measures it for that label's
        // own font.
        EXPECT_GE(w->height(), QFontMetrics(w->font()).height()) << id;
    }
    // the "p" and "f" of the plan name reach below the baseline inside the label
    QWidget* plan = p.dlg->GetDlgItem(IDC_RT_PLANNAME);
    const QFontMetrics fm(plan->font());
    // Ascent plus descent must fit within the height, so that the parts of "p" and "f" below the
    // baseline stay inside the label.
    EXPECT_LE(fm.ascent() + fm.descent(), plan->height());
}
