/*
 * Sends every Secret Service read, write and removal through one private worker thread that owns
 * the client. Callers either await a future or wait, bounded by a deadline. Each job is a lambda
 * over the client, queued onto the worker's event loop and run one at a time. Its completion
 * callback fills a promise or wakes the waiting thread. presence and lookUpBlocking instead query
 * the session bus directly on the calling thread.
 */
#include "platform/SecretService.h"

#include "platform/SecretServiceClient.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFuture>
#include <QPromise>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace orvo
{

namespace
{

// One read, write or removal, made on the worker thread with its client.
using Operation = std::function<SecretService::Result(SecretServiceClient&, std::optional<SecretService::Deadline>)>;

} // namespace

class SecretService::Worker
{
public:
    using Done = std::function<void(Result)>;

    // The thread is started first and the context object is moved onto it. Calls invoked on
    // context_ then run in the worker thread's loop.
    Worker()
    {
        thread_.setObjectName("orvo-secret-service");
        thread_.start();
        context_ = std::make_unique<QObject>();
        context_->moveToThread(&thread_);
    }

    // Starts a job on the worker thread; the future holds its result when it ends.
    QFuture<Result> start(Operation operation)
    {
        auto promise = std::make_shared<QPromise<Result>>();
        QFuture<Result> future = promise->future();
        // The promise is started before it is queued, so the returned future counts as running.
        // The shared_ptr captured by the callback keeps the promise alive until the job ends.
        promise->start();
        enqueue({ std::move(operation), {}, [promise](Result result) {
                     promise->addResult(std::move(result));
                     promise->finish();
                 } });
        return future;
    }

    // The job's result, waited for here until the deadline at most.
    Result wait(Operation operation, std::optional<Deadline> deadline)
    {
        struct Shared {
            std::mutex mutex;
            std::condition_variable ended;
            std::optional<Result> result;
        };
        // The state is shared: a waiter that times out returns and drops its reference, while the
        // callback still holds one, so a late result writes into live memory.
        auto shared = std::make_shared<Shared>();
        enqueue({ std::move(operation), deadline, [shared](Result result) {
                     std::lock_guard lock(shared->mutex);
                     shared->result = std::move(result);
                     shared->ended.notify_all();
                 } });
        std::unique_lock lock(shared->mutex);
        const auto answered = [&] { return shared->result.has_value(); };
        // Without a deadline this waits for as long as the job takes, prompts included. With one,
        // a timeout answers notAnswered while the job stays queued; runQueued then drops it if it
        // had not started.
        if (!deadline)
            shared->ended.wait(lock, answered);
        else if (!shared->ended.wait_until(lock, *deadline, answered))
            return notAnsweredInTime();
        return std::move(*shared->result);
    }

private:
    struct Queued {
        Operation operation;
        std::optional<Deadline> deadline;
        Done done;
    };

    static Result notAnsweredInTime() { return { notAnswered, {}, "the keychain did not answer in time" }; }

    void enqueue(Queued queued)
    {
        // The functor targets an object that lives on the worker thread, so it is queued there.
        // The job and its callback run on that thread, not the caller's.
        QMetaObject::invokeMethod(context_.get(), [this, queued = std::move(queued)] {
            queue_.push_back(queued);
            runQueued();
        });
    }

    // On the worker thread, one job at a time: a job waiting on a prompt runs the thread's event
    // loop, which brings the next jobs here while it waits; they wait their turn.
    void runQueued()
    {
        // An operation waiting on a prompt spins this thread's loop, which can run another enqueue
        // lambda and re-enter here. The guard makes that call only append, and the outer while
        // picks the job up.
        if (running_)
            return;
        running_ = true;
        while (!queue_.empty()) {
            // The job is taken out of the queue before it runs, so jobs appended meanwhile do not
            // disturb it.
            Queued next = std::move(queue_.front());
            queue_.pop_front();
            // Queued behind a job that waited on the keyring: nobody waits for this one now.
            if (next.deadline && std::chrono::steady_clock::now() >= *next.deadline)
                next.done(notAnsweredInTime());
            else
                next.done(next.operation(client_, next.deadline));
        }
        running_ = false;
    }

    QThread thread_;
    std::unique_ptr<QObject> context_;
    SecretServiceClient client_;
    std::deque<Queued> queue_;
    bool running_ = false;
};

namespace
{

// Converts with an explicit length, so the view need not be NUL-terminated.
QString text(std::string_view value)
{
    return QString::fromUtf8(value.data(), qsizetype(value.size()));
}

Operation readJob(std::string_view service, std::string_view account)
{
    // The service and account are copied into QStrings inside the job, so the string_view
    // arguments only need to live until the job is built.
    return [s = text(service), a = text(account)](
               SecretServiceClient& client, auto deadline) { return client.read(s, a, deadline); };
}

Operation writeJob(std::string_view service, std::string_view account, std::string_view data)
{
    // The secret bytes are copied into the job in the same way.
    return [s = text(service), a = text(account), bytes = QByteArray(data.data(), qsizetype(data.size()))](
               SecretServiceClient& client, auto deadline) { return client.write(s, a, bytes, deadline); };
}

Operation removeJob(std::string_view service, std::string_view account)
{
    return [s = text(service), a = text(account)](
               SecretServiceClient& client, auto deadline) { return client.remove(s, a, deadline); };
}

// While the main thread runs its event loop, dialogs and timers depend on it: it never waits for
// the keyring then. Before the loop starts (the composition root opening its stores) nothing else
// runs on it yet.
void refuseOnMainThread()
{
    const QCoreApplication* application = QCoreApplication::instance();
    // loopLevel is 0 before exec runs, so waiting on the main thread is allowed only during
    // startup.
    if (application && QThread::currentThread() == application->thread() && QThread::currentThread()->loopLevel() > 0)
        throw std::logic_error("The main thread never waits for the keyring: await SecretService instead");
}

} // namespace

SecretService::SecretService()
    : worker_(new Worker)
{
}

SecretService& SecretService::shared()
{
    // Created on first use and never destroyed, so its worker thread serves until the process
    // ends.
    static SecretService* instance = new SecretService;
    return *instance;
}

QCoro::Task<SecretService::Result> SecretService::read(std::string service, std::string account)
{
    // The parameters are taken by value, which keeps them valid across the suspension at co_await.
    QFuture<Result> job = worker_->start(readJob(service, account));
    co_return co_await job;
}

QCoro::Task<SecretService::Result> SecretService::write(std::string service, std::string account, std::string data)
{
    QFuture<Result> job = worker_->start(writeJob(service, account, data));
    co_return co_await job;
}

QCoro::Task<SecretService::Result> SecretService::remove(std::string service, std::string account)
{
    QFuture<Result> job = worker_->start(removeJob(service, account));
    co_return co_await job;
}

QCoro::Task<SecretService::Result> SecretService::removeUnlockedByPrefix(
    std::string service, std::string accountPrefix, std::chrono::milliseconds wait)
{
    // The deadline goes to the client, not to the queue: the queue deadline stays empty, so this
    // job is never dropped for waiting its turn. The client receives the time that is left.
    const Deadline deadline = std::chrono::steady_clock::now() + wait;
    QFuture<Result> job
        = worker_->start([s = text(service), a = text(accountPrefix), deadline](SecretServiceClient& client, auto) {
              return client.removeUnlockedByPrefix(s, a, deadline);
          });
    co_return co_await job;
}

SecretService::Result SecretService::readBlocking(
    std::string_view service, std::string_view account, std::optional<Deadline> deadline)
{
    // The check comes before queuing, so nothing is queued when it throws.
    refuseOnMainThread();
    return worker_->wait(readJob(service, account), deadline);
}

SecretService::Result SecretService::writeBlocking(
    std::string_view service, std::string_view account, std::string_view data, std::optional<Deadline> deadline)
{
    refuseOnMainThread();
    return worker_->wait(writeJob(service, account, data), deadline);
}

SecretService::Result SecretService::removeBlocking(
    std::string_view service, std::string_view account, std::optional<Deadline> deadline)
{
    refuseOnMainThread();
    return worker_->wait(removeJob(service, account), deadline);
}

SecretService::Presence SecretService::presence()
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return Presence::absent;
    const QString name = QStringLiteral("org.freedesktop.secrets");
    // A running service answers present. Otherwise the service counts as present if the bus could
    // start it on demand.
    const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(name);
    if (registered.isValid() && registered.value())
        return Presence::present;
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    if (activatable.isValid() && activatable.value().contains(name))
        return Presence::present;
    // absent needs both queries answered. If the registration query is answered false but the
    // activatable list times out, the answer is unknown.
    return registered.isValid() && activatable.isValid() ? Presence::absent : Presence::unknown;
}

SecretService::Lookup SecretService::lookUpBlocking(
    std::string_view service, std::string_view account, std::optional<Deadline> deadline)
{
    refuseOnMainThread();
    // Milliseconds left for one call; none when the deadline has passed.
    const auto timeout = [&deadline]() -> int {
        // Without a deadline, each of the three calls gets its own ten seconds. With one, the time
        // left is recomputed before each call, so all three share it.
        if (!deadline)
            return 10000;
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
                  .count();
        return left > 0 ? int(left) : 0;
    };
    const auto call = [&](QDBusConnection& bus, const QDBusMessage& message) {
        const int wait = timeout();
        // With no time left, a Timeout error is made up locally and nothing is sent.
        return wait > 0 ? bus.call(message, QDBus::Block, wait)
                        : QDBusMessage::createError(QDBusError::Timeout, QStringLiteral("no time left"));
    };
    Lookup lookup;
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        lookup.message = "no session bus";
        return lookup;
    }
    const QString name = QStringLiteral("org.freedesktop.secrets");
    const QString root = QStringLiteral("/org/freedesktop/secrets");
    // Registered once per process; it lets the attribute map be marshalled as a{ss}.
    [[maybe_unused]] static const auto registered = qDBusRegisterMetaType<QMap<QString, QString>>();
    // The attributes every item is found by (SecretItemForm).
    QMap<QString, QString> attributes;
    attributes.insert(QStringLiteral("user"), text(account));
    attributes.insert(QStringLiteral("server"), text(service));
    QDBusMessage search = QDBusMessage::createMethodCall(
        name, root, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributes);
    // SearchItems answers two path lists: first the items in unlocked collections, then those in
    // locked ones.
    const QDBusMessage found = call(bus, search);
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 2) {
        lookup.message = found.errorMessage().toStdString();
        return lookup;
    }
    const auto paths = [](const QVariant& value) { return qdbus_cast<QList<QDBusObjectPath>>(value); };
    lookup.unlockedMatch = !paths(found.arguments().at(0)).isEmpty();
    lookup.lockedMatch = !paths(found.arguments().at(1)).isEmpty();

    QDBusMessage alias = QDBusMessage::createMethodCall(
        name, root, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"));
    // ReadAlias answers the default collection's path, or "/" when there is none.
    alias << QStringLiteral("default");
    const QDBusMessage aliased = call(bus, alias);
    if (aliased.type() != QDBusMessage::ReplyMessage || aliased.arguments().size() != 1) {
        lookup.message = aliased.errorMessage().toStdString();
        return lookup;
    }
    const QString collection = qdbus_cast<QDBusObjectPath>(aliased.arguments().at(0)).path();
    // With no default collection the service has still answered, and defaultCollection stays
    // missing.
    if (collection.isEmpty() || collection == QStringLiteral("/")) {
        lookup.answered = true;
        return lookup;
    }
    QDBusMessage property = QDBusMessage::createMethodCall(
        name, collection, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    // Properties.Get wraps the value in a variant, which is unwrapped to a bool below.
    property << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage locked = call(bus, property);
    if (locked.type() != QDBusMessage::ReplyMessage || locked.arguments().size() != 1) {
        lookup.message = locked.errorMessage().toStdString();
        return lookup;
    }
    // answered is set only once every reply has arrived. After an earlier failure the match flags
    // may be set, but answered stays false.
    lookup.answered = true;
    lookup.defaultCollection = qdbus_cast<QDBusVariant>(locked.arguments().at(0)).variant().toBool()
        ? Lookup::Collection::locked
        : Lookup::Collection::unlocked;
    return lookup;
}

} // namespace orvo
