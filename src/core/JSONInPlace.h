// JSON texts whose long string values stay where they are: the library reads the text with a
// short stand-in for each long value, so that its lexer never walks, and its tree never holds, a
// 16 MB value character by character. Plain C++.
#pragma once

#include <cstddef>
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

    // The value a string of the parsed text stands for; nothing for any other string.
    std::optional<std::string_view> standsFor(std::string_view value) const;
    // Where the stand-in for a value is written in a text the library wrote ("\u0001#3\u0001"),
    // and how long it is; nothing when there is none from `from` on.
    struct Found {
        std::size_t at = 0;
        std::size_t length = 0;
        std::size_t index = 0;
    };
    std::optional<Found> findWritten(std::string_view written, std::size_t from) const;
};

// The text with its long string values (printable ASCII without escapes, not member names, for
// which `take` answers true) replaced by stand-ins. Nothing when there is none, when the text is
// no JSON object or array, or when it could already carry a stand-in. The stand-ins are strings
// the library writes back as read.
std::optional<ElidedJSON> elideLongJSONStrings(
    std::string_view text, const std::function<bool(std::string_view)>& take = {});

// nlohmann::json::parse(text, nullptr, false) (discarded when the text is not JSON), with long
// strings copied into the tree once rather than lexed.
nlohmann::json parseJSONInPlace(std::string_view text);
// The same, throwing as nlohmann::json::parse(text) does.
nlohmann::json parseJSONInPlaceOrThrow(std::string_view text);

} // namespace orvo
