// libFuzzer entry for the endpoint-log redaction: any body, answer or path ends in a text; a JSON
// body stays JSON and keeps no secret member unmasked, however deep or however often escaped; the
// redaction in place gives the same texts.
#include "core/Redaction.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace
{

using Json = nlohmann::ordered_json;

// Members the redaction must have masked, searched as deep as it reads (strings holding JSON too).
bool keepsASecret(const Json& value, int textDepth)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (orvo::Redaction::isSecretName(it.key(), false)) {
                if (!it.value().is_string() || it.value().get_ref<const std::string&>() != orvo::Redaction::mask)
                    return true;
            } else if (keepsASecret(it.value(), textDepth)) {
                return true;
            }
        }
    } else if (value.is_array()) {
        for (const Json& element : value)
            if (keepsASecret(element, textDepth))
                return true;
    } else if (value.is_string() && textDepth < 8) {
        const Json inner = Json::parse(value.get_ref<const std::string&>(), nullptr, false);
        return !inner.is_discarded() && keepsASecret(inner, textDepth + 1);
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string body = orvo::Redaction::requestBody(input, "/crypto/signMSG");
    const std::string answer = orvo::Redaction::answer(input, "/crypto/signMSG");
    // The same read in place, long values left where they are.
    if (orvo::Redaction::requestBodyInPlace(input, "/crypto/signMSG").joined() != body
        || orvo::Redaction::answerInPlace(input, "/crypto/signMSG").joined() != answer)
        __builtin_trap();
    orvo::Redaction::path("/x?" + input);

    const Json parsed = Json::parse(input, nullptr, false);
    if (parsed.is_discarded() || (!parsed.is_object() && !parsed.is_array()) || body == orvo::Redaction::mask)
        return 0;
    const Json redacted = Json::parse(body, nullptr, false);
    if (redacted.is_discarded())
        __builtin_trap(); // a JSON body must stay JSON
    if (keepsASecret(redacted, 0))
        __builtin_trap();
    return 0;
}
