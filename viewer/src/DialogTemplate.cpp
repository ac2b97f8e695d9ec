// The dialog templates of kivoviewer.
#include "DialogTemplate.h"

#include <cstdlib>

#include "Resource.h"

namespace {

// 102: the main dialog.
constexpr CtlTemplate kMain[] = {
    {IDC_REALTIME_ANALYZE, CtlKind::Static, 0, 6, 3, 142, 218, u""},
    {IDC_STATIC, CtlKind::EtchedVertical, 0, 153, 7, 1, 213, u""},
    {IDC_TAB_LOG_ANALYZE, CtlKind::TabControl, CTL_NOFOCUS, 161, 7, 343, 193, u""},
    {IDC_BTN_LOGGING, CtlKind::PushButton, 0, 161, 205, 143, 14, u"電力情報の測定と記録を停止します"},
    {IDC_BTN_HELP, CtlKind::PushButton, 0, 395, 205, 50, 14, u"ヘルプ"},
    {IDCANCEL, CtlKind::PushButton, 0, 454, 205, 50, 14, u"閉じる"},
};

// 103: the real-time panel.
constexpr CtlTemplate kRealtime[] = {
    {IDC_STATIC, CtlKind::GroupBox, 0, 2, 0, 138, 198, u""},
    {IDC_RT_PLAN_HEAD, CtlKind::Static, 0, 18, 7, 115, 9, u""},
    {IDC_RT_BULLET_PLAN, CtlKind::Static, 0, 5, 7, 11, 9, u"●"},
    {IDC_RT_PLANNAME, CtlKind::Static, CTL_NOTIFY, 18, 16, 102, 9, u""},
    {IDC_RT_LEAF1, CtlKind::OwnerDrawStatic, 0, 11, 26, 24, 18, u""},
    {IDC_RT_LEAF2, CtlKind::OwnerDrawStatic, 0, 35, 26, 24, 18, u""},
    {IDC_RT_LEAF3, CtlKind::OwnerDrawStatic, 0, 59, 26, 24, 18, u""},
    {IDC_RT_LEAF4, CtlKind::OwnerDrawStatic, 0, 83, 26, 24, 18, u""},
    {IDC_RT_LEAF5, CtlKind::OwnerDrawStatic, 0, 107, 26, 24, 18, u""},
    {IDC_RT_PICTURE, CtlKind::OwnerDrawStatic, 0, 11, 44, 120, 18, u""},
    {IDC_STATIC, CtlKind::EtchedHorizontal, 0, 5, 65, 130, 1, u""},
    {IDC_RT_BULLET_POWER, CtlKind::Static, 0, 5, 69, 11, 9, u"●"},
    {IDC_RT_POWERSOURCE, CtlKind::Static, 0, 18, 69, 113, 9, u""},
    {IDC_RT_UNUSED, CtlKind::Static, CTL_HIDDEN, 99, 71, 27, 9, u""},
    {IDC_STATIC, CtlKind::EtchedHorizontal, 0, 5, 79, 130, 1, u""},
    {IDC_RT_BULLET_ABOUT, CtlKind::Static, 0, 5, 82, 11, 9, u"●"},
    {IDC_RT_ABOUT_HEAD, CtlKind::Static, 0, 15, 82, 118, 9, u""},
    {IDC_RT_ABOUT_TEXT, CtlKind::Static, 0, 8, 91, 125, 36, u""},
    {IDC_RT_BULLET_GRAPH, CtlKind::Static, 0, 5, 128, 11, 9, u"●"},
    {IDC_RT_GRAPH_HEAD, CtlKind::Static, 0, 18, 128, 115, 9, u"グラフ表示内容について"},
    {IDC_RT_GRAPH_PICTURE, CtlKind::OwnerDrawStatic, 0, 5, 139, 130, 54, u""},
    {IDC_RT_NOTE, CtlKind::Static, 0, 8, 128, 123, 67,
     u"※本ソフトが表示する消費電力・消費電力量はおおよその値です。\n"
     u"※Orlenの場合、バッテリ使用時に消費電力は表示されません。\n"
     u"※Dunelの場合、一部ディスプレイとの接続時はディスプレイの消費電力（概算値）も含まれます。"},
    {IDC_RT_BTN_LAUNCH, CtlKind::PushButton, 0, 22, 202, 96, 14, u"KIVOモード設定ツール"},
};

// 101: the log analysis view ("xxxx" marks texts set at run time).
constexpr CtlTemplate kLog[] = {
    {IDC_LOG_BTN_PREVIOUS, CtlKind::BitmapButton, 0, 57, 4, 21, 15, u""},
    {IDC_LOG_BTN_DATE, CtlKind::PushButton, 0, 100, 4, 137, 14, u"xxxx"},
    {IDC_LOG_BTN_FOLLOWING, CtlKind::BitmapButton, 0, 261, 4, 21, 15, u""},
    {IDC_LOG_UNIT_VALUE, CtlKind::Static, 0, 6, 16, 41, 8, u"(Wh)"},
    {IDC_LOG_GRAPH, CtlKind::OwnerDrawStatic, 0, 6, 24, 325, 114, u""},
    {IDC_LOG_UNIT_CATEGORY, CtlKind::Static, CTL_RIGHT, 304, 138, 27, 8, u"xxxx"},
    {1019, CtlKind::Static, 0, 29, 142, 60, 8, u"総消費電力量:"},
    {1027, CtlKind::Static, CTL_RIGHT, 91, 142, 47, 8, u"xxxx"},
    {1026, CtlKind::Static, 0, 140, 142, 20, 8, u"Wh"},
    {1021, CtlKind::Static, 0, 176, 142, 72, 8, u"稼動時間:"},
    {1028, CtlKind::Static, 0, 216, 142, 32, 8, u"稼動時間:"},
    {1040, CtlKind::Static, CTL_RIGHT, 250, 142, 36, 8, u"xxxx"},
    {1037, CtlKind::Static, 0, 288, 142, 40, 8, u"時間"},
    {1022, CtlKind::Static, 0, 29, 154, 62, 8, u"平均消費電力量:"},
    {1031, CtlKind::Static, CTL_RIGHT, 93, 154, 33, 8, u"xxxx"},
    {1043, CtlKind::Static, 0, 127, 154, 3, 8, u"."},
    {1041, CtlKind::Static, 0, 130, 154, 9, 8, u"x"},
    {1030, CtlKind::Static, 0, 140, 154, 20, 8, u"Wh"},
    {1032, CtlKind::Static, 0, 176, 154, 76, 8, u"xxxx"},
    {1034, CtlKind::Static, CTL_RIGHT, 254, 154, 32, 8, u"xxxx"},
    {1033, CtlKind::Static, 0, 288, 154, 40, 8, u"時間"},
    {1020, CtlKind::Static, 0, 29, 166, 74, 8, u"xxxx"},
    {1025, CtlKind::Static, CTL_RIGHT, 105, 166, 33, 8, u"xxxx"},
    {1024, CtlKind::Static, 0, 140, 166, 20, 8, u"Wh"},
    {1023, CtlKind::Static, 0, 176, 166, 60, 8, u"CO2削減量概算:"},
    {1036, CtlKind::Static, CTL_RIGHT, 238, 166, 37, 8, u"xxxx"},
    {1044, CtlKind::Static, 0, 276, 166, 3, 8, u"."},
    {1045, CtlKind::Static, 0, 280, 166, 7, 8, u"x"},
    {1035, CtlKind::Static, 0, 288, 166, 20, 8, u"kg"},
};

// 132: the monitor analysis view (the graph itself is created at run time as control 12000).
constexpr CtlTemplate kMonitor[] = {
    {IDC_MON_SWATCH1, CtlKind::OwnerDrawStatic, 0, 12, 138, 10, 4, u""},
    {IDC_MON_LEGEND1, CtlKind::Static, 0, 27, 136, 98, 8, u""},
    {IDC_MON_SWATCH2, CtlKind::OwnerDrawStatic, 0, 124, 138, 10, 4, u""},
    {IDC_MON_LEGEND2, CtlKind::Static, 0, 139, 136, 103, 8, u""},
    {IDC_MON_SWATCH3, CtlKind::OwnerDrawStatic, 0, 243, 138, 10, 4, u""},
    {IDC_MON_LEGEND3, CtlKind::Static, 0, 258, 136, 72, 8, u""},
    {IDC_MON_SWATCH4, CtlKind::OwnerDrawStatic, 0, 12, 148, 10, 4, u""},
    {IDC_MON_LEGEND4, CtlKind::Static, 0, 27, 146, 75, 8, u""},
    {IDC_MON_UNIT, CtlKind::Static, 0, 306, 144, 28, 8, u"(W)"},
    {IDC_MON_NOTE, CtlKind::Static, 0, 12, 150, 300, 18,
     u"※消費電力はおおよその値です。\n※バッテリ使用時に消費電力は表示されません。"},
};

// Each entry gives the template id, width and height in dialog units, the string id of the font
// face, point size, an optional name (null in the three DLG_CHILD panels), style flags and the
// control list. CreateFromTemplate reads the size, font, style and controls from here.
constexpr DlgTemplate kTemplates[] = {
    {IDD_LOG_ANALYZE, 339, 174, IDS_FONT_FACE, 9, nullptr, DLG_CHILD, kLog},
    {IDD_KIVOVIEWER_DIALOG, 510, 225, IDS_FONT_FACE, 9, u"KIVOViewerTool_AP_Class", DLG_CAPTION | DLG_CENTER, kMain},
    {IDD_REALTIME, 142, 220, IDS_FONT_FACE, 9, nullptr, DLG_CHILD, kRealtime},
    {IDD_MONITOR_ANALYZE, 339, 174, IDS_FONT_FACE, 9, nullptr, DLG_CHILD, kMonitor},
};

}  // namespace

// Linear search: the first entry with a matching id wins. An unknown id gives null, which makes
// CreateFromTemplate return false.
const DlgTemplate* FindDialogTemplate(UINT id) {
    for (const DlgTemplate& t : kTemplates) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

int MulDiv(int number, int numerator, int denominator) {
    // A zero denominator returns -1 instead of dividing.
    if (denominator == 0) return -1;
    // The product is formed in 64 bits, so two int factors cannot overflow before the division.
    const long long product = static_cast<long long>(number) * numerator;
    // C++ division truncates toward zero; the remainder keeps the product's sign and decides the
    // rounding below.
    long long q = product / denominator;
    const long long r = product % denominator;
    // Round half away from zero.
    if (2 * std::llabs(r) >= std::llabs(static_cast<long long>(denominator))) {
        // The step moves away from zero, following the sign of the true quotient. MulDiv(-5, 1, 2)
        // has q -2 and r -1; 2 >= 2 and the signs differ, so the result is -3. MulDiv(5, 1, 2)
        // gives 3.
        q += ((product < 0) != (denominator < 0)) ? -1 : 1;
    }
    return static_cast<int>(q);
}

// Horizontal units are quarters of the base width and vertical units are eighths of the base
// height. With base units 7x16, the control at (161, 205, 143, 14) maps to x 1127/4 = 281.75,
// rounded to 282; y 410; width 1001/4 = 250.25, rounded to 250; and height 28.
PixelRect MapDialogRect(int x, int y, int cx, int cy, int baseX, int baseY) {
    return PixelRect{MulDiv(x, baseX, 4), MulDiv(y, baseY, 8), MulDiv(cx, baseX, 4), MulDiv(cy, baseY, 8)};
}
