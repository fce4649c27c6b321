// Our stand-in for the operating system's token framework: the card it hands over, and the base
// classes of the driver, token, session and PIN operation it calls on threads of its own.
#pragma once

#include "extension/ExtensionExport.h"
#include "extension/KeyAlgorithm.h"
#include "extension/KeychainItems.h"
#include "extension/TKError.h"

#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tk
{

// Token attaches its "PIN" constraint to SignData. TokenSession::beginAuthForOperation receives
// the operation but does not look at it.
enum TKTokenOperation : int {
    TKTokenOperationNone = 0,
    TKTokenOperationReadData = 1,
    TKTokenOperationSignData = 2,
    TKTokenOperationDecryptData = 3,
    TKTokenOperationPerformKeyExchange = 4,
};

// A value read and written from different threads, under a lock of its own.
template <typename T> class Locked
{
public:
    explicit Locked(T value = {})
        : value_(std::move(value))
    {
    }
    // Returns a copy made under the lock, so the caller never holds the mutex. A read followed by
    // a set is two separate locked steps, not one.
    T get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value)
    {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    // mutable so that the const get can still lock.
    mutable std::mutex mutex_;
    T value_;
};

// The card a matching reader reports. The framework and the extension's sessions touch it from
// different threads, hence the locks.
class TARVIK_EXPORT TKSmartCard
{
public:
    // A card defaults to valid, with an empty slot name.
    explicit TKSmartCard(std::string slotName = {}, bool valid = true);

    const std::string& slotName() const { return slotName_; }
    bool valid() const { return valid_.get(); }
    void setValid(bool valid) { valid_.set(valid); }
    bool sensitive() const { return sensitive_.get(); }
    void setSensitive(bool sensitive) { sensitive_.set(sensitive); }
    // Each read copies the whole std::any under the lock.
    std::any context() const { return context_.get(); }
    void setContext(std::any context) { context_.set(std::move(context)); }

private:
    std::string slotName_;
    Locked<bool> valid_;
    // SmartPINAuth sets this to true after a successful login.
    Locked<bool> sensitive_ { false };
    // Empty until SmartPINAuth stores the bool true here after a successful login.
    Locked<std::any> context_;
};

class TKSmartCardToken;
class TKSmartCardTokenSession;

class TARVIK_EXPORT TKSmartCardTokenDriver
{
public:
    virtual ~TKSmartCardTokenDriver();
    virtual std::shared_ptr<TKSmartCardToken> createTokenForSmartCard(
        std::shared_ptr<TKSmartCard> smartCard, std::optional<Bytes> AID, TKError* error)
        = 0;
};

class TARVIK_EXPORT TKSmartCardToken
{
public:
    TKSmartCardToken(std::shared_ptr<TKSmartCard> smartCard, std::optional<Bytes> AID, std::string instanceID,
        TKSmartCardTokenDriver* tokenDriver);
    virtual ~TKSmartCardToken();

    const std::shared_ptr<TKSmartCard>& smartCard() const { return smartCard_; }
    const std::optional<Bytes>& AID() const { return AID_; }
    const std::string& instanceID() const { return instanceID_; }
    TKSmartCardTokenDriver* tokenDriver() const { return tokenDriver_; }
    // Filled by Token::create. Sessions look keys up here by object ID.
    TKTokenKeychainContents& keychainContents() { return keychainContents_; }
    const TKTokenKeychainContents& keychainContents() const { return keychainContents_; }

    // Token returns a new TokenSession on each call and leaves error untouched.
    virtual std::shared_ptr<TKSmartCardTokenSession> createSession(TKError* error) = 0;

private:
    std::shared_ptr<TKSmartCard> smartCard_;
    std::optional<Bytes> AID_;
    std::string instanceID_;
    TKSmartCardTokenDriver* tokenDriver_;
    TKTokenKeychainContents keychainContents_;
};

// The PIN collected by the framework, and the format it collects it in.
class TARVIK_EXPORT TKTokenSmartCardPINAuthOperation
{
public:
    // These defaults hold unless the operation sets its own. SmartPINAuth sets 8, 64 and 64.
    struct PINFormat {
        int minPINLength = 4;
        int maxPINLength = 8;
        int PINBlockByteLength = 8;
    };

    virtual ~TKTokenSmartCardPINAuthOperation();

    PINFormat& pinFormat() { return format_; }
    const PINFormat& pinFormat() const { return format_; }
    // UTF-8; set by the framework before it calls finishWithError.
    const std::string& PIN() const { return PIN_; }
    // Replaces the whole PIN. Nothing here checks it against pinFormat.
    void setPIN(std::string PIN) { PIN_ = std::move(PIN); }

    // In SmartPINAuth, a refused PIN returns false with AuthenticationFailed, and the session's
    // auth state follows the result either way.
    virtual bool finishWithError(TKError* error) = 0;

private:
    PINFormat format_;
    std::string PIN_;
};

// Passed to performKeyExchange together with the peer's public key.
struct TKTokenKeyExchangeParameters {
    int requestedSize = 0;
    Bytes sharedInfo;
};

class TARVIK_EXPORT TKSmartCardTokenSession
{
public:
    explicit TKSmartCardTokenSession(std::shared_ptr<TKSmartCardToken> token);
    virtual ~TKSmartCardTokenSession();

    const std::shared_ptr<TKSmartCardToken>& token() const { return token_; }
    // Dereferences token_, so it needs a session built with a non-null token.
    const std::shared_ptr<TKSmartCard>& smartCard() const { return token_->smartCard(); }

    // Failures come back as null or an empty optional, with the reason written to error only when
    // the caller passed one.
    virtual std::shared_ptr<TKTokenSmartCardPINAuthOperation> beginAuthForOperation(
        TKTokenOperation operation, const std::string& constraint, TKError* error)
        = 0;
    // Implementations answer from the key and the requested algorithm.
    virtual bool supportsOperation(
        TKTokenOperation operation, const ObjectID& keyObjectID, const TKTokenKeyAlgorithm& algorithm)
        = 0;
    virtual std::optional<Bytes> signData(
        const Bytes& dataToSign, const ObjectID& keyObjectID, const TKTokenKeyAlgorithm& algorithm, TKError* error)
        = 0;
    virtual std::optional<Bytes> decryptData(
        const Bytes& ciphertext, const ObjectID& keyObjectID, const TKTokenKeyAlgorithm& algorithm, TKError* error)
        = 0;
    virtual std::optional<Bytes> performKeyExchange(const Bytes& otherPartyPublicKeyData, const ObjectID& keyObjectID,
        const TKTokenKeyAlgorithm& algorithm, const TKTokenKeyExchangeParameters& parameters, TKError* error)
        = 0;

private:
    std::shared_ptr<TKSmartCardToken> token_;
};

} // namespace tk
