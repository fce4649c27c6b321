// Texts the window derives from token data and login failures.
#pragma once

#include "core/Models.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

class LanguageService;

// "Tarvik" when the model names the family in any letter case, even inside a longer word;
// otherwise the model as given (possibly empty).
std::string tokenFamily(std::string_view model);

// A failed login's message in the interface language. A token's return code in the message
// becomes what happened and what to do, with the code in brackets at the end.
std::string authenticationErrorText(const AuthenticationError& error, const LanguageService& language);

// What a PKCS#11 return code found in `message` ("0xA0", "PIN incorrect (0xA0)") means to a
// user, with the code at the end; absent when the message holds no code.
std::optional<std::string> tokenCodeText(std::string_view message, const LanguageService& language);

} // namespace orvo
