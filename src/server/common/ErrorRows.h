// What the servers' error tables share: whether a row can be provoked from outside, and how a
// row's text takes the details a handler gives.
#pragma once

#include <charconv>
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

} // namespace orvo
