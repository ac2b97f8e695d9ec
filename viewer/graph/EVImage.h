// The histogram image of the log analysis view: an off-screen picture into which the view draws the
// histogram of energy per hour, day or month, its grid and value labels, the category labels and (for a
// day) the plan and state bands, each bar and band with a tooltip. The view computes the rectangles; the
// drawing functions below paint into them and are functions of (painter, rectangle, data, style), so
// they paint a widget or an image alike.
#pragma once

#include <QFont>
#include <QImage>
#include <QString>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "GraphTypes.h"

class QPainter;
class QWidget;

namespace kivo::graph {

// Where bar and band tooltips go (the view's tooltip control). AddTool with an id in use replaces it.
class IToolTipCtrl {
public:
    virtual ~IToolTipCtrl() = default;
    virtual void AddTool(UINT id, const RECT& rect, const std::u16string& text) = 0;
    virtual void DelTool(UINT id) = 0;
};

// Band types of DrawCombineLabel and DelToolTipDaily.
enum : int { BAND_POWERPLAN = 3, BAND_POWERSTATE = 4 };

// Tooltip ids in use and the frame brush: the state the drawing calls carry from one to the next.
// Ids: bars 1..48, state bands 101..148, plan bands 201..248.
struct EVImageState {
    UINT nBarTipCount = 0;
    UINT m_nPrevPPTipNum = 200;
    UINT m_nPrevPSTipNum = 100;
    // The image's frame brush: none until a band has been drawn, black afterwards.
    std::optional<COLORREF> brush;
};

// How text is set: the work font's face and the screen's scale (LOGPIXELSY / 96).
struct EVImageStyle {
    QString fontFace;
    double dpiScale = 1.0;
    // The work font of a cell height (in 96-dpi pixels, scaled and rounded half up).
    QFont WorkFont(int height) const;
};

// Step 2 of the scale: x rounded up at its second significant digit to the next multiple of 5
// (347 → 350, 350 → 400, 12 → 15, 0.8 → 0.85). Values ≤ 0 stay.
double RoundUpScale(double x);
// The configured smallest scale top of a period kind (other kinds: the daily one).
double ConfiguredMaximum(const GRAPH_CONFIG& cfg, int kind);
// Top of the scale: the largest value 1 + value 2 rounded up, at least the configured maximum.
double ScaleMaximum(std::span<const LOGBAR> bars, const GRAPH_CONFIG& cfg, int kind);
// Grid step of a scale top: a tenth, fifth, half or whole of its leading power of ten (350 → 50,
// 100 → 10, 24000 → 5000); 0 when S is not positive.
double GridStep(double S);
// The tooltip of one bar: format 1 (consumer) shows saving and consumption, others consumption only.
std::u16string BarToolTipText(int tipFormat, double value1, double value2);

// A shaded bar: from a bright column at split % of the width, darker (or lighter) by equal steps
// towards both edges; columns run from top to bottom − 1, the right edge column included.
// 87 for an empty rectangle.
DWORD DrawHorizontalGradation(QPainter& p, const RECT& rect, COLORREF color, UINT split, UINT strength, bool darken);

// Labels of an axis never overlap: of labels `pitch` pixels apart, each `extent` pixels long (width of the
// widest, or the height), every stride-th is drawn, stride 1, 2, 4 ... the first that leaves a gap of
// kLabelGap pixels between neighbours.
constexpr int kLabelGap = 3;
int LabelStride(double pitch, int extent);
// One label of an axis: the cell it is drawn into, the box its text covers, and the text.
struct LabelBox {
    RECT cell;
    RECT ink;
    QString text;
};
// The value labels of the scale (right-aligned, one per grid line from 0, every stride-th) and the category
// labels below the bars (hours centred on the hour boundary; days and months centred under their bar),
// as DrawVLabel and DrawHLabel draw them with the font.
std::vector<LabelBox> VLabelLayout(const RECT& rect, const GRAPH_CONFIG& cfg, std::span<const LOGBAR> bars, int kind,
                                   const QFont& font);
std::vector<LabelBox> HLabelLayout(const RECT& rect, std::span<const LOGBAR> bars, int kind, const QFont& font);

DWORD DrawHistogram(QPainter& p, const RECT& rect, const GRAPH_CONFIG& cfg, std::span<const LOGBAR> bars, int kind,
                    int tipFormat, EVImageState& state, IToolTipCtrl* tips);
DWORD DrawVLabel(QPainter& p, const RECT& rect, const GRAPH_CONFIG& cfg, std::span<const LOGBAR> bars, int kind,
                 const EVImageStyle& style);
DWORD DrawHLabel(QPainter& p, const RECT& rect, const GRAPH_CONFIG& cfg, std::span<const LOGBAR> bars, int kind,
                 const EVImageStyle& style);
// A band of cells; consecutive cells of the same text merge into one cell with one tooltip.
DWORD DrawCombineLabel(QPainter& p, const RECT& rect, const GRAPH_CONFIG& cfg, std::span<const LOGBAR> bars, int type,
                       const EVImageStyle& style, EVImageState& state, IToolTipCtrl* tips);
// Removes the band tooltips of type 3 (plan) or 4 (state).
void DelToolTipDaily(int type, EVImageState& state, IToolTipCtrl* tips);

// The picture itself: an image the size of the view's graph control, and the drawing calls on it.
class CEVImage {
public:
    // With a widget: Initialize(pWnd).
    explicit CEVImage(QWidget* pWnd = nullptr);

    // Chooses the font and makes a picture of the widget's size filled with its background. 87 without one.
    DWORD Initialize(QWidget* pWnd);
    // A new picture of the rectangle's size filled with bg. 87 for an empty rectangle, 8 without memory.
    DWORD SetMemDC(const RECT& rect, COLORREF bg);
    // Fills with *pColor, else *pDCBg, else the button face colour. 87 without a picture.
    DWORD FillBgColor(const RECT& rect, const COLORREF* pColor, const COLORREF* pDCBg);

    DWORD DrawHistogram(const RECT& rect, const GRAPH_CONFIG* cfg, std::span<const LOGBAR> bars, int kind,
                        int tipFormat, IToolTipCtrl* tips);
    DWORD DrawVLabel(const RECT& rect, const GRAPH_CONFIG* cfg, std::span<const LOGBAR> bars, int kind);
    DWORD DrawHLabel(const RECT& rect, const GRAPH_CONFIG* cfg, std::span<const LOGBAR> bars, int kind);
    DWORD DrawCombineLabel(const RECT& rect, const GRAPH_CONFIG* cfg, std::span<const LOGBAR> bars, int type,
                           IToolTipCtrl* tips);
    void DelToolTipDaily(int type, IToolTipCtrl* tips);
    // Copies the clip box of the picture to the same place of the painter's device. 87 without a picture.
    DWORD Update(QPainter& p, const QRect& clip) const;

    const QImage& Image() const { return m_image; }
    const RECT& ClientRect() const { return m_rcClient; }
    const EVImageState& State() const { return m_state; }
    const EVImageStyle& Style() const { return m_style; }

private:
    QImage m_image;
    RECT m_rcClient;
    EVImageState m_state;
    EVImageStyle m_style;
};

}  // namespace kivo::graph
