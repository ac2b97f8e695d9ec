// The real-time panel (template 103): the latest notice's plan name, power source with battery level
// and the Kivo level as five leaves; the edition's explanation; the launcher of the Kivo mode setting
// tool. CEVBaseChildDlgRealtime keeps the notice's values (the monitor view shares it).
#pragma once

#include <QFont>
#include <QImage>
#include <QString>
#include <QStringList>

#include <array>

#include "EVBaseDlg.h"
#include "kivo/PipeData.h"

class CEVStatic;

// The power label: on a notebook (pcType 1) the source (1 AC, 2 battery, 3 AC charging, else unknown)
// with the battery percent; AC with 0 % and a desktop show "AC電源" alone.
QString PowerSourceLabel(DWORD pcType, BYTE source, DWORD percent);
// The plan label and the tooltip of 1011: the name, "不明" when empty.
QString PlanLabel(const QString& plan);
// Left edge of leaf i in a panel of width w with leaves of size s: (w - 5s)/2 + i*s.
int LeafX(int panelWidth, int leafSize, int i);

// The Kivo mode setting tool's command line from LaunchPathPMC: the program before the first " /",
// the parameters from that "/" on, split at blanks. Usable only with a program that is an existing
// executable regular file.
struct LaunchCommand {
    QString program;
    QStringList arguments;
    bool usable = false;
};
LaunchCommand ParseLaunchPath(const QString& value);
// Starts it detached, without a shell or a PATH search; false when it could not be started.
bool StartLaunchCommand(const LaunchCommand& cmd);

class CEVBaseChildDlgRealtime : public CEVBaseChildDlg {
    Q_OBJECT
public:
    CEVBaseChildDlgRealtime(UINT nIDTemplate, QWidget* parent);
    ~CEVBaseChildDlgRealtime() override;

    // pData: a whole PIPEDATA_SYSINFO message (273 bytes). Copies battery percent, plan name (from its
    // 129-unit field only), power source and Kivo level, then UpdateItem.
    virtual void Apply(const BYTE* pData);
    virtual DWORD UpdateItem();
    // While the service is lost the panel shows that no readings arrive (the status text in place of the
    // power source, "-" for the plan, grey leaves) instead of the last notice; the monitor view draws a gap.
    void SetReceiving(bool receiving);
    bool Receiving() const { return m_bReceiving; }

    DWORD BatteryPercent() const { return m_dwBatteryPercent; }
    const QString& PowerPlan() const { return m_strPowerPlan; }
    BYTE PowerSource() const { return m_byPowerSource; }
    BYTE KivoLevel() const { return m_byKivoLevel; }
    // Fonts A-D (see OnInitDialog).
    const QFont& PanelFont(int index) const { return m_Fonts[size_t(index)]; }

protected:
    bool OnInitDialog() override;
    // Sets a label's text only when it changes, then repaints the top-level window under it (the label
    // is transparent).
    void SetLabel(int id, const QString& text);

    DWORD m_dwBatteryPercent = 0;
    QString m_strPowerPlan;
    BYTE m_byPowerSource = 0;
    BYTE m_byKivoLevel = 0;
    bool m_bReceiving = true;
    QImage m_BmpGreenLeaf;
    QImage m_BmpGrayLeaf;
    std::array<QFont, 4> m_Fonts;
};

class CEVChildDlgRealtime : public CEVBaseChildDlgRealtime {
    Q_OBJECT
public:
    explicit CEVChildDlgRealtime(QWidget* parent = nullptr);
    bool Create(QWidget* pParentWnd) override;
    const LaunchCommand& Launcher() const { return m_Launch; }
    // Button 1018.
    void OnLaunch();
    // Lays the leaves and the pictures out for the current width (done on every paint).
    void LayoutLeaves();

protected:
    bool OnInitDialog() override;
    void OnCommand(int id) override;
    void DrawItem(int id, QPainter& painter, const QRect& rect) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::array<CEVStatic*, 5> m_Leaves{};
    LaunchCommand m_Launch;
};
