// libFuzzer entry for the error annotation of endpoint-log answers: any answer text ends in a note
// or none, never in a read outside the text.
#include "core/PlatformErrorCatalogue.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (const auto note = orvo::PlatformErrorCatalogue::annotate(input); note && note->empty())
        __builtin_trap(); // a note is never empty

    // The first eight bytes as a code, the rest as a domain.
    std::int64_t code = 0;
    std::memcpy(&code, data, std::min<std::size_t>(size, sizeof code));
    const std::string domain = size > sizeof code ? input.substr(sizeof code) : std::string();
    orvo::PlatformErrorCatalogue::describe(code, domain);
    if (orvo::PlatformErrorCatalogue::describe(orvo::PlatformErrorCatalogue::PlatformError { domain, code, input })
            .empty())
        __builtin_trap(); // a description is never empty
    return 0;
}
