// The fallback of token signing when the token holds no key for a request: PKCS#12 files kept on
// the token in data objects, then the local PFX store.
#pragma once

#include "signing/CMSBuilder.h"
#include "token/PKCS11Manager.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

class SigningService;

// Every failure is thrown; calls block on the module and on openssl.
class KeptPFXSigner
{
public:
    // `passwords` replaces the passwords tried on kept files (the empty one and the
    // storedPFXPasswords setting) when given.
    KeptPFXSigner(
        PKCS11Manager& manager, SigningService& software, std::function<std::vector<std::string>()> passwords = {});

    // A raw signature by the first kept file on the token that opens (with `thumbprint`, only one
    // whose certificate has it), else by the local PFX store.
    Bytes sign(CK_SESSION_HANDLE session, const Bytes& data, std::string_view mechanism, const std::string& thumbprint);
    // CMS SignedData by the first kept file on the token that opens and signs.
    Bytes signCMS(CK_SESSION_HANDLE session, const Bytes& data, const std::string& thumbprint, CMSContent detached);

private:
    std::vector<std::string> passwords() const;

    PKCS11Manager& manager_;
    SigningService& software_;
    std::function<std::vector<std::string>()> passwords_;
};

} // namespace orvo
