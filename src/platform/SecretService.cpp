#include "platform/SecretService.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFuture>
#include <QPromise>
#include <QThread>
#include <dlfcn.h>
#include <functional>
#include <memory>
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

    // Starts a job on the worker thread; the future holds its result when it ends.
    QFuture<Result> start(std::function<QKeychain::Job*()> makeJob, bool readData)
    {
        auto promise = std::make_shared<QPromise<Result>>();
        QFuture<Result> future = promise->future();
        promise->start();
        QMetaObject::invokeMethod(context_.get(),
            [promise, makeJob = std::move(makeJob), readData] { run(promise, makeJob, readData, true); });
        return future;
    }

private:
    // On the worker thread.
    static void run(std::shared_ptr<QPromise<Result>> promise, std::function<QKeychain::Job*()> makeJob, bool readData,
        bool mayRetry)
    {
        QKeychain::Job* job = makeJob();
        job->setAutoDelete(true);
        QObject::connect(
            job, &QKeychain::Job::finished, job, [promise, makeJob, readData, mayRetry](QKeychain::Job* finished) {
                Result result;
                result.status = int(finished->error());
                result.message = finished->errorString().toStdString();
                // A keyring daemon that was replaced (a restart, an unlock by a new daemon) no
                // longer knows the session libsecret keeps: drop it and ask once more.
                if (mayRetry && result.status == QKeychain::OtherError && forgetSecretServiceSession()) {
                    run(promise, makeJob, readData, false);
                    return;
                }
                if (readData && result.status == 0) {
                    const QByteArray bytes = static_cast<QKeychain::ReadPasswordJob*>(finished)->binaryData();
                    result.data.assign(bytes.constData(), std::size_t(bytes.size()));
                }
                promise->addResult(std::move(result));
                promise->finish();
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

SecretService::Result SecretService::readBlocking(std::string_view service, std::string_view account)
{
    refuseOnMainThread();
    return worker_->start(readJob(service, account), true).result();
}

SecretService::Result SecretService::writeBlocking(
    std::string_view service, std::string_view account, std::string_view data)
{
    refuseOnMainThread();
    return worker_->start(writeJob(service, account, data), false).result();
}

SecretService::Result SecretService::removeBlocking(std::string_view service, std::string_view account)
{
    refuseOnMainThread();
    return worker_->start(removeJob(service, account), false).result();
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

SecretService::Lookup SecretService::lookUpBlocking(std::string_view service, std::string_view account)
{
    refuseOnMainThread();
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
    const QDBusMessage found = bus.call(search, QDBus::Block, 10000);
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
    const QDBusMessage aliased = bus.call(alias, QDBus::Block, 10000);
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
    const QDBusMessage locked = bus.call(property, QDBus::Block, 10000);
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
