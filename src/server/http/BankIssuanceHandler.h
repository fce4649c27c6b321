// /crypto/getCertificate: a certificate for the logged-in token issued through the bank server the
// request names (which must be a listed bank): an SMS code first, then the user check, a key pair
// and request made on the token, the issuance call, and the certificate written to the token.
#pragma once

#include "server/common/ServerServices.h"
#include "server/http/CryptoReplies.h"
#include "server/http/CryptoRequests.h"
#include "server/http/HTTPMessage.h"
#include "virtual/BankServerClient.h"

#include <QCoro/QCoroTask>
#include <chrono>
#include <optional>
#include <string>

namespace orvo
{

// A 16-character name from a-z, A-Z and 0-9, each drawn uniformly from the secure random source.
std::string randomContainerName();

class BankIssuanceHandler
{
public:
    struct Options {
        std::chrono::milliseconds timeout = std::chrono::seconds(60);
        // Sent as "platform" and "os_version".
        std::string platform = "linux";
        std::string osVersion;
    };

    BankIssuanceHandler(ServerServices services, Options options);
    ~BankIssuanceHandler();

    QCoro::Task<HTTPResponse> handle(std::optional<CryptoGetCertificateRequest> request);

private:
    struct CSRResult {
        std::optional<std::string> csr;
        std::string containerName;
        std::optional<std::string> error;
    };
    struct ImportResult {
        bool success = false;
        std::optional<std::string> error;
    };
    // The wire request as the steps use it: where it goes, what the bank is told, and the token
    // the certificate must be written to.
    struct Issuance {
        std::string bankURL;
        BankCertificateRequest bank;
        std::string tokenSN;
    };

    QCoro::Task<CryptoGetCertificateResponse> sendSmsOtp(Issuance issuance);
    QCoro::Task<CryptoGetCertificateResponse> verifyUserAndIssue(Issuance issuance);
    // The issuance call and the import, once the token holds the request's key pair.
    QCoro::Task<CryptoGetCertificateResponse> issueAndImport(Issuance issuance, CheckUserResponse user, CSRResult csr);
    QCoro::Task<CSRResult> generateCSROnToken(std::optional<CertificateSubject> subject);
    // Writes nothing unless the answer is one certificate for the request's key.
    QCoro::Task<ImportResult> importCertificateToToken(
        std::string certificateBase64, std::string requestBase64, std::string containerName, std::string tokenSN);
    // Destroys the key pair made for a request that ends without its certificate on the token.
    QCoro::Task<> removeKeyPair(std::string containerName);
    // The login's session held for one step on the token, so that no PIN check's re-login comes
    // between the step's key lookups and its use of the keys; none when nobody is logged in.
    QCoro::Task<std::optional<SigningGrant>> holdLogin();

    ServerServices services_;
    Options options_;
    BankServerClient client_;
};

} // namespace orvo
