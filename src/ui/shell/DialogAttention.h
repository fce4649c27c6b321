// Dialogs a person cannot lose. The PIN and consent dialogs are not kept on top (drawn in front of
// the window a person clicked, they invite typing a PIN into it); while one is open without the
// keyboard (another window took it with a click, or the desktop would not hand it over), the
// status item shows that a page waits, and a desktop notice says so with an "open" action (none
// where the action could not bring a window forward: GNOME's shell on Wayland). Choosing the notice, the
// item's entry or starting the agent again brings the dialog to the front: on Wayland with the activation token that
// came with the choice, on X11 as a pager's request the window manager honours.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <vector>

class QWidget;

namespace orvo
{

class DesktopNotifications;

class DialogAttention : public QObject
{
    Q_OBJECT
public:
    enum class Asks { pin, consent };
    // A dialog not given the keyboard this long after it was shown waits for the person.
    static constexpr std::chrono::milliseconds activationGrace { 1500 };
    // A dialog is said to wait only once it has lacked the keyboard this long on end: a moment's
    // loss (XWayland hands the keyboard around as the first keys come) is no notice posted and
    // withdrawn under a person typing the PIN.
    static constexpr std::chrono::milliseconds settleTime { 1000 };
    // How often the window manager's word on the keyboard is read while a dialog is followed (X11).
    static constexpr std::chrono::milliseconds desktopFocusInterval { 250 };
    // The notice's key with DesktopNotifications.
    static constexpr const char* noticeKey = "waitingDialog";

    // `notices` may be null (no notices, the item still shows it).
    explicit DialogAttention(DesktopNotifications* notices, QObject* parent = nullptr);
    ~DialogAttention() override;

    // Follows the dialog `window` until it is hidden or gone.
    void follow(QWidget* window, Asks asks);

    // The followed dialog that waits without the keyboard, or null.
    QWidget* waitingWindow() const;
    // What waits, in the user's language ("A page asks for your PIN"); empty while nothing waits.
    QString waitingText() const { return waitingText_; }

    // The open dialog raise() brings forward (the waiting one first), or null.
    QWidget* openDialog() const;
    // Brings the open dialog (the waiting one first) to the front; false when none is open.
    // `activationToken`: the token that came with the person's choice, if any.
    bool raise(const QString& activationToken = {});
    // Calls `done` once: true as soon as `window` has the keyboard, false when it has not after
    // `wait` (or is gone). What a desktop that decides activation itself (Wayland) made of a request.
    static void whenActivated(QWidget* window, std::chrono::milliseconds wait, std::function<void(bool)> done);
    // Brings `window` to the front as raise() does.
    static void raiseWindow(QWidget* window, const QString& activationToken);
    // Readies the next activation of the shown `window` (QWidget::activateWindow) with the token:
    // Wayland takes it from the environment, X11 gets the window manager's request here.
    static void prepareActivation(QWidget* window, const QString& activationToken);

signals:
    // waitingText() changed.
    void waitingChanged(const QString& text);
    // raise() brought a dialog forward, with that token (or none).
    void broughtForward(const QString& activationToken);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Followed {
        QPointer<QWidget> window;
        Asks asks;
        bool pastGrace = false; // shown long enough to have been given the keyboard
    };
    void update();
    // The words for the dialog that waits now, or none.
    QString currentText() const;
    // Says `text` (none: nothing waits) on the item and in the notice.
    void publish(const QString& text);

    QPointer<DesktopNotifications> notices_;
    std::vector<Followed> followed_;
    QString waitingText_;
    // Runs while a dialog lacks the keyboard and is not said to wait yet.
    QTimer settle_;
    // Reads the window manager's word on the keyboard again while a dialog is followed (X11).
    QTimer desktopFocus_;
};

} // namespace orvo
