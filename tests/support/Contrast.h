// How well a text stands out from what lies under it, as WCAG measures it (AA asks 4.5:1 of body
// text): from two colours, or from the pixels a widget actually drew.
#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <utility>

namespace orvo::test
{

// WCAG's relative luminance of an opaque colour.
inline double luminance(const QColor& c)
{
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

inline double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How often each colour is drawn in `box` of the picture, and the commonest of them (the
// background a text or a row stands on).
inline std::pair<QHash<QRgb, int>, QRgb> coloursIn(const QImage& picture, const QRect& box)
{
    QHash<QRgb, int> counts;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            ++counts[picture.pixel(x, y)];
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            background = it.key();
            most = it.value();
        }
    }
    return { counts, background };
}

// The contrast a text reaches where it is drawn in `window`: its background is the commonest colour
// of its box in the picture, its ink the pixel furthest from that.
inline double drawnContrast(QWidget& window, const QWidget& text)
{
    const QImage picture = window.grab().toImage();
    const qreal ratio = picture.devicePixelRatio();
    // Only what the window shows of the text counts.
    const QRect box = QRect(text.mapTo(&window, QPoint(0, 0)) * ratio, text.size() * ratio) & picture.rect();
    const auto [counts, background] = coloursIn(picture, box);
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, contrast(QColor(it.key()), QColor(background)));
    return best;
}

} // namespace orvo::test
