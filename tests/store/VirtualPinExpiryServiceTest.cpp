// PIN age: days left by the local calendar, the warning window and its once-a-day mark.
#include "store/VirtualPinExpiryService.h"

#include "platform/SettingsStore.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace orvo
{
namespace
{

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Builds a time point from a local wall-clock time, so the cases follow the machine's time zone,
// the same calendar the service counts days by.
TimePoint localTime(int year, int month, int day, int hour, int minute = 0)
{
    const QDateTime time(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime);
    return TimePoint(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

class VirtualPinExpiryServiceTest : public ::testing::Test
{
protected:
    // The settings store is shared and outlives each test, so the changed and notified keys for
    // every serial used, including the empty one, are removed first.
    void SetUp() override
    {
        for (const char* sn : { "AA01", "AA02", "" }) {
            settings().remove(std::string(Settings::virtualPinChanged.prefix) + sn);
            settings().remove(std::string(Settings::virtualPinNotified.prefix) + sn);
        }
    }
    static SettingsStore& settings() { return SettingsStore::shared(); }

    TimePoint now_ = localTime(2024, 6, 15, 12);
    // The service reads now_ through this lambda, so a test moves time by assigning to now_.
    VirtualPinExpiryService service_ { settings(), [this] { return now_; } };
};

TEST_F(VirtualPinExpiryServiceTest, DaysLeftAndWhetherAWarningIsDue)
{
    struct Case {
        const char* what;
        TimePoint changed;
        std::optional<int> daysLeft;
        std::optional<int> notify;
    };
    // Each case records a PIN change at its own moment, then asks at noon: days left is 90 minus
    // the whole days elapsed, a warning is due at 14 days or fewer, and past expiry the count goes
    // negative and the warning still comes.
    const Case cases[] = {
        { "just set", localTime(2024, 6, 15, 11), 90, std::nullopt },
        { "75 days", localTime(2024, 6, 15, 11) - 75 * 24h, 15, std::nullopt },
        { "76 days", localTime(2024, 6, 15, 11) - 76 * 24h, 14, 14 },
        { "76 days less an hour: still 75 whole days", localTime(2024, 6, 15, 13) - 76 * 24h, 15, std::nullopt },
        { "90 days", localTime(2024, 6, 15, 11) - 90 * 24h, 0, 0 },
        { "100 days", localTime(2024, 6, 15, 11) - 100 * 24h, -10, -10 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // now_ is swapped so recordPinChanged stamps the case's moment, then put back for the
        // questions that follow.
        const TimePoint saved = now_;
        now_ = c.changed;
        service_.recordPinChanged("AA01");
        now_ = saved;
        EXPECT_EQ(service_.daysLeft("AA01"), c.daysLeft);
        EXPECT_EQ(service_.shouldNotify("AA01"), c.notify);
    }
}

TEST_F(VirtualPinExpiryServiceTest, AWarningMarkHoldsUntilMidnight)
{
    now_ = localTime(2024, 6, 15, 12) - 100 * 24h;
    service_.recordPinChanged("AA01");
    // A mark made at 00:05 suppresses the warning until 23:55 the same day, and the warning
    // returns at 00:01 the next day, so the mark lasts until local midnight rather than for 24
    // hours.
    now_ = localTime(2024, 6, 15, 0, 5);
    service_.markNotified("AA01");

    now_ = localTime(2024, 6, 15, 23, 55);
    EXPECT_EQ(service_.shouldNotify("AA01"), std::nullopt);
    now_ = localTime(2024, 6, 16, 0, 1);
    EXPECT_EQ(service_.shouldNotify("AA01"), -10);

    // A new PIN starts the age again and drops the mark.
    service_.recordPinChanged("AA01");
    EXPECT_EQ(service_.daysLeft("AA01"), 90);
    // Recording the new PIN also removes the notified key.
    EXPECT_FALSE(settings().value(std::string(Settings::virtualPinNotified.prefix) + "AA01"));
}

TEST_F(VirtualPinExpiryServiceTest, NoDateNoWarning)
{
    EXPECT_EQ(service_.daysLeft("AA02"), std::nullopt);
    EXPECT_EQ(service_.shouldNotify("AA02"), std::nullopt);
    // An empty serial stores nothing under the bare prefix, and a stored value that is not a date
    // gives no days left.
    service_.recordPinChanged("");
    EXPECT_FALSE(settings().value(std::string(Settings::virtualPinChanged.prefix)));
    settings().setValue(std::string(Settings::virtualPinChanged.prefix) + "AA02", "not a date");
    EXPECT_EQ(service_.daysLeft("AA02"), std::nullopt);
}

} // namespace
} // namespace orvo
