#include "store/ActiveSignCertStore.h"

#include "platform/AppConfig.h"
#include "platform/NotificationCenter.h"
#include "store/LocalPFXStorage.h"

#include <algorithm>
#include <cctype>

namespace orvo
{

ActiveSignCertStore::ActiveSignCertStore(SettingsStore& settings, NotificationCenter& notifications, QObject* parent)
    : QObject(parent)
    , settings_(settings)
    , notifications_(notifications)
{
}

std::optional<ActiveSignCertStore::Active> ActiveSignCertStore::current() const
{
    const auto text = [this](std::string_view key) {
        const auto value = settings_.value(key);
        return value ? value->toString().toStdString() : std::string {};
    };
    Active active { text(serialKey), text(thumbprintKey), false };
    if (active.serialNumber.empty() && active.thumbprint.empty())
        return std::nullopt;
    const auto flag = settings_.value(virtualKey);
    active.isVirtual = flag && flag->toBool();
    return active;
}

void ActiveSignCertStore::setActive(const std::string& serialNumber, const std::string& thumbprint, bool isVirtual)
{
    settings_.setValue(serialKey, QString::fromStdString(serialNumber));
    settings_.setValue(thumbprintKey, QString::fromStdString(thumbprint));
    settings_.setValue(virtualKey, isVirtual);
    notifyChanged();
}

void ActiveSignCertStore::clear()
{
    settings_.remove(serialKey);
    settings_.remove(thumbprintKey);
    settings_.remove(virtualKey);
    notifyChanged();
}

bool ActiveSignCertStore::isActive(const std::string& serialNumber, const std::string& thumbprint) const
{
    const auto active = current();
    if (!active)
        return false;
    // A stored thumbprint decides alone: a certificate without one does not match by serial,
    // or two certificates with the same serial could both count as active.
    if (!active->thumbprint.empty())
        return !thumbprint.empty() && norm(active->thumbprint) == norm(thumbprint);
    if (!active->serialNumber.empty() && !serialNumber.empty())
        return active->serialNumber == serialNumber;
    return false;
}

std::string ActiveSignCertStore::norm(std::string_view thumbprint)
{
    // The one normal form of every path that compares thumbprints.
    return normalizedThumbprint(thumbprint);
}

void ActiveSignCertStore::notifyChanged()
{
    // Writers may sit on any thread; observers see the change on the main thread.
    QMetaObject::invokeMethod(
        this,
        [this] {
            ++revision_;
            emit revisionChanged(revision_);
            notifications_.post(changedNotification);
        },
        Qt::QueuedConnection);
}

} // namespace orvo
