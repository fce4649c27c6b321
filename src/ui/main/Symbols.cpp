/*
 * Turns symbol and flag names into paths in the bundled resources, registered once on first use.
 * It renders the SVGs with QSvgRenderer into transparent images sized in device pixels. Symbols
 * are then tinted to one colour and cached by path, size, colour and ratio, while flags are
 * rendered afresh on each call.
 */
#include "ui/main/Symbols.h"

#include <QFile>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <mutex>

// Outside any namespace, as the resource macro requires.
static void initClassicResources()
{
    Q_INIT_RESOURCE(ClassicMain);
    Q_INIT_RESOURCE(ClassicFlags);
}

namespace orvo::Symbols
{

void ensureResources()
{
    static std::once_flag once;
    // call_once registers the resources exactly once, even if several threads call at the same
    // time.
    std::call_once(once, initClassicResources);
}

namespace
{

QImage render(const QString& path, QSize pixels)
{
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(path);
    // An unreadable or missing file yields a null image, which pixmap turns into an empty pixmap.
    if (!renderer.isValid())
        return {};
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
    return image;
}

} // namespace

QString resourcePath(std::string_view name)
{
    ensureResources();
    QString file = QString::fromUtf8(name.data(), qsizetype(name.size()));
    // "lock.shield.fill" becomes "lock-shield-fill".
    file.replace(u'.', u'-');
    return QStringLiteral(":/symbols/") + file + QStringLiteral(".svg");
}

bool exists(std::string_view name)
{
    return QFile::exists(resourcePath(name));
}

QPixmap pixmap(std::string_view name, int size, const QColor& color, qreal devicePixelRatio)
{
    // Symbols are drawn on every repaint; the tinted images are kept.
    static QHash<QString, QPixmap> cache;
    const QString path = resourcePath(name);
    // For example, ":/symbols/eye.svg|16|ff000000|2" for "eye" at 16 in opaque black at ratio 2.
    const QString key = path + u'|' + QString::number(size) + u'|' + QString::number(color.rgba(), 16) + u'|'
        + QString::number(devicePixelRatio);
    if (const auto found = cache.constFind(key); found != cache.constEnd())
        return *found;

    // Size 16 at ratio 1.5 gives 24 device pixels; the result is never below 1.
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QImage image = render(path, QSize(pixels, pixels));
    if (image.isNull())
        return {};
    QPainter painter(&image);
    // SourceIn keeps the symbol's alpha and replaces every colour with `color`.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    painter.end();

    QPixmap result = QPixmap::fromImage(image);
    // The ratio makes the pixmap paint at its logical size.
    result.setDevicePixelRatio(devicePixelRatio);
    cache.insert(key, result);
    return result;
}

QString flagPath(AppLanguage language)
{
    ensureResources();
    const std::string_view picture = languageRow(language).flagPicture;
    return QStringLiteral(":/flags/") + QString::fromUtf8(picture.data(), qsizetype(picture.size()))
        + QStringLiteral(".svg");
}

QPixmap flag(AppLanguage language, QSize size, qreal devicePixelRatio)
{
    QImage image = render(flagPath(language), size * devicePixelRatio);
    QPixmap result = QPixmap::fromImage(image);
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

} // namespace orvo::Symbols
