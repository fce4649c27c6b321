// Facts about pictures the tests grab from widgets.
#pragma once

#include <QImage>
#include <QSet>

namespace orvo::test
{

// Distinct colours of an image: a blank or single-colour grab has very few.
inline int distinctColors(const QImage& image)
{
    QSet<QRgb> colors;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            colors.insert(line[x]);
    }
    return int(colors.size());
}

} // namespace orvo::test
