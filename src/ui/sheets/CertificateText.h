// Texts and colours the certificate windows, the list and the popover derive from a certificate.
#pragma once

#include "core/Models.h"

#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <string_view>

namespace orvo::CertificateText
{

// The components of a distinguished name are separated by ", " exactly.
// "CN=" value of the first component that starts with it, else the whole name.
std::string extractCN(std::string_view name);
// "O=" value of the first component that starts with it, else "-".
std::string extractO(std::string_view name);
// Upper case, a colon before every second character: abc -> AB:C.
QString formatThumbprint(const QString& thumbprint);
// Case kept, a colon after every pair but the last: a1b2c -> a1:b2:c.
QString groupPairs(const QString& thumbprint);

// Where a certificate stands against the current time.
enum class Validity { valid, expired, notYetValid };
Validity validity(const CertificateInfo& certificate, TimePoint now);

// Part of the validity period elapsed, 0 to 1, counted in whole local days; a period shorter
// than a day is counted in seconds so that it never divides by zero.
double elapsedFraction(const CertificateInfo& certificate, TimePoint now);

enum class Shade { green, yellow, orange, red, secondary };
Shade fractionShade(double fraction);
// "N% of validity period elapsed", N truncated.
// A screen text in the chosen language (itself when the tables have no row, as for an OID).
QString translated(std::string_view english);

QString percentLine(double fraction);

// The detail window's banner line under its headline.
QString dayLine(const CertificateInfo& certificate, TimePoint now);

// The plain-text summary "Copy Details" puts on the clipboard: 14 lines, no final line feed.
QString detailsText(
    const CertificateInfo& certificate, TimePoint now, const std::function<QString(CertificateTime)>& formatDate);

// The list row's badge and expiry-line colours.
struct RowShades {
    QString badge;
    Shade badgeShade;
    Shade expiryLine;
};
RowShades rowShades(const CertificateInfo& certificate, TimePoint now);

// The popover banner.
struct BannerState {
    Validity validity;
    Shade shade;
    QString title;
    // Empty when no day line is shown.
    QString dayLine;
};
BannerState bannerState(const CertificateInfo& certificate, TimePoint now);

// The session countdown: "m:ss" of the whole seconds left (minutes unbounded), red at 30 s or less.
struct Countdown {
    QString text;
    bool urgent;
};
Countdown countdown(double remainingSeconds);

// The Russian window's status line.
struct RussianStatus {
    QString text;
    Shade shade;
};
RussianStatus russianStatus(const CertificateInfo& certificate, TimePoint now);
// "d MMMM yyyy 'г.', HH:mm" in ru_RU, local time.
QString russianDate(CertificateTime when);
inline QString russianDate(TimePoint when)
{
    return russianDate(wholeSeconds(when));
}

QColor color(Shade shade, bool dark = false);
// A colour at an opacity, as a style sheet writes it.
QString cssColor(const QColor& color, qreal alpha = 1.0);
// Red for error texts: the red of dots and symbols is too pale for small text on a light
// background, so this one is darker on light and lighter on dark, 4.5:1 or more on either.
QColor errorText(bool dark = false);
// A shade as the colour of text: deep enough on light, bright enough on dark, to read (4.5:1) on
// the window, on the shade's own tint and on a selected row.
QColor textColor(Shade shade, bool dark);
// The link and tag blue, as text.
QColor accentText(bool dark);
// Grey text that still reads as body text: the palette's text colour most of the way to its window.
QColor secondaryText(const QPalette& palette);
// Draws a label's text in secondaryText of its own palette.
void dim(QWidget* label);

} // namespace orvo::CertificateText
