// The viewer's owner-drawn controls: a static showing a bitmap with a transparent colour, a bitmap
// button with a hover image, and the main dialog's tab control with rounded tabs.
//
// Each control paints through a free function of (painter, rectangle, state) so that tests draw into an
// image and read the pixels; the widgets only hold state and call them. GUI thread only.
#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QPolygon>
#include <QStringList>
#include <QWidget>

#include <array>
#include <vector>

#include "kivo/platform/types.h"

// A rectangle in window coordinates with exclusive right and bottom edges.
struct WinRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    QRect ToQRect() const { return QRect(left, top, Width(), Height()); }
    bool operator==(const WinRect&) const = default;
};

// ---- Bitmap with a transparent colour ----

// Draws `bitmap` stretched into `target`, leaving out every pixel of colour `transparent`.
// Returns false (nothing drawn) for a null bitmap.
bool DrawTransparentBitmap(QPainter& painter, const QRect& target, const QImage& bitmap, QRgb transparent);

// CEVStatic: a static control that shows a bitmap whose top-left pixel's colour is transparent. The
// control keeps a handle (pointer) to the image; the owner keeps the image alive.
class CEVStatic : public QWidget {
public:
    explicit CEVStatic(QWidget* parent = nullptr) : QWidget(parent) {}
    // Stores a new image (null is ignored and keeps the old one); the control repaints only when the
    // handle changes. Returns the previous handle.
    const QImage* SetImage(const QImage* image);
    const QImage* GetImage() const { return m_pImage; }
    // Paints the stored image into rect; false when there is none.
    bool DrawItem(QPainter& painter, const QRect& rect) const;
    int RepaintRequests() const { return m_nRepaints; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    const QImage* m_pImage = nullptr;
    int m_nRepaints = 0;
};

// ---- Bitmap button ----

enum ButtonBitmap { kBmpNormal = 0, kBmpSelected = 1, kBmpFocus = 2, kBmpDisabled = 3 };
struct ButtonDrawState {
    bool selected = false;
    bool focus = false;
    bool disabled = false;
};
// Which bitmap a bitmap button shows, first match wins: selected, focus, disabled (each only when that
// bitmap exists), the focus slot while hovered (hover 0; it serves as the hover image even when empty),
// else normal. has[] tells which slots hold a bitmap.
ButtonBitmap ChooseButtonBitmap(const ButtonDrawState& state, int hover, const std::array<bool, 4>& has);

class CTransBmpButton : public QAbstractButton {
public:
    explicit CTransBmpButton(QWidget* parent = nullptr);
    void SetBitmaps(const QImage& normal, const QImage& selected, const QImage& focus, const QImage& disabled);
    void SetTransparentColor(QRgb color) { m_crTransparent = color; }
    void SetCaption(const QString& caption) { m_strCaption = caption; update(); }
    // 0 while the pointer is over the button, 1 otherwise (the owner sets it and the button redraws).
    void SetHoverState(int hover);
    int HoverState() const { return m_nHover; }
    // Draws the button for a state into rect; false when the chosen bitmap is missing (left undrawn).
    bool DrawItem(QPainter& painter, const QRect& rect, const ButtonDrawState& state) const;

protected:
    void paintEvent(QPaintEvent*) override;
    // A double click counts as a second click.
    void mouseDoubleClickEvent(QMouseEvent* event) override { mousePressEvent(event); }

private:
    std::array<QImage, 4> m_Bitmaps;
    QRgb m_crTransparent = qRgb(0, 0, 0);
    QString m_strCaption;
    int m_nHover = 1;
};

// ---- Tab control ----

constexpr QRgb kTabOutline = qRgb(50, 130, 0);
constexpr int kTabRegionVertices = 26;

// The window region of the tab control: 26 vertices from the five tab rectangles, the selected index
// and the client rectangle (see the drawing rules in Controls.cpp).
std::vector<QPoint> TabRegion(const std::array<WinRect, 5>& tabs, int selected, const WinRect& client);
// Background: client white, every tab but the selected one shaded with two vertical gradients.
void PaintTabBackground(QPainter& painter, const WinRect& client, const std::array<WinRect, 5>& tabs, int selected);
// Texts, tab outlines and the body outline (open under the selected tab).
void PaintTabs(QPainter& painter, const WinRect& client, const std::array<WinRect, 5>& tabs, int selected,
               const QStringList& texts, const QFont& font);

// CBitmapTabCtrl: five fixed-width tabs in one row above a white body.
class CBitmapTabCtrl : public QWidget {
    Q_OBJECT
public:
    explicit CBitmapTabCtrl(QWidget* parent = nullptr);
    int InsertItem(int index, const QString& text);
    int GetItemCount() const { return int(m_Texts.size()); }
    QString GetItemText(int index) const { return m_Texts.value(index); }
    int GetCurSel() const { return m_nSel; }
    // Selects a tab without notifying (as TCM_SETCURSEL).
    void SetCurSel(int index);
    // The item rectangle of tab index (unadjusted), in client coordinates.
    WinRect GetItemRect(int index) const;
    // Height of a tab item.
    int ItemHeight() const;

signals:
    // A click changed the selection (as TCN_SELCHANGE).
    void selChanged();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent*) override { UpdateRegion(); }

private:
    std::array<WinRect, 5> TabRects() const;
    void UpdateRegion();
    QStringList m_Texts;
    int m_nSel = 0;
};
