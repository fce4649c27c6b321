// Hides PINs, passwords and key material in request bodies, paths and answers bound for a log.
#pragma once

#include <string>
#include <string_view>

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

// The path with the secret fields of its query string masked.
std::string path(std::string_view path);

// Member and field names that carry secrets, in any letter case; in PFX requests "obj" too,
// which carries the file itself.
bool isSecretName(std::string_view name, bool pfxRequest);

} // namespace orvo::Redaction
