// A signing key on the vendor token, published beside the certificate that carries its public key.
#pragma once

#include "extension/ExtensionExport.h"
#include "extension/KeychainItems.h"

#include <memory>

namespace tarvik
{

class TARVIK_EXPORT SmartToken : public tk::TKTokenKeychainKey
{
public:
    // Nothing when no key can be made from the certificate (neither RSA nor a prime-curve EC key).
    static std::shared_ptr<SmartToken> create(
        const tk::Certificate& certificate, std::int64_t objectID, tk::ObjectID certificateID, bool alwaysAuthenticate);

    SmartToken(const tk::KeyDescription& description, std::int64_t objectID, tk::ObjectID certificateID,
        bool alwaysAuthenticate);

    bool alwaysAuthenticate() const { return alwaysAuthenticate_; }
    const tk::ObjectID& certificateID() const { return certificateID_; }
    // The identifier the service knows the key by.
    std::uint8_t keyID() const;
    // The key's NIST SP 800-78 algorithm identifier (0x11 P-256, 0x14 P-384, 0x06 RSA-1024,
    // 0x07 RSA-2048), 0 for any other key.
    std::uint8_t algID() const;

private:
    bool alwaysAuthenticate_;
    tk::ObjectID certificateID_;
};

} // namespace tarvik
