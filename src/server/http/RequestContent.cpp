#include "server/http/RequestContent.h"

#include "core/Conversions.h"
#include "core/JSONBounds.h"
#include "server/http/HTTPMessage.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace orvo
{

namespace
{

// "+" as a space, then %XX escapes; the part as sent when an escape is malformed or the result
// is not UTF-8.
std::string decodeFormPart(std::string_view part)
{
    std::string decoded;
    decoded.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%') {
            if (i + 2 >= part.size())
                return std::string(part);
            const int high = hexValue(part[i + 1]);
            const int low = hexValue(part[i + 2]);
            if (high < 0 || low < 0)
                return std::string(part);
            decoded += char(high * 16 + low);
            i += 2;
        } else {
            decoded += c;
        }
    }
    if (!isValidUtf8(decoded))
        return std::string(part);
    return decoded;
}

// Every "&" starts another part.
bool hasTooManyParts(std::string_view body)
{
    return std::size_t(std::count(body.begin(), body.end(), '&')) >= requestJSONBounds.values;
}

} // namespace

bool passesRequestBounds(std::string_view body)
{
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return false;
    if (body[first] == '{' || body[first] == '[')
        return passedJSONBound(body).has_value();
    return hasTooManyParts(body);
}

std::optional<std::map<std::string, std::string>> parseFormURLEncoded(std::string_view body)
{
    if (!isValidUtf8(body) || body.find('=') == std::string_view::npos || hasTooManyParts(body))
        return std::nullopt;
    std::map<std::string, std::string> pairs;
    std::size_t start = 0;
    while (start <= body.size()) {
        const std::size_t amp = body.find('&', start);
        std::string_view piece
            = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        start = amp == std::string_view::npos ? body.size() + 1 : amp + 1;
        while (!piece.empty() && piece.front() == '=')
            piece.remove_prefix(1);
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == piece.size())
            continue;
        pairs[decodeFormPart(piece.substr(0, eq))] = decodeFormPart(piece.substr(eq + 1));
    }
    if (pairs.empty())
        return std::nullopt;
    return pairs;
}

std::string signRequestJSONFromForm(const std::map<std::string, std::string>& form)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    const auto take = [&](const char* member, std::initializer_list<const char*> fields) {
        for (const char* field : fields) {
            if (const auto found = form.find(field); found != form.end()) {
                object[member] = found->second;
                return;
            }
        }
    };
    take("obj", { "obj", "message" });
    take("cert_thumb", { "cert_thumb", "thumbprint" });
    take("cert_sn", { "cert_sn", "serial_number" });
    // A form has only texts: its flags are the words "true" and "false"; any other word is kept as
    // text, which the request's decoding refuses like a JSON body's.
    for (const char* flag : { "cms", "detached", "silent" }) {
        if (const auto found = form.find(flag); found != form.end()) {
            if (found->second == "true" || found->second == "false")
                object[flag] = found->second == "true";
            else
                object[flag] = found->second;
        }
    }
    take("pin", { "pin" });
    take("pinfl", { "pinfl" });
    return object.dump();
}

} // namespace orvo
