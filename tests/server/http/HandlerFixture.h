// The /crypto and /api/v1 handlers in process: the real server on a free port over a SoftHSM2
// token, the real signing services over a PFX store in a private folder, the PIN dialog answered
// from a script, and an endpoint log that every test's PINs and passwords must stay out of.
#pragma once

#include "EndpointLogReader.h"
#include "platform/EndpointFileLogger.h"
#include "server/http/HTTPServerService.h"
#include "server/http/Routes.h"
#include "signing/CertificateImportService.h"
#include "signing/CertificateService.h"
#include "signing/SigningService.h"
#include "signing/TokenCSRService.h"
#include "signing/TokenSigner.h"
#include "store/ActiveSignCertStore.h"
#include "store/LocalPFXStorage.h"
#include "store/VirtualBlockStore.h"
#include "store/VirtualPinExpiryService.h"
#include "store/VirtualTokenStore.h"
#include "support/Bytes.h"
#include "support/TempDir.h"
#include "token/AuthenticationTestSupport.h"
#include "token/TokenDirectory.h"
#include "usecase/SigningPINPolicy.h"
#include "virtual/KMSClient.h"
#include "virtual/VirtualTokenService.h"

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace orvo::test
{

// The token of the handler tests: user PIN userPIN; key pair 01 whose certificate names an INN
// and a PINFL, key pair 02 another person's.
inline constexpr const char* userPIN = "q7Y-pin-2048";
inline constexpr const char* wrongPIN = "wrong-PIN-99";
inline constexpr const char* innOfFirst = "123456789";
inline constexpr const char* pinflOfFirst = "12345678901234";
inline constexpr const char* innOfSecond = "987654321";
void populateHandlerToken(SoftHSMToken& token);

// A key and certificate made by openssl, as PEM files and a PKCS#12 file.
struct FileIdentity {
    std::string keyPEM;
    std::string certificatePEM;
    Bytes certificateDER;
    Bytes pfx;
    std::string password;
    std::string thumbprint;
};
FileIdentity makeFileIdentity(const TempDir& folder, const std::string& subject, const std::string& password);

// `openssl cms -verify -noverify` of DER CMS; the content it finds, or none when it does not verify.
std::optional<Bytes> opensslCMSContent(const TempDir& folder, const Bytes& cms);
// The signer certificate's subject line as openssl prints it.
std::string opensslSignerSubject(const TempDir& folder, const Bytes& cms);

struct Answer {
    int status = 0;
    std::string head;
    nlohmann::ordered_json body;
};

class HandlerTest : public AuthenticationTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // One request over a fresh connection. `origin` adds an Origin header, its name spelled as
    // originHeader is.
    Answer ask(const std::string& method, const std::string& path,
        const std::optional<std::string>& body = std::nullopt, const std::optional<std::string>& origin = std::nullopt,
        const std::string& contentType = "application/json");
    Answer post(
        const std::string& path, const nlohmann::json& body, const std::optional<std::string>& origin = std::nullopt)
    {
        return ask("POST", path, body.dump(), origin);
    }
    // Every secret a test used; none may show in the endpoint log.
    void usesSecret(std::string secret) { secrets_.insert(std::move(secret)); }

    // The certificates the token lists, in the listing's order.
    std::vector<CertificateInfo> tokenCertificates();

    std::string originHeader = "Origin";
    TempDir folder { "orvo-http-handlers" };
    std::unique_ptr<SigningPINPolicy> policy;
    std::unique_ptr<LocalPFXStorage> storage;
    std::unique_ptr<SigningService> software;
    std::unique_ptr<TokenSigner> signer;
    std::unique_ptr<CertificateService> certificates;
    TokenDirectory directory { manager };
    std::unique_ptr<CertificateImportService> importer;
    std::unique_ptr<TokenCSRService> csr;
    std::unique_ptr<SecretSealer> sealer;
    std::unique_ptr<VirtualTokenStore> virtualStore;
    std::unique_ptr<ActiveSignCertStore> active;
    std::unique_ptr<KMSClient> kms;
    std::unique_ptr<VirtualBlockStore> lockout;
    std::unique_ptr<VirtualPinExpiryService> pinAge;
    std::unique_ptr<VirtualTokenService> virtualTokens;
    SessionActivity activity;
    ServerServices services;
    OwnerKeys owner = OwnerKeys::generate();
    std::unique_ptr<EndpointFileLogger> endpointLog;
    std::unique_ptr<HTTPServerService> server;

private:
    std::set<std::string> secrets_;
};

} // namespace orvo::test
