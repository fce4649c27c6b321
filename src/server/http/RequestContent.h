// What request bodies carry besides JSON: form-encoded bodies. Plain C++.
#pragma once

#include "core/Conversions.h"
#include "core/JSONInPlace.h"

#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

// What every request type's decoder throws for a body it refuses.
class BodyDecodeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// What a body decodes to; nothing when there is no body or the decoder throws `DecodeError` (any
// other exception passes on). Handlers never call it: the dispatcher reads their bodies through
// `readRequest` below, off the main thread when large.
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

// The request a handler takes as `std::optional<Request>`, read from its JSON body by
// `Request::decode`; nothing when there is no body or it is refused.
template <typename Request>
requires requires(std::string_view text)
{
    {
        Request::decode(text)
        } -> std::same_as<Request>;
}
std::optional<Request> readRequest(std::type_identity<std::optional<Request>>, std::optional<std::string>&& body)
{
    return decodeBody<BodyDecodeError>(body, Request::decode);
}

// The fields of a form: key=value pairs split at "&", each part's escapes decoded where it lies
// (views into the body the form was read from). A later key replaces an earlier one.
using FormFields = std::map<std::string_view, std::string_view>;

// Decodes one part of a form ("+" is a space, %XX an escape) into `out`, which may be the part's
// own first bytes (the text only shrinks); the bytes written, or nothing when a "%" is not followed
// by two hexadecimal digits within the part or the text decoded is not UTF-8.
std::optional<std::size_t> decodeFormPart(std::string_view part, char* out);

// Reads the form in place: "+" is a space and %XX escapes are decoded into the body's own bytes,
// which it never copies. Nothing (the body then in no defined state) when the bytes are not UTF-8,
// hold no "=", give no pair with a key and a non-empty value, or more parts than a request holds
// values (requestJSONBounds), or when an escape is malformed or decodes to a part that is not
// UTF-8: such a body is refused as a JSON text that does not read is. Parts without a key or a
// value are skipped.
std::optional<FormFields> readFormInPlace(std::string& body);

// The same over a copy of the body, as texts of their own.
std::optional<std::map<std::string, std::string>> parseFormURLEncoded(std::string_view body);

// Whether a body holds more than a request may, whatever route it is for: true for a JSON text (one
// that starts with "{" or "[") past requestJSONBounds, or a form of more parts than those values;
// false for one within them, and for no body at all. Such a body is refused before it is read,
// with the words that name the bounds (jsonBoundsText).
bool exceedsRequestBounds(std::string_view body);

// The signing request a form stands for: "obj" (else "message"), "cert_thumb" (else
// "thumbprint"), "cert_sn" (else "serial_number"), "cms", "detached", "silent", "pin" and "pinfl",
// all as strings; other fields are ignored. With `elided`, a value of longJSONString bytes or more
// is not copied: the tree holds a stand-in for it, and `elided` a view of it where it lies.
nlohmann::json signRequestTreeFromForm(const FormFields& form, ElidedJSON* elided = nullptr);
// The same as JSON text.
std::string signRequestJSONFromForm(const std::map<std::string, std::string>& form);

} // namespace orvo
