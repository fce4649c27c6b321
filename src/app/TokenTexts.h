// Texts the window derives from token data, typed values and login failures.
#pragma once

#include "core/Models.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

class CertificateImportError;
class LanguageService;
class PKCS11Error;

// Without leading and trailing blanks (space separators of any kind and tabs); line breaks stay.
std::string trimmedBlanks(std::string_view text);

// "Tarvik" when the model names the family in any letter case, even inside a longer word;
// otherwise the model as given (possibly empty).
std::string tokenFamily(std::string_view model);

// A token as every window, dialog and menu names it, the main window's way: its model (the family,
// for a known one; the label when the token gives no model) and its serial number, "SoftHSM v2 ·
// 0a0f0e0f2ae42fa7". Blanks around each part are dropped; an empty part is left out.
std::string tokenDisplayName(std::string_view model, std::string_view label, std::string_view serial);

// The refusal of a PIN outside the token's length bounds, the bounds in the words, in the
// interface language.
std::string pinBoundsRefusalText(const PINBounds& bounds, const LanguageService& language);

// A failed login's message in the interface language. A token's return code in the message
// becomes what happened and what to do; the code itself goes to the debug log only.
std::string authenticationErrorText(const AuthenticationError& error, const LanguageService& language);

// What a PKCS#11 return code found in `message` ("0xA0", "PIN incorrect (0xA0)") means to a
// user; absent when the message holds no code.
std::optional<std::string> tokenCodeText(std::string_view message, const LanguageService& language);

// A token call's failure for the window, by its return code or kind.
std::string pkcs11ErrorText(const PKCS11Error& error, const LanguageService& language);
// A refused import: what was wrong with the file, never the parser's own words.
std::string importErrorText(const CertificateImportError& error, const LanguageService& language);
// A text from a lower layer: its translation when the tables hold it, else a general failure
// (the text itself goes to the debug log).
std::string shownText(std::string_view english, const LanguageService& language);
// Any failure of a form's work in the interface language, by the error's type.
std::string userErrorText(const std::exception& error, const LanguageService& language);

} // namespace orvo
