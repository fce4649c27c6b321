// Threads of calls that may block: the ones done are joined, their own ending included, before the
// process goes on to its exit; one still blocked is left running after the grace.
#include "core/BlockingThreads.h"

#include "support/TestTime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace orvo
{
namespace
{

std::atomic<int> endedThreads { 0 };

// Counts in a thread-local destructor: it runs after the work, while the thread itself ends.
struct CountsWhenTheThreadEnds {
    ~CountsWhenTheThreadEnds() { ++endedThreads; }
};
thread_local CountsWhenTheThreadEnds threadEnding;

TEST(BlockingThreads, DoneThreadsAreJoinedAndABlockedOneIsLeft)
{
    using namespace std::chrono_literals;
    endedThreads = 0;
    for (int i = 0; i < 3; ++i)
        BlockingThreads::start([] { (void)&threadEnding; });

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blockedRan { false };
    BlockingThreads::start([released, &blockedRan] {
        released.wait();
        blockedRan = true;
    });

    // The three are done and fully ended when this returns; the blocked one is left after the grace,
    // which on loaded cores must still be long enough for the three to end.
    EXPECT_EQ(BlockingThreads::joinFinished(test::scaled(200ms)), 1);
    EXPECT_EQ(endedThreads.load(), 3);

    release.set_value();
    EXPECT_EQ(BlockingThreads::joinFinished(5s), 0);
    EXPECT_TRUE(blockedRan);
}

} // namespace
} // namespace orvo
