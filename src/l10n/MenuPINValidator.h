// The rules every new PIN must pass, answered with the translated message of the first rule
// that fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::MenuPINValidator
{

// The fewest characters (grapheme clusters) a new PIN has; there is no most.
inline constexpr std::size_t minimumLength = 6;
// The four characters of which a new PIN needs at least one.
inline constexpr std::string_view allowedSpecialChars = "*-=+";
// The 33 upper- and 33 lower-case letters of the Russian alphabet; other Cyrillic letters pass.
inline constexpr std::string_view russianLetters = "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдеёжзийклмнопрстуфхцчшщъыьэюя";

// In order: not empty, at least 6 characters (grapheme clusters), no Russian letter, an upper-case
// letter, one of * - = +, and (when oldPin is given) different from the old PIN under canonical
// equivalence. Texts are UTF-8. Absent when every rule passes.
std::optional<std::string> validate(std::string_view pin, const std::optional<std::string>& oldPin);

// The same PIN under canonical equivalence, as validate() compares the new PIN with the old one.
bool samePIN(std::string_view pin, std::string_view oldPin);

bool containsCyrillic(std::string_view text);
bool containsUppercase(std::string_view text);
bool containsSpecialChar(std::string_view text);
// User-perceived characters.
std::size_t characterCount(std::string_view text);

} // namespace orvo::MenuPINValidator
