// Draws every screen picture of the reader, upright and turned by 180 degrees, into
// a folder, and optionally a contact sheet with sample numbers painted where the
// reader paints them, for checking the artwork by eye.
//
//   pellindrow-make-pictures <output-folder> [--sheet <file.png>]
//
// The output depends only on this file and the installed Nimbus Sans (the
// metric-compatible Helvetica the reader paints its numbers with), so running it
// again gives the same files.

#include "resources/PictureNames.h"

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using namespace pellindrow::pictures;

// Each font the tool uses is built from this name by boldFont, and requireFont checks the same
// name, so the check and the drawing always speak of one family.
const QString FontFamily = QStringLiteral("Nimbus Sans");

// Arcade palette: deep backgrounds, bright type, one dark and one light band colour
// so painted numbers always sit on the same contrast.
namespace colour {
const QColor Navy(0x14, 0x1a, 0x52);
const QColor Night(0x07, 0x09, 0x24);
const QColor Cream(0xff, 0xf7, 0xdc);
const QColor Yellow(0xff, 0xd4, 0x1a);
const QColor Magenta(0xff, 0x2d, 0x87);
const QColor Cyan(0x3c, 0xd2, 0xff);
const QColor Green(0x12, 0x8c, 0x45);
const QColor DeepGreen(0x04, 0x2e, 0x17);
const QColor Red(0xc8, 0x16, 0x24);
const QColor DeepRed(0x3c, 0x04, 0x0a);
const QColor Purple(0x42, 0x14, 0x8a);
const QColor Plum(0x2a, 0x0a, 0x5c);
const QColor Slate(0x1f, 0x26, 0x38);
const QColor Rust(0x8a, 0x34, 0x00);
const QColor Grey(0x8a, 0x94, 0xa8);
const QColor White(0xff, 0xff, 0xff);
const QColor Ink(0x12, 0x12, 0x12);
}  // namespace colour

// Ends the process at once, so callers need no error path and bandOf may finish without a return.
// std::exit does not unwind the stack, and pictures saved before the failure stay in the output
// folder.
[[noreturn]] void fail(const QString& message)
{
    std::fprintf(stderr, "pellindrow-make-pictures: %s\n", qPrintable(message));
    std::exit(1);
}

// The size is in pixels, not points, so the layout does not depend on the screen's resolution. Qt
// wants a whole size above zero: 0.3 rounds to 0 and is raised to 1.
QFont boldFont(qreal pixels)
{
    QFont f(FontFamily);
    f.setPixelSize(qMax(1, qRound(pixels)));
    f.setBold(true);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// Needs a running QGuiApplication, because the font database belongs to it. main calls this before
// the first picture is drawn, so a wrong font stops the run before any picture is written.
void requireFont()
{
    if (!QFontDatabase::hasFamily(FontFamily))
        fail(FontFamily + " is not installed (Debian package fonts-urw-base35); "
                          "the pictures are laid out for its metrics");
    // QFontInfo tells which font was really matched, while QFont only repeats what was asked for.
    // An installed family could still have its bold face replaced by another font, and this is
    // what notices it.
    const QFontInfo info(boldFont(40));
    // fontconfig may name the foundry too: "Nimbus Sans [urw]".
    const bool nimbus = info.family() == FontFamily || info.family().startsWith(FontFamily + " [");
    if (!nimbus || !info.bold())
        fail("bold " + FontFamily + " resolved to \"" + info.family() + "\"");
}

// One line of text centred in `box`, shrunk until it fits the box's width.
void text(QPainter& p, const QRectF& box, const QString& s, qreal pixels, const QColor& c,
          int align = Qt::AlignCenter)
{
    QFont f = boldFont(pixels);
    // Goes down one pixel at a time and measures again. The floor of 10 ends the loop even if the
    // text is still too wide. Only the width is tested, so a box must be tall enough for the size
    // asked for.
    while (f.pixelSize() > 10 && QFontMetricsF(f).horizontalAdvance(s) > box.width())
        f.setPixelSize(f.pixelSize() - 1);
    p.setFont(f);
    p.setPen(c);
    p.drawText(box, align | Qt::TextSingleLine, s);
}

// Text with a hard drop shadow, for headlines on busy backgrounds.
void headline(QPainter& p, const QRectF& box, const QString& s, qreal pixels, const QColor& c,
              const QColor& shadow)
{
    // The shadow goes first so that the text covers it. Moving the box keeps its width, so text()
    // shrinks both passes to the same size and the letters stay in step, 2 pixels right and 3
    // down.
    text(p, box.translated(2, 3), s, pixels, shadow);
    text(p, box, s, pixels, c);
}

void fill(QPainter& p, const QColor& c) { p.fillRect(0, 0, Width, Height, c); }

// Ten corners, 36 degrees apart, alternate between the outer and the inner radius. The first is at
// -90 degrees, which is straight up because y grows downwards: (centre.x, centre.y - outer). The
// second lies at -54 degrees on the inner radius. A positive `turn`, in degrees, leans the star
// clockwise.
QPainterPath starPath(QPointF centre, qreal outer, qreal inner, qreal turn = 0)
{
    QPainterPath path;
    for (int i = 0; i < 10; ++i) {
        const qreal r = (i % 2) ? inner : outer;
        const qreal a = qDegreesToRadians(-90.0 + turn + i * 36.0);
        const QPointF pt(centre.x() + r * qCos(a), centre.y() + r * qSin(a));
        if (i == 0)
            path.moveTo(pt);
        else
            path.lineTo(pt);
    }
    path.closeSubpath();
    return path;
}

// Leaves the painter with no pen and with `c` as its brush. Whatever is stroked afterwards must
// set its own pen, as text() does.
void star(QPainter& p, QPointF centre, qreal outer, const QColor& c, qreal turn = 0)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(starPath(centre, outer, outer * 0.45, turn));
}

// A row of marquee bulbs along a horizontal edge.
void bulbs(QPainter& p, qreal y, const QColor& a, const QColor& b, qreal r = 4, qreal step = 20)
{
    p.setPen(Qt::NoPen);
    int i = 0;
    // The first bulb sits half a step in, so a step of 20 gives centres at 10, 30, 50 and so on.
    // Bulb 0 takes colour `b` and bulb 1 takes `a`. Swapping the two colours between the top and
    // bottom rows therefore puts different colours above each other.
    for (qreal x = step / 2; x < Width; x += step, ++i) {
        p.setBrush(i % 2 ? a : b);
        p.drawEllipse(QPointF(x, y), r, r);
    }
}

// A payment card with its magnetic stripe, tilted, and a swipe arrow.
void swipeCard(QPainter& p, QPointF centre, qreal w, const QColor& body, const QColor& arrow)
{
    const qreal h = w * 0.63;
    p.save();
    // The card is drawn around the origin, so moving first and rotating second tilts it about its
    // own centre. The negative angle lifts the right-hand end.
    p.translate(centre);
    p.rotate(-8);
    p.setPen(QPen(colour::White, 3));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(-w / 2, -h / 2, w, h), 9, 9);
    p.setPen(Qt::NoPen);
    p.setBrush(colour::Ink);
    p.drawRect(QRectF(-w / 2 + 1.5, -h / 2 + h * 0.18, w - 3, h * 0.2));
    p.setBrush(colour::Yellow);
    p.drawRoundedRect(QRectF(-w / 2 + w * 0.1, h * 0.05, w * 0.18, h * 0.22), 3, 3);
    p.setBrush(colour::White);
    p.drawRoundedRect(QRectF(-w / 2 + w * 0.1, h * 0.32, w * 0.55, h * 0.07), 2, 2);
    p.restore();

    // Motion arrow underneath, pointing the way the card goes through the slot.
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(arrow);
    // The tilt lowers the card's left corner, and the 16 pixels leave room for that. With w = 120,
    // h / 2 is 37.8 and the corner comes to about 46 below the centre, while the shaft starts at
    // about 50. The arrow itself is drawn after the restore, so it stays level.
    const qreal y = centre.y() + h / 2 + 16;
    const qreal x0 = centre.x() - w / 2, x1 = centre.x() + w / 2;
    // The shaft ends at x1 - 14 and the head starts at x1 - 16, so they overlap by 2 pixels and
    // show no seam. For a card 120 wide centred on x = 160, the shaft runs from 100 to 206 and the
    // head from 204 to 224.
    p.drawRect(QRectF(x0, y - 4, x1 - x0 - 14, 8));
    QPolygonF head;
    head << QPointF(x1 - 16, y - 12) << QPointF(x1 + 4, y) << QPointF(x1 - 16, y + 12);
    p.drawPolygon(head);
    p.restore();
}

// A prize ticket with notched ends.
void ticket(QPainter& p, QPointF centre, qreal w, const QColor& body, qreal turn = 0)
{
    const qreal h = w * 0.5;
    p.save();
    p.translate(centre);
    p.rotate(turn);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(-w / 2, -h / 2, w, h), 3, 3);
    QPainterPath notches;
    notches.addEllipse(QPointF(-w / 2, 0), h * 0.2, h * 0.2);
    notches.addEllipse(QPointF(w / 2, 0), h * 0.2, h * 0.2);
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    // The half circles are subtracted from the shape instead of being painted over it, so whatever
    // background lies behind the ticket shows through the notches.
    p.drawPath(shape.subtracted(notches));
    p.setPen(QPen(colour::Ink, 1.5, Qt::DashLine));
    // The tear line must clear the notch. The notch radius is h * 0.2, a tenth of the width, and
    // the line stands at 0.26 of it: for w = 58 the notch reaches 5.8 pixels in and the line is at
    // about 15.
    p.drawLine(QPointF(-w / 2 + w * 0.26, -h / 2 + 3), QPointF(-w / 2 + w * 0.26, h / 2 - 3));
    p.setPen(Qt::NoPen);
    p.setBrush(colour::Ink);
    p.drawPath(starPath(QPointF(w * 0.12, 0), h * 0.3, h * 0.13));
    p.restore();
}

// Light rays spreading from a point, for the winning screens.
void rays(QPainter& p, QPointF centre, const QColor& c, int count = 16)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    const qreal r = 500;
    // Stepping by 2 fills every other wedge and leaves the background in between. With 16 wedges
    // of 22.5 degrees, eight are painted: 0 to 22.5, 45 to 67.5 and so on. An odd count would put
    // two painted wedges side by side where the circle closes.
    for (int i = 0; i < count; i += 2) {
        const qreal a0 = 2 * M_PI * i / count, a1 = 2 * M_PI * (i + 1) / count;
        QPolygonF wedge;
        wedge << centre << centre + QPointF(r * qCos(a0), r * qSin(a0))
              << centre + QPointF(r * qCos(a1), r * qSin(a1));
        p.drawPolygon(wedge);
    }
}

// The plain band a number is painted on, with a bright rule along each long edge just
// outside it. Drawn last, without antialiasing, so nothing else bleeds into it.
void numberBand(QPainter& p, const Band& b, const QColor& fill, const QColor& rule)
{
    p.save();
    // The save and restore around this bring antialiasing back for whatever is drawn next on the
    // same painter.
    p.setRenderHint(QPainter::Antialiasing, false);
    // The rules lie wholly outside the band, so its full height is left for the number. A band
    // with top 100 and height 40 gets rules on rows 97 to 99 and 140 to 142. Artwork near a band
    // has to allow for those 3 pixels.
    p.fillRect(b.left, b.top - 3, b.width, 3, rule);
    p.fillRect(b.left, b.top + b.height, b.width, 3, rule);
    p.fillRect(b.left, b.top, b.width, b.height, fill);
    p.restore();
}

// Finds the band of the picture's spot number `which`, counted from 0 in table order. The counter
// drops only on a matching picture, because && skips it otherwise: with which = 1 the first match
// compares 1 and lowers it to 0, and the second match is returned. The result refers into
// NumberSpots and is not a copy.
const Band& bandOf(std::string_view picture, int which = 0)
{
    for (const NumberSpot& s : NumberSpots)
        if (s.picture == picture && which-- == 0)
            return s.band;
    fail("no number spot for " + QString::fromLatin1(picture.data(), int(picture.size())));
}

// Both values are y positions, not a position and a height. A wider margin keeps a headline clear
// of corner stars: a star centred on x = 22 with radius 13 reaches 35, short of the margin of 44
// used beside it.
QRectF rows(qreal top, qreal bottom, qreal margin = 10)
{
    return QRectF(margin, top, Width - 2 * margin, bottom - top);
}

// ---- The pictures --------------------------------------------------------------

void drawMain(QPainter& p)
{
    fill(p, colour::Navy);
    bulbs(p, 8, colour::Yellow, colour::Magenta);
    bulbs(p, Height - 8, colour::Magenta, colour::Yellow);
    headline(p, rows(20, 70), "Swipe your card", 42, colour::Yellow, colour::Night);
    text(p, rows(70, 104), "to play", 32, colour::White);
    swipeCard(p, QPointF(160, 160), 120, colour::Magenta, colour::Cyan);
}

void drawCourtesyPlays(QPainter& p)
{
    fill(p, colour::Purple);
    rays(p, QPointF(160, 70), colour::Plum);
    star(p, QPointF(22, 28), 13, colour::Yellow, 10);
    star(p, QPointF(298, 28), 13, colour::Yellow, -10);
    headline(p, rows(4, 52, 44), "Courtesy plays", 36, colour::Yellow, colour::Night);
    text(p, rows(54, 88), "Swipe your card to start", 24, colour::White);
    text(p, rows(102, 142), "Free plays for you:", 26, colour::Cyan);
    numberBand(p, bandOf(CourtesyPlays), colour::Night, colour::Yellow);
}

void drawThankYou(QPainter& p)
{
    fill(p, colour::Green);
    star(p, QPointF(22, 36), 13, colour::Yellow, 12);
    star(p, QPointF(298, 36), 13, colour::Yellow, -12);
    headline(p, rows(4, 66, 44), "Thank you!", 50, colour::White, colour::DeepGreen);
    text(p, rows(68, 96), "Enjoy your game", 22, colour::Yellow);
    text(p, rows(100, 144), "You have", 36, colour::White);
    numberBand(p, bandOf(ThankYouYouHave), colour::DeepGreen, colour::Yellow);
}

void drawAddMore(QPainter& p)
{
    fill(p, colour::Red);
    headline(p, rows(6, 56), "Add more money", 40, colour::White, colour::DeepRed);
    text(p, rows(58, 88), "Not enough for a play", 24, colour::Yellow);
    text(p, rows(102, 144), "You have", 34, colour::White);
    numberBand(p, bandOf(AddMoreYouHave), colour::DeepRed, colour::Yellow);
}

void drawCardNotValid(QPainter& p)
{
    fill(p, colour::Red);
    const QPointF c(160, 80);
    // A pen is centred on its outline, so this ring covers radii 50 to 62. The arms of the cross
    // end about 37 from the centre, and their round caps add 8, which leaves about 5 pixels before
    // the ring.
    p.setPen(QPen(colour::White, 12));
    p.setBrush(colour::DeepRed);
    p.drawEllipse(c, 56, 56);
    p.setPen(QPen(colour::White, 16, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c + QPointF(-26, -26), c + QPointF(26, 26));
    p.drawLine(c + QPointF(26, -26), c + QPointF(-26, 26));
    headline(p, rows(146, 196), "Card not valid", 42, colour::White, colour::DeepRed);
    text(p, rows(198, 232), "Please see staff", 26, colour::Yellow);
}

void drawCheckBalance(QPainter& p)
{
    fill(p, colour::Navy);
    bulbs(p, 8, colour::Cyan, colour::Yellow);
    headline(p, rows(18, 66), "Swipe card", 46, colour::Yellow, colour::Night);
    text(p, rows(66, 100), "to check your balance", 28, colour::White);
    swipeCard(p, QPointF(160, 160), 116, colour::Cyan, colour::Yellow);
}

void drawCongrats(QPainter& p)
{
    fill(p, colour::Purple);
    rays(p, QPointF(160, 140), colour::Magenta);
    headline(p, rows(2, 54), "Congratulations!", 40, colour::Yellow, colour::Night);
    headline(p, rows(54, 100), "You won", 36, colour::White, colour::Night);
    ticket(p, QPointF(46, 206), 58, colour::Yellow, -12);
    ticket(p, QPointF(274, 206), 58, colour::Yellow, 12);
    headline(p, QRectF(80, 178, 160, 56), "TICKETS", 40, colour::Yellow, colour::Night);
    numberBand(p, bandOf(CongratulationsYouWon), colour::Cream, colour::Yellow);
}

void drawTicketsDisabled(QPainter& p)
{
    fill(p, colour::Rust);
    headline(p, rows(4, 52), "E-tickets disabled", 34, colour::Yellow, colour::Night);
    text(p, rows(56, 98), "Tickets won:", 30, colour::White);
    text(p, rows(180, 232), "Please see staff", 32, colour::White);
    numberBand(p, bandOf(TicketsDisabled), colour::Cream, colour::Yellow);
}

void drawFreePlay(QPainter& p)
{
    fill(p, colour::Green);
    // lighter(170) multiplies the colour's brightness by 1.7, from 46 to about 78. That is still
    // below the 140 of the green behind it, so the rays read as darker streaks.
    rays(p, QPointF(160, 80), colour::DeepGreen.lighter(170));
    bulbs(p, 8, colour::Yellow, colour::White);
    bulbs(p, Height - 8, colour::White, colour::Yellow);
    star(p, QPointF(26, 64), 14, colour::Yellow, 8);
    star(p, QPointF(294, 64), 14, colour::Yellow, -8);
    headline(p, rows(22, 108, 50), "FREE PLAY", 60, colour::Yellow, colour::DeepGreen);
    headline(p, rows(110, 150), "Swipe any card", 34, colour::White, colour::DeepGreen);
    swipeCard(p, QPointF(160, 186), 70, colour::Magenta, colour::Yellow);
}

void drawNotConnected(QPainter& p)
{
    fill(p, colour::Slate);
    // Wireless arcs, crossed out.
    const QPointF c(160, 112);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(colour::Grey, 11, Qt::SolidLine, Qt::RoundCap));
    // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. Starting at 45
    // and spanning 90 gives the quarter that faces up. The radii are 28 apart and the pen is 11
    // wide, so 17 pixels stay open between arcs.
    for (int r : {30, 58, 86})
        p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(colour::Grey);
    p.drawEllipse(c + QPointF(0, -6), 9, 9);
    p.setPen(QPen(colour::Red, 12, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(112, 20), QPointF(208, 112));
    headline(p, rows(132, 182), "Not connected", 42, colour::White, colour::Night);
    text(p, rows(186, 222), "Retrying \u2014 please wait", 24, colour::Cyan);
}

void drawOutOfService(QPainter& p)
{
    fill(p, colour::Ink);
    // Hazard stripes top and bottom.
    for (int band : {0, Height - 30}) {
        p.save();
        // Keeps the stripes inside their own band. The restore at the end of each round lifts the
        // clip, without which the second band and the red middle would not be painted.
        p.setClipRect(0, band, Width, 30);
        p.fillRect(0, band, Width, 30, colour::Yellow);
        p.setPen(Qt::NoPen);
        p.setBrush(colour::Ink);
        // Stripes 16 wide repeat every 32, so yellow and black are equally broad. Each leans 30
        // pixels to the right over the height of 30, and starting at -40 lets leaning stripes fill
        // the left corner too.
        for (int x = -40; x < Width + 40; x += 32) {
            QPolygonF s;
            s << QPointF(x, band + 30) << QPointF(x + 16, band + 30) << QPointF(x + 46, band)
              << QPointF(x + 30, band);
            p.drawPolygon(s);
        }
        p.restore();
    }
    p.fillRect(0, 30, Width, Height - 60, colour::Red);
    headline(p, rows(40, 110), "Out of order", 52, colour::White, colour::DeepRed);
    text(p, rows(116, 150), "Sorry!", 30, colour::Yellow);
    text(p, rows(150, 200), "Please try another game", 24, colour::White);
}

void drawPleaseWait(QPainter& p)
{
    fill(p, colour::Navy);
    const QPointF c(160, 86);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 12; ++i) {
        const qreal a = qDegreesToRadians(-90.0 + i * 30.0);
        QColor dot = colour::Cyan;
        // Multiplying before the integer division spreads the steps evenly and lands exactly on
        // the limit: dot 0 gets 40, dot 5 gets 137 and dot 11 gets 255. The dots also grow
        // clockwise from the top, from radius 5 to 11.6, and with neighbours about 26 pixels apart
        // they do not touch.
        dot.setAlpha(40 + i * 215 / 11);
        p.setBrush(dot);
        p.drawEllipse(c + QPointF(50 * qCos(a), 50 * qSin(a)), 5 + i * 0.6, 5 + i * 0.6);
    }
    headline(p, rows(148, 200), "Please wait", 46, colour::White, colour::Night);
    text(p, rows(200, 232), "One moment\u2026", 24, colour::Yellow);
}

void drawSwipeToCollect(QPainter& p)
{
    fill(p, colour::Purple);
    headline(p, rows(4, 48), "Swipe your card", 38, colour::Yellow, colour::Night);
    text(p, rows(48, 82), "to collect your tickets", 28, colour::White);
    ticket(p, QPointF(90, 100), 44, colour::Yellow, -10);
    ticket(p, QPointF(160, 98), 44, colour::Magenta, 0);
    ticket(p, QPointF(230, 100), 44, colour::Cyan, 10);
    text(p, rows(118, 148), "Tickets waiting:", 24, colour::Cyan);
    bulbs(p, 224, colour::Yellow, colour::Magenta, 5, 24);
    numberBand(p, bandOf(SwipeCardToCollectPrizeTickets), colour::Cream, colour::Yellow);
}

void drawYouHave(QPainter& p)
{
    fill(p, colour::Navy);
    text(p, rows(2, 34), "Balance", 28, colour::Yellow);
    text(p, rows(106, 131), "E-tickets", 24, colour::Yellow);
    star(p, QPointF(30, 220), 12, colour::Yellow, 10);
    star(p, QPointF(290, 220), 12, colour::Yellow, -10);
    text(p, rows(202, 238, 50), "Have fun!", 28, colour::White);
    // This picture has two number spots, picked by their order in NumberSpots. Spot 0 is drawn
    // last, so it wins wherever the two bands or their rules meet.
    numberBand(p, bandOf(YouHaveBalanceScreen, 1), colour::Night, colour::Cyan);
    numberBand(p, bandOf(YouHaveBalanceScreen, 0), colour::Cream, colour::Cyan);
}

using Drawer = std::function<void(QPainter&)>;

// The table is built on the first call and shared afterwards. A name in All without an entry here
// makes main stop, so a new picture needs both its drawing function and a line in this table.
const QHash<QString, Drawer>& drawers()
{
    static const QHash<QString, Drawer> table = {
        {QString::fromLatin1(CardReaderBackgroundMain), drawMain},
        {QString::fromLatin1(CourtesyPlays), drawCourtesyPlays},
        {QString::fromLatin1(AddMoreYouHave), drawAddMore},
        {QString::fromLatin1(CardNotValid), drawCardNotValid},
        {QString::fromLatin1(SwipeCardToCheckYourBalance), drawCheckBalance},
        {QString::fromLatin1(CongratulationsYouWon), drawCongrats},
        {QString::fromLatin1(TicketsDisabled), drawTicketsDisabled},
        {QString::fromLatin1(FreePlay), drawFreePlay},
        {QString::fromLatin1(NotConnected), drawNotConnected},
        {QString::fromLatin1(OutOfService), drawOutOfService},
        {QString::fromLatin1(PleaseWait), drawPleaseWait},
        {QString::fromLatin1(SwipeCardToCollectPrizeTickets), drawSwipeToCollect},
        {QString::fromLatin1(ThankYouYouHave), drawThankYou},
        {QString::fromLatin1(YouHaveBalanceScreen), drawYouHave},
    };
    return table;
}

// Store with an exact palette when the picture has few enough colours; otherwise as
// plain RGB. Either way the pixels are kept exactly, so the _180 file stays the
// upright one turned.
QImage compact(const QImage& picture)
{
    QList<QRgb> palette;
    QHash<QRgb, int> index;
    for (int y = 0; y < picture.height(); ++y) {
        // Reading a row as QRgb is right only for 32-bit pixels, which is what render() delivers.
        const QRgb* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            if (!index.contains(line[x])) {
                // Reached on the 257th different colour, since an 8-bit index can address only
                // 256. A picture with exactly 256 colours still gets a palette.
                if (palette.size() == 256)
                    return picture.convertToFormat(QImage::Format_RGB888);
                // The index is taken before the append, so it equals the place the colour is about
                // to get in the palette. Colours are numbered in the order they are met, row by
                // row, which keeps the result repeatable.
                index.insert(line[x], int(palette.size()));
                palette.append(line[x]);
            }
        }
    }
    QImage out(picture.size(), QImage::Format_Indexed8);
    out.setColorTable(palette);
    // By now the first pass has entered each colour of the picture, so the lookup always finds
    // one, and the index is at most 255 and fits a uchar.
    for (int y = 0; y < picture.height(); ++y) {
        const QRgb* in = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        uchar* o = out.scanLine(y);
        for (int x = 0; x < picture.width(); ++x)
            o[x] = uchar(index.value(in[x]));
    }
    return out;
}

QImage render(std::string_view name)
{
    QImage image(Width, Height, QImage::Format_RGB32);
    // A QImage made from a size alone has undefined pixels, so it is filled before anything is
    // drawn.
    image.fill(colour::Ink);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The name must be in the table: value() would give an empty function for an unknown one, and
    // calling that throws. main checks this beforehand.
    drawers().value(QString::fromLatin1(name))(p);
    // The painter has to let go of the image before the image is returned.
    p.end();
    return image;
}

void save(const QImage& image, const QString& path)
{
    QImageWriter writer(path, "png");
    writer.setQuality(0);  // smallest file; PNG stays lossless
    if (!writer.write(image))
        fail("cannot write " + path + ": " + writer.errorString());
}

// ---- Contact sheet ---------------------------------------------------------------

QString sampleFor(const NumberSpot& s)
{
    // Tested before the ink, so the courtesy picture shows a whole number whatever colour its spot
    // uses. The samples appear only on the contact sheet, not in the saved pictures.
    if (s.picture == CourtesyPlays)
        return "3";
    if (s.ink == Ink::White)
        return s.picture == AddMoreYouHave ? "0.75" : "1234.50";
    return s.picture == SwipeCardToCollectPrizeTickets ? "75" : "1340";
}

// Paints a number the way the reader's canvas does: a bold text shape centred on its
// anchor, baseline on the anchor, turned half a turn for a reader mounted upside down.
void paintNumber(QPainter& p, const NumberSpot& s, const QString& value, bool turned)
{
    QFont f = boldFont(s.size);
    QPainterPath path;
    // Starting half the text's width to the left, with the baseline at y = 0, makes the origin the
    // anchor. Translating and then rotating therefore swings the number about the middle of its
    // baseline.
    path.addText(-QFontMetricsF(f).horizontalAdvance(value) / 2, 0, f, value);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (turned) {
        p.translate(s.x180, s.y180);
        // This comes to about 179.9987 degrees. Over 100 pixels the difference from an exact half
        // turn is about 0.002 pixel.
        p.rotate(qRadiansToDegrees(3.14157));
    } else {
        p.translate(s.x, s.y);
    }
    p.fillPath(path, s.ink == Ink::White ? Qt::white : Qt::black);
    p.restore();
}

QImage contactSheet(const QHash<QString, QImage>& upright)
{
    const int gap = 12, caption = 22, perRow = 2;
    const int cellW = 2 * Width + gap, cellH = caption + Height;
    // Rounds up so that an odd picture at the end gets a row of its own: 5 pictures give (5 + 1) /
    // 2 = 3 rows.
    const int rowsCount = int((All.size() + perRow - 1) / perRow);
    QImage sheet(gap + perRow * (cellW + 2 * gap), gap + rowsCount * (cellH + gap),
                 QImage::Format_RGB32);
    sheet.fill(QColor(0x60, 0x60, 0x60));
    QPainter p(&sheet);
    p.setRenderHint(QPainter::TextAntialiasing);
    for (size_t i = 0; i < All.size(); ++i) {
        const QString name = QString::fromLatin1(All[i]);
        const int x0 = gap + int(i % perRow) * (cellW + 2 * gap);
        const int y0 = gap + int(i / perRow) * (cellH + gap);
        p.setPen(Qt::white);
        p.setFont(boldFont(16));
        p.drawText(QRect(x0, y0, cellW, caption), Qt::AlignLeft | Qt::AlignVCenter,
                   name + "   |   " + name + QString::fromLatin1(RotatedSuffix));
        for (bool turned : {false, true}) {
            // Mirroring both ways equals a turn by 180 degrees. The picture is turned before the
            // numbers go on, because the x180 and y180 anchors are positions in the turned
            // picture. `shown` detaches when it is painted on, so the images in `upright` stay
            // without numbers.
            QImage shown = turned ? upright[name].mirrored(true, true) : upright[name];
            QPainter over(&shown);
            for (const NumberSpot& s : NumberSpots)
                if (s.picture == All[i])
                    paintNumber(over, s, sampleFor(s), turned);
            over.end();
            p.drawImage(x0 + (turned ? Width + gap : 0), y0 + caption, shown);
        }
    }
    return sheet;
}

}  // namespace

int main(int argc, char** argv)
{
    // Must happen before the application object is made, which reads the variable. It lets the
    // tool run without a display, and a platform chosen in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    const QStringList args = app.arguments().mid(1);
    QString outDir, sheetPath;
    for (int i = 0; i < args.size(); ++i) {
        // A trailing --sheet without a file, an unknown option or a second folder falls through to
        // the usage message. If --sheet is given twice, the last file counts.
        if (args[i] == "--sheet" && i + 1 < args.size())
            sheetPath = args[++i];
        else if (outDir.isEmpty() && !args[i].startsWith("--"))
            outDir = args[i];
        else
            fail("usage: pellindrow-make-pictures <output-folder> [--sheet <file.png>]");
    }
    if (outDir.isEmpty())
        fail("usage: pellindrow-make-pictures <output-folder> [--sheet <file.png>]");
    if (!QDir().mkpath(outDir))
        fail("cannot create " + outDir);

    requireFont();

    QHash<QString, QImage> upright;
    for (std::string_view n : All) {
        const QString name = QString::fromLatin1(n);
        if (!drawers().contains(name))
            fail("no drawing for " + name);
        const QImage picture = compact(render(n));
        // The sheet keeps the 32-bit rendering, not the compacted one, because QPainter cannot
        // paint on an indexed image.
        upright.insert(name, render(n));
        save(picture, QDir(outDir).filePath(name + ".png"));
        save(picture.mirrored(true, true),
             QDir(outDir).filePath(name + QString::fromLatin1(RotatedSuffix) + ".png"));
        std::printf("%s\n", qPrintable(name));
    }

    if (!sheetPath.isEmpty()) {
        save(contactSheet(upright), sheetPath);
        std::printf("contact sheet: %s\n", qPrintable(QFileInfo(sheetPath).absoluteFilePath()));
    }
    return 0;
}
