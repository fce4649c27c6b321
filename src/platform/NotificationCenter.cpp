/*
 * Keeps a mutex-guarded list of named observers, each with an optional QObject context that ends
 * its registration when destroyed. post delivers at once when called on the centre's own thread.
 * From any other thread it copies the notification into a queued call that runs on that thread's
 * event loop. deliver prunes dead observers, snapshots the handlers for the name, and calls them
 * outside the lock.
 */
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>

namespace orvo
{

NotificationCenter& NotificationCenter::shared()
{
    // Never freed: observers may post while other singletons shut down.
    static NotificationCenter* instance = [] {
        auto* centre = new NotificationCenter;
        // With an application object present, the centre is moved to the application's thread even
        // when a worker asks first. Without one, it stays on the asking thread.
        if (auto* app = QCoreApplication::instance())
            centre->moveToThread(app->thread());
        return centre;
    }();
    return *instance;
}

NotificationCenter::NotificationCenter() = default;

NotificationCenter::ObserverID NotificationCenter::addObserver(std::string_view name, QObject* context, Handler handler)
{
    std::lock_guard lock(mutex_);
    // IDs are handed out under the mutex, starting at 1, so two observers never share one.
    const ObserverID id = nextID_++;
    // hasContext tells a null context (never expires) apart from a destroyed one: QPointer reads
    // null in both cases.
    observers_.push_back({ id, std::string(name), QPointer<QObject>(context), context != nullptr, std::move(handler) });
    return id;
}

void NotificationCenter::removeObserver(ObserverID id)
{
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [id](const Observer& observer) { return observer.id == id; });
}

void NotificationCenter::post(std::string_view name, QVariantMap userInfo)
{
    Notification notification { std::string(name), std::move(userInfo) };
    if (QThread::currentThread() == thread()) {
        deliver(notification);
        return;
    }
    // The notification is captured by copy, so it outlives the caller. Delivery waits until the
    // centre's thread runs its event loop.
    QMetaObject::invokeMethod(
        this, [this, notification] { deliver(notification); }, Qt::QueuedConnection);
}

void NotificationCenter::deliver(const Notification& notification)
{
    // Handlers may add or remove observers (or post) while we deliver: call a snapshot, and skip
    // an observer removed by an earlier handler of this round.
    std::vector<std::pair<ObserverID, Handler>> targets;
    {
        std::lock_guard lock(mutex_);
        // Observers whose context has been destroyed are pruned here, under the lock.
        std::erase_if(observers_, [](const Observer& observer) { return observer.hasContext && !observer.context; });
        for (const auto& observer : observers_) {
            if (observer.name == notification.name)
                targets.emplace_back(observer.id, observer.handler);
        }
    }
    for (const auto& [id, handler] : targets) {
        // An observer added during this round is not in targets, so it gets only later
        // notifications.
        bool stillRegistered;
        {
            std::lock_guard lock(mutex_);
            stillRegistered = std::any_of(observers_.begin(), observers_.end(), [id = id](const Observer& observer) {
                return observer.id == id && (!observer.hasContext || observer.context);
            });
        }
        if (stillRegistered)
            handler(notification);
    }
}

} // namespace orvo

#include "moc_NotificationCenter.cpp"
