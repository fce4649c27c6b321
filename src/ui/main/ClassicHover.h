// The hover highlight of the window's clickable parts: a 6 % veil of the text colour in a rounded
// rectangle while the pointer is over the part, with the pointing-hand cursor.
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

namespace orvo
{

class ClassicHover : public QWidget
{
    Q_OBJECT
public:
    // Lays the highlight over `target` (which owns it) and follows its size.
    static ClassicHover* attach(QWidget* target, qreal cornerRadius = 10);
    // The highlight attached to a widget, if any.
    static ClassicHover* of(const QWidget* target);

    bool isHovering() const { return hovering_; }
    qreal cornerRadius() const { return cornerRadius_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    ClassicHover(QWidget* target, qreal cornerRadius);
    void setHovering(bool hovering);
    // Drops the highlight when the pointer is no longer over the target after a layout moved it
    // (or a parent) without the pointer moving: Qt sends no Leave then.
    void recheck();
    void watchAncestors(bool watch);

    QWidget* target_;
    QList<QPointer<QWidget>> ancestors_;
    qreal cornerRadius_;
    bool hovering_ = false;
};

} // namespace orvo
