#include "ui/shell/DialogInputGuard.h"

#include "core/Log.h"

#include <QApplication>
#include <QEvent>
#include <QWindow>

namespace orvo
{

namespace
{

std::chrono::milliseconds chosenQuietTime = DialogInputGuard::defaultQuietTime;

bool isInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::InputMethod:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
        return true;
    default:
        return false;
    }
}

} // namespace

std::chrono::milliseconds DialogInputGuard::quietTime()
{
    return chosenQuietTime;
}

void DialogInputGuard::setQuietTime(std::chrono::milliseconds quietTime)
{
    chosenQuietTime = quietTime;
}

DialogInputGuard::DialogInputGuard(
    QWidget* window, std::chrono::milliseconds quietTime, QWidget* controls, QWidget* note)
    : QObject(window)
    , window_(window)
    , controls_(controls)
    , note_(note)
{
    setObjectName(QStringLiteral("dialogInputGuard"));
    if (note_) {
        // The note keeps its room when it goes, so that nothing moves under the pointer then.
        QSizePolicy policy = note_->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        note_->setSizePolicy(policy);
    }
    if (quietTime.count() <= 0) {
        setQuiet(false);
        return;
    }
    timer_.setSingleShot(true);
    timer_.setInterval(quietTime);
    connect(&timer_, &QTimer::timeout, this, [this] { setQuiet(false); });
    setQuiet(true);
    // For the window's whole life: input of its first moments, and its comings and goings.
    qApp->installEventFilter(this);
}

QWindow* DialogInputGuard::handle() const
{
    return window_ ? window_->windowHandle() : nullptr;
}

void DialogInputGuard::startCounting()
{
    Log::debug("🤫", "A dialog ignores input for", timer_.interval(), "ms");
    setQuiet(true);
    timer_.start();
}

void DialogInputGuard::setQuiet(bool quiet)
{
    const bool changed = quiet != quiet_ || !window_ || !window_->property("acceptsInput").isValid();
    quiet_ = quiet;
    if (!window_)
        return;
    window_->setProperty("acceptsInput", !quiet);
    if (note_)
        note_->setVisible(quiet);
    if (controls_ && controls_->isEnabled() == quiet) {
        if (quiet) {
            QWidget* focused = window_->focusWidget();
            focused_ = focused && (focused == controls_ || controls_->isAncestorOf(focused)) ? focused : nullptr;
            controls_->setEnabled(false);
        } else {
            controls_->setEnabled(true);
            if (focused_ && focused_->isEnabled())
                focused_->setFocus();
            focused_ = nullptr;
        }
    }
    if (changed && !quiet) {
        Log::debug("👂", "A dialog takes input, having dropped", dropped_, "input events so far");
        emit listening();
    }
}

bool DialogInputGuard::eventFilter(QObject* watched, QEvent* event)
{
    if (!window_)
        return false;
    const QEvent::Type type = event->type();
    if (type == QEvent::Expose && watched == handle()) {
        // Drawn on screen after being off it (or for the first time): a person sees it from now.
        const bool exposed = handle()->isExposed();
        if (exposed && !exposed_)
            startCounting();
        else if (!exposed && exposed_) {
            timer_.stop();
            setQuiet(true);
        }
        exposed_ = exposed;
        return false;
    }
    if (watched == window_ && (type == QEvent::WindowDeactivate || type == QEvent::WindowActivate)) {
        // Back at the front after another window had it: what was under the pointer a moment
        // ago was that window.
        if (type == QEvent::WindowDeactivate)
            leftForAnother_ = true;
        else if (leftForAnother_ && exposed_) {
            leftForAnother_ = false;
            startCounting();
        }
        return false;
    }
    if (!quiet_ || !isInput(type))
        return false;
    auto* target = qobject_cast<QWidget*>(watched);
    if (!target) {
        // Input reaches the window's own handle before its widgets.
        if (watched != handle())
            return false;
    } else if (target != window_ && !window_->isAncestorOf(target)) {
        return false;
    }
    ++dropped_;
    if (type == QEvent::KeyPress || type == QEvent::MouseButtonPress)
        Log::debug("🤫", "A dialog dropped a key or click in its quiet time");
    return true;
}

} // namespace orvo

#include "moc_DialogInputGuard.cpp"
