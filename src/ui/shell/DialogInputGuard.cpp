#include "ui/shell/DialogInputGuard.h"

#include "core/Log.h"

#include <QApplication>
#include <QEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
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

// What a dropped key was to a text field.
enum class KeyRole { none, text, submit };

// `onField`: the event was aimed at the watched field.
KeyRole roleOf(const QEvent& event, bool onField)
{
    // The middle button pastes the selection into a field as it is let go (X11 and Wayland): a
    // paste dropped is text the field lacks.
    if (event.type() == QEvent::MouseButtonRelease)
        return onField && static_cast<const QMouseEvent&>(event).button() == Qt::MiddleButton ? KeyRole::text
                                                                                              : KeyRole::none;
    if (event.type() == QEvent::InputMethod)
        return static_cast<const QInputMethodEvent&>(event).commitString().isEmpty() ? KeyRole::none : KeyRole::text;
    if (event.type() != QEvent::KeyPress)
        return KeyRole::none;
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
        return KeyRole::none;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return KeyRole::submit;
    default:
        // Any other key may have written, erased or moved the cursor: what follows it lands
        // elsewhere than the person meant.
        return KeyRole::text;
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

void DialogInputGuard::watchField(QLineEdit* field)
{
    field_ = field;
    connect(field, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Empty, or all of it replaced by one key: every key of what it holds now came since.
        if (text.isEmpty() || replacingWhole_)
            lostKeys_ = false;
        replacingWhole_ = false;
    });
}

void DialogInputGuard::forgetLostKeys()
{
    lostKeys_ = false;
    submitLost_ = false;
}

void DialogInputGuard::noteDropped(const QEvent& event, const QObject* target)
{
    // A click reaches the window's handle first, in the window's coordinates.
    if (target == handle() && event.type() == QEvent::MouseButtonRelease)
        target = window_->childAt(static_cast<const QMouseEvent&>(event).position().toPoint());
    switch (roleOf(event, field_ && target == field_)) {
    case KeyRole::none:
        break;
    case KeyRole::text:
        if (!lostKeys_)
            Log::debug("🤫", "A dialog dropped a key that may be part of what its field holds");
        lostKeys_ = true;
        break;
    case KeyRole::submit:
        // Enter after lost keys: the person meant to send, and hears why nothing was sent.
        submitLost_ = submitLost_ || lostKeys_;
        break;
    }
}

void DialogInputGuard::noteFieldInput(const QEvent& event)
{
    const auto type = event.type();
    if (type != QEvent::KeyPress && type != QEvent::InputMethod && type != QEvent::MouseButtonPress)
        return;
    const bool wholeSelected = field_->hasSelectedText() && field_->selectionLength() == int(field_->text().size());
    const bool restores = type == QEvent::KeyPress
        && (static_cast<const QKeyEvent&>(event).matches(QKeySequence::Undo)
            || static_cast<const QKeyEvent&>(event).matches(QKeySequence::Redo));
    replacingWhole_ = type != QEvent::MouseButtonPress && wholeSelected && !restores;
    // Only for this input: a change made by anything later is no key typed over the selection.
    if (replacingWhole_)
        QTimer::singleShot(0, this, [this] { replacingWhole_ = false; });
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
    if (!quiet && submitLost_) {
        submitLost_ = false;
        if (lostKeys_)
            emit lostKeysSubmitted();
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
    if (!isInput(type))
        return false;
    if (!quiet_) {
        if (field_ && watched == field_)
            noteFieldInput(*event);
        return false;
    }
    auto* target = qobject_cast<QWidget*>(watched);
    if (!target) {
        // Input reaches the window's own handle before its widgets.
        if (watched != handle())
            return false;
    } else if (target != window_ && !window_->isAncestorOf(target)) {
        return false;
    }
    ++dropped_;
    noteDropped(*event, watched);
    if (type == QEvent::KeyPress || type == QEvent::MouseButtonPress)
        Log::debug("🤫", "A dialog dropped a key or click in its quiet time");
    return true;
}

} // namespace orvo

#include "moc_DialogInputGuard.cpp"
