// Dialog templates in dialog units, mapped to pixels with the dialog font's base units.
#include <QSet>

#include <map>

#include <gtest/gtest.h>

#include "DialogTemplate.h"
#include "Controls.h"
#include "EVDlgDefault.h"
#include "Resource.h"
#include "viewer_test_util.h"

TEST(DialogUnits, MulDivRoundsHalfAwayFromZero) {
    struct Case {
        int n, num, den, expected;
    };
    // Example: 161*7/4 = 281.75 gives 282, 1*1/2 = 0.5 gives 1 and -3*1/4 = -0.75 gives -1, each
    // rounded away from zero. A zero denominator yields -1, the same as the Win32 MulDiv.
    const Case cases[] = {{161, 7, 4, 282}, {7, 15, 8, 13}, {343, 7, 4, 600}, {193, 15, 8, 362},
                          {2, 3, 4, 2},     {1, 1, 2, 1},   {-1, 1, 2, -1},   {-3, 1, 4, -1},
                          {5, 0, 4, 0},     {7, 1, 0, -1}};
    for (const Case& c : cases) EXPECT_EQ(c.expected, MulDiv(c.n, c.num, c.den)) << c.n << "*" << c.num << "/" << c.den;
}

TEST(DialogUnits, TabControlOfTheMainDialogAtBaseUnits7x15) {
    const DlgTemplate* t = FindDialogTemplate(IDD_KIVOVIEWER_DIALOG);
    ASSERT_NE(nullptr, t);
    const CtlTemplate* tab = nullptr;
    for (const CtlTemplate& c : t->controls)
        if (c.id == IDC_TAB_LOG_ANALYZE) tab = &c;
    ASSERT_NE(nullptr, tab);
    // With base units 7 x 15, x and width are scaled by 7/4 and y and height by 15/8, so the tab's
    // 161, 7, 343, 193 become 282, 13, 600, 362, matching the first four MulDiv cases above.
    EXPECT_EQ((PixelRect{282, 13, 600, 362}), MapDialogRect(tab->x, tab->y, tab->cx, tab->cy, 7, 15));
}

TEST(DialogTemplates, EveryControlHasAUniqueIdAndLiesInsideItsDialog) {
    for (UINT id : {IDD_LOG_ANALYZE, IDD_KIVOVIEWER_DIALOG, IDD_REALTIME, IDD_MONITOR_ANALYZE}) {
        const DlgTemplate* t = FindDialogTemplate(id);
        ASSERT_NE(nullptr, t) << id;
        QSet<int> seen;
        for (const CtlTemplate& c : t->controls) {
            // IDC_STATIC labels may share their id, so only the other ids are checked for repeats;
            // the bounds check applies to every control.
            if (c.id != IDC_STATIC) {
                EXPECT_FALSE(seen.contains(c.id)) << "template " << id << " repeats " << c.id;
                seen.insert(c.id);
            }
            EXPECT_GE(c.x, 0) << id << "/" << c.id;
            EXPECT_GE(c.y, 0) << id << "/" << c.id;
            EXPECT_LE(c.x + c.cx, t->cx) << id << "/" << c.id;
            EXPECT_LE(c.y + c.cy, t->cy) << id << "/" << c.id;
        }
    }
    // An id with no template must give null rather than some default dialog.
    EXPECT_EQ(nullptr, FindDialogTemplate(999));
}

TEST(DialogTemplates, BuiltDialogPlacesControlsByTheFontsBaseUnits) {
    viewer_test::App();
    // A bare dialog of template 102 (no start-up behind it) to read the geometry.
    class Bare : public CEVDialog {
    public:
        Bare() : CEVDialog(IDD_KIVOVIEWER_DIALOG, nullptr) {}
    } dlg;
    // A second build of the same dialog must fail, so controls are never created twice.
    ASSERT_TRUE(dlg.CreateFromTemplate());
    EXPECT_FALSE(dlg.CreateFromTemplate());   // built once
    const QSize bu = dlg.BaseUnits();
    ASSERT_GT(bu.width(), 0);
    ASSERT_GT(bu.height(), 0);
    const DlgTemplate* t = FindDialogTemplate(IDD_KIVOVIEWER_DIALOG);
    for (const CtlTemplate& c : t->controls) {
        if (c.id == IDC_STATIC) continue;
        QWidget* w = dlg.GetDlgItem(c.id);
        ASSERT_NE(nullptr, w) << c.id;
        // The expected geometry uses the base units of the font actually loaded, so this test
        // holds whatever face the system supplies.
        const PixelRect r = MapDialogRect(c.x, c.y, c.cx, c.cy, bu.width(), bu.height());
        EXPECT_EQ(QRect(r.x, r.y, r.cx, r.cy), w->geometry()) << c.id;
    }
    EXPECT_EQ(QString::fromUtf16(u"閉じる"), dlg.GetDlgItemText(IDCANCEL));
    EXPECT_EQ(QString::fromUtf16(u"ヘルプ"), dlg.GetDlgItemText(IDC_BTN_HELP));
}

TEST(DialogLayer, TimersTextsVisibilityAndToolsById) {
    viewer_test::App();
    class Probe : public CEVDialog {
    public:
        Probe() : CEVDialog(IDD_REALTIME, nullptr) {}
        std::map<int, int> ticks;

    protected:
        void OnTimer(int id) override { ++ticks[id]; }
    } dlg;
    ASSERT_TRUE(dlg.CreateFromTemplate());
    dlg.SetTimer(7, 10);
    dlg.SetTimer(9, 10);
    // Both timers must tick at least twice before one is killed, so the later check shows that 7
    // stopped while 9 went on.
    ASSERT_TRUE(viewer_test::PumpUntil([&] { return dlg.ticks[7] >= 2 && dlg.ticks[9] >= 2; }));
    EXPECT_TRUE(dlg.KillTimer(7));
    // KillTimer reports false for a timer that no longer exists.
    EXPECT_FALSE(dlg.KillTimer(7));
    const int sevens = dlg.ticks[7];
    const int nines = dlg.ticks[9];
    ASSERT_TRUE(viewer_test::PumpUntil([&] { return dlg.ticks[9] >= nines + 3; }));
    EXPECT_EQ(sevens, dlg.ticks[7]);
    EXPECT_FALSE(dlg.HasTimer(7));
    // A lookup with count leaves the map unchanged, unlike operator[]; it checks that no timer
    // with id 0 ever fired.
    EXPECT_FALSE(dlg.ticks.count(0));

    EXPECT_TRUE(dlg.SetDlgItemText(IDC_RT_PLANNAME, "Plan"));
    EXPECT_EQ(QString("Plan"), dlg.GetDlgItemText(IDC_RT_PLANNAME));
    // Owner-drawn leaves refuse text, and SetDlgItemText returns false for them.
    EXPECT_FALSE(dlg.SetDlgItemText(IDC_RT_LEAF1, "x"));   // owner-drawn: no text
    EXPECT_TRUE(dlg.GetDlgItem(IDC_RT_UNUSED)->isHidden());  // hidden by its template
    dlg.ShowDlgItem(IDC_RT_NOTE, false);
    EXPECT_TRUE(dlg.GetDlgItem(IDC_RT_NOTE)->isHidden());
    dlg.EnableDlgItem(IDC_RT_BTN_LAUNCH, false);
    EXPECT_FALSE(dlg.GetDlgItem(IDC_RT_BTN_LAUNCH)->isEnabled());

    QString plan = "first";
    // AddTool stores a callable that is asked each time the text is needed, so the change made
    // after registering still shows. DelTool then leaves no text at all.
    dlg.AddTool(1011, dlg.GetDlgItem(IDC_RT_PLANNAME), [&] { return plan; });
    plan = "asked when shown";
    EXPECT_EQ(QString("asked when shown"), dlg.ToolText(1011));
    dlg.DelTool(1011);
    EXPECT_EQ(QString(), dlg.ToolText(1011));

    // A control replaced by a widget of ours keeps its place and id.
    auto* leaf = new CEVStatic;
    const QRect where = dlg.GetDlgItem(IDC_RT_LEAF3)->geometry();
    // SubclassDlgItem puts the new widget under the old id, reparents it to the dialog and gives
    // it the geometry of the control it replaces.
    ASSERT_TRUE(dlg.SubclassDlgItem(IDC_RT_LEAF3, leaf));
    EXPECT_EQ(leaf, dlg.GetDlgItem(IDC_RT_LEAF3));
    EXPECT_EQ(where, leaf->geometry());
    EXPECT_EQ(&dlg, leaf->parentWidget());
}
