// What the agent sends to and reads from the bank server a certificate request names: JSON bodies
// of /get_otp_sms, /check_user and /get_certificate_ibank, and the readers of their answers.
// Plain C++.
#pragma once

#include "virtual/CertificateSubject.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

// An answer that does not read as the expected type.
class BankAnswerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The certificate subject the bank proposes. Throws BankAnswerError for a member that is not a
// string (null counts as absent); a "subject" member is not read.
CertificateSubject bankSubjectFromJSON(const nlohmann::json& object);

// /check_user: the user's numbers and subject, at the top level or inside "user".
struct CheckUserResponse {
    std::string status = "error";
    std::int64_t userId = 0;
    std::int64_t branchUserId = 0;
    std::optional<CertificateSubject> subject;

    // Throws BankAnswerError.
    static CheckUserResponse decode(std::string_view body);
};

// /get_certificate_ibank.
struct GetCertificateApiResponse {
    std::string status = "error";
    std::optional<std::string> message; // a string, or the "text" of an object; else none
    std::optional<std::string> certificateBase64;
    std::optional<std::int64_t> requestId;
    std::optional<std::string> mode;

    // Throws BankAnswerError.
    static GetCertificateApiResponse decode(std::string_view body);
};

// How the SMS gateway's answer reads.
enum class SMSGatewayAnswer { sent, notAnObject, refused };
SMSGatewayAnswer readSMSGatewayAnswer(std::string_view body);

// What a certificate request tells the bank: who the user is and how the certificate is wanted.
struct BankCertificateRequest {
    std::string phone;
    std::string inn;
    std::string pinfl;
    std::string certSN;
    std::string password; // the SMS code
    std::string tokenType;
    std::string login;
    std::string channel;
    std::string moduleCode;
};

// The bodies, with the shared API token.
nlohmann::json otpSMSBody(const std::vector<std::string>& certificateSerials, const BankCertificateRequest& request,
    const std::string& token);
nlohmann::json checkUserBody(const BankCertificateRequest& request, const std::string& token);
struct IssuanceFacts {
    std::string platform;
    std::string osVersion;
    std::string csr;
    std::vector<std::string> macAddresses;
};
nlohmann::json getCertificateBody(const CheckUserResponse& user, const IssuanceFacts& facts,
    const BankCertificateRequest& request, const std::string& token);

} // namespace orvo
