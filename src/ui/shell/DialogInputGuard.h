// Keeps a dialog deaf until a person has seen it for a moment: keys and clicks meant for the window
// that was there a moment ago (the last dialog, a page, an editor) must not answer this one. The
// moment counts from the window's first drawing on screen, not from when it was asked for (a loaded
// desktop maps a window a good part of a second late), and starts again whenever the window comes
// back on screen or to the front after something else had it. A key it drops may be the first of a
// secret typed in a hurry: for the field it watches, it tells whether what the field holds may
// lack keys the person typed.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>

class QLineEdit;
class QWindow;

namespace orvo
{

class DialogInputGuard : public QObject
{
    Q_OBJECT
public:
    // How long a seen dialog ignores input: long enough for a key or click already on its way.
    static constexpr std::chrono::milliseconds defaultQuietTime { 700 };
    // The quiet time of the dialogs shown from now on. Only tests that drive a dialog the instant
    // it appears, with no person's input in flight, set another.
    static std::chrono::milliseconds quietTime();
    static void setQuietTime(std::chrono::milliseconds quietTime);

    // Drops every key and click aimed at `window` or its children until it has been on screen for
    // `quietTime`. `controls` (the buttons) are disabled meanwhile, so that they look as they act
    // and no accessible press gets through either; `note` says so and is shown only meanwhile.
    // Parented to `window`: it goes with it.
    DialogInputGuard(
        QWidget* window, std::chrono::milliseconds quietTime, QWidget* controls = nullptr, QWidget* note = nullptr);

    bool quiet() const { return quiet_; }
    // Input events dropped so far.
    int dropped() const { return dropped_; }

    // The window's secret field, whose every key must have been taken before it is sent.
    void watchField(QLineEdit* field);
    // A key aimed at the window, or a middle-button paste aimed at the field, was dropped since the
    // field last held nothing (or had all it held replaced by a key): what it holds may lack keys
    // the person typed. Modifiers, Return, Enter and Escape change no text and do not count.
    bool lostKeys() const { return lostKeys_; }
    // The window emptied the field and asked for it whole again.
    void forgetLostKeys();

signals:
    // The quiet time is over: the window answers input from now on.
    void listening();
    // Return or Enter came in the quiet time after keys were lost: the person meant to send what
    // the field lacks. Emitted once the window listens again, so that it asks for all of it then.
    void lostKeysSubmitted();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window is on screen (again): the quiet time runs from now.
    void startCounting();
    void setQuiet(bool quiet);
    QWindow* handle() const;
    // A key, text or paste of the quiet time, dropped (`target`: what it was aimed at): whether it
    // was part of what the field holds.
    void noteDropped(const QEvent& event, const QObject* target);
    // A key or text for the field while it listens: whether it replaces all the field holds.
    void noteFieldInput(const QEvent& event);

    QPointer<QWidget> window_;
    QPointer<QWidget> controls_;
    QPointer<QWidget> note_;
    // What had the keyboard in the controls when they were disabled, given it back after.
    QPointer<QWidget> focused_;
    QPointer<QLineEdit> field_;
    QTimer timer_;
    bool quiet_ = true;
    bool exposed_ = false;
    bool leftForAnother_ = false;
    int dropped_ = 0;
    bool lostKeys_ = false;
    bool submitLost_ = false;
    // The input being handled selects all the field holds: a change it makes replaces all of it.
    bool replacingWhole_ = false;
};

} // namespace orvo
