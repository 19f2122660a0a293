#include "launcher/ImageProgressBar.h"

#include "launcher/LauncherResources.h"

#include <QPainter>

#include <algorithm>

ImageProgressBar::ImageProgressBar(QWidget *parent)
    : QWidget(parent, Qt::WindowFlags())
    , value(0)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setStyleSheet(QStringLiteral("background: transparent;"));
    ensureLauncherResources();
    background.load(QStringLiteral(":/background/progress_bg.png"));
    fill.load(QStringLiteral(":/background/progress_fill.png"));
}

ImageProgressBar::~ImageProgressBar() = default;

void ImageProgressBar::setValue(int newValue)
{
    value = std::clamp(newValue, 0, 100);
    update();
}

void ImageProgressBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const int w = width();
    const int h = height();
    painter.drawPixmap(QRect(0, 0, w, h), background);
    if (value == 0)
        return;

    // The fill keeps one scale at every value: it is stretched over the inner width once and
    // only revealed by the clip, never squeezed into the filled part.
    const int inner = w - 4;
    int filled = value * inner / 100;
    filled = std::max(std::min(filled, inner), 0);
    painter.save();
    painter.setClipRect(QRect(2, 0, filled, h), Qt::ReplaceClip);
    painter.drawPixmap(QRect(2, 0, inner, h), fill);
    painter.restore();
}
