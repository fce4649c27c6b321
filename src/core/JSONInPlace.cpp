#include "core/JSONInPlace.h"

#include "core/HugePages.h"
#include "core/JSONBounds.h"
#include "core/JSONString.h"

#include <charconv>
#include <cstdint>

namespace orvo
{

namespace
{

// A stand-in is a string of a control character, "#", its number and the same character. Texts
// that hold the escape of that character anywhere (also escaped again, or in a form) are read
// whole, so that no string of the text can be taken for a stand-in.
constexpr std::string_view escapedMark = "\\u0001";
constexpr std::string_view markName = "u0001";
constexpr char mark = '\x01';

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The whole view must be decimal digits: "12" gives 12, while "", "1a" or a value past std::size_t
// give nothing.
std::optional<std::size_t> numberAt(std::string_view text)
{
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (error != std::errc {} || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return index;
}

// Every stand-in of the tree replaced by its value; false when a value does not read as a string.
bool putBack(nlohmann::json& value, const ElidedJSON& elided)
{
    if (value.is_string()) {
        if (const auto index = elided.indexOf(value.get_ref<const std::string&>())) {
            std::string& into = value.get_ref<std::string&>();
            std::string().swap(into);
            into.reserve(elided.strings[*index].size());
            preferHugePages(into.data(), into.capacity());
            // Only an escaped value can fail here; the false travels up to parse, which then reads
            // the original text whole.
            return elided.appendValue(*index, into);
        }
    } else if (value.is_structured()) {
        for (auto& element : value) {
            if (!putBack(element, elided))
                return false;
        }
    }
    return true;
}

// `throwing` is fixed at compile time, so the non-throwing readings never build an exception.
template <bool throwing> nlohmann::json parse(std::string_view text, std::optional<JSONBound>* passed)
{
    if (const auto elided = elideLongJSONStrings(text, {}, LongStrings::any)) {
        std::optional<JSONBound> over;
        // The short text is always read without throwing: when it is no JSON, the whole-text
        // reading below gives the error the caller expects.
        nlohmann::json value = parseJSONWithinBounds(elided->text, false, &over);
        // A text past a bound is refused as it is: it reads no better whole.
        if (over) {
            if (passed)
                *passed = over;
            if constexpr (throwing)
                throw JSONBoundError(*over);
            return value;
        }
        // A discarded tree or a value that does not read falls through to the whole-text reading.
        if (!value.is_discarded() && putBack(value, *elided))
            return value;
    }
    // A long text whose last string never ends (a request cut short, a flood) is refused without
    // the library, whose lexer would copy megabytes of it twice before it found the end.
    if constexpr (!throwing) {
        // Only when not throwing: a throwing caller needs the library's own exception for this
        // text.
        if (text.size() >= longJSONString && unterminatedStringAt(text))
            return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    // Not JSON after all, or nothing long: read as it is (and its error).
    return parseJSONWithinBounds(text, throwing, passed);
}

} // namespace

// Inside a string an escape skips two characters; after a closing quote the next quote opens a
// string. For {"a":"b the first string closes at 3, the second opens at 5 and never closes, so 5
// is returned.
std::optional<std::size_t> unterminatedStringAt(std::string_view text)
{
    for (std::size_t open = text.find('"'); open != std::string_view::npos;) {
        std::size_t at = open + 1;
        for (;;) {
            at = text.find_first_of("\\\"", at);
            if (at == std::string_view::npos)
                return open;
            if (text[at] == '"')
                break;
            at += 2;
        }
        open = text.find('"', at + 1);
    }
    return std::nullopt;
}

std::optional<std::size_t> ElidedJSON::indexOf(std::string_view value) const
{
    if (value.size() < 4 || value.front() != mark || value.back() != mark || value[1] != '#')
        return std::nullopt;
    const auto index = numberAt(value.substr(2, value.size() - 3));
    if (!index || *index >= strings.size())
        return std::nullopt;
    return index;
}

std::optional<std::string_view> ElidedJSON::standsFor(std::string_view value) const
{
    if (const auto index = indexOf(value))
        return strings[*index];
    return std::nullopt;
}

template <typename Buffer> bool ElidedJSON::appendTo(std::size_t index, Buffer& out) const
{
    const std::string_view text = strings[index];
    // Escaped values are decoded through their escapes; plain ones are copied byte for byte.
    if (index < escaped.size() && escaped[index])
        return appendJSONStringContent(text, out);
    const auto* bytes = reinterpret_cast<const typename Buffer::value_type*>(text.data());
    out.insert(out.end(), bytes, bytes + text.size());
    return true;
}

bool ElidedJSON::appendValue(std::size_t index, std::string& out) const
{
    return appendTo(index, out);
}

bool ElidedJSON::appendValue(std::size_t index, std::vector<std::uint8_t>& out) const
{
    return appendTo(index, out);
}

std::optional<ElidedJSON::Found> ElidedJSON::findWritten(std::string_view written, std::size_t from) const
{
    for (std::size_t at = written.find(escapedMark, from); at != std::string_view::npos;
         at = written.find(escapedMark, at + 1)) {
        // Just past the opening escape comes '#', and the digits start after it.
        const std::size_t digits = at + escapedMark.size() + 1;
        if (digits > written.size() || written[digits - 1] != '#')
            continue;
        const std::size_t close = written.find(escapedMark, digits);
        if (close == std::string_view::npos)
            return std::nullopt;
        const auto index = numberAt(written.substr(digits, close - digits));
        if (!index || *index >= strings.size())
            continue;
        // The length runs from the opening backslash to the end of the closing escape, so the
        // caller can replace exactly that span.
        return Found { at, close + escapedMark.size() - at, *index };
    }
    return std::nullopt;
}

std::optional<ElidedJSON> elideLongJSONStrings(
    std::string_view text, const std::function<bool(std::string_view)>& take, LongStrings which)
{
    std::size_t first = 0;
    while (first < text.size() && isBlank(text[first]))
        ++first;
    if (first == text.size() || (text[first] != '{' && text[first] != '['))
        return std::nullopt;
    if (text.find(markName) != std::string_view::npos || text.find(mark) != std::string_view::npos)
        return std::nullopt;
    ElidedJSON elided;
    std::size_t copied = 0;
    std::size_t i = first;
    for (;;) {
        const std::size_t quote = text.find('"', i);
        if (quote == std::string_view::npos)
            break;
        std::size_t end = quote + 1;
        bool plain = true;
        for (;;) {
            end = endOfPlainJSONRun(text, end);
            if (end >= text.size() || text[end] == '"')
                break;
            // Any stop before the closing quote (an escape or a character the run does not take)
            // makes the string not plain.
            plain = false;
            // An escape takes the character after it along.
            end += text[end] == '\\' ? 2 : 1;
        }
        // A string that never closes ends the eliding; the rest of the text is copied as it is.
        if (end >= text.size())
            break;
        i = end + 1;
        const std::string_view content = text.substr(quote + 1, end - quote - 1);
        if ((!plain && which == LongStrings::plain) || content.size() < longJSONString)
            continue;
        std::size_t next = i;
        while (next < text.size() && isBlank(text[next]))
            ++next;
        // A string followed by ':' is a member name and keeps its place in the text.
        if (next < text.size() && text[next] == ':')
            continue;
        if (take && !take(content))
            continue;
        // Copies up to and including the opening quote; copied is set to end, so the closing quote
        // goes out with the next copy.
        elided.text.append(text.substr(copied, quote + 1 - copied));
        elided.text.append(escapedMark);
        elided.text += '#';
        elided.text.append(std::to_string(elided.strings.size()));
        elided.text.append(escapedMark);
        copied = end;
        elided.strings.push_back(content);
        elided.escaped.push_back(!plain);
    }
    // Without a long string nothing is returned, so callers read the text as it is.
    if (elided.strings.empty())
        return std::nullopt;
    elided.text.append(text.substr(copied));
    return elided;
}

nlohmann::json parseJSONInPlace(std::string_view text)
{
    return parse<false>(text, nullptr);
}

nlohmann::json parseJSONInPlace(std::string_view text, std::optional<JSONBound>& passed)
{
    // Cleared first, since parse names a bound only when one is passed.
    passed.reset();
    return parse<false>(text, &passed);
}

nlohmann::json parseJSONInPlaceOrThrow(std::string_view text)
{
    return parse<true>(text, nullptr);
}

std::optional<JSONWithLongStrings> parseJSONKeepingLongStrings(std::string_view text)
{
    auto elided = elideLongJSONStrings(text, {}, LongStrings::any);
    if (!elided)
        return std::nullopt;
    for (std::size_t index = 0; index < elided->strings.size(); ++index) {
        if (elided->escaped[index] && !isJSONStringContent(elided->strings[index]))
            return std::nullopt;
    }
    nlohmann::json tree = parseJSONWithinBounds(elided->text, false);
    if (tree.is_discarded())
        return std::nullopt;
    return JSONWithLongStrings { std::move(tree), std::move(*elided) };
}

} // namespace orvo
