#include "platform/SecretService.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEventLoop>
#include <QThread>
#include <future>
#include <memory>
#include <qt6keychain/keychain.h>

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

    // Runs a job on the worker thread and waits for its end.
    Result run(std::function<QKeychain::Job*()> makeJob, bool readData)
    {
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        QMetaObject::invokeMethod(context_.get(), [promise, makeJob = std::move(makeJob), readData] {
            QKeychain::Job* job = makeJob();
            job->setAutoDelete(true);
            QObject::connect(job, &QKeychain::Job::finished, job, [promise, readData](QKeychain::Job* finished) {
                Result result;
                result.status = int(finished->error());
                result.message = finished->errorString().toStdString();
                if (readData && result.status == 0) {
                    const QByteArray bytes = static_cast<QKeychain::ReadPasswordJob*>(finished)->binaryData();
                    result.data.assign(bytes.constData(), std::size_t(bytes.size()));
                }
                promise->set_value(std::move(result));
            });
            job->start();
        });
        return future.get();
    }

private:
    QThread thread_;
    std::unique_ptr<QObject> context_;
};

SecretService::SecretService()
    : worker_(new Worker)
{
}

SecretService& SecretService::shared()
{
    static SecretService* instance = new SecretService;
    return *instance;
}

SecretService::Result SecretService::read(std::string_view service, std::string_view account)
{
    const QString s = QString::fromUtf8(service.data(), qsizetype(service.size()));
    const QString a = QString::fromUtf8(account.data(), qsizetype(account.size()));
    return worker_->run(
        [s, a] {
            auto* job = new QKeychain::ReadPasswordJob(s);
            job->setKey(a);
            return job;
        },
        true);
}

SecretService::Result SecretService::write(std::string_view service, std::string_view account, std::string_view data)
{
    const QString s = QString::fromUtf8(service.data(), qsizetype(service.size()));
    const QString a = QString::fromUtf8(account.data(), qsizetype(account.size()));
    const QByteArray bytes(data.data(), qsizetype(data.size()));
    return worker_->run(
        [s, a, bytes] {
            auto* job = new QKeychain::WritePasswordJob(s);
            job->setKey(a);
            job->setBinaryData(bytes);
            return job;
        },
        false);
}

SecretService::Result SecretService::remove(std::string_view service, std::string_view account)
{
    const QString s = QString::fromUtf8(service.data(), qsizetype(service.size()));
    const QString a = QString::fromUtf8(account.data(), qsizetype(account.size()));
    return worker_->run(
        [s, a] {
            auto* job = new QKeychain::DeletePasswordJob(s);
            job->setKey(a);
            return job;
        },
        false);
}

bool SecretService::available()
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value()
        || bus.interface()->activatableServiceNames().value().contains(QStringLiteral("org.freedesktop.secrets"));
}

} // namespace orvo
