#include "crypto/engine/OrvoError.h"

#include "core/Log.h"

namespace orvo
{

namespace
{

constexpr OrvoError::Code kCases[] = {
    OrvoError::Code::success,
    OrvoError::Code::noMemory,
    OrvoError::Code::badKey,
    OrvoError::Code::badPublicKey,
    OrvoError::Code::badKeysetParam,
    OrvoError::Code::invalidHandle,
    OrvoError::Code::invalidParameter,
    OrvoError::Code::bufferTooSmall,
    OrvoError::Code::internalError,
    OrvoError::Code::unknown,
};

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
    for (Code c : kCases)
        if (static_cast<std::uint32_t>(c) == raw)
            return c;
    return std::nullopt;
}

OrvoError OrvoError::from(std::uint32_t status)
{
    return OrvoError(fromRawValue(status).value_or(Code::unknown));
}

const char* OrvoError::localizedDescription(Code code)
{
    switch (code) {
    case Code::success:
        return "Success";
    case Code::noMemory:
        return "Not enough memory";
    case Code::badKey:
        return "Private key not set";
    case Code::badPublicKey:
        return "Public key not set";
    case Code::badKeysetParam:
        return "Invalid algorithm parameters";
    case Code::invalidHandle:
        return "Invalid algorithm handle";
    case Code::invalidParameter:
        return "Invalid function parameter";
    case Code::bufferTooSmall:
        return "Output buffer too small";
    case Code::internalError:
        return "Internal error";
    case Code::unknown:
        break;
    }
    return "Unknown error";
}

} // namespace orvo
