// What the certificate windows, the list rows and the popover derive from a certificate.
#include "ui/sheets/CertificateText.h"

#include "l10n/LanguageService.h"
#include "support/TestTime.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;
using namespace CertificateText;

// Valid for a year before and `left` after now.
CertificateInfo expiringIn(std::chrono::seconds left, TimePoint now)
{
    CertificateInfo c;
    c.validFrom = wholeSeconds(now - 365 * day);
    c.validTo = wholeSeconds(now + left);
    return c;
}

// Adds calendar days in local time via `QDateTime::addDays`, which keeps the clock time, so across
// a daylight-saving change the result differs from `now + days * 24h`.
TimePoint daysAhead(TimePoint now, int days)
{
    // Sub-millisecond precision of `now` is dropped here.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return TimePoint(std::chrono::milliseconds(QDateTime::fromMSecsSinceEpoch(ms).addDays(days).toMSecsSinceEpoch()));
}

TEST(CertificateText, NamesAndThumbprints)
{
    struct Case {
        std::string name, cn, o;
    };
    // clang-format off
    const Case names[] = {
        { "C=UZ, O=Bank, CN=Test User", "Test User", "Bank" },
        { "CN=Test,O=Bank", "Test,O=Bank", "-" },
        { "O=Bank, OU=Unit", "O=Bank, OU=Unit", "Bank" },
        { "OU=Unit, cn=lower", "OU=Unit, cn=lower", "-" },
        { "", "", "-" },
    };
    // clang-format on
    for (const auto& c : names) {
        // Parts are split only at ", ": in "CN=Test,O=Bank" the CN runs to the end and no O is
        // found, so O is "-". A name without an upper-case CN part gives the whole name back as
        // the CN.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractCN(c.name), c.cn);
        EXPECT_EQ(extractO(c.name), c.o);
    }
    // Upper-cased and split into pairs by colons; an odd length leaves one character at the end:
    // "abc" becomes "AB:C".
    const std::pair<const char*, const char*> formatted[]
        = { { "ab12cd", "AB:12:CD" }, { "abc", "AB:C" }, { "", "" }, { "a", "A" } };
    for (const auto& [in, out] : formatted)
        EXPECT_EQ(formatThumbprint(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
    // Same pairing but the case is kept: "AB" stays "AB".
    const std::pair<const char*, const char*> grouped[]
        = { { "a1b2c3", "a1:b2:c3" }, { "a1b2c", "a1:b2:c" }, { "", "" }, { "AB", "AB" } };
    for (const auto& [in, out] : grouped)
        EXPECT_EQ(groupPairs(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
    // 64 characters make 32 pairs and so 31 colons.
    EXPECT_EQ(groupPairs(QString(64, QLatin1Char('f'))).count(QLatin1Char(':')), 31);
}

TEST(CertificateText, ValidityBar)
{
    // Below 0.7 is green, 0.7 up to below 0.9 yellow, and 0.9 and above red.
    const std::pair<double, Shade> shades[] = { { 0.0, Shade::green }, { 0.69, Shade::green }, { 0.7, Shade::yellow },
        { 0.89, Shade::yellow }, { 0.9, Shade::red }, { 1.0, Shade::red } };
    for (const auto& [fraction, shade] : shades)
        EXPECT_EQ(fractionShade(fraction), shade) << fraction;
    // 0.999 reads as 99%, so the percentage is cut down, not rounded up.
    EXPECT_EQ(percentLine(0.999), QStringLiteral("99% of validity period elapsed"));
    EXPECT_EQ(percentLine(1.0), QStringLiteral("100% of validity period elapsed"));

    // One `now` for every case, so all fractions are measured against the same instant.
    const TimePoint now = Clock::now();
    CertificateInfo c;
    struct Case {
        const char* name;
        TimePoint from, to;
        double fraction;
    };
    // clang-format off
    const Case cases[] = {
        { "not begun", now + day, now + 11 * day, 0.0 },
        { "ended", now - 11 * day, now - day, 1.0 },
        { "half way", now - 50 * day - 1h, now + 50 * day - 1h, 0.5 },
        { "shorter than a day, counted in seconds", now - 3h, now + 1h, 0.75 },
        { "no length at all, ended", now - 1h, now - 1h, 1.0 },
        { "no length at all, ahead", now + 1h, now + 1h, 0.0 },
    };
    // clang-format on
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        c.validFrom = wholeSeconds(k.from);
        c.validTo = wholeSeconds(k.to);
        // With 0.02 tolerance: 3 hours gone of a 4-hour span gives 0.75, so spans under a day are
        // counted in seconds. A zero-length span is 1 once passed and 0 while still ahead.
        EXPECT_NEAR(elapsedFraction(c, now), k.fraction, 0.02);
    }
}

TEST(CertificateText, ListRowShades)
{
    const TimePoint now = Clock::now();
    struct Case {
        const char* name;
        CertificateInfo certificate;
        QString badge;
        Shade badgeShade, expiryLine;
    };
    // Valid from tomorrow, although `validTo` is 400 days out.
    CertificateInfo notYet = expiringIn(400 * day, now);
    notYet.validFrom = wholeSeconds(now + day);
    // clang-format off
    const Case cases[] = {
        { "91 days", expiringIn(91 * day + 1h, now), "91d", Shade::green, Shade::secondary },
        { "90 days", expiringIn(90 * day + 1h, now), "90d", Shade::yellow, Shade::secondary },
        { "31 days", expiringIn(31 * day + 1h, now), "31d", Shade::yellow, Shade::secondary },
        { "30 days", expiringIn(30 * day + 1h, now), "30d", Shade::orange, Shade::secondary },
        { "29 days", expiringIn(29 * day + 1h, now), "29d", Shade::orange, Shade::orange },
        { "within the day", expiringIn(2h, now), "0d", Shade::orange, Shade::orange },
        { "expired", expiringIn(-3 * day, now), "Expired", Shade::red, Shade::orange },
        { "not yet valid", notYet, "Not yet valid", Shade::red, Shade::secondary },
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case adds an hour to the days so the count is not cut to the day below. The badge
        // is green above 90 days, yellow from 90 down to 31, orange from 30. The expiry line turns
        // orange only below 30 days. Expired gives a red "Expired" badge with an orange line.
        const RowShades shades = rowShades(c.certificate, now);
        EXPECT_EQ(shades.badge, c.badge);
        EXPECT_EQ(shades.badgeShade, c.badgeShade);
        EXPECT_EQ(shades.expiryLine, c.expiryLine);
    }
}

TEST(CertificateText, PopoverBannerAndCountdown)
{
    // The titles below are English, and the language service is shared, so the language is set
    // explicitly.
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    const TimePoint now = Clock::now();
    CertificateInfo notYet = expiringIn(10 * day, now);
    notYet.validFrom = wholeSeconds(now + day);
    struct Case {
        const char* name;
        CertificateInfo certificate;
        Shade shade;
        QString title, dayLine;
    };
    // clang-format off
    const Case cases[] = {
        { "7 days", expiringIn(7 * day + 1h, now), Shade::red, "Certificate expiring soon", "Certificate expires in 7 days" },
        { "10 days", expiringIn(10 * day + 1h, now), Shade::orange, "Certificate expiring soon", "Certificate expires in 10 days" },
        { "14 days", expiringIn(14 * day + 1h, now), Shade::orange, "Certificate expiring soon", "Certificate expires in 14 days" },
        { "15 days", expiringIn(15 * day + 1h, now), Shade::yellow, "Certificate expiring soon", "Certificate expires in 15 days" },
        { "1 day", expiringIn(1 * day + 1h, now), Shade::red, "Certificate expiring soon", "Certificate expires in 1 day" },
        { "today", expiringIn(1h, now), Shade::red, "Certificate expiring soon", "Certificate expires in 0 days" },
        { "expired", expiringIn(-1s, now), Shade::red, "Certificate expired", "" },
        { "not yet valid", notYet, Shade::red, "Not yet valid", "" },
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 1 to 7 days is red, 10 and 14 orange, 15 yellow. One day reads "1 day", under a day "0
        // days". Expired and not-yet-valid certificates get no day line.
        const BannerState state = bannerState(c.certificate, now);
        EXPECT_EQ(state.shade, c.shade);
        EXPECT_EQ(state.title, c.title);
        EXPECT_EQ(state.dayLine, c.dayLine);
    }

    struct Tick {
        double seconds;
        const char* text;
        bool urgent;
    };
    // Minutes are not wrapped at 60: 7200 gives "120:00". 30 is urgent but 30.5 is not, though
    // both show "0:30". Negative and NaN show "0:00" and are urgent.
    const Tick ticks[] = { { 95, "1:35", false }, { 30, "0:30", true }, { 30.5, "0:30", false },
        { 7200, "120:00", false }, { -4, "0:00", true }, { std::nan(""), "0:00", true } };
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.seconds);
        EXPECT_EQ(countdown(t.seconds).text, QString::fromLatin1(t.text));
        EXPECT_EQ(countdown(t.seconds).urgent, t.urgent);
    }
}

TEST(CertificateText, RussianStatusAndDate)
{
    const TimePoint now = Clock::now();
    CertificateInfo notYet = expiringIn(400 * day, now);
    notYet.validFrom = wholeSeconds(now + day);
    CertificateInfo atNow = expiringIn(0s, now);
    CertificateInfo at30 = atNow;
    // Ends exactly 30 calendar days ahead, counted with `daysAhead`, and is expected to show the
    // green valid status rather than the expiring one.
    at30.validTo = wholeSeconds(daysAhead(now, 30));
    struct Case {
        const char* name;
        CertificateInfo certificate;
        QString text;
        Shade shade;
    };
    // clang-format off
    const Case cases[] = {
        { "ends now", atNow, QStringLiteral("Истекает скоро"), Shade::orange },
        { "30 calendar days ahead", at30, QStringLiteral("Действителен"), Shade::green },
        { "a second ago", expiringIn(-1s, now), QStringLiteral("Сертификат истёк"), Shade::red },
        { "not yet valid", notYet, QStringLiteral("Ещё не действителен"), Shade::orange },
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ending now counts as expiring soon in orange, one second past as expired in red, and not
        // yet valid in orange.
        EXPECT_EQ(russianStatus(c.certificate, now).text, c.text);
        EXPECT_EQ(russianStatus(c.certificate, now).shade, c.shade);
    }
    const QDateTime march(QDate(2025, 3, 5), QTime(14, 7));
    EXPECT_EQ(russianDate(TimePoint(std::chrono::milliseconds(march.toMSecsSinceEpoch()))),
        QStringLiteral("5 марта 2025 г., 14:07"));
}

TEST(CertificateText, CopiedSummary)
{
    const TimePoint now = Clock::now();
    CertificateInfo c = expiringIn(100 * day, now);
    c.subject = "CN=Ali, O=Bank";
    c.issuer = "CN=Test CA";
    c.serialNumber = "0A1B";
    c.algorithm = "RSA";
    c.algorithmOID = "1.2.840.113549.1.1.1";
    c.thumbprint = "ab12";
    c.thumbprintSHA256 = "cd34";
    c.extendedKeyUsage = { "Client Authentication", "Email Protection" };
    // A fixed "D" keeps both validity lines independent of the clock and the locale.
    auto date = [](TimePoint) { return QStringLiteral("D"); };
    // `Is CA: No` and the empty `Key Usage` come from fields left at their defaults; the extended
    // usages are joined with ", ".
    const QString expected = QStringLiteral("Certificate Details\n===================\nSubject: CN=Ali, O=Bank\n"
                                            "Issuer: CN=Test CA\nSerial Number: 0A1B\n"
                                            "Algorithm: RSA (1.2.840.113549.1.1.1)\nValid From: D\nValid To: D\n"
                                            "Thumbprint (SHA-1): ab12\nThumbprint (SHA-256): cd34\nIs CA: No\n"
                                            "Status: Valid\nKey Usage: \n"
                                            "Extended Key Usage: Client Authentication, Email Protection");
    EXPECT_EQ(detailsText(c, now, date), expected);
    EXPECT_EQ(detailsText(c, now, date).split(QLatin1Char('\n')).size(), 14);

    // One second past `validTo` turns the status to Expired; one second before `validFrom` turns
    // it to Not yet valid.
    const std::pair<TimePoint, const char*> states[]
        = { { c.validTo + 1s, "Status: Expired" }, { c.validFrom - 1s, "Status: Not yet valid" } };
    for (const auto& [at, line] : states)
        EXPECT_TRUE(detailsText(c, at, date).contains(QString::fromLatin1(line))) << line;
}

TEST(CertificateText, DetailDayLine)
{
    const TimePoint now = Clock::now();
    CertificateInfo notYet = expiringIn(400 * day, now);
    notYet.validFrom = wholeSeconds(now + day);
    // Days are whole: 3 days and an hour past reads "3 days", and an hour either side reads "0
    // days".
    const std::pair<CertificateInfo, QString> cases[] = {
        { expiringIn(1h, now), QStringLiteral("0 days until expiration") },
        { expiringIn(-3 * day - 1h, now), QStringLiteral("Expired 3 days ago") },
        { expiringIn(-1h, now), QStringLiteral("Expired 0 days ago") },
    };
    for (const auto& [certificate, line] : cases)
        EXPECT_EQ(dayLine(certificate, now), line);
    EXPECT_TRUE(dayLine(notYet, now).startsWith(QStringLiteral("Valid from "))) << "no negative count";
}

} // namespace
} // namespace orvo::test
