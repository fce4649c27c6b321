// Certificates and keys a token publishes to the keychain, and the token's list of them.
#include "extension/KeychainItems.h"

#include <limits>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tk
{

Certificate::Certificate(Bytes der, std::shared_ptr<X509> x509)
    : der_(std::move(der))
    , x509_(std::move(x509))
{
}

// Rejects empty input and any size above the largest long, because d2i_X509 takes its length as a
// long. d2i_X509 moves the cursor past the bytes it parsed, so the end check below sees whether
// the input was exactly one certificate.
std::optional<Certificate> Certificate::createWithData(std::span<const std::uint8_t> der)
{
    if (der.empty() || der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max()))
        return std::nullopt;
    const unsigned char* cursor = der.data();
    // The X509_free deleter lets copies of a Certificate share one parsed object, which is freed
    // together with the last copy.
    std::shared_ptr<X509> x509(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
    // Bytes after the certificate mean the piece was not one certificate.
    if (!x509 || cursor != der.data() + der.size())
        return std::nullopt;
    return Certificate(Bytes(der.begin(), der.end()), std::move(x509));
}

TKTokenKeychainItem::TKTokenKeychainItem(ObjectID objectID)
    : objectID_(std::move(objectID))
{
}

TKTokenKeychainItem::~TKTokenKeychainItem() = default;

TKTokenKeychainCertificate::TKTokenKeychainCertificate(Certificate certificate, ObjectID objectID)
    : TKTokenKeychainItem(std::move(objectID))
    , certificate_(std::move(certificate))
{
}

// X509_get0_pubkey returns a key that still belongs to the certificate, so it is not freed here.
// The description is valid only while the certificate it came from is alive.
std::optional<KeyDescription> KeyDescription::fromCertificate(const Certificate& certificate)
{
    EVP_PKEY* key = X509_get0_pubkey(certificate.x509());
    if (!key)
        return std::nullopt;
    KeyDescription description;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        description.keyType = KeyType::RSA;
        break;
    case EVP_PKEY_EC:
        description.keyType = KeyType::ECSECPrimeRandom;
        break;
    default:
        return std::nullopt;
    }
    // Gives the key's size, for instance 2048 for an RSA-2048 key or 256 for a P-256 key.
    description.keySizeInBits = EVP_PKEY_get_bits(key);
    // i2d_PUBKEY is called twice. With a null output it only returns the encoded length. The
    // second call writes into the sized buffer and must produce the same length, or the
    // description is dropped.
    int length = i2d_PUBKEY(key, nullptr);
    if (length <= 0)
        return std::nullopt;
    description.publicKey.resize(static_cast<std::size_t>(length));
    unsigned char* out = description.publicKey.data();
    if (i2d_PUBKEY(key, &out) != length)
        return std::nullopt;
    return description;
}

TKTokenKeychainKey::TKTokenKeychainKey(const KeyDescription& description, ObjectID objectID)
    : TKTokenKeychainItem(std::move(objectID))
    , keyType_(description.keyType)
    , keySizeInBits_(description.keySizeInBits)
    , publicKey_(description.publicKey)
{
}

// Replaces the whole list at once, under the lock that readers also take.
void TKTokenKeychainContents::fillWithItems(std::vector<std::shared_ptr<TKTokenKeychainItem>> items)
{
    std::lock_guard lock(mutex_);
    items_ = std::move(items);
}

// Returns a copy of the list, so the caller can walk it without holding the lock. The items
// themselves are shared, not copied.
std::vector<std::shared_ptr<TKTokenKeychainItem>> TKTokenKeychainContents::items() const
{
    std::lock_guard lock(mutex_);
    return items_;
}

namespace
{

// The first item of that type with the object ID; none, and the error set, without one.
template <typename Item>
std::shared_ptr<Item> itemForObjectID(
    const std::vector<std::shared_ptr<TKTokenKeychainItem>>& items, const ObjectID& objectID, TKError* error)
{
    // Object IDs compare by variant alternative and value, so a number never matches byte data. An
    // item with the right ID but the wrong type is skipped, and the search goes on.
    for (const auto& item : items) {
        if (item->objectID() != objectID)
            continue;
        if (auto typed = std::dynamic_pointer_cast<Item>(item))
            return typed;
    }
    setError(error, TKErrorCodeObjectNotFound);
    return nullptr;
}

} // namespace

std::shared_ptr<TKTokenKeychainKey> TKTokenKeychainContents::keyForObjectID(
    const ObjectID& objectID, TKError* error) const
{
    // The lock is held for the whole search, so a concurrent fill cannot swap the list while it is
    // being walked.
    std::lock_guard lock(mutex_);
    return itemForObjectID<TKTokenKeychainKey>(items_, objectID, error);
}

std::shared_ptr<TKTokenKeychainCertificate> TKTokenKeychainContents::certificateForObjectID(
    const ObjectID& objectID, TKError* error) const
{
    std::lock_guard lock(mutex_);
    return itemForObjectID<TKTokenKeychainCertificate>(items_, objectID, error);
}

} // namespace tk
