// The expiry watch over a scripted certificate listing whose answer the test releases by hand.
#include "app/ExpiringCertificateViewModel.h"

#include "support/TestTime.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;

CertificateInfo certificate(std::string id, TimePoint validTo)
{
    CertificateInfo c;
    c.id = std::move(id);
    c.validFrom = wholeSeconds(validTo - 365 * 24h);
    c.validTo = wholeSeconds(validTo);
    return c;
}

bool settle(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < orvo::test::scaledMs(5000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Lets queued work run for a moment.
void spin()
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 100)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class ExpiringCertificateViewModelTest : public ::testing::Test
{
protected:
    // Each load waits for release(); the calls are recorded. The coroutine is the fixture's, not
    // the lambda's: the lambda lives inside the model, which a test may delete mid-load.
    ExpiringCertificateViewModel::Loader loader()
    {
        return [this](std::uint64_t session, std::string label) { return load(session, std::move(label)); };
    }

    QCoro::Task<std::vector<CertificateInfo>> load(std::uint64_t session, std::string label)
    {
        calls.emplace_back(session, label);
        // Held until open() fires it. Awaited as a timer, not through its timeout signal, whose
        // private-signal argument QCoro's signal await binds to null (UBSan).
        auto gate = std::make_shared<QTimer>();
        gate->setSingleShot(true);
        gate->start(std::chrono::hours(1));
        gates.push_back(gate);
        co_await *gate;
        if (fail)
            throw std::runtime_error("token gone");
        // A copy: GCC 12 would move a member named alone in co_return.
        co_return std::vector<CertificateInfo>(listing);
    }

    // Lets every load still out answer.
    void open()
    {
        for (const auto& gate : gates)
            gate->start(0);
        gates.clear();
    }

    void release()
    {
        open();
        ASSERT_TRUE(settle([&] { return !model.isLoadingCertificates(); }));
    }

    const TimePoint now = Clock::now();
    std::vector<CertificateInfo> listing;
    bool fail = false;
    std::vector<std::pair<std::uint64_t, std::string>> calls;
    std::vector<std::shared_ptr<QTimer>> gates;
    ExpiringCertificateViewModel model { loader(), [this] { return now; } };
};

TEST(ExpiryPick, WindowEdgeLongestExpiredAndTies)
{
    const TimePoint now = Clock::now();
    // The edge is 30 calendar days ahead in local time.
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const TimePoint threshold
        = TimePoint(std::chrono::milliseconds(QDateTime::fromMSecsSinceEpoch(nowMs).addDays(30).toMSecsSinceEpoch()));
    struct Case {
        const char* name;
        std::vector<CertificateInfo> certificates;
        std::optional<std::string> expected;
    };
    // clang-format off
    const Case cases[] = {
        { "at the edge", { certificate("edge", threshold) }, "edge" },
        { "a second past the edge", { certificate("late", threshold + 1s) }, std::nullopt },
        { "longest expired wins", { certificate("tomorrow", now + 24h), certificate("year ago", now - 365 * 24h),
            certificate("week ago", now - 7 * 24h) }, "year ago" },
        { "ties keep the listed order", { certificate("first", now + 48h), certificate("second", now + 48h) }, "first" },
        { "all far away", { certificate("a", now + 31 * 24h), certificate("b", now + 400 * 24h) }, std::nullopt },
        { "empty", {}, std::nullopt },
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picked = ExpiringCertificateViewModel::pick(c.certificates, now);
        EXPECT_EQ(picked ? std::optional(picked->id) : std::nullopt, c.expected);
    }
}

TEST_F(ExpiringCertificateViewModelTest, PublishesTheWarningAfterOneLoad)
{
    listing = { certificate("soon", now + 3 * 24h), certificate("later", now + 90 * 24h) };
    model.check(7, "Token A");
    EXPECT_TRUE(model.isLoadingCertificates());
    model.check(7, "Token A");
    release();
    ASSERT_EQ(calls.size(), 1u) << "a second check while loading starts no second load";
    EXPECT_EQ(calls[0], std::make_pair(std::uint64_t(7), std::string("Token A")));
    ASSERT_TRUE(model.expiringCertificate());
    EXPECT_EQ(model.expiringCertificate()->id, "soon");
}

TEST_F(ExpiringCertificateViewModelTest, MissingSessionOrLabelClearsWithoutALoad)
{
    listing = { certificate("soon", now + 24h) };
    model.check(7, "Token A");
    release();
    ASSERT_TRUE(model.expiringCertificate());
    const std::pair<std::optional<std::uint64_t>, std::optional<std::string>> missing[]
        = { { std::nullopt, "Token A" }, { 7, std::nullopt }, { std::nullopt, std::nullopt } };
    for (const auto& [session, label] : missing) {
        model.check(session, label);
        EXPECT_FALSE(model.expiringCertificate());
        EXPECT_FALSE(model.isLoadingCertificates());
    }
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ExpiringCertificateViewModelTest, FailedLoadShowsNothing)
{
    listing = { certificate("soon", now + 24h) };
    model.check(7, "Token A");
    release();
    fail = true;
    model.check(7, "Token A");
    release();
    EXPECT_FALSE(model.expiringCertificate());
    EXPECT_FALSE(model.isLoadingCertificates());
}

TEST_F(ExpiringCertificateViewModelTest, LoadOfAnEndedSessionIsDropped)
{
    listing = { certificate("old token", now - 24h) };
    model.check(7, "Token A");
    model.check(std::nullopt, std::nullopt); // logged out while loading
    EXPECT_FALSE(model.isLoadingCertificates());
    open();
    spin();
    EXPECT_FALSE(model.isLoadingCertificates());
    EXPECT_FALSE(model.expiringCertificate()) << "the ended session's warning must not come back";

    // A new login while an old load is still out starts its own load, and only it counts.
    model.check(7, "Token A");
    listing = { certificate("new token", now + 2 * 24h) };
    model.check(9, "Token B");
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_TRUE(model.isLoadingCertificates());
    release();
    EXPECT_FALSE(model.isLoadingCertificates());
    ASSERT_TRUE(model.expiringCertificate());
    EXPECT_EQ(model.expiringCertificate()->id, "new token");
}

TEST_F(ExpiringCertificateViewModelTest, SurvivesItsOwnerGoingFirst)
{
    auto owned = std::make_unique<ExpiringCertificateViewModel>(loader());
    owned->check(7, "Token A");
    owned.reset();
    open();
    spin();
    SUCCEED();
}

} // namespace
} // namespace orvo::test
