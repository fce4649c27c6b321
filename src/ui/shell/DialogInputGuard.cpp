#include "ui/shell/DialogInputGuard.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

namespace orvo
{

namespace
{

std::chrono::milliseconds chosenQuietTime = DialogInputGuard::defaultQuietTime;

} // namespace

std::chrono::milliseconds DialogInputGuard::quietTime()
{
    return chosenQuietTime;
}

void DialogInputGuard::setQuietTime(std::chrono::milliseconds quietTime)
{
    chosenQuietTime = quietTime;
}

DialogInputGuard::DialogInputGuard(QWidget* window, std::chrono::milliseconds quietTime)
    : QObject(window)
    , window_(window)
    , quietTime_(quietTime)
{
    setObjectName(QStringLiteral("dialogInputGuard"));
    shown_.start();
    window->setProperty("acceptsInput", quietTime.count() <= 0);
    if (quietTime.count() <= 0)
        return;
    qApp->installEventFilter(this);
    QTimer::singleShot(quietTime, this, [this] {
        qApp->removeEventFilter(this);
        if (window_)
            window_->setProperty("acceptsInput", true);
        emit listening();
    });
}

bool DialogInputGuard::quiet() const
{
    return shown_.elapsed() < quietTime_.count();
}

bool DialogInputGuard::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::InputMethod:
        break;
    default:
        return false;
    }
    auto* target = qobject_cast<QWidget*>(watched);
    if (!target || !window_ || !quiet() || (target != window_ && !window_->isAncestorOf(target)))
        return false;
    ++dropped_;
    return true;
}

} // namespace orvo

#include "moc_DialogInputGuard.cpp"
