#include "ui/shell/DialogAttention.h"

#include "core/Log.h"
#include "l10n/LanguageService.h"
#include "platform/DesktopNotifications.h"
#include "ui/shell/DesktopKeyboard.h"

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <xcb/xcb.h>

namespace orvo
{

namespace
{

QString waitingTextFor(DialogAttention::Asks asks)
{
    return LanguageService::text(
        asks == DialogAttention::Asks::pin ? "A page asks for your PIN" : "A page asks for your permission");
}

// The agent's main window (the window a desktop brings forward for the application).
bool isMainWindow(const QWindow* window)
{
    if (!window)
        return false;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->windowHandle() == window)
            return qobject_cast<QMainWindow*>(widget) != nullptr;
    }
    return false;
}

bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply); // NOLINT(cppcoreguidelines-no-malloc): xcb's replies are malloc'd
    return atom;
}

// Asks the window manager to activate the window as a pager does: a request made for the person's
// own choice (a notice, the tray, a second start), which an application's request, dated by the
// last key this process saw, would lose to focus-stealing prevention. The activation token, where
// there is one, goes along as the window's startup id, which GNOME matches to the person's choice.
void activateOnX11(QWidget* window, const QString& token)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection() || !window->windowHandle())
        return;
    xcb_connection_t* connection = x11->connection();
    const auto id = xcb_window_t(window->winId());
    if (!token.isEmpty()) {
        const QByteArray startupID = token.toUtf8();
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atomNamed(connection, "_NET_STARTUP_ID"),
            atomNamed(connection, "UTF8_STRING"), 8, std::uint32_t(startupID.size()), startupID.constData());
    }
    xcb_client_message_event_t message {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = atomNamed(connection, "_NET_ACTIVE_WINDOW");
    constexpr std::uint32_t fromPager = 2;
    message.data.data32[0] = fromPager;
    message.data.data32[1] = XCB_CURRENT_TIME;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return;
    xcb_send_event(connection, 0, screen->root,
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&message)); // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): xcb's API
    xcb_flush(connection);
}

// Whether the notice's button can bring a dialog forward. GNOME's shell (43 at least) reports a
// button without an activation token, and on Wayland a window comes forward only with one: the
// button would close the notice and leave the dialog behind. A click on the notice's body makes
// the shell itself activate the agent (DialogAttention then brings the dialog forward), so there
// the body is all the notice offers.
bool buttonRaises(const DesktopNotifications& notices)
{
    return !(QGuiApplication::platformName().startsWith(QLatin1String("wayland"))
        && notices.serverName() == QLatin1String("gnome-shell"));
}

} // namespace

DialogAttention::DialogAttention(DesktopNotifications* notices, QObject* parent)
    : QObject(parent)
    , notices_(notices)
{
    if (notices_) {
        connect(notices_, &DesktopNotifications::actionInvoked, this, [this](const QString& key, const QString& token) {
            if (key == QLatin1String(noticeKey))
                raise(token);
        });
    }
    // The desktop brought the agent's main window forward (GNOME activates the application a notice
    // names, its most recent window first, often the main one): the dialog that waits is what the
    // person came for. The agent has the keyboard then, so its own request is granted.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focused) {
        QWidget* waiting = waitingWindow();
        if (waiting && isMainWindow(focused)) {
            QPointer<QWidget> dialog(waiting);
            QTimer::singleShot(0, this, [this, dialog] {
                if (dialog && dialog == waitingWindow())
                    raise();
            });
        }
    });
    // The notice speaks the language chosen.
    connect(&LanguageService::shared(), &LanguageService::changed, this, [this] {
        if (!waitingText_.isEmpty())
            publish(currentText());
    });
    // The window manager's word on the keyboard changes without an event Qt passes on: read again
    // while a dialog is followed.
    desktopFocus_.setInterval(desktopFocusInterval);
    connect(&desktopFocus_, &QTimer::timeout, this, [this] { update(); });
    settle_.setSingleShot(true);
    settle_.setInterval(settleTime);
    connect(&settle_, &QTimer::timeout, this, [this] {
        if (const QString text = currentText(); !text.isEmpty())
            publish(text);
    });
}

DialogAttention::~DialogAttention()
{
    if (notices_)
        notices_->withdraw(QLatin1String(noticeKey));
}

void DialogAttention::follow(QWidget* window, Asks asks)
{
    if (!window)
        return;
    followed_.push_back({ window, asks, false });
    window->installEventFilter(this);
    connect(window, &QObject::destroyed, this, [this] { QTimer::singleShot(0, this, [this] { update(); }); });
    update();
    QPointer<QWidget> shown(window);
    QTimer::singleShot(activationGrace, this, [this, shown] {
        for (Followed& entry : followed_) {
            if (entry.window == shown)
                entry.pastGrace = true;
        }
        update();
    });
}

QWidget* DialogAttention::waitingWindow() const
{
    for (const Followed& entry : followed_) {
        if (entry.window && entry.window->isVisible() && entry.pastGrace && !desktopGivesKeyboard(*entry.window))
            return entry.window;
    }
    return nullptr;
}

bool DialogAttention::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::WindowActivate && type != QEvent::WindowDeactivate && type != QEvent::Hide
        && type != QEvent::Show)
        return false;
    for (Followed& entry : followed_) {
        if (entry.window != watched)
            continue;
        // It had the keyboard and lost it: it waits from now.
        if (type == QEvent::WindowDeactivate)
            entry.pastGrace = true;
    }
    update();
    return false;
}

QString DialogAttention::currentText() const
{
    QWidget* waiting = waitingWindow();
    for (const Followed& entry : followed_) {
        if (waiting && entry.window == waiting)
            return waitingTextFor(entry.asks);
    }
    return {};
}

void DialogAttention::update()
{
    std::erase_if(followed_, [](const Followed& entry) { return !entry.window; });
    if (followed_.empty() || !desktopKeyboardNeedsPolling())
        desktopFocus_.stop();
    else if (!desktopFocus_.isActive())
        desktopFocus_.start();
    const QString text = currentText();
    if (text == waitingText_) {
        settle_.stop();
        return;
    }
    // Said once it has lasted; taken back at once when the dialog has the keyboard.
    if (!text.isEmpty() && waitingText_.isEmpty()) {
        if (!settle_.isActive())
            settle_.start();
        return;
    }
    settle_.stop();
    publish(text);
}

void DialogAttention::publish(const QString& text)
{
    if (text == waitingText_)
        return;
    waitingText_ = text;
    Log::debug("🔔", text.isEmpty() ? "No dialog waits" : "A dialog waits without the keyboard");
    if (notices_) {
        if (text.isEmpty())
            notices_->withdraw(QLatin1String(noticeKey));
        else
            notices_->show(QLatin1String(noticeKey), text,
                LanguageService::text("The request waits until you answer it."),
                buttonRaises(*notices_) ? LanguageService::text("Open") : QString());
    }
    emit waitingChanged(text);
}

QWidget* DialogAttention::openDialog() const
{
    QWidget* window = waitingWindow();
    for (const Followed& entry : followed_) {
        if (!window && entry.window && entry.window->isVisible())
            window = entry.window;
    }
    return window;
}

void DialogAttention::whenActivated(QWidget* window, std::chrono::milliseconds wait, std::function<void(bool)> done)
{
    if (!window || window->isActiveWindow()) {
        done(window != nullptr);
        return;
    }
    // One context for every end: the first one ends the watch, and the others with it.
    QPointer<QObject> watch(new QObject(window));
    auto finish = [watch, done = std::move(done)](bool active) mutable {
        if (done)
            std::exchange(done, nullptr)(active);
        if (watch)
            watch->deleteLater();
    };
    auto shared = std::make_shared<decltype(finish)>(std::move(finish));
    QPointer<QWidget> target(window);
    connect(qApp, &QGuiApplication::focusWindowChanged, watch.data(), [target, shared] {
        if (target && target->isActiveWindow())
            (*shared)(true);
    });
    QTimer::singleShot(wait, watch.data(), [target, shared] { (*shared)(target && target->isActiveWindow()); });
    // Gone before either: said once, as not brought forward.
    connect(window, &QObject::destroyed, watch.data(), [shared] { (*shared)(false); });
}

bool DialogAttention::raise(const QString& activationToken)
{
    QWidget* window = openDialog();
    if (!window)
        return false;
    Log::debug("🪟",
        activationToken.isEmpty() ? "A waiting dialog brought forward"
                                  : "A waiting dialog brought forward with an activation token");
    raiseWindow(window, activationToken);
    emit broughtForward(activationToken);
    return true;
}

void DialogAttention::raiseWindow(QWidget* window, const QString& activationToken)
{
    if (!window)
        return;
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    prepareActivation(window, activationToken);
    window->activateWindow();
}

void DialogAttention::prepareActivation(QWidget* window, const QString& activationToken)
{
    // Wayland's activation takes the token from here when the window asks to be activated.
    if (!activationToken.isEmpty() && QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    if (window && onX11())
        activateOnX11(window, activationToken);
}

} // namespace orvo

#include "moc_DialogAttention.cpp"
