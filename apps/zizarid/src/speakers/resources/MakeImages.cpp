// Draws the application's interface images (slider parts, pop-up parts, row buttons, speaker icons)
// into a folder as PNG files: `zizarid_make_images FOLDER [RECEIVER_FOLDER]`, the receiving
// application's into the second. The images are drawn here, from
// shapes and the named colours, so the repository holds their source; scripts/make-images reruns it.

#include "dizevozov/SVColors.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <functional>
#include <tuple>

namespace {

// The folder image() writes into. main sets it before the first drawing and points it at the
// second folder for the receiver's images.
QString gFolder;
// Images saved to the current folder so far; main sets it back to 0 when it changes folders.
int gWritten = 0;

using Draw = std::function<void(QPainter &, const QRectF &)>;

/// Draws one image of the given size in points; `scale` pixels a point (1 or 2).
void image(const QString &name, QSize size, const Draw &draw)
{
    // The size is used as the pixel size, so a {14, 14} knob becomes a PNG of 14 by 14 pixels.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared before anything is painted with
    // transparency.
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is saved: a paint device should not be
        // read while a painter is active on it.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        draw(painter, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    const QString path = QDir(gFolder).filePath(name + QStringLiteral(".png"));
    // One failed write ends the whole run with status 1. Images saved before it stay in the
    // folder, so the set may be incomplete.
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    ++gWritten;
}

// The colour comes in by value, so the caller's own is not changed.
QColor withAlpha(QColor color, int alpha)
{
    color.setAlpha(alpha);
    return color;
}

// ---- Slider parts: a 4-point track with round ends, the filled part in the accent colour, a
// round white knob.

constexpr int kTrack = 4;
constexpr int kKnob = 14;

const QColor kTrackColor(175, 196, 203);
const QColor kTrackDisabled(214, 226, 230);
const QColor kFillDisabled(150, 186, 204);

// File names are joined from prefix, variant and part, as in "htrack_fill_disabled_leftcap". One
// call writes ten images: a minimum cap and a middle for four variants, and a maximum cap for the
// two that are not fills.
void trackParts(bool horizontal, const QString &prefix, const QString &minCap, const QString &maxCap,
                const QString &repeat)
{
    struct Variant {
        QString infix;
        QColor color;
    };
    const Variant variants[] = {
        {QString(), kTrackColor},
        {QStringLiteral("disabled_"), kTrackDisabled},
        {QStringLiteral("fill_"), SVColorAccentLightMode()},
        {QStringLiteral("fill_disabled_"), kFillDisabled},
    };
    // A cap is half the track's thickness long, 2 by 4 for a horizontal track, and so holds
    // exactly half of the 4-point circle drawn into it. The middle is one point long and meant for
    // repeating.
    const QSize cap = horizontal ? QSize(kTrack / 2, kTrack) : QSize(kTrack, kTrack / 2);
    const QSize middle = horizontal ? QSize(1, kTrack) : QSize(kTrack, 1);
    for (const Variant &variant : variants) {
        // The variant's name decides this, so a new fill variant must also start with "fill" or it
        // will get a maximum cap.
        const bool fill = variant.infix.startsWith(QStringLiteral("fill"));
        // The minimum-end cap: half a circle on the left (or bottom).
        image(prefix + variant.infix + minCap, cap, [&](QPainter &p, const QRectF &r) {
            p.setPen(Qt::NoPen);
            p.setBrush(variant.color);
            // The whole circle is drawn and the canvas cuts it. Horizontally the left 2 of 4
            // points remain; vertically the circle starts at y = -2, so its lower half remains.
            p.drawEllipse(horizontal ? QRectF(0, 0, kTrack, kTrack) : QRectF(0, -kTrack / 2.0, kTrack, kTrack));
        });
        image(prefix + variant.infix + repeat, middle,
              [&](QPainter &p, const QRectF &r) { p.fillRect(r, variant.color); });
        if (fill)
            continue; // the fill ends under the knob: it has no maximum cap
        image(prefix + variant.infix + maxCap, cap, [&](QPainter &p, const QRectF &r) {
            p.setPen(Qt::NoPen);
            p.setBrush(variant.color);
            // The mirror of the minimum cap: starting at x = -2 leaves the right half, and
            // starting at y = 0 on a canvas 2 high leaves the upper half.
            p.drawEllipse(horizontal ? QRectF(-kTrack / 2.0, 0, kTrack, kTrack) : QRectF(0, 0, kTrack, kTrack));
        });
    }
}

// Runs once for each folder, since both applications use the same slider parts.
void sliderImages()
{
    // Returns a drawing function. The inner lambda copies the two colours because it outlives the
    // parameters of this call.
    const auto knob = [](QColor face, QColor rim) {
        return [=](QPainter &p, const QRectF &r) {
            // A faint shadow below, then the face with a thin rim.
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, 40));
            // On the 14-point canvas the shadow spans y 2 to 14 and the face y 1 to 12, so the
            // shadow shows mainly below the face. It must be drawn first or it would darken the
            // face.
            p.drawEllipse(r.adjusted(1, 2, -1, 0));
            p.setBrush(face);
            p.setPen(QPen(rim, 1));
            p.drawEllipse(r.adjusted(1.5, 1, -1.5, -2));
        };
    };
    image(QStringLiteral("sliderknob"), {kKnob, kKnob}, knob(Qt::white, kTrackColor));
    image(QStringLiteral("sliderknob_pressed"), {kKnob, kKnob}, knob(QColor(229, 229, 229), SVColorAccentLightMode()));
    image(QStringLiteral("sliderknob_disabled"), {kKnob, kKnob}, knob(QColor(244, 248, 249), kTrackDisabled));
    trackParts(true, QStringLiteral("htrack_"), QStringLiteral("leftcap"), QStringLiteral("rightcap"),
               QStringLiteral("repeat-x"));
    trackParts(false, QStringLiteral("vtrack_"), QStringLiteral("bottomcap"), QStringLiteral("topcap"),
               QStringLiteral("repeat-y"));
}

// ---- Three-part pop-ups: rounded ends, a flat middle; the source pop-up also has a highlighted
// form (the drop target) with a white border, and the small pop-up's right cap carries the arrow.

void threePart(const QString &prefix, int height, int capWidth, QColor fill, QColor border, bool arrow)
{
    // Draws the complete rounded shape into the given frame. The three images differ only in how
    // they shift that frame against their canvas, which keeps border and fill aligned where they
    // meet.
    const auto body = [=](QPainter &p, const QRectF &frame) {
        // Almost half the height, so the ends are nearly semicircles: 8 for a height of 18, where
        // the inset frame is 17 high.
        const double radius = height / 2.0 - 1;
        QPainterPath path;
        path.addRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        p.setPen(border.alpha() ? QPen(border, 1) : Qt::NoPen);
        p.setBrush(fill);
        p.drawPath(path);
    };
    // The caps are halves of one rounded shape twice their width.
    image(prefix + QStringLiteral("leftcap"), {capWidth, height}, [&](QPainter &p, const QRectF &r) {
        body(p, QRectF(0, 0, capWidth * 2, height));
    });
    image(prefix + QStringLiteral("repeat-x"), {1, height}, [&](QPainter &p, const QRectF &r) {
        // The frame reaches one height beyond the canvas on either side. For a height of 18 it
        // runs from -18 to 19, so the single column at 0 lies in the flat part and takes only the
        // top and bottom border.
        body(p, QRectF(-height, 0, height * 2 + 1, height));
    });
    image(prefix + QStringLiteral("rightcap"), {capWidth, height}, [&](QPainter &p, const QRectF &r) {
        // With a cap 18 wide the shape starts at x = -18, so the canvas shows its right half.
        body(p, QRectF(-capWidth, 0, capWidth * 2, height));
        if (arrow) {
            // A small downward triangle: the list opens below.
            const double cx = capWidth - 9, cy = height / 2.0;
            // The triangle is centred 9 points from the cap's right edge. For a cap 18 wide and 18
            // high it spans x 5.5 to 12.5 with its tip at y 11.5.
            QPainterPath triangle;
            triangle.moveTo(cx - 3.5, cy - 1.5);
            triangle.lineTo(cx + 3.5, cy - 1.5);
            triangle.lineTo(cx, cy + 2.5);
            triangle.closeSubpath();
            // body() leaves the border pen set, which would outline the arrow.
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawPath(triangle);
        }
    });
}

void popupImages()
{
    // In Qt, darker(130) divides the colour's brightness by 1.3. The pressed forms apply
    // darker(140) on top, about 1.8 in total, and are opaque, while the normal ones let some
    // background through.
    const QColor dark = SVColorAccentLightMode().darker(130);
    threePart(QStringLiteral("sv_popup_"), 18, 18, withAlpha(dark, 220), QColor(255, 255, 255, 60), true);
    threePart(QStringLiteral("sv_popup_pressed_"), 18, 18, dark.darker(140), QColor(255, 255, 255, 60), true);
    threePart(QStringLiteral("sv_popup_src_"), 32, 20, withAlpha(dark, 200), QColor(255, 255, 255, 50), true);
    threePart(QStringLiteral("sv_popup_src_pressed_"), 32, 20, dark.darker(140), QColor(255, 255, 255, 50), true);
    // The only source pop-up form without an arrow.
    threePart(QStringLiteral("sv_popup_src_highlighted_"), 32, 20, SVColorAccentDarkMode(), Qt::white, false);
}

// ---- Row buttons: 24-point round buttons on the row's light background.

constexpr int kButton = 24;

/// A round button face; pressed ones are darker.
void face(QPainter &p, const QRectF &r, QColor fill, QColor rim)
{
    // On a 24-point button the circle is 21 across and the pen adds 0.75 outside it, which leaves
    // 0.75 free to the canvas edge, so the rim is not cut.
    p.setPen(QPen(rim, 1.5));
    p.setBrush(fill);
    p.drawEllipse(r.adjusted(1.5, 1.5, -1.5, -1.5));
}

/// The transmit glyph: a dot with two arcs each side, sound going out.
void transmitGlyph(QPainter &p, const QRectF &r, QColor color)
{
    // The glyph has fixed dimensions and takes only its centre from the rectangle, so it is
    // equally large on a 24-point button and on the 32-point application icon.
    const QPointF c = r.center();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(c, 2.2, 2.2);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    for (double radius : {5.0, 8.0}) {
        const QRectF arc(c.x() - radius, c.y() - radius, radius * 2, radius * 2);
        // Qt measures arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // This arc runs from -40 to 40 degrees, on the right; the next runs from 140 to 220, on
        // the left.
        p.drawArc(arc, -40 * 16, 80 * 16);
        p.drawArc(arc, 140 * 16, 80 * 16);
    }
}

/// A warning triangle with an exclamation mark.
void warningGlyph(QPainter &p, const QRectF &r, QColor fill)
{
    // The insets fit the rectangle the error buttons pass, x 2 to 22 and y 2 to 23: the tip is at
    // (12, 5) and the base runs from 4.5 to 19.5 at y 19, just inside the round face.
    QPainterPath triangle;
    triangle.moveTo(r.center().x(), r.top() + 3);
    triangle.lineTo(r.right() - 2.5, r.bottom() - 4);
    triangle.lineTo(r.left() + 2.5, r.bottom() - 4);
    triangle.closeSubpath();
    p.setPen(QPen(fill.darker(130), 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fill);
    p.drawPath(triangle);
    // The mark needs round caps: the point below the stroke is painted as a dot as wide as the
    // pen. In the error button the stroke runs from y 11 to 13 and the dot sits at 16.5.
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(r.center().x(), r.top() + 9), QPointF(r.center().x(), r.bottom() - 10));
    p.drawPoint(QPointF(r.center().x(), r.bottom() - 6.5));
}

/// A loudspeaker seen from the side: a box and a cone, facing right.
QPainterPath speakerShape(const QRectF &r)
{
    // The box takes the middle 30% of the height, and the cone widens to 80% of it at 60% of the
    // width. The rest of the width stays empty for waves or a cross.
    QPainterPath path;
    const double h = r.height();
    path.moveTo(r.left(), r.top() + h * 0.35);
    path.lineTo(r.left() + r.width() * 0.28, r.top() + h * 0.35);
    path.lineTo(r.left() + r.width() * 0.6, r.top() + h * 0.1);
    path.lineTo(r.left() + r.width() * 0.6, r.bottom() - h * 0.1);
    path.lineTo(r.left() + r.width() * 0.28, r.bottom() - h * 0.35);
    path.lineTo(r.left(), r.bottom() - h * 0.35);
    path.closeSubpath();
    return path;
}

void volumeGlyph(QPainter &p, const QRectF &r, QColor color, bool muted)
{
    const QRectF glyph = r.adjusted(4, 5, -4, -5);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(speakerShape(QRectF(glyph.left(), glyph.top(), glyph.width() * 0.9, glyph.height())));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    // The arcs are centred just right of the cone. On the 20-point canvas the glyph starts at 4
    // and is 12 wide, so the cone ends near 10.5 and the arcs' centre is near 11.4.
    const double x = glyph.left() + glyph.width() * 0.62;
    const double cy = glyph.center().y();
    if (muted) {
        const double s = 3;
        // Places the cross against the glyph's right edge: there the centre is (13, 10) and the
        // strokes reach 3 points each way, from x 10 to 16.
        const QPointF m(glyph.right() - s, cy);
        p.drawLine(m + QPointF(-s, -s), m + QPointF(s, s));
        p.drawLine(m + QPointF(-s, s), m + QPointF(s, -s));
    } else {
        for (double radius : {3.0, 6.0})
            p.drawArc(QRectF(x - radius, cy - radius, radius * 2, radius * 2), -45 * 16, 90 * 16);
    }
}

/// The effects glyph: three small faders at different heights.
void effectsGlyph(QPainter &p, const QRectF &r, QColor line, QColor knob)
{
    // Shares of the fader's length, counted from the bottom. On the 24-point-high button the lines
    // run from y 5 to 19, so 0.7 puts a knob at 19 - 14 * 0.7 = 9.2.
    const double levels[] = {0.35, 0.7, 0.5};
    const double top = r.top() + 5, bottom = r.bottom() - 5;
    for (int i = 0; i < 3; ++i) {
        const double x = r.left() + r.width() * (0.3 + 0.2 * i);
        p.setPen(QPen(line, 1.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(x, top), QPointF(x, bottom));
        const double y = bottom - (bottom - top) * levels[i];
        // The knob is painted after its line so that it covers it; the next pass of the loop sets
        // the pen again.
        p.setPen(Qt::NoPen);
        p.setBrush(knob);
        p.drawRoundedRect(QRectF(x - 2.5, y - 1.5, 5, 3), 1, 1);
    }
}

/// The rows' transmit and mute buttons, under the prefix of each application ("sv_", "svs_").
void rowButtonImages(const QString &prefix)
{
    const QColor rim = SVColorSpeakerDivider();
    const QColor accent = SVColorAccentLightMode();
    const QColor pressedFill = QColor(229, 229, 229);
    const QColor idleGlyph(84, 110, 122);
    const QColor amber(232, 150, 28);
    const QSize size(kButton, kButton);

    // Capturing by reference works here because image() runs the drawing before it returns and
    // does not keep it.
    image(prefix + QStringLiteral("transmit_btn"), size, [&](QPainter &p, const QRectF &r) {
        face(p, r, Qt::white, rim);
        transmitGlyph(p, r, idleGlyph);
    });
    image(prefix + QStringLiteral("transmit_btn_pressed"), size, [&](QPainter &p, const QRectF &r) {
        face(p, r, pressedFill, rim.darker(120));
        transmitGlyph(p, r, idleGlyph.darker(130));
    });
    image(prefix + QStringLiteral("transmit_btn_on"), size, [&](QPainter &p, const QRectF &r) {
        face(p, r, accent, accent.darker(120));
        transmitGlyph(p, r, Qt::white);
    });
    image(prefix + QStringLiteral("transmit_btn_on_pressed"), size, [&](QPainter &p, const QRectF &r) {
        face(p, r, accent.darker(130), accent.darker(150));
        transmitGlyph(p, r, pressedFill);
    });
    // The error form keeps the white face and shows the state through an amber rim and the
    // triangle, which replaces the transmit glyph.
    image(prefix + QStringLiteral("transmit_btn_error"), size, [&](QPainter &p, const QRectF &r) {
        face(p, r, Qt::white, amber);
        warningGlyph(p, r.adjusted(2, 2, -2, -1), amber);
    });
    image(prefix + QStringLiteral("transmit_btn_error_pressed"), size, [&](QPainter &p, const QRectF &r) {
        face(p, r, pressedFill, amber.darker(120));
        warningGlyph(p, r.adjusted(2, 2, -2, -1), amber.darker(120));
    });

    // The mute button is a bare glyph on the row (no face), as the slider beside it.
    const QSize small(20, 20);
    // The "vol_unmute" images show the speaker with waves, in the idle colour; the "vol_mute"
    // images show it crossed out, in the accent colour.
    image(prefix + QStringLiteral("vol_unmute"), small,
          [&](QPainter &p, const QRectF &r) { volumeGlyph(p, r, idleGlyph, false); });
    image(prefix + QStringLiteral("vol_unmute_pressed"), small,
          [&](QPainter &p, const QRectF &r) { volumeGlyph(p, r, idleGlyph.darker(160), false); });
    image(prefix + QStringLiteral("vol_mute"), small,
          [&](QPainter &p, const QRectF &r) { volumeGlyph(p, r, accent, true); });
    image(prefix + QStringLiteral("vol_mute_pressed"), small,
          [&](QPainter &p, const QRectF &r) { volumeGlyph(p, r, accent.darker(150), true); });
}

void buttonImages()
{
    rowButtonImages(QStringLiteral("sv_"));
    const QColor accent = SVColorAccentLightMode();
    // The effects button sits on the window's blue: off is an outline, on is lit.
    const QSize fx(28, 24);
    const QColor lit = SVColorAccentDarkMode();
    // The outer lambda may capture by reference, but the one it returns must copy: its four
    // colours are parameters that are gone once fxButton returns.
    const auto fxButton = [&](QColor fill, QColor border, QColor line, QColor knob) {
        return [=](QPainter &p, const QRectF &r) {
            p.setPen(QPen(border, 1));
            p.setBrush(fill);
            p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
            effectsGlyph(p, r, line, knob);
        };
    };
    // An alpha of 150 out of 255 is about 59% opaque.
    const QColor white60(255, 255, 255, 150);
    image(QStringLiteral("sv_fx_off"), fx, fxButton(Qt::transparent, white60, white60, Qt::white));
    image(QStringLiteral("sv_fx_off_pressed"), fx,
          fxButton(QColor(0, 0, 0, 60), white60, white60, QColor(229, 229, 229)));
    image(QStringLiteral("sv_fx_on"), fx, fxButton(Qt::white, Qt::white, accent, lit));
    image(QStringLiteral("sv_fx_on_pressed"), fx, fxButton(QColor(229, 229, 229), QColor(229, 229, 229),
                                                           accent.darker(130), lit.darker(130)));
}

// ---- Speaker icons: 32-point line drawings in one colour, one per kind of device.

constexpr int kIcon = 32;
const QColor kIconColor(38, 72, 88);

// The shared pen keeps the icons in one line style. Its round caps also turn a drawn point into a
// visible dot.
QPen iconPen(double width = 1.8)
{
    return QPen(kIconColor, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Leaves the icon pen and an empty brush set, which the icons that add to a monitor can draw on
// with. For a screen ending at y 23 the foot lies at 27.5, so a screen needs about 5.5 free points
// below it.
void monitor(QPainter &p, const QRectF &screen)
{
    p.setPen(iconPen());
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(screen, 2, 2);
    const double cx = screen.center().x();
    p.drawLine(QPointF(cx, screen.bottom()), QPointF(cx, screen.bottom() + 4));
    p.drawLine(QPointF(cx - 6, screen.bottom() + 4.5), QPointF(cx + 6, screen.bottom() + 4.5));
}

void boxSpeaker(QPainter &p, const QRectF &box)
{
    p.setPen(iconPen());
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box, 3, 3);
    const double cx = box.center().x();
    // Both cones are sized from the box's width, so they fit narrow boxes too: a width of 14 gives
    // radii of about 2 and 4.2, and a width of 8 gives about 1.1 and 2.4.
    const double small = box.width() * 0.14, large = box.width() * 0.3;
    p.drawEllipse(QPointF(cx, box.top() + box.height() * 0.25), small, small);
    p.drawEllipse(QPointF(cx, box.top() + box.height() * 0.64), large, large);
}

/// A round smart speaker: a rounded cylinder with a lit top.
void cylinderSpeaker(QPainter &p, const QRectF &body)
{
    p.setPen(iconPen());
    p.setBrush(Qt::NoBrush);
    // The corner radii also follow the width, 5.6 by 4.2 for a body 14 wide, so the single and the
    // paired icon keep the same rounding.
    p.drawRoundedRect(body, body.width() * 0.4, body.width() * 0.3);
    p.drawEllipse(QRectF(body.left() + body.width() * 0.25, body.top() + 2.5, body.width() * 0.5, 3));
}

void ballSpeaker(QPainter &p, const QRectF &ball)
{
    p.setPen(iconPen());
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ball);
    p.drawLine(QPointF(ball.left() + ball.width() * 0.2, ball.bottom() - ball.height() * 0.12),
               QPointF(ball.right() - ball.width() * 0.2, ball.bottom() - ball.height() * 0.12));
}

void waves(QPainter &p, QPointF centre, int count)
{
    p.setPen(iconPen(1.5));
    p.setBrush(Qt::NoBrush);
    for (int i = 1; i <= count; ++i) {
        // Radii grow in steps of 2.5: two waves have 3.5 and 6. The arcs open to the right, so a
        // caller wanting another direction turns the painter.
        const double radius = 2.5 * i + 1;
        p.drawArc(QRectF(centre.x() - radius, centre.y() - radius, radius * 2, radius * 2), -45 * 16, 90 * 16);
    }
}

/// A television set-top box under a screen.
void tvBox(QPainter &p, const QRectF &r)
{
    p.setPen(iconPen());
    p.setBrush(Qt::NoBrush);
    // On the 32-point canvas the screen covers y 4 to 22 and the box below it y 25 to 29.
    p.drawRoundedRect(QRectF(r.left() + 3, r.top() + 4, r.width() - 6, r.height() - 14), 2, 2);
    p.drawRoundedRect(QRectF(r.left() + 9, r.bottom() - 7, r.width() - 18, 4), 1.5, 1.5);
}

void iconImages()
{
    const QSize size(kIcon, kIcon);
    image(QStringLiteral("sv_icon_apspeaker"), size,
          [](QPainter &p, const QRectF &r) { boxSpeaker(p, QRectF(9, 3, 14, 26)); });
    image(QStringLiteral("sv_icon_airplay-system"), size, [](QPainter &p, const QRectF &r) {
        // A receiver with a speaker on either side.
        boxSpeaker(p, QRectF(2, 8, 8, 18));
        boxSpeaker(p, QRectF(22, 8, 8, 18));
        p.setPen(iconPen());
        p.drawRoundedRect(QRectF(12, 17, 8, 9), 1.5, 1.5);
    });
    image(QStringLiteral("sv_icon_apx"), size, [](QPainter &p, const QRectF &r) {
        // A small plug-in base station: a square box with a status light and a plug below.
        p.setPen(iconPen());
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(7, 5, 18, 18), 4, 4);
        // With the round-capped pen this paints a dot 1.8 across.
        p.drawPoint(QPointF(16, 19));
        p.drawLine(QPointF(13, 23), QPointF(13, 28));
        p.drawLine(QPointF(19, 23), QPointF(19, 28));
    });
    image(QStringLiteral("sv_icon_atv"), size, [](QPainter &p, const QRectF &r) { tvBox(p, r); });
    image(QStringLiteral("sv_icon_svstv"), size, [](QPainter &p, const QRectF &r) {
        tvBox(p, r);
        // The outer wave has a radius of 6 and reaches x 22 and about 4 points above and below y
        // 12, so it stays within the screen.
        waves(p, QPointF(16, 12), 2);
    });
    image(QStringLiteral("sv_icon_homepod"), size,
          [](QPainter &p, const QRectF &r) { cylinderSpeaker(p, QRectF(9, 4, 14, 24)); });
    image(QStringLiteral("sv_icon_homepod_pair"), size, [](QPainter &p, const QRectF &r) {
        cylinderSpeaker(p, QRectF(2, 6, 12, 22));
        cylinderSpeaker(p, QRectF(18, 6, 12, 22));
    });
    image(QStringLiteral("sv_icon_homepod_mini"), size,
          [](QPainter &p, const QRectF &r) { ballSpeaker(p, QRectF(6, 7, 20, 19)); });
    image(QStringLiteral("sv_icon_homepod_mini_pair"), size, [](QPainter &p, const QRectF &r) {
        // The two balls mirror each other about the middle of the canvas: x 1.5 to 15 and 17 to
        // 30.5.
        ballSpeaker(p, QRectF(1.5, 10, 13.5, 13));
        ballSpeaker(p, QRectF(17, 10, 13.5, 13));
    });
    image(QStringLiteral("sv_icon_btspeaker"), size, [](QPainter &p, const QRectF &r) {
        // A portable speaker lying down, with waves of a radio link above.
        p.setPen(iconPen());
        p.setBrush(Qt::NoBrush);
        // The radius is half the height of 13, so both ends are full half circles.
        p.drawRoundedRect(QRectF(3, 14, 26, 13), 6.5, 6.5);
        p.drawEllipse(QPointF(10, 20.5), 3, 3);
        p.drawEllipse(QPointF(22, 20.5), 3, 3);
        // waves() draws to the right only. Turning by -90 degrees, counter-clockwise in Qt, points
        // the arcs upwards from (16, 10), and the restore drops the turned coordinates again.
        p.save();
        p.translate(16, 10);
        p.rotate(-90);
        waves(p, QPointF(0, 0), 2);
        p.restore();
    });
    image(QStringLiteral("sv_icon_chromecast"), size, [](QPainter &p, const QRectF &r) {
        // A screen with the casting waves rising from its lower left corner.
        p.setPen(iconPen());
        p.setBrush(Qt::NoBrush);
        // An open line, not a rectangle: it stops at (3, 11) and (17, 26) and so leaves the lower
        // left corner free. The larger wave, of radius 11 about (3, 26), ends at (14, 26) and (3,
        // 15), inside that gap.
        p.drawPolyline(QPolygonF({QPointF(3, 11), QPointF(3, 6), QPointF(29, 6), QPointF(29, 26), QPointF(17, 26)}));
        p.setBrush(p.pen().color());
        p.drawEllipse(QPointF(3.5, 25.5), 1.8, 1.8);
        p.setBrush(Qt::NoBrush);
        // Quarter circles from three o'clock up to twelve, since the waves come out of a corner.
        for (const double radius : {6.0, 11.0})
            p.drawArc(QRectF(3 - radius, 26 - radius, 2 * radius, 2 * radius), 0, 90 * 16);
    });
    image(QStringLiteral("sv_icon_group"), size, [](QPainter &p, const QRectF &r) {
        boxSpeaker(p, QRectF(2, 9, 10, 18));
        boxSpeaker(p, QRectF(20, 9, 10, 18));
        // The middle box overlaps its neighbours by one point on each side. The boxes are
        // unfilled, so the outlines behind it still show.
        boxSpeaker(p, QRectF(11, 4, 10, 18));
    });
    image(QStringLiteral("sv_icon_macbook"), size, [](QPainter &p, const QRectF &r) {
        // A laptop: an open lid over a flat base.
        p.setPen(iconPen());
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(6, 7, 20, 14), 1.5, 1.5);
        p.drawLine(QPointF(2, 24), QPointF(30, 24));
        p.drawLine(QPointF(4, 21), QPointF(2, 24));
        p.drawLine(QPointF(28, 21), QPointF(30, 24));
    });
    image(QStringLiteral("sv_icon_imac"), size,
          [](QPainter &p, const QRectF &r) { monitor(p, QRectF(3, 5, 26, 18)); });
    image(QStringLiteral("sv_icon_pc"), size, [](QPainter &p, const QRectF &r) {
        // A monitor beside a tower.
        monitor(p, QRectF(2, 7, 19, 14));
        // Uses the pen and the empty brush that monitor() has just set.
        p.drawRoundedRect(QRectF(23, 6, 7, 21), 1.5, 1.5);
        p.drawLine(QPointF(25, 10), QPointF(28, 10));
    });
    image(QStringLiteral("sv_icon_linux"), size, [](QPainter &p, const QRectF &r) {
        // A monitor showing a command prompt.
        monitor(p, QRectF(3, 5, 26, 18));
        // A thinner pen for the prompt: two strokes meeting at (11, 13) form the angle, and a
        // short line at y 17 the cursor.
        p.setPen(iconPen(1.5));
        p.drawLine(QPointF(8, 10), QPointF(11, 13));
        p.drawLine(QPointF(11, 13), QPointF(8, 16));
        p.drawLine(QPointF(13, 17), QPointF(18, 17));
    });
    // The two handheld icons differ in the body's width and in the mark 3 points above its lower
    // edge: a small circle for one, a 6-point bar for the other.
    const auto handheld = [](QPainter &p, const QRectF &body, bool roundButton) {
        p.setPen(iconPen());
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(body, 3, 3);
        if (roundButton)
            p.drawEllipse(QPointF(body.center().x(), body.bottom() - 3), 1.2, 1.2);
        else
            p.drawLine(QPointF(body.center().x() - 3, body.bottom() - 3), QPointF(body.center().x() + 3, body.bottom() - 3));
    };
    image(QStringLiteral("sv_icon_ios"), size,
          [&](QPainter &p, const QRectF &r) { handheld(p, QRectF(10, 3, 12, 26), true); });
    image(QStringLiteral("sv_icon_android"), size,
          [&](QPainter &p, const QRectF &r) { handheld(p, QRectF(9, 3, 14, 26), false); });
}

// ---- The receiving application's window ("svs_"): transport buttons and their spinners, the
// receive button's and pop-ups' parts, the empty artwork and the application's icons.

void transportGlyph(QPainter &p, const QRectF &r, QColor color, int kind)
{
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const QPointF c = r.center();
    // The glyph scales with the button: h is about 8.6 on a 24-point button and about 11.5 on a
    // 32-point one.
    const double h = r.height() * 0.36;
    // Here x is the triangle's upright edge, and the sign of direction decides on which side the
    // tip lies, 0.8 h away.
    const auto triangle = [&](double x, double direction) {
        QPainterPath path;
        path.moveTo(x, c.y() - h / 2);
        path.lineTo(x + direction * h * 0.8, c.y());
        path.lineTo(x, c.y() + h / 2);
        path.closeSubpath();
        p.drawPath(path);
    };
    if (kind < 0) { // back: two triangles pointing left
        // The second triangle's tip touches the first one's upright edge, so the pair spans 0.8 h
        // on either side of the centre.
        triangle(c.x(), -1);
        triangle(c.x() + h * 0.8, -1);
    } else if (kind > 0) { // forward
        triangle(c.x() - h * 0.8, 1);
        triangle(c.x(), 1);
    } else { // play-pause: a triangle and two bars
        // The triangle spans -0.75 h to 0.05 h and the bars end at 0.8 h, which keeps the whole
        // glyph about centred.
        triangle(c.x() - h * 0.75, 1);
        p.drawRect(QRectF(c.x() + h * 0.25, c.y() - h / 2, h * 0.2, h));
        p.drawRect(QRectF(c.x() + h * 0.6, c.y() - h / 2, h * 0.2, h));
    }
}

void receiverImages()
{
    // The receiver has its own set of row buttons and slider parts, because its images go to a
    // separate folder.
    rowButtonImages(QStringLiteral("svs_"));
    sliderImages();
    const QColor pressed(170, 190, 200);
    for (const auto &[name, size, kind] : {std::tuple{"back", 24, -1}, std::tuple{"playpause", 32, 0},
                                           std::tuple{"fwd", 24, 1}}) {
        const QString base = QStringLiteral("svs_controls_") + QLatin1String(name);
        // A plain copy for the lambdas, as structured bindings cannot be captured before C++20.
        const int k = kind;
        image(base, {size, size}, [k](QPainter &p, const QRectF &r) { transportGlyph(p, r, Qt::white, k); });
        image(base + QStringLiteral("_pressed"), {size, size},
              [&, k](QPainter &p, const QRectF &r) { transportGlyph(p, r, pressed, k); });
    }
    // The spinners: three quarters of a ring around the button, turned as a command runs.
    for (const auto &[name, size] : {std::pair{"svs_spinner_sm", 24}, std::pair{"svs_spinner_lg", 32}}) {
        image(QLatin1String(name), {size, size}, [](QPainter &p, const QRectF &r) {
            p.setPen(QPen(SVColorAccentDarkMode(), 2, Qt::SolidLine, Qt::RoundCap));
            // Starts at twelve o'clock and runs counter-clockwise for 270 degrees, leaving the
            // upper right quarter open. The sizes, 24 and 32, equal those of the transport
            // buttons.
            p.drawArc(r.adjusted(1.5, 1.5, -1.5, -1.5), 90 * 16, 270 * 16);
        });
    }
    // The receive button: white text on grey ("Receive") or the accent's blue ("Stop").
    threePart(QStringLiteral("svs_rcv_"), 22, 11, QColor(255, 255, 255, 40), QColor(255, 255, 255, 90), false);
    // The caps are 11 wide, half the height of 22, so with no middle between them they form almost
    // a circle.
    threePart(QStringLiteral("svs_rcv_pressed_"), 22, 11, QColor(255, 255, 255, 80), QColor(255, 255, 255, 120), false);
    threePart(QStringLiteral("svs_rcv_blue_"), 22, 11, SVColorAccentLightMode(), SVColorAccentDarkMode(), false);
    threePart(QStringLiteral("svs_rcv_blue_pressed_"), 22, 11, SVColorAccentLightMode().darker(130),
              SVColorAccentDarkMode(), false);
    const QColor dark = SVColorAccentLightMode().darker(130);
    threePart(QStringLiteral("svs_popup_"), 22, 18, withAlpha(dark, 220), QColor(255, 255, 255, 60), true);
    threePart(QStringLiteral("svs_popup_pressed_"), 22, 18, dark.darker(140), QColor(255, 255, 255, 60), true);
    // The senders' pop-up: its right cap carries the arrow.
    threePart(QStringLiteral("svs_popup2_"), 22, 18, withAlpha(dark, 220), QColor(255, 255, 255, 60), true);
    // Drawn with the same values as the "svs_popup_pressed_" parts, but saved under names of its
    // own.
    threePart(QStringLiteral("svs_popup2_pressed_"), 22, 18, dark.darker(140), QColor(255, 255, 255, 60), true);
    // No artwork: a note on the artwork's background.
    image(QStringLiteral("svs_no-art"), {128, 128}, [](QPainter &p, const QRectF &r) {
        p.fillRect(r, SVSColorArtworkBackground().lighter(130));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 90));
        // The note's head spans x 42 to 66. The stem begins at x 62, within the head, and reaches
        // down to the head's centre at y 84, so the two join without a gap.
        p.drawEllipse(QPointF(54, 84), 12, 9);
        p.drawRect(QRectF(62, 36, 5, 48));
        p.drawRect(QRectF(62, 36, 22, 8));
    });
    // The sending application's icon: speaker waves on the accent's blue; AirPlay: a screen with
    // a triangle below.
    image(QStringLiteral("ZizaridIcon"), {32, 32}, [](QPainter &p, const QRectF &r) {
        p.setPen(Qt::NoPen);
        p.setBrush(SVColorAccentLightMode());
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 7, 7);
        // The glyph keeps its button size here and so takes up about the middle half of the icon.
        transmitGlyph(p, r, Qt::white);
    });
    image(QStringLiteral("icon-airplay-small"), {32, 32}, [](QPainter &p, const QRectF &r) {
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        // The screen's lower edge is left open between x 9 and 23, exactly the width of the
        // triangle's base, so the triangle can rise through the gap to its tip at y 17.
        p.drawPolyline(QPolygonF({QPointF(9, 22), QPointF(4, 22), QPointF(4, 6), QPointF(28, 6), QPointF(28, 22), QPointF(23, 22)}));
        QPainterPath triangle;
        triangle.moveTo(16, 17);
        triangle.lineTo(23, 27);
        triangle.lineTo(9, 27);
        triangle.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawPath(triangle);
    });
    image(QStringLiteral("com.apple.appletv2"), {32, 32}, [](QPainter &p, const QRectF &r) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 40, 40));
        p.drawRoundedRect(QRectF(3, 11, 26, 10), 3, 3);
    });
}

} // namespace

int main(int argc, char **argv)
{
    // Must be set before the application object is made, which picks its platform plugin then. The
    // offscreen plugin lets the tool run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after the application object is made, because Qt takes the options it knows out of
    // argc and argv. Wrong usage returns 2, which tells it from the 1 of a failed write.
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s FOLDER [RECEIVER_FOLDER]\n", argv[0]);
        return 2;
    }
    gFolder = QString::fromLocal8Bit(argv[1]);
    // Creates missing parent folders too and accepts an existing folder. The result is not looked
    // at here; if the folder cannot be made, the first image() call stops the run.
    QDir().mkpath(gFolder);
    sliderImages();
    popupImages();
    buttonImages();
    iconImages();
    // 70 for this folder: 23 slider parts, 15 pop-up parts, 14 buttons and 18 speaker icons.
    std::printf("%d images in %s\n", gWritten, qPrintable(gFolder));
    if (argc == 3) {
        // The receiving application's window, with its own copy of the slider parts.
        gFolder = QString::fromLocal8Bit(argv[2]);
        // Without this the second count would include the first folder's images. The receiver's
        // set comes to 69.
        gWritten = 0;
        QDir().mkpath(gFolder);
        receiverImages();
        std::printf("%d images in %s\n", gWritten, qPrintable(gFolder));
    }
    return 0;
}
