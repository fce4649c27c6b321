// A signing key on the vendor token.
#include "extension/SmartToken.h"

namespace tarvik
{

// The key description is derived from the certificate's public key first, so a certificate that
// yields none returns null before any key object is built.
std::shared_ptr<SmartToken> SmartToken::create(
    const tk::Certificate& certificate, std::int64_t objectID, tk::ObjectID certificateID, bool alwaysAuthenticate)
{
    auto description = tk::KeyDescription::fromCertificate(certificate);
    if (!description)
        return nullptr;
    return std::make_shared<SmartToken>(*description, objectID, std::move(certificateID), alwaysAuthenticate);
}

SmartToken::SmartToken(
    const tk::KeyDescription& description, std::int64_t objectID, tk::ObjectID certificateID, bool alwaysAuthenticate)
    : tk::TKTokenKeychainKey(description, objectID)
    , alwaysAuthenticate_(alwaysAuthenticate)
    , certificateID_(std::move(certificateID))
{
}

// Keeps only the low byte of the integer object ID: 16 gives 0x10, and 300 would give 44. std::get
// throws std::bad_variant_access if the ID holds another alternative.
std::uint8_t SmartToken::keyID() const
{
    return static_cast<std::uint8_t>(std::get<std::int64_t>(objectID()));
}

std::uint8_t SmartToken::algID() const
{
    if (keyType() == tk::KeyType::ECSECPrimeRandom) {
        if (keySizeInBits() == 256)
            return 0x11;
        if (keySizeInBits() == 384)
            return 0x14;
    } else if (keyType() == tk::KeyType::RSA) {
        if (keySizeInBits() == 1024)
            return 0x06;
        if (keySizeInBits() == 2048)
            return 0x07;
    }
    // RSA and EC keys of other sizes, such as RSA-4096, also end here.
    return 0;
}

} // namespace tarvik
