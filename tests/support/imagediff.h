#ifndef IMAGEDIFF_H
#define IMAGEDIFF_H

#include <QImage>
#include <QRect>

// The pixels in which two images of one size differ, as their bounding box (empty when they are
// equal).
inline QRect differingArea(const QImage &a, const QImage &b)
{
    QRect area;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                area |= QRect(x, y, 1, 1);
    return area;
}

#endif // IMAGEDIFF_H
