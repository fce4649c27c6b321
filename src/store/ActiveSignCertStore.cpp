#include "store/ActiveSignCertStore.h"

#include "platform/SettingsStore.h"
#include "store/LocalPFXStorage.h"

#include <algorithm>
#include <cctype>

namespace orvo
{

ActiveSignCertStore::ActiveSignCertStore(SettingsStore& settings, QObject* parent)
    : QObject(parent)
    , settings_(settings)
{
}

std::optional<ActiveSignCertStore::Active> ActiveSignCertStore::current() const
{
    Active active { settings_.read(Settings::activeSignCertSN), settings_.read(Settings::activeSignCertThumb), false };
    if (active.serialNumber.empty() && active.thumbprint.empty())
        return std::nullopt;
    active.isVirtual = settings_.read(Settings::activeSignCertVirtual);
    return active;
}

void ActiveSignCertStore::setActive(const std::string& serialNumber, const std::string& thumbprint, bool isVirtual)
{
    settings_.write(Settings::activeSignCertSN, serialNumber);
    settings_.write(Settings::activeSignCertThumb, thumbprint);
    settings_.write(Settings::activeSignCertVirtual, isVirtual);
    notifyChanged();
}

void ActiveSignCertStore::clear()
{
    settings_.remove(Settings::activeSignCertSN.key);
    settings_.remove(Settings::activeSignCertThumb.key);
    settings_.remove(Settings::activeSignCertVirtual.key);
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
        },
        Qt::QueuedConnection);
}

} // namespace orvo

#include "moc_ActiveSignCertStore.cpp"
