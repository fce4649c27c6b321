// Notices tokens being plugged in and pulled out by listing the slots, and announces them as
// tokenConnected / tokenDisconnected signals, and any change of what is listed as slotsChanged. It
// lists them every 2 seconds, or, when it follows device events, after each USB device event or
// pcscd's word of a reader and otherwise only as often as it must.
#pragma once

#include "core/Models.h"
#include "token/PKCS11Manager.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvo
{

class TokenMonitorService : public QObject
{
    Q_OBJECT
public:
    // Lists the slots; runs on a worker thread and may throw (a failed scan keeps the last known
    // state).
    using SlotSource = std::function<std::vector<SlotData>()>;

    static constexpr std::chrono::milliseconds defaultPollingInterval { 2000 };
    // Polls in a row a token must be missing before it counts as pulled out.
    static constexpr int disconnectThreshold = 2;
    // After a device event: a reader and its card reach the module's slot list some time after the
    // device itself, so polls follow quickly for a while.
    static constexpr std::chrono::milliseconds burstInterval { 500 };
    static constexpr std::chrono::milliseconds burstLength { 5000 };
    // With device events followed: the fallback for tokens that come without one (virtual tokens).
    static constexpr std::chrono::milliseconds defaultIdleInterval { 30000 };

    // initialize() then getSlots() on the manager; a module with no slot at all lists no token.
    static SlotSource slotSource(PKCS11Manager& manager);

    explicit TokenMonitorService(SlotSource source, std::chrono::milliseconds pollingInterval = defaultPollingInterval,
        QObject* parent = nullptr);

    // Polls at once and then every interval. Starting twice keeps one timer.
    void startMonitoring();
    void stopMonitoring();
    // Runs one poll now (after the one under way, if any) and returns when it is applied.
    QCoro::Task<> refreshTokens();

    // From now on deviceEventArrived() says when to look: polls come at the idle interval, except
    // while a listed slot is a removable device (a card goes into a reader with no device event) or
    // a token is missing from one poll (its removal is confirmed at the polling interval).
    void followDeviceEvents(std::chrono::milliseconds idleInterval = defaultIdleInterval);
    // A device came or went: polls at once (or right after the poll under way) and then quickly
    // for burstLength.
    void deviceEventArrived();
    // From now on pcscd tells when a card or a reader comes or goes (ReaderEvents): a removable
    // slot no longer needs polling.
    void followReaderEvents();
    // pcscd told of a card or a reader, or came or went: polls as for a device event, and the
    // listing that follows is announced by slotsChanged whatever it finds (a service that went
    // may leave the same slots listed, yet the screens say something else).
    void readersChanged();
    // The pace the timer runs at now.
    std::chrono::milliseconds currentInterval() const { return timer_.intervalAsDuration(); }

    bool isMonitoring() const { return isMonitoring_; }
    // "slot_<id>" of the tokens held to be connected, in no particular order.
    std::vector<std::string> connectedTokens() const;
    // The slot a token ID of the signals names; none for another form.
    static std::optional<std::uint64_t> slotOf(const QString& tokenID);
    // When a scan last worked.
    std::optional<TimePoint> lastCheckDate() const { return lastCheckDate_; }
    // A token in its first missing poll still counts.
    bool hasConnectedTokens() const { return !connected_.empty(); }

signals:
    void isMonitoringChanged(bool isMonitoring);
    void connectedTokensChanged();
    void lastCheckDateChanged();
    void pollFinished();
    // A token appeared in / vanished from a slot; tokenID is "slot_<id>".
    void tokenConnected(QString tokenID);
    void tokenDisconnected(QString tokenID);
    // What a poll listed differs from the last one: a slot came or went, a token in a slot, the
    // listing began or ceased to fail; or pcscd told of a change (readersChanged).
    void slotsChanged();

private:
    // One poll. Polls never overlap: a tick that comes while one is under way is skipped.
    QCoro::Task<> checkTokenStatus();
    void apply(const std::vector<std::string>& current);
    // Announces slotsChanged when the listing (slots and their tokens; none for a failed scan)
    // differs from the last one, or pcscd asked for it.
    void compareListing(std::optional<std::vector<std::pair<std::uint64_t, bool>>> listing);
    void updateInterval();

    SlotSource source_;
    QTimer timer_;
    std::chrono::milliseconds pollingInterval_;
    std::chrono::milliseconds idleInterval_ { defaultIdleInterval };
    bool followingEvents_ = false;
    bool followingReaders_ = false;
    bool announceNext_ = false; // pcscd told of a change: the next listing is announced
    std::optional<std::vector<std::pair<std::uint64_t, bool>>> lastListing_; // none: failed or not yet
    bool listedOnce_ = false;
    bool removableSlot_ = false; // as of the last scan that worked
    bool pollAgain_ = false; // an event came during a poll that may have listed the slots before it
    std::chrono::steady_clock::time_point burstEnd_ {};
    bool isMonitoring_ = false;
    bool polling_ = false;
    bool scanFailing_ = false; // logged once, not at every poll
    // Connected tokens and, for each, the polls in a row it has been missing.
    std::map<std::string, int> connected_;
    std::optional<TimePoint> lastCheckDate_;
};

} // namespace orvo
