#include "ui/main/CaretBlink.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QStyleHints>

namespace orvo
{

CaretBlinkPause* CaretBlinkPause::install()
{
    static QPointer<CaretBlinkPause> installed;
    if (!installed)
        installed = new CaretBlinkPause(defaultIdle, QCoreApplication::instance());
    return installed;
}

CaretBlinkPause::CaretBlinkPause(std::chrono::milliseconds idle, QObject* parent)
    : QObject(parent)
{
    idle_.setSingleShot(true);
    idle_.setInterval(idle);
    connect(&idle_, &QTimer::timeout, this, &CaretBlinkPause::pause);
    QCoreApplication::instance()->installEventFilter(this);
    idle_.start();
}

CaretBlinkPause::~CaretBlinkPause()
{
    // Gone with the application: nothing left to give the blink back to.
    if (QCoreApplication::instance())
        resume();
}

bool CaretBlinkPause::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::InputMethod:
    case QEvent::FocusIn:
        resume();
        idle_.start();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void CaretBlinkPause::pause()
{
    if (paused_)
        return;
    QStyleHints* hints = QGuiApplication::styleHints();
    flashTime_ = hints->cursorFlashTime();
    if (flashTime_ <= 0)
        return; // the desktop does not blink anyway
    paused_ = true;
    // Zero draws a steady caret; the fields restart their blink timers on the change.
    hints->setCursorFlashTime(0);
}

void CaretBlinkPause::resume()
{
    if (!paused_)
        return;
    paused_ = false;
    QGuiApplication::styleHints()->setCursorFlashTime(flashTime_);
}

} // namespace orvo

#include "moc_CaretBlink.cpp"
