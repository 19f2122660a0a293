#pragma once

#include <QPixmap>
#include <QWidget>

// The launcher's progress bar: an empty track with the full track revealed from the left in
// proportion to a percentage. Paints pictures only, no text or native chrome.
class ImageProgressBar : public QWidget
{
    Q_OBJECT

public:
    explicit ImageProgressBar(QWidget *parent = nullptr);
    ~ImageProgressBar() override;

public slots:
    // Clamps to 0..100 and repaints, even when the value did not change.
    void setValue(int value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int value;
    QPixmap background;
    QPixmap fill;
};
