/*
 * Draws a translucent rounded highlight over a target widget while the pointer is over it, as a
 * child widget that covers the target and ignores the mouse. The highlight follows the target
 * through an event filter: Enter lights it, Leave and Hide put it out, and Resize or Show refit it
 * to the target's rect and raise it. While lit it also filters every ancestor up to the window, so
 * that a parent's move, resize or hide rechecks whether the cursor is still inside. setHovering is
 * the one place the state changes, and it swaps the ancestor filters, the cursor and the repaint
 * together.
 */
#include "ui/main/ClassicHover.h"

#include "ui/main/ClassicStyle.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QPainter>

namespace orvo
{

ClassicHover* ClassicHover::attach(QWidget* target, qreal cornerRadius)
{
    return new ClassicHover(target, cornerRadius);
}

ClassicHover* ClassicHover::of(const QWidget* target)
{
    // Only direct children are searched, so a highlight attached to a widget nested inside the
    // target is not found here.
    return target ? target->findChild<ClassicHover*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

ClassicHover::ClassicHover(QWidget* target, qreal cornerRadius)
    : QWidget(target)
    , target_(target)
    , cornerRadius_(cornerRadius)
{
    // The veil never takes clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(target->rect());
    target->installEventFilter(this);
}

bool ClassicHover::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == target_) {
        switch (event->type()) {
        case QEvent::Enter:
            setHovering(true);
            break;
        case QEvent::Leave:
        case QEvent::Hide:
            setHovering(false);
            break;
        case QEvent::Resize:
        case QEvent::Show:
            setGeometry(target_->rect());
            // Raised again because widgets added to the target after the highlight would otherwise
            // stack above and paint over it.
            raise();
            recheck();
            break;
        case QEvent::Move:
            recheck();
            break;
        default:
            break;
        }
    } else if (hovering_) {
        // A parent of the target moved or was resized.
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
            recheck();
            break;
        case QEvent::Hide:
            setHovering(false);
            break;
        default:
            break;
        }
    }
    // The base result is returned, so the target and its parents still receive every event.
    return QWidget::eventFilter(watched, event);
}

void ClassicHover::recheck()
{
    if (!hovering_)
        return;
    const QWidget* under = QApplication::widgetAt(QCursor::pos());
    if (!under || (under != target_ && !target_->isAncestorOf(under)))
        setHovering(false);
}

void ClassicHover::watchAncestors(bool watch)
{
    // Old filters are removed first so that repeated calls never install twice; the QPointer skips
    // ancestors already destroyed.
    for (const QPointer<QWidget>& ancestor : std::as_const(ancestors_))
        if (ancestor)
            ancestor->removeEventFilter(this);
    ancestors_.clear();
    if (!watch)
        return;
    for (QWidget* ancestor = target_->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        ancestor->installEventFilter(this);
        ancestors_.push_back(ancestor);
        // The walk stops at the first window, so widgets outside the target's top-level window are
        // never filtered.
        if (ancestor->isWindow())
            break;
    }
}

void ClassicHover::setHovering(bool hovering)
{
    if (hovering == hovering_)
        return;
    hovering_ = hovering;
    // Only while lit: every highlight watching every parent would cost on each layout pass.
    watchAncestors(hovering);
    if (hovering) {
        raise();
        target_->setCursor(Qt::PointingHandCursor);
    } else {
        target_->unsetCursor();
    }
    update();
}

void ClassicHover::paintEvent(QPaintEvent*)
{
    if (!hovering_)
        return;
    ClassicStyle::RoundedPainter(this, cornerRadius_).fill({ ClassicStyle::Color::primary, 0.06 });
}

} // namespace orvo

#include "moc_ClassicHover.cpp"
