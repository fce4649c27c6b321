// The main window's look: its colours per theme, the panel width, fonts, and the light and dark
// style sheets applied to a window.
#pragma once

#include "app/AppearanceSettings.h"
#include "core/Models.h"
#include "l10n/LanguageService.h"

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QString>

class QWidget;

namespace orvo::ClassicStyle
{

inline constexpr int panelWidth = 420;

enum class Theme { light, dark };

// The window's own colours, each resolved per theme.
enum class Color {
    accent,
    panelBg,
    cardBg,
    sectionBg,
    hairline,
    labelGray,
    primary,
    white,
    gray,
    green,
    orange,
    red,
    // Red for error texts: darker on light, lighter on dark, 4.5:1 or more on a card and under a
    // red veil; the red above is for symbols, dots and fills.
    errorText,
};

// A colour at an opacity.
struct Tint {
    Color color;
    qreal opacity = 1.0;
    bool operator==(const Tint&) const = default;
};

QColor color(Color color, Theme theme);
QColor color(Tint tint, Theme theme);
// Resolved for the theme of the window the widget is in (light outside a styled window).
QColor color(Tint tint, const QWidget* widget);

// An antialiased painter on a widget with the widget's box rounded by a radius (a capsule at half
// its height), inset on every side: half a pixel puts a 1 px outline on whole pixels.
class RoundedPainter : public QPainter
{
public:
    RoundedPainter(QWidget* widget, qreal radius, qreal inset = 0);
    RoundedPainter(QWidget* widget, const QRectF& box, qreal radius);

    const QPainterPath& shape() const { return shape_; }
    // In the theme of the widget's window.
    void fill(Tint tint);
    void outline(Tint tint, qreal width = 1, Qt::PenStyle style = Qt::SolidLine);
    // A control not to be pressed: a dashed grey outline, and grey words (still 4.5:1) for the text
    // drawn next; a faded control reads at 2:1 and passes for one to press.
    void outlineAsDisabled();

private:
    QWidget* widget_;
    QPainterPath shape_;
};

// system follows the palette: dark when its window colour is dark.
Theme resolve(AppearancePreference preference, const QPalette& systemPalette);
// The theme a window was styled with; light when none was applied.
Theme themeOf(const QWidget* widget);
// Marks the window with the theme and gives it that theme's palette and style sheet.
void apply(QWidget* window, Theme theme);
// The bundled style sheet of a theme.
QString styleSheet(Theme theme);

// The application font at a pixel size and weight.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
// A fixed-pitch font, so that digits have equal widths.
QFont digitsFont(int pixelSize, QFont::Weight weight = QFont::Normal);

// How the screens write dates: short is the locale's short date, medium "d MMM yyyy", long
// "d MMMM yyyy" (month names from the locale), in local time.
enum class DateStyle { shortDate, medium, longDate };
// Whole seconds, so that certificate dates up to year 9999 format too.
QString formatDate(CertificateTime when, DateStyle style, const QLocale& locale = LanguageService::shared().locale());
inline QString formatDate(TimePoint when, DateStyle style, const QLocale& locale = LanguageService::shared().locale())
{
    return formatDate(wholeSeconds(when), style, locale);
}
// The locale's short time of day, in local time.
QString formatTime(CertificateTime when, const QLocale& locale = LanguageService::shared().locale());
inline QString formatTime(TimePoint when, const QLocale& locale = LanguageService::shared().locale())
{
    return formatTime(wholeSeconds(when), locale);
}

} // namespace orvo::ClassicStyle
