/*
 * Builds the JSON bodies the agent posts to the bank and turns the bank's JSON answers into typed
 * structs. Each typed reader parses the body once, takes the shared "status" with "error" as its
 * default, then lets a lambda for that answer pull its own fields through the member helpers.
 * Those helpers treat null as absent and throw BankAnswerError on a wrong type. The SMS gateway's
 * answer is read without throwing, into one of three outcomes.
 */
#include "virtual/BankProtocol.h"

namespace orvo
{

namespace
{

using JSON = nlohmann::json;

JSON parseAnswer(std::string_view body)
{
    // With exceptions off, malformed text gives a discarded value instead of throwing, so bad JSON
    // and a non-object such as an array both become the same BankAnswerError.
    JSON json = JSON::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        throw BankAnswerError("the answer is not a JSON object");
    return json;
}

// An absent key and an explicit null both give nullptr, so {"x": null} reads as if "x" were not
// sent; the pointer points into `object` and is valid only while it lives.
const JSON* member(const JSON& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

std::optional<std::string> optionalAnswerText(const JSON& object, const char* key)
{
    const JSON* value = member(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        throw BankAnswerError(std::string("\"") + key + "\" is not a string");
    return value->get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const JSON& object, const char* key)
{
    const JSON* value = member(object, key);
    if (!value)
        return std::nullopt;
    // nlohmann stores non-negative integers as unsigned and negative ones as signed, so this
    // branch takes e.g. 42 while the next takes -5; 9223372036854775808 exceeds INT64_MAX and a
    // float such as 1.0 is not an integer, so both throw.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
        return std::int64_t(value->get<std::uint64_t>());
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    throw BankAnswerError(std::string("\"") + key + "\" is not a whole number");
}

std::int64_t requiredInteger(const JSON& object, const char* key)
{
    const auto value = optionalInteger(object, key);
    if (!value)
        throw BankAnswerError(std::string("\"") + key + "\" is missing");
    return *value;
}

// Every answer of the bank is a JSON object with a status, which counts as an error when it is
// missing; `read` takes the rest of the answer's fields.
template <typename Answer, typename Read> Answer decodeAnswer(std::string_view body, Read read)
{
    const JSON json = parseAnswer(body);
    Answer answer;
    // A missing or null status counts as "error", while a status of another type throws.
    answer.status = optionalAnswerText(json, "status").value_or("error");
    read(json, answer);
    return answer;
}

} // namespace

CertificateSubject bankSubjectFromJSON(const JSON& object)
{
    if (!object.is_object())
        throw BankAnswerError("\"subject\" is not an object");
    CertificateSubject subject;
    // Every entry's pointer-to-member receives the key's string or nullopt, so missing subject
    // fields stay empty instead of failing.
    for (const CertificateSubjectField& field : certificateSubjectFields)
        subject.*field.member = optionalAnswerText(object, field.key);
    return subject;
}

CheckUserResponse CheckUserResponse::decode(std::string_view body)
{
    return decodeAnswer<CheckUserResponse>(body, [](const JSON& json, CheckUserResponse& response) {
        // When "user" is present, its ids and its subject are required; otherwise the ids are read
        // at the top level with 0 as their default, and the subject there is optional.
        if (const JSON* user = member(json, "user")) {
            if (!user->is_object())
                throw BankAnswerError("\"user\" is not an object");
            response.userId = requiredInteger(*user, "user_id");
            response.branchUserId = requiredInteger(*user, "branch_user_id");
            const JSON* subject = member(*user, "subject");
            if (!subject)
                throw BankAnswerError("\"user\" has no \"subject\"");
            response.subject = bankSubjectFromJSON(*subject);
            return;
        }
        response.userId = optionalInteger(json, "user_id").value_or(0);
        response.branchUserId = optionalInteger(json, "branch_user_id").value_or(0);
        if (const JSON* subject = member(json, "subject"))
            response.subject = bankSubjectFromJSON(*subject);
    });
}

GetCertificateApiResponse GetCertificateApiResponse::decode(std::string_view body)
{
    return decodeAnswer<GetCertificateApiResponse>(body, [](const JSON& json, GetCertificateApiResponse& response) {
        // A message of any other shape is left out; it never fails the answer.
        if (const JSON* message = member(json, "message")) {
            if (message->is_string()) {
                response.message = message->get<std::string>();
            } else if (message->is_object()) {
                const auto text = message->find("text");
                if (text != message->end() && text->is_string())
                    response.message = text->get<std::string>();
            }
        }
        response.certificateBase64 = optionalAnswerText(json, "certificate_base64");
        response.requestId = optionalInteger(json, "request_id");
        response.mode = optionalAnswerText(json, "mode");
    });
}

SMSGatewayAnswer readSMSGatewayAnswer(std::string_view body)
{
    const JSON json = JSON::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return SMSGatewayAnswer::notAnObject;
    const auto status = json.find("status");
    const auto result = json.find("result");
    // The answer counts as sent only when status is a string other than "error" and result is a
    // nonzero integer; {"status":"ok"} with no result, or with result 0, reads as refused.
    const bool statusError = status == json.end() || !status->is_string() || status->get<std::string>() == "error";
    const bool resultZero = result == json.end() || !result->is_number_integer() || result->get<std::int64_t>() == 0;
    return statusError || resultZero ? SMSGatewayAnswer::refused : SMSGatewayAnswer::sent;
}

JSON otpSMSBody(
    const std::vector<std::string>& certificateSerials, const BankCertificateRequest& request, const std::string& token)
{
    return { { "cert_sn", certificateSerials }, { "phone", request.phone }, { "inn", request.inn },
        { "token", token } };
}

JSON checkUserBody(const BankCertificateRequest& request, const std::string& token)
{
    return { { "phone", request.phone }, { "inn", request.inn }, { "pinfl", request.pinfl },
        { "cert_sn", request.certSN }, { "password", request.password }, { "token", token } };
}

JSON getCertificateBody(const CheckUserResponse& user, const IssuanceFacts& facts,
    const BankCertificateRequest& request, const std::string& token)
{
    // A subject without a commonName still sends "cn", as an empty string.
    const std::string commonName = user.subject && user.subject->commonName ? *user.subject->commonName : "";
    return { { "platform", facts.platform }, { "os_version", facts.osVersion }, { "csr", facts.csr },
        { "cn", commonName }, { "user_id", user.userId }, { "branch_user_id", user.branchUserId },
        { "macaddr", facts.macAddresses }, { "tokenType", request.tokenType }, { "login", request.login },
        { "channel_code", request.channel }, { "module_code", request.moduleCode }, { "token", token } };
}

} // namespace orvo
