#include "core/BlockingThreads.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace orvo::BlockingThreads
{

namespace
{

struct Entry {
    std::thread thread;
    bool finished = false;
};

struct Registry {
    std::mutex mutex;
    std::condition_variable finished;
    std::list<Entry> threads;
};

// Never destroyed: a thread left blocked at exit must not meet a destroyed registry.
Registry& registry()
{
    static auto* shared = new Registry;
    return *shared;
}

// Joins the threads that are done; the caller holds the registry's lock. A done thread needs the
// lock no more, so joining under it only waits for the thread's own ending.
void reap(Registry& shared)
{
    for (auto entry = shared.threads.begin(); entry != shared.threads.end();) {
        if (!entry->finished) {
            ++entry;
            continue;
        }
        entry->thread.join();
        entry = shared.threads.erase(entry);
    }
}

} // namespace

void start(std::function<void()> work)
{
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    // The list holds only the threads still at work, and the last few done.
    reap(shared);
    Entry& entry = shared.threads.emplace_back();
    // The thread marks itself done under the lock, so not before it is stored here.
    entry.thread = std::thread(
        [&shared, &entry](std::function<void()> run) {
            run();
            run = nullptr; // what it holds goes before the thread counts as done
            std::lock_guard done(shared.mutex);
            entry.finished = true;
            shared.finished.notify_all();
        },
        std::move(work));
}

int joinFinished(std::chrono::milliseconds grace)
{
    Registry& shared = registry();
    std::unique_lock lock(shared.mutex);
    shared.finished.wait_for(lock, grace, [&] {
        return std::all_of(
            shared.threads.begin(), shared.threads.end(), [](const Entry& entry) { return entry.finished; });
    });
    reap(shared);
    return int(shared.threads.size());
}

} // namespace orvo::BlockingThreads
