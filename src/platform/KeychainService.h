// Keeps hardware-token PINs in the user's keychain (Secret Service), one item per token.
#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvo
{

class KeychainError : public std::runtime_error
{
public:
    enum class Kind { saveFailed, deleteFailed, notFound, invalidData };

    static KeychainError saveFailed(std::int32_t status);
    static KeychainError deleteFailed(std::int32_t status);
    static KeychainError notFound();
    static KeychainError invalidData();

    Kind kind() const { return kind_; }
    std::int32_t status() const { return status_; }

private:
    KeychainError(Kind kind, std::int32_t status, const std::string& text);
    Kind kind_;
    std::int32_t status_;
};

// Items live under service `Constants::Keychain::serviceName`, account "pin_" + token id.
// The token's serial number is kept with the PIN: a slot can hold another token later, and
// handing it this token's PIN would burn one of its retries.
// Every call is awaited: a locked keyring must not freeze dialogs and timers.
class KeychainService
{
public:
    static KeychainService& shared();
    virtual ~KeychainService() = default;

    // Replaces any PIN kept for the token.
    virtual QCoro::Task<> savePIN(std::string pin, std::string tokenID, std::string tokenSerial);
    // Throws notFound when nothing is kept, or when it was kept for a token with another serial.
    virtual QCoro::Task<std::string> getPIN(std::string tokenID, std::string tokenSerial);
    // A missing item counts as deleted.
    virtual QCoro::Task<> deletePIN(std::string tokenID);
    virtual QCoro::Task<bool> hasPIN(std::string tokenID);

    static std::string account(const std::string& tokenID);

protected:
    KeychainService() = default;
};

} // namespace orvo
