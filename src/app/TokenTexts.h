// Texts the window derives from token data and login failures.
#pragma once

#include "core/Models.h"

#include <string>
#include <string_view>

namespace orvo
{

class LanguageService;

// "Tarvik" when the model names the family in any letter case, even inside a longer word;
// otherwise the model as given (possibly empty).
std::string tokenFamily(std::string_view model);

// A failed login's message in the interface language.
std::string authenticationErrorText(const AuthenticationError& error, const LanguageService& language);

} // namespace orvo
