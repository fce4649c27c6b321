/*
 * Decodes form-encoded request bodies where they lie, screens any body against the request bounds
 * before it is read, and builds from a form the JSON tree a signing request is read from.
 * readFormInPlace splits the body at "&", has decodeFormPart rewrite each key and value over its
 * own first bytes, and keeps views into the rewritten body, so the body must outlive the fields
 * and stay untouched while they are used. parseFormURLEncoded does the same over a copy and turns
 * the views into strings; signRequestJSONFromForm turns strings back into views to build and dump
 * the tree.
 */
#include "server/http/RequestContent.h"

#include "core/Conversions.h"
#include "core/JSONBounds.h"
#include "server/http/HTTPMessage.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace orvo
{

namespace
{

// Decodes into the body over the part's own first bytes (it only shrinks).
std::optional<std::size_t> decodePartInBody(std::string& body, std::size_t from, std::size_t to, std::size_t out)
{
    // Callers pass `out` equal to `from`, and a decoded part is never longer than its text, so
    // each write lands at or behind the byte being read.
    const auto written = decodeFormPart(std::string_view(body).substr(from, to - from), body.data() + out);
    if (!written)
        return std::nullopt;
    // The end of the decoded text in body positions: key "a%20b" at 0..5 decodes to "a b", written
    // 3, so 3 is returned.
    return out + *written;
}

// Every "&" starts another part.
bool hasTooManyParts(std::string_view body)
{
    // n ampersands make n + 1 parts, so with a bound of N values, N ampersands are already one
    // part too many.
    return std::size_t(std::count(body.begin(), body.end(), '&')) >= requestJSONBounds.values;
}

} // namespace

std::optional<std::size_t> decodeFormPart(std::string_view part, char* out)
{
    char* const start = out;
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '%') {
            // Both digits within the part: the bytes after it belong to the next part or key.
            if (part.size() - i < 3)
                return std::nullopt;
            const int high = hexValue(part[i + 1]);
            const int low = hexValue(part[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            *out++ = char(high * 16 + low);
            i += 2;
        } else {
            *out++ = c == '+' ? ' ' : c;
        }
    }
    const auto written = std::size_t(out - start);
    // Checked after decoding because an escape such as "%FF" can produce bytes that are not UTF-8
    // even when the text was.
    if (!isValidUtf8(std::string_view(start, written)))
        return std::nullopt;
    return written;
}

bool exceedsRequestBounds(std::string_view body)
{
    // Leading whitespace does not decide the kind; an empty or all-whitespace body is within
    // bounds.
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return false;
    if (body[first] == '{' || body[first] == '[')
        return passedJSONBound(body).has_value();
    return hasTooManyParts(body);
}

std::optional<FormFields> readFormInPlace(std::string& body)
{
    // These checks run before any byte is rewritten.
    if (!isValidUtf8(body) || body.find('=') == std::string::npos || hasTooManyParts(body))
        return std::nullopt;
    // Every part is decoded over its own first bytes (it only shrinks), so the views stay apart.
    FormFields fields;
    std::size_t start = 0;
    // The `<=` visits the part after the last "&"; `find` then gives npos, clamped to the size,
    // and `start` becomes size + 1, which ends the loop.
    while (start <= body.size()) {
        const std::size_t amp = std::min(body.find('&', start), body.size());
        std::size_t from = start;
        start = amp + 1;
        // Leading "=" are skipped: in "==a=b" the key starts at "a" and the value is "b".
        while (from < amp && body[from] == '=')
            ++from;
        const std::size_t eq = body.find('=', from);
        // Parts with no "=", an empty key or an empty value ("k=") are skipped, not refused.
        if (eq >= amp || eq == from || eq + 1 == amp)
            continue;
        // The value is decoded only after its key; a failure of either refuses the whole body,
        // whose bytes may already be rewritten.
        const auto keyEnd = decodePartInBody(body, from, eq, from);
        const auto valueEnd = keyEnd ? decodePartInBody(body, eq + 1, amp, eq + 1) : std::nullopt;
        if (!valueEnd)
            return std::nullopt;
        const std::string_view text(body);
        // Later parts lie past `amp`, so their rewriting never touches these views; a repeated key
        // keeps its last value.
        fields.insert_or_assign(text.substr(from, *keyEnd - from), text.substr(eq + 1, *valueEnd - eq - 1));
    }
    // A body such as "=x&a=" passes the first checks yet gives no field, and is refused.
    if (fields.empty())
        return std::nullopt;
    return fields;
}

std::optional<std::map<std::string, std::string>> parseFormURLEncoded(std::string_view body)
{
    // Decoding rewrites bytes, so it works on a copy whose views are copied into strings before
    // the copy goes.
    std::string copy(body);
    const auto fields = readFormInPlace(copy);
    if (!fields)
        return std::nullopt;
    std::map<std::string, std::string> pairs;
    for (const auto& [key, value] : *fields)
        pairs.emplace(key, value);
    return pairs;
}

nlohmann::json signRequestTreeFromForm(const FormFields& form, ElidedJSON* elided)
{
    // A value that could be taken for a stand-in keeps every value copied.
    const bool standInsSafe = elided && std::ranges::none_of(form, [](const auto& field) {
        return field.second.find('\x01') != std::string_view::npos;
    });
    nlohmann::json object = nlohmann::json::object();
    const auto value = [&](std::string_view text) -> std::string {
        if (!standInsSafe || text.size() < longJSONString)
            return std::string(text);
        elided->strings.push_back(text);
        elided->escaped.push_back(false);
        return "\x01#" + std::to_string(elided->strings.size() - 1) + "\x01";
    };
    // The first name found wins: with both "obj" and "message", "obj" is taken.
    const auto take = [&](const char* member, std::initializer_list<const char*> fields) {
        for (const char* field : fields) {
            if (const auto found = form.find(field); found != form.end()) {
                object[member] = value(found->second);
                return;
            }
        }
    };
    take("obj", { "obj", "message" });
    take("cert_thumb", { "cert_thumb", "thumbprint" });
    take("cert_sn", { "cert_sn", "serial_number" });
    // A form has only texts: its flags are the words "true" and "false"; any other word is kept as
    // text, which the request's decoding refuses like a JSON body's.
    for (const char* flag : { "cms", "detached", "silent" }) {
        if (const auto found = form.find(flag); found != form.end()) {
            if (found->second == "true" || found->second == "false")
                object[flag] = found->second == "true";
            else
                object[flag] = value(found->second);
        }
    }
    take("pin", { "pin" });
    take("pinfl", { "pinfl" });
    return object;
}

std::string signRequestJSONFromForm(const std::map<std::string, std::string>& form)
{
    FormFields fields;
    for (const auto& [key, value] : form)
        fields.emplace(key, value);
    // The views point into `form`'s strings, which last through the call; without `elided` every
    // value is copied into the tree.
    return signRequestTreeFromForm(fields).dump();
}

} // namespace orvo
