// Artwork of kivoviewer. Bitmaps that controls draw with a transparent colour keep that colour in their
// top-left pixel (leaves: magenta) or use black (the period buttons, whose owner sets black).
#include "Bitmaps.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include "Resource.h"

namespace {

// Key colour for the leaves: controls read it from the top-left pixel, so it must stay on the
// canvas edge.
const QColor kMagenta(255, 0, 255);

QImage Canvas(int w, int h, const QColor& fill) {
    // RGB32 carries no alpha, so transparency in these bitmaps comes only from the key colour.
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(fill);
    return img;
}

QPainterPath LeafPath(const QRectF& r) {
    // Two cubic curves from the bottom-left to the top-right corner and back, bulging on opposite
    // sides to make a pointed leaf.
    QPainterPath leaf;
    leaf.moveTo(r.left(), r.bottom());
    leaf.cubicTo(r.left(), r.top() + r.height() * 0.2, r.left() + r.width() * 0.5, r.top(), r.right(), r.top());
    leaf.cubicTo(r.right(), r.top() + r.height() * 0.6, r.left() + r.width() * 0.6, r.bottom(), r.left(), r.bottom());
    return leaf;
}

QImage Leaf(const QColor& body, const QColor& vein) {
    QImage img = Canvas(32, 24, kMagenta);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);   // no blended edge pixels next to the key colour
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    p.drawPath(LeafPath(QRectF(4, 2, 24, 20)));
    p.setPen(QPen(vein, 1.5));
    // The vein runs from near the stalk at the lower left to near the tip.
    p.drawLine(QPointF(5, 21), QPointF(24, 5));
    return img;
}

QImage Background() {
    QImage img = Canvas(128, 128, Qt::white);
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, 128);
    g.setColorAt(0, QColor(236, 246, 230));
    g.setColorAt(0.55, QColor(250, 253, 248));
    g.setColorAt(1, QColor(226, 240, 218));
    // A vertical gradient, light green at the top and bottom and nearly white at 55 %, under one
    // wide arc.
    p.fillRect(img.rect(), g);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(210, 232, 200), 3));
    // Qt angles are in 1/16 degree: the arc starts at 20 degrees and sweeps 140.
    p.drawArc(QRectF(-40, 90, 220, 90), 20 * 16, 140 * 16);
    return img;
}

QImage LevelPicture() {
    // Five steps from "uses much" (left) to "saves much" (right).
    QImage img = Canvas(240, 36, Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 5; ++i) {
        // Hue goes up by 22 per step, from 20 to 108, shading the five blocks across from the left
        // end to the right.
        const QColor c = QColor::fromHsv(20 + i * 22, 170, 230);
        p.setBrush(c);
        p.setPen(Qt::NoPen);
        // Blocks 40 px wide every 46 px leave 6 px gaps: the last one ends at 6 + 4 * 46 + 40 =
        // 230.
        p.drawRoundedRect(QRectF(6 + i * 46, 10, 40, 16), 6, 6);
    }
    p.setPen(QPen(QColor(90, 90, 90), 2));
    // A base line with a single barb at its right end, pointing towards "saves much".
    p.drawLine(10, 32, 228, 32);
    p.drawLine(228, 32, 222, 28);
    return img;
}

QImage GraphExplanation() {
    QImage img = Canvas(260, 108, Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0, 80, 0), 1));
    p.drawRect(10, 8, 240, 92);
    const int heights[] = {30, 52, 44, 70, 38, 60, 26};
    for (int i = 0; i < 7; ++i) {
        const int h = heights[i];
        // Each bar stands on y = 96, with its height taken from heights, and a 10 px green cap
        // sits on top of it.
        p.fillRect(22 + i * 32, 96 - h, 20, h, QColor(250, 150, 0));
        p.fillRect(22 + i * 32, 96 - h - 10, 20, 10, QColor(158, 239, 59));
    }
    return img;
}

QImage RoundButton(bool following, const QColor& face, const QColor& arrow) {
    // Black background, the period buttons' key colour; antialiasing is off so no edge pixel
    // blends into it.
    QImage img = Canvas(30, 30, Qt::black);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(QColor(50, 130, 0), 1));
    p.setBrush(face);
    p.drawEllipse(QRect(1, 1, 27, 27));
    p.setPen(Qt::NoPen);
    p.setBrush(arrow);
    QPolygon tri;
    // The following-button triangle points right and the previous-button triangle points left;
    // both span y from 8 to 22.
    if (following) tri << QPoint(11, 8) << QPoint(21, 15) << QPoint(11, 22);
    else tri << QPoint(19, 8) << QPoint(9, 15) << QPoint(19, 22);
    p.drawPolygon(tri);
    return img;
}

QImage MakeBitmap(UINT id) {
    const QColor faceNormal(236, 246, 230), faceSelected(190, 226, 170), faceFocus(255, 255, 255),
        faceDisabled(225, 225, 225);
    const QColor arrow(60, 140, 20), arrowDisabled(160, 160, 160);
    switch (id) {
    case IDB_BMP_BACKGROUND: return Background();
    case IDB_BMP_REALTIME_PICTURE: return LevelPicture();
    case IDB_BMP_GRAPH_EXPLANATION: return GraphExplanation();
    case IDB_BMP_LEAF_GREEN: return Leaf(QColor(72, 170, 40), QColor(200, 240, 180));
    case IDB_BMP_LEAF_GRAY: return Leaf(QColor(190, 190, 190), QColor(235, 235, 235));
    case IDB_BMP_PREVIOUS: return RoundButton(false, faceNormal, arrow);
    case IDB_BMP_PREVIOUS_SELECTED: return RoundButton(false, faceSelected, arrow);
    case IDB_BMP_PREVIOUS_FOCUS: return RoundButton(false, faceFocus, arrow);
    case IDB_BMP_PREVIOUS_DISABLED: return RoundButton(false, faceDisabled, arrowDisabled);
    case IDB_BMP_FOLLOWING: return RoundButton(true, faceNormal, arrow);
    case IDB_BMP_FOLLOWING_SELECTED: return RoundButton(true, faceSelected, arrow);
    case IDB_BMP_FOLLOWING_FOCUS: return RoundButton(true, faceFocus, arrow);
    case IDB_BMP_FOLLOWING_DISABLED: return RoundButton(true, faceDisabled, arrowDisabled);
    // Unknown ids give a null image, and that null image is cached like any other.
    default: return QImage();
    }
}

}  // namespace

const QImage& LoadResBitmap(UINT id) {
    // Each bitmap is drawn once, on the first request for its id; later calls return the cached
    // image.
    static QHash<UINT, QImage> cache;
    auto it = cache.find(id);
    if (it == cache.end()) it = cache.insert(id, MakeBitmap(id));
    return it.value();
}

QIcon LoadResIcon(UINT id) {
    // Only the main-frame id has an icon.
    if (id != IDR_MAINFRAME) return QIcon();
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QImage img(size, size, QImage::Format_ARGB32);
        // Unlike the bitmaps, the icon has real alpha and a transparent background.
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(72, 170, 40));
        p.drawPath(LeafPath(QRectF(size * 0.08, size * 0.08, size * 0.84, size * 0.84)));
        p.setBrush(QColor(255, 214, 0));
        QPolygonF bolt;
        // A lightning bolt drawn as a six-point polygon scaled to the icon size, over the leaf.
        bolt << QPointF(size * 0.55, size * 0.18) << QPointF(size * 0.36, size * 0.55) << QPointF(size * 0.5, size * 0.55)
             << QPointF(size * 0.42, size * 0.85) << QPointF(size * 0.66, size * 0.44) << QPointF(size * 0.52, size * 0.44);
        p.drawPolygon(bolt);
        // Painting is ended before the image is turned into a pixmap, because the painter only
        // goes out of scope at the end of the loop pass.
        p.end();
        icon.addPixmap(QPixmap::fromImage(img));
    }
    return icon;
}
