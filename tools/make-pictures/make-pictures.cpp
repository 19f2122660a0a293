// Draws every picture the launcher carries: the window background, the progress track and fill,
// the chrome glyphs and the frames of the three mascot animations. The GIFs are assembled from
// the frames by make-pictures.sh with ImageMagick, since Qt writes no GIF.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

#include <cstdio>

namespace {

// Colours used by more than one picture: deepBlue closes the backdrop gradients, edgeBlue tints
// every panel glow, and glowCyan ends the progress fill.
const QColor deepBlue(9, 14, 24);
const QColor panelBlue(17, 24, 38);
const QColor edgeBlue(42, 124, 199);
const QColor glowCyan(107, 244, 252);

// The format is forced to PNG whatever the path says. A failure is reported and returned rather
// than thrown, so main still writes the remaining pictures.
bool save(const QImage &image, const QString &path)
{
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// Draws only an outline, so callers fill the panel first. Six strokes go from widest and faintest
// to narrowest and strongest, and their overlap brightens toward the edge. With glowAlpha 110 the
// integer alphas run 15, 18, 22, 27, 36 and 55, for widths 9.6 down to 1.6. A crisp 1.2 px line
// goes on top.
void glowFrame(QPainter &p, const QRectF &r, qreal radius, int glowAlpha)
{
    for (int i = 6; i >= 1; --i) {
        QColor c = edgeBlue;
        c.setAlpha(glowAlpha / (i + 1));
        p.setPen(QPen(c, i * 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r, radius, radius);
    }
    p.setPen(QPen(QColor(60, 150, 230, 170), 1.2));
    p.drawRoundedRect(r, radius, radius);
}

// A fixed linear congruential sequence: the same seed gives the same sky on every run. The shift
// drops the weakest low bits. Each star takes four numbers in turn: x, y, an alpha of 20..109 and
// a radius of 0.5..1.6. The area needs a nonzero width and height, since they are used as
// divisors.
void stars(QPainter &p, const QRect &area, int count, quint32 seed)
{
    quint32 s = seed;
    auto next = [&s]() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    };
    p.setPen(Qt::NoPen);
    for (int i = 0; i < count; ++i) {
        const qreal x = area.x() + next() % area.width();
        const qreal y = area.y() + next() % area.height();
        const int a = 20 + next() % 90;
        const qreal r = 0.5 + (next() % 100) / 90.0;
        p.setBrush(QColor(150, 210, 255, a));
        p.drawEllipse(QPointF(x, y), r, r);
    }
}

// Layers are painted back to front and later ones cover earlier ones. The order is gradient, glow,
// stars in the top 95 rows, hairlines, header, wordmark, panels, mascot plate, separators and
// ornament.
QImage windowBackground()
{
    const int w = 1030, h = 784;
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient base(0, 0, 0, h);
    base.setColorAt(0, QColor(14, 22, 38));
    base.setColorAt(0.5, deepBlue);
    base.setColorAt(1, QColor(6, 10, 18));
    p.fillRect(img.rect(), base);

    QRadialGradient glow(QPointF(w * 0.62, 40), 620);
    glow.setColorAt(0, QColor(36, 110, 190, 120));
    glow.setColorAt(0.5, QColor(20, 60, 120, 40));
    glow.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(img.rect(), glow);
    stars(p, QRect(0, 0, w, 95), 140, 7);

    // Diagonal hairlines over the whole panel, very faint.
    p.setPen(QPen(QColor(80, 160, 255, 10), 1));
    // Starting at -h lets lines that begin left of the image still cross its lower-left corner.
    // Each line climbs h pixels over h pixels, a 45 degree slope, every 14 px.
    for (int x = -h; x < w; x += 14)
        p.drawLine(QPointF(x, h), QPointF(x + h, 0));

    // Header strip.
    QLinearGradient head(0, 0, 0, 91);
    head.setColorAt(0, QColor(10, 30, 58, 230));
    head.setColorAt(1, QColor(8, 18, 34, 160));
    p.fillRect(QRect(0, 0, w, 91), head);
    QLinearGradient line(0, 0, w, 0);
    line.setColorAt(0, QColor(42, 124, 199, 0));
    line.setColorAt(0.5, QColor(107, 244, 252, 200));
    line.setColorAt(1, QColor(42, 124, 199, 0));
    p.fillRect(QRectF(0, 90, w, 1.5), line);

    // Wordmark.
    QFont title(QStringLiteral("DejaVu Serif"));
    title.setPixelSize(40);
    title.setBold(true);
    title.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    QPainterPath word;
    // The text is laid out at the origin and then moved. Subtracting the bounding box's own x
    // offset centres the glyphs' ink rather than their advance, and 56 is the baseline.
    word.addText(0, 0, title, QStringLiteral("QUILLMERE"));
    const QRectF wb = word.boundingRect();
    word.translate(w / 2.0 - wb.width() / 2 - wb.x(), 56);
    // Five outline passes, 15 px down to 3 px wide, each at alpha 26. The overlaps build a halo
    // that is strongest close to the letters before the fill goes on.
    for (int i = 5; i >= 1; --i) {
        p.setPen(QPen(QColor(47, 142, 216, 26), i * 3));
        p.setBrush(Qt::NoBrush);
        p.drawPath(word);
    }
    QLinearGradient wordFill(0, 20, 0, 60);
    wordFill.setColorAt(0, QColor(235, 250, 255));
    wordFill.setColorAt(0.55, QColor(140, 215, 255));
    wordFill.setColorAt(1, QColor(47, 142, 216));
    p.setPen(QPen(QColor(5, 20, 40), 1));
    p.setBrush(wordFill);
    p.drawPath(word);
    QFont sub(QStringLiteral("DejaVu Sans"));
    sub.setPixelSize(10);
    sub.setBold(true);
    sub.setLetterSpacing(QFont::AbsoluteSpacing, 5);
    p.setFont(sub);
    p.setPen(QColor(107, 244, 252, 170));
    p.drawText(QRect(0, 64, w, 16), Qt::AlignHCenter, QStringLiteral("LAUNCHER"));

    // Panels: slideshow column, news body, news list, bottom bar.
    const QRectF slide(13.5, 93.5, 278, 578);
    // The half-pixel coordinates of these rectangles put the 1 px frame lines on pixel centres, so
    // they stay sharp.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(12, 18, 30, 235));
    p.drawRoundedRect(slide, 10, 10);
    // The frame is drawn after the fill so the glow lies over the panel's edge.
    glowFrame(p, slide, 10, 110);

    const QRectF news(303.5, 91.5, 715, 580);
    p.setBrush(QColor(12, 18, 30, 200));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(news, 12, 12);
    glowFrame(p, news, 12, 90);

    const QRectF bottom(13.5, 680.5, 1003, 94);
    // The gradient spans the bottom panel's own height, 680 to 775, so it runs top to bottom
    // across it.
    QLinearGradient bar(0, 680, 0, 775);
    bar.setColorAt(0, QColor(16, 34, 60, 235));
    bar.setColorAt(1, QColor(8, 14, 26, 245));
    p.setBrush(bar);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(bottom, 10, 10);
    glowFrame(p, bottom, 10, 90);

    // Plate behind the mascot.
    QRadialGradient plate(QPointF(69, 725), 48);
    plate.setColorAt(0, QColor(40, 120, 200, 110));
    plate.setColorAt(0.7, QColor(20, 60, 110, 50));
    plate.setColorAt(1, QColor(0, 0, 0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(plate);
    p.drawEllipse(QPointF(69, 725), 48, 48);

    // Separators between the mascot, the progress area and Play.
    QLinearGradient sep(0, 690, 0, 765);
    // Transparent at both ends and strongest in the middle, so each 75 px separator fades into the
    // bar.
    sep.setColorAt(0, QColor(42, 124, 199, 0));
    sep.setColorAt(0.5, QColor(42, 124, 199, 160));
    sep.setColorAt(1, QColor(42, 124, 199, 0));
    p.fillRect(QRectF(125, 690, 1, 75), sep);
    p.fillRect(QRectF(805, 690, 1, 75), sep);

    // Thin ornament line under the slideshow picture, above its caption.
    p.setPen(QPen(QColor(107, 244, 252, 60), 1));
    p.drawLine(QPointF(40, 672.5), QPointF(265, 672.5));
    p.end();
    return img;
}

// Both variants share one 514x50 transparent canvas and the same track band at y 18..38. This lets
// the fill be cropped and laid exactly over the empty track.
QImage progressTrack(bool filled)
{
    const int w = 514, h = 50;
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The top is left clear: the file and megabyte counters sit over it.
    const QRectF track(1, 18, w - 2, 20);
    if (!filled) {
        p.setPen(QPen(QColor(42, 124, 199, 150), 1));
        QLinearGradient g(0, track.top(), 0, track.bottom());
        g.setColorAt(0, QColor(4, 8, 16));
        g.setColorAt(1, QColor(16, 26, 42));
        p.setBrush(g);
        p.drawRoundedRect(track, 10, 10);
        p.setPen(QPen(QColor(0, 0, 0, 120), 1));
        p.drawLine(QPointF(track.left() + 10, track.top() + 2), QPointF(track.right() - 10, track.top() + 2));
    } else {
        // Full width and height of the track, so every column of the middle row is lit.
        const QRectF inner(0, 19, w, 18);
        // Three halo strokes, 6, 4 and 2 px wide, inset by 2 px horizontally so the widest stays
        // inside the canvas.
        for (int i = 3; i >= 1; --i) {
            p.setPen(QPen(QColor(107, 244, 252, 30), i * 2.0));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(inner.adjusted(2, 1, -2, -1), 8, 8);
        }
        QLinearGradient g(0, 0, w, 0);
        g.setColorAt(0, QColor(22, 88, 168));
        g.setColorAt(0.6, QColor(47, 142, 216));
        g.setColorAt(1, glowCyan);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(inner, 9, 9);
        QLinearGradient shine(0, inner.top(), 0, inner.bottom());
        shine.setColorAt(0, QColor(255, 255, 255, 120));
        shine.setColorAt(0.45, QColor(255, 255, 255, 20));
        shine.setColorAt(1, QColor(255, 255, 255, 0));
        p.setBrush(shine);
        // The shine covers only the upper half: inner.height() / 2 is 9, so it spans y 20..28.
        p.drawRoundedRect(inner.adjusted(1, 1, -1, -inner.height() / 2), 5, 5);
        p.setPen(QPen(QColor(255, 255, 255, 35), 2));
        // Slanted stripes every 12 px, each leaning 6 px to the right. The 6 px margin keeps them
        // off the rounded ends.
        for (qreal x = inner.left() + 6; x < inner.right() - 6; x += 12)
            p.drawLine(QPointF(x, inner.bottom() - 2), QPointF(x + 6, inner.top() + 2));
    }
    p.end();
    return img;
}

// The radial gradient has a radius of 40 but the ellipse is only 16 high. Its top and bottom
// therefore cut through a still-visible part of the gradient, giving a flattened flare.
QImage progressEnd()
{
    QImage img(85, 50, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient g(QPointF(42, 28), 40);
    g.setColorAt(0, QColor(230, 255, 255, 230));
    g.setColorAt(0.25, QColor(107, 244, 252, 150));
    g.setColorAt(1, QColor(47, 142, 216, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QPointF(42, 28), 40, 16);
    p.end();
    return img;
}

// RGB32 has no alpha and the gradient covers every pixel, so no clearing fill is needed.
QImage plainBackdrop(int w, int h, quint32 seed)
{
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(16, 28, 48));
    g.setColorAt(1, deepBlue);
    p.fillRect(img.rect(), g);
    QRadialGradient glow(QPointF(w * 0.6, h * 0.2), w * 0.6);
    glow.setColorAt(0, QColor(40, 120, 200, 90));
    glow.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(img.rect(), glow);
    // The star count follows the area: 1920 x 1080 / 9000 = 230 stars. Each call passes its own
    // seed, so the three backdrops differ.
    stars(p, img.rect(), w * h / 9000, seed);
    p.end();
    return img;
}

QImage lines()
{
    QImage img(200, 150, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(80, 160, 255, 40), 1));
    // Each line runs from the bottom edge up to the top at 45 degrees. Starting at -150 fills the
    // left corner too, and the lines are spaced 10 px apart.
    for (int x = -150; x < 200; x += 10)
        p.drawLine(QPointF(x, 150), QPointF(x + 150, 0));
    p.end();
    return img;
}

// The endpoints stop 1 px short of the 9x9 edges so the round caps of the 1.6 px pen are not
// clipped.
QImage crossGlyph(const QColor &colour)
{
    QImage img(9, 9, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(1, 1), QPointF(8, 8));
    p.drawLine(QPointF(8, 1), QPointF(1, 8));
    p.end();
    return img;
}

// A solid 11x2 bar needs no painter: filling the whole image is the glyph.
QImage barGlyph(const QColor &colour)
{
    QImage img(11, 2, QImage::Format_ARGB32_Premultiplied);
    img.fill(colour);
    return img;
}

// The mood selects the motion, stone colours, eyes, mouth, arms and the extra effect of a mascot
// frame.
enum class Mood { Waiting, Working, Sad };

// One frame of Flintor, a small flint-stone creature with a glowing core. t runs 0..1 over the loop.
QImage mascotFrame(Mood mood, int w, int h, qreal t)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // t covers one turn of phase. Every motion uses a whole multiple of phase, so t = 1 would look
    // like t = 0 and the loop joins without a jump.
    const qreal phase = t * 2 * M_PI;
    const qreal cx = w / 2.0;
    qreal bob = 0, tilt = 0, squash = 1;
    // Negative y is up. Take Working at t = 0.125: phase is pi/4, so bob = -5 * |sin(pi/2)| = -5,
    // a 5 px hop. squash = 1 - 0.06 * cos(pi) = 1.06, making bodyH 42.4. Working hops twice per
    // loop, while Sad rocks ±4 degrees and sinks 0.2..1.8 px.
    switch (mood) {
    case Mood::Waiting:
        bob = 2.0 * qSin(phase);
        break;
    case Mood::Working:
        bob = -5.0 * qAbs(qSin(phase * 2));
        squash = 1.0 - 0.06 * qCos(phase * 4);
        break;
    case Mood::Sad:
        tilt = 4.0 * qSin(phase);
        bob = 1.0 + 0.8 * qSin(phase * 2);
        break;
    }
    const qreal bodyW = 46, bodyH = 40 * squash;
    const qreal baseY = h - 10;

    // Shadow on the ground.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 110));
    // The shadow shrinks as the body rises: a bob of -5 gives a width of 32.5 px, and a bob of +2
    // gives 43.
    const qreal shadowW = 40 + bob * 1.5;
    p.drawEllipse(QPointF(cx, baseY + 3), shadowW / 2, 4);

    // Until the matching restore, everything is drawn relative to the body's base centre, shifted
    // by bob and rotated by tilt. The shadow and the effects are drawn outside this block, so they
    // do not tilt.
    p.save();
    p.translate(cx, baseY + bob);
    p.rotate(tilt);

    // Body: a faceted pebble.
    QPainterPath body;
    // The outline rises from the left flank at y -6, crests slightly right of centre, and comes
    // down the right flank. A shallow curve under the base closes it.
    body.moveTo(-bodyW / 2, -6);
    body.cubicTo(-bodyW / 2 - 2, -bodyH * 0.7, -bodyW * 0.2, -bodyH - 4, 2, -bodyH - 2);
    body.cubicTo(bodyW * 0.35, -bodyH, bodyW / 2 + 3, -bodyH * 0.55, bodyW / 2, -6);
    body.cubicTo(bodyW / 2 - 2, 0, -bodyW / 2 + 2, 0, -bodyW / 2, -6);
    QLinearGradient stone(-bodyW / 2, -bodyH, bodyW / 2, 0);
    if (mood == Mood::Sad) {
        stone.setColorAt(0, QColor(120, 130, 150));
        stone.setColorAt(1, QColor(52, 58, 74));
    } else {
        stone.setColorAt(0, QColor(150, 175, 205));
        stone.setColorAt(1, QColor(58, 76, 104));
    }
    p.setPen(QPen(QColor(12, 20, 34), 1.6));
    p.setBrush(stone);
    p.drawPath(body);
    // Facet lines.
    p.setPen(QPen(QColor(255, 255, 255, 60), 1.2));
    p.drawLine(QPointF(-bodyW * 0.3, -bodyH * 0.75), QPointF(-bodyW * 0.05, -bodyH * 0.45));
    p.drawLine(QPointF(bodyW * 0.15, -bodyH * 0.9), QPointF(bodyW * 0.3, -bodyH * 0.6));

    // Glowing core on the belly.
    qreal coreGlow = 0.6;
    // Working pulses the core between 0.5 and 1.0 four times per loop, Waiting breathes between
    // 0.35 and 0.75 once, and Sad stays dim at 0.25. The factor scales the gradient's alphas, so
    // 1.0 gives a centre alpha of 255.
    if (mood == Mood::Working)
        coreGlow = 0.75 + 0.25 * qSin(phase * 4);
    else if (mood == Mood::Waiting)
        coreGlow = 0.55 + 0.2 * qSin(phase);
    else
        coreGlow = 0.25;
    QRadialGradient core(QPointF(0, -10), 9);
    core.setColorAt(0, QColor(220, 255, 255, int(255 * coreGlow)));
    core.setColorAt(0.5, QColor(107, 244, 252, int(200 * coreGlow)));
    core.setColorAt(1, QColor(47, 142, 216, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(core);
    p.drawEllipse(QPointF(0, -10), 9, 7);

    // Eyes.
    const qreal eyeY = -bodyH * 0.62;
    // With 16 frames, t is i / 16. Only frame 13 (t = 0.8125) falls strictly between 0.78 and
    // 0.86, so exactly one frame blinks.
    bool blink = mood == Mood::Waiting && t > 0.78 && t < 0.86;
    // The sides -1 and +1 mirror each eye about the body's centre. On a blink the closed lid
    // replaces the white, pupil, highlight and brows.
    for (int side : { -1, 1 }) {
        const QPointF eye(side * 9, eyeY);
        if (blink) {
            p.setPen(QPen(QColor(10, 20, 30), 2, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(eye - QPointF(4, 0), eye + QPointF(4, 0));
            continue;
        }
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(245, 252, 255));
        p.drawEllipse(eye, 5, mood == Mood::Sad ? 4.5 : 5.5);
        // Waiting glances sideways by up to 1.6 px once per loop, Working looks 1 px up, and Sad
        // looks 1.6 px down.
        QPointF look(0, 0);
        if (mood == Mood::Waiting)
            look = QPointF(1.6 * qSin(phase), 0);
        else if (mood == Mood::Working)
            look = QPointF(0, -1);
        else
            look = QPointF(0, 1.6);
        p.setBrush(mood == Mood::Sad ? QColor(40, 60, 90) : QColor(20, 90, 170));
        p.drawEllipse(eye + look, 2.6, 2.9);
        p.setBrush(Qt::white);
        p.drawEllipse(eye + look + QPointF(-1, -1.2), 0.9, 0.9);
        if (mood == Mood::Sad) {
            // Drooping brows.
            p.setPen(QPen(QColor(20, 26, 40), 1.8, Qt::SolidLine, Qt::RoundCap));
            // The offsets flip with side, so on both eyes the inner end of the brow sits 3 px
            // above the outer end.
            p.drawLine(eye + QPointF(-side * 5, -9), eye + QPointF(side * 4, -6));
            p.setPen(Qt::NoPen);
        }
    }

    // Mouth.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(14, 22, 36), 1.6, Qt::SolidLine, Qt::RoundCap));
    QPainterPath mouth;
    // The mouth sits 10 px below the eyes. For Sad the control point lies above the ends, which
    // makes a frown. For Working the curve is closed and filled dark as an open mouth. Otherwise
    // it is an open smile.
    const qreal my = eyeY + 10;
    if (mood == Mood::Sad) {
        mouth.moveTo(-5, my + 2);
        mouth.quadTo(0, my - 2.5, 5, my + 2);
    } else if (mood == Mood::Working) {
        mouth.moveTo(-4, my);
        mouth.quadTo(0, my + 4, 4, my);
        mouth.closeSubpath();
        p.setBrush(QColor(30, 16, 24));
    } else {
        mouth.moveTo(-5, my);
        mouth.quadTo(0, my + 4, 5, my);
    }
    p.drawPath(mouth);

    // Arms.
    p.setPen(QPen(QColor(58, 76, 104), 4, Qt::SolidLine, Qt::RoundCap));
    // The right arm is drawn in its own saved state. The hammer's handle and head are then placed
    // along the rotated arm, and the whole assembly swings ±30 degrees around -40 degrees, twice
    // per loop.
    if (mood == Mood::Working) {
        const qreal swing = 30 * qSin(phase * 2);
        p.save();
        p.translate(bodyW / 2 - 2, -bodyH * 0.45);
        p.rotate(-40 + swing);
        p.drawLine(QPointF(0, 0), QPointF(10, 0));
        // A little hammer.
        p.setPen(QPen(QColor(120, 90, 60), 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(10, 0), QPointF(10, -12));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(200, 215, 230));
        p.drawRoundedRect(QRectF(5, -16, 10, 5), 1.5, 1.5);
        p.restore();
        p.setPen(QPen(QColor(58, 76, 104), 4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(-bodyW / 2 + 2, -bodyH * 0.4), QPointF(-bodyW / 2 - 6, -bodyH * 0.2));
    } else if (mood == Mood::Waiting) {
        const qreal wave = 10 * qSin(phase);
        p.drawLine(QPointF(-bodyW / 2 + 2, -bodyH * 0.4), QPointF(-bodyW / 2 - 6, -bodyH * 0.22));
        // The right hand rises and falls by at most 2 px (10 * 0.2) once per loop.
        p.drawLine(QPointF(bodyW / 2 - 2, -bodyH * 0.4), QPointF(bodyW / 2 + 6, -bodyH * 0.22 + wave * 0.2));
    } else {
        p.drawLine(QPointF(-bodyW / 2 + 2, -bodyH * 0.35), QPointF(-bodyW / 2 - 3, -4));
        p.drawLine(QPointF(bodyW / 2 - 2, -bodyH * 0.35), QPointF(bodyW / 2 + 3, -4));
    }
    // Undoes the translation and tilt, so the effects below are placed in image coordinates.
    p.restore();

    // Sparks while working, a falling tear when sad, a floating "z" bubble when waiting.
    if (mood == Mood::Working) {
        for (int i = 0; i < 4; ++i) {
            // The four sparks are a quarter loop apart, and each flies out twice per loop. local
            // rises from 0 to 1, moving the spark 4 to 22 px from the origin while its alpha falls
            // from 255 to 0. The angles fan ±0.75 rad around straight up.
            const qreal local = std::fmod(t * 2 + i * 0.25, 1.0);
            const qreal angle = -M_PI / 2 + (i - 1.5) * 0.5;
            const QPointF origin(cx + 26, baseY - 38);
            const QPointF pos = origin + QPointF(qCos(angle), qSin(angle)) * (4 + local * 18);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 220, 120, int(255 * (1 - local))));
            p.drawEllipse(pos, 1.6, 1.6);
        }
    } else if (mood == Mood::Sad) {
        // The tear falls 16 px twice per loop and fades from alpha 230 to 69. It follows the tilt
        // so it stays under the left eye.
        const qreal local = std::fmod(t * 2, 1.0);
        const QPointF tear(cx - 13 + tilt * 0.3, baseY - 24 + local * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(120, 200, 255, int(230 * (1 - local * 0.7))));
        QPainterPath drop;
        drop.moveTo(tear + QPointF(0, -4));
        drop.quadTo(tear + QPointF(3, 1), tear + QPointF(0, 2.5));
        drop.quadTo(tear + QPointF(-3, 1), tear + QPointF(0, -4));
        p.drawPath(drop);
    } else {
        // The "z" grows from 9 to 11 px (int(3 * t) never reaches 3) and drifts up and right.
        // sin(pi * t) makes it appear and vanish at the loop's ends, with alpha 0 at t = 0.
        const qreal local = t;
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setPixelSize(9 + int(3 * local));
        f.setBold(true);
        p.setFont(f);
        p.setPen(QColor(107, 244, 252, int(220 * qSin(local * M_PI))));
        p.drawText(QPointF(cx + 18 + 4 * local, 18 - 8 * local), QStringLiteral("z"));
    }
    p.end();
    return img;
}

// GIF keeps one bit of transparency: blend the antialiased edges over the bottom bar's colour,
// then cut the faint rest away, so the sprite has no bright fringe on the dark window.
QImage flattenForGif(const QImage &frame)
{
    // Opaque pixels keep their colour, and partly transparent ones are mixed with the matte by
    // their alpha. For alpha 128 and red 255, k is about 0.502 and the red becomes int(128.0 +
    // 6.97) = 134, with alpha 255.
    const QColor matte(14, 28, 50);
    QImage out(frame.size(), QImage::Format_ARGB32);
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            const QColor c = QColor::fromRgba(frame.pixel(x, y));
            const int a = c.alpha();
            // Pixels below alpha 70 become fully transparent, so the faint outer edge of the
            // antialiasing is dropped instead of turning into a solid matte-coloured ring.
            if (a < 70) {
                out.setPixel(x, y, qRgba(0, 0, 0, 0));
                continue;
            }
            const qreal k = a / 255.0;
            out.setPixel(x, y,
                qRgba(int(c.red() * k + matte.red() * (1 - k)), int(c.green() * k + matte.green() * (1 - k)),
                    int(c.blue() * k + matte.blue() * (1 - k)), 255));
        }
    }
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    // Created before any drawing: painting text needs a QGuiApplication. It also comes before the
    // argument check, so it exists whatever follows.
    QGuiApplication app(argc, argv);
    // Exit code 2 marks a wrong command line, while 1 is kept for pictures that failed to save.
    if (argc < 3) {
        std::fprintf(stderr, "usage: make-pictures RESOURCES_DIR FRAMES_DIR\n");
        return 2;
    }
    const QString res = QString::fromLocal8Bit(argv[1]);
    const QString frames = QString::fromLocal8Bit(argv[2]);
    // mkpath also makes any missing parent folders. A folder it could not create shows up later as
    // a failed save.
    QDir().mkpath(res + QStringLiteral("/background"));
    QDir().mkpath(res + QStringLiteral("/icons"));
    QDir().mkpath(frames);

    // With &= every picture is still attempted after a failure, and any failure turns the exit
    // code into 1.
    bool ok = true;
    ok &= save(windowBackground(), res + QStringLiteral("/background/backgroundnew2.png"));
    ok &= save(progressTrack(false), res + QStringLiteral("/background/progress_bg.png"));
    ok &= save(progressTrack(true), res + QStringLiteral("/background/progress_fill.png"));
    ok &= save(progressEnd(), res + QStringLiteral("/background/progress_end.png"));
    ok &= save(plainBackdrop(1920, 1080, 11), res + QStringLiteral("/background/background.png"));
    ok &= save(plainBackdrop(1433, 1098, 12), res + QStringLiteral("/background/background2.png"));
    ok &= save(plainBackdrop(1448, 1086, 13), res + QStringLiteral("/background/backgroundnew.png"));
    ok &= save(lines(), res + QStringLiteral("/background/linhas.png"));
    ok &= save(crossGlyph(QColor(200, 215, 235)), res + QStringLiteral("/icons/closebutton.png"));
    ok &= save(crossGlyph(Qt::white), res + QStringLiteral("/icons/closebutton_hover.png"));
    ok &= save(barGlyph(QColor(200, 215, 235)), res + QStringLiteral("/icons/minimizebutton.png"));
    ok &= save(barGlyph(Qt::white), res + QStringLiteral("/icons/minimizebutton_hover.png"));

    // All animations are 70 px high. Only the width differs, and it is passed to mascotFrame as
    // the canvas width.
    const struct
    {
        Mood mood;
        const char *name;
        int width;
    } animations[] = { { Mood::Waiting, "waiting", 78 }, { Mood::Working, "working", 75 }, { Mood::Sad, "sad", 78 } };
    // Frame i uses t = i / 16, which runs from 0 to 0.9375 and never reaches 1. The last frame
    // therefore leads smoothly back to the first instead of repeating it.
    const int count = 16;
    for (const auto &a : animations) {
        for (int i = 0; i < count; ++i) {
            // Names are padded to two digits, waiting-00.png through waiting-15.png, so that
            // sorting them by name keeps the frames in playing order.
            const QImage frame = flattenForGif(mascotFrame(a.mood, a.width, 70, qreal(i) / count));
            ok &= save(frame,
                QStringLiteral("%1/%2-%3.png").arg(frames, QLatin1String(a.name)).arg(i, 2, 10, QLatin1Char('0')));
        }
    }
    return ok ? 0 : 1;
}
