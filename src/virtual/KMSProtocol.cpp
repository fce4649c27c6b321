/*
 * Builds the KMS request URLs and bodies (percent-encoded forms and multipart parts) and reads the
 * banks' JSON answers into results and errors. parseReply makes sure the answer is a JSON object
 * and requireSuccess judges its "status" field. readCheckUser and readCertResult pull their fields
 * through stringValue, which turns strings and numbers alike into text. textExcerpt and
 * prefixCharacters cut a body down to a printable prefix for error messages.
 */
#include "virtual/KMSProtocol.h"

#include "core/Conversions.h"

#include <cmath>

namespace orvo::KMSProtocol
{

namespace
{

// The unreserved characters of RFC 3986: letters, digits and "-._~". Every other byte is escaped.
bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

} // namespace

std::string requestURL(std::string_view baseURL, std::string_view method)
{
    std::string url(baseURL);
    if (baseURL.find("api") == std::string_view::npos)
        url += "api/";
    url += method;
    return url;
}

std::string percentEncode(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if (isUnreserved(c)) {
            out.push_back(char(c));
        } else {
            // Each escaped byte, UTF-8 continuation bytes included, becomes %XY in upper-case hex,
            // and a space becomes "%20", never '+': "a b&c" gives "a%20b%26c".
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

std::string encodeForm(const Fields& fields)
{
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty())
            body += '&';
        body += percentEncode(name) + "=" + percentEncode(value);
    }
    return body;
}

std::string multipartBody(std::string_view boundary, const Fields& fields)
{
    std::string body;
    for (const auto& [name, value] : fields) {
        body += "--" + std::string(boundary) + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        body += value + "\r\n";
    }
    body += "--" + std::string(boundary) + "--\r\n";
    return body;
}

std::string stringValue(const nlohmann::json* value)
{
    // An absent value reads as an empty string, and so do a boolean, null, array or object.
    if (!value)
        return {};
    if (value->is_string())
        return value->get<std::string>();
    if (value->is_number_integer() || value->is_number_unsigned())
        return value->dump();
    if (value->is_number_float()) {
        // Whole values read as integers ("12", not "12.0"). A number no identifier can be is the
        // bank's error, and is checked before it is converted (1e19 does not fit a long long).
        const double number = value->get<double>();
        // 1e15 is below 2^53, where doubles stop holding every whole number exactly, so the
        // whole-number test below is exact. For example, 12.0 gives "12", while 12.5 keeps its
        // JSON text "12.5".
        if (!std::isfinite(number) || std::abs(number) >= 1e15)
            throw KMSError::badResponse("number out of range: " + value->dump());
        if (number == double(static_cast<long long>(number)))
            return std::to_string(static_cast<long long>(number));
        return value->dump();
    }
    return {};
}

std::optional<std::string> message(const nlohmann::json& reply)
{
    if (!reply.is_object())
        return std::nullopt;
    if (const auto it = reply.find("message"); it != reply.end()) {
        if (it->is_object()) {
            const auto text = it->find("text");
            std::string value = stringValue(text != it->end() ? &*text : nullptr);
            if (value.empty())
                return std::nullopt; // an object without text hides "error" too
            return value;
        }
        // A non-empty string "message" wins; a "message" of any other type, such as a number,
        // falls through to "error".
        if (it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    }
    if (const auto it = reply.find("error"); it != reply.end() && it->is_string() && !it->get<std::string>().empty())
        return it->get<std::string>();
    return std::nullopt;
}

nlohmann::json parseReply(std::string_view body)
{
    // Parses without exceptions: a malformed body and any JSON that is not an object both throw
    // badResponse with an excerpt of the body.
    nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
        throw KMSError::badResponse(textExcerpt(body).value_or(notTextAnswer));
    return reply;
}

void requireSuccess(const nlohmann::json& reply, std::string_view method)
{
    const auto it = reply.find("status");
    const std::string status = it != reply.end() && it->is_string() ? it->get<std::string>() : std::string {};
    // Only the exact string "success" passes. For example, status "error" with no message throws
    // "check_user failed (status=error)", and a non-string status shows as empty.
    if (status == "success")
        return;
    if (auto text = message(reply))
        throw KMSError::server(textExcerpt(*text).value_or(notTextAnswer));
    throw KMSError::server(std::string(method) + " failed (status=" + status + ")");
}

CheckUserResult readCheckUser(const nlohmann::json& reply)
{
    const auto user = reply.find("user");
    if (user == reply.end() || !user->is_object())
        throw KMSError::badResponse("check_user succeeded but returned no user");
    const auto field = [](const nlohmann::json& object, const char* key) {
        const auto it = object.find(key);
        return stringValue(it != object.end() ? &*it : nullptr);
    };
    // Missing fields keep their defaults, and so does the whole subject when it is absent or not
    // an object; a numeric id such as 42 reads as "42".
    CheckUserResult result;
    result.userID = field(*user, "user_id");
    if (const auto subject = user->find("subject"); subject != user->end() && subject->is_object()) {
        Subject& s = result.subject;
        s.commonName = field(*subject, "commonName");
        s.surName = field(*subject, "surName");
        s.locality = field(*subject, "locality");
        s.state = field(*subject, "state");
        s.country = field(*subject, "country");
        s.street = field(*subject, "street");
        s.email = field(*subject, "email");
        s.organisation = field(*subject, "organisation");
        s.organisationUnit = field(*subject, "organisationUnit");
        s.uzINN = field(*subject, "uzINN");
        s.uzPINFL = field(*subject, "uzPINFL");
    }
    return result;
}

CertResult readCertResult(const nlohmann::json& reply)
{
    // Only string values count for these fields, and any other type reads as empty. request_id
    // goes through stringValue instead, so it also accepts numbers.
    const auto text = [&reply](const char* key) {
        const auto it = reply.find(key);
        return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string {};
    };
    const auto requestID = reply.find("request_id");
    return {
        text("status"),
        text("mode"),
        text("certificate_base64"),
        text("serialnumber"),
        stringValue(requestID != reply.end() ? &*requestID : nullptr),
        message(reply).value_or(std::string {}),
    };
}

std::optional<std::string> textExcerpt(std::string_view body, std::size_t count)
{
    const std::string excerpt = prefixCharacters(body, count);
    if (!isValidUtf8(excerpt))
        return std::nullopt;
    for (const unsigned char c : excerpt) {
        // Tab, line feed and carriage return are allowed; any other control byte, or DEL, makes
        // the body not text.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
            return std::nullopt;
    }
    return excerpt;
}

std::string prefixCharacters(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length. A sequence cut short by the end of the text, or
        // one failing isValidUtf8, counts as a single byte, so each stray byte is one character.
        // For example, "héllo" with count 2 gives "hé", three bytes.
        std::size_t length = lead < 0x80 ? 1
            : (lead >> 5) == 0x6         ? 2
            : (lead >> 4) == 0xE         ? 3
            : (lead >> 3) == 0x1E        ? 4
                                         : 1;
        if (i + length > text.size() || !isValidUtf8(text.substr(i, length)))
            length = 1;
        i += length;
    }
    return std::string(text.substr(0, i));
}

} // namespace orvo::KMSProtocol
