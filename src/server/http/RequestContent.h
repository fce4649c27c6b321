// What request bodies carry besides JSON: form-encoded bodies. Plain C++.
#pragma once

#include "core/Conversions.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

// What a body decodes to; nothing when there is no body or the decoder throws `DecodeError` (any
// other exception passes on).
template <typename DecodeError, typename Decode>
auto decodeBody(const std::optional<std::string>& body, Decode decode)
    -> std::optional<std::invoke_result_t<Decode, std::string_view>>
{
    if (!body)
        return std::nullopt;
    try {
        return decode(std::string_view(*body));
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

// key=value pairs split at "&". Nothing when the bytes are not UTF-8, hold no "=", or give no
// pair with a key and a non-empty value. "+" is a space; a part whose percent escapes do not
// decode to UTF-8 is kept exactly as sent. A later key replaces an earlier one.
std::optional<std::map<std::string, std::string>> parseFormURLEncoded(std::string_view body);

// The signing request a form stands for, as JSON text: "obj" (else "message"), "cert_thumb"
// (else "thumbprint"), "cert_sn" (else "serial_number"), "cms", "detached", "silent", "pin" and
// "pinfl", all as strings; other fields are ignored.
std::string signRequestJSONFromForm(const std::map<std::string, std::string>& form);

} // namespace orvo
