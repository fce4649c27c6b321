// The services the /crypto and /api/v1 handlers answer from, handed over by the composition root.
// A member left empty is a service that is not there; each handler answers that case itself.
#pragma once

#include "token/AuthenticationService.h"
#include "token/SessionActivity.h"

#include <QPointer>
#include <functional>
#include <string>
#include <vector>

namespace orvo
{

class ActiveSignCertStore;
class OriginConsent;
class CertificateImportService;
class CertificateService;
class PINPrompt;
class SigningService;
class TokenCSRService;
class TokenDirectory;
class TokenSigner;
class VirtualTokenService;
class VirtualTokenStore;

struct HandlerServices {
    QPointer<AuthenticationService> auth;
    // The slots and tokens the module shows.
    TokenDirectory* tokens = nullptr;
    CertificateService* certificates = nullptr;
    // Token keys and the PFX files kept for them.
    TokenSigner* tokenSigner = nullptr;
    // Kept PFX files only (the further items of a virtual-token request).
    SigningService* softwareSigner = nullptr;
    CertificateImportService* importer = nullptr;
    TokenCSRService* csrService = nullptr;
    VirtualTokenService* virtualTokens = nullptr;
    VirtualTokenStore* virtualStore = nullptr;
    ActiveSignCertStore* activeCertificate = nullptr;
    // Marks the login session busy while a request reads or signs on it, so that refreshes stay away.
    SessionActivity* activity = nullptr;
    // Asks the user for a PIN a request may not supply itself (an untrusted page).
    PINPrompt* prompt = nullptr;
    // Asks the user before an untrusted page acts or reads identifying data; without it such
    // requests are refused.
    QPointer<OriginConsent> consent;
    // The machine's hardware addresses; none when empty.
    std::function<std::vector<std::string>()> macAddresses;

    SessionActivity::Scope busy(std::uint64_t session) const
    {
        return activity ? activity->begin(session) : SessionActivity::Scope {};
    }

    std::vector<std::string> macAddressList() const
    {
        return macAddresses ? macAddresses() : std::vector<std::string> {};
    }

    // The login as the handlers see it: a service that is there, logged in, with a session and a token.
    bool isLoggedIn() const
    {
        return auth && auth->isAuthenticated() && auth->currentSessionID() && auth->currentToken();
    }
};

} // namespace orvo
