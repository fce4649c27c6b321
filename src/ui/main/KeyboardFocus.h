// Keyboard use of a window's custom controls: a ring in the palette's highlight around whatever
// has the focus, Return and Enter pressing a focused button, and Up/Down moving between the rows
// of a list.
#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace orvo
{

class KeyboardFocus : public QObject
{
    Q_OBJECT
public:
    enum class ReturnKey { pressesButton, leftToWindow };
    // Lives as long as the window; widgets of other windows are left alone. `leftToWindow` keeps
    // the ring and the arrows but lets the window decide what Return and Enter do.
    static KeyboardFocus* attach(QWidget* window, ReturnKey returnKey = ReturnKey::pressesButton);

    // The widget the ring is drawn around now (null while it is hidden).
    QWidget* ringTarget() const;
    // The ring's widget, for tests.
    QWidget* ring() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KeyboardFocus(QWidget* window, ReturnKey returnKey);
    void follow(QWidget* now);
    bool handleKey(QWidget* focused, int key);

    QWidget* window_;
    ReturnKey returnKey_;
    QPointer<QWidget> target_;
    QPointer<QWidget> ring_; // a FocusRingOverlay
};

// Gives `field` the focus once `screen` is first shown: a form opens ready for typing.
void focusWhenShown(QWidget* screen, QWidget* field);
// Gives the screen's first control the focus once it is first shown, unless one of its own has it
// by then: the keyboard (Escape, Tab) starts in the screen, however it was opened.
void focusFirstControlWhenShown(QWidget* screen);

} // namespace orvo
