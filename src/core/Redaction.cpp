#include "core/Redaction.h"

#include "core/AsciiCase.h"
#include "core/Conversions.h"
#include "core/JSONInPlace.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace orvo::Redaction
{

namespace
{

using Json = nlohmann::ordered_json;

// Texts inside texts (JSON in a string in a form field...) are read this deep; deeper ones are
// judged by the names they mention.
constexpr int maxTextDepth = 8;
// Deeper JSON is not parsed: the walk and the writer recurse.
constexpr std::size_t maxJsonNesting = 200;

// Names of members and fields that carry secrets, in lower case ("obj" too in PFX requests).
constexpr std::array<std::string_view, 14> secretNames = {
    "pin",
    "password",
    "passwd",
    "oldpin",
    "newpin",
    "puk",
    "pfx",
    "pfxbase64",
    "pfxdata",
    "pfxpassword",
    "p12",
    "privatekey",
    "private_key",
    "privkey",
};
constexpr std::string_view pfxFileName = "obj";

// How a text that cannot be read is judged.
enum class Reading {
    // Any secret name masks it: a request body, whose own reader may find keys where we do not.
    anyName,
    // Only a secret name used as a key ("pin=", "pin":) masks it: answers and texts inside values.
    keyName,
};

struct Context {
    bool pfxRequest = false;
};

std::optional<std::string> redactText(std::string_view text, const Context& context, int depth, Reading reading);

constexpr auto nameChars = [] {
    std::array<std::uint8_t, 256> names {};
    for (int c = 0; c < 256; ++c)
        names[std::size_t(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return names;
}();

bool isNameChar(char c)
{
    return nameChars[static_cast<unsigned char>(c)] != 0;
}

// Where the run of name characters from `at` ends. Eight at a time: a 16 MB text of letters and
// digits (a Base64 signature, a page's data) is mostly such runs.
std::size_t endOfNameRun(std::string_view text, std::size_t at)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    while (size - at >= 8) {
        const unsigned char* p = bytes + at;
        if ((nameChars[p[0]] & nameChars[p[1]] & nameChars[p[2]] & nameChars[p[3]] & nameChars[p[4]] & nameChars[p[5]]
                & nameChars[p[6]] & nameChars[p[7]])
            == 0)
            break;
        at += 8;
    }
    while (at < size && nameChars[bytes[at]] != 0)
        ++at;
    return at;
}

// "+" as a blank and %XX escapes decoded, as form readers do; malformed escapes stay.
std::string formDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string formEncoded(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        if (isNameChar(c) || c == '-' || c == '.' || c == '~' || c == '*') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[(static_cast<unsigned char>(c) >> 4) & 0x0F]);
            out.push_back(digits[static_cast<unsigned char>(c) & 0x0F]);
        }
    }
    return out;
}

// \uXXXX escapes that stand for ASCII decoded, so that names written that way are seen.
std::string asciiUnescaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 5 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
            int value = 0;
            bool hex = true;
            for (std::size_t k = i + 2; k < i + 6; ++k) {
                const int digit = hexValue(text[k]);
                hex = hex && digit >= 0;
                value = value * 16 + std::max(digit, 0);
            }
            if (hex && value > 0 && value < 0x80) {
                out.push_back(char(value));
                i += 5;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// A key as readers that trim blanks, quotes and brackets would see it.
std::string_view trimmedKey(std::string_view key)
{
    constexpr std::string_view trim = " \t\r\n\f\v\"'{}[]";
    const auto first = key.find_first_not_of(trim);
    if (first == std::string_view::npos)
        return {};
    const auto last = key.find_last_not_of(trim);
    return key.substr(first, last - first + 1);
}

// True when the text names a secret: anywhere, or only where a key would stand.
bool namesSecret(std::string_view text, const Context& context, Reading reading)
{
    const std::string decoded = formDecoded(text);
    const std::array<std::string, 3> variants = { std::string(text), decoded, asciiUnescaped(decoded) };
    for (const std::string& variant : variants) {
        std::size_t i = 0;
        while (i < variant.size()) {
            if (!isNameChar(variant[i])) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < variant.size() && isNameChar(variant[end]))
                ++end;
            if (isSecretName(std::string_view(variant).substr(i, end - i), context.pfxRequest)) {
                if (reading == Reading::anyName)
                    return true;
                std::size_t next = end;
                constexpr std::string_view between = " \t\r\n\f\v\"'\\]})";
                while (next < variant.size() && between.find(variant[next]) != std::string_view::npos)
                    ++next;
                if (next < variant.size() && (variant[next] == ':' || variant[next] == '='))
                    return true;
            }
            i = end;
        }
    }
    return false;
}

// Deepest nesting of brackets outside strings.
std::size_t nesting(std::string_view text)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

bool isMask(const Json& value)
{
    return value.is_string() && value.get_ref<const std::string&>() == mask;
}

// Masks secret members, and what names and strings carry; true when anything changed.
bool redactJson(Json& value, const Context& context, int depth)
{
    bool changed = false;
    if (value.is_object()) {
        // A name can carry a form too: the lenient form reader splits raw bodies at every "&".
        std::vector<std::string> names;
        bool renamed = false;
        for (auto it = value.begin(); it != value.end(); ++it) {
            names.push_back(it.key());
            if (isSecretName(it.key(), context.pfxRequest)) {
                if (!isMask(it.value())) {
                    it.value() = mask;
                    changed = true;
                }
                continue;
            }
            changed = redactJson(it.value(), context, depth) || changed;
            if (auto name = redactText(it.key(), context, depth + 1, Reading::keyName)) {
                names.back() = std::move(*name);
                renamed = true;
            }
        }
        if (renamed) {
            Json rebuilt = Json::object();
            std::size_t index = 0;
            for (auto it = value.begin(); it != value.end(); ++it)
                rebuilt[names[index++]] = std::move(it.value());
            value = std::move(rebuilt);
            changed = true;
        }
    } else if (value.is_array()) {
        for (Json& element : value)
            changed = redactJson(element, context, depth) || changed;
    } else if (value.is_string()) {
        if (auto text = redactText(value.get_ref<const std::string&>(), context, depth + 1, Reading::keyName)) {
            value = std::move(*text);
            changed = true;
        }
    }
    return changed;
}

// Just past the "=" that ends a secret key in a form piece: the key of the lenient form reader
// (leading "=" skipped, key up to the next "="), or of any reader that trims blanks and brackets.
std::optional<std::size_t> secretKeyEnd(std::string_view piece, const Context& context)
{
    std::size_t start = 0;
    for (std::size_t eq = piece.find('='); eq != std::string_view::npos; eq = piece.find('=', eq + 1)) {
        const std::string key = formDecoded(piece.substr(start, eq - start));
        if (isSecretName(trimmedKey(key), context.pfxRequest))
            return eq + 1;
        start = eq + 1;
    }
    return std::nullopt;
}

enum class PieceRedaction { kept, changed, maskWhole };

// One "&"-separated piece of a form, appended to `out` as the log shows it.
PieceRedaction redactFormPiece(
    std::string_view piece, const Context& context, int depth, Reading reading, std::string& out)
{
    if (const auto cut = secretKeyEnd(piece, context)) {
        out.append(piece.substr(0, *cut));
        out.append(mask);
        return PieceRedaction::changed;
    }
    const std::size_t eq = piece.find('=');
    std::optional<std::string> value;
    if (eq != std::string_view::npos)
        value = redactText(formDecoded(piece.substr(eq + 1)), context, depth + 1, Reading::keyName);
    if (value) {
        out.append(piece.substr(0, eq + 1));
        out.append(*value == mask ? std::string(mask) : formEncoded(*value));
        return PieceRedaction::changed;
    }
    if (namesSecret(piece, context, reading))
        return PieceRedaction::maskWhole;
    out.append(piece);
    return PieceRedaction::kept;
}

std::optional<std::string> redactForm(std::string_view text, const Context& context, int depth, Reading reading)
{
    std::string out;
    out.reserve(text.size());
    bool changed = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t stop = text.find('&', start);
        if (stop == std::string_view::npos)
            stop = text.size();
        switch (redactFormPiece(text.substr(start, stop - start), context, depth, reading, out)) {
        case PieceRedaction::maskWhole:
            return std::string(mask);
        case PieceRedaction::changed:
            changed = true;
            break;
        case PieceRedaction::kept:
            break;
        }
        if (stop == text.size())
            break;
        out.push_back('&');
        start = stop + 1;
    }
    if (!changed)
        return std::nullopt;
    return out;
}

// The first line of a multipart body: "--" and the boundary.
std::optional<std::string_view> multipartDelimiter(std::string_view text)
{
    if (!text.starts_with("--"))
        return std::nullopt;
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (line.size() < 3 || line.find_first_of(" \t") != std::string_view::npos)
        return std::nullopt;
    return line;
}

// A parameter of a part's headers (name="pin"), as written.
std::string headerParameter(std::string_view headers, std::string_view parameter)
{
    const std::string lowered = asciiLowercased(headers);
    const std::string wanted = std::string(parameter) + "=";
    for (std::size_t at = lowered.find(wanted); at != std::string::npos; at = lowered.find(wanted, at + 1)) {
        if (at > 0 && lowered[at - 1] != ' ' && lowered[at - 1] != ';' && lowered[at - 1] != '\t')
            continue;
        std::size_t begin = at + wanted.size();
        std::size_t end;
        if (begin < headers.size() && headers[begin] == '"') {
            ++begin;
            end = headers.find('"', begin);
        } else {
            end = headers.find_first_of(";\r\n", begin);
        }
        if (end == std::string_view::npos)
            end = headers.size();
        return std::string(headers.substr(begin, end - begin));
    }
    return {};
}

bool isKeyFilePart(std::string_view headers)
{
    const std::string filename = asciiLowercased(headerParameter(headers, "filename"));
    return filename.ends_with(".pfx") || filename.ends_with(".p12")
        || asciiLowercased(headers).find("pkcs12") != std::string::npos;
}

std::optional<std::string> redactMultipart(
    std::string_view text, std::string_view delimiter, const Context& context, int depth, Reading reading)
{
    const auto unreadable = [&]() -> std::optional<std::string> {
        return namesSecret(text, context, reading) ? std::optional(std::string(mask)) : std::nullopt;
    };
    // Delimiter lines, each at the start of a line.
    std::vector<std::size_t> delimiters;
    for (std::size_t at = 0; at != std::string_view::npos; at = text.find(delimiter, at + 1)) {
        if (at == 0 || text[at - 1] == '\n')
            delimiters.push_back(at);
    }
    if (delimiters.size() < 2)
        return unreadable();

    std::string out;
    out.reserve(text.size());
    bool changed = false;
    std::size_t copied = 0;
    for (std::size_t k = 0; k + 1 < delimiters.size(); ++k) {
        const std::size_t lineEnd = text.find('\n', delimiters[k]);
        if (lineEnd == std::string_view::npos || lineEnd >= delimiters[k + 1])
            return unreadable();
        const std::size_t partStart = lineEnd + 1;
        std::size_t partEnd = delimiters[k + 1] - 1; // the line break before the next delimiter
        if (partEnd > partStart && text[partEnd - 1] == '\r')
            --partEnd;
        const std::string_view part = text.substr(partStart, partEnd - partStart);
        std::size_t blank = part.find("\r\n\r\n");
        std::size_t separator = 4;
        if (const std::size_t lf = part.find("\n\n"); lf < blank) {
            blank = lf;
            separator = 2;
        }
        if (blank == std::string_view::npos)
            return unreadable();
        const std::string_view headers = part.substr(0, blank);
        const std::size_t contentStart = partStart + blank + separator;
        const std::string_view content = text.substr(contentStart, partEnd - contentStart);
        std::optional<std::string> replacement;
        if (isSecretName(headerParameter(headers, "name"), context.pfxRequest) || isKeyFilePart(headers))
            replacement = std::string(mask);
        else
            replacement = redactText(content, context, depth + 1, Reading::keyName);
        if (replacement && *replacement != content) {
            out.append(text.substr(copied, contentStart - copied));
            out.append(*replacement);
            copied = partEnd;
            changed = true;
        }
    }
    // Nothing may follow the closing delimiter but its line.
    const std::string_view epilogue = text.substr(delimiters.back());
    if (namesSecret(epilogue, context, reading))
        return std::string(mask);
    if (!changed)
        return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

std::optional<std::string> redactText(std::string_view text, const Context& context, int depth, Reading reading)
{
    const auto unreadable = [&]() -> std::optional<std::string> {
        return namesSecret(text, context, reading) ? std::optional(std::string(mask)) : std::nullopt;
    };
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return std::nullopt;
    if (depth > maxTextDepth)
        return unreadable();
    const char opening = text[first];
    if ((opening == '{' || opening == '[' || opening == '"') && nesting(text) <= maxJsonNesting) {
        Json parsed = Json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) {
            if (!redactJson(parsed, context, depth))
                return std::nullopt;
            return parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    }
    if (const auto delimiter = multipartDelimiter(text))
        return redactMultipart(text, *delimiter, context, depth, reading);
    if (text.find('=') != std::string_view::npos)
        return redactForm(text, context, depth, reading);
    return unreadable();
}

// `part` is lower case and starts with a letter.
bool containsIgnoringCase(std::string_view text, std::string_view part)
{
    // Candidates are found by their first letter in either case, a byte search each.
    const char lowerFirst = part.front();
    const char upperFirst = char(lowerFirst - 'a' + 'A');
    std::size_t lowerAt = text.find(lowerFirst);
    std::size_t upperAt = text.find(upperFirst);
    for (;;) {
        const std::size_t at = std::min(lowerAt, upperAt);
        if (at == std::string_view::npos || text.size() - at < part.size())
            return false;
        if (std::equal(part.begin() + 1, part.end(), text.begin() + std::ptrdiff_t(at) + 1,
                [](char wanted, char c) { return asciiLower(c) == wanted; }))
            return true;
        if (at == lowerAt)
            lowerAt = text.find(lowerFirst, at + 1);
        else
            upperAt = text.find(upperFirst, at + 1);
    }
}

// In PFX imports the file itself travels as "obj".
bool isPFXRequest(std::string_view text, std::string_view path)
{
    return containsIgnoringCase(path, "pfx") || containsIgnoringCase(path, "importcert")
        || containsIgnoringCase(text, "importcert") || containsIgnoringCase(text, "pfxtotoken");
}

// False only when no reading could find a secret in the text: no escape that could spell a name
// or join two runs of name characters ("%XX", "\uXXXX", "\n", "\\"), no key-file marker, and no
// run of name characters that is a secret name. Every reading splits names at the other
// characters, and the escapes left ("\/", "\"") stand for such characters, so most texts (Base64
// signatures in JSON, plain requests) are settled in one pass.
bool mayHoldSecret(std::string_view text, const Context& context)
{
    // Every secret name is 3 to 11 characters long and starts with "p", "o" or "n".
    constexpr std::size_t shortestName = 3;
    constexpr std::size_t longestName = 11;
    constexpr auto fits = [](std::string_view name) {
        return name.size() >= shortestName && name.size() <= longestName
            && (name.front() == 'p' || name.front() == 'o' || name.front() == 'n');
    };
    static_assert(std::all_of(secretNames.begin(), secretNames.end(), fits) && fits(pfxFileName));
    const auto mayStartName = [](char c) {
        const char lower = asciiLower(c);
        return lower == 'p' || lower == 'o' || lower == 'n';
    };
    for (std::size_t i = 0; i < text.size();) {
        if (isNameChar(text[i])) {
            const std::size_t runStart = i;
            i = endOfNameRun(text, i);
            const std::size_t length = i - runStart;
            if (length >= shortestName && length <= longestName && mayStartName(text[runStart])
                && isSecretName(text.substr(runStart, length), context.pfxRequest))
                return true;
            continue;
        }
        const char c = text[i];
        if (c == '%')
            return true;
        if (c == '\\' && (i + 1 == text.size() || isNameChar(text[i + 1]) || text[i + 1] == '\\'))
            return true;
        ++i;
    }
    return containsIgnoringCase(text, "pkcs12");
}

// What mayHoldSecret looks for, fed one byte at a time: a run of name characters that is a secret
// name or holds "pkcs12", a backslash before a name character, a backslash or the end, and (where
// `escapes` is set) a "%XX" that a further reading would decode.
class SecretScan
{
public:
    SecretScan(const Context& context, bool escapes)
        : pfxRequest_(context.pfxRequest)
        , escapes_(escapes)
    {
    }

    // True once something was found.
    bool feed(char c)
    {
        const bool name = isNameChar(c);
        if ((last_ == '\\' && (name || c == '\\')) || (escapes_ && percentAt_ == 2 && hexValue(c) >= 0))
            return true;
        percentAt_ = c == '%' ? 1 : percentAt_ == 1 && hexValue(c) >= 0 ? 2 : 0;
        last_ = c;
        if (!name)
            return endRun();
        if (length_ < run_.size())
            run_[length_] = c;
        ++length_;
        window_ = (window_ << 8) | static_cast<unsigned char>(asciiLower(c));
        return length_ >= 6 && (window_ & 0xFFFF'FFFF'FFFFULL) == pkcs12;
    }

    // True when what was fed ends in something found.
    bool end() { return last_ == '\\' || endRun(); }

private:
    static constexpr std::uint64_t pkcs12 = 0x706b'6373'3132ULL; // "pkcs12"

    bool endRun()
    {
        const std::size_t length = std::exchange(length_, 0);
        return length >= 3 && length <= run_.size() && isSecretName(std::string_view(run_.data(), length), pfxRequest_);
    }

    bool pfxRequest_;
    bool escapes_;
    std::array<char, 11> run_ {};
    std::size_t length_ = 0;
    std::uint64_t window_ = 0;
    char last_ = 0;
    int percentAt_ = 0; // 1 after "%", 2 after "%" and a hex digit
};

// False only when no reading could find a secret in a form's piece: neither its bytes as sent nor
// its bytes decoded as a form reader decodes them (malformed escapes kept) hold what SecretScan
// looks for. Read once, with no copy.
bool formPieceMayHoldSecret(std::string_view piece, const Context& context)
{
    SecretScan sent(context, false);
    SecretScan decoded(context, true);
    for (std::size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (sent.feed(c))
            return true;
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && piece.size() - i >= 3 && hexValue(piece[i + 1]) >= 0 && hexValue(piece[i + 2]) >= 0) {
            if (sent.feed(piece[i + 1]) || sent.feed(piece[i + 2]))
                return true;
            c = char(hexValue(piece[i + 1]) * 16 + hexValue(piece[i + 2]));
            i += 2;
        }
        if (decoded.feed(c))
            return true;
    }
    return sent.end() || decoded.end();
}

// A form whose long pieces no reading finds a secret in: those stay where they lie, as views, and
// the others are redacted as redactForm redacts them (a piece of a payment order written as a
// browser writes it, "+" and "%3A", is neither decoded nor copied). Nothing when the text is not
// read as a form or has no such piece.
std::optional<Redacted> formInPlace(std::string_view text, const Context& context, Reading reading)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] == '{' || text[first] == '[' || text[first] == '"'
        || multipartDelimiter(text) || text.find('=') == std::string_view::npos)
        return std::nullopt;
    struct Span {
        bool inText;
        std::size_t from;
        std::size_t to;
    };
    std::vector<Span> spans;
    std::string own;
    bool anyInText = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t stop = std::min(text.find('&', start), text.size());
        const std::string_view piece = text.substr(start, stop - start);
        if (piece.size() >= longJSONString && !formPieceMayHoldSecret(piece, context)) {
            spans.push_back({ true, start, stop });
            anyInText = true;
        } else {
            const std::size_t from = own.size();
            if (redactFormPiece(piece, context, 0, reading, own) == PieceRedaction::maskWhole) {
                Redacted masked;
                masked.own = std::make_unique<std::string>(mask);
                masked.pieces.push_back(*masked.own);
                return masked;
            }
            spans.push_back({ false, from, own.size() });
        }
        if (stop == text.size())
            break;
        spans.push_back({ false, own.size(), own.size() + 1 });
        own.push_back('&');
        start = stop + 1;
    }
    if (!anyInText)
        return std::nullopt;
    Redacted out;
    out.own = std::make_unique<std::string>(std::move(own));
    const std::string_view kept = *out.own;
    for (const Span& span : spans) {
        const std::string_view from = span.inText ? text : kept;
        if (span.to > span.from)
            out.pieces.push_back(from.substr(span.from, span.to - span.from));
    }
    return out;
}

Redacted inPlace(std::string_view text, const Context& context, Reading reading)
{
    Redacted out;
    if (!mayHoldSecret(text, context)) {
        out.pieces.push_back(text);
        return out;
    }
    if (auto form = formInPlace(text, context, reading))
        return std::move(*form);
    // Long values that name no secret are kept out of the parse. Only JSON is read this way:
    // another reading (a form, a multipart body) would see the stand-ins.
    auto elided = elideLongJSONStrings(text, [&](std::string_view value) { return !mayHoldSecret(value, context); });
    if (elided && (nesting(elided->text) > maxJsonNesting || !Json::accept(elided->text)))
        elided.reset();
    auto redacted = redactText(elided ? std::string_view(elided->text) : text, context, 0, reading);
    if (!redacted) {
        out.pieces.push_back(text);
        return out;
    }
    out.own = std::make_unique<std::string>(std::move(*redacted));
    const std::string_view own = *out.own;
    if (!elided) {
        out.pieces.push_back(own);
        return out;
    }
    // The stand-ins that are left (a secret member's value is masked) go back in their places.
    std::size_t copied = 0;
    while (const auto found = elided->findWritten(own, copied)) {
        out.pieces.push_back(own.substr(copied, found->at - copied));
        out.pieces.push_back(elided->strings[found->index]);
        copied = found->at + found->length;
    }
    out.pieces.push_back(own.substr(copied));
    return out;
}

std::string redactedCopy(std::string_view text, std::string_view path, Reading reading)
{
    const Context context { isPFXRequest(text, path) };
    if (!mayHoldSecret(text, context))
        return std::string(text);
    auto redacted = redactText(text, context, 0, reading);
    return redacted ? std::move(*redacted) : std::string(text);
}

} // namespace

bool isSecretName(std::string_view name, bool pfxRequest)
{
    while (!name.empty() && isAsciiSpace(name.front()))
        name.remove_prefix(1);
    while (!name.empty() && isAsciiSpace(name.back()))
        name.remove_suffix(1);
    const std::string key = asciiLowercased(name);
    if (pfxRequest && key == pfxFileName)
        return true;
    return std::find(secretNames.begin(), secretNames.end(), key) != secretNames.end();
}

std::string requestBody(std::string_view body, std::string_view path)
{
    return redactedCopy(body, path, Reading::anyName);
}

std::string answer(std::string_view answer, std::string_view path)
{
    return redactedCopy(answer, path, Reading::keyName);
}

std::size_t Redacted::size() const
{
    std::size_t total = 0;
    for (const std::string_view piece : pieces)
        total += piece.size();
    return total;
}

std::string Redacted::joined() const
{
    std::string text;
    text.reserve(size());
    for (const std::string_view piece : pieces)
        text.append(piece);
    return text;
}

Redacted requestBodyInPlace(std::string_view body, std::string_view path)
{
    return inPlace(body, Context { isPFXRequest(body, path) }, Reading::anyName);
}

Redacted answerInPlace(std::string_view answer, std::string_view path)
{
    return inPlace(answer, Context { isPFXRequest(answer, path) }, Reading::keyName);
}

std::string path(std::string_view path)
{
    const std::size_t question = path.find('?');
    if (question == std::string_view::npos)
        return std::string(path);
    const std::size_t fragment = path.find('#', question);
    const std::string_view query = path.substr(
        question + 1, fragment == std::string_view::npos ? std::string_view::npos : fragment - question - 1);
    const Context context { isPFXRequest({}, path.substr(0, question)) };
    const auto redacted = redactForm(query, context, 0, Reading::keyName);
    if (!redacted)
        return std::string(path);
    std::string out(path.substr(0, question + 1));
    out += *redacted;
    if (fragment != std::string_view::npos)
        out += path.substr(fragment);
    return out;
}

} // namespace orvo::Redaction
