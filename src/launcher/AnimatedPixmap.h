#pragma once

#include <QObject>
#include <QPointF>

class QGraphicsPixmapItem;

// Lets a property animation move a graphics item, which is no QObject. Created without parent;
// does not own the item.
class AnimatedPixmap : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QPointF pos READ pos WRITE setPos)

public:
    explicit AnimatedPixmap(QGraphicsPixmapItem *item);
    ~AnimatedPixmap() override;

    QPointF pos() const;
    void setPos(const QPointF &pos);

private:
    QGraphicsPixmapItem *item;
};
