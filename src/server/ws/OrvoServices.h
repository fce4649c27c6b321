// The services the command protocol answers from, handed over by the composition root. A member
// left empty is a service that is not there; each command answers that case itself.
#pragma once

#include "token/AuthenticationService.h"
#include "token/SessionActivity.h"

#include <QPointer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

class ActiveSignCertStore;
class CertificateImportService;
class CertificateService;
class CMSVerifier;
class SigningService;
class TokenDirectory;
class TokenSigner;
class VirtualTokenService;

struct OrvoServices {
    // Held weakly: the protocol never keeps the login alive.
    QPointer<AuthenticationService> authService;
    // The slots and tokens the module shows.
    TokenDirectory* tokens = nullptr;
    CertificateService* certificateService = nullptr;
    // Token keys, and the PKCS#12 files kept for them.
    TokenSigner* tokenSigner = nullptr;
    // Kept PKCS#12 files only: the further entries of a virtual-token list.
    SigningService* softwareSigner = nullptr;
    CertificateImportService* importer = nullptr;
    VirtualTokenService* virtualTokens = nullptr;
    ActiveSignCertStore* activeCertificate = nullptr;
    const CMSVerifier* cmsVerifier = nullptr;
    // Where reads and signatures on the login session are announced, so that refreshes keep away.
    SessionActivity* activity = nullptr;
    // The machine's hardware addresses.
    std::function<std::vector<std::string>()> macAddresses;
    // Answered by getVersion; "1.0.0" when empty.
    std::string version;

    // Marks the session busy for the scope's life; nothing when no activity record is kept.
    SessionActivity::Scope busy(std::uint64_t session) const
    {
        return activity ? activity->begin(session) : SessionActivity::Scope {};
    }

    std::vector<std::string> macAddressList() const
    {
        return macAddresses ? macAddresses() : std::vector<std::string> {};
    }
};

} // namespace orvo
