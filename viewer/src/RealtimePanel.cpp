// The real-time panel.
#include "RealtimePanel.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QScreen>

#include <cstring>

#include "Bitmaps.h"
#include "Controls.h"
#include "Resource.h"
#include "RootConfig.h"
#include "StringTable.h"
#include "kivo/Reg.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/process.h"

namespace {

// String 113 without its last two characters: "AC電源".
QString AcAlone() {
    QString s = ResString(IDS_POWER_AC);
    s.chop(2);
    return s;
}

// LaunchPathPMC holds at most this many characters.
constexpr DWORD kLaunchPathMax = 260;

// Colours of the panel's labels.
constexpr QRgb kBulletColor = qRgb(104, 197, 65);
constexpr QRgb kPlanColor = qRgb(75, 166, 18);

// A null widget is ignored, so results of GetDlgItem can be passed straight in. Only the
// WindowText role of a copy of the widget's palette changes.
void SetTextColor(QWidget* w, QRgb color) {
    if (!w) return;
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, QColor(color));
    w->setPalette(pal);
}

}  // namespace

// Any pcType other than 1 shows the AC text without a percentage. With pcType 1, source 1 at 0%
// also drops the percentage, and source 2 at 57 gives the DC text followed by "57%". Source codes
// other than 1 to 3 show the unknown string.
QString PowerSourceLabel(DWORD pcType, BYTE source, DWORD percent) {
    if (pcType != 1) return AcAlone();
    const QString p = QString::number(percent) + QLatin1Char('%');
    switch (source) {
        case 1: return percent != 0 ? ResString(IDS_POWER_AC) + p : AcAlone();
        case 2: return ResString(IDS_POWER_DC) + p;
        case 3: return ResString(IDS_POWER_CHARGING) + p;
        default: return ResString(IDS_UNKNOWN);
    }
}

// An empty plan name shows the unknown string rather than a blank label.
QString PlanLabel(const QString& plan) { return plan.isEmpty() ? ResString(IDS_UNKNOWN) : plan; }

// Centres a row of five square leaves. With a panel of 300 and a leaf of 40, the row starts at
// (300 - 200) / 2 = 50, so leaf 2 sits at 130. A panel narrower than five leaves gives a negative
// start.
int LeafX(int panelWidth, int leafSize, int i) { return (panelWidth - 5 * leafSize) / 2 + i * leafSize; }

LaunchCommand ParseLaunchPath(const QString& value) {
    LaunchCommand cmd;
    const QString text = value.trimmed();
    // Paths hold "/" here, so the separator is the blank before the first "/" of the parameters.
    const qsizetype sep = text.indexOf(QStringLiteral(" /"));
    // Without " /" the command stays empty and unusable. "C:\Tools\app.exe /s  /t" gives the
    // program "C:\Tools\app.exe" and the arguments "/s" and "/t", with empty parts dropped.
    if (sep < 0) return cmd;
    cmd.program = text.left(sep);
    cmd.arguments = text.mid(sep + 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QByteArray path = cmd.program.toLocal8Bit();
    // The command is usable only when the program is non-empty and IsStartableFile accepts its
    // local 8-bit path.
    cmd.usable = !cmd.program.isEmpty() && kivo::platform::IsStartableFile(std::string(path.constData(), size_t(path.size())));
    return cmd;
}

bool StartLaunchCommand(const LaunchCommand& cmd) {
    // An unusable command returns false without starting anything.
    if (!cmd.usable) return false;
    // The program is a full path: started as it stands, no shell, no PATH search.
    return QProcess::startDetached(cmd.program, cmd.arguments);
}

// ---- CEVBaseChildDlgRealtime ----

CEVBaseChildDlgRealtime::CEVBaseChildDlgRealtime(UINT nIDTemplate, QWidget* parent)
    : CEVBaseChildDlg(nIDTemplate, parent) {}

CEVBaseChildDlgRealtime::~CEVBaseChildDlgRealtime() = default;

void CEVBaseChildDlgRealtime::Apply(const BYTE* pData) {
    // A null pointer is traced and ignored, and the previous values stay shown.
    if (!pData) {
        KIVO_NULL_ARG(0, u"pData");
        return;
    }
    PIPEDATA_SYSINFO info;
    // Copies a whole PIPEDATA_SYSINFO, so pData must hold at least that many bytes. The copy also
    // frees the fields from pData's alignment.
    std::memcpy(&info, pData, sizeof(info));
    m_dwBatteryPercent = info.byBatteryLifePercent;
    // The name is read from its own field only: a name filling it ends there.
    qsizetype len = 0;
    while (len < PIPEDATA_POWERPLAN_LEN && info.szPowerPlan[len] != 0) ++len;
    m_strPowerPlan = QString::fromUtf16(info.szPowerPlan, len);
    // The battery status is kept as the power-source code that PowerSourceLabel switches on (1 to
    // 3).
    m_byPowerSource = info.byBatteryStatus;
    m_byKivoLevel = info.byKIVOLevel;
    const DWORD dwRet = UpdateItem();
    if (dwRet != 0) KIVO_TRACE(0, u"Fail to UpdateItem(). dwRet: %08x.", dwRet);
}

void CEVBaseChildDlgRealtime::SetLabel(int id, const QString& text) {
    QWidget* item = GetDlgItem(id);
    // Unchanged text is not set again, so no repaint follows. The repaint covers only the item's
    // rectangle mapped into the top-level window.
    if (!item || GetDlgItemText(id) == text) return;
    SetDlgItemText(id, text);
    QWidget* top = window();
    top->update(QRect(item->mapTo(top, QPoint(0, 0)), item->size()));
}

void CEVBaseChildDlgRealtime::SetReceiving(bool receiving) {
    // Only a change of state refreshes the items.
    if (m_bReceiving == receiving) return;
    m_bReceiving = receiving;
    UpdateItem();
}

// While nothing is received, the plan shows "-", the source shows the not-receiving string and all
// leaves are grey. Otherwise the leaves with index below the level are green: level 3 gives leaves
// 0 to 2 green and 3 to 4 grey.
DWORD CEVBaseChildDlgRealtime::UpdateItem() {
    SetLabel(IDC_RT_PLANNAME, m_bReceiving ? PlanLabel(m_strPowerPlan) : QStringLiteral("-"));
    SetLabel(IDC_RT_POWERSOURCE, m_bReceiving
                                     ? PowerSourceLabel(m_stRootConfig.dwPCType, m_byPowerSource, m_dwBatteryPercent)
                                     : ResString(IDS_NOT_RECEIVING));
    for (int i = 0; i < 5; ++i) {
        // An item that is not a CEVStatic casts to null and is traced like a missing one.
        auto* leaf = dynamic_cast<CEVStatic*>(GetDlgItem(IDC_RT_LEAF1 + i));
        const bool green = m_bReceiving && i < m_byKivoLevel;
        const QImage& bmp = green ? m_BmpGreenLeaf : m_BmpGrayLeaf;
        if (!leaf || bmp.isNull()) {
            if (green)
                KIVO_TRACE(0, u"ICON_KIVO error. pStatic = 0x%X, m_BmpGreenLeaf = 0x%X", leaf != nullptr, !bmp.isNull());
            else
                KIVO_TRACE(0, u"ICON_KIVO error. pStatic = 0x%X, m_BmpGrayLeaf = 0x%X", leaf != nullptr, !bmp.isNull());
            // A missing leaf or bitmap is traced and skipped, and the remaining leaves are still
            // set.
            continue;
        }
        leaf->SetImage(&bmp);
    }
    return 0;
}

// A failed bitmap load is only traced. Initialisation goes on, and UpdateItem then traces each
// leaf it cannot set.
bool CEVBaseChildDlgRealtime::OnInitDialog() {
    m_BmpGreenLeaf = LoadResBitmap(IDB_BMP_LEAF_GREEN);
    if (m_BmpGreenLeaf.isNull()) {
        KIVO_TRACE(0, u"LoadBitmap(IDB_BMP_LEAF_GREEN) failed.");
        KIVO_TRACE(0, u"Fail to Initialize.");
    }
    m_BmpGrayLeaf = LoadResBitmap(IDB_BMP_LEAF_GRAY);
    if (m_BmpGrayLeaf.isNull()) {
        KIVO_TRACE(0, u"LoadBitmap(IDB_BMP_LEAF_GRAY) failed.");
        KIVO_TRACE(0, u"Fail to Initialize.");
    }
    // Fonts A-D: heights in points at the screen's vertical resolution.
    const int dpi = logicalDpiY();
    struct FontSpec {
        int points;
        int weight;   // 0: default
    };
    // These are fonts A to D as {points, weight}, indexed by the font column of kFontOf below.
    static const FontSpec kSpecs[4] = {{12, 520}, {12, 0}, {12, 800}, {10, 0}};
    for (size_t i = 0; i < 4; ++i) {
        // An empty configured font name falls back to the dialog font's family.
        QFont f(m_strFontName.isEmpty() ? DialogFont().family() : m_strFontName);
        // Points become pixels rounded to nearest: 12 pt at 96 dpi gives (1152 + 36) / 72 = 16 and
        // at 120 dpi gives 20. The floor of 1 keeps a zero dpi usable.
        f.setPixelSize(std::max(1, (kSpecs[i].points * dpi + 36) / 72));
        if (kSpecs[i].weight) f.setWeight(QFont::Weight(kSpecs[i].weight));
        m_Fonts[i] = f;
    }
    static const struct {
        int id;
        int font;
    } kFontOf[] = {{IDC_RT_PLAN_HEAD, 0},   {IDC_RT_POWERSOURCE, 0}, {IDC_RT_ABOUT_HEAD, 0},
                   {IDC_RT_GRAPH_HEAD, 0},  {IDC_RT_PLANNAME, 2},    {IDC_RT_BULLET_POWER, 1},
                   {IDC_RT_BULLET_PLAN, 1}, {IDC_RT_BULLET_ABOUT, 1}, {IDC_RT_BULLET_GRAPH, 1},
                   {IDC_RT_ABOUT_TEXT, 3},  {IDC_RT_NOTE, 3}};
    // Ids with no widget are skipped.
    for (const auto& f : kFontOf) {
        if (QWidget* w = GetDlgItem(f.id)) {
            w->setFont(m_Fonts[size_t(f.font)]);
            // A label at least one line of its font tall: descenders ("High performance") are not cut.
            const int line = QFontMetrics(w->font()).height();
            if (w->height() < line) w->resize(w->width(), line);
            w->update();
        }
    }
    // The tooltip text is computed when shown, so it follows later Apply calls.
    if (QWidget* plan = GetDlgItem(IDC_RT_PLANNAME))
        AddTool(IDC_RT_PLANNAME, plan, [this] { return PlanLabel(m_strPowerPlan); });
    return true;
}

// ---- CEVChildDlgRealtime ----

CEVChildDlgRealtime::CEVChildDlgRealtime(QWidget* parent) : CEVBaseChildDlgRealtime(IDD_REALTIME, parent) {}

bool CEVChildDlgRealtime::Create(QWidget* pParentWnd) {
    const bool ok = CreateChild(IDD_REALTIME, pParentWnd);
    // CreateChild's result is passed on, and a failure is also traced.
    if (!ok) KIVO_TRACE(0, u"Fail to CEVBaseChildDlg::Create().");
    return ok;
}

bool CEVChildDlgRealtime::OnInitDialog() {
    // 1. Launcher.
    EnableDlgItem(IDC_RT_BTN_LAUNCH, false);
    CReg reg;
    if (reg.OpenKey(REGKEY_PATH_ROOT, KEY_READ) == 0) {
        // The buffer is one unit longer than the capacity passed, so the zeroed last unit ends the
        // string that fromUtf16 reads.
        WCHAR buf[kLaunchPathMax + 1] = {};
        DWORD chars = kLaunchPathMax;
        if (reg.QueryStringValue(u"LaunchPathPMC", buf, &chars) == 0) {
            m_Launch = ParseLaunchPath(QString::fromUtf16(buf));
            if (m_Launch.usable) EnableDlgItem(IDC_RT_BTN_LAUNCH, true);
        }
    }
    // 2. The leaves.
    for (int i = 0; i < 5; ++i) {
        // The leaves are made CEVStatic before the base initialisation so that UpdateItem's cast
        // finds them. Their Qt parent is this dialog, which deletes them with itself.
        m_Leaves[size_t(i)] = new CEVStatic(this);
        SubclassDlgItem(IDC_RT_LEAF1 + i, m_Leaves[size_t(i)]);
    }
    // 3. Edition texts and pictures.
    const bool commercial = m_stRootConfig.cnrType == CNR_COMMERCIAL;
    // The commercial edition shows the note in place of the graph picture, its bullet and its
    // heading.
    ShowDlgItem(IDC_RT_GRAPH_PICTURE, !commercial);
    ShowDlgItem(IDC_RT_NOTE, commercial);
    ShowDlgItem(IDC_RT_BULLET_GRAPH, !commercial);
    ShowDlgItem(IDC_RT_GRAPH_HEAD, !commercial);
    SetDlgItemText(IDC_RT_ABOUT_TEXT, ResString(commercial ? IDS_ABOUT_TEXT_COMMERCIAL : IDS_ABOUT_TEXT_CONSUMER));
    SetDlgItemText(IDC_RT_ABOUT_HEAD, ResString(commercial ? IDS_ABOUT_HEAD_COMMERCIAL : IDS_ABOUT_HEAD_CONSUMER));
    ShowDlgItem(IDC_RT_PICTURE, true);
    // 4. The plan line's heading.
    SetDlgItemText(IDC_RT_PLAN_HEAD, ResString(m_stRootConfig.dwOSVersion == OSVER_XP ? IDS_PLAN_HEAD_XP : IDS_PLAN_HEAD));
    // Colours: bullets and the plan name.
    for (int id : {IDC_RT_BULLET_POWER, IDC_RT_BULLET_PLAN, IDC_RT_BULLET_ABOUT, IDC_RT_BULLET_GRAPH})
        SetTextColor(GetDlgItem(id), kBulletColor);
    // The base OnInitDialog, called last, loads the bitmaps, sets the fonts and adds the tooltip
    // once these items are in place.
    SetTextColor(GetDlgItem(IDC_RT_PLANNAME), kPlanColor);
    // 5. Bitmaps, fonts, tooltip.
    return CEVBaseChildDlgRealtime::OnInitDialog();
}

void CEVChildDlgRealtime::OnCommand(int id) {
    // Only the launch button is handled, and other ids are ignored.
    if (id == IDC_RT_BTN_LAUNCH) OnLaunch();
}

// The start result is not used. An unusable command does nothing.
void CEVChildDlgRealtime::OnLaunch() { StartLaunchCommand(m_Launch); }

void CEVChildDlgRealtime::LayoutLeaves() {
    const int w = width();
    // Each leaf is made square with its own height as the side and centred by LeafX, and its
    // vertical position is kept. The two pictures are centred horizontally only.
    for (int i = 0; i < 5; ++i) {
        QWidget* leaf = GetDlgItem(IDC_RT_LEAF1 + i);
        if (!leaf) continue;
        const int s = leaf->height();
        leaf->setGeometry(LeafX(w, s, i), leaf->y(), s, s);
    }
    for (int id : {IDC_RT_PICTURE, IDC_RT_GRAPH_PICTURE}) {
        if (QWidget* pic = GetDlgItem(id)) pic->move((w - pic->width()) / 2, pic->y());
    }
}

void CEVChildDlgRealtime::paintEvent(QPaintEvent* event) {
    // Layout runs before each paint, so the leaves follow width changes before the base draws.
    LayoutLeaves();
    CEVBaseChildDlgRealtime::paintEvent(event);
}

void CEVChildDlgRealtime::DrawItem(int id, QPainter& painter, const QRect& rect) {
    // Only the two pictures are drawn here, and any other id draws nothing.
    const UINT bmp = id == IDC_RT_GRAPH_PICTURE ? IDB_BMP_GRAPH_EXPLANATION
                     : id == IDC_RT_PICTURE     ? IDB_BMP_REALTIME_PICTURE
                                                : 0;
    if (!bmp) return;
    const QImage& img = LoadResBitmap(bmp);
    if (img.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The image is scaled to fill the rectangle without keeping its aspect ratio, smoothed when
    // scaled.
    painter.drawImage(rect, img);
}
