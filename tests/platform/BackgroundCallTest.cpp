// Background calls: the value, the void call and the thrown error come back to the awaiting
// coroutine on its own thread, many calls in flight at once all come back, and what a call
// captures is never copied; an answer is written off the main thread exactly when it is large.
#include "platform/BackgroundCall.h"

#include "platform/AnswerWriting.h"
#include "support/TestMain.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvo;

namespace
{

struct Seen {
    QThread* workerThread = nullptr;
    QThread* resumedOn = nullptr;
    std::string value;
    std::string error;
    bool voidCallRan = false;
};

QCoro::Task<> callEachKind(Seen* seen)
{
    auto value = backgroundCall([seen] {
        seen->workerThread = QThread::currentThread();
        return std::string("signed");
    });
    seen->value = co_await std::move(value);
    seen->resumedOn = QThread::currentThread();

    auto nothing = backgroundCall([seen] { seen->voidCallRan = true; });
    co_await std::move(nothing);

    auto failing = backgroundCall([]() -> int { throw std::runtime_error("token removed"); });
    try {
        co_await std::move(failing);
    } catch (const std::runtime_error& error) {
        seen->error = error.what();
    }
}

QCoro::Task<int> square(int n)
{
    auto call = backgroundCall([n] { return n * n; });
    co_return co_await std::move(call);
}

// Counts its copies: a 16 MB request captured by a call must not be copied on the caller's thread.
struct Held {
    int* copies = nullptr;
    explicit Held(int* counter)
        : copies(counter)
    {
    }
    Held(const Held& other)
        : copies(other.copies)
    {
        ++*copies;
    }
    Held(Held&&) = default;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
};

QCoro::Task<int> useHeld(int* copies)
{
    Held held(copies);
    auto call = backgroundCall([held = std::move(held)] { return *held.copies; });
    co_return co_await std::move(call);
}

} // namespace

TEST(BackgroundCall, WhatACallCapturesIsNotCopied)
{
    int copies = 0;
    EXPECT_EQ(QCoro::waitFor(useHeld(&copies)), 0);
    EXPECT_EQ(copies, 0);
}

TEST(BackgroundCall, ValueVoidAndErrorComeBackOnTheCallersThread)
{
    Seen seen;
    QCoro::waitFor(callEachKind(&seen));
    EXPECT_EQ(seen.value, "signed");
    EXPECT_NE(seen.workerThread, QCoreApplication::instance()->thread());
    EXPECT_EQ(seen.resumedOn, QCoreApplication::instance()->thread());
    EXPECT_TRUE(seen.voidCallRan);
    EXPECT_EQ(seen.error, "token removed");
}

TEST(BackgroundCall, ManyCallsInFlightAllComeBack)
{
    std::vector<QCoro::Task<int>> calls;
    for (int n = 0; n < 200; ++n)
        calls.push_back(square(n));
    for (int n = 0; n < 200; ++n)
        EXPECT_EQ(QCoro::waitFor(std::move(calls[std::size_t(n)])), n * n);
}

// Where an answer is written, for the sizes either side of the bound: the request's and the
// answer's. A write that asks is told which.
TEST(BackgroundCall, AnAnswerIsWrittenOffTheMainThreadWhenItsRequestOrItselfIsLarge)
{
    const struct {
        std::size_t announced;
        std::size_t answerBytes;
        bool offMainThread;
    } cases[] = {
        { 0, 0, false },
        { largeExchangeBytes - 1, largeExchangeBytes - 1, false },
        { largeExchangeBytes, 0, true },
        { 10, largeExchangeBytes, true },
        { 16 << 20, 16 << 20, true },
    };
    QThread* const main = QCoreApplication::instance()->thread();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.announced) + " announced, " + std::to_string(c.answerBytes) + " answered");
        EXPECT_EQ(isLargeAnswer(c.announced, c.answerBytes), c.offMainThread);
        const QThread* wroteOn = QCoro::waitFor(writeAnswer(
            c.announced, c.answerBytes, [] { return static_cast<const QThread*>(QThread::currentThread()); }));
        EXPECT_EQ(wroteOn != main, c.offMainThread);
        bool told = !c.offMainThread;
        QCoro::waitFor(writeAnswer(c.announced, c.answerBytes, [&told](bool large) { told = large; }));
        EXPECT_EQ(told, c.offMainThread);
    }
}

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .platform = TestMainOptions::Platform::offscreenUnlessGiven,
});

} // namespace orvo::test
