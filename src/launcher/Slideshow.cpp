#include "launcher/VexelQuillmere.h"

#include "launcher/AnimatedPixmap.h"
#include "launcher/WebLinks.h"

#include <QEasingCurve>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QTimer>

namespace {

constexpr int slideWidth = 267;
constexpr int slideHeight = 567;
constexpr int slideInterval = 5000;
constexpr int slideDuration = 400;

QPixmap slidePicture(const QString &path)
{
    QPixmap picture(path);
    if (picture.isNull())
        return picture;
    return picture.scaled(slideWidth, slideHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

void VexelQuillmere::setupSlideshow()
{
    slideScene = new QGraphicsScene(this);
    ui.pictureSlide->setScene(slideScene);
    ui.pictureSlide->setFixedSize(slideWidth, slideHeight);
    slideScene->setSceneRect(0, 0, slideWidth, slideHeight);

    ui.pictureSlide->setFrameShape(QFrame::NoFrame);
    ui.pictureSlide->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui.pictureSlide->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui.pictureSlide->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ui.pictureSlide->setStyleSheet(QStringLiteral("background: transparent; border: none;"));

    slideItem = new QGraphicsPixmapItem;
    slideScene->addItem(slideItem);
    slideTimer = new QTimer(this);

    // Caption links are outside input too: only web addresses are handed on.
    ui.lblInfoSlides->setOpenExternalLinks(false);
    connect(ui.lblInfoSlides, &QLabel::linkActivated, this, [](const QString &link) { openWebAddress(link); });

    if (slides.isEmpty())
        return;
    currentSlide = 0;
    slideItem->setPixmap(slidePicture(slides.at(0).image));
    slideItem->setPos(0, 0);
    showSlideCaption(slides.at(0));

    if (slides.size() >= 2) {
        connect(slideTimer, &QTimer::timeout, this, &VexelQuillmere::advanceSlide);
        slideTimer->start(slideInterval);
    }
}

void VexelQuillmere::showSlideCaption(const SlideItem &slide)
{
    // Qt reads a single-quoted attribute raw, entities included, up to the next quote: the link
    // goes in as written with only quotes and backslashes (which keep a quote in) percent-encoded,
    // so "&" in a query survives.
    QString link = slide.link;
    link.replace(QLatin1Char('\\'), QLatin1String("%5C")).replace(QLatin1Char('\''), QLatin1String("%27"));
    ui.lblInfoSlides->setText(QStringLiteral("<a href='") + link + QStringLiteral("'><span style='color:#fefefe;'>")
        + slide.label.toHtmlEscaped() + QStringLiteral("</span></a>"));
    ui.lblInfoSlides->setTextFormat(Qt::RichText);
    ui.lblInfoSlides->setTextInteractionFlags(Qt::TextBrowserInteraction);
}

void VexelQuillmere::advanceSlide()
{
    if (slides.size() < 2)
        return;
    // A time-out can only catch a transition still running when the thread was blocked for
    // seconds; that slide simply waits for the next time-out.
    if (slideOutgoing || slideIncoming)
        return;

    const int next = (currentSlide + 1) % slides.size();
    auto *incoming = new QGraphicsPixmapItem(slidePicture(slides.at(next).image));
    incoming->setPos(slideWidth, 0);
    slideScene->addItem(incoming);

    auto *outgoingWrapper = new AnimatedPixmap(slideItem);
    auto *incomingWrapper = new AnimatedPixmap(incoming);

    auto *in = new QPropertyAnimation(incomingWrapper, "pos", this);
    in->setDuration(slideDuration);
    in->setStartValue(QPointF(slideWidth, 0));
    in->setEndValue(QPointF(0, 0));
    in->setEasingCurve(QEasingCurve::OutCubic);

    auto *out = new QPropertyAnimation(outgoingWrapper, "pos", this);
    out->setDuration(slideDuration);
    out->setStartValue(QPointF(0, 0));
    out->setEndValue(QPointF(-slideWidth, 0));
    out->setEasingCurve(QEasingCurve::OutCubic);

    connect(out, &QAbstractAnimation::finished, this, [this, incoming, next, outgoingWrapper, incomingWrapper]() {
        finishSlideTransition(incoming, next, outgoingWrapper, incomingWrapper);
    });

    slideOutgoing = out;
    slideIncoming = in;
    slideOutgoingWrapper = outgoingWrapper;
    slideIncomingWrapper = incomingWrapper;
    out->start(QAbstractAnimation::DeleteWhenStopped);
    in->start(QAbstractAnimation::DeleteWhenStopped);
    currentSlide = next;
}

void VexelQuillmere::finishSlideTransition(
    QGraphicsPixmapItem *incoming, int next, AnimatedPixmap *outgoingWrapper, AnimatedPixmap *incomingWrapper)
{
    // The incoming move may still be one frame short; it ends here, before its wrapper goes.
    if (slideIncoming)
        slideIncoming->stop();
    slideScene->removeItem(slideItem);
    delete slideItem;
    slideItem = incoming;
    slideItem->setPos(0, 0);
    showSlideCaption(slides.at(next));
    outgoingWrapper->deleteLater();
    incomingWrapper->deleteLater();
    slideOutgoing = nullptr;
    slideIncoming = nullptr;
}

// A transition in flight must not move items of a scene that is going away.
void VexelQuillmere::dropSlideTransition()
{
    delete slideOutgoing.data();
    delete slideIncoming.data();
    delete slideOutgoingWrapper.data();
    delete slideIncomingWrapper.data();
}
