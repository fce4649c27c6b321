// A client's session on a token: which operations a key offers, PIN authentication, and signing
// through the vendor service.
#pragma once

#include "extension/ExtensionExport.h"
#include "extension/TokenKit.h"

#include <atomic>
#include <memory>

namespace tarvik
{

class SmartToken;
class Token;

inline constexpr const char* authenticationRequiredText = "Authentication required!";

class TARVIK_EXPORT TokenSession : public tk::TKSmartCardTokenSession, public std::enable_shared_from_this<TokenSession>
{
public:
    enum AuthState : std::int64_t { notAuthenticated = 0, authenticated = 1 };

    explicit TokenSession(std::shared_ptr<Token> token);

    std::shared_ptr<tk::TKTokenSmartCardPINAuthOperation> beginAuthForOperation(
        tk::TKTokenOperation operation, const std::string& constraint, tk::TKError* error) override;
    bool supportsOperation(tk::TKTokenOperation operation, const tk::ObjectID& keyObjectID,
        const tk::TKTokenKeyAlgorithm& algorithm) override;
    std::optional<Bytes> signData(const Bytes& dataToSign, const tk::ObjectID& keyObjectID,
        const tk::TKTokenKeyAlgorithm& algorithm, tk::TKError* error) override;
    std::optional<Bytes> decryptData(const Bytes& ciphertext, const tk::ObjectID& keyObjectID,
        const tk::TKTokenKeyAlgorithm& algorithm, tk::TKError* error) override;
    std::optional<Bytes> performKeyExchange(const Bytes& otherPartyPublicKeyData, const tk::ObjectID& keyObjectID,
        const tk::TKTokenKeyAlgorithm& algorithm, const tk::TKTokenKeyExchangeParameters& parameters,
        tk::TKError* error) override;

    // The PKCS#11 mechanism number the service expects for a requested algorithm.
    static std::uint32_t getAlgoID(const tk::TKTokenKeyAlgorithm& algorithm);

    std::int64_t authState() const { return authState_.load(); }
    void setAuthState(std::int64_t state) { authState_.store(state); }
    const std::shared_ptr<Token>& smartToken() const { return token_; }

private:
    std::shared_ptr<SmartToken> keyFor(const tk::ObjectID& keyObjectID) const;
    // The key an operation may use: found, and the session logged in; else null with `error` set.
    std::shared_ptr<SmartToken> usableKey(const tk::ObjectID& keyObjectID, tk::TKError* error) const;

    std::shared_ptr<Token> token_;
    // Written by PIN operations and read by signing, on the framework's threads.
    std::atomic<std::int64_t> authState_ { notAuthenticated };
};

} // namespace tarvik
