// Keyboard use of the drawn controls: the focus ring around the focused control (a field's
// whole box for its text), the eye buttons out of the Tab chain and behind Alt+V, Return and
// Space on a row, and Up/Down between rows.
#include "ui/main/KeyboardFocus.h"

#include "ui/main/ClassicControls.h"
#include "ui/main/ClassicStyle.h"
#include "ui/main/ScreenParts.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

// A small form: two secrets, then two rows of a list.
struct Form {
    // The window owns every control below, so each one is deleted with the form at the end of a
    // test.
    QWidget window;
    ClassicSecureField* first;
    ClassicSecureField* second;
    // Filled by the reference loop below, so each row is both in the layout and reachable by
    // index.
    ClickableArea* rows[2];
    KeyboardFocus* keyboard;

    Form()
    {
        auto* column = new QVBoxLayout(&window);
        first = new ClassicSecureField(&window);
        second = new ClassicSecureField(&window);
        column->addWidget(first);
        column->addWidget(second);
        for (ClickableArea*& row : rows) {
            row = new ClickableArea(&window);
            auto* line = new QVBoxLayout(row);
            line->addWidget(new QLabel(QStringLiteral("Alisher Navoiy"), row));
            column->addWidget(row);
        }
        // The helper returned here is kept so the tests can read which control the ring surrounds
        // and where the ring itself sits.
        keyboard = KeyboardFocus::attach(&window);
        window.resize(360, 300);
        window.show();
        // Qt only reports a focus widget for the active window, so the focus checks and key
        // presses below depend on this activation.
        QApplication::setActiveWindow(&window);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    static void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Keys go to whichever widget holds the focus right now, as a real key would, and
        // processEvents then lets the focus move and the ring follow before anything is checked.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
        QApplication::processEvents();
    }
};

TEST(KeyboardFocus, TabSkipsTheEyesAltVRevealsAndTheRingFollowsTheFocus)
{
    Form form;
    form.first->setFocus();
    QApplication::processEvents();
    // Giving the field focus hands it on to its line edit, yet the ring is expected around the
    // whole field.
    ASSERT_EQ(QApplication::focusWidget(), form.first->lineEdit()) << "a field's focus goes to its text";
    EXPECT_EQ(form.keyboard->ringTarget(), form.first) << "the ring goes around the whole box";
    const QRect ring(form.keyboard->ring()->geometry());
    EXPECT_TRUE(ring.contains(form.first->geometry())) << "drawn outside the control";

    // Each toggle is recorded with the new shown state as its first argument, so at(0).at(0) is
    // true once the secret is revealed.
    QSignalSpy revealed(form.first, &ClassicSecureField::showSecretToggled);
    Form::press(Qt::Key_V, Qt::AltModifier);
    ASSERT_EQ(revealed.size(), 1);
    EXPECT_TRUE(revealed.at(0).at(0).toBool());
    EXPECT_FALSE(form.first->revealButton()->toolTip().isEmpty());
    EXPECT_TRUE(form.first->revealButton()->toolTip().contains(QStringLiteral("Alt+V")));
    // The eye button's tooltip names the Alt+V shortcut, and its accessible name is the same text,
    // so a screen reader announces the key.
    EXPECT_EQ(form.first->revealButton()->accessibleName(), form.first->revealButton()->toolTip());

    Form::press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form.second->lineEdit()) << "Tab goes from secret to secret";
    EXPECT_EQ(form.keyboard->ringTarget(), form.second);
    QSignalSpy secondRevealed(form.second, &ClassicSecureField::showSecretToggled);
    Form::press(Qt::Key_V, Qt::AltModifier);
    EXPECT_EQ(secondRevealed.size(), 1) << "Alt+V acts on the focused field only";
    // The first field's spy still holds only its one earlier toggle.
    EXPECT_EQ(revealed.size(), 1);

    form.first->setAlwaysSecure(true);
    form.first->setFocus();
    Form::press(Qt::Key_V, Qt::AltModifier);
    // The count stays at 1: Alt+V on an always-secure field emits no toggle.
    EXPECT_EQ(revealed.size(), 1) << "a field that is always secure has nothing to reveal";

    // The Tab reason makes this focus change look like keyboard travel.
    form.rows[0]->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_EQ(form.keyboard->ringTarget(), form.rows[0]);
    // The window itself takes the focus, so no control in the form has it.
    form.window.setFocus();
    QApplication::processEvents();
    EXPECT_EQ(form.keyboard->ringTarget(), nullptr) << "nothing focused, no ring";
}

// The ring is drawn in the window's highlight, in the light and the dark appearance alike.
TEST(KeyboardFocus, TheRingIsDrawnInThePalettesHighlightInBothAppearances)
{
    for (const ClassicStyle::Theme theme : { ClassicStyle::Theme::light, ClassicStyle::Theme::dark }) {
        SCOPED_TRACE(theme == ClassicStyle::Theme::dark ? "dark" : "light");
        // A fresh form is built for each theme, so no styling carries over from the previous pass.
        Form form;
        ClassicStyle::apply(&form.window, theme);
        form.rows[1]->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        ASSERT_EQ(form.keyboard->ringTarget(), form.rows[1]);
        const QImage picture = form.window.grab().toImage();
        const QRect ring = form.keyboard->ring()->geometry();
        // One pixel below the ring's top edge at its horizontal centre lies on the ring, and the
        // ±40 per channel allows for blending; the pixel three rows above the ring lies on the
        // window behind it.
        const QColor drawn = picture.pixelColor(ring.center().x(), ring.top() + 1);
        const QColor highlight = form.rows[1]->palette().color(QPalette::Highlight);
        EXPECT_NEAR(drawn.red(), highlight.red(), 40);
        EXPECT_NEAR(drawn.green(), highlight.green(), 40);
        EXPECT_NEAR(drawn.blue(), highlight.blue(), 40);
        EXPECT_NE(picture.pixelColor(ring.center().x(), ring.top() + 1),
            picture.pixelColor(ring.center().x(), ring.top() - 3))
            << "the ring stands out from the window behind it";
    }
}

TEST(KeyboardFocus, ReturnAndSpaceOpenARowAndUpDownMoveBetweenRows)
{
    Form form;
    QSignalSpy firstOpened(form.rows[0], &QAbstractButton::clicked);
    QSignalSpy secondOpened(form.rows[1], &QAbstractButton::clicked);
    form.second->setFocus();
    // Tab from the second field lands on the first row, passing over that field's eye button.
    Form::press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), form.rows[0]) << "rows are in the Tab chain";

    struct Case {
        int key;
        QWidget* focusAfter;
        int firstClicks;
        int secondClicks;
    };
    // Click counts are running totals over the sequence: Return gives 1, then Space gives 2, then
    // Down moves to the second row without a click, then Enter clicks the second row once.
    const Case cases[] = {
        { Qt::Key_Return, form.rows[0], 1, 0 }, { Qt::Key_Space, form.rows[0], 2, 0 },
        { Qt::Key_Down, form.rows[1], 2, 0 }, { Qt::Key_Enter, form.rows[1], 2, 1 },
        { Qt::Key_Down, form.rows[1], 2, 1 }, // the last row keeps the focus
        { Qt::Key_Up, form.rows[0], 2, 1 }, { Qt::Key_Up, form.rows[0], 2, 1 }, // a row never hands Up to a field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
        Form::press(c.key);
        EXPECT_EQ(QApplication::focusWidget(), c.focusAfter);
        EXPECT_EQ(form.keyboard->ringTarget(), c.focusAfter);
        EXPECT_EQ(firstOpened.size(), c.firstClicks);
        EXPECT_EQ(secondOpened.size(), c.secondClicks);
    }
    form.rows[0]->setEnabled(false);
    form.rows[1]->setFocus();
    Form::press(Qt::Key_Up);
    // Up from the second row would reach only the disabled first row, so the focus stays where it
    // is.
    EXPECT_EQ(QApplication::focusWidget(), form.rows[1]) << "a disabled row is passed over";
}

} // namespace
} // namespace orvo::test
