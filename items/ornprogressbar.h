#ifndef ORNPROGRESSBAR_H
#define ORNPROGRESSBAR_H

#include <QGraphicsRectItem>
#include <QObject>

// A horizontal bar showing a percentage, always within 0..100.
class OrnProgressBar : public QObject, public QGraphicsRectItem
{
    Q_OBJECT

public:
    OrnProgressBar(const QRectF &rect, int value);

    int currentValue() const { return value; }

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option,
               QWidget *widget = nullptr) override;

public slots:
    // Clamps to 0..100 and repaints on every call, also when the value did not change.
    void updateProgress(int value);

private:
    int value = 0;
};

#endif // ORNPROGRESSBAR_H
