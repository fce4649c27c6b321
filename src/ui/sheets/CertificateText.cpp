/*
 * Turns a certificate's names, dates and validity into the display strings and shades used by the
 * certificate windows, and maps each Shade to a tint and a text colour for the light and the dark
 * appearance. The name helpers split a distinguished name on ", " and take the first component
 * that starts with a given prefix. The validity functions compare wholeSeconds(now) with validFrom
 * and validTo; their day counts come either from wholeDays over local calendar dates or from the
 * certificate's own daysUntilExpiry. Screen text goes through LanguageService, and dim attaches
 * one SecondaryInk filter to each label so that its grey follows the chosen palette.
 */
#include "ui/sheets/CertificateText.h"

#include "l10n/LanguageService.h"
#include "ui/main/ClassicStyle.h"
#include "ui/shell/WindowAppearance.h"

#include <QDateTime>
#include <QEvent>
#include <QLocale>
#include <QStringList>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <iterator>

namespace orvo::CertificateText
{
namespace
{

// Splits only on the exact two-character separator, so "CN=a,O=b" stays one part. Example: "CN=x,
// O=y" finds ", " at 4, pushes "CN=x", restarts at 6 and pushes "O=y". An empty name yields one
// empty part, and a trailing ", " yields a trailing empty part.
std::vector<std::string_view> components(std::string_view name)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = name.find(", ", start);
        // With npos, substr takes the rest of the name; otherwise it takes the text up to the
        // separator.
        parts.push_back(name.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 2;
    }
}

// The prefix match is case-sensitive and the first matching part wins. A part shorter than the
// prefix gives a shorter substr, so it can't match. Example: "O=Acme, CN=Ann" with "CN=" returns
// "Ann". The parts are views into name, so the result is copied into a std::string.
std::optional<std::string> component(std::string_view name, std::string_view prefix)
{
    for (const auto part : components(name)) {
        if (part.substr(0, prefix.size()) == prefix)
            return std::string(part.substr(prefix.size()));
    }
    return std::nullopt;
}

// Certificate dates run to year 9999, past what a nanosecond TimePoint holds: seconds throughout.
QDateTime local(CertificateTime t)
{
    // The count is read as seconds since the epoch. The QDateTime is in local time, and that is
    // what makes wholeDays count local dates.
    return QDateTime::fromSecsSinceEpoch(t.time_since_epoch().count());
}

// Whole local days from one time to another, cut toward zero.
qint64 wholeDays(CertificateTime from, CertificateTime to)
{
    const QDateTime a = local(from);
    const QDateTime b = local(to);
    // Example: from 10 Jan 18:00 to 12 Jan 09:00, daysTo gives 2, but 12 Jan 18:00 is after b, so
    // the result is 1. The reverse order gives -2, and 10 Jan 09:00 is before b, so the result is
    // -1.
    qint64 days = a.daysTo(b);
    // daysTo counts date changes; drop the last one when the time of day has not come round.
    if (days > 0 && a.addDays(days) > b)
        --days;
    else if (days < 0 && a.addDays(days) < b)
        ++days;
    return days;
}

// The short form of LanguageService::l that returns a QString; it is used for every translated
// screen text in this file.
QString l(std::string_view english)
{
    return QString::fromStdString(LanguageService::l(english));
}

// "5 days", "5 дней", "5 kun": the number and the word in the form the language gives it.
QString dayCount(long long days)
{
    return QString::fromStdString(LanguageService::shared().translateCount("days", days));
}

} // namespace

QString translated(std::string_view english)
{
    return l(english);
}

std::string extractCN(std::string_view name)
{
    return component(name, "CN=").value_or(std::string(name));
}

std::string extractO(std::string_view name)
{
    return component(name, "O=").value_or("-");
}

// Colons go before each even index from 2 on, so "abcd" becomes "AB:CD" and "abc" becomes "AB:C".
// An empty thumbprint gives an empty string.
QString formatThumbprint(const QString& thumbprint)
{
    QString out;
    int index = 0;
    for (const QChar c : thumbprint.toUpper()) {
        if (index >= 2 && index % 2 == 0)
            out += QLatin1Char(':');
        out += c;
        ++index;
    }
    return out;
}

QString groupPairs(const QString& thumbprint)
{
    QString out;
    for (int i = 0; i < thumbprint.size(); ++i) {
        out += thumbprint[i];
        // A colon follows each odd index unless it is the last character, so "a1b2" becomes
        // "a1:b2", with no trailing colon.
        if (i % 2 == 1 && i + 1 < thumbprint.size())
            out += QLatin1Char(':');
    }
    return out;
}

Validity validity(const CertificateInfo& certificate, TimePoint now)
{
    // Not-yet-valid is tested first. Every later time that isValid rejects is then reported as
    // expired.
    if (wholeSeconds(now) < certificate.validFrom)
        return Validity::notYetValid;
    return certificate.isValid(now) ? Validity::valid : Validity::expired;
}

double elapsedFraction(const CertificateInfo& certificate, TimePoint now)
{
    const CertificateTime at = wholeSeconds(now);
    // Example: a period from 1 Jan to 11 Jan at the same time gives total 10; on 4 Jan after that
    // time the elapsed count is 3, so the fraction is 0.3. Before validFrom the count is negative
    // and clamps to 0; after validTo it clamps to 1.
    const qint64 total = wholeDays(certificate.validFrom, certificate.validTo);
    double fraction;
    if (total > 0) {
        fraction = double(wholeDays(certificate.validFrom, at)) / double(total);
    } else {
        // Here total is 0 or less, meaning a period shorter than one local day or a reversed one,
        // so seconds are used instead. A zero-length period gives 1 once now has reached its
        // start, else 0.
        const double totalSeconds = std::chrono::duration<double>(certificate.validTo - certificate.validFrom).count();
        const double elapsed = std::chrono::duration<double>(at - certificate.validFrom).count();
        fraction = totalSeconds > 0 ? elapsed / totalSeconds : (elapsed >= 0 ? 1.0 : 0.0);
    }
    // A NaN would pass through std::clamp unchanged, so it is turned into 0 first.
    if (std::isnan(fraction))
        return 0.0;
    return std::clamp(fraction, 0.0, 1.0);
}

Shade fractionShade(double fraction)
{
    // Thresholds: below 0.7 is green, 0.7 up to but not including 0.9 is yellow, 0.9 and above is
    // red. Example: 0.85 is yellow.
    if (fraction < 0.7)
        return Shade::green;
    return fraction < 0.9 ? Shade::yellow : Shade::red;
}

QString percentLine(double fraction)
{
    // Truncation means 0.999 shows 99, and only a fully elapsed period shows 100.
    return l("%1% of validity period elapsed").arg(qint64(std::trunc(fraction * 100.0)));
}

QString dayLine(const CertificateInfo& certificate, TimePoint now)
{
    switch (validity(certificate, now)) {
    case Validity::valid: {
        const long days = certificate.daysUntilExpiry(now);
        return l("%1 %2 until expiration").arg(days).arg(dayCount(days));
    }
    case Validity::notYetValid:
        return l("Valid from %1, %2")
            .arg(ClassicStyle::formatDate(certificate.validFrom, ClassicStyle::DateStyle::longDate),
                ClassicStyle::formatTime(certificate.validFrom));
    case Validity::expired:
        // Expired breaks out of the switch to the code below, so every path returns a value.
        break;
    }
    // daysUntilExpiry is negative once expired, and negating it gives the number of days since
    // expiry.
    const long days = -certificate.daysUntilExpiry(now);
    return l("Expired %1 %2 ago").arg(days).arg(dayCount(days));
}

QString detailsText(const CertificateInfo& c, TimePoint now, const std::function<QString(CertificateTime)>& formatDate)
{
    auto join = [](const std::vector<std::string>& items) {
        QStringList list;
        for (const auto& item : items)
            list << QString::fromStdString(item);
        return list.join(QStringLiteral(", "));
    };
    auto s = [](const std::string& text) { return QString::fromStdString(text); };
    // The status words are fixed English here, unlike the translated texts elsewhere in this file,
    // and the dates come from the caller's formatDate.
    const Validity state = validity(c, now);
    const QString status = state == Validity::valid ? QStringLiteral("Valid")
        : state == Validity::expired                ? QStringLiteral("Expired")
                                                    : QStringLiteral("Not yet valid");
    // The second line is 19 '=' signs, the length of "Certificate Details". Empty usage lists
    // leave nothing after their label.
    const QStringList lines {
        QStringLiteral("Certificate Details"),
        QString(19, QLatin1Char('=')),
        QStringLiteral("Subject: ") + s(c.subject),
        QStringLiteral("Issuer: ") + s(c.issuer),
        QStringLiteral("Serial Number: ") + s(c.serialNumber),
        QStringLiteral("Algorithm: ") + s(c.algorithm) + QStringLiteral(" (") + s(c.algorithmOID) + QStringLiteral(")"),
        QStringLiteral("Valid From: ") + formatDate(c.validFrom),
        QStringLiteral("Valid To: ") + formatDate(c.validTo),
        QStringLiteral("Thumbprint (SHA-1): ") + s(c.thumbprint),
        QStringLiteral("Thumbprint (SHA-256): ") + s(c.thumbprintSHA256),
        QStringLiteral("Is CA: ") + (c.isCA ? QStringLiteral("Yes") : QStringLiteral("No")),
        QStringLiteral("Status: ") + status,
        QStringLiteral("Key Usage: ") + join(c.keyUsage),
        QStringLiteral("Extended Key Usage: ") + join(c.extendedKeyUsage),
    };
    return lines.join(QLatin1Char('\n'));
}

RowShades rowShades(const CertificateInfo& certificate, TimePoint now)
{
    const long days = certificate.daysUntilExpiry(now);
    // The expiry line turns orange below 30 days, which includes the negative counts of expired
    // certificates. Example: at exactly 30 days the badge is already orange, but the line stays
    // secondary.
    const Shade line = days < 30 ? Shade::orange : Shade::secondary;
    switch (validity(certificate, now)) {
    case Validity::valid:
        // Valid badges: more than 90 days is green, 31 to 90 is yellow, 30 or fewer is orange.
        return { l("%1d").arg(days), days > 90 ? Shade::green : days > 30 ? Shade::yellow : Shade::orange, line };
    case Validity::notYetValid:
        return { l("Not yet valid"), Shade::red, line };
    case Validity::expired:
        break;
    }
    return { l("Expired"), Shade::red, line };
}

BannerState bannerState(const CertificateInfo& certificate, TimePoint now)
{
    const long days = certificate.daysUntilExpiry(now);
    const CertificateTime at = wholeSeconds(now);
    // This function compares the times itself. Expired is tested first, and at equal to validTo
    // still counts as valid here.
    if (certificate.validTo < at)
        return { Validity::expired, Shade::red, l("Certificate expired"), {} };
    if (at < certificate.validFrom)
        return { Validity::notYetValid, Shade::red, l("Not yet valid"), {} };
    // Under 8 days is red, 8 to 14 is orange, and above 14 is yellow. The title stays "expiring
    // soon" for every valid certificate.
    const Shade shade = days < 8 ? Shade::red : days <= 14 ? Shade::orange : Shade::yellow;
    return { Validity::valid, shade, l("Certificate expiring soon"),
        l(days == 1 ? "Certificate expires in %d day" : "Certificate expires in %d days")
            .replace(QStringLiteral("%d"), QString::number(days)) };
}

Countdown countdown(double remainingSeconds)
{
    // NaN and negative values become 0, and the cast truncates to whole seconds. Example: 125.7
    // gives "2:05" and is not urgent; 3700 gives "61:40"; 30.0 is urgent.
    const double r = std::isnan(remainingSeconds) || remainingSeconds < 0 ? 0.0 : remainingSeconds;
    const auto n = static_cast<long long>(r);
    return { QStringLiteral("%1:%2").arg(n / 60).arg(n % 60, 2, 10, QLatin1Char('0')), r <= 30.0 };
}

RussianStatus russianStatus(const CertificateInfo& certificate, TimePoint now)
{
    const CertificateTime at = wholeSeconds(now);
    if (certificate.validTo < at)
        return { QStringLiteral("Сертификат истёк"), Shade::red };
    if (at < certificate.validFrom)
        return { QStringLiteral("Ещё не действителен"), Shade::orange };
    // The 30 days are local calendar days. If addDays gives an invalid date, the limit falls back
    // to at, and because the expiry check above has already passed, the soon branch is skipped.
    const QDateTime limit = local(at).addDays(30);
    const CertificateTime limitPoint
        = limit.isValid() ? CertificateTime(std::chrono::seconds(limit.toSecsSinceEpoch())) : at;
    if (certificate.validTo < limitPoint)
        return { QStringLiteral("Истекает скоро"), Shade::orange };
    return { QStringLiteral("Действителен"), Shade::green };
}

QString russianDate(CertificateTime when)
{
    return QLocale(QLocale::Russian, QLocale::Russia).toString(local(when), QStringLiteral("d MMMM yyyy 'г.', HH:mm"));
}

namespace
{

// A shade's tint and the text drawn in it, each for the light and the dark appearance; the
// text pair is the tint pushed far enough to read at 4.5:1.
struct ShadeColors {
    // The table rows are read by the numeric value of Shade, so their order must follow the enum's
    // order. The static_assert only checks the row count.
    QRgb tint, tintDark, text, textDark;
};

// clang-format off
constexpr ShadeColors shadeColors[] = {
    /* green */     { qRgb(52, 199, 89),   qRgb(48, 209, 88),   qRgb(0, 95, 30),    qRgb(90, 225, 130) },
    /* yellow */    { qRgb(255, 204, 0),   qRgb(255, 214, 10),  qRgb(105, 75, 0),   qRgb(255, 214, 10) },
    /* orange */    { qRgb(255, 149, 0),   qRgb(255, 159, 10),  qRgb(130, 55, 0),   qRgb(255, 175, 70) },
    /* red */       { qRgb(255, 59, 48),   qRgb(255, 69, 58),   qRgb(160, 10, 10),  qRgb(255, 165, 155) },
    /* secondary */ { qRgb(128, 128, 128), qRgb(152, 152, 157), qRgb(89, 89, 89),   qRgb(176, 176, 180) },
};
// clang-format on
static_assert(std::size(shadeColors) == std::size_t(Shade::secondary) + 1, "one row per shade");

const ShadeColors& colorsOf(Shade shade)
{
    const auto row = std::size_t(shade);
    // A Shade value outside the table falls back to the secondary row instead of reading past the
    // array.
    return shadeColors[row < std::size(shadeColors) ? row : std::size_t(Shade::secondary)];
}

} // namespace

QString cssColor(const QColor& color, qreal alpha)
{
    // Colour components are 0 to 255, and alpha is printed as a plain number, e.g.
    // rgba(10,20,30,0.5).
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(alpha);
}

QColor color(Shade shade, bool dark)
{
    const ShadeColors& colors = colorsOf(shade);
    // The tint column is picked by appearance; textColor does the same with the text column.
    return QColor(dark ? colors.tintDark : colors.tint);
}

QColor textColor(Shade shade, bool dark)
{
    const ShadeColors& colors = colorsOf(shade);
    return QColor(dark ? colors.textDark : colors.text);
}

QColor accentText(bool dark)
{
    // A fixed pair that does not depend on any palette.
    return dark ? QColor(150, 200, 255) : QColor(0, 70, 165);
}

QColor secondaryText(const QPalette& palette)
{
    const QColor text = palette.color(QPalette::WindowText);
    const QColor back = palette.color(QPalette::Window);
    constexpr double weight = 0.65;
    // Each channel is 65% text and 35% window. Example: black text on a white window gives 0.35
    // per channel, a mid grey.
    const auto mix = [&](double a, double b) { return a * weight + b * (1.0 - weight); };
    return QColor::fromRgbF(float(mix(text.redF(), back.redF())), float(mix(text.greenF(), back.greenF())),
        float(mix(text.blueF(), back.blueF())));
}

namespace
{

// Keeps a label's words in secondaryText of the chosen appearance's palette, not of the one it had
// when made: a label is often made before it is put in its window, and one under a style sheet
// holds the desktop's palette until it is polished.
class SecondaryInk : public QObject
{
public:
    using QObject::QObject;

    static void follow(QWidget& label)
    {
        QPalette palette = label.palette();
        const QColor wanted = secondaryText(chosenPalette(label));
        // This early return ends the loop: setPalette raises a PaletteChange that the filter sends
        // back here, and the second call finds the colour already set.
        if (palette.color(QPalette::WindowText) == wanted)
            return;
        palette.setColor(QPalette::WindowText, wanted);
        label.setPalette(palette);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Polish:
        case QEvent::ParentChange:
        case QEvent::PaletteChange:
            follow(*static_cast<QWidget*>(watched));
            break;
        default:
            break;
        }
        // Returning false lets the label handle the event as usual after the colour is adjusted.
        return false;
    }
};

} // namespace

void dim(QWidget* label)
{
    // Drawing in WindowText makes the palette colour that follow sets the one that is painted.
    label->setForegroundRole(QPalette::WindowText);
    SecondaryInk::follow(*label);
    // The direct-child check keeps repeated dim calls from adding a second filter. The filter is
    // parented to the label, so it is deleted with it.
    if (!label->findChild<SecondaryInk*>(QString(), Qt::FindDirectChildrenOnly))
        label->installEventFilter(new SecondaryInk(label));
}

QColor errorText(bool dark)
{
    // The same pair as the PIN dialog's error text.
    return dark ? QColor(255, 125, 117) : QColor(180, 0, 18);
}

} // namespace orvo::CertificateText
