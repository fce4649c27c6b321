// The Secret Service's D-Bus protocol (org.freedesktop.Secret.*), spoken from one thread.
#include "platform/SecretServiceClient.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <chrono>
#include <climits>
#include <openssl/crypto.h>

namespace orvo::secretdbus
{

// A secret as the protocol carries it: (oayays).
struct Secret {
    // The session path the value is encoded for; secretOf and createItem fill it from
    // Job::session(), so the value travels under the session this client opened.
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

// Writes the four fields as one D-Bus structure in (oayays) order; operator>> must read them in
// the same order, or a GetSecret reply would land in the wrong fields.
QDBusArgument& operator<<(QDBusArgument& argument, const Secret& secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Secret& secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

} // namespace orvo::secretdbus

// Lets Secret travel inside a QVariant, which QVariant::fromValue in createItem and qdbus_cast in
// secretOf need; registerTypes adds the D-Bus marshalling on top of this.
Q_DECLARE_METATYPE(orvo::secretdbus::Secret);

namespace orvo
{

namespace
{

using ItemAttributes = QMap<QString, QString>;
using ObjectPaths = QList<QDBusObjectPath>;
using Deadline = SecretService::Deadline;

// Every method call is sent to this bus name, and SecretPromptWait watches the same name for
// unregistration.
const QString serviceName = QStringLiteral("org.freedesktop.secrets");
const QString servicePath = QStringLiteral("/org/freedesktop/secrets");
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* itemInterface = "org.freedesktop.Secret.Item";
constexpr const char* promptInterface = "org.freedesktop.Secret.Prompt";

// A step that failed: the operation's answer.
struct Failure {
    // One of SecretService's status codes; attempt copies it, with the message, into the Result.
    int status;
    std::string message;
};

// The service does not know the session we opened: a keyring daemon replaced meanwhile.
struct SessionLost {
};

// Returned by value so that timeoutFor and prompt can throw it while failureOf can return it.
Failure tooLate()
{
    return { SecretService::notAnswered, "the keychain did not answer in time" };
}

void registerTypes()
{
    // A function-local static runs the lambda once per process, also across threads. attempt calls
    // this before every job, so marshalling and qdbus_cast know both types before the first call.
    [[maybe_unused]] static const bool registered = [] {
        qDBusRegisterMetaType<secretdbus::Secret>();
        qDBusRegisterMetaType<ItemAttributes>();
        return true;
    }();
}

// Milliseconds left for one call; without a deadline, D-Bus's own timeout.
int timeoutFor(std::optional<Deadline> deadline)
{
    // -1 makes QDBusConnection::call use its default timeout.
    if (!deadline)
        return -1;
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    // A deadline already passed throws before any message is sent, so a job stops at its first
    // call after expiry.
    if (left <= 0)
        throw tooLate();
    // Calls take an int: for example 3,000,000,000 ms left becomes INT_MAX (2147483647).
    return int(std::min<long long>(left, INT_MAX));
}

Failure failureOf(const QDBusMessage& reply, std::optional<Deadline> deadline)
{
    // The message keeps both parts as "name: text", whatever status is chosen below.
    const QString name = reply.errorName();
    const std::string message = name.toStdString() + ": " + reply.errorMessage().toStdString();
    const auto is = [&name](QDBusError::ErrorType type) { return name == QDBusError::errorString(type); };
    // A service or bus that is not there at all maps to noBackendAvailable, not to a plain error.
    if (is(QDBusError::ServiceUnknown) || is(QDBusError::NoServer) || is(QDBusError::Disconnected)
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return { SecretService::noBackendAvailable, message };
    // A timeout is reported as tooLate only when the job's own deadline has also passed. With no
    // deadline, D-Bus's default timeout expiring gives otherError.
    if (is(QDBusError::NoReply) || is(QDBusError::Timeout) || is(QDBusError::TimedOut))
        return deadline && std::chrono::steady_clock::now() >= *deadline
            ? tooLate()
            : Failure { SecretService::otherError, message };
    if (name == QLatin1String("org.freedesktop.Secret.Error.IsLocked"))
        return { SecretService::accessDenied, message };
    if (name == QLatin1String("org.freedesktop.Secret.Error.NoSuchObject") || is(QDBusError::UnknownObject))
        return { SecretService::entryNotFound, message };
    return { SecretService::otherError, message };
}

// Reads one reply argument as T. A reply with too few arguments becomes a Failure naming the
// signature actually received, instead of an out-of-range access.
template <typename T> T argument(const QDBusMessage& reply, int index)
{
    if (reply.arguments().size() <= index)
        throw Failure { SecretService::otherError, "the Secret Service answered " + reply.signature().toStdString() };
    return qdbus_cast<T>(reply.arguments().at(index));
}

// "/" stands for no object (no prompt, nothing created).
bool isObject(const QDBusObjectPath& path)
{
    // An empty path is treated like "/", so a reply that left the field unset also counts as no
    // object.
    return !path.path().isEmpty() && path.path() != QLatin1String("/");
}

// The attributes an item is found by.
ItemAttributes searchAttributes(const QString& service, const QString& account)
{
    // Only these two attributes are searched on, so items stored with any "type" value match.
    return { { QStringLiteral("user"), account }, { QStringLiteral("server"), service } };
}

} // namespace

// One operation's steps, each a call bounded by the deadline.
struct SecretServiceClient::Job {
    // A reference, so session() writes the opened session back to the client and later jobs reuse
    // it.
    SecretServiceClient& client;
    // Shared by every call of this job; each call gets only the time still left.
    std::optional<Deadline> deadline;

    // SearchItems's two lists: items already unlocked, and items in locked collections.
    struct Found {
        ObjectPaths unlocked;
        ObjectPaths locked;
    };

    // Each call fetches the session bus again and blocks for the time left. A NoSession error
    // becomes SessionLost so that attempt can reopen the session. Any other error is thrown as a
    // Failure from failureOf.
    QDBusMessage call(const QString& path, const char* interface, const char* method, const QVariantList& arguments)
    {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            throw Failure { SecretService::noBackendAvailable, "no session bus" };
        QDBusMessage message
            = QDBusMessage::createMethodCall(serviceName, path, QLatin1String(interface), QLatin1String(method));
        message.setArguments(arguments);
        // QDBus::Block waits for the reply without running the thread's event loop.
        const QDBusMessage reply = bus.call(message, QDBus::Block, timeoutFor(deadline));
        if (reply.type() == QDBusMessage::ReplyMessage)
            return reply;
        if (reply.errorName() == QLatin1String("org.freedesktop.Secret.Error.NoSession"))
            throw SessionLost {};
        throw failureOf(reply, deadline);
    }

    QDBusObjectPath session()
    {
        // Opens the session only once per client. The "plain" algorithm takes an empty input, and
        // the reply's second argument is the session path. attempt clears it on SessionLost, which
        // forces a new OpenSession.
        if (client.session_.path().isEmpty()) {
            const QDBusMessage opened = call(servicePath, serviceInterface, "OpenSession",
                { QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString())) });
            client.session_ = argument<QDBusObjectPath>(opened, 1);
        }
        return client.session_;
    }

    Found search(const ItemAttributes& attributes)
    {
        const QDBusMessage found
            = call(servicePath, serviceInterface, "SearchItems", { QVariant::fromValue(attributes) });
        return { argument<ObjectPaths>(found, 0), argument<ObjectPaths>(found, 1) };
    }

    // Asks the user through the service's prompt. One not answered by the deadline is left to the
    // user (what they answer still unlocks the keyring for the next job): taking it away with
    // Dismiss makes gnome-keyring 42 abort while it unlocks, and with it the user's keyring.
    QDBusVariant prompt(const QDBusObjectPath& path, const Failure& dismissed)
    {
        // Constructed before the Prompt call, so its Completed signal is already being listened
        // for.
        SecretPromptWait wait(path.path());
        // The empty string is the window id argument of Prompt.
        call(path.path(), promptInterface, "Prompt", { QString() });
        switch (wait.wait(deadline)) {
        case SecretPromptWait::Outcome::completed:
            return wait.result();
        case SecretPromptWait::Outcome::dismissed:
            throw dismissed;
        case SecretPromptWait::Outcome::serviceGone:
            throw Failure { SecretService::noBackendAvailable, "the Secret Service left while it asked the user" };
        case SecretPromptWait::Outcome::deadline:
            break;
        }
        // Only the deadline case gets here, since every other outcome returns or throws inside the
        // switch.
        throw tooLate();
    }

    void unlock(const ObjectPaths& objects, const Failure& dismissed)
    {
        // Unlock answers (unlocked objects, prompt). Only a real prompt path is shown to the user;
        // its dismissal throws the caller's Failure.
        const QDBusMessage reply = call(servicePath, serviceInterface, "Unlock", { QVariant::fromValue(objects) });
        if (const auto prompted = argument<QDBusObjectPath>(reply, 1); isObject(prompted))
            prompt(prompted, dismissed);
    }

    // The items found, those of locked collections unlocked first (which may prompt).
    ObjectPaths unlockedItems(const ItemAttributes& attributes, const Failure& dismissed)
    {
        const Found found = search(attributes);
        // Returns the unlocked matches when there are any, or when nothing is locked (an empty
        // list then means not found). Only when every match is locked does it unlock and search
        // again for the paths now unlocked.
        if (!found.unlocked.isEmpty() || found.locked.isEmpty())
            return found.unlocked;
        unlock(found.locked, dismissed);
        return search(attributes).unlocked;
    }

    // The default collection, made when there is none (the service asks the user for its password).
    QDBusObjectPath defaultCollection(const Failure& dismissed)
    {
        // The "default" alias answers "/" when no default collection exists, which leads to
        // creating one.
        const QDBusMessage aliased = call(servicePath, serviceInterface, "ReadAlias", { QStringLiteral("default") });
        if (const auto collection = argument<QDBusObjectPath>(aliased, 0); isObject(collection))
            return collection;
        const QVariantMap properties { { QStringLiteral("org.freedesktop.Secret.Collection.Label"),
            QStringLiteral("Login") } };
        const QDBusMessage made
            = call(servicePath, serviceInterface, "CreateCollection", { properties, QStringLiteral("default") });
        auto collection = argument<QDBusObjectPath>(made, 0);
        // CreateCollection answers (collection, prompt). When the collection is "/" and a prompt
        // is given, the new path comes back as the prompt's result.
        if (const auto prompted = argument<QDBusObjectPath>(made, 1); !isObject(collection) && isObject(prompted))
            collection = qdbus_cast<QDBusObjectPath>(prompt(prompted, dismissed).variant());
        if (!isObject(collection))
            throw Failure { SecretService::otherError, "the Secret Service made no default collection" };
        return collection;
    }

    QByteArray secretOf(const QDBusObjectPath& item)
    {
        // The value is used exactly as returned, since the session was opened with the plain
        // algorithm.
        const QDBusMessage reply = call(item.path(), itemInterface, "GetSecret", { QVariant::fromValue(session()) });
        return argument<secretdbus::Secret>(reply, 0).value;
    }

    ItemAttributes attributesOf(const QDBusObjectPath& item)
    {
        const QDBusMessage reply = call(item.path(), "org.freedesktop.DBus.Properties", "Get",
            { QLatin1String(itemInterface), QStringLiteral("Attributes") });
        // Properties.Get wraps the a{ss} map in a variant, which is unwrapped before the map is
        // cast.
        return qdbus_cast<ItemAttributes>(argument<QDBusVariant>(reply, 0).variant());
    }

    // The item made (or replaced: the one with the same attributes).
    QDBusObjectPath createItem(const QDBusObjectPath& collection, const QString& label,
        const ItemAttributes& attributes, const QByteArray& value, const Failure& dismissed)
    {
        const QVariantMap properties { { QStringLiteral("org.freedesktop.Secret.Item.Label"), label },
            { QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributes) } };
        // Parameters stay empty, as the plain session has none.
        const secretdbus::Secret secret { session(), {}, value, QLatin1String(SecretItemForm::contentType) };
        const QDBusMessage reply = call(
            collection.path(), collectionInterface, "CreateItem", { properties, QVariant::fromValue(secret), true });
        const auto item = argument<QDBusObjectPath>(reply, 0);
        if (const auto prompted = argument<QDBusObjectPath>(reply, 1); !isObject(item) && isObject(prompted))
            return qdbus_cast<QDBusObjectPath>(prompt(prompted, dismissed).variant());
        return item;
    }

    void deleteItem(const QDBusObjectPath& item, const Failure& dismissed)
    {
        // Delete answers only a prompt path, which is "/" when none is needed.
        const QDBusMessage reply = call(item.path(), itemInterface, "Delete", {});
        if (const auto prompted = argument<QDBusObjectPath>(reply, 0); isObject(prompted))
            prompt(prompted, dismissed);
    }
};

template <typename Step> SecretService::Result SecretServiceClient::attempt(std::optional<Deadline> deadline, Step step)
{
    registerTypes();
    // The loop runs at most twice: retried is false on the first pass and true on the second.
    for (bool retried = false;; retried = true) {
        try {
            // A fresh Job each pass. After session_ has been cleared, session() opens a new
            // session.
            Job job { *this, deadline };
            return step(job);
        } catch (const SessionLost&) {
            // Opened with a daemon that has since been replaced: a new session, once.
            session_ = {};
            if (retried)
                return { SecretService::otherError, {}, "the Secret Service does not know the session it opened" };
        } catch (const Failure& failure) {
            // A Failure becomes the result. Exceptions of any other type propagate to the caller.
            return { failure.status, {}, failure.message };
        }
    }
}

SecretService::Result SecretServiceClient::read(
    const QString& service, const QString& account, std::optional<Deadline> deadline)
{
    return attempt(deadline, [&](Job& job) -> Result {
        // As before: an unlock prompt dismissed reads as "not found".
        const ObjectPaths items = job.unlockedItems(
            searchAttributes(service, account), { SecretService::entryNotFound, "the keyring stayed locked" });
        if (items.isEmpty())
            return { SecretService::entryNotFound, {}, "Entry not found" };
        // Only the first item found is read. Its "type" attribute decides whether the stored text
        // is decoded from base64.
        const bool encoded = job.attributesOf(items.first()).value(QStringLiteral("type")) == QLatin1String("base64");
        QByteArray value = job.secretOf(items.first());
        Result result;
        if (!encoded) {
            result.data.assign(value.constData(), std::size_t(value.size()));
        } else if (auto decoded = QByteArray::fromBase64Encoding(value, QByteArray::AbortOnBase64DecodingErrors)) {
            result.data.assign(decoded.decoded.constData(), std::size_t(decoded.decoded.size()));
            // Overwrites the decoded copy before it is destroyed; result.data holds its own copy.
            OPENSSL_cleanse(decoded.decoded.data(), std::size_t(decoded.decoded.size()));
        } else {
            result = { SecretService::otherError, {}, "the item's data is not base64" };
        }
        // Runs on every branch, so the raw value is wiped whether it was decoded or not.
        OPENSSL_cleanse(value.data(), std::size_t(value.size()));
        return result;
    });
}

SecretService::Result SecretServiceClient::write(
    const QString& service, const QString& account, const QByteArray& data, std::optional<Deadline> deadline)
{
    return attempt(deadline, [&](Job& job) -> Result {
        const Failure locked { SecretService::accessDenied, "Cannot create an item in a locked collection" };
        const QDBusObjectPath collection = job.defaultCollection(locked);
        // Unlocks the collection even when it is already unlocked; the service then answers with
        // no prompt.
        job.unlock({ collection }, locked);
        ItemAttributes attributes = searchAttributes(service, account);
        // "type" and "xdg:schema" are added only to the stored attributes. The search in the loop
        // below uses user and server alone, so it also finds plaintext items.
        attributes.insert(QStringLiteral("type"), QStringLiteral("base64"));
        attributes.insert(QStringLiteral("xdg:schema"), QLatin1String(SecretItemForm::schema));
        QByteArray value = data.toBase64();
        QDBusObjectPath created;
        try {
            created = job.createItem(collection, service, attributes, value, locked);
        } catch (...) {
            OPENSSL_cleanse(value.data(), std::size_t(value.size()));
            throw;
        }
        OPENSSL_cleanse(value.data(), std::size_t(value.size()));
        // Replacing matches every attribute: an item of that name stored as plain text stays
        // beside the new one, and a read could find it first.
        if (isObject(created))
            for (const QDBusObjectPath& other : job.search(searchAttributes(service, account)).unlocked)
                if (other != created)
                    job.deleteItem(other, locked);
        return {};
    });
}

SecretService::Result SecretServiceClient::remove(
    const QString& service, const QString& account, std::optional<Deadline> deadline)
{
    return attempt(deadline, [&](Job& job) -> Result {
        const Failure locked { SecretService::accessDenied, "the item's collection stayed locked" };
        // Every item of that name goes, of either type and in any collection; none is no failure.
        const ItemAttributes attributes = searchAttributes(service, account);
        // Unlocks, and searches again, only when some matches sit in locked collections. An
        // unlocked-only case costs a single search.
        Job::Found found = job.search(attributes);
        if (!found.locked.isEmpty()) {
            job.unlock(found.locked, locked);
            found = job.search(attributes);
        }
        for (const QDBusObjectPath& item : found.unlocked)
            job.deleteItem(item, locked);
        return {};
    });
}

SecretService::Result SecretServiceClient::removeUnlockedByPrefix(
    const QString& service, const QString& accountPrefix, std::optional<Deadline> deadline)
{
    return attempt(deadline, [&](Job& job) -> Result {
        const Failure locked { SecretService::accessDenied, "the item's collection is locked" };
        std::size_t removed = 0;
        // Searches by server alone and filters by account here, because SearchItems matches whole
        // attribute values, not prefixes.
        for (const QDBusObjectPath& item : job.search({ { QStringLiteral("server"), service } }).unlocked) {
            // QString::startsWith with an empty prefix is true, so an empty accountPrefix removes
            // every unlocked item of the service.
            if (job.attributesOf(item).value(QStringLiteral("user")).startsWith(accountPrefix)) {
                job.deleteItem(item, locked);
                ++removed;
            }
        }
        // The count goes in the data as text: for example, two deletions give "2".
        return { SecretService::ok, std::to_string(removed), {} };
    });
}

SecretPromptWait::SecretPromptWait(const QString& prompt)
    : prompt_(prompt)
{
    // Connected before the prompt is shown: its answer cannot come before we listen.
    connected_ = QDBusConnection::sessionBus().connect(serviceName, prompt_, QLatin1String(promptInterface),
        QStringLiteral("Completed"), this, SLOT(completed(bool, QDBusVariant)));
    // Parented to this object, so it is deleted with it and stops reporting after the wait ends.
    auto* watcher = new QDBusServiceWatcher(
        serviceName, QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { end(Outcome::serviceGone); });
}

// Disconnects only what the constructor actually connected.
SecretPromptWait::~SecretPromptWait()
{
    if (connected_)
        QDBusConnection::sessionBus().disconnect(serviceName, prompt_, QLatin1String(promptInterface),
            QStringLiteral("Completed"), this, SLOT(completed(bool, QDBusVariant)));
}

SecretPromptWait::Outcome SecretPromptWait::wait(std::optional<SecretService::Deadline> deadline)
{
    // Without the Completed connection no answer could ever arrive, so the wait ends at once as
    // serviceGone.
    if (!connected_)
        return Outcome::serviceGone;
    QEventLoop loop;
    QTimer timer;
    // The timer exists only with a deadline. A deadline already past gives a start of 0, which
    // fires as soon as the loop runs.
    if (deadline) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
                  .count();
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] { end(Outcome::deadline); });
        timer.start(int(std::clamp<long long>(left, 0, INT_MAX)));
    }
    // The outcome may already be set before the loop starts, for example by the service leaving;
    // the loop is then skipped.
    if (!outcome_) {
        // loop_ points at the loop only while it runs, so end quits it and never touches it after
        // it is gone.
        loop_ = &loop;
        loop.exec();
        loop_ = nullptr;
    }
    return *outcome_;
}

void SecretPromptWait::completed(bool dismissed, const QDBusVariant& result)
{
    // Stored before end, so result() holds the prompt's answer by the time wait returns completed.
    result_ = result;
    end(dismissed ? Outcome::dismissed : Outcome::completed);
}

void SecretPromptWait::end(Outcome outcome)
{
    // The first outcome wins. For example, a deadline firing after Completed still leaves
    // completed.
    if (!outcome_)
        outcome_ = outcome;
    if (loop_)
        loop_->quit();
}

} // namespace orvo
