#include "token/ReaderEvents.h"

#include "core/Log.h"
#include "token/PCSCLibrary.h"
#include "token/PCSCService.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvo
{

namespace
{

using namespace std::chrono_literals;

// How long one wait lasts before it is made again: a stop cancels it sooner.
constexpr DWORD waitMilliseconds = 60'000;
// How soon a socket that is there but does not answer (pcscd ended without removing it) is tried
// again, and how soon after pcscd went away its socket is looked for.
constexpr auto serviceLookInterval = 1s;
// While pcscd's socket is away its folder is watched; this is only the fallback.
constexpr int socketWatchFallbackMilliseconds = 60'000;
// The reader pcsclite reports readers added and removed on.
constexpr const char* plugAndPlayReader = "\\\\?PnP?\\Notification";

} // namespace

struct ReaderEvents::Worker {
    explicit Worker(const PCSCLibrary& resolved)
        : calls(resolved)
        , stopSignal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~Worker()
    {
        if (stopSignal >= 0)
            ::close(stopSignal);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    const PCSCLibrary& calls;
    std::function<void()> changed;
    std::function<void(bool)> service;

    std::mutex mutex;
    std::condition_variable wake;
    int stopSignal; // readable once a stop is asked: wakes a pause or the socket's watch
    bool stopping = false;
    bool done = false;
    std::optional<SCARDCONTEXT> context; // while a wait may be under way on it
    std::thread thread;

    enum class Ended { stopped, lost };

    // Sleeps up to `length`; false once a stop is asked.
    bool pause(std::chrono::milliseconds length) const
    {
        pollfd stop { stopSignal, POLLIN, 0 };
        return ::poll(&stop, 1, int(length.count())) <= 0;
    }

    // Waits until pcscd's socket is there; false once a stop is asked. The folder the socket is
    // made in (or the nearest one above that exists) is watched, so that nothing wakes the agent
    // while the service is away.
    bool waitForSocket() const
    {
        const std::filesystem::path socket = PCSCService::socketPath();
        while (!PCSCService::reachable()) {
            std::filesystem::path folder = socket.parent_path();
            std::error_code error;
            while (folder.has_relative_path() && !std::filesystem::is_directory(folder, error))
                folder = folder.parent_path();
            const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            if (watch >= 0)
                ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF);
            // It may have come while the watch was made.
            if (PCSCService::reachable()) {
                if (watch >= 0)
                    ::close(watch);
                break;
            }
            pollfd waits[2] = { { stopSignal, POLLIN, 0 }, { watch, POLLIN, 0 } };
            ::poll(waits, watch >= 0 ? 2 : 1, watch >= 0 ? socketWatchFallbackMilliseconds : 1000);
            if (watch >= 0)
                ::close(watch);
            if (waits[0].revents & POLLIN)
                return false;
        }
        return true;
    }

    bool stopAsked()
    {
        std::lock_guard lock(mutex);
        return stopping;
    }

    std::vector<std::string> readerNames(SCARDCONTEXT held) const
    {
        DWORD size = 0;
        if (calls.listReaders(held, nullptr, nullptr, &size) != SCARD_S_SUCCESS || size == 0)
            return {};
        std::string buffer(size, '\0');
        if (calls.listReaders(held, nullptr, buffer.data(), &size) != SCARD_S_SUCCESS)
            return {};
        std::vector<std::string> names;
        for (std::size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
            names.emplace_back(buffer.c_str() + at);
            at += names.back().size() + 1;
        }
        return names;
    }

    // The states asked about: the plug-and-play reader (its high word the number of readers
    // known), then each reader, unaware at first so that the first wait reports where it stands.
    static std::vector<SCARD_READERSTATE> statesOf(const std::vector<std::string>& names)
    {
        std::vector<SCARD_READERSTATE> states(names.size() + 1);
        states[0].szReader = plugAndPlayReader;
        states[0].dwCurrentState = DWORD(names.size()) << 16;
        for (std::size_t i = 0; i < names.size(); ++i) {
            states[i + 1].szReader = names[i].c_str();
            states[i + 1].dwCurrentState = SCARD_STATE_UNAWARE;
        }
        return states;
    }

    Ended watch(SCARDCONTEXT held)
    {
        std::vector<std::string> names = readerNames(held);
        std::vector<SCARD_READERSTATE> states = statesOf(names);
        while (!stopAsked()) {
            const LONG answer = calls.getStatusChange(held, waitMilliseconds, states.data(), DWORD(states.size()));
            if (answer == SCARD_E_TIMEOUT || answer == SCARD_E_CANCELLED)
                continue;
            if (answer == SCARD_E_UNKNOWN_READER || answer == SCARD_E_READER_UNAVAILABLE) {
                // A reader went between the listing and the wait.
                names = readerNames(held);
                states = statesOf(names);
                changed();
                if (!pause(200ms))
                    return Ended::stopped;
                continue;
            }
            if (answer != SCARD_S_SUCCESS)
                return Ended::lost;
            bool moved = false;
            for (auto& state : states) {
                moved = moved || (state.dwEventState & SCARD_STATE_CHANGED) != 0;
                state.dwCurrentState = state.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
            }
            if (states[0].dwEventState & SCARD_STATE_CHANGED) {
                names = readerNames(held);
                states = statesOf(names);
            }
            if (moved)
                changed();
            else if (!pause(100ms)) // an answer that changed nothing must not spin
                return Ended::stopped;
        }
        return Ended::stopped;
    }

    // Whether a context was made and held for `watch`; false once a stop is asked.
    std::optional<SCARDCONTEXT> connect()
    {
        if (!PCSCService::reachable())
            return std::nullopt;
        SCARDCONTEXT made = 0;
        if (calls.establishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &made) != SCARD_S_SUCCESS)
            return std::nullopt;
        std::lock_guard lock(mutex);
        if (stopping) {
            calls.releaseContext(made);
            return std::nullopt;
        }
        context = made;
        return made;
    }

    // pcscd's coming is told once a context is made, its going once the wait on it fails.
    void run()
    {
        while (!stopAsked()) {
            if (!PCSCService::reachable() && !waitForSocket())
                break;
            const std::optional<SCARDCONTEXT> held = connect();
            if (!held) {
                if (!pause(serviceLookInterval))
                    break;
                continue;
            }
            Log::debug("🔌", "pcscd answers: following its readers");
            service(true);
            const Ended ended = watch(*held);
            {
                std::lock_guard lock(mutex);
                context.reset();
            }
            calls.releaseContext(*held);
            if (ended == Ended::stopped)
                break;
            Log::debug("🔌", "pcscd went away");
            service(false);
            if (!pause(serviceLookInterval))
                break;
        }
        std::lock_guard lock(mutex);
        done = true;
        wake.notify_all();
    }
};

ReaderEvents::ReaderEvents(QObject* parent)
    : QObject(parent)
{
}

ReaderEvents::~ReaderEvents()
{
    stop();
}

bool ReaderEvents::start()
{
    if (worker_)
        return true;
    const PCSCLibrary* calls = PCSCLibrary::load();
    if (!calls)
        return false;
    worker_ = std::make_shared<Worker>(*calls);
    // Queued to this object: a signal still on its way when the object goes is dropped with it.
    worker_->changed = [this] {
        QMetaObject::invokeMethod(
            this, [this] { emit readersChanged(); }, Qt::QueuedConnection);
    };
    worker_->service = [this](bool reachable) {
        QMetaObject::invokeMethod(
            this, [this, reachable] { emit serviceChanged(reachable); }, Qt::QueuedConnection);
    };
    Worker* worker = worker_.get();
    worker_->thread = std::thread([worker] { worker->run(); });
    return true;
}

void ReaderEvents::stop()
{
    if (!worker_)
        return;
    Worker& worker = *worker_;
    std::unique_lock lock(worker.mutex);
    worker.stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(worker.stopSignal, &one, sizeof one);
    // A cancel may come just before the wait begins: it is sent again until the worker ends.
    while (!worker.done) {
        if (worker.context)
            worker.calls.cancel(*worker.context);
        worker.wake.wait_for(lock, 100ms, [&worker] { return worker.done; });
    }
    lock.unlock();
    worker.thread.join();
    worker_.reset();
}

bool ReaderEvents::isActive() const
{
    return worker_ != nullptr;
}

} // namespace orvo

#include "moc_ReaderEvents.cpp"
