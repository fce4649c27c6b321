#include "token/RefusedPINs.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace orvo
{

RefusedPINs::RefusedPINs()
{
    salt_.resize(32);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt_.data()), 8);
}

std::string RefusedPINs::tokenKey(std::uint64_t slotID, const TokenInfo& token)
{
    if (!token.serialNumber.empty())
        return token.serialNumber;
    return "slot " + std::to_string(slotID) + " label " + token.label;
}

QByteArray RefusedPINs::digest(std::string_view pin) const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(salt_);
    hash.addData(QByteArrayView(pin.data(), qsizetype(pin.size())));
    return hash.result();
}

bool RefusedPINs::allows(const std::string& token, std::string_view pin, PINEntry entry) const
{
    if (entry == PINEntry::typed)
        return true;
    const QByteArray candidate = digest(pin);
    const std::lock_guard lock(mutex_);
    const auto found = refused_.find(token);
    return found == refused_.end() || found->second != candidate;
}

void RefusedPINs::refused(const std::string& token, std::string_view pin)
{
    QByteArray said = digest(pin);
    const std::lock_guard lock(mutex_);
    refused_[token] = std::move(said);
}

void RefusedPINs::accepted(const std::string& token)
{
    const std::lock_guard lock(mutex_);
    refused_.erase(token);
}

} // namespace orvo
