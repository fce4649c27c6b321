#include "crypto/engine/OrvoError.h"

#include "core/EnumNames.h"
#include "core/Log.h"

namespace orvo
{

namespace
{

using Code = OrvoError::Code;

// Every code the engine answers, with its text: the codes are the engine's status numbers, so a raw
// number is known exactly when it has a row here.
constexpr auto descriptions = std::to_array<EnumName<Code>>({
    { Code::success, "Success" },
    { Code::noMemory, "Not enough memory" },
    { Code::badKey, "Private key not set" },
    { Code::badPublicKey, "Public key not set" },
    { Code::badKeysetParam, "Invalid algorithm parameters" },
    { Code::invalidHandle, "Invalid algorithm handle" },
    { Code::invalidParameter, "Invalid function parameter" },
    { Code::bufferTooSmall, "Output buffer too small" },
    { Code::internalError, "Internal error" },
    { Code::unknown, "Unknown error" },
});

} // namespace

OrvoError::OrvoError(Code code)
    : std::runtime_error(localizedDescription(code))
    , m_code(code)
{
}

void OrvoError::throwNoMemory(const char* call)
{
    Log::debug("  ❌", call, "returned NULL");
    throw OrvoError(Code::noMemory);
}

std::optional<OrvoError::Code> OrvoError::fromRawValue(std::uint32_t raw)
{
    for (const EnumName<Code>& row : descriptions)
        if (static_cast<std::uint32_t>(row.value) == raw)
            return row.value;
    return std::nullopt;
}

OrvoError OrvoError::from(std::uint32_t status)
{
    return OrvoError(fromRawValue(status).value_or(Code::unknown));
}

const char* OrvoError::localizedDescription(Code code)
{
    // The rows are string literals: each text ends with its NUL.
    return nameIn(descriptions, code, "Unknown error").data();
}

} // namespace orvo
