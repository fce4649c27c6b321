// Dialogs a person cannot lose, offscreen: a followed dialog that loses the keyboard makes the
// status item show it waits, and a notice goes to a notification server of the
// test's own (a private bus); the notice's action, with the token the server hands over, the
// status item's entry bring it back, and a tray host that appears later gets an item made for it.
#include "ui/shell/DialogAttention.h"

#include "ShellTestSupport.h"
#include "l10n/LanguageService.h"
#include "platform/DesktopNotifications.h"
#include "platform/TrayHostWatch.h"
#include "support/EventLoop.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/TestTime.h"
#include "ui/shell/StatusBarManager.h"

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMainWindow>
#include <QMenu>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace orvo::test
{
namespace
{

const QString serverName = QStringLiteral("org.freedesktop.Notifications");
const QString serverPath = QStringLiteral("/org/freedesktop/Notifications");

// A session bus of the test's own, and named connections to it.
class PrivateBus
{
public:
    PrivateBus()
    {
        const auto socket = folder / "bus";
        address_ = QStringLiteral("unix:path=") + QString::fromStdString(socket.string());
        daemon_ = spawnProcess(
            { "/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_.toStdString() });
        if (!waitForListener(socket, std::chrono::seconds(10)))
            throw std::runtime_error("the private session bus did not start");
    }
    ~PrivateBus()
    {
        for (const QString& name : names_)
            QDBusConnection::disconnectFromBus(name);
        endProcessGroup(daemon_, std::chrono::seconds(2));
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    QDBusConnection connect(const QString& name)
    {
        names_.push_back(name);
        return QDBusConnection::connectToBus(address_, name);
    }

private:
    TempDir folder;
    QString address_;
    pid_t daemon_ = -1;
    std::vector<QString> names_;
};

// org.freedesktop.Notifications as a desktop serves it: what it was asked to show and close, and
// the signals a person's click makes it send.
class NotificationServer : public QDBusVirtualObject
{
public:
    struct Notice {
        uint id;
        QString application, summary, body;
        QStringList actions;
        QVariantMap hints;
    };

    explicit NotificationServer(QDBusConnection connection)
        : connection_(std::move(connection))
    {
        connection_.registerVirtualObject(serverPath, this);
        connection_.registerService(serverName);
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QList<QVariant> in = message.arguments();
        if (message.member() == QLatin1String("Notify") && in.size() == 8) {
            const uint replaces = in[1].toUInt();
            const uint id = replaces != 0 ? replaces : next_++;
            shown.push_back({ id, in[0].toString(), in[3].toString(), in[4].toString(), in[5].toStringList(),
                qdbus_cast<QVariantMap>(in[6].value<QDBusArgument>()) });
            connection.send(message.createReply(QVariant::fromValue(id)));
            return true;
        }
        if (message.member() == QLatin1String("CloseNotification") && in.size() == 1) {
            closed.push_back(in[0].toUInt());
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

    // What the server sends when the person chooses `action` of the notice `id`.
    void choose(uint id, const QString& action, const QString& token, QDBusConnection from) const
    {
        if (!token.isEmpty())
            send(from, QStringLiteral("ActivationToken"), { id, token });
        send(from, QStringLiteral("ActionInvoked"), { id, action });
        send(from, QStringLiteral("NotificationClosed"), { id, 2u });
    }
    void choose(uint id, const QString& action, const QString& token) const { choose(id, action, token, connection_); }

    std::vector<Notice> shown;
    std::vector<uint> closed;

private:
    static void send(QDBusConnection& from, const QString& name, const QList<QVariant>& arguments)
    {
        QDBusMessage signal = QDBusMessage::createSignal(serverPath, serverName, name);
        signal.setArguments(arguments);
        from.send(signal);
    }
    mutable QDBusConnection connection_;
    uint next_ = 1;
};

class DialogAttentionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists("/usr/bin/dbus-daemon"))
            GTEST_SKIP() << "needs dbus-daemon for a private session bus";
        bus = std::make_unique<PrivateBus>();
        server = std::make_unique<NotificationServer>(bus->connect(QStringLiteral("server")));
        bus->connect(QStringLiteral("agent"));
        notices = std::make_unique<DesktopNotifications>(
            QStringLiteral("Orvo Token Manager"), QStringLiteral("uz.orvo.OrvoTokenManager"), QStringLiteral("agent"));
        attention = std::make_unique<DialogAttention>(notices.get());
        status.setup({ .makeItem = [this] {
            auto made = std::make_unique<RecordingStatusItem>();
            item = made.get();
            return made;
        } });
        QObject::connect(
            attention.get(), &DialogAttention::waitingChanged, &status, &StatusBarManager::setWaitingDialog);
        QObject::connect(
            &status, &StatusBarManager::waitingDialogChosen, attention.get(), [this] { attention->raise(); });
        QObject::connect(attention.get(), &DialogAttention::broughtForward,
            [this](const QString& token) { tokens.push_back(token); });
        LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    }
    void TearDown() override { LanguageService::shared().setCurrentLanguage(AppLanguage::english); }

    // A window of another program takes the keyboard.
    void clickElsewhere()
    {
        other.show();
        other.activateWindow();
        ASSERT_TRUE(waitUntil([&] { return other.isActiveWindow(); }, scaledMs(20000)));
    }

    QAction* waitingEntry() const
    {
        return status.menu() ? status.menu()->findChild<QAction*>(QStringLiteral("waitingDialog")) : nullptr;
    }

    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<NotificationServer> server;
    std::unique_ptr<DesktopNotifications> notices;
    std::unique_ptr<DialogAttention> attention;
    StatusBarManager status;
    RecordingStatusItem* item = nullptr;
    QWidget other;
    std::vector<QString> tokens;
};

// The PIN dialog loses the keyboard to a click elsewhere: the item and a notice say a page waits; the notice's action
// with its token brings it back and everything says so no more. A second time, the item's entry does the same.
TEST_F(DialogAttentionTest, ALostDialogIsSaidAndFoundAgainThroughTheNoticeAndTheItem)
{
    QWidget dialog(nullptr, Qt::Window);
    dialog.setWindowTitle(QStringLiteral("PIN Verification"));
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return dialog.isActiveWindow(); }, scaledMs(20000)));
    attention->follow(&dialog, DialogAttention::Asks::pin);
    const QString normalTip = item->toolTip;
    EXPECT_TRUE(attention->waitingText().isEmpty());

    clickElsewhere();
    ASSERT_TRUE(waitUntil([&] { return server->shown.size() == 1; }, scaledMs(20000))) << "no notice";
    const NotificationServer::Notice notice = server->shown.front();
    EXPECT_EQ(notice.summary, "A page asks for your PIN");
    EXPECT_EQ(notice.application, "Orvo Token Manager");
    EXPECT_TRUE(notice.actions.contains(QStringLiteral("open"))) << notice.actions.join(',').toStdString();
    EXPECT_EQ(notice.hints.value(QStringLiteral("desktop-entry")).toString(), "uz.orvo.OrvoTokenManager");
    EXPECT_EQ(attention->waitingWindow(), &dialog);
    EXPECT_TRUE(item->toolTip.startsWith("A page asks for your PIN")) << item->toolTip.toStdString();
    ASSERT_TRUE(waitingEntry());
    EXPECT_EQ(waitingEntry()->text(), "A page asks for your PIN");
    EXPECT_EQ(status.menu()->actions().front(), waitingEntry()) << "the entry comes first";

    server->choose(notice.id, QStringLiteral("open"), QStringLiteral("gnome-shell/Orvo/42-token"));
    ASSERT_TRUE(waitUntil([&] { return dialog.isActiveWindow(); }, scaledMs(20000)))
        << "the notice did not bring it back";
    EXPECT_EQ(tokens, std::vector<QString> { QStringLiteral("gnome-shell/Orvo/42-token") });
    ASSERT_TRUE(
        waitUntil([&] { return attention->waitingText().isEmpty() && item->toolTip == normalTip; }, scaledMs(20000)));
    EXPECT_FALSE(waitingEntry());

    clickElsewhere();
    ASSERT_TRUE(waitUntil([&] { return waitingEntry() != nullptr; }, scaledMs(20000)));
    ASSERT_TRUE(waitUntil([&] { return server->shown.size() == 2; }, scaledMs(20000)));
    waitingEntry()->trigger();
    ASSERT_TRUE(waitUntil([&] { return dialog.isActiveWindow(); }, scaledMs(20000)))
        << "the item's entry did not bring it back";
    EXPECT_EQ(tokens.back(), QString()) << "the tray hands over no token";
    // The first notice may be closed twice: by the server as it was acted on, and by the agent
    // when the dialog came back before the server said so.
    ASSERT_TRUE(
        waitUntil([&] { return std::ranges::count(server->closed, server->shown[1].id) == 1; }, scaledMs(20000)))
        << "the notice stays after the dialog came back";
}

// The keyboard away from the dialog a moment and back (XWayland hands it around as the first keys
// of a PIN come): nothing says a page waits, no notice is posted and taken back under the typing.
TEST_F(DialogAttentionTest, AMomentWithoutTheKeyboardIsNoNotice)
{
    QWidget dialog(nullptr, Qt::Window);
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return dialog.isActiveWindow(); }, scaledMs(20000)));
    attention->follow(&dialog, DialogAttention::Asks::pin);
    const QString normalTip = item->toolTip;
    int changes = 0;
    QObject::connect(attention.get(), &DialogAttention::waitingChanged, [&changes] { ++changes; });
    clickElsewhere();
    dialog.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return dialog.isActiveWindow(); }, scaledMs(20000)));
    pumpFor(int(DialogAttention::settleTime.count()) + 500);
    EXPECT_EQ(changes, 0) << "the item said a page waits";
    EXPECT_TRUE(server->shown.empty()) << "a notice was posted";
    EXPECT_EQ(item->toolTip, normalTip);
}

// The desktop activates the application for its notice, and with it the main window: the dialog
// that waits comes forward in its place.
TEST_F(DialogAttentionTest, TheMainWindowBroughtForwardHandsOnToTheWaitingDialog)
{
    QMainWindow main;
    main.show();
    QWidget dialog(nullptr, Qt::Window);
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return dialog.isActiveWindow(); }, scaledMs(20000)));
    attention->follow(&dialog, DialogAttention::Asks::pin);
    clickElsewhere();
    ASSERT_TRUE(waitUntil([&] { return attention->waitingWindow() == &dialog; }, scaledMs(20000)));
    main.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return dialog.isActiveWindow(); }, scaledMs(20000)))
        << "the main window kept the keyboard";
    // Once the dialog is closed, the main window is left alone.
    dialog.hide();
    main.activateWindow();
    pumpFor(300);
    EXPECT_TRUE(main.isActiveWindow());
}

// Signals from anyone but the notification server do nothing; a notice taken back (the dialog
// closed) is closed on the server; the consent dialog's notice speaks the chosen language.
TEST_F(DialogAttentionTest, OnlyTheServerRaisesAndAClosedDialogTakesItsNoticeBack)
{
    LanguageService::shared().setCurrentLanguage(AppLanguage::russian);
    auto dialog = std::make_unique<QWidget>(nullptr, Qt::Window);
    dialog->show();
    dialog->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return dialog->isActiveWindow(); }, scaledMs(20000)));
    attention->follow(dialog.get(), DialogAttention::Asks::consent);
    clickElsewhere();
    ASSERT_TRUE(waitUntil([&] { return server->shown.size() == 1; }, scaledMs(20000)));
    EXPECT_EQ(server->shown.front().summary, "Страница запрашивает ваше разрешение");

    // A program on the bus that is not the server sends the server's signals.
    QDBusConnection stranger = bus->connect(QStringLiteral("stranger"));
    server->choose(server->shown.front().id, QStringLiteral("open"), QStringLiteral("forged"), stranger);
    pumpFor(500);
    EXPECT_TRUE(other.isActiveWindow()) << "another program's signal raised the dialog";
    EXPECT_TRUE(tokens.empty());

    dialog.reset();
    ASSERT_TRUE(waitUntil([&] { return !server->closed.empty(); }, scaledMs(20000)))
        << "the notice outlived its dialog";
    EXPECT_EQ(server->closed.front(), server->shown.front().id);
    EXPECT_TRUE(attention->waitingText().isEmpty());
    EXPECT_FALSE(attention->raise()) << "nothing is open to bring forward";
}

// A tray host that starts after the agent: the item is made again for it, showing what the old
// one showed.
TEST(TrayHostWatch, AHostThatAppearsLaterGetsAnItemMadeForIt)
{
    if (!std::filesystem::exists("/usr/bin/dbus-daemon"))
        GTEST_SKIP() << "needs dbus-daemon for a private session bus";
    PrivateBus bus;
    bus.connect(QStringLiteral("agent"));
    TrayHostWatch hosts(QStringLiteral("agent"));
    StatusBarManager status;
    std::vector<RecordingStatusItem*> items;
    status.setup({ .makeItem =
                       [&items] {
                           auto made = std::make_unique<RecordingStatusItem>();
                           items.push_back(made.get());
                           return made;
                       },
        .trayHosts = &hosts });
    ASSERT_EQ(items.size(), 1u);
    pumpFor(300);
    EXPECT_FALSE(hosts.present());

    QDBusConnection host = bus.connect(QStringLiteral("host"));
    ASSERT_TRUE(host.registerService(QLatin1String(TrayHostWatch::watcherName)));
    ASSERT_TRUE(waitUntil([&] { return items.size() == 2; }, scaledMs(20000)))
        << "no item for the host that came later";
    EXPECT_TRUE(hosts.present());
    EXPECT_EQ(items.back()->menu, status.menu());
    EXPECT_FALSE(items.back()->image.isNull());
    EXPECT_FALSE(items.back()->toolTip.isEmpty());

    // Gone and back (the host restarted): again.
    host.unregisterService(QLatin1String(TrayHostWatch::watcherName));
    ASSERT_TRUE(waitUntil([&] { return !hosts.present(); }, scaledMs(20000)));
    host.registerService(QLatin1String(TrayHostWatch::watcherName));
    ASSERT_TRUE(waitUntil([&] { return items.size() == 3; }, scaledMs(20000)));
}

} // namespace
} // namespace orvo::test
