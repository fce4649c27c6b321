#include "platform/SecretService.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFuture>
#include <QPromise>
#include <QThread>
#include <condition_variable>
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <mutex>
#include <qt6keychain/keychain.h>
#include <stdexcept>

namespace orvo
{

class SecretService::Worker
{
public:
    Worker()
    {
        thread_.setObjectName("orvo-secret-service");
        thread_.start();
        context_ = std::make_unique<QObject>();
        context_->moveToThread(&thread_);
    }

    using Done = std::function<void(Result)>;

    // Starts a job on the worker thread; the future holds its result when it ends.
    QFuture<Result> start(std::function<QKeychain::Job*()> makeJob, bool readData)
    {
        auto promise = std::make_shared<QPromise<Result>>();
        QFuture<Result> future = promise->future();
        promise->start();
        start(std::move(makeJob), readData, {}, [promise](Result result) {
            promise->addResult(std::move(result));
            promise->finish();
        });
        return future;
    }

    // The job's result, waited for here until the deadline at most.
    Result wait(std::function<QKeychain::Job*()> makeJob, bool readData, std::optional<Deadline> deadline)
    {
        struct Shared {
            std::mutex mutex;
            std::condition_variable ended;
            std::optional<Result> result;
        };
        auto shared = std::make_shared<Shared>();
        start(std::move(makeJob), readData, deadline, [shared](Result result) {
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(result);
            shared->ended.notify_all();
        });
        std::unique_lock lock(shared->mutex);
        const auto answered = [&] { return shared->result.has_value(); };
        if (!deadline)
            shared->ended.wait(lock, answered);
        else if (!shared->ended.wait_until(lock, *deadline, answered))
            return notAnsweredInTime();
        return std::move(*shared->result);
    }

private:
    static Result notAnsweredInTime() { return { notAnswered, {}, "the keychain did not answer in time" }; }

    void start(std::function<QKeychain::Job*()> makeJob, bool readData, std::optional<Deadline> deadline, Done done)
    {
        QMetaObject::invokeMethod(
            context_.get(), [makeJob = std::move(makeJob), readData, deadline, done = std::move(done)] {
                // Queued behind a job that waited on the keyring: nobody waits for this one now.
                if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                    done(notAnsweredInTime());
                    return;
                }
                run(done, makeJob, readData, true);
            });
    }

    // On the worker thread.
    static void run(Done done, std::function<QKeychain::Job*()> makeJob, bool readData, bool mayRetry)
    {
        QKeychain::Job* job = makeJob();
        job->setAutoDelete(true);
        QObject::connect(
            job, &QKeychain::Job::finished, job, [done, makeJob, readData, mayRetry](QKeychain::Job* finished) {
                Result result;
                result.status = int(finished->error());
                result.message = finished->errorString().toStdString();
                // A keyring daemon that was replaced (a restart, an unlock by a new daemon) no
                // longer knows the session libsecret keeps: drop it and ask once more.
                if (mayRetry && result.status == QKeychain::OtherError && forgetSecretServiceSession()) {
                    run(done, makeJob, readData, false);
                    return;
                }
                if (readData && result.status == 0) {
                    const QByteArray bytes = static_cast<QKeychain::ReadPasswordJob*>(finished)->binaryData();
                    result.data.assign(bytes.constData(), std::size_t(bytes.size()));
                }
                done(std::move(result));
            });
        job->start();
    }

    // QtKeychain loads libsecret itself; its cached connection to the service is dropped through
    // the library already loaded. False when libsecret is not loaded.
    static bool forgetSecretServiceSession()
    {
        void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!library)
            return false;
        using Disconnect = void (*)();
        const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "secret_service_disconnect"));
        if (disconnect)
            disconnect();
        ::dlclose(library);
        return disconnect != nullptr;
    }

    QThread thread_;
    std::unique_ptr<QObject> context_;
};

namespace
{

QString text(std::string_view value)
{
    return QString::fromUtf8(value.data(), qsizetype(value.size()));
}

std::function<QKeychain::Job*()> readJob(std::string_view service, std::string_view account)
{
    return [s = text(service), a = text(account)] {
        auto* job = new QKeychain::ReadPasswordJob(s);
        job->setKey(a);
        return job;
    };
}

std::function<QKeychain::Job*()> writeJob(std::string_view service, std::string_view account, std::string_view data)
{
    return [s = text(service), a = text(account), bytes = QByteArray(data.data(), qsizetype(data.size()))] {
        auto* job = new QKeychain::WritePasswordJob(s);
        job->setKey(a);
        job->setBinaryData(bytes);
        return job;
    };
}

std::function<QKeychain::Job*()> removeJob(std::string_view service, std::string_view account)
{
    return [s = text(service), a = text(account)] {
        auto* job = new QKeychain::DeletePasswordJob(s);
        job->setKey(a);
        return job;
    };
}

// While the main thread runs its event loop, dialogs and timers depend on it: it never waits for
// the keyring then. Before the loop starts (the composition root opening its stores) nothing else
// runs on it yet.
void refuseOnMainThread()
{
    const QCoreApplication* application = QCoreApplication::instance();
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
    static SecretService* instance = new SecretService;
    return *instance;
}

QCoro::Task<SecretService::Result> SecretService::read(std::string service, std::string account)
{
    QFuture<Result> job = worker_->start(readJob(service, account), true);
    co_return co_await job;
}

QCoro::Task<SecretService::Result> SecretService::write(std::string service, std::string account, std::string data)
{
    QFuture<Result> job = worker_->start(writeJob(service, account, data), false);
    co_return co_await job;
}

QCoro::Task<SecretService::Result> SecretService::remove(std::string service, std::string account)
{
    QFuture<Result> job = worker_->start(removeJob(service, account), false);
    co_return co_await job;
}

SecretService::Result SecretService::readBlocking(
    std::string_view service, std::string_view account, std::optional<Deadline> deadline)
{
    refuseOnMainThread();
    return worker_->wait(readJob(service, account), true, deadline);
}

SecretService::Result SecretService::writeBlocking(
    std::string_view service, std::string_view account, std::string_view data, std::optional<Deadline> deadline)
{
    refuseOnMainThread();
    return worker_->wait(writeJob(service, account, data), false, deadline);
}

SecretService::Result SecretService::removeBlocking(
    std::string_view service, std::string_view account, std::optional<Deadline> deadline)
{
    refuseOnMainThread();
    return worker_->wait(removeJob(service, account), false, deadline);
}

SecretService::Presence SecretService::presence()
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return Presence::absent;
    const QString name = QStringLiteral("org.freedesktop.secrets");
    const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(name);
    if (registered.isValid() && registered.value())
        return Presence::present;
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    if (activatable.isValid() && activatable.value().contains(name))
        return Presence::present;
    return registered.isValid() && activatable.isValid() ? Presence::absent : Presence::unknown;
}

SecretService::Lookup SecretService::lookUpBlocking(
    std::string_view service, std::string_view account, std::optional<Deadline> deadline)
{
    refuseOnMainThread();
    // Milliseconds left for one call; none when the deadline has passed.
    const auto timeout = [&deadline]() -> int {
        if (!deadline)
            return 10000;
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
                  .count();
        return left > 0 ? int(left) : 0;
    };
    const auto call = [&](QDBusConnection& bus, const QDBusMessage& message) {
        const int wait = timeout();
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
    [[maybe_unused]] static const auto registered = qDBusRegisterMetaType<QMap<QString, QString>>();
    // The attributes QtKeychain gives its items.
    QMap<QString, QString> attributes;
    attributes.insert(QStringLiteral("user"), text(account));
    attributes.insert(QStringLiteral("server"), text(service));
    QDBusMessage search = QDBusMessage::createMethodCall(
        name, root, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributes);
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
    alias << QStringLiteral("default");
    const QDBusMessage aliased = call(bus, alias);
    if (aliased.type() != QDBusMessage::ReplyMessage || aliased.arguments().size() != 1) {
        lookup.message = aliased.errorMessage().toStdString();
        return lookup;
    }
    const QString collection = qdbus_cast<QDBusObjectPath>(aliased.arguments().at(0)).path();
    if (collection.isEmpty() || collection == QStringLiteral("/")) {
        lookup.answered = true;
        return lookup;
    }
    QDBusMessage property = QDBusMessage::createMethodCall(
        name, collection, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    property << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage locked = call(bus, property);
    if (locked.type() != QDBusMessage::ReplyMessage || locked.arguments().size() != 1) {
        lookup.message = locked.errorMessage().toStdString();
        return lookup;
    }
    lookup.answered = true;
    lookup.defaultCollection = qdbus_cast<QDBusVariant>(locked.arguments().at(0)).variant().toBool()
        ? Lookup::Collection::locked
        : Lookup::Collection::unlocked;
    return lookup;
}

} // namespace orvo
