/*
 * Polls the slot listing through a SlotSource on a worker thread: on each QTimer tick, on start,
 * and when a device or reader event arrives. polling_ keeps two polls from overlapping, and
 * pollAgain_ queues one more poll for an event that came mid-poll. Each finished scan goes to
 * apply(), which tracks connected tokens with a missed-poll counter, and to compareListing(),
 * which announces slotsChanged on any difference. updateInterval() re-paces the timer after every
 * poll and event from the burst deadline, the events followed, the removable flag and pending
 * removals. refreshTokens() waits on pollFinished before running its own poll.
 */
#include "token/TokenMonitorService.h"

#include "core/Log.h"
#include "platform/BackgroundCall.h"
#include "token/PKCS11Definitions.h"

#include <QCoro/QCoroSignal>
#include <QPointer>
#include <algorithm>
#include <set>

namespace orvo
{

TokenMonitorService::SlotSource TokenMonitorService::slotSource(PKCS11Manager& manager)
{
    // Captures the manager by reference, so it must outlive the source. A noSlots error becomes an
    // empty listing, so every token counts as missing; any other error reaches checkTokenStatus as
    // a failed scan.
    return [&manager] {
        manager.initialize();
        try {
            return manager.getSlots();
        } catch (const PKCS11Error& error) {
            // No slot at all is an answer: a token with its own reader takes its slot with it.
            if (error.kind() == PKCS11Error::Kind::noSlots)
                return std::vector<SlotData> {};
            throw;
        }
    };
}

TokenMonitorService::TokenMonitorService(SlotSource source, std::chrono::milliseconds pollingInterval, QObject* parent)
    : QObject(parent)
    , source_(std::move(source))
    , pollingInterval_(pollingInterval)
{
    timer_.setInterval(pollingInterval);
    // A token plugged in is noticed within the interval give or take a little: the system may
    // group this wake-up with others.
    timer_.setTimerType(Qt::CoarseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // A tick that comes while a poll is under way is dropped, not queued.
        if (!polling_) {
            [[maybe_unused]] auto poll = checkTokenStatus();
        }
    });
}

void TokenMonitorService::startMonitoring()
{
    if (isMonitoring_) {
        AppLogger::shared().info("Already monitoring tokens");
        return;
    }
    AppLogger::shared().info("Starting token monitor (polling mode)");
    isMonitoring_ = true;
    emit isMonitoringChanged(true);
    timer_.start();
    // Polls at once instead of waiting a full interval; skipped when a refreshTokens() poll is
    // already running.
    if (!polling_) {
        [[maybe_unused]] auto poll = checkTokenStatus();
    }
}

void TokenMonitorService::stopMonitoring()
{
    if (!isMonitoring_)
        return;
    AppLogger::shared().info("Stopping token monitor");
    timer_.stop();
    isMonitoring_ = false;
    emit isMonitoringChanged(false);
}

void TokenMonitorService::followDeviceEvents(std::chrono::milliseconds idleInterval)
{
    AppLogger::shared().info("Token monitor follows device events");
    followingEvents_ = true;
    idleInterval_ = idleInterval;
    updateInterval();
}

void TokenMonitorService::deviceEventArrived()
{
    // Each event pushes the burst deadline 5000 ms ahead, so events 3 s apart keep fast polling
    // going until 5 s after the last one.
    burstEnd_ = std::chrono::steady_clock::now() + burstLength;
    updateInterval();
    if (!isMonitoring_)
        return;
    // A poll under way may have read the slots before the event, so pollAgain_ asks for one more
    // poll when it ends.
    if (polling_) {
        pollAgain_ = true;
        return;
    }
    [[maybe_unused]] auto poll = checkTokenStatus();
}

void TokenMonitorService::followReaderEvents()
{
    AppLogger::shared().info("Token monitor follows pcscd's readers");
    followingReaders_ = true;
    updateInterval();
}

void TokenMonitorService::readersChanged()
{
    // Set before the poll, so the listing it produces is announced even when it is unchanged.
    announceNext_ = true;
    deviceEventArrived();
}

void TokenMonitorService::updateInterval()
{
    std::chrono::milliseconds want = pollingInterval_;
    if (followingEvents_) {
        // A token missing from its last poll (count above 0) keeps the pace at the polling
        // interval, so its removal is confirmed quickly. With the defaults, a burst gives 500 ms;
        // after it, a removable slot with no reader events gives 2000 ms, and otherwise 30000 ms.
        const bool confirming
            = std::any_of(connected_.begin(), connected_.end(), [](const auto& entry) { return entry.second > 0; });
        if (std::chrono::steady_clock::now() < burstEnd_)
            want = std::min(burstInterval, pollingInterval_);
        else if ((followingReaders_ || !removableSlot_) && !confirming)
            want = idleInterval_;
    }
    // An unchanged interval is left alone, because setInterval restarts the timer and would push
    // the next poll away on every event.
    if (timer_.intervalAsDuration() == want)
        return;
    timer_.setInterval(want); // restarts an active timer: the next poll is an interval away
    // Polls minutes apart need no precision; the system may group them with other wake-ups.
    timer_.setTimerType(want >= std::chrono::seconds(10) ? Qt::VeryCoarseTimer : Qt::CoarseTimer);
}

QCoro::Task<> TokenMonitorService::refreshTokens()
{
    QPointer<TokenMonitorService> self(this);
    // Waits out a poll under way, since its scan may predate the request; the QPointer ends the
    // loop if the service is destroyed while waiting.
    while (self && polling_)
        co_await qCoro(this, &TokenMonitorService::pollFinished);
    if (self)
        co_await checkTokenStatus();
}

std::optional<std::uint64_t> TokenMonitorService::slotOf(const QString& tokenID)
{
    if (!tokenID.startsWith(u"slot_"))
        return std::nullopt;
    bool number = false;
    // mid(5) drops the "slot_" prefix: "slot_7" gives 7, while "slot_x" or "slot_" gives none.
    const std::uint64_t slot = tokenID.mid(5).toULongLong(&number);
    return number ? std::optional(slot) : std::nullopt;
}

std::vector<std::string> TokenMonitorService::connectedTokens() const
{
    std::vector<std::string> tokens;
    tokens.reserve(connected_.size());
    for (const auto& entry : connected_)
        tokens.push_back(entry.first);
    return tokens;
}

QCoro::Task<> TokenMonitorService::checkTokenStatus()
{
    polling_ = true;
    QPointer<TokenMonitorService> self(this);
    struct Found {
        std::vector<std::string> present;
        bool removable = false;
        std::vector<std::pair<std::uint64_t, bool>> listing;
    };
    std::optional<Found> found;
    try {
        // The source is copied into the worker's lambda, so the background call reads no member of
        // this object.
        SlotSource source = source_;
        auto call = backgroundCall([source] {
            Found scan;
            for (const auto& slot : source()) {
                if (slot.isTokenPresent)
                    scan.present.push_back("slot_" + std::to_string(slot.slotID));
                // A single removable slot marks the whole scan as removable.
                scan.removable = scan.removable || (slot.flags & CKF_REMOVABLE_DEVICE) != 0;
                scan.listing.emplace_back(slot.slotID, slot.isTokenPresent);
            }
            return scan;
        });
        found = co_await std::move(call);
    } catch (const std::exception& error) {
        // A failed scan says nothing about the tokens: the last known state stands, and it does
        // not count as a poll in which they were missing.
        if (self && !scanFailing_)
            AppLogger::shared().error(std::string("Token scan failed: ") + error.what());
    }
    // The service may be destroyed while the scan runs; in that case nothing below touches its
    // members.
    if (!self)
        co_return;
    // Updated only after the log check above, so a run of failures logs only the first one, and a
    // scan that works re-arms the log.
    scanFailing_ = !found;
    if (found) {
        removableSlot_ = found->removable;
        apply(found->present);
        compareListing(std::move(found->listing));
    } else {
        // A failed scan records a listing of none, so the first failure and the first recovery
        // each differ from the last listing and announce slotsChanged.
        compareListing(std::nullopt);
    }
    // Cleared before pollFinished, so a refreshTokens() waiting on that signal finds the way free
    // and can start its own poll.
    polling_ = false;
    updateInterval();
    emit pollFinished();
    // A poll a waiting refreshTokens() started meanwhile began after the event as well.
    if (self && pollAgain_) {
        pollAgain_ = false;
        // If a resumed refreshTokens() already started a poll during the signal, that poll began
        // after the event, so no second poll is started.
        if (isMonitoring_ && !polling_) {
            [[maybe_unused]] auto poll = checkTokenStatus();
        }
    }
}

void TokenMonitorService::compareListing(std::optional<std::vector<std::pair<std::uint64_t, bool>>> listing)
{
    // The first listing always counts as a change, so the first poll always emits slotsChanged.
    const bool differs = !listedOnce_ || listing != lastListing_;
    listedOnce_ = true;
    lastListing_ = std::move(listing);
    if (differs || announceNext_) {
        announceNext_ = false;
        emit slotsChanged();
    }
}

void TokenMonitorService::apply(const std::vector<std::string>& present)
{
    lastCheckDate_ = Clock::now();
    emit lastCheckDateChanged();

    const std::set<std::string> current(present.begin(), present.end());

    // Appearances first, then disappearances.
    for (const auto& id : current) {
        if (!connected_.contains(id)) {
            AppLogger::shared().info("Token connected: " + id);
            connected_[id] = 0;
            emit tokenConnected(QString::fromStdString(id));
        }
        // A present token's missing count returns to 0 on every poll, so only misses in a row
        // count.
        connected_[id] = 0;
    }
    for (auto it = connected_.begin(); it != connected_.end();) {
        if (current.contains(it->first)) {
            ++it;
            continue;
        }
        // With disconnectThreshold 2, a token missing from one poll stays connected with count 1;
        // it is erased, with tokenDisconnected, on the second poll in a row that misses it.
        if (++it->second >= disconnectThreshold) {
            const std::string id = it->first;
            it = connected_.erase(it);
            AppLogger::shared().info("Token disconnected: " + id);
            emit tokenDisconnected(QString::fromStdString(id));
        } else {
            ++it;
        }
    }
    // Emitted after every successful scan, whether or not anything changed.
    emit connectedTokensChanged();
}

} // namespace orvo

#include "moc_TokenMonitorService.cpp"
