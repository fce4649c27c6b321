// One certificate row: the names it takes from the subject, the virtual badge and glyph, the
// status pill, and a chevron or a switch that only asks.
#include "ui/main/ClassicCertificateRow.h"

#include "l10n/LanguageService.h"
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

CertificateInfo certificate(std::string subject, std::string tokenID)
{
    CertificateInfo info;
    info.subject = std::move(subject);
    info.tokenID = std::move(tokenID);
    info.serialNumber = "0A1B";
    info.thumbprint = "AB:CD";
    const QDateTime from(QDate(2024, 3, 5), QTime(12, 0));
    info.validFrom = wholeSeconds(TimePoint(std::chrono::milliseconds(from.toMSecsSinceEpoch())));
    info.validTo = wholeSeconds(info.validFrom + 24h * 730);
    return info;
}

TEST(ClassicCertificateRow, NamesAndBadgeComeFromTheCertificate)
{
    LanguageService language("en");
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
        ClassicCertificateRow row(certificate(c.subject, c.tokenID), false, Ending::chevron, language);
        EXPECT_EQ(row.name(), QString::fromUtf8(c.name));
        EXPECT_EQ(row.organisation(), QString::fromUtf8(c.organisation));
        EXPECT_EQ(row.showsVirtualBadge(), c.badge);
        auto* glyph = part<ClassicGlyph>(&row, "glyph");
        EXPECT_EQ(glyph->symbol(), c.badge ? Symbols::squareStack3dUpFill : ScreenSymbols::lockFill);
        EXPECT_EQ(row.validity(), QStringLiteral("05.03.2024 \u2013 05.03.2026")) << "dates only, never judged";
    }
}

TEST(ClassicCertificateRow, ChevronOrSwitchAndTheSwitchOnlyAsks)
{
    LanguageService language("en");
    ClassicCertificateRow plain(certificate("CN=A", "OrvoTest"), true, Ending::chevron, language);
    EXPECT_TRUE(plain.showsChevron());
    EXPECT_FALSE(plain.showsSwitch());
    EXPECT_EQ(plain.status(), QStringLiteral("Active (registered)"));
    EXPECT_EQ(part<TintedLabel>(&plain, "statusText")->tint(), (Tint { Color::green }));

    ClassicCertificateRow switched(certificate("CN=A", "OrvoTest"), false, Ending::activeSwitch, language);
    EXPECT_FALSE(switched.showsChevron());
    EXPECT_TRUE(switched.showsSwitch());
    EXPECT_EQ(switched.status(), QStringLiteral("Inactive"));
    EXPECT_EQ(part<ColorDot>(&switched, "statusDot")->tint(), (Tint { Color::gray, 0.45 }));

    QSignalSpy asked(&switched, &ClassicCertificateRow::activeToggleRequested);
    QSignalSpy opened(&switched, &ClassicCertificateRow::opened);
    part<ClassicSwitch>(&switched, "activeSwitch")->click();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.at(0).at(0).toBool(), true);
    EXPECT_EQ(opened.size(), 0) << "the switch is not the row's button";
    EXPECT_FALSE(switched.isActive()) << "the row waits for its owner";
    EXPECT_FALSE(part<ClassicSwitch>(&switched, "activeSwitch")->isOn());
    switched.setActive(true);
    EXPECT_TRUE(part<ClassicSwitch>(&switched, "activeSwitch")->isOn());
    EXPECT_EQ(switched.status(), QStringLiteral("Active (registered)"));

    switched.resize(388, 62);
    switched.show();
    QTest::mouseClick(part<QWidget>(&switched, "nameLabel"), Qt::LeftButton);
    EXPECT_EQ(opened.size(), 1) << "a click on the row's text opens it";
}

// In a narrow row the dates stay whole, and the name in the panel's row; the status text gives
// way, its dot stays.
TEST(ClassicCertificateRow, TheDatesAndTheNameWinOverTheStatus)
{
    for (const AppLanguage chosen : allLanguages) {
        for (const int width : { 388, 340, 300 }) {
            SCOPED_TRACE(std::string(rawValue(chosen)) + " " + std::to_string(width));
            LanguageService language("en");
            language.setCurrentLanguage(chosen);
            ClassicCertificateRow row(certificate("CN=ALIYEV VALI KARIMOVICH, O=Orvo Bank", "OrvoTest"), true,
                Ending::activeSwitch, language);
            row.resize(width, 62);
            row.show();
            QApplication::processEvents();
            QApplication::processEvents();
            auto* dates = part<QLabel>(&row, "validityLabel");
            auto* name = part<QLabel>(&row, "nameLabel");
            EXPECT_LE(dates->sizeHint().width(), dates->width()) << dates->text().toStdString() << " is cut";
            if (width == 388) { // the panel's row
                EXPECT_LE(name->sizeHint().width(), name->width()) << name->text().toStdString() << " is cut";
            }
            EXPECT_TRUE(part<QWidget>(&row, "statusDot")->isVisible());
            EXPECT_EQ(part<QWidget>(&row, "statusDot")->toolTip(), row.status());
            const QRect toggle(part<QWidget>(&row, "activeSwitch")->mapTo(&row, QPoint(0, 0)),
                part<QWidget>(&row, "activeSwitch")->size());
            EXPECT_TRUE(row.rect().contains(toggle));
        }
    }
}

} // namespace
} // namespace orvo::test
