#include "platform/KeychainService.h"

#include "core/Constants.h"
#include "core/Conversions.h"
#include "core/Log.h"
#include "platform/SecretService.h"

#include <nlohmann/json.hpp>

namespace orvo
{

KeychainError::KeychainError(Kind kind, std::int32_t status, const std::string& text)
    : std::runtime_error(text)
    , kind_(kind)
    , status_(status)
{
}

KeychainError KeychainError::saveFailed(std::int32_t status)
{
    return { Kind::saveFailed, status, "Failed to save to keychain: " + std::to_string(status) };
}

KeychainError KeychainError::deleteFailed(std::int32_t status)
{
    return { Kind::deleteFailed, status, "Failed to delete from keychain: " + std::to_string(status) };
}

KeychainError KeychainError::notFound()
{
    return { Kind::notFound, 0, "Item not found in keychain" };
}

KeychainError KeychainError::invalidData()
{
    return { Kind::invalidData, 0, "Invalid data in keychain" };
}

KeychainService& KeychainService::shared()
{
    static KeychainService* instance = new KeychainService;
    return *instance;
}

std::string KeychainService::account(const std::string& tokenID)
{
    return std::string(Constants::Keychain::pinAccountPrefix) + tokenID;
}

QCoro::Task<> KeychainService::savePIN(std::string pin, std::string tokenID, std::string tokenSerial)
{
    auto& secrets = SecretService::shared();
    const std::string service(Constants::Keychain::serviceName);
    const std::string name = account(tokenID);
    auto removal = secrets.remove(service, name);
    co_await std::move(removal);
    const nlohmann::json item = { { "serialNumber", tokenSerial }, { "pin", pin } };
    auto writing = secrets.write(service, name, item.dump());
    const SecretService::Result result = co_await std::move(writing);
    if (!result.ok()) {
        Log::debug("🔑", "Keychain save failed for", name, "status", result.status);
        throw KeychainError::saveFailed(result.status);
    }
}

QCoro::Task<std::string> KeychainService::getPIN(std::string tokenID, std::string tokenSerial)
{
    auto reading = SecretService::shared().read(std::string(Constants::Keychain::serviceName), account(tokenID));
    const SecretService::Result result = co_await std::move(reading);
    if (!result.ok())
        throw KeychainError::notFound();
    if (!isValidUtf8(result.data))
        throw KeychainError::invalidData();
    const auto item = nlohmann::json::parse(result.data, nullptr, false);
    if (!item.is_object() || !item.contains("pin") || !item["pin"].is_string() || !item.contains("serialNumber")
        || !item["serialNumber"].is_string())
        throw KeychainError::invalidData();
    if (item["serialNumber"].get<std::string>() != tokenSerial) {
        Log::debug("🔑", "Keychain PIN kept for another token in", tokenID);
        throw KeychainError::notFound();
    }
    co_return item["pin"].get<std::string>();
}

QCoro::Task<> KeychainService::deletePIN(std::string tokenID)
{
    auto removal = SecretService::shared().remove(std::string(Constants::Keychain::serviceName), account(tokenID));
    const SecretService::Result result = co_await std::move(removal);
    if (!result.ok() && result.status != SecretService::entryNotFound)
        throw KeychainError::deleteFailed(result.status);
}

QCoro::Task<bool> KeychainService::hasPIN(std::string tokenID)
{
    auto reading = SecretService::shared().read(std::string(Constants::Keychain::serviceName), account(tokenID));
    const SecretService::Result result = co_await std::move(reading);
    co_return result.ok();
}

} // namespace orvo
