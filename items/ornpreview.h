#ifndef ORNPREVIEW_H
#define ORNPREVIEW_H

#include <QGraphicsPixmapItem>
#include <QObject>

// The captured screen image shown over the status panel. It is shown while it is visible and
// holds a picture (at start it is visible but empty).
class OrnPreview : public QObject, public QGraphicsPixmapItem
{
    Q_OBJECT

public:
    explicit OrnPreview(QGraphicsItem *parent);

    [[nodiscard]] bool isShown() const;
    // Replaces the picture; tells assistive technology if that shows or hides the preview.
    void setPicture(const QPixmap &picture);

signals:
    void shownChanged(bool shown);

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant &value) override;

private:
    void tellIfChanged(bool before);

    // While the visibility changes: whether the preview was shown before.
    bool shownBefore = false;
};

#endif // ORNPREVIEW_H
