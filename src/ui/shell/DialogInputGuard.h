// Keeps a dialog deaf until a person has seen it for a moment: keys and clicks meant for the window
// that was there a moment ago (the last dialog, a page, an editor) must not answer this one. The
// moment counts from the window's first drawing on screen, not from when it was asked for (a loaded
// desktop maps a window a good part of a second late), and starts again when the window is shown
// again after being hidden, gets the keyboard back after another window had it, or gets it first
// only once the moment was over, unless a click of the person's on it asked for it.
//
// Typing that reached the window while it was deaf began before the person saw it: it is one burst,
// dropped whole, Return included. Once the person pauses (no key for `pauseTime`) the window is
// held: no key reaches it, whatever the rhythm, until the person acts on it in a way typing meant
// for another window never does: a click on it, or the press of the button it shows for this (a
// screen reader's action). A person chatting elsewhere who pauses between lines sends no line to
// the dialog; one who typed a PIN too early takes one deliberate step and types it.
//
// A dialog that opens in a pause of such typing drops nothing, yet the next line would come in as
// a secret. Where the desktop tells of keys typed in other windows (`TypingElsewhere`, X11), a
// window that text was typed elsewhere within `typedElsewhereWithin` before it began counting, or
// while it counted, is held just the same.
//
// For the secret field it watches: a dropped key may have been the first of a secret typed in a
// hurry, so the field may lack keys the person typed (`lostKeys`). The window hears when it is held
// (`holding`): it empties the field and says, in words, how to go on; once the person acted on it
// (`released`) it asks for all of the secret, and only then are the dropped keys forgotten
// (`forgetLostKeys`). Emptying the field with Backspace or typing over all of it forgets nothing: a
// slip corrected in a hurry never turns a secret without its first keys into a short one.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <optional>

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
    // No key for this long ends a burst of typing: a person who stops to look. Not scaled for a slow
    // machine: it is how people type, not how fast the desktop answers.
    static constexpr std::chrono::milliseconds pauseTime { 1000 };
    // A keyboard that comes this soon after a press on the window is the person's choice.
    static constexpr std::chrono::milliseconds clickToKeyboard { 1000 };
    // Text typed in another window this long before the window is seen (or gets the keyboard
    // back) may go on in it: longer than the pause a person chatting takes between lines.
    static constexpr std::chrono::milliseconds typedElsewhereWithin { 5000 };
    // How often the desktop's word on the keyboard is read where Qt's events may miss it (X11).
    static constexpr std::chrono::milliseconds desktopPollInterval { 250 };
    // The quiet time of the dialogs shown from now on. Only tests that drive a dialog the instant
    // it appears, with no person's input in flight, set another.
    static std::chrono::milliseconds quietTime();
    static void setQuietTime(std::chrono::milliseconds quietTime);

    // Drops every key and click aimed at `window` or its children until it has been on screen for
    // `quietTime`, and keys of a burst begun meanwhile until the person pauses; then, if the burst
    // wrote, every key until the person acts on the window (`release`). `controls` (the buttons)
    // are disabled while it is quiet, so that they look as they act and no accessible press gets
    // through either; `note` says so and is shown only meanwhile. While held the controls take
    // clicks and presses, which are the person's. Parented to `window`: it goes with it.
    DialogInputGuard(
        QWidget* window, std::chrono::milliseconds quietTime, QWidget* controls = nullptr, QWidget* note = nullptr);

    bool quiet() const { return quiet_; }
    // Typing meant for another window reached it, or went on elsewhere as it opened: keys are
    // dropped until the person acts on it.
    bool held() const { return held_; }
    // Held for typing elsewhere alone: no key of it reached the window.
    bool heldForTypingElsewhere() const { return held_ && !lostKeys_; }
    // The person acted on the held window in a way typing does not (a press of its button, which a
    // click or a screen reader gives): keys reach it from now.
    void release();
    // Input events dropped so far.
    int dropped() const { return dropped_; }

    // The window's secret field, whose every key must have been taken before it is sent.
    void watchField(QLineEdit* field);
    // A key aimed at the window, or a middle-button paste aimed at the field, was dropped and the
    // window has not asked for the whole field since: what it holds may lack keys the person
    // typed. Modifiers, Return, Enter and Escape change no text and do not count.
    bool lostKeys() const { return lostKeys_; }
    // The window emptied the field and asked for it whole again.
    void forgetLostKeys() { lostKeys_ = false; }

signals:
    // The quiet time is over: the window answers input from now on.
    void listening();
    // Typing meant for another window was dropped and the person paused, or text was typed
    // elsewhere a moment before: the window is held from now, so that it says what to do to go on.
    void holding();
    // The person acted on the held window: it listens, and asks for the whole secret.
    void released();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window is on screen (again), or has the keyboard back: the quiet time runs from now.
    void startCounting();
    // The keyboard came to the window or went to another: keys typed for another window may follow.
    void keyboardMoved(bool came);
    // The desktop's word on the keyboard, read again; a change counts as the keyboard moving.
    void readDesktopKeyboard();
    // Listens once the quiet time is over and the burst, if any, paused; holds instead when the
    // burst wrote, or text was typed in another window a moment before the window began counting.
    void listenIfDone();
    bool typedElsewhereLately() const;
    void setQuiet(bool quiet);
    QWindow* handle() const;
    // Whether `watched` is the window, one of its children or its handle.
    bool aimedAtWindow(QObject* watched) const;
    // A key, text or paste of the quiet time, dropped (`target`: what it was aimed at): whether it
    // was part of what the field holds, and whether it goes on a burst of typing.
    void noteDropped(const QEvent& event, const QObject* target);
    // A key that reached the listening window within a pause of the burst's last dropped key, as
    // the desktop stamped them: the burst went on while this process was too busy to see it.
    bool continuesBurst(const QEvent& event) const;

    QPointer<QWidget> window_;
    QPointer<QWidget> controls_;
    QPointer<QWidget> note_;
    // What had the keyboard in the controls when they were disabled, given it back after.
    QPointer<QWidget> focused_;
    QPointer<QLineEdit> field_;
    QTimer timer_;
    // Runs from the last key of a burst the window dropped; a pause once it ends.
    QTimer burst_;
    QTimer desktopPoll_;
    // What the desktop said of the keyboard when last read.
    bool desktopKeyboard_ = false;
    bool quiet_ = true;
    bool held_ = false;
    // Drawn on screen since it was last shown; a late frame or a moment off screen does not count.
    bool exposed_ = false;
    bool leftForAnother_ = false;
    // Since the person last pressed a button on the window: the keyboard that follows such a
    // press was asked for.
    QElapsedTimer clicked_;
    // When the quiet time last began, and when the person last clicked the window or took its step:
    // typing elsewhere before that act is answered by it.
    std::chrono::steady_clock::time_point countingSince_ {};
    std::chrono::steady_clock::time_point actedOn_ {};
    int dropped_ = 0;
    bool lostKeys_ = false;
    // The desktop's time of the burst's last dropped key, where it gave one (milliseconds, wrapping).
    std::optional<std::uint32_t> lastDroppedKeyTime_;
};

} // namespace orvo
