#include "ui/main/KeyboardFocus.h"

#include "ui/main/ScreenParts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>

namespace orvo
{

namespace
{

// Drawn over the focused control's siblings, so that it moves and scrolls with the control and
// its parent clips it like the control itself.
class FocusRingOverlay : public QWidget
{
public:
    static constexpr int outset = 3;

    explicit FocusRingOverlay(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

    void surround(const QWidget* target)
    {
        target_ = target;
        const QRect around = target->geometry().adjusted(-outset, -outset, outset, outset);
        setGeometry(around.intersected(parentWidget()->rect()));
        raise();
        show();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!target_)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The target's palette: the window's light or dark highlight.
        painter.setPen(QPen(target_->palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
    }

private:
    QPointer<const QWidget> target_;
};

// A line edit inside a drawn field gets its ring around the whole field.
QWidget* ringHost(QWidget* focused)
{
    for (QWidget* widget = focused; widget && !widget->isWindow(); widget = widget->parentWidget())
        if (widget->property("focusRingHost").toBool())
            return widget;
    return focused;
}

// Waits for the first Show of a screen, then hands the focus on once that event is done.
class FirstShowFocus : public QObject
{
public:
    FirstShowFocus(QWidget* screen, QWidget* field)
        : QObject(screen)
        , field_(field)
    {
        screen->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            watched->removeEventFilter(this);
            QPointer<QWidget> field = field_;
            QTimer::singleShot(0, watched, [field] {
                if (field && field->isVisible() && field->isEnabled())
                    field->setFocus(Qt::OtherFocusReason);
            });
            deleteLater();
        }
        return false;
    }

private:
    QPointer<QWidget> field_;
};

bool takesKeyboardFocus(const QWidget* widget)
{
    return widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus);
}

// The first control of `screen` in the Tab order.
QWidget* firstControl(QWidget* screen)
{
    int left = 10000; // the chain is a ring; a bound in case it is broken
    for (QWidget* widget = screen->nextInFocusChain(); widget && widget != screen && left > 0;
         widget = widget->nextInFocusChain(), --left) {
        if (screen->isAncestorOf(widget) && takesKeyboardFocus(widget))
            return widget;
    }
    return nullptr;
}

// Waits for the first Show of a screen, then gives its first control the focus unless something
// in the screen has it already.
class FirstControlFocus : public QObject
{
public:
    explicit FirstControlFocus(QWidget* screen)
        : QObject(screen)
    {
        screen->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            watched->removeEventFilter(this);
            QPointer<QWidget> screen = static_cast<QWidget*>(watched);
            QTimer::singleShot(0, screen, [screen] {
                if (!screen || !screen->isVisible())
                    return;
                const QWidget* focused = QApplication::focusWidget();
                if (focused && screen->isAncestorOf(focused))
                    return;
                if (QWidget* first = firstControl(screen))
                    first->setFocus(Qt::OtherFocusReason);
            });
            deleteLater();
        }
        return false;
    }
};

} // namespace

void focusWhenShown(QWidget* screen, QWidget* field)
{
    new FirstShowFocus(screen, field);
}

void focusFirstControlWhenShown(QWidget* screen)
{
    new FirstControlFocus(screen);
}

KeyboardFocus* KeyboardFocus::attach(QWidget* window, ReturnKey returnKey)
{
    return new KeyboardFocus(window, returnKey);
}

KeyboardFocus::KeyboardFocus(QWidget* window, ReturnKey returnKey)
    : QObject(window)
    , window_(window)
    , returnKey_(returnKey)
{
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
    qApp->installEventFilter(this);
}

QWidget* KeyboardFocus::ringTarget() const
{
    return ring_ && ring_->isVisible() ? target_.data() : nullptr;
}

QWidget* KeyboardFocus::ring() const
{
    return ring_;
}

void KeyboardFocus::follow(QWidget* now)
{
    if (target_)
        target_->removeEventFilter(this);
    target_ = nullptr;
    if (!now || now->window() != window_ || now == window_ || !now->parentWidget()) {
        if (ring_)
            ring_->hide();
        return;
    }
    target_ = ringHost(now);
    QWidget* parent = target_->parentWidget();
    if (!ring_ || ring_->parentWidget() != parent) {
        if (ring_)
            ring_->deleteLater();
        ring_ = new FocusRingOverlay(parent);
    }
    target_->installEventFilter(this);
    static_cast<FocusRingOverlay*>(ring_.data())->surround(target_);
    // A row reached with the keyboard scrolls into view, as one reached with Tab does.
    for (QWidget* widget = parent; widget; widget = widget->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(widget)) {
            area->ensureWidgetVisible(target_, 0, FocusRingOverlay::outset + 2);
            break;
        }
}

bool KeyboardFocus::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == target_ && ring_) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
            static_cast<FocusRingOverlay*>(ring_.data())->surround(target_);
            break;
        case QEvent::Hide:
            ring_->hide();
            break;
        default:
            break;
        }
    }
    // Only the first delivery, to the focused widget: the filter sees the event again at every
    // parent it propagates to.
    if (event->type() == QEvent::KeyPress && watched == QApplication::focusWidget()) {
        auto* focused = static_cast<QWidget*>(watched);
        if (focused->window() == window_) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if ((key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier)
                return handleKey(focused, key->key());
        }
    }
    return false;
}

bool KeyboardFocus::handleKey(QWidget* focused, int key)
{
    auto* button = qobject_cast<QAbstractButton*>(focused);
    if (!button)
        return false;
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (returnKey_ == ReturnKey::leftToWindow)
            return false;
        // What Space does, for the key a user presses on a row or a drawn button.
        if (button->isEnabled())
            button->click();
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down: {
        if (!qobject_cast<ClickableArea*>(focused))
            return false;
        const bool down = key == Qt::Key_Down;
        // The chain is a ring through the window: the walk stops there, so the arrows never
        // wrap from the last row to the first.
        QWidget* next = down ? focused->nextInFocusChain() : focused->previousInFocusChain();
        for (; next && next != focused && next != window_;
             next = down ? next->nextInFocusChain() : next->previousInFocusChain()) {
            if (qobject_cast<ClickableArea*>(next) && next->window() == window_ && takesKeyboardFocus(next)) {
                next->setFocus(down ? Qt::TabFocusReason : Qt::BacktabFocusReason);
                return true;
            }
        }
        return true; // the last row keeps the focus rather than the list scrolling away from it
    }
    default:
        return false;
    }
}

} // namespace orvo

#include "moc_KeyboardFocus.cpp"
