// How much a JSON text of a request may hold once read: its values and their nesting are counted
// as the text is read, and reading stops at a bound before any more of the tree is built, so that a
// request costs a small multiple of its bytes whatever it holds (a tree spends over a hundred bytes
// on an empty string sent in three). Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace orvo
{

// Every string, number, literal, array and object is a value, however deep it sits (a member of an
// object is its value; its name is not counted); `depth` counts arrays and objects inside each
// other, the outermost being 1. A request lists at most 10,000 documents (objArray), with room for
// its own members (the function, flags, names) beside them; no request nests deeper than 3.
struct JSONBounds {
    static constexpr std::size_t batch = 10'000;
    static constexpr std::size_t messageRoom = 64;
    std::size_t values = batch + messageRoom;
    std::size_t depth = 32;
};
inline constexpr JSONBounds requestJSONBounds {};

// The words a refusal of such a text gives, naming the bounds above.
inline constexpr std::string_view jsonBoundsText
    = "The request holds more than 10064 values or nests them more than 32 deep";

enum class JSONBound : std::uint8_t { values, depth };

// Thrown by a reading that throws (as nlohmann::json::parse does for a text that is no JSON) when
// the text passes a bound.
class JSONBoundError : public std::runtime_error
{
public:
    explicit JSONBoundError(JSONBound bound)
        : std::runtime_error(std::string(jsonBoundsText))
        , bound_(bound)
    {
    }
    JSONBound bound() const { return bound_; }

private:
    JSONBound bound_;
};

// The bound the text passes before it ends or stops being JSON; nothing when it passes none (a text
// that is no JSON included). It builds nothing, and its lexer steps over long strings (JSONInPlace).
std::optional<JSONBound> passedJSONBound(std::string_view text, const JSONBounds& bounds = requestJSONBounds);

// The tree of the text, built only while it stays within the bounds: discarded when the text is no
// JSON or passes a bound (`passed`, when given, then names it). With `throwing`, what is no JSON
// throws as nlohmann::json::parse(text) does, and a bound passed throws JSONBoundError.
nlohmann::json parseJSONWithinBounds(std::string_view text, bool throwing, std::optional<JSONBound>* passed = nullptr,
    const JSONBounds& bounds = requestJSONBounds);

} // namespace orvo
