// libFuzzer entry for the reading of token object labels (bytes other token software wrote):
// any input gives UTF-8 text or none, and Windows-1251 text converts back to the same bytes.
#include "core/Conversions.h"
#include "core/Windows1251.h"
#include "signing/TokenLabel.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const orvo::Bytes input(data, data + size);
    if (const auto text = orvo::TokenLabel::decode(input); text && !orvo::isValidUtf8(*text))
        __builtin_trap();
    if (const auto text = orvo::Windows1251::decode(input)) {
        if (!orvo::isValidUtf8(*text) || orvo::Windows1251::encode(*text) != input)
            __builtin_trap();
    }
    const std::string_view asText(reinterpret_cast<const char*>(data), size);
    const orvo::Bytes written = orvo::TokenLabel::encodeForDataObject(asText);
    if (orvo::isValidUtf8(asText) && !orvo::TokenLabel::decode(written))
        __builtin_trap();
    return 0;
}
