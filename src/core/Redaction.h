// Hides PINs, passwords and key material in request bodies, paths and answers bound for a log.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::Redaction
{

inline constexpr std::string_view mask = "***";

// The body with the values of secret members and fields replaced by "***": JSON (nested, and
// JSON carried in strings however often escaped), form bodies as the lenient form reader sees
// them (URL-encoded JSON values included) and multipart bodies. A body that cannot be read and
// names a secret anywhere is masked whole.
std::string requestBody(std::string_view body, std::string_view path);

// An answer, read the same way. Text that is neither JSON nor a form is kept unless a secret
// name stands in it as a key ("pin: 1234"), so plain error texts that mention a PIN stay readable.
std::string answer(std::string_view answer, std::string_view path);

// A redacted text in order as pieces: texts of its own and, for long plain strings that it keeps
// as they came, views into the text it was made from (which must outlive it). Its pieces joined
// are what requestBody or answer give; a 16 MB value is never copied or parsed to make them.
struct Redacted {
    std::vector<std::string_view> pieces;
    std::unique_ptr<std::string> own; // what the pieces other than views point into

    std::size_t size() const;
    std::string joined() const;
};
Redacted requestBodyInPlace(std::string_view body, std::string_view path);
Redacted answerInPlace(std::string_view answer, std::string_view path);

// The path with the secret fields of its query string masked.
std::string path(std::string_view path);

// Member and field names that carry secrets, in any letter case; in PFX requests "obj" too,
// which carries the file itself.
bool isSecretName(std::string_view name, bool pfxRequest);

} // namespace orvo::Redaction
