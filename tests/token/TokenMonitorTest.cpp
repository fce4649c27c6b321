// The token monitor over scripted slot lists: which signals each poll sends, that polls never
// overlap, and the pace device events set.
#include "support/TestMain.h"
#include "support/TestTime.h"
#include "token/TokenMonitorService.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;

constexpr int fail = -1; // a scan that throws

// A scan: the slot IDs that hold a token, or {fail}.
using Scan = std::vector<int>;

std::vector<SlotData> slotsOf(const Scan& scan)
{
    if (scan == Scan { fail })
        throw std::runtime_error("no driver");
    std::vector<SlotData> slotList;
    for (const int id : scan) {
        SlotData slot;
        slot.slotID = std::uint64_t(id);
        slot.isTokenPresent = true;
        slotList.push_back(slot);
    }
    SlotData empty; // a reader without a card never counts
    empty.slotID = 99;
    slotList.push_back(empty);
    return slotList;
}

// Notifications of one poll: appearances and disappearances, in the order posted.
struct Posted {
    std::vector<std::string> connected;
    std::vector<std::string> disconnected;
    bool operator==(const Posted&) const = default;
    friend void PrintTo(const Posted& posted, std::ostream* out)
    {
        *out << "connected {";
        for (const auto& id : posted.connected)
            *out << ' ' << id;
        *out << " } disconnected {";
        for (const auto& id : posted.disconnected)
            *out << ' ' << id;
        *out << " }";
    }
};

class Recorder
{
public:
    explicit Recorder(TokenMonitorService& monitor)
    {
        QObject::connect(&monitor, &TokenMonitorService::tokenConnected, &context_, [this](const QString& id) {
            EXPECT_TRUE(current.disconnected.empty()) << "appearances come first";
            current.connected.push_back(id.toStdString());
        });
        QObject::connect(&monitor, &TokenMonitorService::tokenDisconnected, &context_,
            [this](const QString& id) { current.disconnected.push_back(id.toStdString()); });
    }
    Posted take()
    {
        Posted taken = current;
        std::sort(taken.connected.begin(), taken.connected.end());
        std::sort(taken.disconnected.begin(), taken.disconnected.end());
        current = {};
        return taken;
    }
    Posted current;

private:
    QObject context_;
};

TEST(TokenMonitor, ScriptedPollsPostExactlyTheChanges)
{
    struct Poll {
        Scan scan;
        Posted posted;
        bool hasTokens;
    };
    struct Case {
        const char* name;
        std::vector<Poll> polls;
    };
    const Case cases[] = {
        { "token present at start", { { { 0 }, { { "slot_0" }, {} }, true }, { { 0 }, {}, true } } },
        { "pulled out: reported on the second missing poll",
            { { { 0 }, { { "slot_0" }, {} }, true }, { {}, {}, true }, { {}, { {}, { "slot_0" } }, false },
                { {}, {}, false } } },
        { "missing from one poll only: nothing",
            { { { 0 }, { { "slot_0" }, {} }, true }, { {}, {}, true }, { { 0 }, {}, true }, { {}, {}, true },
                { { 0 }, {}, true } } },
        { "two tokens between polls", { { {}, {}, false }, { { 1, 2 }, { { "slot_1", "slot_2" }, {} }, true } } },
        { "failed scans keep the last known state",
            { { { 0 }, { { "slot_0" }, {} }, true }, { { fail }, {}, true }, { { fail }, {}, true }, { {}, {}, true },
                { {}, { {}, { "slot_0" } }, false } } },
        { "a failed scan between two missing polls",
            { { { 0 }, { { "slot_0" }, {} }, true }, { {}, {}, true }, { { fail }, {}, true },
                { {}, { {}, { "slot_0" } }, false } } },
        { "failing from the start: nothing known", { { { fail }, {}, false }, { { 4 }, { { "slot_4" }, {} }, true } } },
        { "one comes, one goes",
            { { { 0 }, { { "slot_0" }, {} }, true }, { { 7 }, { { "slot_7" }, {} }, true },
                { { 7 }, { {}, { "slot_0" } }, true } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<std::deque<Scan>>();
        for (const auto& poll : c.polls)
            script->push_back(poll.scan);
        TokenMonitorService monitor([script] {
            const Scan scan = script->front();
            script->pop_front();
            return slotsOf(scan);
        });
        Recorder recorder(monitor);
        Posted signalled;
        QObject::connect(&monitor, &TokenMonitorService::tokenConnected,
            [&signalled](const QString& id) { signalled.connected.push_back(id.toStdString()); });
        QObject::connect(&monitor, &TokenMonitorService::tokenDisconnected,
            [&signalled](const QString& id) { signalled.disconnected.push_back(id.toStdString()); });
        int index = 0;
        bool scanned = false;
        for (const auto& poll : c.polls) {
            SCOPED_TRACE(index++);
            QCoro::waitFor(monitor.refreshTokens());
            scanned = scanned || poll.scan != Scan { fail };
            EXPECT_EQ(recorder.take(), poll.posted);
            std::sort(signalled.connected.begin(), signalled.connected.end());
            std::sort(signalled.disconnected.begin(), signalled.disconnected.end());
            EXPECT_EQ(std::exchange(signalled, {}), poll.posted) << "the typed signals match the notifications";
            EXPECT_EQ(monitor.hasConnectedTokens(), poll.hasTokens);
            EXPECT_EQ(monitor.lastCheckDate().has_value(), scanned) << "the date of the last scan that worked";
        }
    }
}

// slotsChanged says when what is listed changes (a slot, a token in it, a scan that begins or
// ceases to fail), never for a listing like the last; pcscd's word (readersChanged) is passed on
// after the poll it brings, whatever it finds: a service that went may leave the same list.
TEST(TokenMonitor, SlotsChangedFollowsTheListing)
{
    struct Poll {
        Scan scan;
        bool pcscdSpoke = false; // the poll follows readersChanged, otherwise a refresh
        bool announced = true;
    };
    const Poll polls[] = {
        { { 0 } }, // the first listing is news
        { { 0 }, false, false },
        { {}, false, true }, // the token is missing (its removal not yet confirmed)
        { {}, false, false },
        { { fail }, false, true },
        { { fail }, false, false },
        { {}, false, true },
        { {}, true, true },
        { { 3 }, true, true },
    };
    auto script = std::make_shared<std::deque<Scan>>();
    for (const auto& poll : polls)
        script->push_back(poll.scan);
    // No timer poll comes between: each scan is one the test asked for.
    TokenMonitorService monitor(
        [script] {
            const Scan scan = script->front();
            script->pop_front();
            return slotsOf(scan);
        },
        std::chrono::hours(1));
    int announced = 0;
    int finished = 0;
    QObject::connect(&monitor, &TokenMonitorService::slotsChanged, [&announced] { ++announced; });
    QObject::connect(&monitor, &TokenMonitorService::pollFinished, [&finished] { ++finished; });
    const auto pollEnds = [&finished](int after) {
        QElapsedTimer timer;
        timer.start();
        while (finished <= after && timer.elapsed() < scaledMs(5000))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return finished > after;
    };
    monitor.startMonitoring();
    int index = 0;
    for (const Poll& poll : polls) {
        SCOPED_TRACE(index);
        const int before = finished;
        if (index++ > 0) {
            if (poll.pcscdSpoke)
                monitor.readersChanged();
            else
                QCoro::waitFor(monitor.refreshTokens());
        }
        ASSERT_TRUE(pollEnds(before));
        EXPECT_EQ(std::exchange(announced, 0), poll.announced ? 1 : 0);
    }
    monitor.stopMonitoring();
}

// The manager's scan: a module that lists no slot at all (a token with its own reader pulled out)
// lists no token; a scan that fails says nothing.
TEST(TokenMonitor, ManagerScansTellNoSlotsFromFailures)
{
    class ScriptedSlots : public PKCS11Manager
    {
    public:
        ScriptedSlots()
            : PKCS11Manager(ModuleSearch {})
        {
        }
        void initialize() override
        {
            if (failure && failure->kind() == PKCS11Error::Kind::libraryNotFound)
                throw *failure;
        }
        std::vector<SlotData> getSlots() override
        {
            if (failure)
                throw *failure;
            return slotsOf({ 0 });
        }
        std::optional<PKCS11Error> failure;
    };
    struct Case {
        const char* name;
        PKCS11Error failure;
        bool disconnected;
    };
    const Case cases[] = {
        { "no slots", PKCS11Error::noSlots(), true },
        { "slot list refused", PKCS11Error::sessionFailed(CKR_DEVICE_ERROR), false },
        { "no module", PKCS11Error::libraryNotFound(), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSlots manager;
        TokenMonitorService monitor(TokenMonitorService::slotSource(manager));
        Recorder recorder(monitor);
        QCoro::waitFor(monitor.refreshTokens());
        EXPECT_EQ(recorder.take(), (Posted { { "slot_0" }, {} }));
        manager.failure = c.failure;
        QCoro::waitFor(monitor.refreshTokens());
        QCoro::waitFor(monitor.refreshTokens());
        EXPECT_EQ(recorder.take(), (c.disconnected ? Posted { {}, { "slot_0" } } : Posted {}));
        EXPECT_EQ(monitor.hasConnectedTokens(), !c.disconnected);
    }
}

// A slot source that takes its time and notes how many scans ran at once.
struct SlowSource {
    std::atomic<int> running { 0 };
    std::atomic<int> mostAtOnce { 0 };
    std::atomic<int> scans { 0 };

    TokenMonitorService::SlotSource source()
    {
        return [this] {
            const int now = ++running;
            int most = mostAtOnce;
            while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) { }
            QThread::msleep(30);
            ++scans;
            --running;
            return slotsOf({ 3 });
        };
    }
};

void spin(std::chrono::milliseconds duration)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

TEST(TokenMonitor, TimerPollsNeverOverlap)
{
    SlowSource slow;
    TokenMonitorService monitor(slow.source(), 10ms);
    Recorder recorder(monitor);
    monitor.startMonitoring();
    spin(scaled(400ms));
    monitor.stopMonitoring();
    // The last scan ends, then its answer arrives.
    QElapsedTimer timer;
    timer.start();
    while (slow.running > 0 && timer.elapsed() < scaledMs(5000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    spin(100ms);
    EXPECT_EQ(slow.mostAtOnce, 1);
    EXPECT_GE(slow.scans, 3);
    EXPECT_EQ(recorder.take(), (Posted { { "slot_3" }, {} }));
}

TEST(TokenMonitor, RefreshWaitsForThePollUnderWay)
{
    SlowSource slow;
    TokenMonitorService monitor(slow.source(), 1h);
    monitor.startMonitoring(); // first poll starts at once
    monitor.startMonitoring(); // already monitoring: no second poll
    EXPECT_TRUE(monitor.isMonitoring());
    QCoro::waitFor(monitor.refreshTokens());
    EXPECT_EQ(slow.scans, 2);
    EXPECT_EQ(slow.mostAtOnce, 1);
    monitor.stopMonitoring();
    monitor.stopMonitoring();
    EXPECT_FALSE(monitor.isMonitoring());
}

// A slot list the test changes between polls, counting the scans.
struct SettableSource {
    std::mutex lock;
    std::vector<SlotData> slotList;
    std::atomic<int> scans { 0 };

    void set(bool tokenPresent, bool removable)
    {
        SlotData slot;
        slot.slotID = 4;
        slot.isTokenPresent = tokenPresent;
        slot.flags = removable ? 0x2 /* CKF_REMOVABLE_DEVICE */ : 0;
        std::lock_guard guard(lock);
        slotList = { slot };
    }
    TokenMonitorService::SlotSource source()
    {
        return [this] {
            ++scans;
            std::lock_guard guard(lock);
            return slotList;
        };
    }
};

void waitForScans(SettableSource& source, int count)
{
    QElapsedTimer timer;
    timer.start();
    while (source.scans < count && timer.elapsed() < scaledMs(5000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    spin(20ms); // the answer reaches the main thread
}

TEST(TokenMonitor, DeviceEventsSetThePace)
{
    constexpr auto polling = 2s, idle = 30s;
    // Each case: the slot list before and after a step, and the pace the monitor then keeps.
    const struct {
        const char* what;
        bool removableSlot;
        bool tokenAfter; // the token at the second scan (present at the first)
        bool event; // the second scan follows a device event, otherwise a refresh
        std::chrono::milliseconds pace;
        std::vector<std::string> connected;
        bool readerEvents = false; // pcscd tells of cards and readers
    } cases[] = {
        { "virtual token, nothing happens: the idle fallback", false, true, false, idle, { "slot_4" } },
        { "a reader slot: cards come without device events", true, true, false, polling, { "slot_4" } },
        { "a reader slot whose cards pcscd tells of: the idle fallback", true, true, false, idle, { "slot_4" }, true },
        { "device event: quick polls for a while", false, true, true, TokenMonitorService::burstInterval,
            { "slot_4" } },
        { "token missing once: its removal is confirmed at the polling pace", false, false, false, polling,
            { "slot_4" } },
        { "token missing once with pcscd's events: confirmed at the polling pace too", true, false, false, polling,
            { "slot_4" }, true },
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        SettableSource list;
        list.set(true, tc.removableSlot);
        TokenMonitorService monitor(list.source(), polling);
        EXPECT_EQ(monitor.currentInterval(), polling) << "polling until device events are followed";
        monitor.followDeviceEvents(idle);
        if (tc.readerEvents)
            monitor.followReaderEvents();
        monitor.startMonitoring();
        waitForScans(list, 1);
        EXPECT_EQ(monitor.currentInterval(), tc.removableSlot && !tc.readerEvents ? polling : idle);

        list.set(tc.tokenAfter, tc.removableSlot);
        if (tc.event) {
            monitor.deviceEventArrived(); // polls at once, no refresh asked
            waitForScans(list, 2);
        } else {
            QCoro::waitFor(monitor.refreshTokens());
        }
        EXPECT_EQ(list.scans, 2);
        EXPECT_EQ(monitor.currentInterval(), tc.pace);
        auto connected = monitor.connectedTokens();
        EXPECT_EQ(connected, tc.connected);
        monitor.stopMonitoring();
    }
}

TEST(TokenMonitor, DeviceEventDuringAPollBringsAnotherPoll)
{
    // The poll under way may have listed the slots before the device came: one more follows it.
    SlowSource slow;
    TokenMonitorService monitor(slow.source(), 1h);
    monitor.followDeviceEvents(1h);
    monitor.startMonitoring(); // a poll under way
    monitor.deviceEventArrived();
    monitor.deviceEventArrived(); // events in one burst: still one more poll
    QElapsedTimer timer;
    timer.start();
    while (slow.scans < 2 && timer.elapsed() < scaledMs(5000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // A third poll in a row would come at once; the burst's own next poll comes burstInterval after
    // the event, so watch only until shortly before it, whatever the time scale.
    const qint64 watchUntil = TokenMonitorService::burstInterval.count() * 4 / 5;
    spin(std::chrono::milliseconds(std::max<qint64>(0, watchUntil - timer.elapsed())));
    EXPECT_EQ(slow.scans, 2);
    EXPECT_EQ(slow.mostAtOnce, 1);
    monitor.stopMonitoring();
    // Stopped: an event starts nothing.
    monitor.deviceEventArrived();
    spin(scaled(100ms));
    EXPECT_EQ(slow.scans, 2);
}

} // namespace

const TestMain testMain({
    .application = TestMainOptions::Application::core,
});

} // namespace orvo::test
