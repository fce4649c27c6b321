#include "ui/main/ClassicSwitch.h"

#include "ui/main/ClassicStyle.h"

#include <QPainter>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;

ClassicSwitch::ClassicSwitch(QWidget* parent)
    : QAbstractButton(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Checkable, so that a screen reader says a check box and whether it is on; the value stays
    // the owner's (nextCheckState leaves it).
    setCheckable(true);
    connect(this, &QAbstractButton::clicked, this, [this] { emit toggleRequested(!on_); });
    // A screen reader's Toggle action checks the box without a click: that asks as a click does,
    // and the box shows the owner's value again until the owner changes it.
    connect(this, &QAbstractButton::toggled, this, [this](bool checked) {
        if (checked == on_)
            return;
        emit toggleRequested(checked);
        if (isChecked() != on_)
            setChecked(on_);
    });
}

void ClassicSwitch::setOn(bool on)
{
    if (on == on_)
        return;
    on_ = on;
    setChecked(on);
    update();
}

void ClassicSwitch::nextCheckState()
{
    // A click only asks (toggleRequested); the owner decides with setOn.
}

void ClassicSwitch::setControlSize(Size size)
{
    size_ = size;
    updateGeometry();
    update();
}

QSize ClassicSwitch::sizeHint() const
{
    return size_ == Size::mini ? QSize(26, 15) : QSize(32, 19);
}

void ClassicSwitch::paintEvent(QPaintEvent*)
{
    const QSizeF track = sizeHint();
    const QRectF box(QPointF((width() - track.width()) / 2.0, (height() - track.height()) / 2.0), track);
    const qreal radius = box.height() / 2.0;
    ClassicStyle::RoundedPainter painter(this, box, radius);
    // Off in the full gray: a track at a third of it read 1.5:1 on the card, too faint to find.
    const Tint fill = on_ ? Tint { Color::green } : Tint { Color::gray };
    painter.fill(isEnabled() ? fill : Tint { fill.color, fill.opacity * 0.5 });

    const qreal inset = 1.5;
    const qreal knob = box.height() - 2 * inset;
    const qreal x = on_ ? box.right() - inset - knob : box.left() + inset;
    const QRectF knobBox(x, box.top() + inset, knob, knob);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.setBrush(QColor(255, 255, 255));
    painter.drawEllipse(knobBox);
    if (hasFocus()) {
        painter.setPen(QPen(ClassicStyle::color(Tint { Color::accent, 0.5 }, this), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(-1.5, -1.5, 1.5, 1.5), radius + 1.5, radius + 1.5);
    }
}

} // namespace orvo

#include "moc_ClassicSwitch.cpp"
