// /crypto/getCertificate: a certificate for the logged-in token issued through the bank server the
// request names (which must be a listed bank): an SMS code first, then the user check, a key pair
// and request made on the token, the issuance call, and the certificate written to the token.
#pragma once

#include "server/common/ServerServices.h"
#include "server/http/BankProtocol.h"
#include "server/http/CryptoReplies.h"
#include "server/http/HTTPMessage.h"

#include <QCoro/QCoroTask>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;

namespace orvo
{

// The answer of a bank server: its HTTP status and body. Throws BankServerError when no answer
// came (a bad URL, a transport failure, the time-out).
struct BankServerAnswer {
    int status = 0;
    std::string body;
};

class BankServerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// JSON posts to bank servers. Lives on the main thread.
class BankServerClient
{
public:
    explicit BankServerClient(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    ~BankServerClient();

    QCoro::Task<BankServerAnswer> post(std::string url, std::string jsonBody);

private:
    std::unique_ptr<QNetworkAccessManager> network_;
    std::chrono::milliseconds timeout_;
};

// Whether a request may go to this bank URL: the URL is under a base URL of the bank table or of
// the kmsBankURL setting. A URL that does not parse is left to the sending, which fails on it.
bool isRefusedBankAddress(const std::string& url);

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

    QCoro::Task<HTTPResponse> handle(std::optional<std::string> body);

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

    QCoro::Task<CryptoGetCertificateResponse> sendSmsOtp(CryptoGetCertificateRequest request);
    QCoro::Task<CryptoGetCertificateResponse> verifyUserAndIssue(CryptoGetCertificateRequest request);
    // The issuance call and the import, once the token holds the request's key pair.
    QCoro::Task<CryptoGetCertificateResponse> issueAndImport(
        CryptoGetCertificateRequest request, CheckUserResponse user, CSRResult csr);
    QCoro::Task<CSRResult> generateCSROnToken(std::optional<CertificateSubject> subject);
    // Writes nothing unless the answer is one certificate for the request's key.
    QCoro::Task<ImportResult> importCertificateToToken(
        std::string certificateBase64, std::string requestBase64, std::string containerName, std::string tokenSN);
    // Destroys the key pair made for a request that ends without its certificate on the token.
    QCoro::Task<> removeKeyPair(std::string containerName);
    // Posts to the address and reads the answer as the type; throws on any failure, a status
    // other than 200 included.
    template <typename Answer> QCoro::Task<Answer> postToApi(std::string url, nlohmann::json body);

    ServerServices services_;
    Options options_;
    BankServerClient client_;
};

} // namespace orvo
