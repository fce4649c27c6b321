// When each virtual token's PIN was last set, and whether the user is due a warning that it is
// getting old: a PIN expires after 90 days, and the warning comes from 14 days before, once a
// calendar day.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orvo
{

class SettingsStore;

class VirtualPinExpiryService
{
public:
    static constexpr int maxAgeDays = 90;
    static constexpr int warnWithinDays = 14;

    using Now = std::function<std::chrono::system_clock::time_point()>;

    explicit VirtualPinExpiryService(SettingsStore& settings, Now now = std::chrono::system_clock::now);

    // Stores now as the PIN date and drops the warning mark; nothing for an empty serial.
    void recordPinChanged(const std::string& certSN);
    // The days left (zero or negative once expired) when a warning is due now.
    std::optional<int> shouldNotify(const std::string& certSN) const;
    void markNotified(const std::string& certSN);
    // 90 minus the whole days since the PIN date, in the local calendar; none without a date.
    std::optional<int> daysLeft(const std::string& certSN) const;

private:
    SettingsStore& settings_;
    Now now_;
};

} // namespace orvo
