// The window's on/off switch, painted: green track with the knob right when on, gray with the
// knob left when off. It shows the value its owner sets; a click asks for the other value and
// leaves the decision (and the redraw) to the owner.
#pragma once

#include <QAbstractButton>

namespace orvo
{

class ClassicSwitch : public QAbstractButton
{
    Q_OBJECT
public:
    enum class Size { mini, small };

    explicit ClassicSwitch(QWidget* parent = nullptr);

    bool isOn() const { return on_; }
    // The value shown; no signal.
    void setOn(bool on);
    void setControlSize(Size size);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // The user flipped the switch: the value asked for.
    void toggleRequested(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;

private:
    bool on_ = false;
    Size size_ = Size::small;
};

} // namespace orvo
