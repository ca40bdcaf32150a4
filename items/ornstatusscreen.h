#ifndef ORNSTATUSSCREEN_H
#define ORNSTATUSSCREEN_H

#include <QGraphicsRectItem>
#include <QObject>

// The rounded panel behind the status texts and the captured image preview.
class OrnStatusScreen : public QObject, public QGraphicsRectItem
{
    Q_OBJECT

public:
    OrnStatusScreen(const QRectF &rect, QGraphicsScene *scene);

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option,
               QWidget *widget = nullptr) override;

    // While a preview is shown the panel also draws a square frame under its rounded outline.
    bool previewShown = false;
};

#endif // ORNSTATUSSCREEN_H
