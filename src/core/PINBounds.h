// A token's own bounds on the length of its user PIN, as far as what the token reports can be
// believed, and the words that refuse a PIN outside them. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

struct PINBounds {
    // Beyond this a reported bound is taken for no bound: a token that says its PIN may have
    // millions of characters says nothing.
    static constexpr std::size_t plausibleLength = 255;

    std::size_t minimum = 0; // 0: no lower bound known
    std::optional<std::size_t> maximum; // none: no upper bound known

    // From CK_TOKEN_INFO's ulMinPinLen and ulMaxPinLen. Nonsense is no bound: 0 (or an unavailable
    // value) for a side, a side past plausibleLength, and both when the minimum exceeds the maximum.
    static PINBounds reported(std::uint64_t minimum, std::uint64_t maximum);

    bool known() const { return minimum > 0 || maximum.has_value(); }
    // Whether a PIN may be the token's, counted in characters (code points; bytes for text that is
    // not UTF-8): the refusal says characters, and a person counts what they typed.
    bool admits(std::string_view pin) const { return admitsLength(characters(pin)); }
    static std::size_t characters(std::string_view pin);
    // Whether a PIN of this length may be the token's, counted as the token counts (a software
    // token counts characters).
    bool admitsLength(std::size_t length) const;

    // The refusal of a PIN outside the bounds, as a text with a "%@" for each number, in order
    // (the translation table's key), and its numbers.
    struct Words {
        std::string_view text;
        std::vector<std::string> numbers;
    };
    Words words() const;
    // What the refusal says the bounds are: "4 to 8", "at least 4" or "at most 8"; the detail of the
    // servers' rows.
    std::string range() const;
    // The refusal in English: "The PIN must have 4 to 8 characters; it was not tried on the token."
    std::string refusal() const;

    bool operator==(const PINBounds&) const = default;
};

// The refusal's texts, keys of the translation table.
namespace pinBoundsText
{
inline constexpr std::string_view between = "The PIN must have %@ to %@ characters; it was not tried on the token.";
inline constexpr std::string_view atLeast = "The PIN must have at least %@ characters; it was not tried on the token.";
inline constexpr std::string_view atMost = "The PIN must have at most %@ characters; it was not tried on the token.";
} // namespace pinBoundsText

} // namespace orvo
