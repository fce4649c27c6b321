// Keeps a freshly shown dialog deaf for a moment: keys and clicks meant for the window that was
// there a moment ago (the last dialog, a page, an editor) must not answer this one.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <chrono>

namespace orvo
{

class DialogInputGuard : public QObject
{
    Q_OBJECT
public:
    // How long a new dialog ignores input: long enough for a key or click already on its way.
    static constexpr std::chrono::milliseconds defaultQuietTime { 700 };
    // The quiet time of the dialogs shown from now on. Only tests that drive a dialog the instant
    // it appears, with no person's input in flight, set another.
    static std::chrono::milliseconds quietTime();
    static void setQuietTime(std::chrono::milliseconds quietTime);

    // Watches every input event of the application from now on for `quietTime`; those aimed at
    // `window` or its children are dropped. Parented to `window`: it goes with it.
    DialogInputGuard(QWidget* window, std::chrono::milliseconds quietTime);

    bool quiet() const;
    // Input events dropped so far.
    int dropped() const { return dropped_; }

signals:
    // The quiet time is over: the window answers input from now on.
    void listening();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    QElapsedTimer shown_;
    std::chrono::milliseconds quietTime_;
    int dropped_ = 0;
};

} // namespace orvo
