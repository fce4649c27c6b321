/*
 * Deletes the token PIN items earlier versions left in the keychain. It asks the shared Secret
 * Service to remove unlocked items under the agent's service whose account starts with the PIN
 * prefix, then returns the count it reports.
 */
#include "platform/KeychainService.h"

#include "core/Constants.h"
#include "core/Log.h"
#include "platform/SecretService.h"

#include <string>

namespace orvo
{

KeychainService& KeychainService::shared()
{
    // Allocated once and never deleted, so the reference stays valid during static destruction.
    static KeychainService* instance = new KeychainService;
    return *instance;
}

QCoro::Task<std::size_t> KeychainService::removeEarlierPINs(std::chrono::milliseconds wait)
{
    auto removal = SecretService::shared().removeUnlockedByPrefix(
        std::string(Constants::Keychain::serviceName), std::string(Constants::Keychain::pinAccountPrefix), wait);
    const SecretService::Result result = co_await std::move(removal);
    if (!result.ok()) {
        Log::debug("🔑", "Earlier versions' token PINs not removed from the keychain:", result.message);
        co_return std::size_t { 0 };
    }
    // The count comes back as decimal text in result.data, and empty data is read as zero.
    const std::size_t removed = std::stoul(result.data.empty() ? std::string("0") : result.data);
    if (removed > 0)
        Log::debug("🔑", "Token PINs earlier versions kept in the keychain removed:", removed);
    co_return removed;
}

} // namespace orvo
