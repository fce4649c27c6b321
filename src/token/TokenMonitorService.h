// Notices tokens being plugged in and pulled out by listing the slots every 2 seconds, and
// announces them as tokenConnected / tokenDisconnected signals.
#pragma once

#include "core/Models.h"
#include "token/PKCS11Manager.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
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

    // initialize() then getSlots() on the manager; a module with no slot at all lists no token.
    static SlotSource slotSource(PKCS11Manager& manager);

    explicit TokenMonitorService(SlotSource source, std::chrono::milliseconds pollingInterval = defaultPollingInterval,
        QObject* parent = nullptr);

    // Polls at once and then every interval. Starting twice keeps one timer.
    void startMonitoring();
    void stopMonitoring();
    // Runs one poll now (after the one under way, if any) and returns when it is applied.
    QCoro::Task<> refreshTokens();

    bool isMonitoring() const { return isMonitoring_; }
    // "slot_<id>" of the tokens held to be connected, in no particular order.
    std::vector<std::string> connectedTokens() const;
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

private:
    // One poll. Polls never overlap: a tick that comes while one is under way is skipped.
    QCoro::Task<> checkTokenStatus();
    void apply(const std::vector<std::string>& current);

    SlotSource source_;
    QTimer timer_;
    bool isMonitoring_ = false;
    bool polling_ = false;
    bool scanFailing_ = false; // logged once, not at every poll
    // Connected tokens and, for each, the polls in a row it has been missing.
    std::map<std::string, int> connected_;
    std::optional<TimePoint> lastCheckDate_;
};

} // namespace orvo
