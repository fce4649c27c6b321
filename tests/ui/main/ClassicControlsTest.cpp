// The form controls: the primary button's busy and disabled states, the small button's tint,
// and the secret field's masking and reveal toggle.
#include "ui/main/ClassicControls.h"

#include "support/Contrast.h"
#include "ui/main/ClassicStyle.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

using ClassicStyle::Color;
using ClassicStyle::Theme;

// Renders the widget afresh on every call, so the pixel always reflects the button's current
// state.
QColor pixelAt(QWidget& widget, QPoint point)
{
    return widget.grab().toImage().pixelColor(point);
}

TEST(ClassicPrimaryButton, LoadingShowsOnlyTheSpinnerAndDisabledNeverFires)
{
    struct Case {
        const char* name;
        bool enabled;
        bool loading;
        bool fires;
    };
    // A click on an enabled button fires even while it is loading. A disabled one never fires,
    // whether loading or not.
    const Case cases[] = {
        { "enabled", true, false, true },
        { "enabled and loading", true, true, true },
        { "disabled", false, false, false },
        { "disabled and loading", false, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClassicPrimaryButton button;
        button.setTitle(QStringLiteral("Login"));
        button.setSymbol("arrow.right.circle.fill");
        button.setEnabled(c.enabled);
        button.setLoading(c.loading);
        button.resize(300, 36);
        button.show();
        QSignalSpy clicks(&button, &ClassicPrimaryButton::clicked);
        QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(20, 18));
        EXPECT_EQ(clicks.count(), c.fires ? 1 : 0);
        EXPECT_EQ(button.showsSpinner(), c.loading);

        // Away from the centred label the background shows: the accent while it can be pressed or
        // is busy; a disabled one has none.
        const QColor background = pixelAt(button, QPoint(12, 18));
        // The expected accent check is enabled || loading, so a disabled button that is loading
        // still shows the accent fill.
        EXPECT_EQ(background == ClassicStyle::color(Color::accent, Theme::light), c.enabled || c.loading);
        // The title's white glyphs appear only on the accent without the spinner.
        const QImage image = button.grab().toImage();
        // The spinner's rectangle is skipped so its own pixels never count as title text. The scan
        // covers x 40–259 and y 4–31 of the 300x36 button.
        const QRect spinner = button.findChild<ClassicSpinner*>()->geometry();
        int white = 0;
        for (int x = 40; x < 260; ++x) {
            for (int y = 4; y < 32; ++y) {
                if (!spinner.contains(x, y))
                    white += image.pixelColor(x, y) == QColor(Qt::white) ? 1 : 0;
            }
        }
        // A disabled button that is not loading has no white-pixel expectation here; its
        // readability is checked by the next test.
        if (c.loading) {
            EXPECT_EQ(white, 0) << "no title while loading, only the spinner in the middle";
        } else if (c.enabled) {
            EXPECT_GT(white, 0);
        }
    }
}

// Disabled, the button looks it (no fill, a dashed outline) and its words still read 3:1, on the
// light and the dark window: white on a faded gray read 1.5:1.
TEST(ClassicPrimaryButton, DisabledDiffersFromEnabledAndStaysReadable)
{
    for (const Theme theme : { Theme::light, Theme::dark }) {
        SCOPED_TRACE(theme == Theme::dark ? "dark" : "light");
        QWidget window;
        ClassicStyle::apply(&window, theme);
        window.setAutoFillBackground(true);
        auto* button = new ClassicPrimaryButton(&window);
        button->setTitle(QStringLiteral("Issue certificate"));
        button->setGeometry(10, 10, 300, 36);
        window.resize(320, 56);
        window.show();
        // The enabled rendering is kept so the disabled one can be checked to look different. Its
        // contrast bar also drops from 4.5 to 3.0.
        const QImage enabled = button->grab().toImage();
        EXPECT_GE(drawnContrast(window, *button), 4.5);
        button->setEnabled(false);
        EXPECT_NE(button->grab().toImage(), enabled);
        EXPECT_GE(drawnContrast(window, *button), 3.0);
    }
}

// The background is the tint, darkened where white text on the tint would read under 4.5:1.
TEST(ClassicSmallButton, TakesItsWholeBackgroundFromTheTintWithWhiteText)
{
    for (const Color tint : { Color::red, Color::green, Color::accent }) {
        ClassicSmallButton button(QStringLiteral("Delete"), { tint });
        button.resize(button.sizeHint());
        button.show();
        const QImage image = button.grab().toImage();
        // The pixel 4 px in from the left edge at half height is taken as the fill, clear of the
        // centred text.
        const QColor fill = image.pixelColor(4, image.height() / 2);
        const QColor tinted = ClassicStyle::color(tint, Theme::light);
        // The hue may differ from the tint's by at most 3 degrees. The value may not be higher, so
        // the tint can only be darkened. For example, if pure red gave white text under 4.5:1, the
        // fill must be a darker red.
        EXPECT_NEAR(fill.hsvHue(), tinted.hsvHue(), 3) << "the tint's own hue";
        EXPECT_LE(fill.value(), tinted.value());
        EXPECT_GE(test::contrast(QColor(Qt::white), fill), 4.5) << fill.name().toStdString();
        bool hasWhite = false;
        for (int x = 0; x < image.width() && !hasWhite; ++x)
            hasWhite = image.pixelColor(x, image.height() / 2) == QColor(Qt::white);
        EXPECT_TRUE(hasWhite);
    }
}

TEST(ClassicSecureField, MasksUnlessShownAndNotAlwaysSecure)
{
    struct Case {
        bool show;
        bool alwaysSecure;
        bool masked;
        bool revealButton;
    };
    // Always-secure masks the text whatever show says and hides the reveal button. The button's
    // symbol still follows show: eye.slash when shown, eye when hidden.
    const Case cases[] = {
        { false, false, true, true },
        { true, false, false, true },
        { false, true, true, false },
        { true, true, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.show ? "shown" : "hidden") + (c.alwaysSecure ? ", always secure" : ""));
        ClassicSecureField field;
        field.setShowSecret(c.show);
        field.setAlwaysSecure(c.alwaysSecure);
        field.show();
        EXPECT_EQ(field.isMasked(), c.masked);
        EXPECT_EQ(field.revealButton()->isVisible(), c.revealButton);
        EXPECT_EQ(field.revealButton()->symbol(), c.show ? "eye.slash" : "eye");
    }
}

TEST(ClassicSecureField, RevealingTwiceReturnsToTheStartAndKeepsTheText)
{
    ClassicSecureField field;
    // The connection feeds the toggle back into setShowSecret the way a caller would. The field's
    // state is therefore checked after the round trip, not just after the click.
    bool shown = false; // the caller's value
    QObject::connect(&field, &ClassicSecureField::showSecretToggled, [&](bool show) {
        shown = show;
        field.setShowSecret(show);
    });
    field.show();
    QSignalSpy edits(&field, &ClassicSecureField::textEdited);
    QTest::keyClicks(field.lineEdit(), QStringLiteral("Ab1*x"));
    // Five typed characters must give five textEdited signals, one per keystroke.
    EXPECT_EQ(edits.count(), 5) << "every edit reaches the caller at once";

    // The first click reveals and the second masks again. Both times the typed text must survive
    // unchanged.
    const bool states[] = { true, false };
    for (const bool expected : states) {
        field.revealButton()->click();
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(field.isMasked(), !expected);
        EXPECT_EQ(field.text(), QStringLiteral("Ab1*x"));
    }
}

} // namespace
} // namespace orvo::test
