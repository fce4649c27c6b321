// Named notifications: who is called, on which thread, and observers that go away.
#include "platform/NotificationCenter.h"

#include "support/TestMain.h"
#include "support/TestTime.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace orvo::test
{
namespace
{

TEST(NotificationCenter, DeliversByNameWithUserInfo)
{
    auto& centre = NotificationCenter::shared();
    QObject context;
    std::vector<std::string> seen;
    // The observer is tied to `context`, a `QObject` that lives until the end of the test.
    centre.addObserver("alpha", &context, [&seen](const Notification& n) {
        seen.push_back("alpha:" + n.userInfo.value("tokenID").toString().toStdString());
    });
    centre.addObserver("beta", &context, [&seen](const Notification&) { seen.push_back("beta"); });

    centre.post("alpha", { { "tokenID", "slot_3" } });
    // A post on the main thread calls its observers before `post` returns.
    EXPECT_EQ(seen, (std::vector<std::string> { "alpha:slot_3" })) << "posted on the main thread: delivered at once";
    // A name with no observers calls nothing.
    centre.post("gamma");
    centre.post("beta");
    EXPECT_EQ(seen, (std::vector<std::string> { "alpha:slot_3", "beta" }));
}

TEST(NotificationCenter, PostsFromOtherThreadsArriveOnTheMainThread)
{
    auto& centre = NotificationCenter::shared();
    QObject context;
    std::vector<QThread*> threads;
    centre.addObserver(
        "fromWorker", &context, [&threads](const Notification&) { threads.push_back(QThread::currentThread()); });
    std::thread worker([&centre] {
        for (int i = 0; i < 3; ++i)
            centre.post("fromWorker");
    });
    // Once the worker has joined, all three posts have been made, yet none has reached the
    // observer.
    worker.join();
    EXPECT_TRUE(threads.empty()) << "queued, not called on the worker";
    // `qWaitFor` runs the main thread's event loop until the three queued deliveries arrive,
    // within a time limit scaled for slow machines.
    ASSERT_TRUE(QTest::qWaitFor([&] { return threads.size() == 3; }, orvo::test::scaledMs(5000)));
    for (QThread* thread : threads)
        EXPECT_EQ(thread, QCoreApplication::instance()->thread());
}

// An observer stops being called in three ways: its context object is destroyed, it is removed by
// id, or an observer called earlier in the same post removes it.
TEST(NotificationCenter, ObserversThatGoAwayAreNotCalled)
{
    auto& centre = NotificationCenter::shared();
    int gone = 0;
    int removed = 0;
    int removedByEarlier = 0;
    int kept = 0;
    {
        QObject shortLived;
        centre.addObserver("x", &shortLived, [&gone](const Notification&) { ++gone; });
    }
    // A null context is accepted. The returned id is what `removeObserver` takes.
    const auto id = centre.addObserver("x", nullptr, [&removed](const Notification&) { ++removed; });
    centre.removeObserver(id);
    QObject context;
    NotificationCenter::ObserverID later = 0;
    // This observer is registered first and runs first. It removes `later` while the post is still
    // being delivered.
    centre.addObserver("x", &context, [&](const Notification&) {
        ++kept;
        centre.removeObserver(later);
    });
    // `later` is captured by reference, so it holds this id before the post.
    later = centre.addObserver("x", &context, [&removedByEarlier](const Notification&) { ++removedByEarlier; });

    // Only the observer added first runs, exactly once.
    centre.post("x");
    EXPECT_EQ(gone, 0);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(removedByEarlier, 0);
    EXPECT_EQ(kept, 1);
}

} // namespace

// The tests need a core application only. The offscreen platform is used unless one is given.
const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .platform = TestMainOptions::Platform::offscreenUnlessGiven,
});

} // namespace orvo::test
