/*
 * Runs one key loader at a time for any number of threads and keeps the key it returns for the
 * life of the object. sealer() is the blocking path: under mutex_ it answers a kept key, or waits
 * on fetched_ for a fetch another thread already runs, or marks itself the fetcher, calls loader_
 * without the lock and records the key or the failure before waking the waiters. fetch() gives
 * coroutines the same answer by running sealer() in a task handed to BlockingThreads::start and
 * awaiting a QFuture fed by a shared QPromise. The observer is copied under the lock and called
 * outside it, on the fetching thread.
 */
#include "store/InstallationKeySource.h"

#include "core/BlockingThreads.h"
#include "core/Log.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QThread>

namespace orvo
{

// what() is always one of the two fixed user texts picked by kind; the keychain's own words reach
// only detail().
KeychainUnavailable::KeychainUnavailable(Kind kind, std::string detail)
    : std::runtime_error(kind == Kind::locked ? lockedText : unreachableText)
    , kind_(kind)
    , detail_(std::move(detail))
{
}

KeychainUnavailable KeychainUnavailable::locked(const std::string& detail)
{
    return KeychainUnavailable(Kind::locked, detail);
}

KeychainUnavailable KeychainUnavailable::unreachable(const std::string& detail)
{
    return KeychainUnavailable(Kind::unreachable, detail);
}

InstallationKeySource::InstallationKeySource(Loader loader)
    : loader_(std::move(loader))
{
}

// The loader is left empty; since sealer_ is set here, sealer() returns at its first check and
// never calls loader_.
std::shared_ptr<InstallationKeySource> InstallationKeySource::fixed(SecretSealer sealer)
{
    auto source = std::make_shared<InstallationKeySource>(Loader {});
    source->sealer_ = std::move(sealer);
    return source;
}

void InstallationKeySource::setObserver(Observer observer)
{
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::optional<SecretSealer> InstallationKeySource::cached() const
{
    std::lock_guard lock(mutex_);
    return sealer_;
}

SecretSealer InstallationKeySource::sealer()
{
    std::unique_lock lock(mutex_);
    if (sealer_)
        return *sealer_;
    // The keychain may wait for a person: dialogs and timers must go on meanwhile.
    const QCoreApplication* application = QCoreApplication::instance();
    // Only the main thread with a running event loop is refused; before exec() or without an
    // application, blocking is allowed. A kept key is still answered on the main thread, since the
    // check comes after the cached return.
    if (application && QThread::currentThread() == application->thread() && QThread::currentThread()->loopLevel() > 0)
        throw std::logic_error("The main thread never waits for the installation key: await fetch() instead");
    // ended is the count of finished fetches before this wait; once it moved, the fetch waited for
    // has ended, and its failure, if any, is shared instead of starting another fetch. A waiter
    // finding neither key nor failure falls through and fetches itself.
    if (fetching_) {
        // One fetch at a time, whatever the number of requests waiting; its answer is theirs.
        const std::uint64_t ended = fetches_;
        fetched_.wait(lock, [this] { return !fetching_; });
        if (sealer_)
            return *sealer_;
        if (fetches_ != ended && lastFailure_)
            std::rethrow_exception(lastFailure_);
    }
    // Taking the role before unlocking sends every later caller into the wait branch above.
    fetching_ = true;
    // A copy, so a setObserver call during the fetch does not race with the calls below, made
    // without the lock.
    Observer observer = observer_;
    lock.unlock();

    // The destructor runs on every exit, normal or thrown, including exceptions not caught below,
    // so fetching_ is always cleared and the waiters woken.
    struct Done {
        InstallationKeySource& source;
        ~Done()
        {
            std::lock_guard lock(source.mutex_);
            source.fetching_ = false;
            ++source.fetches_;
            source.fetched_.notify_all();
        }
    } done { *this };
    Log::debug("🔑 Fetching the installation key from the keychain");
    if (observer)
        observer(State::waiting, {});
    try {
        SecretSealer loaded = loader_();
        {
            std::lock_guard guard(mutex_);
            // Clearing lastFailure_ keeps an older failure from being handed to waiters of this
            // successful fetch.
            sealer_ = loaded;
            lastFailure_ = nullptr;
        }
        if (observer)
            observer(State::ready, {});
        return loaded;
    } catch (const KeychainUnavailable& error) {
        {
            std::lock_guard guard(mutex_);
            // Kept only for the threads that waited on this fetch; a caller arriving after it
            // finds fetching_ false, skips the wait and runs the loader again.
            lastFailure_ = std::current_exception();
        }
        Log::debug(
            std::string("🔒 The installation key cannot be had now: ") + error.what() + " (" + error.detail() + ")");
        if (observer)
            observer(State::unavailable, error.what());
        throw;
    } catch (const std::exception& error) {
        // Anything else (a damaged key file or keychain item) is no reason for a new key either.
        {
            std::lock_guard guard(mutex_);
            lastFailure_ = std::current_exception();
        }
        Log::debug(std::string("❌ The installation key cannot be had: ") + error.what());
        if (observer)
            observer(State::unavailable, error.what());
        throw;
    }
}

QCoro::Task<SecretSealer> InstallationKeySource::fetch()
{
    // A kept key is answered without starting a thread.
    if (auto had = cached())
        co_return *had;
    // A thread of its own, not the shared pool: a keychain prompt nobody answers must not hold up
    // other background work, nor the pool's wait when the agent quits.
    auto promise = std::make_shared<QPromise<SecretSealer>>();
    QFuture<SecretSealer> future = promise->future();
    promise->start();
    // Null when the source is not owned by a shared_ptr; otherwise the capture keeps it alive
    // until the task ends, since the task uses this.
    std::shared_ptr<InstallationKeySource> owner = weak_from_this().lock();
    BlockingThreads::start([this, owner, promise] {
        try {
            // Any exception from sealer() goes into the promise instead of escaping the task.
            promise->addResult(sealer());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        // Called on both paths, so the awaited future always completes.
        promise->finish();
    });
    co_return co_await future;
}

} // namespace orvo
