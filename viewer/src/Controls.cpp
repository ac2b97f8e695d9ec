// Owner-drawn controls of the viewer.
#include "Controls.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>

#include "kivo/TraceLog.h"

// ---- Bitmap with a transparent colour ----

bool DrawTransparentBitmap(QPainter& painter, const QRect& target, const QImage& bitmap, QRgb transparent) {
    // A null bitmap draws nothing and returns false, so callers can tell an empty slot from a
    // drawn one.
    if (bitmap.isNull()) return false;
    QImage keyed = bitmap.convertToFormat(QImage::Format_ARGB32);
    // Setting the alpha byte to full on both sides makes the match depend only on red, green and
    // blue, so a key with any alpha byte matches pixels of any alpha.
    const QRgb key = transparent | 0xFF000000u;
    for (int y = 0; y < keyed.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(keyed.scanLine(y));
        for (int x = 0; x < keyed.width(); ++x) {
            // A matching pixel becomes 0, which is fully transparent, so whatever the painter
            // already has under it stays visible.
            if ((line[x] | 0xFF000000u) == key) line[x] = 0;
        }
    }
    // Drawing into a target rectangle scales the keyed image to fill it, so the bitmap is
    // stretched rather than clipped.
    painter.drawImage(target, keyed);
    return true;
}

const QImage* CEVStatic::SetImage(const QImage* image) {
    // A null image leaves the stored handle and the repaint count untouched and returns null, not
    // the previous handle.
    if (!image) return nullptr;
    const QImage* previous = m_pImage;
    if (image != m_pImage) {
        m_pImage = image;
        ++m_nRepaints;
        update();
    }
    return previous;
}

bool CEVStatic::DrawItem(QPainter& painter, const QRect& rect) const {
    if (!m_pImage) {
        KIVO_NULL_ARG(1, u"hBmp");
        return false;
    }
    // The colour of pixel (0,0) is the transparent key, so every pixel that shares the top-left
    // colour is left out.
    return DrawTransparentBitmap(painter, rect, *m_pImage, m_pImage->pixel(0, 0));
}

void CEVStatic::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    DrawItem(painter, rect());
}

// ---- Bitmap button ----

ButtonBitmap ChooseButtonBitmap(const ButtonDrawState& state, int hover, const std::array<bool, 4>& has) {
    // First match wins. For example, a pressed, focused button with no selected image but a focus
    // image shows the focus image.
    if (state.selected && has[kBmpSelected]) return kBmpSelected;
    if (state.focus && has[kBmpFocus]) return kBmpFocus;
    if (state.disabled && has[kBmpDisabled]) return kBmpDisabled;
    // While hovered (hover 0) the focus slot is returned even when it is empty; DrawItem then
    // finds a null image and draws nothing.
    if (hover == 0) return kBmpFocus;
    return kBmpNormal;
}

CTransBmpButton::CTransBmpButton(QWidget* parent) : QAbstractButton(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
}

void CTransBmpButton::SetBitmaps(const QImage& normal, const QImage& selected, const QImage& focus,
                                 const QImage& disabled) {
    // The slot order must match the enum (0 normal, 1 selected, 2 focus, 3 disabled), because
    // ChooseButtonBitmap's result indexes this array.
    m_Bitmaps = {normal, selected, focus, disabled};
    update();
}

void CTransBmpButton::SetHoverState(int hover) {
    m_nHover = hover;
    update();
}

bool CTransBmpButton::DrawItem(QPainter& painter, const QRect& rect, const ButtonDrawState& state) const {
    const std::array<bool, 4> has = {!m_Bitmaps[0].isNull(), !m_Bitmaps[1].isNull(), !m_Bitmaps[2].isNull(),
                                     !m_Bitmaps[3].isNull()};
    const QImage& bitmap = m_Bitmaps[ChooseButtonBitmap(state, m_nHover, has)];
    if (bitmap.isNull()) {
        KIVO_TRACE(1, u"Fail to memDC.SelectObject().");
        return false;
    }
    DrawTransparentBitmap(painter, rect, bitmap, m_crTransparent);
    if (!m_strCaption.isEmpty()) {
        const QFontMetrics fm(painter.font());
        const int tw = fm.horizontalAdvance(m_strCaption);
        const int th = fm.height();
        // The caption is centred by its measured size: in a 100x30 rect at the origin, text 40
        // wide and 14 high is placed at (30,8).
        painter.drawText(QRect(rect.left() + (rect.width() - tw) / 2, rect.top() + (rect.height() - th) / 2, tw, th),
                         Qt::AlignLeft | Qt::AlignTop, m_strCaption);
    }
    return true;
}

void CTransBmpButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    DrawItem(painter, rect(), ButtonDrawState{isDown(), hasFocus(), !isEnabled()});
}

// ---- Tab control ----

namespace {

// The selected tab is raised 2 pixels and widened 2 to the left and 1 to the right, so {2,2,62,24}
// becomes {0,0,63,24}. TabRegion and PaintTabs both use this, so the mask and the outline agree.
WinRect Adjusted(WinRect r, bool selected) {
    if (selected) {
        r.top -= 2;
        r.left -= 2;
        r.right += 1;
    }
    return r;
}

constexpr int kTabCount = 5;

}  // namespace

// The polygon first runs round the body, from the last tab's bottom-right round the client
// rectangle back to the left. It then crosses each tab's top, left to right, with four points per
// tab: 6 + 5 x 4 = 26 = kTabRegionVertices.
std::vector<QPoint> TabRegion(const std::array<WinRect, 5>& tabs, int c, const WinRect& client) {
    const WinRect& last = tabs[kTabCount - 1];
    std::vector<QPoint> pts;
    pts.reserve(kTabRegionVertices);
    pts.emplace_back(last.right + (c == kTabCount - 1 ? 2 : 0), last.bottom);
    pts.emplace_back(client.right, last.bottom);
    pts.emplace_back(client.right, client.bottom);
    pts.emplace_back(client.left, client.bottom);
    pts.emplace_back(client.left, last.bottom);
    // x is 0 when the first tab is selected, which matches its adjusted left edge (2 - 2);
    // otherwise it is 2.
    pts.emplace_back(c != 0 ? 2 : 0, last.bottom);
    for (int i = 0; i < kTabCount; ++i) {
        const WinRect r = Adjusted(tabs[i], i == c);
        // The tab right of the selected one starts 4 pixels in, where the selected tab overlaps
        // it. The point is doubled so that each tab still adds exactly four vertices.
        if (i == c + 1) {
            pts.emplace_back(r.left + 4, r.top);
            pts.emplace_back(r.left + 4, r.top);
        } else {
            pts.emplace_back(r.left, r.top + 2);
            pts.emplace_back(r.left + 2, r.top);
        }
        pts.emplace_back(r.right - 1, r.top);
        // Likewise, the tab left of the selected one ends on a doubled point instead of the
        // 1-pixel step down its right edge.
        if (i + 1 == c) {
            pts.emplace_back(r.right - 1, r.top);
        } else {
            pts.emplace_back(r.right, r.top + 1);
        }
    }
    return pts;
}

void PaintTabBackground(QPainter& painter, const WinRect& client, const std::array<WinRect, 5>& tabs, int selected) {
    // The white fill is also the selected tab's background, because the loop skips that tab and
    // leaves it merged with the body.
    painter.fillRect(client.ToQRect(), Qt::white);
    for (int i = 0; i < kTabCount; ++i) {
        if (i == selected) continue;
        const WinRect& r = tabs[i];
        // Each unselected tab gets two vertical gradients that meet at its middle; a tab from y 2
        // with height 22 splits at y 13.
        const int mid = r.top + r.Height() / 2;
        QLinearGradient upper(0, r.top, 0, mid);
        upper.setColorAt(0, QColor(237, 237, 237));
        upper.setColorAt(1, QColor(233, 233, 233));
        painter.fillRect(QRect(r.left, r.top, r.Width(), mid - r.top), upper);
        QLinearGradient lower(0, mid, 0, r.bottom);
        lower.setColorAt(0, QColor(223, 223, 223));
        lower.setColorAt(1, QColor(221, 221, 221));
        painter.fillRect(QRect(r.left, mid, r.Width(), r.bottom - mid), lower);
    }
}

void PaintTabs(QPainter& painter, const WinRect& client, const std::array<WinRect, 5>& tabs, int c,
               const QStringList& texts, const QFont& font) {
    painter.save();
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (int i = 0; i < kTabCount && i < texts.size(); ++i) {
        QRect r = tabs[i].ToQRect();
        if (i == c) r.translate(0, -2);
        painter.drawText(r, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, texts[i]);
    }
    painter.setPen(QPen(QColor(kTabOutline), 1));
    for (int j = 0; j < kTabCount; ++j) {
        const WinRect r = Adjusted(tabs[j], j == c);
        QPoint at(r.left, r.bottom);
        auto lineTo = [&](int x, int y) {
            painter.drawLine(at, QPoint(x, y));
            at = QPoint(x, y);
        };
        if (j == c + 1) {
            at = QPoint(r.left + 4, r.top);
        } else {
            lineTo(r.left, r.top + 2);
            lineTo(r.left + 2, r.top);
        }
        lineTo(r.right - 1, r.top);
        // The tab left of the selected one gets no right edge, because the selected tab's widened
        // left edge stands there.
        if (j + 1 != c) {
            lineTo(r.right - 1, r.bottom);
            painter.drawLine(QPoint(r.right, r.top + 1), QPoint(r.right, r.bottom));
        }
    }
    // The body outline runs from just left of the selected tab round the client rectangle, with
    // cut corners, and back to the tab's right edge. It leaves the stretch under the selected tab
    // open so the tab joins the body. Nothing is drawn for an out-of-range selection.
    if (c >= 0 && c < kTabCount) {
        const WinRect& s = tabs[c];
        const QPoint body[] = {{s.left - 2, s.bottom},
                               {client.left, s.bottom},
                               {client.left, client.bottom - 3},
                               {client.left + 2, client.bottom - 1},
                               {client.right - 3, client.bottom - 1},
                               {client.right - 1, client.bottom - 3},
                               {client.right - 1, s.bottom + 2},
                               {client.right - 3, s.bottom},
                               {s.right, s.bottom}};
        painter.drawPolyline(body, int(std::size(body)));
    }
    painter.restore();
}

CBitmapTabCtrl::CBitmapTabCtrl(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
}

int CBitmapTabCtrl::InsertItem(int index, const QString& text) {
    // An index outside 0..count appends, and the return value is where the text landed: with three
    // items, index 7 inserts at 3. The number of texts is not capped at five.
    if (index < 0 || index > m_Texts.size()) index = int(m_Texts.size());
    m_Texts.insert(index, text);
    UpdateRegion();
    update();
    return index;
}

void CBitmapTabCtrl::SetCurSel(int index) {
    if (index < 0 || index >= m_Texts.size()) return;
    m_nSel = index;
    UpdateRegion();
    update();
}

int CBitmapTabCtrl::ItemHeight() const {
    return fontMetrics().height() + 6;
}

std::array<WinRect, 5> CBitmapTabCtrl::TabRects() const {
    // Fixed-width tabs: the widest caption decides the width of all of them.
    int width = 0;
    // With no texts the width is just the 12-pixel padding. If the widest caption is 48, the width
    // is 60 and tab 1 spans x 62 to 122.
    for (const QString& t : m_Texts) width = std::max(width, fontMetrics().horizontalAdvance(t));
    width += 12;
    const int h = ItemHeight();
    std::array<WinRect, 5> rects;
    for (int i = 0; i < kTabCount; ++i) rects[i] = WinRect{2 + i * width, 2, 2 + (i + 1) * width, 2 + h};
    return rects;
}

WinRect CBitmapTabCtrl::GetItemRect(int index) const {
    if (index < 0 || index >= kTabCount) return {};
    return TabRects()[index];
}

void CBitmapTabCtrl::UpdateRegion() {
    const std::vector<QPoint> pts = TabRegion(TabRects(), m_nSel, WinRect{0, 0, width(), height()});
    // The mask clips painting and mouse input to the tab-and-body polygon, so the parent shows
    // through outside it.
    setMask(QRegion(QPolygon(QList<QPoint>(pts.begin(), pts.end())), Qt::WindingFill));
}

void CBitmapTabCtrl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const WinRect client{0, 0, width(), height()};
    const auto rects = TabRects();
    PaintTabBackground(painter, client, rects, m_nSel);
    PaintTabs(painter, client, rects, m_nSel, m_Texts, font());
}

void CBitmapTabCtrl::mousePressEvent(QMouseEvent* event) {
    const auto rects = TabRects();
    for (int i = 0; i < kTabCount && i < m_Texts.size(); ++i) {
        if (rects[i].ToQRect().contains(event->position().toPoint())) {
            if (i != m_nSel) {
                // SetCurSel runs before the signal, so handlers read the new selection from
                // GetCurSel.
                SetCurSel(i);
                emit selChanged();
            }
            return;
        }
    }
}
