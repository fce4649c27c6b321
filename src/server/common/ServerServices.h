// The services both servers answer from, handed over by the composition root: one value for the
// /crypto and /api/v1 handlers and for the command protocol. A member left empty is a service
// that is not there; each handler or command answers that case itself, never as a success.
#pragma once

#include "token/AuthenticationService.h"
#include "token/SessionActivity.h"
#include "usecase/CertificateImportUseCase.h"
#include "usecase/SigningUseCase.h"

#include <QPointer>
#include <functional>
#include <string>
#include <vector>

namespace orvo
{

class ActiveSignCertStore;
class CertificateImportService;
class CertificateService;
class CMSVerifier;
class OriginConsent;
class PINPrompt;
class SigningService;
class TokenCSRService;
class TokenDirectory;
class TokenSigner;
class VirtualTokenService;
class VirtualTokenStore;

struct ServerServices {
    // Held weakly: no request keeps the login alive.
    QPointer<AuthenticationService> auth;
    // Which PIN a token signature, an import or a request's login may go on with.
    QPointer<SigningPINPolicy> pinPolicy;
    // The slots and tokens the module shows.
    TokenDirectory* tokens = nullptr;
    CertificateService* certificates = nullptr;
    // Token keys and the PKCS#12 files kept for them.
    TokenSigner* tokenSigner = nullptr;
    // Kept PKCS#12 files only (the further items of a virtual-token request or list).
    SigningService* softwareSigner = nullptr;
    CertificateImportService* importer = nullptr;
    TokenCSRService* csrService = nullptr;
    VirtualTokenService* virtualTokens = nullptr;
    VirtualTokenStore* virtualStore = nullptr;
    ActiveSignCertStore* activeCertificate = nullptr;
    const CMSVerifier* cmsVerifier = nullptr;
    // Marks the login session busy while a request reads or signs on it, so that refreshes stay away.
    SessionActivity* activity = nullptr;
    // Asks the user for a PIN a request may not supply itself (an untrusted page).
    PINPrompt* prompt = nullptr;
    // Asks the user before an untrusted page acts or reads identifying data; without it such
    // requests are refused.
    QPointer<OriginConsent> consent;
    // The machine's hardware addresses; none when empty.
    std::function<std::vector<std::string>()> macAddresses;
    // Answered by the command protocol's getVersion; "1.0.0" when empty.
    std::string version;

    // Marks the session busy for the scope's life; nothing when no activity record is kept.
    SessionActivity::Scope busy(std::uint64_t session) const
    {
        return activity ? activity->begin(session) : SessionActivity::Scope {};
    }

    // What the use cases are built on, the same for both servers.
    SigningServices signing() const
    {
        SigningServices services { auth, certificates, tokenSigner, softwareSigner, virtualTokens, activeCertificate,
            activity };
        services.pinPolicy = pinPolicy;
        return services;
    }
    ImportServices imports() const { return ImportServices { auth, importer, tokens, activity, pinPolicy }; }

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
