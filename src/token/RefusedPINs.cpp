/*
 * Keeps, per token key, a salted SHA-256 digest of the last refused PIN together with the token's
 * PIN-count flags at that moment, all under one mutex. allows compares a carried PIN's digest with
 * the stored one and lets it through when the digests differ or the count flags have moved since.
 * refused overwrites the entry; accepted erases it for the same PIN or else refreshes its flags;
 * forget and forgetAll drop entries. The salt is drawn once per instance, so digests only compare
 * within one object.
 */
#include "token/RefusedPINs.h"

#include "token/PKCS11Definitions.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace orvo
{

RefusedPINs::RefusedPINs()
{
    // 32 bytes of salt, filled below as eight 32-bit words (8 × 4 = 32).
    salt_.resize(32);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt_.data()), 8);
}

std::string RefusedPINs::tokenKey(std::uint64_t slotID, const TokenInfo& token)
{
    // Without a serial, two tokens share a key only when slot and label both match: slot 3, label
    // "A" gives "slot 3 label A".
    if (!token.serialNumber.empty())
        return token.serialNumber;
    return "slot " + std::to_string(slotID) + " label " + token.label;
}

QByteArray RefusedPINs::digest(std::string_view pin) const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Salt first: the same PIN digests alike within this object and differently in another
    // instance.
    hash.addData(salt_);
    hash.addData(QByteArrayView(pin.data(), qsizetype(pin.size())));
    return hash.result();
}

namespace
{

// The flags that move when the token counts a PIN: another program's wrong PIN sets them, its right
// one clears them.
std::uint64_t pinCountFlags(std::uint64_t flags)
{
    // Only these bits count, so other flags changing (a login state, say) never unblock a refused
    // PIN.
    return flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
}

} // namespace

bool RefusedPINs::allows(const std::string& token, std::string_view pin, PINEntry entry, std::uint64_t tokenFlags) const
{
    if (entry == PINEntry::typed)
        return true;
    // Hashed before locking, which keeps the hash outside the critical section.
    const QByteArray candidate = digest(pin);
    const std::lock_guard lock(mutex_);
    const auto found = refused_.find(token);
    if (found == refused_.end() || found->second.digest != candidate)
        return true;
    // The token counted a PIN since it refused this one: another program's login may have set the
    // PIN to it.
    return pinCountFlags(found->second.flags) != pinCountFlags(tokenFlags);
}

void RefusedPINs::refused(const std::string& token, std::string_view pin, std::uint64_t tokenFlags)
{
    // Overwrites: only the latest refusal per token is kept, and a second wrong PIN replaces the
    // first.
    Refusal said { digest(pin), tokenFlags };
    const std::lock_guard lock(mutex_);
    refused_[token] = std::move(said);
}

void RefusedPINs::accepted(const std::string& token, std::string_view pin, std::uint64_t tokenFlags)
{
    const QByteArray said = digest(pin);
    const std::lock_guard lock(mutex_);
    const auto found = refused_.find(token);
    if (found == refused_.end())
        return;
    // Another PIN accepted keeps the entry but records the flags after our own login, so the count
    // it reset is not later read as another program's doing.
    if (found->second.digest == said)
        refused_.erase(found);
    else
        found->second.flags = tokenFlags;
}

void RefusedPINs::forget(const std::string& token)
{
    const std::lock_guard lock(mutex_);
    refused_.erase(token);
}

void RefusedPINs::forgetAll()
{
    const std::lock_guard lock(mutex_);
    refused_.clear();
}

} // namespace orvo
