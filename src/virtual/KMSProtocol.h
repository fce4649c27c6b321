// The banks' KMS protocol: request URLs, form and multipart bodies, and the reading of replies.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo
{

class KMSError : public std::runtime_error
{
public:
    enum class Kind { network, badResponse, server };

    static KMSError network(const std::string& text) { return { Kind::network, text, "Network error: " + text }; }
    static KMSError badResponse(const std::string& text)
    {
        return { Kind::badResponse, text, "Unexpected response: " + text };
    }
    static KMSError server(const std::string& text) { return { Kind::server, text, text }; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    KMSError(Kind kind, std::string text, const std::string& description)
        : std::runtime_error(description)
        , kind_(kind)
        , text_(std::move(text))
    {
    }
    Kind kind_;
    std::string text_;
};

namespace KMSProtocol
{

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Subject {
    std::string commonName;
    std::string surName;
    std::string locality;
    std::string state;
    std::string country;
    std::string street;
    std::string email;
    std::string organisation;
    std::string organisationUnit;
    std::string uzINN;
    std::string uzPINFL;
    bool operator==(const Subject&) const = default;
};

struct CheckUserResult {
    std::string userID;
    Subject subject;
    bool operator==(const CheckUserResult&) const = default;
};

struct CertResult {
    std::string status;
    std::string mode;
    std::string certificateBase64;
    std::string serialNumber;
    std::string requestID;
    std::string message;
    bool operator==(const CertResult&) const = default;
};

// The base URL and the method name, with "api/" between them unless the base URL already holds
// "api" somewhere. Nothing else is added or removed.
std::string requestURL(std::string_view baseURL, std::string_view method);

// Every byte except ASCII letters, digits and "-._~" as %XX (upper-case digits).
std::string percentEncode(std::string_view text);
// name=value pairs joined with "&", both sides percent-encoded.
std::string encodeForm(const Fields& fields);
// One part per field, in order, each "--boundary", the field's Content-Disposition line, a blank
// line and the value; then the closing "--boundary--" line. Lines end with CR LF.
std::string multipartBody(std::string_view boundary, const Fields& fields);

// A text as it is, a number as its decimal text, anything else (or nothing) as "".
std::string stringValue(const nlohmann::json* value);
// The server's message: "message" as an object's non-empty "text", or as a non-empty text,
// else a non-empty "error" text.
std::optional<std::string> message(const nlohmann::json& reply);

// The longest excerpt of a bank's text shown to a person, in characters.
inline constexpr std::size_t shownCharacters = 300;
// Said in place of a body that is not text (binary, or compressed data nobody asked for).
inline constexpr const char* notTextAnswer = "The bank's server answered with data that is not text.";

// The first `count` characters of the bank's body when it is UTF-8 text (tabs and line breaks
// allowed, no other control character); none when it is not text, so that no binary reaches a window.
std::optional<std::string> textExcerpt(std::string_view body, std::size_t count = shownCharacters);

// The body as a JSON object; throws badResponse with the body's first 300 characters otherwise
// (notTextAnswer when the body is not text).
nlohmann::json parseReply(std::string_view body);
// Throws server with the reply's message (its first 300 characters), or "<method> failed
// (status=<status>)", unless the reply's "status" is the text "success".
void requireSuccess(const nlohmann::json& reply, std::string_view method);
// After requireSuccess. Throws badResponse when there is no "user" object.
CheckUserResult readCheckUser(const nlohmann::json& reply);
CertResult readCertResult(const nlohmann::json& reply);

// The first `count` characters (code points) of UTF-8 text; invalid sequences count as one each.
std::string prefixCharacters(std::string_view text, std::size_t count);

} // namespace KMSProtocol

} // namespace orvo
