// JSON texts whose long string values stay where they are: the library reads the text with a
// short stand-in for each long value, so that its lexer never walks, and its tree never holds, a
// 16 MB value character by character. Every reading here keeps to the bounds of a request's values
// and nesting (JSONBounds.h). Plain C++.
#pragma once

#include "core/JSONBounds.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

// String values from this size on are kept out of the parse.
inline constexpr std::size_t longJSONString = 4096;

// A JSON text with stand-ins and the values they stand for (views into the original text).
struct ElidedJSON {
    std::string text;
    std::vector<std::string_view> strings;
    // Per value: it holds escapes or characters other than printable ASCII, so it is read, not copied.
    std::vector<bool> escaped;

    // The number of the value a string of the parsed text stands for; nothing for any other string.
    std::optional<std::size_t> indexOf(std::string_view value) const;
    // The value (as sent) a string of the parsed text stands for; nothing for any other string.
    std::optional<std::string_view> standsFor(std::string_view value) const;
    // Appends the string value number `index` stands for, its escapes read; false when it does not
    // read (only an escaped one can fail).
    bool appendValue(std::size_t index, std::string& out) const;
    bool appendValue(std::size_t index, std::vector<std::uint8_t>& out) const;
    // Where the stand-in for a value is written in a text the library wrote ("\u0001#3\u0001"),
    // and how long it is; nothing when there is none from `from` on.
    struct Found {
        std::size_t at = 0;
        std::size_t length = 0;
        std::size_t index = 0;
    };
    std::optional<Found> findWritten(std::string_view written, std::size_t from) const;

private:
    template <typename Buffer> bool appendTo(std::size_t index, Buffer& out) const;
};

// Which long strings are kept out: only printable ASCII without escapes (the redaction inserts
// them back as they were sent), or any string (read back through their escapes).
enum class LongStrings { plain, any };

// The text with its long string values (of the kind `which` names, not member names, for which
// `take` answers true) replaced by stand-ins. Nothing when there is none, when the text is no JSON
// object or array, or when it could already carry a stand-in. The stand-ins are strings the
// library writes back as read. Escaped values are not checked here.
std::optional<ElidedJSON> elideLongJSONStrings(std::string_view text,
    const std::function<bool(std::string_view)>& take = {}, LongStrings which = LongStrings::plain);

// Where the string opens that the text ends inside, if it does: outside strings a quote only ever
// opens one, so such a text is no JSON whatever else it holds.
std::optional<std::size_t> unterminatedStringAt(std::string_view text);

// nlohmann::json::parse(text, nullptr, false) (discarded when the text is not JSON or passes a
// bound of requestJSONBounds), with long strings copied into the tree once rather than lexed.
nlohmann::json parseJSONInPlace(std::string_view text);
// The same, naming in `passed` the bound the text passed, if any.
nlohmann::json parseJSONInPlace(std::string_view text, std::optional<JSONBound>& passed);
// The same, throwing as nlohmann::json::parse(text) does, and JSONBoundError past a bound.
nlohmann::json parseJSONInPlaceOrThrow(std::string_view text);

// A tree whose long strings are still stand-ins, for a reader that writes them straight where they
// go (ElidedJSON::appendValue), and what they stand for (views into the text).
struct JSONWithLongStrings {
    nlohmann::json tree;
    ElidedJSON elided;
};
// The tree of the text with every long string (escaped ones too, each checked to read) a stand-in:
// the tree parseJSONInPlace reads but for them. Nothing when there is no long string, when the
// text is not JSON or when it passes a bound.
std::optional<JSONWithLongStrings> parseJSONKeepingLongStrings(std::string_view text);

} // namespace orvo
