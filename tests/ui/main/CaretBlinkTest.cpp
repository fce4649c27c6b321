// The caret of a focused field stops blinking, and so stops waking the program, after a spell
// without input; input brings the blink back.
#include "ui/main/CaretBlink.h"

#include <QApplication>
#include <QLineEdit>
#include <QStyleHints>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

// Counts the paints of one widget.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

TEST(CaretBlinkPause, AnIdleFieldStopsRepaintingUntilInputComes)
{
    QStyleHints* hints = QGuiApplication::styleHints();
    const int flashTime = 400;
    hints->setCursorFlashTime(flashTime);

    QWidget window;
    auto* field = new QLineEdit(&window);
    (new QVBoxLayout(&window))->addWidget(field);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field->setFocus();
    PaintCounter counter;
    field->installEventFilter(&counter);

    QTest::qWait(1000);
    ASSERT_GE(counter.paints, 2) << "the caret blinks";
    {
        CaretBlinkPause pause(std::chrono::milliseconds(300));
        ASSERT_TRUE(QTest::qWaitFor([&] { return pause.isPaused(); }, 3000));
        EXPECT_EQ(hints->cursorFlashTime(), 0);
        QTest::qWait(50); // the steady caret's own repaint
        counter.paints = 0;
        QTest::qWait(1000);
        EXPECT_LE(counter.paints, 1) << "a paused caret no longer repaints its field";

        QTest::keyClick(field, Qt::Key_A);
        EXPECT_FALSE(pause.isPaused());
        EXPECT_EQ(hints->cursorFlashTime(), flashTime) << "a key gives the blink back";
        EXPECT_EQ(field->text(), QStringLiteral("a")) << "and still reaches the field";
        counter.paints = 0;
        QTest::qWait(200);
        EXPECT_GE(counter.paints, 1);
    }
    EXPECT_EQ(hints->cursorFlashTime(), flashTime) << "a watcher that goes leaves the blink as it found it";
}

} // namespace
} // namespace orvo::test
