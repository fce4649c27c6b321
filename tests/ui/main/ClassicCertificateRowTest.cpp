// One certificate row: the names it takes from the subject, the virtual badge and glyph, the
// status pill, and a chevron or a switch that only asks.
#include "ui/main/ClassicCertificateRow.h"

#include "l10n/LanguageService.h"
#include "platform/SettingsStore.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicSwitch.h"
#include "ui/main/ScreenParts.h"
#include "ui/main/ScreenSymbols.h"
#include "ui/main/ScreensTestSupport.h"
#include "ui/main/Symbols.h"

#include <QSignalSpy>
#include <QTest>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;
using ClassicStyle::Color;
using ClassicStyle::Tint;
using Ending = ClassicCertificateRow::Ending;

// Builds a minimal certificate for one row. The caller gives the subject and token; the serial and
// thumbprint are fixed. Validity runs from a fixed local noon to 730 days later, and both ends
// pass through wholeSeconds.
CertificateInfo certificate(std::string subject, std::string tokenID)
{
    CertificateInfo info;
    info.subject = std::move(subject);
    info.tokenID = std::move(tokenID);
    info.serialNumber = "0A1B";
    info.thumbprint = "AB:CD";
    // A QDateTime built from a date and a time with no time spec is local time, and
    // toMSecsSinceEpoch turns it into the epoch milliseconds that TimePoint takes.
    const QDateTime from(QDate(2024, 3, 5), QTime(12, 0));
    info.validFrom = wholeSeconds(TimePoint(std::chrono::milliseconds(from.toMSecsSinceEpoch())));
    // The end is derived from the start, so the span is exactly 730 days of 24 hours. The validity
    // check below expects the end date two years after the start date.
    info.validTo = wholeSeconds(info.validFrom + 24h * 730);
    return info;
}

// Each case pairs a subject and a token ID with the name, organisation and badge the row is
// expected to derive from them.
TEST(ClassicCertificateRow, NamesAndBadgeComeFromTheCertificate)
{
    LanguageService language("en");
    // As the cases expect, the subject is split only at a comma followed by a space. When no CN=
    // part leads, the name is the whole subject. When no O= part is found, the organisation is an
    // em dash. Only the token ID "virtual" brings the badge.
    struct Case {
        const char* subject;
        const char* tokenID;
        const char* name;
        const char* organisation;
        bool badge;
    };
    // clang-format off
    const Case cases[] = {
        { "CN=Alisher Navoiy, O=Orvo Bank, C=UZ", "OrvoTest", "Alisher Navoiy", "Orvo Bank", false },
        { "O=Orvo Bank, C=UZ", "virtual", "O=Orvo Bank, C=UZ", "Orvo Bank", true },
        { "CN=Alisher,O=Orvo Bank", "OrvoTest", "Alisher,O=Orvo Bank", "\u2014", false },
        { "O=Orvo Bank,CN=Alisher", "virtual", "O=Orvo Bank,CN=Alisher", "Orvo Bank,CN=Alisher", true },
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        // The arguments are the certificate, whether it is the active one, the row's ending and
        // the language service that supplies its texts.
        ClassicCertificateRow row(certificate(c.subject, c.tokenID), false, Ending::chevron, language);
        EXPECT_EQ(row.name(), QString::fromUtf8(c.name));
        EXPECT_EQ(row.organisation(), QString::fromUtf8(c.organisation));
        EXPECT_EQ(row.showsVirtualBadge(), c.badge);
        auto* glyph = part<ClassicGlyph>(&row, "glyph");
        // The glyph follows the badge: a stacked-squares symbol for a virtual token's certificate,
        // a lock for any other.
        EXPECT_EQ(glyph->symbol(), c.badge ? Symbols::squareStack3dUpFill : ScreenSymbols::lockFill);
        // The expected text is the start and end dates from certificate(), 730 days apart, joined
        // by an en dash.
        EXPECT_EQ(row.validity(), QStringLiteral("05.03.2024 \u2013 05.03.2026")) << "dates only, never judged";
    }
}

// The switch is a request only. Its click emits activeToggleRequested with the wanted state, and
// the row stays as it was until its owner calls setActive.
TEST(ClassicCertificateRow, ChevronOrSwitchAndTheSwitchOnlyAsks)
{
    LanguageService language("en");
    ClassicCertificateRow plain(certificate("CN=A", "OrvoTest"), true, Ending::chevron, language);
    EXPECT_TRUE(plain.showsChevron());
    EXPECT_FALSE(plain.showsSwitch());
    EXPECT_EQ(plain.status(), QStringLiteral("Active (registered)"));
    // An active row tints its status text green. The inactive row below is checked on its status
    // dot instead, gray at 0.45 opacity.
    EXPECT_EQ(part<TintedLabel>(&plain, "statusText")->tint(), (Tint { Color::green }));

    ClassicCertificateRow switched(certificate("CN=A", "OrvoTest"), false, Ending::activeSwitch, language);
    EXPECT_FALSE(switched.showsChevron());
    EXPECT_TRUE(switched.showsSwitch());
    EXPECT_EQ(switched.status(), QStringLiteral("Inactive"));
    EXPECT_EQ(part<ColorDot>(&switched, "statusDot")->tint(), (Tint { Color::gray, 0.45 }));

    // Both signals are spied so that a switch click can be told apart from the row's own open
    // signal.
    QSignalSpy asked(&switched, &ClassicCertificateRow::activeToggleRequested);
    QSignalSpy opened(&switched, &ClassicCertificateRow::opened);
    part<ClassicSwitch>(&switched, "activeSwitch")->click();
    ASSERT_EQ(asked.size(), 1);
    // The request carries the state asked for, on, which is the opposite of the row's current
    // inactive state.
    EXPECT_EQ(asked.at(0).at(0).toBool(), true);
    EXPECT_EQ(opened.size(), 0) << "the switch is not the row's button";
    EXPECT_FALSE(switched.isActive()) << "the row waits for its owner";
    EXPECT_FALSE(part<ClassicSwitch>(&switched, "activeSwitch")->isOn());
    // Only the owner's setActive moves the switch and the status text together.
    switched.setActive(true);
    EXPECT_TRUE(part<ClassicSwitch>(&switched, "activeSwitch")->isOn());
    EXPECT_EQ(switched.status(), QStringLiteral("Active (registered)"));

    // The mouse click needs a shown, sized widget. 388 by 62 is the widest size the layout test
    // below uses.
    switched.resize(388, 62);
    switched.show();
    QTest::mouseClick(part<QWidget>(&switched, "nameLabel"), Qt::LeftButton);
    EXPECT_EQ(opened.size(), 1) << "a click on the row's text opens it";
}

// Whatever the name's length, the badge and the width, the row keeps its status text whole
// (beside the text or, when the dates need the room, under them) and the dates whole; the name
// is what gives way.
TEST(ClassicCertificateRow, TheStatusAndTheDatesStayWholeAndTheNameElides)
{
    // The cases vary name length (short, long, a long name in escaped characters, one long
    // unbroken word), the badge through the token ID, and active state, which changes the length
    // of the status text.
    struct Case {
        const char* subject;
        const char* tokenID;
        bool active;
    };
    // clang-format off
    const Case cases[] = {
        { "CN=ALIYEV VALI, O=Orvo Bank", "OrvoTest", true },
        { "CN=ALIYEV VALI KARIMOVICH, O=Orvo Bank", "virtual", true },
        { "CN=ALIYEV VALI KARIMOVICH, O=Orvo Bank", "OrvoTest", false },
        { "CN=\u041c\u0423\u0425\u0410\u041c\u041c\u0410\u0414\u0410\u041b\u0418\u0415\u0412\u0410 "
          "\u0428\u0410\u0425\u041d\u041e\u0417\u0410 \u0410\u0411\u0414\u0423\u0420\u0410\u0425\u041c\u0410"
          "\u041d\u041e\u0412\u041d\u0410, O=Orvo Bank", "virtual", false },
        { "CN=OrvoBankCorporateSigningCertificateForPaymentOrdersNumberOne, O=Orvo Bank", "virtual", true },
    };
    // clang-format on
    for (const AppLanguage chosen : allLanguages) {
        for (const Case& c : cases) {
            for (const Ending ending : { Ending::activeSwitch, Ending::chevron }) {
                // Every language, case and ending is tried at three widths, from 388 down to 300
                // pixels.
                for (const int width : { 388, 340, 300 }) {
                    SCOPED_TRACE(std::string(rawValue(chosen)) + " " + c.subject + " " + c.tokenID + " "
                        + std::to_string(width) + (ending == Ending::chevron ? " chevron" : " switch"));
                    // A fresh LanguageService is made per turn and switched to the language under
                    // test. The choice is stored, which is why the stored setting is removed after
                    // the loops.
                    LanguageService language("en");
                    language.setCurrentLanguage(chosen);
                    ClassicCertificateRow row(certificate(c.subject, c.tokenID), c.active, ending, language);
                    row.resize(width, 62);
                    row.show();
                    // A few event-loop turns let show() and resize() settle the layout before any
                    // geometry is read.
                    for (int turn = 0; turn < 3; ++turn)
                        QApplication::processEvents();

                    // Beside and below are exclusive, and the next line picks whichever status
                    // label is the one shown.
                    EXPECT_NE(row.showsStatusBeside(), row.showsStatusBelow()) << "the status shows in one place";
                    auto* shown = row.showsStatusBeside() ? part<QLabel>(&row, "statusText")
                                                          : part<QLabel>(&row, "statusBelowText");
                    EXPECT_TRUE(shown->isVisible());
                    EXPECT_EQ(
                        shown->text().toStdString(), language.translate(c.active ? "Active (registered)" : "Inactive"));
                    // A size hint no wider than the label's real width means the text is neither
                    // elided nor cut.
                    EXPECT_LE(shown->sizeHint().width(), shown->width()) << "the status is whole";
                    // mapTo gives the label's origin in row coordinates, so the status, name and
                    // badge rectangles can be compared in one space.
                    const QRect status(shown->mapTo(&row, QPoint(0, 0)), shown->size());
                    EXPECT_TRUE(row.rect().contains(status));

                    auto* dates = part<QLabel>(&row, "validityLabel");
                    EXPECT_LE(dates->sizeHint().width(), dates->width()) << "the dates are whole";
                    auto* name = part<QLabel>(&row, "nameLabel");
                    const QRect named(name->mapTo(&row, QPoint(0, 0)), name->size());
                    EXPECT_FALSE(named.intersects(status)) << "the name never runs under the status";
                    // When shown, the badge must fit its own text and overlap neither the name nor
                    // the status.
                    if (row.showsVirtualBadge()) {
                        auto* badge = part<QLabel>(&row, "virtualBadge");
                        const QRect badged(badge->mapTo(&row, QPoint(0, 0)), badge->size());
                        EXPECT_TRUE(badge->isVisible());
                        EXPECT_LE(badge->sizeHint().width(), badge->width());
                        EXPECT_FALSE(badged.intersects(named));
                        EXPECT_FALSE(badged.intersects(status));
                    }
                    // A switch ending must lie wholly inside the row at every width.
                    if (ending == Ending::activeSwitch) {
                        auto* toggle = part<QWidget>(&row, "activeSwitch");
                        EXPECT_TRUE(row.rect().contains(QRect(toggle->mapTo(&row, QPoint(0, 0)), toggle->size())));
                    }
                }
            }
        }
    }
    // Each choice above was stored: the tests after this one start from no choice.
    SettingsStore::shared().remove(Settings::selectedLanguage.key);
}

} // namespace
} // namespace orvo::test
