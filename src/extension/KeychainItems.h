// Certificates and keys a token publishes to the keychain, and the token's list of them.
#pragma once

#include "extension/ExtensionExport.h"
#include "extension/TKError.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

typedef struct x509_st X509;

namespace tk
{

// An item's identifier within its token: a number (keys here) or byte data (certificates here).
using ObjectID = std::variant<std::int64_t, Bytes>;

// A parsed X.509 certificate; made only from bytes that are exactly one DER certificate.
class TARVIK_EXPORT Certificate
{
public:
    static std::optional<Certificate> createWithData(std::span<const std::uint8_t> der);

    const Bytes& data() const { return der_; }
    const X509* x509() const { return x509_.get(); }

private:
    Certificate(Bytes der, std::shared_ptr<X509> x509);

    Bytes der_;
    std::shared_ptr<X509> x509_;
};

class TARVIK_EXPORT TKTokenKeychainItem
{
public:
    explicit TKTokenKeychainItem(ObjectID objectID);
    virtual ~TKTokenKeychainItem();

    const ObjectID& objectID() const { return objectID_; }
    // Operation number to constraint ("PIN" and the like).
    const std::map<int, std::string>& constraints() const { return constraints_; }
    void setConstraints(std::map<int, std::string> constraints) { constraints_ = std::move(constraints); }

private:
    ObjectID objectID_;
    std::map<int, std::string> constraints_;
};

class TARVIK_EXPORT TKTokenKeychainCertificate : public TKTokenKeychainItem
{
public:
    TKTokenKeychainCertificate(Certificate certificate, ObjectID objectID);

    const Certificate& certificate() const { return certificate_; }
    const Bytes& data() const { return certificate_.data(); }

private:
    Certificate certificate_;
};

enum class KeyType { RSA, ECSECPrimeRandom };

// What a key item learns from its certificate.
struct TARVIK_EXPORT KeyDescription {
    KeyType keyType;
    int keySizeInBits;
    Bytes publicKey; // DER SubjectPublicKeyInfo

    // Nothing for key types a token key cannot have (only RSA and prime-curve EC keys can).
    static std::optional<KeyDescription> fromCertificate(const Certificate& certificate);
};

class TARVIK_EXPORT TKTokenKeychainKey : public TKTokenKeychainItem
{
public:
    TKTokenKeychainKey(const KeyDescription& description, ObjectID objectID);

    KeyType keyType() const { return keyType_; }
    int keySizeInBits() const { return keySizeInBits_; }
    const Bytes& publicKeyData() const { return publicKey_; }

    bool canSign() const { return canSign_; }
    void setCanSign(bool value) { canSign_ = value; }
    bool canDecrypt() const { return canDecrypt_; }
    void setCanDecrypt(bool value) { canDecrypt_ = value; }
    bool canPerformKeyExchange() const { return canPerformKeyExchange_; }
    void setCanPerformKeyExchange(bool value) { canPerformKeyExchange_ = value; }
    bool suitableForLogin() const { return suitableForLogin_; }
    void setSuitableForLogin(bool value) { suitableForLogin_ = value; }

private:
    KeyType keyType_;
    int keySizeInBits_;
    Bytes publicKey_;
    bool canSign_ = false;
    bool canDecrypt_ = false;
    bool canPerformKeyExchange_ = false;
    bool suitableForLogin_ = false;
};

// The items a token shows; filled once while the token is made, then read from any thread.
class TARVIK_EXPORT TKTokenKeychainContents
{
public:
    void fillWithItems(std::vector<std::shared_ptr<TKTokenKeychainItem>> items);
    std::vector<std::shared_ptr<TKTokenKeychainItem>> items() const;
    std::shared_ptr<TKTokenKeychainKey> keyForObjectID(const ObjectID& objectID, TKError* error = nullptr) const;
    std::shared_ptr<TKTokenKeychainCertificate> certificateForObjectID(
        const ObjectID& objectID, TKError* error = nullptr) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<TKTokenKeychainItem>> items_;
};

} // namespace tk
