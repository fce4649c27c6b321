// The GOST engine's status codes as a thrown error.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace orvo
{

class OrvoError : public std::runtime_error
{
public:
    enum class Code : std::uint32_t {
        success = 0,
        noMemory = 0x8009000E,
        badKey = 0x80090003,
        badPublicKey = 0x80090015,
        badKeysetParam = 0x8009001F,
        invalidHandle = 0x80090026,
        invalidParameter = 0x80090027,
        bufferTooSmall = 0x80090028,
        internalError = 0x8009002D,
        unknown = 0xFFFFFFFF,
    };

    explicit OrvoError(Code code);

    // The case with that raw value, or none.
    static std::optional<Code> fromRawValue(std::uint32_t raw);
    // The case with that raw value; any other value gives unknown.
    static OrvoError from(std::uint32_t status);
    static const char* localizedDescription(Code code);
    // The context an engine call made; noMemory thrown (and `call` logged) when it made none.
    template <typename Context> static Context* made(Context* context, const char* call)
    {
        if (!context)
            throwNoMemory(call);
        return context;
    }

    Code code() const { return m_code; }
    std::uint32_t rawValue() const { return static_cast<std::uint32_t>(m_code); }
    std::string localizedDescription() const { return what(); }

    friend bool operator==(const OrvoError& a, const OrvoError& b) { return a.m_code == b.m_code; }
    friend bool operator==(const OrvoError& a, Code b) { return a.m_code == b; }

private:
    [[noreturn]] static void throwNoMemory(const char* call);

    Code m_code;
};

} // namespace orvo
