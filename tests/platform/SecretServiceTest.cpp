// The Secret Service client against a real gnome-keyring on a private session bus: items kept the
// way earlier versions (QtKeychain) kept them are read, replaced and removed, what is written
// keeps that form, and a locked keyring answers by its prompt or by the caller's deadline. The token
// PINs earlier versions kept are removed, a locked keyring's once it is unlocked.
#include "platform/SecretService.h"

#include "core/Constants.h"
#include "platform/KeychainService.h"
#include "support/KeyringSession.h"
#include "support/TestMain.h"
#include "support/TestTime.h"
#include "support/XvfbDisplay.h"

#include <QCoro/QCoroTask>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariantMap>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>

namespace orvo::test
{

// The secret as the protocol carries it, marshalled here on its own so that the test does not
// take the client's word for the form.
struct PlantedSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

QDBusArgument& operator<<(QDBusArgument& argument, const PlantedSecret& secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PlantedSecret& secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

} // namespace orvo::test

Q_DECLARE_METATYPE(orvo::test::PlantedSecret);

namespace orvo::test
{
namespace
{

using Attributes = QMap<QString, QString>;
using ObjectPaths = QList<QDBusObjectPath>;

// A keyring of the test's own, with a display its prompts can show on; the process's session bus
// is that keyring's bus.
class PrivateKeyring : public ::testing::Environment
{
public:
    static inline KeyringSession* keyring = nullptr;
    static inline XvfbDisplay* display = nullptr;

    void SetUp() override
    {
        if (!KeyringSession::available())
            return;
        if (XvfbDisplay::available())
            display_ = std::make_unique<XvfbDisplay>();
        // No display for the keyring's prompter at first: a prompt fails as on a headless login.
        keyring_ = std::make_unique<KeyringSession>(KeyringSession::Keyring::unlocked);
        for (const auto& [name, value] : keyring_->environment())
            ::setenv(name.c_str(), value.c_str(), 1);
        keyring = keyring_.get();
        display = display_.get();
    }
    void TearDown() override
    {
        keyring = nullptr;
        display = nullptr;
        keyring_.reset();
        display_.reset();
    }

private:
    std::unique_ptr<XvfbDisplay> display_;
    std::unique_ptr<KeyringSession> keyring_;
};

// The service's own answers over D-Bus, asked without the client.
class Raw
{
public:
    Raw()
    {
        qDBusRegisterMetaType<PlantedSecret>();
        qDBusRegisterMetaType<Attributes>();
        const QDBusMessage opened = call(root, "org.freedesktop.Secret.Service", "OpenSession",
            { QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString())) });
        session_ = qdbus_cast<QDBusObjectPath>(opened.arguments().value(1));
    }

    // An item in the login collection in the form QtKeychain's libsecret backend gave it.
    void plant(const QString& service, const QString& account, const QString& type, const QByteArray& value)
    {
        const Attributes attributes { { "user", account }, { "server", service }, { "type", type },
            { "xdg:schema", "org.qt.keychain" } };
        const QVariantMap properties { { "org.freedesktop.Secret.Item.Label", service },
            { "org.freedesktop.Secret.Item.Attributes", QVariant::fromValue(attributes) } };
        const PlantedSecret secret { session_, {}, value, "text/plain" };
        call("/org/freedesktop/secrets/collection/login", "org.freedesktop.Secret.Collection", "CreateItem",
            { properties, QVariant::fromValue(secret), false });
    }

    ObjectPaths items(const QString& service, const QString& account)
    {
        const Attributes attributes { { "user", account }, { "server", service } };
        const QDBusMessage found
            = call(root, "org.freedesktop.Secret.Service", "SearchItems", { QVariant::fromValue(attributes) });
        return qdbus_cast<ObjectPaths>(found.arguments().value(0))
            + qdbus_cast<ObjectPaths>(found.arguments().value(1));
    }

    QVariant property(const QDBusObjectPath& item, const QString& name)
    {
        const QDBusMessage got = call(item.path(), "org.freedesktop.DBus.Properties", "Get",
            { QStringLiteral("org.freedesktop.Secret.Item"), name });
        return qdbus_cast<QDBusVariant>(got.arguments().value(0)).variant();
    }

    PlantedSecret secret(const QDBusObjectPath& item)
    {
        const QDBusMessage got
            = call(item.path(), "org.freedesktop.Secret.Item", "GetSecret", { QVariant::fromValue(session_) });
        return qdbus_cast<PlantedSecret>(got.arguments().value(0));
    }

    void lockLogin()
    {
        call(root, "org.freedesktop.Secret.Service", "Lock",
            { QVariant::fromValue(ObjectPaths { QDBusObjectPath("/org/freedesktop/secrets/collection/login") }) });
    }

    // Programs the bus starts from now on (the keyring's prompter) get this environment.
    static void setActivationEnvironment(const QString& name, const QString& value)
    {
        QDBusMessage update = QDBusMessage::createMethodCall(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "UpdateActivationEnvironment");
        update << QVariant::fromValue(QMap<QString, QString> { { name, value } });
        const QDBusMessage reply = QDBusConnection::sessionBus().call(update);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

private:
    static constexpr const char* root = "/org/freedesktop/secrets";

    static QDBusMessage call(
        const QString& path, const QString& interface, const QString& method, const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall("org.freedesktop.secrets", path, interface, method);
        message.setArguments(arguments);
        const QDBusMessage reply = QDBusConnection::sessionBus().call(message, QDBus::Block, scaledMs(10000));
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << method.toStdString() << ": " << reply.errorMessage().toStdString();
        return reply;
    }

    QDBusObjectPath session_;
};

class SecretServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!PrivateKeyring::keyring)
            GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
    }

    static SecretService& secrets() { return SecretService::shared(); }
    static SecretService::Deadline in(std::chrono::milliseconds nominal)
    {
        return std::chrono::steady_clock::now() + scaled(nominal);
    }
};

// What earlier versions stored is read, replaced and removed; what is written now has exactly the
// form they read (a downgrade keeps its key).
TEST_F(SecretServiceTest, ItemsKeepTheFormEarlierVersionsRead)
{
    struct Case {
        const char* name;
        QString type;
        QByteArray stored;
        std::string read;
    };
    const std::string binary("key\0\xff\x01 bytes", 13);
    const Case cases[] = {
        { "binary data, kept base64-encoded", "base64", QByteArray::fromStdString(binary).toBase64(), binary },
        { "text kept as it is", "plaintext", "a PIN's record", "a PIN's record" },
    };
    Raw raw;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString service = QStringLiteral("orvo-form-test");
        const QString account = QString("account-") + c.type;
        raw.plant(service, account, c.type, c.stored);
        const auto planted = secrets().readBlocking(service.toStdString(), account.toStdString());
        EXPECT_EQ(planted.status, SecretService::ok) << planted.message;
        EXPECT_EQ(planted.data, c.read);

        const std::string replacement("new\0data", 8);
        EXPECT_TRUE(secrets().writeBlocking(service.toStdString(), account.toStdString(), replacement).ok());
        const ObjectPaths items = raw.items(service, account);
        ASSERT_EQ(items.size(), 1) << "the item of that name is replaced, whatever its type";
        EXPECT_EQ(qdbus_cast<Attributes>(raw.property(items.first(), "Attributes")),
            (Attributes { { "user", account }, { "server", service }, { "type", "base64" },
                { "xdg:schema", "org.qt.keychain" } }));
        EXPECT_EQ(raw.property(items.first(), "Label").toString(), service);
        const PlantedSecret kept = raw.secret(items.first());
        EXPECT_EQ(kept.value, QByteArray::fromStdString(replacement).toBase64());
        EXPECT_EQ(kept.contentType, "text/plain");
        EXPECT_TRUE(kept.parameters.isEmpty());
        EXPECT_EQ(secrets().readBlocking(service.toStdString(), account.toStdString()).data, replacement);

        EXPECT_TRUE(secrets().removeBlocking(service.toStdString(), account.toStdString()).ok());
        EXPECT_TRUE(raw.items(service, account).isEmpty());
        EXPECT_EQ(
            secrets().readBlocking(service.toStdString(), account.toStdString()).status, SecretService::entryNotFound);
        EXPECT_TRUE(secrets().removeBlocking(service.toStdString(), account.toStdString()).ok())
            << "nothing to remove is no failure";
    }
}

// A locked keyring answers as before when its prompt cannot show (no display), a read waits on the
// prompt a person answers, and one nobody answers ends at the caller's deadline without holding up
// the worker: once a new daemon has unlocked the keyring, the item is read through a new session.
TEST_F(SecretServiceTest, ALockedKeyringAnswersByItsPromptOrByTheDeadline)
{
    if (!PrivateKeyring::display)
        GTEST_SKIP() << "Xvfb is not installed: the keyring's prompt cannot show";
    const std::string service = "orvo-locked-test";
    const std::string account = "kept";
    ASSERT_TRUE(secrets().writeBlocking(service, account, "kept before").ok());
    ASSERT_EQ(secrets().readBlocking(service, account).data, "kept before");
    Raw raw;
    raw.lockLogin();
    const auto lookup = secrets().lookUpBlocking(service, account);
    EXPECT_TRUE(lookup.lockedMatch);
    EXPECT_EQ(lookup.defaultCollection, SecretService::Lookup::Collection::locked);

    struct Case {
        const char* name;
        std::function<SecretService::Result(SecretService::Deadline)> call;
        int dismissed; // the answer when the prompt cannot show
    };
    const Case cases[] = {
        { "read", [&](auto deadline) { return secrets().readBlocking(service, account, deadline); },
            SecretService::entryNotFound },
        { "write", [&](auto deadline) { return secrets().writeBlocking(service, "other", "x", deadline); },
            SecretService::accessDenied },
        { "remove", [&](auto deadline) { return secrets().removeBlocking(service, account, deadline); },
            SecretService::accessDenied },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = c.call(in(std::chrono::seconds(30)));
        EXPECT_EQ(answer.status, c.dismissed) << answer.message;
    }

    // Now the prompt shows. A person types the keyring's password into it: the read goes on.
    Raw::setActivationEnvironment("DISPLAY", QString::fromStdString(PrivateKeyring::display->name()));
    auto reading = std::async(
        std::launch::async, [&] { return secrets().readBlocking(service, account, in(std::chrono::seconds(60))); });
    const XvfbDisplay& display = *PrivateKeyring::display;
    const auto prompt = display.waitForWindow("[Kk]eyring|[Uu]nlock", std::chrono::seconds(30));
    EXPECT_TRUE(prompt) << display.xdotool({ "search", "--onlyvisible", "--name", "." }).out;
    if (prompt) {
        display.xdotool({ "windowfocus", "--sync", *prompt });
        display.xdotool({ "type", "--delay", "40", KeyringSession::password });
        display.xdotool({ "key", "Return" });
    }
    const auto unlocked = reading.get();
    EXPECT_EQ(unlocked.status, SecretService::ok) << unlocked.message;
    EXPECT_EQ(unlocked.data, "kept before");
    raw.lockLogin();

    // The prompt shows again, and nobody answers it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = c.call(in(std::chrono::seconds(1)));
        EXPECT_EQ(answer.status, SecretService::notAnswered) << answer.message;
    }
    // The prompts left open hold nothing up: a job that needs no prompt is answered.
    EXPECT_EQ(
        secrets().readBlocking(service, "missing", in(std::chrono::seconds(10))).status, SecretService::entryNotFound);

    PrivateKeyring::keyring->unlock();
    const auto read = secrets().readBlocking(service, account, in(std::chrono::seconds(30)));
    EXPECT_EQ(read.status, SecretService::ok) << read.message;
    EXPECT_EQ(read.data, "kept before");
    EXPECT_TRUE(secrets().removeBlocking(service, account, in(std::chrono::seconds(30))).ok());
}

// The token PINs earlier versions kept, in a locked keyring: their removal at start shows no
// prompt and holds nothing up, leaving them; once the keyring is unlocked, the next start's takes
// them, and the agent's other items stay.
TEST_F(SecretServiceTest, EarlierPINsInALockedKeyringGoOnceItIsUnlocked)
{
    const QString service = QString::fromUtf8(Constants::Keychain::serviceName.data());
    const QString pin = QStringLiteral("pin_token_locked");
    const QString key = QStringLiteral("installation_key_locked");
    Raw raw;
    raw.plant(service, pin, "plaintext", R"({"pin":"48151623","serialNumber":"SN-1"})");
    raw.plant(service, key, "base64", QByteArray("key").toBase64());
    raw.lockLogin();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(QCoro::waitFor(KeychainService::shared().removeEarlierPINs(scaled(std::chrono::seconds(20)))), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, scaled(std::chrono::seconds(5)))
        << "it waited on the keyring";
    EXPECT_EQ(raw.items(service, pin).size(), 1) << "a locked keyring is not unlocked for it";

    PrivateKeyring::keyring->unlock();
    EXPECT_EQ(QCoro::waitFor(KeychainService::shared().removeEarlierPINs()), 1u);
    EXPECT_TRUE(raw.items(service, pin).isEmpty());
    EXPECT_EQ(raw.items(service, key).size(), 1) << "the installation key stays";
    EXPECT_TRUE(secrets().removeBlocking(service.toStdString(), key.toStdString(), in(std::chrono::seconds(30))).ok());
}

} // namespace

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .environments = { newEnvironment<PrivateKeyring> },
});

} // namespace orvo::test
