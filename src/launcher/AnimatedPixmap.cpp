/*
 * Forwards the pos property straight to the wrapped item and stores no position itself; the item
 * must outlive this object.
 */
#include "launcher/AnimatedPixmap.h"

#include <QGraphicsPixmapItem>

AnimatedPixmap::AnimatedPixmap(QGraphicsPixmapItem *pixmapItem)
    : QObject(nullptr)
    , item(pixmapItem)
{ }

AnimatedPixmap::~AnimatedPixmap() = default;

QPointF AnimatedPixmap::pos() const
{
    return item->pos();
}

void AnimatedPixmap::setPos(const QPointF &pos)
{
    item->setPos(pos);
}
