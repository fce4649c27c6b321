/*
 * Keeps two dates per certificate serial in the settings store, the PIN's last change and the last
 * expiry warning, both written as UTC ISO text from the injected clock and read back in local
 * time. recordPinChanged sets the first and clears the second; daysLeft counts local calendar days
 * from the first; shouldNotify combines that count with the second, and markNotified records
 * today's warning.
 */
#include "store/VirtualPinExpiryService.h"

#include "platform/SettingsStore.h"

#include <QDateTime>
#include <QTimeZone>

namespace orvo
{

namespace
{

QDateTime toQt(std::chrono::system_clock::time_point time)
{
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count(), Qt::LocalTime);
}

// Accepts a stored QDateTime or an ISO string; any other type, or text that does not parse, reads
// as no date. The result is turned to local time so that its date() is the local calendar day that
// now_ is compared with.
std::optional<QDateTime> storedDate(const SettingsStore& settings, const std::string& key)
{
    const auto value = settings.value(key);
    if (!value)
        return std::nullopt;
    QDateTime date;
    if (value->typeId() == QMetaType::QDateTime)
        date = value->toDateTime();
    else if (value->typeId() == QMetaType::QString)
        date = QDateTime::fromString(value->toString(), Qt::ISODateWithMs);
    if (!date.isValid())
        return std::nullopt;
    return date.toLocalTime();
}

QString isoText(std::chrono::system_clock::time_point time)
{
    return toQt(time).toUTC().toString(Qt::ISODateWithMs);
}

} // namespace

VirtualPinExpiryService::VirtualPinExpiryService(SettingsStore& settings, Now now)
    : settings_(settings)
    , now_(std::move(now))
{
}

void VirtualPinExpiryService::recordPinChanged(const std::string& certSN)
{
    if (certSN.empty())
        return;
    settings_.setValue(Settings::virtualPinChanged.keyFor(certSN), isoText(now_()));
    settings_.remove(Settings::virtualPinNotified.keyFor(certSN));
}

std::optional<int> VirtualPinExpiryService::daysLeft(const std::string& certSN) const
{
    const auto changed = storedDate(settings_, Settings::virtualPinChanged.keyFor(certSN));
    if (!changed)
        return std::nullopt;
    const QDateTime now = toQt(now_());
    // Whole days elapsed as the local calendar counts them (a day across a clock change is one).
    qint64 days = changed->date().daysTo(now.date());
    // The calendar difference overcounts when the change's time of day is still ahead today:
    // changed 20:00 on the 1st and now 08:00 on the 3rd gives 2 calendar days, but 20:00 on the
    // 3rd is after now, so days becomes 1 and 89 are left.
    if (days > 0 && changed->addDays(days) > now)
        --days;
    else if (days < 0 && changed->addDays(days) < now)
        ++days;
    return maxAgeDays - int(days);
}

std::optional<int> VirtualPinExpiryService::shouldNotify(const std::string& certSN) const
{
    const auto left = daysLeft(certSN);
    if (!left || *left > warnWithinDays)
        return std::nullopt;
    const auto notified = storedDate(settings_, Settings::virtualPinNotified.keyFor(certSN));
    // A warning already marked on today's local date suppresses another until the calendar day
    // changes, whatever the hour.
    if (notified && notified->date() == toQt(now_()).date())
        return std::nullopt;
    return left;
}

void VirtualPinExpiryService::markNotified(const std::string& certSN)
{
    settings_.setValue(Settings::virtualPinNotified.keyFor(certSN), isoText(now_()));
}

} // namespace orvo
