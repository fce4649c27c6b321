// Passwords tried, in order, on a PKCS#12 file kept in a token data object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo::StoredPFXPasswords
{

// Setting holding the non-empty candidates, comma-separated (a candidate cannot contain a comma).
inline constexpr std::string_view setting = "storedPFXPasswords";

// The empty password first, then the setting's candidates in their order.
std::vector<std::string> candidates();

// The same list built from a setting's text; blanks around each item are trimmed, empty items dropped.
std::vector<std::string> parse(std::string_view settingValue);

} // namespace orvo::StoredPFXPasswords
