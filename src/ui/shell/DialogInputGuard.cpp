#include "ui/shell/DialogInputGuard.h"

#include "core/Log.h"
#include "ui/shell/DesktopKeyboard.h"
#include "ui/shell/TypingElsewhere.h"

#include <QApplication>
#include <QEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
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

// Whether a dropped key or paste may have been part of what a text field holds. `onField`: the
// event was aimed at the watched field.
bool writes(const QEvent& event, bool onField)
{
    // The middle button pastes the selection into a field as it is let go (X11 and Wayland): a
    // paste dropped is text the field lacks.
    if (event.type() == QEvent::MouseButtonRelease)
        return onField && static_cast<const QMouseEvent&>(event).button() == Qt::MiddleButton;
    if (event.type() == QEvent::InputMethod)
        return !static_cast<const QInputMethodEvent&>(event).commitString().isEmpty();
    if (event.type() != QEvent::KeyPress)
        return false;
    switch (static_cast<const QKeyEvent&>(event).key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Mode_switch:
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return false;
    default:
        // Any other key may have written, erased or moved the cursor: what follows it lands
        // elsewhere than the person meant.
        return true;
    }
}

// Input from the keyboard (or an input method), as opposed to the pointer.
bool isKeyInput(QEvent::Type type)
{
    return type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride
        || type == QEvent::Shortcut || type == QEvent::InputMethod;
}

// A key of typing: what makes a burst go on.
bool isTyping(const QEvent& event)
{
    return event.type() == QEvent::KeyPress
        || (event.type() == QEvent::InputMethod
            && !static_cast<const QInputMethodEvent&>(event).commitString().isEmpty());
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
    connect(&timer_, &QTimer::timeout, this, [this] { listenIfDone(); });
    burst_.setSingleShot(true);
    burst_.setInterval(pauseTime);
    connect(&burst_, &QTimer::timeout, this, [this] { listenIfDone(); });
    setQuiet(true);
    // Listening from now at the latest; the dialogs' controllers start it with the application.
    TypingElsewhere::instance();
    if (desktopKeyboardNeedsPolling()) {
        desktopPoll_.setInterval(desktopPollInterval);
        connect(&desktopPoll_, &QTimer::timeout, this, [this] { readDesktopKeyboard(); });
        desktopPoll_.start();
    }
    // For the window's whole life: input of its first moments, and its comings and goings.
    qApp->installEventFilter(this);
}

QWindow* DialogInputGuard::handle() const
{
    return window_ ? window_->windowHandle() : nullptr;
}

bool DialogInputGuard::aimedAtWindow(QObject* watched) const
{
    auto* target = qobject_cast<QWidget*>(watched);
    // Input reaches the window's own handle before its widgets.
    if (!target)
        return watched == handle();
    return target == window_ || window_->isAncestorOf(target);
}

void DialogInputGuard::watchField(QLineEdit* field)
{
    field_ = field;
}

void DialogInputGuard::noteDropped(const QEvent& event, const QObject* target)
{
    // A click reaches the window's handle first, in the window's coordinates.
    if (target == handle() && event.type() == QEvent::MouseButtonRelease)
        target = window_->childAt(static_cast<const QMouseEvent&>(event).position().toPoint());
    const bool written = writes(event, field_ && target == field_);
    // A paste dropped begins a burst as a key does: the rest of the PIN typed after it belongs to it.
    if (isTyping(event) || written)
        burst_.start();
    if (event.type() == QEvent::KeyPress && static_cast<const QKeyEvent&>(event).timestamp() != 0)
        lastDroppedKeyTime_ = std::uint32_t(static_cast<const QKeyEvent&>(event).timestamp());
    if (written) {
        if (!lostKeys_)
            Log::debug("🤫", "A dialog dropped a key that may be part of what its field holds");
        lostKeys_ = true;
    }
}

bool DialogInputGuard::continuesBurst(const QEvent& event) const
{
    if (event.type() != QEvent::KeyPress || !lastDroppedKeyTime_)
        return false;
    const auto stamp = static_cast<const QKeyEvent&>(event).timestamp();
    // The desktop's clock wraps; a key stamped before the last dropped one is no later key.
    const std::uint32_t since = std::uint32_t(stamp) - *lastDroppedKeyTime_;
    return stamp != 0 && since < std::uint32_t(pauseTime.count());
}

void DialogInputGuard::startCounting()
{
    Log::debug("🤫", "A dialog ignores input for", timer_.interval(), "ms");
    countingSince_ = std::chrono::steady_clock::now();
    setQuiet(true);
    timer_.start();
}

void DialogInputGuard::keyboardMoved(bool came)
{
    // The keyboard back after another window had it, or come first once the quiet time was over (a
    // desktop that kept it elsewhere, then moved it under the person's typing): keys typed for
    // another window may follow. A keyboard the person asked for with a click on the window is not
    // one of these.
    const bool askedFor = clicked_.isValid() && clicked_.elapsed() < clickToKeyboard.count();
    if (!came)
        leftForAnother_ = true;
    else if (exposed_ && (leftForAnother_ || (!timer_.isActive() && !askedFor))) {
        leftForAnother_ = false;
        startCounting();
    }
}

void DialogInputGuard::readDesktopKeyboard()
{
    if (!window_ || !window_->isVisible())
        return;
    // Qt's events follow X11's focus; under XWayland that may stay on the dialog while GNOME gives
    // the keys to a native window, and come to it only later without an event of Qt's.
    const bool given = desktopGivesKeyboard(*window_);
    if (given != desktopKeyboard_) {
        desktopKeyboard_ = given;
        keyboardMoved(given);
    }
}

void DialogInputGuard::listenIfDone()
{
    if (!exposed_ || timer_.isActive() || burst_.isActive())
        return;
    // Typing meant for another window went on until a pause: what follows may be its next line,
    // whatever the pause. Only the person's own act on the window ends this.
    if ((lostKeys_ || typedElsewhereLately()) && !held_) {
        held_ = true;
        Log::debug("✋", "A dialog opened amid typing meant for another window takes no key until acted on");
        emit holding();
    }
    setQuiet(false);
}

bool DialogInputGuard::typedElsewhereLately() const
{
    const auto typed = TypingElsewhere::instance().lastWritingKey();
    return typed && *typed >= countingSince_ - typedElsewhereWithin && *typed > actedOn_;
}

void DialogInputGuard::release()
{
    if (!held_)
        return;
    held_ = false;
    actedOn_ = std::chrono::steady_clock::now();
    // Keys from now are the person's: none continues the burst dropped before.
    burst_.stop();
    lastDroppedKeyTime_.reset();
    Log::debug("✋", "The person acted on the dialog that held its keys");
    emit released();
    setQuiet(quiet_);
}

void DialogInputGuard::setQuiet(bool quiet)
{
    const bool accepts = !quiet && !held_;
    const bool changed = !window_ || window_->property("acceptsInput").toBool() != accepts
        || !window_->property("acceptsInput").isValid();
    quiet_ = quiet;
    if (!window_)
        return;
    window_->setProperty("acceptsInput", accepts);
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
    if (changed && accepts) {
        Log::debug("👂", "A dialog takes input, having dropped", dropped_, "input events so far");
        emit listening();
    }
}

bool DialogInputGuard::eventFilter(QObject* watched, QEvent* event)
{
    if (!window_)
        return false;
    const QEvent::Type type = event->type();
    if ((type == QEvent::Expose && watched == handle()) || (type == QEvent::Show && watched == window_)) {
        // Drawn on screen for the first time since it was shown: a person sees it from now. A
        // window off screen for a moment since (a compositor late with a frame, which Qt on Wayland
        // reports as unexposed) was seen all along: counting again would drop the keys of a person
        // who waited for it, and no key can reach a window while it is off screen anyway.
        if (!exposed_ && handle() && handle()->isExposed()) {
            exposed_ = true;
            startCounting();
        }
        return false;
    }
    if (type == QEvent::Hide && watched == window_) {
        // Hidden or minimized: seen anew when it is back.
        exposed_ = false;
        timer_.stop();
        setQuiet(true);
        return false;
    }
    if (watched == window_ && (type == QEvent::WindowDeactivate || type == QEvent::WindowActivate)) {
        keyboardMoved(type == QEvent::WindowActivate);
        return false;
    }
    if (!isInput(type) || !aimedAtWindow(watched))
        return false;
    if (type == QEvent::MouseButtonPress) {
        clicked_.start();
        // A click of the quiet time may have been meant for the window before: no act on this one.
        if (!quiet_)
            actedOn_ = std::chrono::steady_clock::now();
    }
    if (held_ && !quiet_) {
        // A click or touch on the window is the person's own act, which typing elsewhere never is:
        // it ends the hold and goes on to what it touched. Keys stay dropped, whatever their rhythm.
        if (type == QEvent::MouseButtonPress || type == QEvent::TouchBegin) {
            release();
            return false;
        }
        if (!isKeyInput(type))
            return false;
        ++dropped_;
        return true;
    }
    if (!quiet_) {
        if (!continuesBurst(*event))
            return false;
        Log::debug("🤫", "A dialog hears a key of the burst it was dropping: deaf again until a pause");
        setQuiet(true);
    }
    ++dropped_;
    noteDropped(*event, watched);
    if (type == QEvent::KeyPress || type == QEvent::MouseButtonPress)
        Log::debug("🤫", "A dialog dropped a key or click in its quiet time");
    return true;
}

} // namespace orvo

#include "moc_DialogInputGuard.cpp"
