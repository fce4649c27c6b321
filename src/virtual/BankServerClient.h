// JSON posts to the bank server a certificate request names: the SMS code, the user check and the
// issuance, each at the base address the request gave, with the shared API token.
#pragma once

#include "virtual/BankProtocol.h"

#include <QCoro/QCoroTask>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class QObject;

namespace orvo
{

// The answer of a bank server: its HTTP status and body. Throws BankServerError when no answer
// came (a bad URL, a transport failure, a time-out, an answer past maxBankAnswerBytes).
struct BankServerAnswer {
    int status = 0;
    std::string body;
};

class BankServerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Whether a request may go to this bank URL: the URL is under a base URL of the bank table or of
// the kmsBankURL setting. A URL that does not parse is left to the sending, which fails on it.
bool isRefusedBankAddress(const std::string& url);

// Lives on the main thread; answers are read on a worker.
class BankServerClient
{
public:
    // `timeout` ends a reply that stays silent that long; `total` one that keeps sending slowly.
    explicit BankServerClient(std::chrono::milliseconds timeout = std::chrono::seconds(60),
        std::chrono::milliseconds total = std::chrono::seconds(120));
    ~BankServerClient();

    QCoro::Task<BankServerAnswer> post(std::string url, std::string jsonBody);

    // <baseURL>/get_otp_sms: the answer as it came, its status and body for the caller to read.
    QCoro::Task<BankServerAnswer> requestOtpSMS(
        std::string baseURL, std::vector<std::string> certificateSerials, BankCertificateRequest request);
    // <baseURL>/check_user and <baseURL>/get_certificate_ibank. Throw BankServerError (no answer, or
    // a status other than 200) or BankAnswerError (an answer that does not read).
    QCoro::Task<CheckUserResponse> checkUser(std::string baseURL, BankCertificateRequest request);
    QCoro::Task<GetCertificateApiResponse> getCertificate(
        std::string baseURL, CheckUserResponse user, IssuanceFacts facts, BankCertificateRequest request);

private:
    template <typename Answer> QCoro::Task<Answer> postFor(std::string url, nlohmann::json body);

    // The parent of the exchanges under way: they end with the client.
    std::unique_ptr<QObject> exchanges_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds total_;
};

} // namespace orvo
