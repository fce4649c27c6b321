#include "ui/main/ClassicHover.h"

#include "ui/main/ClassicStyle.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

namespace orvo
{

ClassicHover* ClassicHover::attach(QWidget* target, qreal cornerRadius)
{
    return new ClassicHover(target, cornerRadius);
}

ClassicHover* ClassicHover::of(const QWidget* target)
{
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
            raise();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ClassicHover::setHovering(bool hovering)
{
    if (hovering == hovering_)
        return;
    hovering_ = hovering;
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
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
    painter.fillPath(path, ClassicStyle::color({ ClassicStyle::Color::primary, 0.06 }, this));
}

} // namespace orvo
