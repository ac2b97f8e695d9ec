// Dialog templates in dialog units, mapped to pixels with the dialog font's base units.
#include <QSet>

#include <gtest/gtest.h>

#include "DialogTemplate.h"
#include "EVDlgDefault.h"
#include "Resource.h"
#include "viewer_test_util.h"

TEST(DialogUnits, MulDivRoundsHalfAwayFromZero) {
    struct Case {
        int n, num, den, expected;
    };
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
    EXPECT_EQ((PixelRect{282, 13, 600, 362}), MapDialogRect(tab->x, tab->y, tab->cx, tab->cy, 7, 15));
}

TEST(DialogTemplates, EveryControlHasAUniqueIdAndLiesInsideItsDialog) {
    for (UINT id : {IDD_LOG_ANALYZE, IDD_KIVOVIEWER_DIALOG, IDD_REALTIME, IDD_MONITOR_ANALYZE}) {
        const DlgTemplate* t = FindDialogTemplate(id);
        ASSERT_NE(nullptr, t) << id;
        QSet<int> seen;
        for (const CtlTemplate& c : t->controls) {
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
    EXPECT_EQ(nullptr, FindDialogTemplate(999));
}

TEST(DialogTemplates, BuiltDialogPlacesControlsByTheFontsBaseUnits) {
    viewer_test::App();
    // A bare dialog of template 102 (no start-up behind it) to read the geometry.
    class Bare : public CEVDialog {
    public:
        Bare() : CEVDialog(IDD_KIVOVIEWER_DIALOG, nullptr) {}
    } dlg;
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
        const PixelRect r = MapDialogRect(c.x, c.y, c.cx, c.cy, bu.width(), bu.height());
        EXPECT_EQ(QRect(r.x, r.y, r.cx, r.cy), w->geometry()) << c.id;
    }
    EXPECT_EQ(QString::fromUtf16(u"閉じる"), dlg.GetDlgItemText(IDCANCEL));
    EXPECT_EQ(QString::fromUtf16(u"ヘルプ"), dlg.GetDlgItemText(IDC_BTN_HELP));
}
