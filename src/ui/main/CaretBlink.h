// The text caret stops blinking after a spell without input, as desktops do: a blinking caret
// wakes the agent twice a second to repaint a window nobody may be looking at. A key, a click or
// a new focus brings the blink back.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>

namespace orvo
{

class CaretBlinkPause : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::seconds defaultIdle { 10 };

    // Watches the whole application; once, later calls return the same watcher.
    static CaretBlinkPause* install();

    // Watches the application's input from now on; the blink stops `idle` after the last input.
    explicit CaretBlinkPause(std::chrono::milliseconds idle, QObject* parent = nullptr);
    ~CaretBlinkPause() override;

    bool isPaused() const { return paused_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void pause();
    void resume();

    QTimer idle_;
    int flashTime_ = 0;
    bool paused_ = false;
};

} // namespace orvo
