// Pictures drawn with QPainter, so that they stay sharp at every size the desktop asks for.
#include "shell/ui/ShellPictures.h"

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <initializer_list>

namespace vlpt {

namespace {

// Paints the shell's icons and pixmaps from shapes given as fractions of the target size, apart
// from the About background, which is laid out in fixed pixels. NewPixmap supplies a clear canvas,
// DrawPrinter and DrawBadge paint the two shared motifs into a box chosen by the caller, and the
// public functions combine them with a tile or gradient. An icon repeats its recipe for a list of
// pixel sizes. The helpers leave their own pen and brush on the painter, so a caller sets both
// again before drawing shapes itself.
const QColor kBrand(0x1f, 0x5f, 0x7a);
const QColor kBrandLight(0x2f, 0x86, 0xa8);
const QColor kOnline(0x2e, 0x9e, 0x4f);
const QColor kDownload(0x2f, 0x6f, 0xd6);
const QColor kOffline(0x80, 0x86, 0x8f);
const QColor kBlocked(0xc6, 0x3b, 0x3b);

// The white mark inside a badge, so that states differ in shape as well as in colour. A new value
// needs its own path in DrawBadge, whose switch would otherwise leave a plain disc.
enum class TSymbol { Check, ArrowDown, Cross, Bar };

QPixmap NewPixmap(int size)
{
    QPixmap pixmap(size, size);
    // A new QPixmap starts with undefined pixels. The transparent fill clears them and keeps the
    // area outside rounded corners and badges see-through.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// A printer seen from the front, in the unit square scaled to `side`, drawn in `color`.
void DrawPrinter(QPainter& painter, const QRectF& box, const QColor& color)
{
    // Both axes scale by the width, so the box has to be square for the picture to fit it.
    const qreal s = box.width();
    const QPointF o = box.topLeft();
    // Maps unit coordinates to pixels. In a tray picture of 100 pixels the box starts at x = 3
    // with side 68, so the body's left edge lands at 3 + 0.08 × 68 = 8.44.
    auto r = [&](qreal x, qreal y, qreal w, qreal h) { return QRectF(o.x() + x * s, o.y() + y * s, w * s, h * s); };
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(r(0.26, 0.10, 0.48, 0.22), 0.02 * s, 0.02 * s);      // paper in the feeder
    painter.drawRoundedRect(r(0.08, 0.34, 0.84, 0.36), 0.08 * s, 0.08 * s);      // body
    // Overlaps the body between 0.62 and 0.70 in the same colour; only the slot painted over it
    // afterwards shows where the sheet begins.
    painter.drawRect(r(0.26, 0.62, 0.48, 0.28));                                 // paper out
    painter.setBrush(kBrand);
    painter.drawRect(r(0.26, 0.62, 0.48, 0.04));                                 // slot
    painter.drawRect(r(0.33, 0.74, 0.34, 0.035));                                // printed lines
    painter.drawRect(r(0.33, 0.81, 0.24, 0.035));
    painter.setBrush(kOnline.lighter(140));
    painter.drawEllipse(r(0.74, 0.42, 0.07, 0.07));                               // power light
}

// A round badge in `color` with a white symbol, filling `box`.
void DrawBadge(QPainter& painter, const QRectF& box, const QColor& color, TSymbol symbol)
{
    const qreal s = box.width();
    // The rim stays at least one pixel wide: in a 16-pixel tray picture the badge is 10.24 wide,
    // and 6 % of that would be a faint 0.61.
    painter.setPen(QPen(Qt::white, qMax<qreal>(1.0, s * 0.06)));
    painter.setBrush(color);
    // A stroke lies half outside its shape, so the ellipse is inset by half of the 6 % pen.
    painter.drawEllipse(box.adjusted(s * 0.03, s * 0.03, -s * 0.03, -s * 0.03));

    QPen pen(Qt::white, qMax<qreal>(1.6, s * 0.15), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    // drawPath also fills, closing open subpaths to do so; without a brush just the strokes are
    // drawn.
    painter.setBrush(Qt::NoBrush);
    auto p = [&](qreal x, qreal y) { return QPointF(box.left() + x * s, box.top() + y * s); };
    QPainterPath path;
    switch (symbol) {
    case TSymbol::Check:
        path.moveTo(p(0.28, 0.52));
        path.lineTo(p(0.44, 0.68));
        path.lineTo(p(0.73, 0.36));
        break;
    case TSymbol::ArrowDown:
        path.moveTo(p(0.50, 0.25));
        path.lineTo(p(0.50, 0.72));
        // The second subpath draws the head in one stroke, so its tip gets a round join where the
        // shaft ends.
        path.moveTo(p(0.30, 0.52));
        path.lineTo(p(0.50, 0.72));
        path.lineTo(p(0.70, 0.52));
        break;
    case TSymbol::Cross:
        path.moveTo(p(0.33, 0.33));
        path.lineTo(p(0.67, 0.67));
        path.moveTo(p(0.67, 0.33));
        path.lineTo(p(0.33, 0.67));
        break;
    case TSymbol::Bar:
        path.moveTo(p(0.29, 0.50));
        path.lineTo(p(0.71, 0.50));
        break;
    }
    painter.drawPath(path);
}

} // namespace

QPixmap TShellPictures::TrayPixmap(TTrayPicture picture, int size)
{
    QPixmap pixmap = NewPixmap(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The printer fills the picture; the state badge sits in its lower right corner, large enough
    // to read at 16 pixels.
    const qreal s = size;
    painter.setPen(Qt::NoPen);
    painter.setBrush(kBrand);
    painter.drawRoundedRect(QRectF(0, 0, s * 0.74, s * 0.74), s * 0.16, s * 0.16);
    DrawPrinter(painter, QRectF(s * 0.03, s * 0.01, s * 0.68, s * 0.68), Qt::white);
    // Covers 36 % to 100 % of both axes while the tile ends at 74 %, so the badge overlaps the
    // printer and has to be drawn after it.
    const QRectF badge(s * 0.36, s * 0.36, s * 0.64, s * 0.64);
    switch (picture) {
    case TTrayPicture::Online:
        DrawBadge(painter, badge, kOnline, TSymbol::Check);
        break;
    case TTrayPicture::Download:
        DrawBadge(painter, badge, kDownload, TSymbol::ArrowDown);
        break;
    case TTrayPicture::Offline:
        DrawBadge(painter, badge, kOffline, TSymbol::Cross);
        break;
    }
    return pixmap;
}

QIcon TShellPictures::TrayIcon(TTrayPicture picture)
{
    QIcon icon;
    // Each size is drawn separately instead of being scaled, so that the minimum pen widths in
    // DrawBadge take effect at the small ones.
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(TrayPixmap(picture, size));
    return icon;
}

QIcon TShellPictures::WindowIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128}) {
        QPixmap pixmap = NewPixmap(size);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal s = size;
        // Both ends have x = 0, so the colour changes from top to bottom only.
        QLinearGradient gradient(0, 0, 0, s);
        gradient.setColorAt(0, kBrandLight);
        gradient.setColorAt(1, kBrand);
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawRoundedRect(QRectF(0, 0, s, s), s * 0.2, s * 0.2);
        DrawPrinter(painter, QRectF(s * 0.1, s * 0.08, s * 0.8, s * 0.8), Qt::white);
        icon.addPixmap(pixmap);
    }
    return icon;
}

QPixmap TShellPictures::AboutBackground(const QString& productName, int width, int height)
{
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::white);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    const int panel = 240;
    QLinearGradient gradient(0, 0, panel, height);
    gradient.setColorAt(0, kBrandLight);
    gradient.setColorAt(1, kBrand);
    painter.fillRect(0, 0, panel, height, gradient);

    const int iconSize = 112;
    const QRect iconBox((panel - iconSize) / 2, 56, iconSize, iconSize);
    // 128 is the one size WindowIcon draws above 112, so the picture is shrunk into the box, not
    // enlarged.
    painter.drawPixmap(iconBox, WindowIcon().pixmap(128, 128));

    QFont title = painter.font();
    title.setPixelSize(26);
    title.setBold(true);
    painter.setFont(title);
    painter.setPen(Qt::white);
    // QRect::bottom() is the last row inside the box, 56 + 112 − 1 = 167, so the title's band
    // starts at row 183 and the tagline's at 219.
    painter.drawText(QRect(0, iconBox.bottom() + 16, panel, 40), Qt::AlignCenter, productName);

    // The painter's font is the title's by now, so both size and weight have to be set again.
    QFont tagline = painter.font();
    tagline.setPixelSize(12);
    tagline.setBold(false);
    painter.setFont(tagline);
    painter.setPen(QColor(255, 255, 255, 210));
    painter.drawText(QRect(20, iconBox.bottom() + 52, panel - 40, 36), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
        QStringLiteral("Printers, scanners and serial ports for the web"));

    // A thin rule above and below the text area on the right keeps the text from floating.
    painter.setPen(QPen(QColor(0xd8, 0xdf, 0xe4), 1));
    // Starts 15 pixels right of the panel; 255 has to move along if the panel width of 240
    // changes.
    painter.drawLine(255, 76, width - 12, 76);
    painter.drawLine(255, 204, width - 12, 204);
    return pixmap;
}

QIcon TShellPictures::AllowedIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32}) {
        QPixmap pixmap = NewPixmap(size);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        DrawBadge(painter, QRectF(0, 0, size, size), kOnline, TSymbol::Check);
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon TShellPictures::BlockedIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32}) {
        QPixmap pixmap = NewPixmap(size);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // A bar and not the cross, which already stands for the offline state in the tray.
        DrawBadge(painter, QRectF(0, 0, size, size), kBlocked, TSymbol::Bar);
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace vlpt
