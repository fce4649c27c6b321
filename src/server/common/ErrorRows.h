// What the servers' error tables share: whether a row can be provoked from outside, how a row's
// text takes the details a handler gives, and the check that a table has one row per failure.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

enum class Provoked : std::uint8_t {
    fromOutside, // a request can bring it about: a test does
    internalFault, // a service missing or failing inside the agent: no request can
};

// How the tables describe a text a handler gives, where a row has none of its own (docs/API.md
// shows these in its place).
namespace answerDetail
{
inline constexpr std::string_view virtualTokenLock
    = "the virtual token's lock and when it ends, e.g. \"The virtual token's PIN is locked after 3 wrong PINs. "
      "Try again in 15 min.\"";
inline constexpr std::string_view pinOutsideBounds
    = "the PIN lengths the token takes, e.g. \"The PIN must have 4 to 8 characters; it was not tried on the token.\"";
inline constexpr std::string_view tokenUnreachable
    = "why no token can be reached: the smart-card service (pcscd) is not installed or not running, and how to start "
      "it";
// A signature over digests named by their hash, none of them the chosen key's own (found before the
// key signs; nothing signed).
inline constexpr std::string_view hashMismatch
    = "the hash the chosen key signs, which the request does not give: \"This RSA key signs a digest of SHA-256, "
      "which the request does not give\" (an O'z DSt key's: GOST R 34.11-94)";
inline constexpr std::string_view hashMismatchSigning
    = "\"Signing failed: \" and the hash the chosen key signs, which the request does not give: \"Signing failed: "
      "This RSA key signs a digest of SHA-256, which the request does not give\" (an O'z DSt key's: GOST R 34.11-94)";
} // namespace answerDetail

// The text with each "..." replaced by the next detail; an empty text is the first detail alone.
inline std::string errorRowText(std::string_view text, std::initializer_list<std::string_view> details)
{
    auto detail = details.begin();
    if (text.empty())
        return detail != details.end() ? std::string(*detail) : std::string();
    constexpr std::string_view gap = "...";
    std::string written;
    std::size_t from = 0;
    for (std::size_t at = text.find(gap); at != std::string_view::npos; at = text.find(gap, from)) {
        written.append(text.substr(from, at - from));
        if (detail != details.end())
            written.append(*detail++);
        from = at + gap.size();
    }
    written.append(text.substr(from));
    return written;
}

// A row's code as a number; none when it is a name, or given by the handler.
inline std::optional<std::int64_t> errorRowNumber(std::string_view code)
{
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), number);
    if (error != std::errc() || end != code.data() + code.size())
        return std::nullopt;
    return number;
}

// Whether the table holds one row per failure in the order of their enumeration, the last row
// being `last`'s: a failure is then its row's index.
template <typename Rows, typename Failure> constexpr bool rowsInEnumOrder(const Rows& rows, Failure last)
{
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if (std::size_t(rows[index].failure) != index)
            return false;
    }
    return rows.back().failure == last;
}

} // namespace orvo
