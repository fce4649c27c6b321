/*
 * Gives the panel's named colours for a light or dark theme and applies a theme to a window: a
 * palette, a style sheet read from resources, and a property that themeOf later finds by walking
 * up from any widget. Painted widgets pass themselves to color, so they follow the nearest tagged
 * ancestor, or light when no ancestor is tagged. RoundedPainter builds one rounded shape and then
 * fills or strokes it in those colours. Fonts and local-time formatting of certificate dates and
 * times are also provided here.
 */
#include "ui/main/ClassicStyle.h"

#include "ui/main/Symbols.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QWidget>
#include <cstddef>
#include <initializer_list>
#include <iterator>

namespace orvo::ClassicStyle
{

namespace
{

// The property that apply writes and themeOf reads, so both must use this same name.
constexpr const char* themeProperty = "classicTheme";

struct Pair {
    QColor light;
    QColor dark;
};

// Components from 0 to 1, kept as the 8-bit values the screen shows.
QColor rgb(double r, double g, double b)
{
    // For example, 0.95 gives 242.25, which rounds to 242.
    return QColor(qRound(r * 255), qRound(g * 255), qRound(b * 255));
}

// The window's own colours, fixed per appearance, in the order of Color.
const Pair& pairOf(Color color)
{
    // clang-format off
    static const Pair pairs[] = {
        // Dark enough for white text on it (5:1) and for itself on the light panel.
        /* accent */    { QColor(61, 99, 224),      QColor(61, 99, 224) },
        /* panelBg */   { rgb(0.95, 0.95, 0.97),    rgb(0.11, 0.11, 0.12) },
        /* cardBg */    { rgb(1.0, 1.0, 1.0),       rgb(0.17, 0.17, 0.19) },
        /* sectionBg */ { rgb(0.96, 0.96, 0.98),    rgb(0.14, 0.14, 0.16) },
        /* hairline */  { QColor(0, 0, 0, 26),      QColor(255, 255, 255, 26) },
        /* labelGray */ { QColor(0, 0, 0, 160),     QColor(255, 255, 255, 140) },
        /* primary */   { QColor(0, 0, 0),          QColor(255, 255, 255) },
        /* white */     { QColor(255, 255, 255),    QColor(255, 255, 255) },
        /* gray */      { QColor(142, 142, 147),    QColor(142, 142, 147) },
        // The light one is also a text colour (the session countdown, "Active"): 5:1 on white.
        /* green */     { QColor(31, 122, 54),      QColor(48, 209, 88) },
        // Also a text colour ("Not yet valid"): 5:1 on white.
        /* orange */    { QColor(178, 80, 0),       QColor(255, 159, 10) },
        /* red */       { QColor(255, 59, 48),      QColor(255, 69, 58) },
        /* errorText */ { QColor(180, 0, 18),       QColor(255, 125, 117) },
    };
    // clang-format on
    static_assert(std::size(pairs) == std::size_t(Color::errorText) + 1, "a pair for every colour");
    // The table is indexed by the enum's value, so its rows must stay in Color's order; the
    // static_assert only checks that the count matches errorText + 1.
    return pairs[std::size_t(color)];
}

QPalette paletteOf(Theme theme)
{
    QPalette palette;
    // Each colour and the roles it fills.
    struct Fill {
        Color colour;
        std::initializer_list<QPalette::ColorRole> roles;
    };
    // Roles that are not listed keep the default QPalette's colours.
    const Fill fills[] = {
        { Color::panelBg, { QPalette::Window } },
        { Color::cardBg, { QPalette::Base, QPalette::Button, QPalette::ToolTipBase } },
        { Color::sectionBg, { QPalette::AlternateBase } },
        { Color::primary, { QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText } },
        { Color::labelGray, { QPalette::PlaceholderText } },
        { Color::accent, { QPalette::Highlight, QPalette::Link } },
        { Color::white, { QPalette::HighlightedText } },
    };
    for (const Fill& fill : fills) {
        // Fills every colour group, so the disabled text set below must come after this loop or it
        // would be overwritten.
        for (const QPalette::ColorRole role : fill.roles)
            palette.setColor(QPalette::All, role, color(fill.colour, theme));
    }
    // Disabled words: the primary colour faded.
    for (const QPalette::ColorRole role : { QPalette::Text, QPalette::WindowText, QPalette::ButtonText })
        palette.setColor(QPalette::Disabled, role, color(Tint { Color::primary, 0.4 }, theme));
    return palette;
}

} // namespace

QColor color(Color c, Theme theme)
{
    const Pair& pair = pairOf(c);
    return theme == Theme::dark ? pair.dark : pair.light;
}

QColor color(Tint tint, Theme theme)
{
    QColor resolved = color(tint.color, theme);
    // Scales the colour's own alpha rather than replacing it: hairline's 26/255 (about 0.10) with
    // an opacity of 0.5 gives about 0.05.
    resolved.setAlphaF(float(resolved.alphaF() * tint.opacity));
    return resolved;
}

QColor color(Tint tint, const QWidget* widget)
{
    return color(tint, themeOf(widget));
}

// Shrinks the widget's rect by inset on every side: a 100×40 widget with an inset of 0.5 gives a
// 99×39 box at (0.5, 0.5).
RoundedPainter::RoundedPainter(QWidget* widget, qreal radius, qreal inset)
    : RoundedPainter(widget, QRectF(widget->rect()).adjusted(inset, inset, -inset, -inset), radius)
{
}

// Begins painting on the widget itself, so under Qt's rules it is meant to be made inside that
// widget's paintEvent.
RoundedPainter::RoundedPainter(QWidget* widget, const QRectF& box, qreal radius)
    : QPainter(widget)
    , widget_(widget)
{
    setRenderHint(QPainter::Antialiasing);
    shape_.addRoundedRect(box, radius, radius);
}

void RoundedPainter::fill(Tint tint)
{
    fillPath(shape_, color(tint, widget_));
}

void RoundedPainter::outline(Tint tint, qreal width, Qt::PenStyle style)
{
    strokePath(shape_, QPen(color(tint, widget_), width, style));
}

// The pen is left at labelGray after the dashed outline, so text drawn afterwards also looks
// disabled.
void RoundedPainter::outlineAsDisabled()
{
    outline(Tint { Color::labelGray }, 1, Qt::DashLine);
    setPen(color(Tint { Color::labelGray }, widget_));
}

Theme resolve(AppearancePreference preference, const QPalette& systemPalette)
{
    switch (preference) {
    case AppearancePreference::light:
        return Theme::light;
    case AppearancePreference::dark:
        return Theme::dark;
    case AppearancePreference::system:
        break;
    }
    // Only reached for system: a Window colour with lightness below 128 (0–255) counts as dark, so
    // a lightness of 30 resolves to dark.
    return systemPalette.color(QPalette::Window).lightness() < 128 ? Theme::dark : Theme::light;
}

Theme themeOf(const QWidget* widget)
{
    // The nearest widget carrying the property decides, even if an outer one is tagged
    // differently.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(themeProperty);
        if (value.isValid())
            return value.toString() == QLatin1String("dark") ? Theme::dark : Theme::light;
    }
    return Theme::light;
}

QString styleSheet(Theme theme)
{
    Symbols::ensureResources();
    QFile file(theme == Theme::dark ? QStringLiteral(":/classic/dark.qss") : QStringLiteral(":/classic/light.qss"));
    // When the resource cannot be opened, an empty sheet is returned, and apply then sets that
    // empty sheet on the window.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

void apply(QWidget* window, Theme theme)
{
    window->setProperty(themeProperty, theme == Theme::dark ? QStringLiteral("dark") : QStringLiteral("light"));
    window->setPalette(paletteOf(theme));
    window->setStyleSheet(styleSheet(theme));
    // Painted parts read the theme when they draw.
    window->update();
    // findChildren searches all descendants, so every painted part repaints and reads the new
    // theme.
    for (QWidget* child : window->findChildren<QWidget*>())
        child->update();
}

QFont font(int pixelSize, QFont::Weight weight)
{
    QFont result = QApplication::font();
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

QFont digitsFont(int pixelSize, QFont::Weight weight)
{
    // Uses the system's fixed-width font so digits line up in columns.
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

namespace
{

QDateTime localTime(CertificateTime when)
{
    // The count of the time point is read as seconds since the epoch.
    return QDateTime::fromSecsSinceEpoch(when.time_since_epoch().count()).toLocalTime();
}

} // namespace

QString formatDate(CertificateTime when, DateStyle style, const QLocale& locale)
{
    const QDate date = localTime(when).date();
    switch (style) {
    case DateStyle::shortDate:
        return locale.toString(date, QLocale::ShortFormat);
    case DateStyle::medium:
        return locale.toString(date, QStringLiteral("d MMM yyyy"));
    case DateStyle::longDate:
        break;
    }
    // longDate, and any value the switch does not return for, uses the long month name, for
    // example 5 March 2025 in an English locale.
    return locale.toString(date, QStringLiteral("d MMMM yyyy"));
}

QString formatTime(CertificateTime when, const QLocale& locale)
{
    return locale.toString(localTime(when).time(), QLocale::ShortFormat);
}

} // namespace orvo::ClassicStyle
